// The one rule for DNS server addresses (see dns_values.h).
#include "dns_values.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace velmora {

bool dns_server4_usable(std::uint32_t net_order) {
  const std::uint32_t a = ntohl(net_order);
  const std::uint32_t first = a >> 24;
  if (first == 0 || first == 127) return false;  // this network, loopback
  if (first >= 224) return false;                // multicast, reserved, broadcast
  return true;
}

bool dns_server6_usable(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  const std::string t(text);
  in6_addr a{};
  if (inet_pton(AF_INET6, t.c_str(), &a) != 1) return false;
  if (a.s6_addr[0] == 0xff) return false;  // multicast
  static const unsigned char zero[10] = {};
  if (std::memcmp(a.s6_addr, zero, sizeof zero) == 0) {
    // ::/80 with 0000 or ffff next: unspecified, loopback, IPv4-compatible
    // and IPv4-mapped addresses.
    const bool mapped = a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
    const bool compat = a.s6_addr[10] == 0 && a.s6_addr[11] == 0;
    if (mapped || compat) return false;
  }
  return true;
}

}  // namespace velmora
