// Device property kinds that need system knowledge: MAC addresses, PCI
// addresses, PCIe link parameters, UUIDs, reserved regions, block sizes and
// the enumerations of the device models.
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "hw/core/ydev-properties-system.h"
#include "util/block-helpers.h"
#include "util/cutils.h"
#include "util/uuid.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-block.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-machine-common.h"
#include "yapi/yapi-types-machine.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-virtio.h"

// ---------------------------------------------------------------------------
// MAC address

static void get_mac(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    MACAddr *mac = (MACAddr *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    // Twelve hexadecimal digits, five colons and the terminating null make 18 bytes.
    char buffer[2 * 6 + 5 + 1];
    char *p = buffer;
    snprintf(buffer, sizeof(buffer), "%02x:%02x:%02x:%02x:%02x:%02x", mac->a[0], mac->a[1],
             mac->a[2], mac->a[3], mac->a[4], mac->a[5]);
    visit_type_str(v, name, &p, errp);
}

// Parses six two-digit hexadecimal bytes with ':' or '-' between them. Each separator is judged by
// itself, so 52:54-00:12-34:56 is accepted too.
static void set_mac(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    MACAddr *mac = (MACAddr *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    const char *p = str;
    for (int i = 0; i < 6; i++) {
        // p[0] is tested first, so a string that ends early stops the parse at its terminator and
        // p[1] is not read past it.
        if (!g_ascii_isxdigit(p[0]) || !g_ascii_isxdigit(p[1])) {
            goto inval;
        }
        // The first digit is the high half: "5a" gives 5 << 4 | 10, which is 0x5a.
        mac->a[i] = (uint8_t)(g_ascii_xdigit_value(p[0]) << 4 | g_ascii_xdigit_value(p[1]));
        p += 2;
        if (i == 5) {
            if (*p != '\0') {
                goto inval;
            }
        } else {
            if (*p != ':' && *p != '-') {
                goto inval;
            }
            p++;
        }
    }
    g_free(str);
    return;
inval:
    error_set_from_ydev_prop_error(errp, -22, obj, name, str);
    g_free(str);
}

const DevicePropertyInfo ydev_prop_macaddr = {
    .type = "str",
    .description = "Ethernet 6-byte MAC Address, example: 52:54:00:12:34:56",
    .get = get_mac,
    .set = set_mac,
};

// Takes six raw bytes and sends them through the property as text, so for a property of this kind
// they reach the field by way of set_mac. A failure is treated as a programming error and aborts.
void ydev_prop_set_macaddr(DeviceState *dev, const char *name, const uint8_t *value)
{
    char str[2 * 6 + 5 + 1];
    snprintf(str, sizeof(str), "%02x:%02x:%02x:%02x:%02x:%02x", value[0], value[1], value[2],
             value[3], value[4], value[5]);
    object_property_set_str(OBJECT(dev), name, str, &error_abort);
}

// ---------------------------------------------------------------------------
// PCI devfn

static void set_pci_devfn(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    int32_t value, *ptr = (int32_t *)object_field_prop_ptr(obj, prop);
    unsigned int slot, fn, n;
    char *str;

    // The value may come as text or as a plain number. The first try passes NULL for the error, so
    // that a visitor without a string here leaves errp clear for the integer attempt.
    if (!visit_type_str(v, name, &str, NULL)) {
        if (!visit_type_int32(v, name, &value, errp)) {
            return;
        }
        // -1 stands for unset, the value print_pci_devfn shows as <unset>; 0 to 255 covers 32
        // slots of 8 functions.
        if (value < -1 || value > 255) {
            error_setg(errp, "Parameter '%s' expects %s", name ? name : "null",
                       "a value between -1 and 255");
            return;
        }
        *ptr = value;
        return;
    }
    // %n stores how many characters were read and does not count in sscanf's result, hence the
    // comparison with 2. Both parts are hexadecimal.
    if (sscanf(str, "%x.%x%n", &slot, &fn, &n) != 2) {
        fn = 0;
        // Without a function part the slot is read again by itself and the function stays 0. For
        // "06" this leaves slot 6 and n 2.
        if (sscanf(str, "%x%n", &slot, &n) != 1) {
            goto invalid;
        }
    }
    // str[n] has to be the end of the text. "6." fails here: the second scan stops after the 6,
    // and str[1] is the dot. The limits keep the packed value within 0 to 255; "06.1" becomes 6 <<
    // 3 | 1 = 49.
    if (str[n] != '\0' || fn > 7 || slot > 31) {
        goto invalid;
    }
    *ptr = (int32_t)(slot << 3 | fn);
    g_free(str);
    return;
invalid:
    error_set_from_ydev_prop_error(errp, -22, obj, name, str);
    g_free(str);
}

static int print_pci_devfn(Object *obj, const DeviceProperty *prop, char *dest, size_t len)
{
    int32_t *ptr = (int32_t *)object_field_prop_ptr(obj, prop);
    if (*ptr == -1) {
        return snprintf(dest, len, "<unset>");
    }
    // Splits the packed value again: 49 prints as 06.1, text that set_pci_devfn accepts.
    return snprintf(dest, len, "%02x.%x", *ptr >> 3, *ptr & 7);
}

static void get_pci_devfn(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char buf[16];
    char *p = buf;
    print_pci_devfn(obj, (const DeviceProperty *)opaque, buf, sizeof(buf));
    visit_type_str(v, name, &p, errp);
}

const DevicePropertyInfo ydev_prop_pci_devfn = {
    .type = "str",
    .description = "Slot and optional function number, example: 06.0 or 06",
    .print = print_pci_devfn,
    .set_default_value = ydev_propinfo_set_default_value_int,
    .get = get_pci_devfn,
    .set = set_pci_devfn,
};

// ---------------------------------------------------------------------------
// Host PCI address

static void get_pci_host_devaddr(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    PCIHostDeviceAddress *addr =
        (PCIHostDeviceAddress *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char buffer[] = "ffff:ff:ff.f";
    char *p = buffer;
    // ~x is zero just when all bits of x are set, so the address counts as unset when all four
    // fields are all ones, and the initial text stands. Bus 4, slot 0x10, function 0 in domain 0
    // prints as 0000:04:10.0.
    if (~addr->domain || ~addr->bus || ~addr->slot || ~addr->function) {
        int rc = snprintf(buffer, sizeof(buffer), "%04x:%02x:%02x.%0d", addr->domain, addr->bus,
                          addr->slot, addr->function);
        // Every field is in range, so the text has its fixed length.
        g_assert(rc == (int)sizeof(buffer) - 1);
    }
    visit_type_str(v, name, &p, errp);
}

static void set_pci_host_devaddr(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    PCIHostDeviceAddress *addr =
        (PCIHostDeviceAddress *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // [domain:]bus:slot.function: hexadecimal fields, a decimal function.
    uint64_t fields[3];
    int nfields = 0;
    const char *p = str;
    const char *e;
    uint64_t val;
    // Reads up to three fields separated by colons. How many there are is known when the loop
    // ends, and this decides whether the first was a domain or a bus.
    for (;;) {
        // The digit test comes first so that a sign or leading space is refused before the number
        // parser can skip or accept it.
        if (!g_ascii_isxdigit(*p) || yavo_strtou64(p, &e, 16, &val) < 0) {
            goto inval;
        }
        fields[nfields++] = val;
        p = e;
        // A colon after the third field is not consumed; the loop ends there and the dot check
        // rejects it, so fields is not overrun.
        if (*p == ':' && nfields < 3) {
            p++;
            continue;
        }
        break;
    }
    if (nfields < 2 || *p != '.' || !g_ascii_isdigit(p[1])) {
        goto inval;
    }
    if (yavo_strtou64(p + 1, &e, 10, &val) < 0 || *e != '\0' || val > 7) {
        goto inval;
    }
    {
        // Counting from the end makes both forms work: 04:10.0 has two fields, giving domain 0,
        // bus fields[0] = 4 and slot fields[1] = 0x10. These initialised variables sit in a block
        // of their own because C++ forbids a goto from above into their scope.
        uint64_t dom = nfields == 3 ? fields[0] : 0;
        uint64_t bus = fields[nfields - 2];
        uint64_t slot = fields[nfields - 1];
        // The limits are 16 bits of domain, 8 of bus and 5 of slot. They are tested on the 64-bit
        // values, before the casts could cut off high bits.
        if (dom > 0xffff || bus > 0xff || slot > 0x1f) {
            goto inval;
        }
        // The address is written after all checks have passed, so an invalid string leaves it as
        // it was.
        addr->domain = (unsigned int)dom;
        addr->bus = (unsigned int)bus;
        addr->slot = (unsigned int)slot;
        addr->function = (unsigned int)val;
    }
    g_free(str);
    return;
inval:
    error_set_from_ydev_prop_error(errp, -22, obj, name, str);
    g_free(str);
}

const DevicePropertyInfo ydev_prop_pci_host_devaddr = {
    .type = "str",
    .description = "Address (bus:device.function) of the host device, example: 04:10.0",
    .get = get_pci_host_devaddr,
    .set = set_pci_host_devaddr,
};

// ---------------------------------------------------------------------------
// PCIe link speed and width

static const char *const link_speed_names[] = {"2_5", "5", "8", "16", "32", "64"};
// Values stored in the field, in the order of link_speed_names: "2_5" is 1 and "16" is 4. Names,
// values and the size in the lookup table have to change together.
static const int link_speeds[] = {1, 2, 3, 4, 5, 6};
static const EnumLookupTable link_speed_lookup = {link_speed_names, NULL, 6};
static const char *const link_width_names[] = {"1", "2", "4", "8", "12", "16", "32"};
static const int link_widths[] = {1, 2, 4, 8, 12, 16, 32};
static const EnumLookupTable link_width_lookup = {link_width_names, NULL, 7};

// A link field holds the value its enum name stands for; values[i] belongs
// to the i-th name of lookup.
template <const int *values, const EnumLookupTable *lookup>
static void get_prop_pcielink(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    // The field holds a stored value while the visitor works with an index into the names, so the
    // getter searches values for the matching index. A width of 8 is found at index 3.
    int32_t *p = (int32_t *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    int index = -1;
    for (int i = 0; i < lookup->size; i++) {
        if (values[i] == *p) {
            index = i;
        }
    }
    // A value outside the table cannot have come from the setter, so it is treated as an internal
    // error and the process stops.
    if (index < 0) {
        abort();
    }
    visit_type_enum(v, name, &index, lookup, errp);
}

// The two arguments belong together: values must have an entry for each name in lookup, since the
// index found by name is used on it directly.
template <const int *values, const EnumLookupTable *lookup>
static void set_prop_pcielink(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    int32_t *p = (int32_t *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    int index;
    // A name outside lookup fails here, with the field untouched. The name "16" gives index 3 and
    // stores 4 for a speed, but gives index 5 and stores 16 for a width.
    if (!visit_type_enum(v, name, &index, lookup, errp)) {
        return;
    }
    *p = values[index];
}

const DevicePropertyInfo ydev_prop_pcie_link_speed = {
    .type = "PCIELinkSpeed",
    .description = "2_5/5/8/16/32/64",
    .enum_table = &link_speed_lookup,
    .set_default_value = ydev_propinfo_set_default_value_enum,
    .get = get_prop_pcielink<link_speeds, &link_speed_lookup>,
    .set = set_prop_pcielink<link_speeds, &link_speed_lookup>,
};

const DevicePropertyInfo ydev_prop_pcie_link_width = {
    .type = "PCIELinkWidth",
    .description = "1/2/4/8/12/16/32",
    .enum_table = &link_width_lookup,
    .set_default_value = ydev_propinfo_set_default_value_enum,
    .get = get_prop_pcielink<link_widths, &link_width_lookup>,
    .set = set_prop_pcielink<link_widths, &link_width_lookup>,
};

// ---------------------------------------------------------------------------
// UUID

static void get_uuid(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    YavoUUID *uuid = (YavoUUID *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char buffer[37];
    char *p = buffer;
    yavo_uuid_unparse(uuid, buffer);
    visit_type_str(v, name, &p, errp);
}

static void set_uuid(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    YavoUUID *uuid = (YavoUUID *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // "auto" asks for a new UUID each time it is set; the getter then shows the stored UUID, not
    // the word.
    if (strcmp(str, "auto") == 0) {
        yavo_uuid_generate(uuid);
    } else if (yavo_uuid_parse(str, uuid) < 0) {
        error_set_from_ydev_prop_error(errp, -22, obj, name, str);
    }
    g_free(str);
}

static void set_default_uuid_auto(ObjectProperty *op, const DeviceProperty *prop)
{
    // The default is the word itself, not a UUID made here: this hook works on the property, not
    // on a device, and set_uuid turns the word into a UUID for the object being set.
    object_property_set_default_str(op, "auto");
}

const DevicePropertyInfo ydev_prop_uuid = {
    .type = "str",
    .description = "UUID (aka GUID) or \"auto\" for random value (default)",
    .set_default_value = set_default_uuid_auto,
    .get = get_uuid,
    .set = set_uuid,
};

// ---------------------------------------------------------------------------
// Reserved region

static void get_reserved_region(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    ReservedRegion *rr = (ReservedRegion *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    // Two 64-bit numbers with 0x take at most 18 characters each and a 32-bit type 10, so with the
    // colons and the null 49 bytes are the most needed.
    char buffer[64];
    char *p = buffer;
    snprintf(buffer, sizeof(buffer), "0x%llx:0x%llx:%u", (unsigned long long)rr->range.lob,
             (unsigned long long)rr->range.upb, rr->type);
    visit_type_str(v, name, &p, errp);
}

static void set_reserved_region(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    // The text is start:end:type, with hexadecimal bounds and a decimal type. The parts gather in
    // locals and reach rr after the last check, so a failed set changes nothing.
    ReservedRegion *rr = (ReservedRegion *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    const char *endptr;
    uint64_t lob, upb;
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // A minus sign is refused by hand, as strtoull-style parsing would turn a negative number into
    // a large unsigned one.
    if (str[0] == '-' || yavo_strtou64(str, &endptr, 16, &lob) < 0) {
        error_setg(errp, "start address of '%s' must be a hexadecimal integer", name);
        goto out;
    }
    if (*endptr != ':') {
        goto separator_error;
    }
    // endptr is input and output at once: it points at the first colon on entry and at the
    // character after the second number on return.
    if (endptr[1] == '-' || yavo_strtou64(endptr + 1, &endptr, 16, &upb) < 0) {
        error_setg(errp, "end address of '%s' must be a hexadecimal integer", name);
        goto out;
    }
    if (*endptr != ':') {
        goto separator_error;
    }
    {
        unsigned int type;
        // The leading digit test keeps out signs, spaces and an empty type; the *endptr test keeps
        // out trailing text, such as the x10 in 0x10.
        if (!g_ascii_isdigit(endptr[1]) || yavo_strtoui(endptr + 1, &endptr, 10, &type) < 0 ||
            *endptr) {
            error_setg(errp, "type of '%s' must be a non-negative decimal integer", name);
            goto out;
        }
        if (lob > upb) {
            // A range cannot end before it starts.
            error_setg(errp, "reserved region '%s' ends before it starts", name);
            goto out;
        }
        rr->range.lob = lob;
        rr->range.upb = upb;
        rr->type = type;
    }
    goto out;
separator_error:
    error_setg(errp, "reserved region fields must be separated with ':'");
out:
    g_free(str);
}

const DevicePropertyInfo ydev_prop_reserved_region = {
    .type = "str",
    .description = "Reserved Region, example: 0xFEE00000:0xFEEFFFFF:0",
    .get = get_reserved_region,
    .set = set_reserved_region,
};

// ---------------------------------------------------------------------------
// Block size

static void set_blocksize(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t *ptr = (uint32_t *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // The check sees the full 64-bit value before it is narrowed to the 32-bit field. Otherwise 4
    // GiB + 512 would be cut down to 512 and look like a valid size.
    if (!check_block_size(name, (int64_t)value, errp)) {
        return;
    }
    *ptr = (uint32_t)value;
}

const DevicePropertyInfo ydev_prop_blocksize = {
    .type = "size",
    .description = "A power of two between 512 B and 2 MiB",
    .set_default_value = ydev_propinfo_set_default_value_uint,
    .get = ydev_propinfo_get_size32,
    .set = set_blocksize,
};

// ---------------------------------------------------------------------------
// Enumerations

static void set_losttickpolicy(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    int *ptr = (int *)object_field_prop_ptr(obj, prop);
    int value;
    if (!visit_type_enum(v, name, &value, prop->info->enum_table, errp)) {
        return;
    }
    // The slew policy depends on the machine type, so the machine has to be in place under the
    // root object before this value is set; the other policies skip the lookup.
    if (value == LOST_TICK_POLICY_SLEW) {
        Object *m = object_resolve_path_component(object_get_root(), "machine");
        if (!object_dynamic_cast(m, "x86-machine")) {
            error_setg(errp, "the 'slew' policy is only available for x86 machines");
            return;
        }
    }
    *ptr = value;
}

const DevicePropertyInfo ydev_prop_losttickpolicy = {
    .type = "LostTickPolicy",
    .description = "Policy for handling lost ticks (discard/delay/slew)",
    .enum_table = &LostTickPolicy_lookup,
    .set_default_value = ydev_propinfo_set_default_value_enum,
    .get = ydev_propinfo_get_enum,
    .set = set_losttickpolicy,
};

// Defines a complete property kind for a plain enum; what varies is the variable, the texts and
// the table. The initialisers must follow the order of the struct's members, as C++ requires, and
// the closing semicolon is in the macro, so uses end without one.
#define ENUM_KIND(var, typetext, desc, table)                                  \
    const DevicePropertyInfo var = {                                           \
        .type = typetext,                                                      \
        .description = desc,                                                   \
        .enum_table = &table,                                                  \
        .set_default_value = ydev_propinfo_set_default_value_enum,            \
        .get = ydev_propinfo_get_enum,                                         \
        .set = ydev_propinfo_set_enum,                                         \
    };

// The texts list the names for people, while enum_table is the table the kind works from. A change
// to an enum therefore needs its text here brought in line by hand.
ENUM_KIND(ydev_prop_blockdev_on_error, "BlockdevOnError",
          "Error handling policy (report/ignore/enospc/stop/auto)", BlockdevOnError_lookup)
ENUM_KIND(ydev_prop_bios_chs_trans, "BiosAtaTranslation",
          "Logical CHS translation algorithm  (auto/none/lba/large/rechs)", BiosAtaTranslation_lookup)
ENUM_KIND(ydev_prop_fdc_drive_type, "FloppyDriveType", "Floppy drive type (144/288/120/none/auto)",
          FloppyDriveType_lookup)
ENUM_KIND(ydev_prop_multifd_compression, "MultiFDCompression",
          "multifd compression method (none/zlib/zstd/qpl/uadk/qatzip)", MultiFDCompression_lookup)
ENUM_KIND(ydev_prop_mig_mode, "MigMode", "Migration mode (normal/cpr-reboot)", MigMode_lookup)
ENUM_KIND(ydev_prop_granule_mode, "GranuleMode", "Granule page size (4k/8k/16k/64k/host)",
          GranuleMode_lookup)
ENUM_KIND(ydev_prop_zero_page_detection, "ZeroPageDetection",
          "Zero page detection (none/legacy/multifd)", ZeroPageDetection_lookup)
ENUM_KIND(ydev_prop_off_auto_pcibar, "OffAutoPCIBAR", "off/auto/bar0/bar1/bar2/bar3/bar4/bar5",
          OffAutoPCIBAR_lookup)
ENUM_KIND(ydev_prop_cpus390entitlement, "S390CpuEntitlement",
          "auto/low/medium/high (default medium)", S390CpuEntitlement_lookup)
ENUM_KIND(ydev_prop_endian_mode, "EndianMode", "Endian mode, big/little/unspecified",
          EndianMode_lookup)

// ---------------------------------------------------------------------------
// s390x load parameter

bool ydev_prop_sanitize_s390x_loadparm(uint8_t *loadparm, const char *str, Error **errp)
{
    // loadparm needs room for 8 bytes. At most the first len bytes are written, with no padding or
    // terminator, so the caller prepares the rest: "boot.1" writes BOOT.1 and leaves bytes 6 and 7
    // alone.
    size_t len = strlen(str);
    if (len > 8) {
        error_setg(errp, "'loadparm' can only contain up to 8 characters");
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        uint8_t c = (uint8_t)g_ascii_toupper(str[i]);
        if (g_ascii_isalpha(c) || g_ascii_isdigit(c) || c == '.' || c == ' ') {
            loadparm[i] = c;
        } else {
            error_setg(errp, "invalid character in 'loadparm': '%c' (ASCII 0x%02x)", c, c);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// More enumerations of the device models

#include "yapi/yapi-types-misc-arm.h"

// Settings such as 48 for the oas mode are names in a lookup table here, not integers to parse:
// these kinds use the shared enum getter and setter, with no separate values array like that of
// the PCIe link kinds.
ENUM_KIND(ydev_prop_vmapple_virtio_blk_variant, "VMAppleVirtioBlkVariant", "unspecified/root/aux",
          VMAppleVirtioBlkVariant_lookup)
ENUM_KIND(ydev_prop_ssidsize_mode, "SsidSizeMode", "ssidsize mode: auto, 0-20", SsidSizeMode_lookup)
ENUM_KIND(ydev_prop_oas_mode, "OasMode", "oas mode: auto, 32, 36, 40, 42, 44, 48, 52, 56",
          OasMode_lookup)

// ---------------------------------------------------------------------------
// List-valued kinds: the stored list is replaced only by a complete new one.

#define LIST_KIND(var, ListType, typetext, desc)                               \
    static void get_##ListType(Object *obj, Visitor *v, const char *name, void *opaque, \
                               Error **errp)                                   \
    {                                                                          \
        ListType **ptr = (ListType **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque); \
        visit_type_##ListType(v, name, ptr, errp);                             \
    }                                                                          \
    static void set_##ListType(Object *obj, Visitor *v, const char *name, void *opaque, \
                               Error **errp)                                   \
    {                                                                          \
        ListType **ptr = (ListType **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque); \
        ListType *list = NULL;                                                 \
        if (!visit_type_##ListType(v, name, &list, errp)) {                    \
            return;                                                            \
        }                                                                      \
        yapi_free_##ListType(*ptr);                                            \
        *ptr = list;                                                           \
    }                                                                          \
    static void release_##ListType(Object *obj, const char *name, void *opaque) \
    {                                                                          \
        ListType **ptr = (ListType **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque); \
        yapi_free_##ListType(*ptr);                                            \
        *ptr = NULL;                                                           \
    }                                                                          \
    const DevicePropertyInfo var = {                                           \
        .type = typetext,                                                      \
        .description = desc,                                                   \
        .get = get_##ListType,                                                 \
        .set = set_##ListType,                                                 \
        .release = release_##ListType,                                         \
    };

LIST_KIND(ydev_prop_iothread_vq_mapping_list, IOThreadVirtQueueMappingList,
          "IOThreadVirtQueueMappingList",
          "IOThread virtqueue mapping list [{\"iothread\":\"<id>\", \"vqs\":[1,2,3,...]},...]")
LIST_KIND(ydev_prop_virtio_gpu_output_list, VirtIOGPUOutputList, "VirtIOGPUOutputList",
          "VirtIO GPU output list [{\"name\":\"<name>\"},...]")
