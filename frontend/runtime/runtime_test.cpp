#include "frontend/runtime/runtime.h"

#include <png.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/test_support.h"
#include "frontend/runtime/testing/fixture.h"
#include "frontend/runtime/ymp.h"
#include "frontend/store/machine.h"

namespace orvik {
namespace {

using testing::expect_error;
using testing::RuntimeFixture;

class RuntimeTest : public RuntimeFixture {
 protected:
  std::unique_ptr<Runtime> start(int schema = 2) {
    write_vm("vm1", schema);
    return std::make_unique<Runtime>(root, "vm1", "req-start");
  }

  Json::Value ok(Runtime& rt, const Json::Value& request) {
    Json::Value envelope = rt.handle(request);
    EXPECT_EQ(envelope["ok"], true);
    EXPECT_EQ(envelope["operation_state"], "completed");
    EXPECT_EQ(envelope["request_id"], request["request_id"]);
    return envelope["data"];
  }

  Json::Value with(Json::Value request, const char* key, const Json::Value& value) {
    request[key] = value;
    return request;
  }
};

TEST_F(RuntimeTest, SchemaTwoStartsPausedThenContinues) {
  auto rt = start(2);
  Json::Value argv = read_json(engine_dir / "argv.json");
  Json::Value expected(Json::arrayValue);
  std::vector<std::string> args = engine_args(rt->store, rt->config, Json::Value(Json::objectValue));
  ASSERT_FALSE(args.empty());
  args.push_back("-S");
  for (const auto& a : Ymp::start_arguments(root / "resources", args, rt->record["frame_channel"].asString(),
                                            rt->config["firmware"]["bundle"].asString()))
    expected.append(a);
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(rt->record["frame_channel"], "Local\\orvik-frame-" + rt->runtime_id);

  auto commands = engine_commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0]["execute"], "ymp_capabilities");
  EXPECT_EQ(commands[1]["execute"], "set_link");
  EXPECT_EQ(commands[1]["arguments"], decode(R"({"name": "nic-a", "up": false})"));
  EXPECT_EQ(commands[2]["execute"], "cont");
  EXPECT_EQ(commands[3]["execute"], "query-status");

  Json::Value record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "running");
  EXPECT_EQ(record["vm_id"], "vm1");
  EXPECT_EQ(record["root_id"], root_id);
  EXPECT_EQ(record["start_request_id"], "req-start");
  EXPECT_EQ(record["engine_pid"].asUInt(), rt->engine->pid());
  EXPECT_TRUE(record["runtime_id"].asString().rfind("run-", 0) == 0);
  EXPECT_EQ(record["runtime_id"].asString().size(), 36u);
  EXPECT_FALSE(record.isMember("exit_code"));
}

TEST_F(RuntimeTest, SchemaOneRunsAtOnce) {
  auto rt = start(1);
  Json::Value argv = read_json(engine_dir / "argv.json");
  EXPECT_NE(argv[argv.size() - 1], "-S");
  EXPECT_EQ(engine_command_names(), (std::vector<std::string>{"ymp_capabilities", "set_link", "query-status"}));
  EXPECT_EQ(engine_commands()[1]["arguments"]["name"], "nic0");
}

TEST_F(RuntimeTest, StartFailuresAreRecorded) {
  struct Case {
    const char* behaviour;
    const char* code;
  } cases[] = {
      {R"({"die": {"cont": 3}})", "ENGINE_FAILED"},
      {R"({"reject": {"query-status": "not now"}})", "ENGINE_REJECTED"},
      {R"({"greeting": "nokey"})", "ENGINE_FAILED"},
  };
  write_vm("vm1", 2);
  for (const auto& c : cases) {
    behave(c.behaviour);
    Error error = expect_error([&] { Runtime rt(root, "vm1", "req-x"); });
    EXPECT_EQ(error.code, c.code) << c.behaviour;
    Json::Value record = runtime_record("vm1");
    EXPECT_EQ(record["state"], "failed") << c.behaviour;
    EXPECT_EQ(record["error_code"], c.code);
    EXPECT_EQ(record["reason"], error.what());
    EXPECT_TRUE(record["error_details"].isObject());
    // Every lock is free again.
    EXPECT_TRUE(lock_available(root / "vms" / "vm1" / "runtime.lock"));
  }
}

