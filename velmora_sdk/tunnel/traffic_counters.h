// Process-wide traffic counters: for each direction a byte total and packet
// counts by size (1-499, 500-899, 900 and more bytes). A transfer of 0 bytes
// counts nowhere. Never reset within a process. Lock-free; safe from any
// thread, no allocation (data path).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct traffic_direction {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> small{0};   // 1..499 bytes
  std::atomic<uint64_t> medium{0};  // 500..899 bytes
  std::atomic<uint64_t> large{0};   // 900 bytes and more

  void count(std::size_t n) {
    if (n == 0) return;
    bytes.fetch_add(n, std::memory_order_relaxed);
    (n < 500 ? small : n < 900 ? medium : large).fetch_add(1, std::memory_order_relaxed);
  }
};

struct traffic_counters {
  traffic_direction received;  // from the gateway
  traffic_direction sent;      // to the gateway
};

traffic_counters& g_traffic();

inline void traffic_count_received(std::size_t n) { g_traffic().received.count(n); }
inline void traffic_count_sent(std::size_t n) { g_traffic().sent.count(n); }
