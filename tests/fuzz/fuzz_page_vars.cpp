// Fuzz target: the login page script ("var _VO_name = value;" statements).
// Both forms of the parser run over the same text; every stored text must be
// NUL-terminated inside its field and every count within its table.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "log.h"
#include "login/aaa_js.h"

using namespace velmora;

namespace {

// Holds when a NUL lies somewhere within the field's N bytes, so a C-string reader stopping at the
// first NUL never runs past the array.
template <std::size_t N>
bool Terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each log line is handed to a callback that does nothing, so the run's output holds only
  // property failures.
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Built once and kept across inputs; aaa_info_reset clears it before each parse.
  static AaaInfo info;
  aaa_info_reset(info);
  const int rc = parse_page_variables(text, info);
  FUZZ_CHECK(rc == PAGE_PARSE_OK || rc == PAGE_PARSE_SYNTAX || rc == PAGE_PARSE_TOO_LONG);
  FUZZ_CHECK(info.method_count <= AAA_MAX_METHODS);
  FUZZ_CHECK(Terminated(info.errormsg) && Terminated(info.favorite_name) && Terminated(info.portal_language));
  // The bound checked just above keeps methods[i] inside the table.
  for (int i = 0; i < info.method_count; ++i) {
    const AaaMethod& m = info.methods[i];
    FUZZ_CHECK(Terminated(m.name) && Terminated(m.method_disp) && Terminated(m.authserver) &&
               Terminated(m.server_disp) && Terminated(m.cert_id_value));
    FUZZ_CHECK(m.multisteps >= 0 && m.multisteps <= AAA_MAX_STEPS);
    // Safe to index because multisteps was just checked against AAA_MAX_STEPS.
    for (int s = 0; s < m.multisteps; ++s)
      FUZZ_CHECK(Terminated(m.steps[s].authserver) && Terminated(m.steps[s].server_disp));
    (void)is_device_step(m.authtype, m.authaction);
  }

  std::size_t seen = 0;
  // Second form: a callback per statement; the record is passed only for odd sizes, so both
  // branches run.
  aaa_info_reset(info);
  (void)parse_page_variables(
      text,
      [&](std::string_view name, std::string_view value) {
        // Each name must be a view into the input text itself, not a copy.
        FUZZ_CHECK(name.data() >= text.data() && name.data() + name.size() <= text.data() + text.size());
        seen += value.size();
        (void)leading_number(value, -5, 5);
      },
      (size & 1) ? &info : nullptr);
  FUZZ_CHECK(info.method_count <= AAA_MAX_METHODS);
  (void)seen;
  return 0;
}
