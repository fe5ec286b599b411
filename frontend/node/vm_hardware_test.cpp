// Hardware changes for other computers: the exact argument documents, the
// plan and its command line, the settlement of an interrupted change from a
// local request journal, and the settings resources answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/resources.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Each id repeats its own digit, so a plan that puts one id in the place of another fails the
// comparison.
const std::string kNic = "nic-" + std::string(32, '1');
const std::string kNet = "net-" + std::string(32, '2');
const std::string kRule = "fwd-" + std::string(32, '3');
const std::string kVm = "vm-" + std::string(32, '4');
// The tests compare the whole message, so rewording one in the validators means changing it here
// as well.
const char* const kNetwork =
    "Use the exact revision-bound node NIC or forwarding document; host paths and host preparation are not accepted";
const char* const kHardware = "Use the exact revision-bound node hardware operation; no file or host path is accepted";
const char* const kLifecycle = "Lifecycle operations do not accept arbitrary arguments";

// Returns "CODE message" for an Error and "" when nothing was thrown, which lets a table hold
// acceptance and refusal in one string. An exception of another type passes through and fails the
// test.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.code + " " + e.what();
  }
  return "";
}

Json::Value binding() {
  return object({{"schema", "orvik-vm-target/1"},
                 {"ref", orvik_node_test::kNode + "/" + kVm},
                 {"node_id", orvik_node_test::kNode},
                 {"root_id", orvik_node_test::kRoot},
                 {"vm_id", kVm},
                 {"placement_revision", 1}});
}

// With `existing` the rule carries its rule_id, which forward-update requires and forward-add
// refuses.
Json::Value rule(bool existing) {
  Json::Value r = object({{"name", "web"}, {"protocol", "tcp"}, {"host_port", 8080}, {"guest_port", 80}, {"enabled", true}});
  if (existing) r["rule_id"] = kRule;
  return r;
}

// Takes the value by copy, so the base document stays unchanged and calls can be nested to stack
// several edits. A member that already exists is replaced.
Json::Value with(Json::Value value, const std::string& name, const Json::Value& member) {
  value[name] = member;
  return value;
}

Json::Value without(Json::Value value, const std::string& name) {
  value.removeMember(name);
  return value;
}

