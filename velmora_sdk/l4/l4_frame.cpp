// The L4 frame codec and keep-alive arithmetic.
#include "l4/l4_frame.h"

#include <arpa/inet.h>

#include <cstring>

namespace velmora::l4 {

void encode_head(const FrameHead& h, std::uint8_t (&out)[kFrameHead]) {
  // Bytes 1 to 3 are never set below, so they always go out as zero.
  std::memset(out, 0, kFrameHead);
  out[0] = h.action;
  const std::uint32_t a = ntohl(h.remote_addr);  // host-order value
  out[4] = static_cast<std::uint8_t>(a & 0xFF);
  out[5] = static_cast<std::uint8_t>((a >> 8) & 0xFF);
  out[6] = static_cast<std::uint8_t>((a >> 16) & 0xFF);
  out[7] = static_cast<std::uint8_t>((a >> 24) & 0xFF);
  // Port, key and length go out most significant byte first.
  out[8] = static_cast<std::uint8_t>(h.remote_port >> 8);
  out[9] = static_cast<std::uint8_t>(h.remote_port & 0xFF);
  out[10] = static_cast<std::uint8_t>(h.key >> 8);
  out[11] = static_cast<std::uint8_t>(h.key & 0xFF);
  out[12] = static_cast<std::uint8_t>(h.length >> 24);
  out[13] = static_cast<std::uint8_t>((h.length >> 16) & 0xFF);
  out[14] = static_cast<std::uint8_t>((h.length >> 8) & 0xFF);
  out[15] = static_cast<std::uint8_t>(h.length & 0xFF);
}

// Mirrors encode_head. Bytes 1 to 3 are not read.
FrameHead decode_head(std::span<const std::uint8_t, kFrameHead> in) {
  FrameHead h;
  h.action = in[0];
  const std::uint32_t a =
      std::uint32_t(in[4]) | std::uint32_t(in[5]) << 8 | std::uint32_t(in[6]) << 16 | std::uint32_t(in[7]) << 24;
  // htonl turns the rebuilt host-order value back into network order, so decoding an encoded head
  // gives back the same remote_addr.
  h.remote_addr = htonl(a);
  h.remote_port = static_cast<std::uint16_t>(in[8] << 8 | in[9]);
  h.key = static_cast<std::uint16_t>(in[10] << 8 | in[11]);
  h.length = std::uint32_t(in[12]) << 24 | std::uint32_t(in[13]) << 16 | std::uint32_t(in[14]) << 8 | in[15];
  return h;
}

Parse parse_frame(std::span<const std::uint8_t> buf, FrameHead& h, std::size_t* frame_len) {
  if (buf.size() < kFrameHead) return Parse::need_more;
  h = decode_head(buf.first<kFrameHead>());
  // The length is checked before the total is formed. On too_long, h still holds the head for the
  // caller's log.
  if (!head_length_ok(h)) return Parse::too_long;
  // Example: length 1430 gives total 1446. A buf of 1000 bytes then yields need_more.
  const std::size_t total = kFrameHead + h.length;
  if (buf.size() < total) return Parse::need_more;
  *frame_len = total;
  return Parse::ok;
}

int side_keepalive_period(int keepalive_interval) {
  int v = keepalive_interval;
  // Negative values count as 0 here. Example: 0 → 30 → 15.
  if (v <= 0) v = 30;
  else if (v > 254) v = 86400;
  // Examples: 60 → 30; 300 → 86400 → 43200.
  v /= 2;
  // Example: 1 halves to 0, which is raised to 1.
  return v < 1 ? 1 : v;
}

int l4_mode_keepalive_period(int resource_value) {
  // Examples: 0 and 100000 both give 60; 120 stays 120.
  return resource_value >= 1 && resource_value <= 86400 ? resource_value : kL4ModeKeepaliveDefault;
}

}  // namespace velmora::l4
