// NTLM authentication toward an outside proxy: the NEGOTIATE message, the
// reader of the CHALLENGE message, the responses of NTLMv1 (with and without
// extended session security) and NTLMv2, and the AUTHENTICATE message.
//
// MD4, MD5, HMAC-MD5 and DES come from OpenSSL through a library context of
// their own that loads the legacy provider; the process's default context
// is never given the legacy algorithms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ntlm {

using Bytes = std::vector<std::uint8_t>;
using Block8 = std::array<std::uint8_t, 8>;
using Digest16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiateVersion = 0x02000000;
inline constexpr std::uint32_t kNegotiateFlags = kNegotiateUnicode | kRequestTarget | kNegotiateNtlm;
inline constexpr std::uint32_t kAuthenticateFlags = kNegotiateFlags | kNegotiateVersion;
inline constexpr std::size_t kAuthenticateHeader = 88;  // the payload starts here

// The legacy algorithms, through a private library context. ok() is false
// when the context or one algorithm could not be had.
class LegacyCrypto {
 public:
  LegacyCrypto();
  ~LegacyCrypto();
  LegacyCrypto(const LegacyCrypto&) = delete;
  LegacyCrypto& operator=(const LegacyCrypto&) = delete;

  bool ok() const;
  [[nodiscard]] bool md4(std::span<const std::uint8_t> data, Digest16& out) const;
  [[nodiscard]] bool md5(std::span<const std::uint8_t> data, Digest16& out) const;
  [[nodiscard]] bool hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                              Digest16& out) const;
  // DES in ECB mode of one block, the key's 56 bits given as 7 bytes.
  [[nodiscard]] bool des56(std::span<const std::uint8_t, 7> key, const Block8& in, Block8& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a CHALLENGE message gives.
struct Challenge {
  std::uint32_t flags = 0;
  Block8 server_challenge{};
  Bytes target_info;
};

// Reads a CHALLENGE message: the "NTLMSSP\0" signature, type 2, at least 32
// bytes. Target information only when the flags announce it and the message
// has its field (48 bytes or more), and then only when it lies wholly inside
// the message (else 1): a short challenge without it carries its payload
// where the field would be. 0 or 1.
[[nodiscard]] int read_challenge(std::span<const std::uint8_t> msg, Challenge& out);

// The 40-byte NEGOTIATE message.
Bytes negotiate_message();

// The two responses of one authentication.
struct Responses {
  Bytes lm, nt;
};

// MD4 of the UTF-16LE password.
[[nodiscard]] bool nt_hash(const LegacyCrypto& c, std::u16string_view password, Digest16& out);
// NTLMv1: with extended session security when the challenge's flags carry it.
[[nodiscard]] bool ntlmv1_responses(const LegacyCrypto& c, const Digest16& nt, const Challenge& ch,
                                    const Block8& client_challenge, Responses& out);
// HMAC-MD5 keyed with the NT hash over the upper-cased user and the domain.
[[nodiscard]] bool ntlmv2_hash(const LegacyCrypto& c, const Digest16& nt, std::u16string_view user,
                               std::u16string_view domain, Digest16& out);
// NTLMv2: the NT response (proof, then the blob) and 24 zero bytes for LM.
// timestamp counts 100 ns since 1601.
[[nodiscard]] bool ntlmv2_responses(const LegacyCrypto& c, const Digest16& v2hash, const Challenge& ch,
                                    const Block8& client_challenge, std::uint64_t timestamp, Responses& out);

// Everything an AUTHENTICATE message is built from. Texts are UTF-8.
struct AuthInput {
  std::string domain, user, password, workstation;
  int version = 2;  // 1 or 2
  Block8 client_challenge{};
  std::uint64_t timestamp = 0;
};
// The AUTHENTICATE message: 0, or 1 when a text is not valid UTF-8, is
// longer than 128 UTF-16 units, or a digest failed.
[[nodiscard]] int authenticate_message(const AuthInput& in, const Challenge& ch, Bytes& out);

// The clock of NTLMv2: now, in 100 ns units since 1601.
std::uint64_t filetime_now();
// The host name in upper case (at most 127 characters), or "UNKNOWNHOST".
std::string workstation_name();

// The credentials of one attempt, from NEGOTIATE to AUTHENTICATE.
struct ntlm_context {
  std::string domain, user, password;
};

// Keeps the credentials in a new context and gives the base64 NEGOTIATE
// token. 0 or ERR_INVALID_PARAM.
[[nodiscard]] int ntlm_build_negotiate(std::unique_ptr<ntlm_context>* ctx, std::string_view domain,
                                       std::string_view user, std::string_view password, std::string& token);
// The base64 AUTHENTICATE token for the base64 challenge token; the client
// challenge from the random source, the clock now. 0, 1 or
// ERR_INVALID_PARAM.
[[nodiscard]] int ntlm_build_auth_response(const ntlm_context* ctx, std::string_view challenge_token, int version,
                                           std::string& token);

}  // namespace velmora::ntlm
