// The node's side of uploading one of its machines: the argument check both
// ends apply, the upload plan as a peer may see it, and the public form of a
// finished upload.
#include "frontend/node/vm_push.h"

#include <set>
#include <string>
#include <vector>

#include "frontend/cloud/push/push.h"
#include "frontend/image/image_paths.h"
#include "frontend/node/control_files.h"
#include "frontend/node/vm.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

// Checks upload arguments, prepares the upload plan shown to a peer, and reduces a finished upload
// to its public members. The plan request is checked for shape, arguments and grant before its
// target is resolved. Planning then runs under a time budget, and the result leaves through a
// projection that drops host paths. The validators share the patterns below and report through two
// fixed errors, one for bad arguments and one for a bad upload result.
bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

const char* const kDevice = "[A-Za-z0-9_-]{1,100}";
// One to 63 characters, beginning and ending with a letter or digit: `lab` and `debian-12` match,
// `lab-` does not.
const char* const kName = "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?";
const char* const kLabel = "[A-Za-z0-9][A-Za-z0-9._-]{0,63}";

[[noreturn]] void arguments_refused() {
  throw Error("INVALID_ARGUMENT",
              "Use a repository, optional version and explicit device IDs; node upload never accepts host paths");
}

[[noreturn]] void projection_refused() {
  throw Error("NODE_LOCAL_PROTOCOL_ERROR", "Original Cloud upload result differs from its public contract");
}

std::vector<std::string> devices(const Json::Value& list) {
  std::vector<std::string> out;
  for (const Json::Value& id : list) out.push_back(id.asString());
  return out;
}

// The type test comes first because `asUInt64` throws on a negative number; zero passes it and is
// refused by the comparison.
bool positive_u64(const Json::Value& value) { return value.isUInt64() && value.asUInt64() > 0; }

}  // namespace

void validate_node_cloud_push_arguments(const Json::Value& arguments) {
  // The member check runs first, so the lookups after it meet a complete object. An empty version
  // skips the label pattern, which needs at least one character.
  if (!node_exact_members(arguments,
                          {"repository", "version", "include_devices", "eject_devices", "template_init_device"}) ||
      !text(arguments["repository"], (std::string("(?:official://)?") + kName).c_str()) ||
      !arguments["version"].isString() ||
      (!arguments["version"].asString().empty() && !text(arguments["version"], kLabel))) {
    arguments_refused();
  }
  // Shared by both lists, so an id may appear once across the two: `cd0` included and also ejected
  // is refused.
  std::set<std::string> seen;
  for (const char* name : {"include_devices", "eject_devices"}) {
    const Json::Value& list = arguments[name];
    // The limit holds for each list separately, so the two together may name up to 24 devices.
    if (!list.isArray() || list.size() > 12) arguments_refused();
    for (const Json::Value& id : list) {
      if (!text(id, kDevice) || !seen.insert(id.asString()).second) arguments_refused();
    }
  }
  const Json::Value& init = arguments["template_init_device"];
  // An empty string means no template device. A named one must be absent from both lists, so this
  // has to follow the loop that fills `seen`.
  if (!init.isString() ||
      (!init.asString().empty() && (!text(init, kDevice) || seen.count(init.asString())))) {
    arguments_refused();
  }
}

Json::Value node_cloud_push_plan_projection(const Json::Value& plan) {
  Json::Value out = plan;
  for (const char* list : {"included_assets", "excluded_assets", "required_actions"}) {
    // Looking up a name in a value that is neither an object nor null throws in JsonCpp, so the
    // object test must stay in front.
    if (!out.isObject() || !out[list].isArray()) continue;
    for (Json::Value& element : out[list]) {
      if (element.isObject()) element.removeMember("local_path");
    }
  }
  return out;
}

