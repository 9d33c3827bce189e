// The client certificate: loading it (a "cert|key" pair of files, or
// PKCS#12 from a file or memory) into the session, and freeing it.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include "http/client_parts.h"
#include "http/common.h"
#include "http/tls_objects.h"
#include "log.h"
#include "text_util.h"

using velmora::copy_field;
using velmora::field_view;
using velmora::tls::UniqueBio;
using velmora::tls::UniquePkcs12;
using velmora::tls::UniquePkey;
using velmora::tls::UniqueX509;
using velmora::tls::UniqueX509Stack;
using namespace velmora::https;

namespace {

// The longest certificate password the session holds.
constexpr std::size_t kCertPasswordMax = sizeof(l3vpn_session::cert_password) - 1;
constexpr int kMaxPasswordTries = 10;

int pem_pass_cb(char* buf, int size, int, void* u) {
  const char* pass = static_cast<const char*>(u);
  if (!pass || size <= 0) return 0;
  std::size_t n = strnlen(pass, kCertPasswordMax);
  if (n > static_cast<std::size_t>(size)) n = static_cast<std::size_t>(size);
  std::memcpy(buf, pass, n);
  return static_cast<int>(n);
}

int load_pair(l3vpn_session& s, std::string_view spec) {
  std::size_t bar = spec.find('|');
  std::string_view cert_path = spec.substr(0, bar);
  std::string_view key_path = spec.substr(bar + 1);
  std::size_t bar2 = key_path.find('|');
  if (bar2 != std::string_view::npos) key_path = key_path.substr(0, bar2);
  bool der = spec.find(".der|") != std::string_view::npos;
  std::string cp(cert_path), kp(key_path);
  if (cp.empty()) {
    LOGE("parse pem cert: certificate is empty\n");
    return ERR_INVALID_PARAM;
  }
  if (kp.empty()) {
    LOGE("parse key file: key is empty\n");
    return ERR_INVALID_PARAM;
  }
  UniqueBio cb(BIO_new_file(cp.c_str(), "rb"));
  if (!cb) {
    LOGE("parse pem cert: cannot open certificate [%s]\n", cp.c_str());
    return ERR_INVALID_PARAM;
  }
  UniqueX509 cert(der ? d2i_X509_bio(cb.get(), nullptr) : PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  LOGI("parse pem cert [%s] %s\n", cp.c_str(), cert ? "success" : "failed");
  if (!cert) return ERR_INVALID_PARAM;
  UniqueBio kb(BIO_new_file(kp.c_str(), "rb"));
  if (!kb) {
    LOGE("parse key file: cannot open certificate [%s]\n", kp.c_str());
    return ERR_INVALID_PARAM;
  }
  UniquePkey key(der ? d2i_PrivateKey_bio(kb.get(), nullptr)
                     : PEM_read_bio_PrivateKey(kb.get(), nullptr, pem_pass_cb, s.cert_password));
  LOGI("parse key file [%s] %s\n", kp.c_str(), key ? "success" : "failed");
  if (!key) return ERR_INVALID_PARAM;
  free_client_certificate(s);
  s.client_cert = cert.release();
  s.client_key = key.release();
  return 0;
}

// Asks the application for the certificate password. The answer is taken
// from a zeroed buffer, its length clamped, and always terminated.
bool ask_cert_password(l3vpn_session& s) {
  char answer[kCertPasswordMax + 1] = {};
  int len = static_cast<int>(kCertPasswordMax);
  int rc = vpncallback(VPN_CB_CERT_PASSWORD, 0, nullptr, 0, answer, &len);
  if (rc != 0 || len <= 0) {
    LOGE("cannot get a valid certificate mima!\n");
    return false;
  }
  if (len > static_cast<int>(kCertPasswordMax)) {
    LOGE("do certificate mima input: invalid mima length!");
    LOGE("cannot get a valid certificate mima!\n");
    return false;
  }
  copy_field(s.cert_password, field_view(answer, static_cast<std::size_t>(len)));
  return true;
}

// The PKCS#12 source: the certificate given in memory, else the file. 0, or
// ERR_GENERIC when there is none or it cannot be opened.
int open_p12_source(const l3vpn_session& s, UniqueBio& bio) {
  if (s.cert_data && s.cert_data_size > 0) {
    bio.reset(BIO_new_mem_buf(s.cert_data, static_cast<int>(s.cert_data_size)));
  } else if (s.cert_path[0]) {
    bio.reset(BIO_new_file(s.cert_path, "rb"));
  } else {
    LOGE("no certificate info input!");
    return ERR_GENERIC;
  }
  if (!bio) {
    LOGE("failed to init BIO for certificate!");
    return ERR_GENERIC;
  }
  return 0;
}

// Finds the password that opens the PKCS#12 file: none, empty, or the
// session's, asking the application again while it is wrong (a bounded
// number of times). 0 with pass set, or the error.
int unlock_p12(l3vpn_session& s, PKCS12* p12, const char*& pass) {
  if (PKCS12_verify_mac(p12, "", 0) == 1) {
    LOGI("mima is not needed\n");
    pass = "";
    return 0;
  }
  if (PKCS12_verify_mac(p12, nullptr, 0) == 1) {
    LOGI("mima is not needed\n");
    pass = nullptr;
    return 0;
  }
  int tries = 0;
  while (PKCS12_verify_mac(p12, s.cert_password, -1) != 1) {
    if (++tries >= kMaxPasswordTries) {
      LOGE("certificate mima is wrong, reach max try!\n");
      return ERR_CERT_PASSWORD;
    }
    if (stopped(s)) return ERR_INTERRUPTED;
    if (!ask_cert_password(s)) return ERR_CERT_PARSE;
  }
  pass = s.cert_password;
  return 0;
}

// The gateway has the root: a self-signed certificate is dropped from the
// chain, and a chain left empty is no chain.
void drop_root_from_chain(UniqueX509Stack& chain) {
  if (!chain) return;
  LOGI("number of certificate in chain: %d\n", sk_X509_num(chain.get()));
  for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
    X509* c = sk_X509_value(chain.get(), i);
    if (X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)) == 0) {
      LOGI("delete root ca from chain\n");
      UniqueX509 root(sk_X509_delete(chain.get(), i));
      break;
    }
  }
  if (sk_X509_num(chain.get()) == 0) {
    LOGI("set certificate chain to empty\n");
    chain.reset();
  }
}

}  // namespace

