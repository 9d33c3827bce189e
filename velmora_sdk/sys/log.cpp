// The log facility: one line per call, assembled in the caller's own buffer
// and handed whole to each sink (log file, standard output, syslog, line
// callback).
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "text_util.h"

namespace {

// Option bits are only OR-ed in, except by log_reset_for_test, so an option once enabled stays on.
std::atomic<uint32_t> g_opts{0};
// Lines whose level is below this threshold are dropped. The starting value lets INFO, WARNING and
// ERROR through.
std::atomic<int> g_level{LOG_LVL_INFO};
std::atomic<uint32_t> g_stack_flags{0};
std::atomic<log_line_callback> g_line_cb{nullptr};

// The log file descriptor; writers and replacements take the lock, so a line
// never goes to a descriptor that was closed meanwhile.
std::mutex g_fd_lock;
// -1 means no log file is open. This value is read and replaced only under g_fd_lock.
int g_fd = -1;

// The program's own file name, read once.
const char* program_name() {
  // Stays an empty string when readlink fails. vlogprint then leaves out the program field.
  static char name[256];
  static std::once_flag once;
  std::call_once(once, [] {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no NUL, so one byte of path is kept free and the terminator is placed by hand.
    if (n <= 0) return;
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    velmora::copy_field(name, slash ? slash + 1 : path);
  });
  return name;
}

// Levels outside the four known ones get the INFO tag.
const char* level_tag(int level) {
  switch (level) {
    case LOG_LVL_DEBUG:
      return "(DEBUG): ";
    case LOG_LVL_WARNING:
      return "(WARNING): ";
    case LOG_LVL_ERROR:
      return "(ERROR): ";
    default:
      return "(INFO): ";
  }
}

// Keeps writing after partial writes and retries on EINTR. Any other error abandons the rest of
// the line without a report.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends to buf (capacity cap, holding *len characters) without overrun.
void append(char* buf, size_t cap, size_t* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, size_t cap, size_t* len, const char* fmt, ...) {
  // Nothing is written when only the NUL would still fit.
  if (*len + 1 >= cap) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf + *len, cap - *len, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it would have written, so on truncation len is clamped to the
  // last usable byte. Example: with cap 10, len 5 and an 8-character result, 4 characters and the
  // NUL are written and len becomes 9.
  if (n < 0) return;
  *len += static_cast<size_t>(n) < cap - *len ? static_cast<size_t>(n) : cap - *len - 1;
}

}  // namespace

