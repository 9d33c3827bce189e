// The tunnel request, both configuration forms and the tunnel itself,
// driven by a plain TLS client that decodes what arrives with its own code.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "gw_wire.h"
#include "gwsim_fixture.h"
#include "text_util.h"

using namespace gwsim;
using namespace gwtest;

namespace {

// Builds the 16-byte message header: the type letter goes in byte 0 and the body length in bytes
// 12 and 13, low byte first, so any length up to 65535 survives the round trip through le32 at
// offset 12.
std::string head(char type, std::uint32_t len) {
  std::string h(16, '\0');
  h[0] = type;
  h[12] = char(len & 0xFF);
  h[13] = char(len >> 8 & 0xFF);
  return h;
}

std::string net_request() {
  std::string body(32, '\0');
  body[0] = 1;  // one local address: 192.168.1.20
  body[4] = char(192);
  body[5] = char(168);
  body[6] = 1;
  body[7] = 20;
  return head('T', 32) + body;
}

// A text that does not parse is recorded as a failure of the running test instead of aborting it,
// so a typo here shows up next to the address that caused it.
std::uint32_t ip(const char* t) {
  std::uint32_t v = 0;
  EXPECT_TRUE(parse_ipv4(t, v)) << t;
  return v;
}

// A configuration with something in every section.
GwConfig full_config(BodyForm form) {
  GwConfig c = default_config();
  c.form = form;
  TunnelConfig& t = c.tunnel;
  t.netpool_flag = 0x101;
  t.keepalive_interval = 45;
  t.allow_speed_tunnel = 1;
  t.speed_tunnel_encryption = 1;
  t.cur_acsmode = "full";
  t.redirect_url = "https://portal.test/";
  t.redirect_browser = "firefox";
  t.hostmap4 = {{"intranet.test", ip("10.1.2.3")}, {"gw-self", 0}, {"10.0.0.53", 7}};
  t.hostmap6 = {{"v6host.test", "fd00:1::3"}};
  t.launch_cmd = {"run-a", "run b"};
  t.disconnect_cmd = {"stop-a"};
  t.resource_group_flag = 2;
  t.client_ipv4 = ip("10.200.0.10");
  t.client_ipv4_mask = ip("255.255.255.0");
  t.client_ipv6 = "fd00:1::10";
  t.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  t.include4 = {{ip("10.0.0.0"), ip("255.0.0.0"), 0}, {ip("192.168.5.0"), ip("255.255.255.0"), 1}};
  t.exclude4 = {{ip("10.9.0.0"), ip("255.255.0.0"), 0}};
  t.include6 = {{"fd00:2::", "ffff:ffff:ffff:ffff::", 0}};
  t.exclude6 = {{"fd00:3::", "ffff:ffff:ffff::", 1}};
  t.has_inside_proxy = true;
  t.inside_proxy_type = 2;
  t.inside_proxy_script = "http://proxy.test/p.pac";
  t.dns4 = {ip("10.0.0.53"), ip("10.0.0.54")};
  t.dns6 = {"fd00::53"};
  t.wins4 = {ip("10.0.0.60")};
  t.search_domains = {"a.test", "b.test"};
  return c;
}

// A tunnel connection together with the raw HTTP answer to its tunnel request.
struct Tunnel {
  TlsClient c;
  std::string status;
};

// Logs in, asks for the tunnel and returns the connection after the status line.
bool open_tunnel(int port, Tunnel& t, const std::string& cookie = {}) {
  // An empty cookie means "log in now"; a failed login or connect returns false before any request
  // is sent.
  std::string ck = cookie.empty() ? login(port) : cookie;
  if (ck.empty() || !t.c.connect(port)) return false;
  t.status = t.c.request(tunnel_request(ck));
  // Success only means some answer arrived; callers check the status text themselves, since a
  // refusal also produces a status line.
  return !t.status.empty();
}

// Runs the exchange in the packed form up to the data phase.
bool packed_exchange(TlsClient& c) {
  // The exchange must go in this order: 'P' header, fixed 56-byte common block plus its three
  // sections, then the network request, then the 36-byte network block plus its variable tail.
  if (!c.write(head('P', 0))) return false;
  std::string q = c.read_exact(16 + 56);
  if (q.size() != 72 || q[0] != 'Q') return false;
  // The three section lengths sit at offsets 40, 44 and 48 of the common block, right after the
  // 16-byte header, and every section must be consumed or the stream falls out of step.
  std::size_t sections = le32(q, 16 + 40) + le32(q, 16 + 44) + le32(q, 16 + 48);
  if (c.read_exact(sections).size() != sections || !c.write(net_request())) return false;
  std::string u = c.read_exact(16 + 36);
  if (u.size() != 52 || u[0] != 'U') return false;
  // Each IPv4 include or exclude entry takes 24 bytes, each DNS or WINS address 4, and the search
  // domain text its own length; with full_config's 2 includes, 1 exclude, 2 DNS, 1 WINS and
  // "a.test,b.test" this is 72 + 12 + 13 = 97.
  std::size_t rest =
      24 * (le32(u, 16 + 4) + le32(u, 16 + 8)) + 4 * (le32(u, 16 + 24) + le32(u, 16 + 28)) + le32(u, 16 + 32);
  // A nonzero word at offset 12 means an 8-byte proxy head follows; its big-endian length at 4
  // does not count the terminating NUL, hence the +1 (24 bytes for the 23-character script in
  // full_config).
  if (le32(u, 16 + 12)) {
    std::string p = c.read_exact(8);
    rest += be32(p, 4) + 1;
  }
  return c.read_exact(rest).size() == rest;
}

// A 20-byte control packet; the gateway's answer is compared with it byte for byte.
std::string keepalive() { return tnp_packet(TNP_KEEP_ALIVE, 0, 0); }

// 36 bytes in all: a 20-byte IPv4 header, an 8-byte ICMP header and the 8-byte payload "gwsim-ok";
// the total length fits in byte 3 because its high byte stays 0.
std::string icmp_echo(const char* src, const char* dst, std::uint16_t seq) {
  std::string p(28 + 8, '\0');
  p[0] = 0x45;
  p[3] = char(p.size());
  p[8] = 64;
  p[9] = 1;
  // Addresses go into the header in network byte order, whatever the host's order.
  std::uint32_t s = htonl(ip(src)), d = htonl(ip(dst));
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  // The Internet checksum: 16-bit big-endian words are summed, carries are folded back into the
  // low 16 bits and the result is complemented; a trailing odd byte would be skipped, but both
  // callers pass even lengths.
  auto csum = [](const std::string& b, std::size_t off, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
      sum +=
          std::uint32_t(static_cast<unsigned char>(b[off + i]) << 8 | static_cast<unsigned char>(b[off + i + 1]));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
  };
  // The header checksum is taken while bytes 10 and 11 are still zero, as the algorithm requires,
  // and covers the IP header only.
  std::uint16_t h = csum(p, 0, 20);
  p[10] = char(h >> 8);
  p[11] = char(h);
  p[20] = 8;  // echo request
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = char(seq >> 8);
  p[27] = char(seq);
  std::memcpy(&p[28], "gwsim-ok", 8);
  // The ICMP checksum covers type, code, identifier, sequence and payload, so it has to be
  // computed after all of them are written.
  std::uint16_t ic = csum(p, 20, 16);
  p[22] = char(ic >> 8);
  p[23] = char(ic);
  return p;
}

// Reads packets until one that is not a control packet, or nothing arrives.
// The next packet of the wanted IP version on the stream, framed by the
// tunnel's length rule. Control packets and the other version are passed
// over: the gateway's kernel may send its own traffic (IPv6 neighbour and
// listener messages) into the tunnel at any time.
std::string next_ip_packet(TlsClient& c, int version = 4) {
  for (int i = 0; i < 20; ++i) {
    // Six bytes are enough to frame either version: IPv4 keeps its total length in bytes 2 and 3,
    // while IPv6 keeps its payload length in bytes 4 and 5, to which the fixed 40-byte header is
    // added.
    std::string p = c.read_exact(6);
    if (p.size() < 6) return {};
    auto byte = [&](int k) { return std::size_t(static_cast<unsigned char>(p[std::size_t(k)])); };
    const int v = int(byte(0) >> 4);
    const std::size_t len = v == 6 ? 40 + (byte(4) << 8 | byte(5)) : (byte(2) << 8 | byte(3));
    // A length shorter than an IPv4 header cannot be trusted for framing and would also make len -
    // 6 wrap around, so the read stops.
    if (len < 20) return {};
    p += c.read_exact(len - 6);
    if (p.size() != len) return {};
    // Byte 9 set to 0xFF marks a tunnel control packet, as the GET_INFO answer in
    // KeepAliveInfoAndSplitStream shows.
    if (v != version || (v == 4 && byte(9) == 0xFF)) continue;
    // The gateway kernel's own ICMPv6 messages (multicast listener and
    // neighbour discovery, types 130 to 143) are passed over.
    if (v == 6 && (byte(6) != 58 || (byte(40) >= 130 && byte(40) <= 143))) continue;
    return p;
  }
  return {};
}

}  // namespace

