ombrik_bench(quic_vs_tls_tcp
  SOURCES quic_vs_tls_tcp.cpp
  DEPS platform_p2p tools_relay)
