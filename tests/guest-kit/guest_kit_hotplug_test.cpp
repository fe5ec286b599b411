// Hot-plug through ACPI as the guest kernel sees it: a CPU added with
// device_add at a slot of query-hotpluggable-cpus appears in the guest,
// which onlines it; device_del makes the guest eject it (DEVICE_DELETED),
// and the guest's _OST reports reach ACPI_DEVICE_OST and
// query-acpi-ospm-status. The same boot hot-plugs a PCI device and
// unplugs it again: on i440FX on the root bus, on Q35 on the bus of a
// cold-plugged PCI bridge.
//
// DEVICE_DELETED is sent when the device's last reference goes, which an
// RCU callback of the removal (for the CPU, that of its address space)
// holds until after a grace period: the event may come well after the
// guest's eject and its _OST report, and a guest that powered off first
// would end the engine without it. So each removal's next step waits for
// its DEVICE_DELETED, and the power button is pressed only after them.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

// The engine's output lines that contain every one of TEXTS.
std::vector<std::string> lines_with(const GuestFacts &f, const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    for (const std::string &l : f.engine_output) {
        bool all = true;
        for (const std::string &t : texts) {
            all = all && l.find(t) != std::string::npos;
        }
        if (all) {
            found.push_back(l);
        }
    }
    return found;
}

struct CpuHotplugCase {
    const char *family;
    const char *machine;
    bool pci;  // also ACPI PCI hot-plug of a card
    // The card's bus and the engine options that make it, or null for the
    // root bus.
    const char *bus = nullptr;
    std::vector<std::string> topology = {};
};

void cpu_hotplug(const CpuHotplugCase &c)
{
    if (guest_kit_engine_machine(c.family).empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = c.machine;
    boot.engine_args = {"-accel", "tcg", "-smp", "2,maxcpus=4", "-m", "256"};
    boot.engine_args.insert(boot.engine_args.end(), c.topology.begin(), c.topology.end());
    boot.append = "orvik.modules=button,evdev orvik.check=cpuhotplug";
    boot.marker = "";
    // The kernel says the CPU is gone before it reports the eject done
    // through _OST, so the status is asked for on that report's event.
    // The guest then waits for the power button, which is pressed only
    // after the status is answered, so the guest cannot end before it.
    const char *eject_done = R"("source": 3, "status": 0, "slot": "2", "slot-type": "CPU")";
    // Once the CPU is deleted, its slot is asked for again (the guest
    // waits meanwhile for the card or the power button).
    const char *cpu_deleted = R"("event": "DEVICE_DELETED", "data": {"device": "cpu2", )";
    boot.requests_after = {
        {"ORVIK-CPU-PLUG-WAITING", R"({"execute": "query-hotpluggable-cpus"})"},
        {"ORVIK-CPU-PLUG-WAITING",
         R"({"execute": "device_add", "arguments": {"driver": "yavo64-x86_64-cpu", "id": "cpu2", )"
         R"("socket-id": 0, "core-id": 2, "thread-id": 0}})"},
        {"ORVIK-CPU-UNPLUG-WAITING", R"({"execute": "device_del", "arguments": {"id": "cpu2"}})"},
        {eject_done, R"({"execute": "query-acpi-ospm-status"})"},
        {cpu_deleted, R"({"execute": "query-hotpluggable-cpus"})"},
    };
    if (c.pci) {
        boot.append += ",pcihotplug";
        std::string bus = c.bus ? std::string(R"(, "bus": ")") + c.bus + "\"" : std::string();
        boot.requests_after.push_back(
            {"ORVIK-PCI-PLUG-WAITING",
             R"({"execute": "device_add", "arguments": {"driver": "secondary-vga", "id": "vga2")" + bus + "}}"});
        boot.requests_after.push_back({"ORVIK-PCI-UNPLUG-WAITING", R"({"execute": "device_del", "arguments": {"id": "vga2"}})"});
        // Once the card is deleted, the buses are asked for.
        boot.requests_after.push_back(
            {R"("event": "DEVICE_DELETED", "data": {"device": "vga2", )", R"({"execute": "query-pci"})"});
    }
    boot.append += ",powerbutton";
    boot.requests_after.push_back({"ORVIK-POWER-BUTTON-WAITING", R"({"execute": "system_powerdown"})"});
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("cpu-possible"), "0-3") << f.tail();
    EXPECT_EQ(f.fact("cpu-online"), "0-1") << f.tail();
    EXPECT_EQ(f.fact("cpu-online-plugged"), "0-2") << f.tail();
    EXPECT_EQ(f.fact("cpu-present-unplugged"), "0-1") << f.tail();
    // The free slot that the CPU took was offered, and is offered again
    // alike once the CPU is deleted.
    std::vector<std::string> slots = lines_with(f, {"\"return\": [", "\"core-id\": 2", "yavo64-x86_64-cpu"});
    EXPECT_EQ(slots.size(), 2u) << f.tail();
    if (slots.size() == 2) {
        EXPECT_EQ(slots[0], slots[1]);
        EXPECT_EQ(slots[1].find("cpu2"), std::string::npos) << slots[1];
    }
    EXPECT_EQ(lines_with(f, {"\"event\": \"DEVICE_DELETED\"", "\"device\": \"cpu2\""}).size(), 1u) << f.tail();
    // Insertion reported as device check (1) done (0).
    EXPECT_FALSE(lines_with(f, {"\"event\": \"ACPI_DEVICE_OST\"", "\"slot\": \"2\"", "\"source\": 1,",
                                "\"status\": 0"})
                     .empty())
        << f.tail();
    // The status query lists every slot; slot 2 holds the guest's last report.
    std::vector<std::string> ospm = lines_with(f, {"\"return\": [", "\"slot-type\": \"CPU\""});
    ASSERT_EQ(ospm.size(), 1u) << f.tail();
    EXPECT_NE(ospm[0].find("\"slot\": \"3\""), std::string::npos) << ospm[0];
    // The eject request (3) done (0).
    EXPECT_NE(ospm[0].find(R"({"source": 3, "status": 0, "slot": "2", "slot-type": "CPU"})"), std::string::npos)
        << ospm[0];
    if (c.pci) {
        EXPECT_NE(f.fact("pci-plugged"), "") << f.tail();
        if (c.bus) {
            // Found below the bridge, not on the root bus.
            EXPECT_NE(f.fact("pci-plugged").rfind("0000:00:", 0), 0u) << f.tail();
        }
        EXPECT_EQ(f.fact("pci-unplugged"), "yes") << f.tail();
        EXPECT_EQ(lines_with(f, {"\"event\": \"DEVICE_DELETED\"", "\"device\": \"vga2\""}).size(), 1u) << f.tail();
        // The deleted card is on no bus.
        std::vector<std::string> buses = lines_with(f, {"\"return\": [", "\"devices\": ["});
        EXPECT_EQ(buses.size(), 1u) << f.tail();
        for (const std::string &l : buses) {
            EXPECT_EQ(l.find("\"ydev_id\": \"vga2\""), std::string::npos) << l;
        }
    }
    EXPECT_EQ(f.fact("power-button"), "pressed") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

TEST(GuestKitHotplug, CpuAndPciOnI440fx)
{
    cpu_hotplug({"pc-i440fx", "pc", true});
}

// Q35's root bus takes no card: the chipset's ACPI hot-plug serves the
// bus of a cold-plugged bridge.
TEST(GuestKitHotplug, CpuAndPciBehindABridgeOnQ35)
{
    cpu_hotplug({"pc-q35", "q35", true, "br", {"-device", "pci-bridge,id=br,chassis_nr=1,addr=3"}});
}

} // namespace
