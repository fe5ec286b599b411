// Debian's OVMF on the Q35 board under the translator, from the flash pair
// as the default preset gives it (code read-only, a copy of the variable
// template writable): the firmware finds a writable flash chip, reaches its
// boot attempt and leaves its variables in the image; a second boot starts
// from them (the monotonic counter's high word goes on from the first
// boot's), and the code image keeps every byte.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

const char kCode[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const char kVars[] = "/usr/share/OVMF/OVMF_VARS_4M.fd";

std::string utf16(const std::string &ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

uint32_t le32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 |
           (uint32_t)(uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

// The data of the live variable NAME in an authenticated variable store
// (firmware volume header 0x48 bytes, store header 0x1c, then records:
// start 0x55AA, state, attributes, counter, time, key index, name and data
// sizes, vendor GUID, name, data, each record 4-byte aligned); empty when
// there is none. A live record has the state 0x3f.
std::string live_variable(const std::string &store, const std::string &name)
{
    std::string found;
    const std::string wanted = utf16(name) + std::string(2, '\0');
    size_t at = 0x48 + 0x1c;
    while (at + 60 <= store.size() && (uint8_t)store[at] == 0xaa && (uint8_t)store[at + 1] == 0x55) {
        uint32_t name_size = le32(store, at + 36), data_size = le32(store, at + 40);
        if (name_size > store.size() || data_size > store.size() ||
            at + 60 + name_size + data_size > store.size()) {
            break;
        }
        if ((uint8_t)store[at + 2] == 0x3f && store.compare(at + 60, name_size, wanted) == 0) {
            found = store.substr(at + 60 + name_size, data_size);
        }
        at = (at + 60 + name_size + data_size + 3) & ~(size_t)3;
    }
    return found;
}

std::string read_all(const std::string &path)
{
    std::string s;
    EXPECT_TRUE(guest_kit_read_file(path, &s)) << path;
    return s;
}

// Boots the firmware until its boot manager starts a boot option.
void boot_to_attempt(const std::string &dir, const std::string &code, const std::string &vars,
                     const std::string &serial)
{
    GuestSerialFollower follow(dir, serial);
    EngineProcess engine({"-machine", "pc-q35-11.1", "-accel", "tcg", "-m", "256", "-nodefaults",
                          "-display", "none", "-drive",
                          "if=pflash,format=raw,readonly=on,file=" + code, "-drive",
                          "if=pflash,format=raw,file=" + vars, "-serial", "file:" + serial,
                          "-ymp", "stdio"},
                         dir);
    engine.negotiate();
    ASSERT_TRUE(follow.wait(engine, "BdsDxe: starting Boot")) << follow.text();
    EXPECT_EQ(engine.quit(), 0);
}

TEST(PflashOvmf, Q35BootsAndKeepsItsVariables)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    std::string code_template = read_all(kCode), vars_template = read_all(kVars);
    if (code_template.empty() || vars_template.empty()) {
        GTEST_SKIP() << "Debian's ovmf package is not installed";
    }
    EngineTestDir tmp("pflash-ovmf");
    std::string dir = tmp.path;
    std::string code = dir + "/code.fd", vars = dir + "/vars.fd";
    ASSERT_TRUE(g_file_set_contents(code.c_str(), code_template.data(), (gssize)code_template.size(), nullptr));
    ASSERT_EQ(chmod(code.c_str(), 0444), 0);
    ASSERT_TRUE(g_file_set_contents(vars.c_str(), vars_template.data(), (gssize)vars_template.size(), nullptr));
    ASSERT_TRUE(live_variable(vars_template, "BootOrder").empty());

    boot_to_attempt(dir, code, vars, dir + "/serial1.txt");
    std::string first = read_all(vars);
    EXPECT_NE(first.find(utf16("BootOrder")), std::string::npos);
    EXPECT_FALSE(live_variable(first, "BootOrder").empty());
    std::string mtc = live_variable(first, "MTC");
    ASSERT_EQ(mtc.size(), 4u);
    EXPECT_TRUE(read_all(code) == code_template) << "the code image changed";

    boot_to_attempt(dir, code, vars, dir + "/serial2.txt");
    std::string second = read_all(vars);
    EXPECT_FALSE(live_variable(second, "BootOrder").empty());
    std::string mtc2 = live_variable(second, "MTC");
    ASSERT_EQ(mtc2.size(), 4u);
    EXPECT_EQ(le32(mtc2, 0), le32(mtc, 0) + 1) << "the second boot did not start from the first's variables";
    EXPECT_TRUE(read_all(code) == code_template) << "the code image changed";

}

}  // namespace
