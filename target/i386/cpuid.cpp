// CPUID leaves from the vCPU's model values and feature words.
#include "target/i386/cpuid.h"

#include "target/i386/x86-cpu.h"

#include <assert.h>
#include <string.h>

#include <cpuid.h>

#include "target/i386/cpu-caches.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-models.h"

uint32_t cpuid_bits_for(uint32_t n)
{
    assert(n != 0);
    return n == 1 ? 0 : 32 - __builtin_clz(n - 1);
}

static bool has(const X86CpuArchState *env, const char *name)
{
    int w;
    uint64_t m;
    return x86_feature_lookup(name, &w, &m) && (env->features[w] & m) == m;
}

static bool vendor_is(const X86CpuArchState *env, const char *text)
{
    char v[13];
    for (int i = 0; i < 12; i++) {
        uint32_t word = i < 4 ? env->vendor1 : i < 8 ? env->vendor2 : env->vendor3;
        v[i] = (char)(word >> (8 * (i % 4)));
    }
    v[12] = 0;
    return strcmp(v, text) == 0;
}

static bool intel_like(const X86CpuArchState *env)
{
    return vendor_is(env, "GenuineIntel") || vendor_is(env, "CentaurHauls") ||
           vendor_is(env, "  Shanghai  ");
}

// The cache table the vCPU reports: the model version's own table with
// "legacy-cache" off, else the legacy table of its vendor.
static const CacheTable *vcpu_cache_info(const X86Vcpu *cpu)
{
    // Records built outside the object model (tests) have no class.
    const X86VcpuClass *xcc = ((const Object *)cpu)->klass ? X86_CPU_GET_CLASS(cpu) : nullptr;
    if (!cpu->legacy_cache && xcc && xcc->model) {
        const X86ModelDefinition *def = xcc->model->cpudef;
        int version = x86_model_resolve_version(def, xcc->model->version);
        const CacheTable *t = x86_cache_table_by_name(x86_model_version_cache_info(def, version));
        if (t) return t;
    }
    return vendor_is(&cpu->env, "AuthenticAMD") ? &legacy_amd_cache_info : &legacy_intel_cache_info;
}

// The host's own answer, zero when the host's highest leaf is lower.
static bool host_leaf(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    uint32_t max = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    out[0] = out[1] = out[2] = out[3] = 0;
    if (leaf > max) return false;
    __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
    return true;
}

static const CacheDescriptor *cache_by_subleaf(const CacheTable *t, uint32_t subleaf)
{
    switch (subleaf) {
    case 0: return t->l1d;
    case 1: return t->l1i;
    case 2: return t->l2;
    case 3: return t->l3;
    default: return nullptr;
    }
}

// Leaf 0xD: the XSAVE layout of the components the vCPU offers.
void x86_xsave_leaf(const X86CpuArchState *env, uint32_t subleaf, uint32_t out[4])
{
    const uint64_t *w = env->features;
    const uint64_t xcr0_mask = (w[21] & 0xFFFFFFFFu) | (w[22] << 32);
    const uint64_t xss_mask = (w[39] & 0xFFFFFFFFu) | (w[40] << 32);
    auto end_of = [](uint64_t mask) {
        uint32_t end = 576;
        for (int i = 2; i < XSAVE_COMPONENTS; i++) {
            if (!(mask & (1ull << i))) continue;
            uint32_t e = x86_ext_save_areas[i].offset + x86_ext_save_areas[i].size;
            if (e > end) end = e;
        }
        return end;
    };
    if (subleaf == 0) {
        out[0] = (uint32_t)w[21];
        out[3] = (uint32_t)w[22];
        out[2] = end_of(xcr0_mask);
        out[1] = end_of(env->xcr0 & xcr0_mask);
    } else if (subleaf == 1) {
        out[0] = (uint32_t)w[19];
        out[2] = (uint32_t)w[39];
        out[3] = (uint32_t)w[40];
        uint32_t size = 576;
        for (int i = 2; i < XSAVE_COMPONENTS; i++) {
            if ((xcr0_mask | xss_mask) & (1ull << i)) size += x86_ext_save_areas[i].size;
        }
        out[1] = size;
    } else if (subleaf < XSAVE_COMPONENTS && ((xcr0_mask | xss_mask) & (1ull << subleaf))) {
        // Components the vCPU does not offer read as zero, as on hardware.
        out[0] = x86_ext_save_areas[subleaf].size;
        out[1] = x86_ext_save_areas[subleaf].offset;
        out[2] = x86_ext_save_areas[subleaf].ecx_flags;
    }
}

