ombrik_bench(blake3_vs_b3sum
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blake3_vs_b3sum.cpp
  DEPS verified_tree platform_blake3 bench_support)
