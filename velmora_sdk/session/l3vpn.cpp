// The SDK's entry points, the callback dispatcher with the hook table, and
// the start of the tunnel thread (the session record's lifetime is in
// l3vpn_data.cpp).
#include "l3vpn.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "http/common.h"
#include "http/http_text.h"
#include "log.h"
#include "login/aaa.h"
#include "login/devid.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tunnel/traffic_counters.h"

using velmora::copy_field;
using velmora::field_view;
using velmora::sv;

shared_value<int> g_tunnel_mode;

namespace {

// Serialises start, stop and reconnect and the thread-handle checks they make.
// The tunnel thread never takes it (its callbacks may call these entry points).
std::mutex g_ctl;
// How long varlo_vpn_stop waits for the tunnel thread.
constexpr int kStopWaitSeconds = 5;
// Counts the stops asked for; a logout under way ends when it changes.
std::atomic<unsigned> g_stop_requests{0};
// The longest a logout may take.
constexpr auto kLogoutBudget = std::chrono::seconds(3);
// Process-wide records are never destroyed: a detached tunnel thread may still
// be running while the process exits.
osal_thread& g_thread = *new osal_thread;
osal_mutex g_sdk_mutex;
std::once_flag g_init_once;

// Length of a random identifier made up when none could be had.
constexpr size_t kRandomIdLength = 36;
// The choices of the first TLS protocol a start2 may ask for, and the default.
constexpr int kFirstTlsChoice = 1;
constexpr int kLastTlsChoice = 6;
constexpr int kDefaultTlsChoice = 2;
// Fixed by start2 whatever its caller asks: the tunnel's MTU, the speed
// tunnel's encryption (on) and dispatch rule (everything to the speed tunnel).
constexpr uint16_t kTunnelMtu = 1300;
constexpr uint8_t kStart2Encryption = 1;
constexpr uint8_t kStart2DispatchRule = 3;

// Random identifiers come from the kernel's cryptographic source: the
// fallback device id is an identity the gateway may accept on its own, so it
// must not be guessable. When the source fails the fixed text stands in.
constexpr const char* kFallbackId = "FBDAACAA659024C0C2B8875F37C384F0B87D";
void random_alnum(char* out, size_t cap, size_t n) {
  if (!velmora::random_alnum_text(out, cap, n)) copy_field(out, cap, kFallbackId);
}

void* tunnel_thread_main(void* arg) {
  auto* vpn = static_cast<l3vpn_data*>(arg);
  osal_thread_name("vpn tunnel thread");
  // A test replaces the body only while no tunnel thread runs.
  if (const auto& body = velmora::seams().session.thread_body) body(vpn);
  else l3vpn_tunnel_thread_body(vpn);
  // The system layer clears the handle after this return: the very last act,
  // after the body has cleared l3vpn_data.
  return nullptr;
}

void cancel_login_wait() {
  if (auto f = l3vpn_hooks().cancel_login_wait) f();
}

bool is_connected_status(int s) { return s == VPN_CONNECTED || s == VPN_FV_L3_CONNECTED; }

void log_start_kind(uint32_t flags) {
  if (flags & VPN_FLAG_L4) {
    LOGI("varlo_vpn_start: this is l4vpn\n");
  } else if (flags & VPN_FLAG_NO_LOGIN) {
    LOGI("varlo_vpn_start: this is l3vpn\n");
  } else {
    LOGI("varlo_vpn_start: this is aaa.\n");
  }
}

// The device identifier (given, computed, or 36 random letters and digits),
// the device name (given, or the host name) and the hardware identifier.
void fill_device(l3vpn_session& s, const char* devid, const char* devname) {
  if (!sv(devid).empty()) {
    copy_field(s.devid, devid);
  } else {
    if (auto f = l3vpn_hooks().compute_devid) f(s.devid, sizeof s.devid);
    if (!s.devid[0]) random_alnum(s.devid, sizeof s.devid, kRandomIdLength);
  }
  if (!sv(devname).empty()) {
    copy_field(s.devname, devname);
    LOGI("varlo_vpn_start: devname is %s, which is a correct value, using it\n", s.devname);
  } else {
    char hn[256] = {};
    if (gethostname(hn, sizeof hn - 1) != 0) hn[0] = '\0';
    hn[sizeof hn - 1] = '\0';  // a truncated name need not be terminated
    copy_field(s.devname, field_view(hn));
    LOGI("varlo_vpn_start: devname is null, we call gethostname to get the value, which is %s\n", s.devname);
    if (!s.devname[0]) copy_field(s.devname, "VarloVPNClient");
  }
  if (auto f = l3vpn_hooks().read_hardware_id) f(&s);
}

// The session's own copy of the certificate given at start. 0 or ERR_NO_MEMORY.
int keep_certificate(l3vpn_session& s, const void* cert_data, uint32_t cert_data_size) {
  if (!cert_data || cert_data_size == 0) return 0;
  s.cert_data = static_cast<unsigned char*>(std::malloc(cert_data_size));
  if (!s.cert_data) return ERR_NO_MEMORY;
  std::memcpy(s.cert_data, cert_data, cert_data_size);
  s.cert_data_size = cert_data_size;
  return 0;
}

// A fresh client identifier: a random UUID, upper case.
void fill_client_id(l3vpn_session& s) {
  uuid_t id;
  uuid_generate_random(id);
  char idtext[37];
  uuid_unparse_upper(id, idtext);
  copy_field(s.clientid, field_view(idtext));
  LOGI("varlo_vpn_start: genereate clientid, which is %s\n", s.clientid);
  if (!s.clientid[0]) random_alnum(s.clientid, sizeof s.clientid, kRandomIdLength);
}

// The record a start fills: cleared unless start2 filled it already; no
// descriptor of an earlier tunnel carried over.
void prepare_record(l3vpn_data& vpn, uint32_t flags) {
  if (!(flags & VPN_FLAG_FILLED)) {
    l3vpn_data_clear(vpn);
    LOGI("varlo_vpn_start: clear l3vpn_data\n");
  }
  vpn.sess.tls_socket = -1;
  vpn.udp.socket = -1;
  vpn.tun_fd = -1;
  vpn.pipe_read = vpn.pipe_write = -1;
  vpn.sess.speed_tunnel_failed = 0;
}

int create_tunnel_thread(l3vpn_data& vpn) {
  int rc = osal_thread_create(&g_thread, tunnel_thread_main, &vpn, OSAL_THREAD_WATCHED);
  if (rc != OSAL_OK) {
    LOGE("create vpn thread failed.\n");
    return ERR_THREAD_CREATE;
  }
  return 0;
}

// The session navigation text, and the navigation cookie made of it when
// it is short enough.
void apply_session_nav(l3vpn_session& s, const char* session_nav) {
  if (sv(session_nav).empty()) return;
  copy_field(s.session_nav, session_nav);
  std::string_view nav = field_view(s.session_nav);
  if (nav.size() <= 8) {
    std::snprintf(s.login.nav_cookie, sizeof s.login.nav_cookie,
                  "VO_nav1=1%%3dopen%%262%%3dbuttons%%263%%3dright%%264%%3dclosed%%265%%3d%s%%26eoc;",
                  s.session_nav);
  }
  LOGI("varlo_vpn_start2: update session nav: %s\n", s.session_nav);
}

// A gateway given by its IPv4 address (network order): its dotted text
// becomes the host. Returns the text, written into `dotted`.
const char* apply_server_ip(l3vpn_session& s, uint32_t server_ip, char (&dotted)[16]) {
  const auto* b = reinterpret_cast<const uint8_t*>(&server_ip);
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    copy_field(s.host, field_view(dotted));
  }
  LOGI("varlo_vpn_start2: update host: %s\n", s.host);
  return dotted;
}

