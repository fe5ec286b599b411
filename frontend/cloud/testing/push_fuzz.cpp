// Random changes of the loopback cloud server's upload answers into the
// upload transfer: every transfer must return or throw orvik::Error, and (in
// a sanitizer build) touch no memory it does not own. A first, clean upload
// with the built executable (ORVIK_EXE) makes the machine and its capture;
// each round then forgets the transfer record, takes the service's task back
// to its first stage and uploads the capture again with one to four answers
// changed.
// Usage: cloud_push_fuzz SECONDS [SEED]
#include <cstdio>
#include <cstdlib>
#include <random>

#include "frontend/cloud/push/push.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/store/store.h"

namespace {

// The single source of randomness for the values and the changes. The printed seed repeats the
// same sequence of draws, so adding or reordering a call to pick alters what an old seed produces.
std::mt19937_64 rng;

// Gives 0 to n - 1; n must not be zero, since it is the divisor.
std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// Picks a JSON value of random type. Lists and objects are cases 7 and 8, which are out of reach
// once depth passes 2, so containers nest at most three deep and the recursion ends.
Json::Value random_value(int depth) {
  switch (pick(depth > 2 ? 7 : 9)) {
    case 0: return Json::Value();
    case 1: return pick(2) == 1;
    // The cast keeps all 64 bits, so about half of these numbers are negative, while the next case
    // covers the full unsigned range.
    case 2: return static_cast<Json::Int64>(rng());
    case 3: return Json::UInt64(rng());
    case 4: return pick(2) ? 0 : -1;
    case 5: return 1.5;
    case 6: {
      // Stage names and well-shaped ids get past simple format checks and reach the code behind
      // them. The last entry is a lone lead byte, which is not complete UTF-8.
      static const char* texts[] = {"", "verified", "completed", "verifying", "committing", "canceled", "transferring",
                                    "task_0123456789abcdef0123456789abcdef", "ver_0123456789abcdef0123456789abcdef",
                                    "repo_0123456789abcdef0123456789abcdef", "lab", "c1", "bad/cursor", "\xc3"};
      // One string in four is a run of 0 to 2999 characters, to exercise length limits.
      if (pick(4) == 0) return std::string(pick(3000), 'x');
      return texts[pick(sizeof texts / sizeof *texts)];
    }
    case 7: {
      Json::Value list(Json::arrayValue);
      for (std::size_t i = pick(3); i > 0; --i) list.append(random_value(depth + 1));
      return list;
    }
    default: {
      Json::Value value(Json::objectValue);
      static const char* names[] = {"id", "stage", "revision", "holder", "fence", "proof", "digest", "size", "state"};
      // The 9 must match the number of names. A name drawn twice overwrites its earlier value, so
      // an object may end up with fewer members than were drawn.
      for (std::size_t i = pick(3); i > 0; --i) value[names[pick(9)]] = random_value(depth + 1);
      return value;
    }
  }
}

const char* const kKinds[] = {"repository-list", "repository-create", "version-list", "task-create", "task-read",
                              "lease", "renew", "manifest", "index", "object-plan", "authorize", "verify",
                              "verification", "commit"};
// Dotted places inside an answer, where a number stands for a list position. A path is drawn
// independently of the kind, so a pair may name a field which that answer does not have.
const char* const kPaths[] = {"repositories",
                              "repositories.0",
                              "repositories.0.id",
                              "repositories.0.slug",
                              "next_cursor",
                              "repository",
                              "repository.id",
                              "repository.slug",
                              "versions",
                              "task",
                              "task.id",
                              "task.revision",
                              "task.stage",
                              "task.manifest_sha256",
                              "task.repository_id",
                              "stage",
                              "revision",
                              "id",
                              "lease",
                              "lease.holder",
                              "lease.fence",
                              "lease.proof",
                              "object",
                              "object.digest",
                              "object.size",
                              "object.state",
                              "object.upload",
                              "object.upload.url",
                              "object.upload.method",
                              "object.upload.expiresAt",
                              "object.upload.headers",
                              "deduplicated",
                              "version",
                              "version.id",
                              "version.repository_id",
                              "version.manifest_sha256",
                              "version.label",
                              "replayed"};

}  // namespace

