// "acpi-erst": the Error Record Serialization device and its ERST table.
#include "hw/acpi/erst.h"

#include <string.h>

#include <initializer_list>

#include "backends/hostmem.h"
#include "hw/acpi/acpi-table.h"
#include "hw/core/ydev-properties.h"
#include "migration/ram.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"

enum {
    ACTION_BEGIN_WRITE_OPERATION = 0x0,
    ACTION_BEGIN_READ_OPERATION = 0x1,
    ACTION_BEGIN_CLEAR_OPERATION = 0x2,
    ACTION_END_OPERATION = 0x3,
    ACTION_SET_RECORD_OFFSET = 0x4,
    ACTION_EXECUTE_OPERATION = 0x5,
    ACTION_CHECK_BUSY_STATUS = 0x6,
    ACTION_GET_COMMAND_STATUS = 0x7,
    ACTION_GET_RECORD_IDENTIFIER = 0x8,
    ACTION_SET_RECORD_IDENTIFIER = 0x9,
    ACTION_GET_RECORD_COUNT = 0xA,
    ACTION_BEGIN_DUMMY_WRITE_OPERATION = 0xB,
    ACTION_GET_ERROR_LOG_ADDRESS_RANGE = 0xD,
    ACTION_GET_ERROR_LOG_ADDRESS_LENGTH = 0xE,
    ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES = 0xF,
    ACTION_GET_EXECUTE_OPERATION_TIMINGS = 0x10,

    INST_READ_REGISTER = 0,
    INST_READ_REGISTER_VALUE = 1,
    INST_WRITE_REGISTER = 2,
    INST_WRITE_REGISTER_VALUE = 3,

    ERST_EXECUTE_OPERATION_MAGIC = 0x9C,
    ERST_CSR_ACTION = 0,
    ERST_CSR_VALUE = 8,
    UEFI_CPER_RECORD_MIN_SIZE = 128,
    UEFI_CPER_RECORD_LENGTH_OFFSET = 20,
    UEFI_CPER_RECORD_ID_OFFSET = 96,
    ERST_STORE_HEADER_SIZE = 24,
};

static const uint64_t ERST_STORE_MAGIC = 0x524F545354535245ULL;  // "ERSTSTOR"
static const uint64_t ERST_UNSPECIFIED_RECORD_ID = 0;
static const uint64_t ERST_EMPTY_END_RECORD_ID = ~0ULL;

// The store: header (magic, record size, storage offset, version, record
// count), then the map, then the slots; little-endian.
static uint8_t *store(ErstDeviceState *s)
{
    return (uint8_t *)memory_region_get_ram_ptr(s->hostmem_mr);
}

static uint64_t ld64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
static uint32_t ld32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
static void st64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void st32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t record_size(ErstDeviceState *s)
{
    return ld32(store(s) + 8);
}
static uint32_t record_count(ErstDeviceState *s)
{
    return ld32(store(s) + 20);
}
static void set_record_count(ErstDeviceState *s, uint32_t n)
{
    st32(store(s) + 20, n);
}
// The map entry of slot INDEX (below the slot count).
static uint8_t *map_entry(ErstDeviceState *s, uint32_t index)
{
    return store(s) + ERST_STORE_HEADER_SIZE + (size_t)index * 8;
}
static uint8_t *slot_ptr(ErstDeviceState *s, uint32_t index)
{
    return store(s) + (size_t)index * record_size(s);
}

static bool erst_record_id_valid(uint64_t id)
{
    return id != ERST_UNSPECIFIED_RECORD_ID && id != ERST_EMPTY_END_RECORD_ID;
}

// The slot of identifier ID, or 0 when no slot holds it.
static uint32_t lookup_erst_record(ErstDeviceState *s, uint64_t id)
{
    uint32_t count = record_count(s), found = 0;
    if (!erst_record_id_valid(id)) {
        return 0;
    }
    for (uint32_t index = s->first_record_index; index < s->last_record_index && found < count; index++) {
        uint64_t entry = ld64(map_entry(s, index));
        if (entry) {
            found++;
            if (entry == id) {
                return index;
            }
        }
    }
    return 0;
}

