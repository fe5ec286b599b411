// The common local APIC type: timer arithmetic, the "id" property, realize
// checks, full and INIT reset, and the saved state with its SIPI
// subsection, through a small model of the type.
#include "target/i386/apic-common.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "hw/core/ydev.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yom/object.h"
#include "system/machine_test_util.h"

namespace {

// Exercises the common APIC code through a minimal model whose hooks count calls or store a value.
// The timer tests work on a bare zeroed record, since that arithmetic needs no class. The other
// tests use a fixture that registers the model type once, creates a fresh object per test and
// unrealizes it at the end if needed. Saved-state tests pass byte strings between save() and
// load(), which drive the state description directly.
#define TYPE_TEST_APIC "test-apic"

// Global because the hooks have no other place to report to; SetUp clears it so that counts start
// at zero in each fixture test.
struct ModelLog {
    int realized = 0;
    int resets = 0;
    int post_loads = 0;
    int pre_saves = 0;
    int vapic_updates = 0;
} model_log;

void model_realize(DeviceState *, Error **) { model_log.realized++; }
void model_unrealize(DeviceState *) {}
int model_set_base(LocalApic *s, uint64_t val)
{
    s->apicbase = (uint32_t)val;
    return 0;
}
// The hook's value is the 4-bit priority, held in the upper half of the register: 5 is stored as
// 0x50 and model_get_tpr shifts it back to 5.
void model_set_tpr(LocalApic *s, uint8_t val) { s->tpr = (uint8_t)(val << 4); }
uint8_t model_get_tpr(LocalApic *s) { return s->tpr >> 4; }
void model_vapic(LocalApic *) { model_log.vapic_updates++; }
void model_nmi(LocalApic *) {}
void model_reset(LocalApic *) { model_log.resets++; }
void model_post_load(LocalApic *) { model_log.post_loads++; }
void model_pre_save(LocalApic *) { model_log.pre_saves++; }
void model_msi(MsiMessage *) {}

void model_class_init(ObjectClass *oc, void *)
{
    LocalApicClass *c = (LocalApicClass *)oc;
    c->realize = model_realize;
    c->unrealize = model_unrealize;
    c->set_base = model_set_base;
    c->set_tpr = model_set_tpr;
    c->get_tpr = model_get_tpr;
    c->vapic_base_update = model_vapic;
    c->external_nmi = model_nmi;
    c->reset = model_reset;
    c->post_load = model_post_load;
    c->pre_save = model_pre_save;
    c->send_msi = model_msi;
}

bool x2apic_offered;
// Ignores its argument, which lets fake_cpu() hand out memory that is no real CPU.
bool has_x2apic(X86Vcpu *) { return x2apic_offered; }

// Realize needs a non-null CPU pointer and passes it to has_x2apic. Nothing in these tests may
// read through it.
X86Vcpu *fake_cpu() { static char storage[16]; return (X86Vcpu *)storage; }

class ApicCommon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The parent type has to be registered before the test type is added and instantiated.
        module_call_init(MODULE_INIT_YOM);
        test_machine_ensure();
        // Types stay registered for the life of the process, so the second and later tests must
        // skip this.
        if (!object_class_by_name(TYPE_TEST_APIC)) {
            // Static, because the descriptor has to outlive this function once it is registered.
            static const TypeDescriptor t = {
                .name = TYPE_TEST_APIC,
                .parent = TYPE_APIC_COMMON,
                .instance_size = sizeof(LocalApic),
                .class_size = sizeof(LocalApicClass),
                .class_init = model_class_init,
            };
            type_register_static(&t);
        }
        model_log = {};
        x2apic_offered = false;
        apic_cpu_has_x2apic = has_x2apic;
        // The object starts unrealized and without a CPU; tests that realize it attach one first.
        s_ = APIC_COMMON(object_new(TYPE_TEST_APIC));
    }
    void TearDown() override
    {
        // Some tests never realize the device, or fail to, so unrealize depends on the flag. It
        // must come before the last reference is dropped.
        if (DEVICE(s_)->realized) ydev_unrealize(DEVICE(s_));
        object_unref(OBJECT(s_));
        apic_cpu_has_x2apic = nullptr;
    }
    LocalApic *s_ = nullptr;
};

