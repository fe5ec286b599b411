// Device state descriptions through the stream: a table of descriptions
// with every field kind round-trips byte for byte, and refused streams
// leave the target as it was.
#include <gtest/gtest.h>

#include <glib.h>
#include <string.h>

#include <string>
#include <vector>

#include "io/channel-buffer.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "util/timer.h"
#include "yobject/json-writer.h"

namespace {

struct Inner {
    uint16_t a;
    uint32_t b;
};

struct ListElem {
    uint32_t value;
    void *next;
    void **prev;
};

struct ListHead {
    void *first;
    void **last;
};

struct Dev {
    bool flag;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    uint8_t eq8;
    uint16_t eq16;
    int32_t eq32;
    uint64_t eq64;
    int32_t le;
    double d;
    uint8_t buf[5];
    uint8_t gap[3];
    uint32_t bitmap[3];
    uint32_t arr[4];
    int32_t vcount;
    uint16_t varr[8];
    uint8_t vcount8;
    uint8_t varr8[4];
    uint16_t vcount16;
    uint32_t varr16[4];
    Inner inner;
    Inner inners[2];
    Inner vinner;
    uint32_t *deref;
    int32_t alloc_len;
    uint8_t *alloc;
    Inner *ptrs[4];
    Inner *auto_ptrs[3];
    uint32_t v3;
    uint32_t exists_val;
    bool exists;
    uint32_t sub_val;
    uint64_t sub2_val;
    uint32_t nested_sub_val;
    GByteArray *gba;
    ListHead list;
};

#define END_OF_FIELDS {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}

SavedStateField fld(const char *name, size_t offset, size_t size, const SavedStateFieldType *type,
                    uint32_t flags = VMS_SCALAR)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.field_type = type;
    f.flags = flags;
    return f;
}

#define SCALAR(member, type) fld(#member, offsetof(Dev, member), sizeof(((Dev *)0)->member), &type)

const SavedStateField inner_fields[] = {
    fld("a", offsetof(Inner, a), 2, &vmstate_info_uint16),
    fld("b", offsetof(Inner, b), 4, &vmstate_info_uint32),
    END_OF_FIELDS,
};

const SavedStateDescription vmstate_inner = {
    .name = "inner", .version_id = 2, .minimum_version_id = 1, .fields = inner_fields};

const SavedStateField list_fields[] = {
    fld("value", offsetof(ListElem, value), 4, &vmstate_info_uint32),
    END_OF_FIELDS,
};

const SavedStateDescription vmstate_list_elem = {
    .name = "elem", .version_id = 1, .minimum_version_id = 1, .fields = list_fields};

bool dev_sub_needed(void *opaque) { return ((Dev *)opaque)->flag; }
bool never_needed(void *) { return false; }
bool exists_test(void *opaque, int) { return ((Dev *)opaque)->exists; }

const SavedStateField nested_sub_fields[] = {
    fld("nested_sub_val", offsetof(Dev, nested_sub_val), 4, &vmstate_info_uint32),
    END_OF_FIELDS,
};
const SavedStateDescription vmstate_dev_sub_nested = {.name = "dev/sub/deeper",
                                                   .version_id = 1,
                                                   .minimum_version_id = 1,
                                                   .fields = nested_sub_fields};
const SavedStateDescription *const sub_subsections[] = {&vmstate_dev_sub_nested, nullptr};
const SavedStateField sub_fields[] = {
    fld("sub_val", offsetof(Dev, sub_val), 4, &vmstate_info_uint32),
    END_OF_FIELDS,
};
const SavedStateDescription vmstate_dev_sub = {.name = "dev/sub",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .needed = dev_sub_needed,
                                            .fields = sub_fields,
                                            .subsections = sub_subsections};
const SavedStateField sub2_fields[] = {
    fld("sub2_val", offsetof(Dev, sub2_val), 8, &vmstate_info_uint64),
    END_OF_FIELDS,
};
const SavedStateDescription vmstate_dev_unneeded = {.name = "dev/unneeded",
                                                 .version_id = 1,
                                                 .minimum_version_id = 1,
                                                 .needed = never_needed,
                                                 .fields = sub2_fields};
const SavedStateDescription *const dev_subsections[] = {&vmstate_dev_sub, &vmstate_dev_unneeded, nullptr};

