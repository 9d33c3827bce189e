// Connect and log in against the simulated gateway over real TLS.
#include <gtest/gtest.h>

#include <memory>

#include "gw_server.h"
#include "http/common.h"
#include "login/aaa.h"
#include "text_util.h"
#include "tls_peer.h"

using velmora::copy_field;

namespace {

// Test wrapper that owns one simulated gateway for its lifetime: the constructor configures and
// starts it, the destructor stops it, so each scope gets a gateway and tears it down on exit.
struct Gateway {
  std::unique_ptr<gwsim::GwServer> srv;
  explicit Gateway(gwsim::GwConfig cfg) {
    // Port 0 gives each gateway its own listening port, which port() reads back from the server
    // for the client session.
    cfg.port = 0;
    // The test certificates: quick to load, and signed by the test CA.
    if (cfg.cert_file.empty()) {
      cfg.cert_file = testtls::shared_pki().path("server.pem");
      cfg.key_file = testtls::shared_pki().path("server.key");
    }
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    std::string err;
    // The outcome is kept in started because an EXPECT in a constructor cannot abort the test;
    // callers ASSERT on it before connecting.
    started = srv->start(err);
    EXPECT_TRUE(started) << err;
  }
  ~Gateway() { srv->stop(); }
  int port() const { return srv->port(); }
  bool started = false;
};

// Replaces the default method list with one method per given name, each shown under its own name
// and with authtype 1; with no argument the gateway offers only "localdb".
gwsim::GwConfig base(std::vector<std::string> methods = {"localdb"}) {
  gwsim::GwConfig c = gwsim::default_config();
  c.methods.clear();
  for (const auto& n : methods) {
    gwsim::AaaMethod m;
    m.name = n;
    m.method_disp = n;
    m.authtype = 1;
    c.methods.push_back(m);
  }
  return c;
}

std::unique_ptr<l3vpn_session> demo_session(int port, const char* pwd = "demo123") {
  auto s = std::make_unique<l3vpn_session>();
  copy_field(s->host, "127.0.0.1");
  s->port = port;
  copy_field(s->user, "demo");
  copy_field(s->password, pwd);
  copy_field(s->devname, "box");
  copy_field(s->user_agent, "tunpilot-test");
  return s;
}

}  // namespace

// Each case gets a fresh gateway, so the server's stats start at zero and logins_ok is exactly 1
// after one successful login.
TEST(GwsimLogin, LoginOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> methods;
    bool rank_on;
    const char* method;
    const char* password;
    // A nonzero value turns on the refuse_login fault with that message id; message 560 is
    // expected to surface as ERR_ACCOUNT_LOCKED.
    int refuse_msg;  // 0: none
    int want;
  };
  const Case cases[] = {
      {"one method", {"localdb"}, false, "", "demo123", 0, 0},
      {"chosen among several", {"ldap", "localdb", "radius"}, false, "localdb", "demo123", 0, 0},
      {"rank on, gateway chooses", {"localdb"}, true, "nosuch", "demo123", 0, 0},
      {"several, none named", {"ldap", "localdb"}, false, "", "demo123", 0, ERR_CHOOSE_METHOD},
      {"wrong password", {"localdb"}, false, "", "wrong", 0, ERR_LOGIN_FAILED},
      {"account locked", {"localdb"}, false, "", "demo123", 560, ERR_ACCOUNT_LOCKED},
  };
  for (const auto& c : cases) {
    auto cfg = base(c.methods);
    cfg.rank_on = c.rank_on;
    if (c.refuse_msg) {
      cfg.faults.refuse_login = 1;
      cfg.faults.refuse_login_msg_id = c.refuse_msg;
    }
    Gateway gw(cfg);
    ASSERT_TRUE(gw.started);
    auto s = demo_session(gw.port(), c.password);
    copy_field(s->method, c.method);
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    if (c.want == 0) {
      // The first 10 characters are exactly "VOsession=", so this checks the cookie begins with
      // the session cookie name.
      EXPECT_EQ(std::string_view(s->cookie).substr(0, 10), "VOsession=") << c.what;
      EXPECT_TRUE(velmora::cookie_has_session(s->cookie)) << c.what;
      EXPECT_EQ(s->server_type, 2u) << c.what;
      EXPECT_STREQ(s->login.role_names, "users") << c.what;
      EXPECT_EQ(gw.srv->stats().logins_ok, 1u) << c.what;
    }
    close_connection(*s);
  }
}

// Two scoped blocks, so the first gateway is stopped before the second one starts.
TEST(GwsimLogin, KestrelTls10AndLogout) {
  {
    auto cfg = base();
    cfg.kestrel = true;
    Gateway gw(cfg);
    auto s = demo_session(gw.port());
    ASSERT_EQ(gw_connect_and_login(*s), 0);
    EXPECT_EQ(s->server_type, 1u);
    close_connection(*s);
    // A Kestrel gateway is told twice.
    EXPECT_EQ(logout_vpn_server(*s), 0);
    EXPECT_EQ(s->error, 0);
    EXPECT_EQ(gw.srv->stats().logouts, 2u);
  }
  {
    auto cfg = base();
    cfg.tls = gwsim::TlsMode::V10;
    Gateway gw(cfg);
    auto s = demo_session(gw.port());
    ASSERT_EQ(gw_connect_and_login(*s), 0);
    // TLS1_VERSION as the negotiated version shows the client completed a TLS 1.0 handshake when
    // the gateway offered nothing newer.
    EXPECT_EQ(SSL_version(s->ssl), TLS1_VERSION);
    close_connection(*s);
    EXPECT_EQ(logout_vpn_server(*s), 0);
    // A non-Kestrel gateway (server_type 2 in the login tests) receives a single logout.
    EXPECT_EQ(gw.srv->stats().logouts, 1u);
  }
}

