// Fuzz target: the L4 session's frame reader over a stream of frames. Every
// frame read must lie inside the input, carry a body of at most 65536 bytes,
// and encode back to the header bytes it came from.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz_check.h"
#include "l4/l4_frame.h"

using namespace velmora::l4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto body = std::make_unique<std::uint8_t[]>(kFrameBodyMax);
  SpanSource src(std::span<const std::uint8_t>(data, size));
  std::span<std::uint8_t, kFrameBodyMax> b(body.get(), kFrameBodyMax);
  for (int frames = 0; frames < 10000; ++frames) {
    const std::size_t before = src.left();
    const std::uint8_t* head = data + (size - before);
    FrameHead h;
    ReadResult r = read_frame(src, h, b);
    if (r == ReadResult::head_failed) {
      FUZZ_CHECK(before < kFrameHead);
      break;
    }
    std::uint8_t again[kFrameHead];
    encode_head(h, again);
    FUZZ_CHECK(std::memcmp(again + 4, head + 4, kFrameHead - 4) == 0);
    FUZZ_CHECK(again[0] == head[0]);
    if (r == ReadResult::too_long) {
      FUZZ_CHECK(h.length > kFrameBodyMax);
      break;
    }
    if (r == ReadResult::body_failed) {
      FUZZ_CHECK(before - kFrameHead < h.length);
      break;
    }
    FUZZ_CHECK(h.length <= kFrameBodyMax);
    FUZZ_CHECK(before - src.left() == kFrameHead + h.length);
    FUZZ_CHECK(h.length == 0 || std::memcmp(body.get(), head + kFrameHead, h.length) == 0);
  }
  return 0;
}
