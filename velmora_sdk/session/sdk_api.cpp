// The SDK table bound to the real entry points.
#include "sdk_api.h"

namespace velmora {

// Builds a table of captureless lambdas, each passing its arguments unchanged to the entry point
// of the same name and handing back that call's result; code that reads from a different SdkApi
// table reaches other functions through the same members.
SdkApi RealSdkApi() {
  SdkApi s;
  s.start2 = [](const vpn_start_params& p) { return varlo_vpn_start2(p); };
  s.stop = [] { return varlo_vpn_stop(); };
  s.stop_with_flags = [](std::uint32_t f) { return varlo_vpn_stop_with_flags(f); };
  s.get_status = [] { return varlo_vpn_get_status(); };
  s.set_status = [](int st) { return varlo_vpn_set_status(st); };
  // get_config, set_retry and reconnect_with_dns are wrapped as lambdas that return nothing, so
  // the config reaches the caller only through the pointer c.
  s.get_config = [](l3vpn_config* c) { varlo_vpn_get_config(c); };
  s.get_traffic = [](std::uint64_t* sent, std::uint64_t* recv) { return varlo_vpn_get_traffic(sent, recv); };
  s.get_value = [](int kind, char* buf, int cap) { return varlo_vpn_get_value(kind, buf, cap); };
  s.set_retry = [](int count, int interval) { varlo_vpn_set_retry(count, interval); };
  s.reconnect = [] { return varlo_vpn_reconnect(); };
  s.reconnect_with_dns = [](const char* dns) { varlo_vpn_reconnect_with_dns(dns); };
  s.set_outside_proxy = [](int en, const char* h, int port, const char* u, const char* pw, const char* d) {
    return varlo_vpn_set_outside_proxy(en, h, port, u, pw, d);
  };
  s.get_cookies = [](char* buf, int cap) { return varlo_vpn_get_cookies(buf, cap); };
  s.get_server_type = [](int* type) { return varlo_vpn_get_server_type(type); };
  s.get_server_ip = [](std::uint32_t* ip) { return varlo_vpn_get_server_ip(ip); };
  s.get_server_ipv6 = [](char* buf, int cap) { return varlo_vpn_get_server_ipv6(buf, cap); };
  s.wg_start = [](int action, const char* body, char* resp, int cap) {
    return varlo_vpn_wg_start(action, body, resp, cap);
  };
  s.set_tunnel_mode = [](int mode) { return varlo_vpn_set_tunnel_mode(mode); };
  // The only member whose entry point lacks the varlo_vpn_ prefix; it writes a 32-bit and a 16-bit
  // value through its two out-pointers.
  s.get_outside_proxy = [](std::uint32_t* a, std::uint16_t* p) { return get_outside_proxy(a, p); };
  return s;
}

}  // namespace velmora
