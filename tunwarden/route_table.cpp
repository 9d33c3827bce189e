// The routing table: reading it, the route commands, and the route undo
// record.
#include "route_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log.h"
#include "text_util.h"
#include "unique_fd.h"

namespace {

// Guards both path strings: SetRouteTablePaths replaces them while ReadRouteTable copies them out
// under the same lock.
std::mutex g_paths_mu;
std::string g_route_path = "/proc/net/route";
std::string g_route6_path = "/proc/net/ipv6_route";

// ReadWholeFile stops once it holds more than this, so a larger table is read only in part.
constexpr std::size_t kMaxRouteFile = 4 * 1024 * 1024;

// Splits on blanks and tabs into at most N fields; returns the field count,
// or N+1 when there are more.
template <std::size_t N>
std::size_t SplitFields(std::string_view line, std::string_view (&out)[N]) {
  // Carriage returns and newlines count as blanks too. Returning N+1 on any extra field lets
  // callers demand an exact count: with N = 11 a twelve-field line gives 12 and is rejected.
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\n')) ++j;
    if (n == N) return N + 1;
    out[n++] = line.substr(i, j - i);
    i = j;
  }
  return n;
}

// At most eight digits, so the value cannot overflow; no sign or "0x" prefix is accepted.
// "0100007F" gives 0x0100007F.
bool ParseHex32(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// velmora::parse_uint is given 0xffffffff as its bound, so a value that passes fits in 32 bits.
bool ParseDec32(std::string_view s, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!velmora::parse_uint(s, 0xffffffffu, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// 32 hex digits into the standard IPv6 text.
bool ParseHexIpv6(std::string_view s, char (&out)[46]) {
  // Each of the 16 bytes comes from two hex digits in order: "fe800000000000000000000000000001"
  // becomes fe80::1 through inet_ntop. The 46-byte buffer matches INET6_ADDRSTRLEN.
  if (s.size() != 32) return false;
  in6_addr a{};
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint32_t b = 0;
    if (!ParseHex32(s.substr(i * 2, 2), b)) return false;
    a.s6_addr[i] = static_cast<std::uint8_t>(b);
  }
  return inet_ntop(AF_INET6, &a, out, sizeof out) != nullptr;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from passing into programs this process later execs.
  Corvane::IPC::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Stops after the chunk that passes the cap; the text may then end mid-line.
    if (out.size() > kMaxRouteFile) break;
  }
  return true;
}

// inet_pton needs a NUL-terminated string, so the view is copied into a buffer first; if
// copy_field fails the text is rejected.
bool ToIn6(std::string_view text, in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || !velmora::copy_field(buf, text)) return false;
  return inet_pton(AF_INET6, buf, &a) == 1;
}

// The destination masked to its prefix, in inet_ntop form, so it can be compared as text with
// Ipv6Network of another address.
std::string NetOf(const Route6Entry& e) { return Ipv6Network(velmora::field_view(e.dest), e.prefix_len); }

// An empty argv means no `ip` program was found and counts as success. A command that
// CommandLine::valid rejects is logged and returns 1 without being run.
int RunRoute(const CommandLine& cmd, bool v6) {
  if (cmd.argv().empty()) return 0;  // no `ip` program: nothing is run
  std::string text = cmd.Text();
  if (!cmd.valid()) {
    LOGE("cmd: \"%s\" refused.\n", text.c_str());
    return 1;
  }
  int st = -1;
  if (RunCommand(cmd, &st) != 0 || st != 0) {
    LOGE("cmd: \"%s\" failed.\n", text.c_str());
    return 1;
  }
  if (v6) LOGD("%s\n", text.c_str());
  else LOGD("AddRT: %s\n", text.c_str());
  return 0;
}

}  // namespace

bool InterfaceInfo::operator==(const InterfaceInfo& o) const {
  return velmora::field_view(name) == velmora::field_view(o.name) && ipv4 == o.ipv4 && ipv4_mask == o.ipv4_mask &&
         velmora::field_view(ipv6) == velmora::field_view(o.ipv6) &&
         velmora::field_view(ipv6_mask) == velmora::field_view(o.ipv6_mask);
}

