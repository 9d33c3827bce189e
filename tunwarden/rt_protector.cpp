// The route protector: routes, DNS and hosts set up for a tunnel, kept in
// place while it runs, and put back when it ends.
#include "rt_protector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host_command.h"
#include "log.h"
#include "text_util.h"
#include "unique_fd.h"

namespace {

constexpr std::uint32_t kTunPeer = 0x01010101;  // 1.1.1.1, same in both byte orders
const std::uint32_t kLoopbackNet = htonl(0x7f000000);
const std::uint32_t kLinkLocalNet = htonl(0xa9fe0000);
constexpr std::uint32_t kHostMask = 0xffffffff;
constexpr std::uint32_t kIpv6DefaultMetric = 1024;

// The route identity used for the restore list. Flags are left out, so the same route listed with
// other flags is recorded once.
bool SameRoute(const RouteEntry& a, const RouteEntry& b) {
  return a.dest == b.dest && a.mask == b.mask && a.gateway == b.gateway && a.metric == b.metric &&
         velmora::field_view(a.iface) == velmora::field_view(b.iface);
}

// Same as SameRoute, with the prefix length standing in for the mask; the mask text is not
// compared.
bool SameRoute6(const Route6Entry& a, const Route6Entry& b) {
  return velmora::field_view(a.dest) == velmora::field_view(b.dest) && a.prefix_len == b.prefix_len &&
         velmora::field_view(a.next_hop) == velmora::field_view(b.next_hop) && a.metric == b.metric &&
         velmora::field_view(a.iface) == velmora::field_view(b.iface);
}

// False for an empty, unparsable or all-zero next hop.
bool HasNextHop6(const Route6Entry& e) {
  std::string nh;
  return NormalizeIpv6(velmora::field_view(e.next_hop), nh) && nh != "::";
}

// The longest-prefix route to `addr` among those on `dev` (lower metric on
// equal masks); false when none covers it.
bool BestRouteOnDev(const RouteTable& t, std::uint32_t addr, std::string_view dev, RouteEntry* out) {
  const RouteEntry* best = nullptr;
  for (const auto& e : t.ipv4_routes) {
    if (((e.dest ^ addr) & e.mask) != 0 || (e.flags & kRtfReject) || velmora::field_view(e.iface) != dev) continue;
    // Masks are compared in host order, so a longer prefix is the larger number: /24 is
    // 0xffffff00, above /16 at 0xffff0000.
    if (!best || ntohl(e.mask) > ntohl(best->mask) || (e.mask == best->mask && e.metric < best->metric)) best = &e;
  }
  if (!best) return false;
  *out = *best;
  return true;
}

}  // namespace

namespace hostnet_detail {

// Both fields are cleared first, so an invalid pair leaves the tunnel without IPv6 rather than
// half set. An empty address is valid and means no IPv6. The mask must also be contiguous.
bool SetClientIpv6(HostNetConfig& out, std::string_view addr, std::string_view mask) {
  out.client_ipv6.clear();
  out.client_ipv6_mask.clear();
  if (addr.empty()) return true;
  std::string a, m;
  if (!NormalizeIpv6(addr, a) || !NormalizeIpv6(mask, m) || Ipv6MaskPrefix(m) < 0) {
    LOGW("client ipv6 address or mask is not valid; ipv6 left out.\n");
    return false;
  }
  out.client_ipv6 = a;
  out.client_ipv6_mask = m;
  return true;
}

// Stores normalized texts. Whether the mask is contiguous is tested only where a prefix length is
// taken from it.
bool AddNet6(std::vector<HostNetConfig::Net6>& list, std::string_view network, std::string_view mask) {
  std::string n, m;
  if (!NormalizeIpv6(network, n) || !NormalizeIpv6(mask, m)) {
    LOGW("ipv6 network entry is not valid; left out.\n");
    return false;
  }
  list.push_back({n, m});
  return true;
}

bool AddDns6(HostNetConfig& out, std::string_view server) {
  std::string s;
  if (!NormalizeIpv6(server, s)) {
    LOGW("ipv6 dns server is not valid; left out.\n");
    return false;
  }
  out.dns6.push_back(s);
  return true;
}

bool AddHost6(HostNetConfig& out, std::string_view addr, std::string_view name) {
  std::string a;
  if (!NormalizeIpv6(addr, a)) {
    LOGW("ipv6 host map address is not valid; left out.\n");
    return false;
  }
  out.hosts6.push_back({a, std::string(name)});
  return true;
}

}  // namespace hostnet_detail

// Whole seconds of the steady clock, so wall-clock changes do not affect it. Truncation means a
// difference of 1 can span from just over 0 to just under 2 real seconds.
std::int64_t MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

