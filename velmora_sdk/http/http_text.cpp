/*
 * Parses and builds the HTTP text the client exchanges with the gateway, and only ever reads
 * inside the views it is given. http_frame decides whether a receive buffer holds one whole
 * response. It finds the blank line, applies the head-size and line-count caps, then chooses
 * chunked walking, Content-Length, or head-only framing. The two-argument form resumes from an
 * earlier NEED_MORE result, so a chunked body is walked only once. http_header, http_head and
 * http_content_length feed that framing and also the cookie, Location and error-page readers. The
 * URL and header helpers build text for requests.
 */
#include "http/http_text.h"

#include <strings.h>

#include <cstring>

#include "log.h"
#include "text_util.h"

namespace velmora {

namespace {

// Error codes used here (same values as the SDK's error table).
constexpr int kErrGeneric = 1;
constexpr int kErrCookieParse = 18;
constexpr int kErrBufferTooSmall = 23;
// 67 is the first of six certificate codes. check_ssl_error_page adds 0..5 to it, and
// is_client_certificate_error tests the same 67..72 range.
constexpr int kErrCertSelect = 67;

// The lengths are compared first, so strncasecmp never reads past either view. Two empty views are
// equal without calling it.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// Case-insensitive search.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  // An empty needle matches at from itself, as long as from lies within the text.
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (hay.size() < needle.size()) return std::string_view::npos;
  // Each start position is tried in turn, so the cost is hay size times needle size. A from beyond
  // the last possible start yields npos.
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string_view::npos;
}

// Only ASCII hex digits pass. On false, v is left untouched.
bool hexval(char c, unsigned& v) {
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else return false;
  return true;
}

// Walks a chunked body from pos (the start of a chunk), advancing pos and
// sum over every complete chunk. Returns COMPLETE with end set to the offset
// just after the final CRLF, NEED_MORE, or BAD.
HttpFrame::State walk_chunks(std::string_view body, std::size_t& pos, std::uint64_t& sum, std::size_t& end,
                             const char*& why) {
  // Each pass handles one chunk. pos and sum move only after a chunk and its CRLF are fully
  // present, so a NEED_MORE return can be resumed from the same pos.
  for (;;) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      // With no line end yet, more than 1024 pending bytes cannot be a size line.
      if (body.size() - pos > 1024) {
        why = "chunk size line too long";
        return HttpFrame::BAD;
      }
      return HttpFrame::NEED_MORE;
    }
    std::string_view line = body.substr(pos, eol - pos);
    std::size_t semi = line.find(';');
    // Chunk extensions after ';' are ignored.
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    line = trim(line);
    // At most 8 hex digits keeps the size below 2^32, so size + 2 and sum + size cannot overflow.
    // For example, "1a" gives 26.
    if (line.empty() || line.size() > 8) {
      why = "bad chunk size";
      return HttpFrame::BAD;
    }
    std::uint64_t size = 0;
    for (char ch : line) {
      unsigned v;
      if (!hexval(ch, v)) {
        why = "bad chunk size";
        return HttpFrame::BAD;
      }
      size = size * 16 + v;
    }
    std::size_t data = eol + 2;
    // Size 0 marks the last chunk. Its optional trailer lines run until an empty line, and the
    // offset just after that line ends the body.
    if (size == 0) {
      // Trailer lines, then an empty line.
      std::size_t t = data;
      for (;;) {
        std::size_t e = body.find("\r\n", t);
        if (e == std::string_view::npos) {
          if (body.size() - t > HTTP_MAX_HEAD) {
            why = "trailer too long";
            return HttpFrame::BAD;
          }
          return HttpFrame::NEED_MORE;
        }
        if (e == t) {
          end = e + 2;
          return HttpFrame::COMPLETE;
        }
        t = e + 2;
      }
    }
    // This is checked before waiting for the data, so an oversized chunk is refused without being
    // buffered.
    if (sum + size > HTTP_MAX_BODY) {
      why = "chunked body too large";
      return HttpFrame::BAD;
    }
    // The data and its trailing CRLF must both be present. For example, size 26 with data at 10
    // needs 38 body bytes.
    if (body.size() - data < size + 2) return HttpFrame::NEED_MORE;
    if (body.substr(data + size, 2) != "\r\n") {
      why = "chunk without its CRLF";
      return HttpFrame::BAD;
    }
    pos = data + size + 2;
    sum += size;
  }
}

}  // namespace

std::string_view http_head(std::string_view response) {
  std::size_t p = response.find("\r\n\r\n");
  return p == std::string_view::npos ? response : response.substr(0, p + 4);
}