// Expects the eleven columns of /proc/net/route: Iface, Destination, Gateway, Flags, RefCnt, Use,
// Metric, Mask, MTU, Window, IRTT, the addresses, flags and mask in hex and the rest in decimal.
// Fields go into a local entry, so `out` is unchanged on any failure.
bool ParseRouteLine(std::string_view line, RouteEntry& out) {
  std::string_view f[11];
  if (SplitFields(line, f) != 11) return false;
  RouteEntry e;
  if (!IsValidIfName(f[0]) || !velmora::copy_field(e.iface, f[0])) return false;
  if (!ParseHex32(f[1], e.dest) || !ParseHex32(f[2], e.gateway) || !ParseHex32(f[3], e.flags) ||
      !ParseDec32(f[4], e.refcnt) || !ParseDec32(f[5], e.use) || !ParseDec32(f[6], e.metric) ||
      !ParseHex32(f[7], e.mask) || !ParseDec32(f[8], e.mtu) || !ParseDec32(f[9], e.window) ||
      !ParseDec32(f[10], e.irtt))
    return false;
  // The kernel prints the stored (network order) value as a number of this
  // host's byte order, so the number read back is the stored value again.
  out = e;
  return true;
}

// Expects the ten columns of /proc/net/ipv6_route: destination, its two-digit prefix length,
// source, its prefix length, next hop, metric, refcnt, use, flags (all hex) and device. The source
// is checked but not kept; prefix "40" gives 64, and anything above 128 is rejected.
bool ParseRoute6Line(std::string_view line, Route6Entry& out) {
  std::string_view f[10];
  if (SplitFields(line, f) != 10) return false;
  Route6Entry e;
  char src[46];
  std::uint32_t src_len = 0;
  if (!ParseHexIpv6(f[0], e.dest) || f[1].size() != 2 || !ParseHex32(f[1], e.prefix_len) || e.prefix_len > 128 ||
      !ParseHexIpv6(f[2], src) || f[3].size() != 2 || !ParseHex32(f[3], src_len) ||
      !ParseHexIpv6(f[4], e.next_hop) || !ParseHex32(f[5], e.metric) || !ParseHex32(f[6], e.refcnt) ||
      !ParseHex32(f[7], e.use) || !ParseHex32(f[8], e.flags))
    return false;
  if (!IsValidIfName(f[9]) || !velmora::copy_field(e.iface, f[9])) return false;
  out = e;
  return true;
}

// Appends to `table` without clearing it. A line that does not parse is logged and skipped, and
// the other lines are still used.
void ParseRouteTable(std::string_view v4_text, std::string_view v6_text, RouteTable& table) {
  auto each_line = [](std::string_view text, auto&& fn) {
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      fn(line);
    }
  };
  // The IPv4 file starts with a column header and the IPv6 file has none; the first IPv4 line is
  // dropped even if it is blank.
  bool header = true;
  each_line(v4_text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    if (velmora::trim(line).empty()) return;
    RouteEntry e;
    if (ParseRouteLine(line, e)) table.ipv4_routes.push_back(e);
    else LOGE("invalid input string.\n");
  });
  each_line(v6_text, [&](std::string_view line) {
    if (velmora::trim(line).empty()) return;
    Route6Entry e;
    if (ParseRoute6Line(line, e)) table.ipv6_routes.push_back(e);
    else LOGE("invalid ipv6 route line.\n");
  });
}

// Takes effect at the next ReadRouteTable.
void SetRouteTablePaths(const std::string& v4_path, const std::string& v6_path) {
  std::lock_guard<std::mutex> lk(g_paths_mu);
  g_route_path = v4_path;
  g_route6_path = v6_path;
}

// The paths are copied under the lock so the files are read without holding it.
int ReadRouteTable(RouteTable& table) {
  std::string p4, p6;
  {
    std::lock_guard<std::mutex> lk(g_paths_mu);
    p4 = g_route_path;
    p6 = g_route6_path;
  }
  std::string v4, v6;
  if (!ReadWholeFile(p4, v4)) {
    LOGE("open route table file failed.");
    return 1;
  }
  // Returns 1 even though the IPv4 routes have been parsed into `table`, so a caller seeing 1 may
  // still find them there.
  if (!ReadWholeFile(p6, v6)) {
    // A host without IPv6 has no such file; its IPv4 routes still count.
    LOGE("open ipv6 route table failed.\n");
    ParseRouteTable(v4, {}, table);
    return 1;
  }
  ParseRouteTable(v4, v6, table);
  return 0;
}

