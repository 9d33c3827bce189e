// Configuration reply bodies, both forms, read from byte fixtures built here
// from the wire layout. A sentinel after each body shows that the reader
// took exactly the body's bytes and left the stream in step.
#include <gtest/gtest.h>

#include <functional>

#include "config/get_config.h"
#include "vpn_errors.h"
#include "wire.h"

using namespace cfgtest;

namespace {

// Appended after every packed body. A read that stops exactly at the body's end leaves this text
// as the whole rest of the stream, so an overrun or underrun shows up as a mismatch.
constexpr std::string_view kSentinel = "SENTINEL";
const std::uint32_t kGw = addr("198.51.100.1");

// What a packed read leaves behind: the reader's return code, the bytes still unread on the
// stream, and the reader's fatal field copied after the call.
struct RunResult {
  int rc;
  std::string rest;
  int fatal;
};

// Runs one packed reader over `body` plus the sentinel. `common` picks the common-body reader over
// the network-body one, and `chunk` is passed to MemStream, where 0 delivers the input whole and 1
// splits it at every byte.
RunResult run_packed(Config& cfg, const Bytes& body, bool common, std::size_t chunk = 0) {
  Bytes in = body;
  in.raw(kSentinel);
  MemStream s(in.b, chunk);
  // The IPv6 string is the v6 counterpart of kGw: the JSON tests expect a "::" host to come back
  // as 2001:db8::fe.
  cfg_reader r{s, cfg.c, kGw, "2001:db8::fe", 0};
  int rc = common ? read_common_body_packed(r) : read_net_body_packed(r);
  return {rc, std::string(s.rest()), r.fatal};
}

// Flattens a C command list into strings so EXPECT_EQ can compare it against a V literal and print
// both sides on failure.
std::vector<std::string> cmds(const l3vpn_cmd_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count; ++i) v.emplace_back(l.cmds[i]);
  return v;
}
// Lists IPv4 entries before IPv6 ones, as "network/mask", so expected vectors must keep that
// order.
std::vector<std::string> nets(const l3vpn_net_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count4; ++i)
    v.push_back(dotted(l.entries4[i].network) + "/" + dotted(l.entries4[i].mask));
  for (std::uint32_t i = 0; i < l.count6; ++i)
    v.push_back(std::string(l.entries6[i].network) + "/" + l.entries6[i].mask);
  return v;
}
// Same layout as nets: IPv4 "address name" pairs first, then IPv6.
std::vector<std::string> hosts(const l3vpn_hostmap_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count4; ++i)
    v.push_back(dotted(l.entries4[i].address) + " " + l.entries4[i].name);
  for (std::uint32_t i = 0; i < l.count6; ++i)
    v.push_back(std::string(l.entries6[i].address) + " " + l.entries6[i].name);
  return v;
}
std::vector<std::string> dns(const l3vpn_dns_list& l) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < l.count4; ++i) v.push_back(dotted(l.servers4[i]));
  for (std::uint32_t i = 0; i < l.count6; ++i) v.emplace_back(l.servers6[i]);
  return v;
}
// Maps a null pointer to "(null)", so a missing string compares unequal to an empty one and is
// never dereferenced.
std::string text(const char* p) { return p ? p : "(null)"; }

using V = std::vector<std::string>;

}  // namespace

// ---- Packed common body -----------------------------------------------------

TEST(PackedCommon, FullBodyFillsEveryField) {
  PackedCommon pc;
  pc.keepalive = 45;
  pc.hostmap.raw(hostmap_rec("10.0.0.9", "intranet.corp")).raw(hostmap_rec("0.0.0.0", "gw.corp"));
  pc.launch.raw(cmd_rec("run-a")).raw(cmd_rec("run-b"));
  pc.disconnect.raw(cmd_rec("stop-a"));
  pc.allow_speed = 1;
  pc.encryption = 0;
  // Chunk 0 feeds the body whole, while 1 and 3 force every field, even multi-byte lengths, to be
  // assembled across partial reads.
  for (std::size_t chunk : {0, 1, 3}) {  // whole, and split at every byte
    Config c;
    RunResult r = run_packed(c, pc.encode(), true, chunk);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.rest, kSentinel);
    // Not set by the test: the fixture's default flags already carry the 0x100 bit, which the
    // "netpool bit clear" case shows is required.
    EXPECT_EQ(c->netpool_flag, 0x100u);
    EXPECT_EQ(c->keepalive_interval, 45);
    EXPECT_EQ(c->allow_speed_tunnel, 1);
    EXPECT_EQ(c->speed_tunnel_encryption, 0);
    EXPECT_EQ(hosts(c->hostmap), (V{"10.0.0.9 intranet.corp", "198.51.100.1 gw.corp"}));
    EXPECT_EQ(cmds(c->launch_cmd), (V{"run-a", "run-b"}));
    EXPECT_EQ(cmds(c->disconnect_cmd), (V{"stop-a"}));
  }
}