bool http_header(std::string_view head, std::string_view name, std::string_view& value) {
  // The first line is the status line, so the search starts after it. The loop stops at the blank
  // line or at the end of the head.
  std::size_t pos = head.find("\r\n");  // skip the status line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t eol = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // Names are compared without regard to case after trimming, and lines without a colon are
    // skipped. Only the first match is returned.
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name)) {
      value = trim(line.substr(colon + 1));
      return true;
    }
    pos = eol;
  }
  return false;
}

ContentLength http_content_length(std::string_view head, std::uint64_t& out) {
  std::string_view v;
  if (!http_header(head, "Content-Length", v)) return ContentLength::ABSENT;
  std::uint64_t n = 0;
  // A value that parse_uint rejects against HTTP_MAX_BODY counts as INVALID.
  if (!parse_uint(v, HTTP_MAX_BODY, n)) return ContentLength::INVALID;
  out = n;
  return ContentLength::OK;
}

namespace {

// The body part of the frame, once the head is known.
HttpFrame body_frame(std::string_view got, HttpFrame f) {
  // The chunk walk sees only the body, so its end offset is made absolute by adding head_len.
  if (f.chunked) {
    std::size_t end = 0;
    f.state = walk_chunks(got.substr(f.head_len), f.chunk_pos, f.chunk_sum, end, f.why);
    if (f.state == HttpFrame::COMPLETE) f.total = f.head_len + end;
    return f;
  }
  // With neither chunked encoding nor Content-Length, the response is taken to be the head alone.
  if (!f.has_length) {
    f.state = HttpFrame::COMPLETE;
    f.total = f.head_len;
    return f;
  }
  f.state = HttpFrame::NEED_MORE;
  // Bytes beyond expected are left out of total, so they stay for whatever is read next.
  if (got.size() >= f.expected) {
    f.state = HttpFrame::COMPLETE;
    f.total = f.expected;
  }
  return f;
}

}  // namespace

HttpFrame http_frame(std::string_view got) {
  HttpFrame f;
  std::size_t p = got.find("\r\n\r\n");
  if (p == std::string_view::npos) {
    // With no blank line yet, the result is NEED_MORE unless the buffer already exceeds the head
    // cap.
    if (got.size() > HTTP_MAX_HEAD) {
      f.state = HttpFrame::BAD;
      f.why = "response head too large";
    }
    return f;
  }
  f.head_len = p + 4;
  if (f.head_len > HTTP_MAX_HEAD) {
    f.state = HttpFrame::BAD;
    f.why = "response head too large";
    return f;
  }
  std::string_view head = got.substr(0, f.head_len);
  std::size_t lines = 0;
  // Each CRLF ends one line. The status line and the blank line account for the 2 allowed over the
  // header cap.
  for (std::size_t q = head.find("\r\n"); q != std::string_view::npos; q = head.find("\r\n", q + 2)) ++lines;
  if (lines > HTTP_MAX_HEADER_LINES + 2) {
    f.state = HttpFrame::BAD;
    f.why = "too many header lines";
    return f;
  }
  std::string_view te;
  // A Transfer-Encoding that contains "chunked" anywhere, in any case, takes precedence over
  // Content-Length.
  if (http_header(head, "Transfer-Encoding", te) && ifind(te, "chunked") != std::string_view::npos) {
    f.chunked = true;
    return body_frame(got, f);
  }
  std::uint64_t len = 0;
  switch (http_content_length(head, len)) {
    case ContentLength::INVALID:
      f.state = HttpFrame::BAD;
      f.why = "invalid or too large Content-Length";
      return f;
    case ContentLength::ABSENT:
      return body_frame(got, f);
    case ContentLength::OK:
      break;
  }
  f.has_length = true;
  // Content-Length is already bounded by HTTP_MAX_BODY. For example, a 120-byte head with length
  // 500 expects 620 bytes.
  f.expected = f.head_len + static_cast<std::size_t>(len);
  return body_frame(got, f);
}

HttpFrame http_frame(std::string_view got, const HttpFrame& prev) {
  // Only a known head that is still waiting for its body can be resumed. Anything else, including
  // an earlier BAD or COMPLETE, is parsed afresh.
  if (prev.head_len == 0 || prev.state != HttpFrame::NEED_MORE) return http_frame(got);
  return body_frame(got, prev);
}

bool is_http_redirect(std::string_view r) {
  // Only HTTP/1.1 301 and 302 count as redirects; other versions or codes do not.
  return r.substr(0, 12) == "HTTP/1.1 302" || r.substr(0, 12) == "HTTP/1.1 301";
}

bool is_http_ok(std::string_view r) { return r.substr(0, 15) == "HTTP/1.1 200 OK"; }

bool is_client_certificate_error(int code) { return code >= 67 && code <= 72; }

