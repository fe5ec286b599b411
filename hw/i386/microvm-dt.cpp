// The microvm board's device tree, handed to the guest as fw_cfg "etc/fdt":
// the I/O APICs, the virtio-mmio transports that have a device, xHCI, the
// PCIe host and the ISA serial ports and RTC.
#include <glib.h>
#include <libfdt.h>
#include <stdio.h>
#include <string.h>

#include "hw/char/serial-isa.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev.h"
#include "hw/i386/microvm.h"
#include "hw/intc/ioapic.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/virtio/virtio-mmio.h"
#include "system/device_tree.h"
#include "util/error.h"

// Builds a flattened device tree by walking the system bus, turns the devices it recognises into
// nodes and publishes the packed blob through fw_cfg. dt_setup_microvm walks the bus twice,
// because dt_add_ioapic stores the phandles in mms->ioapic_phandle that dt_add_microvm_irq needs
// for the nodes of the second walk. Node addresses come from the mapped memory regions, the board
// constants, the PCIe configuration left by board creation, or the ISA devices' properties.
// children_in_order reverses the bus list, so a list C, B, A is visited as A, B, C.
static GPtrArray *children_in_order(BusState *bus)
{
    GPtrArray *kids = g_ptr_array_new();
    for (BusChildEntry *k = bus->children; k; k = k->next) {
        g_ptr_array_insert(kids, 0, k->child);
    }
    return kids;
}

static void dt_set_reg(void *fdt, const char *node, uint64_t base, uint64_t size)
{
    // The array holds pairs of cell count and value: two cells for the address and two for the
    // size, as the root's #address-cells and #size-cells demand. Base 0x3F8 with size 8 becomes
    // the cells 0, 0x3F8, 0, 8.
    uint64_t cells[4] = {2, base, 2, size};
    yavo_fdt_setprop_sized_cells_from_array(fdt, node, "reg", 2, cells);
}

void dt_add_microvm_irq(MicrovmMachine *mms, void *fdt, const char *nodename, uint32_t irq)
{
    int index = 0;
    if (irq >= MICROVM_IOAPIC_PINS) {
        index++;
        irq -= MICROVM_IOAPIC_PINS;
    }
    yavo_fdt_setprop_cell(fdt, nodename, "interrupt-parent", mms->ioapic_phandle[index]);
    // This property is written as raw bytes, so the cell is swapped to big-endian by hand. Two
    // cells per interrupt match the #interrupt-cells of 2 in the I/O APIC node.
    uint32_t cells[2] = {GUINT32_TO_BE(irq), 0};
    yavo_fdt_setprop(fdt, nodename, "interrupts", cells, sizeof(cells));
}

static uint64_t mmio_base(DeviceState *dev)
{
    MemoryRegion *mr = sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 0);
    // A region's addr is relative to its container, so the offsets of all enclosing regions are
    // added to get the guest physical address.
    hwaddr base = mr->addr;
    for (MemoryRegion *c = mr->container; c; c = c->container) {
        base += c->addr;
    }
    return base;
}

static void dt_add_ioapic(MicrovmMachine *mms, void *fdt, DeviceState *dev)
{
    uint64_t base = mmio_base(dev);
    int index;
    // The chip is told apart by its address alone. The index picks the phandle slot that
    // dt_add_microvm_irq reads; at an unknown address no node is made and no slot is touched.
    if (base == IOAPIC_DEFAULT_BASE_ADDRESS) {
        index = 0;
    } else if (base == MICROVM_IOAPIC2_BASE) {
        index = 1;
    } else {
        fprintf(stderr, "unknown ioapic @ %llx\n", (unsigned long long)base);
        return;
    }
    char *node = g_strdup_printf("/ioapic%d@%llx", index + 1, (unsigned long long)base);
    yavo_fdt_add_subnode(fdt, node);
    yavo_fdt_setprop_string(fdt, node, "compatible", "intel,ce4100-ioapic");
    yavo_fdt_setprop(fdt, node, "interrupt-controller", nullptr, 0);
    yavo_fdt_setprop_cell(fdt, node, "#interrupt-cells", 0x2);
    yavo_fdt_setprop_cell(fdt, node, "#address-cells", 0x2);
    dt_set_reg(fdt, node, base, 0x1000);
    // The same phandle goes out under the current and the older Linux property name, and is kept
    // for the nodes that name this chip as interrupt parent.
    uint32_t ph = yavo_fdt_alloc_phandle(fdt);
    yavo_fdt_setprop_cell(fdt, node, "phandle", ph);
    yavo_fdt_setprop_cell(fdt, node, "linux,phandle", ph);
    mms->ioapic_phandle[index] = ph;
    g_free(node);
}

