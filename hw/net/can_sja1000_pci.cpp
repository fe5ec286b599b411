// The PCI CAN boards built on the SJA1000: "kvaser_pci" (one controller
// behind the S5920 bridge's interrupt control register), "pcm3680_pci" and
// "mioe3680_pci" (two controllers sharing the board's interrupt).
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/can_pci_board.h"
#include "hw/net/can_sja1000.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// ---------------------------------------------------------------------------
// kvaser_pci

constexpr uint32_t S5920_INTCSR = 0x38;
constexpr uint32_t S5920_INTCSR_ADDON_INTENABLE = 0x2000;
constexpr uint32_t S5920_INTCSR_INTERRUPT_ASSERTED = 0x800000;

struct KvaserPCIState {
    // This must stay the first member, because KVASER_PCI and the callbacks reach the whole struct
    // by a plain cast of the object pointer.
    PCIDevice dev;
    MemoryRegion s5920_io, sja_io, xilinx_io;
    CanSJA1000State sja_state;
    CanBusState *canbus;
    // The last value the guest wrote, stored as is. Its asserted bit is not trusted as a level;
    // kvaser_s5920_read replaces it with the live one.
    uint32_t s5920_intcsr;
    // Tracked even while the enable bit is clear, so that a later write which sets that bit can
    // raise the pin at once.
    uint32_t s5920_irqstate;  // the controller's output level
    // The line handed to the controller, with kvaser_irq_handler at its other end. This struct
    // owns it: realize allocates it, and exit or a failed realize frees it.
    yavo_irq irq;
};

#define KVASER_PCI(obj) ((KvaserPCIState *)(obj))

// Gate between the controller and the PCI pin. The level is recorded first and forwarded only if
// the guest has enabled add-on interrupts. With s5920_intcsr at 0, a rising level changes
// s5920_irqstate alone; the later write of 0x2000 then raises the pin in kvaser_s5920_write.
void kvaser_irq_handler(void *opaque, int, int level)
{
    KvaserPCIState *d = (KvaserPCIState *)opaque;
    d->s5920_irqstate = level != 0;
    if (d->s5920_intcsr & S5920_INTCSR_ADDON_INTENABLE) {
        pci_set_irq(&d->dev, level != 0);
    }
}

uint64_t kvaser_s5920_read(void *opaque, hwaddr addr, unsigned)
{
    KvaserPCIState *d = (KvaserPCIState *)opaque;
    if (addr != S5920_INTCSR) {
        return 0;
    }
    // The asserted bit is computed on each read. If the guest stored 0x2000 and the controller is
    // asserting, the result is 0x802000, even though 0x800000 was never written.
    uint32_t v = d->s5920_intcsr & ~S5920_INTCSR_INTERRUPT_ASSERTED;
    if (d->s5920_irqstate) v |= S5920_INTCSR_INTERRUPT_ASSERTED;
    return v;
}

void kvaser_s5920_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    KvaserPCIState *d = (KvaserPCIState *)opaque;
    if (addr != S5920_INTCSR) {
        return;
    }
    uint32_t old = d->s5920_intcsr;
    d->s5920_intcsr = (uint32_t)val;
    // The pin has to move only when the enable bit flips while the controller asserts; with the
    // controller idle it is low either way. Going from 0 to 0x2000 raises it, going back to 0
    // lowers it, and the controller's own level stays recorded in both cases.
    if (d->s5920_irqstate && ((old ^ d->s5920_intcsr) & S5920_INTCSR_ADDON_INTENABLE)) {
        pci_set_irq(&d->dev, (d->s5920_intcsr & S5920_INTCSR_ADDON_INTENABLE) != 0);
    }
}

uint64_t kvaser_sja_read(void *opaque, hwaddr addr, unsigned size)
{
    KvaserPCIState *d = (KvaserPCIState *)opaque;
    // The window is 128 bytes, but offsets 0 to 31 alone reach the controller, where the offset is
    // the register number. The rest reads 0 and ignores writes.
    return addr < 32 ? can_sja_mem_read(&d->sja_state, addr, size) : 0;
}

void kvaser_sja_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    KvaserPCIState *d = (KvaserPCIState *)opaque;
    if (addr < 32) can_sja_mem_write(&d->sja_state, addr, val, size);
}

