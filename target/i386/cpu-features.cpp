// x86 feature words, XSAVE components, dependencies and filtering.
#include "target/i386/cpu-features.h"

#include <glib.h>
#include <string.h>

#include <mutex>

#include "util/error.h"

namespace {

// One row of the source table, filled by position, so the order of the fields is part of the
// table's format. A row uses either the CPUID fields or `msr`, depending on `kind`; the others are
// zero. `init_words` copies the rows into the public `FeatureWordInfo` form.
struct WordSource {
    int word;
    FeatureWordKind kind;
    uint32_t eax;
    // Set for leaves with subleaves. It tells subleaf 0 of such a leaf from a leaf without any,
    // which matters for the printed description.
    bool needs_ecx;
    uint32_t ecx;
    // Register number in the order EAX, ECX, EDX, EBX, the same as `kRegNames`, and not the order
    // in which CPUID results are stored.
    int reg;
    uint32_t msr;
    // `tcg` is what the translator offers. `unmigratable` takes named bits out of a migratable
    // vCPU, `migratable` lets unnamed ones in, and `no_autoenable` keeps bits from being filled in
    // for "max" models.
    uint64_t tcg, unmigratable, migratable, no_autoenable;
};

// A row's position must equal its `word`, which `init_words` asserts, because other code indexes
// words by literal number. Row 0 is leaf 1 with register 2, so EDX; its last mask, 0x10000000, is
// bit 28, `ht`. Rows 21 and 39 have no flag names and rely on their migratable masks to survive on
// a migratable vCPU.
const WordSource kWordSources[FEATURE_WORDS] = {
    {0, FEAT_CPUID, 0x01, false, 0x0, 2, 0, 0x1FCBFBFDull, 0, 0, 0x10000000ull},
    {1, FEAT_CPUID, 0x01, false, 0x0, 1, 0, 0xF6F8320Bull, 0, 0, 0},
    {2, FEAT_CPUID, 0x07, true, 0x00, 3, 0, 0x219C43A9ull, 0, 0, 0},
    {3, FEAT_CPUID, 0x07, true, 0x00, 1, 0, 0x8041020Cull, 0, 0, 0},
    {4, FEAT_CPUID, 0x07, true, 0x00, 2, 0, 0x10ull, 0, 0, 0},
    {5, FEAT_CPUID, 0x07, true, 0x01, 0, 0, 0x1C80ull, 0, 0, 0},
    {6, FEAT_CPUID, 0x80000001, false, 0x0, 2, 0, 0xEDD3FBFDull, 0, 0, 0},
    {7, FEAT_CPUID, 0x80000001, false, 0x0, 1, 0, 0x177ull, 0, 0, 0x400000ull},
    {8, FEAT_CPUID, 0x80000007, false, 0x0, 3, 0, 0x0ull, 0, 0, 0},
    {9, FEAT_CPUID, 0x80000007, false, 0x0, 2, 0, 0x0ull, 0x100ull, 0, 0},
    {10, FEAT_CPUID, 0x80000008, false, 0x0, 3, 0, 0x204ull, 0, 0, 0},
    {11, FEAT_CPUID, 0x80000021, false, 0x0, 0, 0, 0x41ull, 0, 0, 0},
    {12, FEAT_CPUID, 0x80000021, false, 0x0, 3, 0, 0x0ull, 0, 0, 0},
    {13, FEAT_CPUID, 0x80000021, false, 0x0, 1, 0, 0x0ull, 0, 0, 0},
    {14, FEAT_CPUID, 0x80000022, false, 0x0, 0, 0, 0x0ull, 0, 0, 0},
    {15, FEAT_CPUID, 0xC0000001, false, 0x0, 2, 0, 0x0ull, 0, 0, 0},
    {16, FEAT_CPUID, 0x40000001, false, 0x0, 0, 0, 0x0ull, 0, 0, 0},
    {17, FEAT_CPUID, 0x40000001, false, 0x0, 2, 0, 0x0ull, 0, 0, 0xFFFFFFFFull},
    {18, FEAT_CPUID, 0x8000000A, false, 0x0, 2, 0, 0x10010001ull, 0, 0, 0},
    {19, FEAT_CPUID, 0x0D, true, 0x01, 0, 0, 0x5ull, 0, 0, 0},
    {20, FEAT_CPUID, 0x06, false, 0x0, 0, 0, 0x4ull, 0, 0, 0},
    {21, FEAT_CPUID, 0x0D, true, 0x00, 0, 0, 0x21Full, 0, 0xE02FFull, 0},
    {22, FEAT_CPUID, 0x0D, true, 0x00, 2, 0, 0x0ull, 0, 0, 0},
    {23, FEAT_MSR, 0, false, 0, 0, 0x10A, 0xFFFFFFFFull, 0, 0, 0},
    {24, FEAT_MSR, 0, false, 0, 0, 0xCF, 0x0ull, 0, 0, 0},
    {25, FEAT_MSR, 0, false, 0, 0, 0x345, 0x0ull, 0, 0, 0},
    {26, FEAT_MSR, 0, false, 0, 0, 0x48E, 0x0ull, 0, 0, 0},
    {27, FEAT_MSR, 0, false, 0, 0, 0x48B, 0x0ull, 0, 0, 0},
    {28, FEAT_MSR, 0, false, 0, 0, 0x48D, 0x0ull, 0, 0, 0},
    {29, FEAT_MSR, 0, false, 0, 0, 0x48F, 0x0ull, 0, 0, 0},
    {30, FEAT_MSR, 0, false, 0, 0, 0x490, 0x0ull, 0, 0, 0},
    {31, FEAT_MSR, 0, false, 0, 0, 0x485, 0x0ull, 0, 0, 0},
    {32, FEAT_MSR, 0, false, 0, 0, 0x48C, 0x0ull, 0, 0, 0},
    {33, FEAT_MSR, 0, false, 0, 0, 0x480, 0x0ull, 0, 0, 0x2000000000000ull},
    {34, FEAT_MSR, 0, false, 0, 0, 0x491, 0x0ull, 0, 0, 0},
    {35, FEAT_CPUID, 0x14, true, 0x00, 1, 0, 0x0ull, 0, 0, 0},
    {36, FEAT_CPUID, 0x12, true, 0x00, 0, 0, 0x0ull, 0, 0, 0},
    {37, FEAT_CPUID, 0x12, true, 0x00, 3, 0, 0x0ull, 0, 0, 0},
    {38, FEAT_CPUID, 0x12, true, 0x01, 0, 0, 0x0ull, 0, 0, 0},
    {39, FEAT_CPUID, 0x0D, true, 0x01, 1, 0, 0x0ull, 0, 0x9800ull, 0},
    {40, FEAT_CPUID, 0x0D, true, 0x01, 2, 0, 0x0ull, 0, 0, 0},
    {41, FEAT_CPUID, 0x07, true, 0x01, 1, 0, 0x0ull, 0, 0, 0},
    {42, FEAT_CPUID, 0x07, true, 0x01, 2, 0, 0x0ull, 0, 0, 0},
    {43, FEAT_CPUID, 0x07, true, 0x02, 2, 0, 0x0ull, 0, 0, 0},
    {44, FEAT_CPUID, 0x24, true, 0x00, 3, 0, 0x0ull, 0, 0, 0},
    {45, FEAT_CPUID, 0x29, true, 0x00, 3, 0, 0x0ull, 0, 0, 0},
    {46, FEAT_CPUID, 0x1E, true, 0x01, 0, 0, 0x0ull, 0, 0, 0},
    {47, FEAT_CPUID, 0x24, true, 0x01, 1, 0, 0x0ull, 0, 0, 0},
};

// Ties one bit of a feature word to its user-visible name.
struct FlagName {
    int word, bit;
    const char *name;
};

// A name may stand on several bits of one word and then means all of them: `kvmclock` is on bits 0
// and 3 of word 16, so its mask is 0x9. The lookup uses the word of the first match, so the same
// name in a second word would be ignored there. Bits without a row, such as bit 27 of word 1, have
// no name: they cannot be looked up and are masked out for a migratable vCPU unless the word's
// migratable mask holds them.
const FlagName kFlagNames[] = {
    {0, 0, "fpu"},
    {0, 1, "vme"},
    {0, 2, "de"},
    {0, 3, "pse"},
    {0, 4, "tsc"},
    {0, 5, "msr"},
    {0, 6, "pae"},
    {0, 7, "mce"},
    {0, 8, "cx8"},
    {0, 9, "apic"},
    {0, 11, "sep"},
    {0, 12, "mtrr"},
    {0, 13, "pge"},
    {0, 14, "mca"},
    {0, 15, "cmov"},
    {0, 16, "pat"},
    {0, 17, "pse36"},
    {0, 18, "pn"},
    {0, 19, "clflush"},
    {0, 21, "ds"},
    {0, 22, "acpi"},
    {0, 23, "mmx"},
    {0, 24, "fxsr"},
    {0, 25, "sse"},
    {0, 26, "sse2"},
    {0, 27, "ss"},
    {0, 28, "ht"},
    {0, 29, "tm"},
    {0, 30, "ia64"},
    {0, 31, "pbe"},
    {1, 0, "pni"},
    {1, 1, "pclmulqdq"},
    {1, 2, "dtes64"},
    {1, 3, "monitor"},
    {1, 4, "ds-cpl"},
    {1, 5, "vmx"},
    {1, 6, "smx"},
    {1, 7, "est"},
    {1, 8, "tm2"},
    {1, 9, "ssse3"},
    {1, 10, "cid"},
    {1, 12, "fma"},
    {1, 13, "cx16"},
    {1, 14, "xtpr"},
    {1, 15, "pdcm"},
    {1, 17, "pcid"},
    {1, 18, "dca"},
    {1, 19, "sse4.1"},
    {1, 20, "sse4.2"},
    {1, 21, "x2apic"},
    {1, 22, "movbe"},
    {1, 23, "popcnt"},
    {1, 24, "tsc-deadline"},
    {1, 25, "aes"},
    {1, 26, "xsave"},
    {1, 28, "avx"},
    {1, 29, "f16c"},
    {1, 30, "rdrand"},
    {1, 31, "hypervisor"},
    {2, 0, "fsgsbase"},
    {2, 1, "tsc-adjust"},
    {2, 2, "sgx"},
    {2, 3, "bmi1"},
    {2, 4, "hle"},
    {2, 5, "avx2"},
    {2, 6, "fdp-excptn-only"},
    {2, 7, "smep"},
    {2, 8, "bmi2"},
    {2, 9, "erms"},
    {2, 10, "invpcid"},
    {2, 11, "rtm"},
    {2, 13, "zero-fcs-fds"},
    {2, 14, "mpx"},
    {2, 16, "avx512f"},
    {2, 17, "avx512dq"},
    {2, 18, "rdseed"},
    {2, 19, "adx"},
    {2, 20, "smap"},
    {2, 21, "avx512ifma"},
    {2, 22, "pcommit"},
    {2, 23, "clflushopt"},
    {2, 24, "clwb"},
    {2, 25, "intel-pt"},
    {2, 26, "avx512pf"},
    {2, 27, "avx512er"},
    {2, 28, "avx512cd"},
    {2, 29, "sha-ni"},
    {2, 30, "avx512bw"},
    {2, 31, "avx512vl"},
    {3, 1, "avx512vbmi"},
    {3, 2, "umip"},
    {3, 3, "pku"},
    {3, 5, "waitpkg"},
    {3, 6, "avx512vbmi2"},
    {3, 7, "cet-ss"},
    {3, 8, "gfni"},
    {3, 9, "vaes"},
    {3, 10, "vpclmulqdq"},
    {3, 11, "avx512vnni"},
    {3, 12, "avx512bitalg"},
    {3, 14, "avx512-vpopcntdq"},
    {3, 16, "la57"},
    {3, 22, "rdpid"},
    {3, 24, "bus-lock-detect"},
    {3, 25, "cldemote"},
    {3, 27, "movdiri"},
    {3, 28, "movdir64b"},
    {3, 30, "sgxlc"},
    {3, 31, "pks"},
    {4, 2, "avx512-4vnniw"},
    {4, 3, "avx512-4fmaps"},
    {4, 4, "fsrm"},
    {4, 8, "avx512-vp2intersect"},
    {4, 10, "md-clear"},
    {4, 14, "serialize"},
    {4, 16, "tsx-ldtrk"},
    {4, 19, "arch-lbr"},
    {4, 20, "cet-ibt"},
    {4, 22, "amx-bf16"},
    {4, 23, "avx512-fp16"},
    {4, 24, "amx-tile"},
    {4, 25, "amx-int8"},
    {4, 26, "spec-ctrl"},
    {4, 27, "stibp"},
    {4, 28, "flush-l1d"},
    {4, 29, "arch-capabilities"},
    {4, 30, "core-capability"},
    {4, 31, "ssbd"},
    {5, 0, "sha512"},
    {5, 1, "sm3"},
    {5, 2, "sm4"},
    {5, 4, "avx-vnni"},
    {5, 5, "avx512-bf16"},
    {5, 7, "cmpccxadd"},
    {5, 10, "fzrm"},
    {5, 11, "fsrs"},
    {5, 12, "fsrc"},
    {5, 17, "fred"},
    {5, 18, "lkgs"},
    {5, 19, "wrmsrns"},
    {5, 21, "amx-fp16"},
    {5, 23, "avx-ifma"},
    {5, 26, "lam"},
    {5, 31, "movrs"},
    {6, 11, "syscall"},
    {6, 20, "nx"},
    {6, 22, "mmxext"},
    {6, 25, "fxsr-opt"},
    {6, 26, "pdpe1gb"},
    {6, 27, "rdtscp"},
    {6, 29, "lm"},
    {6, 30, "3dnowext"},
    {6, 31, "3dnow"},
    {7, 0, "lahf-lm"},
    {7, 1, "cmp-legacy"},
    {7, 2, "svm"},
    {7, 3, "extapic"},
    {7, 4, "cr8legacy"},
    {7, 5, "abm"},
    {7, 6, "sse4a"},
    {7, 7, "misalignsse"},
    {7, 8, "3dnowprefetch"},
    {7, 9, "osvw"},
    {7, 10, "ibs"},
    {7, 11, "xop"},
    {7, 12, "skinit"},
    {7, 13, "wdt"},
    {7, 15, "lwp"},
    {7, 16, "fma4"},
    {7, 17, "tce"},
    {7, 19, "nodeid-msr"},
    {7, 21, "tbm"},
    {7, 22, "topoext"},
    {7, 23, "perfctr-core"},
    {7, 24, "perfctr-nb"},
    {8, 0, "overflow-recov"},
    {8, 1, "succor"},
    {9, 8, "invtsc"},
    {10, 0, "clzero"},
    {10, 2, "xsaveerptr"},
    {10, 9, "wbnoinvd"},
    {10, 12, "ibpb"},
    {10, 14, "ibrs"},
    {10, 15, "amd-stibp"},
    {10, 17, "stibp-always-on"},
    {10, 24, "amd-ssbd"},
    {10, 25, "virt-ssbd"},
    {10, 26, "amd-no-ssb"},
    {10, 28, "amd-psfd"},
    {11, 0, "no-nested-data-bp"},
    {11, 1, "fs-gs-base-ns"},
    {11, 2, "lfence-always-serializing"},
    {11, 5, "verw-clear"},
    {11, 6, "null-sel-clr-base"},
    {11, 8, "auto-ibrs"},
    {11, 20, "prefetchi"},
    {11, 24, "eraps"},
    {11, 27, "sbpb"},
    {11, 28, "ibpb-brtype"},
    {11, 29, "srso-no"},
    {11, 30, "srso-user-kernel-no"},
    {13, 1, "tsa-sq-no"},
    {13, 2, "tsa-l1-no"},
    {14, 0, "perfmon-v2"},
    {15, 2, "xstore"},
    {15, 3, "xstore-en"},
    {15, 6, "xcrypt"},
    {15, 7, "xcrypt-en"},
    {15, 8, "ace2"},
    {15, 9, "ace2-en"},
    {15, 10, "phe"},
    {15, 11, "phe-en"},
    {15, 12, "pmm"},
    {15, 13, "pmm-en"},
    {16, 0, "kvmclock"},
    {16, 1, "kvm-nopiodelay"},
    {16, 2, "kvm-mmu"},
    {16, 3, "kvmclock"},
    {16, 4, "kvm-asyncpf"},
    {16, 5, "kvm-steal-time"},
    {16, 6, "kvm-pv-eoi"},
    {16, 7, "kvm-pv-unhalt"},
    {16, 9, "kvm-pv-tlb-flush"},
    {16, 10, "kvm-asyncpf-vmexit"},
    {16, 11, "kvm-pv-ipi"},
    {16, 12, "kvm-poll-control"},
    {16, 13, "kvm-pv-sched-yield"},
    {16, 14, "kvm-asyncpf-int"},
    {16, 15, "kvm-msi-ext-dest-id"},
    {16, 24, "kvmclock-stable-bit"},
    {17, 0, "kvm-hint-dedicated"},
    {18, 0, "npt"},
    {18, 1, "lbrv"},
    {18, 2, "svm-lock"},
    {18, 3, "nrip-save"},
    {18, 4, "tsc-scale"},
    {18, 5, "vmcb-clean"},
    {18, 6, "flushbyasid"},
    {18, 7, "decodeassists"},
    {18, 10, "pause-filter"},
    {18, 12, "pfthreshold"},
    {18, 13, "avic"},
    {18, 15, "v-vmsave-vmload"},
    {18, 16, "vgif"},
    {18, 17, "gmet"},
    {18, 25, "vnmi"},
    {18, 28, "svme-addr-chk"},
    {19, 0, "xsaveopt"},
    {19, 1, "xsavec"},
    {19, 2, "xgetbv1"},
    {19, 3, "xsaves"},
    {19, 4, "xfd"},
    {20, 2, "arat"},
    {23, 0, "rdctl-no"},
    {23, 1, "ibrs-all"},
    {23, 2, "rsba"},
    {23, 3, "skip-l1dfl-vmentry"},
    {23, 4, "ssb-no"},
    {23, 5, "mds-no"},
    {23, 6, "pschange-mc-no"},
    {23, 7, "tsx-ctrl"},
    {23, 8, "taa-no"},
    {23, 13, "sbdr-ssdp-no"},
    {23, 14, "fbsdp-no"},
    {23, 15, "psdp-no"},
    {23, 17, "fb-clear"},
    {23, 20, "bhi-no"},
    {23, 24, "pbrsb-no"},
    {23, 26, "gds-no"},
    {23, 27, "rfds-no"},
    {23, 28, "rfds-clear"},
    {23, 62, "its-no"},
    {24, 5, "split-lock-detect"},
    {25, 13, "full-width-write"},
    {26, 2, "vmx-vintr-pending"},
    {26, 3, "vmx-tsc-offset"},
    {26, 7, "vmx-hlt-exit"},
    {26, 9, "vmx-invlpg-exit"},
    {26, 10, "vmx-mwait-exit"},
    {26, 11, "vmx-rdpmc-exit"},
    {26, 12, "vmx-rdtsc-exit"},
    {26, 15, "vmx-cr3-load-noexit"},
    {26, 16, "vmx-cr3-store-noexit"},
    {26, 19, "vmx-cr8-load-exit"},
    {26, 20, "vmx-cr8-store-exit"},
    {26, 21, "vmx-flexpriority"},
    {26, 22, "vmx-vnmi-pending"},
    {26, 23, "vmx-movdr-exit"},
    {26, 24, "vmx-io-exit"},
    {26, 25, "vmx-io-bitmap"},
    {26, 27, "vmx-mtf"},
    {26, 28, "vmx-msr-bitmap"},
    {26, 29, "vmx-monitor-exit"},
    {26, 30, "vmx-pause-exit"},
    {26, 31, "vmx-secondary-ctls"},
    {27, 0, "vmx-apicv-xapic"},
    {27, 1, "vmx-ept"},
    {27, 2, "vmx-desc-exit"},
    {27, 3, "vmx-rdtscp-exit"},
    {27, 4, "vmx-apicv-x2apic"},
    {27, 5, "vmx-vpid"},
    {27, 6, "vmx-wbinvd-exit"},
    {27, 7, "vmx-unrestricted-guest"},
    {27, 8, "vmx-apicv-register"},
    {27, 9, "vmx-apicv-vid"},
    {27, 10, "vmx-ple"},
    {27, 11, "vmx-rdrand-exit"},
    {27, 12, "vmx-invpcid-exit"},
    {27, 13, "vmx-vmfunc"},
    {27, 14, "vmx-shadow-vmcs"},
    {27, 15, "vmx-encls-exit"},
    {27, 16, "vmx-rdseed-exit"},
    {27, 17, "vmx-pml"},
    {27, 20, "vmx-xsaves"},
    {27, 22, "vmx-mbec"},
    {27, 25, "vmx-tsc-scaling"},
    {27, 26, "vmx-enable-user-wait-pause"},
    {28, 0, "vmx-intr-exit"},
    {28, 3, "vmx-nmi-exit"},
    {28, 5, "vmx-vnmi"},
    {28, 6, "vmx-preemption-timer"},
    {28, 7, "vmx-posted-intr"},
    {29, 2, "vmx-exit-nosave-debugctl"},
    {29, 12, "vmx-exit-load-perf-global-ctrl"},
    {29, 15, "vmx-exit-ack-intr"},
    {29, 18, "vmx-exit-save-pat"},
    {29, 19, "vmx-exit-load-pat"},
    {29, 20, "vmx-exit-save-efer"},
    {29, 21, "vmx-exit-load-efer"},
    {29, 22, "vmx-exit-save-preemption-timer"},
    {29, 23, "vmx-exit-clear-bndcfgs"},
    {29, 25, "vmx-exit-clear-rtit-ctl"},
    {29, 28, "vmx-exit-save-cet"},
    {29, 29, "vmx-exit-load-pkrs"},
    {29, 31, "vmx-exit-secondary-ctls"},
    {30, 2, "vmx-entry-noload-debugctl"},
    {30, 9, "vmx-entry-ia32e-mode"},
    {30, 13, "vmx-entry-load-perf-global-ctrl"},
    {30, 14, "vmx-entry-load-pat"},
    {30, 15, "vmx-entry-load-efer"},
    {30, 16, "vmx-entry-load-bndcfgs"},
    {30, 18, "vmx-entry-load-rtit-ctl"},
    {30, 20, "vmx-entry-load-cet"},
    {30, 22, "vmx-entry-load-pkrs"},
    {30, 23, "vmx-entry-load-fred"},
    {31, 5, "vmx-store-lma"},
    {31, 6, "vmx-activity-hlt"},
    {31, 7, "vmx-activity-shutdown"},
    {31, 8, "vmx-activity-wait-sipi"},
    {31, 29, "vmx-vmwrite-vmexit-fields"},
    {31, 30, "vmx-zero-len-inject"},
    {32, 0, "vmx-ept-execonly"},
    {32, 6, "vmx-page-walk-4"},
    {32, 7, "vmx-page-walk-5"},
    {32, 16, "vmx-ept-2mb"},
    {32, 17, "vmx-ept-1gb"},
    {32, 20, "vmx-invept"},
    {32, 21, "vmx-eptad"},
    {32, 22, "vmx-ept-advanced-exitinfo"},
    {32, 25, "vmx-invept-single-context"},
    {32, 26, "vmx-invept-all-context"},
    {32, 32, "vmx-invvpid"},
    {32, 40, "vmx-invvpid-single-addr"},
    {32, 41, "vmx-invept-single-context"},
    {32, 42, "vmx-invvpid-all-context"},
    {32, 43, "vmx-invept-single-context-noglobals"},
    {33, 54, "vmx-ins-outs"},
    {33, 55, "vmx-true-ctls"},
    {33, 56, "vmx-any-errcode"},
    {33, 58, "vmx-nested-exception"},
    {34, 0, "vmx-eptp-switching"},
    {35, 31, "intel-pt-lip"},
    {36, 0, "sgx1"},
    {36, 1, "sgx2"},
    {36, 11, "sgx-edeccssa"},
    {37, 0, "sgx-exinfo"},
    {38, 1, "sgx-debug"},
    {38, 2, "sgx-mode64"},
    {38, 4, "sgx-provisionkey"},
    {38, 5, "sgx-tokenkey"},
    {38, 7, "sgx-kss"},
    {38, 10, "sgx-aex-notify"},
    {41, 5, "msr-imm"},
    {42, 4, "avx-vnni-int8"},
    {42, 5, "avx-ne-convert"},
    {42, 8, "amx-complex"},
    {42, 10, "avx-vnni-int16"},
    {42, 14, "prefetchiti"},
    {42, 19, "avx10"},
    {42, 21, "apxf"},
    {43, 0, "intel-psfd"},
    {43, 1, "ipred-ctrl"},
    {43, 2, "rrsba-ctrl"},
    {43, 3, "ddpd-u"},
    {43, 4, "bhi-ctrl"},
    {43, 5, "mcdt-no"},
    {44, 16, "avx10-128"},
    {44, 17, "avx10-256"},
    {44, 18, "avx10-512"},
    {45, 0, "apx-nci-ndd-nf"},
    {46, 0, "amx-int8-alias"},
    {46, 1, "amx-bf16-alias"},
    {46, 2, "amx-complex-alias"},
    {46, 3, "amx-fp16-alias"},
    {46, 4, "amx-fp8"},
    {46, 6, "amx-tf32"},
    {46, 7, "amx-avx512"},
    {46, 8, "amx-movrs"},
    {47, 2, "avx10-vnni-int"},
};

// Written once by `init_words` and only read afterwards, so pointers into it can be handed out
// without a lock. Static storage starts as zero, so a bit without a name has a null `feat_names`
// entry.
FeatureWordInfo g_words[FEATURE_WORDS];

// Runs on the first use from whichever thread gets there; others wait in `call_once` until the
// table is complete. The functions that read the table call it first, so no separate setup call is
// needed.
void init_words()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int w = 0; w < FEATURE_WORDS; w++) {
            const WordSource &s = kWordSources[w];
            g_assert(s.word == w);
            FeatureWordInfo &f = g_words[w];
            f.kind = s.kind;
            f.cpuid.eax = s.eax;
            f.cpuid.needs_ecx = s.needs_ecx;
            f.cpuid.ecx = s.ecx;
            f.cpuid.reg = s.reg;
            f.msr_index = s.msr;
            f.tcg_features = s.tcg;
            f.unmigratable_flags = s.unmigratable;
            f.migratable_flags = s.migratable;
            f.no_autoenable_flags = s.no_autoenable;
        }
        for (const FlagName &n : kFlagNames) g_words[n.word].feat_names[n.bit] = n.name;
    });
}

