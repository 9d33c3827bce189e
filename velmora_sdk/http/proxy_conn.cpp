// CONNECT through the outside proxy with Basic and NTLM authentication.
#include "http/proxy_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "http/client_parts.h"
#include "http/http_text.h"
#include "http/ntlm.h"
#include "http/proxy_text.h"
#include "l3vpn.h"
#include "log.h"
#include "login_records.h"
#include "session/seams.h"
#include "text_util.h"
#include "vpn_errors.h"

using namespace velmora::https;

namespace velmora::proxy {

namespace {

// Each credential text is cut to at most 256 bytes by cut(). This holds both when the application
// sets it and when the callback answers.
constexpr std::size_t kCredentialMax = 256;
// Length kept of the unresolved host name when it stands in for the dotted address in host_text.
constexpr std::size_t kHostTextMax = 63;
// Reply caps for each exchange. A longer reply is cut to its cap and the rest is drained, so the
// status line at its start is still read.
constexpr std::size_t kFirstReplyCap = 2047;
constexpr std::size_t kBasicReplyCap = 1023;
constexpr std::size_t kNtlmReplyCap = 4095;
// Discarded bytes are read in pieces of at most 256. The read buffer of http_get_page holds
// sixteen pieces, 4096 bytes.
constexpr std::size_t kDrainPiece = 256;
// Used when the caller's connect_ms, or the seam's read time-out, is 0 or less.
constexpr int kDefaultConnectMs = 75000;
constexpr int kDefaultReadMs = 90000;

// Filled in the order user, password, domain; the callback's password2 lands in domain.
struct Credentials {
  std::string user, password, domain;
};

// The process-wide settings; every read and write holds the mutex.
struct Settings {
  // The enabled value as given; get_outside_proxy hands out address and port only when it is 1.
  int kind = 0;
  std::uint32_t address = 0;  // network order; 0 when the name did not resolve
  std::uint16_t port = 0;     // host order
  std::string host_name;      // as given, for a later resolve
  std::string host_text;      // dotted address
  Credentials cred;
};

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
Settings& settings() {
  static Settings s;
  return s;
}

// A copy taken under the lock. The connection code never holds the mutex across network waits and
// works from one consistent set of fields.
Settings snapshot() {
  std::lock_guard<std::mutex> g(settings_mutex());
  return settings();
}

void store_credentials(const Credentials& c) {
  std::lock_guard<std::mutex> g(settings_mutex());
  settings().cred = c;
}

// strnlen stops at max, so text needs no terminator within its first max bytes; null gives an
// empty string.
std::string cut(const char* text, std::size_t max) {
  if (!text) return {};
  return std::string(text, strnlen(text, max));
}

// Read on each call, so a change to the seam applies to the next reply.
int read_ms() {
  const int v = velmora::seams().http.read_timeout_ms.load();
  return v > 0 ? v : kDefaultReadMs;
}

// A new TCP connection to the proxy, or an error code.
int open_to_proxy(l3vpn_session& s, const Settings& p, int connect_ms, const char* who, UniqueFd& out) {
  UniqueFd fd = new_tcp_socket(AF_INET);
  if (!fd) {
    LOGE("%s: create socket failed, error %d\n", who, errno);
    return ERR_SOCKET_CREATE;
  }
  LOGD("%s: create socket %d\n", who, fd.get());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = p.address;
  a.sin_port = htons(p.port);
  // The deadline is the caller's connect_ms, or 75 s when that is 0 or less.
  const int rc = timed_connect(&s, nullptr, fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a,
                               connect_ms > 0 ? connect_ms : kDefaultConnectMs);
  if (rc != 0) {
    LOGD("%s: connect failed, error %d\n", who, rc);
    // A stop request passes through as ERR_INTERRUPTED; every other connect failure becomes
    // ERR_SOCKET_CONNECT. out is set only on success.
    return rc == ERR_INTERRUPTED ? rc : ERR_SOCKET_CONNECT;
  }
  out = std::move(fd);
  return 0;
}

// Raises VPN_CB_PROXY_AUTH and stores the answer. 0 or ERR_LOGIN_INPUT.
int ask_proxy_credentials(const Settings& p) {
  ProxyAuthInput in;
  copy_field(in.host_port, p.host_text + ":" + std::to_string(p.port));
  LoginInput answer{};
  int len = static_cast<int>(sizeof answer);
  const int rc = vpncallback(VPN_CB_PROXY_AUTH, 0, &in, static_cast<int>(sizeof in), &answer, &len);
  // An application that returns 0 without writing a user has not answered.
  if (rc != 0 || len <= 0 || answer.user[0] == '\0') {
    LOGE("proxy auth callback isn't prcessed by upper layer.\n");
    return ERR_LOGIN_INPUT;
  }
  // The answer's password2 becomes the domain, and each text is cut to 256 bytes.
  store_credentials({cut(answer.user, kCredentialMax), cut(answer.password, kCredentialMax),
                     cut(answer.password2, kCredentialMax)});
  return 0;
}

// Basic authentication opens one new connection per attempt, with at most two attempts. It tries
// the stored credentials first; after a 407 they are cleared and the application is asked once.
// With no stored password at the start, the application is asked at once, and a 407 then ends the
// loop.
int basic_auth(l3vpn_session& s, std::string_view gw_host, int gw_port, int connect_ms) {
  bool asked = false;
  for (;;) {
    Settings p = snapshot();
    if (p.cred.password.empty() && !asked) {
      const int rc = ask_proxy_credentials(p);
      if (rc != 0) return rc;
      asked = true;
      p = snapshot();
    }
    // Both parts whole: up to 256 + 1 + 256 characters.
    const std::string token = base64_encode(p.cred.user + ":" + p.cred.password);
    const std::string req = connect_request(gw_host, gw_port, "Basic", token);
    UniqueFd fd;
    int rc = open_to_proxy(s, p, connect_ms, "basic_auth", fd);
    if (rc != 0) return rc;
    std::string reply;
    rc = http_get_page(&s, fd.get(), req, kBasicReplyCap, reply);
    // ERR_BUFFER_TOO_SMALL still leaves the reply's start, with its status line, in reply.
    if (rc != 0 && rc != ERR_BUFFER_TOO_SMALL) {
      LOGE("%s: send request to proxy failed, error %d\n", "basic_auth", rc);
      return rc;
    }
    LOGD("proxy server response:\n%s\n", reply.c_str());
    const int status = http_status_code(reply);
    if (status == 200) {
      LOGI("proxy server connect success\n");
      // The session takes ownership of the descriptor; on every other return UniqueFd closes it.
      s.tls_socket = fd.release();
      return 0;
    }
    if (status == 407 && !asked) {
      // Emptying the credentials makes the next pass ask the application.
      store_credentials({});
      continue;
    }
    LOGE("proxy server auth failed\n");
    return ERR_PROXY_AUTH;
  }
}

// NTLM runs at most four rounds, each on a new connection. With stored credentials it tries v1,
// then v2 after a 407. Then it clears the credentials, asks the application, and tries v1 then v2
// again. With no stored password at the start, only the last two rounds run. A 407 after v2 with
// asked credentials, or any status other than 200 or 407, ends in ERR_PROXY_AUTH.
int ntlm_auth(l3vpn_session& s, std::string_view gw_host, int gw_port, int connect_ms) {
  bool asked = false, v2 = false;
  for (int attempt = 1;; ++attempt) {
    LOGE("do ntlm auth, loop %d\n", attempt);
    if (snapshot().cred.password.empty() && !asked) {
      // Cleared before asking, so nothing of the old credentials remains if the callback fails.
      store_credentials({});
      const int rc = ask_proxy_credentials(snapshot());
      if (rc != 0) return rc;
      asked = true;
      // New credentials start again from NTLMv1.
      v2 = false;
    }
    const Settings p = snapshot();
    std::unique_ptr<ntlm::ntlm_context> ctx;
    std::string negotiate;
    if (ntlm::ntlm_build_negotiate(&ctx, p.cred.domain, p.cred.user, p.cred.password, negotiate) != 0 ||
        negotiate.empty()) {
      LOGE("%s: build negotiate msg failed, error %d\n", "ntlm_auth", 1);
      return 1;
    }
    UniqueFd fd;
    int rc = open_to_proxy(s, p, connect_ms, "ntlm_auth", fd);
    if (rc != 0) return rc;
    std::string reply;
    rc = http_get_page(&s, fd.get(), connect_request(gw_host, gw_port, "NTLM", negotiate), kNtlmReplyCap, reply);
    if (rc != 0 && rc != ERR_BUFFER_TOO_SMALL) {
      LOGE("%s: send request to proxy failed, error %d\n", "ntlm_auth", rc);
      return rc;
    }
    LOGD("proxy server response:\n%s\n", reply.c_str());
    // The NEGOTIATE must draw a 407 carrying the challenge; even a 200 here counts as failure.
    if (http_status_code(reply) != 407) {
      LOGE("proxy server negotiate failed\n");
      return ERR_PROXY_AUTH;
    }
    int scheme = 0;
    std::string challenge;
    if (parse_proxy_authenticate(reply, true, scheme, challenge) != 0) {
      LOGE("%s: parse challenge msg failed, error %d\n", "ntlm_auth", 1);
      return ERR_PROXY_AUTH;
    }
    LOGI("try ntlm v%s\n", v2 ? "2" : "1");
    std::string auth;
    rc = ntlm::ntlm_build_auth_response(ctx.get(), challenge, v2 ? 2 : 1, auth);
    // The context's copy of the credentials is dropped as soon as the response is built.
    ctx.reset();
    if (rc != 0) {
      LOGE("%s: build ntlm auth response failed\n", "ntlm_auth");
      return ERR_PROXY_AUTH;
    }
    // The AUTHENTICATE goes on the same connection that carried the challenge, since NTLM
    // authenticates the connection. The drain in http_get_page keeps that connection in step after
    // a long first reply.
    rc = http_get_page(&s, fd.get(), connect_request(gw_host, gw_port, "NTLM", auth), kNtlmReplyCap, reply);
    if (rc != 0 && rc != ERR_BUFFER_TOO_SMALL) {
      // Failures of this second exchange all become ERR_PROXY_AUTH, unlike those of the first.
      LOGD("%s: send request to proxy failed, error %d\n", "ntlm_auth", rc);
      return ERR_PROXY_AUTH;
    }
    const int status = http_status_code(reply);
    if (status == 200) {
      s.tls_socket = fd.release();
      return 0;
    }
    fd.reset();
    if (status == 407 && (!asked || !v2)) {
      // Stored credentials are cleared only after v2 has also failed with them, so the next pass
      // asks the application.
      if (!asked && v2) store_credentials({});
      v2 = true;
      continue;
    }
    LOGE("proxy server auth failed\n");
    return ERR_PROXY_AUTH;
  }
}

}  // namespace

// Reads until reply holds the head plus Content-Length bytes, or up to cap bytes while no head has
// been seen. One deadline, taken after the send, covers the whole reply.
int http_get_page(const l3vpn_session* s, int fd, std::string_view request, std::size_t cap, std::string& reply) {
  reply.clear();
  if (!request.empty()) {
    const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request.size())) {
      LOGE("send fail, ret: %d, errno: %d\n", static_cast<int>(n), errno);
      return ERR_SOCKET_SEND;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(read_ms());
  // Until the head's end is found, reads may fill reply up to cap.
  std::uint64_t expected = cap;
  bool head_seen = false;
  char buf[kDrainPiece * 16];
  auto read_some = [&](std::size_t want, std::size_t& got) -> int {
    const int w = wait_fd(s, nullptr, fd, POLLIN, ms_left(deadline));
    // -2 from wait_fd is the session's stop request.
    if (w == -2) return ERR_INTERRUPTED;
    if (w <= 0) {
      LOGE("read failed, ret: %d, errno: %d\n", w, ETIMEDOUT);
      return ERR_SOCKET_READ;
    }
    const ssize_t n = recv(fd, buf, want, 0);
    if (n < 0) {
      // EINTR and EAGAIN count as a read of zero bytes; the loop waits again until the deadline.
      if (errno == EINTR || errno == EAGAIN) {
        got = 0;
        return 0;
      }
      LOGE("read failed, ret: %d, errno: %d\n", static_cast<int>(n), errno);
      return ERR_SOCKET_READ;
    }
    if (n == 0) {
      LOGE("http_get_page: server close connection\n");
      return ERR_SOCKET_CLOSE;
    }
    got = static_cast<std::size_t>(n);
    return 0;
  };
  while (reply.size() < expected) {
    // Never more than the buffer holds, nor more than is still missing from expected.
    const std::size_t want = std::min<std::uint64_t>(expected - reply.size(), sizeof buf);
    std::size_t got = 0;
    if (const int rc = read_some(want, got); rc != 0) return rc;
    reply.append(buf, got);
    if (head_seen) continue;
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    head_seen = true;
    const std::size_t head_len = end + 4;
    std::uint64_t body = 0;
    // A missing or unreadable Content-Length means no body, so expected is then the head alone.
    if (http_content_length(std::string_view(reply).substr(0, head_len), body) != ContentLength::OK) body = 0;
    expected = head_len + body;
    LOGD("http_get_page: total length: [%u]\n", static_cast<unsigned>(expected));
    // For example, cap 1023, a 200-byte head and Content-Length 2000 give expected 2200. reply
    // holds at most 1023 bytes, so at least 1177 more are read into buf and discarded.
    if (expected > cap) {
      LOGW("http_get_page: buffer too small, buffer length %u, page length %u\n", static_cast<unsigned>(cap),
           static_cast<unsigned>(expected));
      // A body over HTTP_MAX_BODY is not drained, and the call fails with 1.
      if (expected - head_len > HTTP_MAX_BODY) {
        LOGE("http_get_page: dummy read failed\n");
        return 1;
      }
      std::uint64_t left = expected - reply.size();
      if (reply.size() > cap) reply.resize(cap);
      while (left > 0) {
        std::size_t n = 0;
        if (read_some(static_cast<std::size_t>(std::min<std::uint64_t>(left, kDrainPiece)), n) != 0) {
          LOGE("http_get_page: dummy read failed\n");
          return 1;
        }
        left -= n;
      }
      return ERR_BUFFER_TOO_SMALL;
    }
  }
  return 0;
}

// A resolver in the seams, when set, replaces getaddrinfo. Either way the first AF_INET address
// wins, in network order, and 0 means none.
std::uint32_t resolve_proxy_ipv4(const std::string& name) {
  if (name.empty()) return 0;
  if (auto& r = velmora::seams().http.resolver) {
    std::vector<sockaddr_storage> found;
    if (r(name, found) != 0) return 0;
    for (const auto& ss : found)
      if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> own(res, freeaddrinfo);
  for (const addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  return 0;
}

void reset_outside_proxy() {
  std::lock_guard<std::mutex> g(settings_mutex());
  settings() = Settings{};
}

int proxy_connect(l3vpn_session& s, std::string_view gw_host, int gw_port, int connect_ms) {
  Settings p = snapshot();
  LOGI("connecting to proxy server %s:%u\n", p.host_text.c_str(), static_cast<unsigned>(p.port));
  if (p.address == 0) {
    // The name did not resolve when it was set: try once more, and never
    // connect to 0.0.0.0.
    const std::uint32_t a = resolve_proxy_ipv4(p.host_name);
    if (a == 0) {
      LOGE("proxy_connect: cannot resolve the proxy host\n");
      return ERR_UNKNOWN_HOST;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    {
      std::lock_guard<std::mutex> g(settings_mutex());
      // Written back only if no other host was set meanwhile, so a stale result never overwrites
      // newer settings.
      if (settings().host_name == p.host_name) {
        settings().address = a;
        settings().host_text = text;
      }
    }
    p.address = a;
    p.host_text = text;
  }
  UniqueFd fd;
  int rc = open_to_proxy(s, p, connect_ms, "proxy_connect", fd);
  if (rc != 0) return rc;
  LOGI("build proxy auth req server:port %s:%u\n", header_safe(gw_host).c_str(), static_cast<unsigned>(gw_port));
  std::string reply;
  // The first CONNECT carries no credentials; only a 407 leads to authentication.
  rc = http_get_page(&s, fd.get(), connect_request(gw_host, gw_port), kFirstReplyCap, reply);
  if (rc != 0 && rc != ERR_BUFFER_TOO_SMALL) {
    LOGD("%s: send request to proxy server failed, error %d\n", "proxy_connect", rc);
    return rc;
  }
  const int status = http_status_code(reply);
  if (status == 200) {
    LOGI("proxy server authentication is not required\n");
    s.tls_socket = fd.release();
    return 0;
  }
  if (status != 407) {
    LOGE("proxy server return code is not 200 or 407\n");
    return ERR_PROXY_AUTH;
  }
  // Authentication opens its own connections, so this one is closed.
  fd.reset();
  LOGI("Proxy server authentication required\n");
  int scheme = 0;
  std::string unused;
  if (parse_proxy_authenticate(reply, false, scheme, unused) != 0) {
    LOGD("%s: cannot parse proxy response, error %d\n", "proxy_connect", 1);
    return 1;
  }
  // Any scheme other than Basic is taken as NTLM.
  rc = scheme == kSchemeBasic ? basic_auth(s, gw_host, gw_port, connect_ms)
                              : ntlm_auth(s, gw_host, gw_port, connect_ms);
  LOGI("connect to proxy server %s:%u %s\n", p.host_text.c_str(), static_cast<unsigned>(p.port),
       rc == 0 ? "success" : "failed");
  // Every failure of the authentication path, including ERR_LOGIN_INPUT and socket errors, is
  // reported as ERR_PROXY_AUTH.
  return rc == 0 ? 0 : ERR_PROXY_AUTH;
}

}  // namespace velmora::proxy

// ---------------------------------------------------------------- entry points

int varlo_vpn_set_outside_proxy(int enabled, const char* host, int port, const char* user, const char* password,
                                const char* domain) {
  using velmora::proxy::Settings;
  Settings next;
  next.kind = enabled;
  // Disabled or invalid input clears the settings and returns 0.
  if (!host || host[0] == '\0' || port <= 0 || port > 65535 || enabled == 0) {
    LOGI("sset outside proxy to empty\n");
    std::lock_guard<std::mutex> g(velmora::proxy::settings_mutex());
    velmora::proxy::settings() = Settings{};
    return 0;
  }
  next.cred = {velmora::proxy::cut(user, velmora::proxy::kCredentialMax),
               velmora::proxy::cut(password, velmora::proxy::kCredentialMax),
               velmora::proxy::cut(domain, velmora::proxy::kCredentialMax)};
  next.host_name = velmora::proxy::cut(host, 255);
  next.port = static_cast<std::uint16_t>(port);
  // Settings are stored even when the name does not resolve; proxy_connect then tries again.
  next.address = velmora::proxy::resolve_proxy_ipv4(next.host_name);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &next.address, text, sizeof text);
  // When the name is unresolved, the host text shows the name cut to 63 characters.
  next.host_text = next.address != 0 ? std::string(text) : next.host_name.substr(0, velmora::proxy::kHostTextMax);
  LOGI("resolved proxy host %s/%s\n", text, text);
  const bool resolved = next.address != 0;
  {
    std::lock_guard<std::mutex> g(velmora::proxy::settings_mutex());
    velmora::proxy::settings() = next;
  }
  // An enabled value other than 1 is stored, but the call returns 1.
  if (enabled != 1) return 1;
  if (!resolved) {
    LOGE("cannot resolve the outside proxy host\n");
    return 1;
  }
  LOGI("set outside proxy to %s:%d\n", text, port);
  return 0;
}

// Returns kind. Address and port are written only when kind is 1, and null pointers are skipped.
int get_outside_proxy(std::uint32_t* address, std::uint16_t* port) {
  std::lock_guard<std::mutex> g(velmora::proxy::settings_mutex());
  const auto& p = velmora::proxy::settings();
  if (p.kind == 1) {
    if (address) *address = p.address;
    if (port) *port = p.port;
  }
  return p.kind;
}
