// The ACPI table framework and the generic tables.
#include "hw/acpi/acpi-table.h"

#include "hw/core/loader.h"
#include "hw/core/machine.h"

#include <assert.h>
#include <string.h>

void acpi_build_tables_init(AcpiBuildOutput *tables)
{
    tables->table_data = build_alloc_array();
    tables->rsdp = build_alloc_array();
    tables->tpm_log = build_alloc_array();
    tables->vmgenid = build_alloc_array();
    tables->spare = build_alloc_array();
    tables->linker = bios_linker_loader_init();
}

void acpi_build_tables_cleanup(AcpiBuildOutput *tables, bool free_data)
{
    bios_linker_loader_cleanup(tables->linker);
    tables->linker = NULL;
    g_array_free(tables->rsdp, true);
    tables->rsdp = NULL;
    g_array_free(tables->table_data, true);
    tables->table_data = NULL;
    g_array_free(tables->tpm_log, free_data);
    g_array_free(tables->vmgenid, free_data);
    g_array_free(tables->spare, free_data);
}

uint8_t acpi_checksum(const uint8_t *data, uint32_t len)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; i++) {
        sum = (uint8_t)(sum + data[i]);
    }
    return (uint8_t)-sum;
}

void *acpi_data_push(GArray *table_data, unsigned size)
{
    unsigned off = table_data->len;
    g_array_set_size(table_data, off + size);
    return table_data->data + off;
}

void acpi_add_table(GArray *table_offsets, GArray *table_data)
{
    uint32_t offset = table_data->len;
    g_array_append_val(table_offsets, offset);
}

void acpi_table_begin(AcpiTableBuilder *desc, GArray *array)
{
    desc->array = array;
    desc->table_offset = array->len;

    assert(strlen(desc->sig) == 4);
    g_array_append_vals(array, desc->sig, 4);
    build_append_int_noprefix(array, 0, 4);  // length, filled in at the end
    build_append_int_noprefix(array, desc->rev, 1);
    build_append_int_noprefix(array, 0, 1);  // checksum
    build_append_padded_str(array, desc->oem_id, 6, '\0');
    build_append_padded_str(array, desc->oem_table_id, 8, '\0');
    build_append_int_noprefix(array, 1, 4);  // OEM revision
    g_array_append_vals(array, "BXPC", 4);   // creator id
    build_append_int_noprefix(array, 1, 4);  // creator revision
}

void acpi_table_end(BiosLinker *linker, AcpiTableBuilder *desc)
{
    uint32_t table_len = desc->array->len - desc->table_offset;
    uint8_t *table = (uint8_t *)desc->array->data + desc->table_offset;
    const unsigned checksum_offset = 9;

    assert(table_len >= ACPI_TABLE_HEADER_SIZE);
    for (int i = 0; i < 4; i++) {
        table[4 + i] = (uint8_t)(table_len >> (8 * i));
    }
    if (linker) {
        bios_linker_loader_add_checksum(linker, ACPI_BUILD_TABLE_FILE, desc->table_offset,
                                        table_len, desc->table_offset + checksum_offset);
    } else {
        table[checksum_offset] = 0;
        table[checksum_offset] = acpi_checksum(table, table_len);
    }
}

void build_append_gas(GArray *table, uint8_t space_id, uint8_t bit_width, uint8_t bit_offset,
                      uint8_t access_width, uint64_t address)
{
    build_append_int_noprefix(table, space_id, 1);
    build_append_int_noprefix(table, bit_width, 1);
    build_append_int_noprefix(table, bit_offset, 1);
    build_append_int_noprefix(table, access_width, 1);
    build_append_int_noprefix(table, address, 8);
}

void build_append_gas_from_struct(GArray *table, const AcpiGenericAddress *s)
{
    build_append_gas(table, s->space_id, s->bit_width, s->bit_offset, s->access_width,
                     s->address);
}

// ---------------------------------------------------------------------------
// Root pointer and root tables

