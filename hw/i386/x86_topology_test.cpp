// The x86 machine: APIC IDs and possible-CPU slots for -smp topologies,
// the machine switches and properties with their refusals.
#include <gtest/gtest.h>

#include "hw/i386/pc_test_util.h"
#include "accel/tcg/tcg-all.h"
#include "system/ytest.h"

namespace {

// Checks what the x86 layer derives from a machine's layout, switches and properties. Tests that
// need a machine call make first, since pcms and x86() refer to the one it builds. The
// table-driven tests put the fields they touch back to known values at the top of each round, or
// build a new machine, so no case sees the result of the one before.
struct X86Topology : PcMachineFixture {};

// One CPU layout with its expected APIC IDs in slot order, so the length of the list is also the
// expected CPU count. pkg_offset is the number of APIC ID bits below the socket number.
struct TopoCase {
    const char *name;
    unsigned sockets, dies, modules, cores, threads;
    std::vector<uint64_t> apic_ids;
    uint32_t pkg_offset;
};

// Field widths round up to whole bits, so APIC IDs can have gaps while slot numbers do not. With 2
// sockets x 3 cores, slot 4 is socket 4 / 3 = 1 and core 4 % 3 = 1, and its APIC ID is 1 << 2 | 1
// = 5.
TEST_F(X86Topology, ApicIdsAndSlotPropsFollowTheTopology)
{
    const TopoCase cases[] = {
        {"2 cores x 2 threads", 1, 1, 1, 2, 2, {0, 1, 2, 3}, 2},
        // Three cores take a 2-bit field: core 3 never occurs.
        {"2 sockets x 3 cores", 2, 1, 1, 3, 1, {0, 1, 2, 4, 5, 6}, 2},
        {"2 sockets x 2 dies", 2, 2, 1, 1, 1, {0, 1, 2, 3}, 1},
        {"2 modules x 2 cores", 1, 1, 2, 2, 1, {0, 1, 2, 3}, 2},
        {"3 threads", 2, 1, 1, 1, 3, {0, 1, 2, 4, 5, 6}, 2},
        {"1 cpu", 1, 1, 1, 1, 1, {0}, 0},
    };
    for (const TopoCase &c : cases) {
        SCOPED_TRACE(c.name);
        PcLayout l;
        l.sockets = c.sockets, l.dies = c.dies, l.modules = c.modules, l.cores = c.cores;
        l.threads = c.threads;
        l.cpus = c.sockets * c.dies * c.modules * c.cores * c.threads;
        make(l, false);
        MachineState *ms = MACHINE(pcms);
        const CPUArchIdList *list = x86_possible_cpu_arch_ids(ms);
        // A fatal check, because the loop below indexes apic_ids by the list's own length.
        ASSERT_EQ((size_t)list->len, c.apic_ids.size());
        X86CpuTopoInfo topo;
        init_topo_info(&topo, x86());
        EXPECT_EQ(apicid_pkg_offset(&topo), c.pkg_offset);
        for (int i = 0; i < list->len; i++) {
            const CPUArchId &slot = list->cpus[i];
            EXPECT_EQ(slot.arch_id, c.apic_ids[i]) << "slot " << i;
            EXPECT_EQ(x86_cpu_apic_id_from_index(x86(), i), c.apic_ids[i]);
            EXPECT_EQ(slot.vcpus_count, 1);
            EXPECT_STREQ(slot.type, "yavo64-x86_64-cpu");
            const CpuInstanceProperties *p = slot.props;
            // Linear order: threads, then cores, modules, dies, sockets.
            unsigned per_pkg = c.dies * c.modules * c.cores * c.threads;
            EXPECT_TRUE(p->has_socket_id);
            EXPECT_EQ(p->socket_id, (int64_t)(i / per_pkg));
            // Die and module ids are present only when the layout has more than one per parent;
            // socket, core and thread ids are present in every slot.
            EXPECT_EQ(p->has_die_id, c.dies > 1);
            if (p->has_die_id) {
                // Dividing by the CPUs in one die numbers the dies across the machine, and the
                // modulo turns that into a number within the socket: with 2 sockets x 2 dies, slot
                // 3 gives 3 / 1 % 2 = die 1.
                EXPECT_EQ(p->die_id, (int64_t)(i / (c.modules * c.cores * c.threads) % c.dies));
            }
            EXPECT_EQ(p->has_module_id, c.modules > 1);
            if (p->has_module_id) {
                EXPECT_EQ(p->module_id, (int64_t)(i / (c.cores * c.threads) % c.modules));
            }
            EXPECT_TRUE(p->has_core_id);
            EXPECT_EQ(p->core_id, (int64_t)(i / c.threads % c.cores));
            EXPECT_TRUE(p->has_thread_id);
            EXPECT_EQ(p->thread_id, (int64_t)(i % c.threads));
            // The APIC ID splits back into the same ids.
            X86CpuTopoIds ids;
            x86_topo_ids_from_apicid((uint32_t)slot.arch_id, &topo, &ids);
            EXPECT_EQ(ids.pkg_id, (uint32_t)p->socket_id);
            EXPECT_EQ(ids.core_id, (uint32_t)p->core_id);
            EXPECT_EQ(ids.smt_id, (uint32_t)p->thread_id);
            EXPECT_EQ(x86_apicid_from_topo_ids(&topo, &ids), slot.arch_id);
        }
        // The list is built once and kept.
        EXPECT_EQ(x86_possible_cpu_arch_ids(ms), list);
        // The next round builds its own machine, so this one has to go first.
        drop_machine();
    }
}

TEST_F(X86Topology, FieldWidths)
{
    // The width is the number of bits needed to number count items from zero, the base-2 logarithm
    // rounded up: 4 items need 2 bits, 5 need 3, and a single item needs none.
    const struct {
        uint32_t count, width;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {256, 8}, {257, 9}};
    for (const auto &c : cases) {
        EXPECT_EQ(apicid_bitwidth_for_count(c.count), c.width) << c.count;
    }
    // The threadsafe style runs the death test in a freshly started copy of the test program,
    // which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(apicid_bitwidth_for_count(0), "count >= 1");
}

TEST_F(X86Topology, DefaultsAfterInitialisation)
{
    make(PcLayout{}, false);
    X86Machine *m = x86();
    EXPECT_EQ(m->smm, ON_OFF_AUTO_AUTO);
    EXPECT_EQ(m->acpi, ON_OFF_AUTO_AUTO);
    EXPECT_EQ(m->pit, ON_OFF_AUTO_AUTO);
    EXPECT_EQ(m->pic, ON_OFF_AUTO_AUTO);
    EXPECT_EQ(m->pci_irq_mask, 0xE20u);
    EXPECT_EQ(m->above_4g_mem_start, 0x100000000ull);
    EXPECT_EQ(std::string(m->oem_id), "BOCHS ");
    EXPECT_EQ(std::string(m->oem_table_id), "BXPC    ");
    EXPECT_TRUE(X86_MACHINE_GET_CLASS(m)->apic_xrupt_override);
    EXPECT_EQ(pcms->max_fw_size, 8u << 20);
    EXPECT_TRUE(pcms->fd_bootchk);
    EXPECT_TRUE(pcms->hpet_enabled);
    EXPECT_EQ(pcms->smbios_entry_point_type, SMBIOS_ENTRY_POINT_TYPE_AUTO);
    EXPECT_EQ(MACHINE_GET_CLASS(m)->max_cpus, 255);
    EXPECT_STREQ(MACHINE_GET_CLASS(m)->default_ram_id, "pc.ram");
}

// A refused value must leave the buffer as it was, so the error rows expect the default. An
// accepted short value is filled up with NULs, and one of exactly 6 or 8 bytes is stored whole.
TEST_F(X86Topology, OemIdentityProperties)
{
    make(PcLayout{}, false);
    Object *obj = OBJECT(pcms);
    const struct {
        const char *prop, *value, *error;
        const char *stored;  // the buffer's bytes, NULs included
        size_t size;
    } cases[] = {
        {"x-oem-id", "ABCDEFG", "User specified x-oem-id value is bigger than 6 bytes in size",
         "BOCHS ", 6},
        {"x-oem-id", "ABC", nullptr, "ABC\0\0\0", 6},
        {"x-oem-id", "SIXSIX", nullptr, "SIXSIX", 6},
        {"x-oem-table-id", "123456789",
         "User specified x-oem-table-id value is bigger than 8 bytes in size", "BXPC    ", 8},
        {"x-oem-table-id", "T1", nullptr, "T1\0\0\0\0\0\0", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prop) + "=" + c.value);
        // Each case starts from the defaults.
        memcpy(x86()->oem_id, X86_DEFAULT_OEM_ID, 6);
        memcpy(x86()->oem_table_id, X86_DEFAULT_OEM_TABLE_ID, 8);
        Error *err = nullptr;
        bool ok = object_property_set_str(obj, c.prop, c.value, &err);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(take_error_text(&err), c.error);
        }
        const char *buf = !strcmp(c.prop, "x-oem-id") ? x86()->oem_id : x86()->oem_table_id;
        // Both lengths are explicit, since a string built from the pointer alone would stop at the
        // first NUL and miss leftovers of the default, such as HS after ABC.
        EXPECT_EQ(std::string(buf, c.size), std::string(c.stored, c.size));
        // The byte after the field must stay NUL, so the buffer still reads as a string when the
        // value fills it.
        EXPECT_EQ(buf[c.size], '\0');
    }
}