RTProtector::State RTProtector::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  State s;
  s.active = events_enabled_.load();
  s.tun_fd = tun_fd_;
  s.added_routes = added_routes_;
  s.restore_routes = restore_routes_;
  s.protected_routes = protected_routes_;
  s.held_routes = held_routes_;
  s.server_route = server_route_;
  s.local_if = local_if_;
  s.reconnect_pending = reconnect_pending_.load();
  s.reconfigure_pending = reconfigure_pending_.load();
  return s;
}

void RTProtector::SetPaths(const HostPaths& paths) {
  std::lock_guard<std::mutex> lk(mu_);
  paths_ = paths;
}

void RTProtector::SetSessionOps(SessionOps ops) {
  std::lock_guard<std::mutex> lk(mu_);
  ops_ = std::move(ops);
}

void RTProtector::SetEndHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  end_hook_ = std::move(hook);
}

int RTProtector::Start(const HostNetConfig& cfg, int tun_fd, const char* tun_name, bool dns_proxy) {
  std::lock_guard<std::mutex> lk(mu_);
  return StartLocked(cfg, tun_fd, tun_name, dns_proxy);
}

// A second start undoes the first. When both starts carry the same descriptor, it is taken out of
// tun_fd_ so the stop does not close it. configured_ is set before any check can fail, so a stop
// after a failed start still undoes what was done. Events are enabled only at the end, so the
// monitor ignores a failed start.
int RTProtector::StartLocked(const HostNetConfig& cfg, int tun_fd, const char* tun_name, bool dns_proxy) {
  if (configured_) {
    // A start without a stop: undo the previous set-up first, keeping the
    // descriptor when it is the same one.
    LOGW("route protector started twice; restoring the previous set-up first.\n");
    if (tun_fd_ == tun_fd) tun_fd_ = -1;
    StopLocked(false, dns_proxy_);
  }
  // From here the descriptor is ours: Stop closes it whatever happens below.
  tun_fd_ = tun_fd;
  configured_ = true;
  server_ipv4_ = cfg.server_ipv4;
  server_ipv6_.clear();
  if (server_ipv4_ == 0) {
    if (!NormalizeIpv6(cfg.server_ipv6, server_ipv6_)) {
      LOGE("get vpn server ipv6 failed.\n");
      return 1;
    }
  }
  cfg_ = cfg;
  // A name that IsValidIfName rejects is kept as empty, and ClearTunIpv6Routes then does nothing.
  tun_name_ = IsValidIfName(velmora::sv(tun_name)) ? tun_name : "";
  if (!cfg_.client_ipv6.empty()) ClearTunIpv6Routes();
  ConfigRouteTable();
  // The tunnel's routes are in: the block of the reconnection goes.
  ReleaseHeld();
  // Set before ConfigDNS, so a DNS set-up that fails part-way is still put back by the stop.
  dns_touched_ = true;
  dns_proxy_ = dns_proxy;
  if (ConfigDNS(cfg_, dns_proxy, paths_, &dns_proxy_pid_) != 0) return 1;
  events_enabled_ = true;
  return 0;
}

void RTProtector::Stop(bool restart_network_manager, bool dns_proxy) {
  std::lock_guard<std::mutex> lk(mu_);
  StopLocked(restart_network_manager, dns_proxy);
}

// Only a configured full tunnel is held; anything else is a plain stop. Of the block, only the
// routes the kernel accepted are recorded. The undo record is written before the stop, so a crash
// in between still removes them. The next StartLocked lifts the block once the new tunnel routes
// are in.
void RTProtector::Hold(bool restart_network_manager, bool dns_proxy) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!configured_ || !cfg_.full_tunnel) {
    StopLocked(restart_network_manager, dns_proxy);
    return;
  }
  // The block goes in before the host's routes come back, so that nothing
  // passes in between; its own metric keeps it apart from the tunnel's routes
  // that the stop deletes.
  const RouteTable hold = HoldRoutes();
  for (const auto& r : hold.ipv4_routes)
    if (AddRoute(r) == 0) held_routes_.ipv4_routes.push_back(r);
  for (const auto& r : hold.ipv6_routes)
    if (AddRoute6(r) == 0) held_routes_.ipv6_routes.push_back(r);
  SaveRouteUndo();
  StopLocked(restart_network_manager, dns_proxy, true);
  LOGI("full tunnel is reconnecting: traffic blocked until it is back (%zu routes).\n",
       held_routes_.ipv4_routes.size() + held_routes_.ipv6_routes.size());
}

namespace {
// The held routes' own metric: they stand beside the same routes of the
// next set-up and are deleted without touching those.
constexpr std::uint32_t kHoldMetric = 7;
}  // namespace

// A /32 to the server through the interface and router of the route found to it at set-up. With no
// router, the route is on-link and carries no gateway flag.
RouteEntry RTProtector::ServerHostRoute() const {
  RouteEntry r;
  r.dest = server_ipv4_;
  r.mask = kHostMask;
  r.flags = kRtfHost;
  std::memcpy(r.iface, server_route_.iface, sizeof r.iface);
  if (server_route_.gateway != 0) {
    r.gateway = server_route_.gateway;
    r.flags |= kRtfGateway;
  }
  return r;
}

