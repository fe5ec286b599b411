// The node directory commands against the cloud test server (a real HTTPS
// process that checks every registration proof with PyNaCl): through the
// built `orvik` as a user drives it, and through the library with scripted
// gateway answers for the response checks.
#include "frontend/node/directory.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/identity.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/node.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using orvik_cloud_test::slurp;
using orvik_cloud_test::spit;

// The server is told in SetUp to count each sign-in as this owner, and seed_node gives its nodes
// the same one. The two must agree, or the seeded nodes would belong to another account and the
// paging test would not list them.
const char* const kOwner = "owner_shared";

// A scripted success envelope around `data`.
Json::Value answer(const Json::Value& data) {
  // The envelope itself reports success and is encoded to text here, so a test that scripts such
  // an answer exercises the checks on `data` and not the handling of a failed call.
  return object({{"status", 200},
                 {"headers", object({{"Content-Type", "application/json"}})},
                 {"body", encode(object({{"schema_version", 1},
                                         {"ok", true},
                                         {"request_id", "$REQUEST_ID"},
                                         {"observed_at", "2026-01-01T00:00:00Z"},
                                         {"operation_state", "completed"},
                                         {"data", data},
                                         {"error", Json::Value()}}))}});
}
// Wraps each item in its own envelope and keeps the order: the first item is meant for the first
// call to the scripted path, the second for the next call.
Json::Value answers(std::initializer_list<Json::Value> items) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& item : items) out.append(answer(item));
  return out;
}

// Returns what the command wrote to its standard output, or an empty string when the pipe cannot
// be opened. The exit status is dropped, so callers compare the text alone.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A run that succeeded has no error object, and JsonCpp then yields null for `["code"]`, so a
// comparison with a code fails as an ordinary expectation.
Json::Value error_of_run(const orvik_cloud_test::ProgramRun& run) { return run.envelope["error"]; }

// Gives each test a signed-in home with one data root and two ways in: `orvik` starts the built
// program, `run_directory` calls the library inside the test process. Both work on the same user
// folder below `base`, so an identity or journal made one way is found the other way. The tests
// rely on this when they compare a program's receipt with `local_node_identity()`.
class NodeDirectory : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  // Signing in comes first because the later steps need the home and the server. A fatal failure
  // here makes GoogleTest skip the test body, so no test runs with an empty `root_id`.
  void SetUp() override {
    ASSERT_TRUE(open_signed_in());
    // Every computer of the test signs in to one account.
    control("POST", "/test/nodes/control", object({{"owners", object({{"*", kOwner}})}}));
    // Registrations need a root this computer really has, so the id is read from the program. If
    // the listing had no root, the value would be an empty string; the pattern check catches that
    // here, before it could turn up as a puzzling grant error in a test.
    const orvik_cloud_test::ProgramRun roots = orvik({"root", "list", "--json"});
    root_id = roots.envelope["data"]["roots"][0]["root_id"].asString();
    ASSERT_TRUE(full_match(root_id, "root-[0-9a-f]{32}")) << roots.out;
    // Library calls run in the test process, which must set the build identifier itself. 64 times
    // 'b' meets the rule of 64 lower-case hex digits. The started program is not affected: the
    // first test expects its registration to carry the identifier that `orvik version` reports.
    set_node_build_id(std::string(64, 'b'));
  }
  void TearDown() override { close_home(); }

  // Holds what the tests look at or plant: session.json, agent.lock and the folder of request
  // journals.
  fs::path control_dir() const { return base / "appdata" / "orvik" / "node-control"; }
  // The path depends on the request id alone and not on the command word. A register and an
  // unregister under one id therefore meet in the same file, which is how the second is recognised
  // as a conflict.
  fs::path journal(const std::string& id) const { return control_dir() / "directory-requests" / (id + ".json"); }
  fs::path identity_file() const { return base / "appdata" / "orvik" / "node-private" / "identity.json"; }

  // Picks from the server's log the POSTs to exactly this path, in log order. The count runs from
  // the start of the test or from the last `reset_log()`, so a test that wants to prove that
  // nothing was sent resets the log first.
  Json::Value posts(const std::string& path) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& entry : log("/api/v1/nodes")) {
      if (entry["method"] == "POST" && entry["path"] == path) out.append(entry);
    }
    return out;
  }
  // The default argument is evaluated anew on each call, so a call without an id is a fresh
  // request. Tests of replay, conflict or resumption must pass the id themselves.
  Json::Value run_directory(const std::string& command, const std::string& target, const Json::Value& options,
                            const std::string& request_id = "dir-" + uuid()) {
    return node_directory_command(command, target, options, request_id, cloud_api_request);
  }
  // Revision 0 fits a node the directory does not hold yet. Each accepted registration or
  // revocation raises the revision by one, so a later new request has to overwrite this member:
  // after the first registration it must say 1.
  Json::Value register_options(const std::string& name, const std::string& role = "manager") {
    Json::Value grants(Json::arrayValue);
    grants.append(root_id + ":" + role);
    return object({{"name", name}, {"grants", grants}, {"revision", 0}});
  }
  // A node of the account seeded at the server, as another computer's entry.
  std::string seed_node(const std::string& id) {
    // The owner is the one SetUp assigns to the signed-in user, which makes the seeded node part
    // of the same account's list.
    control("POST", "/test/nodes/seed", object({{"node_id", id}, {"owner_id", kOwner}}));
    return id;
  }

  std::string root_id;
};

// Turns the outcome into a value: the thrown Error, or one with an empty code when the action
// returned normally. A test can thus expect success with `""` and some failure with "not `""`".
// Exceptions of other types pass through and fail the test.
Error failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e;
  }
  return Error("", "");
}