uint64_t kvaser_xilinx_read(void *, hwaddr addr, unsigned) { return addr == 7 ? 0xd0 : 0; }
void kvaser_xilinx_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionAccessOps kvaser_s5920_ops = {
    .read = kvaser_s5920_read,
    .write = kvaser_s5920_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};
// Guests may access 1 to 4 bytes, while the handlers implement one byte at a time. A 4-byte read
// at offset 0 therefore arrives as four reads of registers 0 to 3, side effects included.
const MemoryRegionAccessOps kvaser_sja_ops = {
    .read = kvaser_sja_read,
    .write = kvaser_sja_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};
const MemoryRegionAccessOps kvaser_xilinx_ops = {
    .read = kvaser_xilinx_read,
    .write = kvaser_xilinx_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};

void kvaser_reset(DeviceState *dev)
{
    KvaserPCIState *d = KVASER_PCI(dev);
    // The enable bit goes first, so a level change reported while the controller resets is
    // recorded by kvaser_irq_handler but not passed on to the pin.
    d->s5920_intcsr = 0;
    d->s5920_irqstate = 0;
    can_sja_hardware_reset(&d->sja_state);
}

void kvaser_reset_hold(Object *obj, ResetType) { kvaser_reset(DEVICE(obj)); }

void kvaser_realize(PCIDevice *pci_dev, Error **errp)
{
    KvaserPCIState *d = KVASER_PCI(pci_dev);
    // In PCI configuration space the value 1 means INTA#.
    pci_dev->config[PCI_INTERRUPT_PIN] = 1;
    d->irq = yavo_allocate_irq(kvaser_irq_handler, d, 0);
    can_sja_init(&d->sja_state, d->irq);
    // Connecting is the one step checked for failure. It runs before the regions and BARs are set
    // up, so the error path has just the interrupt line to give back.
    if (can_sja_connect_to_bus(&d->sja_state, d->canbus) < 0) {
        error_setg(errp, "can_sja_connect_to_bus failed");
        yavo_free_irq(d->irq);
        d->irq = nullptr;
        return;
    }
    memory_region_init_io(&d->s5920_io, OBJECT(d), &kvaser_s5920_ops, d, "kvaser_pci-s5920", 128);
    memory_region_init_io(&d->sja_io, OBJECT(d), &kvaser_sja_ops, d, "kvaser_pci-sja", 128);
    memory_region_init_io(&d->xilinx_io, OBJECT(d), &kvaser_xilinx_ops, d, "kvaser_pci-xilinx", 8);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->s5920_io);
    pci_register_bar(pci_dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &d->sja_io);
    pci_register_bar(pci_dev, 2, PCI_BASE_ADDRESS_SPACE_IO, &d->xilinx_io);
}

void kvaser_exit(PCIDevice *pci_dev)
{
    KvaserPCIState *d = KVASER_PCI(pci_dev);
    // The controller leaves the bus before its line is freed; while attached it could still be
    // handed a frame and drive the interrupt.
    can_sja_disconnect(&d->sja_state);
    yavo_free_irq(d->irq);
}

int kvaser_post_load(void *opaque, int)
{
    KvaserPCIState *d = (KvaserPCIState *)opaque;
    // The level is not in the saved fields, so it is derived from the controller, which has been
    // restored by now. Without this, INTCSR reads and the next change of the enable bit would work
    // from a stale level.
    d->s5920_irqstate = can_sja_irq_level(&d->sja_state);
    return 0;
}