// Builds "ip route <op> ..." from an entry; with no `ip` program the result is an empty
// CommandLine, which RunRoute treats as nothing to do.
CommandLine RouteCommand(const char* op, const RouteEntry& e) {
  const char* ip = FindIpCommand();
  if (!ip) return CommandLine();
  CommandLine c(ip);
  c.Args({"route", op});
  if (e.flags & kRtfReject) {
    // A route of our own that refuses its traffic: no device, no gateway.
    c.Args({"unreachable", Ipv4Text(e.dest & e.mask) + "/" + std::to_string(MaskBits(e.mask))});
    if (e.metric != 0) c.Args({"metric", std::to_string(e.metric)});
    return c;
  }
  std::string_view iface = velmora::field_view(e.iface);
  auto dev = [&] {
    c.Args({"dev", iface});
    if (!IsValidIfName(iface)) c.Arg(std::string_view("\0", 1));  // never run
  };
  if (e.dest == 0) {
    c.Arg("default");
    if (e.gateway != 0) c.Args({"via", Ipv4Text(e.gateway)});
    else dev();
  } else {
    if (e.flags & kRtfHost) c.Arg(Ipv4Text(e.dest) + "/32");
    else c.Arg(Ipv4Text(e.dest & e.mask) + "/" + std::to_string(MaskBits(e.mask)));
    if (e.flags & kRtfGateway) c.Args({"via", Ipv4Text(e.gateway)});
    else dev();
  }
  // A zero metric is left out, so ip uses its own default.
  if (e.metric != 0) c.Args({"metric", std::to_string(e.metric)});
  return c;
}

// `ok` tracks whether destination, prefix, next hop and device are usable; when any is not, the
// NUL argument is appended so the command is never run.
CommandLine Route6Command(const char* op, const Route6Entry& e) {
  const char* ip = FindIpCommand();
  if (!ip) return CommandLine();
  CommandLine c(ip);
  c.Args({"-6", "route", op});
  std::string dest;
  bool ok = NormalizeIpv6(velmora::field_view(e.dest), dest) && e.prefix_len <= 128;
  if (e.flags & kRtfReject) {
    // A route of our own that refuses its traffic: no device, no next hop.
    c.Args({"unreachable", dest + "/" + std::to_string(e.prefix_len)});
    if (e.metric != 0) c.Args({"metric", std::to_string(e.metric)});
    if (!ok) c.Arg(std::string_view("\0", 1));  // never run
    return c;
  }
  c.Arg(dest + "/" + std::to_string(e.prefix_len));
  std::string nh;
  std::string_view nh_text = velmora::field_view(e.next_hop);
  // An empty next-hop field is allowed; a non-empty one that does not parse marks the command not
  // ok.
  if (!nh_text.empty() && !NormalizeIpv6(nh_text, nh)) ok = false;
  // A next hop of "::" means no gateway, so the device is named instead: "2001:db8::/32 dev tun0".
  if (!nh.empty() && nh != "::") {
    c.Args({"via", nh});
  } else {
    std::string_view iface = velmora::field_view(e.iface);
    ok = ok && IsValidIfName(iface);
    c.Args({"dev", iface});
  }
  if (e.metric != 0) c.Args({"metric", std::to_string(e.metric)});
  if (!ok) c.Arg(std::string_view("\0", 1));  // never run
  return c;
}

int AddRoute(const RouteEntry& e) { return RunRoute(RouteCommand("add", e), false); }
int DelRoute(const RouteEntry& e) { return RunRoute(RouteCommand("del", e), false); }
int AddRoute6(const Route6Entry& e) { return RunRoute(Route6Command("add", e), true); }
int DelRoute6(const Route6Entry& e) { return RunRoute(Route6Command("del", e), true); }

int LookupRoute(const RouteTable& t, std::uint32_t addr, RouteEntry* out) {
  const RouteEntry* best = nullptr;
  for (const auto& e : t.ipv4_routes) {
    if (((e.dest ^ addr) & e.mask) != 0) continue;
    // A default route counts only when it has a gateway; reject routes never match.
    if (e.dest == 0 && !(e.flags & kRtfGateway)) continue;
    if (e.flags & kRtfReject) continue;
    if (!best) {
      best = &e;
      continue;
    }
    std::uint32_t m = ntohl(e.mask), bm = ntohl(best->mask);
    // Longest mask wins; on equal masks the lower metric, then the earlier.
    if (m > bm || (m == bm && e.metric < best->metric)) best = &e;
  }
  if (!best) return 1;
  if (out) *out = *best;
  return 0;
}

