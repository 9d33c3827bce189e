// The whole SDK against the simulated gateway over real TLS: start, login,
// configuration exchange, a real TUN device carrying ICMP echoes, kills,
// refused tunnels, silence and abrupt closes, stop.
#include <gtest/gtest.h>

#include "gwsim_app.h"

using namespace std::chrono_literals;
using namespace gwsim_app;

TEST_F(GwsimTunnel, IcmpEchoThroughARealTunDevice) {
  ASSERT_EQ(varlo_vpn_start2(params(VPN_FLAG_TUN)), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  ASSERT_GE(app.tun_fd, 0);
  std::uint32_t peer = htonl(ntohl(app.client_ipv4 & htonl(0xFFFFFF00)) + 1);
  for (std::uint16_t i = 1; i <= 5; ++i) EXPECT_TRUE(ping(peer, i)) << i;
  std::uint64_t sent = 0, received = 0;
  varlo_vpn_get_traffic(&sent, &received);
  EXPECT_GE(sent, 5u * 84);
  EXPECT_GE(received, 5u * 84);
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
  EXPECT_EQ(count_of(VPN_CB_LOGGED_OUT), 1);
  EXPECT_EQ(srv->stats().logouts, 1u);
}

TEST_F(GwsimTunnel, LoginOnlyThenTunnelWithTheCookie) {
  // The command-line client's start: log in, hand the cookie over, end.
  ASSERT_EQ(varlo_vpn_start2(params(0x405000)), 0);
  ASSERT_TRUE(ended());
  std::string cookie;
  {
    std::lock_guard<std::mutex> g(app.mu);
    cookie = app.cookie;
    app.calls.clear();
  }
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(srv->stats().tunnel_requests, 0u);
  // The daemon's start: the cookie instead of a login, TUN mode.
  app.real_tun = false;
  auto p = params(VPN_FLAG_TUN | 0x180000);
  p.password = "";
  p.cookie = cookie.c_str();
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  EXPECT_EQ(srv->stats().logins_ok, 1u);
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
}

TEST_F(GwsimTunnel, KillEndsWithoutReconnectAndKeepsNoCookie) {
  app.real_tun = false;
  auto p = params(VPN_FLAG_TUN);
  p.reconnect_count = 3;
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  EXPECT_TRUE(until_one([&] { return srv->kill_tunnels(8); }));
  ASSERT_TRUE(ended());
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SESSION_INVALID);
  EXPECT_EQ(count_of(VPN_CB_RECONNECTING), 0);
  EXPECT_EQ(count_of(VPN_CB_LOGGED_OUT), 0);  // the cookie was emptied
}

TEST_F(GwsimTunnel, RefusedTunnelRequestFailsTheConnect) {
  app.real_tun = false;
  srv->refuse_tunnels(1, gwsim::RefuseKind::Redirect302);
  auto p = params(VPN_FLAG_TUN);
  p.reconnect_count = 3;
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_TRUE(ended());
  // A redirect instead of the tunnel: the session is no longer valid.
  EXPECT_EQ(error_of(VPN_CB_CONNECT_FAILED), ERR_SESSION_INVALID);
  EXPECT_EQ(count_of(VPN_CB_CONNECTED), 0);
  EXPECT_EQ(srv->stats().tunnel_requests, 1u);
}

TEST_F(GwsimTunnel, SilentGatewayEndsWithNoResponse) {
  velmora::seams().time.divisor = 30;  // K = 30 s becomes 1 s
  app.real_tun = false;
  ASSERT_EQ(varlo_vpn_start2(params(VPN_FLAG_TUN)), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  std::uint64_t ka0 = srv->stats().keepalives;
  srv->set_keepalive_reply(false);
  ASSERT_TRUE(ended());
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_SERVER_NO_RESPONSE);
  EXPECT_GE(srv->stats().keepalives - ka0, 2u);
}

TEST_F(GwsimTunnel, AbruptCloseReconnectsWithTheSameCookie) {
  velmora::seams().time.divisor = 30;  // the 3 s pause becomes 0.1 s
  app.real_tun = false;
  auto p = params(VPN_FLAG_TUN);
  p.reconnect_count = 2;
  ASSERT_EQ(varlo_vpn_start2(p), 0);
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED));
  EXPECT_TRUE(until_one([&] { return srv->close_tunnels(); }));
  ASSERT_TRUE(wait_for(VPN_CB_CONNECTED, 10s, 2));
  EXPECT_EQ(count_of(VPN_CB_RECONNECTING), 1);
  EXPECT_EQ(srv->stats().logins_ok, 1u);  // no new login: the cookie is reused
  EXPECT_EQ(varlo_vpn_get_status(), VPN_CONNECTED);
  // Packets flow on the new tunnel.
  std::uint8_t ping[84] = {0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1};
  std::memcpy(ping + 12, &app.client_ipv4, 4);
  std::uint32_t dst = htonl(0x0AC80001);
  std::memcpy(ping + 16, &dst, 4);
  ping[20] = 8;
  ASSERT_EQ(write(app.pair[1], ping, sizeof ping), static_cast<ssize_t>(sizeof ping));
  pollfd pf{app.pair[1], POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 3000), 1);
  std::uint8_t back[200];
  ASSERT_EQ(read(app.pair[1], back, sizeof back), 84);
  EXPECT_EQ(back[20], 0);  // echo reply
  EXPECT_EQ(varlo_vpn_stop(), 0);
  ASSERT_TRUE(ended());
  EXPECT_EQ(error_of(VPN_CB_DISCONNECTED), ERR_INTERRUPTED);
}
