// Image tasks between two computers of one account: B's `node serve`
// answers an outside WebRTC client (Python's aiortc through the cloud test
// server) that accepts a task, sends a package in chunks encoded by
// Python's base64, executes it and reads what B holds.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/testing/image_fixture.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/ids.h"

namespace {

using orvik::object;
using orvik_node_test::Computer;
using orvik_node_test::Serving;
namespace fs = std::filesystem;

// Each failed image answer must carry this one message, so the tests tell refusals apart by their
// error code. Cache requests fail with a different text, which cache() passes to ask().
const char* const kFailureText = "The original node image request could not be processed";

// The test process runs as `computer` (its home and sign-in) while alive.
class AsComputer {
 public:
  // Each entry has the form NAME=value and is split at its first '=', so a value may itself
  // contain '='. An entry without one would make the later substr throw.
  explicit AsComputer(const Computer& computer) {
    for (const std::string& entry : computer.env) {
      const std::string name = entry.substr(0, entry.find('='));
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string before setenv runs, because setenv may invalidate
      // the pointer from getenv. nullopt records that the name was unset, which differs from set
      // but empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
  }
  // Puts the process environment back: a name that had a value gets it again, and one that was
  // unset is removed rather than left empty.
  ~AsComputer() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Previous value of each replaced variable, in the order of the computer's entries; nullopt
  // means it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture for one serving node and at most one outside client. SetUp starts the node; a test then
// calls connect() for the action it needs before any ask(), and calls connect() again to change
// the action. Requests that B has accepted outlive the channel, so a later channel can go on with
// them.
class NodeImageTasks : public orvik_node_test::TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before b_ and server_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    node_id_ = b_.data({"node", "status"})["node_id"].asString();
    // A node pulls under its own login, which must be the channel's account.
    owner_ = server_.control("POST", "/test/image_tasks/first_account_owns_nodes")["owner_id"].asString();
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.json");
    ASSERT_TRUE(serving_->ready());
    // This token is the outside client's sign-in. B works under its own, and the pull test relies
    // on the two being different.
    token_ = server_.control("POST", "/test/nodes/node_sign_in")["accessToken"].asString();
  }
  // Stops the client first, then the node, and only then lets the base clean up what both were
  // using. Resetting an empty pointer does nothing, so this also works after a SetUp that stopped
  // early.
  void TearDown() override {
    client_.reset();
    serving_.reset();
    TwoComputers::TearDown();
  }

  // A new outside client on a channel claimed for `action`.
  void connect(const std::string& action) {
    // Without this reset the old client would live until the assignment below, that is, until
    // after the new one had started, and two clients would overlap.
    client_.reset();
    client_ = std::make_unique<orvik_test::Program>(std::vector<std::string>{
        "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "offer", "--mode", "client-requests", "--gateway",
        server_.origin + "/api/v1", "--ca", server_.ca_file, "--token", token_, "--node", node_id_, "--root",
        root_id_, "--action", action});
    // The client's first line is its hello. It must be read here, or the first ask() would take it
    // for an answer.
    const Json::Value hello = client_->line(60000);
    ASSERT_EQ(hello["event"], "hello") << orvik::encode(hello);
    ASSERT_EQ(hello["side"], "node");
  }

  // One request over the channel; the node's answer envelope.
  Json::Value ask(const Json::Value& line, const std::string& failure_text = kFailureText) {
    // One line out, one line back: the answer is not matched by request id, so a second request
    // must not be written before the first answer has been read.
    client_->write(line);
    const Json::Value answer = client_->line(60000);
    EXPECT_EQ(answer["event"], "answer") << orvik::encode(answer);
    const Json::Value& payload = answer["payload"];
    // Successes and refusals share one envelope of five members.
    EXPECT_EQ(payload.size(), 5u) << orvik::encode(payload);
    if (payload["ok"] == false) {
      EXPECT_EQ(payload["error"]["message"].asString(), failure_text) << orvik::encode(payload);
    }
    // No answer, refusals included, may reveal where B's data root lies on its disk.
    EXPECT_EQ(orvik::encode(payload).find(b_.default_root().string()), std::string::npos) << orvik::encode(payload);
    return payload;
  }

  // Adds the common members to a copy of `members`. The request id comes from the shared counter
  // ("call-1", "call-2" and so on), so repeated calls differ in it; an accept has it overwritten
  // afterwards with the task's own id.
  Json::Value request(const std::string& operation, Json::Value members) {
    members["schema_version"] = 1;
    members["domain"] = "image";
    members["operation"] = operation;
    members["request_id"] = "call-" + std::to_string(++calls_);
    return members;
  }

  // The one place the channel was claimed for. The first test changes its root_id to check that a
  // body aimed at another root is refused.
  Json::Value location() const {
    return object({{"schema", "orvik-node-image-location/1"}, {"node_id", node_id_}, {"root_id", root_id_}});
  }

