// Configuration exchange, reply bodies (packed and JSON) and IPv6 helpers.
#include "config/get_config.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "http/http_text.h"
#include "log.h"
#include "text_util.h"
#include "vpn_errors.h"

using velmora::copy_field;
using velmora::field_view;
using velmora::sv;

namespace {

// Dotted-quad bytes of an address in network order.
struct quad {
  explicit quad(std::uint32_t net) { std::memcpy(b, &net, 4); }
  std::uint8_t b[4];
};
#define QUAD(q) (q).b[0], (q).b[1], (q).b[2], (q).b[3]

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}
std::uint32_t raw32(const std::uint8_t* p) {  // bytes as they are (network order fields)
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

char* dup_text(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

template <class T>
int dup_table(const std::vector<T>& v, T*& out, std::size_t room = 0) {
  out = nullptr;
  std::size_t n = std::max(v.size(), room);
  if (n == 0) return 0;
  out = static_cast<T*>(std::calloc(n, sizeof(T)));
  if (!out) return ERR_NO_MEMORY;
  if (!v.empty()) std::memcpy(static_cast<void*>(out), v.data(), v.size() * sizeof(T));
  return 0;
}

void free_net_list(l3vpn_net_list& l) {
  std::free(l.entries4);
  std::free(l.entries6);
  l = {};
}
void free_dns_list(l3vpn_dns_list& l) {
  if (l.servers6)
    for (std::uint32_t i = 0; i < l.count6; ++i) std::free(l.servers6[i]);
  std::free(l.servers6);
  std::free(l.servers4);
  l = {};
}
void free_hostmap(l3vpn_hostmap_list& l) {
  std::free(l.entries4);
  std::free(l.entries6);
  l = {};
}
void free_cmds(l3vpn_cmd_list& l) {
  if (l.cmds)
    for (std::uint32_t i = 0; i < l.count; ++i) std::free(l.cmds[i]);
  std::free(l.cmds);
  l = {};
}

int set_cmds(l3vpn_cmd_list& l, const std::vector<std::string>& v) {
  free_cmds(l);
  if (v.empty()) return 0;
  l.cmds = static_cast<char**>(std::calloc(v.size(), sizeof(char*)));
  if (!l.cmds) return ERR_NO_MEMORY;
  for (const auto& c : v) {
    char* p = dup_text(c);
    if (!p) return ERR_NO_MEMORY;
    l.cmds[l.count++] = p;
  }
  return 0;
}

int set_dns6(l3vpn_dns_list& l, const std::vector<std::string>& v) {
  if (v.empty()) return 0;
  l.servers6 = static_cast<char**>(std::calloc(v.size(), sizeof(char*)));
  if (!l.servers6) return ERR_NO_MEMORY;
  for (const auto& s : v) {
    char* p = static_cast<char*>(std::calloc(1, L3VPN_DNS6_TEXT));
    if (!p) return ERR_NO_MEMORY;
    copy_field(p, L3VPN_DNS6_TEXT, s);
    l.servers6[l.count6++] = p;
  }
  return 0;
}

// The full-tunnel rule shared by both forms: once set, the include list is
// emptied (the exclude list stays).
void apply_full_tunnel(l3vpn_config& cfg) {
  if (!cfg.full_tunnel) return;
  free_net_list(cfg.include);
  LOGI("tunnel node: full tunnel\n");
}

bool stream_failed(cfg_reader& r) {
  r.fatal = r.io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
  return false;
}

// Exactly n bytes into buf; on failure records the fatal code.
bool read_exact(cfg_reader& r, void* buf, std::size_t n) {
  if (n == 0) return true;
  if (cfg_read_full(r.io, buf, n) != static_cast<int>(n)) return stream_failed(r);
  return true;
}

// Reads and drops n bytes, bounded by CFG_SECTION_MAX.
bool discard(cfg_reader& r, std::uint64_t n) {
  if (n > CFG_SECTION_MAX) {
    LOGE("config section of %llu bytes is past the limit, giving up\n",
         static_cast<unsigned long long>(n));
    r.fatal = ERR_SSL_READ;
    return false;
  }
  std::uint8_t tmp[4096];
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof tmp));
    if (!read_exact(r, tmp, k)) return false;
    n -= k;
  }
  return true;
}

bool is_search_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string ipv4_text(std::uint32_t net) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &net, buf, sizeof buf);
  return buf;
}

// JSON helpers: member lookup ignores case (cJSON_GetObjectItem does).
const cJSON* member(const cJSON* obj, const char* name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
}

// An integer member: its low 32 bits (the int64 conversion also accepts the
// negative form). Missing or not a number: 0.
std::uint32_t json_u32(const cJSON* item) {
  if (!cJSON_IsNumber(item)) return 0;
  double d = item->valuedouble;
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

// Parses a body; on failure logs fmt with the error position.
cjson_ptr parse_json(std::string_view text, const char* fmt) {
  const char* end = nullptr;
  cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (!doc) {
    std::size_t pos = end && end >= text.data() ? static_cast<std::size_t>(end - text.data()) : 0;
    std::string where(text.substr(std::min(pos, text.size()), 32));
    LOGE(fmt, where.c_str());
    return nullptr;
  }
  if (!cJSON_IsObject(doc)) {
    cJSON_Delete(doc);
    LOGE(fmt, "not an object");
    return nullptr;
  }
  return cjson_ptr(doc);
}

}  // namespace

// ---- Record lifetime ----------------------------------------------------

void l3vpn_config_release(l3vpn_config* cfg) {
  if (!cfg) return;
  free_net_list(cfg->include);
  free_net_list(cfg->exclude);
  free_dns_list(cfg->dns);
  free_hostmap(cfg->hostmap);
  free_cmds(cfg->launch_cmd);
  free_cmds(cfg->disconnect_cmd);
  std::free(cfg->search_domain);
  std::free(cfg->inside_proxy_script);
  std::memset(static_cast<void*>(cfg), 0, sizeof *cfg);
}

namespace {
template <class T>
bool clone_table(T*& dst, const T* src, std::size_t n) {
  dst = nullptr;
  if (!src || n == 0) return true;
  dst = static_cast<T*>(std::malloc(n * sizeof(T)));
  if (!dst) return false;
  std::memcpy(static_cast<void*>(dst), src, n * sizeof(T));
  return true;
}
bool clone_text(char*& dst, const char* src) {
  dst = nullptr;
  if (!src) return true;
  dst = dup_text(src);
  return dst != nullptr;
}
bool clone_cmds(l3vpn_cmd_list& d, const l3vpn_cmd_list& s) {
  d = {};
  if (!s.cmds || s.count == 0) return true;
  d.cmds = static_cast<char**>(std::calloc(s.count, sizeof(char*)));
  if (!d.cmds) return false;
  for (std::uint32_t i = 0; i < s.count; ++i) {
    if (!clone_text(d.cmds[i], s.cmds[i])) return false;
    d.count = i + 1;
  }
  return true;
}
}  // namespace

