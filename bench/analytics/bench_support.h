#pragma once
// Shared by the analytics benchmarks.
#include <chrono>
#include <memory>

#include "crv_testing/peers.h"

namespace analytics_bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// nginx on loopback answering every POST under /submit with 204.
inline std::unique_ptr<crv_testing::NginxServer> StartSubmitServer(const crv_testing::TempDir& dir) {
  crv_testing::NginxServer::Options options;
  options.root = dir.Path();
  options.extraServerConfig = "    location /submit { return 204; }\n";
  return std::make_unique<crv_testing::NginxServer>(options);
}

}  // namespace analytics_bench
