// Device-tree helpers: editing by path, cells, phandles, path searches.
#include "system/device_tree.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libfdt.h>

#include "hw/core/machine.h"
#include "util/error.h"
#include "yapi/yapi-commands-machine.h"
#include "system/engine_test_util.h"

namespace {

// Exercises the helpers against a fresh empty tree per test, built in SetUp and freed in TearDown.
// Results are checked partly by reading them back through the helpers and partly through libfdt
// directly. `cells` decodes a property into host-order words and `paths` converts and frees a
// search result, so the tests compare plain vectors. Cases where a helper exits use EXPECT_EXIT,
// which runs them in a child process and leaves the parent's tree alone.
class DeviceTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter outlives a tree, so without this the phandle test would depend on which
        // tests ran before it.
        yavo_fdt_reset_phandle_for_test();
        fdt_ = create_device_tree(&size_);
    }
    void TearDown() override { g_free(fdt_); }
    std::vector<uint32_t> cells(const char *path, const char *prop)
    {
        int len = 0;
        const uint32_t *p = static_cast<const uint32_t *>(yavo_fdt_getprop(fdt_, path, prop, &len, &error_abort));
        std::vector<uint32_t> out;
        for (int i = 0; i < len / 4; i++) {
            out.push_back(GUINT32_FROM_BE(p[i]));
        }
        return out;
    }
    static std::vector<std::string> paths(char **list)
    {
        std::vector<std::string> out;
        // Accepts both a null list and one holding just the terminator; either gives an empty
        // vector.
        for (char **p = list; p && *p; p++) {
            out.push_back(*p);
        }
        g_strfreev(list);
        return out;
    }
    void *fdt_ = nullptr;
    int size_ = 0;
};

TEST_F(DeviceTree, EmptyTreeFillsOneMebibyte)
{
    EXPECT_EQ(size_, 1 << 20);
    EXPECT_EQ(fdt_check_header(fdt_), 0);
    EXPECT_EQ(fdt_path_offset(fdt_, "/"), 0);
}

