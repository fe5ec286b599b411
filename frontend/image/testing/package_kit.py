#!/usr/bin/python3
"""Package kit: an independent writer of the image package formats.

Writes canonical JSON, cuts asset files into 8 MiB ranges and index pages,
builds package manifests, signs official publications and trust snapshots,
crafts qcow2 headers and reassembles asset files from a package. Tests and
the cloud test server run it as a program:

  package_kit.py canonical            < value.json        > canonical bytes
  package_kit.py canonical-lines      < values (one per line)
  package_kit.py cut FILE --asset-id ID [--objects DIR] [--merge-zero]
  package_kit.py manifest             < recipe.json
  package_kit.py manifest-lines       < recipes (one per line)
  package_kit.py signing-bytes publication|trust < record.json
  package_kit.py sign publication|trust --key PEM --key-id ID < record.json
  package_kit.py sign-lines publication|trust --key PEM --key-id ID < records (one per line)
  package_kit.py qcow2 OUT --size BYTES [--backing NAME] [--incompatible BITS]
  package_kit.py reassemble --manifest FILE --objects DIR --out DIR

A refused value prints "PACKAGE_INVALID: <message>" on standard error and
exits with 3.
"""

import base64
import copy
import errno
import hashlib
import json
import math
import os
import struct
import sys

RANGE = 8388608
LIMIT = 1048576
BUDGET = 65536
DEPTH = 33
RANGES_PER_PAGE = 4096


class Invalid(Exception):
    pass


# ---- canonical text ----------------------------------------------------

def _name_bytes(name):
    return name.encode("utf-8", "surrogatepass")


def _string(out, data):
    out += b'"'
    for byte in data:
        if byte < 0x20:
            out += b"\\u00" + "0123456789abcdef"[byte >> 4].encode() + "0123456789abcdef"[byte & 15].encode()
        elif byte in (0x22, 0x5C):
            out += bytes((0x5C, byte))
        else:
            out.append(byte)
    out += b'"'


def _number(out, value):
    if isinstance(value, int):
        if 0 <= value <= 2**64 - 1 or -(2**63) <= value < 0:
            out += str(value).encode()
            return
        raise Invalid("Package metadata contains a floating-point value")
    if math.isfinite(value) and value == math.floor(value):
        if 0 <= value < 2.0**64 or -(2.0**63) < value < 0:
            out += str(int(value)).encode()
            return
    raise Invalid("Package metadata contains a floating-point value")


def _value(out, value, depth, budget):
    if depth == DEPTH:
        raise Invalid("Package metadata exceeds the structural limit")
    if budget[0] == 0:
        raise Invalid("Package metadata exceeds the structural limit")
    budget[0] -= 1
    if isinstance(value, dict):
        out += b"{"
        names = sorted(value.keys(), key=_name_bytes)
        for i, name in enumerate(names):
            raw = _name_bytes(name)
            if not raw:
                raise Invalid("Package field name is empty")
            if any(b < 0x21 or b > 0x7E for b in raw):
                raise Invalid("Package field name is not ASCII")
            if i:
                out += b","
            _string(out, raw)
            out += b":"
            _value(out, value[name], depth + 1, budget)
        out += b"}"
    elif isinstance(value, list):
        out += b"["
        for i, item in enumerate(value):
            if i:
                out += b","
            _value(out, item, depth + 1, budget)
        out += b"]"
    elif isinstance(value, str):
        _string(out, value.encode("utf-8", "surrogatepass"))
    elif value is True:
        out += b"true"
    elif value is False:
        out += b"false"
    elif value is None:
        out += b"null"
    else:
        _number(out, value)
    if len(out) > LIMIT:
        raise Invalid("Package metadata exceeds 1 MiB")


def canonical(value):
    if not isinstance(value, dict):
        raise Invalid("Package metadata root must be an object")
    out = bytearray()
    _value(out, value, 0, [BUDGET])
    return bytes(out)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def loads(text):
    return json.loads(text)


# ---- index pages -------------------------------------------------------

