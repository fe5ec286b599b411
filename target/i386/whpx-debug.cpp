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

// One debug register. A debugger watchpoint takes as many as the naturally
// aligned pieces of its range need; each piece's slot remembers the
// watchpoint (type, address, length) it belongs to.
struct HwSlot {
    bool used;
    uint64_t addr;
    int type;           // GDB type: 1 hardware breakpoint, 2 to 4 watchpoints
    uint64_t len;       // piece length: 1, 2, 4 or 8
    uint64_t wp_addr;   // the watchpoint's range, for removal and stop replies
    uint64_t wp_len;
};

// DR7 condition bits: execute 00, write 01, read or write 11 (x86 has no
// read-only condition, so a read watchpoint also fires on writes).
uint64_t dr7_rw(int type)
{
    switch (type) {
    case 2: return 1;
    case 3:
    case 4: return 3;
    default: return 0;
    }
}

// DR7 length bits: 1 byte 00, 2 bytes 01, 8 bytes 10, 4 bytes 11.
uint64_t dr7_len(uint64_t len)
{
    switch (len) {
    case 2: return 1;
    case 8: return 2;
    case 4: return 3;
    default: return 0;
    }
}

// Splits [addr, addr + len) into naturally aligned pieces of at most 8
// bytes; false when more than MAX are needed.
bool split_range(uint64_t addr, uint64_t len, int max, uint64_t *piece_addr, uint64_t *piece_len, int *n)
{
    *n = 0;
    while (len) {
        uint64_t size = 8;
        while (size > 1 && ((addr & (size - 1)) || size > len)) size >>= 1;
        if (*n == max) return false;
        piece_addr[*n] = addr;
        piece_len[*n] = size;
        (*n)++;
        addr += size;
        len -= size;
    }
    return true;
}

// Changed under the big lock only.
std::vector<Planted> planted;
HwSlot hw_slots[kHwSlots];
int running_cpus;
bool data_breakpoints = true;   // the host stops at write and access conditions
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
        if (hw_slots[i].used && hw_slots[i].type == 1 && hw_slots[i].addr == rip) return i;
    }
    return -1;
}

int free_slots(void)
{
    int n = 0;
    for (const HwSlot &s : hw_slots) n += !s.used;
    return n;
}

void hw_registers(uint64_t dr[4], uint64_t *dr7)
{
    *dr7 = 0;
    for (int i = 0; i < kHwSlots; i++) {
        dr[i] = 0;
        const HwSlot &s = hw_slots[i];
        if (!s.used) continue;
        dr[i] = s.addr;
        *dr7 |= 1ull << (2 * i);  // local enable
        *dr7 |= dr7_rw(s.type) << (16 + 4 * i);
        *dr7 |= (s.type == 1 ? 0 : dr7_len(s.len)) << (18 + 4 * i);
    }
    if (*dr7) *dr7 |= 0x400;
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
    hw_registers(d.dr, &d.dr7);
    d.hardware_breakpoints = d.dr7 != 0;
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
        error_report("KVM: Failed to update exception exit mask,hr=%08lx.", (unsigned long)(uint32_t)st);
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

void whpx_debug_init(WhvPartition *p)
{
    data_breakpoints = !p || (whv_guest_debug_caps(p) & WHV_GUEST_DEBUG_DATA_BREAKPOINTS);
}

uint32_t whpx_debug_step_caps(WhvPartition *p)
{
    unsigned caps = whv_guest_debug_caps(p);
    if (!(caps & WHV_GUEST_DEBUG_SUPPORTED)) return 0;
    uint32_t step = SSTEP_CAP_ENABLE;
    if (caps & WHV_GUEST_DEBUG_BLOCK_INTERRUPTS) step |= SSTEP_CAP_NOIRQ;
    return step;
}

int whpx_insert_breakpoint(CPUState *, int type, uint64_t addr, uint64_t len)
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
                s = {true, addr, 1, 1, addr, 1};
                changed();
                return 0;
            }
        }
        return -ENOSPC;
    case 2:
    case 3:
    case 4: {
        // A host that would run the access through: the debugger hears
        // that watchpoints are not offered instead of waiting forever.
        if (!data_breakpoints) return -ENOSYS;
        if (len == 0 || addr + len - 1 < addr) return -EINVAL;
        uint64_t piece_addr[kHwSlots], piece_len[kHwSlots];
        int n;
        if (!split_range(addr, len, free_slots(), piece_addr, piece_len, &n)) return -ENOSPC;
        int k = 0;
        for (HwSlot &s : hw_slots) {
            if (!s.used && k < n) {
                s = {true, piece_addr[k], type, piece_len[k], addr, len};
                k++;
            }
        }
        changed();
        return 0;
    }
    default:
        return -ENOSYS;
    }
}

int whpx_remove_breakpoint(CPUState *, int type, uint64_t addr, uint64_t len)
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
            if (s.used && s.type == 1 && s.addr == addr) {
                s = {};
                changed();
                return 0;
            }
        }
        return -ENOENT;
    case 2:
    case 3:
    case 4:
        // Every piece of the one watchpoint with this type and range.
        for (HwSlot &s : hw_slots) {
            if (s.used && s.type == type && s.wp_addr == addr && s.wp_len == len) {
                ret = 1;
                s = {};
            }
        }
        if (!ret) return -ENOENT;
        changed();
        return 0;
    default:
        return -ENOSYS;
    }
}

void whpx_debug_hw_registers(uint64_t dr[4], uint64_t *dr7)
{
    hw_registers(dr, dr7);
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
        for (int i = 0; i < kHwSlots; i++) {
            const HwSlot &s = hw_slots[i];
            if (!(e->exception.dr6 & (1u << i)) || !s.used) continue;
            if (s.type != 1) {
                // The access has completed: the stop reply names the
                // watchpoint and the piece that fired.
                cpu->watchpoint_hit_addr = s.addr;
                cpu->watchpoint_hit_flags = s.type == 2   ? BP_MEM_WRITE
                                            : s.type == 3 ? BP_MEM_READ
                                                          : BP_MEM_READ | BP_MEM_WRITE;
            }
            return WHPX_DEBUG_STOP;
        }
        if ((e->exception.dr6 & kDr6SingleStep) && (cpu->singlestep_flags & SSTEP_CAP_ENABLE)) {
            return WHPX_DEBUG_STOP;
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
