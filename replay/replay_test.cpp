// Record/replay: the log's bytes, refusal of damaged and foreign logs, and
// a run of a tiny guest recorded with asynchronous events and character
// input, then replayed to the same state and event order.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <glib.h>

#include "chardev/char.h"
#include "replay/replay.h"
#include "replay/replay_test_helpers.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/option.h"

namespace {

// The list declares no option names of its own; the tests below parse rr, rrfile and shift through
// it.
YavoOptsList icount_list = {"icount", nullptr, true, {}, {{nullptr}}};

// Builds the path from the scratch process id and the given name, so tests running side by side in
// separate processes do not share a log. A death test's child must get the same path as its
// parent, which is why getpid() is not called here directly.
std::string temp_path(const char *name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/orvik-replay-" + std::to_string(replay_scratch_pid()) + "-" + name;
}

// A file that cannot be opened gives an empty vector, the same result as an empty file, so a
// caller notices it through the byte comparison and not through an error here.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return bytes;
    }
    // The result of getc must stay an int: narrowed to a byte, 0xff could not be told from EOF,
    // and logs hold 0xff bytes.
    int c;
    while ((c = getc(f)) != EOF) {
        bytes.push_back((uint8_t)c);
    }
    fclose(f);
    return bytes;
}

// A failed ASSERT records the failure and returns from this helper alone; the calling test carries
// on. An empty vector is valid input and leaves an empty file, since zero bytes are asked for and
// zero are written.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// The raw instruction counter of these tests.
int64_t fake_icount;
// The engine gets its count through this function, so assigning fake_icount is how a test makes
// instructions pass. Nothing advances the count by itself.
int64_t fake_icount_source()
{
    return fake_icount;
}

// Takes the same option text a user would give. Bad settings end the process inside
// replay_configure, so tests of them have to run this in a death test's child.
void configure(const char *params)
{
    YavoOpts *opts = yavo_opts_parse_noisily(&icount_list, params, false);
    ASSERT_NE(opts, nullptr);
    replay_configure(opts);
    yavo_opts_del(opts);
}

// Gives each test its own log path and a count starting at zero. A typical test calls record(),
// moves fake_icount and logs events, calls replay_finish(), sets fake_icount back to 0 and then
// calls play(). Without that reset the count left by the recording would look like instructions
// already run in the replay.
class ReplayLog : public ::testing::Test {
protected:
    std::string path = temp_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override
    {
        fake_icount = 0;
        replay_set_icount_source(fake_icount_source);
    }
    void TearDown() override
    {
        // Tests that have already finished their log come through here again, so replay_finish has
        // to accept being called with no replay active. It comes before the count source is
        // removed because closing a recording reads the count: one test expects an instruction
        // event for the steps between its last event and the close.
        replay_finish();
        replay_set_icount_source(nullptr);
        unlink(path.c_str());
    }
    void record()
    {
        configure(("rr=record,rrfile=" + path).c_str());
        ASSERT_EQ(replay_mode, REPLAY_MODE_RECORD);
    }
    void play()
    {
        configure(("rr=replay,rrfile=" + path).c_str());
        ASSERT_EQ(replay_mode, REPLAY_MODE_PLAY);
    }
};

// A log opens with 12 bytes: the version 0x00e0200e in big-endian order, then eight zero bytes.
// Tests that look at events start at offset 12 for this reason.
const std::vector<uint8_t> kHeader = {0x00, 0xe0, 0x20, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0};

// Takes the body by value and puts it after a valid header, so the result gets past the version
// check and a test reaches the event parser.
std::vector<uint8_t> with_header(std::vector<uint8_t> body)
{
    std::vector<uint8_t> all = kHeader;
    all.insert(all.end(), body.begin(), body.end());
    return all;
}

