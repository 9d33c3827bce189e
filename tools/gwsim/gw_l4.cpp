// The L4 session on the gateway's side: after the L4 tunnel request the
// connection carries 16-byte frames; each flow the client opens becomes a
// real TCP connection from this namespace, relayed both ways.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_server.h"

namespace gwsim {

namespace {

// Frame heads are 16 bytes, and a body announced longer than kBodyMax ends the session. Reads from
// TLS and from backends take up to kRelayChunk bytes.
constexpr std::size_t kHead = 16;
constexpr std::uint32_t kBodyMax = 65536;
constexpr std::size_t kRelayChunk = 16384;
// How long a flow's backend connect may wait.
constexpr int kConnectTimeoutMs = 5000;

// Action codes carried in byte 0 of a frame head.
enum : std::uint8_t {
  kReady = 5,
  kData = 6,
  kClose = 7,
  kOpen = 9,
  kTimeout = 11,
  kInvalid = 12,
  kKeepalive = 13,
  kStart = 15,
  kGetInfo = 31,
  kKilled = 92,
};

// A decoded frame head; addr stays in network order, as sockaddr_in needs it.
struct Head {
  std::uint8_t action = 0;
  std::uint32_t addr = 0;  // network order
  std::uint16_t port = 0;  // host order
  std::uint16_t key = 0;
  std::uint32_t len = 0;
};

std::string frame(const Head& h, std::string_view body = {}) {
  // Layout: byte 0 is the action and bytes 1 to 3 are zero. Bytes 4 to 7 hold the address reversed
  // from network order, so a.b.c.d goes out as d, c, b, a. The port (8, 9), key (10, 11) and
  // length (12 to 15) are big-endian.
  std::string f(kHead, '\0');
  const std::uint32_t a = ntohl(h.addr);
  f[0] = char(h.action);
  for (int i = 0; i < 4; ++i) f[std::size_t(4 + i)] = char(a >> (8 * i) & 0xFF);
  f[8] = char(h.port >> 8);
  f[9] = char(h.port & 0xFF);
  f[10] = char(h.key >> 8);
  f[11] = char(h.key & 0xFF);
  // A nonzero h.len overrides the body size, which lets a head announce a length with no body
  // after it.
  const std::uint32_t len = h.len ? h.len : std::uint32_t(body.size());
  for (int i = 0; i < 4; ++i) f[std::size_t(12 + i)] = char(len >> (8 * (3 - i)) & 0xFF);
  f.append(body);
  return f;
}

// The exact inverse of frame(); it needs at least 16 bytes in s.
Head parse(std::string_view s) {
  auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(s[i])); };
  Head h;
  h.action = std::uint8_t(u(0));
  h.addr = htonl(u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24);
  h.port = std::uint16_t(u(8) << 8 | u(9));
  h.key = std::uint16_t(u(10) << 8 | u(11));
  h.len = u(12) << 24 | u(13) << 16 | u(14) << 8 | u(15);
  return h;
}

std::string dotted(std::uint32_t net) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &net, b, sizeof b);
  return b;
}

// A TCP connection to addr:port from this namespace, or an empty descriptor.
UniqueFd connect_backend(std::uint32_t addr, std::uint16_t port) {
  // The socket is non-blocking, so connect usually returns EINPROGRESS. The wait for writability
  // is bounded by kConnectTimeoutMs, then SO_ERROR tells whether the connect succeeded. The socket
  // stays non-blocking for the relay.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, kConnectTimeoutMs) != 1) return UniqueFd();
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return UniqueFd();
  }
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// All of data to a backend, waiting for room (bounded).
bool send_backend(int fd, std::string_view data) {
  // send may write only part of the data, and the rest is retried. On EAGAIN, or a zero return, it
  // waits up to a second for room.
  std::size_t done = 0;
  int waits = 0;
  while (done < data.size()) {
    ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += std::size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    // waits grows only when a poll times out or fails, so the send gives up after 31 such waits,
    // about 31 seconds with no room.
    if (poll(&p, 1, 1000) <= 0 && ++waits > 30) return false;
  }
  return true;
}

