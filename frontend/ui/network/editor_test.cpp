// The network editor against the command line linked into this test program
// on a private data root, with scripted windows; every change is read back
// by the built executable in a second process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "frontend/cli/router.h"
#include "frontend/node/resources.h"
#include "frontend/platform/command_line.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/text/text.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::object;
using orvik::forms_testing::ScriptedWindow;
using orvik::network_ui::Editor;

namespace {

// The bytes are the UTF-8 form of U+00B7, the middle dot, with a space on each side. The machine
// page's heading joins its parts with it, as in "a · <root> · Stopped".
const std::string kDot = " \xc2\xb7 ";

// The ids come back in page order, so the comparisons in the tests fix the order of the actions as
// well as the set. With enabled_only false, disabled actions are listed too.
std::vector<std::string> ids_of(const orvik::native_list::Page& page, bool enabled_only) {
  std::vector<std::string> ids;
  for (const auto& a : page.actions) {
    if (!enabled_only || a.enabled) ids.push_back(a.id);
  }
  return ids;
}

// The pointer leads into the page's own actions and is good only as long as that page lives. A
// missing id gives null, and the tests use the result directly, so they ask just for ids that the
// page must carry.
const orvik::native_list::Action* action_of(const orvik::native_list::Page& page, const std::string& id) {
  for (const auto& a : page.actions) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Each test gets a new fixture, and so its own data root, machine and window script. A test queues
// the window's answers first and then calls open(), which works through them; what was shown stays
// in window.pages, window.forms and window.questions. The editor's runner holds a pointer to the
// fixture, so an editor must not outlive it.
class NetworkEditor : public ::testing::Test {
 protected:
  // Runs before each test body. If the machine can't be created, the fatal assertion makes
  // GoogleTest skip the body. Tests address the machine by its name "a" in their own commands,
  // while the editor is given its vm_id.
  void SetUp() override {
    orvik::set_command_line_runner(&orvik::run_cli);
    vm = home.data({"create", "a", "--preset", "dos", "--disk-mib", "0"})["vm_id"].asString();
    ASSERT_FALSE(vm.empty());
  }

  orvik::native_list::Run runner() {
    return [this](std::vector<std::string> argv) {
      // The line is recorded before the command runs, so a command that ends in an exception is
      // counted as well. In that case patch and after are not reached.
      lines.push_back(argv);
      if (before) before(argv);
      Json::Value result = orvik::call(root, argv);
      // patch changes just the answer the editor sees; the data on disk stays as the command left
      // it. The hooks are looked up at each call, so a test may set one after the editor was made.
      if (patch) patch(argv, result);
      if (after) after(argv);
      return result;
    };
  }
  // Every call builds a new Editor on the same root and the same journal, so a request left
  // pending by an earlier editor is met again by the next one. An empty machine opens the network
  // registry instead of a machine's adapter page.
  std::unique_ptr<Editor> editor(const std::string& machine) {
    return std::make_unique<Editor>(root, machine, window.former(), runner(), window.confirmer(), window.chooser(),
                                    orvik::native_request_journal::local(root, "network"));
  }
  // Reads the cards afresh through the fixture's own command and not through the editor's runner,
  // so these reads don't appear in lines. Index 0 is the card the machine was created with; cards
  // added by a test follow it.
  Json::Value nics() { return home.data({"network", "show", "a"})["interfaces"]; }
  // The lines whose first three words are these.
  std::size_t count(const Words& start) const {
    return std::count_if(lines.begin(), lines.end(), [&](const Words& l) {
      // The size is tested first because std::equal reads start.size() words from l; a shorter
      // line would be read past its end.
      return l.size() >= start.size() && std::equal(start.begin(), start.end(), l.begin());
    });
  }
  // Creates a network outside the editor and returns its id. The tests pass 1 as the revision of a
  // network made this way.
  std::string network(const std::string& name, const std::string& type) {
    const fs::path file = home.base() / ("net-" + name + ".json");
    write_file(file, orvik::encode(object({{"name", name}, {"type", type}})));
    return home.data({"network", "create", "--file", file.string()})["network_id"].asString();
  }
  // The journal record's path. The "network" in the file name is the name that editor() hands to
  // the journal, so the two must change together.
  fs::path pending_file() const { return root / "forms" / "gui-pending-network.json"; }

  Home home;
  // The initializer calls home, and members are initialized in declaration order, so home has to
  // stay above root.
  fs::path root = home.root();
  std::string vm;
  ScriptedWindow window;
  std::vector<Words> lines;
  std::function<void(const Words&)> before;
  std::function<void(const Words&, Json::Value&)> patch;
  std::function<void(const Words&)> after;
};

TEST_F(NetworkEditor, MachinePageOfAStoppedAndARunningMachine) {
  // The script needs an answer for every page that open() shows; here the single page is closed at
  // once.
  window.close();
  editor(vm)->open();
  ASSERT_EQ(window.pages.size(), 1u);
  const auto& page = window.pages[0];
  const Json::Value nic = nics()[0];
  EXPECT_EQ(page.title, "Network adapters");
  EXPECT_EQ(page.heading, "a" + kDot + root.string() + kDot + "Stopped");
  EXPECT_EQ(page.columns, (Words{"Slot", "Network mode", "Networks", "Enabled", "Virtual cable", "Current state"}));
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].key, nic["id"].asString());
  EXPECT_EQ(page.rows[0].cells, (Words{"3", "NAT", "10.0.2.0/24", "Off", "Disconnected",
                                       Editor::state_text(nic["effective"])}));
  EXPECT_EQ(ids_of(page, true), (Words{"network_nic_add", "network_nic_update", "network_nic_remove", "network_connect",
                                       "network_disconnect", "network_forward_list", "network_details",
                                       "network_registry", "refresh"}));
  // The optional holds an empty list and is not unset: the action is enabled on the page but
  // applies to no row, since the only card is switched off.
  EXPECT_EQ(action_of(page, "network_connect")->row_keys, std::optional<Words>(Words{}));
  EXPECT_EQ(page.primary, "network_nic_update");
  EXPECT_EQ(page.selected, nic["id"].asString());
  EXPECT_TRUE(page.note.empty());

