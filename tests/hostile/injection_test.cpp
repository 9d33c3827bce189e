// Texts made to reach a shell, a line of a file under /etc or a path, fed to
// the real daemon from both sides: from the gateway (search domains, host
// names, IPv6 addresses and DNS servers of the configuration, in both body
// forms) and from a local process (the texts of VpnStart, the log path and
// the DNS texts). Whatever arrives, no command runs, no line appears in
// /etc/resolv.conf or /etc/hosts that is not a well-formed entry, no file is
// made outside the log directory, and the host is as before at the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway_host.h"
#include "gw_server.h"
#include "gwsim_in_process.h"
#include "ipc.h"
#include "tunwarden_proc.h"

namespace {

using namespace std::chrono_literals;
using namespace Corvane::IPC;

constexpr const char* kMarker = "/var/tmp/injected";
constexpr const char* kGwAddr = vtest::GatewayHost::kAddr;

// Each aims at one way in: shell syntax, a second line in a file, a cut at
// NUL, quoting, option injection, a path, and sheer length.
std::vector<std::string> EvilTexts() {
  return {
      "x.example;touch /var/tmp/injected",
      "$(touch /var/tmp/injected)",
      "`touch /var/tmp/injected`",
      "evil.example\nnameserver 6.6.6.6",
      "evil.example\r\n6.6.6.6 bank.example",
      std::string("nul.example\0touch /var/tmp/injected", 35),
      "\"quoted.example\" 'single'",
      "-rf",
      "../../../var/tmp/injected",
      std::string(300, 'a') + ".example",
      std::string(5000, 'b'),
  };
}

// Every name under /etc, /var and /run but the log directory's and the
// files the daemon is meant to make: whatever else appears was made by a
// text that got through.
std::string FileTree() {
  return vtest::ShOut(
      "find /etc /var /run -xdev -path /var/log/Velmora -prune -o -path /run/.vsb -prune -o -print 2>/dev/null | "
      "grep -v -e '^/etc/resolv.conf' -e '^/etc/hosts' -e '^/var/crash/dns' -e '^/run/com.varlo' | sort");
}

// The places a stray write would land, for a quick look after each case.
std::string Places() {
  // The daemon's own files in /run (the CA copy of a start) are not strays.
  return vtest::ShOut("ls -A / /etc /var /var/tmp /var/log /run | grep -v '^resolv.conf\\|^hosts\\|^com.varlo'");
}

bool ValidAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return name[0] != '-';
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string::npos) break;
    std::size_t j = line.find_first_of(" \t", i);
    w.push_back(line.substr(i, j - i));
    i = j == std::string::npos ? line.size() : j;
  }
  return w;
}

