// The run driver over real transfer clients and channels to a scripted node
// in memory: an exported package with objects of several chunk steps is
// admitted and sent; the node counts every message of every connection.
// A connection is kept only while a full step still fits in its 63
// messages, and an object gets at most S + 1 steps, the last of which must
// complete it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_client.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_node_test::kFingerprint;
using orvik_node_test::kNode;
using orvik_node_test::kRoot;
using orvik_node_test::kSession;

// 256 KiB. The node cuts objects by this size on its own side, so it has to equal the client's
// chunk size: an object of 32 chunks is at most 8 MiB, and offset 524288 is chunk 2.
constexpr std::uint64_t kChunk = 262144;

// A node that keeps, per object, the chunks it still misses, answers the
// image requests of every connection opened to it and counts them.
struct ScriptedNode {
  // May change what the node reports at the `query`-th progress of `object`
  // (from 1): its missing chunks, or `hollow` for "receiving" with nothing
  // outstanding.
  std::function<void(const Json::Value& object, int query, std::set<std::uint64_t>& missing, bool& hollow)> hook;
  // Holds the answer to a progress query this long, once.
  int stall_ms = 0;

  // Closing the pipes comes first: it wakes node threads blocked in a receive, whose exception
  // ends their loop. Joining before that could wait on a thread that still expects a request, and
  // destroying a std::thread without joining it would terminate the program.
  ~ScriptedNode() {
    for (const auto& pipe : pipes) {
      std::lock_guard lock(pipe->mutex);
      pipe->closed = true;
      pipe->changed.notify_all();
    }
    for (std::thread& t : threads) t.join();
  }