TEST_F(RuntimeTest, RunningMachineCannotStartTwice) {
  write_vm("vm1", 2);
  // Another runtime of this machine (under any data root path) holds the
  // per-user instance lock.
  FileLock other(default_root().parent_path() / "runtime-locks" / (root_id + "-vm1.lock"), false);
  Error error = expect_error([&] { Runtime rt(root, "vm1", "req-x"); });
  EXPECT_EQ(error.code, "OPERATION_BUSY");
  EXPECT_EQ(runtime_record("vm1")["state"], "failed");
  EXPECT_EQ(runtime_record("vm1")["error_code"], "OPERATION_BUSY");
  EXPECT_FALSE(std::filesystem::exists(engine_dir / "argv.json"));  // no engine was started
}

TEST_F(RuntimeTest, HeldRuntimeLockFailsAfterWaitingAndLeavesTheRecord) {
  write_vm("vm1", 2);
  save_json(root / "vms" / "vm1" / "runtime.json", decode(R"({"state": "stopped", "marker": 1})"));
  FileLock held(root / "vms" / "vm1" / "runtime.lock", false);
  Error error = expect_error([&] { Runtime rt(root, "vm1", "req-x"); });
  EXPECT_EQ(error.code, "OPERATION_BUSY");
  EXPECT_STREQ(error.what(), "Another operation holds this instance lock");
  EXPECT_EQ(runtime_record("vm1")["marker"], 1);
}

TEST_F(RuntimeTest, UnknownMachineLeavesNoRecord) {
  Error error = expect_error([&] { Runtime rt(root, "ghost", "req-x"); });
  EXPECT_EQ(error.code, "NOT_FOUND");
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "ghost" / "runtime.json"));
}

TEST_F(RuntimeTest, MachineIsStartedOnlyByItsIdentifier) {
  // A name that looks like an identifier must not start the machine it names
  // under the other identity.
  write_vm("vm1", 2, decode(R"({"name": "vm2"})"));
  Error error = expect_error([&] { Runtime rt(root, "vm2", "req-x"); });
  EXPECT_EQ(error.code, "NOT_FOUND");
  EXPECT_EQ(error.details["target"], "vm2");
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm2"));
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm1" / "runtime.json"));
  EXPECT_FALSE(std::filesystem::exists(engine_dir / "commands.jsonl"));
}

TEST_F(RuntimeTest, SharedWritableImageIsRefused) {
  std::filesystem::create_directories(base / "images");
  { std::ofstream(base / "images" / "disk.img") << "x"; }
  { std::ofstream(base / "images" / "boot.iso") << "x"; }
  Json::Value media = decode(R"({"media": {
      "disk0": {"path": "", "ownership": "external", "format": "raw", "readonly": false},
      "cd0": {"path": "", "ownership": "external", "format": "raw", "readonly": true}}})");
  media["media"]["disk0"]["path"] = (base / "images" / "disk.img").string();
  media["media"]["cd0"]["path"] = (base / "images" / "boot.iso").string();
  write_vm("vm1", 2, media);
  // The second machine has its own MAC and host port, so only the shared
  // image stands in its way.
  Json::Value other = write_vm("vm2", 2, media);
  other["network"]["interfaces"][0]["mac"] = "02:00:00:00:00:02";
  other["network"]["interfaces"][0]["forwards"][0]["host_port"] = 2223;
  save_json(root / "vms" / "vm2" / "config.json", other);
  Runtime first(root, "vm1", "req-a");
  EXPECT_EQ(first.media_locks.size(), 1u);
  Error error = expect_error([&] { Runtime second(root, "vm2", "req-b"); });
  EXPECT_EQ(error.code, "MEDIA_IN_USE");
  EXPECT_EQ(error.details["device"], "disk0");
  Json::Value record = runtime_record("vm2");
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["error_code"], "MEDIA_IN_USE");
}

