// tunwarden's start-up and shut-down order.
#pragma once

#include <cstdint>
#include <functional>

#include "resolver_link.h"

class RTProtector;

namespace tunwarden {

// The host-network pieces the process drives at start and on signals. Empty
// hooks mean the piece is not there (then a termination signal stops the
// tunnel but does not end the daemon).
struct HostHooks {
  std::function<void()> restore_at_start;  // DNS and hosts left by an earlier run
  std::function<bool()> start_monitor;     // the route table monitor thread
  std::function<bool()> monitor_running;
  // Asks the monitor to restore the host and end the process with status 0.
  std::function<void()> request_monitor_stop;
  // The same on the calling thread, for when the monitor is not running:
  // restores routes, DNS and hosts and ends the process with status 0.
  std::function<void()> restore_and_exit;
};

// The daemon's one route protector (never destroyed).
RTProtector& HostProtector();
// Hooks that drive HostProtector() with the host's real files.
HostHooks DefaultHostHooks();

struct DaemonOptions {
  bool foreground = false;  // stay attached (tests, service managers)
  // Test hook: the long-poll channel service's port (0: the usual one).
  std::uint16_t longpoll_port = 0;
  // Who gets the tunnel's DNS settings: "--resolver=auto|files|resolved|resolvconf".
  ResolverMode resolver = ResolverMode::kAuto;
};

// Reads tunwarden's arguments: "--foreground", "--resolver=MODE", and for
// tests "--longpoll-port=N" (1..65535); others, invalid modes and invalid
// ports are ignored (false tells that some were).
[[nodiscard]] bool ParseDaemonArgs(int argc, char** argv, DaemonOptions& out);

// The daemon's route protector will take the resolver mode of `options`.
// Only sets it aside: the protector is made when first used, after the
// daemon has detached.
void ApplyHostOptions(const DaemonOptions& options);

// The daemon from start to end; returns the exit status.
int RunDaemon(const DaemonOptions& options, const HostHooks& hooks);

}  // namespace tunwarden
