// The local main road run through the built executable: create, list, show,
// configuration and device changes, start, power words and deletion, each
// in a private data root.
#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::one_envelope;
using orvik_test::Outcome;
using orvik_test::Words;

using MainRoad = orvik_test::CommandSession;

// The order of the steps matters. Request c2 meets a taken name only because c1 has already made
// the machine, and the closing block reads the records that both requests left behind.
TEST_F(MainRoad, CreateIsJournaledUnderItsRequestId) {
  Outcome first = run({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--request-id", "c1"});
  ASSERT_EQ(first.status, 0) << first.out;
  const Json::Value config = one_envelope(first.out)["data"];
  // An id is "vm-" and 32 lowercase hex digits, 35 characters in all. An id written by hand
  // elsewhere in these tests has to keep that shape.
  EXPECT_TRUE(std::regex_match(config["vm_id"].asString(), std::regex("vm-[0-9a-f]{32}")));
  EXPECT_EQ(config["config_revision"], Json::Value(1));
  EXPECT_EQ(config["name"].asString(), "alpha");
  EXPECT_TRUE(config["media"].empty());  // --disk-mib 0 makes no disk
  EXPECT_TRUE(fs::is_regular_file(vm_dir(config) / "config.json"));
  // With no disk asked for, the disks directory itself must be missing, not merely empty.
  EXPECT_FALSE(fs::exists(vm_dir(config) / "disks"));

  // The same request again answers the first envelope byte for byte, also
  // when only --json, --timeout or --root differ.
  Outcome again = run({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--request-id", "c1", "--json",
                       "--timeout", "999", "--root", root().string()});
  // The raw text is compared, not the parsed JSON, so an answer built afresh with another field
  // order or a new time in it would fail here.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, first.out);

  // Only the disk size differs from the first run, 1 instead of 0. The name alpha is taken by now
  // as well, so this also shows that the conflict on the request id is reported ahead of
  // ALREADY_EXISTS.
  Json::Value conflict = error({"create", "alpha", "--preset", "dos", "--disk-mib", "1", "--request-id", "c1"});
  EXPECT_EQ(conflict["code"].asString(), "REQUEST_CONFLICT");
  EXPECT_EQ(conflict["message"].asString(), "Request ID already used with different arguments");

  // These are the arguments of the first run under a fresh id, so nothing is replayed: the command
  // runs as a new request and is refused for the name.
  Json::Value exists = error({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--request-id", "c2"});
  EXPECT_EQ(exists["code"].asString(), "ALREADY_EXISTS");
  EXPECT_EQ(exists["message"].asString(), "VM name already exists");

  // The journal holds both outcomes.
  Json::Value shown = data({"request", "show", "c1"});
  // A refusal is journaled like a success, so c2 can be looked up and reads "failed". An id that
  // was never used gives RESOURCE_MISSING, not the NOT_FOUND that an unresolved machine gives.
  EXPECT_EQ(shown["state"].asString(), "completed");
  EXPECT_EQ(shown["vm_id"], config["vm_id"]);
  EXPECT_EQ(data({"request", "show", "c2"})["state"].asString(), "failed");
  EXPECT_EQ(error({"request", "show", "never"})["code"].asString(), "RESOURCE_MISSING");
}

// A creation whose process died before its outcome was recorded is settled
// by its repeat: completed when the machine exists at revision 1, else the
// pending record; the command does not run a second time.
TEST_F(MainRoad, InterruptedCreateIsSettledByItsRepeat) {
  const Json::Value config = create("alpha");
  // These words have to agree with the arguments recorded for create-alpha. If they differed, the
  // repeat would end in REQUEST_CONFLICT and never reach the settling that is tested here.
  const Words line = {"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--request-id"};
  const fs::path requests = root() / "requests";
  // The journal keeps one JSON file per request, named after the request id. Editing that file
  // imitates a crash without having to kill a process at the right moment.
  std::ifstream in(requests / "create-alpha.json");
  Json::Value interrupted;
  in >> interrupted;
  // Without its result and finish time, and marked pending, the record looks as it would if the
  // process had ended after writing the machine but before recording the outcome. The machine
  // itself is left untouched.
  interrupted.removeMember("result");
  interrupted.removeMember("finished_at");
  interrupted["state"] = "pending";
  // The unnamed stream is closed at the end of this statement, so the edited record is fully
  // written before the next command reads it.
  std::ofstream(requests / "create-alpha.json") << interrupted.toStyledString();

  Words repeat = line;
  repeat.push_back("create-alpha");
  Json::Value settled = command(repeat);
  EXPECT_TRUE(settled["ok"].asBool());
  EXPECT_EQ(settled["operation_state"].asString(), "completed");
  // The stored result was cut out above, so this data cannot be a copy of it. It still has to
  // equal what the first creation returned.
  EXPECT_EQ(settled["data"], config);
  EXPECT_EQ(data({"request", "show", "create-alpha"})["state"].asString(), "completed");

  // Died before the machine was written: nothing was made, the request
  // failed and a new one may create the machine.
  interrupted["request_id"] = "c2";
  // This id has a valid form but belongs to no machine here, so nothing on disk backs the pending
  // record. The file name and the request_id inside it both become c2, which makes it a separate
  // request with the same arguments.
  interrupted["vm_id"] = "vm-00000000000000000000000000000000";
  std::ofstream(requests / "c2.json") << interrupted.toStyledString();
  repeat.back() = "c2";
  Json::Value failed = command(repeat);
  EXPECT_FALSE(failed["ok"].asBool());
  EXPECT_EQ(failed["error"]["code"].asString(), "REQUEST_INTERRUPTED");
  EXPECT_EQ(data({"request", "show", "c2"})["state"].asString(), "failed");
  // The count of one covers both repeats. Had the second one really run the creation, it would
  // have met the taken name and answered ALREADY_EXISTS instead of REQUEST_INTERRUPTED.
  EXPECT_EQ(data({"ls"})["machines"].size(), 1u);
}

TEST_F(MainRoad, CreationRefusals) {
  struct Case {
    Words line;
    std::string code;
    std::string message;
  };
  // The first size is one past the limit: 16 TiB is 16 * 1024 * 1024 = 16777216 MiB, so 16777217
  // is the smallest value that is refused as too large.
  const Case cases[] = {
      {{"create", "big", "--preset", "dos", "--disk-mib", "16777217"}, "INVALID_ARGUMENT", "Disk exceeds 16 TiB"},
      {{"create", "odd", "--preset", "nope", "--disk-mib", "0"}, "NOT_FOUND", "Unknown preset"},
      {{"create", "odd", "--preset", "dos", "--disk-mib", "x"}, "INVALID_ARGUMENT", "Expected unsigned integer for --disk-mib"},
  };
  for (const Case& c : cases) {
    Json::Value e = error(c.line);
    EXPECT_EQ(e["code"].asString(), c.code) << c.line[1];
    EXPECT_EQ(e["message"].asString(), c.message) << c.line[1];
  }
  // A refused creation must leave no machine behind, not even a partly made one that a listing
  // would show.
  EXPECT_TRUE(data({"ls"})["machines"].empty());
}

// Disks made by the auxiliary engine: the machine's first disk at creation,
// and one more for an empty disk device with storage create.
TEST_F(MainRoad, DisksAreCreatedByTheEngine) {
  const Json::Value made = data({"create", "disky", "--preset", "dos", "--disk-mib", "1"});
  // The path in the configuration is relative to the machine's own directory, which is why the
  // file is looked up below under vms and the vm_id.
  EXPECT_EQ(made["media"]["disk0"]["path"].asString(), "disks/disk0.qcow2");
  const fs::path vms = home_ / "local" / "orvik" / "data" / "vms" / made["vm_id"].asString();
  std::ifstream image(vms / "disks" / "disk0.qcow2", std::ios::binary);
  char magic[4] = {};
  image.read(magic, 4);
  // A qcow2 image starts with the letters QFI and the byte 0xfb, so this tells a real image from
  // an empty or raw file. The length is passed because the four characters have no terminating
  // zero.
  EXPECT_EQ(std::string(magic, 4), "QFI\xfb");
  for (const auto& entry : fs::directory_iterator(vms / "disks")) {
    EXPECT_EQ(entry.path().extension(), ".qcow2") << entry.path();  // no temporary left
  }

  const Json::Value empty = data({"create", "spare", "--preset", "dos", "--disk-mib", "0"});
  // The device disk0 exists on spare although no medium is in it, and storage create fills that
  // gap. It is a configuration change, so it names the current revision, 1.
  const Json::Value attached =
      data({"storage", "create", "spare", "--device", "disk0", "--disk-mib", "2", "--format", "raw", "--revision", "1"});
  const std::string path = attached["media"]["disk0"]["path"].asString();
  // A disk added later gets a name made of 32 hex digits, unlike the fixed disk0.qcow2 that
  // creation gives to the first disk.
  EXPECT_TRUE(std::regex_match(path, std::regex("disks/disk-[0-9a-f]{32}\\.raw"))) << path;
  // A raw image is as long as the disk it holds, so the size can be checked exactly: 2 << 20 is
  // 2097152 bytes, which is 2 MiB. A qcow2 file would not allow this comparison.
  EXPECT_EQ(fs::file_size(home_ / "local" / "orvik" / "data" / "vms" / empty["vm_id"].asString() / path), 2u << 20);
  struct Case {
    Words line;
    std::string code;
    std::string message;
  };
  // This machine keeps disk0 empty. On spare, where the drive is now filled, the size and format
  // cases could be refused for the existing medium instead of for the value under test.
  data({"create", "bare", "--preset", "dos", "--disk-mib", "0"});
  // Each case passes the revision its machine should stand at, so that a stale number does not
  // hide the refusal wanted: 2 for spare after its one disk creation, 1 for bare and disky.
  const Case cases[] = {
      {{"storage", "create", "spare", "--device", "disk0", "--disk-mib", "2", "--format", "raw", "--revision", "2"},
       "ALREADY_EXISTS", "Eject the existing medium before creating a disk"},
      {{"storage", "create", "spare", "--device", "cd0", "--disk-mib", "2", "--format", "raw", "--revision", "2"},
       "INVALID_ARGUMENT", "Disk creation requires a hard disk device"},
      {{"storage", "create", "bare", "--device", "disk0", "--disk-mib", "0", "--format", "raw", "--revision", "1"},
       "INVALID_ARGUMENT", "Disk size must be 1..16777216 MiB"},
      {{"storage", "create", "bare", "--device", "disk0", "--disk-mib", "1", "--format", "vmdk", "--revision", "1"},
       "INVALID_ARGUMENT", "Explicit disk format required"},
      {{"storage", "create", "disky", "--device", "nope", "--disk-mib", "1", "--format", "raw", "--revision", "1"},
       "NOT_FOUND", "Device not found"},
  };
  for (const Case& c : cases) {
    Json::Value e = error(c.line);
    EXPECT_EQ(e["code"].asString(), c.code) << c.message;
    EXPECT_EQ(e["message"].asString(), c.message);
  }
}

TEST_F(MainRoad, InventoryListsAndSelects) {
  // The machines are made in reverse alphabetical order, so a listing in order of creation would
  // fail the check for sorting by name.
  const Json::Value beta = create("beta");
  const Json::Value alpha = create("alpha");
  for (const char* word : {"ls", "list"}) {
    const Json::Value inventory = data({word});
    EXPECT_EQ(inventory["schema"].asString(), "orvik-inventory/1");
    EXPECT_TRUE(inventory["complete"].asBool());
    ASSERT_EQ(inventory["machines"].size(), 2u);
    EXPECT_EQ(inventory["machines"][0]["name"].asString(), "alpha");  // sorted by name
    EXPECT_EQ(inventory["machines"][1]["name"].asString(), "beta");
    EXPECT_EQ(inventory["machines"][0]["state"].asString(), "stopped");
    // A reference is the node id, a slash and the vm_id. The same form is accepted as a selector
    // further down.
    EXPECT_EQ(inventory["machines"][0]["ref"].asString(),
              inventory["node_id"].asString() + "/" + alpha["vm_id"].asString());
    // Not being signed in does not make the listing incomplete, as `complete` is true above. With
    // --local the remote state reads not_requested instead, which keeps "not asked" apart from
    // "asked without a login".
    EXPECT_EQ(inventory["remote_sources"]["state"].asString(), "not_authenticated");
  }
  EXPECT_TRUE(data({"ps"})["machines"].empty());  // nothing runs
  EXPECT_EQ(data({"ls", "--local"})["remote_sources"]["state"].asString(), "not_requested");

  Outcome table = run({"ls", "--format", "table"});
  EXPECT_EQ(table.status, 0);
  const std::string node = data({"ls"})["node_id"].asString();
  // A Markdown table, as the manual shows it.
  const std::string header = "| Name | Ref | State | Location |\n|---|---|---|---|\n";
  EXPECT_EQ(table.out, header + "| alpha | " + node + "/" + alpha["vm_id"].asString() + " | stopped | local |\n" +
                           "| beta | " + node + "/" + beta["vm_id"].asString() + " | stopped | local |\n");
  // A table without machines still prints its header and separator, so the output stays a valid
  // table with no rows.
  Outcome empty_ps = run({"ps", "--format", "table"});
  EXPECT_EQ(empty_ps.out, header);

  // A machine is named by its name, its id, an id prefix or its reference.
  const std::string id = alpha["vm_id"].asString();
  // The prefix of 8 characters is "vm-" and five hex digits. It has to lead to alpha alone
  // although beta is in the same store.
  for (const std::string& selector : {std::string("alpha"), id, id.substr(0, 8), node + "/" + id}) {
    EXPECT_EQ(data({"config", "show", selector})["vm_id"].asString(), id) << selector;
  }
  Json::Value missing = error({"show", "gamma"});
  EXPECT_EQ(missing["code"].asString(), "NOT_FOUND");
  EXPECT_EQ(missing["message"].asString(), "VM was not found in the selected inventory scope");

  Json::Value shown = data({"show", "alpha"});
  // What creation returned is the whole configuration document, so it can be compared with the
  // config part of show as it is.
  EXPECT_EQ(shown["config"], alpha);
  EXPECT_EQ(shown["runtime"]["state"].asString(), "stopped");
  EXPECT_EQ(shown["ref"].asString(), node + "/" + id);
  EXPECT_EQ(shown["location"].asString(), "local");
  EXPECT_EQ(shown["placement_revision"], Json::Value(1));
}

// The steps form one chain of revisions: creation gives 1, apply 2, remove 3, add 4 and update 5.
// A refused command in between must not raise the number, or the next --revision would be stale. A
// step put in or taken out shifts the numbers after it.
TEST_F(MainRoad, ConfigurationAndDevices) {
  const Json::Value alpha = create("alpha");
  EXPECT_EQ(data({"config", "show", "alpha"}), alpha);
  Json::Value valid = data({"config", "validate", "alpha"});
  EXPECT_TRUE(valid["valid"].asBool());
  EXPECT_EQ(valid["config_revision"], Json::Value(1));

  Json::Value changed = alpha;
  changed["memory_mib"] = 64;
  changed["config_revision"] = 99;  // the document's own revision does not matter
  const std::string file = write_document("apply.json", changed);
  // Leaving out --revision is refused just like a wrong one. The details carry the current number,
  // so a caller can look at the change again and retry with it.
  Json::Value stale = error({"config", "apply", "alpha", "--file", file});
  EXPECT_EQ(stale["code"].asString(), "CONFIG_CONFLICT");
  EXPECT_EQ(stale["message"].asString(), "Expected current --revision");
  EXPECT_EQ(stale["details"]["current_revision"], Json::Value(1));
  Json::Value applied = data({"config", "apply", "alpha", "--file", file, "--revision", "1"});
  EXPECT_EQ(applied["config_revision"], Json::Value(2));
  EXPECT_EQ(applied["memory_mib"], Json::Value(64));
  EXPECT_EQ(data({"config", "show", "alpha"}), applied);
  // The same file against revision 1 worked a moment ago, but the machine now stands at 2. This
  // keeps a writer with an old copy from overwriting a newer change.
  EXPECT_EQ(error({"config", "apply", "alpha", "--file", file, "--revision", "1"})["code"].asString(),
            "CONFIG_CONFLICT");

  // The document starts from the applied configuration and is sent with the current revision 2, so
  // the changed vm_id is the only ground for refusal.
  Json::Value foreign = applied;
  foreign["vm_id"] = "vm-00000000000000000000000000000000";
  Json::Value identity =
      error({"config", "apply", "alpha", "--file", write_document("foreign.json", foreign), "--revision", "2"});
  EXPECT_EQ(identity["message"].asString(),
            "VM identity, preset provenance and pinned firmware cannot be replaced by config apply");
  EXPECT_EQ(error({"config", "frobnicate", "alpha", "--revision", "2"})["message"].asString(), "Unknown command");

  // Devices.
  const Json::Value devices = data({"device", "list", "alpha"});
  ASSERT_TRUE(devices.isArray());
  ASSERT_FALSE(devices.empty());
  const Json::Value first = devices[0];
  const std::string existing = write_document("existing.json", first);
  Json::Value duplicate = error({"device", "add", "alpha", "--file", existing, "--revision", "2"});
  EXPECT_EQ(duplicate["code"].asString(), "ALREADY_EXISTS");
  EXPECT_EQ(duplicate["message"].asString(), "Device ID already exists");

  // Update finds its device by the id inside the document, and an id the machine lacks is an
  // error. It does not add the device.
  Json::Value unknown_device = first;
  unknown_device["id"] = "nothere";
  Json::Value not_found = error(
      {"device", "update", "alpha", "--file", write_document("unknown.json", unknown_device), "--revision", "2"});
  EXPECT_EQ(not_found["code"].asString(), "NOT_FOUND");
  EXPECT_EQ(not_found["message"].asString(), "Device not found");

  Json::Value removed = data({"device", "remove", "alpha", "--device", first["id"].asString(), "--revision", "2"});
  EXPECT_EQ(removed["config_revision"], Json::Value(3));
  EXPECT_EQ(removed["devices"].size(), devices.size() - 1);
  Json::Value added = data({"device", "add", "alpha", "--file", existing, "--revision", "3"});
  EXPECT_EQ(added["config_revision"], Json::Value(4));
  // Adding appends: the device that stood first before its removal comes back as the last one,
  // otherwise unchanged.
  EXPECT_EQ(added["devices"][added["devices"].size() - 1], first);
  // The document equals the stored device, yet the update still counts as a change and moves the
  // revision from 4 to 5.
  Json::Value updated = data({"device", "update", "alpha", "--file", existing, "--revision", "4"});
  EXPECT_EQ(updated["config_revision"], Json::Value(5));
  EXPECT_EQ(error({"device", "frobnicate", "alpha", "--revision", "5"})["message"].asString(),
            "Unknown device operation");
  // Without --revision the same unknown word gives CONFIG_CONFLICT, so the revision is checked
  // before the operation is looked at. The case above had to pass 5 to get as far as the word.
  EXPECT_EQ(error({"device", "frobnicate", "alpha"})["code"].asString(), "CONFIG_CONFLICT");
}

TEST_F(MainRoad, SettingsResources) {
  const Json::Value alpha = create("alpha");
  const Json::Value resources = data({"config", "resources", "alpha"});
  EXPECT_EQ(resources["schema"].asString(), "orvik-vm-resources/1");
  EXPECT_EQ(resources["target"]["vm_id"], alpha["vm_id"]);
  EXPECT_EQ(resources["target"]["schema"].asString(), "orvik-vm-target/1");
  EXPECT_EQ(resources["config_revision"], Json::Value(1));
  EXPECT_EQ(resources["observation"].asString(), "saved-definitions-not-readiness");
  EXPECT_EQ(resources["catalog"].size(), 12u);
  EXPECT_TRUE(resources["networks"].isArray() && resources["networks"].empty());
  EXPECT_TRUE(resources["retained_media"].isArray());
  EXPECT_EQ(resources["interfaces"].size(), 1u);
  EXPECT_EQ(resources["resources_revision"].asString().size(), 64u);
  // The printed text is searched, not single fields, so the data root would be found wherever in
  // the answer it appeared.
  EXPECT_EQ(last_output_.find(root().string()), std::string::npos);  // no host path
  // The same machine read again gives the same revision.
  EXPECT_EQ(data({"config", "resources", "alpha"})["resources_revision"], resources["resources_revision"]);

  // The word count is checked before the options.
  for (const Words& words : {Words{"config", "resources", "alpha", "extra"},
                             Words{"config", "resources", "alpha", "extra", "--file", "x.json"}}) {
    // The second set of words has both faults, an extra word and --file, and must still get the
    // message about the words.
    const Json::Value refused = error(words);
    EXPECT_EQ(refused["code"].asString(), "INVALID_ARGUMENT");
    EXPECT_EQ(refused["message"].asString(), "Use config resources VM_REF");
  }
  const Json::Value option = error({"config", "resources", "alpha", "--file", "x.json"});
  EXPECT_EQ(option["code"].asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(option["message"].asString(), "Settings resources do not accept --file");
}

TEST_F(MainRoad, StartWhoseEngineFailsLeavesTheMachineStopped) {
  const Json::Value alpha = create("alpha");
  const fs::path dir = vm_dir(alpha);
  break_engine_start("alpha");
  Outcome started = run({"start", "alpha", "--request-id", "s1"});
  EXPECT_EQ(started.status, 2);
  const Json::Value failure = one_envelope(started.out)["error"];
  // The supervisor's own error when it recorded one, else START_FAILED.
  std::string expected = "START_FAILED";
  if (fs::exists(dir / "runtime.json")) {
    std::ifstream in(dir / "runtime.json");
    Json::Value record;
    in >> record;
    if (record["error_code"].isString()) expected = record["error_code"].asString();
  }
  // The answer has to agree with what the supervisor wrote down, so the expected code is read from
  // its record and not fixed here.
  EXPECT_EQ(failure["code"].asString(), expected) << started.out;
  const Json::Value& details = failure["details"];
  EXPECT_EQ(details["vm_id"], alpha["vm_id"]);
  EXPECT_EQ(details["log"].asString(), (dir / "logs" / "engine.log").string());
  EXPECT_TRUE(details["exit_code"].isInt());
  EXPECT_NE(details["exit_code"].asInt(), 0);
  // Only the presence of these keys is required. A null value passes, so a reader of the failure
  // can count on finding both fields.
  EXPECT_TRUE(details.isMember("runtime_id"));
  EXPECT_TRUE(details.isMember("cause"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "runtime.log"));
  // Every state other than "running" passes here. The empty ps below confirms that the failed
  // start left nothing listed as active.
  EXPECT_NE(data({"show", "alpha"})["runtime"]["state"].asString(), "running");
  EXPECT_TRUE(data({"ps"})["machines"].empty());

  // The repeated start answers its first envelope and launches nothing.
  Outcome again = run({"start", "alpha", "--request-id", "s1"});
  // Replay covers failures too: the recorded error comes back byte for byte, even though a new
  // start under another id might end differently.
  EXPECT_EQ(again.out, started.out);

  // No lock of the start command outlives it in the supervisor: the machine
  // can be changed at once.
  Json::Value changed = data({"show", "alpha"})["config"];
  changed["memory_mib"] = 48;
  // The machine stands at revision 2 by now, not at the 1 that creation gave. That is why the
  // configuration was read again above and not taken from alpha.
  Json::Value applied =
      data({"config", "apply", "alpha", "--file", write_document("apply.json", changed), "--revision", "2"});
  EXPECT_EQ(applied["config_revision"].asUInt(), 3u);
}

TEST_F(MainRoad, PowerWordsOnAStoppedMachine) {
  create("alpha");
  // With nothing running there is no runtime to reach, so the three words end alike. The answer
  // says that the state is unknown, not that the machine is already off.
  for (const char* word : {"shutdown", "poweroff", "reset"}) {
    Json::Value e = error({word, "alpha", "--timeout", "200"});
    EXPECT_EQ(e["code"].asString(), "STATE_UNKNOWN") << word;
    EXPECT_EQ(e["message"].asString(), "Runtime connection unavailable") << word;
  }
}

TEST_F(MainRoad, DeleteRetainsTheFiles) {
  const Json::Value alpha = create("alpha");
  const fs::path dir = vm_dir(alpha);
  Outcome first = run({"delete", "alpha", "--request-id", "d1"});
  ASSERT_EQ(first.status, 0) << first.out;
  Json::Value deleted = one_envelope(first.out)["data"];
  EXPECT_EQ(deleted["vm_id"], alpha["vm_id"]);
  EXPECT_TRUE(std::regex_match(deleted["deletion_id"].asString(), std::regex("deleted-[0-9a-f]{32}")));
  // The files are not moved: the retained path is the machine's original directory. Only the
  // manifest goes to a new place, under retained and the deletion id.
  EXPECT_EQ(deleted["retained_path"].asString(), dir.string());
  const fs::path manifest = deleted["retention_manifest"].asString();
  EXPECT_EQ(manifest, root() / "retained" / deleted["deletion_id"].asString() / "retention.json");
  EXPECT_TRUE(fs::is_regular_file(manifest));
  EXPECT_TRUE(fs::is_regular_file(dir / "deletion.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "config.json"));  // nothing is erased
  // The machine's config.json is still there, so a configuration file on disk is not enough for a
  // machine to be listed or selected.
  EXPECT_TRUE(data({"ls"})["machines"].empty());
  EXPECT_EQ(error({"show", "alpha"})["code"].asString(), "NOT_FOUND");
  // The machine is gone, yet repeating the deletion under its request id
  // answers the first outcome; other arguments under that id conflict, and
  // a new request on the gone machine is refused.
  Outcome repeated = run({"delete", "alpha", "--request-id", "d1"});
  EXPECT_EQ(repeated.status, 0);
  EXPECT_EQ(repeated.out, first.out);
  // Naming the machine by its id instead of its name still counts as the same request, while gamma
  // below does not. The command word counts as well, so a start under d1 is a conflict.
  EXPECT_EQ(run({"delete", alpha["vm_id"].asString(), "--request-id", "d1"}).out, first.out);
  EXPECT_EQ(error({"delete", "gamma", "--request-id", "d1"})["code"].asString(), "REQUEST_CONFLICT");
  // There is no record under d2 to replay, so the selection of the gone machine fails as it would
  // for a name that never existed.
  EXPECT_EQ(error({"delete", "alpha", "--request-id", "d2"})["code"].asString(), "NOT_FOUND");
  EXPECT_EQ(error({"start", "alpha", "--request-id", "d1"})["code"].asString(), "REQUEST_CONFLICT");
  // The name is free again.
  const Json::Value again = data({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--request-id", "again"});
  // Machines are told apart by id and not by name, so the new alpha must not take over the id
  // whose directory is still retained.
  EXPECT_NE(again["vm_id"], alpha["vm_id"]);
  // A second deletion makes a second retention directory.
  EXPECT_NE(data({"delete", "alpha"})["deletion_id"], deleted["deletion_id"]);
}

}  // namespace
