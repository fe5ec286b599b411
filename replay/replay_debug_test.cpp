// Replay breakpoints, seeking between snapshots, the saved state of
// record/replay and the initial snapshot.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>

#include "migration/vmstate.h"
#include "replay/replay.h"
#include "replay/replay_test_helpers.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

YavoOptsList icount_list = {"icount", nullptr, true, {}, {{nullptr}}};

// The raw instruction count that replay reads through fake_icount_source. Tests move it by hand
// and then call replay_account_executed_instructions, which plays the part of the guest having
// executed that far.
int64_t fake_icount;
int64_t fake_icount_source()
{
    return fake_icount;
}

// A machine's snapshots, as the snapshot code would describe them.
struct FakeSnapshot {
    std::string name;
    int64_t icount;
    int has_all;  // 1, 0 or -1
};
std::vector<FakeSnapshot> snapshots;
std::vector<std::string> loads, saves;
// Makes fake_save and fake_load fail with an error. The name is logged in saves or loads before
// the failure, so an attempt is visible even when it fails.
bool fail_io;

bool fake_save(const char *name, Error **errp)
{
    saves.push_back(name);
    if (fail_io) {
        error_setg(errp, "no writable disk");
        return false;
    }
    return true;
}
// On success both the raw count and replay's own position move to the snapshot's count, because
// the two must agree or the next accounting would see a false jump. A name that is not in
// snapshots still succeeds, but moves nothing.
bool fake_load(const char *name, Error **errp)
{
    loads.push_back(name);
    if (fail_io) {
        error_setg(errp, "snapshot '%s' is damaged", name);
        return false;
    }
    for (const FakeSnapshot &s : snapshots) {
        if (s.name == name) {
            fake_icount = s.icount;
            // Loading the machine state repositions the instruction count.
            replay_state.current_icount = s.icount;
        }
    }
    return true;
}
// Names are duplicated because the caller owns the entries. One spare zeroed entry is allocated
// because g_new0 returns null for a count of zero, so an empty list still yields a real array.
bool fake_list(ReplaySnapshotEntry **entries, int *count)
{
    *count = (int)snapshots.size();
    *entries = g_new0(ReplaySnapshotEntry, snapshots.size() + 1);
    for (size_t i = 0; i < snapshots.size(); i++) {
        (*entries)[i].name = g_strdup(snapshots[i].name.c_str());
        (*entries)[i].icount = snapshots[i].icount;
    }
    return true;
}
int fake_has_all(const char *name)
{
    for (const FakeSnapshot &s : snapshots) {
        if (s.name == name) {
            return s.has_all;
        }
    }
    return 0;
}
// The initialiser is positional, so the order must match the struct: save, load, list, has_all.
const ReplaySnapshotHooks fake_hooks = {fake_save, fake_load, fake_list, fake_has_all};

