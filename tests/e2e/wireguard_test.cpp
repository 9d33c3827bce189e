// The WireGuard hand-over end to end: gwsim with a real user-space WireGuard
// peer in its namespace, the daemon in the sandbox starting our stand-in of
// the WireGuard client program (copied to the program's fixed path on a
// private layer over /opt). A ping crosses the WireGuard tunnel while the TLS
// tunnel stays up as the control channel; a killed client falls back to the
// TLS tunnel with the ping going on; a stop puts the host back and ends the
// client; a gateway that refuses WireGuard leaves the tunnel on TLS.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_host.h"
#include "ipc.h"
#include "l3vpn.h"
#include "tunwarden_proc.h"
#include "vpn_start.h"

namespace {

using namespace std::chrono_literals;
using vtest::ShOk;

constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;
constexpr const char* kTarget = "192.0.2.1";
constexpr const char* kClientExe = "/opt/Velmora/VarloWGClient";
constexpr const char* kClientIf = "vwgc0";  // the stand-in's interface
constexpr const char* kGwIf = "vwgsim0";    // gwsim's WireGuard interface
constexpr const char* kNs = "vwg-gw";

std::string Sh(const std::string& line) { return vtest::ShOut(line); }

// The pids whose executable is exactly the client program.
std::vector<pid_t> ClientPids() {
  std::vector<pid_t> out;
  const std::string list =
      Sh("for p in /proc/[0-9]*; do "
         "[ \"$(readlink $p/exe 2>/dev/null)\" = " +
         std::string(kClientExe) + " ] && echo ${p#/proc/}; done; true");
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t nl = list.find('\n', at);
    const std::string line = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) out.push_back(static_cast<pid_t>(std::stol(line)));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The device the route to the target leaves by.
std::string TargetDevice() {
  const std::string r = Sh(std::string("ip -4 route get ") + kTarget);
  const std::size_t dev = r.find(" dev ");
  if (dev == std::string::npos) return "";
  const std::size_t end = r.find(' ', dev + 5);
  return r.substr(dev + 5, end == std::string::npos ? std::string::npos : end - dev - 5);
}

// The target's route leaves by a TUN device of the TLS tunnel: neither the
// WireGuard interface nor the sandbox's link (both named vwg...).
bool OnTlsTunnel() {
  const std::string dev = TargetDevice();
  return !dev.empty() && dev.rfind("vwg", 0) != 0;
}

std::uint64_t RxPackets(const std::string& dev) {
  const std::string n = Sh("cat /sys/class/net/" + dev + "/statistics/rx_packets 2>/dev/null");
  return n.empty() ? 0 : std::stoull(n);
}

// A login-only SDK run in this process: the session cookie gwsim handed out.
struct Login {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string cookie;
  int server_type = 0;
};
Login& TheLogin() {
  static Login l;
  return l;
}
int LoginCallback(int code, int, const void*, int, void*, int*) {
  Login& l = TheLogin();
  if (code != VPN_CB_CONNECTED && code != VPN_CB_CONNECT_FAILED && code != VPN_CB_THREAD_EXIT) return 0;
  std::lock_guard<std::mutex> lk(l.mu);
  if (code == VPN_CB_CONNECTED) {
    char cookie[4128] = {};
    if (varlo_vpn_get_cookies(cookie, sizeof cookie) == 0) l.cookie = cookie;
    (void)varlo_vpn_get_server_type(&l.server_type);
  }
  l.done = true;
  l.cv.notify_all();
  return 0;
}

std::string LogIn() {
  Login& l = TheLogin();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    l.done = false;
    l.cookie.clear();
  }
  vpn_start_params p{};
  p.host = kGwAddr;
  p.port = 443;
  p.user = "wg";
  p.password = "secret1";
  p.callback = LoginCallback;
  p.flags = VPN_FLAG_LOGIN_ONLY | VPN_FLAG_KEEP_SESSION;
  if (varlo_vpn_start2(p) != 0) return "";
  std::string cookie;
  {
    std::unique_lock<std::mutex> lk(l.mu);
    l.cv.wait_for(lk, 20s, [&] { return l.done; });
    cookie = l.cookie;
  }
  (void)varlo_vpn_stop();
  return cookie;
}

class WireGuardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(gw_.Up("ip addr add 192.0.2.1/32 dev lo"));
    // The client program's fixed path, on a private layer over /opt.
    ASSERT_TRUE(
        ShOk("mkdir -p /run/.vwgopt/up /run/.vwgopt/work && "
             "mount -t overlay vwgopt -o lowerdir=/opt,upperdir=/run/.vwgopt/up,workdir=/run/.vwgopt/work "
             "/opt && mkdir -p /opt/Velmora && cp " VWG_STANDIN " /opt/Velmora/VarloWGClient && "
             "chmod 0755 /opt/Velmora/VarloWGClient"));
    ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
  }
  void TearDown() override {
    for (pid_t p : ClientPids()) kill(p, SIGKILL);
    gw_.Stop();
    (void)ShOk("umount /opt 2>/dev/null");
  }

  void StartGateway(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-q", "-l",         kGwAddr,     "-p",           "443",  "--tun", "vwgtun0",
                                     "-u", "wg:secret1", "--include", "192.0.2.0/24", "--wg", kGwIf};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(gw_.StartProgram(args, [&] { return gw_.Listening(443); })) << "gwsim is not listening";
  }

  // The VpnStart a front end sends for a WireGuard-capable site.
  Corvane::IPC::VpnStartRequest WgStart(const std::string& cookie) {
    Corvane::IPC::VpnStartRequest r;
    r.site.name = "wgsite";
    r.site.host = kGwAddr;
    r.site.port = 443;
    r.site.username = "wg";
    r.site.session = cookie;
    r.site.flags = VPN_FLAG_TUN | VPN_FLAG_KEEP_SESSION;
    r.site.reconnect_count = 3;
    r.site.awg = true;
    r.wg.port = 51820;
    r.wg.has_peer = true;
    r.wg.site_name = "wgsite";
    r.wg.session_id = "sid-1";
    r.wg.ip = kGwAddr;
    r.wg.pub_key = vtest::ShOut(std::string("ip netns exec ") + kNs + " wg show " + kGwIf + " public-key");
    while (!r.wg.pub_key.empty() && r.wg.pub_key.back() == '\n') r.wg.pub_key.pop_back();
    r.wg.wg_desc = "gwsim peer";
    r.wg.wg_name = "wg-1";
    return r;
  }

  // Starts the daemon, logs in and hands the session over with the peer.
  void Connect() {
    ASSERT_GT(vtest::StartDaemon(), 0);
    const std::string cookie = LogIn();
    ASSERT_FALSE(cookie.empty()) << "login failed";
    Corvane::IPC::Client client;
    ASSERT_EQ(client.Open(), 0);
    ASSERT_EQ(client.SendHeld(Corvane::IPC::ToText(Corvane::IPC::ToJson(WgStart(cookie)))), 0);
  }

  static bool Connected() {
    return vtest::Run({vtest::Bin("tunpilot"), "-a"}).out.find("VPN Status: connected") != std::string::npos;
  }

  static bool Ping(int count) {
    return ShOk("ping -c " + std::to_string(count) + " -i 0.2 -W 2 " + kTarget + " >/dev/null 2>&1");
  }

  vtest::GatewayHost gw_{kNs, "vwg"};
};