TEST(NodeVmHardwareArguments, EveryFamilyKeepsItsExactShape) {
  const Json::Value nat = object({{"mode", "nat"}, {"model", "e1000"}});
  const Json::Value bridged = object({{"mode", "bridged"}, {"model", "e1000"}, {"network_id", kNet}});
  // All 64 rules are identical, down to rule_id and host_port, and the document is still accepted.
  // This check bounds the count and shape of the rules but does not compare them with one another.
  Json::Value forwards64 = with(nat, "forwards", Json::Value(Json::arrayValue));
  for (int i = 0; i < 64; ++i) forwards64["forwards"].append(rule(true));
  Json::Value forwards65 = forwards64;
  forwards65["forwards"].append(rule(true));
  // Slot 7 is the highest accepted for this ide disk; the table refuses the same device with slot
  // 8.
  const Json::Value device = object({{"id", "d1"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 7}});
  const auto nic_add = [](const Json::Value& nic) { return object({{"revision", 3}, {"nic", nic}}); };
  const auto forward = [](const Json::Value& r) { return object({{"revision", 3}, {"nic", kNic}, {"rule", r}}); };
  struct Case {
    const char* operation;
    Json::Value arguments;
    std::string refused;  // "" when accepted
  };
  // The nic-list row uses a document that nic-add accepts, so its refusal comes from the operation
  // and not from the arguments.
  const std::string unsupported = "NODE_REMOTE_OPERATION_UNSUPPORTED This typed VM operation is not enabled";
  const std::string network = std::string("INVALID_ARGUMENT ") + kNetwork;
  const std::string hardware = std::string("INVALID_ARGUMENT ") + kHardware;
  // A lifecycle operation takes an empty object and nothing else: the "start" rows refuse both a
  // member and a null document.
  const std::string lifecycle = std::string("INVALID_ARGUMENT ") + kLifecycle;
  // Limits are mostly tested in pairs around the edge: a name of 80 bytes passes and 81 fails, a
  // host_address of 200 passes and 201 fails, disk_mib 16777216 passes and 16777217 fails.
  // Revisions of 0, -1, the largest unsigned 64-bit number and the text "7" are all refused. Rules
  // inside a NIC's forwards need a rule_id even for nic-add, unlike the rule of forward-add.
  const std::vector<Case> cases = {
      {"start", object({{"x", 1}}), lifecycle},
      {"start", Json::Value(), lifecycle},
      {"delete", Json::Value(Json::objectValue), ""},
      {"configure", Json::Value(Json::objectValue), unsupported},
      {"nic-list", nic_add(nat), unsupported},
      {"media-eject", object({{"device", "cd0"}, {"revision", 0}}), hardware},
      {"media-eject", object({{"device", "cd0"}, {"revision", Json::UInt64(18446744073709551615ULL)}}), hardware},
      {"media-eject", object({{"device", "cd0"}, {"revision", -1}}), hardware},
      {"media-eject", object({{"device", "cd0"}, {"revision", "7"}}), hardware},
      {"nic-remove", object({{"nic", kNic}, {"revision", 0}}), network},
      {"nic-remove", object({{"nic", kNic}, {"revision", "7"}}), network},
      {"nic-remove", object({{"nic", kNic}, {"revision", 7}}), ""},
      {"nic-remove", object({{"nic", kNic}, {"revision", 7}, {"allow_lan", true}}), network},
      {"nic-add", nic_add(nat), ""},
      {"nic-add", with(nic_add(nat), "allow_lan", "yes"), network},
      {"nic-add", nic_add(with(nat, "id", kNic)), network},
      {"nic-update", nic_add(nat), network},
      {"nic-update", nic_add(with(nat, "id", kNic)), ""},
      {"nic-add", nic_add(with(nat, "network_id", kNet)), network},
      {"nic-add", with(nic_add(nat), "network_revision", 3), network},
      {"nic-add", nic_add(bridged), network},
      {"nic-add", with(nic_add(bridged), "network_revision", 3), ""},
      {"nic-add", nic_add(with(nat, "slot", 32)), network},
      {"nic-add", nic_add(with(nat, "mac", std::string(65, 'a'))), network},
      {"nic-add", nic_add(with(nat, "vlan", 3)), network},
      {"nic-add", nic_add(forwards64), ""},
      {"nic-add", nic_add(forwards65), network},
      {"nic-add", nic_add(with(nat, "forwards", array({rule(false)}))), network},
      {"forward-add", forward(rule(false)), ""},
      {"forward-add", forward(rule(true)), network},
      {"forward-update", forward(rule(false)), network},
      {"forward-update", forward(rule(true)), ""},
      {"forward-add", forward(with(rule(false), "nic_id", kNic)), ""},
      {"forward-add", forward(with(rule(false), "nic_id", "nic-" + std::string(32, '9'))), network},
      {"forward-add", forward(with(rule(false), "host_port", 0)), network},
      {"forward-add", forward(with(rule(false), "host_port", 65536)), network},
      {"forward-add", forward(with(rule(false), "name", "")), network},
      {"forward-add", forward(with(rule(false), "name", std::string(81, 'n'))), network},
      {"forward-add", forward(with(rule(false), "name", std::string(80, 'n'))), ""},
      {"forward-add", forward(with(rule(false), "host_address", std::string(201, '1'))), network},
      {"forward-add", forward(with(rule(false), "host_address", std::string(200, '1'))), ""},
      {"forward-add", forward(with(rule(false), "protocol", "sctp")), network},
      {"forward-remove", object({{"nic", kNic}, {"rule", kRule}, {"revision", 2}}), ""},
      {"forward-remove", object({{"nic", kNic}, {"rule", rule(true)}, {"revision", 2}}), network},
      {"storage-create", object({{"device", "d2"}, {"disk_mib", 16777216}, {"format", "raw"}, {"revision", 2}}), ""},
      {"storage-create", object({{"device", "d2"}, {"disk_mib", 16777217}, {"format", "raw"}, {"revision", 2}}), hardware},
      {"storage-create", object({{"device", "d2"}, {"disk_mib", 64}, {"format", "vdi"}, {"revision", 2}}), hardware},
      {"storage-create",
       object({{"device", "d2"}, {"disk_mib", 64}, {"format", "raw"}, {"revision", 2}, {"path", "/tmp/x"}}), hardware},
      {"storage-create", object({{"device", device}, {"disk_mib", 64}, {"format", "raw"}, {"revision", 2}}), hardware},
      {"device-add", object({{"device", with(device, "slot", 8)}, {"revision", 2}}), hardware},
      {"device-add", object({{"device", with(device, "id", "d 1")}, {"revision", 2}}), hardware},
      {"device-add", object({{"device", device}, {"revision", 2}}), ""},
      {"media-eject", object({{"device", "--root"}, {"revision", 2}}), ""},
  };
  for (const Case& c : cases) {
    // The encoded arguments are cut to 120 characters, since the rows with 64 and 65 forwards
    // would flood a failure message.
    SCOPED_TRACE(std::string(c.operation) + " " + encode(c.arguments).substr(0, 120));
    EXPECT_EQ(refusal([&] { validate_node_vm_arguments(c.operation, c.arguments); }), c.refused);
  }
}

