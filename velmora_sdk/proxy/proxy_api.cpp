// The local proxies' public entry points that are not the socket proxy's
// own (api/l3vpn.h).
#include <cstdint>

#include "l3vpn.h"
#include "proxy/http_proxy.h"

int varlo_vpn_http_proxy_port(uint16_t* port) { return velmora::proxy::http_proxy_port(port); }
