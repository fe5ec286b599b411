// Ed25519 key pairs made by openssl for the official-record tests, and
// signing through the package kit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "frontend/image/official.h"
#include "frontend/platform/error.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik_test {

// Gives the official-record tests real Ed25519 keys and signatures. openssl makes or converts the
// pair inside a temporary directory, and the kit signs JSON records with the private key file kept
// there. The raw public key, cut from the DER form, goes into the trust list that matches those
// signatures. Failed tool runs are reported through gtest expectations, which let the test
// continue. Free helpers move whole files, turn a thrown error into comparable text and encode
// bytes.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes can be read back as
  // soon as the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A private directory with an Ed25519 pair: key.pem, pub.pem and the raw
// public key.
class OfficialKeys {
 public:
  explicit OfficialKeys(std::string key_id = "test-key-1")
      : dir_(std::filesystem::temp_directory_path() / ("orvik-image-test-" + orvik::uuid())), key_id_(std::move(key_id)) {
    std::filesystem::create_directories(dir_);
    EXPECT_EQ(run_tool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem()}).status, 0);
    // openssl reads key.pem again in adopt(), so the private key has to be in the directory before
    // this call.
    adopt(pem());
  }
  // A pair around an existing private key file.
  OfficialKeys(const std::string& existing_pem, std::string key_id)
      : dir_(std::filesystem::temp_directory_path() / ("orvik-image-test-" + orvik::uuid())), key_id_(std::move(key_id)) {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(existing_pem, pem());
    adopt(pem());
  }
  ~OfficialKeys() { std::filesystem::remove_all(dir_); }

  std::string pem() const { return (dir_ / "key.pem").string(); }
  std::string pub_pem() const { return (dir_ / "pub.pem").string(); }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  const std::string& key_id() const { return key_id_; }
  std::vector<orvik::CloudOfficialTrustKey> list() const { return {orvik::CloudOfficialTrustKey{key_id_, public_key}}; }

  // The record signed by the kit ("publication" or "trust") under this key.
  Json::Value sign(const char* kind, const Json::Value& record, const std::string& key_id = "") const {
    // A given `key_id` replaces just the id passed to the kit; the private key stays the same, so
    // a record can be signed under an id that `list()` does not hold.
    const ToolResult r =
        run_kit({"sign", kind, "--key", pem(), "--key-id", key_id.empty() ? key_id_ : key_id}, orvik::encode(record));
    EXPECT_EQ(r.status, 0) << r.err;
    return orvik::decode(r.out);
  }
  std::vector<Json::Value> sign_all(const char* kind, const std::vector<Json::Value>& records) const {
    std::string input;
    // One record per line lets a single kit run sign them all; the results are decoded in the
    // order of the output lines.
    for (const Json::Value& r : records) input += orvik::encode(r) + "\n";
    const ToolResult r = run_kit({"sign-lines", kind, "--key", pem(), "--key-id", key_id_}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(orvik::decode(line));
    return out;
  }

  std::array<unsigned char, 32> public_key{};

 private:
  std::filesystem::path dir_;
  std::string key_id_;

  void adopt(const std::string& private_pem) {
    EXPECT_EQ(run_tool({"openssl", "pkey", "-in", private_pem, "-pubout", "-out", pub_pem()}).status, 0);
    const std::string der_path = (dir_ / "pub.der").string();
    EXPECT_EQ(run_tool({"openssl", "pkey", "-in", private_pem, "-pubout", "-outform", "DER", "-out", der_path}).status, 0);
    const std::string der = read_bytes(der_path);
    EXPECT_EQ(der.size(), 44u);
    // The 44 bytes of DER are a 12-byte header followed by the 32-byte raw key, so the tail is the
    // key itself.
    std::copy(der.end() - 32, der.end(), public_key.begin());
  }
};

// "CODE message" of the orvik::Error an action throws ("" when none); the
// official checks never carry details.
inline std::string outcome(const std::function<void()>& action) {
  // Exceptions of other types pass through to the test.
  try {
    action();
  } catch (const orvik::Error& e) {
    EXPECT_TRUE(e.details.isObject() && e.details.empty()) << e.what();
    return e.code + " " + e.what();
  }
  return "";
}

// base64url without padding, as the signatures are written.
inline std::string base64url(const std::string& bytes) {
  static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned accumulator = 0, bits = 0;
  for (unsigned char c : bytes) {
    accumulator = (accumulator << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += letters[(accumulator >> bits) & 63];
    }
  }
  // Left-over bits are filled with zeros on the right: the single byte 0xFF gives 63, "_", then
  // its last two bits become 110000, 48, "w", so the result is "_w".
  if (bits) out += letters[(accumulator << (6 - bits)) & 63];
  return out;
}

}  // namespace orvik_test
