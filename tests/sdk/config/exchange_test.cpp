// The configuration exchange end to end: over a scripted stream for the
// status lines, message heads, reconnect and DNS rules; over a real TLS
// connection on loopback once. Also the IPv6 text routines and the record's
// copy and release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/get_config.h"
#include "session/l3vpn_data.h"
#include "text_util.h"
#include "tls_peer.h"
#include "tunnel/tnp.h"
#include "tunnel/traffic_counters.h"
#include "vpn_errors.h"
#include "wire.h"

using namespace cfgtest;
using namespace testtls;
using velmora::copy_field;

namespace {
// The peers here close while the other side still writes.
const bool kSigpipeIgnored = ignore_sigpipe();
}  // namespace

namespace {

// The status code picks the body form: a 200 reply leads to the packed bodies (json_form stays
// false) and a 201 reply to JSON bodies. The lower-case "ok" and the Server header in this line
// show that the reason text and unknown headers are not checked.
const std::string kReply200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kReply201 = "HTTP/1.1 201 ok\r\nServer: gw\r\n\r\n";
// Appended after a script, this must be all that s.rest() returns afterwards, which shows the
// exchange reads nothing past the net body.
constexpr std::string_view kSentinel = "SENTINEL";

// Baseline session for most tests; its collect callback ignores the slot count and the address to
// leave out, writes one local address and reports a count of 1.
gw_config_session session() {
  gw_config_session s;
  s.host = "gw.example";
  s.port = 443;
  s.cookie = "VOsession=abc123";
  s.clientid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  s.devname = "laptop";
  s.gw_ipv4 = addr("198.51.100.1");
  s.collect = [](std::uint32_t* slots, int, std::uint32_t) {
    slots[0] = addr("192.168.1.20");
    return 1;
  };
  return s;
}

Bytes packed_script(std::uint32_t common_head_len = 0) {
  PackedCommon pc;
  pc.hostmap.raw(hostmap_rec("10.0.0.9", "intranet.corp"));
  PackedNet pn;
  pn.dns = {"10.0.0.53"};
  pn.search = "corp.example";
  Bytes in;
  in.raw(kReply200).raw(head('Q', common_head_len)).raw(pc.encode()).raw(head('U', 0)).raw(pn.encode());
  return in;
}

// Unlike the packed script, each head here carries the real body length, because JSON bodies are
// read by that length; cutting the net body short gives ERR_SSL_READ.
Bytes json_script(const std::string& common, const std::string& net) {
  Bytes in;
  in.raw(kReply201).raw(head('Q', std::uint32_t(common.size()))).raw(common);
  in.raw(head('U', std::uint32_t(net.size()))).raw(net);
  return in;
}

const std::string kJsonCommon = R"({"netpool_flag": 256, "keepalive_interval": 30,
  "hostmap": {"ipv4": [{"hostname": "10.0.0.53", "ip": 117440512}, {"hostname": "bogus", "ip": 117440512},
                       {"hostname": "*.corp", "ip": 117440512}]}})";
const std::string kJsonNet = R"({"client_ipv4": 84543498, "client_ipv4_mask": 16777215,
  "dns_servers": [{"ipv4": [134744072]}]})";

// The net request the client sent: count and the five slots.
struct NetRequest {
  // Count of local addresses the client reported, read low byte first from the first four body
  // bytes.
  std::uint32_t count;
  // The 28 bytes that follow the count, four bytes per address slot.
  std::vector<std::uint8_t> slots;
};
// Locates the 'T' message right after the tunnel request and the one-head 'P' message: 48 bytes in
// all, byte 12 holding 32, the size of the body that starts 16 bytes in (16 + 32 = 48).
NetRequest net_request(const MemStream& s, std::size_t request_len) {
  const auto& o = s.out;
  std::size_t at = request_len + CFG_HEAD_LEN;  // after the 'P' message
  EXPECT_GE(o.size(), at + 48);
  EXPECT_EQ(o[at], 'T');
  EXPECT_EQ(o[at + 12], 32);
  const std::uint8_t* b = o.data() + at + 16;
  // Assembles the count low byte first, so the bytes 01 00 00 00 give 1.
  return {std::uint32_t(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), std::vector<std::uint8_t>(b + 4, b + 32)};
}

}  // namespace

