// Every form of a VM reference, typed as a user types it, resolves to its one
// machine or fails with its own error, through the unified selection and
// through a data root named with --root.
#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace orvik_test {
namespace {

namespace fs = std::filesystem;

class CommandVmReference : public CommandSession {
 protected:
  // A copy of `model` under the given identity and name, as if it had been
  // created so: the tests need machines whose ids share a prefix.
  void place(const Json::Value& model, const std::string& vm_id, const std::string& name) {
    Json::Value config = model;
    config["vm_id"] = vm_id;
    config["name"] = name;
    fs::create_directories(root() / "vms" / vm_id);
    std::ofstream(root() / "vms" / vm_id / "config.json") << config.toStyledString();
  }
};

TEST_F(CommandVmReference, EveryFormResolvesOrSaysWhyNot) {
  const Json::Value alpha = create("alpha");
  const std::string beta_id = "vm-abcd1111000000000000000000000001";
  const std::string gamma_id = "vm-abcd2222000000000000000000000002";
  place(alpha, beta_id, "beta");
  place(alpha, gamma_id, "gamma");
  place(alpha, "vm-0000aaaa000000000000000000000003", "twin");
  place(alpha, "vm-0000bbbb000000000000000000000004", "twin");
  const std::string node = data({"ls"})["node_id"].asString();
  ASSERT_EQ(node.size(), 37u);
  const std::string alpha_id = alpha["vm_id"].asString();

  const struct {
    std::string selector;
    std::string name;        // the machine selected, or empty
    std::string code;        // the error otherwise (unified selection)
    std::string root_code;   // the error with --root, when it differs
  } cases[] = {
      {"alpha", "alpha", "", ""},
      {alpha_id, "alpha", "", ""},
      {alpha_id.substr(0, 7), "alpha", "", ""},
      {alpha_id.substr(0, 34), "alpha", "", ""},
      {beta_id, "beta", "", ""},
      {"vm-abcd1", "beta", "", ""},
      {"vm-abcd2222", "gamma", "", ""},
      {"vm-abcd", "", "AMBIGUOUS_NAME", ""},
      {"vm-abc", "", "NOT_FOUND", ""},
      {"vm-ffff", "", "NOT_FOUND", ""},
      {"twin", "", "AMBIGUOUS_NAME", ""},
      {node + "/" + gamma_id, "gamma", "", ""},
      // Shortened node/VM references are a form of the unified selection;
      // resolution inside one data root takes only this node's full reference.
      {node.substr(0, 9) + "/vm-abcd2", "gamma", "", "CAPABILITY_UNAVAILABLE"},
      {node.substr(0, 9) + "/vm-abcd", "", "AMBIGUOUS_NAME", "CAPABILITY_UNAVAILABLE"},
      {node + "/beta", "", "INVALID_ARGUMENT", ""},
      {"node-00000000000000000000000000000000/" + beta_id, "", "CLOUD_LOGIN_REQUIRED", "CAPABILITY_UNAVAILABLE"},
      {"cloud/" + beta_id.substr(0, 8), "", "CAPABILITY_UNAVAILABLE", ""},
  };
  for (const auto& c : cases) {
    for (const bool with_root : {false, true}) {
      Words words = {"show", c.selector};
      if (with_root) words.insert(words.end(), {"--root", root().string()});
      const Json::Value envelope = command(words);
      const std::string expected = with_root && !c.root_code.empty() ? c.root_code : c.code;
      if (expected.empty()) {
        EXPECT_TRUE(envelope["ok"].asBool()) << c.selector << " root " << with_root << ": " << last_output_;
        EXPECT_EQ(envelope["data"]["config"]["name"].asString(), c.name) << c.selector << " root " << with_root;
      } else {
        EXPECT_EQ(envelope["error"]["code"].asString(), expected)
            << c.selector << " root " << with_root << ": " << last_output_;
      }
    }
  }
}

}  // namespace
}  // namespace orvik_test
