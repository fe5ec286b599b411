// Variable policies: rules registered by firmware during boot that, once
// end-of-DXE has been signalled, restrict a variable's attributes and size
// or lock it against writes; and the policy protocol that registers them.
#include <glib.h>
#include <string.h>

#include "hw/uefi/uefi-vars.h"

namespace {

enum {
    ENTRY_FIXED = 44,
    ENTRY_LOCK_STATE_FIXED = 64,
    LOCK_NONE = 0,
    LOCK_NOW = 1,
    LOCK_ON_CREATE = 2,
    LOCK_ON_VAR_STATE = 3,
    CMD_IS_ENABLED = 2,
    CMD_REGISTER = 3,
    CMD_LOCK = 5,
    MSG_FIXED = 20,  // signature, revision, command, result
};

uint16_t entry_size(const uint8_t *e) { return uefi_ld16(e + 4); }
uint16_t entry_name_offset(const uint8_t *e) { return uefi_ld16(e + 6); }

void policy_list_insert_before(UefiVarsDevice *uv, UefiVarsPolicy *pol, UefiVarsPolicy *before)
{
    if (!before) {
        pol->next = nullptr;
        pol->prev = uv->var_policies.last;
        *uv->var_policies.last = pol;
        uv->var_policies.last = &pol->next;
        return;
    }
    pol->next = before;
    pol->prev = before->prev;
    *before->prev = pol;
    before->prev = &pol->next;
}

}  // namespace

// The entry is whole and consistent: size field within avail, name offset
// below the size and past the fixed part, and a valid name.
bool uefi_vars_policy_entry_valid(const uint8_t *entry, uint64_t avail)
{
    if (avail < ENTRY_FIXED) {
        return false;
    }
    uint16_t size = entry_size(entry), off = entry_name_offset(entry);
    if (size < ENTRY_FIXED || size > avail || off < ENTRY_FIXED || off >= size) {
        return false;
    }
    if (entry[40] == LOCK_ON_VAR_STATE && off < ENTRY_LOCK_STATE_FIXED) {
        return false;
    }
    return uefi_str_is_valid(entry + off, size - off, false);
}

UefiVarsPolicy *uefi_vars_add_policy(UefiVarsDevice *uv, const uint8_t *entry)
{
    auto *pol = (UefiVarsPolicy *)g_malloc0(sizeof(UefiVarsPolicy));
    pol->entry_size = entry_size(entry);
    pol->entry = (uint8_t *)g_memdup2(entry, pol->entry_size);
    uint16_t off = entry_name_offset(entry);
    assert(off < pol->entry_size);
    pol->name = pol->entry + off;
    pol->name_size = pol->entry_size - off;
    for (uint32_t i = 0; i + 1 < pol->name_size; i += 2) {
        if (uefi_ld16(pol->name + i) == '#') {
            pol->hashmarks++;
        }
    }
    UefiVarsPolicy *before = uv->var_policies.first;
    while (before && before->hashmarks <= pol->hashmarks) {
        before = before->next;
    }
    policy_list_insert_before(uv, pol, before);
    return pol;
}

void uefi_vars_policies_clear(UefiVarsDevice *uv)
{
    while (UefiVarsPolicy *p = uv->var_policies.first) {
        uv->var_policies.first = p->next;
        g_free(p->entry);
        g_free(p);
    }
    uv->var_policies.last = &uv->var_policies.first;
    uefi_vars_update_storage(uv);
}

