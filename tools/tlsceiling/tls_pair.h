// A TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384 connection between two ends of a
// local socket pair, with a self-made certificate: the bench tools' fixture.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "unique_fd.h"

namespace tlsbench {

// These deleters let unique_ptr release each OpenSSL object with its matching free function.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

using Corvane::IPC::UniqueFd;

// A single TLS 1.2 suite. make_ctx pins both the minimum and the maximum version to 1.2, so this
// list decides the cipher.
inline constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";

// Makes a fresh 2048-bit RSA key on each call; it is null on failure, which open() checks.
inline PkeyPtr make_key() { return PkeyPtr(EVP_RSA_gen(2048)); }

// Builds a self-signed certificate: serial 1, valid from now for 86400 seconds, issuer set to the
// subject name, signed with SHA-256. Returns null when creation or signing fails.
inline X509Ptr make_cert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tlsceiling"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

inline CtxPtr make_ctx(bool server, EVP_PKEY* key, X509* cert) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 1);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipher) != 1) return nullptr;
  if (server) {
    if (SSL_CTX_use_certificate(ctx.get(), cert) != 1) return nullptr;
    if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) return nullptr;
  } else {
    // The client does not verify the peer, because the certificate is self-made.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

// Both ends, handshake done. ok() is false when any step failed.
struct TlsPair {
  PkeyPtr key;
  X509Ptr cert;
  CtxPtr sctx, cctx;
  UniqueFd wfd, rfd;
  SslPtr writer, reader;  // writer: client end; reader: server end

  // Each step runs only if the one before produced an object. It returns false at the first
  // failure, and whatever members were set so far are freed by their owners.
  bool open() {
    key = make_key();
    cert = key ? make_cert(key.get()) : nullptr;
    sctx = cert ? make_ctx(true, key.get(), cert.get()) : nullptr;
    cctx = make_ctx(false, nullptr, nullptr);
    if (!sctx || !cctx) return false;
    int sv[2];
    // wfd becomes the client (writer) end and rfd the server (reader) end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    wfd.reset(sv[0]);
    rfd.reset(sv[1]);
    writer.reset(SSL_new(cctx.get()));
    reader.reset(SSL_new(sctx.get()));
    if (!writer || !reader || SSL_set_fd(writer.get(), wfd.get()) != 1 || SSL_set_fd(reader.get(), rfd.get()) != 1)
      return false;
    std::atomic<int> accept_rc{0};
    // Both sockets are blocking, and each handshake call waits for the other end's messages. So
    // the server side must run on its own thread while this thread connects.
    std::thread acceptor([&] { accept_rc = SSL_accept(reader.get()); });
    int connect_rc = SSL_connect(writer.get());
    acceptor.join();
    return connect_rc == 1 && accept_rc == 1;
  }
};

}  // namespace tlsbench
