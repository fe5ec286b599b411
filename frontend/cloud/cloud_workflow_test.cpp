// The transfer argument builder and the guided transfer over scripted forms,
// runners and starters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/cloud/cloud_workflow.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

using orvik_forms_test::error_of;
using orvik::ui::text;
using Words = std::vector<std::string>;
using A = orvik::cloud_ui::InputAction;
using Values = orvik::cloud_workflow_ui::Values;
using Media = orvik::cloud_workflow_ui::Media;
namespace workflow = orvik::cloud_workflow_ui;

// The ids have a fixed shape, a "node-" or "root-" prefix followed by 32 hexadecimal digits. The
// same two values serve as command words, registry members and row members, so one change here
// reaches all the expectations built on them.
const std::string kNode = "node-0123456789abcdef0123456789abcdef";
const std::string kRoot = "root-fedcba9876543210fedcba9876543210";
// The location value of a remote target joins both ids with a slash. The argument builder splits
// it again: this string becomes "--on" with the node id and "--root-id" with the root id, while
// "local" yields "--on local" and no root id.
const std::string kDestination = kNode + "/" + kRoot;
// Shared by the two table rows that ask a remote run for the network editor or for a first-start
// user. Both run in check mode, so the refusal comes while the input is still being checked.
const std::string kRemoteNoStart =
    "For remote creation, use an explicit target-node network map file; first-start and the local network editor "
    "are unavailable";

// The value a form showed for a field.
std::string field(const orvik::forms_testing::ScriptedWindow::FormRecord& f, const std::string& key) {
  // Takes the first field with the key. A missing field gives "<absent>" instead of "", so a
  // comparison with an empty value, such as the request id of an unknown stage, cannot pass
  // because the field was left out.
  for (const auto& x : f.fields) {
    if (x.key == key) return x.value;
  }
  return "<absent>";
}

// One row of the builder table. An empty `code` marks a row that must pass and is compared by
// `words`; a filled one marks a row that must throw, and its `words` stay empty. The defaults let
// a passing row end after its words.
struct ArgumentCase {
  const char* name;
  A action;
  Values values;
  Media media;
  bool check;
  Words words;             // when it passes
  std::string code = "";   // when it fails
  std::string message = "";
};

// A task's record reads as one field per value, named by its path, without
// JSON syntax.
TEST(RecordDetails, OneFieldPerValue) {
  orvik::forms_testing::ScriptedWindow window;
  // The record mixes the shapes the page has to flatten: a list of plain values, objects nested
  // two deep, an empty object and a null. The empty object and the null must still give a row,
  // with an empty value.
  const Json::Value job = orvik::decode(
      R"({"id":"job-1","stage":"failed","arguments":["run","--image","/img"],"result":{"ok":false,)"
      R"("error":{"code":"INVALID_ARGUMENT","details":{}}},"worker":null})");
  workflow::record_details(window.former(), "Image tasks", job);
  ASSERT_EQ(window.forms.size(), 1u);
  const auto& shown = window.forms[0];
  EXPECT_EQ(shown.title, "Image tasks");
  EXPECT_TRUE(shown.read_only);
  std::vector<std::pair<std::string, std::string>> rows;
  // The form being read-only is not enough; each field has to be read-only as well. Label and
  // value are collected as pairs in shown order, so the comparison below also fails on a
  // reordered, repeated or extra row.
  for (const auto& f : shown.fields) {
    EXPECT_TRUE(f.read_only) << f.label;
    rows.emplace_back(f.label, f.value);
  }
  // In the record's member order (by name).
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"arguments", "run, --image, /img"},
      {"id", "job-1"},
      {"result \u00b7 error \u00b7 code", "INVALID_ARGUMENT"},
      {"result \u00b7 error \u00b7 details", ""},
      {"result \u00b7 ok", "false"},
      {"stage", "failed"},
      {"worker", ""}};
  EXPECT_EQ(rows, expected);
}

