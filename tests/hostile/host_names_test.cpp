// A hostile gateway's names and resolver addresses against the host's own:
// host-map entries for localhost and its variants, for the machine's own
// name and for names the host's hosts file maps already never reach
// /etc/hosts; resolver addresses that cannot serve (unspecified, loopback,
// IPv4-mapped, broadcast, multicast, in either family) never reach
// resolv.conf; a search domain with a NUL inside is dropped whole, never cut
// into another name. The good entries still work, and the host is as before
// at the end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway_host.h"
#include "gw_server.h"
#include "gwsim_in_process.h"
#include "tunwarden_proc.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr std::uint32_t kEvil4 = 0x06060606;  // 6.6.6.6, host order

std::uint32_t Ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

class HostileNames : public ::testing::TestWithParam<gwsim::BodyForm> {
 protected:
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      vtest::WaitExit(daemon_, 10000ms);
    }
    gw_.Stop();
  }
  vtest::GatewayHost gw_{"vhn-gw", "vhn"};
  pid_t daemon_ = -1;
};

TEST_P(HostileNames, OwnNamesAndUnusableResolversStayOut) {
  ASSERT_TRUE(vtest::InSandbox());
  ASSERT_TRUE(gw_.Up());
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  const std::string host_name = own;
  ASSERT_TRUE(vtest::ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
  ASSERT_TRUE(vtest::ShOk(
      "printf '127.0.0.1\\tlocalhost\\n::1\\tip6-localhost ip6-loopback\\n192.168.7.7\\tPrinter.lan  # office\\n' "
      "> /etc/hosts"));

  gwsim::GwConfig cfg = gwsim::default_config();
  cfg.listen_addr = kGwAddr;
  cfg.port = 443;
  cfg.users = {{"e2e", "secret1", ""}};
  cfg.form = GetParam();
  gwsim::TunnelConfig& t = cfg.tunnel;
  t.hostmap4 = {{"intranet.good.example", Ip4(10, 200, 0, 1)}};
  t.hostmap6 = {{"v6.good.example", "fd00:200::1"}};
  for (const std::string& name :
       {std::string("localhost"), std::string("LocalHost.localdomain"), std::string("ip6-localhost"),
        std::string("app.localhost"), std::string("*.localhost"), host_name, std::string("printer.LAN")}) {
    t.hostmap4.push_back({name, kEvil4});
    if (name[0] != '*') t.hostmap6.push_back({name, "fd00:666::6"});
  }
  t.dns4 = {Ip4(10, 200, 0, 53), 0xffffffffu,     Ip4(224, 0, 0, 251),
            Ip4(127, 1, 2, 3),   Ip4(0, 0, 0, 0), Ip4(0, 1, 2, 3)};
  t.dns6 = {"fd00:200::53", "::", "::1", "::ffff:10.200.0.53", "ff02::fb", "::10.200.0.53"};
  t.search_domains = {"good.example", std::string("bad\0evil.example", 16), "also.good.example"};
  ASSERT_TRUE(vtest::ServeGwsim(gw_, cfg));
  const vtest::HostFiles before = vtest::HostFiles::Take();
  daemon_ = vtest::StartDaemon();
  ASSERT_GT(daemon_, 0);
  vtest::Output c = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
  ASSERT_NE(c.out.find("Vpn is connected!"), std::string::npos) << c.out;

  const std::string hosts = vtest::ReadFile("/etc/hosts");
  EXPECT_EQ(hosts.rfind("10.200.0.1\tintranet.good.example\n", 0), 0u) << hosts;
  if (GetParam() == gwsim::BodyForm::Json) {
    EXPECT_NE(hosts.find("fd00:200::1\tv6.good.example\n"), std::string::npos) << hosts;
  }
  EXPECT_EQ(hosts.find("6.6.6.6"), std::string::npos) << hosts;
  EXPECT_EQ(hosts.find("fd00:666::6"), std::string::npos) << hosts;
  // The host's own lines follow unchanged.
  EXPECT_EQ(hosts.substr(hosts.size() - before.hosts.size()), before.hosts);

  const std::string resolv = vtest::ReadFile("/etc/resolv.conf");
  EXPECT_EQ(resolv.find("search good.example also.good.example\n"), 0u) << resolv;
  EXPECT_EQ(resolv.find("bad"), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find("evil"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("nameserver 10.200.0.53\n"), std::string::npos) << resolv;
  if (GetParam() == gwsim::BodyForm::Json) {
    EXPECT_NE(resolv.find("nameserver fd00:200::53\n"), std::string::npos) << resolv;
  }
  for (const char* bad : {"255.255.255.255", "224.0.0.251", "127.1.2.3", "0.0.0.0", "0.1.2.3", "nameserver ::\n",
                          "::1", "::ffff:", "ff02::fb", "::10.200.0.53", "::a00:35", "::ac8:35"})
    EXPECT_EQ(resolv.find(bad), std::string::npos) << bad << " in\n" << resolv;

  // The skipped names are logged.
  EXPECT_NE(vtest::ShOut("cat /var/log/Velmora/Velmora_*.log").find("skipped: the host maps this name itself"),
            std::string::npos);

  ASSERT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, 10000ms));
}

INSTANTIATE_TEST_SUITE_P(BodyForms, HostileNames,
                         ::testing::Values(gwsim::BodyForm::Packed, gwsim::BodyForm::Json),
                         [](const auto& param_info) {
                           return param_info.param == gwsim::BodyForm::Packed ? "Packed" : "Json";
                         });

}  // namespace
