// Random input into the image task checks (build it in a sanitizer build
// and run: node_image_fuzz SECONDS [SEED]): requests into both channel
// dispatchers with a gateway that records and refuses every call, mutated
// records into the record and progress checks, and random text into the
// chunk decoder. Only orvik::Error may come out of the checks, the
// dispatchers never throw, and a request refused before the gateway writes
// nothing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/testing/fuzz_values.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using orvik::object;

using orvik_fuzz::below;
using orvik_fuzz::random_source;

// Feeds random requests to the two channel dispatchers and damaged records to the individual
// checks, round after round until the time is up. The gateway throws on every call, so a
// dispatcher has to turn each request into a refusal answer. Everything runs in a temporary home
// that the environment variables point to before the first call, and after the loop the files in
// it are counted. An escaped exception, an answer of the wrong form or a single written file makes
// the program return 1.
std::string random_text(std::size_t limit) {
  return orvik_fuzz::random_text(limit, "ABCabc019+/=-_.:\n \"{}[]\\\x01\xc3\xa9");
}

Json::Value random_scalar() {
  switch (below(8)) {
    case 0: return Json::Value();
    case 1: return Json::Value(below(2) == 0);
    // The cast keeps large values, which may turn negative, so range checks meet numbers far
    // outside any valid size.
    case 2: return Json::Value(static_cast<Json::Int64>(random_source()));
    // Gives 0 down to -99, small negative numbers for fields that hold sizes, offsets or counts.
    case 3: return Json::Value(-static_cast<Json::Int64>(below(100)));
    // Dividing by 7 mostly gives a fraction, which is a number but not an integer.
    case 4: return Json::Value(static_cast<double>(below(1000)) / 7.0);
    // The index is 0 to 2, so it picks one of the three characters and never the terminator. The
    // result has the length and alphabet of a SHA-256 in hex but matches no real content.
    case 5: return Json::Value(std::string(64, "0af"[below(3)]));
    case 6: return Json::Value(Json::arrayValue);
    default: return Json::Value(random_text(40));
  }
}

void mutate(Json::Value& value) {
  orvik_fuzz::mutate(value, random_scalar, [] { return random_text(12); });
}

Json::Value body() {
  // The sizes fit together: 100 descriptor bytes and one object of 300000 bytes give the 300100
  // transfer bytes. The unmutated body is thus consistent in itself.
  return object({{"schema_version", 1},
                 {"operation", "run"},
                 {"request_id", "call-1"},
                 {"location", object({{"schema", "orvik-node-image-location/1"},
                                      {"node_id", orvik_node_test::kNode},
                                      {"root_id", orvik_node_test::kRoot}})},
                 {"source", object({{"schema", "orvik-node-image-source/1"},
                                    {"kind", "client-package"},
                                    {"image_sha256", std::string(64, '1')},
                                    {"image_bytes", 100},
                                    {"transfer_bytes", 300100},
                                    {"object_count", 1}})},
                 {"arguments", object({{"name", "dos"}, {"guest_arch", "x64"}})}});
}

