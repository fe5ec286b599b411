// The upload plan as `orvik cloud push --plan` reports it, against machines
// made by `orvik create` and disks crafted byte by byte.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "frontend/cli/commands/test_process.h"
#include "frontend/image/testing/tool_run.h"

namespace {

using orvik_test::Words;

// Each test first creates a machine through the command line, then compares the JSON that later
// commands return: data() for a command that should succeed, error() for one that should fail.
// iso_ is empty until dos_with_iso() has run, so a test that uses it calls that first.
class Plan : public orvik_test::CommandSession {
 protected:
  // A dos machine with a 16 MiB qcow2 disk and an external ISO in cd0.
  Json::Value dos_with_iso() {
    const Json::Value config =
        data({"create", "vm1", "--preset", "dos", "--disk-mib", "16", "--request-id", "create-vm1"});
    iso_ = (home_ / "x.iso").string();
    // The temporary stream is closed at the end of this statement, so all 4096 bytes are written
    // before the file is attached.
    std::ofstream(iso_, std::ios::binary) << std::string(4096, 'i');
    // Attaching names the revision that create returned. The caller gets the configuration as it
    // is after the attach, whose revision is the one a plan must report.
    return data({"media", "attach", "vm1", "--device", "cd0", "--path", iso_, "--format", "raw", "--revision",
                 std::to_string(config["config_revision"].asUInt())});
  }
  std::filesystem::path disk0(const Json::Value& config) const { return vm_dir(config) / "disks" / "disk0.qcow2"; }
  std::string iso_;
};

// A qcow2 header: version, backing offset, cluster bits, size, encryption,
// incompatible features, header length, cut to `length` bytes.
std::string qcow2(std::uint32_t version, std::uint64_t size, std::uint64_t backing = 0, std::uint32_t crypt = 0,
                  std::uint64_t features = 0, std::size_t length = 104, std::uint32_t header_length = 104) {
  // Built with at least 104 bytes so that each put() below stays inside the string; the cut to
  // `length` comes last.
  std::string h(std::max<std::size_t>(length, 104), '\0');
  auto put = [&](std::size_t at, std::uint64_t v, int width) {
    // Writes big-endian, as qcow2 requires: the lowest byte goes to the last position and the
    // value shifts down by eight bits each turn. Version 3 at offset 4 becomes 00 00 00 03.
    for (int i = width - 1; i >= 0; --i, v >>= 8) h[at + i] = static_cast<char>(v & 0xff);
  };
  h.replace(0, 4, "QFI\xfb");
  put(4, version, 4);
  put(8, backing, 8);
  // Cluster bits of 16 mean clusters of 64 KiB.
  put(20, 16, 4);
  put(24, size, 8);
  put(32, crypt, 4);
  // This field and the header length below lie beyond the 72 bytes of a version 2 header, so a
  // `length` of 72 cuts both off.
  put(72, features, 8);
  put(100, header_length, 4);
  h.resize(length);
  // A shortened header gets no padding, so the file really ends inside it. A full one is followed
  // by 65536 zero bytes, one cluster.
  return h + std::string(length < 104 ? 0 : 65536, '\0');
}

TEST_F(Plan, ExternalIsoNeedsAChoiceAndBlocksThePush) {
  const Json::Value config = dos_with_iso();
  const Json::Value plan = data({"cloud", "push", "vm1", "lab", "--plan"});
  // One undecided medium is enough to make the plan not ready, although disk0 is included.
  EXPECT_FALSE(plan["ready"].asBool());
  ASSERT_EQ(plan["excluded_assets"].size(), 1u);
  EXPECT_EQ(plan["excluded_assets"][0]["reason"].asString(), "external-media-requires-explicit-action");
  EXPECT_EQ(plan["excluded_assets"][0]["local_path"].asString(), iso_);
  ASSERT_EQ(plan["required_actions"].size(), 1u);
  // Both choices are offered because cd0 is a CD-ROM; the command must accept these strings as
  // options, as it does further down.
  EXPECT_EQ(plan["required_actions"][0]["choices"][0].asString(), "--include-device cd0");
  EXPECT_EQ(plan["required_actions"][0]["choices"][1].asString(), "--eject-device cd0");
  ASSERT_EQ(plan["included_assets"].size(), 1u);
  const Json::Value& disk = plan["included_assets"][0];
  EXPECT_EQ(disk["device_id"].asString(), "disk0");
  // 16777216 bytes, the size given with --disk-mib 16 and not the size of the qcow2 file.
  EXPECT_EQ(disk["logical_bytes"].asUInt64(), 16u << 20);
  // The plan reports the path with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(disk["local_path"].asString(), std::filesystem::canonical(disk0(config)).string());
  EXPECT_TRUE(plan["target"]["version"].isNull());
  // `config` comes from the attach, so this fails if the plan reports the revision from before it.
  EXPECT_EQ(plan["source"]["config_revision"], config["config_revision"]);

  // Without --plan the same command fails, and its details are the whole plan, so a caller can
  // read the open choices from the error.
  const Json::Value refused = error({"cloud", "push", "vm1", "lab"});
  EXPECT_EQ(refused["code"].asString(), "EXTERNAL_DEPENDENCY_REQUIRES_ACTION");
  EXPECT_EQ(refused["message"].asString(), "Cloud push has unresolved external media");
  EXPECT_EQ(refused["details"], plan);

  // A ready plan is captured and reaches the upload, which needs a signed-in
  // account; the capture stays for the repeat.
  const Json::Value upload = error({"cloud", "push", "vm1", "lab", "--eject-device", "cd0"});
  // The error comes from the upload step, which shows that ejecting cd0 settled the plan.
  EXPECT_EQ(upload["code"].asString(), "LOGIN_REQUIRED");
  EXPECT_TRUE(std::filesystem::exists(root() / "cloud" / "uploads"));

  // Both choices make it ready; the same arguments give the same plan.
  const Json::Value ejected = data({"cloud", "push", "vm1", "lab", "--plan", "--eject-device", "cd0"});
  EXPECT_TRUE(ejected["ready"].asBool());
  EXPECT_EQ(ejected["excluded_assets"][0]["reason"].asString(), "ejected-from-upload-copy");
  // Compares the whole JSON, so a time or a random value anywhere in the plan would fail here.
  EXPECT_EQ(data({"cloud", "push", "vm1", "lab", "--plan", "--eject-device", "cd0"}), ejected);
  const Json::Value included = data({"cloud", "push", "vm1", "lab", "--plan", "--include-device", "cd0"});
  ASSERT_EQ(included["included_assets"].size(), 2u);
  // cd0 comes first because assets are ordered by device ID, not by when they were attached.
  EXPECT_EQ(included["included_assets"][0]["device_id"].asString(), "cd0");
  EXPECT_EQ(included["included_assets"][0]["authorization"].asString(), "explicit");
  EXPECT_EQ(included["included_assets"][0]["ownership"].asString(), "external");
  // The total is the 4096 bytes of the ISO plus the file size of disk0, which is the second asset.
  EXPECT_EQ(included["estimated"]["capture_file_bytes"].asUInt64(),
            4096u + included["included_assets"][1]["file_bytes"].asUInt64());
}

TEST_F(Plan, ArgumentsAreCheckedBeforeTheMachine) {
  // Only the machine is needed here: vm1 with a disk in disk0 and the ISO in cd0.
  dos_with_iso();
  // One character more than a label may have.
  const std::string label65(65, 'a');
  // Each row holds the words added to the command and the one message expected. The "-bad" row has
  // two faults and so fixes the order of the checks. The later device rows depend on the machine:
  // floppy0 has no medium, disk0 is not removable and cd0 is loaded.
  const struct {
    Words extra;
    const char* message;
  } cases[] = {
      {{"official://", "--version", "v1"}, "Cloud repository or official system name is invalid"},
      {{"official://Lab", "--version", "v1"}, "Cloud repository or official system name is invalid"},
      {{"-lab"}, "Cloud repository or official system name is invalid"},
      {{std::string(64, 'a')}, "Cloud repository or official system name is invalid"},
      {{"official://base"}, "Official uploads require a valid --version label"},
      {{"official://base", "--version", "latest"}, "Official uploads require a valid --version label"},
      {{"official://base", "--version", "ver_1"}, "Official uploads require a valid --version label"},
      {{"lab", "--version", label65}, "Official uploads require a valid --version label"},
      {{"lab", "--version", ".v"}, "Official uploads require a valid --version label"},
      {{"-bad", "--template-init-device", "cd0"}, "Template initialization is only valid for an official draft"},
      {{"lab", "--include-device", "cd0", "--include-device", "cd0"}, "Invalid or duplicate --include-device device ID"},
      {{"lab", "--eject-device", "0cd"}, "Invalid or duplicate --eject-device device ID"},
      {{"lab", "--include-device", "cd0", "--eject-device", "cd0"}, "A device cannot be both included and ejected"},
      {{"lab", "--include-device", "floppy0"}, "Included device has no attached media"},
      {{"lab", "--eject-device", "disk0"}, "Only a CD-ROM or floppy may be ejected from the upload copy"},
      {{"official://base", "--version", "v1", "--template-init-device", "disk0"},
       "Template initialization requires an existing CD-ROM device"},
      {{"official://base", "--version", "v1", "--template-init-device", "cd0"},
       "Template initialization device must be empty in the upload copy; use --eject-device explicitly"},
      {{"lab", "--output", "x"}, "Cloud push does not accept --output"},
      {{"lab", "extra"}, "Use cloud push <local-vm> <repository> [--version <label>] [--plan]"},
  };
  for (const auto& c : cases) {
    Words words = {"cloud", "push", "vm1"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    // Goes last, after the words of the row, so options are accepted behind the positional
    // arguments.
    words.push_back("--plan");
    const Json::Value e = error(words);
    EXPECT_EQ(e["code"].asString(), "INVALID_ARGUMENT") << c.message;
    EXPECT_EQ(e["message"].asString(), c.message);
  }
  // Private destinations accept "latest"; official drafts with a label and
  // an ejected empty CD-ROM declare their initialization.
  EXPECT_EQ(data({"cloud", "push", "vm1", "lab", "--version", "latest", "--plan"})["target"]["version"].asString(),
            "latest");
  // cd0 still holds the ISO. Without --eject-device this would be refused like the template row
  // for cd0 above.
  const Json::Value draft = data({"cloud", "push", "vm1", "official://base", "--version", "2026.1",
                                  "--eject-device", "cd0", "--template-init-device", "cd0", "--plan"});
  EXPECT_EQ(draft["target"]["namespace"].asString(), "official-draft");
  EXPECT_EQ(draft["initialization"]["media_device_id"].asString(), "cd0");
}

TEST_F(Plan, QcowHeadersOfIncludedDisksAreChecked) {
  const Json::Value config = dos_with_iso();
  // Each row changes one thing in an otherwise acceptable header. The sizes lie just outside the
  // range on both sides: 0, and 17592186044417, which is 2^44 + 1. The row with length 90 ends
  // inside a version 3 header, and the one with header length 96 states less than 104.
  const struct {
    std::string header;
    const char* code;
    const char* message;
  } cases[] = {
      {qcow2(3, (1ull << 44) + 1), "CAPTURE_TOO_LARGE", "Cloud capture qcow2 logical size is invalid"},
      {qcow2(3, 0), "CAPTURE_TOO_LARGE", "Cloud capture qcow2 logical size is invalid"},
      {qcow2(3, 1 << 20, 0, 1), "QCOW2_UNSUPPORTED_FEATURE", "Cloud capture rejects encrypted qcow2 disks"},
      {qcow2(3, 1 << 20, 0, 0, 1), "QCOW2_UNSUPPORTED_FEATURE",
       "Cloud capture rejects qcow2 disks with incompatible or external features"},
      {qcow2(3, 1 << 20, 0, 0, 0, 90), "INVALID_ARGUMENT", "Cloud capture found a truncated qcow2 v3 header"},
      {qcow2(3, 1 << 20, 0, 0, 0, 104, 96), "INVALID_ARGUMENT", "Cloud capture found an invalid qcow2 header length"},
      {qcow2(1, 1 << 20), "CAPTURE_TOO_LARGE", "Cloud capture qcow2 logical size is invalid"},
      // The medium's own resolution refuses a backing file first.
      {qcow2(3, 1 << 20, 512), "INVALID_ARGUMENT",
       "External backing chains are not supported; use a standalone image"},
      {"QFI", "INVALID_ARGUMENT", "Invalid qcow2 header"},
  };
  for (const auto& c : cases) {
    // Replaces the whole disk file, so nothing of the previous row remains.
    std::ofstream(disk0(config), std::ios::binary | std::ios::trunc) << c.header;
    // cd0 is ejected so that the ISO adds no open action and disk0 is the only medium to be
    // captured.
    const Json::Value e = error({"cloud", "push", "vm1", "lab", "--eject-device", "cd0", "--plan"});
    EXPECT_EQ(e["code"].asString(), c.code) << c.message;
    EXPECT_EQ(e["message"].asString(), c.message);
    // These errors carry an empty object as details, not null.
    EXPECT_EQ(e["details"], Json::Value(Json::objectValue));
  }
  // Images the package kit writes.
  const struct {
    std::vector<std::string> options;
    const char* code;
    const char* message;
  } kit_cases[] = {
      {{"--size", "16777216", "--backing", "base.qcow2"}, "INVALID_ARGUMENT",
       "External backing chains are not supported; use a standalone image"},
      {{"--size", "16777216", "--incompatible", "1"}, "QCOW2_UNSUPPORTED_FEATURE",
       "Cloud capture rejects qcow2 disks with incompatible or external features"},
      {{"--size", "17592186044417"}, "CAPTURE_TOO_LARGE", "Cloud capture qcow2 logical size is invalid"},
  };
  for (const auto& c : kit_cases) {
    std::vector<std::string> args = {"qcow2", disk0(config).string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // ASSERT stops the test when the kit fails; otherwise the plan would run on the image of the
    // previous row.
    ASSERT_EQ(orvik_test::run_kit(args).status, 0);
    const Json::Value e = error({"cloud", "push", "vm1", "lab", "--eject-device", "cd0", "--plan"});
    EXPECT_EQ(e["code"].asString(), c.code) << c.message;
    EXPECT_EQ(e["message"].asString(), c.message);
  }
  // A good image in the same place is accepted again, so the refusals came from the file contents
  // and not from something left behind in the machine.
  ASSERT_EQ(orvik_test::run_kit({"qcow2", disk0(config).string(), "--size", "16777216"}).status, 0);
  EXPECT_EQ(data({"cloud", "push", "vm1", "lab", "--eject-device", "cd0", "--plan"})["included_assets"][0]
                ["logical_bytes"]
                    .asUInt64(),
            16777216u);

  // The largest size is accepted; version 2 headers need only 72 bytes.
  for (const std::string& header : {qcow2(3, 1ull << 44), qcow2(2, 1 << 20, 0, 0, 0, 72)}) {
    std::ofstream(disk0(config), std::ios::binary | std::ios::trunc) << header << std::string(512, '\0');
    EXPECT_TRUE(data({"cloud", "push", "vm1", "lab", "--eject-device", "cd0", "--plan"})["ready"].asBool());
  }
  // Empties the ISO and leaves disk0 with the last accepted header, so only cd0 can cause the
  // error.
  std::ofstream(iso_, std::ios::binary | std::ios::trunc);
  const Json::Value empty = error({"cloud", "push", "vm1", "lab", "--include-device", "cd0", "--plan"});
  EXPECT_EQ(empty["code"].asString(), "RESOURCE_MISSING");
  EXPECT_EQ(empty["message"].asString(), "Cloud capture does not accept an empty media file");
  EXPECT_EQ(empty["details"]["device_id"].asString(), "cd0");
  // The path in the details is that of the ISO, so the user can tell which file is empty.
  EXPECT_EQ(empty["details"]["path"].asString(), iso_);
}

TEST_F(Plan, OnlyANormallyStoppedMachineIsPlanned) {
  const Json::Value config = dos_with_iso();
  // A run that ended in failure.
  std::ofstream(vm_dir(config) / "runtime.json") << R"({"state":"crashed"})";
  // The state "crashed" in runtime.json is reported as "failed", which is not a normal stop.
  Json::Value e = error({"cloud", "push", "vm1", "lab", "--plan"});
  EXPECT_EQ(e["code"].asString(), "REQUIRES_STOPPED");
  EXPECT_EQ(e["message"].asString(), "Cloud push requires a normally stopped virtual machine");
  EXPECT_EQ(e["details"]["observed_state"].asString(), "failed");
  EXPECT_EQ(e["details"]["vm_id"], config["vm_id"]);
  // Removed so that the second half depends on the lock alone.
  std::filesystem::remove(vm_dir(config) / "runtime.json");
  // A runtime holding its lock is running (or not answering).
  const int fd = ::open((vm_dir(config) / "runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once if the lock is already held, where a plain flock() would
  // wait. The lock belongs to this open file, so the command, which opens the file itself, runs
  // into it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Has to run before the descriptor is closed, because closing it releases the lock.
  e = error({"cloud", "push", "vm1", "lab", "--plan"});
  ::close(fd);
  EXPECT_EQ(e["code"].asString(), "REQUIRES_STOPPED");
  // Only "stopped" is ruled out, since nothing answers behind the lock and the exact state is not
  // what this test is about.
  EXPECT_NE(e["details"]["observed_state"].asString(), "stopped");
}

TEST_F(Plan, UefiStateIsAlwaysIncluded) {
  // Created with --disk-mib 0: the UEFI state alone keeps the list of assets from being empty, so
  // the plan can be ready.
  const Json::Value config =
      data({"create", "vm2", "--preset", "modern-x64", "--disk-mib", "0", "--request-id", "create-vm2"});
  const std::filesystem::path state = vm_dir(config) / "firmware-state" / "uefi-vars.fd";
  ASSERT_TRUE(std::filesystem::is_regular_file(state));
  const Json::Value plan = data({"cloud", "push", "vm2", "lab", "--plan"});
  ASSERT_TRUE(plan["ready"].asBool());
  // Firmware state is appended after the devices, so it is looked up from the end; this holds
  // whatever media the preset brings.
  const Json::Value& last = plan["included_assets"][plan["included_assets"].size() - 1];
  EXPECT_EQ(last["device_id"].asString(), "firmware-state");
  EXPECT_EQ(last["local_path"].asString(), state.string());
  // The file is raw, so its size on disk is what the plan must report.
  EXPECT_EQ(last["file_bytes"].asUInt64(), std::filesystem::file_size(state));
  EXPECT_TRUE(plan["firmware"]["writable_state_included"].asBool());
  // Opening with trunc leaves an existing file of zero bytes, which has its own message. The
  // missing file is tested afterwards, because this open would create the file again.
  std::ofstream(state, std::ios::trunc).close();
  EXPECT_EQ(error({"cloud", "push", "vm2", "lab", "--plan"})["message"].asString(), "Writable UEFI state is empty");
  std::filesystem::remove(state);
  EXPECT_EQ(error({"cloud", "push", "vm2", "lab", "--plan"})["message"].asString(), "Writable UEFI state is missing");
}

}  // namespace
