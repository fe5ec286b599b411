// One upload step against a scripted node: it sends exactly the ranges the
// node reports pending or missing, in the node's order, and refuses any
// acknowledgement that does not confirm exactly the range just sent.
#include <gtest/gtest.h>

#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_client.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using orvik::object;

// Runs node_image_upload_step against a Fixture that plays both ends of the transfer: view() is
// the local source and node() returns a port whose closures script the remote side. A test calls
// node() to set what is outstanding, then passes view(), body, object index 1 and a chunk limit to
// the step. Each write is recorded in sent and answered with a fresh progress record, so tests can
// compare the returned step with sent and reads. The closures capture the Fixture's address, so it
// must outlive the port.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');

// Deterministic content, so a digest or substring taken anywhere in a test agrees with the source.
// Values wrap at the byte: with seed 7, index 8 gives 255 and index 9 gives 286, stored as 30.
std::string bytes_of(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + seed);
  return out;
}

// A source of a descriptor and one content object of `size` bytes.
struct Fixture {
  explicit Fixture(std::size_t size) : descriptor("{\"d\":1}"), content(bytes_of(size, 7)) {
    // Image size and digest cover the descriptor alone, while transfer_bytes adds the content: the
    // descriptor is 7 bytes, so a 1000-byte Fixture declares 1007. object_count leaves the
    // descriptor out, though view() offers two objects.
    declaration = object({{"schema", "orvik-node-image-source/1"},
                          {"kind", "client-package"},
                          {"image_sha256", orvik::digest(descriptor)},
                          {"image_bytes", Json::UInt64(descriptor.size())},
                          {"transfer_bytes", Json::UInt64(descriptor.size() + content.size())},
                          {"object_count", 1}});
    body = object({{"schema_version", 1},
                   {"operation", "run"},
                   {"request_id", "step-1"},
                   {"location", object({{"schema", "orvik-node-image-location/1"},
                                        {"node_id", kNode},
                                        {"root_id", kRoot}})},
                   {"source", declaration},
                   {"arguments", object({{"name", "copy"}, {"guest_arch", "x64"}})}});
  }
  orvik::NodeImageUploadView view() {
    return {declaration, 2,
            [this](std::uint64_t i) {
              return i == 0 ? object({{"kind", "descriptor"},
                                      {"sha256", orvik::digest(descriptor)},
                                      {"size", Json::UInt64(descriptor.size())}})
                            : object({{"kind", "object"},
                                      {"sha256", orvik::digest(content)},
                                      {"size", Json::UInt64(content.size())}});
            },
            [this](std::uint64_t i) {
              // Counted before the bytes are handed out, so a test can prove that a step finished
              // without touching the local source.
              ++reads;
              return i == 0 ? descriptor : content;
            }};
  }
  // The node's progress record with `missing` chunks outstanding.
  Json::Value progress(const std::vector<std::uint64_t>& missing, const Json::Value& pending = Json::Value()) const {
    // Received bytes are derived from the missing list so that the two agree. For 787432 bytes
    // with ranges 0, 1 and 3 missing, 525288 are outstanding and 262144 received.
    std::uint64_t outstanding = 0;
    Json::Value list(Json::arrayValue);
    for (const std::uint64_t k : missing) {
      list.append(Json::UInt64(k));
      outstanding += orvik::node_image_chunk_length(content.size(), k);
    }
    return object({{"schema", "orvik-node-image-object/1"},
                   {"request_ref", kNode + "/" + kRoot + "/image/step-1"},
                   {"request_sha256", orvik::digest(orvik::cloud_canonical_json(body))},
                   {"kind", "object"},
                   {"sha256", orvik::digest(content)},
                   {"size", Json::UInt64(content.size())},
                   {"state", missing.empty() ? "verified" : "receiving"},
                   {"received_bytes", Json::UInt64(content.size() - outstanding)},
                   {"missing_chunks", list},
                   {"pending_chunk", pending},
                   {"package_validated", false},
                   {"VM_created", false}});
  }
  // A node that stores every range it is sent; `mangle` may change its answer.
  orvik::NodeImageUploadPort node(std::vector<std::uint64_t> missing, Json::Value pending,
                                  std::function<void(Json::Value&)> mangle = {}) {
    // state shrinks with each write, while first is built once here. The read closure returns
    // first as it stands when called, so a test may edit it after node() but not before, as this
    // call overwrites it.
    state = std::move(missing);
    first = progress(state, pending);
    return {[this](const Json::Value&) { return first; },
            [this, mangle](const Json::Value&, std::uint64_t offset, const std::string& range) {
              // Ranges are 262144 bytes, or 2 to the 18th, so offset 524288 is range 2.
              const std::uint64_t k = offset >> 18;
              EXPECT_EQ(range, content.substr(offset, range.size()));
              sent.push_back(k);
              state.erase(std::remove(state.begin(), state.end(), k), state.end());
              // Built after the erase and without a pending range, this is the exact confirmation;
              // mangle then alters the answer alone, leaving state and sent true.
              Json::Value answer = progress(state);
              if (mangle) mangle(answer);
              return answer;
            }};
  }

