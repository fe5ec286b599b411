/*
 * Exercises the retained disk records against real files in a private data root. Each test
 * remembers an image through remember_disk, then reads it back through the catalogue or an
 * attachment, often after altering the record or the image on disk. The fixture creates the store
 * and the image first, because a record can only be made for a file that exists. The last test
 * checks the media lock across two processes.
 */
#include "frontend/store/disks.h"

#include <sys/wait.h>
#include <unistd.h>

#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::write_file;

class DisksTest : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    store_ = std::make_unique<Store>(base / "root", true);
    image = store_->vm_dir("vm1") / "disks" / "disk0.qcow2";
    // The five bytes written here are the size that the catalogue later reports.
    write_file(image, "image");
  }
  const Store& store() const { return *store_; }
  std::unique_ptr<Store> store_;
  fs::path image;
  const Json::Value vm1 = object({{"vm_id", "vm1"}});
};

TEST_F(DisksTest, RememberListAttach) {
  // Nothing has created owned-disks/ yet, and a missing directory must give an empty list, not an
  // error.
  EXPECT_EQ(retained_media_catalog(store(), vm1), Json::Value(Json::arrayValue));
  Json::Value record = remember_disk(store(), "vm1", image, "qcow2", 1 << 20);
  EXPECT_EQ(record["path"], "vms/vm1/disks/disk0.qcow2");
  EXPECT_EQ(record["state"], "retained");
  Json::Value catalog = retained_media_catalog(store(), vm1);
  ASSERT_EQ(catalog.size(), 1u);
  // The view's bytes is the file's present size, independent of the capacity of 1 << 20 given
  // above.
  EXPECT_EQ(catalog[0]["bytes"].asUInt64(), 5u);
  const std::string id = record["asset_id"].asString();
  const std::string revision = catalog[0]["asset_revision"].asString();
  Json::Value medium = retained_media_attachment(store(), vm1, id, revision, true);
  EXPECT_EQ(medium, decode(R"({"path":"disks/disk0.qcow2","ownership":"internal","format":"qcow2","readonly":true})"));
  // Another machine's disk is simply absent from a listing, but asking to attach it is an error.
  EXPECT_TRUE(retained_media_catalog(store(), object({{"vm_id", "vm2"}})).empty());
  EXPECT_ORVIK_ERROR(retained_media_attachment(store(), object({{"vm_id", "vm2"}}), id, revision, false),
                     "MEDIA_REFERENCE_UNAVAILABLE", "Asset is not retained by this VM");
  // The image grew: the old revision no longer attaches.
  write_file(image, "image grown");
  // The error is about the revision, not the identity: rewriting the image left the record's
  // checks passing, and only the size in the view moved the digest.
  EXPECT_ORVIK_ERROR(retained_media_attachment(store(), vm1, id, revision, false), "MEDIA_REFERENCE_CHANGED",
                     "Retained media changed; refresh before attachment");
  EXPECT_ORVIK_ERROR(retained_media_attachment(store(), vm1, "disk-ABC", revision, false), "INVALID_ARGUMENT",
                     "Use an exact asset ID and revision from this VM's retained media catalog");
}

TEST_F(DisksTest, DamagedRecordsFailTheCatalogue) {
  Json::Value record = remember_disk(store(), "vm1", image, "raw", 5);
  const fs::path file = store().root / "owned-disks" / (record["asset_id"].asString() + ".json");
  struct {
    const char* member;
    Json::Value value;
  } cases[] = {{"root_id", "root-" + std::string(32, '9')},
               {"path", "vms/vm1/disks/../../../outside"},
               {"path", "/abs/path"},
               {"path", "vms/vm1/disks"},
               {"file_identity", "0-0-0"},
               {"state", "lost"},
               {"format", "vhd"}};
  // Each case starts again from the good record and changes one member, so a failure points at
  // that member's check.
  for (const auto& c : cases) {
    Json::Value changed = record;
    changed[c.member] = c.value;
    save_json(file, changed);
    EXPECT_ORVIK_ERROR(retained_media_catalog(store(), vm1), "MEDIA_REFERENCE_UNAVAILABLE",
                       "Retained media identity or file is unavailable; refresh the execution node's catalog");
  }
  Json::Value removed = record;
  removed["state"] = "removed";
  save_json(file, removed);
  // A removed record is skipped, where the unknown state "lost" above is an error.
  EXPECT_TRUE(retained_media_catalog(store(), vm1).empty());
  // The name does not match the pattern for record files, so its content is not parsed.
  write_file(store().root / "owned-disks" / "disk-README.json", "not json");
  EXPECT_TRUE(retained_media_catalog(store(), vm1).empty());
}

TEST_F(DisksTest, RedirectedRecordDirectory) {
  fs::create_directories(base / "elsewhere");
  // The link leads to an ordinary directory, so only a check of the entry itself can tell the
  // difference.
  fs::create_symlink(base / "elsewhere", store().root / "owned-disks");
  EXPECT_ORVIK_ERROR(retained_media_catalog(store(), vm1), "MEDIA_REFERENCE_UNAVAILABLE",
                     "Retained media registry cannot be redirected");
}

TEST_F(DisksTest, MediaTransactionExcludesAnotherProcess) {
  auto held = media_transaction(false);
  // A real second process is needed to show that the lock holds between processes. The child
  // reports through its exit code: 0 for the expected busy error, 1 for another error, 2 if it got
  // the lock. _exit keeps it from running the parent's test cleanup.
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      media_transaction(false);
    } catch (const Error& e) {
      ::_exit(e.code == "OPERATION_BUSY" ? 0 : 1);
    }
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Destroying the object releases the lock, so the next attempt succeeds without waiting.
  held.reset();
  EXPECT_NO_THROW(media_transaction(false));
}

}  // namespace
}  // namespace orvik
