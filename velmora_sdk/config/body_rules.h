// Rules both reply forms (packed and JSON) apply to what they read.
#pragma once

#include <cstdint>

#include "l3vpn_config.h"

namespace velmora::cfg {

// 0 when the netpool flag is set, else logs and returns ERR_L3VPN_GET_CONFIG.
[[nodiscard]] int check_netpool(std::uint32_t flags);
// Stores the resource group flags; bit 0 asks for a full tunnel.
void store_group_flags(l3vpn_config& cfg, std::uint32_t flags);
// The peer address: the client's network plus one.
void set_peer_ipv4(l3vpn_config& cfg);
// The full-tunnel rule shared by both forms: once set, the include list is
// emptied (the exclude list stays).
void apply_full_tunnel(l3vpn_config& cfg);

}  // namespace velmora::cfg
