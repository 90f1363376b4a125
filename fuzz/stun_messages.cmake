# The STUN reader alone: datagrams that arrive on the endpoint's UDP socket from anyone.
ombrik_fuzz(stun_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_messages.cpp ${PROJECT_SOURCE_DIR}/platform/p2p/stun.cpp
  DEPS platform_base)
