// The HTTPS client: every exchange with the gateway goes over a TLS
// connection opened here on the session record.
//
//  - set_host_ip: resolves the gateway, racing up to three of its addresses;
//  - sock_connect / sock_connect_timeout: the TCP connect, bounded and stoppable;
//  - connect_to_server: TCP + TLS 1.2, falling back to TLS 1.0 twice, with the
//    optional marker hello ("FFFF" hello) and client certificate;
//  - ssl_get_page / ssl_get_page_auto_malloc / download_page: one request and
//    one bounded response;
//  - free_tls_bundle / free_client_certificate: the only places that free
//    the TLS objects the session record holds (owning types for all others
//    are in tls_objects.h);
//  - the Host header rule and request-printing switch shared by every request
//    writer. The pure text helpers (cookies, Location, status line, URL
//    encoding) are in http_text.h.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_text.h"
#include "session/l3vpn_data.h"

// ---------------------------------------------------------------- addresses

// The port (host order) of the gateway address in use: the IPv4 one when its
// address is set, else the IPv6 one; 0 when none is stored.
unsigned gw_port(const l3vpn_session& s);
// True when the IPv4 address is the one in use.
bool gw_uses_ipv4(const l3vpn_session& s);
// The address in use as text ("a.b.c.d" or the IPv6 form).
std::string gw_address_text(const l3vpn_session& s);

// "Host: name" or "Host: name:port" (no line end). With use_domain the
// session's domain stands for the host when it is set. CR, LF and NUL are
// removed from the name.
std::string host_header(const l3vpn_session& s, bool use_domain = false);

// True when the request-printing marker file holds exactly "4417". Request
// writers log whole requests (cookies and form fields) only then.
bool request_printing_enabled();

// Resolves the gateway host (or the domain with use_domain) and stores the
// address to use. With several addresses, up to three are probed at once and
// the first that accepts a TCP connection wins. 0, ERR_UNKNOWN_HOST,
// ERR_SOCKET_CONNECT or ERR_INTERRUPTED.
[[nodiscard]] int set_host_ip(l3vpn_session& s, int use_domain);

// ---------------------------------------------------------------- connect

// A new TCP connection to the stored gateway address on the session's
// socket, the time-out in seconds (0: none). 0, ERR_SOCKET_CREATE,
// ERR_SOCKET_CONNECT, ERR_CONNECT_TIMEOUT or ERR_INTERRUPTED.
[[nodiscard]] int sock_connect(l3vpn_session& s, int seconds);
// The connection through the outside proxy in place of a direct one; the
// session's socket on success, else the code (also the session's error).
[[nodiscard]] int sock_connect_via_proxy(l3vpn_session& s, int seconds);
// The connect of fd to addr, its time-out chosen by the session (the dummy
// device waits without one; the quick-connect setting shortens it).
[[nodiscard]] int sock_connect_timeout(l3vpn_session& s, int fd, const sockaddr* addr, socklen_t addr_len,
                                       int seconds);
// Sends the marker hello on the session's socket. 0, ERR_SOCKET_SEND or
// ERR_INTERRUPTED.
[[nodiscard]] int send_specific_id(l3vpn_session& s);
// TCP and TLS to the gateway, the connection then held by the session. 0,
// ERR_CLIENT_CERT_REQUIRED, ERR_INTERRUPTED, a server certificate error, or
// the connect's error.
[[nodiscard]] int connect_to_server(l3vpn_session& s);
// Frees the TLS connection and context and closes the socket. The client
// certificate, key and chain stay for the next handshake.
void close_connection(l3vpn_session& s);

// How free_tls_bundle ends a connection: quietly, or (at the end of the
// tunnel's life) with a close notice that never waits for the peer, each
// step logged.
enum class TlsTeardown { quiet, notify_peer };
// The only place that frees the session's TLS connection and context (the
// record holds them as plain pointers, cleared here). The socket and the
// client certificate stay.
void free_tls_bundle(l3vpn_session& s, TlsTeardown how = TlsTeardown::quiet);

// Loads the client certificate, key and chain named by the session (path,
// "cert|key" pair or in-memory PKCS#12) into the session.
[[nodiscard]] int load_client_certificate(l3vpn_session& s);
// Frees the certificate, key and chain (at the end of the tunnel's life).
void free_client_certificate(l3vpn_session& s);

// ---------------------------------------------------------------- exchanges

// Sends request (when not empty) and reads one response into buf. out_len
// receives the response length. ERR_BUFFER_TOO_SMALL when it does not fit:
// the response is still read whole, so the connection stays usable.
[[nodiscard]] int ssl_get_page(l3vpn_session& s, std::string_view request, char* buf, std::size_t buf_len,
                               std::size_t* out_len);
// The same into a string that grows (bounded by the response caps).
[[nodiscard]] int ssl_get_page_auto_malloc(l3vpn_session& s, std::string_view request, std::string& out);
// GET of a gateway path with the session cookie.
[[nodiscard]] int download_page(l3vpn_session& s, std::string_view path, std::string& out);
// True when the gateway needs the marker hello before a session's handshake.
bool is_sslhandshake_need_FFFF(l3vpn_session& s);

// The cookie header value "VOStandalone=true;<cookie>..." of download_page.
std::string download_cookie_line(const l3vpn_session& s);
