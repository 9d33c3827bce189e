// The table of virtual socket operations (see vsock.h) and its default,
// which fails every call until the user-space stack installs its own.
#include "stack/vsock.h"

#include <cerrno>

namespace velmora::stack {
namespace {

// Sets errno to ENETDOWN and returns -1. Every socket-like member of the default table reports
// this failure.
int fail() {
  errno = ENETDOWN;
  return -1;
}

// Builds a table in which every member is non-null and fails. Captureless lambdas convert to the
// plain function pointers that VsockOps holds.
VsockOps unavailable_ops() {
  VsockOps o;
  o.socket = [](VsockType) { return fail(); };
  o.connect = [](int, std::uint32_t, std::uint16_t) { return fail(); };
  o.bind_loopback = [](int, std::uint16_t, std::uint16_t*) { return fail(); };
  o.send = [](int, const void*, std::size_t) -> ssize_t { return fail(); };
  o.recv = [](int, void*, std::size_t) -> ssize_t { return fail(); };
  o.sendto = [](int, const void*, std::size_t, std::uint32_t, std::uint16_t) -> ssize_t { return fail(); };
  o.recvfrom = [](int, void*, std::size_t, std::uint32_t*, std::uint16_t*) -> ssize_t { return fail(); };
  o.shutdown = [](int) { return fail(); };
  o.close = [](int) { return fail(); };
  o.set_nodelay = [](int) { return fail(); };
  o.set_buffers = [](int, int, int) { return fail(); };
  o.set_keepalive = [](int, int, int, int) { return fail(); };
  o.wait_readable = [](std::span<const int>, std::span<bool>, int) { return fail(); };
  // The resolver reports failure as non-zero without touching errno, so it returns 1 and does not
  // go through fail().
  o.resolve = [](const char*, std::uint32_t*) { return 1; };
  return o;
}

// The one table behind vsock(). The function-local static is built on first use, so the failing
// default exists even if set_vsock() is never called.
VsockOps& current() {
  static VsockOps ops = unavailable_ops();
  return ops;
}

}  // namespace

const VsockOps& vsock() { return current(); }

void set_vsock(const VsockOps& ops) {
  // Starting from the failing table means a member left null in ops keeps its failing default and
  // never becomes a null pointer that callers would jump through.
  VsockOps merged = unavailable_ops();
  auto take = [](auto& dst, auto src) {
    if (src) dst = src;
  };
  take(merged.socket, ops.socket);
  take(merged.connect, ops.connect);
  take(merged.bind_loopback, ops.bind_loopback);
  take(merged.send, ops.send);
  take(merged.recv, ops.recv);
  take(merged.sendto, ops.sendto);
  take(merged.recvfrom, ops.recvfrom);
  take(merged.shutdown, ops.shutdown);
  take(merged.close, ops.close);
  take(merged.set_nodelay, ops.set_nodelay);
  take(merged.set_buffers, ops.set_buffers);
  take(merged.set_keepalive, ops.set_keepalive);
  take(merged.wait_readable, ops.wait_readable);
  take(merged.resolve, ops.resolve);
  current() = merged;
}

// Puts back the failing table, so later calls fail with ENETDOWN again until set_vsock() installs
// a table.
void reset_vsock() { current() = unavailable_ops(); }

}  // namespace velmora::stack
