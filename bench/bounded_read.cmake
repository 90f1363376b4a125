# The cost of a read bounded by async::timeout_at against a plain asio timer.
ombrik_bench(bounded_read
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bounded_read.cpp
  DEPS platform_async bench_support)