// Combines the masks of several names that must all belong to word `w`. The assert catches a
// misspelt name or one paired with the wrong word when the dependency table is built, before a
// wrong bit could be cleared.
uint64_t mask_of(int w, std::initializer_list<const char *> names)
{
    uint64_t mask = 0;
    for (const char *n : names) {
        int word;
        uint64_t m;
        bool found = x86_feature_lookup(n, &word, &m);
        g_assert(found && word == w);
        mask |= m;
    }
    return mask;
}

// When a word has none of the bits in `from_mask`, the bits of `to_mask` in the other word lose
// their basis. Several source bits act as alternatives: one of them is enough.
struct Dependency {
    int from_word;
    uint64_t from_mask;
    int to_word;
    uint64_t to_mask;
};

constexpr uint64_t ALL = ~0ull;

// If none of the "from" bits is set, the "to" bits are cleared. The order
// matters: a bit cleared here can switch off a later pair.
const Dependency *dependencies(size_t *count)
{
    // The size has to match the number of `add` calls, with loops counted per pass. The assert at
    // the end and the returned count use the same number, so a new pair means changing all three.
    static Dependency deps[39];
    static std::once_flag once;
    std::call_once(once, [] {
        int i = 0;
        // Captures `i` by reference, so each call fills the next slot and the order of the calls
        // is the order of evaluation.
        auto add = [&](int fw, uint64_t fm, int tw, uint64_t tm) { deps[i++] = {fw, fm, tw, tm}; };
        add(4, mask_of(4, {"arch-capabilities"}), 23, ALL);
        add(4, mask_of(4, {"core-capability"}), 24, ALL);
        add(1, mask_of(1, {"pdcm"}), 25, ALL);
        // Words 27, 32 and 34 are not listed for `vmx` because they follow in a chain: clearing
        // word 26 takes `vmx-secondary-ctls`, that takes word 27, and with it go `vmx-ept`,
        // `vmx-vpid` and `vmx-vmfunc`, on which the other two words depend. This works only while
        // the pairs stay in that order.
        for (int w : {26, 28, 29, 30, 31}) add(1, mask_of(1, {"vmx"}), w, ALL);
        add(1, mask_of(1, {"vmx"}), 33, ALL);
        add(6, mask_of(6, {"lm"}), 30, mask_of(30, {"vmx-entry-ia32e-mode"}));
        add(26, mask_of(26, {"vmx-secondary-ctls"}), 27, ALL);
        add(19, mask_of(19, {"xsaves"}), 27, mask_of(27, {"vmx-xsaves"}));
        add(1, mask_of(1, {"rdrand"}), 27, mask_of(27, {"vmx-rdrand-exit"}));
        add(2, mask_of(2, {"invpcid"}), 27, mask_of(27, {"vmx-invpcid-exit"}));
        add(2, mask_of(2, {"mpx"}), 29, mask_of(29, {"vmx-exit-clear-bndcfgs"}));
        add(2, mask_of(2, {"mpx"}), 30, mask_of(30, {"vmx-entry-load-bndcfgs"}));
        add(2, mask_of(2, {"rdseed"}), 27, mask_of(27, {"vmx-rdseed-exit"}));
        add(2, mask_of(2, {"intel-pt"}), 35, ALL);
        add(6, mask_of(6, {"rdtscp"}), 27, mask_of(27, {"vmx-rdtscp-exit"}));
        // Word 32 describes two features: its low half belongs to EPT and its high half to VPID.
        // Each half is cleared by its own control bit, so a model with EPT but no VPID keeps the
        // low 32 bits.
        add(27, mask_of(27, {"vmx-ept"}), 32, 0xFFFFFFFFull);
        add(27, mask_of(27, {"vmx-ept"}), 27, mask_of(27, {"vmx-unrestricted-guest"}));
        add(27, mask_of(27, {"vmx-ept"}), 27, mask_of(27, {"vmx-mbec"}));
        add(27, mask_of(27, {"vmx-vpid"}), 32, 0xFFFFFFFF00000000ull);
        add(27, mask_of(27, {"vmx-vmfunc"}), 34, ALL);
        add(7, mask_of(7, {"svm"}), 18, ALL);
        add(3, mask_of(3, {"waitpkg"}), 27, mask_of(27, {"vmx-enable-user-wait-pause"}));
        // FRED has two requirements. A pair's mask means "any of these", so needing both `lm` and
        // `lkgs` takes two pairs.
        add(6, mask_of(6, {"lm"}), 5, mask_of(5, {"fred"}));
        add(5, mask_of(5, {"lkgs"}), 5, mask_of(5, {"fred"}));
        add(2, mask_of(2, {"sgx"}), 3, mask_of(3, {"sgxlc"}));
        for (int w : {36, 37, 38}) add(2, mask_of(2, {"sgx"}), w, ALL);
        // The vector sizes build on each other. Without the 128-bit size the 256-bit one is
        // cleared, and the next pair then finds that gone and clears the 512-bit one.
        add(44, mask_of(44, {"avx10-128"}), 44, mask_of(44, {"avx10-256"}));
        add(44, mask_of(44, {"avx10-256"}), 44, mask_of(44, {"avx10-512"}));
        // With no size left `avx10` itself goes, and the later pairs then clear the rest of word
        // 44 and word 47. With one size left, `avx10` stays.
        add(44, mask_of(44, {"avx10-128", "avx10-256", "avx10-512"}), 42, mask_of(42, {"avx10"}));
        add(42, mask_of(42, {"avx10"}), 44, ALL);
        add(42, mask_of(42, {"apxf"}), 45, ALL);
        add(42, mask_of(42, {"avx10"}), 47, ALL);
        // Stands after both pairs that can clear `fred`, so the VMX entry control sees the final
        // state of that bit.
        add(5, mask_of(5, {"fred"}), 30, mask_of(30, {"vmx-entry-load-fred"}));
        g_assert(i == 39);
    });
    *count = 39;
    return deps;
}

