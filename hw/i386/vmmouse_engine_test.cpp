// The vmmouse as VMware's guest driver drives it: a BIOS image (nasm,
// guests/vmmouse.asm) enables it through the backdoor port, asks for the
// absolute and then the relative mode and reads one packet in each while
// the test sends pointer events with input-send-event; then a request for
// too many words disables it. The machine refuses a vmmouse without vmport.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

std::vector<uint32_t> words_of(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string bytes = ss.str();
    std::vector<uint32_t> w(bytes.size() / 4);
    memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

TEST(VmmouseEngine, GuestDriverReadsAbsoluteAndRelativePackets)
{
    EngineTestDir tmp("orvik-vmmouse");
    std::string dir = tmp.path, log = dir + "/debugcon.bin";
    int status;
    {
        EngineProcess e({"-machine", "pc,acpi=off,smbus=off", "-accel", "tcg", "-m", "32",
                         "-bios", std::string(HW_I386_GUEST_DIR) + "/vmmouse.bin", "-display", "none",
                         "-nodefaults", "-chardev", "file,id=d,path=" + log,
                         "-device", "isa-debugcon,iobase=0x402,chardev=d", "-device", "isa-debug-exit",
                         "-device", "pvpanic", "-ymp", "stdio", "-S"},
                        dir);
        // Events before the negotiation would be lost: the guest starts after it.
        e.negotiate();
        ASSERT_NE(e.request(R"({"execute": "cont"})").find("\"return\""), std::string::npos);
        const char *const batches[] = {
            // left button, far right, top, a wheel step up
            R"([{"type": "abs", "data": {"axis": "x", "value": 32767}},)"
            R"({"type": "abs", "data": {"axis": "y", "value": 0}},)"
            R"({"type": "btn", "data": {"down": true, "button": "left"}},)"
            R"({"type": "btn", "data": {"down": true, "button": "wheel-up"}}])",
            // left released, right pressed, a move and a wheel step down
            R"([{"type": "rel", "data": {"axis": "x", "value": 5}},)"
            R"({"type": "rel", "data": {"axis": "y", "value": -3}},)"
            R"({"type": "btn", "data": {"down": false, "button": "left"}},)"
            R"({"type": "btn", "data": {"down": true, "button": "right"}},)"
            R"({"type": "btn", "data": {"down": true, "button": "wheel-down"}}])",
        };
        for (const char *events : batches) {
            ASSERT_NE(e.event("GUEST_CRASHLOADED"), "");
            std::string reply = e.request(std::string(R"({"execute": "input-send-event", "arguments": {"events": )") +
                                          events + "}}");
            EXPECT_NE(reply.find("\"return\""), std::string::npos) << reply;
        }
        ASSERT_NE(e.event("SHUTDOWN"), "");
        status = e.quit();
    }
    EXPECT_EQ(status, 1);  // the image's write of 0 to the exit port
    const std::vector<uint32_t> want = {
        0xffff0000,                          // status while disabled
        0x00000001,                          // the id queued
        0x3442554a,                          // the id
        0x00000000,                          // enabled, empty
        0x20, 0xffff, 0, 0xffffffff,         // absolute packet: left, x scaled to 0xffff, y, wheel up
        0x10010, 5, 0xfffffffd, 1,           // relative packet: right, the moves, wheel down
        0xffff0000,                          // disabled by the request of 7 words
    };
    EXPECT_EQ(words_of(log), want);
}

// A guest that keeps calling the mouse wrongly (guests/vmmouse_bad_calls.asm:
// unknown commands, empty data requests) leaves the engine's error output
// empty; with -d guest_errors each call is logged there.
TEST(VmmouseEngine, WrongCallsAreLoggedOnlyAsGuestErrors)
{
    struct Case {
        std::vector<std::string> log;
        bool logged;
    } const cases[] = {
        {{}, false},
        {{"-d", "guest_errors"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged ? "guest_errors" : "no log");
        std::vector<std::string> args = {"-machine", "pc,acpi=off,smbus=off", "-accel", "tcg", "-m", "32",
                                         "-bios", std::string(HW_I386_GUEST_DIR) + "/vmmouse_bad_calls.bin",
                                         "-display", "none", "-nodefaults", "-device", "isa-debug-exit"};
        args.insert(args.end(), c.log.begin(), c.log.end());
        int status = -1;
        std::string err;
        engine_run_batch(args, "", &status, &err);
        EXPECT_EQ(status, 1);  // the image's write of 0 to the exit port
        if (!c.logged) {
            EXPECT_EQ(err, "");
            continue;
        }
        size_t unknown = 0, empty = 0;
        for (size_t at = 0; (at = err.find("vmmouse: unknown command 12345678\n", at)) != std::string::npos; at++) {
            unknown++;
        }
        for (size_t at = 0; (at = err.find("vmmouse: driver requested too much data 0\n", at)) != std::string::npos;
             at++) {
            empty++;
        }
        EXPECT_EQ(unknown, 500u) << err.substr(0, 400);
        EXPECT_EQ(empty, 500u);
    }
}

TEST(VmmouseEngine, NeedsTheControllerAndTheBackdoorPort)
{
    struct Case {
        const char *device;
        const char *err;
    } const cases[] = {
        {"vmmouse", "'i8042' link is not set"},
        {"vmmouse,i8042=kbc", "vmmouse needs a machine with vmport"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "pc,vmport=off,i8042=off,acpi=off,smbus=off", "-accel", "ytest", "-nodefaults",
                          "-display", "none", "-device", "i8042,id=kbc", "-device", c.device},
                         "", &status, &err);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

}  // namespace