const SavedStateField kvaser_fields[] = {
    vmstate_nested("dev", offsetof(KvaserPCIState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_field("s5920_intcsr", offsetof(KvaserPCIState, s5920_intcsr), 4, &vmstate_info_uint32),
    vmstate_nested("sja_state", offsetof(KvaserPCIState, sja_state), sizeof(CanSJA1000State), &vmstate_can_sja),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_kvaser_pci = {
    .name = "kvaser_pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = kvaser_post_load,
    .fields = kvaser_fields,
};

const DeviceProperty kvaser_properties[] = {
    DEFINE_PROP_LINK("canbus", KvaserPCIState, canbus, TYPE_CAN_BUS, CanBusState *),
};

const CanPciBoard kvaser_board = {
    "Kvaser PCICANx", 0x10e8, 0x8406, 0xff00, 0, 0, kvaser_realize, kvaser_exit, kvaser_reset_hold,
    &vmstate_kvaser_pci, kvaser_properties, G_N_ELEMENTS(kvaser_properties),
};

// ---------------------------------------------------------------------------
// pcm3680_pci and mioe3680_pci: two controllers, one PCI interrupt

struct DualSJAPCIState {
    // This must stay first for the same cast reason as in KvaserPCIState.
    PCIDevice dev;
    MemoryRegion sja_io[2];
    CanSJA1000State sja_state[2];
    // canbus[i] serves sja_state[i] and is filled by the link properties canbus0 and canbus1, so
    // each controller can sit on a different bus.
    CanBusState *canbus[2];
    yavo_irq irq;
};

#define DUAL_SJA_PCI(obj) ((DualSJAPCIState *)(obj))

// What differs between the two boards. The same constants are passed as class data at registration
// and found again at run time by dual_board.
struct DualSJABoard {
    const char *name;
    const char *desc;
    uint16_t device_id;
    uint32_t bar_size;
    int reg_shift;  // register r sits at offset r << reg_shift
    const char *region[2];
    const char *vmsd_name;
};

const DualSJABoard kPcm3680 = {"pcm3680_pci", "Pcm3680i PCICANx", 0xc002, 256, 0,
                               {"pcm3680i_pci-sja1", "pcm3680i_pci-sja2"}, "pcm3680i_pci"};
const DualSJABoard kMioe3680 = {"mioe3680_pci", "Mioe3680 PCICANx", 0xc302, 1024, 2,
                                {"mioe3680_pci-sja1", "mioe3680_pci-sja2"}, "mioe3680_pci"};

// Picks the board by the object's type name. Any name other than mioe3680_pci yields the pcm3680
// layout, so another board needs its own case here.
const DualSJABoard *dual_board(DualSJAPCIState *d)
{
    return !strcmp(object_get_typename(OBJECT(d)), kMioe3680.name) ? &kMioe3680 : &kPcm3680;
}

// The register number for an offset of a controller's window;
// false when the offset holds no register.
bool dual_reg(DualSJAPCIState *d, hwaddr addr, uint64_t *reg)
{
    const DualSJABoard *b = dual_board(d);
    if (b->reg_shift) {
        // Registers are four bytes apart here, so 32 of them fill 128 bytes. Offset 0x14 gives
        // 0x14 >> 2 = 5, and 0x15 to 0x17 also give 5 because the low two bits are shifted out.
        if (addr >= 128) return false;
        *reg = addr >> b->reg_shift;
        return true;
    }
    // Registers are packed one per byte on this board, so the offset is the register number and 32
    // bytes cover them.
    if (addr >= 32) return false;
    *reg = addr;
    return true;
}

// The callback receives just the device pointer, so the controller number N is fixed at compile
// time and each window gets its own instance.
template <int N>
uint64_t dual_read(void *opaque, hwaddr addr, unsigned size)
{
    DualSJAPCIState *d = (DualSJAPCIState *)opaque;
    uint64_t reg;
    if (!dual_reg(d, addr, &reg)) return 0;
    return can_sja_mem_read(&d->sja_state[N], reg, size);
}

template <int N>
void dual_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    DualSJAPCIState *d = (DualSJAPCIState *)opaque;
    uint64_t reg;
    if (dual_reg(d, addr, &reg)) can_sja_mem_write(&d->sja_state[N], reg, val, size);
}

// Entry i must use controller i: dual_realize pairs dual_ops[i] with sja_io[i] and BAR i.
const MemoryRegionAccessOps dual_ops[2] = {
    {.read = dual_read<0>, .write = dual_write<0>, .endianness = DEVICE_LITTLE_ENDIAN,
     .valid = {1, 4, false, nullptr}, .impl = {1, 1, false}},
    {.read = dual_read<1>, .write = dual_write<1>, .endianness = DEVICE_LITTLE_ENDIAN,
     .valid = {1, 4, false, nullptr}, .impl = {1, 1, false}},
};

void dual_reset_hold(Object *obj, ResetType)
{
    DualSJAPCIState *d = DUAL_SJA_PCI(obj);
    can_sja_hardware_reset(&d->sja_state[0]);
    can_sja_hardware_reset(&d->sja_state[1]);
}

void dual_realize(PCIDevice *pci_dev, Error **errp)
{
    DualSJAPCIState *d = DUAL_SJA_PCI(pci_dev);
    const DualSJABoard *b = dual_board(d);
    pci_dev->config[PCI_INTERRUPT_PIN] = 1;
    d->irq = pci_allocate_irq(pci_dev);
    for (int i = 0; i < 2; i++) {
        can_sja_init(&d->sja_state[i], d->irq);
    }
    for (int i = 0; i < 2; i++) {
        if (can_sja_connect_to_bus(&d->sja_state[i], d->canbus[i]) < 0) {
            error_setg(errp, "can_sja_connect_to_bus failed");
            can_sja_disconnect(&d->sja_state[0]);
            yavo_free_irq(d->irq);
            d->irq = nullptr;
            return;
        }
    }
    for (int i = 0; i < 2; i++) {
        // BAR i exposes controller i. The window is larger than the decoded part, and dual_reg
        // turns away the remaining offsets.
        memory_region_init_io(&d->sja_io[i], OBJECT(d), &dual_ops[i], d, b->region[i], b->bar_size);
        pci_register_bar(pci_dev, i, PCI_BASE_ADDRESS_SPACE_IO, &d->sja_io[i]);
    }
}

void dual_exit(PCIDevice *pci_dev)
{
    DualSJAPCIState *d = DUAL_SJA_PCI(pci_dev);
    // Both controllers leave their buses before the line they share is freed.
    can_sja_disconnect(&d->sja_state[0]);
    can_sja_disconnect(&d->sja_state[1]);
    yavo_free_irq(d->irq);
}

// Both boards save the same fields; their descriptions differ in name alone, which keeps a state
// of one board from being taken for the other.
const SavedStateField dual_fields[] = {
    vmstate_nested("dev", offsetof(DualSJAPCIState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("sja_state[0]", offsetof(DualSJAPCIState, sja_state[0]), sizeof(CanSJA1000State), &vmstate_can_sja),
    vmstate_nested("sja_state[1]", offsetof(DualSJAPCIState, sja_state[1]), sizeof(CanSJA1000State), &vmstate_can_sja),
    vmstate_end_of_fields(),
};

// This name identifies the saved state and differs from the type name pcm3680_pci. Changing it to
// match would make existing states unloadable.
const SavedStateDescription vmstate_pcm3680 = {
    .name = "pcm3680i_pci", .version_id = 1, .minimum_version_id = 1, .fields = dual_fields,
};
const SavedStateDescription vmstate_mioe3680 = {
    .name = "mioe3680_pci", .version_id = 1, .minimum_version_id = 1, .fields = dual_fields,
};

const DeviceProperty dual_properties[] = {
    DEFINE_PROP_LINK("canbus0", DualSJAPCIState, canbus[0], TYPE_CAN_BUS, CanBusState *),
    DEFINE_PROP_LINK("canbus1", DualSJAPCIState, canbus[1], TYPE_CAN_BUS, CanBusState *),
};

void dual_class_init(ObjectClass *klass, void *data)
{
    // The data pointer is one of the two static board tables, and its address also selects the
    // saved-state description below.
    const DualSJABoard *b = (const DualSJABoard *)data;
    const CanPciBoard board = {
        b->desc, 0x13fe, b->device_id, 0x0c09, 0x13fe, b->device_id, dual_realize, dual_exit, dual_reset_hold,
        b == &kMioe3680 ? &vmstate_mioe3680 : &vmstate_pcm3680, dual_properties, G_N_ELEMENTS(dual_properties),
    };
    can_pci_board_class_init(klass, &board);
}

void kvaser_class_init(ObjectClass *klass, void *)
{
    can_pci_board_class_init(klass, &kvaser_board);
}

void can_sja_pci_register_types(void)
{
    can_pci_board_register("kvaser_pci", sizeof(KvaserPCIState), kvaser_class_init, nullptr);
    // The cast drops const to fit the registration call; dual_class_init reads the table and does
    // not modify it.
    can_pci_board_register(kPcm3680.name, sizeof(DualSJAPCIState), dual_class_init, (void *)&kPcm3680);
    can_pci_board_register(kMioe3680.name, sizeof(DualSJAPCIState), dual_class_init, (void *)&kMioe3680);
}

}  // namespace

type_init(can_sja_pci_register_types)
