// The socket proxy (see sock_proxy.h): entries, the front and backend
// threads, and the relay table they share.
//
// Ownership. An entry, a TCP pair and a UDP relay are shared objects: the
// entry list, the front thread's client list, the relay table and the
// backend thread's snapshot of it each hold a reference. A descriptor is
// closed only when its object dies, so a number one thread still waits on
// or sends to is never closed and handed out again under it. Ending a pair
// early is a shutdown (wakes the other thread), never a close.
#include "proxy/sock_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "l3vpn.h"
#include "log.h"
#include "osal_posix.h"
#include "proxy/http_proxy.h"
#include "resources/notifier.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "stack/vsock.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace velmora {

namespace {

using Corvane::IPC::UniqueFd;
using stack::vsock;
using clock_type = std::chrono::steady_clock;

// One read's worth of bytes per thread. It is larger than the biggest IPv4 UDP payload, so a
// datagram is never cut.
constexpr std::size_t kRelayBuffer = 65536;
// Narrower than the HTTP proxy's host limit, to match the stack resolver's names.
constexpr std::size_t kHostMax = 63;
constexpr auto kDropLogEvery = std::chrono::seconds(10);

// The clock set in the seams when there is one, otherwise the steady clock.
clock_type::time_point now() {
  const auto& f = seams().sock_proxy.now;
  return f ? f() : clock_type::now();
}

// A positive seam value replaces the default backend wait of kBackendWaitSeconds.
int backend_wait_ms() {
  int w = seams().sock_proxy.wait_ms.load(std::memory_order_relaxed);
  return w > 0 ? w : kBackendWaitSeconds * 1000;
}

// The flags are read from the session record on each call, not cached.
uint32_t start_flags() { return l3vpn_instance().sess.flags; }

// Four octets of an address in network order, for the log lines.
struct octets {
  unsigned a, b, c, d;
  // Network order keeps the first octet in the lowest byte of memory, so a to d come out in dotted
  // order.
  explicit octets(uint32_t net) {
    const auto* p = reinterpret_cast<const unsigned char*>(&net);
    a = p[0];
    b = p[1];
    c = p[2];
    d = p[3];
  }
};

// Host names as the stack's resolver takes them: letters, digits, '-', '.',
// '_' (dotted addresses included), 1 to 63 characters.
bool host_text_ok(std::string_view h) {
  if (h.empty() || h.size() > kHostMax) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------- records

// Where an entry relays to; copied out under the entry mutex.
struct target {
  std::string host;          // "*" without a host
  uint16_t remote_port = 0;  // network order
  uint32_t remote_addr = 0;  // network order
  bool has_addr = false;
};

// removed is atomic so the front thread can test it on its snapshot without the entries mutex.
// relays is counted under the table mutex together with the table's UDP slots.
struct entry {
  UniqueFd sock;            // listening TCP or bound UDP socket
  int type = 0;             // SOCK_PROXY_TCP / SOCK_PROXY_UDP
  uint16_t local_port = 0;  // host order
  target to;                // under the entry mutex
  std::atomic<bool> removed{false};
  int relays = 0;  // UDP relays of this entry in the table (table mutex)
};

// The client descriptor is closed by UniqueFd and the virtual socket by the destructor, so both
// close only when the last reference drops.
struct tcp_pair {
  UniqueFd nfd;  // the local client
  int vfd = -1;  // the backend virtual socket, closed with the pair
  sockaddr_in client{};
  uint32_t remote_addr = 0;
  uint16_t remote_port = 0;
  ~tcp_pair() {
    if (vfd >= 0) (void)vsock().close(vfd);
  }
};

// from keeps the entry and its socket alive until the reply has been sent, even after the entry
// has been removed from the list.
struct udp_relay {
  std::shared_ptr<entry> from;  // its socket answers the client
  int vfd = -1;
  sockaddr_in client{};
  uint32_t remote_addr = 0;
  uint16_t remote_port = 0;
  clock_type::time_point last_activity;
  ~udp_relay() {
    if (vfd >= 0) (void)vsock().close(vfd);
  }
};

// A slot of the relay table: empty, a TCP pair or a UDP relay.
using slot = std::variant<std::monostate, std::shared_ptr<tcp_pair>, std::shared_ptr<udp_relay>>;

struct proxy_state {
  std::mutex life;  // start, stop request and wait

  std::mutex entries_mu;
  std::vector<std::shared_ptr<entry>> entries;  // newest first

  std::mutex table_mu;
  // Slots are indexed by virtual socket number; take_vfd keeps every stored number inside the
  // array.
  std::array<slot, stack::kMaxVirtualSockets> table;
  int udp_relays = 0;
  int tcp_pairs = 0;
  // Published under the table mutex so that request_stop can shut down a connect that is still
  // blocking in the front thread.
  int connecting_vfd = -1;  // a backend connect under way (front thread)

  std::atomic<bool> stop{false};

  // Signals test notifiers_open under this mutex, so a signal cannot reach a notifier that
  // close_notifiers has already closed.
  std::mutex notify_mu;  // the notifiers' opening, signals and closing
  bool notifiers_open = false;
  sock_notifier front_n;  // OS sockets
  sock_notifier back_n;   // virtual sockets

  osal_thread front;
  osal_thread backend;
  // sock_proxy_start waits on this until the front thread has reset the table and lists, and only
  // then starts the backend thread.
  osal_sem front_ready{};

  // Atomic because sock_proxy_dropped reads it from any thread.
  std::atomic<uint64_t> dropped{0};

  // Front thread only.
  std::vector<std::shared_ptr<tcp_pair>> clients;  // newest first
  clock_type::time_point last_drop_log{};
  uint64_t drops_unlogged = 0;
};

proxy_state& state() {
  static proxy_state& s = *new proxy_state;  // threads may outlive static destruction
  return s;
}

// Wakes the front thread so that it rebuilds its poll set.
void signal_front(proxy_state& s) {
  std::lock_guard<std::mutex> g(s.notify_mu);
  if (s.notifiers_open) (void)notifier_signal(&s.front_n);
}

void signal_backend(proxy_state& s) {
  std::lock_guard<std::mutex> g(s.notify_mu);
  if (s.notifiers_open) (void)notifier_signal(&s.back_n);
}

// The host resolution of the local proxies (shared with the HTTP proxy).
bool resolve_host(const proxy_state& s, const std::string& host, uint32_t* addr) {
  // Passing the stop mark keeps the resolver from asking a second time while the proxy is
  // stopping.
  return proxy::resolve_host_v4(host.c_str(), addr, &s.stop) == 0;
}

// Sends all of data to a local client, waiting for room at most a second at
// a time so that a stop is never held up by a client that stopped reading.
bool send_all_client(const proxy_state& s, int fd, const unsigned char* data, std::size_t len) {
  while (len > 0) {
    ssize_t r = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      data += r;
      len -= static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (s.stop.load()) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Partial sends are continued, and EINTR is retried. A zero return or any other error ends with
// false and leaves errno from the stack.
bool send_all_virtual(int vfd, const unsigned char* data, std::size_t len) {
  while (len > 0) {
    ssize_t r = vsock().send(vfd, data, len);
    if (r > 0) {
      data += r;
      len -= static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// A virtual socket number the relay table can hold; any other is closed.
bool take_vfd(int vfd) {
  if (vfd < 0) return false;
  if (vfd >= stack::kMaxVirtualSockets) {
    (void)vsock().close(vfd);
    errno = EMFILE;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- table

// The slot's object when it still is `p` (table mutex held).
template <class T>
bool holds(const slot& sl, const std::shared_ptr<T>& p) {
  const auto* q = std::get_if<std::shared_ptr<T>>(&sl);
  return q && *q == p;
}

// Clears the pair's slot if it still belongs to it (table mutex held).
void clear_pair_slot(proxy_state& s, const std::shared_ptr<tcp_pair>& p) {
  // Idempotent: the counters drop only when the slot still holds this pair.
  if (p->vfd >= 0 && holds(s.table[static_cast<std::size_t>(p->vfd)], p)) {
    s.table[static_cast<std::size_t>(p->vfd)] = std::monostate{};
    --s.tcp_pairs;
  }
}

// Also lowers the entry's relay count that handle_datagram raised, so the per-entry limit frees
// up.
void clear_relay_slot(proxy_state& s, const std::shared_ptr<udp_relay>& r) {
  if (r->vfd >= 0 && holds(s.table[static_cast<std::size_t>(r->vfd)], r)) {
    s.table[static_cast<std::size_t>(r->vfd)] = std::monostate{};
    --s.udp_relays;
    --r->from->relays;
  }
}

// ---------------------------------------------------------------- front thread

target copy_target(proxy_state& s, const entry& e) {
  // The target is copied under entries_mu because retargeting rewrites e.to under the same mutex.
  std::lock_guard<std::mutex> g(s.entries_mu);
  return e.to;
}

// The front thread may still hold the entry in its poll snapshot; removed makes it skip the entry,
// and the socket closes when the last reference drops.
void remove_entry(proxy_state& s, const std::shared_ptr<entry>& e) {
  std::lock_guard<std::mutex> g(s.entries_mu);
  e->removed = true;
  std::erase(s.entries, e);
}

// found stays 0 when the lookup fails, so the peer then counts as not ours. The callers pass 1
// from the TCP path and 2 from the UDP path.
bool peer_is_own(const sockaddr_in& peer, int type) {
  int found = 0;
  (void)osal_socket_is_own(peer.sin_addr.s_addr, peer.sin_port, type, &found);
  return found == 1;
}

// Accept errors that say nothing about the listening socket: the entry stays.
bool transient_accept_error(int err) {
  // For these errors the listening socket is kept; any other accept error removes the entry.
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EMFILE ||
         err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

// The slot is cleared first, so the backend stops treating the number as live. The shutdown wakes
// a wait on it, and erasing drops the front thread's reference. The signal lets the backend end
// its round and release its snapshot, which closes both descriptors.
void free_client(proxy_state& s, const std::shared_ptr<tcp_pair>& p) {
  LOGD("sock proxy free client\n");
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    clear_pair_slot(s, p);
  }
  (void)vsock().shutdown(p->vfd);
  std::erase(s.clients, p);
  signal_backend(s);  // drop the backend's reference while it waits
}

// Every early return drops the accepted client, whose UniqueFd closes it. A not-yet-resolved
// target, a foreign peer or a failed connect therefore shows the client an immediate close.
void handle_accept(proxy_state& s, const std::shared_ptr<entry>& e) {
  LOGD("handle sock proxy accpet\n");
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  // The listening socket is non-blocking, so an empty queue is EAGAIN. The accepted socket is
  // blocking, and reads and writes on it use MSG_DONTWAIT instead.
  UniqueFd client(::accept4(e->sock.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC));
  if (!client) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    LOGE("handle sock proxy accept: accept failed, error %u\n", static_cast<unsigned>(err));
    if (transient_accept_error(err)) {
      // A full descriptor table leaves the listening socket readable, so this short sleep keeps
      // the poll loop from spinning.
      if (err == EMFILE || err == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    target t = copy_target(s, *e);
    remove_entry(s, e);
    LOGE("%s proxy %s:%u stop\n", "tcp", t.host.c_str(), static_cast<unsigned>(ntohs(t.remote_port)));
    return;
  }
  if (s.stop.load()) return;
  const target t = copy_target(s, *e);
  if (!t.has_addr) {
    LOGW("handle sock proxy accept: host is not set\n");
    return;
  }
  if ((start_flags() & VPN_FLAG_OWN_PEERS_ONLY) && !peer_is_own(peer, 1)) {
    LOGW("handle sock proxy accept: remote peer is not current app!\n");
    return;
  }
  const int vfd = vsock().socket(stack::VsockType::stream);
  if (!take_vfd(vfd)) {
    LOGE("!!!!!! tcp proxy client accept, can't create socket, error %d, host [%s]\n", errno, t.host.c_str());
    return;
  }
  auto p = std::make_shared<tcp_pair>();
  p->vfd = vfd;
  p->nfd = std::move(client);
  p->client = peer;
  p->remote_addr = t.remote_addr;
  p->remote_port = t.remote_port;
  (void)vsock().set_nodelay(vfd);
  (void)vsock().set_keepalive(vfd, 50, 3, 3);

  LOGI("sock proxy accept, do conenct backend\n");
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    // Set before the blocking connect so that request_stop can shut it down and end the wait.
    s.connecting_vfd = vfd;
  }
  // The connect blocks the front thread, and no other client is served until it returns.
  int rc = s.stop.load() ? -1 : vsock().connect(vfd, t.remote_addr, t.remote_port);
  const int err = errno;
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    s.connecting_vfd = -1;
  }
  const octets r(t.remote_addr), c(peer.sin_addr.s_addr);
  // On failure p is destroyed, which closes the virtual socket and the client.
  if (rc != 0 || s.stop.load()) {
    LOGE(
        "!!!!!! sock proxy accept, can't connect to %d.%d.%d.%d:%u, host [%d.%d.%d.%d:%d], error: %d (%s), lport "
        "%u\n",
        r.a, r.b, r.c, r.d, static_cast<unsigned>(ntohs(t.remote_port)), c.a, c.b, c.c, c.d,
        static_cast<int>(ntohs(peer.sin_port)), err, std::strerror(err), static_cast<unsigned>(e->local_port));
    return;
  }
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    // The pair enters the table only once it is connected, so the backend never waits on an
    // unconnected socket.
    s.table[static_cast<std::size_t>(vfd)] = p;
    ++s.tcp_pairs;
  }
  s.clients.insert(s.clients.begin(), p);
  signal_backend(s);
  LOGI("sock proxy accept tcp client (%d.%d.%d.%d:%u-->%d.%d.%d.%d:%u), nfd: %d, vfd: %d\n", c.a, c.b, c.c, c.d,
       static_cast<unsigned>(ntohs(peer.sin_port)), r.a, r.b, r.c, r.d,
       static_cast<unsigned>(ntohs(t.remote_port)), p->nfd.get(), vfd);
}

void drop_datagram(proxy_state& s, const char* why) {
  // The total counts every drop and is what sock_proxy_dropped reports.
  const uint64_t total = ++s.dropped;
  ++s.drops_unlogged;
  const auto t = now();
  if (s.drops_unlogged == 1 || t - s.last_drop_log >= kDropLogEvery) {
    LOGW("sock proxy udp client: %s, datagram dropped (%llu since the last report, %llu in all)\n", why,
         static_cast<unsigned long long>(s.drops_unlogged), static_cast<unsigned long long>(total));
    s.last_drop_log = t;
    s.drops_unlogged = 0;
  }
}

// Each datagram gets its own relay and virtual socket. The answer goes back through the entry's
// socket to the sender's address, so the client sees it coming from the port it sent to.
void handle_datagram(proxy_state& s, const std::shared_ptr<entry>& e, std::vector<unsigned char>& buf) {
  LOGD("handle sock proxy udp client\n");
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  ssize_t n =
      ::recvfrom(e->sock.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &plen);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      LOGE("handle sock proxy udp client: recv failed, error %u\n", static_cast<unsigned>(errno));
    return;
  }
  if (s.stop.load()) return;
  if ((start_flags() & VPN_FLAG_OWN_PEERS_ONLY) && !peer_is_own(peer, 2)) {
    LOGW("handle sock proxy udp client: remote peer is not current app!\n");
    return;
  }
  const target t = copy_target(s, *e);
  if (!t.has_addr) {
    LOGW("handle sock proxy udp client: host is not set\n");
    return;
  }
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    // Only the front thread adds relays, so the counts checked here cannot grow before this thread
    // adds its own.
    if (s.udp_relays >= kMaxUdpRelays) return drop_datagram(s, "relay table full");
    if (e->relays >= kMaxUdpRelaysPerEntry) return drop_datagram(s, "entry at its relay limit");
  }
  const int vfd = vsock().socket(stack::VsockType::datagram);
  if (!take_vfd(vfd)) {
    LOGE("!!!!!! handle sock proxy udp client, can't create socket, error %d, host [%s]\n", errno, t.host.c_str());
    return drop_datagram(s, "no virtual socket");
  }
  auto r = std::make_shared<udp_relay>();
  r->vfd = vfd;
  r->from = e;
  r->client = peer;
  r->remote_addr = t.remote_addr;
  r->remote_port = t.remote_port;
  r->last_activity = now();
  const std::size_t len = static_cast<std::size_t>(n);
  // A short or failed send destroys r on return, which closes the new virtual socket.
  ssize_t sent = vsock().sendto(vfd, buf.data(), len, t.remote_addr, t.remote_port);
  if (sent < 0 || static_cast<std::size_t>(sent) != len) {
    const int err = errno;
    const octets ra(t.remote_addr), c(peer.sin_addr.s_addr);
    LOGE(
        "!!!!!! sock proxy udp client , can't send to %d.%d.%d.%d:%u, host [%d.%d.%d.%d:%d], error: %d (%s), "
        "lport %u\n",
        ra.a, ra.b, ra.c, ra.d, static_cast<unsigned>(ntohs(t.remote_port)), c.a, c.b, c.c, c.d,
        static_cast<int>(ntohs(peer.sin_port)), err, std::strerror(err), static_cast<unsigned>(e->local_port));
    return;
  }
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    // The relay is published only after its datagram is sent, so the backend waits only on relays
    // that expect an answer.
    s.table[static_cast<std::size_t>(vfd)] = r;
    ++s.udp_relays;
    ++e->relays;
  }
  signal_backend(s);
}

// One non-blocking read per poll wakeup, of at most kRelayBuffer bytes. Forwarding it can hold up
// the front thread until the stack has taken all of it.
void handle_client(proxy_state& s, const std::shared_ptr<tcp_pair>& p, std::vector<unsigned char>& buf) {
  const octets c(p->client.sin_addr.s_addr), r(p->remote_addr);
  const unsigned cport = ntohs(p->client.sin_port), rport = ntohs(p->remote_port);
  LOGD("handle sock proxy tcp client, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u\n", c.a, c.b, c.c, c.d, cport, r.a, r.b, r.c,
       r.d, rport);
  ssize_t n = ::recv(p->nfd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // A stop frees the client even when data arrived, and nothing more is forwarded.
  if (s.stop.load()) return free_client(s, p);
  if (n == 0) {
    LOGI("sock proxy tcp client closed (%d.%d.%d.%d:%u-->%d.%d.%d.%d:%u), vfd: %d, nfd: %d\n", c.a, c.b, c.c, c.d,
         cport, r.a, r.b, r.c, r.d, rport, p->vfd, p->nfd.get());
    return free_client(s, p);
  }
  if (n < 0) {
    const int err = errno;
    LOGE(
        "sock proxy tcp client recv failed (%d.%d.%d.%d:%u-->%d.%d.%d.%d:%u), vfd: %d, nfd: %d, ret %d, error "
        "%u(%s)\n",
        c.a, c.b, c.c, c.d, cport, r.a, r.b, r.c, r.d, rport, p->vfd, p->nfd.get(), static_cast<int>(n),
        static_cast<unsigned>(err), std::strerror(err));
    return free_client(s, p);
  }
  LOGD("handle sock proxy tcp client, nfd: %d, vfd: %d, read %d bytes\n", p->nfd.get(), p->vfd,
       static_cast<int>(n));
  if (!send_all_virtual(p->vfd, buf.data(), static_cast<std::size_t>(n))) {
    const int err = errno;
    LOGE("sock proxy tcp client send data (%d) failed, vfd: %d, nfd: %d, ret %d, error %u (%s)\n",
         static_cast<int>(n), p->vfd, p->nfd.get(), -1, static_cast<unsigned>(err), std::strerror(err));
    return free_client(s, p);
  }
  LOGD("sock proxy tcp client send data (%d) to vfd: %d, nfd: %d\n", static_cast<int>(n), p->vfd, p->nfd.get());
}

// The table, lists and drop count are reset before front_ready is posted, so a start never sees
// what a previous run left.
void* front_main(void*) {
  proxy_state& s = state();
  osal_thread_name("sock_proxy_front_thread");
  LOGI("sock proxy front thread start\n");
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    s.table.fill(std::monostate{});
    s.udp_relays = 0;
    s.tcp_pairs = 0;
  }
  {
    std::lock_guard<std::mutex> g(s.entries_mu);
    s.entries.clear();
  }
  s.clients.clear();
  s.drops_unlogged = 0;
  (void)osal_sem_post(&s.front_ready);

  std::vector<unsigned char> buf(kRelayBuffer);
  std::vector<pollfd> fds;
  while (!s.stop.load()) {
    std::vector<std::shared_ptr<entry>> es;
    {
      std::lock_guard<std::mutex> g(s.entries_mu);
      es = s.entries;
    }
    // A copy, because the handlers erase from s.clients while this loop walks it.
    const std::vector<std::shared_ptr<tcp_pair>> cs = s.clients;
    fds.clear();
    // The notifier is slot 0, then the entries, then the clients; the handling loops below read
    // revents in the same order.
    fds.push_back(pollfd{notifier_fd(s.front_n), POLLIN, 0});
    for (const auto& e : es) fds.push_back(pollfd{e->sock.get(), POLLIN, 0});
    for (const auto& c : cs) fds.push_back(pollfd{c->nfd.get(), POLLIN, 0});
    LOGD("before sock proxy front thread select, fd_max %d\n", static_cast<int>(fds.size()));
    // No timeout: entry changes, stops and backend ends all arrive through the notifier.
    int r = ::poll(fds.data(), fds.size(), -1);
    LOGD("after sock proxy front thread select\n");
    if (s.stop.load()) {
      LOGI("sock proxy front thread, interrupted\n");
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      LOGE("sock proxy thread select failed, ret %d, error %u(%s)\n", r, static_cast<unsigned>(err),
           std::strerror(err));
      break;
    }
    std::size_t i = 1;
    for (const auto& e : es) {
      const short ev = fds[i++].revents;
      // An entry removed after the snapshot was taken is skipped even when its socket reported an
      // event.
      if (!ev || e->removed.load()) continue;
      if (e->type == SOCK_PROXY_TCP) handle_accept(s, e);
      else handle_datagram(s, e, buf);
      if (s.stop.load()) break;
    }
    if (s.stop.load()) continue;
    for (const auto& c : cs) {
      const short ev = fds[i++].revents;
      if (ev) handle_client(s, c, buf);
    }
    // The notifier is drained after the sockets, so a signal sent during this round still ends the
    // next poll at once.
    if (fds[0].revents && notifier_consume(&s.front_n) != 0) {
      LOGE("sock proxy front thread, interrupted\n");
      break;
    }
  }

  // Everything this thread served goes; the backend thread follows.
  for (const auto& c : std::vector<std::shared_ptr<tcp_pair>>(s.clients)) free_client(s, c);
  s.clients.clear();
  {
    std::lock_guard<std::mutex> g(s.entries_mu);
    for (const auto& e : s.entries) e->removed = true;
    s.entries.clear();
  }
  // Set here as well so that the backend ends even when this thread left its loop on an error
  // rather than a stop request.
  s.stop = true;
  signal_backend(s);
  LOGI("sock proxy front thread end\n");
  return nullptr;
}

// ---------------------------------------------------------------- backend thread

void end_pair(proxy_state& s, const std::shared_ptr<tcp_pair>& p) {
  {
    // Nothing is closed here. The client's shutdown makes the front thread's poll report it and
    // its recv return 0, which leads to free_client.
    std::lock_guard<std::mutex> g(s.table_mu);
    clear_pair_slot(s, p);
  }
  (void)vsock().shutdown(p->vfd);
  ::shutdown(p->nfd.get(), SHUT_RDWR);  // the front thread sees the end and frees the client
}

// The relay itself dies when the backend's snapshot of this round lets go of it, which closes its
// virtual socket.
void release_relay(proxy_state& s, const std::shared_ptr<udp_relay>& r) {
  std::lock_guard<std::mutex> g(s.table_mu);
  clear_relay_slot(s, r);
}

void backend_tcp(proxy_state& s, const std::shared_ptr<tcp_pair>& p, std::vector<unsigned char>& buf) {
  LOGD("handle sock proxy tcp backend\n");
  const int vfd = p->vfd, nfd = p->nfd.get();
  LOGD("handle sock proxy tcp backend, vfd %d, nfd %d\n", vfd, nfd);
  ssize_t n = vsock().recv(vfd, buf.data(), buf.size());
  if (n == 0) {
    LOGI("sock proxy tcp backend connection close, vfd %d, nfd: %d\n", vfd, nfd);
    return end_pair(s, p);
  }
  if (n < 0) {
    const int err = errno;
    LOGE("sock proxy tcp backend recv failed, vfd %d, nfd: %d, ret %d, error %u(%s)\n", vfd, nfd,
         static_cast<int>(n), static_cast<unsigned>(err), std::strerror(err));
    return end_pair(s, p);
  }
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    // The front thread may have freed the pair while recv ran; the bytes read are then dropped.
    if (!holds(s.table[static_cast<std::size_t>(vfd)], p)) {
      LOGW("sock proxy tcp backend, cannot find native fd of virtual fd %d\n", vfd);
      return end_pair(s, p);
    }
  }
  LOGD("sock proxy tcp backend, vfd %d, nfd %d, recv %d bytes\n", vfd, nfd, static_cast<int>(n));
  // The send can hold up the backend thread, waiting at most a second at a time and ending on a
  // stop.
  if (!send_all_client(s, nfd, buf.data(), static_cast<std::size_t>(n))) {
    const int err = errno;
    LOGE("sock proxy tcp backend, sent data to client failed, vfd %d, nfd %d, len %d, ret %d, error %u(%s)\n", vfd,
         nfd, static_cast<int>(n), -1, static_cast<unsigned>(err), std::strerror(err));
    end_pair(s, p);
  }
}

// The reply uses MSG_DONTWAIT, so it is dropped when the client's buffer is full. Every outcome,
// including a failed recv, releases the relay.
void backend_udp(proxy_state& s, const std::shared_ptr<udp_relay>& r, std::vector<unsigned char>& buf) {
  LOGD("handle sock proxy udp backend\n");
  const int vfd = r->vfd;
  LOGD("sock proxy udp backend, vfd %d\n", vfd);
  ssize_t n = vsock().recvfrom(vfd, buf.data(), buf.size(), nullptr, nullptr);
  if (n == 0) {
    LOGI("sock proxy udp backend connection close, vfd %d\n", vfd);
  } else if (n < 0) {
    const int err = errno;
    LOGE("sock proxy udp backend recv failed, vfd %d, ret %d, error %u(%s)\n", vfd, static_cast<int>(n),
         static_cast<unsigned>(err), std::strerror(err));
  } else {
    LOGD("sock proxy udp backend, vfd %d, recv %d bytes\n", vfd, static_cast<int>(n));
    const std::size_t len = static_cast<std::size_t>(n);
    ssize_t sent = ::sendto(r->from->sock.get(), buf.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&r->client), sizeof r->client);
    if (sent < 0 || static_cast<std::size_t>(sent) != len) {
      const int err = errno;
      LOGE("sock proxy udp backend, sent data to client failed, vfd %d, len %d, ret %d, error %u(%s)\n", vfd,
           static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err), std::strerror(err));
    }
  }
  // One answer per datagram: the relay ends here.
  release_relay(s, r);
}

// Releases the UDP relays idle longer than the limit; answers when the next
// one falls due (time_point::max() when none is left).
clock_type::time_point sweep_relays(proxy_state& s, clock_type::time_point t) {
  // With the last activity at T and the limit L, a relay is released once t is past T + L;
  // otherwise T + L competes for the earliest next due.
  const auto limit = std::chrono::seconds(kUdpRelayIdleSeconds);
  auto next = clock_type::time_point::max();
  bool logged = false;
  std::lock_guard<std::mutex> g(s.table_mu);
  for (auto& sl : s.table) {
    auto* r = std::get_if<std::shared_ptr<udp_relay>>(&sl);
    if (!r) continue;
    const auto due = (*r)->last_activity + limit;
    if (t > due) {
      if (!logged) LOGI("check udp client entry\n");
      logged = true;
      LOGI("a udp entry is time out, release it\n");
      // The copy keeps the object alive while clearing the slot destroys the pointer that r points
      // into.
      const std::shared_ptr<udp_relay> keep = *r;
      clear_relay_slot(s, keep);
    } else if (due < next) {
      next = due;
    }
  }
  return next;
}

void* backend_main(void*) {
  proxy_state& s = state();
  osal_thread_name("sock_proxy_backend_thread");
  LOGI("sock proxy backend thread start\n");
  std::vector<unsigned char> buf(kRelayBuffer);
  while (!s.stop.load()) {
    // The waited-on relays stay referenced (their numbers stay taken) until
    // this round is over.
    std::vector<int> vfds{notifier_fd(s.back_n)};
    // An empty slot keeps held's indexes in step with vfds, whose first number is the notifier.
    std::vector<slot> held{slot{}};
    {
      std::lock_guard<std::mutex> g(s.table_mu);
      for (std::size_t i = 0; i < s.table.size(); ++i) {
        if (std::holds_alternative<std::monostate>(s.table[i])) continue;
        vfds.push_back(static_cast<int>(i));
        held.push_back(s.table[i]);
      }
    }
    const auto t0 = now();
    const auto next_due = sweep_relays(s, t0);
    long long wait = backend_wait_ms();
    if (next_due != clock_type::time_point::max()) {
      // The duration is cut to whole milliseconds and 1 is added, so the wake comes after the due
      // time. sweep_relays only releases once t is strictly past due: 250.4 ms gives 251. A due
      // time already past gives 0.
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - t0).count() + 1;
      if (until < wait) wait = until < 0 ? 0 : until;
    }
    // A plain bool array gives the contiguous storage that std::span needs, which vector<bool>
    // cannot.
    auto ready = std::make_unique<bool[]>(vfds.size());
    int r = vsock().wait_readable(vfds, std::span<bool>(ready.get(), vfds.size()), static_cast<int>(wait));
    if (s.stop.load()) {
      LOGI("sock proxy backend thread, interrupted\n");
      break;
    }
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // A socket closed between the snapshot and the wait; after 10 ms the next round takes a
      // fresh snapshot.
      if (err == EBADF) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      LOGE("virtual socket thread select failed, ret %d, error %u(%s)\n", r, static_cast<unsigned>(err),
           std::strerror(err));
      break;
    }
    (void)sweep_relays(s, now());
    for (std::size_t i = 1; i < vfds.size(); ++i) {
      if (!ready[i]) continue;
      const auto idx = static_cast<std::size_t>(vfds[i]);
      // The type comes from the snapshot, and the object must still hold its slot, or the event
      // belongs to something already ended.
      if (auto* p = std::get_if<std::shared_ptr<tcp_pair>>(&held[i])) {
        bool current = false;
        {
          std::lock_guard<std::mutex> g(s.table_mu);
          current = holds(s.table[idx], *p);
        }
        if (!current) {
          LOGD("sock proxy tcp backend: nfd of vfd %d was closed or vfd isn't a tcp proxy socket\n", vfds[i]);
          continue;
        }
        backend_tcp(s, *p, buf);
      } else if (auto* u = std::get_if<std::shared_ptr<udp_relay>>(&held[i])) {
        bool current = false;
        {
          std::lock_guard<std::mutex> g(s.table_mu);
          current = holds(s.table[idx], *u);
        }
        if (!current) {
          LOGD("sock proxy udp backend: vfd %d isn't a sock proxy socket\n", vfds[i]);
          continue;
        }
        backend_udp(s, *u, buf);
      }
    }
    // The notifier is drained last, like in the front thread, so signals sent during the round
    // wake the next wait.
    if (ready[0] && notifier_consume(&s.back_n) != 0) {
      LOGE("sock proxy backend thread, interrupted\n");
      break;
    }
  }

  // Every relay still registered ends with this thread.
  {
    // TCP pairs are shut down so that the front thread sees each client end. UDP relays give back
    // their entry counts, and every object dies with its last reference.
    std::lock_guard<std::mutex> g(s.table_mu);
    for (auto& sl : s.table) {
      if (auto* p = std::get_if<std::shared_ptr<tcp_pair>>(&sl)) {
        (void)vsock().shutdown((*p)->vfd);
        ::shutdown((*p)->nfd.get(), SHUT_RDWR);
      } else if (auto* u = std::get_if<std::shared_ptr<udp_relay>>(&sl)) {
        --(*u)->from->relays;
      }
      sl = std::monostate{};
    }
    s.udp_relays = 0;
    s.tcp_pairs = 0;
  }
  // Set here as well, so a backend that ended on an error also ends the front thread.
  s.stop = true;
  signal_front(s);
  LOGI("sock proxy backend thread end\n");
  return nullptr;
}

