// The socket proxy against real loopback servers, with OS sockets standing in
// for the user-space stack's virtual sockets: entries (reuse, re-targeting,
// no host, refusals), TCP relaying both ways, UDP relays and their release,
// a datagram flood against the relay caps, the own-process peer test,
// accept errors that must not end an entry, and a stop with live clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "l3vpn.h"
#include "log.h"
#include "os_vsock.h"
#include "proxy/sock_proxy.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "stack/vsock.h"
#include "unique_fd.h"

using namespace velmora;
using Corvane::IPC::UniqueFd;

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  // Polls every 5 ms. After the limit the predicate is checked once more, so a state reached just
  // at the deadline still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

int count_dir(const char* path) {
  // Counts names that do not start with '.', which skips "." and "..". An unreadable directory
  // gives 0. The open directory holds a descriptor of its own while counting, but that happens in
  // every count, so before and after figures stay comparable.
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Reads back the port the kernel chose after a bind to port 0. A failed getsockname is not
// detected.
uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A loopback TCP server: each connection first gets the server's tag, then
// its bytes echoed (or, with close_at_once, nothing: it is closed at once).
class TcpServer {
 public:
  // Binds to loopback on port 0 and listens with a backlog of 64. The acceptor thread starts last,
  // once fd_ and port_ are set.
  explicit TcpServer(std::string tag, bool close_at_once = false) : tag_(std::move(tag)), close_(close_at_once) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_.get(), 64), 0);
    port_ = bound_port(fd_.get());
    acceptor_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    // The acceptor is joined before conns_ is walked, because only the acceptor thread appends to
    // conns_. Walking it while the acceptor is still running would race on the vector.
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 20 ms poll timeout bounds how long stop_ can go unseen.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      // A close_at_once server still counts the connection in accepted_, but sends neither its tag
      // nor any echo.
      if (close_) {
        close(c);
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    UniqueFd fd(c);
    // The tag goes first so a client can tell which backend it reached. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of SIGPIPE.
    if (send(c, tag_.data(), tag_.size(), MSG_NOSIGNAL) < 0) return;
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      // send may take only part of the buffer, so the rest is sent from off until all n bytes are
      // echoed.
      for (ssize_t off = 0; off < n && !stop_;) {
        ssize_t w = send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
  std::string tag_;
  bool close_;
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// A loopback UDP server that echoes every datagram, or swallows it.
class UdpServer {
 public:
  explicit UdpServer(bool echo) : echo_(echo) {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A 1 MiB receive buffer makes it less likely that the kernel drops flood datagrams before
    // run() counts them.
    int big = 1 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    port_ = bound_port(fd_.get());
    th_ = std::thread([this] { run(); });
  }
  ~UdpServer() {
    stop_ = true;
    th_.join();
  }
  uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      // The echo goes back to the sender's address and port, which for a relayed datagram is the
      // proxy's relay socket.
      if (echo_) sendto(fd_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  bool echo_;
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread th_;
};

UniqueFd connect_local(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(port);
  // A failed connect gives an empty UniqueFd, which callers test with !c.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

// Reads exactly n bytes (or fewer at end of stream / after the limit).
std::string read_n(int fd, size_t n, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    // Each recv asks for no more than is still missing, so bytes past n stay in the socket for the
    // next read.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// True when the peer closed the connection within the limit, without data.
bool closed_without_data(int fd, std::chrono::milliseconds limit = 3s) {
  // Readable followed by a recv of 0 or less means the peer closed. A byte of data makes the
  // answer false.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

UniqueFd udp_client() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  // Binding to loopback with an ephemeral port gives the client a fixed address that answers can
  // reach.
  bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

void send_dgram(int fd, uint16_t port, const std::string& data) {
  sockaddr_in to = loopback(port);
  // An ASSERT inside a void helper ends only the helper on failure. The test itself goes on.
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(data.size()));
}

// One answer within the limit: its text and the port it came from.
bool recv_dgram(int fd, std::string& data, uint16_t& from_port, std::chrono::milliseconds limit = 3s) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  data.assign(buf, static_cast<size_t>(n));
  from_port = ntohs(from.sin_port);
  return true;
}

// A clock the test moves by hand.
std::atomic<int64_t> g_fake_ms{0};
std::chrono::steady_clock::time_point fake_now() {
  // A time_point built from g_fake_ms, so moving g_fake_ms moves the proxy's clock when this is
  // installed as its now seam.
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_fake_ms.load()));
}

class SockProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_seams();
    stack::set_vsock(test::os_vsock_ops());
    {
      std::lock_guard<std::mutex> g(test::os_vsock_names_mutex());
      test::os_vsock_names().clear();
      test::os_vsock_names()["intranet.example"] = htonl(INADDR_LOOPBACK);
    }
    l3vpn_data& vpn = l3vpn_instance();
    l3vpn_data_clear(vpn);
    // A connected session with VPN_FLAG_SOCK_PROXY is the precondition for entries. The
    // RefusedEntries cases break each condition in turn.
    vpn.sess.flags = VPN_FLAG_SOCK_PROXY;
    vpn.sess.status = VPN_CONNECTED;
  }
  void TearDown() override {
    (void)sock_proxy_stop();
    EXPECT_FALSE(sock_proxy_threads_alive());
    l3vpn_data_clear(l3vpn_instance());
    stack::reset_vsock();
    reset_seams();
  }
  void start() { ASSERT_EQ(sock_proxy_start(), 0); }
  // A fake clock and a short backend wait, so relay ageing is tested in
  // fake time.
  void use_fake_clock() {
    // Called before start() in the tests that use it. The clock begins at 1,000,000 ms, and the 20
    // ms wait lets the proxy notice fake-time jumps quickly.
    g_fake_ms = 1'000'000;
    seams().sock_proxy.now = fake_now;
    seams().sock_proxy.wait_ms = 20;
  }
  static uint16_t entry(const char* host, uint16_t rport, int type, int mode = SOCK_PROXY_MODE_CREATE,
                        uint16_t want = 0, int* rc = nullptr) {
    // want is the local port asked for, with 0 letting the proxy choose. The helper returns the
    // local port on success and 0 on failure, and rc gets the raw result. Every entry must answer
    // the loopback address.
    uint32_t addr = 0;
    uint16_t port = want;
    int r = varlo_vpn_sock_proxy_entry_create(host, rport, type, &addr, &port, mode);
    if (rc) *rc = r;
    if (r == 0) {
      EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    }
    return r == 0 ? port : 0;
  }
};

