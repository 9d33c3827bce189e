// Process runner: fork + execv with the child's descriptors and signals set
// up from a description prepared before the fork.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "unique_fd.h"

namespace velmora {

namespace {

using Corvane::IPC::UniqueFd;

constexpr int kExecFailedStatus = 127;

// Everything the child needs, made before the fork: after it (in a process
// with other threads) the child only makes async-signal-safe calls.
struct ChildPlan {
  std::vector<std::string> paths;  // the candidates executed in turn
  std::vector<char*> args;         // argv for execv, null-terminated
  int devnull = -1;
  int out = -1;     // descriptor for standard output (-1: leave it)
  int err = -1;     // descriptor for standard error (-1: leave it)
  int report = -1;  // exec failures are written here (close-on-exec)
  bool default_signals = false;
};

// The places execv tries: the program itself, or each PATH entry followed
// by its name.
std::vector<std::string> ProgramPaths(const ProcessOptions& opts) {
  const std::string& prog = opts.program.empty() ? opts.argv[0] : opts.program;
  if (!opts.search_path || prog.find('/') != std::string::npos) return {prog};
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += prog;
    out.push_back(std::move(candidate));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

void CloseFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) close(fd);
}

// Moves a descriptor at 0..2 above 2, so that filling 0..2 does not
// overwrite it while it is still needed.
int AboveStd(int fd) { return fd >= 0 && fd <= 2 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

[[noreturn]] void RunChild(ChildPlan& plan) {
  if (plan.default_signals) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
  }
  plan.devnull = AboveStd(plan.devnull);
  plan.out = AboveStd(plan.out);
  plan.err = AboveStd(plan.err);
  plan.report = AboveStd(plan.report);
  dup2(plan.devnull, 0);
  if (plan.out >= 0) dup2(plan.out, 1);
  if (plan.err >= 0) dup2(plan.err, 2);
  int first_free = 3;
  if (plan.report >= 0) {
    // The report pipe is kept at 3, closed by the exec itself.
    if (plan.report != 3) dup2(plan.report, 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    plan.report = 3;
    first_free = 4;
  }
  CloseFrom(first_free);
  int error = ENOENT;
  bool denied = false;
  for (const std::string& path : plan.paths) {
    execv(path.c_str(), plan.args.data());
    error = errno;
    if (error == EACCES) denied = true;
    // As the shell does: go on past the places where there is no such
    // program, stop at any other failure.
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  if ((error == ENOENT || error == ENOTDIR) && denied) error = EACCES;
  if (plan.report >= 0) {
    ssize_t n;
    do {
      n = write(plan.report, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
  }
  _exit(kExecFailedStatus);
}

int FdFor(ChildOutput how, int devnull, int out_fd, int pipe_wr) {
  switch (how) {
    case ChildOutput::kDiscard:
      return devnull;
    case ChildOutput::kInherit:
      return -1;
    case ChildOutput::kFd:
      return out_fd >= 0 ? out_fd : devnull;
    case ChildOutput::kCapture:
      return pipe_wr;
  }
  return devnull;
}

// Starts the child. `capture_wr` and `report_wr` are the parent's pipe
// ends (or invalid); they are closed here once the child has its copies.
pid_t Start(const ProcessOptions& opts, UniqueFd capture_wr, UniqueFd report_wr, ProcessResult& r) {
  if (opts.argv.empty()) {
    r.failed_step = StartStep::kArgv;
    r.start_error = EINVAL;
    return -1;
  }
  ChildPlan plan;
  plan.paths = ProgramPaths(opts);
  plan.args.reserve(opts.argv.size() + 1);
  for (const std::string& a : opts.argv) plan.args.push_back(const_cast<char*>(a.c_str()));
  plan.args.push_back(nullptr);
  plan.default_signals = opts.default_signals;
  // One /dev/null serves every stream that needs it: read-write when it may
  // stand in for an output, read-only when the outputs are inherited or
  // captured.
  auto may_need_null = [](ChildOutput how) { return how == ChildOutput::kDiscard || how == ChildOutput::kFd; };
  const bool rdwr = may_need_null(opts.out) || may_need_null(opts.err);
  UniqueFd devnull(open("/dev/null", (rdwr ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!devnull) {
    r.failed_step = StartStep::kDevNull;
    r.start_error = errno;
    return -1;
  }
  plan.devnull = devnull.get();
  plan.out = FdFor(opts.out, devnull.get(), opts.out_fd, capture_wr.get());
  plan.err =
      FdFor(opts.err == ChildOutput::kCapture ? ChildOutput::kDiscard : opts.err, devnull.get(), opts.out_fd, -1);
  plan.report = report_wr.get();
  const pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  if (pid < 0) {
    r.failed_step = StartStep::kFork;
    r.start_error = errno;
  }
  return pid;
}

// Waits for this child only, retrying EINTR.
void Wait(pid_t pid, ProcessResult& r) {
  for (;;) {
    const pid_t w = waitpid(pid, &r.wait_status, 0);
    if (w == pid) return;
    if (w < 0 && errno == EINTR) continue;
    r.wait_error = errno != 0 ? errno : ECHILD;
    return;
  }
}

}  // namespace

int ProcessResult::ExitStatus() const {
  if (!Waited() || !WIFEXITED(wait_status)) return -1;
  return WEXITSTATUS(wait_status);
}

ProcessResult RunProcess(const ProcessOptions& opts) {
  ProcessResult r;
  UniqueFd capture_rd, capture_wr, report_rd, report_wr;
  int fds[2];
  if (opts.out == ChildOutput::kCapture) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      r.failed_step = StartStep::kPipe;
      r.start_error = errno;
      return r;
    }
    capture_rd.reset(fds[0]);
    capture_wr.reset(fds[1]);
  }
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.failed_step = StartStep::kPipe;
    r.start_error = errno;
    return r;
  }
  report_rd.reset(fds[0]);
  report_wr.reset(fds[1]);
  const pid_t pid = Start(opts, std::move(capture_wr), std::move(report_wr), r);
  if (pid < 0) return r;
  // The report pipe closes at the exec; before that, a failed exec writes
  // its errno.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report_rd.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  report_rd.reset();
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    r.failed_step = StartStep::kExec;
    r.start_error = exec_errno != 0 ? exec_errno : ENOEXEC;
  }
  if (capture_rd) {
    char buf[4096];
    for (;;) {
      const ssize_t got = read(capture_rd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const std::size_t room = opts.capture_max > r.output.size() ? opts.capture_max - r.output.size() : 0;
      r.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
    capture_rd.reset();
  }
  Wait(pid, r);
  return r;
}

pid_t StartProcess(const ProcessOptions& opts, ProcessResult* failure) {
  ProcessResult r;
  pid_t pid = -1;
  if (opts.out == ChildOutput::kCapture || opts.err == ChildOutput::kCapture) {
    r.failed_step = StartStep::kArgv;
    r.start_error = EINVAL;
  } else {
    pid = Start(opts, UniqueFd(), UniqueFd(), r);
  }
  if (failure) *failure = std::move(r);
  return pid;
}

}  // namespace velmora