void free_client_certificate(l3vpn_session& s) {
  UniqueX509 cert(std::exchange(s.client_cert, nullptr));
  UniquePkey key(std::exchange(s.client_key, nullptr));
  UniqueX509Stack chain(std::exchange(s.client_chain, nullptr));
}

int load_client_certificate(l3vpn_session& s) {
  tls_library_init();
  std::string_view path = field_view(s.cert_path);
  LOGI("parse client certificate files [%s]\n", s.cert_path);
  if (path.find('|') != std::string_view::npos) return load_pair(s, path);

  UniqueBio bio;
  int rc = open_p12_source(s, bio);
  if (rc != 0) return rc;
  UniquePkcs12 p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) {
    LOGE("failed to read certificate file %s as PKCS12", s.cert_path);
    return ERR_CERT_READ;
  }
  const char* pass = nullptr;
  rc = unlock_p12(s, p12.get(), pass);
  if (rc != 0) return rc;
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_chain = nullptr;
  const bool parsed = PKCS12_parse(p12.get(), pass, &raw_key, &raw_cert, &raw_chain) == 1;
  UniquePkey key(raw_key);
  UniqueX509 cert(raw_cert);
  UniqueX509Stack chain(raw_chain);
  if (!parsed || !key || !cert) {
    unsigned long e = ERR_get_error();
    LOGE("certificate parse failed, error: %lu, %s\n", e, ERR_error_string(e, nullptr));
    return ERR_CERT_PARSE;
  }
  drop_root_from_chain(chain);
  free_client_certificate(s);
  s.client_cert = cert.release();
  s.client_key = key.release();
  s.client_chain = chain.release();
  return 0;
}
