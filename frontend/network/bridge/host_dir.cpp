// The protected host directory of the privileged network host service:
// root-owned, writable by root only, never reached through a symbolic link;
// its journal records, its authorized users and the identity checks.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "frontend/network/bridge/bridge.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host_network.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace network_host {

namespace {

// The path lives in a function-local static handed out by reference, so set_base can replace it.
// base(), journal_path and users_path read it at each call, which makes a change apply to every
// path built afterwards.
std::filesystem::path& base_value() {
  static std::filesystem::path value = "/var/lib/orvik-network-host";
  return value;
}

std::filesystem::path& polkit_value() {
  static std::filesystem::path value = "/etc/polkit-1/rules.d/50-orvik-network-host.rules";
  return value;
}

// Every refusal carries native_error in its details: the errno where a system call failed, or 0
// where the rule itself was broken.
void require(bool ok, const char* code, const char* message, int err = 0) {
  if (!ok) throw Error(code, message, object({{"native_error", err}}));
}

bool user_form(const Json::Value& value) { return value.isString() && valid_sid(value.asString()); }

// Entry written by root alone: owner 0, no group or other write bit.
bool root_only(const EntryFacts& facts) { return facts.owner == 0 && (facts.mode & 022) == 0; }

void publish(const std::filesystem::path& path, const std::string& text) { write_protected_file(path, text, 0644); }

}  // namespace

std::filesystem::path base() { return base_value(); }
void set_base(const std::filesystem::path& path) { base_value() = path; }
std::filesystem::path polkit_rule_path() { return polkit_value(); }
void set_polkit_rule_path(const std::filesystem::path& path) { polkit_value() = path; }

// Checks the ancestors first and the directory last, since whoever can write an ancestor could
// swap everything below it. For /var/lib/orvik-network-host the walk visits /var/lib, /var and /,
// then protect_path judges the directory itself. Only that last level can be created; a missing
// ancestor throws.
void validate_base(bool create) {
  const std::filesystem::path dir = base();
  for (std::filesystem::path current = dir.parent_path(); !current.empty(); current = current.parent_path()) {
    const EntryFacts facts = entry_facts(current);
    require(facts.exists && !facts.link && facts.directory, "ACCESS_DENIED",
            "System network host location must not traverse a redirect", facts.error);
    require(root_only(facts), "ACCESS_DENIED", "Network host files must be writable only by root");
    // The parent of "/" is "/" again, so without this break the walk would never end. A relative
    // path ends through the empty-path test instead.
    if (current.parent_path() == current) break;
  }
  protect_path(dir, create);
}

// Accepts a directory or a file alike: it proves existence, no link, owner root and no group or
// other write bit (0644 passes, 0664 fails). Callers that need a regular file test that
// themselves.
void protect_path(const std::filesystem::path& path, bool create) {
  // EEXIST is accepted because the checks below judge whatever already stands there, whether or
  // not this call made it.
  if (create && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    require(false, "ACCESS_DENIED", "Cannot create protected network host directory", errno);
  }
  const EntryFacts facts = entry_facts(path);
  require(facts.exists && !facts.link, "ACCESS_DENIED", "Host role path is absent or redirected", facts.error);
  require(root_only(facts), "ACCESS_DENIED", "Network host files must be writable only by root");
}

// Writes through a temporary file in the target's own directory, so the rename stays on one file
// system and readers see either the old content or the new. Any failure before the rename removes
// the temporary file and leaves the target as it was.
void write_protected_file(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  // The temporary file is made with its final mode and never follows a
  // link; it replaces the target only once its bytes are on disk.
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + "." + uuid() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw io_error(errno, path.string());
  // The mode given to open is cut by the umask; with umask 077, 0644 would become 0600. Setting it
  // again on the descriptor makes it exact.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  // A write may take only part of the buffer, so the loop resumes at done. An interrupted call is
  // retried, and a write of zero bytes counts as failure so the loop cannot spin.
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close and unlink may overwrite errno before the error is thrown.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temp.c_str());
    throw io_error(err, path.string());
  }
  // Syncing the directory makes the rename itself durable. This is best effort: the target is
  // already replaced by now, so a failure here is not reported.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The administrator's write path, and the one that may create the base directory; write_record
// needs it to exist already. The target is checked both before it is replaced and after.
void protected_json(const std::filesystem::path& path, const Json::Value& value) {
  admin();
  validate_base(true);
  if (entry_facts(path).exists) protect_path(path, false);
  publish(path, encode(value));
  protect_path(path, false);
}

std::filesystem::path journal_path(const std::string& id) {
  // The whole ID must match, with exactly 64 lowercase hex digits after the prefix. No slash or
  // dot can get in, so the file stays directly inside base().
  static const std::regex pattern("(bridge-grant|port|adapter-offload)-[a-f0-9]{64}");
  require(std::regex_match(id, pattern), "INVALID_ARGUMENT", "Invalid protected record ID");
  return base() / (id + ".json");
}

