// The channel answers of the "image" and "cache" domains for requests that
// are refused before any authority exchange: the envelope, the echoed id,
// the permission of each channel action and the typed member sets. The
// gateway records every call; none may happen for these requests.
#include <gtest/gtest.h>

#include "frontend/node/image/image_tasks.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using orvik::object;
using orvik_node_test::kNode;
using orvik_node_test::kRoot;

// Sends requests that must be refused through the two dispatch functions and compares the
// envelopes they return. Small builders produce requests, a table pairs each with the channel's
// action, the id expected back and the code, and a loop runs the rows. Each row gets a fresh
// Recording, whose gateway counts its calls, so a count of 0 speaks for that request alone.
struct Recording {
  int calls = 0;
  // The lambda keeps a pointer to this object, so the Recording must outlive the gateway it hands
  // out. No row expects the code thrown here.
  orvik::CloudCall gateway() {
    return [this](const std::string&, const std::string&, const Json::Value&, const std::string&, int) -> Json::Value {
      ++calls;
      throw orvik::Error("NODE_SESSION_EXPIRED", "the test gateway answers nothing");
    };
  }
};

// The version, domain and operation are overwritten, but a request_id given by the row is kept,
// which lets rows try ids that are empty or too long. A row that wants a wrong version has to set
// it after this call.
Json::Value image(const std::string& operation, Json::Value members) {
  members["schema_version"] = 1;
  members["domain"] = "image";
  members["operation"] = operation;
  if (!members.isMember("request_id")) members["request_id"] = "call-1";
  return members;
}

// Its request_id equals the default that image() puts on the envelope, so an accept passes the
// comparison of the two ids unless a row changes one of them.
Json::Value body() {
  return object({{"schema_version", 1},
                 {"operation", "run"},
                 {"request_id", "call-1"},
                 {"location", object({{"schema", "orvik-node-image-location/1"}, {"node_id", kNode}, {"root_id", kRoot}})},
                 {"source", object({{"schema", "orvik-node-image-source/1"},
                                    {"kind", "client-package"},
                                    {"image_sha256", std::string(64, '1')},
                                    {"image_bytes", 100},
                                    {"transfer_bytes", 200},
                                    {"object_count", 1}})},
                 {"arguments", object({{"name", "dos"}, {"guest_arch", "x64"}})}});
}

// The sha256 has the right form but is not the digest of the data sent; a chunk is checked against
// its own chunk_sha256.
Json::Value descriptor(std::uint64_t size = 1) {
  return object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", Json::Int64(size)}});
}