  // The returned function captures nothing, so copies of it do not depend on this node's lifetime.
  // Its fixed times agree with one another rather than with the real clock: measured from the
  // observation time, the lease lasts 45 s, an rtc entry two minutes and the authority one hour.
  CloudCall cloud() {
    return [](const std::string& method, const std::string& path, const Json::Value& request, const std::string&,
              int) -> Json::Value {
      const std::string stamp = "2024-01-01T00:00:00Z";
      // One lease serves both the node answer and the session answer, so the two views of the node
      // cannot disagree on epoch, session or fingerprint.
      const Json::Value lease = object({{"node_id", kNode}, {"node_revision", 1}, {"session_id", kSession},
                                        {"epoch", 1}, {"tls_fingerprint", kFingerprint}, {"state", "active"},
                                        {"expires_at", "2024-01-01T00:00:45Z"}});
      if (path == "/nodes/authority") {
        return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                       {"observed_at", stamp}, {"authority_expires_at", "2024-01-01T01:00:00Z"}});
      }
      if (path == "/nodes/" + kNode) {
        return object({{"node_id", kNode}, {"revision", 1}, {"state", "enrolled"},
                       {"tls_fingerprint", kFingerprint}, {"protocol", "orvik-node/1"},
                       {"roots", array({object({{"root_id", kRoot}, {"role", "manager"}})})},
                       {"presence", object({{"online", true}, {"lease", lease}})}});
      }
      if (path == "/nodes/" + kNode + "/session") {
        return object({{"node_id", kNode}, {"node_revision", 1}, {"enrollment_state", "enrolled"}, {"online", true},
                       {"liveness_source", "signed-control-lease"}, {"execution_ready", false},
                       {"observed_at", stamp}, {"lease", lease}});
      }
      // Each connection attempt gets a new rtc_id, while the request is echoed back unchanged.
      if (method == "POST" && path == "/nodes/" + kNode + "/rtc") {
        return object({{"rtc_id", "rtc_" + uuid()}, {"node_id", kNode}, {"request", request},
                       {"created_at", stamp}, {"expires_at", "2024-01-01T00:02:00Z"}, {"observed_at", stamp}});
      }
      // An unscripted cloud call fails loudly here instead of receiving an empty answer that the
      // client might accept.
      throw Error("CLOUD_SERVICE_ERROR", "not scripted");
    };
  }

  // Each dial makes one in-memory pipe, starts a thread that plays the node on end 1 and hands end
  // 0 to the client. The threads use this object, so the node must outlive the connections made
  // through it.
  NodePeerConnector dial() {
    return [this](const NodeChannelAdmission& a) -> std::unique_ptr<NodePeerStream> {
      auto pipe = std::make_shared<orvik_node_test::Pipe>();
      std::size_t number;
      {
        // The slot number and the new counter are taken under one lock, so they belong together. A
        // thread of an earlier connection may be counting at this moment, and push_back can move
        // the vector's storage.
        std::lock_guard lock(mutex);
        number = per_channel.size();
        per_channel.push_back(0);
        pipes.push_back(pipe);
      }
      // The node's end takes over the client's account, channel and deadline; only the third field
      // is its own.
      const NodeChannelAdmission node_side{a.account, a.channel, object({{"side", "node"}}), a.deadline};
      threads.emplace_back([this, pipe, node_side, number] {
        try {
          NodePeerChannel channel(
              node_side, [pipe](const NodeChannelAdmission&) { return std::make_unique<orvik_node_test::MemoryStream>(pipe, 1); },
              [](const Json::Value&, int) {});
          channel.handshake();
          // The loop has no exit of its own. A failed receive or send throws, and the catch below
          // turns that into the normal end of the thread; an exception leaving a thread function
          // would terminate the program.
          for (;;) {
            const Json::Value request = channel.receive_payload(30000);
            Json::Value data;
            {
              // Counting and answering share one lock because connections work on the same task
              // state. The count is raised before the answer is sent, so a client that holds its
              // answer can rely on the message having been counted.
              std::lock_guard lock(mutex);
              ++per_channel[number];
              data = answer(request);
            }
            // The sleep happens outside the lock, so other connections can still be served, and
            // before the send, so it is the client that waits. Setting the value to 0 limits the
            // delay to one query.
            if (stall_ms > 0 && request["operation"] == "object_progress") {
              std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
              stall_ms = 0;
            }
            channel.send_payload(object({{"schema_version", 1}, {"request_id", request["request_id"]},
                                         {"ok", true}, {"data", data}, {"error", Json::Value()}}));
          }
        } catch (const std::exception&) {
          // The client closed the connection.
        }
      });
      return std::make_unique<orvik_node_test::MemoryStream>(pipe, 0);
    };
  }

  // Runs with the mutex held by the caller. "accept" stores the body, from which later answers
  // derive the task's reference and hash, so it has to come before any object request.
  Json::Value answer(const Json::Value& request) {
    const std::string operation = request["operation"].asString();
    if (operation == "accept") {
      body = request["body"];
      // The hash is taken over the canonical JSON of the received body, so the receipt is bound to
      // exactly the request that was admitted.
      return object({{"schema", "orvik-node-image-task/1"}, {"request_id", body["request_id"]},
                     {"request_ref", node_image_request_ref(body["location"], body["request_id"].asString())},
                     {"request_sha256", digest(cloud_canonical_json(body))}, {"location", body["location"]},
                     {"operation", "run"}, {"source", body["source"]}, {"state", "accepted"},
                     {"accepted_at", "2024-01-01T00:00:00Z"}, {"updated_at", "2024-01-01T00:00:00Z"},
                     {"result", Json::Value()}, {"receipt_is_current_authority", false}});
    }
    const Json::Value& o = request["object"];
    const std::string sha = o["sha256"].asString();
    const std::uint64_t size = o["size"].asUInt64();
    // The first mention of an object marks its chunks as missing, rounding up: 300000 bytes give
    // chunks 0 and 1. The test is for the key, not for an empty set, since a finished object keeps
    // an empty set and must not start over.
    if (!missing.count(sha)) {
      for (std::uint64_t k = 0; k * kChunk < size; ++k) missing[sha].insert(k);
    }
    bool hollow = false;
    // The hook runs before the answer is built, so its changes to the missing chunks show in this
    // same answer and stay for later ones. Every operation other than "accept" and
    // "object_progress" is treated as a chunk.
    if (operation == "object_progress") {
      const int query = ++queries[sha];
      if (hook) hook(o, query, missing[sha], hollow);
    } else {
      // Erasing a chunk twice has no effect on the set, but the counter rises each time, so a
      // chunk sent again is visible to the tests.
      const std::uint64_t k = request["offset"].asUInt64() / kChunk;
      missing[sha].erase(k);
      ++chunks[sha];
    }
    Json::Value list(Json::arrayValue);
    std::uint64_t outstanding = 0;
    // The set iterates in ascending order, and so does the list. The last chunk may be short: with
    // 300000 bytes and only chunk 1 missing, 37856 bytes are outstanding and 262144 count as
    // received.
    for (const std::uint64_t k : missing[sha]) {
      list.append(Json::UInt64(k));
      outstanding += std::min(kChunk, size - k * kChunk);
    }
    // With `hollow` set, the object stays "receiving" although the list is empty and
    // received_bytes equals the size.
    return object({{"schema", "orvik-node-image-object/1"},
                   {"request_ref", node_image_request_ref(body["location"], body["request_id"].asString())},
                   {"request_sha256", digest(cloud_canonical_json(body))},
                   {"kind", o["kind"]},
                   {"sha256", sha},
                   {"size", Json::UInt64(size)},
                   {"state", list.empty() && !hollow ? "verified" : "receiving"},
                   {"received_bytes", Json::UInt64(size - outstanding)},
                   {"missing_chunks", list},
                   {"pending_chunk", Json::Value()},
                   {"package_validated", false},
                   {"VM_created", false}});
  }

  // Node threads hold it while they count and answer, and dial() holds it while it adds a
  // connection's counter and pipe.
  std::mutex mutex;
  Json::Value body;
  std::map<std::string, std::set<std::uint64_t>> missing;
  // Both are keyed by the object's sha256; `chunks` counts chunk messages, repeats included.
  std::map<std::string, int> queries, chunks;
  // Messages per connection, in the order of dialing; the accept's connection is index 0 here.
  std::vector<int> per_channel;
  std::vector<std::shared_ptr<orvik_node_test::Pipe>> pipes;
  std::vector<std::thread> threads;
};

