// The SDK's one process-wide session record, l3vpn_data, with its session
// record sess; the saved login session, vltokens and tunnel mode; the
// callback dispatcher and the tunnel-thread seam.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "l3vpn.h"
#include "l3vpn_config.h"
#include "locked_fd.h"
#include "login/login_state.h"
#include "osal_posix.h"
#include "tunnel/udp_tunnel_state.h"

// Capacities (characters, the NUL not counted).
enum : int {
  SESS_HOST_MAX = 255,
  SESS_DOMAIN_MAX = 255,
  SESS_COOKIE_MAX = 4127,
  SESS_USER_MAX = 255,
  SESS_ALIAS_MAX = 63,
  SESS_METHOD_MAX = 512,
  SESS_PASSWORD_MAX = 255,
  SESS_VALID_STRING_MAX = 1023,
  SESS_DEVID_MAX = 255,
  SESS_DEVNAME_MAX = 511,
  SESS_HARDWARE_ID_MAX = 255,
  SESS_ART_INSTANCE_MAX = 255,
  SESS_CLIENTID_MAX = 36,
  SESS_CA_PATH_MAX = 255,
  SESS_USER_AGENT_MAX = 255,
  SESS_SESSION_NAV_MAX = 15,
  CUSTOM_DNS_MAX = 511,
  VLTOKEN_MAX = 1023,
};

// The session record. Copyable by plain assignment (the saved login session
// is a copy); `l3vpn_session{}` is the cleared record. Sockets read -1 when
// closed, also in the cleared record.
//
// Values written on one thread and read on another (cookie, valid_string,
// gw_address, gw_address6) are written under l3vpn_text_mutex().
struct l3vpn_session {
  locked_fd tls_socket;        // TLS connection socket; -1 when closed
  sockaddr_in gw_address{};    // the gateway's resolved IPv4 address
  sockaddr_in6 gw_address6{};  // its IPv6 address when no IPv4 one is known
  SSL_CTX* ctx = nullptr;      // owned by the session; freed by l3vpn_destroy
  SSL* ssl = nullptr;
  X509* client_cert = nullptr;  // kept across reconnects
  EVP_PKEY* client_key = nullptr;
  STACK_OF(X509) * client_chain = nullptr;
  unsigned char* cert_data = nullptr;  // own copy of the certificate given at start (malloc)
  uint32_t cert_data_size = 0;
  char cert_path[256] = {};
  char cert_password[256] = {};
  shared_value<int> manually_stop;  // stop request; every loop polls it
  shared_value<int> error;          // last error code (ERR_*)
  uint32_t server_type = 0;         // SERVER_TYPE_* of login_records.h
  bool direct = false;              // connect directly even when an outside proxy is set
  char host[SESS_HOST_MAX + 1] = {};
  char domain[SESS_DOMAIN_MAX + 1] = {};
  int port = 0;
  char cookie[SESS_COOKIE_MAX + 1] = {};
  char user[SESS_USER_MAX + 1] = {};
  char alias[SESS_ALIAS_MAX + 1] = {};
  char method[SESS_METHOD_MAX + 1] = {};
  char password[SESS_PASSWORD_MAX + 1] = {};
  char password2[SESS_PASSWORD_MAX + 1] = {};
  char password3[SESS_PASSWORD_MAX + 1] = {};
  char valid_string[SESS_VALID_STRING_MAX + 1] = {};
  char devid[SESS_DEVID_MAX + 1] = {};
  char devname[SESS_DEVNAME_MAX + 1] = {};
  char hardware_id[SESS_HARDWARE_ID_MAX + 1] = {};
  shared_value<int> status;  // VPN_IDLE..VPN_STOPPED
  int reconnect_count = 0;
  int reconnect_time = 0;      // seconds
  int reconnect_interval = 0;  // seconds
  char art_instance[SESS_ART_INSTANCE_MAX + 1] = {};
  char clientid[SESS_CLIENTID_MAX + 1] = {};
  char ca_path[SESS_CA_PATH_MAX + 1] = {};
  char user_agent[SESS_USER_AGENT_MAX + 1] = {};
  login_state login{};  // login flow state
  uint32_t flags = 0;   // start flags (VPN_FLAG_*)
  vpn_callback_fn callback = nullptr;
  char session_nav[SESS_SESSION_NAV_MAX + 1] = {};
  uint8_t conn_timeout[10] = {};
  uint8_t reconnect_options = 0;
  uint8_t timeout_failures = 0;       // connect time-outs in a row, at most 10
  int address_mode = 0;               // 1 cached address, 2 resolve again
  shared_value<uint32_t> stop_flags;  // VPN_STOP_KEEP_SESSION
  uint8_t address_preference = 0;
  shared_value<uint8_t> reconn_now;  // 1 while a reconnection is under way
  shared_value<uint8_t> speed_tunnel_failed;
  int bookmark_flag = 0;
  int cs_postlogin_flag = 0;
  int cs_interval = 0;
  int first_ssl_protocol = 2;  // TLS protocol choice 1..6
  // VDI credentials from the VDI-authentication callback of the instance
  // request; bit 0 of vdi_flags: present.
  uint32_t vdi_flags = 0;
  char vdi_user[257] = {};
  char vdi_password[257] = {};
  char vdi_domain[257] = {};
};

