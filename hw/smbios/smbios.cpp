// SMBIOS: option parsing, structure generation, entry points and the
// legacy blob.
#include "hw/smbios/smbios.h"

#include <assert.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <glib.h>

#include <string>
#include <vector>

#include "hw/core/machine.h"
#include "hw/ipmi/ipmi.h"
#include "util/module.h"
#include "util/option.h"
#include "util/uuid.h"

namespace {

struct Type0 {
    const char *vendor, *version, *date;
    bool have_major_minor, uefi, vm;
    uint8_t major, minor;
};
struct Type1 {
    const char *manufacturer, *product, *version, *serial, *sku, *family;
};
struct Type2 {
    const char *manufacturer, *product, *version, *serial, *asset, *location;
};
struct Type3 {
    const char *manufacturer, *version, *serial, *asset, *sku;
};
struct Type4 {
    const char *sock_pfx, *manufacturer, *version, *serial, *asset, *part;
    uint32_t max_speed, current_speed;
    uint16_t processor_family;
    uint64_t processor_id;
};
struct Type8 {
    std::string internal_reference, external_reference;
    uint8_t connector_type, port_type;
};
struct Type9 {
    std::string slot_designation, pcidev;
    uint8_t slot_type, slot_data_bus_width, current_usage, slot_length, slot_characteristics1,
        slot_characteristics2;
    uint16_t slot_id;
};
struct Type17 {
    const char *loc_pfx, *bank, *manufacturer, *serial, *asset, *part;
    uint16_t speed;
};
struct Type41 {
    std::string designation, pcidev;
    uint8_t kind, instance;
};

Type0 smbios_type0 = {nullptr, nullptr, nullptr, false, false, true, 0, 0};
Type1 smbios_type1;
Type2 type2;
Type3 type3;
Type4 type4 = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2000, 2000, 1, 0};
Type17 type17;
std::vector<Type8> type8;
std::vector<Type9> type9;
std::vector<Type41> type41;
std::vector<std::string> type11;

uint64_t smbios_have_fields_bitmap[2];
uint64_t smbios_have_binfile_bitmap[2];
bool smbios_have_defaults;

std::vector<uint8_t> usr_blobs;
size_t usr_table_max;
unsigned usr_table_cnt;
std::vector<size_t> usr_blobs_sizes;

uint32_t smbios_cpuid_version, smbios_cpuid_features;

std::vector<uint8_t> smbios_tables;
size_t smbios_table_max;
unsigned smbios_table_cnt;
unsigned smbios_type4_count;
uint8_t ep[SMBIOS_21_EP_LEN];
std::vector<uint8_t> legacy_blob;

// Option strings are kept for the life of the process.
const char *keep(const char *s)
{
    return s ? g_intern_string(s) : nullptr;
}

bool test_bit(const uint64_t *map, unsigned bit)
{
    return map[bit / 64] >> (bit % 64) & 1;
}
void set_bit(uint64_t *map, unsigned bit)
{
    map[bit / 64] |= 1ull << (bit % 64);
}

const char *const type41_kinds[] = {"other", "unknown", "video", "scsi", "ethernet",
                                    "tokenring", "sound", "pata", "sata", "sas"};

#define STR(n) {n, YAVO_OPT_STRING, nullptr, nullptr}
#define NUM(n) {n, YAVO_OPT_NUMBER, nullptr, nullptr}
#define BOOL(n) {n, YAVO_OPT_BOOL, nullptr, nullptr}
#define END {nullptr, YAVO_OPT_STRING, nullptr, nullptr}

const YavoOptDesc file_keys[] = {STR("file"), END};
const YavoOptDesc type0_keys[] = {NUM("type"), STR("vendor"), STR("version"), STR("date"),
                                  STR("release"), BOOL("uefi"), BOOL("vm"), END};
const YavoOptDesc type1_keys[] = {NUM("type"), STR("manufacturer"), STR("product"), STR("version"),
                                  STR("serial"), STR("uuid"), STR("sku"), STR("family"), END};
const YavoOptDesc type2_keys[] = {NUM("type"), STR("manufacturer"), STR("product"), STR("version"),
                                  STR("serial"), STR("asset"), STR("location"), END};
const YavoOptDesc type3_keys[] = {NUM("type"), STR("manufacturer"), STR("version"), STR("serial"),
                                  STR("asset"), STR("sku"), END};
const YavoOptDesc type4_keys[] = {NUM("type"), STR("sock_pfx"), STR("manufacturer"), STR("version"),
                                  NUM("max-speed"), NUM("current-speed"), STR("serial"),
                                  STR("asset"), STR("part"), NUM("processor-family"),
                                  NUM("processor-id"), END};
const YavoOptDesc type8_keys[] = {NUM("type"), STR("internal_reference"), STR("external_reference"),
                                  NUM("connector_type"), NUM("port_type"), END};
const YavoOptDesc type9_keys[] = {NUM("type"), STR("slot_designation"), NUM("slot_type"),
                                  NUM("slot_data_bus_width"), NUM("current_usage"),
                                  NUM("slot_length"), NUM("slot_id"), NUM("slot_characteristics1"),
                                  NUM("slot_characteristics2"), STR("pcidev"), END};
