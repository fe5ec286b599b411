// -fw_cfg items added to a machine's firmware configuration device.
#include <unistd.h>

#include "hw/nvram/fw_cfg_test_util.h"
#include "system/vl.h"
#include "util/option.h"

namespace {

YavoOptsList test_fw_cfg_opts = {"fw_cfg-option-test", "name", false, {},
                                 {{"name", YAVO_OPT_STRING, nullptr, nullptr},
                                  {"file", YAVO_OPT_STRING, nullptr, nullptr},
                                  {"string", YAVO_OPT_STRING, nullptr, nullptr},
                                  {"gen_id", YAVO_OPT_STRING, nullptr, nullptr},
                                  {nullptr}}};

class FwCfgOption : public FwCfgFixture {
public:
    // Applies one option to DEVICE; the error text, "" on success.
    std::string apply(const std::string &text, FWCfgDevice *device)
    {
        Error *err = nullptr;
        YavoOpts *opts = yavo_opts_parse(&test_fw_cfg_opts, text.c_str(), true, &err);
        EXPECT_NE(opts, nullptr);
        int ret = parse_fw_cfg(device, opts, &err);
        yavo_opts_del(opts);
        std::string msg = err ? error_get_pretty(err) : "";
        EXPECT_EQ(ret, err ? -1 : 0);
        error_free(err);
        return msg;
    }
    // The contents of the file NAME as the guest reads it.
    std::string file(const std::string &name)
    {
        select(FW_CFG_FILE_DIR);
        std::string dir = read_bytes(4 + 64 * 32);
        for (size_t i = 0; i < 32; i++) {
            const char *e = dir.data() + 4 + 64 * i;
            if (name == std::string(e + 8)) {
                uint32_t size;
                uint16_t key;
                memcpy(&size, e, 4);
                memcpy(&key, e + 4, 2);
                select(__builtin_bswap16(key));
                return read_bytes(__builtin_bswap32(size));
            }
        }
        return "<missing>";
    }
};

TEST_F(FwCfgOption, ItemsBecomeReadOnlyFiles)
{
    char path[] = "/tmp/fw_cfg-option-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "from a file", 11), 11);
    close(fd);

    EXPECT_EQ(apply("name=opt/x,string=y", s), "");
    EXPECT_EQ(apply(std::string("name=opt/f,file=") + path, s), "");
    EXPECT_EQ(apply("name=etc/plain,string=accepted with a warning", s), "");
    EXPECT_EQ(file("opt/x"), "y");  // no terminating NUL
    EXPECT_EQ(file("opt/f"), "from a file");
    EXPECT_EQ(file("etc/plain"), "accepted with a warning");
    unlink(path);
}

TEST_F(FwCfgOption, Refusals)
{
    struct Case {
        std::string option;
        std::string error;
    } cases[] = {
        {"name=opt/a", "name, plus exactly one of file, string and gen_id, are needed"},
        {"name=opt/a,string=x,file=/etc/hostname",
         "name, plus exactly one of file, string and gen_id, are needed"},
        {"string=x", "name, plus exactly one of file, string and gen_id, are needed"},
        {"name=opt/a,string=", "name, plus exactly one of file, string and gen_id, are needed"},
        {"name=opt/" + std::string(52, 'n') + ",string=x", "name too long (max. 55 char)"},
        {"name=opt/a,file=/nonexistent/item",
         "can't load /nonexistent/item: Failed to open file \xe2\x80\x9c/nonexistent/item\xe2\x80\x9d: "
         "No such file or directory"},
        {"name=opt/a,gen_id=nosuch", "Cannot find object ID 'nosuch'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(apply(c.option, s), c.error);
    }
    // 55 characters is still allowed.
    EXPECT_EQ(apply("name=opt/" + std::string(51, 'n') + ",string=x", s), "");
    // A machine without the device.
    EXPECT_EQ(apply("name=opt/x,string=y", nullptr), "fw_cfg device not available");
}

}  // namespace