TEST_F(DeviceTree, SizedCells)
{
    yavo_fdt_add_subnode(fdt_, "/memory");
    // The first value needs 33 bits and splits into cells 1 and 0, the second takes one cell. The
    // count passed below is that of the pairs, 2, not of the array elements, 4.
    const uint64_t ok[] = {2, 0x100000000ull, 1, 5};
    EXPECT_EQ(yavo_fdt_setprop_sized_cells_from_array(fdt_, "/memory", "reg", 2, ok), 0);
    EXPECT_EQ(cells("/memory", "reg"), (std::vector<uint32_t>{1, 0, 5}));
    const uint64_t too_big[] = {1, 0x100000000ull};
    EXPECT_EQ(yavo_fdt_setprop_sized_cells_from_array(fdt_, "/memory", "other", 1, too_big), -1);
    const uint64_t three[] = {3, 1};
    EXPECT_EQ(yavo_fdt_setprop_sized_cells_from_array(fdt_, "/memory", "other", 1, three), -1);
    Error *err = nullptr;
    // Both refused calls named this property, so its absence shows that neither wrote anything. A
    // null `lenp` is covered as well.
    EXPECT_EQ(yavo_fdt_getprop(fdt_, "/memory", "other", nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    error_free(err);
}

TEST_F(DeviceTree, CellsStringsAndU64)
{
    yavo_fdt_add_subnode(fdt_, "/chosen");
    yavo_fdt_setprop_cell(fdt_, "/chosen", "n", 0x12345678);
    EXPECT_EQ(yavo_fdt_getprop_cell(fdt_, "/chosen", "n", nullptr, &error_abort), 0x12345678u);
    yavo_fdt_setprop_u64(fdt_, "/chosen", "big", 0x0102030405060708ull);
    // Read as two cells, high word first, which shows the big-endian layout on any host.
    EXPECT_EQ(cells("/chosen", "big"), (std::vector<uint32_t>{0x01020304, 0x05060708}));
    int len = 0;
    Error *err = nullptr;
    // An 8-byte property is no cell: the value is 0 and `len` becomes -EINVAL, which is -22.
    EXPECT_EQ(yavo_fdt_getprop_cell(fdt_, "/chosen", "big", &len, &err), 0u);
    EXPECT_EQ(len, -22);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "yavo_fdt_getprop_cell: /chosen/big not 4 bytes long (not a cell?)");
    error_free(err);

    char a[] = "ns16550a", b[] = "serial";
    char *array[] = {a, b};
    yavo_fdt_setprop_string_array(fdt_, "/chosen", "compatible", array, 2);
    const char *p = static_cast<const char *>(yavo_fdt_getprop(fdt_, "/chosen", "compatible", &len, &error_abort));
    // The length is given because the literal contains a NUL: 8 + 1 + 6 + 1 = 16 bytes.
    EXPECT_EQ(std::string(p, len), std::string("ns16550a\0serial\0", 16));
}

TEST_F(DeviceTree, PhandlesStartAt0x8000)
{
    EXPECT_EQ(yavo_fdt_alloc_phandle(fdt_), 0x8000u);
    EXPECT_EQ(yavo_fdt_alloc_phandle(fdt_), 0x8001u);
    yavo_fdt_add_subnode(fdt_, "/intc");
    yavo_fdt_add_subnode(fdt_, "/dev");
    // Allocating a number does not attach it to a node, so the property is set by hand before it
    // can be referenced.
    yavo_fdt_setprop_cell(fdt_, "/intc", "phandle", 0x8002);
    yavo_fdt_setprop_phandle(fdt_, "/dev", "interrupt-parent", "/intc");
    EXPECT_EQ(cells("/dev", "interrupt-parent"), (std::vector<uint32_t>{0x8002}));
    EXPECT_EXIT(yavo_fdt_get_phandle(fdt_, "/dev"), ::testing::ExitedWithCode(1), "Couldn't get phandle for /dev");
}

TEST_F(DeviceTree, PathsAndSearches)
{
    EXPECT_EQ(yavo_fdt_add_subnode(fdt_, "nodash"), -1);
    EXPECT_EQ(yavo_fdt_add_path(fdt_, "relative/x"), -1);
    yavo_fdt_add_subnode(fdt_, "/soc");
    int deep = yavo_fdt_add_path(fdt_, "/soc/bus@0/uart@1000");
    EXPECT_EQ(deep, fdt_path_offset(fdt_, "/soc/bus@0/uart@1000"));
    EXPECT_EQ(yavo_fdt_add_path(fdt_, "/soc/bus@0/uart@1000"), deep);  // nothing new
    // Inserting this sibling shifts the nodes behind it, so `deep` must not be used from here on.
    yavo_fdt_add_path(fdt_, "/soc/bus@0/uart@2000");
    // Shares the prefix `uart` but has no '@' after it, so the unit search must skip it.
    yavo_fdt_add_path(fdt_, "/soc/uartx");
    yavo_fdt_setprop_string(fdt_, "/soc/bus@0/uart@2000", "compatible", "ns16550a");

    // In tree order: a new subnode goes before its older siblings.
    EXPECT_EQ(paths(yavo_fdt_node_unit_path(fdt_, "uart", &error_abort)),
              (std::vector<std::string>{"/soc/bus@0/uart@2000", "/soc/bus@0/uart@1000"}));
    EXPECT_EQ(paths(yavo_fdt_node_path(fdt_, nullptr, "ns16550a", &error_abort)),
              (std::vector<std::string>{"/soc/bus@0/uart@2000"}));
    // The name exists but carries no compatible string, so both conditions have to hold.
    EXPECT_EQ(paths(yavo_fdt_node_path(fdt_, "uart@1000", "ns16550a", &error_abort)), std::vector<std::string>{});

    yavo_fdt_nop_node(fdt_, "/soc/uartx");
    EXPECT_LT(fdt_path_offset(fdt_, "/soc/uartx"), 0);
    EXPECT_EXIT(yavo_fdt_setprop_cell(fdt_, "/nowhere", "x", 1), ::testing::ExitedWithCode(1),
                "findnode_nofail Couldn't find node /nowhere");
}

TEST_F(DeviceTree, RandomSeedsAreRefilled)
{
    yavo_fdt_add_subnode(fdt_, "/chosen");
    std::vector<uint8_t> zeros(32, 0);
    yavo_fdt_setprop(fdt_, "/chosen", "rng-seed", zeros.data(), (int)zeros.size());
    yavo_fdt_randomize_seeds(fdt_);
    int len = 0;
    const uint8_t *p = static_cast<const uint8_t *>(yavo_fdt_getprop(fdt_, "/chosen", "rng-seed", &len, &error_abort));
    ASSERT_EQ(len, 32);
    EXPECT_NE(std::vector<uint8_t>(p, p + len), zeros);  // 2^-256 chance of a false failure
}

TEST_F(DeviceTree, DumpAndLoad)
{
    EngineTestDir tmp("orvik-dtb");
    std::string dir = tmp.path;
    std::string file = dir + "/machine.dtb";

    // A zeroed machine has no tree, which drives the error path first; its pointer is set later
    // for the real dump.
    MachineState ms = {};
    MachineState *saved = current_machine;
    current_machine = &ms;
    Error *err = nullptr;
    dumpdtb_to_file(file.c_str(), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "This machine doesn't have an FDT");
    error_free(err);

    yavo_fdt_add_subnode(fdt_, "/chosen");
    yavo_fdt_setprop_string(fdt_, "/chosen", "bootargs", "console=ttyS0");
    // Only borrowed: TearDown still frees the tree.
    ms.fdt = fdt_;
    dumpdtb_to_file(file.c_str(), &error_abort);
    current_machine = saved;

    int size = 0;
    void *loaded = load_device_tree(file.c_str(), &size);
    ASSERT_NE(loaded, nullptr);
    const char *args = static_cast<const char *>(yavo_fdt_getprop(loaded, "/chosen", "bootargs", nullptr, &error_abort));
    EXPECT_STREQ(args, "console=ttyS0");
    g_free(loaded);
    // `size` still holds the earlier result, so the 0 below shows that a failed load resets it.
    EXPECT_EQ(load_device_tree((dir + "/missing.dtb").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0);    unlink(file.c_str());
}

}  // namespace
