// The GUI request journal, driven as windows use it and read back by other
// processes (flock, jq, sha256sum).
#include "frontend/ui/forms/request_journal.h"

#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::native_request_journal::Journal;
using orvik::native_request_journal::local;

namespace {

// The smallest record begin accepts; schema_version and resolved are added by the journal.
Json::Value record(const std::string& id, const std::string& signature) {
  return orvik::object({{"request_id", id}, {"signature", signature}});
}

class JournalTest : public ::testing::Test {
 protected:
  // Must stay declared before base, whose initialiser uses it: members are initialised in the
  // order of declaration.
  Home home;
  // Not created by the fixture, so tests can check that a call left the disk untouched.
  fs::path base = home.base() / "base";
  fs::path file(const std::string& scope) const { return base / "forms" / ("gui-pending-" + scope + ".json"); }
  std::string sha(const fs::path& path) const { return home.tool({"/usr/bin/sha256sum", path.string()}).out; }
};

TEST_F(JournalTest, ScopeRule) {
  // The longest scope allowed; 129 characters follow in the refused list.
  const std::string s128(128, 'a');
  EXPECT_NO_THROW(local(base, s128));
  EXPECT_NO_THROW(local(base, "Az09-_"));
  // The last entry needs its explicit length of 3: without it the string would end at the zero
  // byte and become "a", a valid scope.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                                 std::string("\xc3\xa9"), std::string("a/b"), std::string("a\0b", 3)}) {
    orvik::Error e = error_of([&] { local(base, bad); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << bad;
    EXPECT_STREQ(e.what(), "Invalid native request scope");
    EXPECT_EQ(e.details, Json::Value(Json::objectValue));
  }
  // Neither the accepted nor the refused scopes have created a directory.
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(JournalTest, LifecycleReadByOtherProcesses) {
  Journal j = local(base, "vm-1");
  EXPECT_TRUE(j.pending().isNull());
  EXPECT_FALSE(fs::exists(base / "forms")) << "pending creates nothing";
  j.resolve("nothing");  // no file: no effect
  EXPECT_FALSE(fs::exists(file("vm-1")));

  Json::Value r = record("id-1", "sig");
  // Wrong on purpose, as is resolved below: begin has to store 1 and false instead, while the
  // unknown member extra is kept.
  r["schema_version"] = 7;
  r["resolved"] = true;
  r["extra"] = orvik::array({1, "é"});
  j.begin(r);
  // With -a jq escapes non-ASCII characters and with -c it prints one line, so equality with the
  // raw file also shows that "é" is stored escaped.
  Outcome line = home.tool({"/usr/bin/jq", "-ac", ".", file("vm-1").string()});
  const std::string raw = read_file(file("vm-1"));
  EXPECT_EQ(raw, line.out) << "one compact line and a line feed";
  EXPECT_EQ(home.tool({"/usr/bin/jq", "-r", ".schema_version, .resolved, .extra[1]", file("vm-1").string()}).out,
            "1\nfalse\né\n");
  // The mask drops everything but the permission bits; only the owner may read and write the
  // record.
  EXPECT_EQ(fs::status(file("vm-1")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Same id and signature: replaced. Another id or signature: refused with the pending record.
  j.begin(record("id-1", "sig"));
  // The earlier extra member is gone, so a repeated begin replaces the whole record and does not
  // merge into it.
  EXPECT_EQ(j.pending()["extra"], Json::Value());
  const std::string before = sha(file("vm-1"));
  // A difference in either member alone is enough for a refusal; the error's details carry the
  // request already pending.
  for (const Json::Value& other : {record("id-2", "sig"), record("id-1", "other")}) {
    orvik::Error e = error_of([&] { j.begin(other); });
    EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
    EXPECT_STREQ(e.what(), "Check the original request before another change");
    EXPECT_EQ(e.details["request_id"], "id-1");
  }
  orvik::Error e = error_of([&] { j.resolve("id-2"); });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(e.what(), "Another native request is pending");
  EXPECT_EQ(e.details["signature"], "sig");
  // Three refused calls, two begins and one resolve, have left the file byte for byte the same.
  EXPECT_EQ(sha(file("vm-1")), before);

  // A second handle in this process and the record seen from jq.
  Journal other = local(base, "vm-1");
  // Handles keep no copy of the record: this one sees what j wrote, and j then sees its resolve.
  EXPECT_EQ(other.pending()["request_id"], "id-1");
  other.resolve("id-1");
  EXPECT_TRUE(j.pending().isNull());
  EXPECT_EQ(home.tool({"/usr/bin/jq", "-r", ".resolved", file("vm-1").string()}).out, "true\n");
  j.resolve("anything");  // resolved record: no effect
  EXPECT_EQ(home.tool({"/usr/bin/jq", "-r", ".resolved", file("vm-1").string()}).out, "true\n");
  // A resolved record no longer blocks the scope, so a new id and signature are accepted.
  j.begin(record("id-9", "new"));
  EXPECT_EQ(j.pending()["request_id"], "id-9");
  // Scopes share nothing.
  EXPECT_TRUE(local(base, "vm-2").pending().isNull());
}

// While another holder has the lock, both writers fail at once instead of waiting, and reading
// still works.
TEST_F(JournalTest, BusyLockFailsAtOnceAndChangesNothing) {
  Journal j = local(base, "busy");
  j.begin(record("id-1", "sig"));
  const std::string before = sha(file("busy"));
  {
    // Lives only in this inner block; leaving it frees the lock, so the resolve after the block
    // can succeed.
    FlockHolder holder(base / "forms" / "gui-pending-busy.lock");
    ASSERT_TRUE(holder.held());
    // Both calls would be accepted without the holder, as they name the pending id and signature,
    // so the lock is the only reason to fail.
    for (const std::function<void()>& op : std::vector<std::function<void()>>{
             [&] { j.begin(record("id-1", "sig")); }, [&] { j.resolve("id-1"); }}) {
      orvik::Error e = error_of(op);
      EXPECT_EQ(e.code, "OPERATION_BUSY");
      EXPECT_STREQ(e.what(), "Another operation holds this instance lock");
    }
    EXPECT_EQ(j.pending()["request_id"], "id-1") << "pending reads without the lock";
    EXPECT_EQ(sha(file("busy")), before);
  }
  j.resolve("id-1");
  EXPECT_TRUE(j.pending().isNull());
  // Resolving marks the record and does not delete its file.
  EXPECT_TRUE(fs::exists(file("busy")));
}

TEST_F(JournalTest, HandEditedRecordsArePreserved) {
  // Each object breaks one rule: another version, resolved as text, no signature, an empty id, a
  // version that is a real number, a version that is a boolean. The last entry is an array, not an
  // object.
  const char* const records[] = {
      R"({"schema_version":2,"request_id":"a","resolved":false,"signature":"s"})",
      R"({"schema_version":1,"request_id":"a","resolved":"false","signature":"s"})",
      R"({"schema_version":1,"request_id":"a","resolved":false})",
      R"({"schema_version":1,"request_id":"","resolved":false,"signature":"s"})",
      R"({"schema_version":1.0,"request_id":"a","resolved":false,"signature":"s"})",
      R"({"schema_version":true,"request_id":"a","resolved":false,"signature":"s"})",
      R"(["schema_version",1])",
  };
  for (const char* text : records) {
    Journal j = local(base, "edited");
    fs::create_directories(base / "forms");
    write_file(file("edited"), std::string(text) + "\n");
    const std::string before = sha(file("edited"));
    // The id and signature are those used in the records, so the refusal comes from the validity
    // check and not from a mismatch. Even begin must not overwrite such a file.
    for (const std::function<void()>& op : std::vector<std::function<void()>>{
             [&] { j.pending(); }, [&] { j.begin(record("a", "s")); }, [&] { j.resolve("a"); }}) {
      orvik::Error e = error_of(op);
      EXPECT_EQ(e.code, "INVALID_STATE") << text;
      EXPECT_STREQ(e.what(), "Native request record is invalid; preserve it for diagnosis");
      EXPECT_EQ(e.details, Json::Value(Json::objectValue));
    }
    EXPECT_EQ(sha(file("edited")), before) << text;
  }
  // A record over 4 MiB fails as reading does and stays.
  const std::string big = "{\"pad\":\"" + std::string(5 << 20, 'x') + "\"}";
  write_file(file("edited"), big);
  for (const std::function<void()>& op : std::vector<std::function<void()>>{
           [&] { local(base, "edited").pending(); }, [&] { local(base, "edited").resolve("a"); }}) {
    orvik::Error e = error_of(op);
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    EXPECT_STREQ(e.what(), "JSON file exceeds 4 MiB or cannot be sized");
  }
  EXPECT_EQ(fs::file_size(file("edited")), big.size());
  // Text that is not JSON fails as reading does and stays.
  write_file(file("edited"), "{");
  // begin reads the old file before it writes, so unreadable text stops it and is still there
  // afterwards.
  EXPECT_EQ(error_of([&] { local(base, "edited").begin(record("a", "s")); }).code, "INVALID_ARGUMENT");
  EXPECT_EQ(read_file(file("edited")), "{");
}

// begin checks the shape before it takes the lock: no id, no signature, an empty id and a value
// that is not an object are all refused.
TEST_F(JournalTest, RecordsWithoutIdOrSignatureAreRefusedBeforeWriting) {
  Journal j = local(base, "shape");
  for (const Json::Value& bad : {orvik::object({{"signature", "s"}}), orvik::object({{"request_id", "a"}}),
                                 record("", "s"), Json::Value("text")}) {
    EXPECT_EQ(error_of([&] { j.begin(bad); }).code, "INVALID_ARGUMENT");
  }
  // Had one of them been stored, reading it back would fail with INVALID_STATE and block this
  // scope.
  EXPECT_FALSE(fs::exists(file("shape")));
}

}  // namespace
