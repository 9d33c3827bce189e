// The route protector on a real (sandboxed) network: routes, DNS and hosts
// applied at Start, and the host exactly as before after Stop, a SIGTERM, or
// a SIGKILL followed by a daemon start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "hostnet_test_util.h"
#include "rt_protector.h"
#include "tun_device.h"
#include "unique_fd.h"

using namespace hostnet_test;

namespace {

// Builds the split-tunnel configuration most tests start from and then edit: two include networks,
// one of which is also the only exclude network, two tunnel DNS servers, a comma-separated search
// list and two host entries.
HostNetConfig SplitConfig() {
  HostNetConfig c;
  c.client_ipv4 = A("10.8.0.2");
  c.client_ipv4_mask = A("255.255.255.0");
  c.server_ipv4 = A("198.51.100.7");
  c.include4 = {{A("10.0.0.0"), A("255.0.0.0")}, {A("172.16.0.0"), A("255.240.0.0")}};
  c.exclude4 = {{A("172.16.0.0"), A("255.240.0.0")}};
  c.dns4 = {A("10.0.0.53"), A("10.0.0.54")};
  c.search_domain = "a.com,b.com";
  c.hosts4 = {{A("10.1.1.1"), "intranet"}, {A("0.0.0.7"), "10.0.0.53"}};
  return c;
}

// Opens a TUN device and configures it for cfg; fd stays -1 if either step fails, and a failed
// configuration closes the opened descriptor first. There is no destructor: the descriptor is
// handed to Start, and the tests expect the protector to close it.
struct Tun {
  char name[16] = {};
  int fd = -1;
  explicit Tun(const HostNetConfig& cfg) {
    // tun_open writes the device name into name, bounded by its size; the name is then passed to
    // Start and used in the expected route text.
    fd = tun_open(name, sizeof name);
    if (fd >= 0 && ConfigTunDevice(name, cfg) != 0) {
      close(fd);
      fd = -1;
    }
  }
};

// Substring test used on the text of route listings and files.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture for the tests that change the sandbox's routes and /etc files.
class Protector : public NetFixture {};

}  // namespace

TEST_F(Protector, SplitTunnelStartThenStopLeavesHostIdentical) {
  ASSERT_EQ(ShStatus("ip route add 10.0.0.0/16 dev eth0"), 0);
  // Baseline taken after the extra route, before any protector exists; the end of the test
  // compares against it.
  const std::string routes = RouteSnapshot();
  const std::string resolv = ReadAll("/etc/resolv.conf");
  const std::string hosts = ReadAll("/etc/hosts");

  HostNetConfig cfg = SplitConfig();
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);

  std::string now = Sh("ip -4 route show table main");
  std::string dev = tun.name;
  // The include network goes to the TUN device via 1.1.1.1.
  EXPECT_TRUE(Has(now, "10.0.0.0/8 via 1.1.1.1 dev " + dev)) << now;
  // The narrower host route inside the include is deleted while connected, not just shadowed.
  EXPECT_FALSE(Has(now, "10.0.0.0/16")) << now;
  // The include network equal to an exclude network stays on eth0.
  EXPECT_FALSE(Has(now, "172.16.0.0/12 via 1.1.1.1")) << now;
  EXPECT_TRUE(Has(now, "172.16.0.0/12 via 192.0.2.1 dev eth0")) << now;
  // The VPN server gets a host route via the physical gateway, so traffic to the server keeps
  // leaving by eth0 instead of entering the tunnel.
  EXPECT_TRUE(Has(now, "198.51.100.7 via 192.0.2.1 dev eth0")) << now;
  // The gateway itself gets an on-link host route on eth0.
  EXPECT_TRUE(Has(now, "192.0.2.1 dev eth0")) << now;
  // The host's own DNS server, on eth0's subnet: on-link, not via the router.
  EXPECT_TRUE(Has(now, "192.0.2.53 dev eth0")) << now;
  EXPECT_FALSE(Has(now, "192.0.2.53 via")) << now;
  // The commas in the search list become spaces, the tunnel servers come first, then the host's
  // own resolver under a comment line, then an ndots option.
  EXPECT_EQ(ReadAll("/etc/resolv.conf"),
            "search a.com b.com\nnameserver 10.0.0.53\nnameserver 10.0.0.54\n"
            "# host resolver\nnameserver 192.0.2.53\noptions ndots:1\n");
  // The host entry is prepended to the original hosts file, which follows unchanged.
  EXPECT_EQ(ReadAll("/etc/hosts"), "10.1.1.1\tintranet\n" + hosts);
  // The backup holds the exact original resolv.conf.
  EXPECT_EQ(ReadAll("/etc/resolv.conf.bak"), resolv);

  p.Stop(false, false);
  EXPECT_EQ(RouteSnapshot(), routes);
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
  EXPECT_EQ(ReadAll("/etc/hosts"), hosts);
  EXPECT_FALSE(PathExists("/etc/resolv.conf.bak"));
  EXPECT_FALSE(PathExists("/etc/hosts.bak"));
  EXPECT_EQ(fcntl(tun.fd, F_GETFD), -1);  // Stop closed the TUN descriptor
  // The TUN link no longer exists once Stop has closed its descriptor.
  EXPECT_NE(ShStatus("ip link show dev " + dev), 0);
  EXPECT_EQ(rec.Failed(), std::vector<std::string>{});

  // Stop again: nothing left to do, nothing changes.
  p.Stop(false, false);
  EXPECT_EQ(RouteSnapshot(), routes);
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
}