const YavoOptDesc type11_keys[] = {NUM("type"), STR("value"), STR("path"), END};
const YavoOptDesc type17_keys[] = {NUM("type"), STR("loc_pfx"), STR("bank"), STR("manufacturer"),
                                   STR("serial"), STR("asset"), STR("part"), NUM("speed"), END};
const YavoOptDesc type41_keys[] = {NUM("type"), STR("designation"), STR("kind"), NUM("instance"),
                                   STR("pcidev"), END};

void save_opt(const char **dest, YavoOpts *opts, const char *name)
{
    const char *val = yavo_opt_get(opts, name);
    if (val) {
        *dest = keep(val);
    }
}

std::string opt_string(YavoOpts *opts, const char *name)
{
    const char *val = yavo_opt_get(opts, name);
    return val ? val : "";
}

struct Type11Walk {
    Error **errp;
};

int save_opt_one(void *opaque, const char *name, const char *value, Error **errp)
{
    if (!strcmp(name, "value")) {
        type11.emplace_back(value);
        return 0;
    }
    if (!strcmp(name, "path")) {
        int fd = open(value, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_setg(errp, "Unable to read from %s", value);
            return -1;
        }
        std::string data;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0) {
                close(fd);
                error_setg(errp, "Unable to read from %s", value);
                return -1;
            }
            if (n == 0) {
                break;
            }
            data.append(buf, (size_t)n);
        }
        close(fd);
        if (data.find('\0') != std::string::npos) {
            error_setg(errp, "NUL in OEM strings value in %s", value);
            return -1;
        }
        type11.push_back(std::move(data));
        return 0;
    }
    if (!strcmp(name, "type")) {
        return 0;
    }
    error_setg(errp, "Unexpected option %s", name);
    return -1;
}

// ---------------------------------------------------------------------------
// Structure building

struct Structure {
    std::vector<uint8_t> area;
    std::vector<std::string> strings;

    Structure(uint8_t type, uint8_t length, uint16_t handle) : area(length)
    {
        area[0] = type;
        area[1] = length;
        put16(2, handle);
    }
    void put8(size_t off, uint8_t v) { area[off] = v; }
    void put16(size_t off, uint16_t v)
    {
        area[off] = (uint8_t)v;
        area[off + 1] = (uint8_t)(v >> 8);
    }
    void put32(size_t off, uint32_t v)
    {
        put16(off, (uint16_t)v);
        put16(off + 2, (uint16_t)(v >> 16));
    }
    void put64(size_t off, uint64_t v)
    {
        put32(off, (uint32_t)v);
        put32(off + 4, (uint32_t)(v >> 32));
    }
    // Absent and empty values add no string and leave the field 0.
    void str(size_t off, const char *value)
    {
        if (value && *value) {
            strings.emplace_back(value);
            area[off] = (uint8_t)strings.size();
        } else {
            area[off] = 0;
        }
    }
    void str(size_t off, const std::string &value) { str(off, value.c_str()); }
};

void append(const Structure &st)
{
    size_t before = smbios_tables.size();
    smbios_tables.insert(smbios_tables.end(), st.area.begin(), st.area.end());
    for (const std::string &s : st.strings) {
        smbios_tables.insert(smbios_tables.end(), s.begin(), s.end());
        smbios_tables.push_back(0);
    }
    if (st.strings.empty()) {
        smbios_tables.push_back(0);
    }
    smbios_tables.push_back(0);
    size_t size = smbios_tables.size() - before;
    if (size > smbios_table_max) {
        smbios_table_max = size;
    }
    smbios_table_cnt++;
}

void build_type_0(void)
{
    Structure t(0, 0x18, 0x0000);
    t.str(4, smbios_type0.vendor);
    t.str(5, smbios_type0.version);
    t.put16(6, 0xe800);
    t.str(8, smbios_type0.date);
    t.put8(9, 0);
    t.put64(10, 0x08);  // BIOS characteristics not supported
    t.put8(18, 0x00);
    t.put8(19, 0x04 | (smbios_type0.uefi ? 0x08 : 0) | (smbios_type0.vm ? 0x10 : 0));
    t.put8(20, smbios_type0.have_major_minor ? smbios_type0.major : 0);
    t.put8(21, smbios_type0.have_major_minor ? smbios_type0.minor : 0);
    t.put8(22, 0xff);
    t.put8(23, 0xff);
    append(t);
}

void build_type_1(void)
{
    Structure t(1, 0x1b, 0x0100);
    t.str(4, smbios_type1.manufacturer);
    t.str(5, smbios_type1.product);
    t.str(6, smbios_type1.version);
    t.str(7, smbios_type1.serial);
    if (yavo_uuid_set) {
        // The first three fields little-endian, the rest as stored.
        YavoUUID le = yavo_uuid_bswap(yavo_uuid);
        memcpy(&t.area[8], &le, 16);
    }
    t.put8(24, 0x06);
    t.str(25, smbios_type1.sku);
    t.str(26, smbios_type1.family);
    append(t);
}

