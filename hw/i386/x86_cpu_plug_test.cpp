// Boot CPUs and the machine's plug handlers: slot booking, the CPU count in
// CMOS and fw_cfg, refusals of CPUs that fit no slot, unplug rules, the
// one-IOMMU rule and the PIC's interrupt line to the first CPU.
#include <gtest/gtest.h>

#include "hw/i386/pc_test_util.h"
#include "hw/core/nmi.h"
#include "system/machine_test_util.h"
#include "target/i386/apic-common.h"
#include "target/i386/x86-cpu.h"

namespace {

// Drives CPUs and other devices through the PC machine's hotplug callbacks and checks the state
// they leave behind. The fixture builds the machine, make_2x2 boots two CPUs into a table of four
// slots, and add_cpu realizes further ones so that the plug path runs as it does for a real
// hotplug. A fake ACPI object can be attached before the boot CPUs are made; its hooks count calls
// in globals that SetUp clears. CMOS and fw_cfg writes are read back from pc_record.
#define TYPE_TEST_ACPI "test-acpi-hotplug"
#define TYPE_TEST_IOMMU "intel-iommu"
#define TYPE_TEST_DIMM "pc-dimm"
#define TYPE_TEST_NVDIMM "nvdimm"

// A stand-in for the board's ACPI device: counts the hooks it gets and
// fails them when `fail` is set.
int acpi_calls[4];
// Null lets the hooks succeed. Otherwise the string becomes the error text, which lets a test tell
// this device's refusal from one by the machine. Only the pointer is kept, so the text must
// outlive the hook calls.
const char *acpi_fail;
void acpi_hook(int n, Error **errp)
{
    // Counted before the failure check, so a refused call counts too. Index 0 is pre_plug, 1 plug,
    // 2 unplug_request and 3 unplug.
    acpi_calls[n]++;
    if (acpi_fail) error_setg(errp, "%s", acpi_fail);
}
void acpi_pre_plug(HotplugHandler *, DeviceState *, Error **errp) { acpi_hook(0, errp); }
void acpi_plug(HotplugHandler *, DeviceState *, Error **errp) { acpi_hook(1, errp); }
void acpi_unplug_request(HotplugHandler *, DeviceState *, Error **errp) { acpi_hook(2, errp); }
void acpi_unplug(HotplugHandler *, DeviceState *, Error **errp) { acpi_hook(3, errp); }
void test_acpi_class_init(ObjectClass *oc, void *)
{
    // The checked cast finds the hotplug interface's method table of this type. It depends on
    // test_acpi_ifaces naming that interface.
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, oc, TYPE_HOTPLUG_HANDLER);
    hc->pre_plug = acpi_pre_plug;
    hc->plug = acpi_plug;
    hc->unplug_request = acpi_unplug_request;
    hc->unplug = acpi_unplug;
}
// The empty entry ends the list, as no length is passed with it.
const InterfaceRef test_acpi_ifaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

// SetUp calls this for every test, but type registration lasts for the whole process, hence the
// lookups by name before registering.
void register_plug_test_types()
{
    static const TypeDescriptor acpi = {.name = TYPE_TEST_ACPI,
                                        .parent = TYPE_OBJECT,
                                        .class_init = test_acpi_class_init,
                                        .interfaces = test_acpi_ifaces};
    // nvdimm derives from pc-dimm, so code that checks for a pc-dimm matches both, and the NVDIMM
    // rules have to look for the narrower type.
    static const TypeDescriptor others[] = {
        {.name = TYPE_TEST_DIMM, .parent = TYPE_DEVICE, .instance_size = sizeof(DeviceState)},
        {.name = TYPE_TEST_NVDIMM, .parent = TYPE_TEST_DIMM, .instance_size = sizeof(DeviceState)},
    };
    if (!object_class_by_name(TYPE_TEST_ACPI)) type_register_static(&acpi);
    for (const auto &t : others) {
        if (!object_class_by_name(t.name)) type_register_static(&t);
    }
}

