#include "http/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "session/seams.h"
#include "text_util.h"
#include "tunnel/traffic_counters.h"
#include "unique_fd.h"

using velmora::copy_field;
using velmora::field_view;
using velmora::header_safe;
using velmora::HttpFrame;

namespace {

using Clock = std::chrono::steady_clock;
using Corvane::IPC::UniqueFd;

constexpr int kProbeTimeoutMs = 8000;
constexpr int kRaceWaitMs = 10000;
constexpr int kBlockingConnectCapMs = 75000;  // "no time-out" connects still end
constexpr int kHandshakeTimeoutMs = 60000;
constexpr int kReadTimeoutMs = 90000;          // request/response exchanges only
constexpr const char* kPrintRequestFile = "/var/log/Velmora/EnablePrintRequest";

// A time-out of the seams table, or the product's when none is set.
int seam_or(const std::atomic<int>& v, int product_ms) {
  int ms = v.load(std::memory_order_relaxed);
  return ms > 0 ? ms : product_ms;
}

bool stopped(const l3vpn_session& s) { return s.manually_stop.load() != 0; }

int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

// Waits for events on fd in slices of at most one second, checking the stop
// flag between slices. Returns >0 when ready, 0 on time-out, -1 on a poll
// error, -2 when stopped.
int wait_fd(const l3vpn_session* s, const std::atomic<bool>* abandon, int fd, short events, int timeout_ms,
            short* revents = nullptr) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (s && stopped(*s)) return -2;
    if (abandon && abandon->load()) return -2;
    int left = ms_left(deadline);
    if (left == 0) return 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left < 1000 ? left : 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r > 0) {
      if (revents) *revents = p.revents;
      return r;
    }
  }
}

void set_blocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return;
  fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// A new TCP socket that is never descriptor 0 (0 reads as "none" in older
// records).
UniqueFd new_tcp_socket(int family) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == 0) fd.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  return fd;
}

// Non-blocking connect waited in slices: 0, ERR_CONNECT_TIMEOUT,
// ERR_SOCKET_CONNECT or ERR_INTERRUPTED.
int timed_connect(const l3vpn_session* s, const std::atomic<bool>* abandon, int fd, const sockaddr* addr,
                  socklen_t len, int timeout_ms, int* soerr = nullptr) {
  set_blocking(fd, false);
  int rc = 0;
  if (connect(fd, addr, len) == 0) {
    LOGI("tcp connect success\n");
  } else if (errno == EINPROGRESS) {
    short rev = 0;
    int w = wait_fd(s, abandon, fd, POLLOUT, timeout_ms, &rev);
    if (w == -2) {
      rc = ERR_INTERRUPTED;
    } else if (w < 0) {
      rc = ERR_SOCKET_CONNECT;
    } else if (w == 0) {
      rc = ERR_CONNECT_TIMEOUT;
    } else {
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) {
        LOGW("connect timeout failed %d - %s\n", err, strerror(err));
        if (soerr) *soerr = err;
        // Refused or unreachable is a connect failure; only a silent peer is
        // a time-out.
        rc = (err == ETIMEDOUT) ? ERR_CONNECT_TIMEOUT : ERR_SOCKET_CONNECT;
      }
    }
  } else {
    int e = errno;
    if (soerr) *soerr = e;
    LOGW("tcp connect failed, error:%d\n", e);
    rc = e == EINTR ? ERR_INTERRUPTED : ERR_SOCKET_CONNECT;
  }
  set_blocking(fd, true);
  return rc;
}

std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Stores an address of one family and clears the other, so a later connect
// never goes to a stale address.
void store_address(l3vpn_session& s, const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    std::memcpy(&s.gw_address, &ss, sizeof s.gw_address);
    std::memset(&s.gw_address6, 0, sizeof s.gw_address6);
  } else {
    std::memcpy(&s.gw_address6, &ss, sizeof s.gw_address6);
    std::memset(&s.gw_address, 0, sizeof s.gw_address);
  }
}

void set_port(sockaddr_storage& ss, int port) {
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = p;
  else if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = p;
}

socklen_t addr_len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

int resolve(const std::string& name, std::vector<sockaddr_storage>& out) {
  if (const velmora::resolver_fn& hook = velmora::seams().http.resolver) return hook(name, out);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    if (ai->ai_addrlen <= sizeof ss) std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    else ss.ss_family = 0;
    out.push_back(ss);
  }
  freeaddrinfo(res);
  return 0;
}

// The state one address race shares with its probe threads.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = true;
  sockaddr_storage winner{};
  std::atomic<bool> abandon{false};
};

