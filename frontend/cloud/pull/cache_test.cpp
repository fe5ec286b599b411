// The object cache, complete caches and `cloud cache`, in a private data
// root without the network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/pull_internal.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/image_paths.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;
using orvik_cloud_test::error_of;
using orvik_cloud_test::slurp;
using orvik_cloud_test::spit;

namespace {

// Joins the error code and its message with one space, so a single comparison pins both, as in
// "NOT_FOUND Cache was not found". An action that ends without an error code gives an empty
// string, which is how the tests express success.
std::string outcome(const std::function<void()>& action) {
  const orvik::Error e = error_of(action);
  return e.code.empty() ? "" : e.code + " " + e.what();
}

// Fixture that reaches one data root in two ways: directly through `store`, and through the
// program by `cache`. Both see the same files, so a test can publish through the API, damage a
// file by hand and then read the program's answer.
class CacheTest : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    // This comes first because `base`, which the root path is built from, belongs to the opened
    // home.
    open_home();
    root = base / "root";
    store = std::make_unique<orvik::Store>(root, true);
  }
  void TearDown() override {
    // The store is destroyed before the home is closed, so it does not outlive the directory it
    // works in.
    store.reset();
    close_home();
  }
  // Objects are spread over subdirectories named by the first two digest characters: a digest
  // starting with "ab12" lies at cloud/objects/ab/ab12... under its full name.
  fs::path object_file(const std::string& digest) { return root / "cloud" / "objects" / digest.substr(0, 2) / digest; }
  // Stores `bytes` and answers its {digest, size}.
  Json::Value put(const std::string& bytes) {
    // The digest is computed here, so a store through this helper has a matching identity, and
    // calling it again with the same bytes is also how the tests repair a damaged object. The
    // answer has the shape of one entry in a cache's "objects" list.
    const std::string d = orvik::digest(bytes);
    orvik::cloud_cache_store_object(*store, d, bytes);
    return orvik::object({{"digest", d}, {"size", Json::UInt64(bytes.size())}});
  }
  // Only the version and the object list vary between calls. The cache ID depends on the version
  // but not on the objects, so two calls with the default version name the same cache even when
  // their lists differ.
  Json::Value metadata(const Json::Value& objects, const std::string& version = "ver_" + std::string(32, 'a')) {
    return orvik::object({{"service_id", "localhost"},
                          {"account_subject", "user_1"},
                          {"repository_id", "repo_" + std::string(32, 'b')},
                          {"version_id", version},
                          {"manifest_sha256", std::string(64, 'c')},
                          {"selector", "v1"},
                          {"guest_arch", "x86_64"},
                          {"objects", objects}});
  }
  orvik_cloud_test::ProgramRun cache(std::vector<std::string> words) {
    // The command words go in front and the data root at the end, so {"list"} becomes "cloud cache
    // list --root <root>" and works on the directory that `store` has open.
    words.insert(words.begin(), {"cloud", "cache"});
    words.insert(words.end(), {"--root", root.string()});
    return orvik(words);
  }
  // Gives program errors the same "CODE message" form as `outcome`. A run without an error yields
  // a lone space, because missing members read as empty strings.
  static std::string code_of(const orvik_cloud_test::ProgramRun& run) {
    return run.envelope["error"]["code"].asString() + " " + run.envelope["error"]["message"].asString();
  }

  fs::path root;
  // Held by pointer so that TearDown can destroy it at a chosen moment, before the base class and
  // its home go away.
  std::unique_ptr<orvik::Store> store;
};

}  // namespace

