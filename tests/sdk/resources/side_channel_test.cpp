// The TCS side channel against the simulated gateway (name resolution,
// answers with a payload, one channel shared by threads, working copies that
// never free the live session's TLS objects), the loopback notifier and the
// WireGuard status file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gw_server.h"
#include "http/common.h"
#include "login/aaa.h"
#include "os_vsock.h"
#include "resources/notifier.h"
#include "resources/tcs_channel.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"

using namespace velmora;

namespace {

// inet_ntop expects the address in network byte order, as the resolver returns it; the zeroed
// buffer makes the result an empty string if nothing is written.
std::string dotted(std::uint32_t net) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &net, b, sizeof b);
  return b;
}

// Each test brings up the simulated gateway and logs the process-wide live session into it.
// TearDown undoes this in order: it closes the live connection, clears the shared record,
// invalidates the saved login session, and only then stops the server.
class TcsChannel : public ::testing::Test {
 protected:
  // reset_seams runs on both sides of each test so that a seam replaced in one test does not reach
  // the next.
  void SetUp() override { reset_seams(); }
  void TearDown() override {
    l3vpn_data& vpn = l3vpn_instance();
    // The connection is closed while the record still holds it. Clearing the record comes after
    // that.
    close_connection(vpn.sess);
    l3vpn_data_clear(vpn);
    {
      auto& saved = l3vpn_saved();
      std::lock_guard<std::mutex> g(saved.lock);
      // The saved login session is reset under its own mutex. copy_session falls back on it when
      // the live cookie is empty, so a saved session left valid would change later tests.
      saved.valid = false;
      saved.sess = l3vpn_session{};
    }
    // srv is null when start() was never called or stopped before creating the server.
    if (srv) srv->stop();
    reset_seams();
  }
  // A non-zero answer_payload makes the simulator's resolve answers carry that many payload bytes.
  // The client must take those bytes off the stream before it reads the next answer.
  void start(int answer_payload = 0) {
    gwsim::GwConfig cfg = gwsim::default_config();
    std::string err;
    // The addresses the resolve tests expect come from this site file.
    ASSERT_TRUE(gwsim::load_config_file(VELMORA_SOURCE_DIR "/tools/gwsim/sites/portal.json", cfg, err)) << err;
    cfg.portal.tcs_answer_payload = answer_payload;
    // Port 0 lets the system choose a free port, and srv->port() reports it back for the session.
    cfg.port = 0;
    cfg.cert_file = testtls::shared_pki().path("server.pem");
    cfg.key_file = testtls::shared_pki().path("server.key");
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    ASSERT_TRUE(srv->start(err)) << err;
    // The live session: logged in, its connection open.
    l3vpn_session& s = l3vpn_instance().sess;
    copy_field(s.host, "127.0.0.1");
    s.port = srv->port();
    copy_field(s.user, "demo");
    copy_field(s.password, "demo123");
    copy_field(s.clientid, "0123456789");
    // A failing ASSERT in this helper returns only from start(). The calling test goes on, and its
    // own checks then fail.
    ASSERT_EQ(gw_connect_and_login(s), 0);
  }
  // Returns the resolver's code. out is filled only on success and emptied otherwise, so an
  // address from an earlier call cannot satisfy a later check. A null b makes the resolver open a
  // channel for that one call.
  int resolve(tcs_bundle* b, const std::string& name, std::string& out) {
    std::uint32_t a = 0;
    int r = varlo_vpn_resolve_host(b, name.c_str(), &a);
    out = r == 0 ? dotted(a) : "";
    return r;
  }
  std::unique_ptr<gwsim::GwServer> srv;
};

