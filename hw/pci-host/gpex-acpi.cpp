// The DSDT description of a generic PCI Express host: one host bridge
// device per expander root bus behind it, the main host bridge "PCI0" with
// its bus numbers, windows, ECAM base and motherboard resource, and four
// interrupt link devices per bus.
#include <glib.h>

#include "hw/acpi/aml-build.h"
#include "hw/acpi/cxl.h"
#include "hw/acpi/pci-crs.h"
#include "hw/core/machine.h"
#include "hw/cxl/cxl_host.h"
#include "hw/pci-host/gpex.h"
#include "util/error.h"
#include "yom/object.h"

// Builds the AML for one PCI Express host from its GPEXConfig. acpi_dsdt_add_gpex_host finds the
// host object, stores the first GSI in its config and passes it to acpi_dsdt_add_gpex. That
// function describes the expander root buses first, because the walk gathers the ranges they claim
// in a CrsRangeSet and lowers the bus count. Only then can "PCI0" be given what is left of the
// buses and windows. The static helpers supply the parts both kinds of bridge need: interrupt
// routing with its links, the _DSM method and 64-bit memory descriptors.
static const char kPciSlotInfoUuid[] = "E5C937D0-3553-4D7A-9117-EA4D19C3434D";

// _PRT of bus BUS_NR: slot s, pin i goes to link (i + s) mod 4; the links,
// one level-triggered exclusive GSI each from IRQ, go into SCOPE.
static void acpi_dsdt_add_pci_route_table(AmlNode *dev, AmlNode *scope, int bus_nr, uint32_t irq)
{
    // 32 slots times 4 pins gives the 128 entries; the two counts have to change together.
    AmlNode *rt = aml_package(128);
    for (int slot = 0; slot < 32; slot++) {
        for (int pin = 0; pin < 4; pin++) {
            AmlNode *entry = aml_package(4);
            // The address holds the slot in its high word and 0xFFFF, meaning any function, in the
            // low one: slot 3 gives 0x0003FFFF.
            aml_append(entry, aml_int(((uint64_t)slot << 16) | 0xFFFF));
            aml_append(entry, aml_int((uint64_t)pin));
            // Slot 3 with pin 1 (INTB) on bus 0 gives (1 + 3) % 4 = 0, so L000; bus 0x80 gives
            // L800. This must agree with gpex_swizzle_map_irq_fn, which does so when the host has
            // four lines.
            aml_append(entry, aml_name("L%.02X%X", bus_nr, (pin + slot) % 4));
            // With a link device named as the source, this last element is an index into the
            // link's resources, and the link has just one interrupt.
            aml_append(entry, aml_int(0));
            aml_append(rt, entry);
        }
    }
    aml_append(dev, aml_name_decl("_PRT", rt));

    // The links go beside the host bridge, not inside it. The bare names in _PRT still resolve,
    // since ACPI looks up a single name segment through the enclosing scopes. The bus number in
    // the name keeps the links of different buses apart.
    for (int i = 0; i < 4; i++) {
        // The GSI does not depend on the bus: with IRQ 12, link 0 of bus 0 and link 0 of bus 0x80
        // both name GSI 12.
        uint32_t gsi = irq + (uint32_t)i;
        AmlNode *link = aml_device("L%.02X%X", bus_nr, i);
        aml_append(link, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
        aml_append(link, aml_name_decl("_UID", aml_int((uint64_t)i)));
        AmlNode *prs = aml_resource_template();
        aml_append(prs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                      &gsi, 1));
        // The possible setting equals the current one in _CRS below, so the guest has no other GSI
        // to choose.
        aml_append(link, aml_name_decl("_PRS", prs));
        AmlNode *crs = aml_resource_template();
        aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                      &gsi, 1));
        aml_append(link, aml_name_decl("_CRS", crs));
        // The body stays empty because the wiring is fixed and there is nothing to program.
        aml_append(link, aml_method("_SRS", 1, AML_NOTSERIALIZED));
        aml_append(scope, link);
    }
}

// The host bridge _DSM: with PRESERVE, functions 0 and 5 (keep the
// firmware's resource assignment); else nothing supported.
static AmlNode *build_pci_host_bridge_dsm_method(bool preserve)
{
    // One bit per function index: 0x21 is bit 0 plus bit 5. Function 0 returns this mask.
    static const uint8_t none = 0x00, func0_and_5 = 0x21;
    AmlNode *method = aml_method("_DSM", 4, AML_NOTSERIALIZED);
    AmlNode *if_uuid = aml_if(aml_equal(aml_arg(0), aml_touuid(kPciSlotInfoUuid)));
    AmlNode *if_func0 = aml_if(aml_equal(aml_arg(2), aml_int(0)));
    aml_append(if_func0, aml_return(aml_buffer(1, preserve ? &func0_and_5 : &none)));
    aml_append(if_uuid, if_func0);
    if (preserve) {
        AmlNode *if_func5 = aml_if(aml_equal(aml_arg(2), aml_int(5)));
        // Zero from function 5 tells the guest that it must keep the resource assignment made by
        // the firmware.
        aml_append(if_func5, aml_return(aml_int(0)));
        aml_append(if_uuid, if_func5);
    }
    aml_append(method, if_uuid);
    // Reached for another UUID and also for a function index that no branch above answered,
    // because if_uuid does not return by itself.
    aml_append(method, aml_return(aml_buffer(1, &none)));
    return method;
}