def _zero_chunk(fd, offset, length):
    """True when the range is all zero bytes; holes are not read."""
    try:
        data_at = os.lseek(fd, offset, os.SEEK_DATA)
        if data_at >= offset + length:
            return True
    except OSError as e:
        if e.errno == errno.ENXIO:
            return True  # no data at or after offset
        # A file system without hole queries: read the range.
    done = offset
    while done < offset + length:
        block = os.pread(fd, min(1 << 20, offset + length - done), done)
        if not block:
            raise Invalid("asset file changed while being cut")
        if block.count(0) != len(block):
            return False
        done += len(block)
    return True


def cut(path, asset_id, objects_dir=None, merge_zero=False, ranges_per_page=RANGES_PER_PAGE):
    """Ranges on the 8 MiB grid, pages of at most ranges_per_page ranges."""
    size = os.path.getsize(path)
    if size == 0:
        raise Invalid("an asset file holds at least one byte")
    fd = os.open(path, os.O_RDONLY)
    try:
        ranges = []
        offset = 0
        while offset < size:
            length = min(RANGE, size - offset)
            if _zero_chunk(fd, offset, length):
                if merge_zero and ranges and ranges[-1]["zero"] and ranges[-1]["length"] % RANGE == 0:
                    ranges[-1]["length"] += length
                else:
                    ranges.append({"zero": True, "offset": offset, "length": length})
            else:
                data = os.pread(fd, length, offset)
                digest = sha256(data)
                if objects_dir:
                    _store(objects_dir, digest, data)
                ranges.append({"zero": False, "offset": offset, "length": length, "sha256": digest})
            offset += length
    finally:
        os.close(fd)
    pages = []
    references = []
    objects = []
    for number, first in enumerate(range(0, len(ranges), ranges_per_page)):
        chunk = ranges[first:first + ranges_per_page]
        page = {"format": "orvik-index/1", "asset_id": asset_id, "page": number, "ranges": chunk}
        text = canonical(page)
        digest = sha256(text)
        if objects_dir:
            _store(objects_dir, digest, text)
        start = chunk[0]["offset"]
        end = chunk[-1]["offset"] + chunk[-1]["length"]
        references.append({"sha256": digest, "object_bytes": len(text), "file_offset": start, "file_bytes": end - start})
        pages.append(page)
        objects.append([{"sha256": r["sha256"], "length": r["length"]} for r in chunk if not r["zero"]])
    return {"file_bytes": size, "index_pages": references, "pages": pages, "objects": objects}


def _store(directory, digest, data):
    folder = os.path.join(directory, digest[:2])
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, digest)
    if not os.path.exists(target):
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        os.rename(target + ".tmp", target)


def _load_object(directory, digest):
    for candidate in (os.path.join(directory, digest[:2], digest), os.path.join(directory, digest)):
        if os.path.exists(candidate):
            with open(candidate, "rb") as f:
                data = f.read()
            if sha256(data) != digest:
                raise Invalid("object %s does not match its digest" % digest)
            return data
    raise Invalid("object %s is missing" % digest)


def reassemble(manifest, objects_dir, out_dir):
    """Rebuilds every asset file of the manifest from its pages and objects."""
    os.makedirs(out_dir, exist_ok=True)
    written = {}
    for asset in manifest["assets"]:
        target = os.path.join(out_dir, asset["id"])
        with open(target, "wb") as f:
            f.truncate(asset["file_bytes"])
            for reference in asset["index_pages"]:
                page = json.loads(_load_object(objects_dir, reference["sha256"]))
                for r in page["ranges"]:
                    if r["zero"]:
                        continue
                    data = _load_object(objects_dir, r["sha256"])
                    if len(data) != r["length"]:
                        raise Invalid("object length differs from its range")
                    f.seek(r["offset"])
                    f.write(data)
        written[asset["id"]] = target
    return written


# ---- manifests ---------------------------------------------------------

ARCH = {
    "x86_64": {"features": ["long-mode", "nx", "pae", "sse2"], "cpu": "max", "count": 2, "display": "std",
               "input": "usb-tablet", "nic": "e1000", "audio": "hda", "boot": "cd", "bus": "ide"},
    "i386": {"features": ["pae"], "cpu": "pentium3", "count": 1, "display": "cirrus", "input": "ps2",
             "nic": "rtl8139", "audio": "sb16", "boot": "dc", "bus": "ide"},
    "aarch64": {"features": ["armv8"], "cpu": "cortex-a72", "count": 2, "display": "virtio-gpu-pci",
                "input": "usb-tablet", "nic": "virtio-net-pci", "audio": "off", "boot": "c", "bus": "virtio"},
}