// Indexed by the register number of a feature word, so EBX comes last.
const char *const kRegNames[] = {"EAX", "ECX", "EDX", "EBX"};

}  // namespace

XsaveComponent x86_ext_save_areas[XSAVE_COMPONENTS];

// Fills in sizes and enabling features but leaves the offsets alone; they are set by
// `x86_xsave_layout_standard`. Component numbers without a row keep size zero, which the loops
// over the components treat as "does not exist".
static void init_xsave_components()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // `a` and `b` are alternatives: the AVX-512 components are enabled by `avx512f` or by
        // `avx10`, and the CET ones by shadow stacks or branch tracking. The 576 bytes of
        // components 0 and 1 are the 512-byte legacy area plus the 64-byte XSAVE header that they
        // share.
        struct { int comp; uint32_t size; const char *a; const char *b; } t[] = {
            {0, 576, "xsave", nullptr},     {1, 576, "xsave", nullptr},
            {2, 256, "avx", nullptr},       {3, 64, "mpx", nullptr},
            {4, 64, "mpx", nullptr},        {5, 64, "avx512f", "avx10"},
            {6, 512, "avx512f", "avx10"},   {7, 1024, "avx512f", "avx10"},
            {9, 8, "pku", nullptr},         {11, 16, "cet-ss", "cet-ibt"},
            {12, 24, "cet-ss", "cet-ibt"},  {15, 808, "arch-lbr", nullptr},
            {17, 64, "amx-tile", nullptr},  {18, 8192, "amx-tile", nullptr},
            {19, 128, "apxf", nullptr},
        };
        for (auto &e : t) {
            XsaveComponent &c = x86_ext_save_areas[e.comp];
            c.size = e.size;
            int w;
            uint64_t m;
            if (x86_feature_lookup(e.a, &w, &m)) c.enabled_by[0] = {w, m};
            // Without a second feature the slot keeps a zero mask, which `x86_cpu_expand_features`
            // skips.
            if (e.b && x86_feature_lookup(e.b, &w, &m)) c.enabled_by[1] = {w, m};
        }
    });
}

