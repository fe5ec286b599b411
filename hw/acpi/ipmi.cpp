// The ACPI device of an IPMI system interface, built from the description
// the interface gives of itself (the one SMBIOS type 38 uses too).
#include "hw/acpi/ipmi.h"

#include <assert.h>
#include <glib.h>

#include "hw/ipmi/ipmi.h"
#include "util/error.h"

// Turns an interface's firmware description into a Device node and appends it to the caller's
// scope. build_ipmi_dev_aml has the interface's class fill in the description, turns away instance
// numbers that do not fit the name, and then adds the identification objects one after another.
// ipmi_crs supplies the _CRS part, choosing the resource descriptor by address space and adding an
// interrupt only for an ISA line with a non-zero number. The scope is not touched until the device
// is complete.
static AmlNode *ipmi_crs(const IPMIFirmwareDescription *info)
{
    AmlNode *crs = aml_resource_template();
    // The end is inclusive: base 0xCA2 with length 2 gives 0xCA3. The SMBus case has a single
    // address and does not use it.
    uint64_t last = info->base_address + info->register_length - 1;
    switch (info->address_space) {
    case IPMI_MEMSPACE_IO:
        aml_append(crs, aml_io(AML_DEC16, (uint16_t)info->base_address, (uint16_t)last,
                               info->register_spacing, (uint8_t)info->register_length));
        break;
    case IPMI_MEMSPACE_MEM32:
        aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                         AML_READ_WRITE, 0xFFFFFFFF, (uint32_t)info->base_address,
                                         (uint32_t)last, info->register_spacing,
                                         (uint32_t)info->register_length));
        break;
    case IPMI_MEMSPACE_MEM64:
        aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                         AML_READ_WRITE, 0xFFFFFFFFFFFFFFFFull, info->base_address, last,
                                         info->register_spacing, info->register_length));
        break;
    case IPMI_MEMSPACE_SMBUS:
        // The base address serves as the I2C address, and "^" points to the parent scope for the
        // bus controller.
        aml_append(crs, aml_i2c_serial_bus_device((uint16_t)info->base_address, "^"));
        break;
    default:
        assert(!"IPMI interface with an unknown address space");
    }
    if (info->interrupt_source == IPMI_ISA_IRQ && info->interrupt_number) {
        aml_append(crs, aml_irq_no_flags((uint8_t)info->interrupt_number));
    }
    return crs;
}

void build_ipmi_dev_aml(AcpiDevAmlIf *adev, AmlNode *scope)
{
    IPMIInterface *ii = IPMI_INTERFACE(adev);
    IPMIFirmwareDescription info = {};
    IPMI_INTERFACE_GET_CLASS(ii)->get_fwinfo(ii, &info);
    // The minor revision gets one hex digit in _SRV below, so a larger value would spill into the
    // major one.
    assert(info.ipmi_spec_minor_revision <= 15);
    if (info.uuid > 99) {
        // ACPI names have four characters: "MI" and two digits. The
        // interface keeps its SMBIOS entry.
        warn_report("IPMI interface %u is not described in the DSDT", info.uuid);
        return;
    }

    AmlNode *dev = aml_device("MI%d", info.uuid);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("IPI0001")));
    // _STR is a Unicode string: a buffer of UTF-16 code units.
    char *str = g_strdup_printf("ipmi_%s", info.interface_name);
    aml_append(dev, aml_name_decl("_STR", aml_unicode(str)));
    g_free(str);
    aml_append(dev, aml_name_decl("_UID", aml_int(info.uuid)));
    aml_append(dev, aml_name_decl("_CRS", ipmi_crs(&info)));
    aml_append(dev, aml_name_decl("_IFT", aml_int((uint64_t)info.interface_type)));
    // The major revision is the high byte and the minor one the upper nibble of the low byte: 2.0
    // becomes 0x0200 and 1.5 becomes 0x0150.
    aml_append(dev, aml_name_decl("_SRV", aml_int((uint64_t)(info.ipmi_spec_major_revision << 8 |
                                                               info.ipmi_spec_minor_revision << 4))));
    aml_append(scope, dev);
}
