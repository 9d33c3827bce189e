#include "gw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "gw_log.h"
#include "gw_wire.h"
#include "text_util.h"

namespace gwsim {

namespace {

constexpr std::string_view kBase = "/prx/000/http/localhost";
constexpr std::size_t kStreamBuf = 65536;
constexpr int kIdleTimeoutS = 120;

using Clock = std::chrono::steady_clock;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Texts put into our own page scripts: quotes, backslashes and line ends
// from configuration must not break the statement.
std::string js_quote(std::string_view v) {
  std::string s = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') s += '\\';
    if (c == '\n' || c == '\r') c = ' ';
    s += c;
  }
  return s + "\"";
}

std::string html_escape(std::string_view v) {
  std::string s;
  for (char c : v) {
    switch (c) {
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '&': s += "&amp;"; break;
      case '"': s += "&quot;"; break;
      default: s += c;
    }
  }
  return s;
}

// Printable form of peer text for the log.
std::string printable(std::string_view v, std::size_t max = 200) {
  std::string s;
  for (char c : v.substr(0, max)) s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
  if (v.size() > max) s += "...";
  return s;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

const char* kill_reason_text(int r) {
  switch (r) {
    case 1: return "logged in elsewhere";
    case 2: return "session invalid";
    case 3: return "session expired";
    case 8: return "session logout";
    case 15: return "wireguard not available";
    default: return "other";
  }
}

UniqueFd listen_tcp(const std::string& addr, int port, int& bound_port, std::string& err) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  char buf[INET6_ADDRSTRLEN];
  if (!velmora::copy_field(buf, addr)) {
    err = "bad listen address " + addr;
    return UniqueFd();
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, buf, &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(std::uint16_t(port));
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, buf, &s6->sin6_addr) == 1) {
    family = AF_INET6;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(std::uint16_t(port));
    len = sizeof *s6;
  } else {
    err = "bad listen address " + addr;
    return UniqueFd();
  }
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = std::string("socket: ") + strerror(errno);
    return fd;
  }
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = "cannot bind " + addr + ":" + std::to_string(port) + ": " + strerror(errno);
    return UniqueFd();
  }
  if (listen(fd.get(), 64) != 0) {
    err = std::string("listen: ") + strerror(errno);
    return UniqueFd();
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &gl);
  bound_port = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  return fd;
}

}  // namespace

struct GwServer::Conn {
  UniqueFd fd;
  SslPtr ssl;
  std::string peer;
  std::string inbuf;       // bytes read but not consumed yet
  bool marker_hello = false;
  std::mutex ssl_mu;       // serialises SSL calls once the tunnel runs
  UniqueFd wake;           // eventfd: a request for the tunnel loop
  std::atomic<int> kill_req{-1};
  std::atomic<bool> close_req{false};
  std::atomic<bool> in_tunnel{false};
  std::atomic<bool> done{false};
  std::uint32_t client_ipv4 = 0;
  std::array<std::uint8_t, 16> client_ipv6{};
  bool has_ipv6 = false;
  std::string user;
  std::thread th;

  // Speed tunnel. udp is written by the tunnel loop under udp_mu; senders
  // on other threads take udp_mu around their send.
  std::mutex udp_mu;
  UniqueFd udp;
  std::atomic<bool> udp_open{false};
  bool udp_enc = false;
  std::uint8_t core_id = 0;
  std::uint8_t pad[1500] = {};
  std::size_t pad_len = 0;

  void poke() {
    std::uint64_t one = 1;
    if (wake && write(wake.get(), &one, sizeof one) < 0) {
      // A full counter still wakes the loop.
    }
  }
};

GwServer::GwServer(GwConfig cfg) : cfg_(std::move(cfg)) {
  const FaultConfig& f = cfg_.faults;
  silent_ = f.silent;
  no_keepalive_reply_ = f.no_keepalive_reply;
  refuse_connect_ = f.refuse_connect;
  refuse_login_ = f.refuse_login;
  refuse_login_msg_ = f.refuse_login_msg_id;
  refuse_tunnel_ = f.refuse_tunnel;
  refuse_kind_ = int(f.refuse_kind);
  malformed_ = int(f.malformed);
  delay_ms_ = f.delay_ms;
  json_form_ = cfg_.form == BodyForm::Json;
}

GwServer::~GwServer() { stop(); }

void GwServer::refuse_logins(int n, int msg_id) {
  refuse_login_msg_ = msg_id;
  refuse_login_ = n;
}

void GwServer::refuse_tunnels(int n, RefuseKind kind) {
  refuse_kind_ = int(kind);
  refuse_tunnel_ = n;
}

GwStats GwServer::stats() const {
  GwStats s;
  s.connections = n_conn_;
  s.logins_ok = n_login_ok_;
  s.logins_failed = n_login_fail_;
  s.logouts = n_logout_;
  s.tunnel_requests = n_tunreq_;
  s.tunnels_up = n_tun_up_;
  s.tunnels_active = n_tun_active_;
  s.keepalives = n_keepalive_;
  s.kills_sent = n_kill_;
  s.packets_in = n_pkt_in_;
  s.packets_out = n_pkt_out_;
  s.packets_dropped = n_pkt_drop_;
  return s;
}

