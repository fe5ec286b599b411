// The host-side UEFI variable service: a small register block through
// which guest firmware hands MM communication buffers to the host, the
// variable store behind it (kept in a JSON file across runs), the
// authenticated-variable and secure-boot rules, and variable policies.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hw/core/sysbus.h"
#include "system/memory.h"

#define TYPE_UEFI_VARS_SYSBUS "uefi-vars-sysbus"
#define TYPE_UEFI_VARS_X64 "uefi-vars-x64"
#define UEFI_VARS_X64_BASE 0xFEF10000ull

// Register offsets.
enum {
    UEFI_VARS_REG_MAGIC = 0x00,
    UEFI_VARS_REG_CMD_STS = 0x02,
    UEFI_VARS_REG_BUFFER_SIZE = 0x04,
    UEFI_VARS_REG_DMA_BUFFER_ADDR_LO = 0x08,
    UEFI_VARS_REG_DMA_BUFFER_ADDR_HI = 0x0C,
    UEFI_VARS_REG_PIO_BUFFER_TRANSFER = 0x10,
    UEFI_VARS_REG_PIO_BUFFER_CRC32C = 0x18,
    UEFI_VARS_REG_FLAGS = 0x1C,
    UEFI_VARS_REGS_SIZE = 0x20,
};

// The UEFI_VARS_STS values tell how the device handled a command; results of variable calls are
// EFI codes inside the message.
enum {
    UEFI_VARS_MAGIC_VALUE = 0xEF1,
    UEFI_VARS_CMD_RESET = 1,
    UEFI_VARS_CMD_DMA_MM = 2,
    UEFI_VARS_CMD_PIO_MM = 3,
    UEFI_VARS_CMD_PIO_ZERO_OFFSET = 4,
    UEFI_VARS_STS_SUCCESS = 0x00,
    UEFI_VARS_STS_ERR_NOT_SUPPORTED = 0x11,
    UEFI_VARS_STS_ERR_BAD_BUFFER_SIZE = 0x12,
    UEFI_VARS_FLAG_USE_PIO = 1,
    UEFI_VARS_MAX_BUFFER_SIZE = 65536,
    // A 16-byte GUID followed by the 64-bit message length, which uefi_vars_mm_vars_proto reads at
    // offset 16.
    UEFI_MM_HEADER_SIZE = 24,
};

// EFI status codes.
#define EFI_SUCCESS 0ull
// Marks a code as an error, so EFI_NOT_FOUND is 0x800000000000000E. A status must be kept in 64
// bits, as a uint32_t would lose this bit.
#define EFI_ERROR_BIT 0x8000000000000000ull
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_ALREADY_STARTED (EFI_ERROR_BIT | 20)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

// Variable attributes.
enum {
    EFI_VARIABLE_NON_VOLATILE = 0x01,
    EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02,
    EFI_VARIABLE_RUNTIME_ACCESS = 0x04,
    EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08,
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10,
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20,
    // A property of one write, not of the variable: new_variable strips it before storing.
    EFI_VARIABLE_APPEND_WRITE = 0x40,
    // Combines the bits above except 0x10, so EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS is outside
    // the accepted set.
    EFI_VARIABLE_MASK = 0x6F,
};

// A GUID in UEFI byte order (first three fields little-endian).
typedef struct EfiGuid {
    uint8_t b[16];
} EfiGuid;

// The UEFI time layout, unpacked.
typedef struct EfiTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    uint32_t nanosecond;
    int16_t timezone;
    uint8_t daylight;
} EfiTime;

typedef struct UefiVarsVariable UefiVarsVariable;
// An entry owns name, data and digest, and uefi_vars_del_variable frees them with it. A pointer to
// an entry is valid until that variable is deleted or replaced.
struct UefiVarsVariable {
    EfiGuid guid;
    uint8_t *name;  // name_size bytes of UTF-16LE, NUL-terminated
    uint32_t name_size;
    uint32_t attributes;
    // Null with data_size 0 while an entry is being built; lookups skip it in that state.
    uint8_t *data;
    uint32_t data_size;
    // Used to order authenticated writes; plain writes through set_variable leave it zero.
    EfiTime time;
    uint8_t *digest;
    uint32_t digest_size;
    UefiVarsVariable *next;  // list link: {next, prev} as the saved-state list expects
    // Address of the pointer that refers to this entry: the list's first or the previous entry's
    // next.
    UefiVarsVariable **prev;
};

