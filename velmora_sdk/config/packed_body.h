// The packed (binary) form of the two configuration reply bodies and the
// readers of their sections.
#pragma once

#include <cstdint>

#include "config/cfg_stream.h"

// Packed form, section readers. Each consumes exactly the bytes its section
// announces (or fails the stream) and returns 0 or its section's error.
[[nodiscard]] int get_gw_hostmap(cfg_reader& r, std::uint32_t len);
[[nodiscard]] int get_gw_launch_command(cfg_reader& r, std::uint32_t len, bool is_launch);
[[nodiscard]] int get_gw_network(cfg_reader& r, std::uint32_t count, bool is_include);
[[nodiscard]] int get_gw_inside_proxy(cfg_reader& r, std::uint32_t announced);
[[nodiscard]] int get_gw_dns(cfg_reader& r, std::uint32_t count);
[[nodiscard]] int get_gw_wins(cfg_reader& r, std::uint32_t count);
[[nodiscard]] int get_gw_search_domain(cfg_reader& r, std::uint32_t len);

// The two body readers. 0 or the code that ends the exchange.
[[nodiscard]] int read_common_body_packed(cfg_reader& r);
[[nodiscard]] int read_net_body_packed(cfg_reader& r);