// Decodes the packed form field by field with its own parser, so a layout change in the gateway
// breaks this test rather than hiding behind shared code.
TEST(GwTunnel, PackedConfigurationArrivesIntact) {
  GwConfig cfg = full_config(BodyForm::Packed);
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_EQ(t.status, "HTTP/1.1 200 OK\r\nServer: gwsim\r\n\r\n");
  TlsClient& c = t.c;
  ASSERT_TRUE(c.write(head('P', 0)));

  std::string q = c.read_exact(16);
  ASSERT_EQ(q[0], 'Q');
  std::string common = c.read_exact(56);
  ASSERT_EQ(common.size(), 56u);
  // Common block offsets: 4 holds netpool_flag, 8 holds keepalive_interval, and bytes 52 and 53
  // hold the two speed tunnel flags.
  EXPECT_EQ(le32(common, 4), 0x101u);
  EXPECT_EQ(le32(common, 8), 45u);
  EXPECT_EQ(common[52], 1);
  EXPECT_EQ(common[53], 1);
  // Host map section: {address, big-endian name length, name}.
  std::string hm = c.read_exact(le32(common, 40));
  std::vector<std::pair<std::string, std::string>> hosts;
  // The walk stops as soon as fewer than 8 bytes remain, so a short section ends the loop rather
  // than reading past it.
  for (std::size_t o = 0; o + 8 <= hm.size();) {
    std::uint32_t n = be32(hm, o + 4);
    hosts.emplace_back(hm.substr(o + 8, n), dotted(hm, o));
    o += 8 + n;
  }
  EXPECT_EQ(hosts, (std::vector<std::pair<std::string, std::string>>{
                       {"intranet.test", "10.1.2.3"}, {"gw-self", "0.0.0.0"}, {"10.0.0.53", "0.0.0.7"}}));
  // Launch and disconnect commands share one layout, a 4-byte big-endian length and then the text,
  // so one loop checks both sections in their order on the wire.
  for (auto [len, want] : {std::pair{le32(common, 44), std::vector<std::string>{"run-a", "run b"}},
                           std::pair{le32(common, 48), std::vector<std::string>{"stop-a"}}}) {
    std::string sec = c.read_exact(len);
    std::vector<std::string> cmds;
    for (std::size_t o = 0; o + 4 <= sec.size();) {
      std::uint32_t n = be32(sec, o);
      cmds.push_back(sec.substr(o + 4, n));
      o += 4 + n;
    }
    EXPECT_EQ(cmds, want);
  }

  ASSERT_TRUE(c.write(net_request()));
  std::string u = c.read_exact(16);
  ASSERT_EQ(u[0], 'U');
  std::string net = c.read_exact(36);
  ASSERT_EQ(net.size(), 36u);
  // Network block: 0 holds resource_group_flag, 4 and 8 the include and exclude counts, 12 the
  // proxy marker, 16 and 20 the client address and mask, 24 and 28 the DNS and WINS counts, and 32
  // the search domain length.
  EXPECT_EQ(le32(net, 0), 2u);
  ASSERT_EQ(le32(net, 4), 2u);
  ASSERT_EQ(le32(net, 8), 1u);
  EXPECT_NE(le32(net, 12), 0u);
  EXPECT_EQ(dotted(net, 16), "10.200.0.10");
  EXPECT_EQ(dotted(net, 20), "255.255.255.0");
  ASSERT_EQ(le32(net, 24), 2u);
  ASSERT_EQ(le32(net, 28), 1u);
  // Only the IPv4 include and exclude entries travel in this form, so 2 + 1 entries of 24 bytes
  // each; the resource type is byte 20 of each entry.
  std::string entries = c.read_exact(3 * 24);
  EXPECT_EQ(dotted(entries, 0) + "/" + dotted(entries, 4), "10.0.0.0/255.0.0.0");
  EXPECT_EQ(entries[20], 0);
  EXPECT_EQ(dotted(entries, 24) + "/" + dotted(entries, 28), "192.168.5.0/255.255.255.0");
  EXPECT_EQ(entries[44], 1);
  EXPECT_EQ(dotted(entries, 48) + "/" + dotted(entries, 52), "10.9.0.0/255.255.0.0");
  std::string proxy = c.read_exact(8);
  EXPECT_EQ(be32(proxy, 0), 2u);
  std::string script = c.read_exact(be32(proxy, 4) + 1);
  EXPECT_EQ(script, std::string("http://proxy.test/p.pac") + '\0');
  std::string dns = c.read_exact(8);
  EXPECT_EQ(dotted(dns, 0) + " " + dotted(dns, 4), "10.0.0.53 10.0.0.54");
  EXPECT_EQ(dotted(c.read_exact(4), 0), "10.0.0.60");
  EXPECT_EQ(c.read_exact(le32(net, 32)), "a.test,b.test");

  // The stream is still in step: a keep-alive is answered right after.
  ASSERT_TRUE(c.write(keepalive()));
  EXPECT_EQ(c.read_exact(20), keepalive());
}