void probe_routine(std::shared_ptr<Race> race, sockaddr_storage addr, int probe_ms) {
  LOGI("vpn_sethostip_routine: begin\n");
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) {
    LOGW("the host is invalid\n");
    LOGI("vpn_sethostip_routine: end\n");
    return;
  }
  UniqueFd fd = new_tcp_socket(addr.ss_family);
  if (!fd) {
    LOGE("cannot create socket to vpn server\n");
    LOGI("vpn_sethostip_routine: end\n");
    return;
  }
  int rc = timed_connect(nullptr, &race->abandon, fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                         addr_len(addr), probe_ms);
  fd.reset();
  if (rc == 0) {
    std::lock_guard<std::mutex> l(race->mu);
    if (race->wanted) {
      race->winner = addr;
      race->wanted = false;
      LOGI("set host ip: [%s]\n", addr_text(reinterpret_cast<const sockaddr*>(&addr)).c_str());
      race->abandon = true;  // the others may give up
      race->cv.notify_all();
    }
  }
  LOGI("vpn_sethostip_routine: end\n");
}

// ---------------------------------------------------------------- TLS set-up

int cert_requested_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Called by the TLS library when the gateway asks for a client certificate
// and none is attached to the connection (an attached one is simply sent).
// The mark is kept per connection; no certificate is supplied.
int on_cert_request(SSL* ssl, X509**, EVP_PKEY**) {
  SSL_set_ex_data(ssl, cert_requested_index(), reinterpret_cast<void*>(1));
  return 0;
}

bool cert_was_requested(SSL* ssl) { return SSL_get_ex_data(ssl, cert_requested_index()) != nullptr; }

void tls_library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A gateway that goes away mid-write must give a write error, not end
    // the program: TLS writes go through plain socket writes.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    LOGI("openssl init\n");
  });
}

// A client context that speaks exactly one protocol version. TLS 1.0 needs
// security level 0 with this library; that is set on this context only.
SSL_CTX* make_client_ctx(int version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_security_level(ctx, version < TLS1_2_VERSION ? 0 : 1);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

void free_tls(l3vpn_session& s) {
  if (s.ssl) {
    SSL_free(s.ssl);
    s.ssl = nullptr;
  }
  if (s.ctx) {
    SSL_CTX_free(s.ctx);
    s.ctx = nullptr;
  }
}

// The error for a handshake that failed on the gateway's certificate.
int server_cert_error(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return ERR_SERVER_CERT_EXPIRED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return ERR_SERVER_CERT_SIGNATURE;
    case X509_V_ERR_CERT_REVOKED:
      return ERR_SERVER_CERT_REVOKED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_INVALID_PURPOSE:
      return ERR_SERVER_CERT_INVALID;
    default:
      return ERR_SERVER_CERT_UNTRUSTED;
  }
}

bool wants_ffff(const l3vpn_session& s) {
  std::string_view c = field_view(s.cookie);
  return c.size() > 11 && c.find("VOsession") != c.npos && c.find('=') != c.npos && c.find('+') != c.npos &&
         c.find('_') != c.npos;
}

// The TLS handshake on a blocking socket, driven non-blocking so that a stop
// or a stalled gateway ends it.
int run_handshake(l3vpn_session& s, int fd) {
  set_blocking(fd, false);
  auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  int rc;
  for (;;) {
    int r = SSL_connect(s.ssl);
    if (r == 1) {
      rc = 0;
      break;
    }
    int e = SSL_get_error(s.ssl, r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!ev) {
      int err = errno;
      LOGE("ssl connect failed, error: %d, %d, %d(%s)\n", r, e, err, strerror(err));
      rc = ERR_SSL_CONNECT;
      break;
    }
    int w = wait_fd(&s, nullptr, fd, ev, ms_left(deadline));
    if (w == -2) {
      rc = ERR_INTERRUPTED;
      break;
    }
    if (w <= 0) {
      LOGE("ssl connect failed, error: %d, %d, %d(%s)\n", r, e, ETIMEDOUT, strerror(ETIMEDOUT));
      rc = ERR_SSL_CONNECT;
      break;
    }
  }
  set_blocking(fd, true);
  return rc;
}

