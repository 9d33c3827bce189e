// The tunnel once it runs: the stream loop of one connection, TNP control
// packets, and IP packets between clients and the TUN device.
#include "gw_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_text.h"
#include "gw_wire.h"

namespace gwsim {

namespace {

// Computes the Internet one's-complement checksum over big-endian 16-bit words. An odd last byte
// is padded with a zero low byte, and carries are folded back in. For example, a sum of 0x1A2B3
// folds to 0xA2B3 + 0x1 = 0xA2B4, and the result is ~0xA2B4 = 0x5D4B.
std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

// Used only for log text; every reason not listed here prints as "other".
const char* kill_reason_text(int r) {
  switch (r) {
    case 1:
      return "logged in elsewhere";
    case 2:
      return "session invalid";
    case 3:
      return "session expired";
    case 8:
      return "session logout";
    case 15:
      return "wireguard not available";
    default:
      return "other";
  }
}

}  // namespace

// Writes the whole buffer under ssl_mu, then releases the lock while it waits on the socket, so
// the tunnel loop's reads can go on. WANT_WRITE and WANT_READ are retried in 100 ms polls for at
// most 5 s. Any other error, stopping_, close_req or the deadline gives false and clears the
// OpenSSL error queue. With the silent fault nothing is sent, yet the result is true.
bool GwServer::send_to_client(Conn& c, const void* data, std::size_t len, bool flush) {
  if (silent_) return true;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int r, e;
    {
      std::lock_guard<std::mutex> lk(c.ssl_mu);
      r = SSL_write(c.ssl.get(), data, int(len));
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), r);
    }
    // With the buffering BIO installed, a finished SSL_write may still sit in the buffer; flush
    // makes success also require that the buffer reached the socket.
    if (r > 0) return !flush || flush_client(c);
    if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || stopping_ || c.close_req ||
        Clock::now() > deadline) {
      ERR_clear_error();
      return false;
    }
    pollfd p{c.fd.get(), short(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    poll(&p, 1, 100);
  }
}

// Returns true at once when there is no buffering BIO or nothing is pending. A flush that must be
// retried waits for POLLOUT under the same 5 s deadline and stop tests as send_to_client.
bool GwServer::flush_client(Conn& c) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(c.ssl_mu);
      if (!c.sendbuf || BIO_wpending(c.sendbuf) == 0 || BIO_flush(c.sendbuf) > 0) return true;
      if (!BIO_should_retry(c.sendbuf)) {
        ERR_clear_error();
        return false;
      }
    }
    if (stopping_ || c.close_req || Clock::now() > deadline) return false;
    pollfd p{c.fd.get(), POLLOUT, 0};
    poll(&p, 1, 100);
  }
}

// Puts the tunnel's client addresses on the routes the TUN loop uses; a
// newer tunnel with the same address takes it over.
void GwServer::route_tunnel(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  std::unique_lock<std::shared_mutex> lk(route_mu_);
  // An IPv4 address of 0 means the tunnel has none, so it is never routed.
  if (c.client_ipv4 && routes_.count(c.client_ipv4))
    GWLOG("%s: %s was routed to another tunnel; this one takes it over", c.peer.c_str(),
          ipv4_text(c.client_ipv4).c_str());
  // A newer tunnel replaces the map entry. The older tunnel's unroute_tunnel then leaves the entry
  // alone because it no longer owns it.
  if (c.client_ipv4) routes_[c.client_ipv4] = cp;
  if (c.has_ipv6) {
    // Removing any entry with the same address first keeps at most one IPv6 route per address.
    std::erase_if(routes6_, [&](const auto& r) { return r.first == c.client_ipv6; });
    routes6_.emplace_back(c.client_ipv6, cp);
  }
  last_tunnel_ = cp;
}

// Takes the tunnel's routes away, unless another tunnel took them over.
void GwServer::unroute_tunnel(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  std::unique_lock<std::shared_mutex> lk(route_mu_);
  auto it = routes_.find(c.client_ipv4);
  // The entry is erased only while this connection still owns it, so a takeover by a newer tunnel
  // survives the old tunnel going down.
  if (it != routes_.end() && it->second == cp) routes_.erase(it);
  std::erase_if(routes6_, [&](const auto& r) { return r.second == cp; });
  if (last_tunnel_ == cp) last_tunnel_.reset();
}

// Sends the kill another thread asked for, if any.
void GwServer::send_pending_kill(Conn& c) {
  // exchange(-1) reads and clears the request in one step, so a kill asked for once is sent once;
  // -1 means no request. The kill counter goes up even when the send fails.
  int req = c.kill_req.exchange(-1);
  if (req >= 0) {
    std::uint8_t k[kTnpHeader];
    tnp_header(k, kTnpHeader, TNP_GW_KILL_TUNNEL, 0, std::uint32_t(req));
    ++n_kill_;
    send_to_client(c, k, sizeof k);
    GWLOG("%s: TNP_GW_KILL_TUNNEL sent, reason %d (%s)", c.peer.c_str(), req, kill_reason_text(req));
  }
}

