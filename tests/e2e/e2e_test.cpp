// One whole connection: gwsim in a network namespace of its own, tunwarden
// and tunpilot in the sandbox's namespace. Connect, ping an address that
// exists only behind the gateway, check the routes and the status,
// disconnect, and check that the host is exactly as before.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel_service.h"
#include "gateway_host.h"
#include "ipc.h"
#include "tunwarden_proc.h"

namespace {

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr const char* kTarget = "192.0.2.1";

using vtest::ShOk;
std::string Sh(const std::string& line) { return vtest::ShOut(line); }
std::string Routes() { return Sh("ip -4 route show table main"); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox is a fresh namespace: refuse to run anywhere else.
    ASSERT_TRUE(vtest::InSandbox());
    // The target exists only behind the gateway.
    ASSERT_TRUE(gw_.Up("ip addr add 192.0.2.1/32 dev lo"));
    // The sandbox's own routes: the default route and 192.0.2.0/25 through a
    // router that never answers. The tunnel's 192.0.2.0/24 replaces the /25
    // while connected.
    ASSERT_TRUE(ShOk("ip route add 192.0.2.0/25 via 198.18.0.254 dev ve2e0 metric 50"));
    ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    ASSERT_TRUE(
        gw_.StartProgram({"-q", "-l", kGwAddr, "-p", "443", "--tun", "ve2etun0", "-u", "e2e:secret1", "--include",
                          "10.200.0.0/24", "--include", "192.0.2.0/24", "--exclude", "192.0.2.128/25"},
                         [&] { return gw_.Listening(443); }))
        << "gwsim is not listening";
  }

  // Starts the daemon and connects through it: the daemon's pid, or -1.
  static pid_t ConnectedDaemon() {
    const pid_t daemon = vtest::StartDaemon();
    if (daemon <= 0) return -1;
    vtest::Output c = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
    const bool up = c.out.find("Vpn is connected!") != std::string::npos;
    EXPECT_TRUE(up) << c.out;
    return up ? daemon : -1;
  }

  // The device that holds the tunnel's address.
  static std::string TunDevice() {
    return Sh("ip -o -4 addr show | awk '$4 ~ /^10\\.200\\.0\\.10/ {printf \"%s\", $2}'");
  }

  vtest::GatewayHost gw_{"ve2e-gw", "ve2e"};
};

// The posted messages of the channel service that parse, in arrival order.
std::vector<Json::Value> PostedMessages(const vtest::ChannelService& svc) {
  std::vector<Json::Value> out;
  for (const auto& p : svc.Posts()) {
    Json::Value v;
    if (Corvane::IPC::ParseMessage(p.body, v)) out.push_back(v);
  }
  return out;
}

