/*
 * Checks a package manifest against an expected digest and then rule by rule, and returns a record
 * of what was accepted. The digest of the canonical text is settled first; requirements, assets,
 * machine, devices, network, firmware, capture and initialization follow. Earlier steps feed later
 * ones: the architecture and capabilities steer the machine and firmware rules, and the asset map
 * is what devices and firmware are resolved against. A broken rule ends the run by an exception,
 * so the order of the steps also decides which message a manifest with several faults gets.
 */
#include "frontend/image/package_manifest.h"

#include <algorithm>
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/image/network_section.h"
#include "frontend/platform/ids.h"

namespace orvik {

namespace {

using package::exact;
using package::invalid;
using package::number;
using package::one;
using package::optional_text;
using package::text;

// The part of the requirements that later checks ask about. The architecture goes into the record
// instead, and the CPU features are checked and then dropped.
struct Requirements {
  std::string execution;
  std::vector<std::string> capabilities;
  bool has(std::string_view capability) const {
    for (const std::string& c : capabilities) {
      if (c == capability) return true;
    }
    return false;
  }
};

// Returns the execution policy and capabilities, and as a side effect sets record.guest_arch,
// which the machine, device and firmware checks are given afterwards.
Requirements read_requirements(const Json::Value& requirements, CloudManifest& record) {
  exact(requirements, {"guest_arch", "execution", "capabilities", "cpu_features"}, {}, "requirements");
  Requirements result;
  std::string arch = text(requirements["guest_arch"], "guest_arch");
  result.execution = text(requirements["execution"], "execution");
  // Settles the architecture before anything branches on it; the final else below may therefore
  // take whatever is left as aarch64.
  if (!one(arch, {"i386", "x86_64", "aarch64"}) || !one(result.execution, {"software", "required"})) {
    invalid("Guest architecture or execution policy is unsupported");
  }
  // Order counts as well as content: package-index-v1 listed before nocloud-v1 is refused,
  // although both are supported.
  result.capabilities =
      package::string_set(requirements["capabilities"],
                          {"firmware-state-v1", "network-intent-v2", "nocloud-v1", "package-index-v1"}, "capabilities");
  if (!result.has("package-index-v1")) invalid("package-index-v1 is required");
  const Json::Value& features = requirements["cpu_features"];
  std::vector<std::string> present;
  if (arch == "i386") {
    present = package::string_set(features, {"nx", "pae", "sse2"}, "cpu_features");
  } else if (arch == "x86_64") {
    present = package::string_set(features, {"long-mode", "nx", "pae", "sse2"}, "cpu_features");
  } else {
    present = package::string_set(features, {"armv8"}, "cpu_features");
  }
  // Names the one feature an architecture cannot do without. i386 has none, so even an empty
  // feature list passes, while x86_64 with only nx is refused for lacking long-mode.
  const char* needed = arch == "x86_64" ? "long-mode" : arch == "aarch64" ? "armv8" : nullptr;
  if (needed != nullptr && (present.empty() || std::find(present.begin(), present.end(), needed) == present.end())) {
    invalid("Required architecture CPU feature is missing");
  }
  record.guest_arch = std::move(arch);
  return result;
}

// Values copied out of the machine section so that the rules across fields, here and in the device
// and firmware checks, can compare them directly. Both timing fields may be empty.
struct Machine {
  std::string type, cpu_model, boot_order, display, input, network_mode, network_model, audio, ide_timing, cpu_timing;
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
};

// Works in three stages: limits common to all architectures, then the column of the given
// architecture, then rules that join execution policy, CPU and timing. An aarch64 machine with 64
// MiB passes the first stage, whose minimum is 4, and fails in the second, whose minimum is 128.
Machine read_machine(const Json::Value& machine, const std::string& arch, const Requirements& requirements) {
  // The member devices is only required to be present here; check_devices examines its content.
  // pci_layout is let through without being read in this function.
  exact(machine, {"audio", "boot_order", "cpu", "devices", "display", "input", "memory_mib", "network", "serial", "type"},
        {"cpu_timing", "ide_timing", "pci_layout"}, "machine");
  const Json::Value& cpu = machine["cpu"];
  const Json::Value& network = machine["network"];
  exact(cpu, {"model", "count"}, {}, "cpu");
  exact(network, {"mode", "model"}, {}, "network");
  Machine m;
  m.type = text(machine["type"], "machine type");
  m.cpu_model = text(cpu["model"], "cpu model");
  m.cpu_count = number(cpu["count"], "cpu count");
  m.memory_mib = number(machine["memory_mib"], "memory_mib");
  m.boot_order = text(machine["boot_order"], "boot_order");
  m.display = text(machine["display"], "display");
  m.input = text(machine["input"], "input");
  m.network_mode = text(network["mode"], "network mode");
  m.network_model = text(network["model"], "network model");
  m.audio = text(machine["audio"], "audio");
  m.ide_timing = optional_text(machine, "ide_timing");
  m.cpu_timing = optional_text(machine, "cpu_timing");

  // Both ends of the ranges are allowed: 1 to 64 CPUs and 4 to 1048576 MiB. The boot orders are
  // all the ways to arrange one, two or three different letters of a, c and d, so a repeated
  // letter such as cc is refused. For serial only the type matters; its value is not kept.
  if (!machine["serial"].isBool() || m.cpu_count < 1 || m.cpu_count > 64 || m.memory_mib < 4 ||
      m.memory_mib > 1048576 ||
      !one(m.boot_order, {"a", "c", "d", "ac", "ad", "ca", "cd", "da", "dc", "acd", "adc", "cad", "cda", "dac", "dca"}) ||
      !one(m.network_mode, {"off", "nat", "disconnected"}) || !one(m.ide_timing, {"", "standard", "win2000-install"}) ||
      !one(m.cpu_timing, {"", "standard", "legacy-paced"})) {
    invalid("Machine basics are invalid");
  }
  const bool arm = arch == "aarch64";
  // Narrows what the common stage let through. Both timings must be empty, so even "standard" is
  // refused, and the boot orders lose the letter a, in line with check_devices, which takes no
  // floppy on ARM.
  if (arm) {
    if (m.type != "virt-11.1" || m.memory_mib < 128 || !one(m.cpu_model, {"max", "cortex-a72"}) ||
        m.display != "virtio-gpu-pci" || m.input != "usb-tablet" || m.network_model != "virtio-net-pci" ||
        !one(m.audio, {"off", "hda"}) || !one(m.boot_order, {"c", "d", "cd", "dc"}) || !m.ide_timing.empty() ||
        !m.cpu_timing.empty()) {
      invalid("ARM machine declaration is invalid");
    }
  } else if (!one(m.type, {"pc-i440fx-11.1", "pc-q35-11.1"}) ||
             !one(m.cpu_model, {"486", "pentium", "pentium2", "pentium3", "yavo64", "max"}) ||
             !one(m.display, {"std", "cirrus", "virtio-vga"}) || !one(m.input, {"ps2", "usb-tablet"}) ||
             !one(m.network_model, {"rtl8139", "e1000", "virtio-net-pci"}) ||
             !one(m.audio, {"off", "sb16", "ac97", "hda"})) {
    invalid("x86 machine declaration is invalid");
  }
  const bool software = requirements.execution == "software";
  // The models allowed when execution is "required". pentium3 counts only with one CPU on the
  // i440fx machine of an x86_64 guest; the same CPU on pc-q35-11.1 or in an i386 guest is refused.
  const bool required_ok = one(m.cpu_model, {"max", "yavo64"}) ||
                           (arch == "x86_64" && m.cpu_model == "pentium3" && m.type == "pc-i440fx-11.1" &&
                            m.cpu_count == 1);
  // 486 and pentium are held to one CPU under either policy. legacy-paced needs one CPU and
  // software execution; win2000-install needs software execution but sets no CPU count.
  if ((requirements.execution == "required" && !required_ok) ||
      (one(m.cpu_model, {"486", "pentium"}) && m.cpu_count != 1) ||
      (m.cpu_timing == "legacy-paced" && (arm || m.cpu_count != 1 || !software)) ||
      (m.ide_timing == "win2000-install" && (arm || !software))) {
    invalid("Machine timing or execution declaration is invalid");
  }
  return m;
}

// Checks each device by itself and against those before it, then goes over the assets for any that
// no device named. The map must come from the completed asset validation, because kinds are
// compared with it.
void check_devices(const Json::Value& devices, const std::string& arch, const Machine& machine,
                   const std::map<std::string, package::AssetInfo>& assets) {
  // An empty array passes here, but then any asset that is not firmware state fails the sweep
  // after the loop.
  if (!devices.isArray() || devices.size() > 12) invalid("Machine devices are invalid");
  std::set<std::string> ids, positions, named;
  bool ide_disk = false;
  const bool arm = arch == "aarch64";
  for (const Json::Value& device : devices) {
    exact(device, {"bus", "id", "kind", "slot"}, {"asset_id"}, "device");
    const std::string id = text(device["id"], "device id");
    const std::string kind = text(device["kind"], "device kind");
    const std::string bus = text(device["bus"], "device bus");
    const std::uint64_t slot = number(device["slot"], "device slot");
    const std::string asset_id = optional_text(device, "asset_id");
    // insert reports false for a value already present, which makes it the duplicate test.
    // Positions are keyed by bus and slot: ide:0 and virtio:0 can stand together, a second ide:0
    // cannot.
    if (!cloud_match(id, identifier_pattern()) || !one(kind, {"disk", "cdrom", "floppy"}) || slot > 7 ||
        !ids.insert(id).second || !positions.insert(bus + ":" + std::to_string(slot)).second) {
      invalid("Device identity is invalid");
    }
    // On x86 the floppy kind and the floppy bus must go together. A cdrom on the floppy bus
    // compares false with true and is refused, as is a floppy on ide.
    const bool bus_ok = arm ? one(bus, {"virtio", "scsi"}) && kind != "floppy"
                            : one(bus, {"ide", "virtio", "floppy"}) && (kind == "floppy") == (bus == "floppy");
    if (!bus_ok) invalid("Device bus is invalid");
    // Only disks need content. A cdrom or floppy may be empty, and the NoCloud check depends on
    // finding such an empty cdrom.
    if (kind == "disk" && asset_id.empty()) invalid("Disk device requires an asset");
    if (!asset_id.empty()) {
      auto found = assets.find(asset_id);
      // An asset serves one device at most, and the kinds must agree. Since a device kind is disk,
      // cdrom or floppy, a firmware-state asset cannot be attached as a device.
      if (found == assets.end() || found->second.kind != kind || !named.insert(asset_id).second) {
        invalid("Device asset reference is invalid");
      }
    }
    ide_disk = ide_disk || (kind == "disk" && bus == "ide");
  }
  // Firmware state is exempt because the firmware section refers to it, not a device. It is
  // accepted here even if nothing names it.
  for (const auto& [id, asset] : assets) {
    if (asset.kind != "firmware-state" && named.count(id) == 0) invalid("Package contains an unreferenced asset");
  }
  // Has to wait for the end of the loop, as the IDE disk may be the last device. An IDE cdrom does
  // not satisfy it.
  if (machine.ide_timing == "win2000-install" && !ide_disk) invalid("win2000-install requires an IDE disk");
}

void check_firmware(const Json::Value& firmware, const std::string& arch, const Machine& machine,
                    const Requirements& requirements, const std::map<std::string, package::AssetInfo>& assets) {
  exact(firmware, {"resource_id", "sha256", "type"}, {"writable_asset_id"}, "firmware");
  const std::string type = text(firmware["type"], "firmware type");
  const std::string resource = text(firmware["resource_id"], "firmware resource_id");
  const std::string sha256 = text(firmware["sha256"], "firmware sha256");
  const std::string writable = optional_text(firmware, "writable_asset_id");
  // The separate search for two dots goes beyond the pattern: sea.bios.x passes, sea..bios does
  // not. aarch64 takes only uefi; on x86, uefi needs pc-q35-11.1, while bios goes with either
  // machine type.
  if (!one(type, {"bios", "uefi"}) || !cloud_match(resource, resource_pattern()) ||
      resource.find("..") != std::string::npos || !cloud_match(sha256, digest_pattern()) ||
      (arch == "aarch64" && type != "uefi") || (arch != "aarch64" && type == "uefi" && machine.type != "pc-q35-11.1")) {
    invalid("Firmware declaration is invalid");
  }
  // Capability and writable asset must come together: either one without the other is refused. The
  // asset must also be of kind firmware-state, so naming a disk fails.
  const bool state = requirements.has("firmware-state-v1");
  if (!writable.empty()) {
    auto found = assets.find(writable);
    if (!state || found == assets.end() || found->second.kind != "firmware-state") {
      invalid("Writable firmware asset is invalid");
    }
  } else if (state) {
    invalid("Firmware state capability has no writable asset");
  }
}

// Gives false for a value that is not a string, where text would throw its own type message. The
// caller's section message is therefore the one reported.
bool is_string(const Json::Value& value, std::initializer_list<std::string_view> allowed) {
  return value.isString() && one(value.asString(), allowed);
}

void check_capture(const Json::Value& capture) {
  exact(capture, {"consistency", "product_version", "source_backend", "source_guest_type"}, {}, "capture");
  const std::string version = text(capture["product_version"], "product_version");
  if (!cloud_match(version, product_version_pattern()) || !is_string(capture["consistency"], {"powered-off"}) ||
      !is_string(capture["source_backend"], {"yavo"}) ||
      !is_string(capture["source_guest_type"],
                 {"dos", "windows-3.1", "windows-95", "windows-98", "windows-me", "windows-nt", "windows-2000",
                  "windows-xp", "windows-7", "windows-8", "windows-10", "windows-11", "linux", "macos", "other"})) {
    invalid("Capture declaration is invalid");
  }
}

// Ties the kind to the nocloud-v1 capability in both directions: the capability forces that kind,
// and that kind needs the capability and a media device.
void check_initialization(const Json::Value& initialization, const Json::Value& devices,
                          const Requirements& requirements) {
  exact(initialization, {"kind"}, {"media_device_id"}, "initialization");
  const std::string kind = text(initialization["kind"], "initialization kind");
  const std::string media = optional_text(initialization, "media_device_id");
  const bool nocloud = requirements.has("nocloud-v1");
  if (kind == "none" || kind == "private-restore") {
    if (!media.empty() || nocloud) invalid("Private initialization declaration is invalid");
    return;
  }
  if (kind != "nocloud-v1" || !nocloud || media.empty()) invalid("Initialization declaration is invalid");
  for (const Json::Value& device : devices) {
    const Json::Value& id = device["id"];
    // The medium must be a cdrom without any asset_id member. An empty asset_id, which
    // check_devices treats as no asset, still counts as a member and is refused here.
    if (id.isString() && id.asString() == media && is_string(device["kind"], {"cdrom"}) &&
        !device.isMember("asset_id")) {
      return;
    }
  }
  invalid("NoCloud media device is invalid");
}

}  // namespace

// Nothing reaches the caller unless every step passes, because the record is returned only at the
// end.
CloudManifest cloud_validate_manifest(const Json::Value& manifest, const std::string& expected_sha256) {
  exact(manifest, {"format", "requirements", "assets", "machine", "firmware", "capture", "initialization"},
        {"network_requirements"}, "manifest");
  // The form of the expected digest is tested before any hashing, so an upper-case copy of the
  // right digest gets this message and not the mismatch one.
  if (!is_string(manifest["format"], {"orvik-package/1"}) || !cloud_match(expected_sha256, digest_pattern())) {
    invalid("Manifest format or expected digest is invalid");
  }
  CloudManifest record;
  // The digest covers the canonical text, not the bytes the manifest arrived in. Values that have
  // no canonical form, such as 1.5, are refused at this step, before the digest is compared.
  record.canonical_text = cloud_canonical_json(manifest);
  record.sha256 = digest(record.canonical_text);
  if (record.sha256 != expected_sha256) invalid("Manifest SHA-256 does not match the resolved version");
  record.document = manifest;
  const Requirements requirements = read_requirements(manifest["requirements"], record);
  // Also fills record.index_references. It must run before the device and firmware checks, which
  // look up assets in the returned map.
  const std::map<std::string, package::AssetInfo> assets =
      package::validate_assets(manifest["assets"], record.index_references);
  const Json::Value& machine = manifest["machine"];
  const Machine declared = read_machine(machine, record.guest_arch, requirements);
  check_devices(machine["devices"], record.guest_arch, declared, assets);
  // Takes the whole manifest because its rules join the capability list, the machine's network
  // member and network_requirements.
  cloud_network_validate_manifest(manifest);
  check_firmware(manifest["firmware"], record.guest_arch, declared, requirements, assets);
  check_capture(manifest["capture"]);
  check_initialization(manifest["initialization"], machine["devices"], requirements);
  return record;
}

}  // namespace orvik
