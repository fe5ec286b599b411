// Hostile answers against the cloud words, from seeded generators so that a
// seed replays a failure: random pages (cursors of every kind, elements
// mutated from valid ones, other statuses, bodies that are not JSON) for
// the paged listings, the account, the quota and a task, and random version
// request records on disk for the version changes. The words run in this
// process as the command line runs them, signed in against the loopback
// cloud test server. Every answer must be one result envelope whose failure
// is one of the words' own (an internal error would mean an unchecked read),
// and a record the change refuses is left byte for byte as it was.
//
// A short run by default; ORVIK_CLOUD_WORDS_FUZZ_SECONDS=300 keeps drawing
// new seeds for that long, ORVIK_CLOUD_WORDS_FUZZ_SEED=N replays one seed.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include "frontend/cli/router.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"

namespace {

using orvik::object;

struct Random : orvik_test::FuzzRandom {
  using FuzzRandom::FuzzRandom;

  std::string text() {
    switch (below(6)) {
      case 0: return "";
      case 1: return std::string(below(300), "aZ09_-+/="[below(9)]);
      case 2: return pick({"c1", "c2", "next", "x86_64", "i386", "aarch64", "sparc", "completed", "Completed",
                           "prepared", "trash", "permanent", "active", "ver_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
      case 3: {
        std::string bytes;
        for (std::uint64_t i = below(40); i > 0; --i) bytes.push_back(static_cast<char>(below(256)));
        return bytes;
      }
      case 4: return std::string("\xc3\xa9\xe2\x80\xaa\x01\x7f", below(8));
      default: return "cursor-" + std::to_string(below(5));
    }
  }

  Json::Value scalar() {
    switch (below(8)) {
      case 0: return Json::Value();
      case 1: return Json::Value(chance(50));
      case 2: return Json::Value(static_cast<Json::Int64>(engine()));
      case 3: return Json::Value(static_cast<Json::UInt64>(engine()));
      case 4: return Json::Value(static_cast<double>(below(2000)) / 3.0 - 100);
      case 5: return Json::Value(static_cast<Json::UInt64>(below(5)));
      default: return Json::Value(text());
    }
  }

  Json::Value value(int depth = 0) {
    if (depth > 3 || chance(55)) return scalar();
    if (chance(50)) {
      Json::Value list(Json::arrayValue);
      for (std::uint64_t i = below(4); i > 0; --i) list.append(value(depth + 1));
      return list;
    }
    Json::Value map(Json::objectValue);
    for (std::uint64_t i = below(4); i > 0; --i) map[text()] = value(depth + 1);
    return map;
  }

  // `valid` with some of its members dropped, replaced or added.
  Json::Value mutated(Json::Value valid) {
    if (!chance(70)) return value();
    if (!valid.isObject()) return valid;
    for (const std::string& name : valid.getMemberNames()) {
      if (chance(12)) valid.removeMember(name);
      else if (chance(12)) valid[name] = value(2);
    }
    if (chance(10)) valid[text()] = value(2);
    return valid;
  }

  Json::Value cursor(const std::string& previous) {
    switch (below(10)) {
      case 0: return Json::Value();
      case 1: return Json::Value("");
      case 2: return Json::Value(previous);
      case 3: return Json::Value(std::string(257, 'c'));
      case 4: return Json::Value("c+" + std::to_string(below(9)));
      case 5: return Json::Value(static_cast<Json::UInt64>(below(100)));
      case 6: return value(2);
      default: return Json::Value("c" + std::to_string(below(1000)));
    }
  }
};

// A word, the server path its answers come from, and the valid shape of one
// page (its array member and one valid element).
struct Word {
  std::vector<std::string> line;
  std::string path;
  const char* array;  // null: one record, not pages
  Json::Value element;
};

const std::string kRepository = "repo_" + std::string(32, 'b');
const std::string kVersion = "ver_" + std::string(32, 'a');
const std::string kTask = "task_" + std::string(32, 'c');

std::vector<Word> words() {
  const Json::Value system = object({{"system_slug", "sys-1"}, {"display_name", "System"}, {"summary", "About"},
                                     {"architectures", orvik::array({"x86_64", "i386"})},
                                     {"updated_at", "2026-01-01T00:00:00Z"}});
  const Json::Value account = object({{"app_id", "app"}, {"user_id", "user"}, {"plan_id", "plan"},
                                      {"quota_bytes", 1}, {"max_concurrent_transfers", 1},
                                      {"entitlement_revision", 1}, {"policy_version", "1"},
                                      {"observed_at", "2026-01-01T00:00:00Z"}});
  const Json::Value version = object({{"id", kVersion}, {"repository_id", kRepository}, {"revision", 3},
                                      {"state", "active"}});
  const Json::Value task = object({{"id", kTask}, {"state", "running"}, {"revision", 2}});
  return {
      {{"cloud", "catalog"}, "/api/v1/catalog", "systems", system},
      {{"cloud", "catalog", "--arch", "x86_64"}, "/api/v1/catalog", "systems", system},
      {{"cloud", "list"}, "/api/v1/repositories", "repositories", object({{"id", kRepository}})},
      {{"cloud", "versions", kRepository}, "/api/v1/repositories/" + kRepository + "/versions", "versions", version},
      {{"cloud", "trash"}, "/api/v1/trash", "versions", version},
      {{"cloud", "task", "list"}, "/api/v1/tasks", "tasks", task},
      {{"cloud", "account"}, "/api/v1/me", nullptr, account},
      {{"cloud", "quota"}, "/api/v1/quota", nullptr, object({{"quota_bytes", 1}, {"used_bytes", 0}})},
      {{"cloud", "task", "show", kTask}, "/api/v1/tasks/" + kTask, nullptr, task},
      {{"cloud", "task", "cancel", kTask}, "/api/v1/tasks/" + kTask, nullptr, task},
  };
}

// A failure code of the words' own: an upper-case word, never the
// internal error an unchecked read would raise.
bool words_failure(const std::string& code) {
  return !code.empty() && code != "INTERNAL_ERROR" &&
         code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
}

// How often each outcome came ("ok" or the failure code), shown after a run.
std::map<std::string, int>& outcomes() {
  static std::map<std::string, int> counts;
  return counts;
}

// The whole result envelope, success or failure.
void expect_envelope(const Json::Value& envelope, const std::string& what) {
  ASSERT_TRUE(envelope.isObject()) << what;
  ++outcomes()[envelope["ok"] == Json::Value(true) ? std::string("ok") : envelope["error"]["code"].asString()];
  ASSERT_TRUE(envelope["ok"].isBool()) << what << " " << orvik::encode(envelope);
  EXPECT_EQ(envelope["schema_version"], 1) << what;
  if (envelope["ok"].asBool()) {
    EXPECT_FALSE(envelope["data"].isNull()) << what << " " << orvik::encode(envelope);
    EXPECT_TRUE(envelope["error"].isNull()) << what;
    return;
  }
  const Json::Value& error = envelope["error"];
  ASSERT_TRUE(error.isObject()) << what << " " << orvik::encode(envelope);
  EXPECT_TRUE(envelope["data"].isNull()) << what << ": a failure carries no partial result";
  EXPECT_TRUE(error["message"].isString() && !error["message"].asString().empty()) << what;
  EXPECT_TRUE(words_failure(error["code"].asString())) << what << " " << orvik::encode(envelope);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class CloudWordsFuzz : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    root = (base / "root").string();
  }

  Json::Value answer(Random& r, const Json::Value& data) {
    Json::Value body = object({{"schema_version", 1}, {"ok", true}, {"request_id", "$REQUEST_ID"},
                               {"observed_at", "2026-01-01T00:00:00Z"}, {"operation_state", "completed"},
                               {"data", data}, {"error", Json::Value()}});
    if (r.chance(10)) body = r.mutated(body);
    static const int kStatuses[] = {201, 400, 401, 404, 409, 429, 500, 503};
    const int status = r.chance(90) ? 200 : kStatuses[r.below(std::size(kStatuses))];
    Json::Value scripted = object({{"status", status},
                                   {"headers", object({{"Content-Type", "application/json"}})},
                                   {"body", r.chance(5) ? Json::Value(r.text()) : Json::Value(orvik::encode(body))}});
    return scripted;
  }

  // One round: a word, its answers, the run, the envelope.
  void round(std::uint64_t seed) {
    Random r(seed);
    control("POST", "/test/scripts/clear");
    reset_log();
    const std::vector<Word> all = words();
    const Word& word = all[r.below(all.size())];
    Json::Value answers(Json::arrayValue);
    if (word.array) {
      std::string previous;
      for (std::uint64_t page = 0, pages = 1 + r.below(4); page < pages; ++page) {
        Json::Value elements(Json::arrayValue);
        for (std::uint64_t i = r.below(4); i > 0; --i) elements.append(r.mutated(word.element));
        Json::Value data = object({{word.array, elements}});
        if (page + 1 < pages || r.chance(30)) {
          const Json::Value next = r.cursor(previous);
          data["next_cursor"] = next;
          previous = next.isString() ? next.asString() : "";
        }
        answers.append(answer(r, r.chance(8) ? r.value() : data));
      }
    } else {
      answers.append(answer(r, r.mutated(word.element)));
    }
    script("*", word.path, answers);
    std::vector<std::string> line = word.line;
    line.insert(line.end(), {"--request-id", "fuzz-" + std::to_string(seed % 7), "--timeout", "20000", "--root",
                             root, "--json"});
    expect_envelope(orvik::run_cli(line), "seed " + std::to_string(seed) + " " + word.path);
  }

  // A random record where a version change keeps its request, mutated
  // from a valid one: the change's answer is one envelope, and a failure
  // leaves the record byte for byte as it was.
  void record_round(std::uint64_t seed) {
    Random r(seed);
    control("POST", "/test/scripts/clear");
    const std::string id = "rec-" + std::to_string(seed % 5);
    const std::filesystem::path file = std::filesystem::path(root) / "cloud" / "version-requests" / (id + ".json");
    std::filesystem::create_directories(file.parent_path());
    const std::string op = r.pick({"delete", "purge"});
    const Json::Value key = object({{"operation", op}, {"version_id", kVersion}, {"revision", 3}});
    const Json::Value plan = object({{"id", "release_" + std::string(32, 'd')}, {"version_id", kVersion},
                                     {"mode", op == "purge" ? "permanent" : "trash"}, {"version_revision", 3}});
    Json::Value valid = object({{"schema_version", 1}, {"request_id", id}, {"fingerprint", orvik::digest(orvik::encode(key))},
                                {"operation", op}, {"version_id", kVersion}, {"revision", 3},
                                {"state", r.pick({"prepared", "completed", "prepared"})},
                                {"plan", r.mutated(plan)}, {"accepted_at", "2026-01-01T00:00:00Z"}});
    if (r.chance(40)) valid["result"] = r.mutated(object({{"id", kVersion}, {"state", "trashed"}}));
    const bool present = r.chance(90);
    if (present) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << (r.chance(10) ? r.text() : orvik::encode(r.mutated(valid)));
    }
    const std::string before = present ? slurp(file) : std::string();
    Json::Value answers(Json::arrayValue);
    for (std::uint64_t i = r.below(3); i > 0; --i) answers.append(answer(r, r.mutated(plan)));
    script("*", "/api/v1/versions/" + kVersion + "/deletion-plan", answers);
    answers = Json::Value(Json::arrayValue);
    answers.append(answer(r, r.mutated(object({{"id", kVersion}, {"state", "trashed"}}))));
    script("*", "/api/v1/versions/" + kVersion + "/" + op, answers);
    std::vector<std::string> line = {"cloud", "version", op, kVersion, "--revision", r.pick({"3", "3", "1"}),
                                     "--request-id", id, "--timeout", "20000", "--root", root, "--json"};
    if (op == "purge" && r.chance(70)) line.insert(line.end(), {"--confirm", "permanent"});
    const Json::Value envelope = orvik::run_cli(line);
    expect_envelope(envelope, "record seed " + std::to_string(seed));
    if (present && envelope.isObject() && !envelope["ok"].asBool()) {
      EXPECT_EQ(slurp(file), before) << "record seed " << seed << " " << orvik::encode(envelope);
    }
    std::filesystem::remove(file);
  }

  std::string root;
};

// Runs `round` on seeds and shows how often each outcome came.
void seeds(const std::function<void(std::uint64_t)>& round, int rounds) {
  const std::uint64_t ran = orvik_test::fuzz_seeds("CLOUD_WORDS", round, rounds);
  std::printf("%llu rounds:", static_cast<unsigned long long>(ran));
  for (const auto& [outcome, count] : outcomes()) std::printf(" %s %d", outcome.c_str(), count);
  std::printf("\n");
}

TEST_F(CloudWordsFuzz, RandomPagesAndRecordsGiveOneEnvelope) {
  seeds([&](std::uint64_t seed) { seed % 4 == 3 ? record_round(seed) : round(seed); }, 60);
}

}  // namespace