// The first posted message that `pred` accepts, waiting up to `limit`; null
// when none came.
template <typename Pred>
Json::Value WaitPosted(const vtest::ChannelService& svc, Pred pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  Json::Value found;
  svc.WaitUntil(
      [&] {
        for (const auto& v : PostedMessages(svc))
          if (pred(v)) {
            found = v;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

// A local front end that speaks to the daemon only through the long-poll
// channel: it asks for the status and the configuration of a connected
// tunnel, then stops it; the replies and the disconnect notifications come
// back as posts, the host is put back, and the daemon still answers on UDP.
TEST_F(EndToEnd, StatusAndStopOverTheLongPollChannel) {
  const std::string routes_before = Routes();
  const std::string resolv_before = vtest::ReadFile("/etc/resolv.conf");
  const std::string hosts_before = vtest::ReadFile("/etc/hosts");
  vtest::ChannelService svc;
  const pid_t daemon = vtest::StartDaemon(nullptr, {"--longpoll-port=" + std::to_string(svc.port())});
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); })) << "the daemon never polled";
  vtest::Output c = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
  ASSERT_NE(c.out.find("Vpn is connected!"), std::string::npos) << c.out;
  const std::string tun = TunDevice();
  ASSERT_FALSE(tun.empty());
  // The connect's own notifications were posted.
  EXPECT_FALSE(WaitPosted(svc, [](const Json::Value& v) { return v["data"]["action"] == 10; }).isNull());

  svc.Push(vtest::ChannelService::Http(R"({"error":0,"sender":"front","data":{"action":8}})"));
  const Json::Value status =
      WaitPosted(svc, [](const Json::Value& v) { return v["message"] == "vpn current status"; });
  ASSERT_FALSE(status.isNull());
  EXPECT_EQ(status["data"]["status"], 2) << "not connected";
  EXPECT_EQ(status["receiver"], "front");
  EXPECT_EQ(status["sender"], "daemon");

  svc.Push(vtest::ChannelService::Http(R"({"error":0,"sender":"front","data":{"action":13}})"));
  const Json::Value config = WaitPosted(svc, [](const Json::Value& v) { return v["message"] == "vpn config"; });
  ASSERT_FALSE(config.isNull());
  EXPECT_EQ(config["receiver"], "front");
  for (const auto& p : svc.Posts()) EXPECT_EQ(p.content_length, static_cast<long long>(p.body.size()));

  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); }));
  svc.Push(vtest::ChannelService::Http(R"({"error":0,"sender":"front","data":{"action":7}})"));
  // VPN_CB_DISCONNECTED (5) is posted once the tunnel is down.
  EXPECT_FALSE(WaitPosted(svc, [](const Json::Value& v) {
                 return v["data"]["action"] == 10 && v["data"]["callback"] == 5;
               }).isNull());
  EXPECT_TRUE(vtest::WaitFor([&] { return Routes() == routes_before; }, std::chrono::milliseconds(10000)))
      << "before:\n"
      << routes_before << "after:\n"
      << Routes();
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::ReadFile("/etc/resolv.conf") == resolv_before; }));
  EXPECT_EQ(vtest::ReadFile("/etc/hosts"), hosts_before);
  EXPECT_TRUE(vtest::WaitFor([&] { return Sh("ip -o link show " + tun + " 2>/dev/null").empty(); }));
  vtest::Output after = vtest::Run({vtest::Bin("tunpilot"), "-a"});
  EXPECT_EQ(after.out, "VPN Status: idle\n");
  // All on one poll connection, and the poll is held again.
  EXPECT_TRUE(svc.WaitUntil([&] { return svc.Holding(); }));
  for (const auto& g : svc.Gets()) EXPECT_EQ(g.conn, svc.Gets()[0].conn);

  // Kill over UDP while the poll is held: the daemon ends at once.
  Corvane::IPC::Client client;
  ASSERT_EQ(client.Open(), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.Send(R"({"data":{"action":4}})"), 0);
  const int st = vtest::WaitExit(daemon, std::chrono::milliseconds(5000));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(EndToEnd, ConnectPingStatusDisconnectRestoresHost) {
  const std::string routes_before = Routes();
  const std::string resolv_before = vtest::ReadFile("/etc/resolv.conf");
  const std::string hosts_before = vtest::ReadFile("/etc/hosts");
  EXPECT_FALSE(ShOk(std::string("ping -c 1 -W 1 ") + kTarget + " >/dev/null 2>&1"))
      << "the target must be reachable only through the tunnel";

  ASSERT_GT(vtest::StartDaemon(), 0);
  const std::string pilot = vtest::Bin("tunpilot");

  vtest::Output connect = vtest::Run({pilot, "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
  EXPECT_NE(connect.out.find("Connect successfully!\nVpn is connected!"), std::string::npos) << connect.out;
  EXPECT_EQ(connect.exit_code(), 0);

  // The tunnel device and the routes of the configuration.
  const std::string tun = TunDevice();
  ASSERT_FALSE(tun.empty()) << Sh("ip addr");
  const std::string routes = Routes();
  EXPECT_NE(routes.find("10.200.0.0/24 via 1.1.1.1 dev " + tun), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.0.2.0/24 via 1.1.1.1 dev " + tun), std::string::npos) << routes;
  // The excluded half stays off the tunnel, and the host's own /25 route
  // into the included network is taken out.
  EXPECT_EQ(routes.find("192.0.2.128/25 via 1.1.1.1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("192.0.2.0/25 via 198.18.0.254"), std::string::npos) << routes;
  // The host's resolver on the veth subnet stays on-link, not via the router.
  EXPECT_NE(routes.find("198.18.0.53 dev ve2e0"), std::string::npos) << routes;
  // The gateway itself stays reachable outside the tunnel.
  EXPECT_EQ(Sh("ip -4 route get 198.18.0.2").find(tun), std::string::npos);
  // The tunnel's resolver and search domain lead /etc/resolv.conf, the
  // host's own resolver follows; the gateway's host map leads /etc/hosts,
  // the host's own lines follow unchanged.
  const std::string resolv = vtest::ReadFile("/etc/resolv.conf");
  const std::size_t search = resolv.find("search gwsim.test\n");
  const std::size_t tunnel_ns = resolv.find("nameserver 10.200.0.53\n");
  const std::size_t host_ns = resolv.find("nameserver 198.18.0.53\n");
  EXPECT_NE(search, std::string::npos) << resolv;
  EXPECT_NE(tunnel_ns, std::string::npos) << resolv;
  EXPECT_TRUE(tunnel_ns != std::string::npos && host_ns != std::string::npos && tunnel_ns < host_ns) << resolv;
  const std::string hosts = vtest::ReadFile("/etc/hosts");
  EXPECT_EQ(hosts.rfind("10.200.0.1\tintranet.gwsim.test\n", 0), 0u) << hosts;
  EXPECT_TRUE(hosts.size() >= hosts_before.size() &&
              hosts.compare(hosts.size() - hosts_before.size(), std::string::npos, hosts_before) == 0)
      << "the host's own lines were changed:\n"
      << hosts;

  EXPECT_TRUE(ShOk(std::string("ping -c 2 -i 0.2 -W 2 ") + kTarget + " >/dev/null 2>&1"))
      << "no echo reply through the tunnel";

  vtest::Output status = vtest::Run({pilot, "-a"});
  EXPECT_NE(status.out.find("VPN Status: connected"), std::string::npos) << status.out;

  vtest::Output stop = vtest::Run({pilot, "-s"});
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  EXPECT_TRUE(vtest::WaitFor([&] { return Routes() == routes_before; }, std::chrono::milliseconds(10000)))
      << "before:\n"
      << routes_before << "after:\n"
      << Routes();
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::ReadFile("/etc/resolv.conf") == resolv_before; }));
  EXPECT_EQ(vtest::ReadFile("/etc/hosts"), hosts_before);
  EXPECT_TRUE(vtest::WaitFor([&] { return Sh("ip -o link show " + tun + " 2>/dev/null").empty(); }))
      << "the TUN device outlived the tunnel";

  vtest::Output after = vtest::Run({pilot, "-a"});
  EXPECT_EQ(after.out.find("VPN Status: connected"), std::string::npos) << after.out;
}

// Ending the daemon while connected, by a termination signal or by the Kill
// message: it takes the tunnel down, puts the host back and ends.
class EndWhileConnected : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(EndWhileConnected, RestoresHost) {
  const bool by_signal = GetParam();
  const std::string routes_before = Routes();
  const std::string resolv_before = vtest::ReadFile("/etc/resolv.conf");
  const std::string hosts_before = vtest::ReadFile("/etc/hosts");
  const pid_t daemon = ConnectedDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_NE(Routes(), routes_before);
  ASSERT_NE(vtest::ReadFile("/etc/hosts"), hosts_before);

  if (by_signal) {
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
  } else {
    Corvane::IPC::Client client;
    ASSERT_EQ(client.Open(), 0);
    ASSERT_EQ(client.SendHeld(R"({"data":{"action":4}})"), 0);
  }
  const int status = vtest::WaitExit(daemon, std::chrono::milliseconds(10000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Routes(), routes_before);
  EXPECT_EQ(vtest::ReadFile("/etc/resolv.conf"), resolv_before);
  EXPECT_EQ(vtest::ReadFile("/etc/hosts"), hosts_before);
}

INSTANTIATE_TEST_SUITE_P(SignalOrKill, EndWhileConnected, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Sigterm" : "KillMessage"; });

// A daemon killed outright while connected cannot clean up; the kernel
// takes the TUN device and its routes away with the process, and the next
// start puts the name files back and undoes the route changes made through
// the host's own interfaces, from what the killed one kept.
TEST_F(EndToEnd, SigkillWhileConnectedThenFreshStartRestoresTheHost) {
  const std::string routes_before = Routes();
  const std::string resolv_before = vtest::ReadFile("/etc/resolv.conf");
  const std::string hosts_before = vtest::ReadFile("/etc/hosts");
  const pid_t daemon = ConnectedDaemon();
  ASSERT_GT(daemon, 0);
  const std::string tun = TunDevice();
  ASSERT_FALSE(tun.empty());
  ASSERT_NE(vtest::ReadFile("/etc/resolv.conf"), resolv_before);
  ASSERT_NE(vtest::ReadFile("/etc/hosts"), hosts_before);

  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_NE(vtest::WaitExit(daemon), -1);
  EXPECT_TRUE(vtest::WaitFor([&] { return Sh("ip -o link show " + tun + " 2>/dev/null").empty(); }));
  EXPECT_EQ(Routes().find(" dev " + tun), std::string::npos) << Routes();

  // Left behind: the host routes to the gateway and the name server, the
  // excluded half through the router, and the host's own /25 taken out.
  EXPECT_NE(Routes(), routes_before);
  const pid_t fresh = vtest::StartDaemon();
  ASSERT_GT(fresh, 0);
  // The restore runs just after the daemon has published its port.
  EXPECT_TRUE(vtest::WaitFor([&] { return Routes() == routes_before; })) << Routes();
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::ReadFile("/etc/resolv.conf") == resolv_before; }));
  EXPECT_EQ(vtest::ReadFile("/etc/hosts"), hosts_before);
  vtest::Output status = vtest::Run({vtest::Bin("tunpilot"), "-a"});
  EXPECT_EQ(status.out, "VPN Status: idle\n");

  // The fresh daemon connects again and ends cleanly: everything back.
  vtest::Output again = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
  ASSERT_NE(again.out.find("Vpn is connected!"), std::string::npos) << again.out;
  ASSERT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::ReadFile("/etc/resolv.conf") == resolv_before; }));
  EXPECT_EQ(vtest::ReadFile("/etc/hosts"), hosts_before);
  EXPECT_TRUE(vtest::WaitFor([&] { return Routes() == routes_before; }));
  EXPECT_FALSE(vtest::FileExists("/var/run/com.varlo.vpn.routes"));
}

}  // namespace
