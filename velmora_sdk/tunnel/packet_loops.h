// The two threads of a running L3 tunnel:
//  - tun_device_thread: outbound packets (TUN descriptor, or the packet
//    queue of the user-space stack) to the TLS stream or the speed tunnel;
//  - select_loop (on the tunnel thread): the TLS stream to the TUN
//    descriptor or the stack, control packets, keep-alive and dead-peer timers.
// Either ends the tunnel by setting the session error; the other notices
// within one wait slice (at most a second).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "locked_fd.h"
#include "tunnel/data_path.h"
#include "tunnel/tnp.h"

namespace velmora::tunnel {

// The speed tunnel as the data path sees it. Opened by a later stage; the
// data path only uses it while the context's speed_active flag is set.
class SpeedChannel {
 public:
  virtual ~SpeedChannel() = default;
  virtual int fd() const = 0;
  // Sends one packet (may scramble p in place). 0; kClosed when the channel
  // closed meanwhile (p unchanged: send it on the TLS stream); or an error
  // code (p as it was given).
  static constexpr int kClosed = -3;
  [[nodiscard]] virtual int send(std::uint8_t* p, std::size_t n) = 0;
  // Receives one datagram into buf (descrambled): >0 bytes; 0 an empty
  // datagram (the GW closed the channel); -1 a failure; kIgnored when nothing
  // was taken (would block, or a datagram from a source other than the GW).
  static constexpr long kIgnored = -2;
  virtual long receive(std::uint8_t* buf, std::size_t cap) = 0;
  // Closes the channel after a failure and asks the GW to switch back to TLS.
  virtual void fail_over() = 0;
  // Sends one keep-alive on the channel (failure handled inside).
  virtual void keepalive() = 0;
  // Called on every pass of the select loop: finishes what could not be
  // done at once (a switch request that found the TLS stream busy).
  virtual void tick() {}
};

// Everything the data path needs from the session: a plain parameter
// record, filled in one place (l3vpn_tunnel.cpp) from the session and the
// seams table. The pointers belong to the session record and outlive the
// tunnel.
struct TunnelContext {
  shared_value<int>* error = nullptr;         // session error
  const shared_value<int>* stop = nullptr;    // stop request
  shared_value<int>* tunnel_mode = nullptr;   // TUNNEL_MODE_*
  const shared_value<int>* status = nullptr;  // VPN_* status
  shared_value<std::uint8_t>* speed_tunnel_failed = nullptr;
  TlsStream* tls = nullptr;
  bool tun_mode = true;  // start flag VPN_FLAG_TUN
  int tun_fd = -1;
  int pipe_rd = -1;  // stack mode wake-up pipe
  PacketQueue* queue = nullptr;
  // Readable once select_loop has ended, so the TUN reader leaves at once
  // instead of at its next time-out (-1: none).
  int end_fd = -1;
  int keepalive_configured = 0;  // from the configuration
  int dispatch_rule = 0;
  bool verbose = false;
  shared_value<int>* speed_active = nullptr;
  SpeedChannel* speed = nullptr;

  // Control packets (0xFF): 0, or the error that ends the tunnel.
  std::function<int(const std::uint8_t*, std::size_t, Channel)> on_control;
  // Delivery to the user-space stack (no TUN mode): 0 on success.
  std::function<int(const std::uint8_t*, std::size_t)> to_stack;
  // Application callback (code, error) -> answer.
  std::function<int(int, int)> callback;
  // WireGuard client status (tunnel mode 1).
  std::function<int()> wg_status;

  Liveness tls_live;
  Liveness speed_live;
  // read_tls_stream stopped at its batch limit with records possibly still
  // buffered inside the TLS library, where poll() cannot see them.
  bool tls_backlog = false;
};

// The data path's view of a connected status (2 or 6).
bool status_connected(int status);

// Control packets written through the shared TLS stream, counted as sent.
class TlsStreamWriter final : public tnp_writer {
 public:
  TlsStreamWriter(TlsStream& tls, const shared_value<int>* stop) : tls_(tls), stop_(stop) {}
  [[nodiscard]] int write_packet(const std::uint8_t* p, std::size_t n) override;
  bool stop_requested() const override { return stop_ && stop_->load() != 0; }

 private:
  TlsStream& tls_;
  const shared_value<int>* stop_;
};

// Sends one TLS keep-alive (TNP_KEEP_ALIVE with the parameter) for the select
// loop, which must keep reading: TlsStream::kBusy when a packet write is in
// progress or the socket is full (nothing sent; the timer asks again on the
// next pass), else 0 or the error that ends the tunnel. A keep-alive the TLS
// library cannot finish at once is waited for at most `limit`.
[[nodiscard]] int send_tls_keepalive(TlsStream& tls, int param, const shared_value<int>* stop,
                                     std::chrono::milliseconds limit);

// Sends one packet by the dispatch rule; p may be scrambled in place.
// Without flush a TLS record may stay in the stream's send buffer until
// flush_packets().
[[nodiscard]] int dispatch_packet(TunnelContext& ctx, std::uint8_t* p, std::size_t n, bool flush = true);
// Hands the TLS records dispatch_packet left buffered to the kernel.
[[nodiscard]] int flush_packets(TunnelContext& ctx);

// The TUN reader body; reports through the session error.
void tun_device_thread(TunnelContext& ctx);
// The read loop on the tunnel thread; returns the session error it ended with.
[[nodiscard]] int select_loop(TunnelContext& ctx);

// Reads the TLS stream until the TLS library wants more bytes from the
// socket (at most a batch of reads; ctx.tls_backlog tells when it stopped at
// the batch) and hands the complete packets on. 0, or the error that ends
// the tunnel. *got grows by the bytes read.
[[nodiscard]] int read_tls_stream(TunnelContext& ctx, Reassembler& buf, std::size_t* got);
// Reads one speed tunnel datagram and hands its whole packets on; a partial
// packet at its end is dropped and counted. 0, or the error that ends the tunnel.
[[nodiscard]] int read_speed_datagram(TunnelContext& ctx, std::size_t* got);

// The user-space stack path: drains the wake-up pipe and sends every queued
// packet. 0 or the first send error (the rest stay queued).
[[nodiscard]] int read_data_pipe(TunnelContext& ctx);

}  // namespace velmora::tunnel
