// Building blocks of the tunnel's data path: stream framing and reassembly,
// the dispatch rule, keep-alive and dead-peer timers, the TLS stream shared
// by the TUN reader and the select loop, TUN delivery and the packet queue of
// the user-space stack path.
//
// Nothing here allocates or formats per packet; all buffers are fixed.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

#include "locked_fd.h"
#include "tunnel/tnp.h"

namespace velmora::tunnel {

// The framing rule itself lives with the wire protocol (tnp.h).
inline constexpr std::size_t kStreamBuffer = TNP_REASSEMBLY_SIZE;
inline constexpr std::size_t kMinPacket = TNP_HEADER_LEN;
inline constexpr std::uint8_t kControlMarker = TNP_MARKER;

// ---- framing ----
// A control packet: IPv4-shaped with the marker in byte 9. An IPv6 packet
// always belongs to the host, whatever its byte 9 (a source address byte) holds.
inline bool is_control(const std::uint8_t* p) { return tnp_is_control(p); }

enum class Walk { Done, Bad, Stopped };

// Reassembly buffer of one stream. The fill count is a size_t, so a buffer
// holding exactly kStreamBuffer bytes is represented.
class Reassembler {
 public:
  std::uint8_t* tail() { return buf_.data() + fill_; }
  std::size_t room() const { return buf_.size() - fill_; }
  std::size_t fill() const { return fill_; }
  void commit(std::size_t n) { fill_ += n; }
  void clear() { fill_ = 0; }

  // Hands each complete packet to fn(const uint8_t*, size_t) -> int.
  // Done: every whole packet was handed over, a partial tail (if any) now
  //       starts the buffer.
  // Bad: a length below 20 or above the buffer: the stream is desynced
  //       (tnp_frame_peek's rule).
  // Stopped: fn returned non-zero (its value is in *rc); the buffer keeps
  //       its state (the tunnel ends).
  template <class F>
  Walk drain(F&& fn, int* rc);

 private:
  alignas(64) std::array<std::uint8_t, kStreamBuffer> buf_{};
  std::size_t fill_ = 0;
};

template <class F>
Walk Reassembler::drain(F&& fn, int* rc) {
  std::size_t off = 0;
  Walk result = Walk::Done;
  for (;;) {
    const std::uint8_t* p = buf_.data() + off;
    const tnp_frame_info f = tnp_frame_peek({p, fill_ - off});
    if (f.status == tnp_frame::error) {
      result = Walk::Bad;
      break;
    }
    if (f.status == tnp_frame::need_more) break;  // partial: wait for more
    const std::size_t len = f.len;
    int r = fn(p, len);
    if (r != 0) {
      if (rc) *rc = r;
      result = Walk::Stopped;
      break;
    }
    off += len;
  }
  if (result == Walk::Done && off > 0) {
    std::size_t left = fill_ - off;
    if (left) std::memmove(buf_.data(), buf_.data() + off, left);
    fill_ = left;
  }
  return result;
}

// ---- dispatch rule ----
enum class Channel { Tls, Speed };
// A TCP packet: IPv4 protocol byte 9, or IPv6 next header byte 6.
bool is_tcp_packet(const std::uint8_t* p, std::size_t n);
// The channel for one packet. False for an unknown rule (with an active
// speed tunnel); then the packet must be refused with ERR_GENERIC.
bool choose_channel(int rule, bool speed_active, const std::uint8_t* p, std::size_t n, Channel& out);

// ---- keep-alive and dead-peer timers ----
// K from the configuration: 30 when 0 or below, 60 when above 60.
int keepalive_interval(int configured);

// The marks and counters of one channel, on the monotonic clock.
// Counters are atomics: the TUN reader reads them, the select loop writes them.
class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  struct Action {
    bool send_keepalive = false;  // K of silence and K since the last one
    bool dead = false;            // 3K of silence: the channel is dead
  };

