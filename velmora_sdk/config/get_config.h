// The L3VPN configuration exchange at the start of every tunnel connection:
// the /vpntunnel request, the four framed configuration messages, the packed
// and JSON reply bodies read into l3vpn_config, and the DNS overrides.
// Also the small IPv6 text routines and client-description values that other
// units share.
//
// The exchange runs over a cfg_stream, a byte-stream seam: the session's TLS
// connection in production (ssl_cfg_stream), a memory stream in tests and
// fuzzers. Everything read from it is untrusted: every count and length is
// checked against what arrived, against the record's room and against the
// caps below before anything is allocated or copied.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ipv6_text.h"
#include "l3vpn_config.h"

struct cJSON;
struct l3vpn_data;

// ---- Client description -------------------------------------------------

inline constexpr int VPN_DEVICE_TYPE = 6;  // also sent as "x-devtype"
inline constexpr const char* VPN_CLIENT_VERSION = "1.1.1";

// Fills buf (at most size bytes, terminated) with the operating system
// description: the second line of the file after "Description:", trimmed.
// Returns 0, or 1 when the file cannot be opened (buf untouched).
int read_os_description(char* buf, std::size_t size, const char* path = "/var/crash/osinfo");

// ---- Local adapters -----------------------------------------------------

// Clears slot 0, then writes the IPv4 addresses (network order) of the
// interfaces that are up, running and not loopback, other than leave_out,
// from slot 0 on; at most size. Returns the number written.
int collect_local_ipv4(std::uint32_t* slots, int size, std::uint32_t leave_out);

// ---- Wire structures ----------------------------------------------------

enum : std::uint8_t {
  CFG_COMMON_REQUEST = 'P',
  CFG_COMMON_REPLY = 'Q',
  CFG_NET_REQUEST = 'T',
  CFG_NET_REPLY = 'U',
};

inline constexpr std::size_t CFG_HEAD_LEN = 16;
inline constexpr std::size_t CFG_NET_REQUEST_BODY_LEN = 32;
inline constexpr std::size_t CFG_PACKED_COMMON_LEN = 56;
inline constexpr std::size_t CFG_PACKED_NET_LEN = 36;
inline constexpr int CFG_LOCAL_SLOTS = 5;

// Caps on what the gateway may announce. Past a cap a section is read and
// discarded when that stays bounded, else the exchange fails with
// ERR_SSL_READ: the stream cannot be kept in step any more.
inline constexpr std::uint32_t CFG_JSON_BODY_MAX = 4u << 20;   // one JSON body
inline constexpr std::uint32_t CFG_TEXT_MAX = 64u << 10;       // one text
inline constexpr std::uint32_t CFG_LIST_MAX = 65536;           // one count
inline constexpr std::uint64_t CFG_SECTION_MAX = 16u << 20;    // one section, discard bound
inline constexpr std::uint32_t CFG_JSON_LIST_MAX = 1024;       // JSON network/host map entries
inline constexpr std::uint32_t CFG_JSON_CMD_MAX = 256;
inline constexpr std::uint32_t CFG_PACKED_CMD_MAX = 15;
inline constexpr std::size_t CFG_SEARCH_NAME_MAX = 253;

// ---- The byte-stream seam ----------------------------------------------

class cfg_stream {
 public:
  virtual ~cfg_stream() = default;
  // One read of at most n bytes: > 0 bytes read, 0 closed, < 0 failure.
  virtual int read_some(void* buf, std::size_t n) = 0;
  // Writes all n bytes: n on success, <= 0 on failure.
  virtual int write_all(const void* buf, std::size_t n) = 0;
  // The session's stop request, tested after every read and write.
  virtual bool stop_requested() const = 0;
  // Like read_some, but leaves the bytes in the stream. Streams that cannot
  // peek return -2; the reply head is then read a byte at a time.
  virtual int peek_some(void*, std::size_t) { return -2; }
};

// Exactly n bytes, or -1 (failed read, close, or a stop after a read).
int cfg_read_full(cfg_stream& io, void* buf, std::size_t n);

// The session's TLS connection as a cfg_stream. Counts every successful
// read and write through the optional hooks (the traffic counters).
class ssl_cfg_stream final : public cfg_stream {
 public:
  ssl_cfg_stream(SSL* ssl, std::function<bool()> stopped,
                 std::function<void(std::size_t)> on_sent = {},
                 std::function<void(std::size_t)> on_received = {});
  int read_some(void* buf, std::size_t n) override;
  int write_all(const void* buf, std::size_t n) override;
  bool stop_requested() const override;
  int peek_some(void* buf, std::size_t n) override;

 private:
  SSL* ssl_;
  std::function<bool()> stopped_;
  std::function<void(std::size_t)> on_sent_, on_received_;
};

// ---- Body readers -------------------------------------------------------

