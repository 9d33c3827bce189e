// An in-process gwsim on a free loopback port, for one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "gw_log.h"
#include "gw_server.h"
#include "test_client.h"

namespace gwtest {

inline std::unique_ptr<gwsim::GwServer> start_gw(gwsim::GwConfig cfg) {
  cfg.port = 0;
  cfg.listen_addr = "127.0.0.1";
  gwsim::g_log_level = std::getenv("GWSIM_LOG") ? 2 : 0;
  auto s = std::make_unique<gwsim::GwServer>(cfg);
  std::string err;
  if (!s->start(err)) {
    ADD_FAILURE() << "gwsim did not start: " << err;
    return nullptr;
  }
  return s;
}

// Waits up to 2 s for a condition set by a gateway thread.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Logs demo/demo123 in on a fresh connection; returns "VOsession=...".
inline std::string login(int port, const std::string& user = "demo", const std::string& pwd = "demo123") {
  TlsClient c;
  if (!c.connect(port)) return {};
  return session_cookie(c.request(post_login("method=localdb&uname=" + user + "&pwd=" + pwd + "&pwd1=&pwd2=")));
}

inline std::string tunnel_request(const std::string& cookie) {
  return "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: gw.test:8443\r\nCookie: VOStandalone=true;" +
         cookie +
         "\r\nx-devtype: 6\r\nappid: RAZIRE\r\nclientid: 0123456789abcdef0123456789abcdef0123\r\n"
         "cpuid: 0123456789abcdef0123456789abcdef0123\r\nhostname: testhost\r\nPAYLOAD-IP-VERSION: 6\r\n\r\n";
}

}  // namespace gwtest
