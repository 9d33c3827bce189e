// The tunnel thread: start options, login, the tunnel, the reconnect
// series, the logout decision and the end steps.
#include "tunnel/tunnel_thread.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "http/common.h"
#include "l3vpn.h"
#include "l4/l4_session.h"
#include "log.h"
#include "login/aaa.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "vpn_errors.h"

namespace velmora::tunnel {

StartOptions parse_valid_string(std::string_view s) {
  StartOptions o;
  auto take_after = [](std::string_view tok, std::string_view key, std::string& out) {
    auto pos = tok.find(key);
    if (pos == std::string_view::npos) return false;
    out.assign(tok.substr(pos + key.size()));
    return true;
  };
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find_first_of("@#", i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view tok = s.substr(i, j - i);
    if (tok.size() > 511) tok = tok.substr(0, 511);
    i = j + 1;
    if (tok.empty()) continue;
    LOGD("vpn tunnel thread start, valid splite string:(%.*s)\n", static_cast<int>(tok.size()), tok.data());
    std::string v;
    if (take_after(tok, "validcode=", v)) {
      o.has_valid_code = true;
      o.valid_code = v;
      LOGI("vpn tunnel thread start: found validcode(%s)\n", o.valid_code.c_str());
    } else if (tok == "velmoraweb=1") {
      o.web_launch = true;
      LOGI("vpn tunnel thread start: Velmora connect with web launch.\n");
    } else if (tok.find("L4Connected=1") != std::string_view::npos) {
      o.l4_connected = true;
      LOGI(
          "vpn tunnel thread start: Velmora connect l4 connected. Velmora client still stay connected if l3 "
          "connect failed.\n");
    } else if (take_after(tok, "CustomDNS=", v)) {
      o.custom_dns = v;
    }
  }
  return o;
}

}  // namespace velmora::tunnel

using namespace velmora;
using namespace velmora::tunnel;

namespace {

std::once_flag g_tls_once;

bool stop_requested(const l3vpn_data& vpn) { return vpn.sess.manually_stop.load() != 0; }

bool cookie_empty(l3vpn_data& vpn) {
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  return vpn.sess.cookie[0] == '\0';
}

void empty_cookie(l3vpn_data& vpn) {
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  vpn.sess.cookie[0] = '\0';
}

// A copy of the logged-in session for logout and the WireGuard requests. It
// owns nothing: no TLS objects, no socket, no certificate.
void save_login_session(const l3vpn_data& vpn) {
  auto& saved = l3vpn_saved();
  std::lock_guard<std::mutex> g(saved.lock);
  {
    std::lock_guard<std::mutex> t(l3vpn_text_mutex());
    saved.sess = vpn.sess;
  }
  saved.sess.tls_socket.set(-1);
  saved.sess.ssl = nullptr;
  saved.sess.ctx = nullptr;
  saved.sess.client_cert = nullptr;
  saved.sess.client_key = nullptr;
  saved.sess.client_chain = nullptr;
  saved.sess.cert_data = nullptr;
  saved.sess.cert_data_size = 0;
  saved.valid = true;
}

void clear_saved_session(l3vpn_data* take_passwords) {
  auto& saved = l3vpn_saved();
  std::lock_guard<std::mutex> g(saved.lock);
  if (take_passwords && saved.valid) {
    auto& s = take_passwords->sess;
    if (saved.sess.password[0]) copy_field(s.password, field_view(saved.sess.password));
    if (saved.sess.password2[0]) copy_field(s.password2, field_view(saved.sess.password2));
    if (saved.sess.password3[0]) copy_field(s.password3, field_view(saved.sess.password3));
  }
  // The copy never owns TLS objects; free any left by another writer anyway.
  free_tls_bundle(saved.sess);
  saved.sess = l3vpn_session{};
  saved.valid = false;
}

bool terminal_result(int r) {
  return r == ERR_SESSION_INVALID || r == ERR_SESSION_TIMEOUT || r == ERR_LOGGED_IN_ELSEWHERE;
}

struct ThreadState {
  int connected = 0;
  bool fv_connected = false;
  bool web_launch = false;
  bool wg_fallback = false;
  bool l4_killed = false;
  bool logged_out = false;
};

int run_one_tunnel(l3vpn_data& vpn, TunnelOps& ops, ThreadState& st) {
  auto& s = vpn.sess;
  st.connected = 0;
  if (s.flags & VPN_FLAG_L4) {
    bool killed = false;
    int r = ops.l4_session(vpn, &st.connected, &killed);
    st.l4_killed = killed;
    LOGI("l4vpn session be killed flag=%d\n", killed ? 1 : 0);
    return r;
  }
  return l3vpn_tunnel(&vpn, &st.connected);
}

// Ends a step of the thread start with its failure (or the stop).
int fail_step(l3vpn_data& vpn, int rc) {
  int e = stop_requested(vpn) ? ERR_INTERRUPTED : rc;
  vpn.sess.error = e;
  return e;
}

// One reconnect series after a tunnel broke: waits, attempts and their
// bookkeeping until a tunnel ends for good, the series runs out or a stop
// comes. The session error tells the outcome.
class ReconnectRun {
 public:
  ReconnectRun(l3vpn_data& vpn, TunnelOps& ops, ThreadState& st, const LocalAddresses& first_local)
      : vpn_(vpn),
        s_(vpn.sess),
        ops_(ops),
        st_(st),
        clock_(ops.sleeper ? *ops.sleeper : real_sleeper()),
        local_(first_local) {}

