// The fuzz builds log nowhere.
#include "log.h"

void vlogprint(int, const char*, unsigned, const char*, va_list) {}
void logprint(int, const char*, unsigned, const char*, ...) {}
