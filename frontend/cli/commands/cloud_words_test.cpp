// The cloud words as a user types them, against the loopback cloud test
// server, signed in through the session library first.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "frontend/cli/commands/commands.h"
#include "frontend/cli/router.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/ids.h"

namespace {

using orvik::object;
using orvik_cloud_test::ProgramRun;

// Repeats one character 32 times. The callers pass letters from a to d, which are hex digits, so
// an ID built this way has a prefix and 32 hex digits and differs from the others at a glance.
std::string hex32(char c) { return std::string(32, c); }
const std::string kVersion = "ver_" + hex32('a');
const std::string kRepository = "repo_" + hex32('b');
const std::string kTask = "task_" + hex32('c');

// Builds a catalog entry with just these five members. The catalog tests start from it and change
// one thing at a time, so a refusal can be traced to that change.
Json::Value item(const std::string& slug, Json::Value arches) {
  return object({{"system_slug", slug}, {"display_name", "Name " + slug}, {"summary", "About " + slug},
                 {"architectures", std::move(arches)}, {"updated_at", "2026-01-01T00:00:00Z"}});
}
Json::Value list_of(std::initializer_list<const char*> names) {
  Json::Value out(Json::arrayValue);
  for (const char* name : names) out.append(name);
  return out;
}
// A scripted success envelope with `data`.
Json::Value answer(const Json::Value& data, int hold_ms = 0) {
  // The body is encoded to text here, so the script carries the reply as a string inside the outer
  // object. hold_ms delays the reply; the time-out tests set it above the command's own --timeout.
  return object({{"status", 200},
                 {"headers", object({{"Content-Type", "application/json"}})},
                 {"hold_ms", hold_ms},
                 {"body", orvik::encode(object({{"schema_version", 1}, {"ok", true}, {"request_id", "$REQUEST_ID"},
                                                {"observed_at", "2026-01-01T00:00:00Z"},
                                                {"operation_state", "completed"}, {"data", data},
                                                {"error", Json::Value()}}))}});
}
// Wraps a single value in an array, the form in which the tests give both scripted answers and
// held objects, even when there is one.
Json::Value one(const Json::Value& value) {
  Json::Value out(Json::arrayValue);
  out.append(value);
  return out;
}

class CloudWords : public orvik_cloud_test::CloudTest {
 protected:
  // The base fixture is set up before the sign-in and before base is read. root is only a path at
  // this point; nothing in this method creates the directory.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    root = (base / "root").string();
  }
  // The arguments are taken by value because the common options are appended to them. They come
  // last, so a line ending in an option that wants a value would meet --root next.
  ProgramRun run(std::vector<std::string> args) {
    args.insert(args.end(), {"--root", root, "--json"});
    return orvik(args);
  }
  // When the envelope's error is null, const indexing gives null again and asString gives empty
  // text. A run without an error therefore fails a comparison with an expected code instead of
  // throwing.
  std::string code_of(const ProgramRun& r) { return r.envelope["error"]["code"].asString(); }
  std::string message_of(const ProgramRun& r) { return r.envelope["error"]["message"].asString(); }
  void hold(const Json::Value& holdings) { control("POST", "/test/holdings", holdings); }
  Json::Value holdings() { return control("GET", "/test/holdings"); }
  // Puts one active version at the given revision on the server. Commands that change it must name
  // that revision, so the tests that seed 3 pass --revision 3 first.
  void seed_version(int revision) {
    hold(object({{"versions", one(object({{"id", kVersion}, {"repository_id", kRepository},
                                          {"revision", revision}, {"state", "active"}}))}}));
  }
  // Only computes the path: the request ID is the file name. Tests use it to read the record a
  // command left, to check that none exists, and to plant a damaged one.
  std::filesystem::path record_file(const std::string& request_id) {
    return std::filesystem::path(root) / "cloud" / "version-requests" / (request_id + ".json");
  }
  std::string root;
};