bool GwServer::start(std::string& err) {
  if (started_) return true;
  // TLS writes go through plain socket writes: a client that went away must
  // give an error, not end the process. Embedders that set their own
  // SIGPIPE handling keep it.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  ctx_ = make_server_ctx(cfg_, cert_pem_, err);
  if (!ctx_) return false;
  if (!cfg_.write_cert_file.empty()) {
    UniqueFd f(open(cfg_.write_cert_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f || write(f.get(), cert_pem_.data(), cert_pem_.size()) != ssize_t(cert_pem_.size())) {
      err = "cannot write " + cfg_.write_cert_file;
      return false;
    }
  }
  listen_fd_ = listen_tcp(cfg_.listen_addr, cfg_.port, port_, err);
  if (!listen_fd_) return false;
  if (cfg_.control_port >= 0) {
    int p = 0;
    control_fd_ = listen_tcp("127.0.0.1", cfg_.control_port, p, err);
    if (!control_fd_) return false;
    control_port_ = p;
  }
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) {
    err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  if (!cfg_.tun_name.empty() && !open_tun(err)) return false;

  started_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
  if (control_fd_) control_thread_ = std::thread([this] { control_loop(); });
  if (tun_fd_) tun_thread_ = std::thread([this] { tun_loop(); });

  const char* tls = cfg_.tls == TlsMode::V12 ? "TLS 1.2" : cfg_.tls == TlsMode::V10 ? "TLS 1.0" : "TLS 1.0-1.2";
  GWLOG("listening on %s:%d (%s%s), %s configuration bodies", cfg_.listen_addr.c_str(), port_, tls,
        cfg_.request_client_cert ? ", asks for a client certificate" : "",
        json_form_ ? "JSON" : "packed");
  if (!cfg_.alias.empty()) GWLOG("site alias: /%s", cfg_.alias.c_str());
  for (const auto& u : cfg_.users) GWLOG("user \"%s\" password \"%s\"", u.name.c_str(), u.password.c_str());
  GWLOG("client address %s/%d, keep-alive %d s", ipv4_text(cfg_.tunnel.client_ipv4).c_str(),
        __builtin_popcount(cfg_.tunnel.client_ipv4_mask), cfg_.tunnel.keepalive_interval);
  if (control_fd_) GWLOG("control socket on 127.0.0.1:%d (send \"help\")", control_port_);
  return true;
}

void GwServer::stop() {
  if (!started_) return;
  stopping_ = true;
  std::uint64_t one = 1;
  if (write(stop_fd_.get(), &one, sizeof one) < 0) GWERR("cannot signal stop: %s", strerror(errno));
  {
    std::lock_guard<std::mutex> lk(conns_mu_);
    for (auto& c : conns_) {
      c->close_req = true;
      if (c->fd) shutdown(c->fd.get(), SHUT_RDWR);
      c->poke();
    }
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (control_thread_.joinable()) control_thread_.join();
  if (tun_thread_.joinable()) tun_thread_.join();
  reap(true);
  {
    std::unique_lock<std::shared_mutex> lk(route_mu_);
    routes_.clear();
    routes6_.clear();
    last_tunnel_.reset();
  }
  started_ = false;
  GWLOG("stopped");
}

bool GwServer::sleep_ms(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{stop_fd_.get(), POLLIN, 0};
    poll(&p, 1, int(left > 100 ? 100 : left));
  }
  return false;
}

void GwServer::reap(bool all) {
  std::list<std::shared_ptr<Conn>> gone;
  {
    std::lock_guard<std::mutex> lk(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        gone.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone)
    if (c->th.joinable()) c->th.join();
}

void GwServer::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int r = poll(p, 2, 1000);
    reap(false);
    if (r < 0 && errno != EINTR) {
      GWERR("poll on the listener failed: %s", strerror(errno));
      break;
    }
    if (stopping_) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    UniqueFd fd(accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC));
    if (!fd) continue;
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
    auto c = std::make_shared<Conn>();
    c->fd = std::move(fd);
    c->peer = peer;
    c->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::lock_guard<std::mutex> lk(conns_mu_);
    conns_.push_back(c);
    c->th = std::thread([this, c] {
      serve(c);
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
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!stopping_ && Clock::now() < deadline) {
    pollfd p{c.fd.get(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return false;
    if (std::memcmp(buf, head, std::size_t(n) < sizeof head ? std::size_t(n) : sizeof head) != 0) return true;
    if (std::size_t(n) < sizeof buf) {
      if (n < ssize_t(sizeof head)) continue;
      sleep_ms(10);
      continue;
    }
    bool marker = buf[43] == 0x20;
    for (int i = 44; i < 76 && marker; ++i) marker = buf[i] == 0xFF;
    if (!marker) return true;
    if (recv(c.fd.get(), buf, sizeof buf, 0) != ssize_t(sizeof buf)) return false;
    c.marker_hello = true;
    GWLOG("%s: marker hello received", c.peer.c_str());
    return true;
  }
  return false;
}

void GwServer::answer(Conn& c, const std::string& text) {
  int d = delay_ms_.load();
  if (d > 0) sleep_ms(d);
  if (silent_) return;
  if (SSL_write(c.ssl.get(), text.data(), int(text.size())) != int(text.size()))
    GWLOG("%s: write failed: %s", c.peer.c_str(), ssl_errors().c_str());
}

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
      if (end != std::string::npos && end <= kMaxHead) break;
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
    c.inbuf.erase(0, end + 4);
    while (c.inbuf.size() < body_len) {
      int n = SSL_read(c.ssl.get(), tmp, sizeof tmp);
      if (n <= 0) {
        GWLOG("%s: connection ended inside a request body", c.peer.c_str());
        return;
      }
      c.inbuf.append(tmp, std::size_t(n));
    }
    req.body = c.inbuf.substr(0, body_len);
    c.inbuf.erase(0, body_len);
    if (!handle_request(c, req, tunnel)) return;
    if (tunnel) break;
  }
  if (!tunnel || stopping_) return;
  if (!config_exchange(c)) return;
  data_phase(cp);
}

std::string GwServer::host_for_links(const HttpRequest& req) const {
  std::string_view h = req.header("Host");
  if (h.empty() || h.size() > 255) return cfg_.server_name;
  for (char ch : h)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string_view(".-:[]").find(ch) == std::string_view::npos)
      return cfg_.server_name;
  return std::string(h);
}

std::string GwServer::new_cookie(bool with_session_part) {
  unsigned char r[24];
  if (RAND_bytes(r, sizeof r) != 1) {
    static std::atomic<unsigned> counter{0};
    unsigned v = ++counter;
    std::memcpy(r, &v, sizeof v);
  }
  std::string s = hex(r, 12);
  if (with_session_part) s += "+" + hex(r + 12, 12);
  return s;
}

const GwServer::Session* GwServer::find_session(const HttpRequest& req, std::string* cookie_out) {
  std::lock_guard<std::mutex> lk(sessions_mu_);
  for (const auto& v : cookie_values(req.header("Cookie"), "VOsession")) {
    auto it = sessions_.find(v);
    if (it != sessions_.end()) {
      if (cookie_out) *cookie_out = v;
      return &it->second;
    }
  }
  return nullptr;
}

