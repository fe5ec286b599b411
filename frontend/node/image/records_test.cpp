// The records both ends of an image task check: locations, bodies,
// records, receipts, chunks and object progress, each as a table of cases.
#include <gtest/gtest.h>

#include <functional>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using orvik::object;

// The node and root ids are a fixed prefix plus 32 lower-case characters. The body cases rely on
// that exact shape: swapping just the last character of the node id for "A" keeps the length and
// is still refused.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');
// It has the same shape as kRoot, so a case that uses it fails because the root is a different one
// and not because the id is malformed.
const std::string kOther = "root-" + std::string(32, 'c');

// Turns the outcome of a call into one comparable string: empty when f returns, otherwise the
// error code and message joined by ": ". Comparing the whole string pins the wording as well as
// the code, so rewording a message breaks these tests. An exception that is not an orvik::Error
// passes through and fails the test.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvik::Error& e) {
    return e.code + ": " + e.what();
  }
  return "";
}

Json::Value location(const std::string& root = kRoot) {
  return object({{"schema", "orvik-node-image-location/1"}, {"node_id", kNode}, {"root_id", root}});
}

// The defaults leave 5000 - 1000 = 4000 bytes of content for 2 objects, well inside the bounds
// that the body cases probe. The casts to Json::UInt64 keep totals such as 8388616388608 as
// unsigned 64-bit numbers.
Json::Value source(std::uint64_t image = 1000, std::uint64_t transfer = 5000, std::uint64_t count = 2) {
  return object({{"schema", "orvik-node-image-source/1"},
                 {"kind", "client-package"},
                 {"image_sha256", std::string(64, '1')},
                 {"image_bytes", Json::UInt64(image)},
                 {"transfer_bytes", Json::UInt64(transfer)},
                 {"object_count", Json::UInt64(count)}});
}

// Must stay acceptable as it stands, because the tests derive refused bodies from it by changing
// one thing. Its location has to name the same node and root as scope(), or record() stops being
// consistent.
Json::Value body(const std::string& id = "run-1") {
  return object({{"schema_version", 1},
                 {"operation", "run"},
                 {"request_id", id},
                 {"location", location()},
                 {"source", source()},
                 {"arguments", object({{"name", "dos"}, {"guest_arch", "x64"}})}});
}

// Only the app varies, which lets the task key test compare two scopes that agree on owner, node
// and root.
Json::Value scope(const std::string& app = "app_orvik") {
  return object({{"app_id", app}, {"owner_id", "owner1"}, {"node_id", kNode}, {"root_id", kRoot}});
}

// An accepted record whose parts agree: the request id repeats the default of body(), the digest
// is taken over the canonical JSON of the very body stored, and both times are equal, which is the
// earliest update the check allows.
Json::Value record() {
  const Json::Value b = body();
  return object({{"schema_version", 1},
                 {"scope", scope()},
                 {"request_id", "run-1"},
                 {"body", b},
                 {"body_sha256", orvik::digest(orvik::cloud_canonical_json(b))},
                 {"state", "accepted"},
                 {"accepted_at", "2026-01-01T00:00:00Z"},
                 {"updated_at", "2026-01-01T00:00:00Z"}});
}

// Root selection, request references and body validation all refuse with this one text. A failing
// row therefore doesn't say which rule refused it; the row's name has to.
const std::string kBad = "INVALID_ARGUMENT: Use an exact root-scoped original image request without host paths";