std::vector<SavedStateField> make_dev_fields()
{
    std::vector<SavedStateField> v = {
        SCALAR(flag, vmstate_info_bool),
        SCALAR(i8, vmstate_info_int8),
        SCALAR(u8, vmstate_info_uint8),
        SCALAR(i16, vmstate_info_int16),
        SCALAR(u16, vmstate_info_uint16),
        SCALAR(i32, vmstate_info_int32),
        SCALAR(u32, vmstate_info_uint32),
        SCALAR(i64, vmstate_info_int64),
        SCALAR(u64, vmstate_info_uint64),
        SCALAR(eq8, vmstate_info_uint8_equal),
        SCALAR(eq16, vmstate_info_uint16_equal),
        SCALAR(eq32, vmstate_info_int32_equal),
        SCALAR(eq64, vmstate_info_uint64_equal),
        SCALAR(le, vmstate_info_int32_le),
        SCALAR(d, vmstate_info_cpudouble),
        fld("buf", offsetof(Dev, buf), 5, &vmstate_info_buffer, VMS_BYTES),
        fld("gap", offsetof(Dev, gap), 3, &vmstate_info_unused_buffer, VMS_BYTES),
        fld("bitmap", offsetof(Dev, bitmap), 65, &vmstate_info_bitmap),
    };
    SavedStateField f = fld("arr", offsetof(Dev, arr), 4, &vmstate_info_uint32, VMS_ARRAY);
    f.num = 4;
    v.push_back(f);
    v.push_back(SCALAR(vcount, vmstate_info_int32));
    f = fld("varr", offsetof(Dev, varr), 2, &vmstate_info_uint16, VMS_VARRAY_INT32);
    f.count_offset = offsetof(Dev, vcount);
    v.push_back(f);
    v.push_back(SCALAR(vcount8, vmstate_info_uint8));
    f = fld("varr8", offsetof(Dev, varr8), 1, &vmstate_info_uint8, VMS_VARRAY_UINT8);
    f.count_offset = offsetof(Dev, vcount8);
    v.push_back(f);
    v.push_back(SCALAR(vcount16, vmstate_info_uint16));
    f = fld("varr16", offsetof(Dev, varr16), 4, &vmstate_info_uint32, VMS_VARRAY_UINT16);
    f.count_offset = offsetof(Dev, vcount16);
    v.push_back(f);
    f = fld("inner", offsetof(Dev, inner), sizeof(Inner), nullptr, VMS_NESTED);
    f.nested = &vmstate_inner;
    v.push_back(f);
    f = fld("inners", offsetof(Dev, inners), sizeof(Inner), nullptr, VMS_NESTED | VMS_ARRAY);
    f.nested = &vmstate_inner;
    f.num = 2;
    v.push_back(f);
    f = fld("vinner", offsetof(Dev, vinner), sizeof(Inner), nullptr, VMS_NESTED_VERSIONED);
    f.nested = &vmstate_inner;
    f.nested_version_id = 1;
    v.push_back(f);
    f = fld("deref", offsetof(Dev, deref), 4, &vmstate_info_uint32, VMS_DEREF | VMS_ARRAY);
    f.num = 3;
    v.push_back(f);
    v.push_back(SCALAR(alloc_len, vmstate_info_int32_le));
    f = fld("alloc", offsetof(Dev, alloc), 1, &vmstate_info_buffer,
            VMS_DEREF | VMS_ALLOCATE | VMS_SIZE_FROM_FIELD | VMS_BYTES);
    f.size_offset = offsetof(Dev, alloc_len);
    v.push_back(f);
    f = fld("ptrs", offsetof(Dev, ptrs), 0, nullptr, VMS_ARRAY_OF_POINTER | VMS_ARRAY | VMS_NESTED);
    f.nested = &vmstate_inner;
    f.num = 4;
    v.push_back(f);
    f = fld("auto_ptrs", offsetof(Dev, auto_ptrs), sizeof(Inner), nullptr,
            VMS_ARRAY_OF_POINTER | VMS_ARRAY | VMS_NESTED | VMS_AUTO_ALLOC);
    f.nested = &vmstate_inner;
    f.num = 3;
    v.push_back(f);
    f = SCALAR(v3, vmstate_info_uint32);
    f.version_id = 3;
    v.push_back(f);
    f = SCALAR(exists_val, vmstate_info_uint32);
    f.field_exists = exists_test;
    v.push_back(f);
    f = fld("gba", offsetof(Dev, gba), sizeof(GByteArray *), &vmstate_info_g_byte_array);
    v.push_back(f);
    f = fld("list", offsetof(Dev, list), sizeof(ListElem), &vmstate_info_qtailq);
    f.nested = &vmstate_list_elem;
    f.aux_value = offsetof(ListElem, next);
    f.version_id = 1;
    v.push_back(f);
    v.push_back(END_OF_FIELDS);
    return v;
}

