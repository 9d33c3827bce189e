// The virtual socket table (vsock.h) on the user-space stack's sockets.
// This file speaks to the stack's socket layer and includes no socket
// header of the system: the stack brings its own socket types.
#include <cerrno>
#include <cstring>

#include "lwip/api.h"
#include "lwip/inet.h"
#include "lwip/ip4_addr.h"
#include "lwip/sockets.h"
#include "stack/vsock.h"

namespace velmora::stack {

namespace {

// Stores the address and port exactly as given, since both are already in network order. sin_len
// is a field of the stack's own sockaddr_in and is filled together with the family.
struct sockaddr_in make_addr(std::uint32_t addr, std::uint16_t port) {
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_len = sizeof sa;
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = addr;
  return sa;
}

// A -1 from lwip_socket passes through untouched because it is below the bound. A valid number at
// or above kMaxVirtualSockets would index past the proxies' tables, so that socket is closed and
// the call reports EMFILE.
int v_socket(VsockType t) {
  int s = lwip_socket(AF_INET, t == VsockType::stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s >= kMaxVirtualSockets) {
    (void)lwip_close(s);
    errno = EMFILE;
    return -1;
  }
  return s;
}

int v_connect(int vfd, std::uint32_t addr, std::uint16_t port) {
  struct sockaddr_in sa = make_addr(addr, port);
  return lwip_connect(vfd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
}

int v_bind_loopback(int vfd, std::uint16_t port, std::uint16_t* bound) {
  struct sockaddr_in sa = make_addr(PP_HTONL(0x7F000001UL), port);
  if (lwip_bind(vfd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  // Reading the name back gives the port the stack picked when port was 0. With an explicit port
  // it just returns that port.
  if (lwip_getsockname(vfd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return -1;
  if (bound) *bound = sa.sin_port;
  return 0;
}

ssize_t v_send(int vfd, const void* buf, std::size_t len) { return lwip_send(vfd, buf, len, 0); }
ssize_t v_recv(int vfd, void* buf, std::size_t len) { return lwip_recv(vfd, buf, len, 0); }

ssize_t v_sendto(int vfd, const void* buf, std::size_t len, std::uint32_t addr, std::uint16_t port) {
  struct sockaddr_in sa = make_addr(addr, port);
  return lwip_sendto(vfd, buf, len, 0, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
}

ssize_t v_recvfrom(int vfd, void* buf, std::size_t len, std::uint32_t* addr, std::uint16_t* port) {
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t slen = sizeof sa;
  ssize_t r = lwip_recvfrom(vfd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&sa), &slen);
  // The sender's address and port are written only when a datagram was received. On failure, *addr
  // and *port keep their old values.
  if (r >= 0 && addr) *addr = sa.sin_addr.s_addr;
  if (r >= 0 && port) *port = sa.sin_port;
  return r;
}

int v_shutdown(int vfd) { return lwip_shutdown(vfd, SHUT_RDWR); }
int v_close(int vfd) { return lwip_close(vfd); }

int v_set_nodelay(int vfd) {
  int one = 1;
  return lwip_setsockopt(vfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The stack keeps no send-buffer size per socket; the receive size is set.
int v_set_buffers(int vfd, int, int recv_bytes) {
  return lwip_setsockopt(vfd, SOL_SOCKET, SO_RCVBUF, &recv_bytes, sizeof recv_bytes);
}

// Keep-alive is switched on first, then idle time, probe interval and probe count are set. The
// first option that fails returns -1, and the options set before it stay set.
int v_set_keepalive(int vfd, int idle_s, int interval_s, int probes) {
  int one = 1;
  if (lwip_setsockopt(vfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return -1;
  if (lwip_setsockopt(vfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return -1;
  if (lwip_setsockopt(vfd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) return -1;
  return lwip_setsockopt(vfd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int v_wait_readable(std::span<const int> vfds, std::span<bool> ready, int timeout_ms) {
  fd_set rd;
  fd_set ex;
  FD_ZERO(&rd);
  FD_ZERO(&ex);
  int maxfd = -1;
  for (int fd : vfds) {
    // A number outside the stack's socket range would index outside fd_set or name no socket. In
    // that case the whole call fails with EBADF before select runs.
    if (fd < LWIP_SOCKET_OFFSET || fd >= kMaxVirtualSockets) {
      errno = EBADF;
      return -1;
    }
    FD_SET(fd, &rd);
    // Watching the exception set as well makes a failed socket count as ready.
    FD_SET(fd, &ex);
    if (fd > maxfd) maxfd = fd;
  }
  struct timeval tv;
  struct timeval* tvp = nullptr;
  // Example: 2500 ms gives 2 s and 500000 us. A negative timeout leaves tvp null, so select waits
  // without limit.
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(timeout_ms % 1000) * 1000;
    tvp = &tv;
  }
  int r = lwip_select(maxfd + 1, &rd, nullptr, &ex, tvp);
  if (r < 0) return -1;
  int n = 0;
  // On time-out select returned 0 and left the sets empty, so every entry becomes false and 0 is
  // returned. Only as many entries as both spans hold are written.
  for (std::size_t i = 0; i < vfds.size() && i < ready.size(); ++i) {
    ready[i] = FD_ISSET(vfds[i], &rd) || FD_ISSET(vfds[i], &ex);
    n += ready[i] ? 1 : 0;
  }
  return n;
}

// A dotted address as it is; a name through the stack's resolver (its
// local host entries first, then its servers).
int v_resolve(const char* host, std::uint32_t* addr) {
  // A null or empty name and a null output pointer are all reported as "no address".
  if (!host || !*host || !addr) return 1;
  ip4_addr_t a;
  // If ip4addr_aton accepts the text, it was a dotted address and no lookup is made.
  if (ip4addr_aton(host, &a)) {
    *addr = ip4_addr_get_u32(&a);
    return 0;
  }
  ip_addr_t r;
  if (netconn_gethostbyname(host, &r) != ERR_OK) return 1;
  *addr = ip4_addr_get_u32(ip_2_ip4(&r));
  return 0;
}

}  // namespace

// Every member is set, so set_vsock() keeps none of its failing defaults when given this table.
VsockOps lwip_vsock_ops() {
  VsockOps o;
  o.socket = v_socket;
  o.connect = v_connect;
  o.bind_loopback = v_bind_loopback;
  o.send = v_send;
  o.recv = v_recv;
  o.sendto = v_sendto;
  o.recvfrom = v_recvfrom;
  o.shutdown = v_shutdown;
  o.close = v_close;
  o.set_nodelay = v_set_nodelay;
  o.set_buffers = v_set_buffers;
  o.set_keepalive = v_set_keepalive;
  o.wait_readable = v_wait_readable;
  o.resolve = v_resolve;
  return o;
}

}  // namespace velmora::stack
