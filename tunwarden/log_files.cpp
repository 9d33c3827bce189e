/*
 * Keeps the daemon logging to one file per day in a shared directory, and removes old entries from
 * that directory. RefreshLogFile first makes the directory usable through EnsureLogDir, then
 * builds the day's file name. It opens that file and hands the descriptor to the log facility only
 * when the name differs from the path remembered in g_current_path. The remembered path is read
 * and written only under g_path_mutex, through CurrentLogPath and SetCurrentLogPath. When any step
 * fails, the path already in use is kept and returned; PurgeOldLogs works on the directory on its
 * own.
 */
#include "log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "log.h"
#include "shared_log.h"
#include "unique_fd.h"

namespace tunwarden {

namespace {

// Guards g_current_path, which RefreshLogFile compares and sets and which other threads read
// through CurrentLogPath.
std::mutex g_path_mutex;
std::string g_current_path;

// Deleter that lets unique_ptr close the directory stream on every return path of PurgeOldLogs.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool EnsureLogDir(const std::string& dir) {
  // Without trailing slashes, so a link in place of the directory is seen.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // EEXIST is accepted and the lstat below decides whether the existing entry is usable; mkdir's
  // mode is reduced by the umask, which is why the mode is checked again afterwards.
  if (mkdir(path.c_str(), 01777) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat rather than stat: a symbolic link standing where the directory should be fails S_ISDIR
  // and is refused.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  // chmod runs only when the bits differ, for example a directory that mkdir left at 0755 because
  // of the umask.
  if ((st.st_mode & 07777) != 01777 && chmod(path.c_str(), 01777) != 0) return false;
  return true;
}

std::string RefreshLogFile(std::time_t now, const std::string& dir) {
  std::string base = dir;
  // For example "/tmp/logs" becomes "/tmp/logs/" so that the daily file name joins onto it.
  if (base.empty() || base.back() != '/') base.push_back('/');
  if (!EnsureLogDir(base)) {
    std::printf("cannot use log directory %s\n", base.c_str());
    // Logging stays where it was; the result is "" when no switch has happened yet.
    return CurrentLogPath();
  }
  std::string path = base + velmora::daily_log_name(now);
  {
    std::lock_guard<std::mutex> lk(g_path_mutex);
    // The same day's file is already in use, so nothing is reopened; the lock is released before
    // the open.
    if (path == g_current_path) return path;
  }
  int fd = velmora::open_shared_log_file(path);
  if (fd < 0) {
    std::printf("varlo_vpn_set_log_opt, failed to open log file, error %d\n", errno);
    return CurrentLogPath();
  }
  // The facility adopts the descriptor.
  varlo_vpn_set_log_opt(LOG_OPT_FD | LOG_OPT_TIMESTAMP | LOG_OPT_FILE,
                        reinterpret_cast<const char*>(static_cast<intptr_t>(fd)));
  // Recorded only after the facility has taken the descriptor, so a failed open leaves the old
  // path reported.
  SetCurrentLogPath(path);
  return path;
}

std::string RefreshLogFile() { return RefreshLogFile(std::time(nullptr), kLogDir); }

std::string CurrentLogPath() {
  std::lock_guard<std::mutex> lk(g_path_mutex);
  return g_current_path;
}

void SetCurrentLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_path_mutex);
  g_current_path = path;
}

int PurgeOldLogs(std::time_t now, const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) {
    std::printf("cannot open %s, error %u\n", dir.c_str(), static_cast<unsigned>(errno));
    return 0;
  }
  const int dfd = dirfd(d.get());
  int removed = 0;
  while (struct dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW: a link is judged, and removed, as the link itself and never as its
    // target.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An entry whose status changed 31 days ago (2678400 s) is older than 2592000 s and is
    // removed; one exactly 30 days old is kept.
    if (now - st.st_ctime <= kLogMaxAgeSeconds) continue;
    // AT_REMOVEDIR fails on a non-empty directory, so such a directory stays and is not counted.
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (unlinkat(dfd, e->d_name, flags) == 0) ++removed;
  }
  return removed;
}

int PurgeOldLogs() { return PurgeOldLogs(std::time(nullptr), kLogDir); }

}  // namespace tunwarden