const std::vector<SavedStateField> dev_fields = make_dev_fields();

const SavedStateDescription vmstate_dev = {.name = "dev",
                                        .version_id = 3,
                                        .minimum_version_id = 1,
                                        .fields = dev_fields.data(),
                                        .subsections = dev_subsections};

// A device whose fields are all set: `seed` makes two devices differ.
struct DevHolder {
    Dev d = {};
    uint32_t deref_store[3] = {};
    Inner ptr_store[4] = {};
    ListElem *elems[3] = {};

    // Source side: every field holds a value derived from the seed.
    void fill(int seed, bool with_list = true)
    {
        d.flag = true;
        d.i8 = (int8_t)(-seed);
        d.u8 = (uint8_t)(0xa0 + seed);
        d.i16 = (int16_t)(-1000 - seed);
        d.u16 = (uint16_t)(0xbeef + seed);
        d.i32 = -100000 - seed;
        d.u32 = 0xdeadbeefu + seed;
        d.i64 = -(1LL << 40) - seed;
        d.u64 = 0x0123456789abcdefULL + seed;
        d.eq8 = 0x12;
        d.eq16 = 0x1234;
        d.eq32 = 0x12345678;
        d.eq64 = 0x1122334455667788ULL;
        d.le = 7;
        d.d = 3.25 + seed;
        memcpy(d.buf, "hello", 5);
        d.gap[0] = 0x55;  // never written: the stream carries zeros
        d.bitmap[0] = 0x80000001u + seed;
        d.bitmap[1] = 0x40000002u;
        d.bitmap[2] = 1;  // bit 64
        for (int i = 0; i < 4; i++) {
            d.arr[i] = 100u * i + seed;
        }
        d.vcount = 3;
        for (int i = 0; i < 8; i++) {
            d.varr[i] = (uint16_t)(i * 11 + seed);
        }
        d.vcount8 = 2;
        d.varr8[0] = 9;
        d.varr8[1] = (uint8_t)seed;
        d.vcount16 = 4;
        for (int i = 0; i < 4; i++) {
            d.varr16[i] = 0x10000u * i + seed;
        }
        d.inner = {1, 2u + seed};
        d.inners[0] = {3, 4};
        d.inners[1] = {5, 6u + seed};
        d.vinner = {7, 8};
        d.deref = deref_store;
        for (int i = 0; i < 3; i++) {
            deref_store[i] = 0xf00u + i + seed;
        }
        d.alloc_len = 6;
        d.alloc = (uint8_t *)g_malloc(6);
        memcpy(d.alloc, "abcdef", 6);
        d.alloc[5] = (uint8_t)('a' + seed);
        for (int i = 0; i < 4; i++) {
            ptr_store[i] = {(uint16_t)(20 + i), 30u + i + seed};
            d.ptrs[i] = i == 1 ? nullptr : &ptr_store[i];
        }
        d.auto_ptrs[0] = g_new0(Inner, 1);
        *d.auto_ptrs[0] = {40, 41u + seed};
        d.auto_ptrs[2] = g_new0(Inner, 1);
        *d.auto_ptrs[2] = {42, 43};
        d.v3 = 0x33333333u + seed;
        d.exists = true;
        d.exists_val = 0x4444u + seed;
        d.sub_val = 0x5555u + seed;
        d.sub2_val = 0x66;
        d.nested_sub_val = 0x77u + seed;
        d.gba = g_byte_array_new();
        g_byte_array_append(d.gba, (const guint8 *)"bytes", 5);
        d.list.first = nullptr;
        d.list.last = &d.list.first;
        if (with_list) {
            for (int i = 0; i < 3; i++) {
                elems[i] = g_new0(ListElem, 1);
                elems[i]->value = 1000u + i + seed;
                elems[i]->prev = d.list.last;
                *d.list.last = elems[i];
                d.list.last = &elems[i]->next;
            }
        }
    }

    // Destination side: what the device holds before loading (the checked
    // values and bounds it expects, empty lists and pointer slots).
    void prepare_target()
    {
        d = {};
        d.eq8 = 0x12;
        d.eq16 = 0x1234;
        d.eq32 = 0x12345678;
        d.eq64 = 0x1122334455667788ULL;
        d.le = 10;
        d.alloc_len = 16;
        d.exists = true;
        d.vcount = 3;
        d.vcount8 = 2;
        d.vcount16 = 4;
        d.deref = deref_store;
        for (int i = 0; i < 4; i++) {
            d.ptrs[i] = i == 1 ? nullptr : &ptr_store[i];
        }
        d.gba = g_byte_array_new();
        d.list.first = nullptr;
        d.list.last = &d.list.first;
    }

