// Fuzz target: the L4 session's frame parser over a stream of frames that
// arrives in pieces (the first byte sets the piece size), as the session's
// receive buffer sees it. Every frame taken must lie inside the bytes
// received, carry a body of at most 65536 bytes, and encode back to the
// header bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "l4/l4_frame.h"

using namespace velmora::l4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] * 97u;
  std::vector<std::uint8_t> buf;
  std::size_t pos = 1;
  while (pos < size) {
    std::size_t n = std::min(step, size - pos);
    buf.insert(buf.end(), data + pos, data + pos + n);
    pos += n;
    for (;;) {
      FrameHead h;
      std::size_t len = 0;
      Parse p = parse_frame(buf, h, &len);
      if (p == Parse::need_more) {
        FUZZ_CHECK(buf.size() < kFrameHead || buf.size() < kFrameHead + h.length);
        break;
      }
      std::uint8_t again[kFrameHead];
      encode_head(h, again);
      FUZZ_CHECK(again[0] == buf[0]);
      FUZZ_CHECK(std::memcmp(again + 4, buf.data() + 4, kFrameHead - 4) == 0);
      if (p == Parse::too_long) {
        FUZZ_CHECK(h.length > kFrameBodyMax);
        return 0;
      }
      FUZZ_CHECK(h.length <= kFrameBodyMax);
      FUZZ_CHECK(len == kFrameHead + h.length && len <= buf.size());
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    }
  }
  return 0;
}