void build_rsdp(GArray *tbl, BiosLinker *linker, const AcpiRsdpData *rsdp_data)
{
    assert(rsdp_data->revision == 0 || rsdp_data->revision == 2);
    if (rsdp_data->revision == 0) {
        assert(rsdp_data->rsdt_tbl_offset);
    } else {
        assert(rsdp_data->xsdt_tbl_offset);
    }
    const unsigned tbl_off = tbl->len;
    assert(tbl_off == 0);  // the RSDP has its own blob

    bios_linker_loader_alloc(linker, ACPI_BUILD_RSDP_FILE, tbl, 16, true);

    g_array_append_vals(tbl, "RSD PTR ", 8);
    build_append_int_noprefix(tbl, 0, 1);  // checksum
    g_array_append_vals(tbl, rsdp_data->oem_id, 6);
    build_append_int_noprefix(tbl, rsdp_data->revision, 1);
    build_append_int_noprefix(tbl, 0, 4);  // RSDT address
    if (rsdp_data->rsdt_tbl_offset) {
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, 16, 4,
                                       ACPI_BUILD_TABLE_FILE, *rsdp_data->rsdt_tbl_offset);
    }
    // Checksum of the first 20 bytes, which every revision carries.
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, 0, 20, 8);

    if (rsdp_data->revision == 0) {
        return;
    }
    build_append_int_noprefix(tbl, 36, 4);  // length
    build_append_int_noprefix(tbl, 0, 8);   // XSDT address
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, 24, 8, ACPI_BUILD_TABLE_FILE,
                                   *rsdp_data->xsdt_tbl_offset);
    build_append_int_noprefix(tbl, 0, 1);  // extended checksum
    build_append_int_noprefix(tbl, 0, 3);  // reserved
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, 0, 36, 32);
}

static void build_root_table(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                             const char *sig, uint8_t entry_size, const char *oem_id,
                             const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = sig, .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    for (guint i = 0; i < table_offsets->len; i++) {
        uint32_t ref_tbl_offset = g_array_index(table_offsets, uint32_t, i);
        uint32_t entry_offset = table_data->len;
        build_append_int_noprefix(table_data, 0, entry_size);
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, entry_offset, entry_size,
                                       ACPI_BUILD_TABLE_FILE, ref_tbl_offset);
    }
    acpi_table_end(linker, &table);
}

void build_rsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id)
{
    build_root_table(table_data, linker, table_offsets, "RSDT", 4, oem_id, oem_table_id);
}

void build_xsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id)
{
    build_root_table(table_data, linker, table_offsets, "XSDT", 8, oem_id, oem_table_id);
}

// ---------------------------------------------------------------------------
// FADT

// A pointer field: zeros, patched by the loader when the target is known.
static void build_fadt_pointer(GArray *tbl, BiosLinker *linker, unsigned size,
                               const unsigned *target)
{
    unsigned off = tbl->len;
    build_append_int_noprefix(tbl, 0, (int)size);
    if (target) {
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, off, (uint8_t)size,
                                       ACPI_BUILD_TABLE_FILE, *target);
    }
}