TEST(GwTunnel, JsonConfigurationArrivesIntact) {
  GwConfig cfg = full_config(BodyForm::Json);
  cfg.tunnel.json_signed_ints = true;
  cfg.tunnel.client_ipv4 = ip("10.200.0.200");  // last octet >= 128: the integer's high bit
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  // The JSON form answers with status 201 instead of the packed form's 200.
  ASSERT_EQ(t.status.rfind("HTTP/1.1 201 OK\r\n", 0), 0u);
  TlsClient& c = t.c;
  ASSERT_TRUE(c.write(head('P', 0)));
  std::string q = c.read_exact(16);
  ASSERT_EQ(q[0], 'Q');
  std::string qbody = c.read_exact(le32(q, 12));
  // cJSON_Parse needs NUL-terminated text, which c_str supplies; the tree is freed with
  // cJSON_Delete once the checks are done.
  cJSON* common = cJSON_Parse(qbody.c_str());
  ASSERT_NE(common, nullptr) << qbody;
  auto num = [](cJSON* o, const char* k) { return cJSON_GetObjectItem(o, k)->valuedouble; };
  auto str = [](cJSON* o, const char* k) { return std::string(cJSON_GetObjectItem(o, k)->valuestring); };
  // Addresses: the low 32 bits, little-endian, are the bytes in network order.
  auto addr = [](double v) {
    // Going through int64_t lets a negative double keep its low 32 bits: -939472886 becomes
    // 0xC800C80A, whose little-endian bytes 0A C8 00 C8 print as 10.200.0.200.
    std::uint32_t x = std::uint32_t(std::int64_t(v));
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &x, b, sizeof b);
    return std::string(b);
  };
  EXPECT_EQ(num(common, "netpool_flag"), 0x101);
  EXPECT_EQ(num(common, "keepalive_interval"), 45);
  EXPECT_EQ(num(common, "allow_speed_tunnel"), 1);
  EXPECT_EQ(num(common, "speed_tunnel_encryption"), 1);
  EXPECT_EQ(str(common, "cur_acsmode"), "full");
  EXPECT_EQ(str(common, "redirect_url"), "https://portal.test/");
  EXPECT_EQ(str(common, "redirect_browser"), "firefox");
  cJSON* hm = cJSON_GetObjectItem(common, "hostmap");
  std::vector<std::string> hosts;
  cJSON* e;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(hm, "ipv4"))
      hosts.push_back(str(e, "hostname") + "=" + addr(num(e, "ip")));
  // IPv4 entries come first, then IPv6, so the expected list is in that order.
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(hm, "ipv6")) hosts.push_back(str(e, "hostname") + "=" + str(e, "ip"));
  EXPECT_EQ(hosts, (std::vector<std::string>{"intranet.test=10.1.2.3", "gw-self=0.0.0.0", "10.0.0.53=0.0.0.7",
                                             "v6host.test=fd00:1::3"}));
  auto strings = [](cJSON* list) {
    std::vector<std::string> v;
    cJSON* x;
    cJSON_ArrayForEach(x, list) v.push_back(x->valuestring);
    return v;
  };
  EXPECT_EQ(strings(cJSON_GetObjectItem(common, "launch_cmd")), (std::vector<std::string>{"run-a", "run b"}));
  EXPECT_EQ(strings(cJSON_GetObjectItem(common, "disconnect_cmd")), std::vector<std::string>{"stop-a"});
  cJSON_Delete(common);

  ASSERT_TRUE(c.write(net_request()));
  std::string u = c.read_exact(16);
  ASSERT_EQ(u[0], 'U');
  std::string ubody = c.read_exact(le32(u, 12));
  cJSON* net = cJSON_Parse(ubody.c_str());
  ASSERT_NE(net, nullptr) << ubody;
  EXPECT_EQ(num(net, "resource_group_flag"), 2);
  // Shows that signed writing was really applied and the round trip through addr is not trivially
  // passing.
  EXPECT_LT(num(net, "client_ipv4"), 0);  // written as a negative 32-bit number
  EXPECT_EQ(addr(num(net, "client_ipv4")), "10.200.0.200");
  EXPECT_EQ(addr(num(net, "client_ipv4_mask")), "255.255.255.0");
  EXPECT_EQ(str(net, "client_ipv6"), "fd00:1::10");
  EXPECT_EQ(str(net, "client_ipv6_mask"), "ffff:ffff:ffff:ffff::");
  auto nets = [&](const char* key) {
    std::vector<std::string> v;
    cJSON* o = cJSON_GetObjectItem(net, key);
    cJSON* x;
    cJSON_ArrayForEach(x, cJSON_GetObjectItem(o, "ipv4")) v.push_back(
        addr(num(x, "ip")) + "/" + addr(num(x, "mask")) + " t" + std::to_string(int(num(x, "resource_type"))));
    cJSON_ArrayForEach(x, cJSON_GetObjectItem(o, "ipv6"))
        v.push_back(str(x, "ip") + "/" + str(x, "mask") + " t" + std::to_string(int(num(x, "resource_type"))));
    return v;
  };
  EXPECT_EQ(nets("include_network_resource"),
            (std::vector<std::string>{"10.0.0.0/255.0.0.0 t0", "192.168.5.0/255.255.255.0 t1",
                                      "fd00:2::/ffff:ffff:ffff:ffff:: t0"}));
  EXPECT_EQ(nets("exclude_network_resource"),
            (std::vector<std::string>{"10.9.0.0/255.255.0.0 t0", "fd00:3::/ffff:ffff:ffff:: t1"}));
  cJSON* proxy = cJSON_GetObjectItem(net, "proxy_script");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(num(proxy, "type"), 2);
  EXPECT_EQ(str(proxy, "path"), "http://proxy.test/p.pac");
  std::vector<std::string> dns;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(net, "dns_servers")) {
    cJSON* x;
    cJSON_ArrayForEach(x, cJSON_GetObjectItem(e, "ipv4")) dns.push_back(addr(x->valuedouble));
    cJSON_ArrayForEach(x, cJSON_GetObjectItem(e, "ipv6")) dns.push_back(x->valuestring);
  }
  EXPECT_EQ(dns, (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "fd00::53"}));
  EXPECT_EQ(strings(cJSON_GetObjectItem(net, "search_domains")), (std::vector<std::string>{"a.test", "b.test"}));
  cJSON_Delete(net);

  ASSERT_TRUE(c.write(keepalive()));
  EXPECT_EQ(c.read_exact(20), keepalive());
}

