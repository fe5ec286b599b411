// Image transfers between this computer and the data roots of nodes: the
// image location, the cache pull receipts and the user's cache task history.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

// Accepts only {schema "orvik-node-image-location/1", node_id "node-" and 32
// hexadecimal digits, root_id "root-" and 32 hexadecimal digits};
// INVALID_ARGUMENT "Use an exact root-scoped original image request without
// host paths" otherwise.
void validate_node_image_location(const Json::Value& location);
// node_id "/" root_id "/cache/" request id; INVALID_ARGUMENT "Use an
// original cache request ID" for a request id outside [A-Za-z0-9_-]{1,100}.
std::string node_cache_pull_ref(const Json::Value& location, const std::string& request_id);

// The node's receipt of an image-cache pull task.
Json::Value node_cloud_cache_pull_read(const std::string& reference, int budget_ms);
// Checks a receipt's form against its request (NODE_PROTOCOL_ERROR).
void validate_node_cache_pull_receipt(const Json::Value& receipt, const std::string& reference,
                                      const std::string& source);
// Records the receipt in the user's local cache task of `reference`.
void node_cache_pull_observe_existing(const Json::Value& owner, const std::string& reference,
                                      const Json::Value& receipt);
// One page of the user's cache task history ({origin "client-cache-history",
// entries, next_cursor, complete}).
Json::Value node_cache_pull_history_page(const Json::Value& owner, const std::string& cursor, int budget_ms);

}  // namespace orvik
