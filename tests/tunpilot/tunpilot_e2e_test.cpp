// The real tunpilot binary against the real tunwarden daemon in the sandbox.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "tunwarden_proc.h"

namespace {

using vtest::Bin;

const char* const kNoDaemon =
    "It seems tunwarden process is not exist, please run it as high privilege(sudo ./tunwarden)!\n";
const char* const kManyDaemons =
    "It seems there are many tunwarden processes running, please stop them and make sure there is "
    "only one running!\n";

TEST(TunpilotE2E, AgainstOneDaemon) {
  ASSERT_GT(vtest::StartDaemon(), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;  // whole standard output
  } cases[] = {
      {{"-a"}, 0, "VPN Status: idle\n"},
      {{"-a", "-h", "gw"}, 0, "VPN Status: idle\n"},
      {{"-h", "gw", "--status"}, 0, "VPN Status: idle\n"},
      {{"-s"}, 0, "Vpn current status is idle, do not need to stop it!\n"},
      {{"-z"}, 0, "disconnect vpn only\nVpn current status is idle,do not need to stop it!\n"},
      {{"-h", "gw:0"}, 1, "parse server host failed!\n"},
      {{"-h", "gw", "-t", "proxy"}, 1, "Please enable proxy first!\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Bin("tunpilot")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vtest::Output o = vtest::Run(argv);
    EXPECT_EQ(o.exit_code(), c.exit_code) << c.args[0];
    EXPECT_EQ(o.out, c.output) << c.args[0];
  }
  vtest::Output usage = vtest::Run({Bin("tunpilot")});
  EXPECT_EQ(usage.exit_code(), 1);
  EXPECT_EQ(usage.out.rfind("Usage: " + Bin("tunpilot") + "\n", 0), 0u);
}

TEST(TunpilotE2E, RefusesToRunWithoutExactlyOneDaemon) {
  vtest::Output none = vtest::Run({Bin("tunpilot"), "-a"});
  EXPECT_EQ(none.out, kNoDaemon);
  EXPECT_EQ(none.exit_code(), 1);

  ASSERT_GT(vtest::StartDaemon(), 0);
  ASSERT_GT(vtest::StartDaemon(), 0);  // the second binds another port
  ASSERT_EQ(vtest::PidsNamed("tunwarden").size(), 2u);
  vtest::Output many = vtest::Run({Bin("tunpilot"), "-a"});
  EXPECT_EQ(many.out, kManyDaemons);
  EXPECT_EQ(many.exit_code(), 1);
}

// A daemon that has forked to run a host command is still one daemon: until
// the child execs it carries the daemon's name. A stand-in shell named
// tunwarden keeps such a child (a subshell) for as long as the test needs.
TEST(TunpilotE2E, ChildOfTheDaemonIsNotASecondDaemon) {
  char tmpl[] = "/var/tmp/standin.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string standin = std::string(tmpl) + "/tunwarden";
  {
    std::ifstream in("/bin/sh", std::ios::binary);
    std::ofstream out(standin, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(standin.c_str(), 0755), 0);
  auto start = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      execl(standin.c_str(), "tunwarden", "-c", "(while :; do sleep 1; done) & wait", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  std::vector<pid_t> started = {start()};
  ASSERT_TRUE(vtest::WaitFor([] { return vtest::PidsNamed("tunwarden").size() == 2; }));
  vtest::Output one = vtest::Run({Bin("tunpilot"), "-a"});
  EXPECT_EQ(one.out, "VPN Status: get vpn status failed!\n");
  EXPECT_EQ(one.exit_code(), 0);

  started.push_back(start());
  ASSERT_TRUE(vtest::WaitFor([] { return vtest::PidsNamed("tunwarden").size() == 4; }));
  vtest::Output two = vtest::Run({Bin("tunpilot"), "-a"});
  EXPECT_EQ(two.out, kManyDaemons);
  EXPECT_EQ(two.exit_code(), 1);
  for (pid_t pid : started) kill(pid, SIGKILL);
}

TEST(TunpilotE2E, LoginFailureIsReportedWithItsCode) {
  ASSERT_GT(vtest::StartDaemon(), 0);
  // Nothing answers at this address inside the sandbox: the login fails.
  vtest::Output o = vtest::Run({Bin("tunpilot"), "-h", "127.0.0.1:9", "-u", "alice", "-p", "pw"});
  EXPECT_NE(o.exit_code(), 0);
  EXPECT_EQ(o.out.find("login successfully!"), std::string::npos);
  EXPECT_EQ(vtest::ReadFile("/var/run/com.varlo.vpn.status"), "1");
}

}  // namespace
