// The UEFI variable service device: registers, DMA and PIO transfer of MM
// communication buffers, dispatch on the header GUID, hard reset, the JSON
// store, the packet capture, and the "uefi-vars-sysbus" / "uefi-vars-x64"
// types.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "hw/core/ydev-properties.h"
#include "hw/uefi/hardware-info.h"
#include "hw/uefi/uefi-vars.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/crc32c.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "util/uuid.h"
#include "yapi/yapi-types-uefi.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

enum { PCAP_RESET = 1, PCAP_REQUEST = 2, PCAP_REPLY = 3 };

void pcap_record(UefiVarsDevice *uv, uint32_t kind, const uint8_t *data, size_t len)
{
    if (!uv->pcapfp) {
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t full = (uint64_t)len + 4;
    uint64_t caplen = full < 65536 ? full : 65536;
    uint8_t hdr[20];
    uefi_st32(hdr, (uint32_t)tv.tv_sec);
    uefi_st32(hdr + 4, (uint32_t)tv.tv_usec);
    uefi_st32(hdr + 8, (uint32_t)caplen);
    uefi_st32(hdr + 12, (uint32_t)full);
    uefi_st32(hdr + 16, kind);
    fwrite(hdr, 1, sizeof(hdr), uv->pcapfp);
    if (caplen > 4) {
        fwrite(data, 1, caplen - 4, uv->pcapfp);
    }
    fflush(uv->pcapfp);
}

void free_buffers(UefiVarsDevice *uv)
{
    g_free(uv->buffer);
    uv->buffer = nullptr;
}

uint32_t process_request(UefiVarsDevice *uv, bool dma)
{
    if (!uv->buffer || uv->buf_size < UEFI_MM_HEADER_SIZE) {
        return UEFI_VARS_STS_ERR_BAD_BUFFER_SIZE;
    }
    hwaddr addr = (uint64_t)uv->buf_addr_hi << 32 | uv->buf_addr_lo;
    if (dma) {
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, uv->buffer, UEFI_MM_HEADER_SIZE);
    } else {
        memcpy(uv->buffer, uv->pio_xfer_buffer, UEFI_MM_HEADER_SIZE);
    }
    uint64_t len = uefi_ld64(uv->buffer + 16);
    if (len > uv->buf_size - UEFI_MM_HEADER_SIZE) {
        return UEFI_VARS_STS_ERR_BAD_BUFFER_SIZE;
    }
    if (dma) {
        address_space_read(&address_space_memory, addr + UEFI_MM_HEADER_SIZE, MEMTXATTRS_UNSPECIFIED,
                           uv->buffer + UEFI_MM_HEADER_SIZE, len);
    } else {
        memcpy(uv->buffer + UEFI_MM_HEADER_SIZE, uv->pio_xfer_buffer + UEFI_MM_HEADER_SIZE, len);
    }
    memset(uv->buffer + UEFI_MM_HEADER_SIZE + len, 0, uv->buf_size - UEFI_MM_HEADER_SIZE - len);
    pcap_record(uv, PCAP_REQUEST, uv->buffer, UEFI_MM_HEADER_SIZE + len);

    EfiGuid guid;
    memcpy(guid.b, uv->buffer, 16);
    uint32_t sts;
    if (uefi_guid_equal(&guid, &EfiSmmVariableProtocolGuid)) {
        sts = uefi_vars_mm_vars_proto(uv);
    } else if (uefi_guid_equal(&guid, &VarCheckPolicyLibMmiHandlerGuid)) {
        sts = uefi_vars_mm_check_policy_proto(uv);
    } else if (uefi_guid_equal(&guid, &EfiEndOfDxeEventGroupGuid)) {
        uv->end_of_dxe = true;
        sts = UEFI_VARS_STS_SUCCESS;
    } else if (uefi_guid_equal(&guid, &EfiEventReadyToBootGuid)) {
        uv->ready_to_boot = true;
        sts = UEFI_VARS_STS_SUCCESS;
    } else if (uefi_guid_equal(&guid, &EfiEventExitBootServicesGuid)) {
        uv->exit_boot_service = true;
        sts = UEFI_VARS_STS_SUCCESS;
    } else {
        sts = UEFI_VARS_STS_ERR_NOT_SUPPORTED;
    }

    // The handlers leave the header as it was; the length is checked again
    // all the same so that the write-back stays inside the buffer.
    len = uefi_ld64(uv->buffer + 16);
    if (len > uv->buf_size - UEFI_MM_HEADER_SIZE) {
        len = uv->buf_size - UEFI_MM_HEADER_SIZE;
    }
    pcap_record(uv, PCAP_REPLY, uv->buffer, UEFI_MM_HEADER_SIZE + len);
    if (dma) {
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, uv->buffer,
                            UEFI_MM_HEADER_SIZE + len);
    } else {
        memcpy(uv->pio_xfer_buffer, uv->buffer, UEFI_MM_HEADER_SIZE + len);
    }
    return sts;
}

