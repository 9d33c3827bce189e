// The L4 session: one TLS connection to the gateway on which the TCP
// connections accepted on local listeners travel as flows. It runs in place
// of the L3 tunnel on the tunnel thread (L4 mode), or beside a running L3
// tunnel on a thread of its own (side mode).
#pragma once

#include <cstdint>

struct l3vpn_data;

namespace velmora::l4 {

enum : int { L4_MODE_SIDE = 0, L4_MODE_ON_CALLER = 1 };

// Starts a session. Side mode starts the L4 thread and answers 0; L4 mode
// runs the session on the calling thread until it ends, sets *connected to
// 1 once it was up, and answers 0 or the code that kept it from opening.
// ERR_ALREADY_RUNNING while a session exists.
[[nodiscard]] int l4vpn_start(l3vpn_data* vpn, int* connected, int mode);
// Stops the side session and joins its thread. ERR_NOT_RUNNING without one.
[[nodiscard]] int l4vpn_stop();
// True from the start of a session until its body ended.
bool l4vpn_running();
// Set when the last session ended because the gateway called it invalid or
// killed it; cleared at each start.
bool l4vpn_killed();
// The session error the last session ended with (0 before any).
int l4vpn_last_error();

// A listener on 127.0.0.1 (any address with VPN_FLAG_LISTEN_ANY) standing
// for host:remote_port (host order). Mode 0 creates one (or finds one for
// the same host and port), bit 0 creates one without a host, bit 1
// re-targets the listener whose port is *local_port. *local_addr receives
// 127.0.0.1 (network order), *local_port the port (host order).
[[nodiscard]] int l4vpn_proxy_create(const char* host, std::uint16_t remote_port, std::uint32_t* local_addr,
                                     std::uint16_t* local_port, int mode);
// Closes and frees every listener (end of the tunnel thread).
void l4vpn_listen_cleanup();
// Asks the gateway for a fresh L4 vltoken (the answer arrives as a frame).
[[nodiscard]] int l4vpn_send_vltoken();

// The L4 mode's keep-alive period (seconds): 60 unless the user resources
// gave one; back to 60 at each stop.
int l4vpn_keepalive();
void l4vpn_set_keepalive(int seconds);

}  // namespace velmora::l4
