// Small IP packet builders for the tunnel tests.
#pragma once

#include <cstdint>
#include <vector>

namespace tunnel_test {

// An IPv4 packet of total length `len` (>= 20) with protocol `proto`;
// the payload bytes carry a pattern from `seed`.
inline std::vector<std::uint8_t> ipv4(std::size_t len, std::uint8_t proto = 1, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len & 0xFF);
  p[8] = 64;
  p[9] = proto;
  p[12] = 10;
  p[13] = 0;
  p[14] = 0;
  p[15] = 2;
  p[16] = 10;
  p[17] = 0;
  p[18] = 0;
  p[19] = 1;
  for (std::size_t i = 20; i < len; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

// An IPv6 packet with `payload` bytes after the 40-byte header.
inline std::vector<std::uint8_t> ipv6(std::size_t payload, std::uint8_t next = 58, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload & 0xFF);
  p[6] = next;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = 2;
  p[24] = 0xfd;
  p[39] = 1;
  for (std::size_t i = 40; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

// A TNP control packet (20 bytes, no payload).
inline std::vector<std::uint8_t> tnp(std::uint16_t cmd, std::uint32_t value = 0, std::uint16_t param = 0) {
  std::vector<std::uint8_t> p(20, 0);
  p[0] = 0x45;
  p[3] = 20;
  p[9] = 0xFF;
  p[12] = static_cast<std::uint8_t>(cmd >> 8);
  p[13] = static_cast<std::uint8_t>(cmd & 0xFF);
  p[14] = static_cast<std::uint8_t>(param & 0xFF);
  p[15] = static_cast<std::uint8_t>(param >> 8);
  p[16] = static_cast<std::uint8_t>(value >> 24);
  p[17] = static_cast<std::uint8_t>(value >> 16);
  p[18] = static_cast<std::uint8_t>(value >> 8);
  p[19] = static_cast<std::uint8_t>(value);
  return p;
}

inline void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& p) {
  to.insert(to.end(), p.begin(), p.end());
}

}  // namespace tunnel_test
