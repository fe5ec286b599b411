// Native PCI Express hot-plug and AER as the guest kernel sees them, in one
// boot of Q35 with the chipset's ACPI hot-plug of bridges off (so that
// PCI0's _OSC hands the ports' hot-plug to the guest): a card added with
// device_add below an empty "pcie-root-port", "ioh3420" and
// "xio3130-downstream" is reported and enumerated by pciehp and bound by
// its driver, and so is a conventional card added into the first slot of
// a "pcie-pci-bridge", whose standard hot-plug controller shpchp drives;
// device_del presses the attention button, the guest powers
// the slot off and the card leaves query-pci with DEVICE_DELETED; each
// event raises the port's or bridge's MSI-X or MSI interrupt. A card on
// the root bus with an "acpi-index" shows it through its _DSM. Ports that take no card
// refuse it: one with "hotplug" off at its bus, one that hides its native
// hot-plug capability at the port. Errors injected with
// pcie_aer_inject_error into a function below a root port (the switch's
// upstream port) reach the guest's AER driver with its requester ID. A
// second boot saves the machine with "migrate" to a file while the cards
// are in, restores it in a fresh engine, unplugs them and injects the
// errors there; then the guest reboots and finds the same functions
// again.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "tests/guest-kit/guest_kit.h"

namespace {

// The empty hot-plug ports and bridges: id, address the guest finds it at,
// the card that goes in (its driver and slot, or null for the port's only
// one), and the card's IDs and driver as the guest lists them.
struct Port {
    const char *id;
    const char *guest;
    const char *driver;
    const char *addr;
    const char *seen;
};

const Port kPorts[] = {
    {"rp1", "0000:00:02.0", "e1000e", nullptr, " 0x8086:0x10d3 e1000e"},  // pcie-root-port: MSI-X
    {"ioh", "0000:00:03.0", "e1000e", nullptr, " 0x8086:0x10d3 e1000e"},  // ioh3420: MSI
    // xio3130-downstream below rp2 and the upstream port: MSI
    {"ds1", "0000:04:00.0", "e1000e", nullptr, " 0x8086:0x10d3 e1000e"},
    // pcie-pci-bridge below rp4: its first standard hot-plug slot, MSI
    {"ppb", "0000:09:00.0", "e1000", "1", " 0x8086:0x100e e1000"},
};
const int kCards = (int)(sizeof(kPorts) / sizeof(kPorts[0]));

// The function the errors are injected into: the switch's upstream port
// below root port rp2, on the bus firmware numbers after those of rp1 and
// ioh. The guest's AER driver turns error reporting on for the ports below
// a root port; its e1000e driver leaves it off for the card.
const char kAerTarget[] = "0000:03:00.0";

const std::vector<std::string> kTopology = {
    "-accel", "tcg", "-m", "512",
    "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off",
    "-device", "pcie-root-port,id=rp1,chassis=1,slot=1,addr=2",
    "-device", "ioh3420,id=ioh,chassis=1,slot=2,addr=3",
    "-device", "pcie-root-port,id=rp2,chassis=1,slot=3,addr=4",
    "-device", "x3130-upstream,id=up,bus=rp2",
    "-device", "xio3130-downstream,id=ds1,bus=up,chassis=2,slot=1",
    "-device", "pcie-root-port,id=rp3,chassis=1,slot=4,addr=5",
    "-device", "e1000e,id=coldnic,bus=rp3,romfile=",
    // Two ports that take no card: one without hot-plug, one that hides
    // its native hot-plug capability.
    "-device", "pcie-root-port,id=rpoff,chassis=1,slot=5,hotplug=off,addr=6",
    "-device", "pcie-root-port,id=rphid,chassis=1,slot=6,x-do-not-expose-native-hotplug-cap=on,addr=7",
    // A PCI Express-to-PCI bridge: standard hot-plug on its bus.
    "-device", "pcie-root-port,id=rp4,chassis=1,slot=7,addr=8",
    "-device", "pcie-pci-bridge,id=ppb,bus=rp4",
    // A card on the root bus, which is not hot-pluggable, with an index.
    "-device", "e1000e,id=idxnic,acpi-index=5,addr=9,romfile=",
};

std::string card_of(int i)
{
    return "hp" + std::to_string(i + 1);
}

std::string card_options(int i)
{
    const Port &p = kPorts[i];
    return std::string(p.driver) + ",romfile=,id=" + card_of(i) + ",bus=" + p.id +
           (p.addr ? std::string(",addr=") + p.addr : "");
}

std::string device_add(const std::string &bus, const std::string &id, const char *driver = "e1000e",
                       const char *addr = nullptr)
{
    return R"({"execute": "device_add", "arguments": {"driver": ")" + std::string(driver) +
           R"(", "romfile": "", "id": ")" + id + R"(", "bus": ")" + bus + "\"" +
           (addr ? std::string(R"(, "addr": ")") + addr + "\"" : "") + "}}";
}

long fact_number(const GuestFacts &f, const std::string &name)
{
    std::string v = f.fact(name);
    return v.empty() || v.find_first_not_of("0123456789") != std::string::npos ? -1 : atol(v.c_str());
}

