/*
 * Turns errno values into Error objects and those into JSON. The message is worded from the errno
 * itself, while the details carry the translated number: EACCES reads as strerror words it, yet is
 * stored as 5.
 */
#include "frontend/platform/error.h"

#include <cerrno>
#include <cstring>

#include "frontend/platform/json.h"

namespace orvik {

Error::Error(std::string code_, std::string message, Json::Value details_)
    : std::runtime_error(std::move(message)), code(std::move(code_)), details(std::move(details_)) {}

unsigned system_error_number(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    // On Linux EAGAIN has the same value, so it maps to 32 too and cannot have a case of its own.
    case EWOULDBLOCK:
      return 32;
    case EEXIST:
      return 183;
    default:
      return static_cast<unsigned>(err);
  }
}

std::string system_error_text(int err) { return std::strerror(err); }

std::string system_error_text() { return system_error_text(errno); }

Error io_error(int err, const std::string& path) {
  Json::Value details(Json::objectValue);
  details["path"] = path;
  details["windows_error"] = system_error_number(err);
  return Error("IO_ERROR", system_error_text(err) + ": " + path, details);
}

Json::Value source_error(const Error& error) {
  return object({{"code", error.code}, {"message", error.what()}, {"details", error.details}});
}

}  // namespace orvik
