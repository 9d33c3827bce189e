// A second, unprivileged local user against the daemon and tunpilot. Each
// attack runs in a child process that has taken that user's ids (users made
// in the sandbox's private /etc): taking over the daemon's port, acting on
// another user's session, aiming the log at the system's files, and naming
// files the user cannot read (or a FIFO) as certificate or CA files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gateway_host.h"
#include "gw_server.h"
#include "gwsim_in_process.h"
#include "ipc.h"
#include "l3vpn.h"
#include "peer_uid.h"
#include "tunwarden_proc.h"

namespace {

using namespace std::chrono_literals;
using namespace Corvane::IPC;

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
// The daemon's bound of monitor ports per user.
constexpr std::size_t kPortsPerUser = 8;

// The impostor of the port takeover: this program, copied under the name
// tunwarden and started with VLU_IMPOSTOR_FD, holds the daemon's port and
// reports on that descriptor: "B" once bound, then every datagram.
[[noreturn]] void RunImpostor(int report) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65432);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
  (void)!write(report, "B", 1);
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) (void)!write(report, buf, static_cast<std::size_t>(n));
  }
}

const bool g_impostor = [] {
  if (const char* fd = std::getenv("VLU_IMPOSTOR_FD")) RunImpostor(std::atoi(fd));
  return false;
}();

// ---- users and processes ---------------------------------------------------

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

User MakeUser(const std::string& name) {
  vtest::Sh("useradd -M -U -s /usr/sbin/nologin " + name);
  User u;
  if (passwd* pw = getpwnam(name.c_str())) {
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
  }
  return u;
}

bool Become(const User& u) {
  return setgroups(0, nullptr) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0 && getuid() == u.uid;
}

// Runs `fn` in a child that has become `u`; fn's result (0..119), or -1.
int AsUser(const User& u, const std::function<int()>& fn, std::chrono::milliseconds limit = 20000ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!Become(u)) _exit(120);
    _exit(fn());
  }
  const int st = vtest::WaitExit(pid, limit);
  if (st == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs a program as `u` to its end, standard output captured.
vtest::Output RunAs(const User& u, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                      "--regid=" + std::to_string(u.gid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return vtest::Run(wrapped, 40000ms);
}

// A socket of `type` bound to a free loopback port (listening when a
// stream), or -1.
int BoundLoopback(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in LocalEnd(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) a = sockaddr_in{};
  return a;
}

Json::Value Message(Action action) { return MakeEnvelope("test", action); }

// Sends from a socket of the calling process, kept until the daemon read it.
int SendHeld(const Json::Value& msg) {
  Client c;
  if (c.Open() != 0) return 1;
  return c.SendHeld(ToText(msg)) == 0 ? 0 : 1;
}

// Asks and parses the answer; null without one.
Json::Value Ask(const Json::Value& msg) {
  Client c;
  std::string reply;
  Json::Value v;
  if (c.Open() == 0 && c.Request(ToText(msg), reply) == 0) (void)ParseMessage(reply, v);
  return v;
}

int DaemonStatus() {
  const Json::Value v = Ask(Message(Action::VpnStatus));
  return v.isObject() ? v["data"]["status"].asInt() : -1;
}

std::string DaemonLog() { return vtest::ShOut("cat /var/log/Velmora/Velmora_*.log 2>/dev/null"); }

mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

Json::Value StartMessage(const std::string& host) {
  Json::Value m = Message(Action::VpnStart);
  Json::Value& site = m["data"]["site"];
  site["name"] = "site";
  site["host"] = host;
  site["domain"] = host;
  site["port"] = 443;
  site["session"] = "VOsession=0";
  site["reconncount"] = 0;
  return m;
}

// An address no route leads to inside the sandbox: a start fails at once.
constexpr const char* kNowhere = "192.0.2.1";

class LocalUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    attacker_ = MakeUser("vattacker");
    victim_ = MakeUser("vvictim");
    ASSERT_NE(attacker_.uid, 0u);
    ASSERT_NE(victim_.uid, 0u);
  }
  void TearDown() override {
    if (daemon_ > 0 && waitpid(daemon_, nullptr, WNOHANG) == 0) {
      kill(daemon_, SIGTERM);
      vtest::WaitExit(daemon_);
    }
    gw_.Stop();
  }

  void StartDaemon() {
    daemon_ = vtest::StartDaemon();
    ASSERT_GT(daemon_, 0);
  }
  bool DaemonAlive() const { return waitpid(daemon_, nullptr, WNOHANG) == 0; }

  void StartGateway() {
    ASSERT_TRUE(gw_.Up());
    ASSERT_TRUE(vtest::ShOk("printf 'nameserver 127.0.0.1\\n' > /etc/resolv.conf"));
    gwsim::GwConfig cfg = gwsim::default_config();
    cfg.listen_addr = kGwAddr;
    cfg.port = 443;
    cfg.users = {{"victim", "secret1", ""}};
    ASSERT_TRUE(vtest::ServeGwsim(gw_, cfg)) << "the gateway is not listening";
  }

  User attacker_, victim_;
  vtest::GatewayHost gw_{"vlu-gw", "vlu"};
  pid_t daemon_ = -1;
};