// Compares network texts: route 2001:db8::/32 and address 2001:db8:1::5 both mask to "2001:db8::".
// A route whose destination does not parse gives "" and is skipped.
int LookupRoute6(const RouteTable& t, std::string_view addr, Route6Entry* out) {
  const Route6Entry* best = nullptr;
  for (const auto& e : t.ipv6_routes) {
    if (e.flags & kRtfReject) continue;
    std::string net = NetOf(e);
    if (net.empty() || net != Ipv6Network(addr, e.prefix_len)) continue;
    if (!best || e.prefix_len > best->prefix_len || (e.prefix_len == best->prefix_len && e.metric < best->metric))
      best = &e;
  }
  if (!best) return 1;
  if (out) *out = *best;
  return 0;
}

// True (0) only for an exact prefix: equal mask and equal masked network; gateway, device and
// metric are not compared.
int FindRoute(const RouteTable& t, std::uint32_t addr, std::uint32_t mask) {
  for (const auto& e : t.ipv4_routes)
    if ((e.dest & e.mask) == (addr & mask) && e.mask == mask) return 0;
  return 1;
}

// The mask comes as IPv6 text: "ffff:ffff::" gives 32. A mask or address that does not parse
// returns 1.
int FindRoute6(const RouteTable& t, std::string_view addr, std::string_view mask) {
  int len = Ipv6MaskPrefix(mask);
  if (len < 0) return 1;
  std::string net = Ipv6Network(addr, static_cast<std::uint32_t>(len));
  if (net.empty()) return 1;
  for (const auto& e : t.ipv6_routes)
    if (e.prefix_len == static_cast<std::uint32_t>(len) && NetOf(e) == net) return 0;
  return 1;
}

// Returns the first route in table order on `dev` whose subnet holds `addr`, not the longest
// match.
int FindRouteByDev(const RouteTable& t, std::uint32_t addr, std::string_view dev, RouteEntry* out) {
  for (const auto& e : t.ipv4_routes) {
    if ((e.dest & e.mask) == (addr & e.mask) && velmora::field_view(e.iface) == dev) {
      if (out) *out = e;
      return 0;
    }
  }
  return 1;
}

int FindRoute6ByDev(const RouteTable& t, std::string_view addr, std::string_view dev, Route6Entry* out) {
  for (const auto& e : t.ipv6_routes) {
    if (velmora::field_view(e.iface) != dev) continue;
    std::string net = NetOf(e);
    if (!net.empty() && net == Ipv6Network(addr, e.prefix_len)) {
      if (out) *out = e;
      return 0;
    }
  }
  return 1;
}

namespace {

// The number of leading one bits of a mask of `len` bytes.
std::uint32_t PrefixBits(const unsigned char* m, std::size_t len) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < len; ++i)
    for (int b = 7; b >= 0; --b) {
      if (!(m[i] & (1u << b))) return bits;
      ++bits;
    }
  return bits;
}

// The address of `iface` whose subnet is exactly dest/mask (the source of
// the kernel's route for that subnet), 0 when the interface has none. Every
// address of the interface counts, not only its first or last.
std::uint32_t ConnectedSource4(std::string_view iface, std::uint32_t dest, std::uint32_t mask) {
  // A getifaddrs failure gives 0, the same as no match; the loop stops at the first matching
  // address.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::uint32_t src = 0;
  for (ifaddrs* a = list; a && src == 0; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (iface != a->ifa_name) continue;
    const std::uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    const std::uint32_t m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    // `dest` is already the route's network in network order, so it is compared with the address
    // masked by its own netmask.
    if (m == mask && (addr & m) == dest) src = addr;
  }
  freeifaddrs(list);
  return src;
}