static uint64_t get_next_record_identifier(ErstDeviceState *s, uint32_t *record_index, bool first)
{
    uint32_t index = first ? s->first_record_index : *record_index;
    if (record_count(s)) {
        for (; index < s->last_record_index; index++) {
            uint64_t entry = ld64(map_entry(s, index));
            if (entry) {
                *record_index = index + 1;
                return entry;
            }
        }
    }
    *record_index = s->first_record_index;
    return ERST_EMPTY_END_RECORD_ID;
}

static uint8_t *exchange(ErstDeviceState *s)
{
    return (uint8_t *)memory_region_get_ram_ptr(&s->exchange_mr);
}

static uint8_t write_erst_record(ErstDeviceState *s)
{
    uint32_t size = record_size(s);
    if (s->record_offset > size - UEFI_CPER_RECORD_MIN_SIZE) {
        return ERST_STATUS_FAILED;
    }
    const uint8_t *rec = exchange(s) + s->record_offset;
    uint32_t record_length = ld32(rec + UEFI_CPER_RECORD_LENGTH_OFFSET);
    if (record_length < UEFI_CPER_RECORD_MIN_SIZE || record_length > size - s->record_offset) {
        return ERST_STATUS_FAILED;
    }
    uint64_t record_identifier = ld64(rec + UEFI_CPER_RECORD_ID_OFFSET);
    if (!erst_record_id_valid(record_identifier)) {
        return ERST_STATUS_FAILED;
    }
    uint32_t index = lookup_erst_record(s, record_identifier);
    bool record_found = index != 0;
    if (!record_found) {
        for (index = s->first_record_index; index < s->last_record_index; index++) {
            if (!ld64(map_entry(s, index))) {
                break;
            }
        }
        if (index >= s->last_record_index) {
            return ERST_STATUS_NOT_ENOUGH_SPACE;
        }
    }
    uint8_t *nvram = slot_ptr(s, index);
    memcpy(nvram, rec, record_length);
    memset(nvram + record_length, 0xFF, size - record_length);
    if (!record_found) {
        set_record_count(s, record_count(s) + 1);
    }
    st64(map_entry(s, index), record_identifier);
    return ERST_STATUS_SUCCESS;
}

static uint8_t read_erst_record(ErstDeviceState *s)
{
    uint32_t size = record_size(s);
    if (!record_count(s)) {
        return ERST_STATUS_RECORD_STORE_EMPTY;
    }
    if (s->record_identifier == ERST_UNSPECIFIED_RECORD_ID) {
        uint32_t unused;
        s->record_identifier = get_next_record_identifier(s, &unused, true);
    }
    if (s->record_identifier == ERST_EMPTY_END_RECORD_ID) {
        return ERST_STATUS_FAILED;
    }
    if (s->record_offset > size - UEFI_CPER_RECORD_MIN_SIZE) {
        return ERST_STATUS_FAILED;
    }
    uint32_t index = lookup_erst_record(s, s->record_identifier);
    if (!index) {
        uint32_t unused;
        s->record_identifier = get_next_record_identifier(s, &unused, true);
        return ERST_STATUS_RECORD_NOT_FOUND;
    }
    const uint8_t *nvram = slot_ptr(s, index);
    uint32_t record_length = ld32(nvram + UEFI_CPER_RECORD_LENGTH_OFFSET);
    if (record_length < UEFI_CPER_RECORD_MIN_SIZE || record_length > size - s->record_offset) {
        return ERST_STATUS_FAILED;
    }
    memcpy(exchange(s) + s->record_offset, nvram, record_length);
    return ERST_STATUS_SUCCESS;
}