// ---------------------------------------------------------------- lifecycle

// Sets the stop mark and wakes both threads (life held).
void request_stop(proxy_state& s) {
  // The connect is shut down under the table mutex, so the number cannot change between the test
  // and the shutdown.
  s.stop = true;
  {
    std::lock_guard<std::mutex> g(s.table_mu);
    if (s.connecting_vfd >= 0) (void)vsock().shutdown(s.connecting_vfd);
  }
  signal_front(s);
  signal_backend(s);
}

// Called only after both threads are joined or were never started, so no thread waits on a closed
// notifier.
void close_notifiers(proxy_state& s) {
  std::lock_guard<std::mutex> g(s.notify_mu);
  if (!s.notifiers_open) return;
  (void)notifier_close(&s.front_n);
  (void)notifier_close(&s.back_n);
  s.notifiers_open = false;
}

// Joins what a previous run left behind (life held). 0 or ERR_THREAD_JOIN.
int join_threads(proxy_state& s, bool log) {
  int rc = 0;
  if (s.front.id.load() != 0) {
    if (log) LOGI("stop sock proxy front thread, join thread\n");
    if (int r = osal_thread_join(&s.front); r != OSAL_OK) {
      LOGE("join sock proxy front thread failed, return %d\n", r);
      rc = ERR_THREAD_JOIN;
    } else if (log) {
      LOGI("joined sock proxy front thread\n");
    }
  }
  if (s.backend.id.load() != 0) {
    if (log) LOGI("stop sock proxy backend thread, join thread\n");
    if (int r = osal_thread_join(&s.backend); r != OSAL_OK) {
      LOGE("join sock proxy backend thread failed, return %d\n", r);
      rc = ERR_THREAD_JOIN;
    } else if (log) {
      LOGI("joined sock proxy backend thread\n");
    }
  }
  close_notifiers(s);
  {
    std::lock_guard<std::mutex> g(s.entries_mu);
    for (const auto& e : s.entries) e->removed = true;
    s.entries.clear();
  }
  return rc;
}

