/*
 * Opens the day's shared log file in the given directory and hands its descriptor to the log
 * facility, with timestamps and file output.
 */
#include "tunpilot_log.h"

#include <cstdint>

#include "log.h"
#include "shared_log.h"

namespace tunpilot {

bool OpenDailyLog(std::time_t now, const std::string& dir) {
  const int fd = velmora::open_shared_log_file(dir + velmora::daily_log_name(now));
  // When the file cannot be opened, the log options are left as they were and false is returned.
  if (fd < 0) return false;
  // The facility adopts the descriptor.
  varlo_vpn_set_log_opt(LOG_OPT_FD | LOG_OPT_TIMESTAMP | LOG_OPT_FILE,
                        reinterpret_cast<const char*>(static_cast<intptr_t>(fd)));
  return true;
}

}  // namespace tunpilot
