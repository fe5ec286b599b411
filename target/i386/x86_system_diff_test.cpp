// The system differential: the same flat guest programs run on a realized
// "max" vCPU under the translating accelerator and on a virtual processor
// of the hypervisor layer over KVM, from the same starting state, until
// `hlt`; the final registers and the memory they wrote must agree.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/memory.h"
#include "system/physmem.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tcg-all.h"
#include "accel/tcg/xpage.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/ydev.h"
#include "system/cpus.h"
#include "target/i386/cpu-control.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/x86-cpu.h"
#include "target/i386/x86-monitor.h"
#include "tcg/tcg.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/thread.h"
#include "yom/object.h"
#include "system/machine_test_util.h"
#include "util/test-paths.h"

// The translator's switch of the lookup after STAC and CLAC (its header
// clashes with the system helpers' names here).
extern bool x86_flag_end_lookup;

namespace {

constexpr uint64_t kRamSize = 4 << 20;
constexpr uint64_t kCodeAddr = 0x1000;

std::vector<uint8_t> load_guest(const char *name)
{
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Segment {
    uint16_t selector;
    uint64_t base;
    uint32_t limit;
    uint16_t attributes;  // type 0-3, S 4, DPL 5-6, P 7, AVL 12, L 13, D/B 14, G 15
};

// Where a program starts: its mode and the state the host sets up.
enum StartMode { kReal, kProtected, kLong };

struct StartState {
    Segment cs, ds;  // DS also serves ES, SS, FS and GS
    uint64_t rip, rsp;
    uint64_t cr0, cr3, cr4, efer;
    uint64_t idt_base, gdt_base;
    uint16_t idt_limit, gdt_limit;
};

StartState real_mode_start()
{
    StartState s{};
    s.cs = {0, 0, 0xffff, 0x9b};
    s.ds = {0, 0, 0xffff, 0x93};
    s.rip = kCodeAddr;
    s.rsp = 0x8000;
    s.cr0 = 0x10;
    s.idt_limit = 0x3ff;
    return s;
}

// Identity page tables at 0x10000: 2 MiB pages for the first GiB, nothing
// above it. The IDT is at 0x4000, the GDT (null, 64-bit code, data) at
// 0x6000.
StartState long_mode_start(uint8_t *ram)
{
    uint64_t *pml4 = (uint64_t *)(ram + 0x10000);
    uint64_t *pdpt = (uint64_t *)(ram + 0x11000);
    uint64_t *pd = (uint64_t *)(ram + 0x12000);
    memset(pml4, 0, 0x3000);
    pml4[0] = 0x11000 | 3;
    pdpt[0] = 0x12000 | 3;
    for (uint64_t i = 0; i < 512; i++) pd[i] = (i << 21) | 0x83;
    const uint64_t gdt[3] = {0, 0x00af9b000000ffffull, 0x00cf93000000ffffull};
    memcpy(ram + 0x6000, gdt, sizeof(gdt));
    StartState s{};
    s.cs = {0x08, 0, 0xffffffff, 0xa09b};
    s.ds = {0x10, 0, 0xffffffff, 0xc093};
    s.rip = kCodeAddr;
    s.rsp = 0x9000;
    s.cr0 = 0x80000011;
    s.cr3 = 0x10000;
    s.cr4 = 1 << 5;
    s.efer = (1 << 8) | (1 << 10);
    s.idt_base = 0x4000;
    s.idt_limit = 0xfff;
    s.gdt_base = 0x6000;
    s.gdt_limit = sizeof(gdt) - 1;
    return s;
}

// PAE paging with 4 KiB pages: the pointer table at 0x20000, one
// directory at 0x21000 whose first two entries point at the tables at
// 0x22000 and 0x23000 (the first 4 MiB), the page at 0x300000 read-only,
// nothing above 4 MiB; CR0.WP set. IDT and GDT as in long mode.
StartState protected_mode_start(uint8_t *ram)
{
    uint64_t *pdpt = (uint64_t *)(ram + 0x20000);
    uint64_t *pd = (uint64_t *)(ram + 0x21000);
    uint64_t *pt = (uint64_t *)(ram + 0x22000);
    memset(pdpt, 0, 0x4000);
    pdpt[0] = 0x21000 | 1;
    pd[0] = 0x22000 | 3;
    pd[1] = 0x23000 | 3;
    for (uint64_t i = 0; i < 1024; i++) pt[i] = (i << 12) | 3;
    pt[0x300] &= ~2ull;
    const uint64_t gdt[3] = {0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull};
    memcpy(ram + 0x6000, gdt, sizeof(gdt));
    StartState s{};
    s.cs = {0x08, 0, 0xffffffff, 0xc09b};
    s.ds = {0x10, 0, 0xffffffff, 0xc093};
    s.rip = kCodeAddr;
    s.rsp = 0x9000;
    s.cr0 = 0x80010011;
    s.cr3 = 0x20000;
    s.cr4 = 1 << 5;
    s.idt_base = 0x4000;
    s.idt_limit = 0x7ff;
    s.gdt_base = 0x6000;
    s.gdt_limit = sizeof(gdt) - 1;
    return s;
}

StartState start_state(StartMode mode, uint8_t *ram)
{
    switch (mode) {
    case kReal:
        return real_mode_start();
    case kProtected:
        return protected_mode_start(ram);
    default:
        return long_mode_start(ram);
    }
}

// A guest access to the test ports 0xe0-0xe3. Reads answer 0x3c in every
// byte on both sides.
struct PortAccess {
    uint16_t port;
    uint8_t size;
    bool write;
    uint32_t value;
    bool operator==(const PortAccess &o) const
    {
        return port == o.port && size == o.size && write == o.write && value == o.value;
    }
};
constexpr uint16_t kTestPort = 0xe0;
uint32_t test_port_read_value(unsigned size)
{
    return 0x3c3c3c3cu & (size >= 4 ? ~0u : (1u << (8 * size)) - 1);
}

// What a run ends with.
struct EndState {
    uint64_t regs[16];
    uint64_t rip, rflags, cr2;
    std::vector<uint8_t> ram;
    std::vector<PortAccess> ports;
};

// The arithmetic flags of EFLAGS; a program's last flag-setting
// instruction may leave some undefined (DIV all six, MUL all but CF, OF).
constexpr uint64_t kArithFlags = 0x8d5;

std::vector<PortAccess> tcg_port_log;

uint64_t tcg_port_read(void *, hwaddr addr, unsigned size)
{
    tcg_port_log.push_back({(uint16_t)(kTestPort + addr), (uint8_t)size, false,
                            test_port_read_value(size)});
    return test_port_read_value(size);
}

void tcg_port_write(void *, hwaddr addr, uint64_t data, unsigned size)
{
    tcg_port_log.push_back({(uint16_t)(kTestPort + addr), (uint8_t)size, true, (uint32_t)data});
}

// A memory-mapped register at kTestMmio on the translator's side that, as
// some devices do (the local APIC), asks for the accessing instruction's
// registers; the block then runs on after the access.
constexpr uint64_t kTestMmio = 0xfe000000;
// What the register saw of its vCPU at each read: the 16 general
// registers, then EFLAGS.
struct SeenState {
    uint64_t regs[16];
    uint64_t eflags;
};
std::vector<SeenState> tcg_mmio_seen;

uint64_t tcg_mmio_read(void *, hwaddr, unsigned size)
{
    if (current_cpu) {
        tcg_synchronize_state(current_cpu);
        X86CpuArchState *env = &X86_CPU(current_cpu)->env;
        SeenState seen;
        memcpy(seen.regs, env->regs, sizeof(seen.regs));
        seen.eflags = cpu_compute_eflags(env);
        tcg_mmio_seen.push_back(seen);
    }
    return 0x5a5a5a5au & (size >= 4 ? ~0u : (1u << (8 * size)) - 1);
}

// The writes the register took: offset, size, value.
struct SeenWrite {
    uint64_t offset;
    unsigned size;
    uint64_t value;
};
std::vector<SeenWrite> tcg_mmio_writes;

void tcg_mmio_write(void *, hwaddr addr, uint64_t value, unsigned size)
{
    tcg_mmio_writes.push_back({addr, size, value});
}

const MemoryRegionAccessOps tcg_mmio_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = tcg_mmio_read;
    o.write = tcg_mmio_write;
    o.valid.min_size = 1;
    o.valid.max_size = 4;
    o.impl.min_size = 1;
    o.impl.max_size = 4;
    return o;
}();

const MemoryRegionAccessOps tcg_port_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = tcg_port_read;
    o.write = tcg_port_write;
    o.valid.min_size = 1;
    o.valid.max_size = 4;
    o.valid.unaligned = true;
    o.impl.min_size = 1;
    o.impl.max_size = 4;
    return o;
}();

// The translating accelerator with a realized "max" vCPU over RAM at 0;
// the vCPU runs on the test's own thread. The accelerator (the translator's
// code buffer) and the RAM are made once for the program; each test that
// takes a side gets the accelerator installed, the RAM mapped and a vCPU of
// its own, and leaves none of them behind: later tests of the program see
// no vCPU, no current machine and no translator hooks on their CPU models.
struct TcgSide {
    bool ready = false;
    X86Vcpu *cpu = nullptr;
    uint8_t *ram = nullptr;

    TcgSide() { enter(); }
    ~TcgSide() { leave(); }
    TcgSide(const TcgSide &) = delete;
    TcgSide &operator=(const TcgSide &) = delete;

private:
    struct Shared {
        MachineState machine{};
        MemoryRegion ram_mr;
        MemoryRegion port_mr;
        MemoryRegion mmio_mr;
        uint8_t *ram = nullptr;
    };
    MachineState *saved_machine = nullptr;
    bool saved_tcg_allowed = false;
    bool saved_memory_tcg_allowed = false;

    static Shared &shared()
    {
        static Shared *sh;
        if (sh) {
            return *sh;
        }
        sh = new Shared();
        module_call_init(MODULE_INIT_YOM);
        cpu_list_init();
        bql_lock();
        if (!get_system_memory()) machine_memory_init();
        bool tcg_was = tcg_allowed, memory_was = memory_tcg_allowed;
        Object *accel = object_new(TYPE_TCG_ACCEL);
        object_property_parse(accel, "thread", "single", &error_abort);
        sh->machine.smp.max_cpus = 1;
        EXPECT_EQ(accel_init_machine((Accelerator *)accel, &sh->machine), 0);
        EXPECT_TRUE(memory_region_init_ram(&sh->ram_mr, nullptr, "diff-ram", kRamSize, &error_abort));
        sh->ram = (uint8_t *)memory_region_get_ram_ptr(&sh->ram_mr);
        memory_region_init_io(&sh->port_mr, nullptr, &tcg_port_ops, nullptr, "diff-ports", 4);
        memory_region_init_io(&sh->mmio_mr, nullptr, &tcg_mmio_ops, nullptr, "diff-mmio", 0x1000);
        tcg_allowed = tcg_was;
        memory_tcg_allowed = memory_was;
        bql_unlock();
        tcg_register_thread();
        return *sh;
    }