static void dt_add_virtio(MicrovmMachine *mms, void *fdt, DeviceState *dev)
{
    // Board creation makes every transport up front, so one without a device on its bus is left
    // out of the tree.
    if (!BUS(&VIRTIO_MMIO(dev)->bus)->children) {
        return;
    }
    uint64_t base = mmio_base(dev);
    char *node = g_strdup_printf("/virtio_mmio@%llx", (unsigned long long)base);
    yavo_fdt_add_subnode(fdt, node);
    yavo_fdt_setprop_string(fdt, node, "compatible", "virtio,mmio");
    dt_set_reg(fdt, node, base, 512);
    yavo_fdt_setprop(fdt, node, "dma-coherent", nullptr, 0);
    dt_add_microvm_irq(mms, fdt, node,
                       mms->virtio_irq_base + (uint32_t)((base - MICROVM_VIRTIO_MMIO_BASE) / 512));
    g_free(node);
}

static void dt_add_xhci(MicrovmMachine *mms, void *fdt)
{
    char *node = g_strdup_printf("/usb@%llx", (unsigned long long)MICROVM_XHCI_BASE);
    yavo_fdt_add_subnode(fdt, node);
    yavo_fdt_setprop_string(fdt, node, "compatible", "generic-xhci");
    dt_set_reg(fdt, node, MICROVM_XHCI_BASE, 0x4000);
    yavo_fdt_setprop(fdt, node, "dma-coherent", nullptr, 0);
    dt_add_microvm_irq(mms, fdt, node, MICROVM_XHCI_IRQ);
    g_free(node);
}

static void dt_add_pcie(MicrovmMachine *mms, void *fdt)
{
    const GPEXConfig *g = &mms->gpex;
    char *node = g_strdup_printf("/pcie@%llx", (unsigned long long)MICROVM_PCIE_MMIO_BASE);
    yavo_fdt_add_subnode(fdt, node);
    yavo_fdt_setprop_string(fdt, node, "compatible", "pci-host-ecam-generic");
    yavo_fdt_setprop_string(fdt, node, "device_type", "pci");
    yavo_fdt_setprop_cell(fdt, node, "#address-cells", 3);
    yavo_fdt_setprop_cell(fdt, node, "#size-cells", 2);
    yavo_fdt_setprop_cell(fdt, node, "linux,pci-domain", 0);
    yavo_fdt_setprop(fdt, node, "dma-coherent", nullptr, 0);
    dt_set_reg(fdt, node, g->ecam_base, g->ecam_size);
    // One range is seven cells: a flag cell and two address cells on the PCI side, two for the CPU
    // address, two for the size. The base appears twice because PCI and CPU addresses are equal.
    uint64_t ranges[14] = {1, 0x02000000, 2, g->mmio32_base, 2, g->mmio32_base, 2, g->mmio32_size};
    int n = 4;
    // The 64-bit window exists only if board creation gave it a size; its four pairs are then
    // appended to the first four.
    if (g->mmio64_size) {
        uint64_t more[8] = {1, 0x03000000, 2, g->mmio64_base, 2, g->mmio64_base, 2, g->mmio64_size};
        uint64_t all[16];
        memcpy(all, ranges, 8 * sizeof(uint64_t));
        memcpy(all + 8, more, sizeof(more));
        yavo_fdt_setprop_sized_cells_from_array(fdt, node, "ranges", 8, all);
    } else {
        yavo_fdt_setprop_sized_cells_from_array(fdt, node, "ranges", n, ranges);
    }
    uint32_t bus_range[2] = {GUINT32_TO_BE(0), GUINT32_TO_BE(255)};
    yavo_fdt_setprop(fdt, node, "bus-range", bus_range, sizeof(bus_range));
    g_free(node);
}

