// The configuration exchange's byte streams: full reads, the TLS stream,
// and the reader helpers that keep a body reader in step with its stream.
#include "config/cfg_stream.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "config/cfg_wire.h"
#include "log.h"
#include "vpn_errors.h"

namespace velmora::cfg {

bool stream_failed(cfg_reader& r) {
  // A stop takes precedence, so a read that fails after a stop request reports ERR_INTERRUPTED,
  // not ERR_SSL_READ.
  r.fatal = r.io.stop_requested() ? ERR_INTERRUPTED : ERR_SSL_READ;
  return false;
}

// Exactly n bytes into buf; on failure records the fatal code.
bool read_exact(cfg_reader& r, void* buf, std::size_t n) {
  // A zero-length read returns at once without touching the stream.
  if (n == 0) return true;
  if (cfg_read_full(r.io, buf, n) != static_cast<int>(n)) return stream_failed(r);
  return true;
}

// Reads and drops n bytes, bounded by CFG_SECTION_MAX.
bool discard(cfg_reader& r, std::uint64_t n) {
  // The bound is checked before reading anything, so an oversized announced length fails at once
  // with the stream left out of step.
  if (n > CFG_SECTION_MAX) {
    LOGE("config section of %llu bytes is past the limit, giving up\n", static_cast<unsigned long long>(n));
    r.fatal = ERR_SSL_READ;
    return false;
  }
  std::uint8_t tmp[4096];
  while (n > 0) {
    // Drops in chunks of at most 4096 bytes: n = 10000 reads 4096, 4096, then 1808.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof tmp));
    if (!read_exact(r, tmp, k)) return false;
    n -= k;
  }
  return true;
}

}  // namespace velmora::cfg

// ---- Streams ------------------------------------------------------------

int cfg_read_full(cfg_stream& io, void* buf, std::size_t n) {
  // The cap keeps the count representable in the int result.
  if (n > 0x7fffffff) return -1;
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    int k = io.read_some(p + got, n - got);
    // A close (0), a failure, or a stop seen after any read all give -1; bytes already read stay
    // in buf.
    if (k <= 0 || io.stop_requested()) return -1;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<int>(n);
}

ssl_cfg_stream::ssl_cfg_stream(SSL* ssl, std::function<bool()> stopped, std::function<void(std::size_t)> on_sent,
                               std::function<void(std::size_t)> on_received)
    : ssl_(ssl),
      stopped_(std::move(stopped)),
      on_sent_(std::move(on_sent)),
      on_received_(std::move(on_received)) {}

int ssl_cfg_stream::read_some(void* buf, std::size_t n) {
  if (!ssl_) return -1;
  // The length is clamped to the int range; one SSL_read may return fewer than n bytes.
  int k = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 0x7fffffff)));
  if (k > 0 && on_received_) on_received_(static_cast<std::size_t>(k));
  // A clean TLS close (SSL_ERROR_ZERO_RETURN) passes through as 0, meaning closed; any other
  // non-positive result becomes -1.
  if (k <= 0 && SSL_get_error(ssl_, k) != SSL_ERROR_ZERO_RETURN) return -1;
  return k;
}

int ssl_cfg_stream::write_all(const void* buf, std::size_t n) {
  if (!ssl_ || n > 0x7fffffff) return -1;
  int k = SSL_write(ssl_, buf, static_cast<int>(n));
  if (k > 0 && on_sent_) on_sent_(static_cast<std::size_t>(k));
  // A partial write is still counted by on_sent but reported as -1.
  return k == static_cast<int>(n) ? k : -1;
}

int ssl_cfg_stream::peek_some(void* buf, std::size_t n) {
  if (!ssl_) return -1;
  int k = SSL_peek(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 0x7fffffff)));
  if (k <= 0 && SSL_get_error(ssl_, k) != SSL_ERROR_ZERO_RETURN) return -1;
  return k;
}

// Without a stop callback the stream never reports a stop.
bool ssl_cfg_stream::stop_requested() const { return stopped_ && stopped_(); }
