// The L4 session: start and stop, the session body (frames from the gateway,
// local listeners and their flows, keep-alive), the listener table shared
// with the socket proxy, and the L4 vltoken.
#include "l4/l4_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/client_description.h"
#include "http/common.h"
#include "http/http_text.h"
#include "l3vpn.h"
#include "l4/l4_frame.h"
#include "log.h"
#include "osal_posix.h"
#include "resources/notifier.h"
#include "resources/post_login.h"
#include "resources/tcs_channel.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tunnel/data_path.h"
#include "tunnel/l3vpn_tunnel.h"
#include "tunnel/traffic_counters.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace velmora::l4 {

namespace {

using Clock = std::chrono::steady_clock;
using tunnel::TlsStream;

// Size applied to SO_SNDBUF and SO_RCVBUF of each accepted local client socket.
constexpr int kSockBuf = 65535;
// The polls in stream_read_exact and send_to_client never wait longer than this, so a stop is seen
// within about 200 ms.
constexpr int kWaitSliceMs = 200;           // stop request checked at least this often
constexpr int kStartEchoTimeoutMs = 30000;  // the echo of L4_TCS_START
constexpr int kClientSendLimitMs = 30000;   // a local client that takes no data for this long loses its flow
// Makes the tunnel request line "GET /prx/000/http/localhost/vpntunnel HTTP/1.1".
constexpr char kPathPrefix[] = "/prx/000/http/localhost";

// The four octets of a network-order IPv4 address, for the log lines.
struct Octets {
  int a, b, c, d;
};
Octets octets(std::uint32_t net) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&net);
  return {p[0], p[1], p[2], p[3]};
}

