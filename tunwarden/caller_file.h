// Reading a file that a local client named in a message, with that client's
// own rights: the daemon is root, so a path from a message is never opened
// with root's rights on another user's behalf.
//
// For a caller other than root a short-lived child process takes the
// caller's user id, group id and supplementary groups and opens the file;
// only its bytes come back. Every open is O_NONBLOCK|O_NOFOLLOW and the file
// must be a regular file no larger than the bound, so a FIFO, a device or a
// link named by a caller never blocks or misleads the daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tunwarden {

struct CallerFileResult {
  int error = 0;       // 0, or an errno value as the caller would have met it
  std::string reason;  // for the log: what went wrong, in words
};

// Reads at most `max_size` bytes of `path` as the user `uid` (root reads
// directly). A file larger than `max_size`, or not a regular file, is
// refused. `limit` bounds the whole read.
[[nodiscard]] CallerFileResult ReadFileAsCaller(const std::string& path, std::int64_t uid, std::size_t max_size,
                                                std::string& out,
                                                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tunwarden
