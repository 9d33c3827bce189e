// The IPC channel: the daemon's UDP and TCP servers on loopback, the
// clients, and the monitor registration.
#include "ipc.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "log.h"
#include "vpn_errors.h"

namespace Corvane::IPC {

namespace {

// Buffers are one byte larger than this, so a NUL can follow even a full-size message, as
// OnMessage expects.
constexpr size_t kMaxMessage = 65535;
constexpr int kTcpBacklog = 5;
// Also the TCP send time-out: 2000 / 1000 gives 2 whole seconds.
constexpr int kTcpReceiveWaitMs = 2000;

// Atomic so that a test can change the wait while other threads read it; it bounds both Request
// methods and the monitor messages' waits.
std::atomic<long long> g_reply_wait_ms{2000};

// Loopback(0) asks bind for any free port.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to 127.0.0.1:port, or to a free port when that one is taken.
// Returns 0, ERR_SOCKET_CREATE or ERR_SOCKET_BIND; fills the bound port.
int BindLoopback(int type, int protocol, std::uint16_t want, UniqueFd& out, sockaddr_in& local,
                 std::uint16_t& bound) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, protocol));
  if (!fd) return ERR_SOCKET_CREATE;
  // Only the stream socket gets SO_REUSEADDR, so the TCP port can be bound again while old
  // connections linger; for UDP a port held by another socket makes the first bind fail and the
  // fallback run.
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  local = Loopback(want);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
    local = Loopback(0);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      LOGE("failed to bind port\n");
      return ERR_SOCKET_BIND;
    }
  }
  socklen_t len = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    LOGE("failed to get bind port\n");
    return ERR_SOCKET_BIND;
  }
  // out and bound are only written on success, so on any error the caller's descriptor stays
  // empty.
  bound = ntohs(local.sin_port);
  out = std::move(fd);
  return 0;
}

// Keeps a loop thread from joining itself, which std::thread refuses with std::system_error.
bool IsCurrent(const std::thread& t) { return t.joinable() && t.get_id() == std::this_thread::get_id(); }

void JoinUnlessCurrent(std::thread& t) {
  if (t.joinable() && !IsCurrent(t)) t.join();
}

// A handler that throws loses its message, not the channel.
int CallHandler(IMsgHandler* handler, std::string_view msg, const Origin& origin) {
  try {
    return handler->OnMessage(msg, origin);
  } catch (...) {
    LOGE("ipc message handler failed\n");
    return 1;
  }
}

}  // namespace

