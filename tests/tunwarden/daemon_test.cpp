// The real tunwarden binary, started as a daemon inside the test's sandbox.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <csignal>
#include <string>

#include "ipc.h"
#include "tunwarden_proc.h"
#include "vpn_errors.h"

namespace {

using namespace Corvane::IPC;
using namespace std::chrono_literals;

// A new Client is opened for each question, so no call depends on an earlier one. A failing Open
// returns its own code, and Request is tried only after a successful open.
int Ask(const std::string& text, std::string& reply) {
  Client c;
  int rc = c.Open();
  return rc != 0 ? rc : c.Request(text, reply);
}

// Action 8 asks for the status. The sender "probe" lets a test check that the reply names it as
// receiver. If the request fails or the reply does not parse, v stays null, and isObject or the
// field checks then fail.
Json::Value AskStatus() {
  std::string reply;
  Json::Value v;
  if (Ask(R"({"error":0,"message":"get vpn status","sender":"probe","data":{"action":8}})", reply) == 0)
    (void)ParseMessage(reply, v);  // an unparsable reply stays null, which the callers check
  return v;
}

// readlink adds no terminating NUL, so only n bytes are used. The result is at most 511 bytes and
// is empty when the path is not a link.
std::string Link(const std::string& path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// lstat gives the mode of a link itself. The mask keeps the permission, setuid, setgid and sticky
// bits. A missing path gives 0, which none of the expected modes equal.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// launcher receives the wait status of the starting process, which must exit 0 once the daemon is
// detached. The checks after it cover a new session, cwd "/", descriptors 0 to 2 on /dev/null, and
// umask 0022.
TEST(Daemon, DetachesPublishesItsPortAndAnswersStatus) {
  int launcher = -1;
  pid_t pid = vtest::StartDaemon(&launcher);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WIFEXITED(launcher) && WEXITSTATUS(launcher) == 0);

  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_NE(getsid(pid), getsid(0)) << "still in the starter's session";
  EXPECT_EQ(Link(proc + "/cwd"), "/");
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(Link(proc + "/fd/" + std::to_string(fd)), "/dev/null");
  EXPECT_NE(vtest::ReadFile(proc + "/status").find("Umask:\t0022"), std::string::npos);

  // 65432 is published when that port is free. The folder must be world-writable with the sticky
  // bit set (01777).
  EXPECT_EQ(vtest::ReadFile("/var/log/Velmora/com.varlo.vpn.port"), "65432");
  EXPECT_EQ(Mode("/var/log/Velmora/com.varlo.vpn.port"), 0644u);
  EXPECT_EQ(Mode("/var/log/Velmora"), 01777u);
  EXPECT_EQ(Mode("/var/run/com.varlo.vpn.status"), 0666u);

  Json::Value v = AskStatus();
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v["message"], "vpn current status");
  EXPECT_EQ(v["data"]["action"], 8);
  EXPECT_EQ(v["data"]["status"], 0);
  EXPECT_EQ(v["data"]["site"]["name"], "");
  EXPECT_EQ(v["data"]["site"]["host"], "");
  EXPECT_EQ(v["sender"], "daemon");
  EXPECT_EQ(v["receiver"], "probe");
  EXPECT_EQ(v["error"], 0);
}

