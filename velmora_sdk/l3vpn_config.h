// The L3VPN configuration record: what the gateway sends at the start of a
// tunnel (addresses, masks, routes, DNS, search domains, host maps,
// keep-alive and speed tunnel switches, access mode).
//
// Placeholder layout; the configuration exchange fills in the real record.
#pragma once

#include <cstdint>

struct l3vpn_config {
  uint32_t client_ipv4;   // assigned tunnel address, network order
  uint32_t client_mask;   // its mask, network order
  uint32_t dns[4];        // DNS servers, network order
  int keepalive_interval; // seconds
  char search_domain[256];
};

// Heap parts of the record (none yet). Called under l3vpn_config_mutex().
inline void l3vpn_config_release(l3vpn_config* cfg) { (void)cfg; }

// Copies src into dst whole, heap parts included, so dst stays valid after
// src is released. Called under l3vpn_config_mutex(). 0 or an ERR_* code.
inline int l3vpn_config_copy(l3vpn_config* dst, const l3vpn_config* src) {
  *dst = *src;
  return 0;
}
