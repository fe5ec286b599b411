// The RTL8139C+ network card: the classic receive ring buffer with four
// transmit descriptors, and C+ mode with descriptor rings, checksum offload,
// large send and VLAN tags; the 93C46 EEPROM, the timer, the tally counter
// dump and the saved state "rtl8139". Registers live in BAR 0 (I/O) and
// BAR 1 (memory). Guest rings are walked at most 64 descriptors at a time
// and DMA stays inside guest RAM.
#include <glib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/nic_dma.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

// Emulates a PCI network card behind one register file that both BARs share. Port accesses are
// split by width into byte, word and long handlers, and a wider access without a case of its own
// is broken into byte accesses. Register writes drive the rest: TxStatus and TxPoll start
// transmission, Cfg9346 clocks the EEPROM, CpCmd switches to descriptor rings. Incoming frames
// enter through rtl8139_receive, which filters them and stores them in the ring buffer or a C+
// descriptor. RTL8139State holds everything, and code that changes IntrStatus or IntrMask must
// call rtl8139_update_irq afterwards. Realize has to create the NIC before any reset runs.
#define TYPE_RTL8139 "rtl8139"

namespace {

// Register offsets within the 256-byte window. Many share their spelling with members of
// RTL8139State: a bare RxBuf is the offset 0x30, while s->RxBuf is the value held there.
enum {
    MAC0 = 0, MAR0 = 8, TxStatus0 = 0x10, TxAddr0 = 0x20, RxBuf = 0x30, ChipCmd = 0x37, RxBufPtr = 0x38,
    RxBufAddr = 0x3A, IntrMask = 0x3C, IntrStatus = 0x3E, TxConfig = 0x40, RxConfig = 0x44, Timer = 0x48,
    RxMissed = 0x4C, Cfg9346 = 0x50, Config0 = 0x51, Config1 = 0x52, FlashReg = 0x54, MediaStatus = 0x58,
    Config3 = 0x59, Config4 = 0x5A, HltClk = 0x5B, MultiIntr = 0x5C, PCIRevisionID = 0x5E, TxSummary = 0x60,
    BasicModeCtrl = 0x62, BasicModeStatus = 0x64, NWayAdvert = 0x66, NWayLPAR = 0x68, NWayExpansion = 0x6A,
    CSCR = 0x74, Config5 = 0xD8, TxPoll = 0xD9, CpCmd = 0xE0, IntrMitigate = 0xE2, RxRingAddrLO = 0xE4,
    RxRingAddrHI = 0xE8, TxThresh = 0xEC,
};

// Bits of IntrStatus and IntrMask; the line is raised while any bit is set in both.
enum {
    RxOK = 0x0001, TxOK = 0x0004, RxOverflow = 0x0010, PCSTimeout = 0x4000, LinkChg = 0x0020,
};
// RxBufEmpty is worked out on each ChipCmd read from the ring positions and is not stored by the
// write path.
enum { CmdReset = 0x10, CmdRxEnb = 0x08, CmdTxEnb = 0x04, RxBufEmpty = 0x01 };
enum { AcceptAllPhys = 0x01, AcceptMyPhys = 0x02, AcceptMulticast = 0x04, AcceptBroadcast = 0x08, RxWrap = 0x80 };
enum { CPlusTxEnb = 0x01, CPlusRxEnb = 0x02, CPlusRxVLAN = 0x40 };
// Bits of the classic TxStatus registers. TxHostOwns set means the descriptor belongs to the
// driver; a TxStatus write with it clear hands the frame to the card.
enum { TxHostOwns = 0x2000, TxUnderrun = 0x4000, TxStatOK = 0x8000, TxAborted = 0x40000000 };
// Low half of the 4-byte header placed before each frame in the classic ring; the upper half
// carries the length.
enum { RxStatusOK = 0x0001, RxBroadcast = 0x2000, RxPhysical = 0x4000, RxMulticast = 0x8000 };

// Capacity of the C+ assembly buffer. Segments beyond it are cut short in
// rtl8139_cplus_transmit_one.
constexpr uint32_t kCplusTxBuf = 65536;

// The value is saved as a plain integer under "eeprom.mode", so reordering these enumerators would
// change the meaning of existing saved states.
enum Chip9346Mode { Chip9346_enter_command_mode, Chip9346_read_command, Chip9346_data_read, Chip9346_data_write,
                    Chip9346_data_write_all, Chip9346_idle };

// Serial EEPROM state: 64 words of 16 bits plus the shift registers. tick counts clocks within the
// current phase, input gathers command bits and output holds the data bits still to be sent. eecs,
// eesk, eedi and eedo are the last levels of select, clock, data in and data out.
struct EEprom9346 {
    uint16_t contents[64];
    int32_t mode;
    uint32_t tick;
    uint8_t address;
    uint16_t input;
    uint16_t output;
    uint8_t eecs, eesk, eedi, eedo;
};

// Statistics the driver can have copied to its memory. rtl8139_tally_counters_dump fixes the byte
// layout there, so the order here is free, but the widths must match the store calls it uses.
struct TallyCounters {
    uint64_t TxOk, RxOk, TxERR;
    uint32_t RxERR;
    uint16_t MissPkt, FAE;
    uint32_t Tx1Col, TxMCol;
    uint64_t RxOkPhy, RxOkBrd;
    uint32_t RxOkMul;
    uint16_t TxAbt, TxUndrn;
};

// All device state. parent_obj must stay the first member, because the RTL8139 cast turns device
// and object pointers straight into this type.
struct RTL8139State {
    PCIDevice parent_obj;
    // Only the first six bytes are the station address; the filter compares six and the saved
    // state stores six.
    uint8_t phys[8];
    // Multicast filter of 64 bits, indexed by the top six bits of the CRC of the destination
    // address.
    uint8_t mult[8];
    // In classic mode these are four descriptor status words. Once cplus_enabled is set, elements
    // 0 and 1 hold the low and high address for the tally counter dump instead.
    uint32_t TxStatus[4];
    // Four buffer addresses in classic mode; in C+ mode elements 0 and 1 form the 64-bit base of
    // the transmit ring.
    uint32_t TxAddr[4];
    uint32_t RxBuf;
    // Used as a divisor throughout the receive code, so it must never be zero.
    uint32_t RxBufferSize;
    // RxBufPtr is where the driver reads next and RxBufAddr where the device writes next. Both are
    // offsets from RxBuf, and equal values mean an empty ring.
    uint32_t RxBufPtr;
    uint32_t RxBufAddr;
    uint16_t IntrStatus;
    uint16_t IntrMask;
    uint32_t TxConfig;
    uint32_t RxConfig;
    uint32_t RxMissed;
    uint16_t CSCR;
    uint8_t Cfg9346, Config0, Config1, Config3, Config4, Config5;
    uint8_t clock_enabled;
    uint8_t bChipCmdState;
    uint16_t MultiIntr;
    uint16_t BasicModeCtrl, BasicModeStatus, NWayAdvert, NWayLPAR, NWayExpansion;
    uint16_t CpCmd;
    uint8_t TxThresh;

    NICState *nic;
    NICConfig conf;