TEST_F(RuntimeTest, StatusSnapshot) {
  auto rt = start();
  Json::Value status = ok(*rt, request("vm1", "status"));
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["name"], "machine one");
  EXPECT_EQ(status["execution_state"], "running");
  EXPECT_EQ(status["health"], "ok");
  EXPECT_EQ(status["config_revision"], 3);
  EXPECT_EQ(status["config_consistent"], true);
  EXPECT_EQ(status["acceleration"], "tcg");
  EXPECT_JSON(status["control"], decode(R"({"epoch": 1, "held": false, "owner_kind": null})"));
  EXPECT_EQ(status["absolute_input"], true);
  EXPECT_EQ(status["relative_input"], false);
  EXPECT_EQ(status["operation_busy"], false);
  EXPECT_EQ(status["runtime_id"], rt->runtime_id);
  const Json::Value& nic = status["network"]["interfaces"][0];
  EXPECT_EQ(nic["effective"]["state"], "inactive");
  EXPECT_EQ(nic["forwards"][0]["effective_state"], "inactive");
}

TEST_F(RuntimeTest, EffectiveNetworkStates) {
  auto rt = start();
  rt->config["network"]["interfaces"] = decode(R"([
    {"id": "nat-up", "enabled": true, "mode": "nat", "link_state": "connected",
     "forwards": [{"enabled": true}, {"enabled": false}]},
    {"id": "nat-off", "enabled": false, "mode": "nat", "link_state": "connected", "forwards": [{"enabled": true}]},
    {"id": "lan-unready", "enabled": true, "mode": "bridged", "link_state": "connected",
     "forwards": [{"enabled": true}]},
    {"id": "lan-ready", "enabled": true, "mode": "bridged", "link_state": "connected", "forwards": []},
    {"id": "lost", "enabled": true, "mode": "nat", "link_state": "connected",
     "forwards": [{"enabled": true}, {"enabled": false}]},
    {"id": "lost-pending", "enabled": true, "mode": "nat", "link_state": "connected", "forwards": [{"enabled": true}]}
  ])");
  rt->unready_nics = {"lan-unready", "nat-up"};  // a NAT NIC is never unready
  rt->binding_failures["lost"] = decode(R"({"code": "NETWORK_BINDING_REQUIRED", "cleanup_pending": false})");
  rt->binding_failures["lost-pending"] = decode(R"({"code": "NETWORK_BINDING_INVALID", "cleanup_pending": true})");
  struct Expected {
    const char* state;
    std::vector<std::string> forwards;
  };
  const Expected consistent[] = {{"connected", {"listening", "inactive"}}, {"inactive", {"inactive"}},
                                 {"unknown", {"unknown"}},                {"connected", {}},
                                 {"needs_rebind", {"needs_rebind", "inactive"}}, {"unknown", {"unknown"}}};
  auto check = [&](const Expected* expected, const char* label) {
    rt->publish();
    const Json::Value nics = ok(*rt, request("vm1", "status"))["network"]["interfaces"];
    ASSERT_EQ(nics.size(), 6u);
    for (Json::ArrayIndex i = 0; i < nics.size(); ++i) {
      EXPECT_EQ(nics[i]["effective"]["state"], expected[i].state) << label << " " << nics[i]["id"].asString();
      EXPECT_EQ(nics[i]["effective"]["firewall_state"], "unknown");
      EXPECT_EQ(nics[i]["effective"]["guest_service_verified"], false);
      ASSERT_EQ(nics[i]["forwards"].size(), expected[i].forwards.size());
      for (Json::ArrayIndex f = 0; f < nics[i]["forwards"].size(); ++f)
        EXPECT_EQ(nics[i]["forwards"][f]["effective_state"], expected[i].forwards[f]) << label << " " << nics[i]["id"].asString();
    }
    EXPECT_EQ(nics[4]["effective"]["error"]["code"], "NETWORK_BINDING_REQUIRED");
  };
  check(consistent, "consistent");
  rt->config_consistent = false;
  const Expected diverged[] = {{"unknown", {"unknown", "unknown"}}, {"unknown", {"unknown"}},
                               {"unknown", {"unknown"}},            {"unknown", {}},
                               {"needs_rebind", {"needs_rebind", "inactive"}}, {"unknown", {"unknown"}}};
  check(diverged, "diverged");
}

