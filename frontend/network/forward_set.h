// The host port forwards that the network broker holds open for one member
// NIC: acquired as a whole with rollback, released with every failure kept,
// so that a listener whose closing was not confirmed is never forgotten.
#pragma once

#include <json/value.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace orvik {

class Error;

class NetworkForwardSet {
 public:
  // Opens (true) or closes (false) the listener of one rule; throws on failure.
  using Callback = std::function<void(const Json::Value& rule, bool add)>;

  // Every rule an object with a non-empty text rule_id, no rule_id twice.
  static void validate_rules(const std::vector<Json::Value>& rules);
  // {code, message} of an Error, {message} of another exception, {} of none.
  static Json::Value describe(const std::exception_ptr& failure);

  // Holds `rules`, opening each in order; a failed opening closes the ones
  // opened before it. The same rules again while held do nothing.
  void acquire(const std::vector<Json::Value>& rules, const Callback& callback);
  // Closes every held rule; the ones that fail stay held (cleanup pending).
  void release(const Callback& callback);
  // Closes every held rule, keeping the failed ones; returns the first failure.
  std::exception_ptr release_all(const Callback& callback);
  // STATE_UNKNOWN with `message` and the pending rules in its details.
  Error unknown(const std::string& message, const std::exception_ptr& original,
                const std::exception_ptr& cleanup) const;

  const std::vector<Json::Value>& rules() const { return rules_; }
  bool cleanup_pending() const { return cleanup_pending_; }

 private:
  std::vector<Json::Value> rules_;
  bool cleanup_pending_ = false;
};

}  // namespace orvik
