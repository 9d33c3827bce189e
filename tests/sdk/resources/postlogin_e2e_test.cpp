// End to end: the SDK logs in to the portal-kind site of gwsim's site file,
// runs every post-login request (raising their callbacks) and only then
// opens the tunnel, which carries an ICMP echo through a real TUN device.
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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw_server.h"
#include "l3vpn.h"
#include "l3vpn_config.h"
#include "osal_posix.h"
#include "resources/post_login.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"
#include "tun_ping.h"

using namespace std::chrono_literals;

namespace {

using vtest::configure_tun;
using vtest::open_tun;
using vtest::ping;

// State shared by the SDK callback and the test thread: cv wakes the waiting test after each code,
// bookmarks stays -1 until a bookmark table arrives, and tun_fd is opened once and reused.
struct App {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  int bookmarks = -1;
  std::string resources;
  int tun_fd = -1;
};
// The callback has no context argument, so it reaches the test's App through this pointer, set
// before the VPN starts and cleared at the end.
App* g_app = nullptr;

// Records every code under the lock and wakes the waiter; a configuration request opens vtun0
// once, sets the client address and mask, and writes the descriptor into out when it has 4 bytes,
// or -1 when opening or configuring failed.
int app_callback(int code, int, const void* in, int in_len, void* out, int* out_len) {
  App& a = *g_app;
  std::lock_guard<std::mutex> g(a.mu);
  if (code == VPN_CB_CONFIG_REQUEST && in && in_len >= static_cast<int>(sizeof(l3vpn_config))) {
    const auto* cfg = static_cast<const l3vpn_config*>(in);
    if (a.tun_fd < 0) a.tun_fd = open_tun("vtun0");
    int fd = a.tun_fd >= 0 && configure_tun("vtun0", cfg->client_ipv4, cfg->client_ipv4_mask) ? a.tun_fd : -1;
    if (out && out_len && *out_len >= 4) std::memcpy(out, &fd, sizeof fd);
  }
  if (code == VPN_CB_BOOKMARKS && in) a.bookmarks = static_cast<const velmora::bookmark_table*>(in)->count;
  // Appends, so the portal and query resources answers arrive one after the other in a single
  // string, each without its NUL.
  if (code == VPN_CB_RESOURCES && in && in_len > 0)
    a.resources.append(static_cast<const char*>(in), static_cast<std::size_t>(in_len - 1));
  a.codes.push_back(code);
  a.cv.notify_all();
  return 0;
}

TEST(PostLoginEndToEnd, PortalSiteAnswersEveryRequestBeforeTheTunnel) {
  velmora::reset_seams();
  App app;
  g_app = &app;
  gwsim::GwConfig cfg = gwsim::default_config();
  std::string err;
  ASSERT_TRUE(gwsim::load_config_file(VELMORA_SOURCE_DIR "/tools/gwsim/sites/portal.json", cfg, err)) << err;
  cfg.port = 0;
  cfg.echo = true;
  cfg.cert_file = testtls::shared_pki().path("server.pem");
  cfg.key_file = testtls::shared_pki().path("server.key");
  gwsim::GwServer srv(cfg);
  ASSERT_TRUE(srv.start(err)) << err;

  vpn_start_params p;
  p.host = "127.0.0.1";
  p.port = srv.port();
  p.user = "demo";
  p.password = "demo123";
  p.devname = "box";
  p.flags = VPN_FLAG_TUN | VPN_FLAG_PORTAL_REQUESTS | VPN_FLAG_QUERY_REQUESTS;
  p.callback = app_callback;
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  {
    std::unique_lock<std::mutex> g(app.mu);
    // Waits up to 20 seconds for either a connected or a connect-failed code, so a failed start
    // ends the wait instead of timing out.
    ASSERT_TRUE(app.cv.wait_for(g, 20s, [&] {
      return std::find(app.codes.begin(), app.codes.end(), VPN_CB_CONNECTED) != app.codes.end() ||
             std::find(app.codes.begin(), app.codes.end(), VPN_CB_CONNECT_FAILED) != app.codes.end();
    }));
  }
  {
    std::lock_guard<std::mutex> g(app.mu);
    // Index of the first occurrence of code, or the list's size when it is absent.
    auto at = [&](int code) { return std::find(app.codes.begin(), app.codes.end(), code) - app.codes.begin(); };
    const auto end = static_cast<long>(app.codes.size());
    ASSERT_LT(at(VPN_CB_CONNECTED), end);
    // Bookmarks, the portal resources and the query resources, all before
    // the configuration request that opens the tunnel.
    EXPECT_LT(at(VPN_CB_BOOKMARKS), at(VPN_CB_RESOURCES));
    EXPECT_EQ(std::count(app.codes.begin(), app.codes.end(), VPN_CB_RESOURCES), 2);
    // The base of the reverse iterator lies one past the last resources code, so this asserts the
    // last resources callback came before the configuration request.
    EXPECT_LT(static_cast<long>(std::find(app.codes.rbegin(), app.codes.rend(), VPN_CB_RESOURCES).base() -
                                app.codes.begin()),
              at(VPN_CB_CONFIG_REQUEST) + 1);
    EXPECT_EQ(app.bookmarks, 2);
    EXPECT_EQ(app.resources, srv.config().portal.apps_xml + srv.config().portal.hosts_xml);
  }
  const auto targets = srv.postlogin_targets();
  // Four requests in order: bookmarks and apps of the portal kind, then info and hosts of the
  // query kind.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_NE(targets[0].find("/velmora/postlogin/bookmark"), std::string::npos);
  EXPECT_NE(targets[1].find("/velmora/postlogin/apps"), std::string::npos);
  EXPECT_NE(targets[2].find("/query/info"), std::string::npos);
  EXPECT_NE(targets[3].find("/query/hosts?"), std::string::npos);
  EXPECT_NE(targets[3].find("_instid=gwsim-east"), std::string::npos);
  EXPECT_EQ(srv.stats().tunnel_requests, 1u);
  // The tunnel is up and carries traffic.
  std::uint32_t gw = 0;
  ASSERT_EQ(inet_pton(AF_INET, "10.200.0.1", &gw), 1);
  EXPECT_TRUE(ping(gw));

  // The VPN is stopped before the gateway, then the TUN descriptor is closed and the global
  // pointer cleared.
  EXPECT_EQ(varlo_vpn_stop(), 0);
  srv.stop();
  if (app.tun_fd >= 0) close(app.tun_fd);
  velmora::reset_seams();
  g_app = nullptr;
}

}  // namespace
