// Finding one machine among many, through the built executable: a command
// that names one machine reads a constant number of configuration files
// however many machines the data root holds, and the machine index that
// makes this so never changes an answer, whatever happened behind its back.
// Files opened are counted by a preloaded counter (testing/open_counter.c).
#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frontend/cli/commands/test_process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMachines = 300;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string name_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "m%04d", i);
  return name;
}

// Distinct in their first eight digits, so that a prefix of them names one.
std::string id_of(int i) {
  const unsigned n = static_cast<unsigned>(i) + 1;
  char id[40];
  std::snprintf(id, sizeof id, "vm-%08x%08x%08x%08x", n * 2654435761u, n * 40503u, n * 2246822519u, n);
  return id;
}

class MachineLookup : public orvik_test::CommandSession {
 protected:
  // m0000 made by `create`, the others copies of its configuration under
  // their own identities and names, as a restored backup would leave them.
  void SetUp() override {
    CommandSession::SetUp();
    counter_ = (fs::path(exe_).parent_path() / "orvik_open_counter.so").string();
    ASSERT_TRUE(fs::exists(counter_)) << counter_;
    const Json::Value made = create(name_of(0));
    model_ = read_text(vm_dir(made) / "config.json");
    model_id_ = made["vm_id"].asString();
    for (int i = 1; i < kMachines; ++i) add_machine(id_of(i), name_of(i));
  }

  void add_machine(const std::string& id, const std::string& name) {
    std::string config = model_;
    config.replace(config.find(model_id_), model_id_.size(), id);
    const std::string old_name = "\"name\":\"" + name_of(0) + "\"";
    config.replace(config.find(old_name), old_name.size(), "\"name\":\"" + name + "\"");
    fs::create_directories(root() / "vms" / id);
    write_text(root() / "vms" / id / "config.json", config);
  }

  // Runs one command with the counter; returns its envelope and the number
  // of configuration files its processes opened.
  std::pair<Json::Value, int> counted(const orvik_test::Words& words) {
    const fs::path tally = home_ / "opens.txt";
    fs::remove(tally);
    extra_env_ = {"LD_PRELOAD=" + counter_, "ORVIK_COUNT_OPEN_SUFFIX=/config.json",
                  "ORVIK_COUNT_OPEN_FILE=" + tally.string()};
    const orvik_test::Outcome outcome = run(words);
    extra_env_.clear();
    int total = 0;
    std::ifstream in(tally);
    for (int n; in >> n;) total += n;
    EXPECT_EQ(outcome.err, "");
    return {orvik_test::one_envelope(outcome.out), total};
  }

  std::string counter_;
  std::string model_;
  std::string model_id_;
};

