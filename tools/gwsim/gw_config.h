// gwsim's configuration: everything the simulated gateway serves and how it
// misbehaves. Built-in defaults make a working gateway with no arguments;
// options and a JSON file override them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gwsim {

// IPv4 values are kept in host order here; the encoders put them on the wire.
struct Net4 {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
  std::uint8_t type = 0;  // resource type; the client takes 0 and 1
};
struct Net6 {
  std::string addr;
  std::string mask;  // mask text, e.g. ffff:ffff:ffff:ffff::
  std::uint8_t type = 0;
};
struct HostMap4 {
  std::string name;
  std::uint32_t addr = 0;  // 0: the gateway's own address
};
struct HostMap6 {
  std::string name;
  std::string addr;
};

// The netpool flag bit that says the L3 VPN is enabled.
inline constexpr std::uint32_t kNetpoolEnabled = 0x100;

// The site's L3VPN configuration, sent in the 'Q' and 'U' replies.
struct TunnelConfig {
  std::uint32_t netpool_flag = kNetpoolEnabled;
  std::int32_t keepalive_interval = 30;
  std::uint8_t allow_speed_tunnel = 0;
  std::uint8_t speed_tunnel_encryption = 1;
  std::string cur_acsmode;
  std::string redirect_url;
  std::string redirect_browser;
  std::vector<HostMap4> hostmap4;
  std::vector<HostMap6> hostmap6;
  std::vector<std::string> launch_cmd;
  std::vector<std::string> disconnect_cmd;

  std::uint32_t resource_group_flag = 0;  // bit 0 full tunnel, bit 1 client subnet
  std::uint32_t client_ipv4 = 0;
  std::uint32_t client_ipv4_mask = 0;
  std::string client_ipv6;
  std::string client_ipv6_mask;
  std::vector<Net4> include4, exclude4;
  std::vector<Net6> include6, exclude6;
  bool has_inside_proxy = false;
  std::uint32_t inside_proxy_type = 0;
  std::string inside_proxy_script;
  std::vector<std::uint32_t> dns4;
  std::vector<std::string> dns6;
  std::vector<std::uint32_t> wins4;  // packed form only
  std::vector<std::string> search_domains;

  // JSON form: write IPv4 integers as negative 32-bit numbers where the high
  // bit is set (the client accepts both spellings).
  bool json_signed_ints = false;
};

struct AaaStep {
  std::string authserver, server_disp;
  int authtype = 0;
  int action = 0;
};
struct AaaMethod {
  std::string name, method_disp, authserver, server_disp;
  int authtype = 0;
  int authaction = 0;
  std::string cert_id_type, cert_id_value;
  std::vector<AaaStep> steps;
};
struct User {
  std::string name, password;
  std::string password2;  // checked when the method has a further step
};

// A follow-up page the gateway sends the user to after an accepted login
// form, in the order of the site's list: "passchange", "ldappasschange",
// "smx", "challenge" or "sms".
struct FollowPage {
  std::string kind;
  std::string answer;   // the new password, matrix password or code the form must carry
  std::string answer2;  // the matrix card's second password or position password
  std::string info;     // the challenge question, SMS message or matrix title
  std::string action;   // matrix card action ("CONFIRM_PASSWORD", ... "DECIDE_PASSWORD")
  std::string recp_no;  // matrix card recipient number
  int refuse = 0;       // refuse the first N answers even when right
  std::string error_text = "The new password does not meet the policy";
};

// The grid-card server behind the gateway (the nine-step conversation).
struct GridSite {
  bool enabled = false;
  std::string code = "2468";  // what the user reads off the grid and types
  bool http10 = false;        // answer steps 5 to 8 with HTTP/1.0 status lines
  int digits = 96;            // digit cells in the grid table
  std::string realm = "gridrealm";
};

enum class BodyForm { Packed, Json };
enum class TlsMode { V12, V10, Any };
enum class RefuseKind { Redirect302, NotFound404, Close };
enum class Malformed { None, NetpoolFlag, MessageType, BadJson, Truncate };
// How the speed tunnel's open request is answered.
enum class SpeedAnswer {
  Ok,     // "200 OK" (DTLS: the configured text, by default "200 OK")
  None,   // never answered
  Bad,    // "200 OK\r\n", which the client must refuse on UDP
  Other,  // "200 OK" from another socket (and, with --speed-other-addr, another address)
};

// Faults armed at start; the control socket changes them while running.
struct FaultConfig {
  bool silent = false;              // send nothing at all on tunnels
  bool no_keepalive_reply = false;  // keep forwarding, but leave keep-alives unanswered
  int refuse_connect = 0;           // close the next N TCP connections at once
  int refuse_wg = 0;                // refuse the next N WireGuard connect requests
  int refuse_login = 0;             // reject the next N login forms
  int refuse_tunnel = 0;            // refuse the next N tunnel requests
  RefuseKind refuse_kind = RefuseKind::Redirect302;
  Malformed malformed = Malformed::None;
  int delay_ms = 0;       // before every HTTP answer and configuration reply
  int kill_after_s = -1;  // kill each tunnel this long after it came up
  int kill_reason = 8;
  int close_after_s = -1;       // close each tunnel abruptly this long after it came up
  int refuse_login_msg_id = 0;  // message id of a refused login (0: wrong password)
  // Speed tunnel.
  SpeedAnswer speed_answer = SpeedAnswer::Ok;
  bool speed_silent = false;  // send nothing on the speed tunnel (keep-alive answers included)
  bool refuse_dtls = false;   // drop every DTLS handshake datagram
};

