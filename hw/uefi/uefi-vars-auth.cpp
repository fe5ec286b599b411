// Time-based authenticated writes, the secure-boot variables and modes, and
// the merging of signature lists for append writes to PK, KEK, db and dbx.
//
// Signature verification has one implementation here and it refuses every
// write that needs it: keys are enrolled in custom mode, in setup mode (all
// but PK), or by provisioning the JSON store.
#include <glib.h>
#include <string.h>

#include "hw/uefi/uefi-vars.h"
#include "util/error.h"

namespace {

// NUL-terminated UTF-16LE names.
const uint8_t name_pk[] = {'P', 0, 'K', 0, 0, 0};
const uint8_t name_kek[] = {'K', 0, 'E', 0, 'K', 0, 0, 0};
const uint8_t name_db[] = {'d', 0, 'b', 0, 0, 0};
const uint8_t name_dbx[] = {'d', 0, 'b', 0, 'x', 0, 0, 0};

struct Name {
    uint8_t b[64];
    size_t size;
};

Name ucs2(const char *ascii)
{
    Name n = {};
    size_t len = strlen(ascii);
    assert(2 * (len + 1) <= sizeof(n.b));
    for (size_t i = 0; i < len; i++) {
        n.b[2 * i] = (uint8_t)ascii[i];
    }
    n.size = 2 * (len + 1);
    return n;
}

bool var_is(const UefiVarsVariable *var, const EfiGuid *guid, const uint8_t *name, size_t size)
{
    return uefi_guid_equal(&var->guid, guid) && uefi_str_equal(var->name, var->name_size, name, size);
}

bool var_is(const UefiVarsVariable *var, const EfiGuid *guid, const char *ascii)
{
    Name n = ucs2(ascii);
    return var_is(var, guid, n.b, n.size);
}

UefiVarsVariable *find(UefiVarsDevice *uv, const EfiGuid *guid, const char *ascii)
{
    Name n = ucs2(ascii);
    return uefi_vars_find_variable(uv, guid, n.b, n.size);
}

void set(UefiVarsDevice *uv, const EfiGuid *guid, const char *ascii, uint32_t attr, const void *data,
         size_t size)
{
    Name n = ucs2(ascii);
    uefi_vars_set_variable(uv, guid, n.b, n.size, attr, data, size);
}

bool first_byte_is(const UefiVarsVariable *var, uint8_t value)
{
    return var && var->data_size >= 1 && var->data[0] == value;
}

bool custom_mode(UefiVarsDevice *uv) { return first_byte_is(find(uv, &EfiCustomModeEnable, "CustomMode"), 1); }
bool setup_mode(UefiVarsDevice *uv) { return first_byte_is(find(uv, &EfiGlobalVariable, "SetupMode"), 1); }

// The signature verification step: refuses every request.
uint64_t uefi_vars_check_pkcs7_2(const UefiVarsVariable *)
{
    return EFI_WRITE_PROTECTED;
}

}  // namespace

bool uefi_vars_is_sb_pk(const UefiVarsVariable *var)
{
    return var_is(var, &EfiGlobalVariable, name_pk, sizeof(name_pk));
}

bool uefi_vars_is_sb_db(const UefiVarsVariable *var)
{
    return var_is(var, &EfiImageSecurityDatabase, name_db, sizeof(name_db)) ||
           var_is(var, &EfiImageSecurityDatabase, name_dbx, sizeof(name_dbx));
}

bool uefi_vars_is_sb_any(const UefiVarsVariable *var)
{
    return uefi_vars_is_sb_pk(var) || var_is(var, &EfiGlobalVariable, name_kek, sizeof(name_kek)) ||
           uefi_vars_is_sb_db(var);
}