// The process-wide record. Cleared by every start and at the end of the
// tunnel thread with l3vpn_data_clear(), never with memset.
struct l3vpn_data {
  l3vpn_session sess;
  char custom_dns[CUSTOM_DNS_MAX + 1] = {};  // under l3vpn_text_mutex()
  udp_tunnel_state udp{};                    // speed tunnel state
  l3vpn_config config{};                     // under l3vpn_config_mutex()
  int pipe_read = -1;                        // wake-up pipe of the user-space stack path
  int pipe_write = -1;
  shared_value<int> tun_fd{-1};  // from VPN_CB_CONFIG_REQUEST; owned by the application
  shared_value<int> udp_active;  // 1 while the speed tunnel is open
  uint16_t mtu = 0;              // always 1300 after a start
};

// The process-wide instance.
l3vpn_data& l3vpn_instance();

// Clears the record: sess, custom DNS, speed tunnel state and configuration
// (its heap parts released under the configuration lock); descriptors -1.
void l3vpn_data_clear(l3vpn_data& vpn);

// Lock of the short texts shared across threads: cookie, custom DNS, vltokens.
std::mutex& l3vpn_text_mutex();
// Lock of the configuration record: taken by the fetch that rewrites it, the
// release of its heap parts and every copy out of it (defined with the
// configuration record).
std::mutex& l3vpn_config_mutex();

// The SDK's recursive mutex over the tunnel packet queue (created by varlo_vpn_init).
osal_mutex* l3vpn_sdk_mutex();

// The saved login session (copy of sess taken right after a successful
// login), used by logout and the WireGuard requests. Guarded by its own lock,
// except its socket and stop request, which a stop reaches without the lock.
struct l3vpn_saved_session {
  std::mutex lock;
  bool valid = false;
  l3vpn_session sess;
};
l3vpn_saved_session& l3vpn_saved();

// Vltokens of the L3 tunnel and of the L4 session (decimal texts), under
// l3vpn_text_mutex().
struct l3vpn_vltokens {
  char l3[VLTOKEN_MAX + 1] = {};
  char l4[VLTOKEN_MAX + 1] = {};
};
l3vpn_vltokens& l3vpn_tokens();

// The tunnel mode (TUNNEL_MODE_* of l3vpn.h).
extern shared_value<int> g_tunnel_mode;

// ---------------------------------------------------------------- callbacks

// The dispatcher every SDK callback goes through: logs "vpncallback: code %d,
// error %d\n" (not for 45), answers 24 itself, does the SDK's own part for the
// local proxies, then calls the application's callback (0 when none).
int vpncallback(int code, int error, const void* in, int in_len, void* out, int* out_len);
// Shorthand for a callback without data.
inline int vpncallback(int code, int error) { return vpncallback(code, error, nullptr, 0, nullptr, nullptr); }

// ---------------------------------------------------------------- hooks