TEST_F(RuntimeTest, RequestChecks) {
  auto rt = start();
  struct Case {
    Json::Value request;
    const char* code;
    const char* message;
  } cases[] = {
      {with(request("vm1", "status"), "root_id", "root-00000000000000000000000000000000"), "IDENTITY_MISMATCH",
       "Runtime request identity mismatch"},
      {with(request("vm1", "status"), "vm_id", Json::Value()), "IDENTITY_MISMATCH",
       "Runtime request identity mismatch"},
      {request("vm2", "poweroff"), "IDENTITY_MISMATCH", "Runtime request identity mismatch"},
      {Json::Value(Json::arrayValue), "IDENTITY_MISMATCH", "Runtime request identity mismatch"},
      {with(request("vm1", "status"), "expected_runtime_id", "run-00000000000000000000000000000000"),
       "STALE_RUNTIME", "Request belongs to a different runtime; no input was sent"},
      {request("vm1", "warp"), "INVALID_ARGUMENT", "Unknown runtime operation"},
      {request("vm1", "reboot"), "NOT_SUPPORTED",
       "Graceful reboot requires a guest-supported mechanism; no hard reset was sent"},
  };
  for (const auto& c : cases) {
    Error error = expect_error([&] { rt->handle(c.request); });
    EXPECT_EQ(error.code, c.code) << encode(c.request);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(failure(error, "r")["operation_state"], "rejected");
  }
  // The right runtime id passes.
  ok(*rt, with(request("vm1", "status"), "expected_runtime_id", rt->runtime_id));
  // reboot never reached the engine; failed operations leave the busy flag clear.
  for (const auto& name : engine_command_names()) EXPECT_NE(name, "system_reset");
  EXPECT_FALSE(rt->operation_busy);
}

TEST_F(RuntimeTest, PowerActions) {
  auto rt = start();
  EXPECT_EQ(ok(*rt, request("vm1", "shutdown")), decode(R"({"accepted": true, "guest_shutdown_confirmed": false})"));
  EXPECT_EQ(ok(*rt, request("vm1", "reset")), decode(R"({"accepted": true, "power_action": "hard_reset"})"));
  EXPECT_EQ(rt->control_epoch, 2u);  // reset ends any session
  EXPECT_EQ(ok(*rt, request("vm1", "poweroff")), decode(R"({"accepted": true, "power_action": "forced_poweroff"})"));
  auto names = engine_command_names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"system_powerdown", "system_reset", "quit"}));
  EXPECT_EQ(ok(*rt, request("vm1", "status"))["state"], "stopping");
  ASSERT_TRUE(eventually([&] { return !rt->engine_alive(); }));
  // A stopping machine is no longer polled.
  rt->last_status_poll = 0;
  rt->tick();
  EXPECT_EQ(engine_command_names().back(), "quit");
  rt->finish();
  Json::Value record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(record["exit_code"], 0);
  EXPECT_TRUE(record["ended_at"].isString());
}

TEST_F(RuntimeTest, EngineDeathIsRecordedAsFailure) {
  auto rt = start();
  ASSERT_TRUE(orvik_test::signal_checked(pid_t(rt->engine->pid()), SIGKILL, ::getpid()));
  ASSERT_TRUE(eventually([&] { return !rt->engine_alive(); }));
  rt->finish();
  Json::Value record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["exit_code"], 128 + SIGKILL);
  EXPECT_FALSE(record.isMember("reason"));
}

