// NTLM messages and responses for the outside proxy client.
#include "http/ntlm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "http/proxy_text.h"
#include "http/utf16le.h"
#include "log.h"
#include "vpn_errors.h"

namespace velmora::ntlm {

namespace {

// Every NTLM message starts with these 8 bytes. read_challenge compares against them, and the
// builders copy them to offset 0.
constexpr std::array<std::uint8_t, 8> kSignature = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint64_t kEpochTo1601 = 116444736000000000ULL;  // 100 ns units from 1601 to 1970

// The writers store values little-endian, NTLM's byte order. They expect the vector to be already
// sized to hold the bytes.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// These read little-endian values. Callers check the message size before each read.
std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] | (m[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> m, std::size_t at) {
  return std::uint32_t{m[at]} | (std::uint32_t{m[at + 1]} << 8) | (std::uint32_t{m[at + 2]} << 16) |
         (std::uint32_t{m[at + 3]} << 24);
}

// The 56 key bits spread over 8 bytes, each with odd parity in its low bit.
std::array<std::uint8_t, 8> des_key(std::span<const std::uint8_t, 7> k) {
  // Each output byte takes the next seven key bits in its top seven bits. For example, byte 1 is
  // the last bit of k[0] followed by the first six bits of k[1].
  std::array<std::uint8_t, 8> out = {
      static_cast<std::uint8_t>(k[0]),
      static_cast<std::uint8_t>((k[0] << 7) | (k[1] >> 1)),
      static_cast<std::uint8_t>((k[1] << 6) | (k[2] >> 2)),
      static_cast<std::uint8_t>((k[2] << 5) | (k[3] >> 3)),
      static_cast<std::uint8_t>((k[3] << 4) | (k[4] >> 4)),
      static_cast<std::uint8_t>((k[4] << 3) | (k[5] >> 5)),
      static_cast<std::uint8_t>((k[5] << 2) | (k[6] >> 6)),
      static_cast<std::uint8_t>(k[6] << 1),
  };
  // Bit 0 becomes the parity bit. It is set when bits 1..7 hold an even number of ones, so every
  // byte ends with an odd count.
  for (auto& b : out) {
    b &= 0xFE;
    int ones = 0;
    for (int i = 1; i < 8; ++i) ones += (b >> i) & 1;
    if (ones % 2 == 0) b |= 1;
  }
  return out;
}

// DES of data under each 7-byte third of the key padded to 21 bytes.
bool desl(const LegacyCrypto& c, const Digest16& key, const Block8& data, Bytes& out) {
  // The 16-byte hash is zero-padded to 21 bytes and split into three 7-byte DES keys. The 24-byte
  // result is the three 8-byte encryptions of the same data, in key order.
  std::array<std::uint8_t, 21> k{};
  std::copy(key.begin(), key.end(), k.begin());
  out.assign(24, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    Block8 r{};
    if (!c.des56(std::span<const std::uint8_t, 7>(k.data() + 7 * i, 7), data, r)) return false;
    std::copy(r.begin(), r.end(), out.begin() + static_cast<std::ptrdiff_t>(8 * i));
  }
  return true;
}

void append(Bytes& b, std::span<const std::uint8_t> more) { b.insert(b.end(), more.begin(), more.end()); }

}  // namespace

// ---------------------------------------------------------------- crypto

struct LegacyCrypto::Impl {
  // A private library context holds its own providers. OpenSSL 3 offers MD4 and single DES only
  // through the legacy provider, while the default provider supplies MD5 and HMAC.
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* base = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_CIPHER* des = nullptr;
  EVP_MAC* hmac = nullptr;

