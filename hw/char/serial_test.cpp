// The UART core against a recording character device, on a settable
// virtual clock.
#include <gtest/gtest.h>

#include <random>

#include "hw/char/serial_test_util.h"
#include "hw/core/reset.h"
#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev-properties-system.h"
#include "migration/vmstate_test_util.h"
#include "util/bql.h"

namespace {

// Offset 2 is two registers: a read returns IIR and a write goes to FCR. Offsets 0 and 1 turn into
// the divisor latch while bit 7 of LCR (DLAB) is set.
enum { RBR = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

void level_sink(void *opaque, int, int level)
{
    *(int *)opaque = level;
}

// Builds one realized UART per test, with its interrupt line landing in `level`, its character
// device replaced by the probe and time standing still unless a test advances it.
class UartTest : public ::testing::Test
{
protected:
    // The order matters: the virtual clock starts before the device can create timers, and the
    // interrupt line is attached before the reset that drives it.
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        test_machine_tree();
        test_vclock_start(1000000000LL);
        chr = uart_probe_new("uart-probe");
        ASSERT_TRUE(chr);
        // Creating the probe resets its global record, so this flag can only be set afterwards.
        // The virtual call works here because SetUp runs on the finished object, unlike a
        // constructor.
        uart_probe.has_ioctl = has_ioctl();
        dev = ydev_new(TYPE_SERIAL);
        ydev_prop_set_chr(dev, "chardev", chr);
        s = SERIAL(dev);
        irq = yavo_allocate_irq(level_sink, &level, 0);
        s->irq = irq;
        Error *err = nullptr;
        ASSERT_TRUE(ydev_realize(dev, nullptr, &err));
        yavo_devices_reset(RESET_TYPE_COLD);
    }

    // The UART goes before the character device it uses, and leftover sources run while the clock
    // and the lock are still in place.
    void TearDown() override
    {
        object_unparent(OBJECT(dev));
        object_unref(OBJECT(dev));
        object_unparent(OBJECT(chr));
        yavo_free_irq(irq);
        run_pending_sources();
        test_vclock_stop();
        bql_unlock();
    }

    virtual bool has_ioctl() { return false; }

    // Accesses call the port handlers directly as one-byte operations, so no address space or
    // board is involved.
    uint8_t rd(int reg) { return (uint8_t)serial_ioport_read(s, reg, 1); }
    void wr(int reg, uint8_t v) { serial_ioport_write(s, reg, v, 1); }
    // Delivers bytes without asking yavo_chr_be_can_write first, which is what lets the tests
    // force an overrun.
    void receive(const std::string &bytes) { yavo_chr_be_write(chr, (const uint8_t *)bytes.data(), (int)bytes.size()); }

    Chardev *chr = nullptr;
    DeviceState *dev = nullptr;
    SerialUart *s = nullptr;
    yavo_irq irq = nullptr;
    // Starts at -1, a value the line never carries, so a test that sees 0 knows the device really
    // drove it low.
    int level = -1;
};

class UartModemTest : public UartTest
{
protected:
    bool has_ioctl() override { return true; }
};

TEST_F(UartTest, ResetValues)
{
    // IIR 0x01 means nothing is pending, LSR 0x60 is THR empty plus transmitter empty, and MSR
    // 0xB0 is DCD, DSR and CTS. The divisor read below is 12, which is 115200 / 12 = 9600 baud.
    EXPECT_EQ(rd(IIR), 0x01);
    EXPECT_EQ(rd(LSR), 0x60);
    EXPECT_EQ(rd(MSR), 0xB0);
    EXPECT_EQ(rd(MCR), 0x08);
    EXPECT_EQ(rd(IER), 0x00);
    EXPECT_EQ(level, 0);
    wr(LCR, 0x80);
    EXPECT_EQ(rd(0), 0x0C);
    EXPECT_EQ(rd(1), 0x00);
    // Without modem lines from the device there is no polling.
    EXPECT_EQ(s->poll_msl, -1);
}

TEST_F(UartModemTest, DivisorLatchGivesFrameTimeAndParameters)
{
    // frame_bits adds the start bit, data bits, optional parity bit and stop bits. For LCR 0x1E
    // that is 1 + 7 + 1 + 2 = 11. A divisor of 0 has its own expected speed, since 115200 cannot
    // be divided by it.
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        int speed;
        char parity;
        int data, stop;
        int frame_bits;
    } cases[] = {
        {0, 0x03, 3500, 'N', 8, 1, 10},
        {1, 0x03, 115200, 'N', 8, 1, 10},
        {12, 0x03, 9600, 'N', 8, 1, 10},
        {12, 0x1E, 9600, 'E', 7, 2, 11},
        {12, 0x0A, 9600, 'O', 7, 1, 10},
        {3, 0x00, 38400, 'N', 5, 1, 7},
    };
    for (const Case &c : cases) {
        // The latch is reachable only with DLAB set. Every lcr value in the table has bit 7 clear,
        // so the later LCR write also closes the latch again.
        wr(LCR, 0x80);
        wr(0, c.divisor & 0xFF);
        wr(1, c.divisor >> 8);
        EXPECT_EQ(rd(0) | (rd(1) << 8), c.divisor);
        wr(LCR, c.lcr);
        EXPECT_EQ(uart_probe.params.speed, c.speed) << c.divisor;
        EXPECT_EQ(uart_probe.params.parity, c.parity) << (int)c.lcr;
        EXPECT_EQ(uart_probe.params.data_bits, c.data);
        EXPECT_EQ(uart_probe.params.stop_bits, c.stop);
        // For 9600 baud and 10 bits this gives about 1041667 ns. The tolerance leaves room for
        // rounding to whole nanoseconds.
        double expect = 1e9 / c.speed * c.frame_bits;
        EXPECT_NEAR((double)s->char_time_ns, expect, expect * 1e-6 + 1) << c.divisor << " " << (int)c.lcr;
    }
    // With DLAB clear, offsets 0 and 1 are THR/RBR and IER again.
    wr(IER, 0x05);
    EXPECT_EQ(rd(IER), 0x05);
    wr(IER, 0xFF);
    EXPECT_EQ(rd(IER), 0x0F);
}

