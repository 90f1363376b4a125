ombrik_bench(fetch_vs_tls_tcp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_vs_tls_tcp.cpp
  DEPS ovra_blobs_get ovra_blobs_provider ovra_blobs_store_fs platform_p2p bench_support_p2p)
