// The test guest's floppy check on the i440FX board: Linux's floppy driver
// sees a 1.44M drive, mounts a FAT image made with mkfs.fat and mcopy,
// reads a file and writes one that mtype reads on the host.

#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    pclose(p);
    return out;
}

TEST(FdcGuest, LinuxMountsReadsAndWritesAFatDiskette)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    // mkfs.fat is in /usr/sbin, which an ordinary user's PATH leaves out.
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    setenv("PATH", path.c_str(), 1);
    if (system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && "
               "command -v mtype >/dev/null") != 0) {
        GTEST_SKIP() << "dosfstools or mtools is not installed";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("fdc-guest");
    std::string dir = tmp.path;
    std::string img = dir + "/fd.img";
    std::string content(3000, 'f');
    content += "end of the floppy file\n";
    ASSERT_TRUE(g_file_set_contents((dir + "/in.txt").c_str(), content.data(),
                                    (gssize)content.size(), nullptr));
    ASSERT_EQ(system(("mkfs.fat -C '" + img + "' 1440 >/dev/null && mcopy -i '" + img + "' '" +
                      dir + "/in.txt' ::IN.TXT")
                         .c_str()),
              0);
    g_autofree char *md5 =
        g_compute_checksum_for_string(G_CHECKSUM_MD5, content.data(), (gssize)content.size());

    GuestKitBoot boot;
    boot.machine = "pc-i440fx-11.1";
    boot.engine_args = {"-drive", "file=" + img + ",format=raw,if=none,id=fd0", "-device",
                        "floppy,drive=fd0,unit=0"};
    boot.append = "orvik.check=floppy orvik.seed=9";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    EXPECT_EQ(f.fact("fd0-kind"), "1.44M");
    EXPECT_EQ(f.fact("fd-in-md5"), md5);
    EXPECT_EQ(run("mtype -i '" + img + "' ::OUT.TXT"), "orvik-floppy-9\n");
}

}  // namespace