TEST(TransferArguments, Table) {
  // The smallest valid inputs of a push and of a run. Rows build on them through `with`, so a
  // failing row differs from a working input just by what it names.
  const Values push = {{"vm", "vm1"}, {"repository", "repo"}};
  const Values run = {{"reference", "cloud://a/b"}, {"location", "local"}, {"name", "n1"}};
  // Takes the base map by value, so `push` and `run` stay unchanged from row to row. Assignment
  // replaces a key that exists: a row that adds kDestination as "location" overwrites the "local"
  // of `run`.
  auto with = [](Values v, std::initializer_list<std::pair<const std::string, std::string>> more) {
    for (const auto& [k, x] : more) v[k] = x;
    return v;
  };
  // Rows come in pairs around a limit. A download to a node passes at 300000 ms and fails at
  // 300001, yet 300001 passes for "local"; without a location 86400000 still passes, and an export
  // fails at 86400001. The timeout is written back as a number, so "0300" becomes "300". A
  // "default" medium adds no words. With both reference and name absent, the reference is
  // reported. Check mode forgives a user without a key, leaving both options out, but not a key
  // without a user.
  const ArgumentCase cases[] = {
      {"export", A::export_image, {{"vm", "vm1"}, {"output", "/out"}, {"version", "v2"}}, {}, false,
       {"image", "export", "vm1", "--output", "/out", "--version", "v2"}},
      {"push with media in key order", A::push, with(push, {{"version", "1"}}),
       {{"z-disk", "eject"}, {"a-cd", "template"}, {"m", "default"}, {"b", "include"}}, false,
       {"cloud", "push", "vm1", "repo", "--version", "1", "--template-init-device", "a-cd", "--include-device", "b",
        "--eject-device", "z-disk"}},
      {"required value kept with its spaces", A::push, {{"vm", " vm1 "}, {"repository", "repo"}}, {}, false,
       {"cloud", "push", " vm1 ", "repo"}},
      {"blank required value", A::push, {{"vm", " \t\n\v\f\r"}, {"repository", "repo"}}, {}, false, {},
       "INVALID_ARGUMENT", "Missing vm"},
      {"absent required value", A::export_image, {{"vm", "vm1"}}, {}, false, {}, "INVALID_ARGUMENT",
       "Missing output"},
      {"two templates", A::push, push, {{"a", "template"}, {"b", "template"}}, false, {}, "INVALID_ARGUMENT",
       "Invalid or repeated first-start media selection"},
      {"template in an export", A::export_image, {{"vm", "vm1"}, {"output", "/o"}}, {{"a", "template"}}, false, {},
       "INVALID_ARGUMENT", "Invalid or repeated first-start media selection"},
      {"unknown media choice", A::push, push, {{"a", "keep"}}, false, {}, "INVALID_ARGUMENT",
       "Invalid or repeated first-start media selection"},
      {"run", A::run, with(run, {{"arch", "aarch64"}, {"network_map", "/m.json"}, {"timeout_ms", "0300"}}), {}, false,
       {"run", "--image", "cloud://a/b", "--on", "local", "--arch", "aarch64", "--name", "n1", "--network-map",
        "/m.json", "--timeout", "300"}},
      {"run with first start", A::run, with(run, {{"init_user", "u"}, {"ssh_public_key", "/k.pub"}}), {}, false,
       {"run", "--image", "cloud://a/b", "--on", "local", "--name", "n1", "--init-user", "u", "--ssh-public-key",
        "/k.pub"}},
      {"user without key, check mode", A::run, with(run, {{"init_user", "u"}}), {}, true,
       {"run", "--image", "cloud://a/b", "--on", "local", "--name", "n1"}},
      {"user without key", A::run, with(run, {{"init_user", "u"}}), {}, false, {}, "INVALID_ARGUMENT",
       "First-start user and SSH public key must be provided together"},
      {"key without user, check mode", A::run, with(run, {{"ssh_public_key", "/k"}}), {}, true, {},
       "INVALID_ARGUMENT", "First-start user and SSH public key must be provided together"},
      {"run on a node", A::run, with(run, {{"location", kDestination}}), {}, false,
       {"run", "--image", "cloud://a/b", "--on", kNode, "--root-id", kRoot, "--name", "n1"}},
      {"run on a node with the network editor", A::run,
       with(run, {{"location", kDestination}, {"configure_networks", "on"}}), {}, true, {},
       "CAPABILITY_UNAVAILABLE", kRemoteNoStart},
      {"run on a node with a first-start user", A::run,
       with(run, {{"location", kDestination}, {"init_user", "u"}}), {}, true, {}, "CAPABILITY_UNAVAILABLE",
       kRemoteNoStart},
      {"run without reference or name", A::run, {{"location", "local"}}, {}, false, {}, "INVALID_ARGUMENT",
       "Missing reference"},
      {"run with a bad destination", A::run, with(run, {{"location", "elsewhere"}}), {}, false, {},
       "INVALID_ARGUMENT", "Select this computer or an authorized node data root"},
      {"download", A::download, {{"reference", "official://x:latest"}, {"arch", "x86_64"}}, {}, false,
       {"cloud", "pull", "official://x:latest", "--arch", "x86_64"}},
      {"download to a node at its budget", A::download,
       {{"reference", "r"}, {"location", kDestination}, {"timeout_ms", "300000"}}, {}, false,
       {"cloud", "pull", "r", "--on", kNode, "--root-id", kRoot, "--timeout", "300000"}},
      {"download to a node over its budget", A::download,
       {{"reference", "r"}, {"location", kDestination}, {"timeout_ms", "300001"}}, {}, false, {}, "INVALID_ARGUMENT",
       "Transfer timeout exceeds the selected operation's finite budget"},
      {"download here over five minutes", A::download,
       {{"reference", "r"}, {"location", "local"}, {"timeout_ms", "300001"}}, {}, false,
       {"cloud", "pull", "r", "--on", "local", "--timeout", "300001"}},
      {"no location: a day", A::download, {{"reference", "r"}, {"timeout_ms", "86400000"}}, {}, false,
       {"cloud", "pull", "r", "--timeout", "86400000"}},
      {"over a day", A::export_image, {{"vm", "v"}, {"output", "o"}, {"timeout_ms", "86400001"}}, {}, false, {},
       "INVALID_ARGUMENT", "Transfer timeout exceeds the selected operation's finite budget"},
      {"zero timeout", A::push, with(push, {{"timeout_ms", "0"}}), {}, false, {}, "INVALID_ARGUMENT",
       "Transfer timeout exceeds the selected operation's finite budget"},
      {"timeout not a number", A::push, with(push, {{"timeout_ms", "1s"}}), {}, false, {}, "INVALID_ARGUMENT",
       "Expected a non-negative integer"},
      {"not a transfer", A::create_repository, {}, {}, false, {}, "INVALID_ARGUMENT", "Not a transfer action"},
      {"cache is not a transfer", A::cache, {}, {}, false, {}, "INVALID_ARGUMENT", "Not a transfer action"},
  };
  // The trace names the row in a failure, since all rows share the same expectations. Words are
  // compared whole, so the order of options is part of the contract and not just their presence.
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code.empty()) {
      EXPECT_EQ(workflow::transfer_arguments(c.action, c.values, c.media, c.check), c.words);
    } else {
      orvik::Error e = error_of([&] { workflow::transfer_arguments(c.action, c.values, c.media, c.check); });
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
      // A refusal of the builder carries an empty object as its details, not null, so code that
      // shows the error can treat the details as an object.
      EXPECT_TRUE(e.details.isObject() && e.details.empty());
    }
  }
  EXPECT_EQ(workflow::value({{"a", "1"}}, "a"), "1");
  EXPECT_EQ(workflow::value({{"a", "1"}}, "b"), "");
}

