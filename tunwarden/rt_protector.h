// The route protector: while a tunnel is up it bends the host's routes, DNS
// and hosts files to the tunnel's configuration, remembers every change, puts
// everything back when the tunnel ends, and watches the host's interfaces
// through rtnetlink to repair or reconnect.
//
// The protector keeps its own deep copy of the configuration values it needs
// (HostNetConfig), taken at Start and dropped at Stop, so nothing it uses can
// be released under it by the SDK.
//
// Note on the tunnel's IPv4 next hop: every IPv4 route into the tunnel goes
// via the fixed point-to-point peer 1.1.1.1. While connected, that address is
// therefore unreachable outside the tunnel.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dns_files.h"
#include "route_table.h"
#include "unique_fd.h"

// The configuration values the host set-up consumes. IPv4 addresses and
// masks in network byte order; IPv6 texts in standard compressed form (texts
// that do not parse are left out when the record is filled).
struct HostNetConfig {
  struct Net4 {
    std::uint32_t network = 0, mask = 0;
  };
  struct Net6 {
    std::string network, mask;
  };
  struct Host4 {
    std::uint32_t address = 0;
    std::string name;
  };
  struct Host6 {
    std::string address, name;
  };

  std::uint32_t client_ipv4 = 0;
  std::uint32_t client_ipv4_mask = 0;
  std::string client_ipv6;
  std::string client_ipv6_mask;
  bool full_tunnel = false;
  std::uint32_t resource_group_flag = 0;  // bit 1: client subnet reachable in full tunnel
  std::vector<Net4> include4, exclude4;
  std::vector<Net6> include6, exclude6;
  std::vector<std::uint32_t> dns4;
  std::vector<std::string> dns6;
  std::string search_domain;  // comma-separated
  std::vector<Host4> hosts4;
  std::vector<Host6> hosts6;
  // Where the daemon's traffic goes: the outside proxy's IPv4 address when
  // one is used, else the gateway's; 0 with the gateway's IPv6 text when the
  // gateway is reached over IPv6.
  std::uint32_t server_ipv4 = 0;
  std::string server_ipv6;
};

constexpr std::uint32_t kResourceGroupClientSubnet = 0x2;

namespace hostnet_detail {
constexpr std::uint32_t kMaxListEntries = 1024;
constexpr std::size_t kMaxSearchText = 4096;
// Each returns false (and adds nothing) for a text that does not parse.
bool SetClientIpv6(HostNetConfig& out, std::string_view addr, std::string_view mask);
bool AddNet6(std::vector<HostNetConfig::Net6>& list, std::string_view network, std::string_view mask);
bool AddDns6(HostNetConfig& out, std::string_view server);
bool AddHost6(HostNetConfig& out, std::string_view addr, std::string_view name);
}  // namespace hostnet_detail

