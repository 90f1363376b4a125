ombrik_bench(quic_vs_tls_tcp
  SOURCES quic_vs_tls_tcp.cpp
  DEPS platform_p2p platform_p2p_testing tools_relay bench_support_p2p)