TEST_F(RuntimeTest, SecondMutationIsBusyWhileStatusAnswers) {
  auto rt = start();
  behave(R"({"delay": {"system_reset": 3000}})");
  std::thread slow([&] { rt->handle(request("vm1", "reset")); });
  ASSERT_TRUE(eventually([&] { return rt->operation_busy.load(); }));
  Error busy = expect_error([&] { rt->handle(request("vm1", "shutdown")); });
  EXPECT_EQ(busy.code, "OPERATION_BUSY");
  EXPECT_STREQ(busy.what(), "Another VM operation is in progress; no input was queued");
  Error unknown = expect_error([&] { rt->handle(request("vm1", "warp")); });
  EXPECT_EQ(unknown.code, "OPERATION_BUSY");
  Json::Value status = ok(*rt, request("vm1", "status"));
  EXPECT_EQ(status["operation_busy"], true);
  // The tick skips its turn instead of waiting for the operation.
  rt->last_status_poll = 0;
  rt->tick();
  slow.join();
  EXPECT_FALSE(rt->operation_busy);
  auto names = engine_command_names();
  EXPECT_EQ(names.back(), "system_reset");  // neither the refused requests nor the tick reached the engine
}

TEST_F(RuntimeTest, UnansweredCommandIsOutcomeUnknown) {
  auto rt = start();
  behave(R"({"hang": {"system_powerdown": true}})");
  Error error = expect_error([&] { rt->handle(request("vm1", "shutdown")); });
  EXPECT_EQ(error.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(failure(error, "r")["operation_state"], "unknown");
  EXPECT_FALSE(rt->operation_busy);
}

TEST_F(RuntimeTest, TickAbsorbsAFailedStatusPoll) {
  auto rt = start();
  behave(R"({"hang": {"query-status": true}})");
  rt->tick();
  Json::Value status = ok(*rt, request("vm1", "status"));
  EXPECT_EQ(status["execution_state"], "unknown");
  EXPECT_EQ(status["health"], "attention");
}

// An engine that stopped on an internal error: the snapshot names its run
// state and the last error it reported, and forgets the error once the
// engine runs again.
TEST_F(RuntimeTest, StoppedEngineShowsItsStateAndLastError) {
  auto rt = start();
  const std::string program = executable().filename().string();
  Json::Value behaviour(Json::objectValue);
  behaviour["run_state"] = "internal-error";
  for (const std::string& line : {program + ": KVM: Unexpected VP exit code 6: emulation failure",
                                  program + ": warning: a note after the error", std::string("EAX=00000000 EBX=0"),
                                  std::string("other: not ours")}) {
    behaviour["report"].append(line);
  }
  save_json(engine_dir / "behaviour.json", behaviour);
  rt->last_status_poll = 0;
  rt->tick();
  Json::Value status = ok(*rt, request("vm1", "status"));
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["execution_state"], "internal-error");
  EXPECT_EQ(status["health"], "attention");
  EXPECT_EQ(status["engine_error"], "KVM: Unexpected VP exit code 6: emulation failure");

  behave(R"({"run_state": "running"})");
  rt->last_status_poll = 0;
  rt->tick();
  status = ok(*rt, request("vm1", "status"));
  EXPECT_EQ(status["health"], "ok");
  EXPECT_FALSE(status.isMember("engine_error"));
}

TEST(EngineLog, LastErrorLine) {
  struct Case {
    const char* what;
    std::string log;
    std::string expected;
  } cases[] = {
      {"missing log", "", ""},
      {"the last of two reports", "e: first\ne: second\nEAX=0\n", "second"},
      {"warnings and notes are not errors", "e: real\ne: warning: w\ne: info: i\n", "real"},
      {"another program's line", "other: x\nplain line\n", ""},
      {"carriage returns and no final newline", "e: one\r\ne: two\r", "two"},
      {"control characters and broken UTF-8", "e: a\tb\x01" "c\xff\xc3\xa9\n", "a b?c?\xc3\xa9"},
      {"a line the tail's start cuts", "zze: cut" + std::string(64 * 1024 - 6, 'y'), ""},
      {"a report after a long line", std::string(70 * 1024, 'x') + "\ne: whole\n", "whole"},
  };
  const std::filesystem::path log = std::filesystem::temp_directory_path() / ("engine-log-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    std::filesystem::remove(log);
    if (!c.log.empty()) {
      std::ofstream(log, std::ios::binary) << c.log;
    }
    EXPECT_EQ(last_engine_error(log, "e"), c.expected) << c.what;
  }
  std::filesystem::remove(log);
}

