// gwsim's configuration: the built-in defaults, the JSON file and text
// readers, and the address helpers the options use.
#include "gw_config.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "text_util.h"

namespace gwsim {

namespace {

// Packs four octets in host byte order, first octet most significant: ip4(10, 200, 0, 10) is
// 0x0AC8000A, the same order that parse_ipv4 produces.
std::uint32_t ip4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

}  // namespace

// Maps a prefix length to a host-order netmask, clamping below 0 and above 32; for example, 24
// gives 0xFFFFFF00. Prefix 0 returns early because shifting a 32-bit value by 32 is undefined.
std::uint32_t prefix_to_mask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix);
}

// The text is copied into buf first because inet_pton needs a terminated C string, and a text that
// copy_field refuses is rejected. The result is in host order, so it combines directly with ip4
// values and prefix_to_mask masks.
bool parse_ipv4(std::string_view text, std::uint32_t& out) {
  char buf[INET_ADDRSTRLEN];
  if (!velmora::copy_field(buf, text)) return false;
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool parse_net4(std::string_view text, std::uint32_t& addr, std::uint32_t& mask) {
  auto slash = text.find('/');
  if (!parse_ipv4(text.substr(0, slash), addr)) return false;
  if (slash == std::string_view::npos) {
    mask = 0xFFFFFFFFu;
    return true;
  }
  std::string_view m = text.substr(slash + 1);
  std::uint64_t p = 0;
  if (velmora::parse_uint(m, 32, p)) {
    mask = prefix_to_mask(int(p));
    return true;
  }
  return parse_ipv4(m, mask);
}

std::string ipv4_text(std::uint32_t v) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = htonl(v);
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

namespace {

// "addr/len" for IPv6: the address and the mask as texts in standard form.
bool parse_net6(std::string_view text, std::string& addr, std::string& mask) {
  auto slash = text.find('/');
  char buf[INET6_ADDRSTRLEN + 8];
  if (!velmora::copy_field(buf, text.substr(0, slash))) return false;
  in6_addr a{};
  if (inet_pton(AF_INET6, buf, &a) != 1) return false;
  // Without a slash, the prefix is 128; a suffix that parse_uint rejects fails the whole text.
  std::uint64_t p = 128;
  if (slash != std::string_view::npos && !velmora::parse_uint(text.substr(slash + 1), 128, p)) return false;
  in6_addr m{};
  // Builds the mask byte by byte: for /68, bytes 0 to 7 are 0xFF, byte 8 has 4 bits left and gets
  // 0xF0 (0xFF0 cut to one byte), and the rest are 0.
  for (int i = 0; i < 16; ++i) {
    int bits = int(p) - 8 * i;
    m.s6_addr[i] = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : bits <= 0 ? 0 : 0xFF << (8 - bits));
  }
  // Both texts are rewritten by inet_ntop in its compressed form, so /64 yields the mask
  // "ffff:ffff:ffff:ffff::". The address keeps its host bits; it is not masked with the prefix.
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, out, sizeof out);
  addr = out;
  inet_ntop(AF_INET6, &m, out, sizeof out);
  mask = out;
  return true;
}

// Any colon marks a text as IPv6; every other text is handled as IPv4.
bool is_ipv6_text(std::string_view t) { return t.find(':') != std::string_view::npos; }

// Reads JSON sections into a GwConfig. Each reader leaves its target untouched when the key is
// absent, so values already in the config act as defaults.
struct Loader {
  std::string err;

  // Keeps only the first error message and returns false, so callers can write return fail(...).
  // Many reader calls ignore their results, so a section keeps reading after an error and reports
  // it by returning err.empty() at its end.
  bool fail(const std::string& what) {
    if (err.empty()) err = what;
    return false;
  }