uint64_t uefi_vars_policy_check(UefiVarsDevice *uv, const UefiVarsVariable *var, bool is_newly_created)
{
    if (!uv->end_of_dxe) {
        return EFI_SUCCESS;
    }
    const UefiVarsPolicy *pol = uv->var_policies.first;
    for (; pol; pol = pol->next) {
        EfiGuid ns;
        memcpy(ns.b, pol->entry + 8, 16);
        if (uefi_guid_equal(&ns, &var->guid) &&
            uefi_str_equal_ex(pol->name, pol->name_size, var->name, var->name_size, true)) {
            break;
        }
    }
    if (!pol) {
        return EFI_SUCCESS;
    }
    const uint8_t *e = pol->entry;
    uint32_t min_size = uefi_ld32(e + 24), max_size = uefi_ld32(e + 28);
    uint32_t must_have = uefi_ld32(e + 32), cant_have = uefi_ld32(e + 36);
    if ((var->attributes & must_have) != must_have || (var->attributes & cant_have) != 0 ||
        var->data_size < min_size || var->data_size > max_size) {
        return EFI_INVALID_PARAMETER;
    }
    switch (e[40]) {
    case LOCK_NOW:
        return EFI_WRITE_PROTECTED;
    case LOCK_ON_CREATE:
        return is_newly_created ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
    case LOCK_ON_VAR_STATE: {
        EfiGuid ns;
        memcpy(ns.b, e + 44, 16);
        const uint8_t *name = e + 64;
        uint64_t name_size = entry_name_offset(e) - 64u;
        UefiVarsVariable *state = uefi_vars_find_variable(uv, &ns, name, name_size);
        if (state && state->data_size == 1 && state->data[0] == e[60]) {
            return EFI_WRITE_PROTECTED;
        }
        return EFI_SUCCESS;
    }
    default:
        return EFI_SUCCESS;
    }
}

uint32_t uefi_vars_mm_check_policy_proto(UefiVarsDevice *uv)
{
    uint64_t len = uefi_ld64(uv->buffer + 16);
    uint8_t *msg = uv->buffer + UEFI_MM_HEADER_SIZE;
    if (len < MSG_FIXED) {
        return UEFI_VARS_STS_ERR_BAD_BUFFER_SIZE;
    }
    uint32_t cmd = uefi_ld32(msg + 8);
    uint64_t status;
    switch (cmd) {
    case CMD_IS_ENABLED:
        if (len < MSG_FIXED + 1) {
            status = EFI_BAD_BUFFER_SIZE;
        } else {
            msg[MSG_FIXED] = 1;
            status = EFI_SUCCESS;
        }
        break;
    case CMD_REGISTER: {
        const uint8_t *e = msg + MSG_FIXED;
        if (uv->policy_locked) {
            status = EFI_WRITE_PROTECTED;
            break;
        }
        if (len < MSG_FIXED + ENTRY_FIXED) {
            status = EFI_BAD_BUFFER_SIZE;
            break;
        }
        uint16_t size = entry_size(e), off = entry_name_offset(e);
        if (size < ENTRY_FIXED || len < (uint64_t)MSG_FIXED + size || off < ENTRY_FIXED ||
            (e[40] == LOCK_ON_VAR_STATE && off < ENTRY_LOCK_STATE_FIXED) || off >= size) {
            status = EFI_BAD_BUFFER_SIZE;
            break;
        }
        if (!uefi_str_is_valid(e + off, size - off, false)) {
            status = EFI_INVALID_PARAMETER;
            break;
        }
        bool dup = false;
        for (UefiVarsPolicy *p = uv->var_policies.first; p; p = p->next) {
            if (memcmp(p->entry + 8, e + 8, 16) == 0 && uefi_str_equal(p->name, p->name_size, e + off, size - off)) {
                dup = true;
            }
        }
        if (dup) {
            status = EFI_ALREADY_STARTED;
            break;
        }
        if (uv->used_storage + size > uv->max_storage) {
            status = EFI_OUT_OF_RESOURCES;
            break;
        }
        uefi_vars_add_policy(uv, e);
        uv->used_storage += size;
        status = EFI_SUCCESS;
        break;
    }
    case CMD_LOCK:
        uv->policy_locked = true;
        status = EFI_SUCCESS;
        break;
    default:
        status = EFI_UNSUPPORTED;
        break;
    }
    uefi_st64(msg + 12, status);
    return UEFI_VARS_STS_SUCCESS;
}