// Each limit itself is accepted and one more is refused: 4 GiB passes and 4294967297 does not, 16
// MiB passes and 16777217 does not. A refused value leaves the stored one alone, so those rows
// expect what the loop put there, 0 or 8 MiB.
TEST_F(X86Topology, PcSizePropertiesRefuseOutOfRangeValues)
{
    make(PcLayout{}, false);
    Object *obj = OBJECT(pcms);
    const struct {
        const char *prop;
        uint64_t value;
        const char *error;
        uint64_t stored;
    } cases[] = {
        {"max-ram-below-4g", (4ull << 30) + 1,
         "Machine option 'max-ram-below-4g=4294967297' expects size less than or equal to 4G", 0},
        {"max-ram-below-4g", 4ull << 30, nullptr, 4ull << 30},
        {"max-ram-below-4g", 512 << 10, nullptr, 512 << 10},  // warned, kept
        {"max-fw-size", (16u << 20) + 1,
         "User specified max allowed firmware size 16777217 is greater than 16MiB. If combined "
         "firmware size exceeds 16MiB the system may not boot, or experience "
         "intermittentstability issues.",
         8u << 20},
        {"max-fw-size", 16u << 20, nullptr, 16u << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prop);
        pcms->max_ram_below_4g = 0;
        pcms->max_fw_size = 8u << 20;
        Error *err = nullptr;
        bool ok = object_property_set_uint(obj, c.prop, c.value, &err);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(take_error_text(&err), c.error);
        }
        uint64_t now = !strcmp(c.prop, "max-fw-size") ? pcms->max_fw_size : pcms->max_ram_below_4g;
        EXPECT_EQ(now, c.stored);
    }
    EXPECT_TRUE(object_property_set_str(obj, "smbios-entry-point-type", "64", &error_abort));
    EXPECT_EQ(pcms->smbios_entry_point_type, SMBIOS_ENTRY_POINT_TYPE_64);
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_str(obj, "smbios-entry-point-type", "16", &err));
    error_free(err);
    EXPECT_EQ(pcms->smbios_entry_point_type, SMBIOS_ENTRY_POINT_TYPE_64);
}

