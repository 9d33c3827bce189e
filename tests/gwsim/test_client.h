// A deliberately plain TLS client for driving gwsim: raw OpenSSL calls and
// hand-made requests, sharing no code with the SDK's gateway client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace gwtest {

// Chooses the single TLS version that connect pins, setting both minimum and maximum to it.
enum class Ver { V12, V10 };

class TlsClient {
 public:
  ~TlsClient() { close(); }

  // Five-second socket timeouts make a gateway that goes silent fail the test instead of hanging
  // it. An early return leaves fd_ open until close() or the destructor.
  bool connect(int port, Ver v = Ver::V12) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    int ver = v == Ver::V12 ? TLS1_2_VERSION : TLS1_VERSION;
    SSL_CTX_set_min_proto_version(ctx_, ver);
    SSL_CTX_set_max_proto_version(ctx_, ver);
    // Security level 0 is what lets OpenSSL still negotiate TLS 1.0 in this mode.
    if (v == Ver::V10) SSL_CTX_set_security_level(ctx_, 0);
    // Records that the server asked for a client certificate, and returns 0 so none is sent. The
    // callback finds this object through the app data that is set just below, before SSL_connect
    // runs.
    SSL_CTX_set_client_cert_cb(ctx_, [](SSL* s, X509**, EVP_PKEY**) {
      auto* self = static_cast<TlsClient*>(SSL_get_app_data(s));
      self->cert_requested_ = true;
      return 0;
    });
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    // The error queue is emptied so a failed handshake does not show up in later OpenSSL calls.
    ERR_clear_error();
    return ok;
  }

  // Sends the 82-byte marker hello on the raw socket (before connect_tls).
  bool send_marker_hello() {
    // These bytes go out on the bare socket, so this only works after tcp_connect and before
    // tls_on_socket. Bytes not named in the initializer start at zero.
    std::uint8_t r[82] = {0x16, 0x03, 0x01, 0x00, 0x4D, 0x01, 0x00, 0x00, 0x49, 0x03, 0x01};
    for (int i = 0; i < 28; ++i) r[15 + i] = std::uint8_t(i + 1);
    r[43] = 0x20;
    std::memset(r + 44, 0xFF, 32);
    r[76] = 0x00;
    r[77] = 0x02;
    r[78] = 0x00;
    r[79] = 0x04;
    r[80] = 1;
    r[81] = 0;
    return ::send(fd_, r, sizeof r, 0) == ssize_t(sizeof r);
  }
  // Plain TCP with only a receive timeout. It pairs with send_marker_hello and tls_on_socket.
  bool tcp_connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // No app data and no certificate callback are set here, so cert_requested stays false on this
  // path.
  bool tls_on_socket() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  // Safe to call twice. Resetting the members lets the same object connect again.
  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

  // A short write counts as failure; there is no retry loop.
  bool write(const std::string& s) { return SSL_write(ssl_, s.data(), int(s.size())) == int(s.size()); }

  // Exactly n bytes, or fewer when the connection ends (last_error() tells how).
  std::string read_exact(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Each read is capped at the buffer size: for n = 10000 the reads ask for 4096, 4096 and
      // then 1808.
      int want = int(std::min(sizeof buf, n - out.size()));
      int r = SSL_read(ssl_, buf, want);
      if (r <= 0) {
        // Keeps the OpenSSL reason, such as SSL_ERROR_ZERO_RETURN on a clean close, for
        // last_error().
        last_error_ = SSL_get_error(ssl_, r);
        ERR_clear_error();
        break;
      }
      out.append(buf, std::size_t(r));
    }
    return out;
  }

  // One HTTP answer: the head, then Content-Length bytes. Empty when the
  // connection ended first.
  std::string read_response() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so the read stops exactly at the blank line and no body bytes are
      // taken early.
      int r = SSL_read(ssl_, &c, 1);
      if (r <= 0) {
        last_error_ = SSL_get_error(ssl_, r);
        ERR_clear_error();
        return {};
      }
      out += c;
    }
    auto p = out.find("Content-Length: ");
    // The header name must match exactly, case included. stoul reads the digits and stops at the
    // CR. Without the header only the head is returned.
    if (p != std::string::npos) out += read_exact(std::stoul(out.substr(p + 16)));
    return out;
  }

  std::string request(const std::string& req) {
    if (!write(req)) return {};
    return read_response();
  }

  // Whether the TLS connection ended (reads nothing within ms milliseconds
  // means it is still open).
  bool ended_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // Bytes SSL has already decrypted are not visible to poll, so SSL_pending is checked first.
    // With neither pending bytes nor socket input within ms, the connection is taken as still
    // open.
    if (SSL_pending(ssl_) == 0 && poll(&p, 1, ms) <= 0) return false;
    char b[256];
    int r = SSL_read(ssl_, b, sizeof b);
    if (r > 0) return false;
    last_error_ = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return true;
  }

  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }
  bool cert_requested() const { return cert_requested_; }
  int last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool cert_requested_ = false;
  int last_error_ = 0;
};

inline std::string get(const std::string& path, const std::string& cookie = {}) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: gw.test:8443\r\n";
  // The given cookie goes straight after "VOStandalone=true;", so it must be a complete
  // "name=value" text.
  if (!cookie.empty()) r += "Cookie: VOStandalone=true;" + cookie + "\r\n";
  return r + "appid: RAZIRE\r\n\r\n";
}

inline std::string post_login(const std::string& form, const std::string& cookie = {}) {
  return "POST /prx/000/http/localhost/login HTTP/1.1\r\nHost: gw.test:8443\r\nCookie: VOStandalone=true;" +
         cookie + "\r\nUser-Agent: test\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// "VOsession=..." from a Set-Cookie header, or empty.
inline std::string session_cookie(const std::string& resp) {
  auto p = resp.find("Set-Cookie: VOsession=");
  if (p == std::string::npos) return {};
  // Skips "Set-Cookie: " (12 characters), so the result keeps the "VOsession=" prefix. It ends at
  // the first ';' or CR.
  p += 12;
  auto e = resp.find_first_of(";\r", p);
  return resp.substr(p, e - p);
}

inline std::string header_value(const std::string& resp, const std::string& name) {
  // The leading CRLF means the name must start a header line, so a match inside another header's
  // value is not taken. Adding 4 skips the CRLF and ": ".
  auto p = resp.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return resp.substr(p, resp.find("\r\n", p) - p);
}

inline std::uint32_t le32(const std::string& s, std::size_t o) {
  // at() throws when the four bytes run past the end of the string. For example, bytes 01 01 00 00
  // give 0x101.
  auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(s.at(o + i))); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
inline std::uint32_t be32(const std::string& s, std::size_t o) {
  auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(s.at(o + i))); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
// Dotted text of 4 bytes in network order at offset o.
inline std::string dotted(const std::string& s, std::size_t o) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, s.data() + o, b, sizeof b);
  return b;
}

}  // namespace gwtest
