/*
 * The queue is driven against a fake runtime that holds its first send, which makes the set of
 * waiting operations exact at each check. The usual order is to push one key, wait until the
 * worker has entered the send, push the operations under test, then open the runtime and wait for
 * the queue to go idle. What the runtime recorded is then compared with the expected order,
 * merging and failures. The last test checks the key tables by chaining the two lookups.
 */
#include "frontend/ui/viewer/viewer_input_queue.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/ui/viewer/viewer_keys.h"

namespace orvik {
namespace {

// Session and epoch are the same by default, so they do not keep two moves built from this from
// merging.
Json::Value op(const char* name) {
  Json::Value v(Json::objectValue);
  v["op"] = name;
  v["session_id"] = "s";
  v["epoch"] = 1;
  return v;
}

Json::Value move(const char* mode, int x, int y, int epoch = 1) {
  Json::Value v = op("input.move");
  v["mode"] = mode;
  v["x"] = x;
  v["y"] = y;
  v["epoch"] = epoch;
  return v;
}

// A send function that records what it sends and holds the first send
// until released; answers `ok` unless told to fail.
class Runtime {
 public:
  // The function captures this object, so a test declares its Runtime before the queue: the queue
  // is then destroyed first and its worker joined.
  ViewerInputQueue::Send send() {
    return [this](const Json::Value& v) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Recorded before the wait, so a held operation already counts as sent.
      sent_.push_back(v);
      entered_ = true;
      changed_.notify_all();
      // open_ is never set back, so sends after the first open() pass straight through.
      changed_.wait(lock, [this] { return open_; });
      Json::Value answer(Json::objectValue);
      answer["ok"] = !fail_;
      if (fail_) {
        answer["error"]["code"] = "STALE_CONTROL_EPOCH";
        answer["error"]["message"] = "stale";
        // Cleared after one use, so the send after a failed one succeeds.
        fail_ = false;
      }
      return answer;
    };
  }
  // Once this returns, the first operation has left the queue and no longer counts as pending.
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void fail_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = true;
  }
  std::vector<Json::Value> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> sent_;
  bool entered_ = false, open_ = false, fail_ = false;
};

TEST(ViewerInputQueue, MergesMovesBehindABlockedSendInOrder) {
  Runtime runtime;
  ViewerInputQueue queue(runtime.send());
  queue.push(op("input.key-down"));
  runtime.wait_entered();
  for (int i = 0; i < 1200; ++i) queue.push(move("relative", 1, -1));
  queue.push(op("input.key-up"));
  queue.push(move("absolute", 5, 5));
  queue.push(move("absolute", 7, 8));          // replaces the one before
  queue.push(move("relative", 30000, 0));
  queue.push(move("relative", 5000, 0));       // 35000 would not fit
  queue.push(move("relative", 1, 0, 2));       // another lease
  // The six are the merged 1200 moves, the key-up, the absolute move to (7, 8), the relative moves
  // of 30000 and 5000, and the move with epoch 2.
  EXPECT_EQ(queue.pending(), 6u);
  runtime.open();
  queue.wait_idle();
  const std::vector<Json::Value> sent = runtime.sent();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0]["op"], "input.key-down");
  EXPECT_EQ(sent[1]["x"], 1200);
  EXPECT_EQ(sent[1]["y"], -1200);
  EXPECT_EQ(sent[2]["op"], "input.key-up");
  EXPECT_EQ(sent[3]["x"], 7);
  EXPECT_EQ(sent[4]["x"], 30000);
  EXPECT_EQ(sent[5]["x"], 5000);
  EXPECT_EQ(sent[6]["epoch"], 2);
}

