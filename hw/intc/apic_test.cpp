// The emulated local APIC's register file: read and write masks in xAPIC
// MMIO and x2APIC MSR form, priority and EOI order with nested vectors,
// the timer modes on the virtual clock, the saved state, and arbitrary
// guest register traffic.
#include <string.h>

#include <string>

#include "hw/intc/apic_test_fixture.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"

namespace {

// The rows run in order on one APIC with no reset between them, so what a row writes stays for
// later ones: the TPR row leaves 0xFF, which the narrow write further down must not change. A row
// with write false only reads, and its value field is unused.
TEST_F(ApicTest, XapicRegisterMasksThroughTheWindow)
{
    make_apics(1);
    struct Case {
        const char *what;
        int index;
        bool write;
        uint32_t value;
        uint32_t expect;
    } cases[] = {
        {"version with six LVT entries", 0x03, false, 0, 0x50014},
        {"version is read-only", 0x03, true, 0xFFFFFFFF, 0x50014},
        {"ID keeps the top byte", 0x02, true, 0x05FFFFFF, 0x05000000},
        {"TPR keeps eight bits", 0x08, true, 0xFFFFFFFF, 0xFF},
        {"arbitration priority reads 0", 0x09, true, 0xFF, 0},
        {"EOI reads 0", 0x0B, false, 0, 0},
        {"LDR keeps the top byte", 0x0D, true, 0xAB123456, 0xAB000000},
        {"DFR keeps the model nibble", 0x0E, true, 0x00000000, 0x0FFFFFFF},
        {"SVR keeps nine bits", 0x0F, true, 0xFFFFFFFF, 0x1FF},
        {"ISR is read-only", 0x10, true, 0xFFFFFFFF, 0},
        {"ESR writes are ignored", 0x28, true, 0xFF, 0},
        {"ICR high is stored", 0x31, true, 0x03000000, 0x03000000},
        {"LVT LINT1 is stored", 0x36, true, 0x00010400, 0x00010400},
        {"divide keeps bits 0, 1 and 3", 0x3E, true, 0xFF, 0xB},
        {"current count of a stopped timer", 0x39, true, 0x1234, 0},
    };
    for (const Case &c : cases) {
        // Registers lie 16 bytes apart, so index 0x08 is the TPR at offset 0x80.
        if (c.write) wr32(kWindow + c.index * 16, c.value);
        EXPECT_EQ(rd32(kWindow + c.index * 16), c.expect) << c.what;
    }
    EXPECT_EQ(apics_[0]->esr, 0u);

    // Narrow accesses read 0 and write nothing.
    EXPECT_EQ(address_space_lduw_le(&address_space_memory, kWindow + 0x30, MEMTXATTRS_UNSPECIFIED, nullptr), 0);
    wr16(kWindow + 0x80, 0x77);
    EXPECT_EQ(rd32(kWindow + 0x80), 0xFFu);

    // Illegal registers read 0 and set ESR bit 7; no error interrupt.
    for (int index : {0x01, 0x04, 0x0C, 0x29, 0x3A, 0x3F, 0x40, 0xFF}) {
        // Cleared on each pass, or the bit set by the previous index would satisfy the check for
        // this one.
        apics_[0]->esr = 0;
        EXPECT_EQ(rd32(kWindow + index * 16), 0u) << index;
        EXPECT_EQ(apics_[0]->esr, 0x80u) << index;
    }
    // The self-IPI register is x2APIC only: refused without an error bit.
    apics_[0]->esr = 0;
    // Called directly because set_reg expects a result of 0. The same index is in the loop above
    // as a read, which does set bit 7; only the write is refused silently.
    EXPECT_EQ(apic_register_write(apics_[0], 0x3F, 0x40), -1);
    EXPECT_EQ(apics_[0]->esr, 0u);

    // With the APIC software-disabled by its base, the window reads ones;
    // without a current vCPU, all ones.
    ASSERT_EQ(cpu_set_apic_base(apics_[0], 0xFEE00000), 0);
    // The new base has bit 11 (0x800), the global enable, clear.
    EXPECT_EQ(rd32(kWindow + 0x30), 0xFFFFFFFFu);
    current_cpu = nullptr;
    EXPECT_EQ(rd32(kWindow + 0x30), 0xFFFFFFFFu);
}

// The third APIC is used so that its ID, 2, is nonzero and gives a logical ID (1 << 2) different
// from the ID itself.
TEST_F(ApicTest, X2apicMsrRules)
{
    make_apics(3);
    LocalApic *s = apics_[2];
    uint64_t v = 0;
    EXPECT_EQ(apic_msr_read(s, 0x02, &v), -1) << "xAPIC mode: no MSR access";
    EXPECT_EQ(apic_msr_read(nullptr, 0x02, &v), -1);
    // Base transitions: x2APIC needs the enable bit and comes from xAPIC.
    EXPECT_EQ(cpu_set_apic_base(s, 0xFEE00400), -1);
    // 0xC00 is the enable bit 0x800 plus the x2APIC bit 0x400. The refused base before it had
    // 0x400 alone, the one after it has 0x800 alone.
    ASSERT_EQ(cpu_set_apic_base(s, 0xFEE00C00), 0);
    EXPECT_EQ(cpu_set_apic_base(s, 0xFEE00800), -1) << "no way back to xAPIC but through disable";
    EXPECT_TRUE(is_x2apic_mode(s));
    EXPECT_EQ(s->log_dest, 1 << 2);

    struct Case {
        const char *what;
        int index;
        bool write;
        uint64_t value;
        int rc;
        uint64_t expect;
    } cases[] = {
        {"x2APIC ID is the initial ID", 0x02, false, 0, 0, 2},
        {"ID is read-only", 0x02, true, 0x07000000, -1, 2},
        {"logical ID from the initial ID", 0x0D, false, 0, 0, 1u << 2},
        {"LDR is read-only", 0x0D, true, 0xFFFFFFFF, -1, 1u << 2},
        {"DFR does not exist", 0x0E, true, 0, -1, 0},
        {"ICR high is not a register of its own", 0x31, true, 5, -1, 0},
        {"TPR", 0x08, true, 0x1FF, 0, 0xFF},
    };
    // Each row reads the register back even when its write was refused, which shows that the
    // refusal changed nothing.
    for (const Case &c : cases) {
        s->esr = 0;
        if (c.write) {
            EXPECT_EQ(apic_msr_write(s, c.index, c.value), c.rc) << c.what;
        }
        // A filler no row expects, so a read that returns 0 without storing a value is caught.
        v = 0xDEAD;
        int rc = apic_msr_read(s, c.index, &v);
        // DFR is the one row whose read is refused too. ICR high refuses only the write and still
        // reads as 0.
        if (c.index == 0x0E) {
            EXPECT_EQ(rc, -1) << c.what;
        } else {
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_EQ(v, c.expect) << c.what;
        }
        EXPECT_EQ(s->esr, 0u) << c.what << ": a refusal sets no error bit";
    }
    // Reading the self-IPI register is illegal.
    EXPECT_EQ(apic_msr_read(s, 0x3F, &v), -1);
    EXPECT_EQ(s->esr, 0x80u);
    // The self IPI: fixed, edge, this APIC only.
    s->tmr[2] = 1u << 1;
    // Only the low byte counts, giving vector 0x41. That is 65 = 2 * 32 + 1, the TMR bit set just
    // before, so the later check proves that an edge delivery clears a stale level mark.
    EXPECT_EQ(apic_msr_write(s, 0x3F, 0xFFFFFF41), 0);
    EXPECT_EQ(receivers(0x41), 1u << 2);
    EXPECT_FALSE(has(s->tmr, 0x41));
    // The window answers ones in x2APIC mode.
    current_cpu = CPU(cpus_[2]);
    EXPECT_EQ(rd32(kWindow + 0x20), 0xFFFFFFFFu);
    // A 64-bit ICR write carries the destination in its high half.
    clear_irr();
    // The destination is the plain 32-bit ID 1 here, not an ID in the top byte as in the xAPIC ICR
    // high register (0x01000000).
    EXPECT_EQ(apic_msr_write(s, 0x30, (1ull << 32) | 0x52), 0);
    EXPECT_EQ(receivers(0x52), 1u << 1);
    EXPECT_EQ(s->icr[1], 1u);
}

TEST_F(ApicTest, PriorityAndNestedEoi)
{
    make_apics(1);
    LocalApic *s = apics_[0];
    MsiMessage m = {kWindow, 0x30};
    // The bare window address has destination ID 0, this APIC, and data 0x30 is a fixed,
    // edge-triggered vector.
    apic_send_msi(&m);
    EXPECT_TRUE(requests(0) & CPU_INTERRUPT_HARD);
    EXPECT_EQ(apic_get_interrupt(s), 0x30);
    m.data = 0x60;
    apic_send_msi(&m);
    m.data = 0x61;
    apic_send_msi(&m);
    EXPECT_EQ(apic_get_interrupt(s), 0x61) << "a higher class nests";
    EXPECT_EQ(reg(0, 0x0A), 0x60u) << "PPR from the vector in service";
    // Vectors compete by their upper four bits: 0x60 and 0x61 are both class 6, and a pending
    // vector must be of a higher class than the PPR. 0xFF is the low byte of the fixture's SVR
    // value 0x1FF.
    EXPECT_EQ(apic_get_interrupt(s), 0xFF) << "0x60 is held by 0x61: spurious vector";
    // Drops the requests raised by the messages, so the one checked below can only come from the
    // EOI.
    clear_requests();
    set_reg(0, 0x0B, 0);
    EXPECT_FALSE(has(s->isr, 0x61));
    EXPECT_TRUE(has(s->isr, 0x30));
    EXPECT_TRUE(requests(0) & CPU_INTERRUPT_HARD) << "0x60 is now above the priority";
    EXPECT_EQ(apic_get_interrupt(s), 0x60);
    // An EOI names no vector and ends the highest one in service: this one ends 0x60, the next
    // ends 0x30.
    set_reg(0, 0x0B, 0);
    set_reg(0, 0x0B, 0);
    for (uint32_t w : s->isr) EXPECT_EQ(w, 0u);
    set_reg(0, 0x0B, 0);  // nothing in service: no effect

    // TPR 0x50 with 0x51 pending and 0x40 in service holds 0x51.
    memset(s->isr, 0, sizeof(s->isr));
    s->isr[2] = 1;  // vector 0x40
    set_reg(0, 0x08, 0x50);
    m.data = 0x51;
    apic_send_msi(&m);
    EXPECT_EQ(reg(0, 0x0A), 0x50u);
    // The PPR is 0x50, from the TPR, because class 5 is above class 4 of the vector in service.
    // 0x51 is class 5 as well and so not above it.
    EXPECT_EQ(apic_get_interrupt(s), 0xFF);
    // Software-disabled: nothing to acknowledge.
    set_reg(0, 0x0F, 0x0FF);
    // SVR value 0x0FF has the enable bit, bit 8, clear. The pending 0x51 is held, not dropped, as
    // the IRR check below shows.
    EXPECT_EQ(apic_get_interrupt(s), -1);
    EXPECT_EQ(apic_get_interrupt(nullptr), -1);
    EXPECT_EQ(apic_get_highest_priority_irr(s), 0x51);
    EXPECT_EQ(apic_get_highest_priority_irr(nullptr), -1);
}

TEST_F(ApicTest, OtherThreadsPostAPollRequest)
{
    make_apics(2);
    // With no thread recorded, the calling thread no longer counts as this CPU's own, so delivery
    // may only post a poll request. The thread is put back before apic_poll_irq, which has to run
    // as the CPU itself.
    CPU(cpus_[1])->vcpu_thread = nullptr;  // runs elsewhere
    MsiMessage m = {kWindow | (1 << 12), 0x44};
    apic_send_msi(&m);
    EXPECT_EQ(requests(1), (uint32_t)CPU_INTERRUPT_POLL);
    CPU(cpus_[1])->vcpu_thread = &self_;
    apic_poll_irq(apics_[1]);
    EXPECT_TRUE(requests(1) & CPU_INTERRUPT_HARD);
}

// Times are nanoseconds of the virtual clock, starting at 0 when the count is loaded. The fields
// current, fired and next are the state expected once the clock has reached at.
struct TimerCase {
    const char *what;
    uint32_t divide;
    uint32_t lvt;
    uint32_t initial;
    int64_t at;
    uint32_t current;
    bool fired;
    int64_t next;  // -1: not armed
};

// A count of N runs for N + 1 ticks, the last one reading 0. Divide by 2 with count 10 expires at
// 11 * 2 = 22 and still reads 0, not fired, at 21. Periodic divide by 4 with count 4 has a period
// of 5 * 4 = 20: at 45, tick 11 is one tick into the third period, so the count is 3 and the next
// expiry is 60.
TEST_F(ApicTest, TimerModesOnTheVirtualClock)
{
    make_apics(1);
    const TimerCase cases[] = {
        {"one-shot divide 1, midway", 0xB, 0x20, 100, 50, 50, false, 101},
        {"one-shot divide 1, expired", 0xB, 0x20, 100, 101, 0, true, -1},
        {"one-shot divide 2", 0x0, 0x20, 10, 21, 0, false, 22},
        {"one-shot divide 128", 0xA, 0x20, 3, 128 * 3, 0, false, 128 * 4},
        {"one-shot with count 0 never fires", 0xB, 0x20, 0, 1000, 0, false, -1},
        {"periodic reloads", 0xB, 0x20000 | 0x20, 9, 25, 4, true, 30},
        {"periodic divide 4", 0x1, 0x20000 | 0x20, 4, 45, 3, true, 60},
        {"masked timer", 0xB, 0x10000 | 0x20, 5, 100, 0, false, -1},
        // No TSC-deadline mode: mode 2 counts as one-shot.
        {"mode 2 runs one-shot", 0xB, 0x40000 | 0x20, 7, 3, 4, false, 8},
    };
    for (const TimerCase &c : cases) {
        clock_ns = 0;
        // Clears the IRR and timer left by the previous row. Reset also leaves the APIC
        // software-disabled, hence the SVR write that follows.
        device_cold_reset(DEVICE(apics_[0]));
        set_reg(0, 0x0F, 0x1FF);
        set_reg(0, 0x3E, c.divide);
        set_reg(0, 0x32, c.lvt);
        // Written last because loading the initial count starts the countdown, with the divider
        // and mode already in place.
        set_reg(0, 0x38, c.initial);
        run_until(c.at);
        EXPECT_EQ(reg(0, 0x39), c.current) << c.what;
        EXPECT_EQ(has(apics_[0]->irr, 0x20), c.fired) << c.what;
        EXPECT_EQ(apics_[0]->timer_expiry, c.next) << c.what;
    }
    // A masked LVT write stops an armed timer; unmasking re-arms it from
    // the original load time.
    clock_ns = 0;
    device_cold_reset(DEVICE(apics_[0]));
    set_reg(0, 0x3E, 0xB);
    set_reg(0, 0x32, 0x20);
    set_reg(0, 0x38, 50);
    set_reg(0, 0x32, 0x10020);
    run_until(60);
    EXPECT_FALSE(has(apics_[0]->irr, 0x20));
    set_reg(0, 0x32, 0x20000 | 0x20);
    // Count 50 loaded at time 0 has a period of 51. The expiry at 51 passed while masked, so the
    // next is 2 * 51 = 102; counting from the unmasking at 60 would give 111.
    EXPECT_EQ(apics_[0]->timer_expiry, 102);
}

// Returns the state as version 3 of the description. The bytes are copied out of the channel
// before its reference is dropped, so the result outlives it.
std::string save(LocalApic *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_apic_common, s, nullptr, 3, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

// Fills the channel's buffer by hand and sets usage, which marks how many bytes the stream can
// read. A failed load returns false and frees its error, leaving the caller to assert.
bool load(LocalApic *s, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 16);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_apic_common, s, 3, &err);
    if (err) error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST_F(ApicTest, SavedStateRoundTripRearmsTheTimer)
{
    make_apics(2);
    LocalApic *a = apics_[0], *b = apics_[1];
    set_reg(0, 0x08, 0x20);
    set_reg(0, 0x0D, 0x04000000);
    set_reg(0, 0x3E, 0x3);
    set_reg(0, 0x32, 0x20031);
    set_reg(0, 0x38, 1000);
    MsiMessage m = {kWindow, 0x8045};
    // Bit 15 of the data makes vector 0x45 level-triggered, so the TMR has a bit to carry over as
    // well as the ISR.
    apic_send_msi(&m);
    ASSERT_EQ(apic_get_interrupt(a), 0x45);
    std::string bytes = save(a);
    ASSERT_TRUE(load(b, bytes));
    EXPECT_EQ(b->tpr, 0x20);
    EXPECT_EQ(b->log_dest, 4);
    EXPECT_EQ(b->count_shift, 4);
    EXPECT_TRUE(has(b->isr, 0x45));
    EXPECT_TRUE(has(b->tmr, 0x45));
    // Divide value 0x3 means 16, a shift of 4, so the expiry is 1001 * 16 = 16016. It is an
    // absolute time, and the clock has not moved since the save.
    EXPECT_EQ(b->timer_expiry, (int64_t)1001 << 4);
    EXPECT_TRUE(timer_pending(&b->timer));
    run_until((int64_t)1001 << 4);
    EXPECT_TRUE(has(b->irr, 0x31)) << "the loaded timer fires";
    EXPECT_EQ(b->timer_expiry, (int64_t)2002 << 4) << "and reloads";
    // A stopped timer stays stopped after a load.
    set_reg(0, 0x32, 0x10000);
    // The second APIC's timer is still armed from its reload, so this load has to cancel it, not
    // merely refrain from arming one.
    ASSERT_TRUE(load(b, save(a)));
    EXPECT_FALSE(timer_pending(&b->timer));
}

// Arbitrary register traffic in every mode: no assertion, no access
// outside the register file or the APIC table.
TEST_F(ApicTest, ArbitraryRegisterTrafficIsHarmless)
{
    make_apics(4);
    // A fixed seed makes every run issue the same sequence, so a failure can be repeated. It must
    // not be zero, since the xorshift steps below would then yield only zeros.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 20000; i++) {
        uint64_t r = next();
        // Separate bits of one random number choose the APIC (0-1), the register index (8-15) and
        // the operation (16-18), so the choices do not depend on each other.
        LocalApic *s = apics_[r % 4];
        int index = (int)((r >> 8) & 0xFF);
        uint64_t value = next();
        switch ((r >> 16) % 8) {
        case 0:
            apic_register_write(s, index, value);
            break;
        case 1:
            apic_msr_write(s, index, value);
            break;
        case 2: {
            uint64_t v;
            apic_msr_read(s, index, &v);
            apic_register_read(s, index, &v);
            break;
        }
        case 3:
            // Refused transitions are expected and ignored. Accepted ones move the APIC between
            // disabled, xAPIC and x2APIC, so the other operations meet it in differing modes.
            cpu_set_apic_base(s, value & 0xFFFFFFFF);
            break;
        case 4: {
            MsiMessage m = {value, (uint32_t)next()};
            apic_send_msi(&m);
            break;
        }
        case 5:
            apic_get_interrupt(s);
            // The EOI after the acknowledge keeps vectors from piling up in service and blocking
            // later ones.
            apic_register_write(s, 0x0B, 0);
            break;
        case 6:
            // Offsets run up to 1 MiB, so most writes fall past the first page and are taken as
            // MSI messages instead of register writes.
            wr32(kWindow + (value & 0xFFFFF), (uint32_t)next());
            break;
        default:
            // Advances by at most 65535 ns and never back, letting timers armed by the random
            // writes expire.
            run_until(clock_ns + (int64_t)(value & 0xFFFF));
            break;
        }
    }
    // The shift is used as a shift count in timer arithmetic, where a negative value would be
    // undefined.
    for (LocalApic *s : apics_) EXPECT_GE(s->count_shift, 0);
}

}  // namespace