TEST_F(Protector, FullTunnelPutsBothDefaultRoutesBack) {
  ASSERT_EQ(ShStatus("ip route add default via 192.0.2.2 metric 600"), 0);
  const std::string routes = NormalizedRoutes();
  HostNetConfig cfg = SplitConfig();
  cfg.full_tunnel = true;
  cfg.resource_group_flag = kResourceGroupClientSubnet;
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);

  std::string dev = tun.name;
  // Exactly one IPv4 default route remains, via the tunnel; the trailing space is part of ip's
  // output.
  EXPECT_EQ(Sh("ip -4 route show default"), "default via 1.1.1.1 dev " + dev + " \n");
  std::string now = Sh("ip -4 route show table main");
  EXPECT_TRUE(Has(now, "198.51.100.7 via 192.0.2.1 dev eth0")) << now;
  EXPECT_TRUE(Has(now, "192.0.2.0/24 dev eth0")) << now;  // client subnet kept reachable

  p.Stop(false, false);
  EXPECT_EQ(NormalizedRoutes(), routes);
  EXPECT_EQ(rec.Failed(), std::vector<std::string>{});
  std::string defaults = Sh("ip -4 route show default");
  // After Stop both original defaults are back on eth0 with their original metrics.
  EXPECT_TRUE(Has(defaults, "default via 192.0.2.1 dev eth0 metric 100")) << defaults;
  EXPECT_TRUE(Has(defaults, "default via 192.0.2.2 dev eth0 metric 600")) << defaults;
}

// The server and gateway host routes that Start would add already exist; since the snapshot after
// Stop must match, Stop may not delete routes the host had before Start.
TEST_F(Protector, HostRoutesThatAlreadyExistedAreKept) {
  ASSERT_EQ(ShStatus("ip route add 198.51.100.7 via 192.0.2.1 dev eth0"), 0);
  ASSERT_EQ(ShStatus("ip route add 192.0.2.1 dev eth0"), 0);
  const std::string routes = RouteSnapshot();
  HostNetConfig cfg = SplitConfig();
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);
  p.Stop(false, false);
  EXPECT_EQ(RouteSnapshot(), routes);
}

// Stop on a protector that never started: a planted resolv.conf.bak must neither be copied over
// resolv.conf nor deleted.
TEST_F(Protector, StopWhenIdleLeavesFilesAlone) {
  WriteAll("/etc/resolv.conf.bak", "nameserver 203.0.113.1\n");
  const std::string resolv = ReadAll("/etc/resolv.conf");
  RecordingRunner rec;
  rec.Install();
  RTProtector p;
  p.Stop(false, false);
  p.Stop(true, true);  // also with the switches on
  // Across both Stop calls the only command run is the NetworkManager restart, which comes from
  // the call with both flags on.
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"/bin/systemctl restart NetworkManager"});
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
  EXPECT_TRUE(PathExists("/etc/resolv.conf.bak"));
}

TEST_F(Protector, FailedStartIsUndoneByStop) {
  const std::string routes = RouteSnapshot();
  const std::string resolv = ReadAll("/etc/resolv.conf");
  // resolv.conf.varlo cannot be created: the DNS set-up fails.
  ASSERT_EQ(ShStatus("mkdir -p /etc/resolv.conf.varlo/x"), 0);
  HostNetConfig cfg = SplitConfig();
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RTProtector p;
  // Start reports the DNS failure with 1; Stop alone must then bring routes and resolv.conf back
  // to the baseline, leave no backup and close the descriptor.
  EXPECT_EQ(p.Start(cfg, tun.fd, tun.name, false), 1);
  p.Stop(false, false);
  EXPECT_EQ(RouteSnapshot(), routes);
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
  EXPECT_FALSE(PathExists("/etc/resolv.conf.bak"));
  EXPECT_EQ(fcntl(tun.fd, F_GETFD), -1);
}

TEST_F(Protector, NoServerAddressFailsAndStillOwnsDescriptor) {
  HostNetConfig cfg = SplitConfig();
  // No server address in either family.
  cfg.server_ipv4 = 0;
  cfg.server_ipv6 = "";
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RTProtector p;
  EXPECT_EQ(p.Start(cfg, tun.fd, tun.name, false), 1);
  p.Stop(false, false);
  EXPECT_EQ(fcntl(tun.fd, F_GETFD), -1);
}

