// SDK core: start and stop, callbacks and their order, the start record's
// bounds, the getters, the dispatcher and the traffic counters.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "l3vpn.h"
#include "log.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "tunnel/traffic_counters.h"

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ callback recorder

struct Event {
  // Each recorded callback keeps its code and the error passed with it.
  int code;
  int error;
};

// g_mu guards g_events, which the tunnel thread appends to and the test thread reads. g_cv wakes
// wait_for_code after each append.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Event> g_events;
// Value the recorder returns for VPN_CB_CONNECTED, so tests can see the dispatcher hand the
// application's answer back.
std::atomic<int> g_answer_connected{0};
// When this is set, the recorder calls varlo_vpn_stop from inside the CONNECTING callback, on the
// tunnel thread, and keeps its return code.
std::atomic<bool> g_stop_from_callback{false};
std::atomic<int> g_stop_from_callback_rc{-1};

// The stop runs before the event is recorded, so CONNECTING is still the first event stored.
// notify_all comes after the lock is released.
int recorder(int code, int error, const void*, int, void*, int*) {
  if (code == VPN_CB_CONNECTING && g_stop_from_callback) g_stop_from_callback_rc = varlo_vpn_stop();
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back({code, error});
  }
  g_cv.notify_all();
  return code == VPN_CB_CONNECTED ? g_answer_connected.load() : 0;
}

// Returns a copy taken under the lock, so callers can index it while the tunnel thread keeps
// appending.
std::vector<Event> events() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events;
}

std::vector<int> codes() {
  std::vector<int> c;
  for (auto& e : events()) c.push_back(e.code);
  return c;
}

// Scans every recorded event, so one recorded before the call also counts. Returns false if the
// code has not appeared within ms milliseconds.
bool wait_for_code(int code, int ms = 2000) {
  std::unique_lock<std::mutex> g(g_mu);
  return g_cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
    for (auto& e : g_events)
      if (e.code == code) return true;
    return false;
  });
}

// ------------------------------------------------------------ scripted bodies

// Connects "forever": blocks on a socket that only a stop's shutdown wakes,
// optionally after reporting the tunnel up. Ends as the tunnel thread does.
std::atomic<bool> g_body_connects{false};
std::atomic<int> g_body_wakeups{0};

