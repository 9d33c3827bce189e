// Single sign-on: the entry and text steps, and the thread against two real
// loopback web applications (plain and TLS, gwsim's), reached through the
// seam that stands for the socket proxy's TCP entries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw_webapps.h"
#include "http/proxy_conn.h"
#include "l3vpn.h"
#include "log.h"
#include "login/aaa_rules.h"
#include "login/sso.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"
#include "vpn_errors.h"

using velmora::copy_field;
using velmora::sso_cookie_record;
using velmora::sso_entry;
using velmora::sso_target;

namespace {

// ---------------------------------------------------------------- text steps

TEST(SsoText, ParseEntry) {
  // want lists the eight parts of an entry in order: login host, login path, user field, pass
  // field, post host, post path, extra and custom cookies.
  struct Case {
    const char* value;
    sso_entry want;
  };
  // An entry is split at ';' into login URL, user field, pass field, post URL, extra and custom
  // cookies; the last part keeps everything after it, semicolons included. The login path defaults
  // to "/". A scheme other than http or https, or a URL with a space or CR/LF, leaves that URL's
  // host and path empty, and missing parts stay empty.
  const Case cases[] = {
      {"https://h:8443/login;user;pass;https://h:8443/post",
       {"https://h:8443", "/login", "user", "pass", "https://h:8443", "/post", "", ""}},
      {"HTTP://App.Test;u;p;http://app.test/a/b?x=1;lang=en;c1=v1; c2=v2",
       {"HTTP://App.Test", "/", "u", "p", "http://app.test", "/a/b?x=1", "lang=en", "c1=v1; c2=v2"}},
      {"ftp://h/login;u;p;https://h/post", {"", "", "u", "p", "https://h", "/post", "", ""}},
      {"http://h/a b;u;p;http://h/\r\nX: y", {"", "", "u", "p", "", "", "", ""}},
      {"https://h/login;u", {"https://h", "/login", "u", "", "", "", "", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    sso_entry e = velmora::sso_parse_entry(c.value);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(e.login_host, c.want.login_host);
    EXPECT_EQ(e.login_path, c.want.login_path);
    EXPECT_EQ(e.user_field, c.want.user_field);
    EXPECT_EQ(e.pass_field, c.want.pass_field);
    EXPECT_EQ(e.post_host, c.want.post_host);
    EXPECT_EQ(e.post_path, c.want.post_path);
    EXPECT_EQ(e.extra, c.want.extra);
    EXPECT_EQ(e.custom_cookies, c.want.custom_cookies);
  }
}

// Scheme case is ignored, and the default ports are 443 for https and 80 for http. A port must be
// plain digits in 1..65535, so 0, 65536, "+80", "abc" or nothing after the colon are rejected. So
// are an empty host, a '%' in the host, another scheme and a missing scheme.
TEST(SsoText, ParseTarget) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* name;
    int port;
  };
  const Case cases[] = {
      {"https://h:8443", true, true, "h", 8443},
      {"HTTPS://h", true, true, "h", 443},
      {"http://10.200.0.1", true, false, "10.200.0.1", 80},
      {"http://h:65535", true, false, "h", 65535},
      {"http://h:0", false, false, "", 0},
      {"http://h:99999", false, false, "", 0},
      {"http://h:65536", false, false, "", 0},
      {"http://h:abc", false, false, "", 0},
      {"http://h:", false, false, "", 0},
      {"http://h:+80", false, false, "", 0},
      {"http://:80", false, false, "", 0},
      {"http://", false, false, "", 0},
      {"http://a%20b", false, false, "", 0},
      {"ftp://h", false, false, "", 0},
      {"h:80", false, false, "", 0},
  };
  for (const auto& c : cases) {
    sso_target t;
    SCOPED_TRACE(c.text);
    ASSERT_EQ(velmora::sso_parse_target(c.text, t), c.ok);
    // t is only compared when parsing succeeded.
    if (!c.ok) continue;
    EXPECT_EQ(t.tls, c.tls);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.port, c.port);
  }
}

// Only the typed user and password values are percent-encoded (space %20, & %26, + %2B, % %25, =
// %3D). The field names, such as "u$er", and the extra text are copied as they are, with extra
// appended after '&'.
TEST(SsoText, FormEncodesOnlyTheUserValues) {
  sso_entry e;
  e.user_field = "u$er";
  e.pass_field = "pw";
  EXPECT_EQ(velmora::sso_form(e, "a b", "p&w+1"), "u$er=a%20b&pw=p%26w%2B1");
  e.extra = "lang=en&x=%41";
  EXPECT_EQ(velmora::sso_form(e, "demo", "100%=ok"), "u$er=demo&pw=100%25%3Dok&lang=en&x=%41");
}

