// Readers and writers at the same time, as separate processes: a reader
// sees a machine as it was before or after a change, never an error made of
// both, and a change fails only for the reasons a concurrent change gives.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cli/commands/test_process.h"

namespace orvik_test {
namespace {

namespace fs = std::filesystem;

constexpr int kFillers = 100;

class CommandConcurrency : public CommandSession {
 protected:
  void SetUp() override {
    CommandSession::SetUp();
    alpha_ = create("alpha");
    create("beta");
    // More machines widen the time between a listing's reading of a
    // configuration and its identity check.
    for (int i = 0; i < kFillers; ++i) {
      Json::Value config = alpha_;
      char id[40];
      std::snprintf(id, sizeof id, "vm-%032x", i + 1);
      config["vm_id"] = id;
      config["name"] = "filler-" + std::to_string(i);
      fs::create_directories(root() / "vms" / id);
      std::ofstream(root() / "vms" / id / "config.json") << config.toStyledString();
    }
    floppy_ = write_document("floppy.json", device("floppy0"));
  }

  Json::Value device(const std::string& id) {
    for (const Json::Value& d : alpha_["devices"]) {
      if (d["id"].asString() == id) return d;
    }
    ADD_FAILURE() << "no device " << id;
    return Json::Value();
  }

  // The envelope of one run, parsed without asserting anything.
  Json::Value envelope(const Words& words) { return parse(run(words).out); }

  Json::Value alpha_;
  std::string floppy_;
};

TEST_F(CommandConcurrency, ReadersSeeOldOrNewStateWhileAMachineChanges) {
  std::atomic<bool> writing{true};
  std::vector<Json::Value> writes;
  std::thread writer([&] {
    int revision = 1;
    for (int i = 0; i < 30; ++i, ++revision) {
      writes.push_back(i % 2 == 0 ? envelope({"device", "remove", "alpha", "--device", "floppy0", "--revision",
                                              std::to_string(revision)})
                                  : envelope({"device", "add", "alpha", "--file", floppy_, "--revision",
                                              std::to_string(revision)}));
    }
    writing = false;
  });
  const Words reads[] = {{"ls"}, {"show", "beta"}, {"show", "alpha"}};
  std::vector<std::vector<Json::Value>> answers(std::size(reads));
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < std::size(reads); ++r) {
    readers.emplace_back([&, r] {
      // Until the writer is done; the bound only keeps a broken writer from
      // holding the test forever.
      for (int i = 0; i < 1000 && writing; ++i) answers[r].push_back(envelope(reads[r]));
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();

  for (const Json::Value& write : writes) EXPECT_TRUE(write["ok"].asBool()) << write.toStyledString();
  for (const Json::Value& list : answers[0]) {
    ASSERT_TRUE(list["ok"].asBool()) << list.toStyledString();
    EXPECT_TRUE(list["data"]["complete"].asBool()) << list.toStyledString();
    EXPECT_EQ(list["data"]["machines"].size(), kFillers + 2u);
  }
  for (std::size_t r = 1; r < std::size(reads); ++r) {
    for (const Json::Value& show : answers[r]) {
      ASSERT_TRUE(show["ok"].asBool()) << show.toStyledString();
      EXPECT_EQ(show["data"]["config"]["name"].asString(), reads[r][1]);
    }
  }
}

TEST_F(CommandConcurrency, SimultaneousChangesFailOnlyAsConcurrentChanges) {
  const std::set<std::string> expected = {"CONFIG_CONFLICT", "OPERATION_BUSY"};
  int revision = 1;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(envelope({"device", "remove", "alpha", "--device", "floppy0", "--revision",
                          std::to_string(revision++)})["ok"]
                    .asBool());
    std::vector<Json::Value> answers(16);
    std::vector<std::thread> adders;
    for (Json::Value& answer : answers) {
      adders.emplace_back([&, r = std::to_string(revision)] {
        answer = envelope({"device", "add", "alpha", "--file", floppy_, "--revision", r});
      });
    }
    for (std::thread& t : adders) t.join();
    int applied = 0;
    for (const Json::Value& answer : answers) {
      if (answer["ok"].asBool()) {
        ++applied;
      } else {
        EXPECT_EQ(expected.count(answer["error"]["code"].asString()), 1u) << answer.toStyledString();
      }
    }
    EXPECT_LE(applied, 1);
    // Whatever the answers said, the machine holds one settled state.
    const Json::Value config = envelope({"config", "show", "alpha"})["data"];
    ASSERT_TRUE(config.isObject());
    revision = static_cast<int>(config["config_revision"].asInt());
    EXPECT_EQ(config["config_revision"].asInt(), applied == 1 ? 3 + round * 2 : 2 + round * 2);
    if (applied == 0) {
      // No add went through (all of them met one another); put the drive
      // back so the next round starts alike.
      ASSERT_TRUE(envelope({"device", "add", "alpha", "--file", floppy_, "--revision", std::to_string(revision++)})
                      ["ok"].asBool());
    }
  }
}

}  // namespace
}  // namespace orvik_test
