// JSON form: the member parsers and the two body readers.
#include "config/json_body.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/body_rules.h"
#include "config/cfg_wire.h"
#include "config/l3vpn_config_record.h"
#include "config/text_filters.h"
#include "dns_values.h"
#include "ipv6_text.h"
#include "log.h"
#include "text_util.h"
#include "vpn_errors.h"

using velmora::copy_field;
using velmora::sv;
using namespace velmora::cfg;

namespace {

// JSON helpers: member lookup ignores case (cJSON_GetObjectItem does).
const cJSON* member(const cJSON* obj, const char* name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
}

// An integer member: its low 32 bits (the int64 conversion also accepts the
// negative form). Missing or not a number: 0.
std::uint32_t json_u32(const cJSON* item) {
  if (!cJSON_IsNumber(item)) return 0;
  double d = item->valuedouble;
  // The range test keeps the double-to-int64 cast defined. NaN, infinities and values outside
  // int64 give 0. Otherwise the low 32 bits are kept: -1 gives 0xFFFFFFFF and 4294967297 gives 1.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
}
std::uint32_t json_u32(const cJSON* obj, const char* name) { return json_u32(member(obj, name)); }

// A string member, or null.
const char* json_str(const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

struct cjson_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// The parser ends a string at an escaped NUL ("\u0000"), which would cut a
// name into another one. Such escapes become "\u0001", which every name
// filter refuses, so the entry is dropped whole instead.
std::string nul_escapes_replaced(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  // Tracks whether the scan is inside a string literal. Outside one, only '"' matters, so keys and
  // values are both covered.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    // i + 5 < size makes sure the four digits exist. Only the last digit is rewritten, so the text
    // length and all byte positions stay the same.
    if (i + 5 < out.size() && out[i + 1] == 'u' && out.compare(i + 2, 4, "0000") == 0) out[i + 5] = '1';
    ++i;  // the escaped character
  }
  return out;
}

// Parses a body; on failure logs fmt with the error position.
cjson_ptr parse_json(std::string_view raw, const char* fmt) {
  std::string cleaned;
  std::string_view text = raw;
  // The copy is made only when the pattern occurs. Otherwise the parser reads the caller's bytes
  // directly.
  if (raw.find("\\u0000") != std::string_view::npos) {
    cleaned = nul_escapes_replaced(raw);
    text = cleaned;
  }
  const char* end = nullptr;
  cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (!doc) {
    // On failure cJSON sets end to where parsing stopped. The log shows up to 32 bytes from there,
    // or from the start when no position is known.
    std::size_t pos = end && end >= text.data() ? static_cast<std::size_t>(end - text.data()) : 0;
    std::string where(text.substr(std::min(pos, text.size()), 32));
    LOGE(fmt, where.c_str());
    return nullptr;
  }
  // A top-level array or scalar is refused, so every member lookup in the parsers runs on an
  // object.
  if (!cJSON_IsObject(doc)) {
    cJSON_Delete(doc);
    LOGE(fmt, "not an object");
    return nullptr;
  }
  return cjson_ptr(doc);
}

}  // namespace

// ---- JSON form: parsers --------------------------------------------------

