// Minimal HTTP/1.1 request parsing and answer building for gwsim.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gwsim {

constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxBody = 65536;

struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (case ignored), or empty.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The target without a query string.
  std::string_view path() const;
};

enum class HeadResult { Ok, Bad, BadLength };

// Parses a request head (without the final empty line). On Ok, content_length
// holds the body length to read (0 when absent).
[[nodiscard]] HeadResult parse_request_head(std::string_view head, HttpRequest& req, std::size_t& content_length);

// application/x-www-form-urlencoded: '+' is a space, %XX a byte. A bad
// escape makes the whole text invalid (returns false).
[[nodiscard]] bool url_decode(std::string_view in, std::string& out);
// name=value pairs separated by '&'; false when an escape is invalid.
[[nodiscard]] bool parse_form(std::string_view body, std::map<std::string, std::string>& out);

// All values of a cookie name in a Cookie header, in order.
std::vector<std::string> cookie_values(std::string_view cookie_header, std::string_view name);

// "HTTP/1.1 <status>\r\n" + headers + Content-Length + "\r\n" + body.
std::string http_answer(std::string_view status, const std::vector<std::string>& headers, std::string_view body,
                        std::string_view content_type = "text/html");

bool iequals(std::string_view a, std::string_view b);

}  // namespace gwsim
