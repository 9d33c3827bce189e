// tlsceiling: the bulk rate of a TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384 stream
// over a local socket pair, written in records of a chosen size.
//
//   tlsceiling [--record BYTES] [--seconds S]
//
// A writer thread encrypts and writes one record per SSL_write; a reader
// thread decrypts and discards. Prints one line:
//   record=N bytes=B seconds=S gbps=G cpu_gbps=C cipher=NAME
// gbps is the wall-clock rate; cpu_gbps is bytes over the writer thread's
// own CPU time, i.e. what one core encrypting full time would reach.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { if (fd_ >= 0) ::close(fd_); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";

bool parse_size(std::string_view text, unsigned long& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

PkeyPtr make_key() { return PkeyPtr(EVP_RSA_gen(2048)); }

X509Ptr make_cert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tlsceiling"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

CtxPtr make_ctx(bool server, EVP_PKEY* key, X509* cert) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 1);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipher) != 1) return nullptr;
  if (server) {
    if (SSL_CTX_use_certificate(ctx.get(), cert) != 1) return nullptr;
    if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) return nullptr;
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long record = 1300;
  unsigned long seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--record" || a == "--seconds") && i + 1 < argc) {
      unsigned long v = 0;
      if (!parse_size(argv[++i], v) || v == 0) {
        std::fprintf(stderr, "tlsceiling: bad value for %s\n", argv[i - 1]);
        return 2;
      }
      (a == "--record" ? record : seconds) = v;
    } else {
      std::fprintf(stderr, "usage: tlsceiling [--record BYTES] [--seconds S]\n");
      return 2;
    }
  }
  if (record > 16384 || seconds > 600) {
    std::fprintf(stderr, "tlsceiling: record at most 16384 bytes, at most 600 seconds\n");
    return 2;
  }

  PkeyPtr key = make_key();
  X509Ptr cert = key ? make_cert(key.get()) : nullptr;
  CtxPtr sctx = cert ? make_ctx(true, key.get(), cert.get()) : nullptr;
  CtxPtr cctx = make_ctx(false, nullptr, nullptr);
  if (!sctx || !cctx) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::perror("socketpair");
    return 1;
  }
  UniqueFd wfd(sv[0]), rfd(sv[1]);
  SslPtr writer(SSL_new(cctx.get()));
  SslPtr reader(SSL_new(sctx.get()));
  if (!writer || !reader || SSL_set_fd(writer.get(), wfd.get()) != 1 ||
      SSL_set_fd(reader.get(), rfd.get()) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }

  std::atomic<int> accept_rc{0};
  std::thread acceptor([&] { accept_rc = SSL_accept(reader.get()); });
  int connect_rc = SSL_connect(writer.get());
  acceptor.join();
  if (connect_rc != 1 || accept_rc != 1) {
    std::fprintf(stderr, "tlsceiling: handshake failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }

  std::atomic<bool> reader_ok{true};
  std::thread drain([&] {
    std::vector<unsigned char> buf(65536);
    for (;;) {
      int n = SSL_read(reader.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        if (SSL_get_error(reader.get(), n) != SSL_ERROR_ZERO_RETURN) reader_ok = false;
        return;
      }
    }
  });

  std::vector<unsigned char> payload(record);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 31u + 7u);
  const auto limit = std::chrono::seconds(seconds);
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_seconds();
  unsigned long long bytes = 0;
  bool write_ok = true;
  auto now = start;
  for (unsigned n = 0;; ++n) {
    int w = SSL_write(writer.get(), payload.data(), static_cast<int>(payload.size()));
    if (w != static_cast<int>(payload.size())) {
      write_ok = false;
      break;
    }
    bytes += payload.size();
    if ((n & 63u) == 0) {
      now = std::chrono::steady_clock::now();
      if (now - start >= limit) break;
    }
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  now = std::chrono::steady_clock::now();
  SSL_shutdown(writer.get());
  shutdown(wfd.get(), SHUT_WR);
  drain.join();
  if (!write_ok || !reader_ok) {
    std::fprintf(stderr, "tlsceiling: the stream failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const double wall = std::chrono::duration<double>(now - start).count();
  std::printf("record=%lu bytes=%llu seconds=%.3f gbps=%.3f cpu_gbps=%.3f cipher=%s\n", record,
              bytes, wall, static_cast<double>(bytes) * 8 / wall / 1e9,
              cpu > 0 ? static_cast<double>(bytes) * 8 / cpu / 1e9 : 0.0,
              SSL_get_cipher_name(writer.get()));
  return 0;
}
