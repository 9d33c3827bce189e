// IPv6 text helpers shared by the SDK and the daemon: prefix lengths and
// mask texts, network and peer of an address, canonical address text.
#pragma once

#include <cstddef>
#include <string_view>

#include "l3vpn_config.h"

// Prefix length of a mask text: 1 per '8', 2 per 'c', 3 per 'e', 4 per 'f'
// (lower case only); -1 for a null text.
int get_ipv6_prefix(const char* mask);

// Writes the mask text of a prefix length 0..128 into out (out_size bytes,
// at least 40 are needed). Anything else writes nothing.
void convert_prefix_to_mask(int prefix, char* out, std::size_t out_size);

// Network (addr & mask) and peer texts of an address and a mask. Either
// output may be null; each holds L3VPN_IPV6_TEXT bytes. Returns 0, or -1
// when a text is not an IPv6 address (outputs untouched).
int ipv6_network_and_peer(const char* addr, const char* mask, char* network, char* peer);

// inet_pton then inet_ntop: the canonical lower-case text of an IPv6
// address. False (out untouched) when the text is not an IPv6 address.
bool ipv6_normalize(std::string_view in, char (&out)[L3VPN_IPV6_TEXT]);