  // The same machine reported running, with its card enabled.
  patch = [](const Words& argv, Json::Value& result) {
    // Two commands are altered: "show <machine>" has the word first and gets the running state,
    // while "network show <machine>" has it second and gets the enabled card. The real machine
    // stays stopped.
    if (argv[0] == "show") result["runtime"]["state"] = "running";
    if (argv.size() > 1 && argv[1] == "show") result["interfaces"][0]["enabled"] = true;
  };
  window.close();
  editor(vm)->open();
  // window.pages keeps the pages of both editors, so the second editor's page is the last one and
  // not index 0.
  const auto& running = window.pages.back();
  const std::string stop = "Stop the virtual machine to edit its network configuration.";
  EXPECT_EQ(running.note, stop);
  EXPECT_EQ(ids_of(running, true), (Words{"network_connect", "network_disconnect", "network_forward_list",
                                          "network_details", "network_registry", "refresh"}));
  for (const char* id : {"network_nic_add", "network_nic_update", "network_nic_remove"}) {
    EXPECT_EQ(action_of(running, id)->reason, stop);
  }
  // With the machine running and the card enabled but its cable disconnected, connect now applies
  // to that row and disconnect still applies to none.
  EXPECT_EQ(action_of(running, "network_connect")->row_keys, std::optional<Words>(Words{nic["id"].asString()}));
  EXPECT_EQ(action_of(running, "network_disconnect")->row_keys, std::optional<Words>(Words{}));
  // Editing is disabled here, so the primary action moves from the update to the details.
  EXPECT_EQ(running.primary, "network_details");
  EXPECT_TRUE(window.script_errors.empty());
}

// One open() runs through nested windows: the mode form, the network chooser, the create form
// opened from that chooser, the chooser again, the adapter form and at last the machine page. The
// queued answers must follow exactly that order. A second editor then edits and removes the card
// that the first one added.
TEST_F(NetworkEditor, AddEditAndRemoveAnAdapter) {
  std::string created;
  std::string added;
  window.choose("network_nic_add");
  window.submit({{"mode", "shared-nat"}});  // the mode chooser
  window.choose("create");                  // the network chooser
  window.submit({{"name", "lab"}});         // the registry's create form, type fixed
  // The new network's id is not known while the script is written, so a callback reads it from the
  // page when it is shown. The chooser comes back with the created network selected, and the
  // answer picks that row.
  window.decide([&](const orvik::native_list::Page& p) {
    created = p.selected;
    return orvik::native_list::Choice{"select", p.selected};
  });
  window.submit({});  // the adapter form with its defaults
  // Back on the machine page the new card is the selected row. The empty optional closes the page,
  // as window.close() does.
  window.decide([&](const orvik::native_list::Page& p) {
    added = p.selected;
    return std::optional<orvik::native_list::Choice>();
  });
  auto e = editor(vm);
  e->open();
  EXPECT_TRUE(window.script_errors.empty());
  const Json::Value listed = home.data({"network", "list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["type"], "shared-nat");
  EXPECT_EQ(created, listed[0]["network_id"].asString());
  Json::Value cards = nics();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1]["network_id"], listed[0]["network_id"]);
  EXPECT_EQ(cards[1]["mode"], "shared-nat");
  EXPECT_EQ(added, cards[1]["id"].asString());
  const auto* form = window.last_form("Add adapter");
  ASSERT_NE(form, nullptr);
  // The form was submitted with no values, so these are its defaults: the card starts switched
  // off, and the first choice of the fifth field is automatic.
  EXPECT_EQ(form->fields[1].value, "rtl8139");
  EXPECT_EQ(form->fields[3].value, "off");
  EXPECT_EQ(form->fields[4].choice_labels[0], "Automatic");
  EXPECT_EQ(form->fields.back().key, "network_id");
  const auto* chooser = window.last_page("Networks");
  ASSERT_NE(chooser, nullptr);
  // Opened as a chooser, the network page offers just selecting, creating and refreshing, without
  // the registry's other actions.
  EXPECT_EQ(ids_of(*chooser, false), (Words{"select", "create", "refresh"}));
  ASSERT_EQ(count({"network", "nic", "add"}), 1u);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), Words{}) == lines.end(), true);
  for (const Words& l : lines) {
    if (l.size() < 3 || l[1] != "nic") continue;
    // The line is compared by position: words 0 to 7 carry the machine and both expected
    // revisions, word 8 is --file, word 9 its path, and word 10 --request-id. Path and request id
    // differ from run to run, so they aren't compared.
    EXPECT_EQ(Words(l.begin(), l.begin() + 8),
              (Words{"network", "nic", "add", vm, "--revision", "1", "--network-revision", "1"}));
    EXPECT_EQ(l[8], "--file");
    EXPECT_EQ(l[10], "--request-id");
  }
  // A finished change leaves its record on disk marked as resolved; a record that is not resolved
  // would block the next editor.
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], true);

  // Edit the new card's model; then remove it, the first question declined.
  const std::string id = cards[1]["id"].asString();
  // Editing passes through the same steps as adding: the mode form is kept as it is, the network
  // is chosen again, and then the adapter form changes the model.
  window.choose("network_nic_update", id);
  window.submit({});
  window.choose("select", created);
  window.submit({{"model", "virtio-net-pci"}});
  window.choose("network_nic_remove", id);
  // The answers are used up in order. After the no, the machine page is shown again, so the
  // removal has to be chosen a second time before the yes.
  window.answer(false);
  window.choose("network_nic_remove", id);
  window.answer(true);
  window.close();
  // Drops the first editor's commands, so that the counts below cover just the edit and the
  // removal.
  lines.clear();
  editor(vm)->open();
  EXPECT_TRUE(window.script_errors.empty());
  // Two questions against one remove command below show that the declined one sent nothing. The
  // bytes e2 80 94 are an em dash in UTF-8.
  EXPECT_EQ(window.questions, (Words{"Remove device \xe2\x80\x94 " + id + "?", "Remove device \xe2\x80\x94 " + id + "?"}));
  EXPECT_EQ(count({"network", "nic", "update"}), 1u);
  EXPECT_EQ(count({"network", "nic", "remove"}), 1u);
  // The field that offers "Automatic" when a card is added can't be changed when it is edited.
  EXPECT_EQ(window.last_form("Edit adapter")->fields[4].read_only, true);
  cards = nics();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_NE(cards[0]["id"].asString(), id);
  // The directory remains, but the documents written for the add, the update and the removal are
  // gone from it.
  EXPECT_TRUE(fs::is_empty(root / "network-ui"));
}