  bool str(const Json::Value& v, const char* key, std::string& out) {
    if (!v.isMember(key)) return true;
    if (!v[key].isString()) return fail(std::string("\"") + key + "\" must be a string");
    out = v[key].asString();
    return true;
  }
  template <typename T>
  bool num(const Json::Value& v, const char* key, T& out) {
    if (!v.isMember(key)) return true;
    // Accepts signed or unsigned JSON integers, then narrows the value to T with a plain
    // conversion.
    if (!v[key].isInt64() && !v[key].isUInt64()) return fail(std::string("\"") + key + "\" must be an integer");
    out = T(v[key].asInt64());
    return true;
  }
  bool flag(const Json::Value& v, const char* key, bool& out) {
    if (!v.isMember(key)) return true;
    if (!v[key].isBool()) return fail(std::string("\"") + key + "\" must be true or false");
    out = v[key].asBool();
    return true;
  }
  // The existing list is replaced only when the key holds an array; a non-string element stops the
  // read with the elements before it already added.
  bool strings(const Json::Value& v, const char* key, std::vector<std::string>& out) {
    if (!v.isMember(key)) return true;
    if (!v[key].isArray()) return fail(std::string("\"") + key + "\" must be a list of strings");
    out.clear();
    for (const auto& e : v[key]) {
      if (!e.isString()) return fail(std::string("\"") + key + "\" must be a list of strings");
      out.push_back(e.asString());
    }
    return true;
  }

  // Each entry is either a network text or an object with "net" and an optional integer "type"
  // (default 0, stored as one byte). Entries are split by is_ipv6_text. Both lists are cleared
  // first, so one key replaces both address families.
  bool nets(const Json::Value& v, const char* key, std::vector<Net4>& n4, std::vector<Net6>& n6) {
    if (!v.isMember(key)) return true;
    if (!v[key].isArray()) return fail(std::string("\"") + key + "\" must be a list");
    n4.clear();
    n6.clear();
    for (const auto& e : v[key]) {
      std::string text;
      int type = 0;
      if (e.isString()) {
        text = e.asString();
      } else if (e.isObject() && e["net"].isString()) {
        text = e["net"].asString();
        if (e.isMember("type")) {
          if (!e["type"].isInt()) return fail("network \"type\" must be an integer");
          type = e["type"].asInt();
        }
      } else {
        return fail(std::string("bad entry in \"") + key + "\"");
      }
      if (is_ipv6_text(text)) {
        Net6 n;
        if (!parse_net6(text, n.addr, n.mask)) return fail("bad IPv6 network " + text);
        n.type = std::uint8_t(type);
        n6.push_back(n);
      } else {
        Net4 n;
        if (!parse_net4(text, n.addr, n.mask)) return fail("bad IPv4 network " + text);
        n.type = std::uint8_t(type);
        n4.push_back(n);
      }
    }
    return true;
  }

  bool webapps(const Json::Value& v, WebAppsSite& w) {
    // The section's presence enables the site unless it sets "enabled" to false.
    if (!v.isObject()) return fail("\"webapps\" must be an object");
    w.enabled = true;
    flag(v, "enabled", w.enabled);
    str(v, "listen", w.listen);
    std::uint32_t a = 0;
    // The listen address is checked even when the key is absent, so whatever w.listen already
    // holds must parse as IPv4.
    if (!parse_ipv4(w.listen, a)) return fail("bad \"webapps\" listen address " + w.listen);
    str(v, "host", w.host);
    // Host names may hold only letters, digits, dots, dashes and underscores; an empty host
    // passes.
    for (char ch : w.host)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
        return fail("bad \"webapps\" host " + w.host);
    num(v, "http_port", w.http_port);
    num(v, "tls_port", w.tls_port);
    // Ranges are checked after reading, so they also hold for values kept from before; tls_port
    // additionally allows -1.
    if (w.http_port < 0 || w.http_port > 65535) return fail("\"http_port\" is 0..65535");
    if (w.tls_port < -1 || w.tls_port > 65535) return fail("\"tls_port\" is -1..65535");
    flag(v, "sso", w.sso);
    if (v.isMember("web_acls")) {
      if (!v["web_acls"].isArray()) return fail("\"web_acls\" must be a list of patterns");
      w.web_acls.clear();
      for (const auto& x : v["web_acls"]) {
        if (!x.isString()) return fail("\"web_acls\" holds texts");
        w.web_acls.push_back(x.asString());
      }
    }
    return err.empty();
  }