// Returns 2 for missing arguments, 1 when sign-in or the clean upload fails, and 0 once the rounds
// are over, however many of them ended with orvik::Error.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SECONDS [SEED]\n", argv[0]);
    return 2;
  }
  // Text that is not a number becomes 0, which puts the end time at the start and leaves no time
  // for rounds.
  const long seconds = std::atol(argv[1]);
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
  rng.seed(seed);
  std::printf("seed %llu\n", seed);
  orvik_cloud_test::CloudPeer peer;
  peer.open_home();
  peer.start_server();
  if (peer.sign_in()["data"]["status"] != "signed_in") return 1;
  const std::filesystem::path root = peer.base / "appdata" / "orvik" / "data";
  // The request id "fuzz" ties the steps together: this push makes the capture, the lookup below
  // finds it by that id, and each round transfers it under the same id.
  if (!peer.orvik({"create", "vm1", "--preset", "modern-x64", "--disk-mib", "16", "--request-id", "c1"})
           .envelope["ok"]
           .asBool() ||
      !peer.orvik({"cloud", "push", "vm1", "lab", "--request-id", "fuzz"}).envelope["ok"].asBool()) {
    std::fprintf(stderr, "the clean upload failed\n");
    return 1;
  }
  orvik::Store store(root, false);
  const Json::Value capture = orvik::cloud_push_original_capture(store, "fuzz");
  // The task id is read from this file once, before the loop, because each round starts by
  // deleting it.
  const std::filesystem::path record = root / "cloud" / "uploads" / capture["capture_id"].asString() / "transfer.json";
  const Json::Value plan = orvik::object({{"target", capture["target"]}});
  // Every round takes the service's task back to its first stage, so that
  // each step of the upload is reached again.
  const std::string task_id = orvik::read_json(record)["task_id"].asString();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long rounds = 0, failures = 0;
  // The clock is read between rounds, so the last transfer may run past the end. Within a round
  // the order matters: the changes are queued and the record and task set back before the transfer
  // starts, and leftover changes are cleared after it.
  while (std::chrono::steady_clock::now() < end) {
    // Queues one to four changes, each with its own kind and path.
    for (std::size_t changes = 1 + pick(4); changes > 0; --changes) {
      Json::Value change = orvik::object({{"kind", kKinds[pick(sizeof kKinds / sizeof *kKinds)]}});
      const char* path = kPaths[pick(sizeof kPaths / sizeof *kPaths)];
      // One change in four deletes the field and the others replace it.
      if (pick(4) == 0) {
        change["delete"] = orvik::array({path});
      } else {
        // The whole dotted path becomes a single key, as Json::Value does not split at dots: a
        // change may read {"set": {"task.id": -1}}.
        change["set"][path] = random_value(0);
      }
      peer.control("POST", "/test/push_tamper", change);
    }
    // Without its record the transfer cannot resume from what an earlier round had saved. Removing
    // a file that is not there is no error, which matters when the last round ended before writing
    // one.
    std::filesystem::remove(record);
    peer.control("POST", "/test/push_task", orvik::object({{"task_id", task_id}, {"stage", "preflight"}}));
    // Nothing but orvik::Error is caught, so an exception of another type leaves main and ends the
    // process, which makes a broken promise visible.
    try {
      orvik::cloud_push_transfer(store, plan, capture, "fuzz", 20000, {});
    } catch (const orvik::Error&) {
      // Counts an expected outcome, as a changed answer may rightly be refused; the number is
      // printed and does not affect the exit code.
      ++failures;
    }
    // Changes a round did not reach are dropped before the next.
    peer.control("POST", "/test/push_tamper_reset");
    ++rounds;
  }
  std::printf("%ld rounds, %ld ended with orvik::Error\n", rounds, failures);
  peer.close_home();
  return 0;
}
