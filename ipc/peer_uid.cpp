// The owner of a loopback socket, from sock_diag netlink or /proc/net.
#include "peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "text_util.h"
#include "unique_fd.h"

namespace Corvane::IPC {

namespace {

// When true, FindSocketOwner skips netlink and reads /proc/net only.
std::atomic<bool> g_proc_only{false};

using Result = SocketOwner::Result;

// uid defaults to 0, which is also root's id, so callers must test result before uid, as
// Client::Open does.
SocketOwner Owner(Result r, uid_t uid = 0) {
  SocketOwner o;
  o.result = r;
  o.uid = uid;
  return o;
}

// One exact lookup: the kernel finds the socket from the two ends as given
// (which end it takes as the socket's own differs between protocols, so the
// answer is checked against the port wanted).
SocketOwner AskKernel(int protocol, const sockaddr_in& src, const sockaddr_in& dst, std::uint16_t want_port) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return Owner(Result::kError);
  // A 1 s receive time-out keeps a silent netlink socket from blocking; recv then fails and the
  // result is kError.
  timeval wait{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  // NLM_F_REQUEST without a dump flag asks for one exact socket. Ports and addresses are copied in
  // network order as given, idiag_states ~0u matches every state, and NOCOOKIE has the match made
  // on the ends alone.
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = src.sin_port;
  msg.req.id.idiag_dport = dst.sin_port;
  msg.req.id.idiag_src[0] = src.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = dst.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return Owner(Result::kError);

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = recv(fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // Any receive failure is kError, which sends FindSocketOwner on to /proc.
  if (n <= 0) return Owner(Result::kError);
  auto left = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Owner(Result::kError);
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT means no socket matched these ends: kNone, so the caller retries with the ends
      // swapped.
      return Owner(e->error == -ENOENT ? Result::kNone : Result::kError);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Owner(Result::kError);
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matched the ends the other way round, so this socket is not the one on want_port.
    if (d->id.idiag_sport != want_port) return Owner(Result::kNone);
    return Owner(Result::kFound, d->idiag_uid);
  }
  // A reply with neither an error nor a diag message is treated as a failure.
  return Owner(Result::kError);
}

struct ProcLine {
  std::uint32_t local_addr = 0;  // as the kernel holds it (network order)
  std::uint16_t local_port = 0;  // host order
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  uid_t uid = 0;
};

// At most 16 hex digits, so v * 16 stays within 64 bits; e.g. "1F90" yields 8080.
bool ParseHex(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool ParseEnd(std::string_view text, std::uint32_t& addr, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  // The address part must be exactly 8 hex digits, as in "0100007F:1F90", which gives the address
  // 0x0100007F and port 8080.
  if (colon != 8) return false;
  std::uint64_t a = 0, p = 0;
  if (!ParseHex(text.substr(0, 8), 0xffffffffu, a) || !ParseHex(text.substr(9), 0xffff, p)) return false;
  addr = static_cast<std::uint32_t>(a);
  port = static_cast<std::uint16_t>(p);
  return true;
}

// "sl local rem st tx:rx tr:when retrnsmt uid ..." of /proc/net/{udp,tcp}.
std::optional<ProcLine> ParseProcLine(std::string_view line) {
  // Splits on runs of spaces and keeps the first eight fields; fields[7] is the uid column. A line
  // with fewer fields is rejected.
  std::string_view fields[8];
  std::size_t count = 0;
  while (count < 8) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    const std::size_t sp = line.find(' ');
    fields[count++] = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
  }
  if (count < 8) return std::nullopt;
  ProcLine p;
  std::uint64_t uid = 0;
  if (!ParseEnd(fields[1], p.local_addr, p.local_port) || !ParseEnd(fields[2], p.remote_addr, p.remote_port) ||
      !velmora::parse_uint(fields[7], 0xffffffffu, uid))
    return std::nullopt;
  p.uid = static_cast<uid_t>(uid);
  return p;
}

SocketOwner AskProc(int protocol, const sockaddr_in& local, const sockaddr_in& remote) {
  const char* path = protocol == IPPROTO_TCP ? "/proc/net/tcp" : "/proc/net/udp";
  // The "e" mode opens the file close-on-exec.
  std::FILE* f = std::fopen(path, "re");
  if (!f) return Owner(Result::kError);
  const std::uint16_t lport = ntohs(local.sin_port);
  const std::uint16_t rport = ntohs(remote.sin_port);
  std::set<uid_t> uids;
  char line[512];
  bool first = true;
  while (std::fgets(line, sizeof line, f)) {
    if (first) {  // the heading
      first = false;
      continue;
    }
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::optional<ProcLine> p = ParseProcLine(text);
    if (!p || p->local_port != lport) continue;
    const bool local_ok =
        p->local_addr == local.sin_addr.s_addr || (protocol == IPPROTO_UDP && p->local_addr == 0);
    const bool remote_exact = p->remote_addr == remote.sin_addr.s_addr && p->remote_port == rport;
    // For UDP an unconnected socket (remote 0:0) also receives from the given end.
    const bool remote_ok = remote_exact || (protocol == IPPROTO_UDP && p->remote_addr == 0 && p->remote_port == 0);
    if (local_ok && remote_ok) uids.insert(p->uid);
  }
  std::fclose(f);
  if (uids.empty()) return Owner(Result::kNone);
  // Several distinct owners make the answer ambiguous, so it is reported as kError; sockets of one
  // user count once, because uids is a set.
  if (uids.size() > 1) return Owner(Result::kError);
  return Owner(Result::kFound, *uids.begin());
}

}  // namespace

void SetProcOnlyForTest(bool proc_only) { g_proc_only.store(proc_only); }

// Netlink is tried first: UDP asks as for a datagram from remote to local, TCP with local as the
// socket's own end. On kNone the ends are swapped once. A second kNone is returned as it is, and
// only kError falls back to /proc/net.
SocketOwner FindSocketOwner(int protocol, const sockaddr_in& local, const sockaddr_in& remote) {
  if (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP) return Owner(Result::kError);
  if (!g_proc_only.load()) {
    // UDP looks the socket up as a datagram from the first end to the
    // second would be; TCP takes the first end as the socket's own.
    const bool udp = protocol == IPPROTO_UDP;
    SocketOwner o = udp ? AskKernel(protocol, remote, local, local.sin_port)
                        : AskKernel(protocol, local, remote, local.sin_port);
    if (o.result == Result::kNone) {
      o = udp ? AskKernel(protocol, local, remote, local.sin_port)
              : AskKernel(protocol, remote, local, local.sin_port);
    }
    if (o.result != Result::kError) return o;
  }
  return AskProc(protocol, local, remote);
}

std::int64_t SocketOwnerUid(int protocol, const sockaddr_in& local, const sockaddr_in& remote) {
  const SocketOwner o = FindSocketOwner(protocol, local, remote);
  // Both kNone and kError become kUnknownUid.
  return o.result == Result::kFound ? static_cast<std::int64_t>(o.uid) : kUnknownUid;
}

}  // namespace Corvane::IPC
