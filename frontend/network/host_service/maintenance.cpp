// The elevated maintenance of the service (install, update, uninstall): one
// at a time under service-operation.lock, once per user and request id
// through its lifecycle record, rolled back when a step fails.
#include "frontend/network/host_service/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/network/host_service/manager.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {


bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs one recovery step; what it throws becomes an orvik::Error.
void service_checked(const std::function<void()>& step) {
  try {
    step();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& error) {
    throw Error("SERVICE_OPERATION_FAILED", error.what());
  }
}

// The service registration and users as they were before a failed install
// or update.
void rollback(const Json::Value& before, const Json::Value& original_users, const Json::Value& record) {
  const Json::Value now = installed_service();
  if (now["installed"].asBool()) {
    require_idle(false);
    stop_registered_admin();
  }
  for (const Json::Value& entry : record["retired_grants"]) {
    network_host::protected_json(network_host::journal_path(entry["id"].asString()), entry["original"]);
  }
  if (!before["installed"].asBool()) {
    if (present(kUnitPath)) {
      try {
        delete_service();
      } catch (const Error&) {
        throw Error("ACCESS_DENIED", "Cannot remove failed new service registration");
      }
    }
    network_host::protected_json(network_host::users_path(), original_users);
  } else {
    try {
      configure_service(before["binary_command"].asString(), before["start_type"].asUInt());
    } catch (const Error&) {
      throw Error("ACCESS_DENIED", "Cannot restore original service path");
    }
    network_host::set_service_users(original_users);
    if (before["state"].asString() == "running") {
      try {
        start_registered();
      } catch (const Error&) {
        throw Error("ACCESS_DENIED", "Cannot restart original service");
      }
      wait_service(4);
    }
  }
  const Json::Value after = installed_service();
  if (after["installed"].asBool() != before["installed"].asBool()) {
    throw Error("STATE_UNKNOWN", "Service registration recovery is unconfirmed");
  }
  if (before["installed"].asBool() &&
      (after["binary_command"] != before["binary_command"] || after["state"] != before["state"] ||
       after["start_type"] != before["start_type"])) {
    throw Error("STATE_UNKNOWN", "Original service recovery is unconfirmed");
  }
  if (network_host::read_users() != original_users) throw Error("STATE_UNKNOWN", "Service permission recovery is unconfirmed");
}

// Grants of an older build that an update across builds retires: a
// "linux-tap" grant changes nothing on the host when it goes.
void retire_grants(const std::string& request_id, Json::Value& record, const std::filesystem::path& path) {
  DIR* dir = ::opendir(network_host::base().c_str());
  if (dir == nullptr) return;
  std::vector<std::string> ids;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (full_match(name, "bridge-grant-[a-f0-9]{64}\\.json")) ids.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(dir);
  for (const std::string& id : ids) {
    Json::Value grant = network_host::read_record(id);
    if (text_of(member(grant, "state")) == "revoked") continue;
    if (text_of(member(grant, "state")) != "authorized" || text_of(member(grant, "backend")) != "linux-tap") {
      throw Error("NETWORK_IN_USE", "Resolve the original bridge preparation/removal before upgrading");
    }
    record["retired_grants"].append(object({{"id", id}, {"original", grant}}));
    network_host::protected_json(path, record);
    grant["state"] = "revoked";
    grant["service_update_request"] = request_id;
    network_host::protected_json(network_host::journal_path(id), grant);
  }
}

}  // namespace

Json::Value maintenance_request(const std::string& operation, const std::string& request_id,
                                const std::string& owner) {
  return object({{"operation", operation},
                 {"owner_sid", owner},
                 {"request_id", request_id},
                 {"product_version", kProductVersion},
                 {"build_id", build_identity()}});
}

std::string fingerprint(const Json::Value& request) { return digest(encode(request)); }

std::filesystem::path lifecycle_result(const Json::Value& request) {
  const std::string key = text_of(member(request, "owner_sid")) + "/" + text_of(member(request, "request_id"));
  return network_host::base() / ("service-request-" + digest(key) + ".json");
}

Json::Value read_lifecycle_result(const Json::Value& request) {
  const std::filesystem::path path = lifecycle_result(request);
  if (!present(path)) throw Error("REQUEST_NOT_FOUND", "No result for this service request");
  network_host::validate_base(false);
  network_host::protect_path(path, false);
  return read_json(path);
}

