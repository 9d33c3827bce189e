// The configuration exchange: the open request and its reply, then the
// common and network request/reply pairs.
#include "config/get_config.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "http/http_text.h"
#include "l3vpn.h"
#include "log.h"
#include "text_util.h"
#include "vpn_errors.h"

using namespace velmora::cfg;

namespace {
// Reads the reply to the open request: the head up to its blank line, then
// a Content-Length body if any. Nothing after the reply is taken from the
// stream: the head is peeked and only its own bytes are consumed (a byte at
// a time on streams that cannot peek).
int read_reply_head(cfg_stream& io, std::string& out) {
  constexpr std::size_t kMax = 65534;
  constexpr std::string_view kEnd = "\r\n\r\n";
  out.clear();
  auto ended = [&] { return out.size() >= 4 && out.compare(out.size() - 4, 4, kEnd) == 0; };
  while (out.size() < kMax && !ended()) {
    char buf[4096];
    std::size_t want = std::min(sizeof buf, kMax - out.size());
    int k = io.peek_some(buf, want);
    if (k == -2) {
      k = io.read_some(buf, 1);
      if (io.stop_requested()) return ERR_INTERRUPTED;
      if (k < 0) return ERR_SSL_READ;
      if (k == 0) return ERR_SOCKET_CLOSE;
      out += buf[0];
      continue;
    }
    if (io.stop_requested()) return ERR_INTERRUPTED;
    if (k < 0) return ERR_SSL_READ;
    if (k == 0) return ERR_SOCKET_CLOSE;
    // Where the blank line ends, counting the tail already taken.
    std::size_t tail = std::min<std::size_t>(out.size(), 3);
    std::string window = out.substr(out.size() - tail) + std::string(buf, static_cast<std::size_t>(k));
    std::size_t at = window.find(kEnd);
    std::size_t take = at == std::string::npos ? static_cast<std::size_t>(k) : at + 4 - tail;
    std::size_t from = out.size();
    out.resize(from + take);
    if (cfg_read_full(io, out.data() + from, take) != static_cast<int>(take))
      return io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
  }
  if (!ended()) return ERR_BUFFER_TOO_SMALL;
  std::uint64_t clen = 0;
  // The header name in any case, and only as a header of its own.
  const auto length = velmora::http_content_length(out, clen);
  if (length == velmora::ContentLength::INVALID || clen > CFG_SECTION_MAX) return ERR_SSL_READ;
  if (out.size() + clen > kMax) {
    char tmp[256];
    while (clen > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(clen, sizeof tmp));
      if (cfg_read_full(io, tmp, k) != static_cast<int>(k))
        return io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
      clen -= k;
    }
    return ERR_BUFFER_TOO_SMALL;
  }
  std::size_t at = out.size();
  out.resize(at + clen);
  if (clen && cfg_read_full(io, out.data() + at, clen) != static_cast<int>(clen))
    return io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
  return 0;
}

int stopped(gw_config_session& s) {
  s.error = ERR_INTERRUPTED;
  return ERR_INTERRUPTED;
}

// Reads a reply head of the wanted type; 0 with its length, or the code.
int read_head(cfg_stream& io, gw_config_session& s, std::uint8_t want, std::uint32_t& len) {
  std::uint8_t h[CFG_HEAD_LEN];
  if (cfg_read_full(io, h, sizeof h) != static_cast<int>(sizeof h)) {
    if (io.stop_requested()) return stopped(s);
    if (want == CFG_COMMON_REPLY) LOGE("get_gw_config: failed to get common config head\n");
    else LOGE("get_gw_config: failed to get network config response head: %d\n", -1);
    return ERR_SSL_READ;
  }
  if (h[0] != want) {
    if (want == CFG_COMMON_REPLY) LOGE("get_gw_config: invalid common config response, msg type: %d\n", h[0]);
    else LOGE("get_gw_config: invalid network config response, msg type: %d\n", h[0]);
    return ERR_L3VPN_GET_CONFIG;
  }
  len = le32(h + 12);
  return 0;
}
}  // namespace

