#!/usr/bin/python3
"""Writes image task records into a node's task journal as an outside writer
would: each record computed here (its body digest and its file name, the
task key) with nothing of the node's own code.

usage: journal_records.py PLAN

PLAN is a JSON file:
  tasks    the journal directory (made 0700 when missing)
  scope    the task scope {app_id, owner_id, node_id, root_id}
  body     a task body; each record's copy gets its own request id
  prefix, count
           records for the ids PREFIX0 .. PREFIX<count - 1>
  stored_under (optional)
           the first record is written under the task key of this id
  second_name (optional)
           a path where the first record gets a second hard link
Prints the file names written, one a line.
"""
import hashlib
import json
import os
import sys
import time


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def task_key(scope, request_id):
    return sha("orvik-node-image-task/1\n" + canonical(scope) + "\n" + request_id)


def main():
    plan = json.load(open(sys.argv[1]))
    tasks, scope = plan["tasks"], plan["scope"]
    os.makedirs(tasks, 0o700, exist_ok=True)
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for i in range(plan["count"]):
        request_id = plan["prefix"] + str(i)
        body = dict(plan["body"], request_id=request_id)
        record = {"schema_version": 1, "scope": scope, "request_id": request_id, "body": body,
                  "body_sha256": sha(canonical(body)), "state": "accepted", "accepted_at": now, "updated_at": now}
        key = task_key(scope, plan["stored_under"] if i == 0 and "stored_under" in plan else request_id)
        path = os.path.join(tasks, key + ".json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as out:
            out.write(json.dumps(record, separators=(",", ":"), ensure_ascii=False))
        if i == 0 and "second_name" in plan:
            os.link(path, plan["second_name"])
        print(key + ".json")


if __name__ == "__main__":
    main()