// One gateway serves every case; refuse_tunnels is set again before each request, and a count of 1
// is used up by that case's single request.
TEST(GwTunnel, RequestAnswers) {
  GwConfig cfg = default_config();
  cfg.tunnel_status_line = "HTTP/1.1 201 ok";
  cfg.form = BodyForm::Json;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  std::string ck = login(gw->port());
  ASSERT_FALSE(ck.empty());
  struct Case {
    const char* what;
    std::string cookie;
    int refuse;
    RefuseKind kind;
    const char* want;  // status prefix, or "" for a closed connection
  } cases[] = {
      {"valid session", ck, 0, RefuseKind::Redirect302, "HTTP/1.1 201 ok\r\n"},
      {"unknown session", "VOsession=00+00", 0, RefuseKind::Redirect302, "HTTP/1.1 302 Redirect\r\n"},
      {"no cookie", "x=1", 0, RefuseKind::Redirect302, "HTTP/1.1 302 Redirect\r\n"},
      {"refused 302", ck, 1, RefuseKind::Redirect302, "HTTP/1.1 302 Redirect\r\n"},
      {"refused 404", ck, 1, RefuseKind::NotFound404, "HTTP/1.1 404"},
      {"refused by closing", ck, 1, RefuseKind::Close, ""},
  };
  for (const auto& cs : cases) {
    gw->refuse_tunnels(cs.refuse, cs.kind);
    TlsClient c;
    ASSERT_TRUE(c.connect(gw->port()));
    std::string r = c.request(tunnel_request(cs.cookie));
    // An empty want string means the gateway closes without an answer, so request returns nothing.
    if (*cs.want) {
      EXPECT_EQ(r.rfind(cs.want, 0), 0u) << cs.what << ": " << r;
    } else {
      EXPECT_EQ(r, "") << cs.what;
    }
  }
  // The refusal counted down: the next request gets its tunnel.
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t, ck));
  EXPECT_EQ(t.status.rfind("HTTP/1.1 201 ok", 0), 0u);
}