int l3vpn_config_copy(l3vpn_config* dst, const l3vpn_config* src) {
  if (!dst || !src || dst == src) return ERR_INVALID_PARAM;
  std::memcpy(static_cast<void*>(dst), src, sizeof *dst);
  // Detach every heap part before cloning, so a failure can release dst.
  dst->include = {};
  dst->exclude = {};
  dst->dns = {};
  dst->hostmap = {};
  dst->launch_cmd = {};
  dst->disconnect_cmd = {};
  dst->search_domain = nullptr;
  dst->inside_proxy_script = nullptr;
  bool ok = true;
  auto net = [&](l3vpn_net_list& d, const l3vpn_net_list& s) {
    ok = ok && clone_table(d.entries4, s.entries4, s.count4) &&
         clone_table(d.entries6, s.entries6, s.count6);
    if (ok) {
      d.count4 = s.entries4 ? s.count4 : 0;
      d.count6 = s.entries6 ? s.count6 : 0;
    }
  };
  net(dst->include, src->include);
  net(dst->exclude, src->exclude);
  if (ok && src->dns.servers4) {
    std::size_t room = std::max<std::size_t>(src->dns.count4, L3VPN_DNS_ROOM);
    dst->dns.servers4 = static_cast<std::uint32_t*>(std::calloc(room, 4));
    ok = dst->dns.servers4 != nullptr;
    if (ok) {
      std::memcpy(dst->dns.servers4, src->dns.servers4, src->dns.count4 * 4u);
      dst->dns.count4 = src->dns.count4;
    }
  }
  if (ok && src->dns.servers6 && src->dns.count6) {
    dst->dns.servers6 = static_cast<char**>(std::calloc(src->dns.count6, sizeof(char*)));
    ok = dst->dns.servers6 != nullptr;
    for (std::uint32_t i = 0; ok && i < src->dns.count6; ++i) {
      dst->dns.servers6[i] = static_cast<char*>(std::calloc(1, L3VPN_DNS6_TEXT));
      ok = dst->dns.servers6[i] != nullptr;
      if (ok) {
        copy_field(dst->dns.servers6[i], L3VPN_DNS6_TEXT,
                   field_view(src->dns.servers6[i], L3VPN_DNS6_TEXT));
        dst->dns.count6 = i + 1;
      }
    }
  }
  ok = ok && clone_table(dst->hostmap.entries4, src->hostmap.entries4, src->hostmap.count4) &&
       clone_table(dst->hostmap.entries6, src->hostmap.entries6, src->hostmap.count6);
  if (ok) {
    dst->hostmap.count4 = src->hostmap.entries4 ? src->hostmap.count4 : 0;
    dst->hostmap.count6 = src->hostmap.entries6 ? src->hostmap.count6 : 0;
  }
  ok = ok && clone_cmds(dst->launch_cmd, src->launch_cmd) &&
       clone_cmds(dst->disconnect_cmd, src->disconnect_cmd) &&
       clone_text(dst->search_domain, src->search_domain) &&
       clone_text(dst->inside_proxy_script, src->inside_proxy_script);
  if (!ok) {
    l3vpn_config_release(dst);
    return ERR_NO_MEMORY;
  }
  return 0;
}

// ---- Client description -------------------------------------------------

int read_os_description(char* buf, std::size_t size, const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) {
    LOGE("Can not open /var/crash/osinfo.\n");
    return 1;
  }
  char line1[100] = {}, line2[100] = {};
  if (!std::fgets(line1, sizeof line1, f.get()) || !std::fgets(line2, sizeof line2, f.get()))
    line2[0] = '\0';
  std::string_view l2(line2);
  std::string_view desc;
  if (auto p = l2.find("Description:"); p != std::string_view::npos)
    desc = velmora::trim(l2.substr(p + 12));
  if (buf && size) copy_field(buf, size, desc);
  return 0;
}

// ---- IPv6 text routines -------------------------------------------------

int get_ipv6_prefix(const char* mask) {
  if (!mask) {
    LOGE("get_ipv6_prefix: para is invalid\n");
    return -1;
  }
  int n = 0;
  for (const char* p = mask; *p; ++p) {
    switch (*p) {
      case '8': n += 1; break;
      case 'c': n += 2; break;
      case 'e': n += 3; break;
      case 'f': n += 4; break;
      default: break;
    }
  }
  return n;
}

void convert_prefix_to_mask(int prefix, char* out, std::size_t out_size) {
  if (prefix < 0 || prefix > 128 || !out || out_size == 0) {
    LOGE("convert prefix to mask: paras are invalid\n");
    return;
  }
  std::string s;
  if (prefix == 0) {
    s = "::";
  } else if (prefix == 128) {
    s = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  } else {
    int digits = 0;
    for (int i = 0; i < prefix / 4; ++i) {
      s += 'f';
      if (++digits % 4 == 0) s += ':';
    }
    static const char rem[] = {0, '8', 'c', 'e'};
    if (prefix % 4) {
      s += rem[prefix % 4];
      ++digits;
    }
    if (digits % 4) {
      while (digits % 4) {
        s += '0';
        ++digits;
      }
      if (prefix <= 112) s += "::";
    } else {
      s += ':';
    }
  }
  copy_field(out, out_size, s);
}

bool ipv6_normalize(std::string_view in, char (&out)[L3VPN_IPV6_TEXT]) {
  if (in.empty() || in.size() >= INET6_ADDRSTRLEN + 8) return false;
  std::string tmp(in);
  in6_addr a;
  if (inet_pton(AF_INET6, tmp.c_str(), &a) != 1) return false;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return false;
  copy_field(out, buf);
  return true;
}

int ipv6_network_and_peer(const char* addr, const char* mask, char* network, char* peer) {
  in6_addr a, m;
  if (!addr || !mask || inet_pton(AF_INET6, addr, &a) != 1 || inet_pton(AF_INET6, mask, &m) != 1)
    return -1;
  in6_addr net{}, pr{};
  for (int g = 0; g < 8; ++g) {
    std::uint8_t* an = a.s6_addr + 2 * g;
    std::uint8_t* mn = m.s6_addr + 2 * g;
    net.s6_addr[2 * g] = an[0] & mn[0];
    net.s6_addr[2 * g + 1] = an[1] & mn[1];
    bool masked = mn[0] || mn[1];
    pr.s6_addr[2 * g] = masked ? an[0] : 0;
    pr.s6_addr[2 * g + 1] = masked ? an[1] : 0;
  }
  char buf[INET6_ADDRSTRLEN];
  if (network) {
    inet_ntop(AF_INET6, &net, buf, sizeof buf);
    copy_field(network, L3VPN_IPV6_TEXT, buf);
  }
  if (peer) {
    inet_ntop(AF_INET6, &pr, buf, sizeof buf);
    std::string t(buf);
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "::") == 0) {
      t += '1';
    } else {
      // The last group is part of the prefix: appending a digit would make
      // a different (or invalid) address, so set that group to 1 instead.
      pr.s6_addr[14] = 0;
      pr.s6_addr[15] = 1;
      inet_ntop(AF_INET6, &pr, buf, sizeof buf);
      t = buf;
    }
    copy_field(peer, L3VPN_IPV6_TEXT, t);
  }
  return 0;
}

