/*
 * Checks the preset catalogue and pins the validator's rules together with their order. The rule
 * tests start from a machine that validates, spoil it with a small edit and compare the exact
 * error, so a reordered rule shows up as a different message. The table of rules is data: one loop
 * builds a fresh machine for each row, applies the row's edit and validates it. Separate tests
 * cover what must still be accepted, errors that are not INVALID_ARGUMENT, and the helper
 * functions the validator is built on.
 */
#include "frontend/store/config.h"

#include "frontend/store/presets.h"
#include "frontend/store/test_support.h"
#include "system/firmware.h"

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::machine_from;


// Ties the presets to the validator: each one, turned into a machine by machine_from(), has to
// pass all of its rules.
TEST(Presets, EveryPresetValidates) {
  Json::Value all = presets();
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> ids;
  for (const Json::Value& p : all) {
    ids.push_back(p["preset"]["id"].asString());
    // The validator requires 19 top-level members, so a preset alone is not a complete
    // configuration, and machine_from() has to return more than the preset holds.
    EXPECT_EQ(p.size(), 16u);
    EXPECT_EQ(p["firmware"]["bundle"], orvik_firmware_bundle());
    EXPECT_EQ(p["audio"], "off");
    EXPECT_EQ(p["serial"], false);
    EXPECT_EQ(p["media"], Json::Value(Json::objectValue));
    // `ids.back()` is the preset of this round, pushed at the top of the loop.
    EXPECT_EQ(p["devices"].size(), ids.back() == "modern-x64" ? 2u : 3u);
    EXPECT_NO_THROW(validate(machine_from(ids.back()))) << ids.back();
  }
  // Compares the order as well as the names, so rearranging the presets fails here.
  EXPECT_EQ(ids, (std::vector<std::string>{"dos", "win9x", "traditional", "modern-x64"}));
  EXPECT_EQ(default_preset(), "modern-x64");
  // A preset that exists for another architecture gets a different code from an unknown one, which
  // lets a caller tell the two apart. The "DOS" case below shows that lookup respects letter case.
  EXPECT_ORVIK_ERROR(preset("arm64"), "ARCH_MISMATCH", "Preset is unavailable in this guest architecture build");
  for (const char* unknown : {"DOS", "", "beos"}) EXPECT_ORVIK_ERROR(preset(unknown), "NOT_FOUND", "Unknown preset");
}

// The sizes are exact, so adding or removing a catalogue entry means updating the numbers here.
TEST(Presets, Catalogue) {
  Json::Value document = catalog();
  EXPECT_EQ(document.size(), 21u);
  EXPECT_EQ(document["presets"].size(), 4u);
  EXPECT_EQ(document["unavailable_presets"],
            decode(R"([{"id":"arm64","reason":"Different guest architecture build"}])"));
  EXPECT_EQ(document["validated"].size(), 3u);
  EXPECT_EQ(document["compiled"]["whpx"], true);
  EXPECT_EQ(document["features"].size(), 16u);
  EXPECT_EQ(catalog_choices("presets"), (std::vector<std::string>{"dos", "win9x", "traditional", "modern-x64"}));
  // The same six x86 models that the validator accepts; a model added to one list has to be added
  // to the other.
  EXPECT_EQ(catalog_choices("cpu_models"),
            (std::vector<std::string>{"486", "pentium", "pentium2", "pentium3", "yavo64", "max"}));
  // Asking for an unknown list gives an empty result, not an error.
  EXPECT_TRUE(catalog_choices("colors").empty());
}

// A media entry with the four members of the record.
Json::Value medium(const char* path, const char* ownership, const char* format, bool readonly) {
  // Checks nothing itself, so rows can build entries the validator must refuse; all four members
  // are present, which gets each entry past the member-set rule.
  return object({{"path", path}, {"ownership", ownership}, {"format", format}, {"readonly", readonly}});
}

// One row of the table: a label shown when the row fails, the preset to start from, the edit that
// spoils it, and the full error text expected. `edit` is a plain function pointer, so the lambdas
// in the table cannot capture anything.
struct Rule {
  const char* family;
  const char* base;
  void (*edit)(Json::Value&);
  const char* message;
};

