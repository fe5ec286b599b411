// Settling a journaled VM task whose local effect was interrupted, from
// the node's own local records. Used by the node's VM dispatch only.
#pragma once

#include <json/value.h>

namespace orvik {

// Each acts only on a task of its own operation in state "attempted" or
// "unknown": it leaves the task as it is while the local records prove no
// outcome, sets `result` and `state` when they do, and throws
// NODE_TASK_HISTORY_INVALID when they exist but contradict the task. None
// writes a file; the caller persists the task.
void node_vm_reconcile_start(Json::Value& task);
void node_vm_reconcile_configuration(Json::Value& task);
void node_vm_reconcile_deletion(Json::Value& task);
void node_vm_reconcile_cloud_push(Json::Value& task);

// Whether an unsettled start task ("attempted" or "unknown") was never
// applied: its local command kept no request record. Only the holder of the
// task's lock may ask, so that no effect of the task runs meanwhile (the
// local command runs inside the serving process, under that lock).
bool node_vm_start_never_applied(const Json::Value& task);

// Whether an unsettled upload task has its original capture, so that its
// upload may run again and continue where it stopped.
bool node_vm_push_resumable(const Json::Value& task);

}  // namespace orvik
