// The local HTTP proxy's request reader (see proxy_request.h).
#include "proxy/proxy_request.h"

#include <array>

#include "log.h"
#include "text_util.h"
#include "vpn_errors.h"

namespace velmora::proxy {

namespace {

// Each prefix is matched without case. The text before its space is the method kept in the
// rewrite, and the prefix's length is where the authority starts.
constexpr std::array<std::string_view, 7> kHttpPrefixes = {
    "GET http://",  "POST http://",    "PUT http://",   "DELETE http://",
    "HEAD http://", "OPTIONS http://", "TRACE http://",
};
constexpr std::string_view kConnect = "CONNECT ";
// An origin-form request asks the proxy itself for something, which is the PAC file.
constexpr std::string_view kSelf = "GET /";
// Data of this many bytes or fewer is no request.
constexpr std::size_t kShortest = 11;

// Only ASCII letters are folded; the locale plays no part.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s begins with p, compared without case.
bool starts_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (lower(s[i]) != lower(p[i])) return false;
  return true;
}

// Position of the first "\nname" (name compared without case) in s from pos.
std::size_t find_header(std::string_view s, std::string_view name, std::size_t pos) {
  // The answer is the index of the '\n' before the name, not of the name itself. The first line
  // has no '\n' before it, so it can never match.
  for (std::size_t i = s.find('\n', pos); i != std::string_view::npos; i = s.find('\n', i + 1))
    if (starts_nocase(s.substr(i + 1), name)) return i;
  return std::string_view::npos;
}

// End of the head: the index just past the empty line, or npos.
std::size_t head_end(std::string_view s) {
  // Both CRLF and bare LF line ends count. For "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15
  // and the rest starts with "\r\n", so the answer is 18, the whole length.
  for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    std::string_view rest = s.substr(i + 1);
    if (rest.starts_with("\r\n")) return i + 3;
    if (rest.starts_with("\n")) return i + 2;
  }
  return std::string_view::npos;
}