  void start(Clock::time_point now, std::chrono::milliseconds k);
  void on_data(Clock::time_point now);
  // Called on each loop pass that runs the timers. With send_keepalive the
  // caller sends one and then calls on_keepalive_sent(); with dead it ends
  // the tunnel (after that last keep-alive).
  Action check(Clock::time_point now) const;
  void on_keepalive_sent(Clock::time_point now);
  int unanswered() const { return unanswered_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds idle(Clock::time_point now) const;
  std::chrono::milliseconds interval() const { return k_; }

 private:
  std::chrono::milliseconds k_{30000};
  Clock::time_point last_data_{};
  Clock::time_point last_keepalive_{};
  std::atomic<int> unanswered_{0};
};

// ---- TLS stream shared by two threads ----
// The socket is non-blocking. One mutex (mu_) is held only around each SSL
// call, never across a wait, so the reader keeps reading while a writer waits
// for room. Whole packet writes are serialised by a second mutex (wmu_) that
// the reader never takes: once SSL_write has answered WANT_WRITE, the TLS
// library holds part of that packet and the next SSL_write on the connection
// must be the retry of the same bytes, so no other packet may start until it
// is done.
//
// Records are sealed into a send buffer (a buffering BIO pushed on the
// connection's write side while the stream is attached) and handed to the
// kernel together: queue_packet() only seals, flush() sends what is
// buffered, write_packet() does both. One record per packet on the wire, but
// one socket write for all the packets a TUN wake-up returned. Between
// writers the buffer holds whole records only.
class TlsStream {
 public:
  // Returned by try_write_packet when nothing was written.
  static constexpr int kBusy = -1;
  // The send buffer: a batch of full-size packets with their record
  // overhead fits, so a batch normally leaves in one write.
  static constexpr int kSendBuffer = 128 * 1024;

  // error: the session error; a write that waits gives up once it is set
  // (the tunnel is ending). May be null.
  void attach(SSL* ssl, int fd, const shared_value<int>* stop, const shared_value<int>* error = nullptr);
  // Sends what is still buffered if the socket takes it at once, then takes
  // the send buffer off the connection.
  void detach();
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  // Writes one whole packet, after any write in progress, and flushes. 0;
  // ERR_SSL_WRITE; ERR_INTERRUPTED when the stop request came while waiting;
  // or the session error, unchanged, when it was set while waiting. *ssl_err
  // receives SSL_get_error on failure.
  [[nodiscard]] int write_packet(const std::uint8_t* p, std::size_t n, int* ssl_err = nullptr);
  // As write_packet, but the record may stay in the send buffer until the
  // next flush() (or until the buffer is full). The caller must flush().
  [[nodiscard]] int queue_packet(const std::uint8_t* p, std::size_t n, int* ssl_err = nullptr);
  // Hands every buffered record to the kernel, waiting for room. Results as
  // write_packet.
  [[nodiscard]] int flush(int* ssl_err = nullptr);
  // For a thread that must not wait for another writer or for the peer (the
  // select loop reads the stream): kBusy, and nothing written, when another
  // write is in progress or the socket has no room now. Otherwise as
  // write_packet, except that a write the TLS library could not finish at
  // once is waited for at most `limit`, then fails with ERR_SSL_WRITE.
  [[nodiscard]] int try_write_packet(const std::uint8_t* p, std::size_t n, std::chrono::milliseconds limit,
                                     int* ssl_err = nullptr);
  // One read: >0 bytes read; 0 when nothing is available now; -1 when the
  // stream failed or was closed (*ssl_err, *os_err set).
  long read_some(std::uint8_t* p, std::size_t n, int* ssl_err = nullptr, int* os_err = nullptr);
  // Decrypted bytes waiting inside the TLS library.
  bool pending();