TEST_F(UartTest, FifoControlStoresStickyBitsOnly)
{
    // 0xC7 is the enable bit, both FIFO reset bits and trigger selection 3. The reset bits act
    // once and are not kept, which leaves 0xC1. IIR also reads 0xC1: FIFOs enabled, no interrupt
    // pending.
    wr(FCR, 0xC7);
    EXPECT_EQ(rd(IIR), 0xC1);
    EXPECT_EQ(s->fcr, 0xC1);
    EXPECT_EQ(s->recv_trigger_level, 14);
    EXPECT_EQ(level, 0);
    wr(FCR, 0x00);
    EXPECT_EQ(rd(IIR), 0x01);
}

TEST_F(UartTest, ReceiveTriggerLevels)
{
    struct Case {
        uint8_t fcr;
        int trigger;
    } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
    for (const Case &c : cases) {
        wr(FCR, 0x00);  // a change of the enable bit flushes
        wr(FCR, c.fcr);
        wr(IER, 0x01);
        // The device offers room only up to the trigger level. With trigger 8 it accepts 8 bytes
        // when empty, 1 after seven have arrived and 0 after the eighth, until the guest reads.
        EXPECT_EQ(yavo_chr_be_can_write(chr), c.trigger);
        // For trigger 1 this string is empty, so the partly filled checks are skipped and the
        // single "b" reaches the level alone.
        receive(std::string(c.trigger - 1, 'a'));
        if (c.trigger > 1) {
            EXPECT_EQ(rd(IIR), 0xC1) << c.trigger;
            EXPECT_EQ(level, 0);
            EXPECT_EQ(yavo_chr_be_can_write(chr), 1);
        }
        receive("b");
        EXPECT_EQ(rd(IIR), 0xC4) << c.trigger;
        EXPECT_EQ(level, 1);
        EXPECT_EQ(yavo_chr_be_can_write(chr), 0);
        EXPECT_EQ(rd(LSR) & 0x01, 0x01);
        for (int i = 0; i < c.trigger - 1; i++) {
            EXPECT_EQ(rd(RBR), 'a');
        }
        EXPECT_EQ(rd(RBR), 'b');
        EXPECT_EQ(rd(LSR) & 0x01, 0x00);
        EXPECT_EQ(rd(RBR), 0x00);  // empty FIFO reads 0
        wr(IER, 0x00);
    }
}