TEST(GwTunnel, MalformedConfigurationOnDemand) {
  struct Case {
    Malformed mode;
    BodyForm form;
  } cases[] = {{Malformed::NetpoolFlag, BodyForm::Packed},
               {Malformed::MessageType, BodyForm::Packed},
               {Malformed::BadJson, BodyForm::Json},
               {Malformed::Truncate, BodyForm::Packed}};
  for (const auto& cs : cases) {
    GwConfig cfg = default_config();
    cfg.form = cs.form;
    cfg.faults.malformed = cs.mode;
    auto gw = start_gw(cfg);
    ASSERT_TRUE(gw);
    Tunnel t;
    ASSERT_TRUE(open_tunnel(gw->port(), t));
    ASSERT_TRUE(t.c.write(head('P', 0)));
    std::string q = t.c.read_exact(16);
    ASSERT_EQ(q.size(), 16u);
    std::uint32_t len = le32(q, 12);
    // The packed form has a fixed 56-byte common block whatever the header says, while the JSON
    // body's size comes from the header length.
    std::string body = t.c.read_exact(cs.form == BodyForm::Packed ? 56 : len);
    switch (cs.mode) {
      case Malformed::NetpoolFlag:
        EXPECT_EQ(q[0], 'Q');
        // With this fault the message type stays 'Q' but bit 0x100 of netpool_flag is cleared.
        EXPECT_EQ(le32(body, 4) & 0x100, 0u);
        break;
      case Malformed::MessageType:
        EXPECT_NE(q[0], 'Q');
        break;
      case Malformed::BadJson: {
        cJSON* j = cJSON_Parse(body.c_str());
        EXPECT_EQ(j, nullptr) << body;
        cJSON_Delete(j);
        break;
      }
      case Malformed::Truncate:
        // The gateway sends part of the block and ends the connection, so read_exact comes back
        // short and the end is seen within two seconds.
        EXPECT_LT(body.size(), 56u);
        EXPECT_TRUE(t.c.ended_within(2000));
        break;
      default:
        break;
    }
  }
}

TEST(GwTunnel, KeepAliveInfoAndSplitStream) {
  GwConfig cfg = default_config();
  cfg.vltoken = 777;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_TRUE(packed_exchange(t.c));

  // Two keep-alives written one byte per TLS record come back as two answers.
  std::string two = keepalive() + keepalive();
  // Each byte goes in its own TLS write, so the gateway has to gather packets across records
  // before it answers either one.
  for (char b : two) ASSERT_TRUE(t.c.write(std::string(1, b)));
  EXPECT_EQ(t.c.read_exact(40), two);

  ASSERT_TRUE(t.c.write(tnp_packet(TNP_VPN_GET_INFO, 0, 0)));
  std::string h = t.c.read_exact(20);
  ASSERT_EQ(h.size(), 20u);
  // The answer is a control packet: byte 9 is 0xFF, byte 13 repeats the request type, and bytes 2
  // and 3 give the total length including the 20-byte header.
  EXPECT_EQ(static_cast<unsigned char>(h[9]), 0xFF);
  EXPECT_EQ(h[13], TNP_VPN_GET_INFO);
  std::size_t len = std::size_t(static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3]));
  ASSERT_GT(len, 20u);
  std::string payload = t.c.read_exact(len - 20);
  cJSON* j = cJSON_Parse(payload.c_str());
  ASSERT_NE(j, nullptr) << payload;
  EXPECT_EQ(cJSON_GetObjectItem(j, "vltoken")->valuedouble, 777);
  cJSON_Delete(j);

  // Keep-alives left unanswered on demand, then answered again.
  gw->set_keepalive_reply(false);
  ASSERT_TRUE(t.c.write(keepalive()));
  // An unanswered keep-alive does not end the connection.
  EXPECT_FALSE(t.c.ended_within(300));
  gw->set_keepalive_reply(true);
  ASSERT_TRUE(t.c.write(keepalive()));
  EXPECT_EQ(t.c.read_exact(20), keepalive());
  // Four keep-alives were sent in all, the unanswered one included, so the counter also counts
  // keep-alives it did not answer.
  EXPECT_TRUE(eventually([&] { return gw->stats().keepalives == 4; }));
}

