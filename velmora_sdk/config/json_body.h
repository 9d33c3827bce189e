// The JSON form of the two configuration reply bodies and the parsers of
// their members.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/cfg_stream.h"

struct cJSON;

// JSON form, parsers over a parsed document. A null document gives
// ERR_INVALID_PARAM.
[[nodiscard]] int parse_gw_hostmap(cfg_reader& r, const cJSON* doc);
[[nodiscard]] int parse_gw_launch_command(cfg_reader& r, const cJSON* doc, bool is_launch);
[[nodiscard]] int parse_gw_network(cfg_reader& r, const cJSON* doc, bool is_include);
[[nodiscard]] int parse_gw_inside_proxy(cfg_reader& r, const cJSON* doc);
[[nodiscard]] int parse_gw_dns(cfg_reader& r, const cJSON* doc);
[[nodiscard]] int parse_gw_network_domain(cfg_reader& r, const cJSON* doc);

// The two body readers. head_len is the reply head's length field. 0 or the
// code that ends the exchange.
[[nodiscard]] int read_common_body_json(cfg_reader& r, std::uint32_t head_len);
[[nodiscard]] int read_net_body_json(cfg_reader& r, std::uint32_t head_len);

// The JSON documents from text already in memory (what the JSON readers do
// after the read). 0, or ERR_L3VPN_GET_CONFIG.
[[nodiscard]] int apply_common_config_json(cfg_reader& r, std::string_view text);
[[nodiscard]] int apply_net_config_json(cfg_reader& r, std::string_view text);