    void enter()
    {
        Shared &sh = shared();
        ram = sh.ram;
        bql_lock();
        test_machine_ensure();
        saved_machine = current_machine;
        current_machine = &sh.machine;
        saved_tcg_allowed = tcg_allowed;
        saved_memory_tcg_allowed = memory_tcg_allowed;
        tcg_allowed = true;
        // Writes into RAM drop the blocks translated from it.
        memory_tcg_allowed = true;
        // The CPU reaches the accelerator through the interfaces; no vCPU
        // thread is registered, the test runs the vCPU itself.
        accel_init_interfaces(accel_find("tcg"));
        memory_region_add_subregion(get_system_memory(), 0, &sh.ram_mr);
        memory_region_add_subregion(get_system_io(), kTestPort, &sh.port_mr);
        memory_region_add_subregion(get_system_memory(), kTestMmio, &sh.mmio_mr);
        // The vCPU goes with the test, so the first APIC ID is free again
        // for the next one.
        Object *obj = object_new("max-x86_64-cpu");
        EXPECT_TRUE(object_property_set_uint(obj, "apic-id", 0, &error_abort));
        Error *err = nullptr;
        ready = ydev_realize(DEVICE(obj), nullptr, &err);
        if (!ready) {
            ADD_FAILURE() << error_get_pretty(err);
            error_free(err);
        }
        cpu = X86_CPU(obj);
        bql_unlock();
    }

    void leave()
    {
        Shared &sh = shared();
        // Blocks translated for this vCPU's programs go with it.
        tb_flush__exclusive_or_serial();
        bql_lock();
        // Realize attached the vCPU to the machine: unparenting unrealizes
        // it (and its local APIC), then the test's reference goes.
        object_unparent(OBJECT(cpu));
        object_unref(OBJECT(cpu));
        cpu = nullptr;
        memory_region_del_subregion(get_system_io(), &sh.port_mr);
        memory_region_del_subregion(get_system_memory(), &sh.mmio_mr);
        memory_region_del_subregion(get_system_memory(), &sh.ram_mr);
        accel_remove_interfaces();
        tcg_allowed = saved_tcg_allowed;
        memory_tcg_allowed = saved_memory_tcg_allowed;
        current_machine = saved_machine;
        bql_unlock();
    }

public:
    // FLUSH: the program was written into RAM behind the translator's
    // back, so blocks of an earlier program at the same addresses must go.
    void start(const StartState &s, bool flush = true)
    {
        X86CpuArchState *env = &cpu->env;
        if (flush) {
            tb_flush__exclusive_or_serial();
        }
        bql_lock();
        cpu_reset(CPU(cpu));
        bql_unlock();
        env->cr[3] = s.cr3;
        cpu_x86_update_cr4(cpu, (uint32_t)s.cr4);
        cpu_load_efer(cpu, s.efer);
        cpu_x86_update_cr0(cpu, (uint32_t)s.cr0);
        load_segment_cache(env, R_CS, s.cs.selector, s.cs.base, s.cs.limit,
                           (uint32_t)s.cs.attributes << 8);
        for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
            load_segment_cache(env, seg, s.ds.selector, s.ds.base, s.ds.limit,
                               (uint32_t)s.ds.attributes << 8);
        }
        env->idt.base = s.idt_base;
        env->idt.limit = s.idt_limit;
        env->gdt.base = s.gdt_base;
        env->gdt.limit = s.gdt_limit;
        memset(env->regs, 0, sizeof(env->regs));
        tcg_port_log.clear();
        tcg_mmio_seen.clear();
        tcg_mmio_writes.clear();
        env->regs[R_ESP] = s.rsp;
        env->eip = s.rip;
        env->eflags = 2;
    }

    // Runs until the vCPU halts; false when it does not within the budget.
    bool run(EndState *out)
    {
        TcgVcpu *v = &cpu->tcg;
        v->halted = 0;
        v->exception_index = -1;
        // A kick since the last run (a request raised from outside) has
        // done its work, as on the vCPU thread before it enters guest code.
        __atomic_store_n(&v->exit_pending, 0, __ATOMIC_RELEASE);
        bool halted = false;
        // As on a vCPU thread: devices find the accessing vCPU.
        CPUState *saved_cpu = current_cpu;
        current_cpu = CPU(cpu);
        for (int i = 0; i < 10000 && !halted; i++) {
            halted = cpu_exec(v) == EXCP_HLT;
        }
        current_cpu = saved_cpu;
        X86CpuArchState *env = &cpu->env;
        memcpy(out->regs, env->regs, sizeof(out->regs));
        out->rip = env->eip;
        out->rflags = env->eflags;
        out->cr2 = env->cr[2];
        out->ram.assign(ram, ram + kRamSize);
        out->ports = tcg_port_log;
        return halted;
    }
};

// A virtual processor of the hypervisor layer over its own RAM.
struct KvmSide {
    WhvPartition *p = nullptr;
    uint8_t *ram = nullptr;
    std::string why;
    WhvRunVpExitReason last_exit = WhvRunVpExitReasonNone;

    bool init()
    {
        const char *reason = nullptr;
        if (whv_failed(whv_probe(&reason))) {
            why = std::string("hypervisor unavailable: ") + reason;
            return false;
        }
        if (whv_failed(whv_create_partition(&p)) || whv_failed(whv_setup_partition(p))) {
            why = "the hypervisor refuses a partition";
            return false;
        }
        ram = (uint8_t *)mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(ram, MAP_FAILED);
        EXPECT_EQ(whv_map_gpa_range(p, ram, 0, kRamSize,
                                    WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                        WhvMapGpaRangeFlagExecute),
                  WHV_S_OK);
        EXPECT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
        // What the hypervisor offers for the basic and extended leaves, so
        // that long mode is available.
        std::vector<WhvCpuidEntry> entries;
        for (uint32_t leaf : {0u, 1u, 0x80000000u, 0x80000001u}) {
            uint32_t r[4];
            EXPECT_EQ(whv_get_supported_cpuid(p, leaf, 0, r), WHV_S_OK);
            entries.push_back({leaf, 0, r[0], r[1], r[2], r[3], false});
        }
        // Paravirtual hosts may answer CPUID themselves and refuse a table.
        (void)whv_set_virtual_processor_cpuid(p, 0, entries.data(), entries.size());
        return true;
    }

    ~KvmSide()
    {
        if (p) whv_delete_partition(p);
        if (ram && ram != MAP_FAILED) munmap(ram, kRamSize);
    }

    WhvStatus start(const StartState &s)
    {
        std::vector<WhvRegisterName> names = {
            WhvX64RegisterCr3, WhvX64RegisterCr4, WhvX64RegisterEfer, WhvX64RegisterCr0,
            WhvX64RegisterCs,  WhvX64RegisterDs,  WhvX64RegisterEs,   WhvX64RegisterSs,
            WhvX64RegisterFs,  WhvX64RegisterGs,  WhvX64RegisterIdtr, WhvX64RegisterRip,
            WhvX64RegisterRsp, WhvX64RegisterRflags, WhvX64RegisterGdtr};
        std::vector<WhvRegisterValue> v(names.size());
        memset(v.data(), 0, v.size() * sizeof(v[0]));
        v[0].reg64 = s.cr3;
        v[1].reg64 = s.cr4;
        v[2].reg64 = s.efer;
        v[3].reg64 = s.cr0;
        v[4].segment = {s.cs.base, s.cs.limit, s.cs.selector, s.cs.attributes};
        for (int i = 5; i < 10; i++) {
            v[i].segment = {s.ds.base, s.ds.limit, s.ds.selector, s.ds.attributes};
        }
        v[10].table.base = s.idt_base;
        v[10].table.limit = s.idt_limit;
        v[11].reg64 = s.rip;
        v[12].reg64 = s.rsp;
        v[13].reg64 = 2;
        v[14].table.base = s.gdt_base;
        v[14].table.limit = s.gdt_limit;
        return whv_set_virtual_processor_registers(p, 0, names.data(), (uint32_t)names.size(),
                                                   v.data());
    }

    bool run(EndState *out)
    {
        WhvRunVpExitContext e{};
        out->ports.clear();
        for (int i = 0; i < 1000; i++) {
            EXPECT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
            if (e.exit_reason != WhvRunVpExitReasonX64IoPortAccess) break;
            // The test ports: writes are logged, reads answer as on the
            // translator's side; other ports read as all ones.
            const WhvIoPortAccessContext &io = e.io_port_access;
            for (uint32_t n = 0; n < io.count; n++) {
                uint8_t *d = io.data + n * io.size;
                bool ours = io.port >= kTestPort && io.port < kTestPort + 4;
                uint32_t v = 0;
                if (io.is_write) {
                    memcpy(&v, d, io.size);
                } else {
                    v = ours ? test_port_read_value(io.size) : 0xffffffffu;
                    memcpy(d, &v, io.size);
                }
                if (ours) out->ports.push_back({io.port, (uint8_t)io.size, io.is_write, v});
            }
        }
        WhvRegisterName names[19];
        for (int i = 0; i < 18; i++) names[i] = (WhvRegisterName)(WhvX64RegisterRax + i);
        names[18] = WhvX64RegisterCr2;
        WhvRegisterValue v[19];
        EXPECT_EQ(whv_get_virtual_processor_registers(p, 0, names, 19, v), WHV_S_OK);
        for (int i = 0; i < 16; i++) out->regs[i] = v[i].reg64;
        out->rip = v[16].reg64;
        out->rflags = v[17].reg64;
        out->cr2 = v[18].reg64;
        out->ram.assign(ram, ram + kRamSize);
        last_exit = e.exit_reason;
        return e.exit_reason == WhvRunVpExitReasonX64Halt;
    }
};

const char *const kRegNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

struct Program {
    const char *name;
    const char *binary;
    StartMode mode;
    // The flags the last flag-setting instruction leaves undefined, in
    // RFLAGS and in the image pushed at FLAGS_IMAGE (0: none) of
    // FLAGS_SIZE bytes.
    uint64_t undefined_flags;
    uint64_t flags_image;
    int flags_size;
    // Why the hypervisor side is not compared (null: it is).
    const char *no_hypervisor_run;
    // Checks of the translated run on its own, against known answers.
    void (*check)(const EndState &end);
    // Why the hypervisor side may stop short (an unsupported feature or a
    // shutdown exit) on hosts that do not run everything the program does;
    // the comparison is then skipped with this reason (null: never).
    const char *hypervisor_may_refuse = nullptr;
};

