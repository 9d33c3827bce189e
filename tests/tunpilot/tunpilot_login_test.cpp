// The command-line client logs in against the simulated gateway: tunpilot
// with a host, a user and a password prints its login line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A child process with its stdout (and stderr) on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  explicit Child(std::vector<std::string> argv) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  // Reads until text appears or the time is up; returns what was read.
  std::string read_until(const std::string& text, int ms) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

}  // namespace

TEST(TunpilotLogin, PrintsLoginSuccessAgainstGwsim) {
  const std::string bin = VELMORA_BIN_DIR;
  Child gw({bin + "/gwsim", "-p", "8443"});
  ASSERT_NE(gw.read_until("listening", 5000).find("listening"), std::string::npos);
  // The daemon detaches; the sandbox's PID namespace ends it with the test.
  {
    Child tw({bin + "/tunwarden"});
    int status = 0;
    ASSERT_EQ(waitpid(tw.pid, &status, 0), tw.pid);
    tw.pid = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Child tp({bin + "/tunpilot", "-h", "127.0.0.1:8443", "-u", "demo", "-p", "demo123"});
  std::string out = tp.read_until("starting vpn...", 10000);
  EXPECT_NE(out.find("login successfully!\nstarting vpn..."), std::string::npos) << out;

  Child bad({bin + "/tunpilot", "-h", "127.0.0.1:8443", "-u", "demo", "-p", "wrong"});
  out = bad.read_until("!\n", 10000);
  // Refused, and tunpilot does not go on to the daemon.
  EXPECT_NE(out.find("Login failed."), std::string::npos) << out;
  EXPECT_EQ(out.find("login successfully!"), std::string::npos) << out;
}