    ~DevHolder()
    {
        g_free(d.alloc);
        g_free(d.auto_ptrs[0]);
        g_free(d.auto_ptrs[1]);
        g_free(d.auto_ptrs[2]);
        if (d.gba) {
            g_byte_array_unref(d.gba);
        }
        void *e = d.list.first;
        while (e) {
            void *next = ((ListElem *)e)->next;
            g_free(e);
            e = next;
        }
    }
};

// Saves through a memory channel and returns the bytes.
std::string save_bytes(const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc = nullptr,
                       int version = -1)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_save_vmsd_v(f, vmsd, opaque, vmdesc, version < 0 ? vmsd->version_id : version, &err);
    EXPECT_TRUE(ok) << (err ? error_get_pretty(err) : "");
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

struct LoadResult {
    bool ok;
    std::string message;
    int stream_error;
};

LoadResult load_bytes(const SavedStateDescription *vmsd, void *opaque, const std::string &bytes, int version)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    LoadResult r;
    r.ok = vmstate_load_vmsd(f, vmsd, opaque, version, &err);
    r.message = err ? error_get_pretty(err) : "";
    if (err) {
        error_free(err);
    }
    r.stream_error = yavo_file_get_error(f);
    yavo_file_release(f);
    object_unref(bioc);
    return r;
}

class VmstateTest : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
};

TEST_F(VmstateTest, EveryFieldKindRoundTripsByteForByte)
{
    vmstate_check(&vmstate_dev);
    DevHolder src;
    src.fill(1);
    std::string a = save_bytes(&vmstate_dev, &src.d);

    DevHolder dst;
    dst.prepare_target();
    LoadResult r = load_bytes(&vmstate_dev, &dst.d, a, vmstate_dev.version_id);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(save_bytes(&vmstate_dev, &dst.d), a);

    EXPECT_EQ(dst.d.u64, src.d.u64);
    EXPECT_EQ(dst.d.d, src.d.d);
    EXPECT_EQ(dst.d.gap[0], 0);  // unused buffers are never loaded
    EXPECT_EQ(dst.d.varr[2], src.d.varr[2]);
    EXPECT_EQ(dst.d.varr[3], 0);  // beyond the count
    EXPECT_EQ(dst.d.bitmap[2], 1u);
    EXPECT_EQ(dst.d.alloc_len, 6);
    ASSERT_NE(dst.d.alloc, nullptr);
    EXPECT_EQ(memcmp(dst.d.alloc, src.d.alloc, 6), 0);
    EXPECT_EQ(dst.d.ptrs[1], nullptr);
    EXPECT_EQ(dst.ptr_store[3].b, src.ptr_store[3].b);
    ASSERT_NE(dst.d.auto_ptrs[0], nullptr);
    EXPECT_EQ(dst.d.auto_ptrs[1], nullptr);
    ASSERT_NE(dst.d.auto_ptrs[2], nullptr);
    EXPECT_EQ(dst.d.auto_ptrs[0]->b, src.d.auto_ptrs[0]->b);
    EXPECT_EQ(dst.d.sub_val, src.d.sub_val);
    EXPECT_EQ(dst.d.nested_sub_val, src.d.nested_sub_val);
    EXPECT_EQ(dst.d.sub2_val, 0u);  // not needed, not sent
    ASSERT_EQ(dst.d.gba->len, 5u);
    ASSERT_NE(dst.d.list.first, nullptr);
    EXPECT_EQ(((ListElem *)dst.d.list.first)->value, 1001u);
}

