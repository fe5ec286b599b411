// Namespace Attachment through the test protocol: refusals of bad
// namespace identifiers and controller lists, detaching and attaching the
// controller's namespace with the namespace-changed event, and a list
// whose second controller does not exist.

#include <string.h>

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

class NvmeAttachYtest : public NvmeYtest {
protected:
    // Builds the controller list in guest memory at kData: a 16-bit little-endian count, then the
    // 16-bit IDs. The page holds at most 2047 IDs, and nothing here checks that. A sel of 0
    // attaches and 1 detaches.
    uint16_t attach(uint32_t nsid, uint8_t sel, const std::vector<uint16_t> &ctrls)
    {
        std::vector<uint8_t> list(4096, 0);
        list[0] = (uint8_t)ctrls.size();
        list[1] = (uint8_t)(ctrls.size() >> 8);
        for (size_t i = 0; i < ctrls.size(); i++) {
            list[2 + 2 * i] = (uint8_t)ctrls[i];
            list[3 + 2 * i] = (uint8_t)(ctrls[i] >> 8);
        }
        mem_write(kData, list);
        Cmd c;
        c.opc = 0x15;
        c.nsid = nsid;
        c.prp1 = kData;
        c.cdw10 = sel;
        return admin(c).status;
    }
    // The active namespace list (Identify CNS 2).
    std::vector<uint32_t> active()
    {
        Cmd id;
        id.opc = 0x06;
        id.prp1 = kList;
        id.cdw10 = 2;
        EXPECT_EQ(admin(id).status, 0);
        // 64 bytes cover the first 16 entries; zero entries are skipped as unused.
        std::vector<uint8_t> b = mem_read(kList, 64);
        std::vector<uint32_t> out;
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            uint32_t v = b[i] | b[i + 1] << 8 | b[i + 2] << 16 | (uint32_t)b[i + 3] << 24;
            if (v) out.push_back(v);
        }
        return out;
    }
};

TEST_F(NvmeAttachYtest, DetachAndAttachTheControllersNamespace)
{
    start_q35();
    enable();
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kList;
    id.cdw10 = 1;
    ASSERT_EQ(admin(id).status, 0);
    // Bytes 78 and 79 of the Identify Controller data hold the controller ID, so the table need
    // not assume its value.
    std::vector<uint8_t> ctrl = mem_read(kList + 78, 2);
    uint16_t cntlid = (uint16_t)(ctrl[0] | ctrl[1] << 8);

    // Rows run in order on one controller and build on each other's state. Status 0x4118 is Do Not
    // Retry (0x4000), command-specific type (0x100) and code 0x18.
    struct Case {
        const char *what;
        uint32_t nsid;
        uint8_t sel;
        std::vector<uint16_t> ctrls;
        uint16_t status;
    } cases[] = {
        {"namespace 0", 0, 0, {cntlid}, 0x400B},
        {"namespace above the limit", 300, 0, {cntlid}, 0x400B},
        {"broadcast", 0xFFFFFFFF, 0, {cntlid}, 0x4002},
        {"no such namespace", 9, 0, {cntlid}, 0x4002},
        {"empty list", 1, 0, {}, 0x411C},
        {"unknown controller", 1, 1, {300}, 0x411C},
        {"already attached", 1, 0, {cntlid}, 0x4118},
        {"unknown selection", 1, 5, {cntlid}, 0x4002},
        {"detach", 1, 1, {cntlid}, 0},
        {"detach again", 1, 1, {cntlid}, 0x411A},
        {"attach, then a missing controller", 1, 0, {cntlid, 7}, 0x411C},
        {"attached by the first entry", 1, 0, {cntlid}, 0x4118},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(attach(c.nsid, c.sel, c.ctrls), c.status) << c.what;
        // Checked inside the loop because a later row attaches the namespace again. The match is
        // on the exact row name.
        if (!strcmp(c.what, "detach")) {
            EXPECT_EQ(active(), std::vector<uint32_t>{}) << c.what;
        }
    }
    // The row that failed on controller 7 had already attached cntlid.
    EXPECT_EQ(active(), std::vector<uint32_t>{1});
    // The changed-namespace log names namespace 1.
    Cmd log;
    log.opc = 0x02;
    log.prp1 = kList;
    // The dword count is zero-based: 1023 asks for 1024 dwords, 4096 bytes.
    log.cdw10 = 0x04 | (1023u << 16);
    ASSERT_EQ(admin(log).status, 0);
    std::vector<uint8_t> l = mem_read(kList, 8);
    EXPECT_EQ(l[0], 1);
    // Low byte of the second entry: two changes to namespace 1 leave one entry.
    EXPECT_EQ(l[4], 0);
}

}  // namespace
