// The L4 mode end to end: a start with VPN_FLAG_L4 runs the L4 session on the
// tunnel thread against the simulated gateway; listeners made through the
// SDK's hook carry real TCP exchanges; the killed mark skips logout and
// reconnection, a stop logs out, and the end of the thread closes every
// listener. Also the start flags for listeners: own-process peers only, and
// any local address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>

#include "../tunnel/gwsim_app.h"
#include "l4/l4_session.h"
#include "session/l3vpn_data.h"
#include "tls_peer.h"
#include "vpn_errors.h"

using namespace gwsim_app;
using namespace velmora::l4;
using Corvane::IPC::UniqueFd;

namespace {

// A loopback server answering each connection with `reply` and closing.
class OneShot {
 public:
  explicit OneShot(std::string reply) : reply_(std::move(reply)) {
    std::uint16_t p = 0;
    lfd_ = testtls::listen_loopback(p, 16);
    port_ = p;
    th_ = std::thread([this] {
      while (!quit_) {
        pollfd pf{lfd_.get(), POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        UniqueFd c(accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) (void)!send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~OneShot() {
    quit_ = true;
    th_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  UniqueFd lfd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::thread th_;
};

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

UniqueFd connect_from(const char* src, const char* dst, std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  inet_pton(AF_INET, dst, &a.sin_addr);
  a.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

class L4Mode : public GwsimTunnel {
 protected:
  int make_listener(const char* host, std::uint16_t port, std::uint16_t* local) {
    auto f = velmora_hooks().l4_proxy_create;
    if (!f) return -1;
    std::uint32_t addr = 0;
    return f(host, port, &addr, local, 0);
  }
  static l3vpn_hook_table& velmora_hooks() { return l3vpn_hooks(); }
};

TEST_F(L4Mode, RunsOnTheTunnelThreadAndKilledSkipsLogout) {
  ASSERT_EQ(varlo_vpn_start2(params(VPN_FLAG_L4)), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  EXPECT_TRUE(l4vpn_running());
  OneShot be("answer through the L4 session\n");
  std::uint16_t lp = 0;
  ASSERT_EQ(make_listener("127.0.0.1", be.port(), &lp), 0);
  {
    UniqueFd c = testtls::connect_loopback(lp);
    EXPECT_EQ(read_to_end(c.get()), "answer through the L4 session\n");
  }
  EXPECT_EQ(srv->stats().l4_sessions, 1u);
  EXPECT_EQ(srv->stats().tunnels_up, 0u);  // no L3 tunnel

  EXPECT_TRUE(until_one([&] { return srv->l4_inject(gwsim::L4Inject::Killed); }));
  ASSERT_TRUE(ended());
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SESSION_INVALID);
  EXPECT_TRUE(l4vpn_killed());
  EXPECT_EQ(srv->stats().logouts, 0u);      // the GW ended the session itself
  EXPECT_EQ(srv->stats().l4_sessions, 1u);  // and no reconnection was made
  EXPECT_EQ(count_of(VPN_CB_RECONNECTING), 0);
  // The end of the tunnel thread closed the listener.
  UniqueFd again(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(lp);
  EXPECT_NE(connect(again.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

TEST_F(L4Mode, StopEndsTheSessionAndLogsOut) {
  ASSERT_EQ(varlo_vpn_start2(params(VPN_FLAG_L4)), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  OneShot be("x");
  std::uint16_t lp = 0;
  ASSERT_EQ(make_listener("127.0.0.1", be.port(), &lp), 0);
  UniqueFd c = testtls::connect_loopback(lp);
  ASSERT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
  EXPECT_FALSE(l4vpn_running());
  EXPECT_FALSE(l4vpn_killed());
  EXPECT_EQ(srv->stats().logouts, 1u);
}

TEST_F(L4Mode, OwnPeersOnlyRefusesOtherProcesses) {
  ASSERT_EQ(varlo_vpn_start2(params(VPN_FLAG_L4 | VPN_FLAG_OWN_PEERS_ONLY)), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  OneShot be("mine\n");
  std::uint16_t lp = 0;
  ASSERT_EQ(make_listener("127.0.0.1", be.port(), &lp), 0);
  // A socket of this process is served.
  {
    UniqueFd c = testtls::connect_loopback(lp);
    EXPECT_EQ(read_to_end(c.get()), "mine\n");
  }
  // A child process's socket is closed without a flow.
  const auto flows = srv->stats().l4_flows;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(lp);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    pollfd p{fd, POLLIN, 0};
    char ch;
    _exit(poll(&p, 1, 3000) == 1 && recv(fd, &ch, 1, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(srv->stats().l4_flows, flows);
}

TEST_F(L4Mode, ListenersTakeOtherLocalAddressesOnlyWithListenAny) {
  for (std::uint32_t flags : {std::uint32_t(VPN_FLAG_L4), std::uint32_t(VPN_FLAG_L4 | VPN_FLAG_LISTEN_ANY)}) {
    SCOPED_TRACE(flags);
    app.calls.clear();
    ASSERT_EQ(varlo_vpn_start2(params(flags)), 0);
    ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
    OneShot be("any\n");
    std::uint16_t lp = 0;
    ASSERT_EQ(make_listener("127.0.0.1", be.port(), &lp), 0);
    UniqueFd c = connect_from("127.0.0.2", "127.0.0.2", lp);
    const bool any = flags & VPN_FLAG_LISTEN_ANY;
    EXPECT_EQ(bool(c), any);
    if (c) {
      EXPECT_EQ(read_to_end(c.get()), "any\n");
    }
    ASSERT_EQ(varlo_vpn_stop(), 0);
    ASSERT_TRUE(ended());
  }
}

}  // namespace
