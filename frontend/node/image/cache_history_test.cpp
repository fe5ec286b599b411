// The user's cache pull history as the node task pages list it: records
// written by Python under keys it computes itself, pages of at most 64
// examined records, other accounts' records skipped but counted, and every
// stray entry refused.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "frontend/node/images.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace {

using orvik::object;
namespace fs = std::filesystem;

// The two accounts share an app_id and differ only in owner_id, so a pager that filtered on the
// app alone would show one account's records to the other.
const Json::Value kMine = object({{"app_id", "app_orvik"}, {"owner_id", "owner_a"}});
const Json::Value kOther = object({{"app_id", "app_orvik"}, {"owner_id", "owner_b"}});
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');

class CacheHistory : public orvik::testing_support::PrivateHome {
 protected:
  // Spelled out by hand from the private home, not asked of the program, so a history that moved
  // elsewhere would leave these records unread and fail the tests.
  fs::path dir() const { return base / "appdata" / "orvik" / "node-control" / "client-cache-pulls"; }

  // `count` records of `owner` ("id-0".."id-<count - 1>"), written by Python.
  void write(const Json::Value& owner, int count, const std::string& prefix = "id-") {
    // Needed on each call, because the home starts without this directory and the refusal rows
    // delete it between runs.
    fs::create_directories(dir());
    const fs::path script = base / "write.py";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script) << R"(import hashlib, json, os, sys
d, owner, count, prefix, node, root = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
scope = json.dumps(owner, sort_keys=True, separators=(",", ":"))
for i in range(count):
    rid = prefix + str(i)
    key = hashlib.sha256(("orvik-client-cache-pull/1\n" + scope + "\n" + rid).encode()).hexdigest()
    record = {"schema_version": 1, "owner": owner, "request_id": rid,
              "body": {"location": {"schema": "orvik-node-image-location/1", "node_id": node, "root_id": root},
                       "source": "cloud://lab:v1", "arch": "x86_64"},
              "attempted": i % 2 == 1, "observed": False, "last_receipt": None}
    with open(os.path.join(d, key + ".json"), "w") as f:
        json.dump(record, f, separators=(",", ":"))
)";
    // The owner's JSON is full of double quotes, so it goes to the shell in single quotes; a value
    // holding a single quote would break the command. The prefix is unquoted and must stay free of
    // spaces.
    const std::string line = "/usr/bin/python3 '" + script.string() + "' '" + dir().string() + "' '" +
                             orvik::encode(owner) + "' " + std::to_string(count) + " " + prefix + " " + kNode + " " +
                             kRoot;
    // A fatal assertion leaves only this function; the calling test carries on with whatever was
    // written.
    ASSERT_EQ(std::system(line.c_str()), 0);
  }
  // Joins code and message so that one comparison covers both, and gives "none" when nothing was
  // thrown. Exceptions of other types pass through and fail the test.
  static std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const orvik::Error& e) {
      return e.code + " " + e.what();
    }
    return "none";
  }
};

TEST_F(CacheHistory, NoDirectoryIsAnEmptyCompletePage) {
  const Json::Value page = orvik::node_cache_pull_history_page(kMine, "", 15000);
  EXPECT_EQ(page.size(), 4u);
  EXPECT_TRUE(page["entries"].empty());
  EXPECT_EQ(page["complete"], true);
  EXPECT_EQ(page["state_is_current"], false);
  // Observing a request that has no record must not create the history as a side effect.
  orvik::node_cache_pull_observe_existing(kMine, kNode + "/" + kRoot + "/cache/x", Json::Value());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(CacheHistory, SixtyFiveRecordsMakeTwoPages) {
  // 65 is the smallest count that does not fit one page of 64.
  write(kMine, 65);
  const Json::Value first = orvik::node_cache_pull_history_page(kMine, "", 15000);
  ASSERT_EQ(first["entries"].size(), 64u) << orvik::encode(first);
  EXPECT_EQ(first["complete"], false);
  // The cursor has the length of a SHA-256 key in hex.
  EXPECT_EQ(first["next_cursor"].asString().size(), 64u);
  const Json::Value& entry = first["entries"][0];
  EXPECT_EQ(entry.size(), 7u);
  EXPECT_EQ(entry["domain"], "cache");
  EXPECT_EQ(entry["operation"], "cloud-pull");
  EXPECT_EQ(entry["origin"], "client-cache-history");
  EXPECT_EQ(entry["request_ref"], kNode + "/" + kRoot + "/cache/" + entry["request_id"].asString());
  // Records come in the order of their hashed keys, so the first may be any of the 65. Its number
  // is read back from the id: "id-12" gives 12, which is even, was written with attempted false
  // and so must be "unsubmitted"; an odd one must be "unknown".
  const std::string id = entry["request_id"].asString();
  const int n = std::stoi(id.substr(3));
  EXPECT_EQ(entry["state"], n % 2 ? "unknown" : "unsubmitted");
  const Json::Value second = orvik::node_cache_pull_history_page(kMine, first["next_cursor"].asString(), 15000);
  EXPECT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["complete"], true);
  EXPECT_EQ(second["next_cursor"], "");
}