TEST_F(ReplayLog, AClosedRecordingHasItsVersionInstructionsAndEnd)
{
    record();
    fake_icount = 5;
    EXPECT_TRUE(replay_exception());
    // The count has not moved since the first exception, so this one logs its code alone. An
    // instruction event is written just when there is a gap to cover.
    EXPECT_TRUE(replay_exception());
    fake_icount = 7;
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
    fake_icount = 9;
    replay_finish();
    EXPECT_EQ(replay_mode, REPLAY_MODE_NONE);
    // Code 0 is followed by a four-byte count of instructions since the previous event, not a
    // total: 5, then 7 - 5 = 2, then 9 - 7 = 2. The two exceptions are the 2, 2 after the first
    // count, the checkpoint is 38, and the finished log ends in 14, 39.
    EXPECT_EQ(read_file(path), with_header({0, 0, 0, 0, 5, 2, 2, 0, 0, 0, 0, 2, 38, 0, 0, 0, 0, 2, 14, 39}));
}

TEST_F(ReplayLog, GapsBeyondThirtyOneBitsTakeSeveralInstructionEvents)
{
    record();
    fake_icount = 0x80000005ll;
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
    replay_finish();
    std::vector<uint8_t> bytes = read_file(path);
    // One instruction event holds at most 0x7fffffff, so the gap of 0x80000005 is split into
    // 0x7fffffff and the remaining 6. Eleven bytes are compared: two events of five bytes and the
    // checkpoint's code.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 23),
              (std::vector<uint8_t>{0, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0, 6, 38}));
    fake_icount = 0;
    play();
    // The budget covers the pending instruction event alone, although the next event in the log is
    // also instructions.
    EXPECT_EQ(replay_get_instructions(), 0x7fffffff);
    fake_icount = 0x80000005ll;
    // One call has to work through both instruction events: the jump of 0x80000005 uses up the
    // first 0x7fffffff and then the 6, which leaves the checkpoint as the pending event.
    replay_account_executed_instructions();
    EXPECT_EQ(replay_state.current_icount, 0x80000005ull);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
}

TEST_F(ReplayLog, ARecordedShutdownRequestIsDeliveredByTheNextQuestion)
{
    record();
    fake_icount = 0;
    replay_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
    replay_finish();
    std::vector<uint8_t> bytes = read_file(path);
    // The count stays at 0, so there are no instruction events: 16 is the shutdown request with
    // its cause, 38 the checkpoint, and 14, 39 the end.
    EXPECT_EQ(bytes, with_header({16, 38, 14, 39}));
    play();
    ASSERT_EQ(yavo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE);
    // While the machine does not run, the request stays in the log.
    ASSERT_FALSE(runstate_is_running());
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_RESET));
    EXPECT_EQ(yavo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE);
    // Running, another checkpoint is asked for: refused, but the request
    // arrives.
    RunState before = runstate_get();
    runstate_set(RUN_STATE_RUNNING);
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_INIT));
    EXPECT_EQ(yavo_shutdown_requested_get(), SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
    // The state is put back by way of PAUSED, and the second step is skipped when PAUSED was the
    // starting state. The run state and the shutdown request are global to the process, so both
    // must be restored for the tests that follow.
    runstate_set(RUN_STATE_PAUSED);
    if (before != RUN_STATE_PAUSED) {
        runstate_set(before);
    }
    yavo_system_shutdown_request(SHUTDOWN_CAUSE_NONE);
}

TEST_F(ReplayLog, PayloadsAreBigEndian)
{
    record();
    // The put functions write bare payloads with no event code before them, so this log could not
    // be played back; it is just compared byte by byte.
    replay_put_word(0x1234);
    replay_put_dword(0x56789abc);
    replay_put_qword(0x0102030405060708);
    const uint8_t arr[3] = {7, 8, 9};
    replay_put_array(arr, 3);
    // Saving a clock returns the value it was given and logs an event code, 28 for the host clock,
    // followed by eight bytes. The array before it is logged as a four-byte length and then its
    // contents.
    EXPECT_EQ(replay_save_clock(REPLAY_CLOCK_HOST, 0x1122, 0), 0x1122);
    replay_finish();
    std::vector<uint8_t> bytes = read_file(path);
    std::vector<uint8_t> expect = with_header({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 1, 2, 3, 4, 5, 6, 7, 8,
                                               0, 0, 0, 3, 7, 8, 9, 28, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 14, 39});
    EXPECT_EQ(bytes, expect);
}