// The pointer refers to static storage and must not be freed. An index outside the table aborts.
const FeatureWordInfo *feature_word_info(int w)
{
    g_assert(w >= 0 && w < FEATURE_WORDS);
    init_words();
    return &g_words[w];
}

// Returns a new string that the caller releases with `g_free`. Word 0 gives "CPUID[eax=01h].EDX",
// word 2 "CPUID[eax=07h,ecx=00h].EBX" and word 23 "MSR(10Ah)".
char *feature_word_description(const FeatureWordInfo *f)
{
    if (f->kind == FEAT_MSR) return g_strdup_printf("MSR(%02Xh)", f->msr_index);
    if (f->cpuid.needs_ecx) {
        return g_strdup_printf("CPUID[eax=%02Xh,ecx=%02Xh].%s", f->cpuid.eax, f->cpuid.ecx,
                               kRegNames[f->cpuid.reg]);
    }
    return g_strdup_printf("CPUID[eax=%02Xh].%s", f->cpuid.eax, kRegNames[f->cpuid.reg]);
}

// Scans the whole table instead of stopping at the first hit, so that a name on several bits
// yields its full mask. The comparison is case-sensitive. On an unknown name it returns false and
// leaves `word` and `mask` untouched, so callers must not read them then.
bool x86_feature_lookup(const char *name, int *word, uint64_t *mask)
{
    init_words();
    bool found = false;
    for (const FlagName &n : kFlagNames) {
        if (strcmp(n.name, name) != 0) continue;
        if (!found) {
            *word = n.word;
            *mask = 0;
            found = true;
        }
        if (n.word == *word) *mask |= 1ull << n.bit;
    }
    return found;
}

