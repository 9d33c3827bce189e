// A small TLS gateway on loopback for the tunnel tests: accepts
// connections, and runs one script per connection on the tunnel stream
// (echo IP packets, answer keep-alives, send kill packets, stay silent,
// close). Refused connections close before the TLS handshake.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "packets.h"

namespace tunnel_test {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context with a fresh self-signed P-256 certificate.
inline CtxPtr make_server_ctx() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fakegw"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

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
        std::size_t len = (buf_[0] >> 4) == 6 && buf_[9] != 0xFF ? 40 + (buf_[4] << 8 | buf_[5])
                                                                  : (buf_[2] << 8 | buf_[3]);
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

  explicit FakeGw(Script script) : script_(std::move(script)), ctx_(make_server_ctx()) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGw() {
    quit_ = true;
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections for which refuse(index) is true are closed before the handshake.
  void set_refuse(std::function<bool(int)> refuse) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_ = std::move(refuse);
  }

 private:
  void serve() {
    while (!quit_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = accepted_++;
      bool refused;
      {
        std::lock_guard<std::mutex> g(mu_);
        refused = refuse_ && refuse_(index);
      }
      if (refused) {
        close(fd);
        continue;
      }
      conns_.emplace_back([this, fd, index] {
        SSL* ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          GwConn c(ssl, fd, &quit_);
          script_(c, index);
        }
        SSL_free(ssl);
        close(fd);
      });
    }
  }

  Script script_;
  CtxPtr ctx_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::function<bool(int)> refuse_;
  std::thread thread_;
  std::vector<std::thread> conns_;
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
