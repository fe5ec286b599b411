// The microvm board's hardware-reduced ACPI tables: DSDT, FADT revision 5
// with the GED's sleep and reset registers, MADT and (with "acpi-erst") the
// ERST, listed in an XSDT behind a revision-2 RSDP. Built once at machine
// completion; reading the files never rebuilds them.
#include <assert.h>
#include <glib.h>

#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/erst.h"
#include "hw/acpi/generic_event_device.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev.h"
#include "hw/i386/acpi-build.h"
#include "hw/i386/fw_cfg-x86.h"
#include "hw/i386/microvm.h"
#include "hw/isa/isa.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/virtio/virtio-mmio.h"

// Describes the board to the guest in one pass. acpi_setup_microvm creates the output buffers, has
// acpi_build_microvm fill them, and registers the three results under their file names with a
// callback that does nothing. All tables but the RSDP share one blob, and they refer to each other
// by offsets into it, which the linker script later turns into addresses. That fixes the order:
// the DSDT comes before the FADT that points to it, and the XSDT comes after every table it lists.
static void acpi_build_no_update(void *) {}

// The children of a bus, oldest first.
static GPtrArray *bus_children_in_order(BusState *bus)
{
    // Inserting at the front reverses the list: head-first C, B, A comes out as A, B, C. The
    // caller frees the array, while the children still belong to the bus.
    GPtrArray *kids = g_ptr_array_new();
    for (BusChildEntry *k = bus->children; k; k = k->next) {
        g_ptr_array_insert(kids, 0, k->child);
    }
    return kids;
}

// The index of a transport's virtio bus ("NAME.n"), or -1 when its bus has
// no device or no index.
static long microvm_virtio_index(DeviceState *dev)
{
    if (!object_dynamic_cast(OBJECT(dev), TYPE_VIRTIO_MMIO)) {
        return -1;
    }
    BusState *vbus = BUS(&VIRTIO_MMIO(dev)->bus);
    if (!vbus->children) {
        return -1;
    }
    // The last dot counts, and the whole rest must be a number: "bus.3" gives 3, while "bus.",
    // "bus.3x" and "bus.-1" give -1.
    const char *dot = strrchr(vbus->name, '.');
    if (!dot || !dot[1]) {
        return -1;
    }
    char *end = nullptr;
    long n = strtol(dot + 1, &end, 10);
    return *end || n < 0 ? -1 : n;
}

static void build_isa_aml(AmlNode *scope, BusState *isa)
{
    GPtrArray *kids = bus_children_in_order(isa);
    for (guint i = 0; i < kids->len; i++) {
        Object *dev = OBJECT(g_ptr_array_index(kids, i));
        if (object_dynamic_cast(dev, TYPE_MC146818_RTC)) {
            AmlNode *rtc = aml_device("RTC");
            aml_append(rtc, aml_name_decl("_HID", aml_eisaid("PNP0B00")));
            AmlNode *crs = aml_resource_template();
            // Minimum and maximum are equal, so the guest can't move the clock from ports 0x70 to
            // 0x77.
            aml_append(crs, aml_io(AML_DEC16, 0x0070, 0x0070, 0x01, 0x08));
            aml_append(crs, aml_irq_no_flags(8));
            aml_append(rtc, aml_name_decl("_CRS", crs));
            aml_append(scope, rtc);
        } else {
            // Every other ISA device goes through here; the callee adds nothing unless it is a
            // serial port.
            acpi_build_isa_serial_aml(scope, dev);
        }
    }
    g_ptr_array_free(kids, true);
}

static void build_dsdt_microvm(GArray *table_data, BiosLinker *linker, MicrovmMachine *mms)
{
    X86Machine *x86ms = X86_MACHINE(mms);
    AcpiTableBuilder table = {.sig = "DSDT", .rev = 2, .oem_id = x86ms->oem_id,
                              .oem_table_id = x86ms->oem_table_id};
    bool ambiguous = false;
    Object *isabus = object_resolve_path_type("", TYPE_ISA_BUS, &ambiguous);
    // The DSDT needs exactly one ISA bus to walk, so none or several stop the machine here.
    assert(isabus);
    assert(!ambiguous);

    acpi_table_begin(&table, table_data);
    AmlNode *dsdt = init_aml_allocator();
    AmlNode *sb = aml_scope("_SB");
    fw_cfg_add_acpi_dsdt(sb, x86ms->fw_cfg);
    build_isa_aml(sb, BUS(isabus));
    build_ged_aml(sb, "GED", x86ms->acpi_dev, MICROVM_GED_IRQ, AML_SYSTEM_MEMORY,
                  MICROVM_GED_MMIO_BASE);
    acpi_dsdt_add_power_button(sb);
    GPtrArray *kids = bus_children_in_order(sysbus_get_default());
    for (guint i = 0; i < kids->len; i++) {
        long n = microvm_virtio_index((DeviceState *)g_ptr_array_index(kids, i));
        // Sysbus devices that aren't virtio transports, and transports with nothing plugged in,
        // get no entry in the DSDT.
        if (n < 0) {
            continue;
        }
        // Address and interrupt follow from the bus index, not from the loop position, because
        // skipped children would shift the latter. Index 3 gives base + 0x600 and the fourth
        // interrupt from virtio_irq_base.
        virtio_acpi_dsdt_add(sb, MICROVM_VIRTIO_MMIO_BASE + 512ull * (uint64_t)n, 512,
                             mms->virtio_irq_base + (uint32_t)n, (int)n, 1);
    }
    g_ptr_array_free(kids, true);
    if (microvm_pcie_enabled(mms)) {
        acpi_dsdt_add_gpex(sb, &mms->gpex);
    }
    aml_append(dsdt, sb);

    AmlNode *root = aml_scope("\\");
    AmlNode *pkg = aml_package(4);
    // The first element is the sleep type a guest writes to the sleep control register to power
    // off.
    aml_append(pkg, aml_int(5));
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_int(0));
    aml_append(root, aml_name_decl("_S5", pkg));
    aml_append(dsdt, root);

    // The finished tree is copied into the blob before its allocator is released, and before
    // acpi_table_end closes the table around it.
    g_array_append_vals(table_data, dsdt->buf->data, dsdt->buf->len);
    free_aml_allocator();
    acpi_table_end(linker, &table);
}