  std::string descriptor, content;
  Json::Value declaration, body, first;
  std::vector<std::uint64_t> state, sent;
  int reads = 0;
};

// Joins code and message so one comparison checks both; "none" means nothing was thrown, and
// exceptions of other types pass through.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvik::Error& e) {
    return e.code + " " + e.what();
  }
  return "none";
}

TEST(ImageUploadStep, SendsThePendingRangeFirstThenTheMissingOnes) {
  Fixture f(3 * 262144 + 1000);
  const std::string pending_sha = orvik::digest(f.content.substr(2 * 262144, 262144));
  const Json::Value step =
      orvik::node_image_upload_step(f.view(), f.body, 1, 16,
                                    f.node({0, 1, 2, 3}, object({{"index", 2}, {"sha256", pending_sha}})));
  // Range 2 is both pending and missing, yet goes out once, ahead of the rest.
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{2, 0, 1, 3}));
  EXPECT_EQ(step["schema"], "orvik-node-image-upload-step/1");
  EXPECT_EQ(step["chunks_sent"].asUInt64(), 4u);
  EXPECT_EQ(step["bytes_sent"].asUInt64(), f.content.size());
  EXPECT_EQ(step["object_complete"], true);
  // Two, as view() reports, not the declaration's object_count of 1.
  EXPECT_EQ(step["object_count"].asUInt64(), 2u);
  EXPECT_EQ(step["package_published"], false);
  EXPECT_EQ(step["VM_created"], false);
  EXPECT_EQ(step.size(), 10u);
}

TEST(ImageUploadStep, StopsAtItsChunkLimit) {
  Fixture f(20 * 262144);
  std::vector<std::uint64_t> all;
  for (std::uint64_t k = 0; k < 20; ++k) all.push_back(k);
  const Json::Value step = orvik::node_image_upload_step(f.view(), f.body, 1, 16, f.node(all, Json::Value()));
  // Of ranges 0 to 19, the limit of 16 lets 0 to 15 through and leaves 16 to 19, the four still
  // missing below.
  EXPECT_EQ(f.sent.size(), 16u);
  EXPECT_EQ(f.sent.back(), 15u);
  EXPECT_EQ(step["object_complete"], false);
  EXPECT_EQ(step["progress"]["missing_chunks"].size(), 4u);
}

TEST(ImageUploadStep, AVerifiedObjectIsNeitherReadNorSent) {
  Fixture f(262145);
  const Json::Value step = orvik::node_image_upload_step(f.view(), f.body, 1, 16, f.node({}, Json::Value()));
  EXPECT_EQ(step["chunks_sent"].asUInt64(), 0u);
  EXPECT_EQ(step["bytes_sent"].asUInt64(), 0u);
  EXPECT_EQ(step["object_complete"], true);
  EXPECT_EQ(f.reads, 0);
  EXPECT_TRUE(f.sent.empty());
}

