// The VpnStart request: what the client writes is what the daemon reads,
// and hostile or malformed members read as their defaults or are refused.
#include "vpn_start.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipc_message.h"

namespace {

using namespace Corvane::IPC;

// Every member gets a non-default value, including the optional flags, capath, awg and reconnblock
// and the whole wg block, so any member the writer or reader drops shows up as a difference after
// the round trip.
VpnStartRequest FullRequest() {
  VpnStartRequest r;
  VpnStartSite& s = r.site;
  s.name = "office";
  s.host = "gw.example";
  s.domain = "gw.example";
  s.server_type = 2;
  s.port = 8443;
  s.ssl_proto = 3;
  s.alias = "site";
  s.method = "LDAP;UnresolvedFlag=2";
  s.username = "nouser";
  s.password = "nopass";
  s.client_id = "cid";
  // The session text is 4127 bytes long, checking that long texts are carried whole.
  s.session = "VOsession=" + std::string(4117, 'c');
  s.valid_code = "1234";
  s.cert_path = "/etc/cert.p12";
  s.cert_password = "pw";
  s.reconnect_count = 5;
  s.reconnect_time = 60;
  s.reconnect_interval = 3600;
  s.proxy_host = "proxy.example";
  s.proxy_domain = "CORP";
  s.proxy_user = "bob";
  // Both quote kinds check that the writer escapes texts instead of pasting them into the JSON.
  s.proxy_password = "x'y\"z";
  s.proxy_port = 3128;
  s.pid = 77;
  s.tunnel_type = 1;
  s.dns_proxy = true;
  // This value is above INT32_MAX, so it only survives if flags travel as unsigned.
  s.flags = 0x80000200u;
  s.ca_path = "/etc/ssl/ca.pem";
  s.awg = true;
  s.block_while_reconnecting = true;
  r.wg.port = 51820;
  r.wg.has_peer = true;
  r.wg.site_name = "wg-site";
  r.wg.session_id = "sid";
  r.wg.ip = "10.0.0.1";
  r.wg.pub_key = "key=";
  r.wg.wg_desc = "desc";
  r.wg.wg_name = "wg0";
  return r;
}

void ExpectSame(const VpnStartRequest& a, const VpnStartRequest& b) {
  // Through the writer again: equal texts, equal records.
  EXPECT_EQ(ToText(ToJson(a)), ToText(ToJson(b)));
  EXPECT_EQ(a.site.flags, b.site.flags);
  EXPECT_EQ(a.wg.has_peer, b.wg.has_peer);
}

// Writes, sends as text, parses and reads back, as the two programs do.
VpnStartCheck RoundTrip(const VpnStartRequest& in, VpnStartRequest& out) {
  Json::Value msg;
  // The writer's text is parsed, not its Json::Value, so escaping and number types are tested as
  // they cross between the programs.
  EXPECT_TRUE(ParseMessage(ToText(ToJson(in)), msg));
  EXPECT_EQ(msg["message"], "start vpn");
  EXPECT_EQ(IntMember(msg["data"], "action"), static_cast<int>(Action::VpnStart));
  return ReadVpnStart(msg["data"], out);
}

TEST(VpnStart, EveryFieldSurvivesTheRoundTrip) {
  const VpnStartRequest in = FullRequest();
  VpnStartRequest out;
  ASSERT_EQ(RoundTrip(in, out), VpnStartCheck::kOk);
  ExpectSame(in, out);
  EXPECT_EQ(out.site.session, in.site.session);
  EXPECT_EQ(out.site.proxy_password, in.site.proxy_password);
  EXPECT_EQ(out.wg.wg_name, "wg0");
  EXPECT_TRUE(out.site.block_while_reconnecting);

  // The client's usual request: no optional members on the wire.
  VpnStartRequest plain;
  plain.site.host = "gw.example";
  plain.site.port = 443;
  plain.site.tunnel_type = 1;
  const Json::Value msg = ToJson(plain);
  const Json::Value& site = msg["data"]["site"];
  // A plain request leaves flags, capath, awg and reconnblock off the wire and writes no wg object
  // at all.
  for (const char* key : {"flags", "capath", "awg", "reconnblock"}) EXPECT_FALSE(site.isMember(key)) << key;
  EXPECT_FALSE(msg["data"].isMember("wg"));
  // The dns proxy switch is written even when false, as the number 0.
  EXPECT_EQ(site["enablednsproxy"], 0);
  // 26 is the count of members a plain site carries; a new optional member must stay off the wire
  // when unset, or this count changes.
  EXPECT_EQ(site.size(), 26u) << "every member the daemon has always read";
  ASSERT_EQ(RoundTrip(plain, out), VpnStartCheck::kOk);
  ExpectSame(plain, out);
  // An absent flags member reads back as an empty optional, not as 0.
  EXPECT_FALSE(out.site.flags.has_value());
}

// Each case edits one copy of FullRequest's data and checks the outcome and the fields read. In
// this table refusals come from a port outside 0..65535 or not a number, and from a CA path that
// is relative, holds a newline or is longer than 255 bytes; every other bad member reads as a
// default, a clamped value or a cut text.
TEST(VpnStart, MalformedMembersReadAsDefaultsOrAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Json::Value& data)> edit;
    VpnStartCheck check;
    std::function<void(const VpnStartRequest&)> expect;
  };
  // site returns a reference into data, so the edits in the cases change the copy in place rather
  // than a temporary.
  auto site = [](Json::Value& d) -> Json::Value& { return d["site"]; };
  const Case cases[] = {
      {"site not an object", [](Json::Value& d) { d["site"] = "x"; }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) {
         // A site that is not an object reads as if every member were absent, and that is still
         // kOk since an absent port reads 0.
         EXPECT_EQ(r.site.host, "");
         EXPECT_EQ(r.site.port, 0);
       }},
      {"port absent reads 0", [&](Json::Value& d) { site(d).removeMember("port"); }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) { EXPECT_EQ(r.site.port, 0); }},
      {"port 65535", [&](Json::Value& d) { site(d)["port"] = 65535; }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) { EXPECT_EQ(r.site.port, 65535); }},
      {"port 65536", [&](Json::Value& d) { site(d)["port"] = 65536; }, VpnStartCheck::kBadPort, nullptr},
      {"port negative", [&](Json::Value& d) { site(d)["port"] = -1; }, VpnStartCheck::kBadPort, nullptr},
      {"port text", [&](Json::Value& d) { site(d)["port"] = "443"; }, VpnStartCheck::kBadPort, nullptr},
      {"bad port wins over bad CA path",
       [&](Json::Value& d) {
         // Both the port and the CA path are bad here; kBadPort is expected, so the port check
         // comes first.
         site(d)["port"] = "x";
         site(d)["capath"] = "rel.pem";
       },
       VpnStartCheck::kBadPort, nullptr},
      {"CA path relative", [&](Json::Value& d) { site(d)["capath"] = "ca.pem"; }, VpnStartCheck::kBadCaPath,
       nullptr},
      {"CA path with newline", [&](Json::Value& d) { site(d)["capath"] = "/ca\n.pem"; }, VpnStartCheck::kBadCaPath,
       nullptr},
      {"CA path of 255 bytes", [&](Json::Value& d) { site(d)["capath"] = "/" + std::string(254, 'a'); },
       VpnStartCheck::kOk, [](const VpnStartRequest& r) { EXPECT_EQ(r.site.ca_path.size(), 255u); }},
      {"CA path of 256 bytes", [&](Json::Value& d) { site(d)["capath"] = "/" + std::string(255, 'a'); },
       VpnStartCheck::kBadCaPath, nullptr},
      {"CA path not a text reads as none", [&](Json::Value& d) { site(d)["capath"] = 5; }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) { EXPECT_EQ(r.site.ca_path, ""); }},
      {"negative counts read 0",
       [&](Json::Value& d) {
         site(d)["reconncount"] = -5;
         // -1 shifted left by 40 is -1099511627776, far below int; it still reads 0, not
         // INT32_MIN, because negative counts read 0.
         site(d)["reconntime"] = Json::Int64(-1) << 40;
       },
       VpnStartCheck::kOk,
       [](const VpnStartRequest& r) {
         EXPECT_EQ(r.site.reconnect_count, 0);
         EXPECT_EQ(r.site.reconnect_time, 0);
       }},
      {"huge numbers are clamped into int",
       [&](Json::Value& d) {
         // 1 << 40 is 1099511627776; unlike the counts above, these members are clamped to the
         // nearest int bound, so a huge negative ssl protocol reads INT32_MIN.
         site(d)["server_type"] = Json::Int64(1) << 40;
         site(d)["sslproto"] = -(Json::Int64(1) << 40);
         site(d)["reconninterval"] = Json::Int64(1) << 40;
       },
       VpnStartCheck::kOk,
       [](const VpnStartRequest& r) {
         EXPECT_EQ(r.site.server_type, INT32_MAX);
         EXPECT_EQ(r.site.ssl_proto, INT32_MIN);
         EXPECT_EQ(r.site.reconnect_interval, INT32_MAX);
       }},
      {"proxy port out of range reads 0", [&](Json::Value& d) { site(d)["proxyport"] = 70000; },
       VpnStartCheck::kOk, [](const VpnStartRequest& r) { EXPECT_EQ(r.site.proxy_port, 0); }},
      {"tunnel type out of range reads 0", [&](Json::Value& d) { site(d)["tunneltype"] = 256; },
       VpnStartCheck::kOk, [](const VpnStartRequest& r) { EXPECT_EQ(r.site.tunnel_type, 0); }},
      {"flags keep their low 32 bits", [&](Json::Value& d) { site(d)["flags"] = Json::UInt64(0x1'0000'0200ull); },
       VpnStartCheck::kOk, [](const VpnStartRequest& r) { EXPECT_EQ(r.site.flags, 0x200u); }},
      {"flags of the wrong type still count as given", [&](Json::Value& d) { site(d)["flags"] = "x"; },
       VpnStartCheck::kOk, [](const VpnStartRequest& r) { EXPECT_EQ(r.site.flags, 0u); }},
      {"flags null count as absent", [&](Json::Value& d) { site(d)["flags"] = Json::Value(); }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) { EXPECT_FALSE(r.site.flags.has_value()); }},
      {"awg other than 1", [&](Json::Value& d) { site(d)["awg"] = 2; }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) { EXPECT_FALSE(r.site.awg); }},
      {"reconnblock other than 1", [&](Json::Value& d) { site(d)["reconnblock"] = "1"; }, VpnStartCheck::kOk,
       [](const VpnStartRequest& r) { EXPECT_FALSE(r.site.block_while_reconnecting); }},
      {"texts of the wrong type read empty",
       [&](Json::Value& d) {
         site(d)["host"] = 1;
         site(d)["session"] = Json::Value(Json::arrayValue);
       },
       VpnStartCheck::kOk,
       [](const VpnStartRequest& r) {
         EXPECT_EQ(r.site.host, "");
         EXPECT_EQ(r.site.session, "");
       }},
      {"wg texts are cut to their room", [](Json::Value& d) { d["wg"]["ip"] = std::string(1000, 'i'); },
       VpnStartCheck::kOk, [](const VpnStartRequest& r) { EXPECT_EQ(r.wg.ip.size(), kVpnStartWgTextMax); }},
      {"wg texts need a site name",
       [](Json::Value& d) {
         // Without site_name the whole wg block is dropped: no peer, no texts and port 0.
         d["wg"].removeMember("site_name");
         d["wg"]["port"] = 70000;
       },
       VpnStartCheck::kOk,
       [](const VpnStartRequest& r) {
         EXPECT_FALSE(r.wg.has_peer);
         EXPECT_EQ(r.wg.ip, "");
         EXPECT_EQ(r.wg.port, 0);
       }},
  };
  // Each case starts from a fresh FullRequest, so no edit leaks into the next one. Other traced
  // cases: flags 0x1'0000'0200 keeps its low 32 bits as 0x200, a flags text counts as given and
  // reads 0 while null counts as absent, awg and reconnblock are true only for the number 1, and a
  // wg ip of 1000 bytes is cut to kVpnStartWgTextMax.
  for (const auto& c : cases) {
    Json::Value data = ToJson(FullRequest())["data"];
    c.edit(data);
    VpnStartRequest out;
    EXPECT_EQ(ReadVpnStart(data, out), c.check) << c.what;
    if (c.expect) c.expect(out);
    // The record is filled whatever the outcome.
    if (c.check != VpnStartCheck::kOk) {
      // gw.example comes from FullRequest and no refused case edits the host, so a filled record
      // shows up here.
      EXPECT_EQ(out.site.host, "gw.example") << c.what;
    }
  }
  VpnStartRequest out;
  // A data value that is not an object is not refused; it reads as an empty record with outcome
  // kOk.
  EXPECT_EQ(ReadVpnStart(Json::Value("not an object"), out), VpnStartCheck::kOk);
  EXPECT_EQ(out.site.host, "");
}

}  // namespace
