// CPUID leaves from the vCPU's model values and feature words.
#include "target/i386/cpuid.h"

#include "target/i386/x86-cpu.h"

#include <assert.h>
#include <string.h>

#include "target/i386/cpu-features.h"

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

    switch (leaf) {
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
