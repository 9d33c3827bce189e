// A full configuration through the simulated gateway in both body forms,
// read by the client's exchange over real TLS and compared field by field.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/get_config.h"
#include "gw_config.h"
#include "gw_server.h"
#include "tls_peer.h"
#include "vpn_errors.h"
#include "wire.h"

using namespace cfgtest;
using namespace testtls;

namespace {
// The peers here close while the other side still writes.
const bool kSigpipeIgnored = ignore_sigpipe();
}  // namespace

namespace {

// Packs four dotted parts into one value, first part highest: h4(10, 200, 0, 1) is 0x0AC80001,
// which the record shows as 10.200.0.1.
std::uint32_t h4(int a, int b, int c, int d) { return std::uint32_t(a << 24 | b << 16 | c << 8 | d); }

// A gateway setup reaching every record field the tests compare; the listener's real port is read
// back through gw.port() after start.
gwsim::GwConfig rich_config() {
  gwsim::GwConfig g = gwsim::default_config();
  g.port = 0;
  g.tun_name.clear();
  gwsim::TunnelConfig& t = g.tunnel;
  t = {};
  // 0x100 | 0x3 arrives in both records as 0x103.
  t.netpool_flag = 0x100 | 0x3;
  t.keepalive_interval = 45;
  t.allow_speed_tunnel = 1;
  t.speed_tunnel_encryption = 0;
  t.cur_acsmode = "full";
  t.redirect_url = "https://portal.corp/";
  t.redirect_browser = "firefox";
  t.hostmap4 = {{"intranet.corp", h4(10, 200, 0, 1)}, {"gw.corp", 0}};
  t.hostmap6 = {{"v6.corp", "2001:db8::9"}};
  t.launch_cmd = {"start-a", "start-b"};
  t.disconnect_cmd = {"stop-a"};
  t.resource_group_flag = 2;
  t.client_ipv4 = h4(10, 200, 0, 200);
  t.client_ipv4_mask = h4(255, 255, 255, 0);
  t.client_ipv6 = "2001:db8:1::10";
  t.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  t.include4 = {{h4(10, 200, 0, 0), h4(255, 255, 255, 0), 0},
                {h4(10, 201, 0, 0), h4(255, 255, 0, 0), 1},
                {h4(172, 16, 0, 0), h4(255, 240, 0, 0), 2}};
  t.exclude4 = {{h4(10, 201, 5, 0), h4(255, 255, 255, 0), 0}};
  t.include6 = {{"2001:db8:2::", "ffff:ffff:ffff::", 0}};
  t.has_inside_proxy = true;
  t.inside_proxy_type = 3;
  t.inside_proxy_script = "http://pac.corp/x.pac";
  t.dns4 = {h4(10, 200, 0, 53), h4(10, 200, 0, 54)};
  t.dns6 = {"2001:db8::53"};
  t.wins4 = {h4(10, 200, 0, 2)};
  // Arrive in the record's search_domain joined by a comma.
  t.search_domains = {"gwsim.test", "corp.example"};
  t.json_signed_ints = true;  // addresses with the high bit set go as negative numbers
  return g;
}

// Logs in with form fields and returns the "VOsession=..." pair cut at the next ';', or an empty
// string when TLS setup fails or no such cookie comes back.
std::string login(std::uint16_t port) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  UniqueFd fd = connect_loopback(port);
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) return "";
  std::string body = "uname=demo&pwd=demo123";
  std::string req =
      "POST /prx/000/http/localhost/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  SSL_write(ssl.get(), req.data(), int(req.size()));
  std::string resp;
  char ch;
  while (resp.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &ch, 1) == 1) resp += ch;
  auto p = resp.find("VOsession=");
  if (p == std::string::npos) return "";
  return resp.substr(p, resp.find(';', p) - p);
}

struct Fetch {
  int rc;
  bool json;
};

