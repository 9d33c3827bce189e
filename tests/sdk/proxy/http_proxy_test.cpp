// The local HTTP proxy running: loopback browsers on one side, loopback
// origin servers on the other, OS sockets standing in for the user-space
// stack's virtual sockets (os_vsock.h) and its resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "l3vpn.h"
#include "os_vsock.h"
#include "pac_eval.h"
#include "process.h"
#include "proxy/http_proxy.h"
#include "proxy/proxy_request.h"
#include "resources/post_login.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "stack/vsock.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_errors.h"

using namespace velmora;
using namespace velmora::proxy;
using Corvane::IPC::UniqueFd;
using namespace std::chrono_literals;

namespace {

// Loopback address in network byte order, usable both for sin_addr.s_addr and as a value in the
// test name map that SetUp fills.
std::uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

UniqueFd listen_on(std::uint16_t port, std::uint16_t* bound = nullptr) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = loopback();
  sa.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd.get(), 16) != 0) return {};
  socklen_t len = sizeof sa;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  if (bound) *bound = ntohs(sa.sin_port);
  return fd;
}

// A loopback origin server. kHttp answers every request head with a small
// page (and closes after it when the head asks so); kEcho sends back what
// it receives.
// 4 MiB of a repeating pattern behind a head.
std::string big_body() {
  // 4u << 20 is 4194304 bytes. The i / 4096 term shifts the letter sequence once per 4096-byte
  // block, so a block delivered at the wrong offset compares unequal. For example, i = 1 gives 'a'
  // + 7 = 'h', and i = 4096 gives (28672 + 1) % 26 = 21, which is 'v'.
  std::string b(4u << 20, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return b;
}
// The Content-Length of 4194304 lets read_reply stop exactly at the body's end. The whole string
// is that length plus the head.
std::string big_reply() {
  const std::string b = big_body();
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// One thread runs a single poll loop over the listener and every accepted connection, so one
// instance serves several clients at once. heads_ and received_ are shared with the test thread
// under mu_. accepted_ lets tests tell whether the proxy reused a backend connection or never
// opened one.
class Origin {
 public:
  enum Mode { kHttp, kEcho };
  // The thread starts only when listening succeeded, so a failed bind leaves thread_ unjoinable,
  // the destructor returns at once, and ok() reports false.
  explicit Origin(Mode mode, std::uint16_t want_port = 0) : mode_(mode) {
    lfd_ = listen_on(want_port, &port_);
    if (lfd_) thread_ = std::thread([this] { run(); });
  }
  // run rechecks stop_ after each poll of at most 50 ms, so the join normally waits about that
  // long. Connections live in run's local vector and close when it returns.
  ~Origin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return lfd_.valid(); }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Copies under mu_ so the test thread never reads the vector while run appends to it.
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> g(mu_);
    return heads_;
  }
  std::string received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  // Each pass rebuilds the poll set. Index 0 is the listener and index i ≥ 1 is conns[i - 1].
  // Partial heads wait in bufs, keyed by descriptor number.
  void run() {
    std::vector<UniqueFd> conns;
    std::map<int, std::string> bufs;
    while (!stop_) {
      std::vector<pollfd> p{{lfd_.get(), POLLIN, 0}};
      for (auto& c : conns) p.push_back({c.get(), POLLIN, 0});
      // Timeouts and errors just loop back, so stop_ is seen within one timeout.
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents) {
        UniqueFd c(accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          ++accepted_;
          conns.push_back(std::move(c));
        }
      }
      // Only the first p.size() entries are visited, so a connection accepted in this pass waits
      // for the next poll. Closed entries stay in conns until erase_if, which keeps the index
      // mapping intact during the loop.
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        UniqueFd& c = conns[i - 1];
        char b[4096];
        const ssize_t n = recv(c.get(), b, sizeof b, 0);
        // On EOF or error the buffer is erased before reset, because the same descriptor number
        // can come back from a later accept and must not inherit stale bytes.
        if (n <= 0) {
          bufs.erase(c.get());
          c.reset();
          continue;
        }
        // Bytes are recorded before they are echoed, so received() shows exactly what reached the
        // origin through the proxy.
        if (mode_ == kEcho) {
          {
            std::lock_guard<std::mutex> g(mu_);
            received_.append(b, static_cast<std::size_t>(n));
          }
          (void)send(c.get(), b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          continue;
        }
        // Bytes accumulate until a full head ends in a blank line, so a head split across segments
        // is answered once. Anything after a head is taken as the start of the next head; no
        // request in these tests has a body.
        std::string& buf = bufs[c.get()];
        buf.append(b, static_cast<std::size_t>(n));
        // Loops so that several pipelined heads arriving in one recv each get a reply, in order.
        for (std::size_t end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
          const std::string head = buf.substr(0, end + 4);
          buf.erase(0, end + 4);
          {
            std::lock_guard<std::mutex> g(mu_);
            heads_.push_back(head);
          }
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          // The trailing space in the prefix means only the exact path /big gets the 4 MiB reply.
          if (head.starts_with("GET /big ")) reply = big_reply();
          // send on this blocking socket may write part of the reply, so the rest is resent. A
          // failed send abandons the remaining bytes.
          for (std::string_view left = reply; !left.empty();) {
            const ssize_t w = send(c.get(), left.data(), left.size(), MSG_NOSIGNAL);
            if (w <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(w));
          }
          // The match is a substring of the whole head. The break is required because bufs.erase
          // destroyed the string that buf refers to.
          if (head.find("Connection: close") != std::string::npos) {
            bufs.erase(c.get());
            c.reset();
            break;
          }
        }
      }
      // Pruning happens only after the loop, so indexes into p stayed valid while it ran.
      std::erase_if(conns, [](const UniqueFd& c) { return !c.valid(); });
    }
  }

  Mode mode_;
  UniqueFd lfd_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test thread while run reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Guards only heads_ and received_; conns and bufs are local to run.
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::string received_;
  std::thread thread_;
};

