// NTLM for the outside proxy: the strict UTF-8 to UTF-16LE converter, the
// published known answers (NTLMv1, NTLMv1 with extended session security,
// NTLMv2; tests/sdk/http/ntlm_vectors.py derives them independently), the
// CHALLENGE reader on good and hostile messages, the layout of the
// AUTHENTICATE message, and the private library context.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "http/ntlm.h"
#include "http/proxy_text.h"
#include "http/utf16le.h"

using namespace velmora::ntlm;

namespace {

// Reads the text two characters at a time as one hex byte; a trailing odd character is dropped, so
// "abc" gives one byte.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Works on any range of bytes (Digest16, Block8, Bytes, or a std::string whose chars convert to
// uint8_t), giving two lowercase digits per byte, high nibble first.
template <typename C>
std::string to_hex(const C& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}
// Little-endian read with no bounds check; every caller reads inside a message it has already
// sized or checked.
std::uint32_t get32(const Bytes& m, std::size_t at) {
  return std::uint32_t{m[at]} | (std::uint32_t{m[at + 1]} << 8) | (std::uint32_t{m[at + 2]} << 16) |
         (std::uint32_t{m[at + 3]} << 24);
}
// Little-endian 16-bit read, used for the length fields of the AUTHENTICATE message.
std::uint16_t get16(const Bytes& m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] | (m[at + 1] << 8));
}

// The fixed challenges of the worked example above KnownAnswers; challenge_message copies
// kServerChallenge to bytes 24..31.
const Block8 kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Block8 kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
// MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
const Bytes kTargetInfo =
    hex("02000c0044006f006d00610069006e0001000c00530065007200760065007200"
        "00000000");