RouteTable RTProtector::HoldRoutes() const {
  RouteTable t;
  if (server_ipv4_ != 0 && server_route_.iface[0] != '\0') {
    RouteEntry r = ServerHostRoute();
    r.metric = kHoldMetric;
    t.ipv4_routes.push_back(r);
  }
  if (server_ipv4_ == 0 && server_route6_.iface[0] != '\0') {
    Route6Entry r;
    velmora::copy_field(r.dest, server_ipv6_);
    r.prefix_len = 128;
    std::memcpy(r.iface, server_route6_.iface, sizeof r.iface);
    if (HasNextHop6(server_route6_)) std::memcpy(r.next_hop, server_route6_.next_hop, sizeof r.next_hop);
    r.metric = kHoldMetric;
    t.ipv6_routes.push_back(r);
  }
  for (std::uint32_t half : {0u, htonl(0x80000000u)}) {
    RouteEntry r;
    r.dest = half;
    r.mask = htonl(0x80000000u);
    r.flags = kRtfReject;
    r.metric = kHoldMetric;
    t.ipv4_routes.push_back(r);
  }
  for (const char* half : {"::", "8000::"}) {
    Route6Entry r;
    velmora::copy_field(r.dest, half);
    r.prefix_len = 1;
    r.flags = kRtfReject;
    r.metric = kHoldMetric;
    t.ipv6_routes.push_back(r);
  }
  return t;
}

// The record is rewritten at once so it no longer lists the deleted block.
void RTProtector::ReleaseHeld() {
  if (held_routes_.Empty()) return;
  LOGI("tunnel routes are back: the block of the reconnection is lifted.\n");
  DeleteAllRoutes(held_routes_);
  held_routes_.Clear();
  SaveRouteUndo();
}

// Matches on destination, mask or prefix length, and metric only, ignoring gateway and interface.
// This keeps a held route from being taken as the route to the server, deleted and recorded as a
// host route, or counted as present.
void RTProtector::DropHeld(RouteTable& t) const {
  if (held_routes_.Empty()) return;
  std::erase_if(t.ipv4_routes, [&](const RouteEntry& e) {
    for (const auto& h : held_routes_.ipv4_routes)
      if (e.dest == h.dest && e.mask == h.mask && e.metric == h.metric) return true;
    return false;
  });
  std::erase_if(t.ipv6_routes, [&](const Route6Entry& e) {
    for (const auto& h : held_routes_.ipv6_routes)
      if (velmora::field_view(e.dest) == velmora::field_view(h.dest) && e.prefix_len == h.prefix_len &&
          e.metric == h.metric)
        return true;
    return false;
  });
}

// Held routes go first, unless Hold keeps them. Events are then turned off so the monitor stops
// acting, and routes are removed while the TUN device still exists. After that come the
// descriptor, DNS and hosts, and the proxy and its files. The state is reset last, so a second
// stop repeats only the unconditional steps.
void RTProtector::StopLocked(bool restart_network_manager, bool dns_proxy, bool keep_held) {
  if (!keep_held) ReleaseHeld();
  events_enabled_ = false;
  reconnect_pending_ = false;
  reconnect_since_ = 0;
  reconfigure_pending_ = false;
  reconfigure_since_ = 0;
  // Routes first, while the TUN device still exists: the tunnel routes are
  // then deleted by us rather than vanishing with the device.
  if (configured_) RestoreRouteTable();
  if (tun_fd_ != -1) {
    close(tun_fd_);
    tun_fd_ = -1;
  }
  if (dns_touched_) {
    // Each logs what it could not put back; the rest of the stop goes on.
    (void)RestoreDNS(paths_);
    (void)RestoreHosts(paths_);
  }
  // A pid of 1 or below is never stopped; -1 stands for none.
  if (dns_proxy_pid_ > 1) {
    LOGI("Restore DNS: kill the varlodnsproxy pid:%d\n", static_cast<int>(dns_proxy_pid_));
    StopChild(dns_proxy_pid_);
    dns_proxy_pid_ = -1;
  }
  // The proxy's files are removed when the caller asks or when this set-up started with the proxy.
  if (dns_proxy || (dns_touched_ && dns_proxy_)) {
    unlink(paths_.proxy_dns.c_str());
    unlink(paths_.proxy_hostmap.c_str());
  }
  if (restart_network_manager) {
    CommandLine nm("/bin/systemctl");
    nm.Args({"restart", "NetworkManager"});
    if (!RunCommandOk(nm)) LOGE("start Network Manager failed.\n");
  }
  configured_ = false;
  dns_touched_ = false;
  dns_proxy_ = false;
  cfg_ = HostNetConfig();
  tun_name_.clear();
}

// ---- route set-up ------------------------------------------------------

