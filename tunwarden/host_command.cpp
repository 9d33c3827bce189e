// Host commands through the process runner, the command text, and the small
// host helpers (processes, own records, files, names, addresses).
#include "host_command.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log.h"
#include "process.h"
#include "text_util.h"
#include "unique_fd.h"

namespace {

using Corvane::IPC::UniqueFd;

// RunCommand refuses a line whose full text, with the 18 bytes of " 2> /dev/null 1>&2" appended,
// reaches this size, so a caller's line may hold at most 1005 bytes.
constexpr std::size_t kShellLineRoom = 1024;

// ShellQuote passes a token made only of these characters through without quotes; any other
// character makes it quote the whole token.
bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '%' || c == '+' || c == ',';
}

// The daemon's commands: every output discarded unless captured or sent to
// a file, and the program starts with default signals whatever the daemon's
// threads block or ignore.
velmora::ProcessOptions CommandOptions(const std::vector<std::string>& argv) {
  velmora::ProcessOptions opts;
  opts.argv = argv;
  opts.default_signals = true;
  return opts;
}

void LogStartFailure(const velmora::ProcessResult& r) {
  if (r.failed_step == velmora::StartStep::kDevNull)
    LOGE("open /dev/null: %s, [%d]\n", strerror(r.start_error), r.start_error);
}

// The runner's outcome in the 0 / -1 contract. A program that could not be
// executed counts as run, with exit status 127, as a forked child that
// fails its exec does.
int Finish(const velmora::ProcessResult& r, int* exit_status) {
  // Neither run nor failed exec means the child was never started (the runner's start step
  // failed): -1, and `exit_status` is left untouched.
  if (!r.Ran() && !r.ExecFailed()) {
    LogStartFailure(r);
    LOGE("exec cmd failed.\n");
    return -1;
  }
  if (r.wait_error != 0) {
    // Waiting is for our own child only: a SIGCHLD set to be ignored makes
    // the kernel reap it before us.
    if (r.wait_error == ECHILD) LOGE("wait for command failed: SIGCHLD must not be ignored.\n");
    else LOGE("wait for command failed: %s, [%d]\n", strerror(r.wait_error), r.wait_error);
    return -1;
  }
  // The status is written only on a 0 return; callers preset theirs to -1, so a failed run reads
  // as -1 to them.
  if (exit_status) *exit_status = r.ExitStatus();
  return 0;
}

class RealRunner final : public CommandRunner {
 public:
  int RunCapture(const std::vector<std::string>& argv, std::string& out, std::size_t max,
                 int* exit_status) override {
    velmora::ProcessOptions opts = CommandOptions(argv);
    opts.out = velmora::ChildOutput::kCapture;
    opts.capture_max = max;
    velmora::ProcessResult r = velmora::RunProcess(opts);
    // The captured output is moved out before Finish decides, so the caller gets whatever was read
    // even when the result is -1.
    out = std::move(r.output);
    return Finish(r, exit_status);
  }

  int Run(const std::vector<std::string>& argv, int* exit_status) override {
    return Finish(velmora::RunProcess(CommandOptions(argv)), exit_status);
  }
};

RealRunner g_real_runner;
// Always points at a runner: SetCommandRunner maps null back to the real one. Being atomic, a swap
// and the loads in the Run functions do not race.
std::atomic<CommandRunner*> g_runner{&g_real_runner};

}  // namespace