TEST(NodeVmHardwareArguments, EncodedSizeIsBoundedWhateverTheFields) {
  // 64 forwards whose addresses (each within its own 200 bytes) bring the
  // document to exactly 32768 bytes; one byte more in a name is too much.
  Json::Value doc = object({{"revision", 3}, {"nic", object({{"id", kNic}, {"mode", "nat"}, {"model", "e1000"}})}});
  // A reference into `doc`, so the rules appended and filled below count in the later encode(doc).
  Json::Value& forwards = doc["nic"]["forwards"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 64; ++i) {
    // The three fields start as empty strings, so their names and quotes are already in the
    // measured size and each character added later costs exactly one byte.
    forwards.append(with(with(with(rule(true), "host_address", ""), "host_adapter_id", ""), "guest_ipv4", ""));
  }
  // The subtraction is unsigned: a base document over 32768 bytes would wrap to a huge number,
  // which the next check stops. That check also proves the gap fits, as 64 rules with three fields
  // of 200 bytes hold 38400.
  std::size_t need = 32768 - encode(doc).size();
  ASSERT_LE(need, 64u * 600u);
  for (Json::Value& r : forwards) {
    for (const char* field : {"host_address", "host_adapter_id", "guest_ipv4"}) {
      // Fills the fields in turn until the gap is used up. With 450 bytes left, one rule takes
      // 200, 200 and 50, and later fields get 0 and stay empty.
      const std::size_t add = std::min<std::size_t>(200, need);
      r[field] = std::string(add, '1');
      need -= add;
    }
  }
  ASSERT_EQ(encode(doc).size(), 32768u);
  EXPECT_EQ(refusal([&] { validate_node_vm_arguments("nic-update", doc); }), "");
  // "web" becomes "webs", one byte more and far below the limit of 80 for a name, so the total
  // size is the only reason left to refuse the document.
  forwards[0]["name"] = "webs";
  ASSERT_EQ(encode(doc).size(), 32769u);
  EXPECT_EQ(refusal([&] { validate_node_vm_arguments("nic-update", doc); }), std::string("INVALID_ARGUMENT ") + kNetwork);
  Json::Value storage = object({{"device", "d2"}, {"disk_mib", 64}, {"format", "raw"}, {"revision", 2}});
  storage["format"] = std::string(4097, 'r');
  EXPECT_EQ(refusal([&] { validate_node_vm_arguments("storage-create", storage); }),
            std::string("INVALID_ARGUMENT ") + kHardware);
}