TEST_F(UartTest, CharacterTimeoutOnVirtualClock)
{
    wr(FCR, 0x41);  // trigger level 4
    wr(IER, 0x01);
    receive("abc");
    // Three bytes stay below the trigger of 4, so only the timeout can report them. It falls due
    // after exactly four character times: one nanosecond earlier IIR still reads 0xC1.
    int64_t timeout = 4 * (int64_t)s->char_time_ns;
    EXPECT_EQ(rd(IIR), 0xC1);
    test_vclock_advance(timeout - 1);
    EXPECT_EQ(rd(IIR), 0xC1);
    EXPECT_EQ(level, 0);
    test_vclock_advance(1);
    EXPECT_EQ(rd(IIR), 0xCC);
    EXPECT_EQ(level, 1);
    // Reading RBR clears the indication and re-arms the timer.
    EXPECT_EQ(rd(RBR), 'a');
    EXPECT_EQ(rd(IIR), 0xC1);
    EXPECT_EQ(level, 0);
    test_vclock_advance(timeout);
    EXPECT_EQ(rd(IIR), 0xCC);
    // A byte that reaches the trigger level interrupts at once.
    wr(FCR, 0x43);
    // The receive reset bit in 0x43 discarded the leftover "b" and "c", so these three bytes are
    // again one short of the trigger. The fourth then gives 0xC4 (data) instead of 0xCC (timeout).
    receive("abc");
    test_vclock_advance(timeout / 2);
    receive("d");
    EXPECT_EQ(rd(IIR), 0xC4);
}

TEST_F(UartModemTest, InterruptPriorities)
{
    wr(IER, 0x0F);          // every source; THR is empty, so THRI is pending
    // Looks at the field instead of reading the port, because a port read of IIR would clear the
    // THR-empty interrupt that a later step expects.
    EXPECT_EQ(s->iir, 0x02);
    uart_probe.lines &= ~CHR_TIOCM_CTS;  // modem status change
    receive("x");           // received data
    receive("y");           // overrun: line status
    EXPECT_EQ(level, 1);
    // Steps run from the highest priority to the lowest, and each read uncovers the next source.
    // In the third step the IIR check itself clears the source, so the second read has nothing
    // left to do.
    struct Step {
        int reg;       // register read that clears the current source
        uint8_t iir;   // IIR before that read
    } steps[] = {{LSR, 0x06}, {RBR, 0x04}, {IIR, 0x02}, {MSR, 0x00}};
    for (const Step &st : steps) {
        if (st.iir == 0x00) {
            // The modem lines are seen at the next poll or MSR read.
            test_vclock_advance(10000000);
        }
        EXPECT_EQ(rd(IIR), st.iir);
        uint8_t v = rd(st.reg);
        if (st.reg == LSR) {
            EXPECT_EQ(v & 0x02, 0x02);
        }
        if (st.reg == RBR) {
            // Without the FIFO there is one receive register, so "y" replaced "x".
            EXPECT_EQ(v, 'y');
        }
        if (st.reg == MSR) {
            // 0xA1 is DCD and DSR still on (0xA0) plus the delta CTS bit 0x01.
            EXPECT_EQ(v, 0xA1);  // CTS dropped: delta CTS
        }
    }
    EXPECT_EQ(rd(IIR), 0x01);
    EXPECT_EQ(level, 0);
}

TEST_F(UartTest, ThrEmptyInterruptReturnsWhenReEnabled)
{
    wr(IER, 0x02);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(IIR), 0x02);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(rd(IIR), 0x01);
    // Reading IIR acknowledged the interrupt although THR stayed empty. Turning the enable bit off
    // and on raises it again without any byte being sent.
    wr(IER, 0x00);
    wr(IER, 0x02);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(IIR), 0x02);
}

TEST_F(UartTest, TransmitReachesTheCharacterDevice)
{
    // Runs once without FIFOs and once with both enabled and flushed. Since the probe takes each
    // byte during the port write, LSR is back at 0x60 straight away.
    for (uint8_t fcr : {0x00, 0x07}) {
        uart_probe.out.clear();
        wr(FCR, fcr);
        for (char c : std::string("hello")) {
            wr(0, (uint8_t)c);
        }
        EXPECT_EQ(uart_probe.out, "hello");
        EXPECT_EQ(rd(LSR), 0x60);
    }
}