// Either thread handle still holds an id, which is what the stop and wait paths test before
// joining.
bool started(const proxy_state& s) { return s.front.id.load() != 0 || s.backend.id.load() != 0; }

}  // namespace

// Steps in order: both notifiers, the ready semaphore, the front thread, a wait for it to reset
// the shared state, then the backend thread. Answers 0, ERR_ALREADY_RUNNING, a notifier's failure,
// or ERR_THREAD_CREATE.
int sock_proxy_start() {
  LOGI("start sock proxy\n");
  proxy_state& s = state();
  std::lock_guard<std::mutex> life(s.life);
  if (osal_thread_alive(&s.front)) {
    LOGI("sock proxy front thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  // A front thread no longer running but a handle still set: that run is stopped and joined before
  // its handles are reused.
  if (started(s)) {
    // A run that ended without being waited for: its backend thread may
    // still be serving; end it before the handles are reused.
    if (osal_thread_alive(&s.backend)) LOGW("sock proxy front thread is running, fix here\n");
    request_stop(s);
    (void)join_threads(s, false);
  }
  // Cleared before any thread starts, or the new threads would end at once.
  s.stop = false;
  {
    std::lock_guard<std::mutex> g(s.notify_mu);
    if (int r = notifier_open(&s.front_n, true); r != 0) {
      LOGE("sock proxy: failed to init front notifier.\n");
      return r;
    }
    if (int r = notifier_open(&s.back_n, false); r != 0) {
      LOGE("sock proxy: failed to init backend notifier.\n");
      (void)notifier_close(&s.front_n);
      return r;
    }
    s.notifiers_open = true;
  }
  if (osal_sem_init(&s.front_ready, 0) != OSAL_OK) {
    close_notifiers(s);
    return ERR_THREAD_CREATE;
  }
  if (osal_thread_create(&s.front, front_main, nullptr, OSAL_THREAD_JOINABLE) != OSAL_OK) {
    LOGE("create sock proxy thread failed.");
    (void)osal_sem_destroy(&s.front_ready);
    close_notifiers(s);
    return ERR_THREAD_CREATE;
  }
  (void)osal_sem_wait(&s.front_ready);
  (void)osal_sem_destroy(&s.front_ready);
  if (osal_thread_create(&s.backend, backend_main, nullptr, OSAL_THREAD_JOINABLE) != OSAL_OK) {
    LOGE("create sock proxy backend thread failed.");
    // The front thread is already running, so it is stopped and joined before the failure is
    // returned.
    request_stop(s);
    (void)join_threads(s, true);
    return ERR_THREAD_CREATE;
  }
  LOGI("start sock proxy end\n");
  return 0;
}

// Only asks; the threads may still be running when this returns.
int sock_proxy_stop_request() {
  proxy_state& s = state();
  std::lock_guard<std::mutex> life(s.life);
  LOGI("stop sock proxy\n");
  if (!started(s)) {
    LOGI("sock proxy thread is not running, do nothing\n");
    return ERR_NOT_RUNNING;
  }
  request_stop(s);
  return 0;
}

// Joins both threads and closes the notifiers; the stop request makes sure the join cannot wait
// forever.
int sock_proxy_wait() {
  proxy_state& s = state();
  std::lock_guard<std::mutex> life(s.life);
  if (!started(s)) return ERR_NOT_RUNNING;
  request_stop(s);  // a wait never outlasts a proxy that was not asked to stop
  int rc = join_threads(s, true);
  LOGI("stop sock proxy end\n");
  return rc;
}

int sock_proxy_stop() {
  if (int r = sock_proxy_stop_request(); r != 0) return r;
  return sock_proxy_wait();
}

}  // namespace velmora

using namespace velmora;

// Three paths: SOCK_PROXY_MODE_RETARGET points an existing local port at a new host. A resolved
// create reuses an entry with the same type, host text and remote port. Otherwise a new socket is
// bound. Without a connected VPN, an enabled proxy and a running front thread the answer is 1.
int varlo_vpn_sock_proxy_entry_create(const char* host, uint16_t remote_port, int type, uint32_t* local_addr,
                                      uint16_t* local_port, int mode) {
  LOGD("varlo_vpn_sock_proxy_entry_create, enter\n");
  const int status = varlo_vpn_get_status();
  if (status != VPN_CONNECTED && status != VPN_FV_L3_CONNECTED) {
    LOGW("varlo_vpn_sock_proxy_entry_create, vpn is not connected\n");
    return 1;
  }
  proxy_state& s = state();
  if (!(start_flags() & VPN_FLAG_SOCK_PROXY) || !osal_thread_alive(&s.front)) {
    LOGW("varlo_vpn_sock_proxy_entry_create, sock proxy is not enabled\n");
    return 1;
  }
  // The parameters are checked only after the state checks, so a wrong call to a disconnected
  // proxy still answers 1.
  if (!local_addr || !local_port || (type != SOCK_PROXY_TCP && type != SOCK_PROXY_UDP)) return ERR_INVALID_PARAM;
  const std::string_view given = host ? std::string_view(host) : std::string_view();
  if (!given.empty() && !host_text_ok(given)) {
    LOGW("varlo_vpn_sock_proxy_entry_create: invalid host name\n");
    return ERR_INVALID_PARAM;
  }
  // An empty or missing host is stored as "*".
  const std::string text = given.empty() ? std::string("*") : std::string(given);
  const char* kind = type == SOCK_PROXY_TCP ? "tcp" : "udp";
  // Network order, which is how targets store it, so find_same can compare directly.
  const uint16_t rport = htons(remote_port);

  // Both lookups read s.entries without locking, so every call is made with entries_mu held.
  auto find_local = [&](uint16_t port) -> std::shared_ptr<entry> {
    for (const auto& e : s.entries)
      if (e->local_port == port && e->type == type) return e;
    return nullptr;
  };
  auto find_same = [&]() -> std::shared_ptr<entry> {
    for (const auto& e : s.entries)
      if (e->type == type && e->to.remote_port == rport && e->to.host == text) return e;
    return nullptr;
  };

  // The entry is looked up, then the host is resolved outside the mutex, then the entry is looked
  // up again, because it may have been closed meanwhile. *local_port is read, not written.
  if (mode & SOCK_PROXY_MODE_RETARGET) {
    const uint16_t lport = *local_port;
    {
      std::lock_guard<std::mutex> g(s.entries_mu);
      if (!find_local(lport)) {
        LOGW("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (update host), item not found\n", kind, lport, text.c_str(),
             static_cast<unsigned>(remote_port));
        return ERR_NOT_FOUND;
      }
    }
    uint32_t addr = 0;
    if (!resolve_host(s, given.empty() ? std::string() : text, &addr)) {
      LOGE("!!! varlo_vpn_sock_proxy_entry_create, can't get ip of [%s]\n", text.c_str());
      return ERR_UNKNOWN_HOST;
    }
    std::lock_guard<std::mutex> g(s.entries_mu);
    auto e = find_local(lport);
    if (!e) return ERR_NOT_FOUND;
    e->to = target{text, rport, addr, true};
    LOGI("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (update host)\n", kind, lport, text.c_str(),
         static_cast<unsigned>(remote_port));
    *local_addr = htonl(INADDR_LOOPBACK);
    return 0;
  }

  // SOCK_PROXY_MODE_NO_HOST neither resolves nor reuses. The entry gets no address, and
  // connections to it are closed until it is retargeted.
  const bool resolve_now = (mode & SOCK_PROXY_MODE_NO_HOST) == 0;
  if (resolve_now) {
    std::lock_guard<std::mutex> g(s.entries_mu);
    if (auto e = find_same()) {
      LOGI("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (already bind)\n", kind, e->local_port, text.c_str(),
           static_cast<unsigned>(remote_port));
      *local_addr = htonl(INADDR_LOOPBACK);
      *local_port = e->local_port;
      return 0;
    }
  }
  target to{text, rport, 0, false};
  if (resolve_now) {
    if (!resolve_host(s, given.empty() ? std::string() : text, &to.remote_addr)) {
      LOGE("!!! varlo_vpn_sock_proxy_entry_create, can't get ip of [%s]\n", text.c_str());
      return ERR_UNKNOWN_HOST;
    }
    to.has_addr = true;
  }

  const bool tcp = type == SOCK_PROXY_TCP;
  UniqueFd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOGE("varlo_vpn_sock_proxy_entry_create: socket failed, error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_CREATE;
  }
  if (tcp) {
    // Only for TCP: on a UDP socket the option would let another program
    // bind the same port and take the datagrams.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // VPN_FLAG_LISTEN_ANY binds every interface, yet the caller is still told the loopback address.
  sa.sin_addr.s_addr = htonl((start_flags() & VPN_FLAG_LISTEN_ANY) ? INADDR_ANY : INADDR_LOOPBACK);
  // A port of 0 lets the kernel choose; getsockname below reads the chosen port.
  sa.sin_port = htons(*local_port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    LOGE("varlo_vpn_sock_proxy_entry_create: bind failed, error %u: %s\n", static_cast<unsigned>(err),
         std::strerror(err));
    return ERR_SOCKET_BIND;
  }
  if (tcp && ::listen(fd.get(), 128) != 0) {
    LOGE("varlo_vpn_sock_proxy_entry_create: listen failed, error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_LISTEN;
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    LOGE("varlo_vpn_sock_proxy_entry_create: getsockname failed, error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_BIND;
  }
  auto e = std::make_shared<entry>();
  e->sock = std::move(fd);
  e->type = type;
  e->local_port = ntohs(sa.sin_port);
  e->to = to;
  {
    std::lock_guard<std::mutex> g(s.entries_mu);
    // The resolve ran without the mutex, so a matching entry made meanwhile is answered instead.
    // The new socket is closed as fd's owner e goes away.
    if (resolve_now) {
      // Another thread made the same entry meanwhile: answer that one.
      if (auto same = find_same()) {
        *local_addr = htonl(INADDR_LOOPBACK);
        *local_port = same->local_port;
        return 0;
      }
    }
    s.entries.insert(s.entries.begin(), e);
  }
  const octets a(sa.sin_addr.s_addr);
  LOGI("sock proxy (%s) %d.%d.%d.%d:%d <--> %s:%u\n", kind, a.a, a.b, a.c, a.d, e->local_port, text.c_str(),
       static_cast<unsigned>(remote_port));
  // The front thread adds the new socket to its poll set only after this wake.
  signal_front(s);
  *local_addr = htonl(INADDR_LOOPBACK);
  *local_port = e->local_port;
  return 0;
}

namespace velmora {

// The local port is zeroed so that the kernel picks one. With VPN_FLAG_STACK_PROXIES the stack's
// own proxy hook serves the request, and ERR_NOT_RUNNING is returned when no hook is installed.
int sock_proxy_tcp_entry_create(const char* host, uint16_t remote_port, uint32_t* local_addr,
                                uint16_t* local_port) {
  if (!local_addr || !local_port) return ERR_INVALID_PARAM;
  *local_port = 0;
  if (start_flags() & VPN_FLAG_STACK_PROXIES) {
    auto f = l3vpn_hooks().l4_proxy_create;
    return f ? f(host, remote_port, local_addr, local_port, 0) : ERR_NOT_RUNNING;
  }
  return varlo_vpn_sock_proxy_entry_create(host, remote_port, SOCK_PROXY_TCP, local_addr, local_port,
                                           SOCK_PROXY_MODE_CREATE);
}

// Only TCP entries are matched, and only by port; local_addr serves the log alone. Port 0 is
// answered with 0 and nothing happens.
int sock_proxy_tcp_entry_close(uint32_t local_addr, uint16_t local_port) {
  if (local_port == 0) return 0;
  const octets a(local_addr);
  LOGI("sock proxy try close %d.%d.%d.%d:%u\n", a.a, a.b, a.c, a.d, static_cast<unsigned>(local_port));
  proxy_state& s = state();
  std::shared_ptr<entry> e;
  target t;
  {
    std::lock_guard<std::mutex> g(s.entries_mu);
    for (const auto& x : s.entries) {
      if (x->type == SOCK_PROXY_TCP && x->local_port == local_port) {
        e = x;
        break;
      }
    }
    if (!e) return ERR_NOT_FOUND;
    t = e->to;
    e->removed = true;
    std::erase(s.entries, e);
  }
  // The front thread may be waiting on it: it stops listening now and is
  // closed once the front thread lets go of it.
  ::shutdown(e->sock.get(), SHUT_RDWR);
  LOGI("sock proxy close %s:%u\n", t.host.c_str(), static_cast<unsigned>(ntohs(t.remote_port)));
  signal_front(s);
  return 0;
}

// A copy taken under the mutex, with the remote port in host order.
std::vector<sock_proxy_entry_info> sock_proxy_entries() {
  proxy_state& s = state();
  std::vector<sock_proxy_entry_info> out;
  std::lock_guard<std::mutex> g(s.entries_mu);
  for (const auto& e : s.entries)
    out.push_back(sock_proxy_entry_info{e->type, e->local_port, e->to.host, ntohs(e->to.remote_port)});
  return out;
}

int sock_proxy_udp_relays() {
  proxy_state& s = state();
  std::lock_guard<std::mutex> g(s.table_mu);
  return s.udp_relays;
}

int sock_proxy_tcp_pairs() {
  proxy_state& s = state();
  std::lock_guard<std::mutex> g(s.table_mu);
  return s.tcp_pairs;
}

uint64_t sock_proxy_dropped() { return state().dropped.load(); }

bool sock_proxy_threads_alive() {
  const proxy_state& s = state();
  return osal_thread_alive(&s.front) || osal_thread_alive(&s.backend);
}

// The dispatcher's hooks.
void install_sock_proxy_hooks(l3vpn_hook_table& h) {
  // The stop hook only asks; joining is the wait hook's job.
  h.sock_proxy_start = [] { return sock_proxy_start(); };
  h.sock_proxy_stop = [] { return sock_proxy_stop_request(); };
  h.sock_proxy_wait = [] { return sock_proxy_wait(); };
}

}  // namespace velmora
