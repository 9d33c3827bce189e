#include "shared_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "unique_fd.h"

namespace velmora {

std::string daily_log_name(std::time_t now) {
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char name[64];
  std::snprintf(name, sizeof name, "Velmora_%02d_%02d_%02d.log", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
  return name;
}

int open_shared_log_file(const std::string& path) {
  using Corvane::IPC::UniqueFd;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // An existing file is opened without O_CREAT: in a sticky folder open to
  // all, the kernel refuses O_CREAT on a file another user owns (protected
  // regular files), even to root, and the day's file may be either
  // program's.
  UniqueFd fd(open(path.c_str(), kFlags));
  bool created = false;
  if (!fd && errno == ENOENT) {
    fd.reset(open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
    created = fd.valid();
    if (!fd && errno == EEXIST) fd.reset(open(path.c_str(), kFlags));  // the other program was first
  }
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return -1;
  // Made here under a umask: opened up for the other program's appends. A
  // file that was there already keeps its mode, whoever made it.
  if (created && (st.st_mode & 0777) != 0666) fchmod(fd.get(), 0666);
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

}  // namespace velmora
