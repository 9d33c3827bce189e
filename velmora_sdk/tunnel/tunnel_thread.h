// The tunnel thread: from the start's option string to the final clean-up.
// It connects and logs in (or uses the given cookie), runs the tunnel,
// reconnects by the session's policy, decides on the logout, reports the end
// through callbacks and clears the session record.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/l3vpn_tunnel.h"

struct l3vpn_data;

namespace velmora::tunnel {

// The options carried by the start's option string: tokens separated by '@'
// or '#', each cut to 511 characters.
struct StartOptions {
  bool has_valid_code = false;
  std::string valid_code;     // text after "validcode="
  bool web_launch = false;    // a token equal to "velmoraweb=1"
  bool l4_connected = false;  // a token containing "L4Connected=1"
  std::string custom_dns;     // text after "CustomDNS="
};
StartOptions parse_valid_string(std::string_view s);

// The whole tunnel thread on the session record, with the steps of `ops`.
void run_tunnel_thread(l3vpn_data& vpn, TunnelOps& ops);

}  // namespace velmora::tunnel