def synthetic_pages(asset_id, file_bytes, salt=""):
    """Index references for an asset whose content the test does not need:
    one page per 4096 ranges, digests of a label (never fetched)."""
    references = []
    span = RANGE * RANGES_PER_PAGE
    offset = 0
    number = 0
    while offset < file_bytes:
        length = min(span, file_bytes - offset)
        references.append({"sha256": sha256(("page:%s:%s:%d" % (salt, asset_id, number)).encode()),
                           "object_bytes": 100, "file_offset": offset, "file_bytes": length})
        offset += length
        number += 1
    return references


def _asset(recipe, salt):
    asset = {"id": recipe["id"], "kind": recipe.get("kind", "disk"), "format": recipe.get("format", "raw"),
             "readonly": recipe.get("readonly", recipe.get("kind", "disk") == "cdrom"), "encoding": "identity"}
    if "file" in recipe:
        cut_result = cut(recipe["file"], recipe["id"], recipe.get("objects"), recipe.get("merge_zero", False))
        asset["file_bytes"] = cut_result["file_bytes"]
        asset["index_pages"] = cut_result["index_pages"]
    else:
        asset["file_bytes"] = recipe.get("file_bytes", 1048576)
        asset["index_pages"] = recipe.get("index_pages") or synthetic_pages(recipe["id"], asset["file_bytes"], salt)
    asset["logical_bytes"] = recipe.get("logical_bytes", asset["file_bytes"])
    return asset


def _pci_layout(machine, occupied):
    roles = ["display"]
    if machine["type"] == "virt-11.1":
        roles.append("scsi")
    if machine["input"] == "usb-tablet":
        roles.append("usb")
    if machine["audio"] in ("hda", "ac97"):
        roles.append("audio")
    roles += ["storage:" + d["id"] for d in machine["devices"] if d["bus"] == "virtio"]
    taken = {0, 1, 31} | set(occupied)
    layout = {}
    slot = 2
    for role in roles:
        while slot in taken:
            slot += 1
        layout[role] = slot
        taken.add(slot)
    return layout


