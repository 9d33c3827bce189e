// DNS overrides: a custom server list, else host map entries naming a server.
#include "config/dns_override.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_wire.h"
#include "log.h"
#include "text_util.h"

using velmora::field_view;
using namespace velmora::cfg;

namespace {
// Host map entries at this address (0.0.0.7) name a DNS server.
constexpr std::uint32_t kHostmapDnsMark = 7;
}  // namespace

void apply_dns_overrides(l3vpn_config& cfg, std::string_view custom_dns) {
  std::vector<std::uint32_t> found;
  // Trims a piece, parses it as a dotted IPv4 address and appends it in network order; false on an
  // empty or unparsable piece.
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
      if (ntohl(e.address) != kHostmapDnsMark) continue;
      // Wildcard names are skipped before the room check.
      if (name.find("*.") != std::string_view::npos || name.find(".*") != std::string_view::npos) continue;
      if (found.size() >= L3VPN_DNS_ROOM) break;
      if (!take(name)) {
        LOGW("hostmap dns entry skipped: not an IPv4 address\n");
        continue;
      }
      // Logged once, when the first host map server is taken.
      if (found.size() == 1) LOGI("hostmap config: netpool dns, need clear old dns first.\n");
      LOGI("hostmap config: netpool dns add to dns config, index=%d, dns server=%s.\n",
           static_cast<int>(found.size() - 1), e.name);
    }
  }
  if (!found.empty()) {
    // An existing array is reused; only a newly allocated one gets at least L3VPN_DNS_ROOM slots.
    std::size_t room = std::max<std::size_t>(cfg.dns.count4, L3VPN_DNS_ROOM);
    if (!cfg.dns.servers4) {
      cfg.dns.servers4 = static_cast<std::uint32_t*>(std::calloc(room, 4));
      // On allocation failure the count is zeroed so no reader walks a null array.
      if (!cfg.dns.servers4) {
        cfg.dns.count4 = 0;
        return;
      }
    }
    // The old entries are cleared before the new ones are copied, and the count becomes the number
    // found.
    std::memset(cfg.dns.servers4, 0, std::size_t(cfg.dns.count4) * 4);
    std::memcpy(cfg.dns.servers4, found.data(), found.size() * 4);
    cfg.dns.count4 = static_cast<std::uint32_t>(found.size());
  }
  // Logs the final list, whether or not it was overridden.
  for (std::uint32_t i = 0; i < cfg.dns.count4 && cfg.dns.servers4; ++i) {
    quad q(cfg.dns.servers4[i]);
    LOGI("dns config: index[%d], %d.%d.%d.%d.\n", static_cast<int>(i), QUAD(q));
  }
}
