// The UEFI variable service of uefi-vars-x64 on q35 under the test
// protocol: registers, the MM variable protocol, and the JSON store across
// engine restarts.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "hw/uefi/uefi_vars_test_util.h"

using namespace uefi_test;

namespace {

// Drives a running engine through the device's registers and through messages placed in guest RAM,
// and checks both the 16-bit device status and the EFI status inside the reply. Each test boots an
// engine with the options it needs, builds requests with the shared helpers and compares reply
// fields at fixed offsets. Steps within a test build on the variables, locks and phase changes
// left by earlier steps, so their order matters. The store tests also write or inspect the JSON
// file while the engine runs, between two boots or before a boot.
class UefiVarsYtest : public UefiVarsFixture {};

TEST_F(UefiVarsYtest, Registers)
{
    ASSERT_TRUE(boot()) << errors_;
    EXPECT_EQ(rd("readw", BASE), 0x0EF1u);
    EXPECT_EQ(rd("readl", BASE + 0x1C), 0u);  // flags: DMA
    EXPECT_EQ(rd("readl", BASE + 0x14), 0xFFFFFFFFu);  // no register
    // A size above the limit is clamped, not refused: 0x20000 is 131072 and reads back as 65536.
    wr("writel", BASE + 4, 0x20000);
    EXPECT_EQ(rd("readl", BASE + 4), 65536u);

    // Unknown command; a request without buffer.
    wr("writew", BASE + 2, 9);
    EXPECT_EQ(rd("readw", BASE + 2), 0x11u);
    wr("writew", BASE + 2, 1);  // reset: buffer gone
    EXPECT_EQ(rd("readl", BASE + 4), 0u);
    // With the size back at 0 the DMA command has no buffer to work on, which gives 0x12 where an
    // unknown command gave 0x11.
    wr("writew", BASE + 2, 2);
    EXPECT_EQ(rd("readw", BASE + 2), 0x12u);

    // A header GUID outside the table: 0x11, buffer written back unchanged.
    Bytes unknown = mm(VENDOR, {1, 2, 3, 4}), reply;
    EXPECT_EQ(request(unknown, &reply), 0x11);
    EXPECT_EQ(reply, unknown);
    // A message length that overflows 24 + length, and one past the buffer.
    Bytes over = guid(VARS_PROTO);
    // The length is 2^64 - 9, so adding the 24 header bytes wraps round to 15. A check on the
    // wrapped sum alone would take the message as fitting.
    put(over, ~0ull - 8, 8);
    EXPECT_EQ(request(over), 0x12);
    Bytes past = guid(VARS_PROTO);
    // The length is 4096 - 23 = 4073, and with the 24 header bytes the message would end at 4097,
    // one byte past the buffer.
    put(past, BUF_SIZE - 23, 8);
    EXPECT_EQ(request(past), 0x12);
    // A message shorter than function and status.
    EXPECT_EQ(request(mm(VARS_PROTO, Bytes(15))), 0x12);
}

TEST_F(UefiVarsYtest, PioTransfer)
{
    ASSERT_TRUE(boot(",use-pio=on")) << errors_;
    EXPECT_EQ(rd("readl", BASE + 0x1C), 1u);
    wr("writel", BASE + 4, 64);
    // CRC-32C over the bytes transferred so far.
    const char *text = "12345678";
    // Two characters go out per 16-bit write, the first in the low byte: "12" is sent as 0x3231.
    for (int i = 0; i < 8; i += 2) wr("writew", BASE + 0x10, (uint8_t)text[i] | (uint8_t)text[i + 1] << 8);
    EXPECT_EQ(rd("readl", BASE + 0x18), 0x6087809Au);
    wr("writew", BASE + 2, 4);
    EXPECT_EQ(rd("readl", BASE + 0x18), 0u);  // nothing transferred: the CRC of no bytes

    // Reading back: a 4-byte read with 2 bytes left returns 0 and stays.
    wr("writew", BASE + 2, 4);
    // The buffer is 64 bytes, so 31 reads of 2 bytes consume 62 and leave exactly 2.
    for (int i = 0; i < 31; i++) rd("readw", BASE + 0x10);
    EXPECT_EQ(rd("readl", BASE + 0x10), 0u);
    EXPECT_EQ(rd("readw", BASE + 0x10), 0u);  // the last two bytes, still there

    // A whole request through the PIO buffer: query-variable-info.
    wr("writel", BASE + 4, BUF_SIZE);
    wr("writew", BASE + 2, 4);
    // 24 header bytes, 16 for function and status and 28 of payload make 68, a multiple of 4, so
    // the 32-bit loops below cover the request exactly in 17 steps.
    Bytes q = mm(VARS_PROTO, fn_msg(4, 28));
    for (size_t i = 0; i < q.size(); i += 4) wr("writel", BASE + 0x10, get(q, i, 4));
    wr("writew", BASE + 2, 3);
    EXPECT_EQ(rd("readw", BASE + 2), 0u);
    // Going back to the start of the buffer is needed before reading, since the writes above left
    // the position behind the request.
    wr("writew", BASE + 2, 4);
    Bytes r;
    for (size_t i = 0; i < q.size(); i += 4) put(r, rd("readl", BASE + 0x10), 4);
    // Offsets count from the MM header here: the status is at 24 + 8 = 32 and the payload starts
    // at 24 + 16 = 40.
    EXPECT_EQ(get(r, 32, 8), SUCCESS);
    EXPECT_EQ(get(r, 40, 8), 262144u);
    EXPECT_EQ(get(r, 56, 8), 65536u);
}

TEST_F(UefiVarsYtest, VariableProtocol)
{
    ASSERT_TRUE(boot()) << errors_;
    const uint32_t NV_BS_RT = 0x07, BS = 0x02, NV_BS = 0x03;
    Bytes d;
    uint32_t attr = 0;

    // The rows run in order against one engine. The first two create Alpha and Beta, which later
    // rows and the checks after the loop rely on, so a new row must not change or delete them.
    struct Case {
        const char *name;
        Bytes msg;
        uint64_t status;
    } cases[] = {
        {"set a variable", access(3, VENDOR, ucs2("Alpha"), NV_BS_RT, 3, {1, 2, 3}), SUCCESS},
        {"set another", access(3, VENDOR, ucs2("Beta"), BS, 2, {9, 9}), SUCCESS},
        {"set with different attributes", access(3, VENDOR, ucs2("Alpha"), NV_BS, 1, {7}), INVALID_PARAMETER},
        {"authenticated write access", access(3, VENDOR, ucs2("Gamma"), 0x17, 1, {7}), UNSUPPORTED},
        {"attributes outside the mask", access(3, VENDOR, ucs2("Gamma"), 0x87, 1, {7}), UNSUPPORTED},
        {"no access bits", access(3, VENDOR, ucs2("Gamma"), 0x01, 1, {7}), ACCESS_DENIED},
        {"delete a missing variable", access(3, VENDOR, ucs2("Nobody"), NV_BS, 0), SUCCESS},
        {"name without NUL", access(3, VENDOR, Bytes{'A', 0}, NV_BS, 1, {1}), INVALID_PARAMETER},
        {"name with a surrogate", access(3, VENDOR, Bytes{0x00, 0xD8, 0, 0}, NV_BS, 1, {1}), INVALID_PARAMETER},
        {"odd name size", access(3, VENDOR, Bytes{'A', 0, 0}, NV_BS, 1, {1}), INVALID_PARAMETER},
        {"name past the message", access(3, VENDOR, Bytes{}, NV_BS, 0), INVALID_PARAMETER},
        {"message too short", fn_msg(3, 10), BAD_BUFFER_SIZE},
        {"data size above the store", access(3, VENDOR, ucs2("A"), NV_BS, 1ull << 40), OUT_OF_RESOURCES},
        {"get a missing variable", access(1, VENDOR, ucs2("Nobody"), 0, 16, {}, 16), NOT_FOUND},
        {"get with no room", access(1, VENDOR, ucs2("Alpha"), 0, 0), BUFFER_TOO_SMALL},
        {"get-statistics", fn_msg(7, 0), UNSUPPORTED},
        {"unknown function", fn_msg(99, 0), UNSUPPORTED},
        {"payload size", fn_msg(11, 8), SUCCESS},
        {"lock without name", name_msg(8, VENDOR, Bytes{}), INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vars(c.msg), c.status);
    }
    // A name size that says more than the message holds.
    Bytes lie = access(3, VENDOR, ucs2("A"), NV_BS, 1, {1});
    // Byte 40 is the low byte of the name size: 16 for function and status, 16 for the GUID, 8 for
    // the data size. The size grows from 4 to 240 while the whole message has 57 bytes.
    lie[16 + 24] = 0xF0;
    EXPECT_EQ(vars(lie), BAD_BUFFER_SIZE);

    // get: data, attributes, and the real size when the room is short.
    EXPECT_EQ(get_var(VENDOR, "Alpha", &d, 256, &attr), SUCCESS);
    EXPECT_EQ(d, (Bytes{1, 2, 3}));
    EXPECT_EQ(attr, NV_BS_RT);
    Bytes r;
    EXPECT_EQ(vars(access(1, VENDOR, ucs2("Alpha"), 0, 0), &r), BUFFER_TOO_SMALL);
    // The reply handed out by vars() has no MM header, so the data size is at 16 + 16 = 32.
    EXPECT_EQ(get(r, 32, 8), 3u);
    EXPECT_EQ(vars(fn_msg(11, 8), &r), SUCCESS);
    // The largest payload is the buffer less the 24-byte header and the 16 bytes of function and
    // status: 4096 - 40 = 4056.
    EXPECT_EQ(get(r, 16, 8), BUF_SIZE - 40);

    // Enumeration in order of last write; rewriting moves to the end.
    auto names = [&]() {
        std::vector<std::string> out;
        // An empty name, just the NUL, asks for the first variable.
        Bytes name = ucs2("");
        Bytes ns = guid(VENDOR);
        // The bound ends the walk even if the engine kept returning names without ever answering
        // NOT_FOUND.
        for (int guard = 0; guard < 64; guard++) {
            Bytes m;
            put(m, 2, 8);
            put(m, 0, 8);
            put(m, ns);
            // The size field gives the room for the returned name, not the length of the one sent,
            // so name_msg() does not fit here. The resize below zero-fills the rest of the 128
            // bytes.
            put(m, 128, 8);
            put(m, name);
            m.resize(40 + 128);
            Bytes rep;
            uint64_t st = vars(m, &rep);
            if (st == NOT_FOUND) break;
            EXPECT_EQ(st, SUCCESS);
            if (st != SUCCESS) break;
            // The GUID and name just returned become the starting point of the next request.
            ns = Bytes(rep.begin() + 16, rep.begin() + 32);
            uint64_t size = get(rep, 32, 8);
            name = Bytes(rep.begin() + 40, rep.begin() + 40 + size);
            std::string a;
            // Stopping 2 bytes early drops the NUL: "Beta" takes 10 bytes and yields 4 characters.
            for (size_t i = 0; i + 2 < name.size(); i += 2) a += (char)name[i];
            if (ns == guid(VENDOR)) out.push_back(a);
        }
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(set_var(VENDOR, "Alpha", NV_BS_RT, {4}), SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"Beta", "Alpha"}));
    // A starting name that does not exist is an error, not the end of the enumeration.
    EXPECT_EQ(vars(name_msg(2, VENDOR, ucs2("Nobody"), 64)), INVALID_PARAMETER);