// Runs one exchange over its own TLS connection and a fresh session, returning get_gw_config's
// code with the form it detected, or -1 when the TLS handshake fails.
Fetch fetch(gwsim::GwServer& gw, const std::string& cookie, Config& cfg) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  UniqueFd fd = connect_loopback(std::uint16_t(gw.port()));
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) return {-1, false};
  ssl_cfg_stream io(ssl.get(), [] { return false; });
  gw_config_session s;
  s.host = "127.0.0.1";
  s.port = unsigned(gw.port());
  s.cookie = cookie;
  s.clientid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  s.devname = "test-host";
  s.gw_ipv4 = addr("127.0.0.1");
  s.gw_ipv6 = "::1";
  s.collect = nullptr;
  int rc = get_gw_config(io, s, cfg.c);
  return {rc, s.json_form};
}

// Flattens a list to "network/mask" strings, IPv4 entries first, then IPv6, so both forms compare
// as plain strings.
std::vector<std::string> nets(const l3vpn_net_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count4; ++i)
    v.push_back(dotted(l.entries4[i].network) + "/" + dotted(l.entries4[i].mask));
  for (std::uint32_t i = 0; i < l.count6; ++i)
    v.push_back(std::string(l.entries6[i].network) + "/" + l.entries6[i].mask);
  return v;
}
std::vector<std::string> hosts(const l3vpn_hostmap_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count4; ++i)
    v.push_back(dotted(l.entries4[i].address) + " " + l.entries4[i].name);
  for (std::uint32_t i = 0; i < l.count6; ++i)
    v.push_back(std::string(l.entries6[i].address) + " " + l.entries6[i].name);
  return v;
}
std::vector<std::string> cmds(const l3vpn_cmd_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count; ++i) v.emplace_back(l.cmds[i]);
  return v;
}
std::vector<std::string> dns(const l3vpn_dns_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count4; ++i) v.push_back(dotted(l.servers4[i]));
  for (std::uint32_t i = 0; i < l.count6; ++i) v.emplace_back(l.servers6[i]);
  return v;
}
using V = std::vector<std::string>;

}  // namespace

// One server answers both forms in turn, packed first, then JSON, with the same login cookie.
TEST(Gwsim, BothFormsFillTheRecordField_By_Field) {
  gwsim::GwServer gw(rich_config());
  std::string err;
  ASSERT_TRUE(gw.start(err)) << err;
  std::string cookie = login(std::uint16_t(gw.port()));
  ASSERT_FALSE(cookie.empty());

  Config packed, json;
  gw.set_form(gwsim::BodyForm::Packed);
  Fetch fp = fetch(gw, cookie, packed);
  gw.set_form(gwsim::BodyForm::Json);
  Fetch fj = fetch(gw, cookie, json);
  gw.stop();
  ASSERT_EQ(fp.rc, 0);
  ASSERT_EQ(fj.rc, 0);
  EXPECT_FALSE(fp.json);
  EXPECT_TRUE(fj.json);

  // What both forms carry, filled the same way.
  for (const Config* c : {&packed, &json}) {
    const l3vpn_config& r = c->c;
    SCOPED_TRACE(c == &packed ? "packed" : "json");
    EXPECT_EQ(r.netpool_flag, 0x103u);
    EXPECT_EQ(r.keepalive_interval, 45);
    EXPECT_EQ(r.allow_speed_tunnel, 1);
    EXPECT_EQ(r.speed_tunnel_encryption, 0);
    EXPECT_EQ(r.resource_group_flag, 2u);
    EXPECT_EQ(r.full_tunnel, 0);
    EXPECT_EQ(dotted(r.client_ipv4), "10.200.0.200");
    EXPECT_EQ(dotted(r.client_ipv4_mask), "255.255.255.0");
    EXPECT_EQ(dotted(r.peer_ipv4), "10.200.0.1");
    EXPECT_EQ(cmds(r.launch_cmd), (V{"start-a", "start-b"}));
    EXPECT_EQ(cmds(r.disconnect_cmd), (V{"stop-a"}));
    EXPECT_EQ(nets(r.exclude), (V{"10.201.5.0/255.255.255.0"}));
    EXPECT_EQ(r.inside_proxy_type, 3u);
    ASSERT_NE(r.inside_proxy_script, nullptr);
    EXPECT_STREQ(r.inside_proxy_script, "http://pac.corp/x.pac");
    ASSERT_NE(r.search_domain, nullptr);
    EXPECT_STREQ(r.search_domain, "gwsim.test,corp.example");
  }
  // The packed form has no IPv6 parts and no presentation texts.
  EXPECT_EQ(nets(packed->include), (V{"10.200.0.0/255.255.255.0", "10.201.0.0/255.255.0.0"}));
  EXPECT_EQ(hosts(packed->hostmap), (V{"10.200.0.1 intranet.corp", "127.0.0.1 gw.corp"}));
  EXPECT_EQ(dns(packed->dns), (V{"10.200.0.53", "10.200.0.54"}));
  EXPECT_STREQ(packed->client_ipv6, "");
  // The JSON form adds them.
  EXPECT_EQ(nets(json->include),
            (V{"10.200.0.0/255.255.255.0", "10.201.0.0/255.255.0.0", "2001:db8:2::/ffff:ffff:ffff::"}));
  EXPECT_EQ(hosts(json->hostmap), (V{"10.200.0.1 intranet.corp", "127.0.0.1 gw.corp", "2001:db8::9 v6.corp"}));
  EXPECT_EQ(dns(json->dns), (V{"10.200.0.53", "10.200.0.54", "2001:db8::53"}));
  EXPECT_STREQ(json->client_ipv6, "2001:db8:1::10");
  EXPECT_STREQ(json->client_ipv6_mask, "ffff:ffff:ffff:ffff::");
  // 2001:db8:1::10 under the /64 mask gives network 2001:db8:1:: and peer 2001:db8:1::1.
  EXPECT_STREQ(json->peer_ipv6, "2001:db8:1::1");
  EXPECT_STREQ(json->cur_acsmode, "full");
  EXPECT_STREQ(json->redirect_url, "https://portal.corp/");
  EXPECT_STREQ(json->redirect_browser, "firefox");
}

