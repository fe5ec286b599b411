// Machine names stay unique within a data root: the check compares the name
// as the configuration file keeps it, and a configuration apply cannot take
// the name of another machine.
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace orvik_test {
namespace {

using CommandNames = CommandSession;

// Runs the built commands to show that two names clash when their stored forms are equal, even if
// the bytes typed differ. An invalid UTF-8 byte is stored as the replacement character U+FFFD, the
// bytes ef bf bd. So ff, fe and the character itself all end as one name, and creation must refuse
// each of them once the first exists. The second test applies the same rule to renaming.
TEST_F(CommandNames, InvalidUtf8NamesAreComparedAsStored) {
  const Json::Value first = data({"create", "dup\xff", "--preset", "dos", "--disk-mib", "0"});
  EXPECT_EQ(first["name"].asString(), "dup\xef\xbf\xbd");
  for (const char* name : {"dup\xff", "dup\xfe", "dup\xef\xbf\xbd"}) {
    const Json::Value refused = error({"create", name, "--preset", "dos", "--disk-mib", "0"});
    EXPECT_EQ(refused["code"].asString(), "ALREADY_EXISTS") << last_output_;
    EXPECT_EQ(refused["message"].asString(), "VM name already exists");
  }
  EXPECT_EQ(data({"ls"})["machines"].size(), 1u);
  EXPECT_EQ(data({"show", "dup\xef\xbf\xbd"})["config"]["vm_id"], first["vm_id"]);
}

// The rows form a sequence on one machine, which ends under the name it began with.
TEST_F(CommandNames, ConfigApplyRefusesAnotherMachinesName) {
  create("alpha");
  const Json::Value beta = create("beta");
  data({"create", "dup\xef\xbf\xbd", "--preset", "dos", "--disk-mib", "0"});
  const struct {
    std::string name;
    std::string code;  // empty: applied
  } cases[] = {
      {"alpha", "ALREADY_EXISTS"},
      {"dup\xfe", "ALREADY_EXISTS"},
      {"beta", ""},     // its own name
      {"gamma", ""},    // a free name
      {"beta", ""},     // and back
  };
  // Holds the last accepted configuration. A refusal leaves it as it was, so the next row sends
  // the same revision again; a successful apply replaces it, revision included.
  Json::Value current = beta;
  for (const auto& c : cases) {
    Json::Value next = current;
    next["name"] = c.name;
    const std::string revision = std::to_string(current["config_revision"].asUInt64());
    // The machine is addressed by its id, which stays valid while its name changes.
    const Json::Value envelope =
        command({"config", "apply", current["vm_id"].asString(), "--file", write_document("apply.json", next),
                 "--revision", revision});
    if (c.code.empty()) {
      // Stops the test on failure, since the later rows build on the data of this answer.
      ASSERT_TRUE(envelope["ok"].asBool()) << c.name << ": " << last_output_;
      current = envelope["data"];
      EXPECT_EQ(current["name"].asString(), c.name);
    } else {
      EXPECT_EQ(envelope["error"]["code"].asString(), c.code) << c.name << ": " << last_output_;
      EXPECT_EQ(envelope["error"]["message"].asString(), "VM name already exists");
    }
  }
  const Json::Value machines = data({"ls"})["machines"];
  ASSERT_EQ(machines.size(), 3u);
  EXPECT_EQ(machines[0]["name"].asString(), "alpha");
  EXPECT_EQ(machines[1]["name"].asString(), "beta");
  EXPECT_EQ(machines[2]["name"].asString(), "dup\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvik_test
