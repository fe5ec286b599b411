// The user's bridge plans and bindings on a private data root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/bridge/test_support.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Gives each test its own store and a bridged network. Tests edit network in place, and the
// context, file name and grant follow, since all are computed from it on each call.
class BridgePlans : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    // Set before any context or grant is made, because both copy the build ID.
    set_network_build_id(std::string(64, 'b'));
    store = std::make_unique<Store>(default_root(), true);
    // The network ID has the form validate_context demands, and revision 2 is non-zero, so the
    // unedited network passes every context check.
    network = object({{"network_id", "net-" + std::string(32, 'a')}, {"name", "lan"}, {"type", "bridged"},
                      {"revision", 2}, {"schema_version", 1}});
  }
  void TearDown() override {
    // The store goes first, while the home directory it lives in still exists.
    store.reset();
    PrivateHome::TearDown();
  }
  // The grant the service would return for this network.
  Json::Value grant() {
    // Built from the network as it is at the time of the call, with the same key layout verify
    // uses for binding_id. A grant taken after a revision change therefore fits the new revision.
    const Json::Value context = bridge_plan::binding_context(*store, network);
    const std::string hash = bridge_plan::path_hash(*store);
    const Json::Value key = object({{"context", context}, {"root_path_hash", hash}});
    return object({{"state", "authorized"}, {"build_id", network_build_id()}, {"context", context},
                   {"root_path_hash", hash}, {"binding_id", "bridge-grant-" + digest(encode(key))},
                   {"binding_revision", 1}, {"native", object({{"kind", "existing_bridge"}})}});
  }
  std::unique_ptr<Store> store;
  Json::Value network;
};

// Follows one binding from absent to saved, read back and used for a removal plan, and then shows
// what makes it unusable.
TEST_F(BridgePlans, ContextAndBindingRoundTrip) {
  const Json::Value context = bridge_plan::binding_context(*store, network);
  // A field added to the context changes this count, and with it the file names and IDs of all
  // bindings.
  EXPECT_EQ(context.size(), 7u);
  EXPECT_EQ(context["caller_sid"].asString(), std::to_string(::geteuid()));
  EXPECT_EQ(context["network_revision"].asUInt64(), 2u);
  // The same derivation that validate_context repeats when it checks the owner.
  EXPECT_EQ(context["owner_id"].asString(), "owner-" + digest(context["caller_sid"].asString()).substr(0, 32));
  EXPECT_EQ(bridge_plan::directory(), user_folder() / "network-host" / "bridges");

  EXPECT_ERROR(network_bridge_binding(*store, network), "NETWORK_HOST_PREPARATION_REQUIRED",
               "Prepare this bridge locally before starting its members");
  network_bridge_save_binding(*store, network, grant());
  // Compared as encoded text, since integers read back from disk may have another jsoncpp type
  // than those in the fresh grant.
  EXPECT_EQ(encode(network_bridge_binding(*store, network)), encode(grant()));

  // A removal plan of that binding, saved and read back by its id.
  const Json::Value removal = network_bridge_remove_plan(*store, network);
  EXPECT_EQ(removal["action"].asString(), "remove");
  EXPECT_EQ(removal["binding_id"], grant()["binding_id"]);
  EXPECT_EQ(removal["steps"].size(), 4u);
  EXPECT_EQ(encode(network_bridge_read_plan(removal["plan_id"].asString())), encode(removal));
  // A removal plan has to pass the same time and ownership checks as a prepare plan.
  EXPECT_NO_THROW(bridge_plan::valid_plan(removal));
  EXPECT_NO_THROW(bridge_plan::validate_context(removal, context["caller_sid"].asString(), true));

  // A new revision changes the context, and the binding is not found.
  network["revision"] = 3;
  // Revision 3 gives another file name, so the error is the one for a missing file and not for a
  // mismatch; the binding for revision 2 is not looked at.
  EXPECT_ERROR(network_bridge_binding(*store, network), "NETWORK_HOST_PREPARATION_REQUIRED",
               "Prepare this bridge locally before starting its members");
  // This grant is already for revision 3, so the build ID is its only wrong field.
  Json::Value other = grant();
  other["build_id"] = std::string(64, 'c');
  EXPECT_ERROR(network_bridge_save_binding(*store, network, other), "NETWORK_HOST_PREPARATION_REQUIRED",
               "Bridge binding is absent or belongs to another host, owner, path or build");
  other = grant();
  // Well formed, but not the digest of the key. The state, build, context and root checks pass,
  // and only the ID check can refuse it.
  other["binding_id"] = "bridge-grant-" + std::string(64, '0');
  EXPECT_ERROR(network_bridge_save_binding(*store, network, other), "NETWORK_HOST_PREPARATION_REQUIRED",
               "Bridge binding identity does not match the current network");
}

