// The TLS side of the HTTPS client: library set-up, the client context,
// one handshake, and the one place that frees the session's connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "http/client_parts.h"
#include "http/common.h"
#include "http/tls_objects.h"
#include "log.h"
#include "text_util.h"
#include "tunnel/traffic_counters.h"

using velmora::field_view;
using velmora::tls::UniqueSsl;
using velmora::tls::UniqueSslCtx;
using namespace velmora::https;

namespace {

constexpr int kHandshakeTimeoutMs = 60000;
constexpr int kFirstConnectSeconds = 15;  // the bounded TCP try before one without a time-out
// The traffic a connection set-up adds to the counters: the TCP set-up, and
// the handshake.
constexpr std::size_t kTcpSetupSent = 90, kTcpSetupReceived = 45;
constexpr std::size_t kHandshakeSent = 620, kHandshakeReceived = 1100;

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

// A client context that speaks exactly one protocol version. TLS 1.0 needs
// security level 0 with this library; that is set on this context only.
UniqueSslCtx make_client_ctx(int version) {
  UniqueSslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_security_level(ctx.get(), version < TLS1_2_VERSION ? 0 : 1);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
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
int run_handshake(l3vpn_session& s, SSL* ssl, int fd) {
  set_blocking(fd, false);
  auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  int rc;
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) {
      rc = 0;
      break;
    }
    int e = SSL_get_error(ssl, r);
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

// Counts the traffic of a connection set-up step (not for the dummy device).
void count_setup_traffic(const l3vpn_session& s, std::size_t sent, std::size_t received) {
  if (is_dummy_device(s)) return;
  traffic_count_sent(sent);
  traffic_count_received(received);
}

// The TCP connect before a handshake: a bounded try, then one without a
// time-out (only one try for the configuration download's session).
int connect_for_handshake(l3vpn_session& s) {
  int rc = sock_connect(s, kFirstConnectSeconds);
  if (rc == 0) return 0;
  if (s.conn_timeout[0] == kQuickConnectSeconds) {
    LOGI("The sock connect is download config file, do once sock connect.\n");
    return rc;
  }
  if (rc == ERR_INTERRUPTED || stopped(s)) return ERR_INTERRUPTED;
  // A proxy that refused the credentials, or asked for a scheme we do not
  // know, answers the same again: only a TCP failure is worth a second try.
  if (rc == ERR_PROXY_AUTH || rc == ERR_UNKNOWN_HOST || rc == 1) return rc;
  return sock_connect(s, 0);
}

// A connection being set up: owned here until the session takes it.
struct PendingTls {
  UniqueSslCtx ctx;
  UniqueSsl ssl;
  bool verifying = false;  // the gateway's certificate and name are checked
};

// Checks the gateway's certificate against the session's CA file, and its
// name: the domain when set, else the host. False when the CA file cannot
// be loaded.
bool set_up_verification(const l3vpn_session& s, PendingTls& tls) {
  LOGI("the ca certificate path: %s\n", s.ca_path);
  if (SSL_CTX_load_verify_locations(tls.ctx.get(), s.ca_path, nullptr) != 1) {
    LOGE("SSL_CTX_load_verify_server_cert_locations failure\n");
    return false;
  }
  SSL_set_verify(tls.ssl.get(), SSL_VERIFY_PEER, nullptr);
  std::string name = s.domain[0] ? std::string(field_view(s.domain)) : std::string(field_view(s.host));
  X509_VERIFY_PARAM* vp = SSL_get0_param(tls.ssl.get());
  in6_addr tmp6;
  in_addr tmp4;
  if (inet_pton(AF_INET, name.c_str(), &tmp4) == 1 || inet_pton(AF_INET6, name.c_str(), &tmp6) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
  else X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
  tls.verifying = true;
  return true;
}

// A client connection of one protocol version on the session's socket, with
// the session's client certificate. 0 or ERR_NO_MEMORY.
int prepare_tls(l3vpn_session& s, int version, PendingTls& tls) {
  tls.ctx = make_client_ctx(version);
  tls.ssl.reset(tls.ctx ? SSL_new(tls.ctx.get()) : nullptr);
  if (!tls.ssl) {
    LOGE("cannot connect to vpn server, ssl error :%lu\n", ERR_get_error());
    return ERR_NO_MEMORY;
  }
  SSL* ssl = tls.ssl.get();
  if (s.client_cert && s.client_key) {
    // The session keeps its own references: every handshake of the
    // tunnel's life presents the same certificate.
    SSL_use_certificate(ssl, s.client_cert);
    SSL_use_PrivateKey(ssl, s.client_key);
    if (s.client_chain) SSL_set1_chain(ssl, s.client_chain);
  }
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  SSL_set_fd(ssl, s.tls_socket.get());
  SSL_CTX_set_client_cert_cb(tls.ctx.get(), on_cert_request);
  if ((s.flags & VPN_FLAG_VERIFY_SERVER) && s.ca_path[0] && !set_up_verification(s, tls)) return ERR_NO_MEMORY;
  return 0;
}

// The error of a failed handshake: the certificate check's when that is
// what failed.
int handshake_error(const PendingTls& tls, int rc) {
  long vr = tls.verifying ? SSL_get_verify_result(tls.ssl.get()) : X509_V_OK;
  if (tls.verifying && vr != X509_V_OK) {
    LOGE("server certificate verification failed: %s\n", X509_verify_cert_error_string(vr));
    return server_cert_error(vr);
  }
  return rc;
}

}  // namespace

namespace velmora::https {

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

// One handshake, with or without the marker hello. The connection is built
// on local owners and handed to the session only when it is up; every other
// exit frees it here.
int one_handshake(l3vpn_session& s, int version, bool ffff) {
  ffff = ffff || wants_ffff(s);
  for (;;) {
    if (stopped(s)) return ERR_INTERRUPTED;
    free_tls_bundle(s);
    s.tls_socket.close();
    int rc = connect_for_handshake(s);
    if (rc != 0) return rc;
    count_setup_traffic(s, kTcpSetupSent, kTcpSetupReceived);
    if (stopped(s)) return ERR_INTERRUPTED;
    if (ffff) {
      rc = send_specific_id(s);
      if (rc != 0) {
        s.tls_socket.close();
        return rc;
      }
      LOGI("send specific client hello successfully\n");
    }
    PendingTls tls;
    // Frees the half-made connection, then closes its socket.
    auto drop = [&](int code) {
      tls.ssl.reset();
      tls.ctx.reset();
      s.tls_socket.close();
      return code;
    };
    // The session takes the connection that is up.
    auto adopt = [&] {
      s.ctx = tls.ctx.release();
      s.ssl = tls.ssl.release();
      s.error = 0;
      return 0;
    };
    rc = prepare_tls(s, version, tls);
    if (rc != 0) return drop(rc);
    std::string at = gw_address_text(s);
    LOGI("ssl connecting to %s\n", at.c_str());
    rc = run_handshake(s, tls.ssl.get(), s.tls_socket.get());
    if (rc == ERR_INTERRUPTED) return drop(rc);
    if (!cert_was_requested(tls.ssl.get())) {
      if (rc != 0) return drop(handshake_error(tls, rc));
      LOGI("ssl connected to %s\n", at.c_str());
      count_setup_traffic(s, kHandshakeSent, kHandshakeReceived);
      return adopt();
    }
    // The gateway asked for a client certificate and none was attached.
    count_setup_traffic(s, kHandshakeSent, kHandshakeReceived);
    if (stopped(s)) return drop(ERR_INTERRUPTED);
    if ((s.flags & VPN_FLAG_LOGGED_IN) && s.cookie[0] && !ffff) {
      // A logged-in session's gateway may want the marker hello first.
      LOGI("ssl connect test: client will do FFFFFF\n");
      drop(0);
      s.error = 0;
      ffff = true;
      continue;
    }
    LOGI("ssl connect test: aaa_client_cert=%d, send_specific_id=%d.\n", 1, ffff ? 1 : 0);
    if (rc == 0) {
      LOGI("ssl connected to %s\n", at.c_str());
      return adopt();
    }
    // Asked for a certificate we do not have, and refused the handshake: the
    // certificate is what is missing, and a protocol fall-back would not
    // help. (A certificate that was attached but refused fails like any
    // other handshake, above.)
    return drop(ERR_CLIENT_CERT_REQUIRED);
  }
}

}  // namespace velmora::https

void free_tls_bundle(l3vpn_session& s, TlsTeardown how) {
  const bool at_end = how == TlsTeardown::notify_peer;
  if (s.ssl) {
    // The record never holds a freed pointer: it is cleared first.
    UniqueSsl ssl(std::exchange(s.ssl, nullptr));
    if (at_end) {
      // Never wait for the peer here: the connection may be dead.
      int fd = s.tls_socket.get();
      if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
      }
      LOGD("before SSL_shutdown\n");
      SSL_shutdown(ssl.get());
      LOGD("before SSL_free\n");
    }
    ssl.reset();
    if (at_end) LOGD("after SSL_free\n");
  } else if (at_end) {
    LOGD("vpn->sess.ssl is null\n");
  }
  if (s.ctx) {
    UniqueSslCtx ctx(std::exchange(s.ctx, nullptr));
    if (at_end) LOGD("before SSL_CTX_free\n");
    ctx.reset();
    if (at_end) LOGD("after SSL_CTX_free\n");
  } else if (at_end) {
    LOGD("vpn->sess.ctx is null\n");
  }
}