int RTProtector::ConfigRouteTable() {
  LOGI("config route table start...\n");
  // Each pass works from a fresh snapshot, taken before anything is changed.
  initial_routes_.Clear();
  // Unreadable (logged): the set-up goes on from an empty table.
  (void)ReadRouteTable(initial_routes_);
  DropHeld(initial_routes_);
  // The server route comes first, because the interface info and the exclude, gateway, server and
  // DNS routes all start from server_route_ or local_if_. Exclude routes come before the include
  // and full-tunnel routes, which skip anything in protected_routes_.
  if (SetServerRouteByIp() != 0) LOGE("route to vpn server is not found.\n");
  if (GetInterfaceInfo() != 0) LOGE("get interface information failed.\n");
  LOGI("exclude routes are set as below:\n");
  AddExcludeRoutes();
  LOGI("include routes are set as below:\n");
  if (!cfg_.full_tunnel) AddIncludeRoutes();
  else AddFullTunnelRoutes();
  if (server_route_.gateway != 0 || HasNextHop6(server_route6_)) {
    LOGI("start AddGatewayRoute:\n");
    AddGatewayRoute();
  }
  LOGI("start AddServerRouteToRT:\n");
  AddServerRouteToRT();
  LOGI("start AddLocalDNSRoute:\n");
  AddLocalDNSRoute();
  // Runs after the full tunnel has deleted the host's subnet route, so it can put that route back.
  if (cfg_.full_tunnel && (cfg_.resource_group_flag & kResourceGroupClientSubnet)) AddLocalAccessRoute();
  SaveRouteUndo();
  return 0;
}

// Both are reset first, so a failed lookup leaves an empty interface name, which later steps test.
int RTProtector::SetServerRouteByIp() {
  server_route_ = RouteEntry();
  server_route6_ = Route6Entry();
  if (server_ipv4_ != 0) {
    LOGI("SetServerRouteByIp V4.\n");
    return LookupRoute(initial_routes_, server_ipv4_, &server_route_);
  }
  LOGI("SetServerRouteByIp V6.\n");
  return LookupRoute6(initial_routes_, server_ipv6_, &server_route6_);
}

int RTProtector::GetInterfaceInfo() {
  local_if_ = InterfaceInfo();
  std::string_view name =
      server_ipv4_ != 0 ? velmora::field_view(server_route_.iface) : velmora::field_view(server_route6_.iface);
  if (name.empty()) return 1;
  return FillInterfaceInfo(name, local_if_);
}

// Skips a route already recorded, so each route is put back at most once.
void RTProtector::RecordRestore(const RouteEntry& e) {
  for (const auto& r : restore_routes_.ipv4_routes)
    if (SameRoute(r, e)) return;
  restore_routes_.ipv4_routes.push_back(e);
}

void RTProtector::RecordRestore6(const Route6Entry& e) {
  for (const auto& r : restore_routes_.ipv6_routes)
    if (SameRoute6(r, e)) return;
  restore_routes_.ipv6_routes.push_back(e);
}

// Each excluded network gets a route copied from the host's route covering it on the local
// interface. A network already routed exactly so is not added, and so is not deleted at the stop,
// but it is still listed as protected. Network or mask 0 would be the default route and is
// refused.
void RTProtector::AddExcludeRoutes() {
  if (cfg_.exclude4.empty() && cfg_.exclude6.empty()) return;
  RouteTable current;
  // Gives up only when the read failed and left no IPv4 routes.
  if (ReadRouteTable(current) != 0 && current.ipv4_routes.empty()) return;
  std::string_view phys = velmora::field_view(local_if_.name);
  for (const auto& n : cfg_.exclude4) {
    if (n.network == 0 || n.mask == 0) {
      LOGW("invalid vpn zone, ip [%s], netmask [%s]\n", Ipv4Text(n.network).c_str(), Ipv4Text(n.mask).c_str());
      continue;
    }
    bool present = FindRoute(current, n.network, n.mask) == 0;
    if (present) LOGI("exclude network has been found in current route table.\n");
    RouteEntry cov;
    // With no covering route on the local interface, the network is neither added nor protected.
    if (FindRouteByDev(initial_routes_, n.network, phys, &cov) != 0) continue;
    RouteEntry r;
    r.dest = n.network & n.mask;
    r.mask = n.mask;
    if (n.mask == kHostMask) r.flags |= kRtfHost;
    if (cov.gateway != 0) {
      r.gateway = cov.gateway;
      r.flags |= kRtfGateway;
    }
    std::memcpy(r.iface, cov.iface, sizeof r.iface);
    if (!present && AddRoute(r) == 0) added_routes_.ipv4_routes.push_back(r);
    protected_routes_.ipv4_routes.push_back(r);
  }
  for (const auto& n : cfg_.exclude6) {
    if (n.network == "::" || n.mask == "::" || n.network.empty() || n.mask.empty()) {
      LOGW("invalid vpn zone, ipv6: %s, netmask: %s\n", n.network.c_str(), n.mask.c_str());
      continue;
    }
    // Returns -1 for a mask with holes, which then counts as invalid through the empty network.
    int prefix = Ipv6MaskPrefix(n.mask);
    std::string net = prefix < 0 ? std::string() : Ipv6Network(n.network, static_cast<std::uint32_t>(prefix));
    if (net.empty()) {
      LOGW("invalid vpn zone, ipv6: %s, netmask: %s\n", n.network.c_str(), n.mask.c_str());
      continue;
    }
    bool present = FindRoute6(current, n.network, n.mask) == 0;
    if (present) LOGI("exclude network has been found in current ipv6 route table.\n");
    Route6Entry cov;
    if (FindRoute6ByDev(initial_routes_, n.network, phys, &cov) != 0) {
      LOGI("can't find the route in current route table ipv6\n");
      continue;
    }
    Route6Entry r;
    velmora::copy_field(r.dest, net);
    r.prefix_len = static_cast<std::uint32_t>(prefix);
    if (HasNextHop6(cov)) std::memcpy(r.next_hop, cov.next_hop, sizeof r.next_hop);
    std::memcpy(r.iface, cov.iface, sizeof r.iface);
    if (!present && AddRoute6(r) == 0) added_routes_.ipv6_routes.push_back(r);
    protected_routes_.ipv6_routes.push_back(r);
  }
}