// A CHALLENGE message with the given flags and target information placed
// at `ti_offset` (0: right after the 48-byte header).
Bytes challenge_message(std::uint32_t flags, const Bytes& ti, std::uint32_t ti_offset = 0, std::size_t size = 0) {
  // The header is 48 zero bytes; the target information always lands at byte 48, whatever offset
  // the header claims, so a different `ti_offset` points the field outside the real data.
  Bytes m(48, 0);
  const char sig[] = "NTLMSSP";
  // Eight bytes are copied, so the signature's terminating NUL is part of it, as the reader
  // expects.
  std::copy(sig, sig + 8, m.begin());
  // Message type 2; ReaderTable flips this byte to 3 to check that other types are refused.
  m[8] = 2;
  for (int i = 0; i < 4; ++i) m[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(flags >> (8 * i));
  std::copy(kServerChallenge.begin(), kServerChallenge.end(), m.begin() + 24);
  const std::uint32_t off = ti_offset ? ti_offset : 48;
  // Length at 40 and maximum length at 42 are the same 16-bit value; e.g. kTargetInfo's 36 bytes
  // give 24 00 in both.
  m[40] = static_cast<std::uint8_t>(ti.size());
  m[41] = static_cast<std::uint8_t>(ti.size() >> 8);
  m[42] = m[40];
  m[43] = m[41];
  for (int i = 0; i < 4; ++i) m[44 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(off >> (8 * i));
  m.insert(m.end(), ti.begin(), ti.end());
  // `size` truncates or zero-pads the finished message, e.g. 32 stops before the target-info field
  // and 48 + size - 1 cuts its last byte.
  if (size) m.resize(size);
  return m;
}

}  // namespace

TEST(Utf16, StrictConversionTable) {
  struct Case {
    std::string in;
    bool ok;
    std::u16string out;
  } cases[] = {
      {"User", true, u"User"},
      {"", true, u""},
      {"\xC3\xA9t\xC3\xA9", true, u"\u00E9t\u00E9"},  // é
      {"\xE2\x82\xAC", true, u"\u20AC"},              // €
      {"\xF0\x9F\x98\x80", true, u"\U0001F600"},      // a surrogate pair
      {"\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},      // the last code point
      {"\x80", false, u""},                           // continuation in lead position
      {"\xC0\xAF", false, u""},                       // overlong '/'
      {"\xE0\x80\xAF", false, u""},                   // overlong, three bytes
      {"\xF0\x82\x82\xAC", false, u""},               // overlong, four bytes
      {"\xED\xA0\x80", false, u""},                   // an encoded surrogate
      {"\xF4\x90\x80\x80", false, u""},               // above U+10FFFF
      {"\xE2\x82", false, u""},                       // cut at the end
      {"a\xC3(", false, u""},                         // bad continuation
      {"\xF8\x88\x80\x80\x80", false, u""},           // five-byte form
      {std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
  };
  // `out` starts as "junk" so a failing call is seen to clear it: every failing row expects an
  // empty result.
  for (const auto& c : cases) {
    std::u16string out = u"junk";
    EXPECT_EQ(utf8_to_utf16(c.in, out), c.ok) << to_hex(c.in);
    EXPECT_EQ(out, c.out) << to_hex(c.in);
  }
}

TEST(Utf16, LimitInUnitsAndBytes) {
  std::u16string out;
  // 128 one-byte characters give 128 units and fit; 129 are refused and the output is left empty.
  EXPECT_TRUE(utf8_to_utf16(std::string(128, 'x'), out));
  EXPECT_FALSE(utf8_to_utf16(std::string(129, 'x'), out));
  EXPECT_TRUE(out.empty());
  // 64 pairs fill 128 units; one more character does not fit.
  std::string pairs;
  // Each four-byte sequence becomes a surrogate pair, so 64 of them are 256 input bytes and
  // exactly 128 units.
  for (int i = 0; i < 64; ++i) pairs += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(utf8_to_utf16(pairs, out));
  EXPECT_FALSE(utf8_to_utf16(pairs + "a", out));
  // 'A' becomes 41 00 and U+20AC becomes ac 20: each unit is written low byte first.
  EXPECT_EQ(to_hex(utf16le_bytes(u"A\u20AC")), "4100ac20");
}

TEST(Utf16, UpperCaseOnUnits) {
  EXPECT_EQ(utf16_upper(u"user"), u"USER");
  EXPECT_EQ(utf16_upper(u"J\u00FCrgen"), u"J\u00DCRGEN");  // ü: a byte-wise toupper would miss it
  EXPECT_EQ(utf16_upper(u"\u03B1\u03B2"), u"\u0391\u0392");
  // Only the 'x' changes; the two surrogate units of U+1F600 are left untouched.
  EXPECT_EQ(utf16_upper(u"\U0001F600x"), u"\U0001F600X");  // a pair stays as it is
}

TEST(NtlmCrypto, PrivateContextOnly) {
  // The MD4 and HMAC-MD5 calls go through this object; ok() must be true before any of them is
  // used.
  LegacyCrypto c;
  ASSERT_TRUE(c.ok());
  Digest16 d{};
  ASSERT_TRUE(c.md4({}, d));
  // The empty-input MD4 digest, then "abc", as known answers for the context's MD4.
  EXPECT_EQ(to_hex(d), "31d6cfe0d16ae931b73c59d7e0c089c0");
  const std::string abc = "abc";
  ASSERT_TRUE(c.md4(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3), d));
  EXPECT_EQ(to_hex(d), "a448017aaf21d8525fc10ae87aa6729d");
  // RFC 2104's first HMAC-MD5 case.
  const Bytes key(16, 0x0b);
  const std::string hi = "Hi There";
  ASSERT_TRUE(c.hmac_md5(key, std::span(reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size()), d));
  EXPECT_EQ(to_hex(d), "9294727a3638bb1c13f48ef8158bfc9d");
  // The process's default context never got the legacy algorithms.
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(md4, nullptr) << "MD4 is reachable process-wide";
  EVP_MD_free(md4);
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EXPECT_EQ(des, nullptr) << "DES is reachable process-wide";
  EVP_CIPHER_free(des);
}

// MS-NLMP's worked example: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..aa,
// time 0.
TEST(NtlmVectors, KnownAnswers) {
  LegacyCrypto c;
  ASSERT_TRUE(c.ok());
  Digest16 nt{};
  // The NT hash is MD4 over the UTF-16LE password; every later answer in this test derives from
  // `nt`.
  ASSERT_TRUE(nt_hash(c, u"Password", nt));
  EXPECT_EQ(to_hex(nt), "a4f49c406510bdcab6824ee7c30fd852");

  Challenge ch;
  ch.server_challenge = kServerChallenge;
  Responses r;
  // Without extended session security the LM response comes back as 24 zero bytes, not an LM hash.
  ASSERT_TRUE(ntlmv1_responses(c, nt, ch, kClientChallenge, r));
  EXPECT_EQ(to_hex(r.nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  EXPECT_EQ(r.lm, Bytes(24, 0));

  ch.flags = kExtendedSessionSecurity;
  // With extended session security the LM slot holds the client challenge followed by 16 zero
  // bytes, 8 + 16 = 24 bytes.
  ASSERT_TRUE(ntlmv1_responses(c, nt, ch, kClientChallenge, r));
  EXPECT_EQ(to_hex(r.nt), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
  EXPECT_EQ(to_hex(r.lm), "aaaaaaaaaaaaaaaa" + std::string(32, '0'));

  Digest16 v2{};
  ASSERT_TRUE(ntlmv2_hash(c, nt, u"User", u"Domain", v2));
  EXPECT_EQ(to_hex(v2), "0c868a403bfd7a93a3001ef22ef02e3f");
  ch.target_info = kTargetInfo;
  // Time 0 makes the second eight-byte group of the expected blob all zeros; the client challenge
  // fills the third.
  ASSERT_TRUE(ntlmv2_responses(c, v2, ch, kClientChallenge, 0, r));
  // The NT response is the 16-byte proof followed by the blob the proof was computed over.
  EXPECT_EQ(to_hex(Bytes(r.nt.begin(), r.nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  Bytes blob =
      hex("0101000000000000"
          "0000000000000000"
          "aaaaaaaaaaaaaaaa"
          "00000000");
  blob.insert(blob.end(), kTargetInfo.begin(), kTargetInfo.end());
  // Four zero bytes close the blob after the target information.
  blob.insert(blob.end(), 4, 0);
  EXPECT_EQ(Bytes(r.nt.begin() + 16, r.nt.end()), blob);
  EXPECT_EQ(r.lm, Bytes(24, 0));
}

TEST(NtlmChallenge, ReaderTable) {
  // Flags of a reply that carries target information; 0x205, used below, lacks this bit.
  constexpr std::uint32_t kTi = 0x00800205;  // with NEGOTIATE_TARGET_INFO
  struct Case {
    const char* what;
    Bytes msg;
    int rc;
    std::size_t ti_len;
  } cases[] = {
      {"valid", challenge_message(0x00888205, kTargetInfo), 0, kTargetInfo.size()},
      {"no target info field (32 bytes)", challenge_message(kTi, {}, 0, 32), 0, 0},
      {"40 bytes", challenge_message(kTi, {}, 0, 40), 0, 0},
      {"31 bytes", challenge_message(kTi, {}, 0, 31), 1, 0},
      {"empty", {}, 1, 0},
      {"target info up to the last byte", challenge_message(kTi, kTargetInfo), 0, kTargetInfo.size()},
      {"target info one byte short", challenge_message(kTi, kTargetInfo, 0, 48 + kTargetInfo.size() - 1), 1, 0},
      {"offset past the end", challenge_message(kTi, kTargetInfo, 4096), 1, 0},
      {"offset near 2^32", challenge_message(kTi, kTargetInfo, 0xFFFFFFF0u), 1, 0},
      {"field not announced", challenge_message(0x205, kTargetInfo, 4096), 0, 0},
      // squid's ntlm_fake_auth: a 40-byte header, its target name where the
      // target information field would be, and no flag for it.
      {"short challenge with payload at 40",
       hex("4e544c4d535350000200000009000900aeaaaaaa0502000008d2bcd636a9def70000000000003a00574f524b47524f5550"),
       0, 0},
  };
  // rc 0 means accepted and 1 refused; a refused message must leave target_info empty.
  for (const auto& c : cases) {
    Challenge ch;
    EXPECT_EQ(read_challenge(c.msg, ch), c.rc) << c.what;
    EXPECT_EQ(ch.target_info.size(), c.ti_len) << c.what;
    // On success the server challenge must be exactly bytes 24..31 of the message.
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(ch.server_challenge.begin(), ch.server_challenge.end()),
                Bytes(c.msg.begin() + 24, c.msg.begin() + 32))
          << c.what;
    }
  }
  // Two messages that are well formed except for one byte: the signature and the message type.
  Bytes bad_sig = challenge_message(kTi, kTargetInfo);
  bad_sig[4] = 'X';
  Bytes type3 = challenge_message(kTi, kTargetInfo);
  type3[8] = 3;
  Challenge ch;
  EXPECT_EQ(read_challenge(bad_sig, ch), 1);
  EXPECT_EQ(read_challenge(type3, ch), 1);
}

TEST(NtlmMessages, NegotiateToken) {
  std::unique_ptr<ntlm_context> ctx;
  std::string token;
  // The first call creates the context that ntlm_build_auth_response later needs; the token is
  // base64 text.
  ASSERT_EQ(ntlm_build_negotiate(&ctx, "DOM", "user", "pw", token), 0);
  ASSERT_NE(ctx, nullptr);
  Bytes raw;
  ASSERT_TRUE(velmora::proxy::base64_decode(token, raw));
  // The NEGOTIATE message is 40 bytes: signature, type 1, flags 0x205, then 24 zero bytes.
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(get32(raw, 8), 1u);
  EXPECT_EQ(get32(raw, 12), 0x00000205u);
  EXPECT_EQ(Bytes(raw.begin() + 16, raw.end()), Bytes(24, 0));
  // A null context pointer or null context gives 42, distinct from the 1 of bad input.
  EXPECT_EQ(ntlm_build_negotiate(nullptr, "", "", "", token), 42);
  EXPECT_EQ(ntlm_build_auth_response(nullptr, "", 1, token), 42);
  // A token that is not base64 is refused and the output token is cleared.
  EXPECT_EQ(ntlm_build_auth_response(ctx.get(), "not base64!", 1, token), 1);
  EXPECT_TRUE(token.empty());
}

// The AUTHENTICATE message read back field by field, for each version and
// with and without extended session security.
TEST(NtlmMessages, AuthenticateLayout) {
  // `flags` is what the AUTHENTICATE message should announce for the given challenge flags;
  // `nt_len` for v2 is 16 proof bytes plus 28 blob header bytes, the target information and 4
  // closing bytes, 16 + 28 + 36 + 4 = 84.
  struct Case {
    int version;
    std::uint32_t challenge_flags;
    std::uint32_t flags;
    std::size_t nt_len;
  } cases[] = {
      {1, 0x00800205, 0x02000205, 24},
      {1, 0x00888205, 0x02080205, 24},
      {2, 0x00800205, 0x02000205, 16 + 28 + kTargetInfo.size() + 4},
      {2, 0x00888205, 0x02080205, 16 + 28 + kTargetInfo.size() + 4},
  };
  for (const auto& c : cases) {
    Challenge ch;
    ASSERT_EQ(read_challenge(challenge_message(c.challenge_flags, kTargetInfo), ch), 0);
    // Fields in order: domain, user, password, workstation, version, client challenge, time; same
    // inputs as KnownAnswers, so the same answers are expected.
    AuthInput in{"Domain", "User", "Password", "COMPUTER", c.version, kClientChallenge, 0};
    Bytes m;
    ASSERT_EQ(authenticate_message(in, ch, m), 0);
    const std::string what = "v" + std::to_string(c.version) + " flags " + std::to_string(c.challenge_flags);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
    // Header: flags at 60, eight version bytes at 64, then a 16-byte zero field, so payload starts
    // at 88.
    EXPECT_EQ(get32(m, 8), 3u);
    EXPECT_EQ(get32(m, 60), c.flags) << what;
    EXPECT_EQ(to_hex(Bytes(m.begin() + 64, m.begin() + 72)), "0501280a0000000f") << what;
    EXPECT_EQ(Bytes(m.begin() + 72, m.begin() + 88), Bytes(16, 0)) << what;
    // Payload order: domain, workstation, user, session key, LM, NT.
    struct Field {
      // `at` is the offset of the length/max-length/offset triple in the header, `len` the
      // expected byte length.
      std::size_t at;
      std::size_t len;
    } order[] = {{28, 12}, {44, 16}, {36, 8}, {52, 0}, {12, 24}, {20, c.nt_len}};
    // Running offset traced: domain 12 bytes at 88, workstation 16 at 100, user 8 at 116, empty
    // session key at 124, LM 24 at 124, NT at 148.
    std::size_t off = 88;
    for (const auto& f : order) {
      EXPECT_EQ(get16(m, f.at), f.len) << what << " field " << f.at;
      EXPECT_EQ(get16(m, f.at + 2), f.len) << what << " field " << f.at;
      EXPECT_EQ(get32(m, f.at + 4), off) << what << " field " << f.at;
      off += f.len;
    }
    // The message ends right after the NT response: 148 + 24 = 172 bytes for v1, 148 + 84 = 232
    // for v2.
    EXPECT_EQ(m.size(), off) << what;
    // The payload opens with the domain's UTF-16LE bytes, first in the order above.
    EXPECT_EQ(Bytes(m.begin() + 88, m.begin() + 100), hex("44006f006d00610069006e00")) << what;
    // The NT response is the message's last `nt_len` bytes, taken from the end.
    const Bytes nt(m.begin() + static_cast<std::ptrdiff_t>(m.size() - c.nt_len), m.end());
    if (c.version == 2) {
      EXPECT_EQ(to_hex(Bytes(nt.begin(), nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c") << what;
    } else if (c.challenge_flags & kExtendedSessionSecurity) {
      EXPECT_EQ(to_hex(nt), "7537f803ae367128ca458204bde7caf81e97ed2683267232") << what;
    } else {
      EXPECT_EQ(to_hex(nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94") << what;
    }
  }
  // Empty texts keep the running offset; bad UTF-8 fails.
  Challenge ch;
  ASSERT_EQ(read_challenge(challenge_message(0x205, {}), ch), 0);
  Bytes m;
  // An empty domain still records the running offset 88, where the next field starts.
  ASSERT_EQ(authenticate_message({"", "u", "p", "W", 1, kClientChallenge, 0}, ch, m), 0);
  EXPECT_EQ(get16(m, 28), 0u);
  EXPECT_EQ(get32(m, 32), 88u);
  // The overlong user is refused by the strict converter.
  EXPECT_EQ(authenticate_message({"", "\xC0\xAF", "p", "W", 1, kClientChallenge, 0}, ch, m), 1);
  // A 129-character password exceeds the converter's 128-unit limit and fails the message.
  EXPECT_EQ(authenticate_message({"", "u", std::string(129, 'p'), "W", 2, kClientChallenge, 0}, ch, m), 1);
}