// Returns an empty fd when nothing accepts. The stop test relies on this to show that the listener
// is gone.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = loopback();
  sa.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

void send_text(int fd, std::string_view s) {
  // A failing ASSERT here returns only from this helper (a gtest rule for void functions), so the
  // calling test goes on and reports any later mismatches.
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until want bytes arrived, the peer closed, or 3 seconds passed.
std::string read_bytes(int fd, std::size_t want, bool* closed = nullptr) {
  std::string out;
  // The deadline bounds every read, so a missing reply fails the comparison instead of hanging the
  // test.
  const auto until = std::chrono::steady_clock::now() + 3s;
  if (closed) *closed = false;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char b[4096];
    // Asks for no more than the bytes still wanted, leaving any later bytes in the socket for the
    // next read. read_reply depends on this to keep keep-alive replies apart.
    const ssize_t n = recv(fd, b, std::min(sizeof b, want - out.size()), 0);
    // Zero means the peer closed; a negative value is treated the same way. Either one sets
    // closed.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(b, static_cast<std::size_t>(n));
  }
  return out;
}

// Everything up to the peer's close (3 seconds at most); closed tells whether it came.
std::string read_to_close(int fd, bool& closed) { return read_bytes(fd, 1 << 20, &closed); }

// One HTTP reply with a Content-Length body.
std::string read_reply(int fd) {
  // Reads the head one byte at a time, so nothing past it is consumed, then asks for exactly the
  // body's remainder. Example: for "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", find gives
  // end = 34, so want = 34 + 4 + 2 = 40, which is the full length.
  std::string got;
  std::size_t want = 0;  // the whole reply's size, once its head is in
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // Once want is known, the head is not searched again.
    const std::size_t end = want ? std::string::npos : got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t cl = got.find("Content-Length:");
      std::size_t len = 0;
      // 15 is the length of "Content-Length:". stoul skips the leading space and stops at the CR.
      // The cl < end check keeps a match inside the body from counting, and a missing header makes
      // the head alone the whole reply.
      if (cl != std::string::npos && cl < end) len = std::stoul(got.substr(cl + 15, 16));
      want = end + 4 + len;
    }
    if (want && got.size() >= want) return got;
    bool closed = false;
    got += read_bytes(fd, want ? want - got.size() : 1, &closed);  // the head byte by byte
    // On close, returns what arrived, which may be short; callers compare it against the full
    // expected reply.
    if (closed) return got;
  }
  return got;
}

