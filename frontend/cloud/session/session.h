// The signed-in cloud session: sign-in by device authorization, the access
// token of every cloud API request (refreshed when due), sign-out, the cloud
// API request with its response envelope and the transfer of package
// objects through signed URLs. Every call is synchronous on the caller's
// thread and throws orvik::Error.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace orvik {

// The `login` command: `options` holds timeout_ms, wait, no_wait,
// no_browser, interactive, resume and cancel. Returns the result envelope.
Json::Value cloud_login_command(const Json::Value& options, const std::string& request_id);

// The `logout` command: removes the local credentials and any pending
// authorization, then asks the account service to revoke the session.
Json::Value cloud_logout_command(const std::string& request_id, int32_t timeout_ms);

// The stored credentials, refreshed first when the access token expires
// within 60 s or when `force_refresh` is set. LOGIN_REQUIRED when nobody is
// signed in or the account service refused the session.
Json::Value cloud_account_credentials(int32_t timeout_ms, bool force_refresh);

// One request of the cloud API on behalf of the signed-in user; returns the
// `data` of the validated envelope. The only extra header allowed is
// Idempotency-Key with the request id.
Json::Value cloud_api_request(const std::string& method, const std::string& path, const Json::Value& body,
                              const std::string& request_id, int32_t timeout_ms);
Json::Value cloud_api_request_headers(const std::string& method, const std::string& path, const Json::Value& body,
                                      const std::string& request_id,
                                      const std::map<std::string, std::string>& extra_headers, int32_t timeout_ms);

// Called after every appended byte range with all bytes held so far.
using CloudObjectProgress = std::function<void(const std::string& held)>;

// Downloads one object of an official or a private version in ranges of
// 1 MiB from `saved_prefix` on, verifying its size and SHA-256.
std::string cloud_download_official_object(const std::string& version_id, const std::string& digest, uint64_t size,
                                           const std::string& request_id, int32_t timeout_ms,
                                           const std::string& saved_prefix, const CloudObjectProgress& progress);
std::string cloud_download_version_object(const std::string& version_id, const std::string& digest, uint64_t size,
                                          const std::string& owner_id, const std::string& request_id,
                                          int32_t timeout_ms, const std::string& saved_prefix,
                                          const CloudObjectProgress& progress);
// Uploads one object with a single PUT to a signed request of the cloud API.
void cloud_upload_signed_object(const Json::Value& signed_request, const std::string& digest, uint64_t size,
                                const std::string& bytes, int32_t timeout_ms);

}  // namespace orvik
