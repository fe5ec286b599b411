// The resources panel's pages driven by the scripted window layer: real
// cleanups through the built executable, and the page's own refusals.
#include "frontend/ui/forms/native_resource_ui.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::forms_testing::ScriptedWindow;
namespace resource = orvik::native_resource_ui;

// A run callback answering from a table of argument lines.
orvik::native_list::Run scripted(std::map<Words, Json::Value> answers, std::vector<Words>* lines) {
  // The answers are copied into the callback, but lines is a plain pointer, so the vector must
  // outlive it.
  return [answers, lines](std::vector<std::string> argv) {
    lines->push_back(argv);
    const auto found = answers.find(argv);
    // Throwing makes a command the test did not foresee visible: it ends the page when it happens
    // during listing and becomes the note when it happens during an action.
    if (found == answers.end()) throw orvik::Error("NOT_FOUND", "unexpected line");
    return found->second;
  };
}

// Joins a temporary home with the built executable, a scripted window and a record of the commands
// run. Tests that look at commands by position clear lines first, since it keeps growing over
// several runs of a page.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home.exe().empty()); }
  // A test passes its own confirm to change something while the question is open; otherwise the
  // scripted answers are used.
  void assets(bool firmware, orvik::native_list::Confirm confirm = nullptr) {
    resource::assets(firmware, home.root().string(), window.former(), window.chooser(),
                     confirm ? confirm : window.confirmer(), process_runner(home, &lines));
  }
  // A firmware cache: a manifest and the file it names, in a directory named by its digest.
  std::string cache(const std::string& file) {
    // Only the file's name enters the manifest, and so the digest. Different names give different
    // ids, while changing the file's contents leaves the id as it is.
    const std::string manifest = "[{\"name\":\"" + file + "\"}]";
    const std::string id = orvik::digest(manifest);
    fs::create_directories(home.root() / "resources" / id);
    write_file(home.root() / "resources" / id / "manifest.json", manifest);
    write_file(home.root() / "resources" / id / file, "firmware bytes");
    return id;
  }
  Home home;
  ScriptedWindow window;
  std::vector<Words> lines;
};

TEST_F(Resources, EjectedDiskIsCleanedUpAfterThePlanAndTheQuestion) {
  // The new machine has its disk attached, which is what keeps the first plan from allowing
  // removal.
  ASSERT_TRUE(home.data({"create", "a", "--preset", "dos"}).isObject());
  const Json::Value list = home.data({"storage", "list"});
  const std::string asset = list[0]["asset_id"].asString();
  const fs::path image = home.root() / list[0]["path"].asString();

  // Still attached: the plan is shown, nothing is asked.
  window.choose("plan", asset);
  window.close();
  assets(false);
  EXPECT_TRUE(window.questions.empty());
  // One page takes the choice, and the next, shown after the plan, carries the note.
  ASSERT_EQ(window.pages.size(), 2u);
  EXPECT_EQ(window.pages[1].note, "There are no resources that can be safely cleaned up.");
  EXPECT_EQ(window.pages[0].rows[0].cells[1], list[0]["path"].asString());

  // A new machine is at revision 1, and ejecting the disk raises it to 2.
  ASSERT_EQ(home.data({"media", "eject", "a", "--device", "disk0", "--revision", "1"})["config_revision"], 2);
  // Read before the cleanup, because the file is gone afterwards.
  const std::string size = home.tool({"/usr/bin/stat", "-c", "%s", image.string()}).out;
  window.choose("plan", asset);
  window.answer(true);
  window.close();
  // Drops the commands of the first run, so that the positions checked below count from the
  // second.
  lines.clear();
  assets(false);
  ASSERT_EQ(window.questions.size(), 1u);
  // The last character of stat's output is a newline and is cut off before the unit.
  EXPECT_EQ(window.questions[0], orvik::ui::text("delete_resource_confirm") + "\n\n" + image.string() + "\n" + asset +
                                     "\n" + size.substr(0, size.size() - 1) + " B");
  // Position 0 is the list and 1 the first plan; 2 is the plan repeated after the yes, and 3 the
  // deletion itself.
  EXPECT_EQ(lines[2], (Words{"storage", "cleanup", "--asset", asset, "--plan"}));
  EXPECT_EQ(lines[3], (Words{"storage", "cleanup", "--asset", asset}));
  EXPECT_FALSE(fs::exists(image));
  // The record outlives the file: the list still holds the asset, now with the state removed.
  EXPECT_EQ(home.data({"storage", "list"})[0]["state"].asString(), "removed");
  EXPECT_TRUE(window.script_errors.empty());
}

