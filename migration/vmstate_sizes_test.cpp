// Element counts and sizes that fields take from other fields: a 16-bit
// count past 255, and a size from a field with and without the "times" flag.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"

namespace {

#define END_OF_FIELDS {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}

SavedStateField fld(const char *name, size_t offset, size_t size, const SavedStateFieldType *type,
                    uint32_t flags)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.field_type = type;
    f.flags = flags;
    return f;
}

std::string save_bytes(const SavedStateDescription *vmsd, void *opaque)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd_v(f, vmsd, opaque, nullptr, vmsd->version_id, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load_bytes(const SavedStateDescription *vmsd, void *opaque, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, vmsd, opaque, vmsd->version_id, &err);
    EXPECT_EQ(err, nullptr) << error_get_pretty(err);
    error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

class VmstateSizes : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
};

struct Counted {
    uint16_t count;
    uint16_t values[320];
};

TEST_F(VmstateSizes, ArrayCountedBySixteenBitsRoundTripsPastTwoHundredFiftyFive)
{
    SavedStateField fields[] = {
        fld("count", offsetof(Counted, count), 2, &vmstate_info_uint16, VMS_SCALAR),
        fld("values", offsetof(Counted, values), 2, &vmstate_info_uint16, VMS_VARRAY_UINT16),
        END_OF_FIELDS,
    };
    fields[1].count_offset = offsetof(Counted, count);
    SavedStateDescription vmsd = {.name = "counted", .version_id = 1, .minimum_version_id = 1,
                                  .fields = fields};
    vmstate_check(&vmsd);

    static Counted src, dst;
    src.count = 300;
    for (int i = 0; i < 320; i++) {
        src.values[i] = (uint16_t)(0x1000 + i);
    }
    std::string bytes = save_bytes(&vmsd, &src);
    EXPECT_EQ(bytes.size(), 2u + 300 * 2);

    memset(&dst, 0, sizeof(dst));
    ASSERT_TRUE(load_bytes(&vmsd, &dst, bytes));
    EXPECT_EQ(dst.count, 300);
    EXPECT_EQ(memcmp(dst.values, src.values, 300 * 2), 0);
    EXPECT_EQ(dst.values[300], 0);  // past the count: untouched
}

struct Sized {
    int32_t len;
    uint8_t data[16];
};

TEST_F(VmstateSizes, SizeFromFieldMultipliesByTheElementSizeOnlyWithTimes)
{
    struct Case {
        const char *what;
        uint32_t flags;
        size_t expected;  // bytes of the buffer in the stream
    };
    const Case cases[] = {
        {"times: 3 elements of 4 bytes", VMS_SIZE_FROM_FIELD | VMS_SIZE_TIMES, 12},
        {"without times: 3 bytes", VMS_SIZE_FROM_FIELD, 3},
    };
    Sized s = {};
    s.len = 3;
    for (int i = 0; i < 16; i++) {
        s.data[i] = (uint8_t)(0xa0 + i);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SavedStateField fields[] = {
            fld("data", offsetof(Sized, data), 4, &vmstate_info_buffer, c.flags),
            END_OF_FIELDS,
        };
        fields[0].size_offset = offsetof(Sized, len);
        SavedStateDescription vmsd = {.name = "sized", .version_id = 1, .minimum_version_id = 1,
                                      .fields = fields};
        EXPECT_EQ(save_bytes(&vmsd, &s), std::string((const char *)s.data, c.expected));

        Sized d = {};
        d.len = 3;
        ASSERT_TRUE(load_bytes(&vmsd, &d, std::string((const char *)s.data, c.expected)));
        EXPECT_EQ(memcmp(d.data, s.data, c.expected), 0);
        EXPECT_EQ(d.data[c.expected], 0);
    }
}

}  // namespace
