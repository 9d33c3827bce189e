// Frames of the L4 session: a 16-byte header (action, remote address, remote
// port, flow key, body length) and a body of at most 65536 bytes, the same
// in both directions; and the keep-alive arithmetic of the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::l4 {

inline constexpr std::size_t kFrameHead = 16;
inline constexpr std::uint32_t kFrameBodyMax = 65536;
inline constexpr std::size_t kClientChunk = 1430;  // client data per L4_DATA frame

enum : std::uint8_t {
  L4_CONN_READY = 5,
  L4_DATA = 6,
  L4_CONN_CLOSE = 7,
  L4_CONN_OPEN = 9,
  L4_SESSION_TIMEOUT = 11,
  L4_SESSION_INVALID = 12,
  L4_KEEPALIVE = 13,
  L4_TCS_START = 15,
  L4_GET_INFO = 31,
  L4_SESSION_KILLED = 92,
};

// A decoded header. remote_addr is the IPv4 address in network order (as in
// sockaddr_in); port and key in host order.
struct FrameHead {
  std::uint8_t action = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  std::uint16_t key = 0;
  std::uint32_t length = 0;
};

// Writes the 16 header bytes. The address goes out least significant byte
// of its host-order value first (the octets in reverse order).
void encode_head(const FrameHead& h, std::uint8_t (&out)[kFrameHead]);
// Reads a header (no length check; see head_length_ok).
FrameHead decode_head(std::span<const std::uint8_t, kFrameHead> in);
inline bool head_length_ok(const FrameHead& h) { return h.length <= kFrameBodyMax; }

enum class Parse { ok, need_more, too_long };

// Looks at the bytes at the start of buf: `ok` when they hold a whole frame
// (head decoded into h, *frame_len = 16 + its length; the body follows the
// head in buf), `need_more` when the head or the body is not complete yet,
// `too_long` when the head announces more than 65536 bytes (h holds it).
// Never reads past buf.
[[nodiscard]] Parse parse_frame(std::span<const std::uint8_t> buf, FrameHead& h, std::size_t* frame_len);

// ---------------------------------------------------------------- keep-alive

inline constexpr int kL4ModeKeepaliveDefault = 60;

// The side session's keep-alive period from the configuration's
// keepalive_interval: 0 counts as 30, above 254 as 86400, then halved; at
// least 1.
int side_keepalive_period(int keepalive_interval);
// The L4 mode's period from the user resources' value: kept when within
// 1..86400, else the default of 60.
int l4_mode_keepalive_period(int resource_value);
// Seconds without a read from the gateway after which the session ends.
inline long silence_limit(int period) { return 4L * period; }

}  // namespace velmora::l4