void vlogprint(int level, const char* file, unsigned line, const char* fmt, va_list ap) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  const uint32_t opts = g_opts.load(std::memory_order_acquire);
  log_line_callback cb = g_line_cb.load(std::memory_order_acquire);
  // When no sink is enabled, the line is never built at all.
  if (!(opts & (LOG_OPT_FILE | LOG_OPT_STDOUT | LOG_OPT_SYSLOG)) && !cb) return;

  // LOG_LINE_MAX characters, a newline and the NUL.
  char buf[LOG_LINE_MAX + 2];
  // Using cut as the capacity keeps the last byte of buf free for the newline. A line cut at 4093
  // characters gets its newline at index 4093 and its NUL at 4094.
  const size_t cut = LOG_LINE_MAX + 1;  // capacity for LOG_LINE_MAX characters
  size_t len = 0;

  if (opts & LOG_OPT_TIMESTAMP) {
    timeval tv;
    tm lt;
    // If the clock cannot be read, the whole line is dropped; it is not printed without a time.
    if (gettimeofday(&tv, nullptr) != 0 || !localtime_r(&tv.tv_sec, &lt)) return;
    size_t n = std::strftime(buf, cut, "%F %T", &lt);
    if (n == 0) return;
    len = n;
    // "%F %T" gives whole seconds only, so milliseconds come from tv_usec. For example, 123456 us
    // adds ".123 ".
    append(buf, cut, &len, ".%ld ", static_cast<long>(tv.tv_usec / 1000));
  }
  // "%-9s" pads the tag to 9 columns. "(INFO): " gets one trailing space to line up with "(DEBUG):
  // ", and longer tags are not cut.
  append(buf, cut, &len, "%-9s", level_tag(level));
  append(buf, cut, &len, "P-%u, T-%u ", static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
  append(buf, cut, &len, "%s:%u ", file ? file : "", line);
  const char* prog = program_name();
  if (prog[0]) append(buf, cut, &len, "<%s> ", prog);

  if (!fmt) return;
  int n = std::vsnprintf(buf + len, cut - len, fmt, ap);
  // An empty message or a formatting error prints a diagnostic on standard output instead, and
  // nothing reaches the sinks.
  if (n <= 0) {
    std::printf("logprint: vsnprintf return %d, error %d\n", n, errno);
    return;
  }
  len += static_cast<size_t>(n) < cut - len ? static_cast<size_t>(n) : cut - len - 1;
  // len is at least 1 here because n was positive. A newline is added only when the message does
  // not already end with one.
  if (buf[len - 1] != '\n') {
    buf[len++] = '\n';
    buf[len] = '\0';
  }

  if (opts & LOG_OPT_FILE) {
    // Writing under the lock keeps varlo_vpn_set_log_opt from closing or swapping g_fd in the
    // middle of a line.
    std::lock_guard<std::mutex> g(g_fd_lock);
    if (g_fd >= 0) write_all(g_fd, buf, len);
  }
  if (opts & LOG_OPT_STDOUT) {
    std::fwrite(buf, 1, len, stdout);
    std::fflush(stdout);
  }
  // Passing the line through "%s" keeps any '%' in it from being read as a format. Every level is
  // sent at alert priority.
  if (opts & LOG_OPT_SYSLOG) syslog(LOG_ALERT, "%s", buf);
  // The callback receives the same stack buffer, trailing newline included, so the pointer is
  // valid only during the call.
  if (cb) cb(level, buf);
}

void logprint(int level, const char* file, unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogprint(level, file, line, fmt, ap);
  va_end(ap);
}

void varlo_vpn_set_log_opt(uint32_t opts, const char* path) {
  g_opts.fetch_or(opts, std::memory_order_acq_rel);
  if ((opts & LOG_OPT_FD) && path) {
    // With LOG_OPT_FD, the pointer value itself is the descriptor number; nothing is opened.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(path));
    std::lock_guard<std::mutex> g(g_fd_lock);
    // The previous descriptor is closed unless the caller passed the same number again.
    if (g_fd >= 0 && g_fd != fd) ::close(g_fd);
    g_fd = fd;
    return;
  }
  if (!(opts & LOG_OPT_FILE)) return;
  // Log files are readable by everyone but writable only by their owner.
  int fd = path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  // errno is read right after open, before the lock is taken, so the reported error is the one
  // from open.
  int err = path ? errno : EINVAL;
  std::lock_guard<std::mutex> g(g_fd_lock);
  // A failed open also drops the current file, so file output stops until a later call succeeds.
  if (fd < 0) {
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    std::printf("varlo_vpn_set_log_opt, failed to open log file, error %d\n", err);
    return;
  }
  // Swap the file under the descriptor number in use.
  if (g_fd >= 0 && dup3(fd, g_fd, O_CLOEXEC) >= 0) {
    ::close(fd);
  } else {
    // When no file was open or dup3 failed, the new descriptor is adopted under its own number.
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
  }
}

void varlo_vpn_set_log_level(int level, uint32_t stack_debug_flags) {
  g_level.store(level, std::memory_order_relaxed);
  g_stack_flags.store(stack_debug_flags, std::memory_order_relaxed);
}

int log_get_level() { return g_level.load(std::memory_order_relaxed); }
uint32_t log_get_stack_debug_flags() { return g_stack_flags.load(std::memory_order_relaxed); }

void log_set_line_callback(log_line_callback cb) { g_line_cb.store(cb, std::memory_order_release); }

void log_reset_for_test() {
  g_opts.store(0, std::memory_order_release);
  g_level.store(LOG_LVL_INFO, std::memory_order_relaxed);
  g_stack_flags.store(0, std::memory_order_relaxed);
  g_line_cb.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> g(g_fd_lock);
  // The descriptor is closed under the lock, so a concurrent writer never writes to a number that
  // was just closed.
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}
