// What leaves the client by its LAN link while a tunnel is up. The sandbox
// is the client: its LAN link (IPv4 and IPv6) leads to a namespace that is
// at once its router, the gateway (gwsim) and a "public" host beyond the
// router. A packet socket on the client's end of the link counts every
// packet the client sends that is neither tunnel traffic to the gateway nor
// the link's own IPv6 housekeeping. Rounds: split tunnel, full tunnel in a
// steady state, full tunnel through a forced reconnection without and with
// the reconnection-window block. After every round the host is exactly as
// before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway_host.h"
#include "tunwarden_proc.h"
#include "unique_fd.h"

namespace {

using Corvane::IPC::UniqueFd;
using vtest::ShOk;

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr const char* kLan = "vlk0";
// Beyond the router, in both families; and an address only behind the
// gateway's tunnel (included in the split configuration).
constexpr const char* kPublic4 = "203.0.113.9";
constexpr const char* kPublic6 = "2001:db8:99::9";
constexpr const char* kInside4 = "192.0.2.1";

std::string Sh(const std::string& line) { return vtest::ShOut(line); }

// Counts what the client sends out of one link, on a thread of its own.
class LeakCounter {
 public:
  struct Counts {
    long leaks = 0;      // every packet that is not the tunnel's nor housekeeping
    long to_public = 0;  // of these, to the public host (either family)
    long to_inside = 0;  // of these, to the address behind the tunnel
  };

  explicit LeakCounter(const char* dev) {
    fd_ = UniqueFd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(if_nametoindex(dev));
    ok_ = fd_ && sa.sll_ifindex > 0 && bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    inet_pton(AF_INET, kGwAddr, &gw_);
    inet_pton(AF_INET, kPublic4, &public4_);
    inet_pton(AF_INET, kInside4, &inside4_);
    inet_pton(AF_INET6, kPublic6, &public6_);
    if (ok_) reader_ = std::thread([this] { Read(); });
  }
  ~LeakCounter() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  Counts Now() const { return {leaks_.load(), to_public_.load(), to_inside_.load()}; }
  // Waits until the kernel has handed over what was sent so far.
  void Settle() const { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

 private:
  void Read() {
    unsigned char buf[2048];
    // Bounded: the test ends the counter; the loop never outlives it.
    while (!stop_) {
      pollfd pf{fd_.get(), POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
      Classify(buf, static_cast<std::size_t>(n));
    }
  }

  void Classify(const unsigned char* p, std::size_t n) {
    if (n < 14) return;
    const unsigned type = (p[12] << 8) | p[13];
    p += 14;
    n -= 14;
    if (type == ETH_P_IP && n >= 20) {
      const std::size_t ihl = (p[0] & 0xfu) * 4u;
      in_addr dst{};
      std::memcpy(&dst, p + 16, 4);
      if (p[9] == IPPROTO_TCP && n >= ihl + 4 && dst.s_addr == gw_.s_addr &&
          ((p[ihl + 2] << 8) | p[ihl + 3]) == 443)
        return;  // the tunnel
      ++leaks_;
      if (dst.s_addr == public4_.s_addr) ++to_public_;
      if (dst.s_addr == inside4_.s_addr) ++to_inside_;
    } else if (type == ETH_P_IPV6 && n >= 40) {
      in6_addr dst{};
      std::memcpy(&dst, p + 24, 16);
      // The link's own: link-scope multicast (listener reports, router and
      // neighbour solicitations) and unicast neighbour discovery.
      if (dst.s6_addr[0] == 0xff && (dst.s6_addr[1] & 0xf) == 2) return;
      if (p[6] == IPPROTO_ICMPV6 && n >= 41 && p[40] >= 133 && p[40] <= 137) return;
      ++leaks_;
      if (std::memcmp(&dst, &public6_, 16) == 0) ++to_public_;
    }
    // ARP and other link protocols carry no one's traffic.
  }

  UniqueFd fd_;
  bool ok_ = false;
  in_addr gw_{}, public4_{}, inside4_{};
  in6_addr public6_{};
  std::atomic<bool> stop_{false};
  std::atomic<long> leaks_{0}, to_public_{0}, to_inside_{0};
  std::thread reader_;
};

// One UDP datagram to the discard port of `addr`; true when the kernel took
// it (a blocked destination refuses it at once).
bool SendOne(const char* addr) {
  const bool v6 = std::strchr(addr, ':') != nullptr;
  UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(9);
    inet_pton(AF_INET6, addr, &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(9);
    inet_pton(AF_INET, addr, &s4->sin_addr);
    len = sizeof *s4;
  }
  const char msg[] = "leak?";
  return sendto(fd.get(), msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&ss), len) == sizeof msg;
}

// `count` datagrams to each address, `gap` apart; how many were taken.
int SendEach(const std::vector<const char*>& addrs, int count,
             std::chrono::milliseconds gap = std::chrono::milliseconds(20)) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    for (const char* a : addrs) sent += SendOne(a) ? 1 : 0;
    std::this_thread::sleep_for(gap);
  }
  return sent;
}

