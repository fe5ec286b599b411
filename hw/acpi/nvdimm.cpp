// The NFIT and the NVDIMM SSDT.
#include "hw/acpi/nvdimm.h"

#include <stdarg.h>

#include <utility>

#include "hw/acpi/acpi.h"
#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/bios-linker-loader.h"
#include "hw/core/machine.h"
#include "hw/core/ydev.h"
#include "hw/mem/nvdimm.h"
#include "hw/nvram/fw_cfg.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Persistent memory: 66F0D379-B4F3-4074-AC43-0D3318B78CDB in GUID byte order.
const uint8_t kPmemRangeGuid[16] = {0x79, 0xD3, 0xF0, 0x66, 0xF3, 0xB4, 0x74, 0x40,
                                    0xAC, 0x43, 0x0D, 0x33, 0x18, 0xB7, 0x8C, 0xDB};

// Collects realized devices only, because build_fit_for reads properties such as slot and addr
// that a device still being plugged may not have settled. Returning 0 keeps the walk going over
// the whole tree. The array borrows the object pointers.
int collect_nvdimms(Object *obj, void *opaque)
{
    if (object_dynamic_cast(obj, "nvdimm") && DEVICE(obj)->realized) {
        g_ptr_array_add((GPtrArray *)opaque, obj);
    }
    return 0;
}

void build_fit_for(GArray *fit, Object *dev)
{
    // A failed property read aborts the process through error_abort, so OBJ must really be an
    // NVDIMM.
    const uint64_t slot = object_property_get_uint(dev, "slot", &error_abort);
    const uint64_t addr = object_property_get_uint(dev, "addr", &error_abort);
    const uint64_t size = object_property_get_uint(dev, "size", &error_abort);
    const uint64_t node = object_property_get_uint(dev, "node", &error_abort);
    const bool unarmed = object_property_get_bool(dev, "unarmed", &error_abort);
    // Each slot owns two consecutive structure indexes: slot 0 gets 2 and 3, slot 1 gets 4 and 5.
    // They never collide between slots and never become 0. The map structure below refers to the
    // other two through them.
    const uint16_t spa_index = (uint16_t)(2 * slot + 2);
    const uint16_t dcr_index = (uint16_t)(2 * slot + 3);

    // System physical address range.
    build_append_int_noprefix(fit, 0, 2);
    // The length field counts the whole structure, its type and length included:
    // 2+2+2+2+4+4+16+8+8+8 = 56. Adding or resizing a field means changing this number too, or a
    // parser loses its place in everything that follows.
    build_append_int_noprefix(fit, 56, 2);
    build_append_int_noprefix(fit, spa_index, 2);
    build_append_int_noprefix(fit, 0x3, 2);
    build_append_int_noprefix(fit, 0, 4);
    build_append_int_noprefix(fit, node, 4);
    g_array_append_vals(fit, kPmemRangeGuid, sizeof(kPmemRangeGuid));
    build_append_int_noprefix(fit, addr, 8);
    build_append_int_noprefix(fit, size, 8);
    build_append_int_noprefix(fit, 0x8008, 8);

    // Memory device to address range map.
    build_append_int_noprefix(fit, 1, 2);
    build_append_int_noprefix(fit, 48, 2);
    // The device handle is slot + 1. The same value must appear in `_ADR`, in the handle
    // build_slot_methods passes and in find_nvdimm_by_handle, or the guest ties labels to the
    // wrong device. It starts at 1 because nvdimm_dsm_call takes handle 0 for the root device.
    build_append_int_noprefix(fit, slot + 1, 4);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, spa_index, 2);
    build_append_int_noprefix(fit, dcr_index, 2);
    build_append_int_noprefix(fit, size, 8);
    build_append_int_noprefix(fit, 0, 8);
    build_append_int_noprefix(fit, 0, 8);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 1, 2);
    // Bit 3 of the flags tells the guest that the device is not armed, so it should not count on
    // writes being persistent.
    build_append_int_noprefix(fit, unarmed ? 0x8 : 0, 2);
    build_append_int_noprefix(fit, 0, 2);

    // Control region.
    build_append_int_noprefix(fit, 4, 2);
    build_append_int_noprefix(fit, 80, 2);
    build_append_int_noprefix(fit, dcr_index, 2);
    build_append_int_noprefix(fit, 0x8086, 2);
    build_append_int_noprefix(fit, 0x0001, 2);
    build_append_int_noprefix(fit, 0x0001, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 6);
    // The serial number differs per slot, so two devices in one machine can be told apart: slot 2
    // gives 0x123458.
    build_append_int_noprefix(fit, 0x123456 + slot, 4);
    build_append_int_noprefix(fit, 0x0301, 2);
    // These 2 + 8 * 5 = 42 zero bytes bring the structure from 30 to 72 bytes, and the two fields
    // after them complete the 80 declared above.
    for (int i = 0; i < 2 + 8 * 5; i++) {  // windows, offsets and sizes
        build_append_int_noprefix(fit, 0, 1);
    }
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 6);
}