// Follows one node through its whole life, and each part builds on the one before: the journal of
// reg-1 serves the replay, the conflict and the receipt query, and the revocation has to come
// after the lookups by name, because a revoked node no longer answers to its name.
TEST_F(NodeDirectory, RegisterReplayConflictListShowUnregisterAndRequest) {
  const orvik_cloud_test::ProgramRun first = orvik(
      {"node", "register", "--name", "nodeB", "--grant", root_id + ":manager", "--request-id", "reg-1", "--json"});
  ASSERT_EQ(first.status, 0) << first.out;
  const Json::Value receipt = first.envelope["data"];
  EXPECT_EQ(receipt["enrollment_confirmed_current"], true);
  EXPECT_EQ(receipt["replayed"], false);
  EXPECT_EQ(receipt["node"]["name"], "nodeB");
  EXPECT_EQ(receipt["node"]["state"], "enrolled");
  EXPECT_EQ(receipt["node"]["node_id"], local_node_identity()["node_id"]);
  EXPECT_EQ(receipt["current_node"]["roots"], decode("[{\"role\":\"manager\",\"root_id\":\"" + root_id + "\"}]"));
  ASSERT_EQ(posts("/api/v1/nodes/register").size(), 1u);

  // Owner-only folders and files.
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
           {control_dir(), 0700}, {control_dir() / "directory-requests", 0700}, {journal("reg-1"), 0600},
           {identity_file().parent_path(), 0700}, {identity_file(), 0600}}) {
    // The keyword `struct` is needed because the function `stat` hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // `st_mode` also carries the file type, so the mask keeps the permission bits alone: a regular
    // file with mode 0100600 gives 0600. The comparison is exact, so a further bit for group or
    // others fails it.
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  // The journal holds what was sent; the record is the one the identity signed.
  const Json::Value stored = decode(slurp(journal("reg-1")));
  // Kept as a copy, because the log is reset further down while this body is still needed for the
  // altered posts and for the comparison with the replay.
  const Json::Value sent = posts("/api/v1/nodes/register")[0]["body"];
  EXPECT_EQ(stored["body"], sent);
  EXPECT_EQ(stored["result"]["node"]["node_id"], receipt["node"]["node_id"]);
  const Json::Value registration = sent["registration"];
  EXPECT_EQ(registration["platform"], "linux");
  EXPECT_EQ(registration["architecture"], "x86_64");
  EXPECT_EQ(registration["protocol"], "orvik-node/1");
  // No `--revision` was given and the directory had no entry for this node, so the signed record
  // says 0.
  EXPECT_EQ(registration["expected_revision"], 0);
  const std::string version = orvik({"version", "--json"}).envelope["data"]["build_id"].asString();
  EXPECT_EQ(registration["build_id"], version);
  EXPECT_EQ(registration["public_key"], node_public_identity(false)["public_key"]);

  // The server checks the signature: one byte changed in it, or in the record, is refused.
  Json::Value tampered = sent;
  std::string signature = tampered["signature"].asString();
  // The swap gives a different character in each case and keeps the length: "a3..." becomes
  // "b3...", and "73..." becomes "a3...".
  signature[0] = signature[0] == 'a' ? 'b' : 'a';
  tampered["signature"] = signature;
  EXPECT_EQ(failure([&] { cloud_api_request("POST", "/nodes/register", tampered, "tamper-1", 5000); }).code,
            "NODE_PROOF_INVALID");
  tampered = sent;
  tampered["registration"]["name"] = "nodeC";
  EXPECT_EQ(failure([&] { cloud_api_request("POST", "/nodes/register", tampered, "tamper-2", 5000); }).code,
            "NODE_PROOF_INVALID");
  // The real body under another request id is refused too: the id is signed.
  EXPECT_EQ(failure([&] { cloud_api_request("POST", "/nodes/register", sent, "tamper-3", 5000); }).code,
            "NODE_PROOF_INVALID");

  // The same request again: the same body, answered as a replay.
  reset_log();
  // The options come in another order than the first time. A replay depends on the same name,
  // grants and request id, not on the same command line.
  const orvik_cloud_test::ProgramRun again = orvik(
      {"node", "register", "--grant", root_id + ":manager", "--name", "nodeB", "--request-id", "reg-1", "--json"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.envelope["data"]["replayed"], true);
  ASSERT_EQ(posts("/api/v1/nodes/register").size(), 1u);
  // The canonical form removes differences in member order and spacing, so this compares the
  // content. The digests that follow are stricter and compare the received bytes.
  EXPECT_EQ(cloud_canonical_json(posts("/api/v1/nodes/register")[0]["body"]), cloud_canonical_json(sent));
  // Byte for byte: the digests of the two bodies as the server received them.
  Json::Value bodies(Json::arrayValue);
  for (const Json::Value& one : control("GET", "/test/directory/bodies")) {
    if (one["request_id"] == "reg-1") bodies.append(one["sha256"]);
  }
  // One digest is from the first registration and one from the repeat. The server's list of bodies
  // therefore reaches back past `reset_log()`, and the altered posts do not count because they had
  // request ids of their own.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);

  // The same id with another grant: refused before anything is posted.
  reset_log();
  // Taken after the replay, so the sum covers the journal with its stored result. The refused
  // command must leave even that finished journal as it is.
  const std::string before = shell("sha256sum " + journal("reg-1").string());
  const orvik_cloud_test::ProgramRun conflict =
      orvik({"node", "register", "--name", "nodeB", "--grant", root_id + ":view", "--request-id", "reg-1", "--json"});
  EXPECT_NE(conflict.status, 0);
  EXPECT_EQ(error_of_run(conflict)["code"], "REQUEST_CONFLICT");
  EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u);
  EXPECT_EQ(shell("sha256sum " + journal("reg-1").string()), before);

  // Paging one node at a time reaches every node once.
  seed_node("node-" + std::string(32, '1'));
  seed_node("node-" + std::string(32, 'e'));
  std::vector<std::string> seen;
  std::string cursor;
  // Three nodes need three pages, and the loop normally ends at the missing `next_cursor`. The
  // bound of 5 stops a directory that keeps handing out cursors; `seen` would then hold 5 entries
  // and the count below would fail instead of the test hanging.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> args = {"node", "list", "--limit", "1", "--json"};
    if (!cursor.empty()) args.insert(args.end(), {"--cursor", cursor});
    const orvik_cloud_test::ProgramRun page = orvik(args);
    ASSERT_EQ(page.status, 0) << page.out;
    ASSERT_EQ(page.envelope["data"]["nodes"].size(), 1u);
    seen.push_back(page.envelope["data"]["nodes"][0]["node_id"].asString());
    if (!page.envelope["data"].isMember("next_cursor")) break;
    cursor = page.envelope["data"]["next_cursor"].asString();
  }
  EXPECT_EQ(seen.size(), 3u);
  // The count alone would accept a node listed twice in place of another, so the ids must also be
  // distinct.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3u);

  // "local" and the name lead to the same entry.
  const orvik_cloud_test::ProgramRun local = orvik({"node", "show", "local", "--json"});
  const orvik_cloud_test::ProgramRun named = orvik({"node", "show", "nodeB", "--json"});
  ASSERT_EQ(local.status, 0) << local.out;
  EXPECT_EQ(local.envelope["data"], named.envelope["data"]);

  // Unregister without --revision sends the revision it saw.
  reset_log();
  // Read before the revocation, which raises it. The body sent must hold the value from before.
  const long long revision = named.envelope["data"]["revision"].asInt64();
  const orvik_cloud_test::ProgramRun revoked =
      orvik({"node", "unregister", "nodeB", "--request-id", "unreg-1", "--json"});
  ASSERT_EQ(revoked.status, 0) << revoked.out;
  const std::string node_id = local.envelope["data"]["node_id"].asString();
  const Json::Value revocation = posts("/api/v1/nodes/" + node_id + "/unregister");
  ASSERT_EQ(revocation.size(), 1u);
  // The whole body is compared, so an unregister carries the expected revision and nothing else.
  // Unlike a registration it has no signed record.
  EXPECT_EQ(revocation[0]["body"], object({{"expected_revision", static_cast<Json::Int64>(revision)}}));
  EXPECT_EQ(revoked.envelope["data"]["node"]["state"], "revoked");
  // A revoked node is no longer found by name, but by its id.
  EXPECT_EQ(error_of_run(orvik({"node", "show", "nodeB", "--json"}))["code"], "NOT_FOUND");
  EXPECT_EQ(orvik({"node", "show", node_id, "--json"}).envelope["data"]["state"], "revoked");

  // Receipts of earlier requests, read back without touching the journals.
  const std::string journal_sum = shell("sha256sum " + journal("reg-1").string() + " " + journal("unreg-1").string());
  const orvik_cloud_test::ProgramRun history = orvik({"node", "request", "register", "reg-1", "--json"});
  ASSERT_EQ(history.status, 0) << history.out;
  EXPECT_EQ(history.envelope["data"]["historical"], true);
  // The registration's receipt can still be read after the node was revoked, so it tells what
  // happened then and must not be taken as a present right.
  EXPECT_EQ(history.envelope["data"]["receipt_is_current_authority"], false);
  EXPECT_EQ(history.envelope["data"]["node"]["node_id"], node_id);
  EXPECT_EQ(orvik({"node", "request", "unregister", "unreg-1", "--json"}).envelope["data"]["historical"], true);
  EXPECT_EQ(error_of_run(orvik({"node", "request", "register", "never-sent", "--json"}))["code"], "NOT_FOUND");
  EXPECT_EQ(shell("sha256sum " + journal("reg-1").string() + " " + journal("unreg-1").string()), journal_sum);
}

