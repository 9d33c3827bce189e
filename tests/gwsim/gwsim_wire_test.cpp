// gwsim's own encoders and parsers, without the network: control packets
// against their bytes, the stream length rule, the packed body layout, the
// JSON address integers, request parsing and the configuration file.
#include <gtest/gtest.h>

#include <cstring>

#include "gw_config.h"
#include "gw_http.h"
#include "gw_wire.h"
#include "test_client.h"

using namespace gwsim;

namespace {

// Builds a byte string from int values so tests can spell out packets that hold NUL and high
// bytes. Each int is narrowed to char, so 0xFF ends up as the byte 0xFF.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

}  // namespace

TEST(GwWire, ControlPacketBytes) {
  struct Case {
    std::uint16_t cmd, param;
    std::uint32_t value;
    std::string want;
  } cases[] = {
      {TNP_KEEP_ALIVE, 0, 0, bytes({0x45, 0, 0, 0x14, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      // The parameter is little-endian, the value big-endian.
      {TNP_GW_KILL_TUNNEL, 0x0102, 8,
       bytes({0x45, 0, 0, 0x14, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 2, 2, 1, 0, 0, 0, 8})},
      {TNP_SPEED_TUNNEL, 7, 0x1234,
       bytes({0x45, 0, 0, 0x14, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 4, 7, 0, 0, 0, 0x12, 0x34})},
  };
  // The streamed message is the name passed to gtest, so a failing case reports which command it
  // was.
  for (const auto& c : cases) EXPECT_EQ(tnp_packet(c.cmd, c.param, c.value), c.want) << "command " << c.cmd;

  // With a body, the 20-byte control header is followed directly by the JSON text.
  std::string info = tnp_packet(TNP_VPN_GET_INFO, 0, 0, "{\"vltoken\":1}");
  ASSERT_EQ(info.size(), 20u + 13u);
  // Bytes 2 and 3 are read big-endian as the length field. 33 is the 20-byte header plus the 13
  // body bytes, so the length covers the whole packet.
  EXPECT_EQ(static_cast<unsigned char>(info[2]) << 8 | static_cast<unsigned char>(info[3]), 33);
  EXPECT_EQ(info.substr(20), "{\"vltoken\":1}");
}

TEST(GwWire, StreamLengthRule) {
  // Every case is zero-padded to 40 bytes, so reads of the IPv6 header fields stay inside the
  // string.
  auto pkt = [](std::initializer_list<int> head) {
    std::string s = bytes(head);
    s.resize(40, '\0');
    return s;
  };
  struct Case {
    std::string data;
    std::size_t avail;
    long want;
  } cases[] = {
      {pkt({0x45, 0, 0, 84}), 40, 84},  // IPv4 total length
      {pkt({0x45, 0, 0x05, 0xDC}), 40, 1500},
      {pkt({0x60, 0, 0, 0, 0, 64}), 40, 104},                // IPv6: 40 + payload
      {pkt({0x60, 0, 0, 0, 0xFF, 0xFF}), 40, 40 + 65535},    // past any buffer: caller refuses it
      {pkt({0x45, 0, 0, 20, 0, 0, 0, 0, 0, 0xFF}), 40, 20},  // control packet
      {pkt({0x45, 0, 0, 12}), 40, -1},                       // runt
      {pkt({0x45, 0, 0, 0}), 40, -1},
      {pkt({0x45, 0, 0, 84}), 5, 0},  // not enough bytes to tell
  };
  // frame_length reads IPv4 total length from bytes 2-3 and adds 40 to the IPv6 payload length in
  // bytes 4-5 (64 gives 104). Lengths under 20 give -1. With too few available bytes (5 here) it
  // gives 0, meaning wait for more.
  for (const auto& c : cases)
    EXPECT_EQ(frame_length(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.avail), c.want);
  // Only IPv4-shaped packets with protocol 0xFF are control packets.
  std::string v6 = pkt({0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF});
  // Byte 9 holds 0xFF here too, but the version nibble is 6, so this must not count as a control
  // packet.
  EXPECT_FALSE(is_control(reinterpret_cast<const std::uint8_t*>(v6.data())));
}

TEST(GwWire, JsonAddressIntegers) {
  std::uint32_t a;
  ASSERT_TRUE(parse_ipv4("10.0.0.200", a));
  EXPECT_EQ(json_ipv4_value(a), 3355443210u);
  ASSERT_TRUE(parse_ipv4("255.255.255.255", a));
  EXPECT_EQ(json_ipv4_value(a), 4294967295u);
  ASSERT_TRUE(parse_ipv4("1.2.3.4", a));
  EXPECT_EQ(json_ipv4_value(a), 1u + 2u * 256 + 3u * 65536 + 4u * 16777216);
}

TEST(GwWire, PackedCommonBodyLayout) {
  TunnelConfig c;
  c.netpool_flag = 0x101;
  c.keepalive_interval = 45;
  c.allow_speed_tunnel = 1;
  c.speed_tunnel_encryption = 0;
  c.hostmap4 = {{"ab", 0x0A010203}};
  c.launch_cmd = {"go"};
  c.disconnect_cmd = {};
  std::string b = packed_common_body(c);
  // 56 fixed bytes, then 10 for the host-map entry (4 address bytes, 4 length bytes, "ab") and 6
  // for the launch command (4 length bytes, "go"). The empty disconnect list adds nothing.
  ASSERT_EQ(b.size(), 56u + 10u + 6u);
  EXPECT_EQ(gwtest::le32(b, 4), 0x101u);
  EXPECT_EQ(gwtest::le32(b, 8), 45u);
  // Offsets 40, 44 and 48 hold the byte sizes of the host-map, launch and disconnect sections,
  // written little-endian.
  EXPECT_EQ(gwtest::le32(b, 40), 10u);
  EXPECT_EQ(gwtest::le32(b, 44), 6u);
  EXPECT_EQ(gwtest::le32(b, 48), 0u);
  EXPECT_EQ(b[52], 1);
  EXPECT_EQ(b[53], 0);
  // Inside the sections the address and the string lengths are big-endian, unlike the
  // little-endian header fields checked above.
  EXPECT_EQ(b.substr(56), bytes({10, 1, 2, 3, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 2, 'g', 'o'}));
  // config_head gives a 16-byte header: the tag byte first, then the size little-endian at offset
  // 12.
  EXPECT_EQ(config_head('Q', 56), bytes({'Q', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 56, 0, 0, 0}));
}

TEST(GwHttp, MalformedHeadsAreRefused) {
  struct Case {
    const char* head;
    HeadResult want;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a", HeadResult::Ok},
      {"GARBAGE", HeadResult::Bad},
      {"GET x HTTP/1.1", HeadResult::Bad},
      {"GET /x FTP/1.0", HeadResult::Bad},
      {"GET /x HTTP/1.1\r\nNoColonHere", HeadResult::Bad},
      {"GET /x HTTP/1.1\r\nContent-Length: abc", HeadResult::Bad},
      {"GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1", HeadResult::Bad},
      {"GET /x HTTP/1.1\r\nContent-Length: 99999999999999999999999", HeadResult::Bad},
      {"POST /x HTTP/1.1\r\nContent-Length: 70000", HeadResult::BadLength},
      {"GET /a\x01 HTTP/1.1", HeadResult::Bad},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    std::size_t len;
    // BadLength is kept apart from Bad. Only a Content-Length that parses but is too large (70000)
    // gets it; unparsable, duplicate or overflowing lengths give Bad.
    EXPECT_EQ(parse_request_head(c.head, r, len), c.want) << c.head;
  }
  std::map<std::string, std::string> form;
  // '%40' decodes to '@' and '+' to a space. An empty value such as 'pwd1=' is still accepted.
  EXPECT_TRUE(parse_form("uname=a%40b&pwd=x+y&pwd1=", form));
  EXPECT_EQ(form["uname"], "a@b");
  EXPECT_EQ(form["pwd"], "x y");
  // Each of these has a percent escape that is cut short or not hex, and each must make the whole
  // parse fail.
  for (const char* bad : {"pwd=%4", "pwd=%zz", "pwd=%"}) {
    std::map<std::string, std::string> f;
    EXPECT_FALSE(parse_form(bad, f)) << bad;
  }
  // Every value for the name comes back in order, duplicates included. Pairs split on ';' with or
  // without a following space, and '+' is not decoded in cookies.
  EXPECT_EQ(cookie_values("VOStandalone=true;VOsession=a+b; x=1; VOsession=0", "VOsession"),
            (std::vector<std::string>{"a+b", "0"}));
}

TEST(GwConfigFile, OverridesAndErrors) {
  GwConfig c = default_config();
  std::string err;
  ASSERT_TRUE(load_config_text(R"({"port": 0, "form": "json", "users": [{"name": "u", "password": "p"}],
      "tunnel": {"client_ipv4": "10.9.0.5/16", "client_ipv6": "fd00:1::5/64",
                 "include": ["10.0.0.0/8", {"net": "fd00:2::/48", "type": 1}],
                 "dns": ["10.0.0.53", "fd00::53"], "hostmap": [{"name": "h", "ip": "10.1.1.1"}]},
      "faults": {"refuse_tunnel": 2, "refuse_kind": "404", "malformed": "truncate"}})",
                               c, err))
      << err;
  EXPECT_EQ(c.form, BodyForm::Json);
  ASSERT_EQ(c.users.size(), 1u);
  EXPECT_EQ(ipv4_text(c.tunnel.client_ipv4), "10.9.0.5");
  // The /16 suffix is split off the address and turned into a netmask.
  EXPECT_EQ(c.tunnel.client_ipv4_mask, 0xFFFF0000u);
  EXPECT_EQ(c.tunnel.client_ipv6, "fd00:1::5");
  EXPECT_EQ(c.tunnel.client_ipv6_mask, "ffff:ffff:ffff:ffff::");
  // The include list mixes a bare IPv4 string with an IPv6 object, and only the IPv6 entry lands
  // in include6.
  ASSERT_EQ(c.tunnel.include6.size(), 1u);
  EXPECT_EQ(c.tunnel.include6[0].mask, "ffff:ffff:ffff::");
  EXPECT_EQ(c.tunnel.include6[0].type, 1);
  EXPECT_EQ(c.tunnel.dns6, std::vector<std::string>{"fd00::53"});
  EXPECT_EQ(c.faults.refuse_kind, RefuseKind::NotFound404);
  EXPECT_EQ(c.faults.malformed, Malformed::Truncate);

  for (const char* bad :
       {"{", "[]", R"({"port": "x"})", R"({"tls": "1.3"})", R"({"tunnel": {"client_ipv4": "300.1.1.1"}})",
        R"({"tunnel": {"include": ["10.0.0.0/33"]}})", R"({"faults": {"malformed": "odd"}})",
        R"({"methods": [{"name": "m", "steps": [1]}]})", R"({"methods": [{"name": "m", "steps": [[]]}]})",
        R"({"users": [7]})", R"({"methods": ["m"]})", R"({"vars": {"a": 1}})"}) {
    // Each bad text gets a fresh default config, so nothing a failed load left behind affects the
    // next case.
    GwConfig d = default_config();
    err.clear();
    EXPECT_FALSE(load_config_text(bad, d, err)) << bad;
    // A refusal must always come with a message in err.
    EXPECT_FALSE(err.empty()) << bad;
  }
}