void dsm_trace(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void dsm_trace(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    // The newline is added here, so callers pass their format without one.
    yavo_log_mask(LOG_TRACE, "%s\n", text);
    g_free(text);
}

// The request as the guest wrote it, and the answer built in its place.
struct DsmCall {
    // Request and answer share the same bytes. Arguments at offset 8 and beyond must be read
    // before any payload is stored, and a handler must be done with the request before it calls
    // dsm_answer.
    uint8_t page[NVDIMM_DSM_PAGE_SIZE];
    uint32_t answer_len;
};

uint32_t ld32(const uint8_t *p)
{
    // Assembling bytes one by one gives the guest's little-endian value on any host and at any
    // alignment: 78 56 34 12 reads as 0x12345678. The casts keep the top byte's shift out of
    // signed int.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void st32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// An answer of the length field, a status (or bitmap) and PAYLOAD_LEN bytes
// already placed at offset 8.
void dsm_answer(DsmCall *call, uint32_t status, uint32_t payload_len)
{
    // Eight bytes of the page are taken by the length and status. The length stored counts itself,
    // so an answer without payload has length 8.
    assert(payload_len <= NVDIMM_DSM_PAGE_SIZE - 8);
    call->answer_len = 8 + payload_len;
    st32(call->page, call->answer_len);
    st32(call->page + 4, status);
}

void nvdimm_build_fit_into(NvdimmAcpiState *state)
{
    // Replaces the cached array, so a pointer into the old state->fit->data is dead after this
    // call. The array must already exist, which nvdimm_init_acpi_state ensures by creating an
    // empty one.
    g_array_free(state->fit, true);
    state->fit = nvdimm_build_fit(state->machine, state->persistence);
    state->fit_stale = false;
}

void dsm_read_fit(NvdimmAcpiState *state, DsmCall *call)
{
    const uint32_t offset = ld32(call->page + 12);
    // Two flags track one change. fit_stale means the cached bytes need rebuilding and is cleared
    // by the rebuild at any offset; fit_dirty means a reader may hold pieces of the previous table
    // and is cleared only by a read from offset 0.
    if (state->fit_stale) {
        nvdimm_build_fit_into(state);
    }
    const uint32_t fit_len = state->fit->len;
    dsm_trace("acpi_nvdimm_read_fit Read FIT: offset 0x%x FIT size 0x%x Dirty %s", offset, fit_len,
              state->fit_dirty ? "Yes" : "No");
    // An offset equal to the length is valid and yields a successful answer with no data, which is
    // how the guest recognizes the end. Rejecting larger offsets first also keeps the subtraction
    // below from wrapping.
    if (offset > fit_len) {
        dsm_answer(call, NVDIMM_DSM_RET_INVALID, 0);
        return;
    }
    if (offset == 0) {
        state->fit_dirty = false;
    } else if (state->fit_dirty) {
        // If a device is plugged after the guest has read the first piece, its next read has a
        // non-zero offset and gets this status instead of bytes from a different table. `_FIT`
        // then drops what it has and starts again at 0.
        dsm_answer(call, NVDIMM_DSM_RET_FIT_CHANGED, 0);
        return;
    }
    const uint32_t n = MIN(fit_len - offset, (uint32_t)NVDIMM_DSM_MAX_FIT_XFER);
    memcpy(call->page + 8, state->fit->data + offset, n);
    dsm_answer(call, NVDIMM_DSM_RET_SUCCESS, n);
}

int find_nvdimm_by_handle(Object *obj, void *opaque)
{
    // The pair carries the handle in and the device out. The second member keeps its initial null
    // when nothing matches.
    auto *found = (std::pair<uint32_t, Nvdimm *> *)opaque;
    if (object_dynamic_cast(obj, TYPE_NVDIMM) && DEVICE(obj)->realized &&
        (uint32_t)PC_DIMM(obj)->slot + 1 == found->first) {
        found->second = NVDIMM(obj);
        // A non-zero return ends the walk at the first match.
        return 1;
    }
    return 0;
}

// The range checks of a label read or write, as a status.
uint32_t dsm_label_check(const Nvdimm *nvdimm, uint32_t offset, uint32_t length, bool is_write)
{
    // Unsigned addition wraps: offset 0xFFFFFFF0 with length 0x20 sums to 0x10, which is below the
    // offset.
    if (offset + length < offset) {
        dsm_trace("acpi_nvdimm_label_overflow offset 0x%x + length 0x%x is overflow", offset, length);
        return NVDIMM_DSM_RET_INVALID;
    }
    // The sum is taken in 64 bits, the width of the size it is compared with. A transfer ending
    // exactly at label_size is allowed.
    if ((uint64_t)offset + length > nvdimm->label_size) {
        dsm_trace("acpi_nvdimm_label_oversize position 0x%x is beyond label data (len = %llu)",
                  offset + length, (unsigned long long)nvdimm->label_size);
        return NVDIMM_DSM_RET_INVALID;
    }
    if (length > NVDIMM_DSM_MAX_LABEL_XFER) {
        dsm_trace("acpi_nvdimm_label_xfer_exceed length (0x%x) is larger than max_xfer (0x%x)", length,
                  (unsigned)NVDIMM_DSM_MAX_LABEL_XFER);
        return NVDIMM_DSM_RET_INVALID;
    }
    // Tested last, so a bad range on a read-only device is reported as invalid, not as
    // unsupported.
    if (is_write && nvdimm->readonly) {
        return NVDIMM_DSM_RET_NOT_SUPPORTED;
    }
    return NVDIMM_DSM_RET_SUCCESS;
}

void dsm_device(NvdimmAcpiState *state, DsmCall *call, uint32_t handle, uint32_t function)
{
    std::pair<uint32_t, Nvdimm *> found(handle, nullptr);
    object_child_foreach_recursive(OBJECT(state->machine), find_nvdimm_by_handle, &found);
    Nvdimm *nvdimm = found.second;
    const bool has_labels = nvdimm && nvdimm->label_size;
    if (function == 0) {
        // Function 0 answers with a bitmap in the status position. 0x71 has bits 0, 4, 5 and 6
        // set: the query itself plus the three label functions handled below. An absent device or
        // one without labels reports 0 rather than an error, so this test precedes the null check.
        // Supporting another function means changing both this mask and the range check below.
        dsm_answer(call, has_labels ? 0x71 : 0, 0);
        return;
    }
    if (!nvdimm) {
        dsm_answer(call, NVDIMM_DSM_RET_NOMEMDEV, 0);
        return;
    }
    if (!has_labels || function < 4 || function > 6) {
        dsm_answer(call, NVDIMM_DSM_RET_NOT_SUPPORTED, 0);
        return;
    }
    NvdimmClass *nvc = NVDIMM_GET_CLASS(nvdimm);
    // The answer has a 32-bit size field, so a larger label area is reported as UINT32_MAX instead
    // of being truncated to its low bits.
    const uint32_t label_size = (uint32_t)MIN(nvdimm->label_size, (uint64_t)UINT32_MAX);
    if (function == 4) {
        dsm_trace("acpi_nvdimm_label_info label_size 0x%x, max_xfer 0x%x", label_size,
                  (unsigned)NVDIMM_DSM_MAX_LABEL_XFER);
        // The two values sit after length and status, making an answer of 16 bytes. `_LSI` finds
        // them at offsets 4 and 8, since NCAL strips the length.
        st32(call->page + 8, label_size);
        st32(call->page + 12, NVDIMM_DSM_MAX_LABEL_XFER);
        dsm_answer(call, NVDIMM_DSM_RET_SUCCESS, 8);
        return;
    }
    // Both arguments lie where a read places its data, so they are copied out before the page is
    // overwritten.
    const uint32_t offset = ld32(call->page + 12);
    const uint32_t length = ld32(call->page + 16);
    dsm_trace(function == 5 ? "acpi_nvdimm_read_label Read Label Data: offset 0x%x length 0x%x"
                            : "acpi_nvdimm_write_label Write Label Data: offset 0x%x length 0x%x",
              offset, length);
    // Must come before either class callback: offset and length are raw guest values up to this
    // point.
    const uint32_t status = dsm_label_check(nvdimm, offset, length, function == 6);
    if (status != NVDIMM_DSM_RET_SUCCESS) {
        dsm_answer(call, status, 0);
        return;
    }
    if (function == 5) {
        nvc->read_label_data(nvdimm, call->page + 8, length, offset);
        dsm_answer(call, NVDIMM_DSM_RET_SUCCESS, length);
    } else {
        // The data follows handle, revision, function, offset and length.
        nvc->write_label_data(nvdimm, call->page + 20, length, offset);
        dsm_answer(call, NVDIMM_DSM_RET_SUCCESS, 0);
    }
}

// The register only serves as a doorbell for writes. A read is logged and returns 0.
uint64_t nvdimm_dsm_read(void *, hwaddr, unsigned)
{
    dsm_trace("acpi_nvdimm_read_io_port Alert: we never read _DSM IO Port");
    return 0;
}

void nvdimm_dsm_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    nvdimm_dsm_call((NvdimmAcpiState *)opaque, val);
}

// Only aligned 4-byte accesses are accepted. The value written is the buffer's guest physical
// address, so the buffer has to lie below 4 GiB; the 4-byte MEMA pointer set up in
// nvdimm_build_acpi has the same limit.
const MemoryRegionAccessOps nvdimm_dsm_ops = {
    .read = nvdimm_dsm_read,
    .write = nvdimm_dsm_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
};

} // namespace