    // Storage: remaining shrinks by name + data + 96.
    auto remaining = [&]() {
        Bytes rep;
        EXPECT_EQ(vars(fn_msg(4, 28), &rep), SUCCESS);
        return get(rep, 24, 8);
    };
    uint64_t before = remaining();
    EXPECT_EQ(set_var(VENDOR, "Delta", BS, Bytes(100, 5)), SUCCESS);
    // "Delta" with its NUL takes 12 bytes, so the store shrinks by 12 + 100 + 96 = 208.
    EXPECT_EQ(before - remaining(), ucs2("Delta").size() + 100 + 96);
    // Setting empty data deletes the variable and gives back its full cost, overhead included.
    EXPECT_EQ(set_var(VENDOR, "Delta", BS, {}), SUCCESS);
    EXPECT_EQ(remaining(), before);
    EXPECT_EQ(get_var(VENDOR, "Delta"), NOT_FOUND);

    // Lock: a lock-now policy applies after end-of-DXE.
    EXPECT_EQ(vars(name_msg(8, VENDOR, ucs2("Beta"))), SUCCESS);
    // The lock is registered but not yet in force, so this write must still succeed.
    EXPECT_EQ(set_var(VENDOR, "Beta", BS, {1}), SUCCESS);
    EXPECT_EQ(request(mm(END_OF_DXE, {})), 0);
    EXPECT_EQ(set_var(VENDOR, "Beta", BS, {2}), WRITE_PROTECTED);