// The values of a tunnel configuration record (`l3vpn_config`) that the host
// set-up consumes, deep-copied and checked: list counts are bounded, null
// tables read as empty, IPv6 texts that do not parse are left out. The
// server address is the one the daemon's traffic goes to (the outside
// proxy's when one is used, else the gateway's).
template <typename Record>
HostNetConfig HostNetConfigFromRecord(const Record& c, std::uint32_t server_ipv4, std::string_view server_ipv6) {
  using namespace hostnet_detail;
  auto text = [](const char* p, std::size_t cap) {
    return p ? std::string_view(p, strnlen(p, cap)) : std::string_view();
  };
  auto bounded = [](std::uint32_t n) { return n < kMaxListEntries ? n : kMaxListEntries; };
  HostNetConfig out;
  out.client_ipv4 = c.client_ipv4;
  out.client_ipv4_mask = c.client_ipv4_mask;
  SetClientIpv6(out, text(c.client_ipv6, sizeof c.client_ipv6),
                text(c.client_ipv6_mask, sizeof c.client_ipv6_mask));
  out.full_tunnel = c.full_tunnel != 0;
  out.resource_group_flag = c.resource_group_flag;
  auto nets = [&](const auto& list, std::vector<HostNetConfig::Net4>& v4, std::vector<HostNetConfig::Net6>& v6) {
    if (list.entries4)
      for (std::uint32_t i = 0; i < bounded(list.count4); ++i)
        v4.push_back({list.entries4[i].network, list.entries4[i].mask});
    if (list.entries6)
      for (std::uint32_t i = 0; i < bounded(list.count6); ++i)
        AddNet6(v6, text(list.entries6[i].network, sizeof list.entries6[i].network),
                text(list.entries6[i].mask, sizeof list.entries6[i].mask));
  };
  nets(c.include, out.include4, out.include6);
  nets(c.exclude, out.exclude4, out.exclude6);
  if (c.dns.servers4)
    for (std::uint32_t i = 0; i < bounded(c.dns.count4); ++i)
      if (c.dns.servers4[i] != 0) out.dns4.push_back(c.dns.servers4[i]);
  if (c.dns.servers6)
    for (std::uint32_t i = 0; i < bounded(c.dns.count6); ++i) AddDns6(out, text(c.dns.servers6[i], 1024));
  if (c.hostmap.entries4)
    for (std::uint32_t i = 0; i < bounded(c.hostmap.count4); ++i)
      out.hosts4.push_back({c.hostmap.entries4[i].address,
                            std::string(text(c.hostmap.entries4[i].name, sizeof c.hostmap.entries4[i].name))});
  if (c.hostmap.entries6)
    for (std::uint32_t i = 0; i < bounded(c.hostmap.count6); ++i)
      AddHost6(out, text(c.hostmap.entries6[i].address, sizeof c.hostmap.entries6[i].address),
               text(c.hostmap.entries6[i].name, sizeof c.hostmap.entries6[i].name));
  out.search_domain = std::string(text(c.search_domain, kMaxSearchText));
  out.server_ipv4 = server_ipv4;
  if (server_ipv4 == 0) {
    std::string norm;
    if (NormalizeIpv6(server_ipv6, norm)) out.server_ipv6 = norm;
  }
  return out;
}

// At start-up: undoes the route changes recorded by a daemon that ended
// without cleaning up (deletes the routes it had added, puts back the host
// routes it had taken out), then drops the record.
void RestoreRoutesAtStart(const HostPaths& paths);

class RTProtector {
 public:
  // What the monitor needs from the running session.
  struct SessionOps {
    std::function<bool()> connected;     // the status is VPN_CONNECTED
    std::function<bool()> reconnecting;  // the status is VPN_RECONNECTING
    std::function<void()> reconnect;     // varlo_vpn_reconnect
  };

  RTProtector();
  ~RTProtector();
  RTProtector(const RTProtector&) = delete;
  RTProtector& operator=(const RTProtector&) = delete;

  void SetPaths(const HostPaths& paths);
  void SetSessionOps(SessionOps ops);
  // What the end of the monitor runs after the restore; _exit(0) by default.
  void SetEndHook(std::function<void()> hook);

  // Applies routes, DNS and hosts for a tunnel whose TUN device is open and
  // configured: 0, or 1 (the caller then runs Stop). `tun_fd` becomes the
  // protector's: Stop closes it.
  [[nodiscard]] int Start(const HostNetConfig& cfg, int tun_fd, const char* tun_name, bool dns_proxy);
  // The WireGuard variant: the DNS servers, search domains and host names of
  // the configuration only; no TUN device, no route, no watching. 0 or 1
  // (the caller then runs Stop), undone by Stop.
  [[nodiscard]] int StartDnsOnly(const HostNetConfig& cfg, bool dns_proxy);
  // Puts the host back. Idempotent; does nothing to the files when this run
  // changed none of them.
  void Stop(bool restart_network_manager, bool dns_proxy);
  // The tunnel is down and reconnecting: for a full tunnel, puts the host
  // back like Stop but keeps its traffic blocked (unreachable routes that
  // out-rank the host's default routes, beside a host route to the server;
  // the LAN's own routes still win over them) until the next Start, which
  // lifts the block once the tunnel's routes are in, or the next Stop. For a
  // split tunnel, a plain Stop. Every held route is in the undo record.
  void Hold(bool restart_network_manager, bool dns_proxy);

  // The route table monitor thread (started once; later calls do nothing).
  [[nodiscard]] int StartMonitor();
  bool MonitorRunning() const { return monitor_running_.load(); }
  // Asks the monitor to restore the host and end the process. Safe to call
  // from a signal handler. When the monitor is not running (MonitorRunning()
  // false), the daemon's own signal path calls RestoreAndExit instead.
  void RequestStop();
  // Restores routes, DNS and hosts (a full Stop, under the lock), then runs
  // the end hook: _exit(0) unless a test replaced it. Not for signal handlers.
  void RestoreAndExit();