// Handles one doorbell write synchronously: it copies the request page out of guest memory, picks
// a handler by revision, handle and function, and copies the answer back to the same address.
// Working on a private copy means the values checked are the ones used, whatever the guest does to
// its page meanwhile.
void nvdimm_dsm_call(NvdimmAcpiState *state, uint64_t dsm_mem_addr)
{
    dsm_trace("acpi_nvdimm_dsm_mem_addr dsm memory address 0x%llx", (unsigned long long)dsm_mem_addr);
    DsmCall *call = g_new0(DsmCall, 1);
    address_space_read(&address_space_memory, dsm_mem_addr, MEMTXATTRS_UNSPECIFIED, call->page,
                       sizeof(call->page));
    // The request holds handle, revision and function at offsets 0, 4 and 8, with arguments from
    // 12. NCAL's HDLE, REVS, FUNC and FARG fields must keep this layout.
    const uint32_t handle = ld32(call->page);
    const uint32_t revision = ld32(call->page + 4);
    const uint32_t function = ld32(call->page + 8);
    dsm_trace("acpi_nvdimm_dsm_info Revision 0x%x Handle 0x%x Function 0x%x", revision, handle, function);
    if (revision != 1) {
        dsm_trace("acpi_nvdimm_invalid_revision Revision 0x%x is not supported, expect 0x1", revision);
        dsm_answer(call, NVDIMM_DSM_RET_NOT_SUPPORTED, 0);
    } else if (handle == NVDIMM_ROOT_HANDLE) {
        if (function == 0) {
            // Bits 0 and 1: the reserved root handle supports the query and the FIT read.
            dsm_answer(call, 0x3, 0);
        } else if (function == 1) {
            dsm_read_fit(state, call);
        } else {
            dsm_answer(call, NVDIMM_DSM_RET_NOT_SUPPORTED, 0);
        }
    } else if (handle == 0) {
        dsm_answer(call, function == 0 ? 0 : NVDIMM_DSM_RET_NOT_SUPPORTED, 0);
    } else {
        dsm_device(state, call, handle, function);
    }
    // Only the answer's own bytes are written back, and the rest of the guest page keeps the
    // request. Every branch above passes through dsm_answer, so answer_len is at least 8 here.
    address_space_write(&address_space_memory, dsm_mem_addr, MEMTXATTRS_UNSPECIFIED, call->page,
                        call->answer_len);
    g_free(call);
}