class ReplayDebug : public ::testing::Test {
protected:
    // The test name is part of the path so that tests do not overwrite each other's logs.
    std::string path = "/tmp/orvik-replay-debug-" + std::to_string(replay_scratch_pid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void SetUp() override
    {
        // The clocks are process-wide and outlive a single test, so they are set up only when the
        // main loop has no realtime list yet.
        if (!main_loop_tlg.tl[YAVO_CLOCK_REALTIME]) {
            yavo_init_clocks(nullptr);
        }
        fake_icount = 0;
        snapshots.clear();
        loads.clear();
        saves.clear();
        fail_io = false;
        replay_set_icount_source(fake_icount_source);
        replay_set_snapshot_hooks(&fake_hooks);
    }
    void TearDown() override
    {
        // Finishing comes first, while the count source is still installed and the log still
        // exists, since closing a recording writes its end events.
        replay_finish();
        replay_set_icount_source(nullptr);
        replay_set_snapshot_hooks(nullptr);
        unlink(path.c_str());
    }
    // A failed ASSERT_NE returns from this helper only, not from the calling test. Problems found
    // by replay_configure itself end the whole process with status 1.
    void configure(const std::string &params)
    {
        YavoOpts *opts = yavo_opts_parse_noisily(&icount_list, params.c_str(), false);
        ASSERT_NE(opts, nullptr);
        replay_configure(opts);
        yavo_opts_del(opts);
    }
    // A log of COUNT instructions followed by a checkpoint, then played.
    void play_log(uint64_t count)
    {
        configure("rr=record,rrfile=" + path);
        // The count is moved before the checkpoint, so the log holds the instructions ahead of it.
        // Playback then has a budget of COUNT instructions before the checkpoint is due.
        fake_icount = count;
        replay_checkpoint(CHECKPOINT_RESET);
        replay_finish();
        // Playback starts at count zero, so the source has to be rewound before the log is opened
        // again.
        fake_icount = 0;
        configure("rr=replay,rrfile=" + path);
        ASSERT_EQ(replay_mode, REPLAY_MODE_PLAY);
    }
};

TEST_F(ReplayDebug, CommandsOutsidePlayModeFail)
{
    Error *err = nullptr;
    EXPECT_FALSE(replay_set_break(10, &err));
    EXPECT_STREQ(error_get_pretty(err), "setting the breakpoint is allowed only in play mode");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(replay_remove_break(&err));
    EXPECT_STREQ(error_get_pretty(err), "replay breakpoints are allowed only in play mode");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(replay_seek_to(10, &err));
    EXPECT_STREQ(error_get_pretty(err), "replay must be enabled to seek");
    error_free(err);
    // With record/replay off there is no event queue or log position to protect, so snapshots are
    // allowed.
    EXPECT_TRUE(replay_can_snapshot());
}

// The budget is the distance to the nearer of the next logged event and the breakpoint. With the
// event at 100, a break at 30 gives 30 and one at 60 gives 60. At count 40 with the break removed,
// 100 - 40 leaves 60.
TEST_F(ReplayDebug, BreakpointsBoundTheBudgetAndCannotLieInThePast)
{
    play_log(100);
    Error *err = nullptr;
    EXPECT_TRUE(replay_set_break(30, &error_abort));
    EXPECT_EQ(replay_get_instructions(), 30);
    // Setting another replaces it.
    EXPECT_TRUE(replay_set_break(60, &error_abort));
    EXPECT_EQ(replay_get_instructions(), 60);
    fake_icount = 40;
    replay_account_executed_instructions();
    EXPECT_FALSE(replay_set_break(39, &err));
    EXPECT_STREQ(error_get_pretty(err), "cannot set breakpoint at the instruction in the past");
    error_free(err);
    EXPECT_TRUE(replay_remove_break(&error_abort));
    EXPECT_EQ(replay_break_icount, (uint64_t)-1);
    EXPECT_EQ(replay_get_instructions(), 60);
    // Reaching the breakpoint runs its action in the main loop, which
    // removes it.
    EXPECT_TRUE(replay_set_break(70, &error_abort));
    // One instruction short of the breakpoint: running the timers here must not trigger it.
    fake_icount = 69;
    replay_account_executed_instructions();
    timerlistgroup_run_timers(&main_loop_tlg);
    EXPECT_EQ(replay_break_icount, 70u);
    fake_icount = 70;
    replay_account_executed_instructions();
    // The budget stays at zero until the main loop has run the breakpoint's action. Once that
    // removes the break, the remaining 100 - 70 = 30 instructions become available.
    EXPECT_EQ(replay_get_instructions(), 0);
    timerlistgroup_run_timers(&main_loop_tlg);
    EXPECT_EQ(replay_break_icount, (uint64_t)-1);
    EXPECT_EQ(replay_get_instructions(), 30);
}

TEST_F(ReplayDebug, SeekStartsFromTheLatestUsableSnapshotAtOrBeforeTheTarget)
{
    play_log(10000);
    // For target 4000, "b" lies beyond it, "partial" is missing from a device and "off" and "norr"
    // have no count. That leaves "a" and "c", and "c" at 3000 is the later. The list is
    // deliberately not sorted by count.
    snapshots = {{"a", 1000, 1}, {"b", 5000, 1}, {"c", 3000, 1}, {"off", 3500, 1},
                 {"partial", 3900, 0}, {"norr", -1, 1}};
    // Left at 3500 this entry would beat "c" for target 4000, so the test depends on -1 excluding
    // it.
    snapshots[3].icount = -1;  // taken with record/replay off
    // A forward seek loads a snapshot only if it lies ahead of the current position. From 2000 to
    // 4000, "c" at 3000 skips 1000 instructions. From 3500 it would go backwards, and for target
    // 2500 the best is "a" at 1000, behind 2000, so both simply run on.
    const struct {
        uint64_t current, target;
        const char *loaded;  // null: nothing loaded
    } cases[] = {
        {6000, 4000, "c"},  // going back
        {2000, 4000, "c"},  // jumping forward
        {3500, 4000, nullptr},
        {2000, 2500, nullptr},
    };
    for (const auto &k : cases) {
        loads.clear();
        // A load in the previous case may have moved both counts, so each case sets both again.
        replay_state.current_icount = k.current;
        fake_icount = k.current;
        Error *err = nullptr;
        replay_seek_to(k.target, &err);
        error_free(err);
        if (k.loaded) {
            ASSERT_EQ(loads.size(), 1u) << k.current << " " << k.target;
            EXPECT_EQ(loads[0], k.loaded);
        } else {
            EXPECT_TRUE(loads.empty()) << k.current << " " << k.target;
        }
        // A seek may leave its breakpoint pending at the target, which must not carry over into
        // the next case.
        if (replay_break_icount != (uint64_t)-1) {
            EXPECT_EQ(replay_break_icount, k.target);
            replay_remove_break(&error_abort);
        }
    }
}

TEST_F(ReplayDebug, ASeekBackWithoutASnapshotFailsAndAListErrorFindsNone)
{
    play_log(10000);
    replay_state.current_icount = fake_icount = 500;
    Error *err = nullptr;
    EXPECT_FALSE(replay_seek_to(100, &err));
    EXPECT_STREQ(error_get_pretty(err), "cannot seek to the specified instruction count");
    error_free(err);
    err = nullptr;
    // A device that cannot answer ends the search with no snapshot.
    snapshots = {{"a", 0, 1}, {"broken", 50, -1}};
    // "a" at 0 would be usable on its own, but the -1 from "broken" discards the whole search
    // rather than just that entry.
    EXPECT_FALSE(replay_seek_to(100, &err));
    EXPECT_TRUE(loads.empty());
    error_free(err);
    // Reverse step at count 0 fails; with a snapshot at 0 it works from 1.
    snapshots = {{"a", 0, 1}};
    replay_state.current_icount = fake_icount = 0;
    EXPECT_FALSE(replay_reverse_step());
    replay_state.current_icount = fake_icount = 1;
    // Stepping back from 1 means seeking to 0, and a snapshot exactly at the target qualifies. The
    // break is left at 0 because the main loop timers have not run yet.
    EXPECT_TRUE(replay_reverse_step());
    EXPECT_EQ(loads, std::vector<std::string>{"a"});
    EXPECT_TRUE(replay_running_debug());
    EXPECT_EQ(replay_break_icount, 0u);
}

TEST_F(ReplayDebug, AFailedLoadReportsItsOwnErrorOnly)
{
    play_log(10000);
    snapshots = {{"a", 1000, 1}};
    replay_state.current_icount = fake_icount = 5000;
    fail_io = true;
    Error *err = nullptr;
    // The load hook has already filled err, so the seek must pass that message on and not set its
    // own "cannot seek" error over it.
    EXPECT_FALSE(replay_seek_to(2000, &err));
    EXPECT_STREQ(error_get_pretty(err), "snapshot 'a' is damaged");
    error_free(err);
}

// The log holds checkpoints at counts 10, 20 and 30. The state is saved after the first, play goes
// on past the second, and the state is then restored. Reading the second checkpoint again shows
// that the log itself went back, not just the counters.
TEST_F(ReplayDebug, TheSavedStateRepositionsThePlayedLog)
{
    configure("rr=record,rrfile=" + path);
    fake_icount = 10;
    replay_checkpoint(CHECKPOINT_CLOCK_HOST);
    fake_icount = 20;
    replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
    fake_icount = 30;
    replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL_RT);
    replay_finish();
    fake_icount = 0;
    configure("rr=replay,rrfile=" + path);
    const SavedStateDescription *d = replay_vmstate_description();
    EXPECT_STREQ(d->name, "replay");
    EXPECT_EQ(d->version_id, 3);
    fake_icount = 10;
    replay_account_executed_instructions();
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    // Saved here: the next event is the instructions up to 20.
    d->pre_save(&replay_state);
    ReplayState saved = replay_state;
    // An offset beyond the 12-byte header shows that pre_save stored the current log position.
    EXPECT_GT(saved.file_offset, 12u);
    fake_icount = 20;
    replay_account_executed_instructions();
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    // Loading the state goes back to the saved position of the log.
    replay_state = saved;
    fake_icount = 10;
    d->post_load(&replay_state, 3);
    // The next event is at 20 and the restored position is 10, so 10 instructions remain.
    EXPECT_EQ(replay_get_instructions(), 10);
    fake_icount = 20;
    replay_account_executed_instructions();
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
}

