// The variable store of the UEFI variable service and the MM variable
// protocol (get, enumerate, set, query, lock, payload size).
#include <glib.h>
#include <string.h>

#include "hw/uefi/uefi-vars.h"
#include "util/error.h"

// ---------------------------------------------------------------------------
// GUIDs

static constexpr EfiGuid mkguid(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1, uint8_t d2,
                                uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6, uint8_t d7)
{
    // The first three fields are stored low byte first, the last eight bytes as given: 0xED32D533
    // begins the array with 33 D5 32 ED. GUIDs copied raw from guest messages can therefore be
    // compared byte for byte.
    return EfiGuid{{(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24), (uint8_t)b,
                    (uint8_t)(b >> 8), (uint8_t)c, (uint8_t)(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

// In C++ a const at namespace scope is private to its source file unless an extern declaration
// came first. The ones in uefi-vars.h do that, so a new GUID shared between files needs one too.
const EfiGuid EfiSmmVariableProtocolGuid =
    mkguid(0xED32D533, 0x99E6, 0x4209, 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7);
const EfiGuid VarCheckPolicyLibMmiHandlerGuid =
    mkguid(0xDA1B0D11, 0xD1A7, 0x46C4, 0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB);
const EfiGuid EfiEndOfDxeEventGroupGuid =
    mkguid(0x02CE967A, 0xDD7E, 0x4FFC, 0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80);
const EfiGuid EfiEventReadyToBootGuid =
    mkguid(0x7CE88FB3, 0x4BD7, 0x4679, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B);
const EfiGuid EfiEventExitBootServicesGuid =
    mkguid(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);
const EfiGuid EfiGlobalVariable = mkguid(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
const EfiGuid EfiImageSecurityDatabase =
    mkguid(0xD719B2CB, 0x3D3A, 0x4596, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F);
const EfiGuid EfiSecureBootEnableDisable =
    mkguid(0xF0A30BC7, 0xAF08, 0x4556, 0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44);
const EfiGuid EfiCustomModeEnable =
    mkguid(0xC076EC0C, 0x7028, 0x4399, 0xA0, 0x72, 0x71, 0xEE, 0x5C, 0x44, 0x8B, 0x9F);
const EfiGuid EfiCertTypePkcs7Guid =
    mkguid(0x4AAFD29D, 0x68DF, 0x49EE, 0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7);
const EfiGuid EfiCertSha256Guid = mkguid(0xC1C41626, 0x504C, 0x4092, 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28);
const EfiGuid EfiCertSha384Guid = mkguid(0xFF3E5307, 0x9FD0, 0x48C9, 0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01);
const EfiGuid EfiCertSha512Guid = mkguid(0x093E0FAE, 0xA6C4, 0x4F50, 0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A);
const EfiGuid EfiCertRsa2048Guid =
    mkguid(0x3C5766E8, 0x269C, 0x4E34, 0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6);
const EfiGuid EfiCertX509Guid = mkguid(0xA5C059A1, 0x94E4, 0x4AA7, 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72);

bool uefi_guid_equal(const EfiGuid *a, const EfiGuid *b) { return memcmp(a->b, b->b, 16) == 0; }

void uefi_guid_to_str(const EfiGuid *g, char out[37])
{
    const uint8_t *b = g->b;
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2], b[1],
             b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ---------------------------------------------------------------------------
// Strings (UTF-16LE code units, sizes in bytes)

bool uefi_str_is_valid(const uint8_t *name, uint64_t size, bool must_be_null_terminated)
{
    if (size & 1) {
        return false;
    }
    for (uint64_t i = 0; i + 1 < size; i += 2) {
        uint16_t c = uefi_ld16(name + i);
        // The string ends at its first NUL; bytes after it are not examined.
        if (c == 0) {
            return true;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
    }
    // Reached when no NUL was found, which includes size 0. Where termination is required, an
    // empty name must therefore arrive as one NUL unit of 2 bytes.
    return !must_be_null_terminated;
}

uint64_t uefi_strlen(const uint8_t *name, uint64_t size)
{
    uint64_t n = 0;
    while (n < size / 2 && uefi_ld16(name + 2 * n) != 0) {
        n++;
    }
    return n;
}

static bool is_hex_digit(uint16_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool uefi_str_equal_ex(const uint8_t *a, uint64_t asize, const uint8_t *b, uint64_t bsize, bool wildcards)
{
    // Only a may hold wildcards. Each '#' in it then stands for one hex digit in b, so Boot####
    // matches Boot0001 but not Boot000G, and the lengths must still agree.
    uint64_t pos = 0;
    for (;;) {
        bool aend = pos + 2 > asize, bend = pos + 2 > bsize;
        if (aend && bend) {
            return true;
        }
        // The end of a buffer counts as a NUL, so a name of 4 bytes without terminator equals the
        // same name stored in 6 bytes with one.
        if (aend) {
            return uefi_ld16(b + pos) == 0;
        }
        if (bend) {
            return uefi_ld16(a + pos) == 0;
        }
        uint16_t ca = uefi_ld16(a + pos), cb = uefi_ld16(b + pos);
        if (ca == 0 && cb == 0) {
            return true;
        }
        if (ca != cb && !(wildcards && ca == '#' && is_hex_digit(cb))) {
            return false;
        }
        pos += 2;
    }
}

bool uefi_str_equal(const uint8_t *a, uint64_t asize, const uint8_t *b, uint64_t bsize)
{
    return uefi_str_equal_ex(a, asize, b, bsize, false);
}

// The caller frees the result with g_free. Units above 127 become '?', so different names can give
// the same text and it must not serve as a key.
char *uefi_ucs2_to_ascii(const uint8_t *name, uint64_t size)
{
    uint64_t n = uefi_strlen(name, size);
    char *out = (char *)g_malloc(n + 1);
    for (uint64_t i = 0; i < n; i++) {
        uint16_t c = uefi_ld16(name + 2 * i);
        out[i] = c > 127 ? '?' : (char)c;
    }
    out[n] = 0;
    return out;
}

int uefi_time_compare(const EfiTime *a, const EfiTime *b)
{
    // The first field that differs decides: 2023-12-31 against 2024-01-01 stops at the year and
    // gives -1. Time zone and daylight are not compared.
    const uint64_t ka[] = {a->year, a->month, a->day, a->hour, a->minute, a->second, a->nanosecond};
    const uint64_t kb[] = {b->year, b->month, b->day, b->hour, b->minute, b->second, b->nanosecond};
    for (size_t i = 0; i < 7; i++) {
        if (ka[i] != kb[i]) {
            return ka[i] < kb[i] ? -1 : 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The list

void uefi_vars_list_append(UefiVarsDevice *uv, UefiVarsVariable *var)
{
    // last holds the address of the pointer to fill next: first in an empty list, otherwise the
    // final entry's next. One store serves both cases, provided last was set to &first at the
    // start.
    var->next = nullptr;
    var->prev = uv->variables.last;
    *uv->variables.last = var;
    uv->variables.last = &var->next;
}

static void list_unlink(UefiVarsDevice *uv, UefiVarsVariable *var)
{
    // prev is the address of the pointer that refers to var, so the head needs no special case.
    // Removing the final entry must move last back, or the next append would write into freed
    // memory.
    if (var->next) {
        var->next->prev = var->prev;
    } else {
        uv->variables.last = var->prev;
    }
    *var->prev = var->next;
}

static void free_variable(UefiVarsVariable *var)
{
    g_free(var->name);
    g_free(var->data);
    g_free(var->digest);
    g_free(var);
}

uint64_t uefi_vars_variable_cost(const UefiVarsVariable *var)
{
    // The unit of storage accounting: a 10-byte name with 1 byte of data and no digest costs 10 +
    // 1 + 0 + 96 = 107. It depends on the current sizes, so subtract it before an entry is changed
    // or freed.
    return (uint64_t)var->name_size + var->data_size + var->digest_size + 96;
}

void uefi_vars_del_variable(UefiVarsDevice *uv, UefiVarsVariable *var)
{
    // Leaves used_storage alone; the caller accounts for the cost if the entry was already
    // counted.
    list_unlink(uv, var);
    free_variable(var);
}

UefiVarsVariable *uefi_vars_find_variable(UefiVarsDevice *uv, const EfiGuid *guid, const uint8_t *name,
                                          uint64_t name_size)
{
    // Entries without data are skipped. set_variable links its new entry before filling it, and
    // this test keeps lookups made in between from returning the unfinished one.
    for (UefiVarsVariable *v = uv->variables.first; v; v = v->next) {
        if (uefi_guid_equal(&v->guid, guid) && uefi_str_equal(v->name, v->name_size, name, name_size) &&
            v->data_size != 0) {
            return v;
        }
    }
    return nullptr;
}

static UefiVarsVariable *new_variable(const EfiGuid *guid, const uint8_t *name, uint64_t name_size,
                                      uint32_t attributes)
{
    // Zeroed memory leaves data, digest and time empty until the caller fills them. The append bit
    // belongs to one request and is not stored: 0x67 is kept as 0x27.
    auto *var = (UefiVarsVariable *)g_malloc0(sizeof(UefiVarsVariable));
    var->guid = *guid;
    var->name = (uint8_t *)g_memdup2(name, name_size);
    var->name_size = (uint32_t)name_size;
    var->attributes = attributes & ~(uint32_t)EFI_VARIABLE_APPEND_WRITE;
    return var;
}

void uefi_vars_set_variable(UefiVarsDevice *uv, const EfiGuid *guid, const uint8_t *name, uint64_t name_size,
                            uint32_t attributes, const void *data, uint64_t data_size)
{
    // The old entry is freed before name and data are copied, so neither may point into it. The
    // replacement goes to the end of the list, which changes the enumeration order.
    UefiVarsVariable *old = uefi_vars_find_variable(uv, guid, name, name_size);
    if (old) {
        uv->used_storage -= uefi_vars_variable_cost(old);
        uefi_vars_del_variable(uv, old);
    }
    UefiVarsVariable *var = new_variable(guid, name, name_size, attributes);
    var->data = (uint8_t *)g_memdup2(data, data_size);
    var->data_size = (uint32_t)data_size;
    uefi_vars_list_append(uv, var);
    uv->used_storage += uefi_vars_variable_cost(var);
}

void uefi_vars_clear_volatile(UefiVarsDevice *uv)
{
    UefiVarsVariable *next;
    for (UefiVarsVariable *v = uv->variables.first; v; v = next) {
        // Must be read now, as deleting v frees the memory that holds it.
        next = v->next;
        if (!(v->attributes & EFI_VARIABLE_NON_VOLATILE)) {
            uv->used_storage -= uefi_vars_variable_cost(v);
            uefi_vars_del_variable(uv, v);
        }
    }
}

void uefi_vars_clear_all(UefiVarsDevice *uv)
{
    while (uv->variables.first) {
        uefi_vars_del_variable(uv, uv->variables.first);
    }
    uv->used_storage = 0;
}

void uefi_vars_update_storage(UefiVarsDevice *uv)
{
    // Policies share the budget with variables, at their entry size and without a fixed extra:
    // variables costing 107 and 200 plus a 56-byte policy give 363.
    uint64_t used = 0;
    for (UefiVarsVariable *v = uv->variables.first; v; v = v->next) {
        used += uefi_vars_variable_cost(v);
    }
    for (UefiVarsPolicy *p = uv->var_policies.first; p; p = p->next) {
        used += p->entry_size;
    }
    uv->used_storage = used;
}

// ---------------------------------------------------------------------------
// The protocol

namespace {

// Function numbers from the first 8 bytes of a message. Those without a case in
// uefi_vars_mm_vars_proto, FN_ZERO among them, are answered with EFI_UNSUPPORTED.
enum {
    FN_ZERO = 0,
    FN_GET_VARIABLE = 1,
    FN_GET_NEXT_VARIABLE_NAME = 2,
    FN_SET_VARIABLE = 3,
    FN_QUERY_VARIABLE_INFO = 4,
    FN_READY_TO_BOOT = 5,
    FN_EXIT_BOOT_SERVICE = 6,
    FN_LOCK_VARIABLE = 8,
    FN_GET_PAYLOAD_SIZE = 11,
};

// Access payload: guid, data size, name size, attributes, name, data.
constexpr uint64_t ACCESS_FIXED = 16 + 36;
// Name payload: guid, name size, name.
constexpr uint64_t NAME_FIXED = 16 + 24;

// Request fields are checked against len, replies against cap, since a reply may need more room
// than the request took. Both count from base and so include the 16 bytes of function and status.
struct Msg {
    uint8_t *base;  // the message (function, status, payload)
    uint64_t len;   // message length from the header
    uint64_t cap;   // bytes available in the communication buffer
};

bool accessible(const UefiVarsDevice *uv, const UefiVarsVariable *var)
{
    // A variable with attributes 0x03 is reachable during boot and hidden once exit_boot_service
    // is set; one with 0x07 is reachable in both phases.
    uint32_t need = uv->exit_boot_service ? EFI_VARIABLE_RUNTIME_ACCESS : EFI_VARIABLE_BOOTSERVICE_ACCESS;
    return (var->attributes & need) != 0;
}

// a + b <= limit without overflow.
bool fits(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

uint64_t get_variable(UefiVarsDevice *uv, Msg &m, uint64_t &rsp)
{
    if (m.len < ACCESS_FIXED) {
        return EFI_BAD_BUFFER_SIZE;
    }
    uint8_t *pa = m.base + 16;
    EfiGuid guid;
    memcpy(guid.b, pa, 16);
    uint64_t data_size = uefi_ld64(pa + 16), name_size = uefi_ld64(pa + 24);
    if (name_size > uv->max_storage || data_size > uv->max_storage) {
        return EFI_OUT_OF_RESOURCES;
    }
    // fits subtracts instead of adding. With len 100, a name size of 2^64 - 1 is compared with 100
    // - 52 = 48 and refused, where a sum would wrap to 51 and pass.
    if (!fits(ACCESS_FIXED, name_size, m.len)) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint8_t *name = pa + 36;
    if (!uefi_str_is_valid(name, name_size, true)) {
        return EFI_INVALID_PARAMETER;
    }
    UefiVarsVariable *var = uefi_vars_find_variable(uv, &guid, name, name_size);
    if (!var) {
        return EFI_NOT_FOUND;
    }
    if (!accessible(uv, var)) {
        return EFI_ACCESS_DENIED;
    }
    // data_size is the room the guest offers. Checking it against cap bounds the copy below, which
    // runs only when var->data_size is no larger.
    if (!fits(ACCESS_FIXED + name_size, data_size, m.cap)) {
        return EFI_BAD_BUFFER_SIZE;
    }
    rsp = ACCESS_FIXED + name_size + data_size;
    // Attributes and true size are written even when the data does not fit, so a guest can learn
    // the needed size from the reply and ask again.
    uefi_st32(pa + 32, var->attributes);
    uefi_st64(pa + 16, var->data_size);
    if (data_size < var->data_size) {
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(pa + 36 + name_size, var->data, var->data_size);
    return EFI_SUCCESS;
}

uint64_t get_next_variable_name(UefiVarsDevice *uv, Msg &m, uint64_t &rsp)
{
    if (m.len < NAME_FIXED) {
        return EFI_BAD_BUFFER_SIZE;
    }
    uint8_t *pa = m.base + 16;
    EfiGuid guid;
    memcpy(guid.b, pa, 16);
    uint64_t name_size = uefi_ld64(pa + 16);
    if (name_size > uv->max_storage) {
        return EFI_OUT_OF_RESOURCES;
    }
    if (!fits(NAME_FIXED, name_size, m.len)) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint8_t *name = pa + 24;
    if (!uefi_str_is_valid(name, name_size, true)) {
        return EFI_INVALID_PARAMETER;
    }
    UefiVarsVariable *var;
    // An empty name starts at the head of the list and ignores the guid. Otherwise the guest
    // passes back the guid and name of the previous reply to mark its position.
    if (uefi_strlen(name, name_size) == 0) {
        var = uv->variables.first;
    } else {
        var = uefi_vars_find_variable(uv, &guid, name, name_size);
        if (!var) {
            return EFI_INVALID_PARAMETER;
        }
        var = var->next;
    }
    while (var && !accessible(uv, var)) {
        var = var->next;
    }
    if (!var) {
        return EFI_NOT_FOUND;
    }
    if (!fits(NAME_FIXED, var->name_size, m.cap)) {
        return EFI_BAD_BUFFER_SIZE;
    }
    rsp = NAME_FIXED + var->name_size;
    // The reply overwrites the request's guid and name in place, so it must come after the lookup
    // that reads them.
    memcpy(pa, var->guid.b, 16);
    uefi_st64(pa + 16, var->name_size);
    memcpy(pa + 24, var->name, var->name_size);
    return EFI_SUCCESS;
}

// Builds the new entry nv beside the old one, checks both, and only then removes old and commits
// the total. Until then a failure has to drop nv alone, which is what rollback does. From the
// access checks on, nv being null means that old is to be deleted.
uint64_t set_variable(UefiVarsDevice *uv, Msg &m)
{
    if (m.len < ACCESS_FIXED) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint8_t *pa = m.base + 16;
    EfiGuid guid;
    memcpy(guid.b, pa, 16);
    uint64_t data_size = uefi_ld64(pa + 16), name_size = uefi_ld64(pa + 24);
    uint32_t attributes = uefi_ld32(pa + 32);
    if (name_size > uv->max_storage || data_size > uv->max_storage) {
        return EFI_OUT_OF_RESOURCES;
    }
    if (!fits(ACCESS_FIXED, name_size, m.len) || !fits(ACCESS_FIXED + name_size, data_size, m.len)) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint8_t *name = pa + 36;
    const uint8_t *data = name + name_size;
    if (!uefi_str_is_valid(name, name_size, true)) {
        return EFI_INVALID_PARAMETER;
    }
    UefiVarsVariable *old = uefi_vars_find_variable(uv, &guid, name, name_size);
    UefiVarsVariable *nv = nullptr;
    uint64_t status;

    if (data_size == 0) {
        if (!old) {
            return EFI_SUCCESS;
        }
    } else {
        nv = new_variable(&guid, name, name_size, attributes);
        // nv has no data yet, so uefi_vars_find_variable does not return it while the
        // authentication code runs. It is not counted in used_storage before the commit.
        uefi_vars_list_append(uv, nv);
        if (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
            warn_report("%s: AUTHENTICATED_WRITE_ACCESS", "uefi_vars_mm_set_variable");
            status = EFI_UNSUPPORTED;
            goto rollback;
        } else if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
            status = uefi_vars_check_auth_2(uv, nv, data, data_size);
            if (status != EFI_SUCCESS) {
                goto rollback;
            }
            if (!old) {
                if (nv->data_size == 0) {
                    uefi_vars_del_variable(uv, nv);
                    return EFI_SUCCESS;
                }
            } else {
                bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
                if (uefi_time_compare(&old->time, &nv->time) > 0) {
                    if (!append) {
                        status = EFI_SECURITY_VIOLATION;
                        goto rollback;
                    }
                    // An append may carry an older timestamp, but the stored
                    // one never goes back: older writes stay refused.
                    nv->time = old->time;
                }
                // A stored digest must be matched in size and content, and a digest cannot first
                // appear on a variable that exists without one.
                if (old->digest_size) {
                    if (!nv->digest_size || !old->digest || !nv->digest ||
                        old->digest_size != nv->digest_size ||
                        memcmp(old->digest, nv->digest, old->digest_size) != 0) {
                        status = EFI_SECURITY_VIOLATION;
                        goto rollback;
                    }
                } else if (nv->digest_size) {
                    status = EFI_SECURITY_VIOLATION;
                    goto rollback;
                }
                if (nv->data_size == 0 && append) {
                    // Appending nothing leaves the data as it is.
                    nv->data = (uint8_t *)g_memdup2(old->data, old->data_size);
                    nv->data_size = old->data_size;
                } else if (nv->data_size == 0) {
                    // A replacing write that carries no data is a deletion. Setting nv to null
                    // keeps the later code and rollback away from the freed entry.
                    uefi_vars_del_variable(uv, nv);
                    nv = nullptr;
                }
            }
        } else {
            nv->data = (uint8_t *)g_memdup2(data, data_size);
            nv->data_size = (uint32_t)data_size;
        }
    }

    if (old && !accessible(uv, old)) {
        status = EFI_ACCESS_DENIED;
        goto rollback;
    }
    if (nv) {
        // EFI_VARIABLE_MASK is 0x6F, which leaves out 0x10 and the bits from 0x80 up: attributes
        // 0x87 are refused, 0x27 pass.
        if (attributes & ~(uint32_t)EFI_VARIABLE_MASK & ~(uint32_t)EFI_VARIABLE_APPEND_WRITE) {
            status = EFI_UNSUPPORTED;
            goto rollback;
        }
        if (!accessible(uv, nv)) {
            status = EFI_ACCESS_DENIED;
            goto rollback;
        }
        // A write cannot change attributes. nv's lack the append bit, so an append sent with 0x67
        // matches a stored 0x27.
        if (old && old->attributes != nv->attributes) {
            status = EFI_INVALID_PARAMETER;
            goto rollback;
        }
    }
    {
        // On a deletion the checks look at the entry about to go. The policy check is told whether
        // the variable is being created.
        const UefiVarsVariable *subject = nv ? nv : old;
        status = uefi_vars_policy_check(uv, subject, nv && !old);
        if (status != EFI_SUCCESS) {
            goto rollback;
        }
        status = uefi_vars_check_secure_boot(uv, subject);
        if (status != EFI_SUCCESS) {
            goto rollback;
        }
        // A replacement is charged only for the difference: with 1000 used, an old cost of 107 and
        // a new one of 120, total ends as 1013.
        uint64_t total = uv->used_storage - (old ? uefi_vars_variable_cost(old) : 0);
        if (nv) {
            // An append without an old entry is stored like a plain write. Otherwise the merge
            // must precede the cost below, because it changes nv's data size.
            if ((attributes & EFI_VARIABLE_APPEND_WRITE) && old) {
                if (!uefi_vars_is_sb_any(nv)) {
                    status = EFI_UNSUPPORTED;
                    goto rollback;
                }
                uefi_vars_siglist_merge(old, nv);
            }
            total += uefi_vars_variable_cost(nv);
            if (total > uv->max_storage) {
                status = EFI_OUT_OF_RESOURCES;
                goto rollback;
            }
        }
        // Read before old is deleted, since subject points to old on a deletion.
        bool non_volatile = (subject->attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
        bool is_pk = nv && uefi_vars_is_sb_pk(nv);
        if (old) {
            uefi_vars_del_variable(uv, old);
        }
        uv->used_storage = total;
        if (non_volatile) {
            uefi_vars_json_save(uv);
        }
        if (is_pk) {
            uefi_vars_auth_init(uv);
        }
        return EFI_SUCCESS;
    }

// used_storage has not been changed on the paths that lead here, so unlinking nv is enough to undo
// the call.
rollback:
    if (nv) {
        uefi_vars_del_variable(uv, nv);
    }
    return status;
}

uint64_t query_variable_info(UefiVarsDevice *uv, Msg &m, uint64_t &rsp)
{
    // The payload is three 64-bit values and one 32-bit value. If the request's length is below
    // these 44 bytes, uefi_vars_mm_vars_proto turns the status into EFI_BUFFER_TOO_SMALL.
    rsp = 16 + 28;
    if (m.cap < rsp) {
        return EFI_BAD_BUFFER_SIZE;
    }
    uint8_t *pa = m.base + 16;
    uefi_st64(pa, uv->max_storage);
    uefi_st64(pa + 8, uv->used_storage < uv->max_storage ? uv->max_storage - uv->used_storage : 0);
    uefi_st64(pa + 16, uv->max_storage / 4);
    uefi_st32(pa + 24, 0);
    return EFI_SUCCESS;
}

uint64_t lock_variable(UefiVarsDevice *uv, Msg &m, uint64_t &rsp)
{
    if (m.len < NAME_FIXED) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint8_t *pa = m.base + 16;
    uint64_t name_size = uefi_ld64(pa + 16);
    // The entry stores its total size in 16 bits, so a name may have at most 65535 - 44 = 65491
    // bytes.
    if (!fits(NAME_FIXED, name_size, m.len) || name_size + 44 > 0xFFFF) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const uint8_t *name = pa + 24;
    if (name_size == 0 || !uefi_str_is_valid(name, name_size, false)) {
        return EFI_INVALID_PARAMETER;
    }
    uint32_t size = (uint32_t)(44 + name_size);
    uint8_t *entry = (uint8_t *)g_malloc0(size);
    // Expresses the lock as a variable policy with a 44-byte header. The size limits run from 0 to
    // 0xFFFFFFFF and both attribute masks are 0, so only the lock itself restricts the variable.
    uefi_st32(entry, 0x10000);
    entry[4] = (uint8_t)size;
    entry[5] = (uint8_t)(size >> 8);
    entry[6] = 44;
    entry[7] = 0;
    memcpy(entry + 8, pa, 16);
    uefi_st32(entry + 24, 0);
    uefi_st32(entry + 28, 0xFFFFFFFF);
    uefi_st32(entry + 32, 0);
    uefi_st32(entry + 36, 0);
    entry[40] = 1;  // lock now
    memcpy(entry + 44, name, name_size);
    uefi_vars_add_policy(uv, entry);
    // Policies count toward the budget at their full size, as in uefi_vars_update_storage.
    uv->used_storage += size;
    g_free(entry);
    rsp = NAME_FIXED + name_size;
    return EFI_SUCCESS;
}

uint64_t get_payload_size(UefiVarsDevice *uv, Msg &m, uint64_t &rsp)
{
    rsp = 16 + 8;
    if (m.cap < rsp) {
        return EFI_BAD_BUFFER_SIZE;
    }
    // What remains for a payload after the 24-byte MM header and the 16 bytes of function and
    // status: 65536 gives 65496.
    uefi_st64(m.base + 16, uv->buf_size - 40);
    return EFI_SUCCESS;
}

}  // namespace

uint32_t uefi_vars_mm_vars_proto(UefiVarsDevice *uv)
{
    // Requests and replies share uv->buffer: handlers overwrite the payload in place and report
    // the reply size in rsp. The caller must have made sure that the header's length lies within
    // the buffer.
    Msg m;
    m.base = uv->buffer + UEFI_MM_HEADER_SIZE;
    m.len = uefi_ld64(uv->buffer + 16);
    m.cap = uv->buf_size - UEFI_MM_HEADER_SIZE;
    if (m.len < 16) {
        return UEFI_VARS_STS_ERR_BAD_BUFFER_SIZE;
    }
    uint64_t fn = uefi_ld64(m.base);
    uint64_t rsp = 16;
    uint64_t status;
    bool check_length = true;
    switch (fn) {
    case FN_GET_VARIABLE:
        status = get_variable(uv, m, rsp);
        break;
    case FN_GET_NEXT_VARIABLE_NAME:
        status = get_next_variable_name(uv, m, rsp);
        break;
    case FN_SET_VARIABLE:
        status = set_variable(uv, m);
        break;
    case FN_QUERY_VARIABLE_INFO:
        status = query_variable_info(uv, m, rsp);
        break;
    case FN_READY_TO_BOOT:
        uv->ready_to_boot = true;
        status = EFI_SUCCESS;
        check_length = false;
        break;
    case FN_EXIT_BOOT_SERVICE:
        uv->exit_boot_service = true;
        status = EFI_SUCCESS;
        check_length = false;
        break;
    case FN_LOCK_VARIABLE:
        status = lock_variable(uv, m, rsp);
        break;
    case FN_GET_PAYLOAD_SIZE:
        status = get_payload_size(uv, m, rsp);
        break;
    default:
        status = EFI_UNSUPPORTED;
        break;
    }
    // After an error the reply is only function and status. Resetting rsp keeps the length check
    // below from replacing the real error with EFI_BUFFER_TOO_SMALL.
    if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
        rsp = 16;
    }
    if (check_length && m.len < rsp) {
        status = EFI_BUFFER_TOO_SMALL;
    }
    // The EFI status goes into the message, while the return value only says whether the message
    // could be handled. An unsupported function still returns UEFI_VARS_STS_SUCCESS.
    uefi_st64(m.base + 8, status);
    return UEFI_VARS_STS_SUCCESS;
}
