// The tunnel and the tunnel thread against a TLS gateway on loopback, with
// a SOCK_SEQPACKET socketpair standing in for the TUN device. Gateway steps
// the tests do not exercise (login, configuration exchange) are scripted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_gw.h"
#include "l3vpn.h"
#include "packets.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tunnel/l3vpn_tunnel.h"
#include "tunnel/packet_loops.h"
#include "tunnel/reconnect.h"
#include "tunnel/traffic_counters.h"
#include "tunnel/tunnel_thread.h"
#include "vpn_errors.h"

using namespace velmora::tunnel;
using namespace tunnel_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Records the pauses asked for and advances its own clock by them.
class FakeSleeper : public Sleeper {
 public:
  // Reads the clock under the lock; the clock starts five hours past the zero time point.
  SteadyClock::time_point now() override {
    std::lock_guard<std::mutex> g(mu_);
    return t_;
  }
  // Records the pause in whole seconds and moves the clock by it at once, with no real waiting. It
  // returns false when the stop test given says stop.
  bool pause(std::chrono::seconds d, const std::function<bool()>& stopped) override {
    std::lock_guard<std::mutex> g(mu_);
    pauses_.push_back(static_cast<int>(d.count()));
    t_ += d;
    return !(stopped && stopped());
  }
  std::vector<int> pauses() {
    std::lock_guard<std::mutex> g(mu_);
    return pauses_;
  }
  // Clears the recorded pauses but keeps the clock where it is.
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    pauses_.clear();
  }

 private:
  std::mutex mu_;
  SteadyClock::time_point t_ = SteadyClock::time_point{} + std::chrono::hours(5);
  std::vector<int> pauses_;
};

// Counts the entries of /proc/self/fd other than "." and "..". That count includes the descriptor
// opendir holds, which cancels out because every comparison counts the same way.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// TCP + TLS to the fake gateway, stored in the session as the SDK would.
int tls_connect(l3vpn_data& vpn, int port) {
  // Blocking TCP connect to loopback, then a TLS handshake on the same socket. Each failure frees
  // what was made so far; a refused connection gives ERR_SOCKET_CONNECT and a failed handshake
  // ERR_SSL_CONNECT.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return ERR_SOCKET_CONNECT;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return ERR_SSL_CONNECT;
  }
  // On success the session holds the context, the SSL object and the socket, and the tunnel code
  // then uses these.
  vpn.sess.ctx = ctx;
  vpn.sess.ssl = ssl;
  vpn.sess.tls_socket = fd;
  return 0;
}

struct Call {
  int code, error;
  int status;  // the session status when the callback came
};

class TunnelThreadTest : public ::testing::Test {
 protected:
  // Starts every test, or every case that calls TearDown then SetUp, from the same state. The
  // session is in TUN mode and already logged in, with status CONNECTING. The socketpair is
  // SOCK_SEQPACKET, so each read returns exactly one packet. tun[0] is handed to the tunnel
  // through the config request, and the test reads and writes tun[1].
  void SetUp() override {
    velmora::reset_seams();
    {
      std::lock_guard<std::mutex> g(mu);
      calls.clear();
    }
    config_result = nullptr;
    config_answer = nullptr;
    connected_answer = 0;
    config_fetches = 0;
    logouts = 0;
    cookie_at_end.clear();
    on_callback = nullptr;
    small_send_buffer = false;
    sleeper.reset();
    // vpn refers to the single shared instance, so each field the tunnel touches is reset here.
    vpn.sess = l3vpn_session{};
    vpn.config = l3vpn_config{};
    vpn.tun_fd = -1;
    vpn.pipe_read = vpn.pipe_write = -1;
    vpn.udp_active = 0;
    vpn.sess.flags = VPN_FLAG_TUN | VPN_FLAG_NO_LOGIN | VPN_FLAG_LOGGED_IN;
    vpn.sess.server_type = 2;
    vpn.sess.status = VPN_CONNECTING;
    velmora::copy_field(vpn.sess.host, "127.0.0.1");
    velmora::copy_field(vpn.sess.cookie, "VOsession=abc");
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);

    // Each tunnel step runs through this seams table: resolve and login succeed at once, and
    // connect goes to the gateway at gw_port.
    TunnelOps& o = velmora::seams().tunnel;
    o.resolve = [](l3vpn_data&, int) { return 0; };
    o.connect = [this](l3vpn_data& v) {
      int r = tls_connect(v, gw_port);
      if (r == 0 && small_send_buffer) {
        // A 4096-byte send buffer makes the tunnel's writes block after little data, which
        // GatewayThatStopsReadingEndsWithNoResponse needs.
        int small = 4096;
        setsockopt(v.sess.tls_socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      }
      return r;
    };
    o.login = [](l3vpn_data&) { return 0; };
    // Unless config_result takes over, each fetch is counted and sets a client address and a
    // 30-second keep-alive interval, then returns 0.
    o.get_config = [this](l3vpn_data& v) {
      ++config_fetches;
      if (config_result) return config_result(v);
      v.config.client_ipv4 = htonl(0x0A000002);
      v.config.keepalive_interval = 30;
      return 0;
    };
    o.logout = [this](l3vpn_data&) {
      ++logouts;
      return 0;
    };
    o.sleeper = &sleeper;
    // Each callback runs on_callback first, then records the code, error and current status under
    // mu and wakes waiters. CONFIG_REQUEST returns tun[0] through out when out holds at least 4
    // bytes, after config_answer may change the descriptor or the answer. CONNECTED returns
    // connected_answer. DISCONNECTING saves the cookie so KillReasons can check it.
    o.callback = [this](int code, int err, const void*, int, void* out, int* out_len) {
      if (on_callback) on_callback(code);
      {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back({code, err, vpn.sess.status.load()});
      }
      cv.notify_all();
      if (code == VPN_CB_CONFIG_REQUEST) {
        int fd = tun[0];
        int answer = 0;
        if (config_answer) config_answer(fd, answer);
        if (out && out_len && *out_len >= 4) std::memcpy(out, &fd, sizeof fd);
        return answer;
      }
      if (code == VPN_CB_CONNECTED) return connected_answer;
      if (code == VPN_CB_DISCONNECTING) cookie_at_end = velmora::field_view(vpn.sess.cookie);
      return 0;
    };
  }

