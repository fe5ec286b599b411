// Advanced error reporting on a root port with a PCI Express-to-PCI bridge
// below it: names, refused injections, severity and masks, the queue of
// headers and its overflow, root error status, messages and interrupts.
#include <gtest/gtest.h>

#include "hw/pci-bridge/pcie_port_test_support.h"

using porttest::PcieEnv;

namespace {

// Injects PCI Express errors by name and checks what the guest would then read from configuration
// space. The fixture puts a root port on bus 0 and a bridge function on bus 1, and its helper
// turns a name into an error record for the function in ep. Tests then read that function's status
// and header log, and the root port's error status, to see how far the error travelled. The
// message counter and msi_nonbroken are globals set by the constructor, so one fixture should
// exist at a time.
int msgs;
void count_msg(PCIDevice *, MSIAddressData) { msgs++; }

// Tests may point ep at rp, which makes the port itself the erring function for both injection and
// register reads.
struct Aer {
    PcieEnv e;
    PCIDevice *rp = nullptr;  // root port, bus 0
    PCIDevice *ep = nullptr;  // erring function, bus 1
    Aer(const char *rp_type = "pcie-root-port")
    {
        // Set before the port is created, because setting up message interrupts depends on it; the
        // destructor clears it again for the next test.
        msi_nonbroken = true;
        rp = e.port(rp_type, PCI_DEVFN(1, 0), {{"chassis", "60"}});
        // Bus number 1 on the secondary side gives the function below the requester ID 0x100 that
        // the root port later records.
        e.wr(rp, PCI_SECONDARY_BUS, 1, 1);
        e.wr(rp, PCI_SUBORDINATE_BUS, 1, 1);
        ep = e.port("pcie-pci-bridge", PCI_DEVFN(0, 0), {}, nullptr,
                    pci_bridge_get_sec_bus(PCI_BRIDGE(rp)));
        msgs = 0;
        // Replaces delivery with the counter, so a test sees the number of messages and none goes
        // to an interrupt controller.
        rp->msi_trigger = count_msg;
    }
    ~Aer() { msi_nonbroken = false; }
    // The parser decides whether the error is correctable, and the record's flag follows it. A
    // nonzero h0 becomes the first header dword and marks the header valid; zero means an error
    // without a header.
    int inject(const char *name, uint16_t flags = 0, uint32_t h0 = 0)
    {
        uint32_t st;
        bool cor;
        EXPECT_EQ(pcie_aer_parse_error_string(name, &st, &cor), 0);
        PCIEAERErrorRecord r = {};
        r.status = st;
        r.source_id = pci_requester_id(ep);
        r.flags = (uint16_t)(flags | (cor ? PCIE_AER_ERR_IS_CORRECTABLE : 0));
        r.header[0] = h0;
        if (h0) {
            r.flags |= PCIE_AER_ERR_HEADER_VALID;
        }
        return pcie_aer_inject_error(ep, &r);
    }
    // Relies on the AER capability being at 0x100, the start of extended configuration space, in
    // both functions.
    uint32_t aer(PCIDevice *d, uint32_t reg) { return e.rd(d, 0x100 + reg, 4); }
    uint32_t devsta(PCIDevice *d) { return e.rd(d, d->exp.exp_cap + PCI_EXP_DEVSTA, 2); }
    // Every reporting path open from the function up to the root port.
    void open_path()
    {
        // The four low bits enable reporting of correctable, non-fatal, fatal and unsupported
        // request errors.
        e.wr(ep, ep->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, 2);
        e.wr(rp, rp->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, 2);
        // SERR# enable in the bridge control register lets errors from the secondary side pass
        // upward.
        e.wr(rp, PCI_BRIDGE_CONTROL, 0x2, 2);
    }
};

TEST(PcieAerTest, ErrorNames)
{
    // Matching is exact: lower case, an empty name and a trailing space are all refused. The
    // outputs are compared only when parsing succeeds.
    static const struct {
        const char *name;
        int rc;
        uint32_t status;
        bool cor;
    } cases[] = {
        {"DLP", 0, 0x10, false},        {"TLP_PRF_BLOCKED", 0, 0x02000000, false},
        {"UNSUP", 0, 0x00100000, false}, {"RCVR", 0, 1, true},
        {"HL_OVERFLOW", 0, 0x8000, true}, {"REP_TIMER", 0, 0x1000, true},
        {"dlp", -EINVAL, 0, false},     {"", -EINVAL, 0, false},
        {"DLP ", -EINVAL, 0, false},
    };
    for (const auto &c : cases) {
        uint32_t st = 0;
        bool cor = false;
        EXPECT_EQ(pcie_aer_parse_error_string(c.name, &st, &cor), c.rc) << c.name;
        if (!c.rc) {
            EXPECT_EQ(st, c.status) << c.name;
            EXPECT_EQ(cor, c.cor) << c.name;
        }
    }
}

TEST(PcieAerTest, RefusedInjections)
{
    Aer a;
    // In order: no bit, two bits, a bit not valid as uncorrectable, a valid bit with the TLP
    // prefix flag, a bit not valid as correctable, and two correctable bits. Status 0x1 is refused
    // here for lack of the correctable flag, while "RCVR" uses the same bit with it.
    static const struct {
        uint32_t status;
        uint16_t flags;
    } bad[] = {
        {0, 0}, {0x30, 0}, {0x1, 0}, {0x10, PCIE_AER_ERR_TLP_PREFIX_PRESENT},
        {0x2, PCIE_AER_ERR_IS_CORRECTABLE}, {0x41, PCIE_AER_ERR_IS_CORRECTABLE},
    };
    for (const auto &c : bad) {
        PCIEAERErrorRecord r = {};
        r.status = c.status;
        r.flags = c.flags;
        EXPECT_EQ(pcie_aer_inject_error(a.ep, &r), -EINVAL) << c.status;
    }
    PCIDevice *conv = a.e.add("t-pci-dev", PCI_DEVFN(3, 0));
    ASSERT_TRUE(conv);
    PCIEAERErrorRecord r = {};
    // The same status is accepted on an Express function, so the refusal comes from the
    // conventional device.
    r.status = 0x10;
    EXPECT_EQ(pcie_aer_inject_error(conv, &r), -ENOSYS);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_UNCOR_STATUS), 0u);
}

