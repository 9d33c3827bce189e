// Fuzz target: the HTTP texts received from the gateway. The first byte picks
// the output buffer size and the read step; the rest is a response.
//
// Properties: reading a response in steps (the incremental framer) gives the
// same verdict as reading the bytes at once; a complete response never
// claims more bytes than were received; cookie and Location copies always
// fit and end with a NUL; URL encoding round-trips; a header-safe value holds
// no line break or NUL.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/http_text.h"
#include "log.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Framing: whole, then in steps of 1..64 bytes.
  HttpFrame whole = http_frame(text);
  if (whole.state == HttpFrame::COMPLETE) {
    FUZZ_CHECK(whole.total <= text.size());
    FUZZ_CHECK(whole.head_len <= whole.total);
  }
  const std::size_t step = 1 + (mode & 63);
  HttpFrame prev;
  for (std::size_t n = 0; n < text.size();) {
    n = std::min(text.size(), n + step);
    HttpFrame inc = http_frame(text.substr(0, n), prev);
    if (inc.state != HttpFrame::NEED_MORE) {
      HttpFrame once = http_frame(text.substr(0, n));
      FUZZ_CHECK(once.state == inc.state);
      if (inc.state == HttpFrame::COMPLETE) FUZZ_CHECK(once.total == inc.total && inc.total <= n);
      break;
    }
    prev = inc;
  }

  std::uint64_t length = 0;
  (void)http_content_length(http_head(text), length);
  (void)is_http_redirect(text);
  (void)is_http_ok(text);
  (void)is_client_certificate_error(check_ssl_error_page(text));

  // Copies into fixed buffers of 0..127 bytes (guarded on both sides).
  const std::size_t cap = mode >> 1;
  std::vector<char> buf(cap + 2, 'Z');
  char* out = buf.data() + 1;
  if (get_cookie(text, "VOsession", cap ? out : nullptr, cap, mode & 1) == 0 && cap)
    FUZZ_CHECK(std::strlen(out) < cap);
  if (cap) {
    std::memset(out, 'Z', cap);
    out[cap - 1] = '\0';
    get_session_cookie(text, out, cap);
    FUZZ_CHECK(std::strlen(out) < cap);
  }
  std::size_t loc = cap;
  if (get_page_location(text, cap ? out : nullptr, &loc) == 0) FUZZ_CHECK(loc < cap && std::strlen(out) == loc);
  FUZZ_CHECK(buf.front() == 'Z' && buf.back() == 'Z');

  // Encoders.
  const std::string_view value = text.substr(0, 512);
  FUZZ_CHECK(url_decode(url_encode(value)) == value);
  (void)url_decode(value);
  const std::string safe = header_safe(value);
  FUZZ_CHECK(safe.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  return 0;
}
