// The DOE mailbox: discovery, request and response dword by dword, abort,
// wrong lengths and unknown protocols, reading past the response, the
// interrupt with its status bit, narrow accesses, and arbitrary guest
// traffic on the registers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hw/pci/msi.h"
#include "hw/pci/pci_test_support.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_doe.h"

using pcitest::Env;

namespace {

constexpr uint16_t kOff = 0x100;
std::vector<uint32_t> sent;

MemAccessResult sink_write(void *, hwaddr, uint64_t data, unsigned, MemAccessAttrs)
{
    sent.push_back((uint32_t)data);
    return MEMTX_OK;
}
MemAccessResult sink_read(void *, hwaddr, uint64_t *data, unsigned, MemAccessAttrs)
{
    *data = 0;
    return MEMTX_OK;
}
const MemoryRegionAccessOps sink_ops = {.read_with_attrs = sink_read,
                                        .write_with_attrs = sink_write,
                                        .endianness = DEVICE_LITTLE_ENDIAN};

// A vendor protocol that answers with its request's dword 2 plus one.
bool echo_handler(PCIEDOECapability *doe)
{
    const uint32_t *req = pcie_doe_get_write_mbox_ptr(doe);
    if (pcie_doe_get_obj_len(req) != 3) {
        return false;
    }
    uint32_t rsp[3] = {req[0], 3, req[2] + 1};
    return pcie_doe_set_rsp(doe, rsp);
}
bool failing_handler(PCIEDOECapability *) { return false; }

const PCIEDOEProtocol protocols[] = {
    {0x1e98, 2, echo_handler},
    {0x1e98, 3, failing_handler},
    {},
};

struct DoeEnv : Env {
    MemoryRegion sink;
    PCIDevice *d;
    PCIEDOECapability doe;

    explicit DoeEnv(bool with_msi = false, const PCIEDOEProtocol *table = protocols, uint16_t vec = 0)
        : Env("t-pcie-host")
    {
        msi_nonbroken = true;
        memory_region_init_io(&sink, OBJECT(host), &sink_ops, nullptr, "t-doe-msi", 0x1000);
        memory_region_add_subregion(get_system_memory(), 0xfee00000, &sink);
        d = add("t-pcie-dev", PCI_DEVFN(2, 0));
        bus->machine_done.notify(&bus->machine_done, nullptr);
        if (with_msi) {
            msi_init(d, 0, 1, true, false, &error_abort);
        }
        pcie_doe_init(d, &doe, kOff, table, true, vec);
        sent.clear();
    }
    ~DoeEnv()
    {
        pcie_doe_fini(&doe);
        memory_region_del_subregion(get_system_memory(), &sink);
        object_unparent(OBJECT(&sink));
    }
    uint32_t rd(uint32_t reg, int size = 4)
    {
        uint32_t v = 0xdeadbeef;
        EXPECT_TRUE(pcie_doe_read_config(&doe, kOff + reg, size, &v));
        return v;
    }
    void wr(uint32_t reg, uint32_t v, int size = 4) { pcie_doe_write_config(&doe, kOff + reg, v, size); }
    void request(std::initializer_list<uint32_t> dws)
    {
        for (uint32_t dw : dws) {
            wr(PCI_EXP_DOE_WR_DATA_MBOX, dw);
        }
    }
    // A control write without interrupt enable also clears it.
    void go(uint32_t more = 0) { wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO | more); }
    bool ready() { return rd(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_READY; }
    bool error() { return rd(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_ERR; }
    // Reads the whole response, advancing after each dword.
    std::vector<uint32_t> response()
    {
        std::vector<uint32_t> out;
        while (ready() && out.size() < 16) {
            out.push_back(rd(PCI_EXP_DOE_RD_DATA_MBOX));
            wr(PCI_EXP_DOE_RD_DATA_MBOX, 0);
        }
        return out;
    }
};

TEST(PcieDoeTest, CapabilityHeaderAndRegisterRange)
{
    DoeEnv e;
    EXPECT_EQ(pci_get_long(e.d->config + kOff), (uint32_t)PCI_EXT_CAP(PCI_EXT_CAP_ID_DOE, 1u, 0u));
    EXPECT_EQ(pcie_find_capability(e.d, PCI_EXT_CAP_ID_DOE), kOff);
    uint32_t v;
    EXPECT_FALSE(pcie_doe_read_config(&e.doe, kOff, 4, &v)) << "the header is read by the default path";
    EXPECT_FALSE(pcie_doe_read_config(&e.doe, kOff + PCI_DOE_SIZEOF, 4, &v));
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CAP), 0u) << "no MSI: no interrupt support";
    EXPECT_EQ(e.rd(PCI_EXP_DOE_STATUS), 0u);
}

TEST(PcieDoeTest, DiscoveryListsEveryProtocol)
{
    const PCIEDOEProtocol one[] = {{0x1e98, 2, echo_handler}, {}};
    DoeEnv e(false, one);
    struct {
        uint8_t index;
        uint32_t entry;
    } cases[] = {
        {0, 0x01000001},  // discovery itself, next 1
        {1, 0x00021e98},  // the protocol, next 0: the last one
        {2, 0x03ffffff},  // beyond the table
    };
    for (auto &c : cases) {
        e.request({0x00000001, 3, c.index});
        e.go();
        EXPECT_EQ(e.response(), (std::vector<uint32_t>{0x00000001, 3, c.entry})) << "index " << (int)c.index;
        EXPECT_FALSE(e.error());
    }
}

