// tunpilot's helper programs (pidof, the hardware-identity tool), the count
// of running daemons and the terminal-restoring signal handler.
#include "host_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log.h"
#include "process.h"
#include "text_util.h"
#include "unique_fd.h"

namespace tunpilot {

namespace {

using Corvane::IPC::UniqueFd;

std::mutex g_paths_mutex;
std::vector<std::string> g_fingerpost_paths = {
    "/usr/local/velmora/fingerpost",
    "/usr/bin/fingerpost",
    "./fingerpost",
};
constexpr const char* kFingerpostDat = "/usr/local/velmora/fingerpost.dat";
constexpr std::size_t kHardwareIdMax = 255;
constexpr std::size_t kToolLineMax = 2047;

// Written before a prompt turns echo off, read by the signal handler.
volatile sig_atomic_t g_terminal_saved = 0;
int g_terminal_fd = -1;
termios g_terminal{};

// A run ended by a signal is not a success: the status is the one a shell
// reports for it (130 for Ctrl-C).
void OnSignal(int sig) {
  if (g_terminal_saved) tcsetattr(g_terminal_fd, TCSANOW, &g_terminal);
  _exit(128 + sig);
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool RunCapture(const std::vector<std::string>& argv, std::string& out, int* status, std::size_t max_out) {
  out.clear();
  if (argv.empty()) return false;
  velmora::ProcessOptions opts;
  opts.argv = argv;
  opts.search_path = true;
  opts.out = velmora::ChildOutput::kCapture;
  opts.err = velmora::ChildOutput::kInherit;
  opts.capture_max = max_out;
  velmora::ProcessResult r = velmora::RunProcess(opts);
  if (!r.Ran()) return false;
  out = std::move(r.output);
  if (status) *status = r.wait_status;
  return true;
}

namespace {

// State and parent of a process, from /proc/<pid>/stat; false when it
// cannot be read (`gone` tells whether it has ended meanwhile).
bool ReadProcState(std::uint64_t pid, char& state, std::uint64_t& ppid, bool& gone) {
  gone = false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(pid));
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    gone = errno == ENOENT || errno == ESRCH;
    return false;
  }
  char buf[512];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) return false;
  // "pid (name) S ppid ...": the name may hold spaces and parentheses.
  std::string_view stat(buf, static_cast<std::size_t>(n));
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 4 > stat.size()) return false;
  stat.remove_prefix(close_paren + 2);
  state = stat[0];
  stat.remove_prefix(2);
  return velmora::parse_uint(stat.substr(0, stat.find(' ')), UINT32_MAX, ppid);
}

}  // namespace

int CountDaemons() {
  std::string out;
  if (!RunCapture({"pidof", "tunwarden"}, out)) return 0;
  // One line of space-separated pids.
  std::vector<std::uint64_t> pids;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t\r\n");
    std::uint64_t pid = 0;
    if (velmora::parse_uint(rest.substr(0, end), UINT32_MAX, pid) && pid > 0) pids.push_back(pid);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The daemon forks to run host commands: until the child has exec'd it
  // carries the daemon's name. A child of a listed process is not another
  // daemon, and neither is a process that has already ended.
  int count = 0;
  for (std::uint64_t pid : pids) {
    char state = 0;
    std::uint64_t ppid = 0;
    bool gone = false;
    if (!ReadProcState(pid, state, ppid, gone)) {
      if (!gone) ++count;  // unreadable but there: count it, as pidof does
      continue;
    }
    if (state == 'Z' || state == 'X') continue;
    if (std::find(pids.begin(), pids.end(), ppid) != pids.end()) continue;
    ++count;
  }
  return count;
}

std::vector<std::string> FingerpostPaths() {
  std::lock_guard<std::mutex> lk(g_paths_mutex);
  return g_fingerpost_paths;
}

void SetFingerpostPathsForTest(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lk(g_paths_mutex);
  g_fingerpost_paths = std::move(paths);
}

bool IsTrustedTool(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!(st.st_mode & S_IXUSR) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  if (st.st_uid != 0 && st.st_uid != getuid()) return false;
  struct stat dst {};
  if (stat(DirName(path).c_str(), &dst) != 0 || (dst.st_mode & (S_IWGRP | S_IWOTH))) return false;
  return dst.st_uid == 0 || dst.st_uid == getuid();
}

std::string GetHardwareId() {
  std::string id;
  for (const std::string& path : FingerpostPaths()) {
    if (access(path.c_str(), R_OK) != 0) continue;
    if (!IsTrustedTool(path)) {
      LOGW("hardwareid app %s is not trusted, skipped\n", path.c_str());
      continue;
    }
    LOGD("hardwareid app %s\n", path.c_str());
    std::string out;
    if (!RunCapture({path}, out)) {
      LOGD("get hardware id failed!\n");
      break;
    }
    // The last line, without its newline.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    auto nl = out.rfind('\n');
    std::string line = nl == std::string::npos ? out : out.substr(nl + 1);
    line.resize(std::min(line.size(), kToolLineMax));
    id = line.substr(0, kHardwareIdMax);

    UniqueFd fd(open(kFingerpostDat, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      std::printf("open %s failed\n", kFingerpostDat);
    } else if (write(fd.get(), id.data(), id.size()) != static_cast<ssize_t>(id.size())) {
      std::printf("write failed, data: %s\n", id.c_str());
    }
    break;
  }
  LOGD("hardwareid %s\n", id.c_str());
  return id;
}

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void SaveTerminalForRestore(int fd, const termios& saved) {
  g_terminal_saved = 0;
  g_terminal_fd = fd;
  g_terminal = saved;
  g_terminal_saved = 1;
}

void ForgetSavedTerminal() { g_terminal_saved = 0; }

}  // namespace tunpilot