int SendAll(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; an SO_SNDTIMEO set on the
    // socket makes a stalled send fail here too.
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure so the loop cannot spin.
    if (n <= 0) {
      LOGE("send failed, error %u\n", static_cast<unsigned>(errno));
      return ERR_SOCKET_SEND;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TcpListener

TcpListener::TcpListener(Server& owner) : owner_(owner) {}

// Join waits for Loop, which ends only on the owner's stop request or a socket error; Server's
// destructor calls Stop before this member is destroyed.
TcpListener::~TcpListener() {
  Join();
  Close();
}

int TcpListener::Bind() {
  // Binds kDefaultPort, not the server's UDP port; the fallback can leave a different port in
  // port_.
  int rc = BindLoopback(SOCK_STREAM, IPPROTO_TCP, kDefaultPort, fd_, local_, port_);
  if (rc != 0) return rc;
  // Listen at once so clients that connect before the thread runs queue up.
  if (listen(fd_.get(), kTcpBacklog) != 0) {
    LOGE("ipc server thread listen failed\n");
    // Clearing fd_ makes Bound() false, so Server::Run starts no TCP thread.
    fd_.reset();
    return ERR_SOCKET_LISTEN;
  }
  LOGI("ipc server thread listen success\n");
  // A failed write is logged; clients then try the default port.
  (void)WritePortFile(TcpPortFilePath(), port_);
  return 0;
}

// Returns true when there is no socket or the thread cannot be created.
bool TcpListener::Run() {
  if (!fd_) return true;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

void TcpListener::Join() { JoinUnlessCurrent(thread_); }

void TcpListener::Close() { fd_.reset(); }

// Lets Server::Stop notice that it is called from a handler on this thread.
bool TcpListener::IsLoopThread() const { return IsCurrent(thread_); }

void TcpListener::Loop() {
  LOGI("ipc server thread begin to run\n");
  std::vector<char> buf(kMaxMessage + 1);
  while (!owner_.Stopping()) {
    // The wake eventfd is never read, so after RequestStop it stays readable and wakes this poll
    // and every later one.
    pollfd pf[2] = {{fd_.get(), POLLIN, 0}, {owner_.WakeFd(), POLLIN, 0}};
    int r = poll(pf, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[1].revents) break;
    if (!(pf[0].revents & POLLIN)) {
      // POLLNVAL means the listening socket was closed; other events without POLLIN are polled
      // again.
      if (pf[0].revents & (POLLNVAL | POLLERR)) break;
      continue;
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    UniqueFd conn(accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC));
    if (!conn) {
      int e = errno;
      // These errors concern a single connection, e.g. one aborted between poll and accept, and
      // the loop goes on.
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Waits only on the wake fd for 100 ms, so a stop request still ends the pause at once.
        poll(pf + 1, 1, 100);  // out of resources: back off, stay stoppable
        continue;
      }
      LOGE("ipc server thread accept failed\n");
      break;
    }
    // One message per connection; a silent peer is dropped after the wait,
    // and a peer that does not read its reply cannot hold the thread longer.
    timeval send_wait{kTcpReceiveWaitMs / 1000, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    pollfd cf[2] = {{conn.get(), POLLIN, 0}, {owner_.WakeFd(), POLLIN, 0}};
    int cr;
    do {
      // Each EINTR retry restarts the full 2000 ms wait.
      cr = poll(cf, 2, kTcpReceiveWaitMs);
    } while (cr < 0 && errno == EINTR);
    // On time-out or stop request the turn ends and conn is dropped; a stop is then seen at the
    // loop head.
    if (cr <= 0 || cf[1].revents) continue;
    // One non-blocking receive of at most kMaxMessage bytes; n == 0 means the peer closed without
    // sending.
    ssize_t n = recv(conn.get(), buf.data(), kMaxMessage, MSG_DONTWAIT);
    if (n < 1) {
      if (n < 0) LOGE("recvfrom return %d\n", static_cast<int>(n));
      continue;
    }
    buf[static_cast<size_t>(n)] = '\0';
    if (!handler_) continue;
    Origin origin;
    origin.kind = Origin::Kind::Tcp;
    origin.peer = peer;
    // The descriptor belongs to this turn's conn, so a handler must reply through Reply(origin,
    // ...) before it returns.
    origin.fd = conn.get();
    // The peer is passed as the first end, so the lookup finds the connecting socket, not the
    // listener's.
    origin.uid = SocketOwnerUid(IPPROTO_TCP, peer, local_);
    if (CallHandler(handler_, std::string_view(buf.data(), static_cast<size_t>(n)), origin) == 2) {
      // RequestStop wakes the UDP loop too, so a 2 from either thread ends both loops.
      owner_.RequestStop();
      break;
    }
  }
  LOGI("ipc server thread exit\n");
}

// ---------------------------------------------------------------------------
// Server

Server::Server(std::uint16_t port, int no_port_file) : port_(port), no_port_file_(no_port_file), tcp_(*this) {
  LOGI("ipc server start using port:%d\n", static_cast<int>(port));
}

Server::~Server() { Stop(0); }

// Start must come before Run: both loops poll wake_ and the UDP socket. The eventfd is made once
// and kept across calls.
int Server::Start(int mode) {
  if (!wake_) {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return ERR_SOCKET_CREATE;
  }
  if (mode == 1) {
    // Set even when the TCP bind fails; Run checks Bound() before starting that thread.
    with_tcp_ = true;
    (void)tcp_.Bind();  // the UDP channel works without it
  }
  UniqueFd fd;
  // port_ is both the wanted port (copied by value) and the result, so afterwards Port() gives the
  // port actually bound, e.g. a kernel-chosen one when the wanted port was taken.
  int rc = BindLoopback(SOCK_DGRAM, 0, port_, fd, local_, port_);
  if (rc != 0) return rc;
  {
    // Exclusive, so a concurrent Reply or SendTo holding the shared lock never sees the descriptor
    // being replaced.
    std::unique_lock<std::shared_mutex> lk(send_mutex_);
    udp_ = std::move(fd);
  }
  // A failed write is logged; clients then try the default port.
  if (no_port_file_ != 1) (void)WritePortFile(UdpPortFilePath(), port_);
  return 0;
}

// The loops read handler_ without a lock, so set it before Run; with_tcp_ comes from Start(1), so
// only a call after Start forwards the handler to the listener.
void Server::SetHandler(IMsgHandler* handler) {
  handler_ = handler;
  if (with_tcp_) tcp_.SetHandler(handler);
}

bool Server::Run() {
  if (!udp_) return true;
  // A TCP thread failure is only logged; the return value reports the UDP thread alone.
  if (with_tcp_ && tcp_.Bound() && tcp_.Run()) {
    LOGE("failed to start the ipc tcp thread\n");
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

void Server::Loop() {
  LOGI("ipc server thread begin to run\n");
  std::vector<char> buf(kMaxMessage + 1);
  while (!Stopping()) {
    pollfd pf[2] = {{udp_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // A failing poll is logged and followed by a pause, not by an exit.
    int r = poll(pf, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      LOGE("recvfrom return %d, error %u\n", r, static_cast<unsigned>(errno));
      BackOff();
      continue;
    }
    if (pf[1].revents) break;
    // POLLERR is served too: a pending ICMP error is cleared only by the recvfrom below (as
    // ECONNREFUSED), and without that the poll would return at once again and again.
    if (!(pf[0].revents & (POLLIN | POLLERR))) {
      if (pf[0].revents & POLLNVAL) break;
      continue;
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    ssize_t n =
        recvfrom(udp_.get(), buf.data(), kMaxMessage, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n < 0) {
      int e = errno;
      // Refusals are ICMP errors left by earlier sends; they end nothing.
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED) continue;
      if (e == EBADF) break;
      // Anything else (memory pressure and the like) is passing: the channel
      // ends only when asked to.
      LOGE("recvfrom return %d, error %u\n", static_cast<int>(n), static_cast<unsigned>(e));
      BackOff();
      continue;
    }
    if (n == 0) continue;  // an empty datagram carries no message
    buf[static_cast<size_t>(n)] = '\0';
    {
      // Recorded before the handler runs, so Reply(text) from inside the handler reaches this
      // datagram's sender; the lock is there because Reply can run on another thread.
      std::lock_guard<std::mutex> lk(last_sender_mutex_);
      last_sender_ = peer;
    }
    if (!handler_) continue;
    Origin origin;
    origin.kind = Origin::Kind::Udp;
    origin.peer = peer;
    // Asked at once, while the sending socket is most likely still open.
    origin.uid = SocketOwnerUid(IPPROTO_UDP, peer, local_);
    if (CallHandler(handler_, std::string_view(buf.data(), static_cast<size_t>(n)), origin) == 2) {
      RequestStop();
      break;
    }
  }
  LOGI("ipc server thread exit\n");
}

// Builds a Udp origin from whichever datagram arrived last, which may be a later one than the
// caller means.
int Server::Reply(std::string_view text) {
  Origin origin;
  {
    std::lock_guard<std::mutex> lk(last_sender_mutex_);
    origin.peer = last_sender_;
  }
  return Reply(origin, text);
}

int Server::Reply(const Origin& origin, std::string_view text) {
  // The TCP path takes no send_mutex_: the descriptor belongs to the listener's current turn.
  if (origin.kind == Origin::Kind::Tcp) {
    if (origin.fd < 0) {
      LOGE("send failed due to fd_client is invalid\n");
      return ERR_SOCKET_CREATE;
    }
    return SendAll(origin.fd, text);
  }
  // Any other kind, e.g. LongPoll, cannot be answered here.
  if (origin.kind != Origin::Kind::Udp) return ERR_SOCKET_CREATE;
  // Shared, so senders run in parallel while Stop's exclusive lock waits for them before closing
  // the socket.
  std::shared_lock<std::shared_mutex> lk(send_mutex_);
  if (!udp_) return ERR_SOCKET_CREATE;
  ssize_t n = sendto(udp_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&origin.peer),
                     sizeof origin.peer);
  // A datagram sent only in part counts as a failure.
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    LOGE("send data to %u failed, error %u\n", static_cast<unsigned>(ntohs(origin.peer.sin_port)),
         static_cast<unsigned>(errno));
    return ERR_SOCKET_SEND;
  }
  return 0;
}

// The default origin kind is Udp, so this goes out on the server's socket; after Stop it returns
// ERR_SOCKET_CREATE.
int Server::SendTo(std::string_view text, std::uint16_t port) {
  Origin origin;
  origin.peer = Loopback(port);
  return Reply(origin, text);
}

// Sleeps up to 100 ms, ending early once a stop has made wake_ readable.
void Server::BackOff() {
  pollfd pf{wake_.get(), POLLIN, 0};
  poll(&pf, 1, 100);
}

void Server::Wait() { JoinUnlessCurrent(thread_); }

void Server::RequestStop() {
  // The flag is set before the wake, so a loop woken by it sees Stopping() true; without wake_
  // (Start never ran) only the flag is set.
  stopping_.store(true);
  if (wake_) {
    std::uint64_t one = 1;
    ssize_t w = write(wake_.get(), &one, sizeof one);
    (void)w;
  }
}

// The mode is not used.
void Server::Stop(int /*mode*/) {
  RequestStop();
  // From inside a receive loop (a handler) only the request is possible: the
  // loop ends when the handler returns, and the owner closes later.
  if (IsCurrent(thread_) || tcp_.IsLoopThread()) return;
  // Joins the UDP thread, then the TCP thread; only then are the sockets closed, the UDP one under
  // the exclusive lock.
  if (thread_.joinable()) thread_.join();
  tcp_.Join();
  tcp_.Close();
  std::unique_lock<std::shared_mutex> lk(send_mutex_);
  udp_.reset();
}

// ---------------------------------------------------------------------------
// Client

void Client::SetReplyWaitForTest(std::chrono::milliseconds wait) { g_reply_wait_ms.store(wait.count()); }

std::chrono::milliseconds Client::ReplyWait() { return std::chrono::milliseconds(g_reply_wait_ms.load()); }

// getsockname gives the port that connect chose; FindSocketOwner then looks for the socket a
// datagram from there to dest_ reaches, i.e. the one holding the daemon's port.
SocketOwner Client::PeerOwner() const {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (!fd_ || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0) return SocketOwner{};
  return FindSocketOwner(IPPROTO_UDP, dest_, self);
}

// Allowed: a root-owned port under any check, and an unheld port under kRootIfBound. A port held
// by another user, an unheld port under kRoot, or a failed lookup closes the socket and returns
// ERR_IPC.
int Client::Open(PeerCheck check) {
  const int rc = OpenSocket();
  if (rc != 0 || check == PeerCheck::kAnyone) return rc;
  // Whoever holds the daemon's port reads what is sent there: another user's
  // process in the daemon's place gets nothing.
  const SocketOwner owner = PeerOwner();
  using R = SocketOwner::Result;
  if (owner.result == R::kFound && owner.uid == 0) return 0;
  if (owner.result == R::kNone && check == PeerCheck::kRootIfBound) return 0;
  if (owner.result == R::kFound) {
    LOGE("the port %u of tunwarden is held by a process of user %u, not root: nothing sent\n",
         static_cast<unsigned>(port_), static_cast<unsigned>(owner.uid));
  } else if (owner.result == R::kNone) {
    LOGE("no process holds the port %u of tunwarden: nothing sent\n", static_cast<unsigned>(port_));
  } else {
    LOGE("the owner of the port %u of tunwarden cannot be learned: nothing sent\n", static_cast<unsigned>(port_));
  }
  Close();
  return ERR_IPC;
}

// The port file is read on every open, so a daemon bound to a fallback port is found. Connecting
// the UDP socket drops datagrams from other senders and reports ICMP refusals on recv as
// ECONNREFUSED.
int Client::OpenSocket() {
  Close();
  port_ = ReadPortFile(UdpPortFilePath());
  dest_ = Loopback(port_);
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return ERR_SOCKET_CREATE;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&dest_), sizeof dest_) != 0) {
    LOGE("client connect failed, error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_CREATE;
  }
  fd_ = std::move(fd);
  return 0;
}

int Client::Send(std::string_view text) {
  if (!fd_) return ERR_SOCKET_CREATE;
  ssize_t n = send(fd_.get(), text.data(), text.size(), 0);
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    LOGE("send failed, error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_SEND;
  }
  return 0;
}

int Client::SendHeld(std::string_view text) {
  const int rc = Send(text);
  if (rc != 0) return rc;
  std::string reply;
  // The answer itself does not matter, nor whether one comes in time.
  (void)Request(ToText(MakeEnvelope("sync", Action::VpnStatus)), reply);
  return 0;
}

int Client::Request(std::string_view text, std::string& reply) {
  int rc = Send(text);
  if (rc != 0) return rc;
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole call, so retries after EINTR or a refusal never stretch the wait.
  const auto deadline = Clock::now() + ReplyWait();
  std::vector<char> buf(kMaxMessage + 1);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      LOGE("recv failed, error %u\n", static_cast<unsigned>(ETIMEDOUT));
      return ERR_SOCKET_READ;
    }
    pollfd pf{fd_.get(), POLLIN, 0};
    // The extra millisecond keeps poll from returning just short of the deadline, so only the loop
    // head decides the time-out.
    int r = poll(&pf, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      LOGE("recv failed, error %u\n", static_cast<unsigned>(errno));
      return ERR_SOCKET_READ;
    }
    if (r == 0) continue;  // the loop head reports the time-out
    // MSG_TRUNC makes recv return the datagram's full length, e.g. 70000 for a 70000-byte
    // datagram, which the check below turns into ERR_BUFFER_TOO_SMALL.
    ssize_t n = recv(fd_.get(), buf.data(), kMaxMessage + 1, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      // No daemon on the port: the refusal is not the answer; wait the full
      // time as for a daemon that stays silent.
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED) continue;
      LOGE("recv failed, error %u\n", static_cast<unsigned>(e));
      return ERR_SOCKET_READ;
    }
    if (static_cast<size_t>(n) > kMaxMessage) return ERR_BUFFER_TOO_SMALL;
    reply.assign(buf.data(), static_cast<size_t>(n));
    return 0;
  }
}

