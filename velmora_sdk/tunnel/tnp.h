// The tunnel wire protocol: stream framing, TNP control packets, and the
// speed tunnel's offer, open request and datagram format.
//
// Data path use: the tunnel's reassembly buffers walk whole packets in place
// by tnp_frame_peek's rule (no per-packet allocation or copy); control
// packets go to handle_tnp_packet(), everything else to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// ---- Framing ------------------------------------------------------------

inline constexpr std::size_t TNP_HEADER_LEN = 20;
inline constexpr std::size_t TNP_REASSEMBLY_SIZE = 65536;
inline constexpr std::uint8_t TNP_MARKER = 0xFF;  // byte 9 of a control packet

enum class tnp_frame : std::uint8_t {
  need_more,  // the packet at the start is not complete yet
  packet,     // a whole packet of `len` bytes is at the start
  error,      // a length no packet can have: the stream is out of step,
              // and the tunnel ends with ERR_SSL_READ at once
};

struct tnp_frame_info {
  tnp_frame status;
  std::size_t len;  // packet length (status packet), else 0
  bool control;     // a TNP control packet (version 4 and byte 9 = 0xFF)
};

// Classifies the packet at the start of data by the length rules: IPv6 (high
// nibble 6) is 40 + bytes 4-5, everything else bytes 2-3. Fewer than 20 bytes
// wait for more. A length below 20, or above TNP_REASSEMBLY_SIZE, is an error.
tnp_frame_info tnp_frame_peek(std::span<const std::uint8_t> data);

// True for a control packet: an IPv4-shaped header with the marker. IPv6
// packets always belong to the host, whatever their byte 9 holds.
inline bool tnp_is_control(const std::uint8_t* p) { return (p[0] >> 4) == 4 && p[9] == TNP_MARKER; }

// ---- Control packets ------------------------------------------------------

enum : std::uint16_t {
  TNP_KEEP_ALIVE = 1,
  TNP_GW_KILL_TUNNEL = 2,
  TNP_SPEED_TUNNEL = 4,
  TNP_SWITCH_TUNNEL = 5,
  TNP_VPN_GET_INFO = 6,
};

// Session stop flag set when the user logged in elsewhere: no logout.
inline constexpr std::uint32_t TNP_STOP_KEEP_SESSION = 0x4000;
inline constexpr std::size_t TNP_CLIENTID_LEN = 36;
inline constexpr std::size_t TNP_SPEED_REQUEST_LEN = 52;
inline constexpr std::size_t TNP_INFO_MAX = 1024;
inline constexpr std::size_t TNP_PAD_SIZE = 1500;
inline constexpr std::size_t TNP_VLTOKEN_SIZE = 1024;

struct tnp_header {
  std::uint16_t length;
  std::uint16_t command;
  std::uint16_t param;   // little-endian on the wire
  std::uint8_t core_id;  // byte 14 (GW replies)
  std::uint32_t value;
};

// Fields of a control packet of at least 20 bytes; false when shorter.
bool tnp_parse_header(std::span<const std::uint8_t> pkt, tnp_header& h);

// Writes a 20-byte control packet with no payload.
void tnp_build(std::uint8_t (&out)[TNP_HEADER_LEN], std::uint16_t command, std::uint16_t param,
               std::uint32_t value);
// TNP_KEEP_ALIVE; a parameter that is not positive becomes 0.
void tnp_build_keep_alive(std::uint8_t (&out)[TNP_HEADER_LEN], int param);
// The speed tunnel request: the client id (36 characters, zero-padded) at 16.
void tnp_build_speed_request(std::uint8_t (&out)[TNP_SPEED_REQUEST_LEN], std::string_view clientid);

// The speed tunnel the GW offers.
struct tnp_speed_offer {
  std::uint16_t port;  // host order
  std::uint8_t core_id;
  bool dtls;                       // core id not 0 and the payload says "DTLS SPEED TUNNEL"
  std::uint16_t pad_len;           // bytes of the pad that came with the offer
  std::uint8_t pad[TNP_PAD_SIZE];  // zero past pad_len
};