void nvdimm_init_acpi_state(NvdimmAcpiState *state, MemoryRegion *io,
                            const AcpiGenericAddress *dsm_io, FWCfgDevice *fw_cfg,
                            MachineState *machine)
{
    // STATE is handed to the I/O callbacks and stored in the machine, so it must stay at this
    // address for as long as either uses it.
    state->dsm_io = *dsm_io;
    state->machine = machine;
    state->persistence = machine->nvdimm_state ? (uint32_t)machine->nvdimm_state->persistence : 0;
    // The register description gives its width in bits: 32 becomes a 4-byte region.
    memory_region_init_io(&state->io_mr, OBJECT(machine), &nvdimm_dsm_ops, state, "nvdimm-acpi-io",
                          dsm_io->bit_width >> 3);
    memory_region_add_subregion(io, dsm_io->address, &state->io_mr);
    state->dsm_mem = g_array_new(false, true, 1);
    // The array is sized before its data pointer and length are handed over, as an empty array
    // would register a file of length 0. The new bytes are zeroed.
    g_array_set_size(state->dsm_mem, NVDIMM_DSM_PAGE_SIZE);
    fw_cfg_add_file(fw_cfg, NVDIMM_DSM_MEM_FILE, state->dsm_mem->data, state->dsm_mem->len);
    state->fit = g_array_new(false, true, 1);
    if (machine->nvdimm_state) {
        machine->nvdimm_state->acpi = state;
    }
}

void nvdimm_plug(NvdimmAcpiState *state)
{
    // The device being plugged is not realized yet: the FIT is rebuilt when
    // the guest next reads it from the start.
    state->fit_stale = true;
    // Set along with fit_stale so that a guest halfway through the table is told to restart,
    // rather than merely being served rebuilt bytes.
    state->fit_dirty = true;
}

void nvdimm_acpi_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev)
{
    // A device present from the start is described by the tables built for boot. Only one added
    // later needs the event that makes the guest look at the FIT again.
    if (dev->hotplugged) {
        acpi_send_event(DEVICE(hotplug_dev), ACPI_NVDIMM_HOTPLUG_STATUS);
    }
}