TEST_F(ReplayDebug, LoadingStateWhileRecordingResetsTheCounters)
{
    configure("rr=record,rrfile=" + path);
    // Nonzero values are planted so that a post_load which left the counters alone would be
    // noticed.
    replay_state.instruction_count = 5;
    replay_state.block_request_id = 9;
    replay_vmstate_description()->post_load(&replay_state, 3);
    EXPECT_EQ(replay_state.instruction_count, 0);
    EXPECT_EQ(replay_state.block_request_id, 0u);
}

TEST_F(ReplayDebug, NoSnapshotWhileEventsAreQueued)
{
    configure("rr=record,rrfile=" + path);
    // Without this the callback would not be queued, and the snapshot check below would have
    // nothing to refuse.
    replay_enable_events();
    EXPECT_TRUE(replay_can_snapshot());
    // Static, so the captureless lambda can reach it and still convert to a plain function
    // pointer. It is reset separately because the initial value is set only once per process.
    static int ran;
    ran = 0;
    replay_bh_schedule_oneshot_event(nullptr, [](void *) { ran++; }, nullptr);
    EXPECT_FALSE(replay_can_snapshot());
    replay_flush_events();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(replay_can_snapshot());
}

using ReplayDebugDeathTest = ReplayDebug;

TEST_F(ReplayDebugDeathTest, TheInitialSnapshotMustWork)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambda runs only in the child, so setting fail_io there does not affect the parent,
    // whose own recording below succeeds.
    auto record_with_snapshot = [this] {
        fail_io = true;
        configure("rr=record,rrfile=" + path + ",rrsnapshot=init");
        replay_vmstate_init();
    };
    EXPECT_EXIT(record_with_snapshot(), ::testing::ExitedWithCode(1),
                "no writable disk\n.*Could not create snapshot for icount record");
    configure("rr=record,rrfile=" + path + ",rrsnapshot=init");
    replay_vmstate_init();
    EXPECT_EQ(saves, std::vector<std::string>{"init"});
    // Closing the recording leaves a complete log, so the play case gets as far as loading the
    // snapshot and fails there.
    replay_finish();
    auto play_with_snapshot = [this] {
        fail_io = true;
        configure("rr=replay,rrfile=" + path + ",rrsnapshot=init");
        replay_vmstate_init();
    };
    EXPECT_EXIT(play_with_snapshot(), ::testing::ExitedWithCode(1),
                "snapshot 'init' is damaged\n.*Could not load snapshot for icount replay");
}

}  // namespace
