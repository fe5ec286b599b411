// The client image task history against a scripted cloud gateway: the
// record is written before anything is sent, every admission attempt leaves
// one transport, an accept that may have been sent is never sent again, and
// no image byte or execution follows a task this computer never saw admitted.
#include <sys/stat.h>

#include <fstream>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_client.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace {

using orvik::object;
namespace fs = std::filesystem;

const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');
const std::string kRef = kNode + "/" + kRoot + "/image/task-1";
const Json::Value kScope = object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}});

class ClientImageHistory : public orvik::testing_support::PrivateHome {
 protected:
  // The account, the node's entry (online unless `offline`) and a refusal
  // of every channel request; each call is counted by its path.
  orvik::CloudCall cloud() {
    return [this](const std::string&, const std::string& path, const Json::Value&, const std::string&,
                  int) -> Json::Value {
      ++calls[path.rfind("/rtc") != std::string::npos ? "rtc" : path];
      if (path == "/nodes/authority") {
        return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                       {"observed_at", "2024-01-01T00:00:00Z"}, {"authority_expires_at", "2099-01-01T00:00:00Z"}});
      }
      if (path == "/nodes/" + kNode) {
        return object({{"node_id", kNode}, {"state", "enrolled"}, {"protocol", "orvik-node/1"}, {"revision", 3},
                       {"tls_fingerprint", std::string(64, 'd')},
                       {"presence", object({{"online", !offline},
                                            {"lease", object({{"node_id", kNode},
                                                              {"node_revision", 3},
                                                              {"tls_fingerprint", std::string(64, 'd')},
                                                              {"session_id", "ns_" + std::string(32, 'c')},
                                                              {"epoch", 1}})}})}});
      }
      throw orvik::Error("CLOUD_SERVICE_ERROR", "refused");
    };
  }
  orvik::NodePeerConnector dial() {
    return [this](const orvik::NodeChannelAdmission&) -> std::unique_ptr<orvik::NodePeerStream> {
      ++dials;
      throw orvik::Error("NODE_DIRECT_CONNECTION_FAILED", "no peer");
    };
  }
  Json::Value body(const std::string& name = "copy") const {
    return object({{"schema_version", 1},
                   {"operation", "run"},
                   {"request_id", "task-1"},
                   {"location", object({{"schema", "orvik-node-image-location/1"},
                                        {"node_id", kNode},
                                        {"root_id", kRoot}})},
                   {"source", object({{"schema", "orvik-node-image-source/1"},
                                      {"kind", "client-package"},
                                      {"image_sha256", std::string(64, 'e')},
                                      {"image_bytes", 100},
                                      {"transfer_bytes", 1000},
                                      {"object_count", 1}})},
                   {"arguments", object({{"name", name}, {"guest_arch", "x64"}})}});
  }
  fs::path record_path() const { return orvik::node_image_client_record_path(kScope, "task-1"); }
  Json::Value record() const { return orvik::decode(slurp(record_path())); }
  void store(const Json::Value& value) const {
    fs::remove(record_path());
    std::ofstream(record_path()) << orvik::encode(value);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static orvik::Error failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const orvik::Error& e) {
      return e;
    }
    return orvik::Error("NONE", "none");
  }
  std::string accept(const Json::Value& b) {
    const orvik::Error e = failure([&] { orvik::node_image_client_accept(b, 5000, cloud(), dial()); });
    return e.code + " " + e.what();
  }

  std::map<std::string, int> calls;
  int dials = 0;
  bool offline = false;
};

