// tunpilot's user mode end to end, as an unprivileged user: gwsim in a
// network namespace of its own with a web server on an address that exists
// only behind it (192.0.2.1), tunpilot --user-mode in the sandbox's
// namespace without the daemon, and clients of its local proxies: curl
// through the HTTP proxy and a socket proxy entry, and headless Chromium
// through the PAC file, for a page behind the gateway (through the proxy)
// and for one outside the tunnel's networks (direct). The host's routes and
// name files stay as they were and no TUN device appears.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_host.h"
#include "tunwarden_proc.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr const char* kBehind = "192.0.2.1";    // only behind the gateway
constexpr const char* kOutside = "198.18.0.1";  // the sandbox's own address: not a tunnel network
constexpr const char* kClientTunnelAddr = "10.200.0.10";
constexpr const char* kUserName = "vumuser";
constexpr const char* kGwNs = "vum-gw";

// A small HTTP server on addr:port, in the network namespace `ns` (empty:
// the caller's). It records each request's first line and its peer address,
// and answers with a page naming `label`.
class PageServer {
 public:
  struct Seen {
    std::string line, peer;
  };

  PageServer(std::string ns, std::string addr, std::uint16_t port, std::string label) : label_(std::move(label)) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, ns, addr, port, &ready] {
      if (!ns.empty()) {
        const int nfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = nfd >= 0 && setns(nfd, CLONE_NEWNET) == 0;
        if (nfd >= 0) close(nfd);
        if (!in) {
          ready = -1;
          return;
        }
      }
      listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
        ready = -1;
        return;
      }
      ready = 1;
      Serve();
    });
    vtest::WaitFor([&] { return ready.load() != 0; }, 5000ms);
    ok_ = ready.load() == 1;
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ok() const { return ok_; }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return seen_;
  }
  // The first request whose line holds `what`; an empty record when none.
  Seen Find(const std::string& what) const {
    for (const Seen& s : Requests())
      if (s.line.find(what) != std::string::npos) return s;
    return {};
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd pf{listen_fd_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 &&
             std::chrono::steady_clock::now() < end) {
        pollfd cp{c, POLLIN, 0};
        if (poll(&cp, 1, 100) <= 0) continue;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      {
        std::lock_guard<std::mutex> lk(mutex_);
        seen_.push_back({req.substr(0, req.find("\r\n")), ip});
      }
      const std::string body = "<html><head><title>" + label_ + "</title></head><body><p id=\"m\">page " + label_ +
                               " served</p></body></html>\n";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string label_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A UDP echo server on addr:port in the network namespace `ns`; it records
// the peer address of the last datagram.
class UdpEcho {
 public:
  UdpEcho(std::string ns, std::string addr, std::uint16_t port) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, ns, addr, port, &ready] {
      const int nfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool in = nfd >= 0 && setns(nfd, CLONE_NEWNET) == 0;
      if (nfd >= 0) close(nfd);
      fd_ = in ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ready = -1;
        return;
      }
      ready = 1;
      char buf[2048];
      while (!stop_) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        {
          std::lock_guard<std::mutex> lk(mutex_);
          peer_ = ip;
        }
        (void)sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    });
    vtest::WaitFor([&] { return ready.load() != 0; }, 5000ms);
    ok_ = ready.load() == 1;
  }
  ~UdpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  bool ok() const { return ok_; }
  std::string peer() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return peer_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::string peer_;
};

