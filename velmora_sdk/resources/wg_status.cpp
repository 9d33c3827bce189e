// Reads the WireGuard client's status file (see wg_status.h).
#include "resources/wg_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "log.h"
#include "unique_fd.h"

namespace velmora {

using Corvane::IPC::UniqueFd;

// One non-blocking read takes at most 255 bytes, so a longer first line is cut there. A failed
// read counts as zero bytes, and an empty or non-numeric line makes strtol return 0.
int read_wg_status() {
  UniqueFd fd(open(WG_STATUS_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    LOGI("failed to open file[%s]\n", WG_STATUS_FILE);
    return 0;
  }
  char line[256] = {};
  ssize_t n = read(fd.get(), line, sizeof line - 1);
  if (n < 0) n = 0;
  std::string_view t(line, static_cast<std::size_t>(n));
  t = t.substr(0, t.find('\n'));
  // The cut at the first newline is at most 255 bytes in, so the terminator always lands inside
  // the buffer.
  line[t.size()] = '\0';
  LOGI("get wg status:[%s]\n", line);
  long v = std::strtol(line, nullptr, 10);
  // Clamping to ±2147483647 keeps the cast to int value-preserving.
  if (v > 2147483647L) v = 2147483647L;
  if (v < -2147483647L) v = -2147483647L;
  return static_cast<int>(v);
}

}  // namespace velmora
