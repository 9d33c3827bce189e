// gwsim's console log lines.
#include "gw_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace gwsim {

std::atomic<int> g_log_level{1};

void gw_log(int level, const char* fmt, ...) {
  // Lines above the current level are dropped before any formatting or clock call, so a suppressed
  // line costs only one atomic load.
  if (level > g_log_level.load(std::memory_order_relaxed)) return;
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts longer messages to 2047 bytes plus the terminator.
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  // One lock shared by every caller keeps lines from different threads from interleaving on
  // stderr.
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  fprintf(stderr, "gwsim %02d:%02d:%02d.%03ld %s%s\n", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
          level == 0 ? "ERROR " : "", msg);
}

}  // namespace gwsim