TEST(PcieDoeTest, VendorProtocolRoundTrip)
{
    DoeEnv e;
    e.request({0x00021e98, 3, 41});
    e.go();
    EXPECT_TRUE(e.ready());
    EXPECT_EQ(e.rd(PCI_EXP_DOE_RD_DATA_MBOX), 0x00021e98u);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_RD_DATA_MBOX), 0x00021e98u) << "reads do not advance";
    EXPECT_EQ(e.rd(PCI_EXP_DOE_RD_DATA_MBOX, 2), 0u) << "narrow reads of the mailbox give 0";
    EXPECT_EQ(e.response(), (std::vector<uint32_t>{0x00021e98, 3, 42}));
    EXPECT_FALSE(e.ready()) << "the last advance empties the mailbox";
    EXPECT_FALSE(e.error());
    EXPECT_EQ(e.rd(PCI_EXP_DOE_RD_DATA_MBOX), 0u);
}

TEST(PcieDoeTest, RequestsThatAreDiscarded)
{
    struct {
        const char *what;
        std::vector<uint32_t> dws;
    } cases[] = {
        {"header says 4, 3 written", {0x00021e98, 4, 1}},
        {"header says 2, 3 written", {0x00021e98, 2, 1}},
        {"discovery shorter than 3", {0x00000001, 2}},
        {"unregistered protocol", {0x00051e98, 3, 1}},
        {"handler fails", {0x00031e98, 3, 1}},
        {"nothing written", {}},
    };
    for (auto &c : cases) {
        DoeEnv e;
        for (uint32_t dw : c.dws) {
            e.wr(PCI_EXP_DOE_WR_DATA_MBOX, dw);
        }
        e.go();
        EXPECT_FALSE(e.ready()) << c.what;
        EXPECT_FALSE(e.error()) << c.what;
        EXPECT_EQ(e.doe.write_mbox_len, 0u) << c.what;
        // The mailbox is empty again: a good request now works.
        e.request({0x00021e98, 3, 7});
        e.go();
        EXPECT_EQ(e.response(), (std::vector<uint32_t>{0x00021e98, 3, 8})) << c.what;
    }
}

TEST(PcieDoeTest, ReadingPastTheResponseSetsErrorUntilAbort)
{
    DoeEnv e;
    e.wr(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    EXPECT_TRUE(e.error()) << "advancing on an empty response";
    e.request({0x00021e98, 3, 1});
    e.go();
    EXPECT_FALSE(e.ready()) << "Go does nothing while error is set";
    for (int i = 0; i < 8; i++) {
        e.wr(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    }
    EXPECT_TRUE(e.error());

    e.wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_ABORT | PCI_EXP_DOE_CTRL_GO | PCI_EXP_DOE_CTRL_INTR_EN);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_STATUS), 0u);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CTRL), 0u) << "nothing else of an abort write takes effect";
    e.request({0x00021e98, 3, 1});
    e.go();
    EXPECT_EQ(e.response(), (std::vector<uint32_t>{0x00021e98, 3, 2}));
}

TEST(PcieDoeTest, AbortDropsAHalfWrittenRequestAndAResponse)
{
    DoeEnv e;
    e.request({0x00021e98, 3});
    e.wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_ABORT);
    e.request({0x00021e98, 3, 5});
    e.go();
    EXPECT_TRUE(e.ready());
    e.wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_ABORT);
    EXPECT_FALSE(e.ready());
    EXPECT_EQ(e.rd(PCI_EXP_DOE_RD_DATA_MBOX), 0u);
    EXPECT_EQ(e.doe.read_mbox_len, 0u);
}

TEST(PcieDoeTest, ControlWritesAndBusy)
{
    DoeEnv e;
    e.request({0x00021e98, 3, 9});
    e.wr(PCI_EXP_DOE_CTRL, 0x80000002);
    EXPECT_TRUE(e.ready()) << "Go dispatched";
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CTRL), PCI_EXP_DOE_CTRL_INTR_EN) << "abort and go read 0";
    EXPECT_EQ(e.rd(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_BUSY, 0u) << "never busy";
    e.wr(PCI_EXP_DOE_CTRL + 1, 0, 1);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CTRL), PCI_EXP_DOE_CTRL_INTR_EN) << "a write at 0x09 keeps it";
    e.wr(PCI_EXP_DOE_CTRL, 0, 1);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CTRL), 0u) << "a write at the first byte clears it";
    EXPECT_EQ(e.rd(PCI_EXP_DOE_STATUS + 3, 1), 0x80u) << "ready seen through a byte read";
}

