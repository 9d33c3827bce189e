// The HTTPS client's core: resolving the gateway (with the address race),
// the connect with its protocol fall-back, the request/response exchanges and
// their test hooks. The TCP, TLS, address and certificate parts are in the
// other files of http/.
#include "http/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "http/client_parts.h"
#include "log.h"
#include "session/seams.h"
#include "text_util.h"
#include "tunnel/traffic_counters.h"
#include "unique_fd.h"

using velmora::copy_field;
using velmora::field_view;
using velmora::header_safe;
using velmora::HttpFrame;
using namespace velmora::https;

namespace {

constexpr int kProbeTimeoutMs = 8000;
constexpr int kRaceWaitMs = 10000;
constexpr int kReadTimeoutMs = 90000;  // request/response exchanges only
constexpr const char* kPrintRequestFile = "/var/log/Velmora/EnablePrintRequest";

// A time-out of the seams table, or the product's when none is set.
int seam_or(const std::atomic<int>& v, int product_ms) {
  int ms = v.load(std::memory_order_relaxed);
  return ms > 0 ? ms : product_ms;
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
      if (!is_dummy_device(s)) traffic_count_received(static_cast<std::size_t>(n));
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
  if (!is_dummy_device(s)) traffic_count_sent(req.size());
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

namespace {
constexpr unsigned kHttpsPort = 443;             // the port the Host header leaves out
constexpr std::size_t kPrintSwitchReadMax = 36;  // the switch file is read this far
}  // namespace

std::string host_header(const l3vpn_session& s, bool use_domain) {
  std::string name = header_safe(use_domain && s.domain[0] ? field_view(s.domain) : field_view(s.host));
  unsigned port = gw_port(s);
  if (port == kHttpsPort) return "Host: " + name;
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
  char buf[kPrintSwitchReadMax + 1] = {};
  ssize_t n = read(fd.get(), buf, kPrintSwitchReadMax);
  if (n < 0) n = 0;
  buf[n] = '\0';
  LOGD("get EnablePrintRequest from local file success:%s. len:%d\n", buf, static_cast<int>(n));
  LOGD("Velmora client get EnablePrintRequest finish\n");
  return n == 4 && std::memcmp(buf, "4417", 4) == 0;
}

namespace {

constexpr std::size_t kMaxRacedAddresses = 3;

// Starts one probe per address, for at most the first three.
std::vector<std::thread> start_probes(const std::shared_ptr<Race>& race, const std::string& name,
                                      const std::vector<sockaddr_storage>& addrs, int probe_ms) {
  LOGI("init thread begin\n");
  std::vector<std::thread> threads;
  static const char* const ordinal[kMaxRacedAddresses] = {"first", "second", "third"};
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i == kMaxRacedAddresses) {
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
  return threads;
}

// Waits until a probe wins, the wait ends or the session is stopped. True
// when stopped.
bool wait_for_winner(const l3vpn_session& s, Race& race, int wait_ms) {
  LOGI("set_host_ip: start to wait for getting the available ip\n");
  std::unique_lock<std::mutex> l(race.mu);
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (race.wanted && Clock::now() < deadline) {
    if (stopped(s)) return true;
    auto slice = std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now());
    race.cv.wait_for(l, slice);
  }
  return false;
}

// Probes up to three addresses at once and stores the first that accepts a
// TCP connection. Each call has its own race state; its threads share it and
// are joined before this call returns.
int race_addresses(l3vpn_session& s, const std::string& name, const std::vector<sockaddr_storage>& addrs,
                   int probe_ms, int wait_ms) {
  auto race = std::make_shared<Race>();
  std::vector<std::thread> threads = start_probes(race, name, addrs, probe_ms);
  bool interrupted = wait_for_winner(s, *race, wait_ms);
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

}  // namespace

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
  return race_addresses(s, name, addrs, probe_ms, wait_ms);
}

// ---------------------------------------------------------------- connect

int connect_to_server(l3vpn_session& s) {
  tls_library_init();
  std::string at = gw_address_text(s);
  LOGI("connect to server [%s]\n", at.c_str());
  // TLS 1.2, then TLS 1.0 twice.
  static const int versions[] = {TLS1_2_VERSION, TLS1_VERSION, TLS1_VERSION};
  int rc = ERR_SSL_CONNECT;
  for (int version : versions) {
    if (stopped(s)) {
      rc = ERR_INTERRUPTED;
      break;
    }
    LOGI("connecting to %s\n", at.c_str());
    s.error = 0;
    rc = one_handshake(s, version, false);
    LOGI("get ssl connect ,ret=%d\n", rc);
    if (rc == 0 && s.ssl && field_view(s.cookie).size() > 13 && is_sslhandshake_need_FFFF(s)) {
      LOGI("is_sslhandshake_need_FFFF is 1, we have to try again using FFFF\n");
      rc = one_handshake(s, version, true);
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
  free_tls_bundle(s);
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

// ---------------------------------------------------------------- exchanges

int ssl_get_page(l3vpn_session& s, std::string_view request, char* buf, std::size_t buf_len,
                 std::size_t* out_len) {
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
  if (request_printing_enabled())
    LOGI("ssl_get_page_auto_malloc: %.*s\n", static_cast<int>(request.size()), request.data());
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