  // Stops and joins any thread still running, so a test that fails mid-way still cleans up; tests
  // that already joined leave nothing to join.
  void TearDown() override {
    stop();
    if (thread.joinable()) thread.join();
    close(tun[0]);
    close(tun[1]);
    velmora::reset_seams();
  }

  void start() {
    // The tunnel thread gets the same seams table the fixture filled in SetUp.
    thread = std::thread([this] { run_tunnel_thread(vpn, velmora::seams().tunnel); });
  }
  // What the SDK's stop does: the stop request, then a shutdown of the socket.
  void stop() {
    vpn.sess.manually_stop = 1;
    // Shutting the socket down wakes a read blocked on it, so the stop flag is seen at once.
    vpn.sess.tls_socket.shutdown_if_open();
  }
  // True once any recorded callback has this code, including one recorded before the call, or
  // false after limit.
  bool wait_for(int code, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] {
      for (auto& c : calls)
        if (c.code == code) return true;
      return false;
    });
  }
  // Joins only after THREAD_EXIT has been seen; otherwise the thread is left for TearDown.
  bool join(std::chrono::milliseconds limit = 10s) {
    bool done = wait_for(VPN_CB_THREAD_EXIT, limit);
    if (done) thread.join();
    return done;
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> out;
    for (auto& c : calls) out.push_back(c.code);
    return out;
  }
  // -1000 marks a code that never came.
  int error_of(int code) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& c : calls)
      if (c.code == code) return c.error;
    return -1000;
  }
  int status_at(int code) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& c : calls)
      if (c.code == code) return c.status;
    return -1000;
  }

  l3vpn_data& vpn = l3vpn_instance();
  int tun[2] = {-1, -1};
  int gw_port = 0;
  FakeSleeper sleeper;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::function<int(l3vpn_data&)> config_result;
  std::function<void(int& fd, int& answer)> config_answer;
  int connected_answer = 0;
  std::atomic<int> config_fetches{0};
  std::atomic<int> logouts{0};
  std::string cookie_at_end;
  // Runs first in every callback, on the tunnel thread.
  std::function<void(int code)> on_callback;
  bool small_send_buffer = false;  // SO_SNDBUF of the tunnel's socket made small
};

