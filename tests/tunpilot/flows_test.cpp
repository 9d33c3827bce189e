// tunpilot's flows against a stand-in daemon (a real IPC server in-process)
// and a stand-in SDK login.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_daemon.h"
#include "flows.h"
#include "gw_tls.h"
#include "host_tools.h"
#include "ipc.h"
#include "tunwarden_proc.h"
#include "vpn_errors.h"

namespace {

using namespace tunpilot;
using namespace Corvane::IPC;
using namespace std::chrono_literals;

using vtest::FakeDaemon;

// What the flow put into the start record (its texts die with the flow).
struct Seen {
  // Each start2 call overwrites these fields, so a test sees only the last start record; a test
  // checks flags as a whole mask, for example 0x405000 for a login and 0x404000 for a cookie
  // start.
  std::uint32_t flags = 0;
  int port = 0;
  // A null host, cookie or CA pointer in the start record is stored as an empty string, so a test
  // can compare with "" for a field the flow left unset.
  std::string host, cookie, ca_path;
};

// SetUp resets process-wide settings before each test; FakeLogin builds the SDK table and Options
// the command line that the flows under test receive.
class TunpilotFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Truncates the status file so the "0" or "1" a test later reads was written by this test's
    // flow alone.
    std::ofstream(kTempStatusFile) << "";
    // Short, but with room for a loaded machine where an answer is expected.
    SetPollTimingForTest({20ms, 1500ms});
    // Bounds each IPC reply wait, so a daemon that does not answer costs at most this long per
    // request instead of hanging the test.
    Client::SetReplyWaitForTest(1000ms);
    // Clears the fingerpost tool list that OnlyTrustedFingerpostToolsRun replaces, so its tools
    // are not run by later tests.
    SetFingerpostPathsForTest({});
  }

  // A login that reports through the callback before start2 even returns;
  // the rest of the SDK is the real one.
  static velmora::SdkApi FakeLogin(int code, int error, std::atomic<int>* calls = nullptr, Seen* seen = nullptr) {
    // Starting from the real table means any entry not replaced below keeps its real behaviour.
    velmora::SdkApi api = velmora::RealSdkApi();
    // The lambda copies code, error and the two pointers; the counter and Seen it points to live
    // on the test's stack until the flow returns, which outlasts every call.
    api.start2 = [=](vpn_start_params p) {
      // Lets ConnectHandsTheSessionToTheDaemon check that start2 ran exactly once.
      if (calls) ++*calls;
      if (seen)
        *seen = Seen{p.flags, p.port, p.host ? p.host : "", p.cookie ? p.cookie : "", p.ca_path ? p.ca_path : ""};
      // The result is reported synchronously inside start2, so the flow must already accept a
      // result that arrives before it begins waiting.
      p.callback(code, error, nullptr, 0, nullptr, nullptr);
      return 0;
    };
    // Proxy setup always reports success, so no test fails on the proxy step.
    api.set_outside_proxy = [](int, const char*, int, const char*, const char*, const char*) { return 0; };
    api.get_cookies = [](char* buf, int cap) {
      // snprintf cuts to cap and adds the NUL; the fixed text is what the daemon later receives as
      // the site's session.
      snprintf(buf, static_cast<size_t>(cap), "%s", "SESSION-42");
      return 0;
    };
    // Server type 2 is expected back as the site's server_type in the start message.
    api.get_server_type = [](int* t) {
      *t = 2;
      return 0;
    };
    return api;
  }

  // The reconnect count of INT_MAX checks that the largest int reaches the daemon's reconncount
  // unchanged.
  static CommandlineOptions Options() {
    CommandlineOptions o;
    snprintf(o.host, sizeof o.host, "gw.example");
    o.port = 8443;
    snprintf(o.alias, sizeof o.alias, "site");
    snprintf(o.method, sizeof o.method, "LDAP");
    snprintf(o.user, sizeof o.user, "alice");
    snprintf(o.password, sizeof o.password, "secret");
    o.reconnect_count = INT_MAX;
    o.reconnect_interval = 3600;
    // Expected again as the site's pid in the start message.
    o.browser_pid = 77;
    return o;
  }
};