// The default port 443 is left out of the Host line, the session cookie follows a fixed
// VOStandalone=true, and the client id is sent twice, as clientid and as cpuid.
TEST(TunnelRequest, HostRuleAndHeaderValues) {
  gw_config_session s = session();
  EXPECT_EQ(build_tunnel_request(s),
            "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: gw.example\r\n"
            "Cookie: VOStandalone=true;VOsession=abc123\r\nx-devtype: 6\r\nappid: RAZIRE\r\n"
            "clientid: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\r\ncpuid: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\r\n"
            "hostname: laptop\r\nPAYLOAD-IP-VERSION: 6\r\n\r\n");
  // Any other port is appended to the host as host:port.
  s.port = 8443;
  // Carriage returns and line feeds are removed from header values, so this text stays on the
  // hostname line instead of starting a header of its own.
  s.devname = "evil\r\nX-Injected: 1";
  // A lone line feed is removed too, leaving "id" in both the clientid and cpuid lines.
  s.clientid = "id\n";
  std::string r = build_tunnel_request(s);
  EXPECT_NE(r.find("Host: gw.example:8443\r\n"), std::string::npos);
  EXPECT_NE(r.find("hostname: evilX-Injected: 1\r\n"), std::string::npos);
  EXPECT_NE(r.find("clientid: id\r\ncpuid: id\r\n"), std::string::npos);
}

