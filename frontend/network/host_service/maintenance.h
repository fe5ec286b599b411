// The maintenance request, its lifecycle record and the operation itself.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace orvik::host_service {

// {operation, owner_sid, request_id, product_version, build_id}
Json::Value maintenance_request(const std::string& operation, const std::string& request_id,
                                const std::string& owner);
// SHA-256 of the request's compact text.
std::string fingerprint(const Json::Value& request);
// base / "service-request-" + digest(owner + "/" + request id) + ".json"
std::filesystem::path lifecycle_result(const Json::Value& request);
// REQUEST_NOT_FOUND "No result for this service request" when absent.
Json::Value read_lifecycle_result(const Json::Value& request);
// Root only; the result envelope (failures carry `recovery` in details).
Json::Value maintenance(const Json::Value& request);

}  // namespace orvik::host_service