void build_type_2(void)
{
    Structure t(2, 0x0f, 0x0200);
    t.str(4, type2.manufacturer);
    t.str(5, type2.product);
    t.str(6, type2.version);
    t.str(7, type2.serial);
    t.str(8, type2.asset);
    t.put8(9, 0x01);
    t.str(10, type2.location);
    t.put16(11, 0x0300);
    t.put8(13, 0x0a);
    t.put8(14, 0);
    append(t);
}

void build_type_3(void)
{
    Structure t(3, 0x16, 0x0300);
    t.str(4, type3.manufacturer);
    t.put8(5, 0x01);
    t.str(6, type3.version);
    t.str(7, type3.serial);
    t.str(8, type3.asset);
    t.put8(9, 0x03);
    t.put8(10, 0x03);
    t.put8(11, 0x03);
    t.put8(12, 0x02);
    t.str(21, type3.sku);
    append(t);
}

bool build_type_4(MachineState *ms, unsigned instance, int kind, Error **errp)
{
    unsigned cores = machine_topo_get_cores_per_socket(ms);
    unsigned threads = machine_topo_get_threads_per_socket(ms);
    if (kind == SMBIOS_EP_32 && (cores >= 255 || threads >= 255)) {
        error_setg(errp, "SMBIOS 2.0 doesn't support number of processor cores/threads more "
                         "than 255, use -machine smbios-entry-point-type=64 option to enable "
                         "SMBIOS 3.0 support");
        return false;
    }
    Structure t(4, kind == SMBIOS_EP_64 ? 0x30 : 0x2a, (uint16_t)(0x0400 + instance));
    char sock[64];
    snprintf(sock, sizeof(sock), "%s%2x", type4.sock_pfx ? type4.sock_pfx : "", instance);
    t.str(4, sock);
    t.put8(5, 0x03);
    t.put8(6, 0xfe);
    t.str(7, type4.manufacturer);
    if (type4.processor_id) {
        t.put64(8, type4.processor_id);
    } else {
        t.put32(8, smbios_cpuid_version);
        t.put32(12, smbios_cpuid_features);
    }
    t.str(16, type4.version);
    t.put16(20, (uint16_t)type4.max_speed);
    t.put16(22, (uint16_t)type4.current_speed);
    t.put8(24, 0x41);
    t.put8(25, 0x01);
    t.put16(26, 0xffff);
    t.put16(28, 0xffff);
    t.put16(30, 0xffff);
    t.str(32, type4.serial);
    t.str(33, type4.asset);
    t.str(34, type4.part);
    t.put8(35, (uint8_t)std::min(cores, 255u));
    t.put8(36, (uint8_t)std::min(cores, 255u));
    t.put8(37, (uint8_t)std::min(threads, 255u));
    t.put16(38, 0x0002);
    t.put16(40, type4.processor_family);
    if (kind == SMBIOS_EP_64) {
        t.put16(42, (uint16_t)cores);
        t.put16(44, (uint16_t)cores);
        t.put16(46, (uint16_t)threads);
    }
    append(t);
    smbios_type4_count++;
    return true;
}

// Type 8 structures take handles 0x0800 + index: no other structure uses
// that range.
void build_type_8(void)
{
    unsigned i = 0;
    for (const Type8 &e : type8) {
        Structure t(8, 9, (uint16_t)(0x0800 + i++));
        t.str(4, e.internal_reference);
        t.put8(5, 0x00);
        t.str(6, e.external_reference);
        t.put8(7, e.connector_type);
        t.put8(8, e.port_type);
        append(t);
    }
}

// No PCI device is reachable by id from here: a named one is not found.
bool find_root_pci_device(const std::string &id, uint8_t *bus, uint8_t *devfn)
{
    return false;
}

bool build_type_9(Error **errp)
{
    unsigned i = 0;
    for (const Type9 &e : type9) {
        Structure t(9, 0x11, (uint16_t)(0x0900 + i++));
        t.str(4, e.slot_designation);
        t.put8(5, e.slot_type);
        t.put8(6, e.slot_data_bus_width);
        t.put8(7, e.current_usage);
        t.put8(8, e.slot_length);
        t.put16(9, e.slot_id);
        t.put8(11, e.slot_characteristics1);
        t.put8(12, e.slot_characteristics2);
        if (!e.pcidev.empty()) {
            uint8_t bus, devfn;
            if (!find_root_pci_device(e.pcidev, &bus, &devfn)) {
                error_setg(errp, "No PCI device %s for SMBIOS type 9 entry %s", e.pcidev.c_str(),
                           e.slot_designation.c_str());
                return false;
            }
            t.put16(13, 0);
            t.put8(15, bus);
            t.put8(16, devfn);
        } else {
            t.put16(13, 0x00ff);
            t.put8(15, 0xff);
            t.put8(16, 0xff);
        }
        append(t);
    }
    return true;
}

void build_type_11(void)
{
    if (type11.empty()) {
        return;
    }
    Structure t(11, 5, 0x0e00);
    t.put8(4, (uint8_t)type11.size());
    t.strings = type11;
    append(t);
}