// One handshake, with or without the marker hello.
int one_handshake(l3vpn_session& s, int version, bool ffff) {
  ffff = ffff || wants_ffff(s);
  for (;;) {
    if (stopped(s)) return ERR_INTERRUPTED;
    free_tls(s);
    s.tls_socket.close();
    int rc = sock_connect(s, 15);
    if (rc != 0) {
      if (s.conn_timeout[0] == 3) {
        LOGI("The sock connect is download config file, do once sock connect.\n");
        return rc;
      }
      if (rc == ERR_INTERRUPTED || stopped(s)) return ERR_INTERRUPTED;
      rc = sock_connect(s, 0);
      if (rc != 0) return rc;
    }
    if (s.server_type != 4) {
      traffic_count_sent(90);
      traffic_count_received(45);
    }
    if (stopped(s)) return ERR_INTERRUPTED;
    if (ffff) {
      rc = send_specific_id(s);
      if (rc != 0) {
        s.tls_socket.close();
        return rc;
      }
      LOGI("send specific client hello successfully\n");
    }
    s.ctx = make_client_ctx(version);
    s.ssl = s.ctx ? SSL_new(s.ctx) : nullptr;
    if (!s.ssl) {
      LOGE("cannot connect to vpn server, ssl error :%lu\n", ERR_get_error());
      free_tls(s);
      s.tls_socket.close();
      return ERR_NO_MEMORY;
    }
    if (s.client_cert && s.client_key) {
      // The session keeps its own references: every handshake of the
      // tunnel's life presents the same certificate.
      SSL_use_certificate(s.ssl, s.client_cert);
      SSL_use_PrivateKey(s.ssl, s.client_key);
      if (s.client_chain) SSL_set1_chain(s.ssl, s.client_chain);
    }
    SSL_set_mode(s.ssl, SSL_MODE_AUTO_RETRY);
    SSL_set_fd(s.ssl, s.tls_socket.get());
    SSL_CTX_set_client_cert_cb(s.ctx, on_cert_request);
    bool verifying = false;
    if ((s.flags & VPN_FLAG_VERIFY_SERVER) && s.ca_path[0]) {
      LOGI("the ca certificate path: %s\n", s.ca_path);
      if (SSL_CTX_load_verify_locations(s.ctx, s.ca_path, nullptr) != 1) {
        LOGE("SSL_CTX_load_verify_server_cert_locations failure\n");
        free_tls(s);
        s.tls_socket.close();
        return ERR_NO_MEMORY;
      }
      SSL_set_verify(s.ssl, SSL_VERIFY_PEER, nullptr);
      // The gateway's name must match too: the domain when set, else the host.
      std::string name = s.domain[0] ? std::string(field_view(s.domain)) : std::string(field_view(s.host));
      X509_VERIFY_PARAM* vp = SSL_get0_param(s.ssl);
      in6_addr tmp6;
      in_addr tmp4;
      if (inet_pton(AF_INET, name.c_str(), &tmp4) == 1 || inet_pton(AF_INET6, name.c_str(), &tmp6) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
      else
        X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
      verifying = true;
    }
    std::string at = gw_address_text(s);
    LOGI("ssl connecting to %s\n", at.c_str());
    rc = run_handshake(s, s.tls_socket.get());
    bool requested = cert_was_requested(s.ssl);
    if (rc == ERR_INTERRUPTED) {
      free_tls(s);
      s.tls_socket.close();
      return rc;
    }
    if (!requested) {
      if (rc == 0) {
        LOGI("ssl connected to %s\n", at.c_str());
        if (s.server_type != 4) {
          traffic_count_sent(620);
          traffic_count_received(1100);
        }
        s.error = 0;
        return 0;
      }
      long vr = verifying ? SSL_get_verify_result(s.ssl) : X509_V_OK;
      if (verifying && vr != X509_V_OK) {
        LOGE("server certificate verification failed: %s\n", X509_verify_cert_error_string(vr));
        rc = server_cert_error(vr);
      }
      free_tls(s);
      s.tls_socket.close();
      return rc;
    }
    // The gateway asked for a client certificate and none was attached.
    if (s.server_type != 4) {
      traffic_count_sent(620);
      traffic_count_received(1100);
    }
    if (stopped(s)) {
      free_tls(s);
      s.tls_socket.close();
      return ERR_INTERRUPTED;
    }
    if ((s.flags & VPN_FLAG_LOGGED_IN) && s.cookie[0] && !ffff) {
      LOGI("ssl connect test: client will do FFFFFF\n");
      free_tls(s);
      s.tls_socket.close();
      s.error = 0;
      ffff = true;
      continue;
    }
    LOGI("ssl connect test: aaa_client_cert=%d, send_specific_id=%d.\n", 1, ffff ? 1 : 0);
    if (rc == 0) {
      LOGI("ssl connected to %s\n", at.c_str());
      s.error = 0;
      return 0;
    }
    // Asked for a certificate we do not have, and refused the handshake: the
    // certificate is what is missing, and a protocol fall-back would not
    // help. (A certificate that was attached but refused fails like any
    // other handshake, above.)
    free_tls(s);
    s.tls_socket.close();
    return ERR_CLIENT_CERT_REQUIRED;
  }
}

// ---------------------------------------------------------------- reading

// Reads once into buf, waiting in one-second slices so a stop or a stalled
// gateway ends the wait. Returns the byte count, or -code.
int read_some(l3vpn_session& s, char* buf, int len, Clock::time_point deadline, const char* prefix) {
  for (;;) {
    if (stopped(s)) return -ERR_INTERRUPTED;
    if (SSL_pending(s.ssl) == 0) {
      int w = wait_fd(&s, nullptr, s.tls_socket.get(), POLLIN, ms_left(deadline));
      if (w == -2) return -ERR_INTERRUPTED;
      if (w == 0) {
        LOGE("%s read failed, ret: %d, errno: %d(%s)\n", prefix, 0, ETIMEDOUT, strerror(ETIMEDOUT));
        return -ERR_SSL_READ;
      }
    }
    int n = SSL_read(s.ssl, buf, len);
    if (stopped(s)) return -ERR_INTERRUPTED;
    if (n > 0) {
      if (s.server_type != 4) traffic_count_received(static_cast<std::size_t>(n));
      return n;
    }
    int e = SSL_get_error(s.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
      LOGW("%s server close connection\n", prefix);
      return -ERR_SOCKET_CLOSE;
    }
    int err = errno;
    LOGE("%s read failed, ret: %d, errno: %d(%s)\n", prefix, n, err, strerror(err));
    return -ERR_SSL_READ;
  }
}

int write_request(l3vpn_session& s, std::string_view req, const char* prefix) {
  if (req.empty()) return 0;
  ERR_clear_error();
  int n = SSL_write(s.ssl, req.data(), static_cast<int>(req.size()));
  if (stopped(s)) return ERR_INTERRUPTED;
  if (n != static_cast<int>(req.size())) {
    int err = errno;
    LOGE("%s write fail, ret: %d, errno: %d(%s)\n", prefix, n, err, strerror(err));
    return ERR_SSL_WRITE;
  }
  if (s.server_type != 4) traffic_count_sent(req.size());
  return 0;
}

// Reads one whole response into out (bounded by the response caps).
int read_response(l3vpn_session& s, std::string& out, const char* prefix) {
  out.clear();
  const int timeout_ms = seam_or(velmora::seams().http.read_timeout_ms, kReadTimeoutMs);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  bool logged = false;
  HttpFrame f;
  for (;;) {
    f = velmora::http_frame(out, f);
    if (f.state == HttpFrame::BAD) {
      LOGE("%s invalid response: %s\n", prefix, f.why);
      return ERR_SSL_READ;
    }
    if (f.head_len && !logged) {
      logged = true;
      LOGD("%s content length: [%zu]\n", prefix, f.has_length ? f.expected - f.head_len : 0);
    }
    if (f.state == HttpFrame::COMPLETE) {
      if (f.total < out.size() && f.has_length) out.resize(f.total);
      return 0;
    }
    // Never read past the announced end of this response.
    int want = sizeof buf;
    if (f.has_length && f.expected > out.size() && f.expected - out.size() < sizeof buf)
      want = static_cast<int>(f.expected - out.size());
    int n = read_some(s, buf, want, deadline, prefix);
    if (n < 0) return -n;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---------------------------------------------------------------- addresses

bool gw_uses_ipv4(const l3vpn_session& s) { return s.gw_address.sin_addr.s_addr != 0; }

unsigned gw_port(const l3vpn_session& s) {
  return gw_uses_ipv4(s) ? ntohs(s.gw_address.sin_port) : ntohs(s.gw_address6.sin6_port);
}

std::string gw_address_text(const l3vpn_session& s) {
  return gw_uses_ipv4(s) ? addr_text(reinterpret_cast<const sockaddr*>(&s.gw_address))
                         : addr_text(reinterpret_cast<const sockaddr*>(&s.gw_address6));
}

std::string host_header(const l3vpn_session& s, bool use_domain) {
  std::string name = header_safe(use_domain && s.domain[0] ? field_view(s.domain) : field_view(s.host));
  unsigned port = gw_port(s);
  if (port == 443) return "Host: " + name;
  if (port == 0) port = static_cast<unsigned>(s.port);
  return "Host: " + name + ":" + std::to_string(port);
}

bool request_printing_enabled() {
  // The switch puts cookies and passwords into a log every user can read,
  // and its folder is open to all: only a regular file of root's that no
  // one else may write counts.
  UniqueFd fd(open(kPrintRequestFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return false;
  LOGD("open EnablePrintRequest file success\n");
  char buf[37] = {};
  ssize_t n = read(fd.get(), buf, 36);
  if (n < 0) n = 0;
  buf[n] = '\0';
  LOGD("get EnablePrintRequest from local file success:%s. len:%d\n", buf, static_cast<int>(n));
  LOGD("Velmora client get EnablePrintRequest finish\n");
  return n == 4 && std::memcmp(buf, "4417", 4) == 0;
}

int set_host_ip(l3vpn_session& s, int use_domain) {
  std::string name;
  if (use_domain == 1 && s.domain[0]) {
    name = std::string(field_view(s.domain));
    LOGI("set_host_ip: use previous server host: %s\n", name.c_str());
  } else {
    name = std::string(field_view(s.host));
  }
  LOGI("set_host_ip: resolve server host: %s\n", name.c_str());
  std::vector<sockaddr_storage> addrs;
  int rc = resolve(name, addrs);
  if (rc != 0 || addrs.empty()) {
    LOGE("set_host_ip: cannot get ip address of [%s], error %u", name.c_str(), static_cast<unsigned>(rc));
    return ERR_UNKNOWN_HOST;
  }
  for (auto& a : addrs) set_port(a, s.port);
  if (addrs.size() == 1) {
    if (addrs[0].ss_family != AF_INET && addrs[0].ss_family != AF_INET6) {
      LOGE("set_host_ip: the host is invalid\n");
      return ERR_SOCKET_CONNECT;
    }
    store_address(s, addrs[0]);
    LOGI("set_host_ip: host correspondes to only one ip [%s]\n",
         addr_text(reinterpret_cast<const sockaddr*>(&addrs[0])).c_str());
    return 0;
  }
  const int probe_ms = seam_or(velmora::seams().http.probe_ms, kProbeTimeoutMs);
  const int wait_ms = seam_or(velmora::seams().http.race_wait_ms, kRaceWaitMs);
  // Each call has its own race state; its threads share it and are joined
  // before this call returns.
  auto race = std::make_shared<Race>();
  LOGI("init thread begin\n");
  std::vector<std::thread> threads;
  static const char* const ordinal[] = {"first", "second", "third"};
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i == 3) {
      LOGI("set_host_ip: the host [%s] has more than three items of address\n", name.c_str());
      break;
    }
    LOGI("set_host_ip: create thread %s to set host ip\n", ordinal[i]);
    try {
      threads.emplace_back(probe_routine, race, addrs[i], probe_ms);
    } catch (const std::system_error&) {
      LOGE("set_host_ip: cannot create probe thread\n");
    }
  }
  LOGI("init thread end\n");
  LOGI("set_host_ip: start to wait for getting the available ip\n");
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> l(race->mu);
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (race->wanted && Clock::now() < deadline) {
      if (stopped(s)) {
        interrupted = true;
        break;
      }
      auto slice = std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now());
      race->cv.wait_for(l, slice);
    }
  }
  LOGI("set_host_ip: stop wait\n");
  race->abandon = true;
  LOGI("destroy thread begin\n");
  for (auto& t : threads) t.join();
  LOGI("destroy thread end\n");
  std::lock_guard<std::mutex> l(race->mu);
  if (race->wanted) {
    if (interrupted) return ERR_INTERRUPTED;
    LOGE("there is no valid address\n");
    return ERR_SOCKET_CONNECT;
  }
  store_address(s, race->winner);
  return 0;
}

// ---------------------------------------------------------------- connect

int sock_connect(l3vpn_session& s, int seconds) {
  LOGI("sock_connect enter with seconds:%d\n", seconds);
  s.tls_socket.close();
  bool v4 = gw_uses_ipv4(s);
  UniqueFd sock = new_tcp_socket(v4 ? AF_INET : AF_INET6);
  if (!sock) {
    LOGE("cannot create socket to vpn server\n");
    s.error = ERR_SOCKET_CREATE;
    return ERR_SOCKET_CREATE;
  }
  const int fd = sock.get();
  LOGI("SDK: connect to server: socket %d\n", fd);
  s.tls_socket = sock.release();  // the session's holder owns it from here
  if (s.server_type != 4) {
    int fdv = fd;
    int len = sizeof fdv;
    vpncallback(VPN_CB_SOCKET_CREATED, 0, &fdv, len, nullptr, nullptr);
  }
  int one = 1, buf = 65536;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::string at = gw_address_text(s);
  LOGI("tcp connecting to %s\n", at.c_str());
  int rc = v4 ? sock_connect_timeout(s, fd, reinterpret_cast<const sockaddr*>(&s.gw_address), sizeof s.gw_address,
                                     seconds)
              : sock_connect_timeout(s, fd, reinterpret_cast<const sockaddr*>(&s.gw_address6),
                                     sizeof s.gw_address6, seconds);
  if (rc != 0) {
    LOGE("cannot connect to server, error: %d(%s)\n", rc, strerror(errno));
    s.tls_socket.close();
    s.error = rc;
    return rc;
  }
  LOGI("connect to server successfully\n");
  return 0;
}

int sock_connect_timeout(l3vpn_session& s, int fd, const sockaddr* addr, socklen_t len, int seconds) {
  int timeout = seconds;
  if (s.server_type == 4) {
    LOGI("sock_connect_timeout: dev type is DUMMY_DEVICE\n");
    timeout = 0;
  } else if (s.conn_timeout[0] == 3 && s.timeout_failures <= 9) {
    timeout = 3;
  }
  LOGI("sock_connect_timeout: connect timeout is %d seconds\n", timeout);
  std::string at = addr_text(addr);
  LOGI("tcp connecting to %s, timeout %d\n", at.c_str(), timeout);
  // "No time-out" still ends: a stop is seen within a second, and the wait
  // is capped like the system's own connect.
  int ms = timeout > 0 ? timeout * 1000 : kBlockingConnectCapMs;
  int rc = timed_connect(&s, nullptr, fd, addr, len, ms);
  if (rc == ERR_CONNECT_TIMEOUT && timeout == 0) LOGW("tcp connect gave up after %d ms\n", ms);
  if (rc == ERR_SOCKET_CONNECT) LOGW("tcp connect failed, tunwarden will exit, winreterr:%d\n", rc);
  return rc;
}

int send_specific_id(l3vpn_session& s) {
  // A TLS 1.0 ClientHello record the gateway knows by its session id of 32
  // 0xFF bytes; the real handshake follows on the same socket.
  constexpr unsigned char kHead[] = {0x16, 0x03, 0x01, 0x00, 0x4D,  // record: handshake, TLS 1.0, 77 bytes
                                     0x01, 0x00, 0x00, 0x49,        // ClientHello, 73 bytes
                                     0x03, 0x01};                   // client version
  constexpr unsigned char kTail[] = {0x00, 0x02, 0x00, 0x04,  // one cipher suite
                                     0x01, 0x00};             // no compression
  unsigned char rec[82];
  static_assert(sizeof kHead + 4 + 28 + 1 + 32 + sizeof kTail == sizeof rec);
  unsigned char* p = std::copy(std::begin(kHead), std::end(kHead), rec);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(now >> shift);
  for (unsigned char i = 1; i <= 28; ++i) *p++ = i;
  *p++ = 0x20;  // session id length
  p = std::fill_n(p, 32, 0xFF);
  std::copy(std::begin(kTail), std::end(kTail), p);
  ssize_t n = send(s.tls_socket.get(), rec, sizeof rec, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(sizeof rec)) {
    LOGE("send_specific_id failed, error:%u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_SEND;
  }
  if (stopped(s)) {
    s.error = ERR_INTERRUPTED;
    return ERR_INTERRUPTED;
  }
  return 0;
}

int connect_to_server(l3vpn_session& s) {
  tls_library_init();
  std::string at = gw_address_text(s);
  LOGI("connect to server [%s]\n", at.c_str());
  static const int versions[] = {TLS1_2_VERSION, TLS1_VERSION, TLS1_VERSION};
  int rc = ERR_SSL_CONNECT;
  for (int i = 0; i < 3; ++i) {
    if (stopped(s)) {
      rc = ERR_INTERRUPTED;
      break;
    }
    LOGI("connecting to %s\n", at.c_str());
    s.error = 0;
    rc = one_handshake(s, versions[i], false);
    LOGI("get ssl connect ,ret=%d\n", rc);
    if (rc == 0 && s.ssl && field_view(s.cookie).size() > 13 && is_sslhandshake_need_FFFF(s)) {
      LOGI("is_sslhandshake_need_FFFF is 1, we have to try again using FFFF\n");
      rc = one_handshake(s, versions[i], true);
    }
    if (rc != ERR_SSL_CONNECT) break;
  }
  if (rc == 0) {
    LOGI("tunnel socket: %d\n", s.tls_socket.get());
  } else if (rc == ERR_CLIENT_CERT_REQUIRED) {
    LOGE("ssl connect to server failed, need certificate.\n");
  } else if (rc == ERR_INTERRUPTED) {
    LOGE("ssl connect to server failed, error: %d, Interrupted\n", rc);
  } else if (stopped(s)) {
    LOGE("connect to server was stopped by user manually.\n");
    rc = ERR_INTERRUPTED;
  } else {
    LOGE("ssl connect to server failed, error %d\n", rc);
  }
  s.error = rc;
  return rc;
}

void close_connection(l3vpn_session& s) {
  free_tls(s);
  s.tls_socket.close();
}

bool is_sslhandshake_need_FFFF(l3vpn_session& s) {
  LOGI("is_sslhandshake_need_FFFF: start: domain:%s, host:%s\n", s.domain, s.host);
  std::string page;
  int rc = download_page(s, "/prx/000/http/localhost/vo_welcome.js", page);
  if (rc != 0 || page.empty()) {
    LOGI("is_sslhandshake_need_FFFF: download_page vo_welcome.js, response is null or ret is not success\n");
    return false;
  }
  return page.find("<TITLE>SSL Error pages<") != std::string::npos &&
         page.find("<p>ErrorCode: 90") != std::string::npos;
}

// ---------------------------------------------------------------- certificates

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;

int pem_pass_cb(char* buf, int size, int, void* u) {
  const char* pass = static_cast<const char*>(u);
  if (!pass || size <= 0) return 0;
  std::size_t n = strnlen(pass, 255);
  if (n > static_cast<std::size_t>(size)) n = static_cast<std::size_t>(size);
  std::memcpy(buf, pass, n);
  return static_cast<int>(n);
}

int load_pair(l3vpn_session& s, std::string_view spec) {
  std::size_t bar = spec.find('|');
  std::string_view cert_path = spec.substr(0, bar);
  std::string_view key_path = spec.substr(bar + 1);
  std::size_t bar2 = key_path.find('|');
  if (bar2 != std::string_view::npos) key_path = key_path.substr(0, bar2);
  bool der = spec.find(".der|") != std::string_view::npos;
  std::string cp(cert_path), kp(key_path);
  if (cp.empty()) {
    LOGE("parse pem cert: certificate is empty\n");
    return ERR_INVALID_PARAM;
  }
  if (kp.empty()) {
    LOGE("parse key file: key is empty\n");
    return ERR_INVALID_PARAM;
  }
  UniqueBio cb(BIO_new_file(cp.c_str(), "rb"));
  if (!cb) {
    LOGE("parse pem cert: cannot open certificate [%s]\n", cp.c_str());
    return ERR_INVALID_PARAM;
  }
  X509* cert = der ? d2i_X509_bio(cb.get(), nullptr) : PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  LOGI("parse pem cert [%s] %s\n", cp.c_str(), cert ? "success" : "failed");
  if (!cert) return ERR_INVALID_PARAM;
  UniqueBio kb(BIO_new_file(kp.c_str(), "rb"));
  if (!kb) {
    LOGE("parse key file: cannot open certificate [%s]\n", kp.c_str());
    X509_free(cert);
    return ERR_INVALID_PARAM;
  }
  EVP_PKEY* key = der ? d2i_PrivateKey_bio(kb.get(), nullptr)
                      : PEM_read_bio_PrivateKey(kb.get(), nullptr, pem_pass_cb, s.cert_password);
  LOGI("parse key file [%s] %s\n", kp.c_str(), key ? "success" : "failed");
  if (!key) {
    X509_free(cert);
    return ERR_INVALID_PARAM;
  }
  free_client_certificate(s);
  s.client_cert = cert;
  s.client_key = key;
  return 0;
}

// Asks the application for the certificate password. The answer is taken
// from a zeroed buffer, its length clamped, and always terminated.
bool ask_cert_password(l3vpn_session& s) {
  char answer[256] = {};
  int len = 255;
  int rc = vpncallback(VPN_CB_CERT_PASSWORD, 0, nullptr, 0, answer, &len);
  if (rc != 0 || len <= 0) {
    LOGE("cannot get a valid certificate mima!\n");
    return false;
  }
  if (len > 255) {
    LOGE("do certificate mima input: invalid mima length!");
    LOGE("cannot get a valid certificate mima!\n");
    return false;
  }
  copy_field(s.cert_password, field_view(answer, static_cast<std::size_t>(len)));
  return true;
}

}  // namespace

void free_client_certificate(l3vpn_session& s) {
  if (s.client_cert) X509_free(s.client_cert);
  s.client_cert = nullptr;
  if (s.client_key) EVP_PKEY_free(s.client_key);
  s.client_key = nullptr;
  if (s.client_chain) sk_X509_pop_free(s.client_chain, X509_free);
  s.client_chain = nullptr;
}

int load_client_certificate(l3vpn_session& s) {
  tls_library_init();
  std::string_view path = field_view(s.cert_path);
  LOGI("parse client certificate files [%s]\n", s.cert_path);
  if (path.find('|') != std::string_view::npos) return load_pair(s, path);

  UniqueBio bio;
  if (s.cert_data && s.cert_data_size > 0) {
    bio.reset(BIO_new_mem_buf(s.cert_data, static_cast<int>(s.cert_data_size)));
  } else if (!path.empty()) {
    bio.reset(BIO_new_file(s.cert_path, "rb"));
  } else {
    LOGE("no certificate info input!");
    return ERR_GENERIC;
  }
  if (!bio) {
    LOGE("failed to init BIO for certificate!");
    return ERR_GENERIC;
  }
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
  if (!p12) {
    LOGE("failed to read certificate file %s as PKCS12", s.cert_path);
    return ERR_CERT_READ;
  }
  const char* pass = nullptr;
  if (PKCS12_verify_mac(p12.get(), "", 0) == 1) {
    LOGI("mima is not needed\n");
    pass = "";
  } else if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
    LOGI("mima is not needed\n");
  } else {
    int tries = 0;
    while (PKCS12_verify_mac(p12.get(), s.cert_password, -1) != 1) {
      if (++tries >= 10) {
        LOGE("certificate mima is wrong, reach max try!\n");
        return ERR_CERT_PASSWORD;
      }
      if (stopped(s)) return ERR_INTERRUPTED;
      if (!ask_cert_password(s)) return ERR_CERT_PARSE;
    }
    pass = s.cert_password;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), pass, &key, &cert, &chain) != 1 || !key || !cert) {
    unsigned long e = ERR_get_error();
    LOGE("certificate parse failed, error: %lu, %s\n", e, ERR_error_string(e, nullptr));
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    return ERR_CERT_PARSE;
  }
  if (chain) {
    LOGI("number of certificate in chain: %d\n", sk_X509_num(chain));
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)) == 0) {
        LOGI("delete root ca from chain\n");
        X509_free(sk_X509_delete(chain, i));
        break;
      }
    }
    if (sk_X509_num(chain) == 0) {
      LOGI("set certificate chain to empty\n");
      sk_X509_free(chain);
      chain = nullptr;
    }
  }
  free_client_certificate(s);
  s.client_cert = cert;
  s.client_key = key;
  s.client_chain = chain;
  return 0;
}

