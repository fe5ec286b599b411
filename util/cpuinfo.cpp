// Host processor feature probe.
#include "util/cpuinfo.h"

#include <cpuid.h>

// Asks the processor and the operating system which instruction sets can be used and caches the
// answer as bits in one global. CPUID leaves 7 and 1 give most bits, XCR0 decides whether the AVX
// groups count, and an extended leaf gives LZCNT. Later calls return the cached value.
unsigned cpuinfo;

// XGETBV faults unless the OS has enabled OSXSAVE, so check that bit before calling.
static uint64_t read_xcr0(void)
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}

unsigned cpuinfo_init(void)
{
    unsigned info = cpuinfo;
    // CPUINFO_ALWAYS keeps a finished probe nonzero, so 0 means not probed yet.
    if (info) {
        return info;
    }

    unsigned max, a, b, c, d, b7 = 0, c7 = 0;
    __cpuid(0, max, b, c, d);
    unsigned vendor_c = c;

    // Read before leaf 1, because the AVX block there needs b7 and c7; they stay 0 on processors
    // without leaf 7.
    if (max >= 7) {
        __cpuid_count(7, 0, a, b7, c7, d);
        info |= (b7 & bit_BMI ? CPUINFO_BMI1 : 0);
        info |= (b7 & bit_BMI2 ? CPUINFO_BMI2 : 0);
    }

    if (max >= 1) {
        __cpuid(1, a, b, c, d);
        info |= (d & bit_SSE2 ? CPUINFO_SSE2 : 0);
        info |= (c & bit_MOVBE ? CPUINFO_MOVBE : 0);
        info |= (c & bit_POPCNT ? CPUINFO_POPCNT : 0);
        info |= (c & bit_PCLMUL ? CPUINFO_PCLMUL : 0);
        // AES is only useful together with SSSE3.
        info |= ((c & bit_AES) && (c & bit_SSSE3) ? CPUINFO_AES : 0);

        // The OS must enable the YMM state before AVX can be used.
        if (c & bit_OSXSAVE) {
            info |= CPUINFO_OSXSAVE;
        }
        if ((c & (bit_OSXSAVE | bit_AVX)) == (bit_OSXSAVE | bit_AVX)) {
            uint64_t bv = read_xcr0();
            // Bits 1 and 2 are the SSE and AVX register state, bits 5 to 7 the AVX-512 state. A
            // value of 0x07 passes here but not the 0xe0 test below; 0xe7 passes both.
            if ((bv & 6) == 6) {
                info |= CPUINFO_AVX1;
                info |= (b7 & bit_AVX2 ? CPUINFO_AVX2 : 0);
                info |= (c7 & bit_GFNI ? CPUINFO_GFNI : 0);
                if ((bv & 0xe0) == 0xe0) {
                    info |= (b7 & bit_AVX512F ? CPUINFO_AVX512F : 0);
                    info |= (b7 & bit_AVX512VL ? CPUINFO_AVX512VL : 0);
                    info |= (b7 & bit_AVX512BW ? CPUINFO_AVX512BW : 0);
                    info |= (b7 & bit_AVX512DQ ? CPUINFO_AVX512DQ : 0);
                    info |= (c7 & bit_AVX512VBMI2 ? CPUINFO_AVX512VBMI2 : 0);
                }
                // The last four characters of GenuineIntel and AuthenticAMD.
                if (vendor_c == signature_INTEL_ecx || vendor_c == signature_AMD_ecx) {
                    info |= CPUINFO_ATOMIC_VMOVDQA;
                }
                if (vendor_c == signature_AMD_ecx) {
                    info |= CPUINFO_ATOMIC_VMOVDQU;
                }
            }
        }
    }

    unsigned max_ext = __get_cpuid_max(0x80000000, nullptr);
    if (max_ext >= 0x80000001) {
        __cpuid(0x80000001, a, b, c, d);
        info |= (c & bit_LZCNT ? CPUINFO_LZCNT : 0);
    }

    info |= CPUINFO_ALWAYS;
    cpuinfo = info;
    return info;
}
