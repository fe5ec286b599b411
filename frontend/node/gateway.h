// The bounded gateway every node client takes: the account's cloud call and
// one deadline on the monotonic clock, the current normal account and the
// node's grant of one action on a target's root.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "frontend/node/cloud.h"

namespace orvik {

class NodeVmGateway {
 public:
  // INVALID_ARGUMENT "A bounded normal VM gateway is required" without a
  // call or with a timeout outside 1..300000 ms.
  NodeVmGateway(CloudCall call, int timeout_ms);
  // Whole milliseconds left, at most `cap`; NODE_CHANNEL_TIMEOUT "Original
  // VM query reached its deadline" below 1 ms.
  int left(int cap) const;
  std::int64_t deadline() const { return deadline_; }
  // Narrows (or restores) the deadline, in monotonic nanoseconds.
  void set_deadline(std::int64_t deadline) { deadline_ = deadline; }
  // The call, each request bounded by the time left (at most 5000 ms).
  CloudCall bounded() const;
  // The current normal account {app_id, owner_id[, session_family_id]}.
  Json::Value scope(bool family) const;
  // The grant of `action` on the target's node and root.
  Json::Value grant(const Json::Value& target, const std::string& action) const;

 private:
  CloudCall call_;
  std::int64_t deadline_ = 0;
};

}  // namespace orvik
