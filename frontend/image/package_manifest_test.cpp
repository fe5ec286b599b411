// Kit-made manifests, each a valid one or one mutation of a valid one, are
// accepted or refused with exactly the rule's message.
#include <gtest/gtest.h>

#include <sstream>

#include "frontend/image/canonical_json.h"
#include "frontend/image/package_manifest.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

// Which expected digest a case hands to the validator. kit is the one the kit reports for its
// manifest. upper is the same digest in capitals, refused for its form before anything is hashed.
// other is a well-formed digest of unrelated text, so it gets as far as the comparison and fails
// there.
enum class Digest { kit, upper, other };

// One row of the table. Rows are brace-initialised in member order, so the members cannot be
// reordered without rewriting the table.
struct Case {
  // JSON text, which may run over several source lines because the test writes it out again before
  // sending it. An empty object asks for the kit's default manifest.
  const char* recipe;     // the kit's manifest recipe
  // Compared as a whole, not as a part of the thrown text. The empty string works for acceptance
  // because the test's own message stays empty when nothing is thrown.
  const char* message;  // "" when accepted
  // Rows that leave it out use the kit's digest, so they get past the digest comparison and test
  // the rules behind it.
  Digest digest = Digest::kit;
};

// Mutation helpers for the recipe texts.
#define SET(path, value) "{\"path\":" path ",\"value\":" value "}"
// Both arguments must be string literals holding JSON, since the macro only joins neighbouring
// literals. DEL with the path ["capture"] becomes {"path":["capture"],"delete":true}. Numbers in a
// path are zero-based array positions, so ["machine","devices",1,"slot"] is the slot of the second
// device. A list of mutations needs its own "," literal between two uses.
#define DEL(path) "{\"path\":" path ",\"delete\":true}"