TEST_F(MachineLookup, OneMachineCommandsReadAConstantNumberOfConfigurations) {
  // The first listing reads every configuration: the counter sees them.
  const auto [listing, listed_opens] = counted({"ls"});
  ASSERT_TRUE(listing["ok"].asBool()) << listing;
  EXPECT_EQ(listing["data"]["machines"].size(), static_cast<unsigned>(kMachines));
  EXPECT_GE(listed_opens, kMachines);

  const std::string name = name_of(150);
  const std::string id = id_of(150);
  const struct {
    orvik_test::Words words;
    const char* what;
  } cases[] = {
      {{"show", name}, "show NAME"},
      {{"show", id}, "show VM_ID"},
      {{"show", id.substr(0, 10)}, "show VM_ID prefix"},
      {{"config", "show", name}, "config show NAME"},
      {{"config", "show", id}, "config show VM_ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [envelope, opens] = counted(c.words);
    ASSERT_TRUE(envelope["ok"].asBool()) << envelope;
    const Json::Value& data = envelope["data"];
    const Json::Value& config = data.isMember("config") ? data["config"] : data;
    EXPECT_EQ(config["vm_id"].asString(), id) << envelope;
    EXPECT_EQ(config["name"].asString(), name);
    EXPECT_LE(opens, 4);
  }
  // A listing reads no configuration that has not changed either.
  const auto [again, again_opens] = counted({"ls"});
  ASSERT_TRUE(again["ok"].asBool());
  EXPECT_EQ(again["data"]["machines"].size(), static_cast<unsigned>(kMachines));
  EXPECT_LE(again_opens, 4);
}

TEST_F(MachineLookup, AStaleIndexStillGivesTheRightAnswer) {
  const fs::path index = root() / "machine-index";
  const fs::path vms = root() / "vms";
  ASSERT_TRUE(data({"ls"})["machines"].isArray());
  ASSERT_TRUE(fs::exists(index));
  auto rename_in_place = [&](int i, const std::string& to) {
    // The same file rewritten where it is: its inode stays, its size too.
    const fs::path file = vms / id_of(i) / "config.json";
    std::string text = read_text(file);
    const std::string from = "\"name\":\"" + name_of(i) + "\"";
    text.replace(text.find(from), from.size(), "\"name\":\"" + to + "\"");
    write_text(file, text);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string name;          // the name then looked up
    std::string expected_id;   // the machine found, or empty
    std::string expected_code; // the error, or empty
  };
  const Step steps[] = {
      {"renamed in place", [&] { rename_in_place(10, "r0010"); }, "r0010", id_of(10), ""},
      {"old name after the rename", [] {}, name_of(10), "", "NOT_FOUND"},
      {"replaced by a new file",
       [&] {
         const fs::path file = vms / id_of(11) / "config.json";
         std::string text = read_text(file);
         text.replace(text.find("\"name\":\"m0011\""), 14, "\"name\":\"moved-away\"");
         write_text(file.string() + ".new", text);
         fs::rename(file.string() + ".new", file);
       },
       "moved-away", id_of(11), ""},
      {"directory removed", [&] { fs::remove_all(vms / id_of(12)); }, name_of(12), "", "NOT_FOUND"},
      {"deletion begun", [&] { write_text(vms / id_of(13) / "deletion.json", "{}\n"); }, name_of(13), "", "NOT_FOUND"},
      {"machine added", [&] { add_machine(id_of(900), "late"); }, "late", id_of(900), ""},
      {"name taken twice", [&] { add_machine(id_of(901), name_of(14)); }, name_of(14), "", "AMBIGUOUS_NAME"},
      {"index damaged",
       [&] {
         // Another name for a machine, the checksum left as it was.
         std::string text = read_text(index);
         const std::string from = "\"" + name_of(15) + "\"";
         ASSERT_NE(text.find(from), std::string::npos);
         text.replace(text.find(from), from.size(), "\"zzzzz\"");
         write_text(index, text);
       },
       name_of(15), id_of(15), ""},
      {"damaged index's name", [] {}, "zzzzz", "", "NOT_FOUND"},
      {"index cut short", [&] { fs::resize_file(index, fs::file_size(index) / 2); }, name_of(16), id_of(16), ""},
      {"index removed", [&] { fs::remove(index); }, name_of(17), id_of(17), ""},
      {"index of garbage", [&] { write_text(index, "garbage"); }, name_of(18), id_of(18), ""},
      {"index is a directory",
       [&] {
         fs::remove(index);
         fs::create_directory(index);
       },
       name_of(19), id_of(19), ""},
      {"index back", [&] { fs::remove(index); }, name_of(20), id_of(20), ""},
      // A configuration that no longer reads: the only data root cannot be
      // listed, so no machine is chosen.
      {"configuration damaged", [&] { write_text(vms / id_of(21) / "config.json", "{"); }, name_of(22), "",
       "INVENTORY_UNAVAILABLE"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const orvik_test::Words& words : {orvik_test::Words{"show", step.name},
                                           orvik_test::Words{"config", "show", step.name}}) {
      const Json::Value envelope = command(words);
      if (step.expected_code.empty()) {
        ASSERT_TRUE(envelope["ok"].asBool()) << envelope;
        const Json::Value& data = envelope["data"];
        const Json::Value& config = data.isMember("config") ? data["config"] : data;
        EXPECT_EQ(config["vm_id"].asString(), step.expected_id);
        EXPECT_EQ(config["name"].asString(), step.name);
      } else {
        EXPECT_FALSE(envelope["ok"].asBool()) << envelope;
        EXPECT_EQ(envelope["error"]["code"].asString(), step.expected_code) << envelope;
      }
    }
  }
  // The listing still shows what is there: the damaged root as a failed
  // source, and once mended, every machine under its present name.
  EXPECT_EQ(error({"ls"})["code"].asString(), "INVENTORY_UNAVAILABLE");
  fs::remove_all(vms / id_of(21));
  std::vector<std::string> names;
  const Json::Value listing = data({"ls"});
  for (const Json::Value& machine : listing["machines"]) names.push_back(machine["name"].asString());
  // m0012, m0013 and m0021 are gone, late and a second m0014 came.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kMachines - 3 + 2));
  EXPECT_EQ(std::count(names.begin(), names.end(), "r0010"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), name_of(10)), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), name_of(14)), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "moved-away"), 1);
}