uint64_t dimm_count(MachineState *ms, uint64_t *unit)
{
    *unit = MACHINE_GET_CLASS(ms)->smbios_memory_device_size;
    return (ms->ram_size + *unit - 1) / *unit;
}

void build_type_16(uint64_t ram_size, uint64_t dimms)
{
    Structure t(16, 0x17, 0x1000);
    t.put8(4, 0x01);
    t.put8(5, 0x03);
    t.put8(6, 0x06);
    uint64_t kib = (ram_size + 1023) / 1024;
    if (kib < 0x80000000ull) {
        t.put32(7, (uint32_t)kib);
        t.put64(15, 0);
    } else {
        t.put32(7, 0x80000000u);
        t.put64(15, ram_size);
    }
    t.put16(11, 0xfffe);
    t.put16(13, (uint16_t)dimms);
    append(t);
}

void build_type_17(unsigned instance, uint64_t size)
{
    Structure t(17, 0x28, (uint16_t)(0x1100 + instance));
    t.put16(4, 0x1000);
    t.put16(6, 0xfffe);
    t.put16(8, 0xffff);
    t.put16(10, 0xffff);
    uint64_t mib = (size + (1 << 20) - 1) >> 20;
    assert(mib < (1ull << 31));
    if (mib < 0x7fff) {
        t.put16(12, (uint16_t)mib);
    } else {
        t.put16(12, 0x7fff);
        t.put32(28, (uint32_t)mib);
    }
    t.put8(14, 0x09);
    char loc[64];
    snprintf(loc, sizeof(loc), "%s %d", type17.loc_pfx ? type17.loc_pfx : "", (int)instance);
    t.str(16, loc);
    t.str(17, type17.bank);
    t.put8(18, 0x07);
    t.put16(19, 0x0002);
    t.put16(21, type17.speed);
    t.str(23, type17.manufacturer);
    t.str(24, type17.serial);
    t.str(25, type17.asset);
    t.str(26, type17.part);
    t.put16(32, type17.speed);
    append(t);
}

void build_type_19(unsigned instance, unsigned offset, uint64_t start, uint64_t size)
{
    uint64_t end = start + size - 1;
    assert(end > start);
    Structure t(19, 0x1f, (uint16_t)(0x1300 + offset + instance));
    uint64_t start_kib = start / 1024, end_kib = end / 1024;
    if (start_kib < 0xffffffffull && end_kib < 0xffffffffull) {
        t.put32(4, (uint32_t)start_kib);
        t.put32(8, (uint32_t)end_kib);
    } else {
        t.put32(4, 0xffffffffu);
        t.put32(8, 0xffffffffu);
        t.put64(15, start);
        t.put64(23, end);
    }
    t.put16(12, 0x1000);
    t.put8(14, 1);
    append(t);
}

void build_type_32(void)
{
    Structure t(32, 0x0b, 0x2000);
    append(t);
}

// Type 38: one structure per IPMI interface, found depth first from the
// main system bus.
uint16_t type38_next_handle;

int build_type_38_for(DeviceState *dev, void *)
{
    if (!object_dynamic_cast(OBJECT(dev), TYPE_IPMI_INTERFACE)) {
        return 0;
    }
    IPMIFirmwareDescription info = {};
    IPMI_INTERFACE_GET_CLASS(dev)->get_fwinfo(IPMI_INTERFACE(dev), &info);
    uint8_t spacing;
    switch (info.register_spacing) {
    case 1:
        spacing = 0;
        break;
    case 4:
        spacing = 1;
        break;
    case 16:
        spacing = 2;
        break;
    default:
        error_report("IPMI register spacing %d is not compatible with SMBIOS, ignoring this entry.",
                     info.register_spacing);
        return 0;
    }
    assert(info.ipmi_spec_major_revision <= 15 && info.ipmi_spec_minor_revision <= 15);
    Structure t(38, 0x12, (uint16_t)(0x3000 + type38_next_handle++));
    t.put8(4, (uint8_t)info.interface_type);
    t.put8(5, (uint8_t)(info.ipmi_spec_major_revision << 4 | info.ipmi_spec_minor_revision));
    t.put8(6, info.slave_address);
    t.put8(7, 0);
    uint64_t base = info.base_address;
    if (info.address_space == IPMI_MEMSPACE_IO) {
        base |= 1;
    } else if (info.address_space == IPMI_MEMSPACE_SMBUS) {
        base <<= 1;
    }
    t.put64(8, base);
    t.put8(16, (uint8_t)((info.interrupt_type == IPMI_LEVEL_IRQ ? 1 : 0) | spacing << 6));
    t.put8(17, info.interrupt_source == IPMI_ISA_IRQ ? (uint8_t)info.interrupt_number : 0);
    append(t);
    return 0;
}

void build_type_38(void)
{
    type38_next_handle = 0;
    if (BusState *bus = sysbus_get_default()) {
        ybus_walk_children(bus, build_type_38_for, nullptr, nullptr, nullptr, nullptr);
    }
}

