// Random command data into the overview's lines and the cloud pages, and
// random journal records into the recorded changes: nothing may leave but
// an orvik::Error (the overview's lines never fail), and no record that is
// not one version change reaches the runner.
// ORVIK_CLOUD_PAGES_FUZZ_SECONDS runs it longer, ORVIK_CLOUD_PAGES_FUZZ_SEED
// one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/cloud_workflow.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/forms/testing/scripted_window.h"

namespace {

using Words = std::vector<std::string>;

// Adds random words and JSON to the seeded generator. Draws depend on their order, so inserting
// one changes what a known seed produces from there on.
struct Random : orvik_test::FuzzRandom {
  using FuzzRandom::FuzzRandom;

  // Half of the cases give a well-formed identity or a familiar word, since pure noise would be
  // refused by the first check and would not reach deeper code.
  std::string text() {
    switch (below(8)) {
      // Picks one character, '0' or 'a', and repeats it 32 times, which gives an id of the right
      // shape.
      case 0: return "ver_" + std::string(32, "0a"[below(2)]);
      case 1: return "cache_" + std::string(32, 'b');
      case 2: return "task_" + std::string(32, 'c');
      case 3: return "repo_" + std::string(32, 'd');
      case 4: return pick({"--confirm", "--root", "", "active", "trash", "trashed", "upload", "failed", "unknown"});
      case 5: return pick({"cloud", "version", "delete", "restore", "purge", "--revision", "permanent", "https://x"});
      // Up to 39 copies of one byte of any value, so the text may hold NUL bytes or be invalid
      // UTF-8.
      case 6: return std::string(below(40), static_cast<char>(below(256)));
      default: return std::to_string(below(5));
    }
  }
  // The depth bounds the recursion: at 0 the draw is limited to the five scalar cases. A call with
  // 4 thus nests at most four containers around a scalar.
  Json::Value value(int depth) {
    switch (depth <= 0 ? below(5) : below(8)) {
      case 0: return Json::Value();
      case 1: return Json::Value(chance(50));
      // Gives -2 to 4, so revisions and sizes come out negative, zero and positive.
      case 2: return Json::Value(static_cast<Json::Int64>(below(7)) - 2);
      // 1e300 is a valid JSON number that fits no integer type, which tests the code that reads
      // sizes and revisions.
      case 3: return Json::Value(chance(50) ? 2.5 : 1e300);
      case 4: return Json::Value(text());
      case 5: {
        Json::Value a(Json::arrayValue);
        for (std::uint64_t i = below(5); i > 0; --i) a.append(value(depth - 1));
        return a;
      }
      // Takes two of the eight draws, so objects come up twice as often as arrays.
      default: {
        // Member names that the commands' answers and records use. Drawing from them makes a
        // random object reach the code that reads these members instead of being ignored.
        static const char* const names[] = {
            "id",          "version_id",   "cache_id",    "state",        "revision",   "label",
            "stored_bytes", "versions",    "caches",      "repositories", "tasks",      "stage",
            "direction",   "active",       "task_id",     "arguments",    "request_id", "signature",
            "status",      "user_code",    "authorization_url", "next_command", "account", "quota",
            "systems",     "trash",        "slug",        "display_name", "total_bytes", "completed_bytes",
            "last_error",  "plan",         "version_label", "repository_slug", "used_bytes", "quota_bytes"};
        Json::Value o(Json::objectValue);
        // A name drawn twice overwrites its earlier value, so an object has up to six members and
        // often fewer.
        for (std::uint64_t i = below(7); i > 0; --i) o[names[below(std::size(names))]] = value(depth - 1);
        return o;
      }
    }
  }
};

// Runs a page; only an orvik::Error may leave it.
template <class F>
void only_errors(const char* what, F&& page) {
  // The handler for orvik::Error stands first, so the ones after it see just what must not leave a
  // page. Failures are recorded without throwing, and the round goes on.
  try {
    page();
  } catch (const orvik::Error&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << e.what();
  } catch (...) {
    ADD_FAILURE() << what << ": not an exception";
  }
}

// A window that picks random actions of the pages it is shown, a few times.
void script(orvik::forms_testing::ScriptedWindow& w, Random& r) {
  // Four choices and four answers are queued before the page runs, enough to go through several
  // pages and confirmations in a round.
  for (int i = 0; i < 4; ++i) {
    // The choice is made when the page is shown, from the actions and rows it has then. The
    // generator is captured by reference and must outlive the page.
    w.decide([&r](const orvik::native_list::Page& page) -> std::optional<orvik::native_list::Choice> {
      if (page.actions.empty()) return std::nullopt;
      // The row is drawn even if the action needs none or isn't offered for it, so choices the
      // page has to turn down occur as well.
      const std::string row = page.rows.empty() ? std::string() : page.rows[r.below(page.rows.size())].key;
      return orvik::native_list::Choice{page.actions[r.below(page.actions.size())].id, row};
    });
    w.answer(r.chance(70));
  }
}

// One round feeds random data to the display lines, the versions listing and one of five pages,
// then checks a random record twice: by the validator and by the code that executes it.
TEST(CloudPagesFuzz, RandomAnswersAndRecords) {
  const orvik_test::TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  const std::uint64_t rounds = orvik_test::fuzz_seeds("CLOUD_PAGES", [&](std::uint64_t seed) {
    Random r(seed);
    const Json::Value data = r.value(4);
    // The data may be a scalar or an array as well as an object; the lines have to cope with each.
    EXPECT_NO_THROW(orvik::cloud_ui::fields(data));
    orvik::cloud_library_ui::ListedEntries listed;
    only_errors("versions_page", [&] { orvik::cloud_library_ui::versions_page(data, r.chance(50), "n", "/r", listed); });

    // The pages over a runner that answers at random (or fails).
    Words sent;
    // Notes the words before it answers or throws, so the check on sent words covers failed
    // commands too. Half of the answers repeat `data`, which lets a page meet the same listing
    // again.
    const orvik::native_list::Run run = [&](Words words) -> Json::Value {
      sent.insert(sent.end(), words.begin(), words.end());
      if (r.chance(15)) throw orvik::Error("VERSION_CONFLICT", "changed");
      return r.chance(50) ? data : r.value(3);
    };
    const auto journal = orvik::native_request_journal::local(root, "cloud-versions");
    // In some rounds a journal file already lies where the versions journal keeps its record,
    // either as random JSON or as text that need not parse.
    if (r.chance(30)) {
      std::filesystem::create_directories(root / "forms");
      orvik_test::write_file(root / "forms" / "gui-pending-cloud-versions.json",
                             r.chance(50) ? orvik::encode(r.value(3)) : r.text());
    }
    orvik::forms_testing::ScriptedWindow w;
    script(w, r);
    switch (r.below(5)) {
      case 0:
        only_errors("versions", [&] {
          orvik::cloud_library_ui::versions("repo_1", "n", r.chance(50), w.former(), w.chooser(), w.confirmer(), run,
                                            journal, orvik::utf8(root));
        });
        break;
      case 1:
        only_errors("cache", [&] { orvik::cloud_library_ui::cache(w.former(), w.chooser(), w.confirmer(), run, "/r"); });
        break;
      case 2:
        only_errors("repositories", [&] {
          orvik::cloud_library_ui::repositories(w.former(), w.chooser(), w.confirmer(), run, journal, "/r");
        });
        break;
      case 3:
        only_errors("login", [&] {
          orvik::cloud_workflow_ui::login(w.former(), w.chooser(), w.confirmer(), [](const std::string&) {}, run);
        });
        break;
      default:
        only_errors("transfers", [&] {
          orvik::cloud_workflow_ui::transfers(
              w.former(), w.chooser(), w.confirmer(), run, [&] { return r.value(3); },
              [&](const std::string&) { return r.value(2); }, [&](const std::string&) { return r.value(2); }, run,
              "/r", r.chance(50));
        });
    }
    // No word that looks like an option came from an answer: every word a
    // page sends is its own or an id of its kind.
    for (const std::string& word : sent) {
      // Looks just at words that start with two dashes. A "--root" from text(), for instance, is
      // on no page's own list, so it fails here if an answer's id was passed on unchecked.
      if (word.rfind("--", 0) != 0) continue;
      static const Words own = {"--plan", "--revision", "--confirm", "--request-id", "--no-browser", "--no-wait",
                                "--resume", "--wait", "--cancel"};
      EXPECT_NE(std::find(own.begin(), own.end(), word), own.end()) << word;
    }
    // Clears the journal, so that a record left by the page can't block or change the record test
    // below.
    std::filesystem::remove_all(root);

    // Random records: checked before anything runs.
    Json::Value record = r.value(3);
    // Half of the records get the outline of a real request. With up to six random words after the
    // first two, the length can reach that of a delete (six words) or a purge (eight).
    if (r.chance(50)) {
      Json::Value arguments(Json::arrayValue);
      for (const char* w : {"cloud", "version"}) arguments.append(w);
      for (std::uint64_t i = r.below(7); i > 0; --i) arguments.append(r.text());
      // The signature mostly matches the words, since a wrong one would be refused before the
      // other rules are tried.
      record = orvik::object({{"request_id", r.chance(50) ? std::string(32, 'e') : r.text()},
                              {"arguments", arguments},
                              {"signature", r.chance(80) ? orvik::encode(arguments) : r.text()}});
    }
    bool ran = false;
    bool valid = true;
    try {
      // Serves as the reference: it tells whether the record is one version change, without
      // running anything.
      orvik::cloud_library_ui::recorded_arguments(record);
    } catch (const orvik::Error&) {
      valid = false;
    }
    only_errors("execute_record", [&] {
      orvik::cloud_library_ui::execute_record(
          record,
          [&](Words) {
            ran = true;
            return Json::Value();
          },
          journal);
    });
    // The runner must be reached exactly when the validator accepts the record. This fails both
    // for a bad record that runs and for a good one that is held back.
    EXPECT_EQ(ran, valid);
    // Executing a record can write to the journal, so the next seed starts from an empty root
    // again.
    std::filesystem::remove_all(root);
  }, 300);
  // Without this, a run that went through no seed at all would pass.
  EXPECT_GT(rounds, 0u);
}

}  // namespace
