// The proxy auto-configuration file (see pac_file.h).
#include "proxy/pac_file.h"

#include <cstdio>

#include "log.h"
#include "proxy/proxy_request.h"

namespace velmora::proxy {

namespace {

// The bytes are read in memory order, which for a network-order value is the dotted order: the
// first byte is the first octet.
std::string dotted(std::uint32_t net_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&net_order);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Emits a JavaScript test that compares the browser's host argument with the given text exactly.
// The text goes between quotes without escaping, so pac_body passes only host-name text or a
// dotted address.
std::string direct_if_host(std::string_view host) {
  std::string s = "\nif (\"";
  s.append(host).append("\" == host) return \"DIRECT\";\n");
  return s;
}

std::string is_in_net(const l3vpn_ipv4_net& n, std::string_view result) {
  std::string s = "\nif (isInNet(host,\"";
  s.append(dotted(n.network)).append("\", \"").append(dotted(n.mask)).append("\")) return \"");
  s.append(result).append("\";\n");
  return s;
}

}  // namespace

// Checks are emitted in this order and a PAC function returns at its first match. The gateway
// tests come first, so the gateway stays direct even for a full tunnel, and an excluded network
// wins over an included one that overlaps it.
std::string pac_body(const PacInput& in) {
  const std::string proxy = "PROXY 127.0.0.1:" + std::to_string(in.port);
  std::string body = "\nfunction FindProxyForURL(url, host)\n{\n";
  // The host name goes into a JavaScript string: host-name characters only.
  if (is_host_name(in.gw_host)) body += direct_if_host(in.gw_host);
  else if (!in.gw_host.empty()) LOGW("pac file: gateway host is not a host name, left out\n");
  if (in.gw_addr != 0) body += direct_if_host(dotted(in.gw_addr));
  const l3vpn_config* c = in.config;
  if (c && c->full_tunnel) {
    body += "\nreturn \"" + proxy + "\";\n";
  } else if (c) {
    // A null entry array counts as no entries, whatever the count says.
    for (std::uint32_t i = 0; c->exclude.entries4 && i < c->exclude.count4; ++i)
      body += is_in_net(c->exclude.entries4[i], "DIRECT");
    for (std::uint32_t i = 0; c->include.entries4 && i < c->include.count4; ++i)
      body += is_in_net(c->include.entries4[i], proxy);
  }
  // Everything else goes direct (an answer is always given).
  body += "\nreturn \"DIRECT\";\n}\n";
  return body;
}

std::string pac_reply(const PacInput& in) {
  const std::string body = pac_body(in);
  char len[32];
  // The length is left-aligned and padded with spaces to eight characters, so a 512-byte body
  // gives "Content-Length:512     ".
  std::snprintf(len, sizeof len, "%-8zu", body.size());
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length:";
  reply.append(len).append("\r\nContent-Type: text/plain\r\n\r\n").append(body);
  return reply;
}

}  // namespace velmora::proxy
