// The L3VPN configuration exchange at the start of every tunnel connection:
// the /vpntunnel request, the two framed request/reply pairs, and the
// reply bodies read into l3vpn_config (packed_body.h, json_body.h), ending
// with the DNS overrides (dns_override.h).
//
// The exchange runs over a cfg_stream (cfg_stream.h). Everything read from it
// is untrusted: every count and length is checked against what arrived,
// against the record's room and against the caps in cfg_wire.h before
// anything is allocated or copied.
//
// The pieces the exchange is made of are included here, so that its users
// (and its tests) need this one header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/cfg_stream.h"
#include "config/cfg_wire.h"
#include "config/client_description.h"
#include "config/dns_override.h"
#include "config/json_body.h"
#include "config/local_adapters.h"
#include "config/packed_body.h"
#include "config/text_filters.h"
#include "ipv6_text.h"
#include "l3vpn_config.h"

struct l3vpn_data;

// ---- The exchange -------------------------------------------------------

// The tunnel thread's entry: runs get_gw_config on the session's TLS
// connection (traffic counted, the stop request honoured) and, on success,
// replaces vpn->config under l3vpn_config_mutex(). On failure the previous
// record stays. Returns 0 or the exchange's ERR_* code; a stop also sets
// the session error to ERR_INTERRUPTED.
[[nodiscard]] int get_vpn_config(l3vpn_data* vpn);

// What the exchange needs from the session, and what it hands back.
struct gw_config_session {
  std::string host;     // the gateway's domain when set, else its host
  unsigned port = 443;  // host order
  std::string cookie;
  std::string clientid;  // also sent as cpuid
  std::string devname;
  bool print_request = false;  // log the request whole (cookie included)
  std::uint32_t gw_ipv4 = 0;   // network order
  std::string gw_ipv6;         // text, empty when unknown
  std::string custom_dns;      // ";"-separated IPv4 list, empty for none
  int* wg_state = nullptr;     // tunnel mode (0 SSL, 1 WireGuard, 2 fallback)
  std::function<int(std::uint32_t*, int, std::uint32_t)> collect = collect_local_ipv4;
  // Out:
  bool json_form = false;
  int error = 0;  // ERR_INTERRUPTED after a stop
};

// The open request text (Host rule: port 443 gives the name alone).
// CR and LF are removed from every value before it goes into the request.
std::string build_tunnel_request(const gw_config_session& s);

// Runs the whole exchange on io and fills cfg. cfg.client_ipv4 must hold the
// previous connection's address (0 for none); the rest of cfg is expected
// zero-filled. Returns 0 or an ERR_* code; cfg may be partly filled then.
[[nodiscard]] int get_gw_config(cfg_stream& io, gw_config_session& s, l3vpn_config& cfg);
