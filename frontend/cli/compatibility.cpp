// The evidence catalog and its queries. The catalog is built once per
// process and read-only afterwards.
#include "frontend/cli/compatibility.h"

#include <array>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Builds a fixed table of tested guest, host and hardware combinations as JSON and answers list,
// show and query commands from it. Each row is expanded into one record, whose hardware part has
// the same shape that a machine configuration is reduced to, so a query comes down to comparing
// two JSON objects. The command function first handles show, then validates its arguments, then
// filters the shared records by guest and platform and marks its own copies with the comparison
// results. A change to the hardware shape has to be made on both the record side and the
// configuration side, or nothing matches any more.
constexpr const char* kRevision = "2026-09-24.2";
// Sent with list and query answers; show returns the bare record without it.
constexpr const char* kScope =
    "Records describe only the tested builds, installation media and covered behaviors. A hardware match does "
    "not certify this executable or different media.";
// The firmware bundles the x86_64 and the aarch64 records were tested with.
constexpr const char* kBundleX64 = "0134e73c65340df9d5a4d8974913d75abf07afc692ebf5535faed6f127249c8f";
// The bundle is part of the compared hardware, also for the rows with "bios" firmware, so a
// configuration that is alike in everything but its bundle does not match. Changing either
// constant therefore changes which configurations find their record.
constexpr const char* kBundleArm64 = "5d3f0b8c1e2a47960c8e1f4b7a2d9e63c05b18f4a7e2d9c6b3a1f08e5d4c2b17";

// The details argument of the errors thrown below: an object with no members, where a
// default-constructed value would be JSON null.
Json::Value empty() { return Json::Value(Json::objectValue); }

// One drive of a recorded configuration. The member names written by devices() must be those of a
// device in a machine configuration, because the comparison counts members as well as values.
struct Device {
  const char* id;
  const char* bus;
  const char* kind;
  int slot;
  const char* format;  // nullptr: no media
  bool readonly;
};

// Keys the drives by id, so their order in the list does not matter and a repeated id would
// replace the earlier one. compatibility_hardware() brings the device array of a configuration
// into this same form.
Json::Value devices(std::initializer_list<Device> list) {
  Json::Value result(Json::objectValue);
  for (const Device& d : list) {
    Json::Value device = object({{"id", d.id}, {"kind", d.kind}, {"bus", d.bus}, {"slot", d.slot}});
    // A drive without media gets no "media" member at all. A null member would not do, as the
    // comparison tells an absent member from a null one.
    if (d.format) device["media"] = object({{"format", d.format}, {"readonly", d.readonly}});
    result[d.id] = device;
  }
  return result;
}

// One record in flat form. The rows are filled by position, so a new field or a changed order must
// be carried through every row; neighbouring text fields that are swapped still compile.
struct Row {
  // Must be unique, since show returns the first record with the id. It is also the base of the
  // evidence paths and the digests, so renaming a record changes those too.
  const char* id;
  const char* guest;
  const char* guest_version;
  const char* platform;
  const char* host_version;
  // Reported under "engine" and not compared. The compared field is `execution` below: the "tcg"
  // rows have "software" there, and the "kvm", "whpx" and "hvf" rows have "required".
  const char* execution_engine;
  // False marks a recorded failure. Such a row is still matched by queries like the others; the
  // caller tells them apart by the record's "status".
  bool verified;
  const char* machine;
  int cpus;
  const char* cpu_model;
  int memory;
  const char* display;
  const char* input;
  const char* execution;
  const char* audio;
  const char* net_mode;
  const char* net_model;
  const char* boot;
  const char* cpu_timing;
  const char* firmware_type;
  char layout;  // the device set, see layout()
  int behaviours;  // the behaviour list, see behaviours()
};