TEST(PcieAerTest, SeverityAndMasks)
{
    Aer a;
    // Unsupported request with nothing enabled: detected, nothing sent.
    EXPECT_EQ(a.inject("UNSUP"), 0);
    // 0xa is non-fatal error detected (0x2) plus unsupported request detected (0x8).
    EXPECT_EQ(a.devsta(a.ep), 0xau);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_UNCOR_STATUS), PCI_ERR_UNC_UNSUP);
    EXPECT_EQ(a.aer(a.rp, PCI_ERR_ROOT_STATUS) & 0x7f, 0u);

    // Malformed TLP is fatal until the guest lowers its severity.
    a.e.wr(a.ep, a.ep->exp.exp_cap + PCI_EXP_DEVSTA, 0xf, 2);
    EXPECT_EQ(a.inject("MALF_TLP"), 0);
    EXPECT_EQ(a.devsta(a.ep), 0x4u);
    a.e.wr(a.ep, 0x100 + PCI_ERR_UNCOR_STATUS, 0xffffffff, 4);
    // Bit 0x40000 is the malformed TLP error; clearing it in the severity register makes that
    // error non-fatal, so device status becomes 0x2 instead of 0x4.
    a.e.wr(a.ep, 0x100 + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SEVERITY_DEFAULT & ~0x40000u, 4);
    a.e.wr(a.ep, a.ep->exp.exp_cap + PCI_EXP_DEVSTA, 0xf, 2);
    EXPECT_EQ(a.inject("MALF_TLP"), 0);
    EXPECT_EQ(a.devsta(a.ep), 0x2u);
    a.e.wr(a.ep, 0x100 + PCI_ERR_UNCOR_STATUS, 0xffffffff, 4);

    // Masked internal error: the status bit only.
    a.open_path();
    // Every reporting path is open now, so the mask alone keeps this error from the root port. The
    // header is nonzero to show that masking also keeps it out of the log.
    EXPECT_EQ(a.inject("INTN", 0, 0x11223344), 0);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_UNCOR_STATUS), 0x00400000u);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_HEADER_LOG), 0u);
    EXPECT_EQ(a.aer(a.rp, PCI_ERR_ROOT_STATUS) & 0x7f, 0u);

    // A masked correctable error is counted but not reported.
    a.e.wr(a.ep, 0x100 + PCI_ERR_COR_MASK, 0x40 | PCI_ERR_COR_MASK_DEFAULT, 4);
    EXPECT_EQ(a.inject("BAD_TLP"), 0);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_COR_STATUS), 0x40u);
    EXPECT_EQ(a.aer(a.rp, PCI_ERR_ROOT_STATUS) & 0x7f, 0u);
}