// Each case damages one part of an otherwise valid body. `aligned` cases expect the reader to skip
// only the bad record or tail and resume at the next section. The others corrupt a section length
// itself, so the stream position is not checked.
TEST(PackedCommon, Corruptions) {
  struct Case {
    const char* name;
    std::function<void(PackedCommon&)> make;
    int rc;
    bool aligned;  // the sentinel is next on the stream
    std::function<void(l3vpn_config&)> check;
  };
  // Twenty launch commands; the case expects the first fifteen kept in order, so cmds[14] is
  // "cmd14".
  auto twenty = [](PackedCommon& p) {
    for (int i = 0; i < 20; ++i) p.launch.raw(cmd_rec("cmd" + std::to_string(i)));
  };
  const Case cases[] = {
      {"netpool bit clear", [](PackedCommon& p) { p.flags = 0xff; }, ERR_L3VPN_GET_CONFIG, true, nullptr},
      {"name length 256, then commands",
       [](PackedCommon& p) {
         // Only the 256-byte name is dropped; the record before it and the next section still
         // arrive.
         p.hostmap.raw(hostmap_rec("10.0.0.1", "ok.corp")).raw(hostmap_rec("10.0.0.2", std::string(256, 'a')));
         p.launch.raw(cmd_rec("still-here"));
       },
       0, true,
       [](l3vpn_config& c) {
         EXPECT_EQ(hosts(c.hostmap), (V{"10.0.0.1 ok.corp"}));
         EXPECT_EQ(cmds(c.launch_cmd), (V{"still-here"}));
       }},
      {"host record runs past its section",
       [](PackedCommon& p) {
         // A record head announcing 40 bytes of name with only "xy" left in the section: the
         // record is dropped and reading resumes at the launch section.
         p.hostmap.raw(hostmap_rec("10.0.0.1", "a.corp")).raw(Bytes().ip("10.0.0.3").be32(40).raw("xy"));
         p.launch.raw(cmd_rec("next"));
       },
       0, true,
       [](l3vpn_config& c) {
         EXPECT_EQ(hosts(c.hostmap), (V{"10.0.0.1 a.corp"}));
         EXPECT_EQ(cmds(c.launch_cmd), (V{"next"}));
       }},
      {"section tail shorter than a record head",
       [](PackedCommon& p) {
         // Three stray bytes are too few to hold a record head, so they are skipped without being
         // read as a record.
         p.hostmap.raw(hostmap_rec("10.0.0.1", "a.corp")).raw("abc");
         p.disconnect.raw(cmd_rec("bye")).raw("zz");
       },
       0, true,
       [](l3vpn_config& c) {
         EXPECT_EQ(c.hostmap.count4, 1u);
         EXPECT_EQ(cmds(c.disconnect_cmd), (V{"bye"}));
       }},
      {"host names a hosts file must not take",
       [](PackedCommon& p) {
         // Names with a newline, a '#', an embedded NUL or no text at all are each rejected; only
         // "good" survives.
         p.hostmap.raw(hostmap_rec("10.0.0.1", "evil\n6.6.6.6 bank"))
             .raw(hostmap_rec("10.0.0.2", "a#b"))
             .raw(hostmap_rec("10.0.0.3", std::string("a\0b", 3)))
             .raw(hostmap_rec("10.0.0.4", ""))
             .raw(hostmap_rec("10.0.0.5", "good"));
       },
       0, true, [](l3vpn_config& c) { EXPECT_EQ(hosts(c.hostmap), (V{"10.0.0.5 good"})); }},
      {"twenty commands keep fifteen", twenty, 0, true,
       [](l3vpn_config& c) {
         ASSERT_EQ(c.launch_cmd.count, 15u);
         EXPECT_STREQ(c.launch_cmd.cmds[14], "cmd14");
       }},
      {"command runs past its section",
       [](PackedCommon& p) {
         // A command length of 0xFFFFFFF0 must be bounded by the section, not the stream, so "two"
         // in the next section is still read.
         p.launch.raw(cmd_rec("one")).raw(Bytes().be32(0xFFFFFFF0).raw("abc"));
         p.disconnect.raw(cmd_rec("two"));
       },
       0, true,
       [](l3vpn_config& c) {
         EXPECT_EQ(cmds(c.launch_cmd), (V{"one"}));
         EXPECT_EQ(cmds(c.disconnect_cmd), (V{"two"}));
       }},
      {"host map length past any bound", [](PackedCommon& p) { p.hostmap_len = 0xFFFFFFFF; }, ERR_SSL_READ, false,
       nullptr},
      {"host map longer than the stream", [](PackedCommon& p) { p.hostmap_len = 5000; }, ERR_SSL_READ, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackedCommon pc;
    c.make(pc);
    Config cfg;
    // Every case uses the default whole-body delivery; only the outcome differs per case.
    RunResult r = run_packed(cfg, pc.encode(), true);
    EXPECT_EQ(r.rc, c.rc);
    if (c.aligned) {
      EXPECT_EQ(r.rest, kSentinel);
    }
    // Checks run after the rc comparison, so a case can inspect fields even when the read failed.
    if (c.check) c.check(cfg.c);
  }
}

// ---- Packed network body ------------------------------------------------------

TEST(PackedNet, FullBodyFillsEveryField) {
  PackedNet pn;
  pn.group_flags = 2;
  pn.include = {net_rec("10.0.0.0", "255.0.0.0"), net_rec("10.1.2.3", "255.0.0.0"),
                net_rec("172.16.0.0", "255.240.0.0", 2)};
  pn.exclude = {net_rec("192.168.1.7", "255.255.255.0", 1)};
  pn.proxy = true;
  pn.proxy_type = 3;
  pn.proxy_text = "http://pac.corp/x.pac";
  pn.dns = {"127.0.0.1", "8.8.8.8", "10.0.0.53"};
  pn.wins = {"10.0.0.1", "10.0.0.2"};
  pn.search = "a.com,b.com";
  Config c;
  RunResult r = run_packed(c, pn.encode(), false);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.rest, kSentinel);
  EXPECT_EQ(c->resource_group_flag, 2u);
  EXPECT_EQ(c->full_tunnel, 0);
  EXPECT_EQ(dotted(c->client_ipv4), "10.8.0.5");
  EXPECT_EQ(dotted(c->client_ipv4_mask), "255.255.255.0");
  EXPECT_EQ(dotted(c->peer_ipv4), "10.8.0.1");
  // The packed form keeps duplicates and skips other resource types.
  EXPECT_EQ(nets(c->include), (V{"10.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0"}));
  EXPECT_EQ(nets(c->exclude), (V{"192.168.1.0/255.255.255.0"}));
  EXPECT_EQ(c->inside_proxy_type, 3u);
  EXPECT_EQ(text(c->inside_proxy_script), "http://pac.corp/x.pac");
  EXPECT_EQ(dns(c->dns), (V{"8.8.8.8", "10.0.0.53"}));
  EXPECT_EQ(text(c->search_domain), "a.com,b.com");
}