bool build_type_41(Error **errp)
{
    unsigned i = 0;
    for (const Type41 &e : type41) {
        Structure t(41, 0x0b, (uint16_t)(0x2900 + i++));
        t.str(4, e.designation);
        t.put8(5, (uint8_t)((e.kind + 1) | 0x80));
        t.put8(6, e.instance);
        if (!e.pcidev.empty()) {
            uint8_t bus, devfn;
            if (!find_root_pci_device(e.pcidev, &bus, &devfn)) {
                error_setg(errp, "No PCI device %s for SMBIOS type 41 entry %s", e.pcidev.c_str(),
                           e.designation.c_str());
                return false;
            }
            t.put8(9, bus);
            t.put8(10, devfn);
        }
        append(t);
    }
    return true;
}

void build_type_127(void)
{
    Structure t(127, 4, 0x7f00);
    append(t);
}

void fill_entry_point(int kind)
{
    memset(ep, 0, sizeof(ep));
    if (kind == SMBIOS_EP_32) {
        memcpy(ep, "_SM_", 4);
        ep[5] = 0x1f;
        ep[6] = 2;
        ep[7] = 8;
        ep[8] = (uint8_t)smbios_table_max;
        ep[9] = (uint8_t)(smbios_table_max >> 8);
        memcpy(ep + 16, "_DMI_", 5);
        ep[22] = (uint8_t)smbios_tables.size();
        ep[23] = (uint8_t)(smbios_tables.size() >> 8);
        ep[28] = (uint8_t)smbios_table_cnt;
        ep[29] = (uint8_t)(smbios_table_cnt >> 8);
        ep[30] = 0x28;
    } else {
        memcpy(ep, "_SM3_", 5);
        ep[6] = 0x18;
        ep[7] = 3;
        ep[8] = 0;
        ep[10] = 1;
        uint32_t len = (uint32_t)smbios_tables.size();
        memcpy(ep + 12, &len, 4);
    }
}

bool build_tables(MachineState *ms, int kind, const SmbiosPhysMemArea *mem_array,
                  unsigned mem_array_size, Error **errp)
{
    smbios_tables.assign(usr_blobs.begin(), usr_blobs.end());
    smbios_table_max = usr_table_max;
    smbios_table_cnt = usr_table_cnt;
    smbios_type4_count = 0;

    if (!smbios_skip_table(0, false)) {
        build_type_0();
    }
    if (!smbios_skip_table(1, true)) {
        build_type_1();
    }
    if (!smbios_skip_table(2, false)) {
        build_type_2();
    }
    if (!smbios_skip_table(3, true)) {
        build_type_3();
    }
    if (!smbios_skip_table(4, true)) {
        unsigned sockets = ms->smp.sockets ? ms->smp.sockets : 1;
        for (unsigned i = 0; i < sockets; i++) {
            if (!build_type_4(ms, i, kind, errp)) {
                return false;
            }
        }
    }
    if (!smbios_skip_table(8, true)) {
        build_type_8();
    }
    if (!smbios_skip_table(9, true) && !build_type_9(errp)) {
        return false;
    }
    if (!smbios_skip_table(11, true)) {
        build_type_11();
    }
    uint64_t unit;
    uint64_t dimms = dimm_count(ms, &unit);
    if (!smbios_skip_table(16, true)) {
        build_type_16(ms->ram_size, dimms);
    }
    if (!smbios_skip_table(17, true)) {
        for (uint64_t i = 0; i < dimms; i++) {
            uint64_t size = i + 1 < dimms ? unit : ((ms->ram_size - 1) % unit) + 1;
            build_type_17((unsigned)i, size);
        }
    }
    if (!smbios_skip_table(19, true)) {
        unsigned offset = dimms >= 512 ? (unsigned)(dimms - 512) : 0;
        assert(mem_array_size + offset < 0xd00);
        for (unsigned i = 0; i < mem_array_size; i++) {
            build_type_19(i, offset, mem_array[i].address, mem_array[i].length);
        }
    }
    if (!smbios_skip_table(32, true)) {
        build_type_32();
    }
    if (!smbios_skip_table(38, true)) {
        build_type_38();
    }
    if (!smbios_skip_table(41, true) && !build_type_41(errp)) {
        return false;
    }
    if (!smbios_skip_table(127, true)) {
        build_type_127();
    }
    if (!smbios_validate_table(kind, errp)) {
        return false;
    }
    fill_entry_point(kind);
    return true;
}

}  // namespace

YavoOptsList yavo_smbios_opts = {"smbios", nullptr, false, {}, {{nullptr}}};

static void smbios_register_config(void)
{
    yavo_add_opts(&yavo_smbios_opts);
}
opts_init(smbios_register_config)

void smbios_add_usr_blob_size(size_t size)
{
    usr_blobs_sizes.push_back(size);
}

bool smbios_skip_table(uint8_t type, bool required_table)
{
    if (test_bit(smbios_have_binfile_bitmap, type)) {
        return true;  // the user gave this structure
    }
    if (test_bit(smbios_have_fields_bitmap, type)) {
        return false;
    }
    return !(required_table && smbios_have_defaults);
}

bool smbios_validate_table(int kind, Error **errp)
{
    if (kind == SMBIOS_EP_32 && smbios_tables.size() > 0xffff) {
        error_setg(errp, "SMBIOS 2.1 table length %zu exceeds %d", smbios_tables.size(), 0xffff);
        return false;
    }
    return true;
}