TEST_F(RuntimeTest, TickReleasesInputHeldWithoutSession) {
  auto rt = start();
  rt->held_keys = {"shift", "a"};
  rt->held_buttons = {"left"};
  rt->tick();
  EXPECT_TRUE(rt->held_keys.empty());
  EXPECT_EQ(rt->control_epoch, 2u);
  auto commands = engine_commands();
  Json::Value sent = commands[commands.size() - 2];  // then the status poll
  EXPECT_EQ(sent["execute"], "input-send-event");
  EXPECT_JSON(sent["arguments"]["events"],
            decode(R"([{"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}},
                       {"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "shift"}}},
                       {"type": "btn", "data": {"down": false, "button": "left"}}])"));
}

// An engine that cannot take the key-ups (it is ending as the guest powers
// off) does not end the runtime from its tick: the input stays held for
// the next tick, and the run ends as the engine does.
TEST_F(RuntimeTest, TickKeepsInputHeldWhenItsReleaseFails) {
  auto rt = start();
  rt->held_keys = {"b"};
  behave(R"({"reject": {"input-send-event": "no"}})");
  rt->tick();
  EXPECT_EQ(rt->held_keys, (std::set<std::string>{"b"}));
  EXPECT_EQ(rt->control_epoch, 1u);
  behave(R"({})");
  rt->tick();
  EXPECT_TRUE(rt->held_keys.empty());
}

TEST_F(RuntimeTest, FailedReleaseKeepsTheSession) {
  auto rt = start();
  Json::Value session = ok(*rt, with(request("vm1", "control.open"), "owner_kind", "cli"));
  rt->held_keys = {"a"};
  behave(R"({"reject": {"input-send-event": "no"}})");
  Json::Value close = with(with(request("vm1", "control.close"), "session_id", session["session_id"]), "epoch",
                           session["epoch"]);
  EXPECT_EQ(expect_error([&] { rt->handle(close); }).code, "ENGINE_REJECTED");
  EXPECT_FALSE(rt->control_session.isNull());
  EXPECT_EQ(rt->held_keys.size(), 1u);
  EXPECT_EQ(rt->control_epoch, 2u);
}

TEST_F(RuntimeTest, ControlSessions) {
  auto rt = start();
  Json::Value cli = ok(*rt, request("vm1", "control.open"));
  EXPECT_EQ(cli["owner_kind"], "cli");
  EXPECT_JSON(cli["epoch"], 2);
  EXPECT_EQ(cli["lease_ms"], 10000);
  EXPECT_EQ(cli["session_id"].asString().size(), 40u);

  auto session_request = [&](const char* op, const Json::Value& s) {
    return with(with(request("vm1", op), "session_id", s["session_id"]), "epoch", s["epoch"]);
  };
  struct Case {
    Json::Value request;
    const char* code;
    const char* message;
  } refused[] = {
      {request("vm1", "control.open"), "CONTROL_BUSY", "Another controller owns this VM"},
      {request("vm1", "reset"), "CONTROL_BUSY", "VM has an active exclusive control session"},
      {with(session_request("reset", cli), "epoch", 1), "STALE_CONTROL_EPOCH", "Control epoch expired"},
      {with(session_request("reset", cli), "epoch", "2"), "STALE_CONTROL_EPOCH", "Control epoch expired"},
      {with(request("vm1", "control.open"), "owner_kind", "robot"), "INVALID_ARGUMENT", "Invalid control owner"},
      {with(session_request("reboot", cli), "session_id", "session-x"), "CONTROL_BUSY",
       "VM has an active exclusive control session"},
  };
  for (const auto& c : refused) {
    Error error = expect_error([&] { rt->handle(c.request); });
    EXPECT_EQ(error.code, c.code) << encode(c.request);
    EXPECT_STREQ(error.what(), c.message) << encode(c.request);
  }
  Error busy = expect_error([&] { rt->handle(request("vm1", "shutdown")); });
  EXPECT_JSON(busy.details, decode(R"({"owner_kind": "cli", "epoch": 2})"));

  EXPECT_EQ(ok(*rt, session_request("control.renew", cli)), cli);
  ok(*rt, session_request("shutdown", cli));

  // The viewer takes over from the command line and lets go of its keys.
  rt->held_keys = {"ctrl"};
  Json::Value sdl = ok(*rt, with(request("vm1", "control.open"), "owner_kind", "sdl"));
  EXPECT_JSON(sdl["epoch"], 3);
  EXPECT_EQ(engine_commands().back()["execute"], "input-send-event");
  Error taken = expect_error([&] { rt->handle(session_request("shutdown", cli)); });
  EXPECT_EQ(taken.code, "CONTROL_BUSY");
  EXPECT_JSON(taken.details, decode(R"({"owner_kind": "sdl", "epoch": 3})"));
  // Nobody takes over from the viewer.
  EXPECT_EQ(expect_error([&] { rt->handle(with(request("vm1", "control.open"), "owner_kind", "web")); }).code,
            "CONTROL_BUSY");

  EXPECT_JSON(ok(*rt, session_request("control.close", sdl)), decode(R"({"released": true, "epoch": 4})"));
  Error closed = expect_error([&] { rt->handle(session_request("control.close", sdl)); });
  EXPECT_EQ(closed.code, "STALE_CONTROL_EPOCH");
  EXPECT_STREQ(closed.what(), "Control session expired");
  Error none = expect_error([&] { rt->handle(request("vm1", "control.renew")); });
  EXPECT_STREQ(none.what(), "No active control session");
  // Without a session anyone may act, with or without an epoch.
  ok(*rt, request("vm1", "shutdown"));
  ok(*rt, with(request("vm1", "shutdown"), "epoch", 0));
}