// One gateway, which requests a client certificate and trusts ca.pem, serves all the client
// certificate and server verification cases.
TEST(GwsimLogin, ClientCertificateAndServerVerification) {
  const auto& pki = testtls::shared_pki();
  auto cfg = base();
  cfg.request_client_cert = true;
  cfg.client_ca_file = pki.path("ca.pem");
  Gateway gw(cfg);
  struct Case {
    const char* what;
    std::string path;
    const char* password;
    int want;
  };
  const Case cases[] = {
      {"pkcs12 without password", pki.path("client_nopass.p12"), "", 0},
      {"pkcs12 with password", pki.path("client_pass.p12"), "secret", 0},
      {"no certificate", "", "", ERR_CLIENT_CERT_REQUIRED},
  };
  for (const auto& c : cases) {
    auto s = demo_session(gw.port());
    // An empty path loads no certificate, which a gateway requesting one turns into
    // ERR_CLIENT_CERT_REQUIRED.
    copy_field(s->cert_path, c.path);
    copy_field(s->cert_password, c.password);
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    close_connection(*s);
    // The loaded certificate is freed after each case, so the next session loads its own.
    free_client_certificate(*s);
  }
  {
    // A certificate the gateway does not trust fails the handshake like any
    // other refusal: the certificate error is for a request that found none.
    auto strict_cfg = base();
    strict_cfg.request_client_cert = true;
    // The gateway trusts only other_ca.pem, so the client certificate signed by the test CA is
    // rejected during the handshake.
    strict_cfg.client_ca_file = pki.path("other_ca.pem");
    Gateway strict(strict_cfg);
    auto s = demo_session(strict.port());
    copy_field(s->cert_path, pki.path("client_nopass.p12"));
    EXPECT_EQ(gw_connect_and_login(*s), ERR_SSL_CONNECT);
    EXPECT_EQ(strict.srv->stats().logins_ok, 0u);
    close_connection(*s);
    free_client_certificate(*s);
  }

  // Verification of the gateway's certificate with a CA file.
  struct VCase {
    const char* what;
    std::string ca;
    const char* domain;
    int want;
  };
  const VCase vcases[] = {
      {"matching ca and name", pki.path("ca.pem"), "localhost", 0},
      {"matching ca, other name", pki.path("ca.pem"), "gw.invalid", ERR_SERVER_CERT_INVALID},
      {"ca that does not match", pki.path("other_ca.pem"), "localhost", ERR_SERVER_CERT_UNTRUSTED},
  };
  for (const auto& c : vcases) {
    auto s = demo_session(gw.port());
    copy_field(s->cert_path, pki.path("client_nopass.p12"));
    copy_field(s->ca_path, c.ca);
    copy_field(s->domain, c.domain);
    // Server verification is turned on here; the client certificate is still loaded because this
    // gateway requests one.
    s->flags = VPN_FLAG_VERIFY_SERVER;
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    close_connection(*s);
    free_client_certificate(*s);
  }
}

// With need_ffff the gateway only serves a reconnect of a logged-in session after the marker
// hello.
TEST(GwsimLogin, MarkerHelloOnReconnectWithSession) {
  auto cfg = base();
  cfg.need_ffff = true;
  Gateway gw(cfg);
  auto s = demo_session(gw.port());
  ASSERT_EQ(gw_connect_and_login(*s), 0);
  close_connection(*s);
  // A reconnect of the logged-in session: the gateway's error page asks for
  // the marker hello, and the client connects again with it.
  ASSERT_EQ(connect_to_server(*s), 0);
  std::string page;
  ASSERT_EQ(download_page(*s, "/prx/000/http/localhost/vo_welcome.js", page), 0);
  // A welcome script without "ErrorCode" shows the second connection was accepted rather than
  // answered with the error page.
  EXPECT_EQ(page.find("ErrorCode"), std::string::npos) << page;
  close_connection(*s);
}

// The alias is configured on both sides; the login must still end with a session cookie.
TEST(GwsimLogin, SiteAliasGivesThePreSessionCookie) {
  auto cfg = base();
  cfg.alias = "corp";
  Gateway gw(cfg);
  auto s = demo_session(gw.port());
  copy_field(s->alias, "corp");
  ASSERT_EQ(gw_connect_and_login(*s), 0);
  EXPECT_TRUE(velmora::cookie_has_session(s->cookie)) << s->cookie;
  EXPECT_EQ(gw.srv->stats().logins_ok, 1u);
  close_connection(*s);
}
