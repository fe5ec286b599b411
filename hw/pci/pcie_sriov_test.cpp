// SR-IOV: VF placement limits, enabling by NumVFs and VF Enable, the
// NumVFs/TotalVFs guard, VF BARs carved from the PF's VF BAR registers,
// reset and function-level reset, user-created VFs, and arbitrary guest
// writes over the capability.
#include <gtest/gtest.h>

#include <string>

#include "hw/pci/pci_test_support.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_regs.h"
#include "hw/pci/pcie_sriov.h"

using pcitest::Env;
using pcitest::TDev;

namespace {

// Extended configuration space starts at 0x100, and the first extended capability has to sit
// there, so each PF in these tests has SR-IOV at the head of its list.
constexpr uint16_t kCap = 0x100;
// Serves both as the size of a VF's own region and as the size declared in the PF's capability.
// The two must agree, because VF n is expected at the VF BAR plus n * kVfBar. It has to stay a
// power of two for the sizing check to hold.
constexpr uint64_t kVfBar = 0x4000;

// Placement of the PF-created VFs of the next "t-sriov-pf".
struct PfParams {
    // With these defaults a PF at function 0 gets VFs at 0x80, 0x82 and so on up to 0x8e. A test
    // that changes them must do so before it adds the PF, since pf_realize reads them at that
    // moment.
    uint16_t total = 8, offset = 0x80, stride = 2;
} params;

// Realizes a VF both when the PF creates it and when user_dev does. It registers its BAR 0 like
// any function would; the address that BAR ends up at is decided by the PF's capability.
void vf_realize(PCIDevice *d, Error **errp)
{
    TDev *t = (TDev *)d;
    if (pcie_endpoint_cap_init(d, 0) < 0) {
        error_setg(errp, "no PCI Express capability");
        return;
    }
    pcie_cap_flr_init(d);
    memory_region_init_io(&t->bar[0], OBJECT(d), &pcitest::bar_ops, (void *)0, "t-vf-bar0",
                          kVfBar);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &t->bar[0]);
}

// The SR-IOV capability must exist before a VF BAR can be declared in it, so a refused placement
// returns early with errp already set. The same count is passed for InitialVFs and TotalVFs.
void pf_realize(PCIDevice *d, Error **errp)
{
    if (pcie_endpoint_cap_init(d, 0) < 0) {
        error_setg(errp, "no PCI Express capability");
        return;
    }
    pcie_cap_flr_init(d);
    if (!pcie_sriov_pf_init(d, kCap, "t-sriov-vf", 0x10ca, params.total, params.total,
                            params.offset, params.stride, errp)) {
        return;
    }
    pcie_sriov_pf_init_vf_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, kVfBar);
}

// Finding no VFs that name this PF is not an error: the function then realizes without the
// capability, which the refusal test relies on. Failures travel through errp, so the return value
// is not needed.
void upf_realize(PCIDevice *d, Error **errp)
{
    if (pcie_endpoint_cap_init(d, 0) < 0) {
        error_setg(errp, "no PCI Express capability");
        return;
    }
    pcie_sriov_pf_init_from_user_created_vfs(d, kCap, errp);
}

void sriov_exit(PCIDevice *d) { pcie_sriov_pf_exit(d); }

// The default handler runs first so that the new Device Control value is in configuration space
// when the function-level reset check looks at the write.
void flr_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    pci_default_write_config(d, addr, val, len);
    pcie_cap_flr_write_config(d, addr, val, len);
}

void sriov_class_init(ObjectClass *oc, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
    // The class data carries a small integer in a pointer: 0 is the PF that creates its VFs, 1 the
    // VF, 2 the PF that adopts user-created ones.
    int kind = (int)(uintptr_t)data;
    k->realize = kind == 0 ? pf_realize : kind == 1 ? vf_realize : upf_realize;
    k->exit = sriov_exit;
    k->config_write = flr_write_config;
    k->vendor_id = 0x8086;
    // 0x10ca is also the VF device ID that pf_realize puts in the capability, and the ID a
    // user-created VF must show again once its PF is gone.
    k->device_id = kind == 1 ? 0x10ca : 0x10c9;
    k->class_id = 0x0200;
    // Only the VF type may be given "sriov-pf" by a user. A type without this flag is turned away,
    // as the refusal test checks with t-pcie-dev.
    k->sriov_vf_user_creatable = kind == 1;
}

