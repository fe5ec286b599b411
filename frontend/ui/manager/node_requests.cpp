// The read side of node journals: an earlier operation's record, the check
// of an earlier machine or image-cache task, and the pages of the user's
// earlier tasks.
#include <regex>

#include "frontend/node/images.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/manager/node_services.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/text/text.h"

namespace orvik {
namespace manager_node {

namespace {

constexpr const char* kAuthorityPath = "/nodes/authority";

[[noreturn]] void fail(const char* code, const char* message) { throw Error(code, message); }

// True when `reference` is `prefix` followed by a request id.
bool under(const std::string& reference, const std::string& prefix) {
  static const std::regex request_id("[A-Za-z0-9_-]{1,100}");
  return reference.size() > prefix.size() && reference.compare(0, prefix.size(), prefix) == 0 &&
         std::regex_match(reference.substr(prefix.size()), request_id);
}

Json::Value authority_read(const CloudCall& cloud, const std::string& prefix) {
  return cloud("GET", kAuthorityPath, Json::Value(), prefix + uuid(), 5000);
}

CloudCall checked_gateway(Clock::time_point deadline, const Json::Value& given, const std::string& prefix,
                          const char* no_login, const Services& s) {
  CloudCall cloud = gateway(deadline, given, s);
  if (authority(authority_read(cloud, prefix)) != given) fail("NODE_AUTHORITY_CHANGED", no_login);
  return cloud;
}

Json::Value owner_of(const Json::Value& authority) {
  Json::Value owner(Json::objectValue);
  owner["app_id"] = authority["app_id"];
  owner["owner_id"] = authority["owner_id"];
  return owner;
}

// Runs one local history update; its failure becomes the warning.
template <typename F>
bool update(std::string& warning, F&& f) {
  try {
    f();
    return true;
  } catch (const Error& e) {
    warning = e.code;
  } catch (...) {
    warning = "NODE_CLIENT_HISTORY_UNAVAILABLE";
  }
  return false;
}

Json::Value check_result(const Json::Value& receipt, const std::string& warning) {
  Json::Value result(Json::objectValue);
  result["receipt"] = receipt;
  result["local_cache_warning"] = warning;
  return result;
}

// A history page is an object; anything else is a damaged history.
Json::Value checked_page(Json::Value page) {
  if (!page.isObject()) fail("NODE_CLIENT_HISTORY_INVALID", "Preserve the invalid task history page");
  return page;
}

bool page_complete(const Json::Value& page) { return page.isObject() && page["complete"] == Json::Value(true); }

std::string page_cursor(const Json::Value& page) {
  return page.isObject() && page["next_cursor"].isString() ? page["next_cursor"].asString() : "";
}

bool page_has_entries(const Json::Value& page) {
  return page.isObject() && page["entries"].isArray() && !page["entries"].empty();
}

}  // namespace

Json::Value request(const Json::Value& binding, const Json::Value& given, const std::string& reference,
                    const Services& s) {
  validate_vm_target_binding(binding);
  const std::string prefix =
      binding["node_id"].asString() + "/" + binding["root_id"].asString() + "/vm/";
  if (!under(reference, prefix)) {
    fail("INVALID_ARGUMENT", "Read the original task in the selected node directory");
  }
  const Clock::time_point deadline = s.now() + std::chrono::seconds(60);
  const CloudCall cloud = checked_gateway(deadline, given, "manager-read-authority-",
                                          "Select the original task under the current normal login", s);
  Json::Value record = s.read(reference, left(deadline, s), cloud, s.connector);
  if (!record.isObject() || !same_value(record["target"], binding)) {
    fail("REQUEST_CONFLICT", "The original task belongs to a different complete VM target");
  }
  authority_read(cloud, "manager-read-authority-");
  return record;
}

Json::Value task_check(const Json::Value& target, const Json::Value& given, const std::string& reference,
                       const Services& s) {
  std::string warning;
  if (!(target.isObject() && target["schema"] == Json::Value("orvik-node-image-location/1"))) {
    const Json::Value record = request(target, given, reference, s);
    const Json::Value owner = owner_of(given);
    if (update(warning, [&] { s.client_observe(owner, reference, record); })) {
      update(warning, [&] { s.settings_observe(owner, record); });
    }
    return check_result(record, warning);
  }
  validate_node_image_location(target);
  const std::string prefix = target["node_id"].asString() + "/" + target["root_id"].asString() + "/cache/";
  if (!under(reference, prefix)) fail("INVALID_ARGUMENT", "Use the selected original cache request");
  const Clock::time_point deadline = s.now() + std::chrono::seconds(60);
  const CloudCall cloud = checked_gateway(deadline, given, "manager-cache-authority-",
                                          "Refresh original cache tasks under the current login", s);
  const Json::Value receipt = s.cache_read(reference, left(deadline, s));
  s.cache_validate(receipt, reference, "");
  authority_read(cloud, "manager-cache-authority-");
  const Json::Value owner = owner_of(given);
  update(warning, [&] { s.cache_observe(owner, reference, receipt); });
  return check_result(receipt, warning);
}

Json::Value tasks(const std::string& cursor, const Services& s) {
  const Clock::time_point deadline = s.now() + std::chrono::seconds(15);
  const CloudCall cloud = gateway(deadline, Json::Value(), s);
  const Json::Value current = authority(authority_read(cloud, "manager-tasks-authority-"));
  const Json::Value owner = owner_of(current);
  enum class Source { client, native, cache } source;
  std::string rest;
  const auto starts = [&](const char* prefix) {
    const std::string p = prefix;
    if (cursor.compare(0, p.size(), p) != 0) return false;
    rest = cursor.substr(p.size());
    return true;
  };
  if (cursor.empty() || starts("client/")) {
    source = Source::client;
  } else if (starts("native/")) {
    source = Source::native;
  } else if (starts("cache/")) {
    source = Source::cache;
  } else {
    fail("INVALID_ARGUMENT", "Use the original node task page cursor");
  }
  Json::Value page;
  if (source == Source::client) {
    page = checked_page(s.client_history(owner, rest, left(deadline, s)));
    if (!page_complete(page)) {
      page["next_cursor"] = "client/" + page_cursor(page);
      page["complete"] = false;
    } else if (page_has_entries(page)) {
      page["next_cursor"] = "native/";
      page["complete"] = false;
    } else {
      source = Source::native;
      rest.clear();
    }
  }
  if (source == Source::native) {
    page = checked_page(s.settings_history(owner, rest, left(deadline, s)));
    if (!page_complete(page)) {
      page["next_cursor"] = "native/" + page_cursor(page);
      page["complete"] = false;
    } else {
      page["next_cursor"] = "cache/";
      page["complete"] = false;
    }
  } else if (source == Source::cache) {
    page = checked_page(s.cache_history(owner, rest, left(deadline, s)));
    if (!page_complete(page)) {
      page["next_cursor"] = "cache/" + page_cursor(page);
      page["complete"] = false;
    }
  }
  if (authority(authority_read(cloud, "manager-tasks-authority-")) != current) {
    fail("NODE_AUTHORITY_CHANGED", "Normal account changed while listing original tasks");
  }
  page["authority"] = current;
  return page;
}

}  // namespace manager_node

Json::Value normal_manager_node_request(const Json::Value& binding, const Json::Value& authority,
                                        const std::string& reference) {
  return manager_node::request(binding, authority, reference, manager_node::normal());
}

Json::Value normal_manager_node_task_check(const Json::Value& target, const Json::Value& authority,
                                           const std::string& reference) {
  return manager_node::task_check(target, authority, reference, manager_node::normal());
}

Json::Value normal_manager_node_tasks(const std::string& cursor) {
  return manager_node::tasks(cursor, manager_node::normal());
}

void ManagerNodeSettings::show_result(const native_list::Form& form, const Json::Value& result) {
  network_ui::Field document;
  document.key = "document";
  document.label = ui::text("details");
  document.value = network_ui::json_text(result);
  document.read_only = true;
  document.multiline = true;
  form(ui::text("original_request"), {document}, native_list::Submit(), true, "");
}

}  // namespace orvik