// Each thread has one numeric entry under /proc/self/task; the "." and ".." entries are skipped.
// Returns -1 if the directory cannot be read.
int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

class HttpProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_seams();
    stack::set_vsock(test::os_vsock_ops());
    {
      // The names are mapped under the map's own mutex. Names left out of the map, such as
      // unknown.test and nowhere.test, are the ones the tests expect to fail resolution.
      std::lock_guard<std::mutex> g(test::os_vsock_names_mutex());
      for (const char* n : {"intranet.test", "allowed.test", "denied.test", "other.test"})
        test::os_vsock_names()[n] = loopback();
    }
    resources_clear();
    l3vpn_session& s = l3vpn_instance().sess;
    // Assigned rather than OR-ed, so each test starts from this single flag; tests OR in further
    // flags themselves.
    s.flags = VPN_FLAG_HTTP_PROXY;
    copy_field(s.host, "gw.example.test");
    // The PAC test expects both this host name and this address to come out DIRECT.
    s.gw_address.sin_addr.s_addr = htonl(0x0a010001);  // 10.1.0.1
  }
  void TearDown() override {
    (void)http_proxy_stop();
    stack::reset_vsock();
    {
      std::lock_guard<std::mutex> g(test::os_vsock_names_mutex());
      test::os_vsock_names().clear();
    }
    resources_clear();
    l3vpn_data_clear(l3vpn_instance());
    reset_seams();
  }
  // Uses non-fatal checks, so a failed start returns port 0 and the test's own expectations then
  // fail. The default port the tests expect is 8080.
  std::uint16_t start() {
    EXPECT_EQ(http_proxy_start(), 0);
    std::uint16_t port = 0;
    EXPECT_EQ(http_proxy_port(&port), 0);
    return port;
  }
  // Replaces web_acls under the store's lock. Call it before start() so the ACL is in place for
  // the first request.
  static void set_acl(std::vector<std::string> acl) {
    resource_store& st = resources();
    std::lock_guard<std::mutex> g(st.lock);
    st.web_acls = std::move(acl);
  }
};