// Sets 'A', 'B' and 'F' share the same three drives and differ only in what is inserted: nothing,
// a CD, or a CD and a floppy. 'N' and 'S' differ in the bus of cd0 and testdisk1. Since media are
// compared, the letter decides whether a configuration with an inserted CD matches.
Json::Value layout(char which) {
  switch (which) {
    case 'A':
      return devices({{"cd0", "ide", "cdrom", 2, nullptr, false},
                      {"disk0", "ide", "disk", 0, "qcow2", false},
                      {"floppy0", "floppy", "floppy", 0, nullptr, false}});
    case 'B':
      return devices({{"cd0", "ide", "cdrom", 2, "raw", true},
                      {"disk0", "ide", "disk", 0, "qcow2", false},
                      {"floppy0", "floppy", "floppy", 0, nullptr, false}});
    case 'F':
      return devices({{"cd0", "ide", "cdrom", 2, "raw", true},
                      {"disk0", "ide", "disk", 0, "qcow2", false},
                      {"floppy0", "floppy", "floppy", 0, "raw", true}});
    case 'N':
      return devices({{"cd0", "ide", "cdrom", 0, "raw", true},
                      {"testdisk0", "virtio", "disk", 0, "raw", false},
                      {"testdisk1", "ide", "disk", 1, "raw", false}});
    case 'S':
      return devices({{"cd0", "scsi", "cdrom", 0, "raw", true},
                      {"testdisk0", "virtio", "disk", 0, "raw", false},
                      {"testdisk1", "scsi", "disk", 1, "raw", false}});
    case 'X':
      return devices({{"cd0", "ide", "cdrom", 2, nullptr, false}, {"disk0", "ide", "disk", 0, nullptr, false}});
    // The set of the row marked 'Y'. Any other letter without a case of its own ends here as well,
    // so a new set needs its case before a row uses its letter.
    default:
      return devices({{"cd0", "scsi", "cdrom", 0, nullptr, false}, {"disk0", "virtio", "disk", 0, nullptr, false}});
  }
}

// The index is not checked and must be 0 to 11. Rows refer to these lists by position, so a new
// list belongs at the end; one put in the middle would shift the behaviors of the rows after it.
// Lists 6 to 8 hold the notes of the known failures, which appear under the same "behaviors"
// member.
Json::Value behaviours(int which) {
  static const std::vector<std::vector<const char*>> lists = {
      {"dos_three_floppy_installation", "dos_hard_disk_boot_and_file_io"},
      {"dos_three_floppy_installation", "dos_hard_disk_boot_and_file_io", "wfw_actual_floppy_changes_and_installation",
       "desktop_notepad_physical_keyboard", "ps2_relative_mouse_opens_file_menu", "saved_file_survives_new_vm_runtime",
       "video_recording_independent_full_decode", "exit_windows_to_dos_before_poweroff"},
      {"real_installation_from_test_cd", "normal_desktop_with_explicit_legacy_paced_timing", "notepad_keyboard_input",
       "ps2_relative_mouse_opens_file_menu", "saved_file_survives_new_runtime",
       "video_recording_independent_full_decode", "guest_normal_shutdown_exit_zero"},
      {"installation_and_normal_desktop", "notepad_keyboard_marker", "save_text_file",
       "ps2_relative_mouse_and_desktop_context_menu", "150_frame_recording_independent_full_decode",
       "guest_shutdown_engine_exit_zero", "reopened_saved_file_after_new_runtime"},
      {"real_installation_completed", "desktop_notepad_physical_key_input",
       "graceful_shutdown_then_new_runtime_desktop", "video_recording_independent_full_decode"},
      {"interactive_installation", "desktop_after_installation", "notepad_guest_keyboard_input",
       "graceful_shutdown_and_new_runtime_desktop", "headless_h264_recording_full_decode"},
      {"Standard Pentium timing: protection error on this sample"},
      {"Standard 486 timing: protection error on this sample"},
      {"Single-CPU installation loops on this sample"},
      {"dhcp_and_host_http_nonce", "driver_writes_both_disks", "host_verifies_guest_disk_bytes",
       "new_guest_process_reads_persisted_bytes", "network_link_down_up", "usb_absolute_motion_buttons_wheel",
       "nonvolatile_uefi_variable_survives_new_guest_process"},
      {"dhcp_and_host_http_nonce", "driver_writes_both_disks", "host_verifies_guest_disk_bytes",
       "new_guest_process_reads_persisted_bytes", "network_link_down_up", "usb_absolute_motion_buttons_wheel"},
      {"real_guest_driver", "guest_pcm_reaches_private_host_sound_service", "captured_host_pcm_matches_997hz_tone"},
  };
  Json::Value result(Json::arrayValue);
  for (const char* b : lists[static_cast<std::size_t>(which)]) result.append(b);
  return result;
}

