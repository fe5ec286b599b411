// The machine settings model and page: tables of the forms' edge cases, and
// the new-machine vector run by the built executable.
#include "frontend/ui/forms/settings.h"

#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

using namespace orvik_forms_test;
using namespace orvik::native_settings;
using Values = std::map<std::string, std::string>;

namespace {

// Starts from a complete submission with the optional values empty, since creation_arguments needs
// every key. The changes then overwrite single entries.
Values creation(std::initializer_list<std::pair<const std::string, std::string>> changes) {
  Values v = {{"name", "Lab"}, {"preset", "dos"}, {"disk", ""}, {"cpu", ""}, {"cpus", ""}, {"memory", ""}, {"execution", ""}};
  for (const auto& [k, value] : changes) v[k] = value;
  return v;
}

TEST(Settings, CreationVectors) {
  EXPECT_EQ(creation_arguments(creation({{"preset", "modern-x64"}, {"cpus", "2"}, {"memory", "4096"}, {"execution", "software"}})),
            (Words{"create", "Lab", "--preset", "modern-x64", "--cpus", "2", "--memory-mib", "4096", "--execution", "software"}));
  // With all optional values empty, only the name and the preset remain in the command.
  EXPECT_EQ(creation_arguments(creation({})), (Words{"create", "Lab", "--preset", "dos"}));
  // "0" is kept because only empty text is skipped, and "02" is checked as a number but passed on
  // as typed. The options follow the function's own order: disk, CPU model, CPU count.
  EXPECT_EQ(creation_arguments(creation({{"disk", "0"}, {"cpus", "02"}, {"cpu", "486"}})),
            (Words{"create", "Lab", "--preset", "dos", "--disk-mib", "0", "--cpu", "486", "--cpus", "02"}));
  // An option-looking value after an option name is that option's value.
  EXPECT_EQ(creation_arguments(creation({{"preset", "--x"}})), (Words{"create", "Lab", "--preset", "--x"}));
  // Each row starts from a valid submission and spoils one value, so the message can only come
  // from that value. The number rows cover a sign, a leading space, a fraction and a value too
  // large for the integer type.
  struct Case {
    Values values;
    const char* message;
  } cases[] = {
      {creation({{"name", "--x"}, {"preset", "dos"}}), "A name beginning with \"--\" would be read as an option"},
      // The name rule every creation follows.
      {creation({{"name", "-1"}}), "Invalid VM name: a name must not begin with -"},
      {creation({{"name", "x --writable"}}), "Invalid VM name: no word of a name may begin with --"},
      {creation({{"name", "tab\there"}}), "Invalid VM name: control characters are not allowed"},
      {creation({{"execution", "fast"}}), "Unknown execution mode"},
      {creation({{"disk", "+2"}}), "Expected a non-negative integer"},
      {creation({{"cpus", " 1"}}), "Expected a non-negative integer"},
      {creation({{"memory", "1.5"}}), "Expected a non-negative integer"},
      {creation({{"memory", "-0"}}), "Expected a non-negative integer"},
      {creation({{"disk", "99999999999999999999"}}), "Integer is out of range"},
  };
  for (const Case& c : cases) {
    orvik::Error e = error_of([&] { creation_arguments(c.values); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    EXPECT_STREQ(e.what(), c.message);
  }
  // A missing key is a mistake in the calling code and not in the user's input, hence
  // std::out_of_range instead of an Error with a message for the form.
  Values missing = creation({});
  missing.erase("execution");
  EXPECT_THROW(creation_arguments(missing), std::out_of_range);
}

// The execution choice says beside it when `host inspect` finds that this
// computer's hypervisor cannot run guests; the choice and its default stay.
TEST(Settings, HypervisorNoteBesideTheExecutionChoice) {
  const std::string note = "This computer's KVM cannot run guests: choose Software emulation";
  // Builds the part of the document that hypervisor_note reads. A null second argument leaves the
  // processor's answer out altogether, which is a different case from false.
  auto host = [](bool available, const Json::Value& virtualizes) {
    Json::Value probe = orvik::object({{"partition_initialized", available}});
    if (!virtualizes.isNull()) probe["hardware_virtualization"] = virtualizes;
    return orvik::object({{"acceleration", orvik::object({{"host_available", orvik::object({{"whpx", available}})},
                                                          {"whpx_probe", probe}})}});
  };
  // The two unknowns behave alike here: a probe without the processor's answer and a missing
  // document both give no note. A note needs an explicit false in one of the two answers.
  struct Case {
    Json::Value host;
    std::string note;
  } cases[] = {
      {host(true, true), ""},
      {host(true, Json::Value()), ""},  // a document without the processor's answer
      {host(true, false), note},        // KVM without vmx or svm under it
      {host(false, true), note},        // no usable /dev/kvm
      {Json::Value(), ""},              // no document: nothing is claimed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hypervisor_note(c.host), c.note) << orvik::encode(c.host);
    const auto fields = creation_fields("dos", &orvik::catalog_choices, c.host);
    // Index 6 is the execution field, the last of the form. The note follows the label after a
    // line break.
    EXPECT_EQ(fields[6].label, c.note.empty() ? "Execution mode" : "Execution mode\n" + c.note);
    // Still the preset's default, whatever the host reports: the form warns but does not choose
    // software emulation by itself.
    EXPECT_EQ(fields[6].value, "");
    EXPECT_EQ(fields[6].choices, (std::vector<std::string>{"", "software", "required"}));
  }
}

// Takes the form through all its steps: the fields are built, submitted through the scripted
// window, turned into a command, and that command is run against a temporary home.
TEST(Settings, CreationFormRunByTheCommandLine) {
  Home home;
  const auto fields = creation_fields("dos", &orvik::catalog_choices);
  // Asserted because the checks below use fixed indexes up to 6.
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].value, "New virtual machine");
  EXPECT_TRUE(fields[0].required && fields[1].required);
  EXPECT_EQ(fields[2].label, "Disk MiB (0 creates none)\nLeave empty to use the selected preset.");
  EXPECT_EQ(fields[3].choices.front(), "");
  EXPECT_EQ(fields[3].choice_labels.front(), "Use preset defaults");
  EXPECT_EQ(fields[6].choices, (std::vector<std::string>{"", "software", "required"}));
  EXPECT_EQ(fields[6].choice_labels[2], "Require hardware acceleration");

  // The form, submitted with the empty optional numbers the hint invites.
  orvik::forms_testing::ScriptedWindow window;
  // Disk and CPU model are not named here, yet creation_arguments reads them with at(), so the map
  // that reaches the callback has to contain them with their empty values.
  window.submit({{"name", "Lab"}, {"preset", "modern-x64"}, {"cpus", "2"}, {"memory", "4096"}, {"execution", "software"}});
  Words argv;
  // The callback only stores the command; it is run afterwards, once the submission is known to
  // have been accepted.
  window.former()("Create", fields, [&](const Values& v) { argv = creation_arguments(v); }, false, "");
  // The streamed error text is evaluated only if the assertion fails, so an empty error list does
  // no harm on success.
  ASSERT_TRUE(window.forms.back().submitted) << window.forms.back().errors[0];
  Json::Value made = home.data(argv);
  // Read back with a second command, so the checks see what was stored and not just what the
  // creation reported.
  Json::Value shown = home.data({"show", "Lab"});
  EXPECT_EQ(shown["config"]["cpu"]["count"], 2);
  EXPECT_EQ(shown["config"]["memory_mib"], 4096);
  EXPECT_EQ(shown["config"]["execution"], "software");
  EXPECT_EQ(made["vm_id"], shown["config"]["vm_id"]);

  // What the refusal prevents: the command line reads "--x" as an option.
  Outcome tried = home.orvik({"create", "--x", "--preset", "dos"});
  Json::Value list = home.data({"list"});
  EXPECT_EQ(orvik::encode(list).find("\"--x\""), std::string::npos);
}

TEST(Settings, HardwareDocuments) {
  const Json::Value config = orvik::object({{"name", "a"}, {"cpu", orvik::object({{"count", 1}, {"model", "486"}})},
                                            {"memory_mib", 32}, {"serial", true}});
  // Both limits are tested from each side: 1 and 64 pass for the CPU count while 0 and 65 fail,
  // and 4 and 1048576 pass for the memory while 3 and 1048577 fail. An empty number is refused
  // here, unlike in the creation form, where it means the preset's value. The last row has two bad
  // values and expects the CPU message, as that check comes first.
  struct Case {
    Values values;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{{"cpus", "0"}}, "CPU count must be 1..64"},       {{{"cpus", "65"}}, "CPU count must be 1..64"},
      {{{"cpus", "1"}}, nullptr},                         {{{"cpus", "64"}}, nullptr},
      {{{"memory", "3"}}, "Memory must be 4..1048576 MiB"}, {{{"memory", "1048577"}}, "Memory must be 4..1048576 MiB"},
      {{{"memory", "4"}}, nullptr},                       {{{"memory", "1048576"}}, nullptr},
      {{{"cpus", "+2"}}, "Expected a non-negative integer"}, {{{"cpus", "2 "}}, "Expected a non-negative integer"},
      {{{"cpus", ""}}, "Expected a non-negative integer"},
      {{{"cpus", std::string(20, '9')}}, "Integer is out of range"},
      {{{"cpus", "0"}, {"memory", "3"}}, "CPU count must be 1..64"},
  };
  for (const Case& c : cases) {
    orvik::Error e = error_of([&] { hardware_document(config, c.values); });
    // For an accepted row the expected message is empty, so error_of has to return an error
    // without text when nothing is thrown.
    EXPECT_EQ(e.what(), std::string(c.message ? c.message : "")) << c.values.begin()->second;
  }
  // Several rules in one submission: "On" is not the exact word "on" and turns the log off, the
  // firmware object is created because the configuration has none, and "vm_id" is not a value this
  // function applies.
  Json::Value changed = hardware_document(config, {{"serial", "On"}, {"boot", "dca"}, {"firmware", "uefi"}, {"vm_id", "x"}});
  EXPECT_EQ(changed["serial"], false);
  EXPECT_EQ(changed["boot_order"], "dca");
  EXPECT_EQ(changed["firmware"]["type"], "uefi");
  Json::Value expected = config;
  expected["serial"] = false;
  expected["boot_order"] = "dca";
  expected["firmware"] = orvik::object({{"type", "uefi"}});
  // Comparing whole documents also proves that the CPU, the memory and the name were left alone
  // and that no "vm_id" was added.
  EXPECT_EQ(changed, expected);
  // Leading zeros are accepted and dropped, because the value is stored as a number and not as the
  // text typed.
  EXPECT_EQ(hardware_document(config, {{"memory", "007"}})["memory_mib"].asInt(), 7);
}