TEST(GwTunnel, KillCarriesItsReason) {
  auto gw = start_gw(default_config());
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_TRUE(packed_exchange(t.c));
  for (std::uint32_t reason : {1u, 2u, 3u, 8u, 15u, 99u}) {
    // The tunnel loop may not have started yet right after the exchange.
    int n = 0;
    // Retries for up to 50 × 20 ms, about one second, until the gateway reports one tunnel killed.
    for (int i = 0; i < 50 && n == 0; ++i) {
      n = gw->kill_tunnels(int(reason));
      if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(n, 1);
    // The reason travels in the packet's value field, and the connection stays open so the next
    // reason can follow.
    EXPECT_EQ(t.c.read_exact(20), tnp_packet(TNP_GW_KILL_TUNNEL, 0, reason)) << "reason " << reason;
  }
  EXPECT_EQ(gw->stats().kills_sent, 6u);
}

TEST(GwTunnel, AbruptCloseAndFramingError) {
  auto gw = start_gw(default_config());
  ASSERT_TRUE(gw);
  {
    Tunnel t;
    ASSERT_TRUE(open_tunnel(gw->port(), t));
    ASSERT_TRUE(packed_exchange(t.c));
    ASSERT_TRUE(t.c.write(keepalive()));
    ASSERT_EQ(t.c.read_exact(20), keepalive());
    // close_tunnels returns how many tunnels it closed, exactly one here.
    ASSERT_EQ(gw->close_tunnels(), 1);
    ASSERT_TRUE(t.c.ended_within(2000));
    // No TLS close came first: the connection just ended.
    EXPECT_NE(t.c.last_error(), SSL_ERROR_ZERO_RETURN);
  }
  {
    // A runt length cannot be walked past: the tunnel ends, the gateway goes on.
    Tunnel t;
    ASSERT_TRUE(open_tunnel(gw->port(), t));
    ASSERT_TRUE(packed_exchange(t.c));
    // An IPv4 header claiming a total length of 12, less than its own 20 bytes, cannot be framed,
    // so the gateway drops this tunnel.
    std::string runt(20, '\0');
    runt[0] = 0x45;
    runt[3] = 12;
    ASSERT_TRUE(t.c.write(runt));
    EXPECT_TRUE(t.c.ended_within(2000));
  }
  // A fresh tunnel completing the whole exchange shows the gateway survived both endings.
  Tunnel again;
  ASSERT_TRUE(open_tunnel(gw->port(), again));
  EXPECT_TRUE(packed_exchange(again.c));
}

TEST(GwTunnel, SilentGatewaySendsNothing) {
  auto gw = start_gw(default_config());
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_TRUE(packed_exchange(t.c));
  gw->set_silent(true);
  ASSERT_TRUE(t.c.write(keepalive()));
  // In silent mode the keep-alive gets no reply, yet the connection stays up.
  EXPECT_FALSE(t.c.ended_within(300));
  gw->set_silent(false);
  ASSERT_TRUE(t.c.write(keepalive()));
  EXPECT_EQ(t.c.read_exact(20), keepalive());
}

TEST(GwTunnel, PingThroughTheTunDevice) {
  GwConfig cfg = default_config();
  cfg.tun_name = "gwtest0";
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_TRUE(packed_exchange(t.c));
  // The gateway's namespace owns 10.200.0.1 on its TUN device; its kernel
  // answers the client's ping and the answer comes back through the tunnel.
  ASSERT_TRUE(t.c.write(icmp_echo("10.200.0.10", "10.200.0.1", 1)));
  std::string r = next_ip_packet(t.c);
  // The reply keeps the request's size and protocol 1, swaps the two addresses, turns type 8 into
  // 0 and keeps the payload.
  ASSERT_EQ(r.size(), 36u);
  EXPECT_EQ(r[9], 1);
  EXPECT_EQ(dotted(r, 12), "10.200.0.1");
  EXPECT_EQ(dotted(r, 16), "10.200.0.10");
  EXPECT_EQ(r[20], 0);  // echo reply
  EXPECT_EQ(r.substr(28), "gwsim-ok");
  // The gateway's kernel may send messages of its own on the TUN device
  // (IPv6 router solicitations): more may go out than the one reply.
  EXPECT_TRUE(eventually([&] { return gw->stats().packets_in == 1 && gw->stats().packets_out >= 1; }));

  // Any address of the gateway's namespace answers too: one on loopback.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ifreq ifr{};
  velmora::copy_field(ifr.ifr_name, IFNAMSIZ, "lo:gw");
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(ip("10.201.0.1"));
  ASSERT_EQ(ioctl(s, SIOCSIFADDR, &ifr), 0) << strerror(errno);
  close(s);
  ASSERT_TRUE(t.c.write(icmp_echo("10.200.0.10", "10.201.0.1", 2)));
  r = next_ip_packet(t.c);
  ASSERT_EQ(r.size(), 36u);
  EXPECT_EQ(dotted(r, 12), "10.201.0.1");
  EXPECT_EQ(dotted(r, 16), "10.200.0.10");
  EXPECT_EQ(r[20], 0);
}

TEST(GwTunnel, EchoResponderWithoutTun) {
  GwConfig cfg = default_config();
  cfg.echo = true;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_TRUE(packed_exchange(t.c));
  // Without a TUN device the gateway's own echo responder answers for any destination, swapping
  // the addresses; byte 27 is the sequence's low byte, and 1 to 3 fit in it.
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(t.c.write(icmp_echo("10.200.0.10", "10.201.3.4", seq)));
    std::string r = next_ip_packet(t.c);
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(dotted(r, 12), "10.201.3.4");
    EXPECT_EQ(dotted(r, 16), "10.200.0.10");
    EXPECT_EQ(r[20], 0);
    EXPECT_EQ(static_cast<unsigned char>(r[27]), seq);
  }
}