// Records an interrupt at count 100 and a checkpoint with a clock value at 130, then checks that
// play refuses each of them until the count gets there and reports the instructions left: 100,
// then 100 - 60 = 40, and 130 - 100 = 30 after the interrupt.
TEST_F(ReplayLog, PlayDeliversEventsAtTheirInstructionCounts)
{
    record();
    fake_icount = 100;
    EXPECT_TRUE(replay_interrupt());
    fake_icount = 130;
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, 777, 130), 777);
    replay_finish();

    fake_icount = 0;
    play();
    // Nothing but instructions may happen before count 100.
    EXPECT_EQ(replay_get_instructions(), 100);
    EXPECT_FALSE(replay_interrupt());
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    fake_icount = 60;
    replay_account_executed_instructions();
    EXPECT_EQ(replay_get_instructions(), 40);
    // A replay breakpoint bounds the budget.
    replay_break_icount = 90;
    // At count 60 the next event is 40 instructions away but the breakpoint at 90 is 30 away, and
    // the smaller distance wins.
    EXPECT_EQ(replay_get_instructions(), 30);
    // The largest value puts the breakpoint out of reach, so the log alone bounds the budget
    // again.
    replay_break_icount = (uint64_t)-1;
    fake_icount = 100;
    EXPECT_FALSE(replay_has_exception());
    // No explicit accounting comes between setting the count to 100 and these questions, so asking
    // about a pending event must itself take in the instructions run so far. Asking does not
    // consume the interrupt; replay_interrupt() below does.
    EXPECT_TRUE(replay_has_interrupt());
    EXPECT_EQ(replay_get_instructions(), 0);
    EXPECT_TRUE(replay_interrupt());
    EXPECT_EQ(replay_get_instructions(), 30);
    fake_icount = 130;
    replay_account_executed_instructions();
    // Another checkpoint pending: refused without consuming anything.
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    // Clocks read the logged value and keep it until the next one.
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, 130), 777);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, 130), 777);
    EXPECT_EQ(replay_state.current_icount, 130u);
}

// Play must ask for the items in the order they were recorded, because each load expects its own
// event to be next. The outputs are cleared or set to zero beforehand, so a matching value can
// only have come from the log.
TEST_F(ReplayLog, CharacterResultsRandomBytesAndAudioRoundTrip)
{
    record();
    replay_char_write_event_save(3, 3);
    replay_char_read_all_save_buf((const uint8_t *)"xyz", 3);
    replay_char_read_all_save_error(-5);
    replay_save_random(0, "\x01\x02\x03\x04", 4);
    size_t played = 64;
    replay_audio_out(&played);
    size_t captured = 2;
    replay_audio_in_start(&captured);
    uint64_t l = 1, r = 2;
    replay_audio_in_sample_lr(&l, &r);
    l = 3, r = 4;
    replay_audio_in_sample_lr(&l, &r);
    replay_audio_in_finish();
    replay_finish();

    play();
    int res = 0, written = 0;
    replay_char_write_event_load(&res, &written);
    EXPECT_EQ(res, 3);
    EXPECT_EQ(written, 3);
    uint8_t buf[8] = {};
    EXPECT_EQ(replay_char_read_all_load(buf, sizeof buf), 3);
    EXPECT_EQ(memcmp(buf, "xyz", 3), 0);
    // A logged error comes back as the return value, in the place where a successful read returns
    // its length.
    EXPECT_EQ(replay_char_read_all_load(buf, sizeof buf), -5);
    uint8_t rnd[4] = {};
    EXPECT_EQ(replay_read_random(rnd, 4), 0);
    EXPECT_EQ(memcmp(rnd, "\x01\x02\x03\x04", 4), 0);
    played = 0;
    replay_audio_out(&played);
    EXPECT_EQ(played, 64u);
    captured = 0;
    replay_audio_in_start(&captured);
    EXPECT_EQ(captured, 2u);
    uint64_t samples[4] = {};
    replay_audio_in_sample_lr(&samples[0], &samples[1]);
    replay_audio_in_sample_lr(&samples[2], &samples[3]);
    replay_audio_in_finish();
    // Packs the four samples into one number so that a swap of channels or frames shows: 1 + 2 *
    // 10 + 3 * 100 + 4 * 1000 = 4321.
    EXPECT_EQ(samples[0] + samples[1] * 10 + samples[2] * 100 + samples[3] * 1000, 4321u);
}

