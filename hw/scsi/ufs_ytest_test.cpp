// The UFS controller through the test protocol: PCI identity, the register
// file, UIC commands, the transfer request list with NOP and query
// transactions (descriptors, attributes, flags), realize checks, and
// descriptors, PRDTs and offsets that point where they should not.
#include "hw/scsi/ufs_ytest_fixture.h"

using namespace ufs_ytest;

namespace {

TEST_F(UfsYtest, IdentityRegistersAndUic)
{
    ASSERT_TRUE(boot()) << errors_;
    EXPECT_EQ(d_->cfg_read(0x00, 4), 0x00131b36u);
    EXPECT_EQ(d_->cfg_read(0x08, 4) >> 8, 0x010901u);
    EXPECT_EQ(d_->cfg_read(0x3d, 1), 1u);
    EXPECT_EQ(rd(0x00), 0x0107021Fu);  // 32 slots, 8 task slots, 64-bit
    EXPECT_EQ(rd(0x04), 0u);
    EXPECT_EQ(rd(0x08), 0x410u);
    // Read-only words keep their value; unknown offsets read 0.
    wr(0x00, 0);
    wr(0x08, 0);
    EXPECT_EQ(rd(0x08), 0x410u);
    EXPECT_EQ(rd(0x1000), 0u);
    // Host controller enable: the second 1 changes nothing, 0 clears HCS.
    wr(0x34, 1);
    EXPECT_EQ(rd(0x30), 0x8u);
    wr(0x34, 1);
    EXPECT_EQ(rd(0x30), 0x8u);
    EXPECT_EQ(rd(0x34), 1u);
    struct {
        uint32_t cmd, attr;
        uint32_t arg2, arg3;
    } uic[] = {
        {0x01, 0x1587, 0, 4}, {0x01, 0x1520, 0, 1}, {0x03, 0x1571, 0, 0x11}, {0x01, 0x1586, 0, 4},
        {0x01, 0x1234, 0, 0}, {0x30, 0x1520, 1, 0xAA},
    };
    for (const auto &c : uic) {
        SCOPED_TRACE(c.cmd);
        wr(0x20, 0xFFFFFFFF);
        wr(0x9C, 0xAA);
        wr(0x94, c.attr << 16);
        wr(0x90, c.cmd);
        EXPECT_EQ(rd(0x98), c.arg2);
        EXPECT_EQ(rd(0x9C), c.arg3);
        EXPECT_EQ(rd(0x20), 1u << 10);
    }
    // The interrupt line follows IS & IE.
    EXPECT_EQ(cmd("irq_intercept_in ioapic"), "OK");
    wr(0x24, 1u << 10);
    wr(0x20, 0xFFFFFFFF);
    EXPECT_EQ(rd(0x20), 0u);
    // DME_SET of PA_PWRMode reports a finished power mode change.
    wr(0x94, 0x1571u << 16);
    wr(0x90, 0x02);
    EXPECT_EQ(rd(0x20), (1u << 10) | (1u << 4));
    EXPECT_EQ((rd(0x30) >> 8) & 7, 1u);
    wr(0x90, 0x16);
    EXPECT_EQ(rd(0x30), 0x10Fu);
    wr(0x90, 0x17);
    EXPECT_NE(rd(0x20) & (1u << 6), 0u);
    wr(0x90, 0x18);
    EXPECT_NE(rd(0x20) & (1u << 5), 0u);
    wr(0x34, 0);
    EXPECT_EQ(rd(0x30), 0u);
    // The list base drops its low ten bits; task management is stored only.
    wr(0x50, 0x123456FF);
    EXPECT_EQ(rd(0x50), 0x12345400u);
    wr(0x78, 1);
    EXPECT_EQ(rd(0x78), 0u);
}

TEST_F(UfsYtest, RealizeChecks)
{
    struct {
        const char *extra;
        const char *message;
    } cases[] = {
        {",nutrs=33", "nutrs must be less than or equal to 32"},
        {",nutmrs=9", "nutmrs must be less than or equal to 8"},
        {",mcq=on,mcq-maxq=32", "mcq-maxq must be less than 32"},
        {",wb-min-size=2000", "wb-min-size must be less than or equal wb-max-size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        restart();
        EXPECT_NE(refused(machine_args(c.extra, {}, false)).find(c.message), std::string::npos) << errors_;
    }
    restart();
    ASSERT_TRUE(boot(",nutrs=32")) << errors_;
    // Two units on one LUN, a unit without a drive, a LUN too large.
    struct {
        std::vector<std::string> args;
        const char *message;
    } lus[] = {
        {{"-drive", "if=none,id=d1,format=raw,file=DISK", "-device", "ufs-lu,drive=d1,lun=0"},
         "ufs logical unit 0 already exists."},
        {{"-device", "ufs-lu,lun=1"}, "drive property not set"},
        {{"-drive", "if=none,id=d1,format=raw,file=DISK", "-device", "ufs-lu,drive=d1,lun=32"},
         "lun must be between 0 and 31"},
    };
    for (auto &c : lus) {
        SCOPED_TRACE(c.message);
        restart();
        std::string img = image("extra.raw", 65536, false);
        for (std::string &a : c.args) {
            size_t p = a.find("DISK");
            if (p != std::string::npos) a.replace(p, 4, img);
        }
        EXPECT_NE(refused(machine_args("", c.args, true)).find(c.message), std::string::npos) << errors_;
    }
}

TEST_F(UfsYtest, TransferListNopAndCompletion)
{
    ASSERT_TRUE(boot()) << errors_;
    bring_up();
    // NOP OUT answers NOP IN with the task tag; the interrupt bit decides UTRCS.
    Xfer x;
    x.upiu = nop_out(0x5C);
    Done d = run(3, x);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.ocs, 0);
    EXPECT_EQ(d.rsp[0], 0x20);
    EXPECT_EQ(d.rsp[3], 0x5C);
    EXPECT_EQ(rd(0x20) & 1, 1u);
    EXPECT_EQ(rd(0x64), 1u << 3);
    wr(0x64, 1u << 3);
    EXPECT_EQ(rd(0x64), 0u);
    wr(0x20, 1);
    x.intr = false;
    d = run(4, x);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(rd(0x64), 1u << 4);
    EXPECT_EQ(rd(0x20) & 1, 0u);
    // An unknown transaction type fails with OCS 1, which raises UTRCS
    // even without the interrupt bit.
    x.upiu[0] = 0x02;
    d = run(5, x);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.ocs, 1);
    EXPECT_EQ(rd(0x20) & 1, 1u);
    // Several slots at once complete together.
    Xfer a, b;
    a.upiu = nop_out(1);
    b.upiu = nop_out(2);
    place(6, a);
    place(9, b);
    wr(0x58, (1u << 6) | (1u << 9));
    EXPECT_TRUE(wait_slot(6));
    EXPECT_TRUE(wait_slot(9));
    EXPECT_EQ(d_->read_bytes(kUcd + 0x9000 + kRspOff + 3, 1)[0], 2);
}

