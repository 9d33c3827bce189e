// Building and freeing the heap parts of an l3vpn_config: the helpers the
// body readers fill the record with. Releasing and copying a whole record is
// declared in l3vpn_config.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "l3vpn_config.h"
#include "vpn_errors.h"

namespace velmora::cfg {

// A malloc'ed, terminated copy of s, or null.
char* dup_text(std::string_view s);

template <class T>
[[nodiscard]] int dup_table(const std::vector<T>& v, T*& out, std::size_t room = 0) {
  out = nullptr;
  std::size_t n = std::max(v.size(), room);
  if (n == 0) return 0;
  out = static_cast<T*>(std::calloc(n, sizeof(T)));
  if (!out) return ERR_NO_MEMORY;
  if (!v.empty()) std::memcpy(static_cast<void*>(out), v.data(), v.size() * sizeof(T));
  return 0;
}

void free_net_list(l3vpn_net_list& l);
void free_dns_list(l3vpn_dns_list& l);
void free_hostmap(l3vpn_hostmap_list& l);
void free_cmds(l3vpn_cmd_list& l);

// Replaces the list with copies of v. 0 or ERR_NO_MEMORY.
[[nodiscard]] int set_cmds(l3vpn_cmd_list& l, const std::vector<std::string>& v);
// Appends v to the IPv6 server texts (the list is expected empty).
[[nodiscard]] int set_dns6(l3vpn_dns_list& l, const std::vector<std::string>& v);

}  // namespace velmora::cfg