TEST_F(CacheTest, ObjectIdentityIsCheckedBeforeAnythingIsCreated) {
  const std::string good(64, 'a');
  const std::string invalid = "INVALID_ARGUMENT Cache object identity is invalid";
  // Each row breaks one rule: a size of zero, a size one byte above the limit of 8388608 (8 MiB),
  // a digest of 63 characters, and a digest of the right length with an uppercase letter.
  const struct {
    std::string digest;
    std::uint64_t size;
  } cases[] = {{good, 0}, {good, 8388609}, {std::string(63, 'a'), 1}, {"A" + std::string(63, 'a'), 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { orvik::cloud_cache_has_object(*store, c.digest, c.size); }), invalid);
    EXPECT_EQ(outcome([&] { orvik::cloud_cache_read_object(*store, c.digest, c.size); }), invalid);
  }
  // A store is judged by its bytes, so it fails with another code than a malformed identity. Empty
  // and oversized content are refused although their digests are right, and "x" is refused because
  // its digest is not the one given.
  const std::string integrity = "OBJECT_INTEGRITY_FAILED Cache object failed size or SHA-256 verification";
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_store_object(*store, orvik::digest(""), ""); }), integrity);
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_store_object(*store, good, "x"); }), integrity);
  const std::string huge(8388609, 'x');
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_store_object(*store, orvik::digest(huge), huge); }), integrity);
  // The refusals above must come before any directory is made, so the root still has no cloud
  // directory.
  EXPECT_FALSE(fs::exists(root / "cloud"));
  // A spent budget stops a store before the lock.
  {
    orvik::ImageOperationScope scope(0);
    // The scope has a budget of zero milliseconds; the pause puts the clock clearly past its
    // deadline before the store is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Only the code is compared, which is the first 15 characters; the message is left open.
    EXPECT_EQ(outcome([&] { put("late"); }).substr(0, 15), "OUTCOME_UNKNOWN");
  }
  EXPECT_FALSE(fs::exists(root / "cloud"));
  // A well-formed identity that was never stored is a plain false, not an error. Unlike the
  // refused calls, this lookup does create the objects directory.
  EXPECT_FALSE(orvik::cloud_cache_has_object(*store, good, 1));
  EXPECT_TRUE(fs::is_directory(root / "cloud" / "objects"));
}

TEST_F(CacheTest, ObjectsAreVerifiedRepairedAndNeverFollowed) {
  const std::string bytes = "object content";
  const Json::Value o = put(bytes);
  const std::string d = o["digest"].asString();
  EXPECT_TRUE(orvik::cloud_cache_has_object(*store, d, bytes.size()));
  EXPECT_EQ(orvik::cloud_cache_read_object(*store, d, bytes.size()), bytes);
  struct stat before {};
  ::stat(object_file(d).c_str(), &before);
  // The pause makes a rewrite visible: if the second store wrote the file again, its modification
  // time would differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put(bytes);
  struct stat after {};
  ::stat(object_file(d).c_str(), &after);
  // Storing intact content again must leave the file alone. The time would reveal a write in
  // place, and the inode number a new file renamed over the old one.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Objects are readable and writable by their owner alone.
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // One byte changed: not valid, unreadable, repaired by a store.
  spit(object_file(d), "Object content");
  // The changed text has the same 14 bytes in length, so the size check passes and only the hash
  // exposes it. The query answers false while the read throws, since a reader has no content to
  // return.
  EXPECT_FALSE(orvik::cloud_cache_has_object(*store, d, bytes.size()));
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_read_object(*store, d, bytes.size()); }),
            "CACHE_CORRUPT A cache object failed its SHA-256 verification");
  put(bytes);
  EXPECT_EQ(slurp(object_file(d)), bytes);
  // One byte short: false without reading.
  spit(object_file(d), bytes.substr(1));
  EXPECT_FALSE(orvik::cloud_cache_has_object(*store, d, bytes.size()));
  put(bytes);

  // A directory or a link at an object's path is unsafe and stays.
  const std::string unsafe = "CACHE_CORRUPT Existing cache object has an unsafe type";
  // Both kinds of entry must raise an error even from the query, which otherwise answers false for
  // damaged content. A store must not replace them either, unlike a regular file with wrong bytes.
  for (const bool link : {false, true}) {
    const std::string other = link ? "linked" : "directory";
    const std::string od = orvik::digest(other);
    fs::create_directories(object_file(od).parent_path());
    if (link) {
      // The link leads to a file with exactly the right content, so the refusal can come only from
      // the type of the entry and not from its bytes.
      spit(base / "elsewhere", other);
      fs::create_symlink(base / "elsewhere", object_file(od));
    } else {
      fs::create_directory(object_file(od));
    }
    EXPECT_EQ(outcome([&] { orvik::cloud_cache_has_object(*store, od, other.size()); }), unsafe);
    EXPECT_EQ(outcome([&] { orvik::cloud_cache_store_object(*store, od, other); }), unsafe);
    // symlink_status looks at the entry itself, so this shows that the link is still there and not
    // merely that its target exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(object_file(od))));
  }

  // Two threads storing different objects both succeed.
  std::thread a([&] { put(std::string(1 << 20, 'a')); });
  // Each thread stores 1 MiB under its own digest through the shared store. An error thrown in
  // either one would end the test program, so reaching the joins already means that both stores
  // succeeded.
  std::thread b([&] { put(std::string(1 << 20, 'b')); });
  a.join();
  b.join();
  EXPECT_TRUE(orvik::cloud_cache_has_object(*store, orvik::digest(std::string(1 << 20, 'b')), 1 << 20));
}