void smbios_set_defaults(const char *manufacturer, const char *product, const char *version)
{
    smbios_have_defaults = true;
    const char **fill[] = {&smbios_type1.manufacturer, &type2.manufacturer, &type3.manufacturer,
                           &type4.manufacturer, &type17.manufacturer};
    for (const char **f : fill) {
        if (!*f) {
            *f = keep(manufacturer);
        }
    }
    const char **products[] = {&smbios_type1.product, &type2.product};
    for (const char **f : products) {
        if (!*f) {
            *f = keep(product);
        }
    }
    const char **versions[] = {&smbios_type1.version, &type2.version, &type3.version,
                               &type4.version};
    for (const char **f : versions) {
        if (!*f) {
            *f = keep(version);
        }
    }
    if (!type4.sock_pfx) {
        type4.sock_pfx = "CPU";
    }
    if (!type17.loc_pfx) {
        type17.loc_pfx = "DIMM";
    }
}

void smbios_set_cpuid(uint32_t version, uint32_t features)
{
    smbios_cpuid_version = version;
    smbios_cpuid_features = features;
}

void smbios_set_default_processor_family(uint16_t family)
{
    if (type4.processor_family <= 1) {
        type4.processor_family = family;
    }
}

bool smbios_get_tables(MachineState *ms, int kind, const SmbiosPhysMemArea *mem_array,
                       unsigned mem_array_size, uint8_t **tables, size_t *tables_len,
                       uint8_t **anchor, size_t *anchor_len, Error **errp)
{
    if (kind == SMBIOS_EP_AUTO) {
        if (build_tables(ms, SMBIOS_EP_32, mem_array, mem_array_size, nullptr)) {
            kind = SMBIOS_EP_32;
        } else if (build_tables(ms, SMBIOS_EP_64, mem_array, mem_array_size, errp)) {
            kind = SMBIOS_EP_64;
        } else {
            smbios_tables.clear();
            return false;
        }
    } else if (kind == SMBIOS_EP_32 || kind == SMBIOS_EP_64) {
        if (!build_tables(ms, kind, mem_array, mem_array_size, errp)) {
            smbios_tables.clear();
            return false;
        }
    } else {
        abort();
    }
    *tables = smbios_tables.data();
    *tables_len = smbios_tables.size();
    *anchor = ep;
    *anchor_len = kind == SMBIOS_EP_32 ? SMBIOS_21_EP_LEN : SMBIOS_30_EP_LEN;
    return true;
}

// ---------------------------------------------------------------------------
// Legacy blob

static void legacy_put(const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    legacy_blob.insert(legacy_blob.end(), b, b + n);
}

static void legacy_count_one(void)
{
    uint16_t count = (uint16_t)(legacy_blob[0] | legacy_blob[1] << 8);
    count++;
    legacy_blob[0] = (uint8_t)count;
    legacy_blob[1] = (uint8_t)(count >> 8);
}

static void legacy_add_field(uint8_t type, uint16_t offset, const void *data, size_t len)
{
    uint16_t header_len = (uint16_t)(len + 6);
    legacy_put(&header_len, 2);
    uint8_t kind = 0;
    legacy_put(&kind, 1);
    legacy_put(&type, 1);
    legacy_put(&offset, 2);
    legacy_put(data, len);
    legacy_count_one();
}

static void legacy_add_string(uint8_t type, uint16_t offset, const char *value)
{
    if (value) {
        legacy_add_field(type, offset, value, strlen(value) + 1);
    }
}

uint8_t *smbios_get_table_legacy(size_t *length, Error **errp)
{
    for (unsigned t = 2; t < 128; t++) {
        if (test_bit(smbios_have_fields_bitmap, t)) {
            error_setg(errp, "can't process fields for smbios types > 1 on machine versions < 2.1!");
            return nullptr;
        }
    }
    if (test_bit(smbios_have_binfile_bitmap, 4)) {
        error_setg(errp, "can't process table for smbios type 4 on machine versions < 2.1!");
        return nullptr;
    }
    legacy_blob.assign(2, 0);
    size_t pos = 0;
    for (size_t size : usr_blobs_sizes) {
        uint16_t header_len = (uint16_t)(size + 3);
        legacy_put(&header_len, 2);
        uint8_t kind = 1;
        legacy_put(&kind, 1);
        legacy_put(usr_blobs.data() + pos, size);
        pos += size;
        legacy_count_one();
    }
    legacy_add_string(0, 4, smbios_type0.vendor);
    legacy_add_string(0, 5, smbios_type0.version);
    legacy_add_string(0, 8, smbios_type0.date);
    if (smbios_type0.have_major_minor) {
        legacy_add_field(0, 20, &smbios_type0.major, 1);
        legacy_add_field(0, 21, &smbios_type0.minor, 1);
    }
    legacy_add_string(1, 4, smbios_type1.manufacturer);
    legacy_add_string(1, 5, smbios_type1.product);
    legacy_add_string(1, 6, smbios_type1.version);
    legacy_add_string(1, 7, smbios_type1.serial);
    legacy_add_string(1, 25, smbios_type1.sku);
    legacy_add_string(1, 26, smbios_type1.family);
    if (yavo_uuid_set) {
        legacy_add_field(1, 8, &yavo_uuid, 16);
    }
    *length = legacy_blob.size();
    return legacy_blob.data();
}

