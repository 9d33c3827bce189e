// Which DNS server addresses may be handed to the host's resolver: one rule
// for both address families, whoever sent the value (the gateway's
// configuration, a custom list, a local client).
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// An IPv4 server (network byte order) is refused when it is unspecified or
// in 0.0.0.0/8, loopback (127.0.0.0/8), multicast (224.0.0.0/4) or reserved
// and broadcast (240.0.0.0/4, 255.255.255.255 included).
bool dns_server4_usable(std::uint32_t net_order);

// An IPv6 server text is refused when it does not parse, or is unspecified
// (::), loopback (::1), an IPv4-mapped or IPv4-compatible address
// (::ffff:0:0/96, ::/96), or multicast (ff00::/8).
bool dns_server6_usable(std::string_view text);

}  // namespace velmora