// The requests a client makes after its login on a portal-kind or
// query-kind site, and the TCS side channel.
struct Bookmark {
  int id = 0;
  int type = 0;
  std::string url, description, user_name;
};
struct PortalSite {
  bool enabled = false;  // serve vo_welcome.js settings and the post-login paths
  bool show_bookmark = true;
  bool cs_postlogin = false;
  int cs_interval = 0;
  std::vector<Bookmark> bookmarks;
  std::string apps_xml;   // user resources of the portal kind
  std::string hosts_xml;  // user resources of the query kind
  bool chunked = true;    // user resources sent with chunked transfer coding
  int chunk_size = 64;
  std::string instance = "gwsim-instance";
  int vdiauth = 0;
  std::map<std::string, std::uint32_t> tcs_hosts;  // name -> IPv4 (host order)
  int tcs_answer_payload = 0;                      // payload bytes on every resolve answer
};

// Web applications behind the gateway, for the local HTTP proxy and single
// sign-on: one plain HTTP and one TLS listener on the gateway's tunnel side,
// both serving the same small pages (see README.md).
struct WebAppsSite {
  bool enabled = false;
  std::string listen = "10.200.0.1";  // bound even before the address exists (TUN set up later)
  std::string host;                   // name written into the listed URLs; empty: the listen address
  int http_port = 8081;               // 0: any free port
  int tls_port = 8444;                // 0: any free port; -1: no TLS application
  // The generated user resources document (when the portal's apps_xml and
  // hosts_xml are empty) lists both applications with SSO values and these
  // web access-list patterns.
  bool sso = true;
  std::vector<std::string> web_acls = {"10.200.0.1"};
};

struct GwConfig {
  // Listener and TLS.
  std::string listen_addr = "127.0.0.1";
  int port = 8443;  // 0: any free port (see GwServer::port())
  TlsMode tls = TlsMode::V12;
  std::string cert_file, key_file;  // empty: a self-made certificate
  std::string write_cert_file;      // write the certificate in use here (PEM)
  bool request_client_cert = false;
  std::string client_ca_file;  // verify client certificates against this
  std::string server_name = "gwsim.local";

  // Site and login.
  std::string alias;  // virtual site alias (GET /alias), empty: none
  std::vector<User> users;
  std::vector<AaaMethod> methods;
  bool rank_on = false;
  std::vector<FollowPage> pages;     // follow-up pages after the login form, in order
  bool register_devices = false;     // unknown device ids go through the registration page first
  std::vector<std::string> devices;  // registered device ids (the device-id login accepts them)
  GridSite grid;
  std::map<std::string, std::string> extra_vars;  // more _VO_ variables (raw values)
  bool kestrel = false;                           // close the connection on vo_login.js
  bool need_ffff = false;                         // connections without the marker hello get ErrorCode 90
  int ssl_error_code = 0;                         // 901..906: answer vo_login.js with that error page
  std::uint32_t vltoken = 4242;
  // Speed tunnel (offered when tunnel.allow_speed_tunnel is set): UDP with
  // this core id (0: no datagram prefix) and a pad of this many bytes.
  int speed_core_id = 0;
  int speed_pad_len = 1500;
  // Offer a DTLS channel instead (core id 1 when speed_core_id is 0), and
  // answer its open request with this text.
  bool speed_dtls = false;
  std::string dtls_answer = "200 OK";
  // Source address of the "other" answer fault (default: the listening one).
  std::string speed_other_addr;

  // Tunnel.
  BodyForm form = BodyForm::Packed;
  std::string tunnel_status_line;  // overrides "HTTP/1.1 200 OK" / "HTTP/1.1 201 OK"
  TunnelConfig tunnel;
  std::string tun_name;        // empty: no TUN device
  std::uint32_t tun_addr = 0;  // the gateway's own address on the TUN device
  int tun_prefix = 24;
  std::string tun_addr6;  // optional IPv6 address on it, e.g. fd00:200::1
  int tun_prefix6 = 64;
  bool echo = false;  // answer ICMP echo requests itself (no TUN)
  // WireGuard peer (user-space wireguard-go configured by wg): the
  // interface's name (empty: none), its UDP port on the listening address
  // and the gateway's own address on it.
  std::string wg_name;
  int wg_port = 51820;
  std::uint32_t wg_addr = 0;  // host order; 0: 10.199.0.1
  int wg_prefix = 32;

  int control_port = -1;  // -1: no control socket, 0: any free port
  FaultConfig faults;
  PortalSite portal;
  WebAppsSite webapps;
};

// Built-in defaults: site alias "demo", user demo/demo123, one local method, client 10.200.0.10/24,
// the network 10.200.0.0/24 through the tunnel, DNS, a search domain, a host map.
GwConfig default_config();

// Text helpers (IPv4 in host order). Return false on bad input.
[[nodiscard]] bool parse_ipv4(std::string_view text, std::uint32_t& out);
// "a.b.c.d/len" or "a.b.c.d/m.m.m.m"; a bare address is a /32.
[[nodiscard]] bool parse_net4(std::string_view text, std::uint32_t& addr, std::uint32_t& mask);
std::string ipv4_text(std::uint32_t host_order);
std::uint32_t prefix_to_mask(int prefix);

// Reads a JSON configuration file over cfg. Returns false with a message.
[[nodiscard]] bool load_config_file(const std::string& path, GwConfig& cfg, std::string& err);
// The same from a JSON text (used by tests).
[[nodiscard]] bool load_config_text(std::string_view text, GwConfig& cfg, std::string& err);

}  // namespace gwsim

namespace gwsim {
// "none"/"off", "netpool", "type", "json", "truncate".
[[nodiscard]] bool parse_malformed(std::string_view s, Malformed& out);
}  // namespace gwsim
