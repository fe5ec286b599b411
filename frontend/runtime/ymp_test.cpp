/*
 * Runs the engine client against a live child process whose behaviour a test scripts with the JSON
 * it hands to behave(), normally before start(). The constructor already performs the greeting and
 * the capability command, so a client returned by start() has used id 1, and the greeting tests
 * expect the error from start() itself. Replies are judged by what command() returns or throws.
 * What the engine really received is read back from its recorded command list and arguments, which
 * shows that nothing is resent and whether a quit was sent.
 */
#include "frontend/runtime/ymp.h"

#include <signal.h>

#include "frontend/platform/error.h"
#include "frontend/runtime/testing/fixture.h"

namespace orvik {
namespace {

using testing::expect_error;
using testing::RuntimeFixture;

class YmpTest : public RuntimeFixture {
 protected:
  std::unique_ptr<Ymp> start() {
    return std::make_unique<Ymp>(base / "resources", std::vector<std::string>{"-machine", "pc"},
                                 base / "logs" / "engine.log", "", "");
  }
};

// Pins the option order: resource directory, frame channel, firmware bundle, then the bare "--",
// the protocol switch and the caller's own arguments last. The engine's arguments must stay behind
// the separator.
TEST(YmpArguments, StartLineIsExact) {
  struct Case {
    std::string channel, bundle;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "", {"__engine", "--resource-dir", "/r", "--", "-ymp", "stdio", "-m", "64"}},
      {"Local\\orvik-frame-run-1", "", {"__engine", "--resource-dir", "/r", "--frame-channel", "Local\\orvik-frame-run-1",
                                        "--", "-ymp", "stdio", "-m", "64"}},
      {"", "ab12", {"__engine", "--resource-dir", "/r", "--firmware-bundle", "ab12", "--", "-ymp", "stdio", "-m", "64"}},
      {"c", "b", {"__engine", "--resource-dir", "/r", "--frame-channel", "c", "--firmware-bundle", "b", "--", "-ymp",
                  "stdio", "-m", "64"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ymp::start_arguments("/r", {"-m", "64"}, c.channel, c.bundle), c.expected) << c.channel << c.bundle;
}

// The expected vector comes from start_arguments(), so this proves that the constructor passes on
// exactly that vector; its literal text is pinned by the test above.
TEST_F(YmpTest, GreetingNegotiatesAndRecordsArguments) {
  auto ymp = start();
  Json::Value argv = read_json(engine_dir / "argv.json");
  Json::Value expected(Json::arrayValue);
  for (const auto& a : Ymp::start_arguments(base / "resources", {"-machine", "pc"}, "", "")) expected.append(a);
  EXPECT_EQ(argv, expected);
  auto commands = engine_commands();
  // An assertion, because the lines below index the first entry. It also shows that negotiation
  // takes one command; the counter starts at 0 and the first id sent is 1.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["execute"], "ymp_capabilities");
  EXPECT_EQ(commands[0]["id"], 1);
  EXPECT_EQ(commands[0]["arguments"], Json::Value(Json::objectValue));
  EXPECT_TRUE(ymp->alive());
}

TEST_F(YmpTest, BadGreetingsFailWithoutLeavingAnEngine) {
  struct Case {
    const char* greeting;
    const char* code;
  } cases[] = {{"nokey", "ENGINE_FAILED"}, {"bad", "INVALID_ARGUMENT"}};
  for (const auto& c : cases) {
    behave(std::string(R"({"greeting": ")") + c.greeting + "\"}");
    Error error = expect_error([&] { start(); });
    EXPECT_EQ(error.code, c.code) << c.greeting;
    // The "bad" greeting is compared by code alone; the text is pinned just for the absent
    // greeting.
    if (std::string(c.greeting) == "nokey") {
      EXPECT_STREQ(error.what(), "Missing engine greeting");
    }
  }
}

// start() passes no time limit, so the one that expires here belongs to the client. Its message
// lacks the "input will not be resent" ending that a timed-out command carries.
TEST_F(YmpTest, SilentEngineFailsAfterTheGreetingLimit) {
  behave(R"({"greeting": "none"})");
  Error error = expect_error([&] { start(); });
  EXPECT_EQ(error.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(error.what(), "Engine response timed out");
}

TEST_F(YmpTest, EventsAreSkippedAndRepliesReturned) {
  behave(R"({"events": true})");
  auto ymp = start();
  Json::Value status = ymp->command("query-status", Json::Value(Json::objectValue), 10000);
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["running"], true);
}

TEST_F(YmpTest, ReplyWithoutReturnIsNull) {
  behave(R"({"bare": {"system_reset": true}})");
  auto ymp = start();
  EXPECT_TRUE(ymp->command("system_reset", Json::Value(Json::objectValue), 10000).isNull());
}

// A rejection with a description uses it as the error text, and one scripted with null falls back
// to a fixed text. Neither breaks the connection, as the closing "cont" shows.
TEST_F(YmpTest, RejectionsCarryTheEngineError) {
  behave(R"({"reject": {"system_reset": "Reset refused", "system_powerdown": null}})");
  auto ymp = start();
  Error with_desc = expect_error([&] { ymp->command("system_reset", Json::Value(Json::objectValue), 10000); });
  EXPECT_EQ(with_desc.code, "ENGINE_REJECTED");
  EXPECT_STREQ(with_desc.what(), "Reset refused");
  EXPECT_EQ(with_desc.details["class"], "GenericError");
  EXPECT_EQ(with_desc.details["desc"], "Reset refused");
  Error without = expect_error([&] { ymp->command("system_powerdown", Json::Value(Json::objectValue), 10000); });
  EXPECT_EQ(without.code, "ENGINE_REJECTED");
  EXPECT_STREQ(without.what(), "Engine rejected operation");
  // Still usable afterwards.
  EXPECT_TRUE(ymp->command("cont", Json::Value(Json::objectValue), 10000).isObject());
}

// The reply to id 2 is due after 1500 ms, but its command gives up after 200 ms. That reply can
// therefore arrive while the next command waits for id 3, and must not be taken for its answer.
TEST_F(YmpTest, LateReplyIsSkippedByTheNextCommand) {
  behave(R"({"delay": {"system_reset": 1500}})");
  auto ymp = start();
  Error late = expect_error([&] { ymp->command("system_reset", Json::Value(Json::objectValue), 200); });
  EXPECT_EQ(late.code, "OUTCOME_UNKNOWN");
  behave("{}");
  Json::Value status = ymp->command("query-status", Json::Value(Json::objectValue), 20000);
  EXPECT_EQ(status["status"], "running");
  auto commands = engine_commands();
  // Capabilities, reset and status make three: the timed-out reset was not sent again, and its id
  // was not reused.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1]["id"], 2);
  EXPECT_EQ(commands[2]["id"], 3);
}

TEST_F(YmpTest, ZeroTimeLimitSendsAndFailsAtOnce) {
  auto ymp = start();
  Error error = expect_error([&] { ymp->command("cont", Json::Value(Json::objectValue), 0); });
  EXPECT_EQ(error.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(error.what(), "Engine response timed out; input will not be resent");
  // Polled because the command returns without waiting for the engine to record it. The two names
  // are the capability command and "cont".
  EXPECT_TRUE(eventually([&] { return engine_command_names().size() == 2; }));
}

TEST_F(YmpTest, DeadEngineFailsCommandsAndIsNotAskedToQuit) {
  behave(R"({"die": {"system_reset": 4}})");
  auto ymp = start();
  Error error = expect_error([&] { ymp->command("system_reset", Json::Value(Json::objectValue), 10000); });
  EXPECT_EQ(error.code, "ENGINE_FAILED");
  // Losing the connection and seeing the exit status are separate events, so liveness is polled
  // before the exit code is read.
  ASSERT_TRUE(eventually([&] { return !ymp->alive(); }));
  EXPECT_EQ(ymp->exit_code(), 4);
  ymp.reset();
  EXPECT_EQ(engine_command_names(), (std::vector<std::string>{"ymp_capabilities", "system_reset"}));
}

TEST_F(YmpTest, DestructionQuitsTheEngine) {
  auto ymp = start();
  const pid_t pid = ymp->pid();
  ymp.reset();
  EXPECT_EQ(engine_command_names().back(), "quit");
  // Signal 0 delivers nothing and just probes the pid. An exited child that nobody has waited for
  // would still be found, so failure here means it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace orvik
