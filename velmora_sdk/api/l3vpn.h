// The SDK's public interface: status values, callback codes, start flags,
// the application callback, the start parameter record and the entry points.
//
// One VPN session per process. Every entry point returns an ERR_* code of
// vpn_errors.h (0 = success) unless said otherwise; none throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vpn_errors.h"

struct l3vpn_config;

// ---------------------------------------------------------------- status

enum : int {
  VPN_IDLE = 0,             // no session
  VPN_CONNECTING = 1,       // set by every start; connecting and logging in
  VPN_CONNECTED = 2,        // tunnel up (or login done in login-only mode)
  VPN_DISCONNECTING = 3,    // the tunnel thread is ending
  VPN_RECONNECTING = 4,     // the tunnel failed and the thread reconnects
  VPN_FV_CONNECTED = 5,     // L3 failed, the L4 connection of the launcher stays up
  VPN_FV_L3_CONNECTED = 6,  // set only by the application; counts as connected
  VPN_STOPPED = 7,          // set only by the application after a stop
};

// ---------------------------------------------------------------- callback codes

enum : int {
  VPN_CB_CONNECTING = 1,
  VPN_CB_CONNECT_FAILED = 2,
  VPN_CB_CONNECTED = 3,
  VPN_CB_DISCONNECTING = 4,
  VPN_CB_DISCONNECTED = 5,
  VPN_CB_CONFIG_REQUEST = 6,
  VPN_CB_RECONNECTING = 7,
  VPN_CB_CERT_PASSWORD = 9,
  VPN_CB_GLOBAL_CV_RULES = 12,
  VPN_CB_LOGIN_INPUT = 13,
  VPN_CB_CHANGE_PASSWORD = 14,
  VPN_CB_CHALLENGE = 15,
  VPN_CB_VDI_AUTH = 16,
  VPN_CB_SMX = 17,
  VPN_CB_SMS_CODE = 19,
  VPN_CB_USER_CV_RULES = 20,
  VPN_CB_LOGIN_PAGE = 21,
  VPN_CB_RESOURCES = 22,
  VPN_CB_SSO = 23,
  VPN_CB_SOCKET_CREATED = 24,  // answered by the SDK itself; never reaches the application
  VPN_CB_PROXY_AUTH = 25,
  VPN_CB_HARDWARE_ID = 26,
  VPN_CB_CLIENT_SECURITY = 27,
  VPN_CB_CLIENT_UPDATE = 28,
  VPN_CB_GRID_AUTH = 29,
  VPN_CB_GRID_NUMBER = 30,
  VPN_CB_THREAD_EXIT = 31,
  VPN_CB_LOGGED_OUT = 33,
  VPN_CB_WEB_DISCONNECT = 34,  // daemon notifications only
  VPN_CB_SHOW_FV = 36,         // daemon notifications only
  VPN_CB_BOOKMARKS = 40,
  VPN_CB_VERIFY_SERVER_CA = 42,
  VPN_CB_KEEPALIVE_LOST = 43,
  VPN_CB_WG_CHECK = 45,
  VPN_QRCODE_SCANNING = 201,
  VPN_QRCODE_SUCCESS = 202,
  VPN_QRCODE_FAILED = 203,
  VPN_CB_SMS_WAIT = 204,
  VPN_OAUTH_SESSION = 205,
};

// ---------------------------------------------------------------- start flags

enum : uint32_t {
  VPN_FLAG_HTTP_PROXY = 0x1,           // local HTTP proxy and single sign-on
  VPN_FLAG_SOCK_PROXY = 0x2,           // local socket proxy
  VPN_FLAG_OWN_PEERS_ONLY = 0x4,       // local proxies serve only sockets of this process
  VPN_FLAG_LISTEN_ANY = 0x10,          // local proxies listen on every address, not 127.0.0.1
  VPN_FLAG_DEVID_LOGIN = 0x20,         // log in with the device identifier
  VPN_FLAG_PORTAL_REQUESTS = 0x40,     // portal-kind post-login requests
  VPN_FLAG_QUERY_ADDRESSES = 0x100,    // query-kind request addresses
  VPN_FLAG_TUN = 0x200,                // TUN mode
  VPN_FLAG_QUERY_REQUESTS = 0x400,     // query-kind post-login requests
  VPN_FLAG_SKIP_SESSION_PAGE = 0x800,  // do not parse the page after session creation
  VPN_FLAG_LOGIN_ONLY = 0x1000,        // log in, raise VPN_CB_CONNECTED, end
  VPN_FLAG_KEEP_SESSION = 0x4000,      // never log out when the thread ends
  VPN_FLAG_STACK_PROXIES = 0x8000,     // the user-space stack serves the local proxies
  VPN_FLAG_L4 = 0x10000,               // run an L4 session instead of an L3 tunnel
  VPN_FLAG_GRID_LOGIN = 0x20000,       // grid-card login
  VPN_FLAG_LOGGED_IN = 0x80000,        // connection of a session already logged in
  VPN_FLAG_NO_LOGIN = 0x100000,        // use the cookie given at start
  VPN_FLAG_NO_LOGIN2 = 0x200000,       // use the cookie given at start
  VPN_FLAG_BY_TUNPILOT = 0x400000,     // started by the command-line client
  VPN_FLAG_VERIFY_SERVER = 0x800000,   // verify the gateway's certificate with ca_path
  VPN_FLAG_FILLED = 0x80000000u,       // internal: start2 already filled the record
};

