// The requests a client makes after its login on a portal-kind or
// query-kind site (settings script, bookmarks, user resources, instance) and
// the TCS side channel that resolves intranet names.
#include <arpa/inet.h>

#include <cstring>
#include <sstream>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_server.h"
#include "gw_text.h"
#include "gw_tls.h"

namespace gwsim {

namespace {

// TCS header layout: the type is in byte 0, an IPv4 address in bytes 4 to 7 and a big-endian
// payload length in bytes 12 to 15. Payloads over 4096 bytes end the channel.
constexpr std::size_t kTcsHead = 16;
constexpr std::uint8_t kTcsStart = 15;
constexpr std::uint8_t kTcsResolve = 20;
constexpr std::uint32_t kTcsMaxPayload = 4096;

// A 200 answer whose body goes out in chunks of `size` bytes.
std::string chunked_answer(std::string_view body, int size) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t step = static_cast<std::size_t>(size);
  for (std::size_t p = 0; p < body.size(); p += step) {
    std::string_view part = body.substr(p, step);
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len;
    out.append(part);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// addr_net is copied byte for byte, so callers pass it in network order. len is written
// big-endian, and every other byte is zero.
std::string tcs_head(std::uint8_t type, std::uint32_t addr_net, std::uint32_t len) {
  std::string h(kTcsHead, '\0');
  h[0] = char(type);
  std::memcpy(h.data() + 4, &addr_net, 4);
  for (int i = 0; i < 4; ++i) h[std::size_t(12 + i)] = char(len >> (24 - 8 * i) & 0xFF);
  return h;
}

}  // namespace

std::string GwServer::welcome_script() const {
  std::string s = "var _VO_welcome = \"true\";\n";
  const PortalSite& p = cfg_.portal;
  // Only portal-enabled sites add the bookmark and client-security settings.
  if (!p.enabled) return s;
  s += std::string("var _VO_show_bookmark = ") + (p.show_bookmark ? "true" : "false") + ";\n";
  s += std::string("var _VO_clientsecurity_postlogin_enable = ") + (p.cs_postlogin ? "true" : "false") + ";\n";
  s += "var _VO_clientsecurity_postlogin_interval = " + std::to_string(p.cs_interval) + ";\n";
  return s;
}

std::vector<std::string> GwServer::postlogin_targets() const {
  std::lock_guard<std::mutex> lk(postlogin_mu_);
  // Returns a copy taken under the lock.
  return postlogin_targets_;
}

// Serves four fixed addresses made from kBase plus a port and a path. Other paths, and every path
// when the portal is off, return false so routing goes on. Each match is counted and its target
// recorded, and the client needs a valid session. Without one it gets a 302 to a relative login
// address.
bool GwServer::handle_postlogin(Conn& c, const HttpRequest& req) {
  const PortalSite& p = cfg_.portal;
  const std::string path(req.path());
  const std::string base(kBase);
  enum { None, Bookmarks, Apps, Info, Hosts } kind = None;
  if (path == base + ":65200/velmora/postlogin/bookmark") kind = Bookmarks;
  else if (path == base + ":65200/velmora/postlogin/apps") kind = Apps;
  else if (path == base + ":9090/query/info") kind = Info;
  else if (path == base + ":9090/query/hosts") kind = Hosts;
  if (kind == None || !p.enabled) return false;
  ++n_postlogin_;
  {
    std::lock_guard<std::mutex> lk(postlogin_mu_);
    // At most 100 targets are kept; later ones are still counted but not recorded.
    if (postlogin_targets_.size() < 100) postlogin_targets_.push_back(req.target);
  }
  const Session* s = find_session(req, nullptr);
  bool valid = false;
  {
    // valid is read under sessions_mu_ because find_session released it before returning.
    std::lock_guard<std::mutex> lk(sessions_mu_);
    valid = s && s->valid;
  }
  if (!valid) {
    GWLOG("%s: post-login request without a session: 302", c.peer.c_str());
    answer(c, http_answer("302 Redirect", {"Location: " + base + "/login"}, ""));
    return true;
  }
  switch (kind) {
    case Bookmarks: {
      std::ostringstream b;
      b << "var _VO_bookmarks_list = [";
      for (std::size_t i = 0; i < p.bookmarks.size(); ++i) {
        const Bookmark& x = p.bookmarks[i];
        b << (i ? "," : "") << "{\"id\":" << x.id << ",\"type\":" << x.type << ",\"url\":" << js_quote(x.url)
          << ",\"description\":" << js_quote(x.description) << ",\"user_name\":" << js_quote(x.user_name) << "}";
      }
      b << "];\n";
      GWLOG("%s: bookmark list (%zu entries)", c.peer.c_str(), p.bookmarks.size());
      answer(c, http_answer("200 OK", {"Cache-Control: no-cache"}, b.str(), "application/javascript"));
      break;
    }
    case Apps:
    case Hosts: {
      // Apps and Hosts differ only in the configured document and the log text.
      std::string doc = kind == Apps ? p.apps_xml : p.hosts_xml;
      // Without a document of the site's own, the web applications list themselves.
      if (doc.empty() && webapps_) doc = webapps_->resources_xml();
      GWLOG("%s: user resources (%s, %zu bytes%s)", c.peer.c_str(), kind == Apps ? "portal" : "query", doc.size(),
            p.chunked ? ", chunked" : "");
      // With chunked set, the body goes out in pieces of chunk_size bytes.
      answer(c, p.chunked ? chunked_answer(doc, p.chunk_size) : http_answer("200 OK", {}, doc, "text/xml"));
      break;
    }
    case Info: {
      // The instance is escaped; vdiauth is a plain number.
      std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Result><Instance>" +
                        html_escape(p.instance) + "</Instance><vdiauth>" + std::to_string(p.vdiauth) +
                        "</vdiauth></Result>\n";
      GWLOG("%s: art instance \"%s\", vdiauth %d", c.peer.c_str(), p.instance.c_str(), p.vdiauth);
      answer(c, http_answer("200 OK", {}, doc, "text/xml"));
      break;
    }
    case None:
      break;
  }
  return true;
}

// The TCS side channel: 16-byte messages, type 15 starts the channel, type
// 20 resolves the name in its payload; an unknown name gets a type 0 answer.
void GwServer::tcs_loop(Conn& c) {
  // Reads a 16-byte header and then its payload, and answers each message. The loop ends on stop,
  // a failed read, an oversized payload, an unknown type or a short write.
  const PortalSite& p = cfg_.portal;
  std::string head, payload;
  while (!stopping_) {
    if (!read_exact(c.ssl.get(), c.inbuf, kTcsHead, head)) break;
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    std::uint32_t len =
        std::uint32_t(u8(12)) << 24 | std::uint32_t(u8(13)) << 16 | std::uint32_t(u8(14)) << 8 | u8(15);
    if (len > kTcsMaxPayload) {
      GWLOG("%s: TCS message with a payload of %u bytes: closing", c.peer.c_str(), len);
      break;
    }
    if (!read_exact(c.ssl.get(), c.inbuf, len, payload)) break;
    std::string out;
    if (u8(0) == kTcsStart) {
      GWLOG("%s: TCS start", c.peer.c_str());
      out = tcs_head(kTcsStart, 0, 0);
    } else if (u8(0) == kTcsResolve) {
      ++n_tcs_resolve_;
      // The whole payload is the name, matched exactly against the configured hosts.
      auto it = p.tcs_hosts.find(payload);
      if (it == p.tcs_hosts.end()) {
        GWLOG("%s: TCS resolve \"%s\": unknown", c.peer.c_str(), printable(payload, 64).c_str());
        out = tcs_head(0, 0, 0);
      } else {
        GWLOG("%s: TCS resolve \"%s\" -> %s", c.peer.c_str(), printable(payload, 64).c_str(),
              ipv4_text(it->second).c_str());
        // The found address goes out in network order, followed by tcs_answer_payload filler
        // bytes. Example: a value of 3 appends "ppp" and puts 3 in the length field.
        const std::uint32_t extra = std::uint32_t(p.tcs_answer_payload);
        out = tcs_head(kTcsResolve, htonl(it->second), extra);
        out.append(extra, 'p');
      }
    } else {
      GWLOG("%s: TCS message of type %u: closing", c.peer.c_str(), unsigned(u8(0)));
      break;
    }
    if (SSL_write(c.ssl.get(), out.data(), int(out.size())) != int(out.size())) break;
  }
  GWLOG("%s: TCS channel ended", c.peer.c_str());
}

}  // namespace gwsim
