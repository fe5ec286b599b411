// Compatibility lists of the PC boards: the global properties that restore
// each release's PC device defaults.
#include <glib.h>

#include "hw/i386/pc-basic.h"

// Turns a machine version into the list of device defaults that version needs. Each pc_compat
// array holds only what changed at one release, and pc_compat_versions pairs it with the general
// hw list of the same release. pc_compat_versions_add walks that table from newest to oldest and
// passes each list to compat_props_add, so older settings land behind newer ones in the caller's
// array.
GlobalProperty pc_compat_11_0[1] = {};
// The array has one blank element because C++ has no zero-length arrays. The length must therefore
// be written as 0; a sizeof count would add the blank entry.
const size_t pc_compat_11_0_len = 0;

GlobalProperty pc_compat_10_2[1] = {};
const size_t pc_compat_10_2_len = 0;

// Each entry starts with the driver, the property and the value, which is text even for numbers
// and booleans.
GlobalProperty pc_compat_10_1[] = {
    {"mch", "extended-tseg-mbytes", "16", false, false},
    {"x86_64-cpu", "x-migrate-error-code", "false", false, false},
};
// Counted from the array, here 2, so a new row needs no other edit.
const size_t pc_compat_10_1_len = sizeof(pc_compat_10_1) / sizeof(pc_compat_10_1[0]);

GlobalProperty pc_compat_10_0[] = {
    {"x86_64-cpu", "x-consistent-cache", "false", false, false},
    {"x86_64-cpu", "x-vendor-cpuid-only-v2", "false", false, false},
    {"x86_64-cpu", "x-arch-cap-always-on", "true", false, false},
    {"x86_64-cpu", "x-pdcm-on-even-without-pmu", "true", false, false},
};
const size_t pc_compat_10_0_len = sizeof(pc_compat_10_0) / sizeof(pc_compat_10_0[0]);

GlobalProperty pc_compat_9_2[1] = {};
const size_t pc_compat_9_2_len = 0;

GlobalProperty pc_compat_9_1[] = {
    {"ICH9-LPC", "x-smi-swsmi-timer", "off", false, false},
    {"ICH9-LPC", "x-smi-periodic-timer", "off", false, false},
    {"intel-iommu", "stale-tm", "on", false, false},
    {"intel-iommu", "aw-bits", "39", false, false},
};
const size_t pc_compat_9_1_len = sizeof(pc_compat_9_1) / sizeof(pc_compat_9_1[0]);

GlobalProperty pc_compat_9_0[] = {
    {"x86_64-cpu", "x-amd-topoext-features-only", "false", false, false},
    {"x86_64-cpu", "x-l1-cache-per-thread", "false", false, false},
    {"x86_64-cpu", "guest-phys-bits", "0", false, false},
    {"sev-guest", "legacy-vm-type", "on", false, false},
    {"x86_64-cpu", "legacy-multi-node", "on", false, false},
};
const size_t pc_compat_9_0_len = sizeof(pc_compat_9_0) / sizeof(pc_compat_9_0[0]);

GlobalProperty pc_compat_8_2[1] = {};
const size_t pc_compat_8_2_len = 0;

GlobalProperty pc_compat_8_1[1] = {};
const size_t pc_compat_8_1_len = 0;

// A 6.2 machine gets this "auto" first and then the "off" of its own list, since both set the same
// property.
GlobalProperty pc_compat_8_0[] = {
    {"virtio-mem", "unplugged-inaccessible", "auto", false, false},
};
const size_t pc_compat_8_0_len = sizeof(pc_compat_8_0) / sizeof(pc_compat_8_0[0]);

GlobalProperty pc_compat_7_2[] = {
    {"ICH9-LPC", "noreboot", "true", false, false},
};
const size_t pc_compat_7_2_len = sizeof(pc_compat_7_2) / sizeof(pc_compat_7_2[0]);

GlobalProperty pc_compat_7_1[1] = {};
const size_t pc_compat_7_1_len = 0;

GlobalProperty pc_compat_7_0[1] = {};
const size_t pc_compat_7_0_len = 0;

GlobalProperty pc_compat_6_2[] = {
    {"virtio-mem", "unplugged-inaccessible", "off", false, false},
};
const size_t pc_compat_6_2_len = sizeof(pc_compat_6_2) / sizeof(pc_compat_6_2[0]);

// The x-keep-pci-slot-hpc value differs from the one in the 6.0 list. A 6.0 machine receives both,
// "false" from here and then "true".
GlobalProperty pc_compat_6_1[] = {
    {"x86_64-cpu", "hv-version-id-build", "0x1bbc", false, false},
    {"x86_64-cpu", "hv-version-id-major", "0x0006", false, false},
    {"x86_64-cpu", "hv-version-id-minor", "0x0001", false, false},
    {"ICH9-LPC", "x-keep-pci-slot-hpc", "false", false, false},
};
const size_t pc_compat_6_1_len = sizeof(pc_compat_6_1) / sizeof(pc_compat_6_1[0]);