// Waits up to timeout_ms for a packet and retries poll on EINTR, which the signal test causes. The
// 70000-byte buffer is larger than a 65535-byte packet, so a SEQPACKET read is never cut short.
bool read_tun(int fd, Bytes& out, int timeout_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  out.resize(70000);
  ssize_t n = read(fd, out.data(), out.size());
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Each ping written to tun[1] must come back as reflect(ping). The sizes run from 84 to 1034
// bytes, so at least 20 × 84 bytes cross the tunnel each way. The traffic counters are global, so
// only the change from the starting values is checked.
TEST_F(TunnelThreadTest, PacketsBothWaysWithCounters) {
  FakeGw gw([](GwConn& c, int) { echo_script(c); });
  gw_port = gw.port();
  auto sent0 = g_traffic().sent.bytes.load(), recv0 = g_traffic().received.bytes.load();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  for (int i = 0; i < 20; ++i) {
    Bytes ping = ipv4(84 + static_cast<std::size_t>(i) * 50, 1, static_cast<std::uint8_t>(i));
    ASSERT_EQ(write(tun[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    Bytes back;
    ASSERT_TRUE(read_tun(tun[1], back)) << i;
    EXPECT_EQ(back, reflect(ping)) << i;
  }
  EXPECT_GE(g_traffic().sent.bytes.load() - sent0, 20u * 84);
  EXPECT_GE(g_traffic().received.bytes.load() - recv0, 20u * 84);
  EXPECT_EQ(vpn.sess.status.load(), VPN_CONNECTED);
  stop();
  ASSERT_TRUE(join(2s));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
  // A user stop ends with the full sequence: a disconnect, thread exit, and then one logout.
  EXPECT_EQ(codes(),
            (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONFIG_REQUEST, VPN_CB_CONNECTED, VPN_CB_DISCONNECTING,
                              VPN_CB_DISCONNECTED, VPN_CB_THREAD_EXIT, VPN_CB_LOGGED_OUT}));
  EXPECT_EQ(logouts.load(), 1);
}

// The first record carries a and the first 250 bytes of b; 200 ms later the rest of b and c
// arrive. The go flag holds the gateway until the tunnel is connected, and the 100 ms read at the
// half falls inside that pause.
TEST_F(TunnelThreadTest, OneAndAHalfPacketsInOneRecord) {
  Bytes a = ipv4(300, 17, 1), b = ipv4(500, 17, 2), c = ipv6(60, 17, 3);
  std::atomic<bool> go{false};
  FakeGw gw([&](GwConn& conn, int) {
    Bytes first = a;
    append(first, Bytes(b.begin(), b.begin() + 250));
    while (!go) std::this_thread::sleep_for(5ms);
    conn.write(first);
    std::this_thread::sleep_for(200ms);
    Bytes rest(b.begin() + 250, b.end());
    append(rest, c);
    conn.write(rest);
    conn.wait_close();
  });
  gw_port = gw.port();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  go = true;
  Bytes got;
  ASSERT_TRUE(read_tun(tun[1], got));
  EXPECT_EQ(got, a);
  EXPECT_FALSE(read_tun(tun[1], got, 100));  // the half stays until the rest arrives
  ASSERT_TRUE(read_tun(tun[1], got));
  EXPECT_EQ(got, b);
  ASSERT_TRUE(read_tun(tun[1], got));
  EXPECT_EQ(got, c);
  stop();
  ASSERT_TRUE(join(2s));
}

// A length of 0 ends the tunnel with ERR_SSL_READ without waiting for more data or for a timer.
TEST_F(TunnelThreadTest, DesyncedStreamEndsTheTunnelAtOnce) {
  FakeGw gw([](GwConn& conn, int) {
    Bytes bad = ipv4(40);
    bad[2] = bad[3] = 0;  // length 0: the stream cannot be followed any more
    conn.write(bad);
    conn.wait_close();
  });
  gw_port = gw.port();
  start();
  ASSERT_TRUE(join(3s));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SSL_READ);
}

// The gateway reads but never answers, so keep-alives go out every 1 s. The tunnel gives up with
// ERR_SERVER_NO_RESPONSE after about 3 s, with 2 or 3 keep-alives seen.
TEST_F(TunnelThreadTest, SilentGatewayGetsKeepAlivesThenNoResponse) {
  velmora::seams().time.divisor = 30;  // K = 30 s becomes 1 s
  std::atomic<int> keepalives{0};
  FakeGw gw([&](GwConn& c, int) { echo_script(c, false, &keepalives); });
  gw_port = gw.port();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(join(6s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SERVER_NO_RESPONSE);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_GE(keepalives.load(), 2);
  EXPECT_LE(keepalives.load(), 3);
}

// The data path's timers run on the clock of the seams table: a clock that
// moves 30 s per reading ends a silent tunnel after three wait slices, where
// the product's clock would take a minute and a half.
TEST_F(TunnelThreadTest, DataPathTimersRunOnTheClockOfTheSeams) {
  auto readings = std::make_shared<std::atomic<int>>(0);
  // Each reading is 30 s later than the last: readings 0, 1, 2 give one hour, one hour plus 30 s,
  // and one hour plus 60 s.
  velmora::seams().time.now = [readings] {
    return SteadyClock::time_point{} + std::chrono::hours(1) + std::chrono::seconds(30) * readings->fetch_add(1);
  };
  std::atomic<int> keepalives{0};
  FakeGw gw([&](GwConn& c, int) { echo_script(c, false, &keepalives); });
  gw_port = gw.port();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(join(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SERVER_NO_RESPONSE);
  // On the real clock no keep-alive would be due within these seconds. How
  // many the gateway reads before the tunnel gives up depends on scheduling.
  EXPECT_GE(keepalives.load(), 1);
  EXPECT_GE(readings->load(), 4);  // the start and one reading per pass
}

// The gateway sends a packet about every 250 ms, 16 in all, which lasts longer than the 3.5 s the
// test waits. Any keep-alive it reads, protocol 0xFF with command byte 1, is counted.
TEST_F(TunnelThreadTest, DataEveryFewSecondsKeepsTheTunnelWithoutKeepAlives) {
  velmora::seams().time.divisor = 30;
  std::atomic<int> keepalives{0};
  FakeGw gw([&](GwConn& c, int) {
    for (int i = 0; i < 16 && !c.quitting(); ++i) {
      if (!c.write(ipv4(60, 17, static_cast<std::uint8_t>(i)))) return;
      Bytes p;
      if (c.next(p, 250) == GwConn::Got && p[9] == 0xFF && p[13] == 1) ++keepalives;
    }
    echo_script(c, true, &keepalives);
  });
  gw_port = gw.port();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  std::this_thread::sleep_for(3500ms);  // 3.5 K of wall time, data every K/4
  EXPECT_EQ(keepalives.load(), 0);
  EXPECT_EQ(vpn.sess.status.load(), VPN_CONNECTED);
  stop();
  ASSERT_TRUE(join(2s));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
}

// A single control packet from the gateway, tnp(2, reason), ends each case. reconnect_count 3
// checks that none of these results brings a second connection or a pause. Only reason 1 keeps the
// cookie, and no case logs out.
TEST_F(TunnelThreadTest, KillReasons) {
  struct Case {
    std::uint32_t reason, server_type;
    int error;
    bool cookie_kept, logout;
  };
  const Case cases[] = {
      {1, 2, ERR_LOGGED_IN_ELSEWHERE, true, false},  // keep-session stop flag: no logout
      {2, 1, ERR_SESSION_TIMEOUT, false, false},
      {3, 2, ERR_SESSION_TIMEOUT, false, false},
      {8, 2, ERR_SESSION_INVALID, false, false},
      {2, 2, ERR_SESSION_INVALID, false, false},  // reason 2 needs server type 1
      {99, 2, ERR_SESSION_INVALID, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reason " << c.reason << " type " << c.server_type);
    // TearDown then SetUp gives each case a fresh fixture within the one test.
    TearDown();
    SetUp();
    vpn.sess.server_type = c.server_type;
    vpn.sess.reconnect_count = 3;  // terminal results are never retried
    FakeGw gw([&](GwConn& conn, int) {
      conn.write(tnp(2, c.reason));
      conn.wait_close();
    });
    gw_port = gw.port();
    start();
    ASSERT_TRUE(join(3s));
    EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), c.error);
    EXPECT_EQ(gw.accepted(), 1);
    EXPECT_EQ(logouts.load(), c.logout ? 1 : 0);
    EXPECT_TRUE(sleeper.pauses().empty());
    EXPECT_EQ(cookie_at_end.empty(), !c.cookie_kept);
  }
}

// The fresh session has no reconnect count or time, so the first break ends the thread with
// ERR_SSL_READ and one logout.
TEST_F(TunnelThreadTest, BrokenTunnelWithoutPolicyEndsAndLogsOut) {
  FakeGw gw([](GwConn&, int) {});  // closes right after the handshake
  gw_port = gw.port();
  start();
  ASSERT_TRUE(join(3s));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SSL_READ);
  EXPECT_EQ(logouts.load(), 1);
  EXPECT_TRUE(sleeper.pauses().empty());
}

// Only connection 0 is accepted, and each of the three retries is refused. With interval 0 the
// pauses are 3, 2 and 4, one RECONNECTING is reported for the series, and the last failure's
// ERR_SSL_CONNECT is the final error.
TEST_F(TunnelThreadTest, ReconnectCountBoundsTheSeries) {
  FakeGw gw([](GwConn&, int) {});  // the first tunnel comes up and breaks
  gw.set_refuse([](int index) { return index > 0; });
  gw_port = gw.port();
  vpn.sess.reconnect_count = 3;
  vpn.sess.reconnect_interval = 0;
  start();
  ASSERT_TRUE(join(5s));
  EXPECT_EQ(gw.accepted(), 1 + 3);
  EXPECT_EQ(sleeper.pauses(), (std::vector<int>{3, 2, 4}));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SSL_CONNECT);
  EXPECT_EQ(codes(),
            (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONFIG_REQUEST, VPN_CB_CONNECTED, VPN_CB_RECONNECTING,
                              VPN_CB_DISCONNECTING, VPN_CB_DISCONNECTED, VPN_CB_THREAD_EXIT, VPN_CB_LOGGED_OUT}));
}