// ---- Local adapters -----------------------------------------------------

int collect_local_ipv4(std::uint32_t* slots, int size, std::uint32_t leave_out) {
  if (!slots || size <= 0) return 0;
  slots[0] = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
  int n = 0;
  for (ifaddrs* i = list; i && n < size; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned fl = i->ifa_flags;
    if (!(fl & IFF_UP) || !(fl & IFF_RUNNING) || (fl & IFF_LOOPBACK)) continue;
    std::uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (a == leave_out) continue;
    slots[n++] = a;
    quad q(a);
    LOGI("get_gw_config: get local adapter ip: %d.%d.%d.%d\n", QUAD(q));
  }
  return n;
}

// ---- Streams ------------------------------------------------------------

int cfg_read_full(cfg_stream& io, void* buf, std::size_t n) {
  if (n > 0x7fffffff) return -1;
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    int k = io.read_some(p + got, n - got);
    if (k <= 0 || io.stop_requested()) return -1;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<int>(n);
}

ssl_cfg_stream::ssl_cfg_stream(SSL* ssl, std::function<bool()> stopped,
                               std::function<void(std::size_t)> on_sent,
                               std::function<void(std::size_t)> on_received)
    : ssl_(ssl), stopped_(std::move(stopped)), on_sent_(std::move(on_sent)),
      on_received_(std::move(on_received)) {}

int ssl_cfg_stream::read_some(void* buf, std::size_t n) {
  if (!ssl_) return -1;
  int k = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 0x7fffffff)));
  if (k > 0 && on_received_) on_received_(static_cast<std::size_t>(k));
  if (k <= 0 && SSL_get_error(ssl_, k) != SSL_ERROR_ZERO_RETURN) return -1;
  return k;
}

int ssl_cfg_stream::write_all(const void* buf, std::size_t n) {
  if (!ssl_ || n > 0x7fffffff) return -1;
  int k = SSL_write(ssl_, buf, static_cast<int>(n));
  if (k > 0 && on_sent_) on_sent_(static_cast<std::size_t>(k));
  return k == static_cast<int>(n) ? k : -1;
}

int ssl_cfg_stream::peek_some(void* buf, std::size_t n) {
  if (!ssl_) return -1;
  int k = SSL_peek(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 0x7fffffff)));
  if (k <= 0 && SSL_get_error(ssl_, k) != SSL_ERROR_ZERO_RETURN) return -1;
  return k;
}

bool ssl_cfg_stream::stop_requested() const { return stopped_ && stopped_(); }

// ---- Text filters -------------------------------------------------------

