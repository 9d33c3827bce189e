// tunpilot's user mode against a stand-in tunnel thread: what it starts the
// SDK with, how it answers the configuration request, what it prints, and
// how a termination signal or the tunnel's own end finish it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "user_mode.h"
#include "vpn_errors.h"

namespace {

using namespace tunpilot;
using namespace std::chrono_literals;

// A stand-in SDK whose tunnel thread plays a list of callbacks.
class FakeTunnel {
 public:
  struct Step {
    int code;
    int error;
    std::chrono::milliseconds pause;
  };
  explicit FakeTunnel(std::vector<Step> steps) : steps_(std::move(steps)) {}
  ~FakeTunnel() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  UserModeApi Api() {
    UserModeApi api;
    api.sdk.start2 = [this](const vpn_start_params& p) {
      flags_ = p.flags;
      cb_ = p.callback;
      thread_ = std::thread([this] { Run(); });
      return 0;
    };
    api.sdk.stop = [this] {
      ++stops_;
      stop_ = true;
      if (thread_.joinable()) thread_.join();
      return 0;
    };
    api.sdk.set_outside_proxy = [](int, const char*, int, const char*, const char*, const char*) { return 0; };
    api.http_proxy_port = [](std::uint16_t* port) {
      *port = 8080;
      return 0;
    };
    api.sock_proxy_entry_create = [this](const char* host, std::uint16_t, int type, std::uint32_t* addr,
                                         std::uint16_t* port) {
      if (std::string(host) == "refused") return static_cast<int>(ERR_UNKNOWN_HOST);
      *addr = htonl(0x7f000001);
      *port = static_cast<std::uint16_t>(type == 2 ? 40002 : 40001);
      return 0;
    };
    return api;
  }

  std::uint32_t flags() const { return flags_; }
  int config_answer() const { return config_answer_; }
  int config_tun() const { return config_tun_; }
  int stops() const { return stops_; }