TEST_F(ReplayLog, BlockRequestIdsCountOnlyWhileEventsAreEnabled)
{
    EXPECT_EQ(blkreplay_next_id(), 0u);
    record();
    EXPECT_EQ(blkreplay_next_id(), 0u);
    replay_enable_events();
    // The earlier calls returned 0 without using up an id, so numbering still starts at 0 once
    // events are enabled.
    EXPECT_EQ(blkreplay_next_id(), 0u);
    EXPECT_EQ(blkreplay_next_id(), 1u);
    EXPECT_EQ(blkreplay_next_id(), 2u);
    replay_finish();
    EXPECT_EQ(blkreplay_next_id(), 0u);
}

std::vector<std::string> *ran_log;
// Appends the name passed as its opaque pointer to the vector ran_log points at; a test must set
// ran_log before any callback can run.
void note_run(void *opaque)
{
    ran_log->push_back((const char *)opaque);
}

TEST_F(ReplayLog, BlockCompletionsAndCallbacksMatchTheirLoggedIds)
{
    std::vector<std::string> ran;
    ran_log = &ran;
    YAVOBH a = {nullptr, "a", note_run, (void *)"a", nullptr, 0, nullptr};
    YAVOBH b = {nullptr, "b", note_run, (void *)"b", nullptr, 0, nullptr};
    record();
    replay_enable_events();
    uint64_t id_a = blkreplay_next_id(), id_b = blkreplay_next_id();
    fake_icount = 10;
    replay_block_event(&a, id_a);
    replay_block_event(&b, id_b);
    replay_bh_schedule_oneshot_event(nullptr, note_run, (void *)"one");
    // While events are enabled, completions are queued and not run on the spot. They run at
    // replay_async_events(), here at count 12, and that is the count the log ties them to, not the
    // 10 at which they were queued.
    EXPECT_TRUE(ran.empty());
    fake_icount = 12;
    replay_async_events();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "one"}));
    replay_finish();

    ran.clear();
    fake_icount = 0;
    play();
    replay_enable_events();
    EXPECT_EQ(replay_get_instructions(), 12);
    // The devices produce the same work at the same counts, but the second
    // request completes first this time.
    fake_icount = 10;
    replay_account_executed_instructions();
    // The ids are given as numbers because play has to match what the recording handed out: 0 for
    // a and 1 for b.
    replay_block_event(&b, 1);
    replay_bh_schedule_oneshot_event(nullptr, note_run, (void *)"one");
    fake_icount = 12;
    replay_account_executed_instructions();
    // The log waits for the first, keeping the id it read.
    replay_async_events();
    EXPECT_TRUE(ran.empty());
    // The id already read from the log is kept while its request is outstanding, so the next call
    // can go on from there without reading it twice. Once everything has run it returns to -1,
    // meaning that none is held.
    EXPECT_EQ(replay_state.read_event_id, 0u);
    replay_block_event(&a, 0);
    replay_async_events();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "one"}));
    EXPECT_FALSE(replay_has_events());
    EXPECT_EQ(replay_state.read_event_id, (uint64_t)-1);
}

std::vector<std::string> delivered;
// Turns an event of six 64-bit words into text so that events can be compared as strings. Just the
// low half of the first word, the event's kind, is printed, so its upper half cannot make two
// events differ.
void deliver_input(const void *event)
{
    const uint64_t *w = (const uint64_t *)event;
    delivered.push_back("input " + std::to_string((uint32_t)w[0]) + " " + std::to_string(w[1]) + " " +
                        std::to_string(w[2]) + " " + std::to_string(w[3]) + " " + std::to_string(w[4]) + " " +
                        std::to_string(w[5]));
}
void deliver_sync()
{
    delivered.push_back("sync");
}
void deliver_packet(void *filter, uint32_t flags, const uint8_t *buf, size_t size)
{
    delivered.push_back(std::string((const char *)filter) + " " + std::to_string(flags) + " " +
                        std::string((const char *)buf, size));
}
const ReplayDeliveryHooks delivery_hooks = {deliver_input, deliver_sync, deliver_packet};

