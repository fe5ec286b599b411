// What commands killed half way leave in a data root, and its removal by the
// next command that writes in the same place. Only what a dead process left
// is taken: every check runs under the lock that a live writer would hold.
#pragma once

#include <string>
#include <vector>

namespace orvik {

class Store;

namespace commands {

// Removes the machine directories ("vms"/vm-<32 hex>) that creations left
// without "config.json" when they died or failed, with the retained disk
// records made for them. The caller holds the data root's "operations.lock",
// under which every creation makes its directory and writes its
// configuration; a directory whose "operation.lock" is held is left alone,
// and so is one whose disk records cannot be changed now (media lock busy).
void remove_abandoned_machines(const Store& store);
// The same for the directories `names` of "vms" only: those a listing of the
// machines just now found without a configuration (Store::configs).
void remove_abandoned_machines(const Store& store, const std::vector<std::string>& names);

// Removes the deletion directories under "retained" that never took effect:
// empty ones (or holding only dead temporary files), and retention manifests
// whose machine is still listed or whose deletion record names another
// deletion. The caller holds the per-user media lock, which every deletion
// holds from before it makes its directory until it ends, and the locks of
// the machine `own_vm_id`; another machine's manifest is judged under that
// machine's "operation.lock", and left alone while someone holds it.
void remove_abandoned_deletions(const Store& store, const std::string& own_vm_id);

}  // namespace commands
}  // namespace orvik