// Rows follow the order of the validator's checks. A refused row has to pass every check before
// the one it names, or an earlier message would win: a cdrom turned into a floppy on ide keeps a
// valid identity and fails only on its bus. Limits are probed from both sides where it matters,
// such as memory_mib 1048576 accepted and 1048577 refused. Mutated manifests need a digest taken
// after the mutation, which the kit supplies; otherwise each would end at the digest mismatch.
const Case kCases[] = {
    // Valid manifests of every column.
    {R"({})", ""},
    {R"({"firmware":"uefi"})", ""},
    {R"({"guest_arch":"i386"})", ""},
    {R"({"guest_arch":"aarch64"})", ""},
    {R"({"firmware":"uefi","capabilities":["firmware-state-v1"]})", ""},
    {R"({"capabilities":["nocloud-v1"]})", ""},
    {R"({"guest_arch":"aarch64","capabilities":["nocloud-v1","firmware-state-v1"]})", ""},
    {R"({"capabilities":["network-intent-v2"]})", ""},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[
        {"source_nic_id":"nic-a","mode":"nat","nat_cidr":"10.0.2.0/24"},
        {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan"},
        {"source_nic_id":"nic-c","mode":"shared-nat","logical_network":"lan"},
        {"source_nic_id":"nic-d","mode":"internal","logical_network":"backend.zone_1"}]})", ""},
    {R"({"guest_arch":"aarch64","capabilities":["network-intent-v2"],"interfaces":[
        {"source_nic_id":"nic-a","mode":"bridged","logical_network":"uplink"}]})", ""},
    {R"({"guest_arch":"i386","mutations":[)" SET(R"(["requirements","cpu_features"])", "[]") "]}", ""},
    {R"({"guest_arch":"i386","mutations":[)" SET(R"(["requirements","cpu_features"])", R"(["nx","pae","sse2"])") "]}", ""},
    // Member set, format, digest, canonical text.
    {R"({"mutations":[)" SET(R"(["extra"])", "1") "]}", "manifest contains unknown field extra"},
    {R"({"mutations":[)" DEL(R"(["capture"])") "]}", "manifest is missing capture"},
    {R"({})", "Manifest format or expected digest is invalid", Digest::upper},
    {R"({"mutations":[)" SET(R"(["format"])", R"("orvik-package/2")") "]}",
     "Manifest format or expected digest is invalid"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)"
     SET(R"(["network_requirements","interfaces",0,"slot"])", "1.5") "]}",
     "Package metadata contains a floating-point value"},
    {R"({"mutations":[)" SET(R"(["machine","bad name"])", "1") "]}", "Package field name is not ASCII"},
    {R"({})", "Manifest SHA-256 does not match the resolved version", Digest::other},
    // Requirements.
    {R"({"mutations":[)" SET(R"(["requirements","capabilities"])", R"(["package-index-v1","nocloud-v1"])") "]}",
     "capabilities must be sorted, unique and supported"},
    {R"({"mutations":[)" SET(R"(["requirements","capabilities"])", R"(["nocloud-v1"])") "]}",
     "package-index-v1 is required"},
    {R"({"mutations":[)" SET(R"(["requirements","cpu_features"])", R"(["nx"])") "]}",
     "Required architecture CPU feature is missing"},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["requirements","cpu_features"])", R"(["nx"])") "]}",
     "cpu_features must be sorted, unique and supported"},
    {R"({"mutations":[)" SET(R"(["requirements","guest_arch"])", R"("arm64")") "]}",
     "Guest architecture or execution policy is unsupported"},
    {R"({"execution":"hardware"})", "Guest architecture or execution policy is unsupported"},
    {R"({"mutations":[)" DEL(R"(["requirements","execution"])") "]}", "requirements is missing execution"},
    // Machine basics and the architecture columns.
    {R"({"mutations":[)" SET(R"(["machine","cpu","count"])", "0") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","cpu","count"])", "65") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","cpu","count"])", "-1") "]}", "cpu count must be an unsigned integer"},
    {R"({"mutations":[)" SET(R"(["machine","memory_mib"])", "3") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","memory_mib"])", "1048577") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","memory_mib"])", "1048576") "]}", ""},
    {R"({"mutations":[)" SET(R"(["machine","boot_order"])", R"("cc")") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","serial"])", R"("yes")") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","network","mode"])", R"("bridged")") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","ide_timing"])", R"("fast")") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","cpu_timing"])", "7") "]}", "Machine basics are invalid"},
    {R"({"mutations":[)" SET(R"(["machine","cpu","speed"])", "7") "]}", "cpu contains unknown field speed"},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["machine","memory_mib"])", "64") "]}",
     "ARM machine declaration is invalid"},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["machine","display"])", R"("std")") "]}",
     "ARM machine declaration is invalid"},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["machine","boot_order"])", R"("a")") "]}",
     "ARM machine declaration is invalid"},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["machine","boot_order"])", R"("d")") "]}", ""},
    {R"({"mutations":[)" SET(R"(["machine","display"])", R"("virtio-gpu-pci")") "]}",
     "x86 machine declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","type"])", R"("virt-11.1")") "]}", "x86 machine declaration is invalid"},
    // Timing and execution.
    {R"({"execution":"required","mutations":[)" SET(R"(["machine","cpu"])", R"({"model":"pentium3","count":1})") "]}",
     ""},
    {R"({"guest_arch":"i386","execution":"required"})", "Machine timing or execution declaration is invalid"},
    {R"({"firmware":"uefi","execution":"required","mutations":[)"
     SET(R"(["machine","cpu"])", R"({"model":"pentium3","count":1})") "]}",
     "Machine timing or execution declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","cpu"])", R"({"model":"486","count":2})") "]}",
     "Machine timing or execution declaration is invalid"},
    {R"({"execution":"required","mutations":[)" SET(R"(["machine","cpu"])", R"({"model":"max","count":1})") ","
     SET(R"(["machine","cpu_timing"])", R"("legacy-paced")") "]}",
     "Machine timing or execution declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","cpu"])", R"({"model":"max","count":1})") ","
     SET(R"(["machine","cpu_timing"])", R"("legacy-paced")") "]}", ""},
    {R"({"execution":"required","mutations":[)" SET(R"(["machine","ide_timing"])", R"("win2000-install")") "]}",
     "Machine timing or execution declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","ide_timing"])", R"("win2000-install")") "]}", ""},
    // Devices.
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"slot"])", "0") "]}", "Device identity is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"bus"])", R"("virtio")") "," SET(R"(["machine","devices",1,"slot"])", "0") "]}", ""},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"slot"])", "8") "]}", "Device identity is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"id"])", R"("disk0")") "]}", "Device identity is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"id"])", R"("0cd")") "]}", "Device identity is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"kind"])", R"("tape")") "]}", "Device identity is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"kind"])", R"("floppy")") "]}", "Device bus is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",0,"bus"])", R"("floppy")") "]}", "Device bus is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1])", R"({"id":"fd0","kind":"floppy","bus":"floppy","slot":0})") "]}", ""},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["machine","devices",1])", R"({"id":"fd0","kind":"floppy","bus":"scsi","slot":0})") "]}",
     "Device bus is invalid"},
    {R"({"mutations":[)" DEL(R"(["machine","devices",0,"asset_id"])") "]}", "Disk device requires an asset"},
    {R"({"mutations":[)" SET(R"(["machine","devices",2])", R"({"id":"disk1","kind":"disk","bus":"ide","slot":2,"asset_id":"disk0"})") "]}",
     "Device asset reference is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",1,"asset_id"])", R"("disk0")") "]}",
     "Device asset reference is invalid"},
    {R"({"firmware":"uefi","capabilities":["firmware-state-v1"],"mutations":[)"
     SET(R"(["machine","devices",1,"asset_id"])", R"("nvram0")") "]}", "Device asset reference is invalid"},
    {R"({"mutations":[)" SET(R"(["machine","devices",0,"asset_id"])", "5") "]}", "Device asset reference is invalid"},
    {R"({"assets":[{"id":"disk0","kind":"disk","file_bytes":4096},{"id":"disk1","kind":"disk","file_bytes":4096}]})",
     "Package contains an unreferenced asset"},
    {R"({"assets":[{"id":"disk0","kind":"disk","file_bytes":4096},{"id":"nvram9","kind":"firmware-state","file_bytes":4096}]})",
     ""},
    {R"({"mutations":[)" SET(R"(["machine","devices",0,"bus"])", R"("virtio")") "," SET(R"(["machine","ide_timing"])", R"("win2000-install")") "]}",
     "win2000-install requires an IDE disk"},
    {R"({"devices":[{"id":"d0","kind":"cdrom","bus":"ide","slot":0},{"id":"d1","kind":"cdrom","bus":"ide","slot":1},
        {"id":"d2","kind":"cdrom","bus":"ide","slot":2},{"id":"d3","kind":"cdrom","bus":"ide","slot":3},
        {"id":"d4","kind":"cdrom","bus":"ide","slot":4},{"id":"d5","kind":"cdrom","bus":"ide","slot":5},
        {"id":"d6","kind":"cdrom","bus":"ide","slot":6},{"id":"d7","kind":"cdrom","bus":"ide","slot":7},
        {"id":"e0","kind":"cdrom","bus":"virtio","slot":0},{"id":"e1","kind":"cdrom","bus":"virtio","slot":1},
        {"id":"e2","kind":"cdrom","bus":"virtio","slot":2},{"id":"e3","kind":"cdrom","bus":"virtio","slot":3},
        {"id":"e4","kind":"disk","bus":"virtio","slot":4,"asset_id":"disk0"}]})",
     "Machine devices are invalid"},
    // Firmware, firmware state, capture, initialization.
    {R"({"mutations":[)" SET(R"(["firmware","type"])", R"("uefi")") "]}", "Firmware declaration is invalid"},
    {R"({"guest_arch":"aarch64","mutations":[)" SET(R"(["firmware","type"])", R"("bios")") "]}",
     "Firmware declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["firmware","resource_id"])", R"("sea..bios")") "]}", "Firmware declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["firmware","resource_id"])", R"("sea.bios.x")") "]}", ""},
    {R"({"mutations":[)" SET(R"(["firmware","sha256"])", R"("00")") "]}", "Firmware declaration is invalid"},
    {R"({"assets":[{"id":"disk0","kind":"disk","file_bytes":4096},{"id":"nvram9","kind":"firmware-state","file_bytes":4096}],
        "mutations":[)" SET(R"(["firmware","writable_asset_id"])", R"("nvram9")") "]}",
     "Writable firmware asset is invalid"},
    {R"({"firmware":"uefi","capabilities":["firmware-state-v1"],"mutations":[)" DEL(R"(["firmware","writable_asset_id"])") "]}",
     "Firmware state capability has no writable asset"},
    {R"({"firmware":"uefi","capabilities":["firmware-state-v1"],"mutations":[)" SET(R"(["firmware","writable_asset_id"])", R"("disk0")") "]}",
     "Writable firmware asset is invalid"},
    {R"({"mutations":[)" SET(R"(["capture","product_version"])", R"("1.1")") "]}", "Capture declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["capture","product_version"])", R"("1.2.3-rc.1")") "]}", ""},
    {R"({"mutations":[)" SET(R"(["capture","source_backend"])", R"("other")") "]}", "Capture declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["capture","consistency"])", R"("crash")") "]}", "Capture declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["capture","source_guest_type"])", R"("windows-2003")") "]}", "Capture declaration is invalid"},
    {R"({"capabilities":["nocloud-v1"],"mutations":[)" SET(R"(["machine","devices",2,"asset_id"])", R"("")") "]}",
     "NoCloud media device is invalid"},
    {R"({"capabilities":["nocloud-v1"],"mutations":[)" SET(R"(["initialization"])", R"({"kind":"none"})") "]}",
     "Private initialization declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["initialization"])", R"({"kind":"private-restore","media_device_id":"cd0"})") "]}",
     "Private initialization declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["initialization"])", R"({"kind":"private-restore"})") "]}", ""},
    {R"({"mutations":[)" SET(R"(["initialization"])", R"({"kind":"cloud-init"})") "]}", "Initialization declaration is invalid"},
    {R"({"mutations":[)" SET(R"(["initialization"])", R"({"kind":"nocloud-v1","media_device_id":"cd0"})") "]}",
     "Initialization declaration is invalid"},
    {R"({"capabilities":["nocloud-v1"],"mutations":[)" DEL(R"(["initialization","media_device_id"])") "]}",
     "Initialization declaration is invalid"},
    {R"({"capabilities":["nocloud-v1"],"mutations":[)" SET(R"(["initialization","media_device_id"])", R"("disk0")") "]}",
     "NoCloud media device is invalid"},
    {R"({"mutations":[)" SET(R"(["initialization","kind"])", "3") "]}", "initialization kind must be a string"},
    // The network section inside a manifest.
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" DEL(R"(["network_requirements"])") "]}",
     "Network extension and capability must appear together"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["requirements","capabilities"])", R"(["package-index-v1"])") "]}",
     "Network extension and capability must appear together"},
    {R"({"mutations":[)" SET(R"(["machine","pci_layout"])", R"({"display":2})") "]}",
     "Legacy package cannot carry an unversioned PCI layout"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["machine","network","extra"])", "1") "]}",
     "network contains unknown field extra"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["machine","network","mode"])", R"("nat")") "]}",
     "Extended package requires the disabled legacy network placeholder"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["network_requirements","schema_version"])", "3") "]}",
     "Unsupported network intent schema"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["network_requirements","extra"])", "3") "]}",
     "Unknown network field: extra"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["network_requirements","interfaces",0,"logical_network"])", R"("lan")") "]}",
     "Independent NAT intent requires only nat_cidr"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" SET(R"(["network_requirements","interfaces",0,"mode"])", R"("vpn")") "]}",
     "Unsupported network intent mode"},
    {R"({"capabilities":["network-intent-v2"],"mutations":[)" DEL(R"(["network_requirements","interfaces",0,"link_state"])") "]}",
     "Missing network field: link_state"},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[{"source_nic_id":"nic-a","mode":"internal",
        "logical_network":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
     "Named network intent requires a portable logical name"},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[{"source_nic_id":"nic-a","mode":"internal","logical_network":".lan"}]})",
     "Named network intent requires a portable logical name"},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[{"source_nic_id":"nic-a","mode":"internal","logical_network":"a b"}]})",
     "Named network intent requires a portable logical name"},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[
        {"source_nic_id":"nic-a","mode":"internal","logical_network":"lan"},
        {"source_nic_id":"nic-b","mode":"bridged","logical_network":"lan"}]})",
     "The same logical network cannot have different modes"},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[
        {"source_nic_id":"nic-a","mode":"nat","nat_cidr":"10.0.2.0/24"},
        {"source_nic_id":"nic-b","mode":"nat","nat_cidr":"10.0.2.0/24"}]})",
     "Invalid network intent: Different VM networks have overlapping IPv4 ranges"},
    {R"({"capabilities":["network-intent-v2"],"interfaces":[{"source_nic_id":"bad","mode":"nat","nat_cidr":"10.0.2.0/24"}]})",
     "Invalid network intent: Invalid or duplicate NIC ID"},
};