TEST(ViewerInputQueue, RefusesThe257thAndStaysFlatUnderABurst) {
  Runtime runtime;
  ViewerInputQueue queue(runtime.send());
  queue.push(op("input.key-down"));
  runtime.wait_entered();
  // Key events never merge, so these fill all 256 places; the key-down in flight takes none of
  // them.
  for (int i = 0; i < 256; ++i) queue.push(i % 2 ? op("input.key-up") : op("input.key-down"));
  try {
    queue.push(op("input.key-up"));
    ADD_FAILURE() << "the 257th operation was queued";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "VIEWER_INPUT_BACKLOG");
  }
  // A burst of motion behind the full queue: refused or merged, never kept.
  const std::size_t before = mallinfo2().uordblks;
  // The last waiting operation is a key-up, so no move finds another to merge with and each push
  // throws.
  for (int i = 0; i < 100000; ++i) {
    try {
      queue.push(move("relative", 1, 1));
    } catch (const Error&) {
    }
  }
  EXPECT_LT(mallinfo2().uordblks, before + 1024 * 1024);
  EXPECT_EQ(queue.pending(), 256u);
  runtime.open();
  queue.wait_idle();
  // The held key-down plus the 256 that waited; refused operations were not sent.
  EXPECT_EQ(runtime.sent().size(), 257u);
}

TEST(ViewerInputQueue, AFailedSendDropsWhatWaitsAndIsReportedOnce) {
  Runtime runtime;
  // Set before the queue exists, so the first send is certain to fail once it is let go.
  runtime.fail_next();
  ViewerInputQueue queue(runtime.send());
  queue.push(op("input.key-down"));
  runtime.wait_entered();
  // Waits behind the send that will fail and is dropped with it, which leaves one operation sent.
  queue.push(op("input.key-up"));
  runtime.open();
  queue.wait_idle();
  EXPECT_EQ(runtime.sent().size(), 1u);
  try {
    // The push throws the stored failure before it queues anything, so this key-up is lost and
    // only the later one brings the count to 2.
    queue.push(op("input.key-up"));
    ADD_FAILURE() << "the failure was not reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "STALE_CONTROL_EPOCH");
    EXPECT_EQ(std::string(e.what()), "stale");
  }
  EXPECT_NO_THROW(queue.check());
  queue.push(op("input.key-up"));
  queue.wait_idle();
  EXPECT_EQ(runtime.sent().size(), 2u);
}

// The queue's own self-check: a key, 1200 moves merged into one and the
// key's release, in order, none sent before the blocked send returned.
TEST(ViewerInputQueue, SelfCheckBehindABlockedSend) {
  // Passing false leaves the time of the pushes out of the verdict, so a slow machine does not
  // fail the test.
  const Json::Value result = ViewerInputQueue::test_nonblocking(false);
  EXPECT_TRUE(result["rpc_blocked_while_ui_queued"].asBool());
  EXPECT_EQ(result["events_submitted"].asUInt(), 3u);
  EXPECT_TRUE(result["relative_distance_preserved"].asBool());
  EXPECT_GE(result["enqueue_ms"].asDouble(), 0.0);
}

TEST(ViewerKeys, EvdevCodesThroughScancodesToKeyNames) {
  struct Case {
    unsigned evdev;
    const char* name;
  } cases[] = {
      {30, "a"},     {44, "z"},        {16, "q"},      {2, "1"},          {11, "0"},      {28, "ret"},
      {1, "esc"},    {57, "spc"},      {59, "f1"},     {68, "f10"},       {87, "f11"},    {88, "f12"},
      {42, "shift"}, {54, "shift_r"},  {29, "ctrl"},   {97, "ctrl_r"},    {56, "alt"},    {100, "alt_r"},
      {125, "meta_l"}, {103, "up"},    {108, "down"},  {105, "left"},     {106, "right"}, {111, "delete"},
      {79, "kp_1"},  {82, "kp_0"},     {96, "kp_enter"}, {98, "kp_divide"}, {83, "kp_decimal"}, {41, "grave_accent"},
      {86, ""},      {183, ""},        {0, ""},
  };
  // Each code goes through both lookups: 30 becomes usage id 4 and then "a", while 183 becomes 0,
  // which has no name.
  for (const Case& c : cases) EXPECT_EQ(qcode(evdev_scancode(c.evdev)), c.name) << c.evdev;
  // These two are usage ids given straight to qcode; 100 above is an evdev code and names the
  // right alt key.
  EXPECT_EQ(qcode(50), "");   // the non-US hash key
  EXPECT_EQ(qcode(100), "");  // the non-US backslash
}

}  // namespace
}  // namespace orvik
