// The route table monitor: netlink parsing with hostile lengths, the
// pending reconnect and re-configuration driven by a test clock, and real
// address events on the sandbox's interfaces.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "hostnet_test_util.h"
#include "rt_protector.h"
#include "tun_device.h"

using namespace hostnet_test;

namespace {

// One address message: header, ifaddrmsg, then the given attribute bytes.
std::vector<std::uint8_t> AddrMsg(std::uint16_t type, const std::string& label) {
  std::vector<std::uint8_t> attr(RTA_SPACE(label.size() + 1), 0);
  auto* rta = reinterpret_cast<rtattr*>(attr.data());
  rta->rta_type = IFA_LABEL;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(label.size() + 1));
  std::memcpy(RTA_DATA(rta), label.c_str(), label.size() + 1);
  std::vector<std::uint8_t> msg(NLMSG_SPACE(sizeof(ifaddrmsg)), 0);
  msg.insert(msg.end(), attr.begin(), attr.end());
  auto* nh = reinterpret_cast<nlmsghdr*>(msg.data());
  nh->nlmsg_type = type;
  nh->nlmsg_len = static_cast<std::uint32_t>(msg.size());
  return msg;
}

void SetLen(std::vector<std::uint8_t>& m, std::uint32_t len) {
  reinterpret_cast<nlmsghdr*>(m.data())->nlmsg_len = len;
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

class Monitor : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    cfg.client_ipv4 = A("10.8.0.2");
    cfg.server_ipv4 = A("198.51.100.7");
    cfg.include4 = {{A("10.0.0.0"), A("255.0.0.0")}};
    fd = tun_open(tun, sizeof tun);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ConfigTunDevice(tun, cfg), 0);
    p.SetSessionOps({[this] { return connected.load(); }, [] { return false; }, [this] { ++reconnects; }});
    ASSERT_EQ(p.Start(cfg, fd, tun, false), 0);
  }
  void TearDown() override {
    p.Stop(false, false);
    NetFixture::TearDown();
  }
  void Feed(const std::vector<std::uint8_t>& m, std::int64_t now) { p.HandleNetlink(m.data(), m.size(), now); }

  HostNetConfig cfg;
  char tun[16] = {};
  int fd = -1;
  std::atomic<bool> connected{true};
  std::atomic<int> reconnects{0};
  RTProtector p;
};

}  // namespace

TEST_F(Monitor, MalformedMessagesAreSkipped) {
  auto good = AddrMsg(RTM_DELADDR, "eth0");
  std::vector<std::vector<std::uint8_t>> bad;
  bad.push_back(std::vector<std::uint8_t>(good.begin(), good.begin() + 10));  // shorter than a header
  auto longer = good;
  SetLen(longer, static_cast<std::uint32_t>(good.size() + 64));  // claims more than it has
  bad.push_back(longer);
  auto tiny = good;
  SetLen(tiny, 8);  // below the header's own size
  bad.push_back(tiny);
  auto noaddr = good;
  SetLen(noaddr, NLMSG_LENGTH(4));  // too short for the address header
  bad.push_back(std::vector<std::uint8_t>(noaddr.begin(), noaddr.begin() + NLMSG_LENGTH(4)));
  auto rta_over = good;
  reinterpret_cast<rtattr*>(rta_over.data() + NLMSG_SPACE(sizeof(ifaddrmsg)))->rta_len = 200;
  bad.push_back(rta_over);
  auto rta_under = good;
  reinterpret_cast<rtattr*>(rta_under.data() + NLMSG_SPACE(sizeof(ifaddrmsg)))->rta_len = 2;
  bad.push_back(rta_under);
  auto label_nul = AddrMsg(RTM_DELADDR, "eth0");
  // Label without its terminating NUL: compared within the attribute only.
  auto* rta = reinterpret_cast<rtattr*>(label_nul.data() + NLMSG_SPACE(sizeof(ifaddrmsg)));
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(3));
  SetLen(label_nul, static_cast<std::uint32_t>(NLMSG_SPACE(sizeof(ifaddrmsg)) + RTA_LENGTH(3)));
  label_nul.resize(NLMSG_SPACE(sizeof(ifaddrmsg)) + RTA_LENGTH(3));
  bad.push_back(label_nul);  // reads "eth", not "eth0"
  for (const auto& m : bad) Feed(m, 100);
  EXPECT_FALSE(p.Snapshot().reconnect_pending);
  // Unaligned data is fine too, and a done message ends the walk.
  std::vector<std::uint8_t> two = AddrMsg(NLMSG_DONE, "");
  two.insert(two.end(), good.begin(), good.end());
  Feed(two, 100);
  EXPECT_FALSE(p.Snapshot().reconnect_pending);
  std::vector<std::uint8_t> shifted(good.size() + 1);
  std::memcpy(shifted.data() + 1, good.data(), good.size());
  p.HandleNetlink(shifted.data() + 1, good.size(), 100);
  EXPECT_TRUE(p.Snapshot().reconnect_pending);
}

