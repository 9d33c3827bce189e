// Pure helpers of the outside proxy client: base64, the CONNECT request, the
// status of a reply and its Proxy-Authenticate headers. None touches a
// socket; each reads only within the bytes it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// Authentication schemes a proxy may ask for.
enum Scheme : int { kSchemeNone = 0, kSchemeBasic = 1, kSchemeNtlm = 2 };

// Standard base64 without line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Strict decode: padding to a multiple of four, no other characters. False
// (out cleared) for anything else.
[[nodiscard]] bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out);

// "CONNECT host:port HTTP/1.1" with Host, Content-Length, Proxy-Connection
// and, when scheme is not empty, "Proxy-Authorization: scheme token". CR, LF
// and NUL are taken out of the host.
std::string connect_request(std::string_view gw_host, int gw_port, std::string_view scheme = {},
                            std::string_view token = {});

// The status of a reply starting with "HTTP/1.x NNN", or -1.
int http_status_code(std::string_view reply);

// Walks the Proxy-Authenticate headers of the reply's head. With want_token
// false: the scheme of the first Basic or NTLM header (0), or 1 when there
// is none. With want_token true: the token of the first NTLM header (text
// after the blank that follows "NTLM", to the end of its line) and 0, or 1.
[[nodiscard]] int parse_proxy_authenticate(std::string_view reply, bool want_token, int& scheme,
                                           std::string& token);

}  // namespace velmora::proxy