TEST(PackedNet, Corruptions) {
  struct Case {
    const char* name;
    std::function<void(PackedNet&)> make;
    int rc;
    bool aligned;
    std::function<void(l3vpn_config&)> check;
  };
  const Case cases[] = {
      {"include 0.0.0.0/0 is a full tunnel; excludes stay",
       [](PackedNet& p) {
         p.include = {net_rec("10.0.0.0", "255.0.0.0"), net_rec("0.0.0.0", "0.0.0.0")};
         p.exclude = {net_rec("192.168.0.0", "255.255.0.0")};
       },
       0, true,
       [](l3vpn_config& c) {
         EXPECT_EQ(c.full_tunnel, 1);
         EXPECT_EQ(c.include.count4, 0u);
         EXPECT_EQ(c.include.entries4, nullptr);
         EXPECT_EQ(nets(c.exclude), (V{"192.168.0.0/255.255.0.0"}));
       }},
      {"group flag bit 0 empties the include list",
       [](PackedNet& p) {
         // Bit 0 of the group flags alone forces a full tunnel, even with a normal include
         // present.
         p.group_flags = 1;
         p.include = {net_rec("10.0.0.0", "255.0.0.0")};
       },
       0, true,
       [](l3vpn_config& c) {
         EXPECT_EQ(c.full_tunnel, 1);
         EXPECT_EQ(c.include.count4, 0u);
       }},
      {"65 WINS servers: skipped, search domain still read",
       [](PackedNet& p) {
         // Sixty-five WINS entries are skipped as a block, yet the reader stays in step and the
         // search domain that follows is read.
         for (int i = 0; i < 65; ++i) p.wins.push_back("10.9.9.9");
         p.search = "corp.example";
       },
       0, true, [](l3vpn_config& c) { EXPECT_EQ(text(c.search_domain), "corp.example"); }},
      {"search length 0xFFFFFFFF", [](PackedNet& p) { p.search_len = 0xFFFFFFFF; }, ERR_SSL_READ, false,
       [](l3vpn_config& c) { EXPECT_EQ(c.search_domain, nullptr); }},
      {"search text past the text cap is dropped whole", [](PackedNet& p) { p.search = std::string(70000, 'a'); },
       0, true, [](l3vpn_config& c) { EXPECT_EQ(c.search_domain, nullptr); }},
      {"search text that would add resolver lines",
       [](PackedNet& p) { p.search = "a.com,b.com\nnameserver 6.6.6.6,c.com"; }, 0, true,
       [](l3vpn_config& c) { EXPECT_EQ(text(c.search_domain), "a.com,c.com"); }},
      {"include count past any bound", [](PackedNet& p) { p.include_count = 0xFFFFFFFF; }, ERR_SSL_READ, false,
       nullptr},
      {"DNS count past any bound", [](PackedNet& p) { p.dns_count = 0x40000001; }, ERR_SSL_READ, false, nullptr},
      {"more than 16 DNS servers are all kept",
       [](PackedNet& p) {
         // Eighteen servers, all kept by the packed form; JsonNet.WrongTypesAndCaps shows the JSON
         // form stopping at 16.
         static const char* many[] = {"10.0.0.1",  "10.0.0.2",  "10.0.0.3",  "10.0.0.4",  "10.0.0.5",
                                      "10.0.0.6",  "10.0.0.7",  "10.0.0.8",  "10.0.0.9",  "10.0.0.10",
                                      "10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14", "10.0.0.15",
                                      "10.0.0.16", "10.0.0.17", "10.0.0.18"};
         p.dns.assign(std::begin(many), std::end(many));
       },
       0, true,
       [](l3vpn_config& c) {
         ASSERT_EQ(c.dns.count4, 18u);
         EXPECT_EQ(dotted(c.dns.servers4[17]), "10.0.0.18");
       }},
      {"inside proxy text whose terminator the gateway left out",
       [](PackedNet& p) {
         p.proxy = true;
         p.proxy_text = "abc";
         // Without a NUL terminator the reader keeps just the announced two bytes, and the 'c' is
         // consumed as the terminator's place.
         p.proxy_len = 2;  // announces "ab"; 'c' stands where the NUL belongs
         p.proxy_nul = false;
         p.search = "x.org";
       },
       0, true, [](l3vpn_config& c) { EXPECT_EQ(text(c.inside_proxy_script), "ab"); }},
      {"inside proxy length 0xFFFFFFFF",
       [](PackedNet& p) {
         p.proxy = true;
         // An impossible proxy length fails the read and leaves inside_proxy_script null rather
         // than partly filled.
         p.proxy_len = 0xFFFFFFFF;
       },
       ERR_SSL_READ, false, [](l3vpn_config& c) { EXPECT_EQ(c.inside_proxy_script, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackedNet pn;
    c.make(pn);
    Config cfg;
    RunResult r = run_packed(cfg, pn.encode(), false);
    EXPECT_EQ(r.rc, c.rc);
    if (c.aligned) {
      EXPECT_EQ(r.rest, kSentinel);
    }
    if (c.check) c.check(cfg.c);
  }
}

// A body cut anywhere fails the read and never reads past what arrived.
TEST(PackedBodies, CutAtEveryByte) {
  // Both bodies carry every optional section, so the cuts below land inside each kind of field.
  PackedCommon pc;
  pc.hostmap.raw(hostmap_rec("10.0.0.9", "intranet.corp"));
  pc.launch.raw(cmd_rec("run"));
  PackedNet pn;
  pn.include = {net_rec("10.0.0.0", "255.0.0.0")};
  pn.proxy = true;
  pn.proxy_text = "p";
  pn.dns = {"8.8.8.8"};
  pn.wins = {"10.0.0.1"};
  pn.search = "a.com";
  for (bool common : {true, false}) {
    Bytes full = common ? pc.encode() : pn.encode();
    // Every strict prefix, including the empty one at cut 0, must fail with ERR_SSL_READ; the full
    // length is excluded.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      Bytes part;
      part.b.assign(full.b.begin(), full.b.begin() + long(cut));
      MemStream s(part.b);
      Config cfg;
      cfg_reader r{s, cfg.c, kGw, "", 0};
      int rc = common ? read_common_body_packed(r) : read_net_body_packed(r);
      EXPECT_EQ(rc, ERR_SSL_READ) << (common ? "common" : "net") << " cut at " << cut;
    }
  }
}

// The stream is stopped partway through a body delivered in 4-byte chunks. The reader must report
// ERR_INTERRUPTED, not a plain read error.
TEST(PackedBodies, StopDuringBodyReadGives41) {
  PackedNet pn;
  pn.dns = {"8.8.8.8", "8.8.4.4"};
  Bytes in = pn.encode();
  MemStream s(in.b, 4);
  s.stop_after(40);
  Config cfg;
  cfg_reader r{s, cfg.c, kGw, "", 0};
  EXPECT_EQ(read_net_body_packed(r), ERR_INTERRUPTED);
}

// ---- JSON bodies -------------------------------------------------------------

namespace {
// The JSON appliers take the document as text, so the reader's stream is left empty.
int json_common(Config& cfg, std::string_view doc) {
  MemStream s({});
  cfg_reader r{s, cfg.c, kGw, "2001:db8::fe", 0};
  return apply_common_config_json(r, doc);
}
int json_net(Config& cfg, std::string_view doc) {
  MemStream s({});
  cfg_reader r{s, cfg.c, kGw, "2001:db8::fe", 0};
  return apply_net_config_json(r, doc);
}
}  // namespace

// Keys are matched without regard to case ("NetPool_Flag"). 259 passes because it carries the
// 0x100 bit.
TEST(JsonCommon, FullDocumentFillsEveryField) {
  Config c;
  ASSERT_EQ(json_common(c, R"({
    "NetPool_Flag": 259, "keepalive_interval": 20, "allow_speed_tunnel": 257,
    "speed_tunnel_encryption": 1, "cur_acsmode": "full", "redirect_url": "https://portal/",
    "redirect_browser": "firefox",
    "hostmap": {"ipv4": [{"hostname": "a.corp", "ip": 16777226}, {"hostname": "gw.corp", "ip": 0}],
                "ipv6": [{"hostname": "v6.corp", "ip": "2001:DB8::9"}, {"hostname": "gw6", "ip": "::"},
                         {"hostname": "bad6", "ip": "2001:db8::1 && reboot"}]},
    "launch_cmd": ["a", 5, "b"], "disconnect_cmd": ["c"]})"),
            0);
  EXPECT_EQ(c->netpool_flag, 259u);
  EXPECT_EQ(c->keepalive_interval, 20);
  // 257 is 0x101, and only its low byte 1 is kept.
  EXPECT_EQ(c->allow_speed_tunnel, 1);  // low byte
  EXPECT_EQ(c->speed_tunnel_encryption, 1);
  EXPECT_STREQ(c->cur_acsmode, "full");
  EXPECT_STREQ(c->redirect_url, "https://portal/");
  EXPECT_STREQ(c->redirect_browser, "firefox");
  // Host ip 16777226 is 0x0100000A, and its low byte is printed first: 10.0.0.1. IPv6 is
  // lowercased, "::" becomes the v6 gateway, and the entry with "&& reboot" is dropped, as is the
  // non-string 5 in launch_cmd.
  EXPECT_EQ(hosts(c->hostmap),
            (V{"10.0.0.1 a.corp", "198.51.100.1 gw.corp", "2001:db8::9 v6.corp", "2001:db8::fe gw6"}));
  EXPECT_EQ(cmds(c->launch_cmd), (V{"a", "b"}));
  EXPECT_EQ(cmds(c->disconnect_cmd), (V{"c"}));
}

TEST(JsonCommon, BadDocuments) {
  struct Case {
    const char* doc;
    int rc;
  };
  // Each of the first seven fails: empty or truncated text, a non-object, a missing flag, a string
  // flag, 255 lacking the 0x100 bit, or a value too large for an integer.
  const Case cases[] = {
      {"", ERR_L3VPN_GET_CONFIG},
      {"{\"netpool_flag\": 256", ERR_L3VPN_GET_CONFIG},
      {"[256]", ERR_L3VPN_GET_CONFIG},
      {"{}", ERR_L3VPN_GET_CONFIG},
      {"{\"netpool_flag\": \"256\"}", ERR_L3VPN_GET_CONFIG},
      {"{\"netpool_flag\": 255}", ERR_L3VPN_GET_CONFIG},
      {"{\"netpool_flag\": 1e300}", ERR_L3VPN_GET_CONFIG},
      // Members of the wrong type count as missing; nothing crashes.
      {R"({"netpool_flag": 256, "hostmap": [1], "launch_cmd": {"a": 1}, "cur_acsmode": 7,
          "keepalive_interval": "x", "disconnect_cmd": "rm"})",
       0},
      {R"({"netpool_flag": 256, "hostmap": {"ipv4": [5, {"ip": "x"}, {"hostname": 3}], "ipv6": {}}})", 0},
  };
  for (const auto& c : cases) {
    Config cfg;
    EXPECT_EQ(json_common(cfg, c.doc), c.rc) << c.doc;
    // Even a rejected document must leave the host map and command lists empty, not partly filled.
    EXPECT_EQ(cfg->hostmap.count4 + cfg->hostmap.count6 + cfg->launch_cmd.count, 0u) << c.doc;
  }
}