void expect_same(const Program &prog, EndState tcg, EndState kvm)
{
    const uint64_t defined = ~prog.undefined_flags;
    if (prog.flags_image) {
        for (EndState *e : {&tcg, &kvm}) {
            uint64_t v = 0;
            memcpy(&v, &e->ram[prog.flags_image], prog.flags_size);
            v &= defined;
            memcpy(&e->ram[prog.flags_image], &v, prog.flags_size);
        }
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tcg.regs[i], kvm.regs[i]) << kRegNames[i];
    }
    EXPECT_EQ(tcg.rip, kvm.rip) << "rip";
    EXPECT_EQ(tcg.rflags & defined, kvm.rflags & defined) << "rflags";
    EXPECT_EQ(tcg.cr2, kvm.cr2) << "cr2";
    // The first differing byte, if any, rather than megabytes of output.
    size_t n = std::min(tcg.ram.size(), kvm.ram.size());
    size_t i = 0;
    while (i < n && tcg.ram[i] == kvm.ram[i]) i++;
    EXPECT_EQ(i, n) << "memory differs at 0x" << std::hex << i << ": "
                    << (i < n ? (int)tcg.ram[i] : -1) << " and " << (i < n ? (int)kvm.ram[i] : -1);
    EXPECT_TRUE(tcg.ports == kvm.ports) << "port accesses: " << tcg.ports.size() << " and "
                                        << kvm.ports.size();
}


void check_real(const EndState &e)
{
    EXPECT_EQ(e.regs[3] & 0xffff, 0u) << "the saved CS";
    EXPECT_EQ(e.regs[5] & 0xffff, 0x8000u - 6) << "the frame's three words";
    EXPECT_EQ(memcmp(e.ram.data() + 0x3000, "orvik", 5), 0);
    EXPECT_EQ(e.ram[0x3100] | e.ram[0x3101] << 8, 0xbeef);
    EXPECT_EQ(e.regs[0] & 0xffff, 0x1037u) << "the saved IP: the faulting DIV";
    EXPECT_EQ(e.regs[1] & 0x0200, 0u) << "interrupts were off";
}

void check_protected(const EndState &e)
{
    EXPECT_EQ(e.regs[6], 3u) << "error code: present, write, supervisor";
    EXPECT_EQ(e.cr2, 0x300010u);
    EXPECT_EQ(e.regs[5], 0x08u) << "the saved CS";
    EXPECT_EQ(e.regs[0], 0x7fffffffu) << "the page read as zero";
}

void check_long(const EndState &e)
{
    EXPECT_EQ(e.regs[12], 2u) << "error code: not present, write, supervisor";
    EXPECT_EQ(e.cr2, 0x40001234u);
    EXPECT_EQ(e.regs[14], 0x08u) << "the saved CS";
    EXPECT_EQ(e.regs[15], 0x9000u) << "the saved RSP";
}

uint16_t word_at(const EndState &e, size_t a)
{
    return (uint16_t)(e.ram[a] | e.ram[a + 1] << 8);
}
uint32_t dword_at(const EndState &e, size_t a)
{
    return word_at(e, a) | (uint32_t)word_at(e, a + 2) << 16;
}
uint64_t qword_at(const EndState &e, size_t a)
{
    return dword_at(e, a) | (uint64_t)dword_at(e, a + 4) << 32;
}

// Each write back that faults shows the flags of the ADD before it: the
// faulting instruction changed none of them.
void check_flagfault(const EndState &e)
{
    static const char *const what[] = {"rcl m32, 1", "bts m32, reg", "rol m32, cl", "ror m32, 3",
                                       "rcr m16, cl", "btc m32, imm", "arpl m16", "rol m8, 1"};
    EXPECT_EQ(e.regs[7], 0x5000u + 4 * 8) << "every case faulted once";
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(dword_at(e, 0x5000 + 4 * i) & kArithFlags, 0x11u) << what[i];
    }
}

void check_modes(const EndState &e)
{
    // Real mode.
    EXPECT_EQ(word_at(e, 0x3000), 0x1111) << "MOV ES";
    EXPECT_EQ(word_at(e, 0x3002), 0x2222) << "PUSH ES, POP FS";
    EXPECT_EQ(word_at(e, 0x3004), 0x3333) << "far call";
    EXPECT_EQ(word_at(e, 0x3006), 0x4444) << "INT through the vector table";
    EXPECT_EQ(word_at(e, 0x3014), 0x1234) << "LES offset";
    EXPECT_EQ(word_at(e, 0x3016), 0x0040) << "LES selector";
    EXPECT_EQ(e.ram[0x3018], 0x3c) << "IN";
    // Protected mode.
    EXPECT_EQ(word_at(e, 0x3030), 0x4f) << "SGDT limit";
    EXPECT_EQ(word_at(e, 0x3038), 0x7ff) << "SIDT limit";
    EXPECT_EQ(dword_at(e, 0x303a), 0x4000u) << "SIDT base";
    EXPECT_EQ(word_at(e, 0x3040) & 0x1, 1) << "SMSW: PE";
    EXPECT_EQ(dword_at(e, 0x3048), 0x6666u) << "far call and return";
    // Long mode.
    EXPECT_EQ(word_at(e, 0x3050), 0x40) << "STR after LTR";
    EXPECT_EQ(qword_at(e, 0x3108), 0x7777u) << "SWAPGS";
    EXPECT_EQ(qword_at(e, 0x3058), 0x1239u + 0x100) << "SYSCALL and SYSRET";
    EXPECT_EQ(qword_at(e, 0x3070), 3u) << "three #GP at CPL 3";
    EXPECT_EQ(e.regs[13], 0u) << "#GP(0)";
    EXPECT_EQ(e.regs[9], 0x3bu) << "the last #GP came from CPL 3";
    EXPECT_EQ(e.regs[15], 0x33u) << "with the user stack segment";
    EXPECT_EQ(e.regs[12], 0xa000u) << "and the user stack";
    EXPECT_EQ(e.regs[6], 0x9000u - 40) << "on the TSS stack";
    const std::vector<PortAccess> ports = {{0xe0, 1, true, 0x5a},
                                           {0xe1, 1, false, 0x3c},
                                           {0xe2, 1, true, 0x77},
                                           {0xe2, 2, true, 0x1357}};
    EXPECT_TRUE(e.ports == ports) << e.ports.size() << " port accesses";
}

void check_modes_full(const EndState &e)
{
    check_modes(e);
    EXPECT_EQ(dword_at(e, 0x3044), 0x5555u) << "INT through a 32-bit gate";
    EXPECT_EQ(qword_at(e, 0x3060), qword_at(e, 0x3078)) << "SYSCALL: RCX is the return address";
    EXPECT_EQ(qword_at(e, 0x3068), 0x6u) << "SYSCALL: R11 holds RFLAGS";
    EXPECT_EQ(qword_at(e, 0x3080), 0x3bu) << "INT 0x80 from CPL 3";
    EXPECT_EQ(qword_at(e, 0x3088), 0xa000u) << "INT 0x80 pushed the user stack";
}

void check_sysinsn(const EndState &e)
{
    EXPECT_EQ(word_at(e, 0x3000), 0x0011) << "SMSW";
    EXPECT_EQ(word_at(e, 0x3002), 0x001f) << "LMSW sets MP, EM, TS and keeps PE";
    EXPECT_EQ(word_at(e, 0x3004), 0x0017) << "CLTS";
    EXPECT_EQ(word_at(e, 0x3006), 0x0011) << "MOV CR0";
    EXPECT_EQ(word_at(e, 0x3010), 0x17) << "SGDT limit";
    EXPECT_EQ(qword_at(e, 0x3012), 0x6000u) << "SGDT base, 64 bits";
    EXPECT_EQ(word_at(e, 0x3020), 0xfff) << "SIDT limit";
    EXPECT_EQ(qword_at(e, 0x3022), 0x4000u) << "SIDT base";
    EXPECT_EQ(qword_at(e, 0x3032), 0x7000u) << "LGDT";
    EXPECT_EQ(qword_at(e, 0x3048), 0x20u) << "CR4";
    EXPECT_EQ(qword_at(e, 0x3050), 0x220u) << "CR4 written";
    EXPECT_EQ(qword_at(e, 0x3058), 0x12345678u) << "DR0";
    EXPECT_EQ(qword_at(e, 0x3060), 0x40400u) << "DR1";
    EXPECT_EQ(dword_at(e, 0x3068), 0x11112222u) << "RDMSR STAR low";
    EXPECT_EQ(dword_at(e, 0x306c), 0x00230010u) << "RDMSR STAR high";
    EXPECT_EQ(qword_at(e, 0x3070), 0x3939u) << "GS base";
    EXPECT_EQ(qword_at(e, 0x3078), 0x3838u) << "SWAPGS";
    EXPECT_EQ(dword_at(e, 0x3080), 0x3800u) << "SWAPGS twice";
    EXPECT_EQ(dword_at(e, 0x3090), 0x01010101u) << "RETF, JMP FAR, CALL FAR, back";
    EXPECT_EQ(e.ram[0x3094], 1) << "IRETQ";
    EXPECT_EQ(word_at(e, 0x3098), 0x10) << "PUSH FS, POP GS";
    EXPECT_EQ(word_at(e, 0x309a), 0x10) << "MOV SS";
    const std::vector<PortAccess> ports = {{0xe0, 1, true, 0x5a}};
    EXPECT_TRUE(e.ports == ports);
}

void check_sysinsn_full(const EndState &e)
{
    check_sysinsn(e);
    EXPECT_EQ(dword_at(e, 0x3088), 0x00000101u) << "VERR, VERW of data; VERW of code; beyond";
    EXPECT_EQ(e.ram[0x308c], 0) << "LSL beyond the GDT clears ZF";
    EXPECT_EQ(qword_at(e, 0x30a0), 0x00a09b00u) << "LAR of the 64-bit code segment";
    EXPECT_EQ(qword_at(e, 0x30a8), 0xffffffffu) << "LSL of a 4 GiB segment";
    EXPECT_EQ(qword_at(e, 0x30b0), 0xffffffffu) << "and a failing LSL leaves the register";
    EXPECT_EQ(dword_at(e, 0x30b8), 1u) << "XCR0 after reset";
    EXPECT_EQ(dword_at(e, 0x30bc), 3u) << "XCR0 after XSETBV";
    EXPECT_EQ(e.regs[0], 0x5bu) << "the run ended in MWAIT";
}

