// The front end's one failure type, and the helpers that shape it.
#pragma once

#include <json/value.h>

#include <stdexcept>
#include <string>

namespace orvik {

// Thrown by value, caught by const reference. `code` is upper case with
// underscores ("IO_ERROR", "OPERATION_BUSY"); `details` is an object, {} when
// there is nothing to add.
class Error : public std::runtime_error {
 public:
  Error(std::string code, std::string message, Json::Value details = Json::Value(Json::objectValue));

  std::string code;
  Json::Value details;
};

// The system error number of the last failed call, in the numbering that
// error details carry: ENOENT 2, ENOTDIR 3, EACCES/EPERM 5, EWOULDBLOCK 32,
// EEXIST 183; any other errno as it is.
unsigned system_error_number(int err);

// The system's own wording of `err` (errno when omitted), as strerror gives
// it. Call it straight after the failing call.
std::string system_error_text();
std::string system_error_text(int err);

// IO_ERROR "<wording of err>: <path>" with the details "path" and
// "windows_error" (the number above).
Error io_error(int err, const std::string& path);

// {"code", "message", "details"} of an error inside a list of failed sources.
Json::Value source_error(const Error& error);

}  // namespace orvik
