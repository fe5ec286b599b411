// Hardware changes of this node's machines for other computers: the typed
// plan that turns one change into the local command line, its canonical
// signature (what the local command's request journal fingerprints), the
// settlement of an interrupted change from that journal, and the settings
// resources a remote editor offers its choices from.
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik {

// The local command of one hardware change: its words (the machine id among
// them), its options by name without the dashes ("true" for the flags
// allow-lan, readonly and writable), and the document the command reads in
// place of its --file (null when it reads none). Never a host path.
struct NodeVmHardwarePlan {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  Json::Value document;
};

// The plan of `operation` on the machine of the binding `target`; the
// binding's and the arguments' own errors pass through, INVALID_ARGUMENT
// "Not a typed hardware operation" for any other operation.
NodeVmHardwarePlan node_vm_hardware_plan(const std::string& operation, const Json::Value& target,
                                         const Json::Value& arguments);
// The canonical form of a plan, the same array the local command digests
// into its request fingerprint.
Json::Value node_vm_hardware_signature(const NodeVmHardwarePlan& plan);
// The plan as command-line arguments: the words, then each option in name
// order as "--name" and its value as the next argument (a flag alone). A
// value is always an argument of its own, so no value ever becomes an option.
std::vector<std::string> node_vm_hardware_line(const NodeVmHardwarePlan& plan);

// True when `arguments` is an exact NIC or forwarding document for the
// network operation `operation` ("nic-add" .. "forward-remove").
bool node_vm_network_document(const std::string& operation, const Json::Value& arguments);

// Settles an "attempted" or "unknown" hardware task from the request
// journal of the local command it ran (only evidence the data root holds);
// leaves it as it is without proof and throws NODE_TASK_HISTORY_INVALID when
// that journal contradicts the task. Changes the record in memory only.
void node_vm_reconcile_hardware(Json::Value& task);

// The read-only "settings-resources" answer ("orvik-node-vm-resources/1")
// and the check both ends apply to it.
Json::Value node_vm_resources(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway);
void validate_node_vm_resources(const Json::Value& response, const Json::Value& binding,
                                const std::string& request_id);

}  // namespace orvik
