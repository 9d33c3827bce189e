// Gateway faults against a connected tunwarden with a reconnect policy:
// abrupt closes, refused tunnel requests and logins, spoiled configuration
// replies, slow answers, every kill reason and (in long runs) silence. After
// each fault the tunnel is either up again (a new tunnel at the gateway) or
// cleanly down (idle, the host as it was before the first connect). After
// the final disconnect the routes, resolv.conf and hosts are byte-identical
// to what they were before.
//
// VELMORA_SOAK_CYCLES (default: one pass over the faults) sets how many
// faults run; tests/hostile/soak.sh uses it for long runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gateway_host.h"
#include "tunwarden_proc.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kNs = "vsoak-gw";
constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr int kControlPort = 7700;

using vtest::HostFiles;
using vtest::ShOk;
std::string Sh(const std::string& line) { return vtest::ShOut(line); }

class FaultSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(gw_.Up());
    ASSERT_TRUE(ShOk("printf 'search home.example\\nnameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    ASSERT_TRUE(ShOk("printf '127.0.0.1\\tlocalhost\\n' > /etc/hosts"));
    ASSERT_TRUE(gw_.StartProgram(
        {"-q", "-l", kGwAddr, "-p", "443", "-u", "soak:secret1", "--control", std::to_string(kControlPort),
         "--keepalive", "2", "--include", "10.200.0.0/24", "--dns", "10.200.0.53", "--search", "corp.example",
         "--hostmap", "intranet.corp.example=10.200.0.1"},
        [] { return Control("status").rfind("ok", 0) == 0; }))
        << "gwsim is not answering";
    // The kernel's own IPv6 routes settle before the host is recorded.
    vtest::WaitFor([] { return Sh("ip -6 addr show tentative").empty(); }, 5000ms);
    before_ = HostFiles::Take();
    daemon_ = vtest::StartDaemon();
    ASSERT_GT(daemon_, 0);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      vtest::WaitExit(daemon_);
    }
    gw_.Stop();
  }

  // One line to gwsim's control socket and its one answer line.
  static std::string Control(const std::string& cmd) {
    return Sh(std::string("ip netns exec ") + kNs + " timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
              std::to_string(kControlPort) + " && printf \"%s\\n\" \"" + cmd +
              "\" >&3 && head -n1 <&3' 2>/dev/null");
  }

  static long Counter(const std::string& name) {
    const std::string s = Control("status");
    const std::string key = " " + name + "=";
    const auto at = s.find(key);
    return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + key.size(), nullptr, 10);
  }

  static std::string Status() { return vtest::Run({vtest::Bin("tunpilot"), "-a"}).out; }
  static bool Connected() { return Status().find("VPN Status: connected") != std::string::npos; }

  bool Connect() {
    vtest::Output o =
        vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "soak", "-p", "secret1", "-c", "inf", "-i", "1"});
    return o.out.find("Vpn is connected!") != std::string::npos;
  }

  HostFiles before_;
  vtest::GatewayHost gw_{kNs, "vsk"};
  pid_t daemon_ = -1;
};

struct Fault {
  const char* name;
  std::vector<std::string> commands;  // sent to gwsim
  std::vector<std::string> undo;      // sent when the fault ends
  bool long_only = false;
  bool may_be_ignored = false;  // the client may rightly keep the tunnel as it is
};

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> f = {
      {"abrupt close", {"close"}, {}},
      {"refused tunnel request then close", {"refuse-tunnel 1 302", "close"}, {"refuse-tunnel 0"}},
      {"refused relogin then close", {"refuse-login 1", "close"}, {"refuse-login 0"}},
      {"refused connection then close", {"refuse-connect 1", "close"}, {"refuse-connect 0"}},
      {"malformed configuration (json)",
       {"form json", "malformed json", "close"},
       {"malformed none", "form packed"}},
      {"malformed configuration (truncate)", {"malformed truncate", "close"}, {"malformed none"}},
      {"malformed configuration (netpool)", {"malformed netpool", "close"}, {"malformed none"}},
      {"malformed configuration (type)",
       {"form json", "malformed type", "close"},
       {"malformed none", "form packed"}},
      {"delayed answers", {"delay 700", "close"}, {"delay 0"}},
      {"kill reason 1", {"kill 1"}, {}},
      {"kill reason 2", {"kill 2"}, {}},
      {"kill reason 3", {"kill 3"}, {}},
      {"kill reason 8", {"kill 8"}, {}},
      {"kill reason 15", {"kill 15"}, {}, false, true},  // a hand-over request without WireGuard
      {"kill reason 99", {"kill 99"}, {}},
      {"silence", {"silent on"}, {"silent off"}, true},
      {"keep-alives unanswered", {"keepalive-reply off"}, {"keepalive-reply on"}, true},
  };
  return f;
}

