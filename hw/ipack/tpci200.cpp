// "tpci200": the TEWS TPCI200, a PCI carrier for four IndustryPack modules.
// Its BARs hold the bridge's local configuration registers, the carrier
// registers (LAS0), the modules' I/O, ID and INT spaces (LAS1) and their
// 16-bit (LAS2) and 8-bit (LAS3) memory; the modules' interrupts merge into
// INTA. Every offset comes from the guest and is reduced to its window.
#include <stddef.h>

#include "hw/ipack/ipack.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

// Answers guest accesses to the carrier: the configuration handlers work on a fixed table and
// three byte-order flags, the LAS0 handlers on control and status, and the LAS1 to LAS3 handlers
// pick a slot from the address and call that module's hooks. Interrupts travel the other way: a
// module line enters tpci200_set_irq, which filters it through the slot's control byte, records it
// in status and drives INTA. Guest acknowledgements lower the module's line and so come back
// through that same function.
#define TYPE_TPCI200 "tpci200"

namespace {

enum {
    IP_N_FROM_REG = 2,  // LAS0 control registers at 0x02 + 2 * slot
    REG_REV_ID = 0x00,
    REG_IP_A_CTRL = 0x02,
    REG_IP_D_CTRL = 0x08,
    REG_RESET = 0x0A,
    REG_STATUS = 0x0C,
    STATUS_TIMEOUT_SHIFT = 12,
    // Both masks are for INT0; shifted left by one they give INT1, so edge uses bits 4 and 5 and
    // enable bits 6 and 7 of a control byte.
    CTRL_INT_EDGE = 1 << 4,
    CTRL_INT_ENABLE = 1 << 6,
    N_MODULES = 4,
};

// State of one carrier. dev must stay the first member, since the object casts and the saved
// parent state both rely on it sitting at offset 0.
struct Tpci200 {
    PCIDevice dev;
    IpackBus bus;
    MemoryRegion mmio, io, las0, las1, las2, las3;
    bool big_endian[3];
    uint8_t ctrl[N_MODULES];
    // Two bits per slot, at 2 * slot + line, with the time-out bits from bit 12 up; INT1 of slot 2
    // is bit 5.
    uint16_t status;
    // The INTA level last set for level-sensitive lines; edge pulses leave it unchanged.
    uint8_t int_set;
};

#define TPCI200(obj) OBJECT_CHECK(Tpci200, (obj), TYPE_TPCI200)

const uint8_t local_config_regs[] = {
    0x00, 0xFF, 0xFF, 0x0F, 0x00, 0xFC, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x0F,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x60, 0x41, 0xD4, 0xA2, 0x20, 0x41, 0x14,
    0xA2, 0x20, 0x41, 0x14, 0xA2, 0x20, 0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00, 0x00, 0x08,
    0x01, 0x02, 0x00, 0x04, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x02, 0x41, 0x00, 0x00, 0x00,
    0x00, 0x40, 0x7A, 0x00, 0x52, 0x92, 0x24, 0x02,
};
static_assert(sizeof(local_config_regs) == 0x58, "local configuration registers");

// Offsets in the local configuration of the byte-order bits of spaces 0-2.
constexpr hwaddr endian_reg[3] = {0x2B, 0x2F, 0x33};

// Null for an empty slot, so callers test the class before they touch the module or its hooks.
IpackDeviceClass *module_class(IpackDevice *ip) { return ip ? IPACK_DEVICE_GET_CLASS(ip) : nullptr; }

// Byte order of local space SPACE: the address and value as the module
// sees them.
void adjust(Tpci200 *s, int space, hwaddr *addr, uint64_t *val, unsigned size)
{
    // Reads call this twice: first without a value, to correct a byte address before decoding,
    // then with the result, to swap a word. In big-endian mode a byte read at 0x8A reaches 0x8B,
    // and a word 0x0049 becomes 0x4900.
    if (!s->big_endian[space]) return;
    if (size == 1) {
        *addr ^= 1;
    } else if (size == 2 && val) {
        *val = (uint16_t)(((*val & 0xFF) << 8) | ((*val >> 8) & 0xFF));
    }
}

// Interrupt handler given to the module bus; opaque is the module, and its parent bus leads back
// to the carrier.
void tpci200_set_irq(void *opaque, int n, int level)
{
    IpackDevice *ip = IPACK_DEVICE(opaque);
    Tpci200 *dev = TPCI200(DEVICE(ip)->parent_bus->parent);
    int slot = ip->slot;
    if (n < 0 || n > 1 || slot < 0 || slot >= N_MODULES) return;
    uint8_t ctrl = dev->ctrl[slot];
    // A line that is not enabled changes neither status nor INTA.
    if (!(ctrl & (CTRL_INT_ENABLE << n))) return;
    uint16_t prev = dev->status;
    uint16_t bit = (uint16_t)(1u << (2 * slot + n));
    if (level) {
        dev->status |= bit;
    } else {
        dev->status &= ~bit;
    }
    // A repeated level stops here, so an edge-sensitive line pulses INTA once per rise.
    if (dev->status == prev) return;
    if (ctrl & (CTRL_INT_EDGE << n)) {
        if (level) {
            // Makes an edge and then restores the level held for other sources: with int_set 0
            // INTA goes 1 then 0, with int_set 1 it goes 0 then 1.
            pci_set_irq(&dev->dev, !dev->int_set);
            pci_set_irq(&dev->dev, dev->int_set);
        }
        return;
    }
    // INTA is shared, so it may drop only when no level-sensitive line of any slot is pending.
    // Edge-sensitive bits are masked out, as they stay in status without holding INTA.
    uint16_t level_mask = 0;
    for (int i = 0; i < N_MODULES; i++) {
        for (int j = 0; j < 2; j++) {
            if (!(dev->ctrl[i] & (CTRL_INT_EDGE << j))) level_mask |= (uint16_t)(1u << (2 * i + j));
        }
    }
    bool pending = (dev->status & level_mask) != 0;
    if (pending && !dev->int_set) {
        pci_set_irq(&dev->dev, 1);
        dev->int_set = 1;
    } else if (!pending && dev->int_set) {
        pci_set_irq(&dev->dev, 0);
        dev->int_set = 0;
    }
}

// ---------------------------------------------------------------------------
// Local configuration registers (BARs 0 and 1)

uint64_t cfg_read(void *opaque, hwaddr addr, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    uint64_t ret = 0;
    // Builds the value byte by byte, lowest address in the lowest bits, so accesses of any size
    // and those running past the table work: offset 0x54 gives 0x02249252, and bytes from 0x58 on
    // read 0.
    for (unsigned i = 0; i < size; i++) {
        hwaddr a = addr + i;
        uint8_t b = a < sizeof(local_config_regs) ? local_config_regs[a] : 0;
        for (int sp = 0; sp < 3; sp++) {
            // The table has bit 0 clear at these three offsets, so setting it is enough to show
            // the current mode.
            if (a == endian_reg[sp] && s->big_endian[sp]) b |= 1;
        }
        ret |= (uint64_t)b << (8 * i);
    }
    return ret;
}

void cfg_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    for (unsigned i = 0; i < size; i++) {
        hwaddr a = addr + i;
        uint8_t b = (uint8_t)(val >> (8 * i));
        for (int sp = 0; sp < 3; sp++) {
            // Only these three bits are kept; other written bytes are dropped and the table stays
            // constant. A 4-byte write at 0x28 reaches 0x2B with its top byte, so bit 24 selects
            // the order of space 0.
            if (a == endian_reg[sp]) s->big_endian[sp] = b & 1;
        }
    }
}