// The expected pauses add up to 63 s, and the first eight come to 53 s, still under the 60 s
// limit.
TEST_F(TunnelThreadTest, ReconnectTimeBoundsAnUnlimitedSeries) {
  FakeGw gw([](GwConn&, int) {});
  gw.set_refuse([](int index) { return index > 0; });
  gw_port = gw.port();
  vpn.sess.reconnect_count = 0;
  vpn.sess.reconnect_time = 60;
  vpn.sess.reconnect_interval = 0;
  start();
  ASSERT_TRUE(join(10s));
  // 3, 2, 4, 6, 8 then the interval (10 when 0), until 60 s have passed.
  EXPECT_EQ(sleeper.pauses(), (std::vector<int>{3, 2, 4, 6, 8, 10, 10, 10, 10}));
  EXPECT_EQ(gw.accepted(), 1 + 9);
  // The series ends on its time limit with the last failure, not with 0.
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SSL_CONNECT);
}

// Pauses 3 and 2 precede attempts 1 (refused) and 2 (accepted, then broken). That tunnel coming
// back resets the count, so 3 and 2 come again before attempts 3 and 4, both refused, giving five
// connections in all.
TEST_F(TunnelThreadTest, TunnelThatComesBackStartsANewSeries) {
  // Connections 0 and 2 carry a tunnel that breaks; 1 is refused; 3 and on too.
  FakeGw gw([](GwConn&, int) {});
  gw.set_refuse([](int index) { return index == 1 || index >= 3; });
  gw_port = gw.port();
  vpn.sess.reconnect_count = 2;
  start();
  ASSERT_TRUE(join(5s));
  EXPECT_EQ(gw.accepted(), 5);
  EXPECT_EQ(sleeper.pauses(), (std::vector<int>{3, 2, 3, 2}));
  auto c = codes();
  EXPECT_EQ(std::count(c.begin(), c.end(), VPN_CB_RECONNECTING), 2);
  EXPECT_EQ(std::count(c.begin(), c.end(), VPN_CB_CONNECTED), 2);
}

