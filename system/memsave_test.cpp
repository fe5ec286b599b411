// pmemsave writes guest physical memory back byte for byte.
#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-machine.h"
#include "system/engine_test_util.h"

namespace {

// Runs the physical dump command against a small RAM region mapped into system memory and compares
// the resulting files with the expected bytes. The fixture holds the big lock for the whole test,
// and each dump goes to a directory of its own, where slurp reads it back. Error cases pass a
// local Error and look at its text, while the others pass error_abort.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class MemSave : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        // System memory outlives a single test, so it is set up just once per process.
        if (!get_system_memory()) {
            machine_memory_init();
        }
        ram_ = new MemoryRegion();
        ASSERT_TRUE(memory_region_init_ram(ram_, nullptr, "memsave-ram", 0x10000, &error_abort));
        memory_region_add_subregion(get_system_memory(), 0x200000, ram_);
    }
    void TearDown() override
    {
        memory_region_del_subregion(get_system_memory(), ram_);
        object_unparent(OBJECT(ram_));
        bql_unlock();
        // The region's storage is deleted after the drain, because deferred callbacks may still
        // refer to it.
        drain_call_rcu();
        delete ram_;
    }
    MemoryRegion *ram_ = nullptr;
    EngineTestDir tmp_{"orvik-memsave"};
    // Initialised from tmp_, so it has to stay declared after it.
    const std::string dir_ = tmp_.path;
};

TEST_F(MemSave, WritesPhysicalMemoryByteForByte)
{
    // 0x1401 is 5121 bytes: five full pieces of 1024 and one byte more.
    std::vector<uint8_t> pattern(0x1401);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = (uint8_t)(i * 7 + 3);
    }
    ASSERT_EQ(address_space_write(&address_space_memory, 0x200100, MEMTXATTRS_UNSPECIFIED, pattern.data(),
                                  pattern.size()),
              MEMTX_OK);

    // The sizes sit around the piece limit: 1024 fills one piece and 1025 needs a second of one
    // byte. Size 0 still creates an empty file.
    for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(1025), pattern.size()}) {
        std::string file = dir_ + "/dump" + std::to_string(size);
        ymp_pmemsave(0x200100, size, file.c_str(), &error_abort);
        EXPECT_EQ(slurp(file), std::string(pattern.begin(), pattern.begin() + size)) << size;
    }
}

TEST_F(MemSave, RangesPastRamReadAsUnassigned)
{
    std::vector<uint8_t> ones(16, 0xff);
    // RAM ends at 0x210000, so 8 of the 16 bytes dumped from 0x20fff8 lie inside it.
    address_space_write(&address_space_memory, 0x20fff8, MEMTXATTRS_UNSPECIFIED, ones.data(), 8);
    std::string file = dir_ + "/edge";
    ymp_pmemsave(0x20fff8, 16, file.c_str(), &error_abort);
    EXPECT_EQ(slurp(file), std::string(8, '\xff') + std::string(8, '\0'));
}

TEST_F(MemSave, ErrorsNameTheFileOrTheCpu)
{
    Error *err = nullptr;
    // O_CREAT makes no parent directories, so this open fails.
    std::string file = dir_ + "/no/such/dir";
    ymp_pmemsave(0x200000, 16, file.c_str(), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find(file), std::string::npos) << error_get_pretty(err);
    error_free(err);

    err = nullptr;
    std::string vfile = dir_ + "/virtual";
    ymp_memsave(0, 16, vfile.c_str(), true, 3, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'cpu-index' expects a CPU number");
    error_free(err);
    EXPECT_FALSE(g_file_test(vfile.c_str(), G_FILE_TEST_EXISTS));  // refused before the file
}

}  // namespace