TEST_F(MachineLookup, MachinesTheSelectionCannotNameAreNotLookedAtForDeletion) {
  // Naming one machine does not look for the deletion records of machines
  // the name cannot stand for; whatever those hold, every answer is the one
  // a look at every machine would give.
  const fs::path vms = root() / "vms";
  ASSERT_TRUE(data({"ls"})["machines"].isArray());
  ASSERT_TRUE(fs::exists(root() / "machine-index"));
  struct Step {
    const char* what;
    std::function<void()> change;
    orvik_test::Words words;
    std::string expected_id;    // the machine found, or empty
    std::string expected_code;  // the error, or empty
  };
  const std::string prefix = id_of(42).substr(0, 10);
  const Step steps[] = {
      {"another machine's deletion begun", [&] { write_text(vms / id_of(30) / "deletion.json", "{}\n"); },
       {"show", name_of(31)}, id_of(31), ""},
      {"the machine being deleted named", [] {}, {"show", name_of(30)}, "", "NOT_FOUND"},
      {"by its id", [] {}, {"config", "show", id_of(30)}, "", "NOT_FOUND"},
      {"by an id prefix", [&] { write_text(vms / id_of(42) / "deletion.json", "{}\n"); }, {"show", prefix}, "",
       "NOT_FOUND"},
      // A deletion under way may leave a configuration that no longer
      // reads: a machine being deleted is never listed, so it fails nothing.
      {"a machine being deleted with a damaged configuration",
       [&] { write_text(vms / id_of(30) / "config.json", "{"); }, {"show", name_of(32)}, id_of(32), ""},
      {"its name looked up", [] {}, {"show", name_of(30)}, "", "NOT_FOUND"},
      {"a machine added under the name of one being deleted", [&] { add_machine(id_of(902), name_of(42)); },
       {"show", name_of(42)}, id_of(902), ""},
      {"a machine renamed in place to the name looked up",
       [&] {
         const fs::path file = vms / id_of(33) / "config.json";
         std::string text = read_text(file);
         const std::string from = "\"name\":\"" + name_of(33) + "\"";
         text.replace(text.find(from), from.size(), "\"name\":\"" + name_of(34) + "\"");
         write_text(file, text);
       },
       {"show", name_of(34)}, "", "AMBIGUOUS_NAME"},
      {"another machine damaged", [&] { write_text(vms / id_of(35) / "config.json", "{"); },
       {"show", name_of(36)}, "", "INVENTORY_UNAVAILABLE"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const Json::Value envelope = command(step.words);
    if (step.expected_code.empty()) {
      ASSERT_TRUE(envelope["ok"].asBool()) << envelope;
      const Json::Value& data = envelope["data"];
      const Json::Value& config = data.isMember("config") ? data["config"] : data;
      EXPECT_EQ(config["vm_id"].asString(), step.expected_id) << envelope;
    } else {
      EXPECT_FALSE(envelope["ok"].asBool()) << envelope;
      EXPECT_EQ(envelope["error"]["code"].asString(), step.expected_code) << envelope;
    }
  }
  // The listing leaves out both machines being deleted.
  fs::remove_all(vms / id_of(35));
  std::vector<std::string> ids;
  const Json::Value listing = command({"ls"});
  ASSERT_TRUE(listing["ok"].asBool()) << listing;
  for (const Json::Value& machine : listing["data"]["machines"]) ids.push_back(machine["vm_id"].asString());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMachines - 3 + 1));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(30)), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(42)), 0);
}

}  // namespace
