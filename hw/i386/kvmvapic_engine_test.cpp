// TPR patching as a 32-bit kernel meets it: a BIOS image (nasm,
// guests/kvmvapic.asm) loads the device's option ROM from fw_cfg, runs its
// init hook, and runs a table of TPR instructions in kernel space twice
// under the translator: once through the APIC page (which the device
// patches) and once through the ROM's handlers. What it sees goes to the
// debug console.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

struct GuestRun {
    int status = -1;
    std::string out, err;
};

GuestRun run_guest(const std::vector<std::string> &extra)
{
    EngineTestDir tmp("orvik-kvmvapic");
    std::string dir = tmp.path, log = dir + "/debugcon.bin";
    std::vector<std::string> args = {"-machine", "pc,acpi=off", "-accel", "tcg", "-m", "32",
                                     "-bios", std::string(HW_I386_GUEST_DIR) + "/kvmvapic.bin",
                                     "-display", "none", "-nodefaults",
                                     "-chardev", "file,id=d,path=" + log,
                                     "-device", "isa-debugcon,iobase=0x402,chardev=d",
                                     "-device", "isa-debug-exit"};
    args.insert(args.end(), extra.begin(), extra.end());
    GuestRun r;
    engine_run_batch(args, "", &r.status, &r.err);
    std::ifstream f(log, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    r.out = ss.str();
    return r;
}

uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

constexpr uint32_t kRomVirt = 0x80090000;  // the image's ROM copy in the kernel's mapping

TEST(KvmvapicEngine, RomHookAndPatchedTprInstructions)
{
    GuestRun r = run_guest({});
    ASSERT_EQ(r.status, 1) << r.err;  // the image's write of 0 to the exit port
    ASSERT_EQ(r.out.size(), 3u + 6 * 22 + 1 + 4) << r.err;
    // The init hook reached the device, which turned the ROM's hypercall
    // into an out to port 0x7E.
    EXPECT_EQ(r.out.substr(0, 3), std::string("\x90\xE7\x7E", 3));

    struct Site {
        const char *what;
        std::string patched;  // the bytes before the call
        uint32_t first, second;
    } const sites[] = {
        {"mov dword [tpr], imm32 becomes push imm32; call set_tpr", std::string("\x68\x20\x00\x00\x00", 5), 0x20, 0x20},
        {"mov eax, [tpr] becomes call get_tpr[eax]", "", 0x20, 0x20},
        {"mov [tpr], ebx becomes push ebx; call set_tpr", "\x53", 0x40, 0x50},
        {"mov ecx, [tpr] becomes nop; call get_tpr[ecx]", "\x90", 0x60, 0x60},
        {"push dword [tpr] becomes push eax; call get_tpr_stack", "\x50", 0x60, 0x60},
        {"mov [tpr], eax becomes call set_tpr_eax", "", 0x70, 0x80},
    };
    size_t at = 3;
    for (const Site &s : sites) {
        SCOPED_TRACE(s.what);
        uint32_t ip = le32(r.out, at);
        std::string code = r.out.substr(at + 4, 10);
        EXPECT_EQ(code.substr(0, s.patched.size()), s.patched);
        size_t call = s.patched.size();
        ASSERT_EQ((uint8_t)code[call], 0xE8);
        uint32_t disp = le32(code, call + 1);
        uint32_t target = ip + (uint32_t)call + 5 + disp;
        EXPECT_GE(target, kRomVirt);
        EXPECT_LT(target, kRomVirt + 0x4000);
        // Through the APIC page, then through the ROM (stores are read back
        // through the APIC page, which takes the TPR from the VAPIC slot).
        EXPECT_EQ(le32(r.out, at + 14), s.first);
        EXPECT_EQ(le32(r.out, at + 18), s.second);
        at += 22;
    }
    // A TPR access below 0x80000000 is left alone.
    EXPECT_EQ((uint8_t)r.out[at], 0xA1);
    EXPECT_EQ(le32(r.out, at + 1), 0xFFE00080u);
}

TEST(KvmvapicEngine, NoRomWithoutVapic)
{
    GuestRun r = run_guest({"-global", "apic.vapic=off"});
    EXPECT_EQ(r.status, 3) << r.err;  // the image did not find the ROM
    EXPECT_EQ(r.out, "");
}

}  // namespace
