// Probes for hypervisor behaviour some hosts lack, for the tests that need
// it: whether a guest sees the CPUID table it was given, and whether the
// x87/SSE state reads back the same through the register batches and the
// XSAVE image. Paravirtual hosts may accept both requests and still answer
// CPUID themselves or keep the two views apart.
#pragma once

#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "target/i386/whpx-platform.h"
#include "util/test-paths.h"

namespace whpx_test {

inline bool host_applies_cpuid_table()
{
    WhvPartition *p = nullptr;
    if (whv_failed(whv_create_partition(&p))) return false;
    const size_t size = 64 << 10;
    auto *ram = (uint8_t *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool applied = false;
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/cpuid.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    const WhvCpuidEntry table[] = {{0, 0, 7, 0x6b69764f, 0x2174736f, 0x74736574, false},
                                   {7, 0, 0, 0x12345, 0, 0, true}};
    if (!code.empty() && ram != MAP_FAILED &&
        !whv_failed(whv_map_gpa_range(p, ram, 0, size,
                                      WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                          WhvMapGpaRangeFlagExecute)) &&
        !whv_failed(whv_create_virtual_processor(p, 0)) &&
        !whv_failed(whv_set_virtual_processor_cpuid(p, 0, table, 2))) {
        memcpy(ram + 0x1000, code.data(), code.size());
        applied = true;
        for (const WhvCpuidEntry &want : table) {
            WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterRip, WhvX64RegisterRflags,
                                       WhvX64RegisterRax, WhvX64RegisterRcx};
            WhvRegisterValue vals[5] = {};
            vals[0].segment = {0, 0xffff, 0, 0x9b};
            vals[1].reg64 = 0x1000;
            vals[2].reg64 = 2;
            vals[3].reg64 = want.function;
            vals[4].reg64 = want.index;
            WhvRunVpExitContext e;
            WhvRegisterName rbx = WhvX64RegisterRbx;
            WhvRegisterValue got;
            applied = applied && !whv_failed(whv_set_virtual_processor_registers(p, 0, names, 5, vals)) &&
                      !whv_failed(whv_run_virtual_processor(p, 0, &e)) &&
                      e.exit_reason == WhvRunVpExitReasonX64Halt &&
                      !whv_failed(whv_get_virtual_processor_registers(p, 0, &rbx, 1, &got)) &&
                      (uint32_t)got.reg64 == want.ebx;
        }
    }
    whv_delete_partition(p);
    if (ram != MAP_FAILED) munmap(ram, size);
    return applied;
}

inline bool host_keeps_vector_state()
{
    WhvPartition *p = nullptr;
    if (whv_failed(whv_create_partition(&p))) return false;
    bool kept = false;
    if (!whv_failed(whv_create_virtual_processor(p, 0))) {
        WhvRegisterName names[] = {WhvX64RegisterXmm0, WhvX64RegisterXmmControlStatus};
        WhvRegisterValue vals[2] = {};
        vals[0].reg128.low = 0x0123456789abcdefull;
        vals[0].reg128.high = 0xfedcba9876543210ull;
        vals[1].xmm_control_status.mxcsr = 0x1f80;
        WhvRegisterValue back[2];
        alignas(64) uint8_t img[4096];
        uint32_t mxcsr = 0;
        kept = !whv_failed(whv_set_virtual_processor_registers(p, 0, names, 2, vals)) &&
               !whv_failed(whv_get_virtual_processor_registers(p, 0, names, 2, back)) &&
               !whv_failed(whv_get_virtual_processor_xsave_state(p, 0, img, sizeof img)) &&
               memcmp(&back[0], &vals[0], 16) == 0 && back[1].xmm_control_status.mxcsr == 0x1f80 &&
               memcmp(img + 160, &vals[0], 16) == 0 && (memcpy(&mxcsr, img + 24, 4), mxcsr == 0x1f80);
    }
    whv_delete_partition(p);
    return kept;
}

// Identity page tables at 0x10000 (2 MiB pages over the first GiB) and
// processor 0 in 64-bit mode at 0x1000, all set from the host.
inline WhvStatus enter_long_mode(WhvPartition *p, uint8_t *ram)
{
    uint64_t *pml4 = (uint64_t *)(ram + 0x10000);
    uint64_t *pdpt = (uint64_t *)(ram + 0x11000);
    uint64_t *pd = (uint64_t *)(ram + 0x12000);
    memset(pml4, 0, 0x3000);
    pml4[0] = 0x11000 | 3;
    pdpt[0] = 0x12000 | 3;
    for (uint64_t i = 0; i < 512; i++) pd[i] = (i << 21) | 0x83;
    WhvRegisterName names[] = {WhvX64RegisterCr3, WhvX64RegisterCr4, WhvX64RegisterEfer,
                               WhvX64RegisterCr0, WhvX64RegisterCs,  WhvX64RegisterDs,
                               WhvX64RegisterSs,  WhvX64RegisterEs,  WhvX64RegisterRip,
                               WhvX64RegisterRflags};
    WhvRegisterValue v[10] = {};
    v[0].reg64 = 0x10000;
    v[1].reg64 = 1 << 5;                // PAE
    v[2].reg64 = (1 << 8) | (1 << 10);  // LME, LMA
    v[3].reg64 = 0x80000011;            // PG, ET, PE
    v[4].segment = {0, 0xffffffff, 0x08, 0xa09b};  // G, L, P, S, code
    for (int i = 5; i < 8; i++) v[i].segment = {0, 0xffffffff, 0x10, 0xc093};
    v[8].reg64 = 0x1000;
    v[9].reg64 = 2;
    return whv_set_virtual_processor_registers(p, 0, names, 10, v);
}

}  // namespace whpx_test