TEST_F(NetworkEditor, ForwardsAndTheLanQuestion) {
  const std::string nic = nics()[0]["id"].asString();
  window.choose("network_forward_list", nic);
  window.choose("network_forward_add");
  window.submit({{"name", "web"}, {"host_port", "18080"}, {"guest_port", "80"}});
  window.choose("network_forward_add");
  const orvik::native_list::Values lan = {
      {"name", "lan"}, {"address", "192.168.77.5"}, {"host_port", "18081"}, {"guest_port", "81"}};
  window.submit(lan);
  // Queues a second submission of the same open form. The first is stopped by the no, and the
  // second goes on to the command after the yes, which refuses it.
  window.also(lan);
  window.answer(false);
  window.answer(true);
  window.close();  // forwards page
  window.close();  // machine page
  editor(vm)->open();
  EXPECT_TRUE(window.script_errors.empty());
  // The question spells out the whole path, from the host's address and port to the machine, card,
  // slot and guest address, so that the user sees what would become reachable from the LAN. Both
  // submissions must ask it in the same words.
  const std::string question = orvik::ui::text("network_lan_confirm") + "\ntcp 192.168.77.5:18081 \xe2\x86\x92 " + vm +
                               " / " + nic + " / Slot 3 / 10.0.2.15:81";
  EXPECT_EQ(window.questions, (Words{question, question}));
  const auto* form = window.last_form("Port forwarding");
  ASSERT_NE(form, nullptr);
  // The form collects one error for each failed submission: first the declined question, then the
  // refusal by the command.
  ASSERT_EQ(form->errors.size(), 2u);
  EXPECT_EQ(form->errors[0], "Cancel");
  EXPECT_EQ(form->errors[1], "A LAN forward requires an exact host_adapter_id");  // the command's own rule
  // Three submissions were made but two commands sent, since a declined LAN question ends before
  // the command line is run.
  EXPECT_EQ(count({"network", "forward", "add"}), 2u);  // the local rule, then the LAN one with --allow-lan
  std::size_t with_lan = 0;
  for (const Words& l : lines) with_lan += std::count(l.begin(), l.end(), "--allow-lan");
  EXPECT_EQ(with_lan, 1u);
  Json::Value rules = home.data({"network", "forward", "list", "a", "--nic", nic});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["host_address"], "127.0.0.1");
  EXPECT_EQ(rules[0]["host_port"], 18080);
  const auto* page = window.last_page("Port forwarding");
  EXPECT_EQ(page->columns, (Words{"Name", "Protocol", "Host IPv4 address", "Guest port", "Status"}));
  // The script gave only a name and two ports, so tcp, the loopback address and "On" come from the
  // form's defaults. Address and port share one cell, for the host as well as for the guest.
  EXPECT_EQ(page->rows[0].cells, (Words{"web", "tcp", "127.0.0.1:18080", "10.0.2.15:80", "On"}));
  EXPECT_EQ(page->primary, "network_forward_update");

  // Remove the rule after a yes.
  const std::string rule = rules[0]["rule_id"].asString();
  window.choose("network_forward_list", nic);
  window.choose("network_forward_remove", rule);
  window.answer(true);
  window.close();
  window.close();
  editor(vm)->open();
  EXPECT_EQ(window.questions.back(), "Remove device \xe2\x80\x94 " + rule + "?");
  EXPECT_EQ(home.data({"network", "forward", "list", "a", "--nic", nic}).size(), 0u);
}

