// gwsim's HTTP/1.1 request heads, forms, cookies and answers.
#include "gw_http.h"

#include <cctype>

#include "text_util.h"

namespace gwsim {

bool iequals(std::string_view a, std::string_view b) {
  // Case is folded byte by byte with std::tolower on unsigned char values; strings of different
  // length never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view HttpRequest::header(std::string_view name) const {
  // Only the first match counts. An absent header and an empty value both give an empty view;
  // has_header tells them apart.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& kv : headers)
    if (iequals(kv.first, name)) return true;
  return false;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Everything before the first '?'; with none, find gives npos and the whole target is kept.
  return t.substr(0, t.find('?'));
}

namespace {

bool is_token_char(char c) {
  // The HTTP token set: letters, digits and these symbols. It is used for methods and header
  // names.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HeadResult parse_request_head(std::string_view head, HttpRequest& req, std::size_t& content_length) {
  content_length = 0;
  // The request line ends at the first CRLF and must be method, target and version split by single
  // spaces. An empty method or target is Bad, and the version is all text after the second space.
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return HeadResult::Bad;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return HeadResult::Bad;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  for (char c : req.method)
    if (!is_token_char(c)) return HeadResult::Bad;
  if (req.target.empty() || req.target[0] != '/') return HeadResult::Bad;
  for (char c : req.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return HeadResult::Bad;
  if (req.version.rfind("HTTP/1.", 0) != 0) return HeadResult::Bad;

  // On Bad, req may already hold the parsed request line and some headers.
  req.headers.clear();
  bool have_length = false;
  // eol marks the end of the previous line. The last line runs to the end of head, since the final
  // empty line is not passed in, and empty lines are skipped.
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (h.empty()) continue;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadResult::Bad;
    std::string_view name = h.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return HeadResult::Bad;
    std::string_view value = velmora::trim(h.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      // A second Content-Length, or a value parse_uint rejects, is Bad. One over kMaxBody is
      // BadLength, so "Content-Length: 70000" gives BadLength.
      if (have_length || !velmora::parse_uint(value, UINT64_MAX, n)) return HeadResult::Bad;
      if (n > kMaxBody) return HeadResult::BadLength;
      have_length = true;
      content_length = std::size_t(n);
    }
    // Headers are kept in order, duplicates included, with trimmed values.
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  return HeadResult::Ok;
}

bool url_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A '%' needs two more characters: "%41" gives 'A', while "%4" at the end or "%G1" fails the
      // whole text.
      if (i + 2 >= in.size()) return false;
      int hi = hexval(in[i + 1]), lo = hexval(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi << 4 | lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

bool parse_form(std::string_view body, std::map<std::string, std::string>& out) {
  while (!body.empty()) {
    auto amp = body.find('&');
    // Pairs are split on '&'. Empty pairs are skipped, and a pair without '=' gets an empty value.
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!url_decode(pair.substr(0, eq), k)) return false;
    if (eq != std::string_view::npos && !url_decode(pair.substr(eq + 1), v)) return false;
    // emplace keeps the first value of a repeated name, so "a=1&a=2" gives a=1. out is not cleared
    // first.
    out.emplace(std::move(k), std::move(v));
  }
  return true;
}

std::vector<std::string> cookie_values(std::string_view h, std::string_view name) {
  std::vector<std::string> out;
  while (!h.empty()) {
    auto semi = h.find(';');
    // Parts are split on ';' and trimmed. Names are compared exactly, case included, and parts
    // without '=' are skipped.
    std::string_view part = velmora::trim(h.substr(0, semi));
    h = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (velmora::trim(part.substr(0, eq)) == name) out.emplace_back(velmora::trim(part.substr(eq + 1)));
  }
  return out;
}

std::string http_answer(std::string_view status, const std::vector<std::string>& headers, std::string_view body,
                        std::string_view content_type) {
  std::string s = "HTTP/1.1 ";
  s += status;
  s += "\r\nServer: gwsim\r\n";
  for (const auto& h : headers) {
    s += h;
    s += "\r\n";
  }
  // Content-Type is added only with a body, but Content-Length always is, so an empty body sends
  // "Content-Length: 0".
  if (!body.empty()) {
    s += "Content-Type: ";
    s += content_type;
    s += "\r\n";
  }
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  s += body;
  return s;
}

}  // namespace gwsim
