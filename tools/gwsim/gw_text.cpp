// Text forms for pages, scripts and the log.
#include "gw_text.h"

namespace gwsim {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Texts put into our own page scripts: quotes, backslashes and line ends
// from configuration must not break the statement.
std::string js_quote(std::string_view v) {
  std::string s = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') s += '\\';
    if (c == '\n' || c == '\r') c = ' ';
    s += c;
  }
  return s + "\"";
}

std::string html_escape(std::string_view v) {
  std::string s;
  for (char c : v) {
    switch (c) {
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '&':
        s += "&amp;";
        break;
      case '"':
        s += "&quot;";
        break;
      default:
        s += c;
    }
  }
  return s;
}

// Printable form of peer text for the log.
std::string printable(std::string_view v, std::size_t max) {
  std::string s;
  for (char c : v.substr(0, max)) s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
  if (v.size() > max) s += "...";
  return s;
}

}  // namespace gwsim