// Returns a new array that the caller must free, without the table header. Each realized device
// adds 56 + 48 + 80 = 184 bytes, and a non-zero PERSISTENCE adds 16 more, so one device gives 200.
// With no device the array stays empty, which nvdimm_build_acpi relies on to omit the NFIT.
GArray *nvdimm_build_fit(MachineState *machine, uint32_t persistence)
{
    GArray *fit = g_array_new(false, true, 1);
    GPtrArray *devs = g_ptr_array_new();
    object_child_foreach_recursive(OBJECT(machine), collect_nvdimms, devs);
    for (guint i = 0; i < devs->len; i++) {
        build_fit_for(fit, (Object *)g_ptr_array_index(devs, i));
    }
    g_ptr_array_free(devs, true);
    if (fit->len && persistence) {
        build_append_int_noprefix(fit, 7, 2);
        build_append_int_noprefix(fit, 16, 2);
        // The index of the highest capability bit in use: persistence 3 has 30 leading zeros,
        // giving 1. The test above keeps 0 out, for which __builtin_clz is undefined.
        build_append_int_noprefix(fit, 31 - __builtin_clz(persistence), 1);
        build_append_int_noprefix(fit, 0, 3);
        build_append_int_noprefix(fit, persistence, 4);
        build_append_int_noprefix(fit, 0, 4);
    }
    return fit;
}