// ---------------------------------------------------------------------------
// LAS0: carrier registers

uint64_t las0_read(void *opaque, hwaddr addr, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    adjust(s, 0, &addr, nullptr, size);
    uint64_t ret = 0;
    if (addr >= REG_IP_A_CTRL && addr <= REG_IP_D_CTRL && !(addr & 1)) {
        // Even offsets 0x02 to 0x08 map to slots 0 to 3; 0x06 gives (6 - 2) / 2 = 2. Offsets
        // matched by neither branch read 0.
        ret = s->ctrl[(addr - REG_IP_A_CTRL) / IP_N_FROM_REG];
    } else if (addr == REG_STATUS) {
        ret = s->status;
    }
    adjust(s, 0, &addr, &ret, size);
    return ret;
}

void las0_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    adjust(s, 0, &addr, &val, size);
    if (addr >= REG_IP_A_CTRL && addr <= REG_IP_D_CTRL && !(addr & 1)) {
        s->ctrl[(addr - REG_IP_A_CTRL) / IP_N_FROM_REG] = (uint8_t)val;
    } else if (addr == REG_STATUS) {
        // Writing 1 acknowledges. Module bits are not cleared here: lowering the line makes
        // tpci200_set_irq clear the bit and re-evaluate INTA. Time-out bits have no line behind
        // them and are cleared directly.
        for (int slot = 0; slot < N_MODULES; slot++) {
            IpackDevice *ip = ipack_device_find(&s->bus, slot);
            if (ip) {
                if (val & (1u << (2 * slot))) yavo_irq_lower(ip->irq[0]);
                if (val & (1u << (2 * slot + 1))) yavo_irq_lower(ip->irq[1]);
            }
            if (val & (1u << (STATUS_TIMEOUT_SHIFT + slot))) {
                s->status &= ~(1u << (STATUS_TIMEOUT_SHIFT + slot));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// LAS1: module I/O, ID and INT spaces

uint64_t las1_read(void *opaque, hwaddr addr, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    adjust(s, 1, &addr, nullptr, size);
    // Each slot has 256 bytes: bits 8-9 pick the slot and bits 6-7 the space, where 0 and 1
    // together form the 128-byte I/O space. Address 0x188 is slot 1, ID space, offset 8.
    int slot = (int)(addr >> 8) & 3;
    int space = (int)(addr >> 6) & 3;
    IpackDevice *ip = ipack_device_find(&s->bus, slot);
    IpackDeviceClass *k = module_class(ip);
    uint64_t ret = 0;
    if (!k) return 0;
    if (space <= 1) {
        if (k->io_read) ret = k->io_read(ip, addr & 0x7F);
    } else if (space == 2) {
        if (k->id_read) ret = k->id_read(ip, addr & 0x3F);
    } else {
        uint8_t off = addr & 0x3F;
        // Reading INT offset 0 or 2 acknowledges INT0 or INT1. A pending level-sensitive line is
        // lowered before the module's hook runs, so a line the hook raises again stays raised.
        if (off == 0 || off == 2) {
            unsigned n = off / 2;
            bool edge = s->ctrl[slot] & (CTRL_INT_EDGE << n);
            if ((s->status & (1u << (2 * slot + n))) && !edge) yavo_irq_lower(ip->irq[n]);
        }
        if (k->int_read) ret = k->int_read(ip, off);
    }
    adjust(s, 1, &addr, &ret, size);
    return ret;
}

void las1_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    adjust(s, 1, &addr, &val, size);
    int slot = (int)(addr >> 8) & 3;
    int space = (int)(addr >> 6) & 3;
    IpackDevice *ip = ipack_device_find(&s->bus, slot);
    IpackDeviceClass *k = module_class(ip);
    if (!k) return;
    if (space <= 1) {
        if (k->io_write) k->io_write(ip, addr & 0x7F, (uint16_t)val);
    } else if (space == 2) {
        if (k->id_write) k->id_write(ip, addr & 0x3F, (uint16_t)val);
    } else if (k->int_write) {
        // Unlike a read, a write to the INT space acknowledges nothing by itself.
        k->int_write(ip, addr & 0x3F, (uint16_t)val);
    }
}

// ---------------------------------------------------------------------------
// LAS2 and LAS3: module memory

uint64_t las2_read(void *opaque, hwaddr addr, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    adjust(s, 2, &addr, nullptr, size);
    // The 32 MB window gives each slot 8 MB: 0x1801234 is slot 3, offset 0x1234.
    IpackDevice *ip = ipack_device_find(&s->bus, (int)(addr >> 23) & 3);
    IpackDeviceClass *k = module_class(ip);
    uint64_t ret = k && k->mem_read16 ? k->mem_read16(ip, addr & 0x7FFFFF) : 0;
    adjust(s, 2, &addr, &ret, size);
    return ret;
}

void las2_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Tpci200 *s = TPCI200(opaque);
    adjust(s, 2, &addr, &val, size);
    IpackDevice *ip = ipack_device_find(&s->bus, (int)(addr >> 23) & 3);
    IpackDeviceClass *k = module_class(ip);
    if (k && k->mem_write16) k->mem_write16(ip, addr & 0x7FFFFF, (uint16_t)val);
}

uint64_t las3_read(void *opaque, hwaddr addr, unsigned)
{
    Tpci200 *s = TPCI200(opaque);
    // Slots are 4 MB apart here, so 0xFFFFFF is the last byte of slot 3. Accesses are single bytes
    // and this space has no byte-order flag, hence no adjust.
    IpackDevice *ip = ipack_device_find(&s->bus, (int)(addr >> 22) & 3);
    IpackDeviceClass *k = module_class(ip);
    return k && k->mem_read8 ? k->mem_read8(ip, addr & 0x3FFFFF) : 0;
}

void las3_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Tpci200 *s = TPCI200(opaque);
    IpackDevice *ip = ipack_device_find(&s->bus, (int)(addr >> 22) & 3);
    IpackDeviceClass *k = module_class(ip);
    if (k && k->mem_write8) k->mem_write8(ip, addr & 0x3FFFFF, (uint8_t)val);
}

