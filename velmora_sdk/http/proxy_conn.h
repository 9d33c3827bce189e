// The outside proxy: its settings (one set per process), and TCP connections
// to the gateway opened through it with CONNECT, answering Basic and NTLM
// authentication demands and asking the application for credentials
// (VPN_CB_PROXY_AUTH) when the stored ones are missing or refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/l3vpn_data.h"

namespace velmora::proxy {

// The input of VPN_CB_PROXY_AUTH: the integer 2, then "host:port".
struct ProxyAuthInput {
  std::int32_t kind = 2;
  char host_port[64] = {};
};

// Sends request (when not empty) on fd and reads one HTTP reply of at most
// cap bytes into reply: 0; ERR_BUFFER_TOO_SMALL when the reply was longer
// (the rest is read and thrown away, so the connection stays in step);
// ERR_SOCKET_SEND, ERR_SOCKET_READ, ERR_SOCKET_CLOSE, ERR_INTERRUPTED, or 1
// when throwing away failed. Waits are bounded by the HTTP read time-out
// and see the session's stop request.
[[nodiscard]] int http_get_page(const l3vpn_session* s, int fd, std::string_view request, std::size_t cap,
                                std::string& reply);

// A connection to gw_host:gw_port through the outside proxy, stored as the
// session's socket: 0, ERR_UNKNOWN_HOST, ERR_SOCKET_CREATE,
// ERR_SOCKET_CONNECT, the first exchange's read or send error, 1 (no
// scheme the client knows) or ERR_PROXY_AUTH. connect_ms bounds each TCP
// connect (0: 75 s).
[[nodiscard]] int proxy_connect(l3vpn_session& s, std::string_view gw_host, int gw_port, int connect_ms = 0);

// The first IPv4 address of name (network order), 0 when there is none.
std::uint32_t resolve_proxy_ipv4(const std::string& name);

// The settings back to "no proxy" (for tests).
void reset_outside_proxy();

}  // namespace velmora::proxy