TEST(Daemon, KillEndsItWithStatusZero) {
  pid_t pid = vtest::StartDaemon();
  ASSERT_GT(pid, 0);
  Client c;
  ASSERT_EQ(c.Open(), 0);
  // Send waits for no reply. The action-4 message alone must end the daemon with status 0.
  ASSERT_EQ(c.Send(R"({"error":0,"message":"kill","data":{"action":4}})"), 0);
  int st = vtest::WaitExit(pid);
  ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Daemon, ForegroundSwitchStaysAttachedAndEndsOnKill) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string bin = vtest::Bin("tunwarden");
    execl(bin.c_str(), bin.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The port file appearing means the daemon is ready. With --foreground the forked pid is the
  // daemon itself, so it must be the only tunwarden process.
  ASSERT_TRUE(vtest::WaitFor([] { return vtest::FileExists("/var/log/Velmora/com.varlo.vpn.port"); }, 10000ms));
  EXPECT_EQ(vtest::PidsNamed("tunwarden"), std::vector<pid_t>{pid});
  ASSERT_EQ(AskStatus()["data"]["status"], 0);
  Client c;
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.Send(R"({"data":{"action":4}})"), 0);
  int st = vtest::WaitExit(pid);
  ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Daemon, InheritedSigchldIgnoreIsUndone) {
  // Started by a parent that ignores SIGCHLD: the kernel would reap the host
  // commands before the daemon could wait for them, failing every one.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGCHLD, SIG_IGN);
    std::string bin = vtest::Bin("tunwarden");
    execl(bin.c_str(), bin.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(vtest::WaitFor([] { return vtest::FileExists("/var/log/Velmora/com.varlo.vpn.port"); }, 10000ms));
  const std::string status = vtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // SigIgn is a mask of 16 hex digits after its 8-character label, and bit n-1 stands for signal
  // n. SIGCHLD (17 on Linux) is bit 16, which is 0x10000.
  const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << status.substr(at, 25);
  kill(pid, SIGTERM);
  int st = vtest::WaitExit(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST(Daemon, SigtermEndsItWithStatusZero) {
  pid_t pid = vtest::StartDaemon();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(AskStatus().isObject());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = vtest::WaitExit(pid);
  ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Daemon, TakenPortGivesPublishedEphemeralPort) {
  // A UDP socket bound to loopback port 65432 takes the default port. The daemon must publish some
  // other port, and the status answer shows the client followed the published file.
  int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65432);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pid_t pid = vtest::StartDaemon();
  ASSERT_GT(pid, 0);
  std::string port = vtest::ReadFile("/var/log/Velmora/com.varlo.vpn.port");
  EXPECT_NE(port, "65432");
  EXPECT_NE(port, "");
  EXPECT_EQ(AskStatus()["data"]["status"], 0);
  close(squatter);
}

TEST(Daemon, BadDatagramsGetNoReplyAndDoNotStopIt) {
  pid_t pid = vtest::StartDaemon();
  ASSERT_GT(pid, 0);
  // Each bad case gets no reply, so a short wait makes each one fail with ERR_SOCKET_READ quickly.
  // The wait goes back to 2000ms before the real status question.
  Client::SetReplyWaitForTest(250ms);
  const std::string cases[] = {
      "",
      std::string(65000, '\x01'),
      "not json",
      "[1,2,3]",
      "7",
      R"({"error":0})",
      R"({"data":null})",
      R"({"data":5})",
      R"({"data":{"action":"8"}})",
      R"({"data":{"action":99}})",
      R"({"data":{"action":1e40}})",
      R"({"data":{"action":2,"port":"4000"}})",
      R"({"data":{"action":2,"port":-1}})",
      R"({"data":{"action":11,"log":"x"}})",
      R"({"data":{"action":3,"port":{}}})",
      std::string(60000, '['),
  };
  for (const std::string& text : cases) {
    std::string reply;
    EXPECT_EQ(Ask(text, reply), ERR_SOCKET_READ) << "replied to: " << text.substr(0, 40);
  }
  Client::SetReplyWaitForTest(2000ms);
  EXPECT_EQ(AskStatus()["data"]["status"], 0);
  // WNOHANG returning 0 means the daemon is still running after all the bad datagrams.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "daemon ended";

  // The daily log tells what was refused.
  std::string log;
  // The daily logs start with "Velmora_". All of them are joined so the checks do not depend on
  // which day's file holds each line.
  if (DIR* d = opendir("/var/log/Velmora")) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("Velmora_", 0) == 0)
        log += vtest::ReadFile(std::string("/var/log/Velmora/") + e->d_name);
    }
    closedir(d);
  }
  EXPECT_NE(log.find("This is tunwarden, "), std::string::npos);
  EXPECT_NE(log.find("unknown message type [99].\n"), std::string::npos);
  EXPECT_NE(log.find("failed to parse msg [not json]"), std::string::npos);
}

}  // namespace
