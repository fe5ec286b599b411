// The hypervisor accelerator against what this host can do at best.
//
// Exit round trips: a guest makes 1000 port writes (or MMIO writes) and
// halts; the accelerator's run loop carries each one through the exit
// handlers and the memory API to a trivial device, against a loop of raw
// KVM_RUN calls on the same guest code that only looks at the exit reason.
// The counter per_exit is the cost of one round trip.
//
// CPU-bound programs: the sieve, heap sort and SHA-256 guests, each run
// from real mode to its final hlt through the run loop, against the same
// kernel bytes called natively in an executable buffer; GuestStartup is
// the part of each guest run that is not the kernel (entering long mode
// from real mode), to subtract before comparing.
#include <benchmark/benchmark.h>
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

#include "system/memory.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"
#include "util/bql.h"
#include "util/module.h"

namespace {

// Guest RAM starts at guest physical address 0 and ends at 16 MiB, so 0x20000000 lies far outside
// it and an access there has to leave the guest.
constexpr size_t kRam = 16 << 20;
// Must equal the count loaded into ecx by both byte loops below (0x3e8 = 1000), because per_exit
// divides by it.
constexpr int kExitsPerRun = 1000;
// The first two are guest addresses, while kKernelOffset counts from the start of a program's
// file: loaded at 0x1000, the kernel lands at 0x1400. The program leaves its answer at kResultAt.
constexpr uint64_t kLoopAt = 0x1000, kProgramAt = 0x1000, kKernelOffset = 0x400,
                   kResultAt = 0x8000;

// 64-bit: "top: mov ecx, 1000; .l: out 0x10, al; dec ecx; jnz .l; hlt; jmp top"
const uint8_t kPioLoop[] = {0xb9, 0xe8, 0x03, 0x00, 0x00, 0xe6, 0x10,
                            0xff, 0xc9, 0x75, 0xfa, 0xf4, 0xeb, 0xf2};
// The same with "mov [0x20000000], eax" in place of the port write.
const uint8_t kMmioLoop[] = {0xb9, 0xe8, 0x03, 0x00, 0x00, 0x89, 0x04, 0x25, 0x00, 0x00,
                             0x00, 0x20, 0xff, 0xc9, 0x75, 0xf5, 0xf4, 0xeb, 0xed};

// Returns zeroed, page-aligned memory, or null instead of MAP_FAILED so that callers can test it
// as a plain pointer. The caller owns it and unmaps it with kRam as the length.
uint8_t *new_ram()
{
    void *m = mmap(nullptr, kRam, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : (uint8_t *)m;
}

// Identity page tables for the first GiB with 2 MiB pages at 0x10000.
void build_page_tables(uint8_t *ram)
{
    // The three tables take 0x10000 to 0x12fff of guest RAM, so loop code must stay clear of that
    // range. Entries not written here count as absent because new_ram gives zeroed pages.
    auto *pml4 = (uint64_t *)(ram + 0x10000);
    auto *pdpt = (uint64_t *)(ram + 0x11000);
    auto *pd = (uint64_t *)(ram + 0x12000);
    pml4[0] = 0x11000 | 3;
    pdpt[0] = 0x12000 | 3;
    // 0x83 marks an entry present, writable and a 2 MiB page. The map reaches beyond RAM on
    // purpose: entry 256 gives 256 << 21 = 0x20000000, so the MMIO loop's write passes paging and
    // exits for lack of memory there, instead of faulting in the guest.
    for (uint64_t i = 0; i < 512; i++) pd[i] = (i << 21) | 0x83;
}

// ---------------------------------------------------------------------------
// Raw KVM

struct RawVm {
    // The -1 and null defaults tell the destructor what was never obtained, so open_vm can return
    // at any step without cleaning up itself.
    int kvm = -1, vm = -1, cpu = -1;
    struct kvm_run *run = nullptr;
    int run_size = 0;
    uint8_t *ram = nullptr;

    bool open_vm(const char **why)
    {
        kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
        if (kvm < 0) {
            *why = "/dev/kvm cannot be opened";
            return false;
        }
        vm = ioctl(kvm, KVM_CREATE_VM, 0);
        ram = new_ram();
        if (vm < 0 || !ram) {
            *why = "no VM or no RAM";
            return false;
        }
        // Slot 0, no flags, guest address 0. This is the VM's only memory slot, which is why a
        // write to 0x20000000 comes back as KVM_EXIT_MMIO.
        struct kvm_userspace_memory_region r{0, 0, 0, kRam, (uint64_t)(uintptr_t)ram};
        // A refused memory region is folded into cpu = -1, so the one test below covers both
        // calls.
        cpu = ioctl(vm, KVM_SET_USER_MEMORY_REGION, &r) < 0 ? -1 : ioctl(vm, KVM_CREATE_VCPU, 0);
        // The size is asked of the /dev/kvm descriptor, but the mapping itself is made on the
        // vCPU's.
        run_size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
        if (cpu < 0 || run_size <= 0) {
            *why = "no vCPU";
            return false;
        }
        // The area is shared with the kernel, which stores the exit reason there before KVM_RUN
        // returns.
        void *m = mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, cpu, 0);
        if (m == MAP_FAILED) {
            *why = "kvm_run cannot be mapped";
            return false;
        }
        run = (struct kvm_run *)m;
        return true;
    }
    ~RawVm()
    {
        // RAM is unmapped last, after the descriptors of the VM that uses it are closed.
        if (run) munmap(run, run_size);
        if (cpu >= 0) close(cpu);
        if (vm >= 0) close(vm);
        if (kvm >= 0) close(kvm);
        if (ram) munmap(ram, kRam);
    }
    bool long_mode_at(uint64_t rip)
    {
        build_page_tables(ram);
        struct kvm_sregs s;
        // KVM_SET_SREGS writes the whole structure, so the current values are read first and the
        // fields not set below, such as the task register, keep their reset state.
        if (ioctl(cpu, KVM_GET_SREGS, &s) < 0) return false;
        s.cr3 = 0x10000;
        s.cr4 = 1 << 5;
        // CR4 above has PAE; here LME and LMA are both set. No guest instruction makes the switch,
        // so LMA has to be given by hand along with paging and protection in CR0 (0x80000011).
        s.efer = (1 << 8) | (1 << 10);
        s.cr0 = 0x80000011;
        // No GDT is built: the descriptor contents are loaded straight into the vCPU, and the
        // selectors are just numbers as long as the guest code loads no segment register. Here l =
        // 1 with db left 0 makes the code 64-bit.
        struct kvm_segment code{};
        code.limit = 0xffffffff;
        code.selector = 8;
        code.type = 11;
        code.present = 1;
        code.s = 1;
        code.l = 1;
        code.g = 1;
        struct kvm_segment data = code;
        data.selector = 0x10;
        data.type = 3;
        data.l = 0;
        data.db = 1;
        s.cs = code;
        s.ds = s.es = s.ss = data;
        struct kvm_regs regs{};
        regs.rip = rip;
        // Bit 1 of RFLAGS is always set; everything else is clear, so interrupts are off.
        regs.rflags = 2;
        return ioctl(cpu, KVM_SET_SREGS, &s) == 0 && ioctl(cpu, KVM_SET_REGS, &regs) == 0;
    }
};

void raw_exit_loop(benchmark::State &state, const uint8_t *code, size_t len)
{
    RawVm v;
    const char *why;
    if (!v.open_vm(&why)) {
        state.SkipWithError(why);
        return;
    }
    memcpy(v.ram + kLoopAt, code, len);
    if (!v.long_mode_at(kLoopAt)) {
        state.SkipWithError("long mode refused");
        return;
    }
    // One iteration is 1000 device writes and a hlt. Registers are not set again between
    // iterations: the next KVM_RUN continues after the hlt, at the jump back to the top, which
    // reloads ecx.
    for (auto _ : state) {
        for (;;) {
            if (ioctl(v.cpu, KVM_RUN, 0) < 0) {
                state.SkipWithError("KVM_RUN failed");
                return;
            }
            uint32_t r = v.run->exit_reason;
            // The VM has no in-kernel interrupt controller, so a hlt is reported here instead of
            // being waited out inside the kernel.
            if (r == KVM_EXIT_HLT) break;
            // Nothing is done for a port or MMIO write: KVM completes it when the vCPU is entered
            // again.
            if (r != KVM_EXIT_IO && r != KVM_EXIT_MMIO) {
                state.SkipWithError("unexpected exit");
                return;
            }
        }
    }
    // kIsRate divides by the measured time and kInvert turns the result over, giving seconds per
    // exit: 100 iterations in 0.1 s are 100000 exits, so 1 µs each.
    state.counters["per_exit"] = benchmark::Counter(
        (double)state.iterations() * kExitsPerRun,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------
// The accelerator

uint64_t device_sink;

// The opaque pointer is the counter that writes are added to. Sizes from 1 to 8 bytes are
// accepted, which covers both the 1-byte port write and the 4-byte MMIO write.
const MemoryRegionAccessOps sink_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = [](void *, hwaddr, unsigned) -> uint64_t { return 0; };
    o.write = [](void *opaque, hwaddr, uint64_t v, unsigned) { *(uint64_t *)opaque += v; };
    o.valid.min_size = 1;
    o.valid.max_size = 8;
    o.impl.min_size = 1;
    o.impl.max_size = 8;
    return o;
}();

// A trivial device at MMIO 0x20000000 and port 0x10 in the memory API.
void add_devices()
{
    // The regions join address spaces shared by the whole process, and the library may call a
    // benchmark function several times, so they are static and added once.
    static bool added;
    static MemoryRegion mmio, pio;
    if (added) return;
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    // System memory is created only if nothing has done so yet; both regions need their parent to
    // exist.
    if (!get_system_memory()) machine_memory_init();
    memory_region_init_io(&mmio, nullptr, &sink_ops, &device_sink, "bench-mmio", 0x1000);
    memory_region_add_subregion(get_system_memory(), 0x20000000, &mmio);
    memory_region_init_io(&pio, nullptr, &sink_ops, &device_sink, "bench-pio", 0x100);
    // Starting at port 0 with length 0x100, this region contains port 0x10.
    memory_region_add_subregion(get_system_io(), 0, &pio);
    bql_unlock();
    added = true;
}

struct AccelVm {
    WhvPartition *p = nullptr;
    uint8_t *ram = nullptr;

    bool open_vm(const char **why)
    {
        // A failed probe sets the reason itself; the general text below serves all later failures.
        if (whv_failed(whv_probe(why))) return false;
        *why = "no partition, RAM or virtual processor";
        ram = new_ram();
        // The order matters: the || chain stops at the first failure, so mapping is not tried
        // without a partition and RAM. Whatever was obtained is released by the destructor.
        if (whv_failed(whv_create_partition(&p)) || !ram ||
            whv_failed(whv_map_gpa_range(p, ram, 0, kRam,
                                         WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                             WhvMapGpaRangeFlagExecute)) ||
            whv_failed(whv_create_virtual_processor(p, 0))) {
            return false;
        }
        // The programs enter long mode themselves: the processor must offer it.
        WhvCpuidEntry table[4] = {{0}, {1}, {0x80000000}, {0x80000001}};
        // Each leaf is filled with what the host supports, so the guest is offered long mode only
        // if the host has it.
        for (WhvCpuidEntry &e : table) {
            uint32_t r[4];
            if (whv_failed(whv_get_supported_cpuid(p, e.function, 0, r))) return false;
            e.eax = r[0];
            e.ebx = r[1];
            e.ecx = r[2];
            e.edx = r[3];
        }
        // The highest basic and extended leaf numbers are cut to the last ones in the table, so
        // the guest is not told of leaves that have no entry.
        table[0].eax = 1;
        table[2].eax = 0x80000001;
        return !whv_failed(whv_set_virtual_processor_cpuid(p, 0, table, 4));
    }
    ~AccelVm()
    {
        // The partition goes first, since the RAM is mapped into it.
        if (p) whv_delete_partition(p);
        if (ram) munmap(ram, kRam);
    }
    bool long_mode_at(uint64_t rip)
    {
        build_page_tables(ram);
        // Names and values are paired by index, so a change of order here must be repeated in the
        // assignments below.
        WhvRegisterName names[] = {WhvX64RegisterCr3, WhvX64RegisterCr4, WhvX64RegisterEfer,
                                   WhvX64RegisterCr0, WhvX64RegisterCs,  WhvX64RegisterDs,
                                   WhvX64RegisterSs,  WhvX64RegisterEs,  WhvX64RegisterRip,
                                   WhvX64RegisterRflags};
        WhvRegisterValue v[10] = {};
        v[0].reg64 = 0x10000;
        v[1].reg64 = 1 << 5;
        v[2].reg64 = (1 << 8) | (1 << 10);
        v[3].reg64 = 0x80000011;
        // Same state as RawVm sets: 0xa09b is present, 64-bit, accessed code with 4 KiB
        // granularity, and 0xc093 the matching 32-bit data segment.
        v[4].segment = {0, 0xffffffff, 0x08, 0xa09b};
        for (int i = 5; i < 8; i++) v[i].segment = {0, 0xffffffff, 0x10, 0xc093};
        v[8].reg64 = rip;
        v[9].reg64 = 2;
        return !whv_failed(whv_set_virtual_processor_registers(p, 0, names, 10, v));
    }
    // Back to real mode at RIP, as after a reset.
    bool real_mode_at(uint64_t rip)
    {
        WhvRegisterName names[] = {WhvX64RegisterCr0, WhvX64RegisterCr4, WhvX64RegisterEfer,
                                   WhvX64RegisterCs,  WhvX64RegisterDs,  WhvX64RegisterSs,
                                   WhvX64RegisterEs,  WhvX64RegisterRip, WhvX64RegisterRflags};
        WhvRegisterValue v[9] = {};
        // Paging and protection are off. CR4 and EFER stay zero in v[1] and v[2], which undoes the
        // long mode left by the previous run. RAM and the general registers are not reset, so a
        // program must set up what it needs on every run.
        v[0].reg64 = 0x60000010;
        // With base 0 and a 64 KiB limit, RIP is also the physical address: 0x1000 starts at byte
        // 0x1000 of RAM.
        v[3].segment = {0, 0xffff, 0, 0x9b};
        for (int i = 4; i < 7; i++) v[i].segment = {0, 0xffff, 0, 0x93};
        v[7].reg64 = rip;
        v[8].reg64 = 2;
        return !whv_failed(whv_set_virtual_processor_registers(p, 0, names, 9, v));
    }
};

void accel_exit_loop(benchmark::State &state, const uint8_t *code, size_t len)
{
    AccelVm v;
    const char *why;
    if (!v.open_vm(&why)) {
        state.SkipWithError(why);
        return;
    }
    add_devices();
    memcpy(v.ram + kLoopAt, code, len);
    if (!v.long_mode_at(kLoopAt)) {
        state.SkipWithError("long mode refused");
        return;
    }
    WhpxVcpuRun run{};
    run.partition = v.p;
    for (auto _ : state) {
        // A single call handles all 1000 exits and returns at the hlt; the next call resumes at
        // the jump after it, as in the raw loop.
        if (whpx_vcpu_run_loop(&run) != WHPX_EXCP_HALTED) {
            state.SkipWithError("the run loop did not end at hlt");
            return;
        }
    }
    state.counters["per_exit"] = benchmark::Counter(
        (double)state.iterations() * kExitsPerRun,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RawKvmPortExit(benchmark::State &s) { raw_exit_loop(s, kPioLoop, sizeof kPioLoop); }
void BM_AccelPortExit(benchmark::State &s) { accel_exit_loop(s, kPioLoop, sizeof kPioLoop); }
void BM_RawKvmMmioExit(benchmark::State &s) { raw_exit_loop(s, kMmioLoop, sizeof kMmioLoop); }
void BM_AccelMmioExit(benchmark::State &s) { accel_exit_loop(s, kMmioLoop, sizeof kMmioLoop); }

BENCHMARK(BM_RawKvmPortExit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccelPortExit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawKvmMmioExit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccelMmioExit)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// CPU-bound programs

std::vector<uint8_t> guest_program(const char *name)
{
    std::ifstream f(std::string(ORVIK_BENCH_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    // A file that cannot be opened gives an empty vector, which callers catch with their size
    // check.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The kernel's answer run natively, to check the guest's against.
bool native_answer(const std::vector<uint8_t> &code, uint64_t *answer)
{
    // The caller must have checked that the file is longer than kKernelOffset, or this subtraction
    // wraps round.
    size_t len = code.size() - kKernelOffset;
    void *text = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t *work = new_ram();
    bool ok = text != MAP_FAILED && work;
    if (ok) {
        memcpy(text, code.data() + kKernelOffset, len);
        // The buffer is writable while the bytes are copied and executable afterwards, not both at
        // once, for hosts that refuse such mappings.
        ok = mprotect(text, len, PROT_READ | PROT_EXEC) == 0;
        // The kernel runs at whatever address mmap chose, so it must be position-independent. It
        // gets a zeroed work area of kRam bytes and returns its answer as a 64-bit integer.
        if (ok) *answer = ((uint64_t (*)(void *))text)(work);
    }
    if (text != MAP_FAILED) munmap(text, len);
    if (work) munmap(work, kRam);
    return ok;
}

// Runs NAME from real mode to its hlt each iteration. With STARTUP_ONLY the
// kernel is replaced by a bare return: what is left is the fixed cost of
// entering long mode (real-mode code is emulated on some hosts) and of the
// run loop, to subtract from the programs' times.
void guest_program_run(benchmark::State &state, const char *name, bool startup_only = false)
{
    std::vector<uint8_t> code = guest_program(name);
    uint64_t expected = 0;
    if (code.size() <= kKernelOffset) {
        state.SkipWithError("guest program missing");
        return;
    }
    if (startup_only) {
        // The code before the kernel stays intact, so it still enters long mode and reaches its
        // hlt. There is no native answer to compare with in this case.
        code[kKernelOffset] = 0xc3;  // ret
    } else if (!native_answer(code, &expected)) {
        state.SkipWithError("executable memory refused");
        return;
    }
    AccelVm v;
    const char *why;
    if (!v.open_vm(&why)) {
        state.SkipWithError(why);
        return;
    }
    memcpy(v.ram + kProgramAt, code.data(), code.size());
    WhpxVcpuRun run{};
    run.partition = v.p;
    uint64_t answer = 0;
    for (auto _ : state) {
        // Setting the registers is part of the timed work, in GuestStartup too, so it drops out
        // with the subtraction.
        if (!v.real_mode_at(kProgramAt) || whpx_vcpu_run_loop(&run) != WHPX_EXCP_HALTED) {
            state.SkipWithError("the program did not reach its hlt");
            return;
        }
        memcpy(&answer, v.ram + kResultAt, 8);
        // Compared as integers on every iteration, so one wrong run fails the benchmark.
        if (!startup_only && answer != expected) {
            state.SkipWithError("the guest's answer differs from the native one");
            return;
        }
    }
    // For display only: a double holds integers exactly just up to 2^53, so a larger answer may
    // appear rounded.
    state.counters["answer"] = (double)answer;
}

void native_program_run(benchmark::State &state, const char *name)
{
    std::vector<uint8_t> code = guest_program(name);
    if (code.size() <= kKernelOffset) {
        state.SkipWithError("guest program missing");
        return;
    }
    size_t len = code.size() - kKernelOffset;
    void *text = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t *work = new_ram();
    if (text == MAP_FAILED || !work) {
        state.SkipWithError("no memory");
        return;
    }
    memcpy(text, code.data() + kKernelOffset, len);
    if (mprotect(text, len, PROT_READ | PROT_EXEC) < 0) {
        state.SkipWithError("executable memory refused");
        munmap(text, len);
        munmap(work, kRam);
        return;
    }
    auto kernel = (uint64_t (*)(void *))text;
    uint64_t answer = 0;
    for (auto _ : state) {
        // Every iteration gets the same work area, with the data of the previous one still in it,
        // much as the guest's RAM is kept between its runs.
        answer = kernel(work);
        // Keeps the compiler from treating the result as unused.
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer"] = (double)answer;
    munmap(text, len);
    munmap(work, kRam);
}

// Any of the programs' startup code would need a file; the sieve's is used, with its kernel cut to
// a return.
void BM_GuestStartup(benchmark::State &s) { guest_program_run(s, "sieve", true); }
void BM_NativeSieve(benchmark::State &s) { native_program_run(s, "sieve"); }
void BM_GuestSieve(benchmark::State &s) { guest_program_run(s, "sieve"); }
void BM_NativeHeapSort(benchmark::State &s) { native_program_run(s, "heapsort"); }
void BM_GuestHeapSort(benchmark::State &s) { guest_program_run(s, "heapsort"); }
void BM_NativeSha256(benchmark::State &s) { native_program_run(s, "sha256"); }
void BM_GuestSha256(benchmark::State &s) { guest_program_run(s, "sha256"); }

BENCHMARK(BM_GuestStartup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeSieve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestSieve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeHeapSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestHeapSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