void build_fadt(GArray *tbl, BiosLinker *linker, const AcpiFadtData *f, const char *oem_id,
                const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "FACP", .rev = f->rev, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    assert(f->rev >= 1 && f->rev <= 6);
    acpi_table_begin(&table, tbl);

    build_fadt_pointer(tbl, linker, 4, f->facs_tbl_offset);  // FIRMWARE_CTRL
    build_fadt_pointer(tbl, linker, 4, f->dsdt_tbl_offset);  // DSDT
    build_append_int_noprefix(tbl, f->int_model, 1);
    build_append_int_noprefix(tbl, 0, 1);  // Preferred_PM_Profile
    build_append_int_noprefix(tbl, f->sci_int, 2);
    build_append_int_noprefix(tbl, f->smi_cmd, 4);
    build_append_int_noprefix(tbl, f->acpi_enable_cmd, 1);
    build_append_int_noprefix(tbl, f->acpi_disable_cmd, 1);
    build_append_int_noprefix(tbl, 0, 1);  // S4BIOS_REQ
    build_append_int_noprefix(tbl, 0, 1);  // PSTATE_CNT
    build_append_int_noprefix(tbl, (uint32_t)f->pm1a_evt.address, 4);
    build_append_int_noprefix(tbl, 0, 4);  // PM1b_EVT_BLK
    build_append_int_noprefix(tbl, (uint32_t)f->pm1a_cnt.address, 4);
    build_append_int_noprefix(tbl, 0, 4);  // PM1b_CNT_BLK
    build_append_int_noprefix(tbl, 0, 4);  // PM2_CNT_BLK
    build_append_int_noprefix(tbl, (uint32_t)f->pm_tmr.address, 4);
    build_append_int_noprefix(tbl, (uint32_t)f->gpe0_blk.address, 4);
    build_append_int_noprefix(tbl, 0, 4);  // GPE1_BLK
    build_append_int_noprefix(tbl, f->pm1a_evt.bit_width / 8, 1);
    build_append_int_noprefix(tbl, f->pm1a_cnt.bit_width / 8, 1);
    build_append_int_noprefix(tbl, 0, 1);  // PM2_CNT_LEN
    build_append_int_noprefix(tbl, f->pm_tmr.bit_width / 8, 1);
    build_append_int_noprefix(tbl, f->gpe0_blk.bit_width / 8, 1);
    build_append_int_noprefix(tbl, 0, 1);  // GPE1_BLK_LEN
    build_append_int_noprefix(tbl, 0, 1);  // GPE1_BASE
    build_append_int_noprefix(tbl, 0, 1);  // CST_CNT
    build_append_int_noprefix(tbl, f->plvl2_lat, 2);
    build_append_int_noprefix(tbl, f->plvl3_lat, 2);
    build_append_int_noprefix(tbl, 0, 2);  // FLUSH_SIZE
    build_append_int_noprefix(tbl, 0, 2);  // FLUSH_STRIDE
    build_append_int_noprefix(tbl, 0, 1);  // DUTY_OFFSET
    build_append_int_noprefix(tbl, 0, 1);  // DUTY_WIDTH
    build_append_int_noprefix(tbl, 0, 1);  // DAY_ALRM
    build_append_int_noprefix(tbl, 0, 1);  // MON_ALRM
    build_append_int_noprefix(tbl, f->rtc_century, 1);
    build_append_int_noprefix(tbl, f->rev == 1 ? 0 : f->iapc_boot_arch, 2);
    build_append_int_noprefix(tbl, 0, 1);  // reserved
    build_append_int_noprefix(tbl, f->flags, 4);

    if (f->rev == 1) {
        goto done;
    }

    build_append_gas_from_struct(tbl, &f->reset_reg);
    build_append_int_noprefix(tbl, f->reset_val, 1);
    if (f->rev > 5 || (f->rev == 5 && f->minor_ver != 0)) {
        build_append_int_noprefix(tbl, f->arm_boot_arch, 2);
        build_append_int_noprefix(tbl, f->minor_ver, 1);
    } else {
        build_append_int_noprefix(tbl, 0, 3);
    }
    build_append_int_noprefix(tbl, 0, 8);  // X_FIRMWARE_CTRL
    build_fadt_pointer(tbl, linker, 8, f->xdsdt_tbl_offset);  // X_DSDT
    build_append_gas_from_struct(tbl, &f->pm1a_evt);
    build_append_gas(tbl, 0, 0, 0, 0, 0);  // X_PM1b_EVT_BLK
    build_append_gas_from_struct(tbl, &f->pm1a_cnt);
    build_append_gas(tbl, 0, 0, 0, 0, 0);  // X_PM1b_CNT_BLK
    build_append_gas(tbl, 0, 0, 0, 0, 0);  // X_PM2_CNT_BLK
    build_append_gas_from_struct(tbl, &f->pm_tmr);
    build_append_gas_from_struct(tbl, &f->gpe0_blk);
    build_append_gas(tbl, 0, 0, 0, 0, 0);  // X_GPE1_BLK

    if (f->rev <= 4) {
        goto done;
    }
    build_append_gas_from_struct(tbl, &f->sleep_ctl);
    build_append_gas_from_struct(tbl, &f->sleep_sts);

    if (f->rev == 5) {
        goto done;
    }
    assert(f->rev == 6);
    build_append_padded_str(tbl, "YAVO", 8, '\0');  // hypervisor vendor identity

done:
    acpi_table_end(linker, &table);
}