uint64_t uefi_vars_check_auth_2(UefiVarsDevice *uv, UefiVarsVariable *var, const uint8_t *data,
                                uint64_t data_size)
{
    if (data_size < 40) {
        return EFI_SECURITY_VIOLATION;
    }
    uint64_t cert_len = uefi_ld32(data + 16);
    if (cert_len < 24 || 16 + cert_len > data_size) {
        return EFI_SECURITY_VIOLATION;
    }
    EfiGuid cert_type;
    memcpy(cert_type.b, data + 24, 16);
    if (uefi_ld16(data + 20) != 0x0200 || uefi_ld16(data + 22) != 0x0EF1 ||
        !uefi_guid_equal(&cert_type, &EfiCertTypePkcs7Guid)) {
        return EFI_UNSUPPORTED;
    }
    bool accepted = false;
    if (uefi_vars_is_sb_any(var)) {
        if (custom_mode(uv)) {
            accepted = true;
        } else if (setup_mode(uv) && !uefi_vars_is_sb_pk(var)) {
            accepted = true;
        } else if (cert_len == 24) {
            return EFI_SECURITY_VIOLATION;
        } else {
            // The signer database: PK for PK and KEK, KEK for db and dbx;
            // a PK written in setup mode without one is checked against itself.
            const UefiVarsVariable *signer =
                uefi_vars_is_sb_db(var) ? find(uv, &EfiGlobalVariable, "KEK") : find(uv, &EfiGlobalVariable, "PK");
            uint64_t status = uefi_vars_check_pkcs7_2(signer ? signer : uefi_vars_is_sb_pk(var) ? var : nullptr);
            if (status != EFI_SUCCESS) {
                return status;
            }
            accepted = true;
        }
    } else {
        uint64_t status = uefi_vars_check_pkcs7_2(nullptr);
        if (status != EFI_SUCCESS) {
            return status;
        }
        accepted = true;
    }
    assert(accepted);
    const uint8_t *t = data;
    var->time.year = uefi_ld16(t);
    var->time.month = t[2];
    var->time.day = t[3];
    var->time.hour = t[4];
    var->time.minute = t[5];
    var->time.second = t[6];
    var->time.nanosecond = uefi_ld32(t + 8);
    var->time.timezone = (int16_t)uefi_ld16(t + 12);
    var->time.daylight = t[14];
    uint64_t skip = 16 + cert_len;
    g_free(var->data);
    var->data = nullptr;
    var->data_size = 0;
    if (skip < data_size) {
        var->data = (uint8_t *)g_memdup2(data + skip, data_size - skip);
        var->data_size = (uint32_t)(data_size - skip);
    }
    return EFI_SUCCESS;
}

uint64_t uefi_vars_check_secure_boot(UefiVarsDevice *uv, const UefiVarsVariable *var)
{
    if (uefi_vars_is_sb_any(var) && var->attributes != 0x27) {
        return EFI_INVALID_PARAMETER;
    }
    if (var_is(var, &EfiSecureBootEnableDisable, "SecureBootEnable") && uv->force_secure_boot &&
        !first_byte_is(var, 1)) {
        return EFI_WRITE_PROTECTED;
    }
    if (var_is(var, &EfiCustomModeEnable, "CustomMode") && uv->disable_custom_mode) {
        return EFI_WRITE_PROTECTED;
    }
    if (var_is(var, &EfiGlobalVariable, "SetupMode")) {
        return EFI_WRITE_PROTECTED;
    }
    return EFI_SUCCESS;
}

void uefi_vars_auth_init(UefiVarsDevice *uv)
{
    const uint32_t bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    const uint32_t nv_bs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    bool have_pk = find(uv, &EfiGlobalVariable, "PK") != nullptr;
    uint8_t one = 1, zero = 0;

    set(uv, &EfiGlobalVariable, "SetupMode", bs_rt, have_pk ? &zero : &one, 1);

    uint8_t sigs[80];
    const EfiGuid *supported[] = {&EfiCertSha256Guid, &EfiCertSha384Guid, &EfiCertSha512Guid, &EfiCertRsa2048Guid,
                                  &EfiCertX509Guid};
    for (size_t i = 0; i < 5; i++) {
        memcpy(sigs + 16 * i, supported[i]->b, 16);
    }
    set(uv, &EfiGlobalVariable, "SignatureSupport", bs_rt, sigs, sizeof(sigs));

    UefiVarsVariable *sbe = find(uv, &EfiSecureBootEnableDisable, "SecureBootEnable");
    if (!sbe && have_pk) {
        set(uv, &EfiSecureBootEnableDisable, "SecureBootEnable", nv_bs, &one, 1);
    }
    sbe = find(uv, &EfiSecureBootEnableDisable, "SecureBootEnable");
    if (uv->force_secure_boot && !first_byte_is(sbe, 1)) {
        set(uv, &EfiSecureBootEnableDisable, "SecureBootEnable", nv_bs, &one, 1);
        sbe = find(uv, &EfiSecureBootEnableDisable, "SecureBootEnable");
    }
    uint8_t sb = have_pk && first_byte_is(sbe, 1);
    set(uv, &EfiGlobalVariable, "SecureBoot", bs_rt, &sb, 1);
    set(uv, &EfiCustomModeEnable, "CustomMode", nv_bs, &zero, 1);
    set(uv, &EfiGlobalVariable, "VendorKeysNv", 0x23, &zero, 1);
    set(uv, &EfiGlobalVariable, "VendorKeys", bs_rt, &zero, 1);
    uefi_vars_json_save(uv);
}