static uint8_t clear_erst_record(ErstDeviceState *s)
{
    if (!erst_record_id_valid(s->record_identifier)) {
        return ERST_STATUS_FAILED;
    }
    uint32_t index = lookup_erst_record(s, s->record_identifier);
    if (!index) {
        return ERST_STATUS_RECORD_NOT_FOUND;
    }
    st64(map_entry(s, index), 0);
    set_record_count(s, record_count(s) - 1);
    return ERST_STATUS_SUCCESS;
}

static void erst_perform(ErstDeviceState *s, uint64_t action)
{
    switch (action) {
    case ACTION_BEGIN_WRITE_OPERATION:
    case ACTION_BEGIN_READ_OPERATION:
    case ACTION_BEGIN_CLEAR_OPERATION:
    case ACTION_END_OPERATION:
    case ACTION_BEGIN_DUMMY_WRITE_OPERATION:
        s->operation = (uint8_t)action;
        break;
    case ACTION_SET_RECORD_OFFSET:
        s->record_offset = (uint32_t)s->reg_value;
        break;
    case ACTION_EXECUTE_OPERATION:
        if ((uint8_t)s->reg_value == ERST_EXECUTE_OPERATION_MAGIC) {
            s->busy_status = 1;
            switch (s->operation) {
            case ACTION_BEGIN_WRITE_OPERATION:
                s->command_status = write_erst_record(s);
                break;
            case ACTION_BEGIN_READ_OPERATION:
                s->command_status = read_erst_record(s);
                break;
            case ACTION_BEGIN_CLEAR_OPERATION:
                s->command_status = clear_erst_record(s);
                break;
            case ACTION_END_OPERATION:
            case ACTION_BEGIN_DUMMY_WRITE_OPERATION:
                s->command_status = ERST_STATUS_SUCCESS;
                break;
            default:
                s->command_status = ERST_STATUS_FAILED;
                break;
            }
            s->busy_status = 0;
        }
        break;
    case ACTION_CHECK_BUSY_STATUS:
        s->reg_value = s->busy_status;
        break;
    case ACTION_GET_COMMAND_STATUS:
        s->reg_value = s->command_status;
        break;
    case ACTION_GET_RECORD_IDENTIFIER:
        s->command_status = ERST_STATUS_SUCCESS;
        s->reg_value = get_next_record_identifier(s, &s->next_record_index, false);
        break;
    case ACTION_SET_RECORD_IDENTIFIER:
        s->record_identifier = s->reg_value;
        break;
    case ACTION_GET_RECORD_COUNT:
        s->reg_value = record_count(s);
        break;
    case ACTION_GET_ERROR_LOG_ADDRESS_RANGE:
        s->reg_value = pci_get_bar_addr(&s->parent_obj, 1);
        break;
    case ACTION_GET_ERROR_LOG_ADDRESS_LENGTH:
        s->reg_value = record_size(s);
        break;
    case ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES:
        s->reg_value = 0;
        break;
    case ACTION_GET_EXECUTE_OPERATION_TIMINGS:
        s->reg_value = 0x000000640000000AULL;
        break;
    default:
        break;
    }
}

static void erst_reg_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    ErstDeviceState *s = ACPI_ERST(opaque);
    yavo_log_mask(LOG_TRACE, "acpi_erst_reg_write addr: 0x%04llx <== 0x%016llx (size: %u)\n",
                  (unsigned long long)addr, (unsigned long long)val, size);
    switch (addr) {
    case ERST_CSR_VALUE + 0:
        s->reg_value = (s->reg_value & 0xFFFFFFFF00000000ULL) | (uint32_t)val;
        break;
    case ERST_CSR_VALUE + 4:
        s->reg_value = (s->reg_value & 0x00000000FFFFFFFFULL) | ((uint64_t)(uint32_t)val << 32);
        break;
    case ERST_CSR_ACTION + 0:
        erst_perform(s, (uint32_t)val);
        break;
    default:
        break;
    }
}

