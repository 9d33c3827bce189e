// A descriptor shared between the thread that owns it and the threads that
// stop it. Shutting it down (from any thread) and closing it (by its owner)
// are serialised by a per-descriptor lock, so a shutdown never reaches a
// descriptor that was closed and reused meanwhile.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

class locked_fd {
 public:
  locked_fd() = default;
  explicit locked_fd(int fd) : fd_(fd) {}
  // Copies carry the number only (a saved copy of a record refers to the same
  // descriptor; only one of them may close it).
  locked_fd(const locked_fd& o) : fd_(o.get()) {}
  locked_fd& operator=(const locked_fd& o) {
    if (this != &o) set(o.get());
    return *this;
  }
  locked_fd& operator=(int fd) {
    set(fd);
    return *this;
  }

  int get() const { return fd_.load(std::memory_order_acquire); }
  operator int() const { return get(); }
  bool is_open() const { return get() >= 0; }

  void set(int fd) {
    std::lock_guard<std::mutex> g(m_);
    fd_.store(fd, std::memory_order_release);
  }
  // Shuts the socket down in both directions when open. Returns the
  // descriptor that was shut down, or -1 when none was open.
  int shutdown_if_open(int how = SHUT_RDWR) {
    std::lock_guard<std::mutex> g(m_);
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) ::shutdown(fd, how);
    return fd;
  }
  // Owner only: closes the descriptor when open and sets -1.
  void close() {
    std::lock_guard<std::mutex> g(m_);
    int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
  }
  // Owner only: gives up the descriptor without closing it; returns it.
  int release() {
    std::lock_guard<std::mutex> g(m_);
    return fd_.exchange(-1, std::memory_order_acq_rel);
  }

 private:
  mutable std::mutex m_;
  std::atomic<int> fd_{-1};
};

// A value shared between threads that reads and writes like a plain value
// (every access is atomic) and copies by value.
template <class T>
class shared_value {
 public:
  constexpr shared_value() : v_(T{}) {}
  constexpr shared_value(T v) : v_(v) {}
  shared_value(const shared_value& o) : v_(o.load()) {}
  shared_value& operator=(const shared_value& o) {
    store(o.load());
    return *this;
  }
  shared_value& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }
  T load() const { return v_.load(std::memory_order_seq_cst); }
  void store(T v) { v_.store(v, std::memory_order_seq_cst); }
  T exchange(T v) { return v_.exchange(v); }

 private:
  std::atomic<T> v_;
};
