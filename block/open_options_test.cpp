// Opening nodes as users ask for them: node names, sharing and options a
// driver does not know, answered through blockdev-add on an auxiliary
// engine.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

const char *const kOk = R"({"return": {}})";
const char *const kQuit = R"({"execute": "quit"})";
const char *const kCaps = R"({"execute": "ymp_capabilities"})";

std::string err(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + "\"}}";
}

std::string add(const std::string &args)
{
    return R"({"execute": "blockdev-add", "arguments": )" + args + "}";
}

std::string hmp(const std::string &line)
{
    return R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + line +
           "\"}}";
}

std::vector<std::string> engine_args(const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-nic", "none", "-S",
                                     "-ymp", "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

class OpenOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-openopts-XXXXXX", nullptr);
        raw_ = std::string(dir_) + "/a.raw";
        ASSERT_EQ(bdrv_create_file(raw_.c_str(), 1 << 20, &error_abort), 0);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // A file node of the raw image with the given extra members.
    std::string file_node(const std::string &name, const std::string &extra = "")
    {
        return R"({"driver": "file", "node-name": ")" + name + R"(", "filename": ")" + raw_ +
               "\"" + extra + "}";
    }

    char *dir_ = nullptr;
    std::string raw_;
};

TEST_F(OpenOptionsTest, NodeNamesAreCheckedAndGenerated)
{
    const std::string name31(31, 'n'), name32(32, 'n');
    engine_expect_exchanges(
        engine_args({"-drive", "if=none,id=drive0"}),
        {
            {kCaps, kOk},
            {add(file_node("a")), kOk},
            {add(file_node(name31)), kOk},
            {add(file_node("x.y-z_9")), kOk},
            {add(file_node(name32)), err("Node name too long")},
            {add(file_node("9a")), err("Invalid node-name: '9a'")},
            {add(file_node("a b")), err("Invalid node-name: 'a b'")},
            {add(file_node("#block1")), err("Invalid node-name: '#block1'")},
            {add(file_node("a")), err("Duplicate nodes with node-name='a'")},
            {add(file_node("drive0")), err("node-name=drive0 is conflicting with a device id")},
            // A drive may not take a node's name either.
            {hmp("drive_add 0 if=none,id=a"),
             R"({"return": "Error: Device name 'a' conflicts with an existing node name\r\n"})"},
            {kQuit, kOk},
        });
}

TEST_F(OpenOptionsTest, ForceShareAndUnknownOptions)
{
    engine_expect_exchanges(
        engine_args({}),
        {
            {kCaps, kOk},
            {add(file_node("rw", R"(, "force-share": true)")),
             err("force-share=on can only be used with read-only images")},
            // Options the node's driver does not know (-drive passes every
            // key it does not know itself to the node).
            {hmp("drive_add 0 if=none,id=d1,driver=file,colour=red,file=" + raw_),
             R"({"return": "Error: Block protocol 'file' doesn't support the option 'colour'\r\n"})"},
            {hmp("drive_add 0 if=none,id=d2,format=raw,colour=red,file=" + raw_),
             R"({"return": "Error: Block format 'raw' does not support the option 'colour'\r\n"})"},
            // A read-only node may share everything with other users.
            {add(file_node("file0")), kOk},
            {add(R"({"driver": "raw", "node-name": "w", "file": "file0"})"), kOk},
            {add(R"({"driver": "raw", "node-name": "ro", "read-only": true, "force-share": true, "file": "file0"})"),
             kOk},
            {kQuit, kOk},
        });
}

TEST_F(OpenOptionsTest, NewMediaNamesTakeProtocolsAndJson)
{
    auto change = [](const std::string &file, const char *format) {
        std::string args = R"({"id": "drive0", "filename": ")" + file + "\"";
        if (format) {
            args += std::string(R"(, "format": ")") + format + "\"";
        }
        return R"({"execute": "blockdev-change-medium", "arguments": )" + args + "}}";
    };
    const std::string json = R"(json:{\"driver\": \"raw\", \"file\": {\"driver\": \"file\", \"filename\": \")" +
                             raw_ + R"(\"}})";
    engine_expect_exchanges(
        engine_args({"-drive", "if=none,id=drive0"}),
        {
            {kCaps, kOk},
            {change("file:" + raw_, "raw"), kOk},
            {change("file:" + raw_, nullptr), kOk},
            {change("gopher:host:70", "raw"), err("Unknown protocol 'gopher'")},
            {change("gopher:host:70", nullptr), err("Unknown protocol 'gopher'")},
            {change(json, nullptr), kOk},
            {change(json, "raw"), kOk},
            {kQuit, kOk},
        });
}

}  // namespace