// The client's speed tunnel choice; a tunnel type of 0 keeps the record's.
void set_speed_tunnel_choice(udp_tunnel_state& udp, uint8_t tunnel_type, uint8_t encryption,
                             uint8_t dispatch_rule) {
  if (tunnel_type == 0) return;
  LOGI("varlo_vpn_start: client tunnel type=%d.\n", tunnel_type);
  udp.tunnel_type = tunnel_type;
  udp.encryption = encryption;
  udp.dispatch_rule = dispatch_rule;
}

// Drops what the stack queued for an earlier tunnel.
void flush_packet_queue() {
  if (auto f = l3vpn_hooks().flush_packet_queue) {
    osal_mutex_lock(l3vpn_sdk_mutex());
    f();
    osal_mutex_unlock(l3vpn_sdk_mutex());
  }
}

int start_locked(const char* host, int port, const char* user, const char* password, const char* password2,
                 const char* password3, const char* alias, const char* method, const char* cookie,
                 const char* valid_string, const char* devid, const char* devname, const char* cert_path,
                 const char* cert_password, const void* cert_data, uint32_t cert_data_size, const char* ca_path,
                 uint8_t tunnel_type, uint8_t encryption, uint8_t dispatch_rule, int reconnect_count,
                 int reconnect_time, const char* user_agent, uint32_t flags, vpn_callback_fn callback) {
  LOGI("varlo_vpn_start enter\n");
  cancel_login_wait();
  varlo_vpn_init();
  LOGI("set udp tunnel status and keepalive settings\n");
  if (l3vpn_thread_running()) {
    LOGI("vpn thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_session& s = vpn.sess;

  log_start_kind(flags);
  prepare_record(vpn, flags);

  if (sv(host).empty()) return ERR_INVALID_PARAM;
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    copy_field(s.host, host);
    copy_field(s.cookie, cookie);
    copy_field(s.valid_string, valid_string);
  }
  copy_field(s.user, user);
  copy_field(s.password, password);
  copy_field(s.password2, password2);
  copy_field(s.password3, password3);
  copy_field(s.alias, alias);
  copy_field(s.method, method);
  copy_field(s.cert_path, cert_path);
  copy_field(s.cert_password, cert_password);
  copy_field(s.ca_path, ca_path);
  copy_field(s.user_agent, user_agent);

  fill_device(s, devid, devname);
  if (int rc = keep_certificate(s, cert_data, cert_data_size); rc != 0) return rc;

  s.reconnect_count = reconnect_count;
  s.reconnect_time = reconnect_time;
  s.port = port;
  s.flags = flags;
  s.callback = callback;
  s.status = VPN_CONNECTING;
  copy_field(s.art_instance, "default");

  set_speed_tunnel_choice(vpn.udp, tunnel_type, encryption, dispatch_rule);

  fill_client_id(s);

  LOGI("varlo_vpn_start: genereate devname: %s\n", s.devname);
  LOGI("varlo_vpn_start: genereate clientid: %s\n", s.clientid);
  LOGI("varlo_vpn_start: genereate devid: %s\n", s.devid);

  flush_packet_queue();
  if (int rc = create_tunnel_thread(vpn); rc != 0) return rc;
  LOGI("varlo_vpn_start end\n");
  return 0;
}

// Shuts the running tunnel's sockets down (the saved login session's too);
// sets the stop requests when stop is true.
void shutdown_sockets(bool stop, bool quiet) {
  l3vpn_data& vpn = l3vpn_instance();
  // Without the saved session's lock: a logout may hold it for a whole
  // exchange, and this is what cuts that exchange short.
  l3vpn_session& saved = l3vpn_saved().sess;
  if (saved.tls_socket.is_open()) {
    if (stop) {
      saved.manually_stop = 1;
      vpn.sess.manually_stop = 1;
    }
    int fd = saved.tls_socket.shutdown_if_open();
    if (fd >= 0 && !quiet) LOGI("shutdown current session sock %d\n", fd);
  }
  if (stop) vpn.sess.manually_stop = 1;
  int fd = vpn.udp.socket.shutdown_if_open();
  if (fd >= 0 && !quiet) LOGI("shutdown udp tunnel socket %d\n", fd);
  fd = vpn.sess.tls_socket.shutdown_if_open();
  if (fd >= 0 && !quiet) LOGI("shutdown tcp tunnel socket %d\n", fd);
}

// Cuts a logout short once its budget is spent or a stop is asked for: the
// session's stop flag is set and its socket shut, which every wait of the
// exchange notices within a second. Without a watcher thread the logout
// runs unwatched.
class LogoutBudget {
 public:
  explicit LogoutBudget(l3vpn_session& s) : s_(s), stops_(g_stop_requests.load()) {
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
      LOGW("logout: no watcher thread, the logout runs unbounded\n");
    }
  }
  ~LogoutBudget() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (fired_) s_.manually_stop = 0;  // the saved session stays usable
  }
  LogoutBudget(const LogoutBudget&) = delete;
  LogoutBudget& operator=(const LogoutBudget&) = delete;

 private:
  void Watch() {
    const auto end = std::chrono::steady_clock::now() + kLogoutBudget;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (done_) return;
      if (g_stop_requests.load() != stops_) {
        LOGI("logout: a stop was asked for, logout cut short\n");
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        LOGW("logout: no answer in time, logout given up\n");
        break;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    fired_ = true;
    s_.manually_stop = 1;
    (void)s_.tls_socket.shutdown_if_open();
  }

  l3vpn_session& s_;
  const unsigned stops_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread watcher_;
};

}  // namespace

