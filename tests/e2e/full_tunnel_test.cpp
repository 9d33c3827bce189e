// Full tunnels give the host's routes back unchanged. The sandbox's LAN link
// carries IPv4 and IPv6 (its own subnets, link-local routes and a default
// route in each family); the gateway hands out a tunnel in both families.
// Every configuration is connected and ended three ways (tunpilot -s,
// SIGTERM, SIGKILL and a fresh start): afterwards `ip -4 route` (all
// tables), `ip -6 route`, resolv.conf and hosts are byte-identical to
// before.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "gateway_host.h"
#include "ipc.h"
#include "tunwarden_proc.h"

namespace {

using vtest::HostFiles;
using vtest::ShOk;

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;

std::string Sh(const std::string& line) { return vtest::ShOut(line); }

struct Case {
  const char* name;
  std::vector<std::string> gateway;  // gwsim's tunnel options
  bool full;                         // the host's own subnet routes are taken while connected
  const char* config = nullptr;      // a configuration file for gwsim, when one is needed
};

const Case kCases[] = {
    {"SplitBothFamilies", {"--include", "10.200.0.0/24", "--include", "fd00:201::/64"}, false},
    {"FullTunnel", {"--full-tunnel"}, true},
    {"HalvesAndIpv6Default", {"--include", "0.0.0.0/1", "--include", "128.0.0.0/1", "--include", "::/0"}, true},
    // A full tunnel that keeps the client's subnet reachable: the host's own
    // subnet route is put back at once, as the kernel's.
    {"FullTunnelKeepingTheLan", {}, false, R"({"tunnel": {"resource_group_flag": 3}})"},
};

constexpr const char* kConfigFile = "/var/tmp/gwsim-full.json";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

enum class End { Stop, Sigterm, SigkillAndRestart };

class FullTunnelRounds : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(gw_.Up());
    ASSERT_TRUE(
        ShOk("ip -6 addr add fd00:18::1/64 dev vft0 nodad && "
             "ip -6 route add default via fd00:18::254 dev vft0 metric 100"));
    ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    // The kernel's link-local route comes a moment after the link is up.
    ASSERT_TRUE(
        vtest::WaitFor([] { return Sh("ip -6 route show dev vft0").find("fe80::/64") != std::string::npos; }));
    std::vector<std::string> args = {"-q",   "-l",           kGwAddr,          "-p",
                                     "443",  "-u",           "e2e:secret1",    "--form",
                                     "json", "--client-ip6", "fd00:200::10/64"};
    for (const auto& a : GetParam().gateway) args.push_back(a);
    if (GetParam().config) {
      std::ofstream(kConfigFile) << GetParam().config;
      args.insert(args.end(), {"--config", kConfigFile});
    }
    ASSERT_TRUE(gw_.StartProgram(args, [&] { return gw_.Listening(443); })) << "gwsim is not listening";
  }

  static bool Connect() {
    vtest::Output c = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
    EXPECT_NE(c.out.find("Vpn is connected!"), std::string::npos) << c.out;
    return c.out.find("Vpn is connected!") != std::string::npos;
  }

  // One round: connect through a fresh daemon, check the routes changed the
  // way the configuration asks, end the tunnel, compare the host.
  void Round(End end) {
    const HostFiles before = HostFiles::Take();
    const pid_t daemon = vtest::StartDaemon();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(Connect());
    const HostFiles during = HostFiles::Take();
    EXPECT_NE(during.routes, before.routes);
    if (GetParam().full) {
      // The LAN's own subnet route is taken while the tunnel carries all.
      EXPECT_EQ(during.routes.find("198.18.0.0/24 dev vft0 proto kernel"), std::string::npos) << during.routes;
    }
    switch (end) {
      case End::Stop:
        EXPECT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
        break;
      case End::Sigterm: {
        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        const int st = vtest::WaitExit(daemon, std::chrono::milliseconds(15000));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        break;
      }
      case End::SigkillAndRestart:
        ASSERT_EQ(kill(daemon, SIGKILL), 0);
        ASSERT_NE(vtest::WaitExit(daemon), -1);
        ASSERT_GT(vtest::StartDaemon(), 0);
        break;
    }
    EXPECT_TRUE(vtest::WaitFor([&] { return HostFiles::Take() == before; }, std::chrono::milliseconds(10000)))
        << "ipv4 before:\n"
        << before.routes << "ipv4 after:\n"
        << HostFiles::Take().routes << "ipv6 before:\n"
        << before.routes6 << "ipv6 after:\n"
        << HostFiles::Take().routes6;
    EXPECT_FALSE(vtest::FileExists("/var/run/com.varlo.vpn.routes"));
    // The daemon of this round ends (a restarted one answers Kill).
    Corvane::IPC::Client client;
    if (client.Open() == 0) (void)client.Send(R"({"data":{"action":4}})");
    vtest::WaitFor([] { return Sh("pidof tunwarden").empty(); }, std::chrono::milliseconds(10000));
  }

  vtest::GatewayHost gw_{"vft-gw", "vft"};
};

TEST_P(FullTunnelRounds, HostRoutesComeBackByteIdentical) {
  {
    SCOPED_TRACE("stop");
    Round(End::Stop);
  }
  {
    SCOPED_TRACE("SIGTERM");
    Round(End::Sigterm);
  }
  {
    SCOPED_TRACE("SIGKILL and a fresh start");
    Round(End::SigkillAndRestart);
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, FullTunnelRounds, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
