/* Compiler and platform definitions of the user-space stack's port (Linux,
 * gcc or clang). */
#ifndef VELMORA_LWIP_ARCH_CC_H
#define VELMORA_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
/* DNS query ids and source ports come from here: not guessable. */
#define LWIP_RAND() ((u32_t)arc4random())

#ifdef __cplusplus
extern "C" {
#endif
void velmora_lwip_assert(const char* msg, int line, const char* file);
void velmora_lwip_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    velmora_lwip_diag x;      \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) velmora_lwip_assert((x), __LINE__, __FILE__)

#endif
