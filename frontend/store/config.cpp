// Machine configuration rules: member sets, value domains and the rules that
// tie members together, checked in a fixed order; the first failure is thrown.
#include "frontend/store/config.h"

#include <filesystem>
#include <regex>
#include <set>

#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "system/firmware.h"

namespace orvik {

namespace store {

// Bytes of 0x80 and above pass, so UTF-8 names are allowed, and so is an empty name. The
// configuration validator below does not call this; it checks a name for type and length, so
// callers that create or rename a machine need both.
void check_vm_name(const std::string& name) {
  for (const char c : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and compare below 0x20, which
    // would refuse every non-ASCII name.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw Error("INVALID_ARGUMENT", "Invalid VM name: control characters are not allowed");
    }
  }
  // Pasted into a command line unquoted, the name's first word, or a later
  // word beginning with "--", would be read as options of the command.
  if (!name.empty() && name[0] == '-') throw Error("INVALID_ARGUMENT", "Invalid VM name: a name must not begin with -");
  // Needs a space directly before the dashes: "a --b" is refused, while "a--b" and "a -b" pass.
  // Tabs and line breaks were already refused as control characters.
  if (name.find(" --") != std::string::npos) {
    throw Error("INVALID_ARGUMENT", "Invalid VM name: no word of a name may begin with --");
  }
}

}  // namespace store

