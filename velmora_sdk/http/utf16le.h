// UTF-8 to UTF-16LE for the NTLM messages: a strict converter (no overlong
// forms, no encoded surrogates, nothing above U+10FFFF, no cut sequences)
// and the upper-casing of the NTLMv2 user name done on the UTF-16 units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ntlm {

// The UTF-16 units of text, or false (out cleared) when text is not valid
// UTF-8 or needs more than max_units units.
[[nodiscard]] bool utf8_to_utf16(std::string_view text, std::u16string& out, std::size_t max_units = 128);

// Each unit of the Basic Multilingual Plane outside the surrogate range
// upper-cased by the C.UTF-8 locale's rules; surrogate pairs stay as they are.
std::u16string utf16_upper(std::u16string_view text);

// The units as little-endian bytes.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view text);

}  // namespace velmora::ntlm