  bool portal(const Json::Value& v, PortalSite& p) {
    if (!v.isObject()) return fail("\"portal\" must be an object");
    // As with webapps, a present section turns the portal on unless "enabled" is false.
    p.enabled = true;
    flag(v, "enabled", p.enabled);
    flag(v, "show_bookmark", p.show_bookmark);
    flag(v, "cs_postlogin", p.cs_postlogin);
    num(v, "cs_interval", p.cs_interval);
    str(v, "apps_xml", p.apps_xml);
    str(v, "hosts_xml", p.hosts_xml);
    flag(v, "chunked", p.chunked);
    num(v, "chunk_size", p.chunk_size);
    // These bounds are checked whether the value was read here or was already set.
    if (p.chunk_size < 1 || p.chunk_size > 65536) return fail("\"chunk_size\" is 1..65536");
    str(v, "instance", p.instance);
    num(v, "vdiauth", p.vdiauth);
    num(v, "tcs_answer_payload", p.tcs_answer_payload);
    if (p.tcs_answer_payload < 0 || p.tcs_answer_payload > 4096) return fail("\"tcs_answer_payload\" is 0..4096");
    if (v.isMember("bookmarks")) {
      if (!v["bookmarks"].isArray()) return fail("\"bookmarks\" must be a list");
      p.bookmarks.clear();
      for (const auto& b : v["bookmarks"]) {
        if (!b.isObject()) return fail("bookmarks are objects");
        // Missing bookmark fields keep Bookmark's own defaults; wrong field types are recorded in
        // err and fail the section at its end.
        Bookmark x;
        num(b, "id", x.id);
        num(b, "type", x.type);
        str(b, "url", x.url);
        str(b, "description", x.description);
        str(b, "user_name", x.user_name);
        p.bookmarks.push_back(x);
      }
    }
    if (v.isMember("tcs_hosts")) {
      if (!v["tcs_hosts"].isObject()) return fail("\"tcs_hosts\" must be an object of addresses");
      // Unlike the lists, tcs_hosts entries are merged into the existing map, and each name
      // overwrites an earlier address.
      for (const auto& k : v["tcs_hosts"].getMemberNames()) {
        std::uint32_t a = 0;
        if (!v["tcs_hosts"][k].isString() || !parse_ipv4(v["tcs_hosts"][k].asString(), a))
          return fail("bad \"tcs_hosts\" address for " + k);
        p.tcs_hosts[k] = a;
      }
    }
    return err.empty();
  }

  bool tunnel(const Json::Value& t, TunnelConfig& c) {
    if (!t.isObject()) return fail("\"tunnel\" must be an object");
    num(t, "netpool_flag", c.netpool_flag);
    num(t, "keepalive_interval", c.keepalive_interval);
    num(t, "allow_speed_tunnel", c.allow_speed_tunnel);
    num(t, "speed_tunnel_encryption", c.speed_tunnel_encryption);
    str(t, "cur_acsmode", c.cur_acsmode);
    str(t, "redirect_url", c.redirect_url);
    str(t, "redirect_browser", c.redirect_browser);
    strings(t, "launch_cmd", c.launch_cmd);
    strings(t, "disconnect_cmd", c.disconnect_cmd);
    num(t, "resource_group_flag", c.resource_group_flag);
    bool full = false;
    flag(t, "full_tunnel", full);
    // full_tunnel only sets bit 0 on top of the resource_group_flag read above; false or absent
    // leaves the flag unchanged.
    if (full) c.resource_group_flag |= 1;
    std::string s;
    if (t.isMember("client_ipv4")) {
      // When the value is not a string, str records its own message first, and that message is the
      // one kept.
      if (!str(t, "client_ipv4", s) || !parse_net4(s, c.client_ipv4, c.client_ipv4_mask))
        return fail("bad \"client_ipv4\" (a.b.c.d/len)");
      if (s.find('/') == std::string::npos) c.client_ipv4_mask = 0xFFFFFF00u;
    }
    if (t.isMember("client_ipv6")) {
      s.clear();
      str(t, "client_ipv6", s);
      c.client_ipv6.clear();
      c.client_ipv6_mask.clear();
      // An empty string clears the IPv6 client address and mask; a text without a slash is read as
      // /64.
      if (!s.empty() &&
          !parse_net6(s.find('/') == std::string::npos ? s + "/64" : s, c.client_ipv6, c.client_ipv6_mask))
        return fail("bad \"client_ipv6\" (addr/len)");
    }
    // Errors from these two lists are left in err for the check at the end of the section.
    nets(t, "include", c.include4, c.include6);
    nets(t, "exclude", c.exclude4, c.exclude6);
    if (t.isMember("hostmap")) {
      if (!t["hostmap"].isArray()) return fail("\"hostmap\" must be a list");
      c.hostmap4.clear();
      c.hostmap6.clear();
      for (const auto& e : t["hostmap"]) {
        if (!e.isObject() || !e["name"].isString() || !e["ip"].isString())
          return fail("hostmap entries are {\"name\", \"ip\"}");
        std::string ip = e["ip"].asString();
        // IPv6 hostmap addresses are stored as given, without parsing; IPv4 ones become host-order
        // numbers.
        if (is_ipv6_text(ip)) {
          c.hostmap6.push_back({e["name"].asString(), ip});
        } else {
          HostMap4 h{e["name"].asString(), 0};
          if (!parse_ipv4(ip, h.addr)) return fail("bad hostmap address " + ip);
          c.hostmap4.push_back(h);
        }
      }
    }
    if (t.isMember("inside_proxy")) {
      const auto& p = t["inside_proxy"];
      if (!p.isObject()) return fail("\"inside_proxy\" must be an object");
      // The object's presence alone marks an inside proxy, even with no type or script in it.
      c.has_inside_proxy = true;
      num(p, "type", c.inside_proxy_type);
      str(p, "script", c.inside_proxy_script);
    }
    std::vector<std::string> list;
    if (t.isMember("dns")) {
      strings(t, "dns", list);
      c.dns4.clear();
      c.dns6.clear();
      for (const auto& d : list) {
        std::uint32_t a;
        // IPv6 servers stay texts and IPv4 ones are parsed, the same split as for hostmap;
        // anything else fails.
        if (is_ipv6_text(d)) c.dns6.push_back(d);
        else if (parse_ipv4(d, a)) c.dns4.push_back(a);
        else return fail("bad DNS server " + d);
      }
    }
    if (t.isMember("wins")) {
      strings(t, "wins", list);
      c.wins4.clear();
      for (const auto& d : list) {
        std::uint32_t a;
        if (!parse_ipv4(d, a)) return fail("bad WINS server " + d);
        c.wins4.push_back(a);
      }
    }
    strings(t, "search_domains", c.search_domains);
    flag(t, "json_signed_ints", c.json_signed_ints);
    return err.empty();
  }

