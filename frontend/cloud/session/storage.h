// The per-user cloud sign-in state on disk: the signed-in session
// ("credentials.json") and the one pending device authorization
// ("pending-authorizations.json"), each sealed for this user, wrapped in a
// small JSON record, published atomically with mode 0600 and guarded by its
// own lock file. The folder is "cloud" beside the default data root (0700),
// whatever --root says.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace orvik {

// "windows-dpapi-current-user": the name of the protection scheme.
std::string cloud_credential_protection();
// The folder of the files.
std::filesystem::path cloud_auth_directory();
// Creates the folder; ACCESS_DENIED "Cannot create the private Cloud
// credential directory" when it cannot.
void cloud_auth_storage_prepare();

// The validated credentials, or null when none are stored and `required` is
// false (LOGIN_REQUIRED "No orvik Cloud account is signed in" otherwise).
Json::Value cloud_credentials_read(bool required);
void cloud_credentials_write(const Json::Value& credentials);
bool cloud_credentials_remove();

// The pending authorization, or null (NOT_FOUND "Pending Cloud
// authorization was not found" when `required`).
Json::Value cloud_pending_read(bool required);
void cloud_pending_write(const Json::Value& pending);
bool cloud_pending_remove();

}  // namespace orvik