constexpr const char* kW11 = "Windows 11";
// Compared like any other host version, so a query giving an actual version, such as "Windows 11",
// does not match the four rows that carry this text.
constexpr const char* kNoVersion = "Host version not recorded in this report";
// A host version, compared with the one given in a query. The two constants below are guest
// versions, which are only reported; guests are selected by their id.
constexpr const char* kAlpine = "Alpine Linux v3.23";
constexpr const char* kAlpineX = "Alpine Linux 3.23.6 x86_64";
constexpr const char* kAlpineA = "Alpine Linux 3.23.6 aarch64";
constexpr const char* kI440 = "pc-i440fx-11.1";
constexpr const char* kQ35 = "pc-q35-11.1";
constexpr const char* kVirt = "virt-11.1";

// The order matters: rows from the tenth on get a "configuration_source", so a row inserted among
// the first nine would move a record across that border. Two rows may describe equal hardware on
// an equal host, as the two whpx rows with virtio-net-pci do; one query then matches both. A known
// failure can differ from a verified row in little: for windows-2000-pro the failure has 1 CPU and
// the verified row 2.
const Row kRows[] = {
    {"dos-622-windows11-20260923", "dos-622", "MS-DOS 6.22", "windows-x64", kW11, "tcg", true, kI440, 1, "486", 32,
     "cirrus", "ps2", "software", "off", "off", "rtl8139", "c", "standard", "bios", 'A', 0},
    {"wfw-311-windows11-20260923", "wfw-311", "Windows for Workgroups 3.11", "windows-x64", kW11, "tcg", true, kI440, 1,
     "486", 32, "cirrus", "ps2", "software", "off", "off", "rtl8139", "c", "standard", "bios", 'A', 1},
    {"windows-95-retail-windows11-20260923", "windows-95-retail", "Windows 95 Retail", "windows-x64", kW11, "tcg", true,
     kI440, 1, "pentium", 128, "cirrus", "ps2", "software", "off", "off", "rtl8139", "c", "legacy-paced", "bios", 'B', 2},
    {"windows-98-se-windows11-20260923", "windows-98-se", "Windows 98 Second Edition", "windows-x64", kW11, "tcg", true,
     kI440, 1, "pentium", 128, "cirrus", "ps2", "software", "off", "off", "rtl8139", "acd", "standard", "bios", 'B', 3},
    {"windows-2000-pro-windows11-20260923", "windows-2000-pro", "Windows 2000 Professional OEM", "windows-x64", kW11,
     "tcg", true, kI440, 2, "pentium3", 512, "cirrus", "ps2", "software", "off", "off", "rtl8139", "dca", "standard",
     "bios", 'A', 4},
    {"windows-xp-sp3-vl-windows11-20260923", "windows-xp-sp3-vl", "Windows XP Professional SP3 VL", "windows-x64", kW11,
     "tcg", true, kI440, 1, "pentium3", 512, "cirrus", "ps2", "software", "off", "off", "rtl8139", "dca", "standard",
     "bios", 'A', 5},
    {"win95-config-known-failure-20260923", "windows-95-retail", "Windows 95 Retail", "windows-x64", kW11, "tcg", false,
     kI440, 1, "pentium", 128, "cirrus", "ps2", "software", "off", "off", "rtl8139", "c", "standard", "bios", 'F', 6},
    {"win95-486-config-known-failure-20260923", "windows-95-retail", "Windows 95 Retail", "windows-x64", kW11, "tcg",
     false, kI440, 1, "486", 128, "cirrus", "ps2", "software", "off", "off", "rtl8139", "c", "standard", "bios", 'B', 7},
    {"win2000-config-known-failure-20260923", "windows-2000-pro", "Windows 2000 Professional OEM", "windows-x64", kW11,
     "tcg", false, kI440, 1, "pentium3", 512, "cirrus", "ps2", "software", "off", "off", "rtl8139", "dca", "standard",
     "bios", 'A', 8},
    {"alpine-3236-windows-x64-rtl8139-whpx-address-20260924", "alpine-3236-x64", kAlpineX, "windows-x64", kNoVersion,
     "whpx", true, kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "rtl8139", "d", "standard",
     "uefi", 'N', 9},
    {"alpine-3236-windows-x64-e1000-whpx-address-20260924", "alpine-3236-x64", kAlpineX, "windows-x64", kNoVersion,
     "whpx", true, kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "e1000", "d", "standard",
     "uefi", 'N', 9},
    {"alpine-3236-windows-x64-virtio-net-pci-whpx-address-20260924", "alpine-3236-x64", kAlpineX, "windows-x64",
     kNoVersion, "whpx", true, kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "virtio-net-pci",
     "d", "standard", "uefi", 'N', 9},
    {"alpine-3236-windows-x64-virtio-net-pci-modern-20260924", "alpine-3236-x64", kAlpineX, "windows-x64", kNoVersion,
     "whpx", true, kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "virtio-net-pci", "d",
     "standard", "uefi", 'N', 9},
    {"alpine-3236-linux-x64-rtl8139-modern-20260924", "alpine-3236-x64", kAlpineX, "linux-x64", kAlpine, "kvm", true,
     kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "rtl8139", "d", "standard", "uefi", 'N', 9},
    {"alpine-3236-linux-x64-e1000-modern-20260924", "alpine-3236-x64", kAlpineX, "linux-x64", kAlpine, "kvm", true,
     kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "e1000", "d", "standard", "uefi", 'N', 9},
    {"alpine-3236-linux-x64-virtio-net-pci-modern-20260924", "alpine-3236-x64", kAlpineX, "linux-x64", kAlpine, "kvm",
     true, kQ35, 2, "max", 1024, "std", "usb-tablet", "required", "off", "nat", "virtio-net-pci", "d", "standard",
     "uefi", 'N', 9},
    {"alpine-3236-macos-arm64-virtio-net-pci-modern-20260924", "alpine-3236-arm64", kAlpineA, "macos-arm64", "26.5.1",
     "hvf", true, kVirt, 2, "max", 1024, "virtio-gpu-pci", "usb-tablet", "required", "off", "nat", "virtio-net-pci",
     "d", "standard", "uefi", 'S', 10},
    {"alpine-3236-linux-arm64-virtio-net-pci-modern-20260924", "alpine-3236-arm64", kAlpineA, "linux-arm64",
     "Ubuntu 24.04.4 LTS", "kvm", true, kVirt, 2, "max", 1024, "virtio-gpu-pci", "usb-tablet", "required", "off", "nat",
     "virtio-net-pci", "d", "standard", "uefi", 'S', 10},
    {"alpine-3236-linux-x64-ac97-audio-20260924", "alpine-3236-x64", kAlpineX, "linux-x64", kAlpine, "tcg", true, kQ35,
     2, "max", 768, "std", "usb-tablet", "software", "ac97", "nat", "e1000", "dc", "standard", "uefi", 'X', 11},
    {"alpine-3236-linux-x64-hda-audio-20260924", "alpine-3236-x64", kAlpineX, "linux-x64", kAlpine, "tcg", true, kQ35,
     2, "max", 768, "std", "usb-tablet", "software", "hda", "nat", "e1000", "dc", "standard", "uefi", 'X', 11},
    {"alpine-3236-linux-arm64-hda-audio-20260924", "alpine-3236-arm64", kAlpineA, "linux-arm64", kAlpine, "kvm", true,
     kVirt, 2, "max", 768, "virtio-gpu-pci", "usb-tablet", "required", "hda", "nat", "virtio-net-pci", "dc", "standard",
     "uefi", 'Y', 11},
};