// Checks the three forms of a change against each other: the options and document of the plan, the
// command line made from it, and the signature that is digested into the fingerprint. A changed
// signature would no longer match records already in a journal.
TEST(NodeVmHardwarePlan, EachOperationBecomesItsLocalCommand) {
  const Json::Value target = binding();
  const auto plan = [&](const char* operation, const Json::Value& arguments) {
    return node_vm_hardware_plan(operation, target, arguments);
  };
  const std::string asset = "disk-" + std::string(32, 'a');
  const std::string revision(64, 'b');
  // readonly is false here, and the plan must say so with the flag "writable" instead of leaving
  // the choice out.
  const Json::Value attach = object(
      {{"asset", asset}, {"asset_revision", revision}, {"device", "cd0"}, {"readonly", false}, {"revision", 7}});
  NodeVmHardwarePlan p = plan("media-attach", attach);
  EXPECT_EQ(p.words, (std::vector<std::string>{"media", "attach", kVm}));
  EXPECT_EQ(p.options, (std::map<std::string, std::string>{
                           {"asset", asset}, {"asset-revision", revision}, {"device", "cd0"}, {"revision", "7"},
                           {"writable", "true"}}));
  EXPECT_TRUE(p.document.isNull());
  // The same request with readonly true swaps the flag, so exactly one of the two is present in
  // either case.
  p = plan("media-attach", with(attach, "readonly", true));
  EXPECT_EQ(p.options.count("readonly"), 1u);
  EXPECT_EQ(p.options.count("writable"), 0u);
  // Options follow in name order, and --readonly stands alone between "cd0" and --revision because
  // a flag has no value argument.
  EXPECT_EQ(node_vm_hardware_line(p),
            (std::vector<std::string>{"media", "attach", kVm, "--asset", asset, "--asset-revision", revision, "--device",
                                      "cd0", "--readonly", "--revision", "7"}));

  const Json::Value nat = object({{"mode", "nat"}, {"model", "e1000"}});
  // allow_lan false adds no option at all. The "file" option holds a fixed word and not a path;
  // the NIC itself travels in the plan's document.
  p = plan("nic-add", object({{"revision", 3}, {"nic", nat}, {"allow_lan", false}}));
  EXPECT_EQ(p.words, (std::vector<std::string>{"network", "nic", "add", kVm}));
  EXPECT_EQ(p.options, (std::map<std::string, std::string>{{"file", "node-network"}, {"revision", "3"}}));
  EXPECT_EQ(p.document, nat);
  const Json::Value signature = node_vm_hardware_signature(p);
  // Four words and one object make five entries. The assertion stops the test before index 4 is
  // read from a shorter array.
  ASSERT_EQ(signature.size(), 5u);
  // For a network change the signature drops "file" and puts the document inside the options
  // object under "document". A device change does it differently, as the device-add check below
  // shows.
  EXPECT_EQ(signature[4], object({{"revision", "3"}, {"document", nat}}));

  const Json::Value bridged = object({{"id", kNic}, {"mode", "bridged"}, {"model", "e1000"}, {"network_id", kNet}});
  // The --nic option is taken from the id inside the NIC document, since nic-update has no
  // separate member for it. allow_lan true becomes a flag, and network_revision becomes the text
  // "9" under a dashed name.
  p = plan("nic-update", object({{"revision", 3}, {"nic", bridged}, {"network_revision", 9}, {"allow_lan", true}}));
  EXPECT_EQ(p.options, (std::map<std::string, std::string>{{"allow-lan", "true"},
                                                           {"file", "node-network"},
                                                           {"network-revision", "9"},
                                                           {"nic", kNic},
                                                           {"revision", "3"}}));
  EXPECT_EQ(node_vm_hardware_line(p),
            (std::vector<std::string>{"network", "nic", "update", kVm, "--allow-lan", "--file", "node-network",
                                      "--network-revision", "9", "--nic", kNic, "--revision", "3"}));
  // A removal names its NIC by id and reads no document, so neither "file" nor a document may
  // appear.
  p = plan("nic-remove", object({{"revision", 3}, {"nic", kNic}}));
  EXPECT_EQ(p.options, (std::map<std::string, std::string>{{"nic", kNic}, {"revision", "3"}}));
  p = plan("forward-remove", object({{"revision", 3}, {"nic", kNic}, {"rule", kRule}}));
  // Here `rule` is an id and becomes an option, while forward-add below passes a whole rule as the
  // document.
  EXPECT_EQ(node_vm_hardware_signature(p),
            array({"network", "forward", "remove", kVm, object({{"nic", kNic}, {"revision", "3"}, {"rule", kRule}})}));
  p = plan("forward-add", object({{"revision", 3}, {"nic", kNic}, {"rule", rule(false)}}));
  EXPECT_EQ(p.options, (std::map<std::string, std::string>{{"file", "node-network"}, {"nic", kNic}, {"revision", "3"}}));
  EXPECT_EQ(p.document, rule(false));

  // Numbers become decimal text and underscores become dashes: disk_mib 1024 turns into "disk-mib"
  // with "1024".
  p = plan("storage-create", object({{"device", "d2"}, {"disk_mib", 1024}, {"format", "qcow2"}, {"revision", 2}}));
  EXPECT_EQ(node_vm_hardware_signature(p),
            array({"storage", "create", kVm,
                   object({{"device", "d2"}, {"disk-mib", "1024"}, {"format", "qcow2"}, {"revision", "2"}})}));
  const Json::Value device = object({{"id", "d1"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 1}});
  // Unlike a network change, the signature keeps "file" among the options and adds the document as
  // a separate last entry. Using one form for both families would change the fingerprint of one of
  // them.
  p = plan("device-add", object({{"device", device}, {"revision", 2}}));
  EXPECT_EQ(node_vm_hardware_signature(p),
            array({"device", "add", kVm, object({{"file", "node-device"}, {"revision", "2"}}), device}));
  p = plan("media-eject", object({{"device", "cd0"}, {"revision", 7}}));
  EXPECT_EQ(node_vm_hardware_signature(p),
            array({"media", "eject", kVm, object({{"device", "cd0"}, {"revision", "7"}})}));
  p = plan("device-remove", object({{"device", "d1"}, {"revision", 7}}));
  EXPECT_EQ(node_vm_hardware_line(p), (std::vector<std::string>{"device", "remove", kVm, "--device", "d1", "--revision", "7"}));
  // A device id that looks like an option stays the value of --device.
  p = plan("media-eject", object({{"device", "--root"}, {"revision", 7}}));
  EXPECT_EQ(node_vm_hardware_line(p),
            (std::vector<std::string>{"media", "eject", kVm, "--device", "--root", "--revision", "7"}));

  // The argument check accepts "start" with an empty object, but it is not a hardware change and
  // has no plan.
  EXPECT_EQ(refusal([&] { plan("start", Json::Value(Json::objectValue)); }),
            "INVALID_ARGUMENT Not a typed hardware operation");
  // With the revision missing, the argument check's own error comes through the plan unchanged.
  EXPECT_EQ(refusal([&] { plan("media-eject", object({{"device", "cd0"}})); }),
            std::string("INVALID_ARGUMENT ") + kHardware);
  // The arguments below are valid, so the refusal can come only from the extra member in the
  // binding. The test requires an error but does not fix its text.
  Json::Value foreign = binding();
  foreign["extra"] = 1;
  EXPECT_NE(refusal([&] { node_vm_hardware_plan("media-eject", foreign, object({{"device", "cd0"}, {"revision", 7}})); }),
            "");
}