TEST_F(Protector, DnsProxyStartedAndEndedWithItsFiles) {
  std::string dir = TempDir();
  HostPaths paths;
  paths.proxy_program = dir + "/varlodnsproxy";
  WriteAll(paths.proxy_program, "#!/bin/sh\necho started > " + dir + "/started\nexec sleep 30\n");
  chmod(paths.proxy_program.c_str(), 0755);
  const std::string resolv = ReadAll("/etc/resolv.conf");

  HostNetConfig cfg = SplitConfig();
  cfg.hosts4.push_back({A("10.1.1.2"), "*.corp"});
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RTProtector p;
  p.SetPaths(paths);
  // true starts the program at paths.proxy_program as the DNS proxy.
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, true), 0);
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), "search a.com b.com\nnameserver 127.0.0.1\n");
  // The proxy's server list is the tunnel servers followed by the host resolver, each line ended
  // by CRLF.
  EXPECT_EQ(ReadAll(paths.proxy_dns), "10.0.0.53\r\n10.0.0.54\r\n192.0.2.53\r\n");
  // The host map lists name:address pairs in configuration order, CRLF-ended, including the
  // wildcard entry.
  EXPECT_EQ(ReadAll(paths.proxy_hostmap), "intranet:10.1.1.1\r\n*.corp:10.1.1.2\r\n");
  // A wildcard name only means something to the proxy.
  EXPECT_FALSE(Has(ReadAll("/etc/hosts"), "corp"));
  // Counts sleep processes under both usual install paths, since either may be the one on PATH.
  auto sleepers = [] { return FindPidsByExe("/usr/bin/sleep").size() + FindPidsByExe("/bin/sleep").size(); };
  // Waits up to 300 × 10 ms = 3 s for the proxy script to reach its exec of sleep.
  for (int i = 0; i < 300 && sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(PathExists(dir + "/started"));
  // Exactly one sleep process: the proxy was started once.
  ASSERT_EQ(sleepers(), 1u);

  // After this Stop the proxy process is gone and both proxy files are removed.
  p.Stop(false, true);
  EXPECT_EQ(sleepers(), 0u);
  EXPECT_FALSE(PathExists(paths.proxy_dns));
  EXPECT_FALSE(PathExists(paths.proxy_hostmap));
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
}

// ---- the process ending while connected -----------------------------------

