// Guest debugging under the hypervisor accelerator.
#include "target/i386/whpx-debug.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "accel/accel.h"
#include "hw/core/cpu-breakpoint.h"
#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/vcpu-memory.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"
#include "util/bql.h"
#include "util/error.h"

namespace {

constexpr uint8_t kBreakpointInsn = 0xCC;  // INT3
constexpr uint64_t kDr6SingleStep = 1u << 14;
constexpr int kHwSlots = 4;

struct Planted {
    uint64_t addr;   // guest virtual, as the debugger gave it
    uint64_t phys;   // where the byte was written
    uint8_t saved;
};

struct HwSlot {
    bool used;
    uint64_t addr;
};

// Changed under the big lock only.
std::vector<Planted> planted;
HwSlot hw_slots[kHwSlots];
int running_cpus;
uint32_t debug_generation = 1;  // bumped when the breakpoints change

GuestAddressSpace *space_of(CPUState *cpu)
{
    return cpu->as ? cpu->as : &address_space_memory;
}

bool write_byte(CPUState *cpu, uint64_t phys, uint8_t b)
{
    return address_space_write(space_of(cpu), phys, MEMTXATTRS_UNSPECIFIED, &b, 1) == MEMTX_OK;
}

void plant(CPUState *cpu)
{
    for (VcpuBreakpoint *bp = cpu_breakpoints(cpu); bp; bp = bp->next) {
        if (!(bp->flags & BP_GDB)) continue;
        bool seen = false;
        for (const Planted &p : planted) seen = seen || p.addr == bp->pc;
        if (seen) continue;
        CPUTranslateResult tr{};
        uint8_t saved;
        if (!cpu_translate_for_debug(cpu, bp->pc & ~0xfffull, &tr) ||
            cpu_memory_rw_debug(cpu, bp->pc, &saved, 1, false) != 0) {
            continue;  // not mapped now: the guest cannot run there either
        }
        uint64_t phys = tr.physical + (bp->pc & 0xfff);
        if (write_byte(cpu, phys, kBreakpointInsn)) {
            planted.push_back({bp->pc, phys, saved});
        }
    }
}

void unplant(CPUState *cpu)
{
    for (auto it = planted.rbegin(); it != planted.rend(); ++it) {
        write_byte(cpu, it->phys, it->saved);
    }
    planted.clear();
}

const Planted *planted_at(uint64_t rip)
{
    for (const Planted &p : planted) {
        if (p.addr == rip) return &p;
    }
    return nullptr;
}

int hw_slot_at(uint64_t rip)
{
    for (int i = 0; i < kHwSlots; i++) {
        if (hw_slots[i].used && hw_slots[i].addr == rip) return i;
    }
    return -1;
}

bool any_software_breakpoint(void)
{
    for (VcpuBreakpoint *bp = first_cpu ? cpu_breakpoints(first_cpu) : nullptr; bp; bp = bp->next) {
        if (bp->flags & BP_GDB) return true;
    }
    return false;
}

WhvGuestDebug wanted(CPUState *cpu)
{
    WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
    WhvGuestDebug d{};
    bool step = cpu->singlestep_flags & SSTEP_CAP_ENABLE;
    d.single_step = step;
    d.block_interrupts = step && (cpu->singlestep_flags & SSTEP_CAP_NOIRQ) &&
                         (whv_guest_debug_caps(whpx_partition()) & WHV_GUEST_DEBUG_BLOCK_INTERRUPTS);
    d.software_breakpoints = !planted.empty();
    for (int i = 0; i < kHwSlots; i++) {
        if (hw_slots[i].used) {
            d.hardware_breakpoints = true;
            d.dr[i] = hw_slots[i].addr;
            d.dr7 |= 1ull << (2 * i);  // local enable, execute, length 1
        }
    }
    if (d.hardware_breakpoints) d.dr7 |= 0x400;
    d.inject_db = v->inject_db;
    d.inject_bp = v->inject_bp;
    d.enable = d.single_step || d.software_breakpoints || d.hardware_breakpoints || d.inject_db ||
               d.inject_bp;
    return d;
}

bool same(const WhvGuestDebug &a, const WhvGuestDebug &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

bool set_debug(CPUState *cpu, const WhvGuestDebug &d)
{
    WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
    WhvStatus st = whv_set_guest_debug(whpx_partition(), (uint32_t)cpu->cpu_index, &d);
    if (whv_failed(st)) {
        error_report("WHPX: Failed to update exception exit mask,hr=%08lx.", (unsigned long)(uint32_t)st);
        v->debug_valid = false;
        return false;
    }
    v->debug_applied = d;
    v->debug_valid = true;
    v->debug_generation = debug_generation;
    return true;
}

void changed(void)
{
    debug_generation++;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
        if (v) v->debug_valid = false;
    }
}

}  // namespace

uint32_t whpx_debug_step_caps(WhvPartition *p)
{
    unsigned caps = whv_guest_debug_caps(p);
    if (!(caps & WHV_GUEST_DEBUG_SUPPORTED)) return 0;
    uint32_t step = SSTEP_CAP_ENABLE;
    if (caps & WHV_GUEST_DEBUG_BLOCK_INTERRUPTS) step |= SSTEP_CAP_NOIRQ;
    return step;
}