  Impl() {
    ctx = OSSL_LIB_CTX_new();
    if (!ctx) return;
    legacy = OSSL_PROVIDER_load(ctx, "legacy");
    base = OSSL_PROVIDER_load(ctx, "default");
    // If either provider fails to load, nothing is fetched and ok() reports false, so every crypto
    // call then fails.
    if (!legacy || !base) {
      LOGE("ntlm: the legacy algorithms are not available\n");
      return;
    }
    md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
    md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
    des = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
  }
  // Resources are freed in reverse order of acquisition. The OpenSSL free functions accept null,
  // so a half-finished constructor is also handled.
  ~Impl() {
    EVP_MAC_free(hmac);
    EVP_CIPHER_free(des);
    EVP_MD_free(md5);
    EVP_MD_free(md4);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (base) OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(ctx);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool digest(const EVP_MD* md, std::span<const std::uint8_t> data, Digest16& out) const {
    unsigned int len = 0;
    // This succeeds only when the algorithm was fetched and exactly 16 bytes were produced.
    return md && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1 && len == out.size();
  }
};

LegacyCrypto::LegacyCrypto() : impl_(std::make_unique<Impl>()) {}
LegacyCrypto::~LegacyCrypto() = default;

// All four algorithms must be present. authenticate_message checks this before any hashing.
bool LegacyCrypto::ok() const { return impl_->md4 && impl_->md5 && impl_->des && impl_->hmac; }

bool LegacyCrypto::md4(std::span<const std::uint8_t> data, Digest16& out) const {
  return impl_->digest(impl_->md4, data, out);
}

bool LegacyCrypto::md5(std::span<const std::uint8_t> data, Digest16& out) const {
  return impl_->digest(impl_->md5, data, out);
}

bool LegacyCrypto::hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                            Digest16& out) const {
  if (!impl_->hmac) return false;
  // Each call uses a fresh MAC context, which the unique_ptr releases on every path.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> m(EVP_MAC_CTX_new(impl_->hmac), EVP_MAC_CTX_free);
  if (!m) return false;
  // The array is mutable because OSSL_PARAM_construct_utf8_string takes a non-const char*. Length
  // 0 lets it measure the string itself.
  char digest_name[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  return EVP_MAC_init(m.get(), key.data(), key.size(), params) == 1 &&
         EVP_MAC_update(m.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(m.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

bool LegacyCrypto::des56(std::span<const std::uint8_t, 7> key, const Block8& in, Block8& out) const {
  if (!impl_->des) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) return false;
  const auto k = des_key(key);
  int len = 0;
  // Padding is off and exactly one 8-byte block goes in, so EncryptUpdate yields the whole block
  // and no final call is needed.
  return EVP_EncryptInit_ex2(c.get(), impl_->des, k.data(), nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
         EVP_EncryptUpdate(c.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
         len == static_cast<int>(out.size());
}

// ---------------------------------------------------------------- messages

int read_challenge(std::span<const std::uint8_t> msg, Challenge& out) {
  out = Challenge{};
  // At least 32 bytes are needed to cover the signature, the type, the target-name descriptor, the
  // flags at 20 and the server challenge at 24. The type must be 2.
  if (msg.size() < 32 || !std::equal(kSignature.begin(), kSignature.end(), msg.begin())) return 1;
  if (get32(msg, 8) != 2) return 1;
  out.flags = get32(msg, 20);
  std::copy_n(msg.begin() + 24, 8, out.server_challenge.begin());
  // Target info is read only when its flag is set and the header is at least 48 bytes, since its
  // length sits at 40 and its offset at 44.
  if (msg.size() >= 48 && (out.flags & kNegotiateTargetInfo)) {
    const std::size_t len = get16(msg, 40);
    const std::size_t off = get32(msg, 44);
    if (len > 0) {
      // The check is written as len > size - off so that off + len cannot overflow. A descriptor
      // pointing outside the message resets out and fails.
      if (off > msg.size() || len > msg.size() - off) {
        out = Challenge{};
        return 1;
      }
      out.target_info.assign(msg.begin() + static_cast<std::ptrdiff_t>(off),
                             msg.begin() + static_cast<std::ptrdiff_t>(off + len));
    }
  }
  return 0;
}

Bytes negotiate_message() {
  // The message is 40 bytes: signature, type 1 and flags. The domain and workstation descriptors
  // and the version stay zero.
  Bytes m(40, 0);
  std::copy(kSignature.begin(), kSignature.end(), m.begin());
  put32(m, 8, 1);
  put32(m, 12, kNegotiateFlags);
  return m;
}

bool nt_hash(const LegacyCrypto& c, std::u16string_view password, Digest16& out) {
  // The NT hash is MD4 over the UTF-16LE bytes of the password.
  const Bytes pw = utf16le_bytes(password);
  return c.md4(pw, out);
}

bool ntlmv1_responses(const LegacyCrypto& c, const Digest16& nt, const Challenge& ch,
                      const Block8& client_challenge, Responses& out) {
  // With extended session security, the DES input is the first 8 bytes of MD5(server challenge ||
  // client challenge). The LM field then carries the client challenge followed by 16 zero bytes.
  if (ch.flags & kExtendedSessionSecurity) {
    Bytes both(ch.server_challenge.begin(), ch.server_challenge.end());
    append(both, client_challenge);
    Digest16 md{};
    if (!c.md5(both, md)) return false;
    Block8 first{};
    std::copy_n(md.begin(), 8, first.begin());
    out.lm.assign(client_challenge.begin(), client_challenge.end());
    out.lm.resize(24, 0);
    return desl(c, nt, first, out.nt);
  }
  // Otherwise the LM response is 24 zero bytes, and the NT response is DESL over the server
  // challenge alone.
  out.lm.assign(24, 0);
  return desl(c, nt, ch.server_challenge, out.nt);
}

bool ntlmv2_hash(const LegacyCrypto& c, const Digest16& nt, std::u16string_view user, std::u16string_view domain,
                 Digest16& out) {
  // The user is upper-cased but the domain is used as given. The concatenation is then HMAC-MD5'd
  // under the NT hash.
  Bytes data = utf16le_bytes(utf16_upper(user));
  append(data, utf16le_bytes(domain));
  return c.hmac_md5(nt, data, out);
}

bool ntlmv2_responses(const LegacyCrypto& c, const Digest16& v2hash, const Challenge& ch,
                      const Block8& client_challenge, std::uint64_t timestamp, Responses& out) {
  // The blob is bytes 1,1 and six zeros, an 8-byte little-endian timestamp, the client challenge,
  // 4 zeros, the target info and 4 more zeros: 32 bytes plus the target info.
  Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  append(blob, client_challenge);
  blob.insert(blob.end(), 4, 0);
  append(blob, ch.target_info);
  blob.insert(blob.end(), 4, 0);
  Bytes data(ch.server_challenge.begin(), ch.server_challenge.end());
  append(data, blob);
  Digest16 proof{};
  if (!c.hmac_md5(v2hash, data, proof)) return false;
  // The NT response is the 16-byte proof followed by the blob, so with 100 bytes of target info it
  // is 148 bytes. The LM response is 24 zero bytes.
  out.nt.assign(proof.begin(), proof.end());
  append(out.nt, blob);
  out.lm.assign(24, 0);
  return true;
}

int authenticate_message(const AuthInput& in, const Challenge& ch, Bytes& out) {
  out.clear();
  std::u16string domain, user, password, workstation;
  // All four texts must convert. If any one fails, the result is 1 and out stays empty.
  if (!utf8_to_utf16(in.domain, domain) || !utf8_to_utf16(in.user, user) ||
      !utf8_to_utf16(in.password, password) || !utf8_to_utf16(in.workstation, workstation)) {
    LOGE("ntlm: a credential text is not valid UTF-8 or is too long\n");
    return 1;
  }
  // A LegacyCrypto is set up for each message, so the providers are loaded on every call.
  LegacyCrypto c;
  Digest16 nt{};
  Responses r;
  if (!c.ok() || !nt_hash(c, password, nt)) return 1;
  // Only version 1 selects NTLMv1; any other value here takes the v2 path.
  if (in.version == 1) {
    if (!ntlmv1_responses(c, nt, ch, in.client_challenge, r)) return 1;
  } else {
    Digest16 v2{};
    if (!ntlmv2_hash(c, nt, user, domain, v2) ||
        !ntlmv2_responses(c, v2, ch, in.client_challenge, in.timestamp, r))
      return 1;
  }
  const Bytes d = utf16le_bytes(domain), u = utf16le_bytes(user), w = utf16le_bytes(workstation);
  Bytes m(kAuthenticateHeader, 0);
  std::copy(kSignature.begin(), kSignature.end(), m.begin());
  put32(m, 8, 3);
  // Field descriptors: length, maximum length, offset.
  auto field = [&m](std::size_t at, const Bytes& data) {
    put16(m, at, static_cast<std::uint16_t>(data.size()));
    put16(m, at + 2, static_cast<std::uint16_t>(data.size()));
    put32(m, at + 4, static_cast<std::uint32_t>(m.size()));
    append(m, data);
  };
  field(28, d);        // domain
  field(44, w);        // workstation
  field(36, u);        // user
  field(52, Bytes{});  // session key
  field(12, r.lm);
  field(20, r.nt);
  // Extended session security is echoed only when the challenge offered it, which matches the v1
  // response computed above.
  put32(m, 60, kAuthenticateFlags | (ch.flags & kExtendedSessionSecurity));
  m[64] = 5;  // version 5.1, build 2600, revision 15
  m[65] = 1;
  put16(m, 66, 2600);
  m[71] = 15;
  out = std::move(m);
  return 0;
}

std::uint64_t filetime_now() {
  // Seconds since 1970 are scaled to 100 ns units and the 1601 offset is added. The sub-second
  // part is always zero.
  return static_cast<std::uint64_t>(std::time(nullptr)) * 10000000ULL + kEpochTo1601;
}

std::string workstation_name() {
  char name[128] = {};
  // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated. A
  // failure or an empty name gives the fallback.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "UNKNOWNHOST";
  std::string out(name);
  // The name is upper-cased byte by byte. The unsigned cast keeps bytes above 127 valid input for
  // toupper.
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// ---------------------------------------------------------------- context API

int ntlm_build_negotiate(std::unique_ptr<ntlm_context>* ctx, std::string_view domain, std::string_view user,
                         std::string_view password, std::string& token) {
  token.clear();
  if (!ctx) return ERR_INVALID_PARAM;
  // The credentials are kept in the context for ntlm_build_auth_response, and any earlier context
  // in *ctx is replaced. The token depends only on the fixed negotiate message.
  auto c = std::make_unique<ntlm_context>();
  c->domain.assign(domain);
  c->user.assign(user);
  c->password.assign(password);
  *ctx = std::move(c);
  token = proxy::base64_encode(negotiate_message());
  return 0;
}

int ntlm_build_auth_response(const ntlm_context* ctx, std::string_view challenge_token, int version,
                             std::string& token) {
  token.clear();
  if (!ctx) return ERR_INVALID_PARAM;
  // A version other than 1 or 2 is logged and treated as 2.
  if (version != 1 && version != 2) {
    LOGW("ntlm version is not set, set to v2\n");
    version = 2;
  }
  Bytes raw;
  Challenge ch;
  // A bad base64 token and a malformed challenge both give 1, with token left empty.
  if (!proxy::base64_decode(challenge_token, raw) || read_challenge(raw, ch) != 0) {
    LOGE("ntlm_build_auth_response failed, error %d\n", 1);
    return 1;
  }
  AuthInput in;
  in.domain = ctx->domain;
  in.user = ctx->user;
  in.password = ctx->password;
  // Each response gets the local host name, the current time and a fresh random client challenge,
  // so two calls on the same challenge produce different tokens.
  in.workstation = workstation_name();
  in.version = version;
  in.timestamp = filetime_now();
  // If the random source fails, the call returns 1 and no message is built.
  if (RAND_bytes(in.client_challenge.data(), static_cast<int>(in.client_challenge.size())) != 1) return 1;
  Bytes msg;
  if (authenticate_message(in, ch, msg) != 0) {
    LOGE("ntlm_build_auth_response failed, error %d\n", 1);
    return 1;
  }
  token = proxy::base64_encode(msg);
  return 0;
}

}  // namespace velmora::ntlm