// Functions of other parts of the SDK that the core calls when they are built
// in. Each part installs its members (assign through l3vpn_hooks()) before the
// first start; a null member means "not built in" and the core answers as
// documented next to it. Test stand-ins do not belong here: they live in the
// seams table (session/seams.h).
struct l3vpn_hook_table {
  // Start and stop.
  void (*cancel_login_wait)() = nullptr;                  // fill the login input with "user_cancel_the_aaa"
  int (*compute_devid)(char* out, size_t cap) = nullptr;  // empty result: 36 random letters and digits
  void (*read_hardware_id)(l3vpn_session* sess) = nullptr;
  void (*flush_packet_queue)() = nullptr;  // called under l3vpn_sdk_mutex()
  // Gateway requests made for entry points.
  void (*request_vltoken_l3)() = nullptr;              // ask the gateway for a fresh L3 vltoken
  void (*request_vltoken_l4)() = nullptr;              // ask the L4 session for a fresh vltoken
  void (*l4_cookie)(char* out, size_t cap) = nullptr;  // the L4 session's cookie
  // Local proxies and the user-space stack, for the dispatcher.
  int (*http_proxy_start)() = nullptr;
  int (*http_proxy_stop)() = nullptr;  // ask to stop
  int (*http_proxy_wait)() = nullptr;  // wait until stopped
  int (*sock_proxy_start)() = nullptr;
  int (*sock_proxy_stop)() = nullptr;
  int (*sock_proxy_wait)() = nullptr;
  int (*sso_start)() = nullptr;
  int (*sso_stop)() = nullptr;
  int (*side_l4_start)() = nullptr;
  int (*side_l4_stop)() = nullptr;
  int (*stack_netif_up)(const l3vpn_config* cfg) = nullptr;
  int (*stack_netif_remove)() = nullptr;
  // An L4 listener standing for host:remote_port (host byte order), which
  // takes the place of a socket proxy TCP entry with flag 0x8000; the local
  // address (network order) and port (host order; in/out) as for
  // l4vpn_proxy_create.
  int (*l4_proxy_create)(const char* host, uint16_t remote_port, uint32_t* local_addr, uint16_t* local_port,
                         int mode) = nullptr;
};
l3vpn_hook_table& l3vpn_hooks();

// Each unit that serves the core through the hook table fills its members in
// one of these; l3vpn_hooks() calls them all when the table is first used.
// Naming them here (rather than letting each unit fill the table from a
// static initialiser) keeps every such unit in any program linking the
// static SDK library: a unit nothing else calls would otherwise be left out,
// and its feature silently missing.
namespace velmora {
void install_tunnel_hooks(l3vpn_hook_table& h);       // tunnel/tunnel_thread.cpp
void install_login_pages_hooks(l3vpn_hook_table& h);  // login/aaa_pages.cpp
void install_devid_hooks(l3vpn_hook_table& h);        // login/devid.cpp
void install_sso_hooks(l3vpn_hook_table& h);          // login/sso.cpp
void install_http_proxy_hooks(l3vpn_hook_table& h);   // proxy/http_proxy.cpp
void install_sock_proxy_hooks(l3vpn_hook_table& h);   // proxy/sock_proxy.cpp
void install_stack_hooks(l3vpn_hook_table& h);        // stack/user_stack.cpp
void install_l4_hooks(l3vpn_hook_table& h);           // l4/l4_session.cpp
}  // namespace velmora

// ---------------------------------------------------------------- tunnel thread

// The tunnel-thread body: everything from the first connection to the
// clearing of l3vpn_data (end steps included, see l3vpn_thread_finish()). The
// SDK names the thread, runs the body (seams().session.thread_body when a
// test set one) and, as its very last act after the body returned, clears
// the thread handle. This is the tunnel engine's (tunnel_thread.cpp).
void l3vpn_tunnel_thread_body(l3vpn_data* vpn);

// Releases the tunnel's connection, configuration and speed tunnel; the client
// certificate too unless keep_cert. The TUN descriptor is forgotten, never
// closed (the application owns it). The stop request is left as it is.
void l3vpn_destroy(l3vpn_data* vpn, bool keep_cert);

// The end of the tunnel thread, in its safe order: status and
// VPN_CB_DISCONNECTING (or VPN_FV_CONNECTED and VPN_CB_CONNECTED when
// fv_connected), VPN_CB_DISCONNECTED / VPN_CB_CONNECT_FAILED with sess.error,
// then `destroy` (when given), VPN_CB_THREAD_EXIT and VPN_CB_LOGGED_OUT (when
// logged_out), then l3vpn_data is cleared. The thread handle is cleared after
// the body returns, so a start accepted afterwards never sees its record wiped.
// was_connected: the status had left VPN_CONNECTING before the end.
void l3vpn_thread_finish(l3vpn_data* vpn, bool was_connected, bool fv_connected, bool logged_out,
                         void (*destroy)(l3vpn_data*) = nullptr);

// The tunnel thread's handle (watched thread; never joined).
osal_thread* l3vpn_tunnel_thread();
// True while a tunnel thread runs.
bool l3vpn_thread_running();
// True when called on the tunnel thread.
bool l3vpn_on_tunnel_thread();