    // Next classic descriptor to send, 0 to 3; descriptors are taken strictly in this order.
    uint32_t currTxDesc;
    // Set by any write to CpCmd, even of zero, and cleared by reset. It changes the meaning of the
    // TxStatus registers, while the ring paths check the enable bits in CpCmd.
    uint32_t cplus_enabled;
    uint32_t currCPlusRxDesc;
    uint32_t currCPlusTxDesc;
    uint32_t RxRingAddrLO, RxRingAddrHI;
    EEprom9346 eeprom;
    // Filled in for the saved state only; the running counter is computed from TCTR_base on each
    // read.
    uint32_t TCTR;
    uint32_t TimerInt;
    // Virtual clock time in nanoseconds at which the counter was zero; one count lasts 30 ns.
    int64_t TCTR_base;
    TallyCounters tally_counters;
    // Assembly buffer for a C+ frame spread over several descriptors. It is allocated on the first
    // segment, handed over and freed with the last one, and freed in uninit if a frame was left
    // half built.
    uint8_t *cplus_txbuffer;
    uint32_t cplus_txbuffer_len;
    uint32_t cplus_txbuffer_offset;
    YAVOTimer timer;
    MemoryRegion bar_io;
    MemoryRegion bar_mem;
    // Exists only to keep its place in the saved state; it is written as zero.
    uint32_t rtl8139_mmio_io_addr_dummy;
    int32_t bootindex;
};

// A plain cast with no type check, so the caller must already know that the object is this device.
#define RTL8139(obj) ((RTL8139State *)(obj))

// The little-endian helpers work byte by byte, so descriptors and counters have the same layout in
// guest memory on any host.
uint32_t ldl_le(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void stl_le(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = v >> 8; p[2] = v >> 16; p[3] = v >> 24; }
void stq_le(uint8_t *p, uint64_t v) { stl_le(p, (uint32_t)v); stl_le(p + 4, (uint32_t)(v >> 32)); }
void stw_le(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = v >> 8; }

bool receiver_enabled(RTL8139State *s) { return s->bChipCmdState & CmdRxEnb; }
bool transmitter_enabled(RTL8139State *s) { return s->bChipCmdState & CmdTxEnb; }
bool cp_receiver_enabled(RTL8139State *s) { return s->CpCmd & CPlusRxEnb; }
bool cp_transmitter_enabled(RTL8139State *s) { return s->CpCmd & CPlusTxEnb; }

// The interrupt is level based: the line follows whether any unmasked status bit is pending, so
// calling this again without a change is harmless.
void rtl8139_update_irq(RTL8139State *s)
{
    pci_set_irq(&s->parent_obj, (s->IntrStatus & s->IntrMask) != 0);
}

// ---------------------------------------------------------------------------
// EEPROM

void prom9346_decode_command(EEprom9346 *eeprom, uint8_t command)
{
    // The top two of the eight command bits are the opcode and the low six the word address. 0x87
    // is a read of word 7, which holds the first two bytes of the MAC address.
    switch (command & 0xc0) {
    case 0x80:  // read
        eeprom->address = command & 0x3f;
        eeprom->output = eeprom->contents[eeprom->address];
        // Data out goes low before the first data bit, so the driver reads a zero until the next
        // clock.
        eeprom->eedo = 0;
        eeprom->tick = 0;
        eeprom->mode = Chip9346_data_read;
        break;
    case 0x40:  // write: accepted, not performed
        eeprom->address = command & 0x3f;
        eeprom->mode = Chip9346_idle;
        break;
    default:
        eeprom->mode = Chip9346_idle;
        break;
    }
}

void prom9346_shift_clock(EEprom9346 *eeprom)
{
    // Runs once for each rising clock edge while the chip is selected. A whole read takes one
    // start bit, eight command bits and sixteen data bits, or 25 edges.
    int bit = eeprom->eedi ? 1 : 0;
    ++eeprom->tick;
    switch (eeprom->mode) {
    case Chip9346_enter_command_mode:
        // Zeros before the start bit are skipped. The start bit itself is not counted, so tick
        // restarts and the next eight clocks form the command.
        if (bit) {
            eeprom->mode = Chip9346_read_command;
            eeprom->tick = 0;
            eeprom->input = 0;
        }
        break;
    case Chip9346_read_command:
        eeprom->input = (uint16_t)((eeprom->input << 1) | (bit & 1));
        if (eeprom->tick == 8) {
            prom9346_decode_command(eeprom, eeprom->input & 0xff);
        }
        break;
    case Chip9346_data_read:
        // Data leaves with the highest bit first: for 0x8129 the driver sees 1, 0, 0, 0 and so on.
        // After sixteen bits the chip waits for another start bit without needing a new select.
        eeprom->eedo = (eeprom->output & 0x8000) ? 1 : 0;
        eeprom->output <<= 1;
        if (eeprom->tick == 16) {
            eeprom->mode = Chip9346_enter_command_mode;
            eeprom->input = 0;
            eeprom->tick = 0;
        }
        break;
    default:
        break;
    }
}

// Applies new wire levels and acts on edges only. The old levels must be read before they are
// overwritten, and eedi must be stored before the clock step samples it.
void prom9346_set_wire(RTL8139State *s, int eecs, int eesk, int eedi)
{
    EEprom9346 *eeprom = &s->eeprom;
    uint8_t old_eecs = eeprom->eecs;
    uint8_t old_eesk = eeprom->eesk;
    eeprom->eecs = (uint8_t)eecs;
    eeprom->eesk = (uint8_t)eesk;
    eeprom->eedi = (uint8_t)eedi;
    // A rising select drops any half-finished command, which gives the driver a way to
    // resynchronise.
    if (!old_eecs && eecs) {
        eeprom->tick = 0;
        eeprom->input = 0;
        eeprom->output = 0;
        eeprom->mode = Chip9346_enter_command_mode;
    }
    // While the chip is not selected, clock edges are ignored, though the levels above are still
    // recorded.
    if (!eecs) {
        return;
    }
    if (!old_eesk && eesk) {
        prom9346_shift_clock(eeprom);
    }
}

void rtl8139_reset(DeviceState *d);

// Writes the register that selects the operating mode and carries the EEPROM wires. Bits 0x31 keep
// their old value whatever the driver writes; bit 0 is the data-out wire and is filled in on read.
void rtl8139_Cfg9346_write(RTL8139State *s, uint32_t val)
{
    val &= 0xff;
    val &= ~0x31;
    val |= s->Cfg9346 & 0x31;
    uint32_t opmode = val & 0xc0;
    // The wires move only in mode 0x80: bit 3 is select, bit 2 clock and bit 1 data in.
    if (opmode == 0x80) {
        prom9346_set_wire(s, (val & 0x08) ? 1 : 0, (val & 0x04) ? 1 : 0, (val & 0x02) ? 1 : 0);
    } else if (opmode == 0x40) {
        // The reset does not touch Cfg9346, so storing zero here is what returns the register to
        // normal mode.
        val = 0;
        rtl8139_reset(DEVICE(s));
    }
    s->Cfg9346 = (uint8_t)val;
}

uint32_t rtl8139_Cfg9346_read(RTL8139State *s)
{
    uint32_t ret = s->Cfg9346;
    // In EEPROM mode bit 0 shows the live output wire; in other modes the stored value is returned
    // unchanged.
    if ((ret & 0xc0) == 0x80) {
        ret &= ~1u;
        if (s->eeprom.eecs && s->eeprom.eedo) {
            ret |= 1;
        }
    }
    return ret;
}

// Config0, Config1, Config3 and Config4 accept writes only while both mode bits of Cfg9346 are
// set. Config5 is not gated by this.
bool config_writable(RTL8139State *s) { return (s->Cfg9346 & 0xc0) == 0xc0; }

// ---------------------------------------------------------------------------
// Timer

void rtl8139_set_next_tctr_time(RTL8139State *s)
{
    // Time for the 32-bit counter to wrap: 2^32 counts of 30 ns, about 128.8 seconds.
    const int64_t ns_per_period = (int64_t)0x100000000ll * 30;
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // Moving the base by whole periods leaves the counter value unchanged modulo 2^32 and keeps
    // the deadline arithmetic within the current period.
    while (now >= s->TCTR_base + ns_per_period) {
        s->TCTR_base += ns_per_period;
    }
    if (!s->TimerInt) {
        timer_del(&s->timer);
        return;
    }
    int64_t delta = (int64_t)s->TimerInt * 30;
    // If the compare value has already gone by in this period, the next match is one wrap later.
    // With TimerInt 1000 the match is 30000 ns after the base; at 50000 ns the deadline becomes
    // 30000 ns plus a full period.
    if (now >= s->TCTR_base + delta) {
        delta += ns_per_period;
    }
    timer_mod(&s->timer, s->TCTR_base + delta);
}

// Expiry handler. By now the counter has reached TimerInt, so the rearm picks the match in the
// following period and the interrupt repeats about every 128.8 seconds.
void rtl8139_timer(void *opaque)
{
    RTL8139State *s = (RTL8139State *)opaque;
    if (!s->clock_enabled) {
        return;
    }
    s->IntrStatus |= PCSTimeout;
    rtl8139_update_irq(s);
    rtl8139_set_next_tctr_time(s);
}

// ---------------------------------------------------------------------------
// Reset

void rtl8139_reset_phy(RTL8139State *s)
{
    s->BasicModeStatus = 0x7829;
    // The link bit comes from the network backend, so a PHY reset does not lose the current link
    // state.
    if (!yavo_get_queue(s->nic)->link_down) {
        s->BasicModeStatus |= 0x0004;
    }
    s->NWayAdvert = 0x05e1;
    s->NWayLPAR = 0x05e1;
    s->NWayExpansion = 0x0001;
    s->CSCR = 0x0340;
}

// Shared by system reset, the ChipCmd reset bit and the Cfg9346 reset mode. It needs s->nic to
// exist, since it reads the link state and refreshes the NIC info string.
void rtl8139_reset(DeviceState *d)
{
    RTL8139State *s = RTL8139(d);
    // Puts back the configured address, undoing anything the driver wrote to the MAC registers.
    memcpy(s->phys, s->conf.macaddr.a, 6);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->phys);
    s->IntrStatus = 0;
    s->IntrMask = 0;
    // Status and mask are both zero here, so this lowers the line.
    rtl8139_update_irq(s);
    for (int i = 0; i < 4; ++i) {
        // All four descriptors start out owned by the driver, so nothing is sent until a TxStatus
        // write clears the bit.
        s->TxStatus[i] = TxHostOwns;
    }
    s->currTxDesc = 0;
    s->currCPlusRxDesc = 0;
    s->currCPlusTxDesc = 0;
    s->RxRingAddrLO = 0;
    s->RxRingAddrHI = 0;
    s->RxBuf = 0;
    s->RxBufferSize = 8192;
    s->RxBufPtr = 0;
    s->RxBufAddr = 0;
    s->TxConfig = 0x74800000;  // RTL8139C+
    s->clock_enabled = 1;
    s->bChipCmdState = CmdReset;
    s->Config0 = 0;
    s->Config1 = 0x0c;
    s->Config3 = 0x01;
    s->Config5 = 0;
    s->CpCmd = 0;
    s->cplus_enabled = 0;
    s->BasicModeCtrl = 0x1000;
    rtl8139_reset_phy(s);
    s->TCTR = 0;
    s->TimerInt = 0;
    s->TCTR_base = 0;
    // TimerInt is zero by now, so this call cancels any pending deadline after bringing the base
    // up to the present period.
    rtl8139_set_next_tctr_time(s);
    memset(&s->tally_counters, 0, sizeof(s->tally_counters));
}

void rtl8139_reset_hold(Object *obj, ResetType) { rtl8139_reset(DEVICE(obj)); }

// ---------------------------------------------------------------------------
// Receive

bool rtl8139_can_receive(NetClientState *nc)
{
    RTL8139State *s = (RTL8139State *)yavo_get_nic_opaque(nc);
    // A stopped receiver answers true because rtl8139_receive itself turns the frame down with -1.
    if (!s->clock_enabled || !receiver_enabled(s)) {
        return true;
    }
    if (cp_receiver_enabled(s) && (s->RxRingAddrLO || s->RxRingAddrHI)) {
        return true;
    }
    // Free bytes in the ring, where 0 stands for an empty ring rather than a full one. With size
    // 8192, RxBufPtr 0 and RxBufAddr 7000 this gives 1192, too little for a 1514-byte Ethernet
    // frame.
    uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
    // If the driver has unmasked RxOverflow, frames are let through even when space is short, so
    // that rtl8139_receive can report the overflow.
    return avail == 0 || avail >= 1514 || (s->IntrMask & RxOverflow);
}

// Appends to the classic ring and advances RxBufAddr, splitting the data at the end of the ring.
// The caller must have checked for space, as RxBufPtr is not looked at here.
void rtl8139_write_buffer(RTL8139State *s, const void *buf, int size)
{
    PCIDevice *d = &s->parent_obj;
    if (s->RxBufAddr + size > s->RxBufferSize) {
        int wrapped = (int)((s->RxBufAddr + size) % s->RxBufferSize);
        // With RxWrap set and a ring below 64 KiB the data runs on past the end in one piece.
        // RxBufAddr may then exceed RxBufferSize until rtl8139_receive reduces it after the CRC.
        if (wrapped && !(s->RxBufferSize < 65536 && (s->RxConfig & RxWrap))) {
            // With a ring of 8192, RxBufAddr 8000 and 500 bytes, wrapped is 308: 192 bytes go to
            // the end and 308 to the start. If the previous write ended exactly at 8192, a 4-byte
            // write has wrapped 4 and the end part is skipped.
            if (size > wrapped) {
                nic_dma_write(d, (uint64_t)s->RxBuf + s->RxBufAddr, buf, size - wrapped);
            }
            s->RxBufAddr = 0;
            nic_dma_write(d, s->RxBuf, (const uint8_t *)buf + (size - wrapped), wrapped);
            s->RxBufAddr = (uint32_t)wrapped;
            return;
        }
    }
    nic_dma_write(d, (uint64_t)s->RxBuf + s->RxBufAddr, buf, size);
    s->RxBufAddr += size;
}

// Overflow in C+ mode, when the current descriptor is not owned by the card or is too small for
// the frame. The frame is dropped and the descriptor index stays put.
void rx_overflow(RTL8139State *s)
{
    s->IntrStatus |= RxOverflow;
    ++s->RxMissed;
    s->tally_counters.RxERR++;
    s->tally_counters.MissPkt++;
    rtl8139_update_irq(s);
}

// Filters a frame, then stores it in C+ or classic form. Returning size means the frame was
// consumed, including when it was filtered out; -1 means the receiver is off; 0 means the classic
// ring has no room now.
ssize_t rtl8139_receive(NetClientState *nc, const uint8_t *buf, size_t size_)
{
    RTL8139State *s = (RTL8139State *)yavo_get_nic_opaque(nc);
    PCIDevice *d = &s->parent_obj;
    int size = (int)size_;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint32_t packet_header = 0;

    if (!s->clock_enabled || !receiver_enabled(s)) {
        return -1;
    }
    if (size < 6) {
        return size;  // no destination to filter on
    }
    // With AcceptAllPhys set the whole filter is skipped, so no broadcast, multicast or physical
    // bit is recorded for the frame.
    if (!(s->RxConfig & AcceptAllPhys)) {
        if (!memcmp(buf, broadcast, 6)) {
            if (!(s->RxConfig & AcceptBroadcast)) {
                s->tally_counters.RxERR++;
                return size;
            }
            packet_header |= RxBroadcast;
            // The address counters go up as soon as the filter passes, before it is known whether
            // the frame fits.
            s->tally_counters.RxOkBrd++;
        } else if (buf[0] & 0x01) {
            if (!(s->RxConfig & AcceptMulticast)) {
                s->tally_counters.RxERR++;
                return size;
            }
            // The top six CRC bits choose one of 64 filter bits. Index 43 is byte 5, bit 3 of
            // mult.
            int mcast_idx = (int)(net_crc32(buf, 6) >> 26);
            if (!(s->mult[mcast_idx >> 3] & (1 << (mcast_idx & 7)))) {
                s->tally_counters.RxERR++;
                return size;
            }
            packet_header |= RxMulticast;
            s->tally_counters.RxOkMul++;
        } else if (!memcmp(s->phys, buf, 6)) {
            if (!(s->RxConfig & AcceptMyPhys)) {
                s->tally_counters.RxERR++;
                return size;
            }
            packet_header |= RxPhysical;
            s->tally_counters.RxOkPhy++;
        } else {
            s->tally_counters.RxERR++;
            return size;
        }
    }

    if (cp_receiver_enabled(s)) {
        if (!s->RxRingAddrLO && !s->RxRingAddrHI) {
            return size;
        }
        uint64_t cplus_rx_ring_desc = ((uint64_t)s->RxRingAddrHI << 32) | s->RxRingAddrLO;
        // Each descriptor takes 16 bytes: two control words, then the low and high halves of the
        // buffer address.
        uint64_t desc_addr = cplus_rx_ring_desc + 16ull * s->currCPlusRxDesc;
        uint8_t desc[16];
        nic_dma_read(d, desc_addr, desc, sizeof(desc));
        uint32_t rxdw0 = ldl_le(desc), rxdw1 = ldl_le(desc + 4);
        uint64_t rx_addr = ldl_le(desc + 8) | (uint64_t)ldl_le(desc + 12) << 32;
        // The top bit marks a descriptor the card may fill; when it is clear the driver has not
        // supplied a buffer yet.
        if (!(rxdw0 & 0x80000000u)) {
            rx_overflow(s);
            return size;
        }
        uint32_t rx_space = rxdw0 & 0x1fff;
        const uint8_t *dot1q = nullptr;
        if ((s->CpCmd & CPlusRxVLAN) && size >= 18 && net_be16(buf + 12) == ETH_P_VLAN) {
            dot1q = buf + 12;
            // Removing the 4-byte tag and adding the 4-byte CRC cancel out, so a tagged frame
            // needs exactly size bytes.
            if (size > (int)rx_space) {
                rx_overflow(s);
                return size;
            }
        } else if (size + 4 > (int)rx_space) {
            rx_overflow(s);
            return size;
        }
        int stored;
        if (dot1q) {
            // The tag goes to the low 16 bits with the first byte on the wire lowest, and bit 16
            // marks it as present. Tag bytes 0x00 0x64 are stored as 0x6400.
            rxdw1 = (rxdw1 & ~0x1ffffu) | 0x10000u | dot1q[2] | (uint32_t)dot1q[3] << 8;
            nic_dma_write(d, rx_addr, buf, 12);
            // Skips the four tag bytes at offset 12. A 64-byte tagged frame is stored as 12 plus
            // 48 bytes, and its CRC follows at offset 60.
            nic_dma_write(d, rx_addr + 12, buf + 16, size - 16);
            stored = size - 4;
        } else {
            rxdw1 &= ~0x10000u;
            nic_dma_write(d, rx_addr, buf, size);
            stored = size;
        }
        uint8_t crc[4];
        stl_le(crc, (uint32_t)crc32(0, buf, size));
        nic_dma_write(d, rx_addr + stored, crc, 4);
        rxdw0 &= ~0x80000000u;
        // A frame always fits in one descriptor here, so it is marked as both first and last
        // segment.
        rxdw0 |= 0x20000000u | 0x10000000u;
        if (packet_header & RxBroadcast) rxdw0 |= 1u << 24;
        if (packet_header & RxMulticast) rxdw0 |= 1u << 26;
        if (packet_header & RxPhysical) rxdw0 |= 1u << 25;
        // The low 13 bits held the buffer space on the way in and now return the stored length
        // with the CRC.
        rxdw0 &= ~0x1fffu;
        rxdw0 |= (uint32_t)(stored + 4) & 0x1fff;
        stl_le(desc, rxdw0);
        stl_le(desc + 4, rxdw1);
        // The descriptor goes back after the data and CRC, so a driver that sees the ownership bit
        // clear finds the frame complete. Only the two control words are rewritten; the buffer
        // address is left alone.
        nic_dma_write(d, desc_addr, desc, 8);
        s->tally_counters.RxOk++;
        // This bit marks the last descriptor in the ring. It was set by the driver and survives
        // the status update above.
        if (rxdw0 & 0x40000000u) {
            s->currCPlusRxDesc = 0;
        } else {
            ++s->currCPlusRxDesc;
        }
        s->IntrStatus |= RxOK;
    } else {
        uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
        // Needs the frame, a 4-byte header and a 4-byte CRC, rounded up to four: 61 bytes take 72.
        // An exact fit is refused too, because RxBufAddr would then equal RxBufPtr and the full
        // ring would look empty.
        if (avail != 0 && (uint32_t)((size + 8 + 3) & ~3) >= avail) {
            s->IntrStatus |= RxOverflow;
            ++s->RxMissed;
            rtl8139_update_irq(s);
            // Unlike a C+ overflow this does not report the frame as consumed. The RxBufPtr write
            // flushes the queue once the driver has freed space.
            return 0;
        }
        packet_header |= RxStatusOK;
        // The length includes the CRC. A 60-byte frame to the station address gets the header
        // 0x00404001: 64 in the upper half, RxPhysical and RxStatusOK below.
        packet_header |= (uint32_t)(size + 4) << 16;
        uint8_t hdr[4];
        stl_le(hdr, packet_header);
        rtl8139_write_buffer(s, hdr, 4);
        rtl8139_write_buffer(s, buf, size);
        uint8_t crc[4];
        stl_le(crc, (uint32_t)crc32(0, buf, size));
        rtl8139_write_buffer(s, crc, 4);
        // Each frame header starts on a 4-byte boundary, and the modulo also brings the position
        // back inside the ring after an unsplit RxWrap write.
        s->RxBufAddr = ((s->RxBufAddr + 3) & ~3u) % s->RxBufferSize;
        s->IntrStatus |= RxOK;
    }
    rtl8139_update_irq(s);
    return size;
}

// ---------------------------------------------------------------------------
// Transmit

void rtl8139_transfer_frame(RTL8139State *s, uint8_t *buf, int size, bool do_vlan, uint16_t vlan_tci)
{
    if (!size) {
        return;
    }
    NetClientState *nc = yavo_get_queue(s->nic);
    std::vector<uint8_t> tagged;
    // The tag goes between the two MAC addresses and the type field, so the frame is rebuilt four
    // bytes longer. tagged is declared outside this block because buf points into it until the
    // frame is sent.
    if (do_vlan && size >= 12) {
        tagged.resize((size_t)size + 4);
        memcpy(tagged.data(), buf, 12);
        net_stw_be(tagged.data() + 12, ETH_P_VLAN);
        net_stw_be(tagged.data() + 14, vlan_tci);
        memcpy(tagged.data() + 16, buf + 12, (size_t)size - 12);
        buf = tagged.data();
        size += 4;
    }
    if ((s->TxConfig & 0x00060000) == 0x00060000) {  // loopback
        // Loopback hands the frame to the card's own queue instead of the network, so the receive
        // filter and ring rules apply to it.
        yavo_receive_packet(nc, buf, size);
    } else {
        yavo_send_packet(nc, buf, size);
    }
}

// Sends one classic descriptor and returns false if the transmitter is off or the descriptor
// belongs to the driver. The 13-bit length is at most 8191, which fits the 8192-byte local buffer.
bool rtl8139_transmit_one(RTL8139State *s, int descriptor)
{
    if (!transmitter_enabled(s) || (s->TxStatus[descriptor] & TxHostOwns)) {
        return false;
    }
    uint8_t txbuffer[0x2000];
    int txsize = s->TxStatus[descriptor] & 0x1fff;
    nic_dma_read(&s->parent_obj, s->TxAddr[descriptor], txbuffer, txsize);
    s->TxStatus[descriptor] |= TxHostOwns;
    s->TxStatus[descriptor] |= TxStatOK;
    rtl8139_transfer_frame(s, txbuffer, txsize, false, 0);
    s->IntrStatus |= TxOK;
    rtl8139_update_irq(s);
    return true;
}

// Looks only at the descriptor whose turn it is. If the driver starts descriptor 2 while
// descriptor 1 is next and still driver owned, nothing is sent.
void rtl8139_transmit(RTL8139State *s)
{
    int descriptor = (int)(s->currTxDesc & 3);
    if (rtl8139_transmit_one(s, descriptor)) {
        // Advances only after a frame was sent; after descriptor 3 the turn goes back to 0.
        ++s->currTxDesc;
        s->currTxDesc %= 4;
    }
}

// Checksums and large send over an IPv4 frame of the C+ assembly buffer.
// Returns true when the frame went out here (segmented).
bool cplus_offload(RTL8139State *s, uint8_t *saved_buffer, int saved_size, uint32_t txdw0, bool do_vlan,
                   uint16_t vlan_tci)
{
    // Every length read from the headers is checked against the bytes really gathered before it is
    // used. A frame that fails any check is returned as not sent, and the caller transmits it as
    // it stands.
    if (saved_size < ETH_HLEN + 20 || net_be16(saved_buffer + 12) != ETH_P_IP) {
        return false;
    }
    uint8_t *ip = saved_buffer + ETH_HLEN;
    int eth_payload_len = saved_size - ETH_HLEN;
    if ((ip[0] >> 4) != 4) {
        return false;
    }
    int hlen = (ip[0] & 0xf) * 4;
    if (hlen < 20 || hlen > eth_payload_len) {
        return false;
    }
    int ip_data_len = net_be16(ip + 2);
    // The IP total length may be shorter than the Ethernet payload, as with padding on short
    // frames, but not longer.
    if (ip_data_len < hlen || ip_data_len > eth_payload_len) {
        return false;
    }
    ip_data_len -= hlen;
    uint8_t ip_protocol = ip[9];
    uint8_t *l4 = ip + hlen;

    auto l4_checksum = [&](uint8_t *l4hdr, int l4len, uint8_t proto, int csum_off) {
        // Pseudo-header built in the 12 bytes before the L4 header.
        uint8_t saved_ip_header[12];
        // The 12 bytes before the L4 header belong to the IP header, which is at least 20 bytes
        // long, so there is room. They are saved first and put back after the sum.
        uint8_t *ph = l4hdr - 12;
        memcpy(saved_ip_header, ph, 12);
        uint8_t src_dst[8];
        // The addresses are copied out first because, with a 20-byte IP header, the pseudo-header
        // overlaps the place they are read from.
        memcpy(src_dst, ip + 12, 8);
        memcpy(ph, src_dst, 8);
        ph[8] = 0;
        ph[9] = proto;
        net_stw_be(ph + 10, (uint16_t)l4len);
        // The checksum field must be zero while the sum is taken, otherwise the old value would be
        // counted in.
        l4hdr[csum_off] = l4hdr[csum_off + 1] = 0;
        uint16_t sum = net_checksum_finish(net_checksum_add(l4len + 12, ph));
        memcpy(ph, saved_ip_header, 12);
        net_stw_be(l4hdr + csum_off, sum);
    };

    // Must be tested before the checksum flags, because the segment size uses bits 16 to 26 and so
    // overlaps them. Every path in this block returns, so those bits are never taken as flags for
    // a large send.
    if (txdw0 & (1u << 27)) {  // large send
        int large_send_mss = (int)((txdw0 >> 16) & 0x7ff);
        if (ip_protocol != IP_PROTO_TCP || ip_data_len < 20 || large_send_mss == 0) {
            return false;
        }
        int tcp_hlen = (l4[12] >> 4) * 4;
        if (tcp_hlen < 20 || tcp_hlen > ip_data_len) {
            return false;
        }
        int tcp_data_len = ip_data_len - tcp_hlen;
        int tcp_chunk_size = large_send_mss;
        int frame_len = ETH_HLEN + hlen + tcp_hlen;
        // One buffer serves all segments: the headers are copied once, and each pass rewrites only
        // the fields that differ.
        std::vector<uint8_t> frame(frame_len + tcp_chunk_size);
        memcpy(frame.data(), saved_buffer, frame_len);
        uint16_t ident = net_be16(ip + 4);
        uint32_t seq = net_be32(l4 + 4);
        uint8_t *fip = frame.data() + ETH_HLEN;
        uint8_t *ftcp = fip + hlen;
        int index = 0;
        // With 3000 data bytes and a segment size of 1460 this sends 1460, 1460 and 80 bytes, at
        // sequence offsets 0, 1460 and 2920 and with IP identifiers rising by one.
        for (int tcp_send_offset = 0; tcp_send_offset < tcp_data_len; tcp_send_offset += tcp_chunk_size, index++) {
            int chunk = tcp_data_len - tcp_send_offset;
            if (chunk > tcp_chunk_size) chunk = tcp_chunk_size;
            bool last = tcp_send_offset + chunk >= tcp_data_len;
            memcpy(ftcp + tcp_hlen, l4 + tcp_hlen + tcp_send_offset, chunk);
            ftcp[13] = last ? l4[13] : (uint8_t)(l4[13] & ~0x09);  // FIN, PSH on the last piece only
            net_stl_be(ftcp + 4, seq + (uint32_t)tcp_send_offset);
            net_stw_be(fip + 2, (uint16_t)(hlen + tcp_hlen + chunk));
            net_stw_be(fip + 4, (uint16_t)(ident + index));
            l4_checksum(ftcp, tcp_hlen + chunk, IP_PROTO_TCP, 16);
            // Length and identifier have changed for this segment, so the IP header checksum must
            // be computed after both are set.
            eth_fix_ip4_checksum(fip, hlen);
            rtl8139_transfer_frame(s, frame.data(), ETH_HLEN + hlen + tcp_hlen + chunk, do_vlan, vlan_tci);
        }
        return true;
    }
    if (txdw0 & (1u << 18)) {
        eth_fix_ip4_checksum(ip, hlen);
    }
    // Both flags are tied to the protocol found in the IP header, and the length check makes sure
    // that the checksum field lies inside the packet.
    if ((txdw0 & (1u << 16)) && ip_protocol == IP_PROTO_TCP && ip_data_len >= 20) {
        l4_checksum(l4, ip_data_len, IP_PROTO_TCP, 16);
    } else if ((txdw0 & (1u << 17)) && ip_protocol == IP_PROTO_UDP && ip_data_len >= 8) {
        l4_checksum(l4, ip_data_len, IP_PROTO_UDP, 6);
    }
    return false;
}

// Handles one C+ descriptor: adds its data to the assembly buffer, returns the descriptor to the
// driver and, on the last segment, sends the frame. False means the transmitter is off or the card
// does not own the next descriptor.
bool rtl8139_cplus_transmit_one(RTL8139State *s)
{
    PCIDevice *d = &s->parent_obj;
    if (!transmitter_enabled(s) || !cp_transmitter_enabled(s)) {
        return false;
    }
    uint64_t ring = ((uint64_t)s->TxAddr[1] << 32) | s->TxAddr[0];
    uint64_t desc_addr = ring + 16ull * s->currCPlusTxDesc;
    uint8_t desc[16];
    nic_dma_read(d, desc_addr, desc, sizeof(desc));
    uint32_t txdw0 = ldl_le(desc), txdw1 = ldl_le(desc + 4);
    uint64_t tx_addr = ldl_le(desc + 8) | (uint64_t)ldl_le(desc + 12) << 32;
    if (!(txdw0 & 0x80000000u)) {
        return false;
    }
    uint32_t txsize = txdw0 & 0xffff;
    // Starting over here drops whatever an unfinished earlier frame left in the buffer.
    if (txdw0 & 0x20000000u) {  // first segment
        s->cplus_txbuffer_offset = 0;
    }
    if (!s->cplus_txbuffer) {
        s->cplus_txbuffer_len = kCplusTxBuf;
        s->cplus_txbuffer = (uint8_t *)g_malloc(s->cplus_txbuffer_len);
        s->cplus_txbuffer_offset = 0;
    }
    // Data that would pass the 64 KiB limit is cut off. With 60000 bytes gathered, a segment of
    // 10000 adds just 5536, and further ones add nothing.
    if (s->cplus_txbuffer_offset + txsize >= s->cplus_txbuffer_len) {
        txsize = s->cplus_txbuffer_len - s->cplus_txbuffer_offset;
    }
    nic_dma_read(d, tx_addr, s->cplus_txbuffer + s->cplus_txbuffer_offset, txsize);
    s->cplus_txbuffer_offset += txsize;

    // The ring restarts at the driver's end mark, or after 64 descriptors if there is no mark.
    if (txdw0 & 0x40000000u) {
        s->currCPlusTxDesc = 0;
    } else if (++s->currCPlusTxDesc >= 64) {
        s->currCPlusTxDesc = 0;
    }
    uint32_t done = txdw0 & 0x7d0fffffu;  // completion: owner and status bits cleared
    stl_le(desc, done);
    // Only the first control word is written back, after the data has been read, since the driver
    // may reuse the buffer once ownership is cleared.
    nic_dma_write(d, desc_addr, desc, 4);

    if (txdw0 & 0x10000000u) {  // last segment
        bool do_vlan = txdw1 & (1u << 17);
        uint16_t vlan_tci = (uint16_t)(txdw1 & 0xffff);
        uint8_t *saved_buffer = s->cplus_txbuffer;
        int saved_size = (int)s->cplus_txbuffer_offset;
        // The buffer is detached from the device state before sending, so the state holds no
        // pointer to memory that is freed below. The next frame allocates a new one.
        s->cplus_txbuffer = nullptr;
        s->cplus_txbuffer_offset = 0;
        s->cplus_txbuffer_len = 0;
        bool sent = false;
        if (txdw0 & ((1u << 16) | (1u << 17) | (1u << 18) | (1u << 27))) {
            sent = cplus_offload(s, saved_buffer, saved_size, txdw0, do_vlan, vlan_tci);
        }
        s->tally_counters.TxOk++;
        // A large send has already put its segments out; otherwise the frame goes out whole, with
        // any checksums filled in place.
        if (!sent) {
            rtl8139_transfer_frame(s, saved_buffer, saved_size, do_vlan, vlan_tci);
        }
        g_free(saved_buffer);
    }
    return true;
}

void rtl8139_cplus_transmit(RTL8139State *s)
{
    int txcount = 0;
    // The limit bounds the work of a single TxPoll write even if descriptors keep being handed
    // back to the card while the ring is walked.
    while (txcount < 64 && rtl8139_cplus_transmit_one(s)) {
        ++txcount;
    }
    // One interrupt covers the whole batch, and none is raised when no descriptor was ready.
    if (txcount) {
        s->IntrStatus |= TxOK;
        rtl8139_update_irq(s);
    }
}

// Writes a 64-byte little-endian block in the order the card defines. Fields are stored one by
// one, so padding in TallyCounters cannot reach the guest.
void rtl8139_tally_counters_dump(RTL8139State *s, uint64_t addr)
{
    const TallyCounters *t = &s->tally_counters;
    uint8_t b[64];
    stq_le(b + 0, t->TxOk);
    stq_le(b + 8, t->RxOk);
    stq_le(b + 16, t->TxERR);
    stl_le(b + 24, t->RxERR);
    stw_le(b + 28, t->MissPkt);
    stw_le(b + 30, t->FAE);
    stl_le(b + 32, t->Tx1Col);
    stl_le(b + 36, t->TxMCol);
    stq_le(b + 40, t->RxOkPhy);
    stq_le(b + 48, t->RxOkBrd);
    stl_le(b + 56, t->RxOkMul);
    stw_le(b + 60, t->TxAbt);
    stw_le(b + 62, t->TxUndrn);
    nic_dma_write(&s->parent_obj, addr, b, sizeof(b));
}

// ---------------------------------------------------------------------------
// Registers

void rtl8139_io_writeb(RTL8139State *s, uint32_t addr, uint32_t val);

// Two meanings for the same registers: in C+ mode a dump address with a command bit, otherwise a
// descriptor status whose write may start a transmission.
void rtl8139_TxStatus_write(RTL8139State *s, uint32_t txRegOffset, uint32_t val)
{
    int descriptor = (int)(txRegOffset / 4);
    if (s->cplus_enabled) {
        s->TxStatus[descriptor] = val;
        if (descriptor == 0 && (val & 0x8)) {
            // The high half comes from TxStatus[1], so the driver must write that register before
            // setting the command bit in TxStatus[0]. The low six bits are not part of the
            // address, which is therefore 64-byte aligned.
            uint64_t tc_addr = ((uint64_t)s->TxStatus[1] << 32) | (s->TxStatus[0] & ~0x3fu);
            rtl8139_tally_counters_dump(s, tc_addr);
            // Clearing the command bit tells a polling driver that the dump is complete.
            s->TxStatus[0] &= ~0x8u;
        }
        return;
    }
    // Finished-state bits such as TxStatOK are dropped, and TxHostOwns is taken from the written
    // value. Writing 0x3c therefore hands over a 60-byte frame.
    s->TxStatus[descriptor] = (val & 0x003f3fff) | (s->TxStatus[descriptor] & 0x00c00000);
    rtl8139_transmit(s);
}

// Gathers four status bits from each of the four descriptors into one word. Descriptor 1 finished
// and driver owned gives bits 13 and 1, or 0x2002.
uint16_t rtl8139_TSAD_read(RTL8139State *s)
{
    uint16_t ret = 0;
    for (int n = 0; n < 4; n++) {
        uint32_t st = s->TxStatus[n];
        if (st & TxStatOK) ret |= (uint16_t)(1 << (12 + n));
        if (st & TxUnderrun) ret |= (uint16_t)(1 << (8 + n));
        if (st & TxAborted) ret |= (uint16_t)(1 << (4 + n));
        if (st & TxHostOwns) ret |= (uint16_t)(1 << n);
    }
    return ret;
}

void rtl8139_BasicModeCtrl_write(RTL8139State *s, uint32_t val)
{
    val &= 0xffff;
    uint32_t mask = 0x0200;  // only restart auto-negotiation is writable
    if (val & 0x8000) {
        rtl8139_reset_phy(s);
    }
    // The reset bit is acted on above but not stored, so it reads back as zero at once.
    val = (val & mask) | (s->BasicModeCtrl & ~mask);
    s->BasicModeCtrl = (uint16_t)val;
}

void rtl8139_ChipCmd_write(RTL8139State *s, uint32_t val)
{
    val &= 0xff;
    // Reset comes first, so one write that combines it with the enable bits leaves the card reset
    // and enabled.
    if (val & CmdReset) {
        rtl8139_reset(DEVICE(s));
    }
    // Every write with an enable bit set restarts that C+ ring at descriptor 0, even if the
    // direction was already running.
    if (val & CmdRxEnb) {
        s->currCPlusRxDesc = 0;
    }
    if (val & CmdTxEnb) {
        s->currCPlusTxDesc = 0;
    }
    // Only the two enable bits come from the written value. The reset bit that rtl8139_reset
    // stored is dropped, so the driver sees the reset as finished.
    s->bChipCmdState = (uint8_t)((val & 0x0c) | (s->bChipCmdState & 0xe3 & ~CmdReset));
}

bool rtl8139_RxBufferEmpty(RTL8139State *s)
{
    uint32_t unread = (s->RxBufferSize + s->RxBufAddr - s->RxBufPtr) % s->RxBufferSize;
    return unread == 0;
}

// Byte-wide register writes, also used as the fallback for wider ones. Offsets without a case are
// ignored.
void rtl8139_io_writeb(RTL8139State *s, uint32_t addr, uint32_t val)
{
    addr &= 0xff;
    val &= 0xff;
    switch (addr) {
    case MAC0 ... MAC0 + 5:
        s->phys[addr - MAC0] = (uint8_t)val;
        // The info string is refreshed when the last address byte arrives, not on each of the six
        // writes.
        if (addr == MAC0 + 5) {
            yavo_format_nic_info_str(yavo_get_queue(s->nic), s->phys);
        }
        break;
    case MAC0 + 6 ... MAC0 + 7:
        break;
    case MAR0 ... MAR0 + 7:
        s->mult[addr - MAR0] = (uint8_t)val;
        break;
    case ChipCmd:
        rtl8139_ChipCmd_write(s, val);
        break;
    case Cfg9346:
        rtl8139_Cfg9346_write(s, val);
        break;
    case TxConfig:
        if (transmitter_enabled(s)) {
            uint32_t v = (s->TxConfig & ~0xffu) | val;
            // Only the masked bits are writable and only while the transmitter is enabled; the
            // chip identification in the upper bits stays as reset left it.
            s->TxConfig = (v & 0x030f07f0u) | (s->TxConfig & ~0x030f07f0u);
        }
        break;
    case RxConfig: {
        uint32_t v = (s->RxConfig & ~0xffu) | val;
        s->RxConfig = (v & 0x0f03ffbf) | (s->RxConfig & ~0x0f03ffbfu);
        // Bits 11 and 12 select 8, 16, 32 or 64 KiB. Both positions restart at zero because
        // offsets into the old ring could lie outside the new one.
        s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
        s->RxBufPtr = 0;
        s->RxBufAddr = 0;
        break;
    }
    case Config0:
        if (config_writable(s)) s->Config0 = (uint8_t)((val & 0x07) | (s->Config0 & ~0x07));
        break;
    case Config1:
        if (config_writable(s)) s->Config1 = (uint8_t)((val & 0xf3) | (s->Config1 & ~0xf3));
        break;
    case Config3:
        if (config_writable(s)) s->Config3 = (uint8_t)((val & 0x70) | (s->Config3 & ~0x70));
        break;
    case Config4:
        if (config_writable(s)) s->Config4 = (uint8_t)((val & 0xf5) | (s->Config4 & ~0xf5));
        break;
    case Config5:
        s->Config5 = (uint8_t)((val & 0x7f) | (s->Config5 & ~0x7f));
        break;
    case MediaStatus:
        break;
    case HltClk:
        if (val == 'R') {
            s->clock_enabled = 1;
        } else if (val == 'H') {
            s->clock_enabled = 0;
        }
        break;
    case TxThresh:
        s->TxThresh = (uint8_t)val;
        break;
    case TxPoll:
        // Only bit 6 starts the C+ ring walk.
        if (val & (1 << 6)) {
            rtl8139_cplus_transmit(s);
        }
        break;
    default:
        break;
    }
}

void rtl8139_io_writew(RTL8139State *s, uint32_t addr, uint32_t val)
{
    addr &= 0xfe;
    val &= 0xffff;
    switch (addr) {
    case IntrMask:
        // Bits 0x1e00 cannot be changed by the driver, here or in IntrStatus.
        s->IntrMask = (uint16_t)((val & ~0x1e00u) | (s->IntrMask & 0x1e00));
        rtl8139_update_irq(s);
        break;
    case IntrStatus: {
        // Writing a one clears that status bit and writing a zero leaves it alone, so the driver
        // can acknowledge just the events it has read.
        uint16_t newStatus = (uint16_t)(s->IntrStatus & ~val);
        newStatus = (uint16_t)((newStatus & ~0x1e00) | (s->IntrStatus & 0x1e00));
        // The line is dropped first and raised again below if something is still pending, which
        // gives a new edge for the remaining events.
        pci_set_irq(&s->parent_obj, 0);
        s->IntrStatus = newStatus;
        rtl8139_set_next_tctr_time(s);
        rtl8139_update_irq(s);
        break;
    }
    case MultiIntr:
        s->MultiIntr = (uint16_t)(val & 0x0fff);
        break;
    case RxBufPtr:
        // The driver writes a value 16 below its real read position, and the word read subtracts
        // 16 again. Writing 0xfff0 gives position 0.
        s->RxBufPtr = (val + 0x10) % s->RxBufferSize;
        // Reading frees ring space, so frames held back by rtl8139_can_receive or a 0 from
        // rtl8139_receive get another try.
        yavo_flush_queued_packets(yavo_get_queue(s->nic));
        break;
    case RxBufAddr:
    case NWayLPAR:
    case IntrMitigate:
    case CSCR:
        break;
    case BasicModeCtrl:
        rtl8139_BasicModeCtrl_write(s, val);
        break;
    case BasicModeStatus:
        s->BasicModeStatus = (uint16_t)((val & 0xc0) | (s->BasicModeStatus & ~0xc0));
        break;
    case NWayAdvert:
        s->NWayAdvert = (uint16_t)val;
        break;
    case NWayExpansion:
        s->NWayExpansion = (uint16_t)val;
        break;
    case CpCmd:
        // Any write here, whatever the value, moves the TxStatus registers to their C+ meaning
        // until the next reset.
        s->cplus_enabled = 1;
        s->CpCmd = (uint16_t)((val & 0x7b) | (s->CpCmd & ~0x7b));
        break;
    default:
        // Words without a case are split into bytes, low byte at the lower offset, which is how
        // the MAC, multicast and Config registers are reached.
        rtl8139_io_writeb(s, addr, val & 0xff);
        rtl8139_io_writeb(s, addr + 1, (val >> 8) & 0xff);
        break;
    }
}

void rtl8139_io_writel(RTL8139State *s, uint32_t addr, uint32_t val)
{
    addr &= 0xfc;
    switch (addr) {
    case RxMissed:
        // Any long write clears the count; the value written does not matter.
        s->RxMissed = 0;
        break;
    case TxConfig:
        if (transmitter_enabled(s)) {
            s->TxConfig = (val & 0x030f07f0u) | (s->TxConfig & ~0x030f07f0u);
        }
        break;
    case RxConfig:
        s->RxConfig = (val & 0x0f03ffbf) | (s->RxConfig & ~0x0f03ffbfu);
        s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
        s->RxBufPtr = 0;
        s->RxBufAddr = 0;
        break;
    case TxStatus0 ... TxStatus0 + 12:
        rtl8139_TxStatus_write(s, addr - TxStatus0, val);
        break;
    case TxAddr0 ... TxAddr0 + 12:
        s->TxAddr[(addr - TxAddr0) / 4] = val;
        break;
    case RxBuf:
        s->RxBuf = val;
        break;
    case RxRingAddrLO:
        s->RxRingAddrLO = val;
        break;
    case RxRingAddrHI:
        s->RxRingAddrHI = val;
        break;
    case Timer:
        // The counter restarts at zero whatever value is written, and the deadline has to follow
        // the new base.
        s->TCTR_base = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        rtl8139_set_next_tctr_time(s);
        break;
    // In this model offset 0x54 holds the timer compare value, kept in TimerInt, where zero turns
    // the timer interrupt off.
    case FlashReg:
        if (s->TimerInt != val) {
            s->TimerInt = val;
            rtl8139_set_next_tctr_time(s);
        }
        break;
    default:
        rtl8139_io_writeb(s, addr, val & 0xff);
        rtl8139_io_writeb(s, addr + 1, (val >> 8) & 0xff);
        rtl8139_io_writeb(s, addr + 2, (val >> 16) & 0xff);
        rtl8139_io_writeb(s, addr + 3, (val >> 24) & 0xff);
        break;
    }
}

uint32_t rtl8139_io_readb(RTL8139State *s, uint32_t addr)
{
    addr &= 0xff;
    switch (addr) {
    case MAC0 ... MAC0 + 5:
        return s->phys[addr - MAC0];
    case MAR0 ... MAR0 + 7:
        return s->mult[addr - MAR0];
    case TxStatus0 ... TxStatus0 + 15:
        // Picks one byte out of the 32-bit status word: offset 0x16 reads bits 16 to 23 of
        // TxStatus[1].
        return (s->TxStatus[(addr - TxStatus0) / 4] >> (8 * (addr & 3))) & 0xff;
    case ChipCmd:
        return s->bChipCmdState | (rtl8139_RxBufferEmpty(s) ? RxBufEmpty : 0);
    case Cfg9346:
        return rtl8139_Cfg9346_read(s);
    case Config0:
        return s->Config0;
    case Config1:
        return s->Config1;
    case Config3:
        return s->Config3;
    case Config4:
        return s->Config4;
    case Config5:
        return s->Config5;
    case MediaStatus:
        return 0xd0 | (yavo_get_queue(s->nic)->link_down ? 0x04 : 0);
    case HltClk:
        return s->clock_enabled;
    case PCIRevisionID:
        return 0x20;
    case TxThresh:
        return s->TxThresh;
    case TxConfig + 3:
        return s->TxConfig >> 24;
    default:
        return 0;
    }
}

uint32_t rtl8139_io_readw(RTL8139State *s, uint32_t addr)
{
    addr &= 0xff;
    switch (addr) {
    case TxAddr0 ... TxAddr0 + 15:
        // Word reads may address either half: (addr & 2) is 0 or 2, which gives a shift of 0 or
        // 16. Odd offsets return 0.
        return (addr & 1) ? 0 : (s->TxAddr[(addr - TxAddr0) / 4] >> (8 * (addr & 2))) & 0xffff;
    case IntrMask:
        return s->IntrMask;
    case IntrStatus:
        return s->IntrStatus;
    case MultiIntr:
        return s->MultiIntr;
    case RxBufPtr:
        // Undoes the offset of 16 added on write; position 0 reads back as 0xfff0.
        return (s->RxBufPtr - 0x10) & 0xffff;
    case RxBufAddr:
        return s->RxBufAddr & 0xffff;
    case BasicModeCtrl:
        return s->BasicModeCtrl;
    case BasicModeStatus:
        return s->BasicModeStatus;
    case NWayAdvert:
        return s->NWayAdvert;
    case NWayLPAR:
        return s->NWayLPAR;
    case NWayExpansion:
        return s->NWayExpansion;
    case CpCmd:
        return s->CpCmd;
    case IntrMitigate:
        return 0;
    case TxSummary:
        return rtl8139_TSAD_read(s);
    case CSCR:
        return s->CSCR;
    default:
        // Put together from two byte reads, so registers with only a byte handler can still be
        // read as words.
        return rtl8139_io_readb(s, addr) | rtl8139_io_readb(s, addr + 1) << 8;
    }
}

uint32_t rtl8139_io_readl(RTL8139State *s, uint32_t addr)
{
    addr &= 0xff;
    switch (addr) {
    case RxMissed:
        return s->RxMissed;
    case TxConfig:
        return s->TxConfig;
    case RxConfig:
        return s->RxConfig;
    case TxStatus0 ... TxStatus0 + 15:
        return (addr & 3) ? 0 : s->TxStatus[(addr - TxStatus0) / 4];
    case TxAddr0 ... TxAddr0 + 15:
        return (addr & 3) ? 0 : s->TxAddr[(addr - TxAddr0) / 4];
    case RxBuf:
        return s->RxBuf;
    case RxRingAddrLO:
        return s->RxRingAddrLO;
    case RxRingAddrHI:
        return s->RxRingAddrHI;
    case Timer:
        // Computed from the clock at each read, so no periodic work is needed; the cast to 32 bits
        // gives the wrap.
        return (uint32_t)((yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - s->TCTR_base) / 30);
    case FlashReg:
        return s->TimerInt;
    default:
        return rtl8139_io_readb(s, addr) | rtl8139_io_readb(s, addr + 1) << 8 |
               rtl8139_io_readb(s, addr + 2) << 16 | rtl8139_io_readb(s, addr + 3) << 24;
    }
}

uint64_t rtl8139_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    RTL8139State *s = RTL8139(opaque);
    switch (size) {
    case 1: return rtl8139_io_readb(s, (uint32_t)addr);
    case 2: return rtl8139_io_readw(s, (uint32_t)addr);
    case 4: return rtl8139_io_readl(s, (uint32_t)addr);
    // An unexpected width reads as all ones for that many bytes; a size of 3 gives 0xffffff.
    default: return ~0ull >> (64 - 8 * size);
    }
}