  // The package's objects in the order a client sends them.
  struct Sent {
    // "descriptor" for image.json itself, "object" for a file listed in it.
    std::string kind;
    fs::path file;
    std::string sha256;
    std::uint64_t size;
  };
  // Puts the descriptor at index 0 and the listed objects after it in image.json's order.
  // source_of() and the tests depend on this, because B refuses an object's chunk until it has the
  // descriptor.
  std::vector<Sent> package_objects(const fs::path& dir) {
    const std::string text = orvik_cloud_test::slurp(dir / "image.json");
    std::vector<Sent> out{{"descriptor", dir / "image.json", orvik::digest(text), text.size()}};
    const Json::Value descriptor = orvik::decode(text);
    for (const Json::Value& entry : descriptor["objects"]) {
      const std::string sha = entry["digest"].asString();
      // Objects are filed under the first two digits of their digest: one starting with "ab12"
      // lies in objects/ab/.
      out.push_back({"object", dir / "objects" / sha.substr(0, 2) / sha, sha, entry["size"].asUInt64()});
    }
    return out;
  }
  // Needs the descriptor at index 0. transfer_bytes includes the descriptor while object_count
  // leaves it out: a package with one object has two entries here, both sizes are summed and the
  // count is 1.
  Json::Value source_of(const std::vector<Sent>& objects) {
    std::uint64_t total = 0;
    for (const Sent& s : objects) total += s.size;
    return object({{"schema", "orvik-node-image-source/1"},
                   {"kind", "client-package"},
                   {"image_sha256", objects[0].sha256},
                   {"image_bytes", Json::Int64(objects[0].size)},
                   {"transfer_bytes", Json::Int64(total)},
                   {"object_count", Json::Int64(objects.size() - 1)}});
  }
  // `id` names the task. The tests put the same id on the surrounding accept request, and later
  // requests refer to it as original_request_id.
  Json::Value body(const std::string& id, const Json::Value& source, const std::string& name) {
    return object({{"schema_version", 1},
                   {"operation", "run"},
                   {"request_id", id},
                   {"location", location()},
                   {"source", source},
                   {"arguments", object({{"name", name}, {"guest_arch", "x64"}})}});
  }
  Json::Value descriptor_of(const Sent& s) {
    return object({{"kind", s.kind}, {"sha256", s.sha256}, {"size", Json::Int64(s.size)}});
  }
  // Chunk `index` of `s`, encoded by Python.
  Json::Value chunk(const std::string& id, const Sent& s, std::uint64_t index) {
    // Chunks are 256 KiB apart, so index 3 starts at 786432. In an object of 787432 bytes that
    // leaves a last chunk of 1000. The index must lie inside the object, as the unsigned
    // subtraction for the length would wrap otherwise.
    const std::uint64_t offset = index * 262144;
    const Json::Value r = request("object_chunk", object({{"original_request_id", id},
                                                          {"object", descriptor_of(s)},
                                                          {"offset", Json::Int64(offset)}}));
    // The line hands the client a file path and a range instead of the bytes, so that the encoding
    // B has to accept is not produced by this program's own code.
    return ask(object({{"chunk", object({{"request", r},
                                         {"file", s.file.string()},
                                         {"offset", Json::Int64(offset)},
                                         {"length", Json::Int64(std::min<std::uint64_t>(262144, s.size - offset))}})}}));
  }
  // A package in `dir` of one object of `size` bytes (returned).
  static std::string synthetic_package(const fs::path& dir, std::size_t size) {
    std::string content(size, '\0');
    // A fixed pattern starting 5, 18, 31, so the same size gives the same content and digest on
    // each run.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 5);
    // This single object is also named as the manifest, so one digest appears in both places of
    // image.json.
    const std::string sha = orvik::digest(content);
    fs::create_directories(dir / "objects" / sha.substr(0, 2));
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before anyone reads the package.
    std::ofstream(dir / "objects" / sha.substr(0, 2) / sha, std::ios::binary) << content;
    std::ofstream(dir / "image.json", std::ios::binary)
        << orvik::encode(object({{"format", "orvik-image-directory/1"},
                                 {"state", "complete"},
                                 {"manifest_sha256", sha},
                                 {"objects", orvik::array({object({{"digest", sha}, {"size", Json::Int64(size)}})})},
                                 {"provenance", object({{"kind", "private-local"}})}}));
    return content;
  }
  // Every chunk of every object, in order; each answer a progress record.
  void send_all(const std::string& id, const std::vector<Sent>& objects) {
    // Works through the list as given, so the descriptor goes first. The ASSERT inside only leaves
    // this function; a caller that must not go on after a failed chunk has to check
    // HasFatalFailure().
    for (const Sent& s : objects) {
      for (std::uint64_t i = 0; i * 262144 < s.size; ++i) {
        const Json::Value answer = chunk(id, s, i);
        ASSERT_EQ(answer["ok"], true) << orvik::encode(answer);
        EXPECT_EQ(answer["data"].size(), 12u);
      }
    }
  }
  // Every file below `dir` with its digest.
  std::map<std::string, std::string> digests(const fs::path& dir) {
    // Keyed by full path, so comparing two of these maps reveals added, removed and changed files
    // alike. Directories are not recorded, and `dir` has to exist.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) out[entry.path().string()] = orvik::digest(orvik_cloud_test::slurp(entry.path()));
    }
    return out;
  }
  fs::path staging(const std::string& id) {
    // Rebuilds the directory name B uses: a digest over a fixed prefix, the canonical JSON of
    // account, node and root, and the task id. A change to any of these parts on B's side must be
    // made here too, or the tests look in the wrong place.
    const Json::Value scope = object({{"app_id", "app_orvik"}, {"owner_id", owner_}, {"node_id", node_id_},
                                      {"root_id", root_id_}});
    return b_.default_root() / "node-image-staging" /
           orvik::digest("orvik-node-image-transfer/1\n" + orvik::cloud_canonical_json(scope) + "\n" + id);
  }