TEST_F(CacheTest, PublicationIsCompleteOrNothing) {
  const Json::Value objects = orvik::array({put("one"), put("two")});
  const Json::Value first = orvik::cloud_cache_publish(*store, metadata(objects));
  // The first publication creates the cache; a repeat with the same metadata below returns the
  // saved one and says so in "replayed".
  EXPECT_FALSE(first["replayed"].asBool());
  EXPECT_EQ(first["namespace"], "private");
  EXPECT_EQ(first["object_count"].asUInt64(), 2u);
  // "one" and "two" have three bytes each, which makes 6.
  EXPECT_EQ(first["stored_bytes"].asUInt64(), 6u);
  const std::string id = first["cache_id"].asString();
  // The ID is derived from the namespace, account and version, joined by newlines, and keeps the
  // first 32 digits of the hash. The same pull therefore finds the same cache without an index.
  EXPECT_EQ(id, "cache_" + orvik::digest("private\nuser_1\nver_" + std::string(32, 'a')).substr(0, 32));
  const Json::Value again = orvik::cloud_cache_publish(*store, metadata(objects));
  EXPECT_TRUE(again["replayed"].asBool());
  // A replay keeps the original creation time, which shows that the record was not written anew.
  EXPECT_EQ(again["created_at"], first["created_at"]);
  EXPECT_EQ(orvik::cloud_cache_load(*store, id)["object_count"].asUInt64(), 2u);

  Json::Value other = metadata(objects);
  // The manifest digest is no part of the ID, so this publication lands on the existing cache. It
  // must be refused rather than overwrite the record or pass as a replay.
  other["manifest_sha256"] = std::string(64, 'd');
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_publish(*store, other); }),
            "CACHE_CONFLICT Deterministic cache identity has different metadata");
  // Publishes metadata with one member changed or added. It uses a version that has no cache yet,
  // so a case fails on the changed member and not on a conflict with the cache above.
  const auto with = [&](const char* member, const Json::Value& value) {
    Json::Value m = metadata(objects, "ver_" + std::string(32, 'e'));
    m[member] = value;
    return outcome([&] { orvik::cloud_cache_publish(*store, m); });
  };
  const std::string identity = "INVALID_ARGUMENT Cache publication identity is invalid";
  EXPECT_EQ(with("namespace", "official"), identity);
  EXPECT_EQ(with("account_subject", "a b"), identity);
  EXPECT_EQ(with("account_subject", std::string(257, 'a')), identity);
  EXPECT_EQ(with("extra", 1), "CACHE_CORRUPT Cache metadata fields do not match schema v1");
  EXPECT_EQ(with("guest_arch", "arm64"), "CACHE_CORRUPT Cache metadata values are invalid");
  EXPECT_EQ(with("objects", Json::Value(Json::arrayValue)), "CACHE_CORRUPT Cache metadata values are invalid");
  // The same digest listed twice is refused even though the object exists and both sizes agree.
  EXPECT_EQ(with("objects", orvik::array({objects[0], objects[0]})), "CACHE_CORRUPT Cache object set is invalid");
  // This entry is well formed, but no object with that digest was stored. A cache may be published
  // only after its objects are in place.
  EXPECT_EQ(with("objects", orvik::array({orvik::object({{"digest", std::string(64, 'f')}, {"size", 3}})})),
            "CACHE_CORRUPT A cache object is missing or has the wrong size");
  // The failed attempts above must leave nothing behind, so the first cache is the one entry in
  // the directory.
  for (const auto& entry : fs::directory_iterator(root / "cloud" / "cache")) {
    EXPECT_EQ(entry.path().filename().string(), id);  // no staging directory left
  }
  // The uppercase letters break the ID format, which is reported apart from a well-formed ID that
  // names no cache.
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_load(*store, "cache_" + std::string(32, 'A')); }),
            "INVALID_ARGUMENT Cache ID is invalid");
  EXPECT_EQ(outcome([&] { orvik::cloud_cache_load(*store, "cache_" + std::string(32, '0')); }),
            "NOT_FOUND Cache was not found");
}

