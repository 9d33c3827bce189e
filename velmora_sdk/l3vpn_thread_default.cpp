// The built-in tunnel-thread body until the tunnel engine provides its own
// l3vpn_tunnel_thread_body(): the engine's unit replaces this file (delete
// it when adding the engine's definition).
#include "l3vpn_data.h"

void l3vpn_tunnel_thread_body(l3vpn_data* vpn) { l3vpn_placeholder_thread_body(vpn); }
