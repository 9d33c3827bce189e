// GwServer: construction, start and stop, the counters, and reaping finished
// connections.
#include "gw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gw_conn.h"
#include "gw_log.h"
#include "text_util.h"

namespace gwsim {

namespace {

// Accepts only a numeric IPv4 or IPv6 address. An address that copy_field rejects, or one that is
// neither form, sets err. On any failure it returns an empty UniqueFd with err set. bound_port is
// read back with getsockname, so port 0 reports the port the kernel chose.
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
  // SO_REUSEADDR lets a restart bind the port again while old connections linger.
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

// Fault settings are copied from cfg_.faults into separate members, with the enums stored as ints.
GwServer::GwServer(GwConfig cfg) : cfg_(std::move(cfg)) {
  const FaultConfig& f = cfg_.faults;
  silent_ = f.silent;
  no_keepalive_reply_ = f.no_keepalive_reply;
  refuse_connect_ = f.refuse_connect;
  refuse_wg_ = f.refuse_wg;
  refuse_login_ = f.refuse_login;
  refuse_login_msg_ = f.refuse_login_msg_id;
  refuse_tunnel_ = f.refuse_tunnel;
  refuse_kind_ = int(f.refuse_kind);
  malformed_ = int(f.malformed);
  delay_ms_ = f.delay_ms;
  json_form_ = cfg_.form == BodyForm::Json;
  speed_answer_ = int(f.speed_answer);
  speed_silent_ = f.speed_silent;
  refuse_dtls_ = f.refuse_dtls;
}

// stop returns at once if the server never started.
GwServer::~GwServer() { stop(); }

// Copies each counter in turn, so values read while connections run may come from slightly
// different moments.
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
  s.postlogin_requests = n_postlogin_;
  s.tcs_channels = n_tcs_;
  s.tcs_resolves = n_tcs_resolve_;
  s.speed_opened = n_speed_open_;
  s.speed_packets_in = n_speed_in_;
  s.speed_packets_out = n_speed_out_;
  s.speed_keepalives = n_speed_ka_;
  s.speed_dropped = n_speed_drop_;
  s.switches = n_switch_;
  return s;
}

// Does nothing if already started. Each step must succeed before the next: signals, TLS context,
// optional DTLS context, certificate file, listen socket, control socket, stop eventfd, tun,
// WireGuard, web apps. started_ is set and the threads launched only after all of them.
bool GwServer::start(std::string& err) {
  if (started_) return true;
  // TLS writes go through plain socket writes: a client that went away must
  // give an error, not end the process. Embedders that set their own
  // SIGPIPE handling keep it.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  ctx_ = make_server_ctx(cfg_, cert_pem_, err);
  if (!ctx_) return false;
  if (cfg_.speed_dtls) {
    // DTLS 1.0, which the library allows only at security level 0: set on
    // this context alone.
    dtls_ctx_.reset(SSL_CTX_new(DTLS_server_method()));
    if (!dtls_ctx_ || SSL_CTX_set_min_proto_version(dtls_ctx_.get(), DTLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(dtls_ctx_.get(), DTLS1_VERSION) != 1) {
      err = "cannot create the DTLS context: " + ssl_errors();
      return false;
    }
    SSL_CTX_set_security_level(dtls_ctx_.get(), 0);
    SSL_CTX_set_read_ahead(dtls_ctx_.get(), 1);
    // The DTLS context reuses the certificate and key already loaded into ctx_.
    if (SSL_CTX_use_certificate(dtls_ctx_.get(), SSL_CTX_get0_certificate(ctx_.get())) != 1 ||
        SSL_CTX_use_PrivateKey(dtls_ctx_.get(), SSL_CTX_get0_privatekey(ctx_.get())) != 1) {
      err = "cannot give the DTLS context its certificate: " + ssl_errors();
      return false;
    }
  }
  if (!cfg_.write_cert_file.empty()) {
    UniqueFd f(open(cfg_.write_cert_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f || write(f.get(), cert_pem_.data(), cert_pem_.size()) != ssize_t(cert_pem_.size())) {
      err = "cannot write " + cfg_.write_cert_file;
      return false;
    }
  }
  listen_fd_ = listen_tcp(cfg_.listen_addr, cfg_.port, port_, err);
  if (!listen_fd_) return false;
  // A negative control port means no control socket. 0 picks a free port, which is kept in
  // control_port_. It listens on loopback only.
  if (cfg_.control_port >= 0) {
    int p = 0;
    control_fd_ = listen_tcp("127.0.0.1", cfg_.control_port, p, err);
    if (!control_fd_) return false;
    control_port_ = p;
  }
  // stop writes to this eventfd to wake threads that poll it; it is never read, so it stays
  // readable once signalled.
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) {
    err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  if (!cfg_.tun_name.empty() && !open_tun(err)) return false;
  if (!cfg_.wg_name.empty() && !start_wireguard(err)) return false;
  if (cfg_.webapps.enabled) {
    webapps_ = std::make_unique<WebApps>(cfg_);
    if (!webapps_->start(err)) return false;
  }

  // started_ is set before the threads start, so stop called from any point after this joins them.
  started_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
  if (control_fd_) control_thread_ = std::thread([this] { control_loop(); });
  if (tun_fd_) tun_thread_ = std::thread([this] { tun_loop(); });

  const char* tls = cfg_.tls == TlsMode::V12 ? "TLS 1.2" : cfg_.tls == TlsMode::V10 ? "TLS 1.0" : "TLS 1.0-1.2";
  GWLOG("listening on %s:%d (%s%s), %s configuration bodies", cfg_.listen_addr.c_str(), port_, tls,
        cfg_.request_client_cert ? ", asks for a client certificate" : "", json_form_ ? "JSON" : "packed");
  if (!cfg_.alias.empty()) GWLOG("site alias: /%s", cfg_.alias.c_str());
  for (const auto& u : cfg_.users) GWLOG("user \"%s\" password \"%s\"", u.name.c_str(), u.password.c_str());
  GWLOG("client address %s/%d, keep-alive %d s", ipv4_text(cfg_.tunnel.client_ipv4).c_str(),
        __builtin_popcount(cfg_.tunnel.client_ipv4_mask), cfg_.tunnel.keepalive_interval);
  if (control_fd_) GWLOG("control socket on 127.0.0.1:%d (send \"help\")", control_port_);
  return true;
}

// Sets stopping_, signals the eventfd, shuts down every connection socket and pokes each
// connection. It then joins the service threads and reaps every connection before stopping the web
// apps and WireGuard and clearing the routes.
void GwServer::stop() {
  if (!started_) return;
  stopping_ = true;
  std::uint64_t one = 1;
  if (write(stop_fd_.get(), &one, sizeof one) < 0) GWERR("cannot signal stop: %s", strerror(errno));
  {
    std::lock_guard<std::mutex> lk(conns_mu_);
    for (auto& c : conns_) {
      c->close_req = true;
      // Shutting the socket down makes blocked reads and writes on it return.
      if (c->fd) shutdown(c->fd.get(), SHUT_RDWR);
      c->poke();
    }
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (control_thread_.joinable()) control_thread_.join();
  if (tun_thread_.joinable()) tun_thread_.join();
  // reap(true) takes every connection, finished or not, and joins its thread.
  reap(true);
  if (webapps_) webapps_->stop();
  stop_wireguard();
  {
    std::unique_lock<std::shared_mutex> lk(route_mu_);
    routes_.clear();
    routes6_.clear();
    last_tunnel_.reset();
  }
  started_ = false;
  GWLOG("stopped");
}

// Waits in slices of at most 100 ms, polling the stop eventfd. It returns true when the whole time
// has passed and false once stopping_ is set. Example: 250 ms polls 100, 100 and 50. The ceiling
// turns 0.4 ms left into one more 1 ms poll.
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

// Moves finished connections, or all of them, out of conns_ under the lock. Their threads are then
// joined after the lock is released, so conns_mu_ is not held during the joins.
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

}  // namespace gwsim
