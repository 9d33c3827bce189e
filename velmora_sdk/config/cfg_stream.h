// The byte-stream seam the configuration exchange runs over (the session's
// TLS connection in production, a memory stream in tests and fuzzers), and
// the reader state and read helpers the body readers share.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "l3vpn_config.h"

// ---- The byte-stream seam ----------------------------------------------

class cfg_stream {
 public:
  virtual ~cfg_stream() = default;
  // One read of at most n bytes: > 0 bytes read, 0 closed, < 0 failure.
  [[nodiscard]] virtual int read_some(void* buf, std::size_t n) = 0;
  // Writes all n bytes: n on success, <= 0 on failure.
  [[nodiscard]] virtual int write_all(const void* buf, std::size_t n) = 0;
  // The session's stop request, tested after every read and write.
  virtual bool stop_requested() const = 0;
  // Like read_some, but leaves the bytes in the stream. Streams that cannot
  // peek return -2; the reply head is then read a byte at a time.
  virtual int peek_some(void*, std::size_t) { return -2; }
};

// Exactly n bytes, or -1 (failed read, close, or a stop after a read).
[[nodiscard]] int cfg_read_full(cfg_stream& io, void* buf, std::size_t n);

// The session's TLS connection as a cfg_stream. Counts every successful
// read and write through the optional hooks (the traffic counters).
class ssl_cfg_stream final : public cfg_stream {
 public:
  ssl_cfg_stream(SSL* ssl, std::function<bool()> stopped, std::function<void(std::size_t)> on_sent = {},
                 std::function<void(std::size_t)> on_received = {});
  int read_some(void* buf, std::size_t n) override;
  int write_all(const void* buf, std::size_t n) override;
  bool stop_requested() const override;
  int peek_some(void* buf, std::size_t n) override;

 private:
  SSL* ssl_;
  std::function<bool()> stopped_;
  std::function<void(std::size_t)> on_sent_, on_received_;
};

// What the body readers work on. fatal is set when the stream failed
// (ERR_SSL_READ, or ERR_INTERRUPTED after a stop): that ends the exchange.
// Format errors inside a section are logged and do not set it.
struct cfg_reader {
  cfg_stream& io;
  l3vpn_config& cfg;
  std::uint32_t gw_ipv4 = 0;  // network order; stands for host map address 0
  std::string gw_ipv6;        // text; stands for host map address "::"
  int fatal = 0;
};

namespace velmora::cfg {

// Records the fatal code of a failed stream (ERR_INTERRUPTED after a stop,
// else ERR_SSL_READ) and returns false.
bool stream_failed(cfg_reader& r);
// Exactly n bytes into buf; on failure records the fatal code.
[[nodiscard]] bool read_exact(cfg_reader& r, void* buf, std::size_t n);
// Reads and drops n bytes, bounded by CFG_SECTION_MAX.
[[nodiscard]] bool discard(cfg_reader& r, std::uint64_t n);

}  // namespace velmora::cfg
