// gwsim's web applications: the pages over plain HTTP and TLS, the login
// form and its session cookie, the user resources document that lists them,
// and their configuration keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gw_config.h"
#include "gwsim_fixture.h"

namespace {

// One plain exchange with 127.0.0.1:port; the whole answer.
std::string plain(int port, const std::string& req) {
  // Any failure gives an empty string; the answer is read until the peer closes or five seconds
  // pass with no data.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Content-Length is the body's byte count, so an empty body gives a valid request with length 0.
std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: app\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value "name=value" of the first Set-Cookie with that name, or empty.
std::string set_cookie(const std::string& resp, const std::string& name) {
  // The key ends in "=" so that a cookie whose name merely starts with name is not matched.
  const std::string key = "Set-Cookie: " + name + "=";
  std::size_t k = resp.find(key);
  if (k == std::string::npos) return {};
  // Skips the 12 characters of "Set-Cookie: ", so the result starts at the name: "Set-Cookie:
  // wa_session=abc; Path=/" gives "wa_session=abc". Without a ';' the find yields npos and the
  // rest of the response is returned.
  k += 12;
  return resp.substr(k, resp.find(';', k) - k);
}

gwsim::GwConfig webapps_config() {
  gwsim::GwConfig cfg = gwsim::default_config();
  // The password has '&' and '+' on purpose, since both must be percent-encoded in a form body.
  cfg.users = {{"demo", "p&w+1", ""}};
  cfg.portal.enabled = true;
  cfg.portal.chunked = false;
  cfg.webapps.enabled = true;
  cfg.webapps.listen = "127.0.0.1";
  cfg.webapps.host = "apps.gwsim.test";
  // Port 0 asks for any free port; tests read the bound ports back through the WebApps accessors.
  cfg.webapps.http_port = 0;
  cfg.webapps.tls_port = 0;
  cfg.webapps.web_acls = {"apps.gwsim.test", "10.200.0.*"};
  return cfg;
}

TEST(GwsimWebApps, LoginFormSetsASessionCookieTheSessionPageRecognises) {
  auto gw = gwtest::start_gw(webapps_config());
  ASSERT_TRUE(gw);
  const gwsim::WebApps* apps = gw->webapps();
  ASSERT_NE(apps, nullptr);
  const int port = apps->http_port();

  const std::string home = plain(port, "GET / HTTP/1.1\r\nHost: app\r\n\r\n");
  EXPECT_EQ(home.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(home.find("<p id=\"app\">plain</p>"), std::string::npos);

  const std::string form = plain(port, "GET /login HTTP/1.1\r\nHost: app\r\n\r\n");
  // GET /login already sets a wa_pre cookie before any credentials are sent.
  EXPECT_FALSE(set_cookie(form, "wa_pre").empty());
  EXPECT_NE(form.find("<form method=\"post\" action=\"/login\">"), std::string::npos);

  struct Case {
    const char* body;
    bool ok;
  };
  // The failing bodies are an invalid escape, an unknown user and an empty form.
  const Case cases[] = {
      {"user=demo&pass=p%26w%2B1", true}, {"user=demo&pass=p&w+1", false},  // unencoded: the password reads "p"
      {"user=demo&pass=%zz", false},      {"user=other&pass=p%26w%2B1", false}, {"", false},
  };
  std::string session;
  for (const auto& c : cases) {
    const std::string resp = plain(port, post("/login", c.body));
    SCOPED_TRACE(c.body);
    EXPECT_EQ(resp.rfind(c.ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 403", 0), 0u) << resp;
    EXPECT_EQ(set_cookie(resp, "wa_session").empty(), !c.ok);
    if (c.ok) session = set_cookie(resp, "wa_session");
  }
  ASSERT_FALSE(session.empty());
  auto whoami = [&](const std::string& cookie) {
    // Another cookie comes first in the header, so the session cookie must be found even when it
    // is not the first one.
    return plain(port, "GET /whoami HTTP/1.1\r\nHost: app\r\nCookie: a=1; " + cookie + "\r\n\r\n");
  };
  EXPECT_NE(whoami(session).find("session: demo"), std::string::npos);
  EXPECT_NE(whoami("wa_session=nope").find("session: none"), std::string::npos);
  EXPECT_NE(plain(port, post("/nocookie", "user=demo")).find("200 OK"), std::string::npos);
  EXPECT_EQ(plain(port, "GET /missing HTTP/1.1\r\nHost: app\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  // A request line without method, path and version gets 400.
  EXPECT_EQ(plain(port, "BAD\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  // The same pages over TLS.
  gwtest::TlsClient t;
  ASSERT_TRUE(t.connect(apps->tls_port()));
  const std::string tls_home = t.request("GET / HTTP/1.1\r\nHost: app\r\n\r\n");
  EXPECT_NE(tls_home.find("<p id=\"app\">tls</p>"), std::string::npos);

  // Every request was recorded, with its body and Cookie header.
  bool seen = false;
  // The raw body is recorded as it arrived, still percent-encoded.
  for (const auto& r : apps->requests())
    if (r.method == "POST" && r.body == "user=demo&pass=p%26w%2B1") seen = true;
  EXPECT_TRUE(seen);
}

TEST(GwsimWebApps, UserResourcesListTheApplicationsAndTheAccessList) {
  auto gw = gwtest::start_gw(webapps_config());
  ASSERT_TRUE(gw);
  // login sends the password as given, so it has to be encoded already.
  const std::string cookie = gwtest::login(gw->port(), "demo", "p%26w%2B1");
  ASSERT_FALSE(cookie.empty());
  gwtest::TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  const std::string resp = c.request(
      "GET /prx/000/http/localhost:65200/velmora/postlogin/apps HTTP/1.1\r\nHost: gw\r\nCookie: "
      "VOStandalone=true;" +
      cookie + "\r\n\r\n");
  const std::string http = "http://apps.gwsim.test:" + std::to_string(gw->webapps()->http_port()) + "/login";
  const std::string https = "https://apps.gwsim.test:" + std::to_string(gw->webapps()->tls_port()) + "/login";
  // The SSO value is the login URL, the two form field names, then the URL again, separated by
  // ';'; the port is the one actually bound.
  EXPECT_NE(resp.find("<WebApp ID=\"1\" Name=\"plain\" SSO=\"" + http + ";user;pass;" + http + "\"/>"),
            std::string::npos)
      << resp;
  EXPECT_NE(resp.find("<WebApp ID=\"2\" Name=\"tls\" SSO=\"" + https + ";user;pass;" + https + "\"/>"),
            std::string::npos);
  // The access list keeps the configured order, and the wildcard entry appears as written.
  EXPECT_NE(resp.find("<WebAcls><WebAcl>apps.gwsim.test</WebAcl><WebAcl>10.200.0.*</WebAcl></WebAcls>"),
            std::string::npos);
}

TEST(GwsimWebApps, ConfigurationKeys) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Only the first case is valid, and its values are the ones checked after loading; tls_port -1
  // is accepted but -2 is not, listen must be an address rather than a host name, host rejects a
  // space and markup characters, ports above 65535 fail, web_acls must be an array and webapps an
  // object.
  const Case cases[] = {
      {R"({"webapps": {"listen": "10.9.0.1", "host": "apps.test", "http_port": 80, "tls_port": -1,
                       "sso": false, "web_acls": ["a*"]}})",
       true},
      {R"({"webapps": {"listen": "apps.test"}})", false},
      {R"({"webapps": {"host": "a b"}})", false},
      {R"({"webapps": {"host": "a\"/><x"}})", false},
      {R"({"webapps": {"http_port": 70000}})", false},
      {R"({"webapps": {"tls_port": -2}})", false},
      {R"({"webapps": {"web_acls": "a"}})", false},
      {R"({"webapps": []})", false},
  };
  {
    // The site file of the documentation.
    gwsim::GwConfig cfg = gwsim::default_config();
    std::string err;
    // The path is built from VELMORA_SOURCE_DIR, so the test reads the file from the source tree.
    ASSERT_TRUE(gwsim::load_config_file(VELMORA_SOURCE_DIR "/tools/gwsim/sites/webapps.json", cfg, err)) << err;
    EXPECT_TRUE(cfg.webapps.enabled && cfg.portal.enabled);
    EXPECT_EQ(cfg.webapps.listen, "10.200.0.1");
    EXPECT_EQ(cfg.webapps.http_port, 8081);
    EXPECT_EQ(cfg.webapps.tls_port, 8444);
  }
  for (const auto& c : cases) {
    gwsim::GwConfig cfg = gwsim::default_config();
    std::string err;
    // Each case starts from a fresh default configuration, so one case's keys never leak into the
    // next.
    EXPECT_EQ(gwsim::load_config_text(c.json, cfg, err), c.ok) << c.json << ": " << err;
    if (c.ok) {
      EXPECT_TRUE(cfg.webapps.enabled);
      EXPECT_EQ(cfg.webapps.listen, "10.9.0.1");
      EXPECT_EQ(cfg.webapps.http_port, 80);
      EXPECT_EQ(cfg.webapps.tls_port, -1);
      EXPECT_FALSE(cfg.webapps.sso);
      EXPECT_EQ(cfg.webapps.web_acls, std::vector<std::string>{"a*"});
    }
  }
}

}  // namespace
