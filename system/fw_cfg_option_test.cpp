// -fw_cfg items added to a machine's firmware configuration device.
#include <unistd.h>

#include "hw/nvram/fw_cfg_test_util.h"
#include "system/vl.h"
#include "util/option.h"

namespace {

// Drives parse_fw_cfg() from option text and checks the outcome from the guest's side. The
// fixture's apply() parses the text against the list below, hands it to the device and returns the
// error message; file() then looks a name up in the device's file directory and reads the item's
// bytes. Accepted options must appear under their name with exact contents, refused ones must give
// the exact message. A small generator type supplies the data for gen_id items.
YavoOptsList test_fw_cfg_opts = {"fw_cfg-option-test", "name", false, {},
                                 {{"name", YAVO_OPT_STRING, nullptr, nullptr},
                                  {"file", YAVO_OPT_STRING, nullptr, nullptr},
                                  {"string", YAVO_OPT_STRING, nullptr, nullptr},
                                  {"gen_id", YAVO_OPT_STRING, nullptr, nullptr},
                                  {nullptr}}};

// A generator whose data is its "payload" text, none when that is empty.
#define TYPE_TEST_GEN "fw_cfg-option-test-gen"
// parent_obj has to stay first, since an Object pointer is cast straight to TestGen.
struct TestGen {
    Object parent_obj;
    const char *payload;
};

// An empty payload returns null without setting errp, which must count as nothing to add and not
// as a failure. The array leaves out the NUL, so "generated" becomes a 9-byte file.
GByteArray *test_gen_data(Object *obj, Error **errp)
{
    const char *p = ((TestGen *)obj)->payload;
    if (!*p) {
        return nullptr;
    }
    GByteArray *a = g_byte_array_new();
    g_byte_array_append(a, (const guint8 *)p, (guint)strlen(p));
    return a;
}

void test_gen_class_init(ObjectClass *oc, void *data)
{
    ((FWCfgDataGeneratorClass *)object_class_dynamic_cast(oc, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE))
        ->get_data = test_gen_data;
}

const InterfaceRef test_gen_interfaces[] = {{TYPE_FW_CFG_DATA_GENERATOR_INTERFACE}, {nullptr}};
const TypeDescriptor test_gen_info = {.name = TYPE_TEST_GEN,
                                      .parent = TYPE_OBJECT,
                                      .instance_size = sizeof(TestGen),
                                      .class_init = test_gen_class_init,
                                      .interfaces = test_gen_interfaces};
void register_test_gen(void) { type_register_static(&test_gen_info); }
type_init(register_test_gen)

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
        // The return value and the error must agree: -1 exactly when err is set, otherwise 0.
        EXPECT_EQ(ret, err ? -1 : 0);
        error_free(err);
        return msg;
    }
    // The contents of the file NAME as the guest reads it.
    std::string file(const std::string &name)
    {
        select(FW_CFG_FILE_DIR);
        // The directory is a 4-byte entry count followed by 64-byte entries, with the size at
        // offset 0, the selector key at 4 and the name at 8. The count is ignored: the first 32
        // entries, 2052 bytes in all, are searched, and a file beyond them would be reported as
        // missing.
        std::string dir = read_bytes(4 + 64 * 32);
        for (size_t i = 0; i < 32; i++) {
            const char *e = dir.data() + 4 + 64 * i;
            if (name == std::string(e + 8)) {
                uint32_t size;
                uint16_t key;
                // Size and key are big-endian, and the swaps below assume a little-endian host:
                // size bytes 00 00 00 09 load as 0x09000000 and swap to 9.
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
    // A writable array, because mkstemp() replaces the X's in place.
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

TEST_F(FwCfgOption, GeneratorsGiveTheirData)
{
    Object *root = object_get_objects_root();
    struct {
        const char *id;
        const char *type;
        const char *payload;
    } objects[] = {{"gen-full", TYPE_TEST_GEN, "generated"},
                   {"gen-empty", TYPE_TEST_GEN, ""},
                   {"plain", TYPE_CONTAINER, nullptr}};
    for (auto &o : objects) {
        Object *obj = object_new(o.type);
        // The container row has no payload because its object is not a TestGen and must not be
        // written as one.
        if (o.payload) {
            ((TestGen *)obj)->payload = o.payload;
        }
        object_property_add_child(root, o.id, obj);
        // The tree holds its own reference by now, so the object lives on until object_unparent()
        // below.
        object_unref(obj);
    }
    EXPECT_EQ(apply("name=etc/gen,gen_id=gen-full", s), "");
    EXPECT_EQ(file("etc/gen"), "generated");
    EXPECT_EQ(apply("name=etc/none,gen_id=gen-empty", s), "");  // nothing to add
    EXPECT_EQ(file("etc/none"), "<missing>");
    EXPECT_EQ(apply("name=etc/p,gen_id=plain", s), "Object ID 'plain' is not a 'fw_cfg-data-generator' subclass");
    for (auto &o : objects) {
        object_unparent(object_resolve_path_component(root, o.id));
    }
}

TEST_F(FwCfgOption, Refusals)
{
    // An empty string= counts as not given. The long name has 4 + 52 = 56 characters, one over the
    // limit: the 56 name bytes of a directory entry must also hold the NUL.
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
