// Tunnel wire protocol: framing, control packets, speed tunnel formats.
#include "tunnel/tnp.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "login_records.h"
#include "text_util.h"
#include "vpn_errors.h"

namespace {

// Big-endian reads, the byte order of the length, command and value fields.
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// Payload bytes of a control packet: the length field less the header,
// never more than what was delivered.
std::size_t payload_len(std::span<const std::uint8_t> pkt) {
  // Example: with a 30-byte packet whose length field says 40, the length becomes 30, so the
  // payload is 30 − TNP_HEADER_LEN. A length field below the header size gives 0.
  if (pkt.size() < TNP_HEADER_LEN) return 0;
  std::size_t len = std::min<std::size_t>(be16(pkt.data() + 2), pkt.size());
  return len < TNP_HEADER_LEN ? 0 : len - TNP_HEADER_LEN;
}

}  // namespace

// ---- Framing --------------------------------------------------------------

tnp_frame_info tnp_frame_peek(std::span<const std::uint8_t> data) {
  if (data.size() < TNP_HEADER_LEN) return {tnp_frame::need_more, 0, false};
  const std::uint8_t* p = data.data();
  std::size_t len;
  // A first nibble of 6 reads the packet as IPv6: a 40-byte fixed header plus the payload length
  // in bytes 4–5. Any other packet carries its total length in bytes 2–3.
  if ((p[0] >> 4) == 6) {
    len = 40 + std::size_t(be16(p + 4));
  } else {
    len = be16(p + 2);
  }
  // A runt would be read as a header past its own end, and a length of 0
  // never advances: either way the stream is out of step for good.
  if (len < TNP_HEADER_LEN || len > TNP_REASSEMBLY_SIZE) return {tnp_frame::error, 0, false};
  if (len > data.size()) return {tnp_frame::need_more, 0, false};
  return {tnp_frame::packet, len, tnp_is_control(p)};
}

// ---- Control packets ------------------------------------------------------

bool tnp_parse_header(std::span<const std::uint8_t> pkt, tnp_header& h) {
  if (pkt.size() < TNP_HEADER_LEN) return false;
  const std::uint8_t* p = pkt.data();
  h.length = be16(p + 2);
  h.command = be16(p + 12);
  // The parameter is read little-endian, matching tnp_build, and core_id is its low byte alone.
  h.param = std::uint16_t(p[14] | p[15] << 8);
  h.core_id = p[14];
  h.value = be32(p + 16);
  return true;
}

void tnp_build(std::uint8_t (&out)[TNP_HEADER_LEN], std::uint16_t command, std::uint16_t param,
               std::uint32_t value) {
  std::memset(out, 0, sizeof out);
  out[0] = 0x45;
  out[3] = TNP_HEADER_LEN;
  out[9] = TNP_MARKER;
  out[12] = std::uint8_t(command >> 8);
  out[13] = std::uint8_t(command);
  out[14] = std::uint8_t(param);  // little-endian, whatever the host
  out[15] = std::uint8_t(param >> 8);
  out[16] = std::uint8_t(value >> 24);
  out[17] = std::uint8_t(value >> 16);
  out[18] = std::uint8_t(value >> 8);
  out[19] = std::uint8_t(value);
}

void tnp_build_keep_alive(std::uint8_t (&out)[TNP_HEADER_LEN], int param) {
  tnp_build(out, TNP_KEEP_ALIVE, param > 0 ? std::uint16_t(param) : 0, 0);
}

void tnp_build_speed_request(std::uint8_t (&out)[TNP_SPEED_REQUEST_LEN], std::string_view clientid) {
  std::uint8_t h[TNP_HEADER_LEN];
  tnp_build(h, TNP_SPEED_TUNNEL, 0, 0);
  std::memset(out, 0, sizeof out);
  // Only the first 16 header bytes are kept; the client id starts at offset 16, where the header's
  // value field would be. Bytes 2–3 are rewritten with the request's own length.
  std::memcpy(out, h, 16);
  out[2] = 0;
  out[3] = TNP_SPEED_REQUEST_LEN;
  // At most TNP_CLIENTID_LEN bytes are copied, and the rest of out stays zero.
  std::memcpy(out + 16, clientid.data(), std::min(clientid.size(), TNP_CLIENTID_LEN));
}