TEST_F(RuntimeTest, ResetEndsTheSession) {
  auto rt = start();
  Json::Value s = ok(*rt, with(request("vm1", "control.open"), "owner_kind", "web"));
  Json::Value reset = with(with(request("vm1", "reset"), "session_id", s["session_id"]), "epoch", s["epoch"]);
  ok(*rt, reset);
  Error error = expect_error([&] { rt->handle(reset); });
  EXPECT_EQ(error.code, "STALE_CONTROL_EPOCH");
  EXPECT_STREQ(error.what(), "Control session expired");
}

TEST_F(RuntimeTest, ExpiredLeaseEndsWithoutRequests) {
  auto rt = start();
  Json::Value s = ok(*rt, request("vm1", "control.open"));
  rt->control_deadline = monotonic_ns() - 1;  // the lease ran out
  rt->tick();
  EXPECT_JSON(ok(*rt, request("vm1", "status"))["control"], decode(R"({"epoch": 3, "held": false, "owner_kind": null})"));
  Error error = expect_error(
      [&] { rt->handle(with(with(request("vm1", "reset"), "session_id", s["session_id"]), "epoch", s["epoch"])); });
  EXPECT_STREQ(error.what(), "Control session expired");
}

TEST_F(RuntimeTest, DivergedConfigurationAllowsOnlyPoweroff) {
  auto rt = start();
  rt->config_consistent = false;
  Error error = expect_error([&] { rt->handle(request("vm1", "shutdown")); });
  EXPECT_EQ(error.code, "STATE_UNKNOWN");
  EXPECT_EQ(expect_error([&] { rt->handle(request("vm1", "control.renew")); }).code, "STATE_UNKNOWN");
  ok(*rt, request("vm1", "control.open"));
  rt->publish();
  Json::Value status = ok(*rt, request("vm1", "status"));
  EXPECT_EQ(status["network"]["interfaces"][0]["effective"]["state"], "unknown");
  Json::Value s = rt->control_session;
  ok(*rt, with(with(request("vm1", "poweroff"), "session_id", s["session_id"]), "epoch", s["epoch"]));
}

TEST_F(RuntimeTest, ScreenInformation) {
  auto rt = start();
  Json::Value info = ok(*rt, request("vm1", "screen.info"));
  EXPECT_JSON(info, decode(R"({"width": 640, "height": 480, "frame_id": 7, "cursor_composited": true,
                             "cursor_layer_supported": true, "absolute_input": true, "relative_input": false,
                             "runtime_id": ")" + rt->runtime_id + "\"}"));
}