// Covers the error codes before a start, a double start, both port getters, and wait after a stop.
// The restart on 8080 shows that stop released the listening port.
TEST_F(HttpProxy, StartStopAnswersAndTheDispatcherHooks) {
  std::uint16_t port = 0;
  EXPECT_EQ(http_proxy_port(nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(http_proxy_port(&port), ERR_NOT_RUNNING);
  EXPECT_EQ(http_proxy_stop(), ERR_NOT_RUNNING);

  const l3vpn_hook_table& h = l3vpn_hooks();
  ASSERT_NE(h.http_proxy_start, nullptr);
  ASSERT_NE(h.http_proxy_stop, nullptr);
  ASSERT_NE(h.http_proxy_wait, nullptr);
  ASSERT_EQ(h.http_proxy_start(), 0);
  EXPECT_TRUE(http_proxy_running());
  EXPECT_EQ(h.http_proxy_start(), ERR_ALREADY_RUNNING);
  ASSERT_EQ(varlo_vpn_http_proxy_port(&port), 0);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(varlo_vpn_http_proxy_port(nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(h.http_proxy_stop(), 0);
  EXPECT_EQ(h.http_proxy_wait(), 0);
  EXPECT_FALSE(http_proxy_running());
  EXPECT_EQ(varlo_vpn_http_proxy_port(&port), ERR_NOT_RUNNING);
  EXPECT_EQ(h.http_proxy_wait(), ERR_NOT_RUNNING);
  // A second life on the same port.
  EXPECT_EQ(start(), 8080);
}

// The proxy is reached directly on 8080 because the dispatcher offers no port query here. An
// origin-form "GET /" is answered by the proxy itself, with no backend.
TEST_F(HttpProxy, DispatcherStartsItOnConnectedAndStopsItOnDisconnected) {
  l3vpn_instance().sess.callback = nullptr;
  ASSERT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 0);
  EXPECT_TRUE(http_proxy_running());
  UniqueFd c = connect_to(8080);
  send_text(c.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(vpncallback(VPN_CB_DISCONNECTED, 0), 0);
  EXPECT_FALSE(http_proxy_running());
  std::uint16_t port = 0;
  EXPECT_EQ(http_proxy_port(&port), ERR_NOT_RUNNING);

  // Without the user-space stack there is no notifier: the connected
  // callback turns into the start failure.
  stack::reset_vsock();
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), ERR_HTTP_PROXY_START);
  EXPECT_FALSE(http_proxy_running());
}

// Whether /proc/net/tcp lists a listening socket on addr (hex, as the kernel
// writes it) and port.
bool listening(const std::string& hex_addr, std::uint16_t port) {
  // Builds "ADDR:PORT" with the port as four upper-case hex digits, for example 8080 becomes
  // "0100007F:1F90". " 0A " is the kernel's LISTEN state column. Only the IPv4 table is read.
  char want[32];
  std::snprintf(want, sizeof want, "%s:%04X", hex_addr.c_str(), port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  while (std::getline(f, line))
    if (line.find(std::string(" ") + want + " ") != std::string::npos && line.find(" 0A ") != std::string::npos)
      return true;
  return false;
}

TEST_F(HttpProxy, ListensOnLoopbackOrOnEveryAddressWithFlag0x10) {
  std::uint16_t port = start();
  EXPECT_TRUE(listening("0100007F", port));
  EXPECT_FALSE(listening("00000000", port));
  ASSERT_EQ(http_proxy_stop(), 0);
  l3vpn_instance().sess.flags |= VPN_FLAG_LISTEN_ANY;
  port = start();
  EXPECT_TRUE(listening("00000000", port));
}

// A stop does not wait for a backend connect to give up by itself.
std::atomic<int> g_shut_vfd{-1};

TEST_F(HttpProxy, StopInterruptsABackendConnect) {
  // Reset because the global outlives each test.
  g_shut_vfd = -1;
  stack::VsockOps ops = test::os_vsock_ops();
  // The lambdas capture nothing, so they share state through g_shut_vfd. The fake connect blocks
  // for up to 500 × 10 ms = 5 s unless its own vfd was shut down, and then fails with
  // ECONNREFUSED.
  ops.connect = [](int vfd, std::uint32_t, std::uint16_t) {
    for (int i = 0; i < 500 && g_shut_vfd.load() != vfd; ++i) std::this_thread::sleep_for(10ms);
    errno = ECONNREFUSED;
    return -1;
  };
  ops.shutdown = [](int vfd) {
    g_shut_vfd = vfd;
    return ::shutdown(vfd, SHUT_RDWR);
  };
  stack::set_vsock(ops);
  const std::uint16_t port = start();
  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://intranet.test/ HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the front thread is in the connect
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_proxy_stop(), 0);
  // The 2 s bound is well under the 5 s the fake connect would wait on its own, so the stop must
  // have woken it through shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(g_shut_vfd.load(), -1);
}

// With 8080 held, the proxy must fall back to another port, and the PAC it serves for a local "GET
// /" must name that port. With full_tunnel set, the expected answers send an arbitrary address
// through the proxy and leave the gateway's name and address DIRECT.
TEST_F(HttpProxy, PortTakenGivesAnEphemeralPortThatThePacNames) {
  UniqueFd squatter = listen_on(8080);
  ASSERT_TRUE(squatter.valid());
  l3vpn_instance().config.full_tunnel = 1;
  const std::uint16_t port = start();
  ASSERT_NE(port, 8080);
  ASSERT_NE(port, 0);

  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string reply = read_reply(c.get());
  const std::size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << reply;
  const std::string body = reply.substr(end + 4);
  EXPECT_EQ(test::eval_pac(body, {"10.9.9.9", "gw.example.test", "10.1.0.1"}),
            (std::vector<std::string>{"PROXY 127.0.0.1:" + std::to_string(port), "DIRECT", "DIRECT"}));
  // The connection stays open for the next request.
  send_text(c.get(), "GET /proxy.pac HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).starts_with("HTTP/1.1 200 OK\r\n"));
}

// The echo origin sits on 443 because the CONNECT target has no port. read_bytes stops at the
// payload's length, and echo.received() shows that only the payload, not the head, reached the
// origin.
TEST_F(HttpProxy, ConnectWithoutPortTunnelsTo443) {
  Origin echo(Origin::kEcho, 443);
  ASSERT_TRUE(echo.ok());
  const std::uint16_t port = start();
  UniqueFd c = connect_to(port);
  send_text(c.get(), "CONNECT intranet.test HTTP/1.1\r\nHost: intranet.test\r\n\r\n");
  EXPECT_EQ(read_bytes(c.get(), kReplyEstablished.size()), kReplyEstablished);
  send_text(c.get(), "\x16\x03\x01 hello");
  EXPECT_EQ(read_bytes(c.get(), 9), "\x16\x03\x01 hello");
  EXPECT_EQ(echo.received(), "\x16\x03\x01 hello");
}

// The request line is split across two sends 100 ms apart. The origin must still see a single
// head, rewritten to origin form.
TEST_F(HttpProxy, RequestArrivingInSegmentsIsReadWhole) {
  Origin web(Origin::kHttp, 80);
  Origin echo(Origin::kEcho);
  ASSERT_TRUE(web.ok() && echo.ok());
  const std::uint16_t port = start();

  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://intra");
  std::this_thread::sleep_for(100ms);
  send_text(c.get(), "net.test/split HTTP/1.1\r\nHost: intranet.test\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).ends_with("\r\n\r\nok"));
  ASSERT_EQ(web.heads().size(), 1u);
  EXPECT_EQ(web.heads()[0], "GET /split HTTP/1.1\r\nHost: intranet.test\r\n\r\n");

  // A CONNECT head in two segments: its second half is no tunnel data.
  UniqueFd t = connect_to(port);
  // If the proxy took the second half of this head as tunnel data, echo.received() would start
  // with the Host line instead of "data".
  send_text(t.get(), "CONNECT intranet.test:" + std::to_string(echo.port()) + " HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  send_text(t.get(), "Host: intranet.test\r\n\r\n");
  EXPECT_EQ(read_bytes(t.get(), kReplyEstablished.size()), kReplyEstablished);
  send_text(t.get(), "data");
  EXPECT_EQ(read_bytes(t.get(), 4), "data");
  EXPECT_EQ(echo.received(), "data");
}

// The first request has no path and becomes "GET /", and Proxy-Connection turns into Connection.
// accepted() == 1 shows the second request reused the backend connection, and a different host
// opens its own.
TEST_F(HttpProxy, AbsoluteRequestsReachTheOriginRewritten) {
  Origin web(Origin::kHttp, 80);
  Origin other(Origin::kHttp);
  ASSERT_TRUE(web.ok() && other.ok());
  const std::uint16_t port = start();

  UniqueFd c = connect_to(port);
  send_text(c.get(),
            "GET http://intranet.test HTTP/1.1\r\nHost: intranet.test\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(read_reply(c.get()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The same host again, then another host on the same connection.
  send_text(c.get(), "GET http://intranet.test/two HTTP/1.1\r\nHost: intranet.test\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).ends_with("ok"));
  const std::string other_target = "other.test:" + std::to_string(other.port());
  send_text(c.get(), "GET http://" + other_target + "/three HTTP/1.1\r\nHost: " + other_target + "\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).ends_with("ok"));

  EXPECT_EQ(web.heads(),
            (std::vector<std::string>{"GET / HTTP/1.1\r\nHost: intranet.test\r\nConnection: keep-alive\r\n\r\n",
                                      "GET /two HTTP/1.1\r\nHost: intranet.test\r\n\r\n"}));
  EXPECT_EQ(web.accepted(), 1);
  EXPECT_EQ(other.heads(),
            (std::vector<std::string>{"GET /three HTTP/1.1\r\nHost: " + other_target + "\r\n\r\n"}));

  // An origin that closes takes the browser's connection with it.
  UniqueFd d = connect_to(port);
  // The proxy passes Connection: close to the origin, whose close must then end the browser's
  // connection as well.
  send_text(d.get(), "GET http://intranet.test/last HTTP/1.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_TRUE(read_to_close(d.get(), closed).ends_with("ok"));
  EXPECT_TRUE(closed);
}

// The download is compared byte for byte against a fresh big_reply().
TEST_F(HttpProxy, LargeTransfersArriveWholeInBothDirections) {
  Origin web(Origin::kHttp);
  Origin echo(Origin::kEcho);
  ASSERT_TRUE(web.ok() && echo.ok());
  const std::uint16_t port = start();

  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://intranet.test:" + std::to_string(web.port()) + "/big HTTP/1.1\r\n\r\n");
  const std::string reply = read_reply(c.get());
  EXPECT_EQ(reply.size(), big_reply().size());
  EXPECT_TRUE(reply == big_reply());

  // Through a tunnel: the upload is written while the echo is read.
  UniqueFd t = connect_to(port);
  send_text(t.get(), "CONNECT intranet.test:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(read_bytes(t.get(), kReplyEstablished.size()), kReplyEstablished);
  const std::string up = big_body();
  // The upload runs on its own thread in sends of at most 100000 bytes while this thread reads. A
  // single thread writing all 4 MiB first could stall once the echo's return path filled.
  std::thread writer([&] {
    for (std::string_view left = up; !left.empty();) {
      const ssize_t w = send(t.get(), left.data(), std::min<std::size_t>(left.size(), 100000), MSG_NOSIGNAL);
      if (w <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(w));
    }
  });
  std::string back;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (back.size() < up.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{t.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char b[65536];
    const ssize_t n = recv(t.get(), b, sizeof b, 0);
    if (n <= 0) break;
    back.append(b, static_cast<std::size_t>(n));
  }
  // Joined before comparing; the writer stops early only when send fails.
  writer.join();
  EXPECT_EQ(back.size(), up.size());
  EXPECT_TRUE(back == up);
}

// Only allowed.test matches the ACL. A denied request must get reply_denied without any backend
// connect, and the connection stays usable.
TEST_F(HttpProxy, DeniedRequestGets403AndTheConnectionServesTheNextOne) {
  Origin web(Origin::kHttp);
  ASSERT_TRUE(web.ok());
  set_acl({"allowed.test*", "x\x01y"});
  const std::uint16_t port = start();
  const std::string p = ":" + std::to_string(web.port());

  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://denied.test" + p + "/ HTTP/1.1\r\n\r\n");
  const std::string denied = read_reply(c.get());
  EXPECT_EQ(denied, reply_denied());
  EXPECT_EQ(web.accepted(), 0);
  send_text(c.get(), "GET http://allowed.test" + p + "/ok HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).ends_with("ok"));
  // Denied again after the backend exists: the origin sees nothing of it.
  send_text(c.get(), "GET http://denied.test" + p + "/no HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(c.get()), reply_denied());
  // Only the allowed request's head reached the origin, even though a backend connection was
  // already open for the denied host's port.
  EXPECT_EQ(web.heads(), (std::vector<std::string>{"GET /ok HTTP/1.1\r\n\r\n"}));

  // CONNECT is checked too.
  UniqueFd t = connect_to(port);
  send_text(t.get(), "CONNECT denied.test" + p + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(t.get()), reply_denied());
  // Still 1: the denied CONNECT opened no new backend connection.
  EXPECT_EQ(web.accepted(), 1);
}

TEST_F(HttpProxy, ListOfOnlyRefusedPatternsDeniesEverything) {
  Origin web(Origin::kHttp);
  ASSERT_TRUE(web.ok());
  set_acl({""});
  const std::uint16_t port = start();
  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://intranet.test:" + std::to_string(web.port()) + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(c.get()), reply_denied());
  // The accept count of 0 shows the refusal happens before any backend connect.
  EXPECT_EQ(web.accepted(), 0);
}

// Each malformed request gets its own connection. It expects kReplyNoContent and then a close, or
// a bare close for the unknown method. The origin on 80 would catch anything forwarded; accepted()
// == 0 proves nothing was, and the last request shows the proxy still serves.
TEST_F(HttpProxy, BadRequestsAreRefusedAndTheProxyKeepsServing) {
  Origin web(Origin::kHttp, 80);
  ASSERT_TRUE(web.ok());
  const std::uint16_t port = start();
  struct Case {
    std::string request;
    std::string reply;  // before the close
  };
  const std::string nc(kReplyNoContent);
  const std::vector<Case> cases = {
      {"CONNECT intranet.test:abc HTTP/1.1\r\n\r\n", nc},
      {"CONNECT :99999 HTTP/1.1\r\n\r\n", nc},
      {"CONNECT intranet.test:0 HTTP/1.1\r\n\r\n", nc},
      {"GET http://user:pw@intranet.test/ HTTP/1.1\r\n\r\n", nc},
      {"GET http://intranet.test/\x01 HTTP/1.1\r\n\r\n", nc},
      {"GET http://" + std::string(256, 'h') + "/ HTTP/1.1\r\n\r\n", nc},
      {std::string(9000, 'A'), nc},  // no request line within 8 KiB
      {"GET http://unknown.test/ HTTP/1.1\r\n\r\n", nc},
      {"CONNECT 0.0.0.0:80 HTTP/1.1\r\n\r\n", nc},
      {"BREW /pot HTCPCP/1.0\r\n\r\n", ""},
  };
  for (const Case& k : cases) {
    UniqueFd c = connect_to(port);
    send_text(c.get(), k.request);
    bool closed = false;
    // The request is cut to 60 bytes so the 9000-byte case gives a readable failure message.
    EXPECT_EQ(read_to_close(c.get(), closed), k.reply) << k.request.substr(0, 60);
    EXPECT_TRUE(closed) << k.request.substr(0, 60);
  }
  EXPECT_EQ(web.accepted(), 0);
  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://intranet.test/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).ends_with("ok"));
}

TEST_F(HttpProxy, AnyHostNeverReachesABackendAndServesTheResourcesDocument) {
  Origin web(Origin::kHttp, 80);
  ASSERT_TRUE(web.ok());
  const std::string xml = "<?xml version=\"1.0\"?><Resources><WebAcls/></Resources>";
  {
    resource_store& st = resources();
    std::lock_guard<std::mutex> g(st.lock);
    st.user_resources = xml;
  }
  const std::uint16_t port = start();
  UniqueFd c = connect_to(port);
  send_text(c.get(), "GET http://0.0.0.0/x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(c.get()), kReplyNoContent);
  send_text(c.get(), "GET http://0.0.0.0/___varlo_mn_app_res_xml___ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(c.get()), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size()) +
                                     "\r\nContent-Type: application/xml\r\n\r\n" + xml);
  EXPECT_EQ(web.accepted(), 0);
}

TEST_F(HttpProxy, StopWithLiveConnectionsLeavesNoThreadAndClosesThem) {
  Origin web(Origin::kHttp);
  Origin echo(Origin::kEcho);
  ASSERT_TRUE(web.ok() && echo.ok());
  // Taken after both Origins started, so their threads are part of the baseline. A running proxy
  // adds two threads.
  const int before = thread_count();
  const std::uint16_t port = start();
  EXPECT_EQ(thread_count(), before + 2);

  UniqueFd h = connect_to(port);
  send_text(h.get(), "GET http://intranet.test:" + std::to_string(web.port()) + "/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(h.get()).ends_with("ok"));
  UniqueFd t = connect_to(port);
  send_text(t.get(), "CONNECT intranet.test:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_bytes(t.get(), kReplyEstablished.size()), kReplyEstablished);
  // Four client connections in different states: a served keep-alive, a tunnel, an idle one, and a
  // half-sent request. Stop must close every one of them within 2.5 s, leave no thread behind, and
  // release the listening port.
  UniqueFd idle = connect_to(port);
  UniqueFd half = connect_to(port);
  send_text(half.get(), "GET http://intra");

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_proxy_stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(thread_count(), before);
  for (int fd : {h.get(), t.get(), idle.get(), half.get()}) {
    bool closed = false;
    (void)read_to_close(fd, closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(connect_to(port).valid());
}

// EMFILE on accept pauses the proxy, it does not end it.
TEST_F(HttpProxy, AcceptFailingWithEmfileDoesNotStopTheProxy) {
  const std::uint16_t port = start();
  UniqueFd c = connect_to(port);
  ASSERT_TRUE(c.valid());
  // The connection waits in the backlog; no descriptor is left for accept.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The highest open descriptor, including the directory's own, which is closed again right after
  // the scan.
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
  }
  // Fill the holes below the highest descriptor, so none is free under the limit.
  std::vector<UniqueFd> fillers;
  int last = highest;
  // open takes the lowest free number, so these fill every hole until one lands above highest,
  // with at most 4096 tries. Example: with highest 9 and 5 free, the fillers get 5, then 10, so
  // last is 10 and the limit becomes 11.
  for (int i = 0; i < 4096; ++i) {
    UniqueFd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f.valid());
    last = std::max(last, f.get());
    const bool done = f.get() > highest;
    fillers.push_back(std::move(f));
    if (done) break;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(last + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::this_thread::sleep_for(400ms);  // several failed accepts
  // The limit is restored before the request, so the pending connection can now be accepted and
  // served.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  send_text(c.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(http_proxy_running());
}

// A peer from another process is served only without flag 0x4.
TEST_F(HttpProxy, OwnPeersOnlyRefusesOtherProcesses) {
  // bash's /dev/tcp opens the connection, and "$0" is the port passed after the script. head -c 15
  // takes exactly "HTTP/1.1 200 OK". A refused peer yields empty output.
  auto fetch_from_child = [](std::uint16_t port) {
    ProcessOptions o;
    o.argv = {"/bin/bash", "-c",
              "exec 3<>/dev/tcp/127.0.0.1/\"$0\" && printf 'GET / HTTP/1.1\\r\\n\\r\\n' >&3 && head -c 15 <&3",
              std::to_string(port)};
    o.out = ChildOutput::kCapture;
    o.capture_max = 256;
    return RunProcess(o).output;
  };
  std::uint16_t port = start();
  EXPECT_EQ(fetch_from_child(port), "HTTP/1.1 200 OK");
  ASSERT_EQ(http_proxy_stop(), 0);

  l3vpn_instance().sess.flags |= VPN_FLAG_OWN_PEERS_ONLY;
  port = start();
  EXPECT_EQ(fetch_from_child(port), "");
  UniqueFd c = connect_to(port);  // this process: served
  send_text(c.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_reply(c.get()).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpProxy, ResolutionTakesDottedAddressesAndAsksTheStackTwice) {
  std::atomic<int> asked{0};
  // The lambda captures nothing, so it counts through this static pointer, which each run sets to
  // its own local.
  static std::atomic<int>* counter = nullptr;
  counter = &asked;
  stack::VsockOps ops = test::os_vsock_ops();
  // Every call is counted and returns 1, which the test expects to end in ERR_UNKNOWN_HOST.
  ops.resolve = [](const char*, std::uint32_t*) {
    ++*counter;
    return 1;
  };
  stack::set_vsock(ops);
  std::uint32_t a = 0;
  // A dotted address is parsed without asking the stack, so the count stays 0.
  EXPECT_EQ(http_proxy_resolve_host("10.2.3.4", &a), 0);
  EXPECT_EQ(a, htonl(0x0a020304));
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(http_proxy_resolve_host("nowhere.test", &a), ERR_UNKNOWN_HOST);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(http_proxy_resolve_host("", &a), ERR_UNKNOWN_HOST);
  EXPECT_EQ(http_proxy_resolve_host(nullptr, &a), ERR_UNKNOWN_HOST);
  EXPECT_EQ(http_proxy_resolve_host("bad\"name", &a), ERR_UNKNOWN_HOST);
  // Empty, null, and quote-containing names fail without any resolve call, so the count is still
  // 2.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(http_proxy_resolve_host("x", nullptr), ERR_INVALID_PARAM);
}

}  // namespace
