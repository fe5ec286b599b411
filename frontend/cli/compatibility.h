// The compatibility command: the built-in catalog of historical evidence of
// which guests ran with which machine configuration on which host.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

// action "list", "show" (one record by record_id) or "query" (compares the
// derived hardware of `configuration` with the records of guest_id). Never
// opens a data root or writes anything.
Json::Value compatibility_command(const std::string& action, const std::string& record_id,
                                  const std::string& guest_id, const std::string& host_platform,
                                  const std::string& host_version, const Json::Value& configuration);

// The comparable hardware description of a machine configuration.
Json::Value compatibility_hardware(const Json::Value& configuration);

}  // namespace orvik