// Stop flag: keep the session (no logout).
enum : uint32_t { VPN_STOP_KEEP_SESSION = 0x4000 };

// ---------------------------------------------------------------- callback

// The application callback: code, error, input area and its length, output
// area and its length (capacity on entry, length of the answer on return).
// Returns 0 for handled. Always called on one of the SDK's threads.
using vpn_callback_fn = int (*)(int code, int error, const void* in, int in_len, void* out, int* out_len);

// One cookie of the VPN_CB_SSO input, which is an array of these (in_len is
// the array's size in bytes; no input when no cookie was collected). The
// texts live until the callback returns: the host text ("scheme://host" or
// "scheme://host:port") and the cookie ("name=value; attributes").
struct vpn_sso_cookie {
  const char* host;
  const char* cookie;
};

// ---------------------------------------------------------------- start record

// The start parameter record of varlo_vpn_start2, passed by value. Every text
// pointer may be null (reads as empty). Over-long texts are cut to the session
// field's capacity, except hardware_id: 256 characters or more fail the start
// with ERR_INVALID_PARAM.
struct vpn_start_params {
  const char* host = nullptr;
  const char* domain = nullptr;  // copied when not empty
  uint32_t server_ip = 0;        // network order; non-zero replaces host by its dotted form
  uint32_t server_type = 0;
  int port = 0;
  const char* alias = nullptr;   // up to 63 characters
  const char* method = nullptr;  // up to 512 characters
  const char* user = nullptr;
  const char* password = nullptr;
  const char* password2 = nullptr;
  const char* password3 = nullptr;
  const char* cookie = nullptr;  // when given, the tunnel uses this session
  const char* valid_string = nullptr;
  const char* devid = nullptr;
  const char* devname = nullptr;
  const char* hardware_id = nullptr;  // at most 255 characters
  const char* cert_path = nullptr;
  const char* cert_password = nullptr;
  const void* cert_data = nullptr;  // the SDK keeps its own copy
  uint32_t cert_data_size = 0;
  uint8_t tunnel_type = 0;    // 0 TCP only, 1 UDP, 10 default
  uint8_t encryption = 0;     // ignored (1 is used)
  uint8_t dispatch_rule = 0;  // ignored (3 is used)
  int reconnect_count = 0;
  int reconnect_time = 0;             // seconds
  int reconnect_interval = 0;         // seconds
  const char* session_nav = nullptr;  // up to 15 characters
  uint32_t flags = 0;
  vpn_callback_fn callback = nullptr;
  uint8_t conn_timeout[10] = {};  // taken only when the first byte is non-zero
  uint8_t reconnect_options = 0;
  uint8_t address_preference = 0;
  const char* clientid = nullptr;    // up to 36 characters (a fresh one is generated at start)
  const char* ca_path = nullptr;     // up to 255 characters
  const char* user_agent = nullptr;  // up to 255 characters
  uint16_t mtu = 0;                  // ignored (1300 is used)
  int first_ssl_protocol = 0;        // 1 to 6; anything else means 2
};

// ---------------------------------------------------------------- entry points

// The first call creates the SDK's recursive mutex; later calls do nothing.
int varlo_vpn_init();
int varlo_vpn_start2(vpn_start_params params);
// The part of the start shared with start2 (SDK-internal).
int varlo_vpn_start(const char* host, int port, const char* user, const char* password, const char* password2,
                    const char* password3, const char* alias, const char* method, const char* cookie,
                    const char* valid_string, const char* devid, const char* devname, const char* cert_path,
                    const char* cert_password, const void* cert_data, uint32_t cert_data_size, const char* ca_path,
                    uint8_t tunnel_type, uint8_t encryption, uint8_t dispatch_rule, int reconnect_count,
                    int reconnect_time, const char* user_agent, uint32_t flags, vpn_callback_fn callback);