Json::Value node_cloud_push_projection(const Json::Value& result) {
  Json::Value out(Json::objectValue);
  if (result.isObject()) {
    // The names of both public forms together. A result that mixes the forms keeps its extra
    // members here and is then refused by the validation below.
    for (const char* name : {"repository", "repository_id", "version_id", "label", "manifest_sha256", "task_id",
                             "object_count", "stored_bytes", "system", "draft_id", "version_label", "guest_arch",
                             "published"}) {
      // Copying an absent member would store a null under its name and break the exact member
      // check.
      if (result.isMember(name)) out[name] = result[name];
    }
  }
  validate_node_cloud_push_projection(out);
  return out;
}

void validate_node_cloud_push_projection(const Json::Value& p) {
  if (!p.isObject() || encode(p).size() > 2048) projection_refused();
  // This one member chooses the form: a draft has ten members, a private version eight, five of
  // them common to both.
  const bool draft = p.isMember("draft_id");
  const bool shaped = draft ? node_exact_members(p, {"version_id", "task_id", "manifest_sha256", "object_count",
                                                     "stored_bytes", "draft_id", "system", "version_label",
                                                     "guest_arch", "published"})
                            : node_exact_members(p, {"version_id", "task_id", "manifest_sha256", "object_count",
                                                     "stored_bytes", "repository", "repository_id", "label"});
  if (!shaped || !text(p["version_id"], "ver_[0-9a-f]{32}") || !text(p["task_id"], "task_[0-9a-f]{32}") ||
      !text(p["manifest_sha256"], "[0-9a-f]{64}") || !positive_u64(p["object_count"]) ||
      !positive_u64(p["stored_bytes"])) {
    projection_refused();
  }
  if (draft) {
    // Compared as a JSON value, so null or 0 is refused as well as true.
    if (p["published"] != Json::Value(false) || !text(p["draft_id"], "draft_[0-9a-f]{32}") ||
        !text(p["system"], kName) || !text(p["version_label"], kLabel) ||
        !text(p["guest_arch"], "x86_64|aarch64|i386")) {
      projection_refused();
    }
  } else if (!text(p["repository"], kName) || !text(p["repository_id"], "repo_[0-9a-f]{32}") ||
             !text(p["label"], kLabel)) {
    projection_refused();
  }
}

Json::Value node_cloud_push_local_plan(Store& store, const std::string& vm_id, const Json::Value& arguments) {
  // Checked again here because the function is also callable on its own, and the string
  // conversions below would turn a number into text.
  validate_node_cloud_push_arguments(arguments);
  return cloud_push_plan(store, vm_id, arguments["repository"].asString(), arguments["version"].asString(),
                         devices(arguments["include_devices"]), devices(arguments["eject_devices"]),
                         arguments["template_init_device"].asString());
}

Json::Value node_vm_push_plan(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway) {
  if (!node_exact_members(request, {"schema_version", "operation", "request_id", "target", "arguments"}) ||
      request["schema_version"] != 1 || request["operation"] != "cloud-push-plan" ||
      !text(request["request_id"], "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Use an exact node upload preflight");
  }
  const Json::Value& arguments = request["arguments"];
  validate_node_cloud_push_arguments(arguments);
  if (admission.channel["claim"]["action"] != "configure") {
    throw Error("NODE_PERMISSION_DENIED", "Uploading a VM requires its node directory manager grant");
  }
  const NodeVmTarget resolved = node_resolve_vm_target(admission, request["target"], gateway);
  Store store(resolved.root, false);
  Json::Value plan;
  {
    // Planning reads the machine's media: it stops after 15 s, and every
    // budget check on the way re-checks that the channel is still current.
    const ImageOperationScope budget(15000, [admission, gateway] { node_channel_current(admission, gateway, 5000); });
    plan = node_cloud_push_local_plan(store, resolved.target["vm_id"].asString(), arguments);
  }
  // Covers the time since the last budget check: if the channel has lapsed by now, this throws and
  // the plan is not returned.
  node_channel_current(admission, gateway, 5000);
  return object({{"target", resolved.target}, {"plan", node_cloud_push_plan_projection(plan)}});
}

}  // namespace orvik