// LIMIT is the last address inside the range, hence the + 1 for the length: 0xE0000000 to
// 0xEFFFFFFF is 0x10000000 bytes. Granularity and translation offset are zero.
static AmlNode *mem_range(uint64_t base, uint64_t limit)
{
    return aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                            AML_READ_WRITE, 0, base, limit, 0, limit - base + 1);
}

void acpi_dsdt_add_gpex(AmlNode *scope, GPEXConfig *cfg)
{
    // ECAM spends 1 MiB on a bus (32 slots, 8 functions, 4 KiB each), so a 256 MiB window covers
    // 256 buses.
    uint32_t nr_pcie_buses = (uint32_t)(cfg->ecam_size / (1u << 20));
    CrsRangeSet crs_range_set;
    crs_range_set_init(&crs_range_set);

    // Expander root buses below the main one.
    for (PCIBus *bus = cfg->bus ? cfg->bus->child : nullptr; bus; bus = bus->sibling_next) {
        // The child list also holds buses behind ordinary bridges; those belong to PCI0 and get no
        // device of their own.
        if (!pci_bus_is_root(bus)) {
            continue;
        }
        int bus_num = pci_bus_num(bus);
        uint16_t numa_node = pci_bus_numa_node(bus);
        bool is_cxl = cxl_bus_is_cxl(bus);
        // Keeps the lowest expander bus number whatever the list order. An expander at 0x80 leaves
        // PCI0 buses 0x00 to 0x7F, a length of 0x80.
        if ((uint32_t)bus_num < nr_pcie_buses) {
            nr_pcie_buses = (uint32_t)bus_num;
        }
        // With error_fatal, a root bus lacking this property ends the program instead of yielding
        // a made-up _UID.
        uint64_t uid = object_property_get_uint(OBJECT(bus), "acpi_uid", &error_fatal);
        AmlNode *dev = aml_device("PC%.02X", bus_num);
        if (is_cxl) {
            AmlNode *pkg = aml_package(2);
            aml_append(dev, aml_name_decl("_HID", aml_string("ACPI0016")));
            aml_append(pkg, aml_eisaid("PNP0A08"));
            aml_append(pkg, aml_eisaid("PNP0A03"));
            aml_append(dev, aml_name_decl("_CID", pkg));
        } else {
            aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A08")));
            aml_append(dev, aml_name_decl("_CID", aml_string("PNP0A03")));
        }
        aml_append(dev, aml_name_decl("_BBN", aml_int((uint64_t)bus_num)));
        aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
        aml_append(dev, aml_name_decl("_STR", aml_unicode("pxb Device")));
        aml_append(dev, aml_name_decl("_CCA", aml_int(1)));
        // Without an assigned node _PXM is left out, so the guest is not told of a proximity that
        // was never configured.
        if (numa_node != NUMA_NODE_UNASSIGNED) {
            aml_append(dev, aml_name_decl("_PXM", aml_int(numa_node)));
        }
        acpi_dsdt_add_pci_route_table(dev, scope, bus_num, cfg->irq);

        PCIHostBridge *host = PCI_HOST_BRIDGE(bus->yavo_bus.parent);
        // Besides returning the resources of this bridge, the call is handed the shared range set,
        // from which the windows of PCI0 are worked out after the loop.
        aml_append(dev, aml_name_decl("_CRS", build_crs(host, &crs_range_set,
                                                        (uint32_t)cfg->pio_base, 0, 0, 0)));
        if (is_cxl) {
            // This helper appends to the device itself, unlike the two below, which return a node
            // to append.
            build_cxl_osc_method(dev);
        } else {
            aml_append(dev, build_pci_host_bridge_osc_method(true));
            aml_append(dev, build_pci_host_bridge_dsm_method(cfg->preserve_config));
        }
        aml_append(scope, dev);
    }

    AmlNode *dev = aml_device("%s", "PCI0");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A08")));
    aml_append(dev, aml_name_decl("_CID", aml_string("PNP0A03")));
    aml_append(dev, aml_name_decl("_SEG", aml_int(0)));
    aml_append(dev, aml_name_decl("_BBN", aml_int(0)));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    aml_append(dev, aml_name_decl("_STR", aml_unicode("PCIe 0 Device")));
    aml_append(dev, aml_name_decl("_CCA", aml_int(1)));
    acpi_dsdt_add_pci_route_table(dev, scope, 0, cfg->irq);

    AmlNode *cba = aml_method("_CBA", 0, AML_NOTSERIALIZED);
    aml_append(cba, aml_return(aml_int(cfg->ecam_base)));
    aml_append(dev, cba);

    AmlNode *rbuf = aml_resource_template();
    // The maximum is inclusive while the last argument is a length: 256 buses give 0x00FF and
    // 0x0100.
    aml_append(rbuf, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0x0000,
                                         0x0000, (uint16_t)(nr_pcie_buses - 1), 0x0000,
                                         (uint16_t)nr_pcie_buses));
    // A window of size zero gets no descriptor; the same test guards the I/O and 64-bit windows
    // below.
    if (cfg->mmio32_size) {
        // Swaps the used ranges in the set for the gaps between them inside the window. If
        // expanders hold 0xC0100000 to 0xC01FFFFF of a window starting at 0xC0000000, PCI0 gets
        // one piece below that and one above.
        crs_replace_with_free_ranges(crs_range_set.mem_ranges, cfg->mmio32_base,
                                     cfg->mmio32_base + cfg->mmio32_size - 1);
        for (guint i = 0; i < crs_range_set.mem_ranges->len; i++) {
            const CrsRangeEntry *e =
                (const CrsRangeEntry *)g_ptr_array_index(crs_range_set.mem_ranges, i);
            // The descriptor fields are 32 bits wide, so this window has to lie below 4 GiB.
            aml_append(rbuf, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                              AML_NON_CACHEABLE, AML_READ_WRITE, 0,
                                              (uint32_t)e->base, (uint32_t)e->limit, 0,
                                              (uint32_t)(e->limit - e->base + 1)));
        }
    }
    if (cfg->pio_size) {
        // The ranges are port numbers on the bus, starting at 0. The CPU address where the ports
        // appear, pio_base, goes into the descriptor as its translation offset.
        crs_replace_with_free_ranges(crs_range_set.io_ranges, 0, cfg->pio_size - 1);
        for (guint i = 0; i < crs_range_set.io_ranges->len; i++) {
            const CrsRangeEntry *e =
                (const CrsRangeEntry *)g_ptr_array_index(crs_range_set.io_ranges, i);
            aml_append(rbuf, aml_dword_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE,
                                          AML_ENTIRE_RANGE, 0, (uint32_t)e->base,
                                          (uint32_t)e->limit, (uint32_t)cfg->pio_base,
                                          (uint32_t)(e->limit - e->base + 1)));
        }
    }
    if (cfg->mmio64_size) {
        crs_replace_with_free_ranges(crs_range_set.mem_64bit_ranges, cfg->mmio64_base,
                                     cfg->mmio64_base + cfg->mmio64_size - 1);
        for (guint i = 0; i < crs_range_set.mem_64bit_ranges->len; i++) {
            const CrsRangeEntry *e =
                (const CrsRangeEntry *)g_ptr_array_index(crs_range_set.mem_64bit_ranges, i);
            aml_append(rbuf, mem_range(e->base, e->limit));
        }
    }
    aml_append(dev, aml_name_decl("_CRS", rbuf));
    aml_append(dev, build_pci_host_bridge_osc_method(cfg->pci_native_hotplug));
    aml_append(dev, build_pci_host_bridge_dsm_method(cfg->preserve_config));

    // The ECAM window is the motherboard's, not for the bridge to hand out.
    AmlNode *res = aml_device("%s", "RES0");
    aml_append(res, aml_name_decl("_HID", aml_string("PNP0C02")));
    AmlNode *crs = aml_resource_template();
    aml_append(crs, mem_range(cfg->ecam_base, cfg->ecam_base + cfg->ecam_size - 1));
    aml_append(res, aml_name_decl("_CRS", crs));
    aml_append(dev, res);

    aml_append(scope, dev);
    // The entries read in the loops above belong to the set, so it is released only after the last
    // of them has been used.
    crs_range_set_free(&crs_range_set);
}

void acpi_dsdt_add_gpex_host(AmlNode *scope, uint32_t irq)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path_type("", TYPE_GPEX_HOST, &ambiguous);
    // With several hosts there is no telling which one IRQ is meant for, so none is described.
    if (!obj || ambiguous) {
        return;
    }
    GPEXHost *s = GPEX_HOST(obj);
    // Stored in the host's own config, where it stays after the call; the windows come from the
    // host's properties and the bus from its realize.
    s->gpex_cfg.irq = irq;
    acpi_dsdt_add_gpex(scope, &s->gpex_cfg);
}