// Family, model and stepping are set on one CPU type only, while the vendor entry names
// x86_64-cpu.
GlobalProperty pc_compat_6_0[] = {
    {"yavo64-x86_64-cpu", "family", "6", false, false},
    {"yavo64-x86_64-cpu", "model", "6", false, false},
    {"yavo64-x86_64-cpu", "stepping", "3", false, false},
    {"x86_64-cpu", "x-vendor-cpuid-only", "off", false, false},
    {"ICH9-LPC", "acpi-pci-hotplug-with-bridge-support", "off", false, false},
    {"ICH9-LPC", "x-keep-pci-slot-hpc", "true", false, false},
};
const size_t pc_compat_6_0_len = sizeof(pc_compat_6_0) / sizeof(pc_compat_6_0[0]);

GlobalProperty pc_compat_5_2[] = {
    {"ICH9-LPC", "x-smi-cpu-hotunplug", "off", false, false},
};
const size_t pc_compat_5_2_len = sizeof(pc_compat_5_2) / sizeof(pc_compat_5_2[0]);

// Stores pointers to the entries, not copies, so props must outlive arr; the lists here are
// globals and do. A length of 0 adds nothing.
void compat_props_add(GPtrArray *arr, GlobalProperty *props, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        g_ptr_array_add(arr, &props[i]);
    }
}

// A row's position is the index pc_compat_versions_add takes, so rows must stay in order from
// newest to oldest. Lengths are held by address, which avoids reading another source file's
// constants while the table is initialised.
const PcCompatVersion pc_compat_versions[] = {
    {"11.1", nullptr, nullptr, nullptr, nullptr},
    {"11.0", hw_compat_11_0, &hw_compat_11_0_len, pc_compat_11_0, &pc_compat_11_0_len},
    {"10.2", hw_compat_10_2, &hw_compat_10_2_len, pc_compat_10_2, &pc_compat_10_2_len},
    {"10.1", hw_compat_10_1, &hw_compat_10_1_len, pc_compat_10_1, &pc_compat_10_1_len},
    {"10.0", hw_compat_10_0, &hw_compat_10_0_len, pc_compat_10_0, &pc_compat_10_0_len},
    {"9.2", hw_compat_9_2, &hw_compat_9_2_len, pc_compat_9_2, &pc_compat_9_2_len},
    {"9.1", hw_compat_9_1, &hw_compat_9_1_len, pc_compat_9_1, &pc_compat_9_1_len},
    {"9.0", hw_compat_9_0, &hw_compat_9_0_len, pc_compat_9_0, &pc_compat_9_0_len},
    {"8.2", hw_compat_8_2, &hw_compat_8_2_len, pc_compat_8_2, &pc_compat_8_2_len},
    {"8.1", hw_compat_8_1, &hw_compat_8_1_len, pc_compat_8_1, &pc_compat_8_1_len},
    {"8.0", hw_compat_8_0, &hw_compat_8_0_len, pc_compat_8_0, &pc_compat_8_0_len},
    {"7.2", hw_compat_7_2, &hw_compat_7_2_len, pc_compat_7_2, &pc_compat_7_2_len},
    {"7.1", hw_compat_7_1, &hw_compat_7_1_len, pc_compat_7_1, &pc_compat_7_1_len},
    {"7.0", hw_compat_7_0, &hw_compat_7_0_len, pc_compat_7_0, &pc_compat_7_0_len},
    {"6.2", hw_compat_6_2, &hw_compat_6_2_len, pc_compat_6_2, &pc_compat_6_2_len},
    {"6.1", hw_compat_6_1, &hw_compat_6_1_len, pc_compat_6_1, &pc_compat_6_1_len},
    {"6.0", hw_compat_6_0, &hw_compat_6_0_len, pc_compat_6_0, &pc_compat_6_0_len},
    {"5.2", hw_compat_5_2, &hw_compat_5_2_len, pc_compat_5_2, &pc_compat_5_2_len},
};
// Adding a version without raising PC_COMPAT_VERSIONS stops the build here.
static_assert(sizeof(pc_compat_versions) / sizeof(pc_compat_versions[0]) == PC_COMPAT_VERSIONS);

// INDEX must be from 0 to 17, as it is not checked. Index 3, version 10.1, adds the lists of 11.0,
// 10.2 and 10.1, of which only the last has PC entries, two of them. Index 0 adds nothing.
void pc_compat_versions_add(GPtrArray *arr, int index)
{
    // Starts at 1 because row 0 has null pointers, which the loop body would dereference.
    for (int i = 1; i <= index; i++) {
        const PcCompatVersion &v = pc_compat_versions[i];
        // Within one version the general entries go in before the PC ones.
        compat_props_add(arr, v.hw, *v.hw_len);
        compat_props_add(arr, v.pc, *v.pc_len);
    }
}
