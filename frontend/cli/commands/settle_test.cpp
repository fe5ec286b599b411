// Requests whose command died while they were pending: a repeat with the
// same request id, and request show, settle them from the machine's state
// once no process holds the request any more.
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

class Settle : public orvik_test::CommandSession {
 protected:
  // The record a command leaves when it is killed after accepting the
  // request: its arguments (the machine named by its id), and "pending".
  void leave_pending(const std::string& request_id, const Words& words, const Json::Value& options,
                     const Json::Value& config) {
    Json::Value summary(Json::arrayValue);
    for (const std::string& w : words) summary.append(w);
    summary.append(options);
    Json::Value record(Json::objectValue);
    record["request_id"] = request_id;
    record["fingerprint"] = orvik::digest(orvik::encode(summary));
    record["command"] = words[0];
    record["vm_id"] = config["vm_id"];
    record["state"] = "pending";
    record["accepted_at"] = "2026-01-01T00:00:00Z";
    if (options.isMember("revision")) {
      record["revision"] = Json::Value(Json::UInt64(std::stoull(options["revision"].asString())));
    }
    std::ofstream(root() / "requests" / (request_id + ".json")) << orvik::encode(record) << "\n";
  }
  // The attach line of the cases below, as given and as journaled.
  Words attach_line(const std::string& vm, const std::string& revision) {
    return {"media", "attach", vm, "--device", "floppy0", "--path", image_, "--format", "raw", "--revision", revision};
  }
  Json::Value attach_options(const std::string& revision) {
    Json::Value options(Json::objectValue);
    options["device"] = "floppy0";
    options["format"] = "raw";
    options["path"] = image_;
    options["revision"] = revision;
    return options;
  }
  void SetUp() override {
    CommandSession::SetUp();
    image_ = write_document("floppy.img", Json::Value("x"));
  }
  std::string image_;
};

TEST_F(Settle, ChangeThatNeverHappenedFailsAndMayBeRetried) {
  const Json::Value config = create("alpha");
  const std::string vm = config["vm_id"].asString();
  leave_pending("p1", {"media", "attach", vm}, attach_options("1"), config);

  Words line = attach_line("alpha", "1");
  line.insert(line.end(), {"--request-id", "p1"});
  Json::Value env = command(line);
  EXPECT_FALSE(env["ok"].asBool()) << last_output_;
  EXPECT_EQ(env["error"]["code"].asString(), "REQUEST_INTERRUPTED");
  EXPECT_EQ(data({"request", "show", "p1"})["state"].asString(), "failed");
  EXPECT_EQ(data({"show", "alpha"})["config"]["config_revision"].asUInt(), 1u);
  // Nothing was applied: the same change under a new request id goes through.
  line = attach_line("alpha", "1");
  line.insert(line.end(), {"--request-id", "p2"});
  EXPECT_EQ(data(line)["config_revision"].asUInt(), 2u);
}

TEST_F(Settle, ChangeThatWasWrittenIsFinished) {
  const Json::Value config = create("alpha");
  const std::string vm = config["vm_id"].asString();
  // The command wrote the new configuration and was killed before its answer.
  Json::Value written = config;
  written["config_revision"] = 2;
  written["media"]["floppy0"] =
      orvik::object({{"path", image_}, {"ownership", "external"}, {"format", "raw"}, {"readonly", true}});
  std::ofstream(vm_dir(config) / "config.json") << orvik::encode(written) << "\n";
  leave_pending("p1", {"media", "attach", vm}, attach_options("1"), config);

  EXPECT_EQ(data({"request", "show", "p1"})["state"].asString(), "completed");
  Words line = attach_line("alpha", "1");
  line.insert(line.end(), {"--request-id", "p1"});
  const Json::Value answer = data(line);
  EXPECT_EQ(answer["config_revision"].asUInt(), 2u);
  EXPECT_EQ(answer["media"]["floppy0"]["path"].asString(), image_);
}

TEST_F(Settle, RevisionTakenByAnotherRequestMeansThisOneFailed) {
  const Json::Value config = create("alpha");
  const std::string vm = config["vm_id"].asString();
  Words other = attach_line("alpha", "1");
  other.insert(other.end(), {"--request-id", "other"});
  data(other);
  leave_pending("p1", {"media", "attach", vm}, attach_options("1"), config);
  EXPECT_EQ(data({"request", "show", "p1"})["state"].asString(), "failed");
}

TEST_F(Settle, DeletionAndStart) {
  const Json::Value config = create("alpha");
  const std::string vm = config["vm_id"].asString();
  // A start killed before its supervisor ran: the machine is stopped.
  leave_pending("s1", {"start", vm}, Json::Value(Json::objectValue), config);
  Json::Value env = command({"start", "alpha", "--request-id", "s1"});
  EXPECT_FALSE(env["ok"].asBool()) << last_output_;
  EXPECT_EQ(env["error"]["code"].asString(), "REQUEST_INTERRUPTED");
  EXPECT_FALSE(fs::exists(vm_dir(config) / "runtime.json"));

  // A deletion killed after its record was written is finished.
  data({"delete", "alpha", "--request-id", "d0"});
  leave_pending("d1", {"delete", vm}, Json::Value(Json::objectValue), config);
  const Json::Value shown = data({"request", "show", "d1"});
  EXPECT_EQ(shown["state"].asString(), "completed");
  EXPECT_EQ(shown["result"]["data"]["vm_id"].asString(), vm);
}

TEST_F(Settle, CreationChangedSinceIsFinished) {
  const Json::Value config = create("alpha");
  Words line = attach_line("alpha", "1");
  line.insert(line.end(), {"--request-id", "a1"});
  data(line);
  // The creation's record as a killed creation leaves it.
  Json::Value record = orvik::read_json(root() / "requests" / "create-alpha.json");
  record.removeMember("result");
  record.removeMember("finished_at");
  record["state"] = "pending";
  std::ofstream(root() / "requests" / "create-alpha.json") << orvik::encode(record) << "\n";
  const Json::Value shown = data({"request", "show", "create-alpha"});
  EXPECT_EQ(shown["state"].asString(), "completed");
  EXPECT_EQ(shown["result"]["data"]["vm_id"], config["vm_id"]);
}

}  // namespace
