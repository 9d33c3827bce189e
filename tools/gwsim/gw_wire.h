// The gateway's side of the wire: configuration messages ('Q' and 'U'
// replies in the packed and the JSON form) and TNP control packets.
// This is gwsim's own encoder; it shares no code with the client's readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gw_config.h"

namespace gwsim {

// Configuration message types.
constexpr char kMsgCommonRequest = 'P';
constexpr char kMsgCommonReply = 'Q';
constexpr char kMsgNetRequest = 'T';
constexpr char kMsgNetReply = 'U';
constexpr std::size_t kMsgHeadSize = 16;
constexpr std::size_t kNetRequestBodySize = 32;
constexpr std::size_t kPackedCommonFixed = 56;
constexpr std::size_t kPackedNetFixed = 36;
constexpr std::size_t kPackedNetEntry = 24;

// 16-byte head: type, 11 zero bytes, body length little-endian.
std::string config_head(char type, std::uint32_t body_len);

// Packed bodies: the fixed part followed by its sections.
// gw_ipv4 is the gateway's own address (host order), unused by the encoder
// but kept for symmetry with the JSON form.
std::string packed_common_body(const TunnelConfig& c);
std::string packed_net_body(const TunnelConfig& c);

// JSON bodies (compact text).
std::string json_common_body(const TunnelConfig& c);
std::string json_net_body(const TunnelConfig& c);

// An IPv4 address (host order) as the JSON integer whose little-endian bytes
// are the address in network order: a.b.c.d -> a + b*2^8 + c*2^16 + d*2^24.
std::uint32_t json_ipv4_value(std::uint32_t host_order);

// TNP control packets.
enum TnpCommand : std::uint16_t {
  TNP_KEEP_ALIVE = 1,
  TNP_GW_KILL_TUNNEL = 2,
  TNP_SPEED_TUNNEL = 4,
  TNP_SWITCH_TUNNEL = 5,
  TNP_VPN_GET_INFO = 6,
};
constexpr std::size_t kTnpHeader = 20;

// Writes the 20-byte header for a packet of total length `total`
// (20 + payload). param is written little-endian, value big-endian.
void tnp_header(std::uint8_t* out, std::uint16_t total, std::uint16_t cmd, std::uint16_t param,
                std::uint32_t value);
// A whole control packet with payload.
std::string tnp_packet(std::uint16_t cmd, std::uint16_t param, std::uint32_t value,
                       const std::string& payload = {});

// Stream framing. Looks at the packet starting at p (avail bytes there).
// Returns the packet length, 0 when fewer bytes than needed to know it have
// arrived, or -1 for a length that cannot be a packet (below 20).
long frame_length(const std::uint8_t* p, std::size_t avail);

// A control packet: IPv4 version nibble and protocol byte 0xFF.
inline bool is_control(const std::uint8_t* p) { return (p[0] >> 4) == 4 && p[9] == 0xFF; }
inline std::uint16_t tnp_command(const std::uint8_t* p) { return std::uint16_t(p[12] << 8 | p[13]); }
inline std::uint32_t tnp_value(const std::uint8_t* p) {
  return std::uint32_t(p[16]) << 24 | std::uint32_t(p[17]) << 16 | std::uint32_t(p[18]) << 8 | p[19];
}
inline std::uint16_t tnp_param(const std::uint8_t* p) { return std::uint16_t(p[14] | p[15] << 8); }

}  // namespace gwsim
