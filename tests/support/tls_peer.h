// The tests' TLS peer: throwaway keys and certificates (a small test CA
// with server and client certificates in every file form the client loads,
// or one self-signed server certificate), loopback sockets, a TLS listener
// on 127.0.0.1 that hands each accepted connection to the test, and the
// scripted HTTPS server of the client and login tests on top of it. Every
// handle is owned (the TLS objects by the SDK's own owning types).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/tls_objects.h"
#include "unique_fd.h"

namespace testtls {

using Key = velmora::tls::UniquePkey;
using Cert = velmora::tls::UniqueX509;
using SslCtxPtr = velmora::tls::UniqueSslCtx;
using SslPtr = velmora::tls::UniqueSsl;
using Corvane::IPC::UniqueFd;
using velmora::tls::UniqueBio;

// For tests whose peers close while the other side still writes: like the
// daemon, the process then ignores SIGPIPE and sees the write fail instead.
// (Not done for every test: the client's own set-up of this is under test.)
inline bool ignore_sigpipe() {
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// ---------------------------------------------------------------- keys and certificates

inline Key make_key() { return Key(EVP_EC_gen("P-256")); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ex) {
    X509_add_ext(cert, ex, -1);
    X509_EXTENSION_free(ex);
  }
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      const char* san = nullptr, long serial = 1) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  add_ext(c.get(), issuer ? issuer : c.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (san) add_ext(c.get(), issuer ? issuer : c.get(), NID_subject_alt_name, san);
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

inline void write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline std::string mem_bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

inline std::string pem_of(X509* c) {
  UniqueBio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return mem_bio_text(b.get());
}

inline std::string pem_of(EVP_PKEY* k, const char* pass = nullptr) {
  UniqueBio b(BIO_new(BIO_s_mem()));
  if (pass) PEM_write_bio_PrivateKey(b.get(), k, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(pass));
  else PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return mem_bio_text(b.get());
}

// i2d output (allocated by the library) as bytes.
template <typename T, typename I2d>
std::string der_bytes(T* obj, I2d i2d) {
  unsigned char* p = nullptr;
  int n = i2d(obj, &p);
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<std::size_t>(n)) : std::string();
  OPENSSL_free(p);
  return s;
}

inline std::string der_of(X509* c) { return der_bytes(c, i2d_X509); }
inline std::string der_of(EVP_PKEY* k) { return der_bytes(k, i2d_PrivateKey); }

inline std::string p12_of(EVP_PKEY* k, X509* c, const std::vector<X509*>& chain, const char* pass) {
  // The stack only lends its members to the PKCS#12 writer.
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })> ca(sk_X509_new_null());
  for (X509* member : chain) sk_X509_push(ca.get(), member);
  velmora::tls::UniquePkcs12 p12(PKCS12_create(pass, "client", k, c, ca.get(), 0, 0, 0, 0, 0));
  return der_bytes(p12.get(), i2d_PKCS12);
}

inline std::string p12_of(EVP_PKEY* k, X509* c, X509* chain_member, const char* pass) {
  return p12_of(k, c, chain_member ? std::vector<X509*>{chain_member} : std::vector<X509*>{}, pass);
}

// Every certificate and file the client and login tests use, written under dir.
struct Pki {
  std::string dir;
  Key ca_key, server_key, client_key, other_ca_key;
  Cert ca, server, client, other_ca;

  explicit Pki(const std::string& d) : dir(d) {
    ca_key = make_key();
    ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, true);
    other_ca_key = make_key();
    other_ca = make_cert(other_ca_key.get(), "Other CA", nullptr, nullptr, true);
    server_key = make_key();
    server =
        make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, "DNS:localhost,IP:127.0.0.1", 2);
    client_key = make_key();
    client = make_cert(client_key.get(), "client", ca.get(), ca_key.get(), false, nullptr, 3);
    write_file(path("ca.pem"), pem_of(ca.get()));
    write_file(path("other_ca.pem"), pem_of(other_ca.get()));
    write_file(path("server.pem"), pem_of(server.get()));
    write_file(path("server.key"), pem_of(server_key.get()));
    write_file(path("client.pem"), pem_of(client.get()));
    write_file(path("client.key"), pem_of(client_key.get()));
    write_file(path("client_enc.key"), pem_of(client_key.get(), "keypass"));
    write_file(path("client.der"), der_of(client.get()));
    write_file(path("client_der.key"), der_of(client_key.get()));
    write_file(path("client_nopass.p12"), p12_of(client_key.get(), client.get(), ca.get(), ""));
    write_file(path("client_pass.p12"), p12_of(client_key.get(), client.get(), ca.get(), "secret"));
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

