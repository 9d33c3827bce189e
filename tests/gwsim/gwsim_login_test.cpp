// gwsim's TLS listener and login pages, driven by a plain TLS client.
#include <gtest/gtest.h>

#include "gwsim_fixture.h"

using namespace gwsim;
using namespace gwtest;

// Each case starts its own gateway in one TLS mode and connects with one protocol version. A
// mismatch must fail the handshake, and an accepted connection must report the client's version,
// where TLSv1 is OpenSSL's name for 1.0.
TEST(GwTls, ProtocolVersionsOffered) {
  struct Case {
    TlsMode server;
    Ver client;
    bool ok;
  } cases[] = {
      {TlsMode::V12, Ver::V12, true},  {TlsMode::V12, Ver::V10, false}, {TlsMode::V10, Ver::V10, true},
      {TlsMode::V10, Ver::V12, false}, {TlsMode::Any, Ver::V12, true},  {TlsMode::Any, Ver::V10, true},
  };
  for (const auto& c : cases) {
    GwConfig cfg = default_config();
    cfg.tls = c.server;
    auto gw = start_gw(cfg);
    ASSERT_TRUE(gw);
    TlsClient cl;
    bool ok = cl.connect(gw->port(), c.client);
    EXPECT_EQ(ok, c.ok) << "server " << int(c.server) << " client " << int(c.client);
    if (ok) {
      EXPECT_STREQ(SSL_get_version(cl.ssl()), c.client == Ver::V12 ? "TLSv1.2" : "TLSv1");
      // The connection serves requests after the handshake.
      EXPECT_EQ(cl.request(get("/prx/000/http/localhost/vo_welcome.js")).rfind("HTTP/1.1 200 OK", 0), 0u);
    }
  }
}

// The gateway both asks for a client certificate and needs the marker hello. It is tried once with
// a plain TLS client and once with a client that sends the marker before its handshake.
TEST(GwTls, ClientCertificateRequestAndMarkerHello) {
  GwConfig cfg = default_config();
  cfg.request_client_cert = true;
  cfg.need_ffff = true;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  EXPECT_NE(gw->cert_pem().find("BEGIN CERTIFICATE"), std::string::npos);

  TlsClient plain;
  ASSERT_TRUE(plain.connect(gw->port()));
  EXPECT_TRUE(plain.cert_requested());
  // Without the marker hello the site answers with the error page 90.
  std::string r = plain.request(get("/prx/000/http/localhost/vo_welcome.js"));
  EXPECT_NE(r.find("<TITLE>SSL Error pages<"), std::string::npos);
  EXPECT_NE(r.find("<p>ErrorCode: 90"), std::string::npos);

  // With it, the marker record is taken off the stream and the handshake
  // that follows on the same socket succeeds.
  TlsClient marked;
  // The order matters: a plain TCP connect, then the marker record, then the TLS handshake on that
  // same socket.
  ASSERT_TRUE(marked.tcp_connect(gw->port()));
  ASSERT_TRUE(marked.send_marker_hello());
  ASSERT_TRUE(marked.tls_on_socket());
  r = marked.request(get("/prx/000/http/localhost/vo_welcome.js"));
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(r.find("ErrorCode"), std::string::npos);
}

// Adds a second method with one extra step beside the default localdb method and turns rank on.
// The alias path must then redirect to the login page, and the login script must list both
// methods.
TEST(GwLogin, AliasPageAndLoginScript) {
  GwConfig cfg = default_config();
  cfg.alias = "corp";
  AaaMethod two;
  two.name = "radius2";
  two.method_disp = "Radius (radius_save_pwd)";
  two.authtype = 8;
  two.steps.push_back({"otp", "One-time code", 3, 2});
  cfg.methods.push_back(two);
  cfg.rank_on = true;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));

  std::string r = c.request(get("/corp"));
  EXPECT_EQ(r.rfind("HTTP/1.1 302", 0), 0u) << r;
  // The Location may be a whole URL, so only the part from /prx on is compared.
  EXPECT_EQ(header_value(r, "Location").substr(header_value(r, "Location").find("/prx")),
            "/prx/000/http/localhost/login");
  std::string pre = session_cookie(r);
  ASSERT_EQ(pre.rfind("VOsession=", 0), 0u);
  // A site cookie is not a session yet: no '+' in it.
  EXPECT_EQ(pre.find('+'), std::string::npos);

  r = c.request(get("/prx/000/http/localhost/vo_login.js", pre + ";"));
  ASSERT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(r.find("var _VO_aaa_rank_on = \"true\";"), std::string::npos);
  auto m = r.find("var _VO_aaa_method = [");
  ASSERT_NE(m, std::string::npos);
  // The method list is cut from its declaration up to the first "];" after it.
  std::string list = r.substr(m, r.find("];", m) - m);
  EXPECT_NE(list.find("\"name\":\"localdb\""), std::string::npos);
  EXPECT_NE(list.find("\"name\":\"radius2\""), std::string::npos);
  EXPECT_NE(list.find("\"method_disp\":\"Radius (radius_save_pwd)\""), std::string::npos);
  EXPECT_NE(list.find("\"multisteps\":[{\"authtype\":3,\"action\":2,\"authserver\":\"otp\""), std::string::npos);
  // Every statement of the script is a _VO_ variable.
  std::size_t pos = r.find("\r\n\r\n") + 4, count = 0;
  while ((pos = r.find("var ", pos)) != std::string::npos) {
    EXPECT_EQ(r.compare(pos + 4, 4, "_VO_"), 0);
    pos += 4;
    ++count;
  }
  EXPECT_GE(count, 10u);

  // A path that is neither the alias nor a /prx page gets 404.
  EXPECT_EQ(c.request(get("/other")).rfind("HTTP/1.1 404", 0), 0u);
}

