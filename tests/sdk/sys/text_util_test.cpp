/*
 * Checks the bounded field copy and the strict decimal parsers: how much of a source is kept,
 * where the terminator lands, and which number texts are refused.
 */
#include <gtest/gtest.h>

#include "text_util.h"

using namespace velmora;

// A char[8] field keeps at most 7 bytes plus the terminator; the result is true only when the
// whole source fit, an embedded NUL is copied as data, and a null source gives an empty field and
// true.
TEST(CopyField, CutsAndAlwaysTerminates) {
  struct Case {
    std::string_view src;
    std::string_view want;
    bool whole;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abcdefg", "abcdefg", true},    // exactly capacity-1
      {"abcdefgh", "abcdefg", false},  // one over
      {std::string_view("ab\0cd", 5), std::string_view("ab\0cd", 5), true},
  };
  for (const auto& c : cases) {
    char f[8];
    std::memset(f, 'X', sizeof f);
    EXPECT_EQ(copy_field(f, c.src), c.whole) << c.src;
    EXPECT_EQ(f[std::min(c.src.size(), sizeof f - 1)], '\0');
    EXPECT_EQ(std::string_view(f, std::min(c.src.size(), sizeof f - 1)), c.want);
  }
  char f[4] = {'X', 'X', 'X', 'X'};
  EXPECT_TRUE(copy_field(f, static_cast<const char*>(nullptr)));
  EXPECT_EQ(f[0], '\0');
}

// parse_uint takes an upper bound and refuses empty text, either sign, blanks, letters, 65536 and
// overflow; parse_int takes both bounds and refuses a lone or doubled minus, values past either
// bound and fractions.
TEST(ParseNumbers, RejectsJunkSignsAndOverflow) {
  std::uint64_t u = 7;
  EXPECT_TRUE(parse_uint("65535", 65535, u));
  EXPECT_EQ(u, 65535u);
  for (auto bad : {"", "-1", "+1", "65536", "12a", " 1", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_uint(bad, 65535, u)) << bad;
  }
  std::int64_t i = 0;
  EXPECT_TRUE(parse_int("-3", -10, 10, i));
  EXPECT_EQ(i, -3);
  for (auto bad : {"", "-", "--1", "11", "-11", "1.5"}) {
    EXPECT_FALSE(parse_int(bad, -10, 10, i)) << bad;
  }
}