void register_sriov_types()
{
    // The fixture is constructed anew for each test while registered types last for the whole
    // process, so a second registration of the same names has to be prevented.
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const TypeDescriptor types[] = {
        {.name = "t-sriov-pf", .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(TDev),
         .class_init = sriov_class_init, .class_data = (void *)0,
         .interfaces = pcitest::express_ifaces},
        {.name = "t-sriov-vf", .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(TDev),
         .class_init = sriov_class_init, .class_data = (void *)1,
         .interfaces = pcitest::express_ifaces},
        {.name = "t-sriov-upf", .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(TDev),
         .class_init = sriov_class_init, .class_data = (void *)2,
         .interfaces = pcitest::express_ifaces},
    };
    type_register_static_array(types, 3);
}

struct SriovTest : ::testing::Test {
    // The env member is built before this body runs, so the types become known after the bus
    // exists but before a test adds its first device.
    SriovTest() { register_sriov_types(); }
    // params is a global that tests overwrite. Without this, the total of 4 set by the capability
    // write test, for example, would leak into whichever test ran next.
    void SetUp() override { params = PfParams{}; }
    Env env{"t-pcie-host"};

    // A guest configuration write through the MMCONFIG-sized common path.
    void wr(PCIDevice *d, uint32_t off, uint32_t val, unsigned len)
    {
        pci_host_config_write_common(d, off, PCIE_CONFIG_SPACE_SIZE, val, len);
    }
    uint32_t rd(PCIDevice *d, uint32_t off, unsigned len)
    {
        return pci_host_config_read_common(d, off, PCIE_CONFIG_SPACE_SIZE, len);
    }
    // Looks in the bus table directly, so it finds disabled VFs too, unlike
    // pcie_sriov_get_vf_at_index. For a PF at 0 and n = 3 the default placement gives 0 + 0x80 + 3
    // * 2 = 0x86. It is only right while params still holds the values the PF was created with.
    PCIDevice *vf_at(PCIDevice *pf, int n)
    {
        return env.bus->devices[pf->devfn + params.offset + n * params.stride];
    }
    // The id and the PF name must be set before realize, because that is when VFs and PF are
    // matched by name. Either may be null for a device that has no such role. A refused device
    // comes back as null with the reason in err.
    PCIDevice *user_dev(const char *type, int devfn, const char *id, const char *pf_id,
                        std::string *err)
    {
        PCIDevice *d = pci_new(devfn, type);
        if (id) {
            d->parent_obj.id = g_strdup(id);
        }
        if (pf_id) {
            d->sriov_pf = g_strdup(pf_id);
        }
        return Env::realize(d, env.bus, err);
    }
};

