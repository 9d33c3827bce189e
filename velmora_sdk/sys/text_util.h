// Bounded text and number helpers shared by every module.
//
// Records in this system keep texts in fixed-size, NUL-terminated fields.
// Every copy into such a field goes through copy_field(), which never
// overruns and always terminates; every number read from outside goes through
// parse_uint()/parse_int(), which reject signs, junk and out-of-range values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora {

// A text pointer that may be null reads as empty.
inline std::string_view sv(const char* p) { return p ? std::string_view(p) : std::string_view(); }

// Copies at most cap-1 characters of src into dst and terminates it.
// Returns true when the whole text fit, false when it was cut.
// cap == 0 copies nothing and returns src.empty().
inline bool copy_field(char* dst, std::size_t cap, std::string_view src) {
  if (cap == 0) return src.empty();
  std::size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  if (n) std::memmove(dst, src.data(), n);
  dst[n] = '\0';
  return n == src.size();
}

template <std::size_t N>
inline bool copy_field(char (&dst)[N], std::string_view src) {
  return copy_field(dst, N, src);
}

template <std::size_t N>
inline bool copy_field(char (&dst)[N], const char* src) {
  return copy_field(dst, N, sv(src));
}

// The text held in a fixed field: stops at the first NUL or at the field's end.
inline std::string_view field_view(const char* f, std::size_t cap) { return std::string_view(f, strnlen(f, cap)); }
template <std::size_t N>
inline std::string_view field_view(const char (&f)[N]) {
  return field_view(f, N);
}

// Decimal unsigned number, the whole text, no sign, value <= max.
bool parse_uint(std::string_view s, std::uint64_t max, std::uint64_t& out);
// Decimal signed number, optional leading '-', the whole text, lo <= value <= hi.
bool parse_int(std::string_view s, std::int64_t lo, std::int64_t hi, std::int64_t& out);

// Trims ASCII blanks (space, tab, CR, LF) at both ends.
std::string_view trim(std::string_view s);

}  // namespace velmora