void check_privileges(const EndState &e)
{
    EXPECT_EQ(dword_at(e, 0x3000), 0x600du) << "the call gate's answer";
    EXPECT_EQ(dword_at(e, 0x3004), 0x1bu) << "call gate: the caller's CS";
    EXPECT_EQ(dword_at(e, 0x3008), 0x1234u) << "call gate: the copied parameter";
    EXPECT_EQ(dword_at(e, 0x300c), 0x23u) << "call gate: the caller's SS";
    EXPECT_EQ(dword_at(e, 0x3010), 0x9000u - 20) << "call gate: on the TSS stack";
    EXPECT_EQ(dword_at(e, 0x303c), 0xa000u) << "RETF 4 released the parameter";
    EXPECT_EQ(dword_at(e, 0x3014), 0x1bu) << "trap gate from CPL 3";
    EXPECT_EQ(dword_at(e, 0x3018), 0x9000u - 20) << "trap gate: on the TSS stack";
    EXPECT_EQ(dword_at(e, 0x301c), 2u) << "two #GP";
    EXPECT_EQ(dword_at(e, 0x3020), 0u) << "CLI: #GP(0)";
    EXPECT_EQ(dword_at(e, 0x3024), 0x20au) << "INT through a DPL 0 gate: #GP(vector * 8 + 2)";
    EXPECT_EQ(dword_at(e, 0x3028), 0x28u) << "the new task's back link";
    EXPECT_EQ(word_at(e, 0x302c) & ~3, 0x38) << "TR in the new task";
    EXPECT_NE(dword_at(e, 0x3030) & 0x4000, 0u) << "NT in the new task";
    EXPECT_EQ(dword_at(e, 0x3038), 0xa000u) << "back in the first task";
    EXPECT_EQ(word_at(e, 0x3034), 0x28) << "TR after the nested return";
    EXPECT_EQ(dword_at(e, 0x3040), 0x8800u) << "SYSENTER: the stack";
    EXPECT_EQ(word_at(e, 0x3044), 0x10) << "SYSENTER: the stack segment";
    EXPECT_EQ(dword_at(e, 0x3048), 0xa000u - 0x10) << "SYSEXIT: ECX is the stack";
    EXPECT_EQ(word_at(e, 0x304c), 0x1b) << "SYSEXIT: back at CPL 3";
    EXPECT_EQ(e.regs[7], 0x1bu) << "the last trap came from CPL 3";
    EXPECT_EQ(e.regs[6], 0x9000u - 20);
}

void check_iobpt(const EndState &e)
{
    EXPECT_EQ(e.regs[3], 2u) << "DR6: breakpoint 1";
    EXPECT_EQ(e.regs[8] & 0xfff, 0x068u) << "the trap's RIP is after the OUT";
    EXPECT_EQ(e.regs[10] & 0x8d5, 0x894u) << "the flags before the trap are kept";
    const std::vector<PortAccess> ports = {{0xe0, 1, true, 0x11}, {0xe3, 1, true, 0x22}};
    EXPECT_TRUE(e.ports == ports);
}

void check_vm86(const EndState &e)
{
    EXPECT_EQ(e.ram[0x3000], 0x3c) << "IN from the port the bitmap allows";
    EXPECT_EQ(dword_at(e, 0x3010), 5u) << "#GP: CLI, IN, INT, PUSHF, HLT";
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(dword_at(e, 0x3020 + 4 * i), 0u) << "error code " << i;
    }
    EXPECT_EQ(word_at(e, 0x3004), 0x700) << "PUSHF pushed nothing";
    EXPECT_EQ(e.regs[6] & 0x23000, 0x20000u) << "the last #GP came from virtual-8086 mode";
    EXPECT_EQ(e.regs[7], 0x900u) << "with its stack segment";
    const std::vector<PortAccess> ports = {{0xe0, 1, false, 0x3c}};
    EXPECT_TRUE(e.ports == ports);
}

void check_svm(const EndState &e)
{
    EXPECT_EQ(qword_at(e, 0x3000), 0x21000u) << "RAX after VMRUN is the host's";
    EXPECT_EQ(qword_at(e, 0x3008), 0x72u) << "the first exit: CPUID";
    EXPECT_EQ(qword_at(e, 0x3018), 0x42u) << "the guest's RBX came back in RBX";
    EXPECT_EQ(qword_at(e, 0x3020), 0x78u) << "the second exit: HLT";
    EXPECT_EQ(qword_at(e, 0x3028), qword_at(e, 0x3010) + 8) << "the HLT after CPUID, PUSH and MOV";
    EXPECT_EQ(qword_at(e, 0x3030), 0xa000u - 8) << "the guest's stack";
    EXPECT_EQ(qword_at(e, 0x3038), 0x99u) << "the guest ran on to its HLT";
}

void check_smc(const EndState &e)
{
    EXPECT_EQ(e.regs[8], 1u) << "the function as first translated";
    EXPECT_EQ(e.regs[9], 2u) << "the function after the store into its page";
    EXPECT_EQ(e.regs[1], 7u) << "the instruction the running block rewrote";
}

void check_cr3switch(const EndState &e)
{
    uint32_t x = 1;
    for (int i = 0; i < 40; i++) {
        x = x * 3 + 1;  // the first space's routine
        x = x * 5 + 7;  // the second's
    }
    EXPECT_EQ(qword_at(e, 0x5000), x) << "each space's code after each CR3 write";
    EXPECT_EQ(qword_at(e, 0x5008), x) << "the same with global pages beside them";
    EXPECT_EQ(qword_at(e, 0x5010), 27u) << "the remapped page's code after INVLPG";
    EXPECT_EQ(qword_at(e, 0x5018), 4u) << "the page mapped back, after CR3 writes";
}

void check_retremap(const EndState &e)
{
    uint32_t x = 0;
    for (int i = 0; i < 10; i++) {
        x = x * 3 + 1;  // the first page's code after the return
    }
    for (int i = 1; i <= 40; i++) {
        x = x * 3 + (i % 2 ? 7 : 1);  // the other page's code, and back
    }
    EXPECT_EQ(qword_at(e, 0x5000), x) << "returns across CR3 writes";
    EXPECT_EQ(qword_at(e, 0x5008), x) << "returns across INVLPG of the remapped page";
}

// The straddling block's answer: every round INNER passes of x * 3 plus
// the immediate, whose high half the next page gives (0, then 1 after the
// fourth round when it CHANGES, 0 after the eighth, ...).
uint32_t straddle_answer(bool changes = true)
{
    uint32_t x = 0;
    for (int i = 0; i < 24; i++) {
        const uint32_t imm = 1 + ((changes ? (uint32_t)i / 4 % 2 : 0) << 16);
        for (int k = 0; k < 8; k++) {
            x = x * 3 + imm;
        }
    }
    return x;
}

void check_straddle16(const EndState &e)
{
    EXPECT_EQ(qword_at(e, 0x5000) & 0xffffffff, straddle_answer()) << "stores into the next page";
    EXPECT_EQ(qword_at(e, 0x5008) & 0xffffffff, straddle_answer(false))
        << "the next page's translation dropped, the jumps still chained";
    EXPECT_EQ(qword_at(e, 0x5010) & 0xffffffff, straddle_answer(false))
        << "every translation dropped";
}

void check_straddle(const EndState &e)
{
    const uint32_t x = straddle_answer();
    EXPECT_EQ(qword_at(e, 0x5000), x) << "the next page remapped, then INVLPG";
    EXPECT_EQ(qword_at(e, 0x5008), x) << "stores into the next page";
    EXPECT_EQ(qword_at(e, 0x5010), x) << "the next page remapped, then a CR3 reload";
    EXPECT_EQ(qword_at(e, 0x5018), x) << "the next page unmapped and mapped again";
    EXPECT_EQ(qword_at(e, 0x5020), 5u) << "page faults";
    EXPECT_EQ(qword_at(e, 0x5028), 0x40000ffdu) << "at the crossing instruction";
    EXPECT_EQ(qword_at(e, 0x5030), 0x40001000u) << "for its bytes on the next page";
    EXPECT_EQ(qword_at(e, 0x5038), 0u) << "a page not present (no fetch bit without NX)";
}

void check_smap(const EndState &e)
{
    EXPECT_EQ(qword_at(e, 0x5000), 300u * 8) << "reads of the user page between STAC and CLAC";
    EXPECT_EQ(qword_at(e, 0x5008) & AC_MASK, 0u) << "AC after CLAC";
    EXPECT_EQ(qword_at(e, 0x5010) & AC_MASK, (uint64_t)AC_MASK) << "AC after STAC";
    EXPECT_EQ(e.regs[10], 0x10c5u) << "the read with AC clear faults";
    EXPECT_EQ(e.regs[12], 0x200000u);
    EXPECT_EQ(e.regs[13], 1u) << "a protection fault of a supervisor read";
}

void check_xpage(const EndState &e)
{
    const int rounds = 24;
    uint32_t x = 0;
    bool second = false;
    for (int i = 0; i < rounds; i++) {
        x = second ? x * 5 + 7 : x * 3 + 1;
        second ^= (i & 3) == 3;
    }
    EXPECT_EQ(qword_at(e, 0x5000), x) << "direct calls across CR3 writes";
    EXPECT_EQ(qword_at(e, 0x5008), x) << "direct calls across INVLPG of the remapped page";
    x = 0;
    for (int i = 0; i < rounds; i++) {
        x = x * 3 + 1;  // the first linear page
        x = i <= rounds / 2 ? x * 3 + 1 : x * 5 + 7;  // the alias, remapped halfway
    }
    EXPECT_EQ(qword_at(e, 0x5010), x) << "direct calls through two aliases of one page";
    x = 0;
    uint32_t inc = 1;
    for (int i = 0; i < rounds; i++) {
        x = x * 3 + inc;
        inc += (i & 7) == 5 ? 2 : 0;
    }
    EXPECT_EQ(qword_at(e, 0x5018), x) << "direct calls across stores into the called code";
    x = 0;
    second = false;
    for (int i = 0; i < rounds; i++) {
        x = second ? x * 5 + 4 : x * 3 + 2;
        second ^= (i & 3) == 3;
    }
    EXPECT_EQ(qword_at(e, 0x5020), x) << "direct jumps across CR3 writes";
    x = 0;
    second = false;
    for (int i = 0; i < rounds; i++) {
        x = second ? x * 5 + 7 : x * 3 + 1;
        second ^= (i & 3) == 3;
    }
    EXPECT_EQ(qword_at(e, 0x5028), x) << "direct calls to a global page across CR4.PGE toggles";
    EXPECT_EQ(qword_at(e, 0x5030), x)
        << "direct calls into a 2 MiB page across INVLPG of another of its pieces";
    EXPECT_EQ(qword_at(e, 0x5038), x)
        << "direct calls across INVLPG after data pages pushed the page out of the TLB";
}

