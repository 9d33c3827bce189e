// The speed tunnel: the second channel to the gateway beside the TLS stream
// (UDP datagrams, plain or scrambled with the gateway's pad, or DTLS 1.0
// records), the thread that opens it in the background, and its tear-down.
//
// One process-wide channel. Its owner lock is shared by the senders and the
// reader of UDP datagrams (each holds it only around one non-blocking system
// call) and taken alone by DTLS calls, by the opener's hand-over and by the
// tear-down, so the socket and the DTLS objects are closed and freed once,
// never while another thread uses them.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>

#include "locked_fd.h"
#include "tunnel/packet_loops.h"
#include "tunnel/tnp.h"

namespace velmora::tunnel {

// What the speed tunnel did, for the traffic figures (never reset).
struct SpeedCounters {
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> send_dropped{0};  // the socket had no room: the packet was dropped
  std::atomic<std::uint64_t> foreign{0};       // datagrams from a source other than the gateway
  std::atomic<std::uint64_t> opened{0};        // channels opened
  std::atomic<std::uint64_t> open_failed{0};   // openings that ended in a switch back to TLS
  std::atomic<std::uint64_t> fail_overs{0};    // open channels closed after a failure
};
SpeedCounters& speed_counters();

// Everything an opening needs, copied when the offer arrives.
struct SpeedOpenParams {
  tnp_speed_offer offer{};
  int encryption = 1;  // the flag asked for in the open request (always 1 on DTLS)
  int dispatch_rule = 3;
  char clientid[TNP_CLIENTID_LEN + 1] = {};
  std::uint32_t gw_ipv4 = 0;  // network order; 0 when unknown (outside proxy, IPv6 only)
  in6_addr gw_ipv6{};
  std::uint16_t mtu = 1300;
  bool verify = false;  // verify the DTLS peer against ca_path, for this name
  char ca_path[256] = {};
  char peer_name[256] = {};  // the gateway's domain or host (a name or an address)
};

class SpeedTunnel final : public SpeedChannel {
 public:
  // The session's parts the channel works with; set at each tunnel start.
  void attach(shared_value<int>* active, locked_fd* socket, TlsStream* tls, const shared_value<int>* stop,
              std::function<void(int fd)> socket_created);

  int fd() const override;
  [[nodiscard]] int send(std::uint8_t* p, std::size_t n) override;
  long receive(std::uint8_t* buf, std::size_t cap) override;
  void fail_over() override;
  void keepalive() override;
  void tick() override;

  // Closes the channel (once; later calls do nothing). The active flag is
  // cleared first, so the data path stops choosing the channel before the
  // socket goes.
  void destroy();

  // A new generation: an opener of an older one never hands a channel over
  // and never speaks on the TLS stream again.
  std::uint64_t next_generation() { return gen_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

  // The opener's hand-over of an open channel. False (nothing taken) when
  // its generation is over; the caller then closes what it opened.
  [[nodiscard]] bool publish(std::uint64_t gen, int fd, SSL_CTX* ctx, SSL* ssl, const SpeedOpenParams& p,
                             const sockaddr_in& peer);

  // TNP_SWITCH_TUNNEL on the TLS stream, unless the generation is over.
  void send_switch(std::uint64_t gen);
  // One keep-alive on the TLS stream for an opener of this generation.
  void tls_keepalive(std::uint64_t gen);
  const shared_value<int>* stop_flag() const { return stop_.load(std::memory_order_acquire); }
  void socket_created(int fd);

 private:
  int send_locked(std::uint8_t* p, std::size_t n);

  std::shared_mutex mu_;
  shared_value<int>* active_ = nullptr;
  locked_fd* socket_ = nullptr;
  // Read by an opener without the lock: set once per tunnel by attach().
  std::atomic<TlsStream*> tls_{nullptr};
  std::atomic<const shared_value<int>*> stop_{nullptr};
  std::function<void(int)> socket_created_;  // under mu_
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<bool> switch_pending_{false};

  // Under mu_ (written exclusively, read shared).
  bool open_ = false;
  std::atomic<bool> dtls_{false};  // also read without the lock to pick the lock's mode
  bool encrypt_ = false;
  std::uint8_t core_id_ = 0;
  sockaddr_in peer_{};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  alignas(16) std::uint8_t pad_[TNP_PAD_SIZE + 16] = {};
};

// The process-wide channel.
SpeedTunnel& speed_tunnel();

// XORs data with the pad from its first byte, eight bytes at a time; bytes
// past the pad's 1500 stay as they are.
void speed_scramble(std::uint8_t* data, std::size_t n, const std::uint8_t* pad);

// Starts the opening thread for the offer and returns at once. While an
// opener of an earlier tunnel still runs, no second one starts.
void start_udp_open_thread(const SpeedOpenParams& p);
// Ends the current generation and waits for the opener: up to 3 s when the
// stop request is set, 10 s otherwise (product time). 0, ERR_NOT_RUNNING or
// ERR_THREAD_JOIN (the opener still runs; it can no longer publish).
[[nodiscard]] int stop_udp_open_thread(bool stop_requested);
// True while an opening thread runs.
bool speed_opener_running();

}  // namespace velmora::tunnel
