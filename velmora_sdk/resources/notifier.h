// The loopback notifier: a pair of UDP sockets on 127.0.0.1 through which
// one local proxy thread wakes another that waits for readability. The
// sockets are OS sockets, or virtual sockets of the user-space stack
// (stack/vsock.h) for a thread that waits on the stack's sockets.
#pragma once

#include <netinet/in.h>

#include "unique_fd.h"

namespace velmora {

using Corvane::IPC::UniqueFd;

struct sock_notifier {
  UniqueFd receiver;  // OS sockets
  UniqueFd sender;
  int vreceiver = -1;  // virtual sockets (closed by notifier_close)
  int vsender = -1;
  sockaddr_in addr{};      // the receiver's address (127.0.0.1, an ephemeral port)
  bool os_sockets = true;  // false: sockets of the user-space stack

  sock_notifier() = default;
  sock_notifier(const sock_notifier&) = delete;
  sock_notifier& operator=(const sock_notifier&) = delete;
  ~sock_notifier();
};

// The descriptor to wait on: the OS receiver, or the virtual one.
[[nodiscard]] inline int notifier_fd(const sock_notifier& n) {
  return n.os_sockets ? n.receiver.get() : n.vreceiver;
}

// 0 on success, 1 on failure, ERR_INVALID_PARAM for a missing notifier.
// Virtual sockets fail with 1 while the user-space stack is not running.
[[nodiscard]] int notifier_open(sock_notifier* n, bool use_os_sockets);
[[nodiscard]] int notifier_signal(sock_notifier* n);   // one byte of value 1 to the receiver
[[nodiscard]] int notifier_consume(sock_notifier* n);  // takes one byte off the receiver
[[nodiscard]] int notifier_close(sock_notifier* n);

}  // namespace velmora