  // The cloud version "lab:v1" of one raw disk.
  void seed_version() {
    const fs::path file = server_.base / "lab-v1.img";
    {
      // The inner block closes the stream, and so flushes the file, before the server is told its
      // path.
      std::ofstream out(file, std::ios::binary);
      for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7 + 1));
    }
    server_.control("POST", "/test/version",
                    object({{"namespace", "private"},
                            {"repository", "lab"},
                            {"label", "v1"},
                            {"aliases", Json::Value(Json::arrayValue)},
                            {"recipe", object({{"guest_arch", "x86_64"},
                                               {"assets", orvik::array({object({{"id", "disk0"},
                                                                                {"kind", "disk"},
                                                                                {"format", "raw"},
                                                                                {"file", file.string()}})})}})},
                            {"key", ORVIK_OFFICIAL_TEST_KEY}}));
  }
  // Builds a cache request with a fresh request_id each time; the pull it concerns is named by
  // `original`. `arch` matters only for "pull", so queries pass an empty string.
  Json::Value cache_request(const std::string& operation, const std::string& original, const std::string& arch) {
    Json::Value r = object({{"schema_version", 1},
                            {"domain", "cache"},
                            {"operation", operation},
                            {"request_id", "cache-" + std::to_string(++calls_)},
                            {"original_request_id", original}});
    if (operation == "pull") {
      r["reference"] = "cloud://lab:v1";
      r["arch"] = arch;
      r["timeout_ms"] = 30000;
    }
    return r;
  }
  // As ask(), but with the message that failed cache requests carry.
  Json::Value cache(const std::string& operation, const std::string& original, const std::string& arch) {
    return ask(cache_request(operation, original, arch), "The original cache request did not complete");
  }
  // The id B's pull runs under for the current owner's `original`.
  std::string pull_id(const std::string& original) const {
    // The account is part of the digest, so the same original id under another account names
    // another pull. The tests use the result to find B's calls in the server log, to hold one of
    // them and to name the pull's journal file.
    const Json::Value scope = object({{"app_id", "app_orvik"}, {"owner_id", owner_}, {"node_id", node_id_},
                                      {"root_id", root_id_}});
    return "node-cache-" + orvik::digest(orvik::cloud_canonical_json(scope) + "\n" + original).substr(0, 40);
  }

  std::unique_ptr<Serving> serving_;
  std::unique_ptr<orvik_test::Program> client_;
  std::string node_id_;
  std::string token_;
  // Shared by request() and cache_request(), so their generated numbers do not repeat within a
  // test.
  int calls_ = 0;
  // Replaced in SetUp by the account the server reports. staging() and pull_id() digest it, so a
  // wrong value would give paths and ids that B does not use.
  std::string owner_ = "owner_shared";
};

