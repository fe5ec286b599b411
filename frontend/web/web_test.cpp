// The service's pieces that need no running service: the certificate's
// alternative names, the protected password's form, the read actions and
// the answer texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/platform/sealed.h"
#include "frontend/web/service.h"

namespace orvik::web {
namespace {

std::vector<std::string> addresses_of(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

TEST(WebIdentity, AlternativeNamesLengthForms) {
  struct Row {
    int count;
    std::string prefix;
  };
  const Row rows[] = {{1, std::string("\x30\x11", 2)},
                      {19, std::string("\x30\x7d", 2)},
                      {40, std::string("\x30\x81\xfb", 3)},
                      {50, std::string("\x30\x82\x01\x37", 4)}};
  for (const Row& row : rows) {
    const std::string der = subject_alt_names(addresses_of(row.count));
    EXPECT_EQ(der.compare(0, row.prefix.size(), row.prefix), 0) << row.count;
    EXPECT_EQ(der.size(), row.prefix.size() + 11 + 6 * row.count) << row.count;
  }
  const std::string der = subject_alt_names({"127.0.0.1", "not an address", "192.168.1.20"});
  EXPECT_EQ(der, std::string("\x30\x17\x82\x09localhost\x87\x04\x7f\x00\x00\x01\x87\x04\xc0\xa8\x01\x14", 25));
}

class WebSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-web-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WebSecrets, ProtectedPasswordRoundTripsAndRefusesBadForms) {
  const std::string password = token();
  const std::string hex = protect(password);
  EXPECT_NE(hex.find_first_not_of("0123456789abcdef"), 0u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(unprotect(hex), password);
  EXPECT_NE(protect(password), hex) << "every protection is fresh";

  struct Bad {
    std::string text;
    const char* code;
    const char* message;
  };
  std::string damaged = hex;
  damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Bad rows[] = {{hex.substr(1), "INVALID_STATE", "Invalid encrypted credential"},
                      {upper, "INVALID_STATE", "Invalid encrypted credential"},
                      {std::string(16386, '0'), "INVALID_STATE", "Invalid encrypted credential"},
                      {damaged, "IO_ERROR", "Cannot decrypt Web credential for this user"},
                      {"", "IO_ERROR", "Cannot decrypt Web credential for this user"}};
  for (const Bad& row : rows) {
    try {
      unprotect(row.text);
      ADD_FAILURE() << "accepted " << row.text.size() << " digits";
    } catch (const Error& error) {
      EXPECT_EQ(error.code, row.code);
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

TEST_F(WebSecrets, SealedKeyIsOwnerOnlyAndAnotherKeyCannotOpen) {
  const std::string blob = seal("secret");
  const std::filesystem::path key = dir_ / "orvik" / "sealed.key";
  EXPECT_EQ(std::filesystem::status(key).permissions(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  std::string plain;
  EXPECT_TRUE(unseal(blob, plain));
  EXPECT_EQ(plain, "secret");
  EXPECT_FALSE(unseal(blob, plain, "other associated data"));
  std::filesystem::remove(key);
  EXPECT_FALSE(unseal(blob, plain)) << "a new key opens nothing of the old one";
  EXPECT_TRUE(plain.empty());
  // A key file that others may read is refused rather than used.
  std::filesystem::permissions(key, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_THROW(seal("x"), Error);
}

// An identity whose certificate lies wholly in the past.
std::string expired_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("orvik local host"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  const std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert), now - 3 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(cert), now - 86400);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return text;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(WebSecrets, AnExpiredIdentityIsReplacedAndAValidOneKept) {
  ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
  const std::filesystem::path pem = home() / "identity.pem";
  std::filesystem::create_directories(home());
  {
    std::ofstream(pem) << expired_identity();
  }
  const std::string old_text = file_text(pem);
  const std::string fingerprint = certificate({"127.0.0.1"});
  const std::string fresh = file_text(pem);
  EXPECT_NE(fresh, old_text);
  EXPECT_EQ(std::filesystem::status(pem).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(certificate({"127.0.0.1", "192.168.1.20"}), fingerprint) << "a valid identity stays as it is";
  EXPECT_EQ(file_text(pem), fresh);
  // A file with a key but no certificate is refused.
  {
    std::ofstream(pem) << fresh.substr(0, fresh.find("-----BEGIN CERTIFICATE-----"));
  }
  try {
    certificate({"127.0.0.1"});
    ADD_FAILURE() << "a key without a certificate was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.code, "WEB_UNAVAILABLE");
    EXPECT_STREQ(error.what(), "Host TLS certificate is missing");
  }
}

TEST(WebActions, ReadOperationsAreExactlyTheListedOnes) {
  for (const char* name : {"inventory", "record.status", "list", "show", "network.forward.list", "media-catalog"}) {
    EXPECT_TRUE(read_operation(name)) << name;
  }
  for (const char* name : {"firmware.list", "start", "List", "", "network.create", "control.open"}) {
    EXPECT_FALSE(read_operation(name)) << name;
  }
}

// An answer spliced from encoded data is the envelope's own compact text.
TEST(WebActions, SplicedSuccessEqualsTheEncodedEnvelope) {
  const Json::Value data = catalog();
  const std::string data_text = encode(data);
  for (const std::string& id : {std::string(), std::string("r-1"), std::string("quote\" back\\ slash/"),
                               std::string("tab\tnew\nline"), std::string("\x01\x7f"), std::string("caf\xc3\xa9"),
                               std::string("\xe2\x80\xaa")}) {
    const std::string text = success_text(data_text, id);
    const Json::Value decoded = decode(text);
    EXPECT_EQ(encode(decoded), text) << id;
    Json::Value expected = success(data, id);
    expected["observed_at"] = decoded["observed_at"];
    EXPECT_EQ(decoded, expected) << id;
  }
}

}  // namespace
}  // namespace orvik::web
