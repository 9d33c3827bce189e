// Running the real tunwarden and tunpilot programs inside a test's sandbox.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Pids of live processes whose name is `comm`.
inline std::vector<pid_t> PidsNamed(const std::string& comm) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) == comm && stat[close + 2] != 'Z')
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

// The parent of a process, or -1 when it is gone.
inline pid_t getppid_of(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Polls `pred` every 10 ms for at most `limit`.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Waits for a child (or an orphan adopted by this subreaper) to end; the wait
// status, or -1 when it did not end in time.
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  int status = -1;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  return ended ? status : -1;
}

struct Output {
  std::string out;
  int status = -1;  // wait status
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs a program to its end, capturing standard output (stderr dropped).
inline Output Run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  Output o;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return o;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    o.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  waitpid(pid, &o.status, 0);
  return o;
}

inline std::string Bin(const char* name) { return std::string(VELMORA_BIN_DIR) + "/" + name; }

// Starts tunwarden as a daemon (with `args`, usually none) and returns the
// detached process's pid once it has published its port, or -1. The test
// process becomes a subreaper, so the detached daemon is its child for
// waitpid.
inline pid_t StartDaemon(int* launcher_status = nullptr, const std::vector<std::string>& args = {}) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string port_file = "/var/log/Velmora/com.varlo.vpn.port";
  unlink(port_file.c_str());
  std::vector<pid_t> before = PidsNamed("tunwarden");
  pid_t launcher = fork();
  if (launcher == 0) {
    std::string bin = Bin("tunwarden");
    std::vector<char*> argv = {bin.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int st = -1;
  waitpid(launcher, &st, 0);
  if (launcher_status) *launcher_status = st;
  // The detached daemon is the new one this subreaper adopted: the
  // intermediate child of the double fork leads its own session, and the
  // daemon's own children (host commands before their exec) have the
  // daemon as their parent.
  pid_t daemon = -1;
  WaitFor(
      [&] {
        daemon = -1;
        for (pid_t p : PidsNamed("tunwarden")) {
          bool old = false;
          for (pid_t b : before) old = old || b == p;
          if (!old && p != launcher && getppid_of(p) == getpid() && getsid(p) != p) daemon = p;
        }
        return daemon > 0 && FileExists(port_file);
      },
      std::chrono::milliseconds(10000));
  return FileExists(port_file) ? daemon : -1;
}

}  // namespace vtest
