// Who owns a loopback socket: the user id behind the other end of an IPC
// datagram or connection, read from the kernel (sock_diag netlink, with
// /proc/net/udp and /proc/net/tcp as the fall-back).
//
// The channel itself carries no credentials; the kernel knows which user
// created each socket, and a local user cannot send from a port that a
// socket of someone else holds.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

namespace Corvane::IPC {

// The user id of an origin whose owner could not be learned.
constexpr std::int64_t kUnknownUid = -1;

struct SocketOwner {
  enum class Result {
    kFound,  // uid holds the owner
    kNone,   // no socket holds that address
    kError,  // the kernel could not be asked, or the answer was ambiguous
  };
  Result result = Result::kError;
  uid_t uid = 0;
};

// The owner of the socket (IPPROTO_UDP or IPPROTO_TCP) whose own address is
// `local` and that receives what `remote` sends it: for UDP the socket a
// datagram from `remote` to `local` is delivered to, for TCP the connection
// between the two. Both addresses IPv4.
[[nodiscard]] SocketOwner FindSocketOwner(int protocol, const sockaddr_in& local, const sockaddr_in& remote);

// FindSocketOwner as one number: the uid, or kUnknownUid when there is no
// such socket or it cannot be learned.
[[nodiscard]] std::int64_t SocketOwnerUid(int protocol, const sockaddr_in& local, const sockaddr_in& remote);

// Test hook: skip the netlink query and read only the /proc tables.
void SetProcOnlyForTest(bool proc_only);

}  // namespace Corvane::IPC