static uint64_t erst_reg_read(void *opaque, hwaddr addr, unsigned size)
{
    ErstDeviceState *s = ACPI_ERST(opaque);
    uint64_t val = 0;
    switch (addr) {
    case ERST_CSR_ACTION + 0:
        val = (uint32_t)s->reg_action;
        break;
    case ERST_CSR_ACTION + 4:
        val = s->reg_action >> 32;
        break;
    case ERST_CSR_VALUE + 0:
        val = (uint32_t)s->reg_value;
        break;
    case ERST_CSR_VALUE + 4:
        val = s->reg_value >> 32;
        break;
    default:
        break;
    }
    yavo_log_mask(LOG_TRACE, "acpi_erst_reg_read  addr: 0x%04llx ==> 0x%016llx (size: %u)\n",
                  (unsigned long long)addr, (unsigned long long)val, size);
    return val;
}

static const MemoryRegionAccessOps erst_reg_ops = {
    .read = erst_reg_read,
    .write = erst_reg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {4, 4, false},
};

static bool is_power_of_2(uint32_t v)
{
    return v && !(v & (v - 1));
}

static bool check_erst_backend_storage(ErstDeviceState *s, Error **errp)
{
    uint8_t *h = store(s);
    uint32_t size = ld32(h + 8);
    if (size < 4096 || !is_power_of_2(size)) {
        error_setg(errp, "ERST record_size %u is invalid", size);
        return false;
    }
    if (ld64(h) != ERST_STORE_MAGIC || ld32(h + 12) % size || (h[16] | h[17] << 8) != 0x0100 ||
        (h[18] | h[19])) {
        error_setg(errp, "ERST backend storage header is invalid");
        return false;
    }
    if (!s->storage_size || s->storage_size % size) {
        error_setg(errp, "ACPI ERST requires storage size be multiple of record size (%uKiB)", size / 1024);
        return false;
    }
    // The header and map must fit below the first slot.
    uint64_t map_end = ERST_STORE_HEADER_SIZE + (uint64_t)(s->storage_size / size) * 8;
    if (ld32(h + 12) < map_end || ld32(h + 12) > s->storage_size) {
        error_setg(errp, "ERST backend storage header is invalid");
        return false;
    }
    s->first_record_index = ld32(h + 12) / size;
    s->last_record_index = s->storage_size / size;
    return true;
}

static void erst_realizefn(PCIDevice *pci_dev, Error **errp)
{
    ErstDeviceState *s = ACPI_ERST(pci_dev);
    yavo_log_mask(LOG_TRACE, "acpi_erst_realizefn_in \n");
    if (!s->hostmem) {
        error_setg(errp, "'memdev' property is not set");
        return;
    }
    if (host_memory_backend_is_mapped(s->hostmem)) {
        error_setg(errp, "can't use already busy memdev: %s", object_get_canonical_path_component(OBJECT(s->hostmem)));
        return;
    }
    s->hostmem_mr = host_memory_backend_get_memory(s->hostmem);
    uint64_t backend_size = memory_region_size(s->hostmem_mr);
    if (backend_size > UINT32_MAX) {
        error_setg(errp, "ACPI ERST requires storage size be multiple of record size (%uKiB)",
                   s->default_record_size / 1024);
        return;
    }
    s->storage_size = (uint32_t)backend_size;
    uint8_t *h = store(s);
    if (ld64(h) == 0 && s->storage_size >= ERST_STORE_HEADER_SIZE) {
        uint32_t size = s->default_record_size;
        if (size >= 4096 && is_power_of_2(size)) {
            uint64_t offset = ERST_STORE_HEADER_SIZE + (uint64_t)(s->storage_size / size) * 8;
            offset = (offset + size - 1) / size * size;
            st64(h, ERST_STORE_MAGIC);
            st32(h + 12, (uint32_t)offset);
            h[16] = 0x00;
            h[17] = 0x01;
        }
        st32(h + 8, size);
    }
    if (!check_erst_backend_storage(s, errp)) {
        return;
    }
    host_memory_backend_set_mapped(s->hostmem, true);
    memory_region_init_io(&s->iomem_mr, OBJECT(pci_dev), &erst_reg_ops, s, TYPE_ACPI_ERST, ERST_REG_SIZE);
    pci_register_bar(pci_dev, 0, 0, &s->iomem_mr);
    if (!memory_region_init_ram(&s->exchange_mr, OBJECT(pci_dev), "erst.exchange", record_size(s), errp)) {
        return;
    }
    pci_register_bar(pci_dev, 1, 0, &s->exchange_mr);
    vmstate_register_ram_global(s->hostmem_mr);
    yavo_log_mask(LOG_TRACE, "acpi_erst_realizefn_out total nvram size %u bytes\n", s->storage_size);
}

