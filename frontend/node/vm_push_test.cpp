// The records of uploading a node's machine: the argument check both ends
// apply, the plan without host paths, and the public form of an upload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/client.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Tests the argument check, the plan projection and the public upload form on hand-built JSON,
// with no store or channel. Each test begins with a valid document and changes a little of it, so
// a refusal can be traced to that change. Error codes are compared throughout, and in the case
// tables the exact message too, so rewording an error in the code means changing it here.
Json::Value ids(int count, const std::string& prefix) {
  Json::Value out(Json::arrayValue);
  for (int i = 0; i < count; ++i) out.append(prefix + std::to_string(i));
  return out;
}

// The smallest accepted document: all five members present, with no version, devices or template
// device.
Json::Value push_arguments() {
  return object({{"repository", "lab"},
                 {"version", ""},
                 {"include_devices", Json::Value(Json::arrayValue)},
                 {"eject_devices", Json::Value(Json::arrayValue)},
                 {"template_init_device", ""}});
}

TEST(NodeCloudPush, ArgumentsAreOneClosedDocument) {
  struct Case {
    const char* what;
    const char* member;
    Json::Value value;
    bool accepted;
  };
  // Each case replaces one member of a valid document. The limits are tested on both sides where
  // they are easy to miss: twelve devices pass and thirteen fail, while a version of 65 characters
  // is one over the limit.
  const std::vector<Case> cases = {
      {"an empty version", "version", "", true},
      {"a version", "version", "v1.2_3-rc", true},
      {"a version beginning with a dot", "version", ".v1", false},
      {"a version of 65 characters", "version", std::string(65, 'v'), false},
      {"an official system", "repository", "official://debian-12", true},
      {"an upper-case repository", "repository", "Lab", false},
      {"a host path as repository", "repository", "/home/user/lab", false},
      {"a repository ending in a dash", "repository", "lab-", false},
      {"twelve included devices", "include_devices", ids(12, "d"), true},
      {"thirteen included devices", "include_devices", ids(13, "d"), false},
      {"a device id with a slash", "include_devices", array({"cd/0"}), false},
      {"a device named twice", "eject_devices", array({"cd0", "cd0"}), false},
      {"a number as device", "eject_devices", array({1}), false},
      {"the template device listed", "template_init_device", "d0", false},
      {"a template device", "template_init_device", "cd1", true},
      {"a number as version", "version", 1, false},
  };
  for (const Case& c : cases) {
    Json::Value arguments = push_arguments();
    // Gives the template device case something to clash with, since `d0` is then already listed.
    // It must come before the replacement below, which overwrites it in the cases about included
    // devices.
    arguments["include_devices"] = array({"d0"});
    arguments[c.member] = c.value;
    if (c.accepted) {
      EXPECT_NO_THROW(validate_node_cloud_push_arguments(arguments)) << c.what;
      // The general argument check for the operation has to accept the same documents as the
      // direct one.
      EXPECT_NO_THROW(validate_node_vm_arguments("cloud-push", arguments)) << c.what;
    } else {
      const Error e = orvik_cloud_test::error_of([&] { validate_node_cloud_push_arguments(arguments); });
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << c.what;
      EXPECT_EQ(std::string(e.what()),
                "Use a repository, optional version and explicit device IDs; node upload never accepts host paths")
          << c.what;
    }
  }
  // The same id in both lists.
  Json::Value both = push_arguments();
  // Neither list repeats an id by itself, so this is refused only if the check remembers ids from
  // one list to the next.
  both["include_devices"] = array({"cd0"});
  both["eject_devices"] = array({"cd0"});
  EXPECT_EQ(orvik_cloud_test::error_of([&] { validate_node_cloud_push_arguments(both); }).code, "INVALID_ARGUMENT");
  Json::Value extra = push_arguments();
  // An unknown member is refused whatever its value, because the set of members is closed.
  extra["path"] = "/tmp/x";
  EXPECT_EQ(orvik_cloud_test::error_of([&] { validate_node_cloud_push_arguments(extra); }).code, "INVALID_ARGUMENT");
  Json::Value missing = push_arguments();
  // An empty version is allowed but an absent one is not. This goes through the general check, so
  // that path is shown to refuse as well.
  missing.removeMember("version");
  EXPECT_EQ(orvik_cloud_test::error_of([&] { validate_node_vm_arguments("cloud-push", missing); }).code,
            "INVALID_ARGUMENT");
}

