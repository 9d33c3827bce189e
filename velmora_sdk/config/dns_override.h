// The DNS servers that replace the gateway's list at the end of the exchange.
#pragma once

#include <string_view>

#include "l3vpn_config.h"

// The DNS overrides that end the exchange: a custom list, else host map
// entries at 0.0.0.7 naming a server. Invalid addresses are skipped and
// never counted; the gateway's list stays when no valid address is found.
void apply_dns_overrides(l3vpn_config& cfg, std::string_view custom_dns);