void rtl8139_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    RTL8139State *s = RTL8139(opaque);
    switch (size) {
    case 1: rtl8139_io_writeb(s, (uint32_t)addr, (uint32_t)val); break;
    case 2: rtl8139_io_writew(s, (uint32_t)addr, (uint32_t)val); break;
    case 4: rtl8139_io_writel(s, (uint32_t)addr, (uint32_t)val); break;
    default: break;
    }
}

// Both BARs use these callbacks, so a register behaves the same through I/O ports and memory.
const MemoryRegionAccessOps rtl8139_io_ops = {
    .read = rtl8139_ioport_read,
    .write = rtl8139_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// ---------------------------------------------------------------------------
// Device

void rtl8139_set_link_status(NetClientState *nc)
{
    // The network layer calls this when the link goes up or down. It updates the link bit in
    // BasicModeStatus and raises LinkChg in both cases.
    RTL8139State *s = (RTL8139State *)yavo_get_nic_opaque(nc);
    if (nc->link_down) {
        s->BasicModeStatus &= ~0x04;
    } else {
        s->BasicModeStatus |= 0x04;
    }
    s->IntrStatus |= LinkChg;
    rtl8139_update_irq(s);
}

const NetClientOps net_rtl8139_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = rtl8139_receive,
    .can_receive = rtl8139_can_receive,
    .link_status_changed = rtl8139_set_link_status,
};

