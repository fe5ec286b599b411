/*
 * Keeps two secret JSON records on disk for the current user, the signed-in session and a pending
 * authorization, through one shared path described by a Record. A write encodes the value, seals
 * it, turns the blob into lowercase hex, puts that in a small wrapper and replaces the file; a
 * read undoes those steps in reverse and refuses what does not match. Reading, writing and
 * removing first prepare the folder, because the lock files live in it, then hold the record's own
 * lock until they return. Credentials are validated in both directions, while the pending record
 * only has to be JSON within a size limit.
 */
#include "frontend/cloud/session/storage.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "frontend/cloud/session/account.h"
#include "frontend/cloud/session/patterns.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/sealed.h"

namespace orvik {

namespace {

// Bound to every sealed record of the store: a blob sealed for anything
// else does not open here.
const std::string kEntropy = "orvik-cloud-session1";
// Both limits are inclusive. The first counts bytes of encoded JSON, the second counts hex digits,
// so 131072 digits stand for a sealed blob of 65536 bytes.
constexpr size_t kPendingTextLimit = 1048576;
constexpr size_t kProtectedHexLimit = 131072;

// Overwrites a secret's bytes before its memory goes.
struct Wiped {
  std::string text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// What differs between the two stored records: file names, the label and message for a bad
// wrapper, and the errors for a missing or unremovable file. The lock is separate from the data
// file because a write replaces the data file, while the lock must stay the same file for everyone
// waiting on it.
struct Record {
  const char* file;
  const char* lock;
  const char* wrapper_label;
  const char* wrapper_invalid;
  const char* missing_code;
  const char* missing_message;
  const char* remove_failed;
};

const Record kCredentials = {"credentials.json", "credentials.lock", "Cloud credential wrapper",
                             "Cloud credential wrapper is invalid", "LOGIN_REQUIRED",
                             "No orvik Cloud account is signed in", "Cannot remove the local Cloud credential"};
const Record kPending = {"pending-authorizations.json", "pending-authorizations.lock",
                         "Pending Cloud authorization wrapper", "Pending Cloud authorization wrapper is invalid",
                         "NOT_FOUND", "Pending Cloud authorization was not found",
                         "Cannot remove pending Cloud authorizations"};

[[noreturn]] void corrupt(const std::string& message) { throw Error("CREDENTIAL_CORRUPT", message); }

void exact(const Json::Value& value, const std::set<std::string>& names, const std::string& label) {
  account::exact_members(value, names, label, "CREDENTIAL_CORRUPT", "schema v1");
}

// Accepts the number 1 in integer or floating form, so 1 and 1.0 pass. The boolean true, the
// string "1" and -1 do not.
bool unsigned_one(const Json::Value& value) {
  return value.isIntegral() && !value.isBool() ? value.isUInt64() && value.asUInt64() == 1
                                               : value.isDouble() && value.asDouble() == 1.0;
}

// Field names are checked first, so a missing or extra member is reported as a schema mismatch
// before any value is looked at. The value checks then share one message that does not say which
// failed.
Json::Value validate_credentials(const Json::Value& record) {
  exact(record, {"schema_version", "app_id", "platform", "session", "account"}, "Cloud credentials");
  exact(record["session"], {"accessToken", "refreshToken", "expiresAt", "refreshExpiresAt"}, "Cloud session");
  exact(record["account"], {"appId", "globalUserId", "identityId"}, "Cloud account");
  std::string app, platform, app_id, global, identity;
  // The order matters: scalar_text fills each local before the pattern and comparison after it
  // read that local. The app id must agree in both places, at the top level and under account.
  bool ok = unsigned_one(record["schema_version"]) && account::scalar_text(record["app_id"], app) &&
            cloud_pattern::account(app) && app == "app_orvik" && account::scalar_text(record["platform"], platform) &&
            (platform == "desktop" || platform == "macos") && account::scalar_text(record["account"]["appId"], app_id) &&
            cloud_pattern::account(app_id) && app_id == app &&
            account::scalar_text(record["account"]["globalUserId"], global) && cloud_pattern::account(global) &&
            account::scalar_text(record["account"]["identityId"], identity) && cloud_pattern::account(identity);
  for (const char* name : {"accessToken", "refreshToken", "expiresAt", "refreshExpiresAt"}) {
    ok = ok && account::printable(record["session"][name], 16384);
  }
  if (!ok) corrupt("Cloud credential values are invalid");
  return record;
}

std::string protect(const std::string& plain) {
  Wiped sealed;
  try {
    sealed.text = seal(plain, kEntropy);
  } catch (const Error&) {
    throw Error("IO_ERROR", "Cannot protect Cloud credentials for this user");
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sealed.text.size() * 2);
  // The unsigned type keeps the table index between 0 and 15: byte 0xaf gives digits[10] and
  // digits[15], "af". A signed char would shift to a negative index.
  for (unsigned char c : sealed.text) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// Fills the caller's Wiped instead of returning a string, so the decrypted text has one owner that
// clears it. Malformed hex is CREDENTIAL_CORRUPT, while well-formed hex that does not unseal is
// ACCESS_DENIED.
void unprotect(const std::string& hex, Wiped& plain) {
  if (hex.size() < 2 || hex.size() > kProtectedHexLimit || hex.size() % 2 != 0 ||
      hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    corrupt("Protected Cloud credential is invalid");
  }
  Wiped bytes;
  bytes.text.resize(hex.size() / 2);
  // Relies on the check above, which lets through nothing but 0-9 and a-f. For "7c" the halves are
  // 7 and 12, and 7 << 4 | 12 is 0x7c.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < bytes.text.size(); ++i) {
    bytes.text[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  if (!unseal(bytes.text, plain.text, kEntropy)) {
    throw Error("ACCESS_DENIED", "Cloud credentials do not belong to this user");
  }
}

void write_record(const Record& record, const std::string& plain) {
  cloud_auth_storage_prepare();
  FileLock lock(cloud_auth_directory() / record.lock, true);
  Wiped hex;
  hex.text = protect(plain);
  Wiped wrapper;
  wrapper.text = encode(object({{"schema_version", 1},
                                {"credential_protection", cloud_credential_protection()},
                                {"protected", hex.text}}));
  atomic_write(cloud_auth_directory() / record.file, wrapper.text, true, true, false);
}

// The decrypted text of the record, or false when there is none.
bool read_record(const Record& record, Wiped& plain) {
  cloud_auth_storage_prepare();
  FileLock lock(cloud_auth_directory() / record.lock, true);
  const std::filesystem::path file = cloud_auth_directory() / record.file;
  // Absence is the one case that returns false; other failures throw. The test is made under the
  // same lock that write_record and remove_record take.
  if (!entry_exists(file)) return false;
  const Json::Value wrapper = read_json(file);
  exact(wrapper, {"schema_version", "credential_protection", "protected"}, record.wrapper_label);
  if (!unsigned_one(wrapper["schema_version"]) || wrapper["credential_protection"] != cloud_credential_protection() ||
      !wrapper["protected"].isString()) {
    corrupt(record.wrapper_invalid);
  }
  unprotect(wrapper["protected"].asString(), plain);
  return true;
}

// Does not open or parse the file, so a damaged record can still be removed. Unlinking directly
// and reading ENOENT also tells "already gone" (false) from a real failure without a separate
// existence check.
bool remove_record(const Record& record) {
  cloud_auth_storage_prepare();
  FileLock lock(cloud_auth_directory() / record.lock, true);
  const std::filesystem::path file = cloud_auth_directory() / record.file;
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw Error("IO_ERROR", record.remove_failed);
}

}  // namespace

// This text is part of the stored format: it is written into each wrapper and compared on reading,
// so changing it makes existing records fail as corrupt.
std::string cloud_credential_protection() { return "windows-dpapi-current-user"; }

std::filesystem::path cloud_auth_directory() { return default_root().parent_path() / "cloud"; }

void cloud_auth_storage_prepare() {
  try {
    ensure_private_directory(cloud_auth_directory());
  } catch (const Error&) {
    throw Error("ACCESS_DENIED", "Cannot create the private Cloud credential directory");
  }
}

Json::Value cloud_credentials_read(bool required) {
  Wiped plain;
  if (!read_record(kCredentials, plain)) {
    if (required) throw Error(kCredentials.missing_code, kCredentials.missing_message);
    return Json::Value();
  }
  Json::Value record;
  try {
    record = decode(plain.text);
  } catch (const std::exception&) {
    corrupt("Stored Cloud credentials are invalid");
  }
  // Stays outside the try block, so the specific messages of the validation are not replaced by
  // the general one for undecodable text.
  return validate_credentials(record);
}

void cloud_credentials_write(const Json::Value& credentials) {
  // Runs before the folder, lock or file is touched, so refused credentials leave the stored ones
  // as they were.
  validate_credentials(credentials);
  Wiped plain;
  plain.text = encode(credentials);
  write_record(kCredentials, plain.text);
}

bool cloud_credentials_remove() { return remove_record(kCredentials); }

Json::Value cloud_pending_read(bool required) {
  Wiped plain;
  if (!read_record(kPending, plain)) {
    if (required) throw Error(kPending.missing_code, kPending.missing_message);
    return Json::Value();
  }
  try {
    return decode(plain.text);
  } catch (const std::exception&) {
    corrupt("Pending Cloud authorization is invalid");
  }
}

void cloud_pending_write(const Json::Value& pending) {
  Wiped plain;
  plain.text = encode(pending);
  // The reader refuses a sealed form beyond its limit: a record that would
  // seal larger is refused here rather than written and then unreadable.
  const size_t sealed_hex = (plain.text.size() + 29) * 2;
  // A text of 65507 bytes gives (65507 + 29) * 2 = 131072 digits and is accepted; one byte more
  // gives 131074 and is refused. The 29 is the growth assumed for seal, so it has to change
  // together with the sealed format.
  if (plain.text.empty() || plain.text.size() > kPendingTextLimit || sealed_hex > kProtectedHexLimit) {
    throw Error("INVALID_ARGUMENT", "Pending Cloud authorization is too large");
  }
  write_record(kPending, plain.text);
}

bool cloud_pending_remove() { return remove_record(kPending); }

}  // namespace orvik