// Exact stream bytes of the kinds whose encoding the format fixes.
TEST_F(VmstateTest, EncodingsOfSingleFields)
{
    struct Case {
        const char *what;
        SavedStateField field;
        std::string expected;
    };
    DevHolder h;
    h.fill(0, false);
    SavedStateField bitmap = fld("bitmap", offsetof(Dev, bitmap), 65, &vmstate_info_bitmap);
    SavedStateField empty_bitmap = fld("bitmap", offsetof(Dev, bitmap), 0, &vmstate_info_bitmap);
    SavedStateField ptrs = fld("ptrs", offsetof(Dev, ptrs), 0, &vmstate_info_uint16,
                               VMS_ARRAY_OF_POINTER | VMS_ARRAY);
    ptrs.num = 4;
    SavedStateField autop = fld("auto_ptrs", offsetof(Dev, auto_ptrs), sizeof(Inner), &vmstate_info_uint16,
                                VMS_ARRAY_OF_POINTER | VMS_ARRAY | VMS_AUTO_ALLOC);
    autop.num = 3;
    SavedStateField list = fld("list", offsetof(Dev, list), sizeof(ListElem), &vmstate_info_qtailq);
    list.nested = &vmstate_list_elem;
    list.aux_value = offsetof(ListElem, next);
    list.version_id = 1;
    SavedStateField unused = fld("gap", offsetof(Dev, gap), 3, &vmstate_info_unused_buffer);
    const Case cases[] = {
        {"bitmap of 65 bits: two 64-bit words", bitmap,
         std::string("\x40\x00\x00\x02\x80\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 16)},
        {"bitmap of 0 bits", empty_bitmap, std::string()},
        {"pointers with a null: data, marker, data, data", ptrs,
         std::string("\x00\x14\x30\x00\x16\x00\x17", 7)},
        {"automatic pointers: marker then data", autop, std::string("\x31\x00\x28\x30\x31\x00\x2a", 7)},
        {"empty list", list, std::string("\x00", 1)},
        {"unused buffer", unused, std::string("\x00\x00\x00", 3)},
        {"double", SCALAR(d, vmstate_info_cpudouble), std::string("\x40\x0a\x00\x00\x00\x00\x00\x00", 8)},
    };
    for (const Case &c : cases) {
        SavedStateField fields[2] = {c.field, END_OF_FIELDS};
        SavedStateDescription vmsd = {.name = "one", .version_id = 1, .minimum_version_id = 1, .fields = fields};
        EXPECT_EQ(save_bytes(&vmsd, &h.d), c.expected) << c.what;
    }
}

TEST_F(VmstateTest, VersionsDecideWhichFieldsAreRead)
{
    DevHolder src;
    src.fill(2);
    std::string v2 = save_bytes(&vmstate_dev, &src.d, nullptr, 2);
    std::string v3 = save_bytes(&vmstate_dev, &src.d);
    EXPECT_EQ(v3.size(), v2.size() + 4);  // the version-3 field

    DevHolder dst;
    dst.prepare_target();
    LoadResult r = load_bytes(&vmstate_dev, &dst.d, v2, 2);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(dst.d.v3, 0u);
    EXPECT_EQ(dst.d.exists_val, src.d.exists_val);

    struct Case {
        int version;
        const char *message;
    } cases[] = {
        {4, "dev: incoming version_id 4 is too new for local version_id 3"},
        {0, "dev: incoming version_id 0 is too old for local minimum version_id 1"},
    };
    for (const Case &c : cases) {
        DevHolder t;
        t.prepare_target();
        LoadResult lr = load_bytes(&vmstate_dev, &t.d, v3, c.version);
        EXPECT_FALSE(lr.ok);
        EXPECT_EQ(lr.message, c.message);
        EXPECT_EQ(lr.stream_error, 0);  // nothing was read
    }
}

TEST_F(VmstateTest, CheckedFieldsRefuseWithTheirMessages)
{
    struct Case {
        const char *what;
        void (*spoil)(Dev *);
        const char *message;
    } cases[] = {
        {"uint8 equal", [](Dev *d) { d->eq8 = 0x13; }, "Save of field"},
        {"int32 le above", [](Dev *d) { d->le = 11; }, "Invalid value 11 expecting positive value <= 10"},
        {"int32 le negative", [](Dev *d) { d->le = -1; }, "Invalid value -1 expecting positive value <= 10"},
    };
    for (const Case &c : cases) {
        DevHolder src;
        src.fill(3, false);
        c.spoil(&src.d);
        std::string bytes = save_bytes(&vmstate_dev, &src.d);
        DevHolder dst;
        dst.prepare_target();
        LoadResult r = load_bytes(&vmstate_dev, &dst.d, bytes, 3);
        EXPECT_FALSE(r.ok) << c.what;
        if (strcmp(c.what, "uint8 equal") == 0) {
            EXPECT_EQ(r.message, "12 != 13");
        } else {
            EXPECT_EQ(r.message, c.message) << c.what;
        }
        EXPECT_EQ(r.stream_error, -EINVAL);
        EXPECT_EQ(dst.d.eq8, 0x12);
    }
}

TEST_F(VmstateTest, SubsectionsUnknownNeededAndVersionWrap)
{
    DevHolder src;
    src.fill(4, false);
    std::string bytes = save_bytes(&vmstate_dev, &src.d);

    // A loader that does not know "dev/sub" refuses it by name.
    std::vector<SavedStateField> fields = dev_fields;
    SavedStateDescription bare = vmstate_dev;
    bare.subsections = nullptr;
    DevHolder dst;
    dst.prepare_target();
    LoadResult r = load_bytes(&bare, &dst.d, bytes, 3);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "VM subsection 'dev/sub' in 'dev' does not exist");

    // Not needed: nothing written, and a loader that knows it still loads.
    src.d.flag = false;
    std::string without = save_bytes(&vmstate_dev, &src.d);
    EXPECT_EQ(without.find("dev/sub"), std::string::npos);
    DevHolder dst2;
    dst2.prepare_target();
    r = load_bytes(&vmstate_dev, &dst2.d, without, 3);
    EXPECT_TRUE(r.ok) << r.message;

    // Version 256 loads as 0, which is below the subsection's minimum.
    size_t pos = bytes.find("dev/sub");
    ASSERT_NE(pos, std::string::npos);
    std::string wrapped = bytes;
    wrapped.replace(pos + 7, 4, std::string("\x00\x00\x01\x00", 4));
    DevHolder dst3;
    dst3.prepare_target();
    r = load_bytes(&vmstate_dev, &dst3.d, wrapped, 3);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Loading VM subsection 'dev/sub' in 'dev' failed: dev/sub: incoming version_id 0 is too "
                         "old for local minimum version_id 1");
}

