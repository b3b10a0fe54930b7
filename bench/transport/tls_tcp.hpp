#pragma once
// The ceiling for the transport benchmark: TLS 1.3 (GnuTLS, raw Ed25519
// keys, AES-128-GCM) over one TCP connection on loopback.

#include <cstddef>
#include <string>

namespace tessarel::bench {

struct TlsTcpFigures {
  double bulk_mb_per_s = 0;
  double round_trip_us = 0;
  std::string cipher;
  std::string error;
};

TlsTcpFigures run_tls_tcp(std::size_t bulk_bytes, int pings);

}  // namespace tessarel::bench