// Tasks of this node's own machine whose local effect was interrupted,
// settled against request journals written beside the data root.
class NodeVmHardwareReconcile : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  // The order matters: the root must be registered before its id can be listed, and that id is
  // needed for the recorded registration. The machine is created first, so its config supplies the
  // vm_id and the revision that the tasks are built on.
  void SetUp() override {
    open_home();
    ASSERT_EQ(orvik({"create", "alpha", "--preset", "dos", "--disk-mib", "0"}).status, 0);
    ASSERT_EQ(orvik({"root", "register", default_root().string()}).status, 0);
    root_id = orvik({"root", "list", "--json"}).envelope["data"]["roots"][0]["root_id"].asString();
    node_id = text_of(local_node_identity()["node_id"]);
    orvik_node_test::record_registration(array({object({{"root_id", root_id}, {"role", "manager"}})}));
    config = orvik({"show", "alpha", "--json"}).envelope["data"]["config"];
    vm_id = config["vm_id"].asString();
    // Built from the ids of this home and not from binding(), whose fixed ids name no machine in
    // the store.
    target = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm_id}, {"node_id", node_id},
                     {"root_id", root_id}, {"vm_id", vm_id}, {"placement_revision", 1}});
  }
  void TearDown() override { close_home(); }

  // The two request ids differ on purpose: the journal is keyed by internal_request_id, while a
  // settled result must carry the caller's "r1".
  Json::Value task(const std::string& operation, const Json::Value& arguments, const std::string& state) const {
    return object({{"scope", object({{"root_id", root_id}})},
                   {"request_id", "r1"},
                   {"internal_request_id", "nodevm-" + std::string(64, 'e')},
                   {"state", state},
                   {"result", Json::Value()},
                   {"body", object({{"operation", operation}, {"target", target}, {"arguments", arguments}})}});
  }
  // The local command's record of `t` with `state` and `result`, the
  // fingerprint of its plan unless `fingerprint` is given.
  void journal(const Json::Value& t, const std::string& state, const Json::Value& result, const Json::Value& vm,
               const std::string& fingerprint = "") const {
    // Derives the plan from the task itself, so by default the fingerprint is the one expected for
    // that task. A row that needs a foreign record passes its own.
    const Json::Value& body = t["body"];
    const NodeVmHardwarePlan plan =
        node_vm_hardware_plan(body["operation"].asString(), body["target"], body["arguments"]);
    Json::Value record = object({{"request_id", t["internal_request_id"]},
                                 {"command", plan.words[0]},
                                 {"fingerprint", fingerprint.empty()
                                                     ? digest(encode(node_vm_hardware_signature(plan)))
                                                     : fingerprint},
                                 {"state", state}});
    // A null vm or result leaves the member out instead of writing null, which gives the form of a
    // network record and of one that is still pending.
    if (!vm.isNull()) record["vm_id"] = vm;
    if (!result.isNull()) record["result"] = result;
    // The file is named after the internal request id, so a second call for the same id replaces
    // the first record. If "requests" is a link to a folder, the write goes through it.
    fs::create_directories(default_root() / "requests");
    orvik_cloud_test::spit(default_root() / "requests" / (t["internal_request_id"].asString() + ".json"),
                           encode(record));
  }
  // A completed change must leave the machine exactly one revision ahead of the one it was asked
  // for: a request at revision 4 is proven by an outcome at 5.
  Json::Value next_config() const {
    Json::Value next = config;
    next["config_revision"] = Json::UInt64(config["config_revision"].asUInt64() + 1);
    return next;
  }
  // Asks for the change at the machine's present revision, the base from which next_config()
  // counts.
  Json::Value eject() const { return object({{"device", "cd0"}, {"revision", config["config_revision"]}}); }

  std::string root_id, node_id, vm_id;
  Json::Value config, target;
};