TEST_F(CloudWords, AccountIsReturnedWholeAndCheckedMemberByMember) {
  ProgramRun r = run({"cloud", "account"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["account"].size(), 8u);
  EXPECT_EQ(r.envelope["data"]["account"]["plan_id"], "plan_free");

  // The bad variants are copied from the good account now, because the loop below assigns r again.
  // Each breaks one rule: a ninth member, a zero limit, or a number sent as text. The loop adds an
  // array in place of the object.
  Json::Value ninth = r.envelope["data"]["account"];
  ninth["extra"] = 1;
  Json::Value zero = r.envelope["data"]["account"];
  zero["max_concurrent_transfers"] = 0;
  Json::Value text_quota = r.envelope["data"]["account"];
  text_quota["quota_bytes"] = "1";
  for (const Json::Value& bad : {ninth, zero, text_quota, Json::Value(Json::arrayValue)}) {
    // The bad account travels in a well-formed success envelope, so the refusal comes from the
    // check of the account itself and not from the check of the envelope.
    script("GET", "/api/v1/me", one(answer(bad)));
    r = run({"cloud", "account"});
    EXPECT_EQ(code_of(r), "CLOUD_PROTOCOL_ERROR") << r.out;
    EXPECT_EQ(message_of(r), "Cloud account response is invalid");
  }
  r = run({"cloud", "account", "extra"});
  EXPECT_EQ(message_of(r), "Use cloud account");
  r = run({"cloud", "account", "--arch", "x86_64"});
  EXPECT_EQ(message_of(r), "Cloud account status does not accept --arch");
  r = run({"cloud", "bogus"});
  EXPECT_EQ(code_of(r), "INVALID_ARGUMENT");
}

TEST_F(CloudWords, CatalogPagesAreJoinedInOrderAndFiltered) {
  Json::Value items(Json::arrayValue);
  for (int i = 0; i < 5; ++i) items.append(item("sys-" + std::to_string(i), list_of({"x86_64", "aarch64"})));
  items.append(item("old-one", list_of({"i386"})));
  // Six entries at two to a page make three pages, which is why three requests are expected in the
  // log and why index 5 must be the last entry, old-one.
  hold(object({{"catalog", items}, {"page_size", 2}}));
  ProgramRun r = run({"cloud", "catalog", "--request-id", "cat-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["count"], 6);
  EXPECT_EQ(r.envelope["data"]["systems"][5]["system_slug"], "old-one");
  // jsoncpp also reads a missing member as null, so this holds whether the filter is written as
  // null or left out.
  EXPECT_TRUE(r.envelope["data"]["architecture_filter"].isNull());

  Json::Value ids = log("/api/v1/catalog");
  ASSERT_EQ(ids.size(), 3u);
  std::vector<std::string> first;
  // Each page request carries its own ID of 40 hex digits behind a fixed prefix. The user's cat-1
  // is not sent as it stands.
  for (const auto& e : ids) {
    first.push_back(e["headers"]["X-Request-ID"].asString());
    EXPECT_TRUE(std::regex_match(first.back(), std::regex("cloud-[0-9a-f]{40}"))) << first.back();
  }
  EXPECT_NE(first[0], first[1]);
  // The log is emptied so that indexes 0 to 2 mean the requests of the next run. Repeating the
  // command with cat-1 must give the same three IDs in the same order, so they can't be random.
  reset_log();
  run({"cloud", "catalog", "--request-id", "cat-1"});
  ids = log("/api/v1/catalog");
  ASSERT_EQ(ids.size(), 3u);
  // The index is cast because jsoncpp overloads the operator for int and for its unsigned index
  // type, and a size_t would be ambiguous between them.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ids[int(i)]["headers"]["X-Request-ID"].asString(), first[i]);
  reset_log();
  run({"cloud", "catalog", "--request-id", "cat-2"});
  EXPECT_NE(log("/api/v1/catalog")[0]["headers"]["X-Request-ID"].asString(), first[0]);

  // Five of the six entries list x86_64 and old-one lists only i386, so the filter leaves 5. The
  // count is taken after filtering.
  r = run({"cloud", "catalog", "--arch", "x86_64"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["count"], 5);
  EXPECT_EQ(r.envelope["data"]["architecture_filter"], "x86_64");

  reset_log();
  // An unknown architecture is refused before the network is used: the log is empty even for the
  // prefix that the API paths share.
  r = run({"cloud", "catalog", "--arch", "sparc"});
  EXPECT_EQ(message_of(r), "Official catalog architecture must be x86_64 or aarch64");
  EXPECT_EQ(log("/api/v1/").size(), 0u);
}

TEST_F(CloudWords, CatalogItemsAreTestedEvenWhenFilteredOut) {
  struct Case {
    Json::Value item;
    const char* message;
  };
  // Most of the broken entries list only i386, which the x86_64 filter below would drop. They must
  // still be refused, so the checks have to run before the filter.
  Json::Value long_name = item("ok", list_of({"i386"}));
  long_name["display_name"] = std::string(513, 'n');
  Json::Value ninth = item("ok", list_of({"i386"}));
  ninth["more"] = true;
  // An empty architecture list has a message of its own, while a duplicate and an unknown name
  // share one. The last two rows break the slug rule with a trailing hyphen and with a capital
  // letter.
  const Case cases[] = {
      {item("ok", list_of({"x86_64", "x86_64"})), "Official catalog architectures are invalid"},
      {item("ok", list_of({"sparc"})), "Official catalog architectures are invalid"},
      {item("ok", Json::Value(Json::arrayValue)), "Official catalog architectures are empty"},
      {long_name, "Official catalog item is invalid"},
      {ninth, "Official catalog item is invalid"},
      {item("ends-", list_of({"i386"})), "Official catalog item is invalid"},
      {item("Upper", list_of({"i386"})), "Official catalog item is invalid"},
  };
  for (const Case& c : cases) {
    hold(object({{"catalog", one(c.item)}}));
    const ProgramRun r = run({"cloud", "catalog", "--arch", "x86_64"});
    EXPECT_EQ(code_of(r), "CLOUD_PROTOCOL_ERROR") << orvik::encode(c.item);
    EXPECT_EQ(message_of(r), c.message) << orvik::encode(c.item);
  }
  // A slug sent as the number 42 is accepted, so the slug check does not insist on a JSON string.
  // Tightening it to strings would break this run.
  Json::Value numeric = item("x", list_of({"x86_64"}));
  numeric["system_slug"] = 42;
  hold(object({{"catalog", one(numeric)}}));
  EXPECT_EQ(run({"cloud", "catalog"}).status, 0);
}

TEST_F(CloudWords, PageCursorRules) {
  struct Case {
    Json::Value cursor;  // the second page's next_cursor; absent when null-of-object
    // Separates a next_cursor left out from one that is present and null, since Json::Value()
    // alone could not tell them apart. Both must end the listing.
    bool absent;
    const char* message;  // "" when the listing ends normally
  };
  // Null, missing and empty cursors end the listing. A repeated cursor must be an error, because
  // following c1 to c1 would ask for the same page without end. The remaining rows break the rules
  // on length, characters and type.
  const Case cases[] = {
      {Json::Value(), false, ""},
      {Json::Value(), true, ""},
      {"", false, ""},
      {"c1", false, "Cloud page cursor is invalid"},  // repeats the cursor that produced it
      {std::string(257, 'a'), false, "Cloud page cursor is invalid"},
      {"a+b", false, "Cloud page cursor is invalid"},
      {"a/b", false, "Cloud page cursor is invalid"},
      {7, false, "Cloud page cursor is invalid"},
  };
  for (const Case& c : cases) {
    Json::Value last = object({{"repositories", one(object({{"id", "r2"}}))}});
    if (!c.absent) last["next_cursor"] = c.cursor;
    Json::Value answers(Json::arrayValue);
    answers.append(answer(object({{"repositories", one(object({{"id", "r1"}}))}, {"next_cursor", "c1"}})));
    answers.append(answer(last));
    // Two answers are scripted, one for each page. The first always hands out c1, so the cursor
    // under test is the one that arrives with r2; a normal end therefore counts 2.
    script("GET", "/api/v1/repositories", answers);
    const ProgramRun r = run({"cloud", "list"});
    if (*c.message) {
      EXPECT_EQ(message_of(r), c.message) << orvik::encode(c.cursor);
      // A bad cursor on the second page must also discard r1 from the first page. isObject is
      // asked first because jsoncpp accepts isMember only on an object or null.
      EXPECT_FALSE(r.envelope["data"].isObject() && r.envelope["data"].isMember("repositories"));
    } else {
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.envelope["data"]["count"], 2);
    }
  }
  // The cursor reaches the next page's path verbatim.
  Json::Value paths = log("/api/v1/repositories");
  // The log has not been reset since the first case, so entry 1 is that case's second page,
  // requested with the c1 its first page gave.
  EXPECT_EQ(paths[1]["path"], "/api/v1/repositories?limit=200&cursor=c1");
}

TEST_F(CloudWords, TaskListCursorRuleDiffers) {
  struct Case {
    Json::Value cursor;
    const char* message;
  };
  // The number 7 ends a task listing quietly, whereas the repository listing refuses it as an
  // invalid cursor. A repeated cursor and a character such as + are refused in both, with
  // different wording, so the two checks can't simply be merged.
  const Case cases[] = {{7, ""}, {Json::Value(), ""}, {"", ""}, {"c1", "Cloud task cursor is invalid"},
                        {"a+b", "Cloud task cursor is invalid"}};
  for (const Case& c : cases) {
    Json::Value answers(Json::arrayValue);
    answers.append(answer(object({{"tasks", one(object({{"id", "t1"}}))}, {"next_cursor", "c1"}})));
    answers.append(answer(object({{"tasks", one(object({{"id", "t2"}}))}, {"next_cursor", c.cursor}})));
    script("GET", "/api/v1/tasks", answers);
    const ProgramRun r = run({"cloud", "task", "list", "--request-id", "tl-1"});
    if (*c.message) {
      EXPECT_EQ(message_of(r), c.message) << orvik::encode(c.cursor);
    } else {
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.envelope["data"]["count"], 2);
    }
  }
  // Task requests derive their IDs in the same 40-digit form as the catalog, but behind the prefix
  // task- instead of cloud-.
  const std::string id = log("/api/v1/tasks")[0]["headers"]["X-Request-ID"].asString();
  EXPECT_TRUE(std::regex_match(id, std::regex("task-[0-9a-f]{40}"))) << id;
  EXPECT_EQ(message_of(run({"cloud", "task", "list", "--plan"})), "Cloud task does not accept --plan");
  // The option is checked before the word: even an unknown task word with stray arguments gets the
  // complaint about --plan. Swapping the two checks would change this message.
  EXPECT_EQ(message_of(run({"cloud", "task", "bogus", "x", "y", "--plan"})), "Cloud task does not accept --plan");
  EXPECT_EQ(message_of(run({"cloud", "task", "show", "task_X"})), "Cloud task ID is invalid");
}

TEST_F(CloudWords, RepositoryCreationReplaysAfterALostAnswer) {
  // The first answer is lost, so the command fails without knowing whether the repository was
  // made. Running it again with the same request ID must succeed and leave one repository, not
  // two.
  script("POST", "/api/v1/repositories", one(object({{"lose_answer", true}})));
  ProgramRun r = run({"cloud", "repository", "create", "demo", "--display-name", "Demo", "--request-id", "rc-1"});
  EXPECT_NE(r.status, 0);
  r = run({"cloud", "repository", "create", "demo", "--display-name", "Demo", "--request-id", "rc-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["slug"], "demo");
  EXPECT_EQ(holdings()["repositories"].size(), 1u);
  r = run({"cloud", "list"});
  EXPECT_EQ(r.envelope["data"]["count"], 1);

  reset_log();
  // The rows break the rule in turn: a capital and a punctuation mark, a slug of 64 characters, a
  // leading hyphen, and an empty display name. None of them may reach the server, which the empty
  // log confirms.
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"cloud", "repository", "create", "Demo!", "--display-name", "Demo"},
        {"cloud", "repository", "create", std::string(64, 'a'), "--display-name", "Demo"},
        {"cloud", "repository", "create", "-demo", "--display-name", "Demo"},
        {"cloud", "repository", "create", "demo", "--display-name", ""}}) {
    EXPECT_EQ(message_of(run(line)), "Repository slug or display name is invalid") << line[3];
  }
  EXPECT_EQ(log("/api/v1/").size(), 0u);
  // A display name of 512 characters is still accepted, which guards the upper end of the range
  // against being cut too short.
  r = run({"cloud", "repository", "create", "demo2", "--display-name", std::string(512, 'd')});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(CloudWords, VersionsAndTrashList) {
  seed_version(3);
  ProgramRun r = run({"cloud", "versions", kRepository});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["count"], 1);
  EXPECT_EQ(r.envelope["data"]["repository_id"], kRepository);
  // The ID becomes part of the request path, as in /api/v1/repositories/ID/versions, so one with
  // dots and a slash must be refused.
  EXPECT_EQ(message_of(run({"cloud", "versions", "repo_../x"})), "Cloud repository ID is invalid");
  // The seeded version is active, so it shows up under its repository but not in the trash.
  r = run({"cloud", "trash"});
  EXPECT_EQ(r.envelope["data"]["count"], 0);
}

TEST_F(CloudWords, DeleteKeepsItsRecordAndReplaysTheStoredResult) {
  seed_version(3);
  // With --plan the command reports what it would do and changes nothing. It writes no request
  // record either, so d-1 is still free for the real deletion that follows.
  ProgramRun r = run({"cloud", "version", "delete", kVersion, "--revision", "3", "--plan", "--request-id", "d-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["changed"], false);
  EXPECT_TRUE(std::regex_match(r.envelope["data"]["plan"]["id"].asString(), std::regex("release_[0-9a-f]{32}")));
  EXPECT_FALSE(std::filesystem::exists(record_file("d-1")));

  r = run({"cloud", "version", "delete", kVersion, "--revision", "3", "--request-id", "d-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["state"], "trash");
  const Json::Value record = orvik::read_json(record_file("d-1"));
  EXPECT_EQ(record["state"], "completed");
  // The record is readable and writable by its owner alone, and its folder is open to the owner
  // alone. The mask 0777 drops the file type bits that st_mode also holds.
  struct stat st {};
  ASSERT_EQ(::stat(record_file("d-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(record_file("d-1").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same command again is answered from the completed record: no API request is logged, and
  // the server still counts one change.
  reset_log();
  r = run({"cloud", "version", "delete", kVersion, "--revision", "3", "--request-id", "d-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(log("/api/v1/").size(), 0u);
  EXPECT_EQ(holdings()["changes"].size(), 1u);
  // The request ID is bound to the operation, version and revision it was first used with. d-1
  // with revision 4 instead of 3 is therefore a conflict and not a second deletion.
  r = run({"cloud", "version", "delete", kVersion, "--revision", "4", "--request-id", "d-1"});
  EXPECT_EQ(code_of(r), "REQUEST_CONFLICT");
  EXPECT_EQ(run({"cloud", "trash"}).envelope["data"]["count"], 1);

  // The deletion raised the revision from 3 to 4, so the restore has to name 4.
  r = run({"cloud", "version", "restore", kVersion, "--revision", "4"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(message_of(run({"cloud", "version", "restore", kVersion, "--revision", "5", "--plan"})),
            "Cloud version restore does not accept --plan");
  // Revisions start at 1 here; zero is refused together with bad version IDs under one message.
  EXPECT_EQ(message_of(run({"cloud", "version", "delete", kVersion, "--revision", "0"})),
            "Cloud version ID or revision is invalid");
}

// The executable started with its output thrown away; returns its PID.
pid_t spawn(std::vector<std::string> args) {
  // execv does not search PATH, so without ORVIK_EXE the bare name is looked up in the current
  // directory.
  const char* exe = std::getenv("ORVIK_EXE");
  args.insert(args.begin(), exe ? exe : "orvik");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // execv wants a list of mutable C strings closed by a null pointer. The pointers refer into
    // args, which must stay unchanged until the call.
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    // Reached only when execv fails. _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers; 127 is the shell's usual status for a command that
    // could not be run.
    _exit(127);
  }
  // The caller owns the child and has to reap it with waitpid.
  return pid;
}

TEST_F(CloudWords, AKilledDeleteLeavesThePreparedRecord) {
  seed_version(3);
  // The answer is held for 20 seconds, which leaves time to inspect the record and kill the
  // command while its change is still unanswered.
  script("POST", "/api/v1/versions/" + kVersion + "/delete", one(answer(object({{"state", "trash"}}), 20000)));
  const pid_t pid = spawn({"cloud", "version", "delete", kVersion, "--revision", "3", "--request-id", "k-1",
                           "--root", root, "--json"});
  ASSERT_GT(pid, 0);
  // The change is held at the server: the record was written before it was sent.
  while (log("/api/v1/versions/" + kVersion + "/delete").size() == 0) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child is running. Any other result means that it
    // ended early, and the assertion then stops a loop that would otherwise wait for a request
    // that can't come.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the command ended before its change was sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The state and the plan must be on disk before the change is sent. That saved plan, made for
  // revision 3, is what lets a later run carry on after the process dies.
  const Json::Value record = orvik::read_json(record_file("k-1"));
  EXPECT_EQ(record["state"], "prepared");
  EXPECT_EQ(record["plan"]["version_revision"], 3);
  // A second command with the same request id finds the lock held.
  const ProgramRun busy = run({"cloud", "version", "delete", kVersion, "--revision", "3", "--request-id", "k-1"});
  EXPECT_EQ(code_of(busy), "OPERATION_BUSY");
  ::kill(pid, SIGKILL);
  // Waiting for the child makes sure it is gone before the record is read again. SIGKILL can't be
  // caught, so the command had no chance to tidy up.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(orvik::read_json(record_file("k-1"))["state"], "prepared");
  // The next run continues from the saved plan and completes.
  const ProgramRun again = run({"cloud", "version", "delete", kVersion, "--revision", "3", "--request-id", "k-1"});
  // Success here also shows that the lock does not outlive its holder; otherwise this run would
  // end in OPERATION_BUSY like the one before.
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(orvik::read_json(record_file("k-1"))["state"], "completed");
}

TEST_F(CloudWords, PurgeNeedsConfirmationAndMatchingPlan) {
  seed_version(3);
  // Without --confirm the purge is refused, but the error carries the plan in its details, so the
  // user can see what would be removed for good.
  ProgramRun r = run({"cloud", "version", "purge", kVersion, "--revision", "3"});
  EXPECT_EQ(code_of(r), "PERMANENT_CONFIRMATION_REQUIRED");
  EXPECT_EQ(r.envelope["error"]["details"]["plan"]["mode"], "permanent");
  // The confirmation word is compared exactly: a capital P is not enough.
  r = run({"cloud", "version", "purge", kVersion, "--revision", "3", "--confirm", "Permanent"});
  EXPECT_EQ(code_of(r), "PERMANENT_CONFIRMATION_REQUIRED");

  // This plan agrees with the request in version and mode but names revision 4 where 3 was asked
  // for. The command has to compare the plan with its own request and stop before it sends any
  // change.
  Json::Value wrong = object({{"plan", object({{"id", "release_" + hex32('d')}, {"version_id", kVersion},
                                              {"mode", "permanent"}, {"version_revision", 4}})}});
  script("POST", "/api/v1/versions/" + kVersion + "/deletion-plan", one(answer(wrong)));
  r = run({"cloud", "version", "purge", kVersion, "--revision", "3", "--confirm", "permanent"});
  EXPECT_EQ(message_of(r), "Cloud deletion plan does not match the request");
  EXPECT_EQ(holdings()["changes"].size(), 0u);

  r = run({"cloud", "version", "delete", kVersion, "--revision", "3"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The deletion moved the version from revision 3 to 4, so the purge of the trashed version names
  // 4. Afterwards the trash is empty.
  r = run({"cloud", "version", "purge", kVersion, "--revision", "4", "--confirm", "permanent"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run({"cloud", "trash"}).envelope["data"]["count"], 0);
}

TEST_F(CloudWords, BadRecordsAreRefusedAndNeverRewritten) {
  seed_version(3);
  struct Case {
    std::string text;
    const char* code;
  };
  // Must hold the same members and values as the command's own key. If the digest differed, the
  // last two rows would stop at the fingerprint check with REQUEST_CONFLICT and never reach the
  // checks on state.
  const Json::Value key = object({{"operation", "delete"}, {"version_id", kVersion}, {"revision", 3}});
  const std::string fingerprint = orvik::digest(orvik::encode(key));
  // The rows go one check deeper each time: not an object, another schema version, another
  // request's fingerprint, completed without a stored result, and an unknown state. The first
  // three count as a conflict, the last two as invalid local state.
  const Case cases[] = {
      {"[1]", "REQUEST_CONFLICT"},
      {orvik::encode(object({{"schema_version", 2}, {"fingerprint", fingerprint}})), "REQUEST_CONFLICT"},
      {orvik::encode(object({{"schema_version", 1}, {"fingerprint", std::string(64, '0')}})), "REQUEST_CONFLICT"},
      {orvik::encode(object({{"schema_version", 1}, {"fingerprint", fingerprint}, {"state", "completed"}})),
       "LOCAL_STATE_INVALID"},
      {orvik::encode(object({{"schema_version", 1}, {"fingerprint", fingerprint}, {"state", "odd"}})),
       "LOCAL_STATE_INVALID"},
  };
  for (const Case& c : cases) {
    orvik_cloud_test::spit(record_file("b-1"), c.text);
    const ProgramRun r = run({"cloud", "version", "delete", kVersion, "--revision", "3", "--request-id", "b-1"});
    EXPECT_EQ(code_of(r), c.code) << c.text;
    // Compares the raw text, so even rewriting the record with equal content in another layout
    // would fail.
    EXPECT_EQ(orvik_cloud_test::slurp(record_file("b-1")), c.text);
  }
  EXPECT_EQ(holdings()["changes"].size(), 0u);
}

TEST_F(CloudWords, TaskCancelDecidesOnTheReadStage) {
  // A task already completed has nothing to cancel. The command reads the stage first and reports
  // a replay, and no cancel request is logged.
  hold(object({{"tasks", one(object({{"id", kTask}, {"revision", 2}, {"stage", "completed"}}))}}));
  ProgramRun r = run({"cloud", "task", "cancel", kTask});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["replayed"], true);
  EXPECT_EQ(log("/api/v1/tasks/" + kTask + "/cancel").size(), 0u);

  // The stage is matched exactly. Completed with a capital is not the finished stage, so this time
  // the cancel request goes out.
  hold(object({{"tasks", one(object({{"id", kTask}, {"revision", 2}, {"stage", "Completed"}}))}}));
  r = run({"cloud", "task", "cancel", kTask});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["stage"], "canceled");
  EXPECT_EQ(log("/api/v1/tasks/" + kTask + "/cancel").size(), 1u);

  // Zero, a number as text and a negative number are each refused as a revision. The stage is
  // running, so the cancel would otherwise go ahead.
  for (const Json::Value& revision : {Json::Value(0), Json::Value("3"), Json::Value(-1)}) {
    script("GET", "/api/v1/tasks/" + kTask, one(answer(object({{"revision", revision}, {"stage", "running"}}))));
    r = run({"cloud", "task", "cancel", kTask});
    EXPECT_EQ(message_of(r), "Cloud task revision is invalid");
  }
  // The log was not reset in this test, so the 1 is the cancel sent earlier; the bad revisions
  // added none.
  EXPECT_EQ(log("/api/v1/tasks/" + kTask + "/cancel").size(), 1u);
  r = run({"cloud", "task", "show", kTask});
  EXPECT_EQ(r.envelope["data"]["task"]["id"], kTask);
}

TEST_F(CloudWords, TimeoutsReachTheCalls) {
  // The reply is held for 1500 ms, longer than the 1000 ms the first run allows, so that run must
  // fail. The second run shows that a large time-out is accepted.
  script("GET", "/api/v1/quota", one(answer(object({{"quota_bytes", 1}}), 1500)));
  ProgramRun r = run({"cloud", "quota", "--timeout", "1000"});
  EXPECT_NE(r.status, 0);
  r = run({"cloud", "quota", "--timeout", "300000"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.envelope["data"]["quota"].isMember("quota_bytes"));
  EXPECT_EQ(message_of(run({"cloud", "quota", "--plan"})), "Cloud quota does not accept --plan");

  // The deadline passes while the first page is held: no further page, no partial result.
  Json::Value answers(Json::arrayValue);
  answers.append(
      answer(object({{"repositories", one(object({{"id", "r1"}}))}, {"next_cursor", "c1"}}), 1200));
  script("GET", "/api/v1/repositories", answers);
  r = run({"cloud", "list", "--timeout", "1100"});
  EXPECT_NE(r.status, 0);
  // Only the presence of some error code is required here; the exact code and message for a passed
  // deadline are checked in the test with the moved clock.
  EXPECT_NE(code_of(r), "");
}

// The clock of the words in this process: the monotonic clock, moved a
// minute on once the server has served the listing's first page.
CloudWords* clocked = nullptr;
// moved_clock takes no arguments, so the fixture and the path it watches reach it through these
// two globals. They must be set before the clock is installed.
std::string clocked_path;
std::chrono::steady_clock::time_point moved_clock() {
  const bool served = clocked != nullptr && !clocked->log(clocked_path).empty();
  // One minute exceeds the 30000 ms given to the commands, so the deadline passes as soon as the
  // first page is logged, without any real waiting.
  return std::chrono::steady_clock::now() + std::chrono::minutes(served ? 1 : 0);
}

// A listing whose deadline passes between two pages sends no further page
// and gives the time-out, not a part of the listing. The words run in this
// process, as the command line runs them, on a clock the test moves.
TEST_F(CloudWords, ADeadlinePassedBetweenPagesIsTheTimeout) {
  const char* const metadata = "Cloud metadata operation reached its timeout; inspect current Cloud state";
  struct Case {
    std::vector<std::string> words;
    std::string path;
    const char* array;
    Json::Value element;
    const char* message;
  } const cases[] = {
      {{"cloud", "catalog"}, "/api/v1/catalog", "systems", item("sys-1", list_of({"x86_64"})), metadata},
      {{"cloud", "list"}, "/api/v1/repositories", "repositories", object({{"id", "r1"}}), metadata},
      {{"cloud", "versions", kRepository}, "/api/v1/repositories/" + kRepository + "/versions", "versions",
       object({{"id", kVersion}}), metadata},
      {{"cloud", "trash"}, "/api/v1/trash", "versions", object({{"id", kVersion}}), metadata},
      {{"cloud", "task", "list"}, "/api/v1/tasks", "tasks", object({{"id", kTask}}),
       "Cloud task operation reached its timeout; inspect the task state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json::Value pages(Json::arrayValue);
    pages.append(answer(object({{c.array, one(c.element)}, {"next_cursor", "c1"}})));
    // A valid second page is ready, so if the command did go on, it would finish the listing and
    // the checks below would catch it.
    pages.append(answer(object({{c.array, Json::Value(Json::arrayValue)}})));
    script("GET", c.path, pages);
    // Entries left in the log could move the clock before the first page is asked for, and would
    // also spoil the count of one request at the end.
    reset_log();
    clocked = this;
    clocked_path = c.path;
    orvik::commands::set_cloud_words_clock(moved_clock);
    std::vector<std::string> line = c.words;
    // The common options are added by hand because run() starts the program through the fixture,
    // and a clock set in this process would not reach it there.
    line.insert(line.end(), {"--timeout", "30000", "--root", root, "--json"});
    const Json::Value envelope = orvik::run_cli(line);
    // Takes the test clock out before the results are checked, so later commands in this process
    // don't run on it.
    orvik::commands::set_cloud_words_clock(nullptr);
    clocked = nullptr;
    EXPECT_FALSE(envelope["ok"].asBool()) << orvik::encode(envelope);
    EXPECT_EQ(envelope["error"]["code"], "OUTCOME_UNKNOWN");
    EXPECT_EQ(envelope["error"]["message"], c.message);
    // The first page did arrive with one element, but it must not be passed on as if it were the
    // listing.
    EXPECT_TRUE(envelope["data"].isNull()) << orvik::encode(envelope);
    EXPECT_EQ(log(c.path).size(), 1u) << "no page after the deadline";
  }
}

// Uses the peer directly because the CloudWords fixture signs in during its set-up. The home is
// opened and closed by hand here.
TEST(CloudWordsSignedOut, EveryWordNeedsTheSession) {
  orvik_cloud_test::CloudPeer peer;
  peer.open_home();
  peer.start_server();
  const std::string root = (peer.base / "root").string();
  // The words and IDs are well formed, so the missing session is what stops each line and not a
  // check of its arguments.
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"cloud", "account"}, {"cloud", "catalog"}, {"cloud", "list"}, {"cloud", "trash"},
        {"cloud", "quota"}, {"cloud", "task", "list"}, {"cloud", "versions", kRepository},
        {"cloud", "version", "delete", kVersion, "--revision", "1"}}) {
    std::vector<std::string> args = line;
    args.insert(args.end(), {"--root", root, "--json"});
    const ProgramRun r = peer.orvik(args);
    EXPECT_EQ(r.envelope["error"]["code"], "LOGIN_REQUIRED") << line[1] << r.out;
  }
  // The version change takes its lock first; no request record is written.
  std::error_code error;
  // With the error_code form, a cloud folder that does not exist gives an end iterator instead of
  // an exception, and the loop simply does not run.
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / "cloud", error)) {
    EXPECT_NE(e.path().extension(), ".json") << e.path();
  }
  peer.close_home();
}

}  // namespace
