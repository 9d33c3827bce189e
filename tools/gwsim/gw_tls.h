// Small RAII holders and the TLS server context of gwsim.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>

#include "gw_config.h"
#include "unique_fd.h"

namespace gwsim {

using Corvane::IPC::UniqueFd;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Exactly n bytes of a TLS stream into `out`, taking what `inbuf` already
// holds first and keeping what was read beyond them there; false when the
// stream ends or fails first.
[[nodiscard]] bool read_exact(SSL* ssl, std::string& inbuf, std::size_t n, std::string& out);

// A self-signed certificate for name (also valid for localhost and 127.0.0.1).
[[nodiscard]] bool make_self_signed(const std::string& name, X509Ptr& cert, PkeyPtr& key, std::string& err);

// The server context for the configured protocol versions, certificate and
// client-certificate request. The certificate in use is returned as PEM.
SslCtxPtr make_server_ctx(const GwConfig& cfg, std::string& cert_pem, std::string& err);

// The OpenSSL error queue as one line (and cleared).
std::string ssl_errors();

}  // namespace gwsim
