// "vmgenid": the VM generation ID device.
#include "hw/acpi/vmgenid.h"

#include <string.h>

#include "hw/acpi/acpi-table.h"
#include "hw/acpi/acpi.h"
#include "hw/core/reset.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/uuid.h"

// Gives the guest a 128-bit identifier and tells it when that identifier may have changed. While
// tables are built, vmgenid_build_acpi lays out the GUID page and asks firmware to place it, to
// patch its address into the SSDT and to report the GUID's address back into vmgenid_addr_le.
// vmgenid_update_guest later uses that reported address to write the GUID into guest memory and
// send the ACPI event; it runs at realize and after a saved state is loaded. A reset forgets the
// address, so until firmware reports it again such updates do nothing.
Object *find_vmgenid_dev(void)
{
    return object_resolve_path_type("", TYPE_VMGENID, nullptr);
}

void vmgenid_guid_le(const VmGenIdState *vms, uint8_t out[16])
{
    // Entry i names the source byte for output byte i. A GUID starting 00112233-4455-6677-8899
    // comes out as 33 22 11 00 55 44 77 66 88 99.
    static const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++) {
        out[i] = vms->guid[order[i]];
    }
}

void vmgenid_build_acpi(VmGenIdState *vms, GArray *table_data, GArray *guid, BiosLinker *linker,
                        const char *oem_id)
{
    AcpiTableBuilder table = {.sig = "SSDT", .rev = 1, .oem_id = oem_id, .oem_table_id = "VMGENID"};

    // The GUID page: zeros with the GUID at its offset.
    g_array_set_size(guid, VMGENID_FW_CFG_SIZE - ACPI_TABLE_HEADER_SIZE);
    memset(guid->data, 0, guid->len);
    uint8_t le[16];
    vmgenid_guid_le(vms, le);
    memcpy(guid->data + VMGENID_GUID_OFFSET, le, sizeof(le));

    acpi_table_begin(&table, table_data);
    AmlNode *ssdt = init_aml_allocator();
    // VGIA: the GUID page's address, patched by the loader.
    unsigned vgia_offset = table_data->len + (unsigned)build_append_named_dword(ssdt->buf, "VGIA");

    AmlNode *scope = aml_scope("\\_SB");
    AmlNode *dev = aml_device("VGEN");
    aml_append(dev, aml_name_decl("_HID", aml_string("YAVOVGID")));
    aml_append(dev, aml_name_decl("_CID", aml_string("VM_Gen_Counter")));
    aml_append(dev, aml_name_decl("_DDN", aml_string("VM_Gen_Counter")));
    AmlNode *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_int(0x0F), aml_local(0)));
    // VGIA stays zero until the loader patches it, so without a placed page _STA returns 0 and the
    // device counts as absent; otherwise it returns 0x0F.
    AmlNode *if_ctx = aml_if(aml_equal(aml_int(0), aml_name("VGIA")));
    aml_append(if_ctx, aml_store(aml_int(0), aml_local(0)));
    aml_append(method, if_ctx);
    aml_append(method, aml_return(aml_local(0)));
    aml_append(dev, method);
    method = aml_method("ADDR", 0, AML_NOTSERIALIZED);
    // ADDR returns the address as two halves: VGIA + 40 in element 0, and 0 in element 1 because
    // VGIA is a 32-bit value.
    aml_append(method, aml_store(aml_package(2), aml_local(0)));
    aml_append(method, aml_store(aml_add(aml_name("VGIA"), aml_int(VMGENID_GUID_OFFSET), nullptr),
                                 aml_index(aml_local(0), aml_int(0))));
    aml_append(method, aml_store(aml_int(0), aml_index(aml_local(0), aml_int(1))));
    aml_append(method, aml_return(aml_local(0)));
    aml_append(dev, method);
    aml_append(scope, dev);
    aml_append(ssdt, scope);

    // The handler for GPE 5 passes the event on as notification 0x80 on VGEN, which is how the
    // guest learns to read the GUID again.
    method = aml_method("\\_GPE._E05", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_notify(aml_name("\\_SB.VGEN"), aml_int(0x80)));
    aml_append(ssdt, method);

    // vgia_offset was computed from the table's length before this append, so nothing else may be
    // added to table_data in between, or the loader would patch the wrong bytes.
    g_array_append_vals(table_data, ssdt->buf->data, ssdt->buf->len);

    // The page must be allocated before the two commands that refer to it by file name.
    bios_linker_loader_alloc(linker, VMGENID_GUID_FW_CFG_FILE, guid, 4096, false);
    // The address reported back already includes the offset of 40, while the one patched into VGIA
    // below is the start of the page. Hence ADDR adds 40 and vmgenid_update_guest does not.
    bios_linker_loader_write_pointer(linker, VMGENID_ADDR_FW_CFG_FILE, 0, sizeof(uint64_t),
                                     VMGENID_GUID_FW_CFG_FILE, VMGENID_GUID_OFFSET);
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, vgia_offset, sizeof(uint32_t),
                                   VMGENID_GUID_FW_CFG_FILE, 0);
    // The AML nodes can go now because their bytes were copied into table_data above.
    free_aml_allocator();
    acpi_table_end(linker, &table);
}

