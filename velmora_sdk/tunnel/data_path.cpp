// The data path's building blocks: framing, reassembly, the dispatch rule,
// the liveness timers, the shared TLS stream and the packet queue.
#include "tunnel/data_path.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log.h"
#include "vpn_errors.h"

namespace velmora::tunnel {

bool is_tcp_packet(const std::uint8_t* p, std::size_t n) {
  if (n < 1) return false;
  if ((p[0] >> 4) == 6) return n > 6 && p[6] == 6;
  return n > 9 && p[9] == 6;
}

bool choose_channel(int rule, bool speed_active, const std::uint8_t* p, std::size_t n, Channel& out) {
  out = Channel::Tls;
  if (!speed_active || rule == 0) return true;
  bool tcp = is_tcp_packet(p, n);
  switch (rule) {
    case 1:
      out = tcp ? Channel::Tls : Channel::Speed;
      return true;
    case 2:
      out = tcp ? Channel::Speed : Channel::Tls;
      return true;
    case 3:
      out = Channel::Speed;
      return true;
    default:
      return false;
  }
}

int keepalive_interval(int configured) {
  if (configured <= 0) return 30;
  if (configured > 60) return 60;
  return configured;
}

// ---- Liveness ----

void Liveness::start(Clock::time_point now, std::chrono::milliseconds k) {
  k_ = k;
  last_data_ = now;
  last_keepalive_ = now;
  unanswered_.store(0, std::memory_order_relaxed);
}

void Liveness::on_data(Clock::time_point now) {
  last_data_ = now;
  unanswered_.store(0, std::memory_order_relaxed);
}

std::chrono::milliseconds Liveness::idle(Clock::time_point now) const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_data_);
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

Liveness::Action Liveness::check(Clock::time_point now) const {
  Action a;
  auto idle_for = idle(now);
  if (idle_for < k_) return a;
  a.send_keepalive = now - last_keepalive_ >= k_;
  a.dead = idle_for >= 3 * k_;
  return a;
}

void Liveness::on_keepalive_sent(Clock::time_point now) {
  last_keepalive_ = now;
  unanswered_.fetch_add(1, std::memory_order_relaxed);
}

// ---- TlsStream ----

namespace {
// Puts a buffering BIO on the connection's write side; null when the
// connection has no write BIO or the buffer cannot be made (records then go
// to the socket one by one, as without it). mu_ is held.
BIO* push_send_buffer(SSL* ssl) {
  BIO* next = SSL_get_wbio(ssl);
  if (!next) return nullptr;
  BIO* buf = BIO_new(BIO_f_buffer());
  if (!buf) return nullptr;
  if (BIO_set_write_buffer_size(buf, TlsStream::kSendBuffer) <= 0 || BIO_up_ref(next) != 1) {
    BIO_free(buf);
    return nullptr;
  }
  BIO_push(buf, next);
  SSL_set0_wbio(ssl, buf);  // drops the connection's own reference to next
  return buf;
}

// Takes the buffering BIO off again; the connection writes to its socket
// directly, as before the attach. mu_ is held.
void pop_send_buffer(SSL* ssl, BIO* buf) {
  if (SSL_get_wbio(ssl) != buf) return;  // replaced meanwhile (a renegotiation keeps it below its own)
  BIO* next = BIO_next(buf);
  if (!next || BIO_up_ref(next) != 1) return;
  SSL_set0_wbio(ssl, next);  // frees buf and its reference to next
}
}  // namespace

void TlsStream::attach(SSL* ssl, int fd, const shared_value<int>* stop, const shared_value<int>* error) {
  std::lock_guard<std::mutex> g(mu_);
  if (ssl_ && sendbuf_) pop_send_buffer(ssl_, sendbuf_);
  ssl_ = ssl;
  sendbuf_ = nullptr;
  fd_ = fd;
  stop_ = stop;
  // One socket read takes every record that has arrived, not one record in
  // two reads (header, then body): the readers loop until the TLS library
  // asks for the socket again.
  if (ssl) {
    SSL_set_read_ahead(ssl, 1);
    sendbuf_ = push_send_buffer(ssl);
  }
  error_ = error;
  ++gen_;
  broken_ = false;
}

