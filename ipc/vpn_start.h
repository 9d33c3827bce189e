// The VpnStart request: the session a client hands to the daemon, as a
// record with one writer (the client's) and one reader (the daemon's).
//
// The reader takes a message from any local process: every member is read
// by type (a member of the wrong type reads as its default), numbers are
// clamped or checked against their range, and texts of the WireGuard peer
// are cut to their room.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Corvane::IPC {

inline constexpr std::size_t kVpnStartWgTextMax = 255;
// "tunneltype": the tunnel over TCP only, or with the UDP tunnel.
inline constexpr std::uint8_t kVpnStartTunnelTcpOnly = 0;
inline constexpr std::uint8_t kVpnStartTunnelUdp = 1;
// The CA file must be an absolute path shorter than this.
inline constexpr std::size_t kVpnStartCaPathRoom = 256;

// "data"."site": the gateway, the session and how to connect.
struct VpnStartSite {
  std::string name;
  std::string host;
  std::string domain;
  int server_type = 0;  // clamped into int
  std::uint16_t port = 0;
  int ssl_proto = 0;  // "sslproto", clamped into int
  std::string alias;
  std::string method;
  std::string username;
  std::string password;
  std::string client_id;  // "clientid"
  std::string session;
  std::string valid_code;  // "validcode"
  std::string cert_path;
  std::string cert_password;
  // Reconnection counts and times; negative values read as 0.
  int reconnect_count = 0;     // "reconncount"
  int reconnect_time = 0;      // "reconntime"
  int reconnect_interval = 0;  // "reconninterval"
  std::string proxy_host;
  std::string proxy_domain;
  std::string proxy_user;              // "proxyusername"
  std::string proxy_password;          // "proxypassword"
  std::uint16_t proxy_port = 0;        // out of range reads as 0
  std::int64_t pid = 0;                // the browser that asked for the session
  std::uint8_t tunnel_type = 0;        // "tunneltype"; out of 0..255 reads as 0
  bool dns_proxy = false;              // "enablednsproxy" != 0
  std::optional<std::uint32_t> flags;  // start flags, when given (low 32 bits)
  std::string ca_path;                 // "capath"; empty: none
  bool awg = false;                    // "awg" == 1
  // "reconnblock" == 1: in a full tunnel, keep the host's traffic blocked
  // while the tunnel reconnects instead of putting the host's routes back.
  bool block_while_reconnecting = false;
};

// "data"."wg": the WireGuard peer.
struct VpnStartWg {
  std::uint16_t port = 0;  // out of range reads as 0
  // The texts count only when "site_name" is given.
  bool has_peer = false;
  std::string site_name, session_id, ip, pub_key, wg_desc, wg_name;
};

struct VpnStartRequest {
  VpnStartSite site;
  VpnStartWg wg;
};

// The whole message: the envelope ("start vpn", VpnStart) and its data.
// Optional members (flags, capath, awg, reconnblock, wg) are written only
// when set.
Json::Value ToJson(const VpnStartRequest& req);

// What the reader found wrong. The record is filled whatever the outcome,
// so the daemon can act on the parts it takes before the check that fails.
enum class VpnStartCheck {
  kOk,
  kBadPort,    // "port" given but not a number in 0..65535
  kBadCaPath,  // "capath" given but not an absolute path of printable text
};

// Reads "data" of a VpnStart message into `out`.
[[nodiscard]] VpnStartCheck ReadVpnStart(const Json::Value& data, VpnStartRequest& out);

}  // namespace Corvane::IPC