void check_wrap32(const EndState &e)
{
    EXPECT_EQ(dword_at(e, 0x3008), 0x2211u) << "dword store: the low half below 4 GiB";
    EXPECT_EQ(dword_at(e, 0x300c), 0x4433u) << "dword store: the high half at linear 0";
    EXPECT_EQ(word_at(e, 0x201000), 0x8877) << "dword store after INVLPG moved linear 0";
    EXPECT_EQ(dword_at(e, 0x3000), 0xddccbbaau) << "dword load across 4 GiB";
    EXPECT_EQ(dword_at(e, 0x3020), 0x66u) << "word store: the high byte at linear 0";
    EXPECT_EQ(dword_at(e, 0x3004), 0x7755u) << "word load across 4 GiB";
    EXPECT_EQ(dword_at(e, 0x200ff8), 0x03020100u) << "16-byte store, low half";
    EXPECT_EQ(word_at(e, 0x200ffc), 0x0504) << "16-byte store, low half";
    EXPECT_EQ(qword_at(e, 0x3010), 0x0706050403020100u) << "16-byte load, low half";
    EXPECT_EQ(qword_at(e, 0x3018), 0x1b1a19180b0a0908u)
        << "16-byte load, high half from linear 0, where the store put it";
    EXPECT_EQ(dword_at(e, 0x3024), 0x12345678u) << "an instruction across 4 GiB";
}

void check_wrap64(const EndState &e)
{
    EXPECT_EQ(dword_at(e, 0x3008), 0x4433u) << "the high half at linear 0x100000000";
    EXPECT_EQ(dword_at(e, 0x300c), 0u) << "linear 0 untouched";
    EXPECT_EQ(word_at(e, 0x3ffffe), 0xbbaa);
    EXPECT_EQ(dword_at(e, 0x3000), 0xddccbbaau) << "the load from both pages";
}

// Pairs of what the aliased code saw and what it should have seen.
void check_alias_pairs(const EndState &e, uint64_t count)
{
    EXPECT_EQ(qword_at(e, 0x5000), count) << "pairs recorded";
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t at = 0x5100 + 16 * i;
        EXPECT_EQ(qword_at(e, at), qword_at(e, at + 8)) << "pair " << i << std::hex << " at 0x" << at;
    }
}

// Four rounds of PER_ROUND pairs, two stores, two strings of 4 and their
// bytes, three version checks, three moved returns, three patch checks,
// then SYSCALL_ROUNDS of 3.
void check_alias64_pairs(const EndState &e, int per_round, int syscall_rounds)
{
    check_alias_pairs(e, 4 * per_round + 2 + 2 * 4 + 2 + 3 + 3 + 3 + 3 * syscall_rounds);
}

void check_alias64(const EndState &e)
{
    check_alias64_pairs(e, 15, 0);
}

void check_alias64_full(const EndState &e)
{
    check_alias64_pairs(e, 18, 2);
}

void check_alias16(const EndState &e)
{
    // Four far calls of three pairs in real mode, two rounds of four in
    // protected mode.
    check_alias_pairs(e, 4 * 3 + 2 * 4);
}

// A record of sysdiff_midfault.inc: FIELD of record I.
enum { kRecRip = 16, kRecFlags = 17, kRecCr2 = 18, kRecErr = 19 };
uint64_t record_at(const EndState &e, int i, int field)
{
    return qword_at(e, 0x20000 + 160 * (size_t)i + 8 * (size_t)field);
}

// The registers and flags of record REF (the line stopped before the
// access) against those of record GOT (the access in the middle of its
// block), as the exception saw them. RF is left out: a trap does not set
// it where a fault may.
void expect_records_agree(const EndState &e, int ref, int got, const char *what)
{
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(record_at(e, got, r), record_at(e, ref, r)) << what << ": " << kRegNames[r];
    }
    EXPECT_EQ(record_at(e, got, kRecFlags) & ~0x10000ull, record_at(e, ref, kRecFlags) & ~0x10000ull)
        << what << ": rflags";
}

void check_midfault(const EndState &e)
{
    // The error code: not present (read 0, write 2), read-only written 3.
    static const struct {
        const char *what;
        uint64_t cr2, err;
    } pairs[] = {
        {"load", 0x200100, 0},
        {"store", 0x200108, 2},
        {"add from memory after a compare", 0x200200, 0},
        {"load across into the absent page", 0x200000, 0},
        {"store across", 0x200000, 2},
        {"leave", 0x200040, 0},
        {"pop to memory", 0x200300, 2},
        {"zero-extending load", 0x200102, 0},
        {"add to memory", 0x200100, 2},
        {"add to memory across into the absent page", 0x200000, 2},
        {"increment", 0x200108, 2},
        {"not of a byte", 0x200103, 2},
        {"shift", 0x200104, 2},
        {"subtract with borrow", 0x200108, 2},
        {"exchange-add", 0x200100, 2},
        {"compare-exchange", 0x200100, 2},
        {"bit test and set", 0x200100, 2},
        {"eight-byte compare-exchange", 0x200100, 2},
        {"locked compare-exchange", 0x200100, 2},
        {"locked add", 0x200100, 2},
        {"locked bit test and reset", 0x200100, 2},
        {"exchange", 0x200110, 2},
        {"read-modify-write across onto the read-only page", 0x200000, 3},
        {"locked compare-exchange on the read-only page", 0x200100, 3},
        {"exchange on the read-only page", 0x200110, 3},
    };
    const int n = (int)(sizeof(pairs) / sizeof(pairs[0]));
    ASSERT_EQ(qword_at(e, 0x7f00), 0x20000u + 160 * (2 * n + 2)) << "records made";
    for (int i = 0; i < n; i++) {
        expect_records_agree(e, 2 * i, 2 * i + 1, pairs[i].what);
        EXPECT_EQ(record_at(e, 2 * i + 1, kRecCr2), pairs[i].cr2) << pairs[i].what;
        EXPECT_EQ(record_at(e, 2 * i + 1, kRecErr), pairs[i].err) << pairs[i].what;
    }
    EXPECT_EQ(record_at(e, 0, kRecErr) & 0xff, 0u);
    EXPECT_EQ(qword_at(e, 0x7e00), 0x0102030405060708u)
        << "the read-modify-write across wrote below the absent page";
    const int copy = 2 * n;
    EXPECT_EQ(record_at(e, copy, 1), 24u) << "string copy: RCX after 8 bytes";
    EXPECT_EQ(record_at(e, copy, 6), 0x7c08u) << "string copy: RSI";
    EXPECT_EQ(record_at(e, copy, 7), 0x200000u) << "string copy: RDI";
    EXPECT_EQ(record_at(e, copy, kRecCr2), 0x200000u);
    EXPECT_EQ(record_at(e, copy + 1, kRecCr2) & ~0xfffull, 0x200000u);
}

// The device saw, at each read in the middle of a block, what the UD2
// before it saw: every register and the arithmetic flags. Each data
// breakpoint's trap saw what a UD2 right after the access saw.
void check_midmmio(const EndState &e)
{
    const int n = 4;
    ASSERT_EQ(qword_at(e, 0x7f00), 0x20000u + 160 * (n + 6)) << "records made";
    // The add through the read-only mapping: a write fault, no device read.
    expect_records_agree(e, n, n + 1, "read-modify-write of the read-only device mapping");
    EXPECT_EQ(record_at(e, n + 1, kRecCr2), 0xfe200008u);
    EXPECT_EQ(record_at(e, n + 1, kRecErr), 3u) << "present, write";
    const int dr = n + 2;
    expect_records_agree(e, dr, dr + 2, "write breakpoint");
    expect_records_agree(e, dr + 1, dr + 3, "access breakpoint");
    EXPECT_EQ(record_at(e, dr + 2, kRecErr), 1u) << "DR6.B0";
    EXPECT_EQ(record_at(e, dr + 3, kRecErr), 2u) << "DR6.B1";
    ASSERT_EQ(tcg_mmio_seen.size(), (size_t)n) << "device reads";
    for (int i = 0; i < n; i++) {
        for (int r = 0; r < 16; r++) {
            EXPECT_EQ(tcg_mmio_seen[i].regs[r], record_at(e, i, r)) << "read " << i << ": "
                                                                    << kRegNames[r];
        }
        EXPECT_EQ(tcg_mmio_seen[i].eflags & kArithFlags, record_at(e, i, kRecFlags) & kArithFlags)
            << "read " << i << ": the flags";
    }
    EXPECT_EQ(qword_at(e, 0x7e00), 0x5a5a5a5au) << "the dword read";
    EXPECT_EQ(qword_at(e, 0x7e10), 0x5au) << "the byte read";
    // The add to the register read it once (above) and wrote it once.
    ASSERT_EQ(tcg_mmio_writes.size(), 1u) << "device writes";
    EXPECT_EQ(tcg_mmio_writes[0].offset, 8u);
    EXPECT_EQ(tcg_mmio_writes[0].size, 4u);
    EXPECT_EQ(tcg_mmio_writes[0].value, 0x5a5a5a6au);
}