TEST(NodeCloudPush, ThePlanCrossesWithoutAnyLocalPath) {
  // Two of the three lists carry host paths and the third has none, so both the removal and the
  // untouched case are covered.
  const Json::Value plan = object(
      {{"ready", false},
       {"source", object({{"vm_id", "vm-1"}})},
       {"included_assets", array({object({{"device_id", "hd0"}, {"local_path", "/secret/hd0.qcow2"}, {"file_bytes", 5}})})},
       {"excluded_assets", array({object({{"device_id", "cd0"}, {"local_path", "/secret/cd.iso"}})})},
       {"required_actions", array({object({{"device_id", "cd0"}, {"required", true}})})},
       {"estimated", object({{"asset_count", 1}})}});
  const Json::Value shown = node_cloud_push_plan_projection(plan);
  // Searches the whole encoded plan, so a path left at any depth would be found.
  EXPECT_EQ(encode(shown).find("local_path"), std::string::npos) << encode(shown);
  // Comparing the whole element shows that the other members, such as `file_bytes`, survive the
  // removal.
  EXPECT_EQ(shown["included_assets"][0], object({{"device_id", "hd0"}, {"file_bytes", 5}}));
  EXPECT_EQ(shown["excluded_assets"][0], object({{"device_id", "cd0"}}));
  EXPECT_EQ(shown["required_actions"], plan["required_actions"]);
  EXPECT_EQ(shown["ready"], false);
  EXPECT_EQ(shown["estimated"], plan["estimated"]);
  // The plan passed in keeps its paths, as the node still needs them for its own use.
  EXPECT_NE(encode(plan).find("local_path"), std::string::npos);
}

TEST(NodeCloudPush, AnUploadIsOneOfTwoPublicForms) {
  const Json::Value version = object({{"version_id", "ver_" + std::string(32, 'a')},
                                      {"task_id", "task_" + std::string(32, 'b')},
                                      {"manifest_sha256", std::string(64, 'c')},
                                      {"object_count", 3},
                                      {"stored_bytes", 4096},
                                      {"repository", "lab"},
                                      {"repository_id", "repo_" + std::string(32, 'd')},
                                      {"label", "v1"}});
  // Built from the version form: three of its eight members go and five draft members come, which
  // gives the ten a draft must have.
  Json::Value draft = version;
  for (const char* name : {"repository", "repository_id", "label"}) draft.removeMember(name);
  draft["draft_id"] = "draft_" + std::string(32, 'e');
  draft["system"] = "debian";
  draft["version_label"] = "12";
  draft["guest_arch"] = "x86_64";
  draft["published"] = false;

  // Members the upload result has beyond the public ones are left out.
  Json::Value result = version;
  // A host path the projection must drop. The comparison below also fails if a public member is
  // lost on the way.
  result["capture_path"] = "/secret/cloud/uploads/capture_1";
  EXPECT_EQ(node_cloud_push_projection(result), version);
  EXPECT_EQ(node_cloud_push_projection(draft), draft);

  struct Case {
    const char* what;
    Json::Value value;
  };
  // Takes the document by value, so each case starts from an unchanged `version` or `draft`.
  const auto with = [](Json::Value v, const char* name, const Json::Value& value) {
    v[name] = value;
    return v;
  };
  // Each case but the last changes or adds one member of a valid form. The draft with a repository
  // has eleven members and fails on its shape, while the others fail on a value, such as -1, which
  // is not an unsigned number.
  const std::vector<Case> refused = {
      {"published", with(draft, "published", true)},
      {"no objects", with(version, "object_count", 0)},
      {"negative bytes", with(version, "stored_bytes", -1)},
      {"a draft with a repository", with(draft, "repository", "lab")},
      {"another architecture", with(draft, "guest_arch", "mips")},
      {"an upper-case version id", with(version, "version_id", "ver_" + std::string(32, 'A'))},
      {"an over-long label", with(version, "label", std::string(65, 'l'))},
      {"not an object", Json::Value("ver_1")},
  };
  for (const Case& c : refused) {
    const Error e = orvik_cloud_test::error_of([&] { validate_node_cloud_push_projection(c.value); });
    EXPECT_EQ(e.code, "NODE_LOCAL_PROTOCOL_ERROR") << c.what;
    EXPECT_EQ(std::string(e.what()), "Original Cloud upload result differs from its public contract") << c.what;
  }
  // `repository` is a public name, so the projection copies it into the draft instead of dropping
  // it, and the validation at its end refuses the mixture.
  EXPECT_EQ(orvik_cloud_test::error_of([&] { node_cloud_push_projection(with(draft, "repository", "lab")); }).code,
            "NODE_LOCAL_PROTOCOL_ERROR");
}

}  // namespace
}  // namespace orvik
