// The TCS side channel and host resolution over it (see tcs_channel.h).
#include "resources/tcs_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/common.h"
#include "log.h"
#include "text_util.h"
#include "vpn_errors.h"

namespace velmora {

namespace {

// A limit on the total time of one read_exact call, across all its one-second slices.
constexpr int kTcsReadTimeoutS = 30;

// Empties the owning members of a copy that still points at another
// session's objects.
void forget_owned(l3vpn_session& s) {
  // Overwrites the handles without releasing them. After this, releasing the copy cannot free the
  // other session's objects.
  s.tls_socket.set(-1);
  s.ssl = nullptr;
  s.ctx = nullptr;
  s.client_cert = nullptr;
  s.client_key = nullptr;
  s.client_chain = nullptr;
  s.cert_data = nullptr;
  s.cert_data_size = 0;
}

bool stop_seen(const l3vpn_session& s) {
  // A stop requested either on the copy or on the live session ends a wait.
  return s.manually_stop.load() != 0 || l3vpn_instance().sess.manually_stop.load() != 0;
}

int write_all(l3vpn_session& s, const void* p, std::size_t n) {
  if (!s.ssl) return ERR_SSL_WRITE;
  // Clearing the error queue makes a later query reflect this write alone. A short write counts as
  // a failure.
  ERR_clear_error();
  return SSL_write(s.ssl, p, static_cast<int>(n)) == static_cast<int>(n) ? 0 : ERR_SSL_WRITE;
}

// Reads exactly n bytes, waiting in one-second slices (stop, time-out).
int read_exact(l3vpn_session& s, std::uint8_t* p, std::size_t n) {
  if (!s.ssl) return ERR_SSL_READ;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTcsReadTimeoutS);
  std::size_t got = 0;
  while (got < n) {
    if (stop_seen(s)) return ERR_INTERRUPTED;
    // TLS may hold decrypted bytes that poll cannot see, so the socket is polled only when nothing
    // is pending. The stop flag and the deadline are checked on each slice, and an EINTR counts as
    // an empty slice.
    if (SSL_pending(s.ssl) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return ERR_SSL_READ;
      pollfd pf{s.tls_socket.get(), POLLIN, 0};
      int w = poll(&pf, 1, 1000);
      if (w < 0 && errno != EINTR) return ERR_SSL_READ;
      if (w <= 0) continue;
    }
    int r = SSL_read(s.ssl, p + got, static_cast<int>(n - got));
    if (r <= 0) {
      int e = SSL_get_error(s.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      return ERR_SSL_READ;
    }
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

// Reads the big-endian length from bytes 12 to 15, the reverse of tcs_head: 00 00 01 00 gives 256.
std::uint32_t payload_len(const std::uint8_t* h) {
  return static_cast<std::uint32_t>(h[12]) << 24 | static_cast<std::uint32_t>(h[13]) << 16 |
         static_cast<std::uint32_t>(h[14]) << 8 | h[15];
}

bool starts_ci(std::string_view t, std::string_view prefix) {
  if (t.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(t[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

// Byte 0 is the type, bytes 12 to 15 the big-endian length, and every other byte is zero. A length
// of 11 puts 0x0B in out[15].
void tcs_head(std::uint8_t (&out)[TCS_HEAD], std::uint8_t type, std::uint32_t len) {
  std::memset(out, 0, sizeof out);
  out[0] = type;
  out[12] = static_cast<std::uint8_t>(len >> 24);
  out[13] = static_cast<std::uint8_t>(len >> 16);
  out[14] = static_cast<std::uint8_t>(len >> 8);
  out[15] = static_cast<std::uint8_t>(len);
}

// Takes the live session if its cookie is set, otherwise the saved one if it is valid and has a
// cookie. With take_from, the bundle's TLS objects move into out and are cleared in the bundle, so
// only one owner remains. Without it, the certificate data is duplicated and the client
// certificate is loaded again for a new connection.
int copy_session(l3vpn_session& out, tcs_bundle* take_from) {
  l3vpn_data& vpn = l3vpn_instance();
  // Copies src and drops the pointers it holds to src's objects before
  // anything can free them through the copy; the certificate data is
  // duplicated while the source is still locked.
  bool no_memory = false;
  auto take = [&](const l3vpn_session& src) {
    out = src;
    forget_owned(out);
    if (!take_from && src.cert_data && src.cert_data_size > 0) {
      auto* own = static_cast<unsigned char*>(std::malloc(src.cert_data_size));
      if (!own) {
        no_memory = true;
        return;
      }
      std::memcpy(own, src.cert_data, src.cert_data_size);
      out.cert_data = own;
      out.cert_data_size = src.cert_data_size;
    }
  };
  bool have = false;
  {
    // The live session, under the lock that guards its texts.
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    if (vpn.sess.cookie[0]) {
      take(vpn.sess);
      have = true;
    }
  }
  if (!have) {
    auto& saved = l3vpn_saved();
    // Locks are taken in this order: the saved session's lock, then the text mutex.
    std::lock_guard<std::mutex> g(saved.lock);
    std::lock_guard<std::mutex> t(l3vpn_text_mutex());
    if (saved.valid && saved.sess.cookie[0]) {
      take(saved.sess);
      have = true;
    }
  }
  if (!have) {
    LOGE("session is invalid, cannot get session data\n");
    return ERR_SESSION_INVALID;
  }
  // Checked only after a source was found, since take sets no_memory only while copying.
  if (no_memory) return ERR_NO_MEMORY;
  // Resetting the stop flag keeps a stop on the source from ending the copy's first wait.
  out.manually_stop = 0;
  if (take_from) {
    l3vpn_session& b = take_from->sess;
    out.tls_socket.set(b.tls_socket.get());
    out.ssl = b.ssl;
    out.ctx = b.ctx;
    out.client_cert = b.client_cert;
    out.client_key = b.client_key;
    out.client_chain = b.client_chain;
    out.cert_data = b.cert_data;
    out.cert_data_size = b.cert_data_size;
    forget_owned(b);
    return 0;
  }
  if (out.cert_path[0] || out.cert_data_size > 0) {
    int r = load_client_certificate(out);
    // A certificate that fails to load is only logged; the copy is still returned.
    if (r != 0) LOGW("copy_session: client certificate not loaded, error %d\n", r);
  }
  return 0;
}

void release_session_copy(l3vpn_session& s) {
  free_tls_bundle(s);
  s.tls_socket.close();
  free_client_certificate(s);
  // The certificate fields are reset after freeing, so a later free of this copy's data is given a
  // null pointer.
  std::free(s.cert_data);
  s.cert_data = nullptr;
  s.cert_data_size = 0;
}

void free_bundle(tcs_bundle* b) {
  if (!b) return;
  release_session_copy(b->sess);
  delete b;
}

int varlo_vpn_tcs_connect(tcs_bundle_ptr& out) {
  // out is emptied first, so it holds a bundle only when every step succeeded.
  out.reset();
  tcs_bundle_ptr b(new (std::nothrow) tcs_bundle);
  if (!b) return ERR_NO_MEMORY;
  l3vpn_session& s = b->sess;
  int r = copy_session(s, nullptr);
  if (r != 0) return r;
  r = connect_to_server(s);
  if (r != 0) {
    LOGE("varlo_vpn_tcs_connect: connect to VPN server failed, error: %d", s.error.load());
    // The session's own error is preferred over the return code when it is set.
    return s.error.load() != 0 ? s.error.load() : r;
  }
  LOGI("varlo_vpn_tcs_connect: start...\n");
  const std::string host = host_header(s, true);
  const std::string cookie = header_safe(field_view(s.cookie));
  const std::string clientid = header_safe(field_view(s.clientid));
  const std::string req = "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\n" + host + "\r\nCookie: " + cookie +
                          "\r\nappid: RAZIRE\r\nclientid: " + clientid + "\r\nAppid:Farview\r\n\r\n";
  if (request_printing_enabled()) LOGI("varlo_vpn_tcs_connect: open tunnel req: [%s]\n", req.c_str());
  else
    LOGI(
        "varlo_vpn_tcs_connect: open tunnel req: GET %s/vpntunnel HTTP/1.1\r\n%s\r\nCookie len: %d\r\nappid: "
        "RAZIRE\r\nclientid: %s\r\nAppid:Farview\n",
        "/prx/000/http/localhost", host.c_str(), static_cast<int>(cookie.size()), clientid.c_str());
  char buf[8192];
  std::size_t n = 0;
  r = ssl_get_page(s, req, buf, sizeof buf - 1, &n);
  if (r == ERR_SSL_WRITE) {
    LOGE("varlo_vpn_tcs_connect: failed to write to ssl tunnel to open tunnel\n");
    return ERR_SSL_WRITE;
  }
  if (r != 0) {
    LOGE("varlo_vpn_tcs_connect: failed to recv response from server\n");
    return r;
  }
  std::string_view answer(buf, n);
  // A redirect means the gateway no longer accepts the session; any other status that is not 200
  // is a configuration error.
  if (starts_ci(answer, "HTTP/1.1 302 Redirect")) {
    LOGE("varlo_vpn_tcs_connect: invalid response [%.*s]\n", static_cast<int>(n), buf);
    return ERR_SESSION_INVALID;
  }
  if (!starts_ci(answer, "HTTP/1.1 200 OK")) {
    LOGE("varlo_vpn_tcs_connect: response is invalid:\n[%.*s]\n", static_cast<int>(n), buf);
    return ERR_L3VPN_GET_CONFIG;
  }
  std::uint8_t head[TCS_HEAD];
  // After the HTTP answer, a start head of length 0 is sent, and the reply head must carry the
  // same type.
  tcs_head(head, TCS_START, 0);
  if (write_all(s, head, sizeof head) != 0) {
    LOGE("varlo_vpn_tcs_connect: send request to start tcs failed\n");
    return ERR_SSL_WRITE;
  }
  if (read_exact(s, head, sizeof head) != 0 || head[0] != TCS_START) {
    LOGE("varlo_vpn_tcs_connect: failed to get response of start tcs\n");
    return ERR_SSL_READ;
  }
  out = std::move(b);
  return 0;
}

int varlo_vpn_resolve_host(tcs_bundle* bundle, const char* host, std::uint32_t* ipv4) {
  if (!host || !ipv4) return ERR_INVALID_PARAM;
  // The name must be at most TCS_NAME_MAX bytes; strnlen reads no more than one byte past that
  // limit.
  const std::size_t len = strnlen(host, TCS_NAME_MAX + 1);
  if (len > TCS_NAME_MAX) {
    LOGE("varlo_vpn_resolve_host: host name too long.\n");
    return ERR_INVALID_PARAM;
  }
  tcs_bundle_ptr own;
  // Without a bundle, a temporary one is connected for this one lookup and freed when own goes out
  // of scope.
  if (!bundle) {
    int r = varlo_vpn_tcs_connect(own);
    if (r != 0) {
      LOGE("varlo_vpn_resolve_host: connect to server failed, error: %d", r);
      return r;
    }
    bundle = own.get();
  }
  // The bundle lock keeps each request and its answer together when several threads share one
  // bundle.
  std::lock_guard<std::mutex> g(bundle->lock);
  l3vpn_session& s = bundle->sess;
  std::string msg(TCS_HEAD, '\0');
  std::uint8_t head[TCS_HEAD];
  tcs_head(head, TCS_RESOLVE, static_cast<std::uint32_t>(len));
  msg.assign(reinterpret_cast<const char*>(head), sizeof head);
  msg.append(host, len);
  if (write_all(s, msg.data(), msg.size()) != 0) {
    LOGE("varlo_vpn_resolve_host: failed to send request\n");
    return ERR_SSL_WRITE;
  }
  if (read_exact(s, head, sizeof head) != 0 || head[0] != TCS_RESOLVE) {
    LOGE("varlo_vpn_resolve_host: failed to get response\n");
    return ERR_SSL_READ;
  }
  // A payload the answer announces is taken off the stream, so the next
  // answer starts where it should.
  std::uint32_t extra = payload_len(head);
  if (extra > TCS_PAYLOAD_MAX) {
    LOGE("varlo_vpn_resolve_host: failed to get response\n");
    return ERR_SSL_READ;
  }
  std::uint8_t drop[1024];
  while (extra > 0) {
    std::size_t chunk = extra < sizeof drop ? extra : sizeof drop;
    if (read_exact(s, drop, chunk) != 0) {
      LOGE("varlo_vpn_resolve_host: failed to get response\n");
      return ERR_SSL_READ;
    }
    extra -= static_cast<std::uint32_t>(chunk);
  }
  // The four address bytes are copied as received, so *ipv4 holds them in wire order. Bytes 10, 0,
  // 0, 5 are logged as 10.0.0.5.
  std::memcpy(ipv4, head + 4, 4);
  LOGI("varlo_vpn_resolve_host: %.*s --> %d.%d.%d.%d\n", static_cast<int>(len), host, head[4], head[5], head[6],
       head[7]);
  return 0;
}

}  // namespace velmora