std::string filter_search_domains(std::string_view list) {
  std::string out;
  while (true) {
    std::size_t c = list.find(',');
    std::string_view piece = list.substr(0, c);
    bool ok = !piece.empty() && piece.size() <= CFG_SEARCH_NAME_MAX &&
              std::all_of(piece.begin(), piece.end(), is_search_char);
    if (ok) {
      if (!out.empty()) out += ',';
      out += piece;
    } else if (!piece.empty()) {
      LOGW("search domain dropped: not a plain name\n");
    }
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return out;
}

bool hostmap_name_ok(std::string_view name) {
  if (name.empty() || name.size() > L3VPN_HOSTNAME_MAX) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  return true;
}

// ---- Packed form: section readers ----------------------------------------

int get_gw_hostmap(cfg_reader& r, std::uint32_t len) {
  if (len == 0) return 0;
  if (len > CFG_SECTION_MAX) {
    discard(r, len);
    return ERR_SSL_READ;
  }
  std::vector<l3vpn_hostmap4_entry> kept;
  kept.reserve(32);
  std::uint64_t left = len;
  int rc = 0;
  while (left > 0) {
    if (left < 8) {
      LOGE("get_gw_hostmap: record runs past the section, %llu bytes left\n",
           static_cast<unsigned long long>(left));
      if (!discard(r, left)) return r.fatal;
      rc = ERR_BUFFER_TOO_SMALL;
      break;
    }
    std::uint8_t rec[8];
    if (!read_exact(r, rec, 8)) {
      LOGE("get_gw_hostmap: failed to read ip from ssl tunnel, ret: %d\n", -1);
      return r.fatal;
    }
    left -= 8;
    std::uint32_t addr = raw32(rec);
    std::uint32_t nlen = be32(rec + 4);
    if (nlen > L3VPN_HOSTNAME_MAX || nlen > left) {
      if (nlen > L3VPN_HOSTNAME_MAX)
        LOGE("get_gw_hostmap: host name length is too long.\n");
      else
        LOGE("get_gw_hostmap: host name runs past the section\n");
      if (!discard(r, left)) return r.fatal;
      rc = ERR_BUFFER_TOO_SMALL;
      break;
    }
    char name[L3VPN_HOSTNAME_MAX + 1] = {};
    if (!read_exact(r, name, nlen)) {
      LOGE("get_gw_hostmap: failed to read host from ssl tunnel\n");
      return r.fatal;
    }
    left -= nlen;
    std::string_view nm(name, nlen);
    if (!hostmap_name_ok(nm)) {
      LOGE("get_gw_hostmap: host name refused (blank, control or '#')\n");
      continue;
    }
    if (kept.size() >= CFG_LIST_MAX) continue;
    l3vpn_hostmap4_entry e{};
    e.address = addr ? addr : r.gw_ipv4;
    copy_field(e.name, nm);
    quad q(e.address);
    LOGI("hostmap: [%s] <--> [%d.%d.%d.%d]\n", e.name, QUAD(q));
    kept.push_back(e);
  }
  free_hostmap(r.cfg.hostmap);
  if (int e = dup_table(kept, r.cfg.hostmap.entries4)) return e;
  r.cfg.hostmap.count4 = static_cast<std::uint32_t>(kept.size());
  return rc;
}

int get_gw_launch_command(cfg_reader& r, std::uint32_t len, bool is_launch) {
  if (len == 0) return 0;
  const char* kind = is_launch ? "launch" : "disconnect";
  if (len > CFG_SECTION_MAX) {
    discard(r, len);
    return ERR_SSL_READ;
  }
  std::vector<std::string> kept;
  std::uint64_t left = len;
  int rc = 0;
  while (left > 0) {
    std::uint8_t lb[4];
    if (left < 4) {
      LOGE("get_gw_launch_command: record runs past the section\n");
      if (!discard(r, left)) return r.fatal;
      rc = ERR_BUFFER_TOO_SMALL;
      break;
    }
    if (!read_exact(r, lb, 4)) {
      LOGE("get_gw_launch_command: failed to read length from ssl tunnel, ret: %d\n", -1);
      return r.fatal;
    }
    left -= 4;
    std::uint32_t clen = be32(lb);
    if (clen > left) {
      LOGE("get_gw_launch_command: command runs past the section\n");
      if (!discard(r, left)) return r.fatal;
      rc = ERR_BUFFER_TOO_SMALL;
      break;
    }
    if (clen > CFG_TEXT_MAX) {
      LOGE("get_gw_launch_command: command of %u bytes dropped\n", clen);
      if (!discard(r, clen)) return r.fatal;
      left -= clen;
      continue;
    }
    std::string cmd(clen, '\0');
    if (!read_exact(r, cmd.data(), clen)) {
      LOGE("get_gw_launch_command: failed to read command from ssl tunnel\n");
      return r.fatal;
    }
    left -= clen;
    cmd.resize(strnlen(cmd.c_str(), cmd.size()));
    if (kept.size() < CFG_PACKED_CMD_MAX) {
      LOGI("%s command: [%s]\n", kind, cmd.c_str());
      kept.push_back(std::move(cmd));
    } else {
      LOGI("%s command: [%s] (dropped)\n", kind, cmd.c_str());
    }
  }
  if (int e = set_cmds(is_launch ? r.cfg.launch_cmd : r.cfg.disconnect_cmd, kept)) return e;
  return rc;
}

int get_gw_network(cfg_reader& r, std::uint32_t count, bool is_include) {
  if (count == 0) return 0;
  l3vpn_net_list& list = is_include ? r.cfg.include : r.cfg.exclude;
  if (count > CFG_LIST_MAX) {
    LOGE("get_gw_network: %u entries announced, past the limit\n", count);
    r.fatal = ERR_SSL_READ;
    return ERR_SSL_READ;
  }
  std::vector<l3vpn_ipv4_net> kept;
  kept.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t e[24];
    if (!read_exact(r, e, sizeof e)) {
      LOGE("get_gw_network: failed to read ip from ssl tunnel, ret: %d\n", -1);
      return r.fatal;
    }
    std::uint8_t type = e[20];
    if (type != 0 && type != 1) {
      LOGI("get_gw_network: res type:%u\n", type);
      continue;
    }
    std::uint32_t addr = raw32(e), mask = raw32(e + 4);
    l3vpn_ipv4_net n{addr & mask, mask};
    if (is_include && n.network == 0) r.cfg.full_tunnel = 1;
    quad a(n.network), m(n.mask);
    LOGI("network: %d.%d.%d.%d/%d.%d.%d.%d\n", QUAD(a), QUAD(m));
    kept.push_back(n);
  }
  free_net_list(list);
  if (int err = dup_table(kept, list.entries4)) return err;
  list.count4 = static_cast<std::uint32_t>(kept.size());
  apply_full_tunnel(r.cfg);
  return 0;
}

int get_gw_inside_proxy(cfg_reader& r, std::uint32_t announced) {
  if (announced == 0) return 0;
  std::uint8_t h[8];
  if (!read_exact(r, h, 8)) {
    LOGE("get_gw_inside_proxy: failed to read inside proxy, ret: %d\n", -1);
    return r.fatal;
  }
  std::uint64_t n = be32(h + 4);
  r.cfg.inside_proxy_type = be32(h);
  if (n > CFG_TEXT_MAX) {
    LOGE("get_gw_inside_proxy: text of %llu bytes dropped\n", static_cast<unsigned long long>(n));
    if (!discard(r, n + 1)) return r.fatal;
    return ERR_BUFFER_TOO_SMALL;
  }
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (!text) return ERR_NO_MEMORY;
  if (!read_exact(r, text, n + 1)) {
    std::free(text);
    LOGE("get_gw_inside_proxy: failed to read inside proxy, ret: %d\n", -1);
    return r.fatal;
  }
  text[n] = '\0';  // the gateway's terminator is not trusted
  std::free(r.cfg.inside_proxy_script);
  r.cfg.inside_proxy_script = text;
  LOGI("inside proxy: %s\n", text);
  return 0;
}

int get_gw_dns(cfg_reader& r, std::uint32_t count) {
  if (count == 0) return 0;
  if (count > CFG_LIST_MAX) {
    LOGE("get_gw_dns: %u servers announced, past the limit\n", count);
    r.fatal = ERR_SSL_READ;
    return ERR_SSL_READ;
  }
  std::vector<std::uint8_t> raw(std::size_t(count) * 4);
  if (!read_exact(r, raw.data(), raw.size())) {
    LOGE("get_gw_dns: failed to read ip from ssl tunnel, ret: %d\n", -1);
    return r.fatal;
  }
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t a = raw32(&raw[i * 4]);
    quad q(a);
    LOGI("dns server: %d.%d.%d.%d\n", QUAD(q));
    if (ipv4_text(a).find("127.0.0.") != std::string::npos) continue;
    kept.push_back(a);
  }
  free_dns_list(r.cfg.dns);
  if (int e = dup_table(kept, r.cfg.dns.servers4, L3VPN_DNS_ROOM)) return e;
  r.cfg.dns.count4 = static_cast<std::uint32_t>(kept.size());
  return 0;
}

int get_gw_wins(cfg_reader& r, std::uint32_t count) {
  if (count == 0) return 0;
  if (count > 64) {
    LOGE("get_gw_wins: buffer overflow, buf len [%u], data len [%llu]\n", 256u,
         static_cast<unsigned long long>(count) * 4);
    if (!discard(r, std::uint64_t(count) * 4)) return r.fatal;
    return ERR_BUFFER_TOO_SMALL;
  }
  std::uint8_t raw[256];
  if (!read_exact(r, raw, count * 4)) return r.fatal;
  for (std::uint32_t i = 0; i < count; ++i) {
    quad q(raw32(raw + 4 * i));
    LOGI("wins: %d.%d.%d.%d\n", QUAD(q));
  }
  return 0;
}