TEST(Settings, HardwareFieldsAndLabels) {
  // Gives the machine models their own list and every other request the same two words, so the
  // expected choices below do not depend on the real catalogue.
  auto choices = [](const std::string& list) {
    return list == "machine_models" ? std::vector<std::string>{"pc", "q35"} : std::vector<std::string>{"standard", "fast"};
  };
  const Json::Value config = orvik::object({{"machine", "isapc"}, {"config_revision", 7}, {"vm_id", "vm-1"}});
  auto general = hardware_fields(config, "/r", "general", choices);
  // "isapc" is not among the offered models, so it is appended and the form can still show the
  // current machine.
  EXPECT_EQ(general[1].choices, (std::vector<std::string>{"pc", "q35", "isapc"}));
  EXPECT_EQ(general[3].label, "ID");
  EXPECT_EQ(general[4].value, "7");
  EXPECT_TRUE(general[4].read_only);
  EXPECT_EQ(general[5].value, "/r");
  auto compute = hardware_fields(config, "/r", "compute", choices);
  // The configuration has no execution value; the empty text is added as a choice like any other
  // unlisted value.
  EXPECT_EQ(compute[3].choices, (std::vector<std::string>{"software", "required", ""}));
  auto compat = hardware_fields(config, "/r", "compatibility", choices);
  // Neither the timing nor the serial member exists here, so these are the defaults.
  EXPECT_EQ(compat[0].value, "standard");
  EXPECT_EQ(compat[2].value, "off");
  // Storage is a row of the page but has no form of its own, so asking for its fields is an error.
  EXPECT_STREQ(error_of([&] { hardware_fields(config, "/r", "storage", choices); }).what(), "Unknown settings category");

  // The first row sets the running state against a different request, and the running state wins.
  // The last has neither an acceleration nor a request and falls through to "Unknown".
  struct Label {
    Json::Value status;
    const char* text;
  } labels[] = {
      {orvik::object({{"state", "running"}, {"acceleration", "whpx"}, {"requested_execution", "software"}}), "Hardware acceleration"},
      {orvik::object({{"state", "running"}, {"acceleration", "tcg"}}), "Software emulation"},
      {orvik::object({{"state", "stopped"}, {"requested_execution", "software"}}), "Software emulation"},
      // The same words whether the machine runs or not.
      {orvik::object({{"state", "stopped"}, {"requested_execution", "required"}}), "Hardware acceleration"},
      {orvik::object({{"state", "running"}, {"acceleration", "whpx"}, {"requested_execution", "required"}}),
       "Hardware acceleration"},
      {orvik::object({{"state", "stopped"}}), "Unknown"},
  };
  for (const Label& l : labels) EXPECT_EQ(execution_label(l.status), l.text);
}