void blocking_body(l3vpn_data* vpn) {
  l3vpn_session& s = vpn->sess;
  s.status = VPN_CONNECTING;
  vpncallback(VPN_CB_CONNECTING, 0);
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return;
  // The peer end sp[1] is never written. The poll therefore wakes only when something shuts down
  // the socket stored in tls_socket (a stop, reconnect or internal stop) or when the 10-second
  // deadline passes.
  s.tls_socket = sp[0];
  if (g_body_connects) {
    s.status = VPN_CONNECTED;
    vpncallback(VPN_CB_CONNECTED, 0);
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!s.manually_stop && Clock::now() < deadline) {
    pollfd p{sp[0], POLLIN, 0};
    if (poll(&p, 1, 5000) > 0) {
      ++g_body_wakeups;
      // After a wake that is not a stop, the loop goes on. The 5 ms pause keeps a shut-down
      // socket, which stays readable, from spinning the loop.
      if (!s.manually_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  s.tls_socket.close();
  close(sp[1]);
  // The error is ERR_INTERRUPTED only when a stop was requested; the deadline alone gives
  // ERR_GENERIC.
  s.error = s.manually_stop ? ERR_INTERRUPTED : ERR_GENERIC;
  // The first argument tells finish whether the tunnel got past connecting. In the expected
  // sequences, true leads to VPN_CB_DISCONNECTED and false to VPN_CB_CONNECT_FAILED.
  l3vpn_thread_finish(vpn, s.status != VPN_CONNECTING, false, false);
}

// A body that cannot reach any gateway: raises VPN_CB_CONNECTING and ends the
// thread with VPN_CB_CONNECT_FAILED and ERR_SOCKET_CONNECT (ERR_INTERRUPTED
// when a stop came first).
void unreachable_gateway_body(l3vpn_data* vpn) {
  l3vpn_session& s = vpn->sess;
  // The stop request is not cleared here: the start cleared it, and a stop
  // made before this thread got going must still count.
  s.speed_tunnel_failed = 0;
  s.status = VPN_CONNECTING;
  vpncallback(VPN_CB_CONNECTING, 0);
  // A stop requested before this line turns the failure into ERR_INTERRUPTED.
  s.error = s.manually_stop ? ERR_INTERRUPTED : ERR_SOCKET_CONNECT;
  l3vpn_thread_finish(vpn, s.status != VPN_CONNECTING, false, false);
}

// Keeps a copy of the record the thread starts with, then fails at once.
std::mutex g_seen_mu;
// g_seen, g_seen_mtu and g_seen_udp are written by the tunnel thread and read by the test under
// g_seen_mu.
l3vpn_session g_seen;
uint16_t g_seen_mtu;
udp_tunnel_state g_seen_udp;

// The record is copied before anything is changed, so the tests see the start's result unaltered.
// The thread then ends as a failed connect.
void capture_body(l3vpn_data* vpn) {
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_seen = vpn->sess;
    g_seen_mtu = vpn->mtu;
    g_seen_udp = vpn->udp;
  }
  vpn->sess.error = ERR_SOCKET_CONNECT;
  l3vpn_thread_finish(vpn, false, false, false);
}

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::reset_seams();
    // The hook table is reset to a default-constructed one, so a proxy hook set by one test does
    // not reach another.
    l3vpn_hooks() = l3vpn_hook_table{};
    g_body_connects = false;
    g_body_wakeups = 0;
    g_answer_connected = 0;
    g_stop_from_callback = false;
    std::lock_guard<std::mutex> g(g_mu);
    g_events.clear();
  }
  void TearDown() override {
    // The stop's result is ignored because most tests have already stopped, and then it is
    // ERR_NOT_RUNNING.
    varlo_vpn_stop();
    // Waiting for the thread here means no tunnel thread from this test is still running when the
    // next one resets the seams.
    ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 5), 0);
    velmora::reset_seams();
    l3vpn_hooks() = l3vpn_hook_table{};
    l3vpn_saved_session& sv = l3vpn_saved();
    std::lock_guard<std::mutex> g(sv.lock);
    sv.valid = false;
    sv.sess = l3vpn_session{};
  }

  // The smallest usable start record: host, port 443, cookie COOKIE-1, the TUN flag and the
  // recorder. Every other field keeps vpn_start_params's default.
  static vpn_start_params params(const char* host = "gw.example.test") {
    vpn_start_params p;
    p.host = host;
    p.port = 443;
    p.cookie = "COOKIE-1";
    p.flags = VPN_FLAG_TUN;
    p.callback = recorder;
    return p;
  }

  // The 300-byte buffer is larger than the 255-character host limit, so the whole host is
  // returned.
  static std::string host() {
    char b[300];
    varlo_vpn_get_host(b, sizeof b);
    return b;
  }
};

TEST_F(SdkTest, PlaceholderBodyFailsConnectWithCallbacksInOrder) {
  velmora::seams().session.thread_body = unreachable_gateway_body;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_THREAD_EXIT));
  // THREAD_EXIT is raised from inside the thread. Waiting for the thread itself ensures the record
  // has been cleared before status and host are read.
  ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  auto ev = events();
  ASSERT_EQ(codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_DISCONNECTING, VPN_CB_CONNECT_FAILED,
                                       VPN_CB_THREAD_EXIT}));
  // The error passed with VPN_CB_CONNECT_FAILED is the one the body set.
  EXPECT_EQ(ev[2].error, ERR_SOCKET_CONNECT);
  EXPECT_EQ(varlo_vpn_get_status(), VPN_IDLE);
  EXPECT_EQ(host(), "");  // the record was cleared
}

TEST_F(SdkTest, ConnectedTunnelEndsWithDisconnected) {
  velmora::seams().session.thread_body = blocking_body;
  g_body_connects = true;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTED));
  EXPECT_EQ(varlo_vpn_get_status(), VPN_CONNECTED);
  // The stop returns only after the thread has ended, so all five events are already recorded when
  // they are read next.
  ASSERT_EQ(varlo_vpn_stop(), 0);
  auto ev = events();
  ASSERT_EQ(codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED, VPN_CB_DISCONNECTING,
                                       VPN_CB_DISCONNECTED, VPN_CB_THREAD_EXIT}));
  EXPECT_EQ(ev[1].error, 0);  // connected carries no error
  EXPECT_EQ(ev[3].error, ERR_INTERRUPTED);
  EXPECT_EQ(varlo_vpn_get_status(), VPN_IDLE);
  // A second stop finds no thread and returns ERR_NOT_RUNNING.
  EXPECT_EQ(varlo_vpn_stop(), ERR_NOT_RUNNING);
}

