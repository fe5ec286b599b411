// Saved state of an IDE drive is input: a PIO window or end routine that
// does not fit the drive's buffer is refused, a valid one is restored.

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "hw/ide/ide.h"
#include "migration/vmstate_test_util.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"

namespace {

class IdeDriveState : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        static bool types;
        if (!types) {
            module_call_init(MODULE_INIT_YOM);
            types = true;
        }
        memset(&bus_, 0, sizeof(bus_));
        bus_.dma = (IDEDmaProvider *)&ide_dma_nop;
        ide_bus_init_output_irq(&bus_, nullptr);
    }
    void TearDown() override
    {
        ide_exit(&bus_.ifs[0]);
        ide_exit(&bus_.ifs[1]);
    }
    IDEBusState bus_;
};

void put_be32(std::string *s, size_t at, uint32_t v)
{
    (*s)[at] = (char)(v >> 24);
    (*s)[at + 1] = (char)(v >> 16);
    (*s)[at + 2] = (char)(v >> 8);
    (*s)[at + 3] = (char)v;
}

TEST_F(IdeDriveState, PioWindowOutsideTheBufferIsRefused)
{
    IDEState *s = &bus_.ifs[0];
    // A drive in the middle of a PIO read: window [0x1F00, 0x1FC0).
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
    s->end_transfer_func = ide_transfer_stop;
    s->data_ptr = s->io_buffer + 0x1F00;
    s->data_end = s->data_ptr + 0xC0;
    std::string saved = vmstate_test_save(&vmstate_ide_drive, s);
    // The offset and length fields are adjacent in the stream.
    const char marker[8] = {0, 0, 0x1F, 0, 0, 0, 0, (char)0xC0};
    size_t at = saved.find(std::string(marker, 8));
    ASSERT_NE(at, std::string::npos);
    size_t idx_at = at + 8;  // the end routine's index follows
    ASSERT_EQ(saved[idx_at], 2);

    struct Case {
        const char *what;
        uint32_t offset, len;
        uint8_t idx;
        bool accepted;
    } cases[] = {
        {"as saved", 0x1F00, 0xC0, 2, true},
        {"window ends at the buffer's end", IDE_IO_BUFFER_TOTAL_LEN - 4, 4, 5, true},
        {"sector transfer on a slot without drive", 0x1F00, 0xC0, 0, false},
        {"packet transfer on a slot without drive", 0x1F00, 0xC0, 4, false},
        {"negative offset", 0xFFFFFFF0u, 0x10, 2, false},
        {"offset past the buffer", IDE_IO_BUFFER_TOTAL_LEN + 1, 0, 2, false},
        {"length past the buffer", 0x1F00, IDE_IO_BUFFER_TOTAL_LEN, 2, false},
        {"negative length", 0x10, 0xFFFFFFFFu, 2, false},
        {"unknown end routine", 0x1F00, 0xC0, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = saved;
        put_be32(&bytes, at, c.offset);
        put_be32(&bytes, at + 4, c.len);
        bytes[idx_at] = (char)c.idx;
        IDEState *d = &bus_.ifs[1];
        d->data_ptr = d->data_end = d->io_buffer;
        std::string message;
        bool ok = vmstate_test_load(&vmstate_ide_drive, d, bytes, 3, &message);
        EXPECT_EQ(ok, c.accepted) << message;
        if (ok) {
            EXPECT_EQ(d->data_ptr, d->io_buffer + c.offset);
            EXPECT_EQ(d->data_end, d->io_buffer + c.offset + c.len);
        } else {
            // The window stays inside the buffer.
            EXPECT_GE(d->data_ptr, d->io_buffer);
            EXPECT_LE(d->data_end, d->io_buffer + IDE_IO_BUFFER_TOTAL_LEN);
        }
    }
}

TEST_F(IdeDriveState, OutOfRangeDriveFieldsAreRefused)
{
    IDEState *s = &bus_.ifs[0];
    std::string good = vmstate_test_save(&vmstate_ide_drive, s);
    ASSERT_TRUE(vmstate_test_load(&vmstate_ide_drive, &bus_.ifs[1], good, 3));
    // mult_sectors is the first field: a block size beyond the buffer is
    // refused.
    std::string bad = good;
    put_be32(&bad, 0, 100000);
    EXPECT_FALSE(vmstate_test_load(&vmstate_ide_drive, &bus_.ifs[1], bad, 3));
}

TEST_F(IdeDriveState, BusRetryUnitMustNameAUnit)
{
    bus_.error_status = IDE_RETRY_DMA | IDE_RETRY_READ;
    bus_.retry_unit = 1;
    std::string saved = vmstate_test_save(&vmstate_ide_bus, &bus_);
    IDEBusState other = bus_;
    ASSERT_TRUE(vmstate_test_load(&vmstate_ide_bus, &other, saved, 1));
    // retry_unit is the last byte of the stream.
    std::string bad = saved;
    bad[bad.size() - 1] = 7;
    EXPECT_FALSE(vmstate_test_load(&vmstate_ide_bus, &other, bad, 1));
}

}  // namespace
