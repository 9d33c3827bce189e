// Route records: parsing the kernel's tables, command texts, lookups and the
// re-adding order.
#include <arpa/inet.h>

#include <algorithm>

#include "hostnet_test_util.h"
#include "route_table.h"

using namespace hostnet_test;

namespace {

// snprintf cuts the name to the field's size and always ends it with a NUL. metric defaults to 0,
// which RouteCommand leaves out of its text.
RouteEntry R4(const char* iface, const char* dest, const char* mask, const char* gw, std::uint32_t flags,
              std::uint32_t metric = 0) {
  RouteEntry e;
  snprintf(e.iface, sizeof e.iface, "%s", iface);
  e.dest = A(dest);
  e.mask = A(mask);
  e.gateway = A(gw);
  e.flags = flags;
  e.metric = metric;
  return e;
}

// IPv6 addresses stay as text; an empty next hop means none.
Route6Entry R6(const char* iface, const char* dest, unsigned plen, const char* nh = "") {
  Route6Entry e;
  snprintf(e.iface, sizeof e.iface, "%s", iface);
  snprintf(e.dest, sizeof e.dest, "%s", dest);
  snprintf(e.next_hop, sizeof e.next_hop, "%s", nh);
  e.prefix_len = plen;
  return e;
}

// In /proc/net/route layout: a header and three valid lines. After them come an empty line, one
// with too few fields, a non-hex destination, a 16-character name, a 9-digit hex value, a signed
// metric and one with an extra field, in that order.
const char kRouteFile[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT          \n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0                    \n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0                      \n"
    "abcdefghijklmno\t0000010A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\n"
    "eth0\tZZ000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "abcdefghijklmnop\t0000010A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "eth0\t1000000000\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "eth0\t0000010A\t00000000\t0001\t0\t0\t-1\t0000FFFF\t0\t0\t0\n"
    "eth0\t0000010A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\textra\n";

// In /proc/net/ipv6_route layout: destination, prefix length, source and its length, next hop,
// metric, use counts, flags and interface. Three valid lines are followed by a 31-digit
// destination, a prefix length over 128 and a line cut after two fields.
const char kRoute6File[] =
    "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
    "00000400 00000001 00000000 00000003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200       lo\n"
    "20010db800000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000100 00000001 00000000 00000001     eth0\n"
    "20010db8000000000000000000000000 81 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000100 00000001 00000000 00000001     eth0\n"
    "20010db8000000000000000000000000 40\n";

}  // namespace

TEST(RouteParse, KernelTablesWithMalformedLines) {
  RouteTable t;
  ParseRouteTable(kRouteFile, kRoute6File, t);
  // The header and every malformed line (short, non-hex, 16-character name,
  // 9 hex digits, signed number, extra field, empty) never become entries.
  ASSERT_EQ(t.ipv4_routes.size(), 3u);
  EXPECT_STREQ(t.ipv4_routes[0].iface, "eth0");
  EXPECT_EQ(t.ipv4_routes[0].dest, 0u);
  EXPECT_EQ(t.ipv4_routes[0].gateway, A("192.0.2.1"));
  EXPECT_TRUE(t.ipv4_routes[0].flags & kRtfGateway);
  EXPECT_EQ(t.ipv4_routes[0].metric, 100u);
  EXPECT_EQ(t.ipv4_routes[1].dest, A("192.0.2.0"));
  EXPECT_EQ(t.ipv4_routes[1].mask, A("255.255.255.0"));
  EXPECT_STREQ(t.ipv4_routes[2].iface, "abcdefghijklmno");
  EXPECT_EQ(t.ipv4_routes[2].dest, A("10.1.0.0"));

  ASSERT_EQ(t.ipv6_routes.size(), 3u);
  EXPECT_STREQ(t.ipv6_routes[0].dest, "2001:db8::");
  EXPECT_EQ(t.ipv6_routes[0].prefix_len, 64u);
  // The metric field is hex, as in the kernel's table, so it parses to 256.
  EXPECT_EQ(t.ipv6_routes[0].metric, 256u);
  EXPECT_STREQ(t.ipv6_routes[1].dest, "::");
  EXPECT_STREQ(t.ipv6_routes[1].next_hop, "fe80::1");
  EXPECT_STREQ(t.ipv6_routes[2].iface, "lo");
  EXPECT_TRUE(t.ipv6_routes[2].flags & kRtfReject);
}

TEST(RouteParse, ReadsFixtureFilesAndFailsOnMissingOne) {
  ASSERT_TRUE(InSandbox());
  std::string dir = TempDir();
  WriteAll(dir + "/route", kRouteFile);
  WriteAll(dir + "/ipv6_route", kRoute6File);
  // The table paths are process-wide settings, so the end of the test points them back at /proc
  // for the tests that follow.
  SetRouteTablePaths(dir + "/route", dir + "/ipv6_route");
  RouteTable t;
  EXPECT_EQ(ReadRouteTable(t), 0);
  EXPECT_EQ(t.ipv4_routes.size(), 3u);
  EXPECT_EQ(t.ipv6_routes.size(), 3u);
  // One unreadable file fails the whole read with 1 and leaves the table empty, even though the
  // IPv6 file is readable.
  SetRouteTablePaths(dir + "/nothing", dir + "/ipv6_route");
  RouteTable u;
  EXPECT_EQ(ReadRouteTable(u), 1);
  EXPECT_TRUE(u.Empty());
  SetRouteTablePaths("/proc/net/route", "/proc/net/ipv6_route");
}

TEST(RouteCommand, Texts) {
  struct {
    const char* op;
    RouteEntry e;
    const char* text;
  } cases[] = {
      {"add", R4("eth0", "10.1.0.0", "255.255.0.0", "0.0.0.0", 0), "route add 10.1.0.0/16 dev eth0"},
      {"add", R4("eth0", "10.1.2.3", "255.255.0.0", "0.0.0.0", 0), "route add 10.1.0.0/16 dev eth0"},
      {"add", R4("eth0", "198.51.100.7", "255.255.255.255", "192.0.2.1", kRtfHost | kRtfGateway),
       "route add 198.51.100.7/32 via 192.0.2.1"},
      {"del", R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", kRtfGateway), "route del default via 192.0.2.1"},
      // A default route always takes the default form, whatever its flags.
      {"add", R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", kRtfUp), "route add default via 192.0.2.1"},
      {"del", R4("ppp0", "0.0.0.0", "0.0.0.0", "0.0.0.0", kRtfUp), "route del default dev ppp0"},
      {"add", R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.2", kRtfGateway | kRtfUp, 600),
       "route add default via 192.0.2.2 metric 600"},
      {"add", R4("eth0;reboot", "10.0.0.0", "255.0.0.0", "0.0.0.0", 0), "route add 10.0.0.0/8 dev 'eth0;reboot'"},
  };
  for (const auto& c : cases) {
    CommandLine cmd = RouteCommand(c.op, c.e);
    ASSERT_FALSE(cmd.argv().empty());
    EXPECT_TRUE(cmd.valid());
    // Text starts with whatever ip binary FindIpCommand resolved.
    EXPECT_EQ(cmd.Text(), std::string(FindIpCommand()) + " " + c.text);
  }
  // A name the kernel would never give an interface is not run at all.
  EXPECT_FALSE(RouteCommand("add", R4("a b", "10.0.0.0", "255.0.0.0", "0.0.0.0", 0)).valid());

  struct {
    Route6Entry e;
    const char* text;
  } cases6[] = {
      {R6("tun0", "2001:db8::", 64, "::"), "-6 route add 2001:db8::/64 dev tun0"},
      {R6("tun0", "2001:db8::", 64, ""), "-6 route add 2001:db8::/64 dev tun0"},
      {R6("eth0", "2001:db8:1::5", 128, "fe80::1"), "-6 route add 2001:db8:1::5/128 via fe80::1"},
      // A refusing route names neither a device nor a next hop.
      {[] {
         auto e = R6("", "8000::", 1);
         e.flags = kRtfReject;
         return e;
       }(),
       "-6 route add unreachable 8000::/1"},
      {[] {
         auto e = R6("lo", "::", 1, "fe80::1");
         e.flags = kRtfReject | kRtfUp;
         return e;
       }(),
       "-6 route add unreachable ::/1"},
  };
  for (const auto& c : cases6) {
    CommandLine cmd = Route6Command("add", c.e);
    EXPECT_TRUE(cmd.valid());
    EXPECT_EQ(cmd.Text(), std::string(FindIpCommand()) + " " + c.text);
  }
  // A destination or next hop that is not an IPv6 address makes the command invalid.
  EXPECT_FALSE(Route6Command("add", R6("tun0", "::1;touch /x", 64)).valid());
  EXPECT_FALSE(Route6Command("add", R6("tun0", "2001:db8::", 64, "zz::1")).valid());
}

TEST(RouteCommand, RefusedByIpIsAFailure) {
  RecordingRunner refuse(false, 2);
  refuse.Install();
  // The installed runner makes the command fail, so AddRoute reports 1. Installing the second
  // runner replaces the first.
  EXPECT_EQ(AddRoute(R4("eth0", "10.1.0.0", "255.255.0.0", "0.0.0.0", 0)), 1);
  RecordingRunner accept(false, 0);
  accept.Install();
  EXPECT_EQ(DelRoute(R4("eth0", "10.1.0.0", "255.255.0.0", "0.0.0.0", 0)), 0);
  // The invalid command is refused before it reaches the runner, so only the del line is recorded.
  EXPECT_EQ(AddRoute(R4("a b", "10.1.0.0", "255.255.0.0", "0.0.0.0", 0)), 1);
  EXPECT_EQ(accept.Lines().size(), 1u);  // the invalid one never reached the runner
}

TEST(RouteLookup, LongestMatchInAnyOrder) {
  std::vector<RouteEntry> base = {
      R4("eth0", "0.0.0.0", "0.0.0.0", "192.168.0.1", kRtfGateway | kRtfUp),
      R4("eth0", "192.168.0.0", "255.255.0.0", "0.0.0.0", kRtfUp),
      R4("eth1", "192.168.1.0", "255.255.255.0", "0.0.0.0", kRtfUp),
  };
  std::sort(base.begin(), base.end(), [](auto& a, auto& b) { return a.dest < b.dest; });
  do {
    RouteTable t;
    t.ipv4_routes = base;
    RouteEntry out;
    ASSERT_EQ(LookupRoute(t, A("192.168.1.5"), &out), 0);
    EXPECT_STREQ(out.iface, "eth1");
  } while (std::next_permutation(base.begin(), base.end(), [](auto& a, auto& b) { return a.dest < b.dest; }));

  RouteTable t;
  // A default route without a gateway is never the answer.
  t.ipv4_routes = {R4("ppp0", "0.0.0.0", "0.0.0.0", "0.0.0.0", kRtfUp)};
  // Only a default route with a gateway counts, so this lookup fails and no output pointer is
  // needed.
  EXPECT_EQ(LookupRoute(t, A("8.8.8.8"), nullptr), 1);
  // Two default routes: the one the kernel uses (lower metric) wins.
  t.ipv4_routes = {R4("wlan0", "0.0.0.0", "0.0.0.0", "10.9.0.1", kRtfGateway, 600),
                   R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", kRtfGateway, 100)};
  RouteEntry out;
  ASSERT_EQ(LookupRoute(t, A("8.8.8.8"), &out), 0);
  EXPECT_STREQ(out.iface, "eth0");
}

TEST(RouteLookup, FindRouteAndByDev) {
  RouteTable t;
  t.ipv4_routes = {R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", kRtfGateway),
                   R4("eth0", "10.0.0.0", "255.255.0.0", "0.0.0.0", 0),
                   R4("eth1", "10.0.0.0", "255.0.0.0", "0.0.0.0", 0)};
  EXPECT_EQ(FindRoute(t, A("10.0.0.0"), A("255.255.0.0")), 0);
  EXPECT_EQ(FindRoute(t, A("10.0.5.0"), A("255.255.0.0")), 0);
  EXPECT_EQ(FindRoute(t, A("10.0.0.0"), A("255.255.255.0")), 1);  // masks compared exactly
  RouteEntry out;
  ASSERT_EQ(FindRouteByDev(t, A("10.3.0.0"), "eth1", &out), 0);
  EXPECT_EQ(out.mask, A("255.0.0.0"));
  EXPECT_EQ(FindRouteByDev(t, A("10.3.0.0"), "eth2", nullptr), 1);

  t.ipv6_routes = {R6("eth0", "2001:db8::", 32), R6("eth0", "2001:db8:1::", 48), R6("lo", "::", 0)};
  t.ipv6_routes[2].flags = kRtfReject;
  Route6Entry o6;
  // The /48 is longer than the /32, so it is chosen.
  ASSERT_EQ(LookupRoute6(t, "2001:db8:1::9", &o6), 0);
  EXPECT_EQ(o6.prefix_len, 48u);
  // Only the reject ::/0 covers 2002::1, and it does not count as a path.
  EXPECT_EQ(LookupRoute6(t, "2002::1", nullptr), 1);  // the reject route is no path
  // Masking 2001:db8:1:2:: with /48 gives 2001:db8:1::, which the /48 route matches. 2001:db8:: is
  // only present as a /32, so the second lookup fails.
  EXPECT_EQ(FindRoute6(t, "2001:db8:1:2::", "ffff:ffff:ffff::"), 0);
  EXPECT_EQ(FindRoute6(t, "2001:db8::", "ffff:ffff:ffff::"), 1);
  EXPECT_EQ(FindRoute6ByDev(t, "2001:db8:7::1", "eth0", &o6), 0);
  EXPECT_EQ(o6.prefix_len, 32u);
}

TEST(RouteRestore, SubnetsFirstDefaultLast) {
  RecordingRunner rec;
  rec.Install();
  RouteTable wanted, current;
  wanted.ipv4_routes = {R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", kRtfGateway, 100),
                        R4("eth0", "10.0.0.0", "255.255.0.0", "0.0.0.0", 0),
                        R4("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.2", kRtfGateway, 600),
                        R4("eth0", "172.16.0.0", "255.240.0.0", "192.0.2.1", kRtfGateway),
                        R4("eth0", "192.0.2.0", "255.255.255.0", "0.0.0.0", 0)};
  wanted.ipv6_routes = {R6("eth0", "::", 0, "fe80::1"), R6("eth0", "2001:db8::", 64)};
  current.ipv4_routes = {R4("eth0", "192.0.2.0", "255.255.255.0", "0.0.0.0", 0)};
  ReAddMissingRoutes(wanted, current);
  std::vector<std::string> expect = {
      "ip route add 10.0.0.0/16 dev eth0",
      "ip route add 172.16.0.0/12 via 192.0.2.1",
      "ip route add default via 192.0.2.1 metric 100",
      "ip route add default via 192.0.2.2 metric 600",
      "ip -6 route append 2001:db8::/64 dev eth0",
      "ip -6 route add ::/0 via fe80::1",
  };
  EXPECT_EQ(rec.IpLines(), expect);

  // Nothing missing: nothing added, no default route in particular.
  rec.Clear();
  // Nothing is missing, so no command is run; a default route is never added on its own.
  ReAddMissingRoutes(current, current);
  EXPECT_TRUE(rec.Lines().empty());
}

TEST(RouteUndo, RecordRoundTripsAndRefusesWhatItNeverWrites) {
  RouteTable added, removed;
  added.ipv4_routes = {R4("eth0", "198.18.0.2", "255.255.255.255", "0.0.0.0", kRtfHost),
                       R4("eth0", "192.0.2.128", "255.255.255.128", "198.18.0.254", kRtfGateway, 7)};
  added.ipv6_routes = {R6("eth0", "2001:db8::", 64, "fe80::1")};
  removed.ipv4_routes = {R4("eth0", "192.0.2.0", "255.255.255.128", "198.18.0.254", kRtfGateway, 50)};
  removed.ipv6_routes = {R6("", "2001:db8:1::", 48)};
  Route6Entry block = R6("", "8000::", 1);
  block.flags = kRtfReject;
  added.ipv6_routes.push_back(block);
  // The record must parse back and format to the same text, including the reject route and a route
  // with an empty interface.
  const std::string text = FormatRouteUndo(added, removed);
  RouteTable a2, r2;
  ASSERT_TRUE(ParseRouteUndo(text, a2, r2)) << text;
  EXPECT_EQ(FormatRouteUndo(a2, r2), text);
  ASSERT_EQ(a2.ipv4_routes.size(), 2u);
  EXPECT_EQ(a2.ipv4_routes[1].metric, 7u);
  EXPECT_STREQ(a2.ipv6_routes[0].next_hop, "fe80::1");
  ASSERT_EQ(a2.ipv6_routes.size(), 2u);
  EXPECT_EQ(Route6Command("del", a2.ipv6_routes[1]).Text(),
            std::string(FindIpCommand()) + " -6 route del unreachable 8000::/1");
  EXPECT_STREQ(r2.ipv6_routes[0].iface, "");
  // An empty record is valid and gives empty tables.
  EXPECT_TRUE(ParseRouteUndo("", a2, r2));
  EXPECT_TRUE(a2.Empty() && r2.Empty());

  std::string many;
  // 4097 copies of an otherwise valid line make a record that must be refused.
  for (int i = 0; i < 4097; ++i) many += "added4 eth0 0000000a 00000000 000000ff 1 0\n";
  const std::string bad[] = {
      "added4 eth0 0000000a 00000000 000000ff 1 0",      // cut off before its newline
      "added4 eth0 0000000a 00000000 000000ff 1\n",      // a field short
      "added4 eth0 0000000a 00000000 000000ff 1 0 x\n",  // a field over
      "added4 eth0/x 0000000a 00000000 000000ff 1 0\n",  // not an interface name
      "added4 abcdefghijklmnop 0000000a 00000000 000000ff 1 0\n",
      "added4 eth0 10000000a 00000000 000000ff 1 0\n",  // over 32 bits
      "added4 eth0 0000000A 00000000 000000ff 1 0\n",   // not as written
      "added4 eth0 0000000a 00000000 000000ff 1 -1\n",
      "added6 eth0 2001:db8::;x 64 - - 1 0\n",           // not an address
      "added6 eth0 2001:db8:: 129 - - 1 0\n",            // prefix over 128
      "added6 eth0 - 64 - - 1 0\n",                      // no destination
      "changed4 eth0 0000000a 00000000 000000ff 1 0\n",  // unknown kind
      many,
  };
  for (const std::string& t : bad) {
    SCOPED_TRACE(t.substr(0, 80));
    RouteTable a, r;
    a.ipv4_routes.push_back(R4("eth0", "10.0.0.0", "255.0.0.0", "0.0.0.0", 0));
    // Each bad case follows a valid first line, and the tables start non-empty, so a refusal
    // leaves both tables empty and keeps no part of the record.
    EXPECT_FALSE(ParseRouteUndo("added4 eth0 0000000a 00000000 000000ff 1 0\n" + t, a, r));
    EXPECT_TRUE(a.Empty() && r.Empty());
  }
}

TEST(Ipv6Text, PrefixesAndNetworks) {
  // Counts the leading one bits: ff00 in the fourth group gives 48 + 8 = 56. Upper-case hex is
  // accepted, and text that is not an address gives -1.
  EXPECT_EQ(Ipv6MaskPrefix("ffff:ffff:ffff:ff00::"), 56);
  EXPECT_EQ(Ipv6MaskPrefix("ffff:ffff:ffff:ffff::"), 64);
  EXPECT_EQ(Ipv6MaskPrefix("::"), 0);
  EXPECT_EQ(Ipv6MaskPrefix("FFFF:FFFF::"), 32);
  EXPECT_EQ(Ipv6MaskPrefix("not a mask"), -1);
  EXPECT_EQ(Ipv6PrefixMask(64), "ffff:ffff:ffff:ffff::");
  // A 60-bit prefix leaves the last 4 bits of the fourth group zero, so that group is fff0.
  EXPECT_EQ(Ipv6PrefixMask(60), "ffff:ffff:ffff:fff0::");
  EXPECT_EQ(Ipv6PrefixMask(128), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  // Host bits past the prefix are zeroed. A prefix over 128, or text that is not an address, gives
  // "".
  EXPECT_EQ(Ipv6Network("2001:db8:1:2::5", 64), "2001:db8:1:2::");
  EXPECT_EQ(Ipv6Network("2001:db8:1:2::5", 0), "::");
  EXPECT_EQ(Ipv6Network("2001:db8::1", 129), "");
  EXPECT_EQ(Ipv6Network("::1;touch /x", 64), "");
}