// Examples: "eth0" stays eth0, "a b" becomes 'a b', "it's" becomes 'it'\''s', and an empty token
// becomes '' so it still counts as an argument.
std::string ShellQuote(std::string_view token) {
  if (token.empty()) return "''";
  bool safe = true;
  for (char c : token) safe = safe && IsShellSafe(c);
  if (safe) return std::string(token);
  std::string out = "'";
  for (char c : token) {
    // Inside single quotes only the quote itself is special: it is closed, an escaped quote added,
    // and the quoting reopened.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

CommandLine& CommandLine::Arg(std::string_view token) {
  // A string handed to exec ends at its first NUL, so such a token would be cut short; the whole
  // command is marked invalid instead, and the Run functions refuse it.
  if (token.find('\0') != std::string_view::npos) valid_ = false;
  argv_.emplace_back(token);
  return *this;
}

CommandLine& CommandLine::Args(std::initializer_list<std::string_view> tokens) {
  for (auto t : tokens) Arg(t);
  return *this;
}

// Each token is quoted on its own and joined by single spaces.
std::string CommandLine::Text() const {
  std::string out;
  for (const auto& a : argv_) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(a);
  }
  return out;
}

CommandRunner& RealCommandRunner() { return g_real_runner; }

CommandRunner* SetCommandRunner(CommandRunner* runner) {
  // Returns the runner it replaced, so a test can put it back; null installs the real runner.
  return g_runner.exchange(runner ? runner : &g_real_runner);
}

int RunCommand(const char* line) {
  if (!line) return -1;
  // The order matters: stderr goes to /dev/null first, then stdout is joined to it, so both are
  // discarded.
  std::string full = std::string(line) + " 2> /dev/null 1>&2";
  if (full.size() >= kShellLineRoom) {
    LOGE("command too long, not run (%zu bytes).\n", full.size());
    return -1;
  }
  int st = 0;
  // This form reports only whether the shell could be run and waited for; the command's exit
  // status is dropped.
  return g_runner.load()->Run({"/bin/sh", "-c", full}, &st);
}

int RunCommand(const CommandLine& cmd, int* exit_status) {
  if (!cmd.valid() || cmd.argv().empty()) {
    LOGE("refused to run an invalid command.\n");
    return -1;
  }
  int st = -1;
  int r = g_runner.load()->Run(cmd.argv(), &st);
  if (exit_status) *exit_status = st;
  return r;
}

bool RunCommandOk(const CommandLine& cmd) {
  int st = -1;
  // True only when the command ran and exited 0; a program that could not be executed reports 127
  // and so gives false.
  return RunCommand(cmd, &st) == 0 && st == 0;
}

int RunCommandCapture(const CommandLine& cmd, std::string& out, std::size_t max, int* exit_status) {
  // Cleared first, so a refused command leaves `out` empty.
  out.clear();
  if (!cmd.valid() || cmd.argv().empty()) {
    LOGE("refused to run an invalid command.\n");
    return -1;
  }
  int st = -1;
  int r = g_runner.load()->RunCapture(cmd.argv(), out, max, &st);
  if (exit_status) *exit_status = st;
  return r;
}

pid_t SpawnBackground(const std::vector<std::string>& argv, int out_fd) {
  velmora::ProcessOptions opts = CommandOptions(argv);
  // Both stdout and stderr go to `out_fd`.
  opts.out = opts.err = velmora::ChildOutput::kFd;
  opts.out_fd = out_fd;
  velmora::ProcessResult failure;
  const pid_t pid = velmora::StartProcess(opts, &failure);
  // A negative pid means the start failed; `failure` then names the step and its errno.
  if (pid < 0) {
    LogStartFailure(failure);
    LOGE("start %s failed: %s, [%d]\n", argv.empty() ? "" : argv[0].c_str(), strerror(failure.start_error),
         failure.start_error);
  }
  return pid;
}

void StopChild(pid_t pid) {
  // 0, -1 and other negative values would make kill(2) signal a process group or every process,
  // and 1 is init.
  if (pid <= 1) return;
  // When the process no longer exists, only a non-blocking wait is tried, so this path never
  // blocks.
  if (kill(pid, SIGTERM) != 0 && errno == ESRCH) {
    waitpid(pid, nullptr, WNOHANG);
    return;
  }
  // The child has one second after SIGTERM, polled every 10 ms, before it is killed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR (ECHILD, say: not our child or already reaped) ends the wait
    // without a SIGKILL.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // The blocking wait after SIGKILL reaps the child, retrying when a signal interrupts it.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

const char* FindIpCommand() {
  // The first executable path in this order wins.
  static const char* const kPaths[] = {"/sbin/ip", "/bin/ip", "/usr/sbin/ip"};
  for (const char* p : kPaths)
    if (access(p, X_OK) == 0) return p;
  LOGE("ip cmd file not found in /sbin/ip or /bin/ip or /usr/sbin/ip\n");
  return nullptr;
}

namespace {

template <typename F>
void ForEachPid(F&& f) {
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::uint64_t v = 0;
    // Only numeric /proc entries are processes; 0, 1 and values past 0x7fffffff are skipped. A
    // callback returning true stops the scan.
    if (!velmora::parse_uint(e->d_name, 0x7fffffff, v) || v <= 1) continue;
    if (f(static_cast<pid_t>(v))) break;
  }
  closedir(d);
}

}  // namespace

std::vector<pid_t> FindPidsByExe(std::string_view exe_path) {
  std::vector<pid_t> out;
  ForEachPid([&](pid_t pid) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    // readlink(2) does not terminate the text; a result that fills the buffer may be cut short and
    // is not compared.
    ssize_t n = readlink(link, target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target &&
        std::string_view(target, static_cast<std::size_t>(n)) == exe_path)
      out.push_back(pid);
    // False keeps the scan going, so every matching pid is collected.
    return false;
  });
  return out;
}