int parse_gw_hostmap(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_hostmap: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  const cJSON* hm = member(doc, "hostmap");
  // A missing "hostmap" keeps the previous tables. A present one replaces both tables, even when
  // its lists are absent or all entries are refused.
  if (!hm) return 0;
  free_hostmap(r.cfg.hostmap);
  std::vector<l3vpn_hostmap4_entry> v4;
  std::vector<l3vpn_hostmap6_entry> v6;
  const cJSON* l4 = member(hm, "ipv4");
  if (cJSON_IsArray(l4)) {
    std::uint32_t seen = 0;
    // seen counts every element examined, including skipped ones, so at most CFG_JSON_LIST_MAX
    // elements of each list are looked at.
    for (const cJSON* e = l4->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
      const char* name = json_str(e, "hostname");
      if (!name || !hostmap_name_ok(name)) continue;
      l3vpn_hostmap4_entry h{};
      std::uint32_t ip = json_u32(e, "ip");
      // A missing or zero "ip" maps the name to the gateway's own IPv4 address.
      h.address = ip ? ip : r.gw_ipv4;
      copy_field(h.name, name);
      quad q(h.address);
      LOGI("hostmap:[%s] <---> [%d.%d.%d.%d]\n", h.name, QUAD(q));
      v4.push_back(h);
    }
  }
  const cJSON* l6 = member(hm, "ipv6");
  if (cJSON_IsArray(l6)) {
    std::uint32_t seen = 0;
    for (const cJSON* e = l6->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
      const char* name = json_str(e, "hostname");
      const char* ip = json_str(e, "ip");
      if (!name || !ip || !hostmap_name_ok(name)) continue;
      l3vpn_hostmap6_entry h{};
      std::string_view ipv(ip);
      // An all-zero IPv6 text maps the name to the gateway's IPv6 text. If that does not normalize
      // either, the entry is dropped.
      if (ipv == "::" || ipv == "0:0:0:0:0:0:0:0") ipv = r.gw_ipv6;
      if (!ipv6_normalize(ipv, h.address)) continue;
      copy_field(h.name, name);
      LOGI("hostmap:[%s] <---> [%s]\n", h.name, h.address);
      v6.push_back(h);
    }
  }
  // The hostmap was freed above. On an allocation failure the table that failed stays null with
  // count 0, and any table set before it keeps its entries.
  if (int e = dup_table(v4, r.cfg.hostmap.entries4)) return e;
  r.cfg.hostmap.count4 = static_cast<std::uint32_t>(v4.size());
  if (int e = dup_table(v6, r.cfg.hostmap.entries6)) return e;
  r.cfg.hostmap.count6 = static_cast<std::uint32_t>(v6.size());
  return 0;
}

