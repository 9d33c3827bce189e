// Fuzz target: the kernel's route table texts (/proc/net/route, then after
// the first NUL byte /proc/net/ipv6_route), the lookups over what was read,
// the route commands built from each record and the IPv6 text helpers.
//
// Properties: every record read has a terminated interface name and a
// command that is valid (nothing read from the table is refused later);
// a prefix length survives mask text and back.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "log.h"
#include "route_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\0');
  const std::string_view v4 = all.substr(0, cut);
  const std::string_view v6 = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  RouteTable t;
  ParseRouteTable(v4, v6, t);
  for (const RouteEntry& e : t.ipv4_routes) {
    FUZZ_CHECK(std::memchr(e.iface, '\0', sizeof e.iface) != nullptr);
    CommandLine c = RouteCommand("add", e);
    FUZZ_CHECK(c.valid());
    RouteEntry found;
    (void)LookupRoute(t, e.dest, &found);
    (void)FindRoute(t, e.dest, e.mask);
    (void)FindRouteByDev(t, e.dest, e.iface, &found);
  }
  for (const Route6Entry& e : t.ipv6_routes) {
    FUZZ_CHECK(std::memchr(e.iface, '\0', sizeof e.iface) != nullptr);
    FUZZ_CHECK(std::memchr(e.dest, '\0', sizeof e.dest) != nullptr);
    FUZZ_CHECK(e.prefix_len <= 128);
    CommandLine c = Route6Command("del", e);
    FUZZ_CHECK(c.valid());
    Route6Entry found;
    (void)LookupRoute6(t, e.dest, &found);
    (void)FindRoute6(t, e.dest, Ipv6PrefixMask(e.prefix_len));
    (void)FindRoute6ByDev(t, e.dest, e.iface, &found);
    (void)IsKernelRoute6(e);
  }
  // The texts again as addresses and masks.
  const std::string_view word = all.substr(0, 64);
  (void)Ipv6Network(word, static_cast<std::uint32_t>(size % 130));
  (void)Ipv6MaskPrefix(word);
  (void)LookupRoute6(t, word, nullptr);
  if (size > 0) {
    const std::uint32_t p = data[0] % 129;
    FUZZ_CHECK(Ipv6MaskPrefix(Ipv6PrefixMask(p)) == int(p));
  }
  return 0;
}