TEST_F(ReplayLog, InputEventsAndPacketsAreLoggedAndDeliveredFromTheLog)
{
    delivered.clear();
    replay_set_delivery_hooks(&delivery_hooks);
    ReplayNetFilter *f0 = replay_register_net((void *)"f0");
    ReplayNetFilter *f1 = replay_register_net((void *)"f1");
    record();
    replay_enable_events();
    // The second word carries two fields: the low half is 30 and the high half is the pressed
    // flag, 1. The log keeps them apart, as the four bytes 0, 0, 0, 30 and then a single byte 1.
    uint64_t key[6] = {0, 30 | (uint64_t)1 << 32, 0, 0, 0, 0};
    uint64_t touch[6] = {4, 2, 7, 99, 1, (uint64_t)-5};
    uint64_t other[6] = {9, 1, 2, 3, 4, 5};
    replay_input_event(nullptr, key);
    replay_input_sync_event();
    std::string p60(60, 'x');
    // The packet is handed over in pieces of 20 and 40 bytes, yet it must be logged and delivered
    // as one run of 60.
    struct iovec iov[2] = {{p60.data(), 20}, {p60.data() + 20, 40}};
    replay_net_packet_event(f0, 0, iov, 2);
    replay_input_event(nullptr, touch);
    replay_input_event(nullptr, other);
    struct iovec small = {(void *)"pkt", 3};
    replay_net_packet_event(f1, 5, &small, 1);
    replay_async_events();
    replay_finish();
    // The key event is 5, a four-byte kind, the four-byte 30 and the flag 1. The sync event is the
    // lone 6. The packet is 9, then its filter and flags, all zero here, and the length 60 ahead
    // of the data.
    std::vector<uint8_t> expect = {5, 0, 0, 0, 0, 0, 0, 0, 30, 1, 6, 9, 0, 0, 0, 0, 0, 0, 0, 0, 60};
    expect.insert(expect.end(), 60, 'x');
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_GT(bytes.size(), 12 + expect.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 12 + expect.size()), expect);
    std::vector<std::string> recorded = delivered;
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0], "input 0 " + std::to_string(30 | (uint64_t)1 << 32) + " 0 0 0 0");
    EXPECT_EQ(recorded[2], "f0 0 " + p60);
    // Other kinds keep only their kind.
    EXPECT_EQ(recorded[4], "input 9 1 2 3 4 5");

    delivered.clear();
    play();
    replay_enable_events();
    // Host input while replaying is dropped: the log supplies it.
    replay_input_event(nullptr, other);
    replay_input_sync_event();
    replay_async_events();
    // The recording delivered this event with all its words, but the log kept nothing beyond the
    // kind 9, so play can supply only zeros for the rest. The other five entries must match the
    // recording exactly.
    recorded[4] = "input 9 0 0 0 0 0";
    EXPECT_EQ(delivered, recorded);
    replay_unregister_net(f0);
    replay_unregister_net(f1);
    replay_set_delivery_hooks(nullptr);
}

// A packet logged through a filter that is gone when the log is played (a
// log from another configuration) reaches no filter: play reports it and
// goes on.
TEST_F(ReplayLog, APacketOfAFilterThatIsGoneIsReportedNotDelivered)
{
    delivered.clear();
    replay_set_delivery_hooks(&delivery_hooks);
    ReplayNetFilter *f = replay_register_net((void *)"gone");
    record();
    replay_enable_events();
    struct iovec packet = {(void *)"pkt", 3};
    replay_net_packet_event(f, 0, &packet, 1);
    replay_input_sync_event();
    replay_async_events();
    replay_finish();
    ASSERT_EQ(delivered, (std::vector<std::string>{"gone 0 pkt", "sync"}));
    // The filter is removed between recording and play, so the index in the log no longer leads to
    // a registered filter.
    replay_unregister_net(f);

    delivered.clear();
    play();
    replay_enable_events();
    ::testing::internal::CaptureStderr();
    replay_async_events();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Replay: no network filter with index"), std::string::npos) << err;
    // The events after it still arrive.
    EXPECT_EQ(delivered, (std::vector<std::string>{"sync"}));
    replay_set_delivery_hooks(nullptr);
}