int get_gw_search_domain(cfg_reader& r, std::uint32_t len) {
  if (len == 0) return 0;
  if (len > CFG_TEXT_MAX) {
    LOGE("get_gw_search_domain: data len [%u] is past the limit\n", len);
    if (!discard(r, len)) return r.fatal;
    return ERR_BUFFER_TOO_SMALL;
  }
  std::string text(len, '\0');
  if (!read_exact(r, text.data(), len)) return r.fatal;
  text.resize(strnlen(text.c_str(), text.size()));
  std::string kept = filter_search_domains(text);
  std::free(r.cfg.search_domain);
  r.cfg.search_domain = nullptr;
  if (kept.empty()) return 0;
  r.cfg.search_domain = dup_text(kept);
  if (!r.cfg.search_domain) {
    LOGE("get_gw_search_domain: data len [%u], memory alloc failed\n", len);
    return ERR_NO_MEMORY;
  }
  LOGI("get_gw_search_domain: %s\n", r.cfg.search_domain);
  return 0;
}

// ---- Packed form: bodies ------------------------------------------------

namespace {
int check_netpool(std::uint32_t flags) {
  if (flags & L3VPN_NETPOOL_ENABLED) return 0;
  LOGE("get_gw_config: l3vpn is not enabled, flags: [%x], %x\n", flags, __builtin_bswap32(flags));
  return ERR_L3VPN_GET_CONFIG;
}

void store_group_flags(l3vpn_config& cfg, std::uint32_t flags) {
  cfg.resource_group_flag = flags;
  if (flags & 1) {
    cfg.full_tunnel = 1;
    LOGI("tunnel mode: full tunnel\n");
  }
  if (flags & 2) LOGI("client subnet: enable\n");
}

void set_peer_ipv4(l3vpn_config& cfg) {
  if (cfg.client_ipv4 == 0) return;
  std::uint32_t h = ntohl(cfg.client_ipv4) & ntohl(cfg.client_ipv4_mask);
  cfg.peer_ipv4 = htonl(h + 1);
}
}  // namespace

int read_common_body_packed(cfg_reader& r) {
  std::uint8_t b[CFG_PACKED_COMMON_LEN];
  if (cfg_read_full(r.io, b, sizeof b) != static_cast<int>(sizeof b)) {
    LOGE("get_gw_config: failed to get common config data\n");
    stream_failed(r);
    return r.fatal;
  }
  std::uint32_t flags = le32(b + 4);
  if (int e = check_netpool(flags)) return e;
  l3vpn_config& c = r.cfg;
  c.netpool_flag = flags;
  c.keepalive_interval = static_cast<std::int32_t>(le32(b + 8));
  c.allow_speed_tunnel = b[52];
  c.speed_tunnel_encryption = b[53];
  get_gw_hostmap(r, le32(b + 40));
  if (r.fatal) return r.fatal;
  get_gw_launch_command(r, le32(b + 44), true);
  if (r.fatal) return r.fatal;
  get_gw_launch_command(r, le32(b + 48), false);
  return r.fatal;
}

int read_net_body_packed(cfg_reader& r) {
  std::uint8_t b[CFG_PACKED_NET_LEN];
  if (cfg_read_full(r.io, b, sizeof b) != static_cast<int>(sizeof b)) {
    LOGE("get_gw_config: failed to get network config data\n");
    stream_failed(r);
    return r.fatal;
  }
  l3vpn_config& c = r.cfg;
  store_group_flags(c, le32(b));
  c.client_ipv4 = raw32(b + 16);
  c.client_ipv4_mask = raw32(b + 20);
  set_peer_ipv4(c);
  quad a(c.client_ipv4), m(c.client_ipv4_mask);
  LOGI("IP:%d.%d.%d.%d, mask: %d.%d.%d.%d\n", QUAD(a), QUAD(m));
  // Each reader runs whatever the one before found; only a stream failure stops.
  get_gw_network(r, le32(b + 4), true);
  if (!r.fatal) get_gw_network(r, le32(b + 8), false);
  if (!r.fatal) get_gw_inside_proxy(r, le32(b + 12));
  if (!r.fatal) get_gw_dns(r, le32(b + 24));
  if (!r.fatal) get_gw_wins(r, le32(b + 28));
  if (!r.fatal) get_gw_search_domain(r, le32(b + 32));
  return r.fatal;
}

// ---- JSON form: parsers --------------------------------------------------

int parse_gw_hostmap(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_hostmap: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  const cJSON* hm = member(doc, "hostmap");
  if (!hm) return 0;
  free_hostmap(r.cfg.hostmap);
  std::vector<l3vpn_hostmap4_entry> v4;
  std::vector<l3vpn_hostmap6_entry> v6;
  const cJSON* l4 = member(hm, "ipv4");
  if (cJSON_IsArray(l4)) {
    std::uint32_t seen = 0;
    for (const cJSON* e = l4->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
      const char* name = json_str(e, "hostname");
      if (!name || !hostmap_name_ok(name)) continue;
      l3vpn_hostmap4_entry h{};
      std::uint32_t ip = json_u32(e, "ip");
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
      if (ipv == "::" || ipv == "0:0:0:0:0:0:0:0") ipv = r.gw_ipv6;
      if (!ipv6_normalize(ipv, h.address)) continue;
      copy_field(h.name, name);
      LOGI("hostmap:[%s] <---> [%s]\n", h.name, h.address);
      v6.push_back(h);
    }
  }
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
  const cJSON* list = member(doc, is_launch ? "launch_cmd" : "disconnect_cmd");
  std::vector<std::string> kept;
  if (cJSON_IsArray(list)) {
    for (const cJSON* e = list->child; e && kept.size() < CFG_JSON_CMD_MAX; e = e->next)
      if (cJSON_IsString(e)) kept.emplace_back(e->valuestring);
  }
  return set_cmds(is_launch ? r.cfg.launch_cmd : r.cfg.disconnect_cmd, kept);
}

