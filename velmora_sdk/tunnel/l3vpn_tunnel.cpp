// One L3 tunnel on a logged-in session, the SDK's own tunnel steps, the
// control packet handler and the user-space stack's packet queue.
#include "tunnel/l3vpn_tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "config/get_config.h"
#include "http/common.h"
#include "l3vpn.h"
#include "log.h"
#include "login/aaa.h"
#include "resources/post_login.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "stack/user_stack.h"
#include "text_util.h"
#include "tunnel/packet_loops.h"
#include "tunnel/speed_tunnel.h"
#include "tunnel/tnp.h"
#include "tunnel/traffic_counters.h"
#include "tunnel/wg_status.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace velmora::tunnel {

namespace {

TlsStream g_stream;
PacketQueue g_queue;

int unavailable(const char* what) {
  LOGE("%s is not available in this build\n", what);
  return ERR_GENERIC;
}

// Set while this tunnel has asked the GW for the speed tunnel.
std::atomic<bool> g_speed_requested{false};

// What the opener needs from the session and the configuration.
SpeedOpenParams open_params(const tnp_speed_offer& offer) {
  l3vpn_data& vpn = l3vpn_instance();
  SpeedOpenParams p;
  p.offer = offer;
  bool cfg_encryption;
  {
    std::lock_guard<std::mutex> g(l3vpn_config_mutex());
    cfg_encryption = vpn.config.speed_tunnel_encryption != 0;
  }
  p.encryption = offer.dtls ? 1 : (cfg_encryption ? 1 : vpn.udp.encryption);
  p.dispatch_rule = vpn.udp.dispatch_rule;
  copy_field(p.clientid, field_view(vpn.sess.clientid));
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    p.gw_ipv4 = vpn.sess.gw_address.sin_family == AF_INET ? vpn.sess.gw_address.sin_addr.s_addr : 0;
    p.gw_ipv6 = vpn.sess.gw_address6.sin6_addr;
  }
  p.mtu = vpn.mtu ? vpn.mtu : 1300;
  p.verify = (vpn.sess.flags & VPN_FLAG_VERIFY_SERVER) != 0 && vpn.sess.ca_path[0] != '\0';
  if (p.verify) {
    copy_field(p.ca_path, field_view(vpn.sess.ca_path));
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    copy_field(p.peer_name, vpn.sess.domain[0] ? field_view(vpn.sess.domain) : field_view(vpn.sess.host));
  }
  return p;
}

// The session as the control packet handler sees it.
class SessionSink final : public tnp_control_sink {
 public:
  explicit SessionSink(l3vpn_data& vpn) : vpn_(vpn) {}
  std::uint32_t server_type() const override { return vpn_.sess.server_type; }
  int wg_status() override { return read_wg_status(); }
  void add_stop_flags(std::uint32_t f) override { vpn_.sess.stop_flags = vpn_.sess.stop_flags.load() | f; }
  void enter_wg_fallback() override { g_tunnel_mode = TUNNEL_MODE_WG_FALLBACK; }
  void speed_offer(const tnp_speed_offer& offer) override {
    if (!g_speed_requested.load()) {
      LOGW("speed tunnel offer without a request, ignored\n");
      return;
    }
    if (vpn_.udp_active.load() != 0 || speed_opener_running()) {
      LOGW("speed tunnel offer while one is open or opening, ignored\n");
      return;
    }
    LOGI("%s", offer.dtls ? "This is DTLS tunnel\n" : "This is UDP tunnel, start to do start_udp_open_thread\n");
    start_udp_open_thread(open_params(offer));
  }
  void vltoken(const char* token) override {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    copy_field(l3vpn_tokens().l3, sv(token));
    LOGI("g_chVLTokenL3:%s\n", l3vpn_tokens().l3);
  }

 private:
  l3vpn_data& vpn_;
};

}  // namespace

int handle_control_packet(l3vpn_data& vpn, const std::uint8_t* p, std::size_t n, Channel ch) {
  SessionSink sink(vpn);
  return handle_tnp_packet(std::span<const std::uint8_t>(p, n),
                           ch == Channel::Speed ? tnp_channel::speed : tnp_channel::tls, sink);
}