TEST(PcieDoeTest, InterruptOncePerStatusClear)
{
    DoeEnv e(true);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CAP), PCI_EXP_DOE_CAP_INTR_SUPP);
    uint8_t cap = e.d->msi_cap;
    e.cfg_write(e.d, cap + PCI_MSI_ADDRESS_LO, 0xfee00000, 4);
    e.cfg_write(e.d, cap + PCI_MSI_DATA_64, 0x4030, 2);
    e.cfg_write(e.d, cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE, 2);
    pci_set_bus_master(e.d, true);
    e.wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_INTR_EN);

    e.request({0x00021e98, 3, 1});
    e.go(PCI_EXP_DOE_CTRL_INTR_EN);
    ASSERT_EQ(sent, (std::vector<uint32_t>{0x4030}));
    EXPECT_TRUE(e.rd(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_INTR);
    e.response();
    e.request({0x00021e98, 3, 2});
    e.go(PCI_EXP_DOE_CTRL_INTR_EN);
    EXPECT_EQ(sent.size(), 1u) << "status still set: no second message";
    e.wr(PCI_EXP_DOE_STATUS, PCI_EXP_DOE_STATUS_INTR);
    EXPECT_FALSE(e.rd(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_INTR);
    e.response();
    e.request({0x00021e98, 3, 3});
    e.go(PCI_EXP_DOE_CTRL_INTR_EN);
    EXPECT_EQ(sent.size(), 2u);
    e.response();
    e.wr(PCI_EXP_DOE_STATUS, PCI_EXP_DOE_STATUS_INTR);
    e.request({0x00021e98, 3, 4});
    e.go();
    EXPECT_EQ(sent.size(), 3u) << "the request completes before the write's enable bit is stored";
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CTRL), 0u) << "then interrupts are off";
}

TEST(PcieDoeTest, VectorBeyondTheEnabledMessagesSendsNothing)
{
    DoeEnv e(true, protocols, 3);
    EXPECT_EQ(e.rd(PCI_EXP_DOE_CAP), PCI_EXP_DOE_CAP_INTR_SUPP | (3u << 1));
    uint8_t cap = e.d->msi_cap;
    e.cfg_write(e.d, cap + PCI_MSI_ADDRESS_LO, 0xfee00000, 4);
    e.cfg_write(e.d, cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE, 2);
    pci_set_bus_master(e.d, true);
    e.wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_INTR_EN);
    e.request({0x00021e98, 3, 1});
    e.go(PCI_EXP_DOE_CTRL_INTR_EN);
    EXPECT_TRUE(e.ready());
    EXPECT_TRUE(e.rd(PCI_EXP_DOE_STATUS) & PCI_EXP_DOE_STATUS_INTR);
    EXPECT_TRUE(sent.empty()) << "the function enabled one message only";
}

TEST(PcieDoeTest, WriteMailboxOverflowEmptiesIt)
{
    DoeEnv e;
    for (uint32_t i = 0; i < PCI_DOE_DW_SIZE_MAX; i++) {
        e.wr(PCI_EXP_DOE_WR_DATA_MBOX, i);
    }
    EXPECT_EQ(e.doe.write_mbox_len, PCI_DOE_DW_SIZE_MAX);
    e.wr(PCI_EXP_DOE_WR_DATA_MBOX, 0);
    EXPECT_EQ(e.doe.write_mbox_len, 0u);
    e.wr(PCI_EXP_DOE_WR_DATA_MBOX, 1, 2);
    EXPECT_EQ(e.doe.write_mbox_len, 0u) << "only 4-byte writes append";
}

// A handler whose response would not fit is refused, not written past
// the read mailbox.
bool greedy_handler(PCIEDOECapability *doe)
{
    static std::vector<uint32_t> rsp(PCI_DOE_DW_SIZE_MAX, 0);
    rsp[0] = 0x00071e98;
    rsp[1] = 0;  // the whole mailbox
    return pcie_doe_set_rsp(doe, rsp.data()) && pcie_doe_set_rsp(doe, rsp.data());
}

TEST(PcieDoeTest, AnyGuestSequenceStaysInsideTheMailboxes)
{
    const PCIEDOEProtocol table[] = {{0x1e98, 2, echo_handler}, {0x1e98, 7, greedy_handler}, {}};
    DoeEnv e(true, table);
    std::mt19937 rng(7);
    const uint32_t words[] = {0x00000001, 0x00021e98, 0x00071e98, 0, 1, 2, 3, 0x3ffff, 0xffffffff};
    for (int i = 0; i < 50000; i++) {
        uint32_t addr = kOff + rng() % 32;
        int size = 1 << (rng() % 3);
        uint32_t val = rng() % 2 ? words[rng() % 9] : (uint32_t)rng();
        if (rng() % 2) {
            pcie_doe_write_config(&e.doe, addr, val, size);
        } else {
            uint32_t v;
            pcie_doe_read_config(&e.doe, addr, size, &v);
        }
        ASSERT_LE(e.doe.write_mbox_len, PCI_DOE_DW_SIZE_MAX);
        ASSERT_LE(e.doe.read_mbox_len, PCI_DOE_DW_SIZE_MAX);
    }
    e.wr(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_ABORT);
    e.request({0x00071e98, 2});
    e.go();
    EXPECT_FALSE(e.ready()) << "the second copy did not fit";
}

}  // namespace
