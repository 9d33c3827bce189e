// A small TLS server on 127.0.0.1 for the HTTPS client and login tests, and
// the certificates it needs (EC P-256, made once per test binary).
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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testtls {

// Deleters for std::unique_ptr, so a Key or Cert releases its OpenSSL object with the matching
// free call when it goes out of scope.
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Generates a fresh EC key on the P-256 curve, so every Pki gets its own keys.
inline Key make_key() { return Key(EVP_EC_gen("P-256")); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The extension context has no config database and knows both issuer and subject, which the conf
  // parser needs for values that refer to either certificate.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // If the value string does not parse, ex is null and the extension is skipped with nothing
  // reported.
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ex) {
    // Index -1 appends at the end; X509_add_ext keeps its own copy, so the local extension is
    // freed right away.
    X509_add_ext(cert, ex, -1);
    X509_EXTENSION_free(ex);
  }
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      const char* san = nullptr, long serial = 1) {
  Cert c(X509_new());
  // Version field 2 means X.509 v3, which is needed for the basicConstraints and subjectAltName
  // extensions added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from one hour before now until 30 days after (3600 * 24 * 30 seconds), so a certificate
  // made at startup already checks as valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer: the issuer name is its own subject.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  // For a self-signed certificate, the certificate itself stands as issuer in the extension
  // context; a CA gets a critical CA:TRUE so it can verify the server and client certificates.
  add_ext(c.get(), issuer ? issuer : c.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (san) add_ext(c.get(), issuer ? issuer : c.get(), NID_subject_alt_name, san);
  // Signed with issuer_key when one is given, else with the certificate's own key.
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

inline void write_file(const std::string& path, const std::string& data) {
  // Binary mode; if the file cannot be opened, nothing is written and nothing is reported.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's buffer, so the bytes are copied into the
  // string before BIO_free releases them.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, n);
  BIO_free(b);
  return s;
}

inline std::string pem_of(EVP_PKEY* k, const char* pass = nullptr) {
  BIO* b = BIO_new(BIO_s_mem());
  // With a passphrase, the PEM key is encrypted with AES-128-CBC under pass; without one, it is
  // written in plain.
  if (pass) PEM_write_bio_PrivateKey(b, k, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(pass));
  else PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, n);
  BIO_free(b);
  return s;
}

inline std::string der_of(X509* c) {
  unsigned char* p = nullptr;
  // With *p null, i2d_X509 allocates the output buffer itself; that buffer is copied into the
  // string and then freed with OPENSSL_free.
  int n = i2d_X509(c, &p);
  std::string s(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  return s;
}

inline std::string der_of(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  // Same allocation pattern as the certificate overload: i2d_PrivateKey allocates, and the copy is
  // made before OPENSSL_free.
  int n = i2d_PrivateKey(k, &p);
  std::string s(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  return s;
}

inline std::string p12_of(EVP_PKEY* k, X509* c, const std::vector<X509*>& chain, const char* pass) {
  // The stack only borrows the chain certificates: sk_X509_free releases the stack but not its
  // members, which stay owned by the caller.
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (X509* member : chain) sk_X509_push(ca, member);
  // Zeros select the library defaults for the key and certificate algorithms, iteration count, MAC
  // iteration and key type; "client" becomes the friendly name.
  PKCS12* p12 = PKCS12_create(pass, "client", k, c, ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  unsigned char* p = nullptr;
  int n = i2d_PKCS12(p12, &p);
  std::string s(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  PKCS12_free(p12);
  return s;
}

inline std::string p12_of(EVP_PKEY* k, X509* c, X509* chain_member, const char* pass) {
  // A null chain_member gives an empty CA list.
  return p12_of(k, c, chain_member ? std::vector<X509*>{chain_member} : std::vector<X509*>{}, pass);
}

// Every certificate and file the tests use, written under dir.
struct Pki {
  // Every file is written under this directory through path().
  std::string dir;
  Key ca_key, server_key, client_key, other_ca_key;
  Cert ca, server, client, other_ca;

  explicit Pki(const std::string& d) : dir(d) {
    // The CA keys and certificates must exist before the server and client certificates are signed
    // with them. Serials 1 (both CAs), 2 (server) and 3 (client) keep the certificates issued by
    // the test CA distinct.
    ca_key = make_key();
    ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, true);
    other_ca_key = make_key();
    other_ca = make_cert(other_ca_key.get(), "Other CA", nullptr, nullptr, true);
    server_key = make_key();
    server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false,
                       "DNS:localhost,IP:127.0.0.1", 2);
    client_key = make_key();
    client = make_cert(client_key.get(), "client", ca.get(), ca_key.get(), false, nullptr, 3);
    // The same client key and certificate are written in several encodings (PEM, encrypted PEM,
    // DER, PKCS#12 with and without a passphrase), and each PKCS#12 also bundles the test CA.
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
  // Joins with a single "/" and no normalisation.
  std::string path(const char* name) const { return dir + "/" + name; }
};

// The certificates of this test binary, made once.
inline const Pki& shared_pki() {
  // The lambda runs once, on the first call; it is thread-safe as a function-local static. The Pki
  // is allocated with new and never deleted, so its keys and files outlive every test. mkdtemp
  // fills in the XXXXXX and returns tmpl, and Pki copies it into a std::string before tmpl goes
  // away.
  static Pki* p = [] {
    char tmpl[] = "/tmp/login_pki_XXXXXX";
    return new Pki(mkdtemp(tmpl));
  }();
  return *p;
}

// One accepted connection, handed to the server's script.
struct Conn {
  // The Server's serve() owns and frees this SSL after the script returns; fd is the raw socket,
  // kept for poll().
  SSL* ssl = nullptr;
  int fd = -1;
  bool ffff = false;  // the marker hello came first
  // Bytes read past the end of the previous request are kept here, so a request pipelined behind
  // it is not lost.
  std::string pending;

  // Reads one HTTP request (head and Content-Length body); empty on close.
  std::string read_request() {
    // Loops until the blank line ends the head and the body is complete. Example: the blank line
    // starts at h = 100 and Content-Length is 5, so need = 104 + 5 = 109; bytes past 109 go to
    // pending.
    std::string got = pending;
    pending.clear();
    char buf[4096];
    for (;;) {
      std::size_t h = got.find("\r\n\r\n");
      if (h != std::string::npos) {
        std::size_t need = h + 4;
        std::size_t cl = got.find("Content-Length: ");
        // Only a Content-Length that appears before the blank line counts, so the same text inside
        // a body is ignored.
        if (cl != std::string::npos && cl < h) need += std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        if (got.size() >= need) {
          pending = got.substr(need);
          return got.substr(0, need);
        }
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      // On close or error, any partial request is dropped and the empty string is returned.
      if (n <= 0) return {};
      got.append(buf, n);
    }
  }
  // A single SSL_write; its result is ignored.
  void write(const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }
  void write_bytewise(const std::string& s) {
    // One SSL_write per byte, so each byte travels in its own TLS record and a reader must cope
    // with a reply split across many records.
    for (char c : s) SSL_write(ssl, &c, 1);
  }
};

using Script = std::function<void(Conn&)>;

struct ServerOptions {
  // Used as both the minimum and the maximum version.
  int version = TLS1_2_VERSION;  // the only protocol accepted
  // REFUSE_CERT: asks for one and fails the handshake on whatever comes.
  enum { NO_CERT, ASK_CERT, REQUIRE_CERT, REFUSE_CERT } client_cert = NO_CERT;
  // The socket is closed with a reset after the client hello arrives (see serve).
  bool reset_handshake = false;  // close the TCP connection without a handshake
  // ASK/REQUIRE accept any client certificate; with this set it must chain
  // to the test CA.
  bool verify_client = false;
};

class Server {
 public:
  // The context is fully set up and the port is known before the thread starts, so run() never
  // sees half-set members.
  Server(const Pki& pki, ServerOptions opt, Script script) : opt_(opt), script_(std::move(script)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, opt.version);
    SSL_CTX_set_max_proto_version(ctx_, opt.version);
    // Below TLS 1.2, security level 0 keeps the library's default level from refusing the old
    // protocols and their ciphers.
    if (opt.version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_use_certificate(ctx_, pki.server.get());
    SSL_CTX_use_PrivateKey(ctx_, pki.server_key.get());
    if (opt.client_cert != ServerOptions::NO_CERT) {
      int mode = SSL_VERIFY_PEER;
      // ASK_CERT only requests a certificate; REQUIRE_CERT and REFUSE_CERT also fail the handshake
      // when the client sends none.
      if (opt.client_cert != ServerOptions::ASK_CERT) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      if (opt.client_cert == ServerOptions::REFUSE_CERT) {
        // This callback returns 0 for every certificate, so any certificate the client presents
        // fails verification.
        SSL_CTX_set_verify(ctx_, mode, [](int, X509_STORE_CTX*) { return 0; });
      } else if (opt.verify_client) {
        // The trust store holds only the test CA, and the default chain verification applies.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), pki.ca.get());
        SSL_CTX_set_verify(ctx_, mode, nullptr);
      } else {
        SSL_CTX_set_verify(ctx_, mode, [](int, X509_STORE_CTX*) { return 1; });
      }
    }
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 16);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    // run() polls with a 50 ms timeout, so it sees stop_ within about that time, unless a script
    // is still running; the listener is closed only after the thread has ended.
    stop_ = true;
    thread_.join();
    close(lfd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // The counters are atomics written by the server thread; a handshake is counted just after the
  // client finishes its own, which is why tests use eventually().
  int connections() const { return connections_; }
  int handshakes() const { return handshakes_; }
  int peer_certs() const { return peer_certs_; }
  int ffff_hellos() const { return ffff_; }
  // Returns a copy taken under the lock, while record() is called from scripts on the server
  // thread.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  void record(const std::string& r) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
  }

 private:
  void run() {
    // Connections are served one at a time: serve() runs synchronously, so a second client waits
    // in the backlog until the current script returns.
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    if (opt_.reset_handshake) {
      // Reset once the client hello is there.
      pollfd rp{fd, POLLIN, 0};
      // Waits up to 2 s for the client hello. A linger of zero then makes the close() in run()
      // send a TCP reset instead of a normal FIN.
      poll(&rp, 1, 2000);
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    timeval tv{5, 0};
    // A 5 s receive timeout makes a script's SSL_read on a silent client fail instead of blocking
    // the server thread forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Conn c;
    c.fd = fd;
    // The marker hello: an 82-byte record whose session id is all 0xFF.
    unsigned char head[82];
    pollfd p{fd, POLLIN, 0};
    // If no byte arrives within 3 s, the connection is dropped without a handshake.
    if (poll(&p, 1, 3000) <= 0) return;
    ssize_t n = 0;
    // Peeks up to 50 times at 10 ms intervals (about half a second) until 82 bytes are buffered.
    // MSG_PEEK leaves the bytes in place for SSL_accept when they are not the marker.
    for (int i = 0; i < 50; ++i) {
      n = recv(fd, head, sizeof head, MSG_PEEK);
      if (n <= 0 || n >= 82) break;
      usleep(10000);
    }
    if (n >= 82) {
      bool all = true;
      // The 32 bytes at offsets 44 to 75 follow the record header, handshake header, version and
      // random; a head[0] of 0x16 is the TLS handshake record type. On a match the 82 bytes are
      // consumed, so SSL_accept sees the hello that follows.
      for (int i = 44; i < 76; ++i) all = all && head[i] == 0xFF;
      if (all && head[0] == 0x16) {
        recv(fd, head, sizeof head, 0);
        c.ffff = true;
        ++ffff_;
      }
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    c.ssl = ssl;
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      // SSL_get1_peer_certificate takes a reference, which is dropped right after counting.
      X509* peer = SSL_get1_peer_certificate(ssl);
      if (peer) {
        ++peer_certs_;
        X509_free(peer);
      }
      script_(c);
      // close_notify is sent only after a completed handshake; run() closes the fd after serve()
      // returns.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  ServerOptions opt_;
  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, handshakes_{0}, peer_certs_{0}, ffff_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Waits (bounded) until cond holds; the server counts a handshake a moment
// after the client has finished its own.
template <typename Cond>
bool eventually(Cond cond) {
  // Up to 200 checks 10 ms apart (about 2 s); cond is evaluated once more at the end, so the
  // result reflects the final state.
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

inline std::string http_ok(const std::string& body, const std::string& extra = "") {
  // extra must bring its own CRLF after each header line. For example, body "hi" yields
  // "Content-Length: 2".
  return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testtls