  bool faults(const Json::Value& f, FaultConfig& c) {
    if (!f.isObject()) return fail("\"faults\" must be an object");
    flag(f, "silent", c.silent);
    flag(f, "no_keepalive_reply", c.no_keepalive_reply);
    num(f, "refuse_connect", c.refuse_connect);
    num(f, "refuse_wg", c.refuse_wg);
    num(f, "refuse_login", c.refuse_login);
    num(f, "refuse_tunnel", c.refuse_tunnel);
    num(f, "refuse_login_msg_id", c.refuse_login_msg_id);
    num(f, "delay_ms", c.delay_ms);
    // The JSON keys kill_after and close_after fill the fields ending in _s.
    num(f, "kill_after", c.kill_after_s);
    num(f, "kill_reason", c.kill_reason);
    num(f, "close_after", c.close_after_s);
    std::string s;
    // When the key is absent, str returns true and leaves s empty, so the kind changes only for a
    // non-empty text.
    if (str(f, "refuse_kind", s) && !s.empty()) {
      if (s == "302") c.refuse_kind = RefuseKind::Redirect302;
      else if (s == "404") c.refuse_kind = RefuseKind::NotFound404;
      else if (s == "close") c.refuse_kind = RefuseKind::Close;
      else return fail("\"refuse_kind\" is 302, 404 or close");
    }
    s.clear();
    if (str(f, "malformed", s) && !s.empty()) {
      if (!parse_malformed(s, c.malformed)) return fail("\"malformed\" is none, netpool, type, json or truncate");
    }
    return err.empty();
  }

