// One L3 tunnel's life on a connected, logged-in session: configuration,
// speed tunnel request, host set-up by the application, the data path, and
// the tear-down of the tunnel's own parts.
//
// The steps that talk to the gateway or to other SDK units go through
// TunnelOps, held in the SDK's seams table (seams().tunnel, session/seams.h),
// so the tunnel and the tunnel thread can be driven by tests with scripted
// steps; the defaults are the SDK's own functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tunnel/data_path.h"
#include "tunnel/reconnect.h"

struct l3vpn_data;

namespace velmora::tunnel {

struct TunnelOps {
  // Gateway transport and login.
  std::function<int(l3vpn_data&)> load_certificate;
  std::function<int(l3vpn_data&, int use_domain)> resolve;  // set_host_ip
  std::function<bool()> outside_proxy;                      // an outside proxy is in use
  std::function<int(l3vpn_data&)> connect;                  // TCP + TLS
  std::function<int(l3vpn_data&)> login;                    // skipped inside when a cookie is given
  std::function<int(l3vpn_data&)> post_login;               // the post-login requests
  std::function<int(l3vpn_data&)> logout;                   // logs the saved session out
  std::function<bool()> verbose;                            // request-printing switch
  // Tunnel set-up.
  std::function<int(l3vpn_data&)> get_config;          // the /vpntunnel exchange
  std::function<int(l3vpn_data&)> speed_request;       // TNP_SPEED_TUNNEL request
  std::function<int(l3vpn_data&)> get_vl_token;        // TNP_VPN_GET_INFO request
  std::function<void(l3vpn_data&)> stop_speed_opener;  // waits for the opener thread
  std::function<void(l3vpn_data&)> udp_destroy;        // closes the speed tunnel
  // Control packets from the GW: 0 or the error that ends the tunnel.
  std::function<int(l3vpn_data&, const std::uint8_t*, std::size_t, Channel)> control;
  // Inbound IP packets without TUN mode: the user-space stack's input.
  // 0 on success; null when no stack is built in (delivery then fails).
  std::function<int(const std::uint8_t*, std::size_t)> to_stack;
  // The L4 session instead of an L3 tunnel (VPN_FLAG_L4).
  std::function<int(l3vpn_data&, int* connected, bool* killed)> l4_session;
  // Host addresses for the reconnect decision.
  std::function<LocalAddresses()> local_addresses;
  // The callback dispatcher (code, error, in, in_len, out, out_len).
  std::function<int(int, int, const void*, int, void*, int*)> callback;
  // Waits and clock of the tunnel thread.
  Sleeper* sleeper = nullptr;
};

// The SDK's own steps (what reset_seams() puts into seams().tunnel).
TunnelOps default_tunnel_ops();

// The built-in control packet handler: keep-alive answers, kill reasons
// (judged with the session's server type), switch-tunnel answers; other
// commands are logged and ignored.
[[nodiscard]] int handle_control_packet(l3vpn_data& vpn, const std::uint8_t* p, std::size_t n, Channel ch);

}  // namespace velmora::tunnel

// One tunnel on an open, logged-in session. Sets *connected to 1 once the
// application was told that the tunnel is connected. Returns the error that
// ended the tunnel (a tunnel only ends through an error or a stop).
[[nodiscard]] int l3vpn_tunnel(l3vpn_data* vpn, int* connected);

// The user-space stack path: queues one heap packet (malloc'd) for the
// tunnel. Takes ownership of the packet in every case. 0, ERR_TUNNEL_NOT_READY
// (not connected), ERR_NO_MEMORY (queue full) or ERR_GENERIC.
[[nodiscard]] int write_to_vpn(std::uint8_t* packet, int len);
// Frees every queued packet (start and end of the tunnel thread).
void l3vpn_queue_clear();