// Each page cookie is cut after its first ';' ("a=1; Path=/" becomes "a=1;"), and a cookie with no
// ';' gets "; " added. So {"a=1; Path=/", "b=2"} gives "a=1;b=2; ". The custom cookies follow,
// with CR and LF removed.
TEST(SsoText, CookieText) {
  struct Case {
    std::vector<sso_cookie_record> page;
    const char* custom;
    const char* want;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{}, "c=1", "c=1"},
      {{{"h", "a=1; Path=/"}}, "", "a=1;"},
      {{{"h", "a=1; Path=/"}, {"h", "b=2"}}, "", "a=1;b=2; "},
      {{{"h", "a=1; Path=/"}}, "c=1", "a=1;c=1"},
      {{{"h", "b=2"}}, "c=1", "b=2; c=1"},
      {{{"h", "a=1"}}, "c=1\r\nX: y", "a=1; c=1X: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::sso_cookie_text(c.page, c.custom), c.want) << c.want;
}

// Only header lines before the blank line count. The name must be exactly Set-Cookie, in any case,
// so X-Set-Cookie is skipped. Whitespace after the colon is dropped, and a Set-Cookie with an
// empty value yields nothing.
TEST(SsoText, SetCookieLinesOfTheHeadOnly) {
  const std::string resp =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie:\t b=2\r\nX-Set-Cookie: no=1\r\nSet-Cookie: "
      "\r\n\r\nSet-Cookie: body=1\r\n";
  EXPECT_EQ(velmora::sso_set_cookies(resp), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_TRUE(velmora::sso_set_cookies("HTTP/1.1 200 OK\r\n\r\n").empty());
}

// ---------------------------------------------------------------- the thread

struct Report {
  // The mutex guards every field, because the callback fills them on the single sign-on thread
  // while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // -1 marks that no report has arrived yet; a report with no cookies sets 0.
  int in_len = -1;
  std::vector<sso_cookie_record> cookies;
};
// Set in SetUp and cleared in TearDown; the callback ignores reports while it is null.
Report* g_report = nullptr;

// Handles only VPN_CB_SSO: it reads in as an array of vpn_sso_cookie records, in_len /
// sizeof(vpn_sso_cookie) of them, copies each host and cookie, then wakes wait_report. It always
// answers 0.
int test_callback(int code, int, const void* in, int in_len, void*, int*) {
  if (code != VPN_CB_SSO || !g_report) return 0;
  std::lock_guard<std::mutex> g(g_report->mu);
  ++g_report->calls;
  g_report->in_len = in_len;
  const auto* list = static_cast<const vpn_sso_cookie*>(in);
  // The null check skips copying when in is null, whatever in_len says.
  for (std::size_t i = 0; in && i < static_cast<std::size_t>(in_len) / sizeof(vpn_sso_cookie); ++i)
    g_report->cookies.push_back({list[i].host, list[i].cookie});
  g_report->cv.notify_all();
  return 0;
}

std::vector<std::string> g_lines;
std::mutex g_lines_mu;
// Receives every log line while installed in SetUp, so logged() can search the whole run.
void capture_line(int, const char* line) {
  std::lock_guard<std::mutex> g(g_lines_mu);
  g_lines.emplace_back(line);
}
bool logged(const std::string& text) {
  std::lock_guard<std::mutex> g(g_lines_mu);
  for (const auto& l : g_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A plain GET to 127.0.0.1:port with a Cookie header; the whole answer.
std::string http_get(int port, const std::string& path, const std::string& cookie) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The 5-second receive timeout ends the read loop if the application keeps the connection open
  // after answering.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // When the connection fails, the answer is empty, so the callers' find() checks fail instead of
  // hanging.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: apps.test\r\nCookie: " + cookie + "\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return out;
}

class SsoThread : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::reset_seams();
    velmora::sso_clear_entries();
    {
      std::lock_guard<std::mutex> g(g_lines_mu);
      g_lines.clear();
    }
    log_set_line_callback(capture_line);
    varlo_vpn_set_log_level(0, 0);

    gwsim::GwConfig cfg = gwsim::default_config();
    cfg.cert_file = testtls::shared_pki().path("server.pem");
    cfg.key_file = testtls::shared_pki().path("server.key");
    cfg.users = {{"demo", "p&w+1", ""}};
    cfg.webapps.enabled = true;
    cfg.webapps.listen = "127.0.0.1";
    // Port 0 lets the system choose; the seam reads the real ports back from apps_.
    cfg.webapps.http_port = 0;
    cfg.webapps.tls_port = 0;
    apps_ = std::make_unique<gwsim::WebApps>(cfg);
    std::string err;
    ASSERT_TRUE(apps_->start(err)) << err;

    // apps.test:80 is the plain application, apps.test:443 the TLS one.
    velmora::seams().sso.tcp_entry_create = [this](const std::string& host, std::uint16_t port,
                                                   std::uint32_t* addr, std::uint16_t* local_port) {
      ++creates_;
      // Any host other than apps.test fails as ERR_UNKNOWN_HOST, and the output parameters are
      // left untouched.
      if (host != "apps.test") return static_cast<int>(ERR_UNKNOWN_HOST);
      *addr = htonl(INADDR_LOOPBACK);
      *local_port = static_cast<std::uint16_t>(port == 443 ? apps_->tls_port() : apps_->http_port());
      return 0;
    };
    // Only counts closes, so the tests can compare them with creates_.
    velmora::seams().sso.tcp_entry_close = [this](std::uint32_t, std::uint16_t) {
      ++closes_;
      return 0;
    };

    l3vpn_session& s = l3vpn_instance().sess;
    s.flags = 0;
    s.callback = test_callback;
    copy_field(s.user, "demo");
    copy_field(s.password, "p&w+1");
    g_report = &report_;
  }

  // The thread is stopped before the applications are stopped and the report pointer and session
  // credentials are cleared.
  void TearDown() override {
    (void)velmora::sso_stop();
    apps_->stop();
    g_report = nullptr;
    l3vpn_instance().sess.callback = nullptr;
    l3vpn_instance().sess.user[0] = '\0';
    l3vpn_instance().sess.password[0] = '\0';
    velmora::sso_clear_entries();
    velmora::reset_seams();
  }

  // Waits for the report (at most 20 s); false when none came.
  bool wait_report() {
    std::unique_lock<std::mutex> l(report_.mu);
    // The predicate also covers a report that arrived before this wait began.
    return report_.cv.wait_for(l, std::chrono::seconds(20), [&] { return report_.calls > 0; });
  }
  // Waits until the thread ended by itself (at most 20 s).
  static bool wait_ended() {
    // At most 200 polls of 100 ms, which gives the 20-second limit.
    for (int i = 0; i < 200 && velmora::sso_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !velmora::sso_running();
  }
  // Returns copies of the recorded requests with the given HTTP method, in the order the
  // applications recorded them.
  std::vector<gwsim::WebAppRequest> requests(const char* method) const {
    std::vector<gwsim::WebAppRequest> out;
    for (auto& r : apps_->requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::string cookie_of(const std::string& host, const std::string& name) {
    std::lock_guard<std::mutex> g(report_.mu);
    for (const auto& c : report_.cookies)
      if (c.host == host && c.cookie.rfind(name + "=", 0) == 0) return c.cookie.substr(0, c.cookie.find(';'));
    return {};
  }

  std::unique_ptr<gwsim::WebApps> apps_;
  // Atomic because the seams run on the single sign-on thread.
  std::atomic<int> creates_{0}, closes_{0};
  Report report_;
};

TEST_F(SsoThread, LogsInToPlainAndTlsApplicationsAndReportsTheirCookies) {
  velmora::sso_add_entry("http://apps.test/login;user;pass;http://apps.test/login");
  // The empty sixth part leaves extra empty, so custom=1 lands in the custom cookies.
  velmora::sso_add_entry("https://apps.test/login;user;pass;https://apps.test/login;;custom=1");
  ASSERT_EQ(velmora::sso_start(), 0);
  ASSERT_TRUE(wait_report());
  ASSERT_TRUE(wait_ended());
  // The entry list is empty once the thread has run it.
  EXPECT_EQ(velmora::sso_entry_count(), 0u);

  // Both forms carried the password encoded, the login page's cookie and the
  // application's own name and port.
  auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.body, "user=demo&pass=p%26w%2B1");
    EXPECT_NE(p.cookie.find("wa_pre="), std::string::npos) << p.cookie;
    EXPECT_EQ(p.host, p.tls ? "apps.test:443" : "apps.test:80");
  }
  // Newest entry first: the TLS application, with its custom cookie.
  EXPECT_TRUE(posts[0].tls);
  EXPECT_NE(posts[0].cookie.find("custom=1"), std::string::npos) << posts[0].cookie;
  EXPECT_FALSE(posts[1].tls);

  // The report: session cookies of both hosts, the login pages' cookies, the
  // custom cookie under the post host.
  {
    std::lock_guard<std::mutex> g(report_.mu);
    // Both entries are reported together in one callback.
    EXPECT_EQ(report_.calls, 1);
    // in_len is 16 bytes per reported record.
    EXPECT_EQ(report_.in_len, static_cast<int>(report_.cookies.size() * 16));
    EXPECT_EQ(report_.cookies.size(), 5u);
  }
  EXPECT_FALSE(cookie_of("https://apps.test", "wa_pre").empty());
  EXPECT_FALSE(cookie_of("http://apps.test", "wa_pre").empty());
  EXPECT_FALSE(cookie_of("https://apps.test", "custom").empty());

  // The reported session cookies are live: a browser request with them is
  // recognised by the application.
  for (const char* host : {"http://apps.test", "https://apps.test"}) {
    const std::string session = cookie_of(host, "wa_session");
    ASSERT_FALSE(session.empty()) << host;
    EXPECT_NE(http_get(apps_->http_port(), "/whoami", session).find("session: demo"), std::string::npos);
  }
  // A cookie the application never issued is answered as no session.
  EXPECT_NE(http_get(apps_->http_port(), "/whoami", "wa_session=forged").find("session: none"), std::string::npos);
  // Every socket proxy entry taken was given back.
  EXPECT_EQ(creates_.load(), 4);
  EXPECT_EQ(closes_.load(), 4);
}

TEST_F(SsoThread, ApplicationsAreNeverReachedThroughTheOutsideProxy) {
  // An outside proxy where nothing listens: a connection through it fails.
  ASSERT_EQ(varlo_vpn_set_outside_proxy(1, "127.0.0.1", 9, "", "", ""), 0);
  velmora::sso_add_entry("https://apps.test/login;user;pass;https://apps.test/login");
  ASSERT_EQ(velmora::sso_start(), 0);
  const bool reported = wait_report();
  // Reset before the assertions, so a failure cannot leave the outside proxy set for later tests.
  velmora::proxy::reset_outside_proxy();
  ASSERT_TRUE(reported);
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(cookie_of("https://apps.test", "wa_session").empty());
}

// With the placeholder as the password, no application is contacted, yet a report with no cookies
// is still sent.
TEST_F(SsoThread, PlaceholderPasswordRunsNoEntryAndReportsNothing) {
  copy_field(l3vpn_instance().sess.password, velmora::DEVICE_PLACEHOLDER);
  velmora::sso_add_entry("http://apps.test/login;user;pass;http://apps.test/login");
  ASSERT_EQ(velmora::sso_start(), 0);
  ASSERT_TRUE(wait_report());
  ASSERT_TRUE(wait_ended());
  std::lock_guard<std::mutex> g(report_.mu);
  EXPECT_EQ(report_.in_len, 0);
  EXPECT_TRUE(report_.cookies.empty());
  EXPECT_TRUE(apps_->requests().empty());
  EXPECT_EQ(creates_.load(), 0);
}

// With no entries, sso_start reports at once on the calling thread, and sso_stop then finds
// nothing running.
TEST_F(SsoThread, EmptyListReportsAtOnceWithoutAThread) {
  ASSERT_EQ(velmora::sso_start(), 0);
  EXPECT_FALSE(velmora::sso_running());
  std::lock_guard<std::mutex> g(report_.mu);
  EXPECT_EQ(report_.calls, 1);
  EXPECT_EQ(report_.in_len, 0);
  EXPECT_EQ(velmora::sso_stop(), ERR_NOT_RUNNING);
}

TEST_F(SsoThread, ApplicationWithoutCookieIsLoggedAndTheNextEntryRuns) {
  // Entries run newest first: the one without a cookie, then a broken one,
  // then the good one.
  velmora::sso_add_entry("http://apps.test/login;user;pass;http://apps.test/login");
  // Port 99999 fails parsing, so this entry makes no request and only logs.
  velmora::sso_add_entry("http://apps.test:99999/login;user;pass;http://apps.test:99999/login");
  velmora::sso_add_entry("http://apps.test/nocookie;user;pass;http://apps.test/nocookie");
  ASSERT_EQ(velmora::sso_start(), 0);
  ASSERT_TRUE(wait_report());
  ASSERT_TRUE(wait_ended());
  EXPECT_TRUE(logged("do sso for http://apps.test: cookie not found"));
  EXPECT_TRUE(logged("do sso, failed to parse post host [http://apps.test:99999]"));
  EXPECT_FALSE(cookie_of("http://apps.test", "wa_session").empty());
  auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  // Newest first: /nocookie posts first, then /login; the broken entry posts nothing.
  EXPECT_EQ(posts[0].path, "/nocookie");
  EXPECT_EQ(posts[1].path, "/login");
}

TEST_F(SsoThread, StopWhileReadingTheLoginPageEndsWithoutReport) {
  // Both schemes share one fixture, so the check below means no report arrived in either pass.
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    velmora::sso_add_entry(std::string(scheme) + "://apps.test/slow;user;pass;" + scheme + "://apps.test/login");
    ASSERT_EQ(velmora::sso_start(), 0);
    // A second start while the thread runs is refused.
    EXPECT_EQ(velmora::sso_start(), ERR_ALREADY_RUNNING);
    // Wait until the application holds the request.
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
      // scheme[4] is 's' for "https" and the terminator for "http", which tells which application
      // should hold /slow.
      for (auto& r : apps_->requests()) held = held || (r.path == "/slow" && r.tls == (scheme[4] == 's'));
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora::sso_stop(), 0);
    // Stopping must not wait for the /slow answer to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(velmora::sso_running());
    EXPECT_TRUE(requests("POST").empty());
    std::lock_guard<std::mutex> g(report_.mu);
    EXPECT_EQ(report_.calls, 0);
  }
  // Entries taken before the stop were given back in both passes.
  EXPECT_EQ(creates_.load(), closes_.load());
}