// Case-insensitive prefix test via tolower, used on reply status lines: "http/1.1 200 ok" matches
// "HTTP/1.1 200 OK".
bool starts_ci(std::string_view t, std::string_view prefix) {
  if (t.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto x = static_cast<unsigned char>(t[i]), y = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// One local listening socket. It is held by shared_ptr so run_loop's snapshot keeps it alive while
// another thread, or a failed accept, removes it from listeners() under the L4 mutex.
struct Listener {
  UniqueFd fd;
  std::uint32_t local_addr = 0;   // network order
  std::uint16_t local_port = 0;   // host order
  char host[64] = {};             // "*" when created without a host
  std::uint16_t remote_port = 0;  // host order
  std::uint32_t remote_addr = 0;  // network order; 0: not resolved
};
using ListenerPtr = std::shared_ptr<Listener>;

// One accepted local client. key is the client's source port in host order and names the flow in
// frames both ways. ready is set by L4_CONN_READY; only ready flows are polled for client data.
struct Flow {
  UniqueFd fd;
  bool ready = false;
  std::uint32_t client_addr = 0;  // network order
  std::uint16_t key = 0;          // the client's source port
  std::uint32_t remote_addr = 0;  // network order
  std::uint16_t remote_port = 0;  // host order
};

// The process's L4 context.
struct Context {
  // Filled by copy_session in side mode. sess then points here; in caller mode sess points at the
  // caller's vpn->sess instead.
  l3vpn_session own;                          // the side session's copy
  // Atomic because l4vpn_stop, the cookie hook and stop_requested read it from other threads.
  std::atomic<l3vpn_session*> sess{nullptr};  // the session in use
  // Recomputed by each l4vpn_start through period_ms_for.
  int period_ms = 60000;
  int mode = L4_MODE_SIDE;
  sock_notifier notifier;
  TlsStream stream;
  std::list<Flow> flows;  // the body's alone
};

// Single process-wide context, built on first use.
Context& ctx() {
  static Context c;
  return c;
}

// The L4 mutex: the listener list, the notifier's life and the stream's
// attachment as other threads see them.
std::recursive_mutex& l4_mutex() {
  // Recursive, so a thread already holding it may lock it again without deadlock.
  static std::recursive_mutex m;
  return m;
}
std::list<ListenerPtr>& listeners() {
  static std::list<ListenerPtr> l;
  return l;
}

// Set by the compare-exchange in l4vpn_start. Cleared when the side thread ends or when the
// caller-mode body returns.
std::atomic<bool> g_running{false};    // a session exists
// True from a successful open_tunnel until end_body. l4vpn_proxy_create and l4vpn_send_vltoken
// refuse to act while it is false.
std::atomic<bool> g_connected{false};  // its tunnel is open
// Lets signal_notifier skip a notifier that end_body or a failed start has closed. It is always
// changed under the L4 mutex.
std::atomic<bool> g_notifier_open{false};
// Set when the gateway sends L4_SESSION_KILLED or a read ends with ERR_SESSION_INVALID; reset by
// each start.
std::atomic<bool> g_killed{false};
// Copied from the session error by end_body, for l4vpn_last_error.
std::atomic<int> g_last_error{0};
// The caller-mode period in seconds, validated by l4_mode_keepalive_period.
std::atomic<int> g_keepalive{kL4ModeKeepaliveDefault};
osal_thread g_thread;  // the side session's thread (joinable)

// False while no session is set, so nothing counts as stopped before a start.
bool stop_requested() {
  l3vpn_session* s = ctx().sess;
  return s && s->manually_stop.load() != 0;
}

// Wakes run_loop's poll through its notifier entry so it rebuilds its wait set after a new
// listener, a new flow or a stop.
void signal_notifier() {
  std::lock_guard<std::recursive_mutex> g(l4_mutex());
  if (g_notifier_open.load()) (void)notifier_signal(&ctx().notifier);
}

// Seconds to milliseconds divided by the seams' effective divisor, clamped to 1..86400000.
// Example: 30 s with divisor 1 → 30000; with divisor 2 → 15000.
int period_ms_for(int seconds) {
  const long ms = 1000L * seconds / seams().time.effective_divisor();
  return static_cast<int>(std::clamp(ms, 1L, 86400L * 1000L));
}

// ---------------------------------------------------------------- TLS stream

// Exactly n bytes from the stream, waiting in slices until the deadline.
// n on success, 0 at end of stream, -1 on failure or time-out, -2 on a stop.
long stream_read_exact(TlsStream& st, std::uint8_t* p, std::size_t n, Clock::time_point deadline, int* os_err) {
  // Bytes already taken survive the loop, so a short read is followed by another read for the
  // rest.
  std::size_t got = 0;
  while (got < n) {
    int ssl_err = 0;
    long r = st.read_some(p + got, n - got, &ssl_err, os_err);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      traffic_count_received(static_cast<std::size_t>(r));
      continue;
    }
    // A negative return ends the read. A TLS clean close (zero return) is reported as end of
    // stream, not as failure.
    if (r < 0) return ssl_err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    // A zero return means no bytes yet: stop and deadline are checked before waiting.
    if (stop_requested()) return -2;
    auto now = Clock::now();
    if (now >= deadline) {
      if (os_err) *os_err = ETIMEDOUT;
      return -1;
    }
    // Example: 1500 ms left gives a 200 ms poll; 120 ms left gives a 120 ms poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pf{st.fd(), POLLIN, 0};
    (void)::poll(&pf, 1, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
  }
  return static_cast<long>(n);
}

// Bytes read from the gateway and not yet handled: room for two whole
// frames, so a frame always fits once the handled ones are moved out.
class RxBuffer {
 public:
  // 2 × (16 + 65536) = 131104 bytes.
  RxBuffer() : buf_(2 * (kFrameHead + kFrameBodyMax)) {}
  std::span<const std::uint8_t> data() const { return {buf_.data() + start_, end_ - start_}; }
  void consume(std::size_t n) { start_ += n; }
  // Free room at the tail, after moving the unhandled bytes to the front.
  std::span<std::uint8_t> room() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    return {buf_.data() + end_, buf_.size() - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  void clear() { start_ = end_ = 0; }
  // read_frames uses this only to pick which failure line to log.
  bool partial() const { return end_ > start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;
};

// One frame to the gateway. 0, ERR_SSL_WRITE or ERR_INTERRUPTED.
int send_frame(const FrameHead& h, const std::uint8_t* body = nullptr) {
  // 16 + 1430 = 1446 bytes: one head and the largest client chunk.
  std::array<std::uint8_t, kFrameHead + kClientChunk> buf{};
  std::uint8_t head[kFrameHead];
  encode_head(h, head);
  // Bodies above 1430 bytes would not fit buf, so they are refused before any copy.
  if (h.length > kClientChunk) return ERR_SSL_WRITE;  // never: the client sends small frames
  std::memcpy(buf.data(), head, kFrameHead);
  if (h.length) std::memcpy(buf.data() + kFrameHead, body, h.length);
  const std::size_t n = kFrameHead + h.length;
  // Traffic is counted only when write_packet reports 0.
  int r = ctx().stream.write_packet(buf.data(), n);
  if (r == 0) traffic_count_sent(n);
  return r;
}

// A frame with a zero address, port, key and length: only the action is set.
int send_simple(std::uint8_t action) {
  FrameHead h;
  h.action = action;
  return send_frame(h);
}

// ---------------------------------------------------------------- flows

void close_flow_log(const Flow& f) {
  Octets c = octets(f.client_addr), r = octets(f.remote_addr);
  LOGI("l4vpn close client, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u\n", c.a, c.b, c.c, c.d, unsigned(f.key), r.a, r.b, r.c,
       r.d, unsigned(f.remote_port));
}

// Linear search that returns the first match. accept_on refuses a second flow with a key already
// in use.
Flow* find_flow(std::uint16_t key) {
  for (auto& f : ctx().flows)
    if (f.key == key) return &f;
  return nullptr;
}

// Removes by address, so f dangles afterwards. std::list leaves pointers to the other flows, such
// as run_loop's fls entries, valid.
void erase_flow(const Flow* f) {
  auto& fl = ctx().flows;
  fl.remove_if([f](const Flow& x) { return &x == f; });
}

// Sends all of p to a local client, waiting for room in slices. False when
// the client failed, took nothing for too long, or a stop came.
bool send_to_client(int fd, const std::uint8_t* p, std::size_t n, int* err) {
  std::size_t done = 0;
  // The deadline is fixed on entry, so the whole body must go within 30 s even while the client
  // keeps taking parts of it.
  auto limit = Clock::now() + std::chrono::milliseconds(kClientSendLimitMs);
  while (done < n) {
    ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    // An interrupted send is simply retried.
    if (w < 0 && errno == EINTR) continue;
    // Any error other than EAGAIN/EWOULDBLOCK ends the send with that errno.
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return false;
    }
    // The socket is full: stop and deadline are checked before waiting for room. The error
    // reported is EINTR on a stop, else ETIMEDOUT.
    if (stop_requested() || Clock::now() >= limit) {
      *err = stop_requested() ? EINTR : ETIMEDOUT;
      return false;
    }
    pollfd pf{fd, POLLOUT, 0};
    (void)::poll(&pf, 1, kWaitSliceMs);
  }
  return true;
}

// ---------------------------------------------------------------- frames from the gateway

void store_vltoken(const std::uint8_t* body, std::uint32_t len) {
  // Copied into a string because the body is not null-terminated.
  std::string text(reinterpret_cast<const char*>(body), len);
  LOGI("l4vpn session VPN_GET_INFO, data len: %d\n", static_cast<int>(len));
  LOGI("VPNInfo:%s\n", text.c_str());
  const char* end = nullptr;
  // No terminator is required. On failure, end points at where parsing stopped.
  cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (!doc) {
    LOGE("get_vpn_info: failed to parse from g_chVLTokenL4, error: %s\n", end ? end : "");
    return;
  }
  const cJSON* v = cJSON_IsObject(doc) ? cJSON_GetObjectItem(doc, "vltoken") : nullptr;
  if (!cJSON_IsNumber(v)) {
    LOGW("can not get vltoken\n");
  } else if (double d = v->valuedouble; d > -9.2e18 && d < 9.2e18) {
    long long t = static_cast<long long>(d);
    LOGI("Get_VL_Token:%lld\n", t);
    // A zero token leaves the L4 token as cleared by start, stop or l4vpn_send_vltoken.
    if (t != 0) {
      std::lock_guard<std::mutex> g(l3vpn_text_mutex());
      char tok[32];
      // Example: a vltoken of 123456.0 is stored as "123456".
      std::snprintf(tok, sizeof tok, "%lld", t);
      copy_field(l3vpn_tokens().l4, sv(tok));
      LOGI("g_chVLTokenL4:%s\n", l3vpn_tokens().l4);
    }
  }
  cJSON_Delete(doc);
}

// Handles one frame. 0, or the error that ends the session.
int handle_frame(const FrameHead& h, const std::uint8_t* body) {
  Octets r = octets(h.remote_addr);
  switch (h.action) {
    // Marks the flow ready; from the next loop turn run_loop polls its client for data.
    case L4_CONN_READY: {
      Flow* f = find_flow(h.key);
      LOGI("l4vpn backend 127.0.0.1:%u --> %d.%d.%d.%d:%u is ready%s\n", unsigned(h.key), r.a, r.b, r.c, r.d,
           unsigned(h.remote_port), f ? "" : ", client not found");
      if (f) f->ready = true;
      return 0;
    }
    // Data for an unknown key is dropped and the session goes on.
    case L4_DATA: {
      Flow* f = find_flow(h.key);
      if (!f) {
        LOGW("l4vpn backend 127.0.0.1:%u --> %d.%d.%d.%d:%u client not found\n", unsigned(h.key), r.a, r.b, r.c,
             r.d, unsigned(h.remote_port));
        return 0;
      }
      Octets c = octets(f->client_addr);
      LOGD("l4vpn backend %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, %d bytes\n", r.a, r.b, r.c, r.d,
           unsigned(h.remote_port), c.a, c.b, c.c, c.d, unsigned(f->key), static_cast<int>(h.length));
      int err = 0;
      // The loop blocks here for up to 30 s while a slow client takes the data; no other frame or
      // client is served meanwhile.
      if (!send_to_client(f->fd.get(), body, h.length, &err)) {
        LOGE("l4vpn backend %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, send to client failed, error %d (%s)\n", r.a, r.b,
             r.c, r.d, unsigned(h.remote_port), c.a, c.b, c.c, c.d, unsigned(f->key), err, strerror(err));
        // The flow cannot carry the stream any more: close it on both sides.
        FrameHead cl;
        cl.action = L4_CONN_CLOSE;
        cl.remote_addr = f->remote_addr;
        cl.remote_port = f->remote_port;
        cl.key = f->key;
        // The close frame's fields are copied before erase_flow destroys f.
        close_flow_log(*f);
        erase_flow(f);
        // On a stop, the session ends without sending the close frame.
        if (stop_requested()) return ERR_INTERRUPTED;
        // A write failure other than an interrupt is ignored, and the session continues.
        return send_frame(cl) == ERR_INTERRUPTED ? ERR_INTERRUPTED : 0;
      }
      return 0;
    }
    // A close for an unknown key is only logged.
    case L4_CONN_CLOSE: {
      Flow* f = find_flow(h.key);
      LOGI("l4vpn backend close 127.0.0.1:%u --> %d.%d.%d.%d:%u%s\n", unsigned(h.key), r.a, r.b, r.c, r.d,
           unsigned(h.remote_port), f ? "" : ", client not found");
      if (f) erase_flow(f);
      return 0;
    }
    case L4_SESSION_TIMEOUT:
      LOGE("l4vpn session timeout\n");
      return ERR_SESSION_TIMEOUT;
    case L4_SESSION_INVALID:
      LOGE("l4vpn session invalid\n");
      return ERR_SESSION_INVALID;
    case L4_KEEPALIVE:
      LOGD("l4vpn session keepalive\n");
      return 0;
    // Also recorded in g_killed, so callers can tell a kill from an invalid session.
    case L4_SESSION_KILLED:
      LOGE("l4vpn session was killed by server\n");
      g_killed = true;
      return ERR_SESSION_INVALID;
    // The body is JSON carrying the vltoken, stored by store_vltoken.
    case L4_GET_INFO:
      store_vltoken(body, h.length);
      return 0;
    // A later echo of the start frame is accepted without effect.
    case L4_TCS_START:
      return 0;
    // Any unlisted action ends the session with ERR_GENERIC.
    default:
      LOGE("l4vpn unknown action code %u\n", unsigned(h.action));
      return ERR_GENERIC;
  }
}

// Reads the stream until the TLS library wants more bytes from the socket
// (so a wait on the socket sees every record still to come) and handles each
// whole frame; a frame cut short stays buffered for the next read. 0, or the
// error that ends the session; *got is set when bytes were read.
int read_frames(RxBuffer& rx, bool* got) {
  // Reads until read_some returns 0. Each round refills the buffer, then handles every whole frame
  // in it.
  for (;;) {
    std::span<std::uint8_t> room = rx.room();
    int ssl_err = 0, os_err = 0;
    long r = ctx().stream.read_some(room.data(), room.size(), &ssl_err, &os_err);
    if (r < 0) {
      // A clean TLS close with no OS error is logged as ECONNRESET.
      if (os_err == 0 && ssl_err == SSL_ERROR_ZERO_RETURN) os_err = ECONNRESET;
      if (rx.partial()) LOGE("l4vpn ssl read data failed, error %u (%s)\n", unsigned(os_err), strerror(os_err));
      else LOGE("l4vpn ssl read header failed, error %u (%s)\n", unsigned(os_err), strerror(os_err));
      return ERR_SSL_READ;
    }
    if (r > 0) {
      *got = true;
      rx.commit(static_cast<std::size_t>(r));
      traffic_count_received(static_cast<std::size_t>(r));
    }
    for (;;) {
      FrameHead h;
      std::size_t len = 0;
      Parse p = parse_frame(rx.data(), h, &len);
      if (p == Parse::need_more) break;
      if (p == Parse::too_long) {
        // Clamped so the %d argument stays in int range.
        LOGE("l4vpn get too big packet, length %d\n",
             static_cast<int>(std::min<std::uint32_t>(h.length, INT32_MAX)));
        return ERR_SSL_READ;
      }
      // The body follows the head in rx; parse_frame's ok guarantees all of it is present.
      int e = handle_frame(h, rx.data().data() + kFrameHead);
      // The frame is consumed even when its handler ends the session.
      rx.consume(len);
      if (e != 0) return e;
      if (stop_requested()) return ERR_INTERRUPTED;
    }
    // A zero read means the TLS library needs more socket bytes, so the caller's poll can now see
    // the rest.
    if (r == 0) return 0;
  }
}

// ---------------------------------------------------------------- listeners and clients

// Accepts one connection on l. 0, or ERR_INTERRUPTED / ERR_SSL_WRITE; *drop
// set when the listener failed and leaves the list.
int accept_on(const ListenerPtr& l, bool* drop) {
  // Called when poll reports activity on the listener socket.
  LOGD("handle l4vpn accpet\n");
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  // The client socket is non-blocking and close-on-exec from the start.
  UniqueFd c(::accept4(l->fd.get(), reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!c) {
    int e = errno;
    // Transient accept errors leave the listener in place.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) return 0;
    LOGE("handle l4vpn accept: accept failed, error %u\n", unsigned(e));
    // Any other error drops the listener: run_loop removes it from the list.
    LOGE("l4vpn accept failed, listen on %s:%u stopped\n", l->host, unsigned(l->remote_port));
    *drop = true;
    return 0;
  }
  // On a stop, the accepted connection is not kept.
  if (stop_requested()) return ERR_INTERRUPTED;
  // A listener created with "*" and no update yet has no remote address, so its connections are
  // dropped.
  if (l->remote_addr == 0) {
    LOGW("handle l4vpn accept: host is not set\n");
    return 0;
  }
  const l3vpn_session& s = *ctx().sess;
  // With this flag, only peers that osal_socket_is_own reports as found (found == 1) are served.
  if (s.flags & VPN_FLAG_OWN_PEERS_ONLY) {
    int found = 0;
    if (osal_socket_is_own(peer.sin_addr.s_addr, peer.sin_port, 1, &found) != 1 || found != 1) {
      LOGW("handle l4vpn accept: remote peer is not current app!\n");
      return 0;
    }
  }
  // The key is the client's source port in host order; e.g. port 51000 gives key 51000.
  const std::uint16_t key = ntohs(peer.sin_port);
  Octets cl = octets(peer.sin_addr.s_addr), rm = octets(l->remote_addr);
  if (find_flow(key)) {
    // Two live flows with one key would receive each other's data.
    LOGW("l4vpn accept, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u, flow key in use, connection closed\n", cl.a, cl.b, cl.c,
         cl.d, unsigned(key), rm.a, rm.b, rm.c, rm.d, unsigned(l->remote_port));
    return 0;
  }
  LOGI("l4vpn accept, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u, send connect open\n", cl.a, cl.b, cl.c, cl.d, unsigned(key),
       rm.a, rm.b, rm.c, rm.d, unsigned(l->remote_port));
  FrameHead h;
  h.action = L4_CONN_OPEN;
  h.remote_addr = l->remote_addr;
  h.remote_port = l->remote_port;
  h.key = key;
  // The flow is stored only after the open frame went out. Errors other than an interrupt end the
  // session as ERR_SSL_WRITE.
  if (int r = send_frame(h); r != 0) {
    LOGE("l4vpn send connection open to backend failed, error %d (%s)\n", r, vpn_error_text(r));
    return r == ERR_INTERRUPTED ? r : ERR_SSL_WRITE;
  }
  // Low-latency, 65535-byte buffers on the client socket; failures of these options are ignored.
  int one = 1, sz = kSockBuf;
  (void)setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  (void)setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  // Not ready: no client data is read until the gateway answers with L4_CONN_READY.
  Flow f;
  f.fd = std::move(c);
  f.client_addr = peer.sin_addr.s_addr;
  f.key = key;
  f.remote_addr = l->remote_addr;
  f.remote_port = l->remote_port;
  ctx().flows.push_back(std::move(f));
  // The notifier entry makes the loop's next poll return at once, so the new flow's wait set is
  // built.
  signal_notifier();
  return 0;
}

// Reads a ready flow's client once. 0, or ERR_INTERRUPTED.
int read_client(Flow& f) {
  // A read of at most 1430 bytes always fits one L4_DATA frame in send_frame's buffer.
  std::array<std::uint8_t, kClientChunk> buf{};
  ssize_t n = ::recv(f.fd.get(), buf.data(), buf.size(), 0);
  // A stop is honoured before the read's result is acted on.
  if (stop_requested()) return ERR_INTERRUPTED;
  // Nothing to read now: the flow stays.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  Octets c = octets(f.client_addr), r = octets(f.remote_addr);
  FrameHead h;
  h.remote_addr = f.remote_addr;
  h.remote_port = f.remote_port;
  h.key = f.key;
  if (n > 0) {
    h.action = L4_DATA;
    h.length = static_cast<std::uint32_t>(n);
    // A failed data send other than an interrupt is logged, and the flow is kept.
    if (int w = send_frame(h, buf.data()); w != 0) {
      LOGE("l4vpn client, %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, send data failed, error %d (%s)\n", c.a, c.b, c.c,
           c.d, unsigned(f.key), r.a, r.b, r.c, r.d, unsigned(f.remote_port), w, vpn_error_text(w));
      if (w == ERR_INTERRUPTED) return w;
    }
    return 0;
  }
  // End of stream (0) and a read error both lead to a close frame to the gateway and removal of
  // the flow.
  if (n == 0) {
    LOGI("l4vpn client closed,  %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, fd: %d\n", c.a, c.b, c.c, c.d, unsigned(f.key),
         r.a, r.b, r.c, r.d, unsigned(f.remote_port), f.fd.get());
  } else {
    int e = errno;
    LOGE("l4vpn client recv failed, %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, fd: %d, error %u(%s)\n", c.a, c.b, c.c, c.d,
         unsigned(f.key), r.a, r.b, r.c, r.d, unsigned(f.remote_port), f.fd.get(), unsigned(e), strerror(e));
  }
  h.action = L4_CONN_CLOSE;
  int w = send_frame(h);
  if (w != 0)
    LOGE("l4vpn proxy client, send connection close to backend failed, error %d (%s)\n", w, vpn_error_text(w));
  erase_flow(&f);
  // f is gone here. Close-frame failures other than an interrupt are not passed on.
  return w == ERR_INTERRUPTED ? w : 0;
}

// ---------------------------------------------------------------- the body

void set_nonblocking(int fd) {
  // The TLS socket is made non-blocking so read_some returns instead of waiting, and poll does the
  // waiting.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The L4 tunnel request and the start frame. 0 or the error.
int open_tunnel(l3vpn_session& s) {
  // Host is the domain when one is set, else the host field.
  const std::string host = header_safe(s.domain[0] ? field_view(s.domain) : field_view(s.host));
  unsigned port = gw_port(s);
  // A gateway port of 0 falls back to the session's port.
  if (port == 0) port = static_cast<unsigned>(s.port);
  std::string cookie;
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    cookie = header_safe(field_view(s.cookie));
  }
  const std::string clientid = header_safe(field_view(s.clientid));
  // Port 443 is left out of the Host line; e.g. port 8443 gives "Host: name:8443".
  const std::string host_line = port == 443 ? "Host: " + host : "Host: " + host + ":" + std::to_string(port);
  const std::string req = std::string("GET ") + kPathPrefix + "/vpntunnel HTTP/1.1\r\n" + host_line +
                          "\r\nCookie: " + cookie + "\r\nx-devtype: " + std::to_string(VPN_DEVICE_TYPE) +
                          "\r\nclientid: " + clientid + "\r\nAppid:Farview\r\n\r\n";
  // The full request, cookie included, is logged only when request printing is enabled; otherwise
  // only the cookie's length appears.
  if (request_printing_enabled()) {
    LOGI("l4vpn start, open l4vpn tunnel: [%s]\n", req.c_str());
  } else if (port == 443) {
    LOGI(
        "l4vpn start, open l4vpn tunnel: GET %s/vpntunnel HTTP/1.1\r\nHost: %s\r\nCookie len: %d\r\nx-devtype: "
        "%d\r\nclientid: %s\r\nAppid:Farview\n",
        kPathPrefix, host.c_str(), static_cast<int>(cookie.size()), VPN_DEVICE_TYPE, clientid.c_str());
  } else {
    LOGI(
        "l4vpn start, open l4vpn tunnel: GET %s/vpntunnel HTTP/1.1\r\nHost: %s:%u\r\nCookie len: %d\r\nx-devtype: "
        "%d\r\nclientid: %s\r\nAppid:Farview\n",
        kPathPrefix, host.c_str(), port, static_cast<int>(cookie.size()), VPN_DEVICE_TYPE, clientid.c_str());
  }
  std::string reply;
  // A call that returns 0 with an empty reply is still treated as a read failure.
  int r = ssl_get_page_auto_malloc(s, req, reply);
  if (r != 0 || reply.empty()) {
    if (r == 0) r = ERR_SSL_READ;
    LOGE("l4vpn start, cannot get vpntunnel page, error %d\n", r);
    return r;
  }
  // A redirect reply means the cookie's session is gone. Any other non-200 reply is
  // ERR_L3VPN_GET_CONFIG.
  if (starts_ci(reply, "HTTP/1.1 302 Redirect")) {
    LOGE("l4vpn start: session invalid [%s]\n", reply.c_str());
    return ERR_SESSION_INVALID;
  }
  if (!starts_ci(reply, "HTTP/1.1 200 OK")) {
    LOGE("l4vpn start: response is invalid:\n[%s]\n", reply.c_str());
    return ERR_L3VPN_GET_CONFIG;
  }
  set_nonblocking(s.tls_socket.get());
  {
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    // Attached under the L4 mutex so other threads see the stream attached together with its stop
    // flag.
    ctx().stream.attach(s.ssl, s.tls_socket.get(), &s.manually_stop);
  }
  // The gateway must echo a start head within 30 s, with L4_TCS_START as its first byte; only the
  // 16 head bytes are read.
  if (send_simple(L4_TCS_START) != 0) {
    LOGE("l4vpn start: send request to start tcs failed\n");
    return ERR_SSL_WRITE;
  }
  std::uint8_t head[kFrameHead];
  long n = stream_read_exact(ctx().stream, head, kFrameHead,
                             Clock::now() + std::chrono::milliseconds(kStartEchoTimeoutMs), nullptr);
  // -2 means a stop; end of stream, time-out, a short read or another action all give
  // ERR_SSL_READ.
  if (n == -2) return ERR_INTERRUPTED;
  if (n != static_cast<long>(kFrameHead) || head[0] != L4_TCS_START) {
    LOGE("l4vpn start: failed to get response of start tcs\n");
    return ERR_SSL_READ;
  }
  return 0;
}

void detach_stream() {
  std::lock_guard<std::recursive_mutex> g(l4_mutex());
  ctx().stream.detach();
}

// The loop of an open session; the outcome goes into the session error.
void run_loop(l3vpn_session& s) {
  Context& c = ctx();
  // Four periods of silence; e.g. period_ms 60000 → 240000 ms.
  const long silence_ms = silence_limit(1) * c.period_ms;
  LOGI("l4vpn tunnel is ready now\n");
  // Logged in whole seconds, at least 1.
  LOGI("l4vpn tunnel keepavlie: %d\n", c.period_ms >= 1000 ? c.period_ms / 1000 : 1);
  int err = 0;
  // The info request goes first; the keep-alive is sent only if it succeeded.
  if ((err = send_simple(L4_GET_INFO)) == 0) err = send_simple(L4_KEEPALIVE);
  if (err != 0) {
    s.error = err == ERR_INTERRUPTED ? ERR_INTERRUPTED : ERR_SSL_WRITE;
    return;
  }
  Clock::time_point last_recv = Clock::now(), last_sent = Clock::now();
  RxBuffer rx;
  // The TLS library may already hold decrypted bytes that a poll on the socket cannot show.
  bool drain = true;  // the start echo's record may have brought more
  std::vector<pollfd> pfds;
  std::vector<ListenerPtr> ls;
  std::vector<Flow*> fls;

  while (s.manually_stop.load() == 0) {
    // What to wait on: the stream, the notifier, the listeners, the ready flows.
    ls.clear();
    {
      // A snapshot copied under the lock lets poll run without holding it. The shared_ptrs keep
      // listeners removed meanwhile alive until the next clear.
      std::lock_guard<std::recursive_mutex> g(l4_mutex());
      for (const auto& l : listeners()) ls.push_back(l);
    }
    fls.clear();
    // Only flows the gateway has confirmed are read this turn.
    for (auto& f : c.flows)
      if (f.ready) fls.push_back(&f);
    // Clients are read only while the connection to the gateway has room:
    // a write that waits for the gateway while the gateway waits for us to
    // read would never end.
    bool tls_room = true;
    // A zero-time POLLOUT probe. Without room, no client is read, and the stream is also polled
    // for POLLOUT so the wait ends once room returns.
    if (!fls.empty()) {
      pollfd w{c.stream.fd(), POLLOUT, 0};
      tls_room = ::poll(&w, 1, 0) == 1 && (w.revents & POLLOUT) != 0;
      if (!tls_room) fls.clear();
    }
    pfds.clear();
    // Fixed order: [0] stream, [1] notifier, then listeners, then flows. The index i starting at 2
    // below depends on it.
    pfds.push_back({c.stream.fd(), static_cast<short>(tls_room ? POLLIN : (POLLIN | POLLOUT)), 0});
    pfds.push_back({notifier_fd(c.notifier), POLLIN, 0});
    for (const auto& l : ls) pfds.push_back({l->fd.get(), POLLIN, 0});
    for (Flow* f : fls) pfds.push_back({f->fd.get(), POLLIN, 0});

    auto now = Clock::now();
    auto since_sent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sent).count();
    // Time until the next keep-alive is due; e.g. period 60000 with the last send 45000 ms ago
    // gives 15000.
    int timeout = static_cast<int>(std::max<long long>(0, c.period_ms - since_sent));
    // With bytes already buffered, poll must not wait: its timeout becomes 0.
    const bool buffered = drain || c.stream.pending();
    drain = false;
    int n = ::poll(pfds.data(), pfds.size(), buffered ? 0 : timeout);
    // A stop is checked after every wake-up.
    if (s.manually_stop.load() != 0) {
      LOGI("l4vpn tunnel is interrupted, stop tunnel.\n");
      s.error = ERR_INTERRUPTED;
      return;
    }
    if (n < 0) {
      int e = errno;
      LOGE("l4vpn select failed, ret %d, error %u(%s)\n", n, unsigned(e), strerror(e));
      // Interrupted by a signal: the loop waits again.
      if (e == EINTR) continue;  // a signal: wait again
      s.error = ERR_SOCKET_SELECT;
      return;
    }
    now = Clock::now();
    // Only what the gateway sends shows that it lives; checked on every wake-up.
    const bool tls_ready = buffered || (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_recv).count();
    // Silence ends the session only when nothing is readable now; e.g. a 60 s period allows 240 s
    // without data from the gateway.
    if (!tls_ready && silent > silence_ms) {
      // Logged as steady-clock seconds, not wall time.
      const long now_s =
          static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
      const long last_s = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(last_recv.time_since_epoch()).count());
      LOGE("l4vpn, now: %ld, last recv time: %ld, %ld seconds no response, disconnect\n", now_s, last_s,
           static_cast<long>(silent / 1000));
      s.error = ERR_SERVER_NO_RESPONSE;
      return;
    }
    // Keep-alives follow the last send of any keep-alive, not the last data frame.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sent).count() >= c.period_ms) {
      if (int r = send_simple(L4_KEEPALIVE); r != 0) {
        LOGE("l4vpn: failed to send keepalive, error %d(%s)\n", r, vpn_error_text(r));
        s.error = r == ERR_INTERRUPTED ? ERR_INTERRUPTED : ERR_SSL_WRITE;
        return;
      }
      last_sent = now;
    }
    // A plain time-out with nothing buffered goes straight to the next turn.
    if (n == 0 && !buffered) continue;

    if (tls_ready) {
      bool got = false;
      int r = read_frames(rx, &got);
      // last_recv moves only when bytes actually arrived.
      if (got) last_recv = Clock::now();
      if (r != 0) {
        if (r == ERR_INTERRUPTED) {
          LOGI("l4vpn tunnel is interrupted, stop tunnel.\n");
        } else {
          LOGE("l4vpn tunnel error %d\n", r);
          // An invalid session from a read also sets g_killed.
          if (r == ERR_SESSION_INVALID) g_killed = true;
        }
        s.error = r;
        return;
      }
    }
    int r = 0;
    // The listener entries start after the stream and notifier entries.
    std::size_t i = 2;
    for (const auto& l : ls) {
      const short ev = pfds[i++].revents;
      // After an error, the remaining entries are skipped, but i still advances so the flow
      // entries line up.
      if (r != 0 || !(ev & (POLLIN | POLLERR | POLLHUP))) continue;
      bool drop = false;
      r = accept_on(l, &drop);
      if (drop) {
        std::lock_guard<std::recursive_mutex> g(l4_mutex());
        // Removed by shared_ptr identity; the snapshot in ls still holds it.
        listeners().remove(l);
      }
    }
    for (Flow* f : fls) {
      const short ev = pfds[i++].revents;
      if (r != 0 || !(ev & (POLLIN | POLLERR | POLLHUP))) continue;
      // A frame read above may have closed this flow.
      bool live = false;
      // A frame handled above may have erased this flow, so f is checked against the live list by
      // address before use.
      for (auto& x : c.flows) live = live || &x == f;
      // read_client may erase f; the loop goes on through the fls pointers only.
      if (live) r = read_client(*f);
    }
    // Draining the notifier keeps it from waking every poll.
    if (pfds[1].revents & POLLIN) (void)notifier_consume(&c.notifier);
    // Any nonzero result from accept or client handling ends the loop with ERR_INTERRUPTED.
    if (r != 0 || s.manually_stop.load() != 0) {
      LOGI("l4vpn tunnel is interrupted, stop tunnel.\n");
      s.error = ERR_INTERRUPTED;
      return;
    }
  }
  LOGI("l4vpn tunnel is interrupted, stop tunnel.\n");
  s.error = ERR_INTERRUPTED;
}

// Frees flows, notifier and (side mode) the connection; clears the context.
void end_body() {
  // Flows go first, then the stream detaches. The notifier flag is cleared under the lock before
  // the close, so signal_notifier never touches a closed notifier.
  Context& c = ctx();
  g_connected = false;
  for (const auto& f : c.flows) close_flow_log(f);
  c.flows.clear();
  detach_stream();
  {
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    g_notifier_open = false;
    (void)notifier_close(&c.notifier);
  }
  // Keeps the session's outcome for l4vpn_last_error.
  if (l3vpn_session* s = c.sess.load()) g_last_error = s->error.load();
  // Only side mode owns its session copy and releases it.
  if (c.mode == L4_MODE_SIDE) release_session_copy(c.own);
  LOGI("l4vpn thread exit\n");
}

// The L4 body on the session in use. 0 once the tunnel opened (the outcome
// is in the session error), else the error that kept it from opening.
int l4_body(int* connected) {
  // Side mode opens its own gateway connection. Caller mode uses the connection already in the
  // caller's session.
  Context& c = ctx();
  l3vpn_session& s = *c.sess.load();
  if (c.mode == L4_MODE_SIDE) {
    int r = connect_to_server(s);
    if (r != 0) {
      LOGE("l4vpn start, cannot connect to server, error %d\n", r);
      s.error = r;
      close_connection(s);
      end_body();
      return r;
    }
  }
  int r = open_tunnel(s);
  if (r != 0) {
    s.error = r;
    // On failure, only side mode closes the connection, since caller mode does not own it.
    if (c.mode == L4_MODE_SIDE) close_connection(s);
    end_body();
    return r;
  }
  s.status = VPN_CONNECTED;
  s.error = 0;
  g_connected = true;
  bool run = true;
  // Caller mode reports the connection through *connected and the tunnel callback. A nonzero
  // callback result becomes the session error, and the loop is skipped.
  if (c.mode == L4_MODE_ON_CALLER) {
    if (connected) *connected = 1;
    LOGI("l4vpn start, l4 connected.\n");
    int a = seams().tunnel.callback(VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr);
    if (a != 0) {
      s.error = a;
      run = false;
    }
  }
  if (run) run_loop(s);
  end_body();
  return 0;
}

// Runs the body on its own copy, then acts on the outcome. An invalid or timed-out session clears
// the main instance's cookie. Any end but a stop also stops a still-connected L3VPN.
void* side_thread(void*) {
  osal_thread_name("l4vpn tunnel thread");
  Context& c = ctx();
  (void)l4_body(nullptr);
  const int e = c.own.error.load();
  if (e == ERR_SESSION_INVALID || e == ERR_SESSION_TIMEOUT) {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    l3vpn_instance().sess.cookie[0] = '\0';
  }
  if (e != ERR_INTERRUPTED && l3vpn_instance().sess.status.load() == VPN_CONNECTED) {
    LOGW("l4vpn exit, but l3vpn is still running, stop it\n");
    (void)l3vpn_stop_internal();
  }
  // Cleared last, so a new start is refused until this cleanup is done.
  g_running = false;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- entry points

int l4vpn_start(l3vpn_data* vpn, int* connected, int mode) {
  // The L4 token and the kill flag are reset before any argument check, even when the start then
  // fails.
  LOGI("l4vpn start\n");
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    l3vpn_tokens().l4[0] = '\0';
  }
  g_killed = false;
  if (!vpn) return ERR_INVALID_PARAM;
  if (connected) *connected = 0;
  bool expected = false;
  // The compare-exchange lets only one starter through. A side thread still alive refuses the
  // start too.
  if (!g_running.compare_exchange_strong(expected, true) || osal_thread_alive(&g_thread)) {
    // expected is false only when this call won the exchange, so only then is g_running reset.
    if (!expected) g_running = false;
    LOGW("l4vpn thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  Context& c = ctx();
  c.mode = mode;
  // Flows of an earlier session are dropped; the notifier is opened under the L4 mutex.
  c.flows.clear();
  {
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    if (int r = notifier_open(&c.notifier, true); r != 0) {
      LOGE("l4vpn start: failed to init sock notifier.\n");
      g_running = false;
      return r;
    }
    g_notifier_open = true;
  }
  if (mode == L4_MODE_SIDE) {
    // A side thread that ended on its own is reaped before its handle is reused.
    if (g_thread.id.load() != 0) (void)osal_thread_join(&g_thread);
    // An earlier side thread that ended on its own is joined above before the copy is rebuilt from
    // scratch.
    release_session_copy(c.own);
    c.own = l3vpn_session{};
    if (int r = copy_session(c.own, nullptr); r != 0) {
      std::lock_guard<std::recursive_mutex> g(l4_mutex());
      g_notifier_open = false;
      (void)notifier_close(&c.notifier);
      g_running = false;
      return r;
    }
    c.own.status = VPN_CONNECTING;
    c.sess = &c.own;
    int ka;
    {
      // The keep-alive interval is read under the configuration mutex. Example: 60 → side period
      // 30 s → 30000 ms with divisor 1.
      std::lock_guard<std::mutex> g(l3vpn_config_mutex());
      ka = vpn->config.keepalive_interval;
    }
    c.period_ms = period_ms_for(side_keepalive_period(ka));
    // Joinable, so l4vpn_stop can wait for it. The start returns 0 before the tunnel is open.
    if (osal_thread_create(&g_thread, side_thread, nullptr, OSAL_THREAD_JOINABLE) != OSAL_OK) {
      LOGE("l4vpn start, create vpn thread failed.\n");
      release_session_copy(c.own);
      std::lock_guard<std::recursive_mutex> g(l4_mutex());
      g_notifier_open = false;
      (void)notifier_close(&c.notifier);
      g_running = false;
      return ERR_THREAD_CREATE;
    }
    LOGI("l4vpn thread started\n");
    return 0;
  }
  // Caller mode runs the body on the calling thread and returns only when the session ends.
  c.sess = &vpn->sess;
  if (vpn->sess.flags & VPN_FLAG_STACK_PROXIES) {
    std::lock_guard<std::mutex> g(resources().lock);
    // A resource value of -1 leaves the current period. Any other value is validated, e.g. 0 → 60.
    if (resources().l4_keepalive != -1) g_keepalive = l4_mode_keepalive_period(resources().l4_keepalive);
  }
  c.period_ms = period_ms_for(g_keepalive.load());
  int r = l4_body(connected);
  LOGI("Start check l4 connect status.\n");
  // Cleared after the body returns, whatever its result.
  g_running = false;
  return r;
}

int l4vpn_stop() {
  LOGI("l4vpn will stop\n");
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    l3vpn_tokens().l4[0] = '\0';
  }
  // Nothing is stopped when no side thread exists or runs.
  if (g_thread.id.load() == 0 && !osal_thread_alive(&g_thread)) {
    LOGW("l4vpn thread is not running, do nothing\n");
    return ERR_NOT_RUNNING;
  }
  g_keepalive = kL4ModeKeepaliveDefault;
  // The flag goes on the side session's copy, the one the side thread checks.
  ctx().own.manually_stop = 1;
  // Wakes the loop's poll so it sees the stop at once.
  signal_notifier();
  LOGI("join l4vpn thread\n");
  // Waits for the side thread to finish end_body and its own cleanup.
  int r = osal_thread_join(&g_thread);
  if (r != OSAL_OK) {
    LOGE("join l4vpn thread failed, return %d\n", r);
    return ERR_THREAD_JOIN;
  }
  LOGI("joined l4vpn thread\n");
  LOGI("l4vpn is stopped\n");
  return 0;
}

bool l4vpn_running() { return g_running.load(); }
bool l4vpn_killed() { return g_killed.load(); }
int l4vpn_last_error() { return g_last_error.load(); }
int l4vpn_keepalive() { return g_keepalive.load(); }
// Validated; e.g. 0 → 60, 120 → 120.
void l4vpn_set_keepalive(int seconds) { g_keepalive = l4_mode_keepalive_period(seconds); }

int l4vpn_send_vltoken() {
  LOGI("l4vpn_send_vltoken: start...\n");
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    l3vpn_tokens().l4[0] = '\0';
  }
  // Sent from the calling thread. The answer arrives as an L4_GET_INFO frame handled by
  // store_vltoken.
  int r = g_connected.load() ? send_simple(L4_GET_INFO) : ERR_SSL_WRITE;
  if (r != 0) {
    // Any failure, including a disconnected session, is reported as ERR_SSL_WRITE.
    LOGE("l4vpn: failed to send l4vpn_send_vltoken, error %d(%s)\n", ERR_SSL_WRITE, vpn_error_text(ERR_SSL_WRITE));
    return ERR_SSL_WRITE;
  }
  LOGI("l4vpn_send_vltoken: success\n");
  return 0;
}

namespace {

// The remote address of host: a dotted address as it is, a name through the
// gateway. 0 or ERR_UNKNOWN_HOST.
int resolve_remote(const char* host, std::uint32_t* addr) {
  in_addr a{};
  // A dotted address is used as it is, without a lookup.
  if (inet_pton(AF_INET, host, &a) == 1) {
    *addr = a.s_addr;
    return 0;
  }
  std::uint32_t v = 0;
  // A lookup result of 0 counts as failure.
  if (varlo_vpn_resolve_host(nullptr, host, &v) == 0 && v != 0) {
    *addr = v;
    return 0;
  }
  LOGE("!!! l4vpn_dns_resovle, can't get ip of [%s]\n", host);
  LOGE("!!! l4vpn_proxy_create, can't get ip of [%s]\n", host);
  return ERR_UNKNOWN_HOST;
}

bool listen_any() {
  l3vpn_session* s = ctx().sess;
  // False while no session is set.
  return s && (s->flags & VPN_FLAG_LISTEN_ANY);
}

}  // namespace

int l4vpn_proxy_create(const char* host, std::uint16_t remote_port, std::uint32_t* local_addr,
                       std::uint16_t* local_port, int mode) {
  // Mode bit 1 means a wildcard listener with host "*", so no host is needed. Bit 2 updates the
  // listener already on *local_port.
  if (!local_addr || !local_port || (!(mode & 1) && (!host || !host[0]))) return ERR_INVALID_PARAM;
  const char* h = (mode & 1) ? "*" : host;
  // The host must fit Listener::host[64] with its terminator.
  if (std::strlen(h) > 63) return ERR_INVALID_PARAM;

  if (mode & 2) {
    std::uint32_t addr = 0;
    // With bits 1 and 2 together, addr stays 0, so accept_on drops that listener's connections.
    if (!(mode & 1) && resolve_remote(h, &addr) != 0) return ERR_UNKNOWN_HOST;
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    for (auto& l : listeners()) {
      if (l->local_port != *local_port) continue;
      copy_field(l->host, sv(h));
      l->remote_port = remote_port;
      l->remote_addr = addr;
      LOGI("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (update host)\n", int(*local_port), h, unsigned(remote_port));
      *local_addr = htonl(INADDR_LOOPBACK);
      return 0;
    }
    LOGE("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (update host), item not found\n", int(*local_port), h,
         unsigned(remote_port));
    return ERR_NOT_FOUND;
  }
  // Reports 1, not an ERR_* code, while the tunnel is closed.
  if (!g_connected.load()) {
    LOGE("l4vpn_proxy_create, vpn is not connected\n");
    return 1;
  }
  // A listener for the same host and port is reused, and its local port is returned.
  if (!(mode & 1)) {
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    for (auto& l : listeners()) {
      if (l->remote_port != remote_port || std::strcmp(l->host, h) != 0) continue;
      LOGI("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (already bind)\n", int(l->local_port), h,
           unsigned(remote_port));
      *local_addr = htonl(INADDR_LOOPBACK);
      *local_port = l->local_port;
      return 0;
    }
  }
  auto l = std::make_shared<Listener>();
  l->fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l->fd) {
    LOGE("l4vpn_proxy_create: socket failed, error %u\n", unsigned(errno));
    return ERR_SOCKET_CREATE;
  }
  int one = 1;
  (void)setsockopt(l->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0, so the kernel picks one. Loopback unless the session allows any address.
  a.sin_addr.s_addr = htonl(listen_any() ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(l->fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    LOGE("l4vpn_proxy_create: bind failed, error %u: %s\n", unsigned(e), strerror(e));
    return ERR_SOCKET_BIND;
  }
  // Backlog of 128 pending connections.
  if (::listen(l->fd.get(), 128) != 0) {
    LOGE("l4vpn_proxy_create: listen failed, error %u\n", unsigned(errno));
    return ERR_SOCKET_LISTEN;
  }
  socklen_t al = sizeof a;
  // Reads back the port the kernel chose.
  if (::getsockname(l->fd.get(), reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    LOGE("l4vpn_proxy_create: getsockname failed, error %u\n", unsigned(errno));
    return ERR_SOCKET_BIND;
  }
  l->local_addr = a.sin_addr.s_addr;
  l->local_port = ntohs(a.sin_port);
  copy_field(l->host, sv(h));
  l->remote_port = remote_port;
  Octets o = octets(a.sin_addr.s_addr);
  LOGI("sock proxy (tcp) %d.%d.%d.%d:%d <--> %s:%u\n", o.a, o.b, o.c, o.d, int(l->local_port), h,
       unsigned(remote_port));
  // Resolution follows the bind. On failure the new listener is not added to the list.
  if (!(mode & 1) && resolve_remote(h, &l->remote_addr) != 0) return ERR_UNKNOWN_HOST;
  *local_addr = htonl(INADDR_LOOPBACK);
  *local_port = l->local_port;
  {
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    // Added under the lock, then the loop is woken to include it in its poll.
    listeners().push_front(std::move(l));
  }
  signal_notifier();
  return 0;
}

// Takes the whole list under the lock and logs and releases it outside. Listeners still in
// run_loop's snapshot live until that snapshot is cleared.
void l4vpn_listen_cleanup() {
  LOGI("l4vpn_listen_cleanup: Velmora l4vpn listen cleanup start.\n");
  std::list<ListenerPtr> gone;
  {
    std::lock_guard<std::recursive_mutex> g(l4_mutex());
    gone.swap(listeners());
  }
  for (const auto& l : gone) {
    Octets lo = octets(l->local_addr), rm = octets(l->remote_addr);
    LOGI("l4vpn close listen, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u\n", lo.a, lo.b, lo.c, lo.d, unsigned(l->local_port),
         rm.a, rm.b, rm.c, rm.d, unsigned(l->remote_port));
  }
  gone.clear();
  LOGI("l4vpn_listen_cleanup: Velmora l4vpn listen cleanup finished.\n");
}

}  // namespace velmora::l4

namespace velmora {

// The SDK's hooks for the dispatcher, the entry points and the tunnel thread.
void install_l4_hooks(l3vpn_hook_table& h) {
  using namespace velmora::l4;
  // The side start works on the process's single L3VPN instance.
  h.side_l4_start = [] { return l4vpn_start(&l3vpn_instance(), nullptr, L4_MODE_SIDE); };
  h.side_l4_stop = [] { return l4vpn_stop(); };
  h.request_vltoken_l4 = [] { (void)l4vpn_send_vltoken(); };
  h.l4_cookie = [](char* out, std::size_t cap) {
    // A null or zero-sized buffer is left alone.
    if (!out || cap == 0) return;
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    const l3vpn_session* s = ctx().sess;
    // The cookie is copied only while an L4 session runs; otherwise the caller gets an empty
    // string.
    copy_field(out, cap, s && g_running.load() ? field_view(s->cookie) : std::string_view());
  };
  h.l4_proxy_create = [](const char* host, uint16_t remote_port, uint32_t* local_addr, uint16_t* local_port,
                         int mode) { return l4vpn_proxy_create(host, remote_port, local_addr, local_port, mode); };
}

}  // namespace velmora
