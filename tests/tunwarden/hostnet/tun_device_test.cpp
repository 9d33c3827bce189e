// The TUN device: opening it and giving it its address, peer and MTU.
#include <arpa/inet.h>
#include <fcntl.h>

#include "hostnet_test_util.h"
#include "rt_protector.h"
#include "session/l3vpn_data.h"
#include "tun_device.h"

using namespace hostnet_test;

TEST(TunDevice, OpenConfigureAndCloseRemovesIt) {
  ASSERT_TRUE(InSandbox());
  char name[16] = {};
  int fd = tun_open(name, sizeof name);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_STRNE(name, "");

  HostNetConfig cfg;
  cfg.client_ipv4 = A("10.1.2.3");
  cfg.client_ipv6 = "2001:db8:1:2::5";
  cfg.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  RecordingRunner rec(true);
  rec.Install();
  ASSERT_EQ(ConfigTunDevice(name, cfg), 0);
  std::string dev = name;
  std::vector<std::string> expect = {
      "ip link set dev " + dev + " up mtu 1400",
      "ip addr add 10.1.2.3 peer 1.1.1.1 dev " + dev,
      "ip -6 addr add 2001:db8:1:2::5/64 dev " + dev,
  };
  EXPECT_EQ(rec.IpLines(), expect);
  EXPECT_EQ(ReadAll("/sys/class/net/" + dev + "/mtu"), "1400\n");
  // A short queue in front of the tunnel keeps latency low under load.
  EXPECT_EQ(ReadAll("/sys/class/net/" + dev + "/tx_queue_len"), std::to_string(kTunQueueLength) + "\n");
  std::string addrs = Sh("ip addr show dev " + dev);
  EXPECT_NE(addrs.find("inet 10.1.2.3 peer 1.1.1.1/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 2001:db8:1:2::5/64"), std::string::npos) << addrs;

  close(fd);
  EXPECT_NE(ShStatus("ip link show dev " + dev), 0);
}

TEST(TunDevice, NamesAndRefusals) {
  ASSERT_TRUE(InSandbox());
  char name[16] = "vtest7";
  int fd = tun_open(name, sizeof name);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(name, "vtest7");

  HostNetConfig cfg;
  cfg.client_ipv4 = A("10.1.2.3");
  ASSERT_EQ(ConfigTunDevice(name, cfg), 0);
  // `ip` refusing the address (it is there already) fails the set-up.
  EXPECT_EQ(ConfigTunDevice(name, cfg), 1);
  EXPECT_EQ(ConfigTunDevice("nosuchdev0", HostNetConfig()), 1);

  // Gateway text that is not an address never reaches a command.
  RecordingRunner rec;
  rec.Install();
  HostNetConfig bad;
  bad.client_ipv6 = "::1;touch /run/pwned";
  bad.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  EXPECT_EQ(ConfigTunDevice(name, bad), 1);
  EXPECT_EQ(ConfigTunDevice("tun0;reboot x", HostNetConfig()), 1);
  for (const auto& l : rec.Lines()) EXPECT_EQ(l.find("touch"), std::string::npos) << l;
  EXPECT_FALSE(PathExists("/run/pwned"));
  close(fd);

  char bad_name[16] = "a/b";
  EXPECT_EQ(tun_open(bad_name, sizeof bad_name), -1);
  char small[8] = {};
  EXPECT_EQ(tun_open(small, sizeof small), -1);
}

TEST(TunDevice, TheDaemonsDeviceSetsThePlainTunnelMode) {
  ASSERT_TRUE(InSandbox());
  // A user name asking for the WireGuard mode set it at the tunnel's start;
  // the device the daemon hands over is read by the plain tunnel's reader.
  ASSERT_EQ(varlo_vpn_set_tunnel_mode(TUNNEL_MODE_WG), 0);
  char name[20] = {};
  int fd = OpenTunnelDevice(name, sizeof name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(g_tunnel_mode.load(), TUNNEL_MODE_SSL);
  close(fd);
}