TEST(Exchange, PackedFormEndToEnd) {
  // A 'Q' head with length 0: the packed body is 56 bytes whatever it says.
  Bytes in = packed_script(0);
  in.raw(kSentinel);
  MemStream s(in.b, 5);
  // Peeking is allowed on this stream; the sentinel check still requires that only the exchange's
  // own bytes are consumed.
  s.peekable = true;
  gw_config_session sess = session();
  Config cfg;
  // Zero means success, with cfg.c filled from both bodies.
  ASSERT_EQ(get_gw_config(s, sess, cfg.c), 0);
  EXPECT_FALSE(sess.json_form);
  EXPECT_EQ(s.rest(), kSentinel);
  EXPECT_EQ(cfg->hostmap.count4, 1u);
  EXPECT_EQ(dotted(cfg->client_ipv4), "10.8.0.5");
  ASSERT_EQ(cfg->dns.count4, 1u);
  EXPECT_EQ(dotted(cfg->dns.servers4[0]), "10.0.0.53");

  // The client's whole output is the tunnel request, a 16-byte 'P' message that is zero after its
  // type byte, and a 48-byte 'T' message: req.size() + 16 + 48 = req.size() + 64.
  std::string req = build_tunnel_request(sess);
  ASSERT_GE(s.out.size(), req.size() + 64);
  EXPECT_EQ(std::string(s.out.begin(), s.out.begin() + long(req.size())), req);
  std::vector<std::uint8_t> p(s.out.begin() + long(req.size()), s.out.begin() + long(req.size() + 16));
  EXPECT_EQ(p, std::vector<std::uint8_t>({'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  NetRequest t = net_request(s, req.size());
  EXPECT_EQ(t.count, 1u);
  // The first slot holds the one address the baseline collect callback wrote.
  EXPECT_EQ(dotted(*reinterpret_cast<const std::uint32_t*>(t.slots.data())), "192.168.1.20");
  EXPECT_EQ(s.out.size(), req.size() + 64);
}

// Same exchange through a 201 reply, where the host map's DNS candidates replace the gateway's own
// server list.
TEST(Exchange, JsonFormAndHostMapDns) {
  Bytes in = json_script(kJsonCommon, kJsonNet);
  in.raw(kSentinel);
  MemStream s(in.b);
  gw_config_session sess = session();
  Config cfg;
  ASSERT_EQ(get_gw_config(s, sess, cfg.c), 0);
  EXPECT_TRUE(sess.json_form);
  EXPECT_EQ(s.rest(), kSentinel);
  EXPECT_EQ(dotted(cfg->client_ipv4), "10.8.10.5");
  // Host map entries at 0.0.0.7: "10.0.0.53" is a server, "bogus" is not an
  // address, "*.corp" is a wildcard; the gateway's 8.8.8.8 is replaced.
  ASSERT_EQ(cfg->dns.count4, 1u);
  EXPECT_EQ(dotted(cfg->dns.servers4[0]), "10.0.0.53");
}

// Each row pairs a whole input script with the code get_gw_config must return; success rows put
// the good packed exchange behind their own reply, so only the reply part differs.
TEST(Exchange, StatusLinesHeadsAndFailures) {
  struct Case {
    const char* name;
    std::string script;
    int rc;
  };
  auto str = [](const Bytes& b) { return std::string(b.b.begin(), b.b.end()); };
  Bytes good = packed_script();
  std::string g = str(good);
  // The good script without its 200 reply, starting at the 'Q' head, to put behind other status
  // lines.
  std::string after_reply = g.substr(kReply200.size());
  // Redirects mean an invalid session; other failing statuses, a wrong message type, a disabled
  // netpool or a body that is not JSON mean ERR_L3VPN_GET_CONFIG; a cut or non-numeric read means
  // ERR_SSL_READ; a close before the reply means ERR_SOCKET_CLOSE. Content-Length is honoured in
  // any case but not inside another header's value.
  const Case cases[] = {
      {"302 Redirect", "HTTP/1.1 302 Redirect\r\nLocation: /\r\n\r\n", ERR_SESSION_INVALID},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", ERR_L3VPN_GET_CONFIG},
      {"upper-case 200", "HTTP/1.1 200 OK\r\n\r\n" + after_reply, 0},
      {"closed before the reply", "HTTP/1.1 200", ERR_SOCKET_CLOSE},
      // The reply's body length is a header of its own, named in any case.
      {"lower-case length, body skipped", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc" + after_reply, 0},
      {"length inside another header", "HTTP/1.1 200 OK\r\nX-Note: Content-Length: 5\r\n\r\n" + after_reply, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n" + after_reply, ERR_SSL_READ},
      {"wrong common reply type", kReply200 + std::string(1, 'U') + after_reply.substr(1), ERR_L3VPN_GET_CONFIG},
      {"common head cut", kReply200 + std::string("Q\0\0", 3), ERR_SSL_READ},
      {"netpool disabled", kReply200 + str(head('Q', 0)) + std::string(56, '\0'), ERR_L3VPN_GET_CONFIG},
      {"json body not JSON", str(json_script("{nope", kJsonNet)), ERR_L3VPN_GET_CONFIG},
      {"json net body cut",
       [] {
         // The JSON net body loses its last five bytes, so reading the length its 'U' head
         // announced runs out.
         Bytes b = json_script(kJsonCommon, kJsonNet);
         return std::string(b.b.begin(), b.b.end() - 5);
       }(),
       ERR_SSL_READ},
  };
  // Each row gets a fresh stream, session and record, so nothing carries from one row to the next.
  for (const auto& c : cases) {
    MemStream s(std::vector<std::uint8_t>(c.script.begin(), c.script.end()));
    gw_config_session sess = session();
    Config cfg;
    EXPECT_EQ(get_gw_config(s, sess, cfg.c), c.rc) << c.name;
  }
  // The script itself is good, so the only failure left is the refused write of the tunnel
  // request, reported as ERR_SSL_WRITE.
  MemStream w(good.b);
  w.fail_writes();
  gw_config_session sess = session();
  Config cfg;
  EXPECT_EQ(get_gw_config(w, sess, cfg.c), ERR_SSL_WRITE);
}

// A stop at any point, ten bytes into the status line, 20 bytes past the 201 reply, or three bytes
// before the end, makes the exchange return ERR_INTERRUPTED and also store it in sess.error.
TEST(Exchange, StopDuringTheBodyGives41) {
  Bytes in = json_script(kJsonCommon, kJsonNet);
  for (std::size_t at : {std::size_t(10), kReply201.size() + 20, in.size() - 3}) {
    MemStream s(in.b, 3);
    s.stop_after(at);
    gw_config_session sess = session();
    Config cfg;
    EXPECT_EQ(get_gw_config(s, sess, cfg.c), ERR_INTERRUPTED) << at;
    EXPECT_EQ(sess.error, ERR_INTERRUPTED);
  }
}

// A reconnect passes the previous record's client address to collect as the one to leave out, and
// wg_state shapes the slots of the net request.
TEST(Exchange, ReconnectLeavesThePreviousAddressOut) {
  struct Case {
    int wg_in;
    int local;  // addresses the host has besides the previous one
    int wg_out;
    std::uint32_t count;
    std::vector<std::uint8_t> slot1;
  };
  // Reading the rows: wg_state 2 becomes 1 while 0 and 1 stay; starting from 2 the second slot
  // holds 1 unless collect writes a second address over it, and the reported count is collect's
  // own return value, without that preset slot.
  const Case cases[] = {
      {0, 1, 0, 1, {0, 0, 0, 0}},
      {2, 1, 1, 1, {1, 0, 0, 0}},   // preset second slot survives one address
      {1, 2, 1, 2, {10, 1, 1, 2}},  // and is overwritten by a second one
      {2, 0, 1, 0, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes in = packed_script();
    MemStream s(in.b);
    gw_config_session sess = session();
    int wg = c.wg_in;
    sess.wg_state = &wg;
    std::uint32_t seen_leave_out = 0;
    int local = c.local;
    // Records the address to leave out and writes up to `size` addresses from the fixed list; slot
    // 0 is cleared first, so it reads zero when local is 0.
    sess.collect = [&](std::uint32_t* slots, int size, std::uint32_t leave_out) {
      seen_leave_out = leave_out;
      slots[0] = 0;
      const char* mine[] = {"10.1.1.1", "10.1.1.2"};
      int n = 0;
      for (int i = 0; i < local && n < size; ++i) slots[n++] = addr(mine[i]);
      return n;
    };
    Config cfg;
    // Set before the call because the previous address is read from the record that get_gw_config
    // is about to overwrite.
    cfg->client_ipv4 = addr("10.8.0.77");  // the previous connection's address
    ASSERT_EQ(get_gw_config(s, sess, cfg.c), 0);
    EXPECT_EQ(dotted(seen_leave_out), "10.8.0.77");
    EXPECT_EQ(wg, c.wg_out);
    NetRequest t = net_request(s, build_tunnel_request(sess).size());
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(std::vector<std::uint8_t>(t.slots.begin() + 4, t.slots.begin() + 8), c.slot1)
        << c.wg_in << "/" << c.local;
    EXPECT_EQ(dotted(cfg->client_ipv4), "10.8.0.5");  // the new reply's address
  }
}

TEST(DnsOverrides, CustomListAndHostMap) {
  // Builds a record by hand: hm.size() + 1 entries keep the allocation non-empty for an empty host
  // map, and the DNS array always has 16 slots, the cap the last block reaches.
  auto make = [](std::vector<std::pair<const char*, const char*>> hm, std::vector<const char*> gw_dns) {
    auto c = std::make_unique<Config>();
    c->c.hostmap.count4 = std::uint32_t(hm.size());
    c->c.hostmap.entries4 =
        static_cast<l3vpn_hostmap4_entry*>(std::calloc(hm.size() + 1, sizeof(l3vpn_hostmap4_entry)));
    for (std::size_t i = 0; i < hm.size(); ++i) {
      c->c.hostmap.entries4[i].address = addr(hm[i].first);
      std::strcpy(c->c.hostmap.entries4[i].name, hm[i].second);
    }
    c->c.dns.servers4 = static_cast<std::uint32_t*>(std::calloc(16, 4));
    c->c.dns.count4 = std::uint32_t(gw_dns.size());
    for (std::size_t i = 0; i < gw_dns.size(); ++i) c->c.dns.servers4[i] = addr(gw_dns[i]);
    return c;
  };
  auto list = [](const l3vpn_config& c) {
    std::vector<std::string> v;
    for (std::uint32_t i = 0; i < c.dns.count4; ++i) v.push_back(dotted(c.dns.servers4[i]));
    return v;
  };
  using V = std::vector<std::string>;
  {
    auto c = make(
        {{"0.0.0.7", "10.0.0.53"}, {"0.0.0.7", "10.0.0.54"}, {"0.0.0.7", "*.corp"}, {"10.0.0.1", "10.0.0.99"}},
        {"8.8.8.8", "8.8.4.4", "1.1.1.1"});
    apply_dns_overrides(c->c, "");
    EXPECT_EQ(list(c->c), (V{"10.0.0.53", "10.0.0.54"}));
    EXPECT_EQ(c->c.dns.servers4[2], 0u);  // the old third entry was cleared
  }
  {
    auto c = make({{"0.0.0.7", "10.0.0.53"}}, {"8.8.8.8"});
    // The custom list is split on ';' with spaces trimmed, "bad" is skipped, and the result wins
    // over the host map's 10.0.0.53.
    apply_dns_overrides(c->c, "1.1.1.1; 9.9.9.9;bad;2.2.2.2");
    EXPECT_EQ(list(c->c), (V{"1.1.1.1", "9.9.9.9", "2.2.2.2"}));
  }
  {
    auto c = make({{"0.0.0.7", "bogus"}}, {"8.8.8.8"});
    // With no usable candidate, and again with a custom list holding no address, the gateway's
    // list stays as it was.
    apply_dns_overrides(c->c, "");
    EXPECT_EQ(list(c->c), (V{"8.8.8.8"}));
    apply_dns_overrides(c->c, "nonsense;;");
    EXPECT_EQ(list(c->c), (V{"8.8.8.8"}));
  }
  {
    std::vector<std::pair<const char*, const char*>> many;
    static std::vector<std::string> names;
    for (int i = 1; i <= 17; ++i) names.push_back("10.0.1." + std::to_string(i));
    for (auto& n : names) many.push_back({"0.0.0.7", n.c_str()});
    auto c = make(many, {});
    // Seventeen candidates fill only the 16 slots; the first 16 are kept, so the last is
    // 10.0.1.16.
    apply_dns_overrides(c->c, "");
    ASSERT_EQ(c->c.dns.count4, 16u);
    EXPECT_EQ(dotted(c->c.dns.servers4[15]), "10.0.1.16");
  }
}

TEST(Ipv6Text, PrefixMaskNetworkPeer) {
  // The prefix is the count of leading one bits: ffff:ffff:ffff:ff00:: has 48 + 8 = 56.
  EXPECT_EQ(get_ipv6_prefix("ffff:ffff:ffff:ff00::"), 56);
  EXPECT_EQ(get_ipv6_prefix("FFFF:FFFF::"), 0);
  // A null text gives -1.
  EXPECT_EQ(get_ipv6_prefix(nullptr), -1);
  EXPECT_EQ(get_ipv6_prefix("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"), 127);

  struct Mask {
    int p;
    const char* text;
  };
  // Each mask is printed in compressed lower-case form with trailing zero groups as "::", and
  // parsing it back gives the same prefix; 113, for example, is seven ffff groups and 8000.
  for (Mask m :
       {Mask{0, "::"}, Mask{1, "8000::"}, Mask{60, "ffff:ffff:ffff:fff0::"}, Mask{64, "ffff:ffff:ffff:ffff::"},
        Mask{112, "ffff:ffff:ffff:ffff:ffff:ffff:ffff::"}, Mask{113, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:8000"},
        Mask{120, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"},
        Mask{128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}) {
    // Preset to "x", so a call that wrote nothing would fail the comparison.
    char out[L3VPN_IPV6_TEXT] = "x";
    convert_prefix_to_mask(m.p, out, sizeof out);
    EXPECT_STREQ(out, m.text) << m.p;
    EXPECT_EQ(get_ipv6_prefix(out), m.p);
  }
  for (int bad : {-1, 129}) {
    // Prefixes outside 0..128 write nothing, so the buffer keeps "keep".
    char out[8] = "keep";
    convert_prefix_to_mask(bad, out, sizeof out);
    EXPECT_STREQ(out, "keep");
  }

  struct Peer {
    const char *a, *m, *net, *peer;
  };
  // The network is address AND mask, printed lower-case and compressed whatever the input's case;
  // the peer is that network with its last 16-bit group set to 1, e.g. 2001:db8::abcd under /120
  // gives 2001:db8::ab00 and peer 2001:db8::1.
  for (Peer c :
       {Peer{"2001:db8:1:2::5", "ffff:ffff:ffff:ffff::", "2001:db8:1:2::", "2001:db8:1:2::1"},
        Peer{"2001:DB8:1:2::5", "FFFF:FFFF::", "2001:db8::", "2001:db8::1"},
        Peer{"2001:db8::abcd", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", "2001:db8::ab00", "2001:db8::1"},
        Peer{"fd00::1:2:3:4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fd00::1:2:3:4", "fd00::1:2:3:1"},
        Peer{"2001:db8::5", "::", "::", "::1"}}) {
    char net[L3VPN_IPV6_TEXT] = {}, peer[L3VPN_IPV6_TEXT] = {};
    ASSERT_EQ(ipv6_network_and_peer(c.a, c.m, net, peer), 0) << c.a;
    EXPECT_STREQ(net, c.net) << c.a << " " << c.m;
    EXPECT_STREQ(peer, c.peer) << c.a << " " << c.m;
  }
  char net[L3VPN_IPV6_TEXT] = "keep";
  // An IPv4 address, or a mask that is not IPv6 text, gives -1 and leaves the network buffer as it
  // was; these calls pass a null peer buffer.
  EXPECT_EQ(ipv6_network_and_peer("10.0.0.1", "ffff::", net, nullptr), -1);
  EXPECT_EQ(ipv6_network_and_peer("2001:db8::1", "x; reboot", net, nullptr), -1);
  EXPECT_STREQ(net, "keep");
}

// Takes the value of the "Description:" line with the surrounding spaces trimmed; a 7-byte buffer
// holds six characters plus the terminator, and a missing file returns 1 and leaves the buffer
// untouched.
TEST(ClientDescription, OsInfoFile) {
  char path[] = "/tmp/osinfoXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << "Distributor ID:\tDebian\nDescription:   Debian GNU/Linux 12 (bookworm)  \n";
  }
  char buf[64];
  EXPECT_EQ(read_os_description(buf, sizeof buf, path), 0);
  EXPECT_STREQ(buf, "Debian GNU/Linux 12 (bookworm)");
  char small[7];
  EXPECT_EQ(read_os_description(small, sizeof small, path), 0);
  EXPECT_STREQ(small, "Debian");
  unlink(path);
  std::strcpy(buf, "untouched");
  EXPECT_EQ(read_os_description(buf, sizeof buf, path), 1);
  EXPECT_STREQ(buf, "untouched");
}

TEST(LocalAdapters, CollectsUpInterfacesAndLeavesOneOut) {
  // Needs the right to create links: adds a veth pair, puts two addresses on vcfg0 and brings both
  // ends up.
  ASSERT_EQ(std::system("ip link add vcfg0 type veth peer name vcfg1 && ip addr add 10.77.0.1/24 dev vcfg0 && "
                        "ip addr add 10.77.0.2/24 dev vcfg0 && ip link set vcfg1 up && ip link set vcfg0 up"),
            0);
  std::uint32_t slots[CFG_LOCAL_SLOTS];
  // The 0xAB fill makes any slot the function did not write stand out.
  std::memset(slots, 0xAB, sizeof slots);
  // A veth link reports running only once its carrier is up, a moment after
  // "ip link set up" returns.
  int n = 0;
  // Polls up to 200 times, 10 ms apart (about two seconds), until both addresses are reported.
  for (int i = 0; i < 200 && (n = collect_local_ipv4(slots, CFG_LOCAL_SLOTS, 0)) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(dotted(slots[i]));
  EXPECT_EQ(got, (std::vector<std::string>{"10.77.0.1", "10.77.0.2"}));  // loopback never
  n = collect_local_ipv4(slots, CFG_LOCAL_SLOTS, addr("10.77.0.1"));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(dotted(slots[0]), "10.77.0.2");
  // A slot count of 1 caps the result at one address.
  EXPECT_EQ(collect_local_ipv4(slots, 1, 0), 1);
  // Deleting one end of a veth pair removes both ends.
  std::system("ip link del vcfg0");
}

// Reads packed bodies straight into a heap record, copies it, then frees the original; every
// string and list in the copy must still read back, so the copy owns separate heap parts.
TEST(Record, DeepCopySurvivesTheRelease) {
  PackedCommon pc;
  pc.hostmap.raw(hostmap_rec("10.0.0.9", "a.corp"));
  pc.launch.raw(cmd_rec("go"));
  PackedNet pn;
  pn.include = {net_rec("10.0.0.0", "255.0.0.0")};
  pn.proxy = true;
  pn.proxy_text = "/p";
  pn.dns = {"10.0.0.53"};
  pn.search = "a.com";
  auto src = std::make_unique<Config>();
  {
    Bytes in = pc.encode();
    in.raw(pn.encode());
    MemStream s(in.b);
    cfg_reader r{s, src->c, 0, "", 0};
    ASSERT_EQ(read_common_body_packed(r), 0);
    ASSERT_EQ(read_net_body_packed(r), 0);
  }
  Config copy;
  ASSERT_EQ(l3vpn_config_copy(&copy.c, &src->c), 0);
  src.reset();  // releases the original's heap parts
  EXPECT_STREQ(copy->hostmap.entries4[0].name, "a.corp");
  EXPECT_STREQ(copy->launch_cmd.cmds[0], "go");
  EXPECT_EQ(dotted(copy->include.entries4[0].network), "10.0.0.0");
  EXPECT_STREQ(copy->inside_proxy_script, "/p");
  EXPECT_STREQ(copy->search_domain, "a.com");
  EXPECT_EQ(dotted(copy->dns.servers4[0]), "10.0.0.53");
  // Release frees the heap parts and resets the fields: pointers become null and counts zero.
  l3vpn_config_release(&copy.c);
  EXPECT_EQ(copy->search_domain, nullptr);
  EXPECT_EQ(copy->dns.count4, 0u);
}

// One exchange over a real TLS connection on loopback: a tiny in-test gateway
// answers with the JSON form, then sends a keep-alive on the tunnel stream.
TEST(Exchange, OverRealTls) {
  // Zero on entry; listen_loopback fills in the port the listener got.
  std::uint16_t port = 0;
  UniqueFd lsock = listen_loopback(port);
  SslCtxPtr sctx = make_server_ctx();
  std::string server_error;
  // The in-test gateway reads the request head byte by byte up to the blank line, answers 201,
  // then expects the 16-byte 'P' and the 48-byte 'T' message in turn, answering each with a head
  // and a JSON body; a failed step sets server_error and ends the thread.
  std::thread gw([&] {
    UniqueFd c(::accept4(lsock.get(), nullptr, nullptr, SOCK_CLOEXEC));
    SslPtr ssl(SSL_new(sctx.get()));
    SSL_set_fd(ssl.get(), c.get());
    if (SSL_accept(ssl.get()) != 1) {
      server_error = "accept";
      return;
    }
    std::string req;
    char ch;
    while (req.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &ch, 1) == 1) req += ch;
    // rfind with position 0 is a prefix test on the request line.
    if (req.rfind("GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\n", 0) != 0) {
      server_error = "request";
      return;
    }
    auto send = [&](const std::string& s) { SSL_write(ssl.get(), s.data(), int(s.size())); };
    auto sendb = [&](const Bytes& b) { SSL_write(ssl.get(), b.b.data(), int(b.size())); };
    send(kReply201);
    std::uint8_t p[16];
    if (!ssl_read_exact(ssl.get(), p, 16) || p[0] != 'P') {
      server_error = "P";
      return;
    }
    sendb(head('Q', std::uint32_t(kJsonCommon.size())));
    send(kJsonCommon);
    std::uint8_t t[48];
    if (!ssl_read_exact(ssl.get(), t, 48) || t[0] != 'T') {
      server_error = "T";
      return;
    }
    sendb(head('U', std::uint32_t(kJsonNet.size())));
    send(kJsonNet);
    std::uint8_t ka[TNP_HEADER_LEN];
    // Sent right behind the net body; the client must have read exactly up to here for its next
    // frame to parse as this keep-alive.
    tnp_build_keep_alive(ka, 0);
    SSL_write(ssl.get(), ka, sizeof ka);
    SSL_shutdown(ssl.get());
  });

  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  UniqueFd fd = connect_loopback(port);
  SslPtr ssl(SSL_new(cctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  std::size_t sent = 0, received = 0, reads = 0;
  // The first callback always returns false; the other two add up the bytes written, and the bytes
  // read together with the number of reads.
  ssl_cfg_stream io(
      ssl.get(), [] { return false; }, [&](std::size_t n) { sent += n; },
      [&](std::size_t n) { received += n, ++reads; });
  gw_config_session sess = session();
  sess.port = port;
  Config cfg;
  EXPECT_EQ(get_gw_config(io, sess, cfg.c), 0);
  EXPECT_TRUE(sess.json_form);
  EXPECT_EQ(dotted(cfg->client_ipv4), "10.8.10.5");
  // The client writes the request plus the 16-byte 'P' and 48-byte 'T' messages.
  EXPECT_EQ(sent, build_tunnel_request(sess).size() + 64);
  // It reads the 201 reply, two 16-byte heads and the two JSON bodies, and not one byte of the
  // keep-alive.
  EXPECT_EQ(received, kReply201.size() + 32 + kJsonCommon.size() + kJsonNet.size());
  EXPECT_LE(reads, 8u);  // the reply head is peeked, not read a byte per call
  // The stream is in step: the next packet is the gateway's keep-alive.
  std::uint8_t next[TNP_HEADER_LEN];
  ASSERT_TRUE(ssl_read_exact(ssl.get(), next, sizeof next));
  // Peeking the next header must find a complete control packet.
  tnp_frame_info f = tnp_frame_peek(next);
  EXPECT_EQ(f.status, tnp_frame::packet);
  EXPECT_TRUE(f.control);
  gw.join();
  EXPECT_EQ(server_error, "");
}

// get_vpn_config on the process-wide session: the new record is committed
// whole on success; a failed exchange leaves the previous one (and the
// address to leave out next time) in place.
namespace {
// Serves one tunnel request on a loopback TLS listener: the status line,
// then (for 201) the JSON exchange.
std::thread serve_once(int lfd, SSL_CTX* ctx, std::string status, std::string* err) {
  // Captures by copy, so the status string lives in the thread; ctx and err are raw pointers and
  // must outlive the join.
  return std::thread([=] {
    UniqueFd c(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), c.get());
    if (SSL_accept(ssl.get()) != 1) {
      *err = "accept";
      return;
    }
    std::string req;
    char ch;
    while (req.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &ch, 1) == 1) req += ch;
    // The session's cookie must arrive behind VOStandalone=true, or the thread fails without
    // answering.
    if (req.find("Cookie: VOStandalone=true;VOsession=s1\r\n") == std::string::npos) {
      *err = "cookie";
      return;
    }
    SSL_write(ssl.get(), status.data(), int(status.size()));
    // Any status other than 201 ends the exchange right after the status line.
    if (status.rfind("HTTP/1.1 201", 0) != 0) return;
    // One buffer serves both reads, 16 bytes for 'P' and 48 for 'T'.
    std::uint8_t m[48];
    if (!ssl_read_exact(ssl.get(), m, 16)) {
      *err = "P";
      return;
    }
    Bytes q = head('Q', std::uint32_t(kJsonCommon.size()));
    q.raw(kJsonCommon);
    SSL_write(ssl.get(), q.b.data(), int(q.size()));
    if (!ssl_read_exact(ssl.get(), m, 48)) {
      *err = "T";
      return;
    }
    Bytes u = head('U', std::uint32_t(kJsonNet.size()));
    u.raw(kJsonNet);
    SSL_write(ssl.get(), u.b.data(), int(u.size()));
  });
}
}  // namespace

// Works on the process-wide record: the first round commits a JSON reply; the second gets a 404
// and must leave that record, custom DNS list included, in place.
TEST(Exchange, GetVpnConfigCommitsIntoTheSession) {
  std::uint16_t port = 0;
  UniqueFd lsock = listen_loopback(port);
  SslCtxPtr sctx = make_server_ctx();
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  l3vpn_data& vpn = l3vpn_instance();
  copy_field(vpn.sess.host, "127.0.0.1");
  copy_field(vpn.sess.cookie, "VOsession=s1");
  // The custom DNS list replaces whatever the gateway sends, in both rounds.
  copy_field(vpn.custom_dns, "10.9.9.9");
  vpn.sess.port = port;
  vpn.sess.server_type = 2;
  vpn.sess.gw_address.sin_family = AF_INET;
  vpn.sess.gw_address.sin_addr.s_addr = addr("127.0.0.1");
  vpn.sess.gw_address.sin_port = htons(port);
  vpn.config.client_ipv4 = addr("10.8.0.77");
  // A heap string in the old record; it is null after the first commit, showing the record was
  // replaced whole.
  vpn.config.search_domain = static_cast<char*>(std::malloc(8));  // the old record's heap part
  std::strcpy(vpn.config.search_domain, "old.org");

  struct Round {
    const char* status;
    int rc;
    const char* ip;
  };
  for (Round r : {Round{"HTTP/1.1 201 OK\r\n\r\n", 0, "10.8.10.5"},
                  Round{"HTTP/1.1 404 Not Found\r\n\r\n", ERR_L3VPN_GET_CONFIG, "10.8.10.5"}}) {
    std::string err;
    std::thread gw = serve_once(lsock.get(), sctx.get(), r.status, &err);
    UniqueFd fd = connect_loopback(port);
    SslPtr ssl(SSL_new(cctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    // get_vpn_config reads through the session's SSL handle, which is cleared again before the
    // handle is freed at the end of the round.
    vpn.sess.ssl = ssl.get();
    std::uint64_t before = g_traffic().received.bytes.load();
    EXPECT_EQ(get_vpn_config(&vpn), r.rc) << r.status;
    // Received traffic grows in both rounds, the failed one included.
    EXPECT_GT(g_traffic().received.bytes.load(), before);
    vpn.sess.ssl = nullptr;
    gw.join();
    EXPECT_EQ(err, "");
    // The record is read under the config mutex.
    std::lock_guard<std::mutex> lk(l3vpn_config_mutex());
    EXPECT_EQ(dotted(vpn.config.client_ipv4), r.ip);
    ASSERT_EQ(vpn.config.dns.count4, 1u);
    EXPECT_EQ(dotted(vpn.config.dns.servers4[0]), "10.9.9.9");  // the custom list wins
    EXPECT_EQ(vpn.config.search_domain, nullptr);
  }
  std::lock_guard<std::mutex> lk(l3vpn_config_mutex());
  // The process-wide record outlives the test, so its heap parts are released here.
  l3vpn_config_release(&vpn.config);
}

TEST(Exchange, GetVpnConfigStopSetsTheSessionError) {
  std::uint16_t port = 0;
  UniqueFd lsock = listen_loopback(port);
  SslCtxPtr sctx = make_server_ctx();
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  l3vpn_data& vpn = l3vpn_instance();
  copy_field(vpn.sess.host, "127.0.0.1");
  copy_field(vpn.sess.cookie, "VOsession=s1");
  vpn.sess.port = port;
  std::string err;
  std::thread gw = serve_once(lsock.get(), sctx.get(), "HTTP/1.1 201 OK\r\n\r\n", &err);
  UniqueFd fd = connect_loopback(port);
  SslPtr ssl(SSL_new(cctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  vpn.sess.ssl = ssl.get();
  // Set before the call, so the exchange returns ERR_INTERRUPTED and stores the same code in the
  // session's error.
  vpn.sess.manually_stop = 1;  // requested before the first write returns
  EXPECT_EQ(get_vpn_config(&vpn), ERR_INTERRUPTED);
  EXPECT_EQ(vpn.sess.error.load(), ERR_INTERRUPTED);
  vpn.sess.ssl = nullptr;
  // The client side is closed before the join because the server thread is blocked in a read and
  // returns only once the connection closes.
  ssl.reset();
  fd.reset();
  gw.join();
}
