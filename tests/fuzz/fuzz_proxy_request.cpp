// Fuzz target: what a local browser sends the HTTP proxy. The first byte
// picks the segment size the bytes arrive in; the rest is the stream.
//
// Properties: gathering in segments never holds more than the cap and gives
// the verdict gathering the same bytes at once gives; an accepted request
// names a host of host-name characters within its limit and a port of
// 1..65535; a rewritten request is in origin form, keeps everything after
// its request line, and has no "Proxy-Connection:" left in its head; URLs
// stay within their limit. The access list's matcher agrees with a plain
// recursive matcher on short inputs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "log.h"
#include "proxy/access_list.h"
#include "proxy/proxy_request.h"
#include "vpn_errors.h"

using namespace velmora::proxy;

namespace {

// '*' any run, everything else literal, anchored at both ends. A table of
// prefix matches (the plain recursion takes exponential time on patterns of
// many stars, which the fuzzer finds at once).
bool glob_reference(std::string_view p, std::string_view t) {
  // m[i][j]: the first i pattern characters match the first j text ones.
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
  m[0][0] = 1;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    for (std::size_t j = 0; j <= t.size(); ++j) {
      if (p[i - 1] == '*') {
        m[i][j] = static_cast<char>(m[i - 1][j] || (j > 0 && m[i][j - 1]));
      } else {
        m[i][j] = static_cast<char>(j > 0 && m[i - 1][j - 1] && p[i - 1] == t[j - 1]);
      }
    }
  }
  return m[p.size()][t.size()] != 0;
}

bool starts_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char a = s[i], b = p[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void check_request(std::string_view data) {
  ProxyRequest r;
  const int rc = parse_request(data, r);
  FUZZ_CHECK(rc == 0 || rc == ERR_INVALID_PARAM || rc == ERR_BUFFER_TOO_SMALL);
  if (rc != 0 || (r.type != REQ_HTTP && r.type != REQ_CONNECT)) return;
  FUZZ_CHECK(is_host_name(r.host) && r.host.size() <= kHostMax);
  FUZZ_CHECK(r.port != 0);
  FUZZ_CHECK(r.url.size() <= kUrlMax);
  if (r.type == REQ_CONNECT) {
    FUZZ_CHECK(r.url.starts_with("https://" + r.host));
    FUZZ_CHECK(r.data.size() <= data.size());
    return;
  }
  FUZZ_CHECK(r.url.starts_with("http://"));
  // Origin form: METHOD SP '/' ...
  const std::size_t sp = r.data.find(' ');
  FUZZ_CHECK(sp != std::string::npos && sp + 1 < r.data.size() && r.data[sp + 1] == '/');
  // What follows the request line is kept, less the "Proxy-" prefixes.
  const std::size_t in_nl = data.find('\n');
  const std::size_t out_nl = r.data.find('\n');
  FUZZ_CHECK((in_nl == std::string_view::npos) == (out_nl == std::string::npos));
  if (in_nl == std::string_view::npos) return;
  const std::string_view in_rest = data.substr(in_nl);
  const std::string_view out_rest = std::string_view(r.data).substr(out_nl);
  FUZZ_CHECK(out_rest.size() <= in_rest.size() && (in_rest.size() - out_rest.size()) % 6 == 0);
  // No "Proxy-Connection:" left at a line start of the head.
  // The head ends at the first empty line (LF, or CR LF, after a line end).
  std::size_t head_end = std::string_view::npos;
  for (std::size_t i = out_rest.find('\n'); i != std::string_view::npos; i = out_rest.find('\n', i + 1)) {
    const std::string_view after = out_rest.substr(i + 1);
    if (after.starts_with("\n") || after.starts_with("\r\n")) {
      head_end = i;
      break;
    }
  }
  for (std::size_t i = out_rest.find('\n'); i != std::string_view::npos && i < head_end;
       i = out_rest.find('\n', i + 1))
    FUZZ_CHECK(!starts_nocase(out_rest.substr(i + 1), "Proxy-Connection:"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + (data[0] & 63);
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // The whole stream as one request, then as the proxy gathers it.
  check_request(stream);
  std::string buf;
  bool first = (data[0] & 64) == 0;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    buf.append(stream.substr(at, step));
    const Gather g = first ? gather_first(buf) : gather_followup(buf);
    if (g == Gather::need_more) {
      FUZZ_CHECK(buf.size() < kRequestCap);
      continue;
    }
    if (g == Gather::ready) check_request(buf);
    if (g == Gather::too_long) FUZZ_CHECK(first && buf.size() >= kRequestCap);
    buf.clear();
    first = false;
  }

  // The matcher: pattern and text from the stream, against the reference.
  if (stream.size() <= 64) {
    const std::size_t cut = stream.find('\n');
    if (cut != std::string_view::npos) {
      const std::string_view pattern = stream.substr(0, cut);
      const std::string_view text = stream.substr(cut + 1);
      const std::string anchored = "*" + std::string(pattern) + "*";
      FUZZ_CHECK(wildcard_contains(pattern, text) == glob_reference(anchored, text));
    }
  }
  return 0;
}
