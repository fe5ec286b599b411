// Fuzz target: arbitrary bytes as an incoming saved-state stream into a
// machine with guest RAM and a few described devices (scalars, checked
// counts, variable arrays, allocated buffers, automatic pointers, lists,
// subsections).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "io/channel-buffer.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"

namespace {

// Feeds each input to the saved-state loader as a complete stream, against a small machine that is
// built once and reused. The tables below describe two network-like records and a clock, chosen to
// cover different field kinds. The first input triggers setup, which registers the records and the
// guest RAM. After each load the network records are released and put back to their starting
// state, so heap memory allocated by one input does not carry over to the next.
struct Elem {
    uint32_t v;
    void *next;
    void **prev;
};

struct Nic {
    uint8_t mac[6];
    int32_t nregs;
    uint32_t regs[16];
    int32_t blob_len;
    uint8_t *blob;
    Elem *slots[4];
    struct {
        void *first;
        void **last;
    } queue;
    uint16_t status;
    uint64_t extra;
};

const SavedStateField elem_fields[] = {
    {"v", offsetof(Elem, v), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_elem = {.name = "elem", .version_id = 1, .minimum_version_id = 1,
                                         .fields = elem_fields};

// The subsection applies only while extra is not zero, which is not the case after a reset.
bool extra_needed(void *opaque) { return ((Nic *)opaque)->extra != 0; }
const SavedStateField extra_fields[] = {
    {"extra", offsetof(Nic, extra), 8, 0, 0, 0, 0, &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_nic_extra = {.name = "nic/extra", .version_id = 1, .minimum_version_id = 1,
                                              .needed = extra_needed, .fields = extra_fields};
const SavedStateDescription *const nic_subsections[] = {&vmstate_nic_extra, nullptr};

// Counts stand before the data they size: nregs before regs, blob_len before blob. The table ends
// with the VMS_END entry. Offsets refer to Nic, except the next link of the queue, which is an
// offset within Elem.
const SavedStateField nic_fields[] = {
    {"mac", offsetof(Nic, mac), 6, 0, 0, 0, 0, &vmstate_info_buffer, VMS_BYTES, nullptr, 0, 0, nullptr},
    {"nregs", offsetof(Nic, nregs), 4, 0, 0, 0, 0, &vmstate_info_int32_le, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"regs", offsetof(Nic, regs), 4, 0, 0, 0, offsetof(Nic, nregs), &vmstate_info_uint32, VMS_VARRAY_INT32,
     nullptr, 0, 0, nullptr},
    {"blob_len", offsetof(Nic, blob_len), 4, 0, 0, 0, 0, &vmstate_info_int32_le, VMS_SCALAR, nullptr, 0, 0,
     nullptr},
    {"blob", offsetof(Nic, blob), 1, offsetof(Nic, blob_len), 0, 0, 0, &vmstate_info_buffer,
     VMS_DEREF | VMS_ALLOCATE | VMS_SIZE_FROM_FIELD | VMS_BYTES, nullptr, 0, 0, nullptr},
    {"slots", offsetof(Nic, slots), sizeof(Elem), 0, 0, 4, 0, nullptr,
     VMS_ARRAY_OF_POINTER | VMS_ARRAY | VMS_NESTED | VMS_AUTO_ALLOC, &vmstate_elem, 0, 0, nullptr},
    {"queue", offsetof(Nic, queue), sizeof(Elem), 0, offsetof(Elem, next), 0, 0, &vmstate_info_qtailq,
     VMS_SCALAR, &vmstate_elem, 1, 0, nullptr},
    {"status", offsetof(Nic, status), 2, 0, 0, 0, 0, &vmstate_info_uint16_equal, VMS_SCALAR, nullptr, 0, 0,
     nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
// The loader allocates a new buffer for the blob: the old one goes first.
int nic_pre_load(void *opaque)
{
    Nic *n = (Nic *)opaque;
    free(n->blob);
    // Cleared so that reset_nic does not free the old buffer again if the load stops before a new
    // one is allocated.
    n->blob = nullptr;
    return 0;
}

const SavedStateDescription vmstate_nic = {.name = "nic", .version_id = 2, .minimum_version_id = 1,
                                        .pre_load = nic_pre_load, .fields = nic_fields,
                                        .subsections = nic_subsections};

struct Rtc {
    uint8_t cmos[128];
    int64_t offset;
    double rate;
};
const SavedStateField rtc_fields[] = {
    {"cmos", offsetof(Rtc, cmos), 1, 0, 0, 128, 0, &vmstate_info_uint8, VMS_ARRAY, nullptr, 0, 0, nullptr},
    {"offset", offsetof(Rtc, offset), 8, 0, 0, 0, 0, &vmstate_info_int64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"rate", offsetof(Rtc, rate), 8, 0, 0, 0, 0, &vmstate_info_cpudouble, VMS_SCALAR, nullptr, 2, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_rtc = {.name = "rtc", .version_id = 2, .minimum_version_id = 1, .priority = 5,
                                        .fields = rtc_fields};

// Both records share one description. They have static storage, so they start zeroed and outlive
// each input.
Nic nics[2];
Rtc rtc;

// Also serves the first use: on a zeroed record the frees get null and the queue walk ends at
// once.
void reset_nic(Nic *n)
{
    free(n->blob);
    for (Elem *&e : n->slots) {
        free(e);
        e = nullptr;
    }
    void *e = n->queue.first;
    while (e) {
        // The link is read before its element is freed.
        void *next = ((Elem *)e)->next;
        free(e);
        e = next;
    }
    // Wiping comes after the frees, since it erases the only pointers to the slots and queue
    // elements.
    memset(n, 0, sizeof(*n));
    // The counts match the memory behind them before a load begins: 16 entries in regs and 64
    // bytes in blob.
    n->nregs = 16;
    n->blob_len = 64;
    n->blob = (uint8_t *)calloc(1, 64);
    // An empty tail queue points back to its own head, so this address must be restored after the
    // wipe.
    n->queue.last = &n->queue.first;
    n->status = 0x55;
}

MemoryRegion ram;

bool setup()
{
    module_call_init(MODULE_INIT_YOM);
    // The lock is taken once and not released here, so later loads on this thread run with it
    // held.
    bql_lock();
    savevm_set_machine_type("pc-fuzz");
    // 1 MiB of guest RAM under the name "pc.ram" for the RAM section.
    memory_region_init_ram(&ram, nullptr, "pc.ram", 1 << 20, &error_abort);
    yavo_ram_set_migratable(ram.ram_block);
    ram_mig_init();
    for (Nic &n : nics) {
        // The record must have its buffer and queue head before the loader can reach it.
        reset_nic(&n);
        vmstate_register(nullptr, -1, &vmstate_nic, &n);
    }
    vmstate_register(nullptr, 0, &vmstate_rtc, &rtc);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A local static is initialised on the first call only, so registration is not repeated for
    // later inputs.
    static bool ready = setup();
    (void)ready;
    // The extra byte keeps the capacity above zero for an empty input; usage below is set to the
    // real size, so the byte is not part of the stream.
    BufferChannel *bioc = yio_channel_buffer_new(size + 1);
    memcpy(bioc->data, data, size);
    bioc->usage = size;
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    // A failed load is an ordinary outcome here, so the result is only printed on request and does
    // not change the return value.
    int ret = yavo_loadvm_state(f, &err);
    if (getenv("YAVO_FUZZ_VERBOSE")) {
        fprintf(stderr, "load: %d %s\n", ret, err ? error_get_pretty(err) : "");
    }
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    // Releases whatever the load allocated, even when it stopped halfway. The clock owns no heap
    // memory and needs no such step.
    for (Nic &n : nics) {
        reset_nic(&n);
    }
    return 0;
}