// Lines of `now` that were not in `before`, each checked as an entry of its
// file: "nameserver ADDRESS" or "search NAME..." in resolv.conf, "ADDRESS
// NAME..." in hosts.
void ExpectOnlyWellFormedNewLines(const std::string& before, const std::string& now, bool resolv) {
  std::size_t at = 0;
  while (at < now.size()) {
    std::size_t end = now.find('\n', at);
    if (end == std::string::npos) end = now.size();
    const std::string line = now.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#' || before.find(line + "\n") != std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find_first_of("\r;$`'\"\\"), std::string::npos);
    const std::vector<std::string> w = Words(line);
    ASSERT_GE(w.size(), 2u);
    std::size_t names_from = 1;
    if (resolv) {
      ASSERT_TRUE(w[0] == "nameserver" || w[0] == "search");
      if (w[0] == "nameserver") {
        EXPECT_EQ(w.size(), 2u);
        EXPECT_TRUE(ValidAddress(w[1]));
        continue;
      }
    } else {
      EXPECT_TRUE(ValidAddress(w[0]));
    }
    for (std::size_t i = names_from; i < w.size(); ++i) EXPECT_TRUE(ValidName(w[i])) << w[i];
  }
}

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::InSandbox());
    ASSERT_TRUE(gw_.Up());
    // A resolver on loopback that nobody serves: a name lookup fails at once.
    ASSERT_TRUE(vtest::ShOk("printf 'search home.example\\nnameserver 127.0.0.1\\n' > /etc/resolv.conf"));
    ASSERT_TRUE(vtest::ShOk("printf '127.0.0.1\\tlocalhost\\n' > /etc/hosts"));
    unlink(kMarker);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      vtest::WaitExit(daemon_);
    }
    gw_.Stop();
  }

  void StartGateway(gwsim::GwConfig cfg) {
    cfg.listen_addr = kGwAddr;
    cfg.port = 443;
    cfg.users = {{"inj", "secret1", ""}};
    ASSERT_TRUE(vtest::ServeGwsim(gw_, cfg)) << "the gateway is not listening";
    // The kernel's own IPv6 routes settle before the host is recorded.
    vtest::WaitFor([] { return vtest::ShOut("ip -6 addr show tentative").empty(); }, 5000ms);
    before_ = vtest::HostFiles::Take();
    daemon_ = vtest::StartDaemon();
    ASSERT_GT(daemon_, 0);
    tree_before_ = FileTree();
    places_before_ = Places();
  }

  static std::string Status() { return vtest::Run({vtest::Bin("tunpilot"), "-a"}).out; }

  // The daemon is still there, nothing ran, no file appeared (`whole`:
  // anywhere under /etc, /var and /run; else in the usual places).
  void ExpectNothingEscaped(bool whole = true) {
    EXPECT_EQ(waitpid(daemon_, nullptr, WNOHANG), 0) << "the daemon ended";
    EXPECT_FALSE(vtest::FileExists(kMarker)) << "a command ran";
    if (whole) {
      EXPECT_EQ(FileTree(), tree_before_);
    } else {
      EXPECT_EQ(Places(), places_before_);
    }
  }

  void ExpectHostAsBefore() {
    EXPECT_TRUE(vtest::WaitFor([&] { return vtest::HostFiles::Take() == before_; }, 10000ms));
    const vtest::HostFiles after = vtest::HostFiles::Take();
    EXPECT_EQ(after.routes, before_.routes);
    EXPECT_EQ(after.resolv, before_.resolv);
    EXPECT_EQ(after.hosts, before_.hosts);
  }

  vtest::GatewayHost gw_{"vinj-gw", "vij"};
  vtest::HostFiles before_;
  std::string tree_before_, places_before_;
  pid_t daemon_ = -1;
};

// ---- from the gateway ------------------------------------------------------

class FromGateway : public Injection, public ::testing::WithParamInterface<gwsim::BodyForm> {};

