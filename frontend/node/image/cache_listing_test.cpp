// The user's cache pulls as `orvik request list --source nodes` pages them:
// records written by Python under keys it computes itself, for the owner
// the signed-in account's authority read names, listed through the command
// line page by page with `--cursor` until the listing says it is complete.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;
using orvik::object;
using orvik_cloud_test::ProgramRun;

const std::string kOwner = "owner_listing";
const Json::Value kMine = object({{"app_id", "app_orvik"}, {"owner_id", kOwner}});
const Json::Value kOther = object({{"app_id", "app_orvik"}, {"owner_id", "owner_other"}});
const std::string kNode = "node-" + std::string(32, 'c');
const std::string kRoot = "root-" + std::string(32, 'd');

// Writes `count` records of OWNER into DIR and prints their request ids, one
// a line. Keys are the history's own: SHA-256 of the domain line, the
// owner's canonical JSON and the request id. With ORDER "low" every key
// begins with "0", with "high" none does, so one owner's records can be made
// to sort before another's.
const char* const kWriter = R"(import hashlib, json, os, sys
d, owner, count, order, node, root = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
scope = json.dumps(owner, sort_keys=True, separators=(",", ":"))
os.makedirs(d, mode=0o700, exist_ok=True)
n, written = 0, 0
while written < count:
    rid = owner["owner_id"] + "-" + str(n)
    n += 1
    key = hashlib.sha256(("orvik-client-cache-pull/1\n" + scope + "\n" + rid).encode()).hexdigest()
    if (key[0] == "0") != (order == "low"):
        continue
    record = {"schema_version": 1, "owner": owner, "request_id": rid,
              "body": {"location": {"schema": "orvik-node-image-location/1", "node_id": node, "root_id": root},
                       "source": "cloud://lab:v1", "arch": "x86_64"},
              "attempted": written % 2 == 1, "observed": False, "last_receipt": None}
    path = os.path.join(d, key + ".json")
    with open(path, "w") as f:
        json.dump(record, f, separators=(",", ":"))
    os.chmod(path, 0o600)
    print(rid)
    written += 1
)";

class CacheListing : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The account authority the server answers names this owner.
    control("POST", "/test/nodes/control", object({{"owners", object({{"*", kOwner}})}}));
    ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  }
  fs::path dir() const { return base / "appdata" / "orvik" / "node-control" / "client-cache-pulls"; }

  // The request ids of the `count` records Python wrote for `owner`.
  std::set<std::string> write(const Json::Value& owner, int count, const char* order) {
    const fs::path script = base / "write.py";
    orvik_cloud_test::spit(script, kWriter);
    const std::string line = "/usr/bin/python3 '" + script.string() + "' '" + dir().string() + "' '" +
                             orvik::encode(owner) + "' " + std::to_string(count) + " " + order + " " + kNode + " " +
                             kRoot;
    std::set<std::string> ids;
    FILE* pipe = ::popen(line.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
      std::string id = buffer;
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ids.insert(id);
    }
    EXPECT_TRUE(pipe && ::pclose(pipe) == 0) << line;
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
    return ids;
  }

  // One `request list --source nodes` page; the whole output is its envelope.
  ProgramRun list(const std::string& cursor) {
    std::vector<std::string> args = {"request", "list", "--source", "nodes", "--json"};
    if (!cursor.empty()) args.insert(args.end(), {"--cursor", cursor});
    ProgramRun run = orvik(args);
    try {
      run.envelope = orvik::decode(run.out);
    } catch (const orvik::Error&) {
      run.envelope = Json::Value();
    }
    return run;
  }
};

