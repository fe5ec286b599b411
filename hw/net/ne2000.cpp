// NE2000: the DP8390 registers in four pages, remote DMA through the data
// port, transmit from and receive into the card memory ring, the station
// address PROM, and the PCI card "ne2k_pci" (an RTL8029). Ring pages and
// remote addresses are guest input: every access to the card memory is
// checked against its 48 KiB.
#include "hw/net/ne2000.h"

#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "system/bootdevice.h"
#include "util/module.h"

namespace {

// Emulates the NE2000 register file, its card memory and a PCI card built around them. Port
// accesses enter through ne2000_read and ne2000_write, which split them into paged registers, the
// remote DMA data port and the reset port. Guest drivers fill card memory through the data port
// and start a transmit with the command register; received frames are filtered, then written to
// the ring with a header in front. Both directions report through isr, and update_irq turns isr
// and imr into the interrupt level. A bus front end must set the MAC address before ne2000_reset
// and create the NIC before traffic flows.
enum { E8390_STOP = 0x01, E8390_TRANS = 0x04, E8390_RREAD = 0x08, E8390_RWRITE = 0x10 };
enum { ENISR_RX = 0x01, ENISR_TX = 0x02, ENISR_RDC = 0x40, ENISR_RESET = 0x80 };
// One past the last usable byte, and equal to NE2000_MEM_SIZE: 48 * 1024 = 0xC000. As an exclusive
// end it is a legal stop value but not a legal current page.
constexpr uint32_t kRingEnd = 0xC000;
// The largest standard Ethernet frame including its checksum; ring_full demands this much room
// whatever the size of the arriving frame.
constexpr size_t kMinFree = 1518;

// The line is a level derived from isr and imr, so call this after changing either. The mask drops
// bit 7, so the reset flag can be polled but does not interrupt.
void update_irq(NE2000State *s) { yavo_set_irq(s->irq, (s->isr & s->imr & 0x7f) != 0); }

// The card memory map: the PROM at 0-31 and the packet buffer at
// 0x4000-0xBFFF; anything else reads as ones and ignores writes.
bool mem_valid(uint32_t addr, unsigned width)
{
    return (addr + width <= 32) || (addr >= 0x4000 && addr + width <= kRingEnd);
}

void ne2000_send(NE2000State *s)
{
    uint32_t index = (uint32_t)s->tpsr << 8;
    // Pages from 0xC0 up are folded back into the packet buffer: tpsr 0xC0 gives 0xC000, which
    // becomes 0x4000.
    if (index >= kRingEnd) index -= 0x8000;
    // A frame that would pass the end is not sent: tpsr 0xBF with a count of 0x200 reaches 0xC100.
    // Completion is still reported below, so a driver waiting for the transmit bit does not hang.
    if (index + s->tcnt <= kRingEnd) {
        yavo_send_packet(yavo_get_queue(s->nic), s->mem + index, s->tcnt);
    }
    s->tsr = 0x01;
    s->isr |= ENISR_TX;
    s->cmd &= ~E8390_TRANS;
    update_irq(s);
}

void ioport_write(NE2000State *s, uint32_t off, uint8_t val)
{
    int page = s->cmd >> 6;
    if (off == 0) {
        s->cmd = val;
        // A stop command is only stored. Even with the transmit bit set it sends nothing, and the
        // reset flag stays as it was.
        if (val & E8390_STOP) return;
        s->isr &= ~ENISR_RESET;
        // With a count of zero no data port access is needed to finish the transfer, so completion
        // is reported at once; otherwise dma_update does it.
        if ((val & (E8390_RREAD | E8390_RWRITE)) && s->rcnt == 0) {
            s->isr |= ENISR_RDC;
            update_irq(s);
        }
        if (val & E8390_TRANS) ne2000_send(s);
        return;
    }
    if (page == 0) {
        switch (off) {
        // Start and stop take a page number and hold a byte address. 0xC0 is accepted because the
        // end is exclusive, while 0xC1 would give 0xC100 and leaves the old value in place. The
        // boundary and current page must be below 0xC0.
        case 1: if ((uint32_t)val << 8 <= kRingEnd) s->start = (uint32_t)val << 8; break;
        case 2: if ((uint32_t)val << 8 <= kRingEnd) s->stop = (uint32_t)val << 8; break;
        case 3: if ((uint32_t)val << 8 < kRingEnd) s->boundary = val; break;
        case 4: s->tpsr = val; break;
        case 5: s->tcnt = (uint16_t)((s->tcnt & 0xff00) | val); break;
        case 6: s->tcnt = (uint16_t)((s->tcnt & 0x00ff) | val << 8); break;
        case 7:
            // Writing a one clears that flag. Bit 7 is masked out, so only a command without the
            // stop bit clears the reset flag.
            s->isr &= ~(val & 0x7f);
            update_irq(s);
            break;
        case 8: s->rsar = (s->rsar & 0xff00) | val; break;
        case 9: s->rsar = (s->rsar & 0x00ff) | (uint32_t)val << 8; break;
        case 0x0a: s->rcnt = (uint16_t)((s->rcnt & 0xff00) | val); break;
        case 0x0b: s->rcnt = (uint16_t)((s->rcnt & 0x00ff) | val << 8); break;
        case 0x0c: s->rxcr = val; break;
        case 0x0e: s->dcfg = val; break;
        case 0x0f:
            s->imr = val;
            update_irq(s);
            break;
        default: break;
        }
    } else if (page == 1) {
        if (off >= 1 && off <= 6) {
            // These bytes can be read back but do not affect reception: ne2000_receive compares
            // the destination with the PROM copy in card memory.
            s->phys[off - 1] = val;
        } else if (off == 7) {
            if ((uint32_t)val << 8 < kRingEnd) s->curpag = val;
        } else if (off >= 8) {
            s->mult[off - 8] = val;
        }
    }
}

uint8_t ioport_read(NE2000State *s, uint32_t off)
{
    int page = s->cmd >> 6;
    if (off == 0) return s->cmd;
    switch (page) {
    case 0:
        switch (off) {
        case 3: return s->boundary;
        case 4: return s->tsr;
        case 7: return s->isr;
        case 8: return (uint8_t)s->rsar;
        case 9: return (uint8_t)(s->rsar >> 8);
        case 0x0a: return 0x50;
        case 0x0b: return 0x43;
        case 0x0c: return s->rsr;
        default: return 0;
        }
    case 1:
        // Offset 0 has already returned the command register, so off - 1 cannot go below zero
        // here.
        if (off <= 6) return s->phys[off - 1];
        if (off == 7) return s->curpag;
        return s->mult[off - 8];
    case 2:
        if (off == 1) return (uint8_t)(s->start >> 8);
        if (off == 2) return (uint8_t)(s->stop >> 8);
        return 0;
    default:
        return (off == 5 || off == 6) ? 0x40 : 0;
    }
}

void dma_update(NE2000State *s, unsigned width)
{
    s->rsar += width;
    // The wrap is taken only when the address lands exactly on stop, which lets a driver read a
    // frame across the ring end in one transfer.
    if (s->rsar == s->stop) s->rsar = s->start;
    // A last access wider than the remaining count still completes the transfer: with one byte
    // left and a width of 2, the count becomes 0 instead of wrapping to 0xFFFF.
    if (s->rcnt <= width) {
        s->rcnt = 0;
        s->isr |= ENISR_RDC;
        update_irq(s);
    } else {
        s->rcnt = (uint16_t)(s->rcnt - width);
    }
}

uint32_t data_read(NE2000State *s, unsigned width)
{
    uint32_t v;
    if (width == 1) {
        v = s->rsar < NE2000_MEM_SIZE && mem_valid(s->rsar, 1) ? s->mem[s->rsar] : 0xff;
    } else {
        // Wide accesses are aligned down for the memory access only; dma_update still advances the
        // unaligned address. From 0x4001 a word comes from 0x4000-0x4001 and the address moves on
        // to 0x4003.
        uint32_t a = s->rsar & ~1u;
        v = width == 2 ? 0xffff : 0xffffffff;
        if (mem_valid(a, width)) {
            v = 0;
            // The lowest address supplies the low byte: 0x52 followed by 0x54 reads as 0x5452.
            for (unsigned i = 0; i < width; i++) v |= (uint32_t)s->mem[a + i] << (8 * i);
        }
    }
    dma_update(s, width);
    return v;
}

void data_write(NE2000State *s, uint32_t v, unsigned width)
{
    // Once the count has run out, writes no longer touch card memory. data_read has no such test
    // and keeps advancing the address.
    if (s->rcnt == 0) return;
    uint32_t a = width == 1 ? s->rsar : s->rsar & ~1u;
    if (mem_valid(a, width)) {
        for (unsigned i = 0; i < width; i++) s->mem[a + i] = (uint8_t)(v >> (8 * i));
    }
    dma_update(s, width);
}

uint64_t ne2000_read(void *opaque, hwaddr addr, unsigned size)
{
    NE2000State *s = (NE2000State *)opaque;
    if (addr < 0x10 && size == 1) return ioport_read(s, (uint32_t)addr);
    if (addr == 0x10) {
        // A 4-byte access moves four bytes whatever the mode. For smaller ones bit 0 of dcfg
        // decides: set moves two bytes, clear moves one, even if the guest used a 2-byte access.
        unsigned width = size == 4 ? 4 : (size <= 2 && (s->dcfg & 1)) ? 2 : 1;
        return data_read(s, width);
    }
    if (addr == 0x1f && size == 1) {
        // Reading this port is what triggers the reset; the value returned carries no information.
        ne2000_reset(s);
        return 0;
    }
    // Unclaimed accesses read as all ones of their own width, such as 0xFF or 0xFFFF. Eight bytes
    // need their own case, since shifting a 64-bit value by 64 is undefined.
    return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

void ne2000_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NE2000State *s = (NE2000State *)opaque;
    if (addr < 0x10 && size == 1) {
        ioport_write(s, (uint32_t)addr, (uint8_t)val);
    } else if (addr == 0x10) {
        unsigned width = size == 4 ? 4 : (size <= 2 && (s->dcfg & 1)) ? 2 : 1;
        data_write(s, (uint32_t)val, width);
    }
}

const MemoryRegionAccessOps ne2000_ops = {
    .read = ne2000_read,
    .write = ne2000_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// Free bytes in the receive ring; a ring the guest set up inside out has
// none.
bool ring_full(NE2000State *s)
{
    // Returns true when fewer than kMinFree bytes are free. This test also guarantees
    // ne2000_receive a non-zero ring length, without which its wrap loop would not end.
    if (s->stop <= s->start) return true;
    int64_t index = (int64_t)s->curpag << 8, boundary = (int64_t)s->boundary << 8;
    // Equal pages count as an empty ring. For a ring at 0x4600-0x8000 with current page 0x49,
    // boundary 0x4A leaves 0x100 bytes, which is too few, while boundary 0x46 leaves 0x3A00 -
    // 0x300 = 0x3700.
    int64_t avail = index < boundary ? boundary - index
                                     : ((int64_t)s->stop - s->start) - (index - boundary);
    return avail < (int64_t)kMinFree;
}

}  // namespace

void ne2000_reset(NE2000State *s)
{
    s->isr = ENISR_RESET;
    memcpy(s->mem, s->c.macaddr.a, 6);
    s->mem[14] = s->mem[15] = 0x57;
    // Each PROM byte is stored twice, so 52 54 becomes 52 52 54 54. The loop runs downwards
    // because it expands in place; going up would overwrite source bytes before they were read.
    for (int i = 15; i >= 0; i--) {
        s->mem[2 * i] = s->mem[i];
        s->mem[2 * i + 1] = s->mem[i];
    }
}

ssize_t ne2000_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NE2000State *s = (NE2000State *)yavo_get_nic_opaque(nc);
    // Here -1 refuses the frame, while the filters below return the full size, so an unwanted
    // frame counts as taken.
    if ((s->cmd & E8390_STOP) || ring_full(s)) return -1;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (size < 6) return (ssize_t)size;
    // Bit 0x10 of rxcr accepts everything. Otherwise 0x04 admits broadcast and 0x08 admits
    // multicast, subject to the hash; broadcast is tested first because its address also has the
    // multicast bit set.
    if (!(s->rxcr & 0x10)) {
        if (!memcmp(buf, bcast, 6)) {
            if (!(s->rxcr & 0x04)) return (ssize_t)size;
        } else if (buf[0] & 1) {
            if (!(s->rxcr & 0x08)) return (ssize_t)size;
            // The top six CRC bits pick one of 64 filter bits: index 37 means byte 4, bit 5 of
            // mult.
            uint32_t index = net_crc32(buf, 6) >> 26;
            // The PROM holds every address byte twice, hence the even offsets in the comparison
            // that follows.
            if (!(s->mult[index >> 3] & (1 << (index & 7)))) return (ssize_t)size;
        } else if (s->mem[0] != buf[0] || s->mem[2] != buf[1] || s->mem[4] != buf[2] || s->mem[6] != buf[3] ||
                   s->mem[8] != buf[4] || s->mem[10] != buf[5]) {
            return (ssize_t)size;
        }
    }
    uint32_t ring = s->stop - s->start;
    uint32_t index = (uint32_t)s->curpag << 8;
    // Register writes keep the current page below 0xC0, but a loaded state is not checked for it,
    // so an outside page restarts at the ring start.
    if (index >= kRingEnd) index = s->start;
    // The length reported to the guest counts the 4-byte header. For 100 bytes it is 104, and 104
    // + 4 + 255 rounded down to a page is 0x100, so a frame at 0x4700 puts the next one at 0x4800.
    uint32_t total = (uint32_t)size + 4;
    uint32_t next = index + ((total + 4 + 255) & ~255u);
    while (next >= s->stop) next -= ring;
    s->rsr = 0x01;
    if (buf[0] & 1) s->rsr |= 0x20;
    // The header holds status, next page, then the length with its low byte first. The 100-byte
    // broadcast above gives 0x21, 0x48, 104, 0.
    uint8_t hdr[4] = {s->rsr, (uint8_t)(next >> 8), (uint8_t)total, (uint8_t)(total >> 8)};
    // Header and frame go round the ring; a frame longer than the ring
    // overwrites its own start rather than leaving the card memory.
    uint32_t at = index;
    auto put = [&](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            s->mem[at] = p[i];
            if (++at >= s->stop) at = s->start;
        }
    };
    put(hdr, 4);
    put(buf, size);
    // The current page moves and the interrupt is raised only after the data is in place, so the
    // driver finds a complete frame.
    s->curpag = (uint8_t)(next >> 8);
    s->isr |= ENISR_RX;
    update_irq(s);
    return (ssize_t)size;
}

