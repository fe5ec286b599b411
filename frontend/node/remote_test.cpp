// The node operation names and argument shapes, the image location, and
// the calls that answer "not available" until node peering lands.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "frontend/node/client.h"
#include "frontend/node/cloud.h"
#include "frontend/node/images.h"
#include "frontend/node/peering.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"

namespace {

Json::Value json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const orvik::Error& e) {
    return e.what();
  }
  return "";
}

TEST(NodeOperationNames, HardwareAndNetworkChanges) {
  for (const char* name : {"device-add", "device-update", "device-remove", "storage-create", "media-eject",
                           "media-attach", "nic-add", "nic-update", "nic-remove", "forward-add", "forward-remove"}) {
    EXPECT_TRUE(orvik::node_vm_hardware_operation(name)) << name;
  }
  for (const char* name : {"config-apply", "start", "nic-", "nic-addx", "xnic-add", "forward-list", "media-insert", ""}) {
    EXPECT_FALSE(orvik::node_vm_hardware_operation(name)) << name;
  }
  EXPECT_TRUE(orvik::node_vm_network_operation("forward-update"));
  EXPECT_FALSE(orvik::node_vm_network_operation("device-add"));
}

TEST(NodeOperationArguments, OnlyTheTypedShapes) {
  const std::string hardware =
      "Use the exact revision-bound node hardware operation; no file or host path is accepted";
  const std::string network =
      "Use the exact revision-bound node NIC or forwarding document; host paths and host preparation are not accepted";
  const std::string asset = "disk-" + std::string(32, 'a');
  const std::string revision = std::string(64, 'b');
  struct Case {
    const char* operation;
    std::string arguments;
    std::string message;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"reboot", "{}", ""},
      {"delete", "{}", ""},
      {"delete", "null", "Lifecycle operations do not accept arbitrary arguments"},
      {"start", R"({"timeout":5})", "Lifecycle operations do not accept arbitrary arguments"},
      {"config-apply", R"({"config":{"vm_id":"x"},"revision":3})", "Configuration requires its complete scoped document and exact revision"},
      {"config-apply", R"({"config":{"vm_id":"x","config_revision":2},"revision":3})", "Configuration requires its complete scoped document and exact revision"},
      {"config-apply", R"({"config":{"vm_id":"x"}})", "Configuration requires its complete scoped document and exact revision"},
      {"config-apply", R"({"config":[],"revision":3})", "Configuration requires its complete scoped document and exact revision"},
      {"device-add", R"({"device":{"id":"d1","kind":"disk","bus":"virtio","slot":7},"revision":2})", ""},
      {"device-add", R"({"device":{"id":"d1","kind":"disk","bus":"virtio","slot":8},"revision":2})", hardware},
      {"device-update", R"({"device":{"id":"d1","kind":"tape","bus":"ide","slot":0},"revision":2})", hardware},
      {"device-add", R"({"device":{"id":"d1","kind":"disk","bus":"ide","slot":0,"path":"/x"},"revision":2})", hardware},
      {"device-remove", R"({"device":"d1","revision":2})", ""},
      {"device-remove", R"({"device":"d 1","revision":2})", hardware},
      {"media-eject", R"({"device":"d1","revision":0})", hardware},
      {"media-eject", R"({"device":"d1","revision":18446744073709551615})", hardware},
      {"media-eject", R"({"device":"d1","revision":2.0})", hardware},
      {"media-eject", R"({"device":"d1"})", hardware},
      {"storage-create", R"({"device":"d2","disk_mib":16777216,"format":"qcow2","revision":4})", ""},
      {"storage-create", R"({"device":"d2","disk_mib":0,"format":"raw","revision":4})", hardware},
      {"storage-create", R"({"device":"d2","disk_mib":8,"format":"vmdk","revision":4})", hardware},
      {"media-attach", R"({"asset":")" + asset + R"(","asset_revision":")" + revision +
                           R"(","device":"cd","readonly":true,"revision":4})", ""},
      {"media-attach", R"({"asset":"/srv/a.iso","asset_revision":")" + revision +
                           R"(","device":"cd","readonly":true,"revision":4})", hardware},
      {"nic-add", R"({"nic":{"mode":"nat","model":"e1000"},"revision":4})", ""},
      {"nic-add", R"({"nic":{"id":"n1"},"revision":4})", network},
      {"nic-add", R"({"nic":")" + std::string(5000, 'x') + R"(","revision":4})", network},
      {"show", "{}", "This typed VM operation is not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.arguments.substr(0, 80));
    EXPECT_EQ(message_of([&] { orvik::validate_node_vm_arguments(c.operation, json(c.arguments)); }), c.message);
  }
}

TEST(NodeImageLocation, ExactLocationsAndCacheReferences) {
  const std::string node = "node-" + std::string(32, 'c');
  const std::string root = "root-" + std::string(32, 'd');
  const Json::Value location =
      json(R"({"schema":"orvik-node-image-location/1","node_id":")" + node + R"(","root_id":")" + root + R"("})");
  EXPECT_EQ(message_of([&] { orvik::validate_node_image_location(location); }), "");
  EXPECT_EQ(orvik::node_cache_pull_ref(location, "pull-1"), node + "/" + root + "/cache/pull-1");
  EXPECT_EQ(message_of([&] { orvik::node_cache_pull_ref(location, std::string(101, 'x')); }),
            "Use an original cache request ID");
  const std::string refused = "Use an exact root-scoped original image request without host paths";
  for (const auto& change : std::vector<std::function<void(Json::Value&)>>{
           [](Json::Value& l) { l["path"] = "/srv"; },
           [](Json::Value& l) { l["schema"] = "orvik-node-image-location/2"; },
           [](Json::Value& l) { l["node_id"] = "node-" + std::string(32, 'C'); },
           [](Json::Value& l) { l.removeMember("root_id"); },
       }) {
    Json::Value changed = location;
    change(changed);
    EXPECT_EQ(message_of([&] { orvik::validate_node_image_location(changed); }), refused);
  }
}

TEST(NodeServicesOfThisBuild, AnswerNotAvailable) {
  EXPECT_FALSE(orvik::node_viewer_platform_available());
  EXPECT_EQ(orvik::node_protocol_time_ms(Json::Value("1970-01-01T00:00:01.5Z")), 1500);
  EXPECT_EQ(message_of([] { orvik::node_protocol_time_ms(Json::Value("yesterday")); }),
            "Node control response or journal is invalid");
  const auto code_of = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const orvik::Error& e) {
      return e.code;
    }
    return std::string();
  };
  EXPECT_EQ(code_of([] { orvik::node_vm_client_history_page(Json::Value(), "", 100); }), "NODE_AUTHORITY_CHANGED");
}

}  // namespace
