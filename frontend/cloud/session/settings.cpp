/*
 * Finds the two service addresses and the optional trust file, in the user's settings file or else
 * in the build's values, and checks them before handing them out. A settings file that is found
 * wins outright: if it is malformed the call fails and does not fall back to the build. Both
 * public functions read the file anew and apply the same origin check, but only one treats missing
 * endpoints as an error.
 */
#include "frontend/cloud/session/settings.h"

#include <sys/stat.h>

#include <filesystem>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/sealed.h"

#ifndef ORVIK_CLOUD_API_BASE_URL
#define ORVIK_CLOUD_API_BASE_URL ""
#endif
#ifndef ORVIK_CLOUD_ACCOUNT_BASE_URL
#define ORVIK_CLOUD_ACCOUNT_BASE_URL ""
#endif

namespace orvik {

namespace {

[[noreturn]] void invalid() { throw Error("INVALID_ARGUMENT", "Cloud endpoint settings are invalid"); }

// "https://" HOST[:PORT] followed by exactly `suffix`; returns the host.
std::string origin_host(const std::string& url, const std::string& suffix) {
  const std::string scheme = "https://";
  if (url.size() <= scheme.size() + suffix.size() || url.compare(0, scheme.size(), scheme) != 0 ||
      url.compare(url.size() - suffix.size(), suffix.size(), suffix) != 0) {
    invalid();
  }
  const std::string authority = url.substr(scheme.size(), url.size() - scheme.size() - suffix.size());
  std::string host = authority;
  const size_t colon = authority.rfind(':');
  // An authority with a bracket is not split, and the bracket then fails the character check, so
  // IPv6 literals are refused.
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // At most five digits reach std::stoul, so it can neither throw nor overflow; 65535 passes, 0
    // and 65536 do not.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      invalid();
    }
    host = authority.substr(0, colon);
  }
  if (host.empty()) invalid();
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
    if (!ok) invalid();
  }
  return host;
}

std::filesystem::path settings_file() { return user_config_folder() / "cloud.json"; }

bool read_file_settings(CloudSettings& settings) {
  const std::filesystem::path file = settings_file();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  Json::Value value;
  try {
    value = read_json(file);
  } catch (const std::exception&) {
    invalid();
  }
  if (!value.isObject()) invalid();
  for (const auto& name : value.getMemberNames()) {
    // Unknown names are refused, so a misspelt ca_file is an error and does not silently leave the
    // system's trust store in use.
    if (name != "api_base_url" && name != "account_base_url" && name != "ca_file") invalid();
  }
  const Json::Value& api = member(value, "api_base_url");
  const Json::Value& account = member(value, "account_base_url");
  const Json::Value& ca = member(value, "ca_file");
  // ca_file may be absent, but an explicit null is refused because it is not a string.
  if (!api.isString() || !account.isString() || (value.isMember("ca_file") && !ca.isString())) invalid();
  settings.api_base_url = api.asString();
  settings.account_base_url = account.asString();
  if (value.isMember("ca_file")) {
    settings.ca_file = ca.asString();
    struct stat st {};
    if (!std::filesystem::path(settings.ca_file).is_absolute() || ::stat(settings.ca_file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      invalid();
    }
  }
  return true;
}

}  // namespace

CloudSettings cloud_settings() {
  CloudSettings settings;
  if (!read_file_settings(settings)) {
    settings.api_base_url = ORVIK_CLOUD_API_BASE_URL;
    settings.account_base_url = ORVIK_CLOUD_ACCOUNT_BASE_URL;
    // With just one address set this is skipped, and the origin check below refuses the empty one.
    if (settings.api_base_url.empty() && settings.account_base_url.empty()) {
      // Where the endpoints go and what the file holds, so that the user can write it.
      throw Error("CAPABILITY_UNAVAILABLE", "The cloud service endpoint is not configured",
                  object({{"settings_file", settings_file().string()},
                          {"members", object({{"api_base_url", "https://HOST[:PORT]/api/v1"},
                                              {"account_base_url", "https://HOST[:PORT]/client/v1"},
                                              {"ca_file", "optional: absolute path of a PEM trust anchor"}})}}));
    }
  }
  settings.service_id = origin_host(settings.api_base_url, "/api/v1");
  // Called for its check alone; the account host is not kept.
  origin_host(settings.account_base_url, "/client/v1");
  return settings;
}

std::string cloud_trust_file() {
  CloudSettings settings;
  if (!read_file_settings(settings)) return std::string();
  origin_host(settings.api_base_url, "/api/v1");
  origin_host(settings.account_base_url, "/client/v1");
  return settings.ca_file;
}

}  // namespace orvik