std::string GwServer::login_script() const {
  std::ostringstream s;
  s << "// gwsim virtual site login settings\n";
  auto var = [&](const char* name, const std::string& value) { s << "var " << name << " = " << value << ";\n"; };
  var("_VO_hardwareid_on", "\"false\"");
  var("_VO_vl_hardwareid_type", "0");
  var("_VO_clientsecurity_on", "\"false\"");
  var("_VO_aaa_rank_on", cfg_.rank_on ? "\"true\"" : "\"false\"");
  var("_VO_vl_senddevid", "0");
  var("_VO_vl_flag", "0");
  var("_VO_aaa_rank_method_idx", "0");
  var("_VO_aaa_defmethod_idx", "0");
  var("_VO_msg_id", "0");
  var("_VO_str_errormsg_login", "\"\"");
  var("_VO_favorite_name", "\"gwsim\"");
  var("_VO_vl_client_certverify", "0");
  var("_VO_str_portal_language", "\"en\"");
  var("_VO_vl_client_updateoem", "0");
  for (const auto& [k, v] : cfg_.extra_vars) var(k.c_str(), v);
  // Each object ends with a quoted text or a list, so an unquoted number is
  // always followed by a comma.
  s << "var _VO_aaa_method = [";
  for (std::size_t i = 0; i < cfg_.methods.size(); ++i) {
    const AaaMethod& m = cfg_.methods[i];
    if (i) s << ",";
    s << "{\"authtype\":" << m.authtype << ",\"authaction\":" << m.authaction << ",\"name\":" << js_quote(m.name)
      << ",\"method_disp\":" << js_quote(m.method_disp) << ",\"authserver\":" << js_quote(m.authserver)
      << ",\"server_disp\":" << js_quote(m.server_disp) << ",\"cert_id_type\":" << js_quote(m.cert_id_type)
      << ",\"cert_id_value\":" << js_quote(m.cert_id_value) << ",\"multisteps\":[";
    for (std::size_t j = 0; j < m.steps.size(); ++j) {
      const AaaStep& st = m.steps[j];
      if (j) s << ",";
      s << "{\"authtype\":" << st.authtype << ",\"action\":" << st.action
        << ",\"authserver\":" << js_quote(st.authserver) << ",\"server_disp\":" << js_quote(st.server_disp) << "}";
    }
    s << "]}";
  }
  s << "];\n";
  return s.str();
}

static std::string ssl_error_page(int code) {
  return "<HTML><HEAD><TITLE>SSL Error pages</TITLE></HEAD><BODY><H1>SSL Error</H1><p>ErrorCode: " +
         std::to_string(code) + "</p></BODY></HTML>\n";
}

bool GwServer::handle_request(Conn& c, const HttpRequest& req, bool& tunnel) {
  std::string path(req.path());
  GWLOG("%s: %s %s", c.peer.c_str(), req.method.c_str(), printable(req.target).c_str());
  auto under = [&](std::string_view rest) { return path == std::string(kBase) + std::string(rest); };

  if (req.method != "GET" && req.method != "POST") {
    answer(c, http_answer("405 Method Not Allowed", {"Allow: GET, POST"}, "method not allowed\n", "text/plain"));
    return true;
  }
  if (!cfg_.alias.empty() && path == "/" + cfg_.alias) {
    std::string pre = new_cookie(false);
    GWLOG("%s: site alias page, redirect to the login page", c.peer.c_str());
    answer(c, http_answer("302 Found",
                          {"Location: https://" + host_for_links(req) + std::string(kBase) + "/login",
                           "Set-Cookie: VOsession=" + pre + "; path=/; secure"},
                          ""));
    return true;
  }
  if (under("/vo_login.js")) {
    if (cfg_.kestrel) {
      GWLOG("%s: closing on vo_login.js (Kestrel behaviour)", c.peer.c_str());
      return false;
    }
    if (cfg_.ssl_error_code) {
      GWLOG("%s: answering with SSL error page %d", c.peer.c_str(), cfg_.ssl_error_code);
      answer(c, http_answer("200 OK", {}, ssl_error_page(cfg_.ssl_error_code)));
      return true;
    }
    answer(c, http_answer("200 OK", {"Cache-Control: no-cache"}, login_script(), "application/javascript"));
    return true;
  }
  if (under("/vo_welcome.js")) {
    if (cfg_.need_ffff && !c.marker_hello) {
      GWLOG("%s: no marker hello on this connection: ErrorCode 90", c.peer.c_str());
      answer(c, http_answer("200 OK", {}, ssl_error_page(90)));
    } else {
      answer(c, http_answer("200 OK", {}, "var _VO_welcome = \"true\";\n", "application/javascript"));
    }
    return true;
  }
  if (under("/login") || under("/register")) {
    if (req.method == "POST") {
      handle_login(c, req);
    } else {
      answer(c, http_answer("200 OK", {},
                            "<html><head><title>gwsim login</title></head><body><form method=\"post\">"
                            "<input name=\"uname\"><input name=\"pwd\" type=\"password\"></form></body></html>\n"));
    }
    return true;
  }
  if (under("/welcome")) {
    const Session* s = find_session(req, nullptr);
    if (!s || !s->valid) {
      answer(c, http_answer("302 Found", {"Location: https://" + host_for_links(req) + std::string(kBase) + "/login"},
                            ""));
    } else {
      answer(c, http_answer("200 OK", {},
                            "<html><head><title>Welcome</title></head><body>Welcome, " + html_escape(s->user) +
                                ".</body></html>\n"));
    }
    return true;
  }
  if (path.starts_with(std::string(kBase) + "/client_sec/") &&
      (path.ends_with("/version.xml") || path.ends_with("/setup.xml"))) {
    answer(c, http_answer("200 OK", {},
                          "<?xml version=\"1.0\"?>\n<versions><file name=\"l3vpn\" version=\"1.1.1\"/></versions>\n",
                          "text/xml"));
    return true;
  }
  if (under("/logout")) {
    std::string cookie;
    {
      find_session(req, &cookie);
      std::lock_guard<std::mutex> lk(sessions_mu_);
      auto it = sessions_.find(cookie);
      if (it != sessions_.end() && it->second.valid) {
        it->second.valid = false;
        GWLOG("%s: user \"%s\" logged out", c.peer.c_str(), it->second.user.c_str());
      } else {
        GWLOG("%s: logout of an unknown or ended session", c.peer.c_str());
      }
    }
    ++n_logout_;
    answer(c, http_answer("200 OK", {}, "<html><body>You have been logged out.</body></html>\n"));
    return true;
  }
  if (under("/vpntunnel")) {
    tunnel = handle_tunnel_request(c, req);
    return tunnel || !c.close_req;
  }
  answer(c, http_answer("404 Not Found", {}, "<html><body>Not found.</body></html>\n"));
  return true;
}

