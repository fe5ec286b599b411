#include "target/i386/cpu-models.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "util/cutils.h"
#include "util/error.h"

namespace {

// One catalogue entry as written: identity, then the flags, either in full
// or as another entry's flags with additions and removals. "#W:B" names a
// bit without a flag name.
struct ModelRow {
    const char *name, *vendor;
    uint32_t family, model, stepping, level, xlevel;
    const char *model_id, *base, *plus, *minus;
};

const ModelRow model_rows[] = {
    {"yavo64", "AuthenticAMD", 15, 107, 1, 0xD, 0x8000000A, "YAVO Virtual CPU version 2.5+", nullptr,
     "fpu de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse sse2 pni cx16 syscall nx lm lahf-lm svm",
     ""},
    {"phenom", "AuthenticAMD", 16, 2, 3, 0x5, 0x8000001A, "AMD Phenom(tm) 9550 Quad-Core Processor", "yavo64",
     "vme monitor popcnt mmxext fxsr-opt pdpe1gb rdtscp 3dnowext 3dnow abm sse4a npt",
     ""},
    {"core2duo", "GenuineIntel", 6, 15, 11, 0xA, 0x80000008, "Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz", "yavo64",
     "vme acpi ss monitor ssse3 vmx-vintr-pending vmx-tsc-offset vmx-hlt-exit vmx-invlpg-exit vmx-mwait-exit vmx-rdpmc-exit vmx-rdtsc-exit vmx-cr8-load-exit vmx-cr8-store-exit vmx-flexpriority vmx-vnmi-pending vmx-movdr-exit vmx-io-exit vmx-io-bitmap vmx-msr-bitmap vmx-monitor-exit vmx-pause-exit vmx-secondary-ctls vmx-apicv-xapic vmx-intr-exit vmx-nmi-exit vmx-vnmi vmx-exit-ack-intr vmx-entry-ia32e-mode vmx-activity-hlt vmx-ins-outs",
     "svm"},
    {"kvm64", "GenuineIntel", 15, 6, 1, 0xD, 0x80000008, "Common KVM processor", "core2duo",
     "",
     "acpi ss monitor ssse3 lahf-lm vmx-vnmi-pending vmx-msr-bitmap vmx-secondary-ctls vmx-apicv-xapic vmx-vnmi vmx-ins-outs"},
    {"yavo32", "GenuineIntel", 6, 6, 3, 0x4, 0x80000004, "YAVO Virtual CPU version 2.5+", "yavo64",
     "",
     "mtrr mca pse36 clflush cx16 syscall nx lm lahf-lm svm"},
    {"kvm32", "GenuineIntel", 15, 6, 1, 0x5, 0x80000008, "Common 32-bit KVM processor", "kvm64",
     "vmx-msr-bitmap",
     "cx16 syscall nx lm vmx-cr8-load-exit vmx-cr8-store-exit vmx-flexpriority"},
    {"coreduo", "GenuineIntel", 6, 14, 8, 0xA, 0x80000008, "Genuine Intel(R) CPU           T2600  @ 2.16GHz", "kvm32",
     "acpi ss monitor nx",
     "pse36"},
    {"486", "GenuineIntel", 4, 8, 0, 0x1, 0x0, "", nullptr,
     "fpu vme pse",
     ""},
    {"pentium", "GenuineIntel", 5, 4, 3, 0x1, 0x0, "", "486",
     "de tsc msr mce cx8 apic mmx",
     ""},
    {"pentium2", "GenuineIntel", 6, 5, 2, 0x2, 0x0, "", "yavo32",
     "vme mtrr mca pse36",
     "sse sse2 pni"},
    {"pentium3", "GenuineIntel", 6, 7, 3, 0x3, 0x0, "", "pentium2",
     "sse",
     ""},
    {"athlon", "AuthenticAMD", 6, 2, 3, 0x2, 0x80000008, "YAVO Virtual CPU version 2.5+", "pentium3",
     "sse2 mmxext 3dnowext 3dnow",
     ""},
    {"n270", "GenuineIntel", 6, 28, 2, 0xA, 0x80000008, "Intel(R) Atom(TM) CPU N270   @ 1.60GHz", "yavo64",
     "vme acpi ss monitor ssse3 movbe",
     "pse36 cx16 syscall lm svm"},
    {"Conroe", "GenuineIntel", 6, 15, 3, 0xA, 0x80000008, "Intel Celeron_4x0 (Conroe/Merom Class Core 2)", "core2duo",
     "",
     "acpi ss monitor cx16"},
    {"Penryn", "GenuineIntel", 6, 23, 3, 0xA, 0x80000008, "Intel Core 2 Duo P9xxx (Penryn Class Core 2)", "Conroe",
     "cx16 sse4.1 vmx-wbinvd-exit vmx-exit-load-perf-global-ctrl vmx-entry-load-perf-global-ctrl",
     ""},
    {"Nehalem", "GenuineIntel", 6, 26, 3, 0xB, 0x80000008, "Intel Core i7 9xx (Nehalem Class Core i7)", "Penryn",
     "sse4.2 popcnt vmx-cr3-load-noexit vmx-cr3-store-noexit vmx-mtf vmx-ept vmx-desc-exit vmx-rdtscp-exit vmx-apicv-x2apic vmx-vpid vmx-preemption-timer vmx-exit-nosave-debugctl vmx-exit-save-pat vmx-exit-load-pat vmx-exit-save-efer vmx-exit-load-efer vmx-exit-save-preemption-timer vmx-entry-noload-debugctl vmx-entry-load-pat vmx-entry-load-efer vmx-ept-execonly vmx-page-walk-4 #32:14 vmx-ept-2mb vmx-ept-1gb vmx-invept vmx-invept-single-context vmx-invept-all-context vmx-invvpid vmx-invvpid-single-addr vmx-invvpid-all-context vmx-invept-single-context-noglobals vmx-true-ctls",
     ""},
    {"Westmere", "GenuineIntel", 6, 44, 1, 0xB, 0x80000008, "Westmere E56xx/L56xx/X56xx (Nehalem-C)", "Nehalem",
     "pclmulqdq aes arat vmx-unrestricted-guest vmx-store-lma",
     ""},
    {"SandyBridge", "GenuineIntel", 6, 42, 1, 0xD, 0x80000008, "Intel Xeon E312xx (Sandy Bridge)", "Westmere",
     "x2apic tsc-deadline xsave avx rdtscp xsaveopt",
     ""},
    {"IvyBridge", "GenuineIntel", 6, 58, 9, 0xD, 0x80000008, "Intel Xeon E3-12xx v2 (Ivy Bridge)", "SandyBridge",
     "f16c rdrand fsgsbase smep erms vmx-apicv-register vmx-apicv-vid vmx-rdrand-exit vmx-posted-intr",
     ""},
    {"Haswell", "GenuineIntel", 6, 60, 4, 0xD, 0x80000008, "Intel Core Processor (Haswell)", "IvyBridge",
     "fma pcid movbe bmi1 hle avx2 bmi2 invpcid rtm abm vmx-invpcid-exit vmx-vmfunc vmx-shadow-vmcs vmx-vmwrite-vmexit-fields vmx-eptad vmx-eptp-switching",
     ""},
    {"Broadwell", "GenuineIntel", 6, 61, 2, 0xD, 0x80000008, "Intel Core Processor (Broadwell)", "Haswell",
     "rdseed adx smap 3dnowprefetch vmx-rdseed-exit vmx-pml",
     ""},
    {"Skylake-Client", "GenuineIntel", 6, 94, 3, 0xD, 0x80000008, "Intel Core Processor (Skylake)", "Broadwell",
     "xsavec xgetbv1",
     "vmx-apicv-x2apic vmx-apicv-register vmx-apicv-vid vmx-posted-intr"},
    {"Skylake-Server", "GenuineIntel", 6, 85, 4, 0xD, 0x80000008, "Intel Xeon Processor (Skylake)", "Broadwell",
     "avx512f avx512dq clflushopt clwb avx512cd avx512bw avx512vl pku pdpe1gb xsavec xgetbv1",
     "vmx-eptp-switching"},
    {"Cascadelake-Server", "GenuineIntel", 6, 85, 6, 0xD, 0x80000008, "Intel Xeon Processor (Cascadelake)", "Skylake-Server",
     "avx512vnni spec-ctrl ssbd",
     ""},
    {"Cooperlake", "GenuineIntel", 6, 85, 10, 0xD, 0x80000008, "Intel Xeon Processor (Cooperlake)", "Cascadelake-Server",
     "stibp arch-capabilities avx512-bf16 rdctl-no ibrs-all skip-l1dfl-vmentry mds-no pschange-mc-no taa-no vmx-eptp-switching",
     ""},
    {"Icelake-Server", "GenuineIntel", 6, 134, 0, 0xD, 0x80000008, "Intel Xeon Processor (Icelake)", "Cascadelake-Server",
     "avx512vbmi umip avx512vbmi2 gfni vaes vpclmulqdq avx512bitalg avx512-vpopcntdq la57 wbnoinvd",
     "vmx-rdseed-exit vmx-pml"},
    {"SapphireRapids", "GenuineIntel", 6, 143, 4, 0x20, 0x80000008, "Intel Xeon Processor (SapphireRapids)", "Cooperlake",
     "avx512ifma sha-ni avx512vbmi umip avx512vbmi2 gfni vaes vpclmulqdq avx512bitalg avx512-vpopcntdq la57 rdpid bus-lock-detect fsrm serialize tsx-ldtrk amx-bf16 avx512-fp16 amx-tile amx-int8 avx-vnni fzrm fsrs fsrc wbnoinvd xsaves xfd vmx-xsaves vmx-page-walk-5",
     "stibp"},
    {"GraniteRapids", "GenuineIntel", 6, 173, 0, 0x20, 0x80000008, "Intel Xeon Processor (GraniteRapids)", "SapphireRapids",
     "amx-fp16 sbdr-ssdp-no fbsdp-no psdp-no pbrsb-no prefetchiti mcdt-no",
     ""},
    {"DiamondRapids", "GenuineIntel", 19, 1, 0, 0x29, 0x80000008, "Intel Xeon Processor (DiamondRapids)", "GraniteRapids",
     "ss tsc-adjust fdp-excptn-only zero-fcs-fds cet-ss cldemote movdiri movdir64b md-clear cet-ibt stibp flush-l1d cmpccxadd fred lkgs wrmsrns avx-ifma lam movrs bhi-no gds-no rfds-no vmx-tsc-scaling vmx-enable-user-wait-pause #29:9 vmx-exit-save-cet vmx-exit-secondary-ctls vmx-entry-load-cet vmx-entry-load-fred vmx-activity-shutdown vmx-activity-wait-sipi vmx-nested-exception avx-vnni-int8 avx-ne-convert amx-complex avx10 apxf intel-psfd ipred-ctrl rrsba-ctrl ddpd-u bhi-ctrl apx-nci-ndd-nf amx-int8-alias amx-bf16-alias amx-complex-alias amx-fp16-alias amx-fp8 amx-tf32 amx-avx512 amx-movrs avx10-vnni-int",
     ""},
    {"SierraForest", "GenuineIntel", 6, 175, 0, 0x23, 0x80000008, "Intel Xeon Processor (SierraForest)", "GraniteRapids",
     "cmpccxadd avx-ifma avx-vnni-int8 avx-ne-convert",
     "hle rtm avx512f avx512dq avx512ifma avx512cd avx512bw avx512vl avx512vbmi avx512vbmi2 avx512vnni avx512bitalg avx512-vpopcntdq la57 tsx-ldtrk amx-bf16 avx512-fp16 amx-tile amx-int8 avx512-bf16 fzrm fsrc amx-fp16 xfd taa-no vmx-page-walk-5 prefetchiti"},
    {"ClearwaterForest", "GenuineIntel", 6, 221, 0, 0x23, 0x80000008, "Intel Xeon Processor (ClearwaterForest)", "SierraForest",
     "ss tsc-adjust cldemote movdiri movdir64b sha512 sm3 sm4 lam bhi-no gds-no rfds-no avx-vnni-int16 prefetchiti intel-psfd ipred-ctrl rrsba-ctrl ddpd-u bhi-ctrl",
     ""},
    {"Denverton", "GenuineIntel", 6, 95, 1, 0x15, 0x80000008, "Intel Atom Processor (Denverton)", "Broadwell",
     "monitor mpx clflushopt sha-ni spec-ctrl arch-capabilities ssbd pdpe1gb xsavec xgetbv1 rdctl-no skip-l1dfl-vmentry",
     "fma pcid avx f16c bmi1 hle avx2 bmi2 invpcid rtm adx abm"},
    {"Snowridge", "GenuineIntel", 6, 134, 1, 0x1B, 0x80000008, "Intel Atom Processor (SnowRidge)", "Denverton",
     "clwb umip gfni cldemote movdiri movdir64b core-capability split-lock-detect",
     "rdctl-no skip-l1dfl-vmentry"},
    {"KnightsMill", "GenuineIntel", 6, 133, 0, 0xD, 0x80000008, "Intel Xeon Phi Processor (Knights Mill)", "yavo64",
     "vme ss pclmulqdq ssse3 fma sse4.1 sse4.2 x2apic movbe popcnt tsc-deadline aes xsave avx f16c rdrand fsgsbase bmi1 avx2 smep bmi2 erms avx512f rdseed adx avx512pf avx512er avx512cd avx512-vpopcntdq avx512-4vnniw avx512-4fmaps pdpe1gb rdtscp abm 3dnowprefetch xsaveopt arat",
     "svm"},
    {"Opteron_G1", "AuthenticAMD", 15, 6, 1, 0x5, 0x80000008, "AMD Opteron 240 (Gen 1 Class Opteron)", "yavo64",
     "vme",
     "cx16 lahf-lm svm"},
    {"Opteron_G2", "AuthenticAMD", 15, 6, 1, 0x5, 0x80000008, "AMD Opteron 22xx (Gen 2 Class Opteron)", "yavo64",
     "vme",
     ""},
    {"Opteron_G3", "AuthenticAMD", 16, 2, 3, 0x5, 0x80000008, "AMD Opteron 23xx (Gen 3 Class Opteron)", "Opteron_G2",
     "monitor popcnt rdtscp abm sse4a misalignsse",
     ""},
    {"Opteron_G4", "AuthenticAMD", 21, 1, 2, 0xD, 0x8000001A, "AMD Opteron 62xx class CPU", "Opteron_G3",
     "pclmulqdq ssse3 sse4.1 sse4.2 aes xsave avx pdpe1gb 3dnowprefetch xop fma4 npt nrip-save",
     "monitor"},
    {"Opteron_G5", "AuthenticAMD", 21, 2, 0, 0xD, 0x8000001A, "AMD Opteron 63xx class CPU", "Opteron_G4",
     "fma f16c tbm",
     ""},
    {"EPYC", "AuthenticAMD", 23, 1, 2, 0xD, 0x8000001E, "AMD EPYC Processor", "Opteron_G5",
     "monitor movbe rdrand fsgsbase bmi1 avx2 smep bmi2 rdseed adx smap clflushopt sha-ni mmxext fxsr-opt cr8legacy osvw topoext xsaveopt xsavec xgetbv1 arat",
     "xop fma4 tbm"},
    {"Dhyana", "HygonGenuine", 24, 0, 1, 0xD, 0x8000001E, "Hygon Dhyana Processor", "EPYC",
     "ibpb",
     "pclmulqdq aes sha-ni"},
    {"EPYC-Rome", "AuthenticAMD", 23, 49, 0, 0xD, 0x8000001E, "AMD EPYC-Rome Processor", "EPYC",
     "clwb umip rdpid perfctr-core clzero xsaveerptr wbnoinvd ibpb amd-stibp xsaves",
     ""},
    {"EPYC-Milan", "AuthenticAMD", 25, 1, 1, 0xD, 0x8000001E, "AMD EPYC-Milan Processor", "EPYC-Rome",
     "pcid erms invpcid pku fsrm ibrs amd-ssbd svme-addr-chk",
     ""},
    {"EPYC-Genoa", "AuthenticAMD", 25, 17, 0, 0xD, 0x80000022, "AMD EPYC-Genoa Processor", "EPYC-Milan",
     "avx512f avx512dq avx512ifma avx512cd avx512bw avx512vl avx512vbmi avx512vbmi2 gfni vaes vpclmulqdq avx512vnni avx512bitalg avx512-vpopcntdq la57 avx512-bf16 stibp-always-on amd-psfd no-nested-data-bp lfence-always-serializing null-sel-clr-base auto-ibrs vnmi",
     ""},
    {"YongFeng", "CentaurHauls", 7, 11, 3, 0x1F, 0x80000008, "Zhaoxin YongFeng Processor", "Broadwell",
     "acpi ss monitor sha-ni umip pku rdpid spec-ctrl arch-capabilities pdpe1gb invtsc xstore xstore-en xcrypt xcrypt-en ace2 phe phe-en pmm pmm-en rdctl-no skip-l1dfl-vmentry ssb-no mds-no pschange-mc-no #29:9",
     "hle erms rtm arat vmx-rdseed-exit"},
    {"EPYC-Turin", "AuthenticAMD", 26, 0, 0, 0xD, 0x80000022, "AMD EPYC-Turin Processor", "EPYC-Genoa",
     "movdiri movdir64b avx512-vp2intersect avx-vnni overflow-recov succor fs-gs-base-ns prefetchi sbpb ibpb-brtype srso-user-kernel-no perfmon-v2 lbrv tsc-scale vmcb-clean flushbyasid pause-filter pfthreshold v-vmsave-vmload vgif",
     ""},
};

struct VersionRow {
    const char *model;
    int version;
    const char *alias, *note, *cache_info;
    X86ModelSetting props[X86_MODEL_MAX_SETTINGS];
};

const VersionRow version_rows[] = {
    {"Nehalem", 2, "Nehalem-IBRS", nullptr, nullptr, {{"spec-ctrl", "on"}, {"model-id", "Intel Core i7 9xx (Nehalem Core i7, IBRS update)"}}},
    {"Westmere", 2, "Westmere-IBRS", nullptr, nullptr, {{"spec-ctrl", "on"}, {"model-id", "Westmere E56xx/L56xx/X56xx (IBRS update)"}}},
    {"SandyBridge", 2, "SandyBridge-IBRS", nullptr, nullptr, {{"spec-ctrl", "on"}, {"model-id", "Intel Xeon E312xx (Sandy Bridge, IBRS update)"}}},
    {"IvyBridge", 2, "IvyBridge-IBRS", nullptr, nullptr, {{"spec-ctrl", "on"}, {"model-id", "Intel Xeon E3-12xx v2 (Ivy Bridge, IBRS)"}}},
    {"Haswell", 2, "Haswell-noTSX", nullptr, nullptr, {{"hle", "off"}, {"rtm", "off"}, {"stepping", "1"}, {"model-id", "Intel Core Processor (Haswell, no TSX)"}}},
    {"Haswell", 3, "Haswell-IBRS", nullptr, nullptr, {{"hle", "on"}, {"rtm", "on"}, {"spec-ctrl", "on"}, {"stepping", "4"}, {"model-id", "Intel Core Processor (Haswell, IBRS)"}}},
    {"Haswell", 4, "Haswell-noTSX-IBRS", nullptr, nullptr, {{"hle", "off"}, {"rtm", "off"}, {"stepping", "1"}, {"model-id", "Intel Core Processor (Haswell, no TSX, IBRS)"}}},
    {"Broadwell", 2, "Broadwell-noTSX", nullptr, nullptr, {{"hle", "off"}, {"rtm", "off"}, {"model-id", "Intel Core Processor (Broadwell, no TSX)"}}},
    {"Broadwell", 3, "Broadwell-IBRS", nullptr, nullptr, {{"hle", "on"}, {"rtm", "on"}, {"spec-ctrl", "on"}, {"model-id", "Intel Core Processor (Broadwell, IBRS)"}}},
    {"Broadwell", 4, "Broadwell-noTSX-IBRS", nullptr, nullptr, {{"hle", "off"}, {"rtm", "off"}, {"model-id", "Intel Core Processor (Broadwell, no TSX, IBRS)"}}},
    {"Skylake-Client", 2, "Skylake-Client-IBRS", nullptr, nullptr, {{"spec-ctrl", "on"}, {"model-id", "Intel Core Processor (Skylake, IBRS)"}}},
    {"Skylake-Client", 3, "Skylake-Client-noTSX-IBRS", nullptr, nullptr, {{"hle", "off"}, {"rtm", "off"}, {"model-id", "Intel Core Processor (Skylake, IBRS, no TSX)"}}},
    {"Skylake-Client", 4, nullptr, "IBRS, XSAVES, no TSX", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Skylake-Server", 2, "Skylake-Server-IBRS", nullptr, nullptr, {{"spec-ctrl", "on"}, {"clflushopt", "off"}, {"model-id", "Intel Xeon Processor (Skylake, IBRS)"}}},
    {"Skylake-Server", 3, "Skylake-Server-noTSX-IBRS", nullptr, nullptr, {{"hle", "off"}, {"rtm", "off"}, {"model-id", "Intel Xeon Processor (Skylake, IBRS, no TSX)"}}},
    {"Skylake-Server", 4, nullptr, "IBRS, EPT switching, no TSX", nullptr, {{"vmx-eptp-switching", "on"}}},
    {"Skylake-Server", 5, nullptr, "IBRS, XSAVES, EPT switching, no TSX", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Skylake-Server", 6, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"Cascadelake-Server", 2, nullptr, "ARCH_CAPABILITIES", nullptr, {{"arch-capabilities", "on"}, {"rdctl-no", "on"}, {"ibrs-all", "on"}, {"skip-l1dfl-vmentry", "on"}, {"mds-no", "on"}}},
    {"Cascadelake-Server", 3, "Cascadelake-Server-noTSX", "ARCH_CAPABILITIES, no TSX", nullptr, {{"hle", "off"}, {"rtm", "off"}}},
    {"Cascadelake-Server", 4, nullptr, "ARCH_CAPABILITIES, EPT switching, no TSX", nullptr, {{"vmx-eptp-switching", "on"}}},
    {"Cascadelake-Server", 5, nullptr, "ARCH_CAPABILITIES, EPT switching, XSAVES, no TSX", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Cascadelake-Server", 6, nullptr, "with MMIO/GDS/RFDS mitigation status", nullptr, {{"fb-clear", "on"}, {"gds-no", "on"}, {"psdp-no", "on"}, {"rfds-no", "on"}, {"sbdr-ssdp-no", "on"}}},
    {"Cascadelake-Server", 7, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"Cooperlake", 2, nullptr, "XSAVES", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Icelake-Server", 2, "Icelake-Server-noTSX", "no TSX", nullptr, {{"hle", "off"}, {"rtm", "off"}}},
    {"Icelake-Server", 3, nullptr, nullptr, nullptr, {{"arch-capabilities", "on"}, {"rdctl-no", "on"}, {"ibrs-all", "on"}, {"skip-l1dfl-vmentry", "on"}, {"mds-no", "on"}, {"pschange-mc-no", "on"}, {"taa-no", "on"}}},
    {"Icelake-Server", 4, nullptr, nullptr, nullptr, {{"sha-ni", "on"}, {"avx512ifma", "on"}, {"rdpid", "on"}, {"fsrm", "on"}, {"vmx-rdseed-exit", "on"}, {"vmx-pml", "on"}, {"vmx-eptp-switching", "on"}, {"model", "106"}}},
    {"Icelake-Server", 5, nullptr, "XSAVES", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Icelake-Server", 6, nullptr, "5-level EPT", nullptr, {{"vmx-page-walk-5", "on"}}},
    {"Icelake-Server", 7, nullptr, "TSX, taa-no", nullptr, {{"hle", "on"}, {"rtm", "on"}}},
    {"Icelake-Server", 8, nullptr, "with MMIO/GDS/RFDS mitigation status", nullptr, {{"fb-clear", "on"}, {"gds-no", "on"}, {"psdp-no", "on"}, {"rfds-no", "on"}, {"sbdr-ssdp-no", "on"}}},
    {"Icelake-Server", 9, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"SapphireRapids", 2, nullptr, nullptr, nullptr, {{"sbdr-ssdp-no", "on"}, {"fbsdp-no", "on"}, {"psdp-no", "on"}}},
    {"SapphireRapids", 3, nullptr, nullptr, nullptr, {{"ss", "on"}, {"tsc-adjust", "on"}, {"cldemote", "on"}, {"movdiri", "on"}, {"movdir64b", "on"}}},
    {"SapphireRapids", 4, nullptr, "with spr-sp cache model and 0x1f leaf", "xeon_spr_cache_info", {{"x-force-cpuid-0x1f", "on"}}},
    {"SapphireRapids", 5, nullptr, "with cet-ss and cet-ibt", nullptr, {{"cet-ss", "on"}, {"cet-ibt", "on"}, {"vmx-exit-save-cet", "on"}, {"vmx-entry-load-cet", "on"}}},
    {"SapphireRapids", 6, nullptr, "with its-no", nullptr, {{"its-no", "on"}}},
    {"SapphireRapids", 7, nullptr, "with GDS and RFDS mitigation status", nullptr, {{"gds-no", "on"}, {"rfds-no", "on"}}},
    {"SapphireRapids", 8, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"GraniteRapids", 2, nullptr, nullptr, nullptr, {{"ss", "on"}, {"tsc-adjust", "on"}, {"cldemote", "on"}, {"movdiri", "on"}, {"movdir64b", "on"}, {"avx10", "on"}, {"avx10-128", "on"}, {"avx10-256", "on"}, {"avx10-512", "on"}, {"avx10-version", "1"}, {"stepping", "1"}}},
    {"GraniteRapids", 3, nullptr, "with gnr-sp cache model and 0x1f leaf", "xeon_gnr_cache_info", {{"x-force-cpuid-0x1f", "on"}}},
    {"GraniteRapids", 4, nullptr, "with cet-ss and cet-ibt", nullptr, {{"cet-ss", "on"}, {"cet-ibt", "on"}, {"vmx-exit-save-cet", "on"}, {"vmx-entry-load-cet", "on"}}},
    {"GraniteRapids", 5, nullptr, "with its-no", nullptr, {{"its-no", "on"}}},
    {"GraniteRapids", 6, nullptr, "with GDS and RFDS mitigation status", nullptr, {{"gds-no", "on"}, {"rfds-no", "on"}}},
    {"GraniteRapids", 7, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"DiamondRapids", 2, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"SierraForest", 2, nullptr, nullptr, nullptr, {{"ss", "on"}, {"tsc-adjust", "on"}, {"cldemote", "on"}, {"movdiri", "on"}, {"movdir64b", "on"}, {"gds-no", "on"}, {"rfds-no", "on"}, {"lam", "on"}, {"intel-psfd", "on"}, {"ipred-ctrl", "on"}, {"rrsba-ctrl", "on"}, {"bhi-ctrl", "on"}, {"stepping", "3"}}},
    {"SierraForest", 3, nullptr, "with srf-sp cache model and 0x1f leaf", "xeon_srf_cache_info", {{"x-force-cpuid-0x1f", "on"}}},
    {"SierraForest", 4, nullptr, "with cet-ss and cet-ibt", nullptr, {{"cet-ss", "on"}, {"cet-ibt", "on"}, {"vmx-exit-save-cet", "on"}, {"vmx-entry-load-cet", "on"}}},
    {"SierraForest", 5, nullptr, "with its-no", nullptr, {{"its-no", "on"}}},
    {"SierraForest", 6, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"ClearwaterForest", 2, nullptr, "with cet-ss and cet-ibt", nullptr, {{"cet-ss", "on"}, {"cet-ibt", "on"}, {"vmx-exit-save-cet", "on"}, {"vmx-entry-load-cet", "on"}}},
    {"ClearwaterForest", 3, nullptr, "with its-no, cwf-ap cache model and 0x1f leaf", "xeon_cwf_cache_info", {{"its-no", "on"}, {"x-force-cpuid-0x1f", "on"}}},
    {"ClearwaterForest", 4, nullptr, "with MBEC enabled", nullptr, {{"vmx-mbec", "on"}}},
    {"Denverton", 2, nullptr, "no MPX, no MONITOR", nullptr, {{"monitor", "off"}, {"mpx", "off"}}},
    {"Denverton", 3, nullptr, "XSAVES, no MPX, no MONITOR", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Snowridge", 2, nullptr, nullptr, nullptr, {{"mpx", "off"}, {"model-id", "Intel Atom Processor (Snowridge, no MPX)"}}},
    {"Snowridge", 3, nullptr, "XSAVES, no MPX", nullptr, {{"xsaves", "on"}, {"vmx-xsaves", "on"}}},
    {"Snowridge", 4, nullptr, "no split lock detect, no core-capability", nullptr, {{"split-lock-detect", "off"}, {"core-capability", "off"}}},
    {"EPYC", 2, "EPYC-IBPB", nullptr, nullptr, {{"ibpb", "on"}, {"model-id", "AMD EPYC Processor (with IBPB)"}}},
    {"EPYC", 3, nullptr, nullptr, nullptr, {{"ibpb", "on"}, {"perfctr-core", "on"}, {"clzero", "on"}, {"xsaveerptr", "on"}, {"xsaves", "on"}, {"model-id", "AMD EPYC Processor"}}},
    {"EPYC", 4, nullptr, nullptr, "epyc_v4_cache_info", {{"model-id", "AMD EPYC-v4 Processor"}}},
    {"EPYC", 5, nullptr, nullptr, "epyc_v5_cache_info", {{"overflow-recov", "on"}, {"succor", "on"}, {"lbrv", "on"}, {"tsc-scale", "on"}, {"vmcb-clean", "on"}, {"flushbyasid", "on"}, {"pause-filter", "on"}, {"pfthreshold", "on"}, {"v-vmsave-vmload", "on"}, {"vgif", "on"}, {"model-id", "AMD EPYC-v5 Processor"}}},
    {"Dhyana", 2, nullptr, "XSAVES", nullptr, {{"xsaves", "on"}}},
    {"EPYC-Rome", 2, nullptr, nullptr, nullptr, {{"ibrs", "on"}, {"amd-ssbd", "on"}}},
    {"EPYC-Rome", 3, nullptr, nullptr, "epyc_rome_v3_cache_info", {{"model-id", "AMD EPYC-Rome-v3 Processor"}}},
    {"EPYC-Rome", 4, nullptr, nullptr, nullptr, {{"xsaves", "off"}, {"model-id", "AMD EPYC-Rome-v4 Processor (no XSAVES)"}}},
    {"EPYC-Rome", 5, nullptr, nullptr, "epyc_rome_v5_cache_info", {{"overflow-recov", "on"}, {"succor", "on"}, {"lbrv", "on"}, {"tsc-scale", "on"}, {"vmcb-clean", "on"}, {"flushbyasid", "on"}, {"pause-filter", "on"}, {"pfthreshold", "on"}, {"v-vmsave-vmload", "on"}, {"vgif", "on"}, {"model-id", "AMD EPYC-Rome-v5 Processor"}}},
    {"EPYC-Milan", 2, nullptr, nullptr, "epyc_milan_v2_cache_info", {{"vaes", "on"}, {"vpclmulqdq", "on"}, {"stibp-always-on", "on"}, {"amd-psfd", "on"}, {"no-nested-data-bp", "on"}, {"lfence-always-serializing", "on"}, {"null-sel-clr-base", "on"}, {"model-id", "AMD EPYC-Milan-v2 Processor"}}},
    {"EPYC-Milan", 3, nullptr, nullptr, "epyc_milan_v3_cache_info", {{"overflow-recov", "on"}, {"succor", "on"}, {"lbrv", "on"}, {"tsc-scale", "on"}, {"vmcb-clean", "on"}, {"flushbyasid", "on"}, {"pause-filter", "on"}, {"pfthreshold", "on"}, {"v-vmsave-vmload", "on"}, {"vgif", "on"}, {"model-id", "AMD EPYC-Milan-v3 Processor"}}},
    {"EPYC-Milan", 4, nullptr, nullptr, "epyc_milan_v3_cache_info", {{"gmet", "on"}, {"model-id", "AMD EPYC-Milan-v4 Processor"}}},
    {"EPYC-Genoa", 2, nullptr, nullptr, "epyc_genoa_v2_cache_info", {{"overflow-recov", "on"}, {"succor", "on"}, {"lbrv", "on"}, {"tsc-scale", "on"}, {"vmcb-clean", "on"}, {"flushbyasid", "on"}, {"pause-filter", "on"}, {"pfthreshold", "on"}, {"v-vmsave-vmload", "on"}, {"vgif", "on"}, {"fs-gs-base-ns", "on"}, {"perfmon-v2", "on"}, {"model-id", "AMD EPYC-Genoa-v2 Processor"}}},
    {"EPYC-Genoa", 3, nullptr, nullptr, "epyc_genoa_v2_cache_info", {{"gmet", "on"}, {"model-id", "AMD EPYC-Genoa-v3 Processor"}}},
    {"YongFeng", 2, nullptr, "with the correct model number", nullptr, {{"model", "0x5b"}}},
    {"YongFeng", 3, nullptr, "with the cache model and 0x1f leaf", "yongfeng_cache_info", {{"x-force-cpuid-0x1f", "on"}}},
    {"EPYC-Turin", 2, nullptr, nullptr, "epyc_turin_cache_info", {{"gmet", "on"}, {"model-id", "AMD EPYC-Turin-v2 Processor"}}},
};

const size_t n_models = sizeof(model_rows) / sizeof(model_rows[0]);

struct Catalogue {
    X86ModelDefinition defs[sizeof(model_rows) / sizeof(model_rows[0])];
    std::vector<X86ModelVersion> versions[sizeof(model_rows) / sizeof(model_rows[0])];
};

Catalogue *catalogue;
std::once_flag catalogue_once;
int default_version = 1;

[[noreturn]] void catalogue_fatal(const char *model, const char *what, const char *arg)
{
    fprintf(stderr, "CPU model catalogue: %s: %s%s%s\n", model, what, arg ? " " : "", arg ? arg : "");
    abort();
}

void apply_flag_list(const char *model, const char *list, uint64_t *words, bool set)
{
    gchar **names = g_strsplit(list, " ", -1);
    for (gchar **n = names; *n; n++) {
        if (!**n) continue;
        int w;
        uint64_t mask;
        unsigned word, bit;
        if (sscanf(*n, "#%u:%u", &word, &bit) == 2 && word < FEATURE_WORDS && bit < 64) {
            w = (int)word;
            mask = 1ull << bit;
        } else if (!x86_feature_lookup(*n, &w, &mask)) {
            catalogue_fatal(model, "unknown flag", *n);
        }
        if (set) words[w] |= mask;
        else words[w] &= ~mask;
    }
    g_strfreev(names);
}

const char *definition_cache_info(const char *name)
{
    static const struct {
        const char *model, *table;
    } tables[] = {
        {"486", "legacy_intel_cache_info"}, {"pentium", "legacy_intel_cache_info"},
        {"pentium2", "legacy_intel_cache_info"}, {"pentium3", "legacy_intel_cache_info"},
        {"EPYC", "epyc_cache_info"}, {"Dhyana", "epyc_cache_info"},
        {"EPYC-Rome", "epyc_rome_cache_info"}, {"EPYC-Milan", "epyc_milan_cache_info"},
        {"EPYC-Genoa", "epyc_genoa_cache_info"}, {"EPYC-Turin", "epyc_turin_cache_info"},
    };
    for (const auto &t : tables)
        if (!strcmp(t.model, name)) return t.table;
    return nullptr;
}

// Leaf 0x80000001 EDX bits that mirror leaf 1 EDX on AMD processors; a
// definition states them in leaf 1 only.
const uint64_t amd_alias_bits = 0x3ffull | (0x3full << 12) | (1ull << 23) | (1ull << 24);
const int ext_leaf1_edx_word = 6;

void build_catalogue()
{
    catalogue = new Catalogue();
    for (size_t i = 0; i < n_models; i++) {
        const ModelRow &r = model_rows[i];
        X86ModelDefinition *d = &catalogue->defs[i];
        d->name = r.name;
        d->level = r.level;
        d->xlevel = r.xlevel;
        g_strlcpy(d->vendor, r.vendor, sizeof(d->vendor));
        d->family = r.family;
        d->model = r.model;
        d->stepping = r.stepping;
        d->model_id = r.model_id;
        d->cache_info = definition_cache_info(r.name);
        if (!strcmp(r.name, "DiamondRapids")) {
            d->avx10_version = 2;
            d->force_cpuid_0x1f = true;
        }
        if (strlen(r.model_id) > 48) catalogue_fatal(r.name, "model-id longer than 48 characters", nullptr);
        if (r.base) {
            const X86ModelDefinition *b = nullptr;
            for (size_t j = 0; j < i; j++)
                if (!strcmp(catalogue->defs[j].name, r.base)) b = &catalogue->defs[j];
            if (!b) catalogue_fatal(r.name, "based on an unknown or later model", r.base);
            memcpy(d->features, b->features, sizeof(d->features));
        }
        apply_flag_list(r.name, r.plus, d->features, true);
        apply_flag_list(r.name, r.minus, d->features, false);
        if (d->features[ext_leaf1_edx_word] & amd_alias_bits)
            catalogue_fatal(r.name, "AMD alias bits set in the extended leaf 1 EDX word", nullptr);

        std::vector<X86ModelVersion> &vs = catalogue->versions[i];
        for (const VersionRow &vr : version_rows) {
            if (strcmp(vr.model, r.name)) continue;
            if (vs.empty()) vs.push_back(X86ModelVersion{.version = 1});
            if (vr.version < 1 || vr.version != vs.back().version + 1)
                catalogue_fatal(r.name, "versions must count up from 1", nullptr);
            X86ModelVersion v = {};
            v.version = vr.version;
            v.alias = vr.alias;
            v.note = vr.note;
            v.cache_info = vr.cache_info;
            memcpy(v.props, vr.props, sizeof(v.props));
            vs.push_back(v);
        }
    }
    // The vectors are complete: terminate them and hand out their storage.
    for (size_t i = 0; i < n_models; i++) {
        std::vector<X86ModelVersion> &vs = catalogue->versions[i];
        if (vs.empty()) continue;
        vs.push_back(X86ModelVersion{});
        catalogue->defs[i].versions = vs.data();
    }
}

Catalogue *get_catalogue()
{
    std::call_once(catalogue_once, build_catalogue);
    return catalogue;
}

bool parse_setting_uint(const X86ModelSetting *s, uint64_t *out, Error **errp)
{
    if (yavo_strtou64(s->value, NULL, 0, out) < 0) {
        error_setg(errp, "Parameter '%s' expects a number", s->name);
        return false;
    }
    return true;
}

bool apply_setting(const X86ModelSetting *s, X86ModelValues *v, Error **errp)
{
    uint64_t n;
    if (!strcmp(s->name, "model-id")) {
        x86_cpu_model_id_set(v->model_id, s->value);
        return true;
    }
    if (!strcmp(s->name, "family"))
        return parse_setting_uint(s, &n, errp) && x86_cpu_version_set_family(&v->version, n, errp);
    if (!strcmp(s->name, "model"))
        return parse_setting_uint(s, &n, errp) && x86_cpu_version_set_model(&v->version, n, errp);
    if (!strcmp(s->name, "stepping"))
        return parse_setting_uint(s, &n, errp) && x86_cpu_version_set_stepping(&v->version, n, errp);
    if (!strcmp(s->name, "vendor")) return x86_cpu_vendor_set(v->vendor, s->value, errp);
    if (!strcmp(s->name, "avx10-version")) {
        if (!parse_setting_uint(s, &n, errp)) return false;
        if (n > 0xff) {
            error_setg(errp, "parameter '%s' can be at most %llu", s->name, 0xffull);
            return false;
        }
        v->avx10_version = (uint8_t)n;
        return true;
    }
    bool on;
    if (!strcmp(s->value, "on")) on = true;
    else if (!strcmp(s->value, "off")) on = false;
    else {
        error_setg(errp, "Parameter '%s' expects 'on' or 'off'", s->name);
        return false;
    }
    if (!strcmp(s->name, "x-force-cpuid-0x1f")) {
        v->force_cpuid_0x1f = on;
        return true;
    }
    int w;
    uint64_t mask;
    if (!x86_feature_lookup(s->name, &w, &mask)) {
        error_setg(errp, "Property '%s' not found", s->name);
        return false;
    }
    if (on) v->features[w] |= mask;
    else v->features[w] &= ~mask;
    return true;
}

}  // namespace

size_t x86_model_count(void) { return n_models; }

const X86ModelDefinition *x86_model_get(size_t i)
{
    return i < n_models ? &get_catalogue()->defs[i] : nullptr;
}

const X86ModelDefinition *x86_model_find(const char *name)
{
    Catalogue *c = get_catalogue();
    for (size_t i = 0; i < n_models; i++)
        if (!strcmp(c->defs[i].name, name)) return &c->defs[i];
    return nullptr;
}

void x86_cpu_set_default_version(int version)
{
    if (version == X86_CPU_VERSION_AUTO) {
        fprintf(stderr, "the default CPU model version cannot be automatic\n");
        abort();
    }
    default_version = version;
}

int x86_cpu_get_default_version(void) { return default_version; }

int x86_model_latest_version(const X86ModelDefinition *def)
{
    int latest = 1;
    for (const X86ModelVersion *v = def->versions; v && v->version; v++) latest = v->version;
    return latest;
}

int x86_model_resolve_version(const X86ModelDefinition *def, int version)
{
    if (version == X86_CPU_VERSION_AUTO) version = default_version;
    if (version == X86_CPU_VERSION_LATEST) version = x86_model_latest_version(def);
    return version;
}

const X86ModelVersion *x86_model_version(const X86ModelDefinition *def, int version)
{
    for (const X86ModelVersion *v = def->versions; v && v->version; v++)
        if (v->version == version) return v;
    return nullptr;
}

const char *x86_model_version_cache_info(const X86ModelDefinition *def, int version)
{
    version = x86_model_resolve_version(def, version);
    const char *table = def->cache_info;
    for (const X86ModelVersion *v = def->versions; v && v->version && v->version <= version; v++)
        if (v->cache_info) table = v->cache_info;
    return table;
}

char *x86_model_versioned_name(const X86ModelDefinition *def, int version)
{
    return g_strdup_printf("%s-v%d", def->name, version);
}

bool x86_model_values(const X86ModelDefinition *def, int version, X86ModelValues *out,
                      Error **errp)
{
    version = x86_model_resolve_version(def, version);
    if (version < 1 || version > x86_model_latest_version(def)) {
        error_setg(errp, "CPU model '%s' has no version %d", def->name, version);
        return false;
    }
    memset(out, 0, sizeof(*out));
    out->min_level = def->level;
    out->min_xlevel = def->xlevel;
    bool ok = x86_cpu_version_set_family(&out->version, def->family, errp) &&
              x86_cpu_version_set_model(&out->version, def->model, errp) &&
              x86_cpu_version_set_stepping(&out->version, def->stepping, errp) &&
              x86_cpu_vendor_set(out->vendor, def->vendor, errp);
    if (!ok) return false;
    x86_cpu_model_id_set(out->model_id, def->model_id);
    memcpy(out->features, def->features, sizeof(out->features));
    out->legacy_cache = x86_model_version_cache_info(def, version) == nullptr;
    int w;
    uint64_t mask;
    if (x86_feature_lookup("hypervisor", &w, &mask)) out->features[w] |= mask;
    out->avx10_version = def->avx10_version;
    out->force_cpuid_0x1f = def->force_cpuid_0x1f;
    for (const X86ModelVersion *v = def->versions; v && v->version && v->version <= version; v++)
        for (const X86ModelSetting *s = v->props; s < v->props + X86_MODEL_MAX_SETTINGS && s->name; s++)
            if (!apply_setting(s, out, errp)) return false;
    return true;
}