// A transfer over a scripted window: the runner answers "config show" with
// `configs` in turn and the plan with `plans` in turn (an Error value is
// thrown); the starter records its words and answers `started`.
class Transfer : public ::testing::Test {
 protected:
  orvik_forms_test::Home home;
  orvik::forms_testing::ScriptedWindow window;
  // Both queues are used up from the front, one answer per command, so their order must follow the
  // order in which the workflow asks. A test that returns to the input form and goes on needs a
  // second configuration, even for the same machine.
  std::vector<Json::Value> configs;
  std::vector<Json::Value> plans;
  // Kept apart so that a test can tell commands that read or plan from the one that starts a
  // transfer. Several tests rest on `started_words` staying empty after a cancelled or refused
  // step.
  std::vector<Words> ran, started_words;
  // The default answer has both ids. The result page prefers `request_id`, so "req-1" is shown and
  // "job-1" is the fallback.
  Json::Value started = orvik::object({{"stage", "starting"}, {"request_id", "req-1"}, {"id", "job-1"}});
  std::vector<std::string> keys;  // what the key chooser returns in turn
  int key_requests = 0;
  Json::Value registry;
  // Empty unless a test sets it, which is itself a case: the workflow must answer a request for
  // the network editor with UNSUPPORTED instead of calling an empty function.
  workflow::NetworkMapEditor editor;

