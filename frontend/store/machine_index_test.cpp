// The machine index's entries: what they keep reads back as the very
// values of the configuration, and what would not is never kept.
#include "frontend/store/machine_index.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <filesystem>

#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

using store::IndexEntry;
using store::MachineIndex;

// Checks the index from both ends: that entry_of and record carry a configuration's members
// through stored text unchanged, and that publish writes a file which the MachineIndex constructor
// loads and find searches. The second test is one sequence on a single root: it publishes, loads,
// damages copies of the published text, then takes the lock file away, so its steps can't be
// reordered.
class MachineIndexEntries : public testing_support::PrivateHome {};

TEST_F(MachineIndexEntries, KeepOnlyWhatReadsBackTheSame) {
  const struct {
    const char* what;
    Json::Value value;
    bool kept;
  } cases[] = {
      {"plain text", Json::Value("m0001"), true},
      {"text with quotes and escapes", Json::Value("a \"b\" \\ c\n\t"), true},
      {"text beyond ASCII", Json::Value("caf\xc3\xa9 \xe2\x82\xac"), true},
      {"text that is not UTF-8", Json::Value("bad \xff name"), false},
      {"zero", Json::Value(0), true},
      {"integer", Json::Value(Json::Int64(123456789012345678)), true},
      {"negative integer", Json::Value(-5), true},
      {"real that looks whole", Json::Value(1.0), true},
      {"true", Json::Value(true), true},
      {"null", Json::Value(Json::nullValue), true},
      {"object", object({{"mode", "software"}, {"n", 2}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // devices is not an indexed member and config_revision is absent, so record must drop the
    // first and not make up the second.
    Json::Value config = object({{"vm_id", "vm-1"}, {"devices", Json::Value(Json::arrayValue)}});
    config["name"] = c.value;
    config["execution"] = c.value;
    IndexEntry entry;
    FileStamp stamp;
    stamp.inode = 7;
    // One unfit member refuses the whole entry: with the name that is not UTF-8, vm_id alone would
    // read back, yet entry_of returns false.
    ASSERT_EQ(MachineIndex::entry_of(config, stamp, entry), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(entry.stamp, stamp);
    const Json::Value record = entry.record(store::indexed_members());
    // The members it has, as they were; none it lacks, nothing else.
    EXPECT_EQ(record, object({{"vm_id", "vm-1"}, {"name", c.value}, {"execution", c.value}}));
    const Json::Value& name = record["name"];
    // The kind of number counts as well as its size: 1.0 must not come back as the integer 1.
    EXPECT_EQ(name.type(), c.value.type());
  }
}

TEST_F(MachineIndexEntries, PublishedIndexReadsBackAndDamageEmptiesIt) {
  const std::filesystem::path root = base / "root";
  std::filesystem::create_directories(root);
  testing_support::write_file(root / "root.lock", "");
  IndexEntry first, second;
  FileStamp stamp;
  stamp.device = 1;
  stamp.inode = 2;
  stamp.size = 3;
  stamp.modified_ns = 4;
  stamp.changed_ns = 5;
  ASSERT_TRUE(MachineIndex::entry_of(object({{"vm_id", "vm-a"}, {"name", "a"}, {"config_revision", 3}}), stamp, first));
  ASSERT_TRUE(MachineIndex::entry_of(object({{"vm_id", "vm-b"}, {"name", "b"}}), stamp, second));
  // An entry whose file changed after the listing began is left out.
  FileStamp recent = stamp;
  recent.changed_ns = 100;
  IndexEntry third;
  ASSERT_TRUE(MachineIndex::entry_of(object({{"vm_id", "vm-c"}}), recent, third));
  // With the cutoff at 50, the two entries whose files changed at 5 are written and the one
  // changed at 100 is not, which gives the size of 2 below.
  MachineIndex::publish(root, {{"vm-a", &first}, {"vm-b", &second}, {"vm-c", &third}}, 50);

  const MachineIndex index(root);
  ASSERT_TRUE(index.loaded());
  EXPECT_EQ(index.size(), 2u);
  std::size_t next = 0;
  // Out of the written order too.
  const IndexEntry* b = index.find("vm-b", next);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->stamp, stamp);
  EXPECT_EQ(b->record(store::indexed_members()), object({{"vm_id", "vm-b"}, {"name", "b"}}));
  // Finding vm-b moved next past vm-a, so this entry has to be found by name, not by its place in
  // the written order.
  const IndexEntry* a = index.find("vm-a", next);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->record({"config_revision"}), object({{"config_revision", 3}}));
  EXPECT_EQ(index.find("vm-c", next), nullptr);

  // Any byte changed, or the file cut short: no entry at all.
  const std::string text = testing_support::read_file(store::index_path(root));
  // Flipping the lowest bit is sure to change the byte, so each copy differs from the published
  // text in exactly one place.
  for (std::size_t at : {std::size_t(0), text.size() / 2, text.size() - 2}) {
    std::string damaged = text;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    testing_support::write_file(store::index_path(root), damaged);
    EXPECT_FALSE(MachineIndex(root).loaded()) << at;
  }
  testing_support::write_file(store::index_path(root), text.substr(0, text.size() - 1));
  EXPECT_FALSE(MachineIndex(root).loaded());
  // A root without its lock file gets no index.
  std::filesystem::remove(store::index_path(root));
  // The old index is removed first because a failed publish leaves it standing, and the check
  // below would then find it.
  std::filesystem::remove(root / "root.lock");
  MachineIndex::publish(root, {{"vm-a", &first}}, 50);
  EXPECT_FALSE(std::filesystem::exists(store::index_path(root)));
}

}  // namespace
}  // namespace orvik
