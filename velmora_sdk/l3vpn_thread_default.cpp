// The tunnel-thread body used until the tunnel engine is built in: it has no
// way to reach a gateway yet, so every connection attempt fails.
#include <mutex>

#include "l3vpn_data.h"
#include "log.h"

void l3vpn_tunnel_thread_body(l3vpn_data* vpn) {
  l3vpn_session& s = vpn->sess;
  // The stop request is not cleared here: the start cleared it, and a stop
  // made before this thread got going must still count.
  s.speed_tunnel_failed = 0;
  {
    std::lock_guard<std::mutex> g(l3vpn_text_mutex());
    LOGI("vpn tunnel thread start, valid string:(%s), host:%s, domain:%s\n", s.valid_string, s.host,
         s.domain);
  }
  s.status = VPN_CONNECTING;
  vpncallback(VPN_CB_CONNECTING, 0);
  int err = s.manually_stop ? ERR_INTERRUPTED : ERR_SOCKET_CONNECT;
  if (err != ERR_INTERRUPTED) LOGE("connect to VPN server failed, error: %d\n", err);
  s.error = err;
  l3vpn_thread_finish(vpn, s.status != VPN_CONNECTING, false, false);
}