// Caps the SSL reads in one batch so that the wake eventfd and the UDP socket are still polled
// while a client streams without pause.
constexpr int kReadsPerBatch = 64;

// Reads until the TLS library asks for the socket again, a batch at a time
// so the other descriptors are served too; backlog tells that the batch
// ended with records possibly left inside TLS. False when the tunnel ends
// (why says how).
bool GwServer::read_tls_batch(Conn& c, std::vector<std::uint8_t>& buf, std::size_t& fill, bool& backlog,
                              const char*& why) {
  backlog = false;
  for (int reads = 1;; ++reads) {
    int n, e;
    {
      std::lock_guard<std::mutex> lk(c.ssl_mu);
      n = SSL_read(c.ssl.get(), buf.data() + fill, int(kStreamBuf - fill));
      e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), n);
    }
    if (n <= 0) {
      // WANT_READ or WANT_WRITE means TLS has nothing more for now; the batch ends with backlog
      // false, so the loop waits on the socket again.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      why = e == SSL_ERROR_ZERO_RETURN ? "client closed the tunnel" : "client connection ended";
      ERR_clear_error();
      return false;
    }
    fill += std::size_t(n);
    if (!process_stream(c, buf.data(), fill)) {
      why = "framing error in the client's stream";
      return false;
    }
    // After 64 reads, read-ahead may have pulled bytes into TLS that poll on the socket will not
    // report, so backlog makes the loop read again without waiting.
    if (reads == kReadsPerBatch) {
      backlog = true;
      break;
    }
  }
  return true;
}

void GwServer::data_phase(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  // The socket becomes non-blocking so that SSL calls return WANT_* instead of blocking while
  // ssl_mu is held; send_to_client, flush_client and read_tls_batch depend on this.
  int fl = fcntl(c.fd.get(), F_GETFL);
  fcntl(c.fd.get(), F_SETFL, fl | O_NONBLOCK);
  {
    // One socket read takes every record that has arrived; the loop below
    // reads until the TLS library asks for the socket again.
    std::lock_guard<std::mutex> lk(c.ssl_mu);
    SSL_set_read_ahead(c.ssl.get(), 1);
    // Records are sealed into a send buffer and leave together (see
    // tun_loop); every other write flushes at once.
    BIO* next = SSL_get_wbio(c.ssl.get());
    // A buffering BIO is pushed in front of the socket BIO. BIO_up_ref keeps next alive, because
    // SSL_set0_wbio takes over the reference held for the old write BIO. If any step fails, the
    // plain socket BIO stays and c.sendbuf remains null, so flush_client has nothing to do.
    BIO* buf = next ? BIO_new(BIO_f_buffer()) : nullptr;
    if (buf && BIO_set_write_buffer_size(buf, 128 * 1024) > 0 && BIO_up_ref(next) == 1) {
      BIO_push(buf, next);
      SSL_set0_wbio(c.ssl.get(), buf);
      c.sendbuf = buf;
    } else if (buf) {
      BIO_free(buf);
    }
  }
  c.in_tunnel = true;
  ++n_tun_up_;
  ++n_tun_active_;
  // Routing is the step that lets packets from the TUN side reach this connection.
  route_tunnel(cp);
  GWLOG("%s: tunnel up for \"%s\"", c.peer.c_str(), c.user.c_str());

  std::vector<std::uint8_t> buf(kStreamBuf), dgram(kStreamBuf);
  std::size_t fill = 0;
  bool backlog = false;  // the last read batch may have left records inside TLS
  // Bytes read past the HTTP request during the earlier exchange already belong to the tunnel
  // stream; they are copied first, at most kStreamBuf of them.
  if (!c.inbuf.empty()) {
    fill = c.inbuf.size() < kStreamBuf ? c.inbuf.size() : kStreamBuf;
    std::memcpy(buf.data(), c.inbuf.data(), fill);
    c.inbuf.clear();
  }
  const FaultConfig& f = cfg_.faults;
  auto up_at = Clock::now();
  // A negative kill_after_s or close_after_s turns that timer off. For example, with kill_after_s
  // 10, once 10 s have passed kill_req is set to kill_reason and the loop restarts at once.
  bool kill_done = f.kill_after_s < 0, close_done = f.close_after_s < 0;
  bool ok = fill == 0 || process_stream(c, buf.data(), fill);
  bool abrupt = false;
  const char* why = "client closed the tunnel";

  while (ok && !stopping_) {
    send_pending_kill(c);
    auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - up_at).count();
    // continue makes the next pass's send_pending_kill send the kill straight away instead of
    // after a poll.
    if (!kill_done && since >= f.kill_after_s) {
      kill_done = true;
      c.kill_req = f.kill_reason;
      continue;
    }
    if (!close_done && since >= f.close_after_s) {
      close_done = true;
      c.close_req = true;
    }
    // close_req can also be set from another thread, so it is tested on every pass and not only
    // when the timer fires.
    if (c.close_req) {
      abrupt = true;
      why = "closed abruptly on demand";
      break;
    }
    if (c.speed_close_req.exchange(false)) close_speed_tunnel(c, "closed on demand", true);
    int udp_fd;
    {
      // udp is read under udp_mu because another thread may change it. A negative value means no
      // speed tunnel, and then only two descriptors are polled.
      std::lock_guard lk(c.udp_mu);
      udp_fd = c.udp.get();
    }
    pollfd p[3] = {{c.fd.get(), POLLIN, 0}, {c.wake.get(), POLLIN, 0}, {udp_fd, POLLIN, 0}};
    // The 200 ms timeout keeps the timers and cross-thread requests checked several times a
    // second; backlog makes the poll return at once.
    int r = poll(p, udp_fd >= 0 ? 3 : 2, backlog ? 0 : 200);
    if (r < 0 && errno != EINTR) {
      why = "poll failed";
      break;
    }
    if (backlog) {
      // Records left inside the TLS library by the last batch.
      p[0].revents |= POLLIN;
      r = 1;
    }
    if (r <= 0) continue;
    // Draining the eventfd stops poll from returning immediately again; the request itself is read
    // from the atomic fields at the top of the loop.
    if (p[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t drained = read(c.wake.get(), &v, sizeof v);
    }
    if (udp_fd >= 0 && (p[2].revents & POLLIN)) speed_readable(c, dgram);
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ok = read_tls_batch(c, buf, fill, backlog, why);
  }

  // Routes are removed before anything else so that the TUN side stops picking this connection. A
  // TLS close_notify is sent only when the loop ended without a read or framing error, or because
  // the gateway is stopping.
  unroute_tunnel(cp);
  --n_tun_active_;
  c.in_tunnel = false;
  close_speed_tunnel(c, nullptr, false);
  if (abrupt) {
    abrupt_close(c);
  } else if (ok || stopping_) {
    std::lock_guard<std::mutex> lk(c.ssl_mu);
    SSL_shutdown(c.ssl.get());
  }
  GWLOG("%s: tunnel down: %s", c.peer.c_str(), stopping_ ? "gateway stopping" : why);
}

