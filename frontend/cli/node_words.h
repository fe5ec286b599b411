// The directory words of the `node` command line: register, list, show,
// unregister and request.
#pragma once

#include <json/value.h>

#include <string>

#include "frontend/node/directory.h"

namespace orvik {

class Args;

// Checks the words and options of one directory word, builds the node
// arguments and runs the directory command against the signed-in cloud
// session. INVALID_ARGUMENT before any request for a malformed line, a
// line of "node" alone and an unknown word (the node process words serve,
// status and stop are not taken here).
Json::Value node_directory_words(Args& args, const std::string& request_id);

}  // namespace orvik
