// Random records into the pull: /resolve answers and official trust answers
// from the loopback cloud server, and pull records, trust checkpoints, cache
// and removal records and object checkpoints on the disk, each a mutation of
// a real one. Every call must return or throw orvik::Error, and (in a
// sanitizer build) touch no memory it does not own.
// Usage: cloud_pull_fuzz SECONDS [SEED]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/ids.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace {

// The random choices of the program draw from this one generator, so a run with the same seed
// starts with the same sequence of numbers.
std::mt19937_64 rng;
// Gives 0 to n - 1. n must not be zero, since the modulo would be undefined; mutate() therefore
// tests for an empty container before it picks a member or an element.
std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// The choices mix wrong types, such as null, a fraction or an empty container, with values of a
// plausible type but a bad content, so both type checks and value checks in the reader are
// exercised.
Json::Value scalar() {
  switch (pick(9)) {
    case 0: return Json::Value();
    case 1: return pick(2) == 1;
    case 2: return static_cast<Json::Int64>(rng());
    case 3: return -1;
    case 4: return 1.5;
    case 5: return Json::Value(Json::arrayValue);
    case 6: return Json::Value(Json::objectValue);
    // Repeats one byte 0 to 79 times. The table holds eleven bytes, so pick(11) stops short of the
    // terminator; the last two are a control byte and one that is not valid in UTF-8.
    case 7: return std::string(pick(80), "af09_-:/ \x01\xff"[pick(11)]);
    // A well-formed digest of random text gets past a format check and tests what comes after it.
    default: return orvik::digest(std::to_string(rng()));
  }
}

// One random change somewhere in `value`.
void mutate(Json::Value& value, int depth = 0) {
  // A non-empty container is entered with chance 1/2 at depth 0, 2/3 at depth 1 and 3/4 at depth
  // 2; otherwise it is replaced whole. Scalars and empty containers are replaced at once, which
  // ends the recursion.
  if ((value.isObject() || value.isArray()) && !value.empty() && pick(depth + 2) != 0) {
    if (value.isObject()) {
      const auto names = value.getMemberNames();
      // `names` is a copy of the member list, so the reference stays good while removeMember
      // changes the object itself.
      const std::string& name = names[pick(names.size())];
      switch (pick(6)) {
        case 0: value.removeMember(name); return;
        // The name is one of extra0 to extra2, so a later change in the same record may overwrite
        // an earlier addition.
        case 1: value["extra" + std::to_string(pick(3))] = scalar(); return;
        default: mutate(value[name], depth + 1); return;
      }
    }
    const auto index = static_cast<Json::ArrayIndex>(pick(value.size()));
    switch (pick(5)) {
      // Appends a copy of an existing element, which yields a duplicate entry, for example one
      // object digest listed twice.
      case 0: value.append(value[index]); return;
      case 1: {
        Json::Value removed;
        value.removeIndex(index, &removed);
        return;
      }
      default: mutate(value[index], depth + 1); return;
    }
  }
  value = scalar();
}

Json::Value mutated(const Json::Value& original) {
  Json::Value copy = original;
  // The one to three changes are applied to the same copy, so a later one may land inside the
  // result of an earlier one or wipe it out. The original stays as it was for later rounds.
  const std::size_t n = 1 + pick(3);
  for (std::size_t i = 0; i < n; ++i) mutate(copy);
  return copy;
}

