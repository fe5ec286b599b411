// The type-3 primary mailbox through the test protocol: a table of
// commands with their replies (including lengths and offsets a hostile
// driver may write), label storage, poison, background sanitize and abort.
#include "hw/cxl/cxl_ytest_fixture.h"

using namespace cxl_ytest;

namespace {

// The 16-byte identifier that get_log() puts at the front of its input. The "logs supported" row
// expects its first two bytes, 0x0d and 0xa9, back at reply offset 8, which read as the
// little-endian value 0xa90d.
const std::vector<uint8_t> kCelUuid = {0x0d, 0xa9, 0xc0, 0xb5, 0xbf, 0x41, 0x4b, 0x78,
                                       0x8f, 0x79, 0x96, 0xb1, 0x62, 0x3b, 0x3f, 0x17};

// Builds a 24-byte request: the UUID in bytes 0 to 15, the offset at 16 and the length at 20. That
// is why the 23-byte input in the table is refused for its length.
std::vector<uint8_t> get_log(uint32_t offset, uint32_t length, bool good_uuid = true)
{
    std::vector<uint8_t> b = kCelUuid;
    // Flipping one bit turns 0x0d into 0x0c, so the input keeps a valid length and range and only
    // the UUID can cause the refusal.
    if (!good_uuid) b[0] ^= 1;
    put(b, 16, offset, 4);
    put(b, 20, length, 4);
    return b;
}

// Packs (width in bytes, value) pairs back to back and leaves the rest of size as zeros. For
// example, {{4, 0xFFF0}, {4, 0x20}} with size 8 puts 0xFFF0 at byte 0 and 0x20 at byte 4.
std::vector<uint8_t> bytes(std::initializer_list<std::pair<int, uint64_t>> fields, size_t size)
{
    std::vector<uint8_t> b(size, 0);
    int at = 0;
    for (auto [n, v] : fields) {
        put(b, at, v, n);
        at += n;
    }
    return b;
}

// One command and its expected reply. A row whose checks are empty still has its return code
// compared, and its reply size unless out_len is -1.
struct Case {
    const char *what;
    uint16_t opcode;
    std::vector<uint8_t> input;
    int64_t len;  // payload length field, -1: the input's size
    int rc;
    int out_len;  // -1: not checked
    // Each check reads just two bytes, so for a wider field it covers only the half at that
    // offset. Two single-byte fields can share one check, as 40 << 8 | 75 does for bytes 2 and 3
    // of the alert configuration.
    std::vector<std::pair<int, uint64_t>> checks;  // (offset, expected 16-bit little-endian)
};

// The rows run in order against one started device, so state carries over from row to row. A row
// that expects a fresh value, such as the unset timestamp or the empty poison list, must not come
// after a command that changes it.
TEST_F(CxlYtest, CommandTable)
{
    start_cxl();
    // The range rows sit on both sides of arithmetic limits. A label write of 4 bytes at 0xFFFE
    // ends at 0x10002, beyond the 0x10000-byte area. In the wrapping rows the sum is small in the
    // field's own width: 0xFFFFFFFF + 2 gives 1 in 32 bits, so a bounds check done in that width
    // would accept it.
    const Case cases[] = {
        {"unknown opcode", 0x0000, {}, -1, 3, 0, {}},
        {"unknown set", 0xFFFF, {}, -1, 3, 0, {}},
        {"payload length above the area", 0x4000, {}, 0xFFFFF, 0x16, 0, {}},
        {"payload length 2049", 0x4103, {}, 2049, 0x16, 0, {}},
        {"identify", 0x4000, {}, -1, 0, 69, {{16, 2}, {24, 1}, {32, 1}, {56, 0}, {58, 1}, {60, 256}, {67, 8}}},
        {"identify with input", 0x4000, {1}, -1, 0x16, 0, {}},
        {"partition info", 0x4100, {}, -1, 0, 32, {{0, 1}, {8, 1}, {16, 0}, {24, 0}}},
        {"logs supported", 0x0400, {}, -1, 0, 28, {{0, 1}, {8, 0xa90d}}},
        {"CEL first entry", 0x0401, get_log(0, 4), -1, 0, 4, {{0, 0x0005}, {2, 0}}},
        {"CEL second entry", 0x0401, get_log(4, 4), -1, 0, 4, {{0, 0x0100}}},
        {"CEL short input", 0x0401, std::vector<uint8_t>(23), -1, 0x16, 0, {}},
        {"CEL wrong uuid", 0x0401, get_log(0, 4, false), -1, 0x17, 0, {}},
        {"CEL length above limit", 0x0401, get_log(0, 2049), -1, 2, 0, {}},
        {"CEL past its end", 0x0401, get_log(0x3FFFF, 1), -1, 2, 0, {}},
        {"CEL offset wraps", 0x0401, get_log(0xFFFFFFFF, 2), -1, 2, 0, {}},
        {"abort with nothing run", 0x0005, {}, -1, 0x20, 0, {}},
        {"security state", 0x4500, {}, -1, 0, 4, {{0, 0}}},
        {"alert config", 0x4201, {}, -1, 0, 16, {{2, 40 << 8 | 75}, {4, 35}, {6, 10}, {8, 25}, {10, 20}}},
        {"alert life warn above critical", 0x4202, bytes({{1, 1}, {1, 1}, {1, 80}}, 12), -1, 2, 0, {}},
        {"alert over-temp warn above critical", 0x4202, bytes({{1, 2}, {1, 2}, {1, 0}, {1, 0}, {2, 40}}, 12), -1, 2, 0, {}},
        {"alert short", 0x4202, std::vector<uint8_t>(11), -1, 0x16, 0, {}},
        {"LSA read past end", 0x4102, bytes({{4, 0xFFF0}, {4, 0x20}}, 8), -1, 2, 0, {}},
        {"LSA read offset wraps", 0x4102, bytes({{4, 0xFFFFFFFF}, {4, 2}}, 8), -1, 2, 0, {}},
        {"LSA read above payload", 0x4102, bytes({{4, 0}, {4, 0x1000}}, 8), -1, 2, 0, {}},
        {"LSA write short", 0x4103, std::vector<uint8_t>(4), -1, 0x16, 0, {}},
        {"LSA write past end", 0x4103, bytes({{4, 0xFFFE}, {4, 0}, {4, 0}}, 12), -1, 2, 0, {}},
        {"firmware info", 0x0200, {}, -1, 0, 80, {{0, 0x0102}, {2, 1}, {16, 'B' | 'W' << 8}, {32, 0}}},
        {"activate the active slot", 0x0202, {0, 1}, -1, 0xB, 0, {}},
        {"activate an empty slot", 0x0202, {0, 2}, -1, 0xB, 0, {}},
        {"activate slot 3", 0x0202, {0, 3}, -1, 0xB, 0, {}},
        {"event records, empty log", 0x0100, {0}, -1, 0, 32, {{0, 0}, {20, 0}}},
        {"event records, bad log", 0x0100, {7}, -1, 2, 0, {}},
        {"clear records short", 0x0101, {0, 0, 1}, -1, 0x16, 0, {}},
        {"clear records handles missing", 0x0101, {0, 0, 2, 0, 0, 0, 1, 0}, -1, 0x16, 0, {}},
        {"clear records of an empty log", 0x0101, {0, 0, 1, 0, 0, 0, 1, 0}, -1, 2, 0, {}},
        {"clear records bad log", 0x0101, {9, 0, 0, 0, 0, 0}, -1, 2, 0, {}},
        {"interrupt policy", 0x0102, {}, -1, 0, 5, {{0, 0}}},
        {"set interrupt policy short", 0x0103, {1, 1, 1}, -1, 0x16, 0, {}},
        {"timestamp before set", 0x0300, {}, -1, 0, 8, {{0, 0}, {6, 0}}},
        {"poison list unaligned", 0x4300, bytes({{8, 0x20}, {8, 1}}, 16), -1, 2, 0, {}},
        {"poison list, all of it", 0x4300, bytes({{8, 0}, {8, ~0ull}}, 16), -1, 0, 32, {{10, 0}}},
        {"clear poison beyond the media", 0x4302, bytes({{8, 0x20000000}}, 72), -1, 0xF, 0, {}},
        {"clear poison wrapping", 0x4302, bytes({{8, ~0ull - 31}}, 72), -1, 0xF, 0, {}},
    };
    for (const Case &c : cases) {
        // Adds the row's name to any failure message. The checks below are EXPECT, so one failing
        // row does not keep the later ones from running.
        SCOPED_TRACE(c.what);
        Reply r = mbox(c.opcode, c.input, c.len);
        EXPECT_EQ(r.rc, c.rc);
        if (c.out_len >= 0) {
            EXPECT_EQ((int)r.out.size(), c.out_len);
        }
        for (auto [at, v] : c.checks) EXPECT_EQ(le(r.out, at, 2), v) << "offset " << at;
    }
    // The interrupt policy set above (all logs enabled) reads back with
    // the logs' vectors 2 to 5.
    EXPECT_EQ(mbox(0x0103, {1, 1, 1, 1, 1}).rc, 0);
    Reply p = mbox(0x0102);
    // Each of the first four bytes holds the vector in its high nibble and the enable mode in its
    // low bits: 0x21 is vector 2 with mode 1. The fifth byte reads back as plain 1, with no
    // vector.
    EXPECT_EQ(p.out, (std::vector<uint8_t>{0x21, 0x31, 0x41, 0x51, 1}));
}

TEST_F(CxlYtest, CelListsOpcodesInOrder)
{
    start_cxl();
    Reply s = mbox(0x0400);
    ASSERT_EQ(s.rc, 0);
    // The supported-logs reply has an 8-byte header, then the 16-byte UUID, so the log's size is
    // at offset 24. Reading it here lets the test follow the list as commands are added.
    size_t size = le(s.out, 24, 4);
    ASSERT_GT(size, 8u);
    Reply log = mbox(0x0401, get_log(0, (uint32_t)size));
    ASSERT_EQ(log.rc, 0);
    ASSERT_EQ(log.out.size(), size);
    uint64_t prev = 0;
    // An entry is 4 bytes: a 2-byte opcode and 2 bytes of effects. Starting prev at 0 and asking
    // for strictly greater values rules out duplicates as well as wrong order.
    for (size_t i = 0; i < size; i += 4) {
        uint64_t op = le(log.out, i, 2);
        EXPECT_GT(op, prev);
        prev = op;
    }
    EXPECT_EQ(le(log.out, 0, 2), 0x0005u);
    EXPECT_EQ(prev, 0x4500u);
    // The sanitize row carries its background effects.
    bool found = false;
    for (size_t i = 0; i < size; i += 4) {
        // found stays false both when the row is missing and when its effects differ, so the one
        // check after the loop covers both cases.
        if (le(log.out, i, 2) == 0x4400) found = le(log.out, i + 2, 2) == 0xE4;
    }
    EXPECT_TRUE(found);
}

TEST_F(CxlYtest, LabelStorageAndTimestamp)
{
    start_cxl();
    // The write's header is an offset and four zero bytes; the data follows. Eight bytes at 0xFFF8
    // fill the area exactly up to its last byte, 0xFFFF.
    std::vector<uint8_t> w = bytes({{4, 0xFFF8}, {4, 0}}, 8);
    for (int i = 0; i < 8; i++) w.push_back((uint8_t)(0xA0 + i));
    EXPECT_EQ(mbox(0x4103, w).rc, 0);
    // The read starts two bytes into the written data, so the first byte back is 0xA2, and its six
    // bytes end exactly at the end of the area.
    Reply r = mbox(0x4102, bytes({{4, 0xFFFA}, {4, 6}}, 8));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, (std::vector<uint8_t>{0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
    // A zero-length read at the very end is fine.
    EXPECT_EQ(mbox(0x4102, bytes({{4, 0x10000}, {4, 0}}, 8)).rc, 0);

    EXPECT_EQ(mbox(0x0301, bytes({{8, 0x1000000}}, 8)).rc, 0);
    clock_step(5000);
    Reply t = mbox(0x0300);
    // The timestamp runs on from the value set, in nanoseconds of the test clock, so a step of
    // 5000 gives an exact sum.
    EXPECT_EQ(le(t.out, 0, 8), 0x1000000u + 5000);
    EXPECT_EQ(mbox(0x0301, std::vector<uint8_t>(7)).rc, 0x16);
}

TEST_F(CxlYtest, PoisonListInjectClearAndLimit)
{
    start_cxl();
    auto dpa = [](uint64_t v) { return bytes({{8, v}}, 8); };
    // start is a byte address but the length counts 64-byte units, so list(0, 0x100) covers 0x4000
    // bytes.
    auto list = [&](uint64_t start, uint64_t units) {
        return mbox(0x4300, bytes({{8, start}, {8, units}}, 16));
    };
    EXPECT_EQ(mbox(0x4301, dpa(0x40)).rc, 0);
    EXPECT_EQ(mbox(0x4301, dpa(0x40)).rc, 0);  // already covered: no second entry
    Reply l = list(0, 0x100);
    ASSERT_EQ(le(l.out, 10, 2), 1u);
    // Records start after the 32-byte header. Addresses are 64-byte aligned, which leaves the low
    // bits free for the source of the poison; an injected entry reports 3 there.
    EXPECT_EQ(le(l.out, 32, 8), 0x40u | 3);
    EXPECT_EQ(le(l.out, 40, 4), 1u);
    EXPECT_EQ(le(list(0x80, 1).out, 10, 2), 0u);  // range after the entry

    std::vector<uint8_t> clear = dpa(0x40);
    // Clear takes the 8-byte address and 64 bytes of replacement data, 72 in all. resize() fills
    // only the added bytes, so the address stays as it was.
    clear.resize(72, 0x5A);
    EXPECT_EQ(mbox(0x4302, clear).rc, 0);
    EXPECT_EQ(le(list(0, 0x100).out, 10, 2), 0u);

    // The list must be empty here, hence the clear above: 256 separate entries fill it to the
    // limit that identify reports at offset 60. The last address is 0x1000 + 64 * 255 = 0x4FC0.
    for (int i = 0; i < 256; i++) ASSERT_EQ(mbox(0x4301, dpa(0x1000 + 64ull * i)).rc, 0) << i;
    // This address is not covered by an existing entry, so it needs a new one and is refused.
    EXPECT_EQ(mbox(0x4301, dpa(0x100000)).rc, 0x10);
    Reply full = list(0, 1ull << 30);
    // One reply holds what fits in the 2048-byte payload: (2048 - 32) / 16 = 126 records. The
    // other 130 are signalled by the flag in byte 0.
    EXPECT_EQ(le(full.out, 10, 2), 126u);
    EXPECT_EQ(full.out[0] & 1, 1);  // more records
    EXPECT_EQ(full.out.size(), 32u + 16 * 126);
    // Newest first.
    EXPECT_EQ(le(full.out, 32, 8), (0x1000u + 64 * 255) | 3);
}

TEST_F(CxlYtest, SanitizeAbortedAtHalfWay)
{
    start_cxl();
    // The background status packs the opcode in bits 0 to 15, the percentage done in bits 16 to 22
    // and the return code in bits 32 to 47.
    auto bg_status = [&]() { return in("readq", kMbox + 0x18); };
    // Return code 1 means the command was accepted and goes on in the background.
    EXPECT_EQ(mbox(0x4400).rc, 1);
    EXPECT_EQ(in("readq", kDev + 0x8A8) >> 2 & 3, 3u) << "media disabled";
    EXPECT_EQ(mbox(0x4400).rc, 6);  // busy
    // Label storage is refused while the media is disabled, unlike identify below.
    EXPECT_EQ(mbox(0x4102, bytes({{4, 0}, {4, 4}}, 8)).rc, 7);
    EXPECT_EQ(mbox(0x4000).rc, 0);  // not blocked by disabled media

    // The operation takes 4 seconds of test clock, so 2 seconds is 50 percent.
    clock_step(2000000000ull);
    uint64_t st = bg_status();
    EXPECT_EQ(st & 0xFFFF, 0x4400u);
    EXPECT_EQ(st >> 16 & 0x7F, 50u);
    EXPECT_EQ(mbox(0x0005).rc, 0);
    // The abort itself returns 0; the stopped command's own result, 0x12, appears in the
    // background status.
    EXPECT_EQ(bg_status() >> 32 & 0xFFFF, 0x12u);
    EXPECT_EQ(in("readq", kMbox + 0x10) & 1, 0u);
    // Stopped: nothing completes later, and the media stays disabled.
    clock_step(5000000000ull);
    EXPECT_EQ(bg_status() >> 16 & 0x7F, 50u);
    EXPECT_EQ(in("readq", kDev + 0x8A8) >> 2 & 3, 3u);
}

TEST_F(CxlYtest, SanitizeCompletes)
{
    start_cxl();
    auto bg_status = [&]() { return in("readq", kMbox + 0x18); };
    EXPECT_EQ(mbox(0x4400).rc, 1);
    clock_step(3000000000ull);
    EXPECT_EQ(bg_status() >> 16 & 0x7F, 75u);
    clock_step(1000000000ull);
    uint64_t st = bg_status();
    EXPECT_EQ(st >> 16 & 0x7F, 100u);
    EXPECT_EQ(st >> 32 & 0xFFFF, 0u);
    EXPECT_EQ(in("readq", kMbox + 0x10) & 1, 0u);
    // 0x14 has bit 4 set and the value 1 in bits 2 and 3, the media field that read 3 during the
    // sanitize.
    EXPECT_EQ(in("readq", kDev + 0x8A8), 0x14u);
    EXPECT_EQ(mbox(0x4102, bytes({{4, 0}, {4, 4}}, 8)).rc, 0);
    // Abort after completion succeeds and changes nothing.
    EXPECT_EQ(mbox(0x0005).rc, 0);
    // The finished command keeps its result of 0, where an abort halfway would have left 0x12.
    EXPECT_EQ(bg_status() >> 32 & 0xFFFF, 0u);
}

TEST_F(CxlYtest, MailboxRegistersTolerateAnyAccess)
{
    start_cxl();
    // Before any background command, bit 0 of the status reads 1.
    EXPECT_EQ(in("readq", kMbox + 0x10) & 1, 1u);
    // Ignored writes: a 32-bit write to 0x0C, a 64-bit write to the status.
    out("writel", kMbox + 0x0C, 0xFFFFFFFF);
    EXPECT_EQ(in("readl", kMbox + 0x0C), 0u);
    out("writeq", kMbox + 0x10, ~0ull);
    EXPECT_EQ(in("readq", kMbox + 0x10) >> 32, 0u);
    // Byte and word writes below the payload do not ring the doorbell.
    out("writeb", kMbox + 0x04, 1);
    out("writew", kMbox + 0x04, 1);
    EXPECT_EQ(in("readl", kMbox + 0x04), 0u);
    // Every size at every offset of the register file, then a command.
    const char *w[] = {"writeb", "writew", "writel", "writeq"};
    const char *r[] = {"readb", "readw", "readl", "readq"};
    for (uint64_t off = 0; off < 0x30; off += 4) {
        for (int s = 0; s < 4; s++) {
            // Keeps accesses naturally aligned: at offset 0x0C the 8-byte access is skipped and
            // the three smaller ones run.
            if (off % (1u << s)) continue;
            // The 8-byte write at offset 0 still spans the doorbell register, but it writes 0
            // there, so no command starts.
            if (off == 0x04 || off == 0x08) continue;  // leave the doorbell and command alone
            out(w[s], kMbox + off, 0);
            (void)in(r[s], kMbox + off);
        }
    }
    (void)in("readq", kMbox + 0x818);
    // The payload starts at 0x20 and is 0x800 bytes long, so 0x818 is its last 8-byte slot.
    out("writeq", kMbox + 0x818, ~0ull);
    EXPECT_EQ(mbox(0x4000).rc, 0);
    // The capability array and status registers ignore writes.
    out("writeq", kDev, ~0ull);
    EXPECT_EQ(in("readq", kDev), 0x0000000300010000ull);
    out("writeq", kDev + 0x8A8, 0);
    EXPECT_EQ(in("readq", kDev + 0x8A8), 0x14u);
}

// Features as a driver reads and sets them: the supported list, a
// feature's record, a set in one go and one in parts, and the refusals.
TEST_F(CxlYtest, Features)
{
    start_cxl();
    const std::vector<uint8_t> patrol = {0x96, 0xda, 0xd7, 0xd6, 0xfd, 0xe8, 0x48, 0x2b,
                                         0xa7, 0x33, 0x75, 0x77, 0x4e, 0x06, 0xdb, 0x8a};
    const std::vector<uint8_t> ecs = {0xe5, 0xb1, 0x3f, 0x22, 0x23, 0x28, 0x4a, 0x14,
                                      0xb8, 0xba, 0xb9, 0x69, 0x1e, 0x89, 0x33, 0x86};
    // The first argument is the reply size the caller accepts, the second the index of the first
    // feature wanted. A reply is an 8-byte header plus 48 bytes per feature.
    auto supported = [&](uint32_t size, uint16_t start) {
        std::vector<uint8_t> in(8, 0);
        put(in, 0, size, 4);
        put(in, 4, start, 2);
        return mbox(0x0500, in);
    };
    Reply r = supported(8 + 48 * 8, 0);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), 8u + 48 * 8);
    EXPECT_EQ(le(r.out, 0, 2), 8u);
    EXPECT_EQ(le(r.out, 2, 2), 8u);
    // Start of the third record, at 8 + 96 = 104. Within it, offset 18 holds the size of the
    // readable data and offset 20 the size of the settable data.
    const size_t soft = 8 + 48 * 2;
    EXPECT_EQ(r.out[soft], 0x89u);
    EXPECT_EQ(le(r.out, soft + 16, 2), 2u);
    EXPECT_EQ(le(r.out, soft + 18, 2), 20u);
    EXPECT_EQ(le(r.out, soft + 20, 2), 3u);
    EXPECT_EQ(le(r.out, soft + 22, 4), 0x21u);
    EXPECT_EQ(r.out[soft + 26], 3u);
    EXPECT_EQ(le(r.out, soft + 28, 2), 0x202u);
    r = supported(8 + 48, 7);
    EXPECT_EQ(le(r.out, 0, 2), 1u);
    EXPECT_EQ(r.out[8], 0x34u) << "rank sparing";
    // Seven bytes cannot hold even the header; on the next line, index 8 is one past the last
    // feature.
    EXPECT_EQ(supported(7, 0).rc, 2);
    EXPECT_EQ(supported(100, 8).rc, 2);

    auto get = [&](const std::vector<uint8_t> &uuid, uint16_t offset, uint16_t count, uint8_t sel = 0) {
        std::vector<uint8_t> in = uuid;
        put(in, 16, offset, 2);
        put(in, 18, count, 2);
        in.push_back(sel);
        return mbox(0x0501, in);
    };
    auto set = [&](const std::vector<uint8_t> &uuid, uint32_t flags, uint16_t offset, uint8_t version,
                   const std::vector<uint8_t> &data) {
        std::vector<uint8_t> in = uuid;
        put(in, 16, flags, 4);
        put(in, 20, offset, 2);
        put(in, 22, version, 1);
        // Pads the header to 32 bytes so that the feature data starts at its fixed place.
        in.resize(32);
        in.insert(in.end(), data.begin(), data.end());
        return mbox(0x0502, in).rc;
    };
    r = get(patrol, 0, 16);
    ASSERT_EQ(r.rc, 0);
    // Sixteen bytes were asked for but the feature has four, so the reply is cut short. Starting
    // at offset 4, the very end, is an error instead.
    EXPECT_EQ(r.out, (std::vector<uint8_t>{3, 12, 1, 0}));
    EXPECT_EQ(get(patrol, 4, 1).rc, 2);
    EXPECT_EQ(get(patrol, 0, 4, 1).rc, 3);
    EXPECT_EQ(get(std::vector<uint8_t>(16, 1), 0, 4).rc, 3);
    EXPECT_EQ(get(patrol, 2000, 100).rc, 2);

    EXPECT_EQ(set(patrol, 0, 0, 1, {24, 1}), 0);
    // Settable data has its own layout: the two bytes sent land in bytes 1 and 3 of the readable
    // form, and bytes 0 and 2 keep their values.
    EXPECT_EQ(get(patrol, 0, 4).out, (std::vector<uint8_t>{3, 24, 1, 1}));
    EXPECT_EQ(set(patrol, 0, 0, 2, {24, 1}), 3) << "wrong version";
    EXPECT_EQ(set(patrol, 0, 1, 1, {24, 1}), 0x16) << "past the set size";
    EXPECT_EQ(set(patrol, 0, 0, 1, {}), 0x16) << "no data";

    // In parts: initiate, continue, finish; meanwhile the feature cannot be
    // read and no other can be set.
    EXPECT_EQ(set(ecs, 1, 0, 1, {2}), 0);
    EXPECT_EQ(get(ecs, 0, 13).rc, 0x1B);
    EXPECT_EQ(set(patrol, 0, 0, 1, {5, 0}), 0x1B);
    EXPECT_EQ(set(ecs, 2, 1, 1, {0xFF, 0xFF}), 0);
    // The three parts make up 7 bytes: one at offset 0, two at 1 and four at 3. They form a
    // leading byte and three 16-bit words, which show up at offsets 2, 6 and 10 of the 13-byte
    // readable form.
    EXPECT_EQ(set(ecs, 3, 3, 1, {4, 0, 0x21, 0}), 0);
    r = get(ecs, 0, 13);
    ASSERT_EQ(r.out.size(), 13u);
    EXPECT_EQ(r.out[0], 2u);
    EXPECT_EQ(le(r.out, 2, 2), 0x1Fu) << "masked to 5 bits";
    EXPECT_EQ(le(r.out, 6, 2), 4u);
    // The last word was sent as 0x21; the same 5-bit mask leaves 1.
    EXPECT_EQ(le(r.out, 10, 2), 1u);
    EXPECT_EQ(set(patrol, 0, 0, 1, {6, 0}), 0) << "the transfer is over";
    // An aborted transfer changes nothing.
    EXPECT_EQ(set(ecs, 1, 0, 1, {9}), 0);
    // Flag value 4 drops the data gathered since the initiate, so the first byte still reads 2 and
    // not 9.
    EXPECT_EQ(set(ecs, 4, 0, 1, {9}), 0);
    EXPECT_EQ(get(ecs, 0, 1).out, (std::vector<uint8_t>{2}));
    // One byte less than the 32-byte header is refused for its length.
    EXPECT_EQ(mbox(0x0502, std::vector<uint8_t>(31, 0)).rc, 0x16);
}

}  // namespace
