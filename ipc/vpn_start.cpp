// Writer and reader of the VpnStart request.
#include "vpn_start.h"

#include <algorithm>

#include "ipc_message.h"

namespace Corvane::IPC {

namespace {

// An integer member clamped into int; absent or not a number reads 0.
int IntValue(const Json::Value& obj, const char* key) {
  // A value outside int is pinned to the nearer bound, e.g. 5000000000 reads as INT32_MAX instead
  // of wrapping.
  const std::int64_t v = IntMember(obj, key);
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// A count or a time in seconds: negative values read as 0.
int CountValue(const Json::Value& obj, const char* key) { return std::max(0, IntValue(obj, key)); }

std::uint16_t PortValue(const Json::Value& obj, const char* key) {
  const std::uint64_t v = UIntMember(obj, key);
  // Out of range reads as 0 instead of the low 16 bits, e.g. 70000 gives 0, not 4464.
  return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

std::string Cut(std::string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

bool IsPrintable(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Only bytes below 0x20 and DEL count as unprintable; bytes of 0x80 and above pass, so UTF-8
    // text is accepted.
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace

// The wire keys differ from the field names (ssl_proto goes out as "sslproto", proxy_user as
// "proxyusername") and must stay in step with ReadVpnStart key for key.
Json::Value ToJson(const VpnStartRequest& req) {
  Json::Value msg = MakeEnvelope("start vpn", Action::VpnStart);
  const VpnStartSite& s = req.site;
  Json::Value site(Json::objectValue);
  site["name"] = s.name;
  site["host"] = s.host;
  site["domain"] = s.domain;
  site["server_type"] = s.server_type;
  site["port"] = s.port;
  site["sslproto"] = s.ssl_proto;
  site["alias"] = s.alias;
  site["method"] = s.method;
  site["username"] = s.username;
  site["password"] = s.password;
  site["clientid"] = s.client_id;
  site["session"] = s.session;
  site["validcode"] = s.valid_code;
  site["certpath"] = s.cert_path;
  site["certpassword"] = s.cert_password;
  site["reconncount"] = s.reconnect_count;
  site["reconntime"] = s.reconnect_time;
  site["reconninterval"] = s.reconnect_interval;
  site["proxyhost"] = s.proxy_host;
  site["proxydomain"] = s.proxy_domain;
  site["proxyusername"] = s.proxy_user;
  site["proxypassword"] = s.proxy_password;
  site["proxyport"] = s.proxy_port;
  site["pid"] = static_cast<Json::Int64>(s.pid);
  site["tunneltype"] = s.tunnel_type;
  // Written as 1 or 0, while the reader takes any nonzero value as true.
  site["enablednsproxy"] = s.dns_proxy ? 1 : 0;
  if (s.flags) site["flags"] = *s.flags;
  // Daemons that do not verify the gateway ignore the member.
  if (!s.ca_path.empty()) site["capath"] = s.ca_path;
  if (s.awg) site["awg"] = 1;
  // Daemons without the reconnection-window block ignore the member.
  if (s.block_while_reconnecting) site["reconnblock"] = 1;
  msg["data"]["site"] = site;
  const VpnStartWg& w = req.wg;
  // With only a nonzero port, the object holds just "port", and the reader leaves has_peer false
  // because "site_name" is absent.
  if (w.has_peer || w.port != 0) {
    Json::Value wg(Json::objectValue);
    wg["port"] = w.port;
    if (w.has_peer) {
      wg["site_name"] = w.site_name;
      wg["session_id"] = w.session_id;
      wg["ip"] = w.ip;
      wg["pub_key"] = w.pub_key;
      wg["wg_desc"] = w.wg_desc;
      wg["wg_name"] = w.wg_name;
    }
    msg["data"]["wg"] = wg;
  }
  return msg;
}

VpnStartCheck ReadVpnStart(const Json::Value& data, VpnStartRequest& out) {
  // Resetting out first means a reused record keeps nothing from an earlier message, and every
  // member missing from data reads as its default.
  out = VpnStartRequest();
  VpnStartCheck check = VpnStartCheck::kOk;

  const Json::Value& site = ObjectMember(data, "site");
  VpnStartSite& s = out.site;
  s.name = StringMember(site, "name");
  s.host = StringMember(site, "host");
  s.domain = StringMember(site, "domain");
  s.server_type = IntValue(site, "server_type");
  const Json::Value& port = Member(site, "port");
  // A null port reads as 0 with no error. A negative number, text, or a value above 65535 gives
  // kBadPort, but reading goes on to fill the rest of the record.
  if (port.isNull()) {
    s.port = 0;
  } else if (port.isUInt64() && port.asUInt64() <= 65535) {
    s.port = static_cast<std::uint16_t>(port.asUInt64());
  } else {
    check = VpnStartCheck::kBadPort;
  }
  s.ssl_proto = IntValue(site, "sslproto");
  s.alias = StringMember(site, "alias");
  s.method = StringMember(site, "method");
  s.username = StringMember(site, "username");
  s.password = StringMember(site, "password");
  s.client_id = StringMember(site, "clientid");
  s.session = StringMember(site, "session");
  s.valid_code = StringMember(site, "validcode");
  s.cert_path = StringMember(site, "certpath");
  s.cert_password = StringMember(site, "certpassword");
  s.reconnect_count = CountValue(site, "reconncount");
  s.reconnect_time = CountValue(site, "reconntime");
  s.reconnect_interval = CountValue(site, "reconninterval");
  s.proxy_host = StringMember(site, "proxyhost");
  s.proxy_domain = StringMember(site, "proxydomain");
  s.proxy_user = StringMember(site, "proxyusername");
  s.proxy_password = StringMember(site, "proxypassword");
  s.proxy_port = PortValue(site, "proxyport");
  s.pid = IntMember(site, "pid");
  const std::int64_t tunnel_type = IntMember(site, "tunneltype");
  // Out of 0..255 reads as 0 (kVpnStartTunnelTcpOnly), not the low byte, e.g. 256 gives 0.
  s.tunnel_type = tunnel_type >= 0 && tunnel_type <= 255 ? static_cast<std::uint8_t>(tunnel_type) : 0;
  s.dns_proxy = IntMember(site, "enablednsproxy") != 0;
  // Only the low 32 bits are kept, e.g. 0x100000001 gives 1.
  if (HasMember(site, "flags")) s.flags = static_cast<std::uint32_t>(UIntMember(site, "flags") & 0xffffffffu);
  s.ca_path = StringMember(site, "capath");
  // Testing check == kOk first keeps an earlier kBadPort from being overwritten, so the first
  // failure is the one reported. An empty capath is allowed. A given one must start with '/' and
  // be at most 255 bytes, so "certs/ca.pem" is rejected.
  if (check == VpnStartCheck::kOk && !s.ca_path.empty() &&
      !(s.ca_path[0] == '/' && s.ca_path.size() < kVpnStartCaPathRoom && IsPrintable(s.ca_path)))
    check = VpnStartCheck::kBadCaPath;
  // Unlike dns_proxy, these need exactly 1: a value of 2 leaves them false.
  s.awg = HasMember(site, "awg") && IntMember(site, "awg") == 1;
  s.block_while_reconnecting = HasMember(site, "reconnblock") && IntMember(site, "reconnblock") == 1;

  const Json::Value& wg = ObjectMember(data, "wg");
  VpnStartWg& w = out.wg;
  w.port = PortValue(wg, "port");
  // Only the presence of "site_name" decides this, so even an empty name makes has_peer true.
  w.has_peer = HasMember(wg, "site_name");
  if (w.has_peer) {
    // Longer texts are cut to 255 bytes rather than rejected, so they never change check.
    w.site_name = Cut(StringMember(wg, "site_name"), kVpnStartWgTextMax);
    w.session_id = Cut(StringMember(wg, "session_id"), kVpnStartWgTextMax);
    w.ip = Cut(StringMember(wg, "ip"), kVpnStartWgTextMax);
    w.pub_key = Cut(StringMember(wg, "pub_key"), kVpnStartWgTextMax);
    w.wg_desc = Cut(StringMember(wg, "wg_desc"), kVpnStartWgTextMax);
    w.wg_name = Cut(StringMember(wg, "wg_name"), kVpnStartWgTextMax);
  }
  return check;
}

}  // namespace Corvane::IPC