// ---------------------------------------------------------------- exchanges

int ssl_get_page(l3vpn_session& s, std::string_view request, char* buf, std::size_t buf_len, std::size_t* out_len) {
  if (!s.ssl || !buf || buf_len == 0) return ERR_SSL_WRITE;
  int rc = write_request(s, request, "ssl_get_page:");
  if (rc != 0) return rc;
  std::string got;
  rc = read_response(s, got, "ssl_get_page:");
  if (rc != 0) return rc;
  if (out_len) *out_len = got.size();
  if (got.size() > buf_len) {
    LOGW("ssl_get_page: buffer too small, buffer length %zu, page length %zu\n", buf_len, got.size());
    return ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buf, got.data(), got.size());
  if (got.size() < buf_len) buf[got.size()] = '\0';
  return 0;
}

int ssl_get_page_auto_malloc(l3vpn_session& s, std::string_view request, std::string& out) {
  out.clear();
  if (!s.ssl) {
    LOGE("ssl_get_page_auto_malloc: it seems sess.ssl is null, exit\n");
    return ERR_SSL_WRITE;
  }
  if (request_printing_enabled()) LOGI("ssl_get_page_auto_malloc: %.*s\n", static_cast<int>(request.size()), request.data());
  int rc = write_request(s, request, "ssl_get_page2:");
  if (rc == 0) rc = read_response(s, out, "ssl_get_page2:");
  if (rc != 0) {
    out.clear();
    out.shrink_to_fit();
  }
  return rc;
}

std::string download_cookie_line(const l3vpn_session& s) {
  std::string cookie = header_safe(field_view(s.cookie));
  std::string cs = header_safe(field_view(s.login.client_security));
  if (!cs.empty())
    return "Cookie: VOStandalone=true;" + cookie + ";NSCOOKIE%3Blocalhost%3B%2F%3BVO_CLIENTSEC=" + cs +
           "%3B%3B; VOsession=0\r\n";
  return "Cookie: VOStandalone=true;" + cookie + "\r\n";
}

int download_page(l3vpn_session& s, std::string_view path, std::string& out) {
  out.clear();
  if (path.empty()) {
    LOGE("download_page: sess is null. return.\n");
    return ERR_GENERIC;
  }
  std::string req = "GET " + header_safe(path) + " HTTP/1.1\r\n" + host_header(s, true) + "\r\n";
  if (s.cookie[0]) req += download_cookie_line(s);
  req += "\r\n";
  LOGI("download_page: req: GET %s HTTP/1.1\r\n%s", header_safe(path).c_str(), host_header(s, true).c_str());
  int rc = ssl_get_page_auto_malloc(s, req, out);
  if (rc != 0) LOGW("login to vpn server failed, failed to get %s\n", header_safe(path).c_str());
  return rc;
}