namespace {

// Lets the signal handler reach the child's protector; set only in the forked child.
RTProtector* g_child_protector = nullptr;

void OnTerm(int) { g_child_protector->RequestStop(); }

// Forks a "daemon" that connects and then waits; returns its pid once it is
// connected, or -1.
pid_t ForkConnectedDaemon(bool with_monitor, const HostNetConfig& cfg = SplitConfig()) {
  // The child writes one byte into this pipe once Start has succeeded; the parent waits for it.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    g_child_protector = new RTProtector;  // lives until the process ends
    // The handler is in place before Start, so a SIGTERM sent after the ready byte is always
    // handled.
    signal(SIGTERM, OnTerm);
    // Distinct exit codes per failing step; if the child exits early its write end closes, read
    // returns 0 and the parent treats it as a failure.
    if (with_monitor && g_child_protector->StartMonitor() != 0) _exit(3);
    Tun tun(cfg);
    if (tun.fd < 0 || g_child_protector->Start(cfg, tun.fd, tun.name, false) != 0) _exit(4);
    if (write(ready[1], "r", 1) != 1) _exit(5);
    // The child does nothing more; only a signal ends it.
    for (;;) pause();
  }
  // The parent closes its own write end so that the child's exit is seen as end of file on the
  // pipe.
  close(ready[1]);
  pollfd pf{ready[0], POLLIN, 0};
  char c = 0;
  // Waits up to 10 s for the ready byte.
  bool ok = poll(&pf, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!ok) {
    // A child that never became ready is killed and reaped, so no process is left holding host
    // changes.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

TEST_F(Protector, SigtermWhileConnectedRestoresAndExitsZero) {
  const std::string routes = RouteSnapshot();
  const std::string resolv = ReadAll("/etc/resolv.conf");
  const std::string hosts = ReadAll("/etc/hosts");
  // true starts the monitor before Start, the path SIGTERM is handled by here.
  pid_t pid = ForkConnectedDaemon(true);
  ASSERT_GT(pid, 0);
  // Confirms the daemon really changed resolv.conf, so the equality after SIGTERM shows a restore.
  ASSERT_NE(ReadAll("/etc/resolv.conf"), resolv);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  pid_t r = 0;
  // Polls every 10 ms for at most 3 s without blocking on waitpid.
  while ((r = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto took = std::chrono::steady_clock::now() - t0;
  // r is still 0 when the daemon outlived the 3 s; it is killed and reaped before the test fails,
  // so it does not outlive the test.
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the daemon did not end after SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The restore on SIGTERM must also be quick: under one second.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(RouteSnapshot(), routes);
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
  EXPECT_EQ(ReadAll("/etc/hosts"), hosts);
}

TEST_F(Protector, SigkillThenDaemonStartRestoresFiles) {
  const std::string resolv = ReadAll("/etc/resolv.conf");
  const std::string hosts = ReadAll("/etc/hosts");
  pid_t pid = ForkConnectedDaemon(false);
  ASSERT_GT(pid, 0);
  // SIGKILL lets nothing in the daemon run, so the backup stays and /etc/hosts stays changed.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(PathExists("/etc/resolv.conf.bak"));
  ASSERT_NE(ReadAll("/etc/hosts"), hosts);
  // A stale half-built file from the dead daemon is cleared as well.
  WriteAll("/etc/hosts.varlo", "6.6.6.6 junk\n");

  // What a newly started daemon runs first, with the default paths.
  RestoreHostFilesAtStart(HostPaths());
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv);
  EXPECT_EQ(ReadAll("/etc/hosts"), hosts);
  // All four side files are gone after the restore, including the planted half-built one.
  for (const char* f : {"/etc/resolv.conf.bak", "/etc/hosts.bak", "/etc/hosts.varlo", "/etc/resolv.conf.varlo"})
    EXPECT_FALSE(PathExists(f)) << f;
}

TEST_F(Protector, Ipv6IncludeExcludeAndRestoreWithoutMonitor) {
  // eth0 gets an IPv6 address, a /64 host route at metric 300 equal to the exclude network, and a
  // /56 route inside the /48 include network.
  ASSERT_EQ(ShStatus("ip -6 addr add 2001:db8:a::10/64 dev eth0 nodad && "
                     "ip -6 route add 2001:db8:100:5::/64 dev eth0 metric 300 && "
                     "ip -6 route add 2001:db8:100::/56 dev eth0"),
            0);
  const std::string routes = RouteSnapshot();
  HostNetConfig cfg = SplitConfig();
  cfg.client_ipv6 = "2001:db8:f::2";
  cfg.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  // The first include is a /48; the second include equals the exclude network.
  cfg.include6 = {{"2001:db8:100::", "ffff:ffff:ffff::"}, {"2001:db8:100:5::", "ffff:ffff:ffff:ffff::"}};
  cfg.exclude6 = {{"2001:db8:100:5::", "ffff:ffff:ffff:ffff::"}};
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);
  std::string dev = tun.name;
  std::string now = Sh("ip -6 route show table main");
  // The /48 include goes to the TUN device.
  EXPECT_TRUE(Has(now, "2001:db8:100::/48 dev " + dev)) << now;
  EXPECT_FALSE(Has(now, "2001:db8:100::/56")) << now;  // same network, deleted while connected
  // The excluded /64 keeps its eth0 route and metric.
  EXPECT_TRUE(Has(now, "2001:db8:100:5::/64 dev eth0 metric 300")) << now;  // excluded: stays
  EXPECT_FALSE(Has(now, "2001:db8:f::/64 dev " + dev)) << now;  // the kernel's own TUN route is cleared

  // The restore path a signal takes when no monitor runs.
  bool ended = false;
  // The hook is called at the end of RestoreAndExit; the test runs on after the call returns, and
  // ended shows the hook ran.
  p.SetEndHook([&] { ended = true; });
  p.RestoreAndExit();
  EXPECT_TRUE(ended);
  EXPECT_EQ(RouteSnapshot(), routes);
  // Each failed command is reported separately.
  for (const auto& f : rec.Failed()) ADD_FAILURE() << f;
}

TEST_F(Protector, Ipv6FullTunnelRestoresTheHostRoutes) {
  ASSERT_EQ(ShStatus("ip -6 addr add 2001:db8:a::10/64 dev eth0 nodad && "
                     "ip -6 route add default via 2001:db8:a::1 dev eth0 metric 700"),
            0);
  // Drops the proto kernel and proto boot markers, so a route the protector put back compares
  // equal to the host's original whatever proto it is listed with.
  auto v6 = [] { return Sh("ip -6 route show table main | sed -e 's/ proto kernel//; s/ proto boot//'"); };
  const std::string before = v6();
  HostNetConfig cfg = SplitConfig();
  cfg.full_tunnel = true;
  cfg.client_ipv6 = "2001:db8:f::2";
  cfg.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);
  std::string dev = tun.name;
  std::string now = Sh("ip -6 route show table main");
  // The IPv6 default goes to the TUN device, with no gateway.
  EXPECT_TRUE(Has(now, "default dev " + dev)) << now;
  // The host's IPv6 default is removed while connected.
  EXPECT_FALSE(Has(now, "via 2001:db8:a::1 dev eth0 metric 700")) << now;
  p.Stop(false, false);
  EXPECT_EQ(v6(), before);
  for (const auto& f : rec.Failed()) ADD_FAILURE() << f;
}

// ---- IPv6 in a full tunnel without IPv6 ------------------------------------

namespace {

// Whether a UDP socket may be connected to the address: the kernel's route
// lookup, without a packet being sent.
int UdpConnectErrno(const char* addr, const char* dev = nullptr) {
  // Connecting a UDP socket only does the kernel's route lookup, so the errno shows whether a
  // route exists; port 9 is arbitrary, and an unparsable address gives EINVAL.
  Corvane::IPC::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(9);
  if (inet_pton(AF_INET6, addr, &sa.sin6_addr) != 1) return EINVAL;
  // The scope id is needed for link-local addresses; if_nametoindex gives 0 for an unknown name.
  if (dev) sa.sin6_scope_id = if_nametoindex(dev);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

// A full tunnel that carries no IPv6 (no client_ipv6 set), with one IPv6 network excluded.
HostNetConfig FullTunnelV4Only() {
  HostNetConfig c = SplitConfig();
  c.full_tunnel = true;
  c.exclude6 = {{"2001:db8:e::", "ffff:ffff:ffff::"}};
  return c;
}

// eth0 with an IPv6 address on its LAN prefix and a default route beyond it.
void AddLanIpv6() {
  // A LAN /64 on eth0 and an IPv6 default through a router on it, at metric 700.
  ASSERT_EQ(ShStatus("ip -6 addr add 2001:db8:a::10/64 dev eth0 nodad && "
                     "ip -6 route add default via 2001:db8:a::1 dev eth0 metric 700"),
            0);
}

// All IPv6 routes as ip lists them, including the unreachable ones checked below.
std::string V6Routes() { return Sh("ip -6 route"); }

}  // namespace

TEST_F(Protector, FullTunnelWithoutIpv6BlocksIpv6BeyondTheLan) {
  AddLanIpv6();
  const std::string v6 = V6Routes();
  const std::string v4 = NormalizedRoutes();
  // Before Start the address beyond the LAN is reachable, so EHOSTUNREACH later comes from the
  // protector's block.
  ASSERT_EQ(UdpConnectErrno("2001:db8:ff::1"), 0);
  HostNetConfig cfg = FullTunnelV4Only();
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);