// ---------------------------------------------------------------- entries

TEST_F(SockProxy, SameEntryTwiceAnswersTheSamePortAndKindsAreApart) {
  start();
  TcpServer srv("A");
  const uint16_t a = entry("127.0.0.1", srv.port(), SOCK_PROXY_TCP);
  ASSERT_NE(a, 0);
  EXPECT_EQ(entry("127.0.0.1", srv.port(), SOCK_PROXY_TCP), a);
  const uint16_t u = entry("127.0.0.1", srv.port(), SOCK_PROXY_UDP);
  ASSERT_NE(u, 0);
  EXPECT_EQ(entry("127.0.0.1", srv.port(), SOCK_PROXY_UDP), u);
  // A name the stack resolves is another entry (the host text differs).
  const uint16_t n = entry("intranet.example", srv.port(), SOCK_PROXY_TCP);
  ASSERT_NE(n, 0);
  EXPECT_NE(n, a);
  EXPECT_EQ(sock_proxy_entries().size(), 3u);

  // The TCP entry for single sign-on reuses the same entry.
  uint32_t addr = 0;
  // 999 is sent in and overwritten: the existing TCP entry's port a comes back instead.
  uint16_t port = 999;
  ASSERT_EQ(sock_proxy_tcp_entry_create("127.0.0.1", srv.port(), &addr, &port), 0);
  EXPECT_EQ(port, a);
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));

  UniqueFd c = connect_local(n);
  ASSERT_TRUE(c);
  EXPECT_EQ(read_n(c.get(), 1), "A");
}