TEST_F(SdkTest, StopDuringConnectIsInterruptedWithinASecond) {
  velmora::seams().session.thread_body = blocking_body;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTING));
  // The pause lets the body reach its 5-second poll. The stop returning within a second then shows
  // that it shut the socket down rather than waiting for the poll to time out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  ASSERT_EQ(varlo_vpn_stop(), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(l3vpn_thread_running());
  auto ev = events();
  // Four events: CONNECTING, DISCONNECTING, CONNECT_FAILED and THREAD_EXIT.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].code, VPN_CB_CONNECT_FAILED);
  EXPECT_EQ(ev[2].error, ERR_INTERRUPTED);
  EXPECT_GE(g_body_wakeups.load(), 1);  // the shutdown woke the blocked read
}

TEST_F(SdkTest, StartWhileRunningLeavesSessionUntouched) {
  velmora::seams().session.thread_body = blocking_body;
  ASSERT_EQ(varlo_vpn_start2(params("first.test")), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTING));
  vpn_start_params p = params("second.test");
  p.cookie = "OTHER";
  // The refused start must leave the running session's host, cookie and callback as the first
  // start set them.
  EXPECT_EQ(varlo_vpn_start2(p), ERR_ALREADY_RUNNING);
  EXPECT_EQ(host(), "first.test");
  EXPECT_STREQ(l3vpn_instance().sess.cookie, "COOKIE-1");
  EXPECT_EQ(l3vpn_instance().sess.callback, recorder);
  EXPECT_EQ(varlo_vpn_get_status(), VPN_CONNECTING);
  EXPECT_EQ(varlo_vpn_stop(), 0);
}

// In each of 20 rounds, four threads race to start. Exactly one may succeed, the rest get
// ERR_ALREADY_RUNNING, and a single CONNECTING shows that only one thread ran.
TEST_F(SdkTest, ConcurrentStartsMakeOneThread) {
  velmora::seams().session.thread_body = blocking_body;
  for (int round = 0; round < 20; ++round) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_events.clear();
    }
    std::atomic<int> ok{0}, busy{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&] {
        int r = varlo_vpn_start2(params());
        (r == 0 ? ok : busy)++;
        EXPECT_TRUE(r == 0 || r == ERR_ALREADY_RUNNING) << r;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1) << round;
    // Waiting for CONNECTING before the stop ensures that this round's events are recorded before
    // they are counted.
    ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTING));
    ASSERT_EQ(varlo_vpn_stop(), 0);
    int connecting = 0;
    for (int c : codes()) connecting += c == VPN_CB_CONNECTING;
    EXPECT_EQ(connecting, 1) << round;
  }
}

TEST_F(SdkTest, StartStopStartKeepsEachNewSession) {
  // A stop is often followed at once by a start: the ending thread must not
  // wipe the record of the next session.
  velmora::seams().session.thread_body = blocking_body;
  // The host, cookie and callback are checked as soon as the start returns, so a thread ending
  // from the previous cycle could not yet have wiped them.
  for (int i = 0; i < 200; ++i) {
    std::string h = "gw" + std::to_string(i) + ".test";
    std::string cookie = "C" + std::to_string(i);
    vpn_start_params p = params(h.c_str());
    p.cookie = cookie.c_str();
    ASSERT_EQ(varlo_vpn_start2(p), 0) << i;
    ASSERT_EQ(host(), h) << i;
    ASSERT_STREQ(l3vpn_instance().sess.cookie, cookie.c_str()) << i;
    ASSERT_EQ(l3vpn_instance().sess.callback, recorder) << i;
    ASSERT_EQ(varlo_vpn_stop(), 0) << i;
  }
  int starts = 0, exits = 0;
  for (int c : codes()) {
    starts += c == VPN_CB_CONNECTING;
    exits += c == VPN_CB_THREAD_EXIT;
  }
  // Each of the 200 cycles must add one CONNECTING and one THREAD_EXIT, no more.
  EXPECT_EQ(starts, 200);
  EXPECT_EQ(exits, 200);
}

TEST_F(SdkTest, StopFromCallbackDoesNotWaitForItself) {
  velmora::seams().session.thread_body = blocking_body;
  g_stop_from_callback = true;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_THREAD_EXIT));
  // A stop called on the tunnel thread returns 0 without waiting for that same thread. The body
  // then sees the stop request and ends with ERR_INTERRUPTED.
  EXPECT_EQ(g_stop_from_callback_rc.load(), 0);
  EXPECT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[2].error, ERR_INTERRUPTED);
}

