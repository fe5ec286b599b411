// The Intel 8255x family ("i82550" ... "i82801"): the System Control
// Block registers, the command unit walking command blocks in guest
// memory, the receive unit filling receive frame descriptors, the PHY
// behind MDI, the 93C46 serial EEPROM and the statistics dump. Command
// lists, descriptors and buffers are guest input: a CU run handles at
// most 16 blocks, frames are bounded by their buffers, and DMA reaches
// only guest RAM.
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/nic_dma.h"
#include "hw/nvram/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "util/module.h"

namespace {

// One row per card model. The row is handed to eepro100_class_init as class data and looked up
// again by name in e100_nic_realize, so both paths must see the same table.
struct E100PCIDeviceInfo {
    // Doubles as the registered type name and as the name of the saved state, so renaming a row
    // changes what users type and which saved states load.
    const char *name;
    const char *desc;
    uint16_t device_id;
    uint8_t revision;
    uint16_t subsystem_vendor_id, subsystem_id;
    // Model number in hex form, copied to the state, where nic_selective_reset compares it to
    // choose an EEPROM word.
    uint32_t device;
    uint8_t stats_size;
    // Set for models that can take two buffer descriptors right behind the transmit command block.
    // tx_command uses them when the guest also clears bit 0x10 of configuration byte 6.
    bool has_extended_tcb_support;
    bool power_management;
};

const E100PCIDeviceInfo e100_devices[] = {
    {"i82550", "Intel i82550 Ethernet", 0x1209, 0x0E, 0, 0, 0x82550, 80, true, true},
    {"i82551", "Intel i82551 Ethernet", 0x1209, 0x0F, 0, 0, 0x82551, 80, true, true},
    {"i82557a", "Intel i82557A Ethernet", 0x1229, 0x01, 0, 0, 0x82557A, 0, false, false},
    {"i82557b", "Intel i82557B Ethernet", 0x1229, 0x02, 0, 0, 0x82557B, 0, false, false},
    {"i82557c", "Intel i82557C Ethernet", 0x1229, 0x03, 0, 0, 0x82557C, 0, false, false},
    {"i82558a", "Intel i82558A Ethernet", 0x1229, 0x04, 0, 0, 0x82558A, 76, true, true},
    {"i82558b", "Intel i82558B Ethernet", 0x1229, 0x05, 0, 0, 0x82558B, 76, true, true},
    {"i82559a", "Intel i82559A Ethernet", 0x1229, 0x06, 0, 0, 0x82559A, 80, true, true},
    {"i82559b", "Intel i82559B Ethernet", 0x1229, 0x07, 0, 0, 0x82559B, 80, true, true},
    {"i82559c", "Intel i82559C Ethernet", 0x1229, 0x0C, 0x8086, 0x0040, 0x82559C, 80, true, true},
    {"i82559er", "Intel i82559ER Ethernet", 0x1209, 0x09, 0, 0, 0x82559E, 80, true, true},
    {"i82562", "Intel i82562 Ethernet", 0x1209, 0x0E, 0, 0, 0x82562, 80, true, true},
    {"i82801", "Intel i82801 Ethernet", 0x2449, 0x03, 0, 0, 0x82801, 80, true, true},
};

// Byte offsets into the register image mem[]. Registers wider than a byte start at the offset
// given, so SCBCtrlMDI covers bytes 16 to 19.
enum { SCBStatus = 0, SCBAck = 1, SCBCmd = 2, SCBIntmask = 3, SCBPointer = 4, SCBPort = 8, SCBflash = 12,
       SCBeeprom = 14, SCBCtrlMDI = 16, SCBEarlyRx = 20, SCBFlow = 24, SCBpmdr = 27, SCBgctrl = 28,
       SCBgstat = 29 };
// Interrupt causes as they appear in the SCBAck byte. The upper four can be masked one by one
// through SCBIntmask; MDI and SWI lie in the low nibble and obey just the global mask bit.
enum { STATUS_CX = 0x80, STATUS_FR = 0x40, STATUS_CNA = 0x20, STATUS_RNR = 0x10, STATUS_MDI = 0x08,
       STATUS_SWI = 0x04 };
// Receive unit states, held in bits 2 to 5 of the status byte. nic_receive stores frames in
// ru_ready and refuses them in the other states.
enum { ru_idle = 0, ru_suspended = 1, ru_no_resources = 2, ru_ready = 4 };
enum { cu_idle = 0, cu_suspended = 1, cu_active = 2 };
enum { EEPROM_CS = 0x02, EEPROM_SK = 0x01, EEPROM_DI = 0x04, EEPROM_DO = 0x08 };
enum { PORT_SOFTWARE_RESET = 0, PORT_SELFTEST = 1, PORT_SELECTIVE_RESET = 2 };
// Size of the transmit assembly buffer. Each length taken from a command block or buffer
// descriptor is clamped against it.
constexpr uint16_t kMaxEthFrame = 2600;

// The member order is the layout that dump_statistics sends to the guest: 19 words of 32 bits,
// then two of 16 bits, 80 bytes in all. Reordering or inserting a member shifts the counters the
// guest reads.
struct E100Stats {
    uint32_t tx_good_frames, tx_max_collisions, tx_late_collisions, tx_underruns, tx_lost_crs, tx_deferred,
        tx_single_collisions, tx_multiple_collisions, tx_total_collisions, rx_good_frames, rx_crc_errors,
        rx_alignment_errors, rx_resource_errors, rx_overrun_errors, rx_cdt_errors, rx_short_frame_errors,
        fc_xmt_pause, fc_rcv_pause, fc_rcv_unsupported;
    uint16_t xmt_tco_frames, rcv_tco_frames;
};

struct EEPRO100State {
    // Must stay the first member: EEPRO100() casts an object pointer straight to this struct, and
    // the saved-state entry for it uses offset zero.
    PCIDevice dev;
    // 64-bit hash filter, one bit per hash value. It survives a selective reset and is cleared by
    // a full one.
    uint8_t mult[8];
    MemoryRegion mmio_bar, io_bar, flash_bar;
    NICState *nic;
    NICConfig conf;
    // Pending interrupt causes, mirrored in mem[SCBAck]. The separate copy is needed because a
    // guest byte write to SCBAck overwrites the mirror before acknowledge() runs.
    uint8_t scb_stat;
    // 1 while the interrupt line is raised, so that the line is lowered just once.
    uint8_t int_stat;
    uint16_t mdimem[32];
    Eeprom93xx *eeprom;
    uint32_t device;
    // Guest addresses used by the units: a block or descriptor is found at base plus offset, with
    // 32-bit wraparound. The guest loads the bases with their own commands, and the offsets follow
    // the link fields.
    uint32_t cu_base, cu_offset, ru_base, ru_offset, statsaddr;
    E100Stats statistics;
    // Bytes written by the guest's configure command. tx_command and nic_receive test single bits
    // of them.
    uint8_t configuration[22];
    // Register image as the guest sees it. Byte 0 also holds the state of both units, so clearing
    // this array puts them in idle.
    uint8_t mem[4096];
    // Number of counter bytes dumped, and therefore also the offset of the completion marker
    // behind them.
    uint32_t stats_size;
    bool has_extended_tcb_support;
    const E100PCIDeviceInfo *info;
    // Same string as vmstate->name, kept so that pci_nic_uninit can free it.
    char *vmstate_name;
    SavedStateDescription *vmstate;
};

#define EEPRO100(obj) ((EEPRO100State *)(obj))

// Power-on contents of the PHY registers, indexed by register number. A PHY reset through register
// 0 restores the first two entries; a card reset restores them all.
const uint16_t eepro100_mdi_default[] = {0x3000, 0x780d, 0x02a8, 0x0154, 0x05e1, 0x0000, 0x0000, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0x0003, 0, 0x0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// A set bit is read-only to the guest. Register 0 has mask 0x0000 and is fully writable, while
// register 1 has 0xffff and keeps its value on a write.
const uint16_t eepro100_mdi_mask[] = {0x0000, 0xffff, 0xffff, 0xffff, 0xc01f, 0xffff, 0xffff, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0x0fff, 0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
                                      0xffff, 0xffff, 0, 0, 0, 0, 0, 0};

void missing(const char *what) { fprintf(stderr, "eepro100: feature is missing in this emulation: %s\n", what); }

// These four work byte by byte, so values are little-endian in guest memory and in mem[] whatever
// the host's byte order or the pointer's alignment.
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void wr32(uint8_t *p, uint32_t v) { wr16(p, (uint16_t)v); wr16(p + 2, (uint16_t)(v >> 16)); }

void dma_wr16(EEPRO100State *s, uint32_t addr, uint16_t v)
{
    uint8_t b[2];
    wr16(b, v);
    nic_dma_write(&s->dev, addr, b, 2);
}
void dma_wr32(EEPRO100State *s, uint32_t addr, uint32_t v)
{
    uint8_t b[4];
    wr32(b, v);
    nic_dma_write(&s->dev, addr, b, 4);
}

// Adds causes and then works out the line level from all that are pending. Passing a status of 0
// adds nothing and just re-evaluates the line, which the register write handlers do after a mask
// change.
void eepro100_interrupt(EEPRO100State *s, uint8_t status)
{
    s->mem[SCBAck] |= status;
    s->scb_stat = s->mem[SCBAck];
    uint8_t mask = s->mem[SCBIntmask];
    // The high nibble of the mask disables causes singly, and OR with 0x0f keeps the low nibble
    // enabled. With mask 0x20, ~mask | 0x0f is 0xdf: a lone CNA (0x20) stays silent while FR
    // (0x40) raises the line. Mask bit 0 silences everything.
    if ((s->scb_stat & (uint8_t)(~mask | 0x0f)) && !(mask & 1)) {
        s->int_stat = 1;
        pci_set_irq(&s->dev, 1);
    } else if (s->int_stat) {
        s->int_stat = 0;
        pci_set_irq(&s->dev, 0);
    }
}

// Write-one-to-clear: the bits set in val are dropped from the pending causes. The line falls when
// no cause is left, so acknowledging FR alone while CNA is pending keeps it raised.
void acknowledge(EEPRO100State *s, uint8_t val)
{
    s->scb_stat &= ~val;
    s->mem[SCBAck] = s->scb_stat;
    if (s->scb_stat == 0 && s->int_stat) {
        s->int_stat = 0;
        pci_set_irq(&s->dev, 0);
    }
}

uint8_t get_cu_state(EEPRO100State *s) { return (s->mem[SCBStatus] >> 6) & 3; }
// The command unit owns bits 6 and 7 of the status byte. The mask 0x3f preserves the receive
// unit's state below them; cu_active gives 0x80.
void set_cu_state(EEPRO100State *s, uint8_t st) { s->mem[SCBStatus] = (uint8_t)((s->mem[SCBStatus] & 0x3f) | st << 6); }
uint8_t get_ru_state(EEPRO100State *s) { return (s->mem[SCBStatus] >> 2) & 0xf; }
// The mask 0xc3 clears bits 2 to 5 and leaves the command unit's two bits alone. ru_ready (4) is
// stored as 0x10.
void set_ru_state(EEPRO100State *s, uint8_t st) { s->mem[SCBStatus] = (uint8_t)((s->mem[SCBStatus] & 0xc3) | st << 2); }

// Rebuilds the EEPROM image, the registers, the PHY and the counters from the configured address
// and the defaults. The hash filter is left as it is; nic_reset clears that first and then calls
// this.
void nic_selective_reset(EEPRO100State *s)
{
    uint16_t *e = eeprom93xx_data(s->eeprom);
    // The address fills the first three EEPROM words.
    memcpy(e, s->conf.macaddr.a, 6);
    e[5] = (s->device == 0x82557B || s->device == 0x82557C) ? 0x0100 : 0x4000;
    e[6] = 1;
    uint16_t sum = 0;
    for (int i = 0; i < 63; i++) sum = (uint16_t)(sum + e[i]);
    // The checksum word makes all 64 words add up to 0xBABA modulo 65536. If the first 63 sum to
    // 0xC000, the word is 0xFABA, as 0xC000 + 0xFABA = 0x1BABA. It has to be computed after the
    // other words are set.
    e[63] = (uint16_t)(0xBABA - sum);
    memset(s->mem, 0, sizeof(s->mem));
    // Puts PHY address 1 in the MDI control register, the one address eepro100_write_mdi answers
    // to.
    wr32(s->mem + SCBCtrlMDI, 1u << 21);
    memcpy(s->mdimem, eepro100_mdi_default, sizeof(s->mdimem));
    memset(&s->statistics, 0, sizeof(s->statistics));
}

void nic_reset(EEPRO100State *s)
{
    memset(s->mult, 0, sizeof(s->mult));
    nic_selective_reset(s);
}

// Serializes the counters into a local little-endian image and writes the first stats_size bytes
// to statsaddr. The caller adds the completion marker afterwards.
void dump_statistics(EEPRO100State *s)
{
    uint8_t buf[sizeof(E100Stats)] = {};
    // Walks the leading 32-bit members as an array, which relies on all 19 being adjacent and of
    // the same type.
    const uint32_t *w = &s->statistics.tx_good_frames;
    for (int i = 0; i < 19; i++) wr32(buf + 4 * i, w[i]);
    wr16(buf + 76, s->statistics.xmt_tco_frames);
    wr16(buf + 78, s->statistics.rcv_tco_frames);
    // Caps the dump at the 80 bytes of the image.
    uint32_t n = s->stats_size < sizeof(buf) ? s->stats_size : (uint32_t)sizeof(buf);
    nic_dma_write(&s->dev, s->statsaddr, buf, n);
    dma_wr32(s, s->statsaddr + 0, s->statistics.tx_good_frames);
    // The offsets follow from the member order: rx_good_frames is the tenth word, so it lies at 9
    // * 4 = 36.
    dma_wr32(s, s->statsaddr + 36, s->statistics.rx_good_frames);
    dma_wr32(s, s->statsaddr + 48, s->statistics.rx_resource_errors);
    dma_wr32(s, s->statsaddr + 60, s->statistics.rx_short_frame_errors);
}

// Gathers one frame into a local buffer and sends it. The first part comes from the bytes behind
// the 16-byte command block header, the rest from buffer descriptors, unless the descriptor array
// address is 0xffffffff, which means there are none.
void tx_command(EEPRO100State *s, uint32_t cb, const uint8_t *hdr)
{
    uint8_t buf[kMaxEthFrame];
    uint32_t tbd_array = rd32(hdr + 8);
    uint16_t tcb_bytes = rd16(hdr + 12) & 0x3fff;
    uint8_t tbd_count = hdr[15];
    uint16_t size = tcb_bytes < kMaxEthFrame ? tcb_bytes : kMaxEthFrame;
    // Buffer bytes that a guest memory read does not fill go out as zeros instead of old stack
    // contents.
    memset(buf, 0, sizeof(buf));
    if (size) nic_dma_read(&s->dev, cb + 16, buf, size);
    // Appends the buffer of one 8-byte descriptor (address, 16-bit length, flags) and returns true
    // when its flag bit 0 marks the last one. A descriptor that cannot be read counts as empty and
    // not last.
    auto append = [&](uint32_t tbd_address) -> bool {
        uint8_t tbd[8];
        if (!nic_dma_read(&s->dev, tbd_address, tbd, 8)) memset(tbd, 0, 8);
        uint16_t n = rd16(tbd + 4);
        // Keeps size within the buffer: with 2000 bytes gathered, a length of 1500 is cut to 600,
        // and later descriptors then add nothing.
        if (n > kMaxEthFrame - size) n = (uint16_t)(kMaxEthFrame - size);
        if (n) nic_dma_read(&s->dev, rd32(tbd), buf + size, n);
        size = (uint16_t)(size + n);
        return rd16(tbd + 6) & 1;
    };
    if (tbd_array != 0xffffffff) {
        uint32_t tbd_address = cb + 16;
        // Bit 0x10 of configuration byte 6 selects the standard format. It is set at realize, so
        // the two extra descriptors come into use once a guest configure command clears it.
        if (s->has_extended_tcb_support && !(s->configuration[6] & 0x10)) {
            for (int k = 0; k < 2; k++, tbd_address += 8) {
                if (append(tbd_address)) break;
            }
        }
        tbd_address = tbd_array;
        for (int k = 0; k < tbd_count; k++, tbd_address += 8) {
            if (append(tbd_address)) break;
        }
    }
    yavo_send_packet(yavo_get_queue(s->nic), buf, size);
    s->statistics.tx_good_frames++;
}

// Replaces the hash filter with the addresses listed in the command block. The count at offset 8
// is in bytes, not addresses, hence the step of 6.
void set_multicast_list(EEPRO100State *s, uint32_t cb)
{
    uint8_t cnt[2];
    nic_dma_read(&s->dev, cb + 8, cnt, 2);
    uint16_t count = rd16(cnt) & 0x3fff;
    // The new list replaces the old one, so a count of 0 leaves the filter empty.
    memset(s->mult, 0, sizeof(s->mult));
    for (uint16_t i = 0; i < count; i += 6) {
        uint8_t a[6];
        if (!nic_dma_read(&s->dev, cb + 10 + i, a, 6)) break;
        // Must match the hash nic_receive uses for multicast frames. A hash of 42 selects byte 42
        // >> 3 = 5, bit 42 & 7 = 2.
        uint32_t bit = (net_crc32(a, 6) >> 2) & 0x3f;
        s->mult[bit >> 3] |= (uint8_t)(1 << (bit & 7));
    }
}

// Runs command blocks from cu_base + cu_offset along their links until a block carries an end or
// suspend bit, or the limit is reached. For each block the order is: read header, advance the
// offset, execute, write status, raise interrupts.
void action_command(EEPRO100State *s)
{
    for (int n = 0;; n++) {
        uint32_t cb = s->cu_base + s->cu_offset;
        uint8_t hdr[16];
        // An unreadable block becomes all zeros: a no-op with link 0 and no stop bit. The walk
        // then goes on at cu_base, bounded by the limit below.
        if (!nic_dma_read(&s->dev, cb, hdr, sizeof(hdr))) memset(hdr, 0, sizeof(hdr));
        // Stops a list that never ends, such as a block linked to itself, after 16 executed
        // blocks. cu_offset still names the block not yet run and the unit stays active, so a
        // resume command continues there.
        if (n >= 16) break;
        uint16_t status = rd16(hdr), command = rd16(hdr + 2);
        // Advanced before execution, so that after a suspend the offset already points at the
        // block to resume with.
        s->cu_offset = rd32(hdr + 4);
        bool ok = true;
        switch (command & 7) {
        case 0: break;
        // Changes the address nic_receive matches, and the next reset copies it into the EEPROM
        // image.
        case 1: nic_dma_read(&s->dev, cb + 8, s->conf.macaddr.a, 6); break;
        case 2: nic_dma_read(&s->dev, cb + 8, s->configuration, sizeof(s->configuration)); break;
        case 3: set_multicast_list(s, cb); break;
        case 4:
            if (command & 0x10) {
                missing("CmdTx: NC = 0");
                ok = false;
                break;
            }
            tx_command(s, cb, hdr);
            break;
        case 5: break;
        case 6:
            missing("undefined command");
            ok = false;
            break;
        case 7: status = 0; break;
        }
        // Sets the complete bit 0x8000, plus 0x2000 on success, so a good block with a clear
        // status reads 0xA000. It is written before the interrupts below, so the guest's handler
        // finds the finished status.
        dma_wr16(s, cb, (uint16_t)(status | 0x8000 | (ok ? 0x2000 : 0)));
        if (command & 0x2000) eepro100_interrupt(s, STATUS_CX);
        // End of list: the unit goes idle. This is tested before the suspend bit 0x4000, so a
        // block with both set ends idle, not suspended.
        if (command & 0x8000) {
            set_cu_state(s, cu_idle);
            eepro100_interrupt(s, STATUS_CNA);
            break;
        }
        if (command & 0x4000) {
            set_cu_state(s, cu_suspended);
            eepro100_interrupt(s, STATUS_CNA);
            break;
        }
    }
}

// Executes the high nibble of the command byte. Commands that take an argument use the SCBPointer
// register, which the guest must have written beforehand.
void eepro100_cu_command(EEPRO100State *s, uint8_t val)
{
    uint32_t ptr = rd32(s->mem + SCBPointer);
    switch (val) {
    case 0x00: break;
    case 0x10:
        set_cu_state(s, cu_active);
        s->cu_offset = ptr;
        action_command(s);
        break;
    case 0x20:
        set_cu_state(s, cu_active);
        action_command(s);
        break;
    // Dword-aligns the dump address by dropping its two low bits.
    case 0x40: s->statsaddr = ptr & ~3u; break;
    case 0x50:
        dump_statistics(s);
        // Completion marker, written behind the counters and after them, so a guest that polls it
        // finds the dump in place. With 64 counter bytes it lands at statsaddr + 64.
        dma_wr32(s, s->statsaddr + s->stats_size, 0xa005);
        break;
    case 0x60: s->cu_base = ptr; break;
    case 0x70:
        dump_statistics(s);
        dma_wr32(s, s->statsaddr + s->stats_size, 0xa007);
        // Clears after the dump, so the guest gets the final values before counting restarts.
        memset(&s->statistics, 0, sizeof(s->statistics));
        break;
    case 0xa0: missing("CU static resume"); break;
    default: missing("Undefined CU command"); break;
    }
}

void eepro100_ru_command(EEPRO100State *s, uint8_t val)
{
    switch (val) {
    case 0: break;
    case 1:
        set_ru_state(s, ru_ready);
        // The state and the offset are both set before the flush, because delivered packets go
        // through nic_receive, which needs the two of them.
        s->ru_offset = rd32(s->mem + SCBPointer);
        yavo_flush_queued_packets(yavo_get_queue(s->nic));
        break;
    case 2: set_ru_state(s, ru_ready); break;
    case 4:
        // The not-ready interrupt is raised on an abort of a running unit; aborting one that is
        // not ready stays quiet.
        if (get_ru_state(s) == ru_ready) eepro100_interrupt(s, STATUS_RNR);
        set_ru_state(s, ru_idle);
        break;
    case 6: s->ru_base = rd32(s->mem + SCBPointer); break;
    default: missing("Undefined SU command"); break;
    }
}

// One byte carries both commands: 0x66 loads ru_base (low nibble 6) and cu_base (high nibble 6)
// from the same pointer. The receive side goes first, so it is set up before transmit commands
// run.
void eepro100_write_command(EEPRO100State *s, uint8_t val)
{
    eepro100_ru_command(s, val & 0x0f);
    eepro100_cu_command(s, val & 0xf0);
    // A zero command byte tells the guest that the command was accepted and the next one may be
    // written.
    s->mem[SCBCmd] = 0;
}

void eepro100_write_eeprom(EEPRO100State *s, uint8_t val)
{
    eeprom93xx_write(s->eeprom, val & EEPROM_CS, val & EEPROM_SK, val & EEPROM_DI);
}

// Carries out one PHY access at once. The control word holds data in bits 0 to 15, register in 16
// to 20, PHY in 21 to 25, opcode in 26 and 27 (1 writes, 2 reads) and the interrupt request in bit
// 29.
void eepro100_write_mdi(EEPRO100State *s)
{
    uint32_t val = rd32(s->mem + SCBCtrlMDI);
    uint8_t raiseint = (val >> 29) & 1, opcode = (val >> 26) & 3, phy = (val >> 21) & 0x1f, reg = (val >> 16) & 0x1f;
    uint16_t data = (uint16_t)val;
    // An access to another PHY, an unknown opcode or a register above 6 yields data 0 and raises
    // no interrupt.
    if (phy != 1 || (opcode != 1 && opcode != 2) || reg > 6) {
        data = 0;
    } else {
        if (opcode == 1) {
            switch (reg) {
            case 0:
                if (data & 0x8000) {
                    s->mdimem[0] = eepro100_mdi_default[0];
                    s->mdimem[1] = eepro100_mdi_default[1];
                    // Storing the default value makes the reset bit read back as clear, which
                    // signals that the reset is done.
                    data = eepro100_mdi_default[0];
                } else {
                    // The restart auto-negotiation bit clears itself; negotiation takes no time
                    // here.
                    data &= ~0x0200;
                }
                break;
            case 1: missing("not writable"); break;
            case 2: case 3: case 6: missing("not implemented"); break;
            default: break;
            }
            // Merges the read-only bits of the old value with the writable bits of the new one.
            // For register 4, mask 0xc01f, holding 0x05e1, a write of 0xffff gives 0x0001 | 0x3fe0
            // = 0x3fe1.
            s->mdimem[reg] = (uint16_t)((s->mdimem[reg] & eepro100_mdi_mask[reg]) | (data & ~eepro100_mdi_mask[reg]));
        } else {
            if (reg == 0 && (val & 0x8000)) {
                s->mdimem[0] = eepro100_mdi_default[0];
                s->mdimem[1] = eepro100_mdi_default[1];
            } else if (reg == 1) {
                // Reports auto-negotiation as complete on each read of the status register.
                s->mdimem[1] |= 0x0020;
            } else if (reg == 5) {
                s->mdimem[5] = 0x41fe;
            } else if (reg == 6) {
                s->mdimem[6] = 0x0001;
            }
            data = s->mdimem[reg];
        }
        s->mem[SCBAck] |= STATUS_MDI;
        val |= 1u << 28;
        if (raiseint) eepro100_interrupt(s, STATUS_MDI);
    }
    val = (val & 0xffff0000) | data;
    wr32(s->mem + SCBCtrlMDI, val);
}

// The low bits of the port register select the action and the upper 28 bits give a 16-byte aligned
// address, which the self-test uses.
void eepro100_write_port(EEPRO100State *s)
{
    uint32_t val = rd32(s->mem + SCBPort);
    uint32_t address = val & 0xfffffff0;
    switch (val & 3) {
    case PORT_SOFTWARE_RESET: nic_reset(s); break;
    case PORT_SELFTEST: {
        uint8_t b[8];
        // No test is run: the guest receives a fixed all-ones word followed by a zero word.
        wr32(b, 0xffffffff);
        wr32(b + 4, 0);
        nic_dma_write(&s->dev, address, b, 8);
        break;
    }
    case PORT_SELECTIVE_RESET: nic_selective_reset(s); break;
    default: missing("unknown port selection"); break;
    }
}

// Returns the stored EEPROM register with its data-out bit replaced by the current level of the
// serial chip's output.
uint32_t eeprom_ctrl(EEPRO100State *s)
{
    uint16_t v = rd16(s->mem + SCBeeprom);
    if (eeprom93xx_read(s->eeprom)) v |= EEPROM_DO;
    else v &= ~EEPROM_DO;
    return v;
}

uint64_t eepro100_read(void *opaque, hwaddr addr, unsigned size)
{
    EEPRO100State *s = EEPRO100(opaque);
    // The three BARs share this handler but differ in size. The flash BAR reaches to 0x20000, far
    // past mem[], and reads there return 0.
    if (addr >= sizeof(s->mem)) return 0;
    uint32_t a = (uint32_t)addr;
    switch (size) {
    case 1:
        switch (a) {
        case SCBStatus: case SCBAck: case SCBCmd: case SCBIntmask: case SCBPort + 3: case SCBgctrl:
            return s->mem[a];
        case SCBeeprom: return (uint8_t)eeprom_ctrl(s);
        case SCBCtrlMDI: case SCBCtrlMDI + 1: case SCBCtrlMDI + 2: case SCBCtrlMDI + 3:
            // Bit 28, ready, is forced on because accesses finish at once; a guest polling the
            // byte at offset 19 sees 0x10 set. The shift picks the addressed byte of the 32-bit
            // word.
            return (uint8_t)((rd32(s->mem + SCBCtrlMDI) | 1u << 28) >> (8 * (a - SCBCtrlMDI)));
        case SCBpmdr: return 0;
        case SCBgstat: return 0x07;
        default: missing("unknown byte read"); return s->mem[a];
        }
    case 2:
        // A word at offset 4095 would run past the end of mem[].
        if (a > 4094) return 0;
        switch (a) {
        case SCBStatus: case SCBCmd: return rd16(s->mem + a);
        case SCBeeprom: return eeprom_ctrl(s);
        case SCBCtrlMDI: case SCBCtrlMDI + 2:
            return (uint16_t)((rd32(s->mem + SCBCtrlMDI) | 1u << 28) >> (8 * (a - SCBCtrlMDI)));
        default: missing("unknown word read"); return rd16(s->mem + a);
        }
    default:
        if (a > 4092) return 0;
        switch (a) {
        case SCBStatus: case SCBPointer: return rd32(s->mem + a);
        case SCBPort: return 0;
        case SCBflash: return eeprom_ctrl(s);
        case SCBCtrlMDI: return rd32(s->mem + a) | 1u << 28;
        default: missing("unknown longword read"); return rd32(s->mem + a);
        }
    }
}

// Stores the value in mem[] and then triggers the register's action. Registers wider than the
// access act when their highest part is written, so a guest using bytes or words must write the
// low parts first.
void eepro100_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    EEPRO100State *s = EEPRO100(opaque);
    if (addr >= sizeof(s->mem)) return;
    uint32_t a = (uint32_t)addr, val = (uint32_t)data;
    if (size == 1) {
        // Byte 0 holds the state of the units and is not writable by the guest through byte
        // accesses.
        if (a >= 1) s->mem[a] = (uint8_t)val;
        switch (a) {
        // Restores mem[SCBAck] from scb_stat, since the store above has just replaced it with the
        // acknowledge bits.
        case SCBAck: acknowledge(s, (uint8_t)val); break;
        case SCBCmd: eepro100_write_command(s, (uint8_t)val); break;
        case SCBIntmask:
            // Bit 1 of the mask byte requests a software interrupt. The call with 0 then applies
            // the new mask to causes already pending.
            if (val & 2) eepro100_interrupt(s, STATUS_SWI);
            eepro100_interrupt(s, 0);
            break;
        case SCBPort + 3: eepro100_write_port(s); break;
        case SCBeeprom: eepro100_write_eeprom(s, (uint8_t)val); break;
        case SCBCtrlMDI + 3: eepro100_write_mdi(s); break;
        case SCBStatus: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
        case SCBCtrlMDI: case SCBCtrlMDI + 1: case SCBCtrlMDI + 2: case 24: case 25: case 26: case 27:
            break;
        default: missing("unknown byte write"); break;
        }
    } else if (size == 2) {
        if (a > 4094) return;
        if (a >= 1) wr16(s->mem + a, (uint16_t)val);
        switch (a) {
        case SCBStatus: acknowledge(s, (uint8_t)(val >> 8)); break;
        case SCBCmd:
            // The store above has already put the new mask in mem[SCBIntmask], so interrupts
            // raised by this command obey it.
            eepro100_write_command(s, (uint8_t)val);
            s->mem[SCBIntmask] = (uint8_t)(val >> 8);
            if (val & 0x200) eepro100_interrupt(s, STATUS_SWI);
            eepro100_interrupt(s, 0);
            break;
        case SCBPort + 2: eepro100_write_port(s); break;
        case SCBeeprom: eepro100_write_eeprom(s, (uint8_t)val); break;
        case SCBCtrlMDI + 2: eepro100_write_mdi(s); break;
        case 4: case 6: case 8: case SCBCtrlMDI: break;
        default: missing("unknown word write"); break;
        }
    } else {
        if (a > 4092) return;
        wr32(s->mem + a, val);
        switch (a) {
        case SCBPointer: break;
        case SCBPort: eepro100_write_port(s); break;
        case SCBflash:
            // The EEPROM register sits at offset 14, the upper half of this longword, so its
            // clock, select and data-in bits 0, 1 and 2 appear as bits 16, 17 and 18.
            eeprom93xx_write(s->eeprom, (val >> 17) & 1, (val >> 16) & 1, (val >> 18) & 1);
            break;
        case SCBCtrlMDI: eepro100_write_mdi(s); break;
        default: missing("unknown longword write"); break;
        }
    }
}

const MemoryRegionAccessOps eepro100_ops = {
    .read = eepro100_read,
    .write = eepro100_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// Filters a frame by size and destination, then stores it behind the 16-byte header of the current
// receive descriptor and follows the link. The descriptor's command bits decide whether the unit
// stays ready.
ssize_t nic_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    EEPRO100State *s = (EEPRO100State *)yavo_get_nic_opaque(nc);
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t min_buf[60];
    // Complete and OK bits; the address match below adds how the frame was accepted.
    uint16_t rfd_status = 0xa000;
    // Pads to the Ethernet minimum of 60 bytes without FCS. The padding goes into a local copy
    // because the caller's buffer is const and may be shorter.
    if (size < 60) {
        memcpy(min_buf, buf, size);
        memset(min_buf + size, 0, 60 - size);
        buf = min_buf;
        size = 60;
    }
    if (s->configuration[8] & 0x80) return -1;
    // Frames above 1518 bytes need the long-receive bit in configuration byte 18.
    if (size > 1518 && !(s->configuration[18] & 0x08)) return -1;
    // The exact match comes first, so a frame for this card carries no extra status bit even in
    // promiscuous mode.
    if (!memcmp(buf, s->conf.macaddr.a, 6)) {
        // our address
    } else if (!memcmp(buf, bcast, 6)) {
        rfd_status |= 0x0002;
    } else if (buf[0] & 1) {
        uint32_t bit = (net_crc32(buf, 6) >> 2) & 0x3f;
        // Bit 0x08 of configuration byte 21 accepts all multicast; otherwise the filter built by
        // set_multicast_list decides, and promiscuous mode is the last resort.
        if ((s->configuration[21] & 0x08) || (s->mult[bit >> 3] & (1 << (bit & 7)))) {
            rfd_status |= 0x0002;
        } else if (s->configuration[15] & 1) {
            rfd_status |= 0x0006;
        } else {
            return -1;
        }
    } else if (s->configuration[15] & 1) {
        rfd_status |= 0x0004;
    } else if (s->configuration[20] & 0x40) {
        uint32_t bit = net_crc32(buf, 6) >> 26;
        if (!(s->mult[bit >> 3] & (1 << (bit & 7)))) return -1;
    } else {
        // A unicast frame for another station is reported as consumed, not as an error.
        return (ssize_t)size;
    }
    // Checked after the filter, so frames not meant for this card neither raise the interrupt nor
    // count as resource errors.
    if (get_ru_state(s) != ru_ready) {
        eepro100_interrupt(s, STATUS_RNR);
        s->statistics.rx_resource_errors++;
        return -1;
    }
    uint32_t rfd = s->ru_base + s->ru_offset;
    uint8_t hdr[16];
    if (!nic_dma_read(&s->dev, rfd, hdr, sizeof(hdr))) memset(hdr, 0, sizeof(hdr));
    uint16_t command = rd16(hdr + 2), rfd_size = rd16(hdr + 14) & 0x3fff;
    // Truncates to the buffer size given in the descriptor: a 1514-byte frame in a 1500-byte
    // buffer loses its last 14 bytes. An unreadable descriptor was zeroed above, so its size is 0.
    if (size > rfd_size) size = rfd_size;
    dma_wr16(s, rfd, rfd_status);
    dma_wr16(s, rfd + 12, (uint16_t)size);
    if (s->configuration[18] & 0x04) {
        missing("Receive CRC Transfer");
        return -1;
    }
    nic_dma_write(&s->dev, rfd + 16, buf, size);
    s->statistics.rx_good_frames++;
    eepro100_interrupt(s, STATUS_FR);
    s->ru_offset = rd32(hdr + 4);
    // Last descriptor in the list: this frame is kept, and the next accepted one meets the
    // not-ready path above until the guest starts the unit again.
    if (command & 0x8000) {
        set_ru_state(s, ru_no_resources);
        eepro100_interrupt(s, STATUS_RNR);
    }
    if (command & 0x4000) set_ru_state(s, ru_suspended);
    return (ssize_t)size;
}

const NetClientOps net_eepro100_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nic_receive,
};