// An exported machine whose one disk of 20 MiB holds bytes no two ranges
// share: objects of 32 and of 16 chunks besides the small ones.
class ImageRunDriver : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    const fs::path disk = base / "disk.img";
    {
      std::ofstream out(disk, std::ios::binary);
      // A xorshift generator with a fixed seed gives the same disk on each run, and its state does
      // not repeat within these 2621440 words. That matters because the node keys objects by hash:
      // two equal objects would share one entry and their counts would merge.
      std::uint64_t x = 88172645463325252ULL;
      for (std::size_t i = 0; i < (20u << 20) / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.write(reinterpret_cast<const char*>(&x), 8);
      }
    }
    ASSERT_EQ(orvik({"create", "big", "--preset", "dos", "--disk-mib", "0"}).status, 0);
    ASSERT_EQ(orvik({"media", "attach", "big", "--device", "disk0", "--path", disk.string(), "--format", "raw",
                     "--writable", "--revision", "1"})
                  .status,
              0);
    package = base / "image";
    const auto exported = orvik({"image", "export", "big", "--output", package.string(), "--include-device", "disk0",
                                 "--request-id", "export-1"});
    ASSERT_EQ(exported.status, 0) << exported.out;
    source = std::make_unique<NodeImageUploadSource>(package);
  }
  void TearDown() override {
    // The package lies under the home's base directory, so the source is released before the home
    // is closed.
    source.reset();
    close_home();
  }

  // Accept and transfer go to the scripted node over new connections; the middle call is faked. It
  // reports "not_started" when read and "completed" when asked to continue, so a "completed" run
  // has passed through the continuation.
  NodeImageRunCalls calls(ScriptedNode& node) {
    return {[&node](const Json::Value& body, int timeout) {
              return node_image_client_accept(body, timeout, node.cloud(), node.dial());
            },
            [this](const std::string&, bool continuation, int) {
              ++(continuation ? executed : read);
              return object({{"state", continuation ? "completed" : "not_started"}});
            },
            [&node, this](const std::string& reference, int timeout) {
              ++transfers;
              return std::make_unique<NodeImageTransferClient>(reference, timeout, node.cloud(), node.dial());
            }};
  }
  // The id becomes the last part of the task's reference, so runs that should be separate tasks
  // need different ids.
  Json::Value run(ScriptedNode& node, const std::string& id = "drive-1") {
    const Json::Value n = object({{"node_id", kNode}, {"state", "enrolled"},
                                  {"roots", array({object({{"root_id", kRoot}, {"role", "manager"}})})}});
    return run_image_source(*source, n, kRoot, "copy", "", id, [] { return 120000; }, false, Json::Value(),
                            calls(node));
  }
  // The first object of `chunks` chunks.
  Json::Value object_of(std::uint64_t chunks) const {
    // Returns null if no object has that size; callers check isObject() before using the result.
    for (std::uint64_t i = 0; i < source->object_count(); ++i) {
      const Json::Value o = source->object_at(i);
      if (node_image_chunk_count(o["size"].asUInt64()) == chunks) return o;
    }
    return Json::Value();
  }

  fs::path package;
  std::unique_ptr<NodeImageUploadSource> source;
  // These add up over several runs within one test.
  int read = 0, executed = 0, transfers = 0;
};