int check_ssl_error_page(std::string_view r) {
  std::size_t p = ifind(r, "SSL Error pages");
  if (p == std::string_view::npos) return 0;
  // The code is read between "ErrorCode:" (10 characters, hence e + 10) and the next "</p>" after
  // it.
  std::size_t e = ifind(r, "ErrorCode:", p);
  std::size_t close = e == std::string_view::npos ? e : r.find("</p>", e);
  if (e == std::string_view::npos || close == std::string_view::npos) {
    LOGI("Unexpected end of SSL Error pages\n");
    return 0;
  }
  std::size_t start = e + 10;
  std::string_view num = trim(r.substr(start, close - start));
  // At most 7 characters are parsed. Values 901..906 map onto 67..72, so 903 gives 69; any other
  // value gives 0.
  if (num.size() > 7) num = num.substr(0, 7);
  std::uint64_t code = 0;
  if (!parse_uint(num, 9999999, code)) return 0;
  if (code < 901 || code > 906) return 0;
  int err = kErrCertSelect + static_cast<int>(code - 901);
  LOGE("Client Certificate failed to mima server authtication, error %d\n", err);
  return err;
}

int get_cookie(std::string_view response, std::string_view name, char* out, std::size_t out_size, bool keep_name) {
  if (!out || out_size == 0 || name.empty()) return kErrCookieParse;
  std::string_view head = http_head(response);
  // The search is raw and case-sensitive across the whole head, not only Set-Cookie lines, and the
  // first hit wins.
  std::size_t p = head.find(name);
  if (p == std::string_view::npos) return kErrCookieParse;
  std::size_t start = keep_name ? p : p + name.size();
  std::size_t eol = head.find("\r\n", start);
  if (eol == std::string_view::npos) {
    LOGW("get_cookie failed, can not find -r-n\n");
    return kErrCookieParse;
  }
  std::string_view v = head.substr(start, eol - start);
  std::size_t semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  // The size check comes before copying, so a value that is too long leaves out empty rather than
  // truncated.
  if (v.size() > out_size - 1) {
    LOGW("cookie size is too long: len: %d, max_len:%d\n", static_cast<int>(v.size()),
         static_cast<int>(out_size - 1));
    out[0] = '\0';
    return kErrBufferTooSmall;
  }
  copy_field(out, out_size, v);
  return 0;
}

int get_session_cookie(std::string_view response, char* out, std::size_t out_size) {
  // A cookie that does not fit must not replace the one we hold.
  std::string tmp(out_size, '\0');
  // keep_name makes the copy start at "VOsession", so out receives the name together with its
  // value. The result is 0 whatever get_cookie returned.
  int ret = get_cookie(response, "VOsession", tmp.data(), out_size, true);
  if (ret == 0) copy_field(out, out_size, field_view(tmp.data(), out_size));
  LOGD("get_session_cookie(%s): buf_len:%d, ret:%d", ret == 0 ? "found" : "none", static_cast<int>(out_size), ret);
  return 0;
}

int get_page_location(std::string_view response, char* out, std::size_t* in_out_size) {
  if (!in_out_size) return kErrGeneric;
  std::size_t cap = *in_out_size;
  std::string_view v;
  if (!http_header(http_head(response), "Location", v)) {
    *in_out_size = 0;
    LOGI("get_page_location: there is no Location in page\n");
    return kErrGeneric;
  }
  std::size_t scheme = v.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t slash = v.find('/', scheme + 3);
    v = slash == std::string_view::npos ? std::string_view("/") : v.substr(slash);
  }
  // The capacity was read before *in_out_size is overwritten. With no room, the size becomes 0 and
  // the result is ERR_BUFFER_TOO_SMALL.
  if (!out || cap == 0) {
    *in_out_size = 0;
    return kErrBufferTooSmall;
  }
  // A value that does not fit is truncated and only logged, and the returned size is the length
  // actually copied.
  if (!copy_field(out, cap, v)) LOGW("get_page_location: buffer size is insufficient, truncate\n");
  *in_out_size = std::strlen(out);
  return 0;
}

std::string url_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // In the worst case every byte becomes three characters.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The byte is unsigned, so high bytes index the table correctly. A space gives %20 and byte
      // 0xE9 gives %E9.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '+' is decoded as a space. url_encode never emits '+' and escapes it as %2B.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      unsigned hi, lo;
      // An escape needs two more characters. A trailing "%4" or "%G1" makes the whole result
      // empty.
      if (i + 2 >= text.size() || !hexval(text[i + 1], hi) || !hexval(text[i + 2], lo)) return {};
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string header_safe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Only CR, LF and NUL are dropped; tabs and other control bytes pass through.
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

}  // namespace velmora