static void dt_add_isa(MicrovmMachine *mms, void *fdt, DeviceState *bridge)
{
    BusState *bus = ydev_get_child_bus(bridge, "isa.0");
    if (!bus) {
        bus = bridge->child_bus;
    }
    if (!bus) {
        return;
    }
    GPtrArray *kids = children_in_order(bus);
    for (guint i = 0; i < kids->len; i++) {
        Object *dev = OBJECT(g_ptr_array_index(kids, i));
        bool serial = object_dynamic_cast(dev, TYPE_ISA_SERIAL) != nullptr;
        bool rtc = object_dynamic_cast(dev, TYPE_MC146818_RTC) != nullptr;
        if (!serial && !rtc) {
            continue;
        }
        // The node name, reg and interrupt are built from these two properties, so a serial device
        // without both is skipped.
        if (serial && !(object_property_find(dev, "irq") && object_property_find(dev, "iobase"))) {
            continue;
        }
        uint64_t iobase = object_property_get_uint(dev, "iobase", nullptr);
        uint32_t irq = (uint32_t)object_property_get_uint(dev, "irq", nullptr);
        char *node = g_strdup_printf("/%s@%llx", serial ? "serial" : "rtc", (unsigned long long)iobase);
        yavo_fdt_add_subnode(fdt, node);
        yavo_fdt_setprop_string(fdt, node, "compatible", serial ? "ns16550" : "motorola,mc146818");
        dt_set_reg(fdt, node, iobase, 8);
        dt_add_microvm_irq(mms, fdt, node, irq);
        // The port at 0x3F8 becomes the guest's default console. /chosen must exist by now, which
        // dt_setup_microvm sees to before it walks the bus.
        if (serial && iobase == 0x3F8) {
            yavo_fdt_setprop_string(fdt, "/chosen", "stdout-path", node);
        }
        g_free(node);
    }
    g_ptr_array_free(kids, true);
}

void dt_setup_microvm(MicrovmMachine *mms)
{
    MachineState *ms = MACHINE(mms);
    X86Machine *x86ms = X86_MACHINE(mms);
    int size = 0;
    void *fdt = create_device_tree(&size);
    if (!fdt) {
        error_report("create_device_tree() failed");
        exit(1);
    }
    yavo_fdt_setprop_string(fdt, "/", "compatible", "linux,microvm");
    yavo_fdt_setprop_cell(fdt, "/", "#address-cells", 0x2);
    yavo_fdt_setprop_cell(fdt, "/", "#size-cells", 0x2);
    yavo_fdt_add_subnode(fdt, "/chosen");

    GPtrArray *kids = children_in_order(sysbus_get_default());
    // The I/O APICs need a walk of their own: a device listed ahead of its interrupt controller
    // would otherwise get a phandle that has not been allocated yet.
    for (guint i = 0; i < kids->len; i++) {
        DeviceState *dev = (DeviceState *)g_ptr_array_index(kids, i);
        if (object_dynamic_cast(OBJECT(dev), TYPE_IOAPIC)) {
            dt_add_ioapic(mms, fdt, dev);
        }
    }
    for (guint i = 0; i < kids->len; i++) {
        DeviceState *dev = (DeviceState *)g_ptr_array_index(kids, i);
        if (object_dynamic_cast(OBJECT(dev), TYPE_VIRTIO_MMIO)) {
            dt_add_virtio(mms, fdt, dev);
        } else if (object_dynamic_cast(OBJECT(dev), "sysbus-xhci")) {
            dt_add_xhci(mms, fdt);
        } else if (object_dynamic_cast(OBJECT(dev), "gpex-pcihost")) {
            dt_add_pcie(mms, fdt);
        } else if (object_dynamic_cast(OBJECT(dev), TYPE_ISA_BRIDGE)) {
            dt_add_isa(mms, fdt, dev);
        }
    }
    g_ptr_array_free(kids, true);

    // Packing shrinks the total size to what is used, so it comes before fdt_totalsize is read for
    // the fw_cfg file. The blob is not freed here, as ms->fdt keeps pointing at it.
    fdt_pack(fdt);
    ms->fdt = fdt;
    fw_cfg_add_file(FW_CFG(x86ms->fw_cfg), "etc/fdt", fdt, fdt_totalsize(fdt));
}
