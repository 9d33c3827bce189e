// The speed tunnel channel: datagram and DTLS sends and reads for the data
// path, keep-alives, the fall-back to the TLS stream, and the tear-down.
// The opening thread is in speed_open.cpp.
#include "tunnel/speed_tunnel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log.h"
#include "tunnel/traffic_counters.h"
#include "vpn_errors.h"

namespace velmora::tunnel {

// A function-local static, so the one process-wide counter set is built on first use, and the
// language makes that first construction safe across threads.
SpeedCounters& speed_counters() {
  static SpeedCounters c;
  return c;
}

// The single process-wide channel, built on first call like speed_counters().
SpeedTunnel& speed_tunnel() {
  static SpeedTunnel t;
  return t;
}

// XOR is its own inverse, so a second call with the same pad restores the data; send_locked relies
// on this to hand an unscrambled packet back after a failed send. Only the first min(n,
// TNP_PAD_SIZE) bytes change; for example, n = 13 is one 8-byte block in the loop below, then 5
// single bytes in the tail loop. memcpy moves each block in and out, so neither pointer needs
// 8-byte alignment.
void speed_scramble(std::uint8_t* data, std::size_t n, const std::uint8_t* pad) {
  const std::size_t k = n < TNP_PAD_SIZE ? n : TNP_PAD_SIZE;
  std::size_t i = 0;
  for (; i + 8 <= k; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, data + i, 8);
    std::memcpy(&b, pad + i, 8);
    a ^= b;
    std::memcpy(data + i, &a, 8);
  }
  for (; i < k; ++i) data[i] ^= pad[i];
}

void SpeedTunnel::attach(shared_value<int>* active, locked_fd* socket, TlsStream* tls,
                         const shared_value<int>* stop, std::function<void(int fd)> socket_created) {
  // Taken exclusively so no sender or reader sees a half-updated set of session parts; a stale
  // switch request from the previous tunnel is dropped too.
  std::unique_lock<std::shared_mutex> g(mu_);
  active_ = active;
  socket_ = socket;
  tls_.store(tls, std::memory_order_release);
  stop_.store(stop, std::memory_order_release);
  socket_created_ = std::move(socket_created);
  switch_pending_ = false;
}

void SpeedTunnel::socket_created(int fd) {
  // The callback is copied under the shared lock and called after it is released, so it may call
  // back into methods that take mu_ without deadlocking.
  std::function<void(int)> f;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    f = socket_created_;
  }
  if (f) f(fd);
}

int SpeedTunnel::fd() const { return socket_ ? socket_->get() : -1; }