// An ejected disk that a machine of another data root uses: the plan names
// that machine, nothing is asked and the file stays.
TEST_F(Resources, DiskUsedByAMachineOfASecondRootIsKept) {
  ASSERT_TRUE(home.data({"create", "a", "--preset", "dos"}).isObject());
  const Json::Value list = home.data({"storage", "list"});
  const std::string asset = list[0]["asset_id"].asString();
  const fs::path image = home.root() / list[0]["path"].asString();
  // Without the eject the first root's own machine would keep the disk, and the test would prove
  // nothing about the second root.
  ASSERT_EQ(home.data({"media", "eject", "a", "--device", "disk0", "--revision", "1"})["config_revision"], 2);

  const fs::path second = home.base() / "second-root";
  // Runs the executable on the second root and returns the data of its envelope. The --root option
  // goes in front of the command's own words.
  auto other = [&](Words words) {
    words.insert(words.begin(), {"--root", second.string()});
    Words argv = {home.exe()};
    argv.insert(argv.end(), words.begin(), words.end());
    const Json::Value envelope = orvik::decode(home.tool(argv).out);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(envelope["ok"].asBool()) << orvik::encode(envelope);
    return envelope["data"];
  };
  const Json::Value made = other({"create", "b", "--preset", "dos", "--disk-mib", "0"});
  // Read-only (a writable attachment of another root's disk is refused):
  // any medium that is this file is a use of it.
  const Json::Value attached = other({"media", "attach", "b", "--device", "cd0", "--path", image.string(), "--format",
                                      "raw", "--readonly", "--revision", made["config_revision"].asString()});
  // The attachment has to name the very same file, or the refusal below would have another cause.
  ASSERT_EQ(attached["media"]["cd0"]["path"], image.string());
  const std::string bytes = read_file(image);

  // A yes is ready in the script, so if the question were asked by mistake the deletion would go
  // ahead and the checks on the file would fail.
  window.choose("plan", asset);
  window.answer(true);  // never asked
  window.close();
  assets(false);
  // The message is evaluated only when the check fails, so the index is not used on an empty list.
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
  EXPECT_TRUE(window.questions.empty());
  ASSERT_EQ(window.pages.size(), 2u);
  EXPECT_EQ(window.pages[1].note, "There are no resources that can be safely cleaned up.");
  const auto* shown = window.last_form(orvik::ui::text("cleanup_preview"));
  ASSERT_NE(shown, nullptr) << "the plan is shown";
  // The read-only form holds the plan as JSON text in its single field, so decoding it gives back
  // what the command returned.
  const Json::Value plan = orvik::decode(shown->fields[0].value);
  EXPECT_EQ(plan["can_remove"], false) << orvik::encode(plan);
  // One reference is left, the machine b: the first root's machine gave up the disk when it was
  // ejected.
  EXPECT_EQ(plan["references"].size(), 1u) << orvik::encode(plan);
  EXPECT_EQ(plan["references"][0]["vm_id"], made["vm_id"]);
  // The deletion differs from the plan command just by the missing --plan, so whole argument lists
  // are compared.
  for (const Words& l : lines) EXPECT_NE(l, (Words{"storage", "cleanup", "--asset", asset})) << "nothing deleted";
  EXPECT_EQ(read_file(image), bytes);
  EXPECT_NE(home.data({"storage", "list"})[0]["state"].asString(), "removed");
}