// Each kind of input event logs the fields its layout has; play delivers
// a record with those fields, the pressed flag as 0 or 1, the rest zero.
TEST_F(ReplayLog, EachInputKindLogsAndPlaysTheFieldsOfItsLayout)
{
    struct InputCase {
        const char *name;
        uint64_t sent[6];
        std::vector<uint8_t> logged;  // after the kind
        uint64_t played[6];
    };
    // Words outside a kind's layout are filled with values such as 8, 7 or 9, so one that leaked
    // into the log or the played event would show. The pressed button is sent with flag 2: the log
    // keeps the 2, and play delivers 1.
    const InputCase cases[] = {
        {"key released", {0, 30, 8, 8, 8, 8}, {0, 0, 0, 30, 0}, {0, 30, 0, 0, 0, 0}},
        {"button pressed", {1, 3 | (uint64_t)2 << 32, 8, 8, 8, 8}, {0, 0, 0, 3, 2}, {1, 3 | (uint64_t)1 << 32, 0, 0, 0, 0}},
        {"relative move",
         {2, 1 | (uint64_t)7 << 32, (uint64_t)-7, 8, 8, 8},
         {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf9},
         {2, 1, (uint64_t)-7, 0, 0, 0}},
        {"absolute move",
         {3, 0, 0x123456789a, 8, 8, 8},
         {0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a},
         {3, 0, 0x123456789a, 0, 0, 0}},
        {"multi-touch",
         {4, 1, 2, 3, 4 | (uint64_t)9 << 32, 5},
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 5},
         {4, 1, 2, 3, 4, 5}},
        {"other kind", {7, 1, 2, 3, 4, 5}, {}, {7, 0, 0, 0, 0, 0}},
    };
    // Formats the expected words through the same hook that receives real events. It overwrites
    // delivered, so the loop copies the delivered text before calling it.
    auto text = [](const uint64_t *w) {
        delivered.clear();
        deliver_input(w);
        return delivered.back();
    };
    replay_set_delivery_hooks(&delivery_hooks);
    for (const InputCase &c : cases) {
        delivered.clear();
        record();
        replay_enable_events();
        uint64_t sent[6];
        memcpy(sent, c.sent, sizeof(sent));
        replay_input_event(nullptr, sent);
        replay_async_events();
        ASSERT_EQ(delivered.size(), 1u) << c.name;
        std::string recorded = delivered[0];
        replay_finish();
        // During recording the hook receives the event as it was sent, spare words included; the
        // reduction to the layout shows up in play alone.
        EXPECT_EQ(recorded, text(c.sent)) << c.name;
        std::vector<uint8_t> expect = {5, 0, 0, 0, (uint8_t)c.sent[0]};
        expect.insert(expect.end(), c.logged.begin(), c.logged.end());
        std::vector<uint8_t> bytes = read_file(path);
        ASSERT_GE(bytes.size(), 12 + expect.size()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 12 + expect.size()), expect) << c.name;

        delivered.clear();
        play();
        replay_enable_events();
        replay_async_events();
        ASSERT_EQ(delivered.size(), 1u) << c.name;
        std::string played = delivered[0];
        EXPECT_EQ(played, text(c.played)) << c.name;
        replay_finish();
    }
    replay_set_delivery_hooks(nullptr);
}

TEST_F(ReplayLog, FailedWritesAreReportedOnceAndRecordingGoesOn)
{
    ::testing::internal::CaptureStderr();
    // Writes to /dev/full fail with "no space left". The fixture's path is not used, so TearDown's
    // unlink does not touch the device.
    configure("rr=record,rrfile=/dev/full");
    ASSERT_EQ(replay_mode, REPLAY_MODE_RECORD);
    // The first pass logs one byte and each later one a five-byte instruction event plus the
    // checkpoint's code, 1 + 19999 * 6 = 119995 bytes in all. That is enough for buffered output
    // to reach the device many times before the close, so a message repeated per failure would be
    // seen.
    for (int i = 0; i < 20000; i++) {
        fake_icount = i;
        EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    }
    replay_finish();
    std::string err = ::testing::internal::GetCapturedStderr();
    size_t first = err.find("replay write error");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("replay write error", first + 1), std::string::npos) << err;
}

