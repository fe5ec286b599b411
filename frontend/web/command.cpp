// The `web` and `media-catalog` commands, and the product facts a signed-out
// browser may read.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "frontend/cli/identity.h"
#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/machine.h"
#include "frontend/store/roots.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"


namespace orvik {
namespace {

using namespace std::chrono_literals;

// The callers run under the settings lock that web_command takes, which keeps two commands from
// overwriting each other's changes.
void save_settings(const Json::Value& value) { save_json(web::home() / "settings.json", value); }

// Whether the service runs is read off its lock: if the lock cannot be had, a process is holding
// it.
bool service_running() { return !lock_available(web::home() / "service.lock"); }

std::uintmax_t log_size(const std::filesystem::path& log) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(log, ignored);
  // A log that does not exist yet counts as empty, so reading later starts at its beginning.
  return ignored ? 0 : size;
}

// What a service that ended while it started wrote into its log after
// `offset`: its own lines start with "Web: ", and the last one written is
// the cause of its end ("bind ADDRESS: Address already in use").
std::string logged_reason(const std::filesystem::path& log, std::uintmax_t offset) {
  std::string reason;
  if (FILE* f = std::fopen(log.c_str(), "rb")) {
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0) {
      char line[1024];
      // A line longer than 1023 bytes arrives in pieces. The later pieces normally lack the
      // prefix, so a long reason is cut short. Each matching line replaces the one before it, and
      // with none the result stays empty.
      while (std::fgets(line, sizeof line, f)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.rfind("Web: ", 0) == 0) reason = text.substr(5);
      }
    }
    std::fclose(f);
  }
  return reason;
}

// Saves the new settings, starts the service as a detached child and polls its status until that
// very child is listening. It returns the status with the password added, or throws if the child
// ends, the time runs out or another process answers.
Json::Value enable(Json::Value current, const Json::Value& arguments) {
  const Json::Value& scope_value = member(arguments, "scope");
  const std::string scope = scope_value.isNull() ? "local" : text_of(scope_value);
  const Json::Value& port_value = member(arguments, "port");
  // A missing port means 9443. A value of the wrong type, such as the string "9443", becomes 0 and
  // fails the range check below.
  const std::uint64_t port = port_value.isNull() ? 9443 : (port_value.isUInt64() ? port_value.asUInt64() : 0);
  if ((scope != "local" && scope != "lan") || port < 1024 || port > 65535) {
    throw Error("INVALID_ARGUMENT", "Web scope must be local or lan, port 1024..65535");
  }
  Json::Value running = web::status();
  // Enabling twice with the same scope and port is harmless and returns the current status,
  // without the password. A different scope or port is refused, as a running service is not
  // changed in place.
  if (member(running, "enabled").asBool()) {
    const Json::Value& seen = member(running, "port");
    if (text_of(member(running, "scope")) != scope || !seen.isUInt64() || seen.asUInt64() != port) {
      throw Error("OPERATION_BUSY", "Disable Web access before changing its scope or port");
    }
    return running;
  }
  roots_command("list", "", false);
  // Kept for the conflict branch at the end, which puts these settings back.
  const Json::Value saved = current;
  const Json::Value& stored = member(current, "password_protected");
  // A stored password is used again, so disabling and enabling does not change it. A new one is
  // made only when none has been stored.
  std::string password = stored.isString() ? web::unprotect(stored.asString()) : web::token();
  current["password_protected"] = web::protect(password);
  current["scope"] = scope;
  current["port"] = static_cast<Json::UInt64>(port);
  current["enabled"] = true;
  save_settings(current);
  web::certificate(web::addresses());

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::filesystem::path log = web::home() / "service.log";
  // Measured before the child starts, so logged_reason skips the lines of earlier runs and cannot
  // report an old failure.
  const std::uintmax_t offset = log_size(log);
  Child child({"__web"}, log, /*detached=*/true);
  for (;;) {
    // The child is left running at this point, so it may still come up; that is why the error
    // calls the outcome unknown and not failed.
    if (std::chrono::steady_clock::now() > deadline) {
      throw Error("OUTCOME_UNKNOWN", "Web service startup timed out; query web status");
    }
    if (!child.alive()) {
      Json::Value details = object({{"log", log.string()}});
      const std::string reason = logged_reason(log, offset);
      if (!reason.empty()) details["reason"] = reason;
      throw Error("WEB_UNAVAILABLE", "Web service exited; inspect its log", details);
    }
    Json::Value seen = web::status();
    if (text_of(member(seen, "state")) != "listening") {
      // With 50 ms between looks and a limit of 20 s, this makes at most about 400 rounds.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const Json::Value& pid = member(seen, "pid");
    const Json::Value& seen_port = member(seen, "port");
    // A listening service proves nothing by itself, since another process may have answered. The
    // process id, port and scope must all be those of this start before the password is handed
    // out.
    if (pid.isUInt64() && pid.asUInt64() == static_cast<std::uint64_t>(child.process_id()) && seen_port.isUInt64() &&
        seen_port.asUInt64() == port && text_of(member(seen, "scope")) == scope) {
      seen["password"] = password;
      return seen;
    }
    // Stops our own child and restores the earlier settings, while the process that answered is
    // left alone.
    if (child.alive()) child.terminate();
    save_settings(saved);
    throw Error("WEB_RUNTIME_CONFLICT",
                "Another Web process answered the startup check; its listener was not accepted or stopped",
                object({{"expected_pid", static_cast<Json::UInt64>(child.process_id())},
                        {"observed_pid", pid},
                        {"requested_port", static_cast<Json::UInt64>(port)},
                        {"observed_port", seen_port}}));
  }
}

// Asks a running service to stop, waits until its lock is free and only then stores the disabled
// state. If the wait times out, the settings stay as they were. With no service running it goes
// straight to the saving.
Json::Value disable(Json::Value current) {
  const std::filesystem::path lock = web::home() / "service.lock";
  if (service_running()) rpc(web::pipe_name(), object({{"op", "stop"}}), 15000);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!lock_available(lock)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw Error("OUTCOME_UNKNOWN", "Web stop requested; service has not exited yet");
    }
    std::this_thread::sleep_for(50ms);
  }
  current["enabled"] = false;
  save_settings(current);
  return web::status();
}

}  // namespace