int whpx_insert_breakpoint(CPUState *, int type, uint64_t addr, uint64_t)
{
    CPUState *cpu;
    switch (type) {
    case 0:
        CPU_FOREACH(cpu) {
            cpu_breakpoint_insert(cpu, addr, BP_GDB, nullptr);
        }
        changed();
        return 0;
    case 1:
        for (HwSlot &s : hw_slots) {
            if (!s.used) {
                s = {true, addr};
                changed();
                return 0;
            }
        }
        return -ENOSPC;
    default:
        return -ENOSYS;
    }
}

int whpx_remove_breakpoint(CPUState *, int type, uint64_t addr, uint64_t)
{
    CPUState *cpu;
    int ret = 0;
    switch (type) {
    case 0:
        CPU_FOREACH(cpu) {
            int r = cpu_breakpoint_remove(cpu, addr, BP_GDB);
            if (r && !ret) ret = r;
        }
        changed();
        return ret;
    case 1:
        for (HwSlot &s : hw_slots) {
            if (s.used && s.addr == addr) {
                s = {};
                changed();
                return 0;
            }
        }
        return -ENOENT;
    default:
        return -ENOSYS;
    }
}

void whpx_remove_all_breakpoints(CPUState *cpu)
{
    cpu_breakpoint_remove_all(cpu, BP_GDB);
    for (HwSlot &s : hw_slots) s = {};
    changed();
}

int whpx_guest_debug_changed(CPUState *cpu)
{
    WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
    if (v) v->debug_valid = false;
    return 0;
}

void whpx_debug_vcpu_starting(CPUState *cpu)
{
    if (running_cpus++ == 0 && any_software_breakpoint()) {
        plant(cpu);
        changed();
    }
}

void whpx_debug_vcpu_stopping(CPUState *cpu)
{
    if (--running_cpus == 0 && !planted.empty()) {
        unplant(cpu);
        changed();
    }
}

bool whpx_debug_apply(CPUState *cpu)
{
    WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
    WhvGuestDebug d = wanted(cpu);
    if (v->debug_valid && v->debug_generation == debug_generation && same(d, v->debug_applied)) {
        return true;
    }
    if (!set_debug(cpu, d)) return false;
    // An exception given back is delivered by this run only.
    v->inject_db = v->inject_bp = false;
    return true;
}

bool whpx_debug_breakpoints_active(void)
{
    if (!planted.empty()) return true;
    for (const HwSlot &s : hw_slots) {
        if (s.used) return true;
    }
    return false;
}

bool whpx_debug_breakpoint_at(uint64_t rip)
{
    return planted_at(rip) || hw_slot_at(rip) >= 0;
}

int whpx_debug_step_over(CPUState *cpu, uint64_t rip)
{
    WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
    const Planted *p = planted_at(rip);
    Planted lifted = p ? *p : Planted{};
    bql_unlock();
    start_exclusive();
    // No other vCPU runs guest code while the guest's byte is back.
    if (p) write_byte(cpu, lifted.phys, lifted.saved);
    WhvGuestDebug d{};
    d.enable = d.single_step = true;
    d.block_interrupts = (whv_guest_debug_caps(whpx_partition()) & WHV_GUEST_DEBUG_BLOCK_INTERRUPTS) != 0;
    int r = -1;
    if (set_debug(cpu, d)) {
        cpu->running = true;
        do {
            r = whpx_vcpu_run_loop(&v->run);
        } while (r == WHPX_EXCP_INTERRUPT);
        cpu->running = false;
    }
    if (p) write_byte(cpu, lifted.phys, kBreakpointInsn);
    v->debug_valid = false;
    end_exclusive();
    bql_lock();
    return r;
}

int whpx_debug_classify(CPUState *cpu, const WhvRunVpExitContext *e, uint64_t *rip_io)
{
    uint64_t rip = *rip_io;
    WhpxVcpu *v = (WhpxVcpu *)cpu->accel;
    if (e->exit_reason != WhvRunVpExitReasonException) {
        // A host that cannot carry out the planted instruction itself
        // stops on it all the same.
        return e->emulation_failure && planted_at(rip) ? WHPX_DEBUG_STOP : WHPX_DEBUG_UNEXPECTED;
    }
    switch (e->exception.vector) {
    case 1:
        if ((e->exception.dr6 & kDr6SingleStep) && (cpu->singlestep_flags & SSTEP_CAP_ENABLE)) {
            return WHPX_DEBUG_STOP;
        }
        for (int i = 0; i < kHwSlots; i++) {
            if ((e->exception.dr6 & (1u << i)) && hw_slots[i].used) return WHPX_DEBUG_STOP;
        }
        v->inject_db = true;
        return WHPX_DEBUG_RESUME;
    case 3:
        if (planted_at(rip)) return WHPX_DEBUG_STOP;
        if (planted_at(rip - 1)) {
            *rip_io = rip - 1;
            return WHPX_DEBUG_STOP;
        }
        v->inject_bp = true;
        return WHPX_DEBUG_RESUME;
    default:
        return WHPX_DEBUG_UNEXPECTED;
    }
}
