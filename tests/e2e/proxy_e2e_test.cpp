// Connections through a real outside proxy: Debian's tinyproxy asking for
// Basic credentials and squid asking for NTLM (its ntlm_fake_auth helper),
// both in the gateway's network namespace on an address of their own. The
// gateway listens only on that namespace's loopback under a name only the
// proxy can resolve, so nothing reaches it but through the proxy. tunpilot
// logs in, the daemon connects, pings through the tunnel, reconnects after
// the gateway drops the tunnel, and disconnects; the host is as before.
// squid is given the gateway by a name that only it can resolve (its own
// hosts file); tinyproxy, which resolves through the system on every
// request, by the gateway's loopback address in its namespace (the daemon
// rewrites the host's /etc/hosts while connected).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "gateway_host.h"
#include "tunwarden_proc.h"

namespace {

constexpr const char* kNs = "vpx-gw";
constexpr const char* kProxyAddr = "198.18.0.3";
constexpr const char* kGwName = "gw.proxied.test";
constexpr const char* kTarget = "192.0.2.1";
constexpr const char* kPassword = "s3cret-Pw";
constexpr const char* kBasicToken = "YWxpY2U6czNjcmV0LVB3";  // alice:s3cret-Pw

using vtest::ShOk;
std::string Sh(const std::string& line) { return vtest::ShOut(line); }
std::string Routes() { return Sh("ip -4 route show table main"); }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A proxy program run in the gateway's namespace, ended by its pid.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", kNs};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> raw;
      for (auto& s : full) raw.push_back(const_cast<char*>(s.c_str()));
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (vtest::WaitExit(pid_, std::chrono::milliseconds(5000)) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

struct ProxyKind {
  const char* name;
  int port;
  std::string (*config)(const std::string& dir);
  std::vector<std::string> (*argv)(const std::string& dir);
  const char* gw_host;       // what tunpilot is given as the gateway
  const char* connect_line;  // how its log shows our CONNECT
};

std::string TinyproxyConfig(const std::string& dir) {
  return "Port 8888\nListen " + std::string(kProxyAddr) + "\nTimeout 120\nLogFile \"" + dir +
         "/proxy.log\"\nLogLevel Info\nPidFile \"" + dir + "/proxy.pid\"\nMaxClients 20\nBasicAuth alice " +
         kPassword + "\n";
}
std::vector<std::string> TinyproxyArgv(const std::string& dir) {
  return {"/usr/bin/tinyproxy", "-d", "-c", dir + "/proxy.conf"};
}

std::string SquidConfig(const std::string& dir) {
  return "http_port " + std::string(kProxyAddr) + ":3128\npid_filename " + dir + "/proxy.pid\ncache_log " + dir +
         "/cache.log\naccess_log stdio:" + dir + "/proxy.log\ncache deny all\ncoredump_dir " + dir +
         "\nvisible_hostname proxy.test\nhosts_file " + dir +
         "/hosts\ndns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
         "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n"
         "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
}
std::vector<std::string> SquidArgv(const std::string& dir) {
  return {"/usr/sbin/squid", "-N", "-f", dir + "/proxy.conf"};
}

const ProxyKind kTinyproxy{"tinyproxy",   8888,        TinyproxyConfig,
                           TinyproxyArgv, "127.0.0.1", "CONNECT 127.0.0.1:443"};
const ProxyKind kSquid{"squid", 3128, SquidConfig, SquidArgv, kGwName, "CONNECT gw.proxied.test:443"};

class ThroughProxy : public ::testing::TestWithParam<const ProxyKind*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(
        gw_.Up("ip addr add 192.0.2.1/32 dev lo && ip addr add " + std::string(kProxyAddr) + "/24 dev vpx1"));
    ASSERT_TRUE(ShOk("printf 'nameserver 198.18.0.53\\n' > /etc/resolv.conf"));
    ASSERT_TRUE(
        gw_.StartProgram({"-q", "-l", "127.0.0.1", "-p", "443", "--tun", "vpxtun0", "-u", "e2e:secret1",
                          "--include", "192.0.2.0/24", "--control", "9444"},
                         [&] { return gw_.InNs("ss -ltn").out.find("127.0.0.1:443") != std::string::npos; }))
        << "gwsim is not listening";
    char tmpl[] = "/var/tmp/proxy.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0777);  // squid writes its logs as its own user
    const ProxyKind& k = *GetParam();
    std::ofstream(dir_ + "/proxy.conf") << k.config(dir_);
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 " << kGwName << "\n";
    proxy_ = std::make_unique<ProxyProcess>(k.argv(dir_), dir_ + "/proxy.out");
    const std::string listen = std::string(kProxyAddr) + ":" + std::to_string(k.port);
    ASSERT_TRUE(vtest::WaitFor([&] { return gw_.InNs("ss -ltn").out.find(listen) != std::string::npos; },
                               std::chrono::milliseconds(20000)))
        << k.name << " is not listening: " << vtest::ReadFile(dir_ + "/proxy.out");
  }
  void TearDown() override {
    proxy_.reset();
    gw_.Stop();
  }

