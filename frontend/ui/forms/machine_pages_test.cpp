// The machine editor's pages driven through the scripted window layer
// against the built executable in a private root; the effects are read back
// by other processes and Debian tools (jq, qcowinfo, ls).
#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::machine_ui::Editor;
using orvik::native_list::Choice;
using orvik::native_list::Page;

namespace {

// The pointer aims into page.actions, so it holds only while that page is neither changed nor
// destroyed. An id the page doesn't have gives null.
const orvik::native_list::Action* find_action(const Page& page, const std::string& id) {
  for (const auto& a : page.actions) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Each test gets its own root with one machine in it. A test first queues the user's steps in
// window, then runs the editor to the end, and only afterwards reads the recorded pages, forms and
// questions and the command lines in lines.
class MachinePages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.exe().empty());
    // A disk size of 0 leaves disk0 without media, which is why the storage page can start with an
    // empty drive and offer to create a disk there.
    vm = home.data({"create", "dos", "--preset", "dos", "--disk-mib", "0"})["vm_id"].asString();
    ASSERT_FALSE(vm.empty());
  }
  // The runner writes each command into the fixture's lines through a pointer, so the editor must
  // not outlive the fixture.
  std::unique_ptr<Editor> editor() {
    return std::make_unique<Editor>(home.root(), vm, window.former(), process_runner(home, &lines), window.confirmer(),
                                    window.chooser(), window.filer(), &orvik::catalog_choices,
                                    orvik::native_request_journal::local(home.root(), vm), nullptr);
  }
  Json::Value journal() const { return orvik::read_json(home.root() / "forms" / ("gui-pending-" + vm + ".json")); }
  // Searches from the newest command backwards, so a repeated command gives its latest run. The
  // size test comes first because std::equal would otherwise read past the end of a shorter line.
  // The result points into lines and is invalid once another command is logged there.
  const Words* line_starting(const Words& prefix) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), it->begin())) return &*it;
    }
    return nullptr;
  }
  Home home;
  std::string vm;
  orvik::forms_testing::ScriptedWindow window;
  std::vector<Words> lines;
};