#undef SET
#undef DEL

// All recipes go to a single kit run, one per line, and the answers come back one per line in the
// same order. The position of a line is the only link between an answer and its row, so a lost or
// extra line would pair manifests with the wrong expectations; the count checks guard against
// that.
TEST(PackageManifest, KitManifestsAreAcceptedOrRefusedWithTheRulesMessage) {
  // Fails if the table shrinks below 60 rows, so a large accidental cut does not go unnoticed.
  ASSERT_GE(sizeof kCases / sizeof *kCases, 60u);
  std::string input;
  // Decoding and encoding again removes the line breaks inside the longer raw literals. The recipe
  // with four interfaces spans five source lines and would otherwise reach the kit as five broken
  // ones.
  for (const Case& c : kCases) input += orvik::encode(orvik::decode(c.recipe)) + "\n";
  const orvik_test::ToolResult r = orvik_test::run_kit({"manifest-lines"}, input);
  // Stops here on a failed run and shows the kit's error output, instead of reporting a mismatch
  // for row after row.
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  // Declared outside the loop because the number of answers is checked once the loop has ended.
  std::size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    // Guards the array access below: a line more than there are rows ends the test before kCases
    // is read past its end.
    ASSERT_LT(i, sizeof kCases / sizeof *kCases);
    const Case& c = kCases[i];
    const Json::Value made = orvik::decode(line);
    std::string digest = made["sha256"].asString();
    if (c.digest == Digest::upper) {
      // Digits are unchanged by toupper, so the case relies on the digest having at least one
      // letter. The cast is needed because toupper is undefined for negative values other than
      // EOF.
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (c.digest == Digest::other) {
      // Hashing other text gives a digest of the right form, which leaves the comparison as the
      // only thing that can refuse it.
      digest = orvik::digest("another manifest");
    }
    std::string message;
    try {
      // The expectations after the call run only if the manifest is accepted. If a row that should
      // be refused gets this far, its message stays empty and the comparison after the try block
      // fails.
      const orvik::CloudManifest manifest = orvik::cloud_validate_manifest(made["manifest"], digest);
      EXPECT_EQ(manifest.sha256, digest);
      // The record must carry the canonical text of the very manifest that was passed in, since
      // the digest is taken over that text.
      EXPECT_EQ(manifest.canonical_text, orvik::cloud_canonical_json(made["manifest"]));
      EXPECT_EQ(manifest.guest_arch, made["manifest"]["requirements"]["guest_arch"].asString());
      EXPECT_EQ(manifest.document, made["manifest"]);
      // Each index page listed in the manifest must yield one reference, so the expected number is
      // the sum over all assets. Two assets with three pages and one page give 4.
      std::size_t pages = 0;
      for (const Json::Value& asset : made["manifest"]["assets"]) pages += asset["index_pages"].size();
      EXPECT_EQ(manifest.index_references.size(), pages);
    } catch (const orvik::Error& e) {
      // Holds for the rows on the network section as well: whichever check refuses, callers see
      // the same code and can tell the rules apart only by the message.
      EXPECT_EQ(e.code, "PACKAGE_INVALID") << c.recipe;
      message = e.what();
    }
    // Runs for accepted and refused rows alike. The row number and recipe are printed because the
    // message alone often fits several rows; "Machine basics are invalid", for example, is
    // expected by many.
    EXPECT_EQ(message, c.message) << "case " << i << ": " << c.recipe;
  }
  // Catches an output that ended early. Without it the rows after the last answer would go
  // unchecked and the test would still pass.
  EXPECT_EQ(i, sizeof kCases / sizeof *kCases);
}

