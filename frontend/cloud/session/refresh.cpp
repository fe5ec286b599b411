// Session refresh and sign-out. Both hold the per-user operation lock that
// the sign-in holds too, so a sign-in, a refresh and a sign-out of one user
// never interleave; a process that waited for the lock reads the session
// another one has just refreshed.
#include <chrono>

#include "frontend/cloud/session/account.h"
#include "frontend/cloud/session/session.h"
#include "frontend/cloud/session/storage.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik {

namespace {

// Both the refresh and the revocation post this same body; the refresh token comes from the
// `session` part of the stored credentials.
Json::Value refresh_body(const Json::Value& credentials) {
  return object({{"appId", "app_orvik"},
                 {"platform", "desktop"},
                 {"refreshToken", member(member(credentials, "session"), "refreshToken")}});
}

// Wall clock time, because it is compared with an expiry given as a calendar date; a steady clock
// has no relation to dates.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Json::Value cloud_account_credentials(int32_t timeout_ms, bool force_refresh) {
  cloud_auth_storage_prepare();
  // Held until the function returns, across the network call too. If the read below came before
  // the lock, two processes could both post the same refresh token.
  FileLock lock(cloud_auth_directory() / "authorization-operation.lock", true);
  const Json::Value credentials = cloud_credentials_read(true);
  // A forced refresh never looks at the stored expiry, so an unreadable one does not stop it.
  if (!force_refresh) {
    int64_t expires = 0;
    try {
      expires = account::parse_time(credentials["session"]["expiresAt"].asString());
    } catch (const Error&) {
      cloud_credentials_remove();
      throw Error("LOGIN_REQUIRED", "Saved Cloud session has an invalid expiry; sign in again");
    }
    // With the margin of 60000 ms a token that expires in 61 s is returned as stored, while one
    // that expires in exactly 60 s is refreshed.
    if (now_ms() + 60000 < expires) return credentials;
  }
  try {
    const Json::Value answer = account::post("/native/auth/refresh", refresh_body(credentials), timeout_ms, "");
    // The checks run before the write, so an answer that fails one never replaces the stored
    // credentials.
    account::exact(answer, {"account", "session"}, "Native session refresh");
    account::validate_session(answer["session"]);
    account::validate_account(answer["account"]);
    const Json::Value renewed = object({{"schema_version", 1},
                                        {"app_id", "app_orvik"},
                                        {"platform", "desktop"},
                                        {"session", answer["session"]},
                                        {"account", answer["account"]}});
    cloud_credentials_write(renewed);
    return renewed;
  } catch (const Error& e) {
    // These two codes mean the session is gone, so the record goes too. After other errors the
    // credentials stay for a later attempt.
    if (e.code == "AUTH_REJECTED" || e.code == "AUTH_NOT_FOUND") {
      cloud_credentials_remove();
      throw Error("LOGIN_REQUIRED", "Cloud session expired or was revoked; sign in again");
    }
    throw;
  }
}

Json::Value cloud_logout_command(const std::string& request_id, int32_t timeout_ms) {
  cloud_auth_storage_prepare();
  FileLock lock(cloud_auth_directory() / "authorization-operation.lock", true);
  // Read before the removal, since the revocation below still needs the refresh token.
  const Json::Value credentials = cloud_credentials_read(false);
  const bool credentials_removed = cloud_credentials_remove();
  const bool pending_removed = cloud_pending_remove();
  // `not_required` stands when no credentials were stored, because nothing is posted then.
  Json::Value data = object({{"status", "signed_out"},
                             {"local_credentials_removed", credentials_removed},
                             {"pending_authorization_removed", pending_removed},
                             {"remote_revocation", "not_required"}});
  if (!credentials.isNull()) {
    try {
      const Json::Value answer = account::post("/native/auth/revoke", refresh_body(credentials), timeout_ms, "");
      account::exact(answer, {"revoked"}, "Native session revocation");
      // Only a JSON true confirms; any other value, of any type, leaves the
      // revocation unconfirmed.
      if (!answer["revoked"].isBool() || !answer["revoked"].asBool()) {
        throw Error("AUTH_PROTOCOL_ERROR", "Native session was not revoked");
      }
      data["remote_revocation"] = "confirmed";
    } catch (const Error& e) {
      // The failure is reported in the data and not thrown: the local sign-out has already
      // happened, so the command still completes.
      data["remote_revocation"] = "unconfirmed";
      data["remote_revocation_details"] = object({{"code", e.code}, {"retry", "use the account portal if required"}});
    }
  }
  return success(data, request_id, "completed");
}

}  // namespace orvik
