/*
 * Detaches the process as a daemon, creates the status file, and hands termination signals to one
 * dedicated thread. BlockTerminationSignals blocks SIGTERM, SIGINT, SIGQUIT and the private stop
 * signal, and threads created afterwards inherit that mask. Those signals then stay pending until
 * SignalThread's sigwait takes them and runs the handler as ordinary thread code. Stop sets
 * stopping_ before waking that thread, and the destructor calls Stop.
 */
#include "daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "log.h"
#include "unique_fd.h"

namespace tunwarden {

namespace {

// Sent to the signal thread by Stop; never delivered by anyone else.
constexpr int kStopSignal = SIGUSR2;

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void CloseDescriptorsFrom(unsigned first) {
#ifdef SYS_close_range
  // close_range closes every descriptor from first upward in one call. Otherwise the open
  // descriptors are listed from /proc and closed only after the listing, which leaves the
  // directory's own descriptor alone.
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  // No close_range: walk the open descriptors instead of the whole limit.
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      if (fd >= static_cast<long>(first)) fds.push_back(static_cast<int>(fd));
    }
    closedir(d);
    for (int fd : fds) close(fd);
    return;
  }
  struct rlimit rl {};
  // Last resort: every number below the hard limit, or below 1024 when that limit is unlimited.
  rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY ? rl.rlim_max : 1024;
  for (rlim_t fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
}

void Daemonize() {
  umask(022);
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
    LOGE("can't get file limit.\n");
    std::exit(1);
  }
  // The first fork's child is not a process group leader, so setsid can make it the leader of a
  // new session; the second fork leaves a process that is not a session leader and cannot gain a
  // controlling terminal.
  pid_t pid = fork();
  if (pid < 0) {
    LOGE("can't fork.\n");
    std::exit(2);
  }
  if (pid != 0) _exit(0);

  setsid();
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGHUP, &sa, nullptr) < 0) {
    LOGE("can't ignore SIGHUP.\n");
    std::exit(3);
  }
  pid = fork();
  if (pid < 0) {
    LOGE("can't fork.");
    std::exit(4);
  }
  if (pid != 0) _exit(0);

  if (chdir("/") < 0) {
    LOGE("can't change directory to /.\n");
    std::exit(5);
  }
  CloseDescriptorsFrom(0);
  // With everything closed, open takes the lowest free number, 0, and the two dups take 1 and 2.
  int fd0 = open("/dev/null", O_RDWR);
  int fd1 = dup(0);
  int fd2 = dup(0);
  if (fd0 != 0 || fd1 != 1 || fd2 != 2) {
    LOGE("unexpected file descriptors %d %d %d", fd0, fd1, fd2);
    std::exit(6);
  }
}

bool CreateStatusFile(const std::string& path) {
  Corvane::IPC::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return false;
  struct stat st {};
  bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // tunpilot, run by the user, writes this file; /run itself is root's.
  if (ok && st.st_uid == geteuid()) ok = fchmod(fd.get(), 0666) == 0;
  return ok;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  sigaddset(&set, kStopSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread::~SignalThread() { Stop(); }

bool SignalThread::Start(Handler handler) {
  handler_ = std::move(handler);
  try {
    thread_ = std::thread([this] {
      sigset_t set = TerminationSet();
      sigaddset(&set, kStopSignal);
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == kStopSignal) {
          // stopping_ tells Stop's wake-up apart from a stray SIGUSR2, which is ignored.
          if (stopping_.load()) return;
          continue;  // someone else's signal
        }
        if (handler_) handler_(sig);
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void SignalThread::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), kStopSignal);
  thread_.join();
}

}  // namespace tunwarden