TEST_F(FaultSoak, EveryFaultEndsUpOrCleanlyDownAndTheHostIsRestored) {
  const char* env = getenv("VELMORA_SOAK_CYCLES");
  const bool long_run = env != nullptr;
  std::vector<const Fault*> plan;
  for (const Fault& f : Faults())
    if (long_run || !f.long_only) plan.push_back(&f);
  const int cycles = long_run ? std::atoi(env) : static_cast<int>(plan.size());

  ASSERT_TRUE(Connect()) << "first connect failed";
  int up_again = 0, cleanly_down = 0;
  for (int i = 0; i < cycles; ++i) {
    const Fault& f = *plan[static_cast<std::size_t>(i) % plan.size()];
    if (!Connected()) {
      ASSERT_TRUE(Connect()) << "cycle " << i << " (" << f.name << "): connect failed";
    }
    const long tunnels = Counter("tunnels");
    ASSERT_GE(tunnels, 0);
    for (const std::string& c : f.commands) ASSERT_EQ(Control(c).rfind("ok", 0), 0u) << c;
    // A fault with an end lasts a while (the client retries meanwhile).
    if (!f.undo.empty()) {
      std::this_thread::sleep_for(long_run ? 5000ms : 1000ms);
      for (const std::string& c : f.undo) Control(c);
    }
    // Up again: a new tunnel at the gateway and connected here. Cleanly
    // down: idle, and the host put back.
    enum { kNone, kUp, kDown } outcome = kNone;
    if (f.may_be_ignored) {
      std::this_thread::sleep_for(2000ms);
      if (Connected() && Counter("active") == 1 && Counter("tunnels") == tunnels) outcome = kUp;
    }
    if (outcome == kNone)
      vtest::WaitFor(
          [&] {
            const std::string s = Status();
            if (s.find("VPN Status: connected") != std::string::npos && Counter("tunnels") > tunnels) {
              outcome = kUp;
              return true;
            }
            if (s.find("VPN Status: idle") != std::string::npos && HostFiles::Take() == before_) {
              outcome = kDown;
              return true;
            }
            return false;
          },
          long_run ? 60000ms : 20000ms);
    ASSERT_NE(outcome, kNone) << "cycle " << i << " (" << f.name << "): neither up again nor cleanly down; "
                              << Status() << Control("status");
    ASSERT_EQ(waitpid(daemon_, nullptr, WNOHANG), 0) << "daemon ended in cycle " << i;
    (outcome == kUp ? up_again : cleanly_down)++;
    std::printf("soak cycle %d: %s: %s\n", i, f.name, outcome == kUp ? "up again" : "cleanly down");
  }
  std::printf("soak: %d cycles run, %d faults survived (%d up again, %d cleanly down)\n", cycles,
              up_again + cleanly_down, up_again, cleanly_down);

  if (Connected()) {
    ASSERT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
  }
  EXPECT_TRUE(vtest::WaitFor([&] { return HostFiles::Take() == before_; }, 10000ms));
  const HostFiles after = HostFiles::Take();
  EXPECT_EQ(after.routes, before_.routes);
  EXPECT_EQ(after.routes6, before_.routes6);
  EXPECT_EQ(after.resolv, before_.resolv);
  EXPECT_EQ(after.hosts, before_.hosts);
}

}  // namespace
