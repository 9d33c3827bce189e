// What the login thread hands to the main thread: the whole session cookie,
// or the reason there is none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fake_daemon.h"
#include "flows.h"
#include "host_tools.h"
#include "prompts.h"

namespace {

using namespace tunpilot;
using namespace std::chrono_literals;

// A login that succeeds on the SDK's own thread; the cookie read answers
// with `cookie_rc` and `cookie`. The rest of the SDK is the real one.
velmora::SdkApi FakeLogin(int cookie_rc, std::string cookie) {
  velmora::SdkApi api = velmora::RealSdkApi();
  api.start2 = [](vpn_start_params p) {
    std::thread([cb = p.callback] {
      std::this_thread::sleep_for(20ms);
      cb(VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr);
    }).detach();
    return 0;
  };
  api.set_outside_proxy = [](int, const char*, int, const char*, const char*, const char*) { return 0; };
  api.get_cookies = [cookie_rc, cookie](char* buf, int cap) {
    if (cookie_rc != 0) return cookie_rc;
    if (static_cast<std::size_t>(cap) <= cookie.size()) return static_cast<int>(ERR_BUFFER_TOO_SMALL);
    std::memcpy(buf, cookie.c_str(), cookie.size() + 1);
    return 0;
  };
  api.get_server_type = [](int* t) {
    *t = 2;
    return 0;
  };
  return api;
}

class LoginHandOver : public ::testing::Test {
 protected:
  void SetUp() override { SetFingerpostPathsForTest({}); }
  static CommandlineOptions Options() {
    CommandlineOptions o;
    std::snprintf(o.host, sizeof o.host, "gw.example");
    return o;
  }
};

TEST_F(LoginHandOver, LongestCookieReachesVpnStartWhole) {
  vtest::FakeDaemon daemon(VPN_CONNECTED);
  const std::string cookie = "VOsession=" + std::string(4127 - 10, 'c');
  const velmora::SdkApi sdk = FakeLogin(0, cookie);
  CommandlineOptions o = Options();
  ASSERT_EQ(Connect(o, sdk), 0);
  Json::Value start;
  for (int i = 0; i < 100 && start.isNull(); ++i) {
    std::this_thread::sleep_for(20ms);
    start = daemon.Start();
  }
  EXPECT_EQ(start["data"]["site"]["session"].asString(), cookie);
  EXPECT_EQ(start["data"]["site"]["server_type"].asInt(), 2);
}

TEST_F(LoginHandOver, UnreadableCookieFailsTheLogin) {
  vtest::FakeDaemon daemon(VPN_CONNECTED);
  for (int rc : {int{ERR_BUFFER_TOO_SMALL}, int{ERR_NOT_RUNNING}}) {
    CommandlineOptions o = Options();
    EXPECT_EQ(Connect(o, FakeLogin(rc, "")), rc);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(daemon.Start().isNull()) << "no VpnStart without a session";
}

}  // namespace
