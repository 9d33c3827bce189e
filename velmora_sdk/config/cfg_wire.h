// The configuration exchange's wire layout: message types, fixed lengths,
// the caps on what a gateway may announce, and the byte-order readers the
// body readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
inline constexpr std::uint32_t CFG_JSON_BODY_MAX = 4u << 20;  // one JSON body
inline constexpr std::uint32_t CFG_TEXT_MAX = 64u << 10;      // one text
inline constexpr std::uint32_t CFG_LIST_MAX = 65536;          // one count
inline constexpr std::uint64_t CFG_SECTION_MAX = 16u << 20;   // one section, discard bound
inline constexpr std::uint32_t CFG_JSON_LIST_MAX = 1024;      // JSON network/host map entries
inline constexpr std::uint32_t CFG_JSON_CMD_MAX = 256;
inline constexpr std::uint32_t CFG_PACKED_CMD_MAX = 15;
inline constexpr std::size_t CFG_SEARCH_NAME_MAX = 253;
inline constexpr std::uint32_t CFG_WINS_MAX = 64;  // WINS servers read (and logged)

// Bits of the resource group flag.
inline constexpr std::uint32_t CFG_GROUP_FULL_TUNNEL = 1;
inline constexpr std::uint32_t CFG_GROUP_CLIENT_SUBNET = 2;

// Network resources of types 0 and 1 are routes; the other types are not
// for this client and are skipped.
inline constexpr bool cfg_is_route_resource(std::uint32_t type) { return type == 0 || type == 1; }

namespace velmora::cfg {

// Dotted-quad bytes of an address in network order.
struct quad {
  explicit quad(std::uint32_t net) { std::memcpy(b, &net, 4); }
  std::uint8_t b[4];
};
#define QUAD(q) (q).b[0], (q).b[1], (q).b[2], (q).b[3]

inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
inline std::uint32_t raw32(const std::uint8_t* p) {  // bytes as they are (network order fields)
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace velmora::cfg
