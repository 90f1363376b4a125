# The file store's import of a large file against cp and b3sum by hand.
ombrik_bench(import_vs_copy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_vs_copy.cpp
  DEPS ovra_blobs_store_fs platform_blake3 bench_support)