TEST_F(SriovTest, VfPlacementMustFitTheBus)
{
    // The last VF, at devfn + offset + (total - 1) * stride, must not pass 255. The first row ends
    // at 0 + 1 + 254 = 255 and fits, the second reaches 256. The third reaches 0x08 + 0xf0 + 14 =
    // 0x106, the fourth only 0x96. With no VFs there is no last one, so even huge offsets are
    // accepted.
    struct {
        int devfn;
        uint16_t total, offset, stride;
        bool ok;
    } cases[] = {
        {0, 255, 1, 1, true},
        {0, 256, 1, 1, false},
        {0x08, 8, 0xf0, 2, false},
        {0x08, 8, 0x80, 2, true},
        {0x08, 0, 0xffff, 0xffff, true},
    };
    for (auto &c : cases) {
        params = PfParams{c.total, c.offset, c.stride};
        std::string err;
        PCIDevice *pf = env.add("t-sriov-pf", c.devfn, false, &err);
        EXPECT_EQ(pf != nullptr, c.ok) << c.total << " " << err;
        if (!c.ok) {
            EXPECT_EQ(err, "VF addr overflows");
            continue;
        }
        EXPECT_EQ(pf->exp.sriov_total_vfs, c.total);
        if (c.total) {
            PCIDevice *last = env.bus->devices[c.devfn + c.offset + (c.total - 1) * c.stride];
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(pcie_sriov_get_pf(last), pf);
            EXPECT_EQ(pcie_sriov_vf_number(last), c.total - 1);
        }
        // Removing the PF must take its VFs with it. The next row reuses the same function
        // numbers, so a VF left behind would disturb it as well as fail the loop below.
        object_unparent(OBJECT(pf));
        for (int i = 1; i < PCI_DEVFN_MAX; i++) {
            EXPECT_EQ(env.bus->devices[i], nullptr) << i;
        }
    }
}

TEST_F(SriovTest, NumVfsAndVfEnable)
{
    PCIDevice *pf = env.add("t-sriov-pf", 0);
    ASSERT_NE(pf, nullptr);
    EXPECT_TRUE(pf->cap_present & YAVO_PCI_CAP_MULTIFUNCTION);
    EXPECT_EQ(rd(pf, kCap, 4) & 0xffff, PCI_EXT_CAP_ID_SRIOV);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_TOTAL_VF, 2), 8u);
    // One 32-bit read covers two registers: First VF Offset 0x80 in the low half and VF Stride 2
    // in the high half.
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_VF_OFFSET, 4), 0x00020080u);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_VF_DID, 2), 0x10cau);
    // Bit n of the supported page sizes stands for 4 KiB << n, so 0x553 offers 4 KiB, 8 KiB, 64
    // KiB, 256 KiB, 1 MiB and 4 MiB.
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_SUP_PGSIZE, 4), 0x553u);

    // Disabled VFs read all ones; attached ones carry 0xFFFF IDs anyway.
    EXPECT_EQ(rd(vf_at(pf, 0), PCI_VENDOR_ID, 4), 0xffffffffu);
    EXPECT_EQ(pci_get_long(vf_at(pf, 0)->config + PCI_VENDOR_ID), 0xffffffffu);

    // Writing NumVFs alone brings nothing up; the count takes effect only when VF Enable is set
    // after it.
    wr(pf, kCap + PCI_SRIOV_NUM_VF, 4, 2);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 0);
    wr(pf, kCap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE, 2);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 4);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(vf_at(pf, i)->enabled, i < 4) << i;
    }
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 3), vf_at(pf, 3));
    EXPECT_EQ(pcie_sriov_get_vf_at_index(pf, 4), nullptr);
    // The IDs of an enabled VF still read all ones, so they cannot tell it from a disabled one.
    // The header type can: it now reads 0, which shows the function answers.
    EXPECT_EQ(rd(vf_at(pf, 0), PCI_VENDOR_ID, 4), 0xffffffffu);
    EXPECT_EQ(rd(vf_at(pf, 0), PCI_HEADER_TYPE, 1), 0u);

    // NumVFs is frozen while VF Enable is set.
    wr(pf, kCap + PCI_SRIOV_NUM_VF, 7, 2);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_NUM_VF, 2), 4u);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 4);

    wr(pf, kCap + PCI_SRIOV_CTRL, 0, 2);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 0);
    for (int i = 0; i < 8; i++) {
        EXPECT_FALSE(vf_at(pf, i)->enabled) << i;
    }

    // Above TotalVFs, VF Enable cannot be set until NumVFs comes down.
    wr(pf, kCap + PCI_SRIOV_NUM_VF, 9, 2);
    wr(pf, kCap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE, 2);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_CTRL, 2), 0u);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 0);
    // Equal to TotalVFs is the highest count allowed, so the same VF Enable write that was dropped
    // for 9 is now accepted.
    wr(pf, kCap + PCI_SRIOV_NUM_VF, 8, 2);
    wr(pf, kCap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE, 2);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 8);
}