// Shared end point for bits that cannot be had, whether through a dependency, a conflict or the
// accelerator. It records them in `filtered_features` and, given a prefix, warns about each bit.
void mark_unavailable_features(X86FeatureState *s, int w, uint64_t mask, const char *prefix)
{
    if (!mask) return;
    // With forced features the bit stays on, but it is still recorded and reported below.
    if (!s->force_features) s->features[w] &= ~mask;
    s->filtered_features[w] |= mask;
    if (!prefix) return;
    const FeatureWordInfo *f = feature_word_info(w);
    char *desc = feature_word_description(f);
    for (int bit = 0; bit < 64; bit++) {
        if (!(mask & (1ull << bit))) continue;
        const char *name = f->feat_names[bit];
        // An unnamed bit is shown by its number alone. `vmx` missing under the translator reads
        // "TCG doesn't support requested feature: CPUID[eax=01h].ECX.vmx [bit 5]".
        warn_report("%s: %s%s%s [bit %d]", prefix, desc, name ? "." : "", name ? name : "", bit);
    }
    g_free(desc);
}

// Makes one pass over the ordered pairs, changing the words in place, so each pair sees what
// earlier ones cleared. It runs after the requested bits are complete; a bit added later would not
// be checked.
void x86_cpu_apply_feature_dependencies(X86FeatureState *s)
{
    init_xsave_components();
    size_t n;
    const Dependency *d = dependencies(&n);
    for (size_t i = 0; i < n; i++) {
        // One surviving source bit is enough to keep the dependent bits.
        if (s->features[d[i].from_word] & d[i].from_mask) continue;
        uint64_t cleared = s->features[d[i].to_word] & d[i].to_mask;
        // Splits the orphaned bits in two. Those that came from the model or from "max" are
        // dropped silently, even when features are forced. Those the user asked for go through
        // `mark_unavailable_features`, which warns and respects the force flag. Without `vmx`, an
        // explicit `vmx-ept` is reported, while the other bits of word 27 vanish without a
        // message.
        uint64_t requested = cleared & s->explicit_features[d[i].to_word];
        s->features[d[i].to_word] &= ~(cleared & ~requested);
        mark_unavailable_features(s, d[i].to_word, requested,
                                  "This feature depends on other features that were not requested");
    }
    int mw, aw;
    uint64_t mpx, apx;
    x86_feature_lookup("mpx", &mw, &mpx);
    x86_feature_lookup("apxf", &aw, &apx);
    // The two cannot share the standard XSAVE layout: APX state takes 128 bytes from offset 960,
    // where the two 64-byte MPX components lie at 960 and 1024.
    if ((s->features[mw] & mpx) && (s->features[aw] & apx)) {
        mark_unavailable_features(s, mw, mpx, "this feature conflicts with APX");
        mark_unavailable_features(s, aw, apx, "this feature conflicts with MPX");
        // Both go, even when features are forced.
        s->features[mw] &= ~mpx;
        s->features[aw] &= ~apx;
    }
}

