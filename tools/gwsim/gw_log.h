// gwsim's console log: one line per event on stderr, with a time stamp.
// gwsim is a tool run in a terminal (tests, the demo), so its log goes to
// the terminal rather than into the product's log files.
#pragma once

#include <atomic>

namespace gwsim {

// 0 quiet (errors only), 1 normal, 2 verbose (per-packet lines).
extern std::atomic<int> g_log_level;

void gw_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

inline bool gw_verbose() { return g_log_level.load(std::memory_order_relaxed) >= 2; }

}  // namespace gwsim

#define GWLOG(...) ::gwsim::gw_log(1, __VA_ARGS__)
#define GWERR(...) ::gwsim::gw_log(0, __VA_ARGS__)
// Per-packet lines: the level is tested before any formatting.
#define GWVERBOSE(...)                                          \
  do {                                                          \
    if (::gwsim::gw_verbose()) ::gwsim::gw_log(2, __VA_ARGS__); \
  } while (0)