const MemoryRegionAccessOps cfg_ops = {
    .read = cfg_read,
    .write = cfg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};
// Words only, so in this space adjust swaps values and never changes an address.
const MemoryRegionAccessOps las0_ops = {
    .read = las0_read,
    .write = las0_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {2, 2, false},
    .impl = {2, 2, false},
};
const MemoryRegionAccessOps las1_ops = {
    .read = las1_read,
    .write = las1_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 2, false},
    .impl = {1, 2, false},
};
const MemoryRegionAccessOps las2_ops = {
    .read = las2_read,
    .write = las2_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 2, false},
    .impl = {1, 2, false},
};
const MemoryRegionAccessOps las3_ops = {
    .read = las3_read,
    .write = las3_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
    .impl = {1, 1, false},
};

void tpci200_realize(PCIDevice *pci_dev, Error **)
{
    Tpci200 *s = TPCI200(pci_dev);
    uint8_t *c = pci_dev->config;
    pci_set_word(c + PCI_COMMAND, 0x0003);
    pci_set_word(c + PCI_STATUS, 0x0280);
    pci_set_byte(c + PCI_INTERRUPT_PIN, 0x01);
    // Start of a linked list in which the second byte of each entry is the next offset: 0x40 leads
    // to 0x48, that to 0x4C, and a 0 there ends it.
    pci_set_byte(c + PCI_CAPABILITY_LIST, 0x40);
    pci_set_long(c + 0x40, 0x48014801);
    pci_set_long(c + 0x48, 0x00024C06);
    pci_set_long(c + 0x4C, 0x00000003);
    memory_region_init_io(&s->mmio, OBJECT(s), &cfg_ops, s, "tpci200_mmio", 128);
    // Shares handlers and state with the memory BAR, so a byte order set through one shows in the
    // other.
    memory_region_init_io(&s->io, OBJECT(s), &cfg_ops, s, "tpci200_io", 128);
    memory_region_init_io(&s->las0, OBJECT(s), &las0_ops, s, "tpci200_las0", 256);
    memory_region_init_io(&s->las1, OBJECT(s), &las1_ops, s, "tpci200_las1", 1024);
    memory_region_init_io(&s->las2, OBJECT(s), &las2_ops, s, "tpci200_las2", 32 * 1024 * 1024);
    memory_region_init_io(&s->las3, OBJECT(s), &las3_ops, s, "tpci200_las3", 16 * 1024 * 1024);
    pci_register_bar(pci_dev, 0, 0, &s->mmio);
    pci_register_bar(pci_dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    pci_register_bar(pci_dev, 2, 0, &s->las0);
    pci_register_bar(pci_dev, 3, 0, &s->las1);
    pci_register_bar(pci_dev, 4, 0, &s->las2);
    pci_register_bar(pci_dev, 5, 0, &s->las3);
    // The bus size matches ctrl and the slot range tpci200_set_irq accepts; change them together.
    ipack_bus_init(&s->bus, sizeof(s->bus), DEVICE(pci_dev), N_MODULES, tpci200_set_irq);
}

constexpr SavedStateField parent_pci()
{
    // Members not set below stay zero, the offset among them, which is right only while dev comes
    // first in Tpci200.
    SavedStateField f = {};
    f.name = "dev";
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// status and int_set are saved together, so that after a restore the handler still knows whether
// INTA must be lowered. The memory regions are left out because realize rebuilds them.
const SavedStateField tpci200_fields[] = {
    parent_pci(),
    vmstate_field("big_endian", offsetof(Tpci200, big_endian), 1, &vmstate_info_bool, VMS_ARRAY, 0, 3),
    vmstate_field("ctrl", offsetof(Tpci200, ctrl), 1, &vmstate_info_uint8, VMS_ARRAY, 0, N_MODULES),
    vmstate_field("status", offsetof(Tpci200, status), 2, &vmstate_info_uint16),
    vmstate_field("int_set", offsetof(Tpci200, int_set), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_tpci200 = {
    .name = "tpci200",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = tpci200_fields,
};

void tpci200_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = tpci200_realize;
    k->vendor_id = 0x1498;
    k->device_id = 0x30C8;
    k->class_id = 0x0680;
    k->subsystem_vendor_id = 0x1498;
    k->subsystem_id = 0x300A;
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
    dc->desc = "TEWS TPCI200 IndustryPack carrier";
    dc->vmsd = &vmstate_tpci200;
}

// The empty entry ends the list.
const InterfaceRef tpci200_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor tpci200_type = {
    .name = TYPE_TPCI200,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(Tpci200),
    .class_init = tpci200_class_init,
    .interfaces = tpci200_interfaces,
};

void tpci200_register_types(void)
{
    type_register_static(&tpci200_type);
}

}  // namespace

type_init(tpci200_register_types)
