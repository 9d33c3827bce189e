// get_vpn_config: the configuration exchange on the session's TLS
// connection, with the result committed into l3vpn_data under its lock.
#include <arpa/inet.h>

#include <cstring>

#include "config/get_config.h"
#include "http/common.h"
#include "log.h"
#include "login_records.h"
#include "session/l3vpn_data.h"
#include "text_util.h"
#include "tunnel/traffic_counters.h"
#include "vpn_errors.h"

using velmora::field_view;

int get_vpn_config(l3vpn_data* vpn) {
  if (!vpn) return ERR_INVALID_PARAM;
  LOGI("get_vpn_config: dev_type: GW_VPN_DEVICE\n");
  l3vpn_session& sess = vpn->sess;

  gw_config_session s;
  s.host = std::string(field_view(sess.domain).empty() ? field_view(sess.host) : field_view(sess.domain));
  unsigned in_use = gw_port(sess);  // the port of the address connected to
  s.port = in_use ? in_use : static_cast<unsigned>(sess.port);
  s.clientid = std::string(field_view(sess.clientid));
  s.devname = std::string(field_view(sess.devname));
  s.print_request = request_printing_enabled();
  s.gw_ipv4 = sess.gw_address.sin_addr.s_addr;
  static const in6_addr any6{};
  if (std::memcmp(&sess.gw_address6.sin6_addr, &any6, sizeof any6) != 0) {
    char t[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &sess.gw_address6.sin6_addr, t, sizeof t)) s.gw_ipv6 = t;
  }
  {
    std::lock_guard<std::mutex> lk(l3vpn_text_mutex());
    s.cookie = std::string(field_view(sess.cookie));
    s.custom_dns = std::string(field_view(vpn->custom_dns));
  }
  int wg = g_tunnel_mode.load();
  s.wg_state = &wg;

  // The exchange fills a record of its own; readers on other threads keep
  // seeing the previous one until the new one is committed whole.
  l3vpn_config work{};
  {
    std::lock_guard<std::mutex> lk(l3vpn_config_mutex());
    work.client_ipv4 = vpn->config.client_ipv4;
  }
  // A dummy device's traffic is not counted.
  bool counted = sess.server_type != velmora::SERVER_TYPE_DUMMY;
  ssl_cfg_stream io(
      sess.ssl, [&sess] { return sess.manually_stop.load() != 0; },
      [counted](std::size_t n) {
        if (counted) traffic_count_sent(n);
      },
      [counted](std::size_t n) {
        if (counted) traffic_count_received(n);
      });
  int rc = get_gw_config(io, s, work);
  if (wg != g_tunnel_mode.load()) g_tunnel_mode.store(wg);
  if (s.error) sess.error.store(s.error);

  if (rc != 0) {
    // The previous record stays, with the address step 8 must leave out on
    // the next attempt.
    l3vpn_config_release(&work);
    return rc;
  }
  std::lock_guard<std::mutex> lk(l3vpn_config_mutex());
  l3vpn_config_release(&vpn->config);
  std::memcpy(static_cast<void*>(&vpn->config), &work, sizeof work);  // ownership moves
  return 0;
}
