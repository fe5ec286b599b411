// The test protocol driven in process: memory and port commands, data
// encodings, comments, unknown commands and the test accelerator's clock.
#include "system/ytest.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/memory.h"
#include "system/physmem.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/timer.h"

namespace {

// Replies travel through this shared list. collect() appends each text the server sends, and cmd()
// clears the list, feeds one line in and returns what has gathered by the time the call comes
// back, so nothing waits on a socket.
std::vector<std::string> replies;

void collect(void *opaque, const char *text)
{
    replies.push_back(text);
}

class YtestProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        // The lock stays held through the whole test body, until TearDown() releases it.
        bql_lock();
        // System memory is process-wide and TearDown() leaves it in place, so only the first test
        // to run creates it.
        if (!get_system_memory()) {
            machine_memory_init();
        }
        ram_ = new MemoryRegion();
        ASSERT_TRUE(memory_region_init_ram(ram_, nullptr, "ytest-ram", 0x10000, &error_abort));
        memory_region_add_subregion(get_system_memory(), 0, ram_);
        ytest_server_set_send_handler(collect, this);
        replies.clear();
    }
    void TearDown() override
    {
        // Order matters: the region is unmapped and unparented first, and its storage is freed
        // only after the pending RCU callbacks have run, since they may still refer to it.
        memory_region_del_subregion(get_system_memory(), ram_);
        object_unparent(OBJECT(ram_));
        bql_unlock();
        drain_call_rcu();
        delete ram_;
    }
    // Sends one line and returns the replies it produced.
    std::vector<std::string> cmd(const std::string &line)
    {
        replies.clear();
        ytest_server_inproc_recv(this, (line + "\n").c_str());
        return replies;
    }
    // For commands that must answer exactly once; the reply keeps its newline.
    std::string one(const std::string &line)
    {
        std::vector<std::string> r = cmd(line);
        EXPECT_EQ(r.size(), 1u) << line;
        return r.empty() ? "" : r[0];
    }
    MemoryRegion *ram_ = nullptr;
};

TEST_F(YtestProtocol, MemoryReadsAndWrites)
{
    EXPECT_EQ(one("writeb 0x100 0x34"), "OK\n");
    EXPECT_EQ(one("writeb 0x101 0x12"), "OK\n");
    // Little-endian: 0x34 at 0x100 and 0x12 at 0x101 read as 0x1234, padded to 16 digits whatever
    // the access size.
    EXPECT_EQ(one("readw 0x100"), "OK 0x0000000000001234\n");
    EXPECT_EQ(one("writeq 0x200 0x1122334455667788"), "OK\n");
    // The upper half of the quadword lies at the higher address.
    EXPECT_EQ(one("readl 0x204"), "OK 0x0000000011223344\n");
    EXPECT_EQ(one("readq 0x200"), "OK 0x1122334455667788\n");
    EXPECT_EQ(one("write 0x1000 4 0x0102"), "OK\n");
    // Only two of the four bytes were given; the other two read as zero.
    EXPECT_EQ(one("read 0x1000 4"), "OK 0x01020000\n");
    EXPECT_EQ(one("write 0x1000 2 0x"), "ERR invalid argument size\n");
    EXPECT_EQ(one("memset 0x2000 3 0xab"), "OK\n");
    // Reads one byte either side of 0x2000..0x2002 to show that memset stayed within its three
    // bytes.
    EXPECT_EQ(one("read 0x1fff 5"), "OK 0x00ababab00\n");
    // AQID is base64 for the bytes 01 02 03, which the plain read below confirms.
    EXPECT_EQ(one("b64write 0x3000 3 AQID"), "OK\n");
    EXPECT_EQ(one("b64read 0x3000 3"), "OK AQID\n");
    EXPECT_EQ(one("read 0x3000 3"), "OK 0x010203\n");
    EXPECT_EQ(one("endianness"), "OK little\n");
}

TEST_F(YtestProtocol, CommentsEmptyLinesAndUnknownCommands)
{
    EXPECT_TRUE(cmd("").empty());
    EXPECT_TRUE(cmd("# a comment").empty());
    EXPECT_EQ(one("frobnicate 1 2"), "FAIL Unknown command 'frobnicate'\n");
    EXPECT_EQ(one("irq_intercept_out /machine/nosuch"), "FAIL Unknown device\n");
    EXPECT_EQ(one("set_irq_in /machine/nosuch unnamed-gpio-in 0 1"), "FAIL Unknown device\n");
    // Text up to the newline is one command; partial lines wait.
    replies.clear();
    // Sent directly because cmd() would add the newline that this half line must lack.
    ytest_server_inproc_recv(this, "readb ");
    EXPECT_TRUE(replies.empty());
    ytest_server_inproc_recv(this, "0x100\n");
    EXPECT_EQ(replies, (std::vector<std::string>{"OK 0x0000000000000000\n"}));
}

TEST_F(YtestProtocol, PortsWithoutDevices)
{
    EXPECT_EQ(one("outb 0x80 1"), "OK\n");
    // Only the form of the reply is checked, not the value an unclaimed port gives.
    std::string r = one("inb 0xffff");
    EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
    // One past the last port, 0xffff. The death test runs the command in a child process, so this
    // one survives.
    EXPECT_DEATH(cmd("outb 0x10000 1"), "addr <= 0xffff");
}

// At namespace scope so that the captureless timer callback can set it; -1 means not fired.
int64_t fired_at = -1;

TEST_F(YtestProtocol, ClockCommandsNeedTheTestAccelerator)
{
    // Must come before ytest_accel_init_clock(), which makes the clock commands known.
    EXPECT_EQ(one("clock_step 10"), "FAIL Unknown command 'clock_step'\n");

    if (!yavo_get_aio_context()) {
        yavo_init_main_loop(&error_abort);  // the virtual-clock timers live there
    }
    ytest_accel_init_clock();
    runstate_reset_for_test();
    vm_start();  // the virtual clock runs while the VM is live
    EXPECT_EQ(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL), 0);
    EXPECT_EQ(one("clock_step"),
              "FAIL cannot advance clock to the next deadline because there is no pending deadline\n");
    EXPECT_EQ(one("clock_step 100"), "OK 100\n");
    // The clock cannot go back from 100 to 50; the failure reports the current time.
    EXPECT_EQ(one("clock_set 50"), "FAIL 100\n");

    YAVOTimer t;
    timer_init_ns(&t, YAVO_CLOCK_VIRTUAL, [](void *) { fired_at = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL); },
                  nullptr);
    timer_mod(&t, 1000);
    // Without a number the step goes to the next deadline, from 100 to 1000, and the callback has
    // run by the time the reply is checked.
    EXPECT_EQ(one("clock_step"), "OK 1000\n");
    EXPECT_EQ(fired_at, 1000);
    EXPECT_EQ(one("clock_set 5000"), "OK 5000\n");
    // The timer lives on this stack frame, so it must be off the clock's list before the test
    // returns.
    timer_del(&t);
    timer_deinit(&t);

    // Run state, protocol flag and clock hooks are process-wide, so they are put back for later
    // tests.
    vm_stop(RUN_STATE_PAUSED);
    runstate_reset_for_test();
    ytest_allowed = false;
    cpus_set_clock_ops(nullptr);
}

}  // namespace