TEST(Settings, Page) {
  // The run callback below captures this and the configuration by reference, so changing them
  // between openings changes what the next page reads.
  Json::Value runtime = orvik::object({{"state", "running"}});
  Json::Value config = orvik::object({{"name", "m"}, {"cpu", orvik::object({{"count", 2}, {"model", "max"}})},
                                      {"memory_mib", 4096}, {"audio", "off"}});
  int shows = 0;
  auto run = [&](std::vector<std::string> argv) {
    // The page must go on using the reference it was opened with, even though the configuration
    // carries the name "m".
    EXPECT_EQ(argv, (Words{"show", "ref"}));
    ++shows;
    return orvik::object({{"config", config}, {"runtime", runtime}});
  };
  orvik::forms_testing::ScriptedWindow window;
  std::vector<std::string> opened;
  // Queued before the page opens. Without a closing step at the end of the script, the loop in
  // open() would have nothing to end it.
  window.close();
  open("/root", "ref", window.chooser(), run, [](const std::string&) {}, [] {}, [](const std::string&) {});
  // One page was displayed, so the machine was read once.
  EXPECT_EQ(shows, 1);
  const auto& first = window.pages.back();
  EXPECT_EQ(first.title, "Settings");
  EXPECT_EQ(first.selected, "network");
  EXPECT_TRUE(first.compact);
  EXPECT_EQ(first.heading, "m \xc2\xb7 /root");
  EXPECT_EQ(first.note, "Stop the virtual machine to edit its network configuration.");
  // While the machine runs, the hardware categories are missing; the keys appear in the order in
  // which open() adds them.
  EXPECT_EQ(*first.actions[0].row_keys, (std::vector<std::string>{"network", "storage", "advanced"}));
  EXPECT_EQ(first.rows[1].cells[1], "2 \xc3\x97 max \xc2\xb7 4096 MiB");
  ASSERT_EQ(first.rows.size(), 9u);

  // Stopped: every row; a failing editor's message as the note, the row kept.
  runtime = orvik::object({{"state", "stopped"}});
  // Without a name in the configuration, the heading falls back to the reference, and the first
  // row has no details to show.
  config.removeMember("name");
  // Three openings and the closing make four pages, each built from a fresh read.
  window.choose("edit", "compute");
  window.choose("edit", "storage");
  window.choose("edit", "network");
  window.close();
  open("/root", "ref", window.chooser(), run,
       [&](const std::string& c) {
         opened.push_back(c);
         throw orvik::Error("NOT_FOUND", "gone");
       },
       [&] { opened.push_back("net"); }, [&](const std::string& p) { opened.push_back("machine:" + p); });
  EXPECT_EQ(opened, (std::vector<std::string>{"compute", "machine:storage", "net"}));
  // Of those four pages this is the second, the one shown right after the compute editor had
  // thrown. Adding a step to the script shifts this index.
  const auto& after = window.pages[window.pages.size() - 3];
  EXPECT_EQ(after.note, "gone");
  EXPECT_EQ(after.selected, "compute");
  // Network, the two rows of the machine editor and the six hardware categories.
  EXPECT_EQ(after.actions[0].row_keys->size(), 9u);
  // The message lasted for one page: opening the storage row cleared it.
  EXPECT_EQ(window.pages.back().note, "");
  EXPECT_EQ(window.pages.back().heading, "ref \xc2\xb7 /root");
  EXPECT_EQ(window.pages.back().rows[0].cells[1], "");

  // No runtime state: not stopped; without a machine editor only network opens.
  runtime = Json::Value(Json::objectValue);
  window.close();
  // A null machine editor removes the storage and advanced rows from the allowed keys, so the
  // empty function is never called.
  open("/root", "ref", window.chooser(), run, [](const std::string&) {}, [] {}, nullptr);
  EXPECT_EQ(*window.pages.back().actions[0].row_keys, (std::vector<std::string>{"network"}));
}

}  // namespace
