// Files named in messages, read with the rights of who sent them.
#include "caller_file.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "unique_fd.h"

namespace tunwarden {

using Corvane::IPC::UniqueFd;

namespace {

// O_NONBLOCK keeps opening a FIFO or device from hanging, O_NOFOLLOW makes open fail when the last
// path component is a symbolic link, and O_CLOEXEC keeps the descriptor out of executed programs.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// What the child reports first: 0, or the errno of the failed step.
using Status = std::int32_t;

// Opens `path` the safe way and checks it: 0 with the descriptor, or an
// errno value (EFTYPE-like refusals use EINVAL for "not a regular file" and
// EFBIG for "too large").
int OpenChecked(const char* path, std::size_t max_size, int& fd_out) {
  const int fd = open(path, kOpenFlags);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) {
    close(fd);
    return EFBIG;
  }
  fd_out = fd;
  return 0;
}

// Loops over short writes and retries on EINTR; a write returning 0 counts as failure, so the loop
// cannot spin forever.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: only system calls from here on (the daemon has threads).
[[noreturn]] void ChildRead(int out, const char* path, std::size_t max_size, uid_t uid, gid_t gid,
                            const gid_t* groups, std::size_t ngroups) {
  // Groups and group id are set while still privileged and the user id last, since afterwards the
  // others can no longer be changed; getuid and geteuid confirm the drop took effect.
  if (syscall(SYS_setgroups, ngroups, groups) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      syscall(SYS_setresuid, uid, uid, uid) != 0 || getuid() != uid || geteuid() != uid) {
    const Status s = EPERM;
    (void)WriteAll(out, &s, sizeof s);
    _exit(1);
  }
  int fd = -1;
  // The status goes out before any data so the parent can tell a refused open from an empty file;
  // after reporting an error the child exits 0, because the parent takes the error from the
  // report.
  const Status s = OpenChecked(path, max_size, fd);
  if (!WriteAll(out, &s, sizeof s) || s != 0) _exit(s == 0 ? 1 : 0);
  char buf[8192];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) _exit(1);
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (!WriteAll(out, buf, static_cast<std::size_t>(n))) _exit(1);
    // With max_size 100 and a file grown to 150 bytes after fstat, one read sends all 150, the
    // loop stops, and the parent's size check yields EFBIG.
    if (total > max_size) break;  // grew past the bound: the parent refuses it
  }
  _exit(0);
}

std::string Reason(int e) {
  if (e == EINVAL) return "not a regular file";
  if (e == EFBIG) return "too large";
  return std::strerror(e);
}

CallerFileResult Fail(int e) {
  CallerFileResult r;
  r.error = e;
  r.reason = Reason(e);
  return r;
}

CallerFileResult ReadAsRoot(const std::string& path, std::size_t max_size, std::string& out) {
  int raw = -1;
  if (const int e = OpenChecked(path.c_str(), max_size, raw); e != 0) return Fail(e);
  UniqueFd fd(raw);
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_size) return Fail(EFBIG);
  }
  return {};
}

// The caller's groups, looked up before the fork (the lookup is not safe in
// the child).
bool CallerGroups(uid_t uid, gid_t& gid, std::vector<gid_t>& groups) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  gid = pw.pw_gid;
  // When the buffer is too small, getgrouplist returns -1 and sets got to the count needed: a user
  // in 40 groups fails at n = 32 and succeeds at n = 40. A count that does not grow, more than
  // 65536 groups, or eight rounds without success all fail.
  int n = 32;
  for (int round = 0; round < 8; ++round) {
    groups.assign(static_cast<std::size_t>(n), 0);
    int got = n;
    if (getgrouplist(pw.pw_name, gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (got <= n || got > 65536) return false;
    n = got;
  }
  return false;
}

}  // namespace

// Root reads in-process; for any other uid the account is looked up before the fork, the child
// writes a 4-byte Status and then the file's bytes into a pipe, and the parent collects them under
// the deadline.
CallerFileResult ReadFileAsCaller(const std::string& path, std::int64_t uid, std::size_t max_size,
                                  std::string& out, std::chrono::milliseconds limit) {
  out.clear();
  if (uid < 0) return Fail(EPERM);
  if (uid == 0) return ReadAsRoot(path, max_size, out);
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!CallerGroups(static_cast<uid_t>(uid), gid, groups)) {
    CallerFileResult r = Fail(EPERM);
    r.reason = "the sender has no account";
    return r;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(errno);
  UniqueFd rd(fds[0]), wr(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return Fail(errno);
  if (pid == 0) {
    ChildRead(wr.get(), path.c_str(), max_size, static_cast<uid_t>(uid), gid, groups.data(), groups.size());
  }
  // The parent drops its write end so that read returns end-of-file once the child's copy closes
  // at exit.
  wr.reset();

  // Gather the child's report within the time limit.
  std::string got;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pf{rd.get(), POLLIN, 0};
    const int r = poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    const ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // got holds the status plus the data, hence the bound sizeof(Status) + max_size.
    if (got.size() > sizeof(Status) + max_size) break;
  }
  rd.reset();
  // Only a timed-out child is killed; waitpid then reaps the child in every case, so no zombie is
  // left.
  if (timed_out) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Fail(ETIMEDOUT);
  // The checks run in order: timeout, missing status, the child's errno, oversize, and then a
  // nonzero exit, which covers a read error after a successful open.
  if (got.size() < sizeof(Status)) return Fail(EIO);
  Status s = 0;
  std::memcpy(&s, got.data(), sizeof s);
  if (s != 0) return Fail(s);
  if (got.size() - sizeof s > max_size) return Fail(EFBIG);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return Fail(EIO);
  out.assign(got, sizeof s, std::string::npos);
  return {};
}

}  // namespace tunwarden
