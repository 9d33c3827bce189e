// The loopback notifier (see notifier.h).
#include "resources/notifier.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "log.h"
#include "stack/vsock.h"
#include "vpn_errors.h"

namespace velmora {

namespace {

// Closes only the virtual sockets that are open, then marks both -1, so repeat calls
// (notifier_close, then the destructor) close nothing twice.
void close_virtual(sock_notifier* n) {
  if (n->vreceiver >= 0) (void)stack::vsock().close(n->vreceiver);
  if (n->vsender >= 0) (void)stack::vsock().close(n->vsender);
  n->vreceiver = -1;
  n->vsender = -1;
}

int open_virtual(sock_notifier* n) {
  const stack::VsockOps& v = stack::vsock();
  n->vreceiver = v.socket(stack::VsockType::datagram);
  n->vsender = v.socket(stack::VsockType::datagram);
  // If either socket failed, close_virtual releases the one that was made, leaving both at -1.
  if (n->vreceiver < 0 || n->vsender < 0) {
    LOGE("sock notifier, failed to create socket.\n");
    close_virtual(n);
    return 1;
  }
  std::uint16_t port = 0;
  // Port 0 lets the stack pick a free loopback port; the chosen port goes into addr, where
  // notifier_signal sends.
  if (v.bind_loopback(n->vreceiver, 0, &port) != 0) {
    LOGE("sock notifier bind failed, error %u\n", static_cast<unsigned>(errno));
    close_virtual(n);
    return 1;
  }
  n->addr.sin_port = port;
  return 0;
}

}  // namespace

sock_notifier::~sock_notifier() { close_virtual(this); }

// Clears any sockets of both kinds first, so reopening releases what the notifier held. Returns 0,
// ERR_INVALID_PARAM for null, or 1 on a socket failure.
int notifier_open(sock_notifier* n, bool use_os_sockets) {
  if (!n) return ERR_INVALID_PARAM;
  n->receiver.reset();
  n->sender.reset();
  n->addr = sockaddr_in{};
  n->addr.sin_family = AF_INET;
  n->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  n->addr.sin_port = 0;
  close_virtual(n);
  n->os_sockets = use_os_sockets;
  if (!use_os_sockets) return open_virtual(n);
  // Held in local UniqueFd until every step succeeds; an early return closes them and leaves n
  // without OS sockets.
  UniqueFd rx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!rx || !tx) {
    LOGE("sock notifier, failed to create socket.\n");
    return 1;
  }
  if (bind(rx.get(), reinterpret_cast<const sockaddr*>(&n->addr), sizeof n->addr) != 0) {
    LOGE("sock notifier bind failed, error %u\n", static_cast<unsigned>(errno));
    return 1;
  }
  socklen_t len = sizeof n->addr;
  // Reads back the port the kernel gave the port-0 bind, so addr holds the receiver's real
  // address.
  if (getsockname(rx.get(), reinterpret_cast<sockaddr*>(&n->addr), &len) != 0) {
    LOGE("sock notifier getsockname failed, error %u\n", static_cast<unsigned>(errno));
    return 1;
  }
  n->receiver = std::move(rx);
  n->sender = std::move(tx);
  return 0;
}

// Writes one byte to the receiver's address, making the receiver readable for a thread that waits
// on it; 1 on failure.
int notifier_signal(sock_notifier* n) {
  if (!n) return ERR_INVALID_PARAM;
  const unsigned char one = 1;
  if (!n->os_sockets) {
    if (n->vsender < 0 ||
        stack::vsock().sendto(n->vsender, &one, 1, n->addr.sin_addr.s_addr, n->addr.sin_port) != 1) {
      LOGE("sock notifier send faield, errno %d\n", errno);
      return 1;
    }
    return 0;
  }
  if (sendto(n->sender.get(), &one, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&n->addr),
             sizeof n->addr) != 1) {
    LOGE("sock notifier send faield, errno %d\n", errno);
    return 1;
  }
  return 0;
}

// Reads one byte per call, so each signal takes one consume to drain.
int notifier_consume(sock_notifier* n) {
  if (!n) return ERR_INVALID_PARAM;
  unsigned char b = 0;
  if (!n->os_sockets) {
    if (n->vreceiver < 0 || stack::vsock().recv(n->vreceiver, &b, 1) != 1) {
      LOGE("sock notifier recv faield, errno %d\n", errno);
      return 1;
    }
    return 0;
  }
  if (recv(n->receiver.get(), &b, 1, 0) != 1) {
    LOGE("sock notifier recv faield, errno %d\n", errno);
    return 1;
  }
  return 0;
}

int notifier_close(sock_notifier* n) {
  if (!n) return ERR_INVALID_PARAM;
  n->receiver.reset();
  n->sender.reset();
  close_virtual(n);
  n->addr = sockaddr_in{};
  return 0;
}

}  // namespace velmora
