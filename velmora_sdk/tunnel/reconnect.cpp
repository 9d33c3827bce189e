// The reconnect policy, the time scale and the stoppable waits.
#include "tunnel/reconnect.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "session/seams.h"

namespace velmora::tunnel {

// The divisor comes from the seams table on every call. Zero or negative durations and divisors of
// 1 or less come back unchanged. With a divisor of 1000, 3000 ms becomes 3 ms, and 500 ms would
// become 0 but is raised to 1 ms so a positive wait never vanishes.
std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  int div = seams().time.effective_divisor();
  if (div <= 1 || d.count() <= 0) return d;
  auto r = std::chrono::milliseconds(d.count() / div);
  return r.count() > 0 ? r : std::chrono::milliseconds(1);
}

bool Sleeper::pause(std::chrono::seconds d, const std::function<bool()>& stopped) {
  using namespace std::chrono;
  // The total is scaled once and turned into a fixed end point, so slices cut short by stop checks
  // do not stretch the wait. An unscaled 5 s pause runs as five 1-second sleeps, and a stop is
  // seen at most one slice late.
  auto total = scaled(duration_cast<milliseconds>(d));
  auto end = SteadyClock::now() + total;
  for (;;) {
    if (stopped && stopped()) return false;
    auto left = duration_cast<milliseconds>(end - SteadyClock::now());
    if (left.count() <= 0) return true;
    std::this_thread::sleep_for(std::min<milliseconds>(left, milliseconds(1000)));
  }
}

Sleeper& real_sleeper() {
  static Sleeper s;
  return s;
}

int effective_reconnect_count(int count, int time_limit) {
  // A count of 0 with a time limit becomes INT_MAX, so only time_exceeded ends the series. A count
  // of 0 without a limit stays 0, and negative counts also give 0.
  if (count == 0 && time_limit > 0) return INT_MAX;
  return count < 0 ? 0 : count;
}

int late_pause_seconds(int interval) { return interval < 1 ? 10 : interval; }

// With failed_attempts 0 the result is 3, with 1 to 4 it is 2, 4, 6, 8, and from 5 on it is the
// interval (10 when the interval is below 1).
int pause_before_attempt(int failed_attempts, int interval) {
  if (failed_attempts <= 0) return 3;
  if (failed_attempts <= 4) return 2 * failed_attempts;
  return late_pause_seconds(interval);
}

LocalAddresses collect_local_ipv4() {
  LocalAddresses out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives the empty set; the guard frees the list on every later return.
  if (getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
  // The loop stops once the five slots are full, so addresses of later interfaces are not
  // recorded.
  for (ifaddrs* i = list; i && out.count < static_cast<int>(out.addr.size()); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned fl = i->ifa_flags;
    if (!(fl & IFF_UP) || !(fl & IFF_RUNNING) || (fl & IFF_LOOPBACK)) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (sin->sin_addr.s_addr == 0) continue;
    out.addr[out.count++] = sin->sin_addr.s_addr;
  }
  return out;
}

bool same_address_set(const LocalAddresses& a, const LocalAddresses& b) {
  // Equal counts plus containment both ways compare the sets without regard to order. {A,A,B} and
  // {A,B,B} both have three entries, so they count as the same.
  if (a.count != b.count) return false;
  auto contains = [](const LocalAddresses& s, std::uint32_t v) {
    return std::find(s.addr.begin(), s.addr.begin() + s.count, v) != s.addr.begin() + s.count;
  };
  for (int i = 0; i < a.count; ++i)
    if (!contains(b, a.addr[i])) return false;
  for (int i = 0; i < b.count; ++i)
    if (!contains(a, b.addr[i])) return false;
  return true;
}

int decide_address_mode(int current, std::uint8_t options, const LocalAddresses& recorded,
                        const std::function<LocalAddresses()>& collect) {
  // The order of checks matters: resolve is sticky, no options forces resolve, and bit 0 wins over
  // bit 1.
  if (current == kAddressResolve) return kAddressResolve;
  if (options == 0) return kAddressResolve;
  if (options & kReuseAlways) return kAddressCached;
  if (options & kReuseWhileSameAddresses) {
    // Without a collect function the real interface list is read.
    LocalAddresses now = collect ? collect() : collect_local_ipv4();
    return same_address_set(recorded, now) ? kAddressCached : kAddressResolve;
  }
  return kAddressResolve;
}

// Each series starts with the cached GW address and a cleared time-out count.
void ReconnectSeries::begin(SteadyClock::time_point now) {
  attempt = 0;
  start = now;
  timeout_failures = 0;
  address_mode = kAddressCached;
}

bool ReconnectSeries::time_exceeded(SteadyClock::time_point now) const {
  if (time_limit <= 0) return false;
  // The limit is in product seconds and goes through the time divisor; only time strictly past the
  // limit counts.
  auto limit = scaled(std::chrono::seconds(time_limit));
  return now - start > limit;
}

void ReconnectSeries::on_connected(SteadyClock::time_point now) { begin(now); }

void ReconnectSeries::on_failed(int result, int err_connect_timeout) {
  // The attempt count saturates at INT_MAX, since an unlimited series can run that far.
  if (attempt < INT_MAX) ++attempt;
  // The first failure on the cached address switches to a fresh lookup and restarts the time-out
  // count. Later connect time-outs are counted, stopping at 10.
  if (address_mode == kAddressCached) {
    address_mode = kAddressResolve;
    timeout_failures = 0;
  } else if (result == err_connect_timeout && timeout_failures < 10) {
    ++timeout_failures;
  }
}

}  // namespace velmora::tunnel
