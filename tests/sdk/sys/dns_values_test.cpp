// The one rule for resolver addresses, in both families.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dns_values.h"

namespace {

// The IPv4 table marks the whole 0.x and 127.x ranges and everything from 224 upward unusable; the
// IPv6 table also refuses v4-mapped and v4-compatible forms, multicast, unparsable text and a zone
// suffix, while link-local fe80::1 is accepted.
TEST(DnsValues, OneRuleForBothFamilies) {
  struct Case4 {
    const char* addr;
    bool usable;
  } const v4[] = {
      {"10.200.0.53", true},  {"8.8.8.8", true},          {"223.255.255.254", true}, {"1.0.0.1", true},
      {"0.0.0.0", false},     {"0.1.2.3", false},         {"127.0.0.1", false},      {"127.255.0.9", false},
      {"224.0.0.251", false}, {"239.255.255.250", false}, {"240.0.0.1", false},      {"255.255.255.255", false},
  };
  for (const Case4& c : v4) {
    in_addr a{};
    // ASSERT stops the case if the text does not parse, so a typo in the table cannot pass as an
    // unusable address.
    ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1) << c.addr;
    // s_addr is passed exactly as inet_pton filled it, in network byte order.
    EXPECT_EQ(velmora::dns_server4_usable(a.s_addr), c.usable) << c.addr;
  }
  struct Case6 {
    const char* addr;
    bool usable;
  } const v6[] = {
      {"fd00:200::53", true},
      {"2001:4860:4860::8888", true},
      {"fe80::1", true},
      {"::2:0:0:1", true},  // not under ::/80
      {"::", false},
      {"::1", false},
      {"::ffff:10.200.0.53", false},
      {"::ffff:a00:1", false},
      {"::10.200.0.53", false},
      {"ff02::fb", false},
      {"ff05::1:3", false},
      {"", false},
      {"not an address", false},
      {"fd00::1%eth0", false},
  };
  // The IPv6 checker takes the text itself, so parsing is part of what is tested here.
  for (const Case6& c : v6) EXPECT_EQ(velmora::dns_server6_usable(c.addr), c.usable) << c.addr;
}

}  // namespace