  void run() {
    begin();
    while (!stopped() && series_.attempt < series_.count) {
      if (!wait_turn()) return;
      Pick pick = pick_address();
      if (pick == Pick::Stopped) return;
      if (pick == Pick::Failed) continue;
      int r = 0;
      if (!attempt(r)) return;
      record(r);
      if (terminal_result(r)) {
        empty_cookie(vpn_);
        LOGW("start vpn tunnel failed during reconnection\n");
        return;
      }
    }
    if (stopped()) s_.error = ERR_INTERRUPTED;
  }

 private:
  enum class Pick { Ready, Failed, Stopped };

  bool stopped() const { return stop_requested(vpn_); }
  bool interrupted() {
    s_.error = ERR_INTERRUPTED;
    return false;
  }

  // The series' limits, the address mode and the virtual address to keep.
  void begin() {
    series_.count = effective_reconnect_count(s_.reconnect_count, s_.reconnect_time);
    series_.time_limit = s_.reconnect_time;
    LOGI("l3vpn reconnect count [%d], reconnect time [%d]\n", series_.count, s_.reconnect_time);
    series_.begin(clock_.now());
    series_.address_mode = decide_address_mode(kAddressCached, s_.reconnect_options, local_, ops_.local_addresses);
    {
      std::lock_guard<std::mutex> g(l3vpn_config_mutex());
      saved_virtual_ip_ = vpn_.config.client_ipv4;
    }
    const unsigned char* vip = reinterpret_cast<const unsigned char*>(&saved_virtual_ip_);
    LOGI("The current L3vpn virtual ip is %d.%d.%d.%d\n", vip[0], vip[1], vip[2], vip[3]);
    series_.interval = late_pause_seconds(s_.reconnect_interval);
    LOGI("l3vpn reconnect interval [%d].\n", series_.interval);
    if (s_.error.load() == ERR_WG_TUNNEL_SWITCH)
      LOGI("received the sess.error is ERR_WG_TUNNEL_SWITCH, reconnect VPN\n");
  }

  // Releases the last connection and waits for the next attempt's turn.
  // False when the series ends here (time limit or stop; error set).
  bool wait_turn() {
    // The error that ended the last tunnel or attempt; reported when the
    // series runs out of time (the tear-down below clears the session error).
    int last_error = s_.error.load();
    l3vpn_destroy(&vpn_, true);
    if (series_.time_exceeded(clock_.now())) {
      LOGW("*** reach reconnect time limit ***\n");
      s_.error = last_error;
      return false;
    }
    LOGI("reconnect attempt [%d], error:%d\n", series_.attempt + 1, last_error);
    if (series_.attempt == 0) {
      s_.status = VPN_RECONNECTING;
      LOGI("sdk will reconnect VPN, set vpn->sess.reconn_now to 1\n");
      s_.reconn_now = 1;
      ops_.callback(VPN_CB_RECONNECTING, 0, nullptr, 0, nullptr, nullptr);
    }
    auto stop = [this] { return stopped(); };
    if (!clock_.pause(std::chrono::seconds(pause_before_attempt(series_.attempt, series_.interval)), stop))
      return interrupted();
    if (stopped()) return interrupted();
    return true;
  }

