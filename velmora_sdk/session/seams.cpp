// The seams table and its reset.
#include "session/seams.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "log.h"
#include "text_util.h"

namespace velmora {

namespace {

// The divisor from the environment: read once, 1 without a valid value.
int environment_divisor() {
  // The lambda runs once, at the first call, under the language's guarded initialization of
  // function statics, so later changes to the variable are not seen. A value is kept only when
  // parse_uint (given 100000) accepts the trimmed text and it is at least 1: "8" gives 8, "0" or
  // "abc" gives 1.
  static const int v = [] {
    if (const char* e = std::getenv("VELMORA_TEST_TIME_DIVISOR")) {
      std::uint64_t n = 0;
      if (parse_uint(trim(e), 100000, n) && n >= 1) return static_cast<int>(n);
    }
    return 1;
  }();
  return v;
}

}  // namespace

int sdk_seams::time_group::effective_divisor() const {
  int d = divisor.load(std::memory_order_relaxed);
  // Any stored value below 1 defers to the environment: divisor 4 gives 4, divisor 0 with the
  // variable unset gives 1.
  return d >= 1 ? d : environment_divisor();
}

sdk_seams& seams() {
  // Allocated once and never deleted, so no static destructor can tear the table down; the tunnel
  // steps are filled in before the reference is first returned.
  static sdk_seams& s = *[] {
    auto* t = new sdk_seams;
    t->tunnel = tunnel::default_tunnel_ops();
    return t;
  }();
  return s;
}

void reset_seams() {
  sdk_seams& s = seams();
  s.tunnel = tunnel::default_tunnel_ops();

  s.http.resolver = nullptr;
  s.http.probe_ms = 0;
  s.http.race_wait_ms = 0;
  s.http.read_timeout_ms = 0;

  s.login.pause_ms = 0;
  s.login.sysfs_net.clear();
  s.login.fingerpost_dat.clear();
  s.login.sms_wait_polls = 0;

  // These two groups hold only functions, so fresh groups can be assigned whole; the others hold
  // atomics, which cannot be copy-assigned, and are reset member by member.
  s.session = sdk_seams::session_group{};
  s.stack = sdk_seams::stack_group{};

  s.sock_proxy.now = nullptr;
  s.sock_proxy.wait_ms = 0;

  s.time.divisor = 0;
  s.time.now = nullptr;

  s.sso.tcp_entry_create = nullptr;
  s.sso.tcp_entry_close = nullptr;
  s.sso.fail_thread_create = false;

  log_reset_for_test();
}

}  // namespace velmora
