// The local HTTP proxy's threads, start and stop (see http_proxy.h).
//
// Ownership. A client's OS socket and a backend's virtual socket are each
// held by a shared record; the socket is closed when the last holder lets go.
// The front thread holds its clients and their backends; the backend table
// (guarded by the proxy lock) and the backend thread, for the length of one
// wait, hold backends, and each backend holds its client's socket. Whoever
// finds a connection broken first takes the backend out of the table and
// shuts the sockets down; no number is closed while another thread may still
// use it, so no reused number is ever written to.
#include "proxy/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "l3vpn.h"
#include "log.h"
#include "osal_posix.h"
#include "proxy/access_list.h"
#include "proxy/pac_file.h"
#include "proxy/proxy_request.h"
#include "resources/notifier.h"
#include "resources/post_login.h"
#include "session/l3vpn_data.h"
#include "stack/vsock.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace velmora::proxy {

namespace {

using Corvane::IPC::UniqueFd;
using stack::kMaxVirtualSockets;
using stack::vsock;

// Tried first by open_listener; when bind or listen fails on it, the listener is opened again on
// port 0, so the kernel picks a free port that http_proxy_port then reports.
constexpr std::uint16_t kPreferredPort = 8080;
constexpr int kBacklog = 128;
// Upper bound of one recv on a client socket; a request longer than this builds up in
// Client::pending over several reads until gather_first or gather_followup can judge it.
constexpr std::size_t kClientRead = 8191;
constexpr std::size_t kBackendRead = 65536;
// Send and receive buffer sizes set on every backend virtual socket in connect_backend; the same
// figure as the backend thread's read buffer.
constexpr int kBackendBuffers = 65536;
constexpr int kWaitSliceMs = 1000;         // every loop looks at the stop mark this often
// Applied as SO_SNDTIMEO on each accepted socket. The backend thread's send_client blocks on a
// client that stops reading, and this bounds that wait: after 30 s send fails, serve_backend gets
// false and closes the backend.
constexpr int kClientSendTimeoutS = 30;    // a client that takes nothing for this long is dropped
// A pending connection keeps the listener readable, so without this pause poll would report it
// ready again at once and the loop would spin while descriptors are exhausted.
constexpr std::uint32_t kFdPauseMs = 100;  // after EMFILE/ENFILE on accept
constexpr std::string_view kAnyHost = "0.0.0.0";
constexpr std::string_view kOpenHost = "2.255.255.249";  // bypasses the access list
constexpr std::string_view kAppResMarker = "/___varlo_mn_app_res_xml___";

// Shared between the Client and every Backend made for it, so the client descriptor stays open
// while the backend thread may still write to it, even after the front thread dropped the Client.
struct ClientSock {
  UniqueFd fd;
};

// The destructor closes the virtual socket, so a vfd number is freed only when the table slot, the
// backend thread's held copy and the Client have all let go. It is never copied, so one record
// stands for one vfd.
struct Backend {
  Backend(int v, std::shared_ptr<ClientSock> c) : vfd(v), client(std::move(c)) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() { (void)vsock().close(vfd); }
  // Also the index into ProxyState::table; connect_backend only builds a Backend for a vfd inside
  // [0, kMaxVirtualSockets).
  const int vfd;
  const std::shared_ptr<ClientSock> client;
  // Set under the proxy lock by close_backend and at the backend thread's exit; forward,
  // followup_request and serve_backend read it without the lock and stop using the backend once it
  // is true.
  std::atomic<bool> closed{false};
};

struct Client {
  std::shared_ptr<ClientSock> sock;
  std::shared_ptr<Backend> backend;
  // Taken from the first request; once it is REQ_CONNECT and a backend exists, read_client
  // forwards every later byte unparsed as tunnel data.
  int type = REQ_INVALID;
  bool first = true;  // no backend yet: the next data is a first request
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  std::string host;
  std::string pending;  // bytes gathered until a request can be judged
  int nfd() const { return sock->fd.get(); }
  // -1 when there is no backend, which only the log lines read.
  int vfd() const { return backend ? backend->vfd : -1; }
};

// All proxy state is one process-wide record. life serialises start and stop, and start takes lock
// while holding life, so the order is always life then lock. setup_mu is used on its own between
// start and the front thread.
struct ProxyState {
  std::mutex life;  // start and stop
  std::mutex lock;  // the table, listen_fd, connecting_vfd
  // Indexed by vfd. The backend thread copies the non-empty slots at the top of every loop, so a
  // backend added or removed mid-wait takes effect from the next pass.
  std::array<std::shared_ptr<Backend>, kMaxVirtualSockets> table;
  int listen_fd = -1;       // the front thread's listening socket, for the stop request
  int connecting_vfd = -1;  // a backend being connected, for the stop request
  // Read without a lock by both threads and by resolve_host_v4; stop_signal sets it before it
  // wakes anyone, so a woken thread always sees it.
  std::atomic<bool> stop{false};
  // Signalled by register_backend and stop_signal; its descriptor is slot 0 of the backend
  // thread's wait, so a new backend or a stop ends the wait before the one-second slice runs out.
  sock_notifier notifier;
  osal_thread front;
  osal_thread back;
  // Taken at start.
  std::uint32_t flags = 0;
  // Copied from the session at start under the l3vpn text lock, so send_pac later reads them
  // without touching the session.
  std::string gw_host;
  std::uint32_t gw_addr = 0;
  // The front thread's set-up outcome.
  std::mutex setup_mu;
  // http_proxy_start waits on this until the front thread reports whether the listener opened;
  // setup_done is the predicate, so a spurious wakeup just waits again.
  std::condition_variable setup_cv;
  bool setup_done = false;
  int setup_result = 0;
};

ProxyState& S() {
  static ProxyState* s = new ProxyState;  // never destroyed: its threads may outlive main
  return *s;
}

// a is in network byte order, as kept in sockaddr_in, so 0x0100007f on a little-endian host prints
// as 127.0.0.1.
std::string dotted(std::uint32_t a) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// A text from a browser, for the log: cut, controls shown as '.'.
std::string shown(std::string_view s, std::size_t max = 256) {
  // Cut to max bytes first, so masking costs at most 256 steps even for a long URL.
  std::string out(s.substr(0, max));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  return out;
}

// ASCII-only case fold used to compare Host names, so "Example.COM" and "example.com" count as the
// same backend target.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Loops until every byte is sent, since send may take only part. MSG_NOSIGNAL turns a write to a
// closed peer into an EPIPE failure instead of SIGPIPE. A return of 0 also counts as failure, so
// the loop cannot spin without progress.
bool send_client(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The virtual-socket twin of send_client: retries on EINTR, resumes after partial sends, and
// treats 0 or an error as failure.
bool send_backend(int vfd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = vsock().send(vfd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sets the stop mark and wakes both threads.
void stop_signal() {
  ProxyState& s = S();
  // Set before anything is woken, so a thread that returns from poll, accept, connect or wait sees
  // the stop and leaves instead of handling the error.
  s.stop = true;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Shut down rather than closed: the front thread owns the descriptor, and the shutdown makes
    // its poll report the listener and accept fail, so it returns promptly.
    if (s.listen_fd >= 0) {
      LOGI("shutdown http proxy socket %d\n", s.listen_fd);
      (void)::shutdown(s.listen_fd, SHUT_RDWR);
    }
    // Interrupts a connect that connect_backend may be blocked in; connect_backend clears
    // connecting_vfd under the same lock, so the shutdown never hits a number already handed back.
    if (s.connecting_vfd >= 0) (void)vsock().shutdown(s.connecting_vfd);
  }
  // The fd check skips the signal when the notifier is not open, as before the first start or
  // after stop closed it.
  if (notifier_fd(s.notifier) >= 0) (void)notifier_signal(&s.notifier);
}

// Takes b out of the table (when still there) and shuts its sockets down.
void close_backend(const std::shared_ptr<Backend>& b, bool shut_client) {
  ProxyState& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // The slot is cleared only when it still holds this very record. A slot already emptied, by
    // the other thread or by the backend thread's exit, is left alone. The bound check keeps the
    // index inside the table.
    if (b->vfd >= 0 && b->vfd < kMaxVirtualSockets && s.table[static_cast<std::size_t>(b->vfd)] == b)
      s.table[static_cast<std::size_t>(b->vfd)].reset();
    // Set under the lock together with the table removal, so the other thread sees either the
    // backend listed and open or gone and closed.
    b->closed = true;
  }
  (void)vsock().shutdown(b->vfd);
  // serve_backend passes true so the front thread's poll sees end-of-file on the client and frees
  // it; the front thread passes false because it either releases the client itself or keeps
  // serving it on a new backend.
  if (shut_client) (void)::shutdown(b->client->fd.get(), SHUT_RDWR);
}

// The vfd must already be in range (connect_backend checks it). The notifier signal lets the
// backend thread add the new vfd to its wait at once instead of after the current slice.
void register_backend(Client& c, std::shared_ptr<Backend> b) {
  ProxyState& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.table[static_cast<std::size_t>(b->vfd)] = b;
  }
  c.backend = std::move(b);
  // From here on, read_client uses gather_followup and, for a tunnel, plain forwarding.
  c.first = false;
  (void)notifier_signal(&s.notifier);
}

// Closes the client's backend without shutting the client twice, then shuts the client down; the
// descriptor itself closes when the last ClientSock holder drops it.
void release_client(Client& c) {
  if (c.backend) close_backend(c.backend, false);
  c.backend.reset();
  (void)::shutdown(c.nfd(), SHUT_RDWR);
}

// ---------------------------------------------------------------- front thread

int try_listen(std::uint16_t port, UniqueFd& out) {
  // Non-blocking so that accept after a poll wakeup returns EAGAIN, not blocking, when the pending
  // connection vanished in between; EAGAIN is then treated as transient.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    LOGE("socket failed, error %u\n", static_cast<unsigned>(errno));
    return ERR_SOCKET_CREATE;
  }
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Loopback only, unless the session flags ask for every interface.
  sa.sin_addr.s_addr = htonl((S().flags & VPN_FLAG_LISTEN_ANY) ? INADDR_ANY : INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return ERR_SOCKET_BIND;
  if (::listen(fd.get(), kBacklog) != 0) return ERR_SOCKET_LISTEN;
  out = std::move(fd);
  return 0;
}

// 8080, or an ephemeral port when 8080 cannot be had.
int open_listener(UniqueFd& out) {
  // Only bind and listen failures get the second try on port 0; a failure to create the socket is
  // returned as it is.
  int r = try_listen(kPreferredPort, out);
  if (r == ERR_SOCKET_BIND || r == ERR_SOCKET_LISTEN) {
    LOGW("bind failed, error %u, try again\n", static_cast<unsigned>(errno));
    r = try_listen(0, out);
    if (r == ERR_SOCKET_BIND) LOGE("bind failed, error %u\n", static_cast<unsigned>(errno));
    if (r == ERR_SOCKET_LISTEN) LOGE("http proxy listen failed, error %u\n", static_cast<unsigned>(errno));
  }
  if (r != 0) return r;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Read back from the socket because with port 0 only the kernel knows the port; b[0..3] are the
  // address bytes in network order, giving the dotted form.
  if (::getsockname(out.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(&sa.sin_addr.s_addr);
    LOGI("http proxy %d bind on %d.%d.%d.%d:%d\n", out.get(), b[0], b[1], b[2], b[3], ntohs(sa.sin_port));
  }
  return 0;
}

// The front thread calls this once per start, on success and on failure alike, so the start call
// waiting on setup_cv is always released.
void setup_finished(int result) {
  ProxyState& s = S();
  std::lock_guard<std::mutex> g(s.setup_mu);
  s.setup_done = true;
  s.setup_result = result;
  s.setup_cv.notify_all();
}

// Errors listed here leave the listener usable, so the loop goes on; any other accept error ends
// the proxy.
bool transient_accept_error(int e) {
  switch (e) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    // Network errors of the pending connection, passed on by accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// False when the front loop must end.
bool handle_accept(int lfd, std::vector<std::unique_ptr<Client>>& clients) {
  ProxyState& s = S();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // Only SOCK_CLOEXEC is asked for, so the accepted socket is blocking: client recv and send
  // block, with sends bounded by the send timeout set below.
  UniqueFd fd(::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  // Kept before any other call can overwrite it.
  const int e = errno;
  // A stop shuts the listener down and makes accept fail, so stop is checked before the error. A
  // connection accepted at that moment is closed by UniqueFd when fd goes out of scope.
  if (s.stop) {
    LOGI("handle http proxy accpet, manually stop is set.\n");
    return false;
  }
  if (!fd) {
    if (transient_accept_error(e)) {
      if (e != EAGAIN) LOGW("handle http proxy accept: accept failed, error %u\n", static_cast<unsigned>(e));
      if (e == EMFILE || e == ENFILE) osal_sleep_ms(kFdPauseMs);
      return true;
    }
    LOGE("handle http proxy accept: accept failed, error %u\n", static_cast<unsigned>(e));
    LOGE("handle http proxy front thread accept failed, error %d\n", e);
    // With stop already set, front_main skips stop_signal, so the backend thread notices the stop
    // at its next wait slice, within kWaitSliceMs.
    s.stop = true;
    return false;
  }
  if (s.flags & VPN_FLAG_OWN_PEERS_ONLY) {
    // found starts at 0 and the call's result is ignored, so a failed lookup rejects the peer the
    // same way as an unknown one.
    int found = 0;
    (void)osal_socket_is_own(peer.sin_addr.s_addr, peer.sin_port, 1, &found);
    if (!found) {
      LOGW("handle http proxy accept: remote peer is not current app!\n");
      // Returning true keeps the front loop running; the rejected connection is closed as fd
      // leaves scope.
      return true;
    }
  }
  // The backend thread sends to this socket in serve_backend; without a send timeout a client that
  // stops reading could hold that thread for good.
  const timeval tv{kClientSendTimeoutS, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  LOGI("http proxy accept, nfd: %d, remote port %d\n", fd.get(), ntohs(peer.sin_port));
  auto c = std::make_unique<Client>();
  c->sock = std::make_shared<ClientSock>();
  c->sock->fd = std::move(fd);
  // New clients go to the front; front_loop builds the poll list afresh each pass, so the order
  // only changes which ready client is read first.
  clients.insert(clients.begin(), std::move(c));
  return true;
}

bool send_no_content(const Client& c) { return send_client(c.nfd(), kReplyNoContent); }

// The reply names the port of the running listener, read back from the socket; when that fails
// nothing is sent and the client is closed.
bool send_pac(const Client& c) {
  LOGI("send proxy pac file to client\n");
  ProxyState& s = S();
  std::uint16_t port = 0;
  if (http_proxy_port(&port) != 0) return false;
  std::string reply;
  {
    // The l3vpn config lock is held only while the PAC text is built, so the config cannot change
    // mid-build; the send happens after the lock is released.
    std::lock_guard<std::mutex> g(l3vpn_config_mutex());
    PacInput in;
    in.gw_host = s.gw_host;
    in.gw_addr = s.gw_addr;
    in.port = port;
    in.config = &l3vpn_instance().config;
    reply = pac_reply(in);
  }
  if (!send_client(c.nfd(), reply)) {
    LOGE("failed to send pac file to client, ret: %d, error: %d\n", -1, errno);
    return false;
  }
  LOGI("send pac file to client successful\n");
  return true;
}

// A request for host 0.0.0.0: the application resources document, or no content.
bool answer_any_host(const Client& c, const ProxyRequest& req) {
  if (req.url.find(kAppResMarker) == std::string::npos) {
    LOGW("invalid host %s of url %s\n", req.host.c_str(), shown(req.url).c_str());
    return send_no_content(c);
  }
  std::string text;
  {
    resource_store& st = resources();
    std::lock_guard<std::mutex> g(st.lock);
    // Copied under the store lock and sent after it is released, so a slow client does not hold
    // the resource store.
    text = st.user_resources;
  }
  // Content-Length is the byte count of the copied text, e.g. 1200 bytes of XML give
  // "Content-Length: 1200" followed by the XML as the body.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nContent-Type: application/xml\r\n\r\n";
  reply += text;
  if (!send_client(c.nfd(), reply)) {
    LOGE("failed to send application resources xml, error %d\n", errno);
    return false;
  }
  return true;
}

// A request for kOpenHost is let through without consulting the list; any other URL needs
// web_acl_allows.
bool allowed(const ProxyRequest& req) { return req.host == kOpenHost || web_acl_allows(req.url); }

// A connected backend for c's target, or null (the no-content reply sent
// when it could not be had).
std::shared_ptr<Backend> connect_backend(const Client& c, const std::string& url) {
  ProxyState& s = S();
  LOGD("connect backend\n");
  if (s.stop) return nullptr;
  const int vfd = vsock().socket(stack::VsockType::stream);
  // The vfd is also the table index, so a number at or past kMaxVirtualSockets is closed at once
  // and the client gets no-content.
  if (vfd < 0 || vfd >= kMaxVirtualSockets) {
    if (vfd >= 0) (void)vsock().close(vfd);
    LOGE("!!! can't create virtual socket, error %d, nfd %d, vfd %d, url [%s]\n", errno, c.nfd(), vfd,
         shown(url).c_str());
    (void)send_no_content(c);
    return nullptr;
  }
  // From here the Backend owns the vfd: every nullptr return below drops b, and its destructor
  // closes the socket.
  auto b = std::make_shared<Backend>(vfd, c.sock);
  (void)vsock().set_nodelay(vfd);
  (void)vsock().set_buffers(vfd, kBackendBuffers, kBackendBuffers);
  LOGI("http proxy connect to %s ...\n", c.host.c_str());
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Published so stop_signal can shut this vfd down and end a connect that would otherwise block
    // until it times out.
    s.connecting_vfd = vfd;
  }
  // stop is checked again after publishing, because a stop_signal that ran just before it could
  // not yet have seen this vfd.
  const int r = s.stop ? -1 : vsock().connect(vfd, c.addr, htons(c.port));
  const int e = errno;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.connecting_vfd = -1;
  }
  // A stop drops the backend without replying to the client, which is shut down during the front
  // thread's exit.
  if (s.stop) return nullptr;
  if (r != 0) {
    const auto* a = reinterpret_cast<const unsigned char*>(&c.addr);
    LOGE("!!! can't connect to %s(%d.%d.%d.%d), url [%s], vfd %d, nfd %d, error: %d (%s)\n", c.host.c_str(), a[0],
         a[1], a[2], a[3], shown(url).c_str(), vfd, c.nfd(), e, std::strerror(e));
    (void)send_no_content(c);
    return nullptr;
  }
  LOGI("http proxy connect to %s:%u success\n", c.host.c_str(), c.port);
  return b;
}

// Resolves req's host into c (no-content reply on failure). False: close.
bool take_target(Client& c, const ProxyRequest& req) {
  std::uint32_t a = 0;
  // An address of 0 counts as a failed lookup as well.
  if (http_proxy_resolve_host(req.host.c_str(), &a) != 0 || a == 0) {
    if (c.first) LOGW("!!!!!! http proxy req, can't get ip of [%s], nfd %d\n", req.host.c_str(), c.nfd());
    else
      LOGW("!!!!!! handle host changed: can't get ip of %s, nfd %d, url [%s]\n", req.host.c_str(), c.nfd(),
           shown(req.url).c_str());
    (void)send_no_content(c);
    return false;
  }
  // The target changes only after a lookup succeeds, so a failure leaves the old host, port and
  // address in place for the next same-host test.
  c.host = req.host;
  c.port = req.port;
  c.addr = a;
  return true;
}

// False: close the client.
bool first_request(Client& c, std::string_view data) {
  LOGD("http proxy req\n");
  ProxyRequest req;
  if (int r = parse_request(data, req); r != 0) {
    LOGW("http proxy req: failed to parse http header, error %d\n", r);
    (void)send_no_content(c);
    return false;
  }
  LOGD("http proxy req, type: %d\n", req.type);
  switch (req.type) {
    // An invalid request closes the client without any reply.
    case REQ_INVALID:
      return false;
    case REQ_SELF:
      LOGD("handle special req\n");
      // The PAC answer registers no backend: first stays true, so the next bytes on this
      // connection are judged again as a first request.
      return send_pac(c);
    case REQ_HTTP:
      if (req.host == kAnyHost) {
        LOGD("handle special req\n");
        return answer_any_host(c, req);
      }
      break;
    default:
      if (req.host == kAnyHost) {
        LOGW("invalid host %s of url %s\n", req.host.c_str(), shown(req.url).c_str());
        (void)send_no_content(c);
        return false;
      }
      break;
  }
  // A denied request gets the denied reply and stays open as a first request; the result of
  // sending it decides whether the client is kept.
  if (!allowed(req)) {
    LOGW("access to [%s] is denied.\n", shown(req.url).c_str());
    return send_client(c.nfd(), reply_denied());
  }
  if (!take_target(c, req)) return false;
  LOGI("http proxy req: %s->%s\n", c.host.c_str(), dotted(c.addr).c_str());
  c.type = req.type;
  std::shared_ptr<Backend> b = connect_backend(c, req.url);
  if (!b) return false;
  // A tunnel is confirmed to the client before any byte goes to the backend; a plain request has
  // its parsed data sent to the backend instead.
  if (req.type == REQ_CONNECT) {
    if (!send_client(c.nfd(), kReplyEstablished)) {
      const int e = errno;
      LOGW("http proxy req, failed to send 'Connection established' to client, ret %d, error %d (%s)\n", -1, e,
           std::strerror(e));
      return false;
    }
  } else {
    LOGD("http proxy first req, send data to backend: [%s]\n", shown(req.data).c_str());
    if (!send_backend(b->vfd, req.data)) {
      const int e = errno;
      LOGW("http proxy req, can't send, ret %d, host [%s %s], error %d (%s)\n", -1, c.host.c_str(),
           shown(req.url).c_str(), e, std::strerror(e));
      (void)send_no_content(c);
      return false;
    }
  }
  // Registered only after the first send succeeded; on any earlier failure b never entered the
  // table and its destructor closes the vfd.
  register_backend(c, b);
  // Bytes that followed a CONNECT head belong to the tunnel.
  if (req.type == REQ_CONNECT && !req.data.empty() && !send_backend(b->vfd, req.data)) return false;
  LOGI("http proxy req, vfd: %d, nfd: %d, url [%s]\n", c.vfd(), c.nfd(), shown(req.url).c_str());
  LOGD("proxy client first req end\n");
  return true;
}

// Fails when there is no backend or the backend thread has already closed it, which ends the
// client.
bool forward(Client& c, std::string_view data) {
  if (!c.backend || c.backend->closed) return false;
  if (!send_backend(c.backend->vfd, data)) {
    const int e = errno;
    LOGW("proxy client send (host: [%s]) data (%d) to stack failed, vfd: %d, nfd: %d, ret %d, error %u (%s)\n",
         c.host.c_str(), static_cast<int>(data.size()), c.vfd(), c.nfd(), -1, static_cast<unsigned>(e),
         std::strerror(e));
    return false;
  }
  LOGD("proxy client send (host: [%s]) data (%d) to vfd %d, nfd: %d\n", c.host.c_str(),
       static_cast<int>(data.size()), c.vfd(), c.nfd());
  return true;
}

// A further request on an HTTP connection.
bool followup_request(Client& c, std::string_view data) {
  LOGD("handle host change\n");
  ProxyRequest req;
  if (int r = parse_request(data, req); r != 0) {
    LOGW("http proxy req: failed to parse http header, error %d\n", r);
    (void)send_no_content(c);
    return false;
  }
  // Anything that is not a plain HTTP request on an open connection is passed through unparsed.
  if (req.type != REQ_HTTP) return forward(c, data);
  if (req.host == kAnyHost) return answer_any_host(c, req);
  if (!allowed(req)) {
    LOGW("access to [%s] is denied.\n", shown(req.url).c_str());
    return send_client(c.nfd(), reply_denied());
  }
  LOGD("handle host change, old vfd: %d, old nfd: %d, host: %s, url: [%s]\n", c.vfd(), c.nfd(), c.host.c_str(),
       shown(req.url).c_str());
  // Same host, ignoring case, and same port keeps the backend: "Example.com":80 after
  // "example.com":80 reuses it, while the same host on port 8080 needs a new connection.
  const bool same = iequals(req.host, c.host) && req.port == c.port;
  if (same && c.backend && !c.backend->closed) {
    if (!forward(c, req.data)) return false;
  } else {
    // A new target is resolved first; when the target is unchanged but the backend was closed by
    // the backend thread, the connection is simply made again.
    if (!same) {
      LOGI("handle host changed: nfd %d, vfd %d, url [%s]\n", c.nfd(), c.vfd(), shown(req.url).c_str());
      if (!take_target(c, req)) return false;
      LOGI("handle host change: %s->%s\n", c.host.c_str(), dotted(c.addr).c_str());
    } else {
      LOGI("****** handle host change, url [%s], nfd: %d, vfd %d closed by other thread\n", shown(req.url).c_str(),
           c.nfd(), c.vfd());
    }
    // The old backend is taken out and shut down before the new connect, with the client left open
    // because it goes on with the new backend.
    if (c.backend) close_backend(c.backend, false);
    c.backend.reset();
    std::shared_ptr<Backend> b = connect_backend(c, req.url);
    if (!b) return false;
    // The request goes out before the new backend is registered, so the backend thread never waits
    // on a vfd that has not received its request yet.
    if (!send_backend(b->vfd, req.data)) {
      const int e = errno;
      LOGW("proxy client send (host: [%s]) data (%d) to stack failed, vfd: %d, nfd: %d, ret %d, error %u (%s)\n",
           c.host.c_str(), static_cast<int>(req.data.size()), b->vfd, c.nfd(), -1, static_cast<unsigned>(e),
           std::strerror(e));
      (void)send_no_content(c);
      return false;
    }
    register_backend(c, std::move(b));
  }
  LOGD("handle host changed: url [%s], vfd: %d, nfd: %d\n", shown(req.url).c_str(), c.vfd(), c.nfd());
  LOGD("handle host changed end\n");
  return true;
}

// False: the client is done with (the caller frees it).
bool read_client(Client& c) {
  std::array<char, kClientRead> buf;
  LOGD("handle proxy client, nfd: %d\n", c.nfd());
  const ssize_t n = ::recv(c.nfd(), buf.data(), buf.size(), 0);
  const int e = errno;
  // A stop makes every read end the client, whatever recv returned.
  if (S().stop) return false;
  if (n == 0) {
    LOGI("proxy client [%s] close connection, vfd: %d, nfd: %d\n", c.host.c_str(), c.vfd(), c.nfd());
    return false;
  }
  if (n < 0) {
    // Nothing was read; the client stays and poll asks again.
    if (e == EINTR || e == EAGAIN) return true;
    LOGW("proxy client [%s] recv failed, vfd: %d, nfd: %d, error %u(%s)\n", c.host.c_str(), c.vfd(), c.nfd(),
         static_cast<unsigned>(e), std::strerror(e));
    return false;
  }
  LOGD("handle proxy client, nfd: %d, vfd: %d, host [%s] read %d bytes\n", c.nfd(), c.vfd(), c.host.c_str(),
       static_cast<int>(n));
  const std::string_view got(buf.data(), static_cast<std::size_t>(n));
  // An established tunnel skips request gathering entirely.
  if (!c.first && c.type == REQ_CONNECT) return forward(c, got);
  c.pending.append(got);
  // pending keeps growing across reads until the gatherer finds a whole request, finds none within
  // the limit, or says the bytes pass as they are.
  const Gather g = c.first ? gather_first(c.pending) : gather_followup(c.pending);
  if (g == Gather::need_more) return true;
  // pending is moved out and then cleared, since a moved-from string is left valid but
  // unspecified; the next request thus starts from an empty buffer.
  const std::string data = std::move(c.pending);
  c.pending.clear();
  switch (g) {
    case Gather::too_long:
      LOGW("http proxy req: no request line in %d bytes, nfd %d\n", static_cast<int>(data.size()), c.nfd());
      (void)send_no_content(c);
      return false;
    case Gather::pass:
      return forward(c, data);
    default:
      return c.first ? first_request(c, data) : followup_request(c, data);
  }
}

// pfds[0] is always the listener and pfds[i] belongs to clients[i-1]; the list is rebuilt every
// pass because clients come and go.
void front_loop(int lfd, std::vector<std::unique_ptr<Client>>& clients) {
  ProxyState& s = S();
  std::vector<pollfd> pfds;
  std::vector<Client*> ready;
  while (!s.stop) {
    pfds.clear();
    pfds.push_back(pollfd{lfd, POLLIN, 0});
    for (const auto& c : clients) pfds.push_back(pollfd{c->nfd(), POLLIN, 0});
    LOGD("before http proxy front select\n");
    // The timeout bounds how long a stop set without a wakeup stays unseen.
    const int n = ::poll(pfds.data(), pfds.size(), kWaitSliceMs);
    const int e = errno;
    LOGD("after http proxy front select\n");
    if (n < 0) {
      if (e == EINTR) continue;
      LOGE("http proxy front thread select failed, ret %d, error %u(%s)\n", n, static_cast<unsigned>(e),
           std::strerror(e));
      break;
    }
    if (s.stop) break;
    if (n == 0) continue;
    // Ready clients are gathered as pointers first, because reading may erase clients and shift
    // the indexes that map pfds to clients.
    ready.clear();
    for (std::size_t i = 1; i < pfds.size(); ++i)
      if (pfds[i].revents != 0) ready.push_back(clients[i - 1].get());
    for (Client* c : ready) {
      if (read_client(*c)) continue;
      release_client(*c);
      // Erasing destroys only this Client; the other pointers in ready point at objects the vector
      // does not move, so they stay valid.
      std::erase_if(clients, [c](const std::unique_ptr<Client>& p) { return p.get() == c; });
    }
    if (s.stop) break;
    // Accepting last keeps the new client at the front from shifting the pfds mapping used above.
    if (pfds[0].revents != 0 && !handle_accept(lfd, clients)) break;
  }
}

void* front_main(void*) {
  ProxyState& s = S();
  osal_thread_name("http proxy front");
  LOGI("http proxy front thread start\n");
  std::vector<std::unique_ptr<Client>> clients;
  UniqueFd lfd;
  const int r = open_listener(lfd);
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Published even when it is -1, so http_proxy_port reports not running after a failed set-up.
    s.listen_fd = lfd.get();
  }
  // Called after listen_fd is published, so http_proxy_port already answers when http_proxy_start
  // returns.
  setup_finished(r);
  if (r != 0) LOGE("failed to create socket, ret: %d\n", r);
  else front_loop(lfd.get(), clients);

  for (auto& c : clients) release_client(*c);
  clients.clear();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Cleared under the lock before the socket closes, so stop_signal can never shut down a number
    // that was closed and handed out again.
    s.listen_fd = -1;
  }
  lfd.reset();
  // The list is reloaded from the resource store at the next start.
  web_acl_clear();
  // A front thread that ended by itself takes the backend thread with it.
  if (!s.stop) stop_signal();
  LOGI("http proxy front thread exit\n");
  return nullptr;
}

// ---------------------------------------------------------------- backend thread

void serve_backend(const std::shared_ptr<Backend>& b, std::vector<char>& buf) {
  LOGD("handle proxy backend socket\n");
  // A backend closed after the snapshot but before its turn is skipped.
  if (b->closed) {
    LOGD("handle http backend socket: nfd of vfd %d was closed or vfd isn't a http socket\n", b->vfd);
    return;
  }
  const int nfd = b->client->fd.get();
  const ssize_t n = vsock().recv(b->vfd, buf.data(), buf.size());
  const int e = errno;
  if (n > 0) {
    LOGD("http backend socket, vfd %d, nfd %d, recv %d bytes\n", b->vfd, nfd, static_cast<int>(n));
    // Data delivered: the backend stays open for more.
    if (send_client(nfd, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    const int se = errno;
    LOGW("http backend socket sent data to client failed, vfd %d, nfd %d, len %d, ret %d, error %u(%s)\n", b->vfd,
         nfd, static_cast<int>(n), -1, static_cast<unsigned>(se), std::strerror(se));
  } else if (n == 0) {
    LOGI("http backend socket close, vfd %d, nfd: %d\n", b->vfd, nfd);
  } else {
    // Nothing ready after all; the backend stays.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return;
    LOGW("http backend socket recv failed, vfd %d, nfd: %d, ret %d, error %u(%s)\n", b->vfd, nfd,
         static_cast<int>(n), static_cast<unsigned>(e), std::strerror(e));
  }
  // End of stream, a backend error or a failed client send all end here; shutting the client too
  // makes the front thread see end-of-file and free it.
  close_backend(b, true);
}

void* back_main(void*) {
  ProxyState& s = S();
  osal_thread_name("http proxy back");
  LOGI("http proxy backend thread start\n");
  std::vector<char> buf(kBackendRead);
  std::vector<std::shared_ptr<Backend>> held;
  std::vector<int> fds;
  // One slot for the notifier plus one per possible vfd, the most wait_readable can be given.
  std::array<bool, kMaxVirtualSockets + 1> ready{};
  const int notify = notifier_fd(s.notifier);
  while (!s.stop) {
    held.clear();
    fds.clear();
    fds.push_back(notify);
    {
      std::lock_guard<std::mutex> g(s.lock);
      // The snapshot is taken under the lock; held keeps each backend alive through the wait even
      // if the front thread drops it meanwhile.
      for (const auto& b : s.table)
        if (b) {
          held.push_back(b);
          fds.push_back(b->vfd);
        }
    }
    if (held.empty()) LOGD("no active http proxy client\n");
    ready.fill(false);
    LOGD("before http proxy backend select\n");
    const int n = vsock().wait_readable(fds, std::span<bool>(ready.data(), fds.size()), kWaitSliceMs);
    const int e = errno;
    LOGD("after http proxy backend select\n");
    if (s.stop) {
      LOGI("http proxy backend thread, interrupted.\n");
      break;
    }
    if (n < 0) {
      if (e == EINTR) continue;
      // A vfd listed in the snapshot was closed before the wait; after a short pause the loop
      // takes a fresh snapshot.
      if (e == EBADF) {
        osal_sleep_ms(100);
        continue;
      }
      LOGE("http proxy backend socket select failed, ret %d, error %u(%s)\n", n, static_cast<unsigned>(e),
           std::strerror(e));
      break;
    }
    // ready[i] belongs to held[i-1], matching the order fds was built in.
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (ready[i]) serve_backend(held[i - 1], buf);
    // The notifier is drained after serving, and a failure to drain it ends the thread.
    if (ready[0] && notifier_consume(&s.notifier) != 0) break;
  }
  held.clear();
  std::vector<std::shared_ptr<Backend>> left;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Moved out so every slot is empty when the lock is released; the front thread then finds
    // nothing to remove.
    for (auto& b : s.table)
      if (b) left.push_back(std::move(b));
  }
  // Marked closed and shut down while still held; clearing left then drops the table's references,
  // and each vfd closes once its Client lets go as well.
  for (const auto& b : left) {
    b->closed = true;
    (void)vsock().shutdown(b->vfd);
    (void)::shutdown(b->client->fd.get(), SHUT_RDWR);
  }
  left.clear();
  // A backend thread that ended on its own stops the front thread too.
  if (!s.stop) stop_signal();
  LOGI("http proxy backend thread exit\n");
  return nullptr;
}

// Joins whatever thread has not been joined yet. 0 or ERR_THREAD_JOIN.
int join_threads() {
  // A thread whose id is 0 is skipped, so this can be called after a partial start; either failed
  // join is reported as ERR_THREAD_JOIN.
  ProxyState& s = S();
  int rc = 0;
  if (s.front.id.load() != 0) {
    LOGI("stop http proxy front thread, join thread\n");
    if (int r = osal_thread_join(&s.front); r == OSAL_OK) LOGI("joined http proxy front thread\n");
    else {
      LOGE("join http proxy front thread failed, return %d\n", r);
      rc = ERR_THREAD_JOIN;
    }
  }
  if (s.back.id.load() != 0) {
    LOGI("stop http proxy backend thread, join thread\n");
    if (int r = osal_thread_join(&s.back); r == OSAL_OK) LOGI("joined http proxy backend thread\n");
    else {
      LOGE("join http proxy backend thread failed, return %d\n", r);
      rc = ERR_THREAD_JOIN;
    }
  }
  return rc;
}

// Copied under the l3vpn text lock so the threads read the flags and gateway without touching the
// session.
void load_session_values() {
  ProxyState& s = S();
  l3vpn_data& vpn = l3vpn_instance();
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  s.flags = vpn.sess.flags;
  s.gw_host.assign(field_view(vpn.sess.host));
  s.gw_addr = vpn.sess.gw_address.sin_addr.s_addr;
}

void load_access_list() {
  resource_store& st = resources();
  std::lock_guard<std::mutex> g(st.lock);
  web_acl_set(st.web_acls);
}

}  // namespace

// life is held until the end, so a concurrent stop waits until both threads exist or the start has
// failed.
int http_proxy_start() {
  ProxyState& s = S();
  LOGI("start http proxy\n");
  std::lock_guard<std::mutex> life(s.life);
  if (osal_thread_alive(&s.front)) {
    LOGI("http proxy front thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  // A proxy that ended by itself is joined before a new one starts.
  if (s.front.id.load() != 0 || s.back.id.load() != 0) {
    stop_signal();
    (void)join_threads();
  }
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Emptied before the new threads run, so no backend from an earlier run is served.
    for (auto& b : s.table) b.reset();
  }
  // Cleared before any thread starts; the threads leave their loops as soon as it is true.
  s.stop = false;
  load_session_values();
  load_access_list();
  (void)notifier_close(&s.notifier);
  // The notifier is opened again on every start, so a stale signal from the last run cannot wake
  // the new backend thread.
  if (notifier_open(&s.notifier, false) != 0) {
    LOGE("http proxy: failed to init notifier.\n");
    return 1;
  }
  {
    std::lock_guard<std::mutex> g(s.setup_mu);
    s.setup_done = false;
    s.setup_result = 0;
  }
  if (osal_thread_create(&s.front, front_main, nullptr, OSAL_THREAD_JOINABLE) != OSAL_OK) {
    LOGE("create http proxy front thread failed.");
    (void)notifier_close(&s.notifier);
    return ERR_THREAD_CREATE;
  }
  int setup = 0;
  {
    std::unique_lock<std::mutex> g(s.setup_mu);
    // Blocks until the front thread has tried to open the listener.
    s.setup_cv.wait(g, [&s] { return s.setup_done; });
    setup = s.setup_result;
  }
  if (setup != 0) {
    // Nothing is served without a listening socket: the start fails.
    (void)join_threads();
    (void)notifier_close(&s.notifier);
    return setup;
  }
  if (s.back.id.load() != 0) LOGW("http proxy backend thread is running, fix here\n");
  // The backend thread is created only after the listener is up.
  if (osal_thread_create(&s.back, back_main, nullptr, OSAL_THREAD_JOINABLE) != OSAL_OK) {
    LOGE("create http proxy backend thread failed.");
    // When the backend thread cannot be made, the running front thread is stopped and joined, so a
    // failed start leaves no thread behind.
    stop_signal();
    (void)join_threads();
    (void)notifier_close(&s.notifier);
    return ERR_THREAD_CREATE;
  }
  LOGI("start http proxy end\n");
  return 0;
}

// Only signals; the threads are joined later by http_proxy_stop, which the hook table uses as the
// wait step.
int http_proxy_request_stop() {
  ProxyState& s = S();
  std::lock_guard<std::mutex> life(s.life);
  if (s.front.id.load() == 0 && s.back.id.load() == 0) return ERR_NOT_RUNNING;
  stop_signal();
  return 0;
}

// Signals, joins both threads and closes the notifier; ERR_NOT_RUNNING when neither thread id is
// set.
int http_proxy_stop() {
  ProxyState& s = S();
  std::lock_guard<std::mutex> life(s.life);
  if (s.front.id.load() == 0 && s.back.id.load() == 0) {
    LOGI("http proxy thread is not running, do nothing\n");
    return ERR_NOT_RUNNING;
  }
  stop_signal();
  const int rc = join_threads();
  (void)notifier_close(&s.notifier);
  return rc;
}

bool http_proxy_running() { return osal_thread_alive(&S().front); }

// Reads the bound port from the live listener under the proxy lock; ERR_NOT_RUNNING when there is
// no listener.
int http_proxy_port(std::uint16_t* port) {
  if (!port) return ERR_INVALID_PARAM;
  ProxyState& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.listen_fd < 0) return ERR_NOT_RUNNING;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    LOGE("failed to get address of http proxy fd\n");
    return 1;
  }
  *port = ntohs(sa.sin_port);
  return 0;
}