// Walks the whole packets at the start of buf, acts on each, keeps a partial
// one. False on a length that cannot be a packet.
bool GwServer::process_stream(Conn& c, std::uint8_t* buf, std::size_t& fill) {
  // For example, with fill 100 holding a 40-byte and a 50-byte packet followed by 10 bytes, both
  // packets are handled, the 10 bytes move to the front, and fill becomes 10. A zero length ends
  // the walk the same way a partial packet does.
  std::size_t off = 0;
  while (fill - off >= kTnpHeader) {
    long len = frame_length(buf + off, fill - off);
    // A length beyond kStreamBuf could never fit the buffer, so the stream is given up instead of
    // waited for.
    if (len < 0 || std::size_t(len) > kStreamBuf) {
      GWLOG("%s: bad packet length %ld at offset %zu", c.peer.c_str(), len, off);
      return false;
    }
    if (len == 0 || off + std::size_t(len) > fill) break;
    std::uint8_t* p = buf + off;
    if (is_control(p)) handle_control_packet(c, p, std::size_t(len), false);
    else deliver(c, p, std::size_t(len), false);
    off += std::size_t(len);
  }
  if (off) {
    std::memmove(buf, buf + off, fill - off);
    fill -= off;
  }
  return true;
}

void GwServer::handle_control_packet(Conn& c, const std::uint8_t* p, std::size_t len, bool speed) {
  std::uint16_t cmd = tnp_command(p);
  switch (cmd) {
    case TNP_KEEP_ALIVE: {
      ++n_keepalive_;
      if (speed) ++n_speed_ka_;
      bool reply = !no_keepalive_reply_;
      GWLOG("%s: keep-alive on the %s tunnel (parameter %u)%s", c.peer.c_str(), speed ? "speed" : "TLS",
            tnp_param(p), reply ? ", answered" : ", not answered");
      if (reply) {
        std::uint8_t k[kTnpHeader];
        // The answer carries this connection's core_id with parameter 0, and goes back on the same
        // channel the keep-alive arrived on.
        tnp_header(k, kTnpHeader, TNP_KEEP_ALIVE, c.core_id, 0);
        if (speed) send_speed(c, k, sizeof k);
        else send_to_client(c, k, sizeof k);
      }
      break;
    }
    case TNP_SPEED_TUNNEL: {
      // The client id is taken from bytes 16 to 51 when the packet holds at least 52 bytes, and
      // made printable for the log; otherwise it shows as "?".
      std::string id = len >= 52 ? printable(std::string_view(reinterpret_cast<const char*>(p) + 16, 36)) : "?";
      // No reply is sent when the speed tunnel is not allowed, so the client keeps using TLS.
      if (!cfg_.tunnel.allow_speed_tunnel) {
        GWLOG("%s: speed tunnel request from client %s: not allowed, traffic stays on TLS", c.peer.c_str(),
              id.c_str());
        break;
      }
      GWLOG("%s: speed tunnel request from client %s", c.peer.c_str(), id.c_str());
      offer_speed_tunnel(c);
      break;
    }
    case TNP_SWITCH_TUNNEL: {
      ++n_switch_;
      // The speed tunnel is closed before the answer goes out, so that replies sent after it use
      // TLS.
      close_speed_tunnel(c, "the client switched back to TLS", false);
      GWLOG("%s: switch tunnel request, answered", c.peer.c_str());
      std::uint8_t k[kTnpHeader];
      tnp_header(k, kTnpHeader, TNP_SWITCH_TUNNEL, 0, 0);
      send_to_client(c, k, sizeof k);
      break;
    }
    case TNP_VPN_GET_INFO: {
      std::string info = "{\"vltoken\":" + std::to_string(cfg_.vltoken) + ",\"user\":" + js_quote(c.user) + "}";
      std::string pkt = tnp_packet(TNP_VPN_GET_INFO, 0, 0, info);
      GWLOG("%s: info request, answered with vltoken %u", c.peer.c_str(), cfg_.vltoken);
      send_to_client(c, pkt.data(), pkt.size());
      break;
    }
    default:
      GWLOG("%s: unknown control packet, command %u, length %zu", c.peer.c_str(), cmd, len);
  }
}