// ---------------------------------------------------------------------------
// Options

static bool add_file(YavoOpts *opts, const char *path, Error **errp)
{
    if (!yavo_opts_validate(opts, file_keys, errp)) {
        return false;
    }
    gchar *data = nullptr;
    gsize size = 0;
    struct stat st;
    if (stat(path, &st) < 0 || st.st_size < 4) {
        error_setg(errp, "Cannot read SMBIOS file %s", path);
        return false;
    }
    if (!g_file_get_contents(path, &data, &size, nullptr) || size != (gsize)st.st_size) {
        g_free(data);
        error_setg(errp, "Failed to load SMBIOS file %s", path);
        return false;
    }
    uint8_t type = (uint8_t)data[0];
    if (type < 128) {
        if (test_bit(smbios_have_fields_bitmap, type)) {
            g_free(data);
            error_setg(errp, "can't load type %d struct, fields already specified!", type);
            return false;
        }
        set_bit(smbios_have_binfile_bitmap, type);
    }
    usr_blobs.insert(usr_blobs.end(), (uint8_t *)data, (uint8_t *)data + size);
    g_free(data);
    smbios_add_usr_blob_size(size);
    if (size > usr_table_max) {
        usr_table_max = size;
    }
    usr_table_cnt++;
    return true;
}

