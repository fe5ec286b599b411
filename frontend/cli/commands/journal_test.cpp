// Settling a start request from the observed status of its machine, and the
// mutation test of the request journal.
#include <gtest/gtest.h>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/commands.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Calls three helpers of the commands directly, on JSON built in memory, so no machine or journal
// file is involved. The first settles a pending start record from a machine's status, the second
// tells commands that change something from those that only read, and the third builds the error
// of a start that failed. Two of them depend on the same rule: a status or runtime record counts
// only when its request id is that of the start in question. This record is the common input, and
// the cases copy it and change one field.
const Json::Value kRecord = object({{"command", "start"}, {"state", "pending"}, {"request_id", "s1"}, {"vm_id", "vm-a"}});

// Builds the part of a status that describes a run that has ended. An empty runtime id gives the
// inconclusive variant, which must not settle anything.
Json::Value last_runtime(const std::string& request, const std::string& runtime_id) {
  return object({{"vm_id", "vm-a"}, {"start_request_id", request}, {"runtime_id", runtime_id}});
}

TEST(ReconcileStart, OnlyAStatusNamingTheRequestSettlesIt) {
  struct Case {
    const char* what;
    Json::Value record;
    Json::Value status;
    std::string state;  // the resulting record state
  };
  // Each copy differs from the pending start in one field, so a changed outcome can only come from
  // that field.
  Json::Value create = kRecord;
  create["command"] = "create";
  Json::Value done = kRecord;
  done["state"] = "failed";
  Json::Value unknown = kRecord;
  unknown["state"] = "unknown";
  // The checks after the loop pick rows 0 and 5 by position, so add new rows at the end. The table
  // pairs near misses: a stopped machine whose last run names s1 and run-1 settles the record as
  // failed, while the same status with an empty runtime id leaves it pending.
  const Case cases[] = {
      {"running under it", kRecord, object({{"vm_id", "vm-a"}, {"state", "running"}, {"start_request_id", "s1"}}),
       "completed"},
      {"unknown, running under it", unknown,
       object({{"vm_id", "vm-a"}, {"state", "running"}, {"start_request_id", "s1"}}), "completed"},
      {"running under another", kRecord, object({{"vm_id", "vm-a"}, {"state", "running"}, {"start_request_id", "s2"}}),
       "pending"},
      {"running without request", kRecord, object({{"vm_id", "vm-a"}, {"state", "running"}}), "pending"},
      {"another machine", kRecord, object({{"vm_id", "vm-b"}, {"state", "running"}, {"start_request_id", "s1"}}),
       "pending"},
      {"failed under it", kRecord,
       object({{"vm_id", "vm-a"}, {"state", "failed"}, {"last_runtime", last_runtime("s1", "run-1")}}), "failed"},
      {"stopped under it", kRecord,
       object({{"vm_id", "vm-a"}, {"state", "stopped"}, {"last_runtime", last_runtime("s1", "run-1")}}), "failed"},
      {"no runtime id", kRecord,
       object({{"vm_id", "vm-a"}, {"state", "stopped"}, {"last_runtime", last_runtime("s1", "")}}), "pending"},
      {"failed without last runtime", kRecord, object({{"vm_id", "vm-a"}, {"state", "failed"}}), "pending"},
      {"not a start", create, object({{"vm_id", "vm-a"}, {"state", "running"}, {"start_request_id", "s1"}}),
       "pending"},
      {"already settled", done, object({{"vm_id", "vm-a"}, {"state", "running"}, {"start_request_id", "s1"}}),
       "failed"},
  };
  for (const Case& c : cases) {
    const Json::Value result = commands::reconcile_start_observation(c.record, c.status);
    EXPECT_EQ(result["state"].asString(), c.state) << c.what;
    // When the state is not meant to change, the whole record must come back equal, so a result
    // added to an unsettled or already settled record is caught too.
    if (c.state == c.record["state"].asString()) {
      EXPECT_EQ(result, c.record) << c.what;
    }
  }
  // A failed start is settled with a complete error result, and the observed status is kept whole
  // as its details.
  const Json::Value failed = commands::reconcile_start_observation(kRecord, cases[5].status);
  EXPECT_FALSE(failed["result"]["ok"].asBool());
  EXPECT_EQ(failed["result"]["operation_state"].asString(), "rejected");
  EXPECT_EQ(failed["result"]["error"]["code"].asString(), "START_FAILED");
  EXPECT_EQ(failed["result"]["error"]["details"], cases[5].status);
  // Success keeps the status as the data of the result. The id s1 stands in both record and
  // status, so this does not show which one it is taken from.
  const Json::Value completed = commands::reconcile_start_observation(kRecord, cases[0].status);
  EXPECT_EQ(completed["result"]["data"], cases[0].status);
  EXPECT_EQ(completed["result"]["request_id"].asString(), "s1");
}

