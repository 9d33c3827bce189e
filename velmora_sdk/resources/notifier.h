// The loopback notifier: a pair of UDP sockets on 127.0.0.1 through which
// one local proxy thread wakes another that waits in select.
#pragma once

#include <netinet/in.h>

#include "unique_fd.h"

namespace velmora {

using Corvane::IPC::UniqueFd;

struct sock_notifier {
  UniqueFd receiver;
  UniqueFd sender;
  sockaddr_in addr{};      // the receiver's address (127.0.0.1, an ephemeral port)
  bool os_sockets = true;  // false: sockets of the user-space stack
};

// 0 on success, 1 on failure, ERR_INVALID_PARAM for a missing notifier.
// Sockets of the user-space stack are not available in this build: asking
// for them fails with 1.
[[nodiscard]] int notifier_open(sock_notifier* n, bool use_os_sockets);
[[nodiscard]] int notifier_signal(sock_notifier* n);   // one byte of value 1 to the receiver
[[nodiscard]] int notifier_consume(sock_notifier* n);  // takes one byte off the receiver
[[nodiscard]] int notifier_close(sock_notifier* n);

}  // namespace velmora