bool SpeedTunnel::publish(std::uint64_t gen, int fd, SSL_CTX* ctx, SSL* ssl, const SpeedOpenParams& p,
                          const sockaddr_in& peer) {
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    // The hand-over is refused when a newer generation has started, a channel is already open, or
    // attach() has not supplied the socket and active flag. Nothing is taken in that case, and the
    // caller keeps ownership of fd, ctx and ssl.
    if (gen != generation() || open_ || !socket_ || !active_) return false;
    open_ = true;
    dtls_ = ssl != nullptr;
    // Scrambling applies only to plain UDP; a DTLS channel never scrambles, whatever the requested
    // flag.
    encrypt_ = ssl == nullptr && p.encryption != 0;
    core_id_ = p.offer.core_id;
    peer_ = peer;
    ctx_ = ctx;
    ssl_ = ssl;
    // The buffer is 16 bytes longer than the pad, and those extra bytes stay zero after this copy.
    std::memset(pad_, 0, sizeof pad_);
    std::memcpy(pad_, p.offer.pad, TNP_PAD_SIZE);
    socket_->set(fd);
    switch_pending_ = false;
    // The active flag is set last, still under the lock, so the data path cannot choose the
    // channel before every field above is in place.
    active_->store(1);
  }
  speed_counters().opened.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SpeedTunnel::destroy() {
  // The flag is cleared before waiting for the lock, so new sends move to TLS while a send or
  // receive already holding mu_ finishes.
  if (active_) active_->store(0);
  std::unique_lock<std::shared_mutex> g(mu_);
  if (!open_) return;
  open_ = false;
  if (ssl_) {
    SSL_shutdown(ssl_);  // a close_notify, not waited for
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  // Clears whatever SSL_shutdown left on OpenSSL's per-thread error queue, so a later
  // SSL_get_error on this thread is not misled.
  ERR_clear_error();
  if (socket_) socket_->close();
  std::memset(pad_, 0, sizeof pad_);
  dtls_ = false;
  encrypt_ = false;
  core_id_ = 0;
}

// The caller holds mu_, at least shared. The packet is scrambled in place, so p no longer holds
// the original bytes after a successful send.
int SpeedTunnel::send_locked(std::uint8_t* p, std::size_t n) {
  const int fd = socket_->get();
  if (encrypt_) speed_scramble(p, n, pad_);
  std::uint8_t prefix[4];
  iovec iov[2];
  int cnt = 0;
  if (core_id_) {
    prefix[0] = core_id_;
    // This is the length plus 12, in 8-byte units, truncated: n = 100 gives 112 / 8 = 14. Byte 2
    // is taken from the already scrambled body, and byte 3 is the XOR of bytes 1 and 2.
    prefix[1] = static_cast<std::uint8_t>((n + 12) / 8);
    prefix[2] = n >= 4 ? static_cast<std::uint8_t>(p[0] ^ p[3]) : 0;
    prefix[3] = static_cast<std::uint8_t>(prefix[1] ^ prefix[2]);
    iov[cnt++] = {prefix, sizeof prefix};
  }
  iov[cnt++] = {p, n};
  msghdr m{};
  m.msg_name = &peer_;
  m.msg_namelen = sizeof peer_;
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(cnt);
  ssize_t w;
  do {
    w = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  // The caller sees 0 both when the datagram went out and when it was dropped for lack of buffer
  // space; only a hard error asks for a fall-back.
  if (w >= 0) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
    // No room in the socket: a datagram lost on the way, as on any link.
    speed_counters().send_dropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const int e = errno;
  if (encrypt_) speed_scramble(p, n, pad_);  // the packet as it was, for the TLS stream
  LOGE("udp send failed, error %d\n", e);
  return ERR_SOCKET_SEND;
}

int SpeedTunnel::send(std::uint8_t* p, std::size_t n) {
  int r;
  // An SSL object cannot be driven by two threads at once, so DTLS takes the lock exclusively.
  // Plain UDP only shares it, because each sendmsg stands alone.
  if (dtls_) {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!open_ || !ssl_) return kClosed;
    ERR_clear_error();
    const int w = SSL_write(ssl_, p, static_cast<int>(n));
    // A partial write (0 < w < n) falls to the error branch, like any other failure.
    if (w == static_cast<int>(n)) {
      r = 0;
    } else if (w <= 0 && SSL_get_error(ssl_, w) == SSL_ERROR_WANT_WRITE) {
      // The record was dropped by the TLS library: a lost datagram.
      speed_counters().send_dropped.fetch_add(1, std::memory_order_relaxed);
      r = 0;
    } else {
      LOGE("udp send failed, error %d\n", errno);
      r = ERR_SSL_WRITE;
    }
    ERR_clear_error();
  } else {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (!open_) return kClosed;
    if (dtls_) return kClosed;  // changed while we waited: the caller tries again on TLS
    r = send_locked(p, n);
  }
  if (r == 0) {
    speed_counters().packets_sent.fetch_add(1, std::memory_order_relaxed);
    speed_counters().bytes_sent.fetch_add(n, std::memory_order_relaxed);
  }
  return r;
}

long SpeedTunnel::receive(std::uint8_t* buf, std::size_t cap) {
  long got;
  // The return value is the number of bytes read, or kIgnored when there is nothing usable, or 0
  // when DTLS closes cleanly, or -1 when the channel has failed. dtls_ is read before locking and
  // checked again inside each branch.
  if (dtls_) {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!open_ || !ssl_) return kIgnored;
    ERR_clear_error();
    // The length is capped at 65536 so the cast to int cannot overflow for a large cap.
    const int r = SSL_read(ssl_, buf, static_cast<int>(cap < 65536 ? cap : 65536));
    if (r > 0) {
      got = r;
    } else {
      const int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kIgnored;
      // A close or an alert from the gateway: the channel ends.
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  } else {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (!open_ || dtls_) return kIgnored;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(socket_->get(), buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kIgnored : -1;
    // Only the source address is compared with the gateway's, not its port.
    if (fl < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != peer_.sin_addr.s_addr) {
      auto d = speed_counters().foreign.fetch_add(1, std::memory_order_relaxed);
      // d is the count before this datagram, so the log fires on the 1st, 1025th, 2049th and later
      // foreign datagrams, not on every one.
      if ((d & 1023) == 0) {
        char t[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, t, sizeof t);
        LOGW("speed tunnel datagram from %s, not the gateway, dropped (%llu so far)\n", t,
             static_cast<unsigned long long>(d + 1));
      }
      return kIgnored;
    }
    if (n > 0 && encrypt_) speed_scramble(buf, static_cast<std::size_t>(n), pad_);
    got = n;
  }
  if (got > 0) {
    speed_counters().packets_received.fetch_add(1, std::memory_order_relaxed);
    speed_counters().bytes_received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  }
  return got;
}

void SpeedTunnel::send_switch(std::uint64_t gen) {
  TlsStream* tls = tls_.load(std::memory_order_acquire);
  // An opener from a finished generation, or a session with no TLS stream, sends nothing.
  if (gen != generation() || !tls) return;
  std::uint8_t k[TNP_HEADER_LEN];
  tnp_build(k, TNP_SWITCH_TUNNEL, 0, 0);
  LOGI("speed tunnel will be closed, switch to ssl tunnel.\n");
  // Never waits behind another writer: the select loop may be the caller.
  const int r = tls->try_write_packet(k, sizeof k, std::chrono::milliseconds(200));
  // A busy stream leaves the request pending; tick() retries it on a later pass with the current
  // generation.
  if (r == TlsStream::kBusy) {
    switch_pending_ = true;
    return;
  }
  switch_pending_ = false;
  if (r != 0) LOGE("send close speed tunnel packet failed.\n");
}

void SpeedTunnel::tls_keepalive(std::uint64_t gen) {
  TlsStream* tls = tls_.load(std::memory_order_acquire);
  if (gen != generation() || !tls) return;
  if (send_tls_keepalive(*tls, 0, stop_flag(), std::chrono::milliseconds(200)) != 0)
    LOGW("send tcp tunnel keep alive failed.\n");
}

void SpeedTunnel::tick() {
  if (switch_pending_.load(std::memory_order_relaxed)) send_switch(generation());
}

void SpeedTunnel::fail_over() {
  // This is read before destroy() clears the flag, so fail_overs counts only channels that were
  // actually active.
  const bool was_open = active_ && active_->load() != 0;
  destroy();
  if (was_open) speed_counters().fail_overs.fetch_add(1, std::memory_order_relaxed);
  // The switch request is sent even when the channel was never active, so the gateway also leaves
  // an opening that did not finish.
  send_switch(generation());
}

void SpeedTunnel::keepalive() {
  if (!active_ || active_->load() == 0) return;
  std::uint8_t k[TNP_HEADER_LEN];
  int r = 0;
  // There are at most two tries. kClosed means the channel was closed meanwhile, and that is left
  // quietly, without a fail-over.
  for (int attempt = 0; attempt < 2; ++attempt) {
    tnp_build_keep_alive(k, 0);  // a fresh copy: a send scrambles it in place
    r = send(k, sizeof k);
    if (r == kClosed) return;
    if (r == 0) {
      traffic_count_sent(sizeof k);
      return;
    }
  }
  LOGE("failed to send speed tunnel keep alive, error %d\n", r);
  fail_over();
}

}  // namespace velmora::tunnel
