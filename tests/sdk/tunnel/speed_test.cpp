// The speed tunnel: its opening against a scripted UDP responder (answers,
// silence, foreign senders, no gateway address, a stop, a ghost opener), and
// the whole SDK against the simulated gateway on each channel kind: pings on
// the speed tunnel, the fall-back to TLS with the pings going on, refused
// DTLS, speed silence and the next tunnel without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "gwsim_app.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "tunnel/speed_tunnel.h"
#include "unique_fd.h"
#include "vpn_errors.h"

using namespace std::chrono_literals;
using namespace gwsim_app;
using namespace velmora::tunnel;
using Corvane::IPC::UniqueFd;

namespace {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

UniqueFd udp_bound(const char* addr, std::uint16_t port, std::uint16_t* got = nullptr) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  socklen_t al = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &al);
  if (got) *got = ntohs(a.sin_port);
  return fd;
}

// ---- the opening against a scripted responder ----

struct Script {
  int answer_after = 1;  // answer the Nth request (0: never)
  std::string answer = "200 OK";
  const char* from = nullptr;         // answer from another socket on this address
  std::atomic<bool>* gate = nullptr;  // answer only once this is set
};

class SpeedOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::reset_seams();
    velmora::seams().time.divisor = 20;  // 2 s waits become 100 ms
    gw = udp_bound("127.0.0.1", 0, &port);
    ASSERT_TRUE(gw);
    speed_tunnel().next_generation();
    speed_tunnel().attach(&active, &sock, nullptr, &stop, nullptr);
  }
  void TearDown() override {
    stop = 1;
    (void)stop_udp_open_thread(true);
    speed_tunnel().destroy();
    if (responder.joinable()) responder.join();
    velmora::reset_seams();
  }

  SpeedOpenParams params(std::uint32_t gw_ipv4 = htonl(INADDR_LOOPBACK)) {
    SpeedOpenParams p;
    p.offer.port = port;
    p.offer.core_id = 0;
    p.encryption = 1;
    p.dispatch_rule = 3;
    std::memcpy(p.clientid, "0123456789abcdefghijklmnopqrstuvwxyz", 36);
    p.gw_ipv4 = gw_ipv4;
    return p;
  }
  // Answers by the script; counts the requests until `quiet` of silence.
  void respond(Script s) {
    responder = std::thread([this, s] {
      for (;;) {
        pollfd pf{gw.get(), POLLIN, 0};
        if (poll(&pf, 1, 600) <= 0) return;
        char buf[256];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(gw.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 38) continue;  // a keep-alive after the opening
        int k = ++requests;
        last_request.assign(buf, static_cast<std::size_t>(n));
        if (s.answer_after == 0 || k < s.answer_after || (s.gate && !s.gate->load())) continue;
        if (s.from) {
          UniqueFd other = udp_bound(s.from, 0);
          sendto(other.get(), s.answer.data(), s.answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        } else {
          sendto(gw.get(), s.answer.data(), s.answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  bool opener_done() {
    return eventually([] { return !speed_opener_running(); }, 5s);
  }

  UniqueFd gw;
  std::uint16_t port = 0;
  shared_value<int> active, stop;
  locked_fd sock;
  std::thread responder;
  std::atomic<int> requests{0};
  std::string last_request;
};

TEST_F(SpeedOpen, AnswersDecideTheOpening) {
  struct Case {
    const char* name;
    Script script;
    bool opens;
    int requests;  // exact count, or -1 for "at least one"
  };
  const Case cases[] = {
      {"200 OK at the second request", {2, "200 OK", nullptr}, true, 2},
      {"200 OK with a line end", {1, "200 OK\r\n", nullptr}, false, 5},
      {"never answered", {0, "", nullptr}, false, 5},
      {"200 OK from another address", {1, "200 OK", "127.0.0.2"}, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests = 0;
    active = 0;
    auto failed0 = speed_counters().open_failed.load();
    respond(c.script);
    start_udp_open_thread(params());
    ASSERT_TRUE(opener_done());
    responder.join();
    EXPECT_EQ(active.load(), c.opens ? 1 : 0);
    EXPECT_EQ(sock.is_open(), c.opens);
    EXPECT_EQ(requests.load(), c.requests);
    EXPECT_EQ(speed_counters().open_failed.load() - failed0, c.opens ? 0u : 1u);
    // The request is never scrambled: client id, encryption flag, dispatch rule.
    EXPECT_EQ(last_request, "0123456789abcdefghijklmnopqrstuvwxyz13");
    speed_tunnel().destroy();
    EXPECT_FALSE(sock.is_open());
    EXPECT_EQ(active.load(), 0);
  }
}

TEST_F(SpeedOpen, NoDatagramToTheUnspecifiedAddress) {
  // A gateway known only through a proxy or by IPv6: 0.0.0.0 would reach
  // this host. A local listener on the offered port must see nothing.
  UniqueFd any = udp_bound("0.0.0.0", 0, &port);
  ASSERT_TRUE(any);
  auto failed0 = speed_counters().open_failed.load();
  start_udp_open_thread(params(0));
  ASSERT_TRUE(opener_done());
  pollfd pf{any.get(), POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 300), 0);
  EXPECT_EQ(active.load(), 0);
  EXPECT_EQ(speed_counters().open_failed.load() - failed0, 1u);
}

TEST_F(SpeedOpen, StopEndsTheOpeningBeforeTheNextAttempt) {
  respond({0, "", nullptr});
  start_udp_open_thread(params());
  ASSERT_TRUE(eventually([&] { return requests.load() >= 1; }, 2s));
  stop = 1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_udp_open_thread(true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  responder.join();
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(active.load(), 0);
}

TEST_F(SpeedOpen, AnOpenerOfAnEndedTunnelNeverPublishes) {
  // The answer comes once the tunnel has ended (its generation is over).
  std::atomic<bool> gate{false};
  respond({1, "200 OK", nullptr, &gate});
  start_udp_open_thread(params());
  ASSERT_TRUE(eventually([&] { return requests.load() >= 1; }, 2s));
  speed_tunnel().next_generation();
  gate = true;
  ASSERT_TRUE(opener_done());
  responder.join();
  EXPECT_EQ(active.load(), 0);
  EXPECT_FALSE(sock.is_open());
  EXPECT_EQ(stop_udp_open_thread(false), ERR_NOT_RUNNING);
}

TEST_F(SpeedOpen, ScramblingIsItsOwnInverseAndStopsAtThePad) {
  std::uint8_t pad[TNP_PAD_SIZE];
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 1300u, 1500u, 1503u}) {
    std::vector<std::uint8_t> p(n), orig;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i);
    orig = p;
    speed_scramble(p.data(), n, pad);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(p[i], i < TNP_PAD_SIZE ? static_cast<std::uint8_t>(orig[i] ^ pad[i]) : orig[i]) << n << " " << i;
    speed_scramble(p.data(), n, pad);
    EXPECT_EQ(p, orig);
  }
}

// ---- the whole SDK against the simulated gateway ----

enum class Kind { Plain, Scrambled, Dtls };

class SpeedGw : public GwsimTunnel {
 protected:
  void use(Kind kind, const std::function<void(gwsim::GwConfig&)>& more = nullptr) {
    srv->stop();
    gwsim::GwConfig cfg = gwsim::default_config();
    cfg.port = 0;
    cfg.echo = true;
    cfg.tunnel.allow_speed_tunnel = 1;
    cfg.tunnel.speed_tunnel_encryption = kind == Kind::Scrambled ? 1 : 0;
    cfg.speed_core_id = kind == Kind::Scrambled ? 7 : 0;
    cfg.speed_dtls = kind == Kind::Dtls;
    if (more) more(cfg);
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    std::string err;
    ASSERT_TRUE(srv->start(err)) << err;
    kind_ = kind;
  }
  // The older start takes the encryption default; start2 always asks for 1.
  int start(int reconnect_count = 0, bool real_tun = false) {
    app.real_tun = real_tun;
    int enc = kind_ == Kind::Plain ? 0 : 1;
    int rc = varlo_vpn_start("127.0.0.1", srv->port(), "demo", "demo123", "", "", "", "", "", "", "", "box", "",
                             "", nullptr, 0, "", 1, static_cast<std::uint8_t>(enc), 3, reconnect_count, 0, "",
                             VPN_FLAG_TUN, app_callback);
    return rc;
  }
  bool speed_active() { return l3vpn_instance().udp_active.load() != 0; }
  // One ICMP echo through the socket pair standing in for the TUN device.
  bool ping_once(std::uint16_t seq) {
    std::uint8_t p[84] = {0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1};
    std::memcpy(p + 12, &app.client_ipv4, 4);
    std::uint32_t dst = htonl(0x0AC80001);
    std::memcpy(p + 16, &dst, 4);
    p[20] = 8;
    p[26] = static_cast<std::uint8_t>(seq >> 8);
    p[27] = static_cast<std::uint8_t>(seq);
    if (write(app.pair[1], p, sizeof p) != static_cast<ssize_t>(sizeof p)) return false;
    auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd pf{app.pair[1], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      std::uint8_t back[2000];
      ssize_t n = read(app.pair[1], back, sizeof back);
      if (n == 84 && back[20] == 0 && back[26] == p[26] && back[27] == p[27]) return true;
    }
    return false;
  }
  Kind kind_ = Kind::Scrambled;
};

class SpeedKinds : public SpeedGw, public ::testing::WithParamInterface<Kind> {};

TEST_P(SpeedKinds, PingsRideTheSpeedTunnelThenFallBackToTls) {
  // A real TUN device: the kernel routes the pings into the tunnel.
  use(GetParam(), [](gwsim::GwConfig& c) { c.dtls_answer = "xx200 OKyy"; });
  ASSERT_EQ(start(0, true), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  ASSERT_GE(app.tun_fd, 0);
  const std::uint32_t peer = htonl(ntohl(app.client_ipv4 & htonl(0xFFFFFF00)) + 1);
  ASSERT_TRUE(eventually([&] { return speed_active(); })) << "speed tunnel never opened";
  EXPECT_EQ(srv->stats().speed_opened, 1u);
  auto s0 = srv->stats();
  for (std::uint16_t i = 1; i <= 3; ++i) EXPECT_TRUE(ping(peer, i)) << i;
  // The gateway's counters say which channel carried the pings, both ways
  // (a reply may reach us before the gateway counted it).
  EXPECT_TRUE(eventually([&] { return srv->stats().speed_packets_out - s0.speed_packets_out >= 3u; }, 2s));
  auto s1 = srv->stats();
  EXPECT_GE(s1.speed_packets_in - s0.speed_packets_in, 3u);
  EXPECT_GE(s1.speed_packets_out - s0.speed_packets_out, 3u);
  EXPECT_EQ(s1.packets_in - s0.packets_in, s1.speed_packets_in - s0.speed_packets_in);

  // The gateway ends the channel: the client switches back and the pings go on over TLS.
  EXPECT_EQ(srv->close_speed_tunnels(), 1);
  ASSERT_TRUE(eventually([&] { return !speed_active() && srv->stats().switches >= 1; }));
  auto s2 = srv->stats();
  for (std::uint16_t i = 4; i <= 6; ++i) EXPECT_TRUE(ping(peer, i)) << i;
  auto s3 = srv->stats();
  EXPECT_EQ(s3.speed_packets_in, s2.speed_packets_in);
  EXPECT_GE(s3.packets_in - s2.packets_in, 3u);
  EXPECT_EQ(varlo_vpn_get_status(), VPN_CONNECTED);
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
}

INSTANTIATE_TEST_SUITE_P(Channels, SpeedKinds, ::testing::Values(Kind::Plain, Kind::Scrambled, Kind::Dtls),
                         [](const auto& i) {
                           return std::string(i.param == Kind::Plain       ? "UdpPlain"
                                              : i.param == Kind::Scrambled ? "UdpScrambled"
                                                                           : "Dtls");
                         });

TEST_F(SpeedGw, RefusedOpeningsSwitchBackAndTheTunnelRuns) {
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(gwsim::GwConfig&)> fault;
  };
  const Case cases[] = {
      {"UDP never answered", Kind::Scrambled,
       [](gwsim::GwConfig& c) { c.faults.speed_answer = gwsim::SpeedAnswer::None; }},
      {"UDP answered with a line end", Kind::Scrambled,
       [](gwsim::GwConfig& c) { c.faults.speed_answer = gwsim::SpeedAnswer::Bad; }},
      {"UDP answered from another socket", Kind::Plain,
       [](gwsim::GwConfig& c) {
         c.faults.speed_answer = gwsim::SpeedAnswer::Other;
         c.speed_other_addr = "127.0.0.2";
       }},
      {"DTLS refused", Kind::Dtls, [](gwsim::GwConfig& c) { c.faults.refuse_dtls = true; }},
      {"DTLS answered wrongly", Kind::Dtls,
       [](gwsim::GwConfig& c) { c.faults.speed_answer = gwsim::SpeedAnswer::Bad; }},
  };
  velmora::seams().time.divisor = 10;  // five 2 s waits: 1 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(app.mu);
      app.calls.clear();
    }
    use(c.kind, c.fault);
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
    ASSERT_TRUE(eventually([&] { return srv->stats().switches >= 1; }, 15s));
    EXPECT_FALSE(speed_active());
    EXPECT_EQ(srv->stats().speed_opened, 0u);
    EXPECT_TRUE(ping_once(1));
    EXPECT_EQ(srv->stats().speed_packets_in, 0u);
    EXPECT_EQ(varlo_vpn_stop(), 0);
    ASSERT_TRUE(ended());
  }
}

TEST_F(SpeedGw, SpeedSilenceEndsTheTunnelAndTheNextRunsWithoutIt) {
  velmora::seams().time.divisor = 30;  // K = 30 s becomes 1 s
  use(Kind::Scrambled);
  ASSERT_EQ(start(1), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  ASSERT_TRUE(eventually([&] { return speed_active(); }));
  srv->set_speed_silent(true);
  ASSERT_TRUE(wait_for(VPN_CB_RECONNECTING, 15s));
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED, 15s, 2));
  EXPECT_TRUE(eventually([&] { return srv->stats().tunnels_up == 2u; }, 3s));
  // The second tunnel never asks: no second offer, no second opening.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv->stats().speed_opened, 1u);
  EXPECT_FALSE(speed_active());
  EXPECT_TRUE(ping_once(1));
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
}

TEST_F(SpeedGw, StopDuringTheOpening) {
  use(Kind::Scrambled, [](gwsim::GwConfig& c) { c.faults.speed_answer = gwsim::SpeedAnswer::None; });
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  ASSERT_TRUE(eventually([] { return speed_opener_running(); }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(eventually([] { return !speed_opener_running(); }, 3s));
  EXPECT_FALSE(speed_active());
}

TEST_F(SpeedGw, DatagramsFromAnotherSourceAreDroppedAndCounted) {
  use(Kind::Scrambled);
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  ASSERT_TRUE(eventually([&] { return speed_active(); }));
  sockaddr_in local{};
  socklen_t ll = sizeof local;
  ASSERT_EQ(getsockname(l3vpn_instance().udp.socket.get(), reinterpret_cast<sockaddr*>(&local), &ll), 0);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A well-formed packet for the host (a ping reply), from a stranger, and
  // runts shorter than any packet.
  UniqueFd stranger = udp_bound("127.0.0.2", 0);
  ASSERT_TRUE(stranger);
  std::uint8_t fake[84] = {0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1};
  auto foreign0 = speed_counters().foreign.load();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(sendto(stranger.get(), fake, sizeof fake, 0, reinterpret_cast<sockaddr*>(&local), sizeof local),
              static_cast<ssize_t>(sizeof fake));
  for (std::size_t n : {1u, 3u, 19u})
    ASSERT_EQ(sendto(stranger.get(), fake, n, 0, reinterpret_cast<sockaddr*>(&local), sizeof local),
              static_cast<ssize_t>(n));
  EXPECT_TRUE(eventually([&] { return speed_counters().foreign.load() - foreign0 == 8u; }, 3s));
  // Nothing reached the host, the channel and the tunnel go on.
  std::uint8_t junk[2000];
  EXPECT_LT(recv(app.pair[1], junk, sizeof junk, MSG_DONTWAIT), 0);
  EXPECT_TRUE(speed_active());
  auto in0 = srv->stats().speed_packets_in;
  EXPECT_TRUE(ping_once(1));
  EXPECT_GT(srv->stats().speed_packets_in, in0);
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
}

TEST_F(SpeedGw, DtlsPeerVerifiedWhenTheStartAsksForIt) {
  // With server verification and a CA file, the DTLS channel checks the
  // gateway's certificate (and its name) as the TLS connection does.
  use(Kind::Dtls);
  char ca[] = "/tmp/speed-ca-XXXXXX";
  int fd = mkstemp(ca);
  ASSERT_GE(fd, 0);
  const std::string pem = srv->cert_pem();
  ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  close(fd);
  app.real_tun = false;
  ASSERT_EQ(
      varlo_vpn_start("127.0.0.1", srv->port(), "demo", "demo123", "", "", "", "", "", "", "", "box", "", "",
                      nullptr, 0, ca, 1, 1, 3, 0, 0, "", VPN_FLAG_TUN | VPN_FLAG_VERIFY_SERVER, app_callback),
      0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  EXPECT_TRUE(eventually([&] { return speed_active(); }));
  EXPECT_TRUE(ping_once(1));
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
  unlink(ca);
}

TEST_F(SpeedGw, ChannelClosedWhileTheTunReaderSends) {
  // The select loop destroys the channel while the TUN reader sends on it:
  // no crash, no descriptor closed twice (the sanitizer builds watch), and
  // the tunnel goes on over TLS.
  use(Kind::Scrambled);
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  ASSERT_TRUE(eventually([&] { return speed_active(); }));
  std::atomic<bool> go{true};
  std::thread flood([&] {
    std::uint8_t p[84] = {0x45, 0, 0, 84, 0, 0, 0, 0, 64, 17};
    std::memcpy(p + 12, &app.client_ipv4, 4);
    std::uint32_t dst = htonl(0x0AC80001);
    std::memcpy(p + 16, &dst, 4);
    for (int i = 0; i < 20000 && go; ++i) {
      pollfd pf{app.pair[1], POLLOUT, 0};
      if (poll(&pf, 1, 10) == 1 && write(app.pair[1], p, sizeof p) < 0) break;
    }
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv->close_speed_tunnels(), 1);
  ASSERT_TRUE(eventually([&] { return !speed_active(); }));
  go = false;
  flood.join();
  // Drain what the flood's datagrams left, then a ping over TLS.
  std::uint8_t junk[2000];
  while (recv(app.pair[1], junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
  EXPECT_TRUE(ping_once(9));
  EXPECT_EQ(varlo_vpn_get_status(), VPN_CONNECTED);
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
}

}  // namespace
