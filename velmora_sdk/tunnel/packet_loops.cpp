// The tunnel's two packet loops: the TUN reader and the select loop.
#include "tunnel/packet_loops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "l3vpn.h"
#include "log.h"
#include "session/seams.h"
#include "tunnel/reconnect.h"
#include "tunnel/tnp.h"
#include "tunnel/traffic_counters.h"
#include "vpn_errors.h"

namespace velmora::tunnel {

bool status_connected(int status) { return status == VPN_CONNECTED || status == VPN_FV_L3_CONNECTED; }

namespace {

using Clock = std::chrono::steady_clock;

// Packets the TUN reader takes per wake-up (and the stack path per flush):
// enough that the socket write and the wake-up are spread thin, few enough
// that the select loop's keep-alive and the reader's stop checks stay prompt.
constexpr int kTunBatch = 64;

// The TUN reader drains the device per wake-up, so its reads must not
// block. Only a TUN device proper (a character device) is switched: its
// writes never wait for room either way, while a stand-in socket or pipe
// would start refusing the inbound packets it cannot take at once. Such a
// stand-in is drained by asking poll before each further read.
bool make_tun_nonblocking(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  return (fl & O_NONBLOCK) || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Outbound buffer: one per process, used only by the TUN reader.
alignas(64) std::uint8_t g_outbound[kStreamBuffer];
// TLS reassembly buffer of the select loop.
Reassembler g_tls_buffer;

// The loop's clock: the seams table's when a test set one, else the
// monotonic clock (looked up once per loop, not per packet).
class LoopClock {
 public:
  LoopClock() : fn_(seams().time.now ? &seams().time.now : nullptr) {}
  Clock::time_point now() const { return fn_ ? (*fn_)() : Clock::now(); }

 private:
  const std::function<Clock::time_point()>* fn_;
};

bool stopped(const TunnelContext& ctx) { return ctx.stop && ctx.stop->load() != 0; }
int session_error(const TunnelContext& ctx) { return ctx.error ? ctx.error->load() : 0; }
void set_error(TunnelContext& ctx, int e) {
  if (ctx.error) ctx.error->store(e);
}
int tunnel_mode(const TunnelContext& ctx) { return ctx.tunnel_mode ? ctx.tunnel_mode->load() : 0; }
bool speed_on(const TunnelContext& ctx) { return ctx.speed && ctx.speed_active && ctx.speed_active->load() != 0; }

// The wait slice of both loops: one second of product time.
int slice_ms() { return static_cast<int>(scaled(std::chrono::milliseconds(1000)).count()); }

void log_packet(const char* what, const std::uint8_t* p, std::size_t n) {
  if (n >= 40 && (p[0] >> 4) == 6) {
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p + 8, s, sizeof s);
    inet_ntop(AF_INET6, p + 24, d, sizeof d);
    LOGD("%s %zu bytes, %s --> %s\n", what, n, s, d);
  } else if (n >= 20) {
    LOGD("%s %zu bytes, %u.%u.%u.%u --> %u.%u.%u.%u\n", what, n, p[12], p[13], p[14], p[15], p[16], p[17], p[18],
         p[19]);
  }
}

// Hands one inbound packet to its consumer.
int handle_inbound(TunnelContext& ctx, const std::uint8_t* p, std::size_t n, Channel ch) {
  if (is_control(p)) return ctx.on_control ? ctx.on_control(p, n, ch) : 0;
  if (ctx.verbose) log_packet(ch == Channel::Tls ? "read from ssl tunnel," : "read from udp tunnel,", p, n);
  if (tunnel_mode(ctx) == TUNNEL_MODE_WG) {
    // The traffic runs over WireGuard; the descriptor the application gave
    // for this mode is no TUN device, so IP packets here go nowhere.
    auto d = drop_counters().wg_mode_dropped.fetch_add(1, std::memory_order_relaxed);
    if ((d & 1023) == 0)
      LOGW("wireguard mode: ip packet on the ssl tunnel dropped, len %zu (%llu dropped)\n", n,
           static_cast<unsigned long long>(d + 1));
    return 0;
  }
  if (ctx.tun_mode) {
    int e = 0;
    switch (write_tun(ctx.tun_fd, p, n, &e)) {
      case Deliver::Ok:
        return 0;
      case Deliver::Dropped: {
        auto d = drop_counters().tun_dropped.fetch_add(1, std::memory_order_relaxed);
        if ((d & 1023) == 0)
          LOGW("tun device refused a packet, error %d, len %zu (%llu dropped)\n", e, n,
               static_cast<unsigned long long>(d + 1));
        return 0;
      }
      case Deliver::Fatal:
        LOGE("write tun dev failed, error %d, len %zu\n", e, n);
        return ERR_GENERIC;
    }
    return ERR_GENERIC;
  }
  if (!ctx.to_stack || ctx.to_stack(p, n) != 0) {
    LOGE("failed to write data to tcp/ip stack!\n");
    return ERR_GENERIC;
  }
  return 0;
}

}  // namespace

int TlsStreamWriter::write_packet(const std::uint8_t* p, std::size_t n) {
  if (tls_.write_packet(p, n) != 0) return -1;
  traffic_count_sent(n);
  return static_cast<int>(n);
}

int send_tls_keepalive(TlsStream& tls, int param, const shared_value<int>* stop, std::chrono::milliseconds limit) {
  std::uint8_t p[TNP_HEADER_LEN];
  tnp_build_keep_alive(p, param);
  int r = tls.try_write_packet(p, sizeof p, limit);
  if (r == TlsStream::kBusy) return r;
  if (r != 0) {
    if (r == ERR_SSL_WRITE) LOGE("send tcp tunnel keep alive failed.\n");
    return r;
  }
  traffic_count_sent(sizeof p);
  if (stop && stop->load() != 0) return ERR_INTERRUPTED;
  return 0;
}

int dispatch_packet(TunnelContext& ctx, std::uint8_t* p, std::size_t n, bool flush) {
  Channel ch;
  bool active = speed_on(ctx);
  if (!choose_channel(ctx.dispatch_rule, active, p, n, ch)) {
    LOGE("fatal error, dispatch rule [%d]\n", ctx.dispatch_rule);
    return ERR_GENERIC;
  }
  if (ch == Channel::Speed) {
    int r = ctx.speed->send(p, n);
    if (r == 0) return 0;
    // A channel that failed is closed and the GW asked to switch back; the
    // packet itself (unchanged) goes on the TLS stream, so the tunnel goes on.
    if (r != SpeedChannel::kClosed) ctx.speed->fail_over();
  }
  int ssl_err = 0;
  int r = flush ? ctx.tls->write_packet(p, n, &ssl_err) : ctx.tls->queue_packet(p, n, &ssl_err);
  if (r == ERR_SSL_WRITE) LOGE("ssl write failed, error %d, SSL error %d\n", errno, ssl_err);
  return r;
}

int flush_packets(TunnelContext& ctx) {
  int ssl_err = 0;
  int r = ctx.tls->flush(&ssl_err);
  if (r == ERR_SSL_WRITE) LOGE("ssl write failed, error %d, SSL error %d\n", errno, ssl_err);
  return r;
}

namespace {

// Reads one packet from the TUN descriptor into g_outbound: its length, 0
// when none is waiting, or -(error) (ERR_SOCKET_READ).
long tun_read_one(TunnelContext& ctx, bool hangup, bool first) {
  ssize_t n;
  do {
    n = ::read(ctx.tun_fd, g_outbound, sizeof g_outbound);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    LOGE("failed to read tun device (fd %d), error %d\n", ctx.tun_fd, errno);
    return -ERR_SOCKET_READ;
  }
  if (n == 0) {
    // A real TUN device never reads 0; a closed stand-in would spin here.
    if (hangup) {
      LOGE("failed to read tun device (fd %d), error %d\n", ctx.tun_fd, EPIPE);
      return -ERR_SOCKET_READ;
    }
    if (first) LOGW("read tun device, get 0 byte!!!\n");
    return 0;
  }
  return n;
}

// More packets may be read without blocking: always on a non-blocking
// descriptor (the read itself says), else when poll says so.
bool tun_has_more(const TunnelContext& ctx, bool nonblocking) {
  if (nonblocking) return true;
  pollfd p{ctx.tun_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Reads what the TUN descriptor has ready, up to a batch, and sends it: the
// TLS records of the batch are handed to the kernel together at its end.
int tun_read_and_send(TunnelContext& ctx, bool hangup, bool nonblocking) {
  int queued = 0, rc = 0;
  for (int i = 0; i < kTunBatch; ++i) {
    if (i > 0 && !tun_has_more(ctx, nonblocking)) break;
    long n = tun_read_one(ctx, hangup && i == 0, i == 0);
    if (n < 0) {
      rc = static_cast<int>(-n);
      break;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (ctx.verbose) log_packet("read from tun device,", g_outbound, len);
    traffic_count_sent(len);
    rc = dispatch_packet(ctx, g_outbound, len, false);
    if (rc != 0) break;
    ++queued;
  }
  // Sent even when the batch ended in an error: those records were whole.
  if (queued > 0) {
    int f = flush_packets(ctx);
    if (rc == 0) rc = f;
  }
  return rc;
}

}  // namespace

int read_data_pipe(TunnelContext& ctx) {
  std::uint8_t wake[256];
  ssize_t n;
  do {
    n = ::read(ctx.pipe_rd, wake, sizeof wake);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 1;  // spurious wake-up: drain anyway
  if (n <= 0) {
    LOGE("failed to read data from pipe, error: %d\n", errno);
    return ERR_GENERIC;
  }
  // The records of up to a batch of packets leave in one socket write.
  PacketQueue::Entry e;
  int queued = 0, r = 0;
  while (ctx.queue && ctx.queue->pop(e)) {
    traffic_count_sent(e.len);
    r = dispatch_packet(ctx, e.data, e.len, false);
    std::free(e.data);
    if (r != 0) break;
    if (++queued == kTunBatch) {
      r = flush_packets(ctx);
      queued = 0;
      if (r != 0) break;
    }
    if (stopped(ctx)) break;
  }
  if (queued > 0) {
    int f = flush_packets(ctx);
    if (r == 0) r = f;
  }
  if (r == 0 && stopped(ctx)) {
    set_error(ctx, ERR_INTERRUPTED);
    return ERR_INTERRUPTED;
  }
  return r;
}

namespace {

// Sends what the TUN descriptor (or the stack's packet queue) has ready,
// given poll's events on it. False when that ended the tunnel.
bool send_ready_packets(TunnelContext& ctx, short revents, bool nonblocking) {
  if (!ctx.tun_mode) {
    if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      int rc = read_data_pipe(ctx);
      if (rc != 0) {
        LOGE("lwip error %d\n", rc);
        set_error(ctx, rc);
        return false;
      }
    }
    return true;
  }
  if (revents & POLLNVAL) {
    LOGE("failed to read tun device (fd %d), error %d\n", ctx.tun_fd, EBADF);
    set_error(ctx, ERR_SOCKET_READ);
    return false;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    int rc = tun_read_and_send(ctx, (revents & POLLHUP) != 0, nonblocking);
    if (rc != 0) {
      LOGE("tun device error %d.\n", rc);
      set_error(ctx, rc);
      return false;
    }
  }
  return true;
}

}  // namespace

void tun_device_thread(TunnelContext& ctx) {
  const bool nonblocking = ctx.tun_mode && make_tun_nonblocking(ctx.tun_fd);
  while (!stopped(ctx) && session_error(ctx) == 0) {
    pollfd fds[2] = {{-1, POLLIN, 0}, {ctx.end_fd, POLLIN, 0}};
    int mode = tunnel_mode(ctx);
    int fd = ctx.tun_mode ? ctx.tun_fd : ctx.pipe_rd;
    // Without a descriptor poll leaves revents at 0: only the end pipe counts.
    if (mode == TUNNEL_MODE_SSL && fd >= 0) fds[0].fd = fd;
    int r = ::poll(fds, 2, slice_ms());
    if (r > 0 && fds[1].revents) break;  // the tunnel has ended
    if (r > 0 && !fds[0].revents) continue;
    if (r < 0) {
      if (errno == EINTR) continue;  // a signal must not end the reader
      if (mode == TUNNEL_MODE_WG) {
        real_sleeper().pause(std::chrono::seconds(1), [&] { return stopped(ctx); });
        continue;
      }
      LOGE("tun device thread select failed, ret %d, error %u(%s), vpn session error: %d\n", r, errno,
           strerror(errno), session_error(ctx));
      set_error(ctx, ERR_SOCKET_SELECT);
      break;
    }
    if (stopped(ctx)) {
      LOGI("vpn tunnel is interrupted, stop tunnel.\n");
      set_error(ctx, ERR_INTERRUPTED);
      break;
    }
    if (r > 0) {
      if (!send_ready_packets(ctx, fds[0].revents, nonblocking)) break;
      continue;
    }
    // Time-out.
    if (ctx.tls_live.unanswered() >= 4) {
      LOGW("TCPTunnel: keepalive send time more than 3 times, reconnect VPN\n");
      if (ctx.callback) ctx.callback(VPN_CB_KEEPALIVE_LOST, 0);
      break;
    }
  }
  LOGI("tun_device_thread thread exit, l3vpn->sess.error:%d\n", session_error(ctx));
}

int read_tls_stream(TunnelContext& ctx, Reassembler& buf, std::size_t* got) {
  // The stream is read ahead (one socket read takes many records), so
  // records wait inside the TLS library without waking poll(): read until it
  // asks for the socket again, a batch at a time so the loop's timers run.
  constexpr int kReadBatch = 64;
  ctx.tls_backlog = false;
  for (int reads = 1;; ++reads) {
    int ssl_err = 0, os_err = 0;
    long n = ctx.tls->read_some(buf.tail(), buf.room(), &ssl_err, &os_err);
    if (stopped(ctx)) {
      set_error(ctx, ERR_INTERRUPTED);
      return ERR_INTERRUPTED;
    }
    if (n < 0) {
      LOGE("handle ssl tunnel, SSL read failed, error %d, SSL error %d.\n", os_err, ssl_err);
      buf.clear();
      return ERR_SSL_READ;
    }
    if (n == 0) return 0;  // nothing more now
    traffic_count_received(static_cast<std::size_t>(n));
    if (got) *got += static_cast<std::size_t>(n);
    if (ctx.verbose) LOGD("handel ssl tunnel, recv %ld bytes\n", n);
    buf.commit(static_cast<std::size_t>(n));
    int rc = 0;
    Walk w = buf.drain(
        [&](const std::uint8_t* p, std::size_t len) { return handle_inbound(ctx, p, len, Channel::Tls); }, &rc);
    if (w == Walk::Stopped) return rc;
    if (w == Walk::Bad) {
      LOGE("ssl tunnel framing error: bad packet length, %zu bytes buffered\n", buf.fill());
      buf.clear();
      return ERR_SSL_READ;
    }
    if (reads == kReadBatch) {
      ctx.tls_backlog = true;
      return 0;
    }
  }
}

namespace {

// Reads one datagram: 1 when one was handed on, 0 when none was waiting,
// or the error that ends the tunnel (negated into `rc`).
int read_one_datagram(TunnelContext& ctx, std::size_t* got, int* rc) {
  alignas(64) static std::uint8_t dgram[kStreamBuffer];
  long n = ctx.speed->receive(dgram, sizeof dgram);
  if (n == SpeedChannel::kIgnored) return 0;
  if (n <= 0) {
    // A closed or failed channel (an empty datagram, a DTLS alert, a socket
    // error) ends the channel, never the TLS tunnel.
    LOGE("handel udp tunnel, read failed, error %d\n", n == 0 ? 0 : errno);
    ctx.speed->fail_over();
    return 0;
  }
  traffic_count_received(static_cast<std::size_t>(n));
  if (got) *got += static_cast<std::size_t>(n);
  // A datagram carries whole packets; nothing is carried over to the next one.
  std::size_t off = 0, len = static_cast<std::size_t>(n);
  for (;;) {
    const tnp_frame_info f = tnp_frame_peek({dgram + off, len - off});
    if (f.status != tnp_frame::packet) break;
    const std::size_t plen = f.len;
    *rc = handle_inbound(ctx, dgram + off, plen, Channel::Speed);
    if (*rc != 0) return 0;
    off += plen;
  }
  if (off != len) {
    auto d = drop_counters().speed_partials.fetch_add(1, std::memory_order_relaxed);
    if ((d & 1023) == 0)
      LOGW("leave partial ip packet: %zu bytes dropped (%llu datagrams)\n", len - off,
           static_cast<unsigned long long>(d + 1));
  }
  return 1;
}

}  // namespace

int read_speed_datagram(TunnelContext& ctx, std::size_t* got) {
  // What has arrived, a batch at a time so the TLS stream is served too.
  constexpr int kBatch = 64;
  for (int i = 0; i < kBatch; ++i) {
    int rc = 0;
    int r = read_one_datagram(ctx, got, &rc);
    if (rc != 0) return rc;
    if (r == 0) break;
  }
  return 0;
}

namespace {

// How a step of the select loop leaves the current pass.
enum class Pass { Go, Next, End };  // carry on, start the next pass, end the loop

// Waits up to one slice for the TLS stream or the speed tunnel; records the
// TLS library still holds count as a ready stream without waiting. poll()'s result.
int wait_for_input(TunnelContext& ctx, pollfd (&fds)[2], bool speed) {
  if (ctx.tls_backlog || ctx.tls->pending()) {
    fds[0].revents = POLLIN;
    return 1;
  }
  return ::poll(fds, speed ? 2 : 1, slice_ms());
}

// What the wait's result r means for the loop: an error or stop that came
// meanwhile ends it, an interrupted wait is simply repeated.
Pass after_wait(TunnelContext& ctx, int r) {
  if (session_error(ctx) != 0) {
    LOGI("after select, detect sess is error status, break select loop thread.\n");
    return Pass::End;
  }
  if (r < 0) {
    if (errno == EINTR) return Pass::Next;
    LOGE("vpn thread select failed, ret %d, error %u(%s), vpn session error: %d\n", r, errno, strerror(errno),
         session_error(ctx));
    set_error(ctx, ERR_SOCKET_SELECT);
    return Pass::End;
  }
  if (stopped(ctx)) {
    LOGI("vpn tunnel is interrupted, stop tunnel.\n");
    set_error(ctx, ERR_INTERRUPTED);
    return Pass::End;
  }
  return Pass::Go;
}

// The WireGuard client's health (tunnel mode 1), checked when a wait timed
// out. False when the client is gone: the tunnel ends for a switch back.
bool wg_client_alive(TunnelContext& ctx) {
  int wg = ctx.wg_status ? ctx.wg_status() : 0;
  bool gone = false;
  if (wg >= 11 && wg <= 14) {
    LOGW("It seems the wg status is SWG_STATUS_RECONNECTING, we have to reconnect VPN\n");
    gone = true;
  } else if (ctx.callback && ctx.callback(VPN_CB_WG_CHECK, 0) != 0) {
    LOGW("It seems the wg process is not exist, we have to reconnect\n");
    gone = true;
  }
  if (!gone) return true;
  set_error(ctx, ERR_WG_TUNNEL_SWITCH);
  if (ctx.tunnel_mode) ctx.tunnel_mode->store(TUNNEL_MODE_WG_FALLBACK);
  return false;
}

// The speed tunnel's keep-alive and dead-peer timers. False when the GW
// stopped answering on it (the tunnel ends, the speed tunnel is not tried again).
bool speed_timers(TunnelContext& ctx, Clock::time_point now) {
  auto a = ctx.speed_live.check(now);
  auto idle_s = static_cast<int>(ctx.speed_live.idle(now).count() / 1000);
  if (a.send_keepalive) {
    LOGW("select_loop: UDP tunnel %d seconds no response from GW, send UDP keepalive(send times:%d).\n", idle_s,
         ctx.speed_live.unanswered());
    ctx.speed->keepalive();
    ctx.speed_live.on_keepalive_sent(now);
  }
  if (a.dead) {
    LOGE("select_loop: UDP tunnel %d seconds no response from GW, will reconnect VPN\n", idle_s);
    set_error(ctx, ERR_UDP_NO_RESPONSE);
    if (ctx.speed_tunnel_failed) ctx.speed_tunnel_failed->store(1);
    return false;
  }
  return true;
}

// The TLS stream's keep-alive and dead-peer timers. False when they ended
// the tunnel (a keep-alive that could not be sent, or a silent GW).
bool tls_timers(TunnelContext& ctx, Clock::time_point now) {
  auto a = ctx.tls_live.check(now);
  auto idle_s = static_cast<int>(ctx.tls_live.idle(now).count() / 1000);
  if (a.send_keepalive) {
    // Never waits behind a packet write: this loop must keep reading, or
    // a GW blocked on sending to us could never read what we send. A
    // deferred keep-alive is due again on the next pass; the dead-peer
    // check below runs either way.
    int kr = send_tls_keepalive(*ctx.tls, tunnel_mode(ctx) == TUNNEL_MODE_WG ? 2 : 0, ctx.stop,
                                std::chrono::milliseconds(slice_ms()));
    if (kr == TlsStream::kBusy) {
      LOGD("select_loop: TCP keepalive deferred, the ssl tunnel is busy writing\n");
    } else {
      LOGW("select_loop: TCP tunnel %d seconds no response from GW, send TCP keepalive(send times:%d).\n", idle_s,
           ctx.tls_live.unanswered());
      if (kr != 0) {
        LOGE("It seems send_tcp_tunnel_keep_alive failed, return tunnel error %d\n", kr);
        set_error(ctx, kr);
        return false;
      }
      ctx.tls_live.on_keepalive_sent(now);
    }
  }
  if (a.dead) {
    LOGE("select_loop: TCP tunnel %d seconds no response from GW, will reconnect VPN\n", idle_s);
    set_error(ctx, ERR_SERVER_NO_RESPONSE);
    return false;
  }
  return true;
}

// The timers of a connected tunnel, on a time-out or whenever the speed
// tunnel is in use. False when they ended the tunnel.
bool run_timers(TunnelContext& ctx, Clock::time_point now, bool timed_out, bool speed) {
  if (timed_out && tunnel_mode(ctx) == TUNNEL_MODE_WG && !wg_client_alive(ctx)) return false;
  if (speed && !speed_timers(ctx, now)) return false;
  return tls_timers(ctx, now);
}

// Reads what the wait reported on the TLS stream and on the speed tunnel.
// False when a read (or a stop, or a closed socket) ended the tunnel.
bool read_ready(TunnelContext& ctx, const pollfd (&fds)[2], bool speed, Clock::time_point now) {
  constexpr short kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  if (ctx.tls->fd() < 0 || stopped(ctx)) {
    LOGI("vpn tunnel is interrupted, stop tunnel, fd:%d, l3vpn->sess.manually_stop:%d\n", ctx.tls->fd(),
         stopped(ctx) ? 1 : 0);
    set_error(ctx, ERR_INTERRUPTED);
    return false;
  }
  if (fds[0].revents & kReady) {
    std::size_t got = 0;
    int rc = read_tls_stream(ctx, g_tls_buffer, &got);
    if (rc != 0) {
      LOGE("ssl tunnel error %d\n", rc);
      set_error(ctx, rc);
      return false;
    }
    if (got) ctx.tls_live.on_data(now);
  }
  if (!speed) return true;
  if (ctx.speed->fd() < 0 || stopped(ctx)) {
    LOGI("vpn udp tunnel is interrupted, stop tunnel, fd:%d, l3vpn->sess.manually_stop:%d\n", ctx.speed->fd(),
         stopped(ctx) ? 1 : 0);
    set_error(ctx, ERR_INTERRUPTED);
    return false;
  }
  if (fds[1].revents & kReady) {
    std::size_t got = 0;
    int rc = read_speed_datagram(ctx, &got);
    if (rc != 0) {
      LOGE("udp tunnel error %d\n", rc);
      set_error(ctx, rc);
      return false;
    }
    if (got) ctx.speed_live.on_data(now);
  }
  return true;
}

// Tells the TUN reader that the select loop has ended.
void signal_end(const TunnelContext& ctx) {
  if (ctx.end_fd < 0) return;
  std::uint64_t one = 1;
  ssize_t w = ::write(ctx.end_fd, &one, sizeof one);
  (void)w;  // an eventfd that cannot count further is already readable
}

}  // namespace

int select_loop(TunnelContext& ctx) {
  const int k_sec = keepalive_interval(ctx.keepalive_configured);
  const auto k = scaled(std::chrono::milliseconds(k_sec * 1000));
  const LoopClock clock;
  auto start = clock.now();
  ctx.tls_live.start(start, k);
  ctx.speed_live.start(start, k);
  g_tls_buffer.clear();
  LOGI("select_loop: keep alive interval: [%d], KeepAliveAttempts: [%d]\n", k_sec, 3);

  bool speed_was_on = false;
  while (!stopped(ctx) && session_error(ctx) == 0) {
    const bool speed = speed_on(ctx);
    if (speed && !speed_was_on) ctx.speed_live.start(clock.now(), k);  // its silence counts from its opening
    speed_was_on = speed;
    if (ctx.speed) ctx.speed->tick();
    pollfd fds[2] = {{ctx.tls->fd(), POLLIN, 0}, {speed && ctx.speed ? ctx.speed->fd() : -1, POLLIN, 0}};
    const int r = wait_for_input(ctx, fds, speed);
    const Pass p = after_wait(ctx, r);
    if (p == Pass::Next) continue;
    if (p == Pass::End) break;
    const auto now = clock.now();
    const bool timed_out = (r == 0);
    if ((timed_out || speed) && ctx.status && status_connected(ctx.status->load()) &&
        !run_timers(ctx, now, timed_out, speed))
      break;
    if (timed_out) continue;
    if (!read_ready(ctx, fds, speed, now)) break;
  }
  LOGI("select loop thread exit, l3vpn->sess.error: %d\n", session_error(ctx));
  signal_end(ctx);
  return session_error(ctx);
}

}  // namespace velmora::tunnel
