// The image run: a new machine from a local image directory or a pulled
// cloud version, rebuilt sparse in a staging directory, published in one
// rename and started headless; and its first-start account, written to a
// NoCloud seed disc. Every call throws orvik::Error.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

namespace orvik {

class Store;

// A first-start account: all three texts empty when none was asked for.
struct CloudInitialization {
  std::string user;
  std::string public_key;   // canonical: type, one space, padded base64 body
  std::string fingerprint;  // SHA-256 of the tag, user, "\n", public_key
};

// The fixed text in front of every first-start fingerprint.
extern const char* const cloud_initialization_tag;
// The service identity stamped on packages of local image directories.
extern const char* const cloud_local_service_id;

// Checks the account name and loads the key file (at most 32 KiB).
CloudInitialization cloud_initialization_request(const std::string& user, const std::string& public_key_file);
// One OpenSSH public key line (Ed25519, RSA of 2048 to 16384 bits, ECDSA
// P-256/384/521) in its canonical form; comments and line ends dropped.
std::string cloud_initialization_public_key(const std::string& text);
// Whether the name may be a first-start account.
bool cloud_initialization_valid_user(const std::string& user);
// The byte-exact ISO 9660 seed disc (volume "CIDATA") of the account for
// the machine `vm_id`.
std::string cloud_initialization_iso(const CloudInitialization& initialization, const std::string& vm_id);

struct CloudRunGuards {
  std::function<void(const Store&)> root_commit;
  std::function<void(const Store&, const Json::Value&)> vm_commit;
};

// `run`: the run result, or the plan when `plan_only`.
Json::Value cloud_run_command(Store& store, const std::string& reference, const std::string& name,
                              const std::string& arch, const std::string& request_id, int timeout_ms,
                              const std::string& init_user, const std::string& public_key_file,
                              const Json::Value& network_mapping, bool plan_only);
// The same for node requests, which carry both guards.
Json::Value cloud_run_guarded_command(Store& store, const std::string& reference, const std::string& name,
                                      const std::string& arch, const std::string& request_id, int timeout_ms,
                                      const CloudRunGuards& guards, const std::string& init_user,
                                      const std::string& public_key_file, const Json::Value& network_mapping,
                                      bool plan_only);
Json::Value cloud_run_impl(Store& store, const std::string& reference, const std::string& name,
                           const std::string& arch, const std::string& request_id, int timeout_ms,
                           const std::string& init_user, const std::string& public_key_file,
                           const Json::Value& network_mapping, bool plan_only, const CloudRunGuards& guards);

}  // namespace orvik