Json::Value read_record(const std::string& id) {
  const std::filesystem::path path = journal_path(id);
  const EntryFacts facts = entry_facts(path);
  // Only a plain absence reads as null, meaning no record yet. If the lookup failed for another
  // reason, the code goes on to the checks, which throw.
  if (!facts.exists && facts.error == 0) return Json::Value();
  protect_path(base(), false);
  protect_path(path, false);
  require(facts.regular, "ACCESS_DENIED", "Host role path is absent or redirected");
  return read_json(path);
}

void write_record(const std::string& id, const Json::Value& value) {
  const std::filesystem::path path = journal_path(id);
  system();
  validate_base(false);
  if (entry_facts(path).exists) protect_path(path, false);
  publish(path, encode(value));
  protect_path(path, false);
}

std::filesystem::path users_path() { return base() / "service-users.json"; }

Json::Value read_users() {
  const std::filesystem::path path = users_path();
  const EntryFacts facts = entry_facts(path);
  // No file means an empty user list, so nobody is listed until set_service_users has run.
  if (!facts.exists && facts.error == 0) {
    return object({{"schema_version", 1}, {"users", Json::Value(Json::arrayValue)}});
  }
  validate_base(false);
  protect_path(path, false);
  const Json::Value record = read_json(path);
  require(record.isObject() && member(record, "schema_version") == Json::Value(1) && member(record, "users").isArray(),
          "ACCESS_DENIED", "Invalid protected service authorization");
  // One malformed entry rejects the whole record; it is not skipped.
  for (const Json::Value& user : record["users"]) {
    require(user_form(user), "ACCESS_DENIED", "Invalid protected service user");
  }
  return record;
}

void set_service_users(const Json::Value& users) {
  admin();
  require(users.isObject() && member(users, "schema_version") == Json::Value(1) && member(users, "users").isArray(),
          "ACCESS_DENIED", "Invalid protected service authorization");
  // polkit names its subjects by user name: each uid is looked up in the
  // user database, and the names enter the rule as JSON strings.
  Json::Value names(Json::arrayValue);
  for (const Json::Value& user : users["users"]) {
    require(user_form(user), "ACCESS_DENIED", "Invalid protected service user");
    passwd entry{};
    passwd* found = nullptr;
    // The strings in entry point into this buffer, so it must outlive the use of pw_name below. An
    // unknown uid gives err 0 with found left null, which is why the two are tested apart.
    std::vector<char> buffer(16384);
    const int err = ::getpwuid_r(static_cast<uid_t>(std::stoul(user.asString())), &entry, buffer.data(), buffer.size(), &found);
    require(err == 0, "ACCESS_DENIED", "Invalid protected service user", err);
    // A uid without a name stays authorized on the service channel; polkit
    // has no subject for it.
    if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') names.append(found->pw_name);
  }
  // The encoded names form a JavaScript array literal inside the rule. With no names it is [],
  // where indexOf gives -1, so the rule grants nothing. Where the condition fails the function
  // returns no result and polkit goes on to its other rules.
  const std::string rule =
      "// Written by orvik: the users allowed to start, stop and restart the network host service.\n"
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == \"orvik-network-host.service\" &&\n"
      "      [\"start\", \"stop\", \"restart\"].indexOf(action.lookup(\"verb\")) >= 0 &&\n"
      "      " + encode(names) + ".indexOf(subject.user) >= 0) {\n"
      "    return polkit.Result.YES;\n"
      "  }\n"
      "});\n";
  try {
    // An error in making the directory is ignored here because publish then fails on the missing
    // directory and reports it.
    std::error_code ignored;
    std::filesystem::create_directories(polkit_rule_path().parent_path(), ignored);
    publish(polkit_rule_path(), rule);
  } catch (const Error&) {
    require(false, "ACCESS_DENIED", "Cannot save service start permissions", errno);
  }
  // The rule is saved first, so a failure to save it leaves the stored user list unchanged.
  protected_json(users_path(), users);
}

// The list is read again on each call, so a changed authorization counts from the next check.
bool service_user(const std::string& sid) { return posix_service_user_allowed(read_users(), sid); }

// The kernel supplies these credentials for a connected Unix socket, so the uid is not something
// the peer states in its messages. The result is plain decimal, "0" for root, the form valid_sid
// accepts.
std::string sid(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  require(::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials,
          "ACCESS_DENIED", "Cannot identify Linux network peer", errno);
  return std::to_string(credentials.uid);
}

std::string caller_sid() { return current_user_text(); }

bool elevated() { return ::geteuid() == 0; }

bool valid_sid(const std::string& sid) {
  // Leading zeros, signs and empty text are refused, so "7" passes and "007" does not; one uid has
  // one spelling.
  static const std::regex pattern("0|[1-9][0-9]{0,9}");
  return std::regex_match(sid, pattern);
}

void system() {
  require(::geteuid() == 0, "ACCESS_DENIED", "The bridge role must be started by Linux Service Control Manager");
}

// The same root test as system(), but with its own error code, which tells the client that local
// approval is needed.
void admin() {
  require(elevated(), "LOCAL_AUTHORIZATION_REQUIRED", "Local administrator approval is required");
}

}  // namespace network_host

std::string network_bridge_posix_caller_sid() { return network_host::caller_sid(); }

}  // namespace orvik