TEST_F(CacheListing, PagesFollowTheCursorThroughTheCacheHistory) {
  struct Row {
    const char* name;
    int others;  // another account's records, sorting before the user's
    int mine;
    std::vector<unsigned> cache_pages;  // entries on each cache page, in order
  };
  const std::vector<Row> rows = {
      {"65 of the user's", 0, 65, {64, 1}},
      {"64 of another account before one of the user's", 64, 1, {0, 1}},
      {"64 of another account before 65 of the user's", 64, 65, {0, 64, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
    if (row.others) write(kOther, row.others, "low");
    const std::set<std::string> mine = write(kMine, row.mine, row.others ? "high" : "any");
    // A save in progress leaves its lock and the atomic writer's temporary.
    orvik_cloud_test::spit(dir() / (std::string(64, 'e') + ".lock"), "");
    orvik_cloud_test::spit(dir() / ".orvik-0123456789abcdef0123456789abcdef.tmp", "partial");

    // The first page: the machine and settings histories are empty, so it
    // is an empty page that continues with the cache history.
    ProgramRun run = list("");
    ASSERT_EQ(run.envelope["ok"], true) << run.out;
    Json::Value page = run.envelope["data"];
    EXPECT_EQ(page["authority"]["app_id"], "app_orvik") << run.out;
    EXPECT_EQ(page["authority"]["owner_id"], kOwner) << run.out;
    EXPECT_TRUE(page["entries"].empty()) << run.out;
    EXPECT_EQ(page["complete"], false);
    ASSERT_EQ(page["next_cursor"], "cache/") << run.out;

    std::vector<unsigned> sizes;
    std::set<std::string> listed;
    std::string last_key;
    while (page["complete"] != true && sizes.size() <= row.cache_pages.size()) {
      const std::string cursor = page["next_cursor"].asString();
      run = list(cursor);
      ASSERT_EQ(run.envelope["ok"], true) << run.out;
      page = run.envelope["data"];
      ASSERT_TRUE(page["entries"].isArray()) << run.out;
      EXPECT_EQ(page["state_is_current"], false);
      EXPECT_EQ(page["authority"]["owner_id"], kOwner);
      sizes.push_back(page["entries"].size());
      for (const Json::Value& entry : page["entries"]) {
        const std::string id = entry["request_id"].asString();
        EXPECT_TRUE(listed.insert(id).second) << "listed twice: " << id;
        EXPECT_EQ(entry.size(), 7u) << orvik::encode(entry);
        EXPECT_EQ(entry["origin"], "client-cache-history");
        EXPECT_EQ(entry["domain"], "cache");
        EXPECT_EQ(entry["operation"], "cloud-pull");
        EXPECT_EQ(entry["request_ref"], kNode + "/" + kRoot + "/cache/" + id);
        EXPECT_EQ(entry["location"]["root_id"], kRoot);
        EXPECT_TRUE(entry["state"] == "unknown" || entry["state"] == "unsubmitted") << orvik::encode(entry);
      }
      if (page["complete"] == true) {
        EXPECT_EQ(page["next_cursor"], "") << run.out;
      } else {
        // A continuing page names the last key it examined, beyond the last.
        const std::string next = page["next_cursor"].asString();
        ASSERT_EQ(next.size(), 6u + 64u) << run.out;
        EXPECT_EQ(next.substr(0, 6), "cache/");
        EXPECT_GT(next.substr(6), last_key);
        last_key = next.substr(6);
      }
    }
    EXPECT_EQ(sizes, row.cache_pages);
    EXPECT_EQ(listed, mine);
  }
}

TEST_F(CacheListing, AFailedPageIsReportedAsAFailure) {
  // Damaged histories: each fails the page, and the listing writes nothing.
  struct Row {
    const char* name;
    std::function<void()> damage;
    std::string expected;  // code and message
  };
  const auto first_record = [this] {
    for (const auto& e : fs::directory_iterator(dir())) return e.path();
    return fs::path();
  };
  const std::vector<Row> rows = {
      {"a text file", [&] { orvik_cloud_test::spit(dir() / "notes.txt", "x"); },
       "NODE_CLIENT_HISTORY_INVALID Preserve invalid cache task metadata"},
      {"a record that is a link",
       [&] {
         const fs::path record = first_record();
         fs::rename(record, base / "moved.json");
         fs::create_symlink(base / "moved.json", record);
       },
       "NODE_CLIENT_HISTORY_INVALID Preserve unexpected cache history"},
      {"a history directory that is a link",
       [&] {
         fs::rename(dir(), base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", dir());
       },
       "ACCESS_DENIED Original cache history cannot be redirected"},
      {"a record whose flag is no boolean",
       [&] {
         const fs::path record = first_record();
         Json::Value value = orvik::decode(orvik_cloud_test::slurp(record));
         value["attempted"] = "yes";
         orvik_cloud_test::spit(record, orvik::encode(value));
       },
       "NODE_CLIENT_HISTORY_INVALID Original cache request scope differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
    fs::remove_all(base / "elsewhere", ignored);
    fs::remove(base / "moved.json", ignored);
    write(kMine, 2, "any");
    row.damage();
    const std::string before = orvik_cloud_test::folder_sha256(base / "appdata");
    const ProgramRun damaged = list("cache/");
    EXPECT_NE(damaged.status, 0) << damaged.out;
    EXPECT_EQ(damaged.envelope["ok"], false) << damaged.out;
    EXPECT_EQ(damaged.envelope["error"]["code"].asString() + " " + damaged.envelope["error"]["message"].asString(),
              row.expected)
        << damaged.out;
    EXPECT_EQ(orvik_cloud_test::folder_sha256(base / "appdata"), before);
  }
  std::error_code ignored;
  fs::remove_all(dir(), ignored);
  write(kMine, 2, "any");

  // A cursor that belongs to no source, and a cache cursor that is no key.
  for (const std::string& cursor : {std::string("cache"), std::string("cache/") + std::string(64, 'A')}) {
    const ProgramRun refused = list(cursor);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_EQ(refused.envelope["error"]["code"], "INVALID_ARGUMENT") << cursor << " " << refused.out;
  }
  const ProgramRun listed = list("cache/");
  ASSERT_EQ(listed.envelope["ok"], true) << listed.out;
  EXPECT_EQ(listed.envelope["data"]["entries"].size(), 2u);
  EXPECT_EQ(listed.envelope["data"]["complete"], true);

  // Signed out, no account names the owner: nothing is listed.
  const ProgramRun out = orvik({"logout", "--json"});
  ASSERT_EQ(out.status, 0) << out.out;
  const ProgramRun signed_out = list("cache/");
  EXPECT_NE(signed_out.status, 0) << signed_out.out;
  EXPECT_EQ(signed_out.envelope["ok"], false) << signed_out.out;
  EXPECT_EQ(signed_out.envelope["error"]["code"], "LOGIN_REQUIRED") << signed_out.out;
  EXPECT_TRUE(signed_out.envelope["data"].isNull()) << signed_out.out;
}

TEST_F(CacheListing, AHistoryOfMoreThan4096RecordsIsRefused) {
  write(kMine, 4096, "any");
  const ProgramRun full = list("cache/");
  ASSERT_EQ(full.envelope["ok"], true) << full.out.substr(0, 2000);
  EXPECT_EQ(full.envelope["data"]["entries"].size(), 64u);
  EXPECT_EQ(full.envelope["data"]["complete"], false);
  write(kMine, 4097, "any");
  const ProgramRun over = list("cache/");
  EXPECT_NE(over.status, 0) << over.out.substr(0, 2000);
  EXPECT_EQ(over.envelope["error"]["code"], "NODE_CLIENT_HISTORY_FULL") << over.out.substr(0, 2000);
  EXPECT_EQ(over.envelope["error"]["message"], "Cache task listing reached its bounded capacity");
}

}  // namespace