TEST_F(Resources, FirmwareCacheRemovedOnlyWhenThePlanStaysTheSame) {
  fs::create_directories(home.root());
  ASSERT_TRUE(home.data({"create", "a", "--preset", "dos"}).isObject());
  const std::string changed = cache("bios.bin");
  const std::string kept = cache("vars.fd");
  // Bytes appended from outside while the question is open.
  window.choose("plan", changed);
  window.answer(true);
  window.close();
  assets(true, [&](const std::string& q) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the yes leads to the second plan.
    std::ofstream(home.root() / "resources" / changed / "bios.bin", std::ios::app) << "more";
    return window.confirmer()(q);
  });
  EXPECT_TRUE(window.script_errors.empty());
  ASSERT_EQ(window.pages.size(), 2u);
  // The note joins the error's code and its message with a colon and a space.
  EXPECT_EQ(window.pages[1].note, "STATE_CHANGED: The files or references changed. Review the cleanup plan again.");
  EXPECT_TRUE(fs::exists(home.root() / "resources" / changed / "bios.bin"));
  // The built-in bundle the machine was prepared with, and the two caches.
  EXPECT_EQ(window.pages[0].rows.size(), 3u);
  // Only the two caches made by this test are removable; the machine's own bundle reads as
  // retained.
  for (const auto& row : window.pages[0].rows) {
    EXPECT_EQ(row.cells[2], orvik::ui::text(row.key == changed || row.key == kept ? "cleanup_available" : "cleanup_retained"));
  }

  // The same plan twice: removed after the confirmation.
  window.choose("plan", kept);
  window.answer(true);
  window.close();
  assets(true);
  EXPECT_FALSE(fs::exists(home.root() / "resources" / kept));
  // Three rows less the removed cache. The changed one is still listed, since its deletion was
  // stopped.
  EXPECT_EQ(window.pages.back().rows.size(), 2u);

  // A bundle a machine names: its plan is shown and nothing is asked.
  const Json::Value config = home.data({"show", "a"})["config"];
  const std::string pinned = config["firmware"]["bundle"].asString();
  // Makes sure the pinned bundle has a directory in this root, so that its survival can be checked
  // at the end.
  fs::create_directories(home.root() / "resources" / pinned);
  // The window has been through earlier runs in this test, so the count is compared with its value
  // from before.
  const std::size_t asked = window.questions.size();
  window.choose("plan", pinned);
  window.close();
  assets(true);
  EXPECT_EQ(window.questions.size(), asked);
  EXPECT_EQ(window.pages.back().note, "There are no resources that can be safely cleaned up.");
  EXPECT_TRUE(fs::exists(home.root() / "resources" / pinned));
}