uint16_t run_command(UefiVarsDevice *uv, uint16_t cmd)
{
    switch (cmd) {
    case UEFI_VARS_CMD_RESET:
        free_buffers(uv);
        uv->buf_size = 0;
        uv->buf_addr_lo = 0;
        uv->buf_addr_hi = 0;
        return UEFI_VARS_STS_SUCCESS;
    case UEFI_VARS_CMD_DMA_MM:
        return (uint16_t)process_request(uv, true);
    case UEFI_VARS_CMD_PIO_MM:
        return (uint16_t)process_request(uv, false);
    case UEFI_VARS_CMD_PIO_ZERO_OFFSET:
        uv->pio_xfer_offset = 0;
        return UEFI_VARS_STS_SUCCESS;
    default:
        return UEFI_VARS_STS_ERR_NOT_SUPPORTED;
    }
}

uint64_t uefi_vars_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *uv = (UefiVarsDevice *)opaque;
    switch (addr) {
    case UEFI_VARS_REG_MAGIC:
        return UEFI_VARS_MAGIC_VALUE;
    case UEFI_VARS_REG_CMD_STS:
        return uv->sts;
    case UEFI_VARS_REG_BUFFER_SIZE:
        return uv->buf_size;
    case UEFI_VARS_REG_DMA_BUFFER_ADDR_LO:
        return uv->buf_addr_lo;
    case UEFI_VARS_REG_DMA_BUFFER_ADDR_HI:
        return uv->buf_addr_hi;
    case UEFI_VARS_REG_PIO_BUFFER_TRANSFER: {
        if (!uv->pio_xfer_buffer || (uint64_t)uv->pio_xfer_offset + size > uv->buf_size) {
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < size; i++) {
            v |= (uint64_t)uv->pio_xfer_buffer[uv->pio_xfer_offset + i] << (8 * i);
        }
        uv->pio_xfer_offset += size;
        return v;
    }
    case UEFI_VARS_REG_PIO_BUFFER_CRC32C:
        if (!uv->pio_xfer_buffer || uv->pio_xfer_offset > uv->buf_size) {
            return 0;
        }
        return crc32c(0xFFFFFFFF, uv->pio_xfer_buffer, uv->pio_xfer_offset);
    case UEFI_VARS_REG_FLAGS:
        return uv->use_pio ? UEFI_VARS_FLAG_USE_PIO : 0;
    default:
        return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    }
}

void uefi_vars_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *uv = (UefiVarsDevice *)opaque;
    switch (addr) {
    case UEFI_VARS_REG_CMD_STS:
        uv->sts = run_command(uv, (uint16_t)val);
        break;
    case UEFI_VARS_REG_BUFFER_SIZE:
        uv->buf_size = val > UEFI_VARS_MAX_BUFFER_SIZE ? (uint32_t)UEFI_VARS_MAX_BUFFER_SIZE : (uint32_t)val;
        free_buffers(uv);
        g_free(uv->pio_xfer_buffer);
        uv->buffer = (uint8_t *)g_malloc0(uv->buf_size ? uv->buf_size : 1);
        uv->pio_xfer_buffer = (uint8_t *)g_malloc0(uv->buf_size ? uv->buf_size : 1);
        break;
    case UEFI_VARS_REG_DMA_BUFFER_ADDR_LO:
        uv->buf_addr_lo = (uint32_t)val;
        break;
    case UEFI_VARS_REG_DMA_BUFFER_ADDR_HI:
        uv->buf_addr_hi = (uint32_t)val;
        break;
    case UEFI_VARS_REG_PIO_BUFFER_TRANSFER:
        if (!uv->pio_xfer_buffer || (uint64_t)uv->pio_xfer_offset + size > uv->buf_size) {
            break;
        }
        for (unsigned i = 0; i < size; i++) {
            uv->pio_xfer_buffer[uv->pio_xfer_offset + i] = (uint8_t)(val >> (8 * i));
        }
        uv->pio_xfer_offset += size;
        break;
    default:
        break;
    }
}

