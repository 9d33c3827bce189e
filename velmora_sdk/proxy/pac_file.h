// The proxy auto-configuration file that the local HTTP proxy serves to
// browsers: the gateway itself and the excluded networks go direct, the
// included networks (or everything, for a full tunnel) go to the proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "l3vpn_config.h"

namespace velmora::proxy {

struct PacInput {
  std::string_view gw_host;              // the gateway's host name; left out unless a host name
  std::uint32_t gw_addr = 0;             // the gateway's IPv4 address, network order; 0: none
  std::uint16_t port = 0;                // the proxy's listening port, host order
  const l3vpn_config* config = nullptr;  // include/exclude networks, full_tunnel; may be null
};

// The JavaScript body of the file.
std::string pac_body(const PacInput& in);
// The whole reply: head with the body's length, then the body.
std::string pac_reply(const PacInput& in);

}  // namespace velmora::proxy