TEST_F(ReplayLog, InfoTextNamesTheModeFileAndCount)
{
    // The text belongs to the caller, who frees it with g_free, also when nothing is being
    // recorded.
    char *text = replay_info_text();
    EXPECT_STREQ(text, "Record/replay is not active\n");
    g_free(text);
    record();
    fake_icount = 42;
    text = replay_info_text();
    EXPECT_EQ(std::string(text), "Recording execution '" + path + "': instruction count = 42\n");
    g_free(text);
    EXPECT_STREQ(replay_get_filename(), path.c_str());
}

// Damaged and foreign logs are refused with the player's messages.
using ReplayLogDeathTest = ReplayLog;

TEST_F(ReplayLogDeathTest, BadLogsAreRefused)
{
    // In this style the child starts the test program afresh and runs the test again up to the
    // death statement, so it also rewrites the log at the path it shares with its parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *message;
    } cases[] = {
        // Recording cut off before it was closed: the version is still zero.
        {"cut-off recording", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2},
         "Replay: invalid input log file version"},
        {"foreign file", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 1},
         "Replay: invalid input log file version"},
        {"empty file", {}, "Replay: invalid input log file version"},
        {"shorter than the header", {0x00, 0xe0}, "Replay: invalid input log file version"},
        {"no event after the header", kHeader, "error reading the replay data"},
        {"instruction count cut short", with_header({0, 0, 0}), "error reading the replay data"},
        {"unknown event code", with_header({45}), "Replay: unknown event kind 45"},
    };
    for (const Case &c : cases) {
        write_file(path, c.bytes);
        // The refusal calls for exit code 1, so a crash with a signal would fail the case even if
        // the message had been printed.
        EXPECT_EXIT(play(), ::testing::ExitedWithCode(1), c.message) << c.what;
    }
}

TEST_F(ReplayLogDeathTest, AnArrayLongerThanTheLogOrTheBufferIsAReadError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t buf[16];
    // The array claims 10 bytes and the log holds one. The second log below is complete, but its
    // 17 bytes exceed the 16-byte buffer, so the length has to be checked against both limits.
    write_file(path, with_header({23, 0, 0, 0, 10, 'a'}));
    EXPECT_EXIT((play(), replay_char_read_all_load(buf, sizeof buf)), ::testing::ExitedWithCode(1),
                "error reading the replay data");
    write_file(path, with_header({23, 0, 0, 0, 17, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l',
                                  'm', 'n', 'o', 'p', 'q'}));
    EXPECT_EXIT((play(), replay_char_read_all_load(buf, sizeof buf)), ::testing::ExitedWithCode(1),
                "error reading the replay data");
}

TEST_F(ReplayLogDeathTest, BadOptionsAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(configure("rr=rewind,rrfile=x"), ::testing::ExitedWithCode(1), "Invalid icount rr option: rewind");
    EXPECT_EXIT(configure("rr=record"), ::testing::ExitedWithCode(1), "File name not specified for replay");
    EXPECT_EXIT(configure("rr=replay,rrfile=/nonexistent/dir/log"), ::testing::ExitedWithCode(1),
                "Replay: open /nonexistent/dir/log: No such file or directory");
    // Without "rr" record/replay stays off.
    configure("shift=auto");
    EXPECT_EQ(replay_mode, REPLAY_MODE_NONE);
}

TEST_F(ReplayLogDeathTest, ASyncErrorNamesThePendingEvent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The log holds 4 instructions and then an exception. Asking for a character write at count 0
    // finds the instruction event pending, hence "0/4 left" and "event 1" in the message. The
    // parentheses are escaped because the expected text is a regular expression.
    write_file(path, with_header({0, 0, 0, 0, 4, 2}));
    auto load = [this] {
        play();
        int res, off;
        replay_char_write_event_load(&res, &off);
    };
    EXPECT_DEATH(load(), "Missing character write event in the replay log \\(insn total 0/4 left, event 1 is EVENT_INSTRUCTION\\)");
}

}  // namespace