TEST(PcieAerTest, HeaderQueue)
{
    Aer a;
    // The port keeps a queue ("aer_log_max" 8); the bridge has none.
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_CAP) & PCI_ERR_CAP_MHRC, 0u);
    // From here on injections and reads go to the port, which has the queue.
    a.ep = a.rp;
    a.e.wr(a.ep, 0x100 + PCI_ERR_CAP, PCI_ERR_CAP_MHRE, 4);
    ASSERT_EQ(a.inject("DLP", 0, 0x01020304), 0);
    ASSERT_EQ(a.inject("SDN", 0, 0x0a0b0c0d), 0);
    // The first error pointer is a bit number: DLP is 0x10, bit 4. SDN is 0x20, bit 5, and waits
    // in the queue, so log_num is 1 and not 2.
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 4u);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_HEADER_LOG), 0x04030201u);  // big-endian dword
    EXPECT_EQ(a.ep->exp.aer_log.log_num, 1);
    // The guest clears the first error: the queued one comes forward.
    a.e.wr(a.ep, 0x100 + PCI_ERR_UNCOR_STATUS, 0x10, 4);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK, 5u);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_HEADER_LOG), 0x0d0c0b0au);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_UNCOR_STATUS), 0x20u);
    EXPECT_EQ(a.ep->exp.aer_log.log_num, 0);

    // Eight queued errors fill the log; the ninth overflows the headers.
    for (int i = 0; i < 8; i++) {
        // SDN still occupies the header log, so all eight errors go to the queue and fill it
        // exactly.
        ASSERT_EQ(a.inject("POISON_TLP", 0, 0x100 + i), 0);
    }
    EXPECT_EQ(a.ep->exp.aer_log.log_num, 8);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_COR_STATUS), 0u);
    ASSERT_EQ(a.inject("ECRC", 0, 0x200), 0);
    EXPECT_EQ(a.aer(a.ep, PCI_ERR_COR_STATUS), PCI_ERR_COR_HL_OVERFLOW);
    // The overflow is itself a correctable error, hence the correctable bit in device status.
    EXPECT_TRUE(a.devsta(a.ep) & 0x1);

    // Without multiple header recording a guest write drops the queue.
    a.e.wr(a.ep, 0x100 + PCI_ERR_CAP, 0, 4);
    EXPECT_EQ(a.ep->exp.aer_log.log_num, 0);
}

