// The speed tunnel: the offer, datagrams in and datagrams out.
#include "gw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_text.h"
#include "gw_wire.h"

namespace gwsim {

void GwServer::offer_speed_tunnel(Conn& c) {
  close_speed_tunnel(c, nullptr);
  sockaddr_in a{};
  socklen_t al = sizeof a;
  if (getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&a), &al) != 0 || a.sin_family != AF_INET) {
    GWLOG("%s: speed tunnel needs an IPv4 connection; not offered", c.peer.c_str());
    return;
  }
  a.sin_port = 0;
  UniqueFd u(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!u || bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    GWLOG("%s: cannot open the speed tunnel socket: %s", c.peer.c_str(), strerror(errno));
    return;
  }
  std::uint16_t port = ntohs(a.sin_port);
  std::string payload;
  {
    std::lock_guard<std::mutex> lk(c.udp_mu);
    c.core_id = std::uint8_t(cfg_.speed_core_id);
    c.pad_len = std::size_t(cfg_.speed_pad_len);
    if (c.pad_len && RAND_bytes(c.pad, int(c.pad_len)) != 1)
      for (std::size_t i = 0; i < c.pad_len; ++i) c.pad[i] = std::uint8_t(i * 7 + 1);
    c.udp = std::move(u);
    c.udp_open = false;
    payload.assign(reinterpret_cast<const char*>(c.pad), c.pad_len);
  }
  std::string offer = tnp_packet(TNP_SPEED_TUNNEL, c.core_id, port, payload);
  send_to_client(c, offer.data(), offer.size());
  GWLOG("%s: speed tunnel offered on UDP port %u, core id %u, pad %zu bytes", c.peer.c_str(), port, c.core_id,
        c.pad_len);
}

void GwServer::close_speed_tunnel(Conn& c, const char* why) {
  std::lock_guard<std::mutex> lk(c.udp_mu);
  if (!c.udp) return;
  c.udp.reset();
  c.udp_open = false;
  if (why) GWLOG("%s: speed tunnel closed: %s", c.peer.c_str(), why);
}

// A datagram from the client: [prefix] then the open request, or one packet
// (scrambled when the client asked for it).
void GwServer::speed_datagram(Conn& c, std::uint8_t* d, std::size_t n, const sockaddr_storage& from,
                              socklen_t fl) {
  if (c.core_id) {
    if (n < 4 || d[0] != c.core_id) {
      GWLOG("%s: speed datagram without our core id prefix, dropped", c.peer.c_str());
      return;
    }
    std::uint8_t b1 = std::uint8_t((n - 4 + 12) / 8), b2 = std::uint8_t(n > 7 ? d[4] ^ d[7] : 0);
    if (d[1] != b1 || d[2] != b2 || d[3] != std::uint8_t(d[1] ^ d[2])) {
      GWLOG("%s: speed datagram prefix %02x %02x %02x %02x does not check (want %02x %02x %02x %02x), dropped",
            c.peer.c_str(), d[0], d[1], d[2], d[3], c.core_id, b1, b2, std::uint8_t(b1 ^ b2));
      return;
    }
    d += 4;
    n -= 4;
  }
  if (!c.udp_open) {
    // The open request: 36-character client id, encryption flag, dispatch rule.
    if (n < 38) {
      GWLOG("%s: short speed tunnel open request (%zu bytes), dropped", c.peer.c_str(), n);
      return;
    }
    std::string id = printable(std::string_view(reinterpret_cast<const char*>(d), 36));
    std::string rest(reinterpret_cast<const char*>(d) + 36, n - 36);
    {
      std::lock_guard<std::mutex> lk(c.udp_mu);
      if (!c.udp || connect(c.udp.get(), reinterpret_cast<const sockaddr*>(&from), fl) != 0) return;
      c.udp_enc = rest[0] == '1';
      if (send(c.udp.get(), "200 OK", 6, 0) != 6) {
        GWLOG("%s: cannot answer the speed tunnel open request: %s", c.peer.c_str(), strerror(errno));
        return;
      }
      c.udp_open = true;
    }
    GWLOG("%s: speed tunnel open for client %s (%s, dispatch rule %s)", c.peer.c_str(), id.c_str(),
          c.udp_enc ? "scrambled" : "plain", printable(rest.substr(1), 8).c_str());
    return;
  }
  if (c.udp_enc)
    for (std::size_t i = 0; i < n && i < c.pad_len; ++i) d[i] ^= c.pad[i];
  long len = frame_length(d, n);
  if (len <= 0 || std::size_t(len) > n) {
    GWLOG("%s: speed datagram of %zu bytes holds no whole packet, dropped", c.peer.c_str(), n);
    return;
  }
  if (is_control(d)) handle_control_packet(c, d, std::size_t(len), true);
  else deliver(c, d, std::size_t(len), true);
}

bool GwServer::send_speed(Conn& c, std::uint8_t* p, std::size_t len) {
  if (silent_) return true;
  std::lock_guard<std::mutex> lk(c.udp_mu);
  if (!c.udp || !c.udp_open) return false;
  if (c.udp_enc)
    for (std::size_t i = 0; i < len && i < c.pad_len; ++i) p[i] ^= c.pad[i];
  return send(c.udp.get(), p, len, MSG_DONTWAIT) == ssize_t(len);
}

}  // namespace gwsim