// Runs one interrupted eject against different journal records. A matching final record settles
// the task, a missing or pending one leaves it alone, and a contradicting one throws.
TEST_F(NodeVmHardwareReconcile, OnlyTheLocalJournalDecides) {
  const std::string internal = "nodevm-" + std::string(64, 'e');
  const Json::Value done = success(next_config(), internal, "completed");
  struct Case {
    const char* what;
    std::string state_before;
    std::function<void(const Json::Value&)> prepare;
    std::string state_after;  // "throws" when the history is refused
  };
  // A record can be completed while the outcome inside it is still "pending"; that gives
  // "unknown", not "completed". A record whose own state is pending proves nothing, and the task
  // stays "attempted". The last two rows show that a completed or accepted task is not changed
  // even when a record exists.
  const std::vector<Case> cases = {
      {"no journal record", "attempted", [](const Json::Value&) {}, "attempted"},
      {"completed record", "attempted", [&](const Json::Value& t) { journal(t, "completed", done, vm_id); },
       "completed"},
      {"failed record", "unknown",
       [&](const Json::Value& t) {
         journal(t, "failed", failure(Error("CONFIG_CONFLICT", "stale"), internal), vm_id);
       },
       "failed"},
      {"pending outcome", "attempted",
       [&](const Json::Value& t) { journal(t, "completed", success(next_config(), internal, "pending"), vm_id); },
       "unknown"},
      {"record still pending", "attempted", [&](const Json::Value& t) { journal(t, "pending", Json::Value(), vm_id); },
       "attempted"},
      {"another machine's record", "attempted",
       [&](const Json::Value& t) { journal(t, "completed", done, "vm-" + std::string(32, '0')); }, "throws"},
      {"another request's fingerprint", "attempted",
       [&](const Json::Value& t) { journal(t, "completed", done, vm_id, std::string(64, '0')); }, "throws"},
      {"outcome not one revision ahead", "attempted",
       [&](const Json::Value& t) { journal(t, "completed", success(config, internal, "completed"), vm_id); },
       "throws"},
      {"a completed task", "completed", [&](const Json::Value& t) { journal(t, "failed", done, vm_id); }, "completed"},
      {"an accepted task", "accepted", [&](const Json::Value& t) { journal(t, "completed", done, vm_id); }, "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row uses the same internal id and so the same file name. Without this, the record of
    // one row could settle the next.
    fs::remove_all(default_root() / "requests");
    Json::Value t = task("media-eject", eject(), c.state_before);
    c.prepare(t);
    const Json::Value before = t;
    const std::string refused = refusal([&] { node_vm_reconcile_hardware(t); });
    if (c.state_after == "throws") {
      // rfind with position 0 is a prefix test, because the rest of the message depends on which
      // part contradicts the task.
      EXPECT_EQ(refused.rfind("NODE_TASK_HISTORY_INVALID Original ", 0), 0u) << refused;
      // A refused history must leave the whole task as it was, with no half-written state or
      // result.
      EXPECT_EQ(t, before);
      continue;
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(t["state"], c.state_after);
    // Compares the entire task, so a result added without a change of state is caught too.
    if (c.state_after == c.state_before) {
      EXPECT_EQ(t, before);
    }
    // The journal's result carries the internal id, so "r1" proves that it was renamed for the
    // caller. The row that starts as completed is left out because its result is null in the
    // fixture.
    if (c.state_after == "completed" && c.state_before != "completed") {
      EXPECT_EQ(t["result"]["ok"], true);
      EXPECT_EQ(t["result"]["request_id"], "r1");
    }
  }
}

TEST_F(NodeVmHardwareReconcile, TheOutcomeAndTheNetworkRecordsAreChecked) {
  const std::string internal = "nodevm-" + std::string(64, 'e');
  // A network command's record names no machine.
  const Json::Value nic = object({{"revision", config["config_revision"]},
                                  {"nic", object({{"mode", "nat"}, {"model", "e1000"}})}});
  Json::Value t = task("nic-add", nic, "unknown");
  // The null vm leaves vm_id out of the record, and the task is still settled by the fingerprint
  // and the revision.
  journal(t, "completed", success(next_config(), internal, "completed"), Json::Value());
  node_vm_reconcile_hardware(t);
  EXPECT_EQ(t["state"], "completed");

  t = task("media-eject", eject(), "attempted");
  // The outcome holds the unchanged config, so its revision equals the requested one instead of
  // being one higher. The table above checks only the start of this message; here it is checked in
  // full.
  journal(t, "completed", success(config, internal, "completed"), vm_id);
  EXPECT_EQ(refusal([&] { node_vm_reconcile_hardware(t); }),
            "NODE_TASK_HISTORY_INVALID Original hardware outcome revision differs");

  // A redirected journal folder counts only once a record stands there.
  fs::remove_all(default_root() / "requests");
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  // Needs the remove_all above, since a link cannot be created where a folder already stands.
  fs::create_directory_symlink(elsewhere, default_root() / "requests");
  t = task("media-eject", eject(), "attempted");
  // The linked folder is still empty, so there is no evidence and the task stays as it is without
  // an error.
  node_vm_reconcile_hardware(t);
  EXPECT_EQ(t["state"], "attempted");
  // Written through the link, and with content that settles a task in a real folder, so only the
  // redirection can cause the refusal.
  journal(t, "completed", success(next_config(), internal, "completed"), vm_id);
  EXPECT_EQ(refusal([&] { node_vm_reconcile_hardware(t); }),
            "NODE_TASK_HISTORY_INVALID Hardware history cannot be redirected");
  // Not a hardware task: nothing is looked at.
  Json::Value start = task("start", Json::Value(Json::objectValue), "attempted");
  // The redirected folder and its record are still in place, so returning without an error shows
  // that the operation is checked before the journal is touched.
  node_vm_reconcile_hardware(start);
  EXPECT_EQ(start["state"], "attempted");
}

TEST_F(NodeVmHardwareReconcile, SettingsResourcesAreServedOnlyForShow) {
  // Varies only the granted action, so a refusal for "start" cannot come from another part of the
  // admission.
  const auto admission = [&](const std::string& action) {
    return orvik_node_test::local_admission(node_id, root_id, action, "node", "vm-channel-1");
  };
  const CloudCall gateway = orvik_node_test::current_gateway(node_id, root_id, "manager");
  const Json::Value request =
      object({{"schema_version", 1}, {"operation", "settings-resources"}, {"request_id", "res-1"}, {"target", target}});
  const Json::Value response = node_vm_resources(admission("show"), request, gateway);
  EXPECT_EQ(response["schema"], "orvik-node-vm-resources/1");
  EXPECT_EQ(response["resources"]["config_revision"], config["config_revision"]);
  // The answer goes to another computer, so the path of the data root must not appear anywhere in
  // it.
  EXPECT_EQ(encode(response).find(default_root().string()), std::string::npos);
  EXPECT_EQ(refusal([&] { validate_node_vm_resources(response, target, "res-1"); }), "");

  // The dispatch of the serving node answers it, with no executor at all.
  const Json::Value reply = node_vm_dispatch(admission("show"), request, gateway, NodeVmExecutor());
  EXPECT_EQ(reply["ok"], true) << encode(reply);
  EXPECT_EQ(reply["data"]["schema"], "orvik-node-vm-resources/1");
  // The dispatch returns the failure as a reply and does not throw. It keeps the code but replaces
  // the detailed message with a general one; the direct call below still shows the full text.
  EXPECT_EQ(node_vm_dispatch(admission("start"), request, gateway, NodeVmExecutor())["error"],
            object({{"code", "NODE_PERMISSION_DENIED"}, {"message", "The original node VM request could not be processed"}}));
  EXPECT_EQ(refusal([&] { node_vm_resources(admission("start"), request, gateway); }),
            "NODE_PERMISSION_DENIED Resources require the current root show grant");
  // The member set is right and one value is wrong, so this gives INVALID_ARGUMENT. The extra
  // member in the next check breaks the set itself and gives the protocol error.
  EXPECT_EQ(refusal([&] { node_vm_resources(admission("show"), with(request, "operation", "show"), gateway); }),
            "INVALID_ARGUMENT Use the exact read-only settings resource request");
  EXPECT_EQ(refusal([&] { node_vm_resources(admission("show"), with(request, "extra", 1), gateway); }),
            "NODE_PROTOCOL_ERROR Remote VM description differs from its typed target and configuration contract");

  const std::string contract =
      "NODE_PROTOCOL_ERROR Remote VM description differs from its typed target and configuration contract";
  struct Change {
    const char* what;
    std::function<void(Json::Value&)> change;
  };
  const std::vector<Change> changes = {
      {"extra member", [](Json::Value& r) { r["extra"] = 1; }},
      {"other request", [](Json::Value& r) { r["request_id"] = "res-2"; }},
      {"zero node revision", [](Json::Value& r) { r["node_revision"] = 0; }},
      {"node revision as text", [](Json::Value& r) { r["node_revision"] = "1"; }},
      {"wider permissions", [](Json::Value& r) { r["permissions"]["action"] = "configure"; }},
      {"other target", [](Json::Value& r) { r["target"]["placement_revision"] = 2; }},
      {"resources changed, revision kept", [](Json::Value& r) { r["resources"]["config_revision"] = 99; }},
      {"schema", [](Json::Value& r) { r["schema"] = "orvik-vm-resources/1"; }},
  };
  // Every row starts from a fresh copy of the accepted answer and alters one thing, so each
  // refusal belongs to that change alone. They all end in the same contract text, including the
  // one found inside the resources.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Json::Value changed = response;
    c.change(changed);
    EXPECT_EQ(refusal([&] { validate_node_vm_resources(changed, target, "res-1"); }), contract);
  }
  // Kept out of the table because the time has a check of its own, whose error text this test does
  // not fix.
  Json::Value late = response;
  late["observed_at"] = "yesterday";
  EXPECT_NE(refusal([&] { validate_node_vm_resources(late, target, "res-1"); }), "");
}

// A client repeats a change under its request id with the revision built
// as an unsigned number: the journal, which reads it back as a signed one,
// still holds the same request.
class NodeVmHardwareClient : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override { open_home(); }
  void TearDown() override { close_home(); }
  // Answers the authority request with fixed data and fails every other path as offline.
  // NODE_OFFLINE therefore means that the command got past its own checks and tried to go on.
  static Json::Value authority(const std::string&, const std::string& path, const Json::Value&, const std::string&,
                               int) {
    if (path != "/nodes/authority") throw Error("NODE_OFFLINE", "the node is not reached in this test");
    return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                   {"observed_at", "2026-01-01T00:00:00Z"}, {"authority_expires_at", "2026-01-01T01:00:00Z"}});
  }
  std::string command(const Json::Value& arguments) {
    // One online machine named "vm1", so the name given to the command resolves to a single
    // target.
    const Json::Value inventory = object(
        {{"schema", "orvik-inventory/1"},
         {"machines", array({object({{"name", "vm1"},
                                     {"vm_id", kVm},
                                     {"ref", orvik_node_test::kNode + "/" + kVm},
                                     {"node_id", orvik_node_test::kNode},
                                     {"root_id", orvik_node_test::kRoot},
                                     {"placement_revision", 1},
                                     {"connection_state", "online"},
                                     {"location", object({{"kind", "node"}, {"node_id", orvik_node_test::kNode}})}})})},
         {"sources", Json::Value(Json::arrayValue)},
         {"complete", true}});
    // The result is reduced to its error text. The stream factory returns null and no node is
    // reached, so the request stays unfinished and can be repeated under "r1".
    return refusal([&] {
      node_vm_client_command(
          "vm1", "media-eject", "r1", 5000, authority,
          [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; },
          [inventory](int) { return inventory; }, arguments, Json::Value());
    });
  }
};

TEST_F(NodeVmHardwareClient, ARepeatWithAnUnsignedRevisionIsTheSameRequest) {
  // The first call fails as offline but leaves "r1" in the journal, which the two calls below are
  // measured against.
  ASSERT_EQ(command(object({{"device", "cd0"}, {"revision", 7}})).substr(0, 12), "NODE_OFFLINE");
  // JsonCpp's equality treats a signed 7 and an unsigned 7 as different, so a plain comparison
  // with the stored request would report a conflict here.
  EXPECT_EQ(command(object({{"device", "cd0"}, {"revision", Json::UInt64(7)}})).substr(0, 12), "NODE_OFFLINE");
  // A revision of 8 is a real difference, so reusing "r1" for it must be refused. The prefix
  // lengths 12 and 16 are those of the two error codes.
  EXPECT_EQ(command(object({{"device", "cd0"}, {"revision", 8}})).substr(0, 16), "REQUEST_CONFLICT");
}

}  // namespace
}  // namespace orvik
