// vCPU address spaces and debugger access to guest virtual memory.

#include "system/vcpu-memory.h"

#include <glib.h>

#include <algorithm>

#include "hw/core/cpu.h"
#include "system/physmem.h"

void (*cpu_address_space_map_changed)(CPUState *cpu);

// Every commit reaches this listener, also one that changed nothing the
// vCPU sees (another device's bus-master space, a view that came out the
// same): the vCPU hears of it only when one of its own spaces has a new view.
static void vcpu_map_commit(MemoryTopologyListener *l)
{
    VcpuAddressSpace *slot =
        (VcpuAddressSpace *)((char *)l - offsetof(VcpuAddressSpace, tcg_as_listener));
    CPUState *cpu = slot->cpu;
    auto *ases = (VcpuAddressSpace *)cpu->cpu_ases;
    bool changed = false;
    for (int asidx = 0; asidx <= cpu->cc->max_as; asidx++) {
        VcpuAddressSpace *s = &ases[asidx];
        if (!s->as || !s->as->current_map) {
            continue;
        }
        uint64_t serial = s->as->current_map->serial;
        if (serial != s->seen_serial) {
            s->seen_serial = serial;
            changed = true;
        }
    }
    if (changed && cpu_address_space_map_changed) {
        cpu_address_space_map_changed(cpu);
    }
}

void cpu_address_space_init(CPUState *cpu, int asidx, const char *prefix, MemoryRegion *mr)
{
    assert(mr);
    assert(asidx <= cpu->cc->max_as);
    auto *ases = (VcpuAddressSpace *)cpu->cpu_ases;
    if (!ases) {
        ases = g_new0(VcpuAddressSpace, cpu->cc->max_as + 1);
        cpu->cpu_ases = ases;
        // The CPU's unrealize tears them down again.
        if (!cpu_hooks.destroy_address_spaces) {
            cpu_hooks.destroy_address_spaces = cpu_destroy_address_spaces;
        }
    }
    char *name = g_strdup_printf("%s-%d", prefix, cpu->cpu_index);
    auto *as = g_new0(GuestAddressSpace, 1);
    address_space_init(as, mr, name);
    g_free(name);
    VcpuAddressSpace *slot = &ases[asidx];
    slot->cpu = cpu;
    slot->as = as;
    if (asidx == 0) {
        cpu->as = as;
    }
    // Every commit reaches every listener: one per vCPU is enough.
    if (asidx == 0 && cpu_address_space_map_changed) {
        slot->tcg_as_listener.commit = vcpu_map_commit;
        slot->tcg_as_listener.name = "tcg";
        memory_listener_register(&slot->tcg_as_listener, as);
    }
}

void cpu_destroy_address_spaces(CPUState *cpu)
{
    auto *ases = (VcpuAddressSpace *)cpu->cpu_ases;
    // The unrealize hook is installed by the first vCPU that makes address
    // spaces and runs for every vCPU after it: one realized without any
    // (no accelerator made them) has nothing to tear down.
    if (!ases) {
        return;
    }
    cpu->as = nullptr;
    for (int asidx = 0; asidx <= cpu->cc->max_as; asidx++) {
        VcpuAddressSpace *slot = &ases[asidx];
        if (!slot->as) {
            continue;
        }
        if (slot->tcg_as_listener.address_space) {
            memory_listener_unregister(&slot->tcg_as_listener);
        }
        address_space_destroy_free(slot->as);
        slot->as = nullptr;
    }
    g_free(ases);
    cpu->cpu_ases = nullptr;
}

GuestAddressSpace *cpu_get_address_space(CPUState *cpu, int asidx)
{
    auto *ases = (VcpuAddressSpace *)cpu->cpu_ases;
    if (!ases) {
        // A CPU without spaces of its own sees system memory.
        return &address_space_memory;
    }
    assert(asidx <= cpu->cc->max_as);
    return ases[asidx].as;
}

int cpu_memory_rw_debug(CPUState *cpu, uint64_t addr, void *ptr, size_t len, bool is_write)
{
    if (cpu_hooks.synchronize_state) {
        cpu_hooks.synchronize_state(cpu);
    }
    uint8_t *buf = (uint8_t *)ptr;
    while (len > 0) {
        uint64_t page = addr & TARGET_PAGE_MASK;
        CPUTranslateResult tr{};
        if (!cpu_translate_for_debug(cpu, page, &tr)) {
            return -1;
        }
        int asidx = cpu_asidx_from_attrs(cpu, tr.attrs);
        int bits = std::min(TARGET_PAGE_BITS, tr.lg_page_size);
        uint64_t page_size = 1ull << bits;
        uint64_t in_page = addr & (page_size - 1);
        size_t l = (size_t)std::min<uint64_t>(page_size - in_page, len);
        hwaddr phys = tr.physical + (addr & (TARGET_PAGE_SIZE - 1));
        MemAccessAttrs attrs{tr.attrs};
        MemAccessResult res;
        {
            RCU_READ_LOCK_GUARD();
            FlatView *fv = address_space_to_flatview(cpu_get_address_space(cpu, asidx));
            res = is_write ? flatview_write(fv, phys, attrs, buf, l)
                           : flatview_read(fv, phys, attrs, buf, l);
        }
        if (res != MEMTX_OK) {
            return -1;
        }
        len -= l;
        buf += l;
        addr += l;
    }
    return 0;
}