// AUTO resolves to whether the translator is allowed. ON without it is missing from the table
// because that combination ends the process, so it is checked in a child with EXPECT_EXIT.
TEST_F(X86Topology, SmmFollowsTheAcceleratorAndSwitch)
{
    make(PcLayout{}, false);
    // These switches are globals that outlive the test, so they are saved here and put back after
    // the last case that changes them.
    bool saved_tcg = tcg_allowed, saved_ytest = ytest_allowed;
    const struct {
        bool translator;
        OnOffAuto smm;
        bool enabled;
    } cases[] = {
        {true, ON_OFF_AUTO_AUTO, true},
        {true, ON_OFF_AUTO_ON, true},
        {true, ON_OFF_AUTO_OFF, false},
        {false, ON_OFF_AUTO_AUTO, false},
        {false, ON_OFF_AUTO_OFF, false},
    };
    for (const auto &c : cases) {
        tcg_allowed = c.translator;
        ytest_allowed = false;
        x86()->smm = c.smm;
        EXPECT_EQ(x86_machine_is_smm_enabled(x86()), c.enabled) << c.translator << c.smm;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tcg_allowed = false;
    ytest_allowed = false;
    x86()->smm = ON_OFF_AUTO_ON;
    EXPECT_EXIT(x86_machine_is_smm_enabled(x86()), testing::ExitedWithCode(1),
                "System Management Mode not supported by this hypervisor.");
    tcg_allowed = saved_tcg;
    ytest_allowed = saved_ytest;

    x86()->acpi = ON_OFF_AUTO_OFF;
    EXPECT_FALSE(x86_machine_is_acpi_enabled(x86()));
    x86()->acpi = ON_OFF_AUTO_AUTO;
    EXPECT_TRUE(x86_machine_is_acpi_enabled(x86()));
}

}  // namespace