TEST_F(SriovTest, VfBarsComeFromThePfCapability)
{
    PCIDevice *pf = env.add("t-sriov-pf", 0);
    ASSERT_NE(pf, nullptr);
    // Sizing: the VF BAR keeps its 64-bit type and sizes to one VF's BAR.
    wr(pf, kCap + PCI_SRIOV_BAR, 0xffffffff, 4);
    // The mask is ~0x3fff, or 0xffffc000 in the low half, and the 4 is the 64-bit memory type,
    // giving 0xffffc004. The size is that of one VF, not of all eight together.
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_BAR, 4), (uint32_t)~(kVfBar - 1) | 4u);
    wr(pf, kCap + PCI_SRIOV_BAR, 0xe0000000, 4);
    wr(pf, kCap + PCI_SRIOV_BAR + 4, 0, 4);
    wr(pf, kCap + PCI_SRIOV_NUM_VF, 3, 2);
    wr(pf, kCap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE, 2);
    for (int i = 0; i < 3; i++) {
        wr(vf_at(pf, i), PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
        // The test region answers with 0xba000000 plus the offset inside it, so offset 8 must give
        // 0xba000008. VF 2 is read at 0xe0000000 + 2 * 0x4000 + 8 = 0xe0008008.
        EXPECT_EQ(env.mem_read(0xe0000000 + i * kVfBar + 8), 0xba000008u) << i;
    }
    // A VF's own BAR registers are not where its address comes from.
    wr(vf_at(pf, 1), PCI_BASE_ADDRESS_0, 0xd0000000, 4);
    EXPECT_EQ(pci_get_bar_addr(vf_at(pf, 1), 0), 0xe0000000 + kVfBar);
    // Moving the VF BAR while the VFs are enabled moves every VF.
    wr(pf, kCap + PCI_SRIOV_BAR, 0xc0000000, 4);
    EXPECT_EQ(pci_get_bar_addr(vf_at(pf, 2), 0), 0xc0000000 + 2 * kVfBar);
    EXPECT_EQ(env.mem_read(0xc0000000 + 2 * kVfBar), 0xba000000u);
    EXPECT_NE(env.mem_read(0xe0000000), 0xba000000u);
    // Disabling unmaps them.
    wr(pf, kCap + PCI_SRIOV_CTRL, 0, 2);
    EXPECT_EQ(pci_get_bar_addr(vf_at(pf, 0), 0), PCI_BAR_UNMAPPED);
}

TEST_F(SriovTest, ResetAndFunctionLevelReset)
{
    PCIDevice *pf = env.add("t-sriov-pf", 0);
    ASSERT_NE(pf, nullptr);
    // The same offset is used for a VF further down. That holds because both realize functions add
    // the Express capability as their first step.
    uint8_t exp = pf->exp.exp_cap;
    // NumVFs has to be written before VF Enable, which freezes it. The page size is set to 2, away
    // from its reset value of 1, so that a reset can be seen to restore it. A failed ASSERT leaves
    // only this lambda, not the test.
    auto enable = [&]() {
        wr(pf, kCap + PCI_SRIOV_BAR, 0xe0000000, 4);
        wr(pf, kCap + PCI_SRIOV_SYS_PGSIZE, 2, 4);
        wr(pf, kCap + PCI_SRIOV_NUM_VF, 2, 2);
        wr(pf, kCap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE, 2);
        ASSERT_EQ(pcie_sriov_num_vfs(pf), 2);
    };
    // Reset clears the address in the VF BAR but keeps the type bits, hence 4 and not 0, and
    // TotalVFs must survive because it describes the device and is not guest state.
    auto expect_reset = [&](const char *how) {
        EXPECT_EQ(pcie_sriov_num_vfs(pf), 0) << how;
        EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_CTRL, 2), 0u) << how;
        EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_NUM_VF, 2), 0u) << how;
        EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_SYS_PGSIZE, 4), 1u) << how;
        EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_BAR, 4), 4u) << how;
        EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_TOTAL_VF, 2), 8u) << how;
        EXPECT_FALSE(vf_at(pf, 0)->enabled) << how;
    };
    enable();
    pci_device_reset(pf);
    expect_reset("reset");

    enable();
    // A VF's own function-level reset leaves the PF and the other VFs be.
    wr(vf_at(pf, 1), exp + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR, 2);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 2);
    EXPECT_TRUE(vf_at(pf, 0)->enabled && vf_at(pf, 1)->enabled);
    // The PF's disables its VFs.
    wr(pf, exp + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR, 2);
    expect_reset("FLR");
}

