#include "frontend/network/forward_set.h"

#include <set>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

void NetworkForwardSet::validate_rules(const std::vector<Json::Value>& rules) {
  std::set<std::string> seen;
  for (const Json::Value& rule : rules) {
    const Json::Value& id = rule.isObject() ? rule["rule_id"] : Json::Value::nullSingleton();
    if (!id.isString() || id.asString().empty() || !seen.insert(id.asString()).second)
      throw Error("INVALID_ARGUMENT", "Forwarding rules require distinct nonempty rule IDs");
  }
}

Json::Value NetworkForwardSet::describe(const std::exception_ptr& failure) {
  Json::Value out(Json::objectValue);
  if (!failure) return out;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    out["code"] = e.code;
    out["message"] = e.what();
  } catch (const std::exception& e) {
    out["message"] = e.what();
  } catch (...) {
    out["message"] = "Unknown callback failure";
  }
  return out;
}

std::exception_ptr NetworkForwardSet::release_all(const Callback& callback) {
  std::exception_ptr first;
  std::vector<Json::Value> kept;
  for (const Json::Value& rule : rules_) {
    try {
      callback(rule, false);
    } catch (...) {
      if (!first) first = std::current_exception();
      kept.push_back(rule);
    }
  }
  rules_ = std::move(kept);
  cleanup_pending_ = !rules_.empty();
  return first;
}

Error NetworkForwardSet::unknown(const std::string& message, const std::exception_ptr& original,
                                 const std::exception_ptr& cleanup) const {
  Json::Value details(Json::objectValue);
  details["cleanup_pending"] = cleanup_pending_;
  Json::Value ids(Json::arrayValue);
  for (const Json::Value& rule : rules_) ids.append(rule.isObject() ? rule["rule_id"] : Json::Value());
  details["pending_rule_ids"] = ids;
  if (original) details["original_error"] = describe(original);
  if (cleanup) details["cleanup_error"] = describe(cleanup);
  return Error("STATE_UNKNOWN", message, details);
}

void NetworkForwardSet::acquire(const std::vector<Json::Value>& rules, const Callback& callback) {
  if (cleanup_pending_) throw unknown("Forwarding cleanup must complete before adding listeners", nullptr, nullptr);
  validate_rules(rules);
  if (!rules_.empty()) {
    bool same = rules.size() == rules_.size();
    for (std::size_t i = 0; same && i < rules.size(); ++i) {
      bool found = false;
      for (const Json::Value& held : rules_) found = found || encode(held) == encode(rules[i]);
      same = found;
    }
    if (same) return;
    throw Error("INVALID_ARGUMENT", "Release the existing forwarding set before replacing it");
  }
  if (rules.empty()) return;
  rules_ = rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    try {
      callback(rules[i], true);
    } catch (...) {
      std::exception_ptr original = std::current_exception();
      rules_.resize(i);
      std::exception_ptr cleanup = release_all(callback);
      if (cleanup) throw unknown("Forwarding acquisition failed and rollback is incomplete", original, cleanup);
      throw;
    }
  }
}

void NetworkForwardSet::release(const Callback& callback) {
  std::exception_ptr failure = release_all(callback);
  if (failure) throw unknown("Cannot confirm release of every forwarding listener", nullptr, failure);
}

}  // namespace orvik