// True when `iface` has an address in dest/prefix_len with that very prefix
// length: the route is the kernel's own route of that subnet (link-local
// fe80::/64 included).
bool IsConnected6(std::string_view iface, std::string_view dest, std::uint32_t prefix_len) {
  // The route's destination is reduced to its network first; one that does not parse gives false
  // without reading the interfaces.
  const std::string net = Ipv6Network(dest, prefix_len);
  if (net.empty()) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET6 || !a->ifa_name) continue;
    if (iface != a->ifa_name) continue;
    const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
    // Only addresses whose netmask has exactly the route's prefix length can make it the
    // interface's own subnet route.
    if (PrefixBits(m->sin6_addr.s6_addr, sizeof m->sin6_addr.s6_addr) != prefix_len) continue;
    char text[INET6_ADDRSTRLEN];
    const auto* ad = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (!inet_ntop(AF_INET6, &ad->sin6_addr, text, sizeof text)) continue;
    found = Ipv6Network(text, prefix_len) == net;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// The kernel keeps one IPv6 device route per interface for the same prefix
// and metric (fe80::/64 on every link, say), but refuses a second one through
// "add". "append" puts such a route back beside the others; for a route via a
// next hop it stays "add". The subnet route of one of the interface's own
// prefixes is the kernel's: it goes back as such ("proto kernel"), so that
// the host's table reads exactly as before.

int PutBackRoute6(const Route6Entry& e) {
  // A route with a real next hop uses "add"; a device route uses "append" so it can sit beside an
  // equal one on another link.
  std::string nh;
  bool via = NormalizeIpv6(velmora::field_view(e.next_hop), nh) && nh != "::";
  CommandLine cmd = Route6Command(via ? "add" : "append", e);
  // "proto kernel" is appended only when a command exists, so an empty one still reaches RunRoute
  // as nothing to do.
  if (!via && !cmd.argv().empty() &&
      IsConnected6(velmora::field_view(e.iface), velmora::field_view(e.dest), e.prefix_len))
    cmd.Args({"proto", "kernel"});
  return RunRoute(cmd, true);
}

// The subnet route of an interface's own address is the kernel's: put back
// as such (origin, scope and source address included), so that the host's
// table reads exactly as before the tunnel. Any other route is added as
// recorded.
int PutBackRoute4(const RouteEntry& e) {
  // A source is looked up only for a network route with neither gateway nor host flag; default,
  // gateway and host routes keep src 0 and go back as plain adds.
  const std::uint32_t src = e.dest != 0 && !(e.flags & (kRtfGateway | kRtfHost))
                                ? ConnectedSource4(velmora::field_view(e.iface), e.dest, e.mask)
                                : 0;
  CommandLine cmd = RouteCommand("add", e);
  if (src != 0 && !cmd.argv().empty()) cmd.Args({"proto", "kernel", "scope", "link", "src", Ipv4Text(src)});
  return RunRoute(cmd, false);
}

// An IPv4 route counts as present when destination and mask match (gateway, device and metric are
// ignored); an IPv6 route when destination, prefix and device match. Defaults are held back to the
// end, so that subnet routes a default's gateway may depend on are back first.
void ReAddMissingRoutes(const RouteTable& wanted, const RouteTable& current) {
  std::vector<const RouteEntry*> defaults;
  for (const auto& w : wanted.ipv4_routes) {
    bool present = false;
    for (const auto& c : current.ipv4_routes)
      if (c.dest == w.dest && c.mask == w.mask) present = true;
    if (present) continue;
    if (w.dest == 0) defaults.push_back(&w);
    else (void)PutBackRoute4(w);  // a route that cannot be put back is logged; the others still go
  }
  // Defaults go through AddRoute: PutBackRoute4 would find no source for destination 0 anyway.
  for (const auto* d : defaults) (void)AddRoute(*d);

  std::vector<const Route6Entry*> defaults6;
  for (const auto& w : wanted.ipv6_routes) {
    bool present = false;
    for (const auto& c : current.ipv6_routes)
      if (velmora::field_view(c.dest) == velmora::field_view(w.dest) && c.prefix_len == w.prefix_len &&
          velmora::field_view(c.iface) == velmora::field_view(w.iface))
        present = true;
    if (present) continue;
    // Destinations are stored in inet_ntop form, so the default route's destination reads exactly
    // "::".
    if (velmora::field_view(w.dest) == "::") defaults6.push_back(&w);
    else (void)PutBackRoute6(w);
  }
  for (const auto* d : defaults6) (void)PutBackRoute6(*d);
}