// Uses the real sleeper, so the stop must cut short a pause that is really waiting; no second
// connection is made.
TEST_F(TunnelThreadTest, StopDuringAReconnectPauseEndsWithinASecond) {
  velmora::seams().tunnel.sleeper = &real_sleeper();
  FakeGw gw([](GwConn&, int) {});
  gw.set_refuse([](int index) { return index > 0; });
  gw_port = gw.port();
  vpn.sess.reconnect_count = 3;
  start();
  ASSERT_TRUE(wait_for(VPN_CB_RECONNECTING));
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(join(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
  EXPECT_EQ(gw.accepted(), 1);
}

TEST_F(TunnelThreadTest, StopDuringTheConfigurationExchange) {
  FakeGw gw([](GwConn& c, int) { c.wait_close(); });
  gw_port = gw.port();
  std::atomic<bool> in_config{false};
  // The fetch waits for the stop flag and then fails with ERR_SSL_READ, yet CONNECT_FAILED must
  // report ERR_INTERRUPTED.
  config_result = [&](l3vpn_data& v) {
    in_config = true;
    while (!v.sess.manually_stop.load()) std::this_thread::sleep_for(10ms);
    return ERR_SSL_READ;
  };
  start();
  while (!in_config) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(join(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(error_of(VPN_CB_CONNECT_FAILED), ERR_INTERRUPTED);
}

// A failed fetch before the tunnel is up is never retried, even with reconnect_count 3. A read
// failure is reported as ERR_L3VPN_GET_CONFIG, while session errors pass through as they are.
// LOGGED_OUT still comes last.
TEST_F(TunnelThreadTest, FailureBeforeConnectedIsNotRetried) {
  struct Case {
    int fetch;
    int error;
  };
  for (const Case& c : {Case{ERR_SSL_READ, ERR_L3VPN_GET_CONFIG}, Case{ERR_SESSION_INVALID, ERR_SESSION_INVALID},
                        Case{ERR_SESSION_TIMEOUT, ERR_SESSION_TIMEOUT}}) {
    SCOPED_TRACE(c.fetch);
    TearDown();
    SetUp();
    FakeGw gw([](GwConn& conn, int) { conn.wait_close(); });
    gw_port = gw.port();
    vpn.sess.reconnect_count = 3;
    config_result = [&](l3vpn_data&) { return c.fetch; };
    start();
    ASSERT_TRUE(join(3s));
    EXPECT_EQ(gw.accepted(), 1);
    EXPECT_TRUE(sleeper.pauses().empty());
    EXPECT_EQ(codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_DISCONNECTING, VPN_CB_CONNECT_FAILED,
                                         VPN_CB_THREAD_EXIT, VPN_CB_LOGGED_OUT}));
    EXPECT_EQ(error_of(VPN_CB_CONNECT_FAILED), c.error);
  }
}

// Without a descriptor the connection fails with ERR_L3VPN_CONFIGURE. An answer of 1 with a
// descriptor still connects, and the stop then ends it with ERR_INTERRUPTED.
TEST_F(TunnelThreadTest, ConfigRequestAnswers) {
  struct Case {
    const char* name;
    int answer;
    bool give_fd;
    bool connected;
    int error;
  };
  const Case cases[] = {
      {"no descriptor", 0, false, false, ERR_L3VPN_CONFIGURE},
      {"answer 1 with a descriptor", 1, true, true, ERR_INTERRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeGw gw([](GwConn& conn, int) { echo_script(conn); });
    gw_port = gw.port();
    config_answer = [&](int& fd, int& answer) {
      if (!c.give_fd) fd = -1;
      answer = c.answer;
    };
    start();
    if (c.connected) {
      ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
      stop();
    }
    ASSERT_TRUE(join(3s));
    EXPECT_EQ(error_of(c.connected ? VPN_CB_DISCONNECTED : VPN_CB_CONNECT_FAILED), c.error);
  }
}

// A nonzero CONNECTED answer ends the tunnel with that code and is not retried.
TEST_F(TunnelThreadTest, RefusedConnectedCallbackIsReportedAsAFailure) {
  FakeGw gw([](GwConn& conn, int) { conn.wait_close(); });
  gw_port = gw.port();
  connected_answer = ERR_HTTP_PROXY_START;
  start();
  ASSERT_TRUE(join(3s));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_HTTP_PROXY_START);
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(TunnelThreadTest, WireGuardFallbackStartsOverWithoutLeaking) {
  FakeGw gw([](GwConn& conn, int) { echo_script(conn); });
  gw_port = gw.port();
  std::atomic<int> requests{0};
  // The first five config requests answer ERR_WG_FALLBACK, and each one starts over on a new
  // connection; the sixth answers 0.
  config_answer = [&](int&, int& answer) { answer = ++requests <= 5 ? ERR_WG_FALLBACK : 0; };
  int fds_before = open_fds();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  // Five released connections, one live: the live one holds one socket.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(open_fds(), fds_before + 3);
  EXPECT_EQ(gw.accepted(), 6);
  EXPECT_EQ(g_tunnel_mode.load(), TUNNEL_MODE_WG_FALLBACK);
  stop();
  ASSERT_TRUE(join(2s));
  auto c = codes();
  EXPECT_EQ(std::count(c.begin(), c.end(), VPN_CB_CONNECTING), 6);
  // Waits up to a second for descriptors released by the stop to close. The global mode is then
  // put back for later tests.
  for (int i = 0; i < 100 && open_fds() != fds_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_fds(), fds_before);
  g_tunnel_mode = TUNNEL_MODE_SSL;
}

TEST_F(TunnelThreadTest, LoginOnlyModeEndsAfterTheLogin) {
  FakeGw gw([](GwConn& conn, int) { conn.wait_close(); });
  gw_port = gw.port();
  vpn.sess.flags = 0x405000;  // login only, keep the session, started by the command line
  start();
  ASSERT_TRUE(join(3s));
  // No configuration is fetched and no logout is made; CONNECTED comes straight after CONNECTING.
  EXPECT_EQ(config_fetches.load(), 0);
  EXPECT_EQ(codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED, VPN_CB_DISCONNECTING,
                                       VPN_CB_DISCONNECTED, VPN_CB_THREAD_EXIT}));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), 0);
  EXPECT_EQ(logouts.load(), 0);
}

TEST_F(TunnelThreadTest, WebLaunchSkipsLogoutOnlyWhenTheTunnelNeverCameUp) {
  for (bool came_up : {false, true}) {
    SCOPED_TRACE(came_up);
    TearDown();
    SetUp();
    FakeGw gw([](GwConn& conn, int) { conn.wait_close(); });
    gw_port = gw.port();
    // The web-launch token is set. A failed fetch keeps the tunnel from coming up in the first
    // pass.
    velmora::copy_field(vpn.sess.valid_string, "velmoraweb=1#CustomDNS=10.1.1.1");
    if (!came_up) config_result = [](l3vpn_data&) { return ERR_SSL_READ; };
    start();
    if (came_up) {
      ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
      stop();
    }
    ASSERT_TRUE(join(3s));
    EXPECT_EQ(logouts.load(), came_up ? 1 : 0);
    auto c = codes();
    EXPECT_EQ(c.back(), came_up ? VPN_CB_LOGGED_OUT : VPN_CB_THREAD_EXIT);
  }
}

