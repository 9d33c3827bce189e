/*
 * Builds the generated seed inputs for three fuzz targets, chosen by target name; any other name
 * gets an empty list. The packed and JSON body seeds are one mode byte followed by bytes made with
 * the cfgtest builders. The tunnel stream seed is one read-size byte followed by packets laid end
 * to end, most of them in the layout control() writes.
 */
#include "seeds.h"

#include <string>

#include "tunnel/tnp.h"
#include "wire.h"

using namespace cfgtest;

namespace {

// Puts the mode byte, which the body targets read first, ahead of the encoded bytes.
std::vector<std::uint8_t> with_mode(std::uint8_t mode, const Bytes& b) {
  std::vector<std::uint8_t> v{mode};
  v.insert(v.end(), b.b.begin(), b.b.end());
  return v;
}

// One packed answer that fills every common and network section, so that mutations start from
// input reaching each part of the reader.
Bytes full_packed() {
  PackedCommon pc;
  pc.hostmap.raw(hostmap_rec("10.0.0.9", "intranet.corp")).raw(hostmap_rec("0.0.0.7", "10.0.0.53"));
  pc.launch.raw(cmd_rec("run"));
  pc.disconnect.raw(cmd_rec("stop"));
  PackedNet pn;
  pn.include = {net_rec("10.0.0.0", "255.0.0.0"), net_rec("0.0.0.0", "0.0.0.0", 1)};
  pn.exclude = {net_rec("192.168.0.0", "255.255.0.0")};
  pn.proxy = true;
  pn.proxy_text = "/p.pac";
  pn.dns = {"127.0.0.1", "8.8.8.8"};
  pn.wins = {"10.0.0.1"};
  pn.search = "a.com,b.com";
  Bytes b = pc.encode();
  b.raw(pn.encode());
  return b;
}

const char* kCommon = R"({"netpool_flag": 256, "keepalive_interval": 30, "allow_speed_tunnel": 1,
  "cur_acsmode": "m", "hostmap": {"ipv4": [{"hostname": "a.corp", "ip": 0}, {"hostname": "10.0.0.53", "ip": 117440512}],
  "ipv6": [{"hostname": "b", "ip": "::"}]}, "launch_cmd": ["x"], "disconnect_cmd": ["y"]})";
const char* kNet = R"({"resource_group_flag": 2, "client_ipv4": 84543498, "client_ipv4_mask": -1,
  "client_ipv6": "2001:db8::5", "client_ipv6_mask": "ffff:ffff:ffff:ffff::",
  "include_network_resource": {"ipv4": [{"resource_type": 0, "ip": 10, "mask": 255}],
                               "ipv6": [{"resource_type": 1, "ip": "2001:db8:1::", "mask": "ffff:ffff::"}]},
  "exclude_network_resource": {"ipv4": [{"ip": 43200, "mask": 65535}]},
  "proxy_script": {"type": 1, "path": "/p"}, "dns_servers": [{"ipv4": [134744072], "ipv6": ["2001:4860::8888"]}],
  "search_domains": ["a.com", "b.com"]})";

std::vector<std::uint8_t> control(std::uint16_t cmd, std::uint32_t value, std::string_view payload,
                                  std::uint8_t core) {
  // Twenty header bytes come before the payload, and bytes 2 and 3 hold the whole size, high byte
  // first: a 17-byte payload gives 37, so p[2] is 0 and p[3] is 37. Only the low byte of cmd goes
  // in at 13 and only the low byte of value at 19, with core at 14.
  std::vector<std::uint8_t> p(20 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[9] = 0xFF;
  p[13] = std::uint8_t(cmd);
  p[14] = core;
  p[19] = std::uint8_t(value);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds(std::string_view target) {
  std::vector<std::vector<std::uint8_t>> out;
  if (target == "fuzz_packed_body") {
    out.push_back(with_mode(0, full_packed()));
    out.push_back(with_mode(6, full_packed()));
    Bytes ex;
    ex.raw("HTTP/1.1 200 OK\r\n\r\n").raw(head('Q', 0));
    Bytes fp = full_packed();
    PackedCommon pc;
    ex.raw(pc.encode()).raw(head('U', 0)).raw(PackedNet().encode());
    out.push_back(with_mode(1, ex));
    Bytes js;
    // In this seed each head() is given the byte length of the JSON text that follows it.
    js.raw("HTTP/1.1 201 OK\r\nContent-Length: 2\r\n\r\nok")
        .raw(head('Q', std::uint32_t(std::string_view(kCommon).size())))
        .raw(kCommon)
        .raw(head('U', std::uint32_t(std::string_view(kNet).size())))
        .raw(kNet);
    out.push_back(with_mode(3, js));
  } else if (target == "fuzz_json_body") {
    out.push_back(with_mode(0, Bytes().raw(kCommon)));
    out.push_back(with_mode(1, Bytes().raw(kNet)));
    out.push_back(with_mode(3, Bytes().raw(kNet)));
  } else if (target == "fuzz_tnp_stream") {
    // The lead byte 3 makes fuzz_tnp_stream copy 1 + 3*37 = 112 bytes at a time into the
    // reassembler and gives its sink server type 1 + (3 & 1) = 2.
    std::vector<std::uint8_t> s{3};
    auto add = [&](const std::vector<std::uint8_t>& p) { s.insert(s.end(), p.begin(), p.end()); };
    add(control(TNP_KEEP_ALIVE, 0, "", 0));
    add(control(TNP_GW_KILL_TUNNEL, 15, "", 0));
    add(control(TNP_SPEED_TUNNEL, 80, "DTLS SPEED TUNNEL", 3));
    add(control(TNP_VPN_GET_INFO, 0, R"({"vltoken": 123})", 0));
    std::vector<std::uint8_t> ip(60, 0x11);
    ip[0] = 0x45;
    // Byte 3 holds 60, in the size field that control() fills, matching this vector's 60 bytes.
    ip[3] = 60;
    add(ip);
    std::vector<std::uint8_t> ip6(48, 0x22);
    ip6[0] = 0x60;
    ip6[5] = 8;
    ip6[9] = 0xFF;
    add(ip6);
    add(control(TNP_SWITCH_TUNNEL, 0, "", 0));
    out.push_back(s);
  }
  return out;
}