void TlsStream::detach() {
  std::lock_guard<std::mutex> g(mu_);
  if (ssl_ && sendbuf_) {
    if (BIO_wpending(sendbuf_) > 0) (void)BIO_flush(sendbuf_);  // once, without waiting
    pop_send_buffer(ssl_, sendbuf_);
  }
  ssl_ = nullptr;
  sendbuf_ = nullptr;
  fd_ = -1;
  ++gen_;
}

namespace {
// Waits without any lock for the socket to become ready, at most timeout_ms.
void wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
}

constexpr int kWaitSliceMs = 1000;  // stop and session error checked at least this often
}  // namespace

int TlsStream::write_packet(const std::uint8_t* p, std::size_t n, int* ssl_err) {
  if (n == 0) return 0;
  std::lock_guard<std::mutex> w(wmu_);
  return write_held(p, n, -1, true, ssl_err);
}

int TlsStream::queue_packet(const std::uint8_t* p, std::size_t n, int* ssl_err) {
  if (n == 0) return 0;
  std::lock_guard<std::mutex> w(wmu_);
  return write_held(p, n, -1, false, ssl_err);
}

int TlsStream::flush(int* ssl_err) {
  std::lock_guard<std::mutex> w(wmu_);
  return flush_held(-1, ssl_err);
}

int TlsStream::try_write_packet(const std::uint8_t* p, std::size_t n, std::chrono::milliseconds limit,
                                int* ssl_err) {
  if (n == 0) return 0;
  std::unique_lock<std::mutex> w(wmu_, std::try_to_lock);
  if (!w.owns_lock()) return kBusy;
  int fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    fd = fd_;
  }
  if (fd >= 0) {
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, 0) == 0) return kBusy;  // no room now; errors show in the write
  }
  return write_held(p, n, limit.count() < 0 ? 0 : static_cast<long>(limit.count()), true, ssl_err);
}

int TlsStream::wait_or_give_up(std::chrono::steady_clock::time_point begin, long limit_ms, int err,
                               std::uint64_t gen, int fd, int* ssl_err) {
  using Clock = std::chrono::steady_clock;
  // Part of the packet (or of the buffer) may now sit inside the TLS
  // library: only this writer (wmu_ is held) retries, with the same bytes.
  int give_up = 0;
  if (stop_ && stop_->load()) {
    give_up = ERR_INTERRUPTED;
  } else if (int e = error_ ? error_->load() : 0; e != 0) {
    give_up = e;  // the tunnel is ending; its error stays as it is
  }
  int slice = kWaitSliceMs;
  if (give_up == 0 && limit_ms >= 0) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    if (spent >= limit_ms) {
      give_up = ERR_SSL_WRITE;
      if (ssl_err) *ssl_err = err;
    } else if (limit_ms - spent < slice) {
      slice = static_cast<int>(limit_ms - spent);
    }
  }
  if (give_up != 0) {
    std::lock_guard<std::mutex> g(mu_);
    if (gen_ == gen) broken_ = true;
    return give_up;
  }
  wait_ready(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, slice);
  return 0;
}

int TlsStream::write_held(const std::uint8_t* p, std::size_t n, long limit_ms, bool flush, int* ssl_err) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  std::uint64_t gen = 0;
  bool first = true;
  for (;;) {
    int r, err, fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (first) gen = gen_;
      if (!ssl_ || broken_ || gen_ != gen) {
        if (ssl_err) *ssl_err = SSL_ERROR_SSL;
        return ERR_SSL_WRITE;
      }
      ERR_clear_error();
      r = SSL_write(ssl_, p, static_cast<int>(n));
      err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      fd = fd_;
    }
    first = false;
    if (r > 0) return flush ? flush_held(limit_ms < 0 ? -1 : limit_ms, ssl_err) : 0;  // r == n
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      if (ssl_err) *ssl_err = err;
      return ERR_SSL_WRITE;
    }
    if (int e = wait_or_give_up(begin, limit_ms, err, gen, fd, ssl_err); e != 0) return e;
  }
}