TunnelOps default_tunnel_ops() {
  TunnelOps o;
  o.load_certificate = [](l3vpn_data& vpn) { return load_client_certificate(vpn.sess); };
  o.resolve = [](l3vpn_data& vpn, int use_domain) { return set_host_ip(vpn.sess, use_domain); };
  o.outside_proxy = [] { return get_outside_proxy(nullptr, nullptr) == 1; };
  o.connect = [](l3vpn_data& vpn) { return connect_to_server(vpn.sess); };
  o.login = [](l3vpn_data& vpn) { return login_vpn_server(vpn.sess); };
  o.post_login = [](l3vpn_data& vpn) { return velmora::run_post_login(vpn); };
  o.logout = [](l3vpn_data&) { return varlo_vpn_logout(); };
  o.verbose = [] { return request_printing_enabled(); };
  o.get_config = [](l3vpn_data& vpn) { return ::get_vpn_config(&vpn); };
  o.speed_request = [](l3vpn_data& vpn) {
    TlsStreamWriter w(g_stream, &vpn.sess.manually_stop);
    return send_speed_tunnel_request(w, field_view(vpn.sess.clientid));
  };
  o.get_vl_token = [](l3vpn_data& vpn) {
    {
      std::lock_guard<std::mutex> g(l3vpn_text_mutex());
      l3vpn_tokens().l3[0] = '\0';
    }
    LOGI("get_vl_token start: %s\n", vpn.sess.host);
    TlsStreamWriter w(g_stream, &vpn.sess.manually_stop);
    return send_tnp_get_info(w);
  };
  o.stop_speed_opener = [](l3vpn_data& vpn) {
    g_speed_requested = false;
    (void)stop_udp_open_thread(vpn.sess.manually_stop.load() != 0);
  };
  o.udp_destroy = [](l3vpn_data& vpn) {
    speed_tunnel().destroy();
    vpn.udp_active = 0;
  };
  o.control = handle_control_packet;
  o.to_stack = [](const std::uint8_t* p, std::size_t n) { return write_to_lwip(p, n); };
  o.l4_session = [](l3vpn_data&, int* connected, bool* killed) {
    if (connected) *connected = 0;
    if (killed) *killed = false;
    return unavailable("L4 session");
  };
  o.local_addresses = [] { return collect_local_ipv4(); };
  o.callback = [](int code, int err, const void* in, int in_len, void* out, int* out_len) {
    return vpncallback(code, err, in, in_len, out, out_len);
  };
  o.sleeper = &real_sleeper();
  return o;
}

}  // namespace velmora::tunnel

using namespace velmora::tunnel;

namespace {

template <class C>
bool allows_speed(const C& cfg) {
  if constexpr (requires { cfg.allow_speed_tunnel; }) return cfg.allow_speed_tunnel != 0;
  else return false;
}

bool stop_requested(const l3vpn_data& vpn) { return vpn.sess.manually_stop.load() != 0; }

int interrupted(l3vpn_data& vpn) {
  vpn.sess.error = ERR_INTERRUPTED;
  return ERR_INTERRUPTED;
}

// The data path's parameter record, filled from the session and the tunnel
// steps of the seams table: the one place the data path is wired up.
void fill_context(TunnelContext& ctx, l3vpn_data& vpn, TunnelOps& ops) {
  auto& s = vpn.sess;
  ctx.error = &s.error;
  ctx.stop = &s.manually_stop;
  ctx.tunnel_mode = &g_tunnel_mode;
  ctx.status = &s.status;
  ctx.speed_tunnel_failed = &s.speed_tunnel_failed;
  ctx.tls = &g_stream;
  ctx.tun_mode = (s.flags & VPN_FLAG_TUN) != 0;
  ctx.tun_fd = vpn.tun_fd.load();
  ctx.pipe_rd = vpn.pipe_read;
  ctx.queue = &g_queue;
  {
    std::lock_guard<std::mutex> g(l3vpn_config_mutex());
    ctx.keepalive_configured = vpn.config.keepalive_interval;
  }
  ctx.dispatch_rule = vpn.udp.dispatch_rule;
  ctx.verbose = ops.verbose && ops.verbose();
  ctx.speed_active = &vpn.udp_active;
  ctx.speed = &speed_tunnel();
  ctx.on_control = [&vpn, &ops](const std::uint8_t* p, std::size_t n, Channel ch) {
    return ops.control ? ops.control(vpn, p, n, ch) : 0;
  };
  ctx.to_stack = ops.to_stack;
  ctx.callback = [&ops](int code, int err) { return ops.callback(code, err, nullptr, 0, nullptr, nullptr); };
  ctx.wg_status = [] { return read_wg_status(); };
}

// Runs the data path on this thread until it ends; returns its result.
int run_data_path(l3vpn_data& vpn, TunnelOps& ops) {
  auto& s = vpn.sess;
  int fd = s.tls_socket.get();
  if (!s.ssl || fd < 0) {
    LOGE("no tls connection for the tunnel\n");
    s.error = ERR_SSL_READ;
    return ERR_SSL_READ;
  }
  // The stream is shared by two threads: non-blocking, so no TLS call ever
  // holds the stream lock while it waits.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The shared stream was attached by the caller, on this connection.
  ops.get_vl_token(vpn);  // its result does not matter

  TunnelContext ctx;
  fill_context(ctx, vpn, ops);
  Corvane::IPC::UniqueFd end_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ctx.end_fd = end_fd.get();
  std::thread reader;
  try {
    reader = std::thread([&ctx] { tun_device_thread(ctx); });
  } catch (const std::exception&) {  // no thread (system_error) or no memory for it
    LOGE("create tun thread failed.\n");
    s.error = ERR_THREAD_CREATE;
    return ERR_THREAD_CREATE;
  }
  int result = select_loop(ctx);
  LOGI("before thrd_join\n");
  reader.join();
  LOGI("after thrd_join\n");
  LOGI("after thrd_set_null\n");
  // Either thread may have ended the tunnel; the session error tells which.
  if (result == 0) result = s.error.load();
  return result;
}

}  // namespace