// Names are not unique within an account. The second registration under the same name succeeds,
// and the ambiguity shows up later, when a command has to turn the name into one node.
TEST_F(NodeDirectory, TwoComputersOfOneNameAreAmbiguous) {
  ASSERT_EQ(orvik({"node", "register", "--name", "nodeB", "--grant", root_id + ":view", "--json"}).status, 0);
  // A second computer: its own per-user folder (another node record and
  // identity), the same signed-in account.
  const fs::path other = base / "other";
  fs::create_directories(other / "orvik");
  // Copies the sign-in and nothing else. Taking node.json or the identity along would make this
  // the same node again, and the second registration would meet the first one's entry instead of
  // creating another.
  fs::copy(base / "appdata" / "orvik" / "cloud", other / "orvik" / "cloud", fs::copy_options::recursive);
  const std::vector<std::string> env = {"LOCALAPPDATA=" + other.string()};
  // The other folder has its own data root, and a grant must name a root of the computer that
  // registers; a root unknown there is refused with ROOT_UNAVAILABLE.
  const std::string other_root =
      orvik({"root", "list", "--json"}, false, env).envelope["data"]["roots"][0]["root_id"].asString();
  const orvik_cloud_test::ProgramRun second =
      orvik({"node", "register", "--name", "nodeB", "--grant", other_root + ":view", "--json"}, false, env);
  ASSERT_EQ(second.status, 0) << second.out;
  // Makes sure that two nodes really exist before the ambiguity is tested.
  EXPECT_NE(second.envelope["data"]["node"]["node_id"], local_node_identity()["node_id"]);
  const orvik_cloud_test::ProgramRun shown = orvik({"node", "show", "nodeB", "--json"});
  EXPECT_EQ(error_of_run(shown)["code"], "AMBIGUOUS_NODE");
  EXPECT_EQ(error_of_run(shown)["message"], "Multiple current nodes match; use the complete node ID");
}

TEST_F(NodeDirectory, TheIdentityStaysSealedAndUnchanged) {
  ASSERT_EQ(orvik({"node", "register", "--name", "nodeB", "--grant", root_id + ":view", "--json"}).status, 0);
  // `jq` sorts the keys and `-c` prints them on one line, so comparing the exact text shows that
  // the file has these three members and no further one, such as a key in the clear.
  EXPECT_EQ(shell("jq -c 'keys' " + identity_file().string()), "[\"ciphertext\",\"protection\",\"schema_version\"]\n");
  EXPECT_EQ(shell("jq -r '.protection' " + identity_file().string()), "windows-dpapi-current-user\n");
  const std::string sum = shell("sha256sum " + identity_file().string());
  // Another node record for this user folder: the sealed identity is not its own.
  fs::rename(base / "appdata" / "orvik" / "node.json", base / "node.json.saved");
  reset_log();
  const orvik_cloud_test::ProgramRun refused =
      orvik({"node", "register", "--name", "nodeB", "--grant", root_id + ":view", "--json"});
  EXPECT_EQ(error_of_run(refused)["code"], "ACCESS_DENIED");
  // This refusal and the one without the sealing key share the code ACCESS_DENIED, so the message
  // is what tells which check stopped the command.
  EXPECT_EQ(error_of_run(refused)["message"], "Protected node identity does not belong to this host/user instance");
  EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u);
  EXPECT_EQ(shell("sha256sum " + identity_file().string()), sum);
  // The rename replaces a node.json that the refused command may have left. From here on, record
  // and identity belong together again, and the next refusal has the missing key as its cause.
  fs::rename(base / "node.json.saved", base / "appdata" / "orvik" / "node.json");

  // With the sealing key moved away nothing sealed can be opened: the
  // account's credentials, read for the gateway's authority before the
  // identity, fail first; the identity file is untouched.
  const fs::path key = base / "config" / "orvik" / "sealed.key";
  fs::rename(key, base / "sealed.key.saved");
  const orvik_cloud_test::ProgramRun keyless =
      orvik({"node", "register", "--name", "nodeB", "--grant", root_id + ":view", "--json"});
  EXPECT_EQ(error_of_run(keyless)["code"], "ACCESS_DENIED") << keyless.out;
  EXPECT_EQ(error_of_run(keyless)["message"], "Cloud credentials do not belong to this user");
  EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u);
  EXPECT_EQ(shell("sha256sum " + identity_file().string()), sum);
  // Removes a key that the keyless run may have made; with no such file this does nothing and is
  // no error. Afterwards the saved key goes back to its place.
  fs::remove(key);
  fs::rename(base / "sealed.key.saved", key);
}

// Both first registrations run at once: one identity is made. The second
// command may meet the first's agent.lock (OPERATION_BUSY) or, registering
// after it, the directory's newer revision (NODE_REVISION_CONFLICT).
TEST_F(NodeDirectory, TwoFirstRegistrationsAtOnceMakeOneIdentity) {
  // The children are separate processes, so the two commands really compete for the files and
  // locks of one user folder.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const orvik_cloud_test::ProgramRun run =
          orvik({"node", "register", "--name", "node" + std::to_string(i), "--grant", root_id + ":view", "--json"});
      const std::string code = run.envelope["error"]["code"].asString();
      // `_exit` ends the child without running destructors or exit handlers. With a normal return
      // the child would go on in its copy of the test and clean up the home and server that the
      // parent still uses.
      if (run.status == 0) _exit(0);
      // The parent receives a small number as exit status, so the error code travels through a
      // file, one for each child.
      spit(base / ("code-" + std::to_string(i)), code);
      // 0 means registered, 3 means lost the race in one of the two expected ways, 1 means some
      // other failure. OPERATION_BUSY gives 3, while ACCESS_DENIED would give 1 and fail the test.
      _exit(code == "OPERATION_BUSY" || code == "NODE_REVISION_CONFLICT" ? 3 : 1);
    }
    children.push_back(pid);
  }
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << slurp(base / "code-0") << slurp(base / "code-1");
    succeeded += WEXITSTATUS(status) == 0;
  }
  // The number of winners depends on timing, so one is demanded and two are accepted. What must
  // hold in each case is the single identity checked next.
  EXPECT_GE(succeeded, 1);
  const Json::Value identity = node_public_identity(false);
  // Looks at what was sent, not merely at what is on disk: a child that had made an identity of
  // its own and was then overruled would show up here with another key.
  for (const Json::Value& post : posts("/api/v1/nodes/register")) {
    EXPECT_EQ(post["body"]["registration"]["public_key"], identity["public_key"]);
  }
}