struct Backend {
  UniqueFd fd;
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
};

}  // namespace

bool GwServer::l4_write(Conn& c, const std::string& f) {
  // ssl_mu serialises writes on this TLS connection; a partial write counts as failure.
  std::lock_guard<std::mutex> lk(c.ssl_mu);
  return SSL_write(c.ssl.get(), f.data(), int(f.size())) == int(f.size());
}

void GwServer::l4_loop(Conn& c) {
  ++n_l4_;
  c.in_l4 = true;
  GWLOG("%s: L4 session for \"%s\"", c.peer.c_str(), c.user.c_str());
  std::map<std::uint16_t, Backend> flows;
  // flows maps each client key to its backend; why holds the reason logged at the end.
  std::vector<char> tmp(kRelayChunk);
  const char* why = "connection closed";

  // Takes whole frames off c.inbuf; false when the session must end.
  auto take_frames = [&]() {
    // Frames are taken only when whole: a partial body stays in c.inbuf for the next read. An
    // oversize length ends the session at once.
    while (c.inbuf.size() >= kHead) {
      Head h = parse(c.inbuf);
      if (h.len > kBodyMax) {
        why = "frame too long";
        return false;
      }
      if (c.inbuf.size() < kHead + h.len) return true;
      std::string body = c.inbuf.substr(kHead, h.len);
      c.inbuf.erase(0, kHead + h.len);
      // By default, replies echo the frame's address, port and key.
      Head out;
      out.addr = h.addr;
      out.port = h.port;
      out.key = h.key;
      switch (h.action) {
        case kStart:
          GWLOG("%s: L4 start", c.peer.c_str());
          // Start and keepalive answer with an otherwise all-zero head of the same action.
          out = Head{};
          out.action = kStart;
          if (!l4_write(c, frame(out))) return false;
          break;
        case kKeepalive:
          ++n_l4_keepalive_;
          if (!no_keepalive_reply_) {
            out = Head{};
            out.action = kKeepalive;
            if (!l4_write(c, frame(out))) return false;
          }
          break;
        case kGetInfo: {
          out = Head{};
          out.action = kGetInfo;
          const std::string info = "{\"vltoken\":" + std::to_string(cfg_.l4_vltoken) + "}";
          if (!l4_write(c, frame(out, info))) return false;
          break;
        }
        case kOpen: {
          // The connect runs here, so the loop can stall for up to kConnectTimeoutMs. Success
          // answers kReady and failure kClose; an open flow with the same key is replaced.
          ++n_l4_flows_;
          UniqueFd fd = connect_backend(h.addr, h.port);
          GWLOG("%s: L4 flow %u to %s:%u %s", c.peer.c_str(), unsigned(h.key), dotted(h.addr).c_str(),
                unsigned(h.port), fd ? "ready" : "failed");
          out.action = fd ? kReady : kClose;
          if (fd) flows[h.key] = Backend{std::move(fd), h.addr, h.port};
          if (!l4_write(c, frame(out))) return false;
          break;
        }
        case kData: {
          n_l4_bytes_in_ += h.len;
          auto it = flows.find(h.key);
          // Data for an unknown key is dropped. A failed send to the backend drops the flow and
          // tells the client kClose.
          if (it == flows.end()) break;
          if (!send_backend(it->second.fd.get(), body)) {
            flows.erase(it);
            out.action = kClose;
            if (!l4_write(c, frame(out))) return false;
          }
          break;
        }
        case kClose:
          // A close from the client drops the flow without any reply.
          flows.erase(h.key);
          break;
        default:
          GWLOG("%s: L4 frame with action %u ignored", c.peer.c_str(), unsigned(h.action));
          break;
      }
    }
    return true;
  };

  std::vector<pollfd> pf;
  std::vector<std::uint16_t> keys;
  // The loop runs until the server stops or the connection is asked to close; a failed read,
  // write, poll or oversize frame breaks out below.
  while (!stopping_ && !c.close_req) {
    // exchange(0) takes one pending injection; a newer request made before this point overwrites
    // an older one.
    if (int inj = c.l4_inject.exchange(0); inj != 0) {
      Head h;
      std::string f;
      switch (L4Inject(inj)) {
        case L4Inject::Timeout:
          h.action = kTimeout;
          break;
        case L4Inject::Invalid:
          h.action = kInvalid;
          break;
        case L4Inject::Killed:
          h.action = kKilled;
          break;
        case L4Inject::Unknown:
          h.action = 77;
          break;
        case L4Inject::TooLong:
          // TooLong announces kBodyMax + 1 with no body, through frame()'s length override.
          h.action = kData;
          h.len = kBodyMax + 1;
          break;
        case L4Inject::StrayData:
          h.action = kData;
          h.key = 1;
          f = frame(h, "stray");
          break;
        case L4Inject::StrayReady:
          h.action = kReady;
          h.key = 1;
          break;
      }
      if (f.empty()) f = frame(h);
      GWLOG("%s: L4 frame of action %u sent on demand", c.peer.c_str(), unsigned(h.action));
      if (!l4_write(c, f)) break;
    }
    pf.clear();
    keys.clear();
    // pf[0] is the TLS socket, pf[1] the wake descriptor, and pf[i + 2] the backend of keys[i].
    pf.push_back({c.fd.get(), POLLIN, 0});
    pf.push_back({c.wake.get(), POLLIN, 0});
    for (auto& [k, b] : flows) {
      pf.push_back({b.fd.get(), POLLIN, 0});
      keys.push_back(k);
    }
    // TLS may already hold decrypted bytes that poll cannot see. In that case poll only checks,
    // and the read below runs anyway.
    const bool buffered = SSL_pending(c.ssl.get()) > 0;
    int n = poll(pf.data(), pf.size(), buffered ? 0 : 1000);
    if (n < 0 && errno != EINTR) break;
    if (pf[1].revents & POLLIN) {
      std::uint64_t v;
      // Reads the 8-byte wake value so the descriptor stops reporting input.
      [[maybe_unused]] ssize_t drained = read(c.wake.get(), &v, sizeof v);
    }
    if (buffered || (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // One read per pass; zero or an error ends the session.
      int r = SSL_read(c.ssl.get(), tmp.data(), int(tmp.size()));
      if (r <= 0) break;
      c.inbuf.append(tmp.data(), std::size_t(r));
      if (!take_frames()) break;
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < keys.size(); ++i) {
      if (!(pf[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // keys is a snapshot, and take_frames may have erased a flow during this pass, hence the
      // lookup.
      auto it = flows.find(keys[i]);
      if (it == flows.end()) continue;
      ssize_t r = recv(it->second.fd.get(), tmp.data(), tmp.size(), 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      Head h;
      h.addr = it->second.addr;
      h.port = it->second.port;
      h.key = keys[i];
      // Backend data goes to the client as kData with the flow's address, port and key. End of
      // stream or an error sends kClose and drops the flow.
      if (r > 0) {
        h.action = kData;
        n_l4_bytes_out_ += std::uint64_t(r);
        ok = l4_write(c, frame(h, std::string_view(tmp.data(), std::size_t(r))));
      } else {
        h.action = kClose;
        flows.erase(it);
        ok = l4_write(c, frame(h));
      }
    }
    if (!ok) {
      why = "write failed";
      break;
    }
  }
  c.in_l4 = false;
  GWLOG("%s: L4 session ended (%s, %zu flow(s) open)", c.peer.c_str(), why, flows.size());
}

// Marks every connection in its L4 session with the same injection and wakes it; returns how many
// were marked.
int GwServer::l4_inject(L4Inject what) {
  int k = 0;
  std::lock_guard<std::mutex> lk(conns_mu_);
  for (auto& c : conns_) {
    if (!c->in_l4) continue;
    c->l4_inject = int(what);
    c->poke();
    ++k;
  }
  return k;
}

}  // namespace gwsim