// ---------------------------------------------------------------------------
// SRAT entries, SLIT, SPCR, WDAT

void build_srat_memory(GArray *table_data, uint64_t base, uint64_t len, int node,
                       uint32_t flags)
{
    build_append_int_noprefix(table_data, 1, 1);   // type: memory affinity
    build_append_int_noprefix(table_data, 40, 1);  // length
    build_append_int_noprefix(table_data, (uint32_t)node, 4);
    build_append_int_noprefix(table_data, 0, 2);   // reserved
    build_append_int_noprefix(table_data, base, 4);
    build_append_int_noprefix(table_data, base >> 32, 4);
    build_append_int_noprefix(table_data, len, 4);
    build_append_int_noprefix(table_data, len >> 32, 4);
    build_append_int_noprefix(table_data, 0, 4);   // reserved
    build_append_int_noprefix(table_data, flags, 4);
    build_append_int_noprefix(table_data, 0, 8);   // reserved
}

void build_srat_pci_generic_initiator(GArray *table_data, uint32_t node, uint16_t segment,
                                      uint8_t bus, uint8_t devfn)
{
    build_append_int_noprefix(table_data, 5, 1);   // type: generic initiator
    build_append_int_noprefix(table_data, 32, 1);  // length
    build_append_int_noprefix(table_data, 0, 1);   // reserved
    build_append_int_noprefix(table_data, 1, 1);   // device handle type: PCI
    build_append_int_noprefix(table_data, node, 4);
    build_append_int_noprefix(table_data, segment, 2);
    build_append_int_noprefix(table_data, bus, 1);
    build_append_int_noprefix(table_data, devfn, 1);
    build_append_int_noprefix(table_data, 0, 8);   // reserved (12 bytes)
    build_append_int_noprefix(table_data, 0, 4);
    build_append_int_noprefix(table_data, 1, 4);   // flags: enabled
    build_append_int_noprefix(table_data, 0, 4);   // reserved
}

void build_srat_acpi_generic_port(GArray *table_data, uint32_t node, const char *hid,
                                  uint32_t uid)
{
    assert(strlen(hid) == 8);
    build_append_int_noprefix(table_data, 6, 1);   // type: generic port
    build_append_int_noprefix(table_data, 32, 1);  // length
    build_append_int_noprefix(table_data, 0, 1);   // reserved
    build_append_int_noprefix(table_data, 0, 1);   // device handle type: ACPI
    build_append_int_noprefix(table_data, node, 4);
    g_array_append_vals(table_data, hid, 8);
    build_append_int_noprefix(table_data, uid, 4);
    build_append_int_noprefix(table_data, 0, 4);   // reserved
    build_append_int_noprefix(table_data, 1, 4);   // flags: enabled
    build_append_int_noprefix(table_data, 0, 4);   // reserved
}

void build_slit(GArray *table_data, BiosLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id)
{
    int nb_numa_nodes = ms->numa_state->num_nodes;
    assert(nb_numa_nodes >= 0 && nb_numa_nodes <= MAX_NODES);
    AcpiTableBuilder table = {.sig = "SLIT", .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, (uint64_t)nb_numa_nodes, 8);
    for (int i = 0; i < nb_numa_nodes; i++) {
        for (int j = 0; j < nb_numa_nodes; j++) {
            assert(ms->numa_state->nodes[i].distance[j]);
            build_append_int_noprefix(table_data, ms->numa_state->nodes[i].distance[j], 1);
        }
    }
    acpi_table_end(linker, &table);
}

