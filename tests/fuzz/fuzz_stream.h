// A stream over fuzzer bytes for the configuration readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "config/get_config.h"

// Serves the fuzzer bytes to a configuration reader in pieces of at most chunk bytes, swallows
// every write and never asks to stop.
class FuzzStream : public cfg_stream {
 public:
  FuzzStream(const std::uint8_t* p, std::size_t n, std::size_t chunk) : p_(p), n_(n), chunk_(chunk) {}
  int read_some(void* buf, std::size_t n) override {
    if (at_ >= n_) return 0;
    // A chunk of zero means no limit; with 10 bytes left, a 4-byte buffer and chunk 3, k is 3, and
    // once every byte is read the call returns 0.
    std::size_t k = std::min({n, n_ - at_, chunk_ ? chunk_ : n});
    std::memcpy(buf, p_ + at_, k);
    at_ += k;
    return int(k);
  }
  int write_all(const void*, std::size_t n) override { return int(n); }
  bool stop_requested() const override { return false; }

 private:
  const std::uint8_t* p_;
  std::size_t n_, chunk_, at_ = 0;
};