TEST_F(SockProxy, RefusedEntries) {
  start();
  TcpServer srv("A");
  const std::string long_host(64, 'h');
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* host;
    int type;
    int mode;
    uint16_t want_port;
    int expect;
  };
  // Each case first restores a connected session with only the socket proxy flag, because prepare
  // changes the shared session.
  l3vpn_session& sess = l3vpn_instance().sess;
  // The first two cases expect a plain 1, not an ERR_ code. A null host without the no-host mode
  // bit counts as an unknown host. Retargeting local port 1, which has no entry, gives
  // ERR_NOT_FOUND.
  const std::vector<Case> cases = {
      {"not connected", [&] { sess.status = VPN_CONNECTING; }, "127.0.0.1", SOCK_PROXY_TCP, 0, 0, 1},
      {"proxy not enabled", [&] { sess.flags = VPN_FLAG_HTTP_PROXY; }, "127.0.0.1", SOCK_PROXY_TCP, 0, 0, 1},
      {"unknown kind", nullptr, "127.0.0.1", 3, 0, 0, ERR_INVALID_PARAM},
      {"host with a blank", nullptr, "a b", SOCK_PROXY_TCP, 0, 0, ERR_INVALID_PARAM},
      {"host with a newline", nullptr, "a\nb", SOCK_PROXY_UDP, 0, 0, ERR_INVALID_PARAM},
      {"host of 64 characters", nullptr, long_host.c_str(), SOCK_PROXY_TCP, 0, 0, ERR_INVALID_PARAM},
      {"name the stack does not know", nullptr, "nowhere.example", SOCK_PROXY_TCP, 0, 0, ERR_UNKNOWN_HOST},
      {"no host without mode bit 0", nullptr, nullptr, SOCK_PROXY_TCP, 0, 0, ERR_UNKNOWN_HOST},
      {"re-target of a port with no entry", nullptr, "127.0.0.1", SOCK_PROXY_TCP, SOCK_PROXY_MODE_RETARGET, 1,
       ERR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sess.status = VPN_CONNECTED;
    sess.flags = VPN_FLAG_SOCK_PROXY;
    if (c.prepare) c.prepare();
    int rc = -1;
    entry(c.host, srv.port(), c.type, c.mode, c.want_port, &rc);
    EXPECT_EQ(rc, c.expect);
  }
  sess.status = VPN_CONNECTED;
  sess.flags = VPN_FLAG_SOCK_PROXY;
  uint32_t addr = 0;
  EXPECT_EQ(varlo_vpn_sock_proxy_entry_create("127.0.0.1", 1, SOCK_PROXY_TCP, &addr, nullptr, 0),
            ERR_INVALID_PARAM);
  EXPECT_TRUE(sock_proxy_entries().empty());
  // A port in use by another entry's socket cannot be bound again.
  const uint16_t a = entry("127.0.0.1", srv.port(), SOCK_PROXY_TCP);
  int rc = 0;
  // Asking for local port a, already bound by the first entry's socket, for another target fails
  // at bind.
  entry("127.0.0.1", 7, SOCK_PROXY_TCP, 0, a, &rc);
  EXPECT_EQ(rc, ERR_SOCKET_BIND);
}

TEST_F(SockProxy, RetargetMovesTheEntryAndAFailedOneLeavesIt) {
  start();
  TcpServer a("A"), b("B");
  const uint16_t port = entry("127.0.0.1", a.port(), SOCK_PROXY_TCP);
  ASSERT_NE(port, 0);
  {
    UniqueFd c = connect_local(port);
    EXPECT_EQ(read_n(c.get(), 1), "A");
  }
  // Bits 1 and 0 together: bit 1 (re-target) wins.
  EXPECT_EQ(entry("intranet.example", b.port(), SOCK_PROXY_TCP, SOCK_PROXY_MODE_RETARGET | SOCK_PROXY_MODE_NO_HOST,
                  port),
            port);
  ASSERT_EQ(sock_proxy_entries().size(), 1u);
  EXPECT_EQ(sock_proxy_entries()[0].host, "intranet.example");
  EXPECT_EQ(sock_proxy_entries()[0].remote_port, b.port());
  {
    UniqueFd c = connect_local(port);
    EXPECT_EQ(read_n(c.get(), 1), "B");
  }
  // The same local port but the other kind is not this entry.
  int rc = 0;
  // A retarget must match both the local port and the kind, so a UDP retarget of a TCP entry's
  // port finds nothing.
  entry("127.0.0.1", a.port(), SOCK_PROXY_UDP, SOCK_PROXY_MODE_RETARGET, port, &rc);
  EXPECT_EQ(rc, ERR_NOT_FOUND);
  // A host that does not resolve: refused, and the entry still goes to B.
  entry("nowhere.example", a.port(), SOCK_PROXY_TCP, SOCK_PROXY_MODE_RETARGET, port, &rc);
  EXPECT_EQ(rc, ERR_UNKNOWN_HOST);
  {
    UniqueFd c = connect_local(port);
    EXPECT_EQ(read_n(c.get(), 1), "B");
  }
}