  // The cached GW address, or a fresh lookup.
  Pick pick_address() {
    series_.address_mode =
        decide_address_mode(series_.address_mode, s_.reconnect_options, local_, ops_.local_addresses);
    s_.address_mode = series_.address_mode;
    // Through an outside proxy the proxy resolves the gateway's name.
    if (series_.address_mode == kAddressResolve && !(ops_.outside_proxy && ops_.outside_proxy())) {
      LOGI("reconnect new ip of vpn server\n");
      int r = ops_.resolve(vpn_, 0);
      if (r != 0) {
        if (stopped()) {
          interrupted();
          return Pick::Stopped;
        }
        LOGW("reconnecting: failed to get ip of [%s]\n", s_.host);
        s_.error = r;
        series_.on_failed(r, ERR_CONNECT_TIMEOUT);
        s_.timeout_failures = static_cast<std::uint8_t>(series_.timeout_failures);
        return Pick::Failed;
      }
    } else {
      LOGI("reconnect cache ip of vpn server\n");
    }
    if (s_.reconnect_options & kReuseWhileSameAddresses) local_ = ops_.local_addresses();
    return Pick::Ready;
  }

  // Connects and runs a tunnel on the new connection; r is the result.
  // False when a stop came (error set).
  bool attempt(int& r) {
    if (stopped()) return interrupted();
    r = ops_.connect(vpn_);
    if (stopped()) return interrupted();
    if (r != 0) {
      st_.connected = 0;
      s_.error = r;
      return true;
    }
    if (saved_virtual_ip_ != 0) {
      std::lock_guard<std::mutex> g(l3vpn_config_mutex());
      vpn_.config.client_ipv4 = saved_virtual_ip_;
    }
    r = run_one_tunnel(vpn_, ops_, st_);
    LOGI("vpn_tunnel break: ret:%d, error:%d, connected:%d\n", r, s_.error.load(), st_.connected);
    if (st_.connected) st_.fv_connected = false;
    return true;
  }

  // The series' bookkeeping after an attempt.
  void record(int r) {
    if (st_.connected) {
      series_.on_connected(clock_.now());
      std::lock_guard<std::mutex> g(l3vpn_config_mutex());
      if (vpn_.config.client_ipv4 != 0) saved_virtual_ip_ = vpn_.config.client_ipv4;
    } else {
      series_.on_failed(r, ERR_CONNECT_TIMEOUT);
    }
    s_.address_mode = series_.address_mode;
    s_.timeout_failures = static_cast<std::uint8_t>(series_.timeout_failures);
  }