TEST_F(SdkTest, StartRecordTextsAreBounded) {
  velmora::seams().session.thread_body = capture_body;
  const std::string big(6000, 'a');
  // Each field entry pairs a text in the start record with a reader for the matching field of the
  // captured session, and the length that field must be cut to.
  struct Field {
    const char* name;
    const char* vpn_start_params::*param;
    size_t (*seen_len)();
    size_t cap;
  };
// #f turns the field name into the entry's label. strnlen is bounded by the field's size so that
// an unterminated field cannot be read past its end.
#define FIELD(f, cap)                                                                \
  Field {                                                                            \
#f, &vpn_start_params::f, [] { return strnlen(g_seen.f, sizeof g_seen.f); }, cap \
  }
  const Field fields[] = {
      FIELD(host, 255),          FIELD(domain, 255),        FIELD(alias, 63),       FIELD(method, 512),
      FIELD(user, 255),          FIELD(password, 255),      FIELD(password2, 255),  FIELD(password3, 255),
      FIELD(cookie, 4127),       FIELD(valid_string, 1023), FIELD(devid, 255),      FIELD(devname, 511),
      FIELD(session_nav, 15),    FIELD(ca_path, 255),       FIELD(user_agent, 255), FIELD(cert_path, 255),
      FIELD(cert_password, 255),
  };
#undef FIELD
  for (const Field& f : fields) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_events.clear();
    }
    vpn_start_params p = params();
    // Only one text is made 6000 characters long per start. A wrong length therefore points at
    // that field alone, for example a cookie cut to 4127 characters.
    p.*f.param = big.c_str();
    ASSERT_EQ(varlo_vpn_start2(p), 0) << f.name;
    // The thread has finished writing g_seen once the wait returns, and the lock pairs with the
    // one in capture_body.
    ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
    std::lock_guard<std::mutex> g(g_seen_mu);
    EXPECT_EQ(f.seen_len(), f.cap) << f.name;
  }
  // The client id is always a fresh upper-case UUID, whatever was given.
  vpn_start_params p = params();
  p.clientid = big.c_str();
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  std::lock_guard<std::mutex> g(g_seen_mu);
  // Only the length and the hyphen at index 8 are checked, not the letter case.
  EXPECT_EQ(strlen(g_seen.clientid), 36u);
  EXPECT_EQ(g_seen.clientid[8], '-');
}

// Unlike the other texts, a hardware id is never cut: 255 characters are kept whole, and 256
// refuse the start with no thread and no callback.
TEST_F(SdkTest, HardwareIdLimit) {
  velmora::seams().session.thread_body = capture_body;
  std::string ok(255, 'h'), too_long(256, 'h');
  vpn_start_params p = params();
  p.hardware_id = ok.c_str();
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    EXPECT_EQ(std::string(g_seen.hardware_id), ok);
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_events.clear();
  p.hardware_id = too_long.c_str();
  EXPECT_EQ(varlo_vpn_start2(p), ERR_INVALID_PARAM);
  EXPECT_FALSE(l3vpn_thread_running());
  EXPECT_TRUE(g_events.empty());
}

// A null host alone refuses the start with ERR_INVALID_PARAM. With a host set, each other null
// text reads as empty or gets a generated or default value.
TEST_F(SdkTest, NullTextsReadAsEmptyAndHostIsRequired) {
  velmora::seams().session.thread_body = capture_body;
  vpn_start_params p;  // every text pointer null
  p.callback = recorder;
  EXPECT_EQ(varlo_vpn_start2(p), ERR_INVALID_PARAM);
  EXPECT_FALSE(l3vpn_thread_running());
  p.host = "only.host";
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  std::lock_guard<std::mutex> g(g_seen_mu);
  EXPECT_STREQ(g_seen.host, "only.host");
  EXPECT_STREQ(g_seen.cookie, "");
  EXPECT_EQ(strlen(g_seen.devid), 36u);  // generated
  EXPECT_NE(g_seen.devname[0], '\0');    // host name or the fixed default
  EXPECT_STREQ(g_seen.art_instance, "default");
}