Json::Value maintenance(const Json::Value& request) {
  network_host::admin();
  const std::string operation = text_of(member(request, "operation"));
  if (operation != "install" && operation != "update" && operation != "uninstall") {
    throw Error("INVALID_ARGUMENT", "Invalid service maintenance operation");
  }
  if (text_of(member(request, "product_version")) != kProductVersion ||
      text_of(member(request, "build_id")) != build_identity() ||
      !network_host::valid_sid(text_of(member(request, "owner_sid"))) ||
      !full_match(text_of(member(request, "request_id")), "[a-zA-Z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Invalid service maintenance request");
  }
  network_host::validate_base(true);
  const std::filesystem::path lock_path = network_host::base() / "service-operation.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) ::close(lock);
    throw Error("SERVICE_BUSY", "Another service operation is active");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  network_host::protect_path(lock_path, false);

  const std::filesystem::path path = lifecycle_result(request);
  const std::string print = fingerprint(request);
  if (present(path)) {
    const Json::Value record = read_lifecycle_result(request);
    if (text_of(member(record, "fingerprint")) != print) {
      throw Error("IDEMPOTENCY_CONFLICT", "Request ID belongs to a different service operation");
    }
    const std::string done = text_of(member(record, "state"));
    if (done != "completed" && done != "failed") {
      throw Error("STATE_UNKNOWN", "Original service operation is unresolved; inspect it before retrying");
    }
    return record["result"];
  }
  const Json::Value before = installed_service();
  const Json::Value original_users = network_host::read_users();
  Json::Value record = object({{"request", request},
                               {"fingerprint", print},
                               {"state", "applying"},
                               {"started_at", timestamp()},
                               {"before", before},
                               {"original_users", original_users},
                               {"retired_grants", Json::Value(Json::arrayValue)},
                               {"retired_adapter_policies", Json::Value(Json::arrayValue)}});
  network_host::protected_json(path, record);

  bool service_changed = false;
  bool users_changed = false;
  Json::Value result;
  try {
    if (operation == "uninstall") {
      if (before["installed"].asBool()) {
        require_idle(true);
        stop_registered_admin();
        service_changed = true;
        require_idle(true);
        delete_service();
        network_host::protected_json(network_host::users_path(), object({{"schema_version", 1}, {"users", Json::Value(Json::arrayValue)}}));
      }
    } else {
      if (operation == "update" && !before["installed"].asBool()) {
        throw Error("SERVICE_INSTALL_REQUIRED", "Install the service before updating it");
      }
      if (operation == "install" && before["installed"].asBool()) require_matching_service(before, false);
      const std::filesystem::path copy = install_self();
      if (before["installed"].asBool() && !before["version_match"].asBool()) {
        require_idle(false);
        stop_registered_admin();
        service_changed = true;
        require_idle(false);
        retire_grants(request["request_id"].asString(), record, path);
      }
      if (!before["installed"].asBool() || before["state"].asString() == "stopped") service_changed = true;
      start_service(copy);
      Json::Value users = original_users;
      if (!posix_service_user_allowed(users, request["owner_sid"].asString())) users["users"].append(request["owner_sid"]);
      users_changed = true;
      network_host::set_service_users(users);
      const Json::Value running = network_bridge_role_status();
      if (text_of(member(running, "product_version")) != kProductVersion ||
          text_of(member(running, "build_id")) != build_identity()) {
        throw Error("SERVICE_VERSION_MISMATCH", "Updated service identity differs");
      }
    }
    Json::Value data = installed_service();
    if (operation == "uninstall" && data["installed"].asBool()) {
      throw Error("STATE_UNKNOWN", "Service deletion is still pending");
    }
    data["operation"] = operation;
    data["request_id"] = request["request_id"];
    data["user_data_preserved"] = true;
    data["shared_driver_preserved"] = true;
    data["bindings_require_refresh"] = operation == "update" && !before["version_match"].asBool();
    result = success(data, "", "completed");
  } catch (const std::exception& thrown) {
    const Error* known = dynamic_cast<const Error*>(&thrown);
    Error error = known != nullptr ? *known : Error("SERVICE_OPERATION_FAILED", thrown.what());
    const bool attempted = service_changed || users_changed;
    Json::Value recovery = object({{"attempted", attempted}, {"confirmed", !attempted}});
    auto attempt = [&](const std::function<void()>& step) {
      try {
        service_checked(step);
        recovery["confirmed"] = true;
      } catch (const Error& failed) {
        recovery["confirmed"] = false;
        recovery["error"] = failure(failed, "")["error"];
      }
    };
    if (service_changed && operation == "uninstall") {
      recovery["confirmed"] = false;
      recovery["instruction"] = "Inspect the original request and service status; do not repeat uninstall blindly";
    } else if (service_changed) {
      attempt([&] { rollback(before, original_users, record); });
    } else if (users_changed) {
      attempt([&] { network_host::set_service_users(original_users); });
    }
    Json::Value details = error.details.isObject() ? error.details : Json::Value(Json::objectValue);
    details["recovery"] = recovery;
    result = failure(Error(error.code, error.what(), details), "");
  }
  record["state"] = result["ok"].asBool() ? "completed" : "failed";
  record["finished_at"] = timestamp();
  record["result"] = result;
  network_host::protected_json(path, record);
  return result;
}

}  // namespace orvik::host_service

namespace orvik {

Json::Value network_service_elevated(const Json::Value& request) {
  using namespace host_service;
  try {
    return maintenance(request);
  } catch (const Error& error) {
    return failure(error, "");
  }
}

int network_service_role(const Json::Value& request) {
  using namespace host_service;
  Json::Value result;
  try {
    // Under pkexec the owner is the user who asked, never a field the
    // request carries: a request naming another user is refused.
    const char* asked_by = std::getenv("PKEXEC_UID");
    if (asked_by != nullptr && text_of(member(request, "owner_sid")) != std::string(asked_by)) {
      throw Error("INVALID_ARGUMENT", "Invalid service maintenance request");
    }
    if (asked_by == nullptr && text_of(member(request, "owner_sid")) != network_host::caller_sid()) {
      throw Error("INVALID_ARGUMENT", "Invalid service maintenance request");
    }
    result = network_service_elevated(request);
  } catch (const Error& error) {
    result = failure(error, "");
  }
  std::cout << encode(result) << "\n" << std::flush;
  return result["ok"].asBool() ? 0 : 2;
}

}  // namespace orvik