// validcode is found wherever its key sits and its value runs to the next '@'. velmoraweb and
// L4Connected count only with the value 1, so "velmoraweb=10" does not. CustomDNS keeps its
// separators as they are.
TEST(StartOptions, ParsesTokens) {
  struct Case {
    const char* in;
    const char* code;
    bool web, l4;
    const char* dns;
  };
  const Case cases[] = {
      {"validcode=1234@velmoraweb=1#CustomDNS=10.0.0.1;10.0.0.2", "1234", true, false, "10.0.0.1;10.0.0.2"},
      {"L4Connected=1", "", false, true, ""},
      {"xvalidcode=77", "77", false, false, ""},  // value after the key, wherever it is
      {"velmoraweb=10@@#", "", false, false, ""},
      {"", "", false, false, ""},
  };
  for (const Case& c : cases) {
    auto o = parse_valid_string(c.in);
    EXPECT_EQ(o.valid_code, c.code) << c.in;
    EXPECT_EQ(o.has_valid_code, *c.code != '\0') << c.in;
    EXPECT_EQ(o.web_launch, c.web) << c.in;
    EXPECT_EQ(o.l4_connected, c.l4) << c.in;
    EXPECT_EQ(o.custom_dns, c.dns) << c.in;
  }
  std::string long_token = "validcode=" + std::string(600, 'x');
  // A 610-character token yields a 501-character code, which is 511 less the 10 of "validcode=".
  EXPECT_EQ(parse_valid_string(long_token).valid_code.size(), 511u - 10u);
}

TEST_F(TunnelThreadTest, UserSpaceStackPathQueuesAndDelivers) {
  FakeGw gw([](GwConn& c, int) { echo_script(c); });
  gw_port = gw.port();
  // Without VPN_FLAG_TUN, packets enter through write_to_vpn and leave through the to_stack seam
  // instead of a descriptor.
  vpn.sess.flags = VPN_FLAG_NO_LOGIN | VPN_FLAG_LOGGED_IN;  // no TUN mode
  std::mutex m;
  std::vector<Bytes> delivered;
  velmora::seams().tunnel.to_stack = [&](const std::uint8_t* p, std::size_t n) {
    std::lock_guard<std::mutex> g(m);
    delivered.emplace_back(p, p + n);
    return 0;
  };
  // Each packet is copied into malloc memory because write_to_vpn takes the buffer, and frees it
  // even when it refuses it.
  auto heap = [](const Bytes& b) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(p, b.data(), b.size());
    return p;
  };
  // Not connected yet: the packet is refused and freed.
  Bytes ping = ipv4(84, 1, 9);
  EXPECT_EQ(write_to_vpn(heap(ping), static_cast<int>(ping.size())), ERR_TUNNEL_NOT_READY);
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  EXPECT_EQ(vpn.tun_fd.load(), -1);  // the descriptor of the answer is ignored
  for (int i = 0; i < 50; ++i) {
    Bytes p = ipv4(60 + static_cast<std::size_t>(i), 17, static_cast<std::uint8_t>(i));
    ASSERT_EQ(write_to_vpn(heap(p), static_cast<int>(p.size())), 0);
  }
  // Polls for up to 3 s until all 50 packets have arrived, in order and reflected.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> g(m);
      if (delivered.size() == 50) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(delivered.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i)
      EXPECT_EQ(delivered[i], reflect(ipv4(60 + i, 17, static_cast<std::uint8_t>(i)))) << i;
  }
  stop();
  ASSERT_TRUE(join(2s));
  // The wake-up pipe is closed and both ends are reset to -1 when the thread ends.
  EXPECT_EQ(vpn.pipe_read, -1);
  EXPECT_EQ(vpn.pipe_write, -1);
}

TEST_F(TunnelThreadTest, GatewayThatStopsReadingEndsWithNoResponse) {
  // The GW neither reads nor sends. The TUN reader fills the connection and
  // waits for room, so no keep-alive can go out; the dead-peer timer must
  // still end the tunnel, and that must end the blocked write too.
  velmora::seams().time.divisor = 30;  // K = 30 s becomes 1 s
  FakeGw gw([](GwConn& c, int) {
    while (!c.quitting()) std::this_thread::sleep_for(20ms);
  });
  gw_port = gw.port();
  small_send_buffer = true;
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  // Non-blocking writes turn a full tunnel into EAGAIN. Twenty refusals in a row, at least 200 ms
  // of no room for 16000-byte packets, count as stalled.
  fcntl(tun[1], F_SETFL, fcntl(tun[1], F_GETFL) | O_NONBLOCK);
  Bytes big = ipv4(16000, 17, 7);
  int refused_in_a_row = 0;
  for (int i = 0; i < 3000 && refused_in_a_row < 20; ++i) {
    if (write(tun[1], big.data(), big.size()) < 0 && errno == EAGAIN) {
      ++refused_in_a_row;
      std::this_thread::sleep_for(10ms);
    } else {
      refused_in_a_row = 0;
    }
  }
  EXPECT_EQ(refused_in_a_row, 20) << "the tunnel never stalled";
  ASSERT_TRUE(join(8s));
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SERVER_NO_RESPONSE);
}