int TlsStream::flush_held(long limit_ms, int* ssl_err) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  std::uint64_t gen = 0;
  bool first = true;
  for (;;) {
    int fd;
    bool retry;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (first) gen = gen_;
      if (!ssl_ || broken_ || gen_ != gen) {
        if (ssl_err) *ssl_err = SSL_ERROR_SSL;
        return ERR_SSL_WRITE;
      }
      if (!sendbuf_ || BIO_wpending(sendbuf_) == 0) return 0;
      ERR_clear_error();
      if (BIO_flush(sendbuf_) > 0) return 0;
      retry = BIO_should_retry(sendbuf_) != 0;
      fd = fd_;
    }
    first = false;
    if (!retry) {
      if (ssl_err) *ssl_err = SSL_ERROR_SYSCALL;
      return ERR_SSL_WRITE;
    }
    if (int e = wait_or_give_up(begin, limit_ms, SSL_ERROR_WANT_WRITE, gen, fd, ssl_err); e != 0) return e;
  }
}

long TlsStream::read_some(std::uint8_t* p, std::size_t n, int* ssl_err, int* os_err) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ssl_) {
    if (ssl_err) *ssl_err = SSL_ERROR_SSL;
    if (os_err) *os_err = EBADF;
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(ssl_, p, static_cast<int>(n));
  if (r > 0) return r;
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
  if (ssl_err) *ssl_err = err;
  if (os_err) *os_err = errno;
  return -1;
}

bool TlsStream::pending() {
  std::lock_guard<std::mutex> g(mu_);
  return ssl_ && SSL_pending(ssl_) > 0;
}

// ---- TUN delivery ----

Deliver write_tun(int fd, const std::uint8_t* p, std::size_t n, int* os_err) {
  for (;;) {
    ssize_t w = ::write(fd, p, n);
    if (w == static_cast<ssize_t>(n)) return Deliver::Ok;
    if (w >= 0) return Deliver::Dropped;
    int e = errno;
    if (e == EINTR) continue;
    if (os_err) *os_err = e;
    if (e == EAGAIN || e == ENOBUFS || e == EINVAL || e == EMSGSIZE || e == ENOMEM) return Deliver::Dropped;
    return Deliver::Fatal;
  }
}

// ---- PacketQueue ----

int PacketQueue::open_wake_pipe() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (wake_rd_ >= 0) return wake_rd_;
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  wake_rd_ = p[0];
  wake_wr_ = p[1];
  // Packets left by the last tunnel: pushes only wake on empty to non-empty,
  // so without this byte nothing would ever wake the reader for them.
  if (count_ > 0) {
    static const std::uint8_t kWake = 0xFD;
    ssize_t w;
    do {
      w = ::write(wake_wr_, &kWake, 1);
    } while (w < 0 && errno == EINTR);
  }
  return wake_rd_;
}

void PacketQueue::close_wake_pipe() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (wake_rd_ >= 0) ::close(wake_rd_);
  if (wake_wr_ >= 0) ::close(wake_wr_);
  wake_rd_ = wake_wr_ = -1;
}

int PacketQueue::push(std::uint8_t* p, std::size_t n) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (count_ >= kMax) {
    std::free(p);
    std::uint64_t d = dropped_.fetch_add(1, std::memory_order_relaxed);
    if ((d & 1023) == 0)
      LOGW("packet queue full, dropping (%llu dropped)\n", static_cast<unsigned long long>(d + 1));
    return ERR_NO_MEMORY;
  }
  const bool was_empty = count_ == 0;
  ring_[(head_ + count_) % kMax] = Entry{p, n};
  ++count_;
  if (wake_wr_ < 0) {
    // No tunnel: the packet waits for the next pipe, which wakes for it.
    if (was_empty) LOGE("write_to_vpn: failed to write to pipe, error %d\n", EBADF);
    return ERR_GENERIC;
  }
  if (!was_empty) return 0;  // a wake-up is already pending
  static const std::uint8_t kWake = 0xFD;
  for (;;) {
    ssize_t w = ::write(wake_wr_, &kWake, 1);
    if (w == 1) return 0;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // wake-up pending
    LOGE("write_to_vpn: failed to write to pipe, error %d\n", w < 0 ? errno : 0);
    return ERR_GENERIC;
  }
}

bool PacketQueue::pop(Entry& out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (count_ == 0) return false;
  out = ring_[head_];
  head_ = (head_ + 1) % kMax;
  --count_;
  return true;
}

void PacketQueue::clear() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (; count_ > 0; --count_, head_ = (head_ + 1) % kMax) std::free(ring_[head_].data);
  head_ = 0;
}

std::size_t PacketQueue::size() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return count_;
}

DropCounters& drop_counters() {
  static DropCounters c;
  return c;
}

}  // namespace velmora::tunnel