// The last two cases show that bit 2 is ignored: 0x4 acts like 0x0 and gives shift 1, and 0xF acts
// like 0xB and gives shift 0.
TEST(ApicTimer, DivideConfigurationGivesTheShift)
{
    LocalApic s{};
    struct Case {
        uint32_t dcr;
        int shift;
    } cases[] = {{0x0, 1}, {0x1, 2}, {0x2, 3}, {0x3, 4}, {0x8, 5}, {0x9, 6}, {0xA, 7}, {0xB, 0}, {0x4, 1}, {0xF, 0}};
    for (const Case &c : cases) {
        apic_set_divide_conf(&s, c.dcr);
        EXPECT_EQ(s.count_shift, c.shift) << c.dcr;
        EXPECT_EQ(s.divide_conf, c.dcr & 0xB);
    }
}

// In the running one-shot case 50 ns at shift 1 are 25 ticks, below the count of 100, so expiry is
// 101 ticks after the load: 1000 + 202 = 1202. A one-shot with as many ticks elapsed as its count
// no longer fires.
TEST(ApicTimer, NextExpiry)
{
    struct Case {
        const char *what;
        uint32_t lvt, count;
        int shift;
        int64_t load, now;
        bool fires;
        int64_t next;
    } cases[] = {
        {"one-shot, count 0", 0, 0, 0, 0, 0, false, -1},
        {"one-shot running", 0, 100, 1, 1000, 1050, true, 1000 + (101 << 1)},
        {"one-shot expired", 0, 100, 0, 0, 100, false, -1},
        {"periodic, count 9, at 25", APIC_LVT_TIMER_PERIODIC, 9, 0, 0, 25, true, 30},
        {"periodic, count 0", APIC_LVT_TIMER_PERIODIC, 0, 0, 0, 25, false, -1},
        {"masked", APIC_LVT_MASKED, 100, 0, 0, 1, false, -1},
    };
    for (const Case &c : cases) {
        LocalApic s{};
        s.lvt[APIC_LVT_TIMER] = c.lvt;
        s.initial_count = c.count;
        s.count_shift = c.shift;
        s.initial_count_load_time = c.load;
        EXPECT_EQ(apic_next_timer(&s, c.now), c.fires) << c.what;
        // Checked in the cases that do not fire as well, where the expiry must read -1.
        EXPECT_EQ(s.timer_expiry, c.next) << c.what;
        if (c.fires) {
            EXPECT_EQ(s.next_time, c.next) << c.what;
        }
    }
}

// The zeroed record has a null timer callback, so apic_rearm_timer returns before it touches the
// timer. The expiry is still the next multiple of 10 after 25.
TEST(ApicTimer, RearmWithoutATimerOnlyComputes)
{
    LocalApic s{};
    s.lvt[APIC_LVT_TIMER] = APIC_LVT_TIMER_PERIODIC;
    s.initial_count = 9;
    apic_rearm_timer(&s, 25);
    EXPECT_EQ(s.timer_expiry, 30);
}