typedef struct UefiVarsPolicy UefiVarsPolicy;
// entry is the one buffer; name lies inside it and must not be freed or outlive it. name_size and
// hashmarks follow from its bytes and must be recomputed if those change.
struct UefiVarsPolicy {
    uint8_t *entry;
    uint32_t entry_size;
    const uint8_t *name;  // into entry
    uint32_t name_size;
    uint32_t hashmarks;
    UefiVarsPolicy *next;
    UefiVarsPolicy **prev;
};

// Ordered lists with the {first, address of last next} head layout.
typedef struct UefiVarsVarList {
    UefiVarsVariable *first;
    // Must be &first while the list is empty. The head then points into itself, so it cannot be
    // copied or moved as plain bytes.
    UefiVarsVariable **last;
} UefiVarsVarList;

typedef struct UefiVarsPolicyList {
    UefiVarsPolicy *first;
    UefiVarsPolicy **last;
} UefiVarsPolicyList;

typedef struct UefiVarsDevice {
    MemoryRegion mr;
    uint16_t sts;
    uint32_t buf_size;
    uint32_t buf_addr_lo;
    uint32_t buf_addr_hi;
    uint8_t *buffer;  // buf_size bytes, or none
    UefiVarsVarList variables;
    UefiVarsPolicyList var_policies;
    uint32_t pio_xfer_offset;
    uint8_t *pio_xfer_buffer;  // at least buf_size bytes, or none when buf_size is 0
    // exit_boot_service switches variable access from the boot-service to the runtime attribute
    // bit. It and ready_to_boot are set by guest messages, and all four flags are part of the
    // saved state.
    bool end_of_dxe, ready_to_boot, exit_boot_service, policy_locked;
    // Limit for used_storage, and also for the name and data sizes that a get or set request may
    // state.
    uint64_t max_storage;
    // Meant to equal the sum of all variable costs and policy entry sizes. Code that adds or
    // removes entries must adjust it or call uefi_vars_update_storage afterwards.
    uint64_t used_storage;
    char *jsonfile;
    int jsonfd;
    bool force_secure_boot, disable_custom_mode, use_pio;
    char *pcapfile;
    FILE *pcapfp;
} UefiVarsDevice;

typedef struct UefiVarsSysBus {
    // Must stay the first member, as QOM casts between an object and its parent type by address.
    SysBusDevice parent_obj;
    UefiVarsDevice state;
} UefiVarsSysBus;

// GUIDs of the protocols and of the secure-boot namespaces.
extern const EfiGuid EfiSmmVariableProtocolGuid;
extern const EfiGuid VarCheckPolicyLibMmiHandlerGuid;
extern const EfiGuid EfiEndOfDxeEventGroupGuid;
extern const EfiGuid EfiEventReadyToBootGuid;
extern const EfiGuid EfiEventExitBootServicesGuid;
extern const EfiGuid EfiGlobalVariable;
extern const EfiGuid EfiImageSecurityDatabase;
extern const EfiGuid EfiSecureBootEnableDisable;
extern const EfiGuid EfiCustomModeEnable;
extern const EfiGuid EfiCertTypePkcs7Guid;
extern const EfiGuid EfiCertSha256Guid;
extern const EfiGuid EfiCertSha384Guid;
extern const EfiGuid EfiCertSha512Guid;
extern const EfiGuid EfiCertRsa2048Guid;
extern const EfiGuid EfiCertX509Guid;

bool uefi_guid_equal(const EfiGuid *a, const EfiGuid *b);
void uefi_guid_to_str(const EfiGuid *g, char out[37]);

// Device (uefi-vars-device.cpp).
void uefi_vars_init(Object *owner, UefiVarsDevice *uv);
bool uefi_vars_realize(UefiVarsDevice *uv, Error **errp);
void uefi_vars_hard_reset(UefiVarsDevice *uv);
void uefi_vars_json_save(UefiVarsDevice *uv);
bool uefi_vars_json_load(UefiVarsDevice *uv, Error **errp);
void uefi_vars_finalize(UefiVarsDevice *uv);
extern const struct SavedStateDescription vmstate_uefi_vars;

