// Presets and the capability catalogue. Both depend only on the guest
// architecture of the build, never on the host.
#include "frontend/store/presets.h"

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "system/firmware.h"

namespace orvik {

namespace {

bool arm_build() { return std::string(orvik_guest_arch()) == "aarch64"; }

struct Row {
  const char* id;
  const char* machine;
  const char* cpu_model;
  int cpu_count;
  int memory_mib;
  const char* execution;
  const char* firmware;
  const char* boot_order;
  const char* display;
  const char* input;
  const char* network_mode;
  const char* network_model;
};

const Row kX86[] = {
    {"dos", "pc-i440fx-11.1", "486", 1, 32, "software", "bios", "acd", "cirrus", "ps2", "off", "rtl8139"},
    {"win9x", "pc-i440fx-11.1", "pentium", 1, 128, "software", "bios", "acd", "cirrus", "ps2", "off", "rtl8139"},
    {"traditional", "pc-i440fx-11.1", "pentium3", 1, 512, "software", "bios", "acd", "cirrus", "ps2", "off",
     "rtl8139"},
    {"modern-x64", "pc-q35-11.1", "max", 2, 2048, "required", "uefi", "dc", "std", "usb-tablet", "nat", "e1000"},
};

const Row kArm = {"arm64",   "virt-11.1",      "max",        2,     2048,  "required",
                  "uefi",    "dc",             "virtio-gpu-pci", "usb-tablet", "nat", "virtio-net-pci"};

const char* const kKnown[] = {"dos", "win9x", "traditional", "modern-x64", "arm64"};

Json::Value build(const Row& row, const char* arch, const Json::Value& devices) {
  return object({
      {"schema_version", 1},
      {"preset", object({{"id", row.id}, {"revision", 1}})},
      {"guest_arch", arch},
      {"machine", row.machine},
      {"cpu", object({{"model", row.cpu_model}, {"count", row.cpu_count}})},
      {"memory_mib", row.memory_mib},
      {"execution", row.execution},
      {"firmware", object({{"type", row.firmware}, {"bundle", orvik_firmware_bundle()}})},
      {"boot_order", row.boot_order},
      {"display", row.display},
      {"input", row.input},
      {"network", object({{"mode", row.network_mode}, {"model", row.network_model}})},
      {"audio", "off"},
      {"serial", false},
      {"devices", devices},
      {"media", Json::Value(Json::objectValue)},
  });
}

Json::Value texts(std::initializer_list<const char*> items) {
  Json::Value result(Json::arrayValue);
  for (const char* item : items) result.append(item);
  return result;
}

}  // namespace

Json::Value presets() {
  Json::Value result(Json::arrayValue);
  if (arm_build()) {
    result.append(build(kArm, "aarch64",
                        array({store::storage("disk0", "disk", "virtio", 0), store::storage("cd0", "cdrom", "scsi", 0)})));
    return result;
  }
  for (const Row& row : kX86) {
    Json::Value devices = array({store::storage("disk0", "disk", "ide", 0), store::storage("cd0", "cdrom", "ide", 2)});
    if (std::string(row.id) != "modern-x64") devices.append(store::storage("floppy0", "floppy", "floppy", 0));
    result.append(build(row, "x86_64", devices));
  }
  return result;
}

std::string default_preset() { return arm_build() ? "arm64" : "modern-x64"; }

Json::Value preset(const std::string& id) {
  for (const Json::Value& p : presets()) {
    if (p["preset"]["id"].asString() == id) return p;
  }
  for (const char* known : kKnown) {
    if (id == known) throw Error("ARCH_MISMATCH", "Preset is unavailable in this guest architecture build");
  }
  throw Error("NOT_FOUND", "Unknown preset");
}

Json::Value catalog() {
  const bool arm = arm_build();
  const std::string arch = orvik_guest_arch();
  Json::Value features = object({
      {"default_headless", true},         {"unified_vm_inventory", true},
      {"local_image_directory", true},    {"image_export", true},
      {"registered_remote_nodes", true},  {"managed_cloud_compute", false},
      {"sdl_native_viewer", true},        {"web_viewer", true},
      {"web_machine_management", true},   {"tray", true},
      {"recording", true},                {"recording_audio", false},
      {"guest_3d", false},                {"host_microphone", false},
      {"hardware_cursor_layer", true},    {"live_network_link", true},
  });
  Json::Value unavailable(Json::arrayValue);
  for (const char* id : kKnown) {
    bool arm_preset = std::string(id) == "arm64";
    if (arm_preset != arm) {
      unavailable.append(object({{"id", id}, {"reason", "Different guest architecture build"}}));
    }
  }
  return object({
      {"schema_version", 1},
      {"host_arch", "x86_64"},
      {"guest_arch", arch},
      {"engine", "YAVO 11.1.1"},
      {"presets", presets()},
      {"machine_models", arm ? texts({"virt-11.1"}) : texts({"pc-i440fx-11.1", "pc-q35-11.1"})},
      {"firmware_types", arm ? texts({"uefi"}) : texts({"bios", "uefi"})},
      {"device_kinds", arm ? texts({"disk", "cdrom"}) : texts({"disk", "cdrom", "floppy"})},
      {"cpu_models", arm ? texts({"max", "cortex-a72"})
                         : texts({"486", "pentium", "pentium2", "pentium3", "yavo64", "max"})},
      {"storage_buses", arm ? texts({"virtio", "scsi"}) : texts({"ide", "virtio", "floppy"})},
      {"ide_timing_modes", arm ? texts({"standard"}) : texts({"standard", "win2000-install"})},
      {"cpu_timing_modes", arm ? texts({"standard"}) : texts({"standard", "legacy-paced"})},
      {"display_models", arm ? texts({"virtio-gpu-pci"}) : texts({"std", "cirrus", "virtio-vga"})},
      {"input_models", arm ? texts({"usb-tablet"}) : texts({"ps2", "usb-tablet"})},
      {"network_models", arm ? texts({"virtio-net-pci"}) : texts({"rtl8139", "e1000", "virtio-net-pci"})},
      {"audio_models", arm ? texts({"off", "hda"}) : texts({"off", "sb16", "ac97", "hda"})},
      {"features", features},
      {"unavailable_presets", unavailable},
      {"compiled", object({{"tcg", true}, {"whpx", arch == "x86_64"}, {"nat", true}})},
      {"validated", arm ? Json::Value(Json::arrayValue)
                        : texts({"windows-x64-headless-synthetic-keyboard", "freedos-boot-tcg", "alpine-boot-whpx"})},
      {"limitations", texts({"Preset availability does not certify every guest OS",
                             "ARM64 build and other host platforms require separate validation",
                             "Hardware changes require a stopped VM; removable media can be changed live"})},
  });
}

std::vector<std::string> catalog_choices(const std::string& name) {
  std::vector<std::string> result;
  Json::Value document = catalog();
  if (!document.isMember(name)) return result;
  for (const Json::Value& element : document[name]) {
    result.push_back(name == "presets" ? element["preset"]["id"].asString() : element.asString());
  }
  return result;
}

}  // namespace orvik