// ---------------------------------------------------------------------------
// Signature lists

namespace {

struct SigSet {
    GPtrArray *certs;   // GByteArray: owner (16) + certificate
    GByteArray *hashes;  // owner (16) + hash (32), repeated
};

void siglist_parse(SigSet *set, const uint8_t *data, uint64_t size)
{
    while (size >= 28) {
        EfiGuid type;
        memcpy(type.b, data, 16);
        uint64_t list_size = uefi_ld32(data + 16), hdr_size = uefi_ld32(data + 20), sig_size = uefi_ld32(data + 24);
        if (list_size < 28 || list_size > size || sig_size < 17) {
            return;
        }
        if (uefi_guid_equal(&type, &EfiCertX509Guid)) {
            if (hdr_size + 28 + sig_size != list_size) {
                return;
            }
            const uint8_t *sig = data + 28 + hdr_size;
            uint64_t cert_len = sig_size - 16;
            bool dup = false;
            for (guint i = 0; i < set->certs->len; i++) {
                auto *c = (GByteArray *)g_ptr_array_index(set->certs, i);
                if (c->len - 16 == cert_len && memcmp(c->data + 16, sig + 16, cert_len) == 0) {
                    dup = true;
                }
            }
            if (!dup) {
                GByteArray *c = g_byte_array_sized_new((guint)sig_size);
                g_byte_array_append(c, sig, (guint)sig_size);
                g_ptr_array_add(set->certs, c);
            }
        } else if (uefi_guid_equal(&type, &EfiCertSha256Guid)) {
            if (sig_size != 48 || list_size < hdr_size + 76) {
                return;
            }
            for (uint64_t off = 28 + hdr_size; off + 48 <= list_size; off += 48) {
                const uint8_t *sig = data + off;
                bool dup = false;
                for (guint i = 0; i < set->hashes->len; i += 48) {
                    if (memcmp(set->hashes->data + i + 16, sig + 16, 32) == 0) {
                        dup = true;
                    }
                }
                if (!dup) {
                    g_byte_array_append(set->hashes, sig, 48);
                }
            }
        } else {
            char s[37];
            uefi_guid_to_str(&type, s);
            warn_report("%s: unknown type (%s)", "uefi_vars_siglist_parse", s);
        }
        data += list_size;
        size -= list_size;
    }
}

size_t siglist_blob_size(const SigSet *set)
{
    size_t size = 0;
    for (guint i = 0; i < set->certs->len; i++) {
        size += 28 + ((GByteArray *)g_ptr_array_index(set->certs, i))->len;
    }
    if (set->hashes->len) {
        size += 28 + set->hashes->len;
    }
    return size;
}

void put_list_header(uint8_t *p, const EfiGuid *type, uint32_t list_size, uint32_t sig_size)
{
    memcpy(p, type->b, 16);
    uefi_st32(p + 16, list_size);
    uefi_st32(p + 20, 0);
    uefi_st32(p + 24, sig_size);
}

void siglist_blob_generate(const SigSet *set, uint8_t *out, size_t size)
{
    assert(size == siglist_blob_size(set));
    uint8_t *p = out;
    for (guint i = 0; i < set->certs->len; i++) {
        auto *c = (GByteArray *)g_ptr_array_index(set->certs, i);
        put_list_header(p, &EfiCertX509Guid, 28 + c->len, c->len);
        memcpy(p + 28, c->data, c->len);
        p += 28 + c->len;
    }
    if (set->hashes->len) {
        put_list_header(p, &EfiCertSha256Guid, 28 + set->hashes->len, 48);
        memcpy(p + 28, set->hashes->data, set->hashes->len);
    }
}

}  // namespace

void uefi_vars_siglist_merge(const UefiVarsVariable *old, UefiVarsVariable *var)
{
    SigSet set;
    set.certs = g_ptr_array_new_with_free_func([](gpointer p) { g_byte_array_unref((GByteArray *)p); });
    set.hashes = g_byte_array_new();
    siglist_parse(&set, old->data, old->data_size);
    siglist_parse(&set, var->data, var->data_size);
    size_t size = siglist_blob_size(&set);
    auto *blob = (uint8_t *)g_malloc(size ? size : 1);
    siglist_blob_generate(&set, blob, size);
    g_free(var->data);
    var->data = blob;
    var->data_size = (uint32_t)size;
    g_ptr_array_unref(set.certs);
    g_byte_array_unref(set.hashes);
}
