// Fuzz target: the packed reply bodies, and the whole exchange around them
// (reply head, message heads, either form) when the first byte is odd.
#include <cstdint>

#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t mode = data[0];
  FuzzStream io(data + 1, size - 1, (mode >> 1) & 7);
  l3vpn_config cfg{};
  if (mode & 1) {
    gw_config_session s;
    s.host = "gw";
    s.collect = nullptr;
    s.gw_ipv6 = "2001:db8::1";
    cfg.client_ipv4 = 0x0100000a;
    (void)get_gw_config(io, s, cfg);  // any result will do: the record is copied and freed below
  } else {
    cfg_reader r{io, cfg, 0x0100000a, "2001:db8::1", 0};
    if (read_common_body_packed(r) == 0)
      (void)read_net_body_packed(r);  // either result: the record is copied below
    apply_dns_overrides(cfg, "");
  }
  l3vpn_config copy;
  if (l3vpn_config_copy(&copy, &cfg) == 0) l3vpn_config_release(&copy);
  l3vpn_config_release(&cfg);
  return 0;
}
