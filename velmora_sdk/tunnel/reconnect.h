// Reconnect policy of the tunnel thread: attempt counts, pauses between
// attempts, the choice between the cached GW address and a fresh lookup, and
// the stoppable waits and clock that the thread uses for all of it.
//
// Everything here is free of I/O except collect_local_ipv4(), so the policy
// can be driven by an injected clock and sleeper.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace velmora::tunnel {

using SteadyClock = std::chrono::steady_clock;

// ---- time scale ----
// Product waits (reconnect pauses, keep-alive interval, the 3-second pause)
// are divided by the divisor of the seams table (seams().time, 1 in the
// product).
// d divided by the time divisor (never below 1 ms when d is positive).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// ---- stoppable waits ----
// The tunnel thread's view of time. Tests substitute a recording fake.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual SteadyClock::time_point now() { return SteadyClock::now(); }
  // Waits `d` of product time (scaled by the time divisor) in slices of at
  // most one second, and returns false as soon as stopped() is true (checked
  // before the first slice and after each one). True when the whole time passed.
  virtual bool pause(std::chrono::seconds d, const std::function<bool()>& stopped);
};
Sleeper& real_sleeper();

// ---- attempt counts and pauses ----
// The number of attempts per series: a count of 0 with a time limit above 0
// means "unlimited, bounded by the time".
int effective_reconnect_count(int count, int time_limit);
// The pause before late attempts: the interval, or 10 s when below 1.
int late_pause_seconds(int interval);
// The pause before an attempt, given the number of failed attempts of this
// series so far: 3 s before the first, then 2, 4, 6, 8 s, then the interval.
int pause_before_attempt(int failed_attempts, int interval);

// ---- GW address decision ----
inline constexpr int kAddressCached = 1;   // reconnect to the cached GW address
inline constexpr int kAddressResolve = 2;  // resolve the host again

// Bits of the session's reconnect options.
inline constexpr std::uint8_t kReuseAlways = 0x1;              // always reuse the cached address
inline constexpr std::uint8_t kReuseWhileSameAddresses = 0x2;  // reuse while the local addresses stay

struct LocalAddresses {
  std::array<std::uint32_t, 5> addr{};  // network order
  int count = 0;
};
// Up to 5 non-zero IPv4 addresses of interfaces that are up, running and not
// loopback, in interface order.
LocalAddresses collect_local_ipv4();
// Same number and every member present in both directions.
bool same_address_set(const LocalAddresses& a, const LocalAddresses& b);

// Decides the address mode for the next attempt. Once 2, it stays 2.
// Options: bit 0 always reuse; bit 1 reuse while the local addresses are the
// ones recorded before connecting (collect() gives the current ones).
int decide_address_mode(int current, std::uint8_t options, const LocalAddresses& recorded,
                        const std::function<LocalAddresses()>& collect);

// The series bookkeeping of the reconnect loop (steps 2 and 9 of the loop).
struct ReconnectSeries {
  int count = 0;       // attempts allowed per series (after effective_reconnect_count)
  int time_limit = 0;  // seconds, 0 = none
  int interval = 10;   // pause before late attempts (after late_pause_seconds)
  int attempt = 0;     // failed attempts of this series
  SteadyClock::time_point start{};
  int address_mode = kAddressCached;
  int timeout_failures = 0;  // consecutive connect time-outs, at most 10

  void begin(SteadyClock::time_point now);
  // Time limit reached (only when a limit is set).
  bool time_exceeded(SteadyClock::time_point now) const;
  // A tunnel came up: a new series starts when it breaks again.
  void on_connected(SteadyClock::time_point now);
  // An attempt failed with `result`; err_connect_timeout is the code that
  // counts as a connect time-out.
  void on_failed(int result, int err_connect_timeout);
};

}  // namespace velmora::tunnel
