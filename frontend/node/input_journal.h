// The client input request journal ("client-input-requests" in
// node-control): one record per request id, written before the node is
// contacted and never rewritten once final; and the checks of the cloud
// directory every request passes first. Shared by the input hub, the
// input command and their tests.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "frontend/node/cloud.h"

namespace orvik::node_input {

// One deadline on the monotonic clock.
struct Budget {
  std::int64_t deadline = 0;
  // Whole ms left, at most `cap`; NODE_INPUT_REQUEST_EXPIRED below 1 ms.
  int left(int cap) const;
};

// NODE_INPUT_HISTORY_INVALID unless `value` is an object of exactly `names`.
void exact(const Json::Value& value, std::initializer_list<const char*> names);
Json::Value account_owner(const Json::Value& account);
std::string ref_for(const Json::Value& target, const std::string& request_id);
Json::Value current_account(const CloudCall& api, const Budget& budget);
void current_grant(const CloudCall& api, const Json::Value& target, const Budget& budget);
void result_shape(const Json::Value& record);
// Stamps updated_at and result_sha256 into `record`, checks it and writes it.
void save_record(const std::filesystem::path& path, Json::Value& record);
Json::Value read_record(const std::filesystem::path& path);
// The semantic fingerprint of a request as the client sent it.
std::string fingerprint(const Json::Value& request);

// {version, build_id} of this build (set_node_input_identity).
Json::Value own_identity();

// INVALID_ARGUMENT "Input requires a fixed original request ID".
void id_shape(const std::string& request_id);
// The record file of a request id (the journal made when `create`).
std::filesystem::path file_for(const std::string& request_id, bool create);
// The combinations of operation, arguments and local session a request may carry.
void command_shape(const std::string& operation, const Json::Value& arguments, const Json::Value& control);

}  // namespace orvik::node_input
