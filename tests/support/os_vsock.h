// OS sockets in place of the user-space stack's virtual sockets, so a local
// proxy can be driven against real loopback servers without a stack. Install
// with velmora::stack::set_vsock(test::os_vsock_ops()); the optional
// resolver maps names to addresses (anything unknown fails).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stack/vsock.h"

namespace test {

// resolve takes this lock before reading os_vsock_names(), so code that fills or changes that map
// while a proxy runs must hold it too.
inline std::mutex& os_vsock_names_mutex() {
  static std::mutex m;
  return m;
}
// Name -> address (network order) answered by the stand-in's resolver.
inline std::map<std::string, std::uint32_t>& os_vsock_names() {
  static std::map<std::string, std::uint32_t> names;
  return names;
}

// Returns a table whose entries forward to ordinary IPv4 kernel sockets. Addresses and ports pass
// through unchanged in network order, so callers hand over values already converted, as in
// connect(s, addr, htons(port)).
inline velmora::stack::VsockOps os_vsock_ops() {
  using velmora::stack::VsockType;
  velmora::stack::VsockOps o;
  o.socket = [](VsockType t) {
    int fd = ::socket(AF_INET, (t == VsockType::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    // Kernel descriptors at or above kMaxVirtualSockets cannot stand for a virtual socket, so such
    // a socket is closed and the call fails as if the table were full (EMFILE).
    if (fd >= velmora::stack::kMaxVirtualSockets) {
      ::close(fd);
      errno = EMFILE;
      return -1;
    }
    return fd;
  };
  o.connect = [](int fd, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  };
  // A port of 0 lets the kernel choose one. getsockname reads back the port actually bound, still
  // in network order, and bound may be null when the caller does not need it.
  o.bind_loopback = [](int fd, std::uint16_t port, std::uint16_t* bound) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = port;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    if (bound) *bound = sa.sin_port;
    return 0;
  };
  // MSG_NOSIGNAL makes a send to a peer that has closed fail with EPIPE instead of raising SIGPIPE
  // in the test process.
  o.send = [](int fd, const void* b, std::size_t n) { return ::send(fd, b, n, MSG_NOSIGNAL); };
  o.recv = [](int fd, void* b, std::size_t n) { return ::recv(fd, b, n, 0); };
  o.sendto = [](int fd, const void* b, std::size_t n, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return ::sendto(fd, b, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  };
  o.recvfrom = [](int fd, void* b, std::size_t n, std::uint32_t* addr, std::uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t r = ::recvfrom(fd, b, n, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // The sender's address and port are written only when a datagram arrived, and either output
    // may be null.
    if (r >= 0 && addr) *addr = sa.sin_addr.s_addr;
    if (r >= 0 && port) *port = sa.sin_port;
    return r;
  };
  o.shutdown = [](int fd) { return ::shutdown(fd, SHUT_RDWR); };
  o.close = [](int fd) { return ::close(fd); };
  o.set_nodelay = [](int fd) {
    int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  };
  o.set_buffers = [](int fd, int snd, int rcv) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return -1;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  };
  o.set_keepalive = [](int fd, int idle, int intvl, int cnt) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0) return -1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  };
  // Hangup and error count as ready so the caller's next recv sees the end or the error. Example:
  // fds {5, 7} with data only on 7 gives ready {false, true} and returns 1. A timeout with nothing
  // ready returns 0, and an invalid descriptor fails the whole call with EBADF.
  o.wait_readable = [](std::span<const int> fds, std::span<bool> ready, int timeout_ms) {
    std::vector<pollfd> p(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    int r = ::poll(p.data(), p.size(), timeout_ms);
    if (r < 0) return -1;
    int n = 0;
    for (std::size_t i = 0; i < fds.size() && i < ready.size(); ++i) {
      if (p[i].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      ready[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      n += ready[i] ? 1 : 0;
    }
    return n;
  };
  // A null host is looked up as the empty string. Any name not in the map returns 1 and leaves
  // addr untouched, and a hit writes addr and returns 0.
  o.resolve = [](const char* host, std::uint32_t* addr) {
    std::lock_guard<std::mutex> g(os_vsock_names_mutex());
    auto it = os_vsock_names().find(host ? host : "");
    if (it == os_vsock_names().end()) return 1;
    *addr = it->second;
    return 0;
  };
  return o;
}

}  // namespace test
