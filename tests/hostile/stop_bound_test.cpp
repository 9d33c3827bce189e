// A stop never freezes the daemon. A second local user makes the tunnel
// thread block where no stop reaches it (a FIFO named as its certificate or
// CA file), then asks for a stop; a hostile gateway goes silent, so the
// logout that follows a stop gets no answer. Throughout, the daemon answers
// VpnStatus at once, the stop completes (or gives up waiting) within
// seconds, and SIGTERM ends the daemon with status 0 and the host as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

#include "gateway_host.h"
#include "ipc.h"
#include "tunwarden_proc.h"
#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Corvane::IPC::UniqueFd;
using vtest::HostFiles;
using vtest::ShOk;

constexpr uid_t kMallory = 4242;

// A second user of the machine, in the sandbox's private /etc.
void AddSecondUser() {
  std::ofstream("/etc/passwd", std::ios::app) << "mallory:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream("/etc/group", std::ios::app) << "mallory:x:4242:\n";
}

// Runs `fn` in a child that has become the second user; its exit status.
template <typename Fn>
int AsSecondUser(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kMallory) != 0 || setuid(kMallory) != 0) _exit(125);
    if (getuid() != kMallory || geteuid() != kMallory) _exit(124);
    _exit(fn() ? 0 : 1);
  }
  int st = -1;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool SendToDaemon(const std::string& text) {
  Corvane::IPC::Client c;
  return c.Open() == 0 && c.Send(text) == 0;
}

// One VpnStatus round trip: the status, or -1 when no answer came within
// `limit` (the client's own wait is 2 s).
int StatusWithin(std::chrono::milliseconds limit) {
  Corvane::IPC::Client c;
  if (c.Open() != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  if (c.Request(R"({"error":0,"sender":"probe","data":{"action":8}})", reply) != 0) return -1;
  if (std::chrono::steady_clock::now() - start > limit) return -1;
  Json::Value v;
  if (!Corvane::IPC::ParseMessage(reply, v)) return -1;
  return v["data"]["status"].asInt();
}

// Asks for the status every 100 ms for `span`: every answer must come within
// 500 ms. The number of late or missing answers.
int LateAnswers(std::chrono::milliseconds span, int* last_status = nullptr) {
  int late = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    const int st = StatusWithin(500ms);
    if (st < 0) ++late;
    else if (last_status) *last_status = st;
    std::this_thread::sleep_for(100ms);
  }
  return late;
}

// A TCP listener on loopback that accepts and then says nothing: a gateway
// address the tunnel thread can connect to.
struct MuteListener {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  MuteListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd.get(), 8) == 0 &&
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
};

struct FifoCase {
  const char* name;
  const char* member;  // the "site" member that names the FIFO
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class FifoFile : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FifoFile, SecondUserCannotWedgeTheDaemon) {
  ASSERT_TRUE(vtest::InSandbox());
  AddSecondUser();
  ASSERT_TRUE(ShOk("mkdir -p /var/tmp/mallory && chown 4242:4242 /var/tmp/mallory"));
  const HostFiles before = HostFiles::Take();
  MuteListener gw;
  ASSERT_NE(gw.port, 0);
  const pid_t daemon = vtest::StartDaemon();
  ASSERT_GT(daemon, 0);

  // The attack: a FIFO nobody writes, named as a file of the tunnel, then a
  // stop (twice, and a start in between that has to wait its turn).
  const std::string member = GetParam().member;
  const int rc = AsSecondUser([&] {
    const std::string fifo = "/var/tmp/mallory/f";
    if (mkfifo(fifo.c_str(), 0644) != 0) return false;
    Json::Value start = Corvane::IPC::MakeEnvelope("start vpn", Corvane::IPC::Action::VpnStart);
    Json::Value& site = start["data"]["site"];
    site["name"] = "mallory";
    site["host"] = "127.0.0.1";
    site["port"] = gw.port;
    site["session"] = "VOsession=0123456789";
    site[member] = fifo;
    if (!SendToDaemon(Corvane::IPC::ToText(start))) return false;
    std::this_thread::sleep_for(500ms);  // the tunnel thread reaches the FIFO
    const std::string stop = R"({"error":0,"data":{"action":7,"webdisconnect":1}})";
    return SendToDaemon(stop) && SendToDaemon(Corvane::IPC::ToText(start)) && SendToDaemon(stop);
  });
  ASSERT_EQ(rc, 0);

  // Every status request is answered at once while the stops wait.
  EXPECT_EQ(LateAnswers(7s), 0);

  // SIGTERM still ends the daemon, with the host as it was.
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  const int st = vtest::WaitExit(daemon, 15s);
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  if (st == -1) kill(daemon, SIGKILL);
  EXPECT_EQ(HostFiles::Take(), before);
}