bool tnp_parse_speed_offer(std::span<const std::uint8_t> pkt, tnp_speed_offer& offer) {
  tnp_header h;
  if (!tnp_parse_header(pkt, h)) return false;
  offer.port = std::uint16_t(h.value);
  offer.core_id = h.core_id;
  std::memset(offer.pad, 0, sizeof offer.pad);
  // The payload is capped at the pad size, and shorter payloads leave the tail zero. The DTLS
  // marker is searched within these pad bytes and counts only with a non-zero core id.
  std::size_t n = std::min(payload_len(pkt), TNP_PAD_SIZE);
  std::memcpy(offer.pad, pkt.data() + TNP_HEADER_LEN, n);
  offer.pad_len = std::uint16_t(n);
  static constexpr std::string_view kDtls = "DTLS SPEED TUNNEL";
  std::string_view payload(reinterpret_cast<const char*>(offer.pad), n);
  offer.dtls = offer.core_id != 0 && payload.find(kDtls) != std::string_view::npos;
  return true;
}

namespace {
// Kill reasons of TNP_GW_KILL_TUNNEL.
constexpr std::uint32_t kKillLoggedInElsewhere = 1;
constexpr std::uint32_t kKillSessionInvalid = 2;  // from a Kestrel server
constexpr std::uint32_t kKillSessionExpired = 3;  // from a GW device
constexpr std::uint32_t kKillLogout = 8;          // from a GW device
constexpr std::uint32_t kKillWgUnavailable = 15;  // from a GW device
// The server types the kill reasons depend on.
constexpr auto kKestrel = static_cast<std::uint32_t>(velmora::SERVER_TYPE_KESTREL);
constexpr auto kGwDevice = static_cast<std::uint32_t>(velmora::SERVER_TYPE_GW);
// The WireGuard client's status when it is connected.
constexpr int kWgStatusConnected = 10;
}  // namespace

tnp_kill_result tnp_kill_reason(std::uint32_t reason, std::uint32_t server_type, int (*wg_status)(void*),
                                void* ctx) {
  // Reason 1 is taken from any server type; every other known reason needs its matching type. For
  // example, reason 3 from a Kestrel server falls through to the unknown-reason result.
  if (reason == kKillLoggedInElsewhere) {
    LOGE("TNP_GW_KILL_TUNNEL: user login again, current session will be terminated.\n");
    return {ERR_LOGGED_IN_ELSEWHERE, TNP_STOP_KEEP_SESSION, false};
  }
  if (reason == kKillSessionInvalid && server_type == kKestrel) {
    LOGE("TNP_GW_KILL_TUNNEL: session is invalid!\n");
    return {ERR_SESSION_TIMEOUT, 0, false};
  }
  if (reason == kKillSessionExpired && server_type == kGwDevice) {
    LOGE("TNP_GW_KILL_TUNNEL: session has expired!\n");
    return {ERR_SESSION_TIMEOUT, 0, false};
  }
  if (reason == kKillLogout && server_type == kGwDevice) {
    LOGE("TNP_GW_KILL_TUNNEL: session logout.\n");
    return {ERR_SESSION_INVALID, 0, false};
  }
  if (reason == kKillWgUnavailable && server_type == kGwDevice) {
    int st = wg_status ? wg_status(ctx) : 0;
    LOGW(
        "TNP_GW_KILL_TUNNEL: wireguard is not available, gw send restart VPN command to client, "
        "client wg status: %d\n",
        st);
    // When WireGuard is not connected, the result is error 0 with no flags, so the kill is
    // ignored.
    if (st == kWgStatusConnected) return {ERR_WG_TUNNEL_SWITCH, 0, true};
    return {0, 0, false};
  }
  LOGE("TNP_GW_KILL_TUNNEL: disconnect VPN, unknown reason %d\n", static_cast<int>(reason));
  return {ERR_SESSION_INVALID, 0, false};
}

