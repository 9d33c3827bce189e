// Runs gwsim's server, configured in the test, inside a gateway host's
// namespace (a forked copy of the test process that serves until ended).
#pragma once

#include <unistd.h>

#include <string>

#include "gateway_host.h"
#include "gw_server.h"

namespace vtest {

// True once the gateway listens on `port`.
inline bool ServeGwsim(GatewayHost& host, const gwsim::GwConfig& cfg, int port = 443) {
  return host.StartInProcess(
      [cfg] {
        gwsim::GwServer gw(cfg);
        std::string err;
        if (!gw.start(err)) _exit(3);
        for (;;) pause();
      },
      [&] { return host.Listening(port); });
}

}  // namespace vtest
