// Owning handles for the TLS library's objects. Every TLS object the SDK
// makes is held by one of these until it is either freed or handed to the
// session record (see free_tls_bundle and free_client_certificate in
// http/common.h, the only places that free what the record holds).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace velmora::tls {

struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
// A certificate chain owns its certificates.
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};

using UniqueSsl = std::unique_ptr<SSL, SslFree>;
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniquePkcs12 = std::unique_ptr<PKCS12, Pkcs12Free>;
using UniqueX509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

}  // namespace velmora::tls