TEST(JsonNet, AddressesMasksAndPeers) {
  struct Case {
    const char* doc;
    const char* ip;
    const char* mask;
    const char* peer;
    const char* ip6;
    const char* mask6;
    const char* peer6;
  };
  const Case cases[] = {
      {R"({"client_ipv4": 3355443210, "client_ipv4_mask": 16777215})", "10.0.0.200", "255.255.255.0", "10.0.0.1",
       "", "", ""},
      {R"({"client_ipv4": 3355443210, "client_ipv4_mask": 4294967295})", "10.0.0.200", "255.255.255.255",
       "10.0.0.201", "", "", ""},
      {R"({"client_ipv4": -939524086, "client_ipv4_mask": -1})", "10.0.0.200", "255.255.255.255", "10.0.0.201", "",
       "", ""},
      {R"({"CLIENT_IPV6": "2001:DB8:1:2::5", "client_ipv6_mask": "FFFF:FFFF:FFFF:FFFF::"})", "0.0.0.0", "0.0.0.0",
       "0.0.0.0", "2001:db8:1:2::5", "ffff:ffff:ffff:ffff::", "2001:db8:1:2::1"},
      {R"({"client_ipv6": "2001:db8::5; reboot", "client_ipv6_mask": "ffff::"})", "0.0.0.0", "0.0.0.0", "0.0.0.0",
       "", "ffff::", ""},
      {R"({"client_ipv4": "10.0.0.1", "client_ipv6": 7})", "0.0.0.0", "0.0.0.0", "0.0.0.0", "", "", ""},
  };
  // Every document here must be accepted with rc 0; bad or wrongly typed members only leave their
  // fields at zero or empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Config cfg;
    ASSERT_EQ(json_net(cfg, c.doc), 0);
    EXPECT_EQ(dotted(cfg->client_ipv4), c.ip);
    EXPECT_EQ(dotted(cfg->client_ipv4_mask), c.mask);
    EXPECT_EQ(dotted(cfg->peer_ipv4), c.peer);
    EXPECT_STREQ(cfg->client_ipv6, c.ip6);
    EXPECT_STREQ(cfg->client_ipv6_mask, c.mask6);
    EXPECT_STREQ(cfg->peer_ipv6, c.peer6);
  }
}