int http_proxy_resolve_host(const char* host, std::uint32_t* addr) {
  ProxyState& s = S();
  // stop is passed only while the front thread runs, so a lookup made outside a running proxy
  // always gets its second try.
  return resolve_host_v4(host, addr, osal_thread_alive(&s.front) ? &s.stop : nullptr);
}

int resolve_host_v4(const char* host, std::uint32_t* addr, const std::atomic<bool>* stop) {
  if (!addr) return ERR_INVALID_PARAM;
  const std::string_view h = sv(host);
  if (h.empty()) return ERR_UNKNOWN_HOST;
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    *addr = a.s_addr;
    return 0;
  }
  // Only host names reach the resolver.
  if (!is_host_name(h)) return ERR_UNKNOWN_HOST;
  if (vsock().resolve(host, addr) == 0) return 0;
  // A stop between the two tries skips the second lookup.
  if (stop && stop->load()) return ERR_UNKNOWN_HOST;
  LOGW("! dns_resolve_v4, can't get ip of [%s], try again\n", host);
  if (vsock().resolve(host, addr) == 0) return 0;
  LOGW("!!! dns_resolve_v4, can't get ip of [%s] again\n", host);
  return ERR_UNKNOWN_HOST;
}

void http_proxy_set_access_list(const std::vector<std::string>& patterns) { web_acl_set(patterns); }

}  // namespace velmora::proxy

int varlo_vpn_http_proxy_port(uint16_t* port) { return velmora::proxy::http_proxy_port(port); }

namespace velmora {

// The proxy's parts of the SDK core's hook table.
void install_http_proxy_hooks(l3vpn_hook_table& h) {
  // The core's stop hook only signals, and its wait hook stops and joins the threads.
  h.http_proxy_start = [] { return velmora::proxy::http_proxy_start(); };
  h.http_proxy_stop = [] { return velmora::proxy::http_proxy_request_stop(); };
  h.http_proxy_wait = [] { return velmora::proxy::http_proxy_stop(); };
}

}  // namespace velmora