namespace {

// NCAL compares the caller's UUID with the one its handle calls for: the first for handle 0, the
// second for the reserved root handle that RFIT uses, the third for a slot's device.
const char kRootUuid[] = "2F10E7A4-9E91-11E4-89D3-123B93F75CBA";
const char kFitUuid[] = "648B9CF2-CDA1-4312-8AD9-49C4AF32BD62";
const char kDeviceUuid[] = "4309AC30-0D11-11E4-9191-0800200C9A66";

// NCAL (UUID, revision, function, argument package, handle): one DSM call
// through the buffer at MEMA; returns the answer without its length.
AmlNode *build_ncal(const NvdimmAcpiState *state)
{
    // Serialized because all callers share one buffer and the method creates named objects in its
    // body; two overlapping calls would overwrite each other's request or clash over the names.
    AmlNode *method = aml_method("NCAL", 5, AML_SERIALIZED);
    aml_append(method, aml_store(aml_name("MEMA"), aml_local(6)));
    const AmlRegionSpace space =
        state->dsm_io.space_id == AML_SYSTEM_IO ? AML_SYSTEM_IO : AML_SYSTEM_MEMORY;
    aml_append(method, aml_operation_region("NPIO", space, aml_int(state->dsm_io.address),
                                            state->dsm_io.bit_width >> 3));
    aml_append(method, aml_operation_region("NRAM", AML_SYSTEM_MEMORY, aml_local(6),
                                            NVDIMM_DSM_PAGE_SIZE));
    AmlNode *field = aml_field("NPIO", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("NTFI", state->dsm_io.bit_width));
    aml_append(method, field);
    field = aml_field("NRAM", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("HDLE", 32));
    aml_append(field, aml_named_field("REVS", 32));
    aml_append(field, aml_named_field("FUNC", 32));
    aml_append(field, aml_named_field("FARG", (NVDIMM_DSM_PAGE_SIZE - 12) * 8));
    aml_append(method, field);
    // A second view of the same page. Before the doorbell write its first dword is HDLE;
    // afterwards it is RLEN, and ODAT begins with the status.
    field = aml_field("NRAM", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("RLEN", 32));
    aml_append(field, aml_named_field("ODAT", (NVDIMM_DSM_PAGE_SIZE - 4) * 8));
    aml_append(method, field);

    // The UUID the handle expects.
    AmlNode *ifc = aml_if(aml_equal(aml_arg(4), aml_int(0)));
    aml_append(ifc, aml_store(aml_touuid(kRootUuid), aml_local(0)));
    aml_append(method, ifc);
    AmlNode *elsec = aml_else();
    ifc = aml_if(aml_equal(aml_arg(4), aml_int(NVDIMM_ROOT_HANDLE)));
    aml_append(ifc, aml_store(aml_touuid(kFitUuid), aml_local(0)));
    aml_append(elsec, ifc);
    AmlNode *elsec2 = aml_else();
    aml_append(elsec2, aml_store(aml_touuid(kDeviceUuid), aml_local(0)));
    aml_append(elsec, elsec2);
    aml_append(method, elsec);

    // No buffer placed, or a foreign UUID: function 0 supports nothing,
    // the others are not supported.
    ifc = aml_if(aml_lor(aml_equal(aml_local(6), aml_int(0)),
                         aml_lnot(aml_equal(aml_arg(0), aml_local(0)))));
    AmlNode *if0 = aml_if(aml_equal(aml_arg(2), aml_int(0)));
    const uint8_t zero = 0, one = 1;
    aml_append(if0, aml_return(aml_buffer(1, &zero)));
    aml_append(ifc, if0);
    aml_append(ifc, aml_return(aml_buffer(1, &one)));
    aml_append(method, ifc);

    // The whole request has to be in memory before NTFI is written, since that write makes
    // nvdimm_dsm_call read the page at once.
    aml_append(method, aml_store(aml_arg(4), aml_name("HDLE")));
    aml_append(method, aml_store(aml_arg(1), aml_name("REVS")));
    aml_append(method, aml_store(aml_arg(2), aml_name("FUNC")));
    // Arguments are passed on only when they come as a package (object type 4) with exactly one
    // element. `_LSI` passes a plain integer 0, so FARG is not written for it.
    ifc = aml_if(aml_land(aml_equal(aml_object_type(aml_arg(3)), aml_int(4)),
                          aml_equal(aml_sizeof(aml_arg(3)), aml_int(1))));
    aml_append(ifc, aml_store(aml_derefof(aml_index(aml_arg(3), aml_int(0))), aml_name("FARG")));
    aml_append(method, ifc);

    // The engine answers during this write.
    aml_append(method, aml_store(aml_local(6), aml_name("NTFI")));

    // RLEN counts its own four bytes. An answer with only a status has RLEN 8 and leaves 4 here.
    aml_append(method, aml_subtract(aml_name("RLEN"), aml_int(4), aml_local(1)));
    // Under 8 bytes a buffer field would read as an integer: copy bytes.
    ifc = aml_if(aml_lless(aml_local(1), aml_int(8)));
    // Each pass puts one byte into the one-byte TBUF and appends it to Local7, so a bare status
    // takes four passes.
    aml_append(ifc, aml_store(aml_int(0), aml_local(2)));
    aml_append(ifc, aml_name_decl("TBUF", aml_buffer(1, &zero)));
    aml_append(ifc, aml_store(aml_buffer(0, nullptr), aml_local(7)));
    AmlNode *loop = aml_while(aml_lless(aml_local(2), aml_local(1)));
    aml_append(loop, aml_store(aml_derefof(aml_index(aml_name("ODAT"), aml_local(2))),
                               aml_index(aml_name("TBUF"), aml_int(0))));
    aml_append(loop, aml_concatenate(aml_local(7), aml_name("TBUF"), aml_local(7)));
    aml_append(loop, aml_increment(aml_local(2)));
    aml_append(ifc, loop);
    aml_append(ifc, aml_return(aml_local(7)));
    aml_append(method, ifc);
    // Field lengths are in bits, hence the shift by 3: the 12 bytes of a label info answer become
    // 96 bits.
    aml_append(method, aml_create_field(aml_name("ODAT"), aml_int(0),
                                        aml_shiftleft(aml_local(1), aml_int(3)), "OBUF"));
    aml_append(method, aml_return(aml_name("OBUF")));
    return method;
}

// _FIT: the FIT read in pieces through the reserved root handle, restarted
// when it changes under the reader.
void build_fit_methods(AmlNode *dev)
{
    // RFIT returns an empty buffer both at the end of the table and on a failure. This
    // device-level name carries the status to `_FIT`, which could not tell the cases apart
    // otherwise.
    aml_append(dev, aml_name_decl("RSTA", aml_int(0)));
    AmlNode *method = aml_method("RFIT", 1, AML_SERIALIZED);
    aml_append(method, aml_name_decl("OFST", aml_int(0)));
    aml_append(method, aml_store(aml_arg(0), aml_name("OFST")));
    AmlNode *pkg = aml_package(1);
    // The offset becomes the first argument, which dsm_read_fit picks up at page offset 12.
    aml_append(pkg, aml_name("OFST"));
    aml_append(method, aml_store(aml_call5("NCAL", aml_touuid(kFitUuid), aml_int(1), aml_int(1), pkg,
                                           aml_int(NVDIMM_ROOT_HANDLE)),
                                 aml_local(0)));
    aml_append(method, aml_create_dword_field(aml_local(0), aml_int(0), "STAU"));
    aml_append(method, aml_store(aml_name("STAU"), aml_name("RSTA")));
    AmlNode *ifc = aml_if(aml_lnot(aml_equal(aml_name("STAU"), aml_int(0))));
    aml_append(ifc, aml_return(aml_buffer(0, nullptr)));
    aml_append(method, ifc);
    // What is left after the 4-byte status is table data. Nothing left means the offset has
    // reached the end.
    aml_append(method, aml_subtract(aml_sizeof(aml_local(0)), aml_int(4), aml_local(1)));
    ifc = aml_if(aml_equal(aml_local(1), aml_int(0)));
    aml_append(ifc, aml_return(aml_buffer(0, nullptr)));
    aml_append(method, ifc);
    aml_append(method, aml_create_field(aml_local(0), aml_int(32),
                                        aml_shiftleft(aml_local(1), aml_int(3)), "BUFF"));
    aml_append(method, aml_return(aml_name("BUFF")));
    aml_append(dev, method);

    // Local2 gathers the table and Local3 is the next offset. If a 200-byte FIT fits one transfer,
    // RFIT(0) returns 200 bytes, RFIT(200) returns none, and the method returns Local2.
    method = aml_method("_FIT", 0, AML_SERIALIZED);
    aml_append(method, aml_store(aml_buffer(0, nullptr), aml_local(2)));
    aml_append(method, aml_store(aml_int(0), aml_local(3)));
    AmlNode *loop = aml_while(aml_int(1));
    aml_append(loop, aml_store(aml_call1("RFIT", aml_local(3)), aml_local(0)));
    aml_append(loop, aml_store(aml_sizeof(aml_local(0)), aml_local(1)));
    ifc = aml_if(aml_equal(aml_name("RSTA"), aml_int(NVDIMM_DSM_RET_FIT_CHANGED)));
    // Pieces of the old table must not be joined to the new one. Going back to offset 0 also makes
    // the engine clear fit_dirty, without which every later piece would be refused again.
    aml_append(ifc, aml_store(aml_buffer(0, nullptr), aml_local(2)));
    aml_append(ifc, aml_store(aml_int(0), aml_local(3)));
    aml_append(loop, ifc);
    AmlNode *elsec = aml_else();
    // An empty piece under any status other than the change one ends the loop, so a different
    // failure also returns what has been gathered so far.
    ifc = aml_if(aml_equal(aml_local(1), aml_int(0)));
    aml_append(ifc, aml_return(aml_local(2)));
    aml_append(elsec, ifc);
    aml_append(elsec, aml_add(aml_local(3), aml_local(1), aml_local(3)));
    aml_append(elsec, aml_concatenate(aml_local(2), aml_local(0), aml_local(2)));
    aml_append(loop, elsec);
    aml_append(method, loop);
    aml_append(dev, method);
}

// _LSI, _LSR, _LSW and _DSM of the device in slot S.
void build_slot_methods(AmlNode *dev, uint32_t s)
{
    const uint32_t handle = s + 1;
    AmlNode *method = aml_method("_LSI", 0, AML_SERIALIZED);
    aml_append(method, aml_store(aml_call5("NCAL", aml_touuid(kDeviceUuid), aml_int(1), aml_int(4),
                                           aml_int(0), aml_int(handle)),
                                 aml_local(0)));
    aml_append(method, aml_create_dword_field(aml_local(0), aml_int(0), "STTS"));
    aml_append(method, aml_create_dword_field(aml_local(0), aml_int(4), "SLSA"));
    aml_append(method, aml_create_dword_field(aml_local(0), aml_int(8), "MAXT"));
    AmlNode *pkg = aml_package(3);
    aml_append(pkg, aml_name("STTS"));
    aml_append(pkg, aml_name("SLSA"));
    aml_append(pkg, aml_name("MAXT"));
    aml_append(method, aml_return(pkg));
    aml_append(dev, method);

    method = aml_method("_LSR", 2, AML_SERIALIZED);
    // The eight bytes land in the argument area, putting the offset at page offset 12 and the
    // length at 16, where dsm_device reads them.
    aml_append(method, aml_name_decl("INPT", aml_buffer(8, nullptr)));
    aml_append(method, aml_create_dword_field(aml_name("INPT"), aml_int(0), "OFST"));
    aml_append(method, aml_create_dword_field(aml_name("INPT"), aml_int(4), "LEN"));
    aml_append(method, aml_store(aml_arg(0), aml_name("OFST")));
    aml_append(method, aml_store(aml_arg(1), aml_name("LEN")));
    pkg = aml_package(1);
    aml_append(pkg, aml_name("INPT"));
    aml_append(method, aml_store(aml_call5("NCAL", aml_touuid(kDeviceUuid), aml_int(1), aml_int(5),
                                           pkg, aml_int(handle)),
                                 aml_local(3)));
    aml_append(method, aml_create_dword_field(aml_local(3), aml_int(0), "STTS"));
    aml_append(method, aml_create_field(aml_local(3), aml_int(32),
                                        aml_shiftleft(aml_name("LEN"), aml_int(3)), "LDAT"));
    aml_append(method, aml_name_decl("LSA", aml_buffer(0, nullptr)));
    // A short field reads as an integer, as in NCAL, so the data is explicitly converted to a
    // buffer for the returned package.
    aml_append(method, aml_to_buffer(aml_name("LDAT"), aml_name("LSA")));
    pkg = aml_package(2);
    aml_append(pkg, aml_name("STTS"));
    aml_append(pkg, aml_name("LSA"));
    aml_append(method, aml_return(pkg));
    aml_append(dev, method);

    method = aml_method("_LSW", 3, AML_SERIALIZED);
    aml_append(method, aml_store(aml_arg(2), aml_local(2)));
    aml_append(method, aml_name_decl("INPT", aml_buffer(8, nullptr)));
    aml_append(method, aml_create_dword_field(aml_name("INPT"), aml_int(0), "OFST"));
    aml_append(method, aml_create_dword_field(aml_name("INPT"), aml_int(4), "TLEN"));
    aml_append(method, aml_store(aml_arg(0), aml_name("OFST")));
    aml_append(method, aml_store(aml_arg(1), aml_name("TLEN")));
    // Appending the data to the 8-byte header puts it at page offset 12 + 8 = 20, the place
    // write_label_data is given.
    aml_append(method, aml_concatenate(aml_name("INPT"), aml_local(2), aml_name("INPT")));
    pkg = aml_package(1);
    aml_append(pkg, aml_name("INPT"));
    aml_append(method, aml_store(aml_call5("NCAL", aml_touuid(kDeviceUuid), aml_int(1), aml_int(6),
                                           pkg, aml_int(handle)),
                                 aml_local(3)));
    aml_append(method, aml_create_dword_field(aml_local(3), aml_int(0), "STTS"));
    aml_append(method, aml_return(aml_name("STTS")));
    aml_append(dev, method);

    // Need not be serialized itself, as NCAL is. The caller's UUID is passed through unchanged for
    // NCAL to check.
    method = aml_method("_DSM", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_call5("NCAL", aml_arg(0), aml_arg(1), aml_arg(2), aml_arg(3),
                                            aml_int(handle))));
    aml_append(dev, method);
}

} // namespace