TEST_F(SriovTest, UserCreatedVfs)
{
    std::string err;
    // The VFs come first and name a PF that does not exist yet. When it arrives, the layout is
    // worked out from their positions: offset 0x10 - 0, stride 0x12 - 0x10 = 2 and a total of 2.
    ASSERT_NE(user_dev("t-sriov-vf", 0x10, nullptr, "pf0", &err), nullptr) << err;
    ASSERT_NE(user_dev("t-sriov-vf", 0x12, nullptr, "pf0", &err), nullptr) << err;
    PCIDevice *pf = user_dev("t-sriov-upf", 0, "pf0", nullptr, &err);
    ASSERT_NE(pf, nullptr) << err;
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_VF_OFFSET, 2), 0x10u);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_VF_STRIDE, 2), 2u);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_TOTAL_VF, 2), 2u);
    // An ARI capability follows, and keeps its header through reset.
    uint32_t ari = rd(pf, kCap + PCI_EXT_CAP_SRIOV_SIZEOF, 4);
    EXPECT_EQ(ari & 0xffff, PCI_EXT_CAP_ID_ARI);
    // The top 12 bits of an extended header hold the offset of the next capability, here 0x100 +
    // 64 = 0x140.
    EXPECT_EQ(rd(pf, kCap, 4) >> 20, kCap + PCI_EXT_CAP_SRIOV_SIZEOF);
    pci_device_reset(pf);
    EXPECT_EQ(rd(pf, kCap + PCI_EXT_CAP_SRIOV_SIZEOF, 4), ari);
    // The VF BAR follows the first VF's.
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_BAR, 4), 4u);
    PCIDevice *vf1 = env.bus->devices[0x12];
    EXPECT_EQ(pcie_sriov_vf_number(vf1), 1);
    EXPECT_EQ(pci_get_word(vf1->config + PCI_VENDOR_ID), 0xffff);

    // The PF going away hands the VFs back to the user as plain functions.
    object_unparent(OBJECT(pf));
    EXPECT_EQ(pcie_sriov_get_pf(vf1), nullptr);
    EXPECT_EQ(pci_get_word(vf1->config + PCI_VENDOR_ID), 0x8086);
    EXPECT_EQ(pci_get_word(vf1->config + PCI_DEVICE_ID), 0x10ca);
}

