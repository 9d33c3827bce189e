// Fuzz target: the follow-up login pages' readers (matrix card, challenge
// and SMS scripts, the refused password change's error text, page bodies
// with chunk framing). Every stored text must be NUL-terminated inside its
// field; the error text is at most 255 characters.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "log.h"
#include "login/page_readers.h"

using namespace velmora;

namespace {

template <std::size_t N>
bool Terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SmxPage smx{};
  (void)parse_smx_page(text, smx);
  FUZZ_CHECK(smx.action <= 4);
  FUZZ_CHECK(Terminated(smx.box_count) && Terminated(smx.charcheck) && Terminated(smx.recp_no) &&
             Terminated(smx.matrix_resource) && Terminated(smx.pos_password) && Terminated(smx.title) &&
             Terminated(smx.error_msg));
  ChallengePage ch{};
  (void)parse_challenge_page(text, ch);
  FUZZ_CHECK(Terminated(ch.info) && Terminated(ch.errmsg));
  SmsPage sms{};
  (void)parse_sms_page(text, sms);
  FUZZ_CHECK(Terminated(sms.result) && Terminated(sms.message));
  FUZZ_CHECK(passchange_error_text(text).size() <= 255);
  std::string body;
  if (page_body(text, body)) FUZZ_CHECK(body.size() <= size);
  return 0;
}