void GwServer::handle_login(Conn& c, const HttpRequest& req) {
  std::map<std::string, std::string> form;
  if (!parse_form(req.body, form)) {
    GWLOG("%s: login form with a bad escape", c.peer.c_str());
    answer(c, http_answer("400 Bad Request", {}, "bad form\n", "text/plain"));
    return;
  }
  const std::string& uname = form["uname"];
  const std::string& method = form["method"];
  int msg_id = 0;
  std::string why;

  int left = refuse_login_.load();
  while (left > 0 && !refuse_login_.compare_exchange_weak(left, left - 1)) {
  }
  const AaaMethod* m = nullptr;
  for (const auto& x : cfg_.methods)
    if (x.name == method) m = &x;
  if (!m && method.empty() && cfg_.methods.size() == 1) m = &cfg_.methods[0];
  const User* u = nullptr;
  for (const auto& x : cfg_.users)
    if (x.name == uname) u = &x;

  if (left > 0) {
    why = "refused on demand";
    msg_id = refuse_login_msg_.load();
  } else if (!method.empty() && !m) {
    why = "unknown method \"" + printable(method, 64) + "\"";
  } else if (!m && !cfg_.rank_on && !cfg_.methods.empty()) {
    why = "no method chosen";
  } else if (!u || u->password != form["pwd"]) {
    why = "wrong user name or password";
  } else if (m && !m->steps.empty() && !u->password2.empty() && u->password2 != form["pwd1"]) {
    why = "wrong second password";
  }
  if (!why.empty()) {
    ++n_login_fail_;
    if (msg_id == 0) msg_id = 301;
    GWLOG("%s: login of \"%s\" rejected: %s (message %d)", c.peer.c_str(), printable(uname, 64).c_str(), why.c_str(),
          msg_id);
    std::string text = std::to_string(msg_id) + " Login failed: " + why;
    answer(c, http_answer("200 OK", {"Cache-Control: no-cache"},
                          "var _VO_msg_id = " + std::to_string(msg_id) + ";\nvar _VO_str_errormsg_login = " +
                              js_quote(text) + ";\n",
                          "application/javascript"));
    return;
  }
  std::string cookie = new_cookie(true);
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    sessions_[cookie] = Session{u->name, true};
  }
  ++n_login_ok_;
  GWLOG("%s: user \"%s\" logged in (method \"%s\"), session VOsession=%s", c.peer.c_str(), u->name.c_str(),
        m ? m->name.c_str() : "", cookie.c_str());
  std::string enc_user;
  for (unsigned char ch : u->name) {
    if (std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-') enc_user += char(ch);
    else {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", ch);
      enc_user += b;
    }
  }
  answer(c, http_answer("302 Found",
                        {"Set-Cookie: VOsession=" + cookie + "; path=/; secure",
                         "Location: https://" + host_for_links(req) + std::string(kBase) + "/welcome",
                         "Set-Cookie: role_names=users; path=/", "Set-Cookie: username=" + enc_user + "; path=/"},
                        ""));
}

bool GwServer::handle_tunnel_request(Conn& c, const HttpRequest& req) {
  ++n_tunreq_;
  std::string cookie;
  const Session* s = find_session(req, &cookie);
  GWLOG("%s: tunnel request (clientid %s, hostname %s)", c.peer.c_str(), printable(req.header("clientid"), 64).c_str(),
        printable(req.header("hostname"), 64).c_str());
  int left = refuse_tunnel_.load();
  while (left > 0 && !refuse_tunnel_.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    auto kind = RefuseKind(refuse_kind_.load());
    GWLOG("%s: tunnel request refused on demand (%s)", c.peer.c_str(),
          kind == RefuseKind::Redirect302 ? "302" : kind == RefuseKind::NotFound404 ? "404" : "close");
    if (kind == RefuseKind::Close) {
      c.close_req = true;
      return false;
    }
    if (kind == RefuseKind::NotFound404)
      answer(c, http_answer("404 Not Found", {}, "<html><body>Not found.</body></html>\n"));
    else
      answer(c, http_answer("302 Redirect", {"Location: " + std::string(kBase) + "/login"}, ""));
    return false;
  }
  bool valid = false;
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    valid = s && s->valid;
    if (valid) c.user = s->user;
  }
  if (!valid) {
    GWLOG("%s: tunnel request with an unknown or ended session: 302", c.peer.c_str());
    answer(c, http_answer("302 Redirect", {"Location: " + std::string(kBase) + "/login"}, ""));
    return false;
  }
  std::string line = cfg_.tunnel_status_line;
  if (line.empty()) line = json_form_ ? "HTTP/1.1 201 OK" : "HTTP/1.1 200 OK";
  GWLOG("%s: tunnel for \"%s\": %s", c.peer.c_str(), c.user.c_str(), line.c_str());
  answer(c, line + "\r\nServer: gwsim\r\n\r\n");
  return true;
}

namespace {

// Exact reads for the configuration exchange, taking buffered bytes first.
bool read_exact(SSL* ssl, std::string& inbuf, std::size_t n, std::string& out) {
  char tmp[4096];
  while (inbuf.size() < n) {
    int r = SSL_read(ssl, tmp, sizeof tmp);
    if (r <= 0) return false;
    inbuf.append(tmp, std::size_t(r));
  }
  out = inbuf.substr(0, n);
  inbuf.erase(0, n);
  return true;
}

}  // namespace