struct X86CpuPlug : PcMachineFixture {
    // Holds one reference that TearDown drops. The machine's acpi_dev gets the bare pointer
    // without a reference of its own.
    Object *acpi = nullptr;
    void SetUp() override
    {
        PcMachineFixture::SetUp();
        register_plug_test_types();
        memset(acpi_calls, 0, sizeof(acpi_calls));
        acpi_fail = nullptr;
    }
    void TearDown() override
    {
        if (acpi) object_unref(acpi);
        PcMachineFixture::TearDown();
    }
    // Two boot CPUs of at most four: 2 sockets x 2 cores.
    void make_2x2(bool with_acpi)
    {
        PcLayout l;
        // With one thread per core, an APIC ID here is socket * 2 + core: socket 1, core 0 gives
        // 2. The IDs run from 0 to 3 without gaps, so slot index and APIC ID are the same number.
        l.cpus = 2, l.max_cpus = 4, l.sockets = 2, l.cores = 2;
        make(l, false);
        // Both pointers must be in place before x86_cpus_init, because plugging the boot CPUs
        // already records their count through them.
        x86()->rtc = (IsaDevice *)&pc_record_fake_device;
        x86()->fw_cfg = &pc_record_fake_device;
        // Attached before the boot CPUs are created so that their plugging reaches the hooks as
        // well.
        if (with_acpi) {
            acpi = object_new(TYPE_TEST_ACPI);
            x86()->acpi_dev = HOTPLUG_HANDLER(acpi);
        }
        x86_cpus_init(x86(), 1);
    }
    // Creates and realizes a CPU of `type` with `props`; the realize error
    // text, or "" on success (the CPU is then kept in `added`).
    std::string add_cpu(std::initializer_list<std::pair<const char *, int64_t>> props,
                        const char *type = "yavo64-x86_64-cpu")
    {
        Object *cpu = object_new(type);
        // Setting an ID has to succeed even when its value fits no slot. Socket 2 is accepted here
        // and refused only at realize, which is where the machine's checks run.
        for (const auto &p : props) object_property_set_int(cpu, p.first, p.second, &error_abort);
        Error *err = nullptr;
        bool ok = ydev_realize(DEVICE(cpu), nullptr, &err);
        // Drops only the creation reference. A realized CPU lives on through its parent, so the
        // pointer in its slot stays valid.
        object_unref(cpu);
        return ok ? "" : take_error_text(&err);
    }
    // Null while the slot is free.
    CPUState *slot_cpu(int i) { return MACHINE(pcms)->possible_cpus->cpus[i].cpu; }
};

TEST_F(X86CpuPlug, BootCpusTakeTheFirstSlots)
{
    make_2x2(false);
    // One past the highest APIC ID of the four possible CPUs, 3 + 1, although only two are
    // present.
    EXPECT_EQ(x86()->apic_id_limit, 4u);
    EXPECT_EQ(x86()->boot_cpus, 2);
    ASSERT_NE(slot_cpu(0), nullptr);
    ASSERT_NE(slot_cpu(1), nullptr);
    EXPECT_EQ(slot_cpu(2), nullptr);
    EXPECT_EQ(X86_CPU(slot_cpu(1))->apic_id, 1u);
    EXPECT_EQ(slot_cpu(1)->cpu_index, 1);
    // Each CPU took the machine's topology.
    EXPECT_EQ(X86_CPU(slot_cpu(1))->env.nr_cores, 2u);
    // Cores fill up before sockets do, so the second CPU is core 1 of socket 0.
    EXPECT_EQ(X86_CPU(slot_cpu(1))->socket_id, 0);
    EXPECT_EQ(X86_CPU(slot_cpu(1))->core_id, 1);
    // The CMOS byte holds the count minus one, while fw_cfg holds the count itself.
    EXPECT_EQ(pc_record.cmos[0x5F], 1);
    EXPECT_EQ(pc_record.fw_cfg_i16[FW_CFG_NB_CPUS], 2);
}

