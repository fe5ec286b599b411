// FXSAVE on the legacy processor models, as boot code meets it: the
// Pentium (and the 486) has no FXSR and takes #UD, so code that saves its
// state with FXSAVE unconditionally (the network boot loader of
// Debian's ipxe package does, in its real-mode calls) spins through a
// firmware handler that returns to the same instruction; the Pentium III
// runs it.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

TEST(FxsaveModel, OnlyModelsWithFxsrRunIt)
{
    struct Case {
        const char *cpu;
        int status;  // (value written to the debug-exit port << 1) | 1
    } const cases[] = {
        {"486", 5},
        {"pentium", 5},
        {"pentium3", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cpu);
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "pc,acpi=off,smbus=off", "-accel", "tcg", "-cpu", c.cpu, "-m", "32", "-bios",
                          std::string(HW_I386_GUEST_DIR) + "/fxsave_model.bin", "-display", "none", "-nodefaults",
                          "-device", "isa-debug-exit"},
                         "", &status, &err);
        EXPECT_EQ(status, c.status) << err;
    }
}

} // namespace
