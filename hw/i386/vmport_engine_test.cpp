// The backdoor port 0x5658 as guest tools use it: a BIOS image (nasm,
// guests/vmport.asm) makes a table of backdoor calls under the translator
// and writes the registers each leaves to the debug console; the test
// protocol's accelerator gets all ones from the port.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hw/input/input_engine_util.h"
#include "system/engine_test_util.h"

namespace {

constexpr uint32_t kMagic = 0x564d5868;

struct Regs {
    uint32_t eax, ebx, ecx, edx;
    bool operator==(const Regs &o) const { return eax == o.eax && ebx == o.ebx && ecx == o.ecx && edx == o.edx; }
};

std::ostream &operator<<(std::ostream &os, const Regs &r)
{
    return os << std::hex << "eax " << r.eax << " ebx " << r.ebx << " ecx " << r.ecx << " edx " << r.edx;
}

// Runs the image with EXTRA options; the registers after each call.
std::vector<Regs> run_calls(const std::vector<std::string> &extra)
{
    EngineTestDir tmp("orvik-vmport");
    std::string dir = tmp.path, log = dir + "/debugcon.bin";
    std::vector<std::string> args = {"-machine", "pc,acpi=off", "-accel", "tcg", "-m", "32",
                                     "-uuid", "00112233-4455-6677-8899-aabbccddeeff",
                                     "-bios", std::string(HW_I386_GUEST_DIR) + "/vmport.bin",
                                     "-display", "none", "-nodefaults",
                                     "-chardev", "file,id=d,path=" + log,
                                     "-device", "isa-debugcon,iobase=0x402,chardev=d",
                                     "-device", "isa-debug-exit"};
    args.insert(args.end(), extra.begin(), extra.end());
    int status = -1;
    std::string err;
    engine_run_batch(args, "", &status, &err);
    EXPECT_EQ(status, 1) << err;  // the image's write of 0 to the exit port
    std::ifstream f(log, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string bytes = ss.str();
    std::vector<Regs> regs(bytes.size() / 16);
    memcpy(regs.data(), bytes.data(), regs.size() * 16);
    return regs;
}

TEST(VmportEngine, BackdoorCallsAnswerInTheCallersRegisters)
{
    const uint32_t B = 0x11111111, D = 0x5658, ALL = 0xffffffff;
    struct Run {
        const char *name;
        std::vector<std::string> extra;
        std::vector<Regs> want;
    } const runs[] = {
        {"defaults",
         {},
         {
             {ALL, B, 10, D},                          // wrong magic
             {6, kMagic, 2, D},                        // version, VMX type in ECX
             {6, kMagic, 2, D},                        // command from ECX bits 7..0
             {32u << 20, 0x1177, 20, D},               // RAM size
             {0x33221100, 0x77665544, 0xbbaa9988, 0xffeeddcc},  // UUID
             {0, B, 68, D},                            // no x2APIC
             {kMagic, ALL, 45, D},                     // frequencies unknown
             {ALL, B, 64, D},                          // no handler
             {ALL, B, 0xff, D},                        // above the table
             {kMagic, B, 39, D},                       // the mouse refuses that many words
             {6, kMagic, 2, D},                        // a write
         }},
        {"older compatibility",
         {"-global", "vmport.x-signal-unsupported-cmd=off", "-global", "vmport.x-report-vmx-type=off",
          "-global", "vmport.x-cmds-v2=off", "-global", "vmport.vmware-vmx-version=7"},
         {
             {0, B, 10, D},
             {7, kMagic, 10, D},
             {7, kMagic, 0xff0a, D},
             {32u << 20, 0x1177, 20, D},
             {kMagic, B, 19, D},  // the version-2 commands are not there
             {kMagic, B, 68, D},
             {kMagic, B, 45, D},
             {kMagic, B, 64, D},
             {kMagic, B, 0xff, D},
             {kMagic, B, 39, D},
             {7, kMagic, 10, D},
         }},
    };
    for (const Run &r : runs) {
        SCOPED_TRACE(r.name);
        std::vector<Regs> got = run_calls(r.extra);
        ASSERT_EQ(got.size(), r.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i], r.want[i]) << "call " << i;
        }
    }
}

TEST(VmportEngine, TestProtocolReadsAllOnes)
{
    InputEngine e({"-machine", "pc,acpi=off,smbus=off", "-vga", "none", "-nodefaults"});
    ASSERT_TRUE(e.connected());
    EXPECT_EQ(e.in("l", 0x5658), 0xffffffffu);
    e.out("l", 0x5658, kMagic);
    EXPECT_EQ(e.in("l", 0x5658), 0xffffffffu);
}

}  // namespace
