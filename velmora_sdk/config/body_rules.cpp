// Rules both reply forms apply: the netpool check, group flags, the peer
// address and the full-tunnel rule.
#include "config/body_rules.h"

#include <arpa/inet.h>

#include "config/cfg_wire.h"
#include "config/l3vpn_config_record.h"
#include "log.h"
#include "vpn_errors.h"

namespace velmora::cfg {

// Empties the include list only when full_tunnel is set (store_group_flags sets it from
// CFG_GROUP_FULL_TUNNEL); the exclude list is left as it is.
void apply_full_tunnel(l3vpn_config& cfg) {
  if (!cfg.full_tunnel) return;
  free_net_list(cfg.include);
  LOGI("tunnel node: full tunnel\n");
}

int check_netpool(std::uint32_t flags) {
  if (flags & L3VPN_NETPOOL_ENABLED) return 0;
  // The flags are logged both as read and byte-swapped.
  LOGE("get_gw_config: l3vpn is not enabled, flags: [%x], %x\n", flags, __builtin_bswap32(flags));
  return ERR_L3VPN_GET_CONFIG;
}

void store_group_flags(l3vpn_config& cfg, std::uint32_t flags) {
  cfg.resource_group_flag = flags;
  if (flags & CFG_GROUP_FULL_TUNNEL) {
    cfg.full_tunnel = 1;
    LOGI("tunnel mode: full tunnel\n");
  }
  if (flags & CFG_GROUP_CLIENT_SUBNET) LOGI("client subnet: enable\n");
}

// With no client address (0) the peer address is left unchanged.
void set_peer_ipv4(l3vpn_config& cfg) {
  if (cfg.client_ipv4 == 0) return;
  std::uint32_t h = ntohl(cfg.client_ipv4) & ntohl(cfg.client_ipv4_mask);
  cfg.peer_ipv4 = htonl(h + 1);
}

}  // namespace velmora::cfg
