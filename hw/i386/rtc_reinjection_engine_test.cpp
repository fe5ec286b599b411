// "rtc-reset-reinjection" as users send it: every board answers with an
// empty success, whether it has an RTC (the PC boards) or none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

TEST(RtcResetReinjection, SucceedsOnEveryBoard)
{
    for (const char *machine : {"pc", "q35", "isapc", "none"}) {
        SCOPED_TRACE(machine);
        engine_expect_exchanges({"-machine", machine, "-accel", "tcg", "-S", "-vga", "none", "-nodefaults",
                                 "-display", "none", "-ymp", "stdio"},
                                {{R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
                                 {R"({"execute": "rtc-reset-reinjection"})", R"({"return": {}})"},
                                 {R"({"execute": "quit"})", R"({"return": {}})"}});
    }
}

} // namespace