static void erst_reset(DeviceState *dev)
{
    ErstDeviceState *s = ACPI_ERST(dev);
    s->operation = 0;
    s->busy_status = 0;
    s->command_status = ERST_STATUS_SUCCESS;
    s->record_identifier = ERST_UNSPECIFIED_RECORD_ID;
    s->record_offset = 0;
    s->next_record_index = s->first_record_index;
}

static const SavedStateField erst_vmstate_fields[] = {
    vmstate_field("operation", offsetof(ErstDeviceState, operation), 1, &vmstate_info_uint8),
    vmstate_field("busy_status", offsetof(ErstDeviceState, busy_status), 1, &vmstate_info_uint8),
    vmstate_field("command_status", offsetof(ErstDeviceState, command_status), 1, &vmstate_info_uint8),
    vmstate_field("record_offset", offsetof(ErstDeviceState, record_offset), 4, &vmstate_info_uint32),
    vmstate_field("reg_action", offsetof(ErstDeviceState, reg_action), 8, &vmstate_info_uint64),
    vmstate_field("reg_value", offsetof(ErstDeviceState, reg_value), 8, &vmstate_info_uint64),
    vmstate_field("record_identifier", offsetof(ErstDeviceState, record_identifier), 8, &vmstate_info_uint64),
    vmstate_field("next_record_index", offsetof(ErstDeviceState, next_record_index), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription erst_vmstate = {
    .name = "acpi-erst",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = erst_vmstate_fields,
};

static const DeviceProperty erst_properties[] = {
    DEFINE_PROP_LINK("memdev", ErstDeviceState, hostmem, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
    DEFINE_PROP_UINT32("record_size", ErstDeviceState, default_record_size, 8192),
};

static void erst_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = erst_realizefn;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0012;
    k->revision = 0x00;
    k->class_id = 0xff;  // other
    device_class_set_legacy_reset(dc, erst_reset);
    dc->vmsd = &erst_vmstate;
    dc->user_creatable = true;
    dc->hotpluggable = false;
    device_class_set_props(dc, erst_properties);
    dc->desc = "ACPI Error Record Serialization Table (ERST) device";
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

static const InterfaceRef erst_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void erst_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ACPI_ERST,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(ErstDeviceState),
        .class_init = erst_class_init,
        .interfaces = erst_interfaces,
    };
    type_register_static(&info);
}

type_init(erst_register_types)

// ---------------------------------------------------------------------------
// The ERST table

static void build_serialization_instruction(GArray *table_data, uint8_t serialization_action,
                                            uint8_t instruction, uint64_t bar0, unsigned reg_offset,
                                            unsigned bit_width, uint64_t value)
{
    build_append_int_noprefix(table_data, serialization_action, 1);
    build_append_int_noprefix(table_data, instruction, 1);
    build_append_int_noprefix(table_data, 0, 1);  // flags
    build_append_int_noprefix(table_data, 0, 1);  // reserved
    build_append_gas(table_data, 0 /* system memory */, (uint8_t)bit_width, 0, bit_width == 64 ? 4 : 3,
                     bar0 + reg_offset);
    build_append_int_noprefix(table_data, value, 8);
    build_append_int_noprefix(table_data, bit_width == 64 ? ~0ULL : 0xFFFFFFFFULL, 8);
}

void build_erst(GArray *table_data, BiosLinker *linker, Object *erst_dev, const char *oem_id,
                const char *oem_table_id)
{
    uint64_t bar0 = pci_get_bar_addr(PCI_DEVICE(erst_dev), 0);
    AcpiTableBuilder table = {.sig = "ERST", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 48, 4);  // serialization header size
    build_append_int_noprefix(table_data, 0, 4);   // reserved
    unsigned count_offset = table_data->len;
    build_append_int_noprefix(table_data, 0, 4);  // instruction entry count, below
    unsigned entries_start = table_data->len;

    auto action_entry = [&](uint8_t action) {
        build_serialization_instruction(table_data, action, INST_WRITE_REGISTER_VALUE, bar0, ERST_CSR_ACTION, 32,
                                        action);
    };
    auto value_entry = [&](uint8_t action, uint8_t inst, unsigned width, uint64_t value) {
        build_serialization_instruction(table_data, action, inst, bar0, ERST_CSR_VALUE, width, value);
    };
    for (uint8_t a : {ACTION_BEGIN_WRITE_OPERATION, ACTION_BEGIN_READ_OPERATION, ACTION_BEGIN_CLEAR_OPERATION,
                      ACTION_END_OPERATION}) {
        action_entry(a);
    }
    value_entry(ACTION_SET_RECORD_OFFSET, INST_WRITE_REGISTER, 32, 0);
    action_entry(ACTION_SET_RECORD_OFFSET);
    value_entry(ACTION_EXECUTE_OPERATION, INST_WRITE_REGISTER_VALUE, 32, ERST_EXECUTE_OPERATION_MAGIC);
    action_entry(ACTION_EXECUTE_OPERATION);
    action_entry(ACTION_CHECK_BUSY_STATUS);
    value_entry(ACTION_CHECK_BUSY_STATUS, INST_READ_REGISTER_VALUE, 32, 0x01);
    action_entry(ACTION_GET_COMMAND_STATUS);
    value_entry(ACTION_GET_COMMAND_STATUS, INST_READ_REGISTER, 32, 0);
    action_entry(ACTION_GET_RECORD_IDENTIFIER);
    value_entry(ACTION_GET_RECORD_IDENTIFIER, INST_READ_REGISTER, 64, 0);
    value_entry(ACTION_SET_RECORD_IDENTIFIER, INST_WRITE_REGISTER, 64, 0);
    action_entry(ACTION_SET_RECORD_IDENTIFIER);
    action_entry(ACTION_GET_RECORD_COUNT);
    value_entry(ACTION_GET_RECORD_COUNT, INST_READ_REGISTER, 32, 0);
    action_entry(ACTION_BEGIN_DUMMY_WRITE_OPERATION);
    action_entry(ACTION_GET_ERROR_LOG_ADDRESS_RANGE);
    value_entry(ACTION_GET_ERROR_LOG_ADDRESS_RANGE, INST_READ_REGISTER, 64, 0);
    action_entry(ACTION_GET_ERROR_LOG_ADDRESS_LENGTH);
    value_entry(ACTION_GET_ERROR_LOG_ADDRESS_LENGTH, INST_READ_REGISTER, 64, 0);
    action_entry(ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES);
    value_entry(ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES, INST_READ_REGISTER, 32, 0);
    action_entry(ACTION_GET_EXECUTE_OPERATION_TIMINGS);
    value_entry(ACTION_GET_EXECUTE_OPERATION_TIMINGS, INST_READ_REGISTER, 64, 0);

    uint32_t count = (table_data->len - entries_start) / 32;
    for (int i = 0; i < 4; i++) {
        table_data->data[count_offset + i] = (char)(count >> (8 * i));
    }
    acpi_table_end(linker, &table);
}