static bool parse_release(YavoOpts *opts, Error **errp)
{
    const char *val = yavo_opt_get(opts, "release");
    if (!val) {
        return true;
    }
    unsigned major, minor;
    char tail;
    if (sscanf(val, "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255) {
        error_setg(errp, "Invalid release");
        return false;
    }
    smbios_type0.major = (uint8_t)major;
    smbios_type0.minor = (uint8_t)minor;
    smbios_type0.have_major_minor = true;
    return true;
}

void smbios_entry_add(YavoOpts *opts, Error **errp)
{
    const char *file = yavo_opt_get(opts, "file");
    if (file) {
        add_file(opts, file, errp);
        return;
    }
    const char *type_text = yavo_opt_get(opts, "type");
    if (!type_text) {
        error_setg(errp, "Must specify type= or file=");
        return;
    }
    char *end = nullptr;
    long type = strtol(type_text, &end, 0);
    if (type < 0 || type > 127) {
        error_setg(errp, "out of range!");
        return;
    }
    if (test_bit(smbios_have_binfile_bitmap, (unsigned)type)) {
        error_setg(errp, "can't add fields, binary file already loaded!");
        return;
    }
    set_bit(smbios_have_fields_bitmap, (unsigned)type);

    switch (type) {
    case 0:
        if (!yavo_opts_validate(opts, type0_keys, errp)) {
            return;
        }
        save_opt(&smbios_type0.vendor, opts, "vendor");
        save_opt(&smbios_type0.version, opts, "version");
        save_opt(&smbios_type0.date, opts, "date");
        smbios_type0.uefi = yavo_opt_get_bool(opts, "uefi", false);
        smbios_type0.vm = yavo_opt_get_bool(opts, "vm", true);
        parse_release(opts, errp);
        return;
    case 1: {
        if (!yavo_opts_validate(opts, type1_keys, errp)) {
            return;
        }
        save_opt(&smbios_type1.manufacturer, opts, "manufacturer");
        save_opt(&smbios_type1.product, opts, "product");
        save_opt(&smbios_type1.version, opts, "version");
        save_opt(&smbios_type1.serial, opts, "serial");
        save_opt(&smbios_type1.sku, opts, "sku");
        save_opt(&smbios_type1.family, opts, "family");
        const char *uuid = yavo_opt_get(opts, "uuid");
        if (uuid) {
            if (yavo_uuid_parse(uuid, &yavo_uuid) != 0) {
                error_setg(errp, "Invalid UUID");
                return;
            }
            yavo_uuid_set = true;
        }
        return;
    }
    case 2:
        if (!yavo_opts_validate(opts, type2_keys, errp)) {
            return;
        }
        save_opt(&type2.manufacturer, opts, "manufacturer");
        save_opt(&type2.product, opts, "product");
        save_opt(&type2.version, opts, "version");
        save_opt(&type2.serial, opts, "serial");
        save_opt(&type2.asset, opts, "asset");
        save_opt(&type2.location, opts, "location");
        return;
    case 3:
        if (!yavo_opts_validate(opts, type3_keys, errp)) {
            return;
        }
        save_opt(&type3.manufacturer, opts, "manufacturer");
        save_opt(&type3.version, opts, "version");
        save_opt(&type3.serial, opts, "serial");
        save_opt(&type3.asset, opts, "asset");
        save_opt(&type3.sku, opts, "sku");
        return;
    case 4: {
        if (!yavo_opts_validate(opts, type4_keys, errp)) {
            return;
        }
        save_opt(&type4.sock_pfx, opts, "sock_pfx");
        save_opt(&type4.manufacturer, opts, "manufacturer");
        save_opt(&type4.version, opts, "version");
        save_opt(&type4.serial, opts, "serial");
        save_opt(&type4.asset, opts, "asset");
        save_opt(&type4.part, opts, "part");
        type4.processor_family = (uint16_t)yavo_opt_get_number(opts, "processor-family", 1);
        type4.processor_id = yavo_opt_get_number(opts, "processor-id", 0);
        uint64_t max_speed = yavo_opt_get_number(opts, "max-speed", 2000);
        uint64_t current_speed = yavo_opt_get_number(opts, "current-speed", 2000);
        if (max_speed > 0xffff || current_speed > 0xffff) {
            error_setg(errp, "SMBIOS CPU speed is too large (> %d)", 0xffff);
            return;
        }
        type4.max_speed = (uint32_t)max_speed;
        type4.current_speed = (uint32_t)current_speed;
        return;
    }
    case 8: {
        if (!yavo_opts_validate(opts, type8_keys, errp)) {
            return;
        }
        Type8 e;
        e.internal_reference = opt_string(opts, "internal_reference");
        e.external_reference = opt_string(opts, "external_reference");
        e.connector_type = (uint8_t)yavo_opt_get_number(opts, "connector_type", 0);
        e.port_type = (uint8_t)yavo_opt_get_number(opts, "port_type", 0);
        type8.push_back(e);
        return;
    }
    case 9: {
        if (!yavo_opts_validate(opts, type9_keys, errp)) {
            return;
        }
        Type9 e;
        e.slot_designation = opt_string(opts, "slot_designation");
        e.pcidev = opt_string(opts, "pcidev");
        e.slot_type = (uint8_t)yavo_opt_get_number(opts, "slot_type", 0);
        e.slot_data_bus_width = (uint8_t)yavo_opt_get_number(opts, "slot_data_bus_width", 0);
        e.current_usage = (uint8_t)yavo_opt_get_number(opts, "current_usage", 0);
        e.slot_length = (uint8_t)yavo_opt_get_number(opts, "slot_length", 0);
        e.slot_id = (uint16_t)yavo_opt_get_number(opts, "slot_id", 0);
        e.slot_characteristics1 = (uint8_t)yavo_opt_get_number(opts, "slot_characteristics1", 0);
        e.slot_characteristics2 = (uint8_t)yavo_opt_get_number(opts, "slot_characteristics2", 0);
        type9.push_back(e);
        return;
    }
    case 11:
        if (!yavo_opts_validate(opts, type11_keys, errp)) {
            return;
        }
        yavo_opt_foreach(opts, save_opt_one, nullptr, errp);
        return;
    case 17:
        if (!yavo_opts_validate(opts, type17_keys, errp)) {
            return;
        }
        save_opt(&type17.loc_pfx, opts, "loc_pfx");
        save_opt(&type17.bank, opts, "bank");
        save_opt(&type17.manufacturer, opts, "manufacturer");
        save_opt(&type17.serial, opts, "serial");
        save_opt(&type17.asset, opts, "asset");
        save_opt(&type17.part, opts, "part");
        type17.speed = (uint16_t)yavo_opt_get_number(opts, "speed", 0);
        return;
    case 41: {
        if (!yavo_opts_validate(opts, type41_keys, errp)) {
            return;
        }
        const char *kind = yavo_opt_get(opts, "kind");
        int index = 0;
        if (kind) {
            index = -1;
            for (size_t i = 0; i < G_N_ELEMENTS(type41_kinds); i++) {
                if (!strcmp(kind, type41_kinds[i])) {
                    index = (int)i;
                }
            }
            if (index < 0) {
                error_setg(errp, "Parameter 'kind' does not accept value '%s'", kind);
                return;
            }
        }
        Type41 e;
        e.designation = opt_string(opts, "designation");
        e.pcidev = opt_string(opts, "pcidev");
        e.kind = (uint8_t)index;
        e.instance = (uint8_t)yavo_opt_get_number(opts, "instance", 1);
        type41.push_back(e);
        return;
    }
    default:
        error_setg(errp, "Don't know how to build fields for SMBIOS type %ld", type);
        return;
    }
}

void smbios_reset_for_test(void)
{
    smbios_type0 = {nullptr, nullptr, nullptr, false, false, true, 0, 0};
    smbios_type1 = {};
    type2 = {};
    type3 = {};
    type4 = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2000, 2000, 1, 0};
    type17 = {};
    type8.clear();
    type9.clear();
    type41.clear();
    type11.clear();
    memset(smbios_have_fields_bitmap, 0, sizeof(smbios_have_fields_bitmap));
    memset(smbios_have_binfile_bitmap, 0, sizeof(smbios_have_binfile_bitmap));
    smbios_have_defaults = false;
    usr_blobs.clear();
    usr_blobs_sizes.clear();
    usr_table_max = 0;
    usr_table_cnt = 0;
    smbios_cpuid_version = smbios_cpuid_features = 0;
    smbios_tables.clear();
    yavo_uuid_set = false;
    memset(&yavo_uuid, 0, sizeof(yavo_uuid));
}
