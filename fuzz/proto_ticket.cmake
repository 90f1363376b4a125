ombrik_fuzz(proto_ticket SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_ticket.cpp DEPS proto)
