// Seed inputs for the configuration fuzz targets, built from the wire layout.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

std::vector<std::vector<std::uint8_t>> fuzz_seeds(std::string_view target);
