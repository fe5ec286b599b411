// A VT-d guest with translation on is saved in the middle of its disk
// rounds and restored in a fresh engine: its disk still reads back what it
// wrote and no DMA remapping fault is logged. A default AMD-Vi unit (no
// "pci-id") refuses the save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(IommuMigrateGuest, VtdGuestKeepsItsDiskAcrossSaveAndRestore)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no Q35 board in this build";
    GUEST_KIT_OR_SKIP(kit);
    char tmpl[] = "/tmp/iommu-migrate-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl, state = dir + "/state", img = dir + "/disk.raw";
    std::filesystem::resize_file((std::ofstream(img), img), 16 << 20);
    GuestKitBoot boot{machine,
                      {"-m", "256", "-device", "intel-iommu,intremap=on", "-drive",
                       "file=" + img + ",if=none,id=d0,format=raw", "-device", "ide-hd,drive=d0,bus=ide.0"},
                      "intel_iommu=on orvik.check=storage-loop,iommu orvik.rounds=30",
                      ""};
    std::string source_text;
    {
        std::string serial = dir + "/serial-source.txt";
        GuestSerialFollower follow(dir, serial);
        EngineProcess source(guest_kit_engine_args(kit, boot, serial), dir);
        source.negotiate();
        ASSERT_TRUE(follow.wait(source, "ORVIK-LOOP 2")) << follow.text();
        std::string status = engine_migrate(source, "file:" + state);
        ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
        EXPECT_EQ(source.quit(), 0);
        guest_kit_read_file(serial, &source_text);
    }
    std::string serial = dir + "/serial-restored.txt";
    GuestSerialFollower follow(dir, serial);
    std::vector<std::string> args = guest_kit_engine_args(kit, boot, serial);
    args.push_back("-incoming");
    args.push_back("file:" + state);
    EngineProcess restored(args, dir);
    restored.negotiate();
    ASSERT_TRUE(follow.wait(restored, "ORVIK-KIT-DONE")) << follow.text();
    std::string text = follow.text();
    EXPECT_EQ(text.find("ORVIK-KIT-READY"), std::string::npos) << "restored, not rebooted";
    EXPECT_NE(text.find("ORVIK-LOOP"), std::string::npos) << "rounds ran after the restore: " << text;
    text = source_text + text;
    EXPECT_NE(text.find("ORVIK-FACT loop-bad-sda=0"), std::string::npos) << text;
    EXPECT_NE(text.find("ORVIK-FACT dmar-faults=0"), std::string::npos) << text;
    EXPECT_EQ(text.find("ORVIK-KIT-ERROR"), std::string::npos) << text;
    EXPECT_EQ(restored.quit(), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(IommuMigrateGuest, DefaultAmdViBlocksMigration)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no Q35 board in this build";
    char tmpl[] = "/tmp/iommu-migrate-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    EngineProcess engine({"-machine", machine, "-S", "-accel", "tcg", "-display", "none", "-nodefaults",
                          "-device", "amd-iommu", "-ymp", "stdio"},
                         dir);
    engine.negotiate();
    std::string reply =
        engine.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + dir + "/state\"}}");
    if (reply.find("error") == std::string::npos) {
        std::string status;
        do {
            status = engine.request(R"({"execute": "query-migrate"})");
        } while (!status.empty() && status.find("\"completed\"") == std::string::npos &&
                 status.find("\"failed\"") == std::string::npos);
        reply = status;
    }
    EXPECT_EQ(reply.find("\"completed\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("amd-iommu"), std::string::npos) << reply;
    EXPECT_EQ(engine.quit(), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
