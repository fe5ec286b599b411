// Saved states of the sound cards are outside input: a stream that holds
// what the registers cannot (indexes past the card's buffers, a register
// index past the mixer, a stream number past the codec's tables) is
// refused, and one at the edge of the range loads.
#include <gtest/gtest.h>

#include <string>

#include "hw/core/ydev.h"
#include "migration/vmstate_test_util.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

struct Case {
    const char *type;
    int version;
    size_t offset;  // of a 32-bit field in the device's record
    uint32_t value;
    bool loads;
};

// Offsets in the records: "sb16" holds in_index at 20, fmt at 40 and
// mixer_nreg at 447; "hda-audio" begins with the first slot's stream;
// "gus" with pos, left, shift, irqs, samples (an unrealized card has an
// empty mix buffer).
const Case kCases[] = {
    {"sb16", 1, 447, 255, true},       {"sb16", 1, 447, 256, false},  {"sb16", 1, 447, 0xffffffff, false},
    {"sb16", 1, 20, 10, true},         {"sb16", 1, 20, 11, false},    {"sb16", 1, 40, 4, false},
    {"hda-duplex", 2, 0, 15, true},    {"hda-duplex", 2, 0, 16, false},
    {"gus", 2, 0, 0, true},            {"gus", 2, 0, 1, false},       {"gus", 2, 4, 0xffffffff, false},
    {"gus", 2, 16, 7, false},
};

class SoundVmstate : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_YOM); }
};

TEST_P(SoundVmstate, LoadRefusesWhatTheRegistersCannotHold)
{
    const Case &c = GetParam();
    Object *obj = object_new(c.type);
    const SavedStateDescription *vmsd = DEVICE_GET_CLASS(obj)->vmsd;
    // Something always follows a record in a stream (the loader looks one
    // byte ahead for subsections).
    std::string bytes = vmstate_test_save(vmsd, obj) + '\x7e';
    ASSERT_GT(bytes.size(), c.offset + 4);
    for (int i = 0; i < 4; i++) bytes[c.offset + i] = (char)(c.value >> (24 - 8 * i));
    EXPECT_EQ(vmstate_test_load(vmsd, obj, bytes, c.version), c.loads);
    object_unref(obj);
}

INSTANTIATE_TEST_SUITE_P(Fields, SoundVmstate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string n = std::string(i.param.type) + "_at" + std::to_string(i.param.offset) +
                                             "_" + std::to_string(i.param.value);
                             for (char &ch : n) ch = isalnum((unsigned char)ch) ? ch : '_';
                             return n;
                         });

}  // namespace
