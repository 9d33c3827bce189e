// A small TLS gateway on loopback for the tunnel tests: accepts
// connections, and runs one script per connection on the tunnel stream
// (echo IP packets, answer keep-alives, send kill packets, stay silent,
// close). Refused connections close before the TLS handshake. The TLS peer
// itself is the tests' shared one (tls_peer.h).
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "packets.h"
#include "tls_peer.h"

namespace tunnel_test {

// The server side of one tunnel connection.
class GwConn {
 public:
  GwConn(SSL* ssl, int fd, const std::atomic<bool>* quit) : ssl_(ssl), fd_(fd), quit_(quit) {}

  bool write(const std::vector<std::uint8_t>& b) {
    std::lock_guard<std::mutex> g(wmu_);
    return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  }

  enum Read { Got, Timeout, Closed };
  // Reads the next whole packet.
  Read next(std::vector<std::uint8_t>& out, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (buf_.size() >= 20) {
        std::size_t len =
            (buf_[0] >> 4) == 6 && buf_[9] != 0xFF ? 40 + (buf_[4] << 8 | buf_[5]) : (buf_[2] << 8 | buf_[3]);
        if (len >= 20 && buf_.size() >= len) {
          out.assign(buf_.begin(), buf_.begin() + static_cast<long>(len));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
          return Got;
        }
      }
      if (quit_->load()) return Closed;
      if (std::chrono::steady_clock::now() > end) return Timeout;
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
      }
      std::uint8_t tmp[16384];
      int n;
      {
        std::lock_guard<std::mutex> g(wmu_);
        n = SSL_read(ssl_, tmp, sizeof tmp);
      }
      if (n <= 0) {
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) continue;
        return Closed;
      }
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

  // Reads and discards until the peer closes (or quit / time-out).
  void wait_close(int timeout_ms = 10000) {
    std::vector<std::uint8_t> p;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end)
      if (next(p, 100) == Closed) return;
  }

  bool quitting() const { return quit_->load(); }

 private:
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>* quit_;
  std::mutex wmu_;
  std::vector<std::uint8_t> buf_;
};

// Swaps source and destination of an IPv4 packet (an echo's answer).
inline std::vector<std::uint8_t> reflect(std::vector<std::uint8_t> p) {
  if ((p[0] >> 4) == 4)
    for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  return p;
}

class FakeGw {
 public:
  using Script = std::function<void(GwConn&, int index)>;

  explicit FakeGw(Script script)
      : script_(std::move(script)),
        ctx_(testtls::make_server_ctx()),
        listener_([this](int fd, int index) { serve(fd, index); }, true) {}

  int port() const { return listener_.port(); }
  int accepted() const { return listener_.accepted(); }
  // Connections for which refuse(index) is true are closed before the handshake.
  void set_refuse(std::function<bool(int)> refuse) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_ = std::move(refuse);
  }

 private:
  void serve(int fd, int index) {
    bool refused;
    {
      std::lock_guard<std::mutex> g(mu_);
      refused = refuse_ && refuse_(index);
    }
    if (refused) return;
    testtls::SslPtr ssl = testtls::accept_tls(ctx_.get(), fd);
    if (!ssl) return;
    GwConn c(ssl.get(), fd, &listener_.quitting());
    script_(c, index);
  }

  Script script_;
  testtls::SslCtxPtr ctx_;
  std::mutex mu_;
  std::function<bool(int)> refuse_;
  testtls::Listener listener_;  // last: its threads use the members above
};

// Echoes IP packets; answers keep-alives when `answer_keepalives` is set.
// Counts the keep-alives received.
inline void echo_script(GwConn& c, bool answer_keepalives = true, std::atomic<int>* keepalives = nullptr) {
  std::vector<std::uint8_t> p;
  for (;;) {
    auto r = c.next(p, 100);
    if (r == GwConn::Closed) return;
    if (r == GwConn::Timeout) continue;
    if (p[9] == 0xFF) {
      if (p[13] == 1) {
        if (keepalives) ++*keepalives;
        if (answer_keepalives) c.write(tnp(1));
      }
    } else if (!c.write(reflect(p))) {
      return;
    }
  }
}

}  // namespace tunnel_test