// The certificates of this test binary, made once.
inline const Pki& shared_pki() {
  static Pki* p = [] {
    char tmpl[] = "/tmp/login_pki_XXXXXX";
    return new Pki(mkdtemp(tmpl));
  }();
  return *p;
}

// A server context with a fresh P-256 key and a self-signed certificate, for
// peers whose client does not check the certificate.
inline SslCtxPtr make_server_ctx() {
  Key key = make_key();
  Cert cert(X509_new());
  if (!key || !cert) throw std::runtime_error("key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gw.test"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    throw std::runtime_error("ctx");
  return ctx;
}

// ---------------------------------------------------------------- loopback sockets

// A listening socket on 127.0.0.1 with a kernel-chosen port.
inline UniqueFd listen_loopback(std::uint16_t& port, int backlog = 1) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (fd.get() >= 0) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), backlog) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen");
  port = ntohs(a.sin_port);
  return fd;
}

inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Reads exactly n bytes from a TLS connection; false on failure.
inline bool ssl_read_exact(SSL* s, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int k = SSL_read(s, p, int(n));
    if (k <= 0) return false;
    p += k;
    n -= std::size_t(k);
  }
  return true;
}

// The server end of a TLS connection on an accepted socket: null when the
// handshake fails.
inline SslPtr accept_tls(SSL_CTX* ctx, int fd) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return nullptr;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return nullptr;
  return ssl;
}

// ---------------------------------------------------------------- connected pair

// A TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384 connection between the two ends of a
// local socket pair, handshake done: the data path's record sizes are those
// of the gateway's usual suite.
struct TlsPair {
  static constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";

  Key key;
  Cert cert;
  SslCtxPtr sctx, cctx;
  UniqueFd wfd, rfd;
  SslPtr writer, reader;  // writer: client end; reader: server end

  // False when any step failed.
  bool open() {
    key.reset(EVP_RSA_gen(2048));
    cert = key ? self_signed(key.get()) : nullptr;
    sctx = cert ? make_ctx(true) : nullptr;
    cctx = make_ctx(false);
    if (!sctx || !cctx) return false;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    wfd.reset(sv[0]);
    rfd.reset(sv[1]);
    writer.reset(SSL_new(cctx.get()));
    reader.reset(SSL_new(sctx.get()));
    if (!writer || !reader || SSL_set_fd(writer.get(), wfd.get()) != 1 || SSL_set_fd(reader.get(), rfd.get()) != 1)
      return false;
    std::atomic<int> accept_rc{0};
    std::thread acceptor([&] { accept_rc = SSL_accept(reader.get()); });
    int connect_rc = SSL_connect(writer.get());
    acceptor.join();
    return connect_rc == 1 && accept_rc == 1;
  }

 private:
  static Cert self_signed(EVP_PKEY* k) {
    Cert c(X509_new());
    if (!c) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
    X509_set_pubkey(c.get(), k);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tlspair"), -1, -1,
                               0);
    X509_set_issuer_name(c.get(), name);
    if (X509_sign(c.get(), k, EVP_sha256()) <= 0) return nullptr;
    return c;
  }
  SslCtxPtr make_ctx(bool server) const {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx.get(), 1);
    if (SSL_CTX_set_cipher_list(ctx.get(), kCipher) != 1) return nullptr;
    if (server) {
      if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) return nullptr;
      if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return nullptr;
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
  }
};

// ---------------------------------------------------------------- listener

// Accepts TCP connections on 127.0.0.1 and hands each (socket, index from 0)
// to serve, on the accepting thread or, when concurrent, on a thread of its
// own. The socket is closed after serve returns. The handshake is the
// handler's (accept_tls), so it can act before it.
class Listener {
 public:
  using Serve = std::function<void(int fd, int index)>;