TEST_F(CacheTest, ACacheWithAnObjectOfAnotherSizeIsCorrupt) {
  const Json::Value objects = orvik::array({put("one"), put("two")});
  const std::string id = orvik::cloud_cache_publish(*store, metadata(objects))["cache_id"].asString();
  const fs::path two = object_file(objects[1]["digest"].asString());
  const std::string wrong = "CACHE_CORRUPT A cache object is missing or has the wrong size";
  // The cache records 3 bytes for this object; the files held here have 2, 4 and 0 bytes. Each is
  // a regular file at the right path, so the size alone must give it away.
  for (const std::string& held : {std::string("tw"), std::string("two!"), std::string()}) {
    spit(two, held);
    EXPECT_EQ(outcome([&] { orvik::cloud_cache_load(*store, id); }), wrong) << held;
    // Publishing the same metadata would otherwise be a replay. It has to check the objects first,
    // or it would report a complete cache that cannot be used.
    EXPECT_EQ(outcome([&] { orvik::cloud_cache_publish(*store, metadata(objects)); }), wrong) << held;
    const auto run = cache({"list"});
    // A corrupt cache does not make the listing fail: the command succeeds and the fault appears
    // in that cache's own entry.
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(run.envelope["data"]["caches"].size(), 1u);
    EXPECT_EQ(run.envelope["data"]["caches"][0]["state"], "corrupt") << held;
    // The listing keeps code and message apart, so the first 14 characters, "CACHE_CORRUPT" and
    // the space, are cut from the expected text.
    EXPECT_EQ(run.envelope["data"]["caches"][0]["error"]["message"], wrong.substr(14)) << held;
  }
  // The cache record itself is kept: storing the object again mends it.
  put("two");
  EXPECT_EQ(orvik::cloud_cache_load(*store, id)["object_count"].asUInt64(), 2u);
  EXPECT_TRUE(orvik::cloud_cache_publish(*store, metadata(objects))["replayed"].asBool());
}

TEST_F(CacheTest, ListingShowsCorruptEntriesInIdOrder) {
  // A root that never held a cache lists as empty and is no error.
  EXPECT_EQ(cache({"list"}).envelope["data"], orvik::object({{"caches", Json::Value(Json::arrayValue)}, {"count", 0}}));
  const Json::Value good = orvik::cloud_cache_publish(*store, metadata(orvik::array({put("one")})));
  // The name is a valid cache ID, but the directory is empty, so the entry has no record to load.
  fs::create_directories(root / "cloud" / "cache" / ("cache_" + std::string(32, 'f')));
  fs::create_directories(root / "cloud" / "cache" / (".stage-" + good["cache_id"].asString() + "-x"));
  // The link made from this copy leads to a complete and readable cache, so it can be reported
  // corrupt only because it is a link or carries another ID.
  fs::copy(root / "cloud" / "cache" / good["cache_id"].asString(), base / "copy");
  fs::create_directory_symlink(base / "copy", root / "cloud" / "cache" / ("cache_" + std::string(32, '0')));
  const auto run = cache({"list"});
  ASSERT_EQ(run.status, 0) << run.out;
  const Json::Value& list = run.envelope["data"]["caches"];
  // Plain name order puts the staging directory first, because "." sorts before "c". Then come the
  // ID of zeros, the good cache and the ID of f's, since a hexadecimal ID lies between those two.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["error"]["message"], "Cache directory identity is invalid");
  EXPECT_EQ(list[1]["error"]["message"], "Cache directory identity is invalid");  // the link
  EXPECT_EQ(list[2]["cache_id"], good["cache_id"]);
  EXPECT_EQ(list[2]["object_count"], 1);
  EXPECT_EQ(list[3]["state"], "corrupt");
  // An unknown word and a removal without an ID get the same usage message.
  EXPECT_EQ(code_of(cache({"show"})), "INVALID_ARGUMENT Use cloud cache list or cloud cache remove <cache-id>");
  EXPECT_EQ(code_of(cache({"remove"})), "INVALID_ARGUMENT Use cloud cache list or cloud cache remove <cache-id>");
}

