#!/usr/bin/python3
"""Lays out what an interrupted chunk write leaves on disk, one row at a time.

usage: interruption_rows.py PLAN ROW

PLAN is a JSON file: root, scope, request_id, record_path, request_sha256,
descriptor {sha256, size, file} and object {sha256, size, file} (the files
hold the objects' bytes). The staging directory is computed here from the
scope and the request id; nothing of the node's own code is used. A part
identity the node must have recorded is written as "@IDENTITY@" for the
caller to fill in, since only the file system knows it.
"""
import hashlib
import json
import os
import sys

CHUNK = 262144


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def mkdir(path):
    if not os.path.isdir(path):
        mkdir(os.path.dirname(path))
        os.mkdir(path, 0o700)


def write(path, data):
    mkdir(os.path.dirname(path))
    if isinstance(data, str):
        data = data.encode()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)


def chunks(data):
    return [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]


def journal(plan, kind, item, data, state, confirmed, pending=None, identity=None):
    grid = chunks(data)
    return json.dumps({
        "schema_version": 1,
        "request_sha256": plan["request_sha256"],
        "kind": kind,
        "sha256": item["sha256"],
        "size": item["size"],
        "state": state,
        "chunks": [sha(grid[i]) if i in confirmed else None for i in range(len(grid))],
        "pending": None if pending is None else {"index": pending, "sha256": sha(grid[pending])},
        "part_identity": identity,
    }, separators=(",", ":"))


def main():
    plan = json.load(open(sys.argv[1]))
    row = sys.argv[2]
    scope = plan["scope"]
    request_id = plan["request_id"]
    name = sha(("orvik-node-image-transfer/1\n" + canonical(scope) + "\n" + request_id).encode())
    staging = os.path.join(plan["root"], "node-image-staging", name)
    descriptor = plan["descriptor"]
    item = plan["object"]
    desc_bytes = open(descriptor["file"], "rb").read()
    obj_bytes = open(item["file"], "rb").read()
    reference = scope["node_id"] + "/" + scope["root_id"] + "/image/" + request_id
    transfer = json.dumps({"schema_version": 1, "request_ref": reference, "request_sha256": plan["request_sha256"],
                           "scope_sha256": sha(canonical(scope).encode())}, separators=(",", ":"))

    def marked():
        record = json.load(open(plan["record_path"]))
        record["transfer_started"] = True
        write(plan["record_path"], json.dumps(record, separators=(",", ":")))

    def base(mark=True):
        mkdir(staging)
        write(os.path.join(staging, "transfer.json"), transfer)
        if mark:
            marked()

    def published_descriptor():
        base()
        p = descriptor["sha256"][:2]
        write(os.path.join(staging, "image.json"), desc_bytes)
        write(os.path.join(staging, ".transfer", p, "descriptor-" + descriptor["sha256"] + ".json"),
              journal(plan, "descriptor", descriptor, desc_bytes, "verified", {0}))

    p = item["sha256"][:2]
    books = os.path.join(staging, ".transfer", p, "object-" + item["sha256"])
    final = os.path.join(staging, "objects", p, item["sha256"])
    first = chunks(obj_bytes)[0]
    flushed = first + bytes(len(obj_bytes) - len(first))
    all_chunks = set(range(len(chunks(obj_bytes))))

    def object_row(state, confirmed, pending, identity, part=None, final_bytes=None, with_journal=True, lock=False):
        published_descriptor()
        mkdir(os.path.join(staging, "objects", p))
        if with_journal:
            write(books + ".json", journal(plan, "object", item, obj_bytes, state, confirmed, pending, identity))
        if part is not None:
            write(books + ".part", part)
        if final_bytes is not None:
            write(final, final_bytes)
        if lock:
            write(books + ".lock", b"")

    rows = {
        # The rows of the order of writes: the next request goes on.
        "directory": lambda: mkdir(staging),
        "transfer": lambda: base(mark=False),
        "marked": lambda: base(),
        "journal": lambda: object_row("receiving", set(), None, None),
        "pending": lambda: object_row("receiving", set(), 0, None),
        "part": lambda: object_row("receiving", set(), 0, None, part=bytes(len(obj_bytes))),
        "flushed": lambda: object_row("receiving", set(), 0, "@IDENTITY@", part=flushed),
        "confirmed": lambda: object_row("receiving", all_chunks, None, "@IDENTITY@", part=obj_bytes),
        "published": lambda: object_row("receiving", all_chunks, None, "@IDENTITY@", part=obj_bytes,
                                        final_bytes=obj_bytes),
        "verified": lambda: object_row("verified", all_chunks, None, "@IDENTITY@", part=obj_bytes,
                                       final_bytes=obj_bytes),
        # Combinations no write order leaves behind.
        "journal-without-files": lambda: object_row("verified", all_chunks, None, "@IDENTITY@"),
        "part-without-journal": lambda: object_row("receiving", set(), None, None, part=obj_bytes,
                                                   with_journal=False),
        "lock-without-journal": lambda: object_row("receiving", set(), None, None, with_journal=False, lock=True),
        "part-of-another-size": lambda: object_row("receiving", set(), 0, None, part=bytes(len(obj_bytes) - 1)),
        "part-of-another-identity": lambda: object_row("receiving", set(), 0, "1-2-3", part=flushed),
        "final-with-other-bytes": lambda: object_row("receiving", all_chunks, None, "@IDENTITY@", part=obj_bytes,
                                                     final_bytes=bytes(len(obj_bytes))),
        "directory-not-empty": lambda: write(os.path.join(staging, "stray"), b"x"),
    }
    rows[row]()
    print(staging)


if __name__ == "__main__":
    main()
