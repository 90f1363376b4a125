find_package(benchmark REQUIRED)
ombrik_bench(json_reader_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  DEPS platform_json benchmark::benchmark)