TEST(NodeImageRecords, TheDestinationRootFollowsTheAuthority) {
  const auto authority = [](Json::Value roots, const std::string& state = "enrolled") {
    return object({{"state", state}, {"node_id", kNode}, {"roots", roots}});
  };
  const auto entry = [](const std::string& root, const std::string& role) {
    return object({{"root_id", root}, {"role", role}});
  };
  Json::Value many(Json::arrayValue);
  for (int i = 0; i < 65; ++i) many.append(entry(kRoot, "manager"));
  // An empty root means the caller named none, and an empty expected string means success. Some
  // rows fix the order of checks: a revoked node is reported as fenced even though its roots are
  // malformed, and two roots without a choice are ambiguous even though the second entry is the
  // number 3. An unknown role on another root still spoils the request for kRoot, so the whole
  // list is checked and not only the chosen entry.
  struct Case {
    const char* name;
    Json::Value authority;
    std::string root;
    std::string expected;
  } cases[] = {
      {"one manager root", authority(orvik::array({entry(kRoot, "manager")})), "", ""},
      {"fenced before roots", authority(Json::Value(Json::objectValue), "revoked"), "",
       "NODE_SESSION_FENCED: Selected node is no longer registered"},
      {"no roots", authority(Json::Value(Json::arrayValue)), kRoot, kBad},
      {"65 roots", authority(many), kRoot, kBad},
      {"roots an object", authority(Json::Value(Json::objectValue)), kRoot, kBad},
      {"two roots unnamed", authority(orvik::array({entry(kRoot, "manager"), Json::Value(3)})), "",
       "AMBIGUOUS_ROOT: Select the destination with --root-id; this node has multiple data roots"},
      {"operator only", authority(orvik::array({entry(kRoot, "operator")})), "",
       "NODE_PERMISSION_DENIED: Image operations require the selected node root's manager permission"},
      {"repeated root", authority(orvik::array({entry(kRoot, "manager"), entry(kRoot, "manager")})), kRoot, kBad},
      {"owner role elsewhere", authority(orvik::array({entry(kRoot, "manager"), entry(kOther, "owner")})), kRoot,
       kBad},
      {"named root absent", authority(orvik::array({entry(kRoot, "manager")})), "root-x",
       "NODE_PERMISSION_DENIED: Image operations require the selected node root's manager permission"},
      {"named second root", authority(orvik::array({entry(kRoot, "view"), entry(kOther, "manager")})), kOther, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { orvik::node_image_target_location(c.authority, c.root); }), c.expected) << c.name;
  }
  // A request id of 100 characters is the longest accepted. The ids below are 101 characters,
  // empty, or contain a dot or a slash; a slash would add a segment to a reference whose parts are
  // separated by slashes.
  const std::string ref = orvik::node_image_request_ref(location(), std::string(100, 'r'));
  EXPECT_EQ(ref, kNode + "/" + kRoot + "/image/" + std::string(100, 'r'));
  for (const std::string& id : {std::string(101, 'r'), std::string(), std::string("a.b"), std::string("a/b")}) {
    EXPECT_EQ(code_of([&] { orvik::node_image_request_ref(location(), id); }), kBad) << id;
  }
}

