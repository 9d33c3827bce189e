// Reconnect policy: pauses, counts, address decisions, stoppable waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "session/seams.h"
#include "tunnel/reconnect.h"
#include "vpn_errors.h"

using namespace velmora::tunnel;

TEST(ReconnectPolicy, PauseSequence) {
  // 3 before the first attempt, then 2, 4, 6, 8, then the interval (10 when below 1).
  const int want[] = {3, 2, 4, 6, 8, 25, 25, 25};
  // Expected pauses: index 0 is the initial 3 s, indexes 1 to 4 ramp 2, 4, 6, 8, and from index 5
  // on the interval is used as given, so 25 repeats.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pause_before_attempt(i, 25), want[i]) << i;
  // An interval of 0 or below falls back to 10 s; a large one such as 3600 passes through
  // unchanged, while the ramp at index 1 stays 2 whatever the interval.
  EXPECT_EQ(pause_before_attempt(5, 0), 10);
  EXPECT_EQ(pause_before_attempt(9, -3), 10);
  EXPECT_EQ(pause_before_attempt(5, 3600), 3600);
  EXPECT_EQ(pause_before_attempt(1, 3600), 2);
}

TEST(ReconnectPolicy, AttemptCount) {
  // A non-zero count is kept as given; a zero count becomes unlimited (INT_MAX) only when a time
  // limit is set, and otherwise stays 0.
  EXPECT_EQ(effective_reconnect_count(3, 0), 3);
  EXPECT_EQ(effective_reconnect_count(0, 60), INT_MAX);
  EXPECT_EQ(effective_reconnect_count(0, 0), 0);
  EXPECT_EQ(effective_reconnect_count(5, 60), 5);
}

TEST(ReconnectPolicy, AddressModeDecision) {
  auto addrs = [](std::initializer_list<const char*> l) {
    LocalAddresses a;
    for (const char* s : l) inet_pton(AF_INET, s, &a.addr[a.count++]);
    return a;
  };
  LocalAddresses rec = addrs({"192.168.1.5", "10.0.0.7"});
  LocalAddresses same_other_order = addrs({"10.0.0.7", "192.168.1.5"});
  LocalAddresses changed = addrs({"192.168.1.5", "10.0.0.8"});
  LocalAddresses fewer = addrs({"192.168.1.5"});
  struct Case {
    int current;
    std::uint8_t options;
    LocalAddresses now;
    int want;
  };
  // Bit 0 of options keeps the cached mode even when addresses changed; bit 1 alone compares the
  // recorded addresses with the current ones regardless of order, so a changed or missing address
  // forces resolving; options 4 alone resolves; a current resolve mode stays resolve.
  const Case cases[] = {
      {kAddressResolve, 1, rec, kAddressResolve},  // 2 stays 2
      {kAddressCached, 0, rec, kAddressResolve},
      {kAddressCached, 1, changed, kAddressCached},
      {kAddressCached, 3, changed, kAddressCached},  // bit 0 wins
      {kAddressCached, 2, same_other_order, kAddressCached},
      {kAddressCached, 2, changed, kAddressResolve},
      {kAddressCached, 2, fewer, kAddressResolve},
      {kAddressCached, 4, rec, kAddressResolve},
  };
  for (const Case& c : cases) {
    int calls = 0;
    int got = decide_address_mode(c.current, c.options, rec, [&] {
      ++calls;
      return c.now;
    });
    EXPECT_EQ(got, c.want) << "current " << c.current << " options " << int(c.options);
  }
}

TEST(ReconnectPolicy, SeriesBookkeeping) {
  using namespace std::chrono;
  ReconnectSeries s;
  s.time_limit = 60;
  auto t0 = SteadyClock::time_point{} + hours(2);
  s.begin(t0);
  EXPECT_EQ(s.address_mode, kAddressCached);
  // The first failure switches to resolving and clears the time-out counter;
  // later connect time-outs count up to 10.
  s.timeout_failures = 4;
  s.on_failed(ERR_CONNECT_TIMEOUT, ERR_CONNECT_TIMEOUT);
  EXPECT_EQ(s.attempt, 1);
  EXPECT_EQ(s.address_mode, kAddressResolve);
  EXPECT_EQ(s.timeout_failures, 0);
  // Fifteen more connect time-outs leave the counter at 10, its cap.
  for (int i = 0; i < 15; ++i) s.on_failed(ERR_CONNECT_TIMEOUT, ERR_CONNECT_TIMEOUT);
  EXPECT_EQ(s.timeout_failures, 10);
  // The counter stays at 10 after a failure whose first error is not a time-out.
  s.on_failed(ERR_SSL_CONNECT, ERR_CONNECT_TIMEOUT);
  EXPECT_EQ(s.timeout_failures, 10);
  // The limit is inclusive: exactly 60 s after begin is not exceeded, 61 s is.
  EXPECT_FALSE(s.time_exceeded(t0 + seconds(60)));
  EXPECT_TRUE(s.time_exceeded(t0 + seconds(61)));
  // A connect resets the attempt and address mode and restarts the clock, so t0 + 100 s is only 39
  // s into the new series.
  s.on_connected(t0 + seconds(61));
  EXPECT_EQ(s.attempt, 0);
  EXPECT_EQ(s.address_mode, kAddressCached);
  EXPECT_FALSE(s.time_exceeded(t0 + seconds(100)));
  // A series without a set time limit never exceeds, even after 100 hours.
  ReconnectSeries unlimited;
  unlimited.begin(t0);
  EXPECT_FALSE(unlimited.time_exceeded(t0 + hours(100)));
}

TEST(ReconnectPolicy, LongPauseEndsWithinASecondOfAStop) {
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  // The stop flag is set after 200 ms; the pause must notice it and return false well inside 1.3 s
  // rather than sleeping the hour.
  bool full = real_sleeper().pause(std::chrono::seconds(3600), [&] { return stop.load(); });
  auto took = std::chrono::steady_clock::now() - t0;
  t.join();
  EXPECT_FALSE(full);
  EXPECT_LT(took, std::chrono::milliseconds(1300));
}

TEST(ReconnectPolicy, TestDivisorShortensWaits) {
  // Divisor 100 turns 3 s into 30 ms, hence the 29 ms lower bound.
  velmora::seams().time.divisor = 100;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(real_sleeper().pause(std::chrono::seconds(3), [] { return false; }));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(29));
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(scaled(std::chrono::milliseconds(30000)).count(), 300);
  velmora::seams().time.divisor = 1;
  EXPECT_EQ(scaled(std::chrono::milliseconds(30000)).count(), 30000);
  // Restores the seams so later tests see unscaled time.
  velmora::reset_seams();
}