TEST_F(TcsChannel, ResolvesNamesThroughTheGateway) {
  start();
  tcs_bundle_ptr b;
  ASSERT_EQ(varlo_vpn_tcs_connect(b), 0);
  ASSERT_TRUE(b);
  // Each successful varlo_vpn_tcs_connect adds one to the gateway's tcs_channels count.
  EXPECT_EQ(srv->stats().tcs_channels, 1u);
  std::string ip;
  EXPECT_EQ(resolve(b.get(), "intranet.gwsim.test", ip), 0);
  EXPECT_EQ(ip, "10.200.0.1");
  EXPECT_EQ(resolve(b.get(), "files.gwsim.test", ip), 0);
  EXPECT_EQ(ip, "10.200.0.21");
  // A name the gateway does not know fails with ERR_SSL_READ. There is no separate not-found code.
  EXPECT_EQ(resolve(b.get(), "nosuch.gwsim.test", ip), ERR_SSL_READ);

  // Without a bundle a channel is opened for the call.
  EXPECT_EQ(resolve(nullptr, "files.gwsim.test", ip), 0);
  EXPECT_EQ(ip, "10.200.0.21");
  EXPECT_EQ(srv->stats().tcs_channels, 2u);

  // Name lengths: 255 characters are sent, 256 are refused before sending.
  tcs_bundle_ptr b2;
  ASSERT_EQ(varlo_vpn_tcs_connect(b2), 0);
  // tcs_resolves counts requests that reached the gateway. Comparing it before and after a call
  // shows whether a name was sent at all.
  auto before = srv->stats().tcs_resolves;
  // The 255-character name is unknown to the gateway, so after being counted it fails the same way
  // as nosuch.gwsim.test.
  EXPECT_EQ(resolve(b2.get(), std::string(255, 'n'), ip), ERR_SSL_READ);
  EXPECT_EQ(srv->stats().tcs_resolves, before + 1);
  EXPECT_EQ(resolve(b2.get(), std::string(256, 'n'), ip), ERR_INVALID_PARAM);
  EXPECT_EQ(srv->stats().tcs_resolves, before + 1);
  std::uint32_t a = 0;
  // Both null-argument checks use a valid bundle, so only the null argument can cause
  // ERR_INVALID_PARAM.
  EXPECT_EQ(varlo_vpn_resolve_host(b2.get(), nullptr, &a), ERR_INVALID_PARAM);
  EXPECT_EQ(varlo_vpn_resolve_host(b2.get(), "x", nullptr), ERR_INVALID_PARAM);
}

TEST_F(TcsChannel, AnswerPayloadIsTakenOffTheStream) {
  // With a 4-byte payload, the second resolve on the same bundle succeeds only if the first
  // answer's payload was not left ahead of the second answer.
  start(4);
  tcs_bundle_ptr b;
  ASSERT_EQ(varlo_vpn_tcs_connect(b), 0);
  std::string ip;
  EXPECT_EQ(resolve(b.get(), "intranet.gwsim.test", ip), 0);
  EXPECT_EQ(ip, "10.200.0.1");
  EXPECT_EQ(resolve(b.get(), "files.gwsim.test", ip), 0);
  EXPECT_EQ(ip, "10.200.0.21");
}

