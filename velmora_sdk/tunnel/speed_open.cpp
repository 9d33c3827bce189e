// The speed tunnel's opening thread: the UDP open request and its answer, or
// the DTLS 1.0 handshake and the open request inside it; the hand-over of
// the open channel to the data path, or the switch back to TLS.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "log.h"
#include "text_util.h"
#include "tunnel/reconnect.h"
#include "tunnel/speed_tunnel.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace velmora::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Holds at most one opener thread across tunnels. start_udp_open_thread sets it by
// compare-and-swap, and the thread clears it when its open function returns.
std::atomic<bool> g_opener_running{false};

// The UDP open request is sent up to this many times.
constexpr int kAttempts = 5;
constexpr std::size_t kAnswerMax = 1500;

// The opening ends early when the session stops or its tunnel ended.
struct Opening {
  const SpeedOpenParams& p;
  // The channel generation captured when the thread started; stop_udp_open_thread moves it on,
  // which makes over() true.
  std::uint64_t gen;
  SpeedTunnel& ch = speed_tunnel();

  bool over() const {
    const auto* stop = ch.stop_flag();
    return (stop && stop->load() != 0) || ch.generation() != gen;
  }
  // Waits until `end` for fd to become readable, in slices of at most
  // 100 ms so a stop is seen. 1 readable, 0 time-out, -1 ended (stop or
  // tunnel end), -2 a failed poll.
  int wait_readable(int fd, Clock::time_point end) const {
    for (;;) {
      // Each pass checks over() first, so a stop is seen within one 100 ms slice; EINTR just loops
      // again.
      if (over()) return -1;
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd pf{fd, POLLIN, 0};
      int r = ::poll(&pf, 1, static_cast<int>(std::min<milliseconds>(left, milliseconds(100)).count()));
      if (r > 0) return 1;
      if (r < 0 && errno != EINTR) return -2;
    }
  }
  void pause(milliseconds d) const {
    // The scaled wait runs in 20 ms steps and ends early once over() is true.
    const auto end = Clock::now() + scaled(d);
    while (!over() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
  }
  // Every failure path logs, counts open_failed and asks for the switch back to TLS under this
  // generation.
  void failed(const char* log_line) const {
    LOGE("%s", log_line);
    speed_counters().open_failed.fetch_add(1, std::memory_order_relaxed);
    ch.send_switch(gen);
  }
  void opened() const {
    // One keep-alive on each channel: TLS first, then the speed tunnel.
    ch.tls_keepalive(gen);
    ch.keepalive();
  }
};

sockaddr_in gw_peer4(const SpeedOpenParams& p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is converted to network order; gw_ipv4 is used as stored (network order).
  a.sin_port = htons(p.offer.port);
  a.sin_addr.s_addr = p.gw_ipv4;
  return a;
}

// The printable first bytes of an answer, for the log.
std::string answer_text(const char* a, std::size_t n, std::size_t max) {
  std::string t;
  for (std::size_t i = 0; i < n && i < max; ++i) {
    auto c = static_cast<unsigned char>(a[i]);
    // Bytes outside printable ASCII are logged as '.', so answers cannot break the log line.
    t += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return t;
}

// Sends the open request; waits for the gateway's answer. 1 opened, 0 not
// this time, -1 the opening is over (stop, tunnel end or interruption).
int udp_attempt(const Opening& o, int fd, const sockaddr_in& peer, const std::uint8_t* req, std::size_t len) {
  ssize_t w;
  // The send is retried on EINTR. A failed or short send waits 1 s and returns 0, so the caller
  // spends one attempt on it.
  do {
    w = ::sendto(fd, req, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(len)) {
    if (o.over()) return -1;
    LOGW("send speed tunnel open request failed\n");
    o.pause(milliseconds(1000));
    return 0;
  }
  // A single scaled 2-second window covers every datagram read while waiting for this attempt's
  // answer.
  const auto end = Clock::now() + scaled(milliseconds(2000));
  for (;;) {
    int r = o.wait_readable(fd, end);
    if (r == -1) return -1;
    if (r == 0) {
      LOGW("select timeout in udp socket.\n");
      break;
    }
    if (r == -2) {
      LOGE("udp recv select failed error [%d]\n", errno);
      break;
    }
    char answer[kAnswerMax];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // The read does not block; EAGAIN or EINTR return to the wait with the same end point.
    ssize_t n = ::recvfrom(fd, answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      LOGE("recv from udp socket failed, socket is closed, error %d\n", errno);
      break;
    }
    // The source check comes before the empty-datagram check, so an empty datagram from another
    // host is ignored instead of ending the attempt.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != peer.sin_addr.s_addr) {
      // Only the gateway may open the channel.
      char t[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &from.sin_addr, t, sizeof t);
      speed_counters().foreign.fetch_add(1, std::memory_order_relaxed);
      LOGW("speed tunnel answer from %s, not the gateway, ignored\n", t);
      continue;
    }
    if (n == 0) {
      LOGE("recv from udp socket failed, socket is closed, error %d\n", 0);
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    LOGI("speed tunnel handshake response = [%s]\n", answer_text(answer, got, 6).c_str());
    // An accepted answer opens the channel; a rejected one ends this attempt with 0.
    if (tnp_speed_open_accepted(std::string_view(answer, got), false)) return 1;
    LOGW("speed tunnel handshake response is not accepted: [%s]\n", answer_text(answer, got, 64).c_str());
    break;
  }
  LOGW("wait speed tunnel open response failed\n");
  return 0;
}

void open_udp(const SpeedOpenParams& p, std::uint64_t gen) {
  Opening o{p, gen};
  LOGI("open speed tunnel\n");
  LOGI("%s", p.encryption ? "speed tunnel will be encrypted.\n" : "speed tunnel will not be encrypted\n");
  // No IPv4 address ends the opening before any socket is made.
  if (p.gw_ipv4 == 0) {
    // Sent to 0.0.0.0 the datagrams would reach this host, not the gateway.
    o.failed("no IPv4 address of the gateway for the speed tunnel (outside proxy or IPv6 only)\n");
    return;
  }
  const sockaddr_in peer = gw_peer4(p);
  char text[TNP_CLIENTID_LEN + 32];
  const std::size_t tl =
      tnp_speed_open_request(text, sizeof text, field_view(p.clientid), p.encryption, p.dispatch_rule);
  // The request carries the core id prefix but is never scrambled.
  std::uint8_t req[sizeof text + 4];
  // The 4-byte prefix is present only for a non-zero core id, and the request text is copied after
  // it.
  const std::size_t pre = p.offer.core_id ? 4 : 0;
  std::memcpy(req + pre, text, tl);
  if (pre) {
    req[0] = p.offer.core_id;
    // The second byte is (tl + 12) / 8; for tl = 36 that gives 48 / 8 = 6.
    req[1] = static_cast<std::uint8_t>((tl + 12) / 8);
    // With tl of at least 4, req[4] and req[7] are the first and fourth bytes of the copied text.
    req[2] = tl >= 4 ? static_cast<std::uint8_t>(req[4] ^ req[7]) : 0;
    req[3] = static_cast<std::uint8_t>(req[1] ^ req[2]);
  }
  Corvane::IPC::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    o.failed("failed to create udp socket\n");
    return;
  }
  o.ch.socket_created(fd.get());
  LOGI("open speed tunnel: request [%s]\n", text);
  int result = 0;
  // The loop ends at the first result other than 0 (1 opened, -1 over) or when the opening is
  // over.
  for (int attempt = 1; attempt <= kAttempts && result == 0 && !o.over(); ++attempt) {
    LOGI("speed tunnel: accetmp:%d\n", attempt);
    result = udp_attempt(o, fd.get(), peer, req, tl + pre);
  }
  // If publish refuses, fd is still owned here and is closed on return, and the failure is
  // reported.
  if (result == 1 && o.ch.publish(gen, fd.get(), nullptr, nullptr, p, peer)) {
    (void)fd.release();  // the channel owns it now
    LOGI("speed tunnel is ready now\n");
    o.opened();
    return;
  }
  o.failed("failed to establish speed tunnel\n");
}

// ---- DTLS ----

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs one non-blocking DTLS step (fn returns the SSL call's result) until
// it succeeds, fails, or the time runs out; retransmits on the DTLS timer.
// The call's result, or -1.
template <class F>
int dtls_step(const Opening& o, SSL* ssl, int fd, milliseconds limit, F&& fn) {
  // A timed-out or interrupted step returns -1, which callers treat like a failed call.
  const auto end = Clock::now() + scaled(limit);
  for (;;) {
    ERR_clear_error();
    int r = fn();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    // Errors other than WANT_READ or WANT_WRITE return the call's own result to the caller.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0 || o.over()) return -1;
    timeval tv{};
    milliseconds slice(100);
    // The poll slice is the smallest of 100 ms, the DTLS retransmit timer and the time left. With
    // a 40 ms timer, poll waits 40 ms.
    if (DTLSv1_get_timeout(ssl, &tv) == 1)
      slice = std::min(slice, milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
    slice = std::min(slice, left);
    pollfd pf{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int pr = ::poll(&pf, 1, static_cast<int>(slice.count()));
    // A poll time-out lets the library retransmit a lost flight before the call is retried; a
    // ready socket just retries the call.
    if (pr == 0) DTLSv1_handle_timeout(ssl);
  }
}

void open_dtls(const SpeedOpenParams& p, std::uint64_t gen) {
  Opening o{p, gen};
  LOGI("open dtls tunnel, begin\n");
  const char* fail = "open dtls tunnel: failed to establish dtls tunnel\n";
  sockaddr_storage peer{};
  socklen_t peer_len;
  const in6_addr any6{};
  // An IPv4 address is preferred, then a non-zero IPv6 address; with neither, the opening fails.
  if (p.gw_ipv4 != 0) {
    auto a = gw_peer4(p);
    std::memcpy(&peer, &a, sizeof a);
    peer_len = sizeof a;
  } else if (std::memcmp(&p.gw_ipv6, &any6, sizeof any6) != 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(p.offer.port);
    a.sin6_addr = p.gw_ipv6;
    std::memcpy(&peer, &a, sizeof a);
    peer_len = sizeof a;
  } else {
    LOGE("open dtls tunnel: no address of the gateway\n");
    o.failed(fail);
    return;
  }
  Corvane::IPC::UniqueFd fd(::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    LOGE("open dtls tunnel: failed to create socket\n");
    o.failed(fail);
    return;
  }
  o.ch.socket_created(fd.get());
  // Connecting the UDP socket fixes the peer, so only the gateway's datagrams reach this socket.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0) {
    LOGE("open dtls tunnel: failed to connect, os error: %d\n", errno);
    o.failed(fail);
    return;
  }
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
    LOGE("open dtls tunnel: get socket local address failed, os error: %d\n", errno);
    o.failed(fail);
    return;
  }
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(DTLS_client_method()));
  if (!ctx) {
    LOGE("open dtls tunnel: create dtls ctx failed, os error: %d\n", errno);
    o.failed(fail);
    return;
  }
  // DTLS 1.0 only, which the library refuses above security level 0: the
  // level is lowered on this context alone.
  SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 0);
  // Read-ahead lets the library take whole datagrams from the socket.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  if (p.verify) {
    if (SSL_CTX_load_verify_locations(ctx.get(), p.ca_path, nullptr) != 1) {
      LOGE("open dtls tunnel: cannot load the CA file %s\n", p.ca_path);
      o.failed(fail);
      return;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (ssl && p.verify) {
    // The same name check as the TLS connection's.
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl.get());
    in_addr a4;
    in6_addr a6;
    // An IP literal is checked against the certificate's IP entries, any other name against its
    // host names.
    if (inet_pton(AF_INET, p.peer_name, &a4) == 1 || inet_pton(AF_INET6, p.peer_name, &a6) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(vp, p.peer_name);
    else X509_VERIFY_PARAM_set1_host(vp, p.peer_name, 0);
  }
  // BIO_NOCLOSE leaves the descriptor to its owner; SSL_set_bio hands the BIO to ssl, which frees
  // it.
  BIO* bio = ssl ? BIO_new_dgram(fd.get(), BIO_NOCLOSE) : nullptr;
  if (!bio) {
    LOGE("open dtls tunnel: create dtls ctx failed, os error: %d\n", errno);
    o.failed(fail);
    return;
  }
  // The BIO is told the peer, because the socket is already connected.
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
  SSL_set_bio(ssl.get(), bio, bio);
  // Path-MTU queries are turned off so the fixed p.mtu set next governs record sizes.
  SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
  LOGI("open dtls tunnel: l3vpn_data.mtu:%d\n", p.mtu);
  SSL_set_mtu(ssl.get(), p.mtu);
  DTLS_set_link_mtu(ssl.get(), p.mtu);
  SSL_set_mode(ssl.get(), SSL_MODE_AUTO_RETRY);

  LOGI("open dtls tunnel: do ssl handshake\n");
  // The handshake gets 8 s of product time; every later step gets 2 s.
  if (dtls_step(o, ssl.get(), fd.get(), milliseconds(8000), [&] { return SSL_connect(ssl.get()); }) <= 0) {
    LOGE("open dtls tunnel: failed to do ssl handshake, os error: %d\n", errno);
    ERR_clear_error();
    o.failed(fail);
    return;
  }
  char text[TNP_CLIENTID_LEN + 32];
  // Inside DTLS the request always carries the encryption flag 1.
  const std::size_t tl = tnp_speed_open_request(text, sizeof text, field_view(p.clientid), 1, p.dispatch_rule);
  LOGI("open dtls tunnel: request is [%s]\n", text);
  LOGI("open dtls tunnel: send open request\n");
  // Only a write of the whole request counts as success.
  if (dtls_step(o, ssl.get(), fd.get(), milliseconds(2000),
                [&] { return SSL_write(ssl.get(), text, static_cast<int>(tl)); }) != static_cast<int>(tl)) {
    LOGE("open dtls tunnel: failed to write open request, os error: %d\n", errno);
    ERR_clear_error();
    o.failed(fail);
    return;
  }
  LOGI("open dtls tunnel: read open response\n");
  char answer[sizeof text];
  // At most tl bytes are read into answer, which holds sizeof text bytes.
  const int n = dtls_step(o, ssl.get(), fd.get(), milliseconds(2000),
                          [&] { return SSL_read(ssl.get(), answer, static_cast<int>(tl)); });
  if (n <= 0) {
    LOGE("open dtls tunnel: failed to read esponse, os error: %d\n", errno);
    ERR_clear_error();
    o.failed(fail);
    return;
  }
  const auto got = static_cast<std::size_t>(n);
  // The answer checked is at most kAnswerMax - 1 bytes long.
  if (!tnp_speed_open_accepted(std::string_view(answer, std::min(got, kAnswerMax - 1)), true)) {
    LOGE("open dtls tunnel: response is invalid, response: %s\n", answer_text(answer, got, 64).c_str());
    o.failed(fail);
    return;
  }
  // peer4 stays all-zero when the gateway is reached over IPv6.
  sockaddr_in peer4{};
  if (peer.ss_family == AF_INET) std::memcpy(&peer4, &peer, sizeof peer4);
  // publish takes the socket, context and SSL object under this generation; until it succeeds they
  // are still freed here.
  if (!o.ch.publish(gen, fd.get(), ctx.get(), ssl.get(), p, peer4)) {
    o.failed(fail);
    return;
  }
  (void)fd.release();  // the channel owns the socket and the DTLS objects now
  (void)ctx.release();
  (void)ssl.release();
  o.opened();
  LOGI("open dtls tunnel: dtls tunnel is ready now\n");
}

}  // namespace

bool speed_opener_running() { return g_opener_running.load(std::memory_order_acquire); }

void start_udp_open_thread(const SpeedOpenParams& p) {
  bool idle = false;
  // Only the caller that flips the flag from false to true starts a thread.
  if (!g_opener_running.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    // An opener of an earlier tunnel has not ended yet.
    LOGE("create speed tunnel open thread failed.\n");
    return;
  }
  // The generation is read before the thread starts, so a stop after this point makes the opener's
  // over() true.
  const std::uint64_t gen = speed_tunnel().generation();
  try {
    // The thread keeps its own copy of the parameters and is detached; only the flag tells when it
    // has ended.
    std::thread([p, gen] {
      if (p.offer.dtls) open_dtls(p, gen);
      else open_udp(p, gen);
      g_opener_running.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::exception&) {
    // Thread creation failed, so the flag is cleared here, or no later opener could start.
    g_opener_running.store(false, std::memory_order_release);
    LOGE("create speed tunnel open thread failed.\n");
  }
}

int stop_udp_open_thread(bool stop_requested) {
  // The generation moves on first, so a running opener sees over() and does not hand over what it
  // opened.
  speed_tunnel().next_generation();  // whatever it finds now, it keeps to itself
  if (!speed_opener_running()) {
    LOGI("speed tunnel open thread is not running\n");
    return ERR_NOT_RUNNING;
  }
  // The wait is 3 s after a stop request and 10 s otherwise, scaled and checked every 100 ms. A
  // thread still running after that gives ERR_THREAD_JOIN.
  const auto limit = scaled(milliseconds(stop_requested ? 3000 : 10000));
  const auto end = Clock::now() + limit;
  while (speed_opener_running() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(100));
  int rc = 0;
  if (speed_opener_running()) {
    rc = ERR_THREAD_JOIN;
    LOGE("join speed tunnel open thread failed, return %d\n", rc);
  } else {
    LOGI("joined speed tunnel open thread\n");
  }
  LOGI("stop_udp_open_thread, finished\n");
  return rc;
}

}  // namespace velmora::tunnel