TEST_F(ImageRunDriver, AConnectionIsKeptWhileAFullStepStillFits) {
  ASSERT_TRUE(object_of(32).isObject());
  ASSERT_TRUE(object_of(16).isObject());
  ScriptedNode node;
  const Json::Value result = run(node);
  EXPECT_EQ(result["state"], "completed");
  EXPECT_EQ(read, 1);
  EXPECT_EQ(executed, 1);
  // Every object arrived whole, each chunk once.
  std::uint64_t chunks = 0;
  for (std::uint64_t i = 0; i < source->object_count(); ++i) {
    const Json::Value o = source->object_at(i);
    EXPECT_TRUE(node.missing[o["sha256"].asString()].empty()) << i;
    EXPECT_EQ(node.chunks[o["sha256"].asString()], static_cast<int>(node_image_chunk_count(o["size"].asUInt64())));
    chunks += node_image_chunk_count(o["size"].asUInt64());
  }
  // The first connection carried the accept; the transfers followed on
  // connections of at most 63 messages, each replaced only once a step of
  // 16 chunks and its progress query (17 messages) no longer fit.
  ASSERT_GE(node.per_channel.size(), 3u);
  EXPECT_EQ(node.per_channel[0], 1);
  EXPECT_EQ(transfers, static_cast<int>(node.per_channel.size()) - 1);
  int sent = 0;
  for (std::size_t c = 1; c < node.per_channel.size(); ++c) {
    EXPECT_LE(node.per_channel[c], 63) << c;
    // A full step needs 17 messages, so a connection with 46 used still takes one (46 + 17 = 63),
    // while one with 47 does not. The last connection is exempt because it ends when the objects
    // run out.
    if (c + 1 < node.per_channel.size()) {
      EXPECT_GT(node.per_channel[c] + 17, 63) << c;
    }
    sent += node.per_channel[c];
  }
  int steps = 0;
  for (const auto& [sha, n] : node.queries) steps += n;
  // The total leaves room for nothing but chunks and one progress query per step.
  EXPECT_EQ(static_cast<std::uint64_t>(sent), chunks + static_cast<std::uint64_t>(steps));
}

TEST_F(ImageRunDriver, AnObjectGetsAtMostOneStepMoreThanItsSize) {
  const Json::Value big = object_of(32);
  ASSERT_TRUE(big.isObject());
  const std::string unknown = "OUTCOME_UNKNOWN ";
  // An empty outcome means that the run completes. The expected counts concern the one chosen
  // object of 32 chunks.
  struct Row {
    const char* name;
    // Which progress queries of the object forget every chunk received.
    std::set<int> forgets;
    bool hollow;
    std::string outcome;
    int queries, chunks;
  };
  // Steps send 16 chunks, so 32 chunks need S = 2 and allow 3 steps. Forgetting at queries 2 and 3
  // resets 16 missing to 32 each time, and the third step still leaves 16. Forgetting at query 2
  // only leaves 16 for the third step, which completes. Both send 48 chunks. The hollow row stops
  // after its first query, with nothing sent.
  const std::vector<Row> rows = {
      {"forgets at every step", {2, 3}, false, "Continue the same image request and remaining original ranges", 3, 48},
      {"forgets once: the third step completes", {2}, false, "", 3, 48},
      {"receiving with nothing outstanding", {}, true,
       "Original image upload did not confirm progress; query its original ranges", 1, 0},
  };
  for (const Row& row : rows) {
    ScriptedNode node;
    // Called on a node thread with the node's mutex held, so it must not take that mutex. Other
    // objects are left alone and transfer normally.
    node.hook = [&](const Json::Value& o, int query, std::set<std::uint64_t>& missing, bool& hollow) {
      if (o["sha256"] != big["sha256"]) return;
      if (row.forgets.count(query)) {
        for (std::uint64_t k = 0; k < 32; ++k) missing.insert(k);
      }
      if (row.hollow) {
        missing.clear();
        hollow = true;
      }
    };
    std::string outcome;
    Json::Value details;
    try {
      // The row's index makes the request id, drive-0 to drive-2, because the rows share one home
      // and must not resume each other's task.
      run(node, std::string("drive-") + std::to_string(&row - rows.data()));
    } catch (const Error& e) {
      outcome = e.code + " " + e.what();
      details = e.details;
    }
    EXPECT_EQ(outcome, row.outcome.empty() ? "" : unknown + row.outcome) << row.name;
    EXPECT_EQ(node.queries[big["sha256"].asString()], row.queries) << row.name;
    EXPECT_EQ(node.chunks[big["sha256"].asString()], row.chunks) << row.name;
    if (!row.outcome.empty()) {
      // rfind with position 0 is a prefix test; the error must still name the task, so that it can
      // be continued.
      EXPECT_EQ(details["request_ref"].asString().rfind(kNode + "/" + kRoot + "/image/drive-", 0), 0u) << row.name;
    }
  }
  // Counted over the three rows: only the one that completes its upload reaches the continuation.
  EXPECT_EQ(executed, 1);
}