TEST(NodeImageRecords, BodiesKeepTheirBounds) {
  // Starts from a fresh body for each row, so a change made for one case can't leak into the next.
  const auto with = [](const std::function<void(Json::Value&)>& change) {
    Json::Value b = body();
    change(b);
    return b;
  };
  const auto sourced = [&](Json::Value s) { return with([&](Json::Value& b) { b["source"] = s; }); };
  const auto named = [&](const std::string& name) {
    return with([&](Json::Value& b) { b["arguments"]["name"] = name; });
  };
  // Each character here takes two bytes in UTF-8, so 100 of them make 200 bytes. Adding "x" gives
  // only 101 characters but 201 bytes and is refused, which shows that the name limit counts
  // bytes.
  std::string multibyte;
  for (int i = 0; i < 100; ++i) multibyte += "\xc3\xa9";
  // Content is transfer bytes minus image bytes, and must lie between one byte and 8 MiB per
  // object. With image 100 and 3 objects, transfer 102 leaves 2 bytes and is refused, while 103
  // leaves 3 and passes. The largest transfer is a full 8 MiB image plus 1000000 full objects:
  // 8388608 + 1000000 x 8388608 = 8388616388608. A member that is present but null is not treated
  // as absent: body() has no network_mapping and passes, yet a null one is refused.
  struct Case {
    const char* name;
    Json::Value body;
    bool ok;
  } cases[] = {
      {"plain", body(), true},
      {"image bytes 1", sourced(source(1, 5000, 2)), false},
      {"image bytes 2", sourced(source(2, 5000, 2)), true},
      {"image bytes 8 MiB", sourced(source(8388608, 8388608 + 10, 2)), true},
      {"image bytes 8 MiB + 1", sourced(source(8388609, 8388609 + 10, 2)), false},
      {"content below count", sourced(source(100, 102, 3)), false},
      {"content equal count", sourced(source(100, 103, 3)), true},
      {"content at 3 x 8 MiB", sourced(source(100, 100 + 3 * 8388608ULL, 3)), true},
      {"content above 3 x 8 MiB", sourced(source(100, 101 + 3 * 8388608ULL, 3)), false},
      {"transfer at the limit", sourced(source(8388608, 8388616388608ULL, 1000000)), true},
      {"transfer above the limit", sourced(source(8388608, 8388616388609ULL, 1000000)), false},
      {"count as text", with([](Json::Value& b) { b["source"]["object_count"] = "2"; }), false},
      {"mapping null", with([](Json::Value& b) { b["arguments"]["network_mapping"] = Json::Value(); }), false},
      {"name of 200 bytes", named(multibyte), true},
      {"name of 201 bytes", named(multibyte + "x"), false},
      {"empty name", named(""), false},
      {"tab in name", named("a\tb"), false},
      {"DEL in name", named("a\x7f"), false},
      {"arch x86_64", with([](Json::Value& b) { b["arguments"]["guest_arch"] = "x86_64"; }), false},
      {"arch X64", with([](Json::Value& b) { b["arguments"]["guest_arch"] = "X64"; }), false},
      {"schema version text", with([](Json::Value& b) { b["schema_version"] = "1"; }), false},
      {"arguments not an object", with([](Json::Value& b) { b["arguments"] = "x"; }), false},
      {"location with a fourth member",
       with([](Json::Value& b) { b["location"]["extra"] = Json::Value(); }), false},
      {"upper-case node id",
       with([](Json::Value& b) { b["location"]["node_id"] = "node-" + std::string(31, 'a') + "A"; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { orvik::validate_node_image_task_body(c.body); }), c.ok ? "" : kBad) << c.name;
  }
}

TEST(NodeImageRecords, RecordsAndReceiptsAnswerTheirOwnRequest) {
  // A stored record that fails its check is reported as invalid history, even when the fault is in
  // the body, and not with the argument error that the body validator gives.
  const std::string invalid = "NODE_TASK_HISTORY_INVALID: Preserve invalid original image admission history";
  const auto with = [](const std::function<void(Json::Value&)>& change) {
    Json::Value r = record();
    change(r);
    return r;
  };
  // The two start marks are absent from a plain record and may only appear as true, so false is
  // refused instead of being read as "not started". Execution also needs the transfer mark. The
  // early update is 23:59:59 on the day before, one second ahead of accepted_at.
  struct Case {
    const char* name;
    Json::Value record;
    bool ok;
  } cases[] = {
      {"accepted", record(), true},
      {"execution without transfer", with([](Json::Value& r) { r["execution_started"] = true; }), false},
      {"transfer false", with([](Json::Value& r) { r["transfer_started"] = false; }), false},
      {"both marks", with([](Json::Value& r) {
         r["transfer_started"] = true;
         r["execution_started"] = true;
       }),
       true},
      {"updated a second early", with([](Json::Value& r) { r["updated_at"] = "2025-12-31T23:59:59Z"; }), false},
      {"other body digest", with([](Json::Value& r) { r["body_sha256"] = std::string(64, '0'); }), false},
      {"scope of another root", with([](Json::Value& r) { r["scope"]["root_id"] = kOther; }), false},
      {"bad body", with([](Json::Value& r) { r["body"]["operation"] = "copy"; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { orvik::node_image::checked_record(c.record); }), c.ok ? "" : invalid) << c.name;
  }
  // The receipt is derived from the record and then checked against a separately built body, so
  // the match rests on content. The fixed size of 12 means that a member added to the receipt has
  // to be counted here too.
  const Json::Value receipt = orvik::node_image::public_record(record());
  EXPECT_EQ(receipt.size(), 12u);
  EXPECT_EQ(code_of([&] { orvik::validate_node_image_task_receipt(receipt, body()); }), "");
  EXPECT_EQ(code_of([&] { orvik::validate_node_image_task_receipt_ref(receipt, receipt["request_ref"].asString()); }),
            "");
  // With 5001 transfer bytes the body is still within its bounds, so the refusal comes from the
  // difference to the request the receipt was made for.
  Json::Value other = body();
  other["source"]["transfer_bytes"] = 5001;
  EXPECT_EQ(code_of([&] { orvik::validate_node_image_task_receipt(receipt, other); }),
            "NODE_PROTOCOL_ERROR: Original image admission receipt differs from its exact request");
  EXPECT_EQ(code_of([&] { orvik::validate_node_image_task_receipt_ref(receipt, "x"); }),
            "NODE_PROTOCOL_ERROR: Original image receipt differs from its exact reference");
  // The same request id under two apps must give two keys, or one app's task would collide with
  // the other's.
  EXPECT_NE(orvik::node_image::task_key(scope("app_a"), "run-1"), orvik::node_image::task_key(scope("app_b"), "run-1"));
  // Pins the exact text that is hashed: a versioned first line, the canonical scope, then the
  // request id. Changing any part, even a newline, gives a different key for the same request.
  EXPECT_EQ(orvik::node_image::task_key(scope(), "run-1"),
            orvik::digest("orvik-node-image-task/1\n" + orvik::cloud_canonical_json(scope()) + "\nrun-1"));
}

TEST(NodeImageRecords, ChunksHaveOneCanonicalText) {
  const std::string refused = "NODE_PROTOCOL_ERROR: Image object or progress differs from the original transfer";
  // A chunk holds 1 to 262144 bytes; an empty one and one a byte too long are both refused.
  EXPECT_EQ(code_of([] { orvik::node_image_chunk_encode(""); }), refused);
  EXPECT_EQ(code_of([] { orvik::node_image_chunk_encode(std::string(262145, 'a')); }), refused);
  EXPECT_EQ(orvik::node_image_chunk_encode("a"), "YQ==");
  // The count rounds up and indexes start at zero: 262145 bytes need two chunks, and chunk 1 holds
  // the single byte left over. A full 8 MiB object makes exactly 32.
  EXPECT_EQ(orvik::node_image_chunk_count(262144), 1u);
  EXPECT_EQ(orvik::node_image_chunk_count(262145), 2u);
  EXPECT_EQ(orvik::node_image_chunk_length(262145, 1), 1u);
  EXPECT_EQ(orvik::node_image_chunk_count(8388608), 32u);
  const std::string sha = orvik::digest("ab");
  // "YWI=" is the base64 of "ab". "YWJ=" differs only in bits that padding leaves unused, so a
  // lenient decoder would also produce "ab" with the right digest; it is refused to keep one text
  // per chunk. The zero-length row has a matching digest and is still refused, since an empty
  // chunk is never valid.
  struct Case {
    const char* name;
    Json::Value data;
    std::uint64_t length;
    std::string sha;
    bool ok;
  } cases[] = {
      {"canonical", "YWI=", 2, sha, true},
      {"length 0", "", 0, orvik::digest(""), false},
      {"length 262145", "YWI=", 262145, sha, false},
      {"line break", "YWI=\n", 2, sha, false},
      {"missing padding", "YWI", 2, sha, false},
      {"padding where none belongs", "YWJj", 2, sha, false},
      {"non-zero unused bits", "YWJ=", 2, sha, false},
      {"wrong digest", "YWI=", 2, orvik::digest("ac"), false},
      {"upper-case digest", "YWI=", 2, [&] {
         std::string s = sha;
         for (char& c : s) c = static_cast<char>(std::toupper(c));
         return s;
       }(),
       false},
      {"not a string", 5, 2, sha, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { orvik::node_image_chunk_decode(c.data, c.length, c.sha); }), c.ok ? "" : refused)
        << c.name;
  }
}

TEST(NodeImageRecords, ProgressRecordsAgreeWithTheirChunks) {
  const std::string refused = "NODE_PROTOCOL_ERROR: Image object or progress differs from the original transfer";
  // 300000 bytes span two chunks, 262144 bytes in chunk 0 and 37856 in chunk 1. The received
  // counts in the progress rows follow from these lengths.
  const Json::Value descriptor = object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", 300000}});
  struct Object {
    const char* name;
    Json::Value value;
    bool ok;
  } objects[] = {
      {"plain", descriptor, true},
      {"size 0", object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", 0}}), false},
      {"size 8 MiB + 1", object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", 8388609}}), false},
      {"kind Object", object({{"kind", "Object"}, {"sha256", std::string(64, '2')}, {"size", 5}}), false},
      {"size text", object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", "5"}}), false},
      {"fourth member",
       object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", 5}, {"x", 1}}), false},
  };
  for (const Object& o : objects) {
    EXPECT_EQ(code_of([&] { orvik::validate_node_image_object(o.value); }), o.ok ? "" : refused) << o.name;
  }
  const Json::Value b = body();
  // Fills in everything that ties the progress to the body and the descriptor, so each row varies
  // only the missing chunks, received bytes, state and pending chunk. A null pending chunk means
  // that none is in flight.
  const auto progress = [&](Json::Value missing, std::uint64_t received, const std::string& state,
                            Json::Value pending = Json::Value()) {
    return object({{"schema", "orvik-node-image-object/1"},
                   {"request_ref", orvik::node_image_request_ref(location(), "run-1")},
                   {"request_sha256", orvik::digest(orvik::cloud_canonical_json(b))},
                   {"kind", "object"},
                   {"sha256", std::string(64, '2')},
                   {"size", 300000},
                   {"state", state},
                   {"received_bytes", Json::UInt64(received)},
                   {"missing_chunks", missing},
                   {"pending_chunk", pending},
                   {"package_validated", false},
                   {"VM_created", false}});
  };
  const Json::Value pending1 = object({{"index", 1}, {"sha256", std::string(64, '3')}});
  const Json::Value pending0 = object({{"index", 0}, {"sha256", std::string(64, '3')}});
  Json::Value validated = progress(Json::Value(Json::arrayValue), 300000, "verified");
  validated["package_validated"] = true;
  // JsonCpp converts 0 to false, so a check that merely converted the value would let this
  // through. The refusal shows that the member has to be a real boolean.
  Json::Value zero = progress(Json::Value(Json::arrayValue), 300000, "verified");
  zero["VM_created"] = 0;
  // Received bytes must equal the size minus the lengths of the missing chunks: with chunk 1
  // missing, 300000 - 37856 = 262144. Missing indexes must rise strictly and exist, and a verified
  // object may have none. A pending chunk has to be one of the missing ones, and is refused once
  // the state is failed.
  struct Case {
    const char* name;
    Json::Value progress;
    bool ok;
  } cases[] = {
      {"chunk 1 missing", progress(orvik::array({1}), 262144, "receiving"), true},
      {"both missing", progress(orvik::array({0, 1}), 0, "receiving"), true},
      {"wrong received", progress(orvik::array({1}), 300000, "receiving"), false},
      {"decreasing", progress(orvik::array({1, 0}), 0, "receiving"), false},
      {"repeated", progress(orvik::array({1, 1}), 0, "receiving"), false},
      {"index beyond", progress(orvik::array({2}), 300000, "receiving"), false},
      {"verified with missing", progress(orvik::array({1}), 262144, "verified"), false},
      {"failed with missing", progress(orvik::array({1}), 262144, "failed"), true},
      {"pending missing chunk", progress(orvik::array({1}), 262144, "receiving", pending1), true},
      {"pending held chunk", progress(orvik::array({1}), 262144, "receiving", pending0), false},
      {"pending while failed", progress(orvik::array({1}), 262144, "failed", pending1), false},
      {"validated", validated, false},
      {"VM created 0", zero, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { orvik::validate_node_image_progress(c.progress, b, descriptor); }), c.ok ? "" : refused)
        << c.name;
  }
}

TEST(NodeImageRecords, CacheReceiptsKeepTheirContract) {
  const std::string ref = kNode + "/" + kRoot + "/cache/pull-1";
  const std::string refused = "NODE_PROTOCOL_ERROR: Original cache receipt differs from its bounded contract";
  // Builds exactly seven members, so the one added further down makes an eighth and is refused.
  const auto receipt = [&](const std::string& state, Json::Value fingerprint, Json::Value cache) {
    return object({{"schema", "orvik-node-cache-pull/1"}, {"request_ref", ref}, {"state", state},
                   {"source_fingerprint", fingerprint}, {"cache", cache}, {"VM_created", false},
                   {"receipt_is_current_authority", false}});
  };
  // The cache names its architecture "x86_64", whereas an image request body accepts "x64" and
  // refuses "x86_64". The two spellings are not interchangeable.
  const Json::Value cache = object({{"cache_id", "cache_" + std::string(32, 'a')},
                                    {"version_id", "ver_" + std::string(32, 'b')},
                                    {"manifest_sha256", std::string(64, 'c')},
                                    {"guest_arch", "x86_64"},
                                    {"namespace", "private"}});
  Json::Value riscv = cache;
  riscv["guest_arch"] = "riscv64";
  Json::Value eighth = receipt("not_started", Json::Value(), Json::Value());
  eighth["extra"] = 1;
  Json::Value text_false = receipt("not_started", Json::Value(), Json::Value());
  text_false["VM_created"] = "false";
  const std::string f(64, 'f');
  // An empty expected fingerprint means that the caller has none to compare, so any well-formed
  // one passes; a given one must match, as the row with "e" against "f" shows. A receipt that has
  // not started carries null for both the fingerprint and the cache, while a completed one carries
  // both.
  struct Case {
    const char* name;
    Json::Value receipt;
    std::string expected_fingerprint;
    bool ok;
  } cases[] = {
      {"not started", receipt("not_started", Json::Value(), Json::Value()), "", true},
      {"incomplete any fingerprint", receipt("incomplete", f, Json::Value()), "", true},
      {"incomplete other fingerprint", receipt("incomplete", f, Json::Value()), std::string(64, 'e'), false},
      {"completed", receipt("completed", f, cache), f, true},
      {"completed riscv64", receipt("completed", f, riscv), "", false},
      {"eighth member", eighth, "", false},
      {"VM_created text", text_false, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { orvik::validate_node_cache_pull_receipt(c.receipt, ref, c.expected_fingerprint); }),
              c.ok ? "" : refused)
        << c.name;
  }
}

}  // namespace