// Deletes in table order, IPv4 first; return values are dropped, so the caller learns of no
// failure.
void DeleteAllRoutes(const RouteTable& t) {
  // Each is tried: one that is gone already fails and is logged.
  for (const auto& e : t.ipv4_routes) (void)DelRoute(e);
  for (const auto& e : t.ipv6_routes) (void)DelRoute6(e);
}

// The last IPv4 address listed for the interface wins; link-local IPv6 addresses are skipped and
// the last other one wins. `info` is changed only on success, and an interface with no addresses
// keeps only its name.
int FillInterfaceInfo(std::string_view name, InterfaceInfo& info) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOGE("get if addrs failed: %s, [%d]\n", strerror(errno), errno);
    return 1;
  }
  InterfaceInfo r;
  velmora::copy_field(r.name, name);
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || !p->ifa_name || velmora::sv(p->ifa_name) != name) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      r.ipv4 = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
      r.ipv4_mask = p->ifa_netmask ? reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr : 0;
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      inet_ntop(AF_INET6, &a, r.ipv6, sizeof r.ipv6);
      // Cleared first so an address without a netmask does not keep the mask of an earlier one.
      r.ipv6_mask[0] = '\0';
      if (p->ifa_netmask)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr, r.ipv6_mask,
                  sizeof r.ipv6_mask);
    }
  }
  freeifaddrs(list);
  info = r;
  return 0;
}

// Local and reject routes and any multicast destination count as the kernel's; a destination that
// does not parse is not multicast.
bool IsKernelRoute6(const Route6Entry& e) {
  if (e.flags & (kRtfLocal | kRtfReject)) return true;
  in6_addr a{};
  return ToIn6(velmora::field_view(e.dest), a) && IN6_IS_ADDR_MULTICAST(&a);
}

// `bits` is how many prefix bits fall in byte i. Prefix 20: bytes 0 and 1 are whole and skipped;
// byte 2 has 4, and 0xff00 >> 4 = 0xff0 narrows to 0xf0; every later byte has 0 and becomes 0x00.
std::string Ipv6Network(std::string_view addr, std::uint32_t prefix_len) {
  in6_addr a{};
  if (prefix_len > 128 || !ToIn6(addr, a)) return {};
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::uint32_t bits = prefix_len > i * 8 ? prefix_len - i * 8 : 0;
    if (bits >= 8) continue;
    a.s6_addr[i] &= static_cast<std::uint8_t>(0xff00u >> bits);
  }
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, out, sizeof out)) return {};
  return out;
}

// Counts leading one bits up to the first byte that is not 0xff; bits after that are ignored, so
// only the leading run counts. -1 when the text does not parse.
int Ipv6MaskPrefix(std::string_view mask) {
  in6_addr a{};
  if (!ToIn6(mask, a)) return -1;
  int len = 0;
  for (int i = 0; i < 16; ++i) {
    std::uint8_t b = a.s6_addr[i];
    if (b == 0xff) {
      len += 8;
      continue;
    }
    while (b & 0x80) {
      ++len;
      b = static_cast<std::uint8_t>(b << 1);
    }
    break;
  }
  return len;
}

// The inverse of Ipv6MaskPrefix: 64 gives "ffff:ffff:ffff:ffff::"; over 128 gives "".
std::string Ipv6PrefixMask(std::uint32_t prefix_len) {
  if (prefix_len > 128) return {};
  in6_addr a{};
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::uint32_t bits = prefix_len > i * 8 ? prefix_len - i * 8 : 0;
    a.s6_addr[i] = static_cast<std::uint8_t>(bits >= 8 ? 0xffu : 0xff00u >> bits);
  }
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, out, sizeof out);
  return out;
}

// ---- undo record ------------------------------------------------------------