void RTProtector::DeleteNetworkRoutes(std::uint32_t network, std::uint32_t mask) {
  if (network == 0) {
    LOGE("subnet route entry is invalid.\n");
    return;
  }
  for (const auto& r : initial_routes_.ipv4_routes) {
    if (r.dest == kTunPeer || r.dest == kLoopbackNet || r.dest == kLinkLocalNet) continue;
    if ((r.dest & mask) != network) continue;
    if (velmora::field_view(r.iface) == tun_name_) continue;
    if (DelRoute(r) == 0) RecordRestore(r);
  }
}

// A route matches when its destination, cut to its own prefix length, gives the network text. For
// 2001:db8::, the route 2001:db8::/48 matches but 2001:db8:1::/48 does not.
void RTProtector::DeleteNetworkRoutes6(const std::string& network) {
  if (network == "::") {
    LOGE("ipv6 subnet route entry is invalid.\n");
    return;
  }
  for (const auto& r : initial_routes_.ipv6_routes) {
    if (velmora::field_view(r.iface) == tun_name_ || IsKernelRoute6(r)) continue;
    if (Ipv6Network(velmora::field_view(r.dest), r.prefix_len) != network) continue;
    if (DelRoute6(r) == 0) RecordRestore6(r);
  }
}

void RTProtector::AddIncludeRoutes() {
  for (const auto& n : cfg_.include4) {
    if (n.network == 0) continue;
    if (FindRoute(protected_routes_, n.network, n.mask) == 0) continue;
    std::uint32_t net = n.network & n.mask;
    DeleteNetworkRoutes(net, n.mask);
    RouteEntry r;
    r.dest = net;
    r.mask = n.mask;
    r.gateway = kTunPeer;
    r.flags = kRtfGateway;
    if (AddRoute(r) == 0) added_routes_.ipv4_routes.push_back(r);
  }
  for (const auto& n : cfg_.include6) {
    int prefix = Ipv6MaskPrefix(n.mask);
    std::string net = prefix < 0 ? std::string() : Ipv6Network(n.network, static_cast<std::uint32_t>(prefix));
    if (net.empty() || net == "::") continue;
    if (FindRoute6(protected_routes_, n.network, n.mask) == 0) continue;
    DeleteNetworkRoutes6(net);
    Route6Entry r;
    velmora::copy_field(r.dest, net);
    r.prefix_len = static_cast<std::uint32_t>(prefix);
    velmora::copy_field(r.iface, tun_name_);
    if (AddRoute6(r) == 0) added_routes_.ipv6_routes.push_back(r);
  }
}

