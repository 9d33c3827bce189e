// Helpers for the host network tests. Everything here runs inside the
// sandbox runner: private network, /etc, /var and /run.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace hostnet_test {

// An IPv4 address text in network byte order, as the route records keep it.
inline std::uint32_t A(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

inline bool InSandbox() {
  const char* v = std::getenv("VSANDBOX");
  return v && std::string(v) == "1";
}

// Output of a constant shell line (test set-up only).
inline std::string Sh(const std::string& line) {
  std::string out;
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline int ShStatus(const std::string& line) {
  int st = std::system((line + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A fresh directory under the sandbox's private /run.
inline std::string TempDir() {
  char tmpl[] = "/run/hostnet-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// Routes of the main tables, in a stable text form.
inline std::string RouteSnapshot() {
  return Sh("ip -4 route show table main; echo ---; ip -6 route show table main");
}

// Records every command's text; optionally runs it for real as well.
class RecordingRunner : public CommandRunner {
 public:
  explicit RecordingRunner(bool passthrough = false, int status = 0)
      : passthrough_(passthrough), status_(status) {}
  ~RecordingRunner() override { SetCommandRunner(previous_); }
  void Install() { previous_ = SetCommandRunner(this); }

  int Run(const std::vector<std::string>& argv, int* exit_status) override {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + ShellQuote(a);
    {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(text);
    }
    if (!passthrough_) {
      if (exit_status) *exit_status = status_;
      return 0;
    }
    int st = -1;
    int r = RealCommandRunner().Run(argv, &st);
    if (exit_status) *exit_status = st;
    if (r != 0 || st != 0) {
      std::lock_guard<std::mutex> lk(mu_);
      failed_.push_back(text + " => " + std::to_string(st));
    }
    return r;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // The recorded lines with the `ip` program's path replaced by "ip".
  std::vector<std::string> IpLines() {
    std::vector<std::string> out;
    const char* ip = FindIpCommand();
    std::string prefix = std::string(ip ? ip : "") + " ";
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back("ip " + l.substr(prefix.size()));
    return out;
  }
  // Commands that did not run or did not exit with 0 (passthrough only).
  std::vector<std::string> Failed() {
    std::lock_guard<std::mutex> lk(mu_);
    return failed_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_, failed_;
  bool passthrough_;
  int status_;
  CommandRunner* previous_ = nullptr;
};

}  // namespace hostnet_test

namespace hostnet_test {

// A physical-looking interface "eth0" (one end of a veth pair) at
// 192.0.2.10/24 with a default route via 192.0.2.1 (metric 100); the
// documentation range exists only inside the sandbox.
class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InSandbox()) << "refusing to touch a real host network";
    RemoveCompanions();
    Sh("ip link del eth0");
    ASSERT_EQ(ShStatus("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && "
                       "ip addr add 192.0.2.10/24 dev eth0 && ip link set eth0 up && "
                       "ip route add default via 192.0.2.1 metric 100"),
              0);
    // The kernel adds the link-local IPv6 route shortly after the link comes
    // up; wait for it so that route snapshots do not race with it.
    auto link_local = [](const char* dev) {
      return Sh(std::string("ip -6 route show dev ") + dev).find("fe80::/64") != std::string::npos;
    };
    for (int i = 0; i < 300 && !(link_local("eth0") && link_local("eth0p")); ++i) usleep(10000);
    WriteAll("/etc/resolv.conf", "# host resolver\nsearch home.example\nnameserver 192.0.2.53\noptions ndots:1\n");
    chmod("/etc/resolv.conf", 0644);
    WriteAll("/etc/hosts", "127.0.0.1\tlocalhost\n192.0.2.10\tthishost\n");
    chmod("/etc/hosts", 0644);
  }
  void TearDown() override {
    Sh("ip link del eth0");
    RemoveCompanions();
  }
  static void RemoveCompanions() {
    Sh("rm -rf /etc/resolv.conf.bak /etc/resolv.conf.varlo /etc/resolv.conf.varlo.sum /etc/resolv.conf.edited "
       "/etc/hosts.bak /etc/hosts.varlo /etc/hosts.varlo.sum /etc/hosts.edited");
  }

  // Routes with the attributes a re-added route cannot carry (the kernel's
  // own origin and source address) left out.
  static std::string NormalizedRoutes() {
    return Sh("ip -4 route show table main | sed -e 's/ proto kernel//; s/ scope link//; s/ src [0-9.]*//'");
  }
};

}  // namespace hostnet_test