  std::string now = V6Routes();
  // Two unreachable /1 routes cover the whole IPv6 space; longer prefixes such as the LAN,
  // link-local, the excluded network and loopback still win by longest match, as the cases below
  // check.
  EXPECT_TRUE(Has(now, "unreachable ::/1 dev lo")) << now;
  EXPECT_TRUE(Has(now, "unreachable 8000::/1 dev lo")) << now;
  EXPECT_TRUE(Has(now, "default via 2001:db8:a::1 dev eth0")) << now;  // the host's route is left alone
  struct {
    const char* addr;
    const char* dev;
    int err;
  } cases[] = {
      {"2001:db8:ff::1", nullptr, EHOSTUNREACH},  // beyond the LAN, lower half
      {"2a00::1", nullptr, EHOSTUNREACH},
      {"fc00::1", nullptr, EHOSTUNREACH},  // upper half
      {"2001:db8:a::1", nullptr, 0},       // the LAN's own prefix
      {"fe80::1", "eth0", 0},              // link-local
      {"2001:db8:e::7", nullptr, 0},       // an excluded network stays on the LAN
      {"::1", nullptr, 0},                 // loopback
  };
  // Each address must give exactly its listed errno.
  for (const auto& c : cases) EXPECT_EQ(UdpConnectErrno(c.addr, c.dev), c.err) << c.addr;
  // The blocks are in the undo record a later daemon reads.
  std::string record = ReadAll(HostPaths{}.route_undo);
  // Each block appears as its own line in the record, compared literally.
  EXPECT_TRUE(Has(record, "added6 - :: 1 - - 512 1024\n")) << record;
  EXPECT_TRUE(Has(record, "added6 - 8000:: 1 - - 512 1024\n")) << record;

