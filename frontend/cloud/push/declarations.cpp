/*
 * Builds the machine and firmware sections of a package from a machine's configuration, and
 * validates JSON values that belong to the Cloud protocol. The machine section is a selection of
 * configuration members, with captured devices linked to their assets. The firmware section is
 * made only after the bundle has been prepared in the data root and its manifest checked against
 * the bundle's name, so the declared SHA-256 comes from verified bytes.
 */
#include "frontend/cloud/push/declarations.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "frontend/cloud/push/push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"
#include "system/firmware.h"

namespace orvik {

void require_object(const Json::Value& value, const std::string& label) {
  if (!value.isObject()) throw Error("CLOUD_PROTOCOL_ERROR", "Cloud " + label + " is invalid");
}

// Accepts 1 to 2^63 - 1. The label only fills the error text: "version page" gives "Cloud version
// page is invalid".
std::uint64_t positive_number(const Json::Value& value, const std::string& label) {
  // Above 2^63 - 1 a count or size is refused as well: it would not survive
  // the signed arithmetic of the peers that send it.
  if (value.isUInt64()) {
    // isUInt64 judges the value rather than the stored type: 3.0 passes as 3, while 1.5, -1, text
    // and null do not reach this point.
    const std::uint64_t n = value.asUInt64();
    if (n >= 1 && n <= static_cast<std::uint64_t>(INT64_MAX)) return n;
  }
  throw Error("CLOUD_PROTOCOL_ERROR", "Cloud " + label + " is invalid");
}

namespace push {

Json::Value machine_declaration(const Json::Value& config, const std::set<std::string>& captured) {
  const bool v2 = store::is_int(member(config, "schema_version"), 2);
  Json::Value devices(Json::arrayValue);
  for (const Json::Value& device : member(config, "devices")) {
    Json::Value d = object({{"id", member(device, "id")},
                            {"kind", member(device, "kind")},
                            {"bus", member(device, "bus")},
                            {"slot", member(device, "slot")}});
    const std::string id = text_of(member(device, "id"));
    // The asset gets the device's ID as its own, the same one capture_asset writes, so this member
    // joins the device to its captured content.
    if (captured.count(id)) d["asset_id"] = id;
    devices.append(d);
  }
  // Used for versions other than 2. A version 2 machine is declared here with networking off and a
  // fixed model, whatever this member holds.
  const Json::Value& network = member(config, "network");
  Json::Value machine = object({
      {"type", member(config, "machine")},
      {"cpu", member(config, "cpu")},
      {"memory_mib", member(config, "memory_mib")},
      {"boot_order", member(config, "boot_order")},
      {"display", member(config, "display")},
      {"input", member(config, "input")},
      {"network", v2 ? object({{"mode", "off"}, {"model", "virtio-net-pci"}})
                     : object({{"mode", member(network, "mode")}, {"model", member(network, "model")}})},
      {"audio", member(config, "audio")},
      {"serial", member(config, "serial")},
      {"devices", devices},
  });
  // Copied only when present, so an absent timing stays absent instead of becoming a null member.
  for (const char* optional : {"ide_timing", "cpu_timing"}) {
    if (config.isObject() && config.isMember(optional)) machine[optional] = config[optional];
  }
  if (v2) machine["pci_layout"] = member(config, "pci_layout");
  return machine;
}

Json::Value firmware_declaration(const Store& store, const Json::Value& config) {
  const Json::Value& firmware = member(config, "firmware");
  const std::string bundle = orvik_firmware_bundle();
  if (member(firmware, "bundle") != Json::Value(bundle)) {
    throw Error("FIRMWARE_NOT_DISTRIBUTABLE", "Cloud capture only accepts the embedded redistributable firmware bundle");
  }
  // Must come before the manifest is opened, as it is this prepared copy that is read.
  prepare_firmware(store, config);
  std::ifstream in(store.root / "resources" / bundle / "manifest.json", std::ios::binary);
  if (!in) throw Error("RESOURCE_MISSING", "Firmware manifest is missing from the prepared bundle");
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The bundle is named by the digest of its manifest, so an altered or cut manifest no longer
  // matches the name.
  if (in.bad() || digest(bytes) != bundle) {
    throw Error("RESOURCE_CORRUPT", "Firmware manifest failed Cloud capture verification");
  }
  const Json::Value manifest = decode(bytes);
  // The firmware type is decided before the architecture: bios selects bios-256k.bin even for
  // aarch64, and the architecture only chooses between the two edk2 files.
  const bool bios = member(firmware, "type") == Json::Value("bios");
  const bool arm = member(config, "guest_arch") == Json::Value("aarch64");
  const char* file = bios ? "bios-256k.bin" : arm ? "edk2-aarch64-code.fd" : "edk2-x86_64-code.fd";
  const char* resource = bios ? "seabios-1" : arm ? "edk2-aarch64-code" : "edk2-x86_64-code";
  // A manifest that is not an array ends in the same error as one that lacks the file.
  if (manifest.isArray()) {
    for (const Json::Value& entry : manifest) {
      if (member(entry, "name") == Json::Value(file)) {
        return object({{"type", member(firmware, "type")}, {"resource_id", resource}, {"sha256", member(entry, "sha256")}});
      }
    }
  }
  throw Error("RESOURCE_MISSING", "Required firmware is absent from the embedded bundle");
}

}  // namespace push
}  // namespace orvik