// For each family the tunnel carries, deletes every host route except these: loopback, link-local,
// the tunnel peer, the tunnel's own routes, the client's IPv6 address, kernel IPv6 routes, and
// destinations protected_routes_ has a route for. It then adds a default route into the tunnel. A
// tunnel without IPv6 gets the IPv6 block instead.
void RTProtector::AddFullTunnelRoutes() {
  if (cfg_.client_ipv4 != 0) {
    for (const auto& r : initial_routes_.ipv4_routes) {
      if (r.dest == kLoopbackNet) continue;
      std::uint32_t net = r.dest & r.mask;
      if (net == kTunPeer || net == kLinkLocalNet) continue;
      if (velmora::field_view(r.iface) == tun_name_) continue;
      if (LookupRoute(protected_routes_, r.dest, nullptr) == 0) continue;
      if (DelRoute(r) == 0) RecordRestore(r);
    }
  }
  if (!cfg_.client_ipv6.empty()) {
    for (const auto& r : initial_routes_.ipv6_routes) {
      if (velmora::field_view(r.dest) == cfg_.client_ipv6) continue;
      if (velmora::field_view(r.iface) == tun_name_ || IsKernelRoute6(r)) continue;
      if (LookupRoute6(protected_routes_, velmora::field_view(r.dest), nullptr) == 0) continue;
      if (DelRoute6(r) == 0) RecordRestore6(r);
    }
  }
  if (cfg_.client_ipv4 != 0) {
    // dest and mask stay 0, making this the default route through 1.1.1.1.
    RouteEntry d;
    d.gateway = kTunPeer;
    d.flags = kRtfGateway;
    if (AddRoute(d) == 0) added_routes_.ipv4_routes.push_back(d);
  }
  if (!cfg_.client_ipv6.empty()) {
    Route6Entry d;
    velmora::copy_field(d.dest, "::");
    velmora::copy_field(d.iface, tun_name_);
    if (AddRoute6(d) == 0) added_routes_.ipv6_routes.push_back(d);
  } else {
    AddIpv6Block();
  }
}

void RTProtector::AddIpv6Block() {
  // A full tunnel without IPv6 inside it: the host's IPv6 default route would
  // carry every IPv6 connection past the tunnel. Two unreachable halves of the
  // address space out-rank any default route, so applications fail at once
  // and fall back to IPv4; every longer prefix (link-local, the LAN's own
  // prefixes, excluded networks, the server's host route) still wins over
  // them.
  LOGI("full tunnel without ipv6: ipv6 outside the local links is blocked.\n");
  for (const char* half : {"::", "8000::"}) {
    Route6Entry r;
    velmora::copy_field(r.dest, half);
    r.prefix_len = 1;
    r.flags = kRtfReject;
    // The kernel's default metric, named: a delete without one would take
    // the first route of the prefix, which may be a held one (Hold).
    r.metric = kIpv6DefaultMetric;
    if (AddRoute6(r) == 0) added_routes_.ipv6_routes.push_back(r);
  }
}

// A host route to the server route's router on the same interface, called only when that route has
// a router. The family follows the server address.
int RTProtector::AddGatewayRoute() {
  if (server_ipv4_ == 0) {
    LOGI("add gateway of server route to table V6:\n");
    Route6Entry r;
    std::memcpy(r.dest, server_route6_.next_hop, sizeof r.dest);
    r.prefix_len = 128;
    std::memcpy(r.iface, server_route6_.iface, sizeof r.iface);
    if (AddRoute6(r) != 0) return 1;
    added_routes_.ipv6_routes.push_back(r);
    return 0;
  }
  LOGI("add gateway of server route to table V4:\n");
  RouteEntry r;
  r.dest = server_route_.gateway;
  r.mask = kHostMask;
  r.flags = kRtfHost;
  std::memcpy(r.iface, server_route_.iface, sizeof r.iface);
  if (AddRoute(r) != 0) return 1;
  added_routes_.ipv4_routes.push_back(r);
  return 0;
}

int RTProtector::AddServerRouteToRT() {
  LOGI("add server route to table:\n");
  // Recorded only when the add happened: a host route that already existed
  // stays the host's and is not deleted by the restore.
  if (server_ipv4_ == 0) {
    if (server_route6_.iface[0] == '\0') return 1;
    Route6Entry r;
    velmora::copy_field(r.dest, server_ipv6_);
    r.prefix_len = 128;
    std::memcpy(r.iface, server_route6_.iface, sizeof r.iface);
    if (HasNextHop6(server_route6_)) std::memcpy(r.next_hop, server_route6_.next_hop, sizeof r.next_hop);
    if (AddRoute6(r) != 0) return 1;
    added_routes_.ipv6_routes.push_back(r);
    return 0;
  }
  if (server_route_.iface[0] == '\0') return 1;
  RouteEntry r = ServerHostRoute();
  if (AddRoute(r) != 0) return 1;
  added_routes_.ipv4_routes.push_back(r);
  return 0;
}

