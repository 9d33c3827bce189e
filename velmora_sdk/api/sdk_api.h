// The SDK's entry points as one table of callables, for the programs built on
// the SDK. A program takes the table where it is made (RealSdkApi() in
// production) and calls the SDK only through it, so a test can hand it
// stand-ins instead of running a login or a tunnel.
#pragma once

#include <cstdint>
#include <functional>

#include "l3vpn.h"

struct l3vpn_config;

namespace velmora {

struct SdkApi {
  std::function<int(const vpn_start_params&)> start2;
  std::function<int()> stop;
  std::function<int(std::uint32_t)> stop_with_flags;
  std::function<int()> get_status;  // a VPN_* status, not an error code
  std::function<int(int)> set_status;
  // Fills a record the caller releases with l3vpn_config_release.
  std::function<void(l3vpn_config*)> get_config;
  std::function<int(std::uint64_t*, std::uint64_t*)> get_traffic;
  std::function<int(int, char*, int)> get_value;
  std::function<void(int, int)> set_retry;
  std::function<int()> reconnect;
  std::function<void(const char*)> reconnect_with_dns;
  std::function<int(int, const char*, int, const char*, const char*, const char*)> set_outside_proxy;
  std::function<int(char*, int)> get_cookies;
  std::function<int(int*)> get_server_type;
  std::function<int(std::uint32_t*)> get_server_ip;
  std::function<int(char*, int)> get_server_ipv6;
  // varlo_vpn_wg_start: action, request body, response buffer, capacity.
  std::function<int(int, const char*, char*, int)> wg_start;
  std::function<int(int)> set_tunnel_mode;
  // The outside proxy's kind, address and port (get_outside_proxy); may be
  // left empty by stand-ins (no proxy).
  std::function<int(std::uint32_t*, std::uint16_t*)> get_outside_proxy;
};

// The table bound to the varlo_vpn_* entry points.
SdkApi RealSdkApi();

}  // namespace velmora