TEST_F(SockProxy, EntryWithoutHostClosesConnectionsUntilRetargeted) {
  start();
  TcpServer a("A");
  // With the no-host bit, host and remote port are not used. The entry is listed with host "*".
  const uint16_t port = entry(nullptr, 0, SOCK_PROXY_TCP, SOCK_PROXY_MODE_NO_HOST);
  ASSERT_NE(port, 0);
  ASSERT_EQ(sock_proxy_entries().size(), 1u);
  EXPECT_EQ(sock_proxy_entries()[0].host, "*");
  for (int i = 0; i < 2; ++i) {
    UniqueFd c = connect_local(port);
    ASSERT_TRUE(c);
    EXPECT_TRUE(closed_without_data(c.get()));
  }
  // No connection to the entry ever reached the backend, so accepted stays 0.
  EXPECT_EQ(a.accepted(), 0);
  EXPECT_EQ(entry("127.0.0.1", a.port(), SOCK_PROXY_TCP, SOCK_PROXY_MODE_RETARGET, port), port);
  UniqueFd c = connect_local(port);
  EXPECT_EQ(read_n(c.get(), 1), "A");
}

TEST_F(SockProxy, ClosedEntryStopsListeningAndItsPortIsFree) {
  start();
  TcpServer a("A");
  uint32_t addr = 0;
  uint16_t port = 0;
  ASSERT_EQ(sock_proxy_tcp_entry_create("127.0.0.1", a.port(), &addr, &port), 0);
  // Port 0 returns 0 without removing the entry.
  EXPECT_EQ(sock_proxy_tcp_entry_close(addr, 0), 0);  // port 0: nothing
  EXPECT_EQ(sock_proxy_entries().size(), 1u);
  EXPECT_EQ(sock_proxy_tcp_entry_close(addr, port), 0);
  EXPECT_EQ(sock_proxy_tcp_entry_close(addr, port), ERR_NOT_FOUND);
  EXPECT_TRUE(sock_proxy_entries().empty());
  // Once the front thread let go of it, the port can be had again.
  EXPECT_TRUE(wait_until([&] {
    int rc = 0;
    return entry("127.0.0.1", a.port(), SOCK_PROXY_TCP, 0, port, &rc) == port;
  }));
}

// ---------------------------------------------------------------- TCP

