// The log facility shared by every module of both programs.
#pragma once

#include <cstdarg>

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
