// Taking the host set-up's values out of a tunnel configuration record:
// deep copies, bounded counts, null tables, and IPv6 texts checked.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "hostnet_test_util.h"
#include "l3vpn_config.h"
#include "rt_protector.h"

using hostnet_test::A;

namespace {

using Record = l3vpn_config;
using Net4 = l3vpn_ipv4_net;
using Net6 = l3vpn_ipv6_net;
using Host4 = l3vpn_hostmap4_entry;
using Host6 = l3vpn_hostmap6_entry;

}  // namespace

// Fills a record with good and bad entries, converts it, then wipes the source arrays so that the
// checks below only pass if the result holds its own copies.
TEST(HostConfig, CopiedAndChecked) {
  Record r{};
  r.client_ipv4 = A("10.8.0.2");
  r.client_ipv4_mask = A("255.255.255.0");
  // The upper-case text with explicit zero groups comes back as "2001:db8::5", so the client
  // address is kept in a normalized IPv6 form, not as given.
  snprintf(r.client_ipv6, sizeof r.client_ipv6, "2001:DB8:0:0::5");
  snprintf(r.client_ipv6_mask, sizeof r.client_ipv6_mask, "ffff:ffff:ffff:ffff::");
  r.full_tunnel = 1;
  r.resource_group_flag = 3;
  Net4 inc4[2] = {{A("10.0.0.0"), A("255.0.0.0")}, {A("172.16.0.0"), A("255.240.0.0")}};
  Net6 inc6[2] = {};
  snprintf(inc6[0].network, 136, "2001:db8:1::");
  snprintf(inc6[0].mask, 136, "ffff:ffff:ffff::");
  // Shell text after the address makes this entry invalid, so include6 keeps only the first of the
  // two entries.
  snprintf(inc6[1].network, 136, "::1;touch /x");
  snprintf(inc6[1].mask, 136, "ffff::");
  r.include = {2, 2, inc4, inc6};
  r.exclude = {5, 3, nullptr, nullptr};  // counts without tables read as empty
  std::uint32_t dns4[16] = {A("10.0.0.53"), 0, A("10.0.0.54")};
  char s6a[1024] = "2001:db8::53";
  // This text is not an IPv6 address, so dns6 keeps only "2001:db8::53".
  char s6b[1024] = "not an address";
  char* dns6[2] = {s6a, s6b};
  r.dns = {3, 2, dns4, dns6};
  Host4 h4[1] = {{A("10.1.1.1"), "intranet"}};
  // "zz::1" fails the IPv6 check, which leaves one hosts6 entry.
  Host6 h6[2] = {{"2001:db8::1", "v6host"}, {"zz::1", "bad"}};
  r.hostmap = {1, 2, h4, h6};
  char search[] = "a.com,b.com";
  r.search_domain = search;

  // The second and third arguments become server_ipv4 and server_ipv6.
  HostNetConfig c = HostNetConfigFromRecord(r, A("198.51.100.7"), "");
  // The copy owns its data: the record may change or go away.
  std::memset(inc4, 0, sizeof inc4);
  std::memset(search, 0, sizeof search);

  EXPECT_EQ(c.client_ipv4, A("10.8.0.2"));
  EXPECT_EQ(c.client_ipv6, "2001:db8::5");
  EXPECT_EQ(c.client_ipv6_mask, "ffff:ffff:ffff:ffff::");
  EXPECT_TRUE(c.full_tunnel);
  EXPECT_EQ(c.resource_group_flag, 3u);
  ASSERT_EQ(c.include4.size(), 2u);
  EXPECT_EQ(c.include4[1].network, A("172.16.0.0"));
  ASSERT_EQ(c.include6.size(), 1u);
  EXPECT_EQ(c.include6[0].network, "2001:db8:1::");
  EXPECT_TRUE(c.exclude4.empty());
  EXPECT_TRUE(c.exclude6.empty());
  EXPECT_EQ(c.dns4, (std::vector<std::uint32_t>{A("10.0.0.53"), A("10.0.0.54")}));
  EXPECT_EQ(c.dns6, std::vector<std::string>{"2001:db8::53"});
  ASSERT_EQ(c.hosts4.size(), 1u);
  EXPECT_EQ(c.hosts4[0].name, "intranet");
  ASSERT_EQ(c.hosts6.size(), 1u);
  EXPECT_EQ(c.hosts6[0].address, "2001:db8::1");
  EXPECT_EQ(c.search_domain, "a.com,b.com");
  EXPECT_EQ(c.server_ipv4, A("198.51.100.7"));
}

TEST(HostConfig, BadIpv6ClientAddressDropsIpv6Only) {
  Record r{};
  r.client_ipv4 = A("10.8.0.2");
  snprintf(r.client_ipv6, sizeof r.client_ipv6, "::1;touch /x");
  snprintf(r.client_ipv6_mask, sizeof r.client_ipv6_mask, "ffff:ffff:ffff:ffff::");
  // Only the IPv6 side is rejected: the IPv4 client address is still taken, and the valid server
  // IPv6 text passes through.
  HostNetConfig c = HostNetConfigFromRecord(r, 0, "2001:db8::77");
  EXPECT_EQ(c.client_ipv4, A("10.8.0.2"));
  EXPECT_TRUE(c.client_ipv6.empty());
  EXPECT_TRUE(c.search_domain.empty());  // a null text reads as empty
  EXPECT_EQ(c.server_ipv6, "2001:db8::77");
  // A record whose texts fill their whole field without a terminator.
  std::memset(r.client_ipv6, 'a', sizeof r.client_ipv6);
  // A text with no terminator in its field comes out empty rather than being read past its end.
  EXPECT_TRUE(HostNetConfigFromRecord(r, 0, "x").client_ipv6.empty());
  // "x" is not an IPv6 address, so server_ipv6 is dropped as well.
  EXPECT_TRUE(HostNetConfigFromRecord(r, 0, "x").server_ipv6.empty());
}