namespace {

// Caps the non-blank lines ParseRouteUndo accepts before it rejects the whole record.
constexpr std::size_t kUndoMaxRoutes = 4096;

// "-" stands for an empty field, so every line keeps its fixed word count for SplitFields.
std::string UndoWord(std::string_view s) { return s.empty() ? "-" : std::string(s); }

// Writes kind, device, then destination, gateway and mask as eight lower-case hex digits, flags in
// hex and metric in decimal: seven words, as ParseRouteUndo expects.
void FormatRoute4(std::string& out, const char* kind, const RouteEntry& e) {
  char line[160];
  std::snprintf(line, sizeof line, "%s %s %08x %08x %08x %x %u\n", kind,
                UndoWord(velmora::field_view(e.iface)).c_str(), e.dest, e.gateway, e.mask, e.flags, e.metric);
  out += line;
}

// Eight words; unlike the IPv4 line, flags are written in decimal here, and ParseRouteUndo reads
// them with ParseDec32 to match.
void FormatRoute6(std::string& out, const char* kind, const Route6Entry& e) {
  out += kind;
  out += ' ' + UndoWord(velmora::field_view(e.iface)) + ' ' + UndoWord(velmora::field_view(e.dest)) + ' ' +
         std::to_string(e.prefix_len) + ' ' + UndoWord(velmora::field_view(e.mask)) + ' ' +
         UndoWord(velmora::field_view(e.next_hop)) + ' ' + std::to_string(e.flags) + ' ' +
         std::to_string(e.metric) + '\n';
}

// The record's hex words are written in lower case, as the kernel's tables.
bool HexWord(std::string_view w, std::uint32_t& out) {
  // Upper-case digits are rejected, so only what FormatRoute4 writes reads back.
  return w.find_first_of("ABCDEF") == std::string_view::npos && ParseHex32(w, out);
}

// An interface name ("-" for none) into its field.
bool IfaceWord(std::string_view w, char (&field)[16]) {
  // "-" leaves the field as the entry's default.
  if (w == "-") return true;
  if (!IsValidIfName(w)) return false;
  velmora::copy_field(field, w);
  return true;
}

// An IPv6 address text ("-" for none) into its field, in standard form.
bool Ipv6Word(std::string_view w, char (&field)[46], bool may_be_empty) {
  // The destination must be present; mask and next hop may be "-".
  if (w == "-") return may_be_empty;
  std::string norm;
  return NormalizeIpv6(w, norm) && velmora::copy_field(field, norm);
}

}  // namespace

// Writes added4, added6, removed4, removed6 in that order; ParseRouteUndo accepts the lines in any
// order.
std::string FormatRouteUndo(const RouteTable& added, const RouteTable& removed) {
  std::string out;
  for (const auto& e : added.ipv4_routes) FormatRoute4(out, "added4", e);
  for (const auto& e : added.ipv6_routes) FormatRoute6(out, "added6", e);
  for (const auto& e : removed.ipv4_routes) FormatRoute4(out, "removed4", e);
  for (const auto& e : removed.ipv6_routes) FormatRoute6(out, "removed6", e);
  return out;
}

// All or nothing: a bad line, a last line without '\n' or more than kUndoMaxRoutes entries clears
// both tables and returns false. Blank lines are skipped and not counted.
bool ParseRouteUndo(std::string_view text, RouteTable& added, RouteTable& removed) {
  added.Clear();
  removed.Clear();
  std::size_t count = 0;
  bool ok = true;
  while (ok && !text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      ok = false;  // a cut-off last line
      break;
    }
    std::string_view w[8];
    const std::size_t words = SplitFields(text.substr(0, nl), w);
    text.remove_prefix(nl + 1);
    if (words == 0) continue;
    if (++count > kUndoMaxRoutes) {
      ok = false;
      break;
    }
    // SplitFields with eight slots returns 9 for nine or more words, so an overlong line matches
    // neither arm. The entry is pushed even when a word fails; the final clear removes it.
    if ((w[0] == "added4" || w[0] == "removed4") && words == 7) {
      RouteEntry e;
      ok = IfaceWord(w[1], e.iface) && HexWord(w[2], e.dest) && HexWord(w[3], e.gateway) &&
           HexWord(w[4], e.mask) && HexWord(w[5], e.flags) && ParseDec32(w[6], e.metric);
      (w[0] == "added4" ? added : removed).ipv4_routes.push_back(e);
    } else if ((w[0] == "added6" || w[0] == "removed6") && words == 8) {
      Route6Entry e;
      ok = IfaceWord(w[1], e.iface) && Ipv6Word(w[2], e.dest, false) && ParseDec32(w[3], e.prefix_len) &&
           e.prefix_len <= 128 && Ipv6Word(w[4], e.mask, true) && Ipv6Word(w[5], e.next_hop, true) &&
           ParseDec32(w[6], e.flags) && ParseDec32(w[7], e.metric);
      (w[0] == "added6" ? added : removed).ipv6_routes.push_back(e);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    added.Clear();
    removed.Clear();
  }
  return ok;
}
