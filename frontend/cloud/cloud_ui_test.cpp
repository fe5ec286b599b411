// The cloud pages' toolkit: request options and the command lines built
// from them, display texts, input forms and image run destinations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

using orvik_forms_test::error_of;
using Words = std::vector<std::string>;
namespace cloud_ui = orvik::cloud_ui;
namespace image_run_ui = orvik::image_run_ui;

const std::string kNode = "node-0123456789abcdef0123456789abcdef";
const std::string kRoot = "root-fedcba9876543210fedcba9876543210";
const std::string kVm = "vm-00112233445566778899aabbccddeeff";

// Only labels a failed expectation: each word is followed by a space, and an empty list gives an
// empty text.
std::string joined(const Words& words) {
  std::string text;
  for (const std::string& w : words) text += w + " ";
  return text;
}

// The request options belong to the whole process, so a value set by one test would change the
// command words another test expects. TearDown runs after a failed assertion too, which keeps one
// failure from spreading.
class CloudUi : public ::testing::Test {
 protected:
  void TearDown() override { cloud_ui::set_request_options("", ""); }
  orvik_forms_test::Home home;
};

// Both options are set, so each row shows which of the two its command receives.
TEST_F(CloudUi, RequestOptionsGoOnlyToTheCommandsTheyApplyTo) {
  cloud_ui::set_request_options("60000", "aarch64");
  struct Case {
    Words in, out;
  };
  // Additions go at the end, the timeout before the architecture. With an --arch already given,
  // only the timeout follows it, and a given --timeout 5000 is not replaced by 60000. The last two
  // rows are shorter than a command with a subcommand, so the second word must not be read
  // unconditionally.
  const Case cases[] = {
      {{"cloud", "list"}, {"cloud", "list", "--timeout", "60000"}},
      {{"cloud", "task", "list"}, {"cloud", "task", "list", "--timeout", "60000"}},
      {{"cloud", "task", "resume", "t1"}, {"cloud", "task", "resume", "t1"}},
      {{"cloud", "push", "vm1", "repo"}, {"cloud", "push", "vm1", "repo"}},
      {{"cloud", "pull", "cloud://a/b"}, {"cloud", "pull", "cloud://a/b"}},
      {{"cloud", "cache", "list"}, {"cloud", "cache", "list"}},
      {{"login"}, {"login", "--timeout", "60000"}},
      {{"logout", "--timeout", "5000"}, {"logout", "--timeout", "5000"}},
      {{"cloud", "catalog"}, {"cloud", "catalog", "--timeout", "60000", "--arch", "aarch64"}},
      {{"cloud", "catalog", "--arch", "x86_64"}, {"cloud", "catalog", "--arch", "x86_64", "--timeout", "60000"}},
      {{"image", "export"}, {"image", "export"}},
      {{"cloud"}, {"cloud"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_ui::request_arguments(c.in), c.out) << joined(c.in);

  // An empty option adds no words at all, rather than an option name with an empty value.
  cloud_ui::set_request_options("", "");
  EXPECT_EQ(cloud_ui::request_arguments({"cloud", "list"}), (Words{"cloud", "list"}));
  // The data root goes in front, except for the account commands and a
  // command that runs on another node.
  EXPECT_EQ(cloud_ui::command_arguments("/r", {"cloud", "account"}), (Words{"--root", "/r", "cloud", "account"}));
  EXPECT_EQ(cloud_ui::command_arguments("/r", {"login"}), (Words{"login"}));
  EXPECT_EQ(cloud_ui::command_arguments("/r", {"run", "--image", "x", "--on", kNode}),
            (Words{"run", "--image", "x", "--on", kNode}));
  // The root rule looks for its exceptions only, so even an empty command gets the root.
  EXPECT_EQ(cloud_ui::command_arguments("/r", {}), (Words{"--root", "/r"}));
}

TEST_F(CloudUi, RequestOptionChecks) {
  // Both ends of the range are accepted, and so are a leading zero and the empty text that clears
  // the option.
  for (const char* good : {"1", "300000", "0300", ""}) {
    EXPECT_NO_THROW(cloud_ui::set_request_options(good, "")) << good;
  }
  // The text is kept as typed: "0300" comes back with its zero, not as "300". The refused pairs
  // below are measured against this stored pair.
  cloud_ui::set_request_options("0300", "x86_64");
  EXPECT_EQ(cloud_ui::request_options().timeout, "0300");
  // 300001 is one past the limit. The last three show that the whole text must be digits: no
  // trailing letter, leading space or sign is dropped.
  for (const char* bad : {"0", "300001", "1000000", "12a", " 12", "-1"}) {
    orvik::Error e = error_of([&] { cloud_ui::set_request_options(bad, ""); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << bad;
    EXPECT_STREQ(e.what(), "Request timeout must be 1..300000 milliseconds");
  }
  // The timeout "5" is valid here, so only the architecture can fail. If it were stored before the
  // architecture is checked, the timeout read back below would be "5" instead of "0300".
  for (const char* bad : {"i386", "X86_64"}) {
    EXPECT_STREQ(error_of([&] { cloud_ui::set_request_options("5", bad); }).what(),
                 "Catalog architecture must be x86_64 or aarch64");
  }
  // A refused pair changes nothing.
  EXPECT_EQ(cloud_ui::request_options().timeout, "0300");
  EXPECT_EQ(cloud_ui::request_options().arch, "x86_64");
}

TEST_F(CloudUi, DisplayTexts) {
  // Plain bytes have no decimal, so 1023 stays "1023 B" while 1536 / 1024 gives "1.5 KiB".
  // 3221225472 is 3 * 1024^3. TiB is the largest unit, so 2^50 bytes read as 1024.0 TiB instead of
  // moving on to a further unit.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {3221225472ull, "3.0 GiB"}, {1ull << 50, "1024.0 TiB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(cloud_ui::bytes(n), text) << n;

  // The numbers cover the edge cases: 3.0 is integral and loses its fraction, 2.5 is not and takes
  // the fallback, and 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit
  // integer.
  Json::Value o = orvik::decode(R"({"s":"text","t":true,"f":false,"n":-3,"d":3.0,"h":2.5,"a":[1],"u":18446744073709551615})");
  const std::string yes = orvik::ui::text("yes"), no = orvik::ui::text("no");
  const std::pair<const char*, const char*> members[] = {
      {"s", "text"}, {"t", yes.c_str()}, {"f", no.c_str()}, {"n", "-3"}, {"d", "3"},
      {"h", "fb"},   {"a", "fb"},  {"missing", "fb"}, {"u", "18446744073709551615"},
  };
  for (const auto& [name, text] : members) EXPECT_EQ(cloud_ui::string_value(o, name, "fb"), text) << name;
  // A value that is not an object has no members to look up, so the fallback must come before any
  // lookup by name.
  EXPECT_EQ(cloud_ui::string_value(Json::Value(1), "s", "fb"), "fb");

  EXPECT_EQ(cloud_ui::result_text(Json::Value()), orvik::ui::text("cloud_done"));
  EXPECT_EQ(cloud_ui::result_text(Json::Value("plain")), "plain");
  // Members come out sorted by name, so "data" precedes "ok" although the input has them the other
  // way round.
  EXPECT_EQ(cloud_ui::result_text(orvik::decode(R"({"ok":true,"data":[1,2]})")), R"({"data":[1,2],"ok":true})");
}

TEST_F(CloudUi, SubmitLabelsAndInputForms) {
  using A = cloud_ui::InputAction;
  // The value 9 names no action. The cast is still valid because a scoped enum holds any int, so
  // the fallback text can be tested.
  const std::pair<A, const char*> labels[] = {
      {A::create_repository, "cloud_create_repository"}, {A::push, "cloud_preflight"},
      {A::download, "cloud_download"},   {A::run, "image_run"},
      {A::cancel_transfer, "cloud_cancel_transfer"},     {A::resume_transfer, "cloud_resume_transfer"},
      {A::cache, "cloud_preflight"},     {A::export_image, "image_export"},
      {static_cast<A>(9), "save"},
  };
  for (const auto& [action, key] : labels) EXPECT_EQ(cloud_ui::submit_label(action), orvik::ui::text(key)) << key;

  // Turns a form into one line, so a single comparison checks field order, required marks and
  // starting values. A required field "vm" holding "given" reads "vm*=given ".
  auto keys = [](A action) {
    std::string joined;
    for (const auto& f : cloud_ui::input_field_descriptors(action, "given")) {
      joined += f.key + (f.required ? "*" : "") + "=" + f.value + " ";
    }
    return joined;
  };
  EXPECT_EQ(keys(A::create_repository), "slug*= name*= ");
  EXPECT_EQ(keys(A::push), "vm*=given repository*= version= timeout_ms= ");
  EXPECT_EQ(keys(A::download), "reference*= location*=local arch= timeout_ms= ");
  // The suggested machine name comes from the text catalogue, so the expected text is looked up
  // rather than written out.
  EXPECT_EQ(keys(A::run), "reference*= location*=local name*=" + orvik::ui::text("new_vm_name") +
                              " init_user= ssh_public_key= network_map= configure_networks=off arch= timeout_ms= ");
  EXPECT_EQ(keys(A::export_image), "vm*=given output*= timeout_ms= ");
  EXPECT_EQ(keys(A::cancel_transfer), "task*= ");
  EXPECT_EQ(keys(A::cache), "cache*= ");
  EXPECT_EQ(keys(static_cast<A>(9)), "");
  // The positions follow the run form's order checked above: 0 is the reference, 1 the location
  // and 7 the architecture.
  const auto run = cloud_ui::input_field_descriptors(A::run, "");
  // The descriptor offers this computer only; the transfer workflow adds the node destinations
  // from the registry.
  EXPECT_EQ(run[1].choices, (Words{"local"}));
  EXPECT_EQ(run[1].choice_labels, (Words{orvik::ui::text("this_computer")}));
  EXPECT_EQ(run[7].choices, (Words{"", "x86_64", "aarch64", "i386"}));
  EXPECT_EQ(run[7].choice_labels[0], orvik::ui::text("cloud_this_arch"));
  EXPECT_EQ(run[0].label, orvik::ui::text("image_source") + "\n" + orvik::ui::text("image_source_hint"));

  // Any record with the descriptor's members takes the same fields.
  struct Record {
    std::string key, label, value;
    std::vector<std::string> choices;
    // The descriptor has no such member, so the copy must leave this default alone.
    std::string section = "untouched";
    // This flag and multiline start as true, the opposite of what the form gives, so a member that
    // was not copied would show.
    bool read_only = true, required = false;
    std::vector<std::string> choice_labels;
    bool multiline = true;
  };
  const auto records = cloud_ui::input_fields<Record>(A::create_repository, "");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, "slug");
  EXPECT_EQ(records[0].label, orvik::ui::text("cloud_repository_slug"));
  EXPECT_TRUE(records[0].required && !records[0].read_only && !records[0].multiline);
  EXPECT_EQ(records[1].section, "untouched");
}

// A root that meets every condition for a destination. The tests spoil one member at a time, so a
// skipped root has a single cause.
Json::Value node_root(const std::string& node, const std::string& root) {
  return orvik::object({{"manager_remote", true}, {"available", true}, {"connection_state", "online"},
                        {"manager_role", "manager"}, {"node_id", node}, {"root_id", root}, {"node_name", "lab"}});
}

TEST(ImageRunDestinations, OnlyAuthorizedOnlineNodeRoots) {
  const std::string other_root = "root-" + std::string(32, 'a');
  Json::Value registry;
  registry["roots"].append(orvik::object({{"root_id", kRoot}, {"path", "/local"}}));  // this computer's
  registry["roots"].append(node_root(kNode, kRoot));
  // Without a node name, the label falls back to the node id.
  Json::Value nameless = node_root(kNode, other_root);
  nameless.removeMember("node_name");
  registry["roots"].append(nameless);
  // Each pair spoils one member. The two integer 1 values show that the flags must be real
  // booleans, not merely values that convert to true.
  for (const auto& [member, value] : std::vector<std::pair<std::string, Json::Value>>{
           {"manager_role", "viewer"}, {"connection_state", "offline"}, {"available", false},
           {"manager_remote", 1}, {"available", 1}}) {
    // The skipped roots share one id on purpose: roots that are filtered out must not count as
    // duplicates of each other.
    Json::Value skipped = node_root(kNode, "root-" + std::string(32, 'b'));
    skipped[member] = value;
    registry["roots"].append(skipped);
  }
  Json::Value no_remote = node_root(kNode, "root-" + std::string(32, 'c'));
  no_remote.removeMember("manager_remote");
  registry["roots"].append(no_remote);
  const auto list = image_run_ui::destinations(registry);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, kNode + "/" + kRoot);
  EXPECT_EQ(list[0].second, "lab \u00b7 " + kRoot);
  EXPECT_EQ(list[1].second, kNode + " \u00b7 " + other_root);
  EXPECT_TRUE(image_run_ui::destinations(Json::Value()).empty());

  Json::Value twice;
  twice["roots"].append(node_root(kNode, kRoot));
  // Node and root together identify a destination, so a different display name does not make the
  // second entry distinct.
  Json::Value renamed = node_root(kNode, kRoot);
  renamed["node_name"] = "other name";
  twice["roots"].append(renamed);
  orvik::Error e = error_of([&] { image_run_ui::destinations(twice); });
  EXPECT_EQ(e.code, "INVENTORY_INVALID");
  EXPECT_STREQ(e.what(), "Duplicate image destination");
  Json::Value bad;
  // A malformed node id in an otherwise usable root fails the whole list; the entry is not
  // silently dropped.
  bad["roots"].append(node_root("node-XYZ", kRoot));
  EXPECT_EQ(error_of([&] { image_run_ui::destinations(bad); }).code, "INVALID_ARGUMENT");
}

TEST(ImageRunDestinations, TargetArgumentsAndRemoteRuns) {
  EXPECT_EQ(image_run_ui::target_arguments("local"), (Words{"--on", "local"}));
  EXPECT_EQ(image_run_ui::target_arguments(kNode + "/" + kRoot), (Words{"--on", kNode, "--root-id", kRoot}));
  std::string upper = kNode + "/" + kRoot;
  // Position 6 is the second digit after "node-", so this is an otherwise valid destination with
  // one upper-case hex digit.
  upper[6] = 'A';
  // The whole text must match: a missing "root-" prefix, a leading "x", a trailing space, an empty
  // text and a different case of "local" are all refused.
  for (const std::string& bad : {upper, kNode + "/" + kRoot.substr(5), "x" + kNode + "/" + kRoot,
                                 kNode + "/" + kRoot + " ", std::string(""), std::string("Local")}) {
    orvik::Error e = error_of([&] { image_run_ui::target_arguments(bad); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << bad;
    EXPECT_STREQ(e.what(), "Select this computer or an authorized node data root");
  }
  // An --on without a value names no node, while "--on=" counts as remote because its value is not
  // "local". A push is judged by its machine reference instead, and image export is not remote
  // even with a node after --on.
  const std::pair<Words, bool> runs[] = {
      {{"run", "ref", "--on", kNode}, true},
      {{"run", "ref", "--on", "local"}, false},
      {{"run", "ref", "--on"}, false},
      {{"cloud", "pull", "ref", "--on=" + kNode}, true},
      {{"cloud", "pull", "ref", "--on=local"}, false},
      {{"cloud", "pull", "ref", "--on="}, true},
      {{"cloud", "push", kNode + "/" + kVm}, true},
      {{"cloud", "push", "my-vm"}, false},
      {{"run", "ref"}, false},
      {{"run"}, false},
      {{"image", "export", "--on", kNode}, false},
      {{}, false},
  };
  for (const auto& [words, remote] : runs) {
    EXPECT_EQ(image_run_ui::remote_run(words), remote) << joined(words);
  }
}

}  // namespace
