// The speed tunnel (UDP or DTLS) state held in l3vpn_data.
//
// Placeholder; the speed tunnel fills in the real fields. Value-initialisation
// must clear it.
#pragma once

#include <cstdint>

#include "locked_fd.h"

struct udp_tunnel_state {
  uint8_t tunnel_type;    // 0 TCP only, 1 UDP, 10 default
  uint8_t encryption;     // 1: encrypted unless the gateway says otherwise
  uint8_t dispatch_rule;  // 3: all to udp
  locked_fd socket;       // speed tunnel socket; -1 when closed (shut down by stop)
};
