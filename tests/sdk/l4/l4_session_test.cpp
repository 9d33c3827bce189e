// The L4 session against the simulated gateway over real TLS (flows relayed
// to TCP servers of the test, transfers checked by digest, the gateway's
// session-ending frames, keep-alive and silence, listeners without a host,
// flow key collisions, a stop with live flows) and against a scripted
// gateway that checks the frames byte by byte (nothing read from a client
// before its flow is ready, a start echo split in two records, unknown keys,
// an over-long frame). Plus the frame codec and the keep-alive arithmetic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gw_server.h"
#include "http/common.h"
#include "l4/l4_frame.h"
#include "l4/l4_session.h"
#include "login/aaa.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"
#include "vpn_errors.h"

using namespace velmora;
using namespace velmora::l4;
using Corvane::IPC::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- helpers

std::string sha256_hex(const std::string& data) {
  // The 32 digest bytes become 64 lowercase hex characters, high nibble first; for example, byte
  // 0xa5 gives "a5".
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// n bytes of a fixed pseudo-random sequence.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  // An xorshift32 generator with shifts 13, 17 and 5; or-ing 1 into the seed keeps the state
  // nonzero, since a zero state would stay zero. The same n and seed always give the same bytes,
  // so Backend and test build identical data independently.
  std::uint32_t x = seed | 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x & 0xFF);
  }
  return s;
}

bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    // Returns false on error or on a zero-byte send.
    ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += std::size_t(w);
  }
  return true;
}

