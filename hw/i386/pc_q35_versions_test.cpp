// The Q35 machine versions: which exist, their class settings and the
// values their compatibility lists leave in effect.
#include <glib.h>
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "hw/core/machine.h"
#include "hw/i386/pc.h"
#include "util/module.h"

namespace {

// Checks the registered Q35 machine classes without creating a machine. q35_class turns a version
// string into a class, or null when no such type is registered, and both tests read their classes
// through it. The first test compares fields of the class itself; the second hands the class to
// effective, which scans compat_props, and compares what that scan leaves. The rows often pair
// versions on both sides of a change, so a value that slips into a neighbouring version fails.
MachineClass *q35_class(const char *version)
{
    module_call_init(MODULE_INIT_YOM);
    std::string name = std::string("pc-q35-") + version + "-machine";
    ObjectClass *oc = object_class_by_name(name.c_str());
    return oc ? MACHINE_CLASS(oc) : nullptr;
}

// The value the last entry for driver.property sets, or null.
const char *effective(MachineClass *mc, const char *driver, const char *prop)
{
    // Null stands for "no entry". The loop has no early exit because a later entry overrides an
    // earlier one for the same driver and property.
    const char *value = nullptr;
    for (guint i = 0; i < mc->compat_props->len; i++) {
        GlobalProperty *p = (GlobalProperty *)g_ptr_array_index(mc->compat_props, i);
        if (!strcmp(p->driver, driver) && !strcmp(p->property, prop)) {
            value = p->value;
        }
    }
    return value;
}

TEST(PcQ35Versions, RegisteredVersionsAndClassSettings)
{
    // Newest first. The order matters, because the deprecation check below works on the index.
    const char *versions[] = {"11.1", "11.0", "10.2", "10.1", "10.0", "9.2", "9.1", "9.0", "8.2",
                              "8.1",  "8.0",  "7.2",  "7.1",  "7.0",  "6.2", "6.1", "6.0", "5.2"};
    for (size_t i = 0; i < sizeof(versions) / sizeof(versions[0]); i++) {
        const char *v = versions[i];
        MachineClass *mc = q35_class(v);
        // Ends the test on a missing version, since the checks below dereference mc.
        ASSERT_TRUE(mc) << v;
        EXPECT_STREQ(mc->desc, "Standard PC (Q35 + ICH9, 2009)") << v;
        EXPECT_FALSE(mc->is_default) << v;
        EXPECT_TRUE(mc->no_defaults & MACHINE_NO_DEFAULT_FLOPPY) << v;
        // Index 0 is 11.1, so 8.2 sits at 8 and 8.1 at 9. A version added at the front shifts this
        // boundary by one.
        bool old = i >= 9;  // 8.1 and older
        EXPECT_EQ(mc->deprecation_reason != nullptr, old) << v;
        // strcmp gives 0 on equality, so an alias is expected for 11.1 and for no other version in
        // the list.
        EXPECT_EQ(mc->alias != nullptr, !strcmp(v, "11.1")) << v;
    }
    EXPECT_STREQ(q35_class("11.1")->alias, "q35");
    // Versions before 5.2 must not be registered at all, so the lookup returns null.
    for (const char *v : {"5.1", "5.0", "4.2", "4.1"}) {
        EXPECT_FALSE(q35_class(v)) << v;
    }

    struct Cpus {
        const char *version;
        int max_cpus;
    } cpus[] = {{"11.1", 4096}, {"9.0", 4096}, {"8.2", 1024}, {"8.1", 1024}, {"8.0", 288}};
    for (const Cpus &c : cpus) {
        EXPECT_EQ(q35_class(c.version)->max_cpus, c.max_cpus) << c.version;
    }
    // 0x7FF0000000000 is 2047 << 40, while 0x400000000 is 16 << 30.
    EXPECT_EQ(q35_class("10.1")->smbios_memory_device_size, 0x7FF0000000000ull);
    EXPECT_EQ(q35_class("9.0")->smbios_memory_device_size, 0x400000000ull);
    EXPECT_FALSE(PC_MACHINE_CLASS(q35_class("9.0"))->isa_bios_window_is_alias);
    // 8.1 and 8.2 are the two sides of this change: the older one keeps the legacy rule.
    EXPECT_TRUE(PC_MACHINE_CLASS(q35_class("8.1"))->legacy_highest_address_rule);
    EXPECT_FALSE(PC_MACHINE_CLASS(q35_class("8.2"))->legacy_highest_address_rule);
    EXPECT_FALSE(PC_MACHINE_CLASS(q35_class("7.0"))->amd_ht_hole_check);
    EXPECT_TRUE(q35_class("6.1")->topology_caps.prefer_sockets);
    EXPECT_FALSE(q35_class("6.2")->topology_caps.prefer_sockets);
}

TEST(PcQ35Versions, EffectiveCompatibilityValues)
{
    // A property can take more than two states over the versions: x-keep-pci-slot-hpc has no entry
    // in 6.2, "false" in 6.1 and "true" in 6.0.
    struct Case {
        const char *version, *driver, *prop, *value;  // value null: no entry
    } cases[] = {
        {"11.1", "virtio-iommu-pci", "aw-bits", "39"},
        {"9.0", "virtio-iommu-pci", "aw-bits", "39"},
        {"8.2", "virtio-iommu-pci", "aw-bits", "64"},
        {"11.1", "ramfb", "use-legacy-x86-rom", "true"},
        {"11.1", "mch", "extended-tseg-mbytes", nullptr},
        {"10.2", "mch", "extended-tseg-mbytes", nullptr},
        {"10.1", "mch", "extended-tseg-mbytes", "16"},
        {"5.2", "mch", "extended-tseg-mbytes", "16"},
        {"9.2", "ICH9-LPC", "x-smi-swsmi-timer", nullptr},
        {"9.1", "ICH9-LPC", "x-smi-swsmi-timer", "off"},
        {"9.1", "ICH9-LPC", "x-smi-periodic-timer", "off"},
        {"8.0", "ICH9-LPC", "noreboot", nullptr},
        {"7.2", "ICH9-LPC", "noreboot", "true"},
        {"6.2", "ICH9-LPC", "x-keep-pci-slot-hpc", nullptr},
        {"6.1", "ICH9-LPC", "x-keep-pci-slot-hpc", "false"},
        {"6.0", "ICH9-LPC", "x-keep-pci-slot-hpc", "true"},
        {"6.1", "ICH9-LPC", "acpi-pci-hotplug-with-bridge-support", nullptr},
        {"6.0", "ICH9-LPC", "acpi-pci-hotplug-with-bridge-support", "off"},
        {"6.0", "nvme-ns", "eui64-default", "off"},
        {"6.1", "nvme-ns", "eui64-default", "on"},
        {"6.2", "virtio-mem", "unplugged-inaccessible", "off"},
        {"7.0", "virtio-mem", "unplugged-inaccessible", "auto"},
        {"6.0", "ICH9-LPC", "smm-compat", nullptr},
        {"5.2", "ICH9-LPC", "smm-compat", "on"},
        {"5.2", "ICH9-LPC", "x-smi-cpu-hotunplug", "off"},
    };
    for (const Case &c : cases) {
        MachineClass *mc = q35_class(c.version);
        ASSERT_TRUE(mc) << c.version;
        const char *got = effective(mc, c.driver, c.prop);
        std::string label = std::string(c.version) + " " + c.driver + "." + c.prop;
        if (!c.value) {
            // The message is evaluated only when the check fails, and got is then non-null and can
            // be printed.
            EXPECT_EQ(got, nullptr) << label << " = " << got;
        } else {
            // Reports a missing entry apart from a wrong value.
            ASSERT_TRUE(got) << label;
            EXPECT_STREQ(got, c.value) << label;
        }
    }
    // The board's own defaults come first: every list of 5.2 starts there.
    GlobalProperty *first = (GlobalProperty *)g_ptr_array_index(q35_class("5.2")->compat_props, 0);
    // Position counts here because effective lets later entries win: defaults at index 0 can still
    // be overridden by the version lists.
    EXPECT_STREQ(first->driver, "virtio-iommu-pci");
}

}  // namespace
