// Saved state of the UEFI variable service: the device record with its
// variables and policies.
#include <glib.h>
#include <string.h>

#include "hw/uefi/uefi-vars.h"
#include "migration/vmstate.h"
#include "util/error.h"

namespace {

// Describes one plain struct member. The initializers are positional and must follow the member
// order of SavedStateField.
#define F(name, type, field, info)                                                                          \
    {name, offsetof(type, field), sizeof(((type *)0)->field), 0, 0, 0, 0, &info, VMS_SCALAR, nullptr, 0, 0, \
     nullptr}
#define BYTES(name, type, field, len)                                                                     \
    {name, offsetof(type, field), len, 0, 0, 0, 0, &vmstate_info_buffer, VMS_BYTES, nullptr, 0, 0, nullptr}
// Describes a pointer whose buffer is allocated on load with the byte count in size_field. That
// field must come earlier in the same table, or its value would not be loaded yet.
#define VBUF(name, type, field, size_field)                                                                 \
    {name, offsetof(type, field), 1, offsetof(type, size_field), 0, 0, 0, &vmstate_info_buffer,               \
     VMS_DEREF | VMS_ALLOCATE | VMS_SIZE_FROM_FIELD | VMS_BYTES, nullptr, 0, 0, nullptr}

// timezone and daylight are not carried over; uefi_time_compare does not use them either.
const SavedStateField time_fields[] = {
    F("year", EfiTime, year, vmstate_info_uint16),
    F("month", EfiTime, month, vmstate_info_uint8),
    F("day", EfiTime, day, vmstate_info_uint8),
    F("hour", EfiTime, hour, vmstate_info_uint8),
    F("minute", EfiTime, minute, vmstate_info_uint8),
    F("second", EfiTime, second, vmstate_info_uint8),
    F("nanosecond", EfiTime, nanosecond, vmstate_info_uint32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_uefi_time = {
    .name = "uefi-time", .version_id = 0, .minimum_version_id = 0, .fields = time_fields};

bool digest_needed(void *opaque)
{
    // The digest is saved only for time-based authenticated variables outside the secure-boot set.
    // For others the subsection is absent and the entry loads without a digest.
    auto *var = (UefiVarsVariable *)opaque;
    return (var->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) && !uefi_vars_is_sb_any(var);
}

const SavedStateField digest_fields[] = {
    F("digest_size", UefiVarsVariable, digest_size, vmstate_info_uint32),
    VBUF("digest", UefiVarsVariable, digest, digest_size),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_uefi_variable_digest = {
    .name = "uefi-variable-digest",
    .version_id = 0,
    .minimum_version_id = 0,
    .needed = digest_needed,
    .fields = digest_fields,
};

const SavedStateDescription *const variable_subsections[] = {&vmstate_uefi_variable_digest, nullptr};

int variable_pre_load(void *opaque)
{
    auto *var = (UefiVarsVariable *)opaque;
    // An absent digest subsection writes nothing, so the fields must be cleared before loading.
    // digest has to be null or a GLib allocation here.
    g_free(var->digest);
    var->digest = nullptr;
    var->digest_size = 0;
    return 0;
}

bool variable_post_load(void *opaque, int, Error **errp)
{
    auto *var = (UefiVarsVariable *)opaque;
    // Enforces what other code assumes: a NUL-terminated name, attributes within 0x6F, which
    // excludes 0x10, and a digest of 0 or 32 bytes. A nonzero size needs its pointer, because
    // later copies go by size alone.
    if (!var->name || !uefi_str_is_valid(var->name, var->name_size, true) ||
        (var->attributes & ~(uint32_t)EFI_VARIABLE_MASK) || (var->digest_size != 0 && var->digest_size != 32) ||
        (var->data_size && !var->data) || (var->digest_size && !var->digest)) {
        error_setg(errp, "invalid uefi variable");
        return false;
    }
    return true;
}

// Both sizes stand before the buffers allocated from them. next and prev are not listed, as
// addresses mean nothing in another process.
const SavedStateField variable_fields[] = {
    BYTES("guid", UefiVarsVariable, guid, 16),
    F("name_size", UefiVarsVariable, name_size, vmstate_info_uint32),
    F("data_size", UefiVarsVariable, data_size, vmstate_info_uint32),
    F("attributes", UefiVarsVariable, attributes, vmstate_info_uint32),
    VBUF("name", UefiVarsVariable, name, name_size),
    VBUF("data", UefiVarsVariable, data, data_size),
    {"time", offsetof(UefiVarsVariable, time), sizeof(EfiTime), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_uefi_time, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_uefi_variable = {
    .name = "uefi-variable",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = variable_pre_load,
    .post_load_with_error = variable_post_load,
    .fields = variable_fields,
    .subsections = variable_subsections,
};

bool policy_post_load(void *opaque, int, Error **errp)
{
    auto *pol = (UefiVarsPolicy *)opaque;
    // The order of the tests matters: the entry's bytes are read only after its pointer and size
    // have been checked.
    if (!pol->entry || pol->entry_size > 0xFFFF || !uefi_vars_policy_entry_valid(pol->entry, pol->entry_size) ||
        uefi_ld16(pol->entry + 4) != pol->entry_size) {
        error_setg(errp, "invalid uefi variable policy");
        return false;
    }
    // Only the entry is saved; the other fields are derived from it. With entry_size 56 and name
    // offset 44 the name has 12 bytes, and if it reads Boot## these are 6 units and hashmarks
    // becomes 2.
    pol->name = pol->entry + uefi_ld16(pol->entry + 6);
    pol->name_size = pol->entry_size - uefi_ld16(pol->entry + 6);
    pol->hashmarks = 0;
    for (uint32_t i = 0; i + 1 < pol->name_size; i += 2) {
        if (uefi_ld16(pol->name + i) == '#') {
            pol->hashmarks++;
        }
    }
    return true;
}

const SavedStateField policy_fields[] = {
    F("entry_size", UefiVarsPolicy, entry_size, vmstate_info_uint32),
    VBUF("entry", UefiVarsPolicy, entry, entry_size),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_uefi_var_policy = {
    .name = "uefi-var-policy",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load_with_error = policy_post_load,
    .fields = policy_fields,
};

int uefi_vars_pre_load(void *opaque)
{
    auto *uv = (UefiVarsDevice *)opaque;
    // Loading must start from an empty device, or present entries would mix with the incoming
    // ones. The buffers are set to null once freed, so a failed load leaves no stale pointer.
    uefi_vars_clear_all(uv);
    uefi_vars_policies_clear(uv);
    uv->used_storage = 0;
    g_free(uv->buffer);
    uv->buffer = nullptr;
    g_free(uv->pio_xfer_buffer);
    uv->pio_xfer_buffer = nullptr;
    return 0;
}

bool uefi_vars_post_load(void *opaque, int, Error **errp)
{
    auto *uv = (UefiVarsDevice *)opaque;
    if (uv->buf_size > UEFI_VARS_MAX_BUFFER_SIZE) {
        error_setg(errp, "invalid buffer size");
        return false;
    }
    // The contents of buffer are not saved, so the device gets a zeroed one. g_malloc0 returns
    // null for 0 bytes, hence the minimum of 1.
    uv->buffer = (uint8_t *)g_malloc0(uv->buf_size ? uv->buf_size : 1);
    if (!uv->pio_xfer_buffer) {
        uv->pio_xfer_buffer = (uint8_t *)g_malloc0(uv->buf_size ? uv->buf_size : 1);
    }
    // A recount replaces the total from the stream and is checked against this device's own
    // max_storage. The JSON file is written only if that passes.
    uefi_vars_update_storage(uv);
    if (uv->used_storage > uv->max_storage) {
        error_setg(errp, "out of variable memory (%lld > %lld)", (long long)uv->used_storage,
                   (long long)uv->max_storage);
        return false;
    }
    uefi_vars_json_save(uv);
    return true;
}

// buf_size stands before pio_xfer_buffer, which is sized by it. The two list records give the
// element size, the offset of its next link and the element's description.
const SavedStateField uefi_vars_fields[] = {
    F("sts", UefiVarsDevice, sts, vmstate_info_uint16),
    F("buf_size", UefiVarsDevice, buf_size, vmstate_info_uint32),
    F("buf_addr_lo", UefiVarsDevice, buf_addr_lo, vmstate_info_uint32),
    F("buf_addr_hi", UefiVarsDevice, buf_addr_hi, vmstate_info_uint32),
    F("pio_xfer_offset", UefiVarsDevice, pio_xfer_offset, vmstate_info_uint32),
    VBUF("pio_xfer_buffer", UefiVarsDevice, pio_xfer_buffer, buf_size),
    F("end_of_dxe", UefiVarsDevice, end_of_dxe, vmstate_info_bool),
    F("ready_to_boot", UefiVarsDevice, ready_to_boot, vmstate_info_bool),
    F("exit_boot_service", UefiVarsDevice, exit_boot_service, vmstate_info_bool),
    F("policy_locked", UefiVarsDevice, policy_locked, vmstate_info_bool),
    F("used_storage", UefiVarsDevice, used_storage, vmstate_info_uint64),
    {"variables", offsetof(UefiVarsDevice, variables), sizeof(UefiVarsVariable), 0,
     offsetof(UefiVarsVariable, next), 0, 0, &vmstate_info_qtailq, VMS_SCALAR, &vmstate_uefi_variable, 0, 0,
     nullptr},
    {"var_policies", offsetof(UefiVarsDevice, var_policies), sizeof(UefiVarsPolicy), 0,
     offsetof(UefiVarsPolicy, next), 0, 0, &vmstate_info_qtailq, VMS_SCALAR, &vmstate_uefi_var_policy, 0, 0,
     nullptr},
    vmstate_end_of_fields(),
};

}  // namespace

// Stands outside the unnamed namespace because uefi-vars.h declares it extern.
const SavedStateDescription vmstate_uefi_vars = {
    .name = "uefi-vars",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = uefi_vars_pre_load,
    .post_load_with_error = uefi_vars_post_load,
    .fields = uefi_vars_fields,
};