int parse_gw_launch_command(cfg_reader& r, const cJSON* doc, bool is_launch) {
  if (!doc) {
    LOGE("parse_gw_launch_command: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  LOGI("parse_gw_command: %s command\n", is_launch ? "connected" : "disconnected");
  // A missing or non-array list still reaches set_cmds with no entries, so the commands are
  // cleared. The hostmap, by contrast, keeps its old tables when absent.
  const cJSON* list = member(doc, is_launch ? "launch_cmd" : "disconnect_cmd");
  std::vector<std::string> kept;
  if (cJSON_IsArray(list)) {
    // Non-string elements are skipped and do not count. The loop stops once CFG_JSON_CMD_MAX
    // commands are kept.
    for (const cJSON* e = list->child; e && kept.size() < CFG_JSON_CMD_MAX; e = e->next)
      if (cJSON_IsString(e)) kept.emplace_back(e->valuestring);
  }
  return set_cmds(is_launch ? r.cfg.launch_cmd : r.cfg.disconnect_cmd, kept);
}

namespace {

bool route_resource(const cJSON* e) {
  // resource_type is cut to its low 8 bits before the route test.
  return cfg_is_route_resource(static_cast<std::uint8_t>(json_u32(e, "resource_type")));
}

// The IPv4 routes of a resource list, duplicates dropped. An include of the
// whole space asks for a full tunnel.
std::vector<l3vpn_ipv4_net> parse_networks4(cfg_reader& r, const cJSON* l4, bool is_include) {
  std::vector<l3vpn_ipv4_net> v4;
  if (!cJSON_IsArray(l4)) return v4;
  std::uint32_t seen = 0;
  for (const cJSON* e = l4->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
    if (!cJSON_IsObject(e) || !route_resource(e)) continue;
    std::uint32_t ip = json_u32(e, "ip"), mask = json_u32(e, "mask");
    l3vpn_ipv4_net n{ip & mask, mask};
    // Tested before the duplicate check, so a repeated whole-space include still sets full_tunnel.
    if (is_include && n.network == 0) r.cfg.full_tunnel = 1;
    bool dup = std::any_of(v4.begin(), v4.end(),
                           [&](const l3vpn_ipv4_net& x) { return x.network == n.network && x.mask == n.mask; });
    if (dup) continue;
    quad a(n.network), m(n.mask);
    LOGI("network: %d.%d.%d.%d/%d.%d.%d.%d\n", QUAD(a), QUAD(m));
    v4.push_back(n);
  }
  return v4;
}

// The IPv6 routes of a resource list, in canonical text, duplicates dropped.
std::vector<l3vpn_ipv6_net> parse_networks6(cfg_reader& r, const cJSON* l6, bool is_include) {
  std::vector<l3vpn_ipv6_net> v6;
  if (!cJSON_IsArray(l6)) return v6;
  std::uint32_t seen = 0;
  for (const cJSON* e = l6->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
    if (!cJSON_IsObject(e) || !route_resource(e)) continue;
    const char* ip = json_str(e, "ip");
    const char* mask = json_str(e, "mask");
    l3vpn_ipv6_net n{};
    // The mask text is both normalized into n.mask and parsed again to compute the network. No
    // peer is wanted here. An entry whose address or mask fails is skipped.
    if (!ip || !mask || !ipv6_normalize(mask, n.mask) || ipv6_network_and_peer(ip, mask, n.network, nullptr) != 0)
      continue;
    // Network texts are canonical, so "::" is the only form the whole space can take here.
    if (is_include && std::strcmp(n.network, "::") == 0) r.cfg.full_tunnel = 1;
    bool dup = std::any_of(v6.begin(), v6.end(), [&](const l3vpn_ipv6_net& x) {
      return std::strcmp(x.network, n.network) == 0 && std::strcmp(x.mask, n.mask) == 0;
    });
    if (dup) continue;
    LOGI("network: %s/%s\n", n.network, n.mask);
    v6.push_back(n);
  }
  return v6;
}

}  // namespace

int parse_gw_network(cfg_reader& r, const cJSON* doc, bool is_include) {
  if (!doc) {
    LOGE("parse_gw_network: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  LOGI("parse_gw_network: %s network\n", is_include ? "include" : "exclude");
  l3vpn_net_list& list = is_include ? r.cfg.include : r.cfg.exclude;
  // The list is freed before reading, so a missing resource member leaves both address tables
  // empty.
  free_net_list(list);
  const cJSON* res = member(doc, is_include ? "include_network_resource" : "exclude_network_resource");
  std::vector<l3vpn_ipv4_net> v4 = parse_networks4(r, member(res, "ipv4"), is_include);
  std::vector<l3vpn_ipv6_net> v6 = parse_networks6(r, member(res, "ipv6"), is_include);
  if (int e = dup_table(v4, list.entries4)) return e;
  list.count4 = static_cast<std::uint32_t>(v4.size());
  if (int e = dup_table(v6, list.entries6)) return e;
  list.count6 = static_cast<std::uint32_t>(v6.size());
  // apply_full_tunnel runs after both the include and the exclude lists have been read.
  apply_full_tunnel(r.cfg);
  return 0;
}

int parse_gw_inside_proxy(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_inside_proxy: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  const cJSON* ps = member(doc, "proxy_script");
  // A missing "proxy_script" keeps the type and script as they were. A present one sets the type
  // (0 when absent) and resets the script.
  if (!ps) return 0;
  r.cfg.inside_proxy_type = json_u32(ps, "type");
  LOGI("inside_proxy type: %d\n", static_cast<int>(r.cfg.inside_proxy_type));
  // The old script is freed even when no new path follows, so a "proxy_script" without a string
  // "path" leaves the script null.
  std::free(r.cfg.inside_proxy_script);
  r.cfg.inside_proxy_script = nullptr;
  if (const char* path = json_str(ps, "path")) {
    r.cfg.inside_proxy_script = dup_text(path);
    if (!r.cfg.inside_proxy_script) return ERR_NO_MEMORY;
    LOGI("inside proxy: %s\n", r.cfg.inside_proxy_script);
  }
  return 0;
}

int parse_gw_dns(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_dns: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  // The DNS list is always cleared, even when "dns_servers" is missing or is not an array.
  free_dns_list(r.cfg.dns);
  std::vector<std::uint32_t> v4;
  std::vector<std::string> v6;
  const cJSON* list = member(doc, "dns_servers");
  if (!list) {
    LOGI("parse_gw_dns: can not find dns_servers from json strings.\n");
  } else if (cJSON_IsArray(list)) {
    // Each element may carry both an "ipv4" and an "ipv6" list. The L3VPN_DNS_ROOM limits apply to
    // the total across all elements, not to each element.
    for (const cJSON* e = list->child; e; e = e->next) {
      const cJSON* l4 = member(e, "ipv4");
      if (cJSON_IsArray(l4))
        for (const cJSON* a = l4->child; a && v4.size() < L3VPN_DNS_ROOM; a = a->next) {
          // Non-numbers are skipped and do not count toward the limit.
          if (!cJSON_IsNumber(a)) continue;
          std::uint32_t ip = json_u32(a);
          quad q(ip);
          LOGI("dns server: %d.%d.%d.%d\n", QUAD(q));
          if (!velmora::dns_server4_usable(ip)) {
            LOGW("dns server %d.%d.%d.%d dropped: not a usable server address\n", QUAD(q));
            continue;
          }
          v4.push_back(ip);
        }
      const cJSON* l6 = member(e, "ipv6");
      if (cJSON_IsArray(l6))
        for (const cJSON* a = l6->child; a && v6.size() < L3VPN_DNS_ROOM; a = a->next) {
          char t[L3VPN_IPV6_TEXT];
          if (!cJSON_IsString(a) || !ipv6_normalize(a->valuestring, t)) continue;
          LOGI("dns server: %s\n", t);
          if (!velmora::dns_server6_usable(t)) {
            LOGW("dns server %s dropped: not a usable server address\n", t);
            continue;
          }
          v6.emplace_back(t);
        }
    }
  }
  // dup_table allocates room for L3VPN_DNS_ROOM addresses even when fewer, or none, are kept.
  if (int e = dup_table(v4, r.cfg.dns.servers4, L3VPN_DNS_ROOM)) return e;
  r.cfg.dns.count4 = static_cast<std::uint32_t>(v4.size());
  // set_dns6 appends, and the list was cleared at the top of this function, so the IPv6 texts
  // start from slot 0.
  return set_dns6(r.cfg.dns, v6);
}

int parse_gw_network_domain(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_network_domain: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  // The search domain is cleared first, so a missing member or a list that filters down to nothing
  // leaves it null.
  std::free(r.cfg.search_domain);
  r.cfg.search_domain = nullptr;
  const cJSON* list = member(doc, "search_domains");
  if (!list) {
    LOGI("parse_gw_search_domain: can not find search_domains from json strings\n");
    return 0;
  }
  std::string joined;
  if (cJSON_IsArray(list)) {
    for (const cJSON* e = list->child; e; e = e->next) {
      if (!cJSON_IsString(e)) continue;
      // Entries are filtered one by one and joined with commas. For example, "a.example" and
      // "b.example" give "a.example,b.example". An entry that filters to nothing adds no comma.
      std::string kept = filter_search_domains(e->valuestring);
      if (kept.empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += kept;
      // The check comes after appending, so the entry that passes CFG_TEXT_MAX is kept whole and
      // the text can exceed the limit by up to that one entry.
      if (joined.size() > CFG_TEXT_MAX) break;
    }
  }
  if (joined.empty()) return 0;
  r.cfg.search_domain = dup_text(joined);
  if (!r.cfg.search_domain) return ERR_NO_MEMORY;
  LOGI("parse_gw_network_domain: %s\n", r.cfg.search_domain);
  return 0;
}

// ---- JSON form: bodies ----------------------------------------------------

int apply_common_config_json(cfg_reader& r, std::string_view text) {
  cjson_ptr doc = parse_json(text, "get_gw_config: failed to parse common config, error: %s\n");
  if (!doc) return ERR_L3VPN_GET_CONFIG;
  const cJSON* d = doc.get();
  std::uint32_t flags = json_u32(d, "netpool_flag");
  // Refused flags end the body before any field of the record changes.
  if (int e = check_netpool(flags)) return e;
  l3vpn_config& c = r.cfg;
  c.netpool_flag = flags;
  c.keepalive_interval = static_cast<std::int32_t>(json_u32(d, "keepalive_interval"));
  c.allow_speed_tunnel = static_cast<std::uint8_t>(json_u32(d, "allow_speed_tunnel"));
  c.speed_tunnel_encryption = static_cast<std::uint8_t>(json_u32(d, "speed_tunnel_encryption"));
  copy_field(c.cur_acsmode, sv(json_str(d, "cur_acsmode")));
  copy_field(c.redirect_url, sv(json_str(d, "redirect_url")));
  copy_field(c.redirect_browser, sv(json_str(d, "redirect_browser")));
  // A member that cannot be taken is logged and left out; the rest stands.
  (void)parse_gw_hostmap(r, d);
  (void)parse_gw_launch_command(r, d, true);
  (void)parse_gw_launch_command(r, d, false);
  // Only a parse failure is reported. Member errors are already logged by the parsers.
  return 0;
}

int apply_net_config_json(cfg_reader& r, std::string_view text) {
  cjson_ptr doc = parse_json(text, "get_gw_config: failed to parse l3vpn config, error: %s\n");
  if (!doc) return ERR_L3VPN_GET_CONFIG;
  const cJSON* d = doc.get();
  l3vpn_config& c = r.cfg;
  store_group_flags(c, json_u32(d, "resource_group_flag"));
  c.client_ipv4 = json_u32(d, "client_ipv4");
  c.client_ipv4_mask = json_u32(d, "client_ipv4_mask");
  // The IPv6 fields are cleared first. A refused text leaves its field empty rather than keeping
  // the previous reply's value.
  c.client_ipv6[0] = c.client_ipv6_mask[0] = c.peer_ipv6[0] = '\0';
  if (const char* v6 = json_str(d, "client_ipv6"); v6 && *v6 && !ipv6_normalize(v6, c.client_ipv6))
    LOGE("client ipv6 refused: not an IPv6 address\n");
  if (const char* m6 = json_str(d, "client_ipv6_mask"); m6 && *m6 && !ipv6_normalize(m6, c.client_ipv6_mask))
    LOGE("client ipv6 mask refused: not an IPv6 mask\n");
  // The IPv4 peer is set only for a nonzero client address.
  if (c.client_ipv4) {
    set_peer_ipv4(c);
    quad a(c.client_ipv4), m(c.client_ipv4_mask);
    LOGI("IPv4:%d.%d.%d.%d, mask: %d.%d.%d.%d\n", QUAD(a), QUAD(m));
  }
  if (c.client_ipv6[0]) {
    // An empty or refused mask makes the call fail before writing anything, so peer_ipv6 stays
    // empty.
    ipv6_network_and_peer(c.client_ipv6, c.client_ipv6_mask, nullptr, c.peer_ipv6);
    LOGI("IPv6:%s/%d\n", c.client_ipv6, get_ipv6_prefix(c.client_ipv6_mask));
  }
  // A member that cannot be taken is logged and left out; the rest stands.
  (void)parse_gw_network(r, d, true);
  (void)parse_gw_network(r, d, false);
  (void)parse_gw_inside_proxy(r, d);
  (void)parse_gw_dns(r, d);
  (void)parse_gw_network_domain(r, d);
  return 0;
}

namespace {
// Reads a JSON body of the head's length; 0 with text filled, or the code.
int read_json_body(cfg_reader& r, std::uint32_t len, const char* fail_log, std::string& text) {
  // An oversized body is not read. Its bytes remain in the stream, so r.fatal is set and the
  // exchange ends.
  if (len > CFG_JSON_BODY_MAX) {
    LOGE("config body of %u bytes is past the limit\n", len);
    LOGE("%s", fail_log);
    r.fatal = ERR_SSL_READ;
    return r.fatal;
  }
  try {
    // An allocation failure returns ERR_NO_MEMORY without setting r.fatal.
    text.assign(len, '\0');
  } catch (const std::bad_alloc&) {
    LOGE("failed to allocate memory\n");
    return ERR_NO_MEMORY;
  }
  // A zero length skips the read. The empty text is then refused by the parser, which gives
  // ERR_L3VPN_GET_CONFIG.
  if (len && cfg_read_full(r.io, text.data(), len) != static_cast<int>(len)) {
    LOGE("%s", fail_log);
    stream_failed(r);
    return r.fatal;
  }
  return 0;
}
}  // namespace

int read_common_body_json(cfg_reader& r, std::uint32_t head_len) {
  std::string text;
  if (int e = read_json_body(r, head_len, "get_gw_config: failed to get common config data\n", text)) return e;
  // The whole body text is logged before it is applied.
  LOGI("datalen %u, offset is %u, common cfg is:\n%s\n", head_len, head_len, text.c_str());
  return apply_common_config_json(r, text);
}

int read_net_body_json(cfg_reader& r, std::uint32_t head_len) {
  std::string text;
  if (int e = read_json_body(r, head_len, "get_gw_config: failed to get common config data\n", text)) return e;
  LOGI("datalen %u, offset %u, netconfig is:\n%s\n", head_len, head_len, text.c_str());
  return apply_net_config_json(r, text);
}