  // ---- monitor logic, reachable for tests --------------------------------
  // Walks one received netlink datagram (every length checked; truncated and
  // unknown messages are skipped). `now` is in whole seconds of the steady
  // clock.
  void HandleNetlink(const void* buf, std::size_t len, std::int64_t now);
  // Runs the pending actions that are due at `now`; true when a reconnect
  // was asked for.
  bool RunPending(std::int64_t now);
  // Re-applies the routes after the physical interface got its address back.
  void ReconfigureRoutes();

  // ---- state, for tests ------------------------------------------------
  struct State {
    bool active = false;
    int tun_fd = -1;
    RouteTable added_routes, restore_routes, protected_routes, held_routes;
    RouteEntry server_route;
    InterfaceInfo local_if;
    bool reconnect_pending = false, reconfigure_pending = false;
  };
  State Snapshot() const;

 private:
  // All below run with mu_ held.
  int ConfigRouteTable();
  void RestoreRouteTable();
  void ResetRouteState();
  void ClearTunIpv6Routes();
  int SetServerRouteByIp();
  int GetInterfaceInfo();
  void AddExcludeRoutes();
  void AddIncludeRoutes();
  void AddFullTunnelRoutes();
  void AddIpv6Block();
  // The routes that keep a full tunnel's traffic blocked while it is down.
  RouteTable HoldRoutes() const;
  // The host route to the VPN server by the way the host reached it.
  RouteEntry ServerHostRoute() const;
  // Deletes the held routes (the tunnel is back, or the connection ended).
  void ReleaseHeld();
  // Leaves the held routes out of a table read from the kernel, so that the
  // set-up neither deletes nor records them.
  void DropHeld(RouteTable& t) const;
  int AddGatewayRoute();
  int AddServerRouteToRT();
  int AddLocalDNSRoute();
  int AddLocalAccessRoute();
  void DeleteNetworkRoutes(std::uint32_t network, std::uint32_t mask);
  void DeleteNetworkRoutes6(const std::string& network);
  void RecordRestore(const RouteEntry& e);
  // Writes the undo record of the current route changes (or removes it when
  // there are none).
  void SaveRouteUndo();
  void RecordRestore6(const Route6Entry& e);
  int StartLocked(const HostNetConfig& cfg, int tun_fd, const char* tun_name, bool dns_proxy, bool routes = true);
  void StopLocked(bool restart_network_manager, bool dns_proxy, bool keep_held = false);

  // Runs on the monitor thread, which owns the netlink socket.
  void MonitorLoop(Corvane::IPC::UniqueFd nl_fd);
  void OnAddressEvent(const struct nlmsghdr* msg, std::int64_t now);
  void ScheduleReconfigure(std::int64_t now);
  void EnableReconnect(std::int64_t now);

  mutable std::mutex mu_;
  HostPaths paths_;
  SessionOps ops_;
  std::function<void()> end_hook_;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> events_enabled_{false};
  std::atomic<bool> monitor_running_{false};
  std::atomic<bool> quit_monitor_{false};  // destruction: end the thread, restore nothing
  std::atomic<bool> reconfigure_pending_{false};
  std::atomic<std::int64_t> reconfigure_since_{0};
  std::atomic<bool> reconnect_pending_{false};
  std::atomic<std::int64_t> reconnect_since_{0};
  int wake_pipe_[2] = {-1, -1};
  std::mutex monitor_start_mu_;

  // Route state (mu_).
  bool configured_ = false;  // a Start ran since the last Stop
  bool dns_touched_ = false;
  bool dns_proxy_ = false;
  pid_t dns_proxy_pid_ = -1;
  int tun_fd_ = -1;
  HostNetConfig cfg_;
  std::string tun_name_;
  RouteTable initial_routes_, restore_routes_, protected_routes_, added_routes_;
  RouteTable held_routes_;  // the block of a reconnecting full tunnel (Hold)
  RouteEntry server_route_;
  Route6Entry server_route6_;
  InterfaceInfo local_if_;
  std::uint32_t server_ipv4_ = 0;
  std::string server_ipv6_;
  bool reconfigured_ = false;
};

// Steady clock in whole seconds.
std::int64_t MonotonicSeconds();