  // Top-level fields are read first, then the portal, webapps and tunnel sections. A failing
  // section returns false at once, while top-level errors are collected until the final
  // err.empty().
  bool all(const Json::Value& v, GwConfig& c) {
    if (!v.isObject()) return fail("the configuration must be a JSON object");
    str(v, "listen", c.listen_addr);
    num(v, "port", c.port);
    std::string s;
    if (str(v, "tls", s) && !s.empty()) {
      if (s == "1.2") c.tls = TlsMode::V12;
      else if (s == "1.0") c.tls = TlsMode::V10;
      else if (s == "any") c.tls = TlsMode::Any;
      else return fail("\"tls\" is 1.2, 1.0 or any");
    }
    str(v, "cert", c.cert_file);
    str(v, "key", c.key_file);
    str(v, "write_cert", c.write_cert_file);
    flag(v, "request_client_cert", c.request_client_cert);
    str(v, "client_ca", c.client_ca_file);
    str(v, "server_name", c.server_name);
    str(v, "alias", c.alias);
    if (v.isMember("users")) {
      if (!v["users"].isArray()) return fail("\"users\" must be a list");
      c.users.clear();
      for (const auto& u : v["users"]) {
        User x;
        // Each user needs a string name; password and password2 are optional.
        if (!u.isObject() || !u["name"].isString()) return fail("users are {\"name\", \"password\"}");
        str(u, "name", x.name);
        str(u, "password", x.password);
        str(u, "password2", x.password2);
        c.users.push_back(x);
      }
    }
    if (v.isMember("methods")) {
      if (!v["methods"].isArray()) return fail("\"methods\" must be a list");
      c.methods.clear();
      for (const auto& m : v["methods"]) {
        if (!m.isObject()) return fail("methods are objects");
        AaaMethod x;
        str(m, "name", x.name);
        str(m, "method_disp", x.method_disp);
        str(m, "authserver", x.authserver);
        str(m, "server_disp", x.server_disp);
        num(m, "authtype", x.authtype);
        num(m, "authaction", x.authaction);
        str(m, "cert_id_type", x.cert_id_type);
        str(m, "cert_id_value", x.cert_id_value);
        if (m.isMember("steps")) {
          if (!m["steps"].isArray()) return fail("\"steps\" must be a list");
          for (const auto& st : m["steps"]) {
            if (!st.isObject()) return fail("steps are objects");
            AaaStep y;
            str(st, "authserver", y.authserver);
            str(st, "server_disp", y.server_disp);
            num(st, "authtype", y.authtype);
            num(st, "action", y.action);
            x.steps.push_back(y);
          }
        }
        c.methods.push_back(x);
      }
    }
    flag(v, "rank_on", c.rank_on);
    if (v.isMember("pages")) {
      if (!v["pages"].isArray()) return fail("\"pages\" must be a list");
      c.pages.clear();
      for (const auto& pg : v["pages"]) {
        if (!pg.isObject() || !pg["kind"].isString()) return fail("pages are {\"kind\", ...}");
        FollowPage x;
        str(pg, "kind", x.kind);
        // Only these five kinds are accepted; any other kind fails the whole load.
        static const char* kKinds[] = {"passchange", "ldappasschange", "smx", "challenge", "sms"};
        bool known = false;
        for (const char* k : kKinds) known = known || x.kind == k;
        if (!known) return fail("unknown page kind \"" + x.kind + "\"");
        str(pg, "answer", x.answer);
        str(pg, "answer2", x.answer2);
        str(pg, "info", x.info);
        str(pg, "action", x.action);
        str(pg, "recp_no", x.recp_no);
        num(pg, "refuse", x.refuse);
        str(pg, "error_text", x.error_text);
        c.pages.push_back(x);
      }
    }
    flag(v, "register_devices", c.register_devices);
    if (v.isMember("grid")) {
      const Json::Value& g = v["grid"];
      if (!g.isObject()) return fail("\"grid\" must be an object");
      // A present grid object enables the grid; its absent keys keep their defaults.
      c.grid.enabled = true;
      str(g, "code", c.grid.code);
      flag(g, "http10", c.grid.http10);
      num(g, "digits", c.grid.digits);
      str(g, "realm", c.grid.realm);
    }
    if (v.isMember("devices")) {
      if (!v["devices"].isArray()) return fail("\"devices\" must be a list of texts");
      // Devices are appended to the list already in the config rather than replacing it, and vars
      // are merged key by key into extra_vars.
      for (const auto& d : v["devices"]) {
        if (!d.isString()) return fail("\"devices\" must be a list of texts");
        c.devices.push_back(d.asString());
      }
    }
    if (v.isMember("vars")) {
      if (!v["vars"].isObject()) return fail("\"vars\" must be an object of texts");
      for (const auto& k : v["vars"].getMemberNames()) {
        if (!v["vars"][k].isString()) return fail("\"vars\" values must be texts");
        c.extra_vars[k] = v["vars"][k].asString();
      }
    }
    flag(v, "kestrel", c.kestrel);
    flag(v, "need_ffff", c.need_ffff);
    num(v, "ssl_error_code", c.ssl_error_code);
    num(v, "vltoken", c.vltoken);
    num(v, "speed_core_id", c.speed_core_id);
    num(v, "speed_pad_len", c.speed_pad_len);
    flag(v, "speed_dtls", c.speed_dtls);
    str(v, "dtls_answer", c.dtls_answer);
    // Checked after reading, so these ranges also apply to values that were already set.
    if (c.speed_core_id < 0 || c.speed_core_id > 255) return fail("\"speed_core_id\" is 0..255");
    if (c.speed_pad_len < 0 || c.speed_pad_len > 1500) return fail("\"speed_pad_len\" is 0..1500");
    s.clear();
    if (str(v, "form", s) && !s.empty()) {
      if (s == "packed") c.form = BodyForm::Packed;
      else if (s == "json") c.form = BodyForm::Json;
      else return fail("\"form\" is packed or json");
    }
    str(v, "tunnel_status_line", c.tunnel_status_line);
    if (v.isMember("portal") && !portal(v["portal"], c.portal)) return false;
    if (v.isMember("webapps") && !webapps(v["webapps"], c.webapps)) return false;
    if (v.isMember("tunnel") && !tunnel(v["tunnel"], c.tunnel)) return false;
    str(v, "tun", c.tun_name);
    s.clear();
    if (str(v, "tun_addr", s) && !s.empty()) {
      std::uint32_t mask = 0;
      if (!parse_net4(s, c.tun_addr, mask)) return fail("bad \"tun_addr\"");
      c.tun_prefix = __builtin_popcount(mask);
    }
    s.clear();
    if (str(v, "tun_addr6", s) && !s.empty()) {
      std::string mask;
      if (!parse_net6(s, c.tun_addr6, mask)) return fail("bad \"tun_addr6\"");
      // The mask text from parse_net6 is dropped, and the prefix is read again from the text,
      // defaulting to 64 without a slash. The suffix has already passed parse_net6, so this read
      // succeeds.
      auto slash = s.find('/');
      std::uint64_t p = 64;
      if (slash != std::string::npos) velmora::parse_uint(std::string_view(s).substr(slash + 1), 128, p);
      c.tun_prefix6 = int(p);
    }
    flag(v, "echo", c.echo);
    num(v, "control_port", c.control_port);
    if (v.isMember("faults") && !faults(v["faults"], c.faults)) return false;
    return err.empty();
  }
};

}  // namespace

