// Pure helpers over HTTP texts exchanged with the gateway: response framing,
// cookies, Location, status lines, the gateway's "SSL Error pages", URL
// encoding and header-value hygiene. None of them touches a socket; all of
// them work within the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// Limits on what one response may make us hold.
inline constexpr std::size_t HTTP_MAX_HEAD = 64 * 1024;         // header bytes
inline constexpr std::size_t HTTP_MAX_HEADER_LINES = 200;       // header count
inline constexpr std::size_t HTTP_MAX_BODY = 16 * 1024 * 1024;  // body bytes

// Where a response that is being received stands.
struct HttpFrame {
  enum State { NEED_MORE, COMPLETE, BAD } state = NEED_MORE;
  std::size_t head_len = 0;  // bytes up to and including the blank line; 0 until known
  std::size_t total = 0;     // length of the whole response when COMPLETE
  std::size_t expected = 0;  // with Content-Length: head + length, once the head is known
  bool has_length = false;
  bool chunked = false;
  const char* why = "";         // reason for BAD (for the log)
  std::size_t chunk_pos = 0;    // chunked: body offset of the first chunk not yet complete
  std::uint64_t chunk_sum = 0;  // chunked: body bytes of the complete chunks
};

// Looks at the bytes received so far and says whether one whole response is
// there. A response ends after Content-Length body bytes, after the final
// chunk of a chunked body, or with its head when it has neither.
HttpFrame http_frame(std::string_view got);
// The same for a buffer that only grew since prev was computed on it: the
// head is not parsed again and a chunked body is walked on from where prev
// stopped, so reading a response stays linear in its size.
HttpFrame http_frame(std::string_view got, const HttpFrame& prev);

// The Content-Length of a head (the header name in any case).
enum class ContentLength { ABSENT, OK, INVALID };
[[nodiscard]] ContentLength http_content_length(std::string_view head, std::uint64_t& out);

// The value of the first header with this name (any case) in the head, or
// nullopt-like empty with found=false.
bool http_header(std::string_view head, std::string_view name, std::string_view& value);

// The head of a response: up to and including "\r\n\r\n", or all of it.
std::string_view http_head(std::string_view response);

// Status line tests.
bool is_http_redirect(std::string_view response);
bool is_http_ok(std::string_view response);

// The gateway's certificate error page; 0 or ERR_CERT_SELECT..ERR_CLIENT_CERT_REVOKED.
[[nodiscard]] int check_ssl_error_page(std::string_view response);
bool is_client_certificate_error(int code);

// Finds the first occurrence of name in the response head and copies the
// value (or name and value with keep_name) up to the end of its line or an
// earlier semicolon. ERR_COOKIE_PARSE when absent, ERR_BUFFER_TOO_SMALL when
// the value does not fit out_size-1 characters (out is then left empty).
[[nodiscard]] int get_cookie(std::string_view response, std::string_view name, char* out, std::size_t out_size,
                             bool keep_name);
// "VOsession=..." into out; always 0 (a missing cookie leaves out unchanged).
int get_session_cookie(std::string_view response, char* out, std::size_t out_size);
// The path of the Location header: from the first slash after the host when
// the value is an absolute URL, "/" when it has no path. *in_out_size is
// the capacity on entry and the length on return (0 and 1 when missing).
[[nodiscard]] int get_page_location(std::string_view response, char* out, std::size_t* in_out_size);

// Bytes other than - . _ ~ digits and letters become %XX (upper case).
std::string url_encode(std::string_view text);
// %XX and '+' decoded; a bad escape gives an empty result.
std::string url_decode(std::string_view text);

// The value with every CR, LF and NUL removed: safe to put into a request
// line or a header.
std::string header_safe(std::string_view value);

}  // namespace velmora