INSTANTIATE_TEST_SUITE_P(CertOrCa, FifoFile,
                         ::testing::Values(FifoCase{"CertPath", "certpath"}, FifoCase{"CaPath", "capath"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The gateway stops answering after the tunnel is up: the logout that
// follows a stop gets no answer. The channel keeps answering, the stop is
// done within a few seconds, and the host is back.
TEST(SilentGateway, StopWithAnUnansweredLogoutKeepsTheChannelAnswering) {
  ASSERT_TRUE(vtest::InSandbox());
  vtest::GatewayHost gw("vsil-gw", "vsil");
  ASSERT_TRUE(gw.Up());
  ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
  ASSERT_TRUE(gw.StartProgram(
      {"-q", "-l", vtest::GatewayHost::kAddr, "-p", "443", "-u", "e2e:secret1", "--control", "9123"},
      [&] { return gw.Listening(443); }));
  const HostFiles before = HostFiles::Take();
  ASSERT_GT(vtest::StartDaemon(), 0);
  vtest::Output c =
      vtest::Run({vtest::Bin("tunpilot"), "-h", vtest::GatewayHost::kAddr, "-u", "e2e", "-p", "secret1"});
  ASSERT_NE(c.out.find("Vpn is connected!"), std::string::npos) << c.out;

  // From now on the gateway answers nothing at all.
  vtest::Output ctl = gw.InNs(
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/9123; echo \"silent on\" >&3; read -t 5 line <&3; echo \"$line\"'");
  ASSERT_EQ(ctl.out, "ok\n");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendToDaemon(R"({"error":0,"data":{"action":7,"webdisconnect":1}})"));
  int last = -1;
  EXPECT_EQ(LateAnswers(6s, &last), 0);
  EXPECT_TRUE(vtest::WaitFor([] { return StatusWithin(1s) == 0; }, 3s)) << "still status " << last;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(vtest::WaitFor([&] { return HostFiles::Take() == before; }, 5s)) << HostFiles::Take().routes;
}

// The gateway drops the tunnel and then answers nothing for a minute: the
// reconnection's tunnel request waits for an answer when the stop comes.
// The stop ends that read and the logout after it within seconds, and the
// channel answers throughout.
TEST(SlowGateway, StopDuringAReconnectionThatWaitsForTheGateway) {
  ASSERT_TRUE(vtest::InSandbox());
  vtest::GatewayHost gw("vslo-gw", "vslo");
  ASSERT_TRUE(gw.Up());
  ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
  ASSERT_TRUE(gw.StartProgram(
      {"-q", "-l", vtest::GatewayHost::kAddr, "-p", "443", "-u", "e2e:secret1", "--control", "9124"},
      [&] { return gw.Listening(443); }));
  const HostFiles before = HostFiles::Take();
  ASSERT_GT(vtest::StartDaemon(), 0);
  vtest::Output c = vtest::Run(
      {vtest::Bin("tunpilot"), "-h", vtest::GatewayHost::kAddr, "-u", "e2e", "-p", "secret1", "-c", "5"});
  ASSERT_NE(c.out.find("Vpn is connected!"), std::string::npos) << c.out;

  vtest::Output ctl = gw.InNs(
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/9124; echo \"delay 60000\" >&3; read -t 5 a <&3; "
      "echo close >&3; read -t 5 b <&3; echo \"$a $b\"'");
  ASSERT_EQ(ctl.out.rfind("ok ok", 0), 0u) << ctl.out;
  ASSERT_TRUE(vtest::WaitFor([] { return StatusWithin(1s) == 4; }, 10s)) << "no reconnection";
  // The first attempt comes 3 s later; its tunnel request then waits.
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(StatusWithin(1s), 4);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendToDaemon(R"({"error":0,"data":{"action":7,"webdisconnect":1}})"));
  EXPECT_EQ(LateAnswers(3s), 0);
  EXPECT_TRUE(vtest::WaitFor([] { return StatusWithin(1s) == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(vtest::WaitFor([&] { return HostFiles::Take() == before; }, 5s)) << HostFiles::Take().routes;
}

}  // namespace