TEST_F(NodeDirectory, CommandLineRefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases also pin the order of the checks. An unknown word with a bad `--timeout` reports the
  // option, so numbers are parsed before the word is judged. A missing name is reported before the
  // malformed grant "x:view", and the invalid request id before the missing grants. Limits are
  // tried just outside 1..100, at 0 and 101, while -1 already fails as a number.
  const std::vector<Case> cases = {
      {{"node", "list", "--limit", "0"}, "Node page limit must be 1..100"},
      {{"node", "list", "--limit", "101"}, "Node page limit must be 1..100"},
      {{"node", "list", "--timeout", "0"}, "Node command timeout must be 1..300000 milliseconds"},
      {{"node", "list", "--limit", "-1"}, "Expected unsigned integer for --limit"},
      {{"node", "list", "--cursor", "node-1"}, "Invalid node page cursor"},
      {{"node", "list", "extra"}, "Use node list [--limit N] [--cursor NODE_ID]"},
      {{"node", "list", "--name", "x"}, "Node list does not accept --name"},
      {{"node", "show"}, "Use node show NODE"},
      {{"node", "show", "a/b"}, "Use an enrolled node name or complete node ID"},
      {{"node", "unregister", "x", "--limit", "1"}, "Node unregister does not accept --limit"},
      {{"node", "request", "show", "r1"}, "Use node request register|unregister REQUEST_ID"},
      {{"node", "request", "register", "a.b"}, "Use node request register|unregister REQUEST_ID"},
      {{"node", "register", "extra"}, "Use node register --name NAME --grant ROOT_ID:ROLE"},
      {{"node", "register", "--grant", "x:view"}, "Node registration requires --name NAME"},
      {{"node", "register", "--name", "n"}, "Node registration requires 1..64 explicit --grant ROOT_ID:ROLE values"},
      {{"node", "register", "--name", "n", "--grant", "root-1:view"}, "Use --grant ROOT_ID:view|operator|manager"},
      {{"node", "register", "--name", "n", "--grant", "root-" + std::string(32, 'a') + ":view", "--grant",
        "root-" + std::string(32, 'a') + ":manager"},
       "Each data root can be granted only once"},
      {{"node", "register", "--name", "n", "--request-id", "a b"}, "Invalid request ID"},
      {{"node"}, "Use node register/list/show/unregister/request/serve/status/stop"},
      {{"node", "frob"}, "Unknown node command"},
      {{"node", "frob", "--timeout", "x"}, "Expected unsigned integer for --timeout"},
  };
  for (const Case& c : cases) {
    reset_log();
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const orvik_cloud_test::ProgramRun run = orvik(args);
    EXPECT_EQ(error_of_run(run)["code"], "INVALID_ARGUMENT") << c.message << run.out;
    EXPECT_EQ(error_of_run(run)["message"], c.message);
    for (const Json::Value& entry : log("/api/v1/nodes")) {
      // Reading the account's authority is tolerated, since a refusal may come after it. Any other
      // node path, or any POST, would mean that the command went on with bad input.
      EXPECT_NE(entry["method"], "POST") << c.message;
      EXPECT_EQ(entry["path"], "/api/v1/nodes/authority") << c.message;
    }
  }
  // The id has the right form, so it passes the check of the command line and fails when the
  // computer's own roots are looked up. That is why it has a code of its own.
  const orvik_cloud_test::ProgramRun unknown_root =
      orvik({"node", "register", "--name", "n", "--grant", "root-" + std::string(32, 'a') + ":view", "--json"});
  EXPECT_EQ(error_of_run(unknown_root)["code"], "ROOT_UNAVAILABLE");
  // Covers all the refusals above at once: none of them got as far as making the protected
  // identity.
  EXPECT_FALSE(fs::exists(identity_file()));
}