// Takes one package through its whole life: admission and its replay, refused and accepted chunks,
// the staged files, reading on a "show" channel, and finally execution with its replay. The order
// matters, since each refusal is checked at the stage where it applies.
TEST_F(NodeImageTasks, APackageCrossesOneChannelAndBecomesAMachine) {
  const fs::path image = a_.base / "image";
  a_.data({"create", "src", "--preset", "dos", "--disk-mib", "4"});
  a_.data({"image", "export", "src", "--output", image.string(), "--request-id", "exp-1"});
  const std::vector<Sent> objects = package_objects(image);
  const Json::Value source = source_of(objects);
  connect("create");

  // Admission: the same body again gives the same receipt and writes nothing.
  const Json::Value b = body("task-1", source, "copy");
  Json::Value accept = request("accept", object({{"body", b}}));
  // The accept request goes under the task's id instead of a generated one.
  accept["request_id"] = "task-1";
  const Json::Value first = ask(accept);
  ASSERT_EQ(first["ok"], true) << orvik::encode(first);
  EXPECT_EQ(first["data"].size(), 12u);
  EXPECT_EQ(first["data"]["state"], "accepted");
  const fs::path tasks = b_.node_control() / "image-tasks";
  const auto journal = digests(tasks);
  EXPECT_EQ(orvik::encode(ask(accept)["data"]), orvik::encode(first["data"]));
  EXPECT_EQ(digests(tasks), journal);
  // The same task id with a different body is a conflict, not a replay.
  Json::Value renamed = accept;
  renamed["body"]["arguments"]["name"] = "other";
  EXPECT_EQ(ask(renamed)["error"]["code"], "REQUEST_CONFLICT");
  Json::Value elsewhere = accept;
  elsewhere["body"]["location"]["root_id"] = "root-" + std::string(32, 'f');
  EXPECT_EQ(ask(elsewhere)["error"]["code"], "NODE_PERMISSION_DENIED");

  // Refusals before and during the transfer.
  EXPECT_EQ(chunk("task-1", objects[1], 0)["error"]["code"], "NODE_IMAGE_DESCRIPTOR_REQUIRED");
  // The refused chunk left no staging directory behind, although the task itself is already
  // accepted.
  EXPECT_FALSE(fs::exists(staging("task-1")));
  Json::Value bits = request("object_chunk", object({{"original_request_id", "task-1"},
                                                     {"object", descriptor_of(objects[0])},
                                                     {"offset", 0},
                                                     {"chunk_sha256", orvik::digest("ab")},
                                                     {"data", "YWJ="}}));
  // Replaces the descriptor so that digest and size agree with chunk_sha256. The descriptor is
  // still not on B, yet the expected code is the protocol error, so the request's form is judged
  // before the transfer's state.
  bits["object"] = object({{"kind", "object"}, {"sha256", orvik::digest("ab")}, {"size", 2}});
  EXPECT_EQ(ask(bits)["error"]["code"], "NODE_PROTOCOL_ERROR");

  send_all("task-1", objects);
  // Differs from the refused request above in its data text and is well formed, so it gets as far
  // as the check against image.json, which does not list this digest.
  Json::Value undeclared = request("object_chunk", object({{"original_request_id", "task-1"},
                                                           {"object", object({{"kind", "object"},
                                                                              {"sha256", orvik::digest("ab")},
                                                                              {"size", 2}})},
                                                           {"offset", 0},
                                                           {"chunk_sha256", orvik::digest("ab")},
                                                           {"data", "YWI="}}));
  EXPECT_EQ(ask(undeclared)["error"]["code"], "NODE_IMAGE_OBJECT_UNDECLARED");

  const fs::path dir = staging("task-1");
  EXPECT_EQ(orvik_cloud_test::slurp(dir / "image.json"), orvik_cloud_test::slurp(image / "image.json"));
  for (const Sent& s : objects) {
    // The descriptor does not lie under objects/ and was compared just above.
    if (s.kind != "object") continue;
    const fs::path received = dir / "objects" / s.sha256.substr(0, 2) / s.sha256;
    EXPECT_EQ(orvik::digest(orvik_cloud_test::slurp(received)), s.sha256);
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would not pass with its target's mode.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // With everything verified, no partial file may remain.
    EXPECT_NE(entry.path().extension(), ".part");
    EXPECT_EQ(st.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
    // A file must have exactly one link. A directory's count depends on its contents, so it is
    // compared with itself and passes.
    EXPECT_EQ(st.st_nlink, entry.is_directory() ? st.st_nlink : 1u) << entry.path();
  }

  // A read-only channel reads but changes nothing.
  connect("show");
  // The transfer state belongs to the task, not the channel: this new channel finds what the
  // earlier one sent.
  EXPECT_EQ(ask(request("object_progress", object({{"original_request_id", "task-1"},
                                                   {"object", descriptor_of(objects[0])}})))["data"]["state"],
            "verified");
  EXPECT_EQ(ask(request("request", object({{"original_request_id", "task-1"}})))["data"]["request_sha256"],
            first["data"]["request_sha256"]);
  // Reading a task that was not executed is a success with state "not_started" and null fields,
  // not an error.
  const Json::Value before = ask(request("execution_read", object({{"original_request_id", "task-1"}})));
  EXPECT_EQ(before["data"]["state"], "not_started") << orvik::encode(before);
  EXPECT_TRUE(before["data"]["vm_id"].isNull());
  EXPECT_TRUE(before["data"]["result"].isNull());
  EXPECT_TRUE(before["data"]["error"].isNull());
  EXPECT_EQ(chunk("task-1", objects[0], 0)["error"]["code"], "NODE_PERMISSION_DENIED");
  EXPECT_EQ(ask(request("execute", object({{"original_request_id", "task-1"}, {"timeout_ms", 30000}})))["error"]["code"],
            "NODE_PERMISSION_DENIED");
  // Even an exact replay of the accepted request is refused here, so the channel's action counts
  // before the stored receipt does.
  EXPECT_EQ(ask(accept)["error"]["code"], "NODE_PERMISSION_DENIED");

  // Execution on the creating channel, replayed by a second request.
  connect("create");
  // The execution limit of 30 seconds is shorter than the 60 seconds ask() waits, so B's own
  // timeout would arrive as an answer.
  const Json::Value executed =
      ask(request("execute", object({{"original_request_id", "task-1"}, {"timeout_ms", 30000}})));
  ASSERT_EQ(executed["ok"], true) << orvik::encode(executed);
  EXPECT_EQ(executed["data"].size(), 8u);
  EXPECT_EQ(executed["data"]["state"], "completed") << orvik::encode(executed);
  EXPECT_EQ(executed["data"]["result"]["guest_readiness"], "unverified");
  EXPECT_EQ(executed["data"]["result"]["vm_state"], "running");
  // This request has a new request_id but the same original_request_id, and must return the stored
  // outcome.
  const Json::Value again =
      ask(request("execute", object({{"original_request_id", "task-1"}, {"timeout_ms", 30000}})));
  EXPECT_EQ(orvik::encode(again["data"]), orvik::encode(executed["data"]));
  const Json::Value shown = b_.data({"show", "copy"});
  EXPECT_EQ(shown["config"]["vm_id"], executed["data"]["vm_id"]) << orvik::encode(shown);
  // Two execute requests must leave one run record, which shows that the second did not start
  // another machine.
  int runs = 0;
  for (const auto& entry : fs::directory_iterator(b_.default_root() / "cloud" / "runs")) {
    if (orvik::full_match(entry.path().filename().string(), "node-image-[0-9a-f]{40}\\.json")) ++runs;
  }
  EXPECT_EQ(runs, 1);
  b_.run({"poweroff", "copy"});
}

// A package of a machine holding the guest kit's test CD: once executed on
// B, the machine boots the CD and the kit's kernel says it is ready on B's
// serial log.
TEST_F(NodeImageTasks, AnExecutedPackageBootsTheGuestKit) {
  const char* exe = std::getenv("ORVIK_EXE");
  // The CD is looked up beside the program under test. Without ORVIK_EXE the parent path is empty
  // and the lookup is relative to the working directory.
  const fs::path iso = fs::path(exe ? exe : "orvik").parent_path() / "tests" / "guest-kit" / "iso" / "boot.iso";
  if (!fs::exists(iso)) GTEST_SKIP() << "no test CD " << iso << " (build guest_iso)";
  const fs::path image = a_.base / "kit-image";
  a_.data({"create", "kit", "--preset", "dos", "--disk-mib", "4"});
  a_.data({"media", "attach", "kit", "--device", "cd0", "--path", iso.string(), "--format", "raw", "--revision",
           std::to_string(a_.data({"show", "kit"})["config"]["config_revision"].asInt64())});
  // The serial port on, where the kit's kernel says it is ready.
  Json::Value config = a_.data({"show", "kit"})["config"];
  // The configuration was read after the attach, so it already includes the CD and the current
  // revision that the apply passes on.
  config["serial"] = true;
  orvik_cloud_test::spit(a_.base / "serial.json", orvik::encode(config));
  a_.data({"config", "apply", "kit", "--file", (a_.base / "serial.json").string(), "--revision",
           config["config_revision"].asString()});
  a_.data({"image", "export", "kit", "--output", image.string(), "--include-device", "cd0", "--request-id", "exp-kit"});
  const std::vector<Sent> objects = package_objects(image);
  connect("create");
  Json::Value accept = request("accept", object({{"body", body("task-kit", source_of(objects), "kit")}}));
  accept["request_id"] = "task-kit";
  ASSERT_EQ(ask(accept)["ok"], true);
  send_all("task-kit", objects);
  // An ASSERT that fails in send_all() does not end this test by itself.
  if (HasFatalFailure()) return;
  const Json::Value executed =
      ask(request("execute", object({{"original_request_id", "task-kit"}, {"timeout_ms", 30000}})));
  ASSERT_EQ(executed["data"]["state"], "completed") << orvik::encode(executed);
  EXPECT_EQ(executed["data"]["result"]["vm_state"], "running");
  // B's machine directory is named by the id from the execution result, not by the machine's name.
  const fs::path serial = b_.default_root() / "vms" / executed["data"]["vm_id"].asString() / "logs" / "serial.log";
  // Only a hung guest reaches the bound.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // "completed" only says the machine runs; whether the guest has booted shows in its log, so that
  // is polled ten times a second.
  while (orvik_cloud_test::slurp(serial).find("ORVIK-MB-READY") == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    ::usleep(100000);
  }
  // The log is judged last, after the poweroff, so a guest that never became ready is still
  // stopped before the test fails.
  const std::string log = orvik_cloud_test::slurp(serial);
  EXPECT_EQ(b_.data({"show", "kit"})["runtime"]["state"], "running");
  b_.run({"poweroff", "kit"});
  EXPECT_NE(log.find("ORVIK-MB-READY"), std::string::npos) << log;
}

// B pulls a cloud version into its own root with its own sign-in, and
// answers for it later on a read-only channel; under another account the
// same original request id names another pull.
TEST_F(NodeImageTasks, ANodePullsACloudVersionOnRequest) {
  seed_version();
  // The public reference is made of node, root and original id; the account is not in it.
  const std::string reference = node_id_ + "/" + root_id_ + "/cache/pull-1";
  connect("create");
  const Json::Value pulled = cache("pull", "pull-1", "x86_64");
  ASSERT_EQ(pulled["ok"], true) << orvik::encode(pulled);
  EXPECT_EQ(pulled["data"]["state"], "completed");
  EXPECT_EQ(pulled["data"]["cache"].size(), 5u);
  EXPECT_EQ(pulled["data"]["request_ref"], reference);
  EXPECT_NO_THROW(orvik::validate_node_cache_pull_receipt(pulled["data"], reference, ""));
  EXPECT_EQ(cache("pull", "pull-2", "aarch64")["error"]["code"], "INVALID_ARGUMENT");
  // A query is refused on a "create" channel just as a pull is on a "show" channel further down.
  EXPECT_EQ(cache("request", "pull-1", "")["error"]["code"], "NODE_PERMISSION_DENIED");
  const Json::Value listed = b_.data({"cloud", "cache", "list"});
  EXPECT_NE(orvik::encode(listed).find(pulled["data"]["cache"]["cache_id"].asString()), std::string::npos)
      << orvik::encode(listed);

  // The server saw B's own sign-in on the pull's requests, never the
  // client's; the object downloads themselves carry no bearer at all.
  std::set<std::string> node_bearers;
  for (const Json::Value& entry : server_.log()) {
    // rfind with position 0 is a prefix test. The sign-in on these authority calls is taken as B's
    // own and compared with that on the pull's calls.
    if (entry["headers"]["X-Request-ID"].asString().rfind("rtc-node-authority-", 0) == 0) {
      node_bearers.insert(entry["headers"]["Authorization"].asString());
    }
  }
  ASSERT_FALSE(node_bearers.empty());
  // The log holds a digest in place of the token, so the client's token is digested the same way;
  // comparing the plain token could not find a match.
  const std::string client_bearer = "Bearer sha256:" + orvik::digest(token_);
  EXPECT_EQ(node_bearers.count(client_bearer), 0u);
  int pull_requests = 0, downloads = 0;
  for (const Json::Value& entry : server_.log()) {
    const std::string path = entry["path"].asString();
    const Json::Value& headers = entry["headers"];
    // Sorts the log into the pull's own calls, which need B's bearer, and downloads, which must
    // have none. A resolve or object call gets to the last branch only when its id does not start
    // with this pull's id, and that is a failure.
    if (headers["X-Request-ID"].asString().rfind(pull_id("pull-1"), 0) == 0) {
      ++pull_requests;
      EXPECT_EQ(node_bearers.count(headers["Authorization"].asString()), 1u) << orvik::encode(entry);
    } else if (path.rfind("/storage/", 0) == 0) {
      ++downloads;
      EXPECT_FALSE(headers.isMember("Authorization")) << orvik::encode(entry);
    } else if (path.rfind("/api/v1/resolve", 0) == 0 || path.find("/objects/") != std::string::npos) {
      ADD_FAILURE() << "a pull request under another id: " << orvik::encode(entry);
    }
  }
  EXPECT_GE(pull_requests, 2);  // the resolution and at least one object ticket
  EXPECT_GE(downloads, 1);

  connect("show");
  EXPECT_EQ(orvik::encode(cache("request", "pull-1", "")["data"]), orvik::encode(pulled["data"]));
  // An original id that was never pulled is a normal answer, not an error.
  EXPECT_EQ(cache("request", "pull-9", "")["data"]["state"], "not_started");
  EXPECT_EQ(cache("pull", "pull-3", "x86_64")["error"]["code"], "NODE_PERMISSION_DENIED");

  // Another account's requests for the same original id, answered as B's
  // node process would answer a channel of that account (its own session
  // refuses to serve another account, so the dispatch runs here under B's
  // home and sign-in): its query names another pull that never started,
  // its pull cannot use B's login, and B's journal stays as it was.
  const fs::path pulls = b_.default_root() / "cloud" / "pulls";
  const auto journal = digests(pulls);
  // Stays in force until the test ends, so everything below runs with B's environment.
  const AsComputer as_b(b_);
  const auto dispatch = [&](const std::string& owner, const std::string& action, const Json::Value& request) {
    orvik::NodeChannelAdmission admission =
        orvik_node_test::local_admission(node_id_, root_id_, action, "node", "rtc-other-1");
    // The admission and the authority answer below must name the same account; the dispatch then
    // sees a consistent channel that belongs to someone else.
    admission.account["owner_id"] = owner;
    const orvik::CloudCall current = orvik_node_test::current_gateway(node_id_, root_id_, "manager");
    return orvik::node_cache_pull_dispatch(admission, request,
                                           [=](const std::string& method, const std::string& path,
                                               const Json::Value& body, const std::string& id, int timeout) {
                                             Json::Value answer = current(method, path, body, id, timeout);
                                             // Only the authority answer is altered; other calls
                                             // pass through unchanged.
                                             if (path == "/nodes/authority") answer["owner_id"] = owner;
                                             return answer;
                                           });
  };
  const Json::Value other = dispatch("owner_other", "show", cache_request("request", "pull-1", ""));
  ASSERT_EQ(other["ok"], true) << orvik::encode(other);
  EXPECT_EQ(other["data"]["state"], "not_started");
  EXPECT_TRUE(other["data"]["source_fingerprint"].isNull());
  EXPECT_TRUE(other["data"]["cache"].isNull());
  // The reference equals the first account's because it contains no account, although the pull
  // behind it is a different one.
  EXPECT_EQ(other["data"]["request_ref"], reference);
  EXPECT_EQ(dispatch("owner_other", "create", cache_request("pull", "pull-1", "x86_64"))["error"]["code"],
            "NODE_AUTHORITY_CHANGED");
  EXPECT_EQ(digests(pulls), journal);
  // The real owner gets the finished pull through this same local dispatch, so "not_started" above
  // came from the account and not from calling it here.
  EXPECT_EQ(orvik::encode(dispatch(owner_, "show", cache_request("request", "pull-1", ""))["data"]),
            orvik::encode(pulled["data"]));
}

// B's registered root swapped for a copy with the same root_id while the
// server holds the pull's first Cloud request: the next guard check finds
// the root moved, and nothing reaches the copy. (That request is the first
// one sure to come after the pull took its root and read the account: the
// channel's own currency check before a request reads the account only
// when its last read is half a second old.)
TEST_F(NodeImageTasks, ARootSwappedDuringAPullIsRefused) {
  seed_version();
  connect("create");
  // Both the id prefix and the path select the request to hold, so B's other calls still get
  // through.
  server_.control("POST", "/test/requests/hold",
                  object({{"prefix", pull_id("pull-1")}, {"path", "/api/v1/resolve"}}));
  // Written without ask(), which would wait for an answer that cannot come before the release. The
  // answer is read further down.
  client_->write(cache_request("pull", "pull-1", "x86_64"));
  // Up to 600 waits of a tenth of a second, about a minute, for B's request to reach the server.
  for (int i = 0; i < 600 && server_.control("GET", "/test/requests/held")["held"].asInt() < 1; ++i) {
    ::usleep(100000);
  }
  ASSERT_EQ(server_.control("GET", "/test/requests/held")["held"], 1);
  const fs::path copy = b_.base / "root-copy";
  // The copy is made while the pull is waiting. The check at the end that it has no journal file
  // therefore also shows that none existed at this moment.
  ASSERT_EQ(orvik_node_test::shell_output("cp -a '" + b_.default_root().string() + "' '" + copy.string() + "'"), "");
  const fs::path registry = b_.base / "appdata" / "orvik" / "roots.json";
  Json::Value roots = orvik::decode(orvik_cloud_test::slurp(registry));
  for (Json::Value& entry : roots["roots"]) {
    // Only the path changes. The root_id stays the same, so the id alone cannot reveal the swap.
    if (entry["root_id"] == root_id_) entry["path"] = copy.string();
  }
  // Written beside the registry and renamed over it, so B reads either the old or the new file and
  // not a half-written one.
  orvik_cloud_test::spit(registry.string() + ".new", orvik::encode(roots));
  fs::rename(registry.string() + ".new", registry);
  server_.control("POST", "/test/requests/release");
  const Json::Value answer = client_->line(60000);
  ASSERT_EQ(answer["event"], "answer") << orvik::encode(answer);
  EXPECT_EQ(answer["payload"]["error"]["code"], "ROOT_IDENTITY_CHANGED") << orvik::encode(answer);
  EXPECT_EQ(answer["payload"]["error"]["message"], "The original cache request did not complete");
  EXPECT_FALSE(fs::exists(copy / "cloud" / "pulls" / (pull_id("pull-1") + ".json")));
}

// B's node serve killed between two chunks and started again: the
// progress names exactly the chunks not yet confirmed and the rest
// completes the object.
TEST_F(NodeImageTasks, AKilledNodeResumesFromItsConfirmedChunks) {
  const fs::path image = a_.base / "synthetic";
  // 787432 bytes make four chunks: three full ones and a last one of 1000 bytes.
  const std::string content = synthetic_package(image, 3 * 262144 + 1000);
  const std::string sha = orvik::digest(content);
  const std::vector<Sent> objects = package_objects(image);
  connect("create");
  Json::Value accept = request("accept", object({{"body", body("task-2", source_of(objects), "resumed")}}));
  accept["request_id"] = "task-2";
  ASSERT_EQ(ask(accept)["ok"], true);
  ASSERT_EQ(chunk("task-2", objects[0], 0)["ok"], true);
  ASSERT_EQ(chunk("task-2", objects[1], 0)["ok"], true);
  // Chunk 2 goes before chunk 1 to leave a gap, so B has to remember single chunks and not just
  // how far it got.
  ASSERT_EQ(chunk("task-2", objects[1], 2)["ok"], true);
  client_.reset();
  // Killed explicitly first, because the assignment below starts the new process before it
  // destroys the old object.
  serving_->kill();
  serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve-2.json");
  ASSERT_TRUE(serving_->ready());
  connect("create");
  const Json::Value progress =
      ask(request("object_progress", object({{"original_request_id", "task-2"}, {"object", descriptor_of(objects[1])}})));
  // Chunks 0 and 2 were confirmed before the kill, which leaves 1 and 3.
  EXPECT_EQ(progress["data"]["missing_chunks"], orvik::array({1, 3})) << orvik::encode(progress);
  // Chunk 3 is still missing after this one, so the object is not verified until the next line.
  EXPECT_EQ(chunk("task-2", objects[1], 1)["data"]["state"], "receiving");
  EXPECT_EQ(chunk("task-2", objects[1], 3)["data"]["state"], "verified");
  EXPECT_EQ(orvik_cloud_test::slurp(staging("task-2") / "objects" / sha.substr(0, 2) / sha), content);
}

// B's data root on a small volume of its own: a tmpfs bound over the root
// in this test's private mount namespace, which B's node serve inherits.
// Through B's node serve the accept and a chunk keep their safety margin to
// the byte, and a refused chunk stays pending until space is freed.
class NodeImageVolume : public NodeImageTasks {
 protected:
  void SetUp() override {
    NodeImageTasks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A process keeps the mount namespace it started in, so the running node would not see the new
    // volume. It is stopped here and started again after the mounts.
    serving_.reset();
    // Needs the privilege to create a mount namespace; without it the setup fails here.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new namespace starts with the old propagation settings, so on shared mounts the ones made
    // below would also appear outside. Making the whole tree private prevents that.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    volume_ = b_.base / "volume";
    fs::create_directories(volume_);
    ASSERT_EQ(::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=160m,mode=0700"), 0);
    // Must come before the bind, which hides the original root under the same path.
    ASSERT_EQ(orvik_node_test::shell_output("cp -a '" + b_.default_root().string() + "' '" +
                                            (volume_ / "data").string() + "'"),
              "");
    ASSERT_EQ(::mount((volume_ / "data").c_str(), b_.default_root().c_str(), nullptr, MS_BIND, nullptr), 0);
    // Set only after the bind has succeeded, so TearDown does not try to unmount a root that was
    // not covered.
    bound_ = true;
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve-volume.json");
    ASSERT_TRUE(serving_->ready());
  }
  // Undoes the setup in reverse: the node, the bind, the volume, then the rest. MNT_DETACH removes
  // a mount from the tree even while something still uses it.
  void TearDown() override {
    serving_.reset();
    if (bound_) ::umount2(b_.default_root().c_str(), MNT_DETACH);
    if (!volume_.empty()) ::umount2(volume_.c_str(), MNT_DETACH);
    NodeImageTasks::TearDown();
  }
  // The fill file lies beside "data" on the same volume, so it uses up the space B sees without
  // appearing in B's root. Removing it frees the space again.
  void leave(std::uint64_t left) { orvik_image_test::leave_available(b_.default_root(), volume_ / "fill", left); }

  fs::path volume_;
  bool bound_ = false;
};

// Sets the free space just below and then at what the accept needs, and does the same for a chunk
// with a shortfall of 16 pages, checking what B recorded after each refusal.
TEST_F(NodeImageVolume, AcceptAndChunksKeepTheirMargin) {
  const fs::path image = a_.base / "small";
  const std::string content = synthetic_package(image, 4096);
  const std::vector<Sent> objects = package_objects(image);
  const Json::Value source = source_of(objects);
  const std::uint64_t page = 4096;
  // The fixed parts add up to 75513856 bytes, which is 18436 pages; the descriptor and the
  // 4096-byte object come on top.
  const std::uint64_t needed = 16384 + source["transfer_bytes"].asUInt64() + 8388608 + 67108864;
  // Free space on the volume changes by whole pages, so the need is rounded up. The object adds
  // one page and the short descriptor part of another, giving 18438 pages.
  const std::uint64_t rounded = (needed + page - 1) / page * page;
  connect("create");
  Json::Value accept = request("accept", object({{"body", body("task-3", source, "small")}}));
  accept["request_id"] = "task-3";

  // One page less, 18437, covers everything but the descriptor's bytes and must be refused.
  leave(rounded - page);
  const fs::path tasks = b_.node_control() / "image-tasks";
  EXPECT_EQ(ask(accept)["error"]["code"], "NODE_IMAGE_CAPACITY");
  // Nothing journaled: at most the journal's lock file is there.
  for (const auto& [name, digest] : orvik_image_test::snapshot(tasks)) EXPECT_EQ(name, "admission.lock");
  // The refused accept must not have used any space either.
  EXPECT_EQ(orvik_image_test::available_bytes(b_.default_root()), rounded - page);
  leave(rounded);
  const Json::Value accepted = ask(accept);
  ASSERT_EQ(accepted["ok"], true) << orvik::encode(accepted);

  // A chunk needs its object's size and 64 MiB free when it is written.
  fs::remove(volume_ / "fill");
  ASSERT_EQ(chunk("task-3", objects[0], 0)["ok"], true);
  // Object and 64 MiB together are exactly 16385 pages; 16 fewer leave 16369, which is 64 KiB
  // short.
  leave((content.size() + 67108864 + page - 1) / page * page - 16 * page);
  EXPECT_EQ(chunk("task-3", objects[1], 0)["error"]["code"], "NODE_IMAGE_CAPACITY");
  // The refusal does not end the transfer: chunk 0 is kept as pending and the object is still
  // being received.
  const Json::Value pending = ask(request(
      "object_progress", object({{"original_request_id", "task-3"}, {"object", descriptor_of(objects[1])}})));
  EXPECT_EQ(pending["data"]["state"], "receiving") << orvik::encode(pending);
  EXPECT_EQ(pending["data"]["pending_chunk"]["index"], 0);
  fs::remove(volume_ / "fill");
  // Sending the same chunk again is enough once there is room; the task needs no second accept.
  EXPECT_EQ(chunk("task-3", objects[1], 0)["data"]["state"], "verified");
  EXPECT_EQ(orvik_cloud_test::slurp(staging("task-3") / "objects" / objects[1].sha256.substr(0, 2) /
                                    objects[1].sha256),
            content);
}

}  // namespace