TEST(JsonNet, ListsAndFullTunnel) {
  Config c;
  ASSERT_EQ(json_net(c, R"({
    "include_network_resource": {
      "ipv4": [{"resource_type": 0, "ip": 10, "mask": 255}, {"resource_type": 1, "ip": 50462986, "mask": 255},
               {"resource_type": 2, "ip": 172, "mask": 255}, {"resource_type": 256, "ip": 192, "mask": 255}],
      "ipv6": [{"ip": "2001:DB8:1::7", "mask": "ffff:ffff::"}, {"ip": "2001:db8:9::", "mask": "ffff:ffff::"},
               {"ip": "nonsense", "mask": "ffff::"}]},
    "exclude_network_resource": {"ipv4": [{"ip": 43200, "mask": 65535}]},
    "proxy_script": {"type": 4, "path": "/x.pac"},
    "dns_servers": [{"ipv4": [134744072, "x"], "ipv6": ["2001:4860:4860::8888", "bogus"]}, {"ipv4": [67373064]}],
    "search_domains": ["a.com", "b.com\nnameserver 6.6.6.6", "c.org,d.org"]})"),
            0);
  // 10.0.0.0/8 and 10.1.2.3/8 are one entry; type 2 is skipped; type 256 has low byte 0.
  EXPECT_EQ(nets(c->include), (V{"10.0.0.0/255.0.0.0", "192.0.0.0/255.0.0.0", "2001:db8::/ffff:ffff::"}));
  EXPECT_EQ(nets(c->exclude), (V{"192.168.0.0/255.255.0.0"}));
  EXPECT_EQ(c->inside_proxy_type, 4u);
  EXPECT_EQ(text(c->inside_proxy_script), "/x.pac");
  EXPECT_EQ(dns(c->dns), (V{"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888"}));
  // A search entry containing a newline is dropped whole, whereas the packed form drops only its
  // comma piece.
  EXPECT_EQ(text(c->search_domain), "a.com,c.org,d.org");
  EXPECT_EQ(c->full_tunnel, 0);

  for (
      const char* doc :
      {R"({"include_network_resource": {"ipv4": [{"ip": 10, "mask": 255}, {"ip": 0, "mask": 255}]},
           "exclude_network_resource": {"ipv4": [{"ip": 43200, "mask": 65535}]}})",
       R"({"include_network_resource": {"ipv6": [{"ip": "2001:db8::", "mask": "ffff::"}, {"ip": "::1", "mask": "::"}]},
           "exclude_network_resource": {"ipv4": [{"ip": 43200, "mask": 65535}]}})",
       R"({"resource_group_flag": 1, "include_network_resource": {"ipv4": [{"ip": 10, "mask": 255}]},
           "exclude_network_resource": {"ipv4": [{"ip": 43200, "mask": 65535}]}})"}) {
    SCOPED_TRACE(doc);
    Config f;
    ASSERT_EQ(json_net(f, doc), 0);
    EXPECT_EQ(f->full_tunnel, 1);
    EXPECT_EQ(f->include.count4 + f->include.count6, 0u);
    EXPECT_EQ(nets(f->exclude), (V{"192.168.0.0/255.255.0.0"}));
  }
}

