// The application side of SDK tests against the simulated gateway: a
// callback that opens a real TUN device (or hands over one end of a socket
// pair), records every callback, and a fixture running gwsim on a free port.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw_server.h"
#include "l3vpn.h"
#include "l3vpn_config.h"
#include "osal_posix.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tun_ping.h"
#include "tunnel/reconnect.h"

namespace gwsim_app {

using vtest::configure_tun;
using vtest::open_tun;
using vtest::ping;

using namespace std::chrono_literals;

// What the application side sees; the callback is a plain function.
struct App {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> calls;
  int tun_fd = -1;
  bool real_tun = true;
  int pair[2] = {-1, -1};
  std::string cookie;
  std::uint32_t client_ipv4 = 0;
};
inline App* g_app = nullptr;

inline int app_callback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  App& a = *g_app;
  if (code == VPN_CB_CONFIG_REQUEST && in && in_len >= static_cast<int>(sizeof(l3vpn_config))) {
    const auto* cfg = static_cast<const l3vpn_config*>(in);
    int fd = -1;
    if (a.real_tun) {
      if (a.tun_fd < 0) a.tun_fd = open_tun("vtun0");
      if (a.tun_fd >= 0 && configure_tun("vtun0", cfg->client_ipv4, cfg->client_ipv4_mask)) fd = a.tun_fd;
    } else {
      fd = a.pair[0];
    }
    a.client_ipv4 = cfg->client_ipv4;
    if (out && out_len && *out_len >= 4) std::memcpy(out, &fd, sizeof fd);
  }
  if (code == VPN_CB_CONNECTED) {
    char buf[4200];
    if (varlo_vpn_get_cookies(buf, sizeof buf) == 0) {
      std::lock_guard<std::mutex> g(a.mu);
      a.cookie = buf;
    }
  }
  {
    std::lock_guard<std::mutex> g(a.mu);
    a.calls.emplace_back(code, error);
  }
  a.cv.notify_all();
  return 0;
}

class GwsimTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::reset_seams();
    g_app = &app;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, app.pair), 0);
    gwsim::GwConfig cfg = gwsim::default_config();
    cfg.port = 0;
    cfg.echo = true;
    configure(cfg);
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    std::string err;
    ASSERT_TRUE(srv->start(err)) << err;
  }
  // The gateway's configuration, for fixtures that change it.
  virtual void configure(gwsim::GwConfig&) {}
  void TearDown() override {
    varlo_vpn_stop();
    srv->stop();
    if (app.tun_fd >= 0) close(app.tun_fd);
    close(app.pair[0]);
    close(app.pair[1]);
    velmora::reset_seams();
    g_app = nullptr;
  }

  vpn_start_params params(std::uint32_t flags) {
    vpn_start_params p;
    p.host = "127.0.0.1";
    p.port = srv->port();
    p.user = "demo";
    p.password = "demo123";
    p.devname = "box";
    p.flags = flags;
    p.callback = app_callback;
    return p;
  }
  bool wait_for(int code, std::chrono::milliseconds limit = 10s, int nth = 1) {
    std::unique_lock<std::mutex> g(app.mu);
    return app.cv.wait_for(g, limit, [&] {
      int seen = 0;
      for (auto& c : app.calls)
        if (c.first == code && ++seen >= nth) return true;
      return false;
    });
  }
  int error_of(int code) {
    std::lock_guard<std::mutex> g(app.mu);
    for (auto& c : app.calls)
      if (c.first == code) return c.second;
    return -1000;
  }
  int count_of(int code) {
    std::lock_guard<std::mutex> g(app.mu);
    int n = 0;
    for (auto& c : app.calls) n += c.first == code;
    return n;
  }
  // The thread's last callback, then the thread itself (its handle is
  // cleared as its very last act).
  bool ended() { return wait_for(VPN_CB_THREAD_EXIT, 15s) && osal_thread_wait(l3vpn_tunnel_thread(), 3) == 0; }

  // The gateway may still be finishing its side of the exchange when the
  // client reports the tunnel up: retry an action on "every tunnel" until
  // it reached one.
  static bool until_one(const std::function<int()>& action) {
    for (int i = 0; i < 200; ++i) {
      if (action() >= 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  App app;
  std::unique_ptr<gwsim::GwServer> srv;
};

}  // namespace gwsim_app