namespace {

constexpr unsigned kDefaultHttpsPort = 443;  // the Host header leaves it out

// Sends the open request, logged whole or with the cookie left out.
int send_open_request(cfg_stream& io, gw_config_session& s) {
  std::string req = build_tunnel_request(s);
  if (s.print_request) {
    LOGI("open tunnel req: [%s]\n", req.c_str());
  } else {
    std::string cid = velmora::header_safe(s.clientid);
    LOGI(
        "open tunnel req: GET %s/vpntunnel HTTP/1.1\r\nHost: %s:%u\r\nCookie len: %d\r\n"
        "x-devtype: %d\r\nappid: RAZIRE\r\nclientid: %s\r\ncpuid: %s\r\nhostname: %s\r\n"
        "PAYLOAD-IP-VERSION: 6\n",
        "/prx/000/http/localhost", velmora::header_safe(s.host).c_str(), s.port, static_cast<int>(s.cookie.size()),
        VPN_DEVICE_TYPE, cid.c_str(), cid.c_str(), velmora::header_safe(s.devname).c_str());
  }
  if (io.write_all(req.data(), req.size()) < 1) {
    LOGE("get_gw_config: failed to write to ssl tunnel to open tunnel\n");
    return ERR_SSL_WRITE;
  }
  if (io.stop_requested()) return stopped(s);
  return 0;
}

// Reads the reply to the open request; its status line says which body form
// follows (s.json_form).
int read_open_reply(cfg_stream& io, gw_config_session& s) {
  std::string reply;
  if (int e = read_reply_head(io, reply)) {
    LOGE("get_gw_config: failed to recv response from gw\n");
    if (e == ERR_INTERRUPTED) return stopped(s);
    return e;
  }
  auto starts = [&](const char* t) {
    std::size_t n = std::strlen(t);
    return reply.size() >= n && strncasecmp(reply.c_str(), t, n) == 0;
  };
  if (starts("HTTP/1.1 302 Redirect")) {
    LOGE("get_gw_config: invalid response [%s]\n", reply.c_str());
    return ERR_SESSION_INVALID;
  } else if (starts("HTTP/1.1 200 OK")) {
    s.json_form = false;
  } else if (starts("HTTP/1.1 201 OK")) {
    s.json_form = true;
    LOGI("get_gw_config: response is json protocol\n");
  } else {
    LOGE("get_gw_config: response is invalid:\n[%s]\n", reply.c_str());
    return ERR_L3VPN_GET_CONFIG;
  }
  return 0;
}

// Sends a request, reads the reply head of the wanted type and its body in
// the form in use. 0 or the code that ends the exchange.
int request_and_read(cfg_reader& r, gw_config_session& s, const std::uint8_t* req, std::size_t req_len,
                     std::uint8_t want, const char* send_fail_log) {
  cfg_stream& io = r.io;
  if (io.write_all(req, req_len) < 1) {
    LOGE("%s", send_fail_log);
    return ERR_SSL_WRITE;
  }
  if (io.stop_requested()) return stopped(s);
  std::uint32_t len = 0;
  if (int e = read_head(io, s, want, len)) return e;
  int rc;
  if (want == CFG_COMMON_REPLY) rc = s.json_form ? read_common_body_json(r, len) : read_common_body_packed(r);
  else rc = s.json_form ? read_net_body_json(r, len) : read_net_body_packed(r);
  if (rc == ERR_INTERRUPTED || io.stop_requested()) return stopped(s);
  return rc;
}

// The network request: the local adapter addresses, leaving out the
// previous connection's tunnel address (which cfg then forgets).
void build_net_request(gw_config_session& s, l3vpn_config& cfg,
                       std::uint8_t (&t)[CFG_HEAD_LEN + CFG_NET_REQUEST_BODY_LEN]) {
  t[0] = CFG_NET_REQUEST;
  put_le32(t + 12, CFG_NET_REQUEST_BODY_LEN);
  std::uint32_t leave_out = 0;
  std::uint32_t slots[CFG_LOCAL_SLOTS] = {};
  if (cfg.client_ipv4) {
    quad q(cfg.client_ipv4);
    LOGI("get_gw_config: current virtual ip is %d.%d.%d.%d, must ignore it.\n", QUAD(q));
    leave_out = cfg.client_ipv4;
    cfg.client_ipv4 = 0;
    if (s.wg_state && (*s.wg_state == TUNNEL_MODE_WG || *s.wg_state == TUNNEL_MODE_WG_FALLBACK)) {
      *s.wg_state = TUNNEL_MODE_WG;
      // The integer 1 as the second slot, written little-endian like the
      // other integers of the body; the addresses collected next start at
      // the first slot and overwrite it when there are two or more.
      std::uint8_t one[4] = {1, 0, 0, 0};
      std::memcpy(&slots[1], one, 4);
    }
  }
  int n = s.collect ? s.collect(slots, CFG_LOCAL_SLOTS, leave_out) : 0;
  n = std::clamp(n, 0, CFG_LOCAL_SLOTS);
  put_le32(t + CFG_HEAD_LEN, static_cast<std::uint32_t>(n));
  std::memcpy(t + CFG_HEAD_LEN + 4, slots, sizeof slots);
}

}  // namespace

std::string build_tunnel_request(const gw_config_session& s) {
  std::string host = velmora::header_safe(s.host);
  std::string req = "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: " + host;
  if (s.port != kDefaultHttpsPort) req += ":" + std::to_string(s.port);
  req += "\r\nCookie: VOStandalone=true;" + velmora::header_safe(s.cookie) + "\r\n";
  req += "x-devtype: " + std::to_string(VPN_DEVICE_TYPE) + "\r\n";
  req += "appid: RAZIRE\r\n";
  std::string cid = velmora::header_safe(s.clientid);
  req += "clientid: " + cid + "\r\ncpuid: " + cid + "\r\n";
  req += "hostname: " + velmora::header_safe(s.devname) + "\r\n";
  req += "PAYLOAD-IP-VERSION: 6\r\n\r\n";
  return req;
}

int get_gw_config(cfg_stream& io, gw_config_session& s, l3vpn_config& cfg) {
  LOGI("get_gw_l3vpn_config start...\n");
  s.json_form = false;
  if (int e = send_open_request(io, s)) return e;
  if (int e = read_open_reply(io, s)) return e;

  cfg_reader r{io, cfg, s.gw_ipv4, s.gw_ipv6, 0};
  std::uint8_t p[CFG_HEAD_LEN] = {CFG_COMMON_REQUEST};
  if (int e = request_and_read(r, s, p, sizeof p, CFG_COMMON_REPLY,
                               "get_gw_config: failed to send common config request\n"))
    return e;
  std::uint8_t t[CFG_HEAD_LEN + CFG_NET_REQUEST_BODY_LEN] = {};
  build_net_request(s, cfg, t);
  if (int e = request_and_read(r, s, t, sizeof t, CFG_NET_REPLY,
                               "get_gw_config: failed to send netwrok config request\n"))
    return e;

  apply_dns_overrides(cfg, s.custom_dns);
  return 0;
}