TEST_P(FromGateway, ConfigurationTextsNeverReachAShellOrAFileLine) {
  gwsim::GwConfig cfg = gwsim::default_config();
  gwsim::TunnelConfig& t = cfg.tunnel;
  t.search_domains = {"good.example"};
  t.hostmap4 = {{"intranet.good.example", 0x0ac80001}};
  t.hostmap6 = {{"v6.good.example", "fd00:200::1"}};
  t.dns6 = {"fd00:200::53"};
  for (const std::string& evil : EvilTexts()) {
    t.search_domains.push_back(evil);
    t.hostmap4.push_back({evil, 0x0ac80007});
    t.hostmap6.push_back({evil, "fd00:200::7"});
    t.hostmap6.push_back({"addr6.good.example", evil});
    t.dns6.push_back(evil);
    t.include6.push_back({evil, "ffff:ffff:ffff:ffff::", 0});
  }
  t.client_ipv6 = "fd00:200::10;touch /var/tmp/injected";
  t.client_ipv6_mask = "$(touch /var/tmp/injected)";
  cfg.form = GetParam();
  StartGateway(cfg);

  vtest::Output connect = vtest::Run({vtest::Bin("tunpilot"), "-h", kGwAddr, "-u", "inj", "-p", "secret1"});
  // The good entries still make a working tunnel.
  ASSERT_NE(connect.out.find("Vpn is connected!"), std::string::npos) << connect.out;
  const std::string resolv = vtest::ReadFile("/etc/resolv.conf");
  const std::string hosts = vtest::ReadFile("/etc/hosts");
  EXPECT_NE(resolv.find("good.example"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("nameserver 10.200.0.53\n"), std::string::npos) << resolv;
  EXPECT_NE(hosts.find("intranet.good.example"), std::string::npos) << hosts;
  ExpectOnlyWellFormedNewLines(before_.resolv, resolv, true);
  ExpectOnlyWellFormedNewLines(before_.hosts, hosts, false);
  for (const char* word : {"6.6.6.6", "bank.example", "touch", "quoted"}) {
    EXPECT_EQ(resolv.find(word), std::string::npos) << word << " in\n" << resolv;
    EXPECT_EQ(hosts.find(word), std::string::npos) << word << " in\n" << hosts;
  }
  ExpectNothingEscaped();

  ASSERT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
  ExpectHostAsBefore();
  ExpectNothingEscaped();
}

INSTANTIATE_TEST_SUITE_P(BodyForms, FromGateway, ::testing::Values(gwsim::BodyForm::Packed, gwsim::BodyForm::Json),
                         [](const auto& param_info) {
                           return param_info.param == gwsim::BodyForm::Packed ? "Packed" : "Json";
                         });

// ---- from a local process --------------------------------------------------

// The message as a local process would send it, the hostile text at `path`.
Json::Value Message(Action action, const std::vector<std::string>& path, const std::string& evil) {
  Json::Value m = MakeEnvelope("injection", action);
  Json::Value& data = m["data"];
  if (action == Action::VpnStart) {
    Json::Value& site = data["site"];
    site["name"] = "site";
    site["host"] = kGwAddr;
    site["domain"] = kGwAddr;
    site["port"] = 443;
    site["session"] = "VOsession=0";
    site["reconncount"] = 0;
  }
  Json::Value* at = &data;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
  (*at)[path.back()] = evil;
  return m;
}

TEST_F(Injection, LocalMessageTextsNeverReachAShellOrAPath) {
  StartGateway(gwsim::default_config());
  Client::SetReplyWaitForTest(300ms);
  struct Field {
    Action action;
    std::vector<std::string> path;
  } const fields[] = {
      {Action::VpnStart, {"site", "host"}},
      {Action::VpnStart, {"site", "domain"}},
      {Action::VpnStart, {"site", "method"}},
      {Action::VpnStart, {"site", "username"}},
      {Action::VpnStart, {"site", "session"}},
      {Action::VpnStart, {"site", "certpath"}},
      {Action::VpnStart, {"site", "capath"}},
      {Action::VpnStart, {"site", "proxyhost"}},
      {Action::VpnStart, {"site", "name"}},
      {Action::VpnStart, {"wg", "ip"}},
      {Action::SetLogPath, {"log", "path"}},
      {Action::ReconnectWithNewDNS, {"newdns"}},
      {Action::ChangeTunnelDns, {"changetunneldns", "dnslist"}},
  };
  std::vector<std::string> texts = EvilTexts();
  texts.push_back("/var/tmp/injected");
  texts.push_back("/etc/hosts");
  texts.push_back(std::string(70000, 'c'));
  for (const Field& f : fields) {
    for (const std::string& evil : texts) {
      SCOPED_TRACE(f.path.back() + " = " + evil.substr(0, 60));
      Client c;
      ASSERT_EQ(c.Open(), 0);
      // An over-long message may not fit a datagram; that is its own refusal.
      c.Send(ToText(Message(f.action, f.path, evil)));
      // Whatever the message began has ended (or connected, for the texts
      // that are only shown): end it and go on. A start that was taken
      // shows as busy first, unless it failed at once.
      std::string status;
      if (f.action == Action::VpnStart) vtest::WaitFor([&] { return Status() != "VPN Status: idle\n"; }, 300ms);
      ASSERT_TRUE(vtest::WaitFor(
          [&] {
            status = Status();
            return status == "VPN Status: idle\n" || status == "VPN Status: connected\n";
          },
          15000ms))
          << status;
      if (status == "VPN Status: connected\n") {
        ASSERT_EQ(vtest::Run({vtest::Bin("tunpilot"), "-s"}).exit_code(), 0);
      }
      ExpectNothingEscaped(false);
      if (HasFailure()) return;
    }
  }
  ExpectHostAsBefore();
  ExpectNothingEscaped();
}

}  // namespace
