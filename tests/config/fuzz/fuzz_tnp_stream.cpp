// Fuzz target: the tunnel stream. The first byte sets the read size; every
// whole packet is classified, control packets go to the handler, and each
// packet is also turned into a speed tunnel datagram and back.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "tnp.h"

namespace {
struct Sink : tnp_control_sink {
  std::uint32_t type;
  explicit Sink(std::uint32_t t) : type(t) {}
  std::uint32_t server_type() const override { return type; }
  int wg_status() override { return 10; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto reasm = std::make_unique<tnp_reassembly>();
  static std::uint8_t dgram[TNP_REASSEMBLY_SIZE + 4];
  static std::uint8_t pad[TNP_PAD_SIZE];
  reasm->clear();
  std::size_t step = 1 + data[0] * 37u;
  Sink sink(1 + (data[0] & 1));
  const std::uint8_t* p = data + 1;
  std::size_t left = size - 1;
  while (left > 0) {
    auto room = reasm->free_space();
    std::size_t n = std::min({step, left, room.size()});
    std::memcpy(room.data(), p, n);
    reasm->produced(n);
    p += n;
    left -= n;
    std::span<const std::uint8_t> pkt;
    bool control;
    tnp_frame f;
    while ((f = reasm->next(pkt, control)) == tnp_frame::packet) {
      if (control) {
        handle_tnp_packet(pkt, tnp_channel::tls, sink);
        tnp_speed_offer offer;
        tnp_parse_speed_offer(pkt, offer);
        std::memcpy(pad, offer.pad, sizeof pad);
      }
      std::size_t d = tnp_speed_datagram(pkt, pad, true, std::uint8_t(pkt[0]), dgram);
      tnp_speed_unscramble({dgram, d}, pad);
    }
    if (f == tnp_frame::error) return 0;
  }
  return 0;
}
