// Route records as the kernel lists them in /proc/net/route and
// /proc/net/ipv6_route, the route commands built from them, and the lookups
// the route protector relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host_command.h"

// /proc route flags (bit tests, the kernel adds RTF_UP and others).
constexpr std::uint32_t kRtfUp = 0x0001;
constexpr std::uint32_t kRtfGateway = 0x0002;
constexpr std::uint32_t kRtfHost = 0x0004;
constexpr std::uint32_t kRtfReject = 0x0200;
constexpr std::uint32_t kRtfLocal = 0x80000000;

// One IPv4 route. Addresses and masks in network byte order.
struct RouteEntry {
  char iface[16] = {};
  std::uint32_t dest = 0;
  std::uint32_t gateway = 0;
  std::uint32_t mask = 0;
  std::uint32_t flags = 0;
  std::uint32_t refcnt = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
};

// One IPv6 route. Address texts in standard compressed form.
struct Route6Entry {
  char iface[16] = {};
  char dest[46] = {};
  std::uint32_t prefix_len = 0;
  char mask[46] = {};      // optional; empty means "from prefix_len"
  char next_hop[46] = {};  // empty or "::" means none
  std::uint32_t flags = 0, refcnt = 0, use = 0, metric = 0;
};

struct RouteTable {
  std::vector<RouteEntry> ipv4_routes;
  std::vector<Route6Entry> ipv6_routes;
  void Clear() {
    ipv4_routes.clear();
    ipv6_routes.clear();
  }
  bool Empty() const { return ipv4_routes.empty() && ipv6_routes.empty(); }
};

struct InterfaceInfo {
  char name[16] = {};
  std::uint32_t ipv4 = 0;
  std::uint32_t ipv4_mask = 0;
  char ipv6[46] = {};
  char ipv6_mask[46] = {};
  bool operator==(const InterfaceInfo& o) const;
};

// ---- parsing -------------------------------------------------------------

// One data line of /proc/net/route; false for a malformed line.
[[nodiscard]] bool ParseRouteLine(std::string_view line, RouteEntry& out);
// One line of /proc/net/ipv6_route; false for a malformed line.
[[nodiscard]] bool ParseRoute6Line(std::string_view line, Route6Entry& out);
// Whole file texts. The first line of the IPv4 text is its header. Malformed
// lines are skipped with a log line.
void ParseRouteTable(std::string_view v4_text, std::string_view v6_text, RouteTable& table);

// Reads the kernel's tables into an empty table: 0, or 1 when a file could
// not be read. The paths can be pointed at fixture files (tests).
[[nodiscard]] int ReadRouteTable(RouteTable& table);
void SetRouteTablePaths(const std::string& v4_path, const std::string& v6_path);

// ---- commands --------------------------------------------------------------

// The command for "add" or "del" of a route; empty argv when no `ip` program
// exists; an invalid command (argv with valid() false) when the entry holds
// an interface name or address the kernel would not accept.
// An entry with kRtfReject set is an unreachable route ("route add
// unreachable 0.0.0.0/1", "-6 route add unreachable ::/1"): the protector's
// own blocks.
CommandLine RouteCommand(const char* op, const RouteEntry& e);
CommandLine Route6Command(const char* op, const Route6Entry& e);

// 0 when the command ran and `ip` accepted it (or no `ip` program exists),
// 1 otherwise.
[[nodiscard]] int AddRoute(const RouteEntry& e);
[[nodiscard]] int DelRoute(const RouteEntry& e);
[[nodiscard]] int AddRoute6(const Route6Entry& e);
[[nodiscard]] int DelRoute6(const Route6Entry& e);

// ---- undo record ------------------------------------------------------------

// The routes a connection added and the host routes it took out, as text
// (one route a line), so that a later process can undo them when this one
// could not (a SIGKILL, a crash).
std::string FormatRouteUndo(const RouteTable& added, const RouteTable& removed);
// Reads that text back into empty tables: false (tables cleared) when any
// line is malformed, names an invalid interface or address, or the text
// holds more routes than a connection makes.
[[nodiscard]] bool ParseRouteUndo(std::string_view text, RouteTable& added, RouteTable& removed);

// ---- lookups (0 = found, 1 = not found) -------------------------------------

int LookupRoute(const RouteTable& t, std::uint32_t addr, RouteEntry* out);
int LookupRoute6(const RouteTable& t, std::string_view addr, Route6Entry* out);
int FindRoute(const RouteTable& t, std::uint32_t addr, std::uint32_t mask);
int FindRoute6(const RouteTable& t, std::string_view addr, std::string_view mask);
int FindRouteByDev(const RouteTable& t, std::uint32_t addr, std::string_view dev, RouteEntry* out);
int FindRoute6ByDev(const RouteTable& t, std::string_view addr, std::string_view dev, Route6Entry* out);

// Puts one of the host's routes back as it was: the kernel's subnet route of
// an interface's own prefix as the kernel's ("proto kernel", with scope and
// source address for IPv4), others as recorded. 0 or 1.
int PutBackRoute4(const RouteEntry& e);
int PutBackRoute6(const Route6Entry& e);
// Puts back the routes of `wanted` that `current` lacks, default routes last.
void ReAddMissingRoutes(const RouteTable& wanted, const RouteTable& current);
// Deletes every route of the table, IPv4 then IPv6, in order.
void DeleteAllRoutes(const RouteTable& t);

// Fills `info` with the addresses of interface `name`: 0, or 1 on failure.
[[nodiscard]] int FillInterfaceInfo(std::string_view name, InterfaceInfo& info);

// IPv6 routes the kernel keeps for itself (local addresses, multicast, the
// unreachable default of the loopback device): `ip route del` refuses them,
// so they are never deleted and never recorded.
bool IsKernelRoute6(const Route6Entry& e);

// ---- IPv6 text helpers ------------------------------------------------------

// The network text of `addr` cut to `prefix_len` bits; empty when the address
// does not parse or the length is above 128.
std::string Ipv6Network(std::string_view addr, std::uint32_t prefix_len);
// The prefix length of a contiguous IPv6 mask text; -1 when it does not parse.
int Ipv6MaskPrefix(std::string_view mask);
// The mask text of a prefix length (0 to 128).
std::string Ipv6PrefixMask(std::uint32_t prefix_len);
