// The advanced page against the built executable: export and import,
// the LAN question and a stale revision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::machine_ui::Editor;

namespace {

// Drives Editor::advanced with a scripted window: a test queues choices, texts and answers, runs
// the page until the script closes it, then examines the recorded pages, questions and command
// lines. Since the page is shown again after each action, pages[1] holds the note of the first
// action, pages[2] that of the second. The fixture and the network test run the executable on a
// data root; the test between them replaces it with a lambda that accepts the draft. A script must
// be queued before advanced() is called.
class AdvancedPage : public ::testing::Test {
 protected:
  // Creating the machine makes revision 1 and adding the network card makes 2, the revision the
  // tests below expect the page to show and to pass on.
  void SetUp() override {
    ASSERT_FALSE(home.exe().empty());
    vm = home.data({"create", "dos", "--preset", "dos", "--disk-mib", "0"})["vm_id"].asString();
    write_file(home.base() / "nic.json", R"({"mode":"nat","model":"rtl8139"})");
    ASSERT_TRUE(home.data({"network", "nic", "add", "dos", "--file", (home.base() / "nic.json").string(), "--revision",
                           "1"}).isObject());
  }
  std::unique_ptr<Editor> editor() {
    return std::make_unique<Editor>(home.root(), vm, window.former(), process_runner(home, &lines), window.confirmer(),
                                    window.chooser(), window.filer(), &orvik::catalog_choices,
                                    orvik::native_request_journal::local(home.root(), vm), nullptr);
  }
  Json::Value journal() const { return orvik::read_json(home.root() / "forms" / ("gui-pending-" + vm + ".json")); }
  Home home;
  std::string vm;
  orvik::forms_testing::ScriptedWindow window;
  std::vector<Words> lines;
};

TEST_F(AdvancedPage, ExportAndImport) {
  const fs::path out = home.base() / "exported.json";
  const fs::path envelope = home.base() / "envelope.json";
  // The complete response of the command, with "ok" around the configuration, which import has to
  // refuse.
  write_file(envelope, home.orvik({"config", "show", "dos"}).out);
  window.choose("export");
  window.pick(out.string());
  // The same path again: the first export has created the file, so this one must fail without
  // replacing it.
  window.choose("export");
  window.pick(out.string());
  window.choose("import");
  window.pick(envelope.string());
  window.choose("import");
  window.pick(out.string());
  window.close();  // the imported draft equals the configuration: nothing to discard
  editor()->advanced();
  ASSERT_EQ(window.pages.size(), 5u);
  const auto& first = window.pages[0];
  EXPECT_EQ(first.title, "Advanced configuration");
  EXPECT_EQ(first.selected, "revision");
  EXPECT_EQ(first.rows[0].cells, (std::vector<std::string>{"Configuration revision", "2"}));
  EXPECT_EQ(first.rows[1].cells[1], "Saved configuration");
  EXPECT_EQ(window.pages[1].note, "Saved \xc2\xb7 " + out.string());
  EXPECT_EQ(window.pages[2].note.rfind("ALREADY_EXISTS: ", 0), 0u) << window.pages[2].note;
  EXPECT_EQ(window.pages[3].note,
            "INVALID_ARGUMENT: Edit the complete configuration object, without the CLI response envelope.");
  EXPECT_EQ(window.pages[4].note, "Draft \xe2\x80\x94 not applied");
  EXPECT_TRUE(window.questions.empty());
  // jq -S sorts the keys, so the two texts are compared by content and not by member order or
  // spacing.
  const std::string exported = home.tool({"/usr/bin/jq", "-S", ".", out.string()}).out;
  const std::string shown = home.tool({"/usr/bin/jq", "-S", ".data"}, home.orvik({"config", "show", "dos"}).out).out;
  // Without this, two failed jq calls would compare equal as empty texts.
  EXPECT_FALSE(exported.empty());
  EXPECT_EQ(exported, shown);
  EXPECT_EQ(read_file(out).back(), '\n');
}

// The command line refuses LAN forwards without a real host adapter, so
// the question is checked against a command table that accepts the draft.
TEST(AdvancedLan, ExposedForwardsAskFirst) {
  Home home;
  const std::string vm = "vm-0123456789abcdef0123456789abcdef";
  // A null address leaves host_address out of the rule altogether, which the page has to treat as
  // exposed.
  auto forward = [](const char* address, bool enabled) {
    Json::Value f = orvik::object({{"enabled", enabled}, {"host_port", 2222}, {"guest_port", 22}});
    if (address) f["host_address"] = address;
    return f;
  };
  // The first card holds an enabled loopback rule and a disabled open one. Neither may be
  // reported, so whether the question appears depends on the second card alone.
  Json::Value config = orvik::object(
      {{"vm_id", vm}, {"name", "dos"}, {"config_revision", 3},
       {"network", orvik::object({{"interfaces",
                                   orvik::array({orvik::object({{"id", "nic-a"},
                                                                {"forwards", orvik::array({forward("127.0.0.1", true),
                                                                                           forward("0.0.0.0", false)})}}),
                                                 orvik::object({{"id", "nic-b"}, {"forwards", orvik::array({})}})})}})}});
  std::vector<Words> lines;
  Json::Value current = config;
  // Stands in for the executable and keeps the applied configuration in `current`. Commands
  // without a branch of their own, such as "config validate", succeed.
  auto run = [&](std::vector<std::string> argv) -> Json::Value {
    lines.push_back(argv);
    if (argv[0] == "show") return orvik::object({{"config", current}, {"runtime", orvik::object({{"state", "stopped"}})}});
    if (argv[0] == "config" && argv[1] == "show") return current;
    if (argv[0] == "config" && argv[1] == "apply") {
      // Counted from the end because --allow-lan shifts the words before it. The line ends in the
      // file path, one more word and the request id: of 9 words without the flag the path is at
      // index 6, of 10 with it at 7.
      current = orvik::read_json(argv[argv.size() - 3]);
      current["config_revision"] = current["config_revision"].asInt() + 1;
      return current;
    }
    return orvik::object({{"valid", true}});
  };
  struct Case {
    Json::Value forwards;  // of nic-b
    bool asked;
  } cases[] = {
      {orvik::array({}), false},
      {orvik::array({forward("127.0.0.1", true), forward("10.0.0.1", false)}), false},
      {orvik::array({forward("0.0.0.0", true)}), true},
      {orvik::array({forward(nullptr, true)}), true},
  };
  for (const Case& c : cases) {
    // No comes first because a yes changes `current`, which later rounds build their draft on.
    for (bool yes : {false, true}) {
      orvik::forms_testing::ScriptedWindow window;
      Json::Value draft = current;
      draft["network"]["interfaces"][1]["forwards"] = c.forwards;
      draft["name"] = "changed";
      window.choose("edit");
      window.submit({{"document", orvik::encode(draft)}});
      window.choose("apply");
      // Answers are used in the order asked: apply, then the LAN question, then, after a no,
      // discarding the draft on close. Where the LAN question does not come up, some stay unused.
      window.answer(true);
      window.answer(yes);
      window.close();
      window.answer(true);
      lines.clear();
      Editor e(home.base(), vm, window.former(), run, window.confirmer(), window.chooser(), window.filer(), nullptr,
               orvik::native_request_journal::local(home.base(), vm), nullptr);
      e.advanced();
      std::vector<Words> applies;
      for (const Words& l : lines) {
        if (l[0] == "config" && l[1] == "apply") applies.push_back(l);
      }
      if (!c.asked) {
        ASSERT_EQ(applies.size(), 1u);
        EXPECT_EQ(applies[0][5], "--file") << "no --allow-lan";
        EXPECT_EQ(window.questions.size(), 1u);
        break;
      }
      ASSERT_GE(window.questions.size(), 2u);
      const std::string& lan = window.questions[1];
      EXPECT_EQ(lan.rfind("Allow this exact port to be reached from the local network? Firewall rules remain unchanged.\n", 0), 0u);
      // What follows the first line break is the JSON list of exposed rules, and it must hold the
      // second card's rule alone.
      EXPECT_EQ(orvik::decode(lan.substr(lan.find('\n') + 1)),
                orvik::array({orvik::object({{"nic_id", "nic-b"}, {"rule", c.forwards[0]}})}));
      if (!yes) {
        EXPECT_TRUE(applies.empty());
        // Page 0 took the edit and page 1 the apply, so page 2 shows the state after the no: the
        // draft is kept and no note is set.
        EXPECT_EQ(window.pages.at(2).rows[1].cells[1], "Draft \xe2\x80\x94 not applied");
        EXPECT_EQ(window.pages.at(2).note, "");
      } else {
        ASSERT_EQ(applies.size(), 1u);
        EXPECT_EQ(Words(applies[0].begin(), applies[0].begin() + 6),
                  (Words{"config", "apply", vm, "--revision", applies[0][4], "--allow-lan"}));
        EXPECT_EQ(window.pages.back().note, "Saved");
      }
    }
  }
}

TEST_F(AdvancedPage, StaleRevisionIsRefusedAndResolved) {
  // Runs while the page is open: ejecting the medium raises the stored revision from 2 to 3, and
  // the choice returned then applies with the 2 the page has read.
  window.decide([&](const orvik::native_list::Page&) {
    Outcome r = home.orvik({"media", "eject", "dos", "--device", "cd0", "--revision", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    return std::optional<orvik::native_list::Choice>(orvik::native_list::Choice{"apply", ""});
  });
  window.answer(true);
  // A failed apply does not read the configuration again, so this second attempt sends revision 2
  // as well and fails the same way.
  window.choose("apply");
  window.answer(true);
  window.close();
  editor()->advanced();
  std::vector<Words> applies;
  for (const Words& l : lines) {
    if (l.size() > 1 && l[0] == "config" && l[1] == "apply") applies.push_back(l);
  }
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(window.pages[1].note.rfind("CONFIG_CONFLICT: ", 0), 0u) << window.pages[1].note;
  EXPECT_NE(applies[0].back(), applies[1].back()) << "a definite failure renews the request id";
  EXPECT_EQ(journal()["resolved"], true);
  EXPECT_EQ(journal()["request_id"], applies[1].back());
  EXPECT_EQ(window.pages[2].note.rfind("CONFIG_CONFLICT: ", 0), 0u) << "still the revision the page read";
  EXPECT_TRUE(fs::is_empty(home.root() / "forms") ||
              std::distance(fs::directory_iterator(home.root() / "forms"), fs::directory_iterator()) == 2)
      << "only the journal and its lock stay";
}

}  // namespace

namespace {

// A network namespace of the test's own with a veth pair whose one end
// holds 192.0.2.10/24; removed when the object ends.
class LanNamespace {
 public:
  explicit LanNamespace(const Home& home) : home_(home) {
    name_ = "orvik-lan-" + std::to_string(getpid()) + "-" + orvik::uuid().substr(0, 8);
    if (home_.tool({"/usr/bin/ip", "netns", "add", name_}).status != 0) {
      // An empty name marks that there is no namespace: ready() is false and the destructor
      // deletes nothing. A later step that fails only clears `ok_`, so the namespace is still
      // removed.
      name_.clear();
      return;
    }
    // Both ends need to be up, since a veth end has no carrier while its peer is down.
    for (const Words& step : {Words{"link", "set", "lo", "up"}, Words{"link", "add", "lan0", "type", "veth", "peer",
                                                                      "name", "lan1"},
                              Words{"addr", "add", "192.0.2.10/24", "dev", "lan0"}, Words{"link", "set", "lan0", "up"},
                              Words{"link", "set", "lan1", "up"}}) {
      Words argv = {"/usr/bin/ip", "-n", name_};
      argv.insert(argv.end(), step.begin(), step.end());
      if (home_.tool(argv).status != 0) ok_ = false;
    }
  }
  ~LanNamespace() {
    // Both ends live in the namespace, so deleting it removes the pair too.
    if (!name_.empty()) home_.tool({"/usr/bin/ip", "netns", "del", name_});
  }
  bool ready() const { return !name_.empty() && ok_; }
  // The run callback: the built executable inside the namespace.
  std::function<Json::Value(std::vector<std::string>)> runner(std::vector<Words>* lines) const {
    // The returned function keeps `this`, so the object must outlive it and any editor that uses
    // it.
    return [this, lines](std::vector<std::string> argv) {
      if (lines) lines->push_back(argv);
      Words line = {"/usr/bin/ip", "netns", "exec", name_, home_.exe(), "--root", home_.root().string()};
      line.insert(line.end(), argv.begin(), argv.end());
      const Json::Value envelope = orvik::decode(home_.tool(line).out);
      if (envelope["ok"].asBool()) return envelope["data"];
      const Json::Value& error = envelope["error"];
      // Turns a failed response back into the Error that the page handles, with an empty object
      // where the response gives no details.
      throw orvik::Error(error["code"].asString(), error["message"].asString(),
                         error["details"].isNull() ? Json::Value(Json::objectValue) : error["details"]);
    };
  }

 private:
  const Home& home_;
  std::string name_;
  bool ok_ = true;
};

// A forward on an address of a real adapter: the page asks the LAN question;
// no keeps the configuration, yes applies it with "--allow-lan" and the
// command accepts it.
TEST(AdvancedLan, ForwardOnARealAdapter) {
  Home home;
  ASSERT_FALSE(home.exe().empty());
  LanNamespace ns(home);
  if (!ns.ready()) GTEST_SKIP() << "no network namespace with a veth pair can be made here (needs CAP_NET_ADMIN)";
  std::vector<Words> lines;
  auto run = ns.runner(&lines);
  const std::string vm = run({"create", "dos", "--preset", "dos", "--disk-mib", "0"})["vm_id"].asString();
  write_file(home.base() / "nic.json", R"({"mode":"nat","model":"rtl8139"})");
  run({"network", "nic", "add", "dos", "--file", (home.base() / "nic.json").string(), "--revision", "1"});
  std::string adapter;
  for (const Json::Value& a : run({"network", "adapters"})) {
    if (a["native_name"] == "lan0") adapter = a["adapter_id"].asString();
  }
  ASSERT_FALSE(adapter.empty());
  const Json::Value before = run({"config", "show", vm});
  Json::Value draft = before;
  // A reference into `draft`: appending the rule to it below changes the document that is
  // submitted.
  Json::Value& card = draft["network"]["interfaces"][0];
  const Json::Value rule = orvik::object({{"rule_id", "fwd-0123456789abcdef0123456789abcdef"},
                                          {"nic_id", card["id"]},
                                          {"name", "web"},
                                          {"protocol", "tcp"},
                                          {"host_address", "192.0.2.10"},
                                          {"host_adapter_id", adapter},
                                          {"host_port", 8080},
                                          {"guest_port", 80},
                                          {"enabled", true}});
  card["forwards"].append(rule);
  // No comes first so that the yes round still finds the revision the draft was made from.
  for (bool yes : {false, true}) {
    orvik::forms_testing::ScriptedWindow window;
    window.choose("edit");
    window.submit({{"document", orvik::encode(draft)}});
    window.choose("apply");
    window.answer(true);
    window.answer(yes);
    window.close();
    window.answer(true);  // discard the draft that was not applied
    lines.clear();
    Editor e(home.root(), vm, window.former(), run, window.confirmer(), window.chooser(), window.filer(),
             &orvik::catalog_choices, orvik::native_request_journal::local(home.root(), vm), nullptr);
    e.advanced();
    EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
    ASSERT_GE(window.questions.size(), 2u);
    EXPECT_EQ(window.questions[1].rfind(
                  "Allow this exact port to be reached from the local network? Firewall rules remain unchanged.\n", 0),
              0u);
    std::vector<Words> applies;
    for (const Words& l : lines) {
      if (l.size() > 1 && l[0] == "config" && l[1] == "apply") applies.push_back(l);
    }
    const Json::Value after = run({"config", "show", vm});
    if (!yes) {
      EXPECT_TRUE(applies.empty());
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_EQ(applies.size(), 1u);
    EXPECT_EQ(applies[0][5], "--allow-lan");
    EXPECT_EQ(window.pages.back().note, "Saved") << window.pages.back().note;
    // One apply raises the revision by exactly one, here from 2 to 3.
    EXPECT_EQ(after["config_revision"].asUInt64(), before["config_revision"].asUInt64() + 1);
    // The card started without forwards, so the stored list must be this one rule, unchanged.
    EXPECT_EQ(after["network"]["interfaces"][0]["forwards"], orvik::array({rule}));
  }
}

}  // namespace