void Client::Close() { fd_.reset(); }

// ---------------------------------------------------------------------------
// TcpClient

int TcpClient::Open() {
  // Any previous connection is dropped first; on failure fd_ stays empty and Send returns
  // ERR_SOCKET_CREATE.
  fd_.reset();
  std::uint16_t port = ReadPortFile(TcpPortFilePath());
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return ERR_SOCKET_CREATE;
  sockaddr_in dest = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
    LOGE("client init failed, connect failed and error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_CONNECT;
  }
  fd_ = std::move(fd);
  return 0;
}

int TcpClient::Send(std::string_view text) {
  if (!fd_) return ERR_SOCKET_CREATE;
  return SendAll(fd_.get(), text);
}

int TcpClient::Request(std::string_view text, std::string& reply) {
  int rc = Send(text);
  if (rc != 0) return rc;
  // The listener closes the connection after its answer: read to the end.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + Client::ReplyWait();
  // Unlike the UDP Request, a reply of kMaxMessage bytes or more ends at exactly kMaxMessage
  // bytes, with no error.
  std::vector<char> buf(kMaxMessage);
  std::size_t got = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd_.get(), POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is the time-out: what was read so far is discarded and ERR_SOCKET_READ returned.
    if (r <= 0) break;
    ssize_t n = recv(fd_.get(), buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      LOGE("recv failed, error %u\n", static_cast<unsigned>(errno));
      return ERR_SOCKET_READ;
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || got == buf.size()) {
      reply.assign(buf.data(), got);
      // The listener closing at once with nothing sent gives an empty reply and ERR_SOCKET_READ.
      return got == 0 ? ERR_SOCKET_READ : 0;
    }
  }
  LOGE("recv failed, error %u\n", static_cast<unsigned>(ETIMEDOUT));
  return ERR_SOCKET_READ;
}

