// Packed form: the section readers and the two body readers.
#include "config/packed_body.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/body_rules.h"
#include "config/cfg_wire.h"
#include "config/l3vpn_config_record.h"
#include "config/text_filters.h"
#include "dns_values.h"
#include "log.h"
#include "text_util.h"
#include "vpn_errors.h"

using velmora::copy_field;
using namespace velmora::cfg;

// ---- Packed form: section readers ----------------------------------------

int get_gw_hostmap(cfg_reader& r, std::uint32_t len) {
  if (len == 0) return 0;
  if (len > CFG_SECTION_MAX) {
    (void)discard(r, len);  // past its bound: reads nothing, records the failure
    return ERR_SSL_READ;
  }
  std::vector<l3vpn_hostmap4_entry> kept;
  kept.reserve(32);
  std::uint64_t left = len;
  int rc = 0;
  // Each record is a 4-byte address in wire order, then a 4-byte big-endian name length, then the
  // name. For example, len 20 with a name of 5 bytes leaves 7 bytes, which are fewer than 8, so
  // the rest is discarded.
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
    // Checking against left keeps the name inside the section. Discarding the remainder keeps the
    // stream aligned for the next section.
    if (nlen > L3VPN_HOSTNAME_MAX || nlen > left) {
      if (nlen > L3VPN_HOSTNAME_MAX) LOGE("get_gw_hostmap: host name length is too long.\n");
      else LOGE("get_gw_hostmap: host name runs past the section\n");
      if (!discard(r, left)) return r.fatal;
      rc = ERR_BUFFER_TOO_SMALL;
      break;
    }
    // Zero-initialised. Only nlen bytes are used, through nm.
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
    // Entries past CFG_LIST_MAX are still read, so the stream stays aligned, but they are not
    // kept.
    if (kept.size() >= CFG_LIST_MAX) continue;
    l3vpn_hostmap4_entry e{};
    e.address = addr ? addr : r.gw_ipv4;
    copy_field(e.name, nm);
    quad q(e.address);
    LOGI("hostmap: [%s] <--> [%d.%d.%d.%d]\n", e.name, QUAD(q));
    kept.push_back(e);
  }
  // The table is replaced even after a section error, with the entries kept before it. Only a
  // stream failure returns before this point and keeps the old table.
  free_hostmap(r.cfg.hostmap);
  if (int e = dup_table(kept, r.cfg.hostmap.entries4)) return e;
  r.cfg.hostmap.count4 = static_cast<std::uint32_t>(kept.size());
  return rc;
}

int get_gw_launch_command(cfg_reader& r, std::uint32_t len, bool is_launch) {
  if (len == 0) return 0;
  const char* kind = is_launch ? "launch" : "disconnect";
  if (len > CFG_SECTION_MAX) {
    (void)discard(r, len);  // past its bound: reads nothing, records the failure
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
    // The fit inside the section is checked before the size cap. A command too large to keep is
    // skipped, while one running past the section ends it.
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
    // The command is cut at its first NUL, so any padding the gateway sends is dropped.
    cmd.resize(strnlen(cmd.c_str(), cmd.size()));
    if (kept.size() < CFG_PACKED_CMD_MAX) {
      LOGI("%s command: [%s]\n", kind, cmd.c_str());
      kept.push_back(std::move(cmd));
    } else {
      LOGI("%s command: [%s] (dropped)\n", kind, cmd.c_str());
    }
  }
  // Commands are replaced with those kept, even when the section ended early with
  // ERR_BUFFER_TOO_SMALL.
  if (int e = set_cmds(is_launch ? r.cfg.launch_cmd : r.cfg.disconnect_cmd, kept)) return e;
  return rc;
}