// For config, device, media and storage the second word decides: "config apply" is a mutation and
// "config show" is not. The other commands here, such as start, carry only a machine name after
// the first word, except "record status".
TEST(Journal, MutationTest) {
  struct Case {
    std::vector<std::string> words;
    bool mutation;
  };
  const Case cases[] = {
      {{"create", "a"}, true},          {{"delete", "a"}, true},           {{"start", "a"}, true},
      {{"config", "apply", "a"}, true}, {{"config", "show", "a"}, false},  {{"device", "add", "a"}, true},
      {{"device", "list", "a"}, false}, {{"media", "catalog", "a"}, false}, {{"media", "attach", "a"}, true},
      {{"storage", "create", "a"}, true}, {{"storage", "list"}, false},   {{"shutdown", "a"}, true},
      {{"poweroff", "a"}, true},          {{"reset", "a"}, true},            {{"reboot", "a"}, true},
      {{"show", "a"}, false},             {{"record", "status", "a"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::is_mutation(Args(c.words)), c.mutation) << c.words[0];
  // Without its second word "device" could be either kind, so an Error is expected rather than a
  // guess.
  EXPECT_THROW(commands::is_mutation(Args({"device"})), Error);
}

// The record belongs to request s1. Asking with s1 must use its code, reason and details; asking
// with s2 must ignore all of them.
TEST(StartFailure, UsesOnlyTheRecordOfThisStart) {
  const Json::Value own = object({{"start_request_id", "s1"},
                                  {"runtime_id", "run-1"},
                                  {"error_code", "ENGINE_FAILED"},
                                  {"reason", "Engine exited"},
                                  {"error_details", object({{"x", 1}})}});
  const Error mine = commands::start_failure(own, "vm-a", "s1", "/d/logs/engine.log", 1);
  EXPECT_EQ(mine.code, "ENGINE_FAILED");
  EXPECT_STREQ(mine.what(), "Engine exited");
  // The whole object is compared, so an extra member would fail. The record's error_details appear
  // as "cause", while the log path and exit code come from the arguments.
  EXPECT_EQ(mine.details, object({{"vm_id", "vm-a"},
                                  {"runtime_id", "run-1"},
                                  {"cause", object({{"x", 1}})},
                                  {"log", "/d/logs/engine.log"},
                                  {"exit_code", 1}}));
  // An earlier run's record, or none at all, gives the generic failure.
  for (const Json::Value& record : {own, Json::Value()}) {
    // The request s2 matches neither input: one names s1 and the null value names nothing.
    const Error other = commands::start_failure(record, "vm-a", "s2", "/d/logs/engine.log", 3);
    EXPECT_EQ(other.code, "START_FAILED");
    EXPECT_STREQ(other.what(), "Runtime exited during startup; inspect logs");
    // Indexing a const Json::Value yields null for an absent member, so this holds whether the
    // member is missing or null.
    EXPECT_TRUE(other.details["runtime_id"].isNull());
    EXPECT_TRUE(other.details["cause"].isNull());
    // The exit code is that of the call, so it is reported even when the record is not used.
    EXPECT_EQ(other.details["exit_code"], Json::Value(3));
  }
}

}  // namespace
}  // namespace orvik