// The first line without its line end (the whole text when it has none).
std::string_view first_line(std::string_view s) {
  std::string_view line = s.substr(0, s.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Tab and DEL count as controls too. A trailing '\r' has already been cut off by first_line, so
// only a stray one inside the line is caught.
bool has_controls(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A text for the log: cut, with controls shown as '.'.
std::string shown(std::string_view s) {
  // The text is cut to 256 bytes before the controls are replaced.
  std::string out(s.substr(0, 256));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  return out;
}

// "host[:port]" into host and port (default when no port is given).
int split_authority(std::string_view auth, std::uint16_t default_port, std::string& host, std::uint16_t& port) {
  std::string_view h = auth;
  port = default_port;
  const std::size_t colon = auth.rfind(':');
  if (colon != std::string_view::npos) h = auth.substr(0, colon);
  if (h.size() > kHostMax) return ERR_BUFFER_TOO_SMALL;
  if (auth.find('@') != std::string_view::npos) return ERR_INVALID_PARAM;  // user information
  if (!is_host_name(h)) return ERR_INVALID_PARAM;
  if (colon != std::string_view::npos) {
    const std::string_view digits = auth.substr(colon + 1);
    std::uint64_t v = 0;
    if (digits.size() > 5 || !parse_uint(digits, 65535, v) || v == 0) return ERR_INVALID_PARAM;
    port = static_cast<std::uint16_t>(v);
  }
  host.assign(h);
  return 0;
}

// The target is the text after "CONNECT " up to the next space. Port 443 is left out of the URL.
// Bytes after the head are pipelined data that the caller forwards. Without a complete head they
// stay empty, but gather_first holds a CONNECT back until its head is complete.
int parse_connect(std::string_view data, ProxyRequest& out) {
  const std::string_view line = first_line(data);
  if (has_controls(line)) return ERR_INVALID_PARAM;
  std::string_view target = line.substr(kConnect.size());
  target = target.substr(0, target.find(' '));
  if (int r = split_authority(target, 443, out.host, out.port); r != 0) {
    if (r == ERR_BUFFER_TOO_SMALL) LOGE("cannot handle https request, host name buf overflow\n");
    return r;
  }
  out.type = REQ_CONNECT;
  out.url = "https://" + out.host;
  if (out.port != 443) out.url += ":" + std::to_string(out.port);
  LOGD("https request: [%s]\n", out.url.c_str());
  const std::size_t end = head_end(data);
  if (end != std::string_view::npos) out.data.assign(data.substr(end));
  return 0;
}

// The request line loses scheme, host and port; "Proxy-Connection:" becomes
// "Connection:".
int parse_absolute(std::string_view data, std::string_view prefix, ProxyRequest& out) {
  const std::string_view line = first_line(data);
  if (has_controls(line)) return ERR_INVALID_PARAM;
  const std::size_t method_len = prefix.find(' ');
  const std::size_t target_at = method_len + 1;
  std::size_t target_end = line.find(' ', target_at);
  if (target_end == std::string_view::npos) target_end = line.size();
  const std::size_t auth_at = prefix.size();
  std::size_t auth_end = line.find_first_of("/?#", auth_at);
  if (auth_end == std::string_view::npos || auth_end > target_end) auth_end = target_end;
  const std::string_view auth = line.substr(auth_at, auth_end - auth_at);
  if (int r = split_authority(auth, 80, out.host, out.port); r != 0) {
    if (r == ERR_BUFFER_TOO_SMALL) LOGE("cannot handle http request, host name buf overflow\n");
    return r;
  }
  out.type = REQ_HTTP;
  LOGD("http request: [http://%s:%d]\n", out.host.c_str(), out.port);

  LOGD("rewrite http header enter\n");
  const std::string_view path = line.substr(auth_end, target_end - auth_end);
  std::string origin;
  if (path.empty() || path.front() != '/') origin = "/";
  origin.append(path);
  out.url = "http://";
  out.url.append(auth).append(origin);
  if (out.url.size() > kUrlMax) out.url.resize(kUrlMax);

  // Indexes into the line are also indexes into data, because the line is data's first line.
  out.data.reserve(data.size());
  out.data.assign(data.substr(0, method_len + 1));
  out.data.append(origin);
  out.data.append(data.substr(target_end));
  // Within the head only.
  std::size_t end = head_end(out.data);
  constexpr std::string_view kProxyConn = "Proxy-Connection:";
  // Looked at again from the same line: "Proxy-Proxy-Connection:" loses both.
  std::size_t at = find_header(out.data, kProxyConn, 0);
  while (at != std::string::npos && at < end) {
    out.data.erase(at + 1, 6);  // "Proxy-"
    // The head end moves back with each erase, so later matches are still checked against the true
    // head boundary and headers in the body are left alone.
    if (end != std::string::npos) end -= 6;
    at = find_header(out.data, kProxyConn, at);
  }
  return 0;
}

bool prefix_of_nocase(std::string_view part, std::string_view whole) {
  return part.size() <= whole.size() && starts_nocase(whole, part);
}

}  // namespace

// Dotted IPv4 addresses pass as well, since they are digits and dots.
bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > kHostMax) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A CONNECT waits for its whole head so that parse_connect can split off the pipelined bytes
// exactly. Any other request is judged on its first line.
Gather gather_first(std::string_view buf) {
  const bool line_done = buf.find('\n') != std::string_view::npos;
  if (line_done && !starts_nocase(buf, kConnect)) return Gather::ready;
  if (line_done && head_end(buf) != std::string_view::npos) return Gather::ready;
  return buf.size() >= kRequestCap ? Gather::too_long : Gather::need_more;
}

// "P" or "GE" without a line end waits, because it may still grow into a prefix. A matching line
// that reaches kRequestCap without a line end goes through unparsed.
Gather gather_followup(std::string_view buf) {
  const bool line_done = buf.find('\n') != std::string_view::npos;
  for (std::string_view p : kHttpPrefixes) {
    if (buf.size() < p.size()) {
      if (!line_done && prefix_of_nocase(buf, p)) return Gather::need_more;
    } else if (starts_nocase(buf, p)) {
      if (line_done) return Gather::ready;
      return buf.size() >= kRequestCap ? Gather::pass : Gather::need_more;
    }
  }
  return Gather::pass;
}

int parse_request(std::string_view data, ProxyRequest& out) {
  out = ProxyRequest{};
  if (data.size() <= kShortest) {
    LOGD("http proxy request data len is: [%d]\n", static_cast<int>(data.size()));
    return 0;
  }
  if (starts_nocase(data, kSelf)) {
    out.type = REQ_SELF;
    return 0;
  }
  if (starts_nocase(data, kConnect)) return parse_connect(data, out);
  for (std::string_view p : kHttpPrefixes)
    if (starts_nocase(data, p)) return parse_absolute(data, p, out);
  LOGD("http request is invalid, data:[%s]\n\n", shown(data).c_str());
  return 0;
}

// The static_assert ties the literal 339 in the head to the page's length, so a change to the page
// must change both. The reply is built once, on first use.
std::string_view reply_denied() {
  static constexpr std::string_view kPage =
      "<!DOCTYPE html>\n<html>\n<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
      "<title>Access Denied</title>\n</head>\n"
      "<body style=\"font-family: sans-serif; margin: 24px; color: #333; background: #ffffff;\">\n"
      "<p style=\"font-size: 1em;\">Access denied by security policy, please contact your administrator.</p>\n"
      "</body>\n</html>\n";
  static_assert(kPage.size() == 339);
  static const std::string reply =
      std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 339\r\nContent-Type: text/html\r\n\r\n")
          .append(kPage);
  return reply;
}

}  // namespace velmora::proxy