// Each form goes on a fresh connection: the first, second and last succeed and the other three
// fail, which the counters check afterwards.
TEST(GwLogin, AnswersToTheLoginForm) {
  GwConfig cfg = default_config();
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  struct Case {
    const char* form;
    bool ok;
    const char* msg;
  } cases[] = {
      {"method=localdb&uname=demo&pwd=demo123&pwd1=&pwd2=&deviceid=&device_name=&hardwareid=", true, nullptr},
      {"method=&uname=demo&pwd=demo123", true, nullptr},  // the only method
      {"method=localdb&uname=demo&pwd=wrong", false, "var _VO_msg_id = 301;"},
      {"method=localdb&uname=nobody&pwd=demo123", false, "var _VO_msg_id = 301;"},
      {"method=other&uname=demo&pwd=demo123", false, "var _VO_msg_id = 301;"},
      {"method=localdb&uname=demo&pwd=demo%31%32%33", true, nullptr},  // escapes decoded
  };
  for (const auto& cs : cases) {
    TlsClient c;
    ASSERT_TRUE(c.connect(gw->port()));
    std::string r = c.request(post_login(cs.form));
    if (cs.ok) {
      EXPECT_EQ(r.rfind("HTTP/1.1 302", 0), 0u) << cs.form;
      std::string loc = header_value(r, "Location");
      EXPECT_EQ(loc.substr(loc.find("/prx")), "/prx/000/http/localhost/welcome");
      std::string ck = session_cookie(r);
      EXPECT_EQ(ck.rfind("VOsession=", 0), 0u);
      EXPECT_NE(ck.find('+'), std::string::npos);
      // The session cookie is the first VOsession in the answer.
      EXPECT_EQ(r.find("VOsession"), r.find("Set-Cookie: VOsession") + 12);
      EXPECT_NE(r.find("Set-Cookie: role_names="), std::string::npos);
      // The welcome page greets the session's user.
      EXPECT_NE(c.request(get("/prx/000/http/localhost/welcome", ck)).find("Welcome, demo"), std::string::npos);
    } else {
      EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << cs.form;
      EXPECT_EQ(header_value(r, "Location"), "");
      EXPECT_EQ(session_cookie(r), "");
      EXPECT_NE(r.find(cs.msg), std::string::npos) << r;
    }
  }
  EXPECT_EQ(gw->stats().logins_ok, 3u);
  EXPECT_EQ(gw->stats().logins_failed, 3u);

  // Refusals on demand carry their message id, then logins work again.
  gw->refuse_logins(1, 560);
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  EXPECT_NE(c.request(post_login("method=localdb&uname=demo&pwd=demo123")).find("var _VO_msg_id = 560;"),
            std::string::npos);
  EXPECT_NE(session_cookie(c.request(post_login("method=localdb&uname=demo&pwd=demo123"))), "");
}

// The logout counter rises on each logout, even for a session already ended. A tunnel request that
// then uses the ended cookie gets a redirect.
TEST(GwLogin, LogoutEndsTheSession) {
  auto gw = start_gw(default_config());
  ASSERT_TRUE(gw);
  std::string ck = login(gw->port());
  ASSERT_FALSE(ck.empty());
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  EXPECT_EQ(c.request(get("/prx/000/http/localhost/logout", ck)).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(gw->stats().logouts, 1u);
  // A second logout of the same session still gets a whole answer.
  EXPECT_EQ(c.request(get("/prx/000/http/localhost/logout", ck)).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(gw->stats().logouts, 2u);
  std::string r = c.request(tunnel_request(ck));
  EXPECT_EQ(r.rfind("HTTP/1.1 302 Redirect", 0), 0u) << r;
}

// With kestrel set, the test expects the request for the login script to come back empty.
TEST(GwLogin, KestrelClosesOnTheLoginScript) {
  GwConfig cfg = default_config();
  cfg.kestrel = true;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  EXPECT_EQ(c.request(get("/prx/000/http/localhost/vo_login.js")), "");
}

TEST(GwLogin, SslErrorPage) {
  GwConfig cfg = default_config();
  // The configured code appears in the error page, which is served in place of the login script.
  cfg.ssl_error_code = 904;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  std::string r = c.request(get("/prx/000/http/localhost/vo_login.js"));
  EXPECT_NE(r.find("SSL Error pages"), std::string::npos);
  EXPECT_NE(r.find("ErrorCode: 904</p>"), std::string::npos);
}

// Each malformed request gets its own connection and its own status. The login at the end shows
// the gateway still serves after all of them.
TEST(GwLogin, BadRequestsGetAnErrorAndTheServerGoesOn) {
  auto gw = start_gw(default_config());
  ASSERT_TRUE(gw);
  struct Case {
    std::string req;
    const char* status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"POST /prx/000/http/localhost/login HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n", "HTTP/1.1 413"},
      {"POST /prx/000/http/localhost/login HTTP/1.1\r\nContent-Length: 7\r\n\r\npwd=%zz", "HTTP/1.1 400"},
      {"DELETE /x HTTP/1.1\r\n\r\n", "HTTP/1.1 405"},
      {"GET /x HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& cs : cases) {
    TlsClient c;
    ASSERT_TRUE(c.connect(gw->port()));
    EXPECT_EQ(c.request(cs.req).rfind(cs.status, 0), 0u) << cs.req.substr(0, 60);
  }
  EXPECT_FALSE(login(gw->port()).empty());
}

TEST(GwLogin, DelayedAnswers) {
  auto gw = start_gw(default_config());
  ASSERT_TRUE(gw);
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  // The delay is set after the handshake, so only the answer to the request is timed, and it must
  // take at least 300 ms.
  gw->set_delay_ms(300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.request(get("/prx/000/http/localhost/vo_welcome.js")).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}
