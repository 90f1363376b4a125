ombrik_fuzz(verified_decode
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/verified_decode.cpp
  DEPS verified_tree)