namespace {
// Makes every new thread fail to start (its default stack cannot be mapped);
// returns the undo.
std::function<void()> no_new_threads() {
  // A default stack of 2^50 bytes cannot be mapped, so pthread_create fails until the undo
  // restores the saved attributes. The attributes are held through a shared_ptr so the returned
  // lambda can be copied.
  auto saved = std::make_shared<pthread_attr_t>();
  EXPECT_EQ(pthread_getattr_default_np(saved.get()), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  EXPECT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
  pthread_attr_destroy(&huge);
  return [saved] {
    pthread_setattr_default_np(saved.get());
    pthread_attr_destroy(saved.get());
  };
}

// Makes every new descriptor fail with EMFILE; returns the undo.
std::function<void()> no_new_descriptors() {
  rlimit saved{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Setting the soft limit to the lowest free descriptor number leaves no allowed number unused,
  // so the next open or pipe fails with EMFILE.
  int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  return [saved] { setrlimit(RLIMIT_NOFILE, &saved); };
}
}  // namespace

TEST_F(TunnelThreadTest, DataPathThatCannotStartFailsTheTunnel) {
  struct Case {
    const char* name;
    bool tun_mode;
    int exhaust_at;  // the resource runs out in this callback, until the next one
    std::function<void()> (*exhaust)();
    std::vector<int> codes;
    int reported_by;  // the callback that carries the error
    int error;
  };
  const Case cases[] = {
      {"the TUN reader thread cannot start",
       true,
       VPN_CB_CONNECTED,
       no_new_threads,
       {VPN_CB_CONNECTING, VPN_CB_CONFIG_REQUEST, VPN_CB_CONNECTED, VPN_CB_DISCONNECTING, VPN_CB_DISCONNECTED,
        VPN_CB_THREAD_EXIT, VPN_CB_LOGGED_OUT},
       VPN_CB_DISCONNECTED,
       ERR_THREAD_CREATE},
      {"the wake-up pipe cannot be made",
       false,
       VPN_CB_CONFIG_REQUEST,
       no_new_descriptors,
       {VPN_CB_CONNECTING, VPN_CB_CONFIG_REQUEST, VPN_CB_DISCONNECTING, VPN_CB_CONNECT_FAILED, VPN_CB_THREAD_EXIT,
        VPN_CB_LOGGED_OUT},
       VPN_CB_CONNECT_FAILED,
       ERR_GENERIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeGw gw([](GwConn& conn, int) { conn.wait_close(); });
    gw_port = gw.port();
    if (!c.tun_mode) vpn.sess.flags = VPN_FLAG_NO_LOGIN | VPN_FLAG_LOGGED_IN;
    std::function<void()> undo;
    // Each callback first undoes the previous exhaustion and then starts a new one if its code
    // matches. The resource is therefore missing only from that callback until the next.
    on_callback = [&](int code) {
      if (undo) {
        undo();
        undo = nullptr;
      }
      if (code == c.exhaust_at) undo = c.exhaust();
    };
    start();
    bool ended = join(5s);
    // Undoes the exhaustion if no later callback came to do it.
    if (undo) undo();
    ASSERT_TRUE(ended);
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(error_of(c.reported_by), c.error);
  }
}

TEST_F(TunnelThreadTest, TunDeviceDownIsNotReconnected) {
  struct Case {
    int ended_with;  // what the tunnel ends with (from a control packet)
    int pauses;      // reconnect attempts made
    int error;       // error of VPN_CB_DISCONNECTED
  };
  const Case cases[] = {
      {ERR_TUN_DOWN, 0, ERR_TUN_DOWN},
      {ERR_GENERIC, 1, ERR_SSL_CONNECT},  // reconnected; the GW refuses the attempt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ended_with);
    TearDown();
    SetUp();
    FakeGw gw([](GwConn& conn, int) {
      conn.write(tnp(1));
      conn.wait_close();
    });
    gw.set_refuse([](int index) { return index > 0; });
    gw_port = gw.port();
    vpn.sess.reconnect_count = 1;
    // Every control packet handled returns ended_with. ERR_TUN_DOWN ends the thread with no retry,
    // while ERR_GENERIC is retried once and that attempt is refused.
    velmora::seams().tunnel.control = [&](l3vpn_data&, const std::uint8_t*, std::size_t, Channel) {
      return c.ended_with;
    };
    start();
    ASSERT_TRUE(join(5s));
    EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), c.error);
    EXPECT_EQ(gw.accepted(), 1 + c.pauses);
    EXPECT_EQ(sleeper.pauses().size(), static_cast<std::size_t>(c.pauses));
  }
}

TEST_F(TunnelThreadTest, L4ConnectedStaysConnectedOnlyWhenTheTunnelNeverCameUp) {
  for (bool came_up : {false, true}) {
    SCOPED_TRACE(came_up);
    TearDown();
    SetUp();
    FakeGw gw([](GwConn&, int) {});  // closes right after the handshake
    gw_port = gw.port();
    velmora::copy_field(vpn.sess.valid_string, "L4Connected=1");
    if (!came_up) config_result = [](l3vpn_data&) { return ERR_SSL_READ; };
    start();
    if (came_up) {
      ASSERT_TRUE(join(3s));
      EXPECT_EQ(codes(),
                (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONFIG_REQUEST, VPN_CB_CONNECTED, VPN_CB_DISCONNECTING,
                                  VPN_CB_DISCONNECTED, VPN_CB_THREAD_EXIT, VPN_CB_LOGGED_OUT}));
      EXPECT_EQ(status_at(VPN_CB_CONNECTED), VPN_CONNECTED);
      EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SSL_READ);
      EXPECT_EQ(logouts.load(), 1);
    } else {
      // The launcher's L4 connection stays: the thread ends on CONNECTED,
      // with no logout, no DISCONNECTED and no THREAD_EXIT.
      ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
      // No THREAD_EXIT comes in this case, so the thread is joined directly after CONNECTED.
      thread.join();
      EXPECT_EQ(codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED}));
      EXPECT_EQ(status_at(VPN_CB_CONNECTED), VPN_FV_CONNECTED);
      EXPECT_EQ(error_of(VPN_CB_CONNECTED), 0);
      EXPECT_EQ(logouts.load(), 0);
      EXPECT_TRUE(sleeper.pauses().empty());
    }
  }
}

namespace {
void on_usr1(int) {}
}  // namespace

