// gwsim's encoder of configuration replies (packed and JSON) and TNP
// control packets.
#include "gw_wire.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <cstring>

namespace gwsim {

namespace {

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01.
void put_le32(std::string& s, std::uint32_t v) {
  char b[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
  s.append(b, 4);
}
// Big-endian: 0x01020304 is appended as the bytes 01 02 03 04.
void put_be32(std::string& s, std::uint32_t v) {
  char b[4] = {char(v >> 24 & 0xFF), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  s.append(b, 4);
}
// An IPv4 address in network byte order (host-order value in).
void put_addr(std::string& s, std::uint32_t host_order) { put_be32(s, host_order); }
// Overwrites four bytes already present at off, so the string must already be at least off + 4
// long.
void set_le32(std::string& s, std::size_t off, std::uint32_t v) {
  s[off] = char(v & 0xFF);
  s[off + 1] = char(v >> 8 & 0xFF);
  s[off + 2] = char(v >> 16 & 0xFF);
  s[off + 3] = char(v >> 24 & 0xFF);
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Json::Value ip_value(const TunnelConfig& c, std::uint32_t host_order) {
  std::uint32_t v = json_ipv4_value(host_order);
  if (c.json_signed_ints) return Json::Value(Json::Int64(std::int32_t(v)));
  return Json::Value(Json::UInt64(v));
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// Both arrays are always present, even when empty. IPv4 entries are numbers from ip_value, and
// IPv6 entries keep their text as given.
Json::Value net_object(const TunnelConfig& c, const std::vector<Net4>& n4, const std::vector<Net6>& n6) {
  Json::Value o(Json::objectValue);
  o["ipv4"] = Json::Value(Json::arrayValue);
  o["ipv6"] = Json::Value(Json::arrayValue);
  for (const auto& n : n4) {
    Json::Value e;
    e["resource_type"] = n.type;
    e["ip"] = ip_value(c, n.addr);
    e["mask"] = ip_value(c, n.mask);
    o["ipv4"].append(e);
  }
  for (const auto& n : n6) {
    Json::Value e;
    e["resource_type"] = n.type;
    e["ip"] = n.addr;
    e["mask"] = n.mask;
    o["ipv6"].append(e);
  }
  return o;
}

}  // namespace

std::uint32_t json_ipv4_value(std::uint32_t h) {
  return (h >> 24 & 0xFF) | (h >> 16 & 0xFF) << 8 | (h >> 8 & 0xFF) << 16 | (h & 0xFF) << 24;
}

// Builds a header of kMsgHeadSize zero bytes, with the type in byte 0 and the body length
// little-endian at offset 12.
std::string config_head(char type, std::uint32_t body_len) {
  std::string h(kMsgHeadSize, '\0');
  h[0] = type;
  set_le32(h, 12, body_len);
  return h;
}

std::string packed_common_body(const TunnelConfig& c) {
  std::string hostmap;
  for (const auto& h : c.hostmap4) {
    put_addr(hostmap, h.addr);
    put_be32(hostmap, std::uint32_t(h.name.size()));
    hostmap += h.name;
  }
  // Each command is a big-endian length followed by its bytes, with no terminator.
  auto cmds = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& cmd : list) {
      put_be32(s, std::uint32_t(cmd.size()));
      s += cmd;
    }
    return s;
  };
  std::string launch = cmds(c.launch_cmd), disconnect = cmds(c.disconnect_cmd);

  std::string b(kPackedCommonFixed, '\0');
  set_le32(b, 0, 1);  // layout version; the client does not read it
  set_le32(b, 4, c.netpool_flag);
  set_le32(b, 8, std::uint32_t(c.keepalive_interval));
  set_le32(b, 40, std::uint32_t(hostmap.size()));
  set_le32(b, 44, std::uint32_t(launch.size()));
  set_le32(b, 48, std::uint32_t(disconnect.size()));
  b[52] = char(c.allow_speed_tunnel);
  b[53] = char(c.speed_tunnel_encryption);
  return b + hostmap + launch + disconnect;
}

// Nine four-byte words come first, the two addresses in network order and the rest little-endian.
// Then come the include entries and then the exclude entries, each kPackedNetEntry bytes long. The
// proxy section follows only when has_inside_proxy is set. Last come the DNS and WINS addresses
// and the comma-joined search domains.
std::string packed_net_body(const TunnelConfig& c) {
  std::string search = join(c.search_domains, ',');
  std::string b;
  put_le32(b, c.resource_group_flag);
  put_le32(b, std::uint32_t(c.include4.size()));
  put_le32(b, std::uint32_t(c.exclude4.size()));
  put_le32(b, c.has_inside_proxy ? 1 : 0);
  put_addr(b, c.client_ipv4);
  put_addr(b, c.client_ipv4_mask);
  put_le32(b, std::uint32_t(c.dns4.size()));
  put_le32(b, std::uint32_t(c.wins4.size()));
  put_le32(b, std::uint32_t(search.size()));
  for (const auto* list : {&c.include4, &c.exclude4}) {
    for (const auto& n : *list) {
      std::string e(kPackedNetEntry, '\0');
      // htonl followed by memcpy yields network order on any host, the same bytes that put_addr
      // writes.
      std::uint32_t a = htonl(n.addr), m = htonl(n.mask);
      std::memcpy(e.data(), &a, 4);
      std::memcpy(e.data() + 4, &m, 4);
      e[20] = char(n.type);
      b += e;
    }
  }
  // The type and the length are big-endian, and the script text is followed by a NUL byte that the
  // length does not count.
  if (c.has_inside_proxy) {
    put_be32(b, c.inside_proxy_type);
    put_be32(b, std::uint32_t(c.inside_proxy_script.size()));
    b += c.inside_proxy_script;
    b += '\0';
  }
  for (auto a : c.dns4) put_addr(b, a);
  for (auto a : c.wins4) put_addr(b, a);
  b += search;
  return b;
}

std::string json_common_body(const TunnelConfig& c) {
  Json::Value o(Json::objectValue);
  o["netpool_flag"] = Json::UInt(c.netpool_flag);
  o["keepalive_interval"] = c.keepalive_interval;
  o["allow_speed_tunnel"] = c.allow_speed_tunnel;
  o["speed_tunnel_encryption"] = c.speed_tunnel_encryption;
  o["cur_acsmode"] = c.cur_acsmode;
  o["redirect_url"] = c.redirect_url;
  o["redirect_browser"] = c.redirect_browser;
  Json::Value hm(Json::objectValue);
  hm["ipv4"] = Json::Value(Json::arrayValue);
  hm["ipv6"] = Json::Value(Json::arrayValue);
  for (const auto& h : c.hostmap4) {
    Json::Value e;
    e["hostname"] = h.name;
    e["ip"] = ip_value(c, h.addr);
    hm["ipv4"].append(e);
  }
  for (const auto& h : c.hostmap6) {
    Json::Value e;
    e["hostname"] = h.name;
    e["ip"] = h.addr;
    hm["ipv6"].append(e);
  }
  o["hostmap"] = hm;
  o["launch_cmd"] = Json::Value(Json::arrayValue);
  for (const auto& s : c.launch_cmd) o["launch_cmd"].append(s);
  o["disconnect_cmd"] = Json::Value(Json::arrayValue);
  for (const auto& s : c.disconnect_cmd) o["disconnect_cmd"].append(s);
  return compact(o);
}

// dns_servers is an array holding one object, and that object lists the IPv4 and IPv6 servers.
std::string json_net_body(const TunnelConfig& c) {
  Json::Value o(Json::objectValue);
  o["resource_group_flag"] = Json::UInt(c.resource_group_flag);
  o["client_ipv4"] = ip_value(c, c.client_ipv4);
  o["client_ipv4_mask"] = ip_value(c, c.client_ipv4_mask);
  o["client_ipv6"] = c.client_ipv6;
  o["client_ipv6_mask"] = c.client_ipv6_mask;
  o["include_network_resource"] = net_object(c, c.include4, c.include6);
  o["exclude_network_resource"] = net_object(c, c.exclude4, c.exclude6);
  if (c.has_inside_proxy) {
    Json::Value p;
    p["type"] = Json::UInt(c.inside_proxy_type);
    p["path"] = c.inside_proxy_script;
    o["proxy_script"] = p;
  }
  Json::Value dns(Json::objectValue);
  dns["ipv4"] = Json::Value(Json::arrayValue);
  dns["ipv6"] = Json::Value(Json::arrayValue);
  for (auto a : c.dns4) dns["ipv4"].append(ip_value(c, a));
  for (const auto& a : c.dns6) dns["ipv6"].append(a);
  o["dns_servers"] = Json::Value(Json::arrayValue);
  o["dns_servers"].append(dns);
  o["search_domains"] = Json::Value(Json::arrayValue);
  for (const auto& s : c.search_domains) o["search_domains"].append(s);
  return compact(o);
}

// Fills kTnpHeader bytes laid out like an IPv4 header: 0x45 in byte 0, the total length big-endian
// at 2, 0xFF at 9, cmd big-endian at 12, param little-endian at 14 (only its low byte and the next
// byte are kept), and value big-endian at 16.
void tnp_header(std::uint8_t* p, std::uint16_t total, std::uint16_t cmd, std::uint16_t param,
                std::uint32_t value) {
  std::memset(p, 0, kTnpHeader);
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[9] = 0xFF;
  p[12] = std::uint8_t(cmd >> 8);
  p[13] = std::uint8_t(cmd);
  p[14] = std::uint8_t(param);
  p[15] = std::uint8_t(param >> 8);
  p[16] = std::uint8_t(value >> 24);
  p[17] = std::uint8_t(value >> 16);
  p[18] = std::uint8_t(value >> 8);
  p[19] = std::uint8_t(value);
}

// The total length is cut to 16 bits, so it is correct only while the payload plus kTnpHeader fits
// in 65535 bytes.
std::string tnp_packet(std::uint16_t cmd, std::uint16_t param, std::uint32_t value, const std::string& payload) {
  std::string s(kTnpHeader, '\0');
  tnp_header(reinterpret_cast<std::uint8_t*>(s.data()), std::uint16_t(kTnpHeader + payload.size()), cmd, param,
             value);
  return s + payload;
}

// Returns 0 when fewer than 6 bytes are available, meaning more data is needed. For IPv6 the
// result is 40 plus the payload length in bytes 4 and 5, so a payload field of 16 gives 56. Any
// other frame takes bytes 2 and 3 as its total, and a total below kTnpHeader returns -1.
long frame_length(const std::uint8_t* p, std::size_t avail) {
  if (avail < 6) return 0;
  long len;
  if ((p[0] >> 4) == 6) {
    len = 40 + (long(p[4]) << 8 | p[5]);
  } else {
    len = long(p[2]) << 8 | p[3];
    if (len < long(kTnpHeader)) return -1;
  }
  return len;
}

}  // namespace gwsim