bool tnp_parse_info(std::span<const std::uint8_t> pkt, char (&token)[TNP_VLTOKEN_SIZE]) {
  LOGI("received TNP_VPN_GET_INFO packet\n");
  if (pkt.size() < TNP_HEADER_LEN) return false;
  LOGI("TNP_VPN_GET_INFO: package len:[%d]\n", static_cast<int>(be16(pkt.data() + 2)));
  // The payload is capped at TNP_INFO_MAX and copied into a terminated buffer, so it can be logged
  // and parsed within its length.
  std::size_t n = std::min(payload_len(pkt), TNP_INFO_MAX);
  LOGI("TNP_VPN_GET_INFO: data len:[%d]\n", static_cast<int>(n));
  if (n == 0) return false;
  char text[TNP_INFO_MAX + 1];
  std::memcpy(text, pkt.data() + TNP_HEADER_LEN, n);
  text[n] = '\0';
  LOGI("data: [%s]\n", text);
  const char* end = nullptr;
  cJSON* doc = cJSON_ParseWithLengthOpts(text, n, &end, 0);
  if (!doc) {
    LOGE("get_vpn_info: failed to parse from g_chVLTokenL3, error: %s\n", end ? end : "");
    return false;
  }
  bool got = false;
  const cJSON* v = cJSON_IsObject(doc) ? cJSON_GetObjectItem(doc, "vltoken") : nullptr;
  if (!cJSON_IsNumber(v)) {
    LOGW("can not get vltoken\n");
  } else {
    double d = v->valuedouble;
    // Converting a double outside long long's range is undefined behaviour, so values from −2^63
    // up to but not including 2^63 are the only ones cast. A NaN or infinity is rejected the same
    // way.
    if (std::isfinite(d) && d < 9223372036854775808.0 && d >= -9223372036854775808.0) {
      long long t = static_cast<long long>(d);
      LOGI("Get_VL_Token:%lld\n", t);
      // A token of 0 counts as no token, and the caller's buffer is left untouched.
      if (t != 0) {
        std::snprintf(token, sizeof token, "%lld", t);
        LOGI("g_chVLTokenL3:%s\n", token);
        got = true;
      }
    }
  }
  cJSON_Delete(doc);
  return got;
}

namespace {
// This adapts the sink to the plain function pointer that tnp_kill_reason takes, with the sink
// passed through ctx.
int wg_status_of(void* ctx) { return static_cast<tnp_control_sink*>(ctx)->wg_status(); }
}  // namespace

int handle_tnp_packet(std::span<const std::uint8_t> pkt, tnp_channel ch, tnp_control_sink& sink) {
  tnp_header h;
  // Packets shorter than a header are ignored with 0, as are all commands except a kill.
  if (!tnp_parse_header(pkt, h)) return 0;
  switch (h.command) {
    case TNP_KEEP_ALIVE:
      LOGD("Received keep alive packet from L3 %s Tunnel, send: %d, recv:0, interval:0\n",
           ch == tnp_channel::speed ? "Speed" : "TCP", static_cast<int>(sink.keepalives_sent()));
      return 0;
    case TNP_GW_KILL_TUNNEL: {
      tnp_kill_result k = tnp_kill_reason(h.value, sink.server_type(), wg_status_of, &sink);
      // The stop flags and the WireGuard fall-back are applied before the error is returned, so
      // they take effect even when the error is 0.
      if (k.stop_flags) sink.add_stop_flags(k.stop_flags);
      if (k.wg_fallback) sink.enter_wg_fallback();
      return k.error;
    }
    case TNP_SPEED_TUNNEL: {
      tnp_speed_offer offer{};
      // The result is not checked because the offer parse can only fail on a packet shorter than
      // the header, and the parse above has already ruled that out.
      tnp_parse_speed_offer(pkt, offer);
      LOGI("speed tunnel port: [%d]\n", offer.port);
      LOGI("speed tunnel coreid: [%d]\n", offer.core_id);
      if (offer.dtls) LOGI("This is DTLS tunnel\n");
      else LOGI("This is UDP tunnel, start to do start_udp_open_thread\n");
      sink.speed_offer(offer);
      return 0;
    }
    case TNP_SWITCH_TUNNEL:
      LOGI("received switch tunnel response.\n");
      return 0;
    case TNP_VPN_GET_INFO: {
      char token[TNP_VLTOKEN_SIZE];
      if (tnp_parse_info(pkt, token)) sink.vltoken(token);
      return 0;
    }
    default:
      LOGW("received unknown tnp control packet, cmd=%d, len:%d, reserved:%d\n", h.command, h.length, h.param);
      return 0;
  }
}

// ---- Senders --------------------------------------------------------------

namespace {
int send_packet(tnp_writer& w, const std::uint8_t* p, std::size_t n) {
  // A short write is a failure. A complete write while a stop is requested returns
  // ERR_INTERRUPTED, even though the packet went out.
  if (w.write_packet(p, n) != static_cast<int>(n)) return ERR_SSL_WRITE;
  if (w.stop_requested()) return ERR_INTERRUPTED;
  return 0;
}
}  // namespace