// Everything until the peer closes (bounded in time).
std::string recv_all(int fd, int limit_ms = 20000) {
  std::string out;
  char buf[65536];
  // Polls in 200 ms slices until limit_ms; ends at peer close or error, and on timeout returns
  // whatever had arrived.
  auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// True when the peer closed the connection within limit_ms without sending.
bool closed_at_once(int fd, int limit_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  // True only when poll reports readable and recv returns 0 (an orderly close); a data byte, a
  // reset (-1) or a timeout gives false.
  if (poll(&p, 1, limit_ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

template <typename Cond>
bool wait_for(Cond cond, int limit_ms = 10000) {
  // Checks cond every 10 ms and returns false as soon as the deadline passes with cond still
  // false.
  auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A TCP server of the test on 127.0.0.1. Per connection, one line:
// "GET n" answers n bytes of pattern(n, n) and closes; "PUT n" reads n bytes
// and answers their SHA-256 in hex; "SINK" reads until the end.
class Backend {
 public:
  // The listener calls serve() for each accepted connection.
  Backend() : listener_([this](int fd, int) { serve(fd); }, true) {}
  std::uint16_t port() const { return static_cast<std::uint16_t>(listener_.port()); }
  int accepted() const { return listener_.accepted(); }

 private:
  void serve(int fd) {
    // The listener's quitting flag lets serve() stop waiting once the listener shuts down.
    const std::atomic<bool>& quit = listener_.quitting();
    timeval tv{1, 0};
    // With a 1 s receive timeout, read_more tolerates up to 30 timeouts in a row (about 30 s of
    // silence), checking quit between them. EAGAIN and EINTR retry; a close or any other error
    // ends it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    auto read_more = [&] {
      for (int idle = 0; idle < 30 && !quit; ++idle) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          in.append(buf, std::size_t(n));
          return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
      }
      return false;
    };
    // Reads until a whole line is in; whatever follows the newline stays in `in` as the start of a
    // PUT body.
    while (in.find('\n') == std::string::npos)
      if (!read_more()) return;
    std::string line = in.substr(0, in.find('\n'));
    in.erase(0, line.size() + 1);
    if (line.rfind("GET ", 0) == 0) {
      // The reply is seeded with n, so it equals the test's pattern(n, n).
      std::size_t n = std::stoul(line.substr(4));
      (void)send_all(fd, pattern(n, std::uint32_t(n)));
    } else if (line.rfind("PUT ", 0) == 0) {
      std::size_t n = std::stoul(line.substr(4));
      // Exactly n bytes are hashed; any extra bytes are ignored.
      while (in.size() < n)
        if (!read_more()) return;
      (void)send_all(fd, sha256_hex(in.substr(0, n)) + "\n");
    } else if (line == "SINK") {
      while (read_more() && !quit) in.clear();
    }
  }

  testtls::Listener listener_;
};

UniqueFd connect_to(std::uint16_t port) { return testtls::connect_loopback(port); }

int count_dir(const char* path) {
  // Skips names starting with '.', which drops "." and "..". On /proc/self/fd the directory handle
  // itself adds one entry, the same in every call, so before-and-after counts still compare.
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool has_l4_thread() {
  bool found = false;
  if (DIR* d = opendir("/proc/self/task")) {
    // Each thread's comm file holds its name; the result is true when any name begins with
    // "l4vpn".
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      found = found || name.rfind("l4vpn", 0) == 0;
    }
    closedir(d);
  }
  return found;
}

void clear_sdk() {
  l3vpn_data& vpn = l3vpn_instance();
  // The connection is closed before the data is cleared, and the saved session is invalidated
  // under its own lock.
  close_connection(vpn.sess);
  l3vpn_data_clear(vpn);
  auto& saved = l3vpn_saved();
  std::lock_guard<std::mutex> g(saved.lock);
  saved.valid = false;
  saved.sess = l3vpn_session{};
}

// ---------------------------------------------------------------- pure parts

TEST(L4Frame, HeaderBytesAreExact) {
  // Each case checks both directions: encode against the exact bytes, then decode of those bytes
  // back to every field.
  struct Case {
    FrameHead h;
    std::uint8_t bytes[kFrameHead];
  } cases[] = {
      // 10.1.2.3:80, key 40000 (0x9c40), length 5: address octets reversed.
      {{L4_CONN_OPEN, htonl(0x0A010203), 80, 40000, 5}, {9, 0, 0, 0, 3, 2, 1, 10, 0, 80, 0x9c, 0x40, 0, 0, 0, 5}},
      {{L4_DATA, htonl(0xC0A80001), 0xFFFF, 1, 65536}, {6, 0, 0, 0, 1, 0, 168, 192, 0xFF, 0xFF, 0, 1, 0, 1, 0, 0}},
      {{L4_TCS_START, 0, 0, 0, 0}, {15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kFrameHead];
    encode_head(c.h, out);
    EXPECT_EQ(0, std::memcmp(out, c.bytes, kFrameHead)) << int(c.h.action);
    FrameHead back = decode_head(std::span<const std::uint8_t, kFrameHead>(c.bytes));
    EXPECT_EQ(back.action, c.h.action);
    EXPECT_EQ(back.remote_addr, c.h.remote_addr);
    EXPECT_EQ(back.remote_port, c.h.remote_port);
    EXPECT_EQ(back.key, c.h.key);
    EXPECT_EQ(back.length, c.h.length);
  }
}

TEST(L4Frame, ParserTakesWholeFramesOnlyAndRefusesOverLongOnes) {
  // Declares length len in the head but appends body_bytes bytes, so the head and the actual body
  // can disagree.
  auto make = [](std::uint32_t len, std::size_t body_bytes) {
    FrameHead h{L4_DATA, 0, 1, 2, len};
    std::uint8_t head[kFrameHead];
    encode_head(h, head);
    std::string s(reinterpret_cast<char*>(head), kFrameHead);
    s.append(body_bytes, 'x');
    return s;
  };
  // A whole frame gives length 16 + declared length (3 gives 19, leaving "next" for the next
  // call); 65536 is the largest accepted. 65537 and above are refused even with no body present. A
  // short body or fewer than 16 head bytes gives need_more; len stays 0 unless ok.
  struct Case {
    std::string in;
    Parse want;
    std::size_t frame_len;
  } cases[] = {
      {make(3, 3) + "next", Parse::ok, 19},
      {make(0, 0), Parse::ok, 16},
      {make(65536, 65536), Parse::ok, 65552},
      {make(65537, 65537), Parse::too_long, 0},  // refused on the head alone
      {make(65537, 0), Parse::too_long, 0},
      {make(0xFFFFFFFF, 0), Parse::too_long, 0},
      {make(10, 4), Parse::need_more, 0},
      {make(0, 0).substr(0, 15), Parse::need_more, 0},
      {"", Parse::need_more, 0},
  };
  for (const auto& c : cases) {
    FrameHead h;
    std::size_t len = 0;
    auto in = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(parse_frame(in, h, &len), c.want) << c.in.size();
    EXPECT_EQ(len, c.frame_len) << c.in.size();
  }
}

TEST(L4Keepalive, PeriodsAndSilenceLimit) {
  struct Case {
    int interval, period;
  } side[] = {{30, 15}, {300, 43200}, {0, 15}, {-5, 15}, {254, 127}, {255, 43200}, {1, 1}, {2, 1}};
  for (const auto& c : side) EXPECT_EQ(side_keepalive_period(c.interval), c.period) << c.interval;
  EXPECT_EQ(silence_limit(side_keepalive_period(30)), 60);

  struct Case2 {
    int value, period;
  } l4mode[] = {{1, 1}, {86400, 86400}, {0, 60}, {-1, 60}, {86401, 60}, {120, 120}};
  for (const auto& c : l4mode) EXPECT_EQ(l4_mode_keepalive_period(c.value), c.period) << c.value;
  l4vpn_set_keepalive(90);
  EXPECT_EQ(l4vpn_keepalive(), 90);
  l4vpn_set_keepalive(0);
  EXPECT_EQ(l4vpn_keepalive(), 60);
}

// ---------------------------------------------------------------- against gwsim

class L4Gwsim : public ::testing::Test {
 protected:
  void SetUp() override {
    // SIGPIPE is ignored so writes to closed sockets cannot kill the process, and the seams are
    // reset so a time divisor set by an earlier test does not carry over.
    testtls::ignore_sigpipe();
    reset_seams();
  }
  void TearDown() override {
    (void)l4vpn_stop();
    l4vpn_listen_cleanup();
    clear_sdk();
    if (srv) srv->stop();
    reset_seams();
  }
  // The gateway, a logged-in session, and the side session up.
  void start(int keepalive_interval = 30) {
    gwsim::GwConfig cfg = gwsim::default_config();
    // Port 0 lets the gateway pick a free port, read back through srv->port(); the gateway serves
    // the fixture's server certificate.
    cfg.port = 0;
    cfg.cert_file = testtls::shared_pki().path("server.pem");
    cfg.key_file = testtls::shared_pki().path("server.key");
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    std::string err;
    ASSERT_TRUE(srv->start(err)) << err;
    l3vpn_data& vpn = l3vpn_instance();
    l3vpn_session& s = vpn.sess;
    copy_field(s.host, "127.0.0.1");
    s.port = srv->port();
    copy_field(s.user, "demo");
    copy_field(s.password, "demo123");
    copy_field(s.clientid, "0123456789");
    // A real login over TLS precedes the L4 start. The second start must fail with
    // ERR_ALREADY_RUNNING, so only one session runs.
    ASSERT_EQ(gw_connect_and_login(s), 0);
    vpn.config.keepalive_interval = keepalive_interval;
    ASSERT_EQ(l4vpn_start(&vpn, nullptr, L4_MODE_SIDE), 0);
    EXPECT_EQ(l4vpn_start(&vpn, nullptr, L4_MODE_SIDE), ERR_ALREADY_RUNNING);
    // Keeps calling until the result is no longer 1, so start() returns only once listeners can be
    // made; the probe listener's port lands in probe_port.
    ASSERT_TRUE(wait_for([&] { return l4vpn_proxy_create("127.0.0.1", 1, &addr, &probe_port, 0) != 1; }));
  }
  // A listener standing for the backend.
  std::uint16_t listener_for(std::uint16_t port, const char* host = "127.0.0.1") {
    std::uint16_t lp = 0;
    EXPECT_EQ(l4vpn_proxy_create(host, port, &addr, &lp, 0), 0);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    return lp;
  }
  std::string control(const std::string& cmd) { return srv->command(cmd); }

  std::unique_ptr<gwsim::GwServer> srv;
  std::uint32_t addr = 0;
  std::uint16_t probe_port = 0;
};

TEST_F(L4Gwsim, MegabytesCrossFlowsIntactBothWays) {
  start();
  Backend be;
  const std::uint16_t lp = listener_for(be.port());
  // The same host and port give the same listener.
  EXPECT_EQ(listener_for(be.port()), lp);

  // The two downloads differ by one byte in both length and seed, so flows that got crossed would
  // fail the size or digest check.
  constexpr std::size_t kDown = 6 * 1024 * 1024, kUp = 5 * 1024 * 1024;
  std::string got_down[2], got_up;
  std::thread t0([&] {
    UniqueFd c = connect_to(lp);
    if (send_all(c.get(), "GET " + std::to_string(kDown) + "\n")) got_down[0] = recv_all(c.get());
  });
  std::thread t1([&] {
    UniqueFd c = connect_to(lp);
    if (send_all(c.get(), "GET " + std::to_string(kDown + 1) + "\n")) got_down[1] = recv_all(c.get());
  });
  std::thread t2([&] {
    UniqueFd c = connect_to(lp);
    const std::string up = pattern(kUp, 7);
    if (send_all(c.get(), "PUT " + std::to_string(kUp) + "\n" + up)) got_up = recv_all(c.get());
  });
  t0.join();
  t1.join();
  t2.join();
  ASSERT_EQ(got_down[0].size(), kDown);
  EXPECT_EQ(sha256_hex(got_down[0]), sha256_hex(pattern(kDown, std::uint32_t(kDown))));
  ASSERT_EQ(got_down[1].size(), kDown + 1);
  EXPECT_EQ(sha256_hex(got_down[1]), sha256_hex(pattern(kDown + 1, std::uint32_t(kDown + 1))));
  EXPECT_EQ(got_up, sha256_hex(pattern(kUp, 7)) + "\n");
  auto st = srv->stats();
  EXPECT_EQ(st.l4_sessions, 1u);
  EXPECT_EQ(st.l4_flows, 3u);
  // At least one keep-alive, the one sent when the session opened.
  EXPECT_GE(st.l4_keepalives, 1u);  // the one sent when the session opened
  EXPECT_GE(st.l4_bytes_in, kUp);
  // The info request made at the start brought the gateway's vltoken.
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  EXPECT_STREQ(l3vpn_tokens().l4, "7654321");
}

TEST_F(L4Gwsim, GatewayFramesEndTheSessionWithTheirCode) {
  struct Case {
    const char* kind;
    int error;
    bool killed;
  } cases[] = {
      {"timeout", ERR_SESSION_TIMEOUT, false}, {"invalid", ERR_SESSION_INVALID, true},
      {"killed", ERR_SESSION_INVALID, true},   {"unknown", ERR_GENERIC, false},
      {"too-long", ERR_SSL_READ, false},
  };
  // Each case runs a full start, TearDown and SetUp cycle, because the fixture's own pair runs
  // only once per test; HasFatalFailure stops the loop if start() failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    start();
    if (HasFatalFailure()) return;
    EXPECT_EQ(control(std::string("l4 ") + c.kind), "ok 1");
    ASSERT_TRUE(wait_for([] { return !l4vpn_running(); }));
    EXPECT_EQ(l4vpn_last_error(), c.error);
    EXPECT_EQ(l4vpn_killed(), c.killed);
    // The thread ended on its own: a stop reaps it, a second finds none.
    EXPECT_EQ(l4vpn_stop(), 0);
    EXPECT_EQ(l4vpn_stop(), ERR_NOT_RUNNING);
    EXPECT_FALSE(has_l4_thread());
    TearDown();
    SetUp();
  }
}

TEST_F(L4Gwsim, FramesForNoFlowAreDroppedAndTheSessionGoesOn) {
  start();
  Backend be;
  const std::uint16_t lp = listener_for(be.port());
  // Stray frames are sent before any flow exists.
  EXPECT_EQ(control("l4 stray-data"), "ok 1");
  EXPECT_EQ(control("l4 stray-ready"), "ok 1");
  UniqueFd c = connect_to(lp);
  ASSERT_TRUE(send_all(c.get(), "GET 100000\n"));
  std::string got = recv_all(c.get());
  // All 100000 bytes arrive intact, so the stray frames neither corrupted the stream nor ended the
  // session.
  EXPECT_EQ(got, pattern(100000, 100000));
  EXPECT_TRUE(l4vpn_running());
}

TEST_F(L4Gwsim, ListenerWithoutHostClosesConnectionsAtOnce) {
  start();
  std::uint16_t lp = 0;
  // A null host with last argument 1 makes a listener with no target: its connections are closed
  // at once and no flow reaches the gateway.
  ASSERT_EQ(l4vpn_proxy_create(nullptr, 80, &addr, &lp, 1), 0);
  ASSERT_NE(lp, 0);
  UniqueFd c = connect_to(lp);
  EXPECT_TRUE(closed_at_once(c.get()));
  EXPECT_EQ(srv->stats().l4_flows, 0u);

  // Re-targeted at the backend, the same port carries flows.
  Backend be;
  // With last argument 2, lp names the existing listener to re-target; the same port then relays
  // to the backend.
  ASSERT_EQ(l4vpn_proxy_create("127.0.0.1", be.port(), &addr, &lp, 2), 0);
  UniqueFd c2 = connect_to(lp);
  ASSERT_TRUE(send_all(c2.get(), "GET 5000\n"));
  EXPECT_EQ(recv_all(c2.get()), pattern(5000, 5000));
  std::uint16_t missing = 1;
  EXPECT_EQ(l4vpn_proxy_create("127.0.0.1", 80, &addr, &missing, 2), ERR_NOT_FOUND);
  // A name the gateway cannot resolve leaves no listener behind.
  std::uint16_t none = 0;
  EXPECT_EQ(l4vpn_proxy_create("nosuch.gwsim.test", 80, &addr, &none, 0), ERR_UNKNOWN_HOST);
  EXPECT_EQ(none, 0);
}

TEST_F(L4Gwsim, FlowKeyCollisionIsRefused) {
  start();
  Backend a, b;
  const std::uint16_t la = listener_for(a.port()), lb = listener_for(b.port());
  // Two client sockets on one source port, each to its own listener.
  auto bound_socket = [](std::uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(port);
    socklen_t sl = sizeof s;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return UniqueFd();
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&s), &sl);
    port = ntohs(s.sin_port);
    return fd;
  };
  auto connect_fd = [](int fd, std::uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
  };
  std::uint16_t src = 0;
  UniqueFd first = bound_socket(src);
  ASSERT_TRUE(first);
  ASSERT_TRUE(connect_fd(first.get(), la));
  // The first flow must be registered before the second socket connects, so the collision is with
  // a live flow.
  ASSERT_TRUE(wait_for([&] { return srv->stats().l4_flows == 1; }));
  UniqueFd second = bound_socket(src);
  ASSERT_TRUE(second);
  // The two connections differ in destination port, so the kernel allows both, yet they share one
  // source port.
  ASSERT_TRUE(connect_fd(second.get(), lb));
  EXPECT_TRUE(closed_at_once(second.get()));
  EXPECT_EQ(srv->stats().l4_flows, 1u);
  // The first flow is untouched.
  ASSERT_TRUE(send_all(first.get(), "GET 70000\n"));
  EXPECT_EQ(recv_all(first.get()), pattern(70000, 70000));
  // b never saw a connection: the colliding flow was refused before reaching the gateway's side.
  EXPECT_EQ(b.accepted(), 0);
}

TEST_F(L4Gwsim, SilentGatewayIsNoticedWhileClientsStayBusy) {
  // Keep-alive interval 30: period 15 s, silence limit 60 s, divided by 100.
  seams().time.divisor = 100;
  start(30);
  Backend be;
  const std::uint16_t lp = listener_for(be.port());
  UniqueFd c = connect_to(lp);
  ASSERT_TRUE(send_all(c.get(), "SINK\n"));
  std::atomic<bool> quit{false};
  std::thread feeder([&] {
    // A client that sends every 20 ms: the session's wait never times out.
    while (!quit && send_all(c.get(), std::string(100, 'd')))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // With answers the session outlives several silence limits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(l4vpn_running());
  // At a 150 ms period, 1500 ms spans about ten keep-alives; five leaves room for scheduling.
  EXPECT_GE(srv->stats().l4_keepalives, 5u);
  // Without them it ends after about 600 ms of silence.
  ASSERT_EQ(control("keepalive-reply off"), "ok");
  auto t0 = Clock::now();
  EXPECT_TRUE(wait_for([] { return !l4vpn_running(); }, 5000));
  // 2500 ms leaves slack over the 600 ms limit.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(l4vpn_last_error(), ERR_SERVER_NO_RESPONSE);
  quit = true;
  ::shutdown(c.get(), SHUT_RDWR);
  feeder.join();
}

TEST_F(L4Gwsim, StopWithLiveFlowsLeavesNoThreadOrDescriptor) {
  // A first round warms up what the process keeps for good (log, TLS library).
  start();
  ASSERT_EQ(l4vpn_stop(), 0);
  TearDown();
  SetUp();
  // The baseline is taken after the warm-up round, so resources kept for good are not counted as
  // leaks.
  const int fds_before = count_dir("/proc/self/fd");
  const int threads_before = count_dir("/proc/self/task");
  {
    Backend be;
    start();
    const std::uint16_t lp = listener_for(be.port());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(connect_to(lp));
      // Large answers nobody reads: the flows stay busy.
      ASSERT_TRUE(send_all(clients.back().get(), "GET 50000000\n"));
    }
    ASSERT_TRUE(wait_for([&] { return srv->stats().l4_flows == 4; }));
    // The extra 200 ms lets data start moving on every flow before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    EXPECT_EQ(l4vpn_stop(), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(l4vpn_running());
    EXPECT_FALSE(has_l4_thread());
    EXPECT_EQ(l4vpn_last_error(), ERR_INTERRUPTED);
    // The local clients see their flows end.
    for (auto& c : clients) {
      std::string rest = recv_all(c.get(), 5000);
      // Each client sees its flow end short of the full 50 MB.
      EXPECT_LT(rest.size(), 50000000u);
    }
    // The clients are closed, and Backend is destroyed at the end of the block, before the
    // descriptors are counted.
    clients.clear();
    TearDown();
  }
  EXPECT_EQ(count_dir("/proc/self/fd"), fds_before);
  // Descriptors are compared at once, while the thread count is polled for up to 5 s.
  EXPECT_TRUE(wait_for([&] { return count_dir("/proc/self/task") == threads_before; }, 5000));
  // Restores the seams, so the fixture's automatic TearDown after the body runs on a fresh state.
  SetUp();
}

// ---------------------------------------------------------------- against a scripted gateway

std::string frame(std::uint8_t action, std::uint32_t addr_net, std::uint16_t port, std::uint16_t key,
                  const std::string& body, std::uint32_t len = 0) {
  // A len of 0 uses the body size; a nonzero len lets the head declare a length different from the
  // body, as the 65537 frame with an empty body below.
  FrameHead h{action, addr_net, port, key, len ? len : std::uint32_t(body.size())};
  std::uint8_t head[kFrameHead];
  encode_head(h, head);
  return std::string(reinterpret_cast<char*>(head), kFrameHead) + body;
}

// Filled by the gateway script: each frame field holds the raw 16-byte head as received, and data
// holds the DATA head plus its body.
struct Seen {
  std::string start, info, keepalive, open, data;
  bool quiet_before_ready = false;
  std::string request;
};

TEST(L4Scripted, FramesByteByByteAndNothingReadBeforeReady) {
  testtls::ignore_sigpipe();
  reset_seams();
  Seen seen;
  // The script waits on these steps so its checks and its final over-long frame line up with what
  // the test thread has done.
  std::atomic<int> step{0};  // 1: the client sent its data, 2: the test read "world"
  // Default options: TLS 1.2 and no client certificate.
  testtls::Server gw(testtls::shared_pki(), {}, [&](testtls::Conn& c) {
    seen.request = c.read_request();
    c.write("HTTP/1.1 200 OK\r\n\r\n");
    char h[kFrameHead];
    if (!testtls::ssl_read_exact(c.ssl, h, kFrameHead)) return;
    seen.start.assign(h, kFrameHead);
    // The echo in two records: the client must read exactly 16 bytes.
    std::string echo = frame(L4_TCS_START, 0, 0, 0, "");
    // 7 bytes, then the remaining 9 after 50 ms, so the echo arrives in two separate TLS records.
    c.write(echo.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.write(echo.substr(7));
    if (!testtls::ssl_read_exact(c.ssl, h, kFrameHead)) return;
    seen.info.assign(h, kFrameHead);
    if (!testtls::ssl_read_exact(c.ssl, h, kFrameHead)) return;
    seen.keepalive.assign(h, kFrameHead);
    c.write(frame(L4_GET_INFO, 0, 0, 0, "{\"vltoken\": 99}"));
    if (!testtls::ssl_read_exact(c.ssl, h, kFrameHead)) return;
    seen.open.assign(h, kFrameHead);
    FrameHead open =
        decode_head(std::span<const std::uint8_t, kFrameHead>(reinterpret_cast<std::uint8_t*>(h), kFrameHead));
    // The client has sent data; none of it may come before the ready frame.
    for (int i = 0; i < 300 && step.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pollfd p{c.fd, POLLIN, 0};
    seen.quiet_before_ready = step.load() == 1 && poll(&p, 1, 300) == 0 && SSL_pending(c.ssl) == 0;
    c.write(frame(L4_CONN_READY, open.remote_addr, open.remote_port, open.key, ""));
    if (!testtls::ssl_read_exact(c.ssl, h, kFrameHead)) return;
    FrameHead d =
        decode_head(std::span<const std::uint8_t, kFrameHead>(reinterpret_cast<std::uint8_t*>(h), kFrameHead));
    // A declared length under 2000 is read as the body; any other length leaves the body empty,
    // and the final comparison fails.
    std::string body(d.length < 2000 ? d.length : 0, '\0');
    if (!testtls::ssl_read_exact(c.ssl, body.data(), body.size())) return;
    seen.data = std::string(h, kFrameHead) + body;
    // Data for a key nobody uses is dropped; then data for the flow.
    c.write(frame(L4_DATA, open.remote_addr, open.remote_port, std::uint16_t(open.key + 1), "lost"));
    c.write(frame(L4_DATA, open.remote_addr, open.remote_port, open.key, "world"));
    // Waits up to 5 s for the test to read "world", so the session-ending frame cannot race the
    // data.
    for (int i = 0; i < 500 && step.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A length above 65536 ends the session.
    c.write(frame(L4_DATA, open.remote_addr, open.remote_port, open.key, "", 65537));
    char sink[256];
    // Drains until the client closes, so the script does not return and shut the connection down
    // first.
    while (SSL_read(c.ssl, sink, sizeof sink) > 0) {
    }
  });

  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_session& s = vpn.sess;
  copy_field(s.host, "127.0.0.1");
  s.port = gw.port();
  // A cookie is set directly instead of logging in, since this gateway only follows the script.
  copy_field(s.cookie, "VOsession=abc");
  copy_field(s.clientid, "CID-1");
  ASSERT_EQ(set_host_ip(s, 0), 0);
  vpn.config.keepalive_interval = 30;
  ASSERT_EQ(l4vpn_start(&vpn, nullptr, L4_MODE_SIDE), 0);
  std::uint32_t a = 0;
  std::uint16_t lp = 0;
  ASSERT_TRUE(wait_for([&] { return l4vpn_proxy_create("10.1.2.3", 4455, &a, &lp, 0) != 1; }));
  UniqueFd client = connect_to(lp);
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  // The client's own source port becomes the flow key expected in the OPEN and DATA heads.
  getsockname(client.get(), reinterpret_cast<sockaddr*>(&me), &ml);
  // "hello" is sent only after the gateway has seen the OPEN, and so before it sends READY.
  ASSERT_TRUE(wait_for([&] { return !seen.open.empty(); }));
  ASSERT_TRUE(send_all(client.get(), "hello"));
  step = 1;
  std::string got;
  char buf[16];
  pollfd p{client.get(), POLLIN, 0};
  // A single recv of up to 16 bytes, enough for "world".
  if (poll(&p, 1, 5000) == 1) {
    ssize_t n = recv(client.get(), buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, std::size_t(n));
  }
  EXPECT_EQ(got, "world");
  step = 2;
  ASSERT_TRUE(wait_for([] { return !l4vpn_running(); }));
  EXPECT_EQ(l4vpn_last_error(), ERR_SSL_READ);
  EXPECT_FALSE(l4vpn_killed());
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    EXPECT_STREQ(l3vpn_tokens().l4, "99");
  }
  EXPECT_EQ(l4vpn_stop(), 0);
  l4vpn_listen_cleanup();

  EXPECT_NE(seen.request.find("GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(seen.request.find("Cookie: VOsession=abc\r\n"), std::string::npos);
  EXPECT_NE(seen.request.find("x-devtype: 6\r\nclientid: CID-1\r\nAppid:Farview\r\n\r\n"), std::string::npos);
  EXPECT_EQ(seen.start, frame(L4_TCS_START, 0, 0, 0, ""));
  EXPECT_EQ(seen.info, frame(L4_GET_INFO, 0, 0, 0, ""));
  EXPECT_EQ(seen.keepalive, frame(L4_KEEPALIVE, 0, 0, 0, ""));
  const std::uint16_t key = ntohs(me.sin_port);
  // 10.1.2.3 goes out as 3, 2, 1, 10; port and key in network order.
  const std::string want_open = {9, 0, 0, 0, 3, 2, 1, 10, 0x11, 0x67, char(key >> 8), char(key & 0xFF),
                                 0, 0, 0, 0};
  EXPECT_EQ(seen.open, want_open);
  EXPECT_TRUE(seen.quiet_before_ready);
  EXPECT_EQ(seen.data, frame(L4_DATA, htonl(0x0A010203), 4455, key, "hello"));
  // This TEST has no fixture TearDown, so the SDK state is cleared here.
  clear_sdk();
}

}  // namespace
