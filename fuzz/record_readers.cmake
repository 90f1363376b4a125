ombrik_fuzz(record_readers SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_readers.cpp DEPS desktop_records)