void GwServer::deliver(Conn& c, std::uint8_t* p, std::size_t len, bool speed) {
  ++n_pkt_in_;
  // Only the version nibble is checked; anything other than 4 is logged as IPv6.
  bool v4 = (p[0] >> 4) == 4;
  GWVERBOSE("%s: %zu bytes from the client (IPv%d)", c.peer.c_str(), len, v4 ? 4 : 6);
  // With a TUN device, every packet is written unchanged. A short or failed write counts as a drop
  // and is not retried.
  if (tun_fd_) {
    if (write(tun_fd_.get(), p, len) != ssize_t(len)) {
      ++n_pkt_drop_;
      GWVERBOSE("%s: TUN write failed: %s", c.peer.c_str(), strerror(errno));
    }
    return;
  }
  // The header length comes from the IHL nibble in 32-bit words; for example, 0x45 gives 5 * 4 =
  // 20 bytes.
  std::size_t ihl = std::size_t(p[0] & 15) * 4;
  // Only an IPv4 ICMP (protocol 1) echo request (type 8) with a full 8-byte ICMP header is
  // answered; every other packet is counted as dropped.
  if (cfg_.echo && v4 && p[9] == 1 && ihl >= 20 && len >= ihl + 8 && p[ihl] == 8) {
    // ICMP echo request: answer it in place.
    std::uint8_t tmp[4];
    // The source address (bytes 12 to 15) and destination address (bytes 16 to 19) are swapped so
    // that the reply goes back to the sender.
    std::memcpy(tmp, p + 12, 4);
    std::memcpy(p + 12, p + 16, 4);
    std::memcpy(p + 16, tmp, 4);
    // The TTL is reset to 64, and the header checksum is zeroed before it is computed, as the
    // checksum must be.
    p[8] = 64;
    p[10] = p[11] = 0;
    std::uint16_t hs = ip_checksum(p, ihl);
    p[10] = std::uint8_t(hs >> 8);
    p[11] = std::uint8_t(hs);
    // Type 0 makes the packet an echo reply. Its checksum covers the ICMP part as the IP total
    // length field gives it.
    p[ihl] = 0;
    p[ihl + 2] = p[ihl + 3] = 0;
    std::size_t total = std::size_t(p[2] << 8 | p[3]);
    std::uint16_t cs = ip_checksum(p + ihl, total - ihl);
    p[ihl + 2] = std::uint8_t(cs >> 8);
    p[ihl + 3] = std::uint8_t(cs);
    // Counted as sent only when the send succeeds; the silent fault also counts as success.
    if (speed ? send_speed(c, p, total) : send_to_client(c, p, total)) ++n_pkt_out_;
    return;
  }
  ++n_pkt_drop_;
}

}  // namespace gwsim