void nvdimm_build_acpi(GArray *table_offsets, GArray *table_data, BiosLinker *linker,
                       MachineState *machine, uint32_t persistence, const char *oem_id,
                       const char *oem_table_id)
{
    const uint32_t slots = (uint32_t)machine->ram_slots;
    // Without memory slots there can be no NVDIMM, now or later, so neither table is added.
    if (!slots) {
        return;
    }
    // When no ACPI state was registered, the devices are still declared but get no methods, and
    // MEMA is left out as nothing would use it.
    const NvdimmAcpiState *state = machine->nvdimm_state ? machine->nvdimm_state->acpi : nullptr;
    acpi_add_table(table_offsets, table_data);
    AcpiTableBuilder ssdt_table = {.sig = "SSDT", .rev = 1, .oem_id = oem_id, .oem_table_id = "NVDIMM"};
    acpi_table_begin(&ssdt_table, table_data);
    AmlNode *ssdt = init_aml_allocator();
    AmlNode *scope = aml_scope("\\_SB");
    AmlNode *root = aml_device("NVDR");
    aml_append(root, aml_name_decl("_HID", aml_string("ACPI0012")));
    if (state) {
        aml_append(root, build_ncal(state));
        AmlNode *method = aml_method("_DSM", 4, AML_NOTSERIALIZED);
        aml_append(method, aml_return(aml_call5("NCAL", aml_arg(0), aml_arg(1), aml_arg(2),
                                                aml_arg(3), aml_int(0))));
        aml_append(root, method);
        build_fit_methods(root);
    }
    // Every slot gets a device, even an empty one, because the SSDT is fixed at boot and a later
    // plug needs an object to attach to. Slot 0 is NV00 and slot 10 is NV0A.
    for (uint32_t s = 0; s < slots; s++) {
        AmlNode *dev = aml_device("NV%02X", s);
        aml_append(dev, aml_name_decl("_ADR", aml_int(s + 1)));
        if (state) {
            build_slot_methods(dev, s);
        }
        aml_append(root, dev);
    }
    aml_append(scope, root);
    aml_append(ssdt, scope);
    // The bytes must be copied before free_aml_allocator releases the tree that holds them.
    g_array_append_vals(table_data, ssdt->buf->data, ssdt->buf->len);
    free_aml_allocator();
    if (state) {
        // MEMA: the DSM buffer's address, patched by the loader.
        const unsigned mema_offset = (unsigned)build_append_named_dword(table_data, "MEMA");
        // The buffer's file is allocated before the pointer to it is added, as the loader carries
        // out its commands in order. MEMA is appended before acpi_table_end so that it counts as
        // part of the SSDT.
        bios_linker_loader_alloc(linker, NVDIMM_DSM_MEM_FILE, state->dsm_mem, NVDIMM_DSM_PAGE_SIZE,
                                 false);
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, mema_offset, sizeof(uint32_t),
                                       NVDIMM_DSM_MEM_FILE, 0);
    }
    acpi_table_end(linker, &ssdt_table);

    GArray *fit = nvdimm_build_fit(machine, persistence);
    // A machine with slots but no NVDIMM plugged yet gets the SSDT alone.
    if (fit->len) {
        acpi_add_table(table_offsets, table_data);
        AcpiTableBuilder nfit = {.sig = "NFIT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
        acpi_table_begin(&nfit, table_data);
        // The NFIT has four reserved bytes between the common header and the first structure. They
        // are not part of nvdimm_build_fit's array, so the same bytes can be served to `_FIT`.
        build_append_int_noprefix(table_data, 0, 4);
        g_array_append_vals(table_data, fit->data, fit->len);
        acpi_table_end(linker, &nfit);
    }
    g_array_free(fit, true);
}