int send_tcp_tunnel_keep_alive(tnp_writer& w, int param) {
  std::uint8_t p[TNP_HEADER_LEN];
  tnp_build_keep_alive(p, param);
  int rc = send_packet(w, p, sizeof p);
  if (rc == ERR_SSL_WRITE) LOGE("send tcp tunnel keep alive failed.\n");
  return rc;
}

int send_tnp_get_info(tnp_writer& w) {
  std::uint8_t p[TNP_HEADER_LEN];
  tnp_build(p, TNP_VPN_GET_INFO, 0, 0);
  int rc = send_packet(w, p, sizeof p);
  if (rc == 0) LOGI("get_vl_token success.\n");
  else LOGE("get_vl_token failed.\n");
  return rc;
}

int send_speed_tunnel_request(tnp_writer& w, std::string_view clientid) {
  std::uint8_t p[TNP_SPEED_REQUEST_LEN];
  tnp_build_speed_request(p, clientid);
  std::string cid(clientid.substr(0, TNP_CLIENTID_LEN));
  LOGI("open speed tunnel, send clientid: [%s]\n", cid.c_str());
  int rc = send_packet(w, p, sizeof p);
  if (rc == ERR_SSL_WRITE) LOGE("failed to send clientid to server, error %d\n", w.last_error());
  return rc;
}

int send_close_speed_tunnel(tnp_writer& w) {
  std::uint8_t p[TNP_HEADER_LEN];
  tnp_build(p, TNP_SWITCH_TUNNEL, 0, 0);
  LOGI("speed tunnel will be closed, switch to ssl tunnel.\n");
  int rc = send_packet(w, p, sizeof p);
  if (rc == ERR_SSL_WRITE) LOGE("send close speed tunnel packet failed.\n");
  return rc;
}

// ---- Speed tunnel datagrams -------------------------------------------------

std::size_t tnp_speed_open_request(char* out, std::size_t cap, std::string_view clientid, int encryption,
                                   int dispatch_rule) {
  std::string cid(clientid.substr(0, TNP_CLIENTID_LEN));
  // For example, client id "abc", encryption 1 and rule 3 give "abc13" and a return of 5. Output
  // that is truncated by cap returns 0.
  int n = std::snprintf(out, cap, "%s%d%d", cid.c_str(), encryption, dispatch_rule);
  if (n < 0 || static_cast<std::size_t>(n) >= cap) return 0;
  return static_cast<std::size_t>(n);
}

bool tnp_speed_open_accepted(std::string_view answer, bool dtls) {
  // DTLS accepts any answer containing the text, so "200 OK\n" passes. Plain UDP needs the exact
  // six characters.
  if (dtls) return answer.find("200 OK") != std::string_view::npos;
  return answer == "200 OK";
}

std::size_t tnp_speed_datagram(std::span<const std::uint8_t> pkt, const std::uint8_t* pad, bool encrypt,
                               std::uint8_t core_id, std::span<std::uint8_t> out) {
  std::size_t pre = core_id ? 4 : 0;
  // The output needs room for the packet plus the 4-byte prefix when there is a core id: a
  // 100-byte packet needs 104, and less returns 0.
  if (out.size() < pkt.size() + pre) return 0;
  std::uint8_t* body = out.data() + pre;
  std::size_t n = pkt.size();
  if (n) std::memcpy(body, pkt.data(), n);
  if (encrypt && pad) {
    std::size_t k = std::min(n, TNP_PAD_SIZE);
    for (std::size_t i = 0; i < k; ++i) body[i] ^= pad[i];
  }
  if (core_id) {
    out[0] = core_id;
    // This is the same prefix as the channel's own sends, computed over the body after scrambling.
    out[1] = std::uint8_t((n + 12) / 8);
    out[2] = n >= 4 ? std::uint8_t(body[0] ^ body[3]) : 0;
    out[3] = std::uint8_t(out[1] ^ out[2]);
  }
  return n + pre;
}

void tnp_speed_unscramble(std::span<std::uint8_t> data, const std::uint8_t* pad) {
  if (!pad) return;
  std::size_t k = std::min(data.size(), TNP_PAD_SIZE);
  // XOR with the same pad undoes tnp_speed_datagram's scrambling over the same first TNP_PAD_SIZE
  // bytes.
  for (std::size_t i = 0; i < k; ++i) data[i] ^= pad[i];
}