// Takes up to three candidates from each of three sources. resize pads with empty strings or cuts,
// so nine are always looked at. Skipped: empty, loopback, unparsable and zero addresses; the
// tunnel's own DNS servers; and servers with a host route in the kernel's table or among those
// just added, which also drops duplicates. A failed add sets the result, but the rest are still
// tried.
int RTProtector::AddLocalDNSRoute() {
  RouteTable current;
  bool have_current = ReadRouteTable(current) == 0;
  LOGI("add local dns route to table:\n");
  std::vector<std::string> cands = GetLocalDNS(paths_);
  cands.resize(3);
  auto list = GetLocalDNSbyNMCLIShow(paths_.nmcli_list);
  list.resize(3);
  auto show = GetLocalDNSbyNMCLIShow(paths_.nmcli_show);
  show.resize(3);
  LOGI("GetDNSFrom resolve.conf dns1:%s, dns2:%s, dns3:%s\n", cands[0].c_str(), cands[1].c_str(),
       cands[2].c_str());
  LOGI("GetDNSFrom nmcli dev list dns4:%s, dns5:%s, dns6:%s\n", list[0].c_str(), list[1].c_str(), list[2].c_str());
  LOGI("GetDNSFrom nmcli dev show dns7:%s, dns8:%s, dns9:%s\n", show[0].c_str(), show[1].c_str(), show[2].c_str());
  cands.insert(cands.end(), list.begin(), list.end());
  cands.insert(cands.end(), show.begin(), show.end());
  int result = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const std::string& c = cands[i];
    LOGD("start: number:%zu, len:%zu\n", i, c.size());
    std::uint32_t addr = 0;
    if (c.empty() || c.rfind("127.", 0) == 0 || !ParseIpv4(c, addr) || addr == 0) {
      LOGD("iNum failed for:%zu.\n", i);
      continue;
    }
    LOGI("local dns:%s\n", c.c_str());
    bool tunnel_dns = false;
    for (auto d : cfg_.dns4) tunnel_dns = tunnel_dns || d == addr;
    if (tunnel_dns) continue;  // reached through the tunnel
    LOGI("We will add route: %s\n", c.c_str());
    if ((have_current && FindRoute(current, addr, kHostMask) == 0) ||
        FindRoute(added_routes_, addr, kHostMask) == 0) {
      LOGI("local dns route has been found in current route table.\n");
      continue;
    }
    RouteEntry r;
    r.dest = addr;
    r.mask = kHostMask;
    r.flags = kRtfHost;
    // The most specific of the host's routes to it on the local interface:
    // a resolver on the directly connected subnet stays on-link instead of
    // going through the default router.
    RouteEntry cov;
    // Without such a route, the server route's interface and router are used. When the server
    // route has no interface either, the address is skipped.
    const RouteEntry& via =
        BestRouteOnDev(initial_routes_, addr, velmora::field_view(local_if_.name), &cov) ? cov : server_route_;
    if (via.iface[0] == '\0') continue;
    std::memcpy(r.iface, via.iface, sizeof r.iface);
    if (via.gateway != 0) {
      r.gateway = via.gateway;
      r.flags |= kRtfGateway;
    }
    if (AddRoute(r) != 0) {
      result = 1;  // the others are still tried
      continue;
    }
    added_routes_.ipv4_routes.push_back(r);
  }
  return result;
}

// Keeps the local subnet reachable under a full tunnel, in the family of the server address. If
// the full tunnel deleted the host's own on-link route of that subnet, that route is put back; if
// several match, the last one is used. Otherwise a route of ours is added and recorded with the
// routes to put back, not with the added ones, so the stop leaves it in place.
int RTProtector::AddLocalAccessRoute() {
  std::string_view name = velmora::field_view(local_if_.name);
  if (server_ipv4_ == 0) {
    std::string_view a6 = velmora::field_view(local_if_.ipv6);
    int prefix = Ipv6MaskPrefix(velmora::field_view(local_if_.ipv6_mask));
    if (a6.empty() || prefix < 0 || name.empty()) return 1;
    Route6Entry r;
    velmora::copy_field(r.dest, Ipv6Network(a6, static_cast<std::uint32_t>(prefix)));
    r.prefix_len = static_cast<std::uint32_t>(prefix);
    velmora::copy_field(r.iface, name);
    // The host's own route of that subnet, taken out by the full tunnel,
    // comes back as it was; without one a route of ours is added and kept.
    const Route6Entry* own = nullptr;
    for (const auto& e : restore_routes_.ipv6_routes)
      if (e.prefix_len == r.prefix_len && velmora::field_view(e.iface) == name &&
          Ipv6Network(velmora::field_view(e.dest), e.prefix_len) == velmora::field_view(r.dest) && !HasNextHop6(e))
        own = &e;
    const bool taken = own != nullptr;
    if ((taken ? PutBackRoute6(*own) : AddRoute6(r)) != 0) return 1;
    LOGD("add local access route succeeded.\n");
    if (!taken) {
      LOGI("no ipv6 route entry foound in original route table.\n");
      RecordRestore6(r);
    }
    return 0;
  }
  if (local_if_.ipv4 == 0 || name.empty()) return 1;  // no address: nothing to keep reachable
  RouteEntry r;
  r.dest = local_if_.ipv4 & local_if_.ipv4_mask;
  r.mask = local_if_.ipv4_mask;
  if (r.mask == kHostMask) r.flags = kRtfHost;
  velmora::copy_field(r.iface, name);
  const RouteEntry* own = nullptr;
  for (const auto& e : restore_routes_.ipv4_routes)
    if (e.dest == r.dest && e.mask == r.mask && velmora::field_view(e.iface) == name && !(e.flags & kRtfGateway))
      own = &e;
  const bool taken = own != nullptr;
  if ((taken ? PutBackRoute4(*own) : AddRoute(r)) != 0) return 1;
  LOGD("add local access route succeeded.\n");
  // Recorded only when no recorded route on the interface already covers the subnet.
  if (!taken && FindRouteByDev(restore_routes_, r.dest, name, nullptr) != 0) {
    LOGI("no route entry found in original route table.\n");
    RecordRestore(r);
  }
  return 0;
}