  l3vpn_data& vpn_;
  l3vpn_session& s_;
  TunnelOps& ops_;
  ThreadState& st_;
  Sleeper& clock_;
  LocalAddresses local_;
  ReconnectSeries series_;
  std::uint32_t saved_virtual_ip_ = 0;
};

void finish_thread(l3vpn_data& vpn, TunnelOps& ops, ThreadState& st) {
  auto& s = vpn.sess;
  LOGI("l3vpn will stop, error [%d]\n", s.error.load());
  bool was_connected = s.status.load() != VPN_CONNECTING;
  if (st.fv_connected) {
    LOGI("Velmora connect l4 successfully but connect l3 failed, still stay connected status.\n");
    s.status = VPN_FV_CONNECTED;
    s.error = 0;
    int a = ops.callback(VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr);
    if (a != 0) s.error = a;
  } else {
    s.status = VPN_DISCONNECTING;
    LOGI("Velmora sdk send call back disconnecting start.\n");
    ops.callback(VPN_CB_DISCONNECTING, 0, nullptr, 0, nullptr, nullptr);
    LOGI("Velmora sdk send call back disconnecting finished.\n");
  }

  LOGI(
      "before logout: iSSTPSessionReuseFlag:%d, iSSTPDialFailedFlag:%d, iRemainSessionFlag:%d, "
      "iSSTPRedirectToVNICFlag:%d,g_iconnectweb:%d, iL4Connected:%d\n",
      0, 0, 0, 0, st.web_launch ? 1 : 0, st.fv_connected ? 1 : 0);
  if ((st.web_launch && !was_connected) || st.fv_connected) {
    LOGI("Velmora web connect failed or stay connected, skip logout.\n");
  } else if (!cookie_empty(vpn) && !(s.flags & VPN_FLAG_KEEP_SESSION) &&
             !(s.stop_flags.load() & VPN_STOP_KEEP_SESSION) && !st.l4_killed) {
    LOGI("Mac or Linux, logoff session\n");
    if (ops.logout) ops.logout(vpn);
    st.logged_out = true;
  }
  LOGI("Velmora connected flag=%d.\n", was_connected ? 1 : 0);
  l3vpn_queue_clear();

  if (!st.fv_connected) {
    LOGI("Velmora sdk start call back disconnected.\n");
    ops.callback(was_connected ? VPN_CB_DISCONNECTED : VPN_CB_CONNECT_FAILED, s.error.load(), nullptr, 0, nullptr,
                 nullptr);
  } else {
    LOGI("Velmora stay l4 connected, don't call back l3 failed.\n");
  }
  l3vpn_destroy(&vpn, false);
  if (!st.fv_connected) {
    ops.callback(VPN_CB_THREAD_EXIT, 0, nullptr, 0, nullptr, nullptr);
    if (st.logged_out) ops.callback(VPN_CB_LOGGED_OUT, 0, nullptr, 0, nullptr, nullptr);
  } else {
    LOGI("Velmora stay l4 connected, don't call back l3 failed.\n");
  }
  l4::l4vpn_listen_cleanup();
  l3vpn_data_clear(vpn);
  LOGI("l3vpn_tunnel_thread: exit\n");
}

// The start of a round of the thread (the first, or one after a WireGuard
// fall-back): the start options (parsed once per start), process-wide TLS
// set-up, the saved session cleared, VPN_CB_CONNECTING.
void begin_round(l3vpn_data& vpn, TunnelOps& ops, ThreadState& st, StartOptions& opt, bool& parsed) {
  auto& s = vpn.sess;
  if (cookie_empty(vpn)) LOGI("vpn tunnel thread start do authentication, set thread flag.\n");
  // A stop that arrived before this point stays in force.
  s.speed_tunnel_failed = 0;
  st.web_launch = false;
  if (!parsed) {
    // Parsed once per start; a fallback restart keeps the values.
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    LOGI("vpn tunnel thread start, valid string:(%s), host:%s, domain:%s\n", s.valid_string, s.host, s.domain);
    opt = parse_valid_string(field_view(s.valid_string));
    st.fv_connected = opt.l4_connected;
    if (opt.has_valid_code) {
      copy_field(s.valid_string, opt.valid_code);
      LOGI("vpn tunnel thread start: connect valid code=%s.\n", s.valid_string);
    }
    copy_field(vpn.custom_dns, opt.custom_dns);
    LOGI("vpn tunnel thread start: connect custom dns=%s.\n", opt.custom_dns.c_str());
    parsed = true;
  }
  st.web_launch = opt.web_launch;
  std::signal(SIGPIPE, SIG_IGN);
  std::call_once(g_tls_once, [] { OPENSSL_init_ssl(0, nullptr); });

  clear_saved_session((s.flags & VPN_FLAG_L4) ? &vpn : nullptr);

  s.status = VPN_CONNECTING;
  ops.callback(VPN_CB_CONNECTING, 0, nullptr, 0, nullptr, nullptr);
}

// Certificate, GW address, connection, login (saved for logout) and the
// post-login requests. False when a step failed or a stop came (the session
// error set). `local` gets the host's addresses when the reconnect options
// compare them later.
bool connect_and_login(l3vpn_data& vpn, TunnelOps& ops, LocalAddresses& local) {
  auto& s = vpn.sess;
  auto failed = [&vpn](int r) { return r != 0 || stop_requested(vpn); };
  if (s.cert_path[0] || s.cert_data_size > 0) {
    int r = ops.load_certificate(vpn);
    if (s.flags & (VPN_FLAG_NO_LOGIN | VPN_FLAG_NO_LOGIN2)) {
      LOGI("l3vpn_tunnel_thread: no need check cert file info result.\n");
    } else if (failed(r)) {
      fail_step(vpn, r);
      return false;
    }
  }
  if (!(ops.outside_proxy && ops.outside_proxy())) {
    int r = ops.resolve(vpn, 0);
    if (failed(r)) {
      fail_step(vpn, r);
      return false;
    }
  }
  if (s.reconnect_options & kReuseWhileSameAddresses) {
    LOGI("l3vpn_tunnel_thread: get local address begin\n");
    local = ops.local_addresses();
    LOGI("l3vpn_tunnel_thread: get local address end\n");
  }
  int r = ops.connect(vpn);
  if (failed(r)) {
    fail_step(vpn, r);
    return false;
  }
  r = ops.login(vpn);
  if (failed(r)) {
    fail_step(vpn, r);
    return false;
  }
  save_login_session(vpn);
  r = ops.post_login ? ops.post_login(vpn) : 0;
  if (failed(r)) {
    fail_step(vpn, r);
    return false;
  }
  return true;
}

// Whether a tunnel that ended (with r) is worth a reconnect series. When not,
// the session error tells why.
bool worth_reconnecting(l3vpn_data& vpn, ThreadState& st, int r) {
  auto& s = vpn.sess;
  if (st.connected) st.fv_connected = false;
  if (!st.connected || r == ERR_SESSION_INVALID || r == ERR_SESSION_TIMEOUT || r == ERR_LOGGED_IN_ELSEWHERE ||
      r == ERR_TUN_DOWN || st.l4_killed) {
    LOGI("disconnect vpn tunnel, step out reconnection\n");
    if (s.error.load() == 0 && r != 0) s.error = r;
    return false;
  }
  if (stop_requested(vpn)) {
    s.error = ERR_INTERRUPTED;
    return false;
  }
  return true;
}

}  // namespace

