/*
 * Converts whole decimal texts within caller-given bounds and trims ASCII blanks; from_chars does
 * each conversion, while the functions themselves check the first character and that every
 * character was used.
 */
#include "text_util.h"

#include <charconv>

namespace velmora {

bool parse_uint(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  // A leading digit is required, so "", " 5" and "+5" fail before any conversion.
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // p must reach the end: "12x" converts 12 but stops at 'x' and fails; overflow fails through ec.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

bool parse_int(std::string_view s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (s.empty()) return false;
  // The digit test skips one '-', but from_chars reads the whole text, sign included; "-" or "--3"
  // fails here.
  std::string_view digits = s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace velmora