// Reads an offer; the pad copy is bounded by the packet and by 1500 bytes.
bool tnp_parse_speed_offer(std::span<const std::uint8_t> pkt, tnp_speed_offer& offer);

// The result of a kill reason for a server type; wg_status is read only for
// the WireGuard kill reason (15) from a GW device (SERVER_TYPE_GW).
struct tnp_kill_result {
  int error;                 // 0: the tunnel goes on
  std::uint32_t stop_flags;  // to OR into the session's stop flags
  bool wg_fallback;          // the tunnel mode becomes TUNNEL_MODE_WG_FALLBACK
};
tnp_kill_result tnp_kill_reason(std::uint32_t reason, std::uint32_t server_type, int (*wg_status)(void*),
                                void* ctx);

// The vltoken of an info answer. Returns true and writes the decimal text
// when "vltoken" is present and not 0; false otherwise (token untouched).
bool tnp_parse_info(std::span<const std::uint8_t> pkt, char (&token)[TNP_VLTOKEN_SIZE]);

enum class tnp_channel : std::uint8_t { tls, speed };

// What the control handler needs from the session and what it hands back.
class tnp_control_sink {
 public:
  virtual ~tnp_control_sink() = default;
  virtual std::uint32_t server_type() const = 0;
  virtual int wg_status() { return 0; }  // read_wg_status(), for reason 15
  virtual unsigned keepalives_sent() const { return 0; }
  virtual void add_stop_flags(std::uint32_t) {}
  virtual void enter_wg_fallback() {}                  // tunnel mode := 2
  virtual void speed_offer(const tnp_speed_offer&) {}  // start the opener thread
  virtual void vltoken(const char*) {}                 // the new L3 vltoken
};

// Acts on one control packet (as delivered by the framing). Returns 0, or
// the error that must end the tunnel.
[[nodiscard]] int handle_tnp_packet(std::span<const std::uint8_t> pkt, tnp_channel ch, tnp_control_sink& sink);

// ---- Senders --------------------------------------------------------------

// Writes whole packets on the TLS stream.
class tnp_writer {
 public:
  virtual ~tnp_writer() = default;
  // One write of the whole packet; n on success, <= 0 on failure.
  [[nodiscard]] virtual int write_packet(const std::uint8_t* p, std::size_t n) = 0;
  virtual bool stop_requested() const = 0;
  virtual int last_error() const { return 0; }  // the TLS error, for logs
};

// Each returns 0, ERR_SSL_WRITE, or ERR_INTERRUPTED when a stop is
// requested after the write (the caller then sets the session error).
[[nodiscard]] int send_tcp_tunnel_keep_alive(tnp_writer& w, int param);
[[nodiscard]] int send_tnp_get_info(tnp_writer& w);
[[nodiscard]] int send_speed_tunnel_request(tnp_writer& w, std::string_view clientid);
[[nodiscard]] int send_close_speed_tunnel(tnp_writer& w);

// ---- Speed tunnel datagrams -------------------------------------------------

// The open request text: client id, encryption flag, dispatch rule ("%s%d%d").
// Returns the length written (terminated), or 0 when out is too small.
std::size_t tnp_speed_open_request(char* out, std::size_t cap, std::string_view clientid, int encryption,
                                   int dispatch_rule);

// The GW's answer to the open request: exactly "200 OK" on UDP, containing
// "200 OK" on DTLS.
bool tnp_speed_open_accepted(std::string_view answer, bool dtls);

// Client-to-GW datagram of one packet: scrambled with the pad when encrypt
// (bytes past the pad's 1500 stay as they are), then the 4-byte prefix when
// the core id is not 0. out needs pkt.size() + 4 bytes. Returns the datagram
// length, 0 when out is too small.
std::size_t tnp_speed_datagram(std::span<const std::uint8_t> pkt, const std::uint8_t* pad, bool encrypt,
                               std::uint8_t core_id, std::span<std::uint8_t> out);

// GW-to-client: unscrambles a datagram in place with the pad from its first byte.
void tnp_speed_unscramble(std::span<std::uint8_t> data, const std::uint8_t* pad);
