// Placeholder sink until the full log facility lands: writes nothing.
#include "log.h"

// Discards the level, file, line, format and arguments, so nothing logged through this file
// reaches any output.
void vlogprint(int, const char*, unsigned, const char*, va_list) {}

// Packs the variable arguments into a va_list and passes them to vlogprint, which ignores them.
void logprint(int level, const char* file, unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogprint(level, file, line, fmt, ap);
  va_end(ap);
}

void varlo_vpn_set_log_opt(uint32_t, const char*) {}
void varlo_vpn_set_log_level(int, uint32_t) {}
// Reports the info level whatever was passed to varlo_vpn_set_log_level, since that setter ignores
// its arguments.
int log_get_level() { return LOG_LVL_INFO; }
uint32_t log_get_stack_debug_flags() { return 0; }
void log_set_line_callback(log_line_callback) {}
void log_reset_for_test() {}