// Builds the device: config space, BARs, EEPROM contents, NIC and timer. The MAC address must be
// settled before it is copied into the EEPROM and handed to the NIC.
void pci_rtl8139_realize(PCIDevice *dev, Error **)
{
    RTL8139State *s = RTL8139(dev);
    DeviceState *d = DEVICE(dev);
    uint8_t *pci_conf = dev->config;
    pci_conf[PCI_INTERRUPT_PIN] = 1;
    pci_conf[0x34] = 0xdc;  // capability pointer
    memory_region_init_io(&s->bar_io, OBJECT(s), &rtl8139_io_ops, s, "rtl8139", 0x100);
    memory_region_init_io(&s->bar_mem, OBJECT(s), &rtl8139_io_ops, s, "rtl8139-mem", 0x100);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->bar_io);
    pci_register_bar(dev, 1, 0, &s->bar_mem);

    yavo_macaddr_default_if_unset(&s->conf.macaddr);
    memset(s->eeprom.contents, 0, sizeof(s->eeprom.contents));
    s->eeprom.contents[0] = 0x8129;
    s->eeprom.contents[1] = 0x10ec;
    s->eeprom.contents[2] = 0x8139;
    for (int i = 0; i < 3; i++) {
        // Two address bytes per word, the first in the low half: 52:54:00:12:34:56 becomes 0x5452,
        // 0x1200 and 0x5634 in words 7 to 9.
        s->eeprom.contents[7 + i] = (uint16_t)(s->conf.macaddr.a[2 * i] | s->conf.macaddr.a[2 * i + 1] << 8);
    }
    s->nic = yavo_new_nic(&net_rtl8139_info, &s->conf, object_get_typename(OBJECT(dev)), d->id,
                          &d->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->conf.macaddr.a);
    s->cplus_txbuffer = nullptr;
    s->cplus_txbuffer_len = 0;
    s->cplus_txbuffer_offset = 0;
    timer_init_ns(&s->timer, YAVO_CLOCK_VIRTUAL, rtl8139_timer, s);
}