// ---------------------------------------------------------------- records

namespace {
std::once_flag g_mutex_once;
void ensure_sdk_mutex() {
  std::call_once(g_mutex_once, [] { osal_mutex_init(&g_sdk_mutex, OSAL_MUTEX_RECURSIVE); });
}
}  // namespace

// Quiet (no log line): the data path takes this mutex per packet.
osal_mutex* l3vpn_sdk_mutex() {
  ensure_sdk_mutex();
  return &g_sdk_mutex;
}

l3vpn_hook_table& l3vpn_hooks() {
  static l3vpn_hook_table h = [] {
    l3vpn_hook_table t;
    velmora::install_tunnel_hooks(t);
    velmora::install_login_pages_hooks(t);
    velmora::install_devid_hooks(t);
    velmora::install_sso_hooks(t);
    velmora::install_http_proxy_hooks(t);
    velmora::install_sock_proxy_hooks(t);
    velmora::install_stack_hooks(t);
    velmora::install_l4_hooks(t);
    return t;
  }();
  return h;
}

// ---------------------------------------------------------------- dispatcher

namespace {

// Starts the local proxies (and the side session of the user-space stack)
// for a connected tunnel. 0, or the answer that replaces the application's.
int start_proxies(uint32_t flags, const l3vpn_hook_table& h) {
  auto start = [](int (*f)()) { return f ? f() : 0; };
  auto failed = [](int r) { return r != 0 && r != ERR_ALREADY_RUNNING; };
  if ((flags & VPN_FLAG_HTTP_PROXY) && failed(start(h.http_proxy_start))) return ERR_HTTP_PROXY_START;
  if ((flags & VPN_FLAG_SOCK_PROXY) && failed(start(h.sock_proxy_start))) return ERR_HTTP_PROXY_START;
  // Single sign-on is a convenience: its failure leaves the proxies serving.
  if (flags & VPN_FLAG_HTTP_PROXY) {
    if (int r = start(h.sso_start); failed(r)) LOGW("sso start failed, error %d\n", r);
  }
  if (flags & VPN_FLAG_STACK_PROXIES) return start(h.side_l4_start);
  return 0;
}

// Stops the local proxies and waits for them, then the side session.
void stop_proxies(uint32_t flags, const l3vpn_hook_table& h) {
  auto call = [](int (*f)()) {
    if (f) f();
  };
  if (flags & VPN_FLAG_HTTP_PROXY) call(h.http_proxy_stop);
  if (flags & VPN_FLAG_SOCK_PROXY) call(h.sock_proxy_stop);
  if (flags & VPN_FLAG_HTTP_PROXY) call(h.http_proxy_wait);
  if (flags & VPN_FLAG_SOCK_PROXY) call(h.sock_proxy_wait);
  if (flags & VPN_FLAG_HTTP_PROXY) call(h.sso_stop);
  if (flags & VPN_FLAG_STACK_PROXIES) call(h.side_l4_stop);
}

}  // namespace