// An adapter on an internal network can't forward ports. Its forwards page still opens, but it
// explains why and disables the three changing actions.
TEST_F(NetworkEditor, InternalAdapterLocksItsForwards) {
  const std::string net = network("iso", "internal");
  Json::Value doc = object({{"mode", "internal"}, {"model", "e1000"}, {"enabled", true},
                            {"link_state", "disconnected"}, {"network_id", net}});
  orvik_forms_test::write_file(home.base() / "nic.json", orvik::encode(doc));
  // Revision 1 is the machine's configuration before any change and network revision 1 that of the
  // new network. The card lands behind the original one, at index 1.
  home.data({"network", "nic", "add", "a", "--revision", "1", "--network-revision", "1", "--file",
             (home.base() / "nic.json").string()});
  const std::string nic = nics()[1]["id"].asString();
  window.choose("network_forward_list", nic);
  window.close();
  window.close();
  editor(vm)->open();
  const auto* page = window.last_page("Port forwarding");
  ASSERT_NE(page, nullptr);
  const std::string nat_only = "Port forwarding is available for independent NAT and shared NAT networks.";
  EXPECT_EQ(page->note, nat_only);
  for (const char* id : {"network_forward_add", "network_forward_update", "network_forward_remove"}) {
    EXPECT_FALSE(action_of(*page, id)->enabled);
    EXPECT_EQ(action_of(*page, id)->reason, nat_only);
  }
  EXPECT_EQ(page->primary, "details");
  // A card on a registered network shows the network's name in this cell, where an independent NAT
  // card shows its subnet.
  EXPECT_EQ(window.pages[0].rows[1].cells[2], "iso");
}

TEST_F(NetworkEditor, RegistryCreateUpdateDelete) {
  window.choose("network_create");
  // Creating takes two forms: the first asks for the type, and the second has the fields that fit
  // this type. Two creations therefore give forms 0 to 3, which the checks below address by index.
  window.submit({{"type", "internal"}});
  window.submit({{"name", "iso"}});
  window.choose("network_create");
  window.submit({{"type", "bridged"}});
  window.submit({{"name", "br"}});
  std::string iso;
  std::string br;
  // Both ids are taken from the page once it is shown. The test counts on iso being the first row
  // and br the second.
  window.decide([&](const orvik::native_list::Page& p) {
    iso = p.rows[0].key;
    br = p.rows[1].key;
    return orvik::native_list::Choice{"network_update", iso};
  });
  window.submit({{"name", "iso2"}});
  // A callback is needed here because br is still empty while the script is being written. It is
  // read through the reference later, after the callback above has filled it.
  window.decide([&](const orvik::native_list::Page&) { return orvik::native_list::Choice{"network_delete", br}; });
  window.answer(true);
  window.close();
  editor("")->open();
  EXPECT_TRUE(window.script_errors.empty());
  const auto& first = window.pages[0];
  EXPECT_EQ(first.title, "Networks");
  EXPECT_EQ(first.heading, root.string());
  EXPECT_EQ(first.columns, (Words{"Name", "Network mode", "IPv4", "ID"}));
  EXPECT_EQ(ids_of(first, false),
            (Words{"network_create", "network_inspect", "network_update", "network_delete", "network_prepare_host",
                   "network_remove_host", "network_reconcile", "network_adapters", "refresh"}));
  EXPECT_EQ(first.primary, "network_inspect");
  // The recorded form holds the value offered and not the one submitted, so this is the default
  // type although "internal" was chosen.
  EXPECT_EQ(window.forms[0].fields[0].value, "shared-nat");
  Words keys;
  for (const auto& f : window.forms[1].fields) keys.push_back(f.key);
  // An internal network can have an address range, DHCP bounds and DNS; the bridged form checked
  // below asks for a name and type alone.
  EXPECT_EQ(keys, (Words{"name", "type", "cidr", "dhcp_start", "dhcp_end", "dns"}));
  keys.clear();
  for (const auto& f : window.forms[3].fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (Words{"name", "type"}));
  EXPECT_EQ(window.questions, (Words{"Delete instance \xe2\x80\x94 br?"}));
  const Json::Value listed = home.data({"network", "list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "iso2");
  EXPECT_EQ(listed[0]["type"], "internal");
  // The network was created with revision 1, and the rename raised it by one.
  EXPECT_EQ(listed[0]["revision"], 2);
}

TEST_F(NetworkEditor, RegistryRepairsAndShowsRefusals) {
  const std::string net = network("lab", "shared-nat");
  // A repair first runs the command for a plan, shows this plan, asks, and then runs the command
  // again with the plan's id. That makes two forms and two commands for one yes.
  window.choose("network_reconcile", net);
  window.answer(true);
  window.choose("network_remove_host", net);
  window.close();
  editor("")->open();
  EXPECT_TRUE(window.script_errors.empty());
  EXPECT_EQ(window.questions, (Words{"Repair network \xe2\x80\x94 lab?"}));
  std::size_t repairs = 0;
  for (const auto& f : window.forms) repairs += f.title == "Repair network";
  EXPECT_EQ(repairs, 2u);  // the preview, then the outcome
  ASSERT_EQ(count({"network", "reconcile", net}), 2u);
  // Three more commands follow the executed repair, so it is the fourth from the end. If the page
  // issues more or fewer commands after a repair, this index has to move with it.
  const Words& executed = lines[lines.size() - 4];
  EXPECT_EQ(Words(executed.begin(), executed.begin() + 6), (Words{"network", "reconcile", net, "--revision", "1", "--plan-id"}));
  // Removing a bridge authorization is refused by this build's command: the
  // page shows its message.
  const Json::Value refused = home.envelope({"network", "host", "remove", "--network", net, "--plan"});
  ASSERT_FALSE(refused["ok"].asBool());
  EXPECT_EQ(window.pages.back().note, refused["error"]["message"].asString());
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], true);
}