const MemoryRegionAccessOps uefi_vars_ops = {
    .read = uefi_vars_read,
    .write = uefi_vars_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8},
    .impl = {.min_size = 2, .max_size = 4},
};

// ---------------------------------------------------------------------------
// JSON store

char *hex_encode(const uint8_t *p, size_t n)
{
    char *s = (char *)g_malloc(2 * n + 1);
    for (size_t i = 0; i < n; i++) {
        snprintf(s + 2 * i, 3, "%02x", p[i]);
    }
    s[2 * n] = 0;
    return s;
}

uint8_t hex_nibble(char c)
{
    if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
    return 0;
}

// Decodes two digits per byte; a trailing odd digit is ignored.
uint8_t *hex_decode(const char *s, uint32_t *len)
{
    size_t n = strlen(s) / 2;
    uint8_t *p = (uint8_t *)g_malloc(n ? n : 1);
    for (size_t i = 0; i < n; i++) {
        p[i] = (uint8_t)(hex_nibble(s[2 * i]) << 4 | hex_nibble(s[2 * i + 1]));
    }
    *len = (uint32_t)n;
    return p;
}

void time_to_bytes(const EfiTime *t, uint8_t b[16])
{
    memset(b, 0, 16);
    b[0] = (uint8_t)t->year;
    b[1] = (uint8_t)(t->year >> 8);
    b[2] = t->month;
    b[3] = t->day;
    b[4] = t->hour;
    b[5] = t->minute;
    b[6] = t->second;
    uefi_st32(b + 8, t->nanosecond);
    b[12] = (uint8_t)t->timezone;
    b[13] = (uint8_t)((uint16_t)t->timezone >> 8);
    b[14] = t->daylight;
}

void time_from_bytes(EfiTime *t, const uint8_t b[16])
{
    t->year = uefi_ld16(b);
    t->month = b[2];
    t->day = b[3];
    t->hour = b[4];
    t->minute = b[5];
    t->second = b[6];
    t->nanosecond = uefi_ld32(b + 8);
    t->timezone = (int16_t)uefi_ld16(b + 12);
    t->daylight = b[14];
}

}  // namespace

void uefi_vars_json_save(UefiVarsDevice *uv)
{
    if (uv->jsonfd < 0) {
        return;
    }
    auto *store = (UefiVarStore *)g_malloc0(sizeof(UefiVarStore));
    store->version = 2;
    UefiVariableList **tail = &store->variables;
    for (UefiVarsVariable *v = uv->variables.first; v; v = v->next) {
        if (!(v->attributes & EFI_VARIABLE_NON_VOLATILE)) {
            continue;
        }
        auto *e = (UefiVariable *)g_malloc0(sizeof(UefiVariable));
        e->guid = (char *)g_malloc(37);
        uefi_guid_to_str(&v->guid, e->guid);
        e->name = uefi_ucs2_to_ascii(v->name, v->name_size);
        e->attr = v->attributes;
        e->data = hex_encode(v->data, v->data_size);
        if (v->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
            uint8_t t[16];
            time_to_bytes(&v->time, t);
            e->time = hex_encode(t, 16);
            if (v->digest_size) {
                e->digest = hex_encode(v->digest, v->digest_size);
            }
        }
        auto *node = (UefiVariableList *)g_malloc0(sizeof(UefiVariableList));
        node->value = e;
        *tail = node;
        tail = &node->next;
    }
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    if (visit_type_UefiVarStore(v, nullptr, &store, &error_abort)) {
        visit_complete(v, &obj);
    }
    visit_free(v);
    yapi_free_UefiVarStore(store);
    GString *text = yobject_to_json_pretty(obj, true);
    yobject_unref(obj);

    // Written over the old text, then cut to the new length: truncating
    // first would free the file's blocks and allocate them again on every
    // save, and the sync would then commit that allocation too.
    if (lseek(uv->jsonfd, 0, SEEK_SET) < 0) {
        warn_report("%s: lseek error", "uefi_vars_json_save");
    } else if (yavo_write_full(uv->jsonfd, text->str, text->len) != (ssize_t)text->len) {
        warn_report("%s: write error", "uefi_vars_json_save");
    } else if (ftruncate(uv->jsonfd, (off_t)text->len) < 0) {
        warn_report("%s: ftruncate error", "uefi_vars_json_save");
    } else {
        yavo_fdatasync(uv->jsonfd);
    }
    g_string_free(text, TRUE);
}