int vpncallback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  if (code == VPN_CB_SOCKET_CREATED) return 0;
  if (code != VPN_CB_WG_CHECK) LOGI("vpncallback: code %d, error %d\n", code, error);

  l3vpn_data& vpn = l3vpn_instance();
  const uint32_t flags = vpn.sess.flags;
  const bool l4 = flags & VPN_FLAG_L4;
  const l3vpn_hook_table& h = l3vpn_hooks();
  int own = 0;

  if (flags & (VPN_FLAG_HTTP_PROXY | VPN_FLAG_SOCK_PROXY)) {
    switch (code) {
      case VPN_CB_CONNECTED:
        if (!l4) {
          // A failed proxy or side session is the answer; the application
          // does not hear of a connection whose proxies are not served.
          if (int r = start_proxies(flags, h); r != 0) return r;
        }
        break;
      case VPN_CB_CONNECT_FAILED:
      case VPN_CB_DISCONNECTED:
        if (!l4) stop_proxies(flags, h);
        if (h.stack_netif_remove) h.stack_netif_remove();
        break;
      case VPN_CB_CONFIG_REQUEST:
        if (h.stack_netif_up) own = h.stack_netif_up(&vpn.config);
        break;
      case VPN_CB_RECONNECTING:
        if (h.stack_netif_remove) h.stack_netif_remove();
        break;
      default:
        break;
    }
  }

  vpn_callback_fn cb = vpn.sess.callback;
  if (!cb) return own;
  return cb(code, error, in, in_len, out, out_len);
}

