// A gateway host for tests that connect the real daemon: a network
// namespace of its own joined to the sandbox by a veth pair. The sandbox side
// is 198.18.0.1/24 with a default route through 198.18.0.254, a router that
// never answers; the gateway side is 198.18.0.2/24. gwsim runs there either
// as its program (with options) or in a forked copy of the test process
// (with a configuration built in code, for values no option can carry).
// Only for use inside the sandbox (fresh namespaces).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tunwarden_proc.h"

namespace vtest {

inline Output Sh(const std::string& line) { return Run({"/bin/sh", "-c", line}); }
inline std::string ShOut(const std::string& line) { return Sh(line).out; }
inline bool ShOk(const std::string& line) { return Sh(line).exit_code() == 0; }

inline bool InSandbox() {
  const char* inner = getenv("VSANDBOX_INNER");
  return inner && std::string(inner) == "1";
}

// The host's routes and name files: what a connection changes and its end
// must put back.
struct HostFiles {
  std::string routes, routes6, resolv, hosts;
  static HostFiles Take() {
    return {ShOut("ip -4 route show table all"), ShOut("ip -6 route show table main"),
            ReadFile("/etc/resolv.conf"), ReadFile("/etc/hosts")};
  }
  bool operator==(const HostFiles&) const = default;
};

class GatewayHost {
 public:
  static constexpr const char* kAddr = "198.18.0.2";

  // `ns` names the namespace, `veth` prefixes the pair (`veth`0 stays in
  // the sandbox, `veth`1 moves to the gateway).
  GatewayHost(std::string ns, std::string veth) : ns_(std::move(ns)), veth_(std::move(veth)) {}
  GatewayHost(const GatewayHost&) = delete;
  GatewayHost& operator=(const GatewayHost&) = delete;
  ~GatewayHost() {
    Stop();
    if (up_) ShOk("ip link del " + veth_ + "0 2>/dev/null; ip netns del " + ns_);
  }

  // The namespace, the link and the sandbox's default route; `extra` runs
  // inside the gateway's namespace afterwards (may be empty).
  bool Up(const std::string& extra = "") {
    if (!InSandbox()) return false;
    const std::string a = veth_ + "0", b = veth_ + "1";
    up_ = true;
    return ShOk("ip netns add " + ns_) &&
           ShOk("ip link add " + a + " type veth peer name " + b + " && ip link set " + b + " netns " + ns_) &&
           ShOk("ip addr add 198.18.0.1/24 dev " + a + " && ip link set " + a + " up") &&
           ShOk("ip netns exec " + ns_ + " sh -c 'ip link set lo up && ip addr add 198.18.0.2/24 dev " + b +
                " && ip link set " + b + " up" + (extra.empty() ? "" : " && " + extra) + "'") &&
           ShOk("ip route add default via 198.18.0.254 dev " + a + " metric 100");
  }

  std::string SandboxLink() const { return veth_ + "0"; }

  // gwsim's program in the namespace with `args`; true once `ready` holds
  // (it makes its certificate first, which takes a while on a loaded
  // machine).
  bool StartProgram(const std::vector<std::string>& args, const std::function<bool()>& ready) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, Bin("gwsim")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (auto& s : argv) raw.push_back(const_cast<char*>(s.c_str()));
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    return WaitReady(ready);
  }

  // `serve` in a forked copy of this process that has joined the namespace;
  // it should run the gateway until the process is ended.
  bool StartInProcess(const std::function<void()>& serve, const std::function<bool()>& ready) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string path = "/run/netns/" + ns_;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      close(fd);
      serve();
      _exit(0);
    }
    return WaitReady(ready);
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (WaitExit(pid_) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }

  // Runs `line` inside the gateway's namespace.
  Output InNs(const std::string& line) const { return Sh("ip netns exec " + ns_ + " " + line); }

  bool Listening(int port) const {
    return InNs("ss -ltn").out.find(std::string(kAddr) + ":" + std::to_string(port)) != std::string::npos;
  }

 private:
  bool WaitReady(const std::function<bool()>& ready) {
    if (pid_ < 0) return false;
    int status = 0;
    bool ended = false;
    WaitFor(
        [&] {
          if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
          return ended || ready();
        },
        std::chrono::milliseconds(20000));
    if (ended) pid_ = -1;
    return !ended && ready();
  }

  std::string ns_, veth_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace vtest
