// The session record's lifetime: the process-wide instance and its locks,
// the saved login session and the vltokens, the release of a tunnel's
// connection and configuration (l3vpn_destroy) and the tunnel thread's end
// steps (l3vpn_thread_finish).
#include "session/l3vpn_data.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "http/common.h"
#include "log.h"
#include "session/seams.h"
#include "tunnel/l3vpn_tunnel.h"

using velmora::tunnel::TunnelOps;

// ---------------------------------------------------------------- records

l3vpn_data& l3vpn_instance() {
  // The instance is created with new and never deleted, so it is never destroyed and stays usable
  // by any thread still running while statics are torn down at exit.
  static l3vpn_data& d = *new l3vpn_data;
  return d;
}

void l3vpn_data_clear(l3vpn_data& vpn) {
  {
    // The text lock and the configuration lock are taken one after the other and never held
    // together, so this clear cannot deadlock against code that takes either lock alone.
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    vpn.sess = l3vpn_session{};
    std::memset(vpn.custom_dns, 0, sizeof vpn.custom_dns);
  }
  vpn.udp = udp_tunnel_state{};
  {
    std::lock_guard<std::mutex> g(l3vpn_config_mutex());
    // The heap parts are released before the record is overwritten; assigning the cleared record
    // first would drop their pointers without freeing them.
    l3vpn_config_release(&vpn.config);
    vpn.config = l3vpn_config{};
  }
  // These descriptors are only reset to -1 here and not closed.
  vpn.pipe_read = -1;
  vpn.pipe_write = -1;
  vpn.tun_fd = -1;
  vpn.udp_active = 0;
  vpn.mtu = 0;
}

std::mutex& l3vpn_text_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

std::mutex& l3vpn_config_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

l3vpn_saved_session& l3vpn_saved() {
  static l3vpn_saved_session& s = *new l3vpn_saved_session;
  return s;
}

l3vpn_vltokens& l3vpn_tokens() {
  static l3vpn_vltokens t;
  return t;
}

// ---------------------------------------------------------------- tunnel end

void l3vpn_destroy(l3vpn_data* vpnp, bool keep_cert) {
  l3vpn_data& vpn = *vpnp;
  auto& s = vpn.sess;
  LOGI("l3vpn_destroy enter\n");
  // The TUN descriptor belongs to the application, so it is forgotten here and not closed.
  vpn.tun_fd = -1;
  // The TLS objects are torn down with a notice to the peer before the socket is closed, so that
  // notice can still go out on the open socket.
  free_tls_bundle(s, TlsTeardown::notify_peer);
  s.tls_socket.close();
  s.error = 0;
  {
    std::lock_guard<std::mutex> g(l3vpn_config_mutex());
    l3vpn_config_release(&vpn.config);
    vpn.config = l3vpn_config{};
  }
  LOGD("before udp_destroy\n");
  TunnelOps& ops = velmora::seams().tunnel;
  if (ops.udp_destroy) ops.udp_destroy(vpn);
  // With keep_cert set, the certificate and its copied data survive, so a reconnect can reuse
  // them.
  if (!keep_cert) {
    free_client_certificate(s);
    std::free(s.cert_data);
    s.cert_data = nullptr;
    s.cert_data_size = 0;
  }
  LOGI("l3vpn_destroy end\n");
}

void l3vpn_thread_finish(l3vpn_data* vpn, bool was_connected, bool fv_connected, bool logged_out,
                         void (*destroy)(l3vpn_data*)) {
  l3vpn_session& s = vpn->sess;
  LOGI("l3vpn will stop, error [%d]\n", static_cast<int>(s.error));
  if (fv_connected) {
    LOGI("Velmora connect l4 successfully but connect l3 failed, still stay connected status.\n");
    s.status = VPN_FV_CONNECTED;
    s.error = 0;
    int r = vpncallback(VPN_CB_CONNECTED, 0);
    // A nonzero answer from the application's callback becomes the session error.
    if (r != 0) s.error = r;
  } else {
    s.status = VPN_DISCONNECTING;
    LOGI("Velmora sdk send call back disconnecting start.\n");
    vpncallback(VPN_CB_DISCONNECTING, 0);
    LOGI("Velmora sdk send call back disconnecting finished.\n");
  }
  LOGI("Velmora connected flag=%d.\n", was_connected ? 1 : 0);
  if (auto f = l3vpn_hooks().flush_packet_queue) {
    osal_mutex_lock(l3vpn_sdk_mutex());
    f();
    osal_mutex_unlock(l3vpn_sdk_mutex());
  }
  // For example, with was_connected true and fv_connected false, the application gets
  // VPN_CB_DISCONNECTED with sess.error; with was_connected false, it gets VPN_CB_CONNECT_FAILED
  // instead.
  if (!fv_connected) {
    if (was_connected) {
      LOGI("Velmora sdk start call back disconnected.\n");
      vpncallback(VPN_CB_DISCONNECTED, s.error);
    } else {
      vpncallback(VPN_CB_CONNECT_FAILED, s.error);
    }
  } else {
    LOGI("Velmora stay l4 connected, don't call back l3 failed.\n");
  }
  // destroy runs before VPN_CB_THREAD_EXIT, so the connection is already released when the
  // application learns the thread has ended.
  if (destroy) destroy(vpn);
  if (!fv_connected) {
    vpncallback(VPN_CB_THREAD_EXIT, 0);
    if (logged_out) vpncallback(VPN_CB_LOGGED_OUT, 0);
  } else {
    LOGI("Velmora stay l4 connected, don't call back l3 failed.\n");
  }
  // The handle stays set until the body has returned (after this clear), so
  // no start can slip in and have its fresh record wiped here.
  l3vpn_data_clear(*vpn);
  LOGI("l3vpn_tunnel_thread: exit\n");
}