TEST_F(NetworkEditor, BridgePlansAreShownAndAskedBeforeTheyRun) {
  // The host side answers through a table here: plans, then the execution.
  std::vector<Words> sent;
  // The runner below captures plan by reference, so changing backend_executable between the two
  // passes changes what later plan commands return.
  Json::Value plan = object({{"plan_id", "plan-1"}, {"backend_executable", false}});
  auto run = [&](std::vector<std::string> argv) -> Json::Value {
    sent.push_back(argv);
    if (argv[1] == "list") return orvik::array({object({{"network_id", "net-1"}, {"name", "br"}, {"type", "bridged"}, {"revision", 3}})});
    if (argv[1] == "adapters") return orvik::array({object({{"adapter_id", "eth0"}, {"kind", "ethernet"}})});
    // A planning command ends in --plan and gets the plan. The execution ends in its request id
    // instead, so it falls through to the last line.
    if (argv.back() == "--plan") return plan;
    return object({{"done", true}});
  };
  Editor e(root, "", window.former(), run, window.confirmer(), window.chooser(),
           orvik::native_request_journal::local(root, "network"));
  window.submit({});  // the adapter chooser
  // registry_action is called directly, with a list read just before. The plan can't be executed
  // by the backend, so it is only shown: no question is asked.
  e.registry_action("network_prepare_host", "net-1", run({"network", "list"}), "");
  EXPECT_TRUE(window.questions.empty());
  EXPECT_EQ(window.forms.back().title, "Prepare bridge");
  plan["backend_executable"] = true;
  window.submit({});
  window.answer(true);
  e.registry_action("network_prepare_host", "net-1", run({"network", "list"}), "");
  EXPECT_EQ(window.questions, (Words{"Prepare bridge \xe2\x80\x94 br?"}));
  ASSERT_GE(sent.size(), 2u);
  const Words& executed = sent.back();
  // After a yes the execution names the plan by its id and doesn't repeat mode, network or
  // adapter. It is the last command sent, which is why sent.back() finds it.
  EXPECT_EQ(Words(executed.begin(), executed.begin() + 6),
            (Words{"network", "host", "prepare", "--plan-id", "plan-1", "--request-id"}));
  Words planned;
  for (const Words& l : sent) {
    // The length is checked before l[2] is read, since "network list" has just two words. The last
    // match wins, so the planned line is that of the second pass.
    if (l.size() > 3 && l[2] == "prepare" && l.back() == "--plan") planned = l;
  }
  EXPECT_EQ(planned, (Words{"network", "host", "prepare", "--mode", "bridged", "--network", "net-1", "--adapter", "eth0",
                            "--network-revision", "3", "--plan"}));
}