// The rows share one machine and their order matters: "same again" is refused only because the row
// before it took slot 2. Refused rows must not change the count, which ends at four.
TEST_F(X86CpuPlug, PlugRefusalsAndTheSlotTheyWouldTake)
{
    make_2x2(false);
    // The IDs in the messages come from splitting the APIC ID, with the lowest bit as the core and
    // the rest as the socket. So 3 is socket 1, core 1, and 255 is socket 127, core 1.
    const struct {
        const char *name;
        std::initializer_list<std::pair<const char *, int64_t>> props;
        const char *error;  // "" accepted
    } cases[] = {
        {"socket out of range", {{"socket-id", 2}, {"core-id", 0}, {"thread-id", 0}},
         "Invalid CPU socket-id: 2 must be in range 0:1"},
        {"core out of range", {{"socket-id", 1}, {"core-id", 2}, {"thread-id", 0}},
         "Invalid CPU core-id: 2 must be in range 0:1"},
        {"thread out of range", {{"socket-id", 1}, {"core-id", 0}, {"thread-id", 1}},
         "Invalid CPU thread-id: 1 must be in range 0:0"},
        {"no socket", {{"core-id", 0}, {"thread-id", 0}}, "CPU socket-id is not set"},
        {"no core", {{"socket-id", 1}, {"thread-id", 0}}, "CPU core-id is not set"},
        {"no thread", {{"socket-id", 1}, {"core-id", 0}}, "CPU thread-id is not set"},
        {"core-id against apic-id", {{"apic-id", 3}, {"core-id", 0}},
         "property core-id: 0 doesn't match set apic-id: 0x3 (core-id: 1)"},
        {"socket-id against apic-id", {{"apic-id", 3}, {"socket-id", 0}},
         "property socket-id: 0 doesn't match set apic-id: 0x3 (socket-id: 1)"},
        {"apic-id outside the table", {{"apic-id", 255}},
         "Invalid CPU [socket: 127, die: 0, module: 0, core: 1, thread: 0] with APIC ID 255, "
         "valid index range 0:3"},
        {"boot CPU's slot", {{"apic-id", 1}}, "CPU[1] with APIC ID 1 exists"},
        {"free slot by ids", {{"socket-id", 1}, {"core-id", 0}, {"thread-id", 0}}, ""},
        {"same again", {{"socket-id", 1}, {"core-id", 0}, {"thread-id", 0}},
         "CPU[2] with APIC ID 2 exists"},
        {"free slot by apic-id", {{"apic-id", 3}, {"core-id", 1}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add_cpu(c.props), c.error);
    }
    ASSERT_NE(slot_cpu(2), nullptr);
    X86Vcpu *cpu = X86_CPU(slot_cpu(2));
    EXPECT_EQ(cpu->apic_id, 2u);
    EXPECT_EQ(slot_cpu(2)->cpu_index, 2);
    // This CPU was given no socket-id; it was filled in from APIC ID 3.
    EXPECT_EQ(X86_CPU(slot_cpu(3))->socket_id, 1);
    EXPECT_EQ(x86()->boot_cpus, 4);
    EXPECT_EQ(pc_record.cmos[0x5F], 3);
    EXPECT_EQ(pc_record.fw_cfg_i16[FW_CFG_NB_CPUS], 4);

    // Slot 2 is taken by now, yet the error is about the type, so the type check comes before the
    // slot lookup.
    EXPECT_EQ(add_cpu({{"apic-id", 2}}, "Haswell-x86_64-cpu"),
              "Invalid CPU type, expected cpu type: 'yavo64-x86_64-cpu'");
}

TEST_F(X86CpuPlug, AcpiDeviceSeesEveryStepAndItsRefusalStopsThePlug)
{
    make_2x2(true);
    // One pre_plug and one plug call for each of the two boot CPUs.
    EXPECT_EQ(acpi_calls[0], 2);
    EXPECT_EQ(acpi_calls[1], 2);
    acpi_fail = "acpi says no";
    // The refusal must leave no trace: the slot stays free and the count stays at two, and the
    // same APIC ID is accepted once the device agrees.
    EXPECT_EQ(add_cpu({{"apic-id", 2}}), "acpi says no");
    EXPECT_EQ(slot_cpu(2), nullptr);
    EXPECT_EQ(x86()->boot_cpus, 2);
    acpi_fail = nullptr;
    EXPECT_EQ(add_cpu({{"apic-id", 2}}), "");

    HotplugHandler *hh = HOTPLUG_HANDLER(pcms);
    Error *err = nullptr;
    // The first CPU is refused by the machine itself. The request count of 1 further down comes
    // from the CPU in slot 2 alone.
    pc_machine_device_unplug_request_cb(hh, DEVICE(slot_cpu(0)), &err);
    EXPECT_EQ(take_error_text(&err), "Boot CPU is unpluggable");
    pc_machine_device_unplug_request_cb(hh, DEVICE(slot_cpu(2)), &error_abort);
    EXPECT_EQ(acpi_calls[2], 1);

    // A refused unplug leaves the CPU in its slot.
    CPUState *third = slot_cpu(2);
    acpi_fail = "busy";
    pc_machine_device_unplug_cb(hh, DEVICE(third), &err);
    EXPECT_EQ(take_error_text(&err), "busy");
    EXPECT_EQ(slot_cpu(2), third);
    acpi_fail = nullptr;
    // The extra reference keeps the object valid after the callback has taken it out of its slot,
    // so that its realized flag can still be read.
    object_ref(OBJECT(third));
    pc_machine_device_unplug_cb(hh, DEVICE(third), &error_abort);
    EXPECT_EQ(slot_cpu(2), nullptr);
    EXPECT_FALSE(DEVICE(third)->realized);
    // Takes the CPU away from its parent, which drops the parent's reference; the test's own
    // reference goes last.
    object_unparent(OBJECT(third));
    object_unref(OBJECT(third));
    EXPECT_EQ(x86()->boot_cpus, 2);
    EXPECT_EQ(pc_record.cmos[0x5F], 1);
    EXPECT_EQ(pc_record.fw_cfg_i16[FW_CFG_NB_CPUS], 2);
}

TEST_F(X86CpuPlug, UnplugWithoutAcpiIsRefused)
{
    make_2x2(false);
    Error *err = nullptr;
    // CPU 1 is used because CPU 0 could be refused for being the boot CPU.
    pc_machine_device_unplug_request_cb(HOTPLUG_HANDLER(pcms), DEVICE(slot_cpu(1)), &err);
    EXPECT_EQ(take_error_text(&err), "CPU hot unplug not supported without ACPI");
}

// The byte can describe up to 255 CPUs, stored as 254. Larger counts store 0 instead of a
// truncated value: 300 - 1 cut to a byte would be 43.
TEST_F(X86CpuPlug, CmosCpuCount)
{
    const struct {
        uint16_t count;
        int cmos;
    } cases[] = {{1, 0}, {2, 1}, {255, 254}, {256, 0}, {300, 0}};
    for (const auto &c : cases) {
        x86_rtc_set_cpus_count((IsaDevice *)&pc_record_fake_device, c.count);
        EXPECT_EQ(pc_record.cmos[0x5F], c.cmos) << c.count;
    }
}

// The devices are never realized. The callbacks are called directly, so each check is seen without
// the rest of the plug path.
TEST_F(X86CpuPlug, MachineHandlesItsDeviceKinds)
{
    make_2x2(false);
    HotplugHandler *hh = HOTPLUG_HANDLER(pcms);
    MachineState *ms = MACHINE(pcms);
    Object *iommu1 = object_new(TYPE_TEST_IOMMU);
    Object *iommu2 = object_new(TYPE_TEST_IOMMU);
    Object *dimm = object_new(TYPE_TEST_DIMM);
    Object *nvdimm = object_new(TYPE_TEST_NVDIMM);
    Object *other = object_new(TYPE_TEST_ACPI);

    EXPECT_EQ(pc_get_hotplug_handler(ms, DEVICE(iommu1)), hh);
    EXPECT_EQ(pc_get_hotplug_handler(ms, DEVICE(slot_cpu(0))), hh);
    EXPECT_EQ(pc_get_hotplug_handler(ms, DEVICE(dimm)), hh);

    // One virtual IOMMU per machine.
    Error *err = nullptr;
    // The first pre_plug records the IOMMU in pcms->iommu. The refused second one must not replace
    // it.
    pc_machine_device_pre_plug_cb(hh, DEVICE(iommu1), &error_abort);
    pc_machine_device_pre_plug_cb(hh, DEVICE(iommu2), &err);
    EXPECT_EQ(take_error_text(&err), "YAVO does not support multiple vIOMMUs for x86 yet.");
    EXPECT_EQ(pcms->iommu, DEVICE(iommu1));

    // Memory devices need the ACPI device, and NVDIMMs the machine switch.
    const char *no_acpi = "memory hotplug is not enabled: missing acpi device or acpi disabled";
    pc_machine_device_pre_plug_cb(hh, DEVICE(dimm), &err);
    EXPECT_EQ(take_error_text(&err), no_acpi);
    pc_machine_device_unplug_request_cb(hh, DEVICE(dimm), &err);
    EXPECT_EQ(take_error_text(&err), no_acpi);
    acpi = object_new(TYPE_TEST_ACPI);
    x86()->acpi_dev = HOTPLUG_HANDLER(acpi);
    // Having the device is not enough: with ACPI switched off the same refusal comes back, while
    // AUTO counts as enabled.
    x86()->acpi = ON_OFF_AUTO_OFF;
    pc_machine_device_pre_plug_cb(hh, DEVICE(dimm), &err);
    EXPECT_EQ(take_error_text(&err), no_acpi);
    x86()->acpi = ON_OFF_AUTO_AUTO;
    // ACPI is available now, so the NVDIMM gets past that check and fails on its own switch.
    pc_machine_device_pre_plug_cb(hh, DEVICE(nvdimm), &err);
    EXPECT_EQ(take_error_text(&err), "nvdimm is not enabled: missing 'nvdimm' in '-M'");
    pc_machine_device_unplug_request_cb(hh, DEVICE(nvdimm), &err);
    EXPECT_EQ(take_error_text(&err), "nvdimm device hot unplug is not supported yet.");
    pc_machine_device_pre_plug_cb(hh, DEVICE(dimm), &error_abort);
    // Only the accepted DIMM got this far. The boot CPUs were plugged before the device was
    // attached, and the refused NVDIMM was stopped before the hook.
    EXPECT_EQ(acpi_calls[0], 1);

    // Kinds the machine does not handle.
    pc_machine_device_unplug_request_cb(hh, DEVICE(iommu2), &err);
    EXPECT_EQ(take_error_text(&err),
              "acpi: device unplug request for not supported device type: intel-iommu");
    pc_machine_device_unplug_cb(hh, DEVICE(iommu2), &err);
    EXPECT_EQ(take_error_text(&err), "acpi: device unplug for not supported device type: intel-iommu");
    // A plain cast, because this object derives from TYPE_OBJECT and the checked DEVICE() cast
    // would reject it.
    EXPECT_EQ(pc_get_hotplug_handler(ms, (DeviceState *)other), nullptr);

    // The ACPI object is left out because TearDown releases it.
    for (Object *o : {iommu1, iommu2, dimm, nvdimm, other}) object_unref(o);
}

TEST_F(X86CpuPlug, PicLineAndNmiGoThroughTheLocalApics)
{
    // Interrupt requests go through the accelerator's vCPU operations.
    cpus_register_accel(test_dummy_vcpu_ops());
    make_2x2(false);
    // Every vCPU has its local APIC; after reset LINT0 is masked and the
    // PIC's line reaches no CPU.
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(X86_CPU(slot_cpu(i))->apic_state, nullptr);
        device_cold_reset(DEVICE(X86_CPU(slot_cpu(i))->apic_state));
    }
    yavo_irq line = x86_allocate_cpu_irq();
    yavo_set_irq(line, 1);
    EXPECT_FALSE(slot_cpu(0)->interrupt_request & CPU_INTERRUPT_HARD);
    // Lowered again so that the raised line cannot influence the check that follows.
    yavo_set_irq(line, 0);
    // No i8259 on this machine: nothing to acknowledge.
    EXPECT_EQ(cpu_get_pic_interrupt(X86_CPU(slot_cpu(0))), -1);
    yavo_free_irq(line);

    // With LINT1 in NMI mode (what firmware sets up) an NMI reaches every
    // CPU.
    for (int i = 0; i < 2; i++) {
        // Bits 8 to 10 of an LVT entry are the delivery mode, and 4 means NMI, hence 4 << 8. The
        // mask bit, 16, is clear, so the entry is active.
        X86_CPU(slot_cpu(i))->apic_state->lvt[APIC_LVT_LINT1] = 0x400;
    }
    nmi_monitor_handle(0, &error_abort);
    EXPECT_TRUE(slot_cpu(0)->interrupt_request & CPU_INTERRUPT_NMI);
    EXPECT_TRUE(slot_cpu(1)->interrupt_request & CPU_INTERRUPT_NMI);
}

}  // namespace
