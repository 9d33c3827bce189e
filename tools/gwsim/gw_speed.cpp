// The speed tunnel: the offer, the open request and its answer (with the
// answer faults), datagrams or DTLS records in and out, and the close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_server.h"
#include "gw_text.h"
#include "gw_wire.h"

namespace gwsim {

namespace {

// Sent as the offer's payload instead of the pad bytes when the speed tunnel runs over DTLS, so
// the client learns it must handshake first.
constexpr std::string_view kDtlsOffer = "DTLS SPEED TUNNEL";
// Caps how many datagrams or records one readable call takes before returning; anything left waits
// for the next call.
constexpr int kReadBatch = 64;

// Numeric text of an IPv4 or IPv6 sender; any other family, such as a zero-filled address, gives
// "?".
std::string addr_text(const sockaddr_storage& a) {
  char t[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, t, sizeof t);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, t, sizeof t);
  return t;
}

}  // namespace

// Any earlier speed tunnel is dropped quietly first, so a repeated offer replaces its socket. The
// new UDP socket binds to the same local IPv4 address the client reached over TLS, with port 0 so
// the kernel picks the port, which is read back with getsockname and put into the offer.
void GwServer::offer_speed_tunnel(Conn& c) {
  close_speed_tunnel(c, nullptr, false);
  sockaddr_in a{};
  socklen_t al = sizeof a;
  if (getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&a), &al) != 0 || a.sin_family != AF_INET) {
    GWLOG("%s: speed tunnel needs an IPv4 connection; not offered", c.peer.c_str());
    return;
  }
  // The address stays the one the client already reaches; only the port is left to the kernel.
  a.sin_port = 0;
  UniqueFd u(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!u || bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    GWLOG("%s: cannot open the speed tunnel socket: %s", c.peer.c_str(), strerror(errno));
    return;
  }
  std::uint16_t port = ntohs(a.sin_port);
  std::string payload;
  const bool dtls = cfg_.speed_dtls && dtls_ctx_;
  {
    std::lock_guard lk(c.udp_mu);
    c.udp_dtls = dtls;
    // A configured core id wins; otherwise DTLS gets 1 and plain UDP 0, and 0 means datagrams
    // carry no 4-byte prefix. Example: speed_core_id 0 with DTLS off gives 0.
    c.core_id = std::uint8_t(cfg_.speed_core_id ? cfg_.speed_core_id : dtls ? 1 : 0);
    // The pad is the XOR key for scrambled datagrams and travels to the client in the offer; DTLS
    // needs none.
    c.pad_len = dtls ? 0 : std::size_t(cfg_.speed_pad_len);
    // If the random source fails, the pad falls back to the fixed pattern 1, 8, 15, ... (i * 7 +
    // 1).
    if (c.pad_len && RAND_bytes(c.pad, int(c.pad_len)) != 1)
      for (std::size_t i = 0; i < c.pad_len; ++i) c.pad[i] = std::uint8_t(i * 7 + 1);
    c.udp = std::move(u);
    // The tunnel stays closed until an open request is answered with success.
    c.udp_open = false;
    if (dtls) payload = kDtlsOffer;
    else payload.assign(reinterpret_cast<const char*>(c.pad), c.pad_len);
  }
  std::string offer = tnp_packet(TNP_SPEED_TUNNEL, c.core_id, port, payload);
  send_to_client(c, offer.data(), offer.size());
  if (dtls) GWLOG("%s: DTLS speed tunnel offered on UDP port %u, core id %u", c.peer.c_str(), port, c.core_id);
  else
    GWLOG("%s: speed tunnel offered on UDP port %u, core id %u, pad %zu bytes", c.peer.c_str(), port, c.core_id,
          c.pad_len);
}

// Does nothing once the socket is gone. The client is told only when the tunnel was open; the
// error queue is cleared so anything SSL_shutdown queued does not appear in a later ssl_errors()
// report.
void GwServer::close_speed_tunnel(Conn& c, const char* why, bool tell) {
  std::lock_guard lk(c.udp_mu);
  if (!c.udp) return;
  if (tell && c.udp_open) {
    if (c.dtls) SSL_shutdown(c.dtls.get());  // a close_notify
    else if (send(c.udp.get(), "", 0, MSG_DONTWAIT) != 0) GWLOG("%s: empty datagram not sent", c.peer.c_str());
  }
  c.dtls.reset();
  ERR_clear_error();
  c.dtls_up = false;
  c.udp.reset();
  c.udp_open = false;
  if (why) GWLOG("%s: speed tunnel closed: %s", c.peer.c_str(), why);
}