static AcpiGenericAddress gas_mem8(uint64_t addr)
{
    // Fields not set here, such as the bit offset, stay zero.
    AcpiGenericAddress g = {};
    g.space_id = AML_SYSTEM_MEMORY;
    g.bit_width = 8;
    g.address = addr;
    return g;
}

void acpi_build_microvm(AcpiBuildOutput *tables, MicrovmMachine *mms)
{
    X86Machine *x86ms = X86_MACHINE(mms);
    const char *oem_id = x86ms->oem_id;
    const char *oem_table_id = x86ms->oem_table_id;
    GArray *table_offsets = g_array_new(false, true, sizeof(uint32_t));
    GArray *tables_blob = tables->table_data;
    bool ambiguous = false;
    // An ambiguous lookup means that there are several such devices, which also counts as present.
    bool i8042 = object_resolve_path_type("", "i8042", &ambiguous) || ambiguous;

    AcpiFadtData fadt = {};
    fadt.rev = 5;
    fadt.flags = (1u << 20) | (1u << 10);  // hardware-reduced ACPI, reset register
    fadt.sleep_ctl = gas_mem8(MICROVM_GED_MMIO_BASE_REGS + ACPI_GED_REG_SLEEP_CTL);
    fadt.sleep_sts = gas_mem8(MICROVM_GED_MMIO_BASE_REGS + ACPI_GED_REG_SLEEP_STS);
    fadt.reset_reg = gas_mem8(MICROVM_GED_MMIO_BASE_REGS + ACPI_GED_REG_RESET);
    fadt.reset_val = ACPI_GED_RESET_VALUE;
    fadt.iapc_boot_arch = i8042 ? 2 : 0;

    // The allocation must be the first command for this blob, as firmware runs the script in order
    // and can only patch or sum a file it has already placed.
    bios_linker_loader_alloc(tables->linker, ACPI_BUILD_TABLE_FILE, tables_blob, 64, false);

    // Taken before the build, so it is the offset of the table's first byte.
    unsigned dsdt = tables_blob->len;
    build_dsdt_microvm(tables_blob, tables->linker, mms);

    fadt.dsdt_tbl_offset = &dsdt;
    fadt.xdsdt_tbl_offset = &dsdt;
    // Records the current end of the blob as the next table's start, so each call must directly
    // precede its builder. The DSDT has no such call: it is reached through the FADT.
    acpi_add_table(table_offsets, tables_blob);
    build_fadt(tables_blob, tables->linker, &fadt, oem_id, oem_table_id);

    acpi_add_table(table_offsets, tables_blob);
    acpi_build_madt(tables_blob, tables->linker, x86ms, oem_id, oem_table_id);

    Object *erst_dev = object_resolve_path_type("", TYPE_ACPI_ERST, nullptr);
    if (erst_dev) {
        acpi_add_table(table_offsets, tables_blob);
        build_erst(tables_blob, tables->linker, erst_dev, oem_id, oem_table_id);
    }

    // The offset list is complete by now; a table added after this point would not be listed.
    unsigned xsdt = tables_blob->len;
    build_xsdt(tables_blob, tables->linker, table_offsets, oem_id, oem_table_id);

    // Without an RSDT offset, the XSDT is the only root the guest can follow.
    AcpiRsdpData rsdp_data = {.revision = 2, .oem_id = oem_id, .rsdt_tbl_offset = nullptr,
                              .xsdt_tbl_offset = &xsdt};
    build_rsdp(tables->rsdp, tables->linker, &rsdp_data);
    g_array_free(table_offsets, true);
}

void acpi_setup_microvm(MicrovmMachine *mms)
{
    X86Machine *x86ms = X86_MACHINE(mms);
    assert(x86ms->fw_cfg);
    // With ACPI off, none of the three files is registered.
    if (!x86_machine_is_acpi_enabled(x86ms)) {
        return;
    }
    AcpiBuildOutput tables;
    acpi_build_tables_init(&tables);
    acpi_build_microvm(&tables, mms);
    acpi_add_rom_blob(acpi_build_no_update, nullptr, tables.table_data, ACPI_BUILD_TABLE_FILE);
    acpi_add_rom_blob(acpi_build_no_update, nullptr, tables.linker->cmd_blob,
                      ACPI_BUILD_LOADER_FILE);
    acpi_add_rom_blob(acpi_build_no_update, nullptr, tables.rsdp, ACPI_BUILD_RSDP_FILE);
    acpi_build_tables_cleanup(&tables, false);
}