TEST_F(TunnelThreadTest, SignalsDoNotStopTheReader) {
  struct sigaction sa {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: waits end with EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  // Only the tunnel's threads take the signal: they are started with it
  // unblocked, everything else (this thread, the gateway) blocks it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Threads inherit the signal mask, so the gateway's threads start with SIGUSR1 blocked, the
  // tunnel thread with it unblocked, and this thread blocks it again.
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  FakeGw gw([](GwConn& c, int) { echo_script(c); });
  gw_port = gw.port();
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  start();
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  std::atomic<bool> done{false};
  std::thread pester([&] {
    // Every thread gets it; the ones that block it keep it pending.
    while (!done) {
      DIR* d = opendir("/proc/self/task");
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') syscall(SYS_tgkill, getpid(), atoi(e->d_name), SIGUSR1);
      closedir(d);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 30; ++i) {
    Bytes ping = ipv4(100, 1, static_cast<std::uint8_t>(i));
    ASSERT_EQ(write(tun[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    Bytes back;
    ASSERT_TRUE(read_tun(tun[1], back)) << i;
    EXPECT_EQ(back, reflect(ping));
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  pester.join();
  stop();
  ASSERT_TRUE(join(2s));
  // Ignoring SIGUSR1 drops the pending ones before the mask is lifted.
  signal(SIGUSR1, SIG_IGN);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
}

TEST_F(TunnelThreadTest, BytesHeldInsideTheTlsLibraryAreNotLeftBehind) {
  // The second write is one TLS record larger than the room left in the
  // reassembly buffer: its tail stays inside the TLS library, where poll()
  // never reports it.
  Bytes big = ipv4(65535, 17, 4), small = ipv4(100, 17, 5);
  // 50000 bytes first; 200 ms later the remaining 15535 bytes of big and all of small come in one
  // write.
  FakeGw gw([&](GwConn& conn, int) {
    conn.write(Bytes(big.begin(), big.begin() + 50000));
    std::this_thread::sleep_for(200ms);
    Bytes rest(big.begin() + 50000, big.end());
    append(rest, small);
    conn.write(rest);
    conn.wait_close();
  });
  gw_port = gw.port();
  start();
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  Bytes got;
  ASSERT_TRUE(read_tun(tun[1], got));
  EXPECT_EQ(got, big);
  ASSERT_TRUE(read_tun(tun[1], got, 1000));
  EXPECT_EQ(got, small);
  stop();
  ASSERT_TRUE(join(2s));
}

namespace {
// A speed tunnel channel that hands out scripted datagrams.
class ScriptedSpeed : public SpeedChannel {
 public:
  // Each receive call consumes one result: a positive one copies the next datagram, and any other
  // is returned as is (0, -1 or kIgnored). A datagram larger than cap gives -1, and running past
  // the script throws.
  std::vector<long> results;  // per call: > 0 take the next datagram, else this result
  std::vector<Bytes> datagrams;
  int fail_overs = 0;
  int fd() const override { return 0; }
  int send(std::uint8_t*, std::size_t) override { return 0; }
  long receive(std::uint8_t* buf, std::size_t cap) override {
    long r = results.at(call_);
    ++call_;
    if (r <= 0) return r;
    const Bytes& d = datagrams.at(next_++);
    if (d.size() > cap) return -1;
    std::memcpy(buf, d.data(), d.size());
    return static_cast<long>(d.size());
  }
  void fail_over() override { ++fail_overs; }
  void keepalive() override {}

 private:
  std::size_t call_ = 0, next_ = 0;
};
}  // namespace

TEST(SpeedTunnelRead, WholePacketsOnlyAndForeignDatagramsIgnored) {
  int tun[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
  ScriptedSpeed speed;
  Bytes a = ipv4(100, 17, 1), b = ipv4(200, 17, 2), c = ipv4(300, 17, 3);
  Bytes first = a;
  append(first, Bytes(b.begin(), b.begin() + 50));  // ends in a partial: dropped
  speed.datagrams = {first, c};
  // Each read takes datagrams until none is waiting (or a foreign one is
  // ignored): a datagram and a foreign one, the next datagram and nothing
  // more, then an empty datagram, then a failed read.
  speed.results = {1, SpeedChannel::kIgnored, 1, SpeedChannel::kIgnored, 0, -1};
  // active 1 marks the speed channel as in use; error must stay 0 through every read.
  shared_value<int> error, stop, active{1};
  TunnelContext ctx;
  ctx.error = &error;
  ctx.stop = &stop;
  ctx.tun_fd = tun[0];
  ctx.speed = &speed;
  ctx.speed_active = &active;
  auto partials = velmora::tunnel::drop_counters().speed_partials.load();
  std::size_t got = 0;
  EXPECT_EQ(read_speed_datagram(ctx, &got), 0);
  EXPECT_EQ(read_speed_datagram(ctx, &got), 0);
  EXPECT_EQ(got, first.size() + c.size());
  // The partial b at the end of first is dropped and counted once.
  EXPECT_EQ(velmora::tunnel::drop_counters().speed_partials.load(), partials + 1);
  Bytes in;
  ASSERT_TRUE(read_tun(tun[1], in, 500));
  EXPECT_EQ(in, a);
  ASSERT_TRUE(read_tun(tun[1], in, 500));
  EXPECT_EQ(in, c);  // the half of b never reaches the host
  // An empty datagram, and a failed read, close the channel; the tunnel
  // goes on over TLS.
  EXPECT_EQ(speed.fail_overs, 0);
  // The empty datagram and the failed read each call fail_over once, and the call still returns 0.
  EXPECT_EQ(read_speed_datagram(ctx, &got), 0);
  EXPECT_EQ(speed.fail_overs, 1);
  EXPECT_EQ(read_speed_datagram(ctx, &got), 0);
  EXPECT_EQ(speed.fail_overs, 2);
  EXPECT_EQ(error.load(), 0);
  close(tun[0]);
  close(tun[1]);
}
