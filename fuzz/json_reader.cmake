ombrik_fuzz(json_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp DEPS platform_json)
