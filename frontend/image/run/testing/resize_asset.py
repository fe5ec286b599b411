#!/usr/bin/python3
"""Copies a local image directory with one asset declaring another size.

  resize_asset.py KIT SOURCE OUTPUT ASSET_ID FILE_BYTES

The asset keeps the first 8 MiB of its bytes (a qcow2 header stays in
place) and is zeros from there to FILE_BYTES (a raw asset's logical size
with it); its index page, the manifest and image.json are written anew, so
the copy is a complete image directory again. KIT is the package kit, whose
canonical JSON this uses.
"""

import json
import os
import shutil
import sys


def main(argv):
    kit, source, output, asset_id, size = argv[1], argv[2], argv[3], argv[4], int(argv[5])
    sys.path.insert(0, os.path.dirname(kit))
    import package_kit

    shutil.copytree(source, output)

    def path(digest):
        return os.path.join(output, "objects", digest[:2], digest)

    def store(value):
        data = package_kit.canonical(value)
        digest = package_kit.sha256(data)
        os.makedirs(os.path.dirname(path(digest)), exist_ok=True)
        with open(path(digest), "wb") as out:
            out.write(data)
        return digest, len(data)

    descriptor = json.load(open(os.path.join(output, "image.json")))
    manifest = json.load(open(path(descriptor["manifest_sha256"])))
    dropped = {descriptor["manifest_sha256"]}
    for asset in manifest["assets"]:
        if asset["id"] != asset_id:
            continue
        head = b""
        for page in asset["index_pages"]:
            dropped.add(page["sha256"])
            for entry in json.load(open(path(page["sha256"])))["ranges"]:
                if len(head) < package_kit.RANGE:
                    head += bytes(entry["length"]) if entry["zero"] else open(path(entry["sha256"]), "rb").read()
                if not entry["zero"]:
                    dropped.add(entry["sha256"])
        head = (head + bytes(package_kit.RANGE))[:min(size, package_kit.RANGE)]
        content = package_kit.sha256(head)
        os.makedirs(os.path.dirname(path(content)), exist_ok=True)
        with open(path(content), "wb") as out:
            out.write(head)
        ranges = [{"length": len(head), "offset": 0, "sha256": content, "zero": False}]
        if size > len(head):
            ranges.append({"length": size - len(head), "offset": len(head), "zero": True})
        digest, length = store({"asset_id": asset_id, "format": "orvik-index/1", "page": 0, "ranges": ranges})
        asset["file_bytes"] = size
        if asset["format"] == "raw":
            asset["logical_bytes"] = size
        asset["index_pages"] = [{"file_bytes": size, "file_offset": 0, "object_bytes": length, "sha256": digest}]
        added = [(digest, length), (content, len(head))]
    manifest_digest, manifest_length = store(manifest)
    added.append((manifest_digest, manifest_length))
    for digest in dropped:
        if os.path.exists(path(digest)) and digest not in [a[0] for a in added]:
            os.remove(path(digest))
    objects = [o for o in descriptor["objects"] if o["digest"] not in dropped]
    objects += [{"digest": d, "size": n} for d, n in added]
    descriptor["objects"] = sorted(objects, key=lambda o: o["digest"])
    descriptor["manifest_sha256"] = manifest_digest
    with open(os.path.join(output, "image.json"), "wb") as out:
        out.write(package_kit.canonical(descriptor))


if __name__ == "__main__":
    main(sys.argv)
