// The web applications behind the simulated gateway: listeners, one request
// per connection (plain or TLS), the pages, and the user resources document
// that lists them.
#include "gw_webapps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gw_http.h"
#include "gw_log.h"
#include "gw_text.h"

namespace gwsim {

namespace {

// Applied to every accepted connection as both its receive and its send timeout, so a stalled
// client frees its thread after about this many seconds.
constexpr int kIoTimeoutS = 15;
constexpr int kSlowPageMs = 30000;  // /slow answers after this long
// When the list is full, handle removes the oldest entry first, so requests() returns at most the
// last 200.
constexpr std::size_t kMaxRecorded = 200;
// accept_loop closes a new connection straight away while this many jobs are still in jobs_.
constexpr std::size_t kMaxConnections = 64;  // open at once

// Port 0 lets the kernel pick a port, and getsockname puts the real port in bound. A failure
// returns an empty UniqueFd and sets err.
UniqueFd listen_on(const std::string& addr, int port, int& bound, std::string& err) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    err = "bad web application address " + addr;
    return UniqueFd();
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = std::string("socket: ") + strerror(errno);
    return fd;
  }
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The tunnel-side address may come up after the listener (TUN set-up).
  setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  // The backlog is 64 pending connections.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd.get(), 64) != 0) {
    err = "cannot listen on " + addr + ":" + std::to_string(port) + ": " + strerror(errno);
    return UniqueFd();
  }
  sockaddr_in got{};
  socklen_t gl = sizeof got;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &gl);
  bound = ntohs(got.sin_port);
  return fd;
}

// A connection's byte stream, plain or TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  // Returns the byte count from SSL_read or recv. serve treats any result of zero or less (end of
  // stream, an error or a timeout) as the end of the connection.
  int read(char* buf, int n) const {
    if (ssl) return SSL_read(ssl, buf, n);
    ssize_t r = ::recv(fd, buf, static_cast<std::size_t>(n), 0);
    return static_cast<int>(r);
  }
  // Loops until every byte is written, because a single send or SSL_write may take only part of
  // the data. MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE. Only the plain
  // path retries on EINTR.
  bool write_all(std::string_view data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      int n = 0;
      if (ssl) {
        n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      } else {
        ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        n = static_cast<int>(r);
      }
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// title and body are inserted as they are, so callers escape any user text first, as the welcome
// page does with html_escape.
std::string page(std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n<html><head><title>" + std::string(title) + "</title></head><body>\n" +
         std::string(body) + "\n</body></html>\n";
}

// Returns an empty string if RAND_bytes fails.
std::string random_token() {
  unsigned char b[12];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  return hex(b, sizeof b);
}

}  // namespace

WebApps::WebApps(const GwConfig& cfg) : cfg_(cfg) {}

WebApps::~WebApps() { stop(); }

// A second call after a successful start does nothing. The setup order is: HTTP listener, then TLS
// context and listener, then the stop eventfd, then the accept thread. A failure partway leaves
// started_ false, so stop() returns without acting.
bool WebApps::start(std::string& err) {
  if (started_) return true;
  const WebAppsSite& w = cfg_.webapps;
  http_fd_ = listen_on(w.listen, w.http_port, http_port_, err);
  if (!http_fd_) return false;
  // A negative tls_port disables the TLS application, and 0 asks for a kernel-chosen port.
  if (w.tls_port >= 0) {
    ctx_ = make_server_ctx(cfg_, cert_pem_, err);
    if (!ctx_) return false;
    tls_fd_ = listen_on(w.listen, w.tls_port, tls_port_, err);
    if (!tls_fd_) return false;
  }
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) {
    err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  started_ = true;
  // stopping_ is cleared before the thread starts, so a start after stop() serves again.
  stopping_ = false;
  accept_thread_ = std::thread([this] { accept_loop(); });
  GWLOG("web applications on %s: http port %d%s%s", w.listen.c_str(), http_port_, tls_fd_ ? ", https port " : "",
        tls_fd_ ? std::to_string(tls_port_).c_str() : "");
  return true;
}

// The order of these steps matters. The flag and the eventfd wake accept_loop and any
// wait_or_stop. Joining the acceptor ensures no new jobs are added. Shutting down the open sockets
// makes blocked reads return. Only after that can reap(true) join every job thread without waiting
// out kIoTimeoutS.
void WebApps::stop() {
  if (!started_) return;
  stopping_ = true;
  std::uint64_t one = 1;
  // The eventfd counter is never read back, so once written it stays readable and every later poll
  // on it returns at once.
  if (write(stop_fd_.get(), &one, sizeof one) < 0) GWERR("web applications: cannot signal stop");
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    // Open connections end now rather than at their read time-out.
    std::lock_guard<std::mutex> g(jobs_mu_);
    // shutdown is used, not close, because the job's UniqueFd owns the descriptor. Holding
    // jobs_mu_ ensures the job has not yet set fd to -1 and closed it.
    for (auto& j : jobs_)
      if (j->fd >= 0) shutdown(j->fd, SHUT_RDWR);
  }
  reap(true);
  http_fd_.reset();
  tls_fd_.reset();
  started_ = false;
}

