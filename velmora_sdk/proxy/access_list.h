// The local HTTP proxy's web access list: the URL patterns the gateway gives
// for the site. A pattern matches a URL that contains it, where '*' in the
// pattern stands for any run of characters and every other character stands
// for itself; there is no regular-expression engine. A pattern that is
// refused (empty, too long, or holding control characters) still counts as
// an entry but matches nothing, so a bad list never opens access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// Longest pattern accepted.
inline constexpr std::size_t kPatternMax = 2047;

// True when pattern (with '*' wildcards, unanchored) occurs in text.
bool wildcard_contains(std::string_view pattern, std::string_view text);

// Whether a pattern can be used.
bool pattern_accepted(std::string_view pattern);

// The process-wide list (thread-safe).
// Adds one pattern; false when it was refused (it then denies).
bool web_acl_add(std::string_view pattern);
void web_acl_clear();
// Replaces the whole list at once.
void web_acl_set(const std::vector<std::string>& patterns);
// Allowed: the list is empty or one accepted pattern matches the URL.
bool web_acl_allows(std::string_view url);
std::size_t web_acl_size();

}  // namespace velmora::proxy