bool GwServer::config_exchange(Conn& c) {
  std::string head, body;
  if (!read_exact(c.ssl.get(), c.inbuf, kMsgHeadSize, head)) {
    GWLOG("%s: connection ended before the common configuration request", c.peer.c_str());
    return false;
  }
  if (head[0] != kMsgCommonRequest) {
    GWLOG("%s: expected 'P', got message type 0x%02x", c.peer.c_str(), static_cast<unsigned char>(head[0]));
    return false;
  }
  bool json = json_form_;
  auto mal = Malformed(malformed_.load());
  TunnelConfig tc = cfg_.tunnel;
  if (mal == Malformed::NetpoolFlag) tc.netpool_flag &= ~0x100u;
  std::string common = json ? json_common_body(tc) : packed_common_body(tc);
  if (mal == Malformed::BadJson) {
    if (json) {
      common = "{\"netpool_flag\": " + std::to_string(tc.netpool_flag) + ", \"keepalive_interval\": [";
    } else {
      // Packed: a host map whose one name is longer than any the client keeps.
      std::string hm;
      hm.append("\x0a\x00\x00\x01", 4);
      hm.append("\x00\x00\x01\x2c", 4);  // 300
      hm.append(300, 'x');
      std::string fixed = common.substr(0, kPackedCommonFixed);
      std::string rest = common.substr(kPackedCommonFixed);
      std::uint32_t old = std::uint32_t(static_cast<unsigned char>(fixed[40])) |
                          std::uint32_t(static_cast<unsigned char>(fixed[41])) << 8 |
                          std::uint32_t(static_cast<unsigned char>(fixed[42])) << 16 |
                          std::uint32_t(static_cast<unsigned char>(fixed[43])) << 24;
      std::uint32_t nl = old + std::uint32_t(hm.size());
      for (int i = 0; i < 4; ++i) fixed[40 + i] = char(nl >> (8 * i) & 0xFF);
      common = fixed + hm + rest;
    }
  }
  char qtype = mal == Malformed::MessageType ? 'X' : kMsgCommonReply;
  int d = delay_ms_.load();
  if (d > 0 && !sleep_ms(d)) return false;
  std::string msg = config_head(qtype, std::uint32_t(common.size())) + common;
  if (mal == Malformed::Truncate) {
    GWLOG("%s: sending half a configuration reply, then closing", c.peer.c_str());
    msg.resize(kMsgHeadSize + common.size() / 2);
    if (!silent_) SSL_write(c.ssl.get(), msg.data(), int(msg.size()));
    abrupt_close(c);
    return false;
  }
  if (!silent_ && SSL_write(c.ssl.get(), msg.data(), int(msg.size())) != int(msg.size())) {
    GWLOG("%s: write of the common configuration failed", c.peer.c_str());
    return false;
  }
  GWLOG("%s: common configuration sent (%s, %zu bytes%s)", c.peer.c_str(), json ? "JSON" : "packed", common.size(),
        mal == Malformed::None ? "" : ", malformed on demand");
  if (mal == Malformed::MessageType || mal == Malformed::NetpoolFlag || (mal == Malformed::BadJson && json)) {
    // The client gives up here; wait for it to close.
    char tmp[256];
    while (SSL_read(c.ssl.get(), tmp, sizeof tmp) > 0) {
    }
    return false;
  }

  if (!read_exact(c.ssl.get(), c.inbuf, kMsgHeadSize, head)) {
    GWLOG("%s: connection ended before the network configuration request", c.peer.c_str());
    return false;
  }
  std::uint32_t tlen = std::uint32_t(static_cast<unsigned char>(head[12])) |
                       std::uint32_t(static_cast<unsigned char>(head[13])) << 8 |
                       std::uint32_t(static_cast<unsigned char>(head[14])) << 16 |
                       std::uint32_t(static_cast<unsigned char>(head[15])) << 24;
  if (head[0] != kMsgNetRequest || tlen != kNetRequestBodySize) {
    GWLOG("%s: expected 'T' with 32 bytes, got type 0x%02x length %u", c.peer.c_str(),
          static_cast<unsigned char>(head[0]), tlen);
    return false;
  }
  if (!read_exact(c.ssl.get(), c.inbuf, kNetRequestBodySize, body)) return false;
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  std::uint32_t count = std::uint32_t(u8(0)) | std::uint32_t(u8(1)) << 8 | std::uint32_t(u8(2)) << 16 |
                        std::uint32_t(u8(3)) << 24;
  std::string addrs;
  for (std::uint32_t i = 0; i < 5; ++i) {
    std::size_t o = 4 + 4 * i;
    std::uint32_t a = std::uint32_t(u8(o)) << 24 | std::uint32_t(u8(o + 1)) << 16 | std::uint32_t(u8(o + 2)) << 8 | u8(o + 3);
    if (a == 0) continue;
    if (!addrs.empty()) addrs += " ";
    addrs += ipv4_text(a);
  }
  GWLOG("%s: network configuration request: %u local address(es) [%s]", c.peer.c_str(), count, addrs.c_str());

  std::string net = json ? json_net_body(tc) : packed_net_body(tc);
  if (d > 0 && !sleep_ms(d)) return false;
  msg = config_head(kMsgNetReply, std::uint32_t(net.size())) + net;
  if (!silent_ && SSL_write(c.ssl.get(), msg.data(), int(msg.size())) != int(msg.size())) {
    GWLOG("%s: write of the network configuration failed", c.peer.c_str());
    return false;
  }
  c.client_ipv4 = tc.client_ipv4;
  in6_addr a6{};
  if (json && !tc.client_ipv6.empty() && inet_pton(AF_INET6, tc.client_ipv6.c_str(), &a6) == 1) {
    std::memcpy(c.client_ipv6.data(), &a6, 16);
    c.has_ipv6 = true;
  }
  GWLOG("%s: network configuration sent (%zu bytes): client %s", c.peer.c_str(), net.size(),
        ipv4_text(tc.client_ipv4).c_str());
  return true;
}

void GwServer::linger_close(Conn& c) {
  // Close after an error answer without resetting the connection under the
  // answer: stop sending, then read (and drop) what the client still sends.
  SSL_shutdown(c.ssl.get());
  shutdown(c.fd.get(), SHUT_WR);
  char tmp[4096];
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
  c.close_req = true;
}

bool GwServer::send_to_client(Conn& c, const void* data, std::size_t len) {
  if (silent_) return true;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int r, e;
    {
      std::lock_guard<std::mutex> lk(c.ssl_mu);
      r = SSL_write(c.ssl.get(), data, int(len));
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), r);
    }
    if (r > 0) return true;
    if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || stopping_ || c.close_req || Clock::now() > deadline) {
      ERR_clear_error();
      return false;
    }
    pollfd p{c.fd.get(), short(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    poll(&p, 1, 100);
  }
}