int parse_gw_network(cfg_reader& r, const cJSON* doc, bool is_include) {
  if (!doc) {
    LOGE("parse_gw_network: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  LOGI("parse_gw_network: %s network\n", is_include ? "include" : "exclude");
  l3vpn_net_list& list = is_include ? r.cfg.include : r.cfg.exclude;
  free_net_list(list);
  const cJSON* res =
      member(doc, is_include ? "include_network_resource" : "exclude_network_resource");
  std::vector<l3vpn_ipv4_net> v4;
  std::vector<l3vpn_ipv6_net> v6;
  auto type_ok = [](const cJSON* e) {
    std::uint8_t t = static_cast<std::uint8_t>(json_u32(e, "resource_type"));
    return t == 0 || t == 1;
  };
  const cJSON* l4 = member(res, "ipv4");
  if (cJSON_IsArray(l4)) {
    std::uint32_t seen = 0;
    for (const cJSON* e = l4->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
      if (!cJSON_IsObject(e) || !type_ok(e)) continue;
      std::uint32_t ip = json_u32(e, "ip"), mask = json_u32(e, "mask");
      l3vpn_ipv4_net n{ip & mask, mask};
      if (is_include && n.network == 0) r.cfg.full_tunnel = 1;
      bool dup = std::any_of(v4.begin(), v4.end(), [&](const l3vpn_ipv4_net& x) {
        return x.network == n.network && x.mask == n.mask;
      });
      if (dup) continue;
      quad a(n.network), m(n.mask);
      LOGI("network: %d.%d.%d.%d/%d.%d.%d.%d\n", QUAD(a), QUAD(m));
      v4.push_back(n);
    }
  }
  const cJSON* l6 = member(res, "ipv6");
  if (cJSON_IsArray(l6)) {
    std::uint32_t seen = 0;
    for (const cJSON* e = l6->child; e && seen < CFG_JSON_LIST_MAX; e = e->next, ++seen) {
      if (!cJSON_IsObject(e) || !type_ok(e)) continue;
      const char* ip = json_str(e, "ip");
      const char* mask = json_str(e, "mask");
      l3vpn_ipv6_net n{};
      if (!ip || !mask || !ipv6_normalize(mask, n.mask) ||
          ipv6_network_and_peer(ip, mask, n.network, nullptr) != 0)
        continue;
      if (is_include && std::strcmp(n.network, "::") == 0) r.cfg.full_tunnel = 1;
      bool dup = std::any_of(v6.begin(), v6.end(), [&](const l3vpn_ipv6_net& x) {
        return std::strcmp(x.network, n.network) == 0 && std::strcmp(x.mask, n.mask) == 0;
      });
      if (dup) continue;
      LOGI("network: %s/%s\n", n.network, n.mask);
      v6.push_back(n);
    }
  }
  if (int e = dup_table(v4, list.entries4)) return e;
  list.count4 = static_cast<std::uint32_t>(v4.size());
  if (int e = dup_table(v6, list.entries6)) return e;
  list.count6 = static_cast<std::uint32_t>(v6.size());
  apply_full_tunnel(r.cfg);
  return 0;
}

int parse_gw_inside_proxy(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_inside_proxy: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
  const cJSON* ps = member(doc, "proxy_script");
  if (!ps) return 0;
  r.cfg.inside_proxy_type = json_u32(ps, "type");
  LOGI("inside_proxy type: %d\n", static_cast<int>(r.cfg.inside_proxy_type));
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
  free_dns_list(r.cfg.dns);
  std::vector<std::uint32_t> v4;
  std::vector<std::string> v6;
  const cJSON* list = member(doc, "dns_servers");
  if (!list) {
    LOGI("parse_gw_dns: can not find dns_servers from json strings.\n");
  } else if (cJSON_IsArray(list)) {
    for (const cJSON* e = list->child; e; e = e->next) {
      const cJSON* l4 = member(e, "ipv4");
      if (cJSON_IsArray(l4))
        for (const cJSON* a = l4->child; a && v4.size() < L3VPN_DNS_ROOM; a = a->next) {
          if (!cJSON_IsNumber(a)) continue;
          std::uint32_t ip = json_u32(a);
          quad q(ip);
          LOGI("dns server: %d.%d.%d.%d\n", QUAD(q));
          v4.push_back(ip);
        }
      const cJSON* l6 = member(e, "ipv6");
      if (cJSON_IsArray(l6))
        for (const cJSON* a = l6->child; a && v6.size() < L3VPN_DNS_ROOM; a = a->next) {
          char t[L3VPN_IPV6_TEXT];
          if (!cJSON_IsString(a) || !ipv6_normalize(a->valuestring, t)) continue;
          LOGI("dns server: %s\n", t);
          v6.emplace_back(t);
        }
    }
  }
  if (int e = dup_table(v4, r.cfg.dns.servers4, L3VPN_DNS_ROOM)) return e;
  r.cfg.dns.count4 = static_cast<std::uint32_t>(v4.size());
  return set_dns6(r.cfg.dns, v6);
}

int parse_gw_network_domain(cfg_reader& r, const cJSON* doc) {
  if (!doc) {
    LOGE("parse_gw_network_domain: paras are invalid\n");
    return ERR_INVALID_PARAM;
  }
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
      std::string kept = filter_search_domains(e->valuestring);
      if (kept.empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += kept;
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
  if (int e = check_netpool(flags)) return e;
  l3vpn_config& c = r.cfg;
  c.netpool_flag = flags;
  c.keepalive_interval = static_cast<std::int32_t>(json_u32(d, "keepalive_interval"));
  c.allow_speed_tunnel = static_cast<std::uint8_t>(json_u32(d, "allow_speed_tunnel"));
  c.speed_tunnel_encryption = static_cast<std::uint8_t>(json_u32(d, "speed_tunnel_encryption"));
  copy_field(c.cur_acsmode, sv(json_str(d, "cur_acsmode")));
  copy_field(c.redirect_url, sv(json_str(d, "redirect_url")));
  copy_field(c.redirect_browser, sv(json_str(d, "redirect_browser")));
  parse_gw_hostmap(r, d);
  parse_gw_launch_command(r, d, true);
  parse_gw_launch_command(r, d, false);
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
  c.client_ipv6[0] = c.client_ipv6_mask[0] = c.peer_ipv6[0] = '\0';
  if (const char* v6 = json_str(d, "client_ipv6"); v6 && *v6 && !ipv6_normalize(v6, c.client_ipv6))
    LOGE("client ipv6 refused: not an IPv6 address\n");
  if (const char* m6 = json_str(d, "client_ipv6_mask");
      m6 && *m6 && !ipv6_normalize(m6, c.client_ipv6_mask))
    LOGE("client ipv6 mask refused: not an IPv6 mask\n");
  if (c.client_ipv4) {
    set_peer_ipv4(c);
    quad a(c.client_ipv4), m(c.client_ipv4_mask);
    LOGI("IPv4:%d.%d.%d.%d, mask: %d.%d.%d.%d\n", QUAD(a), QUAD(m));
  }
  if (c.client_ipv6[0]) {
    ipv6_network_and_peer(c.client_ipv6, c.client_ipv6_mask, nullptr, c.peer_ipv6);
    LOGI("IPv6:%s/%d\n", c.client_ipv6, get_ipv6_prefix(c.client_ipv6_mask));
  }
  parse_gw_network(r, d, true);
  parse_gw_network(r, d, false);
  parse_gw_inside_proxy(r, d);
  parse_gw_dns(r, d);
  parse_gw_network_domain(r, d);
  return 0;
}

namespace {
// Reads a JSON body of the head's length; 0 with text filled, or the code.
int read_json_body(cfg_reader& r, std::uint32_t len, const char* fail_log, std::string& text) {
  if (len > CFG_JSON_BODY_MAX) {
    LOGE("config body of %u bytes is past the limit\n", len);
    LOGE("%s", fail_log);
    r.fatal = ERR_SSL_READ;
    return r.fatal;
  }
  try {
    text.assign(len, '\0');
  } catch (const std::bad_alloc&) {
    LOGE("failed to allocate memory\n");
    return ERR_NO_MEMORY;
  }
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
  if (int e = read_json_body(r, head_len, "get_gw_config: failed to get common config data\n", text))
    return e;
  LOGI("datalen %u, offset is %u, common cfg is:\n%s\n", head_len, head_len, text.c_str());
  return apply_common_config_json(r, text);
}

int read_net_body_json(cfg_reader& r, std::uint32_t head_len) {
  std::string text;
  if (int e = read_json_body(r, head_len, "get_gw_config: failed to get common config data\n", text))
    return e;
  LOGI("datalen %u, offset %u, netconfig is:\n%s\n", head_len, head_len, text.c_str());
  return apply_net_config_json(r, text);
}

// ---- DNS overrides ------------------------------------------------------

void apply_dns_overrides(l3vpn_config& cfg, std::string_view custom_dns) {
  std::vector<std::uint32_t> found;
  auto take = [&](std::string_view text) {
    std::string t(velmora::trim(text));
    in_addr a;
    if (t.empty() || inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
    found.push_back(a.s_addr);
    return true;
  };
  bool from_custom = !custom_dns.empty();
  if (from_custom) {
    LOGI("custom dns config: netpool dns, need clear old dns first.\n");
    std::string_view rest = custom_dns;
    while (found.size() < L3VPN_DNS_ROOM) {
      std::size_t sc = rest.find(';');
      if (!take(rest.substr(0, sc)) && !velmora::trim(rest.substr(0, sc)).empty())
        LOGW("custom dns entry skipped: not an IPv4 address\n");
      if (sc == std::string_view::npos) break;
      rest.remove_prefix(sc + 1);
    }
  } else {
    for (std::uint32_t i = 0; i < cfg.hostmap.count4 && cfg.hostmap.entries4; ++i) {
      const l3vpn_hostmap4_entry& e = cfg.hostmap.entries4[i];
      std::string_view name = field_view(e.name);
      if (ntohl(e.address) != 7) continue;
      if (name.find("*.") != std::string_view::npos || name.find(".*") != std::string_view::npos)
        continue;
      if (found.size() >= L3VPN_DNS_ROOM) break;
      if (!take(name)) {
        LOGW("hostmap dns entry skipped: not an IPv4 address\n");
        continue;
      }
      if (found.size() == 1) LOGI("hostmap config: netpool dns, need clear old dns first.\n");
      LOGI("hostmap config: netpool dns add to dns config, index=%d, dns server=%s.\n",
           static_cast<int>(found.size() - 1), e.name);
    }
  }
  if (!found.empty()) {
    std::size_t room = std::max<std::size_t>(cfg.dns.count4, L3VPN_DNS_ROOM);
    if (!cfg.dns.servers4) {
      cfg.dns.servers4 = static_cast<std::uint32_t*>(std::calloc(room, 4));
      if (!cfg.dns.servers4) {
        cfg.dns.count4 = 0;
        return;
      }
    }
    std::memset(cfg.dns.servers4, 0, std::size_t(cfg.dns.count4) * 4);
    std::memcpy(cfg.dns.servers4, found.data(), found.size() * 4);
    cfg.dns.count4 = static_cast<std::uint32_t>(found.size());
  }
  for (std::uint32_t i = 0; i < cfg.dns.count4 && cfg.dns.servers4; ++i) {
    quad q(cfg.dns.servers4[i]);
    LOGI("dns config: index[%d], %d.%d.%d.%d.\n", static_cast<int>(i), QUAD(q));
  }
}

// ---- The exchange -------------------------------------------------------

namespace {
// Reads the reply to the open request: the head up to its blank line, then
// a Content-Length body if any. Nothing after the reply is taken from the
// stream: the head is peeked and only its own bytes are consumed (a byte at
// a time on streams that cannot peek).
int read_reply_head(cfg_stream& io, std::string& out) {
  constexpr std::size_t kMax = 65534;
  constexpr std::string_view kEnd = "\r\n\r\n";
  out.clear();
  auto ended = [&] { return out.size() >= 4 && out.compare(out.size() - 4, 4, kEnd) == 0; };
  while (out.size() < kMax && !ended()) {
    char buf[4096];
    std::size_t want = std::min(sizeof buf, kMax - out.size());
    int k = io.peek_some(buf, want);
    if (k == -2) {
      k = io.read_some(buf, 1);
      if (io.stop_requested()) return ERR_INTERRUPTED;
      if (k < 0) return ERR_SSL_READ;
      if (k == 0) return ERR_SOCKET_CLOSE;
      out += buf[0];
      continue;
    }
    if (io.stop_requested()) return ERR_INTERRUPTED;
    if (k < 0) return ERR_SSL_READ;
    if (k == 0) return ERR_SOCKET_CLOSE;
    // Where the blank line ends, counting the tail already taken.
    std::size_t tail = std::min<std::size_t>(out.size(), 3);
    std::string window = out.substr(out.size() - tail) + std::string(buf, static_cast<std::size_t>(k));
    std::size_t at = window.find(kEnd);
    std::size_t take = at == std::string::npos ? static_cast<std::size_t>(k) : at + 4 - tail;
    std::size_t from = out.size();
    out.resize(from + take);
    if (cfg_read_full(io, out.data() + from, take) != static_cast<int>(take))
      return io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
  }
  if (!ended()) return ERR_BUFFER_TOO_SMALL;
  std::uint64_t clen = 0;
  // The header name in any case, and only as a header of its own.
  const auto length = velmora::http_content_length(out, clen);
  if (length == velmora::ContentLength::INVALID || clen > CFG_SECTION_MAX) return ERR_SSL_READ;
  if (out.size() + clen > kMax) {
    char tmp[256];
    while (clen > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(clen, sizeof tmp));
      if (cfg_read_full(io, tmp, k) != static_cast<int>(k))
        return io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
      clen -= k;
    }
    return ERR_BUFFER_TOO_SMALL;
  }
  std::size_t at = out.size();
  out.resize(at + clen);
  if (clen && cfg_read_full(io, out.data() + at, clen) != static_cast<int>(clen))
    return io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
  return 0;
}

int stopped(gw_config_session& s) {
  s.error = ERR_INTERRUPTED;
  return ERR_INTERRUPTED;
}

// Reads a reply head of the wanted type; 0 with its length, or the code.
int read_head(cfg_stream& io, gw_config_session& s, std::uint8_t want, std::uint32_t& len) {
  std::uint8_t h[CFG_HEAD_LEN];
  if (cfg_read_full(io, h, sizeof h) != static_cast<int>(sizeof h)) {
    if (io.stop_requested()) return stopped(s);
    if (want == CFG_COMMON_REPLY)
      LOGE("get_gw_config: failed to get common config head\n");
    else
      LOGE("get_gw_config: failed to get network config response head: %d\n", -1);
    return ERR_SSL_READ;
  }
  if (h[0] != want) {
    if (want == CFG_COMMON_REPLY)
      LOGE("get_gw_config: invalid common config response, msg type: %d\n", h[0]);
    else
      LOGE("get_gw_config: invalid network config response, msg type: %d\n", h[0]);
    return ERR_L3VPN_GET_CONFIG;
  }
  len = le32(h + 12);
  return 0;
}
}  // namespace

std::string build_tunnel_request(const gw_config_session& s) {
  std::string host = velmora::header_safe(s.host);
  std::string req = "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: " + host;
  if (s.port != 443) req += ":" + std::to_string(s.port);
  req += "\r\nCookie: VOStandalone=true;" + velmora::header_safe(s.cookie) + "\r\n";
  req += "x-devtype: " + std::to_string(VPN_DEVICE_TYPE) + "\r\n";
  req += "appid: RAZIRE\r\n";
  std::string cid = velmora::header_safe(s.clientid);
  req += "clientid: " + cid + "\r\ncpuid: " + cid + "\r\n";
  req += "hostname: " + velmora::header_safe(s.devname) + "\r\n";
  req += "PAYLOAD-IP-VERSION: 6\r\n\r\n";
  return req;
}

int get_gw_config(cfg_stream& io, gw_config_session& s, l3vpn_config& cfg) {
  LOGI("get_gw_l3vpn_config start...\n");
  s.json_form = false;
  std::string req = build_tunnel_request(s);
  if (s.print_request) {
    LOGI("open tunnel req: [%s]\n", req.c_str());
  } else {
    std::string cid = velmora::header_safe(s.clientid);
    LOGI("open tunnel req: GET %s/vpntunnel HTTP/1.1\r\nHost: %s:%u\r\nCookie len: %d\r\n"
         "x-devtype: %d\r\nappid: RAZIRE\r\nclientid: %s\r\ncpuid: %s\r\nhostname: %s\r\n"
         "PAYLOAD-IP-VERSION: 6\n",
         "/prx/000/http/localhost", velmora::header_safe(s.host).c_str(), s.port,
         static_cast<int>(s.cookie.size()), VPN_DEVICE_TYPE, cid.c_str(), cid.c_str(),
         velmora::header_safe(s.devname).c_str());
  }
  if (io.write_all(req.data(), req.size()) < 1) {
    LOGE("get_gw_config: failed to write to ssl tunnel to open tunnel\n");
    return ERR_SSL_WRITE;
  }
  if (io.stop_requested()) return stopped(s);

  std::string reply;
  if (int e = read_reply_head(io, reply)) {
    LOGE("get_gw_config: failed to recv response from gw\n");
    if (e == ERR_INTERRUPTED) return stopped(s);
    return e;
  }
  auto starts = [&](const char* t) {
    std::size_t n = std::strlen(t);
    return reply.size() >= n && strncasecmp(reply.c_str(), t, n) == 0;
  };
  if (starts("HTTP/1.1 302 Redirect")) {
    LOGE("get_gw_config: invalid response [%s]\n", reply.c_str());
    return ERR_SESSION_INVALID;
  } else if (starts("HTTP/1.1 200 OK")) {
    s.json_form = false;
  } else if (starts("HTTP/1.1 201 OK")) {
    s.json_form = true;
    LOGI("get_gw_config: response is json protocol\n");
  } else {
    LOGE("get_gw_config: response is invalid:\n[%s]\n", reply.c_str());
    return ERR_L3VPN_GET_CONFIG;
  }

  cfg_reader r{io, cfg, s.gw_ipv4, s.gw_ipv6, 0};

  std::uint8_t p[CFG_HEAD_LEN] = {CFG_COMMON_REQUEST};
  if (io.write_all(p, sizeof p) < 1) {
    LOGE("get_gw_config: failed to send common config request\n");
    return ERR_SSL_WRITE;
  }
  if (io.stop_requested()) return stopped(s);
  std::uint32_t len = 0;
  if (int e = read_head(io, s, CFG_COMMON_REPLY, len)) return e;
  int rc = s.json_form ? read_common_body_json(r, len) : read_common_body_packed(r);
  if (rc == ERR_INTERRUPTED || io.stop_requested()) return stopped(s);
  if (rc) return rc;

  std::uint8_t t[CFG_HEAD_LEN + CFG_NET_REQUEST_BODY_LEN] = {CFG_NET_REQUEST};
  put_le32(t + 12, CFG_NET_REQUEST_BODY_LEN);
  std::uint32_t leave_out = 0;
  std::uint32_t slots[CFG_LOCAL_SLOTS] = {};
  if (cfg.client_ipv4) {
    quad q(cfg.client_ipv4);
    LOGI("get_gw_config: current virtual ip is %d.%d.%d.%d, must ignore it.\n", QUAD(q));
    leave_out = cfg.client_ipv4;
    cfg.client_ipv4 = 0;
    if (s.wg_state && (*s.wg_state == 1 || *s.wg_state == 2)) {
      *s.wg_state = 1;
      // The integer 1 as the second slot, written little-endian like the
      // other integers of the body; the addresses collected next start at
      // the first slot and overwrite it when there are two or more.
      std::uint8_t one[4] = {1, 0, 0, 0};
      std::memcpy(&slots[1], one, 4);
    }
  }
  int n = s.collect ? s.collect(slots, CFG_LOCAL_SLOTS, leave_out) : 0;
  n = std::clamp(n, 0, CFG_LOCAL_SLOTS);
  put_le32(t + CFG_HEAD_LEN, static_cast<std::uint32_t>(n));
  std::memcpy(t + CFG_HEAD_LEN + 4, slots, sizeof slots);
  if (io.write_all(t, sizeof t) < 1) {
    LOGE("get_gw_config: failed to send netwrok config request\n");
    return ERR_SSL_WRITE;
  }
  if (io.stop_requested()) return stopped(s);
  if (int e = read_head(io, s, CFG_NET_REPLY, len)) return e;
  rc = s.json_form ? read_net_body_json(r, len) : read_net_body_packed(r);
  if (rc == ERR_INTERRUPTED || io.stop_requested()) return stopped(s);
  if (rc) return rc;

  apply_dns_overrides(cfg, s.custom_dns);
  return 0;
}