// Both a normal return and an orvik::Error count as a pass. Any other std::exception is printed
// with `what` and ends the process by abort(), which runs no destructors and so leaves the files
// of the failing round on the disk.
template <typename F>
void expect_error_only(const char* what, F&& action) {
  try {
    action();
  } catch (const orvik::Error&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: not an orvik::Error: %s\n", what, e.what());
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi reads a SECONDS that is not a number as 0, which leaves no time for a round.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // Without a SEED argument the value comes from random_device; the number printed below can be
  // given back as SEED.
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
  rng.seed(seed);
  std::printf("seed %llu\n", seed);
  orvik_cloud_test::CloudPeer peer;
  peer.open_home();
  peer.start_server();
  if (peer.sign_in()["data"]["status"] != "signed_in") return 1;
  const fs::path source = peer.base / "source.img";
  // Both versions below are made from this one file, so the private and the official pull carry
  // the same disk content.
  orvik_cloud_test::spit(source, std::string(3000000, 'x') + orvik::digest("end"));
  const Json::Value recipe = orvik::object(
      {{"assets", orvik::array({orvik::object(
                      {{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", source.string()}})})}});
  peer.control("POST", "/test/version",
               orvik::object({{"repository", "lab"}, {"label", "v1"}, {"recipe", recipe}}));
  peer.control("POST", "/test/trust", orvik::object({{"key", ORVIK_OFFICIAL_TEST_KEY}}));
  peer.control("POST", "/test/version",
               orvik::object({{"namespace", "official"}, {"repository", "base"}, {"label", "1.0"}, {"recipe", recipe},
                              {"key", ORVIK_OFFICIAL_TEST_KEY}}));

  // Real records to start from.
  const fs::path root = peer.base / "root";
  orvik::Store store(root, true);
  // These two pulls run outside expect_error_only and must succeed: the files they leave under
  // cloud are the originals that the rounds mutate.
  const Json::Value private_result = orvik::cloud_pull_command(store, "cloud://lab:v1", "", "real-1", 60000);
  orvik::cloud_pull_command(store, "official://base:1.0", "", "real-2", 60000);
  const fs::path cloud = root / "cloud";
  const Json::Value private_record = orvik::decode(orvik_cloud_test::slurp(cloud / "pulls" / "real-1.json"));
  const Json::Value official_record = orvik::decode(orvik_cloud_test::slurp(cloud / "pulls" / "real-2.json"));
  const Json::Value checkpoint = orvik::decode(orvik_cloud_test::slurp(cloud / "official-trust.json"));
  const std::string cache_id = private_result["cache"]["cache_id"].asString();
  const Json::Value cache_record = orvik::decode(orvik_cloud_test::slurp(cloud / "cache" / cache_id / "cache.json"));
  // The answer is taken from the saved record of the official pull, so its mutations start from
  // the shape the server really sent.
  const Json::Value resolve_answer = official_record["resolution"];
  // No removal has run at this point, so this record is built by hand. Its trash_path is the same
  // directory that the removal case creates before it calls the command.
  const Json::Value removal = orvik::object(
      {{"schema_version", 1}, {"cache_id", cache_id}, {"state", "prepared"},
       {"trash_path", (cloud / "trash" / cache_id).string()}, {"exclusive", cache_record["objects"]},
       {"released_bytes", 0}, {"released_objects", 0}, {"cleanup_pending", 1}, {"created_at", "2026-12-31T00:00:00Z"}});

  // A steady clock keeps the length of the run independent of changes to the system time. The
  // limit is tested between rounds, so a slow round can run past it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    // A new ID in each round keeps a pull apart from the records of earlier rounds; the first case
    // plants its record under this ID on purpose.
    const std::string id = "fuzz-" + std::to_string(rounds);
    switch (pick(6)) {
      case 0: {  // a pull record on the disk, replayed or continued
        const bool official = pick(2) == 1;
        Json::Value record = mutated(official ? official_record : private_record);
        // Half of the object records get the ID that matches their file name, even where a
        // mutation damaged it. The others keep real-1 or real-2, or what the mutation left there.
        if (pick(2) && record.isObject()) record["request_id"] = id;
        orvik_cloud_test::spit(cloud / "pulls" / (id + ".json"), orvik::encode(record));
        const char* reference = official ? "official://base:1.0" : "cloud://lab:v1";
        expect_error_only("pull record", [&] { orvik::cloud_pull_command(store, reference, "", id, 20000); });
        expect_error_only("offline answer", [&] {
          orvik::cloud_pull_cached_result(store, reference, pick(2) ? "i386" : "", "", pick(2) ? cache_id : "");
        });
        // The planted record stays through both calls and is then removed, so later rounds do not
        // meet it.
        fs::remove(cloud / "pulls" / (id + ".json"));
        break;
      }
      case 1: {  // the trust checkpoint
        // The bytes now on the disk are saved and put back, not the first checkpoint, so a change
        // made by an earlier official pull outlives this round.
        const std::string saved = orvik_cloud_test::slurp(cloud / "official-trust.json");
        orvik_cloud_test::spit(cloud / "official-trust.json", orvik::encode(mutated(checkpoint)));
        expect_error_only("trust checkpoint",
                          [&] { orvik::cloud_pull_cached_result(store, "official://base:1.0", "", "", ""); });
        orvik_cloud_test::spit(cloud / "official-trust.json", saved);
        break;
      }
      case 2: {  // a cache record
        const fs::path file = cloud / "cache" / cache_id / "cache.json";
        const std::string saved = orvik_cloud_test::slurp(file);
        orvik_cloud_test::spit(file, orvik::encode(mutated(cache_record)));
        // The three calls read the same damaged record by different ways. The removal asks for a
        // plan, so the cache is still there when the good record is put back.
        expect_error_only("cache list", [&] { orvik::cloud_cache_command(store, "list", Json::Value()); });
        expect_error_only("cache load", [&] { orvik::cloud_cache_load(store, cache_id); });
        expect_error_only("cache plan", [&] {
          orvik::cloud_cache_command(store, "remove", orvik::object({{"cache_id", cache_id}, {"plan", true}}));
        });
        orvik_cloud_test::spit(file, saved);
        break;
      }
      case 3: {  // a removal record, never carried out (the cache stays)
        const fs::path file = cloud / "removals" / (cache_id + ".json");
        Json::Value record = mutated(removal);
        // A record left at "prepared" is given an unknown state before it is written. Reading
        // record["state"] on a non-const object also adds a null member where the mutation had
        // removed it, so a missing state reaches the disk as null.
        if (record.isObject() && record["state"] == "prepared") record["state"] = "bogus";
        orvik_cloud_test::spit(file, orvik::encode(record));
        const fs::path trash = cloud / "trash" / cache_id;
        fs::create_directories(trash);  // both copies present: phase one refuses
        expect_error_only("removal", [&] {
          orvik::cloud_cache_command(store, "remove", orvik::object({{"cache_id", cache_id}, {"plan", false}}));
        });
        fs::remove(file);
        // The command may already have moved or removed the directory, so the result of this
        // clean-up is ignored.
        std::error_code ec;
        fs::remove_all(trash, ec);
        if (!fs::exists(cloud / "cache" / cache_id)) {
          // A record that reached phase two removed the cache: pull it again.
          fs::remove(cloud / "pulls" / "real-1.json");
          // Later rounds still use the cache_id of the first pull, so the cache has to be back
          // before they run. The old real-1 record is deleted first, which lets the same request
          // ID stand for a new pull.
          orvik::cloud_pull_command(store, "cloud://lab:v1", "", "real-1", 60000);
        }
        break;
      }
      case 4: {  // a /resolve answer
        const bool official = pick(2) == 1;
        Json::Value answer = official ? resolve_answer : private_record["resolution"];
        answer = mutated(answer);
        // The mutation touches `data` alone. With the envelope, status and content type intact,
        // the answer can get as far as the pull's own checks of the resolution.
        const Json::Value envelope = orvik::object({{"schema_version", 1}, {"ok", true}, {"request_id", id},
                                                    {"observed_at", "2026-12-31T00:00:00Z"},
                                                    {"operation_state", "completed"}, {"data", answer},
                                                    {"error", Json::Value()}});
        peer.script("POST", "/api/v1/resolve",
                    orvik::array({orvik::object({{"status", 200},
                                                 {"headers", orvik::object({{"Content-Type", "application/json"}})},
                                                 {"body", orvik::encode(envelope)}})}));
        expect_error_only("resolve", [&] {
          orvik::cloud_pull_command(store, official ? "official://base:1.0" : "cloud://lab:v1", "", id, 20000);
        });
        break;
      }
      default: {  // an object checkpoint beside a stored object and a trust answer
        const std::string digest = cache_record["objects"][0]["digest"].asString();
        // The checkpoint is 0 to 4999 copies of one random byte, under the digest of an object
        // listed in the cache record; a count of 0 gives an empty file.
        orvik_cloud_test::spit(cloud / "partials" / (digest + ".part"),
                               std::string(pick(5000), static_cast<char>(rng())));
        // The wrapper object is mutated along with the snapshot in it, so the snapshot may be
        // altered, replaced by a scalar or gone, while the envelope around it stays whole.
        peer.script("GET", "/api/v1/official/trust",
                    orvik::array({orvik::object(
                        {{"status", 200},
                         {"headers", orvik::object({{"Content-Type", "application/json"}})},
                         {"body", orvik::encode(orvik::object(
                                      {{"schema_version", 1}, {"ok", true}, {"request_id", id},
                                       {"observed_at", "2026-12-31T00:00:00Z"}, {"operation_state", "completed"},
                                       {"data", mutated(orvik::object({{"snapshot", checkpoint["snapshot"]}}))},
                                       {"error", Json::Value()}}))}})}));
        expect_error_only("trust answer",
                          [&] { orvik::cloud_pull_command(store, "official://base:1.0", "", id, 20000); });
        break;
      }
    }
  }
  // This line is reached when no round aborted, so printing it is the sign of a passed run.
  std::printf("%llu rounds, no failure but orvik::Error\n", static_cast<unsigned long long>(rounds));
  peer.close_home();
  return 0;
}
