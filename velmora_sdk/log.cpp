// Placeholder sink until the full log facility lands: writes nothing.
#include "log.h"

void vlogprint(int, const char*, unsigned, const char*, va_list) {}

void logprint(int level, const char* file, unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogprint(level, file, line, fmt, ap);
  va_end(ap);
}