TEST_F(RuntimeTest, ScreenCapture) {
  auto rt = start();
  Json::Value shot = ok(*rt, request("vm1", "screen.capture"));
  const std::filesystem::path path = shot["path"].asString();
  EXPECT_EQ(path.parent_path(), root / "vms" / "vm1" / "screenshots");
  EXPECT_EQ(path.extension(), ".png");
  EXPECT_EQ(path.stem().string().size(), 32u);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 480u);
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  // Pixel (x=100, y=200): red = x, green = y, blue = 0x40.
  const size_t at = (200 * 640 + 100) * 3;
  EXPECT_EQ(rgb[at], 100);
  EXPECT_EQ(rgb[at + 1], 200);
  EXPECT_EQ(rgb[at + 2], 0x40);

  const std::filesystem::path chosen = base / "out" / "shot.png";
  Json::Value first = ok(*rt, with(request("vm1", "screen.capture"), "output", chosen.string()));
  EXPECT_EQ(first["path"], chosen.string());
  const auto size = std::filesystem::file_size(chosen);
  struct Case {
    Json::Value output;
    const char* code;
  } refused[] = {
      {chosen.string(), "ALREADY_EXISTS"},
      {(base / "out").string(), "ALREADY_EXISTS"},
      {"", "INVALID_ARGUMENT"},
      {42, "INVALID_ARGUMENT"},
      {std::string("bad\xff.png"), "INVALID_ARGUMENT"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(expect_error([&] { rt->handle(with(request("vm1", "screen.capture"), "output", c.output)); }).code,
              c.code)
        << encode(c.output);
  EXPECT_EQ(std::filesystem::file_size(chosen), size);
}

// An output path the system refuses is the user's IO_ERROR, worded as this
// system words the error and naming the path.
TEST_F(RuntimeTest, ScreenCaptureOutputThatCannotBeWritten) {
  auto rt = start();
  const std::filesystem::path file = base / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::filesystem::path output;
    const char* text;  // strerror of the failure
    std::filesystem::path named;
  } cases[] = {
      {file / "x.png", "Not a directory", file},
      {file / "sub" / "x.png", "Not a directory", file},
      {"/proc/orvik-x.png", nullptr, "/proc"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A folder the user may not write (the superuser writes any).
  const std::filesystem::path locked = base / "locked";
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0500);
  if (::geteuid() != 0) all.push_back({locked / "x.png", "Permission denied", locked});
  for (const Case& c : all) {
    Error e("NONE", "");
    try {
      const Json::Value answer = rt->handle(with(request("vm1", "screen.capture"), "output", c.output.string()));
      ADD_FAILURE() << c.output << ": " << encode(answer);
    } catch (const Error& error) {
      e = error;
    } catch (const std::exception& other) {
      ADD_FAILURE() << c.output << ": " << other.what();
    }
    EXPECT_EQ(e.code, "IO_ERROR") << c.output;
    const std::string message = e.what();
    EXPECT_EQ(message.find("Windows error"), std::string::npos) << message;
    if (c.text) {
      EXPECT_NE(message.find(c.text), std::string::npos) << message;
    }
    EXPECT_NE(message.find(c.named.string()), std::string::npos) << message;
    EXPECT_TRUE(e.details["windows_error"].isIntegral()) << encode(e.details);
  }
}

TEST_F(RuntimeTest, ScreenAnswersDuringAMutation) {
  auto rt = start();
  behave(R"({"delay": {"system_reset": 3000}})");
  std::thread slow([&] { rt->handle(request("vm1", "reset")); });
  ASSERT_TRUE(eventually([&] { return rt->operation_busy.load(); }));
  EXPECT_JSON(ok(*rt, request("vm1", "screen.info"))["width"], 640);
  slow.join();
}

TEST_F(RuntimeTest, TeardownReleasesLocksAndEngine) {
  auto rt = start();
  const pid_t pid = pid_t(rt->engine->pid());
  rt.reset();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(lock_available(root / "vms" / "vm1" / "runtime.lock"));
  // A new runtime of the same machine starts at once.
  Runtime again(root, "vm1", "req-again");
  EXPECT_EQ(runtime_record("vm1")["state"], "running");
}

}  // namespace
}  // namespace orvik