pid_t GetPidByName(std::string_view name) {
  pid_t found = -1;
  ForEachPid([&](pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[64];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) return false;
    // The comm file ends in a newline, trimmed here; the first match in /proc order is returned.
    std::string_view comm = velmora::trim(std::string_view(buf, static_cast<std::size_t>(n)));
    if (comm == name) {
      found = pid;
      return true;
    }
    return false;
  });
  return found;
}

// Reads until end of file or `max` bytes. A true result of exactly `max` bytes does not tell
// whether more followed; callers that must know ask for one byte more.
bool ReadFd(int fd, std::size_t max, std::string& out) {
  out.clear();
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

OwnRecord ReadOwnRecord(const std::string& path, std::size_t max, std::string& out) {
  out.clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Only a file that does not exist counts as Missing; a link (refused by O_NOFOLLOW) or any other
  // open error is Unusable.
  if (!fd) return errno == ENOENT ? OwnRecord::Missing : OwnRecord::Unusable;
  struct stat st {};
  // A record counts only when it is a regular file owned by the effective user, not writable by
  // group or others, and no larger than `max`.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max)
    return OwnRecord::Unusable;
  // One byte more than allowed tells a record that grew past the limit.
  return ReadFd(fd.get(), max + 1, out) && out.size() <= max ? OwnRecord::Read : OwnRecord::Unusable;
}

int WriteTextFile(std::string_view text, const std::string& path, mode_t mode) {
  std::string tmp = path + ".tmp";
  // A stale temporary file from an interrupted write is removed first: O_EXCL would otherwise fail
  // on it.
  unlink(tmp.c_str());
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    LOGE("open %s failed: %s, [%d]\n", tmp.c_str(), strerror(errno), errno);
    return 1;
  }
  // The mode given to open(2) is reduced by the umask; fchmod sets it exactly.
  bool ok = fchmod(fd.get(), mode) == 0;
  std::size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // A failed close can lose the data: it fails the write.
  if (close(fd.release()) != 0) ok = false;
  // The rename replaces `path` in one step, so readers see either the old file or the whole new
  // one.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    LOGE("write %s failed: %s, [%d]\n", path.c_str(), strerror(errno), errno);
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
}

bool IsValidIfName(std::string_view name) {
  // Interface names are limited to 15 characters plus the terminating NUL.
  if (name.empty() || name.size() >= 16 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  return true;
}

std::string Ipv4Text(std::uint32_t addr_net) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr_net);
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

bool ParseIpv4(std::string_view text, std::uint32_t& addr_net) {
  char buf[16];
  // inet_pton needs a NUL-terminated string, so the view is copied into a buffer first.
  if (text.empty() || !velmora::copy_field(buf, text)) return false;
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  addr_net = a.s_addr;
  return true;
}

bool NormalizeIpv6(std::string_view text, std::string& out) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || !velmora::copy_field(buf, text)) return false;
  in6_addr a{};
  if (inet_pton(AF_INET6, buf, &a) != 1) return false;
  char norm[INET6_ADDRSTRLEN];
  // The round trip gives the canonical text: "2001:DB8:0:0::1" becomes "2001:db8::1".
  if (!inet_ntop(AF_INET6, &a, norm, sizeof norm)) return false;
  out = norm;
  return true;
}

int MaskBits(std::uint32_t mask_net) { return __builtin_popcount(mask_net); }
