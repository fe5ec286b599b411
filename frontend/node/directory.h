// The node directory commands: register this computer with an explicit role
// per local data root, list and show the account's computers, revoke one,
// and read the receipt of an earlier registration or revocation. Every call
// goes through the given gateway call, bounded by one deadline. Mutations
// are pinned by a journal per request id in node-control/directory-requests
// (written before anything is sent), so a repeat sends the same body again.
#pragma once

#include <json/value.h>

#include <string>

#include "frontend/node/cloud.h"

namespace orvik {

// `command` is "list", "show", "request", "register" or "unregister";
// `target` the node (show, unregister: "local", a node id or an enrolled
// name) or the earlier request id (request), else empty. `options`:
// timeout_ms (1..300000, default 30000), limit (1..100) and cursor (list),
// operation (request), revision (register, unregister), name and grants
// ("ROOT_ID:ROLE" strings, register). Returns the page, the node, the
// receipt or the mutation receipt (register adds enrollment_confirmed_current
// and current_node); failures as orvik::Error.
Json::Value node_directory_command(const std::string& command, const std::string& target, const Json::Value& options,
                                   const std::string& request_id, const CloudCall& gateway);

// The build identifier a registration carries (64 lower-case hex digits);
// set once by the program before a registration.
void set_node_build_id(const std::string& build_id);

// Whether `word` is one of the directory's command words.
bool node_directory_word(const std::string& word);

}  // namespace orvik