  p.Stop(false, false);
  EXPECT_EQ(V6Routes(), v6);
  EXPECT_EQ(NormalizedRoutes(), v4);
  // After Stop the address beyond the LAN is reachable again.
  EXPECT_EQ(UdpConnectErrno("2001:db8:ff::1"), 0);
  // Stop removes the record as well.
  EXPECT_FALSE(PathExists(HostPaths{}.route_undo));
  for (const auto& f : rec.Failed()) ADD_FAILURE() << f;
}

TEST_F(Protector, Ipv6BlockGoesAtSigtermAndAtTheStartAfterSigkill) {
  AddLanIpv6();
  const std::string v6 = V6Routes();
  const std::string v4 = NormalizedRoutes();
  const std::string resolv = ReadAll("/etc/resolv.conf");
  const HostNetConfig cfg = FullTunnelV4Only();
  // One round ends the daemon with SIGTERM and monitor, the other with SIGKILL and no monitor;
  // both must end at the same baseline.
  for (int sig : {SIGTERM, SIGKILL}) {
    pid_t pid = ForkConnectedDaemon(sig == SIGTERM, cfg);
    ASSERT_GT(pid, 0) << sig;
    // The block is in place before the signal is sent.
    ASSERT_TRUE(Has(V6Routes(), "unreachable 8000::/1")) << sig;
    ASSERT_EQ(kill(pid, sig), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (sig == SIGKILL) {
      // Nothing ran at the end: the blocks outlive the process until the next
      // daemon starts.
      EXPECT_TRUE(Has(V6Routes(), "unreachable ::/1")) << V6Routes();
      // Routes first, then host files, as a new daemon does at start.
      RestoreRoutesAtStart(HostPaths());
      RestoreHostFilesAtStart(HostPaths());
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // After either round the IPv6 and IPv4 tables match the baseline.
    EXPECT_EQ(V6Routes(), v6) << sig;
    EXPECT_EQ(NormalizedRoutes(), v4) << sig;
    EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv) << sig;
    EXPECT_FALSE(PathExists(HostPaths{}.route_undo)) << sig;
  }
}

// The IPv6 block appears only for a full tunnel without client IPv6; a split tunnel and a full
// tunnel that carries IPv6 get none.
TEST_F(Protector, NoIpv6BlockWhenTheTunnelCarriesIpv6OrIsSplit) {
  AddLanIpv6();
  struct {
    const char* name;
    bool full;
    const char* client6;
  } cases[] = {{"split tunnel", false, ""}, {"full tunnel with ipv6", true, "2001:db8:f::2"}};
  for (const auto& c : cases) {
    HostNetConfig cfg = SplitConfig();
    cfg.full_tunnel = c.full;
    // An empty client6 string leaves the configuration without IPv6.
    if (*c.client6) {
      cfg.client_ipv6 = c.client6;
      cfg.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
    }
    Tun tun(cfg);
    ASSERT_GE(tun.fd, 0) << c.name;
    RTProtector p;
    ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0) << c.name;
    EXPECT_FALSE(Has(V6Routes(), "unreachable")) << c.name << "\n" << V6Routes();
    p.Stop(false, false);
  }
}

// ---- the block of a reconnecting full tunnel ----------------------------------

namespace {

// IPv4 form of UdpConnectErrno: a route lookup by connect, without a packet sent.
int UdpConnectErrno4(const char* addr) {
  Corvane::IPC::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  sa.sin_addr.s_addr = A(addr);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

}  // namespace

TEST_F(Protector, HoldBlocksAFullTunnelUntilTheNextStartOrStop) {
  AddLanIpv6();
  const std::string v6 = V6Routes();
  const std::string v4 = NormalizedRoutes();
  const HostNetConfig cfg = FullTunnelV4Only();
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  // The three ways a held block can end; each round repeats Start and Hold with a new TUN device.
  enum class End { Start, Stop, KillThenDaemonStart };
  for (End end : {End::Start, End::Stop, End::KillThenDaemonStart}) {
    // The round number tags each failure message.
    const int round = static_cast<int>(end);
    Tun tun(cfg);
    ASSERT_GE(tun.fd, 0);
    ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0) << round;
    // Hold of a full tunnel keeps traffic blocked after the tunnel goes, instead of falling back
    // to the host's routes.
    p.Hold(false, false);
    const std::string dev = tun.name;
    // Blocked beyond the LAN in both families; the server, the LAN and the
    // link still reached by the physical interface.
    struct {
      const char* addr;
      int err;
    } cases[] = {
        {"203.0.113.5", EHOSTUNREACH}, {"10.9.9.9", EHOSTUNREACH}, {"198.51.100.7", 0}, {"192.0.2.77", 0}};
    for (const auto& c : cases) EXPECT_EQ(UdpConnectErrno4(c.addr), c.err) << round << " " << c.addr;
    EXPECT_EQ(UdpConnectErrno("2001:db8:ff::1"), EHOSTUNREACH) << round;
    EXPECT_EQ(UdpConnectErrno("2001:db8:a::1"), 0) << round;
    // The server is still reached via the physical gateway during the hold.
    EXPECT_TRUE(Has(Sh("ip -4 route get 198.51.100.7"), "via 192.0.2.1 dev eth0")) << round;
    std::string record = ReadAll(HostPaths{}.route_undo);
    // The hold's blocks are in the undo record, compared literally, so a later daemon can remove
    // them.
    EXPECT_TRUE(Has(record, "added4 - 00000000 00000000 00000080 200 7\n")) << record;
    EXPECT_TRUE(Has(record, "added6 - 8000:: 1 - - 512 7\n")) << record;
    // The protector's own state holds three IPv4 routes while holding.
    EXPECT_EQ(p.Snapshot().held_routes.ipv4_routes.size(), 3u) << round;

    if (end == End::Start) {
      // The tunnel is back: its routes in, the block gone, nothing blocked
      // that the tunnel carries.
      Tun again(cfg);
      ASSERT_GE(again.fd, 0);
      ASSERT_EQ(p.Start(cfg, again.fd, again.name, false), 0);
      // A new Start clears the held routes.
      EXPECT_TRUE(p.Snapshot().held_routes.Empty());
      EXPECT_EQ(Sh("ip -4 route show default"), "default via 1.1.1.1 dev " + std::string(again.name) + " \n");
      EXPECT_EQ(UdpConnectErrno4("203.0.113.5"), 0);
      EXPECT_FALSE(Has(Sh("ip -4 route"), "unreachable")) << Sh("ip -4 route");
      // No route listed at metric 7, the hold's IPv6 block from the record above, remains.
      EXPECT_FALSE(Has(V6Routes(), "metric 7 ")) << V6Routes();
      EXPECT_TRUE(Has(V6Routes(), "unreachable ::/1 dev lo")) << V6Routes();  // the tunnel's own IPv6 block
      p.Stop(false, false);
    } else if (end == End::Stop) {
      p.Stop(false, false);
    } else {
      // A daemon killed while holding: the next one undoes the block.
      rec.Clear();
      RestoreRoutesAtStart(HostPaths());
      RestoreHostFilesAtStart(HostPaths());
      for (const auto& f : rec.Failed()) ADD_FAILURE() << f;
      // Only this object's own state is left; its deletes fail harmlessly.
      p.Stop(false, false);
    }
    // Every round ends with both tables at the baseline and no record.
    EXPECT_EQ(V6Routes(), v6) << round;
    EXPECT_EQ(NormalizedRoutes(), v4) << round;
    EXPECT_FALSE(PathExists(HostPaths{}.route_undo)) << round;
  }
}

// A hold of a split tunnel keeps nothing: held routes empty, routes at the baseline, no record.
TEST_F(Protector, HoldOfASplitTunnelIsAStop) {
  const std::string routes = RouteSnapshot();
  HostNetConfig cfg = SplitConfig();
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);
  p.Hold(false, false);
  EXPECT_TRUE(p.Snapshot().held_routes.Empty());
  EXPECT_EQ(RouteSnapshot(), routes);
  EXPECT_FALSE(PathExists(HostPaths{}.route_undo));
}

// ---- re-configuration -------------------------------------------------------

namespace {

// One parameter row of the re-configuration test.
struct ReconfigureCase {
  const char* name;
  const char* host_routes;  // the host's own, added before the start
  bool full_tunnel;
  const char* before_again;  // what happens to the host before the re-configuration
  const char* tunnel_route;  // in place after the re-configuration
};

// gtest prints the parameter by its name in failure messages.
void PrintTo(const ReconfigureCase& c, std::ostream* os) { *os << c.name; }

// Parameterized fixture over ReconfigureCase rows.
class Reconfiguration : public NetFixture, public ::testing::WithParamInterface<ReconfigureCase> {};

}  // namespace