TEST(NodeImageDispatch, RefusalsNeedNoAuthorityAndLeaveOnlyTheirCode) {
  Json::Value other_root = body();
  other_root["location"]["root_id"] = "root-" + std::string(32, 'f');
  Json::Value other_id = body();
  other_id["request_id"] = "call-2";
  // "YWI=" is base64 for the two bytes "ab", and the digest matches them, so the declared size of
  // 1 is the only thing wrong. The rows below start from this request and change what they need.
  const Json::Value chunk_of_one =
      image("object_chunk", object({{"original_request_id", "t1"}, {"object", descriptor(1)}, {"offset", 0},
                                    {"chunk_sha256", orvik::digest("ab")}, {"data", "YWI="}}));
  struct Case {
    // Printed with each failed expectation, since the loop alone would not tell which row failed.
    const char* name;
    std::string action;
    std::string side;
    Json::Value request;
    // Null where the id itself is unusable; otherwise the id must come back even though the
    // request is refused.
    Json::Value echoed;
    std::string code;
  } cases[] = {
      {"an array", "create", "node", Json::Value(Json::arrayValue), Json::Value(), "INVALID_ARGUMENT"},
      {"an empty id", "create", "node", image("request", object({{"request_id", ""}})), Json::Value(),
       "INVALID_ARGUMENT"},
      {"an id of 101", "create", "node", image("request", object({{"request_id", std::string(101, 'x')}})),
       Json::Value(), "INVALID_ARGUMENT"},
      {"an id of 100 is echoed", "show", "node",
       image("request", object({{"request_id", std::string(100, 'x')}, {"extra", 1}})), std::string(100, 'x'),
       "INVALID_ARGUMENT"},
      {"schema version text", "show", "node", [] {
         Json::Value r = image("request", object({{"original_request_id", "t1"}}));
         // JsonCpp does not treat the text "1" as equal to the number 1.
         r["schema_version"] = "1";
         return r;
       }(),
       "call-1", "INVALID_ARGUMENT"},
      {"schema version 2", "show", "node", [] {
         Json::Value r = image("request", object({{"original_request_id", "t1"}}));
         r["schema_version"] = 2;
         return r;
       }(),
       "call-1", "INVALID_ARGUMENT"},
      {"request with timeout", "show", "node",
       image("request", object({{"original_request_id", "t1"}, {"timeout_ms", 5}})), "call-1", "INVALID_ARGUMENT"},
      {"execute without timeout", "create", "node", image("execute", object({{"original_request_id", "t1"}})),
       "call-1", "INVALID_ARGUMENT"},
      {"execute timeout 0", "create", "node",
       image("execute", object({{"original_request_id", "t1"}, {"timeout_ms", 0}})), "call-1", "INVALID_ARGUMENT"},
      {"execute timeout 30001", "create", "node",
       image("execute", object({{"original_request_id", "t1"}, {"timeout_ms", 30001}})), "call-1",
       "INVALID_ARGUMENT"},
      {"execute timeout -5", "create", "node",
       image("execute", object({{"original_request_id", "t1"}, {"timeout_ms", -5}})), "call-1", "INVALID_ARGUMENT"},
      {"offset past a one-byte object", "create", "node", [&] {
         Json::Value r = chunk_of_one;
         // Refused because 262144 is not below the size of 1.
         r["offset"] = 262144;
         return r;
       }(),
       "call-1", "INVALID_ARGUMENT"},
      {"offset 100", "create", "node", [&] {
         Json::Value r = chunk_of_one;
         // The larger size puts offset 100 inside the object, so that only the chunk boundary rule
         // can refuse it. With size 1 the range rule would answer first and hide it.
         r["object"] = descriptor(300000);
         r["offset"] = 100;
         return r;
       }(),
       "call-1", "INVALID_ARGUMENT"},
      {"two bytes for a one-byte object", "create", "node", chunk_of_one, "call-1", "NODE_PROTOCOL_ERROR"},
      {"non-zero unused bits", "create", "node", [&] {
         Json::Value r = chunk_of_one;
         // Size 2 makes the length right, which leaves the encoding as the only fault.
         r["object"] = descriptor(2);
         r["data"] = "YWJ=";
         return r;
       }(),
       "call-1", "NODE_PROTOCOL_ERROR"},
      {"show asks for a chunk", "show", "node", chunk_of_one, "call-1", "NODE_PERMISSION_DENIED"},
      {"show asks to execute", "show", "node",
       image("execute", object({{"original_request_id", "t1"}, {"timeout_ms", 5}})), "call-1",
       "NODE_PERMISSION_DENIED"},
      {"show asks to accept", "show", "node", image("accept", object({{"body", body()}})), "call-1",
       "NODE_PERMISSION_DENIED"},
      {"create asks for a request", "create", "node", image("request", object({{"original_request_id", "t1"}})),
       "call-1", "NODE_PERMISSION_DENIED"},
      {"create asks for execution_read", "create", "node",
       image("execution_read", object({{"original_request_id", "t1"}})), "call-1", "NODE_PERMISSION_DENIED"},
      {"no operation on show", "show", "node", image("copy", object({{"body", body()}})), "call-1",
       "NODE_PERMISSION_DENIED"},
      {"no operation on create", "create", "node", image("copy", object({{"body", body()}})), "call-1",
       "INVALID_ARGUMENT"},
      {"client side", "show", "client", image("request", object({{"original_request_id", "t1"}})), "call-1",
       "NODE_PERMISSION_DENIED"},
      {"body of another id", "create", "node", image("accept", object({{"body", other_id}})), "call-1",
       "INVALID_ARGUMENT"},
      {"body of another root", "create", "node", image("accept", object({{"body", other_root}})), "call-1",
       "NODE_PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    Recording recording;
    const Json::Value answer = orvik::node_image_dispatch(
        orvik_node_test::admission(c.side, "a", "owner1", c.action), c.request, recording.gateway());
    // An exact count, so a member added to the envelope by mistake fails the row.
    EXPECT_EQ(answer.size(), 5u) << c.name;
    EXPECT_EQ(answer["schema_version"], 1) << c.name;
    EXPECT_EQ(answer["request_id"], c.echoed) << c.name;
    EXPECT_EQ(answer["ok"], false) << c.name;
    EXPECT_TRUE(answer["data"].isNull()) << c.name;
    // Compares the whole error object: the specific text thrown inside the operation must not show
    // up in the answer.
    EXPECT_EQ(answer["error"], object({{"code", c.code},
                                       {"message", "The original node image request could not be processed"}}))
        << c.name;
    // Proves that the refusal came before node_channel_current could ask the gateway. A check
    // moved behind that call would fail here even if the code stayed the same.
    EXPECT_EQ(recording.calls, 0) << c.name;
  }
  // Without a gateway the answer is still an envelope.
  const Json::Value none = orvik::node_image_dispatch(orvik_node_test::admission("node", "a", "owner1", "show"),
                                                      image("request", object({{"original_request_id", "t1"}})), {});
  // The empty gateway is refused before the request is looked at, so a request that a show channel
  // may make still gets INVALID_ARGUMENT.
  EXPECT_EQ(none["error"]["code"], "INVALID_ARGUMENT");
}

TEST(NodeImageDispatch, CacheRefusalsNeedNoAuthority) {
  // Also fills in original_request_id, which both cache operations require, so a row fails for the
  // member it names and not for a missing id.
  const auto cache = [](const std::string& operation, Json::Value members) {
    members["schema_version"] = 1;
    members["domain"] = "cache";
    members["operation"] = operation;
    if (!members.isMember("request_id")) members["request_id"] = "call-1";
    if (!members.isMember("original_request_id")) members["original_request_id"] = "pull-1";
    return members;
  };
  // Builds a pull with its full member set, so on a show channel it gets as far as the permission
  // check.
  const auto pull = [&](Json::Value timeout, const std::string& arch = "x86_64") {
    return cache("pull", object({{"reference", "cloud://lab:v1"}, {"arch", arch}, {"timeout_ms", timeout}}));
  };
  struct Case {
    const char* name;
    // There is no side here: the loop admits each row on the node's side, and only the action
    // varies.
    std::string action;
    Json::Value request;
    Json::Value echoed;
    std::string code;
  } cases[] = {
      {"query with a timeout", "show", cache("request", object({{"timeout_ms", 5}})), "call-1", "INVALID_ARGUMENT"},
      {"pull without one", "create", cache("pull", object({{"reference", "cloud://lab:v1"}, {"arch", "x86_64"}})),
       "call-1", "INVALID_ARGUMENT"},
      {"a dotted id", "show", cache("request", object({{"request_id", "a.b"}})), Json::Value(), "INVALID_ARGUMENT"},
      {"query on create", "create", cache("request", Json::Value(Json::objectValue)), "call-1",
       "NODE_PERMISSION_DENIED"},
      {"pull on show", "show", pull(30000), "call-1", "NODE_PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    Recording recording;
    const Json::Value answer = orvik::node_cache_pull_dispatch(
        orvik_node_test::admission("node", "a", "owner1", c.action), c.request, recording.gateway());
    EXPECT_EQ(answer.size(), 5u) << c.name;
    // For the dotted id null is expected, as "a.b" is not an id that may be echoed.
    EXPECT_EQ(answer["request_id"], c.echoed) << c.name;
    EXPECT_EQ(answer["error"], object({{"code", c.code}, {"message", "The original cache request did not complete"}}))
        << c.name;
    // The member set and the action are checked before the first forced guard, which is where a
    // cache operation would first reach the gateway.
    EXPECT_EQ(recording.calls, 0) << c.name;
  }
}

}  // namespace