std::string Status() { return vtest::Run({vtest::Bin("tunpilot"), "-a"}).out; }

class Leaks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    // The gateway's namespace is the router too (198.18.0.254, fd00:18::254)
    // and holds the public host and the address behind the tunnel.
    ASSERT_TRUE(
        gw_.Up("ip addr add 198.18.0.254/24 dev vlk1 && ip addr add 203.0.113.9/32 dev lo && "
               "ip addr add 192.0.2.1/32 dev lo && ip -6 addr add fd00:18::254/64 dev vlk1 nodad && "
               "ip -6 addr add 2001:db8:99::9/128 dev lo"));
    ASSERT_TRUE(
        ShOk("ip -6 addr add fd00:18::1/64 dev vlk0 nodad && "
             "ip -6 route add default via fd00:18::254 dev vlk0 metric 100"));
    ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    // The link-local routes come shortly after the link is up; wait for them
    // so that the host's snapshot does not race with the kernel.
    ASSERT_TRUE(
        vtest::WaitFor([] { return Sh("ip -6 route show dev vlk0").find("fe80::/64") != std::string::npos; }));
    // Before any tunnel both public addresses are reached by the LAN.
    LeakCounter probe(kLan);
    ASSERT_TRUE(probe.ok());
    ASSERT_EQ(SendEach({kPublic4, kPublic6}, 1), 2);
    probe.Settle();
    ASSERT_EQ(probe.Now().to_public, 2) << "the counter does not see the LAN's traffic";
  }

  bool StartGateway(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-q",          "-l", kGwAddr,       "-p",        "443",           "--tun",
                                     "vlktun0",     "-u", "e2e:secret1", "--include", "10.200.0.0/24", "--include",
                                     "192.0.2.0/24"};
    args.insert(args.end(), extra.begin(), extra.end());
    return gw_.StartProgram(args, [&] { return gw_.Listening(443); });
  }

  // Connects through a fresh daemon with tunpilot's `extra` options.
  bool Connect(std::vector<std::string> extra = {}) {
    if (vtest::StartDaemon() <= 0) return false;
    std::vector<std::string> argv = {vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "e2e", "-p", "secret1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    vtest::Output c = vtest::Run(argv);
    EXPECT_NE(c.out.find("Vpn is connected!"), std::string::npos) << c.out;
    return c.out.find("Vpn is connected!") != std::string::npos;
  }

  // Stops the tunnel and checks the host is as it was.
  void StopAndCheckHost(const vtest::HostFiles& before) {
    EXPECT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
    EXPECT_TRUE(
        vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, std::chrono::milliseconds(10000)))
        << "routes before:\n"
        << before.routes << before.routes6 << "after:\n"
        << vtest::HostFiles::Take().routes << vtest::HostFiles::Take().routes6;
    EXPECT_FALSE(vtest::FileExists("/var/run/com.varlo.vpn.routes"));
  }

  // Full tunnel, a tunnel the gateway closes 2 s after it is up, and traffic
  // to the public host every 50 ms through the reconnection that follows:
  // the leaks counted while the tunnel was down.
  long ReconnectionRound(const std::vector<std::string>& pilot_options) {
    const vtest::HostFiles before = vtest::HostFiles::Take();
    EXPECT_TRUE(StartGateway({"--full-tunnel", "--close-after", "2"}));
    std::vector<std::string> opts = {"-c", "5"};
    opts.insert(opts.end(), pilot_options.begin(), pilot_options.end());
    if (!Connect(opts)) return -1;
    LeakCounter counter(kLan);
    EXPECT_TRUE(counter.ok());
    bool saw_reconnecting = false, back = false;
    // Bounded: at most 15 s of traffic, ending once the tunnel is back.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end && !back) {
      (void)SendEach({kPublic4, kPublic6}, 5, std::chrono::milliseconds(50));
      const std::string s = Status();
      if (s.find("reconnecting") != std::string::npos) saw_reconnecting = true;
      back = saw_reconnecting && s == "VPN Status: connected\n";
    }
    EXPECT_TRUE(saw_reconnecting) << "the tunnel never went down";
    EXPECT_TRUE(back) << "the tunnel never came back: " << Status();
    counter.Settle();
    const long leaks = counter.Now().leaks;
    StopAndCheckHost(before);
    return leaks;
  }

  vtest::GatewayHost gw_{"vleak-gw", "vlk"};
};

}  // namespace