  // Queue the window's steps before calling this, because the whole workflow runs inside the call.
  // Editable forms take one step each, while the read-only pages take none. Once the steps are
  // used up, the next form counts as dismissed, which is how a test may end without a last
  // dismiss.
  void run(A action, const std::string& source = "", const std::string& scope = "/data/root") {
    const orvik::native_list::Run runner = [this](Words words) -> Json::Value {
      ran.push_back(words);
      // The first word is enough to choose the queue: reading a machine starts with "config",
      // while plans start with "cloud" or "image".
      std::vector<Json::Value>& queue = words[0] == "config" ? configs : plans;
      // An unplanned command becomes an error with a code of its own. The workflow shows a failed
      // plan as a page, so such a fault can surface as an unexpected form and not as an exception
      // in the test.
      if (queue.empty()) throw orvik::Error("TEST_FAULT", "no answer queued");
      // The answer is copied before the erase, which would otherwise leave a reference to a
      // removed element.
      Json::Value answer = queue.front();
      queue.erase(queue.begin());
      // A queued object with a "throw" member stands for a failing command, and its value becomes
      // the error code. The message is the same for all of them, so tests tell failures apart by
      // code.
      if (answer.isMember("throw")) throw orvik::Error(answer["throw"].asString(), "planning failed");
      return answer;
    };
    const orvik::native_list::Run starter = [this](Words words) {
      started_words.push_back(words);
      return started;
    };
    workflow::transfer(action, "Title", source, window.former(),
                       [this] {
                         // The request is counted before an answer is looked up, so a request
                         // without a queued key shows in `key_requests` too. It then returns "",
                         // which the workflow takes as a cancelled choice.
                         ++key_requests;
                         std::string k = keys.empty() ? "" : keys.front();
                         if (!keys.empty()) keys.erase(keys.begin());
                         return k;
                       },
                       runner, starter, scope, editor, registry);
  }
  // The expectation reports a missing form as a test failure, and `at` then throws instead of
  // reading past the end. Forms pile up over several runs in one test, so indexes go on counting
  // until `window.forms` is cleared; clearing also ends the life of references returned here.
  const orvik::forms_testing::ScriptedWindow::FormRecord& form(std::size_t i) {
    EXPECT_LT(i, window.forms.size());
    return window.forms.at(i);
  }
  // A null `media` leaves the member out altogether. That differs from a media object without an
  // entry for a device, and lets a test describe a machine whose configuration has no media.
  static Json::Value config(const std::string& vm, const Json::Value& devices, const Json::Value& media = {}) {
    Json::Value c = orvik::object({{"vm_id", vm}, {"devices", devices}});
    if (!media.isNull()) c["media"] = media;
    return c;
  }
};

TEST_F(Transfer, CancellingTheInputFormStartsNothing) {
  window.dismiss();
  run(A::download);
  ASSERT_EQ(window.forms.size(), 1u);
  EXPECT_EQ(form(0).title, "Title");
  EXPECT_EQ(form(0).submit_label, text("cloud_download"));
  // The data source comes first, read-only.
  EXPECT_EQ(form(0).fields[0].key, "scope");
  EXPECT_TRUE(form(0).fields[0].read_only);
  EXPECT_EQ(form(0).fields[0].label, text("data_sources"));
  EXPECT_EQ(form(0).fields[0].value, "/data/root");
  // Neither runner nor starter was called: a download cancelled at its first form has no effect
  // outside the window.
  EXPECT_TRUE(started_words.empty() && ran.empty());
  // Without a scope text there is no scope field.
  window.dismiss();
  run(A::download, "", "");
  EXPECT_EQ(form(1).fields[0].key, "reference");
}

TEST_F(Transfer, RunStartsAndShowsTheRequest) {
  // The root has to look usable to be offered: available, online and with both ids. It is then
  // listed after "local" as "node/root", while the user sees the node name and the root id.
  registry["roots"].append(orvik::object({{"manager_remote", true}, {"available", true},
                                          {"connection_state", "online"}, {"manager_role", "manager"},
                                          {"node_id", kNode}, {"root_id", kRoot}, {"node_name", "lab"}}));
  // Just the reference is entered. The location "local" and the name come from the form's own
  // defaults, which is why both still appear in the started command below.
  window.submit({{"reference", "/images/one"}});
  run(A::run);
  ASSERT_EQ(window.forms.size(), 2u);
  const auto& input = form(0);
  for (const auto& f : input.fields) {
    if (f.key != "location") continue;
    EXPECT_EQ(f.choices, (Words{"local", kDestination}));
    EXPECT_EQ(f.choice_labels, (Words{text("this_computer"), "lab \u00b7 " + kRoot}));
  }
  ASSERT_EQ(started_words.size(), 1u);
  EXPECT_EQ(started_words[0], (Words{"run", "--image", "/images/one", "--on", "local", "--name", text("new_vm_name")}));
  EXPECT_TRUE(ran.empty());  // a run reads no machine and makes no plan
  const auto& result = form(1);
  EXPECT_TRUE(result.read_only);
  EXPECT_EQ(result.title, "Title");
  EXPECT_EQ(result.submit_label, "");
  ASSERT_EQ(result.fields.size(), 3u);
  EXPECT_EQ(result.fields[0].key, "message");
  EXPECT_EQ(result.fields[0].label, text("status"));
  EXPECT_EQ(result.fields[0].value, text("image_background_started"));  // not a cloud reference
  EXPECT_EQ(result.fields[1].key, "request");
  EXPECT_EQ(result.fields[1].label, text("request_id"));
  EXPECT_EQ(result.fields[1].value, "req-1");
  EXPECT_EQ(result.fields[2].key, "scope");
  EXPECT_EQ(result.fields[2].value, "/data/root");
  for (const auto& f : result.fields) EXPECT_TRUE(f.read_only);
}