// The start replaces several given values. A server_ip replaces the host text, and mtu 9000
// becomes 1300. With tunnel_type 1, encryption 0 becomes 1 and dispatch_rule 0 becomes 3.
// first_ssl_protocol 9 becomes 2, while conn_timeout[9] keeps 7.
TEST_F(SdkTest, StartRecordValuesTakenAndIgnored) {
  velmora::seams().session.thread_body = capture_body;
  vpn_start_params p = params("ignored.name");
  p.server_ip = htonl(0xC8FE0A01);  // 200.254.10.1: bytes above 127 print unsigned
  p.mtu = 9000;
  p.tunnel_type = 1;
  p.encryption = 0;
  p.dispatch_rule = 0;
  p.first_ssl_protocol = 9;
  p.conn_timeout[0] = 5;
  p.conn_timeout[9] = 7;
  p.session_nav = "abc";
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    EXPECT_STREQ(g_seen.host, "200.254.10.1");
    EXPECT_EQ(g_seen_mtu, 1300);
    EXPECT_EQ(g_seen_udp.tunnel_type, 1);
    EXPECT_EQ(g_seen_udp.encryption, 1);
    EXPECT_EQ(g_seen_udp.dispatch_rule, 3);
    EXPECT_EQ(g_seen.first_ssl_protocol, 2);
    EXPECT_EQ(g_seen.conn_timeout[9], 7);
    EXPECT_EQ(g_seen.tls_socket.get(), -1);
    // The cookie is URL-encoded (%3d is '=', %26 is '&'), so session_nav "abc" becomes the value
    // of item 5.
    EXPECT_STREQ(g_seen.login.nav_cookie,
                 "VO_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3dabc%26eoc;");
  }
  p.tunnel_type = 0;  // TCP only: no speed tunnel settings at all
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_EQ(osal_thread_wait(l3vpn_tunnel_thread(), 2), 0);
  std::lock_guard<std::mutex> g(g_seen_mu);
  EXPECT_EQ(g_seen_udp.tunnel_type, 0);
  EXPECT_EQ(g_seen_udp.encryption, 0);
  EXPECT_EQ(g_seen_udp.dispatch_rule, 0);
}

TEST_F(SdkTest, GettersWhileConnectedAndAfter) {
  velmora::seams().session.thread_body = blocking_body;
  g_body_connects = true;
  // Before any start there is no tunnel to reconnect.
  EXPECT_EQ(varlo_vpn_reconnect(), ERR_NOT_RUNNING);
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTED));

  const size_t len = strlen("COOKIE-1");
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  // len excludes the NUL. A buffer of exactly len bytes gets ERR_BUFFER_TOO_SMALL, and one byte
  // more fits.
  EXPECT_EQ(varlo_vpn_get_cookies(buf, static_cast<int>(len)), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(buf[0], '#');  // nothing copied
  EXPECT_EQ(varlo_vpn_get_cookies(buf, static_cast<int>(len + 1)), 0);
  EXPECT_STREQ(buf, "COOKIE-1");
  char small[5];
  // The host getter, unlike the cookie getter, cuts to the buffer: 4 characters and the NUL, still
  // returning 0.
  EXPECT_EQ(varlo_vpn_get_host(small, sizeof small), 0);
  EXPECT_STREQ(small, "gw.e");
  int type = -1;
  EXPECT_EQ(varlo_vpn_get_server_type(&type), 0);
  EXPECT_EQ(varlo_vpn_get_server_ipv6(nullptr, 10), ERR_INVALID_PARAM);

  EXPECT_EQ(varlo_vpn_reconnect(), 0);
  // The reconnect sets reconn_now and shuts the tunnel socket down, which wakes the body's poll,
  // while the thread keeps running.
  EXPECT_EQ(l3vpn_instance().sess.reconn_now, 1);
  EXPECT_EQ(l3vpn_instance().sess.manually_stop, 0);  // a reconnect is no stop
  auto t0 = Clock::now();
  while (g_body_wakeups.load() == 0 && Clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(g_body_wakeups.load(), 1);  // the tunnel read was woken
  EXPECT_TRUE(l3vpn_thread_running());

  ASSERT_EQ(varlo_vpn_stop(), 0);
  EXPECT_EQ(varlo_vpn_get_status(), VPN_IDLE);
  // Once stopped, the getters that need a running session return ERR_NOT_RUNNING.
  EXPECT_EQ(varlo_vpn_get_cookies(buf, sizeof buf), ERR_NOT_RUNNING);
  EXPECT_EQ(varlo_vpn_get_server_type(&type), ERR_NOT_RUNNING);
  varlo_vpn_set_status(VPN_STOPPED);
  EXPECT_EQ(varlo_vpn_get_status(), VPN_STOPPED);
  varlo_vpn_set_status(VPN_RECONNECTING);  // left behind without a thread: idle
  EXPECT_EQ(varlo_vpn_get_status(), VPN_IDLE);
  varlo_vpn_set_status(VPN_IDLE);
}

TEST_F(SdkTest, InternalStopBreaksTunnelWithoutStopRequest) {
  // With no thread, the internal stop returns ERR_NOT_RUNNING. With one, it wakes the tunnel read
  // without setting manually_stop, so the thread goes on until the real stop.
  EXPECT_EQ(l3vpn_stop_internal(), ERR_NOT_RUNNING);
  velmora::seams().session.thread_body = blocking_body;
  g_body_connects = true;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTED));
  EXPECT_EQ(l3vpn_stop_internal(), 0);
  auto t0 = Clock::now();
  while (g_body_wakeups.load() == 0 && Clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(g_body_wakeups.load(), 1);
  EXPECT_EQ(l3vpn_instance().sess.manually_stop, 0);
  EXPECT_TRUE(l3vpn_thread_running());
  EXPECT_EQ(varlo_vpn_stop(), 0);
}