// ---------------------------------------------------------------- tunnel thread

osal_thread* l3vpn_tunnel_thread() { return &g_thread; }
bool l3vpn_thread_running() { return osal_thread_alive(&g_thread); }
bool l3vpn_on_tunnel_thread() { return osal_thread_is_self(&g_thread); }

// ---------------------------------------------------------------- entry points

int varlo_vpn_init() {
  LOGI("varlo vpn init enter\n");
  std::call_once(g_init_once, [] {
    LOGI("varlo vpn init begin\n");
    ensure_sdk_mutex();
    LOGI("varlo vpn init end\n");
  });
  return 0;
}

int varlo_vpn_start2(vpn_start_params p) {
  LOGI("varlo_vpn_start2 enter: 20230808\n");
  varlo_vpn_init();
  if (l3vpn_on_tunnel_thread()) {
    LOGI("vpn thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  std::lock_guard<std::mutex> ctl(g_ctl);
  if (l3vpn_thread_running()) {
    LOGI("vpn thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_session& s = vpn.sess;

  int proto = (p.first_ssl_protocol >= kFirstTlsChoice && p.first_ssl_protocol <= kLastTlsChoice)
                  ? p.first_ssl_protocol
                  : kDefaultTlsChoice;
  l3vpn_data_clear(vpn);
  LOGI("varlo_vpn_start2 enter, the first ssl protocol: %d\n", proto);
  s.first_ssl_protocol = proto;
  s.reconn_now = 0;

  apply_session_nav(s, p.session_nav);
  if (!sv(p.hardware_id).empty()) {
    if (sv(p.hardware_id).size() > SESS_HARDWARE_ID_MAX) return ERR_INVALID_PARAM;
    copy_field(s.hardware_id, p.hardware_id);
    LOGI("varlo_vpn_start2: update hardwareid: %s\n", s.hardware_id);
  }
  if (!sv(p.domain).empty()) {
    copy_field(s.domain, p.domain);
    LOGI("varlo_vpn_start2: update domain: %s\n", s.domain);
  }
  s.address_preference = p.address_preference;
  s.reconnect_interval = p.reconnect_interval;
  s.server_type = p.server_type;
  char dotted[16];
  const char* host = p.server_ip != 0 ? apply_server_ip(s, p.server_ip, dotted) : p.host;
  if (p.conn_timeout[0] != 0) {
    std::memcpy(s.conn_timeout, p.conn_timeout, sizeof s.conn_timeout);
    LOGI("varlo_vpn_start2: update session conn timeout\n");
  }
  s.reconnect_options = p.reconnect_options;
  if (!sv(p.clientid).empty()) {
    copy_field(s.clientid, p.clientid);
    LOGI("varlo_vpn_start2: update clientid: %s\n", s.clientid);
  }
  vpn.mtu = kTunnelMtu;

  int rc = start_locked(host, p.port, p.user, p.password, p.password2, p.password3, p.alias, p.method, p.cookie,
                        p.valid_string, p.devid, p.devname, p.cert_path, p.cert_password, p.cert_data,
                        p.cert_data_size, p.ca_path, p.tunnel_type, kStart2Encryption, kStart2DispatchRule,
                        p.reconnect_count, p.reconnect_time, p.user_agent, p.flags | VPN_FLAG_FILLED, p.callback);
  LOGI("varlo_vpn_start2 end\n");
  return rc;
}

int varlo_vpn_start(const char* host, int port, const char* user, const char* password, const char* password2,
                    const char* password3, const char* alias, const char* method, const char* cookie,
                    const char* valid_string, const char* devid, const char* devname, const char* cert_path,
                    const char* cert_password, const void* cert_data, uint32_t cert_data_size, const char* ca_path,
                    uint8_t tunnel_type, uint8_t encryption, uint8_t dispatch_rule, int reconnect_count,
                    int reconnect_time, const char* user_agent, uint32_t flags, vpn_callback_fn callback) {
  if (l3vpn_on_tunnel_thread()) {
    LOGI("vpn thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  std::lock_guard<std::mutex> ctl(g_ctl);
  // Unless start2 filled the record (it holds the lock and calls start_locked
  // itself), a start always begins from a cleared record.
  return start_locked(host, port, user, password, password2, password3, alias, method, cookie, valid_string, devid,
                      devname, cert_path, cert_password, cert_data, cert_data_size, ca_path, tunnel_type,
                      encryption, dispatch_rule, reconnect_count, reconnect_time, user_agent,
                      flags & ~VPN_FLAG_FILLED, callback);
}

int varlo_vpn_stop() {
  LOGI("varlo_vpn_stop enter\n");
  g_tunnel_mode = TUNNEL_MODE_SSL;
  cancel_login_wait();

  // On the tunnel thread (a callback or a signal handler there) the stop is
  // only requested: waiting would wait for ourselves.
  if (l3vpn_on_tunnel_thread()) {
    shutdown_sockets(true, false);
    LOGI("varlo_vpn_stop: called on the tunnel thread, not waiting\n");
    return 0;
  }
  {
    std::lock_guard<std::mutex> ctl(g_ctl);
    g_stop_requests.fetch_add(1);
    if (!l3vpn_thread_running()) {
      LOGI("vpn thread is not running, do nothing\n");
      return ERR_NOT_RUNNING;
    }
    shutdown_sockets(true, false);
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    std::memset(l3vpn_instance().sess.valid_string, 0, sizeof l3vpn_instance().sess.valid_string);
  }

  // The wait is bounded and holds no lock: a thread stuck where no stop
  // reaches it (a blocking open, say) never holds up the caller, nor a
  // start or stop from another thread. It still ends on its own and
  // reports through its callbacks.
  LOGI("begin to join vpn tunnel thread\n");
  int rc = osal_thread_wait(&g_thread, kStopWaitSeconds);
  if (rc != 0) {
    LOGE("vpn tunnel thread did not end within %d s; it ends on its own\n", kStopWaitSeconds);
    return ERR_THREAD_JOIN;
  }
  LOGI("joined vpn tunnel thread\n");
  LOGI("varlo_vpn_stop end\n");
  return 0;
}

int varlo_vpn_stop_with_flags(uint32_t stop_flags) {
  l3vpn_instance().sess.stop_flags = stop_flags;
  return varlo_vpn_stop();
}

int l3vpn_stop_internal() {
  if (!l3vpn_thread_running()) return ERR_NOT_RUNNING;
  shutdown_sockets(false, true);
  return 0;
}

int varlo_vpn_get_status() {
  int s = l3vpn_instance().sess.status;
  if (!l3vpn_thread_running() && s != VPN_CONNECTED && s != VPN_FV_CONNECTED && s != VPN_FV_L3_CONNECTED &&
      s != VPN_STOPPED)
    return VPN_IDLE;
  return s;
}

int varlo_vpn_set_status(int status) {
  l3vpn_instance().sess.status = status;
  LOGI("varlo_vpn_set_status: set vpn status:%d\n", status);
  return 0;
}

int varlo_vpn_set_tunnel_mode(int mode) {
  if (mode < TUNNEL_MODE_SSL || mode > TUNNEL_MODE_WG_FALLBACK) return ERR_INVALID_PARAM;
  g_tunnel_mode = mode;
  return 0;
}

int varlo_vpn_reconnect() {
  LOGI("varlo_vpn_reconnect: reconnect manually\n");
  // Never blocks on the control mutex: the callers include SDK threads that a
  // stop in progress (holding it) is waiting for. A reconnect during a start
  // or a stop has nothing to reconnect.
  std::unique_lock<std::mutex> ctl(g_ctl, std::defer_lock);
  const bool locked = l3vpn_on_tunnel_thread() || ctl.try_lock();
  l3vpn_data& vpn = l3vpn_instance();
  int st = vpn.sess.status;
  if (!locked || !is_connected_status(st) || !l3vpn_thread_running()) {
    LOGI("varlo_vpn_reconnect: l3vpn is not connected, status: %d\n", st);
    return ERR_NOT_RUNNING;
  }
  if (vpn.udp_active) {
    int fd = vpn.udp.socket.shutdown_if_open();
    LOGI("varlo_vpn_reconnect: shutdown udp tunnel socket %d\n", fd);
  }
  int fd = vpn.sess.tls_socket.shutdown_if_open();
  LOGI("varlo_vpn_reconnect: shutdown tcp tunnel socket %d\n", fd);
  LOGI("varlo_vpn_reconnect: set l3vpn_data.sess.reconn_now to 1\n");
  vpn.sess.reconn_now = 1;
  return 0;
}

void varlo_vpn_reconnect_with_dns(const char* dns) {
  if (dns) {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    copy_field(l3vpn_instance().custom_dns, dns);
  }
  varlo_vpn_reconnect();
}

int varlo_vpn_logout() {
  l3vpn_saved_session& saved = l3vpn_saved();
  std::lock_guard<std::mutex> g(saved.lock);
  if (!saved.valid) {
    LOGI("session is invalid, do not need logout\n");
    return ERR_SESSION_INVALID;
  }
  // A logout is a courtesy to the gateway: it gets a few seconds, and a stop
  // asked for meanwhile cuts it short.
  LogoutBudget budget(saved.sess);
  int rc;
  if (const auto& f = velmora::seams().session.logout) {
    rc = f(&saved.sess);
  } else {
    saved.sess.error = 0;
    logout_vpn_server(saved.sess);  // the outcome is left in the session's error
    rc = saved.sess.error;
  }
  close_connection(saved.sess);
  if (rc == 0) {
    saved.sess = l3vpn_session{};
    saved.valid = false;
  }
  return rc;
}

int varlo_vpn_get_cookies(char* buf, int capacity) {
  l3vpn_data& vpn = l3vpn_instance();
  int st = vpn.sess.status;
  if (st != VPN_CONNECTED && st != VPN_RECONNECTING && st != VPN_FV_L3_CONNECTED) return ERR_NOT_RUNNING;
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  std::string_view c = field_view(vpn.sess.cookie);
  if (!buf || capacity <= 0 || static_cast<size_t>(capacity) <= c.size()) {
    LOGW("varlo_vpn_get_cookies: buffer size is insufficient, truncate\n");
    return ERR_BUFFER_TOO_SMALL;
  }
  copy_field(buf, static_cast<size_t>(capacity), c);
  return 0;
}

int varlo_vpn_get_server_type(int* type) {
  if (!type) return ERR_INVALID_PARAM;
  l3vpn_data& vpn = l3vpn_instance();
  if (!is_connected_status(vpn.sess.status)) return ERR_NOT_RUNNING;
  *type = static_cast<int>(vpn.sess.server_type);
  return 0;
}

int varlo_vpn_get_host(char* buf, int capacity) {
  if (!buf || capacity <= 0) return ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  copy_field(buf, static_cast<size_t>(capacity), field_view(l3vpn_instance().sess.host));
  return 0;
}

int varlo_vpn_get_server_ip(uint32_t* ip) {
  if (!ip) return ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  *ip = l3vpn_instance().sess.gw_address.sin_addr.s_addr;
  return 0;
}

int varlo_vpn_get_server_ipv6(char* buf, int capacity) {
  if (!buf || capacity <= 0) {
    LOGE("varlo vpn get server ipv6, param is invalid\n");
    return ERR_INVALID_PARAM;
  }
  in6_addr a;
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    a = l3vpn_instance().sess.gw_address6.sin6_addr;
  }
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return ERR_INVALID_PARAM;
  if (!copy_field(buf, static_cast<size_t>(capacity), field_view(text))) {
    buf[0] = '\0';
    return ERR_BUFFER_TOO_SMALL;
  }
  return 0;
}

int varlo_vpn_get_traffic(uint64_t* bytes_sent, uint64_t* bytes_received) {
  traffic_counters& t = g_traffic();
  if (bytes_sent) *bytes_sent = t.sent.bytes.load(std::memory_order_relaxed);
  if (bytes_received) *bytes_received = t.received.bytes.load(std::memory_order_relaxed);
  return 0;
}

int varlo_vpn_get_value(int kind, char* buf, int capacity) {
  LOGI("varlo_vpn_get_value: type:%d\n", kind);
  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_vltokens& tok = l3vpn_tokens();
  const l3vpn_hook_table& h = l3vpn_hooks();
  if (kind == VL_GET_INFO_INIT) {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    LOGI("varlo_vpn_get_value(VL_GET_INFO_INIT): L3:%s, L4:%s\n", tok.l3, tok.l4);
    return (!tok.l3[0] && !tok.l4[0]) ? 1 : 0;
  }
  if (!buf || capacity <= 0) return ERR_INVALID_PARAM;
  const size_t cap = static_cast<size_t>(capacity);
  switch (kind) {
    case VL_GET_INFO_TOKEN: {
      bool l3 = false, l4 = false;
      {
        std::lock_guard<std::mutex> g(l3vpn_text_mutex());
        LOGI("varlo_vpn_get_value(VL_GET_INFO_TOKEN): L3:%s, L4:%s\n", tok.l3, tok.l4);
        if (tok.l3[0]) {
          copy_field(buf, cap, field_view(tok.l3));
          l3 = true;
        } else if (tok.l4[0]) {
          copy_field(buf, cap, field_view(tok.l4));
          l4 = true;
        }
      }
      if (l3 && h.request_vltoken_l3) h.request_vltoken_l3();
      if (l4 && h.request_vltoken_l4) h.request_vltoken_l4();
      return (l3 || l4) ? 0 : 1;
    }
    case VL_GET_INFO_COOKIE: {
      std::unique_lock<std::mutex> g(l3vpn_text_mutex());
      if (vpn.sess.cookie[0]) {
        copy_field(buf, cap, field_view(vpn.sess.cookie));
        LOGI("l3 sess: %s\n", buf);
      } else {
        g.unlock();
        buf[0] = '\0';
        if (h.l4_cookie) h.l4_cookie(buf, cap);
        buf[cap - 1] = '\0';
        LOGI("l4 sess: %s\n", buf);
      }
      return 0;
    }
    case VL_GET_SETTINGS_CSPOSTFALG:
    case VL_GET_SETTINGS_CSINTERVAL: {
      int v = kind == VL_GET_SETTINGS_CSPOSTFALG ? vpn.sess.cs_postlogin_flag : vpn.sess.cs_interval;
      std::snprintf(buf, cap, "%d", v);
      LOGI("varlo_vpn_get_value(VL_GET_SETTINGS_CSPOSTFALG): %d\n", v);
      return 0;
    }
    default:
      return ERR_INVALID_PARAM;
  }
}

int varlo_vpn_wg_start(int action, const char* body, char* response, int capacity) {
  if (!body || !response || capacity <= 0) {
    LOGE("varlo_vpn_wg_start: it seems the parameters are invalid\n");
    return 1;
  }
  l3vpn_session copy;
  {
    l3vpn_saved_session& saved = l3vpn_saved();
    std::lock_guard<std::mutex> g(saved.lock);
    if (!saved.valid) {
      LOGE("varlo_vpn_wg_start: session is invalid, cannot change mima\n");
      return 1;
    }
    copy = saved.sess;
  }
  copy.ctx = nullptr;
  copy.ssl = nullptr;
  copy.tls_socket = -1;
  copy.manually_stop = 0;
  copy.flags |= VPN_FLAG_LOGGED_IN;

  const char* path = action == 1 ? "/wg/v1/connect" : "/wg/v1/disconnect";
  const std::string_view b = sv(body);
  // The gateway's host name and the saved cookie go into header lines: no
  // line break or NUL of theirs may start a header of its own.
  const std::string host = velmora::header_safe(copy.host);
  auto build = [&](std::string_view cookie, std::string_view data) {
    std::string out = "POST /prx/000/http/localhost:54323";
    out += path;
    out += " HTTP/1.1\r\nHost: " + host + ':' + std::to_string(copy.port) +
           "\r\nConnection: Keep-Alive\r\nUser-Agent: velmora-wg\r\nContent-Length: " + std::to_string(b.size()) +
           "\r\nCookie: " + velmora::header_safe(cookie) + "\r\n\r\n";
    out += data;
    return out;
  };
  std::string request = build(sv(copy.cookie), b);
  if (request_printing_enabled()) LOGI("varlo_vpn_wg_start: req=%s.\n", request.c_str());
  else LOGI("varlo_vpn_wg_start: req=%s.\n", build("session=******", "data=******").c_str());

  const velmora::sdk_seams::session_group& seam = velmora::seams().session;
  int rc = seam.connect_to_server ? seam.connect_to_server(&copy) : connect_to_server(copy);
  if (rc != 0) {
    LOGE("connect to VPN server failed, error: %d", rc);
    close_connection(copy);
    return rc;
  }
  std::string reply;
  rc = seam.fetch_page ? seam.fetch_page(&copy, request, reply) : ssl_get_page_auto_malloc(copy, request, reply);
  close_connection(copy);
  if (rc != 0) {
    LOGE("ssl_get_page_auto_malloc failed, error %d\n", rc);
    return rc;
  }
  copy_field(response, static_cast<size_t>(capacity), reply);
  return 0;
}

void varlo_vpn_get_config(l3vpn_config* dst) {
  if (!dst) return;
  std::lock_guard<std::mutex> g(l3vpn_config_mutex());
  l3vpn_config_copy(dst, &l3vpn_instance().config);
}

void varlo_vpn_set_retry(int, int) {}