void cpu_x86_cpuid(const X86Vcpu *cpu, uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    const X86CpuArchState *env = &cpu->env;
    uint32_t &eax = out[0], &ebx = out[1], &ecx = out[2], &edx = out[3];
    eax = ebx = ecx = edx = 0;
    if (leaf >= 0xC0000000) {
        if (leaf > env->xlevel2) leaf = env->level;
    } else if (leaf >= 0x80000000) {
        if (leaf > env->xlevel) leaf = env->level;
    } else if (leaf == 0x40000000 || leaf == 0x40000001) {
        // hypervisor leaves: the accelerator fills them in
    } else if (leaf >= 0x40000002 || leaf > env->level) {
        leaf = env->level;
    }
    uint32_t T = env->nr_threads ? env->nr_threads : 1, C = env->nr_cores ? env->nr_cores : 1;
    uint32_t M = env->nr_modules ? env->nr_modules : 1, D = env->nr_dies ? env->nr_dies : 1;
    uint32_t N = T * C * M * D;
    uint32_t pkg_bits = cpuid_bits_for(T) + cpuid_bits_for(C) + cpuid_bits_for(M) + cpuid_bits_for(D);
    const uint64_t *w = env->features;
    const CacheTopology topo = {T, C, M, D};
    const bool amd = vendor_is(env, "AuthenticAMD");

    switch (leaf) {
    case 2: {
        if (amd) break;
        if (cpu->host_cache_info) {
            host_leaf(2, 0, out);
            break;
        }
        const CacheTable *t = vcpu_cache_info(cpu);
        bool unmatched = false;
        uint8_t l1d = cpuid2_cache_descriptor(t->l1d, &unmatched);
        uint8_t l1i = cpuid2_cache_descriptor(t->l1i, &unmatched);
        uint8_t l2 = cpuid2_cache_descriptor(t->l2, &unmatched);
        uint8_t l3 = cpuid2_cache_descriptor(t->l3, &unmatched);
        eax = 1;
        if (cpu->min_level > 3 || unmatched) {
            edx = 0xFF;  // see leaf 4
        } else {
            edx = (uint32_t)l1d << 16 | (uint32_t)l1i << 8 | l2;
            if (cpu->enable_l3_cache) ecx = l3;
        }
        break;
    }
    case 4: {
        if (amd) break;
        if (cpu->host_cache_info) {
            host_leaf(4, subleaf, out);
            if ((eax & 0x1F) == 0) break;
            uint32_t cores = 1u << (cpuid_bits_for(C) + cpuid_bits_for(M) + cpuid_bits_for(D));
            eax = (eax & 0x03FFFFFF) | ((cores > 64 ? 64 : cores) - 1) << 26;
            uint32_t host_sharing = ((eax >> 14) & 0xFFF) + 1;
            if (N < host_sharing) {
                uint32_t n = 1u << pkg_bits;
                eax = (eax & ~(0xFFFu << 14)) | ((n > 4096 ? 4096 : n) - 1) << 14;
            }
            break;
        }
        const CacheDescriptor *c = cache_by_subleaf(vcpu_cache_info(cpu), subleaf);
        if (c && (subleaf != 3 || cpu->enable_l3_cache)) {
            encode_cache_cpuid4(c, &topo, &eax, &ebx, &ecx, &edx);
        }
        break;
    }
    case 0xD:
        if (has(env, "xsave")) x86_xsave_leaf(env, subleaf, out);
        break;
    case 0x1F: {
        if (!cpu->force_cpuid_0x1f && M <= 1 && D <= 1) break;
        // The levels present: thread and core always, module and die
        // when the topology has them.
        int present[4], n = 0;
        present[n++] = CPU_TOPOLOGY_LEVEL_THREAD;
        present[n++] = CPU_TOPOLOGY_LEVEL_CORE;
        if (M > 1) present[n++] = CPU_TOPOLOGY_LEVEL_MODULE;
        if (D > 1) present[n++] = CPU_TOPOLOGY_LEVEL_DIE;
        edx = cpu->apic_id;
        if (subleaf >= (uint32_t)n) {
            ecx = subleaf & 0xFF;
            break;
        }
        int level = present[subleaf];
        int next = subleaf + 1 < (uint32_t)n ? present[subleaf + 1] : CPU_TOPOLOGY_LEVEL_SOCKET;
        eax = apicid_offset_by_topo_level(&topo, (CpuTopologyLevel)next);
        uint32_t count = next == CPU_TOPOLOGY_LEVEL_CORE ? T
                         : next == CPU_TOPOLOGY_LEVEL_MODULE ? T * C
                         : next == CPU_TOPOLOGY_LEVEL_DIE ? T * C * M
                                                          : N;
        ebx = count & 0xFFFF;
        uint32_t type = level == CPU_TOPOLOGY_LEVEL_THREAD ? 1
                        : level == CPU_TOPOLOGY_LEVEL_CORE ? 2
                        : level == CPU_TOPOLOGY_LEVEL_MODULE ? 3
                                                             : 5;
        ecx = (subleaf & 0xFF) | type << 8;
        assert(eax < 32);
        break;
    }
    case 0x80000005:
        if (vendor_is(env, "GenuineIntel")) break;
        if (cpu->host_cache_info) {
            host_leaf(leaf, 0, out);
            break;
        }
        eax = ebx = 0x01FF01FF;
        ecx = encode_cache_cpuid80000005(vcpu_cache_info(cpu)->l1d);
        edx = encode_cache_cpuid80000005(vcpu_cache_info(cpu)->l1i);
        break;
    case 0x80000006: {
        if (cpu->host_cache_info) {
            host_leaf(leaf, 0, out);
            break;
        }
        const CacheTable *t = vcpu_cache_info(cpu);
        if (intel_like(env)) {
            encode_cache_cpuid80000006(t->l2, nullptr, &ecx, &edx);
        } else {
            ebx = 0x42004200;
            encode_cache_cpuid80000006(t->l2, cpu->enable_l3_cache ? t->l3 : nullptr, &ecx, &edx);
        }
        break;
    }
    case 0x8000001E:
        if (cpu->core_id > 255) break;
        eax = cpu->apic_id;
        ebx = (T - 1) << 8 | (C > 1 ? (cpu->apic_id >> cpuid_bits_for(T)) & ((1u << cpuid_bits_for(C)) - 1) : 0);
        ecx = (cpu->apic_id >> pkg_bits) & 0xFF;
        break;
    case 0x8000001D: {
        if (cpu->host_cache_info) {
            host_leaf(leaf, subleaf, out);
            break;
        }
        const CacheDescriptor *c = cache_by_subleaf(vcpu_cache_info(cpu), subleaf);
        if (c) {
            encode_cache_cpuid8000001d(c, &topo, &eax, &ebx, &ecx, &edx);
            edx &= 3;
        }
        break;
    }
    case 0:
        eax = env->level;
        ebx = env->vendor1;
        edx = env->vendor2;
        ecx = env->vendor3;
        break;
    case 1: {
        eax = env->version;
        ebx = cpu->apic_id << 24 | 8 << 8;
        if (N > 1) {
            uint32_t count = intel_like(env) ? 1u << pkg_bits : N;
            ebx |= (count > 255 ? 255 : count) << 16;
        }
        ecx = (uint32_t)w[1];
        if (has(env, "xsave") && (env->cr[4] & (1u << 18))) ecx |= 1u << 27;
        edx = (uint32_t)w[0];
        break;
    }
    case 5:
        // With the extensions bit set and no C1 substate listed, an idle
        // guest halts rather than spinning in MWAIT.
        eax = cpu->mwait_eax;
        ebx = cpu->mwait_ebx;
        ecx = cpu->mwait_ecx;
        edx = cpu->mwait_edx;
        break;
    case 6:
        eax = (uint32_t)w[20];
        break;
    case 7:
        if (subleaf == 0) {
            eax = env->level_func7;
            ebx = (uint32_t)w[2];
            ecx = (uint32_t)w[3];
            if (has(env, "pku") && (env->cr[4] & (1u << 22))) ecx |= 1u << 4;
            edx = (uint32_t)w[4];
        } else if (subleaf == 1) {
            eax = (uint32_t)w[5];
            ecx = (uint32_t)w[41];
            edx = (uint32_t)w[42];
        } else if (subleaf == 2) {
            edx = (uint32_t)w[43];
        }
        break;
    case 0xB:
        ecx = subleaf & 0xff;
        edx = cpu->apic_id;
        if (subleaf == 0) {
            eax = cpuid_bits_for(T);
            ebx = T & 0xffff;
            ecx |= 0x100;
        } else if (subleaf == 1) {
            eax = pkg_bits;
            ebx = N & 0xffff;
            ecx |= 0x200;
        }
        break;
    case 0x80000000:
        eax = env->xlevel;
        if (!intel_like(env)) {
            ebx = env->vendor1;
            edx = env->vendor2;
            ecx = env->vendor3;
        }
        break;
    case 0x80000001:
        eax = env->version;
        ecx = (uint32_t)w[7];
        edx = (uint32_t)w[6];
        break;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
        const uint32_t *m = env->model_id + (leaf - 0x80000002) * 4;
        eax = m[0];
        ebx = m[1];
        ecx = m[2];
        edx = m[3];
        break;
    }
    case 0x80000007:
        if (!vendor_is(env, "GenuineIntel")) ebx = (uint32_t)w[8];
        edx = (uint32_t)w[9];
        break;
    case 0x80000008:
        eax = cpu->phys_bits;
        if (has(env, "lm")) {
            eax |= (has(env, "la57") ? 57u : 48u) << 8;
            eax |= (cpu->guest_phys_bits & 0xff) << 16;
        }
        ebx = (uint32_t)w[10];
        if (!intel_like(env) && N > 1) ecx = pkg_bits << 12 | (N - 1);
        break;
    case 0x8000000A:
        if (has(env, "svm")) {
            eax = 1;
            ebx = 16;
            edx = (uint32_t)w[18];
        }
        break;
    case 0x80000021:
        eax = (uint32_t)w[11];
        ebx = (uint32_t)w[12];
        ecx = (uint32_t)w[13];
        break;
    case 0xC0000000:
        eax = env->xlevel2;
        break;
    case 0xC0000001:
        eax = env->version;
        edx = (uint32_t)w[15];
        break;
    default:
        break;
    }
}
