// The tunnel configuration record: what the host must look like while the
// tunnel is up. Filled by the configuration exchange (get_config.h), handed
// to the daemon in VPN_CB_CONFIG_REQUEST, read by the data path and the
// speed tunnel.
//
// The record is trivially copyable so that the session record around it can
// be cleared with memset. Its heap parts (tables and texts, allocated with
// malloc) are owned by the record: release them with l3vpn_config_release(),
// and take copies for other threads with l3vpn_config_copy() while holding
// l3vpn_config_mutex() (l3vpn_data.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Size of every IPv6 text field (address, mask, peer, network).
inline constexpr std::size_t L3VPN_IPV6_TEXT = 136;
// Longest host map name kept (a longer name is dropped, not cut).
inline constexpr std::size_t L3VPN_HOSTNAME_MAX = 255;
// Room of an IPv6 DNS server text.
inline constexpr std::size_t L3VPN_DNS6_TEXT = 1024;
// The DNS table always has room for this many IPv4 servers.
inline constexpr std::uint32_t L3VPN_DNS_ROOM = 16;

struct l3vpn_ipv4_net {
  std::uint32_t network;  // network order, already masked
  std::uint32_t mask;     // network order
};

struct l3vpn_ipv6_net {
  char network[L3VPN_IPV6_TEXT];  // already masked, lower case
  char mask[L3VPN_IPV6_TEXT];
};

struct l3vpn_net_list {
  std::uint32_t count4;
  std::uint32_t count6;
  l3vpn_ipv4_net* entries4;  // count4 entries (null when none)
  l3vpn_ipv6_net* entries6;  // count6 entries (null when none)
};

struct l3vpn_dns_list {
  std::uint32_t count4;
  std::uint32_t count6;
  std::uint32_t* servers4;  // network order; room for max(16, count4)
  char** servers6;          // count6 pointers to L3VPN_DNS6_TEXT-byte texts
};

struct l3vpn_hostmap4_entry {
  std::uint32_t address;              // network order
  char name[L3VPN_HOSTNAME_MAX + 1];  // no blanks, controls or '#'
};

struct l3vpn_hostmap6_entry {
  char address[L3VPN_IPV6_TEXT];  // canonical lower-case text
  char name[L3VPN_HOSTNAME_MAX + 1];
};

struct l3vpn_hostmap_list {
  std::uint32_t count4;
  std::uint32_t count6;
  l3vpn_hostmap4_entry* entries4;  // count4 entries
  l3vpn_hostmap6_entry* entries6;  // count6 entries
};

struct l3vpn_cmd_list {
  std::uint32_t count;
  char** cmds;  // count heap strings
};

struct l3vpn_config {
  std::uint32_t client_ipv4;               // network order; 0 = none
  std::uint32_t client_ipv4_mask;          // network order
  std::uint32_t peer_ipv4;                 // first host of the client's subnet
  std::int32_t keepalive_interval;         // seconds
  char client_ipv6[L3VPN_IPV6_TEXT];       // empty = none
  char client_ipv6_mask[L3VPN_IPV6_TEXT];  // e.g. ffff:ffff:ffff:ffff::
  char peer_ipv6[L3VPN_IPV6_TEXT];
  std::uint8_t full_tunnel;
  std::uint8_t allow_speed_tunnel;
  std::uint8_t speed_tunnel_encryption;
  l3vpn_net_list include;
  l3vpn_net_list exclude;
  l3vpn_dns_list dns;
  l3vpn_hostmap_list hostmap;
  char* search_domain;                // comma-separated names, or null
  std::uint32_t netpool_flag;         // 0x100: L3 VPN enabled
  std::uint32_t resource_group_flag;  // 1: full tunnel, 2: client subnet
  l3vpn_cmd_list launch_cmd;
  l3vpn_cmd_list disconnect_cmd;
  std::uint32_t inside_proxy_type;
  char* inside_proxy_script;  // or null
  char cur_acsmode[260];
  char redirect_browser[260];
  char redirect_url[1024];
};

static_assert(std::is_trivially_copyable_v<l3vpn_config>);
static_assert(std::is_standard_layout_v<l3vpn_config>);

// Netpool flag bit that says the L3 VPN is enabled on the site.
inline constexpr std::uint32_t L3VPN_NETPOOL_ENABLED = 0x100;

// Releases every heap part and zero-fills the record. A null record is ignored.
void l3vpn_config_release(l3vpn_config* cfg);

// Deep copy: dst receives its own heap parts, so it stays valid after src is
// released. dst is overwritten (not released) and must not be src.
// Returns 0, or ERR_NO_MEMORY with dst left zero-filled.
int l3vpn_config_copy(l3vpn_config* dst, const l3vpn_config* src);
