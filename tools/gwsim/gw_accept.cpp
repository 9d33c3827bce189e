// Accepting clients: the TLS handshake, the request loop of one connection,
// and the two ways a connection ends.
#include "gw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_text.h"

namespace gwsim {

namespace {

// Applies the same limit to blocking receives and sends, so reads and writes on a stalled client
// return with an error after that many seconds instead of holding the connection thread.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Runs until stopping_ is set, polling the listening socket together with stop_fd_ so a stop can
// wake the wait; each accepted socket gets its own Conn and a thread that runs serve.
void GwServer::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    // The one-second timeout makes the loop recheck stopping_ and call reap at least once a
    // second, even with no traffic.
    int r = poll(p, 2, 1000);
    reap(false);
    // Only EINTR is retried; any other poll error ends the accept loop.
    if (r < 0 && errno != EINTR) {
      GWERR("poll on the listener failed: %s", strerror(errno));
      break;
    }
    if (stopping_) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // A failed accept gives an empty UniqueFd, and the loop goes back to polling.
    UniqueFd fd(accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC));
    if (!fd) continue;
    // For an address family other than IPv4 or IPv6, the peer is logged as "?:0".
    char host[INET6_ADDRSTRLEN] = "?";
    int pport = 0;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      pport = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      pport = ntohs(a->sin6_port);
    }
    std::string peer = std::string(host) + ":" + std::to_string(pport);
    ++n_conn_;
    // Takes one unit from refuse_connect_ only while it is above zero; compare_exchange_weak
    // reloads left when it fails, so concurrent changes are retried. Example: with 2 pending, this
    // connection sees left 2, stores 1, is dropped, and logs 1 more to refuse.
    int left = refuse_connect_.load();
    while (left > 0 && !refuse_connect_.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      GWLOG("%s: connection refused on demand (%d more to refuse)", peer.c_str(), left - 1);
      continue;  // closed by UniqueFd
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeouts(fd.get(), kIdleTimeoutS);
    // The thread lambda holds its own copy of the shared_ptr, so the Conn lives until serve
    // returns even if conns_ drops its entry.
    auto c = std::make_shared<Conn>();
    c->fd = std::move(fd);
    c->peer = peer;
    c->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The lock covers both the push and the thread start, so code that takes conns_mu_ always
    // finds c->th already assigned.
    std::lock_guard<std::mutex> lk(conns_mu_);
    conns_.push_back(c);
    c->th = std::thread([this, c] {
      serve(c);
      // done is set only after serve has returned.
      c->done = true;
    });
  }
}