// Every answer that breaks the rules is NODE_PROTOCOL_ERROR (or the named
// error); a journal already written is left byte for byte.
TEST_F(NodeDirectory, BadGatewayAnswers) {
  const std::string id = "node-" + std::string(32, 'c');
  // A node that satisfies the rules. The "good page" case sends it unchanged and must succeed, so
  // that the refusals of its altered copies can be put down to the alteration.
  const Json::Value good = object({{"node_id", id},
                                   {"tls_fingerprint", std::string(64, 'a')},
                                   {"public_key", std::string(64, 'b')},
                                   {"name", "far"},
                                   {"state", "enrolled"},
                                   {"roots", Json::Value(Json::arrayValue)},
                                   {"revision", 2}});
  // Works on a copy, so the cases do not influence one another.
  auto node_with = [&](const char* name, const Json::Value& value) {
    Json::Value node = good;
    node[name] = value;
    return node;
  };
  Json::Value many_roots(Json::arrayValue);
  for (int i = 0; i < 65; ++i)
    many_roots.append(object({{"root_id", "root-" + std::string(32, 'a')}, {"role", "view"}}));
  // Without `next` the page has no `next_cursor` member at all, which is how a last page looks. A
  // member that is present but null is a different thing and is refused, so that case writes its
  // JSON by hand.
  auto page = [](const Json::Value& node, const Json::Value& next = Json::Value()) {
    Json::Value nodes(Json::arrayValue);
    nodes.append(node);
    Json::Value out = object({{"nodes", nodes}});
    if (!next.isNull()) out["next_cursor"] = next;
    return out;
  };
  // The name on the first page only; every page says there is more.
  Json::Value ten_pages(Json::arrayValue);
  // Ten characters give ten pages, each with a different cursor, so the rule against a repeated
  // cursor does not apply. Page '1' holds the wanted name and the tenth still announces more. The
  // one match is not enough: a second node of that name could follow, so `show` must report an
  // incomplete directory instead of returning the first hit.
  for (char c : std::string("123456789a")) {
    ten_pages.append(answer(page(c == '1' ? good : node_with("name", "near"), "node-" + std::string(32, c))));
  }
  // An empty `code` stands for success, matching what `failure` returns when nothing was thrown.
  struct Case {
    const char* label;
    std::string path;
    Json::Value scripted;
    std::string command;
    std::string target;
    Json::Value options;
    std::string code;
  };
  const std::string protocol = "NODE_PROTOCOL_ERROR";
  // The limits are broken by the smallest step: two nodes for a limit of 1, 65 roots, a name of
  // 257 characters. A returned cursor equal to the one asked for is refused because following it
  // would fetch the same page for ever.
  const std::vector<Case> cases = {
      {"good page", "/api/v1/nodes", answers({page(good)}), "list", "", object({{"limit", 1}}), ""},
      {"nodes not a list", "/api/v1/nodes", answers({object({{"nodes", 1}})}), "list", "", object({}), protocol},
      {"more than the limit", "/api/v1/nodes",
       answers({decode("{\"nodes\":[" + encode(good) + "," + encode(good) + "]}")}), "list", "", object({{"limit", 1}}),
       protocol},
      {"cursor repeated", "/api/v1/nodes", answers({page(good, id)}), "list", "", object({{"cursor", id}}), protocol},
      {"null cursor", "/api/v1/nodes", answers({decode("{\"nodes\":[],\"next_cursor\":null}")}), "list", "", object({}),
       protocol},
      {"revision 0", "/api/v1/nodes", answers({page(node_with("revision", 0))}), "list", "", object({}), protocol},
      {"other state", "/api/v1/nodes", answers({page(node_with("state", "pending"))}), "list", "", object({}),
       protocol},
      {"65 roots", "/api/v1/nodes", answers({page(node_with("roots", many_roots))}), "list", "", object({}), protocol},
      {"bad role", "/api/v1/nodes",
       answers({page(
           node_with("roots", decode("[{\"root_id\":\"root-" + std::string(32, 'a') + "\",\"role\":\"admin\"}]")))}),
       "list", "", object({}), protocol},
      {"long name", "/api/v1/nodes", answers({page(node_with("name", std::string(257, 'n')))}), "list", "", object({}),
       protocol},
      {"upper-case key", "/api/v1/nodes", answers({page(node_with("public_key", std::string(64, 'B')))}), "list", "",
       object({}), protocol},
      {"show: node not an object", "/api/v1/nodes/" + id, answers({Json::Value(5)}), "show", id, object({}), protocol},
      {"ten full pages", "/api/v1/nodes", ten_pages, "show", "far", object({}), "NODE_DIRECTORY_INCOMPLETE"},
      {"receipt not historical", "/api/v1/nodes/requests/register/r1",
       answers({object({{"node", good}, {"historical", false}, {"receipt_is_current_authority", false}})}), "request",
       "r1", object({{"operation", "register"}}), protocol},
      {"receipt with more", "/api/v1/nodes/requests/register/r1",
       answers({object({{"node", good}, {"historical", true}, {"receipt_is_current_authority", false}, {"x", 1}})}),
       "request", "r1", object({{"operation", "register"}}), protocol},
      {"receipt as authority", "/api/v1/nodes/requests/register/r1",
       answers({object({{"node", good}, {"historical", true}, {"receipt_is_current_authority", true}})}), "request",
       "r1", object({{"operation", "register"}}), protocol},
  };
  for (const Case& c : cases) {
    script("GET", c.path, c.scripted);
    const Error error = failure([&] { run_directory(c.command, c.target, c.options, "r1"); });
    EXPECT_EQ(error.code, c.code) << c.label << ": " << error.what();
    // Sets an empty list of answers for the path, so that an answer one case did not fetch is not
    // left for the next case on the same path.
    control("POST", "/test/script",
            object({{"method", "GET"}, {"path", c.path}, {"answers", Json::Value(Json::arrayValue)}}));
  }
}