TEST_F(Resources, PageRefusesRecordsAndPlansThatAreNotWhole) {
  const Json::Value record = orvik::object({{"asset_id", "d1"}, {"path", "disks/d1.qcow2"}, {"state", "retained"}});
  // Duplicated and missing identities end the page.
  for (const Json::Value& list : {orvik::array({record, record}), orvik::array({orvik::object({{"path", "x"}})})}) {
    // The expected text is a std::string so that contents are compared; two C strings would be
    // compared by address.
    EXPECT_EQ(error_of([&] {
                resource::assets(false, "/r", window.former(), window.chooser(), window.confirmer(),
                                 scripted({{{"storage", "list"}, list}}, &lines));
              }).what(),
              std::string("Resource identity is missing or duplicated"));
  }
  // An object where an array is due is refused before any record is read.
  EXPECT_EQ(error_of([&] {
              resource::assets(true, "/r", window.former(), window.chooser(), window.confirmer(),
                               scripted({{{"firmware", "list"}, orvik::object({})}}, &lines));
            }).what(),
            std::string("Invalid resource list"));
  // Plans without a path or with another identity: the note, nothing asked, nothing deleted.
  struct Case {
    Json::Value plan;
    const char* note;
  };
  // Both plans claim can_remove, so that is not what stops them. The first passes the identity
  // check and fails for want of a path; the second has a path but names d2 instead of d1.
  const Case cases[] = {
      {orvik::object({{"asset_id", "d1"}, {"can_remove", true}}), "INVALID_STATE: Cleanup plan is missing its exact path"},
      {orvik::object({{"asset_id", "d2"}, {"can_remove", true}, {"path", "p"}}),
       "INVALID_STATE: Cleanup plan resource identity changed"},
  };
  for (const Case& c : cases) {
    // A new window for each case, so the last page and the questions belong to that case alone.
    ScriptedWindow w;
    w.choose("plan", "d1");
    w.close();
    lines.clear();
    resource::assets(false, "/r", w.former(), w.chooser(), w.confirmer(),
                     scripted({{{"storage", "list"}, orvik::array({record})},
                               {{"storage", "cleanup", "--asset", "d1", "--plan"}, c.plan}},
                              &lines));
    EXPECT_EQ(w.pages.back().note, c.note);
    EXPECT_TRUE(w.questions.empty());
    // The deletion has four words: storage, cleanup, --asset and d1. The plan has five and the
    // list two, so the length tells them apart.
    for (const Words& line : lines) EXPECT_NE(line.size(), 4u) << "a deletion ran";
  }
  // A record's error wins over its state; an error without a code reads INVALID_STATE.
  ScriptedWindow w;
  resource::assets(true, "/r", w.former(), w.chooser(), w.confirmer(),
                   scripted({{{"firmware", "list"},
                              orvik::array({orvik::object({{"bundle", "b1"}, {"can_remove", true},
                                                           {"error", orvik::object({{"code", "RESOURCE_CORRUPT"}})}}),
                                            orvik::object({{"bundle", "b2"}, {"error", orvik::object({})}})})}},
                            &lines));
  // Without the error, can_remove would make this row read as available.
  EXPECT_EQ(w.pages[0].rows[0].cells[2], "RESOURCE_CORRUPT");
  EXPECT_EQ(w.pages[0].rows[1].cells[2], "INVALID_STATE");
}

TEST_F(Resources, MachineView) {
  const Json::Value created = home.data({"create", "a", "--preset", "dos"});
  // The page wants the identity, so it is looked up by name first.
  const std::string vm = home.data({"show", "a"})["config"]["vm_id"].asString();
  // No action of this page needs a row, so the choices give none.
  window.choose("configuration");
  window.choose("runtime");
  window.close();
  resource::machine(vm, home.root().string(), window.former(), window.chooser(), process_runner(home, &lines));
  // One page for each of the two choices and one for the close, as the page is built anew after
  // every form.
  ASSERT_EQ(window.pages.size(), 3u);
  EXPECT_EQ(window.pages[0].rows[0].cells[1], "a");
  EXPECT_EQ(window.pages[0].rows[1].cells[1], vm);
  EXPECT_EQ(window.pages[0].rows[3].cells[1], "1");
  // The state in the user's words, and the button for the whole record is
  // not a second "Details" on the Details page.
  EXPECT_EQ(window.pages[0].rows[2].cells[1], "Stopped");
  EXPECT_EQ(window.pages[0].title, "Details");
  ASSERT_EQ(window.pages[0].actions.size(), 4u);
  EXPECT_EQ(window.pages[0].actions[0].label, "All details");
  EXPECT_EQ(window.forms[0].title, orvik::ui::text("config_saved"));
  EXPECT_EQ(orvik::decode(window.forms[0].fields[0].value)["vm_id"].asString(), vm);
  // The answer is well formed and has a runtime object, so the differing vm_id is the one reason
  // for the refusal.
  EXPECT_EQ(error_of([&] {
              resource::machine("vm-other", "/r", window.former(), window.chooser(),
                                scripted({{{"show", "vm-other"}, orvik::object({{"config", orvik::object({{"vm_id", vm}})},
                                                                                {"runtime", orvik::object({})}})}},
                                         &lines));
            }).what(),
            std::string("Machine details do not match the selected instance"));
}

