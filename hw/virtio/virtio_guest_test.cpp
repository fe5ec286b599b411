// One boot of the test guest on the i440FX board with a modern, a legacy
// and a packed virtio-blk-pci, a virtconsole and virtio-rng-pci: the guest
// writes, reads back and discards on each disk, which the host then finds
// in the images; its console line reaches the chardev; /dev/hwrng gives
// bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

constexpr size_t kImageSize = 8 << 20;

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(VirtioGuest, DisksConsoleAndEntropyOnI440fx)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) GTEST_SKIP() << "no PC board in this build";
    GUEST_KIT_OR_SKIP(kit);
    char tmpl[] = "/tmp/virtio-guest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    const char *names[] = {"modern", "legacy", "packed"};
    const char *extra[] = {"", ",disable-modern=on", ",packed=on"};
    std::vector<std::string> args = {"-m", "256"};
    for (int i = 0; i < 3; i++) {
        std::string img = dir + "/" + names[i] + ".raw";
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kImageSize), 0);
        // Data where the guest will discard, so the hole is its doing.
        std::string fillb(1 << 20, 'X');
        ASSERT_EQ(pwrite(fd, fillb.data(), fillb.size(), 2 << 20), (ssize_t)fillb.size());
        close(fd);
        args.push_back("-drive");
        args.push_back("file=" + img + ",if=none,id=d" + std::to_string(i) + ",format=raw,discard=unmap");
        args.push_back("-device");
        args.push_back("virtio-blk-pci,drive=d" + std::to_string(i) + ",serial=" + names[i] +
                       ",addr=" + std::to_string(4 + i) + extra[i]);
    }
    std::string console = dir + "/hvc0.txt";
    for (const std::string &a :
         {std::string("-chardev"), "file,id=con,path=" + console, std::string("-device"),
          std::string("virtio-serial-pci,addr=8"), std::string("-device"),
          std::string("virtconsole,chardev=con"), std::string("-device"),
          std::string("virtio-rng-pci,addr=9")}) {
        args.push_back(a);
    }
    GuestFacts f = guest_kit_boot(kit, {machine, args, "orvik.check=virtio", "ORVIK-KIT-DONE"});
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    for (const char *d : {"vda", "vdb", "vdc"}) {
        std::string dev = d;
        SCOPED_TRACE(dev);
        std::string serial = f.fact(dev + "-serial");
        EXPECT_FALSE(serial.empty()) << f.tail();
        EXPECT_EQ(f.fact(dev + "-size"), std::to_string(kImageSize / 512));
        EXPECT_EQ(f.fact(dev + "-readback"), "ok") << f.tail();
        EXPECT_EQ(f.fact(dev + "-discard"), "ok") << f.tail();
        // The host finds the pattern at 1 MiB and a hole where the guest discarded.
        std::string img = dir + "/" + serial + ".raw";
        std::string data = read_all(img);
        ASSERT_EQ(data.size(), kImageSize);
        std::string want = "ORVIK-DATA-" + serial + "\n";
        EXPECT_EQ(data.substr(1 << 20, want.size()), want);
        EXPECT_EQ(data.substr(2 << 20, 1 << 20), std::string(1 << 20, '\0'));
        int fd = open(img.c_str(), O_RDONLY);
        off_t hole = lseek(fd, 2 << 20, SEEK_HOLE);
        close(fd);
        EXPECT_EQ(hole, (off_t)(2 << 20)) << "the discarded range is still allocated";
    }
    EXPECT_EQ(f.fact("hvc0"), "written");
    EXPECT_NE(read_all(console).find("ORVIK-HVC0-HELLO"), std::string::npos);
    EXPECT_EQ(f.fact("hwrng-current"), "virtio_rng.0");
    EXPECT_EQ(f.fact("hwrng-bytes"), "16");
    EXPECT_EQ(f.engine_status, 0) << f.tail();
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