TEST_F(ImageRunDriver, AStepRefusedForItsConnectionSendsNothing) {
  ScriptedNode node;
  // The task is admitted directly, without the driver, because the node needs the stored body to
  // answer object requests.
  node_image_client_accept(node_image_run_body(source->declaration(), source->guest_arch(),
                                               object({{"node_id", kNode}, {"state", "enrolled"},
                                                       {"roots", array({object({{"root_id", kRoot},
                                                                                {"role", "manager"}})})}}),
                                               kRoot, "copy", "step-1", Json::Value()),
                           30000, node.cloud(), node.dial());
  const std::string ref = kNode + "/" + kRoot + "/image/step-1";
  const std::string closed = "NODE_CHANNEL_CLOSED Open a fresh authorized channel for this original image step";
  // Gives the error as "code message", or an empty string when the call succeeds.
  const auto outcome = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.code + " " + e.what();
    }
    return std::string();
  };
  NodeImageTransferClient client(ref, 60000, node.cloud(), node.dial());
  // The connection is unused and 33 chunks plus a query would fit in 63 messages, so this refusal
  // comes from the size of the step itself.
  EXPECT_EQ(outcome([&] { client.upload_step(*source, 0, 33); }), closed);
  // These queries use 31 of the 63 messages and leave 32. A step of 32 chunks needs 33 with its
  // query and is refused; one of 31 needs exactly 32 and passes.
  for (int i = 0; i < 31; ++i) client.progress(source->object_at(0));
  const int before = node.per_channel.back();
  EXPECT_EQ(outcome([&] { client.upload_step(*source, 0, 32); }), closed);
  // An unchanged count on the newest connection shows that the refusal came before the step's
  // progress query was sent.
  EXPECT_EQ(node.per_channel.back(), before);
  EXPECT_EQ(outcome([&] { client.upload_step(*source, 0, 31); }), "");
  client.close();
  EXPECT_EQ(outcome([&] { client.upload_step(*source, 1, 1); }), closed);
  EXPECT_EQ(outcome([&] { client.progress(source->object_at(1)); }),
            "NODE_CHANNEL_CLOSED Open a fresh connection for the same original image task and query its progress");
}

// A connection open for 15 s is replaced before the next step, however few
// messages it carried.
TEST_F(ImageRunDriver, AConnectionIsReplacedAfterFifteenSeconds) {
  ScriptedNode node;
  // Just over the 15 s limit, spent on the first progress query, which travels on the connection
  // after the accept's. The test really waits this long.
  node.stall_ms = 15100;
  EXPECT_EQ(run(node)["state"], "completed");
  // At least the accept's connection, the stalled one and its replacement.
  ASSERT_GE(node.per_channel.size(), 3u);
  // The first transfer connection stalled on its first answer and carried
  // that one step only.
  EXPECT_EQ(node.per_channel[1], 1 + static_cast<int>(node_image_chunk_count(source->object_at(0)["size"].asUInt64())));
}

}  // namespace
}  // namespace orvik