TEST_F(Transfer, StatusTextByKindAndStage) {
  // `start` replaces the starter's answer for the case, so the stage and the id can vary apart
  // from the entered reference.
  struct Case {
    A action;
    Values input;
    Json::Value start;
    std::string status, request;
  };
  const Json::Value starting = orvik::object({{"stage", "starting"}, {"request_id", "r"}});
  const Case cases[] = {
      {A::run, {{"reference", "cloud://team/app:1"}}, starting, text("cloud_background_started"), "r"},
      {A::run, {{"reference", "official://debian:latest"}}, starting, text("cloud_background_started"), "r"},
      {A::run, {{"reference", "cloud:/team/app"}}, starting, text("image_background_started"), "r"},
      {A::download, {{"reference", "/not/cloud"}}, starting, text("cloud_background_started"), "r"},
      {A::download, {{"reference", "r"}}, orvik::object({{"stage", "running"}, {"id", "job-9"}}),
       text("pending_request"), "job-9"},
      {A::download, {{"reference", "r"}}, orvik::object({{"stage", "unknown"}}), text("pending_request"), ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that index 1 is again the result page of the current run.
    window.forms.clear();
    started = c.start;
    window.submit(c.input);
    run(c.action);
    ASSERT_EQ(window.forms.size(), 2u);
    EXPECT_EQ(field(form(1), "message"), c.status) << c.input.begin()->second;
    EXPECT_EQ(field(form(1), "request"), c.request);
  }
}

TEST_F(Transfer, NetworkStepWithoutAnEditorReturnsToTheInput) {
  window.submit({{"reference", "/img"}, {"configure_networks", "on"}});
  // This step closes the input form that comes back. The details page between the two input forms
  // is read-only and takes no step.
  window.dismiss();
  run(A::run);
  ASSERT_EQ(window.forms.size(), 3u);
  // The details page shows the refusal as JSON; the input form comes back
  // with what was entered and the editor switched off.
  EXPECT_TRUE(form(1).read_only);
  EXPECT_EQ(form(1).title, "Title");
  const Json::Value shown = orvik::decode(form(1).fields.at(0).value);
  EXPECT_EQ(shown["code"], "UNSUPPORTED");
  EXPECT_EQ(shown["message"], "This native adapter has no network mapping editor");
  EXPECT_EQ(field(form(2), "reference"), "/img");
  EXPECT_EQ(field(form(2), "configure_networks"), "off");
  EXPECT_TRUE(started_words.empty());
}

TEST_F(Transfer, NetworkEditorFillsTheMap) {
  Values seen;
  // The editor receives the submitted values, still with the switch on. Of its answer, the map and
  // the reference are carried over, while the returned name is not: the command below still has
  // the form's default name.
  editor = [&seen](const Values& values) -> std::optional<Values> {
    seen = values;
    return Values{{"network_map", "/maps/m.json"}, {"reference", "/img2"}, {"name", "ignored"}};
  };
  window.submit({{"reference", "/img"}, {"configure_networks", "on"}});
  // An empty submission sends the form as it was filled in, so the edited reference and the new
  // map go through unchanged. The switch must be off by then, or the editor would open again
  // instead of the run starting.
  window.submit({});
  run(A::run);
  EXPECT_EQ(seen.at("configure_networks"), "on");
  ASSERT_EQ(started_words.size(), 1u);
  EXPECT_EQ(started_words[0], (Words{"run", "--image", "/img2", "--on", "local", "--name", text("new_vm_name"),
                                     "--network-map", "/maps/m.json"}));
  EXPECT_EQ(field(form(1), "configure_networks"), "off");

  // An editor that fails: its error on a details page, then the input form.
  window.forms.clear();
  // A throwing editor must not end the workflow. Its error takes the same route as the missing
  // editor: a details page, then the input form, which the queued dismiss closes.
  editor = [](const Values&) -> std::optional<Values> { throw orvik::Error("NETWORK_MAP_INVALID", "bad map"); };
  window.submit({{"reference", "/img"}, {"configure_networks", "on"}});
  window.dismiss();
  run(A::run);
  ASSERT_EQ(window.forms.size(), 3u);
  EXPECT_EQ(orvik::decode(form(1).fields.at(0).value)["code"], "NETWORK_MAP_INVALID");
}

TEST_F(Transfer, KeyStepAsksForTheKeyAfterTheForm) {
  // Cancelled: back to the input form; chosen: the run starts at once.
  keys = {"", "/home/u/.ssh/id.pub"};
  window.submit({{"reference", "/img"}, {"init_user", "admin"}});
  window.submit({});
  run(A::run);
  EXPECT_EQ(key_requests, 2);
  ASSERT_EQ(window.forms.size(), 3u);
  EXPECT_EQ(field(form(1), "init_user"), "admin");
  ASSERT_EQ(started_words.size(), 1u);
  EXPECT_EQ(started_words[0], (Words{"run", "--image", "/img", "--on", "local", "--name", text("new_vm_name"),
                                     "--init-user", "admin", "--ssh-public-key", "/home/u/.ssh/id.pub"}));
}

TEST_F(Transfer, InputChecksKeepTheFormOpen) {
  // Both attempts go to the same form: `submit` makes the first and `also` the next one after a
  // refusal. The values sit just outside the allowed range of 1 to 86400000 ms, and each adds one
  // entry to the form's errors.
  window.submit({{"reference", "/img"}, {"timeout_ms", "0"}});
  window.also({{"reference", "/img"}, {"timeout_ms", "86400001"}});
  run(A::run);
  ASSERT_EQ(window.forms.size(), 1u);
  EXPECT_EQ(form(0).errors, (Words{"Transfer timeout exceeds the selected operation's finite budget",
                                   "Transfer timeout exceeds the selected operation's finite budget"}));
  EXPECT_TRUE(started_words.empty());
}

TEST_F(Transfer, UploadThroughStoragePlanAndReview) {
  const Json::Value devices = orvik::decode(
      R"([{"id":"disk0","kind":"disk"},{"id":"cd0","kind":"cdrom"},{"id":"cd1","kind":"cdrom"},{"kind":"disk"}])");
  // Three cases of a device's label: disk0 has a path, cd0 has an entry without a path and keeps
  // the line break with nothing after it, and cd1 has no entry and gets no line break.
  configs = {config("vm-a", devices, orvik::decode(R"({"disk0":{"path":"/d/disk0.qcow2"},"cd0":{}})"))};
  plans = {orvik::object({{"ready", true}, {"bytes", 5}})};
  window.submit({{"repository", "team/repo"}});
  // cd1 is not set and stays at "default", so it must not appear in the command. The third
  // submission accepts the review.
  window.submit({{"cd0", "template"}, {"disk0", "include"}});
  window.submit({});
  run(A::push, "vm-a");
  ASSERT_EQ(window.forms.size(), 4u);
  EXPECT_EQ(field(form(0), "vm"), "vm-a");
  EXPECT_EQ(form(0).submit_label, text("cloud_preflight"));
  EXPECT_EQ(ran.at(0), (Words{"config", "show", "vm-a"}));

  const auto& storage = form(1);
  EXPECT_EQ(storage.title, text("storage_devices"));
  EXPECT_EQ(storage.submit_label, text("cloud_preflight"));
  ASSERT_EQ(storage.fields.size(), 3u);  // the device without an id has no field
  EXPECT_EQ(storage.fields[0].label, "disk0 \u00b7 disk\n/d/disk0.qcow2");
  // The template choice depends on the device: this disk is offered three choices, while the cdrom
  // below has "template" as a fourth.
  EXPECT_EQ(storage.fields[0].choices, (Words{"default", "include", "eject"}));
  EXPECT_EQ(storage.fields[0].choice_labels,
            (Words{text("cloud_media_default"), text("cloud_media_include"), text("eject_media")}));
  EXPECT_EQ(storage.fields[1].label, "cd0 \u00b7 cdrom\n");  // a media entry without a path
  EXPECT_EQ(storage.fields[1].choices, (Words{"default", "include", "eject", "template"}));
  EXPECT_EQ(storage.fields[1].choice_labels.back(), text("cloud_media_template"));
  EXPECT_EQ(storage.fields[2].label, "cd1 \u00b7 cdrom");
  for (const auto& f : storage.fields) EXPECT_EQ(f.value, "default");

  // The selections are kept in a map by device id, so cd0 comes before disk0 although the machine
  // lists disk0 first.
  const Words final = {"cloud", "push", "vm-a", "team/repo", "--template-init-device", "cd0", "--include-device",
                       "disk0"};
  // The plan runs the very words of the later start plus "--plan" at the end. Keeping both from
  // one list is what makes the reviewed plan describe the transfer that is started.
  Words plan = final;
  plan.push_back("--plan");
  EXPECT_EQ(ran.at(1), plan);
  const auto& review = form(2);
  EXPECT_EQ(review.title, text("cloud_preflight"));
  EXPECT_EQ(review.submit_label, text("cloud_upload"));
  EXPECT_FALSE(review.read_only);
  ASSERT_EQ(review.fields.size(), 1u);
  EXPECT_EQ(review.fields[0].key, "plan");
  EXPECT_EQ(review.fields[0].label, text("details"));
  EXPECT_TRUE(review.fields[0].read_only);
  EXPECT_EQ(orvik::decode(review.fields[0].value)["bytes"], 5);
  // Exactly one start, and without "--plan": the planning option must not reach the starter.
  EXPECT_EQ(started_words, (std::vector<Words>{final}));
  EXPECT_EQ(field(form(3), "message"), text("cloud_background_started"));
}

TEST_F(Transfer, MediaSelectionsFollowTheMachine) {
  const Json::Value devices = orvik::decode(R"([{"id":"d","kind":"disk"}])");
  // Same machine twice keeps the selection; another machine drops it.
  configs = {config("vm-a", devices), config("vm-a", devices), config("vm-b", devices)};
  plans = {orvik::object({{"ready", false}, {"why", "quota"}}), orvik::object({{"ready", "yes"}})};
  window.submit({{"repository", "r"}});
  window.submit({{"d", "eject"}});
  window.submit({});  // input again, same machine
  window.submit({});  // storage: keeps "eject"
  window.submit({{"vm", "vm-b"}});
  window.dismiss();  // storage of the other machine
  window.dismiss();  // input: cancel
  run(A::push, "vm-a");
  // Seven queued steps make nine forms, because the two pages for plans that are not ready take no
  // step: input, storage, plan, input, storage, plan, input, storage, input.
  ASSERT_EQ(window.forms.size(), 9u);
  // A plan that is not ready: its JSON under the review title, then the input.
  EXPECT_TRUE(form(2).read_only);
  EXPECT_EQ(form(2).title, text("cloud_preflight"));
  EXPECT_EQ(orvik::decode(form(2).fields.at(0).value)["why"], "quota");
  EXPECT_EQ(field(form(3), "repository"), "r");
  EXPECT_EQ(field(form(4), "d"), "eject");
  // "ready" must be true itself: "yes" is not ready.
  EXPECT_TRUE(form(5).read_only);
  EXPECT_EQ(form(5).title, text("cloud_preflight"));
  // The other machine's storage page comes up at "default".
  EXPECT_EQ(form(7).title, text("storage_devices"));
  EXPECT_EQ(field(form(7), "d"), "default");
  EXPECT_TRUE(started_words.empty());
}

TEST_F(Transfer, MediaSelectionsOfAnotherMachineAreDropped) {
  const Json::Value devices = orvik::decode(R"([{"id":"d","kind":"disk"}])");
  configs = {config("vm-a", devices), config("vm-b", devices)};
  window.submit({{"repository", "r"}});
  window.submit({{"d", "eject"}});  // storage of vm-a
  // The plan for vm-a fails, so its selection was made but never started. The switch to vm-b must
  // drop it all the same, directly and without passing through vm-a again.
  plans = {orvik::object({{"throw", "CLOUD_SERVICE_ERROR"}})};
  window.submit({{"vm", "vm-b"}});
  window.dismiss();  // storage of vm-b
  window.dismiss();
  run(A::push, "vm-a");
  ASSERT_EQ(window.forms.size(), 6u);
  // A failed plan: the error's code, message and details, then the input.
  const Json::Value error = orvik::decode(form(2).fields.at(0).value);
  EXPECT_EQ(error["code"], "CLOUD_SERVICE_ERROR");
  EXPECT_EQ(error["message"], "planning failed");
  EXPECT_TRUE(error["details"].isObject());
  EXPECT_EQ(form(4).title, text("storage_devices"));
  EXPECT_EQ(form(4).fields.at(0).value, "default");
  // A node's configuration record is read through its "config".
  window.forms.clear();
  ran.clear();
  // The machine's record sits one level deeper here. If it were read from the top level, no
  // devices would be found and the storage page expected below would not appear.
  configs = {orvik::object({{"schema", "orvik-node-configuration/1"}, {"config", config("vm-c", devices)}})};
  window.submit({{"vm", "vm-c"}, {"repository", "r"}});
  window.dismiss();
  window.dismiss();
  // No source machine is passed this time, so the machine id comes from the submitted form.
  run(A::push);
  ASSERT_EQ(window.forms.size(), 3u);
  EXPECT_EQ(form(1).title, text("storage_devices"));
  EXPECT_EQ(form(1).fields.at(0).key, "d");
}

TEST_F(Transfer, ExportWithoutDevicesGoesStraightToThePlan) {
  // The configuration is read again after each return to the input form. The first answer has no
  // devices, which skips the storage page; the second has a cdrom, so the same machine now gets
  // one.
  configs = {config("vm-x", Json::Value(Json::arrayValue)), config("vm-x", orvik::decode(R"([{"id":"c","kind":"cdrom"}])"))};
  plans = {orvik::object({{"ready", true}})};
  window.submit({{"output", "/exports/x"}});
  window.dismiss();  // review cancelled: back to the input form
  window.submit({});
  window.submit({{"c", "template"}});  // an export offers no template: the form refuses it
  run(A::export_image, "vm-x");
  // The forms are input, review, input, storage, input. The refused "template" leaves no step for
  // the storage page, which therefore closes, and the last input form is dismissed in turn.
  ASSERT_EQ(window.forms.size(), 5u);
  EXPECT_EQ(form(1).title, text("cloud_preflight"));
  EXPECT_EQ(form(1).submit_label, text("image_export"));
  EXPECT_EQ(field(form(2), "output"), "/exports/x");
  const auto& storage = form(3);
  EXPECT_EQ(storage.fields.at(0).choices, (Words{"default", "include", "eject"}));
  EXPECT_FALSE(storage.submitted);
  EXPECT_TRUE(started_words.empty());
}

TEST_F(Transfer, StorageChecksAndStarterFailures) {
  // The storage page refuses a selection the builder refuses and keeps it open.
  configs = {config("vm-a", orvik::decode(R"([{"id":"a","kind":"cdrom"},{"id":"b","kind":"cdrom"}])"))};
  window.submit({{"repository", "r"}});
  // Each choice is valid for its own cdrom; it is the pair that is refused, since a transfer takes
  // at most one template. The page can therefore not find the error by checking one field at a
  // time.
  window.submit({{"a", "template"}, {"b", "template"}});
  window.dismiss();
  run(A::push, "vm-a");
  ASSERT_EQ(window.forms.size(), 3u);
  EXPECT_EQ(form(1).errors, (Words{"Invalid or repeated first-start media selection"}));

  // A starter that fails leaves the workflow with its error.
  window.forms.clear();
  // Unlike a failed plan, which is shown on a page before the input form returns, a failed start
  // is passed on to the caller with its code intact.
  const orvik::native_list::Run refusing = [](Words) -> Json::Value {
    throw orvik::Error("CAPABILITY_UNAVAILABLE", "Background transfer jobs are not available in this build");
  };
  window.submit({{"reference", "cloud://a/b"}});
  orvik::Error e = error_of([&] {
    // The key chooser, the plan runner and the editor are empty functions. A download of this kind
    // goes from the input form to the starter without them; calling one would raise a different
    // exception from the expected error.
    workflow::transfer(A::download, "T", "", window.former(), {}, {}, refusing, "", {}, Json::Value());
  });
  EXPECT_EQ(e.code, "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(window.forms.size(), 1u);
}

TEST(RemoteUpload, RefusesRowsThatAreNotCurrentNodeMachines) {
  orvik_forms_test::Home home;
  orvik::forms_testing::ScriptedWindow window;
  // A row that meets every condition. Each bad row below is a copy with one member changed, so a
  // refusal can be traced to that member alone.
  const Json::Value good = orvik::object({{"location", orvik::object({{"kind", "node"}})},
                                          {"available", true},
                                          {"connection_state", "online"},
                                          {"ref", kNode + "/vm-" + std::string(32, 'a')},
                                          {"node_id", kNode},
                                          {"root_id", kRoot},
                                          {"vm_id", "vm-" + std::string(32, 'a')},
                                          {"placement_revision", 3}});
  // The string "true" is among the bad values because availability has to be a real boolean, in
  // the same way as "ready" in a plan.
  for (const auto& [member, bad] : std::vector<std::pair<std::string, Json::Value>>{
           {"available", false}, {"available", "true"}, {"connection_state", "offline"},
           {"location", orvik::object({{"kind", "local"}})}}) {
    Json::Value row = good;
    row[member] = bad;
    orvik::Error e = error_of([&] { workflow::remote_upload(row, window.former()); });
    EXPECT_EQ(e.code, "TARGET_UNAVAILABLE") << member;
    EXPECT_STREQ(e.what(), "Refresh the selected node before uploading");
  }
  // The row is checked before any form opens, so a refused row leaves nothing on the screen.
  EXPECT_TRUE(window.forms.empty());

  // A current row opens the upload of that machine on its node; reading its
  // configuration now runs in process and, signed out, is refused in the form.
  window.submit({{"repository", "r"}});
  workflow::remote_upload(good, window.former());
  // The refusal arises while the submitted input is being checked, so it lands in this form's
  // errors and no second form, such as the storage page, is opened.
  ASSERT_EQ(window.forms.size(), 1u);
  EXPECT_EQ(window.forms[0].title, text("cloud_upload"));
  EXPECT_EQ(field(window.forms[0], "scope"), kNode + " \u00b7 " + kRoot);
  // The machine field holds the row's `ref`, which is the node id and the machine id joined by a
  // slash, and not the bare `vm_id`.
  EXPECT_EQ(field(window.forms[0], "vm"), good["ref"].asString());
  EXPECT_EQ(window.forms[0].errors, (Words{"Log in normally before querying an enrolled node"}));
}

}  // namespace