TEST(GwControl, CommandsOverTheSocket) {
  GwConfig cfg = default_config();
  // Port 0 asks for any free port; control_port() reports the one actually bound.
  cfg.control_port = 0;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  ASSERT_GT(gw->control_port(), 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(gw->control_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Five commands, one answer line each: two valid settings, an unknown word, a kill with a
  // non-numeric argument, and a status query.
  std::string cmds = "refuse-connect 1\nrefuse-tunnel 2 404\nbogus\nkill x\nstatus\n";
  ASSERT_EQ(write(fd, cmds.data(), cmds.size()), ssize_t(cmds.size()));
  std::string in;
  char buf[512];
  // Reads until five newlines have arrived, or until end of stream or the 3-second timeout.
  while (std::count(in.begin(), in.end(), '\n') < 5) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, std::size_t(n));
  }
  close(fd);
  std::vector<std::string> lines;
  for (std::size_t p = 0, e; (e = in.find('\n', p)) != std::string::npos; p = e + 1)
    lines.push_back(in.substr(p, e - p));
  ASSERT_EQ(lines.size(), 5u) << in;
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], "ok");
  EXPECT_EQ(lines[2].rfind("error", 0), 0u);
  EXPECT_EQ(lines[3].rfind("error", 0), 0u);
  EXPECT_EQ(lines[4].rfind("ok connections=0 ", 0), 0u);

  // The refused connection ends before any TLS; the next one is served.
  TlsClient refused;
  // refuse-connect 1 makes the next connection end before the TLS handshake; the login right after
  // shows that only one connection was refused.
  EXPECT_FALSE(refused.connect(gw->port()));
  std::string ck = login(gw->port());
  ASSERT_FALSE(ck.empty());
  TlsClient c;
  ASSERT_TRUE(c.connect(gw->port()));
  EXPECT_EQ(c.request(tunnel_request(ck)).rfind("HTTP/1.1 404", 0), 0u);
}