TEST_F(SdkTest, ReconnectWhileConnectingIsRefused) {
  velmora::seams().session.thread_body = blocking_body;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  ASSERT_TRUE(wait_for_code(VPN_CB_CONNECTING));
  // While the tunnel is only connecting, a reconnect is refused. reconn_now stays 0, and after 50
  // ms the body still shows no wakeup, so its socket was not touched.
  EXPECT_EQ(varlo_vpn_reconnect(), ERR_NOT_RUNNING);
  EXPECT_EQ(l3vpn_instance().sess.reconn_now, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_body_wakeups.load(), 0);
}

// These hooks return what a proxy start that failed or was already running would report.
int failing_proxy() { return ERR_SOCKET_BIND; }
int running_proxy() { return ERR_ALREADY_RUNNING; }

TEST_F(SdkTest, DispatcherOwnPart) {
  l3vpn_session& s = l3vpn_instance().sess;
  s.callback = recorder;
  s.flags = 0;
  // VPN_CB_SOCKET_CREATED is handled by vpncallback itself and returns 0 without calling the
  // application.
  EXPECT_EQ(vpncallback(VPN_CB_SOCKET_CREATED, 0), 0);
  EXPECT_TRUE(events().empty());  // 24 never reaches the application

  g_answer_connected = 77;
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 77);  // the application's answer

  s.flags = VPN_FLAG_HTTP_PROXY;
  // With VPN_FLAG_HTTP_PROXY, each CONNECTED first runs the proxy hook. ERR_ALREADY_RUNNING counts
  // as success and the application's 77 comes back.
  l3vpn_hooks().http_proxy_start = running_proxy;  // already running is fine
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 77);
  l3vpn_hooks().http_proxy_start = failing_proxy;
  g_events.clear();
  // Any other hook failure makes vpncallback return ERR_HTTP_PROXY_START without calling the
  // application.
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), ERR_HTTP_PROXY_START);
  EXPECT_TRUE(events().empty());
  // failing_proxy is still installed, yet 77 comes back, which shows that the hook is not called
  // with VPN_FLAG_L4 set.
  s.flags = VPN_FLAG_HTTP_PROXY | VPN_FLAG_L4;  // in L4 mode no proxy is started here
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 77);

  s.callback = nullptr;
  // With no callback, vpncallback returns 0.
  EXPECT_EQ(vpncallback(VPN_CB_DISCONNECTED, 0), 0);
  s.flags = 0;
}

