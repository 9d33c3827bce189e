// tlsceiling: the bulk rate of a TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384 stream
// over a local socket pair, written in records of a chosen size.
//
//   tlsceiling [--record BYTES] [--seconds S]
//
// A writer thread encrypts and writes one record per SSL_write; a reader
// thread decrypts and discards. Prints one line:
//   record=N bytes=B seconds=S gbps=G cpu_gbps=C cipher=NAME
// gbps is the wall-clock rate; cpu_gbps is bytes over the writer thread's
// own CPU time, i.e. what one core encrypting full time would reach.

#include <sys/socket.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "tls_pair.h"

namespace {

bool parse_size(std::string_view text, unsigned long& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long record = 1300;
  unsigned long seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--record" || a == "--seconds") && i + 1 < argc) {
      unsigned long v = 0;
      if (!parse_size(argv[++i], v) || v == 0) {
        std::fprintf(stderr, "tlsceiling: bad value for %s\n", argv[i - 1]);
        return 2;
      }
      (a == "--record" ? record : seconds) = v;
    } else {
      std::fprintf(stderr, "usage: tlsceiling [--record BYTES] [--seconds S]\n");
      return 2;
    }
  }
  if (record > 16384 || seconds > 600) {
    std::fprintf(stderr, "tlsceiling: record at most 16384 bytes, at most 600 seconds\n");
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  tlsbench::TlsPair pair;
  if (!pair.open()) {
    std::fprintf(stderr, "tlsceiling: TLS set-up or handshake failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL* writer = pair.writer.get();
  SSL* reader = pair.reader.get();

  std::atomic<bool> reader_ok{true};
  std::thread drain([&] {
    std::vector<unsigned char> buf(65536);
    for (;;) {
      int n = SSL_read(reader, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        if (SSL_get_error(reader, n) != SSL_ERROR_ZERO_RETURN) reader_ok = false;
        return;
      }
    }
  });

  std::vector<unsigned char> payload(record);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 31u + 7u);
  const auto limit = std::chrono::seconds(seconds);
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_seconds();
  unsigned long long bytes = 0;
  bool write_ok = true;
  auto now = start;
  for (unsigned n = 0;; ++n) {
    int w = SSL_write(writer, payload.data(), static_cast<int>(payload.size()));
    if (w != static_cast<int>(payload.size())) {
      write_ok = false;
      break;
    }
    bytes += payload.size();
    if ((n & 63u) == 0) {
      now = std::chrono::steady_clock::now();
      if (now - start >= limit) break;
    }
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  now = std::chrono::steady_clock::now();
  SSL_shutdown(writer);
  shutdown(pair.wfd.get(), SHUT_WR);
  drain.join();
  if (!write_ok || !reader_ok) {
    std::fprintf(stderr, "tlsceiling: the stream failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const double wall = std::chrono::duration<double>(now - start).count();
  std::printf("record=%lu bytes=%llu seconds=%.3f gbps=%.3f cpu_gbps=%.3f cipher=%s\n", record, bytes, wall,
              static_cast<double>(bytes) * 8 / wall / 1e9,
              cpu > 0 ? static_cast<double>(bytes) * 8 / cpu / 1e9 : 0.0, SSL_get_cipher_name(writer));
  return 0;
}