  std::string ProxyLog() const { return vtest::ReadFile(dir_ + "/proxy.log"); }
  std::string GwControl(const std::string& cmd) const {
    return gw_.InNs("bash -c 'exec 3<>/dev/tcp/127.0.0.1/9444; echo " + cmd + " >&3; head -1 <&3'").out;
  }
  std::vector<std::string> PilotArgs() const {
    return {vtest::Bin("tunpilot"),
            "-h",
            GetParam()->gw_host,
            "-u",
            "e2e",
            "-p",
            "secret1",
            "-c",
            "5",
            "-e",
            "-t",
            std::string(kProxyAddr) + ":" + std::to_string(GetParam()->port),
            "-n",
            "CORP\\alice",
            "-w",
            kPassword};
  }
  static std::string TunDevice() {
    return Sh("ip -o -4 addr show | awk '$4 ~ /^10\\.200\\.0\\.10/ {printf \"%s\", $2}'");
  }

  vtest::GatewayHost gw_{kNs, "vpx"};
  std::string dir_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_P(ThroughProxy, ConnectPingReconnectDisconnect) {
  const vtest::HostFiles before = vtest::HostFiles::Take();
  EXPECT_FALSE(ShOk(std::string("ping -c 1 -W 1 ") + kTarget + " >/dev/null 2>&1"));
  ASSERT_GT(vtest::StartDaemon(), 0);

  vtest::Output c = vtest::Run(PilotArgs());
  ASSERT_NE(c.out.find("Connect successfully!\nVpn is connected!"), std::string::npos) << c.out << "\nproxy log:\n"
                                                                                       << ProxyLog();
  const std::string tun = TunDevice();
  ASSERT_FALSE(tun.empty());

  // The host route keeps the proxy, not the gateway, outside the tunnel.
  const std::string routes = Routes();
  EXPECT_NE(routes.find(std::string(kProxyAddr) + " dev vpx0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.0.2.0/24 via 1.1.1.1 dev " + tun), std::string::npos) << routes;
  EXPECT_TRUE(ShOk(std::string("ping -c 2 -i 0.2 -W 2 ") + kTarget + " >/dev/null 2>&1"))
      << "no echo reply through the tunnel";

  // The gateway drops the tunnel: the daemon's reconnection goes through the
  // proxy again (there is no other way to the gateway) and the tunnel is back.
  const std::size_t connects_before = Count(ProxyLog(), GetParam()->connect_line);
  EXPECT_NE(GwControl("close").find("ok"), std::string::npos);
  EXPECT_TRUE(vtest::WaitFor([&] { return GwControl("status").find("tunnels=2") != std::string::npos; },
                             std::chrono::milliseconds(30000)))
      << GwControl("status") << "\n"
      << Sh("grep -h -i 'proxy\\|reconnect\\|connect' /var/log/Velmora/*.log | tail -60");
  EXPECT_TRUE(vtest::WaitFor(
      [&] {
        return vtest::Run({vtest::Bin("tunpilot"), "-a"}).out == "VPN Status: connected\n";
      },
      std::chrono::milliseconds(15000)));
  EXPECT_TRUE(vtest::WaitFor([&] { return ShOk(std::string("ping -c 1 -W 1 ") + kTarget + " >/dev/null 2>&1"); },
                             std::chrono::milliseconds(10000)))
      << "no echo reply after the reconnection";
  EXPECT_NE(Routes().find(std::string(kProxyAddr) + " dev vpx0"), std::string::npos) << Routes();

  vtest::Output stop = vtest::Run({vtest::Bin("tunpilot"), "-s"});
  EXPECT_EQ(stop.exit_code(), 0) << stop.out;
  EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before; }, std::chrono::milliseconds(10000)))
      << "before:\n"
      << before.routes << "after:\n"
      << vtest::HostFiles::Take().routes;

  // The proxy's own log: our CONNECTs, the reconnection's among them.
  EXPECT_TRUE(vtest::WaitFor([&] { return Count(ProxyLog(), GetParam()->connect_line) > connects_before; },
                             std::chrono::milliseconds(5000)))
      << ProxyLog();
  // The proxy password never reached a log of ours, whole or encoded.
  const std::string logs = Sh("cat /var/log/Velmora/*.log 2>/dev/null");
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
  EXPECT_EQ(logs.find(kBasicToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RealProxies, ThroughProxy, ::testing::Values(&kTinyproxy, &kSquid),
                         [](const auto& param_info) { return std::string(param_info.param->name); });

}  // namespace
