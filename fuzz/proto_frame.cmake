ombrik_fuzz(proto_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_frame.cpp DEPS proto)