TEST(PcieAerTest, RootStatusAndMessages)
{
    Aer a;
    a.open_path();
    uint16_t src = pci_requester_id(a.ep);
    // Bus 1 in the upper byte, device and function 0 in the lower.
    ASSERT_EQ(src, 0x100);
    // Nothing is cleared between the steps, so each value includes the earlier ones. DLP brings
    // the status to 0x57; the non-fatal ECRC adds 0x08 for multiple uncorrectable errors and 0x20
    // for a non-fatal one, giving 0x7f.
    static const struct {
        const char *name;
        uint32_t root_status;
    } seq[] = {
        {"RCVR", PCI_ERR_ROOT_COR_RCV},
        {"BAD_DLLP", PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_MULTI_COR_RCV},
        {"DLP", 0x3 | PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_FIRST_FATAL | PCI_ERR_ROOT_FATAL_RCV},
        {"ECRC", 0x7f},
    };
    for (const auto &s : seq) {
        ASSERT_EQ(a.inject(s.name), 0) << s.name;
        EXPECT_EQ(a.aer(a.rp, PCI_ERR_ROOT_STATUS) & 0x7f, s.root_status) << s.name;
    }
    EXPECT_EQ(a.e.rd(a.rp, 0x100 + PCI_ERR_ROOT_ERR_SRC, 2), src);
    EXPECT_EQ(a.e.rd(a.rp, 0x100 + PCI_ERR_ROOT_SRC_UNCOR, 2), src);
    // Bit 0x4000 of the secondary status is received system error.
    EXPECT_TRUE(a.e.rd(a.rp, PCI_SEC_STATUS, 2) & 0x4000);
    // The interrupt is off: no message and, with INTx, the line follows
    // the enabled received severities.
    EXPECT_EQ(msgs, 0);
    // Enables the fatal severity after the error came in: the line rises at once from the status
    // already recorded, and drops when the enable is cleared.
    a.e.wr(a.rp, 0x100 + PCI_ERR_ROOT_COMMAND, 0x4, 4);
    EXPECT_TRUE(a.rp->irq_state & 1);
    a.e.wr(a.rp, 0x100 + PCI_ERR_ROOT_COMMAND, 0, 4);
    EXPECT_FALSE(a.rp->irq_state & 1);
    a.e.wr(a.rp, 0x100 + PCI_ERR_ROOT_COMMAND, 0x4, 4);
    EXPECT_TRUE(a.rp->irq_state & 1);
    a.e.wr(a.rp, 0x100 + PCI_ERR_ROOT_COMMAND, 0, 4);
}

TEST(PcieAerTest, OneMessagePerEnabledSeverity)
{
    Aer a("ioh3420");
    a.open_path();
    uint8_t msi = a.rp->msi_cap;
    // Message control sits two bytes into the MSI capability.
    a.e.wr(a.rp, msi + 2, 0x1, 2);  // MSI enable, one vector
    a.e.wr(a.rp, 0x100 + PCI_ERR_ROOT_COMMAND, 0x7, 4);
    EXPECT_EQ(a.aer(a.rp, PCI_ERR_ROOT_STATUS) >> 27, 0u);
    ASSERT_EQ(a.inject("DLP"), 0);
    // Clears the function's own status but not the root port's. The second DLP therefore meets a
    // fatal bit still set at the root and sends no further message.
    a.e.wr(a.ep, 0x100 + PCI_ERR_UNCOR_STATUS, 0xffffffff, 4);
    ASSERT_EQ(a.inject("DLP"), 0);
    EXPECT_EQ(msgs, 1);
    // With the root status cleared, the next fatal error is a new event and the count goes to 2.
    a.e.wr(a.rp, 0x100 + PCI_ERR_ROOT_STATUS, 0x7f, 4);
    a.e.wr(a.ep, 0x100 + PCI_ERR_UNCOR_STATUS, 0xffffffff, 4);
    ASSERT_EQ(a.inject("DLP"), 0);
    EXPECT_EQ(msgs, 2);
}

TEST(PcieAerTest, SavedLogRefusesMoreThanItsCapacity)
{
    Aer a;
    a.ep = a.rp;
    a.e.wr(a.ep, 0x100 + PCI_ERR_CAP, PCI_ERR_CAP_MHRE, 4);
    ASSERT_EQ(a.inject("DLP", 0, 1), 0);
    ASSERT_EQ(a.inject("SDN", 0, 2), 0);
    PCIEAERLog *log = &a.rp->exp.aer_log;
    log->log_num = 0;
    std::string good = bridgetest::save_state(log, &vmstate_pcie_aer_log);
    // The unmodified state must load first, which shows that the refusal below comes from the
    // changed count.
    EXPECT_TRUE(bridgetest::load_state(log, &vmstate_pcie_aer_log, good));
    std::string over = good;
    over[0] = 0;
    // The count is the first field of the saved state, 16 bits with the high byte first, so bytes
    // 0 and 9 read as 9.
    over[1] = 9;  // log_num 9 with a capacity of 8
    EXPECT_FALSE(bridgetest::load_state(log, &vmstate_pcie_aer_log, over));
}

}  // namespace