// "off" is a synonym for "none"; on an unknown text, out is left as it was.
bool parse_malformed(std::string_view s, Malformed& out) {
  if (s == "none" || s == "off") out = Malformed::None;
  else if (s == "netpool") out = Malformed::NetpoolFlag;
  else if (s == "type") out = Malformed::MessageType;
  else if (s == "json") out = Malformed::BadJson;
  else if (s == "truncate") out = Malformed::Truncate;
  else return false;
  return true;
}

GwConfig default_config() {
  GwConfig c;
  c.alias = "demo";
  c.users.push_back({"demo", "demo123", ""});
  AaaMethod m;
  m.name = "localdb";
  m.method_disp = "Local Database";
  m.authserver = "localdb";
  m.server_disp = "Local Database";
  c.methods.push_back(m);
  TunnelConfig& t = c.tunnel;
  t.client_ipv4 = ip4(10, 200, 0, 10);
  t.client_ipv4_mask = ip4(255, 255, 255, 0);
  t.include4.push_back({ip4(10, 200, 0, 0), ip4(255, 255, 255, 0), 0});
  t.include4.push_back({ip4(10, 201, 0, 0), ip4(255, 255, 0, 0), 0});
  t.dns4.push_back(ip4(10, 200, 0, 53));
  t.search_domains.push_back("gwsim.test");
  t.hostmap4.push_back({"intranet.gwsim.test", ip4(10, 200, 0, 1)});
  t.cur_acsmode = "default";
  c.tun_addr = ip4(10, 200, 0, 1);
  c.tun_prefix = 24;
  return c;
}

// Layers the JSON onto whatever cfg already holds; on failure, cfg can be left partly updated. A
// JSON syntax error is reported with the reader's own message.
bool load_config_text(std::string_view text, GwConfig& cfg, std::string& err) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value root;
  std::string perr;
  if (!r->parse(text.data(), text.data() + text.size(), &root, &perr)) {
    err = "not valid JSON: " + perr;
    return false;
  }
  Loader l;
  if (!l.all(root, cfg) || !l.err.empty()) {
    // Falls back to a generic text when no message was recorded.
    err = l.err.empty() ? "invalid configuration" : l.err;
    return false;
  }
  return true;
}

// Reads the whole file into memory and passes it to load_config_text; a path that cannot be opened
// is reported by name.
bool load_config_file(const std::string& path, GwConfig& cfg, std::string& err) {
  std::ifstream f(path);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return load_config_text(ss.str(), cfg, err);
}

}  // namespace gwsim