// A re-configuration starts from the table as it is now: the host routes the
// first configuration deleted are no longer there to be found, and the stop
// must still put every one of them back.
TEST_P(Reconfiguration, StopPutsBackWhatEveryConfigurationDeleted) {
  const ReconfigureCase& c = GetParam();
  // The host's own routes go in before the baseline, so Stop must restore them.
  ASSERT_EQ(ShStatus(c.host_routes), 0);
  const std::string routes = NormalizedRoutes();
  HostNetConfig cfg = SplitConfig();
  cfg.full_tunnel = c.full_tunnel;
  Tun tun(cfg);
  ASSERT_GE(tun.fd, 0);
  RecordingRunner rec(true);
  rec.Install();
  RTProtector p;
  ASSERT_EQ(p.Start(cfg, tun.fd, tun.name, false), 0);
  // An empty before_again means nothing changes on the host between Start and the
  // re-configuration.
  if (*c.before_again) {
    ASSERT_EQ(ShStatus(c.before_again), 0);
  }

  // Cleared so that IpLines lists only the re-configuration's commands.
  rec.Clear();
  p.ReconfigureRoutes();
  EXPECT_FALSE(rec.IpLines().empty()) << "the re-configuration did not run";
  std::string now = Sh("ip -4 route show table main");
  // The tunnel's route for this case is in place on the TUN device.
  EXPECT_TRUE(Has(now, std::string(c.tunnel_route) + " dev " + tun.name)) << now;
  // A second run must still keep track of the host routes the first configuration deleted.
  p.ReconfigureRoutes();  // and once more, as after a second address change

  p.Stop(false, false);
  // Stop must restore every host route any configuration deleted.
  EXPECT_EQ(NormalizedRoutes(), routes);
}

// Each instance is named by the row's name field.
INSTANTIATE_TEST_SUITE_P(
    Protector, Reconfiguration,
    ::testing::Values(
        ReconfigureCase{"SplitTunnelHostRouteInsideAnIncludeNetwork", "ip route add 10.0.0.0/16 dev eth0", false,
                        "", "10.0.0.0/8 via 1.1.1.1"},
        ReconfigureCase{"FullTunnelTwoDefaultRoutes", "ip route add default via 192.0.2.2 metric 600", true, "",
                        "default via 1.1.1.1"},
        // The address goes and comes back; the host's network manager puts
        // back only its main default route.
        ReconfigureCase{"FullTunnelAddressBackWithOneDefaultRoute",
                        "ip route add default via 192.0.2.2 metric 600", true,
                        "ip addr del 192.0.2.10/24 dev eth0 && ip addr add 192.0.2.10/24 dev eth0 && "
                        "ip route add default via 192.0.2.1 metric 100",
                        "default via 1.1.1.1"}),
    [](const ::testing::TestParamInfo<ReconfigureCase>& i) { return std::string(i.param.name); });

