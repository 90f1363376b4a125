find_package(benchmark REQUIRED)
ombrik_bench(bench_page_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_store.cpp
  DEPS kelm_tree_store_page_store benchmark::benchmark)
