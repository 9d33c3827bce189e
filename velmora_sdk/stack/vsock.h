// Sockets of the user-space TCP/IP stack ("virtual sockets") as the local
// proxies, the single sign-on thread and the stack notifier use them.
//
// Every user goes through vsock(), never through the stack's own socket
// functions: the table's default is the user-space stack; a test may put OS
// sockets in its place (tests/support/os_vsock.h) to drive a proxy without
// a stack. Addresses and ports are in network byte order throughout.
//
// Virtual socket numbers are small: the proxies index tables of
// kMaxVirtualSockets entries by them. A number at or above that bound is
// never handed out: socket() closes such a socket and fails with EMFILE.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::stack {

inline constexpr int kMaxVirtualSockets = 1024;

enum class VsockType { stream, datagram };

struct VsockOps {
  // A new socket, or -1 (errno set).
  int (*socket)(VsockType type) = nullptr;
  // 0, or -1 (errno set). A stream connect waits until the handshake ends.
  int (*connect)(int vfd, std::uint32_t addr, std::uint16_t port) = nullptr;
  // Binds to 127.0.0.1 and port (0: any); the bound port goes to *bound.
  int (*bind_loopback)(int vfd, std::uint16_t port, std::uint16_t* bound) = nullptr;
  ssize_t (*send)(int vfd, const void* buf, std::size_t len) = nullptr;
  ssize_t (*recv)(int vfd, void* buf, std::size_t len) = nullptr;
  ssize_t (*sendto)(int vfd, const void* buf, std::size_t len, std::uint32_t addr, std::uint16_t port) = nullptr;
  // addr/port may be null.
  ssize_t (*recvfrom)(int vfd, void* buf, std::size_t len, std::uint32_t* addr, std::uint16_t* port) = nullptr;
  int (*shutdown)(int vfd) = nullptr;  // both directions
  int (*close)(int vfd) = nullptr;
  // Socket options the proxies set, in their own words.
  int (*set_nodelay)(int vfd) = nullptr;
  int (*set_buffers)(int vfd, int send_bytes, int recv_bytes) = nullptr;
  int (*set_keepalive)(int vfd, int idle_s, int interval_s, int probes) = nullptr;
  // Waits up to timeout_ms (-1: without limit) until one of vfds is
  // readable (or at end of stream, or failed); sets ready[i] for each such
  // vfds[i]. The number of ready sockets, 0 on time-out, -1 on failure
  // (errno set; EBADF when one of vfds is not a socket).
  int (*wait_readable)(std::span<const int> vfds, std::span<bool> ready, int timeout_ms) = nullptr;
  // The stack's resolver: 0 and *addr, or non-zero when the name has no
  // IPv4 address.
  int (*resolve)(const char* host, std::uint32_t* addr) = nullptr;
};

// The operations in use. Until the user-space stack is started every
// operation fails with ENETDOWN (resolve: non-zero).
const VsockOps& vsock();

// Replaces the operations (tests; the stack's start-up). Call only while no
// thread uses a virtual socket. Members left null keep failing.
void set_vsock(const VsockOps& ops);
// Back to the default of the build.
void reset_vsock();

}  // namespace velmora::stack
