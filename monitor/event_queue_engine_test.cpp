// Events for a YMP reader that stops reading: the machine goes on (the
// test protocol keeps answering while every guest write raises an event
// and nobody drains the engine's standard output), the engine keeps the
// newest events, and the reader, once it reads again, is told how many
// were dropped before it gets the rest, in order.
#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "system/ytest_board_util.h"

namespace {

TEST(EngineEventQueue, AReaderThatStopsReadingDoesNotStopTheMachine)
{
    // pvpanic's "crash loaded" event: one GUEST_CRASHLOADED per guest write,
    // raised while the write is served, the machine running on.
    YtestBoard b({"-machine", "pc-i440fx-11.1,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga", "none",
                  "-device", "pvpanic", "-accel", "ytest"},
                 "orvik-events");
    ASSERT_TRUE(b.connected());
    EngineProcess &ymp = b.ymp();
    // The smallest pipe: a few events fill it, the rest wait in the engine.
    ASSERT_GT(fcntl(ymp.output_fd(), F_SETPIPE_SZ, 4096), 0);

    // Each write must be answered; a machine stopped behind a blocked writer
    // answers none (the wait is bounded only so that the test ends).
    auto answered = [&b] {
        pollfd p = {b.connection(), POLLIN, 0};
        return poll(&p, 1, 60000) > 0;
    };
    const int kWrites = 3000;
    for (int i = 0; i < kWrites; i++) {
        bool closed = false;
        std::string reply = ytest_exchange(b.connection(), "outb 0x505 0x2", nullptr, &closed, answered);
        ASSERT_EQ(reply, "OK") << "write " << i << (closed ? ": no answer" : "");
    }

    // Reading again: the events that were on their way, the count of those
    // dropped, then the newest ones, all before the answer of a request.
    EXPECT_EQ(ymp.request(R"({"execute": "query-status"})"), R"({"return": {"status": "running", "running": true}})");
    int crashloaded = 0, notices = 0;
    long dropped = 0;
    bool after_notice = false;
    std::string e;
    while ((e = ymp.next_event(), !e.empty())) {
        if (e.find(R"("event": "GUEST_CRASHLOADED")") != std::string::npos) {
            crashloaded++;
            after_notice = notices > 0;
        } else if (e.find(R"("event": "EVENTS_DROPPED")") != std::string::npos) {
            notices++;
            size_t at = e.find(R"("count": )");
            ASSERT_NE(at, std::string::npos) << e;
            dropped += strtol(e.c_str() + at + 9, nullptr, 10);
        }
        if (!ymp.has_line() && crashloaded + dropped == kWrites) {
            break;
        }
    }
    EXPECT_EQ(notices, 1);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(crashloaded + dropped, kWrites);
    EXPECT_TRUE(after_notice) << "the newest events come after the notice";
    // The engine keeps serving both ends.
    EXPECT_EQ(b.cmd("outb 0x505 0x2"), "OK");
    EXPECT_NE(ymp.event("GUEST_CRASHLOADED"), "");
}

}  // namespace