// Runs `body` in a child process whose runner ends the process right after
// the real command returned; the child's exit status.
int killed_after_command(const std::function<void(Editor&)>& body, const fs::path& root, ScriptedWindow& window) {
  // The child works on a copy of the memory, so what it does to the editor, the window or captured
  // variables is lost to the parent. What remains is what it wrote to disk, just as after a real
  // crash.
  const pid_t pid = fork();
  if (pid == 0) {
    auto run = [root](std::vector<std::string> argv) {
      Json::Value result = orvik::call(root, argv);
      // The command has done its work and its result is known, but the editor hasn't received it,
      // so the journal record stays unresolved. Other commands return normally. _exit ends the
      // child without running the destructors of the copied fixture.
      if (argv.size() > 1 && argv[0] == "network" && argv[1] == "create") _exit(42);
      return result;
    };
    Editor e(root, "", window.former(), run, window.confirmer(), window.chooser(),
             orvik::native_request_journal::local(root, "network"));
    // No exception may leave the child's branch, or a second copy of the test run would carry on.
    // Ending without a network create gives status 1, which the callers tell apart from 42.
    try {
      body(e);
    } catch (...) {
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit; a child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both halves start with a create whose answer was lost. First a new editor finds the pending
// record and resumes it from its page; then the same change is submitted again under the same id.
// In both cases the stored outcome is looked up and no second network is made.
TEST_F(NetworkEditor, LostOutcomeIsLookedUpNeverRepeated) {
  const Json::Value document = object({{"name", "lab"}, {"type", "shared-nat"}});
  std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(killed_after_command([&](Editor& e) { e.mutate({"network", "create"}, document, id); }, root, window), 42);
  Json::Value record = orvik::read_json(pending_file());
  EXPECT_EQ(record["resolved"], false);
  EXPECT_EQ(record["request_id"], id);

  // A new editor shows the guard; resume shows the recorded outcome.
  window.choose("resume");
  window.close();
  editor(vm)->open();
  EXPECT_TRUE(window.script_errors.empty());
  const auto& guarded = window.pages[0];
  EXPECT_EQ(guarded.note, "Check original request " + id);
  // While the outcome is unknown, just the reading actions and resume are enabled. Connecting and
  // disconnecting are held back along with the edits.
  EXPECT_EQ(ids_of(guarded, true), (Words{"network_forward_list", "network_details", "network_registry", "refresh",
                                          "resume"}));
  EXPECT_EQ(action_of(guarded, "network_nic_add")->reason, "Check original request " + id);
  const Json::Value shown = home.data({"request", "show", id})["result"]["data"];
  const auto* outcome = window.last_form("Original request");
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->fields.size(), shown.size());
  for (const auto& f : outcome->fields) {
    // String values are shown as they are; other values, such as objects and numbers, as encoded
    // JSON. The key is printed if a field differs.
    EXPECT_EQ(f.value, shown[f.key].isString() ? shown[f.key].asString() : orvik::encode(shown[f.key])) << f.key;
  }
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], true);
  EXPECT_TRUE(window.pages[1].note.empty());
  // The document is kept while the outcome is open and removed once it is settled.
  EXPECT_FALSE(fs::exists(root / "network-ui" / (id + ".json")));

  // The same form submitted again after another lost answer: the first
  // outcome, and no second command.
  std::string again = "1123456789abcdef0123456789abcdef";
  const Json::Value other = object({{"name", "lab2"}, {"type", "shared-nat"}});
  ASSERT_EQ(killed_after_command([&](Editor& e) { e.mutate({"network", "create"}, other, again); }, root, window), 42);
  lines.clear();
  auto e = editor(vm);
  // Id, arguments and document all match the pending record, so this counts as the same request
  // and its recorded result is returned.
  const Json::Value first = e->mutate({"network", "create"}, other, again);
  EXPECT_EQ(first["name"], "lab2");
  // The whole list is compared: one lookup and nothing else, so no create was sent.
  EXPECT_EQ(lines, (std::vector<Words>{{"request", "show", "1123456789abcdef0123456789abcdef"}}));
  EXPECT_EQ(again, "1123456789abcdef0123456789abcdef");
  EXPECT_EQ(home.data({"network", "list"}).size(), 2u);
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], true);
}

// The counterpart of the lost outcome: the journal holds a request that the command line doesn't
// know. Resuming may send it then, under its first id, because nothing was done under this id
// before.
TEST_F(NetworkEditor, RequestThatNeverRanIsSentAgainUnderItsId) {
  // An editor that died after journalling, before its command ran.
  const std::string id = "7123456789abcdef0123456789abcdef";
  const Json::Value document = object({{"name", "late"}, {"type", "internal"}});
  Json::Value arguments(Json::arrayValue);
  arguments.append("network");
  arguments.append("create");
  // The signature is the encoded arguments and document, which is enough to send the request
  // again: the test writes no document file next to the record.
  orvik::native_request_journal::local(root, "network")
      .begin(object({{"request_id", id}, {"signature", orvik::encode(object({{"arguments", arguments},
                                                                             {"document", document}}))}}));
  window.choose("resume");
  window.close();
  editor("")->open();
  // The submitted document has no such key, so the form shows the command's answer and not the
  // request.
  EXPECT_EQ(window.last_form("Original request")->fields[0].key, "ipv4");
  const Json::Value listed = home.data({"network", "list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "late");
  EXPECT_EQ(home.data({"request", "show", id})["state"], "completed");
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], true);
  // A journalled line that is not a network change is never sent.
  const std::string other = "8123456789abcdef0123456789abcdef";
  // The earlier record is resolved by now, so a new one can take its place. Its arguments would
  // delete the machine if they were sent.
  orvik::native_request_journal::local(root, "network")
      .begin(object({{"request_id", other}, {"signature", orvik::encode(object({{"arguments", orvik::array({"delete", "a"})},
                                                                                {"document", Json::Value()}}))}}));
  EXPECT_EQ(error_of([&] { editor(vm)->original_request(); }).code, "OUTCOME_UNKNOWN");
  EXPECT_TRUE(home.data({"show", "a"}).isObject());
  // Refusing to send is not an outcome, so the record stays pending.
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], false);
}