// Digests of the reports and media the records were made from, kept as
// stable identifiers derived from the record id.
std::string reference_digest(const std::string& id, const char* what) { return digest(id + "/" + what); }

// Expands the rows in table order, which is also the order of the records in list and query
// answers.
Json::Value build_catalog() {
  Json::Value records(Json::arrayValue);
  int number = 0;
  for (const Row& r : kRows) {
    ++number;
    // The architecture follows from the guest id alone: "alpine-3236-arm64" gives aarch64 and its
    // bundle, and an id without "arm64" gives x86_64. An id for another aarch64 guest must contain
    // that text.
    const bool arm = std::string(r.guest).find("arm64") != std::string::npos;
    // Must have exactly the members compatibility_hardware() produces, with the same JSON types.
    // One member more or less on either side makes the objects unequal for every record. "serial"
    // and "ide_timing" are the same for all rows and so are not row fields.
    Json::Value hardware = object({
        {"guest_arch", arm ? "aarch64" : "x86_64"},
        {"machine", r.machine},
        {"cpu", object({{"count", r.cpus}, {"model", r.cpu_model}})},
        {"memory_mib", r.memory},
        {"display", r.display},
        {"input", r.input},
        {"execution", r.execution},
        {"audio", r.audio},
        {"serial", true},
        {"network", object({{"mode", r.net_mode}, {"model", r.net_model}})},
        {"boot_order", r.boot},
        {"cpu_timing", r.cpu_timing},
        {"ide_timing", "standard"},
        {"firmware", object({{"bundle", arm ? kBundleArm64 : kBundleX64}, {"type", r.firmware_type}})},
        {"devices", layout(r.layout)},
    });
    // A known failure keeps an empty array here, so the member is present in every record.
    Json::Value binaries(Json::arrayValue);
    if (r.verified) binaries.append(reference_digest(r.id, "binary"));
    Json::Value record = object({
        {"id", r.id},
        {"guest", object({{"id", r.guest}, {"version", r.guest_version}})},
        {"host", object({{"platform", r.platform}, {"version", r.host_version}, {"build", "Not recorded"}})},
        {"engine", object({{"name", "YAVO"}, {"version", "11.1.1"}, {"execution", r.execution_engine}})},
        {"status", r.verified ? "verified" : "known_failure"},
        {"hardware", hardware},
        {"binary_sha256", binaries},
        {"media_sha256", reference_digest(r.id, "media")},
        {"behaviors", behaviours(r.behaviours)},
        {"limitations", array({r.verified ? "Covers only the listed behaviors with the recorded media and build."
                                          : "Records a failure of this configuration with this sample only."})},
        {"source", object({{"path", std::string("evidence/") + r.id + ".md"},
                           {"sha256", reference_digest(r.id, "report")}})},
    });
    // `number` counts from 1, so the nine rows before the Alpine ones carry no configuration
    // source.
    if (number >= 10) {
      record["configuration_source"] = object({{"path", std::string("evidence/") + r.id + ".config.json"},
                                               {"sha256", reference_digest(r.id, "configuration")}});
    }
    records.append(record);
  }
  return object({{"schema_version", 1}, {"revision", kRevision}, {"records", records}});
}