// The descriptor is fetched under udp_mu on every round, so a close between two datagrams ends the
// loop.
void GwServer::speed_readable(Conn& c, std::vector<std::uint8_t>& dgram) {
  if (c.udp_dtls) {
    dtls_readable(c, dgram);
    return;
  }
  for (int i = 0; i < kReadBatch; ++i) {
    int fd;
    {
      std::lock_guard lk(c.udp_mu);
      fd = c.udp.get();
    }
    if (fd < 0) return;
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    // A datagram larger than dgram is cut to its size; n is then the cut length.
    ssize_t n = recvfrom(fd, dgram.data(), dgram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    // No more datagrams waiting (EAGAIN) or any error ends the batch.
    if (n < 0) return;
    speed_datagram(c, dgram.data(), std::size_t(n), from, fl);
  }
}

// A datagram from the client: [prefix] then the open request, or one or
// more packets (scrambled when the client asked for it).
void GwServer::speed_datagram(Conn& c, std::uint8_t* d, std::size_t n, const sockaddr_storage& from,
                              socklen_t fl) {
  // Prefix layout: core id, (payload length + 12) / 8, payload byte 0 XOR payload byte 3 (0 when
  // fewer than 4 payload bytes), then byte 1 XOR byte 2. Example: 44 bytes in all gives 40 of
  // payload and b1 = 52 / 8 = 6.
  if (c.core_id) {
    if (n < 4 || d[0] != c.core_id) {
      ++n_speed_drop_;
      GWLOG("%s: speed datagram without our core id prefix, dropped", c.peer.c_str());
      return;
    }
    std::uint8_t b1 = std::uint8_t((n - 4 + 12) / 8), b2 = std::uint8_t(n > 7 ? d[4] ^ d[7] : 0);
    if (d[1] != b1 || d[2] != b2 || d[3] != std::uint8_t(d[1] ^ d[2])) {
      ++n_speed_drop_;
      GWLOG("%s: speed datagram prefix %02x %02x %02x %02x does not check (want %02x %02x %02x %02x), dropped",
            c.peer.c_str(), d[0], d[1], d[2], d[3], c.core_id, b1, b2, std::uint8_t(b1 ^ b2));
      return;
    }
    d += 4;
    n -= 4;
  }
  // Before the tunnel is open, every datagram is read as an open request.
  if (!c.udp_open) {
    speed_open_request(c, d, n, from, fl);
    return;
  }
  // Only the first pad_len bytes are XORed; with a 16-byte pad and a 100-byte datagram, bytes 16
  // to 99 are left as they came.
  if (c.udp_enc)
    for (std::size_t i = 0; i < n && i < c.pad_len; ++i) d[i] ^= c.pad[i];
  speed_packet(c, d, n);
}

// The open request: 36-character client id, encryption flag, dispatch rule.
void GwServer::speed_open_request(Conn& c, const std::uint8_t* d, std::size_t n, const sockaddr_storage& from,
                                  socklen_t fl) {
  // 36 bytes of client id, one encryption flag and at least one byte of dispatch rule, so rest[0]
  // and rest.substr(1) below are in range.
  if (n < 38) {
    ++n_speed_drop_;
    GWLOG("%s: short speed tunnel open request (%zu bytes), dropped", c.peer.c_str(), n);
    return;
  }
  std::string id = printable(std::string_view(reinterpret_cast<const char*>(d), 36));
  std::string rest(reinterpret_cast<const char*>(d) + 36, n - 36);
  const auto kind = SpeedAnswer(speed_answer_.load());
  std::lock_guard lk(c.udp_mu);
  // The tunnel may have been closed since the datagram was read.
  if (!c.udp) return;
  if (c.dtls) {
    // Inside DTLS the answer only has to contain "200 OK".
    if (kind == SpeedAnswer::None || kind == SpeedAnswer::Other) {
      GWLOG("%s: DTLS speed tunnel open request from client %s left unanswered", c.peer.c_str(), id.c_str());
      return;
    }
    const std::string answer = kind == SpeedAnswer::Bad ? "500 NO" : cfg_.dtls_answer;
    if (SSL_write(c.dtls.get(), answer.data(), int(answer.size())) != int(answer.size())) {
      ERR_clear_error();
      GWLOG("%s: cannot answer the DTLS open request", c.peer.c_str());
      return;
    }
    // Records are protected by DTLS itself, so no scrambling is used.
    c.udp_enc = false;
    c.udp_open = kind == SpeedAnswer::Ok;
    if (c.udp_open) ++n_speed_open_;
    GWLOG("%s: DTLS speed tunnel open request from client %s answered \"%s\"", c.peer.c_str(), id.c_str(),
          printable(answer).c_str());
    return;
  }
  switch (kind) {
    case SpeedAnswer::None:
      GWLOG("%s: speed tunnel open request from %s left unanswered", c.peer.c_str(), addr_text(from).c_str());
      return;
    // Answers with a trailing line end, but neither connects nor opens, so the client's next
    // datagram is again taken as an open request.
    case SpeedAnswer::Bad:
      if (sendto(c.udp.get(), "200 OK\r\n", 8, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from), fl) != 8)
        GWLOG("%s: cannot answer the speed tunnel open request: %s", c.peer.c_str(), strerror(errno));
      GWLOG("%s: speed tunnel open request answered \"200 OK\\r\\n\"", c.peer.c_str());
      return;
    // The fresh socket keeps port 0, so the kernel picks it; the tunnel is not opened.
    case SpeedAnswer::Other: {
      // From another socket, and from another address when one is given.
      sockaddr_in src{};
      src.sin_family = AF_INET;
      if (cfg_.speed_other_addr.empty() || inet_pton(AF_INET, cfg_.speed_other_addr.c_str(), &src.sin_addr) != 1)
        inet_pton(AF_INET, cfg_.listen_addr.c_str(), &src.sin_addr);
      UniqueFd o(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!o || bind(o.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          sendto(o.get(), "200 OK", 6, 0, reinterpret_cast<const sockaddr*>(&from), fl) != 6)
        GWLOG("%s: cannot answer from another socket: %s", c.peer.c_str(), strerror(errno));
      else GWLOG("%s: speed tunnel open request answered from %s", c.peer.c_str(), cfg_.speed_other_addr.c_str());
      return;
    }
    case SpeedAnswer::Ok:
      break;
  }
  // Connecting pins the socket to this client: later sends need no address and the kernel passes
  // on only datagrams from it. On failure nothing is answered.
  if (connect(c.udp.get(), reinterpret_cast<const sockaddr*>(&from), fl) != 0) return;
  // Flag '1' asks for scrambled datagrams in both directions.
  c.udp_enc = rest[0] == '1';
  if (send(c.udp.get(), "200 OK", 6, 0) != 6) {
    GWLOG("%s: cannot answer the speed tunnel open request: %s", c.peer.c_str(), strerror(errno));
    return;
  }
  c.udp_open = true;
  ++n_speed_open_;
  GWLOG("%s: speed tunnel open for client %s (%s, dispatch rule %s)", c.peer.c_str(), id.c_str(),
        c.udp_enc ? "scrambled" : "plain", printable(rest.substr(1), 8).c_str());
}

// The packets of one datagram or record (descrambled already).
void GwServer::speed_packet(Conn& c, std::uint8_t* d, std::size_t n) {
  // Splits a datagram or record into the frames frame_length reports: control frames go to
  // handle_control_packet, the rest are counted and delivered. A frame shorter than the header or
  // running past the end stops the walk; whole frames before it are still handled. Example: 100
  // bytes holding frames of 40 and 50 handles both and drops the last 10.
  std::size_t off = 0;
  while (n - off >= kTnpHeader) {
    long len = frame_length(d + off, n - off);
    if (len < long(kTnpHeader) || std::size_t(len) > n - off) break;
    std::uint8_t* p = d + off;
    if (is_control(p)) {
      handle_control_packet(c, p, std::size_t(len), true);
    } else {
      ++n_speed_in_;
      deliver(c, p, std::size_t(len), true);
    }
    off += std::size_t(len);
  }
  if (off != n) {
    ++n_speed_drop_;
    GWLOG("%s: speed datagram of %zu bytes holds %zu bytes that are no whole packet, dropped", c.peer.c_str(), n,
          n - off);
  }
}

// Runs entirely under udp_mu, so a close cannot pull the DTLS object away mid-read.
void GwServer::dtls_readable(Conn& c, std::vector<std::uint8_t>& dgram) {
  std::lock_guard lk(c.udp_mu);
  if (!c.udp) return;
  // Only before the handshake completes: every waiting datagram is read and counted as dropped,
  // while an established channel carries on.
  if (refuse_dtls_ && !c.dtls_up) {
    // Swallow the handshake: the client's handshake times out.
    while (recv(c.udp.get(), dgram.data(), dgram.size(), MSG_DONTWAIT) >= 0) ++n_speed_drop_;
    GWLOG("%s: DTLS handshake datagram refused", c.peer.c_str());
    return;
  }
  // The first byte is only peeked, so the sender is learnt and the socket connected to it while
  // the whole datagram stays queued for the handshake to read.
  if (!c.dtls) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    if (recvfrom(c.udp.get(), dgram.data(), 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl) <
            0 ||
        connect(c.udp.get(), reinterpret_cast<const sockaddr*>(&from), fl) != 0)
      return;
    SslPtr s(SSL_new(dtls_ctx_.get()));
    // BIO_NOCLOSE leaves the socket owned by c.udp; the BIO never closes it.
    BIO* bio = s ? BIO_new_dgram(c.udp.get(), BIO_NOCLOSE) : nullptr;
    if (!bio) {
      GWLOG("%s: cannot create the DTLS connection: %s", c.peer.c_str(), ssl_errors().c_str());
      return;
    }
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &from);
    SSL_set_bio(s.get(), bio, bio);
    SSL_set_accept_state(s.get());
    // The MTU is fixed at 1400 instead of being asked of the socket.
    SSL_set_options(s.get(), SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(s.get(), 1400);
    c.dtls = std::move(s);
    GWLOG("%s: DTLS handshake from %s", c.peer.c_str(), addr_text(from).c_str());
  }
  // The handshake advances one step per readable call; WANT_READ or WANT_WRITE waits for the next
  // datagram. A hard failure drops the DTLS object while keeping the socket, so the next datagram
  // starts a new handshake.
  if (!c.dtls_up) {
    int r = SSL_do_handshake(c.dtls.get());
    if (r == 1) {
      c.dtls_up = true;
      GWLOG("%s: DTLS handshake done (%s)", c.peer.c_str(), SSL_get_version(c.dtls.get()));
    } else {
      int e = SSL_get_error(c.dtls.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        GWLOG("%s: DTLS handshake failed: %s", c.peer.c_str(), ssl_errors().c_str());
        c.dtls.reset();
        c.udp_open = false;
      }
      ERR_clear_error();
      return;
    }
  }
  // c.dtls is tested each round because a failed read resets it.
  for (int i = 0; i < kReadBatch && c.dtls; ++i) {
    int n = SSL_read(c.dtls.get(), dgram.data(), int(dgram.size()));
    if (n <= 0) {
      int e = SSL_get_error(c.dtls.get(), n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      // Any error other than WANT_READ or WANT_WRITE, a close_notify included, ends the channel;
      // the socket stays, so the client can handshake again.
      GWLOG("%s: DTLS channel ended by the client", c.peer.c_str());
      c.dtls.reset();
      c.dtls_up = false;
      c.udp_open = false;
      return;
    }
    // The DTLS branch of speed_open_request never reads the sender, hence the empty address and
    // zero length.
    if (!c.udp_open) {
      sockaddr_storage none{};
      speed_open_request(c, dgram.data(), std::size_t(n), none, 0);
    } else {
      speed_packet(c, dgram.data(), std::size_t(n));
    }
  }
}

// Both silent faults report success while sending nothing; false means no open tunnel or a hard
// send error. Only IP packets, not control frames, count as sent.
bool GwServer::send_speed(Conn& c, std::uint8_t* p, std::size_t len) {
  if (silent_ || speed_silent_) return true;
  const bool ip = len >= kTnpHeader && !is_control(p);
  std::lock_guard lk(c.udp_mu);
  if (!c.udp || !c.udp_open) return false;
  bool ok;
  if (c.dtls) {
    int w = SSL_write(c.dtls.get(), p, int(len));
    // WANT_WRITE counts as success: the record is lost and the caller is not told.
    ok = w == int(len) || (w <= 0 && SSL_get_error(c.dtls.get(), w) == SSL_ERROR_WANT_WRITE);
    ERR_clear_error();
  } else {
    if (c.udp_enc)
      for (std::size_t i = 0; i < len && i < c.pad_len; ++i) p[i] ^= c.pad[i];
    ssize_t w = send(c.udp.get(), p, len, MSG_DONTWAIT);
    // A full socket buffer (EAGAIN, ENOBUFS) counts as sent, as a datagram lost on the way would.
    ok = w == ssize_t(len) || (w < 0 && (errno == EAGAIN || errno == ENOBUFS));
  }
  if (ok && ip) ++n_speed_out_;
  return ok;
}

}  // namespace gwsim