// The client may send a marker ClientHello record before its real one: 82
// bytes, record length 77, a session id of 32 bytes 0xFF. It is not part of
// the TLS handshake; take it off the socket and remember that it came.
bool GwServer::skip_marker_hello(Conn& c) {
  static const std::uint8_t head[] = {0x16, 0x03, 0x01, 0x00, 0x4D, 0x01};
  std::uint8_t buf[82];
  // Returns true once the next bytes are known not to be a marker (they stay unread for the
  // handshake) or a whole marker has been consumed. Returns false on close, on error, on stop, or
  // after ten seconds without a decision.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!stopping_ && Clock::now() < deadline) {
    pollfd p{c.fd.get(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    // MSG_PEEK leaves the bytes in the socket, so a real ClientHello still reaches SSL_accept
    // intact.
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return false;
    // Compares only as many bytes as have arrived, at most the six of head; any difference means a
    // normal hello.
    if (std::memcmp(buf, head, std::size_t(n) < sizeof head ? std::size_t(n) : sizeof head) != 0) return true;
    // A matching prefix shorter than the full 82 bytes is peeked again until the rest arrives.
    if (std::size_t(n) < sizeof buf) {
      if (n < ssize_t(sizeof head)) continue;
      sleep_ms(10);
      continue;
    }
    // Byte 43 holds the session id length, which must be 32, and bytes 44 to 75 must all be 0xFF.
    bool marker = buf[43] == 0x20;
    for (int i = 44; i < 76 && marker; ++i) marker = buf[i] == 0xFF;
    if (!marker) return true;
    // Now reads the 82 bytes for real; a short read counts as failure.
    if (recv(c.fd.get(), buf, sizeof buf, 0) != ssize_t(sizeof buf)) return false;
    c.marker_hello = true;
    GWLOG("%s: marker hello received", c.peer.c_str());
    return true;
  }
  return false;
}

// The delay applies even when silent_ drops the answer, so a silent server still stalls each
// answer. A short write is only logged, and the caller carries on.
void GwServer::answer(Conn& c, const std::string& text) {
  int d = delay_ms_.load();
  if (d > 0) sleep_ms(d);
  if (silent_) return;
  if (SSL_write(c.ssl.get(), text.data(), int(text.size())) != int(text.size()))
    GWLOG("%s: write failed: %s", c.peer.c_str(), ssl_errors().c_str());
}

// Runs on the connection's own thread: the marker check, then the TLS handshake, then an HTTP
// request loop. A request that switches to a tunnel leaves the loop, and the connection is handed
// to one of three tunnel paths.
void GwServer::serve(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  if (!skip_marker_hello(c)) {
    GWLOG("%s: closed before the TLS handshake", c.peer.c_str());
    return;
  }
  c.ssl.reset(SSL_new(ctx_.get()));
  if (!c.ssl) {
    GWERR("%s: SSL_new failed: %s", c.peer.c_str(), ssl_errors().c_str());
    return;
  }
  SSL_set_fd(c.ssl.get(), c.fd.get());
  if (SSL_accept(c.ssl.get()) != 1) {
    GWLOG("%s: TLS handshake failed: %s", c.peer.c_str(), ssl_errors().c_str());
    return;
  }
  // The get0 call returns a borrowed pointer, which is not freed here; without a client
  // certificate, subject stays empty.
  X509* peer_cert = SSL_get0_peer_certificate(c.ssl.get());
  char subject[256] = "";
  if (peer_cert) X509_NAME_oneline(X509_get_subject_name(peer_cert), subject, sizeof subject);
  GWLOG("%s: TLS up (%s, %s)%s%s", c.peer.c_str(), SSL_get_version(c.ssl.get()), SSL_get_cipher_name(c.ssl.get()),
        peer_cert ? ", client certificate " : "", subject);

  char tmp[16384];
  bool tunnel = false;
  while (!stopping_ && !c.close_req) {
    // One request: the head, then the body by Content-Length.
    std::size_t end;
    for (;;) {
      end = c.inbuf.find("\r\n\r\n");
      if (end <= kMaxHead) break;  // npos (no end yet) is past the bound too
      // Reached when no terminator lies within kMaxHead bytes. The request is rejected only once
      // more than kMaxHead bytes are buffered; otherwise more data is read.
      if (c.inbuf.size() > kMaxHead) {
        GWLOG("%s: request head too long", c.peer.c_str());
        answer(c, http_answer("431 Request Header Fields Too Large", {"Connection: close"}, "header too long\n",
                              "text/plain"));
        linger_close(c);
        return;
      }
      int n = SSL_read(c.ssl.get(), tmp, sizeof tmp);
      if (n <= 0) {
        if (!c.inbuf.empty()) GWLOG("%s: connection ended inside a request", c.peer.c_str());
        else GWLOG("%s: connection closed", c.peer.c_str());
        return;
      }
      // Bytes past the head, such as a body or a pipelined request, stay in inbuf for the steps
      // below.
      c.inbuf.append(tmp, std::size_t(n));
    }
    HttpRequest req;
    std::size_t body_len = 0;
    HeadResult hr = parse_request_head(std::string_view(c.inbuf).substr(0, end), req, body_len);
    if (hr != HeadResult::Ok) {
      GWLOG("%s: malformed request: %s", c.peer.c_str(), printable(c.inbuf.substr(0, end)).c_str());
      answer(c, http_answer(hr == HeadResult::BadLength ? "413 Payload Too Large" : "400 Bad Request",
                            {"Connection: close"}, "bad request\n", "text/plain"));
      linger_close(c);
      return;
    }
    // Removes the head and its four-byte blank-line terminator, so inbuf starts at the body.
    c.inbuf.erase(0, end + 4);
    while (c.inbuf.size() < body_len) {
      int n = SSL_read(c.ssl.get(), tmp, sizeof tmp);
      if (n <= 0) {
        GWLOG("%s: connection ended inside a request body", c.peer.c_str());
        return;
      }
      c.inbuf.append(tmp, std::size_t(n));
    }
    // Anything after body_len bytes stays in inbuf as the start of the next request.
    req.body = c.inbuf.substr(0, body_len);
    c.inbuf.erase(0, body_len);
    // handle_request ends the connection by returning false and asks for a tunnel by setting
    // tunnel.
    if (!handle_request(c, req, tunnel)) return;
    if (tunnel) break;
  }
  // Only a tunnel request made while not stopping goes further. tcs takes precedence over l4, and
  // the default path needs a successful config_exchange before data_phase, which receives the
  // shared_ptr rather than the reference.
  if (!tunnel || stopping_) return;
  if (c.tcs) {
    tcs_loop(c);
    return;
  }
  if (c.l4) {
    l4_loop(c);
    return;
  }
  if (!config_exchange(c)) return;
  data_phase(cp);
}

void GwServer::linger_close(Conn& c) {
  // Close after an error answer without resetting the connection under the
  // answer: stop sending, then read (and drop) what the client still sends.
  SSL_shutdown(c.ssl.get());
  shutdown(c.fd.get(), SHUT_WR);
  char tmp[4096];
  // The drain lasts at most one second and stops early when the client closes or a receive fails.
  auto end = Clock::now() + std::chrono::seconds(1);
  while (!stopping_ && Clock::now() < end) {
    pollfd p{c.fd.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (recv(c.fd.get(), tmp, sizeof tmp, MSG_DONTWAIT) <= 0) break;
  }
}

void GwServer::abrupt_close(Conn& c) {
  // No TLS close: the peer sees the TCP connection end under it.
  shutdown(c.fd.get(), SHUT_RDWR);
  // close_req makes serve's request loop stop at its next check.
  c.close_req = true;
}

}  // namespace gwsim