TEST_F(SriovTest, UserCreatedVfRefusals)
{
    // One device creation. A null err means it must succeed; otherwise it must fail with exactly
    // that message.
    struct Step {
        const char *type;
        int devfn;
        const char *id, *pf_id, *err;
    };
    // Each inner list runs in order on the same bus, and the order matters: a VF is refused once
    // its PF exists. In the first list the gaps are 2 and then 3, so no single stride fits. In the
    // last one the PF at 0x18 lies above its VF at 0x10.
    const std::vector<std::vector<Step>> cases = {
        {{"t-sriov-vf", 0x10, nullptr, "p", nullptr},
         {"t-sriov-vf", 0x12, nullptr, "p", nullptr},
         {"t-sriov-vf", 0x15, nullptr, "p", nullptr},
         {"t-sriov-upf", 0, "p", nullptr, "inconsistent SR-IOV stride"}},
        {{"t-sriov-upf", 0, "p", nullptr, nullptr},
         {"t-sriov-vf", 0x10, nullptr, "p", "PCI device specified as SR-IOV PF already exists"}},
        {{"t-sriov-vf", 0x10, nullptr, "p", nullptr},
         {"t-sriov-pf", 0, "p", nullptr, "attaching user-created SR-IOV VF unsupported"}},
        {{"t-sriov-vf", 0x10, nullptr, "p", nullptr},
         {"t-pcie-dev", 0, "p", nullptr, "attaching user-created SR-IOV VF unsupported"}},
        {{"t-pcie-dev", 0x10, nullptr, "p", "user cannot create SR-IOV VF with this device type"}},
        {{"t-sriov-vf", 0x10, nullptr, "p", nullptr},
         {"t-sriov-upf", 0x18, "p", nullptr,
          "a VF function number is less than the PF function number"}},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        std::vector<PCIDevice *> made;
        for (const Step &s : cases[c]) {
            std::string err;
            PCIDevice *d = user_dev(s.type, s.devfn, s.id, s.pf_id, &err);
            if (s.err) {
                EXPECT_EQ(d, nullptr) << c;
                EXPECT_EQ(err, s.err) << c;
            } else {
                ASSERT_NE(d, nullptr) << c << err;
                made.push_back(d);
            }
        }
        // Takes the devices down newest first, so the next case finds the function numbers and the
        // id "p" free again.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            object_unparent(OBJECT(*it));
        }
    }
}

// Every byte of the capability, written with every width and a spread of
// values, in any order: VF Enable never goes past TotalVFs and nothing
// outside the capability changes.
TEST_F(SriovTest, HostileCapabilityWrites)
{
    // A low total lets several of the values below overshoot it: 0x19 written to NumVFs, for
    // example, asks for 25 VFs.
    params.total = 4;
    PCIDevice *pf = env.add("t-sriov-pf", 0);
    ASSERT_NE(pf, nullptr);
    const uint32_t values[] = {0, 0xffffffff, 0x19, 0x10001, 0x00050001, 0xe0000000, 0x80000001};
    // A fixed seed makes the pseudo-random sequence the same on each run, so a failing round can
    // be reproduced.
    uint32_t seed = 1;
    for (int round = 0; round < 4000; round++) {
        seed = seed * 1103515245 + 12345;
        unsigned len = 1u << ((seed >> 8) % 3);
        // Rounding down to a multiple of len keeps the access aligned and inside the capability. A
        // drawn offset of 63 with len 4 becomes 60, which covers bytes 60 to 63.
        uint32_t off = kCap + ((seed >> 12) % PCI_EXT_CAP_SRIOV_SIZEOF) / len * len;
        uint32_t val = values[(seed >> 20) % 7];
        wr(pf, off, val, len);
        ASSERT_LE(pcie_sriov_num_vfs(pf), 4);
        int enabled = 0;
        for (int i = 0; i < 4; i++) {
            enabled += vf_at(pf, i)->enabled;
        }
        // The count derived from the registers and the devices actually switched on must agree
        // after each single write, not just at the end.
        ASSERT_EQ(enabled, pcie_sriov_num_vfs(pf));
    }
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_TOTAL_VF, 2), 4u);
    EXPECT_EQ(rd(pf, kCap + PCI_SRIOV_VF_STRIDE, 2), 2u);

    // Loaded state may carry NumVFs above TotalVFs: only TotalVFs come up.
    pci_set_word(pf->config + kCap + PCI_SRIOV_NUM_VF, 0xffff);
    // Storing straight into the configuration bytes bypasses the guest write path and its TotalVFs
    // guard, as loaded state does. The VFs follow these values only once pcie_sriov_pf_post_load
    // runs.
    pci_set_word(pf->config + kCap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE);
    pcie_sriov_pf_post_load(pf);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 4);
    EXPECT_TRUE(vf_at(pf, 3)->enabled);
    pci_device_reset(pf);
    EXPECT_EQ(pcie_sriov_num_vfs(pf), 0);
}

}  // namespace