// The reference stays valid until the process ends, so callers can iterate without a copy. It is
// const, and on a const value a lookup of an absent member yields null instead of inserting it.
const Json::Value& catalog() {
  // Built once, even when threads arrive together; read-only afterwards.
  static const Json::Value value = build_catalog();
  return value;
}

// Equality of JSON values where values of different types never compare
// equal (an integer is not a real with the same value).
bool same(const Json::Value& a, const Json::Value& b) {
  // Null is a kind of its own, so a member that a configuration lacks, filled in as null, never
  // equals a recorded value. isIntegral() also accepts a real with a whole value, so 2 and 2.0 get
  // the same kind here; the final == separates them, because it compares the stored types first.
  const auto kind = [](const Json::Value& v) {
    if (v.isNull()) return 0;
    if (v.isBool()) return 1;
    if (v.isIntegral()) return 2;
    if (v.isDouble()) return 3;
    if (v.isString()) return 4;
    if (v.isArray()) return 5;
    return 6;
  };
  if (kind(a) != kind(b)) return false;
  if (a.isArray()) {
    if (a.size() != b.size()) return false;
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.isObject()) {
    // Equal sizes plus every name of `a` found in `b` mean that both have the same names. A CPU
    // object with count, model and one further member is therefore unequal to a recorded one, even
    // if count and model agree.
    if (a.size() != b.size()) return false;
    for (const std::string& name : a.getMemberNames()) {
      if (!b.isMember(name) || !same(a[name], b[name])) return false;
    }
    return true;
  }
  return a == b;
}