namespace {

// The configuration exchange. 0, or the error that ends the tunnel (the
// session error set).
int fetch_configuration(l3vpn_data& vpn, TunnelOps& ops) {
  auto& s = vpn.sess;
  LOGI("l3vpn_tunnel: begin to get vpn configuration: type: %u\n", s.server_type);
  int rc = ops.get_config(vpn);
  if (stop_requested(vpn)) return interrupted(vpn);
  if (rc == ERR_INTERRUPTED || rc == ERR_SESSION_INVALID || rc == ERR_SESSION_TIMEOUT) {
    LOGE("failed to get configuration. session invalid or session timeout or interrupted ret:%d.\n", rc);
    s.error = rc;
    return rc;
  }
  if (rc != 0) {
    LOGE("failed to get configuration, ret:%d\n", rc);
    s.error = ERR_L3VPN_GET_CONFIG;
    return rc;
  }
  return 0;
}

// Asks the GW for the speed tunnel when the configuration, the client and
// the tunnel mode allow it; closes it otherwise.
void choose_speed_tunnel(l3vpn_data& vpn, TunnelOps& ops) {
  vpn.udp_active = 0;
  std::uint32_t client_ipv4;
  bool allow_speed;
  {
    std::lock_guard<std::mutex> g(l3vpn_config_mutex());
    client_ipv4 = vpn.config.client_ipv4;
    allow_speed = allows_speed(vpn.config);
  }
  LOGI("speed tunnel in server: %s\n", allow_speed ? "enable" : "disable");
  LOGI("speed tunnel in client: %d(0:TCP, 1:UDP, 10:Default)\n", vpn.udp.tunnel_type);
  // Behind an outside proxy only the CONNECT stream reaches the gateway (whose
  // address is not even known here): no datagrams.
  const bool behind_proxy = ops.outside_proxy && ops.outside_proxy();
  if (g_tunnel_mode.load() != TUNNEL_MODE_SSL || client_ipv4 == 0 || !allow_speed || vpn.udp.tunnel_type == 0 ||
      vpn.sess.speed_tunnel_failed.load() || behind_proxy) {
    LOGI("speed tunnel is disabled.\n");
    ops.udp_destroy(vpn);
  } else if (ops.speed_request(vpn) != 0) {
    LOGW("failed to send clientid to server, disable speed tunnel!\n");
    ops.udp_destroy(vpn);
  } else {
    LOGI("send udp clientid successfully.\n");
    g_speed_requested = true;
  }
}

// The application's set-up of the host (VPN_CB_CONFIG_REQUEST), which may
// hand over a TUN descriptor. 0, or ERR_WG_FALLBACK when the application
// asked for the fall-back from WireGuard.
int request_host_setup(l3vpn_data& vpn, TunnelOps& ops) {
  LOGI("sdk VPN_CB_CONFIG_REQUEST start...\n");
  int tun_fd = vpn.tun_fd.load();
  int out_len = sizeof tun_fd;
  int answer = ops.callback(VPN_CB_CONFIG_REQUEST, 0, &vpn.config, sizeof vpn.config, &tun_fd, &out_len);
  vpn.tun_fd = tun_fd;
  LOGI("sdk VPN_CB_CONFIG_REQUEST finished, ret=%d.\n", answer);
  if (answer == ERR_WG_FALLBACK) {
    g_tunnel_mode = TUNNEL_MODE_WG_FALLBACK;
    return ERR_WG_FALLBACK;
  }
  return 0;
}

// Where outbound packets come from: the TUN descriptor (TUN mode), else
// the stack's packet queue with its wake-up pipe. 0, or the error that ends
// the tunnel (the session error set).
int open_packet_source(l3vpn_data& vpn) {
  auto& s = vpn.sess;
  if (s.flags & VPN_FLAG_TUN) {
    if (vpn.tun_fd.load() < 0) {
      LOGE("failed to configure l3vpn.\n");
      s.error = ERR_L3VPN_CONFIGURE;
      return ERR_L3VPN_CONFIGURE;
    }
    vpn.pipe_read = vpn.pipe_write = -1;
    return 0;
  }
  vpn.tun_fd = -1;
  int rd = g_queue.open_wake_pipe();
  if (rd < 0) {
    // Without the wake-up pipe no queued packet would ever be sent.
    LOGE("pipe failed, error %d\n", errno);
    s.error = ERR_GENERIC;
    return ERR_GENERIC;
  }
  // The queue owns the pipe; the record shows its read end.
  vpn.pipe_read = rd;
  vpn.pipe_write = -1;
  return 0;
}

// Tells the application the tunnel is up and runs the data path until it
// ends. The error that ended the tunnel.
int run_connected(l3vpn_data& vpn, TunnelOps& ops) {
  auto& s = vpn.sess;
  s.status = VPN_CONNECTED;
  s.error = 0;
  LOGI("sdk VPN_CB_CONNECTED start...\n");
  int result = ops.callback(VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr);
  LOGI("sdk VPN_CB_CONNECTED finished\n");
  if (result == 0) {
    s.reconn_now = 0;
    LOGI("l3vpn tunnel is ready now, set l3vpn->sess.reconn_now to 0 at the same time\n");
    return run_data_path(vpn, ops);
  }
  // A refused connected callback is a failure, also for the session.
  s.error = result;
  return result;
}

// The tunnel's own tear-down after it ran; an invalid session loses its cookie.
void end_tunnel(l3vpn_data& vpn, TunnelOps& ops, int result) {
  auto& s = vpn.sess;
  if (result == ERR_SESSION_INVALID || result == ERR_SESSION_TIMEOUT) {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    s.cookie[0] = '\0';
  }
  ops.stop_speed_opener(vpn);
  LOGI("finished stop_udp_open_thread\n");
  g_queue.close_wake_pipe();
  vpn.pipe_read = vpn.pipe_write = -1;
  LOGI("l3vpn tunnel stop, return code %d\n", result);
}

}  // namespace