// The disk size is chosen as two full index pages and one byte: 2 * 34359738368 + 1 = 68719476737.
// That gives pages 0, 1 and 2 for the disk, and the five-byte CD image adds one page of its own,
// four references in all.
TEST(PackageManifest, IndexReferencesFollowAssetAndPageOrder) {
  // The recipe states sizes instead of naming files, so a manifest for a 64 GiB disk can be made
  // without having one.
  const orvik_test::ToolResult r = orvik_test::run_kit(
      {"manifest"}, R"({"assets":[{"id":"disk0","kind":"disk","file_bytes":68719476737},
                                   {"id":"cd0","kind":"cdrom","file_bytes":5}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json::Value made = orvik::decode(r.out);
  // A copy, because the manifest is edited before it is validated.
  Json::Value manifest = made["manifest"];
  // Attaches the CD image to the second device. Left unattached, it would be refused as an
  // unreferenced asset before any reference could be examined.
  manifest["machine"]["devices"][1]["asset_id"] = "cd0";
  // The edit changed the canonical text, so the digest reported by the kit no longer fits and a
  // new one is taken. Passing made["sha256"] here would end in the mismatch error.
  const orvik::CloudManifest record =
      orvik::cloud_validate_manifest(manifest, orvik::digest(orvik::cloud_canonical_json(manifest)));
  // An assertion that ends the test, because the lines below index up to position 3.
  ASSERT_EQ(record.index_references.size(), 4u);
  EXPECT_EQ(record.index_references[0].asset_id, "disk0");
  // Pages count from zero within an asset, so position 2 in the list is the disk's third and last
  // page.
  EXPECT_EQ(record.index_references[2].page, 2u);
  // The offset is where the two full pages before it end, 68719476736.
  EXPECT_EQ(record.index_references[2].file_offset, 2 * 34359738368ULL);
  // What remains after the offset: 68719476737 - 68719476736 = 1. The last page covers the rest of
  // the file and is not rounded up to a full page.
  EXPECT_EQ(record.index_references[2].file_bytes, 1u);
  // Each reference repeats the size of the whole asset beside the size of its own part, so a
  // single page can be judged without the manifest.
  EXPECT_EQ(record.index_references[2].asset_file_bytes, 68719476737ULL);
  // The CD comes after all the disk's pages, as it does in the asset list.
  EXPECT_EQ(record.index_references[3].asset_id, "cd0");
  // Page numbers start again at zero for the next asset, so a page is identified by asset_id and
  // page together.
  EXPECT_EQ(record.index_references[3].page, 0u);
}

}  // namespace