TEST_F(UfsYtest, HostileDescriptors)
{
    ASSERT_TRUE(boot()) << errors_;
    bring_up();
    // A command descriptor outside RAM, and one whose range wraps past
    // 2^64: the slot stays running and never completes.
    Xfer far;
    far.upiu = nop_out(1);
    far.ucd = 0xFFFFFFFFFFFFFF00ull;
    place(1, far);
    wr(0x58, 1u << 1);
    Xfer ok;
    ok.upiu = nop_out(7);
    Done d = run(2, ok);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(rd(0x58), 1u << 1);
    // Ringing the running slot again changes nothing.
    wr(0x58, 1u << 1);
    EXPECT_EQ(rd(0x58), 1u << 1);

    // A response that cannot be written puts the slot in error: its
    // doorbell bit stays set and nothing completes.
    Xfer bad_rsp;
    bad_rsp.upiu = nop_out(3);
    bad_rsp.ucd = 0x0FFFF000;                 // last page of RAM
    bad_rsp.rsp_off = 0xFFFC * 4;             // response beyond it
    place(4, bad_rsp);
    wr(0x58, 1u << 4);
    d = run(5, ok);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(rd(0x58), (1u << 1) | (1u << 4));
    EXPECT_EQ(rd(0x64) & (1u << 4), 0u);

    // Lengths the guest inflates: a data segment length of 0xFFFF, a
    // response length of 0 (nothing written) and of 0xFFFF dwords (cut to
    // the 288-byte UPIU).
    struct {
        const char *name;
        uint16_t dsl;
        uint32_t rsp_len;
        bool rsp_written;
    } lens[] = {{"dsl-ffff", 0xFFFF, 288, true}, {"rsp-0", 0, 0, false}, {"rsp-huge", 0, 0xFFFF * 4, true}};
    for (const auto &c : lens) {
        SCOPED_TRACE(c.name);
        Xfer x;
        x.upiu = nop_out(9);
        x.upiu[10] = (uint8_t)(c.dsl >> 8);
        x.upiu[11] = (uint8_t)c.dsl;
        x.rsp_len = c.rsp_len;
        place(6, x);
        d_->fill(kUcd + 0x6000 + kRspOff + 288, 16, 0xEE);
        wr(0x58, 1u << 6);
        ASSERT_TRUE(wait_slot(6));
        EXPECT_EQ(d_->read_bytes(kUcd + 0x6000 + kRspOff, 1)[0], c.rsp_written ? 0x20 : 0);
        EXPECT_EQ(d_->read_bytes(kUcd + 0x6000 + kRspOff + 288, 1)[0], 0xEE);
    }

    // The disk's power-on unit attention goes to a TEST UNIT READY first.
    Xfer tur;
    tur.upiu = command(0, 0, {0, 0, 0, 0, 0, 0});
    d = run(7, tur);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.rsp[7], 2);
    // PRDTs of 65535 entries, each claiming 256 KiB: addresses past the
    // end of the address space (ranges that wrap) and outside RAM. The
    // transfer stops at the command's length, touches nothing else, and
    // the controller keeps working.
    for (uint8_t fill : {0xFF, 0x10}) {
        SCOPED_TRACE(fill);
        Xfer rd10;
        rd10.upiu = command(0, 4096, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
        rd10.prdt_count = 0xFFFF;
        place(7, rd10);
        d_->fill(kUcd + 0x7000 + kPrdtOff, 0xFFFF * 16, fill);
        wr(0x58, 1u << 7);
        ASSERT_TRUE(wait_slot(7));
        EXPECT_EQ(d_->read_bytes(kUtrl + 7 * 32 + 8, 1)[0], 0);
        d = run(8, ok);
        EXPECT_TRUE(d.completed);
    }
    // A PRDT offset is taken modulo 64 KiB; one of 0xFFFF dwords lands
    // inside the descriptor's window.
    Xfer wrap;
    wrap.upiu = command(0, 4096, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    wrap.prdt = {{kData, 4096}};
    wrap.prdt_off = 0xFFFF * 4;
    d_->fill(kData, 4096, 0x77);
    d = run(9, wrap);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.ocs, 0);
}

