// Fuzz target: the tunnel stream through the tunnel's own reassembly buffer.
// The first byte sets the read size; every whole packet is classified,
// control packets go to the handler, and each packet is also turned into a
// speed tunnel datagram and back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tunnel/data_path.h"
#include "tunnel/tnp.h"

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
  static auto reasm = std::make_unique<velmora::tunnel::Reassembler>();
  static std::uint8_t dgram[TNP_REASSEMBLY_SIZE + 4];
  static std::uint8_t pad[TNP_PAD_SIZE];
  reasm->clear();
  std::size_t step = 1 + data[0] * 37u;
  Sink sink(1 + (data[0] & 1));
  const std::uint8_t* p = data + 1;
  std::size_t left = size - 1;
  auto deliver = [&](const std::uint8_t* pkt_data, std::size_t len) {
    std::span<const std::uint8_t> pkt(pkt_data, len);
    if (tnp_is_control(pkt_data)) {
      (void)handle_tnp_packet(pkt, tnp_channel::tls, sink);  // looking for crashes, not outcomes
      tnp_speed_offer offer;
      tnp_parse_speed_offer(pkt, offer);
      std::memcpy(pad, offer.pad, sizeof pad);
    }
    std::size_t d = tnp_speed_datagram(pkt, pad, true, std::uint8_t(pkt[0]), dgram);
    tnp_speed_unscramble({dgram, d}, pad);
    return 0;
  };
  while (left > 0) {
    std::size_t n = std::min({step, left, reasm->room()});
    std::memcpy(reasm->tail(), p, n);
    reasm->commit(n);
    p += n;
    left -= n;
    if (reasm->drain(deliver, nullptr) == velmora::tunnel::Walk::Bad) return 0;
  }
  return 0;
}