 private:
  // The write itself (and the flush when `flush`); wmu_ is held. limit_ms <
  // 0: no limit.
  int write_held(const std::uint8_t* p, std::size_t n, long limit_ms, bool flush, int* ssl_err);
  // Sends the send buffer until it is empty; wmu_ is held.
  int flush_held(long limit_ms, int* ssl_err);
  // After an SSL call or a flush that wants the socket: 0 to wait and retry
  // (the wait done), or the error that ends this write.
  int wait_or_give_up(std::chrono::steady_clock::time_point begin, long limit_ms, int err, std::uint64_t gen,
                      int fd, int* ssl_err);

  std::mutex wmu_;  // one packet write at a time, waits included
  std::mutex mu_;   // one SSL call at a time
  SSL* ssl_ = nullptr;
  BIO* sendbuf_ = nullptr;  // under mu_; the buffering BIO on ssl_'s write side
  int fd_ = -1;
  const shared_value<int>* stop_ = nullptr;
  const shared_value<int>* error_ = nullptr;
  // Under mu_. The generation changes with every attach and detach, so a
  // waiting writer never retries on another connection. broken_: a write
  // gave up with part of its packet inside the TLS library; the stream
  // cannot carry another packet.
  std::uint64_t gen_ = 0;
  bool broken_ = false;
};

// ---- TUN delivery ----
enum class Deliver { Ok, Dropped, Fatal };
// One write of a whole packet. EINTR is retried; EAGAIN, ENOBUFS, EINVAL,
// EMSGSIZE and short writes drop that packet; EBADF, EIO and others are fatal.
[[nodiscard]] Deliver write_tun(int fd, const std::uint8_t* p, std::size_t n, int* os_err);

// ---- packet queue of the user-space stack path ----
// Owns heap packets (malloc'd by the stack) until they are sent or dropped.
// Bounded; one wake byte is written only when the queue goes from empty to
// non-empty, and a full pipe counts as success (a wake-up is then pending).
// The queue outlives the tunnel's pipe: packets left at a tunnel's end are
// sent by the next tunnel of the same thread, whose new pipe starts with a
// wake byte when the queue is not empty.
class PacketQueue {
 public:
  static constexpr std::size_t kMax = 4096;
  struct Entry {
    std::uint8_t* data;
    std::size_t len;
  };

  // Creates the non-blocking wake-up pipe, readable at once when packets are
  // queued; returns its read end, or -1 with errno set. The queue owns both
  // ends until close_wake_pipe().
  [[nodiscard]] int open_wake_pipe();
  // Closes both ends. Pushes after this fail with ERR_GENERIC (the packet
  // stays queued for the next pipe); a wake byte is never written to a
  // descriptor number that was closed (and maybe reused).
  void close_wake_pipe();
  // Takes ownership of p in every case. 0, ERR_NO_MEMORY when full, or
  // ERR_GENERIC when the wake-up could not be written (the packet stays).
  [[nodiscard]] int push(std::uint8_t* p, std::size_t n);
  // Removes the oldest entry; false when empty.
  bool pop(Entry& out);
  // Frees every queued packet.
  void clear();
  std::size_t size();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::recursive_mutex mu_;
  // A fixed ring: queueing never allocates (the packets themselves come
  // from the stack).
  std::array<Entry, kMax> ring_{};
  std::size_t head_ = 0, count_ = 0;  // under mu_
  int wake_rd_ = -1, wake_wr_ = -1;   // under mu_
  std::atomic<std::uint64_t> dropped_{0};
};

// ---- drop counters (observability; never reset) ----
struct DropCounters {
  std::atomic<std::uint64_t> tun_dropped{0};      // inbound packets the TUN refused
  std::atomic<std::uint64_t> speed_partials{0};   // partial packets left at a datagram's end
  std::atomic<std::uint64_t> speed_foreign{0};    // datagrams from a source other than the GW
  std::atomic<std::uint64_t> wg_mode_dropped{0};  // IP packets on the TLS stream in WireGuard mode
};
DropCounters& drop_counters();

}  // namespace velmora::tunnel
