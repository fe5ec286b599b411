// Pure predicates over the privileged service's records: authorized users
// (uid texts), mutation rights, expired plans and live grants. Malformed
// records answer "no"; nothing here throws.
#include <regex>

#include "frontend/network/bridge/bridge.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {
// Tested before each asUInt64 below, which throws on negative numbers and on text; this is how
// malformed records end in "no".
bool whole(const Json::Value& value) {
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}
}  // namespace

// The record must be an object with schema_version 1 and an array of users; any other shape allows
// nobody.
bool posix_service_user_allowed(const Json::Value& users, const std::string& sid) {
  if (!users.isObject() || member(users, "schema_version") != Json::Value(1) || !member(users, "users").isArray()) {
    return false;
  }
  if (!network_host::valid_sid(sid)) return false;
  for (const Json::Value& user : users["users"]) {
    // Entries are compared as exact text, so a number 1000 in the list does not match "1000".
    if (user.isString() && user.asString() == sid) return true;
  }
  return false;
}

// The caller must be on the list and also be the one named in the plan's context, so an authorized
// user cannot act on another user's plan.
bool posix_service_mutation_allowed(const Json::Value& users, const std::string& caller_sid,
                                    const Json::Value& plan, const std::string& backend) {
  if (!plan.isObject() || !member(plan, "context").isObject()) return false;
  if (!posix_service_user_allowed(users, caller_sid)) return false;
  if (member(plan["context"], "caller_sid") != Json::Value(caller_sid)) return false;
  if (backend != "linux-tap") return false;
  const Json::Value& action = member(plan, "action");
  return action == Json::Value("prepare") || action == Json::Value("remove");
}

// True once a never applied plan has run out. Unlike in valid_plan, now equal to the expiry is a
// "yes" here: for 1000 to 1600, 1599 gives false and 1600 true.
bool posix_bridge_expired_unapplied(const Json::Value& plan, bool never_applied, std::uint64_t now) {
  if (!never_applied || !plan.isObject()) return false;
  const Json::Value& protocol = member(plan, "authorization_protocol");
  if (!whole(protocol) || protocol.asUInt64() != 2) return false;
  const Json::Value& created = member(plan, "created_at_epoch");
  const Json::Value& expires = member(plan, "expires_at_epoch");
  if (!whole(created) || !whole(expires)) return false;
  const std::uint64_t from = created.asUInt64();
  const std::uint64_t until = expires.asUInt64();
  // The order of the two times is tested first so that the subtraction cannot wrap. 600 has to
  // stay equal to kPlanLifetime in plans.cpp.
  if (from >= until || now < until || until - from > 600) return false;
  // Only the form of the build ID is checked, so plans of another build qualify as well.
  const Json::Value& version = member(member(plan, "context"), "product_version");
  static const std::regex digits("[a-f0-9]{64}");
  return version.isString() && std::regex_match(version.asString(), digits);
}

bool posix_bridge_live_grant_matches(const Json::Value& current, const Json::Value& captured) {
  if (!current.isObject() || !captured.isObject()) return false;
  if (member(current, "state") != Json::Value("authorized") || member(captured, "state") != Json::Value("authorized")) {
    return false;
  }
  for (const char* key :
       {"binding_id", "binding_revision", "context", "root_path_hash", "backend", "adapter_id", "adapter_guid"}) {
    const Json::Value& value = member(captured, key);
    // A field missing from the captured grant is a mismatch, so two records that both lack it do
    // not count as equal.
    if (value.isNull() || member(current, key) != value) return false;
  }
  return true;
}

}  // namespace orvik