int l3vpn_tunnel(l3vpn_data* vpnp, int* connected) {
  l3vpn_data& vpn = *vpnp;
  auto& s = vpn.sess;
  TunnelOps& ops = velmora::seams().tunnel;

  if (int rc = fetch_configuration(vpn, ops); rc != 0) return rc;

  // From here on control packets go out through the shared stream.
  if (s.ssl && s.tls_socket.get() >= 0) {
    g_stream.attach(s.ssl, s.tls_socket.get(), &s.manually_stop, &s.error);
  }
  struct StreamClose {
    ~StreamClose() { g_stream.detach(); }
  } stream_close;
  g_speed_requested = false;
  speed_tunnel().attach(&vpn.udp_active, &vpn.udp.socket, &g_stream, &s.manually_stop, [&ops](int fd) {
    ops.callback(VPN_CB_SOCKET_CREATED, 0, &fd, sizeof fd, nullptr, nullptr);
  });

  choose_speed_tunnel(vpn, ops);
  if (stop_requested(vpn)) return interrupted(vpn);
  if (int rc = request_host_setup(vpn, ops); rc != 0) return rc;
  if (stop_requested(vpn)) return interrupted(vpn);
  if (int rc = open_packet_source(vpn); rc != 0) return rc;

  int result = run_connected(vpn, ops);
  if (connected) *connected = 1;
  end_tunnel(vpn, ops, result);
  return result;
}

int write_to_vpn(std::uint8_t* packet, int len) {
  l3vpn_data& vpn = l3vpn_instance();
  int st = vpn.sess.status.load();
  if (!packet) return ERR_INVALID_PARAM;
  if (!status_connected(st) || len <= 0) {
    LOGD("vpn is not connected now, drop packets!\n");
    std::free(packet);
    return ERR_TUNNEL_NOT_READY;
  }
  return g_queue.push(packet, static_cast<std::size_t>(len));
}

void l3vpn_queue_clear() { g_queue.clear(); }