// Walks one object through the failures in the order realize checks them, then through success.
// The id can be set again after a failed realize because the device is still unrealized.
TEST_F(ApicCommon, IdPropertyAndRealizeChecks)
{
    Error *err = nullptr;
    EXPECT_EQ(s_->version, 0x14);
    EXPECT_TRUE(s_->vapic_flags & 1);
    // Not attached to a CPU.
    EXPECT_TRUE(object_property_set_uint(OBJECT(s_), "id", 3, &error_abort));
    // The property sets both IDs; they agree while the value fits in 8 bits.
    EXPECT_EQ(s_->initial_id, 3u);
    EXPECT_EQ(s_->id, 3);
    EXPECT_FALSE(ydev_realize(DEVICE(s_), nullptr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "APIC is not attached to a CPU");
    error_free(err);
    err = nullptr;
    // An ID above 254 needs x2APIC.
    s_->cpu = fake_cpu();
    EXPECT_TRUE(object_property_set_uint(OBJECT(s_), "id", 255, &error_abort));
    EXPECT_FALSE(ydev_realize(DEVICE(s_), nullptr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "APIC ID 255 requires x2APIC feature in CPU");
    error_free(err);
    err = nullptr;
    // Both refusals came before the model's realize hook was reached.
    EXPECT_EQ(model_log.realized, 0);

    x2apic_offered = true;
    EXPECT_TRUE(object_property_set_uint(OBJECT(s_), "id", 0x123, &error_abort));
    ASSERT_TRUE(ydev_realize(DEVICE(s_), nullptr, &error_abort));
    EXPECT_EQ(model_log.realized, 1);
    // ID 0x123 splits into cluster 0x12 and position 3.
    EXPECT_EQ(s_->x2apic_logical_id, (0x12u << 16) | (1u << 3));
    // Reads give the xAPIC ID, or the full one in x2APIC mode.
    EXPECT_EQ(object_property_get_uint(OBJECT(s_), "id", &error_abort), 0x23u);
    // Set directly in the record to switch what the getter reports, without going through the
    // model's base hook.
    s_->apicbase |= MSR_IA32_APICBASE_EXTD;
    EXPECT_EQ(object_property_get_uint(OBJECT(s_), "id", &error_abort), 0x123u);
    EXPECT_FALSE(object_property_set_uint(OBJECT(s_), "id", 4, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("after it was realized"), std::string::npos);
    error_free(err);
}

// The record is filled with values that differ from the reset state, so a field that reset forgot
// would show.
TEST_F(ApicCommon, FullResetAndInitReset)
{
    s_->cpu = fake_cpu();
    object_property_set_uint(OBJECT(s_), "id", 2, &error_abort);
    ASSERT_TRUE(ydev_realize(DEVICE(s_), nullptr, &error_abort));
    // The enable bit is left out here, so its presence after the reset proves that reset sets it;
    // the bootstrap bit has to survive.
    s_->apicbase = 0x12345000 | MSR_IA32_APICBASE_BSP;
    s_->id = 9;
    s_->tpr = 0x40;
    s_->irr[3] = 1;
    s_->vapic_addr = 0x1000;
    device_cold_reset(DEVICE(s_));
    EXPECT_EQ(s_->apicbase, 0xFEE00000u | MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_BSP);
    EXPECT_EQ(s_->id, 2);
    EXPECT_EQ(s_->vapic_addr, 0u);
    // Realize does not call this hook, so the count of one comes from the reset.
    EXPECT_EQ(model_log.vapic_updates, 1);
    EXPECT_EQ(s_->tpr, 0);
    EXPECT_EQ(s_->irr[3], 0u);
    for (uint32_t l : s_->lvt) EXPECT_EQ(l, (uint32_t)APIC_LVT_MASKED);
    EXPECT_EQ(s_->spurious_vec, 0xFFu);
    EXPECT_EQ(s_->dest_mode, 0xF);
    EXPECT_EQ(s_->wait_for_sipi, 0) << "the bootstrap processor does not wait";
    EXPECT_EQ(model_log.resets, 1);

    // INIT keeps the base; an application processor waits for its SIPI.
    apic_designate_bsp(s_, false);
    s_->apicbase |= MSR_IA32_APICBASE_EXTD;
    const uint32_t base = s_->apicbase;
    apic_init_reset(s_);
    EXPECT_EQ(s_->apicbase, base);
    EXPECT_EQ(s_->wait_for_sipi, 1);
    apic_init_reset(nullptr);
    // The null calls must return fixed defaults; 0x100 is the bootstrap bit alone.
    EXPECT_EQ(cpu_get_apic_base(nullptr), 0x100u);
    EXPECT_FALSE(cpu_is_apic_enabled(nullptr));
    EXPECT_EQ(cpu_get_apic_tpr(nullptr), 0);
    // Goes through the model's hooks, which shift left on the way in and right on the way out.
    cpu_set_apic_tpr(s_, 5);
    EXPECT_EQ(cpu_get_apic_tpr(s_), 5);
    s_->id = 7;
    EXPECT_EQ(cpu_set_apic_base(s_, 0xFEE00900), 0);
    EXPECT_EQ(s_->id, 2) << "a base write restores the xAPIC ID";
}

// Works on an unrealized APIC too, because the description is passed in directly rather than
// looked up. The 3 is the version the description declares.
std::string save(LocalApic *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_apic_common, s, nullptr, 3, &err));
    if (err) error_free(err);
    yavo_file_release(f);
    // Built with an explicit length, as the binary stream may contain zero bytes. The copy is made
    // before the channel that owns the data is released.
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

// Returns whether the stream was accepted. The error text is dropped, since callers check just the
// outcome and the model's call counts.
bool load(LocalApic *s, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 16);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // The buffer is larger than the stream, so the number of valid bytes has to be set.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_apic_common, s, 3, &err);
    if (err) error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

// The values probe the edges of the fields: the last ISR word with its top bit set, the second ICR
// word, and a negative 64-bit load time.
TEST_F(ApicCommon, SavedStateCarriesTheRecordAndTheSipiSubsection)
{
    s_->apicbase = 0xFEE00900;
    s_->id = 4;
    s_->tpr = 0x30;
    s_->isr[7] = 0x80000000;
    s_->lvt[APIC_LVT_LINT0] = 0x700;
    s_->icr[1] = 0x02000000;
    s_->count_shift = 3;
    s_->initial_count = 1234;
    s_->initial_count_load_time = -5;
    s_->timer_expiry = 99;
    std::string plain = save(s_);
    EXPECT_EQ(model_log.pre_saves, 1);
    s_->wait_for_sipi = 1;
    s_->sipi_vector = 0x9a;
    std::string with_sipi = save(s_);
    EXPECT_GT(with_sipi.size(), plain.size()) << "the subsection follows";

    LocalApic *back = APIC_COMMON(object_new(TYPE_TEST_APIC));
    // Preset to 1, so that reading 0 after the load proves the flag was cleared and not just left
    // alone.
    back->wait_for_sipi = 1;
    ASSERT_TRUE(load(back, plain));
    EXPECT_EQ(back->wait_for_sipi, 0) << "no subsection: nothing waits";
    EXPECT_EQ(back->apicbase, 0xFEE00900u);
    EXPECT_EQ(back->id, 4);
    EXPECT_EQ(back->tpr, 0x30);
    EXPECT_EQ(back->isr[7], 0x80000000u);
    EXPECT_EQ(back->lvt[APIC_LVT_LINT0], 0x700u);
    EXPECT_EQ(back->icr[1], 0x02000000u);
    EXPECT_EQ(back->count_shift, 3);
    EXPECT_EQ(back->initial_count, 1234u);
    EXPECT_EQ(back->initial_count_load_time, -5);
    EXPECT_EQ(back->timer_expiry, 99);
    EXPECT_EQ(model_log.post_loads, 1);
    // The same object is loaded again, now with the subsection present, which must set the flag
    // back to 1.
    ASSERT_TRUE(load(back, with_sipi));
    EXPECT_EQ(back->wait_for_sipi, 1);
    EXPECT_EQ(back->sipi_vector, 0x9a);
    object_unref(OBJECT(back));
}

TEST_F(ApicCommon, StreamWithAnImpossibleDivisorIsRefused)
{
    // The timer shifts by the divisor: only 0 to 7 can come from the
    // divide register.
    for (int32_t shift : {-1, 8, 64, 0x7FFFFFFF}) {
        s_->count_shift = shift;
        // Saving does not check the shift, so a stream with a bad one can be produced this way.
        std::string bytes = save(s_);
        LocalApic *back = APIC_COMMON(object_new(TYPE_TEST_APIC));
        EXPECT_FALSE(load(back, bytes)) << shift;
        // The refusal has to come before the model's post_load hook.
        EXPECT_EQ(model_log.post_loads, 0) << shift;
        object_unref(OBJECT(back));
    }
}

}  // namespace