// ---- who owns a socket ---------------------------------------------------------

// A user's process holds sockets of every kind; the kernel's tables name the
// user, through netlink and through /proc alike.
TEST_F(LocalUser, TheOwnerOfEveryKindOfSocketIsTheUserWhoMadeIt) {
  // Root's ends: a UDP socket and a TCP listener on loopback.
  const int root_udp = BoundLoopback(SOCK_DGRAM), root_tcp = BoundLoopback(SOCK_STREAM);
  ASSERT_GE(root_udp, 0);
  ASSERT_GE(root_tcp, 0);
  const sockaddr_in udp_end = LocalEnd(root_udp), tcp_end = LocalEnd(root_tcp);

  // The user's sockets: unconnected UDP, UDP connected to root's, TCP
  // connected to root's listener. Their addresses come back on a pipe; the
  // child stays until the pipe back to it closes.
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    if (!Become(attacker_)) _exit(1);
    const int u1 = BoundLoopback(SOCK_DGRAM), u2 = BoundLoopback(SOCK_DGRAM);
    const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (u1 < 0 || u2 < 0 || t < 0 ||
        connect(u2, reinterpret_cast<const sockaddr*>(&udp_end), sizeof udp_end) != 0 ||
        connect(t, reinterpret_cast<const sockaddr*>(&tcp_end), sizeof tcp_end) != 0)
      _exit(2);
    sockaddr_in out[3] = {LocalEnd(u1), LocalEnd(u2), LocalEnd(t)};
    (void)!write(up[1], out, sizeof out);
    char c;
    (void)!read(down[0], &c, 1);
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  sockaddr_in ends[3];
  ASSERT_EQ(read(up[0], ends, sizeof ends), static_cast<ssize_t>(sizeof ends));
  const int accepted = accept(root_tcp, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  sockaddr_in nobody = udp_end;
  nobody.sin_port = htons(1);  // nothing is bound there
  for (bool proc_only : {false, true}) {
    SetProcOnlyForTest(proc_only);
    const char* how = proc_only ? "proc" : "netlink";
    EXPECT_EQ(SocketOwnerUid(IPPROTO_UDP, ends[0], udp_end), attacker_.uid) << how;
    EXPECT_EQ(SocketOwnerUid(IPPROTO_UDP, ends[1], udp_end), attacker_.uid) << how;
    EXPECT_EQ(SocketOwnerUid(IPPROTO_TCP, ends[2], tcp_end), attacker_.uid) << how;
    EXPECT_EQ(SocketOwnerUid(IPPROTO_UDP, udp_end, ends[0]), 0) << how;  // root's own
    EXPECT_EQ(FindSocketOwner(IPPROTO_UDP, nobody, udp_end).result, SocketOwner::Result::kNone) << how;
  }
  SetProcOnlyForTest(false);
  close(down[1]);
  vtest::WaitExit(child);
  close(accepted);
  close(root_udp);
  close(root_tcp);
  close(up[0]);
}

// ---- 1: the daemon's port taken over -----------------------------------------

// A process of the user's named tunwarden holds the daemon's port (the
// daemon is down): tunpilot logs in, then refuses to hand it the session,
// says why and fails; the impostor receives nothing.
TEST_F(LocalUser, TunpilotSendsNothingToAPortThatRootDoesNotHold) {
  StartGateway();
  // The impostor: a copy of this program named tunwarden, so that the
  // process check of tunpilot counts it; it reports each datagram on a pipe.
  ASSERT_TRUE(vtest::ShOk("mkdir -p /var/tmp/imp && cp /proc/" + std::to_string(getpid()) +
                          "/exe /var/tmp/imp/tunwarden && chmod 0755 /var/tmp/imp /var/tmp/imp/tunwarden"));
  unlink("/var/log/Velmora/com.varlo.vpn.port");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t impostor = fork();
  if (impostor == 0) {
    close(report[0]);
    if (!Become(attacker_)) _exit(1);
    dup2(report[1], 3);
    setenv("VLU_IMPOSTOR_FD", "3", 1);
    execl("/var/tmp/imp/tunwarden", "/var/tmp/imp/tunwarden", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);  // bound
  ASSERT_EQ(ready, 'B');

  const vtest::Output out = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "victim", "-p", "secret1"});
  EXPECT_NE(out.exit_code(), 0) << out.out;
  EXPECT_NE(out.out.find("login successfully"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("is not held by a tunwarden of root's: nothing was sent"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("Connect successfully"), std::string::npos) << out.out;
  // tunpilot -a (status) asks nothing of the impostor either.
  const vtest::Output status = vtest::Run({vtest::Bin("tunpilot"), "-a"});
  EXPECT_EQ(status.out.find("connected"), std::string::npos) << status.out;

  kill(impostor, SIGTERM);
  vtest::WaitExit(impostor);
  std::string got;
  char buf[256];
  pollfd pf{report[0], POLLIN, 0};
  while (poll(&pf, 1, 0) > 0) {
    const ssize_t n = read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(report[0]);
  EXPECT_EQ(got, "") << "the impostor received datagrams";
}

// ---- 5: only the session's user changes or ends it -----------------------------

TEST_F(LocalUser, OnlyRootOrTheSessionsUserChangesOrEndsIt) {
  StartGateway();
  StartDaemon();
  const vtest::HostFiles before = vtest::HostFiles::Take();
  const vtest::Output connect =
      RunAs(victim_, {vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "victim", "-p", "secret1"});
  ASSERT_NE(connect.out.find("Vpn is connected!"), std::string::npos) << connect.out;
  const std::string resolv = vtest::ReadFile("/etc/resolv.conf");

  // Every action that changes or ends the session or the daemon, from the
  // other user: refused, the tunnel stays up and the host as the tunnel set
  // it.
  struct Case {
    Action action;
    const char* data;  // extra members of "data", as JSON
  } control[] = {
      {Action::VpnStop, R"({"webdisconnect":1})"},
      {Action::Kill, "{}"},
      {Action::SetLogLevel, R"({"log":{"level":0}})"},
      {Action::SetLogPath, R"({"log":{"path":"Velmora_2020_01_01.log"}})"},
      {Action::StatusReport, R"({"site":{"status":5}})"},
      {Action::GetMessage, R"({"msgflag":1})"},
      {Action::Reconnect, "{}"},
      {Action::SwitchWireGuard, R"({"wg":{"port":1,"ip":"10.9.9.9"}})"},
      {Action::ChangeTunnelDns, R"({"changetunneldns":{"dnslist":"10.9.9.9"}})"},
      {Action::ReconnectWithNewDNS, R"({"newdns":"10.9.9.9"})"},
  };
  for (const Case& c : control) {
    Json::Value m = Message(c.action);
    Json::Value extra;
    ASSERT_TRUE(ParseMessage(c.data, extra));
    for (const auto& key : extra.getMemberNames()) m["data"][key] = extra[key];
    EXPECT_EQ(AsUser(attacker_, [&] { return SendHeld(m); }), 0);
    const std::string want = "action " + std::to_string(static_cast<int>(c.action)) + " from user " +
                             std::to_string(attacker_.uid) + " refused";
    EXPECT_NE(DaemonLog().find(want), std::string::npos) << want;
  }
  // GetMessage's token went nowhere: no answer at all.
  EXPECT_EQ(AsUser(attacker_,
                   [] {
                     Json::Value m = Message(Action::GetMessage);
                     m["data"]["msgflag"] = 1;
                     return Ask(m).isNull() ? 0 : 1;
                   }),
            0);
  // A start of the other user's does not touch the running session.
  EXPECT_EQ(AsUser(attacker_, [] { return SendHeld(StartMessage(kNowhere)); }), 0);
  EXPECT_NE(DaemonLog().find("while another user's session runs, ignored"), std::string::npos);
  ASSERT_TRUE(DaemonAlive());
  EXPECT_EQ(DaemonStatus(), VPN_CONNECTED);
  EXPECT_EQ(vtest::ReadFile("/etc/resolv.conf"), resolv);

  // Reading stays open to everyone.
  for (Action a : {Action::VpnStatus, Action::VpnConfig, Action::VpnStatistics}) {
    EXPECT_EQ(AsUser(attacker_, [a] { return Ask(Message(a)).isObject() ? 0 : 1; }), 0) << static_cast<int>(a);
  }

  // The session's user: a report cannot contradict the tunnel, DNS values
  // pass the gateway's checks, and the stop ends the session.
  EXPECT_EQ(AsUser(victim_,
                   [] {
                     Json::Value m = Message(Action::StatusReport);
                     m["data"]["site"]["status"] = 5;
                     return SendHeld(m);
                   }),
            0);
  EXPECT_EQ(DaemonStatus(), VPN_CONNECTED);
  for (const char* dns :
       {"127.0.0.1", "0.0.0.0", "255.255.255.255", "224.0.0.1", "10.0.0.1\nnameserver 6.6.6.6"}) {
    EXPECT_EQ(AsUser(victim_,
                     [dns] {
                       Json::Value m = Message(Action::ReconnectWithNewDNS);
                       m["data"]["newdns"] = dns;
                       return SendHeld(m);
                     }),
              0);
  }
  EXPECT_EQ(DaemonStatus(), VPN_CONNECTED);
  EXPECT_EQ(vtest::ReadFile("/etc/resolv.conf"), resolv);
  EXPECT_EQ(DaemonLog().find("ReconnectWithNewDNS: new dns string["), std::string::npos);
  EXPECT_NE(DaemonLog().find("not a list of usable IPv4 servers"), std::string::npos);

  const vtest::Output stop = RunAs(victim_, {vtest::Bin("tunpilot"), "-s"});
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  EXPECT_TRUE(vtest::WaitFor([] { return DaemonStatus() == VPN_IDLE || DaemonStatus() == VPN_STOPPED; }, 10000ms));
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, 10000ms));

  // The daemon itself: not the other user's to end; the session's user may.
  EXPECT_EQ(AsUser(attacker_, [] { return SendHeld(Message(Action::Kill)); }), 0);
  EXPECT_TRUE(DaemonAlive());
  EXPECT_EQ(AsUser(victim_, [] { return SendHeld(Message(Action::Kill)); }), 0);
  const int st = vtest::WaitExit(daemon_);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The TCP listener tells its senders apart the same way.
TEST_F(LocalUser, TheTcpListenerTellsTheSenderToo) {
  StartDaemon();
  ASSERT_EQ(AsUser(victim_, [] { return SendHeld(StartMessage(kNowhere)); }), 0);
  auto set_level_over_tcp = [](int level) {
    Json::Value m = Message(Action::SetLogLevel);
    m["data"]["log"]["level"] = level;
    TcpClient c;
    if (c.Open() != 0) return 1;
    std::string reply;
    (void)c.Request(ToText(m), reply);  // no answer: the connection closes once handled
    return 0;
  };
  EXPECT_EQ(AsUser(attacker_, [&] { return set_level_over_tcp(2); }), 0);
  EXPECT_TRUE(vtest::WaitFor([&] {
    return DaemonLog().find("action 11 from user " + std::to_string(attacker_.uid) + " refused") !=
           std::string::npos;
  }));
  EXPECT_EQ(DaemonLog().find("log level has been changed to [2]"), std::string::npos);
  EXPECT_EQ(AsUser(victim_, [&] { return set_level_over_tcp(0); }), 0);
  EXPECT_TRUE(
      vtest::WaitFor([] { return DaemonLog().find("log level has been changed to [0]") != std::string::npos; }));
}

// Notifications go only to a port of the registering user's, a bounded
// number of them; nobody takes another user's registration off.
TEST_F(LocalUser, MonitorPortsAreTheUsersOwnAndBounded) {
  StartDaemon();
  auto register_port = [](std::uint16_t port) {
    Json::Value m = Message(Action::Register);
    m["data"]["port"] = port;
    return Ask(m).isObject() ? 0 : 1;  // answered: registered
  };
  // The victim's monitor.
  int victim_ready[2];
  ASSERT_EQ(pipe(victim_ready), 0);
  const pid_t victim_monitor = fork();
  if (victim_monitor == 0) {
    close(victim_ready[0]);
    if (!Become(victim_)) _exit(1);
    const int fd = BoundLoopback(SOCK_DGRAM);
    if (fd < 0) _exit(2);
    const std::uint16_t port = ntohs(LocalEnd(fd).sin_port);
    const char ok = register_port(port) == 0 ? 'R' : 'F';
    (void)!write(victim_ready[1], &port, sizeof port);
    (void)!write(victim_ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(victim_ready[1]);
  std::uint16_t victim_port = 0;
  char ok = 0;
  ASSERT_EQ(read(victim_ready[0], &victim_port, sizeof victim_port), 2);
  ASSERT_EQ(read(victim_ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'R');

  const int attacker_result = AsUser(attacker_, [&] {
    // Another user's port, and the daemon's own: refused (no answer).
    if (register_port(victim_port) == 0) return 10;
    if (register_port(65432) == 0) return 11;
    // Own ports: up to the bound per user, then refused.
    std::vector<int> fds;
    int admitted = 0;
    for (std::size_t i = 0; i < kPortsPerUser + 2; ++i) {
      const int fd = BoundLoopback(SOCK_DGRAM);
      if (fd < 0) return 3;
      fds.push_back(fd);
      if (register_port(ntohs(LocalEnd(fd).sin_port)) == 0) ++admitted;
    }
    if (admitted != static_cast<int>(kPortsPerUser)) return 20 + admitted;
    // Taking the victim's registration off: refused.
    Json::Value m = Message(Action::UnRegister);
    m["data"]["port"] = victim_port;
    return SendHeld(m);
  });
  EXPECT_EQ(attacker_result, 0);
  EXPECT_NE(DaemonLog().find("UnRegister, port " + std::to_string(victim_port) + " is not the sender's, refused"),
            std::string::npos);
  EXPECT_NE(DaemonLog().find("refused: too many monitor ports"), std::string::npos);
  // The attacker's process has ended: its ports are free again, and the
  // next registration of the user prunes them.
  EXPECT_EQ(AsUser(attacker_,
                   [&] {
                     const int fd = BoundLoopback(SOCK_DGRAM);
                     return fd < 0 ? 3 : register_port(ntohs(LocalEnd(fd).sin_port));
                   }),
            0);
  kill(victim_monitor, SIGTERM);
  vtest::WaitExit(victim_monitor);
  close(victim_ready[0]);
}

// ---- 4: the log path -------------------------------------------------------------

TEST_F(LocalUser, SetLogPathTakesOnlyDailyLogsAndChangesNoMode) {
  StartDaemon();
  const std::string dir = "/var/log/Velmora/";
  // Root's files of the log directory, and an old daily log of root's.
  const std::vector<std::string> system_files = {"EnablePrintRequest", "dns", "hostmap", "com.varlo.vpn.tcpport",
                                                 "Velmora_2020_01_01.log"};
  for (const std::string& f : system_files) {
    ASSERT_TRUE(vtest::ShOk("printf 'root text\\n' > " + dir + f));
    ASSERT_EQ(chmod((dir + f).c_str(), 0644), 0);
  }
  const std::string port_text = vtest::ReadFile(dir + "com.varlo.vpn.port");

  // The victim starts a session (to nowhere): the session is theirs, so
  // their SetLogPath passes the owner check.
  ASSERT_EQ(AsUser(victim_, [] { return SendHeld(StartMessage(kNowhere)); }), 0);
  ASSERT_NE(DaemonLog().find("tunwarden received message, host=" + std::string(kNowhere)), std::string::npos);
  for (const char* name : {"com.varlo.vpn.port", "com.varlo.vpn.tcpport", "EnablePrintRequest", "dns", "hostmap",
                           "fresh.log", "VPNStatus"}) {
    EXPECT_EQ(AsUser(victim_,
                     [name] {
                       Json::Value m = Message(Action::SetLogPath);
                       m["data"]["log"]["path"] = name;
                       return SendHeld(m);
                     }),
              0);
  }
  // The old daily log: taken, but its mode stays.
  EXPECT_EQ(AsUser(victim_,
                   [] {
                     Json::Value m = Message(Action::SetLogPath);
                     m["data"]["log"]["path"] = "/var/log/Velmora/Velmora_2020_01_01.log";
                     return SendHeld(m);
                   }),
            0);
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::ReadFile(dir + "Velmora_2020_01_01.log") != "root text\n"; }));
  for (const std::string& f : system_files) EXPECT_EQ(Mode(dir + f), 0644u) << f;
  for (const char* f : {"EnablePrintRequest", "dns", "hostmap", "com.varlo.vpn.tcpport"})
    EXPECT_EQ(vtest::ReadFile(dir + f).substr(0, 9), "root text") << f;
  EXPECT_EQ(vtest::ReadFile(dir + "com.varlo.vpn.port"), port_text);
  EXPECT_FALSE(vtest::FileExists(dir + "fresh.log"));
  EXPECT_FALSE(vtest::FileExists(dir + "VPNStatus"));
  EXPECT_TRUE(DaemonAlive());
}

// ---- 2 and 3: certificate and CA files ----------------------------------------------

TEST_F(LocalUser, CertificateAndCaFilesAreReadWithTheSendersRights) {
  StartDaemon();
  ASSERT_TRUE(
      vtest::ShOk("mkdir -p /var/tmp/rootonly && chmod 0700 /var/tmp/rootonly && "
                  "printf 'ROOTSECRET\\n' > /var/tmp/rootonly/key.pem && "
                  "printf 'ROOTSECRET\\n' > /var/tmp/rootca.pem && chmod 0600 /var/tmp/rootca.pem"));
  const std::string copy = "/var/run/com.varlo.vpn.ca";
  auto start_as = [](const User& u, const char* key, const std::string& value) {
    return AsUser(u, [&] {
      Json::Value m = StartMessage(kNowhere);
      m["data"]["site"][key] = value;
      return SendHeld(m);
    });
  };
  // A certificate from a user: refused, whatever it names, and its path is
  // not logged.
  EXPECT_EQ(start_as(attacker_, "certpath", "/var/tmp/rootonly/key.pem|/var/tmp/rootonly/key.pem"), 0);
  EXPECT_NE(DaemonLog().find("a client certificate file is taken only from root"), std::string::npos);
  EXPECT_EQ(DaemonLog().find("rootonly"), std::string::npos);
  // CA files the user cannot read: refused with the reason the user would
  // get, nothing read.
  EXPECT_EQ(start_as(attacker_, "capath", "/var/tmp/rootca.pem"), 0);
  EXPECT_EQ(start_as(attacker_, "capath", "/var/tmp/rootonly/key.pem"), 0);
  EXPECT_NE(DaemonLog().find("cannot be read by the sender (Permission denied)"), std::string::npos);
  EXPECT_FALSE(vtest::FileExists(copy));
  EXPECT_EQ(DaemonLog().find("ROOTSECRET"), std::string::npos);
  EXPECT_EQ(DaemonStatus(), VPN_IDLE);  // nothing started

  // A FIFO (of the user's, or of root's from root), and an oversize file:
  // refused at once, and the daemon keeps answering.
  ASSERT_EQ(AsUser(attacker_, [] { return mkfifo("/var/tmp/user.fifo", 0644) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(mkfifo("/var/tmp/root.fifo", 0644), 0);
  ASSERT_TRUE(vtest::ShOk("head -c 2000000 /dev/zero > /var/tmp/big.pem && chmod 0644 /var/tmp/big.pem"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(start_as(attacker_, "capath", "/var/tmp/user.fifo"), 0);
  EXPECT_EQ(start_as(attacker_, "capath", "/var/tmp/big.pem"), 0);
  EXPECT_EQ(start_as(User{}, "capath", "/var/tmp/root.fifo"), 0);
  EXPECT_EQ(start_as(User{}, "certpath", "/var/tmp/root.fifo"), 0);
  EXPECT_EQ(DaemonStatus(), VPN_IDLE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_NE(DaemonLog().find("(not a regular file)"), std::string::npos);
  EXPECT_NE(DaemonLog().find("(too large)"), std::string::npos);
  EXPECT_FALSE(vtest::FileExists(copy));

  // A CA file of the user's: the daemon's tunnel gets a copy of root's.
  ASSERT_EQ(AsUser(attacker_,
                   [] {
                     FILE* f = std::fopen("/var/tmp/user-ca.pem", "w");
                     if (!f) return 1;
                     std::fputs("USER CA\n", f);
                     std::fclose(f);
                     return chmod("/var/tmp/user-ca.pem", 0600);
                   }),
            0);
  EXPECT_EQ(start_as(attacker_, "capath", "/var/tmp/user-ca.pem"), 0);
  EXPECT_EQ(vtest::ReadFile(copy), "USER CA\n");
  struct stat st {};
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(DaemonAlive());
}

}  // namespace