void vmgenid_add_fw_cfg(VmGenIdState *vms, FWCfgDevice *s, GArray *guid)
{
    fw_cfg_add_file(s, VMGENID_GUID_FW_CFG_FILE, guid->data, VMGENID_FW_CFG_SIZE);
    // Written by firmware: the GUID's address, through the write-pointer
    // command.
    fw_cfg_add_file_callback(s, VMGENID_ADDR_FW_CFG_FILE, nullptr, nullptr, nullptr, vms->vmgenid_addr_le,
                             sizeof(vms->vmgenid_addr_le), false);
}

// Writes the GUID where firmware put it and tells the guest. The address
// is the firmware's (the guest's) to choose: the write goes through the
// address space, which drops what has no memory behind it.
static void vmgenid_update_guest(VmGenIdState *vms)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path_type("", TYPE_ACPI_DEVICE_IF, &ambiguous);
    // The event needs exactly one ACPI device to receive it; with none, or more than one, the
    // guest's memory is left alone too.
    if (!obj || ambiguous) {
        return;
    }
    // Only the low four of the eight bytes are used, in line with the 32-bit VGIA.
    uint32_t addr = vms->vmgenid_addr_le[0] | vms->vmgenid_addr_le[1] << 8 | vms->vmgenid_addr_le[2] << 16 |
                    (uint32_t)vms->vmgenid_addr_le[3] << 24;
    // Zero means that firmware has not reported an address since the last reset.
    if (!addr) {
        return;
    }
    uint8_t le[16];
    vmgenid_guid_le(vms, le);
    // The GUID goes in before the event is sent, so a guest that reacts at once reads the new
    // value.
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, le, sizeof(le));
    acpi_send_event(DEVICE(obj), ACPI_VMGENID_CHANGE_STATUS);
}

// Firmware places the page anew on each boot. Keeping the old address would let a later update
// overwrite memory the guest now uses for something else.
static void vmgenid_handle_reset(void *opaque)
{
    VmGenIdState *vms = VMGENID(opaque);
    memset(vms->vmgenid_addr_le, 0, sizeof(vms->vmgenid_addr_le));
}

static void vmgenid_realize(DeviceState *dev, Error **errp)
{
    VmGenIdState *vms = VMGENID(dev);
    if (!bios_linker_loader_can_write_pointer()) {
        error_setg(errp, "%s requires DMA write support in fw_cfg, which this machine type does not provide",
                   TYPE_VMGENID);
        return;
    }
    bool ambiguous = false;
    object_resolve_path_type("", TYPE_VMGENID, &ambiguous);
    // This device is already in the object tree, so the lookup is ambiguous only when a second one
    // exists.
    if (ambiguous) {
        error_setg(errp, "at most one %s device is permitted", TYPE_VMGENID);
        return;
    }
    YavoUUID uuid;
    if (!vms->guid_text || !strcmp(vms->guid_text, "auto")) {
        yavo_uuid_generate(&uuid);
    } else if (yavo_uuid_parse(vms->guid_text, &uuid) < 0) {
        error_setg(errp, "Property '%s.guid' doesn't take value '%s'", TYPE_VMGENID, vms->guid_text);
        return;
    }
    memcpy(vms->guid, uuid.data, sizeof(vms->guid));
    // Registered after the last check that can fail, so a rejected device leaves no reset handler
    // behind.
    yavo_register_reset(vmgenid_handle_reset, vms);
    vmgenid_update_guest(vms);
}

static char *vmgenid_get_guid(Object *obj, Error **)
{
    VmGenIdState *vms = VMGENID(obj);
    return g_strdup(vms->guid_text ? vms->guid_text : "auto");
}

// Any text is accepted here; it is parsed at realize, which reports a malformed UUID.
static void vmgenid_set_guid(Object *obj, const char *value, Error **)
{
    VmGenIdState *vms = VMGENID(obj);
    g_free(vms->guid_text);
    vms->guid_text = g_strdup(value);
}

// The GUID is not part of the saved state, only its address is. Loading therefore writes this
// process's own GUID over the one in the restored memory, which is what makes the change visible
// to the guest.
static int vmgenid_post_load(void *opaque, int)
{
    vmgenid_update_guest(VMGENID(opaque));
    return 0;
}

static const SavedStateField vmstate_vmgenid_fields[] = {
    {"vmgenid_addr_le", offsetof(VmGenIdState, vmgenid_addr_le), 1, 0, 0, 8, 0, &vmstate_info_uint8, VMS_ARRAY,
     nullptr, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_vmgenid = {
    .name = "vmgenid",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = vmgenid_post_load,
    .fields = vmstate_vmgenid_fields,
};

static void vmgenid_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->vmsd = &vmstate_vmgenid;
    dc->realize = vmgenid_realize;
    dc->hotpluggable = false;
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
    object_class_property_add_str(klass, "guid", vmgenid_get_guid, vmgenid_set_guid);
}

static void vmgenid_finalize(Object *obj)
{
    g_free(VMGENID(obj)->guid_text);
}

static void vmgenid_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VMGENID,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(VmGenIdState),
        .instance_finalize = vmgenid_finalize,
        .class_init = vmgenid_class_init,
    };
    type_register_static(&info);
}

type_init(vmgenid_register_types)
