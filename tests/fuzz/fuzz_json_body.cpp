// Fuzz target: the JSON reply bodies; the first byte picks the document.
#include <cstdint>
#include <string_view>

#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzStream io(nullptr, 0, 0);
  l3vpn_config cfg{};
  cfg_reader r{io, cfg, 0x0100000a, "2001:db8::1", 0};
  // Any result will do: what is looked for is a crash or a leak.
  if (data[0] & 1) (void)apply_net_config_json(r, text);
  else (void)apply_common_config_json(r, text);
  apply_dns_overrides(cfg, (data[0] & 2) ? "10.0.0.1;x;10.0.0.2" : "");
  l3vpn_config_release(&cfg);
  return 0;
}
