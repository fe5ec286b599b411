// Media changes of a running machine against the fake engine: the engine's
// commands, the saved configuration, the journal and the image locks.
#include <fstream>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/test_support.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/testing/fixture.h"
#include "frontend/store/machine.h"

namespace orvik {
namespace {

using testing::expect_error;

// Sends media.attach and media.eject requests to a running machine and checks four places that
// have to agree: the engine's commands, the saved configuration, the journal and the lock files.
// change() builds a request and image() describes a small file made in SetUp(), while journal()
// and saved() read from disk at the time of the call. The machine starts at revision 3, and each
// accepted change raises it by one, so the revisions in a test follow its order of requests. Tests
// that need a floppy drive stop the first runtime, write another configuration and start again.
class RuntimeMedia : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    std::filesystem::create_directories(base / "images");
    for (const char* name : {"a.iso", "b.img"}) std::ofstream(base / "images" / name) << "x";
    write_vm("vm1", 2);
    rt = std::make_unique<Runtime>(root, "vm1", "req-start");
  }
  void TearDown() override {
    // The runtime is stopped before the fixture it runs on is torn down.
    rt.reset();
    RuntimeFixture::TearDown();
  }

  Json::Value change(const std::string& op, const std::string& device, uint64_t revision,
                     const Json::Value& media = Json::Value()) {
    Json::Value r = request("vm1", op);
    r["device"] = device;
    r["revision"] = Json::Value(Json::UInt64(revision));
    // An eject passes no media, and the member is then left out of the request instead of being
    // sent as null.
    if (!media.isNull()) r["media"] = media;
    return r;
  }
  Json::Value image(const char* name, bool readonly) {
    return object({{"path", (base / "images" / name).string()},
                   {"ownership", "external"},
                   {"format", "raw"},
                   {"readonly", readonly}});
  }
  Json::Value journal() { return read_json(root / "vms" / "vm1" / "media-transaction.json"); }
  Json::Value saved() { return read_json(root / "vms" / "vm1" / "config.json"); }

  std::unique_ptr<Runtime> rt;
};

TEST_F(RuntimeMedia, EjectThenAttachChangeEngineConfigurationAndJournal) {
  Json::Value data = rt->handle(change("media.eject", "cd0", 3))["data"];
  EXPECT_FALSE(data["media"].isMember("cd0"));
  EXPECT_EQ(data["config_revision"].asUInt64(), 4u);
  // The reply carries the whole new configuration, so it can be compared with the saved file as it
  // stands.
  EXPECT_EQ(encode(saved()), encode(data));
  auto names = engine_command_names();
  // Only the last two commands belong to the eject; earlier ones may come from the start. The tray
  // has to be opened before the medium is removed.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"blockdev-open-tray", "blockdev-remove-medium"}));
  EXPECT_EQ(engine_commands().back()["arguments"], object({{"id", "cd0"}}));
  EXPECT_EQ(journal()["state"], "completed");
  EXPECT_EQ(journal()["operation"], "media.eject");
  EXPECT_EQ(encode(journal()["after"]), encode(data));

  // The same revision again is stale.
  EXPECT_EQ(expect_error([&] { rt->handle(change("media.eject", "cd0", 3)); }).code, "CONFIG_CONFLICT");

  // Revision 4 is what the eject left; the refused repeat in between did not raise it.
  data = rt->handle(change("media.attach", "cd0", 4, image("a.iso", true)))["data"];
  EXPECT_EQ(data["media"]["cd0"], image("a.iso", true));
  EXPECT_EQ(data["config_revision"].asUInt64(), 5u);
  Json::Value last = engine_commands().back();
  EXPECT_EQ(last["execute"], "blockdev-change-medium");
  EXPECT_EQ(last["arguments"], object({{"id", "cd0"},
                                       {"filename", (base / "images" / "a.iso").string()},
                                       {"format", "raw"},
                                       {"read-only-mode", "read-only"}}));
}

TEST_F(RuntimeMedia, RefusalsChangeNothing) {
  // A hard disk is refused before its revision is looked at; an unknown
  // device before anything else.
  Error disk = expect_error([&] { rt->handle(change("media.attach", "disk0", 99, image("a.iso", true))); });
  EXPECT_EQ(disk.code, "REQUIRES_STOPPED");
  EXPECT_STREQ(disk.what(), "Hard disk media changes require shutdown");
  EXPECT_EQ(expect_error([&] { rt->handle(change("media.eject", "nope", 3)); }).code, "NOT_FOUND");
  // Neither refusal got as far as the "prepared" journal.
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm1" / "media-transaction.json"));

  // The engine refuses: the journal says so, the configuration stays and a
  // retry with the same revision goes through.
  behave(R"({"reject": {"blockdev-change-medium": "Tray of device 'cd0' is locked"}})");
  Error refused = expect_error([&] { rt->handle(change("media.attach", "cd0", 3, image("a.iso", true))); });
  EXPECT_EQ(refused.code, "ENGINE_REJECTED");
  EXPECT_EQ(journal()["state"], "rejected");
  // The file and the running configuration are checked separately, since a rejection must leave
  // both at revision 3.
  EXPECT_EQ(saved()["config_revision"], 3);
  EXPECT_EQ(rt->config["config_revision"], 3);
  // Lifts the engine's rejection so that the same request can succeed.
  behave("{}");
  EXPECT_EQ(rt->handle(change("media.attach", "cd0", 3, image("a.iso", true)))["data"]["config_revision"].asUInt64(), 4u);
}

