// "kvmvapic": TPR access patching for 32-bit Windows kernels. Together
// with its option ROM (kvmvapic.bin) the device rewrites the kernel's
// instructions that touch the local APIC's task priority register into
// calls of ROM handlers that keep the TPR in a per-CPU VAPIC slot, which the
// local APIC reads and writes. Driven by port 0x7E and by the local APIC's
// TPR access reports.
//
// Every address here comes from the guest: the ROM state block, its
// relocation list, the VAPIC slots and the instructions to patch are checked
// against the ROM and guest RAM, and an instruction that no longer matches
// at patch time is left alone.
#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include <glib.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/sysbus.h"
#include "hw/i386/x86-linux.h"
#include "hw/intc/apic.h"
#include "migration/vmstate.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/runstate.h"
#include "system/vcpu-memory.h"
#include "target/i386/apic-common.h"
#include "target/i386/cpu.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"

namespace {

enum {
    VAPIC_INACTIVE = 0,
    VAPIC_ACTIVE = 1,
    VAPIC_STANDBY = 2,
};

enum {
    VAPIC_PORT = 0x7E,
    VAPIC_CPU_SHIFT = 7,
    VAPIC_SLOT_SIZE = 1 << VAPIC_CPU_SHIFT,
    VAPIC_ENABLED_OFFSET = 4,
    ROM_BLOCK_SIZE = 512,
    ROM_BLOCK_MASK = ~(ROM_BLOCK_SIZE - 1),
    TPR_ACCESS_READ = 0,
    TPR_ACCESS_WRITE = 1,
    KPCR_SIZE = 0x52,
    KPCR_SELF = 0x1C,
    KPCR_NUMBER = 0x51,
};

struct VapicHandlers {
    uint32_t set_tpr;
    uint32_t set_tpr_eax;
    uint32_t get_tpr[8];
    uint32_t get_tpr_stack;
} __attribute__((packed));

struct GuestRomState {
    char signature[8];
    uint32_t vaddr;
    uint32_t fixup_start;
    uint32_t fixup_end;
    uint32_t vapic_vaddr;
    uint32_t vapic_size;
    uint32_t vcpu_shift;
    uint32_t real_tpr_addr;
    VapicHandlers up;
    VapicHandlers mp;
} __attribute__((packed));

static_assert(sizeof(VapicHandlers) == 44, "handler set layout");
static_assert(sizeof(GuestRomState) == 124, "ROM state block layout");

struct KvmVapic {
    SysBusDevice parent_obj;
    MemoryRegion port;
    MemoryRegion rom_alias;
    uint32_t state;
    uint32_t rom_state_paddr;
    uint32_t rom_state_vaddr;
    uint32_t vapic_paddr;
    uint32_t real_tpr_addr;
    GuestRomState rom_state;
    size_t rom_bytes;
    bool rom_writable;
    VMChangeStateEntry *vm_state_hook;
};

#define KVMVAPIC(obj) OBJECT_CHECK(KvmVapic, (obj), TYPE_KVMVAPIC)

// The TPR instructions, shortest first.
struct TprInstr {
    uint8_t opcode;
    int access;
    uint8_t length;
    uint8_t addr_offset;
    bool modrm_abs;  // the ModRM must be a bare 32-bit displacement
    int modrm_reg;   // required reg field, -1: any
};

constexpr TprInstr tpr_instr[] = {
    {0xA1, TPR_ACCESS_READ, 5, 1, false, -1},   // mov eax, [abs]
    {0xA3, TPR_ACCESS_WRITE, 5, 1, false, -1},  // mov [abs], eax
    {0x89, TPR_ACCESS_WRITE, 6, 2, true, -1},   // mov [abs], r32
    {0x8B, TPR_ACCESS_READ, 6, 2, true, -1},    // mov r32, [abs]
    {0xFF, TPR_ACCESS_READ, 6, 2, true, 6},     // push [abs]
    {0xC7, TPR_ACCESS_WRITE, 10, 2, true, 0},   // mov [abs], imm32
};

constexpr uint8_t vmcall_pattern[] = {0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x01};
constexpr uint8_t outl_pattern[] = {0x90, 0xE7, 0x7E};

bool instr_matches(const TprInstr &t, const uint8_t *op)
{
    if (op[0] != t.opcode) return false;
    if (t.modrm_abs && (op[1] & 0xC7) != 0x05) return false;
    if (t.modrm_reg >= 0 && ((op[1] >> 3) & 7) != t.modrm_reg) return false;
    return true;
}

const TprInstr *find_instr(const uint8_t *op, int access)
{
    for (const TprInstr &t : tpr_instr) {
        if ((access < 0 || t.access == access) && instr_matches(t, op)) return &t;
    }
    return nullptr;
}

X86Vcpu *x86_of(CPUState *cs) { return X86_CPU(cs); }

// Under the hypervisor accelerator with our own local APIC, the reported
// instruction pointer lies after the instruction and the ROM's `out` must
// be skipped by the guest itself.
bool accel_reports_after(CPUState *cs)
{
    LocalApic *apic = x86_of(cs)->apic_state;
    return whpx_allowed && apic && object_dynamic_cast(OBJECT(apic), TYPE_APIC);
}

bool emulated_apic(CPUState *cs)
{
    LocalApic *apic = x86_of(cs)->apic_state;
    return apic && object_dynamic_cast(OBJECT(apic), TYPE_APIC) && !whpx_allowed;
}

uint32_t rom_base(const KvmVapic *s) { return s->rom_state_paddr & ROM_BLOCK_MASK; }

// True when [addr, addr + len) lies inside the mapped ROM.
bool in_rom(const KvmVapic *s, uint64_t addr, uint64_t len)
{
    uint64_t base = rom_base(s);
    return s->rom_writable && s->rom_bytes && addr >= base && len <= s->rom_bytes &&
           addr - base <= s->rom_bytes - len;
}

void phys_read(uint64_t addr, void *buf, size_t len)
{
    address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void phys_write(uint64_t addr, const void *buf, size_t len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

// ---------------------------------------------------------------------------
// The ROM

void vapic_unmap_rom(KvmVapic *s)
{
    if (!s->rom_writable) return;
    memory_region_del_subregion(get_system_memory(), &s->rom_alias);
    object_unparent(OBJECT(&s->rom_alias));
    s->rom_writable = false;
}

// Maps the RAM holding the ROM writable over system memory; the ROM's size
// comes from its header.
bool vapic_map_rom_writable(KvmVapic *s)
{
    vapic_unmap_rom(s);
    s->rom_bytes = 0;
    MemoryRegionSlice slice = memory_region_find(get_system_memory(), 0, 1);
    MemoryRegion *ram = slice.mr;
    if (!ram) return false;
    bool ok = false;
    uint64_t base = rom_base(s);
    if (memory_region_is_ram(ram)) {
        uint64_t ram_size = memory_region_size(ram) - slice.offset_within_region;
        uint8_t *host = (uint8_t *)memory_region_get_ram_ptr(ram) + slice.offset_within_region;
        size_t bytes = base + 2 < ram_size ? (size_t)host[base + 2] * ROM_BLOCK_SIZE : 0;
        uint64_t start = base & ~0xFFFull;
        uint64_t size = ((uint64_t)bytes + (base & 0xE00) + 0xFFF) & ~0xFFFull;
        if (bytes && start + size <= ram_size) {
            s->rom_bytes = bytes;
            memory_region_init_alias(&s->rom_alias, OBJECT(s), "kvmvapic-rom", ram,
                                     slice.offset_within_region + start, size);
            memory_region_add_subregion_overlap(get_system_memory(), start, &s->rom_alias, 1000);
            s->rom_writable = true;
            ok = true;
        }
    }
    memory_region_unref(ram);
    return ok;
}

// The ROM reaches the device through port 0x7E instead of a hypercall.
void patch_hypercalls(KvmVapic *s)
{
    uint32_t base = rom_base(s);
    std::vector<uint8_t> rom(s->rom_bytes);
    phys_read(base, rom.data(), rom.size());
    for (size_t p = 0; p + 9 <= rom.size(); p++) {
        if (memcmp(&rom[p], vmcall_pattern, sizeof(vmcall_pattern)) == 0 &&
            (rom[p + 7] == 0xC1 || rom[p + 7] == 0xD9)) {
            phys_write(base + p + 5, outl_pattern, sizeof(outl_pattern));
        }
    }
}

void vapic_enable_tpr_reporting(bool enable);

bool vapic_prepare(KvmVapic *s)
{
    if (!vapic_map_rom_writable(s)) return false;
    patch_hypercalls(s);
    vapic_enable_tpr_reporting(true);
    return true;
}

bool read_rom_state(KvmVapic *s)
{
    if (!in_rom(s, s->rom_state_paddr, sizeof(GuestRomState))) return false;
    phys_read(s->rom_state_paddr, &s->rom_state, sizeof(s->rom_state));
    return true;
}

void update_guest_rom_state(KvmVapic *s)
{
    if (!read_rom_state(s)) return;
    s->rom_state.real_tpr_addr = s->real_tpr_addr;
    s->rom_state.vcpu_shift = VAPIC_CPU_SHIFT;
    phys_write(s->rom_state_paddr, &s->rom_state, sizeof(s->rom_state));
}

// Finds the kernel's mapping of the ROM for code at IP and relocates the ROM
// to it.
bool update_rom_mapping(KvmVapic *s, CPUState *cs, uint32_t ip)
{
    if (s->state == VAPIC_ACTIVE) return true;
    if (s->state == VAPIC_INACTIVE) return false;
    uint32_t v = s->rom_state_paddr + (ip & 0xF0000000u);
    CPUTranslateResult tr{};
    if (!cpu_translate_for_debug(cs, v & ~0xFFFu, &tr)) return false;
    if ((tr.physical & ~0xFFFull) + (v & 0xFFF) != s->rom_state_paddr) return false;
    if (!read_rom_state(s) || memcmp(s->rom_state.signature, "kvm aPiC", 8) != 0) return false;
    s->rom_state_vaddr = v;
    uint32_t link = s->rom_state.vaddr;
    if (v != link) {
        // The relocation list must lie in the ROM; entries pointing
        // outside it are skipped.
        uint32_t start = s->rom_state.fixup_start, end = s->rom_state.fixup_end;
        uint64_t list = (uint64_t)s->rom_state_paddr + (uint32_t)(start - link);
        if (end < start || !in_rom(s, list, end - start)) return false;
        uint32_t delta = v - link;
        for (uint32_t pos = start; end - pos >= 4; pos += 4) {
            uint32_t off;
            phys_read(list + (pos - start), &off, 4);
            uint64_t word_addr = (uint64_t)s->rom_state_paddr + off;
            if (!in_rom(s, word_addr, 4)) continue;
            uint32_t word;
            phys_read(word_addr, &word, 4);
            word += delta;
            phys_write(word_addr, &word, 4);
        }
        if (!read_rom_state(s)) return false;
    }
    // Derived in both cases: a ROM linked for this very address would
    // otherwise leave the VAPIC area at physical 0.
    s->vapic_paddr = s->rom_state_paddr + (s->rom_state.vapic_vaddr - s->rom_state.vaddr);
    return true;
}

// Enables this CPU's VAPIC slot; the CPU number comes from the kernel's
// processor block at FS.
bool vapic_enable(KvmVapic *s, CPUState *cs)
{
    X86CpuArchState *env = &x86_of(cs)->env;
    uint8_t kpcr[KPCR_SIZE];
    uint32_t fs = (uint32_t)env->segs[R_FS].base;
    if (!s->vapic_paddr || cpu_memory_rw_debug(cs, fs, kpcr, sizeof(kpcr), false) < 0) return false;
    uint32_t self;
    memcpy(&self, kpcr + KPCR_SELF, 4);
    if (self != fs) return false;
    uint64_t slot = (uint64_t)s->vapic_paddr + ((uint64_t)kpcr[KPCR_NUMBER] << VAPIC_CPU_SHIFT);
    if (!in_rom(s, slot, VAPIC_SLOT_SIZE)) return false;
    uint8_t one = 1;
    phys_write(slot + VAPIC_ENABLED_OFFSET, &one, 1);
    apic_enable_vapic(x86_of(cs)->apic_state, slot);
    s->state = VAPIC_ACTIVE;
    return true;
}

// ---------------------------------------------------------------------------
// TPR reporting

void do_enable_tpr_reporting(CPUState *cs, uintptr_t enable)
{
    LocalApic *apic = x86_of(cs)->apic_state;
    if (apic) apic_enable_tpr_access_reporting(apic, enable != 0);
}

void vapic_enable_tpr_reporting(bool enable)
{
    CPUState *cs;
    CPU_FOREACH(cs) {
        LocalApic *apic = x86_of(cs)->apic_state;
        if (!apic) continue;
        // A model without its own reporting switch only keeps the global
        // flag: no need to go to the vCPU's thread (which may not run yet).
        if (cs->created && apic_common_get_class(apic)->enable_tpr_reporting) {
            run_on_cpu(cs, do_enable_tpr_reporting, enable);
        } else {
            do_enable_tpr_reporting(cs, enable);
        }
    }
}

uint32_t call_disp(uint32_t target, uint32_t at) { return target - at - 5; }

struct PatchRequest {
    KvmVapic *s;
    uint32_t ip;
};

bool write_code(CPUState *cs, uint32_t addr, const uint8_t *bytes, size_t len)
{
    return cpu_memory_rw_debug(cs, addr, (void *)bytes, len, true) == 0;
}

// Rewrites the TPR instruction at IP into a call of a ROM handler. Runs
// while no other vCPU executes.
void do_patch_instruction(CPUState *cs, uintptr_t data)
{
    PatchRequest *req = (PatchRequest *)data;
    KvmVapic *s = req->s;
    uint32_t ip = req->ip;
    g_free(req);
    const VapicHandlers *h = current_machine && current_machine->smp.cpus == 1 ? &s->rom_state.up
                                                                                : &s->rom_state.mp;
    uint8_t op[10];
    if (cpu_memory_rw_debug(cs, ip, op, sizeof(op), false) < 0) return;
    // Another vCPU may have changed the code since the report.
    const TprInstr *t = find_instr(op, -1);
    uint32_t addr;
    if (!t) return;
    memcpy(&addr, op + t->addr_offset, 4);
    if ((addr & 0xFFF) != 0x080) return;
    uint8_t patch[10];
    size_t len = 0;
    auto put_call = [&](uint32_t target, uint32_t at) {
        patch[len++] = 0xE8;
        uint32_t d = call_disp(target, at);
        memcpy(patch + len, &d, 4);
        len += 4;
    };
    int reg = (op[1] >> 3) & 7;
    switch (t->opcode) {
    case 0x89:
        patch[len++] = (uint8_t)(0x50 + reg);
        put_call(h->set_tpr, ip + 1);
        break;
    case 0x8B:
        patch[len++] = 0x90;
        put_call(h->get_tpr[reg], ip + 1);
        break;
    case 0xA1:
        put_call(h->get_tpr[0], ip);
        break;
    case 0xA3:
        put_call(h->set_tpr_eax, ip);
        break;
    case 0xC7:
        patch[len++] = 0x68;
        memcpy(patch + len, op + 6, 4);
        len += 4;
        put_call(h->set_tpr, ip + 5);
        break;
    case 0xFF:
        patch[len++] = 0x50;
        put_call(h->get_tpr_stack, ip + 1);
        break;
    default:
        return;
    }
    write_code(cs, ip, patch, len);
}

// The TPR instruction at *IP of ACCESS kind; its TPR address in *TPR.
bool evaluate_tpr_instruction(KvmVapic *s, CPUState *cs, uint32_t *ip, int access)
{
    X86CpuArchState *env = &x86_of(cs)->env;
    uint32_t at = *ip;
    // Only 32-bit kernel code: in 64-bit code the same bytes address
    // relative to the instruction pointer.
    if (!(env->hflags & HF_CS32_MASK) || (env->hflags & HF_CS64_MASK)) return false;
    if ((at & 0xF0000000u) != 0x80000000u && (at & 0xF0000000u) != 0xE0000000u) return false;
    if ((uint32_t)env->regs[R_ESP] == 0) return false;
    uint8_t op[2];
    const TprInstr *t = nullptr;
    if (accel_reports_after(cs)) {
        for (const TprInstr &c : tpr_instr) {
            if (c.access != access) continue;
            if (cpu_memory_rw_debug(cs, at - c.length, op, 2, false) < 0) return false;
            if (instr_matches(c, op)) {
                t = &c;
                at -= c.length;
                break;
            }
        }
    } else if (cpu_memory_rw_debug(cs, at, op, 2, false) == 0) {
        t = find_instr(op, access);
    }
    if (!t) return false;
    uint32_t tpr;
    if (cpu_memory_rw_debug(cs, at + t->addr_offset, &tpr, 4, false) < 0) return false;
    if ((tpr & 0xFFF) != 0x080) return false;
    s->real_tpr_addr = tpr;
    update_guest_rom_state(s);
    *ip = at;
    return true;
}

}  // namespace

void vapic_report_tpr_access(DeviceState *dev, CPUState *cs, uint64_t ip, int access)
{
    KvmVapic *s = KVMVAPIC(dev);
    cpu_synchronize_state(cs);
    uint32_t at = (uint32_t)ip;
    if (!evaluate_tpr_instruction(s, cs, &at, access)) {
        if (s->state == VAPIC_ACTIVE) vapic_enable(s, cs);
        return;
    }
    if (!update_rom_mapping(s, cs, at) || !vapic_enable(s, cs)) return;
    PatchRequest *req = g_new0(PatchRequest, 1);
    req->s = s;
    req->ip = at;
    async_safe_run_on_cpu(cs, do_patch_instruction, (uintptr_t)req);
}

namespace {

// ---------------------------------------------------------------------------
// Port 0x7E

bool find_real_tpr_addr(KvmVapic *s, CPUState *cs)
{
    for (uint64_t page = 0xFFFFF000u; page >= 0x80000000u; page -= 0x1000) {
        CPUTranslateResult tr{};
        if (cpu_translate_for_debug(cs, page, &tr) && (tr.physical & ~0xFFFull) == APIC_DEFAULT_ADDRESS) {
            s->real_tpr_addr = (uint32_t)page + 0x80;
            update_guest_rom_state(s);
            return true;
        }
    }
    return false;
}

void do_skip_rom_out(KvmVapic *, CPUState *cs)
{
    static const uint8_t nop2[] = {0x66, 0x90};
    pause_all_vcpus();
    write_code(cs, (uint32_t)x86_of(cs)->env.eip, nop2, sizeof(nop2));
    resume_all_vcpus();
}

void vapic_write(void *opaque, hwaddr, uint64_t data, unsigned size)
{
    KvmVapic *s = KVMVAPIC(opaque);
    CPUState *cs = current_cpu;
    if (!cs) return;
    cpu_synchronize_state(cs);
    X86CpuArchState *env = &x86_of(cs)->env;
    switch (size) {
    case 2:
        if (s->state == VAPIC_INACTIVE) {
            uint32_t at = (uint32_t)(env->segs[R_CS].base + env->eip);
            s->rom_state_paddr = (at & ROM_BLOCK_MASK) + (uint32_t)(data & 0xFFFF);
            s->state = VAPIC_STANDBY;
        }
        if (!vapic_prepare(s)) {
            s->state = VAPIC_INACTIVE;
            s->rom_state_paddr = 0;
        }
        break;
    case 1:
        if (accel_reports_after(cs)) do_skip_rom_out(s, cs);
        if (s->state == VAPIC_ACTIVE) break;
        if (!update_rom_mapping(s, cs, (uint32_t)env->eip)) break;
        if (!find_real_tpr_addr(s, cs)) break;
        vapic_enable(s, cs);
        break;
    default:
        if (emulated_apic(cs)) apic_poll_irq(x86_of(cs)->apic_state);
        break;
    }
}

uint64_t vapic_read(void *, hwaddr, unsigned) { return 0xFFFFFFFFu; }

const MemoryRegionAccessOps vapic_ops = {
    .read = vapic_read,
    .write = vapic_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---------------------------------------------------------------------------
// Life cycle

void vapic_realize(DeviceState *dev, Error **errp)
{
    KvmVapic *s = KVMVAPIC(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    memory_region_init_io(&s->port, OBJECT(s), &vapic_ops, s, "kvmvapic", 2);
    memory_region_add_subregion(get_system_io(), VAPIC_PORT, &s->port);
    sysbus_init_ioports(sbd, VAPIC_PORT, 2);
    if (nb_option_roms >= MAX_OPTION_ROMS) {
        error_setg(errp, "too many option ROMs");
        return;
    }
    option_rom[nb_option_roms].name = "kvmvapic.bin";
    option_rom[nb_option_roms].bootindex = -1;
    nb_option_roms++;
}

void vapic_reset(DeviceState *dev)
{
    KvmVapic *s = KVMVAPIC(dev);
    s->state = VAPIC_INACTIVE;
    s->rom_state_paddr = 0;
    vapic_enable_tpr_reporting(false);
}

void do_vapic_enable(CPUState *cs, uintptr_t data)
{
    KvmVapic *s = (KvmVapic *)data;
    if (!in_rom(s, s->vapic_paddr, VAPIC_SLOT_SIZE)) return;
    uint8_t one = 1;
    phys_write((uint64_t)s->vapic_paddr + VAPIC_ENABLED_OFFSET, &one, 1);
    apic_enable_vapic(x86_of(cs)->apic_state, s->vapic_paddr);
    s->state = VAPIC_ACTIVE;
}

void kvmvapic_vm_state_change(void *opaque, bool running, RunState)
{
    KvmVapic *s = KVMVAPIC(opaque);
    if (!running) return;
    if (s->state == VAPIC_ACTIVE) {
        if (current_machine->smp.cpus == 1) {
            run_on_cpu(first_cpu, do_vapic_enable, (uintptr_t)s);
        } else {
            uint32_t size = s->rom_state.vapic_size;
            if (in_rom(s, s->vapic_paddr, size)) {
                std::vector<uint8_t> zero(size);
                phys_write(s->vapic_paddr, zero.data(), size);
            }
        }
    }
    yavo_del_vm_change_state_handler(s->vm_state_hook);
    s->vm_state_hook = nullptr;
}

int vapic_post_load(void *opaque, int)
{
    KvmVapic *s = KVMVAPIC(opaque);
    if (s->state == VAPIC_INACTIVE && s->rom_state_paddr != 0) s->state = VAPIC_STANDBY;
    if (s->state > VAPIC_STANDBY) return -1;
    if (s->state != VAPIC_INACTIVE && !vapic_prepare(s)) return -1;
    if (!s->vm_state_hook) s->vm_state_hook = yavo_add_vm_change_state_handler(kvmvapic_vm_state_change, s);
    return 0;
}

#define HF(name) vmstate_field(#name, offsetof(VapicHandlers, name), 4, &vmstate_info_uint32)
const SavedStateField handlers_fields[] = {
    HF(set_tpr),
    HF(set_tpr_eax),
    vmstate_field("get_tpr", offsetof(VapicHandlers, get_tpr), 4, &vmstate_info_uint32, VMS_ARRAY, 0, 8),
    HF(get_tpr_stack),
    vmstate_end_of_fields(),
};
#undef HF

const SavedStateDescription vmstate_handlers = {
    .name = "kvmvapic-handlers",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = handlers_fields,
};

constexpr SavedStateField nested(const char *name, size_t offset, size_t size, const SavedStateDescription *d)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.flags = VMS_NESTED;
    f.nested = d;
    return f;
}

#define RF(name) vmstate_field(#name, offsetof(GuestRomState, name), 4, &vmstate_info_uint32)
const SavedStateField guest_rom_fields[] = {
    vmstate_field("unused", 0, 8, &vmstate_info_unused_buffer, VMS_BYTES),
    RF(vaddr),
    RF(fixup_start),
    RF(fixup_end),
    RF(vapic_vaddr),
    RF(vapic_size),
    RF(vcpu_shift),
    RF(real_tpr_addr),
    nested("up", offsetof(GuestRomState, up), sizeof(VapicHandlers), &vmstate_handlers),
    nested("mp", offsetof(GuestRomState, mp), sizeof(VapicHandlers), &vmstate_handlers),
    vmstate_end_of_fields(),
};
#undef RF

const SavedStateDescription vmstate_guest_rom = {
    .name = "kvmvapic-guest-rom",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = guest_rom_fields,
};

#define SF(name) vmstate_field(#name, offsetof(KvmVapic, name), 4, &vmstate_info_uint32)
const SavedStateField vapic_fields[] = {
    nested("rom_state", offsetof(KvmVapic, rom_state), sizeof(GuestRomState), &vmstate_guest_rom),
    SF(state),
    SF(real_tpr_addr),
    SF(rom_state_vaddr),
    SF(vapic_paddr),
    SF(rom_state_paddr),
    vmstate_end_of_fields(),
};
#undef SF

const SavedStateDescription vmstate_vapic = {
    .name = "kvm-tpr-opt",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = vapic_post_load,
    .fields = vapic_fields,
};

void vapic_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, vapic_reset);
    dc->vmsd = &vmstate_vapic;
    dc->realize = vapic_realize;
}

const TypeDescriptor vapic_type = {
    .name = TYPE_KVMVAPIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(KvmVapic),
    .class_init = vapic_class_init,
};

void vapic_register(void)
{
    type_register_static(&vapic_type);
}

}  // namespace

type_init(vapic_register)
