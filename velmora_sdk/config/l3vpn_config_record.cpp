// The lifetime of an l3vpn_config: release and deep copy of the whole
// record, and the helpers that build and free its heap parts.
#include "config/l3vpn_config_record.h"

#include <cstdlib>
#include <cstring>

#include "text_util.h"

using velmora::copy_field;
using velmora::field_view;

namespace velmora::cfg {

char* dup_text(std::string_view s) {
  // One extra byte holds the terminator. An empty view still yields an allocated terminated
  // string. The memcpy is skipped because its data pointer may be null.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void free_net_list(l3vpn_net_list& l) {
  std::free(l.entries4);
  std::free(l.entries6);
  // Resetting to {} leaves null pointers and zero counts, so a second free or a later refill
  // starts clean.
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
  // count rises only after each copy is stored. If a copy fails partway, the list holds exactly
  // the copies made and free_cmds can release them.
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
  // Nothing is freed here. Each text gets a fixed field of L3VPN_DNS6_TEXT bytes, and count6 grows
  // per stored field so a partial list can still be freed.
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

}  // namespace velmora::cfg

using namespace velmora::cfg;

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
  // Zeroing after the frees makes release safe to repeat and leaves every count and pointer at 0.
  std::memset(static_cast<void*>(cfg), 0, sizeof *cfg);
}

namespace {
template <class T>
bool clone_table(T*& dst, const T* src, std::size_t n) {
  dst = nullptr;
  // A null source or a zero count gives a null table and counts as success.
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
    // d.count follows each successful clone, so releasing after a failure frees only the texts
    // copied so far.
    d.count = i + 1;
  }
  return true;
}
// A list of an IPv4 and an IPv6 table (networks, host maps).
template <typename List>
bool clone_two_tables(List& d, const List& s) {
  if (!clone_table(d.entries4, s.entries4, s.count4) || !clone_table(d.entries6, s.entries6, s.count6))
    return false;
  // The count is zeroed when the source table is null, so a count never describes a missing table.
  d.count4 = s.entries4 ? s.count4 : 0;
  d.count6 = s.entries6 ? s.count6 : 0;
  return true;
}
// The IPv4 table keeps its room of L3VPN_DNS_ROOM (the DNS overrides write
// into it); each IPv6 text is a field of L3VPN_DNS6_TEXT bytes.
bool clone_dns_list(l3vpn_dns_list& d, const l3vpn_dns_list& s) {
  if (s.servers4) {
    // The table keeps at least L3VPN_DNS_ROOM slots. With count4 2 it gets L3VPN_DNS_ROOM slots; a
    // count above the room keeps its own size.
    std::size_t room = std::max<std::size_t>(s.count4, L3VPN_DNS_ROOM);
    d.servers4 = static_cast<std::uint32_t*>(std::calloc(room, 4));
    if (!d.servers4) return false;
    std::memcpy(d.servers4, s.servers4, s.count4 * 4u);
    d.count4 = s.count4;
  }
  if (s.servers6 && s.count6) {
    d.servers6 = static_cast<char**>(std::calloc(s.count6, sizeof(char*)));
    if (!d.servers6) return false;
    for (std::uint32_t i = 0; i < s.count6; ++i) {
      d.servers6[i] = static_cast<char*>(std::calloc(1, L3VPN_DNS6_TEXT));
      if (!d.servers6[i]) return false;
      copy_field(d.servers6[i], L3VPN_DNS6_TEXT, field_view(s.servers6[i], L3VPN_DNS6_TEXT));
      d.count6 = i + 1;
    }
  }
  return true;
}
}  // namespace

int l3vpn_config_copy(l3vpn_config* dst, const l3vpn_config* src) {
  if (!dst || !src || dst == src) return ERR_INVALID_PARAM;
  // The shallow copy takes every plain field. Until the next lines clear them, the heap pointers
  // still point at src's parts.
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
  bool ok = clone_two_tables(dst->include, src->include) && clone_two_tables(dst->exclude, src->exclude) &&
            clone_dns_list(dst->dns, src->dns) && clone_two_tables(dst->hostmap, src->hostmap) &&
            clone_cmds(dst->launch_cmd, src->launch_cmd) && clone_cmds(dst->disconnect_cmd, src->disconnect_cmd) &&
            clone_text(dst->search_domain, src->search_domain) &&
            clone_text(dst->inside_proxy_script, src->inside_proxy_script);
  // On failure dst is released to all zeros. src is never changed.
  if (!ok) {
    l3vpn_config_release(dst);
    return ERR_NO_MEMORY;
  }
  return 0;
}