const Program kPrograms[] = {
    {"RealModeDivideErrorThroughTheVectorTable", "sysdiff_real.bin", kReal, kArithFlags, 0x7ffe, 2,
     nullptr, check_real},
    {"ProtectedModeWriteProtectFaultWithPae4KPages", "sysdiff_prot.bin", kProtected, 0, 0x8ffc, 4,
     nullptr, check_protected},
    {"WriteBackFaultsSeeTheFlagsOfTheInstructionBefore", "sysdiff_flagfault.bin", kProtected, 0,
     0, 0, nullptr, check_flagfault},
    {"LongModePageFaultThroughTheIdt", "sysdiff_long.bin", kLong, kArithFlags & ~0x801ull, 0x8fe8,
     8, nullptr, check_long},
    {"RealToProtectedToLongModeWithPrivilegeChanges", "sysdiff_modes.bin", kReal, 0, 0, 0,
     nullptr, check_modes},
    {"SystemInstructionsAtCplZeroInLongMode", "sysdiff_sysinsn.bin", kLong, 0, 0, 0, nullptr,
     check_sysinsn},
    {"SystemInstructionsWithSegmentChecks", "sysdiff_sysinsn_full.bin", kLong, 0, 0, 0, nullptr,
     check_sysinsn_full,
     "this KVM host stops VERR, VERW, LAR and LSL with an unsupported-feature exit (paravirtual "
     "KVM such as kvm_pvm)"},
    {"ProtectedModeCallGateTrapGatesTaskSwitchAndSysenter", "sysdiff_privileges.bin", kReal, 0, 0, 0,
     nullptr, check_privileges,
     "this KVM host stops a 32-bit protected-mode INT/IRET with an unsupported-feature exit "
     "(paravirtual KVM such as kvm_pvm)"},
    {"IoBreakpointTrapsAfterTheOut", "sysdiff_iobpt.bin", kLong, 0, 0, 0,
     "KVM completes a port access that exits to the host without the I/O breakpoint check: "
     "the breakpoint never fires there",
     check_iobpt},
    {"Virtual8086ModeIoplAndIoPermission", "sysdiff_vm86.bin", kReal, 0, 0, 0, nullptr,
     check_vm86,
     "this KVM host stops a 32-bit protected-mode INT/IRET with an unsupported-feature exit "
     "(paravirtual KVM such as kvm_pvm)"},
    {"SvmGuestWithInterceptedCpuidAndHlt", "sysdiff_svm.bin", kLong, 0, 0, 0,
     "the hypervisor's virtual processor has no SVM to nest", check_svm},
    {"SelfModifyingCodeInAnotherPageAndInTheRunningBlock", "sysdiff_smc.bin", kLong,
     kArithFlags, 0, 0, nullptr, check_smc},
    {"ModeSwitchesWithThirtyTwoBitGateAndSystemCall", "sysdiff_modes_full.bin", kReal, 0, 0, 0,
     nullptr, check_modes_full,
     "this KVM host stops a 32-bit protected-mode INT/IRET with an unsupported-feature exit and "
     "shuts a guest down at SYSRET and at INT 0x80 from CPL 3 (paravirtual KVM such as kvm_pvm)"},
    {"ProtectedModeAccessesWrapAtFourGiB", "sysdiff_wrap32.bin", kProtected, 0, 0, 0, nullptr,
     check_wrap32},
    {"LongModeAccessesCrossFourGiBWithoutWrapping", "sysdiff_wrap64.bin", kLong, 0, 0, 0, nullptr,
     check_wrap64},
    {"AddressSpacesMapOneLinearPageToDifferentCode", "sysdiff_cr3switch.bin", kLong, kArithFlags,
     0, 0, nullptr, check_cr3switch},
    {"ReturnsAcrossAMappingChangeLandOnTheNewCode", "sysdiff_retremap.bin", kLong, kArithFlags,
     0, 0, nullptr, check_retremap},
    {"DirectJumpsToAnotherPageFollowItsMapping", "sysdiff_xpage.bin", kLong, kArithFlags, 0, 0,
     nullptr, check_xpage},
    {"JumpsToABlockThatCrossesIntoTheNextPageFollowItsMapping", "sysdiff_straddle.bin", kLong,
     kArithFlags, 0, 0, nullptr, check_straddle},
    {"RealModeJumpsToABlockThatCrossesIntoTheNextPage", "sysdiff_straddle16.bin", kReal,
     kArithFlags, 0, 0, nullptr, check_straddle16},
    {"StacAndClacAroundSupervisorReadsOfAUserPage", "sysdiff_smap.bin", kLong, kArithFlags, 0,
     0, nullptr, check_smap,
     "the hypervisor side's processor model does not offer STAC and CLAC on every host: they "
     "raise #UD there, which this program does not handle"},
    {"OnePhysicalCodePageRunThroughTwoLinearAliases", "sysdiff_alias64.bin", kLong, kArithFlags,
     0, 0, nullptr, check_alias64},
    {"AliasedCodePageWithDeviceInterruptAndSystemCalls", "sysdiff_alias64_full.bin", kLong,
     kArithFlags, 0, 0, "its device register is on the translator's side only",
     check_alias64_full},
    {"OneLinearCodeReachedThroughCodeSegmentsOfDifferentBases", "sysdiff_alias16.bin", kReal, 0x10,
     0, 0, nullptr, check_alias16,
     "this KVM host stops 32-bit protected-mode code with an unsupported-feature exit "
     "(paravirtual KVM such as kvm_pvm)"},
    {"FaultsInTheMiddleOfABlockSeeEveryRegister", "sysdiff_midfault.bin", kLong,
     0, 0, 0, nullptr, check_midfault},
    {"DeviceReadsAndDataBreakpointsInTheMiddleOfABlockSeeEveryRegister", "sysdiff_midmmio.bin",
     kLong, 0, 0, 0,
     "its device register is on the translator's side only, and not every host keeps the "
     "guest's data breakpoints",
     check_midmmio},
};

// Why the hypervisor side of 32-bit paged programs cannot run on some hosts.
const char kNo32BitPaging[] =
    "this KVM host keeps no 32-bit paging: KVM_SET_SREGS with CR0.PG and EFER.LME clear "
    "(PAE or not) reads back without PG, and a guest's own MOV to CR0 setting PG shuts it down "
    "(paravirtual KVM such as kvm_pvm runs only unpaged and long-mode guests)";

// Asks the host directly, with raw ioctls and no layer in between, whether
// a vCPU keeps CR0.PG in 32-bit protected mode (with PAE or without): set
// through KVM_SET_SREGS, or (BY_GUEST) set by the guest's own MOV to CR0
// from unpaged protected mode, followed by HLT. CONTROL runs the same guest
// with the MOV leaving CR0 as it is, which must halt on any host.
bool host_keeps_32bit_paging(bool pae, bool by_guest = false, bool control = false)
{
    constexpr size_t kMem = 64 << 10;
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) return false;
    bool kept = false;
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    int vcpu = -1;
    void *mem = mmap(nullptr, kMem, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    kvm_run *run = nullptr;
    int run_size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (vm >= 0 && mem != MAP_FAILED && run_size > 0) {
        uint8_t *ram = (uint8_t *)mem;
        // Identity tables for the first 2 MiB: PAE pointer table at 0x2000,
        // directory at 0x3000, table at 0x4000; without PAE the directory
        // is at 0x2000 and the table at 0x3000.
        if (pae) {
            uint64_t *pdpt = (uint64_t *)(ram + 0x2000);
            pdpt[0] = 0x3000 | 1;
            ((uint64_t *)(ram + 0x3000))[0] = 0x4000 | 3;
            for (uint64_t i = 0; i < 16; i++) ((uint64_t *)(ram + 0x4000))[i] = i << 12 | 3;
        } else {
            ((uint32_t *)(ram + 0x2000))[0] = 0x3000 | 3;
            for (uint32_t i = 0; i < 16; i++) ((uint32_t *)(ram + 0x3000))[i] = i << 12 | 3;
        }
        // mov eax, cr0; or eax, 0x80000000; mov cr0, eax; hlt
        const uint8_t code[] = {0x0f, 0x20, 0xc0, 0x0d, 0, 0, 0, 0x80, 0x0f, 0x22, 0xc0, 0xf4};
        memcpy(ram + 0x1000, code, sizeof(code));
        if (control) ram[0x1000 + 7] = 0;
        kvm_userspace_memory_region region = {};
        region.memory_size = kMem;
        region.userspace_addr = (uint64_t)ram;
        if (ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) == 0) {
            vcpu = ioctl(vm, KVM_CREATE_VCPU, 0);
        }
    }
    if (vcpu >= 0) {
        void *r = mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
        run = r == MAP_FAILED ? nullptr : (kvm_run *)r;
    }
    // The CPUID record with the kernel's C layout: in C++ the header's
    // empty tail member takes room, which changes the request numbers.
    struct CpuidHead {
        uint32_t nent, padding;
    };
    alignas(8) uint8_t buf[sizeof(CpuidHead) + 256 * sizeof(kvm_cpuid_entry2)] = {};
    auto *cpuid = (CpuidHead *)buf;
    cpuid->nent = 256;
    kvm_sregs s;
    if (run && ioctl(kvm, _IOWR(KVMIO, 0x05, CpuidHead), cpuid) == 0 &&
        ioctl(vcpu, _IOW(KVMIO, 0x90, CpuidHead), cpuid) == 0 && ioctl(vcpu, KVM_GET_SREGS, &s) == 0) {
        kvm_segment code = {};
        code.limit = 0xffffffff;
        code.selector = 8;
        code.type = 11;
        code.present = 1;
        code.db = 1;
        code.s = 1;
        code.g = 1;
        kvm_segment data = code;
        data.selector = 0x10;
        data.type = 3;
        s.cs = code;
        s.ds = s.es = s.ss = s.fs = s.gs = data;
        s.cr3 = 0x2000;
        s.cr4 = pae ? 1 << 5 : 0;
        s.efer = 0;
        s.cr0 = by_guest ? 0x11 : 0x80000011;
        kvm_regs regs = {};
        regs.rip = 0x1000;
        regs.rsp = 0x8000;
        regs.rflags = 2;
        if (ioctl(vcpu, KVM_SET_SREGS, &s) == 0 && ioctl(vcpu, KVM_SET_REGS, &regs) == 0) {
            if (by_guest) {
                kept = ioctl(vcpu, KVM_RUN, 0) == 0 && run->exit_reason == KVM_EXIT_HLT;
            } else {
                kept = ioctl(vcpu, KVM_GET_SREGS, &s) == 0 && (s.cr0 & 0x80000000u);
            }
        }
    }
    if (run) munmap(run, run_size);
    if (vcpu >= 0) close(vcpu);
    if (vm >= 0) close(vm);
    if (mem != MAP_FAILED) munmap(mem, kMem);
    close(kvm);
    return kept;
}

