// gwsim's TLS server context and its self-made certificate.
#include "gw_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "gw_log.h"

namespace gwsim {

// Reads until inbuf holds n bytes, hands out exactly n and keeps any surplus in inbuf for the next
// call. A failed or closed read returns false, leaving what was read in inbuf; n of 0 returns at
// once with an empty out.
bool read_exact(SSL* ssl, std::string& inbuf, std::size_t n, std::string& out) {
  char tmp[4096];
  while (inbuf.size() < n) {
    int r = SSL_read(ssl, tmp, sizeof tmp);
    if (r <= 0) return false;
    inbuf.append(tmp, std::size_t(r));
  }
  out = inbuf.substr(0, n);
  inbuf.erase(0, n);
  return true;
}

// Empties this thread's whole OpenSSL error queue into one line joined by "; ", so it also serves
// to clear it; a fixed text replaces an empty result.
std::string ssl_errors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no TLS error queued" : out;
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The certificate is its own issuer and subject, and no configuration database is used.
// X509_add_ext keeps a copy, so the extension is freed either way.
bool add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) return false;
  bool ok = X509_add_ext(cert, ex, -1) == 1;
  X509_EXTENSION_free(ex);
  return ok;
}

// Accepts any client certificate when no CA was given: the request alone is
// what the client's behaviour depends on.
int accept_any(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// Version value 2 means X.509 v3. notBefore lies an hour before creation and notAfter a year
// ahead. Issuer equals subject, and the critical CA:TRUE constraint lets the certificate act as
// its own trust anchor.
bool make_self_signed(const std::string& name, X509Ptr& cert, PkeyPtr& key, std::string& err) {
  key.reset(EVP_RSA_gen(2048));
  if (!key) {
    err = "key generation failed: " + ssl_errors();
    return false;
  }
  cert.reset(X509_new());
  if (!cert) {
    err = "X509_new failed";
    return false;
  }
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) serial[0] = 1;
  // Clearing the top bit keeps the DER serial number positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn) {
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* n = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gwsim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), n);
  std::string san = "DNS:" + name + ",DNS:localhost,IP:127.0.0.1";
  if (!add_ext(cert.get(), NID_subject_alt_name, san.c_str()) ||
      !add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE")) {
    err = "certificate extensions failed: " + ssl_errors();
    return false;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    err = "certificate signing failed: " + ssl_errors();
    return false;
  }
  return true;
}

// V12 allows only TLS 1.2 at security level 1; Any allows 1.0 to 1.2 at level 0. The moving write
// buffer mode lets SSL_write be retried with another buffer address after WANT_WRITE.
SslCtxPtr make_server_ctx(const GwConfig& cfg, std::string& cert_pem, std::string& err) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    err = "SSL_CTX_new failed: " + ssl_errors();
    return nullptr;
  }
  SSL_CTX* c = ctx.get();
  switch (cfg.tls) {
    case TlsMode::V12:
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_security_level(c, 1);
      break;
    case TlsMode::V10:
      // Old clients only: TLS 1.0 needs SHA-1 signatures, hence level 0,
      // and only on this context.
      SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_VERSION);
      SSL_CTX_set_security_level(c, 0);
      break;
    case TlsMode::Any:
      SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_security_level(c, 0);
      break;
  }
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);

  X509Ptr cert;
  PkeyPtr key;
  if (cfg.cert_file.empty()) {
    // One self-made certificate per name and process: key generation is the
    // slow part of starting, and tests start many gateways.
    static std::mutex cache_mu;
    static std::map<std::string, std::pair<X509Ptr, PkeyPtr>> cache;
    // The lock is held through key generation, so concurrent starts with one name generate once; a
    // failed generation leaves the slot empty and the next start retries.
    std::lock_guard<std::mutex> lk(cache_mu);
    auto& slot = cache[cfg.server_name];
    if (!slot.first && !make_self_signed(cfg.server_name, slot.first, slot.second, err)) return nullptr;
    // The local pointers each take their own reference and release it on return, while the cache
    // keeps its own.
    X509_up_ref(slot.first.get());
    EVP_PKEY_up_ref(slot.second.get());
    cert.reset(slot.first.get());
    key.reset(slot.second.get());
    if (SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1) {
      err = "cannot use the self-made certificate: " + ssl_errors();
      return nullptr;
    }
  } else {
    // Without a key file, the key is read from the certificate file, so one PEM may hold both;
    // check_private_key rejects a mismatched pair.
    const std::string& keyf = cfg.key_file.empty() ? cfg.cert_file : cfg.key_file;
    if (SSL_CTX_use_certificate_chain_file(c, cfg.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, keyf.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(c) != 1) {
      err = "cannot load " + cfg.cert_file + " / " + keyf + ": " + ssl_errors();
      return nullptr;
    }
  }
  // cert_pem gets the certificate in use from either source; if writing it fails, cert_pem is left
  // as the caller passed it.
  X509* in_use = SSL_CTX_get0_certificate(c);
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (in_use && mem && PEM_write_bio_X509(mem.get(), in_use) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    if (n > 0) cert_pem.assign(data, std::size_t(n));
  }

  // With a CA file a certificate is both verified and required; without one it is requested and
  // any certificate passes. Without request_client_cert no verify mode is set.
  if (cfg.request_client_cert) {
    if (!cfg.client_ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(c, cfg.client_ca_file.c_str(), nullptr) != 1) {
        err = "cannot load client CA " + cfg.client_ca_file + ": " + ssl_errors();
        return nullptr;
      }
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, accept_any);
    }
  }
  return ctx;
}

}  // namespace gwsim