TEST(JsonNet, WrongTypesAndCaps) {
  std::string many = R"({"dns_servers": [{"ipv4": [)";
  // i << 24 | 10 yields 10.0.0.i, twenty distinct servers, so the count below reflects the cap of
  // 16 and not merging.
  for (int i = 1; i <= 20; ++i) many += std::to_string(i << 24 | 10) + (i < 20 ? "," : "");
  many += "]}], \"include_network_resource\": {\"ipv4\": [";
  for (int i = 0; i < 1100; ++i)
    many += "{\"ip\": " + std::to_string(i << 8 | 10) + ", \"mask\": 4294967295}" + (i < 1099 ? "," : "");
  many += "]}}";
  Config c;
  ASSERT_EQ(json_net(c, many), 0);
  EXPECT_EQ(c->dns.count4, 16u);
  EXPECT_EQ(c->include.count4, 1024u);

  for (const char* doc : {
           R"({"include_network_resource": "x", "dns_servers": 5, "search_domains": {"a": 1},
               "proxy_script": [], "client_ipv4_mask": null})",
           R"({"include_network_resource": {"ipv4": [1, "a", null, []], "ipv6": [{"ip": 1, "mask": 2}]},
               "dns_servers": [1, {"ipv4": {}, "ipv6": [3]}], "search_domains": [1, null]})",
       }) {
    Config w;
    EXPECT_EQ(json_net(w, doc), 0) << doc;
    // Wrongly typed lists, entries and members are ignored one by one, and the document still
    // succeeds with everything empty.
    EXPECT_EQ(w->include.count4 + w->include.count6 + w->dns.count4 + w->dns.count6, 0u);
    EXPECT_EQ(w->search_domain, nullptr);
  }
  Config bad;
  // Truncated JSON is the one failure in this test.
  EXPECT_EQ(json_net(bad, "{\"client_ipv4\": "), ERR_L3VPN_GET_CONFIG);
}

