// The built tables as an operating system reads them: installed the way
// firmware installs them (table address and checksums filled in) into a
// dump file, decoded by Debian's dmidecode.
#include "hw/smbios/smbios_test_util.h"

#include <stdio.h>
#include <unistd.h>

namespace {

uint8_t sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    while (n--) {
        s = (uint8_t)(s + *p++);
    }
    return s;
}

// A dump file: the entry point at offset 0 pointing at the table at 32.
std::vector<uint8_t> install_as_firmware(std::vector<uint8_t> ep, const std::vector<uint8_t> &table)
{
    const uint32_t table_at = 32;
    if (ep.size() == SMBIOS_21_EP_LEN) {
        memcpy(&ep[24], &table_at, 4);
        ep[21] = (uint8_t)-sum(&ep[16], 15);
        ep[4] = (uint8_t)-sum(ep.data(), ep.size());
    } else {
        uint64_t addr = table_at;
        memcpy(&ep[16], &addr, 8);
        ep[5] = (uint8_t)-sum(ep.data(), ep.size());
    }
    std::vector<uint8_t> file = ep;
    file.resize(table_at, 0);
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

std::string dmidecode(const std::vector<uint8_t> &dump)
{
    char path[] = "/tmp/smbios-dump-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, dump.data(), dump.size()), (ssize_t)dump.size());
    close(fd);
    std::string cmd = std::string("/usr/sbin/dmidecode --from-dump ") + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
    unlink(path);
    return out;
}

using SmbiosDecode = SmbiosFixture;

TEST_F(SmbiosDecode, DmidecodeReadsBothEntryPointFormats)
{
    EXPECT_EQ(add("type=0,vendor=YAVO,version=1.0,release=1.2"), "");
    EXPECT_EQ(add("type=11,value=oem-one"), "");
    EXPECT_EQ(add("type=41,designation=Onboard NIC,kind=ethernet"), "");
    struct Case {
        int kind;
        const char *header;
    } cases[] = {
        {SMBIOS_EP_32, "SMBIOS 2.8 present."},
        {SMBIOS_EP_64, "SMBIOS 3.0.0 present."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        ASSERT_TRUE(build(c.kind));
        std::string out = dmidecode(install_as_firmware(anchor, tables));
        EXPECT_NE(out.find(c.header), std::string::npos) << out;
        EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
        EXPECT_EQ(out.find("Wrong"), std::string::npos) << out;
        const char *want[] = {
            "System Information\n\tManufacturer: YAVO\n\tProduct Name: Standard PC (Q35 + ICH9, 2009)\n",
            "BIOS Information\n\tVendor: YAVO\n\tVersion: 1.0\n",
            "BIOS Revision: 1.2",
            "Chassis Information\n\tManufacturer: YAVO\n",
            "Socket Designation: CPU 0",
            "Size: 3 GB",
            "Locator: DIMM 0",
            "String 1: oem-one",
            "Reference Designation: Onboard NIC\n\tType: Ethernet\n\tStatus: Enabled",
            "End Of Table",
        };
        for (const char *w : want) {
            EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
        }
    }
}

}  // namespace
