// The ESP controller's saved state: version 8 keeps both FIFOs and the
// mode, the older layout (before version 5) is turned into FIFO contents,
// and positions, lengths and modes outside what the controller can hold
// are refused.
#include <string.h>

#include <gtest/gtest.h>

#include <string>

#include "hw/scsi/esp.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Carries controller state through an in-memory byte string, so each test can set fields on one
// object, save it and load the result into a second one. This half writes the record as version 8,
// and error_abort makes a failing save fatal instead of returning a partial string. The bytes are
// copied out before the last use of the channel, because object_unref may free its buffer. Both
// objects need the same mig_version_id beforehand, as the tests set it on each side.
std::string save(EspControllerState *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_esp, s, nullptr, 8, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

// Reports a refused record as false and drops the error text, so tests can check acceptance alone.
// Setting usage marks how many bytes of the buffer are valid input.
bool load(EspControllerState *s, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 16);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_esp, s, 8, &err);
    if (err) error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

EspControllerState *new_esp() { return ESP(object_new(TYPE_ESP)); }

TEST(EspState, CurrentLayoutKeepsFifosAndMode)
{
    module_call_init(MODULE_INIT_YOM);
    EspControllerState *a = new_esp(), *b = new_esp();
    a->mig_version_id = 8;
    const uint8_t data[] = {1, 2, 3}, cmd[] = {0x80, 0x12};
    fifo8_push_all(&a->fifo, data, 3);
    fifo8_push_all(&a->cmdfifo, cmd, 2);
    a->asc_mode = 1;
    a->lun = 3;
    b->mig_version_id = 8;
    ASSERT_TRUE(load(b, save(a)));
    EXPECT_EQ(fifo8_num_used(&b->fifo), 3u);
    EXPECT_EQ(fifo8_pop(&b->fifo), 1);
    EXPECT_EQ(fifo8_num_used(&b->cmdfifo), 2u);
    EXPECT_EQ(b->asc_mode, 1);
    EXPECT_EQ(b->lun, 3);
    // A mode the command rules do not know is refused.
    a->asc_mode = 2;
    // b still holds the result of the first load here; just the return value is checked.
    EXPECT_FALSE(load(b, save(a)));
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
}

TEST(EspState, OldLayoutPositionsAreChecked)
{
    module_call_init(MODULE_INIT_YOM);
    struct {
        // The first case keeps bytes 2 to 4 of the old buffer, so 3 bytes starting with 0x42. The
        // second fills both FIFOs exactly; 17, 33 and a read position past the write position must
        // fail.
        uint32_t rptr, wptr, cmdlen;
        bool ok;
    } cases[] = {
        {2, 5, 3, true}, {0, 16, 32, true}, {0, 17, 0, false}, {6, 5, 0, false}, {0, 0, 33, false},
        {0xffffffff, 4, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.wptr);
        EspControllerState *a = new_esp(), *b = new_esp();
        a->mig_version_id = 4;
        a->mig_ti_rptr = c.rptr;
        a->mig_ti_wptr = c.wptr;
        a->mig_cmdlen = c.cmdlen;
        for (int i = 0; i < 16; i++) a->mig_ti_buf[i] = (uint8_t)(0x40 + i);
        for (int i = 0; i < 32; i++) a->mig_cmdbuf[i] = (uint8_t)i;
        a->mig_dma_left = 0x1234;
        b->mig_version_id = 4;
        ASSERT_EQ(load(b, save(a)), c.ok);
        if (c.ok) {
            EXPECT_EQ(fifo8_num_used(&b->fifo), c.wptr - c.rptr);
            EXPECT_EQ(fifo8_pop(&b->fifo), 0x40 + c.rptr);
            EXPECT_EQ(fifo8_num_used(&b->cmdfifo), c.cmdlen);
            EXPECT_EQ(b->asc_mode, 1) << "older states were always connected";
            // The old remaining count 0x1234 comes back as low byte 0x34 in register 0 and high
            // byte 0x12 in register 1.
            EXPECT_EQ(b->rregs[0] | b->rregs[1] << 8, 0x1234);
            EXPECT_EQ(b->mig_version_id, 8);
        }
        object_unref(OBJECT(a));
        object_unref(OBJECT(b));
    }
}

}  // namespace