int get_gw_network(cfg_reader& r, std::uint32_t count, bool is_include) {
  if (count == 0) return 0;
  l3vpn_net_list& list = is_include ? r.cfg.include : r.cfg.exclude;
  // The entries' bytes are not skipped, so the stream cannot continue and the failure is recorded
  // in r.fatal.
  if (count > CFG_LIST_MAX) {
    LOGE("get_gw_network: %u entries announced, past the limit\n", count);
    r.fatal = ERR_SSL_READ;
    return ERR_SSL_READ;
  }
  std::vector<l3vpn_ipv4_net> kept;
  kept.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each entry is 24 bytes: the address at offset 0, the mask at 4 and the resource type at 20.
    // Other bytes are ignored.
    std::uint8_t e[24];
    if (!read_exact(r, e, sizeof e)) {
      LOGE("get_gw_network: failed to read ip from ssl tunnel, ret: %d\n", -1);
      return r.fatal;
    }
    std::uint8_t type = e[20];
    // Entries that are not routes still consume their 24 bytes.
    if (!cfg_is_route_resource(type)) {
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
  // The list, including its IPv6 table, is freed only after every entry was read, so a stream
  // failure keeps the previous list.
  free_net_list(list);
  if (int err = dup_table(kept, list.entries4)) return err;
  list.count4 = static_cast<std::uint32_t>(kept.size());
  apply_full_tunnel(r.cfg);
  return 0;
}

int get_gw_inside_proxy(cfg_reader& r, std::uint32_t announced) {
  // announced is used only as a presence flag. The 8-byte head gives the type and then the text
  // length, both big-endian.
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
    // The text is followed by one terminator byte, hence n + 1. n is 64-bit, so the sum cannot
    // wrap. For example, n 10 reads 11 bytes.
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
  // All count addresses are read in one call before any is filtered.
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
    if (!velmora::dns_server4_usable(a)) {
      LOGW("dns server %d.%d.%d.%d dropped: not a usable server address\n", QUAD(q));
      continue;
    }
    kept.push_back(a);
  }
  // The DNS list is freed only after the read succeeded. Its IPv4 table keeps L3VPN_DNS_ROOM slots
  // even with fewer servers.
  free_dns_list(r.cfg.dns);
  if (int e = dup_table(kept, r.cfg.dns.servers4, L3VPN_DNS_ROOM)) return e;
  r.cfg.dns.count4 = static_cast<std::uint32_t>(kept.size());
  return 0;
}

int get_gw_wins(cfg_reader& r, std::uint32_t count) {
  if (count == 0) return 0;
  if (count > CFG_WINS_MAX) {
    LOGE("get_gw_wins: buffer overflow, buf len [%u], data len [%llu]\n", CFG_WINS_MAX * 4,
         static_cast<unsigned long long>(count) * 4);
    // The 64-bit product cannot overflow for any 32-bit count.
    if (!discard(r, std::uint64_t(count) * 4)) return r.fatal;
    return ERR_BUFFER_TOO_SMALL;
  }
  std::uint8_t raw[CFG_WINS_MAX * 4];
  // WINS addresses are read and logged only; nothing is stored in the record.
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
  // Terminating NULs are the gateway's padding; a NUL inside an entry makes
  // that entry fail the filter, never cuts it into another name.
  while (!text.empty() && text.back() == '\0') text.pop_back();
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
int read_common_body_packed(cfg_reader& r) {
  std::uint8_t b[CFG_PACKED_COMMON_LEN];
  // This is a fixed head of CFG_PACKED_COMMON_LEN bytes. The netpool flags are at 4 and the
  // keepalive at 8, both little-endian. The three section lengths are at 40, 44 and 48, and the
  // speed-tunnel bytes at 52 and 53.
  if (cfg_read_full(r.io, b, sizeof b) != static_cast<int>(sizeof b)) {
    LOGE("get_gw_config: failed to get common config data\n");
    stream_failed(r);
    return r.fatal;
  }
  std::uint32_t flags = le32(b + 4);
  // Refused flags end the body with the sections still unread.
  if (int e = check_netpool(flags)) return e;
  l3vpn_config& c = r.cfg;
  c.netpool_flag = flags;
  c.keepalive_interval = static_cast<std::int32_t>(le32(b + 8));
  c.allow_speed_tunnel = b[52];
  c.speed_tunnel_encryption = b[53];
  // A section's own error is logged where it is found and leaves the rest
  // of the record; only a stream failure (r.fatal) ends the exchange.
  (void)get_gw_hostmap(r, le32(b + 40));
  if (r.fatal) return r.fatal;
  (void)get_gw_launch_command(r, le32(b + 44), true);
  if (r.fatal) return r.fatal;
  (void)get_gw_launch_command(r, le32(b + 48), false);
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
  // The group flags are at 0. The section counts and lengths are at 4, 8, 12, 24, 28 and 32,
  // little-endian. The client address and mask at 16 and 20 are in wire order.
  store_group_flags(c, le32(b));
  c.client_ipv4 = raw32(b + 16);
  c.client_ipv4_mask = raw32(b + 20);
  // The peer is set whatever the client address, while the JSON reader sets it only for a nonzero
  // one.
  set_peer_ipv4(c);
  quad a(c.client_ipv4), m(c.client_ipv4_mask);
  LOGI("IP:%d.%d.%d.%d, mask: %d.%d.%d.%d\n", QUAD(a), QUAD(m));
  // Each reader runs whatever the one before found (a section's own error
  // is logged where it is found); only a stream failure stops.
  (void)get_gw_network(r, le32(b + 4), true);
  if (!r.fatal) (void)get_gw_network(r, le32(b + 8), false);
  if (!r.fatal) (void)get_gw_inside_proxy(r, le32(b + 12));
  if (!r.fatal) (void)get_gw_dns(r, le32(b + 24));
  if (!r.fatal) (void)get_gw_wins(r, le32(b + 28));
  if (!r.fatal) (void)get_gw_search_domain(r, le32(b + 32));
  return r.fatal;
}