TEST_F(NetworkEditor, JournalRulesOverTheRealCommand) {
  auto e = editor(vm);
  // A command line without its request identity.
  EXPECT_STREQ(error_of([&] { e->command_mutation({"network", "delete", "x", "--request-id"}); }).what(),
               "Missing network request identity");
  // A refused command resolves the record and renews the id.
  std::string id = "2123456789abcdef0123456789abcdef";
  // A refusal is a definite answer, so the record is closed. The id is passed by reference and
  // replaced, so that a corrected submission counts as a new request.
  orvik::Error refused = error_of([&] { e->mutate({"network", "create"}, object({{"name", ""}}), id); });
  EXPECT_FALSE(refused.code.empty());
  EXPECT_NE(id, "2123456789abcdef0123456789abcdef");
  EXPECT_EQ(orvik::read_json(pending_file())["resolved"], true);
  // A pending request that has meanwhile completed: another change is refused
  // once, then runs under a fresh id.
  const std::string done = "3123456789abcdef0123456789abcdef";
  orvik_forms_test::write_file(home.base() / "n.json", orvik::encode(object({{"name", "x1"}, {"type", "internal"}})));
  home.data({"network", "create", "--file", (home.base() / "n.json").string(), "--request-id", done});
  // The signature "s" matches no real change, so the next mutate() sees a different request that
  // is pending in the journal although its command has completed.
  orvik::native_request_journal::local(root, "network").begin(object({{"request_id", done}, {"signature", "s"}}));
  std::string next = "4123456789abcdef0123456789abcdef";
  // The error comes from the check of the older request, before this document is sent. That it
  // lacks a type plays no part here.
  orvik::Error refresh = error_of([&] { e->mutate({"network", "create"}, object({{"name", "x2"}}), next); });
  EXPECT_EQ(refresh.code, "INVALID_STATE");
  EXPECT_STREQ(refresh.what(), "The previous request has finished. Refresh before making another change.");
  EXPECT_NE(next, "4123456789abcdef0123456789abcdef");
  EXPECT_EQ(e->mutate({"network", "create"}, object({{"name", "x2"}, {"type", "internal"}}), next)["name"], "x2");
  EXPECT_EQ(home.data({"network", "list"}).size(), 2u);
  // Only the editor's own ids name a document file.
  EXPECT_EQ(error_of([&] { e->submit_document({"network", "create"}, object({{"name", "y"}}), "../x"); }).code,
            "INVALID_ARGUMENT");
}

TEST_F(NetworkEditor, DesiredDocumentIsOwnerOnlyAndRemoved) {
  unsigned file_mode = 0;
  unsigned dir_mode = 0;
  std::string name;
  // The hook runs just before the command, while the document exists; after the change it is gone,
  // so its modes can't be read later. Both modes start at 0, and a failed stat therefore shows up
  // as a mismatch.
  before = [&](const Words& argv) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] != "--file") continue;
      struct stat st {};
      // The mask keeps the permission bits and the set-id and sticky bits and drops the file type,
      // so a plain owner-only file gives exactly 0600.
      if (stat(argv[i + 1].c_str(), &st) == 0) file_mode = st.st_mode & 07777;
      if (stat(fs::path(argv[i + 1]).parent_path().c_str(), &st) == 0) dir_mode = st.st_mode & 07777;
      name = fs::path(argv[i + 1]).filename().string();
    }
  };
  auto e = editor(vm);
  std::string id = "5123456789abcdef0123456789abcdef";
  e->mutate({"network", "create"}, object({{"name", "ok"}, {"type", "internal"}}), id);
  EXPECT_EQ(file_mode, 0600u);
  EXPECT_EQ(dir_mode, 0700u);
  EXPECT_EQ(name, "5123456789abcdef0123456789abcdef.json");
  EXPECT_TRUE(fs::is_empty(root / "network-ui"));
  std::string failing = "6123456789abcdef0123456789abcdef";
  // The command refuses this document, and the file must be removed on that path too.
  EXPECT_FALSE(error_of([&] { e->mutate({"network", "create"}, object({{"bad", 1}}), failing); }).code.empty());
  EXPECT_TRUE(fs::is_empty(root / "network-ui"));
}

TEST_F(NetworkEditor, DamagedJournalIsPreserved) {
  fs::create_directories(root / "forms");
  // This is valid JSON but lacks the members of a request record. The editor must stop instead of
  // overwriting it, because it might stand for a change whose outcome is unknown.
  write_file(pending_file(), "{\"schema_version\":1}\n");
  window.close();
  orvik::Error e = error_of([&] { editor(vm)->open(); });
  EXPECT_EQ(e.code, "INVALID_STATE");
  EXPECT_STREQ(e.what(), "Native request record is invalid; preserve it for diagnosis");
  // The content is compared byte for byte, so rewriting it in another format would fail as well.
  EXPECT_EQ(read_file(pending_file()), "{\"schema_version\":1}\n");
}

// ---- The node network pages over scripted readers ----