TEST_F(NodeDirectory, BadAuthorityAndReceiptsLeaveTheJournal) {
  // A real answer of the server serves as the pattern. Each case changes one member of it, so the
  // rest stays valid for this account.
  const Json::Value authority = cloud_api_request("GET", "/nodes/authority", Json::Value(), "a-1", 5000);
  // Null stands for leaving the member out, because a missing member is one of the cases to test.
  auto with = [&](const char* name, const Json::Value& value) {
    Json::Value out = authority;
    if (value.isNull()) {
      out.removeMember(name);
    } else {
      out[name] = value;
    }
    return out;
  };
  struct Case {
    const char* label;
    Json::Value authority;
    std::string code;
  };
  // An expiry equal to the observation time leaves no time in which the authority holds. That
  // answer is well formed, so it is reported as changed authority and not as a protocol error.
  const std::vector<Case> authorities = {
      {"sixth member", with("extra", 1), "NODE_PROTOCOL_ERROR"},
      {"no family", with("session_family_id", Json::Value()), "NODE_PROTOCOL_ERROR"},
      {"bad owner", with("owner_id", "a b"), "NODE_PROTOCOL_ERROR"},
      {"bad time", with("observed_at", "yesterday"), "NODE_PROTOCOL_ERROR"},
      {"expired", with("authority_expires_at", authority["observed_at"]), "NODE_AUTHORITY_CHANGED"},
  };
  for (const Case& c : authorities) {
    reset_log();
    script("GET", "/api/v1/nodes/authority", answers({c.authority}));
    // The index comes from the element's address, which works because the loop variable is a
    // reference into the vector; a copy would have an unrelated address. The ids are auth-0 to
    // auth-4, so each case looks for a journal of its own.
    const std::string request = std::string("auth-") + std::to_string(&c - authorities.data());
    EXPECT_EQ(failure([&] { run_directory("register", "", register_options("n"), request); }).code, c.code) << c.label;
    // The authority is checked before the journal is written. A bad answer therefore leaves
    // nothing behind that a later repeat would have to resume.
    EXPECT_FALSE(fs::exists(journal(request))) << c.label;
    EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u) << c.label;
  }

  // Receipts that break the rules: the journal keeps `result` null, byte for byte.
  const std::string other = "node-" + std::string(32, 'f');
  // Each function takes the receipt by value and returns the changed copy, so `good` stays the
  // same for all the cases.
  const std::vector<std::pair<const char*, std::function<Json::Value(Json::Value)>>> receipts = {
      {"current authority",
       [](Json::Value r) {
         r["receipt_is_current_authority"] = true;
         return r;
       }},
      {"another node",
       [&](Json::Value r) {
         r["node"]["node_id"] = other;
         return r;
       }},
      {"replayed as text",
       [](Json::Value r) {
         r["replayed"] = "yes";
         return r;
       }},
      {"no node",
       [](Json::Value r) {
         r.removeMember("node");
         return r;
       }},
      {"65 roots",
       [](Json::Value r) {
         for (int i = 0; i < 65; ++i) {
           char id[40];
           // Pads the number to 32 hex digits, so 10 becomes "root-" and 30 zeros followed by
           // "0a". The 65 ids are well formed and distinct, which leaves their number as the thing
           // that is wrong.
           std::snprintf(id, sizeof id, "root-%032x", i);
           r["node"]["roots"].append(object({{"root_id", id}, {"role", "view"}}));
         }
         return r;
       }},
  };
  // A receipt has to name this computer's own node id, key and fingerprint, so the scripted ones
  // are built from the real identity.
  const Json::Value identity = node_public_identity(true);
  const Json::Value good = object({{"node", object({{"node_id", identity["node_id"]},
                                                    {"tls_fingerprint", identity["tls_fingerprint"]},
                                                    {"public_key", identity["public_key"]},
                                                    {"name", "n"},
                                                    {"state", "enrolled"},
                                                    {"roots", Json::Value(Json::arrayValue)},
                                                    {"revision", 1}})},
                                   {"replayed", false},
                                   {"receipt_is_current_authority", false}});
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const auto& [label, change] = receipts[i];
    const std::string request = "bad-receipt-" + std::to_string(i);
    // Each repeat below registers for real: the next one names the revision it made.
    Json::Value options = register_options("n");
    // Round 0 sends revision 0 and its last call registers for real, which makes revision 1; round
    // 1 therefore sends 1, and so on. A fixed 0 would be out of date from the second round on.
    options["revision"] = static_cast<Json::UInt64>(i);
    script("POST", "/api/v1/nodes/register", answers({change(good)}));
    EXPECT_EQ(failure([&] { run_directory("register", "", options, request); }).code, "NODE_PROTOCOL_ERROR") << label;
    ASSERT_TRUE(fs::exists(journal(request))) << label;
    const std::string before = shell("sha256sum " + journal(request).string());
    // A refused receipt is not stored. The null result marks the request as unfinished, so the
    // same id can be sent again.
    EXPECT_EQ(decode(slurp(journal(request)))["result"], Json::Value()) << label;
    // The same refusal again changes no file of the user's data folder.
    const fs::path folder = journal(request).parent_path().parent_path().parent_path();
    // Climbs from the journal through directory-requests and node-control to the user's orvik
    // folder, so the comparison also covers the identity and the other records.
    const std::string all_before = orvik_cloud_test::folder_sha256(folder);
    // Finding identity.json in the listing shows that it really covers the subfolders; two empty
    // listings would be equal as well.
    EXPECT_NE(all_before.find("identity.json"), std::string::npos) << all_before;
    script("POST", "/api/v1/nodes/register", answers({change(good)}));
    EXPECT_EQ(failure([&] { run_directory("register", "", options, request); }).code, "NODE_PROTOCOL_ERROR") << label;
    EXPECT_EQ(orvik_cloud_test::folder_sha256(folder), all_before) << label;
    // The repeat sends the journaled body and takes the server's own answer.
    EXPECT_EQ(run_directory("register", "", options, request)["node"]["node_id"], identity["node_id"]) << label;
    // The accepted receipt has now been written into the journal, so this time its sum must
    // change.
    EXPECT_NE(shell("sha256sum " + journal(request).string()), before) << label;
  }

  // A journal changed on disk is refused before anything is sent.
  Json::Value changed = decode(slurp(journal("bad-receipt-0")));
  changed["body"]["signature"] = std::string(128, '0');
  spit(journal("bad-receipt-0"), encode(changed));
  reset_log();
  // The same name, grant and revision 0 that bad-receipt-0 was started with. The input matches the
  // journal, so the refusal is not a REQUEST_CONFLICT but comes from the altered file.
  Json::Value first = register_options("n");
  EXPECT_EQ(failure([&] { run_directory("register", "", first, "bad-receipt-0"); }).code, "NODE_PROTOCOL_ERROR");
  EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u);
  // A journal that is a link is never read.
  fs::rename(journal("bad-receipt-0"), base / "moved.json");
  fs::create_symlink(base / "moved.json", journal("bad-receipt-0"));
  EXPECT_EQ(failure([&] { run_directory("register", "", first, "bad-receipt-0"); }).code, "NODE_PROTOCOL_ERROR");
  EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u);
}

TEST_F(NodeDirectory, TheControlGateAndTheRetiredSessionJournal) {
  const std::string node_id = local_node_identity()["node_id"].asString();
  // No command has run yet in this test, so the folder for the lock file has to be made first.
  fs::create_directories(control_dir());
  {
    // A running node process holds agent.lock: register refuses and writes no journal.
    const FileLock agent(control_dir() / "agent.lock", false);
    EXPECT_EQ(failure([&] { run_directory("register", "", register_options("n"), "busy-1"); }).code, "OPERATION_BUSY");
    EXPECT_FALSE(fs::exists(journal("busy-1")));
  }
  // Revision 1 is the one the first registration receives, so at first the lease belongs to the
  // node's current enrollment. It becomes outdated through the revocation, which makes revision 2.
  const Json::Value lease = object({{"node_revision", 1}});
  // A lease with `closed` false describes a session whose end was never recorded. Registering over
  // it could replace an enrollment still in use, so the gate refuses until the node has a newer
  // revision than the lease.
  const Json::Value open_session = object({{"schema_version", 1},
                                           {"node_id", node_id},
                                           {"scope", Json::Value()},
                                           {"pending", Json::Value()},
                                           {"lease", lease},
                                           {"closing", false},
                                           {"closed", false}});
  // A first registration, then a session that was left open.
  ASSERT_EQ(run_directory("register", "", register_options("n"), "gate-0")["enrollment_confirmed_current"], true);
  // Written after the first registration, which would otherwise have met the gate itself.
  spit(control_dir() / "session.json", encode(open_session));
  EXPECT_EQ(failure([&] { run_directory("register", "", register_options("n"), "gate-1"); }).code,
            "NODE_OUTCOME_UNRESOLVED");
  EXPECT_FALSE(fs::exists(journal("gate-1")));

  // Revoked at revision 2 (newer than the lease's 1): an explicit registration against it proceeds.
  run_directory("unregister", "local", object({}), "gate-revoke");
  // The revocation made revision 2, so the default 0 would no longer match. The registration
  // against 2 yields 3.
  Json::Value options = register_options("n");
  options["revision"] = 2;
  const Json::Value receipt = run_directory("register", "", options, "gate-2");
  EXPECT_EQ(receipt["enrollment_confirmed_current"], true);
  EXPECT_EQ(receipt["node"]["revision"], 3);
  // The session journal was archived with its former content and removed.
  EXPECT_FALSE(fs::exists(control_dir() / "session.json"));
  // The archive carries the request id in its name. A repeat of gate-2 therefore finds its own
  // archive and can compare a session journal with it.
  EXPECT_EQ(decode(slurp(control_dir() / "directory-requests" / "gate-2-previous-session.json")), open_session);

  // The same registration again finds no session journal and succeeds; a
  // different journal that appeared meanwhile and passes the gate (closed)
  // no longer matches the archive.
  EXPECT_EQ(run_directory("register", "", options, "gate-2")["replayed"], true);
  // Differs from the archived journal in the one member `closed`. That is enough: it passes the
  // gate, but retiring it would need the archive name that already holds other content, so the
  // command stops and leaves session.json in place.
  Json::Value closed = open_session;
  closed["closed"] = true;
  spit(control_dir() / "session.json", encode(closed));
  EXPECT_EQ(failure([&] { run_directory("register", "", options, "gate-2"); }).code, "NODE_OUTCOME_UNRESOLVED");
  EXPECT_TRUE(fs::exists(control_dir() / "session.json"));

  // A session journal of another node is invalid input.
  Json::Value foreign = closed;
  // Made from the closed journal, which would pass the gate, so the foreign node id is what gets
  // it refused. The new id gate-3 has no archive that could interfere.
  foreign["node_id"] = "node-" + std::string(32, '0');
  spit(control_dir() / "session.json", encode(foreign));
  EXPECT_EQ(failure([&] { run_directory("register", "", options, "gate-3"); }).code, "NODE_PROTOCOL_ERROR");
}