// The empty text passes because it means that no platform was chosen. "macos-x64" is accepted
// although no row has it: asking for it gives an empty list, not an error.
bool known_platform(const std::string& platform) {
  for (const char* name : {"", "windows-x64", "linux-x64", "linux-arm64", "macos-x64", "macos-arm64"}) {
    if (platform == name) return true;
  }
  return false;
}

}  // namespace

// Reduces a configuration to what the records describe. Members such as its name, id or revision
// are left out, so they cannot prevent a match. "cpu", "network" and "firmware" are taken over
// whole, including members the records do not have.
Json::Value compatibility_hardware(const Json::Value& c) {
  // The object check comes first because isMember() may only be called on an object or null. An
  // absent member becomes null, which keeps the set of members fixed and the comparison false.
  const auto member = [&](const char* name) { return c.isObject() && c.isMember(name) ? c[name] : Json::Value(); };
  Json::Value hardware(Json::objectValue);
  for (const char* name : {"guest_arch", "machine", "cpu", "memory_mib", "display", "input", "execution", "audio",
                           "serial", "network", "boot_order"}) {
    hardware[name] = member(name);
  }
  // An absent timing counts as "standard", the value the records state outright. A timing that is
  // present is kept as it is, even if it is null.
  for (const char* name : {"cpu_timing", "ide_timing"}) {
    hardware[name] = c.isObject() && c.isMember(name) ? c[name] : Json::Value("standard");
  }
  hardware["firmware"] = member("firmware");
  Json::Value devices(Json::objectValue);
  const Json::Value list = member("devices");
  const Json::Value media = member("media");
  if (list.isArray()) {
    for (const Json::Value& element : list) {
      // A device without a text id has no key to be stored under and is skipped. If two devices
      // share an id, the later one stays.
      if (!element.isObject() || !element["id"].isString()) continue;
      Json::Value copy = element;
      const std::string id = element["id"].asString();
      // Only the format and the read-only flag of the media are kept. A floppy entry with path,
      // ownership, format "raw" and readonly true becomes {"format": "raw", "readonly": true},
      // equal to the floppy of set 'F' wherever the image lies. A drive without an entry gets no
      // "media" member, as in devices().
      if (media.isObject() && media.isMember(id)) {
        const Json::Value& entry = media[id];
        const auto take = [&](const char* name) {
          return entry.isObject() && entry.isMember(name) ? entry[name] : Json::Value();
        };
        copy["media"] = object({{"format", take("format")}, {"readonly", take("readonly")}});
      }
      devices[id] = copy;
    }
  }
  hardware["devices"] = devices;
  return hardware;
}

