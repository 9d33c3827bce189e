// The local HTTP proxy's web access list (see access_list.h).
#include "proxy/access_list.h"

#include <mutex>

#include "log.h"

namespace velmora::proxy {

namespace {

struct Entry {
  std::string pattern;
  bool accepted = false;
};

struct AccessList {
  std::mutex lock;
  std::vector<Entry> entries;
};

AccessList& list() {
  static AccessList* l = new AccessList;  // never destroyed: proxy threads may outlive main
  return *l;
}

Entry make_entry(std::string_view pattern) {
  Entry e;
  e.accepted = pattern_accepted(pattern);
  e.pattern.assign(pattern.substr(0, kPatternMax));
  if (!e.accepted) LOGW("web acl: pattern refused, it denies: [%.64s]\n", e.pattern.c_str());
  return e;
}

}  // namespace

bool pattern_accepted(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > kPatternMax) return false;
  for (char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Glob matching with '*' only, unanchored at both ends: the classic
// single-backtrack scan (the last star absorbs one more character on a
// mismatch), linear in practice and never worse than pattern x text.
bool wildcard_contains(std::string_view pattern, std::string_view text) {
  // Unanchored: as if the pattern were "*" + pattern + "*".
  std::size_t p = 0, t = 0;
  std::size_t star_p = 0, star_t = 0;
  bool have_star = true;  // the implicit leading star
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      have_star = true;
      star_p = ++p;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p == pattern.size()) {
      return true;  // the implicit trailing star takes the rest
    } else if (have_star) {
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool web_acl_add(std::string_view pattern) {
  Entry e = make_entry(pattern);
  const bool ok = e.accepted;
  AccessList& l = list();
  std::lock_guard<std::mutex> g(l.lock);
  l.entries.push_back(std::move(e));
  return ok;
}

void web_acl_clear() {
  AccessList& l = list();
  std::lock_guard<std::mutex> g(l.lock);
  l.entries.clear();
}

void web_acl_set(const std::vector<std::string>& patterns) {
  std::vector<Entry> fresh;
  fresh.reserve(patterns.size());
  for (const std::string& p : patterns) fresh.push_back(make_entry(p));
  AccessList& l = list();
  std::lock_guard<std::mutex> g(l.lock);
  l.entries = std::move(fresh);
}

bool web_acl_allows(std::string_view url) {
  AccessList& l = list();
  std::lock_guard<std::mutex> g(l.lock);
  if (l.entries.empty()) return true;
  for (const Entry& e : l.entries)
    if (e.accepted && wildcard_contains(e.pattern, url)) return true;
  return false;
}

std::size_t web_acl_size() {
  AccessList& l = list();
  std::lock_guard<std::mutex> g(l.lock);
  return l.entries.size();
}

}  // namespace velmora::proxy