  Listener(Serve serve, bool concurrent) : serve_(std::move(serve)), concurrent_(concurrent) {
    std::uint16_t port = 0;
    lfd_ = listen_loopback(port, 16);
    port_ = port;
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    quit_ = true;
    shutdown(lfd_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Set when the listener is being torn down; long-running handlers stop.
  const std::atomic<bool>& quitting() const { return quit_; }

 private:
  void run() {
    while (!quit_) {
      pollfd p{lfd_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int raw = accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (raw < 0) continue;
      auto fd = std::make_shared<UniqueFd>(raw);
      int index = accepted_++;
      if (concurrent_) {
        conns_.emplace_back([this, fd, index] { serve_(fd->get(), index); });
      } else {
        serve_(fd->get(), index);
      }
    }
  }

  Serve serve_;
  bool concurrent_;
  UniqueFd lfd_;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// ---------------------------------------------------------------- scripted HTTPS server

// One accepted connection, handed to the server's script.
struct Conn {
  SSL* ssl = nullptr;
  int fd = -1;
  bool ffff = false;  // the marker hello came first
  std::string pending;

  // Reads one HTTP request (head and Content-Length body); empty on close.
  std::string read_request() {
    std::string got = pending;
    pending.clear();
    char buf[4096];
    for (;;) {
      std::size_t h = got.find("\r\n\r\n");
      if (h != std::string::npos) {
        std::size_t need = h + 4;
        std::size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < h) need += std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        if (got.size() >= need) {
          pending = got.substr(need);
          return got.substr(0, need);
        }
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  void write(const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }
  void write_bytewise(const std::string& s) {
    for (char c : s) SSL_write(ssl, &c, 1);
  }
};

using Script = std::function<void(Conn&)>;

struct ServerOptions {
  int version = TLS1_2_VERSION;  // the only protocol accepted
  // REFUSE_CERT: asks for one and fails the handshake on whatever comes.
  enum { NO_CERT, ASK_CERT, REQUIRE_CERT, REFUSE_CERT } client_cert = NO_CERT;
  bool reset_handshake = false;  // close the TCP connection without a handshake
  // ASK/REQUIRE accept any client certificate; with this set it must chain
  // to the test CA.
  bool verify_client = false;
};

// Serves one connection at a time with the test CA's server certificate,
// noting the marker hello, the handshakes and the client certificates seen.
class Server {
 public:
  Server(const Pki& pki, ServerOptions opt, Script script) : opt_(opt), script_(std::move(script)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = ctx_.get();
    SSL_CTX_set_min_proto_version(ctx, opt.version);
    SSL_CTX_set_max_proto_version(ctx, opt.version);
    if (opt.version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_use_certificate(ctx, pki.server.get());
    SSL_CTX_use_PrivateKey(ctx, pki.server_key.get());
    if (opt.client_cert != ServerOptions::NO_CERT) {
      int mode = SSL_VERIFY_PEER;
      if (opt.client_cert != ServerOptions::ASK_CERT) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      if (opt.client_cert == ServerOptions::REFUSE_CERT) {
        SSL_CTX_set_verify(ctx, mode, [](int, X509_STORE_CTX*) { return 0; });
      } else if (opt.verify_client) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca.get());
        SSL_CTX_set_verify(ctx, mode, nullptr);
      } else {
        SSL_CTX_set_verify(ctx, mode, [](int, X509_STORE_CTX*) { return 1; });
      }
    }
    listener_ = std::make_unique<Listener>([this](int fd, int) { serve(fd); }, false);
  }
  ~Server() { listener_.reset(); }  // joins before the context goes

  int port() const { return listener_->port(); }
  int connections() const { return listener_->accepted(); }
  int handshakes() const { return handshakes_; }
  int peer_certs() const { return peer_certs_; }
  int ffff_hellos() const { return ffff_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  void record(const std::string& r) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
  }

 private:
  void serve(int fd) {
    if (opt_.reset_handshake) {
      // Reset once the client hello is there.
      pollfd rp{fd, POLLIN, 0};
      poll(&rp, 1, 2000);
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Conn c;
    c.fd = fd;
    // The marker hello: an 82-byte record whose session id is all 0xFF.
    unsigned char head[82];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return;
    ssize_t n = 0;
    for (int i = 0; i < 50; ++i) {
      n = recv(fd, head, sizeof head, MSG_PEEK);
      if (n <= 0 || n >= 82) break;
      usleep(10000);
    }
    if (n >= 82) {
      bool all = true;
      for (int i = 44; i < 76; ++i) all = all && head[i] == 0xFF;
      if (all && head[0] == 0x16) {
        recv(fd, head, sizeof head, 0);
        c.ffff = true;
        ++ffff_;
      }
    }
    SslPtr ssl = accept_tls(ctx_.get(), fd);
    if (!ssl) return;
    c.ssl = ssl.get();
    ++handshakes_;
    Cert peer(SSL_get1_peer_certificate(ssl.get()));
    if (peer) ++peer_certs_;
    script_(c);
    SSL_shutdown(ssl.get());
  }

  ServerOptions opt_;
  Script script_;
  SslCtxPtr ctx_;
  std::atomic<int> handshakes_{0}, peer_certs_{0}, ffff_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::unique_ptr<Listener> listener_;  // last: its thread uses the members above
};

// Waits (bounded) until cond holds; the server counts a handshake a moment
// after the client has finished its own.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

inline std::string http_ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testtls