// Four threads share one bundle: two ask for intranet and two for files, 25 times each, 100
// requests in all. Any error, or any answer carrying the other name's address, is counted as
// wrong.
TEST_F(TcsChannel, ThreadsSharingOneChannelGetTheirOwnAnswers) {
  start(3);
  tcs_bundle_ptr b;
  ASSERT_EQ(varlo_vpn_tcs_connect(b), 0);
  // The counter is atomic because all four threads may increment it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t)
    th.emplace_back([&, t] {
      // Even thread indexes ask for one name and odd ones for the other. Concurrent requests
      // therefore expect different answers, and a mixed-up reply shows.
      const bool first = t % 2 == 0;
      for (int i = 0; i < 25; ++i) {
        std::string ip;
        int r = resolve(b.get(), first ? "intranet.gwsim.test" : "files.gwsim.test", ip);
        if (r != 0 || ip != (first ? "10.200.0.1" : "10.200.0.21")) ++wrong;
      }
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TcsChannel, WorkingCopiesNeverFreeTheLiveSessionsObjects) {
  start();
  l3vpn_session& live = l3vpn_instance().sess;
  // The raw pointers are kept only to compare identities. The test never dereferences them.
  SSL* live_ssl = live.ssl;
  SSL_CTX* live_ctx = live.ctx;
  for (int i = 0; i < 3; ++i) {
    tcs_bundle_ptr b;
    ASSERT_EQ(varlo_vpn_tcs_connect(b), 0);
    // Each bundle has its own SSL, SSL_CTX and socket. Each bundle is destroyed at the end of its
    // iteration, three times in all, so destroying one must leave the live objects intact.
    EXPECT_NE(b->sess.ssl, live_ssl);
    EXPECT_NE(b->sess.ctx, live_ctx);
    EXPECT_NE(b->sess.tls_socket.get(), live.tls_socket.get());
  }
  {
    auto copy = std::make_unique<l3vpn_session>();
    // With nullptr, the copy has no TLS connection (null ssl, socket -1) but carries the live
    // cookie. release_session_copy then frees only what the copy holds.
    ASSERT_EQ(copy_session(*copy, nullptr), 0);
    EXPECT_EQ(copy->ssl, nullptr);
    EXPECT_EQ(copy->tls_socket.get(), -1);
    EXPECT_STREQ(copy->cookie, live.cookie);
    release_session_copy(*copy);
  }
  // The live session's connection still serves (ASan sees any use after free).
  EXPECT_EQ(live.ssl, live_ssl);
  std::string page;
  // Downloading a page over the live session after the bundles and the copy are gone shows its SSL
  // object still works.
  EXPECT_EQ(download_page(live, "/prx/000/http/localhost/vo_welcome.js", page), 0);
  EXPECT_NE(page.find("_VO_show_bookmark"), std::string::npos);

  // From the saved login session when the live one has no cookie.
  {
    auto& saved = l3vpn_saved();
    std::lock_guard<std::mutex> g(saved.lock);
    // The saved session is emptied before only its cookie is set, so the copy's cookie can come
    // from nowhere else.
    saved.sess = l3vpn_session{};
    copy_field(saved.sess.cookie, field_view(live.cookie));
    saved.valid = true;
  }
  // Emptying the live cookie is what makes copy_session use the saved session instead.
  live.cookie[0] = '\0';
  auto copy = std::make_unique<l3vpn_session>();
  EXPECT_EQ(copy_session(*copy, nullptr), 0);
  EXPECT_NE(copy->cookie[0], '\0');
  release_session_copy(*copy);
  {
    auto& saved = l3vpn_saved();
    std::lock_guard<std::mutex> g(saved.lock);
    saved.valid = false;
  }
  // With no live cookie and the saved session invalid, copy_session fails with
  // ERR_SESSION_INVALID. varlo_vpn_tcs_connect fails the same way and leaves its pointer empty.
  EXPECT_EQ(copy_session(*copy, nullptr), ERR_SESSION_INVALID);
  tcs_bundle_ptr none;
  EXPECT_EQ(varlo_vpn_tcs_connect(none), ERR_SESSION_INVALID);
  EXPECT_FALSE(none);
}

TEST(Notifier, SignalsAndConsumesOverLoopback) {
  // Each of the four calls refuses a null notifier with ERR_INVALID_PARAM.
  EXPECT_EQ(notifier_open(nullptr, true), ERR_INVALID_PARAM);
  EXPECT_EQ(notifier_signal(nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(notifier_consume(nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(notifier_close(nullptr), ERR_INVALID_PARAM);
  sock_notifier n;
  ASSERT_EQ(notifier_open(&n, true), 0);
  EXPECT_EQ(n.addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(n.addr.sin_port, 0);
  pollfd p{n.receiver.get(), POLLIN, 0};
  // A zero-timeout poll confirms that nothing is pending before the first signal.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ASSERT_EQ(notifier_signal(&n), 0);
  // Two signals make the receiver readable. Two consumes each return 0, and after them poll finds
  // nothing left, so no signal stays behind.
  ASSERT_EQ(notifier_signal(&n), 0);
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(notifier_consume(&n), 0);
  EXPECT_EQ(notifier_consume(&n), 0);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(notifier_close(&n), 0);
  // Closing sets both descriptors to -1. A later signal then returns 1 rather than
  // ERR_INVALID_PARAM.
  EXPECT_EQ(n.receiver.get(), -1);
  EXPECT_EQ(n.sender.get(), -1);
  EXPECT_EQ(notifier_signal(&n), 1);
  EXPECT_EQ(notifier_open(&n, false), 1);  // the user-space stack is not running
  // The failed open leaves the OS receiver and both virtual descriptors at -1.
  EXPECT_EQ(n.receiver.get(), -1);
  EXPECT_EQ(n.vreceiver, -1);
  EXPECT_EQ(n.vsender, -1);
}

// The same notifier on virtual sockets, here OS sockets standing in for the
// user-space stack's.
TEST(Notifier, SignalsAndConsumesOverVirtualSockets) {
  // The OS-socket operations are installed before the block that opens the notifier. They are
  // reset after it, once n has gone out of scope.
  velmora::stack::set_vsock(test::os_vsock_ops());
  {
    sock_notifier n;
    ASSERT_EQ(notifier_open(&n, false), 0);
    // Opened with false, the notifier uses only the virtual descriptors: os_sockets is false and
    // receiver stays -1. notifier_fd returns the virtual receive descriptor, which poll can wait
    // on here because the virtual layer is made of OS sockets.
    EXPECT_FALSE(n.os_sockets);
    EXPECT_EQ(n.receiver.get(), -1);
    ASSERT_GE(notifier_fd(n), 0);
    EXPECT_NE(n.addr.sin_port, 0);
    pollfd p{notifier_fd(n), POLLIN, 0};
    ASSERT_EQ(notifier_signal(&n), 0);
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(notifier_consume(&n), 0);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(notifier_close(&n), 0);
    // After closing, notifier_fd reports -1 and a signal returns 1, as on loopback.
    EXPECT_EQ(notifier_fd(n), -1);
    EXPECT_EQ(notifier_signal(&n), 1);
  }
  velmora::stack::reset_vsock();
}

}  // namespace