// Removes what `supported` lacks, with a warning per bit if `prefix` is not null. Forced features
// keep their bits but still count as filtered.
bool x86_cpu_filter_features_with(X86FeatureState *s, const uint64_t supported[FEATURE_WORDS],
                                  const char *prefix)
{
    bool any = false;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        // Bits that are supported but not requested play no part; filtering does not add features.
        uint64_t missing = s->features[w] & ~supported[w];
        if (missing) mark_unavailable_features(s, w, missing, prefix);
        // Looks at the accumulated record, not at `missing`, so bits filtered before this call
        // also make the result true.
        if (s->filtered_features[w]) any = true;
    }
    return any;
}

// Builds the supported words from a CPUID query passed in as a callback, so this code needs no
// knowledge of the accelerator; `opaque` is handed through unchanged. The callback fills four
// registers per call and is called once for each CPUID word, even where words share a leaf.
void x86_supported_words_from_cpuid(void (*cpuid)(void *opaque, uint32_t leaf, uint32_t subleaf,
                                                  uint32_t out[4]),
                                    void *opaque, uint64_t supported[FEATURE_WORDS])
{
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *f = feature_word_info(w);
        supported[w] = 0;
        // MSR words stay zero because the callback answers CPUID only. Filtering against the
        // result therefore treats every requested bit in them as missing.
        if (f->kind != FEAT_CPUID) continue;
        uint32_t r[4];
        cpuid(opaque, f->cpuid.eax, f->cpuid.needs_ecx ? f->cpuid.ecx : 0, r);
        // out[] is EAX, EBX, ECX, EDX; words number them EAX, ECX, EDX, EBX.
        static const int from_word_reg[] = {0, 2, 3, 1};
        // Word 0 has register number 2, EDX, which maps to `r[3]`; word 2 has number 3, EBX, which
        // maps to `r[1]`. Results are 32 bits wide, so the upper half of the word is zero.
        supported[w] = r[from_word_reg[f->cpuid.reg]];
    }
    // SGX is never offered.
    int w;
    uint64_t m;
    x86_feature_lookup("sgx", &w, &m);
    supported[w] &= ~m;
    x86_feature_lookup("sgxlc", &w, &m);
    supported[w] &= ~m;
}