// Split tunnel: the included networks go through the tunnel; everything
// else, in both families, leaves by the LAN as it always did.
TEST_F(Leaks, SplitTunnelLeaksOnlyOutsideTheIncludedNetworks) {
  const vtest::HostFiles before = vtest::HostFiles::Take();
  ASSERT_TRUE(StartGateway({}));
  ASSERT_TRUE(Connect());
  LeakCounter counter(kLan);
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(SendEach({kInside4}, 10), 10);
  EXPECT_TRUE(ShOk(std::string("ping -c 1 -W 2 ") + kInside4 + " >/dev/null 2>&1")) << "the tunnel does not carry";
  counter.Settle();
  EXPECT_EQ(counter.Now().to_inside, 0);
  EXPECT_EQ(counter.Now().leaks, 0);
  EXPECT_EQ(SendEach({kPublic4, kPublic6}, 10), 20);
  counter.Settle();
  EXPECT_EQ(counter.Now().to_public, 20);
  StopAndCheckHost(before);
}

// Full tunnel without IPv6 in it, steady state: IPv4 goes through the
// tunnel, IPv6 beyond the link is refused at once; nothing leaves by the LAN.
TEST_F(Leaks, FullTunnelSteadyStateLeaksNothing) {
  const vtest::HostFiles before = vtest::HostFiles::Take();
  ASSERT_TRUE(StartGateway({"--full-tunnel"}));
  ASSERT_TRUE(Connect());
  // The link itself still works for IPv6 (the LAN's own prefix is not a leak
  // to count: it is asked for before the counting starts).
  EXPECT_TRUE(ShOk("ping -6 -c 1 -W 2 fd00:18::254 >/dev/null 2>&1"));
  LeakCounter counter(kLan);
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(SendEach({kPublic4}, 10), 10);
  EXPECT_EQ(SendEach({kPublic6}, 10), 0) << "IPv6 beyond the link must fail at once";
  EXPECT_TRUE(ShOk(std::string("ping -c 1 -W 2 ") + kPublic4 + " >/dev/null 2>&1"))
      << "the public host is not reached through the tunnel";
  counter.Settle();
  EXPECT_EQ(counter.Now().leaks, 0);
  StopAndCheckHost(before);
}

// Without the block the host's routes are back while the tunnel is down,
// and the public host is reached by the LAN until the tunnel returns.
TEST_F(Leaks, FullTunnelReconnectionWithoutBlockLeaks) {
  const long leaks = ReconnectionRound({});
  RecordProperty("leaked_packets", static_cast<int>(leaks));
  std::printf("full tunnel, reconnection without the block: %ld packets leaked\n", leaks);
  EXPECT_GT(leaks, 0);
}

// With the block the public host is never reached while the tunnel is down:
// not by the LAN, and not in either family.
TEST_F(Leaks, FullTunnelReconnectionWithBlockLeaksNothing) {
  EXPECT_EQ(ReconnectionRound({"--block-while-reconnecting"}), 0);
}
