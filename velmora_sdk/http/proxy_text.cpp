// Pure helpers of the outside proxy client.
#include "http/proxy_text.h"

#include <array>
#include <cctype>

#include "http/http_text.h"

namespace velmora::proxy {

namespace {

// The standard base64 alphabet, where each character's index is the 6-bit value it encodes;
// decode_char is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any other character, including '=', so base64_decode must handle padding before
// calling this.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Matches only ASCII case, byte by byte. The cast to unsigned char keeps std::tolower defined for
// bytes above 0x7F.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes gives four characters; for example, 4 bytes reserve
  // (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // rest is 0, 1 or 2. One leftover byte gives two characters and "==", two give three characters
  // and "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  // Empty text passes this check and returns true with out empty.
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last quad and only at positions 2 and 3. So "A===" fails,
      // because its first '=' reaches decode_char and gets -1.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // A real character after '=' (for example "AB=C") rejects the whole text.
      if (pad > 0) {  // data after padding
        out.clear();
        return false;
      }
      v[k] = decode_char(c);
      if (v[k] < 0) {
        out.clear();
        return false;
      }
    }
    // Padded positions count as zero bits. The pad count then decides how many of the three bytes
    // are kept: pad 2 keeps one, pad 1 keeps two.
    const auto n = static_cast<std::uint32_t>((v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return true;
}

std::string connect_request(std::string_view gw_host, int gw_port, std::string_view scheme,
                            std::string_view token) {
  // For example, host "gw" and port 443 give "gw:443", used in both the request line and Host.
  const std::string host = header_safe(gw_host) + ":" + std::to_string(gw_port);
  std::string r = "CONNECT " + host + " HTTP/1.1\r\n";
  r += "Host: " + host + "\r\n";
  r += "Content-Length: 0\r\n";
  r += "Proxy-Connection: Keep-Alive\r\n";
  // An empty scheme sends no credentials. Only the token goes through header_safe, not the scheme.
  if (!scheme.empty()) {
    r += "Proxy-Authorization: ";
    r += scheme;
    r += ' ';
    r += header_safe(token);
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

int http_status_code(std::string_view reply) {
  // The text needs at least "HTTP/1.x" plus one more character. The byte at index 8 is not
  // checked, and any further blanks are skipped from index 9.
  if (reply.size() < 9 || reply.substr(0, 7) != "HTTP/1.") return -1;
  std::size_t i = 9;
  while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t')) ++i;
  int code = -1;
  std::size_t digits = 0;
  // Reads at most four digits, so "HTTP/1.1 407 Proxy" gives 407; it returns -1 when no digit
  // follows.
  while (i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])) && digits < 4) {
    code = (code < 0 ? 0 : code * 10) + (reply[i] - '0');
    ++i;
    ++digits;
  }
  return code;
}

int parse_proxy_authenticate(std::string_view reply, bool want_token, int& scheme, std::string& token) {
  scheme = kSchemeNone;
  token.clear();
  // An incomplete head, without its blank line, is treated as having no usable header.
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) return 1;
  const std::string_view head = reply.substr(0, end + 2);  // every line ends with CR LF
  constexpr std::string_view kName = "Proxy-Authenticate:";
  std::size_t pos = head.find("\r\n");  // the status line is not a header
  // pos always points at the CR LF that ends the previous line.
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t line_start = pos + 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) break;
    std::string_view line = head.substr(line_start, line_end - line_start);
    pos = line_end;
    if (!starts_with_nocase(line, kName)) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (starts_with_nocase(value, "basic")) {
      if (want_token) continue;
      scheme = kSchemeBasic;
      return 0;
    }
    if (!starts_with_nocase(value, "ntlm")) continue;
    if (!want_token) {
      scheme = kSchemeNtlm;
      return 0;
    }
    // The search starts just past "NTLM". A bare "NTLM" header with no token returns 1 at once,
    // without looking at later headers.
    const std::size_t blank = value.find(' ', 4);
    if (blank == std::string_view::npos) return 1;
    std::string_view t = value.substr(blank + 1);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // A blank-only token also ends the search with 1.
    if (t.empty()) return 1;
    scheme = kSchemeNtlm;
    token.assign(t);
    return 0;
  }
  return 1;
}

}  // namespace velmora::proxy
