// A move-only owner of one file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace Corvane::IPC {

// Owns at most one descriptor, with -1 meaning empty. Copying is deleted so that two owners never
// close the same descriptor; moving hands it over and leaves the source at -1.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Self-move is a no-op. Otherwise any descriptor held here is closed before taking o's.
    if (this != &o) reset(o.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // The fd_ != fd guard keeps reset(get()) from closing the descriptor it goes on holding.
    // Negative values are stored but never closed.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace Corvane::IPC