TEST_F(UfsYtest, QueryTable)
{
    ASSERT_TRUE(boot()) << errors_;
    bring_up();
    struct Case {
        const char *name;
        std::vector<uint8_t> upiu;
        uint8_t ocs, response;
        uint16_t length;
        uint32_t value;
        std::vector<uint8_t> data;  // expected prefix of the data segment
    } cases[] = {
        {"device-desc-64", query(0x01, 0x01, 0x00, 0, 0, 0x40), 0, 0x00, 0x40, 0, {0x59, 0x00, 0, 0, 0x01, 0, 1, 4}},
        {"device-desc-all", query(0x01, 0x01, 0x00, 0, 0, 0x100), 0, 0x00, 0x59, 0, {0x59}},
        {"selector-1", query(0x01, 0x01, 0x00, 0, 1, 0x40), 1, 0xFB, 0, 0, {}},
        {"config-desc", query(0x01, 0x01, 0x01, 0, 0, 0x40), 1, 0xFD, 0, 0, {}},
        {"string-5", query(0x01, 0x01, 0x05, 5, 0, 0xFF), 1, 0xFC, 0, 0, {}},
        {"string-product", query(0x01, 0x01, 0x05, 1, 0, 0xFF), 0, 0x00, 34, 0,
         {0x22, 0x05, 0, 'Y', 0, 'A', 0, 'V', 0, 'O', 0, ' ', 0, 'U'}},
        {"string-serial", query(0x01, 0x01, 0x05, 2, 0, 0xFF), 0, 0x00, 2, 0, {0x02, 0x05}},
        {"unit-desc-missing", query(0x01, 0x01, 0x02, 3, 0, 0xFF), 1, 0xFC, 0, 0, {}},
        {"unit-desc-rpmb", query(0x01, 0x01, 0x02, 0xC4, 0, 0xFF), 0, 0x00, 35, 0, {0x23, 0x02, 0xC4, 0}},
        {"unit-desc-0", query(0x01, 0x01, 0x02, 0, 0, 0xFF), 0, 0x00, 45, 0,
         {0x2D, 0x02, 0, 1, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"interconnect", query(0x01, 0x01, 0x04, 0, 0, 0xFF), 0, 0x00, 6, 0, {0x06, 0x04, 0x01, 0x80, 0x04, 0x10}},
        {"geometry", query(0x01, 0x01, 0x07, 0, 0, 0xFF), 0, 0x00, 0x69, 0,
         {0x69, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0x01, 0, 0, 0x20, 0}},
        {"health", query(0x01, 0x01, 0x09, 0, 0, 0xFF), 0, 0x00, 45, 0, {0x2D, 0x09}},
        {"write-desc", query(0x81, 0x02, 0x00), 1, 0xF7, 0, 0, {}},
        {"read-attr-0f", query(0x01, 0x03, 0x0F), 1, 0xF6, 0, 0, {}},
        {"read-attr-47", query(0x01, 0x03, 0x47), 1, 0xFD, 0, 0, {}},
        {"read-attr-07", query(0x01, 0x03, 0x07), 0, 0x00, 0, 8, {}},
        {"read-attr-19", query(0x01, 0x03, 0x19), 0, 0x00, 0, 160, {}},
        {"read-attr-wb-curr", query(0x01, 0x03, 0x1F), 0, 0x00, 0, 1024, {}},
        {"read-attr-hole", query(0x01, 0x03, 0x11), 1, 0xF6, 0, 0, {}},
        {"write-attr-0b", query(0x81, 0x04, 0x0B, 0, 0, 0, 1), 1, 0xF7, 0, 1, {}},
        {"write-attr-03-16", query(0x81, 0x04, 0x03, 0, 0, 0, 16), 1, 0xFA, 0, 16, {}},
        {"read-attr-03", query(0x01, 0x03, 0x03), 0, 0x00, 0, 0, {}},
        {"write-attr-03-5", query(0x81, 0x04, 0x03, 0, 0, 0, 5), 0, 0x00, 0, 5, {}},
        {"read-attr-03-5", query(0x01, 0x03, 0x03), 0, 0x00, 0, 5, {}},
        {"write-attr-07-wide", query(0x81, 0x04, 0x07, 0, 0, 0, 0x109), 0, 0x00, 0, 0x109, {}},
        {"read-attr-07-low", query(0x01, 0x03, 0x07), 0, 0x00, 0, 9, {}},
        {"fifo-limit-too-big", query(0x81, 0x04, 0x40, 0, 0, 0, 1025), 1, 0xFA, 0, 1025, {}},
        {"temp-before", query(0x01, 0x03, 0x18), 0, 0x00, 0, 0, {}},
        {"event-control", query(0x81, 0x04, 0x0D, 0, 0, 0, 0x08), 0, 0x00, 0, 8, {}},
        {"temp-after", query(0x01, 0x03, 0x18), 0, 0x00, 0, 120, {}},
        {"set-device-init", query(0x81, 0x06, 0x01), 0, 0x00, 0, 1, {}},
        {"read-device-init", query(0x01, 0x05, 0x01), 0, 0x00, 0, 0, {}},
        {"toggle-wb-1", query(0x81, 0x08, 0x0E), 0, 0x00, 0, 1, {}},
        {"toggle-wb-2", query(0x81, 0x08, 0x0E), 0, 0x00, 0, 0, {}},
        {"flag-fw-update", query(0x01, 0x05, 0x0B), 0, 0x00, 0, 1, {}},
        {"clear-read-only-flag", query(0x81, 0x07, 0x02), 1, 0xF7, 0, 0, {}},
        {"flag-no-access", query(0x01, 0x05, 0x06), 1, 0xF6, 0, 0, {}},
        {"flag-14", query(0x01, 0x05, 0x14), 1, 0xFD, 0, 0, {}},
        {"read-opcode-bad", query(0x01, 0x02, 0x00), 1, 0xFE, 0, 0, {}},
        {"write-opcode-bad", query(0x81, 0x01, 0x00), 1, 0xFE, 0, 0, {}},
        {"nop-opcode", query(0x81, 0x00, 0x00), 0, 0x00, 0, 0, {}},
        {"function-2", query(0x02, 0x01, 0x00), 1, 0xFF, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Xfer x;
        x.upiu = c.upiu;
        Done d = run(0, x);
        ASSERT_TRUE(d.completed);
        EXPECT_EQ(d.ocs, c.ocs);
        EXPECT_EQ(d.rsp[0], 0x36);
        EXPECT_EQ(d.rsp[3], 0x2A);
        EXPECT_EQ(d.rsp[5], c.upiu[5]);
        EXPECT_EQ(d.rsp[6], c.response);
        EXPECT_EQ(be16(d.rsp, 10), c.length);
        EXPECT_EQ(std::vector<uint8_t>(d.rsp.begin() + 12, d.rsp.begin() + 16),
                  std::vector<uint8_t>(c.upiu.begin() + 12, c.upiu.begin() + 16));
        EXPECT_EQ(be16(d.rsp, 18), c.length);
        EXPECT_EQ(be32(d.rsp, 20), c.value);
        for (size_t i = 0; i < c.data.size(); i++) EXPECT_EQ(d.rsp[32 + i], c.data[i]) << "byte " << i;
    }
}

}  // namespace