namespace store {

// Both arguments are evaluated before the call, so a condition must protect its own reads with &&
// and cannot rely on the message being skipped.
void require(bool condition, const std::string& message) {
  if (!condition) throw Error("INVALID_ARGUMENT", message);
}

// Anything but an object yields a null pointer before find() is reached, so a wrong container, an
// absent member and a member of another type all give the same error.
std::string required_string(const Json::Value& object, const std::string& name) {
  const Json::Value* value = object.isObject() ? object.find(name.data(), name.data() + name.size()) : nullptr;
  require(value && value->isString(), "Expected string: " + name);
  return value->asString();
}

// Unknown members are looked for before missing ones, so an object with both defects reports the
// unknown one. Optional members are merely tolerated; their types are left to the caller. Once
// this returns, every required member is present, though possibly null.
void fields(const Json::Value& value, std::initializer_list<const char*> required, const std::string& name,
            std::initializer_list<const char*> optional) {
  require(value.isObject(), name + " must be an object");
  for (const std::string& key : value.getMemberNames()) {
    bool known = in(key, required) || in(key, optional);
    require(known, "Unknown " + name + " field: " + key);
  }
  for (const char* key : required) require(value.isMember(key), "Missing " + name + " field: " + key);
}

bool in(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

// Builds the entry without checking it; a bad bus or slot is found when the configuration holding
// it is validated.
Json::Value storage(const std::string& id, const std::string& kind, const std::string& bus, int slot) {
  return object({{"id", id}, {"kind", kind}, {"bus", bus}, {"slot", slot}});
}

}  // namespace store

using store::fields;
using store::in;
using store::require;
using store::required_string;

namespace {

// Tests the stored type because JsonCpp's isInt() also accepts a real such as 1.0, which has to be
// refused here.
bool is_integer(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

// An unsigned 64-bit integer other than 0.
bool positive_u64(const Json::Value& v) {
  // Each storage type is read through its own accessor, since JsonCpp throws when a negative
  // number is read as unsigned or a large unsigned one as signed.
  if (v.type() == Json::uintValue) return v.asUInt64() > 0;
  if (v.type() == Json::intValue) return v.asInt64() > 0;
  return false;
}

// Both bounds are inclusive, and `high` must not be negative, because it is cast to unsigned for
// the first comparison.
bool integer_between(const Json::Value& v, long long low, long long high) {
  if (!is_integer(v)) return false;
  // Has to come before asInt64(), which throws for values above the signed range:
  // 18446744073709551615 against a limit of 64 returns false here.
  if (v.type() == Json::uintValue && v.asUInt64() > static_cast<unsigned long long>(high)) return false;
  long long n = v.asInt64();
  return n >= low && n <= high;
}

// Absence means "standard", but a member that is present must be text; an explicit null is an
// error, not a default.
std::string optional_string(const Json::Value& config, const char* key) {
  return config.isMember(key) ? required_string(config, key) : std::string("standard");
}

// A path is absolute with a root directory; on this platform that is a leading "/".
void check_media(const Json::Value& media, const std::string& kind, const std::string& bus, bool /*arm*/) {
  fields(media, {"path", "ownership", "format", "readonly"}, "media");
  std::string format = required_string(media, "format");
  require(in(format, {"raw", "qcow2"}), "Media format must be explicit raw or qcow2");
  const Json::Value& readonly = member(media, "readonly");
  require(readonly.isBool(), "Media readonly must be boolean");
  // Concerns hard disks on this bus alone. A CD-ROM on "ide" must instead be read-only by the next
  // rule, and a VirtIO disk may be either.
  if (kind == "disk" && bus == "ide") {
    require(!readonly.asBool(),
            "IDE/SATA hard disks require explicit writable media; use a supported VirtIO disk for read-only access");
  }
  if (kind == "cdrom") require(readonly.asBool() && format == "raw", "CD images must be read-only raw images");
  if (kind == "floppy") require(format == "raw", "Floppy images must be raw");
  std::string ownership = required_string(media, "ownership");
  require(in(ownership, {"internal", "external"}), "Invalid media ownership");
  std::filesystem::path path(required_string(media, "path"));
  // A text that is not well-formed UTF-8 names no file; the conversion's own
  // error ends the validation.
  utf8(path);
  require(!path.empty(), "Empty media path");
  if (ownership == "internal") {
    require(!path.is_absolute(), "Internal media path must be relative");
    auto first = path.begin();
    // Compares path elements as written, without normalising: "disks/a" passes, "./disks/a" fails
    // on its first element, and "disks" alone fails because it names the directory itself.
    require(first != path.end() && *first == "disks" && path.filename() != "disks",
            "Internal media must be inside its owned disks directory");
    // The first element says nothing about later ones: "disks/../a" passes the rule above and is
    // stopped here.
    for (const auto& element : path) require(element != "..", "Internal media cannot escape VM directory");
  } else {
    require(path.is_absolute(), "External media path must be absolute");
  }
}

}  // namespace

// Passes true for the Pentium III exception, so that model may use hardware execution here; a
// caller passing false gets the same rules without it.
void validate(const Json::Value& config) { validate_configuration_for_target(config, orvik_guest_arch(), true); }

// Reads the configuration without changing it. Member sets are settled first so that later lookups
// find their members, then come identity, machine, CPU, firmware and peripherals, then devices
// with their media, and the network last. The order is visible to users, because the first failure
// decides the message; moving a rule can change which error a doubly wrong configuration gets.
void validate_configuration_for_target(const Json::Value& config, const std::string& target,
                                       bool allow_pentium3_hardware) {
  require(target == "x86_64" || target == "aarch64", "Unsupported configuration target architecture");
  const bool arm = target == "aarch64";
  // The layout is optional at this point because its presence depends on the schema version,
  // checked below. The contents of "network" are left to the network validator at the end.
  fields(config,
         {"schema_version", "vm_id", "name", "config_revision", "preset", "guest_arch", "machine", "cpu", "memory_mib",
          "execution", "firmware", "boot_order", "display", "input", "network", "audio", "serial", "devices", "media"},
         "configuration", {"ide_timing", "cpu_timing", "pci_layout"});
  const Json::Value& cpu = config["cpu"];
  const Json::Value& firmware = config["firmware"];
  const Json::Value& preset = config["preset"];
  fields(cpu, {"model", "count"}, "CPU");
  fields(firmware, {"type", "bundle"}, "firmware");
  fields(preset, {"id", "revision"}, "preset");

  const Json::Value& preset_id = preset["id"];
  // The type test must stay first, since asString() throws JsonCpp's own error for an array or
  // object. The revision has to be a positive integer and is not compared with any known one.
  bool provenance = preset_id.isString() &&
                    (arm ? preset_id.asString() == "arm64"
                         : in(preset_id.asString(), {"dos", "win9x", "traditional", "modern-x64"})) &&
                    positive_u64(preset["revision"]);
  require(provenance, "Invalid preset provenance");

  const Json::Value& schema = config["schema_version"];
  require(store::is_int(schema, 1) || store::is_int(schema, 2), "Unsupported VM configuration schema");
  if (store::is_int(schema, 2)) {
    // Indexing a const value for an absent member gives null, so a missing layout and one of the
    // wrong type fail alike. Schema 1 instead refuses the member's mere presence, even when it is
    // null.
    require(config["pci_layout"].isObject(), "PCI layout belongs to schema v2 and is required there");
  } else {
    require(!config.isMember("pci_layout"), "PCI layout belongs to schema v2 and is required there");
  }
  const Json::Value& name = config["name"];
  // size() counts bytes, not characters: 101 two-byte letters make 202 bytes and are refused.
  require(name.isString() && !name.asString().empty() && name.asString().size() <= 200,
          "Name must contain 1 to 200 UTF-8 bytes");
  const Json::Value& vm_id = config["vm_id"];
  require(vm_id.isString() && store::valid_id(vm_id.asString()), "Invalid VM identifier");
  require(positive_u64(config["config_revision"]), "Invalid config revision");
  require(required_string(config, "guest_arch") == target, "Configuration requires a different guest architecture build");
  std::string machine = required_string(config, "machine");
  // Derived before the machine name is checked, so an unknown name just counts as not q35 until
  // the version rule below refuses it.
  const bool q35 = machine == "pc-q35-11.1";
  std::string ide_timing = optional_string(config, "ide_timing");
  require(in(ide_timing, {"standard", "win2000-install"}), "Unsupported IDE timing mode");
  if (ide_timing != "standard") {
    // Compares JSON values because "execution" has not been checked as text yet; a number there
    // simply compares unequal.
    require(!arm && !q35 && config["execution"] == Json::Value("software"),
            "Windows 2000 installation timing requires a legacy x86 machine with software execution");
  }
  require(arm ? machine == "virt-11.1" : in(machine, {"pc-q35-11.1", "pc-i440fx-11.1"}), "Unsupported machine version");
  require(integer_between(config["memory_mib"], arm ? 128 : 4, 1048576),
          "Memory must be 4..1048576 MiB (ARM64 minimum 128 MiB)");
  require(integer_between(cpu["count"], 1, 64), "CPU count must be 1..64");
  std::string model = required_string(cpu, "model");
  require(arm ? in(model, {"max", "cortex-a72"}) : in(model, {"486", "pentium", "pentium2", "pentium3", "yavo64", "max"}),
          "Unsupported CPU model");
  std::string execution = required_string(config, "execution");
  require(in(execution, {"required", "software"}), "Execution must be required or software");
  // Opens the one exception to the rule that legacy models run in software. "486" with "required"
  // fails the next check; "pentium3" passes it when the caller allows the exception, and must then
  // meet the i440fx, BIOS and single-CPU conditions.
  const bool pentium3_hardware = allow_pentium3_hardware && !arm && model == "pentium3" && execution == "required";
  require(execution == "software" || pentium3_hardware || in(model, {"max", "yavo64"}),
          "Legacy CPU profiles require software simulation");
  if (pentium3_hardware) {
    // The firmware type is compared as a JSON value, since its text check comes later; a
    // non-string type fails here with the hardware message.
    require(machine == "pc-i440fx-11.1" && store::is_int(cpu["count"], 1) && firmware.isObject() &&
                firmware["type"] == Json::Value("bios"),
            "Windows Pentium III hardware execution requires i440fx, BIOS and one CPU");
  }
  // Applies to the two oldest models; pentium2 and pentium3 in software may have up to 64 CPUs,
  // unless paced timing below limits them to one.
  if (in(model, {"486", "pentium"})) require(store::is_int(cpu["count"], 1), "This legacy CPU profile requires one CPU");
  std::string cpu_timing = optional_string(config, "cpu_timing");
  require(in(cpu_timing, {"standard", "legacy-paced"}), "Unsupported CPU timing mode");
  if (cpu_timing != "standard") {
    require(!arm && !q35 && execution == "software" && store::is_int(cpu["count"], 1),
            "Legacy paced timing requires a single-CPU legacy x86 software machine");
  }
  std::string firmware_type = required_string(firmware, "type");
  require(in(firmware_type, {"bios", "uefi"}), "Unsupported firmware type");
  // On x86, BIOS goes with both machines and UEFI with q35 alone; ARM takes nothing but UEFI.
  require(arm ? firmware_type == "uefi" : (firmware_type == "bios" || q35),
          "Firmware is incompatible with the machine profile");
  // Static, so the pattern is compiled on the first call and reused. regex_match() must cover the
  // whole text: exactly 64 lowercase hex digits. Only the form is checked, not whether such a
  // bundle exists.
  static const std::regex bundle_pattern("[0-9a-f]{64}");
  const Json::Value& bundle = firmware["bundle"];
  require(bundle.isString() && std::regex_match(bundle.asString(), bundle_pattern), "Invalid firmware bundle");
  std::string display = required_string(config, "display");
  require(arm ? display == "virtio-gpu-pci" : in(display, {"std", "cirrus", "virtio-vga"}), "Unsupported display");
  std::string input = required_string(config, "input");
  require(arm ? input == "usb-tablet" : in(input, {"ps2", "usb-tablet"}), "Unsupported input device");
  std::string audio = required_string(config, "audio");
  require(arm ? in(audio, {"off", "hda"}) : in(audio, {"off", "sb16", "ac97", "hda"}), "Unsupported audio device");
  require(config["serial"].isBool(), "Serial must be boolean");
  std::string boot = required_string(config, "boot_order");
  require(!boot.empty() && boot.size() <= 3, "Invalid boot order");
  for (size_t i = 0; i < boot.size(); ++i) {
    char letter = boot[i];
    // find() returns the first position of a letter, so a repeat fails: in "cdc" the last c is at
    // 2 but is found at 0.
    bool ok = (letter == 'c' || letter == 'd' || (letter == 'a' && !arm)) && boot.find(letter) == i;
    require(ok, "Boot order must contain distinct a, c, d letters");
  }
  const Json::Value& devices = config["devices"];
  require(devices.isArray() && devices.size() <= 12, "Invalid device list");
  if (ide_timing != "standard") {
    bool ide_disk = false;
    for (const Json::Value& device : devices) {
      // Any slot will do, but kind and bus must belong to the same device; a CD-ROM on "ide"
      // beside a VirtIO disk does not qualify.
      ide_disk = ide_disk || (member(device, "bus") == Json::Value("ide") && member(device, "kind") == Json::Value("disk"));
    }
    require(ide_disk, "Windows 2000 installation timing requires an IDE hard disk");
  }
  const Json::Value& media = config["media"];
  require(media.isObject(), "Invalid media map");
  // `ids` serves twice: it refuses duplicates inside the loop, and afterwards tells which media
  // entries have a device.
  std::set<std::string> ids;
  std::set<std::string> taken;
  for (const Json::Value& device : devices) {
    fields(device, {"id", "kind", "bus", "slot"}, "device");
    std::string id = required_string(device, "id");
    // The form is tested before the insertion, whose second result is false for an ID already
    // seen.
    require(store::valid_id(id) && ids.insert(id).second, "Invalid or duplicate device ID");
    std::string kind = required_string(device, "kind");
    std::string bus = required_string(device, "bus");
    require(arm ? in(kind, {"disk", "cdrom"}) : in(kind, {"disk", "cdrom", "floppy"}), "Unsupported device kind");
    const Json::Value& slot_value = device["slot"];
    // Lets any non-negative integer through so that the unsigned read below cannot throw; the
    // upper limit depends on the bus and follows there.
    require(slot_value.type() == Json::uintValue || (slot_value.type() == Json::intValue && slot_value.asInt64() >= 0),
            "Invalid device slot");
    const unsigned long long slot = slot_value.asUInt64();
    require(arm ? in(bus, {"virtio", "scsi"}) : in(bus, {"ide", "virtio", "floppy"}), "Unsupported storage bus");
    if (bus == "scsi") require(slot <= 7, "SCSI slot out of range");
    // Compares two truth values, so it fails both for a floppy on another bus and for another kind
    // on the floppy bus.
    require((kind == "floppy") == (bus == "floppy"), "Floppy device requires floppy bus");
    if (bus == "floppy") require(!q35 && slot <= 1, "Floppy slot unsupported by machine");
    // Slots count from 0: q35 takes 0 to 5, the older machine 0 to 3.
    if (bus == "ide") require(slot < (q35 ? 6 : 4), "IDE/SATA slot out of range");
    if (bus == "virtio") require(kind == "disk" && slot <= 7, "VirtIO storage only supports disks");
    // The key joins bus and slot, such as "ide0", so two buses may use the same slot number while
    // one bus may not.
    require(taken.insert(bus + std::to_string(slot)).second, "Device slot already occupied");
    // A device without a media entry is accepted as it is; an entry is judged by the kind and bus
    // of its device.
    if (media.isMember(id)) check_media(media[id], kind, bus, arm);
  }
  // Must follow the loop, because `ids` is complete only then.
  for (const std::string& key : media.getMemberNames()) require(ids.count(key) != 0, "Media references unknown device");
  // Runs last, so its errors, which may carry codes of their own, appear only when every rule
  // above has passed.
  validate_network_config(config, Json::Value());
}

}  // namespace orvik