std::vector<WebAppRequest> WebApps::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::string WebApps::resources_xml() const {
  const WebAppsSite& w = cfg_.webapps;
  const std::string host = w.host.empty() ? w.listen : w.host;
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Resources>";
  if (w.sso) {
    const std::string plain = "http://" + host + ":" + std::to_string(http_port_) + "/login";
    doc += "<WebApps><WebApp ID=\"1\" Name=\"plain\" SSO=\"" + html_escape(plain + ";user;pass;" + plain) + "\"/>";
    if (tls_port_ > 0) {
      const std::string tls = "https://" + host + ":" + std::to_string(tls_port_) + "/login";
      doc += "<WebApp ID=\"2\" Name=\"tls\" SSO=\"" + html_escape(tls + ";user;pass;" + tls) + "\"/>";
    }
    doc += "</WebApps>";
  }
  if (!w.web_acls.empty()) {
    doc += "<WebAcls>";
    for (const std::string& a : w.web_acls) doc += "<WebAcl>" + html_escape(a) + "</WebAcl>";
    doc += "</WebAcls>";
  }
  doc += "</Resources>\n";
  return doc;
}

// With no TLS listener the third entry is -1, which poll ignores. Finished jobs are reaped on
// every wake-up, or at least once a second.
void WebApps::accept_loop() {
  while (!stopping_) {
    pollfd p[3] = {
        {stop_fd_.get(), POLLIN, 0}, {http_fd_.get(), POLLIN, 0}, {tls_fd_ ? tls_fd_.get() : -1, POLLIN, 0}};
    int r = poll(p, 3, 1000);
    reap(false);
    if (stopping_) break;
    if (r < 0 && errno != EINTR) {
      GWERR("web applications: poll failed: %s", strerror(errno));
      break;
    }
    for (int i = 1; i < 3; ++i) {
      if (r <= 0 || !(p[i].revents & POLLIN)) continue;
      UniqueFd fd(accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;  // a transient accept failure: keep serving
      timeval tv{kIoTimeoutS, 0};
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // The lock is held from the size check to the push, so jobs_ never grows past
      // kMaxConnections.
      std::lock_guard<std::mutex> g(jobs_mu_);
      if (jobs_.size() >= kMaxConnections) {
        GWLOG("web applications: %zu connections open, one refused", jobs_.size());
        continue;  // closed by UniqueFd
      }
      auto job = std::make_unique<Job>();
      Job* j = job.get();
      const bool tls = i == 2;
      j->fd = fd.get();
      jobs_.push_back(std::move(job));
      // The job clears fd under jobs_mu_ before closing it, so stop() never shuts down a
      // descriptor number that has been closed and possibly reused. done is set last, so
      // reap(false) joins only threads that have finished their work.
      j->th = std::thread([this, j, tls, f = std::make_shared<UniqueFd>(std::move(fd))] {
        serve(f->get(), tls);
        {
          std::lock_guard<std::mutex> lk(jobs_mu_);
          j->fd = -1;
        }
        f->reset();
        j->done = true;
      });
    }
  }
}

// Jobs are moved out under the lock and joined after it is released, because a finishing thread
// takes jobs_mu_ to clear its fd and would otherwise block against the join.
void WebApps::reap(bool all) {
  std::list<std::unique_ptr<Job>> gone;
  {
    std::lock_guard<std::mutex> g(jobs_mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (all || (*it)->done) {
        gone.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& j : gone)
    if (j->th.joinable()) j->th.join();
}

// Returns true once the full wait has passed, and false if the client hung up or a stop began. The
// wait polls in slices of at most 100 ms. ceil keeps a remaining 0.4 ms at 1 instead of 0, so the
// loop does not return true early.
bool WebApps::wait_or_stop(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    // POLLRDHUP reports that the peer has closed its sending side, even while no data is pending.
    pollfd p[2] = {{stop_fd_.get(), POLLIN, 0}, {fd, POLLRDHUP, 0}};
    if (poll(p, 2, static_cast<int>(left > 100 ? 100 : left)) > 0 &&
        (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return false;  // the client went away
  }
  return false;
}

// One request is served per connection: the TLS handshake if needed, the head, the body, the
// answer, then close.
void WebApps::serve(int fd, bool tls) {
  SslPtr ssl;
  Stream s{fd, nullptr};
  if (tls) {
    ssl.reset(SSL_new(ctx_.get()));
    if (!ssl) return;
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      GWLOG("web application (tls): handshake failed: %s", ssl_errors().c_str());
      return;
    }
    s.ssl = ssl.get();
  }
  std::string in;
  char buf[4096];
  std::size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so the head can exceed kMaxHead by up to one 4096-byte
    // read before it is refused.
    if (in.size() > kMaxHead) {
      (void)s.write_all(http_answer("431 Request Header Fields Too Large", {"Connection: close"}, ""));
      return;
    }
    int n = s.read(buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::size_t body_len = 0;
  if (parse_request_head(std::string_view(in).substr(0, end), req, body_len) != HeadResult::Ok) {
    (void)s.write_all(http_answer("400 Bad Request", {"Connection: close"}, "bad request\n", "text/plain"));
    return;
  }
  // Bytes read past the blank line are kept as the start of the body. Anything beyond body_len is
  // ignored.
  in.erase(0, end + 4);
  while (in.size() < body_len) {
    int n = s.read(buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  req.body = in.substr(0, body_len);
  const std::string answer = handle(tls, req, fd);
  // An empty answer means the client left or a stop began during /slow, so nothing is written.
  if (!answer.empty()) (void)s.write_all(answer);
  // Sends the TLS close_notify without waiting for the client's own.
  if (ssl) SSL_shutdown(ssl.get());
}

// Every request is recorded before routing, including those answered with 404.
std::string WebApps::handle(bool tls, const HttpRequest& req, int fd) {
  const std::string_view path = req.path();
  const char* kind = tls ? "tls" : "plain";
  {
    std::lock_guard<std::mutex> g(mu_);
    if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
    requests_.push_back({tls, req.method, std::string(path), std::string(req.header("Host")),
                         std::string(req.header("Cookie")), req.body});
  }
  GWLOG("web application (%s): %s %s", kind, printable(req.method).c_str(), printable(req.target).c_str());
  const std::vector<std::string> close = {"Connection: close", "Cache-Control: no-store"};

  if (req.method == "GET" && path == "/") {
    return http_answer("200 OK", close,
                       page("gwsim web application",
                            std::string("<h1>gwsim web application</h1>\n<p id=\"app\">") + kind + "</p>"));
  }
  if (req.method == "GET" && path == "/login") {
    std::vector<std::string> h = close;
    h.push_back(std::string("Set-Cookie: ") + kWebAppPreCookie + "=" + random_token() + "; Path=/");
    return http_answer("200 OK", h,
                       page("Sign in",
                            "<form method=\"post\" action=\"/login\">\n"
                            "<input name=\"user\"> <input name=\"pass\" type=\"password\">\n"
                            "<input type=\"submit\" value=\"Sign in\">\n</form>"));
  }
  if (req.method == "POST" && path == "/login") {
    std::map<std::string, std::string> form;
    std::string user;
    bool ok = false;
    // The login succeeds when any configured user matches both fields. A missing field reads as an
    // empty string through operator[].
    if (parse_form(req.body, form)) {
      user = form["user"];
      for (const User& u : cfg_.users)
        if (u.name == user && u.password == form["pass"]) ok = true;
    }
    if (!ok) {
      GWLOG("web application (%s): login refused for \"%s\"", kind, printable(user).c_str());
      return http_answer("403 Forbidden", close, page("Sign in", "<p id=\"result\">login refused</p>"));
    }
    const std::string token = random_token();
    {
      std::lock_guard<std::mutex> g(mu_);
      // Sessions are only ever added, and a new token for the same user adds another entry.
      sessions_[token] = user;
    }
    GWLOG("web application (%s): \"%s\" logged in", kind, printable(user).c_str());
    std::vector<std::string> h = close;
    h.push_back(std::string("Set-Cookie: ") + kWebAppSessionCookie + "=" + token + "; Path=/; HttpOnly");
    return http_answer("200 OK", h, page("Welcome", "<p id=\"result\">welcome " + html_escape(user) + "</p>"));
  }
  if (req.method == "GET" && path == "/whoami") {
    std::string who;
    {
      std::lock_guard<std::mutex> g(mu_);
      // A Cookie header may carry several session values; the last one that names a known session
      // decides who is reported.
      for (const std::string& v : cookie_values(req.header("Cookie"), kWebAppSessionCookie))
        if (auto it = sessions_.find(v); it != sessions_.end()) who = it->second;
    }
    return http_answer(
        "200 OK", close,
        page("Session", "<p id=\"session\">session: " + (who.empty() ? "none" : html_escape(who)) + "</p>"));
  }
  // /nocookie answers any method, and its answer sets no cookie.
  if (path == "/nocookie") return http_answer("200 OK", close, page("No cookie", "<p>no cookie here</p>"));
  if (req.method == "GET" && path == "/slow") {
    if (!wait_or_stop(fd, kSlowPageMs)) return {};
    return http_answer("200 OK", close, page("Slow", "<p>slow page</p>"));
  }
  return http_answer("404 Not Found", close, page("Not found", "<p>not found</p>"));
}

}  // namespace gwsim