// One invalid configuration per rule family; every one is INVALID_ARGUMENT.
const Rule kRules[] = {
    {"member set: unknown first", "dos", [](Json::Value& c) { c["zeta"] = 1; c["color"] = 1; },
     "Unknown configuration field: color"},
    {"member set: missing", "dos", [](Json::Value& c) { c = Json::Value(Json::objectValue); },
     "Missing configuration field: schema_version"},
    {"member set: cpu", "dos", [](Json::Value& c) { c["cpu"].removeMember("count"); }, "Missing CPU field: count"},
    {"member set: not object", "dos", [](Json::Value& c) { c = Json::Value(Json::arrayValue); },
     "configuration must be an object"},
    {"preset provenance", "dos", [](Json::Value& c) { c["preset"]["revision"] = 0; }, "Invalid preset provenance"},
    {"preset for other arch", "dos", [](Json::Value& c) { c["preset"]["id"] = "arm64"; }, "Invalid preset provenance"},
    {"schema", "dos", [](Json::Value& c) { c["schema_version"] = 1.0; }, "Unsupported VM configuration schema"},
    {"pci layout in schema 1", "dos", [](Json::Value& c) { c["pci_layout"] = Json::Value(Json::objectValue); },
     "PCI layout belongs to schema v2 and is required there"},
    {"pci layout missing in schema 2", "dos", [](Json::Value& c) { c["schema_version"] = 2; },
     "PCI layout belongs to schema v2 and is required there"},
    {"name", "dos", [](Json::Value& c) { c["name"] = std::string(201, 'n'); }, "Name must contain 1 to 200 UTF-8 bytes"},
    {"vm id", "dos", [](Json::Value& c) { c["vm_id"] = "9vm"; }, "Invalid VM identifier"},
    {"revision", "dos", [](Json::Value& c) { c["config_revision"] = "1"; }, "Invalid config revision"},
    {"guest arch", "dos", [](Json::Value& c) { c["guest_arch"] = "aarch64"; },
     "Configuration requires a different guest architecture build"},
    {"string type", "dos", [](Json::Value& c) { c["machine"] = 5; }, "Expected string: machine"},
    {"ide timing value", "dos", [](Json::Value& c) { c["ide_timing"] = "fast"; }, "Unsupported IDE timing mode"},
    {"ide timing board", "modern-x64", [](Json::Value& c) { c["ide_timing"] = "win2000-install"; },
     "Windows 2000 installation timing requires a legacy x86 machine with software execution"},
    {"ide timing disk", "dos",
     [](Json::Value& c) { c["ide_timing"] = "win2000-install"; c["devices"][0]["bus"] = "virtio"; },
     "Windows 2000 installation timing requires an IDE hard disk"},
    {"machine version", "dos", [](Json::Value& c) { c["machine"] = "pc-i440fx-10.0"; }, "Unsupported machine version"},
    {"memory", "dos", [](Json::Value& c) { c["memory_mib"] = 3; }, "Memory must be 4..1048576 MiB (ARM64 minimum 128 MiB)"},
    {"cpu count", "modern-x64", [](Json::Value& c) { c["cpu"]["count"] = 65; }, "CPU count must be 1..64"},
    {"cpu model", "dos", [](Json::Value& c) { c["cpu"]["model"] = "cortex-a72"; }, "Unsupported CPU model"},
    {"execution", "dos", [](Json::Value& c) { c["execution"] = "fast"; }, "Execution must be required or software"},
    {"legacy cpu", "dos", [](Json::Value& c) { c["execution"] = "required"; }, "Legacy CPU profiles require software simulation"},
    {"pentium3 hardware", "traditional",
     [](Json::Value& c) { c["execution"] = "required"; c["cpu"]["count"] = 2; },
     "Windows Pentium III hardware execution requires i440fx, BIOS and one CPU"},
    {"single cpu profile", "win9x", [](Json::Value& c) { c["cpu"]["count"] = 2; }, "This legacy CPU profile requires one CPU"},
    {"cpu timing value", "dos", [](Json::Value& c) { c["cpu_timing"] = "slow"; }, "Unsupported CPU timing mode"},
    {"cpu timing board", "modern-x64", [](Json::Value& c) { c["cpu_timing"] = "legacy-paced"; },
     "Legacy paced timing requires a single-CPU legacy x86 software machine"},
    {"firmware type", "dos", [](Json::Value& c) { c["firmware"]["type"] = "coreboot"; }, "Unsupported firmware type"},
    {"firmware board", "dos", [](Json::Value& c) { c["firmware"]["type"] = "uefi"; },
     "Firmware is incompatible with the machine profile"},
    {"firmware bundle", "dos", [](Json::Value& c) { c["firmware"]["bundle"] = std::string(64, 'A'); },
     "Invalid firmware bundle"},
    {"display", "dos", [](Json::Value& c) { c["display"] = "virtio-gpu-pci"; }, "Unsupported display"},
    {"input", "dos", [](Json::Value& c) { c["input"] = "mouse"; }, "Unsupported input device"},
    {"audio", "dos", [](Json::Value& c) { c["audio"] = "dsound"; }, "Unsupported audio device"},
    {"serial", "dos", [](Json::Value& c) { c["serial"] = 0; }, "Serial must be boolean"},
    {"boot order length", "dos", [](Json::Value& c) { c["boot_order"] = ""; }, "Invalid boot order"},
    {"boot order letters", "dos", [](Json::Value& c) { c["boot_order"] = "cdc"; },
     "Boot order must contain distinct a, c, d letters"},
    {"device list", "dos", [](Json::Value& c) { c["devices"] = Json::Value(Json::objectValue); }, "Invalid device list"},
    {"media map", "dos", [](Json::Value& c) { c["media"] = Json::Value(Json::arrayValue); }, "Invalid media map"},
    {"device members", "dos", [](Json::Value& c) { c["devices"][0]["unit"] = 0; }, "Unknown device field: unit"},
    {"device id", "dos", [](Json::Value& c) { c["devices"][1]["id"] = "disk0"; }, "Invalid or duplicate device ID"},
    {"device kind", "dos", [](Json::Value& c) { c["devices"][0]["kind"] = "tape"; }, "Unsupported device kind"},
    {"device slot", "dos", [](Json::Value& c) { c["devices"][0]["slot"] = -1; }, "Invalid device slot"},
    {"storage bus", "dos", [](Json::Value& c) { c["devices"][0]["bus"] = "scsi"; }, "Unsupported storage bus"},
    {"floppy bus", "dos", [](Json::Value& c) { c["devices"][2]["bus"] = "ide"; c["devices"][2]["slot"] = 1; },
     "Floppy device requires floppy bus"},
    {"floppy on q35", "modern-x64",
     [](Json::Value& c) { c["devices"].append(store::storage("fd0", "floppy", "floppy", 0)); },
     "Floppy slot unsupported by machine"},
    {"ide slot", "dos", [](Json::Value& c) { c["devices"][0]["slot"] = 4; }, "IDE/SATA slot out of range"},
    {"ide slot beyond signed range", "dos",
     [](Json::Value& c) { c["devices"][0]["slot"] = Json::Value(Json::UInt64(18446744073709551615ull)); },
     "IDE/SATA slot out of range"},
    {"virtio kind", "dos", [](Json::Value& c) { c["devices"][1]["bus"] = "virtio"; }, "VirtIO storage only supports disks"},
    {"slot taken", "dos", [](Json::Value& c) { c["devices"][1]["slot"] = 0; }, "Device slot already occupied"},
    {"media members", "dos", [](Json::Value& c) { c["media"]["disk0"] = decode(R"({"path":"disks/a.raw"})"); },
     "Missing media field: ownership"},
    {"media format", "dos",
     [](Json::Value& c) {
       // The format is checked ahead of the other media values, so this message would win even if
       // the path or ownership were wrong too.
       c["media"]["disk0"] = medium("disks/a", "internal", "vhd", false);
     },
     "Media format must be explicit raw or qcow2"},
    {"ide disk writable", "dos",
     [](Json::Value& c) {
       // disk0 of this preset sits on the IDE bus, where a read-only hard disk is refused; path,
       // format and ownership are all valid.
       c["media"]["disk0"] = medium("disks/a", "internal", "raw", true);
     },
     "IDE/SATA hard disks require explicit writable media; use a supported VirtIO disk for read-only access"},
    {"cd read-only", "dos",
     [](Json::Value& c) {
       // The format is already raw, so the writable flag alone triggers the message that covers
       // both conditions.
       c["media"]["cd0"] = medium("/isos/a.iso", "external", "raw", false);
     },
     "CD images must be read-only raw images"},
    {"floppy raw", "dos",
     [](Json::Value& c) {
       // Writable is fine for a floppy, unlike for a CD, which leaves the qcow2 format as the one
       // defect.
       c["media"]["floppy0"] = medium("/f.img", "external", "qcow2", false);
     },
     "Floppy images must be raw"},
    {"ownership", "dos",
     [](Json::Value& c) {
       // Ownership is decided before the path is read, because it selects which path rules apply.
       c["media"]["disk0"] = medium("disks/a", "shared", "raw", false);
     },
     "Invalid media ownership"},
    {"empty path", "dos",
     [](Json::Value& c) {
       // Emptiness is tested before the split by ownership, so an external entry would get the
       // same message.
       c["media"]["disk0"] = medium("", "internal", "raw", false);
     },
     "Empty media path"},
    {"internal absolute", "dos",
     [](Json::Value& c) {
       // The first element of this path is the root, not "disks", so it would fail the directory
       // rule too; the relative-path rule comes first and gives the message.
       c["media"]["disk0"] = medium("/disks/a", "internal", "raw", false);
     },
     "Internal media path must be relative"},
    {"internal outside disks", "dos",
     [](Json::Value& c) {
       // Differs from the required directory in letter case alone; the comparison is exact on
       // every platform.
       c["media"]["disk0"] = medium("Disks/a", "internal", "raw", false);
     },
     "Internal media must be inside its owned disks directory"},
    {"internal is disks", "dos",
     [](Json::Value& c) {
       // A single element is both the first and the last one, so it passes the test on the first
       // and fails the one on the file name.
       c["media"]["disk0"] = medium("disks", "internal", "raw", false);
     },
     "Internal media must be inside its owned disks directory"},
    {"internal escape", "dos",
     [](Json::Value& c) {
       // Starts with "disks" and ends in "a", which satisfies the directory rule; only the scan
       // over all elements finds the "..".
       c["media"]["disk0"] = medium("disks/../a", "internal", "raw", false);
     },
     "Internal media cannot escape VM directory"},
    {"external relative", "dos",
     [](Json::Value& c) {
       // Read-only and raw, so the CD rule is met and the path is what fails.
       c["media"]["cd0"] = medium("isos/a.iso", "external", "raw", true);
     },
     "External media path must be absolute"},
    {"media of unknown device", "dos",
     [](Json::Value& c) {
       // No device has this ID, so the media checks do not run for the entry; the error comes from
       // the pass over the media keys after the device loop.
       c["media"]["hd9"] = medium("/a", "external", "raw", true);
     },
     "Media references unknown device"},
    {"network legacy mode", "dos", [](Json::Value& c) { c["network"]["mode"] = "user"; }, "Unsupported legacy network mode"},
    {"network v2 layout", "modern-x64",
     [](Json::Value& c) {
       // Schema 2 and the layout have to be set together, since either one alone fails earlier.
       // The layout gives a slot to the display but none to "usb", which the accepted layout in
       // the next test does include.
       c["schema_version"] = 2;
       c["network"] = decode(R"({"interfaces": []})");
       c["pci_layout"] = decode(R"({"display": 1})");
     },
     "PCI layout must describe exactly the configured hardware roles"},
};

