// The privileged network host service `orvik-network-host`: its roles, the
// `service` command and the requests user processes send it.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

class Store;

// The `__network-host` role: the service process itself.
int network_bridge_role_main();
// The `__network-service` role: one elevated maintenance request; prints the
// result envelope, exit code 0 when it succeeded, else 2.
int network_service_role(const Json::Value& request);
// The elevated maintenance operation on one request; the result envelope.
Json::Value network_service_elevated(const Json::Value& request);
// The `service` command: action word, request id, query (status with
// --request-id) and plan (--plan).
Json::Value network_service_command(const std::string& action, const std::string& request_id, bool query,
                                    bool plan);

// Requests to the running service of this build.
Json::Value network_bridge_role_status();
void network_bridge_role_stop();
// Any other request (authorize, grant, outcome, recover), with its reply
// wait in milliseconds; returns the reply's data or throws its error.
Json::Value network_bridge_role_request(const Json::Value& request, int timeout_ms);

// Executes a saved bridge plan for `network` under the data root's request
// journal; the grant the service returned (a removal: the revoked grant).
Json::Value network_bridge_execute_prepare(Store& store, const Json::Value& network, const Json::Value& plan,
                                           const std::string& request_id);
// The administrator's role steps (`__network-host-authorize`,
// `-authorize-installed`, `-reconcile`, `-reconcile-installed`) and the
// other single requests.
Json::Value network_bridge_role_bootstrap(const Json::Value& plan);
Json::Value network_bridge_role_authorize(const Json::Value& plan);
Json::Value network_bridge_role_reconcile_bootstrap(const Json::Value& plan);
Json::Value network_bridge_role_outcome(const Json::Value& plan);
Json::Value network_bridge_role_grant(const Json::Value& plan);

}  // namespace orvik
