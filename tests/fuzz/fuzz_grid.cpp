// Fuzz target: the grid-card page's grid reader. A grid is read only when
// it is whole: 108 characters, the row symbols in their column, digits in
// every other place.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "log.h"
#include "login/page_readers.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string grid;
  if (!read_grid(text, grid)) {
    FUZZ_CHECK(grid.empty() || grid.size() == kGridTextLen);
    return 0;
  }
  FUZZ_CHECK(grid.size() == kGridTextLen);
  static constexpr std::string_view kSymbols = "123456789*0#";
  for (std::size_t r = 0; r < 12; ++r)
    for (std::size_t c = 0; c < 9; ++c) {
      const char ch = grid[r * 9 + c];
      FUZZ_CHECK(c == 4 ? ch == kSymbols[r] : std::isdigit(static_cast<unsigned char>(ch)) != 0);
    }
  return 0;
}
