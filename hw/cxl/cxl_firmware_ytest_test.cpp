// Firmware update through the mailbox: transfers in the background, their
// ordering and slot rules, activation.
#include "hw/cxl/cxl_ytest_fixture.h"

using namespace cxl_ytest;

namespace {

std::vector<uint8_t> part(uint8_t action, uint8_t slot, uint32_t offset_units, size_t data)
{
    std::vector<uint8_t> b(128 + data, 0xA5);
    std::fill(b.begin(), b.begin() + 128, 0);
    b[0] = action;
    b[1] = slot;
    put(b, 4, offset_units, 4);
    return b;
}

TEST_F(CxlYtest, FirmwareTransferAndActivate)
{
    start_cxl();
    struct {
        const char *what;
        std::vector<uint8_t> in;
        int rc;
    } refused[] = {
        {"short", std::vector<uint8_t>(127, 0), 0x16},
        {"initiate not at 0", part(1, 2, 1, 64), 2},
        {"full to the active slot", part(0, 1, 0, 64), 0xB},
        {"full to slot 3", part(0, 3, 0, 64), 0xB},
        {"continue while idle", part(2, 2, 1, 64), 2},
        {"end while idle", part(3, 2, 1, 64), 2},
        {"past 32 MiB", part(0, 2, 0x40000, 64), 2},
        {"unknown action", part(5, 2, 0, 64), 2},
    };
    for (auto &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mbox(0x0201, r.in).rc, r.rc);
    }

    // A full transfer runs 10 s in the background.
    EXPECT_EQ(mbox(0x0201, part(0, 2, 0, 256)).rc, 1);
    EXPECT_EQ(mbox(0x0201, part(0, 2, 0, 256)).rc, 6);  // busy
    clock_step(10000000000ull);
    Reply info = mbox(0x0200);
    EXPECT_EQ(info.out[1], 0x01);
    EXPECT_EQ(std::string((const char *)info.out.data() + 32, 14), "BWFW VERSION 1");
    EXPECT_EQ(mbox(0x0202, {0, 2}).rc, 0);
    EXPECT_EQ(mbox(0x0200).out[1], 0x02);

    // A transfer in parts, with parts out of order refused.
    EXPECT_EQ(mbox(0x0201, part(1, 1, 0, 256)).rc, 1);
    clock_step(2000000000ull);
    EXPECT_EQ(mbox(0x0201, part(1, 1, 0, 256)).rc, 8);  // already transferring
    EXPECT_EQ(mbox(0x0201, part(2, 1, 1, 128)).rc, 9);  // starts inside the previous part
    EXPECT_EQ(mbox(0x0201, part(2, 1, 2, 256)).rc, 1);
    clock_step(2000000000ull);
    EXPECT_EQ(mbox(0x0201, part(2, 1, 2, 256)).rc, 1);  // the same part again is fine
    clock_step(2000000000ull);
    EXPECT_EQ(mbox(0x0201, part(3, 2, 4, 128)).rc, 0xB);  // slot 2 is active now
    EXPECT_EQ(mbox(0x0201, part(4, 0, 0, 0)).rc, 0);     // abort
    EXPECT_EQ(mbox(0x0201, part(3, 1, 4, 128)).rc, 2);   // nothing to end
}

}  // namespace