void pci_rtl8139_uninit(PCIDevice *dev)
{
    RTL8139State *s = RTL8139(dev);
    // Covers a C+ frame whose last segment never came; after a complete frame the pointer is
    // already null.
    g_free(s->cplus_txbuffer);
    s->cplus_txbuffer = nullptr;
    timer_del(&s->timer);
    timer_deinit(&s->timer);
    yavo_del_nic(s->nic);
}

// ---------------------------------------------------------------------------
// Saved state

int rtl8139_pre_save(void *opaque)
{
    RTL8139State *s = (RTL8139State *)opaque;
    // Stores the counter value as of now, since TCTR is not kept current while the device runs.
    s->TCTR = (uint32_t)((yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - s->TCTR_base) / 30);
    s->rtl8139_mmio_io_addr_dummy = 0;
    return 0;
}

// Rebuilds what the stream does not carry directly: the timer deadline, the link state and, for
// old versions, cplus_enabled.
int rtl8139_post_load(void *opaque, int version_id)
{
    RTL8139State *s = (RTL8139State *)opaque;
    rtl8139_set_next_tctr_time(s);
    // Streams before version 4 have no cplus_enabled field, so it is inferred from a nonzero
    // CpCmd.
    if (version_id < 4) {
        s->cplus_enabled = s->CpCmd != 0;
    }
    // Values the model relies on stay in range whatever the stream said.
    if (s->RxBufferSize == 0 || s->RxBufferSize > 65536) {
        // This must come before the two modulo lines, which would otherwise divide by zero on a
        // stream with a zero size.
        s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
    }
    s->RxBufPtr %= s->RxBufferSize;
    s->RxBufAddr %= s->RxBufferSize;
    s->currTxDesc &= 3;
    s->currCPlusTxDesc %= 64;
    // The backend takes its link state from the restored PHY status bit, so the guest does not see
    // the link change by being loaded.
    yavo_get_queue(s->nic)->link_down = (s->BasicModeStatus & 0x04) == 0;
    return 0;
}

