// Random register values on the backdoor port and the TPR-patching port,
// from a BIOS image (nasm, guests/backdoor_fuzz.asm) running under the
// translator with the vmmouse, the keyboard controller and the local APIC's
// patching device, while the test sends random input events between the
// guest's rounds of calls. The engine must keep running and answering.
// ORVIK_BACKDOOR_FUZZ_ROUNDS=N runs longer (a sanitizer build, say);
// ORVIK_BACKDOOR_FUZZ_SEED=N picks the guest's and the events' seed.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "system/engine_test_util.h"
#include "ui/input_test_events.h"

namespace {

TEST(BackdoorFuzz, RandomCallsAndInputEventsKeepTheEngineRunning)
{
    const char *rounds_text = getenv("ORVIK_BACKDOOR_FUZZ_ROUNDS");
    const char *seed_text = getenv("ORVIK_BACKDOOR_FUZZ_SEED");
    unsigned rounds = rounds_text ? (unsigned)atoi(rounds_text) : 48;
    uint32_t seed = seed_text ? (uint32_t)strtoul(seed_text, nullptr, 0) : 1;
    EngineTestDir tmp("orvik-backdoor-fuzz");
    std::string dir = tmp.path;

    // The image with the seed written after its marker.
    std::ifstream in(std::string(HW_I386_GUEST_DIR) + "/backdoor_fuzz.bin", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string image = ss.str();
    size_t at = image.find("ORVIK-SEED");
    ASSERT_NE(at, std::string::npos);
    memcpy(&image[at + 10], &seed, 4);
    std::string bios = dir + "/bios.bin";
    std::ofstream(bios, std::ios::binary) << image;

    std::mt19937_64 rng(seed);
    int status;
    {
        EngineProcess e({"-machine", "pc,acpi=off,smbus=off", "-accel", "tcg", "-m", "32", "-bios", bios,
                         "-display", "none", "-nodefaults", "-device", "pvpanic", "-ymp",
                         "stdio", "-S"},
                        dir);
        e.negotiate();
        ASSERT_NE(e.request(R"({"execute": "cont"})").find("\"return\""), std::string::npos);
        for (unsigned r = 0; r < rounds; r++) {
            SCOPED_TRACE(r);
            ASSERT_NE(e.event("GUEST_CRASHLOADED"), "") << "the engine ended (seed " << seed << ")";
            std::string reply = e.request(R"({"execute": "input-send-event", "arguments": {"events": )" +
                                          random_input_events(rng) + "}}");
            // Keys by number outside the table are refused; nothing else.
            EXPECT_NE(reply, "") << "the engine ended (seed " << seed << ")";
            ASSERT_NE(e.request(R"({"execute": "query-status"})").find("\"status\": \"running\""),
                      std::string::npos)
                << "seed " << seed;
        }
        status = e.quit();
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