Json::Value seed_request() {
  static const char* operations[] = {"accept", "request", "execute", "execution_read", "object_progress",
                                     "object_chunk", "pull"};
  // Starts with the members of every operation at once. Domain and operation are drawn
  // independently, so an operation also turns up under the domain it does not belong to.
  Json::Value r = object({{"schema_version", 1},
                          {"domain", below(2) == 0 ? "image" : "cache"},
                          {"operation", operations[below(7)]},
                          {"request_id", "call-1"},
                          {"original_request_id", "t1"},
                          {"body", body()},
                          {"object", object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", 300000}})},
                          {"offset", 262144},
                          {"chunk_sha256", orvik::digest("ab")},
                          {"data", "YWI="},
                          {"timeout_ms", 100},
                          {"reference", "cloud://lab:v1"},
                          {"arch", "x86_64"}});
  // Most requests keep only their operation's members, so some reach the gateway.
  if (below(4) != 0) {
    const std::string op = r["operation"].asString();
    // These four members stay whatever the operation is, and the lines below add those that the
    // chosen one needs. A new operation needs its members added here, or its trimmed requests lack
    // them.
    std::set<std::string> keep = {"schema_version", "domain", "operation", "request_id"};
    if (op == "accept") keep.insert("body");
    if (op != "accept") keep.insert("original_request_id");
    if (op == "execute") keep.insert("timeout_ms");
    if (op == "object_progress" || op == "object_chunk") keep.insert("object");
    if (op == "object_chunk") keep.insert({"offset", "chunk_sha256", "data"});
    if (op == "pull") keep.insert({"reference", "arch", "timeout_ms"});
    // Makes the chunk the exact end of its object. The data YWI= is base64 for the two bytes "ab",
    // and offset 262144 plus 2 gives the size 262146. With the size of 300000 set above, two bytes
    // at that offset would be too short.
    if (op == "object_chunk") {
      r["object"]["size"] = 262146;
      r["data"] = "YWI=";
      r["chunk_sha256"] = orvik::digest("ab");
    }
    if (op == "accept") r["request_id"] = "call-1";
    // getMemberNames returns a list of its own, so removing members does not disturb the loop.
    for (const std::string& name : r.getMemberNames()) {
      if (!keep.count(name)) r.removeMember(name);
    }
  }
  // The mutations come after the trimming, so they can also damage a request that has exactly the
  // right members. A quarter of the requests get none.
  const int cuts = static_cast<int>(below(4));
  for (int i = 0; i < cuts; ++i) mutate(r);
  return r;
}

template <typename F>
bool only_errors(F&& f) {
  // A normal return and an orvik::Error both count as proper outcomes. Any other exception gives
  // false, and main then prints the input and stops.
  try {
    f();
  } catch (const orvik::Error&) {
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // A private per-user folder: nothing may appear in it.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvik-image-fuzz-XXXXXX").string();
  // mkdtemp replaces the six X characters in the string itself, which is why pattern is a
  // modifiable string and not a literal.
  const std::filesystem::path home = ::mkdtemp(pattern.data());
  // Each variable gets a directory of its own below home, before any check can look up a user
  // folder. A file written through one of them is then found by the count at the end.
  for (const char* name : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    std::filesystem::create_directories(home / name);
    ::setenv(name, (home / name).c_str(), 1);
  }
  // The default seed is 1, so a plain run repeats the choices of the one before, for as many
  // rounds as the time allows.
  random_source.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int gateway_calls = 0;
  const orvik::CloudCall gateway = [&](const std::string&, const std::string&, const Json::Value&, const std::string&,
                                       int) -> Json::Value {
    // The count shows how many requests got through the checks as far as the gateway. As every
    // call then throws, no request can succeed through it.
    ++gateway_calls;
    throw orvik::Error("NODE_SESSION_EXPIRED", "the fuzz gateway answers nothing");
  };
  const Json::Value b = body();
  const Json::Value object_descriptor = object({{"kind", "object"}, {"sha256", std::string(64, '2')}, {"size", 300000}});
  // The node and root in scope equal those in the body's location, and body_sha256 is computed
  // from the same body. The mutation in the loop is therefore the only thing wrong with a record.
  const Json::Value record = object({{"schema_version", 1},
                                     {"scope", object({{"app_id", "app_orvik"}, {"owner_id", "owner1"},
                                                       {"node_id", orvik_node_test::kNode},
                                                       {"root_id", orvik_node_test::kRoot}})},
                                     {"request_id", "call-1"},
                                     {"body", b},
                                     {"body_sha256", orvik::digest(orvik::cloud_canonical_json(b))},
                                     {"state", "accepted"},
                                     {"accepted_at", "2026-01-01T00:00:00Z"},
                                     {"updated_at", "2026-01-01T00:00:00Z"}});
  // The numbers agree before mutation: 262144 of 300000 bytes are received, and the remaining
  // 37856 lie in chunk 1, the only one listed as missing. The kind, digest and size are those of
  // object_descriptor.
  const Json::Value progress = object({{"schema", "orvik-node-image-object/1"},
                                       {"request_ref", orvik::node_image_request_ref(b["location"], "call-1")},
                                       {"request_sha256", orvik::digest(orvik::cloud_canonical_json(b))},
                                       {"kind", "object"},
                                       {"sha256", std::string(64, '2')},
                                       {"size", 300000},
                                       {"state", "receiving"},
                                       {"received_bytes", 262144},
                                       {"missing_chunks", orvik::array({1})},
                                       {"pending_chunk", Json::Value()},
                                       {"package_validated", false},
                                       {"VM_created", false}});
  std::uint64_t rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    const Json::Value request = seed_request();
    static const char* actions[] = {"show", "create", "list"};
    // A quarter of the admissions have the client role, and the action is drawn apart from the
    // request. Requests thus also arrive over a channel that was admitted for something else.
    const auto admission = orvik_node_test::admission(below(4) == 0 ? "client" : "node", "a", "owner1",
                                                      actions[below(3)]);
    // Starts as null so that a dispatcher that throws is noticed. only_errors lets an orvik::Error
    // pass, but the answer then still has size 0 and fails the test for five members below.
    Json::Value answer;
    if (!only_errors([&] {
          // Only a domain equal to cache goes to the cache dispatcher. A missing or damaged domain
          // goes to the image dispatcher, which has to refuse it.
          answer = orvik::member(request, "domain") == Json::Value("cache") ? orvik::node_cache_pull_dispatch(admission, request, gateway)
                                                : orvik::node_image_dispatch(admission, request, gateway);
        }) ||
        answer.size() != 5 || answer["ok"] != false) {
      std::fprintf(stderr, "dispatch escaped or succeeded: %s\n", orvik::encode(request).c_str());
      return 1;
    }
    Json::Value r = record;
    // Unlike the requests, the record and the progress are mutated in every round, exactly once
    // each.
    mutate(r);
    Json::Value p = progress;
    mutate(p);
    Json::Value o = object_descriptor;
    // The descriptor stays intact in half of the rounds, so damaged progress is also compared with
    // a correct object.
    if (below(2) == 0) mutate(o);
    const Json::Value data = below(2) == 0 ? Json::Value(random_text(12)) : random_scalar();
    // The execution and cache validators are given the progress record, a well-formed receipt of
    // another kind, with a reference that does not match. The decoder gets an expected length of 0
    // to 9 and the digest of "ab", so its data is seldom right in both.
    if (!only_errors([&] { orvik::node_image::checked_record(r); }) ||
        !only_errors([&] { orvik::validate_node_image_progress(p, b, o); }) ||
        !only_errors([&] { orvik::node_image::checked_public(r); }) ||
        !only_errors([&] { orvik::validate_node_image_execution_receipt(p, "x", ""); }) ||
        !only_errors([&] { orvik::validate_node_cache_pull_receipt(p, "x", ""); }) ||
        !only_errors([&] { orvik::node_image_chunk_decode(data, below(10), orvik::digest("ab")); })) {
      std::fprintf(stderr, "a check threw something else: %s\n", orvik::encode(r).c_str());
      return 1;
    }
  }
  std::size_t written = 0;
  // Only regular files count, because the directories made for the environment variables are
  // expected. The count covers the whole run, including requests that reached the gateway and were
  // refused there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) written += entry.is_regular_file();
  // The home is removed before the count is judged, so it goes in either case. The early returns
  // inside the loop leave it behind.
  std::filesystem::remove_all(home);
  if (written != 0) {
    std::fprintf(stderr, "refused requests wrote %zu files\n", written);
    return 1;
  }
  std::printf("%llu rounds, %d gateway calls\n", static_cast<unsigned long long>(rounds), gateway_calls);
  return 0;
}
