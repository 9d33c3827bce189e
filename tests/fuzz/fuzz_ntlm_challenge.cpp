// Fuzz target: the CHALLENGE message an outside proxy sends, and the 407
// reply around it. The first byte picks the NTLM version; the rest is the
// message.
//
// Properties: an accepted message is at least 32 bytes with the signature
// and type 2; its target information is a copy of bytes inside the message;
// the AUTHENTICATE message built on it carries that information whole (NTLMv2)
// and nothing past it; the reply parser's token is a part of the reply.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/ntlm.h"
#include "http/proxy_text.h"
#include "log.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_line_callback([](int, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int version = (data[0] & 1) ? 2 : 1;
  const std::span<const std::uint8_t> msg(data + 1, size - 1);

  ntlm::Challenge ch;
  if (ntlm::read_challenge(msg, ch) == 0) {
    FUZZ_CHECK(msg.size() >= 32);
    FUZZ_CHECK(std::memcmp(msg.data(), "NTLMSSP\0", 8) == 0);
    FUZZ_CHECK(ch.target_info.size() <= msg.size());
    if (!ch.target_info.empty()) {
      FUZZ_CHECK(msg.size() >= 48);
      const std::size_t off = msg[44] | (msg[45] << 8) | (msg[46] << 16) | (std::size_t{msg[47]} << 24);
      FUZZ_CHECK(off + ch.target_info.size() <= msg.size());
      FUZZ_CHECK(std::memcmp(msg.data() + off, ch.target_info.data(), ch.target_info.size()) == 0);
    }
    ntlm::AuthInput in{"D", "u", "p", "W", version, {}, 0};
    ntlm::Bytes out;
    FUZZ_CHECK(ntlm::authenticate_message(in, ch, out) == 0);
    const std::size_t nt_len = out[20] | (out[21] << 8);
    const std::size_t nt_off = out[24] | (out[25] << 8);
    FUZZ_CHECK(nt_off + nt_len == out.size());
    FUZZ_CHECK(nt_len == (version == 1 ? 24 : 16 + 28 + ch.target_info.size() + 4));
  } else {
    FUZZ_CHECK(ch.target_info.empty());
  }

  // The same bytes as the token of a 407 reply, through the context API.
  const std::string token = proxy::base64_encode(msg);
  const std::string reply = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + token + "\r\n\r\n";
  int scheme = 0;
  std::string got;
  if (proxy::parse_proxy_authenticate(reply, true, scheme, got) == 0) {
    FUZZ_CHECK(scheme == proxy::kSchemeNtlm);
    FUZZ_CHECK(got == token);
    std::unique_ptr<ntlm::ntlm_context> ctx;
    std::string neg, auth;
    FUZZ_CHECK(ntlm::ntlm_build_negotiate(&ctx, "D", "u", "p", neg) == 0);
    const int rc = ntlm::ntlm_build_auth_response(ctx.get(), got, version, auth);
    FUZZ_CHECK((rc == 0) == (ntlm::read_challenge(msg, ch) == 0));
  }
  // The raw bytes as a reply head: any token found lies inside the text.
  const std::string_view raw(reinterpret_cast<const char*>(msg.data()), msg.size());
  if (proxy::parse_proxy_authenticate(raw, true, scheme, got) == 0)
    FUZZ_CHECK(raw.find(got) != std::string_view::npos);
  (void)proxy::http_status_code(raw);
  return 0;
}