    // After exit-boot-service a boot-service-only variable is hidden.
    EXPECT_EQ(vars(fn_msg(6, 0)), SUCCESS);
    EXPECT_EQ(get_var(VENDOR, "Beta"), ACCESS_DENIED);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha"}));
    // Alpha carries the runtime bit 0x04 and so stays readable.
    EXPECT_EQ(get_var(VENDOR, "Alpha", &d), SUCCESS);
}

TEST_F(UefiVarsYtest, SmallStoreIsFull)
{
    ASSERT_TRUE(boot(",size=1000")) << errors_;
    // The data alone equals the store size; the 8-byte name and the overhead of 96 bring it to
    // 1104.
    EXPECT_EQ(set_var(VENDOR, "Big", 0x03, Bytes(1000, 1)), OUT_OF_RESOURCES);
    EXPECT_EQ(get_var(VENDOR, "Big"), NOT_FOUND);
}

TEST_F(UefiVarsYtest, StoreSurvivesRestart)
{
    ASSERT_TRUE(boot()) << errors_;
    EXPECT_EQ(set_var(VENDOR, "Kept", 0x07, {1, 2, 3, 4}), SUCCESS);
    // 0x06 lacks the non-volatile bit 0x01, so this one must not reach the file.
    EXPECT_EQ(set_var(VENDOR, "Lost", 0x06, {5}), SUCCESS);
    EXPECT_EQ(vars(access(3, VENDOR, Bytes{'N', 0, 0xE9, 0, 0, 0}, 0x03, 1, {6})), SUCCESS);
    struct stat st;
    // The file is checked before stop(), which shows that it is written while the engine runs and
    // not at its exit.
    ASSERT_EQ(stat(json_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop();

    std::stringstream text;
    text << std::ifstream(json_).rdbuf();
    EXPECT_NE(text.str().find("\"name\": \"Kept\""), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"data\": \"01020304\""), std::string::npos);
    EXPECT_NE(text.str().find("11111111-2222-3333-4444-555555555555"), std::string::npos);
    EXPECT_EQ(text.str().find("Lost"), std::string::npos);

    ASSERT_TRUE(boot()) << errors_;
    Bytes d;
    EXPECT_EQ(get_var(VENDOR, "Kept", &d), SUCCESS);
    EXPECT_EQ(d, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(get_var(VENDOR, "Lost"), NOT_FOUND);
    // The character above 127 was stored as "?" and reloads so.
    EXPECT_EQ(get_var(VENDOR, "N?", &d), SUCCESS);
    EXPECT_EQ(d, (Bytes{6}));
}

// The store and the packet capture are made owner-only, whatever the
// umask lets through.
TEST_F(UefiVarsYtest, FilesAreOwnerOnly)
{
    std::string pcap = dir_ + "/vars.pcap";
    mode_t old = umask(0);
    bool booted = boot(",pcapfile=" + pcap);
    // Restored before the assertion, because a failing ASSERT_TRUE returns from the test and would
    // leave the process with a umask of 0.
    umask(old);
    ASSERT_TRUE(booted) << errors_;
    EXPECT_EQ(set_var(VENDOR, "Kept", 0x07, {1}), SUCCESS);
    for (const std::string &f : {json_, pcap}) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_GT(st.st_size, 0) << f;
    }
}

TEST_F(UefiVarsYtest, BadStoreFiles)
{
    // An empty error text matches any output, so those rows do not pin the wording. In the last
    // row the 4-byte name, 8 data bytes and the overhead of 96 make 108, above the store size of
    // 100.
    struct Case {
        const char *name, *text, *error;
    } cases[] = {
        {"GUID that does not parse",
         "{\"version\": 2, \"variables\": [{\"guid\": \"not-a-guid\", \"name\": \"X\", \"attr\": 3, \"data\": \"01\"}]}",
         "invalid GUID 'not-a-guid'"},
        {"not JSON", "{\"version\": 2, \"variables\": [", ""},
        {"missing member", "{\"version\": 2, \"variables\": [{\"name\": \"X\", \"attr\": 3, \"data\": \"01\"}]}", ""},
        {"larger than the store",
         "{\"version\": 2, \"variables\": [{\"guid\": \"11111111-2222-3333-4444-555555555555\", \"name\": \"X\", "
         "\"attr\": 3, \"data\": \"0101010101010101\"}]}",
         "out of variable memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and closed before the engine opens the file.
        std::ofstream(dir_ + "/vars.json") << c.text;
        errors_.clear();
        // A start can look successful before realize fails; then the exit status is checked and
        // the remaining error output collected for the comparison below.
        if (boot(",size=100")) {
            EXPECT_TRUE(ended_with_error());
        }
        EXPECT_NE(errors_.find(c.error), std::string::npos) << errors_;
    }
}

}  // namespace
