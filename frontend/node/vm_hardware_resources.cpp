// The settings resources of one of this node's machines for a remote
// editor: the node's read-only answer and the check both ends apply to it.
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/resources.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

// Gives a wrong member set in the request and nearly every mismatch in the answer the same code
// and text, so a caller cannot tell from the error which field differed.
[[noreturn]] void contract() {
  throw Error("NODE_PROTOCOL_ERROR", "Remote VM description differs from its typed target and configuration contract");
}

// JsonCpp keeps signed and unsigned integers as separate types, so both are accepted here. 0 and
// -1 fail, and so do text, reals and booleans.
bool positive_u64(const Json::Value& value) {
  return value.type() == Json::uintValue ? value.asUInt64() > 0
                                         : value.type() == Json::intValue && value.asInt64() > 0;
}

}  // namespace

Json::Value node_vm_resources(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway) {
  // A wrong member set is a protocol error. The right members with a wrong value, such as
  // operation "show", give INVALID_ARGUMENT below.
  if (!node_exact_members(request, {"schema_version", "operation", "request_id", "target"})) contract();
  if (request["schema_version"] != 1 || request["schema_version"].type() == Json::realValue ||
      request["operation"] != "settings-resources" ||
      !node_text_matches(request["request_id"], "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Use the exact read-only settings resource request");
  }
  validate_node_channel_admission(admission);
  // Checked before the target is resolved and the store opened, so a "start" grant is refused
  // without reading the machine.
  if (admission.channel["claim"]["action"] != "show") {
    throw Error("NODE_PERMISSION_DENIED", "Resources require the current root show grant");
  }
  const NodeVmTarget resolved = node_resolve_vm_target(admission, request["target"], gateway);
  const Store store(resolved.root, false);
  const Json::Value resources = node_vm_local_resources(store, resolved.config, resolved.target);
  // Runs after the read and before the answer is built, so an admission refused at this point gets
  // no resources.
  node_channel_current(admission, gateway, 5000);
  const Json::Value response =
      object({{"schema", "orvik-node-vm-resources/1"},
              {"request_id", request["request_id"]},
              {"target", resolved.target},
              {"node_revision", admission.channel["claim"]["node_revision"]},
              {"observed_at", timestamp()},
              {"resources", resources},
              {"permissions", object({{"action", "show"}, {"scope", "current-node-root-grant"}})}});
  // The sender runs the receiver's check on its own answer, so a malformed one throws here and is
  // not returned.
  validate_node_vm_resources(response, resolved.target, request["request_id"].asString());
  return response;
}

void validate_node_vm_resources(const Json::Value& response, const Json::Value& binding,
                                const std::string& request_id) {
  // The target is compared as encoded text, because JsonCpp's own equality treats a signed 1 and
  // an unsigned 1 as different. Permissions must equal the whole object, so a wider action or an
  // added member is refused. The size limit covers the entire answer, not the resources alone.
  if (!node_exact_members(response, {"schema", "request_id", "target", "node_revision", "observed_at", "resources",
                                     "permissions"}) ||
      encode(response).size() > 163840 || response["schema"] != "orvik-node-vm-resources/1" ||
      response["request_id"] != Json::Value(request_id) || encode(response["target"]) != encode(binding) ||
      !positive_u64(response["node_revision"]) ||
      response["permissions"] != object({{"action", "show"}, {"scope", "current-node-root-grant"}})) {
    contract();
  }
  node_protocol_time_ms(response["observed_at"]);
  validate_node_vm_resources_projection(response["resources"], binding);
}

}  // namespace orvik