TEST_F(MachinePages, StoragePageOfAStoppedMachine) {
  const fs::path iso = home.base() / "disc.iso";
  write_file(iso, std::string(2048, 'x'));
  // The steps must stand in the order the page asks for them: the attach choice, the picked file,
  // the insert form, then the create choice with its form. The final close is what lets storage()
  // return.
  window.choose("attach", "cd0");
  window.pick(iso.string());
  window.submit();
  window.choose("create", "disk0");
  window.submit();
  window.close();
  editor()->storage();
  // The streamed text is evaluated only when the check fails, so element 0 is not read from an
  // empty vector.
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];

  // The first page: rows and actions of a stopped machine without media.
  const Page& first = window.pages.at(0);
  EXPECT_EQ(first.title, "Storage & devices");
  EXPECT_EQ(first.heading, "dos \xc2\xb7 " + home.root().string());
  EXPECT_EQ(first.note, "Removing a device or ejecting media keeps its files.");
  EXPECT_EQ(first.primary, "details");
  EXPECT_EQ(first.columns, (std::vector<std::string>{"Device ID", "Device type", "Bus", "Slot", "Media", "Access mode"}));
  // This is an ASSERT because the lines below index the rows; with fewer rows they would read out
  // of range.
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_EQ(first.rows[0].key, "disk0");
  EXPECT_EQ(first.rows[0].cells[4], "Empty drive");
  EXPECT_EQ(first.rows[0].cells[5], "\xe2\x80\x94");
  EXPECT_EQ(first.selected, "disk0");
  const std::vector<std::string> all = {"disk0", "cd0", "floppy0"};
  // row_keys names the rows an action can be used on. Without media, attach fits all three drives,
  // eject fits none, and create fits only the hard disk.
  EXPECT_EQ(*find_action(first, "attach")->row_keys, all);
  EXPECT_TRUE(find_action(first, "eject")->row_keys->empty());
  EXPECT_EQ(*find_action(first, "create")->row_keys, (std::vector<std::string>{"disk0"}));
  for (const char* id : {"add", "edit", "remove"}) EXPECT_TRUE(find_action(first, id)->enabled) << id;
  EXPECT_FALSE(find_action(first, "resume")->enabled);

  // The insert form and its exact command line.
  const auto* insert = window.last_form("Insert media");
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->fields[0].value, iso.string());
  EXPECT_EQ(insert->fields[2].choices, (std::vector<std::string>{"readonly", "writable"}));
  const Words* attach = line_starting({"media", "attach"});
  ASSERT_NE(attach, nullptr);
  // The length is fixed before element 13 is used. That element is the generated request id,
  // different on each run, so the comparison puts in the value found and the next check looks at
  // its length alone.
  ASSERT_EQ(attach->size(), 14u);
  EXPECT_EQ(*attach, (Words{"media", "attach", vm, "--device", "cd0", "--path", iso.string(), "--format", "raw",
                            "--readonly", "--revision", "1", "--request-id", (*attach)[13]}));
  EXPECT_EQ((*attach)[13].size(), 32u);
  // The attached path is read back with a separate command, so the check rests on what was stored
  // and not on the editor's own state.
  Json::Value shown = home.data({"show", "dos"});
  EXPECT_EQ(shown["config"]["media"]["cd0"]["path"], iso.string());

  // The disk made by the unchanged create form.
  const Words* create = line_starting({"storage", "create"});
  ASSERT_NE(create, nullptr);
  // Only the first eleven words are compared. The revision is 2 here because the attach before it
  // was sent with revision 1 and raised it by one.
  EXPECT_EQ(Words(create->begin(), create->begin() + 11),
            (Words{"storage", "create", vm, "--device", "disk0", "--disk-mib", "1024", "--format", "qcow2", "--revision",
                   "2"}));
  shown = home.data({"show", "dos"});
  // The stored disk path is relative to the machine's own directory, so that directory has to be
  // put in front before another tool can open the file.
  const fs::path disk = home.root() / "vms" / vm / shown["config"]["media"]["disk0"]["path"].asString();
  Outcome info = home.tool({"/usr/bin/qcowinfo", disk.string()});
  // 1024 MiB is 1024 * 1024 * 1024 = 1073741824 bytes.
  EXPECT_NE(info.out.find("1073741824 bytes"), std::string::npos) << info.out;
  // The last page shows the new media with the same device selected.
  const Page& last = window.pages.back();
  EXPECT_EQ(last.selected, "disk0");
  // Cuts off the machine's directory and, with the + 1, the slash after it. What remains is the
  // relative path that the Media column shows.
  EXPECT_EQ(last.rows[0].cells[4], disk.string().substr((home.root() / "vms" / vm).string().size() + 1));
  EXPECT_EQ(last.rows[1].cells[5], "Read-only");
  // Both filled drives can now be ejected, and create has no row left because disk0 is no longer
  // empty.
  EXPECT_EQ(*find_action(last, "eject")->row_keys, (std::vector<std::string>{"disk0", "cd0"}));
  EXPECT_TRUE(find_action(last, "create")->row_keys->empty());
  EXPECT_EQ(journal()["resolved"], true);
}