TEST(GwTunnel, SpeedTunnelOverUdp) {
  GwConfig cfg = default_config();
  cfg.tunnel.allow_speed_tunnel = 1;
  cfg.speed_core_id = 7;
  cfg.echo = true;
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  ASSERT_TRUE(packed_exchange(t.c));
  std::string clientid = "0123456789abcdef0123456789abcdef0123";
  std::string req = tnp_packet(TNP_SPEED_TUNNEL, 0, 0);
  // The 4-byte value field is replaced by the 36-byte client id, so the packet grows from 20 to 52
  // bytes and its length byte 3 has to say 52.
  req.replace(16, 4, clientid);
  req[3] = 52;
  ASSERT_TRUE(t.c.write(req));
  // The offer: core id in byte 14, UDP port in the value, the pad as payload.
  std::string offer = t.c.read_exact(20);
  ASSERT_EQ(offer.size(), 20u);
  ASSERT_EQ(offer[13], TNP_SPEED_TUNNEL);
  EXPECT_EQ(offer[14], 7);
  // The UDP port is the low 16 bits of the big-endian value; the total of 1520 is the 20-byte
  // header plus a 1500-byte pad.
  std::uint16_t port = std::uint16_t(be32(offer, 16));
  std::size_t total =
      std::size_t(static_cast<unsigned char>(offer[2]) << 8 | static_cast<unsigned char>(offer[3]));
  ASSERT_EQ(total, 1520u);
  std::string pad = t.c.read_exact(1500);

  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(u, 0);
  timeval tv{2, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Prefix: byte 0 is 7, the same number as speed_core_id; byte 1 is (size + 12) / 8, for example
  // (38 + 12) / 8 = 6 for the 38-byte open request; byte 2 is packet byte 0 XOR byte 3; byte 3 is
  // byte 1 XOR byte 2 and serves as the check.
  auto with_prefix = [](std::string pkt) {
    std::string pre(4, '\0');
    pre[0] = 7;
    pre[1] = char((pkt.size() + 12) / 8);
    pre[2] = char(pkt[0] ^ pkt[3]);
    pre[3] = char(pre[1] ^ pre[2]);
    return pre + pkt;
  };
  // XOR with the pad undoes itself, so the same lambda scrambles requests and unscrambles answers;
  // bytes past the pad's 1500 are left as they are.
  auto scramble = [&](std::string pkt) {
    for (std::size_t i = 0; i < pkt.size() && i < pad.size(); ++i) pkt[i] = char(pkt[i] ^ pad[i]);
    return pkt;
  };
  auto recv_str = [&] {
    char b[2048];
    ssize_t n = recv(u, b, sizeof b, 0);
    return n > 0 ? std::string(b, std::size_t(n)) : std::string();
  };

  // A datagram with a prefix that does not check is dropped unanswered.
  std::string open = clientid + "13";
  std::string bad = with_prefix(open);
  // Flipping one bit of the check byte makes the prefix fail, so the only answer that arrives
  // belongs to the good datagram sent next.
  bad[3] = char(bad[3] ^ 1);
  ASSERT_EQ(send(u, bad.data(), bad.size(), 0), ssize_t(bad.size()));
  std::string good = with_prefix(open);  // the open request is never scrambled
  ASSERT_EQ(send(u, good.data(), good.size(), 0), ssize_t(good.size()));
  EXPECT_EQ(recv_str(), "200 OK");

  // Keep-alive and ping over the scrambled channel; answers come back
  // scrambled, without a prefix.
  std::string ka = with_prefix(scramble(keepalive()));
  ASSERT_EQ(send(u, ka.data(), ka.size(), 0), ssize_t(ka.size()));
  // The expected answer is built with 7 as tnp_packet's second argument, unlike the 0 used in the
  // request.
  EXPECT_EQ(scramble(recv_str()), tnp_packet(TNP_KEEP_ALIVE, 7, 0));
  std::string ping = with_prefix(scramble(icmp_echo("10.200.0.10", "10.201.0.1", 9)));
  ASSERT_EQ(send(u, ping.data(), ping.size(), 0), ssize_t(ping.size()));
  std::string pong = scramble(recv_str());
  ASSERT_EQ(pong.size(), 36u);
  EXPECT_EQ(dotted(pong, 12), "10.201.0.1");
  EXPECT_EQ(pong[20], 0);

  // Switching back closes the channel and is answered on TLS.
  ASSERT_TRUE(t.c.write(tnp_packet(TNP_SWITCH_TUNNEL, 0, 0)));
  EXPECT_EQ(t.c.read_exact(20), tnp_packet(TNP_SWITCH_TUNNEL, 0, 0));
  close(u);
}

TEST(GwTunnel, Ipv6PingThroughTheTunDevice) {
  GwConfig cfg = default_config();
  cfg.form = BodyForm::Json;
  cfg.tun_name = "gwtest6";
  // The gateway side takes fd00:200::1 on the TUN device and the client is given fd00:200::10 in
  // the same /64.
  cfg.tun_addr6 = "fd00:200::1";
  cfg.tunnel.client_ipv6 = "fd00:200::10";
  cfg.tunnel.client_ipv6_mask = "ffff:ffff:ffff:ffff::";
  auto gw = start_gw(cfg);
  ASSERT_TRUE(gw);
  Tunnel t;
  ASSERT_TRUE(open_tunnel(gw->port(), t));
  // Both JSON bodies are read whole by their header lengths; only getting past them matters here.
  ASSERT_TRUE(t.c.write(head('P', 0)));
  std::string q = t.c.read_exact(16);
  ASSERT_EQ(t.c.read_exact(le32(q, 12)).size(), le32(q, 12));
  ASSERT_TRUE(t.c.write(net_request()));
  std::string u = t.c.read_exact(16);
  ASSERT_EQ(t.c.read_exact(le32(u, 12)).size(), le32(u, 12));

  // ICMPv6 echo request fd00:200::10 -> fd00:200::1.
  std::string p(48, '\0');
  p[0] = 0x60;
  // The IPv6 payload length counts only the 8 ICMPv6 bytes, not the 40-byte header.
  p[5] = 8;   // payload length
  p[6] = 58;  // ICMPv6
  p[7] = 64;
  in6_addr src{}, dst{};
  inet_pton(AF_INET6, "fd00:200::10", &src);
  inet_pton(AF_INET6, "fd00:200::1", &dst);
  std::memcpy(&p[8], &src, 16);
  std::memcpy(&p[24], &dst, 16);
  p[40] = char(128);
  p[44] = 0x12;
  p[47] = 1;
  // The ICMPv6 checksum covers a pseudo-header: both addresses, the upper-layer length 8 and next
  // header 58, added below as 8 + 58. The message itself follows, with its checksum bytes still
  // zero.
  std::uint32_t sum = 0;
  for (int i = 8; i < 40; i += 2)
    sum += std::uint32_t(static_cast<unsigned char>(p[i]) << 8 | static_cast<unsigned char>(p[i + 1]));
  sum += 8 + 58;
  for (int i = 40; i < 48; i += 2)
    sum += std::uint32_t(static_cast<unsigned char>(p[i]) << 8 | static_cast<unsigned char>(p[i + 1]));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The folded sum is complemented and stored big-endian in the checksum field at bytes 42 and 43.
  p[42] = char(~sum >> 8);
  p[43] = char(~sum);
  ASSERT_TRUE(t.c.write(p));

  // The answer is framed by the IPv6 rule: 40 + payload length.
  std::string r = next_ip_packet(t.c, 6);
  ASSERT_EQ(r.size(), 48u);
  const std::string h = r.substr(0, 40), body = r.substr(40);
  // Type 129 is echo reply; the two address checks below confirm that source and destination were
  // swapped.
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 129);  // echo reply
  EXPECT_EQ(h.substr(8, 16), std::string(reinterpret_cast<const char*>(&dst), 16));
  EXPECT_EQ(h.substr(24, 16), std::string(reinterpret_cast<const char*>(&src), 16));
}
