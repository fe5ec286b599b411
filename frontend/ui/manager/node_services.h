// Inside the node model: the outside calls of the node operations gathered
// in one value, so that the operations run against scripted peers in tests,
// and the operations themselves over such a value.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frontend/node/client.h"
#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik::manager_node {

using Clock = std::chrono::steady_clock;
using Page = std::function<Json::Value(const Json::Value& owner, const std::string& cursor, int budget_ms)>;

struct Services {
  std::function<Clock::time_point()> now;
  CloudCall cloud;
  NodePeerConnector connector;
  // This host's and the nodes' inventory: (filters, budget) with no root
  // override and not only running machines.
  std::function<Json::Value(const Json::Value& filters, int budget_ms)> inventory;
  std::function<Json::Value(const Json::Value&, const std::string&, int, const CloudCall&, const NodePeerConnector&)>
      inspect, resources;
  std::function<Json::Value(const std::string&, const std::string&, const std::string&, int, const CloudCall&,
                            const NodePeerConnector&, const NodeObservation&, const Json::Value&, const Json::Value&)>
      command;
  std::function<Json::Value(const Json::Value& receipt, const std::string& request_id)> command_result;
  std::function<Json::Value(const std::string&, int, const CloudCall&, const NodePeerConnector&)> read;
  Page client_history, settings_history, cache_history;
  std::function<void(const Json::Value&, const std::string&, const Json::Value&)> client_observe, cache_observe;
  std::function<void(const Json::Value& owner, const Json::Value& record)> settings_observe;
  std::function<Json::Value(const std::string&, int)> cache_read;
  std::function<void(const Json::Value&, const std::string&, const std::string&)> cache_validate;
  std::function<bool()> viewer_available;
  // Starts this program detached with the arguments, output appended to the
  // log; returns its process id.
  std::function<std::uint32_t(const std::vector<std::string>&, const std::filesystem::path&)> start_viewer;
  std::function<Json::Value(const std::string& operation, const Json::Value& arguments)> web;
  std::function<std::filesystem::path()> default_root;
};

// Two JSON values are the same when equal or of the same compact text (an
// integer read from a document and one made in memory differ in jsoncpp's
// type only).
bool same_value(const Json::Value& a, const Json::Value& b);

// The services of this build's real peers.
const Services& normal();

// The authority object {app_id, owner_id, session_family_id} of a
// "/nodes/authority" answer; NODE_AUTHORITY_CHANGED when it is malformed or
// observed at or after its expiry.
Json::Value authority(const Json::Value& response);
// Whole milliseconds left before `deadline`; INVENTORY_SOURCE_TIMEOUT under 1 ms.
int left(Clock::time_point deadline, const Services& services);
// A cloud call bounded by `deadline` that, with an expected authority,
// refuses an authority read answering another login.
CloudCall gateway(Clock::time_point deadline, const Json::Value& expected, const Services& services);

Json::Value inventory_observe(int timeout_ms, const std::function<Json::Value(int)>& authority,
                              const std::function<Json::Value(int)>& inventory,
                              const std::function<Clock::time_point()>& now);
Json::Value observe(int timeout_ms, const Services& services);
Json::Value perform(const Json::Value& binding, const Json::Value& authority, const std::string& action,
                    const std::string& request_id, const Services& services);
Json::Value action(const Json::Value& binding, const Json::Value& authority, const std::string& action,
                   const std::string& request_id, const Services& services);
Json::Value configuration(const Json::Value& binding, const Json::Value& authority, const Json::Value& config,
                          std::uint64_t revision, const std::string& request_id, const Services& services);
Json::Value hardware(const Json::Value& binding, const Json::Value& authority, const std::string& operation,
                     const Json::Value& arguments, const std::string& request_id, const Services& services);
Json::Value request(const Json::Value& binding, const Json::Value& authority, const std::string& reference,
                    const Services& services);
Json::Value task_check(const Json::Value& target, const Json::Value& authority, const std::string& reference,
                       const Services& services);
Json::Value tasks(const std::string& cursor, const Services& services);

}  // namespace orvik::manager_node
