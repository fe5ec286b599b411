// The GUI request journal: a window records a state-changing request before
// it sends it, so that a request whose answer was lost is looked up or sent
// again under its own id, never replaced by a different change.
//
// Files of a scope, in <base>/forms: gui-pending-<scope>.json (one compact
// JSON record and a line feed, replaced atomically) and gui-pending-<scope>.lock
// (held while the record is written, never removed).
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <string>

namespace orvik::native_request_journal {

struct Journal {
  // The pending record, or null.
  std::function<Json::Value()> pending;
  // Makes the record the scope's pending request (same request_id and
  // signature as a pending one, or nothing pending).
  std::function<void(const Json::Value&)> begin;
  // Marks the pending request with this id resolved.
  std::function<void(const std::string&)> resolve;
};

// The journal of `scope` under <base>/forms. Touches no file.
// INVALID_ARGUMENT "Invalid native request scope" unless the scope is 1 to
// 128 ASCII letters, digits, '-' or '_'.
Journal local(const std::filesystem::path& base, const std::string& scope);

}  // namespace orvik::native_request_journal