void GwServer::data_phase(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  int fl = fcntl(c.fd.get(), F_GETFL);
  fcntl(c.fd.get(), F_SETFL, fl | O_NONBLOCK);
  {
    // One socket read takes every record that has arrived; the loop below
    // reads until the TLS library asks for the socket again.
    std::lock_guard<std::mutex> lk(c.ssl_mu);
    SSL_set_read_ahead(c.ssl.get(), 1);
  }
  c.in_tunnel = true;
  ++n_tun_up_;
  ++n_tun_active_;
  {
    std::unique_lock<std::shared_mutex> lk(route_mu_);
    if (c.client_ipv4 && routes_.count(c.client_ipv4))
      GWLOG("%s: %s was routed to another tunnel; this one takes it over", c.peer.c_str(),
            ipv4_text(c.client_ipv4).c_str());
    if (c.client_ipv4) routes_[c.client_ipv4] = cp;
    if (c.has_ipv6) {
      std::erase_if(routes6_, [&](const auto& r) { return r.first == c.client_ipv6; });
      routes6_.emplace_back(c.client_ipv6, cp);
    }
    last_tunnel_ = cp;
  }
  GWLOG("%s: tunnel up for \"%s\"", c.peer.c_str(), c.user.c_str());

  std::vector<std::uint8_t> buf(kStreamBuf), dgram(kStreamBuf);
  std::size_t fill = 0;
  bool backlog = false;  // the last read batch may have left records inside TLS
  if (!c.inbuf.empty()) {
    fill = c.inbuf.size() < kStreamBuf ? c.inbuf.size() : kStreamBuf;
    std::memcpy(buf.data(), c.inbuf.data(), fill);
    c.inbuf.clear();
  }
  const FaultConfig& f = cfg_.faults;
  auto up_at = Clock::now();
  bool kill_done = f.kill_after_s < 0, close_done = f.close_after_s < 0;
  bool ok = fill == 0 || process_stream(c, buf.data(), fill);
  bool abrupt = false;
  const char* why = "client closed the tunnel";

  while (ok && !stopping_) {
    int req = c.kill_req.exchange(-1);
    if (req >= 0) {
      std::uint8_t k[kTnpHeader];
      tnp_header(k, kTnpHeader, TNP_GW_KILL_TUNNEL, 0, std::uint32_t(req));
      ++n_kill_;
      send_to_client(c, k, sizeof k);
      GWLOG("%s: TNP_GW_KILL_TUNNEL sent, reason %d (%s)", c.peer.c_str(), req, kill_reason_text(req));
    }
    auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - up_at).count();
    if (!kill_done && since >= f.kill_after_s) {
      kill_done = true;
      c.kill_req = f.kill_reason;
      continue;
    }
    if (!close_done && since >= f.close_after_s) {
      close_done = true;
      c.close_req = true;
    }
    if (c.close_req) {
      abrupt = true;
      why = "closed abruptly on demand";
      break;
    }
    int udp_fd;
    {
      std::lock_guard<std::mutex> lk(c.udp_mu);
      udp_fd = c.udp.get();
    }
    pollfd p[3] = {{c.fd.get(), POLLIN, 0}, {c.wake.get(), POLLIN, 0}, {udp_fd, POLLIN, 0}};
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
    if (p[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t drained = read(c.wake.get(), &v, sizeof v);
    }
    if (udp_fd >= 0 && (p[2].revents & POLLIN)) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(udp_fd, dgram.data(), dgram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) speed_datagram(c, dgram.data(), std::size_t(n), from, fl);
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Read until the TLS library asks for the socket again, a batch at a
    // time so the other descriptors are served too.
    backlog = false;
    for (int reads = 1;; ++reads) {
      int n, e;
      {
        std::lock_guard<std::mutex> lk(c.ssl_mu);
        n = SSL_read(c.ssl.get(), buf.data() + fill, int(kStreamBuf - fill));
        e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), n);
      }
      if (n <= 0) {
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        why = e == SSL_ERROR_ZERO_RETURN ? "client closed the tunnel" : "client connection ended";
        ERR_clear_error();
        ok = false;
        break;
      }
      fill += std::size_t(n);
      if (!process_stream(c, buf.data(), fill)) {
        why = "framing error in the client's stream";
        ok = false;
        break;
      }
      if (reads == 64) {
        backlog = true;
        break;
      }
    }
  }

  {
    std::unique_lock<std::shared_mutex> lk(route_mu_);
    auto it = routes_.find(c.client_ipv4);
    if (it != routes_.end() && it->second == cp) routes_.erase(it);
    std::erase_if(routes6_, [&](const auto& r) { return r.second == cp; });
    if (last_tunnel_ == cp) last_tunnel_.reset();
  }
  --n_tun_active_;
  c.in_tunnel = false;
  close_speed_tunnel(c, nullptr);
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
  std::size_t off = 0;
  while (fill - off >= kTnpHeader) {
    long len = frame_length(buf + off, fill - off);
    if (len < 0 || std::size_t(len) > kStreamBuf) {
      GWLOG("%s: bad packet length %ld at offset %zu", c.peer.c_str(), len, off);
      return false;
    }
    if (len == 0 || off + std::size_t(len) > fill) break;
    std::uint8_t* p = buf + off;
    if (is_control(p))
      handle_control_packet(c, p, std::size_t(len), false);
    else
      deliver(c, p, std::size_t(len), false);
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
      bool reply = !no_keepalive_reply_;
      GWLOG("%s: keep-alive on the %s tunnel (parameter %u)%s", c.peer.c_str(), speed ? "speed" : "TLS", tnp_param(p),
            reply ? ", answered" : ", not answered");
      if (reply) {
        std::uint8_t k[kTnpHeader];
        tnp_header(k, kTnpHeader, TNP_KEEP_ALIVE, c.core_id, 0);
        if (speed) send_speed(c, k, sizeof k);
        else send_to_client(c, k, sizeof k);
      }
      break;
    }
    case TNP_SPEED_TUNNEL: {
      std::string id = len >= 52 ? printable(std::string_view(reinterpret_cast<const char*>(p) + 16, 36)) : "?";
      if (!cfg_.tunnel.allow_speed_tunnel) {
        GWLOG("%s: speed tunnel request from client %s: not allowed, traffic stays on TLS", c.peer.c_str(), id.c_str());
        break;
      }
      GWLOG("%s: speed tunnel request from client %s", c.peer.c_str(), id.c_str());
      offer_speed_tunnel(c);
      break;
    }
    case TNP_SWITCH_TUNNEL: {
      close_speed_tunnel(c, "the client switched back to TLS");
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
  bool v4 = (p[0] >> 4) == 4;
  GWVERBOSE("%s: %zu bytes from the client (IPv%d)", c.peer.c_str(), len, v4 ? 4 : 6);
  if (tun_fd_) {
    if (write(tun_fd_.get(), p, len) != ssize_t(len)) {
      ++n_pkt_drop_;
      GWVERBOSE("%s: TUN write failed: %s", c.peer.c_str(), strerror(errno));
    }
    return;
  }
  std::size_t ihl = std::size_t(p[0] & 15) * 4;
  if (cfg_.echo && v4 && p[9] == 1 && ihl >= 20 && len >= ihl + 8 && p[ihl] == 8) {
    // ICMP echo request: answer it in place.
    std::uint8_t tmp[4];
    std::memcpy(tmp, p + 12, 4);
    std::memcpy(p + 12, p + 16, 4);
    std::memcpy(p + 16, tmp, 4);
    p[8] = 64;
    p[10] = p[11] = 0;
    std::uint16_t hs = ip_checksum(p, ihl);
    p[10] = std::uint8_t(hs >> 8);
    p[11] = std::uint8_t(hs);
    p[ihl] = 0;
    p[ihl + 2] = p[ihl + 3] = 0;
    std::size_t total = std::size_t(p[2] << 8 | p[3]);
    std::uint16_t cs = ip_checksum(p + ihl, total - ihl);
    p[ihl + 2] = std::uint8_t(cs >> 8);
    p[ihl + 3] = std::uint8_t(cs);
    if (speed ? send_speed(c, p, total) : send_to_client(c, p, total)) ++n_pkt_out_;
    return;
  }
  ++n_pkt_drop_;
}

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
void GwServer::speed_datagram(Conn& c, std::uint8_t* d, std::size_t n, const sockaddr_storage& from, socklen_t fl) {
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

bool GwServer::open_tun(std::string& err) {
  UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (!velmora::copy_field(ifr.ifr_name, IFNAMSIZ, cfg_.tun_name)) {
    err = "TUN name too long: " + cfg_.tun_name;
    return false;
  }
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    err = "TUNSETIFF " + cfg_.tun_name + ": " + strerror(errno);
    return false;
  }
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto set_addr = [&](unsigned long req, std::uint32_t v) {
    ifreq r{};
    std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(v);
    return ioctl(s.get(), req, &r) == 0;
  };
  if (!s || !set_addr(SIOCSIFADDR, cfg_.tun_addr) || !set_addr(SIOCSIFNETMASK, prefix_to_mask(cfg_.tun_prefix))) {
    err = "cannot set the address of " + cfg_.tun_name + ": " + strerror(errno);
    return false;
  }
  ifreq r{};
  std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
  r.ifr_mtu = 1400;
  ioctl(s.get(), SIOCSIFMTU, &r);
  if (ioctl(s.get(), SIOCGIFFLAGS, &r) != 0) {
    err = std::string("SIOCGIFFLAGS: ") + strerror(errno);
    return false;
  }
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s.get(), SIOCSIFFLAGS, &r) != 0) {
    err = std::string("cannot bring ") + cfg_.tun_name + " up: " + strerror(errno);
    return false;
  }
  if (!cfg_.tun_addr6.empty()) {
    // No duplicate address detection on our own point-to-point device: the
    // address must answer at once.
    std::string dad = "/proc/sys/net/ipv6/conf/" + std::string(ifr.ifr_name) + "/accept_dad";
    UniqueFd f(open(dad.c_str(), O_WRONLY | O_CLOEXEC));
    if (f && write(f.get(), "0", 1) != 1) GWLOG("cannot turn off address detection on %s", ifr.ifr_name);
    struct {
      in6_addr addr;
      std::uint32_t prefixlen;
      int ifindex;
    } r6{};
    UniqueFd s6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s6 || inet_pton(AF_INET6, cfg_.tun_addr6.c_str(), &r6.addr) != 1 || ioctl(s.get(), SIOCGIFINDEX, &r) != 0) {
      err = "cannot set the IPv6 address of " + cfg_.tun_name;
      return false;
    }
    r6.ifindex = r.ifr_ifindex;
    r6.prefixlen = std::uint32_t(cfg_.tun_prefix6);
    if (ioctl(s6.get(), SIOCSIFADDR, &r6) != 0) {
      err = "cannot set the IPv6 address of " + cfg_.tun_name + ": " + strerror(errno);
      return false;
    }
  }
  tun_fd_ = std::move(fd);
  GWLOG("TUN device %s up with %s/%d%s%s", ifr.ifr_name, ipv4_text(cfg_.tun_addr).c_str(), cfg_.tun_prefix,
        cfg_.tun_addr6.empty() ? "" : " and ", cfg_.tun_addr6.empty() ? "" : (cfg_.tun_addr6 + "/" + std::to_string(cfg_.tun_prefix6)).c_str());
  return true;
}