TEST_F(SsoThread, FailedThreadCreationAnswersAtOnce) {
  velmora::sso_add_entry("http://apps.test/login;user;pass;http://apps.test/login");
  // Makes thread creation fail, to check that sso_start returns the error without hanging.
  velmora::seams().sso.fail_thread_create = true;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(velmora::sso_start(), ERR_THREAD_CREATE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(velmora::sso_running());
  EXPECT_TRUE(logged("create sso thread failed."));
  EXPECT_EQ(velmora::sso_stop(), ERR_NOT_RUNNING);
}

TEST_F(SsoThread, DispatcherStartsAndStopsThroughItsHooks) {
  ASSERT_NE(l3vpn_hooks().sso_start, nullptr);
  ASSERT_NE(l3vpn_hooks().sso_stop, nullptr);
  // Only single sign-on answers the dispatcher here.
  const l3vpn_hook_table saved = l3vpn_hooks();
  l3vpn_hook_table& h = l3vpn_hooks();
  // With the other hooks null, only single sign-on acts on the connect and disconnect callbacks.
  h.http_proxy_start = h.http_proxy_stop = h.http_proxy_wait = nullptr;
  h.sock_proxy_start = h.sock_proxy_stop = h.sock_proxy_wait = nullptr;
  h.side_l4_start = h.side_l4_stop = h.stack_netif_remove = nullptr;
  h.stack_netif_up = nullptr;
  velmora::sso_add_entry("http://apps.test/slow;user;pass;http://apps.test/login");
  l3vpn_instance().sess.flags = VPN_FLAG_HTTP_PROXY;
  // A failed single sign-on start does not turn the connection into a failure.
  velmora::seams().sso.fail_thread_create = true;
  // A failed single sign-on start still leaves the connected callback returning 0.
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 0);
  velmora::seams().sso.fail_thread_create = false;
  velmora::sso_add_entry("http://apps.test/slow;user;pass;http://apps.test/login");
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 0);
  EXPECT_TRUE(velmora::sso_running());
  // The disconnect callback stops the running thread.
  EXPECT_EQ(vpncallback(VPN_CB_DISCONNECTED, 0), 0);
  EXPECT_FALSE(velmora::sso_running());
  l3vpn_instance().sess.flags = 0;
  h = saved;
}

}  // namespace