TEST_F(NetworkEditor, NodePagesProduceTheChangeDocuments) {
  const std::string net = network("lab", "shared-nat");
  write_file(home.base() / "nic.json",
             orvik::encode(object({{"mode", "shared-nat"}, {"model", "e1000"}, {"enabled", true},
                                   {"link_state", "connected"}, {"network_id", net}})));
  home.data({"network", "nic", "add", "a", "--revision", "1", "--network-revision", "1", "--file",
             (home.base() / "nic.json").string()});
  const std::string nic = nics()[1]["id"].asString();
  write_file(home.base() / "rule.json",
             orvik::encode(object({{"name", "web"}, {"protocol", "tcp"}, {"host_address", "127.0.0.1"},
                                   {"host_port", 18090}, {"guest_port", 80}, {"enabled", true}})));
  // Adding the card raised the machine's revision from 1 to 2, which this command has to name.
  home.data({"network", "forward", "add", "a", "--nic", nic, "--revision", "2", "--file",
             (home.base() / "rule.json").string()});
  const std::string rule = home.data({"network", "forward", "list", "a", "--nic", nic})[0]["rule_id"].asString();

  // Read after the card and the rule were added, so the machine and the projection built from it
  // have the same revision. The node pages refuse to edit when the two differ.
  Json::Value machine = home.data({"show", "a"});
  orvik::Store store(root, false);
  const Json::Value target = object({{"schema", "orvik-vm-target/1"},
                                     {"ref", "node-fedcba9876543210fedcba9876543210/" + vm},
                                     {"node_id", "node-fedcba9876543210fedcba9876543210"},
                                     {"root_id", store.record["root_id"]},
                                     {"vm_id", vm},
                                     {"placement_revision", 1}});
  const Json::Value projection = orvik::node_vm_local_resources(store, machine["config"], target);
  std::vector<std::pair<std::string, Json::Value>> sent;
  // Changes are recorded and not applied. The machine therefore stays the same through all six,
  // and each document carries the same revision.
  auto submit = [&](const std::string& op, const Json::Value& doc) { sent.emplace_back(op, doc); };
  const Json::Value revision = machine["config"]["config_revision"];

  window.choose("add");
  window.submit({{"mode", "shared-nat"}});  // "Automatic" kept: refused on the form
  // Keeping "Automatic" names no network, which shared NAT needs. The form stays open with its
  // error, and this second submission gives the network.
  window.also({{"mode", "shared-nat"}, {"network_id", net}});
  window.choose("edit", nic);
  window.submit({{"allow_lan", "on"}});
  window.choose("remove", nic);
  // These pages are given no confirmer; a removal is confirmed by submitting a form without
  // values.
  window.submit({});
  window.choose("forwards", nic);
  window.choose("add");
  window.submit({{"name", "db"}, {"host_port", "15432"}, {"guest_port", "5432"}, {"allow_lan", "on"}});
  window.choose("edit", rule);
  window.submit({{"guest_port", "81"}});
  window.choose("remove", rule);
  window.submit({});
  // Leaves the forwards page for the adapters page, which the next step closes.
  window.choose("back");
  window.close();
  orvik::manager_node_network_ui(target, window.former(), window.chooser(), [&] { return machine; },
                                 [&] { return projection; }, [] { return true; }, submit);
  EXPECT_TRUE(window.script_errors.empty());
  // Fatal on purpose, because the checks below index sent up to 5.
  ASSERT_EQ(sent.size(), 6u);
  Words ops;
  for (const auto& s : sent) ops.push_back(s.first);
  EXPECT_EQ(ops, (Words{"nic-add", "nic-update", "nic-remove", "forward-add", "forward-update", "forward-remove"}));
  EXPECT_EQ(window.forms[0].errors, (Words{"Select a network of the chosen type on this execution node"}));
  EXPECT_EQ(sent[0].second["network_revision"], 1);
  EXPECT_EQ(sent[0].second["nic"]["network_id"], net);
  EXPECT_FALSE(sent[0].second.isMember("allow_lan"));
  EXPECT_EQ(sent[1].second["nic"]["id"], nic);
  // Its only rule stays on the host: the form has no LAN question.
  EXPECT_FALSE(sent[1].second.isMember("allow_lan"));
  // A removal carries just the revision and the ids; comparing the whole object shows that nothing
  // else is sent.
  EXPECT_EQ(sent[2].second, object({{"revision", revision}, {"nic", nic}}));
  // The form's text has become a number. JsonCpp's equality also tells signed from unsigned
  // integers, so the value is converted before it is compared.
  EXPECT_EQ(sent[3].second["rule"]["host_port"].asUInt64(), 15432u);
  EXPECT_EQ(sent[3].second["allow_lan"], true);
  EXPECT_EQ(sent[3].second["nic"], nic);
  EXPECT_EQ(sent[4].second["rule"]["rule_id"], rule);
  EXPECT_EQ(sent[4].second["rule"]["guest_port"].asUInt64(), 81u);
  EXPECT_EQ(sent[5].second, object({{"revision", revision}, {"nic", nic}, {"rule", rule}}));
  for (const auto& s : sent) EXPECT_EQ(s.second["revision"], revision);
  EXPECT_EQ(window.pages[0].columns, (Words{"Network adapter", "Network mode", "MAC", "Slot"}));
  EXPECT_TRUE(window.pages[0].compact);

  // A configuration that the projection does not reflect yet.
  Json::Value newer = machine;
  // One ahead of the projection, as when the machine was changed after the projection was made.
  // Editing must stop, since the documents would rest on outdated resources.
  newer["config"]["config_revision"] = revision.asUInt64() + 1;
  orvik::Error changed = error_of([&] {
    orvik::manager_node_network_ui(target, window.former(), window.chooser(), [&] { return newer; },
                                   [&] { return projection; }, [] { return true; }, submit);
  });
  EXPECT_EQ(changed.code, "CONFIG_CHANGED");
  EXPECT_STREQ(changed.what(), "Refresh networking before editing");

  // A running machine changes nothing.
  Json::Value running = machine;
  running["runtime"]["state"] = "running";
  window.close();
  orvik::manager_node_network_ui(target, window.former(), window.chooser(), [&] { return running; },
                                 [&] { return projection; }, [] { return true; }, submit);
  // The forwards can still be opened, but none of the adapter changes is enabled.
  EXPECT_EQ(ids_of(window.pages.back(), true), (Words{"forwards", "details", "refresh"}));
}

}  // namespace