Json::Value web_command(const std::string& sub, const Json::Value& arguments) {
  // Answered before the lock is taken, so a status query does not wait behind an enable that may
  // hold it for 20 seconds or more.
  if (sub == "status") return web::status();
  // Held until the function returns, and the settings are read only after it is taken, so reading,
  // changing and saving form one step against other commands.
  FileLock hold(web::home() / "settings.lock", /*wait=*/true);
  Json::Value current = web::settings();
  if (sub == "enable") return enable(current, arguments);
  if (sub == "disable") return disable(current);
  if (sub == "password.show" || sub == "password.reset") {
    const Json::Value& stored = member(current, "password_protected");
    if (!stored.isString()) throw Error("NOT_FOUND", "Enable Web access first");
    if (sub == "password.show") return object({{"password", web::unprotect(stored.asString())}});
    const std::string password = web::token();
    current["password_protected"] = web::protect(password);
    // The new password is stored before a running service is told to reset. If that call fails,
    // the command throws although the password has already changed.
    save_settings(current);
    if (service_running()) rpc(web::pipe_name(), object({{"op", "reset"}}), 15000);
    return object({{"password", password}, {"sessions_invalidated", true}});
  }
  throw Error("INVALID_ARGUMENT", "Use web status/enable/disable/password show/password reset");
}

namespace web {

Json::Value catalog_media() {
  const std::filesystem::path path = home() / "media.json";
  // Without a file the catalog is an empty list. Existing content is returned as read, whatever
  // its type, so callers check for an array themselves.
  if (!entry_exists(path)) return Json::Value(Json::arrayValue);
  return read_json(path);
}

}  // namespace web

Json::Value web_media_command(const std::string& action, const Json::Value& arguments) {
  // Covers reading, changing and saving, so two registrations at the same time cannot lose one
  // another's entry.
  FileLock hold(web::home() / "media.lock", /*wait=*/true);
  Json::Value catalog = web::catalog_media();
  if (action == "list") return catalog;
  if (action != "register" && action != "unregister") {
    throw Error("INVALID_ARGUMENT", "Use media-catalog list/register/unregister");
  }
  if (!catalog.isArray()) throw Error("INVALID_STATE", "Media catalog is not a list");
  if (action == "register") {
    const std::string given = text_of(member(arguments, "path"));
    std::filesystem::path path;
    std::error_code ec;
    if (!given.empty()) path = std::filesystem::weakly_canonical(std::filesystem::absolute(given, ec), ec);
    // weakly_canonical also accepts a path that does not exist, so this test is what refuses
    // missing files, and directories with them.
    if (given.empty() || ec || !std::filesystem::is_regular_file(path, ec)) {
      throw Error("NOT_FOUND", "Media file not found");
    }
    const std::string format = text_of(member(arguments, "format"));
    // The format must be stated by the caller; it is not inferred from the file's name.
    if (format != "raw" && format != "qcow2") throw Error("INVALID_ARGUMENT", "Explicit raw or qcow2 format required");
    // What a browser may later attach is judged as an attachment would be:
    // an entry the attachment refuses would only fail there.
    check_image_file(path, format);
    // Only an explicit true grants writable use; anything else is stored as false.
    const bool writable = member(arguments, "writable").isBool() && member(arguments, "writable").asBool();
    if (writable) check_writable_image(path);
    // The entry stores the resolved path, not the one given. Each registration gets a new id, so
    // registering the same file twice makes two entries.
    Json::Value entry = object({{"id", "media-" + uuid()},
                                {"name", utf8(path.filename())},
                                {"path", utf8(path)},
                                {"format", format},
                                {"writable", writable}});
    catalog.append(entry);
    save_json(web::home() / "media.json", catalog);
    return entry;
  }
  const std::string id = text_of(member(arguments, "id"));
  // The catalog is rebuilt from the entries with another id. If none matched, the throw below
  // comes before the save and the stored catalog stays untouched.
  Json::Value kept(Json::arrayValue);
  bool found = false;
  for (const Json::Value& entry : catalog) {
    if (text_of(member(entry, "id")) == id) {
      found = true;
    } else {
      kept.append(entry);
    }
  }
  if (!found) throw Error("NOT_FOUND", "Media registration not found");
  save_json(web::home() / "media.json", kept);
  return object({{"unregistered", true}, {"file_preserved", true}});
}


}  // namespace orvik