// Only 0 to 4 have their own words; 5 and negative values both give "unknown".
TEST_F(TunpilotFlow, StatusWordsAndStatusQuery) {
  EXPECT_STREQ(StatusLine(0), "VPN Status: idle");
  EXPECT_STREQ(StatusLine(1), "VPN Status: connecting");
  EXPECT_STREQ(StatusLine(2), "VPN Status: connected");
  EXPECT_STREQ(StatusLine(3), "VPN Status: disconnecting");
  EXPECT_STREQ(StatusLine(4), "VPN Status: reconnecting");
  EXPECT_STREQ(StatusLine(5), "VPN Status: unknown");
  EXPECT_STREQ(StatusLine(-9), "VPN Status: unknown");

  int status = -1;
  // No FakeDaemon exists yet, so nothing answers and GetStatus reports ERR_IPC.
  EXPECT_EQ(GetStatus(status), ERR_IPC) << "no daemon";
  FakeDaemon d;
  d.status = 4;
  ASSERT_EQ(GetStatus(status), 0);
  EXPECT_EQ(status, 4);
  // A status of -1 makes the FakeDaemon give no usable answer, which GetStatus turns into ERR_IPC
  // as well.
  d.status = -1;
  EXPECT_EQ(GetStatus(status), ERR_IPC) << "silent daemon";
}

TEST_F(TunpilotFlow, ConnectHandsTheSessionToTheDaemon) {
  FakeDaemon d;
  // Status 2 reads as "connected", so the flow's poll after handing over the session succeeds on
  // the first answer.
  d.status = 2;
  std::atomic<int> calls{0};
  Seen seen;
  const velmora::SdkApi sdk = FakeLogin(VPN_CB_CONNECTED, 0, &calls, &seen);
  CommandlineOptions o = Options();
  ASSERT_EQ(RunConnectFlow(o, sdk), 0);  // the callback came before the wait: no hang
  EXPECT_EQ(calls.load(), 1);
  // The connect flow's start flags when no CA path is given; the cookie flow sends the same mask
  // without 0x1000.
  EXPECT_EQ(seen.flags, 0x405000u);
  EXPECT_EQ(seen.host, "gw.example");
  EXPECT_EQ(seen.port, 8443);

  // The daemon handles the message on its own thread, so Start() may still be null right after the
  // flow returns; WaitFor polls for it.
  ASSERT_TRUE(vtest::WaitFor([&] { return !d.Start().isNull(); }));
  const Json::Value msg = d.Start();
  const Json::Value& site = msg["data"]["site"];
  EXPECT_EQ(msg["message"], "start vpn");
  EXPECT_EQ(site["host"], "gw.example");
  EXPECT_EQ(site["domain"], "gw.example");
  EXPECT_EQ(site["port"], 8443);
  EXPECT_EQ(site["alias"], "site");
  EXPECT_EQ(site["method"], "LDAP");
  // The start message carries "nouser" and "nopass" in place of the typed alice and secret; the
  // login is passed on through the session cookie from get_cookies.
  EXPECT_EQ(site["username"], "nouser");
  EXPECT_EQ(site["password"], "nopass");
  EXPECT_EQ(site["session"], "SESSION-42");
  EXPECT_EQ(site["server_type"], 2);
  EXPECT_EQ(site["reconncount"], INT_MAX);
  EXPECT_EQ(site["reconninterval"], 3600);
  // No proxy is set in Options, so the message holds an empty proxy host and port 0.
  EXPECT_EQ(site["proxyhost"], "");
  EXPECT_EQ(site["proxyport"], 0);
  EXPECT_EQ(site["pid"], 77);
  EXPECT_EQ(site["tunneltype"], 1);
  // A successful connect leaves "0" in the status file; a failed login leaves "1".
  EXPECT_EQ(vtest::ReadFile(kTempStatusFile), "0");
}