TEST_F(UartTest, RefusedByteWaitsForWatchThenIsDroppedAfterFourRetries)
{
    uart_probe.refuse = true;
    wr(0, 'A');
    // The refused byte has left THR for the shift register, so the guest may queue another one
    // while the transmitter stays busy.
    EXPECT_EQ(s->tsr_retry, 1u);
    EXPECT_EQ(rd(LSR) & 0x60, 0x20);  // THR empty, transmitter busy
    uart_probe.refuse = false;
    uart_probe.writable = true;
    run_pending_sources();
    EXPECT_EQ(uart_probe.out, "A");
    EXPECT_EQ(rd(LSR), 0x60);
    EXPECT_EQ(s->tsr_retry, 0u);

    // The watch stays ready while writes are still refused, so every dispatch is a failed retry.
    // The first attempt and three retries each add a watch; the fourth retry gives up, making four
    // watches for "B" on top of one for "A".
    uart_probe.refuse = true;
    wr(0, 'B');
    run_pending_sources();
    EXPECT_EQ(uart_probe.watches, 1 + 4);
    EXPECT_EQ(rd(LSR), 0x60);
    EXPECT_EQ(s->watch_tag, 0u);
    uart_probe.refuse = false;
    wr(0, 'C');
    // The dropped "B" must not block the transmitter, so "C" follows "A" directly.
    EXPECT_EQ(uart_probe.out, "AC");
}

TEST_F(UartTest, ReceiveWithoutFifoSetsOverrun)
{
    receive("1");
    EXPECT_EQ(yavo_chr_be_can_write(chr), 0);
    EXPECT_EQ(rd(LSR), 0x61);
    receive("2");
    // 0x63 adds the overrun bit 0x02 to 0x61. Reading LSR clears that bit but leaves data ready,
    // and the newer byte is the one kept.
    EXPECT_EQ(rd(LSR), 0x63);
    EXPECT_EQ(rd(LSR), 0x61);
    EXPECT_EQ(rd(RBR), '2');
    EXPECT_EQ(rd(LSR), 0x60);
    EXPECT_EQ(yavo_chr_be_can_write(chr), 1);
}

TEST_F(UartTest, BreakEventSetsBreakInterrupt)
{
    yavo_chr_be_event(chr, CHARDEV_EVENT_BREAK);
    EXPECT_EQ(s->rbr, 0);
    // 0x71 is 0x60 plus break (0x10) and data ready (0x01), because a break also delivers a zero
    // byte. The LSR read clears only the break bit.
    EXPECT_EQ(rd(LSR), 0x71);
    EXPECT_EQ(rd(LSR), 0x61);
}

TEST_F(UartTest, LoopbackKeepsBytesFromTheDevice)
{
    // Bit 4 of MCR selects loopback and the low four bits are the outputs, which come back as the
    // upper half of MSR: all four on give 0xF0.
    wr(MCR, 0x1F);
    EXPECT_EQ(rd(MSR), 0xF0);
    wr(MCR, 0x10 | 0x02);  // RTS only: CTS
    EXPECT_EQ(rd(MSR), 0x10);
    wr(0, 'L');
    EXPECT_EQ(rd(LSR), 0x61);
    EXPECT_EQ(rd(RBR), 'L');
    EXPECT_EQ(uart_probe.out, "");
}

TEST_F(UartModemTest, ModemLinesBreakAndPolling)
{
    // poll_msl is 0 when the device can report modem lines but nobody needs them, 1 while polling,
    // and -1 when the device has no such control. Enabling the modem status interrupt starts the
    // polling.
    EXPECT_EQ(s->poll_msl, 0);
    wr(MCR, 0x0B);  // DTR, RTS, OUT2
    EXPECT_EQ(uart_probe.set_lines & 6, CHR_TIOCM_DTR | CHR_TIOCM_RTS);
    wr(LCR, 0x43);
    EXPECT_EQ(uart_probe.break_state, 1);
    wr(LCR, 0x03);
    EXPECT_EQ(uart_probe.break_state, 0);

    wr(IER, 0x08);
    EXPECT_EQ(s->poll_msl, 1);
    EXPECT_EQ(level, 0);
    uart_probe.lines |= CHR_TIOCM_RI;
    test_vclock_advance(10000000);
    EXPECT_EQ(level, 0);       // a rising RI is no trailing edge
    EXPECT_EQ(rd(MSR), 0xF0);
    uart_probe.lines &= ~(CHR_TIOCM_RI | CHR_TIOCM_CAR);
    test_vclock_advance(10000000);
    EXPECT_EQ(level, 1);
    // CTS and DSR remain (0x30), RI's falling edge adds 0x04 and the DCD change adds 0x08.
    EXPECT_EQ(rd(MSR), 0x3C);  // trailing edge of RI, delta DCD
    EXPECT_EQ(level, 0);
    wr(IER, 0x00);
    EXPECT_EQ(s->poll_msl, 0);
    EXPECT_FALSE(timer_pending(&s->modem_status_poll));
}

