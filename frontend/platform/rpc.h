// Local RPC between front-end processes of one user.
//
// An endpoint is a Unix stream socket in the user's private runtime
// directory ($XDG_RUNTIME_DIR/orvik, else /tmp/orvik-<uid>, mode 0700).
// Messages in both directions are a 4-byte little-endian length followed by
// that many bytes of compact JSON (at most 4 MiB). One exchange per
// connection: the server greets with one byte (1 ready, 0 every worker busy,
// 2 refused), the client sends the request, the server replies, the client
// acknowledges with one byte. Both sides check that the peer runs as the
// same user.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <string>

namespace orvik {

// The per-user directory that holds the endpoints (not created here).
std::filesystem::path runtime_directory();

// The endpoint of service `name` on data root `root`: the socket path
// runtime_directory()/"orvik-" + 40 hexadecimal digits of the SHA-256 of the
// root's canonical path, "/" and the name. Spellings of one root that differ
// in "." or ".." components or symbolic links give the same endpoint.
std::string endpoint(const std::filesystem::path& root, const std::string& name);

// Serves `pipe` with 8 workers until `keep_running` returns false or a
// failure is recorded; calls `tick` every 25 ms on the calling thread.
// `handler` is called concurrently from the workers; an Error it throws
// becomes a failure reply. Throws STATE_UNKNOWN "Cannot claim runtime
// endpoint: ..." when another server holds the endpoint.
void serve(const std::string& pipe, std::function<bool()> keep_running,
           std::function<Json::Value(const Json::Value&)> handler, std::function<void()> tick);

// Sends `request` (with "protocol_version" set to 1) and returns the reply.
// Waits up to `timeout_ms` for a missing endpoint, and for a busy one when
// the operation is read-only ("status", "screen.info", "screen.capture",
// "record.status"). Throws OPERATION_BUSY or STATE_UNKNOWN when nothing was
// submitted, OUTCOME_UNKNOWN when the request may have been received.
Json::Value rpc(const std::string& pipe, const Json::Value& request, int timeout_ms);

}  // namespace orvik