void GwServer::tun_loop() {
  std::vector<std::uint8_t> pkt(kStreamBuf);
  while (!stopping_) {
    pollfd p[2] = {{tun_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int r = poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) {
      GWERR("poll on the TUN device failed: %s", strerror(errno));
      break;
    }
    if (stopping_) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    ssize_t n = read(tun_fd_.get(), pkt.data(), pkt.size());
    if (n <= 0) continue;
    std::shared_ptr<Conn> to;
    {
      std::shared_lock<std::shared_mutex> lk(route_mu_);
      if (n >= 20 && (pkt[0] >> 4) == 4) {
        std::uint32_t dst = std::uint32_t(pkt[16]) << 24 | std::uint32_t(pkt[17]) << 16 | std::uint32_t(pkt[18]) << 8 | pkt[19];
        auto it = routes_.find(dst);
        if (it != routes_.end()) to = it->second;
      } else if (n >= 40 && (pkt[0] >> 4) == 6) {
        for (const auto& r : routes6_)
          if (std::memcmp(r.first.data(), pkt.data() + 24, 16) == 0) to = r.second;
        if (!to) to = last_tunnel_;
      }
    }
    if (!to) {
      ++n_pkt_drop_;
      GWVERBOSE("TUN: %zd bytes for no tunnel, dropped", n);
      continue;
    }
    GWVERBOSE("TUN: %zd bytes to %s", n, to->peer.c_str());
    bool sent = to->udp_open ? send_speed(*to, pkt.data(), std::size_t(n)) : send_to_client(*to, pkt.data(), std::size_t(n));
    if (sent) ++n_pkt_out_;
    else ++n_pkt_drop_;
  }
}

int GwServer::kill_tunnels(int reason) {
  int n = 0;
  std::lock_guard<std::mutex> lk(conns_mu_);
  for (auto& c : conns_)
    if (c->in_tunnel && !c->done) {
      c->kill_req = reason;
      c->poke();
      ++n;
    }
  return n;
}

int GwServer::close_tunnels() {
  int n = 0;
  std::lock_guard<std::mutex> lk(conns_mu_);
  for (auto& c : conns_)
    if (c->in_tunnel && !c->done) {
      c->close_req = true;
      c->poke();
      ++n;
    }
  return n;
}

std::string GwServer::command(std::string_view line) {
  line = velmora::trim(line);
  std::vector<std::string_view> w;
  while (!line.empty()) {
    auto sp = line.find(' ');
    if (sp != 0) w.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  if (w.empty()) return "error empty command";
  auto num = [&](std::size_t i, std::int64_t lo, std::int64_t hi, int& out) {
    std::int64_t v;
    if (i >= w.size() || !velmora::parse_int(w[i], lo, hi, v)) return false;
    out = int(v);
    return true;
  };
  auto onoff = [&](bool& out) {
    if (w.size() < 2) return false;
    if (w[1] == "on") out = true;
    else if (w[1] == "off") out = false;
    else return false;
    return true;
  };
  std::string_view cmd = w[0];
  bool b;
  int n, m;
  if (cmd == "help") {
    return "ok commands: status | silent on|off | keepalive-reply on|off | kill [REASON] | close | "
           "refuse-connect N | refuse-login N [MSGID] | refuse-tunnel N [302|404|close] | "
           "malformed none|netpool|type|json|truncate | delay MS | form packed|json | verbose on|off";
  }
  if (cmd == "status") {
    GwStats s = stats();
    std::ostringstream o;
    o << "ok connections=" << s.connections << " logins=" << s.logins_ok << " failed_logins=" << s.logins_failed
      << " logouts=" << s.logouts << " tunnel_requests=" << s.tunnel_requests << " tunnels=" << s.tunnels_up
      << " active=" << s.tunnels_active << " keepalives=" << s.keepalives << " kills=" << s.kills_sent
      << " packets_in=" << s.packets_in << " packets_out=" << s.packets_out << " dropped=" << s.packets_dropped;
    return o.str();
  }
  if (cmd == "silent" && onoff(b)) {
    set_silent(b);
    GWLOG("control: silent %s", b ? "on" : "off");
    return "ok";
  }
  if (cmd == "keepalive-reply" && onoff(b)) {
    set_keepalive_reply(b);
    GWLOG("control: keep-alive answers %s", b ? "on" : "off");
    return "ok";
  }
  if (cmd == "verbose" && onoff(b)) {
    g_log_level = b ? 2 : 1;
    return "ok";
  }
  if (cmd == "kill") {
    n = 8;
    if (w.size() > 1 && !num(1, 0, INT32_MAX, n)) return "error kill REASON";
    int k = kill_tunnels(n);
    GWLOG("control: kill reason %d on %d tunnel(s)", n, k);
    return "ok " + std::to_string(k);
  }
  if (cmd == "close") {
    int k = close_tunnels();
    GWLOG("control: abrupt close of %d tunnel(s)", k);
    return "ok " + std::to_string(k);
  }
  if (cmd == "refuse-connect" && num(1, 0, 1000000, n)) {
    refuse_connects(n);
    GWLOG("control: refusing the next %d connection(s)", n);
    return "ok";
  }
  if (cmd == "refuse-login" && num(1, 0, 1000000, n)) {
    m = 0;
    if (w.size() > 2 && !num(2, 0, 100000, m)) return "error refuse-login N [MSGID]";
    refuse_logins(n, m);
    GWLOG("control: refusing the next %d login(s)", n);
    return "ok";
  }
  if (cmd == "refuse-tunnel" && num(1, 0, 1000000, n)) {
    RefuseKind k = RefuseKind::Redirect302;
    if (w.size() > 2) {
      if (w[2] == "404") k = RefuseKind::NotFound404;
      else if (w[2] == "close") k = RefuseKind::Close;
      else if (w[2] != "302") return "error refuse-tunnel N [302|404|close]";
    }
    refuse_tunnels(n, k);
    GWLOG("control: refusing the next %d tunnel request(s)", n);
    return "ok";
  }
  if (cmd == "malformed" && w.size() > 1) {
    Malformed mm;
    if (!parse_malformed(w[1], mm)) return "error malformed none|netpool|type|json|truncate";
    set_malformed(mm);
    GWLOG("control: malformed configuration %.*s", int(w[1].size()), w[1].data());
    return "ok";
  }
  if (cmd == "delay" && num(1, 0, 600000, n)) {
    set_delay_ms(n);
    GWLOG("control: answers delayed by %d ms", n);
    return "ok";
  }
  if (cmd == "form" && w.size() > 1 && (w[1] == "packed" || w[1] == "json")) {
    set_form(w[1] == "json" ? BodyForm::Json : BodyForm::Packed);
    GWLOG("control: %s configuration bodies", w[1] == "json" ? "JSON" : "packed");
    return "ok";
  }
  return "error unknown command or bad argument (try help)";
}

void GwServer::control_loop() {
  while (!stopping_) {
    pollfd p[2] = {{control_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int r = poll(p, 2, 1000);
    if (stopping_) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    UniqueFd fd(accept4(control_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::string in;
    char tmp[512];
    auto idle_until = Clock::now() + std::chrono::seconds(30);
    while (!stopping_ && Clock::now() < idle_until) {
      pollfd q[2] = {{fd.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      if (poll(q, 2, 200) <= 0 || !(q[0].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fd.get(), tmp, sizeof tmp);
      if (n <= 0) break;
      in.append(tmp, std::size_t(n));
      if (in.size() > 4096) break;
      std::size_t nl;
      while ((nl = in.find('\n')) != std::string::npos) {
        std::string reply = command(std::string_view(in).substr(0, nl)) + "\n";
        in.erase(0, nl + 1);
        if (write(fd.get(), reply.data(), reply.size()) < 0) break;
      }
      idle_until = Clock::now() + std::chrono::seconds(30);
    }
  }
}

}  // namespace gwsim
