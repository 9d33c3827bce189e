// The gwsim program itself: runs with no arguments, says where it listens
// and which credentials work, serves a login, and stops on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "gwsim_fixture.h"

// The process environment, passed unchanged to the spawned gateway.
extern char** environ;

namespace {

// Runs the gwsim binary as a child whose stderr is a pipe that the test reads. The destructor
// kills and reaps a child that has not been waited for, then closes the pipe.
struct Child {
  pid_t pid = -1;
  int err_fd = -1;
  std::string err;

  bool start(std::vector<std::string> args) {
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of the child. dup2 onto fd 2 makes a copy without that
    // flag, so only stderr stays open there.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<char*> argv;
    std::string bin = VELMORA_BIN_DIR "/gwsim";
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write end lets read() see end of file once the child's stderr closes.
    close(p[1]);
    err_fd = p[0];
    return rc == 0;
  }
  // Reads stderr until text appears or ms pass.
  bool wait_for(const std::string& text, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (err.find(text) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd pf{err_fd, POLLIN, 0};
      // A timeout or a failed poll loops back, and the deadline check then ends the wait.
      if (poll(&pf, 1, int(left)) <= 0) continue;
      char buf[1024];
      ssize_t n = read(err_fd, buf, sizeof buf);
      // End of file or a read error means the text can no longer arrive.
      if (n <= 0) return false;
      err.append(buf, std::size_t(n));
    }
    return true;
  }
  int wait_exit() {
    int st = 0;
    // Checks every 10 ms for up to 5 s. Returns the exit code, or 128 plus the signal number for a
    // child killed by a signal, or -1 if the child is still running.
    for (int i = 0; i < 500; ++i) {
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        // Clearing pid keeps the destructor from killing a process that has already been reaped.
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) close(err_fd);
  }
};

}  // namespace

TEST(GwProgram, RunsWithNoArguments) {
  Child gw;
  ASSERT_TRUE(gw.start({}));
  // The credentials line is taken as the sign that the gateway is ready on its default port 8443.
  ASSERT_TRUE(gw.wait_for("user \"demo\" password \"demo123\"", 10000)) << gw.err;
  EXPECT_NE(gw.err.find("listening on 127.0.0.1:8443"), std::string::npos) << gw.err;
  EXPECT_NE(gw.err.find("site alias: /demo"), std::string::npos) << gw.err;
  EXPECT_FALSE(gwtest::login(8443).empty());
  ASSERT_EQ(kill(gw.pid, SIGTERM), 0);
  EXPECT_EQ(gw.wait_exit(), 0);
}

TEST(GwProgram, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // expected on stderr, or nullptr
  } cases[] = {
      {{"--help"}, 0, nullptr},
      {{"--port", "70000"}, 2, "bad port"},
      {{"--user", "nocolon"}, 2, "bad --user"},
      {{"--include", "10.0.0.0/40"}, 2, "bad --include"},
      {{"--malformed", "odd"}, 2, "bad --malformed"},
      {{"--config", "/nonexistent.json"}, 2, "cannot open"},
      {{"stray"}, 2, "unexpected argument"},
  };
  for (const auto& c : cases) {
    Child gw;
    ASSERT_TRUE(gw.start(c.args));
    // --help has no text to wait for; each other case waits for its message and then expects exit
    // status 2.
    if (c.text) {
      EXPECT_TRUE(gw.wait_for(c.text, 5000)) << gw.err;
    }
    EXPECT_EQ(gw.wait_exit(), c.status) << c.args[0];
  }
}

TEST(GwProgram, OptionsShapeTheGateway) {
  Child gw;
  ASSERT_TRUE(
      gw.start({"--port", "9443", "--user", "alice:secret", "--form", "json", "--client-ip", "10.50.0.7/16",
                "--keepalive", "40", "--control", "9444", "--kill-after", "0", "--kill-reason", "3"}));
  ASSERT_TRUE(gw.wait_for("control socket", 10000)) << gw.err;
  EXPECT_NE(gw.err.find("client address 10.50.0.7/16, keep-alive 40 s"), std::string::npos) << gw.err;
  EXPECT_TRUE(gwtest::login(9443).empty());  // the demo user is replaced
  std::string ck = gwtest::login(9443, "alice", "secret");
  ASSERT_FALSE(ck.empty());
  gwtest::TlsClient c;
  ASSERT_TRUE(c.connect(9443));
  EXPECT_EQ(c.request(gwtest::tunnel_request(ck)).rfind("HTTP/1.1 201 OK", 0), 0u);
  // A 16-byte 'P' header with no body. The 32-bit little-endian value at offset 12 of the 16-byte
  // reply gives the length of the JSON body that follows it.
  ASSERT_TRUE(c.write(std::string(1, 'P') + std::string(15, '\0')));
  std::string q = c.read_exact(16);
  ASSERT_EQ(q.size(), 16u);
  EXPECT_NE(c.read_exact(gwtest::le32(q, 12)).find("\"keepalive_interval\":40"), std::string::npos);
  std::string t(16, '\0');
  t[0] = 'T';
  t[12] = 32;
  // The 'T' header carries 32 at offset 12, and 32 zero bytes of body follow it.
  ASSERT_TRUE(c.write(t + std::string(32, '\0')));
  std::string u = c.read_exact(16);
  ASSERT_EQ(u.size(), 16u);
  // 10.50.0.7 as the JSON integer 10 + 50*2^8 + 0*2^16 + 7*2^24.
  EXPECT_NE(c.read_exact(gwtest::le32(u, 12)).find("\"client_ipv4\":117453322"), std::string::npos);
  // --kill-after 0: the kill comes as soon as the tunnel is up.
  std::string k = c.read_exact(20);
  ASSERT_EQ(k.size(), 20u);
  // This uses the layout control() in seeds.cpp writes, with the command at byte 13 and the value
  // at byte 19; here the value is the kill reason 3 given by --kill-reason.
  EXPECT_EQ(k[13], 2);
  EXPECT_EQ(k[19], 3);
  ASSERT_EQ(kill(gw.pid, SIGTERM), 0);
  EXPECT_EQ(gw.wait_exit(), 0);
}
