/*
 * Checks how a machine's configuration becomes the engine's argument vector, which media files it
 * may name, and how its firmware bundle is verified and laid out. A test usually takes a preset
 * from machine_from, changes a few members and hands it to engine_args, media_path or
 * prepare_firmware. engine_args also leaves firmware files on disk, so tests look at the data root
 * as well as at the returned vector. Refusals are compared by error code and by message or
 * details. The bundle tests build on the same fixture and add a small bundle of their own, named
 * by its digest.
 */
#include "frontend/store/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/store/presets.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"
#include "system/firmware.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::machine_from;
using testing_support::read_file;
using testing_support::write_file;
using V = std::vector<std::string>;


// The store is held by pointer so that a test can replace it with one in another root; store() and
// vm() look it up at each call and follow the change. vm() stands for the machine vm1, the one the
// configurations here belong to, so files written below it are those their internal media entries
// resolve to.
class MachineTest : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    // The store's root lies under base, which belongs to the parent fixture, so the parent is set
    // up first.
    PrivateHome::SetUp();
    store_ = std::make_unique<Store>(base / "root", true);
  }
  const Store& store() const { return *store_; }
  fs::path vm() const { return store().vm_dir("vm1"); }
  std::unique_ptr<Store> store_;
};

// Vectors are compared whole, so an argument that is moved, missing or added fails the test just
// as a wrong value does.
TEST_F(MachineTest, PresetArgumentVectors) {
  const std::string bundle = store().root.string() + "/resources/" + orvik_firmware_bundle();
  // The presets name no CD or floppy image, so these -drive arguments carry no file=, yet the
  // drives themselves are present.
  const V legacy_tail = {"-nic", "none",
                         "-drive", "if=none,id=drive-cd0,media=cdrom",
                         "-device", "ide-cd,bus=ide.1,unit=0,drive=drive-cd0,id=cd0",
                         "-drive", "if=none,id=drive-floppy0",
                         "-device", "floppy,unit=0,drive=drive-floppy0,id=floppy0"};
  // The dos, win9x and traditional presets differ only in CPU model and memory size; the rest of
  // their vectors is shared here.
  auto legacy = [&](const char* cpu, const char* memory) {
    V v = {"-machine", "pc-i440fx-11.1", "-accel", "tcg", "-cpu", cpu, "-m", memory, "-smp", "1", "-nodefaults",
           "-boot", "order=acd,menu=on", "-vga", "cirrus"};
    v.insert(v.end(), legacy_tail.begin(), legacy_tail.end());
    return v;
  };
  struct {
    const char* preset;
    V expected;
  } cases[] = {
      {"dos", legacy("486", "32")},
      {"win9x", legacy("pentium", "128")},
      {"traditional", legacy("pentium3", "512")},
      {"modern-x64",
       {"-machine", "pc-q35-11.1,vmport=off", "-accel", "whpx", "-cpu", "max", "-m", "2048", "-smp", "2",
        "-nodefaults", "-boot", "order=dc,menu=on", "-vga", "std", "-device", "yavo-xhci,id=usb", "-device",
        "usb-tablet,bus=usb.0", "-netdev", "user,id=net0", "-device", "e1000,netdev=net0,id=nic0,romfile=",
        "-drive", "if=pflash,format=raw,readonly=on,file=" + bundle + "/edk2-x86_64-code.fd", "-drive",
        "if=pflash,format=raw,file=" + vm().string() + "/firmware-state/uefi-vars.fd", "-drive",
        "if=none,id=drive-cd0,media=cdrom", "-device", "ide-cd,bus=ide.2,unit=0,drive=drive-cd0,id=cd0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_args(store(), machine_from(c.preset)), c.expected) << c.preset;
  }
  // Building the arguments also creates the files they name. The firmware code comes read-only
  // from a bundle under the root, while the variable store is writable and lies in the machine's
  // own directory.
  EXPECT_TRUE(fs::is_regular_file(vm() / "firmware-state" / "uefi-vars.fd"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(bundle) / "manifest.json"));
}

TEST_F(MachineTest, FullMachineWithMediaAndPositions) {
  // A root and machine whose paths hold commas.
  store_ = std::make_unique<Store>(base / "a,b" / "root", true);
  Json::Value c = machine_from("modern-x64");
  c["schema_version"] = 2;
  c["serial"] = true;
  c["audio"] = "hda";
  // A display with its own position becomes a -device with an address, so the built-in adapter has
  // to be turned off with -vga none.
  c["display"] = "virtio-vga";
  c["cpu_timing"] = "standard";
  c["devices"].append(Json::Value());
  // Index 2 is the element just appended, which holds only if the preset lists two devices; with
  // another count a null device would stay in the list.
  c["devices"][2] = decode(R"({"id": "data", "kind": "disk", "bus": "virtio", "slot": 0})");
  c["devices"][0]["slot"] = 1;
  // Each number becomes the addr of a device on pcie.0: storage:data at 5 gives addr=0x5 on the
  // virtio-blk-pci device with id data, and audio at 4 gives addr=0x4 on intel-hda.
  c["pci_layout"] = decode(R"({"display": 1, "usb": 2, "audio": 4, "storage:data": 5})");
  // An empty list means no network at all: -nic none takes the place of the preset's -netdev and
  // e1000 arguments.
  c["network"] = decode(R"({"interfaces": []})");
  write_file(vm() / "disks" / "disk0.raw", "");
  // The least that passes as a standalone qcow2 image: the magic, version 3 in byte 7, and zeros
  // in bytes 8 to 19, which say there is no backing file.
  std::string qcow(104, '\0');
  qcow.replace(0, 4, "QFI\xfb");
  qcow[7] = 3;
  write_file(base / "ext,img.qcow2", qcow);
  c["media"]["disk0"] = decode(R"({"path":"disks/disk0.raw","ownership":"internal","format":"raw","readonly":false})");
  // Being read-only, this external image skips the searches media_path makes for the owner of a
  // writable one.
  c["media"]["data"] = object({{"path", (base / "ext,img.qcow2").string()},
                               {"ownership", "external"},
                               {"format", "qcow2"},
                               {"readonly", true}});
  V args = engine_args(store(), c);
  // Paths inside comma-separated options go through kvpath, since a bare comma would end the
  // value; the file: argument of -serial expects the plain path instead.
  const std::string vm_text = store::kvpath(vm());
  V expected = {"-machine", "pc-q35-11.1,vmport=off", "-accel", "whpx", "-cpu", "max", "-m", "2048", "-smp", "2",
                "-nodefaults", "-boot", "order=dc,menu=on", "-vga", "none", "-device",
                "virtio-vga,bus=pcie.0,addr=0x1", "-device", "yavo-xhci,id=usb,bus=pcie.0,addr=0x2", "-device",
                "usb-tablet,bus=usb.0", "-nic", "none", "-serial", "file:" + vm().string() + "/logs/serial.log",
                "-audiodev", "dsound,id=audio0,in.voices=0", "-device", "intel-hda,bus=pcie.0,addr=0x4", "-device",
                "hda-output,audiodev=audio0", "-drive",
                "if=pflash,format=raw,readonly=on,file=" + store::kvpath(store().root) + "/resources/" +
                    orvik_firmware_bundle() + "/edk2-x86_64-code.fd",
                "-drive", "if=pflash,format=raw,file=" + vm_text + "/firmware-state/uefi-vars.fd", "-drive",
                "if=none,id=drive-disk0,file=" + vm_text + "/disks/disk0.raw,format=raw,readonly=off", "-device",
                "ide-hd,bus=ide.1,unit=0,drive=drive-disk0,id=disk0", "-drive",
                "if=none,id=drive-cd0,media=cdrom", "-device", "ide-cd,bus=ide.2,unit=0,drive=drive-cd0,id=cd0",
                "-drive", "if=none,id=drive-data,file=" + store::kvpath(base / "ext,img.qcow2") +
                              ",format=qcow2,readonly=on",
                "-device", "virtio-blk-pci,bus=pcie.0,addr=0x5,drive=drive-data,id=data"};
  EXPECT_EQ(args, expected);
}

TEST_F(MachineTest, TimingSwitchesAndLegacyPentiumHardware) {
  Json::Value c = machine_from("traditional");
  c["execution"] = "required";
  c["ide_timing"] = "win2000-install";
  c["execution"] = "software";
  c["cpu_timing"] = "legacy-paced";
  c["media"]["disk0"] = decode(R"({"path":"disks/d.raw","ownership":"internal","format":"raw","readonly":false})");
  // An empty file will do: a raw image only has to exist as a regular file, and its bytes are not
  // examined.
  write_file(vm() / "disks" / "d.raw", "");
  V args = engine_args(store(), c);
  // The arguments from -machine to the value of -boot take positions 0 to 12, so the timing
  // switches fill 13 to 16, ahead of -vga.
  EXPECT_EQ(V(args.begin() + 13, args.begin() + 17),
            (V{"-global", "ide-device.win2k-install-hack=on", "-icount", "shift=5,align=off,sleep=on"}));
  Json::Value hw = machine_from("traditional");
  hw["execution"] = "required";
  args = engine_args(store(), hw);
  // The same preset gives tcg and a plain pentium3 when left as it is; required execution changes
  // both the accelerator and the CPU argument.
  EXPECT_EQ(V(args.begin(), args.begin() + 6),
            (V{"-machine", "pc-i440fx-11.1", "-accel", "whpx,kernel-irqchip=off", "-cpu", "pentium3,level=3"}));
}

TEST_F(MachineTest, InvalidConfigurationBuildsNothing) {
  Json::Value c = machine_from("modern-x64");
  c["memory_mib"] = 0;
  EXPECT_EQ(error_of([&] { engine_args(store(), c); }).code, "INVALID_ARGUMENT");
  // The configuration is refused before any firmware is laid out, so the bundle cache must not
  // have appeared.
  EXPECT_FALSE(fs::exists(store().root / "resources"));
  Json::Value missing = machine_from("dos");
  missing["media"]["cd0"] = object({{"path", (base / "none.iso").string()}, {"ownership", "external"},
                                    {"format", "raw"}, {"readonly", true}});
  Error e = error_of([&] { engine_args(store(), missing); });
  EXPECT_EQ(e.code, "RESOURCE_MISSING");
  EXPECT_EQ(e.details["path"], (base / "none.iso").string());
}

// Follows the order of checks in media_path: containment in the machine's directory, the kind of
// file, then the qcow2 header.
TEST_F(MachineTest, MediaPathRefusals) {
  Json::Value c = machine_from("dos");
  auto internal = [](const std::string& path, const char* format = "raw") {
    return object({{"path", path}, {"ownership", "internal"}, {"format", format}, {"readonly", false}});
  };
  write_file(base / "outside.raw", "x");
  fs::create_directories(vm() / "disks");
  fs::create_symlink(base / "outside.raw", vm() / "disks" / "link.raw");
  // The link's own path is inside the machine's directory, but weakly_canonical follows it to
  // outside.raw, whose path relative to that directory begins with "..".
  EXPECT_ORVIK_ERROR(media_path(store(), c, internal("disks/link.raw")), "INVALID_ARGUMENT",
                     "Internal media resolves outside its VM directory");
  // What stands at the path is named; only an absent file is "missing".
  const std::string directory = "Media path is a directory, not an image file: " + fs::weakly_canonical(vm()).string();
  // disks/.. resolves to the machine's directory itself. Its relative path is ".", which passes
  // the containment check, so the refusal comes from the file being a directory.
  EXPECT_ORVIK_ERROR(media_path(store(), c, internal("disks/..")), "INVALID_ARGUMENT", directory.c_str());
  // These entries are read-only so that the checks on writable external images stay out of the way
  // and only the kind of file decides.
  auto external_at = [](const fs::path& path) {
    return object({{"path", path.string()}, {"ownership", "external"}, {"format", "raw"}, {"readonly", true}});
  };
  // The kind is learned with stat, without opening the file; opening a FIFO for reading could
  // block until a writer came.
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  // A symbolic link may name a target that does not exist yet, so the first link can be made
  // before the second closes the loop.
  fs::create_symlink(base / "loop-b", base / "loop-a");
  fs::create_symlink(base / "loop-a", base / "loop-b");
  struct {
    fs::path path;
    const char* code;
    const char* message;
  } kinds[] = {
      {base / "fifo", "INVALID_ARGUMENT", "Media path is a FIFO, not an image file: "},
      {"/dev/null", "INVALID_ARGUMENT", "Media path is a character device, not an image file: "},
      {base / "loop-a", "INVALID_ARGUMENT", "Media path is a loop of symbolic links: "},
      {base / "outside.raw" / "x", "INVALID_ARGUMENT", "Media path runs through a file that is not a directory: "},
      {base / "absent.raw", "RESOURCE_MISSING", "Media file is missing; relocate the reference"},
  };
  for (const auto& k : kinds) {
    const Error e = error_of([&] { media_path(store(), c, external_at(k.path)); });
    EXPECT_EQ(e.code, k.code) << k.path;
    // Finding the text at position 0 makes this a prefix test, since several messages go on with
    // the path.
    EXPECT_EQ(std::string(e.what()).rfind(k.message, 0), 0u) << e.what();
    EXPECT_EQ(e.details["path"].asString(), k.path.string());
  }
  Error missing = error_of([&] { media_path(store(), c, internal("disks/none.raw")); });
  // An internal path is reported as resolved against the machine's canonical directory, whereas
  // the external ones above are reported as given.
  EXPECT_EQ(missing.details["path"], (fs::weakly_canonical(vm()) / "disks" / "none.raw").string());
  write_file(vm() / "disks" / "empty.raw", "");
  EXPECT_EQ(media_path(store(), c, internal("disks/empty.raw")), fs::canonical(vm() / "disks" / "empty.raw"));

  // Zero-filled header with the magic and version set; the listed bytes are written last, so {0,
  // 'X'} can spoil the magic.
  auto header = [](size_t size, int version, std::initializer_list<std::pair<int, unsigned char>> bytes) {
    std::string h(size, '\0');
    if (size >= 4) h.replace(0, 4, "QFI\xfb");
    if (size > 7) h[7] = static_cast<char>(version);
    for (auto [at, value] : bytes) h[at] = static_cast<char>(value);
    return h;
  };
  // The cases sit on the edges of check_image_file: 72 bytes are enough and 71 are not; bytes 15
  // and 19 lie in the range 8 to 19 that must be zero; bit 0x04 of byte 79 counts only above
  // version 2. In the accepted file of 72 bytes, byte 79 lies beyond the end and stays zero in the
  // buffer.
  struct {
    std::string bytes;
    const char* message;  // nullptr: accepted
  } qcow[] = {
      {header(72, 3, {}), nullptr},
      {header(71, 3, {}), "Invalid qcow2 header"},
      {header(104, 3, {{0, 'X'}}), "Invalid qcow2 header"},
      {header(104, 3, {{15, 1}}), "External backing chains are not supported; use a standalone image"},
      {header(104, 3, {{19, 1}}), "External backing chains are not supported; use a standalone image"},
      {header(104, 2, {{79, 4}}), nullptr},
      {header(104, 3, {{79, 4}}), "External qcow2 data files are unsupported"},
  };
  for (const auto& q : qcow) {
    write_file(vm() / "disks" / "q.qcow2", q.bytes);
    if (q.message) {
      EXPECT_ORVIK_ERROR(media_path(store(), c, internal("disks/q.qcow2", "qcow2")), "INVALID_ARGUMENT", q.message);
    } else {
      EXPECT_NO_THROW(media_path(store(), c, internal("disks/q.qcow2", "qcow2")));
    }
  }
  fs::create_symlink(vm() / "disks" / "empty.raw", base / "ext-link.raw");
  Json::Value external = object({{"path", (base / "ext-link.raw").string()}, {"ownership", "external"},
                                 {"format", "raw"}, {"readonly", true}});
  // The result is the link's target, not the link. A read-only entry may even lead to a machine's
  // own disk, because ownership is looked up only for writable media.
  EXPECT_EQ(media_path(store(), c, external), fs::canonical(vm() / "disks" / "empty.raw"));
}

// A bundle of another build: a manifest and one image, verified in place.
class PinnedBundle : public MachineTest {
 protected:
  // Builds a chain of digests: the configuration names the bundle by the digest of its manifest,
  // and the manifest holds the digest of the image. Changing either text without the ones that
  // depend on it breaks verification, which the fault tests use.
  void SetUp() override {
    MachineTest::SetUp();
    image = "firmware bytes";
    // The bytes member must match the image's length: "firmware bytes" has 14 characters.
    manifest = encode(decode(R"([{"name":"edk2-i386-vars.fd","bytes":14,"sha256":")" + digest(image) + "\"}]"));
    id = digest(manifest);
    dir = store().root / "resources" / id;
    write_file(dir / "manifest.json", manifest);
    write_file(dir / "edk2-i386-vars.fd", image);
    config = machine_from("modern-x64");
    config["firmware"]["bundle"] = id;
  }
  std::string image, manifest, id;
  fs::path dir;
  Json::Value config;
};

TEST_F(PinnedBundle, VerifiedAndVariableStoreKept) {
  prepare_firmware(store(), config);
  const fs::path vars = vm() / "firmware-state" / "uefi-vars.fd";
  EXPECT_EQ(read_file(vars), image);
  // Stands for settings the guest saved. A second preparation must keep them, so the template is
  // used only when there is no store yet.
  write_file(vars, "guest changed");
  prepare_firmware(store(), config);
  EXPECT_EQ(read_file(vars), "guest changed");
}

// The variable store appears only whole: while its bytes are written it is
// not yet there under its name.
TEST_F(PinnedBundle, VariableStoreIsPublishedWhole) {
  // The hook's lambda captures nothing, so what it shares with the test has to be static.
  static fs::path watched;
  static bool present_before_publication;
  watched = vm() / "firmware-state" / "uefi-vars.fd";
  // Starts as true so that the test also fails if the hook is never called.
  present_before_publication = true;
  testing::atomic_write_before_rename = [] { present_before_publication = fs::exists(watched); };
  prepare_firmware(store(), config);
  // Cleared so that the hook does not run during later writes, here or in other tests.
  testing::atomic_write_before_rename = nullptr;
  EXPECT_FALSE(present_before_publication);
  EXPECT_EQ(read_file(watched), image);
  EXPECT_EQ(fs::status(watched).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A bundle without the template fails with the file system's error and
  // makes no store.
  fs::remove(watched);
  // An empty list is a manifest that matches its own digest, so verification succeeds and the
  // failure comes only when the template is needed.
  const std::string bare = R"([])";
  config["firmware"]["bundle"] = digest(bare);
  write_file(store().root / "resources" / digest(bare) / "manifest.json", bare);
  EXPECT_THROW(prepare_firmware(store(), config), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(watched));
}

TEST_F(PinnedBundle, Faults) {
  // The altered image keeps its length of 14, so only its digest can give it away.
  write_file(dir / "edk2-i386-vars.fd", "firmware bytez");
  Error e = error_of([&] { prepare_firmware(store(), config); });
  EXPECT_EQ(e.code, "RESOURCE_CORRUPT");
  EXPECT_EQ(e.details, object({{"asset", "edk2-i386-vars.fd"}}));
  // A trailing space leaves the JSON value the same but changes the digest of the text. The image
  // is still damaged from the step above, so this error also shows that the manifest is checked
  // before the images.
  write_file(dir / "manifest.json", manifest + " ");
  EXPECT_ORVIK_ERROR(prepare_firmware(store(), config), "RESOURCE_CORRUPT", "Pinned firmware manifest hash mismatch");
  fs::remove(dir / "manifest.json");
  EXPECT_ORVIK_ERROR(prepare_firmware(store(), config), "RESOURCE_MISSING",
                     "Pinned firmware bundle manifest is unavailable; it will not be silently upgraded");
  // A manifest naming a file in another directory.
  const std::string bad = R"([{"name":"../x","bytes":1,"sha256":"00"}])";
  // The bundle is named by this manifest's true digest, so the hash check passes and the asset
  // name is what gets refused.
  config["firmware"]["bundle"] = digest(bad);
  write_file(store().root / "resources" / digest(bad) / "manifest.json", bad);
  EXPECT_ORVIK_ERROR(prepare_firmware(store(), config), "RESOURCE_CORRUPT", "Invalid firmware asset name");
  // A manifest one byte over the limit.
  const std::string big = "[" + std::string(65536, ' ') + "]";
  config["firmware"]["bundle"] = digest(big);
  write_file(store().root / "resources" / digest(big) / "manifest.json", big);
  EXPECT_ORVIK_ERROR(prepare_firmware(store(), config), "RESOURCE_MISSING",
                     "Pinned firmware asset is missing or too large");
}

TEST_F(PinnedBundle, RedirectedCacheIsRefused) {
  fs::remove_all(store().root / "resources");
  // The link's target has a directory for this bundle but no manifest in it; following the link
  // would end in RESOURCE_MISSING, so INVALID_STATE shows that the link itself was refused.
  fs::create_directories(base / "elsewhere" / id);
  fs::create_symlink(base / "elsewhere", store().root / "resources");
  EXPECT_ORVIK_ERROR(prepare_firmware(store(), config), "INVALID_STATE",
                     "Firmware cache must not be a redirected directory");
}

TEST_F(MachineTest, BuiltInBundleImageIsRestored) {
  Json::Value c = machine_from("dos");
  prepare_firmware(store(), c);
  const fs::path image = store().root / "resources" / orvik_firmware_bundle() / "bios-256k.bin";
  const std::string original = read_file(image);
  ASSERT_FALSE(original.empty());
  // Unlike a pinned bundle of another build, where a damaged image is an error, the built-in
  // bundle is repaired by the next preparation.
  write_file(image, "tampered");
  prepare_firmware(store(), c);
  EXPECT_EQ(read_file(image), original);
  // The dos preset boots without UEFI, so preparing its firmware must not create a variable store.
  EXPECT_FALSE(fs::exists(vm() / "firmware-state"));
}

}  // namespace
}  // namespace orvik
