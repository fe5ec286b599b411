// The network command as the command line reaches it: the machine named
// by its reference, the request document read from --file, the journal
// answering a repetition, and the change seen by `show`.
#include <json/value.h>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/json.h"

namespace {

using orvik_test::Words;

class NetworkLine : public orvik_test::CommandSession {};

TEST_F(NetworkLine, ForwardAddListAndRemoveByMachineName) {
  create("alpha");
  const std::string rule_file = write_document(
      "rule.json", orvik::decode(R"({"name": "web", "protocol": "tcp", "host_port": 18080, "guest_port": 80,
                                     "enabled": true})"));
  const Words add = {"network", "forward", "add", "alpha", "--revision", "1", "--file", rule_file,
                     "--request-id", "fwd-1"};
  const Json::Value added = data(add);
  EXPECT_EQ(added["config_revision"], 2);
  EXPECT_EQ(data({"show", "alpha"})["config"], added);
  EXPECT_EQ(data(add), added) << "a repetition answers from the journal";
  const Json::Value rules = data({"network", "forward", "list", "alpha"});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["host_address"], "127.0.0.1");
  EXPECT_EQ(data({"network", "show", "alpha"})["interfaces"][0]["effective"]["state"], "inactive");

  EXPECT_EQ(error({"network", "forward", "remove", "alpha", "--revision", "1", "--rule",
                   rules[0]["rule_id"].asString()})["code"],
            "CONFIG_CONFLICT");
  const Json::Value removed = data({"network", "forward", "remove", "alpha", "--revision", "2", "--rule",
                                    rules[0]["rule_id"].asString()});
  EXPECT_EQ(removed["network"]["interfaces"][0]["forwards"], Json::Value(Json::arrayValue));
  EXPECT_EQ(error({"network", "nic", "list", "nobody"})["code"], "NOT_FOUND");
}

// A resent change carries the same document in another file, as a caller
// that lost the answer writes it anew: the journal answers the first
// outcome; another document under the same id is a conflict.
TEST_F(NetworkLine, AChangeResentFromAnotherFileAnswersItsFirstOutcome) {
  const Json::Value lab = orvik::decode(R"({"name": "lab", "type": "internal"})");
  const Json::Value first =
      data({"network", "create", "--file", write_document("a.json", lab), "--request-id", "net-1"});
  EXPECT_EQ(data({"network", "create", "--file", write_document("b.json", lab), "--request-id", "net-1"}), first);
  EXPECT_EQ(data({"network", "list"}).size(), 1u);
  EXPECT_EQ(error({"network", "create", "--file",
                   write_document("c.json", orvik::decode(R"({"name": "other", "type": "internal"})")),
                   "--request-id", "net-1"})["code"],
            "REQUEST_CONFLICT");
}

}  // namespace