TEST(JsonBodies, ReadFromTheStreamByHeadLength) {
  std::string doc = R"({"netpool_flag": 256, "keepalive_interval": 9})";
  Bytes in;
  in.raw(doc).raw(kSentinel);
  for (std::size_t chunk : {0, 1}) {
    MemStream s(in.b, chunk);
    Config c;
    cfg_reader r{s, c.c, kGw, "", 0};
    // The reader takes exactly the head length from the stream, in one piece or byte by byte,
    // leaving the sentinel unread.
    ASSERT_EQ(read_common_body_json(r, std::uint32_t(doc.size())), 0);
    EXPECT_EQ(c->keepalive_interval, 9);
    EXPECT_EQ(s.rest(), kSentinel);
  }
  struct Case {
    std::uint32_t len;
    std::size_t avail;
    int rc;
  };
  for (Case k :
       {Case{0, 0, ERR_L3VPN_GET_CONFIG}, Case{std::uint32_t(doc.size()), 10, ERR_SSL_READ},
        Case{0xFFFFFFFF, doc.size(), ERR_SSL_READ}, Case{CFG_JSON_BODY_MAX + 1, doc.size(), ERR_SSL_READ}}) {
    Bytes part;
    part.raw(doc.substr(0, k.avail));
    MemStream s(part.b);
    Config c;
    cfg_reader r{s, c.c, kGw, "", 0};
    EXPECT_EQ(read_net_body_json(r, k.len), k.rc) << k.len;
  }
}