// Stops the tunnel thread and waits for it. On the tunnel thread itself (from
// a callback) it only requests the stop and returns 0 without waiting.
int varlo_vpn_stop();
int varlo_vpn_stop_with_flags(uint32_t stop_flags);
// Shuts the running tunnel's sockets down without a stop request.
int l3vpn_stop_internal();
// The status (not an error code).
int varlo_vpn_get_status();
int varlo_vpn_set_status(int status);
int varlo_vpn_reconnect();
void varlo_vpn_reconnect_with_dns(const char* dns);
int varlo_vpn_logout();
int varlo_vpn_get_cookies(char* buf, int capacity);
int varlo_vpn_get_server_type(int* type);
int varlo_vpn_get_host(char* buf, int capacity);
int varlo_vpn_get_server_ip(uint32_t* ip);
int varlo_vpn_get_server_ipv6(char* buf, int capacity);
int varlo_vpn_get_traffic(uint64_t* bytes_sent, uint64_t* bytes_received);
// The local HTTP proxy's listening port (host order) while it runs (start
// flag 0x1, from VPN_CB_CONNECTED on): 0; ERR_INVALID_PARAM without port;
// ERR_NOT_RUNNING when it does not listen; 1 when the address cannot be read.
// Browsers take the PAC file from http://127.0.0.1:<port>/.
int varlo_vpn_http_proxy_port(uint16_t* port);

enum : int {
  VL_GET_INFO_INIT = 0,
  VL_GET_INFO_TOKEN = 1,
  VL_GET_INFO_COOKIE = 2,
  VL_GET_SETTINGS_CSPOSTFALG = 3,
  VL_GET_SETTINGS_CSINTERVAL = 4,
};
int varlo_vpn_get_value(int kind, char* buf, int capacity);
// action 1 connect, else disconnect. Copies at most capacity-1 characters of
// the reply and terminates it.
int varlo_vpn_wg_start(int action, const char* body, char* response, int capacity);
// Copies the current configuration record whole (heap parts deep-copied).
void varlo_vpn_get_config(l3vpn_config* dst);
void varlo_vpn_set_retry(int count, int interval);
// Outside HTTP proxy: enabled 1 with a host and a port routes every
// connection to the gateway through it (0 or an empty host: none). 1 when
// the host does not resolve now (kept, and resolved again at each connect).
int varlo_vpn_set_outside_proxy(int enabled, const char* host, int port, const char* user, const char* password,
                                const char* domain);
// The proxy kind (1: an HTTP proxy is in use); with kind 1 also its IPv4
// address (network order, 0 while unresolved) and port (host order).
int get_outside_proxy(uint32_t* address, uint16_t* port);

// The single-step input: with flag 1 the record is copied for a login that
// waits for credentials or an SMS code (a method "user_cancel_the_aaa" with
// empty user name and password cancels the wait). Always returns 1.
struct LoginInput;
int varlo_vpn_set_authinfo(const LoginInput* record, int flag);

// The device id of this machine, derived from its network hardware
// addresses (cached for the life of the process after the first success):
// 0, or 1 when no address could be read. At most size - 1 characters are
// copied, always terminated.
[[nodiscard]] int compute_device_id(char* out, std::size_t size);

// Tunnel mode: 0 SSL tunnel, 1 WireGuard mode, 2 WireGuard fallback.
enum : int { TUNNEL_MODE_SSL = 0, TUNNEL_MODE_WG = 1, TUNNEL_MODE_WG_FALLBACK = 2 };
// Sets the process-wide tunnel mode; the daemon puts it back to the SSL
// tunnel whenever it opens a TUN device. Returns 0, or ERR_INVALID_PARAM for
// a mode outside 0..2 (the mode stays).
int varlo_vpn_set_tunnel_mode(int mode);
// varlo_vpn_set_log_opt and varlo_vpn_set_log_level are declared in log.h.

// ---------------------------------------------------------------- socket proxy

// Entry kinds and creation modes of varlo_vpn_sock_proxy_entry_create.
enum : int { SOCK_PROXY_TCP = 1, SOCK_PROXY_UDP = 2 };
enum : int {
  SOCK_PROXY_MODE_CREATE = 0,      // create, or answer the entry with the same host, port and kind
  SOCK_PROXY_MODE_NO_HOST = 0x1,   // create without resolving: no host means connections are closed at once
  SOCK_PROXY_MODE_RETARGET = 0x2,  // give the entry on *local_port a new host and port (wins over 0x1)
};
// A local TCP or UDP port of the socket proxy (start flag 0x2) standing for
// host:remote_port (host byte order) behind the gateway, served while the
// tunnel is connected. *local_port (host order) is the port to bind on entry
// (0: any) and the bound one on return; *local_addr receives 127.0.0.1 in
// network order. 0; 1 when not connected or the proxy is not enabled;
// ERR_INVALID_PARAM, ERR_NOT_FOUND, ERR_UNKNOWN_HOST or an ERR_SOCKET_* code.
[[nodiscard]] int varlo_vpn_sock_proxy_entry_create(const char* host, uint16_t remote_port, int type,
                                                    uint32_t* local_addr, uint16_t* local_port, int mode);