// What the body readers work on. fatal is set when the stream failed
// (ERR_SSL_READ, or ERR_INTERRUPTED after a stop): that ends the exchange.
// Format errors inside a section are logged and do not set it.
struct cfg_reader {
  cfg_stream& io;
  l3vpn_config& cfg;
  std::uint32_t gw_ipv4 = 0;  // network order; stands for host map address 0
  std::string gw_ipv6;        // text; stands for host map address "::"
  int fatal = 0;
};

// Packed form, section readers. Each consumes exactly the bytes its section
// announces (or fails the stream) and returns 0 or its section's error.
int get_gw_hostmap(cfg_reader& r, std::uint32_t len);
int get_gw_launch_command(cfg_reader& r, std::uint32_t len, bool is_launch);
int get_gw_network(cfg_reader& r, std::uint32_t count, bool is_include);
int get_gw_inside_proxy(cfg_reader& r, std::uint32_t announced);
int get_gw_dns(cfg_reader& r, std::uint32_t count);
int get_gw_wins(cfg_reader& r, std::uint32_t count);
int get_gw_search_domain(cfg_reader& r, std::uint32_t len);

// JSON form, parsers over a parsed document. A null document gives
// ERR_INVALID_PARAM.
int parse_gw_hostmap(cfg_reader& r, const cJSON* doc);
int parse_gw_launch_command(cfg_reader& r, const cJSON* doc, bool is_launch);
int parse_gw_network(cfg_reader& r, const cJSON* doc, bool is_include);
int parse_gw_inside_proxy(cfg_reader& r, const cJSON* doc);
int parse_gw_dns(cfg_reader& r, const cJSON* doc);
int parse_gw_network_domain(cfg_reader& r, const cJSON* doc);

// The two body readers in each form. head_len is the reply head's length
// field (used by the JSON form only). 0 or the code that ends the exchange.
int read_common_body_packed(cfg_reader& r);
int read_net_body_packed(cfg_reader& r);
int read_common_body_json(cfg_reader& r, std::uint32_t head_len);
int read_net_body_json(cfg_reader& r, std::uint32_t head_len);

// The JSON documents from text already in memory (what the JSON readers do
// after the read). 0, or ERR_L3VPN_GET_CONFIG.
int apply_common_config_json(cfg_reader& r, std::string_view text);
int apply_net_config_json(cfg_reader& r, std::string_view text);

// Keeps the names of a comma-separated search list made of [A-Za-z0-9._-]
// and at most 253 characters long; joins them with commas.
std::string filter_search_domains(std::string_view list);

// True when a host map name may go into the hosts file: not empty, at most
// 255 bytes, no blank, no control character, no '#'.
bool hostmap_name_ok(std::string_view name);

// ---- The exchange -------------------------------------------------------

// The tunnel thread's entry: runs get_gw_config on the session's TLS
// connection (traffic counted, the stop request honoured) and, on success,
// replaces vpn->config under l3vpn_config_mutex(). On failure the previous
// record stays. Returns 0 or the exchange's ERR_* code; a stop also sets
// the session error to ERR_INTERRUPTED.
int get_vpn_config(l3vpn_data* vpn);

// What the exchange needs from the session, and what it hands back.
struct gw_config_session {
  std::string host;          // the gateway's domain when set, else its host
  unsigned port = 443;       // host order
  std::string cookie;
  std::string clientid;      // also sent as cpuid
  std::string devname;
  bool print_request = false;  // log the request whole (cookie included)
  std::uint32_t gw_ipv4 = 0;   // network order
  std::string gw_ipv6;         // text, empty when unknown
  std::string custom_dns;      // ";"-separated IPv4 list, empty for none
  int* wg_state = nullptr;     // tunnel mode (0 SSL, 1 WireGuard, 2 fallback)
  std::function<int(std::uint32_t*, int, std::uint32_t)> collect = collect_local_ipv4;
  // Out:
  bool json_form = false;
  int error = 0;               // ERR_INTERRUPTED after a stop
};

// The open request text (Host rule: port 443 gives the name alone).
// CR and LF are removed from every value before it goes into the request.
std::string build_tunnel_request(const gw_config_session& s);

// Runs the whole exchange on io and fills cfg. cfg.client_ipv4 must hold the
// previous connection's address (0 for none); the rest of cfg is expected
// zero-filled. Returns 0 or an ERR_* code; cfg may be partly filled then.
int get_gw_config(cfg_stream& io, gw_config_session& s, l3vpn_config& cfg);

// The DNS overrides that end the exchange: a custom list, else host map
// entries at 0.0.0.7 naming a server. Invalid addresses are skipped and
// never counted; the gateway's list stays when no valid address is found.
void apply_dns_overrides(l3vpn_config& cfg, std::string_view custom_dns);