// One datagram to 127.0.0.1:port and its answer ("" when none came within
// `limit`).
std::string UdpAsk(unsigned port, const std::string& text, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    pollfd pf{fd, POLLIN, 0};
    char buf[2048];
    if (poll(&pf, 1, static_cast<int>(limit.count())) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // a folder of the user's own
};

// A program run as `u` (not root, no groups), with a small environment of
// its own; standard output and error are collected together.
class UserProcess {
 public:
  UserProcess(const User& u, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0 || getuid() != u.uid) _exit(120);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(p[1]);
    fd_ = p[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~UserProcess() {
    if (pid_ > 0 && status_ == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads what has come; true once the output holds `what` (waits up to
  // `limit`).
  bool WaitOutput(const std::string& what, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Drain(50);
      if (out_.find(what) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end || Ended()) {
        Drain(0);
        return out_.find(what) != std::string::npos;
      }
    }
  }
  // Waits for the end: the wait status, or -1 after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Ended() && std::chrono::steady_clock::now() < end) Drain(50);
    Drain(0);
    return status_;
  }
  const std::string& out() const { return out_; }

 private:
  bool Ended() {
    if (status_ != -1) return true;
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) return true;
    return false;
  }
  void Drain(int wait_ms) {
    if (fd_ < 0) return;
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, wait_ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
};

// Runs a program as `u` to its end (at most `limit`).
struct Ran {
  std::string out;
  int exit_code = -1;
};
Ran RunAs(const User& u, const std::vector<std::string>& argv, const std::vector<std::string>& env,
          std::chrono::milliseconds limit) {
  UserProcess p(u, argv, env);
  const int st = p.Wait(limit);
  return {p.out(), st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// The number after `label` in `text` ("HTTP proxy: 127.0.0.1:" -> port), 0
// when absent.
unsigned NumberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return 0;
  return static_cast<unsigned>(std::strtoul(text.c_str() + at + label.size(), nullptr, 10));
}

class UserModeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(gw_.Up("ip addr add 192.0.2.1/32 dev lo"));
    ASSERT_TRUE(vtest::ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    ASSERT_TRUE(gw_.StartProgram({"-q", "-l", kGwAddr, "-p", "443", "--tun", "vumtun0", "-u", "um:secret1",
                                  "--include", "10.200.0.0/24", "--include", "192.0.2.0/24"},
                                 [&] { return gw_.Listening(443); }))
        << "gwsim is not listening";
    // An unprivileged user with a home of its own (the log goes there).
    vtest::Sh(std::string("useradd -M -U -s /usr/sbin/nologin ") + kUserName);
    const passwd* pw = getpwnam(kUserName);
    ASSERT_NE(pw, nullptr);
    user_.uid = pw->pw_uid;
    user_.gid = pw->pw_gid;
    ASSERT_NE(user_.uid, 0u);
    char tmpl[] = "/tmp/vum-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    user_.home = tmpl;
    ASSERT_EQ(chown(tmpl, user_.uid, user_.gid), 0);
  }
  void TearDown() override {
    if (!user_.home.empty()) vtest::Sh("rm -rf '" + user_.home + "'");
  }

  std::vector<std::string> Env() const { return {"HOME=" + user_.home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; }

  // tunpilot --user-mode as the user, once connected: the HTTP proxy port
  // (0 when it never connected).
  unsigned StartUserMode(std::unique_ptr<UserProcess>& proc, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {
        vtest::Bin("tunpilot"), "--user-mode", "-q", "-h", kGwAddr, "-u", "um", "-p", "secret1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<UserProcess>(user_, argv, Env());
    if (!proc->WaitOutput("Press Ctrl-C to disconnect.", 30000ms)) {
      ADD_FAILURE() << "tunpilot --user-mode did not connect:\n" << proc->out();
      return 0;
    }
    return NumberAfter(proc->out(), "HTTP proxy: 127.0.0.1:");
  }

  // SIGTERM: a clean disconnect, exit status 0.
  static void StopUserMode(UserProcess& proc) {
    kill(proc.pid(), SIGTERM);
    const int st = proc.Wait(20000ms);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << proc.out();
    EXPECT_NE(proc.out().find("Vpn is disconnected!"), std::string::npos) << proc.out();
  }

  vtest::GatewayHost gw_{kGwNs, "vum"};
  User user_;
};

std::string TunLinks() { return vtest::ShOut("ip -o link show type tun"); }

// curl through the HTTP proxy and through a socket proxy entry reaches the
// web server behind the gateway, over the tunnel; the host is untouched and
// the user's log is where the manual says.
TEST_F(UserModeE2E, CurlThroughTheProxiesAsAnUnprivilegedUser) {
  PageServer behind(kGwNs, kBehind, 80, "behind");
  ASSERT_TRUE(behind.ok());
  UdpEcho echo(kGwNs, kBehind, 7007);
  ASSERT_TRUE(echo.ok());
  const vtest::HostFiles before = vtest::HostFiles::Take();
  const std::string tun_before = TunLinks();

  std::unique_ptr<UserProcess> tp;
  const unsigned port = StartUserMode(
      tp, {"--forward", std::string(kBehind) + ":80", "--forward", std::string(kBehind) + ":7007/udp"});
  ASSERT_NE(port, 0u) << tp->out();
  EXPECT_NE(tp->out().find("PAC URL: http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
      << tp->out();
  const unsigned entry = NumberAfter(tp->out(), "Socket proxy (tcp): 127.0.0.1:");
  EXPECT_NE(entry, 0u) << tp->out();

  // The page through the HTTP proxy, as the same user.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  const Ran curl = RunAs(
      user_,
      {"/usr/bin/curl", "-sS", "--max-time", "20", "--proxy", proxy, std::string("http://") + kBehind + "/hello"},
      Env(), 30000ms);
  EXPECT_EQ(curl.exit_code, 0) << curl.out;
  EXPECT_NE(curl.out.find("page behind served"), std::string::npos) << curl.out;
  const PageServer::Seen seen = behind.Find("/hello");
  EXPECT_EQ(seen.line, "GET /hello HTTP/1.1") << "the backend sees the origin form";
  EXPECT_EQ(seen.peer, kClientTunnelAddr) << "the request came through the tunnel";

  // The same page through the socket proxy entry.
  if (entry != 0) {
    const Ran direct = RunAs(user_,
                             {"/usr/bin/curl", "-sS", "--max-time", "20", "--noproxy", "*",
                              "http://127.0.0.1:" + std::to_string(entry) + "/entry"},
                             Env(), 30000ms);
    EXPECT_EQ(direct.exit_code, 0) << direct.out;
    EXPECT_NE(direct.out.find("page behind served"), std::string::npos) << direct.out;
    EXPECT_EQ(behind.Find("/entry").peer, kClientTunnelAddr);
  }
  // A datagram through the UDP entry and its answer.
  const unsigned udp_entry = NumberAfter(tp->out(), "Socket proxy (udp): 127.0.0.1:");
  EXPECT_NE(udp_entry, 0u) << tp->out();
  if (udp_entry != 0) {
    EXPECT_EQ(UdpAsk(udp_entry, "ping through the tunnel", 10000ms), "ping through the tunnel");
    EXPECT_EQ(echo.peer(), kClientTunnelAddr);
  }

  // Nothing on the host changed while connected: no TUN device, the same
  // routes and name files.
  EXPECT_EQ(TunLinks(), tun_before);
  EXPECT_TRUE(vtest::HostFiles::Take() == before) << "the host changed while connected";
  // The log is the user's own, nothing under /var/log/Velmora.
  const std::string logs = vtest::ShOut("ls " + user_.home + "/.local/state/velmora/");
  EXPECT_NE(logs.find("Velmora_"), std::string::npos) << logs;

  StopUserMode(*tp);
  EXPECT_TRUE(vtest::HostFiles::Take() == before) << "the host changed after the stop";
  EXPECT_EQ(TunLinks(), tun_before);
  // After the stop the proxy is gone.
  const Ran after = RunAs(
      user_,
      {"/usr/bin/curl", "-sS", "--max-time", "5", "--proxy", proxy, std::string("http://") + kBehind + "/after"},
      Env(), 15000ms);
  EXPECT_NE(after.exit_code, 0) << after.out;
}

// Headless Chromium with the PAC file: a page behind the gateway through the
// proxy and the tunnel, and a page outside the tunnel's networks direct. The
// direct page is on the sandbox's own non-loopback address: Chromium never
// sends loopback addresses to a proxy, so a loopback page would prove
// nothing about the PAC file.
TEST_F(UserModeE2E, ChromiumFollowsThePacFile) {
  const std::string chromium = "/usr/bin/chromium";
  if (!vtest::FileExists(chromium)) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  PageServer behind(kGwNs, kBehind, 80, "behind");
  PageServer outside("", kOutside, 8081, "outside");
  ASSERT_TRUE(behind.ok());
  ASSERT_TRUE(outside.ok());

  std::unique_ptr<UserProcess> tp;
  const unsigned port = StartUserMode(tp);
  ASSERT_NE(port, 0u) << tp->out();
  const std::string pac = "http://127.0.0.1:" + std::to_string(port) + "/";

  // One headless run per page, with a private profile; without Chromium's
  // own sandbox only when it cannot start with it here.
  bool no_sandbox = false;
  int profile = 0;
  auto dump = [&](const std::string& url) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--user-data-dir=" + user_.home + "/profile" + std::to_string(++profile),
                                     "--proxy-pac-url=" + pac,
                                     "--virtual-time-budget=5000",
                                     "--dump-dom"};
    if (no_sandbox) argv.push_back("--no-sandbox");
    argv.push_back(url);
    return RunAs(user_, argv, Env(), 60000ms);
  };
  const std::string behind_url = std::string("http://") + kBehind + "/through-pac";
  Ran r = dump(behind_url);
  if (r.out.find("page behind served") == std::string::npos && behind.Find("/through-pac").line.empty()) {
    // Did it start at all? A run against the direct page tells.
    const Ran probe = dump(std::string("http://") + kOutside + ":8081/probe");
    if (probe.out.find("page outside served") == std::string::npos) {
      no_sandbox = true;
      const Ran retry = dump(std::string("http://") + kOutside + ":8081/probe");
      if (retry.out.find("page outside served") == std::string::npos)
        GTEST_SKIP() << "chromium cannot start in the sandbox:\n" << retry.out.substr(0, 2000);
      r = dump(behind_url);
    }
  }
  EXPECT_NE(r.out.find("page behind served"), std::string::npos) << r.out.substr(0, 4000);
  RecordProperty("chromium_no_sandbox", no_sandbox ? "yes" : "no");
  const PageServer::Seen seen = behind.Find("/through-pac");
  EXPECT_EQ(seen.peer, kClientTunnelAddr) << "through the proxy and the tunnel";

  const Ran d = dump(std::string("http://") + kOutside + ":8081/direct");
  EXPECT_NE(d.out.find("page outside served"), std::string::npos) << d.out.substr(0, 4000);
  const PageServer::Seen direct = outside.Find("/direct");
  EXPECT_EQ(direct.line, "GET /direct HTTP/1.1") << "a direct request is in origin form";
  EXPECT_EQ(direct.peer, kOutside) << "sent from the host itself, not through the tunnel";
  EXPECT_TRUE(behind.Find("/direct").line.empty());

  StopUserMode(*tp);
}

}  // namespace