TEST_F(MachinePages, DiskFilesPage) {
  // The disk is made by command before the editor starts, so the page meets a file that the
  // machine already refers to.
  ASSERT_TRUE(home.data({"storage", "create", "dos", "--device", "disk0", "--disk-mib", "1", "--format", "raw",
                         "--revision", "1"}).isObject());
  const Json::Value list = home.data({"storage", "list"});
  ASSERT_EQ(list.size(), 1u);
  const std::string asset = list[0]["asset_id"].asString();
  const fs::path image = home.root() / list[0]["path"].asString();
  // Another machine's disk is not listed.
  ASSERT_TRUE(home.data({"create", "other", "--preset", "dos"}).isObject());

  window.choose("assets");
  window.choose("cleanup", asset);   // referenced: the plan, no question
  window.close();
  // Ejecting drops the machine's reference but keeps the file. That is what makes the same asset
  // free for the two cleanups that follow.
  window.choose("eject", "disk0");
  window.answer(true);
  window.choose("assets");
  window.choose("cleanup", asset);   // free: asked, "no"
  window.answer(false);
  window.choose("cleanup", asset);   // asked, "yes"
  window.answer(true);
  // Two pages are open at this point: the first close leaves the disk files, the second the
  // storage page below them.
  window.close();
  window.close();
  auto e = editor();
  e->storage();
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
  const Page* assets = window.last_page("VM disk files");
  ASSERT_NE(assets, nullptr);
  ASSERT_EQ(assets->rows.size(), 1u);
  EXPECT_EQ(assets->rows[0].key, asset);
  EXPECT_EQ(assets->primary, "inspect");
  EXPECT_EQ(assets->heading, vm + " \xc2\xb7 " + home.root().string());
  // One question comes from the eject and two from the cleanups of the free file. The cleanup of
  // the referenced file shows its plan without asking.
  ASSERT_EQ(window.questions.size(), 3u);
  EXPECT_EQ(window.questions[0], "Eject media \xe2\x80\x94 disk0\ndisks/" + image.filename().string());
  // rfind with position 0 can match only at the start, so this is a prefix test. The JSON after
  // the opening brace varies and is left out.
  EXPECT_EQ(window.questions[1].rfind("Permanently delete the selected resource? A referenced or busy resource will be rejected.\n{", 0), 0u);
  int plan_views = 0;
  // The comparison adds 1 or 0, which makes this a count of the plan views.
  for (const auto& f : window.forms) plan_views += f.title == "Review file cleanup";
  EXPECT_EQ(plan_views, 1);
  const auto* removed = window.last_form("Clean up disks");
  ASSERT_NE(removed, nullptr);
  EXPECT_NE(removed->fields[0].value.find("\"removed\""), std::string::npos);
  EXPECT_FALSE(fs::exists(image));
  const Words* deletion = line_starting({"storage", "cleanup", "--asset", asset, "--request-id"});
  ASSERT_NE(deletion, nullptr);
  EXPECT_EQ(deletion->back().size(), 32u);
}

TEST_F(MachinePages, DeviceForm) {
  window.choose("edit", "cd0");
  // The id field is read-only in an edit, so the value given for it must not reach the saved
  // device; the list below still has to contain cd0.
  window.submit({{"slot", "3"}, {"id", "ignored: read-only"}});
  window.choose("add");
  window.submit({{"kind", "cdrom"}, {"slot", "+1"}});
  // The slot "+1" is refused and the form stays open, so this second attempt answers the same
  // form.
  window.also({{"kind", "cdrom"}});
  window.close();
  editor()->storage();
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
  const auto* edit = window.last_form("Edit device");
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->fields[0].read_only);
  EXPECT_TRUE(edit->submitted);
  Json::Value devices = home.data({"device", "list", "dos"});
  // The list may come bare or inside an object under "devices"; both end up as the array to loop
  // over.
  if (devices.isObject()) devices = devices["devices"];
  bool found = false;
  for (const Json::Value& d : devices) {
    if (d["id"] == "cd0") {
      found = true;
      // The encoder writes the keys in sorted order without spaces, so one string covers the whole
      // device. It also shows that the slot typed as text was saved as a number.
      EXPECT_EQ(orvik::encode(d), R"({"bus":"ide","id":"cd0","kind":"cdrom","slot":3})");
    }
  }
  EXPECT_TRUE(found);
  const auto* add = window.last_form("Add device");
  ASSERT_NE(add, nullptr);
  // disk0 is taken, so disk1 is the first free name.
  EXPECT_EQ(add->fields[0].value, "disk1");
  EXPECT_EQ(add->fields[2].value, "ide");
  EXPECT_EQ(add->fields[3].value, "1") << "ide 0 and 3 are used";
  // There is one error for two attempts: the sign made the first one fail, and the second was
  // accepted.
  EXPECT_EQ(add->errors, (std::vector<std::string>{"Slot: Enter a whole number."}));
  EXPECT_EQ(window.pages.back().selected, "disk1") << "the page selects the saved device";
}

