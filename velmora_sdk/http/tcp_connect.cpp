// The TCP side of the HTTPS client: stoppable waits and connects, the
// gateway connect, and the marker hello sent ahead of some handshakes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include "http/client_parts.h"
#include "http/common.h"
#include "http/proxy_conn.h"
#include "log.h"
#include "login_records.h"
#include "text_util.h"

using namespace velmora::https;

namespace {

constexpr int kBlockingConnectCapMs = 75000;  // "no time-out" connects still end
constexpr int kSocketBufferBytes = 65536;     // send and receive buffers of the gateway socket

}  // namespace

namespace velmora::https {

bool stopped(const l3vpn_session& s) { return s.manually_stop.load() != 0; }

bool is_dummy_device(const l3vpn_session& s) {
  return s.server_type == static_cast<std::uint32_t>(velmora::SERVER_TYPE_DUMMY);
}

int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

// Waits for events on fd in slices of at most one second, checking the stop
// flag between slices. Returns >0 when ready, 0 on time-out, -1 on a poll
// error, -2 when stopped.
int wait_fd(const l3vpn_session* s, const std::atomic<bool>* abandon, int fd, short events, int timeout_ms,
            short* revents) {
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
                  socklen_t len, int timeout_ms, int* soerr) {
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

}  // namespace velmora::https

// ---------------------------------------------------------------- connect

int sock_connect(l3vpn_session& s, int seconds) {
  LOGI("sock_connect enter with seconds:%d\n", seconds);
  s.tls_socket.close();
  if (!s.direct && get_outside_proxy(nullptr, nullptr) == 1) return sock_connect_via_proxy(s, seconds);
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
  if (!is_dummy_device(s)) {
    int fdv = fd;
    int len = sizeof fdv;
    vpncallback(VPN_CB_SOCKET_CREATED, 0, &fdv, len, nullptr, nullptr);
  }
  int one = 1, buf = kSocketBufferBytes;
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

int sock_connect_via_proxy(l3vpn_session& s, int seconds) {
  const std::string host(velmora::field_view(s.host));
  int rc = velmora::proxy::proxy_connect(s, host, s.port, seconds > 0 ? seconds * 1000 : 0);
  const int fd = s.tls_socket.get();
  if (rc != 0 || fd < 0) {
    LOGE("cannot create socket to proxy server\n");
    s.tls_socket.close();
    if (rc == 0) rc = ERR_SOCKET_CREATE;
    s.error = rc;
    return rc;
  }
  int one = 1, buf = kSocketBufferBytes;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  LOGI("create socket %d to proxy server\n", fd);
  return 0;
}

int sock_connect_timeout(l3vpn_session& s, int fd, const sockaddr* addr, socklen_t len, int seconds) {
  int timeout = seconds;
  if (is_dummy_device(s)) {
    LOGI("sock_connect_timeout: dev type is DUMMY_DEVICE\n");
    timeout = 0;
  } else if (s.conn_timeout[0] == kQuickConnectSeconds && s.timeout_failures <= kQuickConnectMaxFailures) {
    timeout = kQuickConnectSeconds;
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
  constexpr unsigned char kTail[] = {0x00, 0x02, 0x00, 0x04,        // one cipher suite
                                     0x01, 0x00};                   // no compression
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