// The host itself, without the layer: long-mode-only hosts fail both ways.
TEST(HypervisorPaging, HostKeepsThirtyTwoBitPagingOrSkips)
{
    if (access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm";
    ASSERT_TRUE(host_keeps_32bit_paging(false, true, true)) << "the probe itself does not run";
    ASSERT_TRUE(host_keeps_32bit_paging(true, true, true)) << "the probe itself does not run";
    const struct {
        bool pae, by_guest;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    int kept = 0;
    for (const auto &c : cases) kept += host_keeps_32bit_paging(c.pae, c.by_guest);
    if (kept == 0) GTEST_SKIP() << kNo32BitPaging;
    EXPECT_EQ(kept, 4) << "the host keeps 32-bit paging only in some ways";
}

// The layer either keeps 32-bit paging as the host does or refuses it:
// never reports success for a state the host dropped.
TEST(HypervisorPaging, LayerRefusesThirtyTwoBitPagingExactlyWhenTheHostDropsIt)
{
    for (StartMode mode : {kProtected, kLong}) {
        KvmSide kvm;
        if (!kvm.init()) GTEST_SKIP() << kvm.why;
        StartState s = start_state(mode, kvm.ram);
        WhvStatus st = kvm.start(s);
        bool host_keeps = mode == kLong || host_keeps_32bit_paging(true);
        EXPECT_EQ(st, host_keeps ? WHV_S_OK : WHV_E_ERRNO(ENOTSUP)) << "mode " << mode;
        if (st == WHV_S_OK) {
            WhvRegisterName n = WhvX64RegisterCr0;
            WhvRegisterValue v{};
            ASSERT_EQ(whv_get_virtual_processor_registers(kvm.p, 0, &n, 1, &v), WHV_S_OK);
            EXPECT_EQ(v.reg64, s.cr0) << "mode " << mode;
        }
    }
}

// A loader's start address is linear: after reset (CS based at
// 0xffff0000) setting the program counter bases CS at the address's 64 KiB
// block, and a real-mode program placed there runs.
TEST(X86Loader, StartAddressAfterResetIsLinear)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    CPUState *cs = CPU(tcg.cpu);
    X86CpuArchState *env = &tcg.cpu->env;
    bql_lock();
    cpu_reset(cs);
    bql_unlock();
    EXPECT_EQ(env->segs[R_CS].base, 0xffff0000u);
    CPU_GET_CLASS(cs)->set_pc(cs, 0x12345);
    EXPECT_EQ(env->segs[R_CS].base, 0x10000u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x1000u);
    EXPECT_EQ(env->eip, 0x2345u);

    std::vector<uint8_t> code = load_guest("sysdiff_real.bin");
    ASSERT_FALSE(code.empty());
    memset(tcg.ram, 0, kRamSize);
    memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
    tcg.start(real_mode_start());
    bql_lock();
    cpu_reset(cs);
    bql_unlock();
    CPU_GET_CLASS(cs)->set_pc(cs, kCodeAddr);
    env->regs[R_ESP] = 0x8000;
    EndState end;
    ASSERT_TRUE(tcg.run(&end)) << "the vCPU did not halt; EIP " << std::hex << end.rip;
    check_real(end);
}

// A request raised before a reset is gone after it from both copies of the
// request word: the translator's own copy left with an external-interrupt
// request makes the first STI after the reset take an interrupt nobody
// raised, which an interrupt controller not yet set up answers with its
// spurious vector (7 with the reset vector base: a #NM at the firmware's
// first STI).
TEST(X86Reset, RequestsRaisedBeforeTheResetAreGone)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    CPUState *cs = CPU(tcg.cpu);
    const uint32_t raised[] = {CPU_INTERRUPT_HARD, CPU_INTERRUPT_HARD | CPU_INTERRUPT_POLL,
                               CPU_INTERRUPT_NMI | CPU_INTERRUPT_SMI};
    for (uint32_t mask : raised) {
        SCOPED_TRACE(mask);
        // What the delivery of a request stores: the runtime's copy and
        // the translator's.
        __atomic_or_fetch(&cs->pending_interrupts, mask, __ATOMIC_SEQ_CST);
        __atomic_or_fetch(&tcg.cpu->tcg.interrupt_request, mask, __ATOMIC_SEQ_CST);
        bql_lock();
        cpu_reset(cs);
        bql_unlock();
        EXPECT_EQ(__atomic_load_n(&cs->pending_interrupts, __ATOMIC_SEQ_CST), 0u);
        EXPECT_EQ(__atomic_load_n(&tcg.cpu->tcg.interrupt_request, __ATOMIC_SEQ_CST), 0u);
    }
}

// A request a controller withdraws (its line lowered, its input masked)
// before the vCPU took it is gone from both copies; the others stay.
TEST(X86Reset, AWithdrawnRequestLeavesBothCopies)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    CPUState *cs = CPU(tcg.cpu);
    const uint32_t raised = CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI;
    __atomic_or_fetch(&cs->pending_interrupts, raised, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&tcg.cpu->tcg.interrupt_request, raised, __ATOMIC_SEQ_CST);
    bql_lock();
    cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD);
    bql_unlock();
    EXPECT_EQ(__atomic_load_n(&cs->pending_interrupts, __ATOMIC_SEQ_CST), (uint32_t)CPU_INTERRUPT_NMI);
    EXPECT_EQ(__atomic_load_n(&tcg.cpu->tcg.interrupt_request, __ATOMIC_SEQ_CST),
              (uint32_t)CPU_INTERRUPT_NMI);
    bql_lock();
    cpu_reset(cs);
    bql_unlock();
}

// A machine check injected from the monitor reaches a translated guest:
// the vCPU waits in HLT with CR4.MCE set, the injection must wake it into
// its #MC handler (vector 18), which reads the bank's status and the
// global status back with RDMSR. A request raised in the runtime's copy of
// the request word only is never seen by the execution loop: the vCPU
// then runs on after its HLT.
TEST(X86MachineCheck, AnInjectedCheckRunsTheGuestHandler)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    CPUState *cs = CPU(tcg.cpu);
    X86CpuArchState *env = &tcg.cpu->env;
    ASSERT_EQ(tcg.cpu->mcg_cap & 0xff, 10u) << "the max model has ten banks";
    memset(tcg.ram, 0, kRamSize);
    const uint8_t main_code[] = {
        0xf4,              // hlt
        0xb8, 0xad, 0xde,  // mov ax, 0xdead
        0xf4,              // hlt
    };
    const uint8_t handler[] = {
        0x66, 0xb9, 0x09, 0x04, 0x00, 0x00,  // mov ecx, 0x409 (bank 2 status)
        0x0f, 0x32,                          // rdmsr
        0x66, 0xa3, 0x00, 0x30,              // mov [0x3000], eax
        0x66, 0x89, 0x16, 0x04, 0x30,        // mov [0x3004], edx
        0x66, 0xb9, 0x0a, 0x04, 0x00, 0x00,  // mov ecx, 0x40a (bank 2 address)
        0x0f, 0x32,                          // rdmsr
        0x66, 0xa3, 0x08, 0x30,              // mov [0x3008], eax
        0x66, 0xb9, 0x7a, 0x01, 0x00, 0x00,  // mov ecx, 0x17a (global status)
        0x0f, 0x32,                          // rdmsr
        0x66, 0xa3, 0x0c, 0x30,              // mov [0x300c], eax
        0xb8, 0x12, 0x00,                    // mov ax, 18
        0xf4,                                // hlt
    };
    memcpy(tcg.ram + kCodeAddr, main_code, sizeof(main_code));
    memcpy(tcg.ram + 0x2000, handler, sizeof(handler));
    const uint16_t vector18[2] = {0x2000, 0};  // offset, segment
    memcpy(tcg.ram + 18 * 4, vector18, sizeof(vector18));
    StartState start = real_mode_start();
    start.cr4 = 1u << 6;  // MCE
    tcg.start(start);
    EndState end;
    ASSERT_TRUE(tcg.run(&end));
    ASSERT_EQ(end.rip, kCodeAddr + 1) << "the first HLT";

    // Requests go through the translator's vCPU operations, as on a running
    // machine. The vCPU has no thread of its own: the test's thread, which
    // runs it, stands in for it.
    static AcceleratorVcpuOps ops;
    ops = *accel_vcpu_ops();
    ops.create_vcpu_thread = [](CPUState *) {};
    const CpuHooks saved_hooks = cpu_hooks;
    cpus_register_accel(&ops);
    cpu_hooks = saved_hooks;
    yavo_thread_get_self(cs->vcpu_thread);

    const uint64_t status = 0xB000000000000123ull;  // VAL, UC, EN; an error code
    bql_lock();
    cpu_x86_inject_mce(nullptr, tcg.cpu, 2, status, 5 /* MCIP, RIPV */, 0x12345678, 0,
                       MCE_INJECT_UNCOND_AO);
    bql_unlock();
    EXPECT_EQ(env->mcg_status, 5u);
    ASSERT_TRUE(tcg.run(&end));
    EXPECT_EQ(end.regs[R_EAX] & 0xffff, 18u) << "the guest's #MC handler did not run";
    EXPECT_EQ(end.rip, 0x2000u + sizeof(handler));
    uint32_t seen[4];
    memcpy(seen, tcg.ram + 0x3000, sizeof(seen));
    EXPECT_EQ(((uint64_t)seen[1] << 32) | seen[0], status);
    EXPECT_EQ(seen[2], 0x12345678u);
    EXPECT_EQ(seen[3], 5u);
    // The return frame: IP after the HLT, then CS 0.
    uint16_t frame[2];
    memcpy(frame, tcg.ram + end.regs[R_ESP], sizeof(frame));
    EXPECT_EQ(frame[0], kCodeAddr + 1);
    EXPECT_EQ(frame[1], 0u);
    // Taken: gone from both copies of the request word.
    EXPECT_EQ(__atomic_load_n(&cs->pending_interrupts, __ATOMIC_SEQ_CST) & CPU_INTERRUPT_MCE, 0u);
    EXPECT_EQ(__atomic_load_n(&tcg.cpu->tcg.interrupt_request, __ATOMIC_SEQ_CST) & CPU_INTERRUPT_MCE,
              0u);
}

// A write through the memory API (a device, a loader, the debugger) into a
// page whose code was translated drops the blocks it touches.
TEST(X86TranslatedCode, AWriteThroughTheMemoryApiDropsTheBlocks)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    memset(tcg.ram, 0, kRamSize);
    const uint8_t code[] = {0xb8, 0x11, 0x11, 0xf4};  // mov ax, 0x1111; hlt
    memcpy(tcg.ram + kCodeAddr, code, sizeof(code));
    tcg.start(real_mode_start());
    EndState end;
    ASSERT_TRUE(tcg.run(&end));
    EXPECT_EQ(end.regs[0] & 0xffff, 0x1111u);
    const uint8_t imm[] = {0x22, 0x22};
    EXPECT_EQ(address_space_write(&address_space_memory, kCodeAddr + 1, MEMTXATTRS_UNSPECIFIED,
                                  imm, sizeof(imm)),
              MEMTX_OK);
    tcg.start(real_mode_start(), false);
    ASSERT_TRUE(tcg.run(&end));
    EXPECT_EQ(end.regs[0] & 0xffff, 0x2222u) << "the block translated before the write ran";
}