// Every row must fail with the same code, so the message is what tells the rules apart. Some edits
// break more than one rule on purpose: the first row adds both "zeta" and "color" and expects
// "color", the lower in byte order.
TEST(ConfigurationRules, FirstFailingRuleOfEachFamily) {
  for (const Rule& rule : kRules) {
    // Built anew for each row, so one edit cannot leak into the next.
    Json::Value config = machine_from(rule.base);
    rule.edit(config);
    Error e = error_of([&] { validate(config); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << rule.family;
    EXPECT_STREQ(e.what(), rule.message) << rule.family;
    // Details must be an empty object, not null, so that readers of an error can look up members
    // without a type check.
    EXPECT_TRUE(e.details.isObject() && e.details.empty()) << rule.family;
  }
}

// Takes values right at the limits, often next to a neighbour just beyond them, so that neither
// loosening nor tightening a rule goes unnoticed.
TEST(ConfigurationRules, AcceptedBoundaries) {
  Json::Value c = machine_from("dos");
  // The longest name allowed; the table above covers 201.
  c["name"] = std::string(200, 'n');
  // Leads into "disks" once resolved, but is judged as written, so its first element "." fails the
  // directory rule.
  c["media"]["disk0"] = medium("./x/../disks/d.raw", "internal", "raw", false);
  EXPECT_ORVIK_ERROR(validate(c), "INVALID_ARGUMENT", "Internal media must be inside its owned disks directory");
  // A "." further along is harmless; of the two special elements, just ".." is refused.
  c["media"]["disk0"]["path"] = "disks/./d.raw";
  EXPECT_NO_THROW(validate(c));
  // Twelve devices pass, thirteen do not.
  Json::Value many = machine_from("modern-x64");
  many["devices"] = Json::Value(Json::arrayValue);
  // Fills every IDE slot that q35 has, 0 to 5. The VirtIO disks reuse the same numbers, which is
  // allowed because occupancy is counted per bus.
  for (int i = 0; i < 6; ++i) many["devices"].append(store::storage("i" + std::to_string(i), "disk", "ide", i));
  for (int i = 0; i < 6; ++i) many["devices"].append(store::storage("v" + std::to_string(i), "disk", "virtio", i));
  EXPECT_NO_THROW(validate(many));
  // Slot 7 is free and within the VirtIO range, and the ID is new, so the count of thirteen is the
  // sole reason for the refusal.
  many["devices"].append(store::storage("v7", "disk", "virtio", 7));
  EXPECT_ORVIK_ERROR(validate(many), "INVALID_ARGUMENT", "Invalid device list");
  // Pentium III with hardware execution on its own profile.
  Json::Value p3 = machine_from("traditional");
  // Changing the execution mode is enough, so this preset already has the i440fx machine, BIOS and
  // single CPU that the exception demands.
  p3["execution"] = "required";
  EXPECT_NO_THROW(validate(p3));
  // The same configuration with the exception switched off falls back to the general rule for
  // legacy models.
  EXPECT_ORVIK_ERROR(validate_configuration_for_target(p3, "x86_64", false), "INVALID_ARGUMENT",
                     "Legacy CPU profiles require software simulation");
  // The target is checked before anything in the configuration, so a valid machine does not help.
  EXPECT_ORVIK_ERROR(validate_configuration_for_target(p3, "riscv64", true), "INVALID_ARGUMENT",
                     "Unsupported configuration target architecture");
  // Network errors keep their own codes.
  Json::Value v2 = machine_from("modern-x64");
  v2["schema_version"] = 2;
  v2["network"] = decode(R"({"interfaces": []})");
  v2["pci_layout"] = decode(R"({"display": 1, "usb": 31})");
  // Both roles are described now, so the layout is complete and the failure is about a slot. The
  // code reaches the caller unchanged, not turned into INVALID_ARGUMENT.
  EXPECT_EQ(error_of([&] { validate(v2); }).code, "NIC_SLOT_CONFLICT");
  // Changing this one number makes the configuration valid, which confirms that the slot was the
  // cause.
  v2["pci_layout"]["usb"] = 2;
  EXPECT_NO_THROW(validate(v2));
}

// The byte 0xFF cannot occur in UTF-8. The entry is first accepted without it, so the byte alone
// causes the failure.
TEST(ConfigurationRules, MediaPathMustBeUtf8) {
  Json::Value c = machine_from("dos");
  c["media"]["disk0"] = medium("disks/d.raw", "internal", "raw", false);
  EXPECT_NO_THROW(validate(c));
  c["media"]["disk0"]["path"] = std::string("disks/d\xff.raw");
  // The conversion's own exception passes through the validator, so code that catches only
  // orvik::Error would miss it.
  EXPECT_THROW(validate(c), std::filesystem::filesystem_error);
}

TEST(ConfigurationRules, FieldHelpers) {
  // Both members are unknown and "x" is missing as well. Reporting "a" shows that unknown members
  // come first and are taken in byte order, not in the order they were added.
  EXPECT_ORVIK_ERROR(store::fields(object({{"b", 1}, {"a", 1}}), {"x"}, "thing"), "INVALID_ARGUMENT",
                     "Unknown thing field: a");
  // The member exists but holds a number; the message is the same one an absent member gets.
  EXPECT_ORVIK_ERROR(store::required_string(object({{"a", 1}}), "a"), "INVALID_ARGUMENT", "Expected string: a");
  EXPECT_TRUE(store::in("b", {"a", "b"}));
  // Matching respects letter case, which is why configuration words must be written exactly as
  // listed.
  EXPECT_FALSE(store::in("B", {"a", "b"}));
}

}  // namespace
}  // namespace orvik