// ---------------------------------------------------------------------------
// Monitor registration

namespace {
// Sends one envelope naming the monitor's UDP port from a fresh socket connected to the daemon's
// port. With wait, any readable event within the reply wait counts as success unless it is an
// error. Without wait, a sync status request follows and its answer (or a refusal, or the
// time-out) is awaited before returning 0.
int SendMonitorMessage(const Server& monitor, Action action, const char* message, const char* fail_text,
                       bool wait) {
  Json::Value msg = MakeEnvelope(message, action);
  msg["data"]["port"] = static_cast<unsigned>(monitor.Port());
  std::string text = ToText(msg);

  std::uint16_t port = ReadPortFile(UdpPortFilePath());
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return ERR_SOCKET_CREATE;
  sockaddr_in dest = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
    LOGE("register failed, connect error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_CONNECT;
  }
  ssize_t n = send(fd.get(), text.data(), text.size(), 0);
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    LOGE("%s%u\n", fail_text, static_cast<unsigned>(errno));
    return ERR_SOCKET_SEND;
  }
  if (!wait) {
    // Kept until the daemon has read it (it tells the sender by the
    // socket): a status request behind it is answered only after that.
    const std::string sync = ToText(MakeEnvelope("sync", Action::VpnStatus));
    // The sync is awaited only when it was sent whole; its outcome never changes the return value.
    if (send(fd.get(), sync.data(), sync.size(), 0) == static_cast<ssize_t>(sync.size())) {
      pollfd pf{fd.get(), POLLIN, 0};
      while (poll(&pf, 1, static_cast<int>(Client::ReplyWait().count())) < 0 && errno == EINTR) {
      }
    }
    return 0;
  }
  pollfd pf{fd.get(), POLLIN, 0};
  int r;
  do {
    r = poll(&pf, 1, static_cast<int>(Client::ReplyWait().count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    // r == 0 is the time-out, logged as ETIMEDOUT.
    LOGE("%s%u\n", fail_text, static_cast<unsigned>(r == 0 ? ETIMEDOUT : errno));
    return ERR_SOCKET_READ;
  }
  // Readable can also mean refused: nobody listens on the daemon's port.
  if (pf.revents & POLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR yields the pending error (e.g. ECONNREFUSED) and clears it.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    LOGE("%s%u\n", fail_text, static_cast<unsigned>(err));
    return ERR_SOCKET_READ;
  }
  // The reply datagram is neither read nor checked; being readable without an error is enough.
  return 0;
}
}  // namespace

int RegisterMonitor(const Server& monitor) {
  return SendMonitorMessage(monitor, Action::Register, "register monitor client", "register failed, error ", true);
}

int UnregisterMonitor(const Server& monitor) {
  return SendMonitorMessage(monitor, Action::UnRegister, "unregister monitor client", "unregister failed, error ",
                            false);
}

}  // namespace Corvane::IPC
