// The local HTTP proxy's reading of what a browser sends: when enough bytes
// have arrived to judge a request, the request's type and target, the
// origin-form rewrite of an absolute-form request, and the fixed replies.
// Pure functions over the bytes received; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::proxy {

// Bytes kept while waiting for a complete request line (or, for CONNECT, a
// complete head).
inline constexpr std::size_t kRequestCap = 8192;
// Longest target host (the port not counted).
inline constexpr std::size_t kHostMax = 255;
// Longest URL kept for the log and the access list.
inline constexpr std::size_t kUrlMax = 2047;

enum RequestType : int {
  REQ_INVALID = 0,
  REQ_HTTP = 1,     // absolute form: "GET http://host/..."
  REQ_CONNECT = 2,  // "CONNECT host[:port] ..."
  REQ_SELF = 3,     // "GET /...": a request for the proxy itself (the PAC file)
};

// Whether the bytes gathered so far can be handed to parse_request().
enum class Gather {
  need_more,  // keep reading
  ready,      // parse them
  too_long,   // kRequestCap bytes without what was waited for
  pass,       // (follow-up only) not the start of a request: forward as it is
};

// The first request of a connection: ready once the first line is complete
// (for CONNECT once the whole head is), too_long at kRequestCap.
Gather gather_first(std::string_view buf);
// Data on a connection that already has a backend: need_more while the bytes
// can still turn into an absolute-form request line that is not complete
// yet, ready once one is complete, pass otherwise (also at kRequestCap).
Gather gather_followup(std::string_view buf);

struct ProxyRequest {
  int type = REQ_INVALID;
  std::string host;        // target host (REQ_HTTP, REQ_CONNECT)
  std::uint16_t port = 0;  // target port, host order
  std::string url;         // "http://host[:port]/path" or "https://host[:port]"
  // What goes to the backend: for REQ_HTTP the rewritten request, for
  // REQ_CONNECT the bytes after the head (usually none).
  std::string data;
};

// Reads a request from data. 0 with out.type set (REQ_INVALID for data that
// is no request this proxy serves); ERR_BUFFER_TOO_SMALL for a target host of
// more than kHostMax characters; ERR_INVALID_PARAM for a target that is not
// host[:port] with a host name or dotted address and a port of 1..65535, or
// carries user information, or a request line with control characters.
[[nodiscard]] int parse_request(std::string_view data, ProxyRequest& out);

// True for a non-empty text of letters, digits, '-', '.' and '_' of at most
// kHostMax characters.
bool is_host_name(std::string_view s);

// Fixed replies.
inline constexpr std::string_view kReplyNoContent =
    "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReplyEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// The access-denied reply: head and its 339-byte page.
std::string_view reply_denied();

}  // namespace velmora::proxy