// Store and MM variable protocol (uefi-vars-store.cpp).
bool uefi_str_is_valid(const uint8_t *name, uint64_t size, bool must_be_null_terminated);
uint64_t uefi_strlen(const uint8_t *name, uint64_t size);
bool uefi_str_equal_ex(const uint8_t *a, uint64_t asize, const uint8_t *b, uint64_t bsize, bool wildcards);
bool uefi_str_equal(const uint8_t *a, uint64_t asize, const uint8_t *b, uint64_t bsize);
char *uefi_ucs2_to_ascii(const uint8_t *name, uint64_t size);
int uefi_time_compare(const EfiTime *a, const EfiTime *b);
UefiVarsVariable *uefi_vars_find_variable(UefiVarsDevice *uv, const EfiGuid *guid, const uint8_t *name,
                                          uint64_t name_size);
void uefi_vars_set_variable(UefiVarsDevice *uv, const EfiGuid *guid, const uint8_t *name, uint64_t name_size,
                            uint32_t attributes, const void *data, uint64_t data_size);
void uefi_vars_list_append(UefiVarsDevice *uv, UefiVarsVariable *var);
void uefi_vars_del_variable(UefiVarsDevice *uv, UefiVarsVariable *var);
void uefi_vars_clear_volatile(UefiVarsDevice *uv);
void uefi_vars_clear_all(UefiVarsDevice *uv);
void uefi_vars_update_storage(UefiVarsDevice *uv);
uint64_t uefi_vars_variable_cost(const UefiVarsVariable *var);
uint32_t uefi_vars_mm_vars_proto(UefiVarsDevice *uv);

// Authenticated variables and secure boot (uefi-vars-auth.cpp).
bool uefi_vars_is_sb_pk(const UefiVarsVariable *var);
bool uefi_vars_is_sb_db(const UefiVarsVariable *var);
bool uefi_vars_is_sb_any(const UefiVarsVariable *var);
// After EFI_SUCCESS set_variable reads var's data, time and digest without having set them, so
// this call has to fill them in. data is the request's whole payload, not the bare value.
uint64_t uefi_vars_check_auth_2(UefiVarsDevice *uv, UefiVarsVariable *var, const uint8_t *data,
                                uint64_t data_size);
uint64_t uefi_vars_check_secure_boot(UefiVarsDevice *uv, const UefiVarsVariable *var);
void uefi_vars_auth_init(UefiVarsDevice *uv);
// Replaces var's data by the merge of old's and var's signature lists.
void uefi_vars_siglist_merge(const UefiVarsVariable *old, UefiVarsVariable *var);

// Policies (uefi-vars-policy.cpp).
uint32_t uefi_vars_mm_check_policy_proto(UefiVarsDevice *uv);
// Takes no length, so the size must come from the entry's own header, which has to be complete.
UefiVarsPolicy *uefi_vars_add_policy(UefiVarsDevice *uv, const uint8_t *entry);
bool uefi_vars_policy_entry_valid(const uint8_t *entry, uint64_t avail);
// For a deletion set_variable passes the stored entry as var, with is_newly_created false.
uint64_t uefi_vars_policy_check(UefiVarsDevice *uv, const UefiVarsVariable *var, bool is_newly_created);
void uefi_vars_policies_clear(UefiVarsDevice *uv);

// Little-endian helpers over byte buffers.
static inline uint16_t uefi_ld16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t uefi_ld32(const uint8_t *p)
{
    // Each byte is widened before the shift, since p[3] << 24 as an int would turn negative from
    // 0x80 on. Going byte by byte works at odd addresses and on hosts of either byte order: 33 D5
    // 32 ED gives 0xED32D533.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t uefi_ld64(const uint8_t *p) { return uefi_ld32(p) | (uint64_t)uefi_ld32(p + 4) << 32; }
static inline void uefi_st32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void uefi_st64(uint8_t *p, uint64_t v)
{
    // Writes the low byte first, so uefi_ld64 reads the same value back on any host.
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