// After a reconfiguration it first waits one second. It then deletes every non-kernel IPv6 route
// on the tunnel device, from a fresh read of the table.
void RTProtector::ClearTunIpv6Routes() {
  if (reconfigured_) {
    reconfigured_ = false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  LOGD("clear the route entry auto generated by ipv6 tunnel:\n");
  if (tun_name_.empty()) return;
  RouteTable current;
  (void)ReadRouteTable(current);  // unreadable (logged): nothing to clear
  for (const auto& r : current.ipv6_routes)
    if (velmora::field_view(r.iface) == tun_name_ && !IsKernelRoute6(r)) (void)DelRoute6(r);  // logged
}

// Added routes go first. Then the current table is read and only the recorded host routes it lacks
// are put back, so a route the host re-created meanwhile is not added twice. The undo record is
// rewritten, and removed once all lists are empty.
void RTProtector::RestoreRouteTable() {
  protected_routes_.Clear();
  DeleteAllRoutes(added_routes_);
  added_routes_.Clear();
  RouteTable current;
  // Unreadable (logged): every saved route counts as missing and is added.
  (void)ReadRouteTable(current);
  DropHeld(current);  // a held route never stands in for one of the host's
  ReAddMissingRoutes(restore_routes_, current);
  restore_routes_.Clear();
  SaveRouteUndo();
  initial_routes_.Clear();
  server_route_ = RouteEntry();
  server_route6_ = Route6Entry();
  local_if_ = InterfaceInfo();
  server_ipv6_.clear();
}

void RTProtector::ResetRouteState() {
  // The routes deleted so far stay recorded: they are put back at the stop
  // unless the host has re-created them by then.
  initial_routes_.Clear();
  protected_routes_.Clear();
  DeleteAllRoutes(added_routes_);
  added_routes_.Clear();
  SaveRouteUndo();
  // Makes the next ClearTunIpv6Routes wait a second before it reads the table.
  reconfigured_ = true;
}

// ---- undo record -----------------------------------------------------------

namespace {

// Largest undo record read back at start: 1 << 20 bytes.
constexpr std::size_t kUndoRecordMax = 1 << 20;

}  // namespace

// An empty path turns the record off. With nothing to undo, the file is removed, so a later start
// finds nothing to act on.
void RTProtector::SaveRouteUndo() {
  if (paths_.route_undo.empty()) return;
  if (added_routes_.Empty() && restore_routes_.Empty() && held_routes_.Empty()) {
    unlink(paths_.route_undo.c_str());
    return;
  }
  // The held routes are undone like the added ones.
  RouteTable added = added_routes_;
  added.ipv4_routes.insert(added.ipv4_routes.end(), held_routes_.ipv4_routes.begin(),
                           held_routes_.ipv4_routes.end());
  added.ipv6_routes.insert(added.ipv6_routes.end(), held_routes_.ipv6_routes.begin(),
                           held_routes_.ipv6_routes.end());
  // Root's alone: the next start runs route commands from it.
  // A failed write is logged; the next start then has nothing to undo.
  (void)WriteTextFile(FormatRouteUndo(added, restore_routes_), paths_.route_undo, 0600);
}

// Undoes what an earlier run left in the record: its added routes are deleted, then the removed
// routes the table lacks are put back. A record that cannot be read or parsed is not acted on.
// Either way the file is removed, so each record is used at most once.
void RestoreRoutesAtStart(const HostPaths& paths) {
  if (paths.route_undo.empty()) return;
  std::string text;
  const OwnRecord got = ReadOwnRecord(paths.route_undo, kUndoRecordMax, text);
  if (got == OwnRecord::Missing) return;
  RouteTable added, removed;
  if (got != OwnRecord::Read || !ParseRouteUndo(text, added, removed)) {
    LOGE("route undo record %s is not usable, removed.\n", paths.route_undo.c_str());
  } else {
    LOGI("undoing the route changes of an earlier run: %zu added, %zu removed.\n",
         added.ipv4_routes.size() + added.ipv6_routes.size(),
         removed.ipv4_routes.size() + removed.ipv6_routes.size());
    // Routes through a TUN device that is gone have gone with it; deleting
    // them again fails harmlessly.
    DeleteAllRoutes(added);
    RouteTable current;
    // Unreadable (logged): every removed route counts as missing and is added.
    (void)ReadRouteTable(current);
    ReAddMissingRoutes(removed, current);
  }
  unlink(paths.route_undo.c_str());
}