// The same configuration in both forms fills the record the same way.
TEST(BothForms, SameRecord) {
  // Allow-speed and encryption stay at PackedCommon's defaults, which must read back as the 1 and
  // 1 the JSON states.
  PackedCommon pc;
  pc.keepalive = 25;
  pc.hostmap.raw(hostmap_rec("10.0.0.9", "intranet.corp")).raw(hostmap_rec("0.0.0.0", "gw.corp"));
  pc.launch.raw(cmd_rec("run"));
  pc.disconnect.raw(cmd_rec("stop"));
  PackedNet pn;
  pn.client = "10.8.0.5";
  pn.mask = "255.255.255.0";
  pn.include = {net_rec("10.0.0.0", "255.0.0.0")};
  pn.exclude = {net_rec("192.168.0.0", "255.255.0.0")};
  pn.proxy = true;
  pn.proxy_type = 1;
  pn.proxy_text = "/p.pac";
  pn.dns = {"10.0.0.53"};
  pn.search = "a.com,b.com";
  Config packed;
  // Common and network bodies are read into the same Config in turn, as the JSON pair below is.
  ASSERT_EQ(run_packed(packed, pc.encode(), true).rc, 0);
  ASSERT_EQ(run_packed(packed, pn.encode(), false).rc, 0);

  // Turns a dotted address into the integer addr() produces, so the JSON numbers encode the same
  // bytes as the packed fixtures.
  auto n = [](const char* d) { return std::to_string(addr(d)); };
  Config json;
  ASSERT_EQ(json_common(json, R"({"netpool_flag": 256, "keepalive_interval": 25, "allow_speed_tunnel": 1,
      "speed_tunnel_encryption": 1, "hostmap": {"ipv4": [{"hostname": "intranet.corp", "ip": )" +
                                  n("10.0.0.9") + R"(}, {"hostname": "gw.corp", "ip": 0}]},
      "launch_cmd": ["run"], "disconnect_cmd": ["stop"]})"),
            0);
  ASSERT_EQ(json_net(json, R"({"client_ipv4": )" + n("10.8.0.5") + R"(, "client_ipv4_mask": )" +
                               n("255.255.255.0") + R"(,
      "include_network_resource": {"ipv4": [{"ip": )" +
                               n("10.0.0.0") + R"(, "mask": )" + n("255.0.0.0") + R"(}]},
      "exclude_network_resource": {"ipv4": [{"ip": )" +
                               n("192.168.0.0") + R"(, "mask": )" + n("255.255.0.0") + R"(}]},
      "proxy_script": {"type": 1, "path": "/p.pac"}, "dns_servers": [{"ipv4": [)" +
                               n("10.0.0.53") + R"(]}],
      "search_domains": ["a.com", "b.com"]})"),
            0);
  const l3vpn_config& a = packed.c;
  const l3vpn_config& b = json.c;
  EXPECT_EQ(a.netpool_flag, b.netpool_flag);
  EXPECT_EQ(a.keepalive_interval, b.keepalive_interval);
  EXPECT_EQ(a.allow_speed_tunnel, b.allow_speed_tunnel);
  EXPECT_EQ(a.speed_tunnel_encryption, b.speed_tunnel_encryption);
  EXPECT_EQ(a.client_ipv4, b.client_ipv4);
  EXPECT_EQ(a.client_ipv4_mask, b.client_ipv4_mask);
  EXPECT_EQ(a.peer_ipv4, b.peer_ipv4);
  EXPECT_EQ(a.full_tunnel, b.full_tunnel);
  EXPECT_EQ(nets(a.include), nets(b.include));
  EXPECT_EQ(nets(a.exclude), nets(b.exclude));
  EXPECT_EQ(hosts(a.hostmap), hosts(b.hostmap));
  EXPECT_EQ(dns(a.dns), dns(b.dns));
  EXPECT_EQ(cmds(a.launch_cmd), cmds(b.launch_cmd));
  EXPECT_EQ(cmds(a.disconnect_cmd), cmds(b.disconnect_cmd));
  EXPECT_EQ(a.inside_proxy_type, b.inside_proxy_type);
  EXPECT_EQ(text(a.inside_proxy_script), text(b.inside_proxy_script));
  EXPECT_EQ(text(a.search_domain), text(b.search_domain));
}
