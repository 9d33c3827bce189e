// The log facility shared by every module of both programs.
#pragma once

#include <cstdarg>
#include <cstdint>

// Levels.
enum : int { LOG_LVL_DEBUG = 0, LOG_LVL_INFO = 1, LOG_LVL_WARNING = 2, LOG_LVL_ERROR = 3 };

// The log call: level, source file name, line, printf format.
void logprint(int level, const char* file, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vlogprint(int level, const char* file, unsigned line, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

#define VLOG(level, ...) logprint((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
#define LOGD(...) VLOG(LOG_LVL_DEBUG, __VA_ARGS__)
#define LOGI(...) VLOG(LOG_LVL_INFO, __VA_ARGS__)
#define LOGW(...) VLOG(LOG_LVL_WARNING, __VA_ARGS__)
#define LOGE(...) VLOG(LOG_LVL_ERROR, __VA_ARGS__)

// Option word bits (OR-ed in by varlo_vpn_set_log_opt, never cleared).
enum : uint32_t {
  LOG_OPT_STDOUT = 0x01,     // print to standard output
  LOG_OPT_FD = 0x02,         // the path argument carries a descriptor
  LOG_OPT_TIMESTAMP = 0x04,  // local time with milliseconds
  LOG_OPT_SYSLOG = 0x10,     // syslog at priority alert
  LOG_OPT_FILE = 0x20,       // append to the log file
};

// A line is cut at this many characters; the newline comes after.
enum : int { LOG_LINE_MAX = 4093 };

// ORs opts into the option word. With LOG_OPT_FD and a non-null path, the path
// argument carries a descriptor ((const char*)(intptr_t)fd) that the facility
// adopts; otherwise with LOG_OPT_FILE the path is opened for appending (mode
// 0666). The descriptor in use is replaced in place (dup2), so a line being
// written never meets a closed descriptor.
void varlo_vpn_set_log_opt(uint32_t opts, const char* path);
// Sets the threshold and the debug flags of the user-space TCP/IP stack.
void varlo_vpn_set_log_level(int level, uint32_t stack_debug_flags);

// Current threshold and stack debug flags.
int log_get_level();
uint32_t log_get_stack_debug_flags();

// The line sink: given the level and the finished line (NUL-terminated).
using log_line_callback = void (*)(int level, const char* line);
void log_set_line_callback(log_line_callback cb);

// Tests only: clears the option word, closes the log descriptor, restores the
// threshold 1 and removes the line callback. The SDK's reset_seams() calls it,
// so a test that resets the seams also leaves no log configuration behind.
void log_reset_for_test();