TEST_F(WireGuardEndToEnd, PingCrossesWireGuardAndStopRestoresHost) {
  StartGateway();
  const vtest::HostFiles before = vtest::HostFiles::Take();
  EXPECT_FALSE(Ping(1)) << "the target must be reachable only through a tunnel";
  Connect();

  ASSERT_TRUE(vtest::WaitFor([] { return Connected() && TargetDevice() == kClientIf; }, 30s))
      << Sh("ip route; ip link") << vtest::ReadFile("/var/log/Velmora/wg.log");
  ASSERT_EQ(ClientPids().size(), 1u);
  EXPECT_EQ(vtest::ReadFile("/var/log/Velmora/wg_status"), "10");
  // The configuration holds the private key: root's, 0600; the key file
  // the key step wrote is gone.
  struct stat st {};
  ASSERT_EQ(lstat("/var/log/Velmora/wg.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(vtest::FileExists("/var/log/Velmora/client_pri"));
  const std::string conf = vtest::ReadFile("/var/log/Velmora/wg.conf");
  EXPECT_NE(conf.find("\r\nAllowedIPs=192.0.2.0/24\r\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find(std::string("\r\nEndpoint=") + kGwAddr + ":51820\r\n"), std::string::npos) << conf;
  // No TUN device in this mode: the tunnel's address is on the WireGuard
  // interface only; the tunnel's DNS server leads resolv.conf.
  EXPECT_EQ(Sh("ip -o -4 addr show | grep -c 'inet 10.200.0.10/'"), "1\n") << Sh("ip -o -4 addr show");
  EXPECT_NE(vtest::ReadFile("/etc/resolv.conf").find("nameserver 10.200.0.53"), std::string::npos);

  const std::uint64_t rx = RxPackets(kClientIf);
  EXPECT_TRUE(Ping(3)) << "no echo reply over WireGuard";
  EXPECT_GE(RxPackets(kClientIf), rx + 3) << "the replies did not come over WireGuard";
  // The gateway took this client's key as a peer.
  EXPECT_NE(gw_.InNs(std::string("wg show ") + kGwIf + " peers").out, "");

  vtest::Output stop = vtest::Run({vtest::Bin("tunpilot"), "-s"});
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  EXPECT_TRUE(vtest::WaitFor([] { return ClientPids().empty(); }, 10s)) << "the client program outlived the stop";
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, 10s))
      << "before:\n"
      << before.routes << before.resolv << "after:\n"
      << vtest::HostFiles::Take().routes << vtest::HostFiles::Take().resolv;
  EXPECT_TRUE(Sh(std::string("ip -o link show ") + kClientIf + " 2>/dev/null").empty());
  EXPECT_FALSE(vtest::FileExists("/var/log/Velmora/wg.conf"));
  EXPECT_EQ(vtest::ReadFile("/var/log/Velmora/wg_status"), "0");
  // The gateway was told: its peer is gone.
  EXPECT_TRUE(vtest::WaitFor([&] { return gw_.InNs(std::string("wg show ") + kGwIf + " peers").out.empty(); }));
  EXPECT_FALSE(Ping(1));
}

TEST_F(WireGuardEndToEnd, KilledClientFallsBackToTlsWithThePingGoingOn) {
  StartGateway();
  const vtest::HostFiles before = vtest::HostFiles::Take();
  Connect();
  ASSERT_TRUE(vtest::WaitFor([] { return Connected() && TargetDevice() == kClientIf; }, 30s))
      << Sh("ip route; ip link");
  ASSERT_TRUE(Ping(2));

  // A ping that goes on through the whole change.
  const std::string log = "/run/vwg-ping.log";
  const pid_t ping = fork();
  if (ping == 0) {
    execl("/bin/sh", "sh", "-c", ("exec ping -n -i 0.2 -W 1 192.0.2.1 > " + log + " 2>&1").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(ping, 0);
  auto replies = [&] { return std::stoul("0" + Sh("grep -c 'bytes from' " + log + "; true")); };
  ASSERT_TRUE(vtest::WaitFor([&] { return replies() >= 3; }, 10s));

  const std::vector<pid_t> client = ClientPids();
  ASSERT_EQ(client.size(), 1u);
  ASSERT_EQ(kill(client[0], SIGKILL), 0);

  // The tunnel falls back to TLS: a TUN device carries the target again.
  ASSERT_TRUE(vtest::WaitFor([] { return OnTlsTunnel() && Connected(); }, 40s))
      << Sh("ip route; ip link") << vtest::ReadFile("/var/log/Velmora/wg.log");
  const unsigned long at_fallback = replies();
  EXPECT_TRUE(vtest::WaitFor([&] { return replies() >= at_fallback + 5; }, 10s))
      << "the ping did not go on over the TLS tunnel:\n"
      << vtest::ReadFile(log);
  kill(ping, SIGTERM);
  waitpid(ping, nullptr, 0);
  EXPECT_TRUE(ClientPids().empty()) << "the client program was started again";
  EXPECT_FALSE(vtest::FileExists("/var/log/Velmora/wg.conf"));
  EXPECT_TRUE(gw_.InNs(std::string("wg show ") + kGwIf + " peers").out.empty()) << "the gateway kept the peer";

  vtest::Output stop = vtest::Run({vtest::Bin("tunpilot"), "-s"});
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, 10s))
      << "before:\n"
      << before.routes << "after:\n"
      << vtest::HostFiles::Take().routes;
}

TEST_F(WireGuardEndToEnd, GatewayRefusalFallsBackAndTheTunnelComesUpOverTls) {
  StartGateway({"--wg-refuse", "100"});
  const vtest::HostFiles before = vtest::HostFiles::Take();
  Connect();
  ASSERT_TRUE(vtest::WaitFor([] { return Connected() && OnTlsTunnel(); }, 30s)) << Sh("ip route; ip link");
  EXPECT_TRUE(Ping(2)) << "no echo reply over the TLS tunnel";
  EXPECT_TRUE(ClientPids().empty());
  EXPECT_FALSE(vtest::FileExists("/var/log/Velmora/wg.conf"));
  EXPECT_FALSE(vtest::FileExists("/var/log/Velmora/client_pri"));
  vtest::Output stop = vtest::Run({vtest::Bin("tunpilot"), "-s"});
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, 10s));
}

}  // namespace
