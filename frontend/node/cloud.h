// The cloud service's API as the node features use it.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

namespace orvik {

// A cloud call: (method, path, JSON body, request id, timeout in ms) -> the
// `data` of the service's response envelope. The manager's node operations
// wrap cloud_api_request in one of these with their own deadline.
using CloudCall = std::function<Json::Value(const std::string& method, const std::string& path,
                                            const Json::Value& body, const std::string& request_id, int timeout_ms)>;

// Sends one request with the saved session and returns the response's
// `data`; failures as orvik::Error (CLOUD_SERVICE_ERROR,
// CLOUD_PROTOCOL_ERROR, LOGIN_REQUIRED, ...). Defined by the cloud session
// library (frontend/cloud/session/session.h).
Json::Value cloud_api_request(const std::string& method, const std::string& path, const Json::Value& body,
                              const std::string& request_id, int timeout_ms);

}  // namespace orvik