def build_manifest(recipe):
    """A valid manifest of the recipe, then the recipe's mutations applied."""
    arch = recipe.get("guest_arch", "x86_64")
    column = ARCH[arch]
    firmware = recipe.get("firmware", "uefi" if arch == "aarch64" else "bios")
    capabilities = sorted(set(["package-index-v1"] + recipe.get("capabilities", [])))
    salt = recipe.get("salt", "")
    machine = {
        "type": "virt-11.1" if arch == "aarch64" else ("pc-q35-11.1" if firmware == "uefi" else "pc-i440fx-11.1"),
        "cpu": {"model": column["cpu"], "count": column["count"]},
        "memory_mib": 2048,
        "boot_order": column["boot"],
        "display": column["display"],
        "input": column["input"],
        "network": {"mode": "nat", "model": column["nic"]},
        "audio": column["audio"],
        "serial": False,
        "devices": [{"id": "disk0", "kind": "disk", "bus": column["bus"], "slot": 0, "asset_id": "disk0"}],
    }
    assets = [{"id": "disk0", "kind": "disk", "format": "qcow2", "logical_bytes": 1 << 30, "file_bytes": 196608}]
    if arch != "aarch64":
        machine["devices"].append({"id": "cd0", "kind": "cdrom", "bus": "ide", "slot": 1})
    firmware_section = {"type": firmware,
                        "resource_id": "ovmf-2022.11" if firmware == "uefi" else "seabios-1.16.2",
                        "sha256": sha256(("firmware:" + firmware).encode())}
    if "firmware-state-v1" in capabilities:
        assets.append({"id": "nvram0", "kind": "firmware-state", "format": "raw", "file_bytes": 540672})
        firmware_section["writable_asset_id"] = "nvram0"
    initialization = {"kind": "none"}
    if "nocloud-v1" in capabilities:
        machine["devices"].append({"id": "seed0", "kind": "cdrom", "bus": "scsi" if arch == "aarch64" else "ide",
                                   "slot": 2})
        initialization = {"kind": "nocloud-v1", "media_device_id": "seed0"}
    if "assets" in recipe:
        assets = recipe["assets"]
    if "devices" in recipe:
        machine["devices"] = recipe["devices"]
    for key, value in recipe.get("machine", {}).items():
        machine[key] = value
    manifest = {
        "format": "orvik-package/1",
        "requirements": {"guest_arch": arch, "execution": recipe.get("execution", "software"),
                         "capabilities": capabilities, "cpu_features": column["features"]},
        "assets": [_asset(a, salt) for a in assets],
        "machine": machine,
        "firmware": firmware_section,
        "capture": {"consistency": "powered-off", "product_version": "1.1.1", "source_backend": "yavo",
                    "source_guest_type": "linux"},
        "initialization": initialization,
    }
    if "network-intent-v2" in capabilities:
        interfaces = recipe.get("interfaces")
        if interfaces is None:
            interfaces = [{"source_nic_id": "nic-a", "mode": "nat", "nat_cidr": "10.0.2.0/24"}]
        machine["network"] = {"mode": "off", "model": "virtio-net-pci"}
        occupied = [i["slot"] for i in interfaces if "slot" in i]
        layout = _pci_layout(machine, occupied)
        used = set(layout.values()) | {0, 1, 31} | set(occupied)
        section = []
        slot = 2
        for interface in interfaces:
            requirement = {"source_nic_id": interface["source_nic_id"], "enabled": interface.get("enabled", True),
                           "mode": interface["mode"], "model": interface.get("model", column["nic"]),
                           "link_state": interface.get("link_state", "connected")}
            if "slot" in interface:
                requirement["slot"] = interface["slot"]
            else:
                while slot in used:
                    slot += 1
                requirement["slot"] = slot
                used.add(slot)
            if interface["mode"] == "nat":
                requirement["nat_cidr"] = interface["nat_cidr"]
            else:
                requirement["logical_network"] = interface["logical_network"]
            section.append(requirement)
        machine["pci_layout"] = layout
        manifest["network_requirements"] = {"schema_version": 2, "interfaces": section}
    for mutation in recipe.get("mutations", []):
        _mutate(manifest, mutation)
    return manifest


def _mutate(document, mutation):
    """{"path": [...], "value": V} sets, {"path": [...], "delete": true} removes."""
    path = mutation["path"]
    target = document
    for step in path[:-1]:
        target = target[step]
    if mutation.get("delete"):
        del target[path[-1]]
    elif isinstance(target, list) and path[-1] == len(target):
        target.append(copy.deepcopy(mutation["value"]))
    else:
        target[path[-1]] = copy.deepcopy(mutation["value"])


def manifest_result(recipe):
    manifest = build_manifest(recipe)
    try:
        digest = sha256(canonical(manifest))
    except Invalid:
        digest = sha256(b"not canonical")
    return {"manifest": manifest, "sha256": recipe.get("sha256", digest)}


# ---- official records --------------------------------------------------

RECORD_FIELDS = ["schema_version", "publication_id", "version_id", "system_slug", "version_label", "guest_arch",
                 "publisher", "manifest_sha256", "object_set_sha256", "object_count", "stored_bytes",
                 "published_at", "metadata", "runtime_profile"]
TRUST_FIELDS = ["schema_version", "app_id", "revision", "issued_at", "expires_at", "revoked_publication_ids",
                "revoked_key_ids"]


def signing_bytes(kind, record):
    if kind == "publication":
        return b"orvik-official-publication-v1\n" + canonical({k: record[k] for k in RECORD_FIELDS})
    return b"orvik-official-trust-v1\n" + canonical({k: record[k] for k in TRUST_FIELDS})


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(kind, record, key_path, key_id):
    from cryptography.hazmat.primitives import serialization
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    signed = dict(record)
    signed["key_id"] = key_id
    signed["signature"] = base64url(key.sign(signing_bytes(kind, record)))
    return signed