TEST_F(UartTest, SavedStateRoundTrip)
{
    wr(FCR, 0x81);
    wr(IER, 0x03);
    wr(SCR, 0x5A);
    receive("xyz");
    std::string bytes = vmstate_test_save(&vmstate_serial, s);

    yavo_devices_reset(RESET_TYPE_COLD);
    // Disables the FIFO that was saved as enabled, so the checks below can pass only on loaded
    // state.
    wr(FCR, 0x00);
    std::string msg;
    ASSERT_TRUE(vmstate_test_load(&vmstate_serial, s, bytes, 3, &msg)) << msg;
    EXPECT_EQ(s->fcr, 0x81);
    EXPECT_EQ(s->recv_trigger_level, 8);
    EXPECT_EQ(rd(SCR), 0x5A);
    // Three bytes below the trigger of 8 still depend on the timeout, so the timer has to survive
    // the load.
    EXPECT_TRUE(timer_pending(&s->fifo_timeout_timer));
    EXPECT_EQ(rd(RBR), 'x');
    EXPECT_EQ(rd(RBR), 'y');
    EXPECT_EQ(rd(RBR), 'z');
    // IER 0x03 had the THR-empty interrupt pending when the state was saved. It shows once the
    // higher-priority received data is drained.
    EXPECT_EQ(rd(IIR), 0xC2);
}

TEST_F(UartTest, InconsistentSavedStatesAreRefused)
{
    // The retry subsection with TEMT set.
    uart_probe.refuse = true;
    // Leaves a byte stuck in the shift register. The two streams differ only in TEMT, which
    // contradicts a pending retry; loading the good one afterwards shows that the retry count
    // alone is acceptable.
    wr(0, 'q');
    s->tsr_retry = 2;
    std::string bytes = vmstate_test_save(&vmstate_serial, s);
    s->lsr |= UART_LSR_TEMT;
    std::string bad = vmstate_test_save(&vmstate_serial, s);
    s->lsr &= ~UART_LSR_TEMT;
    testing::internal::CaptureStderr();
    bool ok = vmstate_test_load(&vmstate_serial, s, bad, 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("inconsistent state in serial device (tsr empty, tsr_retry=2"), std::string::npos) << err;
    EXPECT_TRUE(vmstate_test_load(&vmstate_serial, s, bytes, 3));
    EXPECT_EQ(s->tsr_retry, 2u);

    // A receive FIFO whose head lies outside its storage.
    yavo_devices_reset(RESET_TYPE_COLD);
    wr(FCR, 0x01);
    receive("k");
    s->recv_fifo.head = 40;
    bad = vmstate_test_save(&vmstate_serial, s);
    s->recv_fifo.head = 0;
    testing::internal::CaptureStderr();
    ok = vmstate_test_load(&vmstate_serial, s, bad, 3);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    // The refused load must not leave the bad head usable, so the FIFO ends up empty.
    EXPECT_EQ(fifo8_num_used(&s->recv_fifo), 0u);
}

// Any sequence of port accesses, input, breaks and time is survived.
TEST_F(UartModemTest, RandomGuestSequencesAreSurvived)
{
    // A fixed seed makes a failure repeat on every run.
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; i++) {
        uint32_t r = rng();
        int reg = r & 7;
        // Bits 0 to 2 pick the register and bits 3 to 5 the action, so of eight equally likely
        // actions three write, two read, and one each delivers input, changes the line state or
        // moves time.
        switch ((r >> 3) & 7) {
        case 0:
        case 1:
        case 2:
            wr(reg, (uint8_t)(r >> 8));
            break;
        case 3:
        case 4:
            rd(reg);
            break;
        case 5:
            if (yavo_chr_be_can_write(chr) > 0) {
                receive(std::string(1, (char)(r >> 8)));
            }
            break;
        case 6:
            if ((r >> 8) & 1) {
                yavo_chr_be_event(chr, CHARDEV_EVENT_BREAK);
            } else {
                uart_probe.lines ^= (r >> 9) & 0x1E0;
            }
            break;
        default:
            uart_probe.refuse = (r >> 8) & 1;
            uart_probe.writable = (r >> 9) & 1;
            // Moves at most 1048575 ns, about one 10-bit character at 9600 baud, so timers expire
            // between accesses in varying order.
            test_vclock_advance((r >> 12) & 0xFFFFF);
            run_pending_sources();
            break;
        }
        // These bounds hold after every action: the receive FIFO has 16 places and a byte is
        // retried at most four times.
        ASSERT_LE(fifo8_num_used(&s->recv_fifo), 16u);
        ASSERT_LE(s->tsr_retry, 4u);
    }
}

}  // namespace