 private:
  void Run() {
    bool disconnected = false;
    for (const Step& s : steps_) {
      for (auto waited = 0ms; waited < s.pause && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
      if (stop_) break;
      if (s.code == VPN_CB_CONFIG_REQUEST) {
        int tun = -1;
        int len = sizeof tun;
        config_answer_ = cb_(s.code, s.error, nullptr, 0, &tun, &len);
        config_tun_ = tun;
        continue;
      }
      cb_(s.code, s.error, nullptr, 0, nullptr, nullptr);
      if (s.code == VPN_CB_DISCONNECTED || s.code == VPN_CB_CONNECT_FAILED) disconnected = true;
    }
    // Stopped, or at the end of the script: the thread's last words.
    while (!stop_ && !disconnected) std::this_thread::sleep_for(10ms);
    if (!disconnected) cb_(VPN_CB_DISCONNECTED, ERR_INTERRUPTED, nullptr, 0, nullptr, nullptr);
    cb_(VPN_CB_THREAD_EXIT, 0, nullptr, 0, nullptr, nullptr);
  }

  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> flags_{0};
  std::atomic<int> config_answer_{-99}, config_tun_{-99}, stops_{0};
  vpn_callback_fn cb_ = nullptr;
};

CommandlineOptions Options() {
  CommandlineOptions o;
  std::snprintf(o.host, sizeof o.host, "gw.example");
  std::snprintf(o.user, sizeof o.user, "alice");
  std::snprintf(o.password, sizeof o.password, "secret");
  return o;
}

RunSettings Settings() {
  RunSettings s;
  s.user_mode = true;
  s.forwards = {{"intranet.example", 22, false}, {"10.0.0.53", 53, true}, {"refused", 80, false}};
  return s;
}

const std::vector<FakeTunnel::Step> kConnects = {
    {VPN_CB_CONNECTING, 0, 0ms}, {VPN_CB_CONFIG_REQUEST, 0, 10ms}, {VPN_CB_CONNECTED, 0, 10ms}};

// A child process runs the user mode and is sent `sig` once its output
// holds `wait_for`; its output and wait status come back.
struct ChildRun {
  std::string out;
  int status = -1;
  int stops = 0;
};

ChildRun RunInChild(const std::vector<FakeTunnel::Step>& steps, const char* wait_for, int sig) {
  int p[2];
  ChildRun r;
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    FakeTunnel t(steps);
    CommandlineOptions o = Options();
    const int rc = RunUserMode(o, Settings(), t.Api());
    std::printf("stops=%d rc=%d\n", t.stops(), rc);
    std::fflush(stdout);
    _exit(rc == 0 ? 0 : 100);
  }
  close(p[1]);
  const auto end = std::chrono::steady_clock::now() + 15s;
  bool sent = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    if (!sent && r.out.find(wait_for) != std::string::npos) {
      kill(pid, sig);
      sent = true;
    }
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  close(p[0]);
  if (waitpid(pid, &r.status, WNOHANG) != pid) {
    for (int i = 0; i < 300 && waitpid(pid, &r.status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(10ms);
  }
  if (r.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
  }
  return r;
}

// Connected: the proxies and entries are printed, and SIGTERM or SIGINT
// disconnect through the SDK's stop (which logs out) and end with 0.
TEST(TunpilotUserMode, SignalAfterConnectDisconnectsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const ChildRun r = RunInChild(kConnects, "Press Ctrl-C to disconnect.", sig);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    for (const char* line :
         {"Connect successfully!\nVpn is connected!\n", "HTTP proxy: 127.0.0.1:8080\n",
          "PAC URL: http://127.0.0.1:8080/\n", "Socket proxy (tcp): 127.0.0.1:40001 -> intranet.example:22\n",
          "Socket proxy (udp): 127.0.0.1:40002 -> 10.0.0.53:53\n",
          "Socket proxy (tcp) for refused:80 failed, error 24\n", "Disconnecting...\n", "Vpn is disconnected!\n",
          "stops=1 rc=0\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  }
}

// Before the first connection a signal ends the process as in the other
// modes (a prompt may hold the terminal): 128 + the signal, no stop.
TEST(TunpilotUserMode, SignalWhileConnectingEndsAtOnce) {
  const ChildRun r = RunInChild({{VPN_CB_CONNECTING, 0, 0ms}}, "Connecting in user mode", SIGINT);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGINT);
  EXPECT_EQ(r.out.find("stops="), std::string::npos);
}

// The start: proxies on the user-space stack, no TUN mode, no login-only,
// the session not kept (a stop logs out); the configuration request is
// answered without a TUN descriptor.
TEST(TunpilotUserMode, StartFlagsAndTheConfigurationAnswer) {
  FakeTunnel t({{VPN_CB_CONFIG_REQUEST, 0, 0ms}, {VPN_CB_CONNECT_FAILED, ERR_LOGIN_FAILED, 10ms}});
  CommandlineOptions o = Options();
  testing::internal::CaptureStdout();
  const int rc = RunUserMode(o, Settings(), t.Api());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, ERR_LOGIN_FAILED);
  EXPECT_NE(out.find("Login failed. Please check your username and password!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Vpn is connected"), std::string::npos) << out;
  const std::uint32_t f = t.flags();
  EXPECT_EQ(f & (VPN_FLAG_HTTP_PROXY | VPN_FLAG_SOCK_PROXY), VPN_FLAG_HTTP_PROXY | VPN_FLAG_SOCK_PROXY);
  EXPECT_EQ(f & (VPN_FLAG_TUN | VPN_FLAG_LOGIN_ONLY | VPN_FLAG_KEEP_SESSION | VPN_FLAG_L4 | VPN_FLAG_NO_LOGIN),
            0u);
  EXPECT_EQ(t.config_answer(), 0);
  EXPECT_EQ(t.config_tun(), -1);

  // A session given with -k is used without a new login.
  FakeTunnel k({{VPN_CB_CONNECT_FAILED, ERR_SESSION_INVALID, 0ms}});
  std::snprintf(o.cookie, sizeof o.cookie, "SESSION-1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunUserMode(o, Settings(), k.Api()), ERR_SESSION_INVALID);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(k.flags() & (VPN_FLAG_NO_LOGIN | VPN_FLAG_TUN), VPN_FLAG_NO_LOGIN);
}

// A reconnection is reported, the entries are not made again, and a tunnel
// that ends by itself ends the run with its error.
TEST(TunpilotUserMode, ReconnectThenTheTunnelEnds) {
  std::vector<FakeTunnel::Step> steps = kConnects;
  steps.push_back({VPN_CB_RECONNECTING, 0, 600ms});
  steps.push_back({VPN_CB_CONNECTED, 0, 600ms});
  steps.push_back({VPN_CB_DISCONNECTED, ERR_SERVER_NO_RESPONSE, 600ms});
  FakeTunnel t(steps);
  CommandlineOptions o = Options();
  testing::internal::CaptureStdout();
  const int rc = RunUserMode(o, Settings(), t.Api());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, ERR_SERVER_NO_RESPONSE);
  const auto pos = [&](const char* s) { return out.find(s); };
  ASSERT_NE(pos("Vpn is reconnecting...\n"), std::string::npos) << out;
  ASSERT_NE(pos("Vpn is connected again!\n"), std::string::npos) << out;
  EXPECT_LT(pos("Press Ctrl-C"), pos("Vpn is reconnecting..."));
  EXPECT_LT(pos("Vpn is reconnecting..."), pos("Vpn is connected again!"));
  EXPECT_NE(pos("The server failed to respond. Please check the network connection!"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP proxy:"), out.rfind("HTTP proxy:")) << "printed once";
}

// The per-user log folder and its checks.
TEST(TunpilotUserMode, LogFolder) {
  char tmpl[] = "/tmp/tp-usermode-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";

  setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
  EXPECT_EQ(UserLogDir(), base + "/state/velmora/");
  setenv("XDG_STATE_HOME", "relative/state", 1);
  setenv("HOME", (base + "/home").c_str(), 1);
  EXPECT_EQ(UserLogDir(), base + "/home/.local/state/velmora/");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(UserLogDir(), base + "/home/.local/state/velmora/");

  // Made with 0700 all the way down, and the day's file is there.
  ASSERT_TRUE(OpenUserLog(UserLogDir()));
  struct stat st {};
  ASSERT_EQ(stat((base + "/home/.local/state/velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((base + "/home/.local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others may write to, a link, or not a folder: refused.
  ASSERT_EQ(mkdir((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
  EXPECT_FALSE(OpenUserLog(base + "/open/"));
  ASSERT_EQ(symlink((base + "/home/.local/state/velmora").c_str(), (base + "/link").c_str()), 0);
  EXPECT_FALSE(OpenUserLog(base + "/link/"));
  EXPECT_FALSE(OpenUserLog(""));
  EXPECT_FALSE(OpenUserLog("relative/"));

  if (old_state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  // Back to logging nowhere in particular; the facility keeps the file.
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

}  // namespace