// A registration is confirmed only by the directory's node that its receipt
// names: enrolled, at the receipt's revision, with the proof's key,
// fingerprint, roots and name. Any other node leaves the former
// enrollment's control files where they are.
TEST_F(NodeDirectory, OnlyTheReceiptsOwnNodeConfirmsARegistration) {
  // Makes the enrollment that the following registrations replace one after another. Its
  // `current_node` later serves as the pattern for the directory's altered answers.
  const Json::Value first = run_directory("register", "", register_options("n"), "confirm-0");
  ASSERT_EQ(first["enrollment_confirmed_current"], true);
  const std::string node_id = first["node"]["node_id"].asString();
  // A closed session of the former enrollment passes the gate; a confirmed registration retires it.
  const Json::Value session = object({{"schema_version", 1},
                                      {"node_id", node_id},
                                      {"scope", Json::Value()},
                                      {"pending", Json::Value()},
                                      {"lease", object({{"node_revision", 1}})},
                                      {"closing", false},
                                      {"closed", true}});
  const auto changed = [](const char* name, const Json::Value& value) {
    return std::pair<const char*, Json::Value>(name, value);
  };
  struct Case {
    const char* label;
    std::pair<const char*, Json::Value> change;
  };
  // Null in the revision case is a mark and not a value to send: the wrong revision depends on the
  // round and is worked out in the loop. "Another grant" keeps the root and changes the role from
  // manager to view, so a comparison of root ids alone would miss it.
  const std::vector<Case> cases = {
      {"another revision", changed("revision", Json::Value())},
      {"revoked", changed("state", "revoked")},
      {"another key", changed("public_key", std::string(64, 'e'))},
      {"another fingerprint", changed("tls_fingerprint", std::string(64, 'e'))},
      {"another grant", changed("roots", decode("[{\"role\":\"view\",\"root_id\":\"" + root_id + "\"}]"))},
      {"another name", changed("name", "m")},
  };
  // Tracks the directory's revision. With a first revision of 1, the first round sends 1 and its
  // receipt says 2; after the six cases the last registration sends 7.
  long long revision = first["node"]["revision"].asInt64();
  for (const Case& c : cases) {
    spit(control_dir() / "session.json", encode(session));
    // Starts at confirm-1, because confirm-0 belongs to the registration above and would be
    // answered as a replay or a conflict.
    const std::string request = std::string("confirm-") + std::to_string(&c - cases.data() + 1);
    // The node as the directory holds it after this registration, but for the one member.
    Json::Value shown = first["current_node"];
    shown["revision"] = static_cast<Json::Int64>(revision + 1);
    // The registration in this round makes revision + 1. The case of another revision shows
    // revision + 2, as if the node had been changed again right afterwards: 3 where the receipt
    // says 2.
    shown[c.change.first] = c.change.second.isNull() ? Json::Value(static_cast<Json::Int64>(revision + 2))
                                                     : c.change.second;
    // Scripts the lookup of the node and leaves the POST to the server. The receipt is thus real
    // and accepted, and what fails is the confirmation after it.
    script("GET", "/api/v1/nodes/" + node_id, answers({shown}));
    Json::Value options = register_options("n");
    options["revision"] = static_cast<Json::Int64>(revision);
    const Json::Value receipt = run_directory("register", "", options, request);
    ++revision;
    EXPECT_EQ(receipt["node"]["revision"], static_cast<Json::Int64>(revision)) << c.label;
    // A failed confirmation is not an error: the registration took place and its receipt is
    // returned. The flag and the unchanged session journal tell the caller that the former
    // enrollment was not retired.
    EXPECT_EQ(receipt["enrollment_confirmed_current"], false) << c.label;
    EXPECT_EQ(receipt["current_node"], shown) << c.label;
    EXPECT_EQ(decode(slurp(control_dir() / "session.json")), session) << c.label;
    EXPECT_FALSE(fs::exists(control_dir() / "directory-requests" / (request + "-previous-session.json"))) << c.label;
  }
  // The directory's own node confirms it.
  Json::Value options = register_options("n");
  // All six rounds were accepted by the server, so `revision` is the directory's current one.
  options["revision"] = static_cast<Json::Int64>(revision);
  EXPECT_EQ(run_directory("register", "", options, "confirm-last")["enrollment_confirmed_current"], true);
  EXPECT_FALSE(fs::exists(control_dir() / "session.json"));
  EXPECT_EQ(decode(slurp(control_dir() / "directory-requests" / "confirm-last-previous-session.json")), session);
}

TEST_F(NodeDirectory, ALostAnswerIsRepeatedWithTheJournaledBody) {
  Json::Value lost(Json::arrayValue);
  // The server handles the POST but its answer does not arrive. The caller cannot tell this from a
  // request that was never handled, which is what the journal is for.
  lost.append(object({{"lose_answer", true}}));
  script("POST", "/api/v1/nodes/register", lost);
  EXPECT_NE(failure([&] { run_directory("register", "", register_options("n"), "lost-1"); }).code, "");
  const Json::Value stored = decode(slurp(journal("lost-1")));
  EXPECT_EQ(stored["result"], Json::Value());
  const Json::Value receipt = run_directory("register", "", register_options("n"), "lost-1");
  // A replay shows that the first POST had taken effect, although its sender saw a failure.
  EXPECT_EQ(receipt["replayed"], true);
  const Json::Value sent = posts("/api/v1/nodes/register");
  // The log was not reset, so it holds the lost attempt and the repeat.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(cloud_canonical_json(sent[0]["body"]), cloud_canonical_json(sent[1]["body"]));
  EXPECT_EQ(sent[0]["body"], stored["body"]);
}