void ne2000_setup_io(NE2000State *s, DeviceState *owner, unsigned size)
{
    memory_region_init_io(&s->io, OBJECT(owner), &ne2000_ops, s, "ne2000", size);
}

namespace {

int ne2000_post_load(void *opaque, int version_id)
{
    NE2000State *s = (NE2000State *)opaque;
    // Streams before version 2 carry no rxcr, so this chooses broadcast plus hashed multicast,
    // without promiscuous mode.
    if (version_id < 2) s->rxcr = 0x0c;
    // Keep the ring inside the card memory whatever the stream said.
    if (s->start > kRingEnd) s->start = kRingEnd;
    if (s->stop > kRingEnd) s->stop = kRingEnd;
    return 0;
}

bool from_v2(void *, int version_id) { return version_id >= 2; }

#define NF(name, field, type) \
    vmstate_field(name, offsetof(NE2000State, field), sizeof(((NE2000State *)0)->field), &vmstate_info_##type)
#define NB(name, field, n) vmstate_field(name, offsetof(NE2000State, field), n, &vmstate_info_buffer, VMS_BYTES)

constexpr SavedStateField rxcr_field()
{
    // The NF macro cannot express a condition, so the field is built here and given from_v2, which
    // leaves it out for older streams.
    SavedStateField f = NF("rxcr", rxcr, uint8);
    f.field_exists = from_v2;
    return f;
}

// The order and sizes of these entries are the stream format; the four unused bytes hold a place
// in it and must stay.
const SavedStateField ne2000_fields[] = {
    rxcr_field(),
    NF("cmd", cmd, uint8), NF("start", start, uint32), NF("stop", stop, uint32), NF("boundary", boundary, uint8),
    NF("tsr", tsr, uint8), NF("tpsr", tpsr, uint8), NF("tcnt", tcnt, uint16), NF("rcnt", rcnt, uint16),
    NF("rsar", rsar, uint32), NF("rsr", rsr, uint8), NF("isr", isr, uint8), NF("dcfg", dcfg, uint8),
    NF("imr", imr, uint8), NB("phys", phys, 6), NF("curpag", curpag, uint8), NB("mult", mult, 8),
    vmstate_field("unused", 0, 4, &vmstate_info_unused_buffer, VMS_BYTES),
    NB("mem", mem, NE2000_MEM_SIZE),
    vmstate_end_of_fields(),
};

}  // namespace

const SavedStateDescription vmstate_ne2000 = {
    .name = "ne2000",
    .version_id = 2,
    .minimum_version_id = 0,
    .post_load = ne2000_post_load,
    .fields = ne2000_fields,
};

namespace {

// ---------------------------------------------------------------------------
// The PCI card

struct PCINE2000State {
    // This must remain the first member, because PCI_NE2000() casts the device pointer directly to
    // this struct.
    PCIDevice dev;
    NE2000State ne2000;
};

#define PCI_NE2000(obj) ((PCINE2000State *)(obj))

const NetClientOps net_ne2000_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = ne2000_receive,
};

void pci_ne2000_realize(PCIDevice *pci_dev, Error **)
{
    PCINE2000State *d = PCI_NE2000(pci_dev);
    NE2000State *s = &d->ne2000;
    DeviceState *dev = DEVICE(pci_dev);
    // Pin value 1 is INTA; the interrupt allocated below is raised on the pin named here.
    pci_dev->config[PCI_INTERRUPT_PIN] = 1;
    ne2000_setup_io(s, dev, 0x100);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    s->irq = pci_allocate_irq(pci_dev);
    yavo_macaddr_default_if_unset(&s->c.macaddr);
    // Runs after the MAC address is settled, since it copies that address into the PROM.
    ne2000_reset(s);
    s->nic = yavo_new_nic(&net_ne2000_info, &s->c, object_get_typename(OBJECT(pci_dev)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->c.macaddr.a);
}

void pci_ne2000_exit(PCIDevice *pci_dev)
{
    PCINE2000State *d = PCI_NE2000(pci_dev);
    // Releases the NIC and the interrupt object that realize created.
    yavo_del_nic(d->ne2000.nic);
    yavo_free_irq(d->ne2000.irq);
}

constexpr SavedStateField nested(const char *name, size_t off, size_t size, const SavedStateDescription *desc)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = off;
    f.size = size;
    f.flags = VMS_NESTED;
    f.nested = desc;
    return f;
}

const SavedStateField pci_ne2000_fields[] = {
    nested("dev", offsetof(PCINE2000State, dev), sizeof(PCIDevice), &vmstate_pci_device),
    nested("ne2000", offsetof(PCINE2000State, ne2000), sizeof(NE2000State), &vmstate_ne2000),
    vmstate_end_of_fields(),
};

// The card and the nested core carry separate versions: 3 is the only one accepted here, while the
// core's own description is at 2.
const SavedStateDescription vmstate_pci_ne2000 = {
    .name = "ne2000", .version_id = 3, .minimum_version_id = 3, .fields = pci_ne2000_fields,
};

const DeviceProperty ne2000_properties[] = {
    DEFINE_NIC_PROPERTIES(PCINE2000State, ne2000.c),
};

void ne2000_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_ne2000_realize;
    k->exit = pci_ne2000_exit;
    k->romfile = "efi-ne2k_pci.rom";
    k->vendor_id = 0x10EC;
    k->device_id = 0x8029;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->vmsd = &vmstate_pci_ne2000;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    device_class_set_props(dc, ne2000_properties);
}

void ne2000_instance_init(Object *obj)
{
    PCINE2000State *d = PCI_NE2000(obj);
    device_add_bootindex_property(obj, &d->ne2000.c.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

const InterfaceRef ne2000_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void ne2000_register_types(void)
{
    static TypeDescriptor t = {};
    t.name = "ne2k_pci";
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(PCINE2000State);
    t.instance_init = ne2000_instance_init;
    t.class_init = ne2000_class_init;
    t.interfaces = ne2000_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(ne2000_register_types)