# ---- qcow2 -------------------------------------------------------------

def qcow2(out, size, backing=None, incompatible=0, version=3, cluster_bits=16):
    """An empty image: header, refcount table, one refcount block, L1 table."""
    cluster = 1 << cluster_bits
    l2_entries = cluster // 8
    l1_size = max(1, -(-size // (l2_entries * cluster)))
    refcount_table = cluster
    refcount_block = 2 * cluster
    l1_table = 3 * cluster
    l1_clusters = -(-l1_size * 8 // cluster)
    total = 3 + l1_clusters
    header_length = 104 if version == 3 else 72
    backing_offset = 0
    backing_bytes = b""
    if backing:
        backing_bytes = backing.encode()
        backing_offset = header_length + (8 if version == 3 else 0)
    header = struct.pack(">4sIQIIQIIQQIIQ", b"QFI\xfb", version, backing_offset, len(backing_bytes), cluster_bits,
                         size, 0, l1_size, l1_table, refcount_table, 1, 0, 0)
    if version == 3:
        header += struct.pack(">QQQII", incompatible, 0, 0, 4, header_length)
        header += struct.pack(">II", 0, 0)  # end of header extensions
    header += backing_bytes
    with open(out, "wb") as f:
        f.truncate(total * cluster)
        f.write(header)
        f.seek(refcount_table)
        f.write(struct.pack(">Q", refcount_block))
        f.seek(refcount_block)
        f.write(struct.pack(">%dH" % total, *([1] * total)))
    return {"file_bytes": total * cluster, "logical_bytes": size}


# ---- command line ------------------------------------------------------

def _option(args, name, default=None):
    if name in args:
        i = args.index(name)
        return args[i + 1]
    return default


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    args = argv[2:]
    out = sys.stdout.buffer
    try:
        if command == "canonical":
            out.write(canonical(loads(sys.stdin.buffer.read().decode("utf-8"))))
        elif command == "canonical-lines":
            for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
                if not line:
                    continue
                try:
                    out.write(b"ok " + canonical(loads(line)).hex().encode() + b"\n")
                except Invalid as e:
                    out.write(b"error " + str(e).encode() + b"\n")
        elif command == "cut":
            result = cut(args[0], _option(args, "--asset-id", "disk0"), _option(args, "--objects"),
                         "--merge-zero" in args)
            out.write(json.dumps(result).encode())
        elif command == "manifest":
            out.write(json.dumps(manifest_result(loads(sys.stdin.read()))).encode())
        elif command == "manifest-lines":
            for line in sys.stdin.read().split("\n"):
                if line:
                    out.write(json.dumps(manifest_result(loads(line))).encode() + b"\n")
        elif command == "signing-bytes":
            out.write(signing_bytes(args[0], loads(sys.stdin.read())))
        elif command == "sign":
            signed = sign(args[0], loads(sys.stdin.read()), _option(args, "--key"), _option(args, "--key-id"))
            out.write(json.dumps(signed).encode())
        elif command == "sign-lines":
            for line in sys.stdin.read().split("\n"):
                if not line:
                    continue
                record = loads(line)
                try:
                    signed = sign(args[0], record, _option(args, "--key"), _option(args, "--key-id"))
                except Invalid:
                    # A record without signing bytes keeps its place with a
                    # signature no key made.
                    signed = dict(record, key_id=_option(args, "--key-id"), signature="A" * 86)
                out.write(json.dumps(signed).encode() + b"\n")
        elif command == "qcow2":
            backing = _option(args, "--backing")
            result = qcow2(args[0], int(_option(args, "--size")), backing, int(_option(args, "--incompatible", "0")),
                           int(_option(args, "--version", "3")))
            out.write(json.dumps(result).encode())
        elif command == "reassemble":
            with open(_option(args, "--manifest"), "rb") as f:
                manifest = json.loads(f.read())
            out.write(json.dumps(reassemble(manifest, _option(args, "--objects"), _option(args, "--out"))).encode())
        else:
            sys.stderr.write(__doc__)
            return 2
    except Invalid as e:
        sys.stderr.write("PACKAGE_INVALID: %s\n" % e)
        return 3
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
