// The speed tunnel through the real daemon: gwsim in a network namespace of
// its own offers a scrambled UDP channel or a DTLS one; pings to an address
// behind the gateway ride it (the gateway's counters say so), and after the
// gateway ends the channel they go on over the TLS stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gateway_host.h"
#include "text_util.h"
#include "tunwarden_proc.h"

namespace {

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr const char* kTarget = "192.0.2.1";
constexpr int kControlPort = 7070;

using vtest::ShOk;

enum class Kind { Udp, Dtls };

class SpeedEndToEnd : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(gw_.Up("ip addr add 192.0.2.1/32 dev lo"));
    ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    std::vector<std::string> args = {"-q",           "-l",
                                     kGwAddr,        "-p",
                                     "443",          "--tun",
                                     "vspdtun0",     "-u",
                                     "e2e:secret1",  "--include",
                                     "192.0.2.0/24", "--speed-tunnel",
                                     "--control",    std::to_string(kControlPort)};
    if (GetParam() == Kind::Dtls) {
      args.insert(args.end(), {"--speed-dtls", "--dtls-answer", "xx200 OKyy"});
    } else {
      args.insert(args.end(), {"--speed-core-id", "7"});
    }
    ASSERT_TRUE(gw_.StartProgram(args, [&] { return gw_.Listening(443); })) << "gwsim is not listening";
  }

  // One line of gwsim's control language, answered inside its namespace.
  std::string Control(const std::string& cmd) {
    return gw_
        .InNs("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kControlPort) + "; echo " + cmd +
              " >&3; head -1 <&3'")
        .out;
  }
  // A counter of the "status" answer ("name=N").
  long long Stat(const std::string& name) {
    const std::string s = Control("status");
    const std::size_t at = s.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    std::int64_t v = -1;
    const std::size_t from = at + name.size() + 2;
    const std::size_t end = s.find_first_of(" \n", from);
    if (!velmora::parse_int(std::string_view(s).substr(from, end - from), 0, INT64_MAX, v)) return -1;
    return v;
  }
  static bool Ping(int n) {
    return ShOk("ping -c " + std::to_string(n) + " -i 0.2 -W 2 " + kTarget + " >/dev/null 2>&1");
  }

  vtest::GatewayHost gw_{"vspd-gw", "vspd"};
};

TEST_P(SpeedEndToEnd, PingOnTheSpeedTunnelThenOverTlsAfterItIsKilled) {
  ASSERT_GT(vtest::StartDaemon(), 0);
  const std::string pilot = vtest::Bin("tunpilot");
  vtest::Output connect = vtest::Run({pilot, "-h", kGwAddr, "-u", "e2e", "-p", "secret1"});
  ASSERT_NE(connect.out.find("Vpn is connected!"), std::string::npos) << connect.out;
  ASSERT_TRUE(vtest::WaitFor([&] { return Stat("speed_opened") == 1; }, std::chrono::milliseconds(10000)))
      << Control("status");

  const long long in0 = Stat("speed_packets_in"), out0 = Stat("speed_packets_out");
  EXPECT_TRUE(Ping(3)) << "no echo reply through the speed tunnel";
  EXPECT_GE(Stat("speed_packets_in") - in0, 3) << Control("status");
  EXPECT_GE(Stat("speed_packets_out") - out0, 3) << Control("status");

  // The gateway ends the channel; the client switches back to TLS.
  EXPECT_EQ(Control("speed-close"), "ok 1\n");
  ASSERT_TRUE(vtest::WaitFor([&] { return Stat("switches") >= 1; }, std::chrono::milliseconds(10000)))
      << Control("status");
  const long long speed_in = Stat("speed_packets_in"), all_in = Stat("packets_in");
  EXPECT_TRUE(Ping(3)) << "the pings stopped after the speed tunnel ended";
  EXPECT_EQ(Stat("speed_packets_in"), speed_in);
  EXPECT_GE(Stat("packets_in") - all_in, 3);

  vtest::Output status = vtest::Run({pilot, "-a"});
  EXPECT_NE(status.out.find("VPN Status: connected"), std::string::npos) << status.out;
  EXPECT_EQ(vtest::Run({pilot, "-s"}).exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, SpeedEndToEnd, ::testing::Values(Kind::Udp, Kind::Dtls), [](const auto& i) {
  return std::string(i.param == Kind::Udp ? "UdpScrambled" : "Dtls");
});

}  // namespace