void build_spcr(GArray *table_data, BiosLinker *linker, const AcpiSpcrData *f, uint8_t rev,
                const char *oem_id, const char *oem_table_id, const char *name)
{
    AcpiTableBuilder table = {.sig = "SPCR", .rev = rev, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, f->interface_type, 1);
    build_append_int_noprefix(table_data, 0, 3);  // reserved
    build_append_gas_from_struct(table_data, &f->base_addr);
    build_append_int_noprefix(table_data, f->interrupt_type, 1);
    build_append_int_noprefix(table_data, f->pc_interrupt, 1);
    build_append_int_noprefix(table_data, f->interrupt, 4);
    build_append_int_noprefix(table_data, f->baud_rate, 1);
    build_append_int_noprefix(table_data, f->parity, 1);
    build_append_int_noprefix(table_data, f->stop_bits, 1);
    build_append_int_noprefix(table_data, f->flow_control, 1);
    build_append_int_noprefix(table_data, f->terminal_type, 1);
    build_append_int_noprefix(table_data, f->language, 1);
    build_append_int_noprefix(table_data, f->pci_device_id, 2);
    build_append_int_noprefix(table_data, f->pci_vendor_id, 2);
    build_append_int_noprefix(table_data, f->pci_bus, 1);
    build_append_int_noprefix(table_data, f->pci_device, 1);
    build_append_int_noprefix(table_data, f->pci_function, 1);
    build_append_int_noprefix(table_data, f->pci_flags, 4);
    build_append_int_noprefix(table_data, f->pci_segment, 1);
    if (rev < 4) {
        build_append_int_noprefix(table_data, 0, 4);  // reserved
    } else {
        build_append_int_noprefix(table_data, f->uart_clk_freq, 4);
        build_append_int_noprefix(table_data, f->precise_baudrate, 4);
        build_append_int_noprefix(table_data, f->namespace_string_length, 2);
        build_append_int_noprefix(table_data, f->namespace_string_offset, 2);
        // Exactly namespace_string_length bytes: the name with its
        // terminator, cut or zero-padded to that length.
        size_t avail = name ? strlen(name) + 1 : 0;
        size_t n = avail < f->namespace_string_length ? avail : f->namespace_string_length;
        if (n) {
            g_array_append_vals(table_data, name, (guint)n);
        }
        for (size_t i = n; i < f->namespace_string_length; i++) {
            build_append_byte(table_data, 0);
        }
    }
    acpi_table_end(linker, &table);
}

void build_append_wdat_ins(GArray *table_data, uint8_t action, uint8_t flags,
                           const AcpiGenericAddress *reg, uint32_t value, uint32_t mask)
{
    build_append_int_noprefix(table_data, action, 1);
    build_append_int_noprefix(table_data, flags, 1);
    build_append_int_noprefix(table_data, 0, 2);  // reserved
    build_append_gas_from_struct(table_data, reg);
    build_append_int_noprefix(table_data, value, 4);
    build_append_int_noprefix(table_data, mask, 4);
}

// ---------------------------------------------------------------------------
// fw_cfg blobs

static const struct {
    const char *name;
    size_t max_size;
} acpi_rom_limits[] = {
    {ACPI_BUILD_TABLE_FILE, 0x200000},
    {ACPI_BUILD_LOADER_FILE, 0x10000},
    {ACPI_BUILD_RSDP_FILE, 4096},
};

size_t acpi_rom_blob_max_size(const char *name)
{
    for (const auto &l : acpi_rom_limits) {
        if (!strcmp(l.name, name)) {
            return l.max_size;
        }
    }
    assert(0 && "unknown ACPI blob");
    return 0;
}

MemoryRegion *acpi_add_rom_blob(void (*update)(void *opaque), void *opaque, GArray *blob,
                                const char *name)
{
    size_t max_size = acpi_rom_blob_max_size(name);
    assert(acpi_data_len(blob) <= max_size);
    return rom_add_blob(name, blob->data, acpi_data_len(blob), max_size, (hwaddr)-1, name,
                        update, opaque, NULL, true);
}
