// The service's TLS identity (a self-signed P-256 certificate in
// identity.pem) and the protection of the web password.
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/sealed.h"
#include "frontend/web/service.h"

namespace orvik::web {
namespace {

constexpr long kValiditySeconds = 31536000;
constexpr long kBackdateSeconds = 300;
constexpr std::size_t kBlobDigits = 16384;

std::mutex init_mutex;
bool initialised = false;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, bool critical, const std::string& der, const std::string& step) {
  Owned<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  tls_check(value && ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(der.data()),
                                           static_cast<int>(der.size())),
            step);
  Owned<X509_EXTENSION> extension(X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, value.get()));
  tls_check(extension && X509_add_ext(cert, extension.get(), -1), step);
}

// DER of a value through an i2d function.
template <class T, class F>
std::string der_of(T* value, F i2d) {
  int size = i2d(value, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  i2d(value, &cursor);
  return out;
}

void create_identity(const std::filesystem::path& path, const std::vector<std::string>& addresses) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) tls_fail("Generate TLS key");
  Owned<X509> cert(X509_new());
  tls_check(cert != nullptr, "Configure TLS key");
  tls_check(X509_set_version(cert.get(), 2), "Configure TLS key");
  unsigned char serial[16];
  tls_check(RAND_bytes(serial, sizeof serial), "Generate certificate serial");
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
  {
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    Owned<ASN1_INTEGER> integer(number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr);
    BN_free(number);
    tls_check(integer && X509_set_serialNumber(cert.get(), integer.get()), "Set certificate serial");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  tls_check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("orvik local host"), -1, -1, 0),
            "Set certificate subject");
  tls_check(X509_set_issuer_name(cert.get(), name), "Set certificate issuer");
  const std::time_t now = std::time(nullptr);
  tls_check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdateSeconds) != nullptr &&
                ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds) != nullptr,
            "Set certificate validity");
  {
    Owned<BASIC_CONSTRAINTS> constraints(BASIC_CONSTRAINTS_new());
    tls_check(constraints != nullptr, "Set leaf certificate constraints");
    constraints->ca = 0;
    add_extension(cert.get(), NID_basic_constraints, false, der_of(constraints.get(), i2d_BASIC_CONSTRAINTS),
                  "Set leaf certificate constraints");
  }
  {
    Owned<ASN1_BIT_STRING> usage(ASN1_BIT_STRING_new());
    tls_check(usage && ASN1_BIT_STRING_set_bit(usage.get(), 0, 1), "Set key usage");
    add_extension(cert.get(), NID_key_usage, true, der_of(usage.get(), i2d_ASN1_BIT_STRING), "Set key usage");
  }
  add_extension(cert.get(), NID_subject_alt_name, false, subject_alt_names(addresses), "Set certificate addresses");
  tls_check(X509_set_pubkey(cert.get(), key.get()), "Configure TLS key");
  tls_check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "Write TLS certificate");

  Owned<BIO> key_bio(BIO_new(BIO_s_secmem()));
  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  tls_check(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            "Write TLS key");
  tls_check(cert_bio && PEM_write_bio_X509(cert_bio.get(), cert.get()), "Write TLS certificate");
  std::string text = bio_text(key_bio.get());
  text += bio_text(cert_bio.get());
  try {
    atomic_write(path, text, /*replace=*/true, /*retry=*/true, /*inherit_security=*/false);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("IO_ERROR", "Cannot read Web resource");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The first certificate of the PEM text, or null.
Owned<X509> first_certificate(const std::string& text) {
  const std::size_t at = text.find("-----BEGIN CERTIFICATE-----");
  if (at == std::string::npos) throw Error("WEB_UNAVAILABLE", "Host TLS certificate is missing");
  Owned<BIO> bio(BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)));
  Owned<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) tls_fail("Parse TLS certificate");
  return cert;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void ssl_init() {
  std::lock_guard<std::mutex> hold(init_mutex);
  if (initialised) return;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    throw Error("WEB_UNAVAILABLE", "Cannot initialize embedded TLS cryptography");
  }
  initialised = true;
}

[[noreturn]] void tls_fail(const std::string& step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  Json::Value details(Json::objectValue);
  details["tls_error"] = static_cast<Json::UInt64>(code);
  throw Error("WEB_UNAVAILABLE", step + " failed", details);
}

void tls_check(int ok, const std::string& step) {
  if (!ok) tls_fail(step);
}

std::string subject_alt_names(const std::vector<std::string>& addresses) {
  std::string content = std::string("\x82\x09", 2) + "localhost";
  for (const std::string& address : addresses) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    content += std::string("\x87\x04", 2);
    content.append(reinterpret_cast<const char*>(&parsed.s_addr), 4);
  }
  std::string out = "\x30";
  const std::size_t n = content.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}

std::string certificate(const std::vector<std::string>& addresses) {
  ssl_init();
  const std::filesystem::path path = home() / "identity.pem";
  bool make = !entry_exists(path);
  if (!make) {
    // An identity whose certificate has expired is replaced: nothing else
    // about an existing identity changes it.
    std::string text = read_file(path);
    const std::size_t at = text.find("-----BEGIN CERTIFICATE-----");
    if (at != std::string::npos) {
      Owned<BIO> bio(BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)));
      Owned<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
      ERR_clear_error();
      if (cert && X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) make = true;
    }
    OPENSSL_cleanse(text.data(), text.size());
  }
  if (make) create_identity(path, addresses);
  std::string text = read_file(path);
  Owned<X509> cert = first_certificate(text);
  OPENSSL_cleanse(text.data(), text.size());
  const std::string der = der_of(cert.get(), i2d_X509);
  return digest(der);
}

std::string protect(const std::string& password) {
  std::string blob;
  try {
    blob = seal(password);
  } catch (const Error&) {
    throw Error("IO_ERROR", "Cannot protect Web password");
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(blob.size() * 2);
  for (unsigned char c : blob) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string unprotect(const std::string& hex) {
  if (hex.size() > kBlobDigits || hex.size() % 2) throw Error("INVALID_STATE", "Invalid encrypted credential");
  std::string blob(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) {
    int high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw Error("INVALID_STATE", "Invalid encrypted credential");
    blob[i] = static_cast<char>(high * 16 + low);
  }
  std::string plain;
  bool opened = false;
  try {
    opened = unseal(blob, plain);
  } catch (const Error&) {
    opened = false;
  }
  if (!opened) throw Error("IO_ERROR", "Cannot decrypt Web credential for this user");
  return plain;
}

std::string token() { return uuid() + uuid(); }

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvik::web