std::string g_reply_text;
int fake_connect(l3vpn_session*) { return 0; }
int fake_connect_fail(l3vpn_session*) { return ERR_SOCKET_CONNECT; }
// Checks the request built from the saved session: a POST to wg/v1/connect with Host taken from
// the saved host and port, the saved cookie, and the 6-byte body with a matching Content-Length.
// connect_to_server is replaced here, so the session handed in still has socket -1.
int fake_fetch(l3vpn_session* s, const std::string& req, std::string& reply) {
  EXPECT_NE(req.find("POST /prx/000/http/localhost:54323/wg/v1/connect HTTP/1.1\r\n"
                     "Host: gw.saved:8443\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("Content-Length: 6\r\nCookie: SAVED\r\n\r\n{\"a\":1"), std::string::npos);
  EXPECT_EQ(s->tls_socket.get(), -1);
  reply = g_reply_text;
  return 0;
}

std::string g_captured;
// Keeps the whole request so the test can search it for header lines.
int capture_fetch(l3vpn_session*, const std::string& req, std::string& reply) {
  g_captured = req;
  reply = "ok";
  return 0;
}

TEST_F(SdkTest, WgStartTerminatesReplyAndReportsFailures) {
  char resp[1024];
  // A null body and a missing saved session both return 1.
  EXPECT_EQ(varlo_vpn_wg_start(1, nullptr, resp, sizeof resp), 1);
  EXPECT_EQ(varlo_vpn_wg_start(1, "{}", resp, sizeof resp), 1);  // no saved session
  {
    l3vpn_saved_session& sv = l3vpn_saved();
    std::lock_guard<std::mutex> g(sv.lock);
    sv.valid = true;
    strcpy(sv.sess.host, "gw.saved");
    strcpy(sv.sess.cookie, "SAVED");
    sv.sess.port = 8443;
  }
  g_reply_text.assign(2000, 'r');
  velmora::seams().session.connect_to_server = fake_connect;
  velmora::seams().session.fetch_page = fake_fetch;
  std::memset(resp, '#', sizeof resp);
  EXPECT_EQ(varlo_vpn_wg_start(1, "{\"a\":1", resp, sizeof resp), 0);
  // The 2000-byte reply is cut to 1023 characters and a NUL in the 1024-byte buffer.
  EXPECT_EQ(strnlen(resp, sizeof resp), sizeof resp - 1);
  EXPECT_EQ(resp[sizeof resp - 1], '\0');

  velmora::seams().session.connect_to_server = fake_connect_fail;
  std::memset(resp, '#', sizeof resp);
  EXPECT_NE(varlo_vpn_wg_start(1, "{\"a\":1", resp, sizeof resp), 0);
  // When the connect fails, the result is non-zero and the buffer keeps its filler.
  EXPECT_EQ(resp[0], '#');  // untouched

  // A saved host or cookie with line breaks cannot add header lines.
  {
    l3vpn_saved_session& sv = l3vpn_saved();
    std::lock_guard<std::mutex> g(sv.lock);
    strcpy(sv.sess.host, "gw.saved\r\nX-Host-Line: 1");
    strcpy(sv.sess.cookie, "SAVED\r\nX-Cookie-Line: 1");
  }
  velmora::seams().session.connect_to_server = fake_connect;
  velmora::seams().session.fetch_page = capture_fetch;
  EXPECT_EQ(varlo_vpn_wg_start(2, "{}", resp, sizeof resp), 0);
  // Type 2 selects the disconnect path, as the captured request line shows.
  EXPECT_NE(g_captured.find("/wg/v1/disconnect HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(g_captured.find("\r\nX-"), std::string::npos) << g_captured;
  // CR and LF are removed from the saved texts, so "SAVED\r\nX-Cookie-Line: 1" becomes the single
  // header value "SAVEDX-Cookie-Line: 1".
  EXPECT_NE(g_captured.find("Cookie: SAVEDX-Cookie-Line: 1\r\n\r\n{}"), std::string::npos) << g_captured;
}

int g_logout_rc;
// Checks that the logout is handed the saved session's cookie, then returns the code the test
// chose.
int fake_logout(l3vpn_session* s) {
  EXPECT_STREQ(s->cookie, "SAVED");
  return g_logout_rc;
}

// With no valid saved session, logout returns ERR_SESSION_INVALID. prime gives the saved session a
// cookie and a socket whose peer is already closed, so the test can see whether logout closes it.
TEST_F(SdkTest, LogoutClearsSavedSessionOnlyOnSuccess) {
  EXPECT_EQ(varlo_vpn_logout(), ERR_SESSION_INVALID);
  velmora::seams().session.logout = fake_logout;
  l3vpn_saved_session& sv = l3vpn_saved();
  // prime is a lambda, so a failing ASSERT inside it returns only from the lambda.
  auto prime = [&] {
    std::lock_guard<std::mutex> g(sv.lock);
    sv.valid = true;
    strcpy(sv.sess.cookie, "SAVED");
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    sv.sess.tls_socket = sp[0];
    close(sp[1]);
  };
  prime();
  g_logout_rc = ERR_SSL_CONNECT;
  EXPECT_EQ(varlo_vpn_logout(), ERR_SSL_CONNECT);
  // After a failed logout, the saved session stays valid but its socket is closed; after a
  // successful one, valid is false and the cookie is empty.
  EXPECT_TRUE(sv.valid);                    // kept for another try
  EXPECT_EQ(sv.sess.tls_socket.get(), -1);  // but its socket is closed in any case
  prime();
  g_logout_rc = 0;
  EXPECT_EQ(varlo_vpn_logout(), 0);
  EXPECT_FALSE(sv.valid);
  EXPECT_STREQ(sv.sess.cookie, "");
  EXPECT_EQ(varlo_vpn_logout(), ERR_SESSION_INVALID);
}

// A logout at the end of the thread that blocks on its connection until a
// stop shuts that connection down.
std::atomic<bool> g_logout_started{false}, g_logout_woken{false};
// The socket is stored in the session passed in, where a stop can shut it down. g_logout_woken is
// true only if the poll woke before its 5-second timeout.
int blocking_logout(l3vpn_session* s) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return ERR_SOCKET_CREATE;
  s->tls_socket = sp[0];
  g_logout_started = true;
  pollfd p{sp[0], POLLIN, 0};
  g_logout_woken = poll(&p, 1, 5000) > 0;
  close(sp[1]);
  return ERR_INTERRUPTED;
}

// Runs the logout on the tunnel thread. The test sets the saved session valid so the call gets as
// far as the blocking logout seam.
void logout_body(l3vpn_data* vpn) {
  vpn->sess.status = VPN_CONNECTING;
  vpncallback(VPN_CB_CONNECTING, 0);
  varlo_vpn_logout();
  vpn->sess.error = ERR_INTERRUPTED;
  l3vpn_thread_finish(vpn, false, false, false);
}

TEST_F(SdkTest, StopCutsLogoutShort) {
  {
    l3vpn_saved_session& sv = l3vpn_saved();
    std::lock_guard<std::mutex> g(sv.lock);
    sv.valid = true;
  }
  g_logout_started = g_logout_woken = false;
  velmora::seams().session.logout = blocking_logout;
  velmora::seams().session.thread_body = logout_body;
  ASSERT_EQ(varlo_vpn_start2(params()), 0);
  auto t0 = Clock::now();
  // Waits up to 2 seconds for the logout to block before stopping.
  while (!g_logout_started && Clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(g_logout_started);
  t0 = Clock::now();
  // The stop must end within a second although the logout would wait 5, which shows that it shut
  // down the logout's socket.
  EXPECT_EQ(varlo_vpn_stop(), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(g_logout_woken);
}

TEST_F(SdkTest, ValueKindsAndTokenTermination) {
  char buf[8];
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    std::memset(l3vpn_tokens().l3, 0, sizeof l3vpn_tokens().l3);
    std::memset(l3vpn_tokens().l4, 0, sizeof l3vpn_tokens().l4);
  }
  // INIT returns 1 while both token buffers are empty, and 0 once the l4 token is set.
  EXPECT_EQ(varlo_vpn_get_value(VL_GET_INFO_INIT, nullptr, 0), 1);
  EXPECT_EQ(varlo_vpn_get_value(VL_GET_INFO_TOKEN, buf, sizeof buf), 1);
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    strcpy(l3vpn_tokens().l4, "123456789012");
  }
  EXPECT_EQ(varlo_vpn_get_value(VL_GET_INFO_INIT, nullptr, 0), 0);
  EXPECT_EQ(varlo_vpn_get_value(VL_GET_INFO_TOKEN, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");  // capacity-1 characters and the NUL
  l3vpn_instance().sess.cs_interval = 30;
  // The CSINTERVAL value is cs_interval written as decimal text.
  EXPECT_EQ(varlo_vpn_get_value(VL_GET_SETTINGS_CSINTERVAL, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "30");
  l3vpn_instance().sess.cs_interval = 0;
  // The token is emptied under the text mutex so that later tests see no token.
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  l3vpn_tokens().l4[0] = '\0';
}

TEST(Traffic, SizeBucketsAndTotals) {
  traffic_counters& t = g_traffic();
  // The counters are process-wide, so only differences from these starting values are checked.
  uint64_t s0 = t.sent.bytes, sm = t.sent.small, md = t.sent.medium, lg = t.sent.large;
  uint64_t r0 = t.received.bytes;
  for (size_t n : {size_t{0}, size_t{1}, size_t{499}, size_t{500}, size_t{899}, size_t{900}, size_t{1500}})
    traffic_count_sent(n);
  traffic_count_received(40);
  // A zero-length packet adds nothing to the byte total and goes into no size bucket. 1 to 499
  // bytes count as small, 500 to 899 as medium and 900 or more as large.
  EXPECT_EQ(t.sent.bytes - s0, 1u + 499 + 500 + 899 + 900 + 1500);
  EXPECT_EQ(t.sent.small - sm, 2u);   // 1, 499 (0 counts nowhere)
  EXPECT_EQ(t.sent.medium - md, 2u);  // 500, 899
  EXPECT_EQ(t.sent.large - lg, 2u);   // 900, 1500
  uint64_t sent = 0, recv = 0;
  // varlo_vpn_get_traffic reports the same totals the counters hold.
  EXPECT_EQ(varlo_vpn_get_traffic(&sent, &recv), 0);
  EXPECT_EQ(sent, t.sent.bytes.load());
  EXPECT_EQ(recv - r0, 40u);
}

}  // namespace