TEST_F(ClientImageHistory, EachAttemptLeavesOneTransportUpToTheBound) {
  offline = true;
  EXPECT_EQ(accept(body()), "NODE_OFFLINE Original image node has no verified active session");
  Json::Value r = record();
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r["send_attempted"], false);
  EXPECT_TRUE(r["transports"].empty()) << "a failed grant adds no transport";
  EXPECT_TRUE(r["last_receipt"].isNull());
  EXPECT_EQ(r["body_sha256"], orvik::digest(orvik::cloud_canonical_json(body())));
  struct stat st {};
  ASSERT_EQ(::lstat(record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(record_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  offline = false;
  for (int i = 0; i < 64; ++i) {
    const std::string outcome = accept(body());
    ASSERT_EQ(outcome.rfind("OUTCOME_UNKNOWN", 0), std::string::npos) << outcome;
  }
  r = record();
  EXPECT_EQ(r["transports"].size(), 64u);
  EXPECT_EQ(r["send_attempted"], false);
  for (const Json::Value& t : r["transports"]) EXPECT_TRUE(orvik::full_match(t.asString(), "image-channel-[0-9a-f]{32}"));
  EXPECT_EQ(dials, 0);
  const int grants = calls["/nodes/" + kNode];
  EXPECT_EQ(accept(body()), "NODE_CLIENT_HISTORY_FULL Original image transport history reached its bound");
  EXPECT_EQ(calls["/nodes/" + kNode], grants);
  EXPECT_EQ(accept(body("other")), "REQUEST_CONFLICT Original image source, location or arguments differ");
  EXPECT_EQ(calls["/nodes/" + kNode], grants);
}

TEST_F(ClientImageHistory, AnAttemptedAcceptIsOnlyLookedUp) {
  offline = true;
  accept(body());
  Json::Value r = record();
  r["send_attempted"] = true;
  r["transports"].append("image-channel-" + std::string(32, '1'));
  store(r);
  offline = false;
  const orvik::Error e = failure([&] { orvik::node_image_client_accept(body(), 5000, cloud(), dial()); });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(e.what(), "Query the original image request; no new task or alternate location was sent");
  EXPECT_EQ(e.details["request_ref"], kRef);
  EXPECT_TRUE(e.details["cause_code"].isString());
  EXPECT_EQ(record()["transports"], r["transports"]) << "a lookup opens no new admission attempt";
}

TEST_F(ClientImageHistory, NothingFollowsAnUnconfirmedAdmission) {
  offline = true;
  accept(body());
  const int rtc = calls["rtc"];
  const orvik::Error transfer =
      failure([&] { orvik::NodeImageTransferClient client(kRef, 5000, cloud(), dial()); });
  EXPECT_EQ(transfer.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(transfer.what(), "Read the original admission before transferring image bytes");
  const orvik::Error execute =
      failure([&] { orvik::node_image_client_execution(kRef, true, 5000, cloud(), dial()); });
  EXPECT_EQ(execute.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(execute.what(), "Read the original admission before explicitly continuing execution");
  EXPECT_EQ(calls["rtc"], rtc);
  EXPECT_EQ(calls["/nodes/" + kNode], 1) << "only the first, failed grant";
  EXPECT_EQ(dials, 0);
}

TEST_F(ClientImageHistory, DamagedRecordsAreRefusedAndKept) {
  offline = true;
  accept(body());
  const Json::Value good = record();
  struct Row {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ninth member", [](Json::Value& r) { r["extra"] = 1; },
       "NODE_CLIENT_HISTORY_INVALID Original image client fields differ"},
      {"no last_receipt", [](Json::Value& r) { r.removeMember("last_receipt"); },
       "NODE_CLIENT_HISTORY_INVALID Original image client fields differ"},
      {"another owner", [](Json::Value& r) { r["scope"]["owner_id"] = "owner2"; },
       "NODE_AUTHORITY_CHANGED Original image client belongs to a different account"},
      {"65 transports",
       [](Json::Value& r) {
         for (int i = 0; i < 65; ++i) r["transports"].append("image-channel-" + orvik::uuid());
       },
       "NODE_CLIENT_HISTORY_INVALID Original image client identity or transport history differs"},
      {"two equal transports",
       [](Json::Value& r) {
         r["transports"].append("image-channel-" + std::string(32, '2'));
         r["transports"].append("image-channel-" + std::string(32, '2'));
       },
       "NODE_CLIENT_HISTORY_INVALID Original image transport identity differs"},
      {"sent without a transport", [](Json::Value& r) { r["send_attempted"] = true; },
       "NODE_CLIENT_HISTORY_INVALID Attempted image admission has no original transport"},
      {"another digest", [](Json::Value& r) { r["body_sha256"] = std::string(64, '0'); },
       "NODE_CLIENT_HISTORY_INVALID Original image client identity or transport history differs"},
  };
  for (const Row& row : rows) {
    Json::Value changed = good;
    row.change(changed);
    store(changed);
    const std::string before = slurp(record_path());
    EXPECT_EQ(accept(body()), row.expected) << row.name;
    EXPECT_EQ(slurp(record_path()), before) << row.name;
  }
  // 64 distinct transports are still a valid record.
  Json::Value full = good;
  for (int i = 0; i < 64; ++i) full["transports"].append("image-channel-" + orvik::uuid());
  store(full);
  EXPECT_EQ(accept(body()), "NODE_CLIENT_HISTORY_FULL Original image transport history reached its bound");
  // A stray file stops every save; a history directory that is a link is refused.
  store(good);
  std::ofstream(record_path().parent_path() / "stray.tmp") << "x";
  offline = false;
  EXPECT_EQ(accept(body()), "NODE_CLIENT_HISTORY_INVALID Preserve invalid original image client entry");
  EXPECT_EQ(record()["transports"], good["transports"]);
  fs::remove(record_path().parent_path() / "stray.tmp");
  const fs::path dir = record_path().parent_path();
  fs::rename(dir, dir.string() + "-real");
  fs::create_directory_symlink(dir.string() + "-real", dir);
  EXPECT_EQ(accept(body()), "ACCESS_DENIED Original image client history cannot be redirected");
}

TEST_F(ClientImageHistory, ArgumentsAreCheckedBeforeAnyNetworkUse) {
  const std::vector<std::string> refs = {kNode + "/" + kRoot + "/image/" + std::string(101, 'a'),
                                         "node-" + std::string(31, 'a') + "A/" + kRoot + "/image/x",
                                         kNode + "/image/x", kRef + "/more"};
  for (const std::string& ref : refs) {
    EXPECT_STREQ(failure([&] { orvik::node_image_client_read(ref, 5000, cloud(), dial()); }).what(),
                 "Use the full original node image request reference");
    EXPECT_STREQ(failure([&] { orvik::node_image_client_execution(ref, false, 5000, cloud(), dial()); }).what(),
                 "Use the exact original image reference");
    EXPECT_STREQ(failure([&] { orvik::NodeImageTransferClient c(ref, 5000, cloud(), dial()); }).what(),
                 "Use the original image task reference");
  }
  EXPECT_TRUE(calls.empty());
  for (const int timeout : {0, 300001}) {
    EXPECT_STREQ(failure([&] { orvik::node_image_client_read(kRef, timeout, cloud(), dial()); }).what(),
                 "Use a bounded normal image gateway");
  }
  EXPECT_STREQ(failure([&] { orvik::node_image_client_read(kRef, 5000, {}, dial()); }).what(),
               "Use a bounded normal image gateway");
  EXPECT_TRUE(calls.empty());
  // An execution read needs no local history at all.
  failure([&] { orvik::node_image_client_execution(kRef, false, 300000, cloud(), dial()); });
  EXPECT_FALSE(fs::exists(base / "appdata" / "orvik" / "node-control" / "client-image-tasks"));
}

}  // namespace