TEST_F(TunpilotFlow, ConnectNotReachedInTimeExitsOne) {
  FakeDaemon d;
  // Status 1 never turns into 2, so the flow polls until the 1500 ms limit set in SetUp and
  // returns 1; the elapsed-time check proves it waited the whole window.
  d.status = 1;
  const velmora::SdkApi sdk = FakeLogin(VPN_CB_CONNECTED, 0);
  CommandlineOptions o = Options();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunConnectFlow(o, sdk), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(TunpilotFlow, LoginFailureReturnsItsCode) {
  FakeDaemon d;
  const velmora::SdkApi sdk = FakeLogin(VPN_CB_CONNECT_FAILED, ERR_LOGIN_FAILED);
  CommandlineOptions o = Options();
  EXPECT_EQ(RunConnectFlow(o, sdk), ERR_LOGIN_FAILED);
  // The FakeDaemon may be reached for status, but no start message may follow a failed callback.
  EXPECT_TRUE(d.Start().isNull()) << "nothing may be sent after a failed login";
  EXPECT_EQ(vtest::ReadFile(kTempStatusFile), "1");
}

TEST_F(TunpilotFlow, CookieFlowStartsWithoutLoginOnlyBitAndReportsFailures) {
  FakeDaemon d;
  Seen seen;
  const velmora::SdkApi sdk = FakeLogin(VPN_CB_CONNECTED, 0, nullptr, &seen);
  CommandlineOptions o = Options();
  snprintf(o.cookie, sizeof o.cookie, "GIVEN");
  EXPECT_EQ(RunCookieFlow(o, sdk), 0);
  // Same as the connect flow's 0x405000 with the 0x1000 bit cleared.
  EXPECT_EQ(seen.flags, 0x404000u);
  EXPECT_EQ(seen.cookie, "GIVEN");

  // The error the callback reports is returned unchanged as the flow's result.
  EXPECT_EQ(RunCookieFlow(o, FakeLogin(VPN_CB_CONNECT_FAILED, ERR_SESSION_INVALID)), ERR_SESSION_INVALID);
}

TEST_F(TunpilotFlow, CaPathAsksForVerificationAndReachesTheDaemon) {
  // -v names the CA file as typed, relative to where tunpilot runs; the
  // daemon takes only an absolute path.
  char dir[] = "/tmp/tunpilot_ca_XXXXXX";
  // mkdtemp overwrites the XXXXXX in dir in place, so dir names the created directory afterwards.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/ca.pem";
  {
    // A real certificate: tunpilot checks the file before the login.
    gwsim::X509Ptr cert;
    gwsim::PkeyPtr key;
    std::string err;
    // The certificate must be a real one because tunpilot checks the file before start2 is called.
    ASSERT_TRUE(gwsim::make_self_signed("ca.test", cert, key, err)) << err;
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(file.c_str(), "w"), &fclose);
    ASSERT_TRUE(f && PEM_write_X509(f.get(), cert.get()) == 1);
  }
  char real[PATH_MAX];
  // realpath resolves links such as a linked /tmp, giving the exact absolute path tunpilot is
  // expected to send.
  ASSERT_NE(realpath(file.c_str(), real), nullptr);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Running inside the directory makes the bare "ca.pem" resolve to the file; the old directory is
  // restored after the loop.
  ASSERT_EQ(chdir(dir), 0);

  struct Case {
    const char* what;
    bool with_cookie;
    const char* ca;
    std::uint32_t flags;
    std::string capath;  // empty: none sent
  };
  // A CA path adds 0x800000 to both masks: 0x405000 becomes 0xC05000 for a login and 0x404000
  // becomes 0xC04000 for a cookie start.
  const Case cases[] = {
      {"login, relative path", false, "ca.pem", 0xC05000u, real},
      {"login, no path", false, "", 0x405000u, ""},
      {"session cookie, relative path", true, "ca.pem", 0xC04000u, real},
  };
  for (const auto& c : cases) {
    // A fresh FakeDaemon per case keeps an earlier case's start message out of Start().
    FakeDaemon d;
    d.status = 2;
    Seen seen;
    const velmora::SdkApi sdk = FakeLogin(VPN_CB_CONNECTED, 0, nullptr, &seen);
    CommandlineOptions o = Options();
    snprintf(o.ca_path, sizeof o.ca_path, "%s", c.ca);
    if (c.with_cookie) {
      snprintf(o.cookie, sizeof o.cookie, "GIVEN");
      EXPECT_EQ(RunCookieFlow(o, sdk), 0) << c.what;
    } else {
      EXPECT_EQ(RunConnectFlow(o, sdk), 0) << c.what;
    }
    EXPECT_EQ(seen.flags, c.flags) << c.what;
    EXPECT_EQ(seen.ca_path, c.capath) << c.what;
    ASSERT_TRUE(vtest::WaitFor([&] { return !d.Start().isNull(); })) << c.what;
    const Json::Value site = d.Start()["data"]["site"];
    // With no CA path the capath key must be absent from the site, not present as an empty string.
    if (c.capath.empty()) {
      EXPECT_FALSE(site.isMember("capath")) << c.what;
    } else {
      EXPECT_EQ(site["capath"], c.capath) << c.what;
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(TunpilotFlow, StopFlowOutcomes) {
  {
    // Default status is idle, so Disconnect succeeds without sending any stop.
    FakeDaemon d;  // idle
    EXPECT_EQ(Disconnect(), 0);
    EXPECT_TRUE(d.Stop().isNull());
  }
  {
    FakeDaemon d;
    d.status = 2;
    EXPECT_EQ(Disconnect(), 0);
    ASSERT_FALSE(d.Stop().isNull());
    // webdisconnect 1 and no flags key tell this plain stop apart from the break's stop checked
    // below.
    EXPECT_EQ(d.Stop()["data"]["webdisconnect"], 1);
    EXPECT_FALSE(d.Stop()["data"].isMember("flags"));
  }
  {
    FakeDaemon d;
    d.status = 2;
    // The daemon stays connected after the stop, so Disconnect's wait ends unmet and it returns 1.
    d.stop_goes_idle = false;
    EXPECT_EQ(Disconnect(), 1) << "stop never seen";
  }
  {
    FakeDaemon d;
    d.status = 2;
    EXPECT_EQ(BreakConnection(), 0);
    // The break sends its stop and returns without waiting for the daemon.
    ASSERT_TRUE(vtest::WaitFor([&] { return !d.Stop().isNull(); }));
    // The break's stop carries flags 0x4000 instead of webdisconnect.
    EXPECT_EQ(d.Stop()["data"]["flags"], 0x4000);
  }
  // None of the stop outcomes, not even the failed one, changes the status file from "0".
  EXPECT_EQ(vtest::ReadFile(kTempStatusFile), "0");
}

TEST(TunpilotHostTools, ChildrenInheritOnlyTheStandardDescriptors) {
  // Descriptor 3 or higher stays open across exec unless RunCapture closes it, which the fd
  // listing then shows.
  int leaky = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaky, 3);
  std::string out;
  int status = -1;
  // $$ is the shell's own pid, so the listing shows the child's open descriptors; "0\n1\n2\n"
  // means only the standard three reached it.
  ASSERT_TRUE(RunCapture({"/bin/sh", "-c", "ls /proc/$$/fd"}, out, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "0\n1\n2\n");
  close(leaky);
  // A program that cannot be run makes RunCapture return false.
  EXPECT_FALSE(RunCapture({"/no/such/tool"}, out));
}

TEST_F(TunpilotFlow, OnlyTrustedFingerpostToolsRun) {
  const std::string good_dir = "/var/fp-good", bad_dir = "/var/fp-open";
  mkdir(good_dir.c_str(), 0755);
  mkdir(bad_dir.c_str(), 0777);
  // mkdir's mode is filtered by the umask, so chmod sets the world-writable bits this directory
  // needs.
  chmod(bad_dir.c_str(), 0777);
  auto tool = [](const std::string& path, const std::string& body, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
  };
  // The tool prints "first" and then a 300-character line; GetHardwareId must yield that line cut
  // to 255 characters, not the first line.
  tool(good_dir + "/fingerpost", "echo first\necho " + std::string(300, 'h') + "\n", 0755);
  // Mode 0757 lets others write the file, so it is refused.
  tool(good_dir + "/writable", "echo x\n", 0757);
  // No execute bit at all, so it is refused.
  tool(good_dir + "/noexec", "echo x\n", 0644);
  // The file's own mode is fine, but it sits in a world-writable directory, so it is refused.
  tool(bad_dir + "/fingerpost", "echo planted\n", 0755);

  EXPECT_TRUE(IsTrustedTool(good_dir + "/fingerpost"));
  EXPECT_FALSE(IsTrustedTool(good_dir + "/writable"));
  EXPECT_FALSE(IsTrustedTool(good_dir + "/noexec"));
  EXPECT_FALSE(IsTrustedTool(bad_dir + "/fingerpost"));
  EXPECT_FALSE(IsTrustedTool(good_dir + "/missing"));

  // The refused path comes first; the lookup goes past it and uses the next one.
  SetFingerpostPathsForTest({bad_dir + "/fingerpost", good_dir + "/fingerpost"});
  EXPECT_EQ(GetHardwareId(), std::string(255, 'h'));
  // With only a refused path left, the hardware id is empty.
  SetFingerpostPathsForTest({bad_dir + "/fingerpost"});
  EXPECT_EQ(GetHardwareId(), "");
}

}  // namespace