// The exact route commands for a table of configurations, on a fixture route
// table and with a runner that only records.
TEST(ProtectorCommands, ForATableOfConfigurations) {
  // The test rewrites /etc/resolv.conf, so it runs only in the sandbox.
  ASSERT_TRUE(InSandbox());
  std::string dir = TempDir();
  // A fixture route table in /proc/net/route's tab-separated layout, with a header line, three
  // routes on eth0 and one on tun9.
  WriteAll(dir + "/route",
           "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
           "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
           "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
           "tun9\t01010101\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n");
  // An empty IPv6 table.
  WriteAll(dir + "/ipv6_route", "");
  // While connected the routes the protector deleted are gone.
  WriteAll(dir + "/route-connected", "Iface\tDestination\tGateway\n");

  // edit adjusts a base configuration; start and stop are the exact ip commands expected, in
  // order; resolv is the file written before the case.
  struct Case {
    const char* name;
    std::function<void(HostNetConfig&)> edit;
    std::vector<std::string> start, stop;
    // The default resolver is on loopback, and no route for it appears in the cases' expected
    // commands.
    std::string resolv = "nameserver 127.0.0.53\n";
  } cases[] = {
      {"include over an existing narrower route",
       [](HostNetConfig& c) {
         c.include4 = {{A("10.0.0.0"), A("255.0.0.0")}};
       },
       {"ip route del 10.0.0.0/16 dev eth0", "ip route add 10.0.0.0/8 via 1.1.1.1",
        "ip route add 192.0.2.1/32 dev eth0", "ip route add 198.51.100.7/32 via 192.0.2.1"},
       {"ip route del 10.0.0.0/8 via 1.1.1.1", "ip route del 192.0.2.1/32 dev eth0",
        "ip route del 198.51.100.7/32 via 192.0.2.1", "ip route add 10.0.0.0/16 dev eth0"}},
      {"include equal to an exclude",
       [](HostNetConfig& c) {
         c.include4 = {{A("172.16.0.0"), A("255.240.0.0")}};
         c.exclude4 = {{A("172.16.0.0"), A("255.240.0.0")}};
       },
       {"ip route add 172.16.0.0/12 via 192.0.2.1", "ip route add 192.0.2.1/32 dev eth0",
        "ip route add 198.51.100.7/32 via 192.0.2.1"},
       {"ip route del 172.16.0.0/12 via 192.0.2.1", "ip route del 192.0.2.1/32 dev eth0",
        "ip route del 198.51.100.7/32 via 192.0.2.1"}},
      {"full tunnel",
       [](HostNetConfig& c) { c.full_tunnel = true; },
       {"ip route del default via 192.0.2.1 metric 100", "ip route del 192.0.2.0/24 dev eth0",
        "ip route del 10.0.0.0/16 dev eth0", "ip route add default via 1.1.1.1",
        "ip -6 route add unreachable ::/1 metric 1024", "ip -6 route add unreachable 8000::/1 metric 1024",
        "ip route add 192.0.2.1/32 dev eth0", "ip route add 198.51.100.7/32 via 192.0.2.1"},
       {"ip route del default via 1.1.1.1", "ip route del 192.0.2.1/32 dev eth0",
        "ip route del 198.51.100.7/32 via 192.0.2.1", "ip -6 route del unreachable ::/1 metric 1024",
        "ip -6 route del unreachable 8000::/1 metric 1024", "ip route add 192.0.2.0/24 dev eth0",
        "ip route add 10.0.0.0/16 dev eth0", "ip route add default via 192.0.2.1 metric 100"}},
      {"server reached through an outside proxy on the local subnet",
       [](HostNetConfig& c) { c.server_ipv4 = A("192.0.2.80"); },
       {"ip route add 192.0.2.80/32 dev eth0"},
       {"ip route del 192.0.2.80/32 dev eth0"}},
      {"host resolvers on the local subnet and beyond the router",
       [](HostNetConfig& c) { c.server_ipv4 = A("192.0.2.80"); },
       {"ip route add 192.0.2.80/32 dev eth0", "ip route add 192.0.2.53/32 dev eth0",
        "ip route add 203.0.113.53/32 via 192.0.2.1"},
       {"ip route del 192.0.2.80/32 dev eth0", "ip route del 192.0.2.53/32 dev eth0",
        "ip route del 203.0.113.53/32 via 192.0.2.1"},
       "nameserver 192.0.2.53\nnameserver 203.0.113.53\n"},
  };
  // Each case gets a fresh resolv.conf, runner, protector and configuration.
  for (auto& c : cases) {
    WriteAll("/etc/resolv.conf", c.resolv);
    // Only client and server addresses are set before the case's edit.
    HostNetConfig cfg;
    cfg.client_ipv4 = A("10.8.0.2");
    cfg.server_ipv4 = A("198.51.100.7");
    c.edit(cfg);
    RecordingRunner rec;
    rec.Install();
    RTProtector p;
    // Start reads the fixture table instead of the kernel's.
    SetRouteTablePaths(dir + "/route", dir + "/ipv6_route");
    // No real device: descriptor -1 and the fixture's tun9 name.
    ASSERT_EQ(p.Start(cfg, -1, "tun9", false), 0) << c.name;
    EXPECT_EQ(rec.IpLines(), c.start) << c.name;
    rec.Clear();
    // The stop phase reads a table from which the deleted routes are missing.
    SetRouteTablePaths(dir + "/route-connected", dir + "/ipv6_route");
    // A daemon that starts after this one was killed undoes the same
    // changes from the record this one keeps.
    const std::string record = HostPaths{}.route_undo;
    ASSERT_TRUE(PathExists(record)) << c.name;
    const std::string kept = ReadAll(record);
    // Restoring from the record must give exactly the commands Stop gives, and remove the record.
    RestoreRoutesAtStart(HostPaths{});
    EXPECT_EQ(rec.IpLines(), c.stop) << c.name;
    EXPECT_FALSE(PathExists(record)) << c.name;
    // The record is written back so the Stop below starts from the same state; Stop must then emit
    // the same commands and remove the record again.
    WriteAll(record, kept);
    rec.Clear();
    p.Stop(false, false);
    EXPECT_EQ(rec.IpLines(), c.stop) << c.name;
    EXPECT_FALSE(PathExists(record)) << c.name;
  }
  // Points the protector back at the kernel's tables for later tests.
  SetRouteTablePaths("/proc/net/route", "/proc/net/ipv6_route");
}

// A record the daemon did not write itself (writable by others, a link, or
// not in its format) undoes nothing and is dropped.
TEST(ProtectorCommands, UnusableUndoRecordIsDropped) {
  // Works on real paths only inside the sandbox.
  ASSERT_TRUE(InSandbox());
  HostPaths paths;
  // The record goes in a temporary directory instead of the default path.
  paths.route_undo = TempDir() + "/routes";
  // A single line in the record's own format.
  const std::string line = "added4 eth0 0000000a 00000000 000000ff 1 0\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"world-writable",
       [&] {
         WriteAll(paths.route_undo, line);
         // Same content as the valid record, but writable by everyone.
         chmod(paths.route_undo.c_str(), 0666);
       }},
      {"a link",
       [&] {
         WriteAll(paths.route_undo + ".real", line);
         // The record path is a symbolic link to a file with valid content.
         ASSERT_EQ(symlink((paths.route_undo + ".real").c_str(), paths.route_undo.c_str()), 0);
       }},
      {"not its format", [&] { WriteAll(paths.route_undo, line + "added4 eth0 $(reboot)\n"); }},
  };
  for (auto& c : cases) {
    RecordingRunner rec;
    rec.Install();
    // The record is planted after the runner is installed, so any command the restore runs is
    // seen.
    c.plant();
    RestoreRoutesAtStart(paths);
    // A rejected record runs no command at all.
    EXPECT_TRUE(rec.Lines().empty()) << c.name;
    struct stat st {};
    // lstat fails, so the planted path itself is removed, the link as well as a file.
    EXPECT_NE(lstat(paths.route_undo.c_str(), &st), 0) << c.name;
  }
  // The record as written: its route is deleted.
  RecordingRunner rec;
  rec.Install();
  WriteAll(paths.route_undo, line);
  chmod(paths.route_undo.c_str(), 0600);
  RestoreRoutesAtStart(paths);
  // The one recorded route addition is undone by a delete.
  EXPECT_EQ(rec.IpLines(), std::vector<std::string>{"ip route del 10.0.0.0/8 dev eth0"});
}