TEST_F(CacheTest, RemovalKeepsSharedObjectsAndReplays) {
  // Both caches list these three objects, and each adds one of its own, so removing the first may
  // release a single object.
  const Json::Value shared = orvik::array({put("s1"), put("s2"), put("s3")});
  Json::Value a_objects = shared, b_objects = shared;
  a_objects.append(put("a-only"));
  b_objects.append(put("b-only"));
  const std::string a = orvik::cloud_cache_publish(*store, metadata(a_objects))["cache_id"].asString();
  const std::string b =
      orvik::cloud_cache_publish(*store, metadata(b_objects, "ver_" + std::string(32, '1')))["cache_id"].asString();
  // A plan reports what a removal would do without doing it: three objects are still needed by the
  // other cache, and "a-only" is the exclusive one with 6 bytes. The real removal below still
  // counts as the first.
  const auto plan = cache({"remove", a, "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_EQ(plan.envelope["data"]["shared_objects"], 3);
  EXPECT_EQ(plan.envelope["data"]["exclusive_objects"], 1);
  EXPECT_EQ(plan.envelope["data"]["exclusive_bytes"], 6);
  const auto removed = cache({"remove", a});
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(removed.envelope["data"],
            orvik::object({{"cache_id", a}, {"state", "completed"}, {"released_bytes", 6}, {"released_objects", 1},
                           {"cleanup_pending", 0}, {"replayed", false}}));
  for (const Json::Value& o : shared) EXPECT_TRUE(fs::exists(object_file(o["digest"].asString())));
  EXPECT_FALSE(fs::exists(object_file(a_objects[3]["digest"].asString())));
  // The cache directory passes through the trash during a removal, and a completed one leaves
  // nothing there.
  EXPECT_FALSE(fs::exists(root / "cloud" / "trash" / a));
  // The cache is gone, so this answer comes from the removal record and repeats the first run's
  // counts instead of failing.
  const auto replay = cache({"remove", a});
  EXPECT_TRUE(replay.envelope["data"]["replayed"].asBool());
  EXPECT_EQ(replay.envelope["data"]["released_objects"], 1);
  // A plan has nothing left to describe, so it reports the finished removal as an error where a
  // plain removal replays it.
  EXPECT_EQ(code_of(cache({"remove", a, "--plan"})), "NOT_FOUND Cache has already been removed");
  ASSERT_EQ(cache({"remove", b}).status, 0);
  // With the second cache gone, no cache lists the shared objects any more, so this removal takes
  // them too.
  for (const Json::Value& o : shared) EXPECT_FALSE(fs::exists(object_file(o["digest"].asString())));
  EXPECT_EQ(code_of(cache({"remove", "cache_" + std::string(31, '0')})), "INVALID_ARGUMENT Cache ID is invalid");
  EXPECT_EQ(code_of(cache({"remove", "cache_" + std::string(32, '0')})), "NOT_FOUND Cache was not found");

  // The version pulled anew after a completed removal is removed afresh.
  const Json::Value renewed = orvik::cloud_cache_publish(*store, metadata(orvik::array({put("s1"), put("a-only")})));
  // The version is the one removed earlier, so the ID is the same although the object list
  // differs. There is no conflict, since the old record went with its cache.
  EXPECT_EQ(renewed["cache_id"], a);
  const auto fresh = cache({"remove", a});
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  // The old completed record must not answer for the new cache, or the new directory would stay.
  // Both objects are exclusive now, because the other cache was removed above.
  EXPECT_FALSE(fresh.envelope["data"]["replayed"].asBool());
  EXPECT_EQ(fresh.envelope["data"]["released_objects"], 2);
  EXPECT_FALSE(fs::exists(root / "cloud" / "cache" / a));
}

TEST_F(CacheTest, InterruptedRemovalsResumeOrStopAsTheirRecordSays) {
  const Json::Value objects = orvik::array({put("x1"), put("x2")});
  const std::string id = orvik::cloud_cache_publish(*store, metadata(objects))["cache_id"].asString();
  const fs::path cache_dir = root / "cloud" / "cache" / id;
  const fs::path trash = root / "cloud" / "trash" / id;
  const fs::path record_path = root / "cloud" / "removals" / (id + ".json");
  // Written by hand in the form a removal leaves before it moves anything: state "prepared",
  // nothing released and both objects pending.
  const Json::Value record =
      orvik::object({{"schema_version", 1}, {"cache_id", id}, {"state", "prepared"}, {"trash_path", trash.string()},
                     {"exclusive", objects}, {"released_bytes", 0}, {"released_objects", 0}, {"cleanup_pending", 2},
                     {"created_at", "2026-12-31T00:00:00Z"}});
  spit(record_path, orvik::encode(record));
  // Both directories present: refused, nothing changed.
  fs::create_directories(trash);
  EXPECT_EQ(code_of(cache({"remove", id})), "CACHE_CORRUPT Cache removal has two live directory copies");
  // The cache and the trash copy cannot both be the live one, so the command stops without
  // choosing between them.
  EXPECT_TRUE(fs::exists(cache_dir / "cache.json"));
  // A link as the record.
  fs::rename(record_path, base / "record.json");
  // The link leads to the valid record, so its content is not what is refused.
  fs::create_symlink(base / "record.json", record_path);
  EXPECT_EQ(code_of(cache({"remove", id})), "CACHE_CORRUPT Cache removal record is unsafe");
  EXPECT_TRUE(fs::is_symlink(record_path));
  // This removes the link and not its target, so the real record can be moved back.
  fs::remove(record_path);
  fs::rename(base / "record.json", record_path);
  // The crash after the rename: the trash present, the cache gone.
  fs::remove(trash);
  fs::rename(cache_dir, trash);
  // An object replaced by a directory stays pending until it is removed by hand.
  fs::remove(object_file(objects[1]["digest"].asString()));
  fs::create_directory(object_file(objects[1]["digest"].asString()));
  // One object that cannot be deleted does not fail the command. It goes on with the other, exits
  // with success and reports one left. "replayed" is true because the run continued a saved
  // record.
  const auto pending = cache({"remove", id});
  ASSERT_EQ(pending.status, 0) << pending.out;
  EXPECT_EQ(pending.envelope["data"]["state"], "cleanup_pending");
  EXPECT_EQ(pending.envelope["data"]["cleanup_pending"], 1);
  EXPECT_TRUE(pending.envelope["data"]["replayed"].asBool());
  fs::remove(object_file(objects[1]["digest"].asString()));
  const auto done = cache({"remove", id});
  EXPECT_EQ(done.envelope["data"]["state"], "completed");
  // Both entries count as released, though the second had no file left to delete.
  EXPECT_EQ(done.envelope["data"]["released_objects"], 2);
  // A record whose trash path belongs to another data root.
  Json::Value moved = orvik::decode(slurp(record_path));
  // The rest of the record stays valid. The path must match this root's own trash, so a record
  // copied from elsewhere cannot direct a removal outside it.
  moved["trash_path"] = "/elsewhere/cloud/trash/" + id;
  spit(record_path, orvik::encode(moved));
  EXPECT_EQ(code_of(cache({"remove", id})), "CACHE_CORRUPT Cache removal record values are invalid");
}

// A cache published while a removal is unfinished keeps the objects it
// lists, though the removal's record named them exclusive.
TEST_F(CacheTest, AnUnfinishedRemovalSparesObjectsOfANewCache) {
  const Json::Value objects = orvik::array({put("y1"), put("y2")});
  const std::string id = orvik::cloud_cache_publish(*store, metadata(objects))["cache_id"].asString();
  // The directory is moved by hand and the record says "removed", which is the state after the
  // move and before any object is deleted.
  const fs::path trash = root / "cloud" / "trash" / id;
  fs::create_directories(trash.parent_path());
  fs::rename(root / "cloud" / "cache" / id, trash);
  spit(root / "cloud" / "removals" / (id + ".json"),
       orvik::encode(orvik::object({{"schema_version", 1}, {"cache_id", id}, {"state", "removed"},
                                    {"trash_path", trash.string()}, {"exclusive", objects}, {"released_bytes", 0},
                                    {"released_objects", 0}, {"cleanup_pending", 2},
                                    {"created_at", "2026-12-31T00:00:00Z"}})));
  // The new cache lists y1 after the removal record named it exclusive, so the list in the record
  // is out of date when the removal resumes.
  orvik::cloud_cache_publish(*store, metadata(orvik::array({objects[0]}), "ver_" + std::string(32, '2')));
  const auto run = cache({"remove", id});
  ASSERT_EQ(run.status, 0) << run.out;
  // Both recorded entries count as handled, but the byte total covers only y2, whose file of 2
  // bytes was deleted.
  EXPECT_EQ(run.envelope["data"]["released_objects"], 2);
  EXPECT_EQ(run.envelope["data"]["released_bytes"], 2);
  EXPECT_TRUE(fs::exists(object_file(objects[0]["digest"].asString())));
  EXPECT_FALSE(fs::exists(object_file(objects[1]["digest"].asString())));
}

// The small rules of the pull code.
TEST(PullHelpers, RequestIdsTimeLeftMemberSetsAndTheClosure) {
  using namespace orvik::pull;
  // The parent ID is cut to 70 characters before the suffix is added, so a long one still ends in
  // its object number.
  EXPECT_EQ(object_request_id(std::string(100, 'r'), 12), std::string(70, 'r') + "-object-12");
  EXPECT_EQ(object_request_id("abc", 3), "abc-object-3");
  // Whole milliseconds left, less only the time that passed meanwhile.
  const auto now = Clock::now();
  const std::int32_t left = remaining(now + std::chrono::milliseconds(2500));
  // Taken after the call and rounded up, so it is never less than the time the call saw pass. If
  // 3.2 ms went by, the bound is 2496.
  const auto passed = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - now).count();
  EXPECT_LE(left, 2500);
  EXPECT_GE(left, 2500 - passed);
  // Ten minutes would be 600000 ms; a single step gets at most 300000.
  EXPECT_EQ(remaining(Clock::now() + std::chrono::minutes(10)), 300000);
  // Half a millisecond rounds down to zero, which counts as a timeout rather than being passed on
  // as a limit of 0.
  EXPECT_EQ(outcome([&] { remaining(Clock::now() + std::chrono::microseconds(500)); }),
            "OUTCOME_UNKNOWN Cloud pull paused at the timeout; repeat the same request ID");
  const Json::Value two = orvik::object({{"a", 1}, {"b", 2}});
  // The order of the names does not matter, but the set must match: a member too many and one too
  // few both fail.
  EXPECT_EQ(outcome([&] { exact(two, {"b", "a"}, "Thing"); }), "");
  EXPECT_EQ(outcome([&] { exact(two, {"a"}, "Thing"); }), "CLOUD_PROTOCOL_ERROR Thing fields do not match protocol v1");
  EXPECT_EQ(outcome([&] { exact(two, {"a", "b", "c"}, "Thing"); }),
            "CLOUD_PROTOCOL_ERROR Thing fields do not match protocol v1");
  EXPECT_EQ(outcome([&] { exact(orvik::array({1}), {"a"}, "Thing"); }), "CLOUD_PROTOCOL_ERROR Thing must be an object");
  // The same check for local files blames the cache and not the protocol.
  EXPECT_EQ(outcome([&] { exact_local(two, {"a"}, "Record"); }), "CACHE_CORRUPT Record fields do not match schema v2");
  std::map<std::string, std::uint64_t> closure;
  // Objects shared by several parts of a package may be added repeatedly; the size has to agree
  // each time.
  add_object(closure, "d", 5);
  add_object(closure, "d", 5);
  EXPECT_EQ(closure.size(), 1u);
  EXPECT_EQ(outcome([&] { add_object(closure, "d", 6); }),
            "PACKAGE_INVALID One package digest declares conflicting sizes");
  // "cloud" in the address stands for the private namespace, while "official" keeps its own name.
  const CloudReference r = parse_reference("cloud://linux-lab:baseline");
  EXPECT_EQ(r.name_space + " " + r.repository + " " + r.selector, "private linux-lab baseline");
  const CloudReference o = parse_reference("official://alpine-linux:latest");
  EXPECT_EQ(o.name_space + " " + o.repository + " " + o.selector, "official alpine-linux latest");
  // The paths are compared after ".." is resolved: the first becomes /tmp/y, directly inside /tmp,
  // and the second /etc/y.
  EXPECT_TRUE(direct_child("/tmp/x/../y", "/tmp"));
  EXPECT_FALSE(direct_child("/tmp/a/../../etc/y", "/tmp"));
}