TEST_F(Monitor, PendingActionsFollowTheClock) {
  // Address lost for good: one reconnect once the stamps differ by two.
  Feed(AddrMsg(RTM_DELADDR, "eth0"), 100);
  Feed(AddrMsg(RTM_DELADDR, "eth0"), 101);  // already pending: same start
  EXPECT_FALSE(p.RunPending(101));
  EXPECT_TRUE(p.RunPending(102));
  EXPECT_FALSE(p.RunPending(110));
  EXPECT_EQ(reconnects.load(), 1);

  // Lost and back: the reconnect is cancelled and the routes re-applied.
  RecordingRunner rec(true);
  rec.Install();
  Feed(AddrMsg(RTM_DELADDR, "eth0"), 200);
  Feed(AddrMsg(RTM_NEWADDR, "eth0"), 200);
  EXPECT_FALSE(p.Snapshot().reconnect_pending);
  p.RunPending(203);
  EXPECT_TRUE(rec.Lines().empty());
  p.RunPending(204);
  EXPECT_EQ(reconnects.load(), 1);
  auto lines = rec.IpLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ip route add 10.0.0.0/8 via 1.1.1.1"), lines.end());
  EXPECT_EQ(rec.Failed(), std::vector<std::string>{});

  // Back with a different address: a reconnect instead.
  ASSERT_EQ(ShStatus("ip addr add 192.0.2.11/24 dev eth0"), 0);
  Feed(AddrMsg(RTM_NEWADDR, "eth0"), 300);
  p.RunPending(304);
  EXPECT_EQ(reconnects.load(), 2);

  // The TUN device losing its address: at once.
  Feed(AddrMsg(RTM_DELADDR, tun), 400);
  EXPECT_EQ(reconnects.load(), 3);

  // Other interfaces, route and link messages, or no connection: nothing.
  Feed(AddrMsg(RTM_DELADDR, "eth0p"), 500);
  Feed(AddrMsg(RTM_NEWROUTE, "eth0"), 500);
  Feed(AddrMsg(RTM_DELLINK, "eth0"), 500);
  connected = false;
  Feed(AddrMsg(RTM_DELADDR, tun), 500);
  EXPECT_FALSE(p.RunPending(510));
  EXPECT_EQ(reconnects.load(), 3);
}

TEST_F(Monitor, NothingRunsAfterStop) {
  Feed(AddrMsg(RTM_NEWADDR, "eth0"), 100);
  EXPECT_TRUE(p.Snapshot().reconfigure_pending);
  const std::string routes_after_stop = [&] {
    p.Stop(false, false);
    return RouteSnapshot();
  }();
  RecordingRunner rec;
  rec.Install();
  EXPECT_FALSE(p.Snapshot().reconfigure_pending);
  p.RunPending(200);
  Feed(AddrMsg(RTM_DELADDR, "eth0"), 200);
  Feed(AddrMsg(RTM_DELADDR, tun), 200);
  p.ReconfigureRoutes();  // even when called directly
  EXPECT_FALSE(p.RunPending(300));
  EXPECT_TRUE(rec.Lines().empty());
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_EQ(RouteSnapshot(), routes_after_stop);
}

// Real events from the kernel, with the product's own timings.
TEST_F(Monitor, RealAddressEvents) {
  int threads = ThreadCount();
  ASSERT_EQ(p.StartMonitor(), 0);
  ASSERT_EQ(p.StartMonitor(), 0);
  EXPECT_EQ(ThreadCount(), threads + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The TUN device loses its address: reconnect at once.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ShStatus(std::string("ip addr del 10.8.0.2 peer 1.1.1.1 dev ") + tun), 0);
  while (reconnects.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reconnects.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));

  // A renewal that removes and gives back the same address: no reconnect,
  // the routes are re-applied 3 to 5 seconds later.
  RecordingRunner rec(true);
  rec.Install();
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ShStatus("ip addr del 192.0.2.10/24 dev eth0 && ip addr add 192.0.2.10/24 dev eth0"), 0);
  while (rec.Lines().empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(6))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(rec.Lines().empty());
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LE(took, std::chrono::milliseconds(5000));
  EXPECT_EQ(reconnects.load(), 1);
  p.Stop(false, false);  // waits for the re-configuration still using `rec`
}