TEST(ImageUploadStep, TheLastShortRangeCompletesTheObject) {
  // One byte over a full range: range 0 carries 262144 bytes and range 1 a single byte.
  Fixture f(262145);
  const Json::Value step = orvik::node_image_upload_step(f.view(), f.body, 1, 16, f.node({0, 1}, Json::Value()));
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(step["bytes_sent"].asUInt64(), 262145u);
  EXPECT_EQ(step["progress"]["state"], "verified");
}

TEST(ImageUploadStep, RefusesWhatDoesNotConfirmExactly) {
  const std::string ack = "NODE_PROTOCOL_ERROR Image acknowledgment did not confirm exactly the original range";
  struct Row {
    const char* name;
    std::function<void(Json::Value&)> mangle;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"still lists the sent range",
       [](Json::Value& a) {
         // The two edits agree with each other, nothing received and everything missing, so the
         // record is consistent in itself but denies that range 0 arrived.
         a["missing_chunks"] = orvik::array({0, 1, 2, 3});
         a["received_bytes"] = 0;
       },
       ack},
      {"reports a pending range",
       [](Json::Value& a) {
         // The rest of this answer confirms range 0 correctly; the pending entry for range 1 alone
         // must be enough to refuse it.
         a["pending_chunk"] = object({{"index", 1}, {"sha256", std::string(64, 'a')}});
       },
       ack},
  };
  for (const Row& row : rows) {
    Fixture f(3 * 262144 + 1000);
    const auto port = f.node({0, 1, 2, 3}, Json::Value(), row.mangle);
    EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(f.view(), f.body, 1, 16, port); }), row.expected)
        << row.name;
    // One send means the step stopped at the bad answer instead of going on to range 1.
    EXPECT_EQ(f.sent.size(), 1u) << row.name;
  }
}

TEST(ImageUploadStep, RefusesBeforeSendingAnything) {
  Fixture f(3 * 262144 + 1000);
  const auto port = f.node({0, 1, 2, 3}, object({{"index", 2}, {"sha256", std::string(64, 'c')}}));
  EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(f.view(), f.body, 1, 16, port); }),
            "REQUEST_CONFLICT Pending original range differs from the local source");
  const std::string bounded = "INVALID_ARGUMENT Use a bounded image step and an authorized transfer connection";
  EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(f.view(), f.body, 1, 0, port); }), bounded);
  EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(f.view(), f.body, 1, 33, port); }), bounded);
  orvik::NodeImageUploadPort half = port;
  half.write = nullptr;
  EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(f.view(), f.body, 1, 16, half); }), bounded);
  Json::Value other = f.body;
  // One byte more than view() declares is enough to make the request's source a different package.
  other["source"]["transfer_bytes"] = f.body["source"]["transfer_bytes"].asUInt64() + 1;
  EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(f.view(), other, 1, 16, port); }),
            "REQUEST_CONFLICT Local package differs from the admitted image source");
  // A node reporting its object failed gets nothing.
  Fixture g(1000);
  auto failed = g.node({0}, Json::Value());
  // Must follow node(), which rebuilds first; the read closure then reports the edited record.
  g.first["state"] = "failed";
  EXPECT_EQ(code_of([&] { orvik::node_image_upload_step(g.view(), g.body, 1, 16, failed); }),
            "PACKAGE_INVALID Original received image object failed; preserve its history");
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(g.sent.empty());
  EXPECT_EQ(g.reads, 0);
}

TEST(ImageUploadStep, ReceivingWithNothingOutstandingSendsNothing) {
  Fixture f(1000);
  auto port = f.node({}, Json::Value());
  // progress() calls an empty list "verified", so the state is overridden here. Completion must
  // follow the node's state, not the empty list.
  f.first["state"] = "receiving";
  const Json::Value step = orvik::node_image_upload_step(f.view(), f.body, 1, 16, port);
  EXPECT_EQ(step["chunks_sent"].asUInt64(), 0u);
  EXPECT_EQ(step["object_complete"], false);
}

}  // namespace