TEST_F(BridgePlans, ReadPlanAndValidity) {
  // Only lowercase hex is accepted.
  EXPECT_ERROR(network_bridge_read_plan("brplan-" + std::string(32, 'A')), "INVALID_ARGUMENT",
               "Invalid local bridge plan ID");
  // regex_match has to cover the whole text, so one extra character after a correct ID is enough
  // to refuse it.
  EXPECT_ERROR(network_bridge_read_plan("brplan-" + std::string(32, 'a') + "x"), "INVALID_ARGUMENT",
               "Invalid local bridge plan ID");
  const std::string id = "brplan-" + std::string(32, 'a');
  EXPECT_ERROR(network_bridge_read_plan(id), "PLAN_STALE", "The local bridge plan is absent");
  // Stored under the name of one ID but holding another, which gets past the file check and
  // reaches the identity check.
  save_json(bridge_plan::directory() / (id + ".json"), object({{"plan_id", "brplan-" + std::string(32, 'b')}}));
  EXPECT_ERROR(network_bridge_read_plan(id), "PLAN_STALE", "The local bridge plan identity changed");

  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // Holds just the fields well_formed reads; valid_plan needs no context or action.
  const auto plan = [&](std::uint64_t created, std::uint64_t expires) {
    return object({{"authorization_protocol", 2}, {"plan_id", id}, {"created_at_epoch", Json::UInt64(created)},
                   {"expires_at_epoch", Json::UInt64(expires)}});
  };
  // The lifetime is 599 + 1 = 600 seconds, exactly the limit, and the expiry is still ahead.
  EXPECT_NO_THROW(bridge_plan::valid_plan(plan(now - 599, now + 1)));
  // Again 600 seconds long, but the expiry equals now, and that second is already outside the
  // plan.
  EXPECT_ERROR(bridge_plan::valid_plan(plan(now - 600, now)), "PLAN_STALE", "Bridge preparation plan expired");
  // The clock is inside this window; it is the lifetime of 601 seconds that is refused.
  EXPECT_ERROR(bridge_plan::valid_plan(plan(now, now + 601)), "PLAN_STALE", "Bridge preparation plan expired");
}

// Each case spoils one field of a good record, so that exactly one check of validate_context can
// fail.
TEST_F(BridgePlans, ContextBelongsToTheUser) {
  const Json::Value context = bridge_plan::binding_context(*store, network);
  const std::string sid = context["caller_sid"].asString();
  const Json::Value record = object({{"context", context}, {"root_path_hash", bridge_plan::path_hash(*store)}});
  EXPECT_NO_THROW(bridge_plan::validate_context(record, sid, true));
  // Turns a uid such as 1000 into 10001, another user's. same_build is false to show that
  // ownership is checked regardless of the build.
  EXPECT_ERROR(bridge_plan::validate_context(record, sid + "1", false), "ACCESS_DENIED",
               "Bridge authorization does not belong to this user");
  Json::Value other = record;
  // Caller and owner are still right, so the record gets past the ownership check and fails on the
  // form of the ID.
  other["context"]["host_id"] = "HOST";
  EXPECT_ERROR(bridge_plan::validate_context(other, sid, false), "INVALID_ARGUMENT", "Invalid bridge context identity");
  other = record;
  other["context"]["network_revision"] = 0;
  EXPECT_ERROR(bridge_plan::validate_context(other, sid, false), "INVALID_ARGUMENT", "Invalid bridge context revision");
  other = record;
  other["context"]["product_version"] = std::string(64, 'c');
  // The foreign build is accepted with same_build false and refused with true, on the same record.
  EXPECT_NO_THROW(bridge_plan::validate_context(other, sid, false));
  EXPECT_ERROR(bridge_plan::validate_context(other, sid, true), "PROTOCOL_MISMATCH",
               "Bridge authorization belongs to another build");
}

TEST_F(BridgePlans, PrepareRefusesOtherNetworksAndAdapters) {
  Json::Value nat = network;
  nat["type"] = "shared-nat";
  // The type is checked before the adapters are listed, so this made-up adapter ID plays no part.
  EXPECT_ERROR(network_bridge_prepare_plan(*store, nat, "adapter-x"), "INVALID_ARGUMENT",
               "Local bridge preparation requires a bridged network");
  EXPECT_ERROR(network_bridge_prepare_plan(*store, network, "adapter-" + std::string(32, '0')), "ADAPTER_NOT_FOUND",
               "The selected host adapter no longer exists");
}

// Links among the ancestors of the bridge directory: accepted when root or
// this user owns them, refused otherwise.
TEST_F(BridgePlans, DirectoryRefusesForeignLinks) {
  // Moves the real directory aside and puts a link in its place, so the bridge directory now has a
  // link among its ancestors, owned by the user running the test.
  const fs::path real = base / "real-appdata";
  fs::rename(base / "appdata", real);
  fs::create_directory_symlink(real, base / "appdata");
  EXPECT_NO_THROW(bridge_plan::directory());
  // The first half has already run by now; only the refusal of a foreign link depends on root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another owner needs root";
  // lchown changes the link itself and not the directory behind it. 65534 is neither root nor, as
  // the test runs as root here, the current user.
  ASSERT_EQ(::lchown((base / "appdata").c_str(), 65534, 65534), 0);
  EXPECT_ERROR(bridge_plan::directory(), "ACCESS_DENIED", "Bridge host state must not traverse symbolic links");
  // Reading a plan resolves the directory first, so the refusal comes before the missing file is
  // noticed.
  EXPECT_ERROR(network_bridge_read_plan("brplan-" + std::string(32, 'a')), "ACCESS_DENIED",
               "Bridge host state must not traverse symbolic links");
}

}  // namespace
}  // namespace orvik