// RSM leaves system-management mode to the interrupted program with its
// state from the save area.
TEST(X86Smm, RsmReturnsToTheInterruptedProgram)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    memset(tcg.ram, 0, kRamSize);
    const uint8_t code[] = {0xb8, 0x34, 0x12, 0xf4};  // mov ax, 0x1234; hlt
    memcpy(tcg.ram + kCodeAddr, code, sizeof(code));
    X86CpuArchState *env = &tcg.cpu->env;
    tcg.start(real_mode_start());
    env->regs[R_EBX] = 0x5678;
    const uint64_t handler = env->smbase + 0x8000;
    tcg.ram[handler] = 0x31;  // xor bx, bx
    tcg.ram[handler + 1] = 0xdb;
    tcg.ram[handler + 2] = 0x0f;  // rsm
    tcg.ram[handler + 3] = 0xaa;
    // The entry is made from outside the execution loop: the helpers find
    // the vCPU of the state through the link hook.
    static X86Vcpu *smm_cpu;
    smm_cpu = tcg.cpu;
    X86SysLink (*saved)(X86CpuArchState *) = x86_sys_link_hook;
    x86_sys_link_hook = [](X86CpuArchState *) {
        X86SysLink link{};
        link.cpu = smm_cpu;
        link.tcg = &smm_cpu->tcg;
        return link;
    };
    bql_lock();
    do_smm_enter(env);
    bql_unlock();
    x86_sys_link_hook = saved;
    ASSERT_NE(env->hflags & HF_SMM_MASK, 0u);
    EXPECT_EQ(env->segs[R_CS].base + env->eip, handler);
    EndState end;
    ASSERT_TRUE(tcg.run(&end)) << "the vCPU did not halt; EIP " << std::hex << end.rip;
    EXPECT_EQ(env->hflags & HF_SMM_MASK, 0u);
    EXPECT_EQ(end.regs[0] & 0xffff, 0x1234u);
    EXPECT_EQ(end.regs[3], 0x5678u) << "RBX from the save area";
    EXPECT_EQ(end.rip, kCodeAddr + sizeof(code));
}

// MPX with its bound tables, under the translator only (the hypervisor's
// processor need not have MPX).
TEST(X86Mpx, BoundInstructionsWithMpxEnabled)
{
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    std::vector<uint8_t> code = load_guest("mpx.bin");
    ASSERT_FALSE(code.empty());
    memset(tcg.ram, 0, kRamSize);
    memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
    const uint64_t bde = 0x200000 | 1;
    memcpy(tcg.ram + 0x100000, &bde, 8);
    tcg.start(long_mode_start(tcg.ram));
    X86CpuArchState *env = &tcg.cpu->env;
    env->msr_bndcfgs = 0x100000 | 1;
    env->hflags |= HF_MPX_EN_MASK;
    EndState end;
    ASSERT_TRUE(tcg.run(&end)) << "the vCPU did not halt; RIP " << std::hex << end.rip;
    const uint64_t upper = ~(uint64_t)0x3fff;
    EXPECT_EQ(qword_at(end, 0x5000), 0x3000u) << "BNDMK lower bound";
    EXPECT_EQ(qword_at(end, 0x5008), upper) << "BNDMK upper bound, complemented";
    EXPECT_EQ(qword_at(end, 0x5010), 0x3000u) << "BNDMOV between registers";
    EXPECT_EQ(qword_at(end, 0x5018), upper);
    EXPECT_EQ(qword_at(end, 0x20c000), 0x3000u) << "BNDSTX: the table entry";
    EXPECT_EQ(qword_at(end, 0x20c008), upper);
    EXPECT_EQ(qword_at(end, 0x20c010), 0x3800u) << "BNDSTX: the pointer value";
    EXPECT_EQ(qword_at(end, 0x5020), 0x3000u) << "BNDLDX with the same pointer";
    EXPECT_EQ(qword_at(end, 0x5028), upper);
    EXPECT_EQ(qword_at(end, 0x5030), 0u) << "BNDLDX with another pointer";
    EXPECT_EQ(qword_at(end, 0x5038), 0u);
    EXPECT_EQ(end.regs[8], 0x109au) << "#BR at the failing BNDCU";
    EXPECT_EQ(env->bndcs_regs.sts, 1u) << "BNDSTATUS of a failed check";
    env->hflags &= ~(uint32_t)(HF_MPX_EN_MASK | HF_MPX_IU_MASK);
    env->msr_bndcfgs = 0;
}

class SystemDifferential : public ::testing::TestWithParam<Program> {};

TEST_P(SystemDifferential, TranslatedRunHaltsWithTheKnownAnswer)
{
    const Program &prog = GetParam();
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    std::vector<uint8_t> code = load_guest(prog.binary);
    ASSERT_FALSE(code.empty());
    memset(tcg.ram, 0, kRamSize);
    memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
    StartState s = start_state(prog.mode, tcg.ram);
    tcg.start(s);
    EndState end;
    ASSERT_TRUE(tcg.run(&end)) << "the vCPU did not halt; EIP " << std::hex << end.rip;
    prog.check(end);
}

// The same with position-independent blocks for the code the vCPU makes
// them for (64-bit code): looked up by physical address, shared by every
// linear alias of the code.
TEST_P(SystemDifferential, PositionIndependentRunHaltsWithTheKnownAnswer)
{
    const Program &prog = GetParam();
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    ASSERT_NE(tcg.cpu->tcg.ops->pcrel_flags, 0u);
    std::vector<uint8_t> code = load_guest(prog.binary);
    ASSERT_FALSE(code.empty());
    memset(tcg.ram, 0, kRamSize);
    memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
    StartState s = start_state(prog.mode, tcg.ram);
    tcg.start(s);
    tcg.cpu->tcg.pcrel_flags = tcg.cpu->tcg.ops->pcrel_flags;
    EndState end;
    bool halted = tcg.run(&end);
    tcg.cpu->tcg.pcrel_flags = 0;
    ASSERT_TRUE(halted) << "the vCPU did not halt; EIP " << std::hex << end.rip;
    prog.check(end);
}

TEST_P(SystemDifferential, TranslatorAndHypervisorEndAlike)
{
    const Program &prog = GetParam();
    if (prog.no_hypervisor_run) GTEST_SKIP() << prog.no_hypervisor_run;
    KvmSide kvm;
    if (!kvm.init()) GTEST_SKIP() << kvm.why;
    TcgSide tcg;
    ASSERT_TRUE(tcg.ready);
    std::vector<uint8_t> code = load_guest(prog.binary);
    ASSERT_FALSE(code.empty());

    memset(tcg.ram, 0, kRamSize);
    memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
    tcg.start(start_state(prog.mode, tcg.ram));
    EndState t;
    ASSERT_TRUE(tcg.run(&t));

    memcpy(kvm.ram + kCodeAddr, code.data(), code.size());
    WhvStatus st = kvm.start(start_state(prog.mode, kvm.ram));
    if (st == WHV_E_ERRNO(ENOTSUP) && prog.mode == kProtected && !host_keeps_32bit_paging(true) &&
        !host_keeps_32bit_paging(true, true)) {
        GTEST_SKIP() << kNo32BitPaging;
    }
    ASSERT_EQ(st, WHV_S_OK);
    EndState k;
    bool halted = kvm.run(&k);
    if (!halted && prog.hypervisor_may_refuse &&
        (kvm.last_exit == WhvRunVpExitReasonUnsupportedFeature ||
         kvm.last_exit == WhvRunVpExitReasonX64Shutdown)) {
        GTEST_SKIP() << prog.hypervisor_may_refuse << " (exit " << kvm.last_exit << " at RIP 0x"
                     << std::hex << k.rip << ")";
    }
    ASSERT_TRUE(halted) << "the virtual processor did not halt: exit " << kvm.last_exit
                        << ", RIP " << std::hex << k.rip << " CR2 " << k.cr2;
    expect_same(prog, t, k);
}

// The straddling programs with their blocks that cross into a next page
// chained through their test of that page, and with that off (such blocks
// looked up after every jump to them): in 64-bit mode for both kinds of
// block, and in real mode from a code segment with a base.
TEST(X86TwoPageEntry, ChainedAndLookedUpRunsAgree)
{
    struct Run {
        const char *binary;
        StartMode mode;
        bool pcrel;
        void (*check)(const EndState &);
    };
    const Run runs[] = {
        {"sysdiff_straddle.bin", kLong, false, check_straddle},
        {"sysdiff_straddle.bin", kLong, true, check_straddle},
        {"sysdiff_straddle16.bin", kReal, false, check_straddle16},
    };
    const bool saved = tb_xpage_two_pages_enabled;
    for (const Run &run : runs) {
        std::vector<uint8_t> code = load_guest(run.binary);
        ASSERT_FALSE(code.empty());
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(run.binary) + (run.pcrel ? ", position-independent" : "") +
                         (on ? ", chained" : ", looked up"));
            tb_xpage_two_pages_enabled = on;
            TcgSide tcg;
            ASSERT_TRUE(tcg.ready);
            memset(tcg.ram, 0, kRamSize);
            memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
            tcg.start(start_state(run.mode, tcg.ram));
            tcg.cpu->tcg.pcrel_flags = run.pcrel ? tcg.cpu->tcg.ops->pcrel_flags : 0;
            const TbXpageCounts before = tb_xpage_counts();
            EndState end;
            const bool halted = tcg.run(&end);
            tcg.cpu->tcg.pcrel_flags = 0;
            const uint64_t links = tb_xpage_counts().second_links - before.second_links;
            ASSERT_TRUE(halted) << "the vCPU did not halt; EIP " << std::hex << end.rip;
            run.check(end);
            if (on && tlb_code_enabled) {
                // Links made again after each change of the next page.
                EXPECT_GE(links, 4u);
            } else {
                EXPECT_EQ(links, 0u);
            }
        }
    }
    tb_xpage_two_pages_enabled = saved;
}

// The blocks that end after STAC and CLAC looking the next block up, and
// going back to the loop with that off: the same reads, flags and fault.
TEST(X86FlagEndLookup, StacAndClacEndAlikeEitherWay)
{
    std::vector<uint8_t> code = load_guest("sysdiff_smap.bin");
    ASSERT_FALSE(code.empty());
    const bool saved = x86_flag_end_lookup;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "looked up" : "back to the loop");
        x86_flag_end_lookup = on;
        TcgSide tcg;
        ASSERT_TRUE(tcg.ready);
        memset(tcg.ram, 0, kRamSize);
        memcpy(tcg.ram + kCodeAddr, code.data(), code.size());
        tcg.start(start_state(kLong, tcg.ram));
        EndState end;
        const bool halted = tcg.run(&end);
        ASSERT_TRUE(halted) << "the vCPU did not halt; EIP " << std::hex << end.rip;
        check_smap(end);
    }
    x86_flag_end_lookup = saved;
}

INSTANTIATE_TEST_SUITE_P(Programs, SystemDifferential, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