// Follows one image's lock through its life: held elsewhere, taken, kept on a repeated attach and
// released by a read-only medium.
TEST_F(RuntimeMedia, WritableImagesAreOwnedHostWide) {
  // A floppy drive takes writable images (CD images are read-only); the
  // legacy presets have one.
  rt.reset();
  Json::Value config = preset("traditional");
  config["vm_id"] = "vm1";
  config["name"] = "machine one";
  // The new configuration is again at revision 3, which the requests below start from.
  config["config_revision"] = 3;
  config["execution"] = "software";
  save_json(root / "vms" / "vm1" / "config.json", config);
  rt = std::make_unique<Runtime>(root, "vm1", "req-start");

  // Another machine holds b.iso writable: refused before any journal.
  const std::string held = writable_file_identity(base / "images" / "b.img");
  {
    // A lock taken directly by the test stands for the other machine. It uses the same identity as
    // media_change(), so both mean the same file, and it is released at the end of the block.
    FileLock other(default_root().parent_path() / "media-locks" / (held + ".lock"), false);
    Error busy = expect_error([&] { rt->handle(change("media.attach", "floppy0", 3, image("b.img", false))); });
    EXPECT_EQ(busy.code, "MEDIA_IN_USE");
    EXPECT_STREQ(busy.what(), "Writable image is already held by another VM");
    EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm1" / "media-transaction.json"));
  }
  // The same request at the same revision now succeeds, since the refusal changed nothing.
  rt->handle(change("media.attach", "floppy0", 3, image("b.img", false)));
  // Asserted first, because the lookup on the next line would add an empty entry if there were
  // none.
  ASSERT_EQ(rt->media_locks.count("floppy0"), 1u);
  EXPECT_EQ(rt->media_locks["floppy0"].first, held);
  EXPECT_FALSE(lock_available(default_root().parent_path() / "media-locks" / (held + ".lock")));
  // The same image again keeps its lock; a read-only one lets it go.
  rt->handle(change("media.attach", "floppy0", 4, image("b.img", false)));
  EXPECT_EQ(rt->media_locks["floppy0"].first, held);
  rt->handle(change("media.attach", "floppy0", 5, image("a.iso", true)));
  // The entry is gone from media_locks, and the lock file can be taken by others again.
  EXPECT_EQ(rt->media_locks.count("floppy0"), 0u);
  EXPECT_TRUE(lock_available(default_root().parent_path() / "media-locks" / (held + ".lock")));
}

// A stopped machine's disk, in this data root or another one, never becomes
// a running machine's writable medium; read-only it may.
TEST_F(RuntimeMedia, AnotherMachinesDiskIsRefusedWritableWhileItIsStopped) {
  rt.reset();
  Json::Value config = preset("traditional");
  config["vm_id"] = "vm1";
  config["name"] = "machine one";
  config["config_revision"] = 3;
  config["execution"] = "software";
  save_json(root / "vms" / "vm1" / "config.json", config);
  // This machine is written but not started, so no runtime of its own is there to hold a lock on
  // the disk; the refusal has to come from knowing whose disk it is.
  write_vm("victim", 1);
  const std::filesystem::path disk = root / "vms" / "victim" / "disks" / "disk0.img";
  std::filesystem::create_directories(disk.parent_path());
  std::ofstream(disk) << "x";
  rt = std::make_unique<Runtime>(root, "vm1", "req-start");

  const Json::Value writable =
      object({{"path", disk.string()}, {"ownership", "external"}, {"format", "raw"}, {"readonly", false}});
  Error refused = expect_error([&] { rt->handle(change("media.attach", "floppy0", 3, writable)); });
  EXPECT_EQ(refused.code, "MEDIA_IN_USE");
  // The message names the owning machine, which tells this refusal apart from the one for a held
  // lock.
  EXPECT_NE(std::string(refused.what()).find("victim"), std::string::npos) << refused.what();
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm1" / "media-transaction.json"));
  EXPECT_EQ(rt->media_locks.count("floppy0"), 0u);

  // Only the readonly flag differs from the refused request, so the flag alone decides.
  Json::Value readonly = writable;
  readonly["readonly"] = true;
  // Revision 3 is still current after the refusal, and the accepted attach moves it to 4.
  EXPECT_EQ(rt->handle(change("media.attach", "floppy0", 3, readonly))["data"]["config_revision"].asUInt64(), 4u);
}

}  // namespace
}  // namespace orvik