namespace velmora::tunnel {

void run_tunnel_thread(l3vpn_data& vpn, TunnelOps& ops) {
  auto& s = vpn.sess;
  ThreadState st;
  StartOptions opt;
  bool parsed = false;
  LocalAddresses local;

  for (;;) {  // once, or again after a WireGuard fallback
    begin_round(vpn, ops, st, opt, parsed);
    if (!connect_and_login(vpn, ops, local)) break;
    if (s.flags & VPN_FLAG_LOGIN_ONLY) {
      s.status = VPN_CONNECTED;
      int a = ops.callback(VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr);
      if (a != 0) s.error = a;
      break;
    }

    LOGI("start vpn_tunnel: domain (%s), user:%s\n", s.domain, s.user);
    g_tunnel_mode =
        field_view(s.user).find("varlo_wg_tunnel") != std::string_view::npos ? TUNNEL_MODE_WG : TUNNEL_MODE_SSL;
    if (st.wg_fallback) g_tunnel_mode = TUNNEL_MODE_WG_FALLBACK;

    int r = run_one_tunnel(vpn, ops, st);
    LOGI("vpn_tunnel break: ret:%d, error:%d, connected:%d\n", r, s.error.load(), st.connected);
    if (r == ERR_WG_FALLBACK) {
      LOGW("connect wg failed, switch to sstp.\n");
      st.wg_fallback = true;
      // The next round opens a new connection: release this one first.
      l3vpn_destroy(&vpn, true);
      continue;
    }
    if (worth_reconnecting(vpn, st, r)) ReconnectRun(vpn, ops, st, local).run();
    break;
  }
  finish_thread(vpn, ops, st);
}

}  // namespace velmora::tunnel

void l3vpn_tunnel_thread_body(l3vpn_data* vpn) {
  run_tunnel_thread(*vpn, seams().tunnel);
  // The thread is detached: release its TLS library state now, while its
  // handle still shows it running, rather than in a destructor after it.
  OPENSSL_thread_stop();
}

namespace velmora {

// The tunnel's parts of the SDK core's hook table.
void install_tunnel_hooks(l3vpn_hook_table& h) {
  h.flush_packet_queue = [] { l3vpn_queue_clear(); };
  h.request_vltoken_l3 = [] {
    l3vpn_data& vpn = l3vpn_instance();
    if (TunnelOps& ops = seams().tunnel; ops.get_vl_token) ops.get_vl_token(vpn);
  };
}

}  // namespace velmora