TEST_F(VmstateTest, JsonAccountNamesDuplicatesAndRuns)
{
    SavedStateField ptrs = fld("ptrs", offsetof(Dev, ptrs), 0, &vmstate_info_uint16,
                               VMS_ARRAY_OF_POINTER | VMS_ARRAY);
    ptrs.num = 4;
    SavedStateField fields[] = {
        fld("val", offsetof(Dev, u32), 4, &vmstate_info_uint32),
        fld("val", offsetof(Dev, i32), 4, &vmstate_info_int32),
        ptrs,
        END_OF_FIELDS,
    };
    SavedStateDescription vmsd = {.name = "j", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    DevHolder h;
    h.fill(0, false);
    JsonWriter *w = json_writer_new(false);
    json_writer_start_object(w, nullptr);
    save_bytes(&vmsd, &h.d, w);
    json_writer_end_object(w);
    std::string json = json_writer_get(w);
    json_writer_free(w);
    EXPECT_NE(json.find("\"name\": \"val[0]\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"val[1]\""), std::string::npos) << json;
    // Runs: one set pointer, one null, two set.
    EXPECT_NE(json.find("\"type\": \"ptr-marker\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"array_len\": 2"), std::string::npos) << json;
}

struct TimerDev {
    YAVOTimer timer;
};

TEST_F(VmstateTest, TimersTravelAsTheirExpiryTime)
{
    test_main_ctx();
    SavedStateField fields[] = {fld("timer", offsetof(TimerDev, timer), sizeof(YAVOTimer), &vmstate_info_timer),
                                END_OF_FIELDS};
    SavedStateDescription vmsd = {.name = "t", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    TimerDev a, b;
    timer_init_ns(&a.timer, YAVO_CLOCK_VIRTUAL, [](void *) {}, nullptr);
    timer_init_ns(&b.timer, YAVO_CLOCK_VIRTUAL, [](void *) {}, nullptr);
    EXPECT_EQ(save_bytes(&vmsd, &a), std::string(8, '\xff'));
    timer_mod_ns(&a.timer, 0x123456789LL);
    std::string armed = save_bytes(&vmsd, &a);
    EXPECT_EQ(armed, std::string("\x00\x00\x00\x01\x23\x45\x67\x89", 8));
    ASSERT_TRUE(load_bytes(&vmsd, &b, armed, 1).ok);
    EXPECT_TRUE(timer_pending(&b.timer));
    EXPECT_EQ(timer_expire_time_ns(&b.timer), 0x123456789LL);
    ASSERT_TRUE(load_bytes(&vmsd, &b, std::string(8, '\xff'), 1).ok);
    EXPECT_FALSE(timer_pending(&b.timer));
    timer_del(&a.timer);
    timer_deinit(&a.timer);
    timer_deinit(&b.timer);
}

}  // namespace
