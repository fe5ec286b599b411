// The expander bridges "pxb" (i440FX) and "pxb-pcie" (Q35) as a guest sees
// them through the configuration ports: the expander on bus 0, its root
// bus at "bus_nr" with the internal bridge or a root port, the device
// behind it once the bridge's bus numbers are set, the count of extra root
// buses in fw_cfg "etc/extra-pci-roots", and the refusals at start-up.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hw/pci-bridge/pci_ytest_util.h"

namespace {

class PxbEngine : public PciYtestFixture {};

const std::vector<std::string> kI440fx = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off",
                                          "-accel", "ytest", "-vga", "none", "-nodefaults"};
const std::vector<std::string> kQ35 = {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
                                       "-accel", "ytest", "-vga", "none", "-nodefaults"};

std::vector<std::string> with(std::vector<std::string> machine, const std::vector<std::string> &devices)
{
    for (const std::string &d : devices) {
        machine.push_back("-device");
        machine.push_back(d);
    }
    return machine;
}

TEST_F(PxbEngine, PxbBusAndTheDeviceBehindItsBridge)
{
    ASSERT_TRUE(start(with(kI440fx, {"pxb,id=pxb1,bus_nr=0x20,addr=4", "pci-testdev,bus=pxb1,addr=3"})))
        << errors_;
    const int pxb = 4 << 3;
    EXPECT_EQ(cfg_read(0, pxb, 0x00), 0x00091b36u);
    EXPECT_EQ(cfg_read(0, pxb, 0x08) >> 8, 0x060000u);  // host bridge
    EXPECT_EQ(cfg_read(0, pxb, 0x04) >> 16, 0x00a0u);   // 66 MHz, fast back-to-back
    EXPECT_EQ(cfg_read(0, pxb, 0x0c) >> 16 & 0x7f, 0u);  // a type 0 header
    // The internal "pci-bridge" at 20:00.0, without SHPC; its slot
    // identification capability carries the expander's bus number.
    EXPECT_EQ(cfg_read(0x20, 0, 0x00), 0x00011b36u);
    EXPECT_EQ(cfg_read(0x20, 0, 0x08) >> 16, 0x0604u);
    EXPECT_EQ(cfg_read(0x20, 0, 0x34), 0x40u);
    EXPECT_EQ(cfg_read(0x20, 0, 0x40), 0x20200004u);
    // Nothing else on the expander bus, nothing on bus 0x21 yet.
    EXPECT_EQ(cfg_read(0x20, 1 << 3, 0x00), 0xffffffffu);
    EXPECT_EQ(cfg_read(0x21, 3 << 3, 0x00), 0xffffffffu);
    cfg_write(0x20, 0, 0x18, 0x00212120);  // primary 0x20, secondary and subordinate 0x21
    EXPECT_EQ(cfg_read(0x21, 3 << 3, 0x00), 0x00051b36u);
    // The expander bus is not bus 0's.
    EXPECT_EQ(cfg_read(0, 3 << 3, 0x00), 0xffffffffu);

    std::vector<uint8_t> roots = fw_cfg_file("etc/extra-pci-roots");
    EXPECT_EQ(roots, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PxbEngine, PxbPcieRootBusWithARootPort)
{
    ASSERT_TRUE(start(with(kQ35, {"pxb-pcie,id=pxb2,bus_nr=0x30,addr=5",
                                  "pcie-root-port,id=rp,bus=pxb2,chassis=9,slot=0,addr=0",
                                  "pci-testdev,bus=rp", "pxb-pcie,id=pxb3,bus_nr=0x40"})))
        << errors_;
    EXPECT_EQ(cfg_read(0, 5 << 3, 0x00), 0x000b1b36u);
    EXPECT_EQ(cfg_read(0, 5 << 3, 0x08) >> 8, 0x060000u);
    EXPECT_EQ(cfg_read(0x30, 0, 0x00), 0x000c1b36u);
    EXPECT_EQ(cfg_read(0x40, 0, 0x00), 0xffffffffu);  // an empty expander bus
    cfg_write(0x30, 0, 0x18, 0x00313130);
    EXPECT_EQ(cfg_read(0x31, 0, 0x00), 0x00051b36u);

    std::vector<uint8_t> roots = fw_cfg_file("etc/extra-pci-roots");
    EXPECT_EQ(roots, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PxbEngine, NoExpanderNoFile)
{
    ASSERT_TRUE(start(kI440fx)) << errors_;
    EXPECT_TRUE(fw_cfg_file("etc/extra-pci-roots").empty());
}

// Firmware names each expander's host bridge by its place in bus-number
// order, whatever the order the expanders were created in.
TEST_F(PxbEngine, FirmwarePathsFollowTheBusNumbers)
{
    std::string image = dir_ + "/disk.raw";
    FILE *f = fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
    fclose(f);
    std::vector<std::string> args = kI440fx;
    int index = 1;
    for (const char *nr : {"0x40", "0x10", "0x20"}) {
        std::string id = std::string("x") + nr;
        args.insert(args.end(), {"-drive", "if=none,format=raw,id=d" + id + ",file=" + image + ",readonly=on",
                                 "-device", "pxb,id=" + id + ",bus_nr=" + nr, "-device",
                                 "virtio-blk-pci,drive=d" + id + ",bus=" + id + ",addr=3,bootindex=" +
                                     std::to_string(index++)});
    }
    ASSERT_TRUE(start(args)) << errors_;
    std::vector<uint8_t> order = fw_cfg_file("bootorder");
    std::string text(order.begin(), order.end());
    EXPECT_EQ(text, std::string("/pci@i0cf8,3/pci-bridge@0/scsi@3/disk@0,0\n"
                                "/pci@i0cf8,1/pci-bridge@0/scsi@3/disk@0,0\n"
                                "/pci@i0cf8,2/pci-bridge@0/scsi@3/disk@0,0",
                                order.size()));
}

struct RefusalCase {
    const char *name;
    const std::vector<std::string> *machine;
    std::vector<std::string> devices;
    const char *message;
};

TEST_F(PxbEngine, Refusals)
{
    const RefusalCase cases[] = {
        {"same bus number", &kI440fx, {"pxb,id=a,bus_nr=0x20", "pxb,id=b,bus_nr=0x20"}, "Bus 32 is already in use"},
        {"pxb-pcie on i440FX", &kI440fx, {"pxb-pcie,bus_nr=0x20"}, "pxb-pcie devices cannot reside on a PCI bus"},
        {"pxb on Q35", &kQ35, {"pxb,bus_nr=0x20"}, "pxb devices cannot reside on a PCIe bus"},
        {"behind a bridge", &kI440fx, {"pci-bridge,id=br,chassis_nr=1", "pxb,bus=br,bus_nr=0x20"},
         "PXB devices can be attached only to root bus"},
        {"NUMA node without nodes", &kI440fx, {"pxb,bus_nr=0x20,numa_node=0"}, "Illegal numa node 0"},
        {"endpoint on the pxb-pcie bus", &kQ35, {"pxb-pcie,id=x,bus_nr=0x20", "pci-testdev,bus=x"},
         "PCI: Only PCI/PCIe bridges can be plugged into"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        start(with(*c.machine, c.devices));
        std::string out = wait_engine_exit();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(PxbEngine, NumaNodeOfTheMachine)
{
    auto args = [](const std::string &pxb) {
        std::vector<std::string> a = with(kI440fx, {pxb});
        a.insert(a.end(), {"-m", "256", "-object", "memory-backend-ram,id=m0,size=128M", "-object",
                           "memory-backend-ram,id=m1,size=128M", "-numa", "node,memdev=m0", "-numa",
                           "node,memdev=m1"});
        return a;
    };
    ASSERT_TRUE(start(args("pxb,bus_nr=0x20,numa_node=1"))) << errors_;
    EXPECT_EQ(cfg_read(0x20, 0, 0x00), 0x00011b36u);
    stop_engine();
    // Node 2 of two nodes does not exist; 128 is no node and always taken.
    errors_.clear();
    start(args("pxb,bus_nr=0x20,numa_node=2"));
    EXPECT_NE(wait_engine_exit().find("Illegal numa node 2"), std::string::npos) << errors_;
    errors_.clear();
    ASSERT_TRUE(start(args("pxb,bus_nr=0x20,numa_node=128"))) << errors_;
}

TEST_F(PxbEngine, DsdtDescribesEachExpanderBus)
{
    if (!have_iasl()) {
        GTEST_SKIP() << "iasl is not installed (package acpica-tools)";
    }
    auto device = dsl_device;
    // The _CRS template that ends the bus range at LAST.
    auto crs_up_to = [](const std::string &dsl, const std::string &last) {
        for (size_t at = dsl.find("Name (_CRS"); at != std::string::npos; at = dsl.find("Name (_CRS", at + 1)) {
            size_t end = dsl.find("})", at);
            if (dsl.find(last + ",             // Range Maximum", at) < end) {
                return dsl.substr(at, end - at);
            }
        }
        return std::string();
    };

    ASSERT_TRUE(start(with(kI440fx, {"pxb,id=pxb1,bus_nr=0x20,addr=4", "pci-testdev,bus=pxb1,addr=3"})))
        << errors_;
    // Firmware's part: the internal bridge gets buses 0x21, I/O 0xC000-0xCFFF
    // and memory 0xFE000000-0xFE0FFFFF.
    cfg_write(0x20, 0, 0x18, 0x00212120);
    cfg_write(0x20, 0, 0x1c, 0x0000c0c0);
    cfg_write(0x20, 0, 0x20, 0xfe00fe00);
    cfg_write(0x20, 0, 0x04, 0x3);
    std::string dsl = dsdt_text();
    ASSERT_FALSE(dsl.empty());
    std::string pc20 = device(dsl, "PC20");
    ASSERT_FALSE(pc20.empty()) << dsl;
    for (const char *want : {"Name (_UID, 0x20)", "Name (_BBN, 0x20)", "Name (_HID, EisaId (\"PNP0A03\")",
                             "Method (_PRT", "LNKD", "0x0000C000,         // Range Minimum",
                             "0x0000CFFF,         // Range Maximum", "0xFE000000,         // Range Minimum",
                             "0xFE0FFFFF,         // Range Maximum", "0x0020,             // Range Minimum",
                             "0x0021,             // Range Maximum"}) {
        EXPECT_NE(pc20.find(want), std::string::npos) << want << " in\n" << pc20;
    }
    EXPECT_EQ(pc20.find("_PXM"), std::string::npos);
    EXPECT_EQ(pc20.find("_OSC"), std::string::npos);
    // The main host bridge keeps buses 0 to 0x1F and what the expander left
    // of its windows.
    std::string pci0 = crs_up_to(dsl, "0x001F");
    ASSERT_FALSE(pci0.empty()) << "no _CRS with buses up to 0x1F in\n" << dsl;
    for (const char *want : {"0x0D00,             // Range Minimum", "0xBFFF,             // Range Maximum",
                             "0xD000,             // Range Minimum", "0xFFFF,             // Range Maximum",
                             "0xFDFFFFFF,         // Range Maximum", "0xFE100000,         // Range Minimum"}) {
        EXPECT_NE(pci0.find(want), std::string::npos) << want << " in\n" << pci0;
    }
    EXPECT_EQ(pci0.find("0xFE000000,         // Range Minimum"), std::string::npos) << pci0;
    stop_engine();

    // Q35: a PCI Express expander on NUMA node 1 with a root port, and an
    // empty one at a lower bus number.
    std::vector<std::string> q35 = with(kQ35, {"pxb-pcie,id=pxb2,bus_nr=0x30,numa_node=1,addr=5",
                                               "pcie-root-port,bus=pxb2,chassis=9,slot=0,addr=0",
                                               "pxb-pcie,bus_nr=0x28"});
    q35.insert(q35.end(), {"-m", "256", "-object", "memory-backend-ram,id=m0,size=128M", "-object",
                           "memory-backend-ram,id=m1,size=128M", "-numa", "node,memdev=m0", "-numa",
                           "node,memdev=m1"});
    ASSERT_TRUE(start(q35)) << errors_;
    cfg_write(0x30, 0, 0x18, 0x00333130);  // buses 0x31 to 0x33 behind the port
    dsl = dsdt_text();
    ASSERT_FALSE(dsl.empty());
    std::string pc30 = device(dsl, "PC30");
    for (const char *want : {"Name (_BBN, 0x30)", "Name (_HID, EisaId (\"PNP0A08\")",
                             "Name (_CID, EisaId (\"PNP0A03\")", "Method (_OSC, 4", "Name (_PXM, One)",
                             "0x0030,             // Range Minimum", "0x0033,             // Range Maximum"}) {
        EXPECT_NE(pc30.find(want), std::string::npos) << want << " in\n" << pc30;
    }
    // Its routing table names the links the ICH9 routes its pins to (its
    // slot 5 starts at F, less 5: slot 0 pin A of its bus reaches LNKE).
    for (const char *table : {"Name (PRTP", "Name (PRTA"}) {
        std::vector<std::string> links;
        for (size_t at = pc30.find(table); at != std::string::npos && links.size() < 5;) {
            at = pc30.find(table[9] == 'P' ? "LNK" : "GSI", at + 1);
            if (at != std::string::npos) {
                links.push_back(pc30.substr(at, 4));
            }
        }
        std::string p = table[9] == 'P' ? "LNK" : "GSI";
        EXPECT_EQ(links, (std::vector<std::string>{p + "E", p + "F", p + "G", p + "H", p + "F"})) << pc30;
    }
    std::string pc28 = device(dsl, "PC28");
    EXPECT_NE(pc28.find("0x0028,             // Range Maximum"), std::string::npos) << pc28;
    // The lowest expander bus ends the main root bus's range.
    EXPECT_FALSE(crs_up_to(dsl, "0x0027").empty()) << dsl;
}

}  // namespace