TEST_F(NodeDirectory, TheDeadlineStopsBeforeTheNextCallAndTheJournalStays) {
  // The authority answer arrives after the whole command's time: the
  // journal is written, the POST is never started.
  const CloudCall slow = [](const std::string& method, const std::string& path, const Json::Value& body,
                            const std::string& request_id, int timeout_ms) {
    // The real call gets 5000 ms of its own, so a slow test server does not end it. The delay that
    // matters is the sleep that follows.
    const Json::Value data = cloud_api_request(method, path, body, request_id, 5000);
    // `timeout_ms` is the time the command still allows for this call. With 50 ms left the sleep
    // is 55 ms, so the deadline has passed when the answer comes back, however fast the server
    // was.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms + 5));
    return data;
  };
  Json::Value options = register_options("n");
  options["timeout_ms"] = 50;
  const Error late = failure([&] { node_directory_command("register", "", options, "late-1", slow); });
  EXPECT_EQ(late.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(late.what(), std::string("Node directory deadline reached; query the original request"));
  EXPECT_EQ(posts("/api/v1/nodes/register").size(), 0u);
  ASSERT_TRUE(fs::exists(journal("late-1")));
  const Json::Value stored = decode(slurp(journal("late-1")));
  EXPECT_EQ(stored["result"], Json::Value());
  // The repeat in time sends the journaled body.
  EXPECT_EQ(run_directory("register", "", register_options("n"), "late-1")["replayed"], false);
  EXPECT_EQ(posts("/api/v1/nodes/register")[0]["body"], stored["body"]);

  // Another invocation holding the request's lock: refused at once.
  const FileLock held(control_dir() / "directory-requests" / "late-1.lock", false);
  EXPECT_EQ(failure([&] { run_directory("register", "", register_options("n"), "late-1"); }).code,
            "OPERATION_BUSY");
}

TEST_F(NodeDirectory, GrantOrderDoesNotCountAndAnotherAccountIsRefused) {
  const fs::path second_root = base / "second-root";
  const orvik_cloud_test::ProgramRun added = orvik({"root", "register", second_root.string(), "--json"});
  ASSERT_EQ(added.status, 0) << added.out;
  std::string other_root;
  const orvik_cloud_test::ProgramRun listed = orvik({"root", "list", "--json"});
  // The list now has two roots in an order the test does not rely on, so the new one is found as
  // the root that is not SetUp's.
  for (const Json::Value& root : listed.envelope["data"]["roots"]) {
    if (root["root_id"] != root_id) other_root = root["root_id"].asString();
  }
  ASSERT_FALSE(other_root.empty());
  Json::Value options = object({{"name", "n"}, {"revision", 0}, {"grants", Json::Value(Json::arrayValue)}});
  options["grants"].append(other_root + ":view");
  options["grants"].append(root_id + ":manager");
  script("POST", "/api/v1/nodes/register", decode("[{\"lose_answer\": true}]"));
  EXPECT_NE(failure([&] { run_directory("register", "", options, "order-1"); }).code, "");
  // The digest of the input recorded at the first attempt. It has to be the same for both grant
  // orders, or the second call would be a conflict instead of a resumption.
  const std::string digest_before = decode(slurp(journal("order-1")))["input_sha256"].asString();
  // The same grants in the other order: the same request, resumed.
  Json::Value reordered = options;
  // Swaps the two entries by reading from `options`, which stays unchanged and is used again
  // further down.
  reordered["grants"][0] = options["grants"][1];
  reordered["grants"][1] = options["grants"][0];
  const Json::Value receipt = run_directory("register", "", reordered, "order-1");
  EXPECT_EQ(receipt["replayed"], true);
  EXPECT_EQ(decode(slurp(journal("order-1")))["input_sha256"], digest_before);
  // The roots leave in ascending order, with ids and roles only.
  const Json::Value roots = posts("/api/v1/nodes/register")[0]["body"]["registration"]["roots"];
  ASSERT_EQ(roots.size(), 2u);
  // The ids are not known beforehand, so the order is compared and not fixed values. The body is
  // the one from the first attempt, whose options named the second root first.
  EXPECT_LT(roots[0]["root_id"].asString(), roots[1]["root_id"].asString());
  // JsonCpp returns member names sorted, so the exact list shows that nothing besides role and id
  // leaves the computer, for instance no folder path.
  EXPECT_EQ(roots[0].getMemberNames(), (std::vector<std::string>{"role", "root_id"}));

  // The same request under another account.
  control("POST", "/test/nodes/control", object({{"owners", object({{"*", "owner_other"}})}}));
  const std::string sum = shell("sha256sum " + journal("order-1").string());
  // Uses the original options, so the input matches the journal and the changed account is the one
  // difference. It must be reported as such and not as a conflict of parameters.
  const Error other = failure([&] { run_directory("register", "", options, "order-1"); });
  EXPECT_EQ(other.code, "NODE_AUTHORITY_CHANGED");
  EXPECT_EQ(other.what(), std::string("Original node request belongs to a different normal account"));
  EXPECT_EQ(shell("sha256sum " + journal("order-1").string()), sum);
}

TEST_F(NodeDirectory, AnyOtherInputUnderTheSameRequestConflicts) {
  ASSERT_EQ(run_directory("register", "", register_options("n"), "same-1")["replayed"], false);
  Json::Value renamed = register_options("m");
  Json::Value revised = register_options("n");
  // Revision 1 is what the node now has, so this would be acceptable as a new request. Under the
  // old id it conflicts, because the revision is part of the recorded input.
  revised["revision"] = 1;
  struct Case {
    const char* label;
    std::string command;
    std::string target;
    Json::Value options;
  };
  // The last case has another command word and finds the same journal, since the file is named
  // after the request id alone.
  const std::vector<Case> cases = {
      {"another name", "register", "", renamed},
      {"another grant", "register", "", register_options("n", "operator")},
      {"another revision", "register", "", revised},
      {"another command word", "unregister", "local", object({})},
  };
  const std::string sum = shell("sha256sum " + journal("same-1").string());
  reset_log();
  for (const Case& c : cases) {
    const Error error = failure([&] { run_directory(c.command, c.target, c.options, "same-1"); });
    EXPECT_EQ(error.code, "REQUEST_CONFLICT") << c.label;
    EXPECT_EQ(error.what(),
              std::string("Original node request has different parameters; query it before starting a new request"))
        << c.label;
  }
  // The conflict is decided from the journal, so none of the cases may reach a POST.
  for (const Json::Value& entry : log("/api/v1/nodes")) EXPECT_NE(entry["method"], "POST");
  EXPECT_EQ(shell("sha256sum " + journal("same-1").string()), sum);

  // An unregister whose answer was lost is repeated with the revision it
  // captured, although the node has moved on meanwhile.
  script("POST", "/api/v1/nodes/" + local_node_identity()["node_id"].asString() + "/unregister",
         decode("[{\"lose_answer\": true}]"));
  EXPECT_NE(failure([&] { run_directory("unregister", "local", object({}), "gone-1"); }).code, "");
  // No revision was given, so the command looked up the node's current one, 1, and recorded it
  // before sending.
  const Json::Value stored = decode(slurp(journal("gone-1")));
  EXPECT_EQ(stored["body"], object({{"expected_revision", 1}}));
  // The lost call had already revoked the node and raised its revision to 2. Looking the revision
  // up again would send 2 and no longer be the same request; with the journaled 1 the server
  // recognises it and returns the earlier outcome.
  const Json::Value receipt = run_directory("unregister", "local", object({}), "gone-1");
  EXPECT_EQ(receipt["replayed"], true);
  EXPECT_EQ(receipt["node"]["state"], "revoked");
}

}  // namespace
}  // namespace orvik
