// Exit round trips under the hypervisor: a port write and an MMIO write
// taken through the platform layer, the exit handlers and the memory API,
// against a minimal loop of raw KVM_RUN calls on the same guest code.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "system/memory.h"
#include "target/i386/whpx-exits.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "util/module.h"

namespace {

constexpr size_t kRam = 4 << 20;
// 64-bit guest loops: "out 0x10, al; jmp $-2" and "mov [0x20000000], eax; jmp $-7".
const uint8_t kPioLoop[] = {0xe6, 0x10, 0xeb, 0xfc};
const uint8_t kMmioLoop[] = {0x89, 0x04, 0x25, 0x00, 0x00, 0x00, 0x20, 0xeb, 0xf7};

uint8_t *guest_ram(const uint8_t *code, size_t len)
{
    auto *ram = (uint8_t *)mmap(nullptr, kRam, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto *pml4 = (uint64_t *)(ram + 0x10000);
    auto *pdpt = (uint64_t *)(ram + 0x11000);
    auto *pd = (uint64_t *)(ram + 0x12000);
    pml4[0] = 0x11000 | 3;
    pdpt[0] = 0x12000 | 3;
    for (uint64_t i = 0; i < 512; i++) pd[i] = (i << 21) | 0x83;
    memcpy(ram + 0x1000, code, len);
    return ram;
}

void long_mode_sregs(struct kvm_sregs *s)
{
    s->cr3 = 0x10000;
    s->cr4 = 1 << 5;
    s->efer = (1 << 8) | (1 << 10);
    s->cr0 = 0x80000011;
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
    s->cs = code;
    s->ds = s->es = s->ss = data;
}

void raw_loop(benchmark::State &state, const uint8_t *code, size_t len)
{
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) {
        state.SkipWithError("/dev/kvm is absent");
        return;
    }
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    uint8_t *ram = guest_ram(code, len);
    struct kvm_userspace_memory_region r{0, 0, 0, kRam, (uint64_t)(uintptr_t)ram};
    ioctl(vm, KVM_SET_USER_MEMORY_REGION, &r);
    int cpu = ioctl(vm, KVM_CREATE_VCPU, 0);
    int size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
    auto *run = (struct kvm_run *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, cpu, 0);
    struct kvm_sregs s;
    ioctl(cpu, KVM_GET_SREGS, &s);
    long_mode_sregs(&s);
    ioctl(cpu, KVM_SET_SREGS, &s);
    struct kvm_regs regs{};
    regs.rip = 0x1000;
    regs.rflags = 2;
    ioctl(cpu, KVM_SET_REGS, &regs);
    for (auto _ : state) {
        if (ioctl(cpu, KVM_RUN, 0) < 0 ||
            (run->exit_reason != KVM_EXIT_IO && run->exit_reason != KVM_EXIT_MMIO)) {
            state.SkipWithError("unexpected exit");
            break;
        }
    }
    munmap(run, size);
    close(cpu);
    close(vm);
    close(kvm);
    munmap(ram, kRam);
}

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

void accel_loop(benchmark::State &state, const uint8_t *code, size_t len)
{
    const char *reason;
    if (whv_failed(whv_probe(&reason))) {
        state.SkipWithError(reason);
        return;
    }
    static bool memory_ready;
    static MemoryRegion mmio, pio;
    static uint64_t sink;
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    if (!memory_ready) {
        if (!get_system_memory()) machine_memory_init();
        memory_region_init_io(&mmio, nullptr, &sink_ops, &sink, "bench-mmio", 0x1000);
        memory_region_add_subregion(get_system_memory(), 0x20000000, &mmio);
        memory_region_init_io(&pio, nullptr, &sink_ops, &sink, "bench-pio", 0x100);
        memory_region_add_subregion(get_system_io(), 0, &pio);
        memory_ready = true;
    }
    WhvPartition *p;
    whv_create_partition(&p);
    uint8_t *ram = guest_ram(code, len);
    whv_map_gpa_range(p, ram, 0, kRam, WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                              WhvMapGpaRangeFlagExecute);
    whv_create_virtual_processor(p, 0);
    WhvRegisterName names[] = {WhvX64RegisterCr3, WhvX64RegisterCr4, WhvX64RegisterEfer,
                               WhvX64RegisterCr0, WhvX64RegisterCs, WhvX64RegisterDs,
                               WhvX64RegisterSs, WhvX64RegisterEs, WhvX64RegisterRip,
                               WhvX64RegisterRflags};
    WhvRegisterValue v[10] = {};
    v[0].reg64 = 0x10000;
    v[1].reg64 = 1 << 5;
    v[2].reg64 = (1 << 8) | (1 << 10);
    v[3].reg64 = 0x80000011;
    v[4].segment = {0, 0xffffffff, 0x08, 0xa09b};
    for (int i = 5; i < 8; i++) v[i].segment = {0, 0xffffffff, 0x10, 0xc093};
    v[8].reg64 = 0x1000;
    v[9].reg64 = 2;
    whv_set_virtual_processor_registers(p, 0, names, 10, v);
    for (auto _ : state) {
        WhvRunVpExitContext e;
        if (whv_failed(whv_run_virtual_processor(p, 0, &e))) {
            state.SkipWithError("run failed");
            break;
        }
        bool ok = e.exit_reason == WhvRunVpExitReasonX64IoPortAccess
                      ? whpx_handle_port_io(&e.io_port_access)
                      : e.exit_reason == WhvRunVpExitReasonMemoryAccess &&
                            whpx_handle_memory_access(&e.memory_access);
        if (!ok) {
            state.SkipWithError("unexpected exit");
            break;
        }
    }
    whv_delete_partition(p);
    munmap(ram, kRam);
    bql_unlock();
}

void BM_RawKvmPortExit(benchmark::State &s) { raw_loop(s, kPioLoop, sizeof kPioLoop); }
void BM_AccelPortExit(benchmark::State &s) { accel_loop(s, kPioLoop, sizeof kPioLoop); }
void BM_RawKvmMmioExit(benchmark::State &s) { raw_loop(s, kMmioLoop, sizeof kMmioLoop); }
void BM_AccelMmioExit(benchmark::State &s) { accel_loop(s, kMmioLoop, sizeof kMmioLoop); }

BENCHMARK(BM_RawKvmPortExit);
BENCHMARK(BM_AccelPortExit);
BENCHMARK(BM_RawKvmMmioExit);
BENCHMARK(BM_AccelMmioExit);

}  // namespace

BENCHMARK_MAIN();
