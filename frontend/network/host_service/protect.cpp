#include "frontend/network/host_service/protect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "frontend/network/host_service/channel.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

Error denied(const char* message) {
  return Error("ACCESS_DENIED", message, object({{"native_error", Json::Value(system_error_number(errno))}}));
}

bool full_match(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

// Accepted when the object is no link, belongs to root and nobody else may
// write it.
void check_rule(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) throw denied("Host role path is absent or redirected");
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw denied("Network host files must be writable only by root");
  }
}

std::string polkit_rule(const Json::Value& users) {
  std::string names;
  for (const Json::Value& user : users["users"]) {
    errno = 0;
    const passwd* pw = ::getpwuid(static_cast<uid_t>(std::stoul(user.asString())));
    if (pw == nullptr) continue;
    if (!names.empty()) names += ", ";
    names += encode(Json::Value(pw->pw_name));
  }
  return "// The users that orvik service install authorized may start and stop the\n"
         "// network host service. Rewritten by every service maintenance.\n"
         "polkit.addRule(function(action, subject) {\n"
         "  var users = [" +
         names +
         "];\n"
         "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "      action.lookup(\"unit\") == \"orvik-network-host.service\" &&\n"
         "      [\"start\", \"stop\", \"restart\"].indexOf(action.lookup(\"verb\")) >= 0 &&\n"
         "      users.indexOf(subject.user) >= 0) {\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "});\n";
}

}  // namespace

std::filesystem::path base() { return kBaseDir; }

void validate_base(bool create) {
  const std::filesystem::path dir = base();
  for (std::filesystem::path at = dir.parent_path(); !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw denied("System network host location must not traverse a redirect");
    }
    if (at == at.parent_path()) break;
  }
  protect_path(dir, create);
}

void protect_path(const std::filesystem::path& path, bool create) {
  if (create && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw denied("Cannot create protected network host directory");
  }
  check_rule(path);
}

void write_protected_file(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + "." + uuid() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw io_error(errno, utf8(path));
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temp.c_str());
    throw io_error(err, utf8(path));
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void protected_json(const std::filesystem::path& path, const Json::Value& value) {
  admin();
  validate_base(true);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) protect_path(path, false);
  write_protected_file(path, encode(value), 0644);
  protect_path(path, false);
}

std::filesystem::path journal_path(const std::string& id) {
  if (!full_match(id, "(bridge-grant|port|adapter-offload)-[a-f0-9]{64}")) {
    throw Error("INVALID_ARGUMENT", "Invalid protected record ID", object({{"native_error", Json::Value(0u)}}));
  }
  return base() / (id + ".json");
}

Json::Value read_record(const std::string& id) {
  const std::filesystem::path path = journal_path(id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Json::Value();
  protect_path(path, false);
  return read_json(path);
}

void write_record(const std::string& id, const Json::Value& value) {
  system();
  validate_base(false);
  const std::filesystem::path path = journal_path(id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) protect_path(path, false);
  write_protected_file(path, encode(value), 0644);
  protect_path(path, false);
}

std::filesystem::path users_path() { return base() / "service-users.json"; }

Json::Value read_users() {
  const std::filesystem::path path = users_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return object({{"schema_version", 1}, {"users", Json::Value(Json::arrayValue)}});
  }
  validate_base(false);
  protect_path(path, false);
  Json::Value record = read_json(path);
  const Json::Value& version = member(record, "schema_version");
  if (!version.isIntegral() || version.asLargestInt() != 1 || !member(record, "users").isArray()) {
    throw denied("Invalid protected service authorization");
  }
  for (const Json::Value& user : record["users"]) {
    if (!user.isString() || !valid_sid(user.asString())) throw denied("Invalid protected service user");
  }
  return record;
}

void set_service_users(const Json::Value& users) {
  admin();
  // The polkit rule plays the part of the service's own permissions: it is
  // changed first, and a failure of the record write leaves it in place.
  const std::filesystem::path rule(kPolkitRule);
  std::error_code ec;
  std::filesystem::create_directories(rule.parent_path(), ec);
  try {
    write_protected_file(rule, polkit_rule(users), 0644);
  } catch (const Error&) {
    throw denied("Cannot save service start permissions");
  }
  protected_json(users_path(), users);
}

bool service_user_allowed(const Json::Value& users, const std::string& sid) {
  if (!valid_sid(sid) || !member(users, "users").isArray()) return false;
  for (const Json::Value& user : users["users"]) {
    if (user.isString() && user.asString() == sid) return true;
  }
  return false;
}

bool service_user(const std::string& sid) { return service_user_allowed(read_users(), sid); }

std::string caller_sid() { return std::to_string(::getuid()); }

bool elevated() { return ::geteuid() == 0; }

void system() {
  if (::geteuid() != 0) {
    throw Error("ACCESS_DENIED", "Start the protected Linux bridge role through local host preparation",
                object({{"native_error", Json::Value(0u)}}));
  }
}

void admin() {
  if (!elevated()) {
    throw Error("LOCAL_AUTHORIZATION_REQUIRED", "Local administrator approval is required",
                object({{"native_error", Json::Value(0u)}}));
  }
}

bool valid_sid(const std::string& sid) { return full_match(sid, "(0|[1-9][0-9]{0,9})"); }

}  // namespace orvik::host_service