// Sets the fixed offsets of the non-compacted format. `xsave_area_size` reads them when
// `compacted` is false, so they must be in place before such a call.
void x86_xsave_layout_standard(void)
{
    init_xsave_components();
    // Indexed by component number; zero stands for components without a place here, including the
    // supervisor ones, which exist only in the compacted format. Entries can be checked against
    // the sizes: component 6 starts at 1152 and takes 512 bytes, so component 7 starts at 1664.
    // The last entry reuses 960.
    static const uint32_t offsets[XSAVE_COMPONENTS] = {
        0, 160, 576, 960, 1024, 1088, 1152, 1664, 0, 2688, 0, 0, 0, 0, 0, 0, 0, 2752, 2816, 960};
    for (int i = 0; i < XSAVE_COMPONENTS; i++) x86_ext_save_areas[i].offset = offsets[i];
}

// Bytes needed to save the components in `mask`. With x87, SSE, AVX and PKU (0x207), the compacted
// form adds up sizes, 576 + 256 + 8 = 840, while the standard form reaches to the end of PKU, 2688
// + 8 = 2696.
uint32_t xsave_area_size(uint64_t mask, bool compacted)
{
    init_xsave_components();
    // The legacy area and header are counted even for an empty mask, which is why the loop starts
    // at component 2.
    uint32_t ret = 576;
    for (int i = 2; i < XSAVE_COMPONENTS; i++) {
        const XsaveComponent &c = x86_ext_save_areas[i];
        if (!((mask >> i) & 1) || !c.size) continue;
        if (compacted) ret += c.size;
        else if (c.offset + c.size > ret) ret = c.offset + c.size;
    }
    return ret;
}