// The subsection is written only for a hotplugged device. It has no fields, as its presence alone
// is the information.
bool rtl8139_hotplug_ready_needed(void *opaque)
{
    return DEVICE(opaque)->hotplugged;
}

// Presence tests for fields added to the format later; a field whose test fails is not in the
// stream.
bool version_5(void *, int version_id) { return version_id >= 5; }
bool version_4(void *, int version_id) { return version_id >= 4; }

// Offset and size come from the struct member, so its type and the named vmstate type must agree
// in width.
#define F(field, type) vmstate_field(#field, offsetof(RTL8139State, field), sizeof(((RTL8139State *)0)->field), &vmstate_info_##type)
#define F_NAMED(name, field, type) vmstate_field(name, offsetof(RTL8139State, field), sizeof(((RTL8139State *)0)->field), &vmstate_info_##type)
#define F_ARRAY(field, type, esize, n) vmstate_field(#field, offsetof(RTL8139State, field), esize, &vmstate_info_##type, VMS_ARRAY, 0, n)

// Returns the field description with a version test attached, which keeps the table below a
// constant expression.
constexpr SavedStateField versioned(SavedStateField f, bool (*exists)(void *, int))
{
    f.field_exists = exists;
    return f;
}
constexpr SavedStateField parent_pci()
{
    SavedStateField f = {};
    f.name = "parent_obj";
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// Order, names and widths here are the saved format. A new field needs a version test and a higher
// version_id, or older states can no longer be read.
const SavedStateField rtl8139_fields[] = {
    parent_pci(),
    vmstate_field("phys", offsetof(RTL8139State, phys), 6, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("mult", offsetof(RTL8139State, mult), 8, &vmstate_info_buffer, VMS_BYTES),
    F_ARRAY(TxStatus, uint32, 4, 4),
    F_ARRAY(TxAddr, uint32, 4, 4),
    F(RxBuf, uint32), F(RxBufferSize, uint32), F(RxBufPtr, uint32), F(RxBufAddr, uint32),
    F(IntrStatus, uint16), F(IntrMask, uint16),
    F(TxConfig, uint32), F(RxConfig, uint32), F(RxMissed, uint32),
    F(CSCR, uint16),
    F(Cfg9346, uint8), F(Config0, uint8), F(Config1, uint8), F(Config3, uint8), F(Config4, uint8), F(Config5, uint8),
    F(clock_enabled, uint8), F(bChipCmdState, uint8),
    F(MultiIntr, uint16), F(BasicModeCtrl, uint16), F(BasicModeStatus, uint16), F(NWayAdvert, uint16),
    F(NWayLPAR, uint16), F(NWayExpansion, uint16), F(CpCmd, uint16),
    F(TxThresh, uint8),
    vmstate_field("unused", 0, 4, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_field("conf.macaddr", offsetof(RTL8139State, conf.macaddr), 6, &vmstate_info_buffer, VMS_BYTES),
    F(rtl8139_mmio_io_addr_dummy, int32),
    F(currTxDesc, uint32), F(currCPlusRxDesc, uint32), F(currCPlusTxDesc, uint32),
    F(RxRingAddrLO, uint32), F(RxRingAddrHI, uint32),
    F_ARRAY(eeprom.contents, uint16, 2, 64),
    F_NAMED("eeprom.mode", eeprom.mode, int32),
    F_NAMED("eeprom.tick", eeprom.tick, uint32),
    F_NAMED("eeprom.address", eeprom.address, uint8),
    F_NAMED("eeprom.input", eeprom.input, uint16),
    F_NAMED("eeprom.output", eeprom.output, uint16),
    F_NAMED("eeprom.eecs", eeprom.eecs, uint8),
    F_NAMED("eeprom.eesk", eeprom.eesk, uint8),
    F_NAMED("eeprom.eedi", eeprom.eedi, uint8),
    F_NAMED("eeprom.eedo", eeprom.eedo, uint8),
    F(TCTR, uint32), F(TimerInt, uint32), F(TCTR_base, int64),
    F_NAMED("tally_counters.TxOk", tally_counters.TxOk, uint64),
    F_NAMED("tally_counters.RxOk", tally_counters.RxOk, uint64),
    F_NAMED("tally_counters.TxERR", tally_counters.TxERR, uint64),
    F_NAMED("tally_counters.RxERR", tally_counters.RxERR, uint32),
    F_NAMED("tally_counters.MissPkt", tally_counters.MissPkt, uint16),
    F_NAMED("tally_counters.FAE", tally_counters.FAE, uint16),
    F_NAMED("tally_counters.Tx1Col", tally_counters.Tx1Col, uint32),
    F_NAMED("tally_counters.TxMCol", tally_counters.TxMCol, uint32),
    F_NAMED("tally_counters.RxOkPhy", tally_counters.RxOkPhy, uint64),
    F_NAMED("tally_counters.RxOkBrd", tally_counters.RxOkBrd, uint64),
    versioned(F_NAMED("tally_counters.RxOkMul", tally_counters.RxOkMul, uint32), version_5),
    F_NAMED("tally_counters.TxAbt", tally_counters.TxAbt, uint16),
    F_NAMED("tally_counters.TxUndrn", tally_counters.TxUndrn, uint16),
    versioned(F(cplus_enabled, uint32), version_4),
    vmstate_end_of_fields(),
};

const SavedStateField no_fields[] = {vmstate_end_of_fields()};
const SavedStateDescription vmstate_rtl8139_hotplug_ready = {
    .name = "rtl8139/hotplug_ready", .version_id = 1, .minimum_version_id = 1,
    .needed = rtl8139_hotplug_ready_needed, .fields = no_fields,
};
// The list ends with a null pointer.
const SavedStateDescription *const rtl8139_subsections[] = {&vmstate_rtl8139_hotplug_ready, nullptr};

// Loads versions 3 to 5; the fields that came with 4 and 5 are guarded by version_4 and version_5.
const SavedStateDescription vmstate_rtl8139 = {
    .name = "rtl8139",
    .version_id = 5,
    .minimum_version_id = 3,
    .post_load = rtl8139_post_load,
    .pre_save = rtl8139_pre_save,
    .fields = rtl8139_fields,
    .subsections = rtl8139_subsections,
};

const DeviceProperty rtl8139_properties[] = {
    DEFINE_NIC_PROPERTIES(RTL8139State, conf),
};

// Fills in the class hooks and the PCI identity. The vendor and device numbers match words 1 and 2
// of the EEPROM set up in realize.
void rtl8139_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_rtl8139_realize;
    k->exit = pci_rtl8139_uninit;
    k->romfile = "efi-rtl8139.rom";
    k->vendor_id = 0x10ec;
    k->device_id = 0x8139;
    k->revision = 0x20;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    rc->phases.hold = rtl8139_reset_hold;
    dc->vmsd = &vmstate_rtl8139;
    device_class_set_props(dc, rtl8139_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
}

void rtl8139_instance_init(Object *obj)
{
    RTL8139State *s = RTL8139(obj);
    device_add_bootindex_property(obj, &s->bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

// The empty entry ends the list.
const InterfaceRef rtl8139_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void rtl8139_register_types(void)
{
    // Static storage keeps the descriptor valid after this function returns.
    static TypeDescriptor info = {};
    info.name = TYPE_RTL8139;
    info.parent = TYPE_PCI_DEVICE;
    info.instance_size = sizeof(RTL8139State);
    info.instance_init = rtl8139_instance_init;
    info.class_init = rtl8139_class_init;
    info.interfaces = rtl8139_ifaces;
    type_register_static(&info);
}

}  // namespace

// Hooks the registration into module start-up, so the type is known before a machine asks for the
// device.
type_init(rtl8139_register_types)