// Maps a type name back to its table row. The types are registered from the same table, so
// e100_nic_realize asserts that a row is found.
const E100PCIDeviceInfo *find_info(const char *name)
{
    for (const auto &i : e100_devices) {
        if (!strcmp(i.name, name)) return &i;
    }
    return nullptr;
}

// Takes the offset and size from the member itself, so the entry follows its position in the
// struct; the type argument must still match the member's width.
#define SF(name, field, type) \
    vmstate_field(name, offsetof(EEPRO100State, field), sizeof(((EEPRO100State *)0)->field), &vmstate_info_##type)
#define ST(f, type) SF("statistics." #f, statistics.f, type)

constexpr SavedStateField pci_dev_field()
{
    // Zero initialization leaves the offset at 0, which is right because dev is the first member
    // of the state.
    SavedStateField f = {};
    f.name = "dev";
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// The order and widths of these entries form the saved-state format. The "unused" entries hold the
// place of bytes with no member behind them and must keep their sizes for saved states to load.
const SavedStateField eepro100_fields[] = {
    pci_dev_field(),
    vmstate_field("unused", 0, 32, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_field("mult", offsetof(EEPRO100State, mult), 8, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("mem", offsetof(EEPRO100State, mem), 4096, &vmstate_info_buffer, VMS_BYTES),
    SF("scb_stat", scb_stat, uint8), SF("int_stat", int_stat, uint8),
    vmstate_field("unused", 0, 12, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_field("conf.macaddr", offsetof(EEPRO100State, conf.macaddr), 6, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("unused", 0, 76, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_field("mdimem", offsetof(EEPRO100State, mdimem), 2, &vmstate_info_uint16, VMS_ARRAY, 0, 32),
    SF("device", device, uint32), SF("cu_base", cu_base, uint32), SF("cu_offset", cu_offset, uint32),
    SF("ru_base", ru_base, uint32), SF("ru_offset", ru_offset, uint32), SF("statsaddr", statsaddr, uint32),
    ST(tx_good_frames, uint32), ST(tx_max_collisions, uint32), ST(tx_late_collisions, uint32),
    ST(tx_underruns, uint32), ST(tx_lost_crs, uint32), ST(tx_deferred, uint32), ST(tx_single_collisions, uint32),
    ST(tx_multiple_collisions, uint32), ST(tx_total_collisions, uint32), ST(rx_good_frames, uint32),
    ST(rx_crc_errors, uint32), ST(rx_alignment_errors, uint32), ST(rx_resource_errors, uint32),
    ST(rx_overrun_errors, uint32), ST(rx_cdt_errors, uint32), ST(rx_short_frame_errors, uint32),
    ST(fc_xmt_pause, uint32), ST(fc_rcv_pause, uint32), ST(fc_rcv_unsupported, uint32),
    ST(xmt_tco_frames, uint16), ST(rcv_tco_frames, uint16),
    vmstate_field("configuration", offsetof(EEPRO100State, configuration), 22, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

void e100_reset_hold(Object *obj, ResetType) { nic_reset(EEPRO100(obj)); }

// Sets up config space, EEPROM, BARs, network backend and saved state. The EEPROM and the MAC
// address must exist before nic_reset, which writes the address into the EEPROM image.
void e100_nic_realize(PCIDevice *pci_dev, Error **errp)
{
    EEPRO100State *s = EEPRO100(pci_dev);
    DeviceState *dev = DEVICE(pci_dev);
    const E100PCIDeviceInfo *info = find_info(object_get_typename(OBJECT(pci_dev)));
    g_assert(info != nullptr);
    s->info = info;
    s->device = info->device;
    s->has_extended_tcb_support = info->has_extended_tcb_support;
    uint8_t *c = pci_dev->config;
    pci_set_word(c + PCI_STATUS, 0x0280);
    c[PCI_LATENCY_TIMER] = 0x20;
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3e] = 0x08;  // minimum grant
    c[0x3f] = 0x18;  // maximum latency
    // Zero in the table means the model has no subsystem IDs of its own to write here.
    if (info->subsystem_vendor_id) {
        pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, info->subsystem_vendor_id);
        pci_set_word(c + PCI_SUBSYSTEM_ID, info->subsystem_id);
    }
    s->configuration[6] |= 0x30;  // standard TCB, standard statistics
    // 16 counters of 4 bytes, up to and including rx_short_frame_errors.
    s->stats_size = 64;
    if (info->power_management) {
        int cfg = pci_add_capability(pci_dev, PCI_CAP_ID_PM, 0xdc, 8, errp);
        // Nothing has been allocated by this function yet, so a failed capability can return
        // without cleanup; errp was passed on to the call.
        if (cfg < 0) return;
        pci_set_word(c + cfg + PCI_PM_PMC, 0x7e21);
    }
    s->eeprom = eeprom93xx_new(dev, 64);
    // The three BARs are windows of 4096, 64 and 0x20000 bytes on the same handlers, so an offset
    // means the same register in each of them.
    memory_region_init_io(&s->mmio_bar, OBJECT(s), &eepro100_ops, s, "eepro100-mmio", 4096);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->mmio_bar);
    memory_region_init_io(&s->io_bar, OBJECT(s), &eepro100_ops, s, "eepro100-io", 64);
    pci_register_bar(pci_dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io_bar);
    memory_region_init_io(&s->flash_bar, OBJECT(s), &eepro100_ops, s, "eepro100-flash", 0x20000);
    pci_register_bar(pci_dev, 2, 0, &s->flash_bar);
    yavo_macaddr_default_if_unset(&s->conf.macaddr);
    nic_reset(s);
    s->nic = yavo_new_nic(&net_eepro100_info, &s->conf, object_get_typename(OBJECT(pci_dev)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->conf.macaddr.a);
    // The saved state carries the card's model name.
    s->vmstate = g_new0(SavedStateDescription, 1);
    s->vmstate->name = s->vmstate_name = g_strdup(info->name);
    s->vmstate->version_id = 3;
    s->vmstate->minimum_version_id = 2;
    s->vmstate->fields = eepro100_fields;
    vmstate_register(OBJECT(pci_dev), -1, s->vmstate, s);
}

void pci_nic_uninit(PCIDevice *pci_dev)
{
    EEPRO100State *s = EEPRO100(pci_dev);
    // Unregistering comes first, as it still takes the description that is freed right after.
    vmstate_unregister(OBJECT(pci_dev), s->vmstate, s);
    g_free(s->vmstate_name);
    g_free(s->vmstate);
    eeprom93xx_free(DEVICE(pci_dev), s->eeprom);
    yavo_del_nic(s->nic);
}

const DeviceProperty e100_properties[] = {
    DEFINE_NIC_PROPERTIES(EEPRO100State, conf),
};

void eepro100_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    // The table row passed as class_data by eepro100_register_types.
    const E100PCIDeviceInfo *info = (const E100PCIDeviceInfo *)data;
    g_assert(info != nullptr);
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    device_class_set_props(dc, e100_properties);
    dc->desc = info->desc;
    rc->phases.hold = e100_reset_hold;
    k->vendor_id = 0x8086;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->romfile = "pxe-eepro100.rom";
    k->realize = e100_nic_realize;
    k->exit = pci_nic_uninit;
    k->device_id = info->device_id;
    k->revision = info->revision;
    k->subsystem_vendor_id = info->subsystem_vendor_id;
    k->subsystem_id = info->subsystem_id;
}

void eepro100_instance_init(Object *obj)
{
    EEPRO100State *s = EEPRO100(obj);
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(s));
}

const InterfaceRef e100_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void eepro100_register_types(void)
{
    // Static storage keeps the descriptors alive after this function returns; there is one for
    // each row of e100_devices.
    static TypeDescriptor types[sizeof(e100_devices) / sizeof(e100_devices[0])];
    for (size_t i = 0; i < sizeof(e100_devices) / sizeof(e100_devices[0]); i++) {
        types[i] = {};
        types[i].name = e100_devices[i].name;
        types[i].parent = TYPE_PCI_DEVICE;
        types[i].class_init = eepro100_class_init;
        // The cast drops const to fit the field; eepro100_class_init reads the row as const again.
        types[i].class_data = (void *)&e100_devices[i];
        types[i].instance_size = sizeof(EEPRO100State);
        types[i].instance_init = eepro100_instance_init;
        types[i].interfaces = e100_ifaces;
        type_register_static(&types[i]);
    }
}

}  // namespace

type_init(eepro100_register_types)
