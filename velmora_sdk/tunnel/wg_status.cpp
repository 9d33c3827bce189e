// Reads the WireGuard client's status file.
#include "tunnel/wg_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "log.h"
#include "text_util.h"
#include "unique_fd.h"

namespace velmora::tunnel {

// Returns the number on the file's first line, or 0 when the file cannot be opened, is not a
// regular file owned by the effective user, or holds no value parse_uint accepts with the limit
// 1000000.
int read_wg_status(const char* path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then rejects.
  Corvane::IPC::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    LOGI("failed to open file[%s]\n", path);
    return 0;
  }
  char buf[256];
  ssize_t n;
  do {
    // One read of at most 255 bytes, so any longer text is cut.
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) n = 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\n'));
  std::string line(text);
  // Control characters become '?' only in the logged copy; the number is parsed from the raw text.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  LOGI("get wg status:[%s]\n", line.c_str());
  std::uint64_t v = 0;
  if (!parse_uint(trim(text), 1000000, v)) return 0;
  return static_cast<int>(v);
}

}  // namespace velmora::tunnel