TEST_F(SockProxy, TcpRelaysMegabytesBothWaysIntact) {
  start();
  TcpServer srv("T");
  const uint16_t port = entry("127.0.0.1", srv.port(), SOCK_PROXY_TCP);
  ASSERT_NE(port, 0);

  // A fixed seed gives the same 3 MiB + 17 random bytes on every run, and the odd size avoids a
  // whole number of 100000-byte chunks.
  std::mt19937 rng(7);
  std::vector<std::string> payloads(2);
  for (auto& p : payloads) {
    p.resize(3 * 1024 * 1024 + 17);
    for (auto& ch : p) ch = static_cast<char>(rng());
  }
  // Two clients at once, each writing while it reads.
  std::vector<std::thread> clients;
  std::vector<std::string> got(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Each client writes on its own thread while reading. Writing everything first could stall
    // once the echoed bytes fill the socket buffers. Each client thread writes only got[i] for its
    // own i.
    clients.emplace_back([&, i] {
      UniqueFd c = connect_local(port);
      if (!c) return;
      if (read_n(c.get(), 1) != "T") return;
      std::thread writer([&] {
        const std::string& p = payloads[i];
        for (size_t off = 0; off < p.size();) {
          ssize_t w = send(c.get(), p.data() + off, std::min<size_t>(100000, p.size() - off), MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      });
      got[i] = read_n(c.get(), payloads[i].size(), 30s);
      writer.join();
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_EQ(got[i].size(), payloads[i].size()) << "client " << i;
    EXPECT_TRUE(got[i] == payloads[i]) << "client " << i << ": bytes differ";
  }
  // The clients are gone: so are their pairs.
  EXPECT_TRUE(wait_until([] { return sock_proxy_tcp_pairs() == 0; }));
}

TEST_F(SockProxy, BackendCloseEndsTheClientAndTheProxyServesOn) {
  start();
  // closer accepts each connection and closes it at once. Its entry's client must be closed
  // without data, and its pair released.
  TcpServer closer("", true), echo("E");
  const uint16_t p1 = entry("127.0.0.1", closer.port(), SOCK_PROXY_TCP);
  const uint16_t p2 = entry("127.0.0.1", echo.port(), SOCK_PROXY_TCP);
  UniqueFd c1 = connect_local(p1);
  EXPECT_TRUE(closed_without_data(c1.get()));
  EXPECT_TRUE(wait_until([] { return sock_proxy_tcp_pairs() == 0; }));
  // A backend that cannot be reached at all: the client is closed.
  TcpServer* gone = new TcpServer("G");
  // The server is deleted, so its port no longer listens, and an entry aimed at that port is made
  // anyway.
  const uint16_t dead_port = gone->port();
  delete gone;
  const uint16_t p3 = entry("127.0.0.1", dead_port, SOCK_PROXY_TCP);
  UniqueFd c3 = connect_local(p3);
  EXPECT_TRUE(closed_without_data(c3.get()));
  // Both failures leave the proxy serving: the echo entry still sends its tag and echoes.
  UniqueFd c2 = connect_local(p2);
  EXPECT_EQ(read_n(c2.get(), 1), "E");
  ASSERT_EQ(send(c2.get(), "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(read_n(c2.get(), 4), "ping");
}

// ---------------------------------------------------------------- UDP

TEST_F(SockProxy, UdpAnswerComesBackFromTheEntryAndEndsTheRelay) {
  start();
  UdpServer echo(true);
  const uint16_t port = entry("intranet.example", echo.port(), SOCK_PROXY_UDP);
  ASSERT_NE(port, 0);
  UniqueFd c = udp_client();
  // Each answer must come from the entry's own port, not from a relay socket's port. After the
  // answer, the relay is released.
  for (const std::string msg : {"one", "two"}) {
    send_dgram(c.get(), port, msg);
    std::string answer;
    uint16_t from = 0;
    ASSERT_TRUE(recv_dgram(c.get(), answer, from));
    EXPECT_EQ(answer, msg);
    EXPECT_EQ(from, port);
  }
  EXPECT_TRUE(wait_until([] { return sock_proxy_udp_relays() == 0; }));
}

TEST_F(SockProxy, UnansweredRelaysAreReleasedByIdleTimeInFakeTime) {
  use_fake_clock();
  start();
  UdpServer hole(false);
  const uint16_t port = entry("127.0.0.1", hole.port(), SOCK_PROXY_UDP);
  UniqueFd c = udp_client();
  // Two datagrams of one client: two relays.
  send_dgram(c.get(), port, "a");
  send_dgram(c.get(), port, "b");
  ASSERT_TRUE(wait_until([&] { return sock_proxy_udp_relays() == 2 && hole.received() == 2; }));

  // A third, 200 s later. At 300 s after the first two they are kept (the
  // limit is "more than 300 s"), the third is young and must survive the
  // release of the first two.
  g_fake_ms += 200'000;
  send_dgram(c.get(), port, "c");
  ASSERT_TRUE(wait_until([] { return sock_proxy_udp_relays() == 3; }));
  g_fake_ms += 100'000;
  // Real time is given here so the proxy can run an ageing pass at the 300 s mark. Any early
  // release would then show as a count below 3.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sock_proxy_udp_relays(), 3);
  g_fake_ms += 1'000;
  EXPECT_TRUE(wait_until([] { return sock_proxy_udp_relays() == 1; }));
  // The third goes within 450 s of its own start.
  g_fake_ms += 200'000;
  EXPECT_TRUE(wait_until([] { return sock_proxy_udp_relays() == 0; }));
}

TEST_F(SockProxy, DatagramFloodIsDroppedAndCountedAndTheProxyServesOn) {
  use_fake_clock();
  start();
  UdpServer hole(false), echo(true);
  TcpServer tcp("T");
  const uint16_t h1 = entry("127.0.0.1", hole.port(), SOCK_PROXY_UDP);
  const uint16_t h2 = entry("intranet.example", hole.port(), SOCK_PROXY_UDP);
  const uint16_t e = entry("127.0.0.1", echo.port(), SOCK_PROXY_UDP);
  const uint16_t t = entry("127.0.0.1", tcp.port(), SOCK_PROXY_TCP);
  const uint64_t dropped0 = sock_proxy_dropped();
  UniqueFd c = udp_client();
  int big = 1 << 20;
  setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // One entry alone stops at its own cap.
  const int flood = kMaxUdpRelaysPerEntry + 40;
  for (int i = 0; i < flood; ++i) send_dgram(c.get(), h1, "x");
  ASSERT_TRUE(wait_until([&] { return sock_proxy_udp_relays() + (sock_proxy_dropped() - dropped0) == flood; }));
  EXPECT_EQ(sock_proxy_udp_relays(), kMaxUdpRelaysPerEntry);
  EXPECT_EQ(sock_proxy_dropped() - dropped0, 40u);

  // A second entry fills the table.
  for (int i = 0; i < flood; ++i) send_dgram(c.get(), h2, "y");
  ASSERT_TRUE(
      wait_until([&] { return sock_proxy_udp_relays() + (sock_proxy_dropped() - dropped0) == 2 * flood; }));
  EXPECT_EQ(sock_proxy_udp_relays(), kMaxUdpRelays);

  // A full table: even an answering entry's datagram is dropped, counted.
  const uint64_t before = sock_proxy_dropped();
  send_dgram(c.get(), e, "lost");
  ASSERT_TRUE(wait_until([&] { return sock_proxy_dropped() == before + 1; }));
  std::string answer;
  uint16_t from = 0;
  EXPECT_FALSE(recv_dgram(c.get(), answer, from, 200ms));
  EXPECT_EQ(sock_proxy_udp_relays(), kMaxUdpRelays);

  // TCP is served meanwhile.
  {
    UniqueFd tc = connect_local(t);
    EXPECT_EQ(read_n(tc.get(), 1), "T");
  }
  // Once the idle relays are released, datagrams are relayed again.
  g_fake_ms += (kUdpRelayIdleSeconds + 1) * 1000;
  ASSERT_TRUE(wait_until([] { return sock_proxy_udp_relays() == 0; }));
  send_dgram(c.get(), e, "back");
  ASSERT_TRUE(recv_dgram(c.get(), answer, from));
  EXPECT_EQ(answer, "back");
  EXPECT_EQ(from, e);
}

TEST_F(SockProxy, ListenAnyFlagDecidesWhichAddressesReachAnEntry) {
  start();
  TcpServer srv("A");
  struct Case {
    const char* name;
    uint32_t extra_flags;
    bool reachable_on_other_address;
  };
  const Case cases[] = {{"loopback only", 0, false}, {"any address", VPN_FLAG_LISTEN_ANY, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    l3vpn_instance().sess.flags = VPN_FLAG_SOCK_PROXY | c.extra_flags;
    const uint16_t port = entry(c.name[0] == 'l' ? "127.0.0.1" : "intranet.example", srv.port(), SOCK_PROXY_TCP);
    ASSERT_NE(port, 0);
    // 127.0.0.2 is this host too, but not the address 127.0.0.1.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(port);
    sa.sin_addr.s_addr = htonl(0x7f000002);
    const bool ok = connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    EXPECT_EQ(ok, c.reachable_on_other_address);
    if (ok) {
      EXPECT_EQ(read_n(fd.get(), 1), "A");
    }
  }
}

// With the user-space stack serving the proxies, single sign-on's TCP
// entries are L4 listeners: the socket proxy makes none itself.
TEST_F(SockProxy, SingleSignOnEntriesGoToL4WithStackProxiesFlag) {
  start();
  // With VPN_FLAG_STACK_PROXIES, the single sign-on call goes to the l4_proxy_create hook. With no
  // hook installed it returns ERR_NOT_RUNNING, and in either case the socket proxy adds no entry.
  l3vpn_instance().sess.flags = VPN_FLAG_SOCK_PROXY | VPN_FLAG_STACK_PROXIES;
  uint32_t addr = 0;
  uint16_t port = 0;
  const int rc = sock_proxy_tcp_entry_create("127.0.0.1", 80, &addr, &port);
  if (l3vpn_hooks().l4_proxy_create == nullptr) {
    EXPECT_EQ(rc, ERR_NOT_RUNNING);
  }
  EXPECT_TRUE(sock_proxy_entries().empty());
}

// ---------------------------------------------------------------- dispatcher

TEST(SockProxyDispatch, ConnectedStartsAndDisconnectedStopsTheProxy) {
  // This test does its own setup and teardown instead of using the fixture, so the proxy is
  // started and stopped only through vpncallback.
  reset_seams();
  stack::set_vsock(test::os_vsock_ops());
  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_data_clear(vpn);
  vpn.sess.flags = VPN_FLAG_SOCK_PROXY;
  vpn.sess.status = VPN_CONNECTED;
  TcpServer srv("D");

  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), 0);
  EXPECT_TRUE(sock_proxy_threads_alive());
  uint32_t addr = 0;
  uint16_t port = 0;
  ASSERT_EQ(varlo_vpn_sock_proxy_entry_create("127.0.0.1", srv.port(), SOCK_PROXY_TCP, &addr, &port, 0), 0);
  UniqueFd c = connect_local(port);
  EXPECT_EQ(read_n(c.get(), 1), "D");
  EXPECT_EQ(vpncallback(VPN_CB_DISCONNECTED, 0), 0);
  EXPECT_FALSE(sock_proxy_threads_alive());
  // Stopping the proxy on disconnect also closes the clients it was relaying.
  EXPECT_TRUE(closed_without_data(c.get()));

  // Without the user-space stack the backend notifier cannot open: the
  // connected callback turns into the proxies' start failure.
  stack::reset_vsock();
  EXPECT_EQ(vpncallback(VPN_CB_CONNECTED, 0), ERR_HTTP_PROXY_START);
  EXPECT_FALSE(sock_proxy_threads_alive());
  // After the failed start, sock_proxy_wait reports that nothing runs.
  EXPECT_EQ(sock_proxy_wait(), ERR_NOT_RUNNING);
  l3vpn_data_clear(vpn);
  reset_seams();
}

// ---------------------------------------------------------------- peers

// Runs fn in a child process (another process than the proxy's); its exit
// status.
int in_child(const std::function<int()>& fn) {
  // The child runs fn and leaves through _exit, so the parent's atexit handlers and static
  // destructors do not run there. A child that does not exit normally gives 100.
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST_F(SockProxy, OwnPeersOnlyServesThisProcessAlone) {
  // The flag is set before start.
  l3vpn_instance().sess.flags = VPN_FLAG_SOCK_PROXY | VPN_FLAG_OWN_PEERS_ONLY;
  start();
  TcpServer tcp("T");
  UdpServer echo(true);
  const uint16_t t = entry("127.0.0.1", tcp.port(), SOCK_PROXY_TCP);
  const uint16_t u = entry("127.0.0.1", echo.port(), SOCK_PROXY_UDP);

  // This process is served.
  {
    UniqueFd c = connect_local(t);
    EXPECT_EQ(read_n(c.get(), 1), "T");
    UniqueFd d = udp_client();
    send_dgram(d.get(), u, "mine");
    std::string answer;
    uint16_t from = 0;
    EXPECT_TRUE(recv_dgram(d.get(), answer, from));
  }
  // Another process is not: 0 = refused as expected.
  EXPECT_EQ(in_child([&] {
              UniqueFd c = connect_local(t);
              if (!c) return 2;
              return closed_without_data(c.get()) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([&] {
              UniqueFd d = udp_client();
              sockaddr_in to = loopback(u);
              if (sendto(d.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) return 2;
              pollfd p{d.get(), POLLIN, 0};
              return poll(&p, 1, 300) == 0 ? 0 : 1;
            }),
            0);
  // Only this process's own connection ever reached the TCP backend.
  EXPECT_EQ(tcp.accepted(), 1);
}

// ---------------------------------------------------------------- accept errors

std::atomic<int> g_emfile_lines{0};
// Called from whichever thread logs, hence the atomic counter. Error 24 is the EMFILE named in the
// test.
void count_emfile(int, const char* line) {
  if (std::strstr(line, "handle sock proxy accept: accept failed, error 24")) ++g_emfile_lines;
}

TEST_F(SockProxy, RunningOutOfDescriptorsDoesNotEndTheEntry) {
  g_emfile_lines = 0;
  log_set_line_callback(count_emfile);
  start();
  TcpServer tcp("T");
  const uint16_t t = entry("127.0.0.1", tcp.port(), SOCK_PROXY_TCP);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The client socket is made before the limit is lowered, so it exists to connect with after
  // descriptors run out.
  UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Take every descriptor left under a lowered limit, then connect: the
  // proxy's accept fails with EMFILE for a while.
  rlimit low = old;
  // The soft limit drops to 900. The dup loop runs up to 1000 so it stops only when dup fails,
  // leaving no descriptor free for the proxy's accept.
  low.rlim_cur = 900;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filler;
  for (int i = 0; i < 1000; ++i) {
    int d = dup(c.get());
    if (d < 0) break;
    filler.emplace_back(d);
  }
  sockaddr_in sa = loopback(t);
  ASSERT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Two failure lines show that the entry went on accepting after the first EMFILE. After
  // descriptors are freed, the queued connection is served and the entry is still listed.
  EXPECT_TRUE(wait_until([] { return g_emfile_lines.load() >= 2; }));
  filler.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(read_n(c.get(), 1), "T");
  ASSERT_EQ(sock_proxy_entries().size(), 1u);
}

// ---------------------------------------------------------------- lifecycle

TEST(SockProxyLife, StopWithLiveClientsLeavesNoThreadOrDescriptor) {
  reset_seams();
  stack::set_vsock(test::os_vsock_ops());
  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_data_clear(vpn);
  vpn.sess.flags = VPN_FLAG_SOCK_PROXY;
  vpn.sess.status = VPN_CONNECTED;
  TcpServer tcp("T");
  UdpServer hole(false);
  UniqueFd u = udp_client();
  std::vector<UniqueFd> clients;
  clients.reserve(3);

  // Stop without a start: nothing to stop.
  EXPECT_EQ(sock_proxy_stop(), ERR_NOT_RUNNING);
  // The baselines are taken after the servers and client sockets exist, so only the proxy's own
  // descriptors and threads are compared.
  const int fds0 = count_dir("/proc/self/fd");
  const int tasks0 = count_dir("/proc/self/task");
  ASSERT_EQ(sock_proxy_start(), 0);
  EXPECT_EQ(sock_proxy_start(), ERR_ALREADY_RUNNING);
  uint32_t addr = 0;
  uint16_t tp = 0, up = 0;
  ASSERT_EQ(varlo_vpn_sock_proxy_entry_create("127.0.0.1", tcp.port(), SOCK_PROXY_TCP, &addr, &tp, 0), 0);
  ASSERT_EQ(varlo_vpn_sock_proxy_entry_create("127.0.0.1", hole.port(), SOCK_PROXY_UDP, &addr, &up, 0), 0);
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_local(tp));
    ASSERT_EQ(read_n(clients.back().get(), 1), "T");
  }
  send_dgram(u.get(), up, "q");
  // Three TCP pairs and one UDP relay are live when the stop is asked for.
  ASSERT_TRUE(wait_until([] { return sock_proxy_tcp_pairs() == 3 && sock_proxy_udp_relays() == 1; }));

  // The dispatcher's order: ask to stop, then wait.
  EXPECT_EQ(sock_proxy_stop_request(), 0);
  EXPECT_EQ(sock_proxy_wait(), 0);
  EXPECT_FALSE(sock_proxy_threads_alive());
  EXPECT_EQ(sock_proxy_wait(), ERR_NOT_RUNNING);
  for (auto& c : clients) EXPECT_TRUE(closed_without_data(c.get()));
  clients.clear();
  // (The server's own connection threads end as their clients go.)
  EXPECT_TRUE(wait_until([&] { return count_dir("/proc/self/fd") == fds0; })) << count_dir("/proc/self/fd");
  EXPECT_TRUE(wait_until([&] { return count_dir("/proc/self/task") == tasks0; })) << count_dir("/proc/self/task");
  EXPECT_TRUE(sock_proxy_entries().empty());
  // Entries are refused while nothing serves them.
  EXPECT_EQ(varlo_vpn_sock_proxy_entry_create("127.0.0.1", tcp.port(), SOCK_PROXY_TCP, &addr, &tp, 0), 1);

  // And it starts again, through the dispatcher's hooks.
  ASSERT_NE(l3vpn_hooks().sock_proxy_start, nullptr);
  // The start, stop and wait hooks drive the same proxy again. A new entry serves a client before
  // the final stop.
  ASSERT_EQ(l3vpn_hooks().sock_proxy_start(), 0);
  tp = 0;
  ASSERT_EQ(varlo_vpn_sock_proxy_entry_create("127.0.0.1", tcp.port(), SOCK_PROXY_TCP, &addr, &tp, 0), 0);
  UniqueFd again = connect_local(tp);
  EXPECT_EQ(read_n(again.get(), 1), "T");
  EXPECT_EQ(l3vpn_hooks().sock_proxy_stop(), 0);
  EXPECT_EQ(l3vpn_hooks().sock_proxy_wait(), 0);
  EXPECT_FALSE(sock_proxy_threads_alive());
  l3vpn_data_clear(vpn);
  stack::reset_vsock();
  reset_seams();
}

}  // namespace