// Calls device_form and device_document directly with made-up documents, without a machine. No
// answers are queued, so a form is only opened and its starting values are read.
TEST(DeviceProposals, IdsAndSlots) {
  orvik::forms_testing::ScriptedWindow window;
  Home home;
  Editor e(home.base(), "vm-x", window.former(), nullptr, nullptr, nullptr, nullptr,
           [](const std::string& key) {
             return key == "storage_buses" ? std::vector<std::string>{"ide", "virtio"}
                                           : std::vector<std::string>{"disk", "cdrom"};
           },
           orvik::native_request_journal::local(home.base(), "vm-x"), nullptr);
  auto dev = [](const char* id, const char* bus, int slot) {
    return orvik::object({{"id", id}, {"kind", "disk"}, {"bus", bus}, {"slot", slot}});
  };
  std::string selected;
  // The names disk1 and disk3 leave a gap that disk2 fills. Slots count per bus: ide has 0 and 1
  // in use, so 2 is proposed although virtio already uses its own slot 2.
  e.device_form(orvik::object({{"devices", orvik::array({dev("disk1", "ide", 0), dev("disk3", "ide", 1),
                                                         dev("v", "virtio", 2)})}}),
                true, selected);
  EXPECT_EQ(window.forms.back().fields[0].value, "disk2");
  EXPECT_EQ(window.forms.back().fields[3].value, "2");
  // With no devices the numbering of names starts at disk1, but slots start at 0.
  e.device_form(orvik::object({{"devices", Json::Value(Json::arrayValue)}}), true, selected);
  EXPECT_EQ(window.forms.back().fields[0].value, "disk1");
  EXPECT_EQ(window.forms.back().fields[3].value, "0");
  selected = "s";
  // The device has no kind, so the form falls back to "disk". Its bus is missing from the
  // catalogue and is added to the choices, so that opening the form doesn't change the saved bus.
  e.device_form(orvik::object({{"devices", orvik::array({orvik::object({{"id", "s"}, {"bus", "sata"}, {"slot", 1}})})}}),
                false, selected);
  EXPECT_EQ(window.forms.back().fields[1].value, "disk");
  EXPECT_EQ(window.forms.back().fields[2].choices, (std::vector<std::string>{"ide", "virtio", "sata"}));
  EXPECT_EQ(window.forms.back().fields[2].value, "sata");
  Editor none(home.base(), "vm-x", window.former(), nullptr, nullptr, nullptr, nullptr,
              [](const std::string&) { return std::vector<std::string>{}; },
              orvik::native_request_journal::local(home.base(), "vm-x"), nullptr);
  EXPECT_STREQ(error_of([&] { none.device_form(orvik::object({}), true, selected); }).what(), "No supported storage bus");

  using orvik::machine_ui::device_document;
  // A null document stands for a new device, built from the form values alone.
  EXPECT_EQ(orvik::encode(device_document(Json::Value(), {{"id", "cd0"}, {"kind", "cdrom"}, {"bus", "ide"}, {"slot", "3"}})),
            R"({"bus":"ide","id":"cd0","kind":"cdrom","slot":3})");
  // Editing starts from the existing document: members the form doesn't know, such as "extra",
  // survive. Leading zeros are accepted, so "007" is stored as 7.
  const Json::Value existing = orvik::object({{"id", "cd0"}, {"kind", "cdrom"}, {"bus", "ide"}, {"slot", 3}, {"extra", true}});
  EXPECT_EQ(orvik::encode(device_document(existing, {{"id", "cd0"}, {"kind", "disk"}, {"bus", "virtio"}, {"slot", "007"}})),
            R"({"bus":"virtio","extra":true,"id":"cd0","kind":"disk","slot":7})");
  // The first case has a bad slot too, yet reports the id, so the id is checked first. The other
  // slots show that the whole text must be digits, without sign or trailing space. The last one is
  // 2^64, one more than an unsigned 64-bit integer can hold.
  struct Case {
    const char* id;
    const char* slot;
    const char* message;
  } cases[] = {{"cd1", "x", "A device ID cannot be changed after creation."},
               {"cd0", "", "Expected a non-negative integer"},
               {"cd0", "-1", "Expected a non-negative integer"},
               {"cd0", "1 ", "Expected a non-negative integer"},
               {"cd0", "18446744073709551616", "Integer is out of range"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(error_of([&] { device_document(existing, {{"id", c.id}, {"kind", "k"}, {"bus", "b"}, {"slot", c.slot}}); }).what(),
                 c.message);
  }
  // A stored id that is the number 7 doesn't equal the text "7", so even an unchanged-looking id
  // is refused here.
  Json::Value numeric = existing;
  numeric["id"] = 7;
  EXPECT_EQ(error_of([&] { device_document(numeric, {{"id", "7"}, {"slot", "1"}}); }).code, "INVALID_ARGUMENT");
}

}  // namespace