TEST_F(Resources, MediaPage) {
  // The entry has no name on purpose: the first column then falls back to the id, which is why m1
  // appears twice in the row below.
  const Json::Value entry = orvik::object({{"id", "m1"}, {"path", "/media/a.iso"}});
  EXPECT_EQ(error_of([&] {
              resource::media(window.former(), window.chooser(),
                              scripted({{{"media-catalog", "list"}, orvik::array({entry, entry})}}, &lines));
            }).what(),
            std::string("Media identity is missing or duplicated"));
  window.choose("details", "m1");
  window.close();
  resource::media(window.former(), window.chooser(), scripted({{{"media-catalog", "list"}, orvik::array({entry})}}, &lines));
  EXPECT_EQ(window.pages[0].rows[0].cells, (Words{"m1", "/media/a.iso", "m1"}));
  // Equality with the whole entry shows that the details view drops no member.
  EXPECT_EQ(orvik::decode(window.forms.back().fields[0].value), entry);
}

// The media page over the real catalogue command: unregistering keeps the
// file and a machine's attachment to it; a catalogue file with a repeated id
// ends the page.
TEST_F(Resources, MediaPageWithTheCatalogueCommand) {
  const fs::path a = home.base() / "a.iso";
  const fs::path b = home.base() / "b.iso";
  write_file(a, std::string(4096, 'a'));
  write_file(b, std::string(4096, 'b'));
  const std::string first =
      home.data({"media-catalog", "register", "--path", a.string(), "--format", "raw"})["id"].asString();
  const std::string second =
      home.data({"media-catalog", "register", "--path", b.string(), "--format", "raw"})["id"].asString();
  const Json::Value made = home.data({"create", "dos", "--preset", "dos", "--disk-mib", "0"});
  // The file is attached to a machine as well as registered, so the test can tell the catalogue
  // entry from the use of the file.
  home.data({"media", "attach", "dos", "--device", "cd0", "--path", a.string(), "--format", "raw", "--readonly",
             "--revision", made["config_revision"].asString()});

  window.choose("unregister", first);
  window.close();
  resource::media(window.former(), window.chooser(), process_runner(home, &lines));
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
  // The second page comes from a fresh list after the unregister command, so it shows the effect
  // of that command.
  ASSERT_EQ(window.pages.size(), 2u);
  std::vector<Words> rows;
  for (const auto& row : window.pages[0].rows) rows.push_back(row.cells);
  // Sorted because the test does not depend on the catalogue's order; the names in the first
  // column decide, a.iso before b.iso.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<Words>{{"a.iso", a.string(), first}, {"b.iso", b.string(), second}}));
  ASSERT_EQ(window.pages[1].rows.size(), 1u);
  EXPECT_EQ(window.pages[1].rows[0].key, second);
  // An empty note means the command raised no error.
  EXPECT_EQ(window.pages[1].note, "");
  const Json::Value listed = home.data({"media-catalog", "list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_TRUE(fs::exists(a));
  // The machine holds the path itself, so removing the catalogue entry leaves its drive as it was.
  EXPECT_EQ(home.data({"show", "dos"})["config"]["media"]["cd0"]["path"], a.string());

  // A hand-edited catalogue naming one medium twice.
  const fs::path catalogue = home.base() / "local" / "orvik" / "web" / "media.json";
  // A fatal check: without this file the steps below would have nothing to edit.
  ASSERT_TRUE(fs::exists(catalogue));
  Json::Value doubled = orvik::read_json(catalogue);
  doubled.append(doubled[0]);
  orvik::save_json(catalogue, doubled);
  const std::string bytes = read_file(catalogue);
  ScriptedWindow other;
  other.close();
  try {
    resource::media(other.former(), other.chooser(), process_runner(home));
    ADD_FAILURE() << "the page opened";
  } catch (const orvik::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Media identity is missing or duplicated");
  }
  // The repeated id is found while the rows are being built, before the window is asked to show
  // anything.
  EXPECT_TRUE(other.pages.empty());
  // Refusing the catalogue must not rewrite it, so the user's edited file stays byte for byte the
  // same.
  EXPECT_EQ(read_file(catalogue), bytes);
}

}  // namespace
