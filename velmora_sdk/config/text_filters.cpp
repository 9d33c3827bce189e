// Search domain and host map name filters.
#include "config/text_filters.h"

#include <algorithm>

#include "config/cfg_wire.h"
#include "l3vpn_config.h"
#include "log.h"

namespace {

bool is_search_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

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