TEST(Gwsim, FullTunnelFromEitherForm) {
  gwsim::GwConfig g = rich_config();
  g.tunnel.include4.push_back({0, 0, 0});
  gwsim::GwServer gw(g);
  std::string err;
  ASSERT_TRUE(gw.start(err)) << err;
  std::string cookie = login(std::uint16_t(gw.port()));
  for (auto form : {gwsim::BodyForm::Packed, gwsim::BodyForm::Json}) {
    gw.set_form(form);
    Config c;
    ASSERT_EQ(fetch(gw, cookie, c).rc, 0);
    EXPECT_EQ(c->full_tunnel, 1);
    EXPECT_EQ(c->include.count4 + c->include.count6, 0u);
    EXPECT_EQ(nets(c->exclude), (V{"10.201.5.0/255.255.255.0"}));
  }
  gw.stop();
}

// Each case arms one fault before its fetch: an unknown cookie gives ERR_SESSION_INVALID, a 404 or
// a bad netpool flag or message type gives ERR_L3VPN_GET_CONFIG, and a cut reply gives
// ERR_SSL_READ, in both body forms.
TEST(Gwsim, RefusalsAndMalformedReplies) {
  gwsim::GwServer gw(rich_config());
  std::string err;
  ASSERT_TRUE(gw.start(err)) << err;
  std::string cookie = login(std::uint16_t(gw.port()));
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::string cookie;
    int rc;
  };
  const Case cases[] = {
      {"unknown session", [] {}, "VOsession=nope", ERR_SESSION_INVALID},
      {"404", [&] { gw.refuse_tunnels(1, gwsim::RefuseKind::NotFound404); }, cookie, ERR_L3VPN_GET_CONFIG},
      {"netpool flag", [&] { gw.set_malformed(gwsim::Malformed::NetpoolFlag); }, cookie, ERR_L3VPN_GET_CONFIG},
      {"message type", [&] { gw.set_malformed(gwsim::Malformed::MessageType); }, cookie, ERR_L3VPN_GET_CONFIG},
      {"truncated", [&] { gw.set_malformed(gwsim::Malformed::Truncate); }, cookie, ERR_SSL_READ},
  };
  for (auto form : {gwsim::BodyForm::Packed, gwsim::BodyForm::Json}) {
    gw.set_form(form);
    for (const auto& c : cases) {
      // Cleared before each case so no malformation carries over from the case before.
      gw.set_malformed(gwsim::Malformed::None);
      c.arm();
      Config cfg;
      EXPECT_EQ(fetch(gw, c.cookie, cfg).rc, c.rc) << c.name;
    }
  }
  gw.stop();
}
