#include "tunpilot_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "log.h"
#include "unique_fd.h"

namespace tunpilot {

bool OpenDailyLog(std::time_t now, const std::string& dir) {
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char name[64];
  std::snprintf(name, sizeof name, "Velmora_%02d_%02d_%02d.log", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday);
  const std::string path = dir + name;
  Corvane::IPC::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The facility adopts the descriptor.
  varlo_vpn_set_log_opt(LOG_OPT_FD | LOG_OPT_TIMESTAMP | LOG_OPT_FILE,
                        reinterpret_cast<const char*>(static_cast<intptr_t>(fd.release())));
  return true;
}

}  // namespace tunpilot
