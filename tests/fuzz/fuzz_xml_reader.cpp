// Fuzz target: the gateway resource document reader. Every section is
// selected; the findings must stay within their limits and the result must
// be one of the reader's own answers.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "log.h"
#include "resources/xml_reader.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  xml_reader_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  XmlFindings f;
  int result = -1;
  const unsigned sections = size ? data[0] & 31u : 31u;
  const int rc = xml_parse_resources(text, sections | XML_INSTANCE, &result, &f);
  FUZZ_CHECK(rc == 0 || rc == 1);
  FUZZ_CHECK(f.instance.size() <= XML_INSTANCE_MAX);
  FUZZ_CHECK(!f.has_instance || rc == 0);
  for (const auto& e : f.sso)
    FUZZ_CHECK(!e.id.empty() && e.id.size() <= XML_TEXT_MAX && e.sso.size() <= XML_TEXT_MAX);
  for (const auto& a : f.web_acls) FUZZ_CHECK(!a.empty() && a.size() <= XML_TEXT_MAX);
  if (rc == 1) FUZZ_CHECK(f.sso.empty() && f.web_acls.empty());
  return 0;
}