bool uefi_vars_json_load(UefiVarsDevice *uv, Error **errp)
{
    if (uv->jsonfd < 0) {
        return true;
    }
    off_t size = lseek(uv->jsonfd, 0, SEEK_END);
    if (size < 0) {
        warn_report("%s: lseek error", "uefi_vars_json_load");
        return true;
    }
    if (size == 0) {
        return true;
    }
    char *text = (char *)g_malloc((size_t)size + 1);
    ssize_t got = pread(uv->jsonfd, text, (size_t)size, 0);
    if (got != size) {
        warn_report("%s: read error", "uefi_vars_json_load");
        g_free(text);
        return true;
    }
    text[size] = 0;
    YObject *obj = yobject_from_json(text, errp);
    g_free(text);
    if (!obj) {
        return false;
    }
    UefiVarStore *store = nullptr;
    Visitor *v = yobject_input_visitor_new(obj);
    bool ok = visit_type_UefiVarStore(v, nullptr, &store, errp);
    visit_free(v);
    yobject_unref(obj);
    if (!ok) {
        return false;
    }
    for (UefiVariableList *l = store->variables; l; l = l->next) {
        UefiVariable *e = l->value;
        YavoUUID uuid;
        if (yavo_uuid_parse(e->guid, &uuid) < 0) {
            // An entry must not silently take another entry's namespace.
            error_setg(errp, "invalid GUID '%s' of the variable '%s' in the JSON store", e->guid, e->name);
            ok = false;
            break;
        }
        YavoUUID le = yavo_uuid_bswap(uuid);
        auto *var = (UefiVarsVariable *)g_malloc0(sizeof(UefiVarsVariable));
        memcpy(var->guid.b, le.data, 16);
        var->attributes = (uint32_t)e->attr;
        size_t n = strlen(e->name);
        var->name_size = (uint32_t)(2 * (n + 1));
        var->name = (uint8_t *)g_malloc0(var->name_size);
        for (size_t i = 0; i < n; i++) {
            var->name[2 * i] = (uint8_t)e->name[i];
        }
        var->data = hex_decode(e->data, &var->data_size);
        if (e->time && strlen(e->time) == 32) {
            uint32_t tl;
            uint8_t *t = hex_decode(e->time, &tl);
            time_from_bytes(&var->time, t);
            g_free(t);
        }
        if (e->digest) {
            var->digest = hex_decode(e->digest, &var->digest_size);
        }
        uefi_vars_list_append(uv, var);
    }
    yapi_free_UefiVarStore(store);
    if (!ok) {
        return false;
    }
    uefi_vars_update_storage(uv);
    if (uv->used_storage > uv->max_storage) {
        error_setg(errp, "out of variable memory (%lld > %lld)", (long long)uv->used_storage,
                   (long long)uv->max_storage);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Life cycle

void uefi_vars_init(Object *owner, UefiVarsDevice *uv)
{
    uv->variables.first = nullptr;
    uv->variables.last = &uv->variables.first;
    uv->var_policies.first = nullptr;
    uv->var_policies.last = &uv->var_policies.first;
    uv->jsonfd = -1;
    memory_region_init_io(&uv->mr, owner, &uefi_vars_ops, uv, "uefi-vars", UEFI_VARS_REGS_SIZE);
}

bool uefi_vars_realize(UefiVarsDevice *uv, Error **errp)
{
    if (uv->jsonfile) {
        // Owner-only: the store may hold keys and secrets.
        int fd = open(uv->jsonfile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_setg_errno(errp, errno, "Could not open '%s'", uv->jsonfile);
            return false;
        }
        uv->jsonfd = fd;
    }
    if (!uefi_vars_json_load(uv, errp)) {
        return false;
    }
    if (uv->pcapfile) {
        int fd = open(uv->pcapfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_setg_errno(errp, errno, "Could not open '%s'", uv->pcapfile);
            return false;
        }
        uv->pcapfp = fdopen(fd, "wb");
        assert(uv->pcapfp);
        uint8_t hdr[24] = {};
        uefi_st32(hdr, 0xA1B2C3D4);
        hdr[4] = 2;
        hdr[6] = 4;
        uefi_st32(hdr + 16, 65536);
        uefi_st32(hdr + 20, 302);
        fwrite(hdr, 1, sizeof(hdr), uv->pcapfp);
        fflush(uv->pcapfp);
    }
    return true;
}

void uefi_vars_hard_reset(UefiVarsDevice *uv)
{
    free_buffers(uv);
    uv->buf_size = 0;
    uv->buf_addr_lo = 0;
    uv->buf_addr_hi = 0;
    uv->end_of_dxe = uv->ready_to_boot = uv->exit_boot_service = uv->policy_locked = false;
    uefi_vars_clear_volatile(uv);
    uefi_vars_policies_clear(uv);
    uefi_vars_auth_init(uv);
    pcap_record(uv, PCAP_RESET, nullptr, 0);
}

void uefi_vars_finalize(UefiVarsDevice *uv)
{
    uefi_vars_policies_clear(uv);
    uefi_vars_clear_all(uv);
    free_buffers(uv);
    g_free(uv->pio_xfer_buffer);
    uv->pio_xfer_buffer = nullptr;
    if (uv->jsonfd >= 0) {
        close(uv->jsonfd);
        uv->jsonfd = -1;
    }
    if (uv->pcapfp) {
        fclose(uv->pcapfp);
        uv->pcapfp = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Types

namespace {

UefiVarsSysBus *UEFI_VARS_SYSBUS(void *obj)
{
    return OBJECT_CHECK(UefiVarsSysBus, obj, TYPE_UEFI_VARS_SYSBUS);
}

void sysbus_instance_init(Object *obj)
{
    UefiVarsSysBus *s = UEFI_VARS_SYSBUS(obj);
    uefi_vars_init(obj, &s->state);
}

void sysbus_instance_finalize(Object *obj)
{
    uefi_vars_finalize(&UEFI_VARS_SYSBUS(obj)->state);
}

void sysbus_realize(DeviceState *dev, Error **errp)
{
    UefiVarsSysBus *s = UEFI_VARS_SYSBUS(dev);
    if (!uefi_vars_realize(&s->state, errp)) {
        return;
    }
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &s->state.mr);
}

void x64_realize(DeviceState *dev, Error **errp)
{
    UefiVarsSysBus *s = UEFI_VARS_SYSBUS(dev);
    if (!uefi_vars_realize(&s->state, errp)) {
        return;
    }
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &s->state.mr);
    uint8_t addr[8];
    uefi_st64(addr, UEFI_VARS_X64_BASE);
    hardware_info_register(HARDWARE_INFO_SIMPLE_DEVICE, addr, sizeof(addr));
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, UEFI_VARS_X64_BASE);
}

void sysbus_reset(DeviceState *dev)
{
    uefi_vars_hard_reset(&UEFI_VARS_SYSBUS(dev)->state);
}

const DeviceProperty uefi_vars_properties[] = {
    DEFINE_PROP_SIZE("size", UefiVarsSysBus, state.max_storage, 256 * 1024),
    DEFINE_PROP_STRING("jsonfile", UefiVarsSysBus, state.jsonfile),
    DEFINE_PROP_STRING("pcapfile", UefiVarsSysBus, state.pcapfile),
    DEFINE_PROP_BOOL("force-secure-boot", UefiVarsSysBus, state.force_secure_boot, false),
    DEFINE_PROP_BOOL("disable-custom-mode", UefiVarsSysBus, state.disable_custom_mode, false),
    DEFINE_PROP_BOOL("use-pio", UefiVarsSysBus, state.use_pio, false),
};

const SavedStateField sysbus_fields[] = {
    {"state", offsetof(UefiVarsSysBus, state), sizeof(UefiVarsDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_uefi_vars, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_uefi_vars_sysbus = {
    .name = "uefi-vars-sysbus",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = sysbus_fields,
};

void sysbus_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sysbus_realize;
    dc->user_creatable = true;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->vmsd = &vmstate_uefi_vars_sysbus;
    device_class_set_legacy_reset(dc, sysbus_reset);
    device_class_set_props(dc, uefi_vars_properties);
}

void x64_class_init(ObjectClass *klass, void *)
{
    DEVICE_CLASS(klass)->realize = x64_realize;
}

const TypeDescriptor uefi_vars_types[] = {
    {
        .name = TYPE_UEFI_VARS_SYSBUS,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(UefiVarsSysBus),
        .instance_init = sysbus_instance_init,
        .instance_finalize = sysbus_instance_finalize,
        .class_init = sysbus_class_init,
    },
    {
        .name = TYPE_UEFI_VARS_X64,
        .parent = TYPE_UEFI_VARS_SYSBUS,
        .class_init = x64_class_init,
    },
};

void uefi_vars_register_types(void)
{
    type_register_static_array(uefi_vars_types, sizeof(uefi_vars_types) / sizeof(uefi_vars_types[0]));
}

}  // namespace

type_init(uefi_vars_register_types)