TEST_F(CacheHistory, AnotherAccountsRecordsAreCountedButNotShown) {
  // 201 records at 64 examined per page make 64 + 64 + 64 + 9, hence four pages, although only one
  // record belongs to the user.
  write(kOther, 200, "other-");
  write(kMine, 1);
  std::string cursor;
  int pages = 0, empty_incomplete = 0;
  Json::Value mine(Json::arrayValue);
  for (;;) {
    const Json::Value page = orvik::node_cache_pull_history_page(kMine, cursor, 15000);
    ++pages;
    for (const Json::Value& e : page["entries"]) mine.append(e);
    // The user's one record can fill only one of the three full pages, so an empty page that still
    // continues must turn up; a caller may not take an empty page for the end.
    if (page["entries"].empty() && page["complete"] == false) ++empty_incomplete;
    if (page["complete"] == true) break;
    cursor = page["next_cursor"].asString();
  }
  EXPECT_EQ(pages, 4);
  EXPECT_GE(empty_incomplete, 1);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["request_id"], "id-0");
}

TEST_F(CacheHistory, StrayEntriesAndBadArgumentsAreRefused) {
  write(kMine, 2);
  const std::string metadata = "NODE_CLIENT_HISTORY_INVALID Preserve invalid cache task metadata";
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a text file", [&] { std::ofstream(dir() / "notes.txt") << "x"; }, metadata},
      {"a record of 8193 bytes", [&] { std::ofstream(dir() / (std::string(64, 'f') + ".json")) << std::string(8193, ' '); },
       metadata},
      {"a subdirectory", [&] { fs::create_directory(dir() / "sub"); },
       "NODE_CLIENT_HISTORY_INVALID Preserve unexpected cache history"},
      {"a record under another key",
       [&] {
         // Whichever record the iterator gives first will do, since the copy is a valid record
         // whose content no longer hashes to its file name.
         const fs::path from = fs::directory_iterator(dir())->path();
         fs::copy_file(from, dir() / (std::string(64, '0') + ".json"));
       },
       "NODE_CLIENT_HISTORY_INVALID Cache filename differs from its original owner/request"},
  };
  for (const Row& row : rows) {
    // Starts each row afresh, as the stray entry of one row would otherwise cause the refusal seen
    // in the next.
    fs::remove_all(dir());
    write(kMine, 2);
    row.make();
    EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(kMine, "", 15000); }), row.expected) << row.name;
  }
  fs::remove_all(dir());
  write(kMine, 2);
  // What a save leaves while it runs, a lock and a temporary, is passed over: the page still lists
  // just the two records.
  std::ofstream(dir() / (std::string(64, 'e') + ".lock")) << "";
  std::ofstream(dir() / ".orvik-0123456789abcdef0123456789abcdef.tmp") << "partial";
  EXPECT_EQ(orvik::node_cache_pull_history_page(kMine, "", 15000)["entries"].size(), 2u);
  const std::string bounded = "INVALID_ARGUMENT Use a bounded cache task page cursor";
  // Right length, but keys are lowercase hex. The next two calls step just outside the accepted
  // timeouts, at 15001 and 0.
  EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(kMine, std::string(64, 'A'), 15000); }), bounded);
  EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(kMine, "", 15001); }), bounded);
  EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(kMine, "", 0); }), bounded);
  EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(object({{"app_id", "a b"}, {"owner_id", "o"}}), "", 1); }),
            "NODE_AUTHORITY_CHANGED Use the normal cache owner");
  // The last two messages have the same text as those of `exact` in client.cpp, which tests for an
  // object before it compares member names; the timeout of 1 is in range, so the owner is what
  // fails.
  EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(object({{"app_id", "a"}}), "", 1); }),
            "NODE_CLIENT_HISTORY_INVALID Original image client fields differ");
  EXPECT_EQ(failure([] { orvik::node_cache_pull_history_page(Json::Value(), "", 1); }),
            "NODE_CLIENT_HISTORY_INVALID Preserve invalid original image client history");
}

}  // namespace
