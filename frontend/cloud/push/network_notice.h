// The portable network section of a machine whose configuration describes
// its interfaces on named networks (schema version 2).
#pragma once

#include <json/value.h>

namespace orvik::push {

// The package network section of `config`: {"interfaces": [...]}.
Json::Value portable_network(const Json::Value& config);

}  // namespace orvik::push