// One boot with the cards added and removed; with SAVE, the machine is
// saved to a file and restored in a fresh engine while they are in.
void hotplug_and_aer(bool save)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("guest-kit-pciehp");
    std::string dir = tmp.path;
    // Saved and restored, the guest reboots at the end and comes back.
    GuestKitBoot boot{"pc-q35-11.1", kTopology,
                      std::string("orvik.modules=e1000e,e1000 orvik.check=acpi-index,pciehp") +
                          (save ? ",reboot" : "") + " orvik.aer=" + kAerTarget};
    boot.no_reboot = !save;
    std::string serial_path = dir + "/serial.txt";
    std::string serial;  // of the source engine, when the machine is saved
    auto engine = std::make_unique<EngineProcess>(guest_kit_engine_args(kit, boot, serial_path), dir);
    auto follow = std::make_unique<GuestSerialFollower>(dir, serial_path);
    engine->negotiate();

    ASSERT_TRUE(follow->wait(*engine, "ORVIK-PCIEHP-PLUG-WAITING")) << follow->text();
    for (int i = 0; i < kCards; i++) {
        EXPECT_EQ(engine->request(device_add(kPorts[i].id, card_of(i), kPorts[i].driver, kPorts[i].addr)),
                  R"({"return": {}})")
            << kPorts[i].id;
    }
    // The port without hot-plug has a bus that takes none; the one that
    // hides its capability refuses at the port.
    EXPECT_NE(engine->request(device_add("rpoff", "refused1")).find("Bus 'rpoff' does not support hotplugging"),
              std::string::npos);
    EXPECT_NE(engine->request(device_add("rphid", "refused2"))
                  .find("Hot-plug failed: unsupported by the port device 'rphid'"),
              std::string::npos);

    ASSERT_TRUE(follow->wait(*engine, "ORVIK-PCIEHP-UNPLUG-WAITING")) << follow->text();
    std::string plugged = engine->request(R"({"execute": "query-pci"})");
    for (int i = 0; i < kCards; i++) {
        EXPECT_NE(plugged.find("\"ydev_id\": \"" + card_of(i) + "\""), std::string::npos) << plugged;
    }
    EXPECT_EQ(plugged.find("\"refused"), std::string::npos) << plugged;

    if (save) {
        std::string state = dir + "/state";
        ASSERT_EQ(engine->request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + state + "\"}}"),
                  R"({"return": {}})");
        std::string status;
        do {
            status = engine->request(R"({"execute": "query-migrate"})");
        } while (!status.empty() && status.find("\"completed\"") == std::string::npos &&
                 status.find("\"failed\"") == std::string::npos);
        ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
        EXPECT_EQ(engine->quit(), 0);
        engine.reset();
        serial = follow->text();
        // The destination has the hot-plugged cards on its command line.
        std::string restored_path = dir + "/serial-restored.txt";
        std::vector<std::string> args = guest_kit_engine_args(kit, boot, restored_path);
        for (int i = 0; i < kCards; i++) {
            args.insert(args.end(), {"-device", card_options(i)});
        }
        args.insert(args.end(), {"-incoming", "file:" + state});
        follow = std::make_unique<GuestSerialFollower>(dir, restored_path);
        engine = std::make_unique<EngineProcess>(args, dir);
        engine->negotiate();
        do {
            status = engine->request(R"({"execute": "query-status"})");
        } while (status.find("\"inmigrate\"") != std::string::npos);
        ASSERT_NE(status.find("\"running\""), std::string::npos) << status;
    }

    for (int i = 0; i < kCards; i++) {
        EXPECT_EQ(engine->request(R"({"execute": "device_del", "arguments": {"id": ")" + card_of(i) + "\"}}"),
                  R"({"return": {}})");
    }
    // The guest powers each slot off, which removes the card.
    std::set<std::string> deleted;
    for (int i = 0; i < kCards; i++) {
        std::string e = engine->event("DEVICE_DELETED");
        ASSERT_FALSE(e.empty()) << follow->text();
        for (int j = 0; j < kCards; j++) {
            if (e.find("\"device\": \"" + card_of(j) + "\"") != std::string::npos) {
                deleted.insert(card_of(j));
            }
        }
    }
    EXPECT_EQ(deleted.size(), (size_t)kCards);
    ASSERT_TRUE(follow->wait(*engine, "ORVIK-PCIEHP-GONE")) << follow->text();
    std::string unplugged = engine->request(R"({"execute": "query-pci"})");
    for (int i = 0; i < kCards; i++) {
        EXPECT_EQ(unplugged.find("\"ydev_id\": \"" + card_of(i) + "\""), std::string::npos) << unplugged;
    }
    EXPECT_NE(unplugged.find("\"ydev_id\": \"coldnic\""), std::string::npos) << unplugged;

    // AER: the monitor's answer names the function, the guest logs the
    // error with its requester ID.
    for (auto [marker, error] : {std::pair{"ORVIK-AER-COR-WAITING", "RCVR"},
                                 std::pair{"ORVIK-AER-NONFATAL-WAITING", "COMP_TIME"}}) {
        ASSERT_TRUE(follow->wait(*engine, marker)) << follow->text();
        std::string answer = engine->hmp(std::string("pcie_aer_inject_error up ") + error);
        EXPECT_NE(answer.find("OK id: up root bus: 0000:00, bus: 3 devfn: 0.0"), std::string::npos) << answer;
    }
    std::string after_reboot;
    if (save) {
        // The restored guest reboots: firmware and kernel find the
        // topology again and the check starts over.
        ASSERT_TRUE(follow->wait(*engine, "ORVIK-REBOOTING")) << follow->text();
        ASSERT_TRUE(follow->wait(*engine, "ORVIK-PCIEHP-PLUG-WAITING")) << follow->text();
        std::string text = follow->text();
        size_t at = text.find("ORVIK-REBOOTING");
        after_reboot = text.substr(at);
        serial += text.substr(0, at);
    } else {
        ASSERT_TRUE(follow->wait(*engine, "ORVIK-KIT-DONE")) << follow->text();
        serial += follow->text();
    }
    EXPECT_EQ(engine->quit(), 0);
    GuestFacts f = guest_facts_parse(serial);

    EXPECT_TRUE(f.errors.empty()) << f.serial;
    // The guest runs the ports' hot-plug and AER services; none on the
    // ports that take no card.
    const char *const hp_ports = "0000:00:02.0,0000:00:03.0,0000:00:04.0,0000:00:05.0,0000:00:08.0,0000:04:00.0";
    EXPECT_EQ(f.fact("pciehp-ports"), hp_ports) << f.serial;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f.fact(std::string("port-driver-") + kPorts[i].guest), "pcieport") << kPorts[i].id;
    }
    EXPECT_EQ(f.fact("pciehp-empty"), "0000:00:02.0,0000:00:03.0,0000:04:00.0") << f.serial;
    EXPECT_EQ(f.fact("bridge-driver-0000:09:00.0"), "shpchp") << f.serial;
    EXPECT_EQ(f.fact("shpc-empty"), "0000:09:00.0") << f.serial;
    // The root bus's card reads its index from PCI0's EDSM, with an empty
    // label.
    EXPECT_EQ(f.fact("acpi-index-functions"), "0000:00:09.0") << f.serial;
    EXPECT_EQ(f.fact("acpi-index-0000:00:09.0"), "5") << f.serial;
    // The root port above the function the errors are injected into.
    EXPECT_NE(f.fact("aer-ports").find("0000:00:04.0"), std::string::npos) << f.serial;

    for (const Port &p : kPorts) {
        SCOPED_TRACE(p.id);
        // Enumerated below its port and bound by e1000e.
        std::string card = f.fact(std::string("plugged-") + p.guest);
        EXPECT_NE(card.find(p.seen), std::string::npos) << card << "\n" << f.serial;
        EXPECT_EQ(f.fact(std::string("slot-power-") + p.guest), "0");
        // The presence change raised the port's interrupt, and so did the
        // attention button and the power-off.
        long start = fact_number(f, std::string("irq-") + p.guest + "-start");
        long after_plug = fact_number(f, std::string("irq-") + p.guest + "-plugged");
        long after_unplug = fact_number(f, std::string("irq-") + p.guest + "-unplugged");
        EXPECT_GE(start, 0);
        EXPECT_GT(after_plug, start);
        EXPECT_GT(after_unplug, after_plug);
    }
    EXPECT_EQ(f.fact("aer-correctable"), "seen") << f.section_text("dmesg-aer") << f.section_text("aer-config");
    EXPECT_EQ(f.fact("aer-nonfatal"), "seen") << f.section_text("dmesg-aer");
    // Each error decoded from the function's own registers.
    std::string aer = f.section_text("dmesg-aer");
    for (const char *want : {"] RxErr", "] CmpltTO", "severity=Uncorrected (Non-Fatal), type=Transaction Layer"}) {
        EXPECT_NE(aer.find(want), std::string::npos) << want << " in\n" << aer;
    }
    if (save) {
        // After the reboot the guest finds every function where it was at
        // the first start, with the same drivers, and the card's index.
        GuestFacts again = guest_facts_parse(after_reboot);
        EXPECT_TRUE(again.errors.empty()) << again.serial;
        EXPECT_NE(after_reboot.find("ORVIK-KIT-READY"), std::string::npos) << after_reboot;
        EXPECT_EQ(again.fact("pciehp-ports"), hp_ports) << again.serial;
        EXPECT_EQ(again.fact("shpc-empty"), "0000:09:00.0") << again.serial;
        EXPECT_EQ(again.fact("acpi-index-0000:00:09.0"), "5") << again.serial;
        EXPECT_FALSE(f.section_text("pci-start").empty()) << f.serial;
        EXPECT_EQ(again.section_text("pci-start"), f.section_text("pci-start"));
    }
}

TEST(GuestKitPciehp, NativeHotplugAndAerOnQ35)
{
    hotplug_and_aer(false);
}

TEST(GuestKitPciehp, SavedAndRestoredWithCardsIn)
{
    hotplug_and_aer(true);
}

} // namespace