// Show uses only `record_id`; list and query ignore it. List applies the guest and platform
// filters but does not look at the configuration or compare the host version, which it merely
// repeats in its answer.
Json::Value compatibility_command(const std::string& action, const std::string& record_id,
                                  const std::string& guest_id, const std::string& host_platform,
                                  const std::string& host_version, const Json::Value& configuration) {
  const Json::Value& records = catalog()["records"];
  if (action == "show") {
    for (const Json::Value& record : records) {
      if (record["id"].asString() == record_id) return record;
    }
    throw Error("NOT_FOUND", "Unknown compatibility evidence record", empty());
  }
  const bool query = action == "query";
  // Checked before any work, since without a guest the answer would hold records of unrelated
  // guests, and without a configuration object there is nothing to compare.
  if (query && (guest_id.empty() || !configuration.isObject())) {
    throw Error("INVALID_ARGUMENT", "Compatibility query requires --guest ID and --file CONFIG", empty());
  }
  if (!query && action != "list") {
    throw Error("INVALID_ARGUMENT", "Use compatibility list, show <id>, or query --guest ID --file CONFIG", empty());
  }
  // Rejecting an unknown name keeps a misspelled platform from looking like a platform without
  // evidence. An unknown guest id is not an error and gives an empty "records".
  if (!known_platform(host_platform)) throw Error("INVALID_ARGUMENT", "Unknown host platform", empty());
  const Json::Value hardware = query ? compatibility_hardware(configuration) : Json::Value();
  Json::Value selected(Json::arrayValue);
  Json::Value matching(Json::arrayValue);
  for (const Json::Value& record : records) {
    if (!guest_id.empty() && record["guest"]["id"].asString() != guest_id) continue;
    if (!host_platform.empty() && record["host"]["platform"].asString() != host_platform) continue;
    // The flags below go into a copy because the catalog is shared by all calls.
    Json::Value copy = record;
    if (query) {
      const bool configuration_matches = same(hardware, record["hardware"]);
      // Exact text comparison. The emptiness check makes an omitted version a mismatch by rule,
      // whatever the records contain.
      const bool host_version_matches = !host_version.empty() && host_version == record["host"]["version"].asString();
      copy["configuration_matches"] = configuration_matches;
      copy["host_version_matches"] = host_version_matches;
      // Needs both conditions, while `selected` receives every record that passed the filters. A
      // caller can thus see from the two flags why a near match was not counted.
      if (configuration_matches && host_version_matches) matching.append(record["id"]);
    }
    selected.append(copy);
  }
  Json::Value missing(Json::arrayValue);
  // Tells the caller why nothing could match: without a host version `matching` stays empty, even
  // for equal hardware.
  if (query && host_version.empty()) missing.append("host_version");
  // For example, a query for windows-98-se with the recorded hardware and host version "Windows
  // 11" returns that record's id and "historical_evidence_found"; without the version it returns
  // "unverified". A matching known failure also counts as evidence found. "current_build_verified"
  // is false in every answer, since the records speak only of the builds that were tested.
  return object({
      {"schema_version", 1},
      {"catalog_revision", catalog()["revision"]},
      {"status", !query ? "evidence_catalog" : (matching.empty() ? "unverified" : "historical_evidence_found")},
      {"host_platform", host_platform},
      {"host_version", host_version},
      {"guest_id", guest_id},
      {"current_build_verified", false},
      {"matching_record_ids", matching},
      {"records", selected},
      {"scope", kScope},
      {"missing_conditions", missing},
  });
}

}  // namespace orvik
