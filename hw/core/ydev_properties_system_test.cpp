// MAC, PCI, UUID, reserved-region and block-size device properties.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/ydev-properties-system.h"
#include "util/module.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yapi/yapi-types-virtio.h"

namespace {

#define TYPE_T_SYSPROPS "t-sysprops"

struct TSys {
    DeviceState parent_obj;
    MACAddr mac;
    int32_t devfn;
    PCIHostDeviceAddress host;
    YavoUUID uuid;
    ReservedRegion rr;
    uint32_t blocksize;
    int32_t speed;
    int32_t width;
    VirtIOGPUOutputList *outputs;
};

const DeviceProperty sys_props[] = {
    DEFINE_PROP_MACADDR("mac", TSys, mac),
    DEFINE_PROP_PCI_DEVFN("addr", TSys, devfn, -1),
    DEFINE_PROP_PCI_HOST_DEVADDR("host", TSys, host),
    DEFINE_PROP_UUID("uuid", TSys, uuid),
    DEFINE_PROP_RESERVED_REGION("rr", TSys, rr),
    DEFINE_PROP_BLOCKSIZE("bs", TSys, blocksize),
    DEFINE_PROP_SIGNED("speed", TSys, speed, 1, ydev_prop_pcie_link_speed, int32_t),
    DEFINE_PROP_SIGNED("width", TSys, width, 4, ydev_prop_pcie_link_width, int32_t),
    DEFINE_PROP("outputs", TSys, outputs, ydev_prop_virtio_gpu_output_list, VirtIOGPUOutputList *),
};

void sys_class_init(ObjectClass *oc, void *data)
{
    device_class_set_props(DEVICE_CLASS(oc), sys_props);
}

const TypeDescriptor sys_info = {.name = TYPE_T_SYSPROPS,
                                 .parent = TYPE_DEVICE,
                                 .instance_size = sizeof(TSys),
                                 .class_init = sys_class_init};
void register_sys(void) { type_register_static(&sys_info); }
type_init(register_sys)

TEST(SystemPropertyTest, TextFormsAndErrors)
{
    module_call_init(MODULE_INIT_YOM);
    Object *o = object_new(TYPE_T_SYSPROPS);
    TSys *t = (TSys *)o;
    struct Case {
        const char *prop, *text, *printed, *message;
    } cases[] = {
        {"mac", "52-54-00:12:34:56", "52:54:00:12:34:56", nullptr},
        {"mac", "52:54:00:12:34:5", nullptr, "Property 't-sysprops.mac' doesn't take value '52:54:00:12:34:5'"},
        {"mac", "52:54:00:12:34:567", nullptr, "Property 't-sysprops.mac' doesn't take value '52:54:00:12:34:567'"},
        {"addr", "1f.7", "1f.7", nullptr},
        {"addr", "06", "06.0", nullptr},
        {"addr", "20.0", nullptr, "Property 't-sysprops.addr' doesn't take value '20.0'"},
        {"addr", "1.8", nullptr, "Property 't-sysprops.addr' doesn't take value '1.8'"},
        {"host", "04:10.0", "0000:04:10.0", nullptr},
        {"host", "abcd:ff:1f.7", "abcd:ff:1f.7", nullptr},
        {"host", "04:20.0", nullptr, "Property 't-sysprops.host' doesn't take value '04:20.0'"},
        {"host", "04:10.8", nullptr, "Property 't-sysprops.host' doesn't take value '04:10.8'"},
        {"host", "04:10.0x", nullptr, "Property 't-sysprops.host' doesn't take value '04:10.0x'"},
        {"rr", "0xFEE00000:0xFEEFFFFF:0", "0xfee00000:0xfeefffff:0", nullptr},
        {"rr", "0xFEE00000:0xFEEFFFFF", nullptr, "reserved region fields must be separated with ':'"},
        {"rr", "zz:0x1:0", nullptr, "start address of 'rr' must be a hexadecimal integer"},
        {"rr", "0x1:0x2:-1", nullptr, "type of 'rr' must be a non-negative decimal integer"},
        {"rr", "0x10:0x1:0", nullptr, "reserved region 'rr' ends before it starts"},
        {"bs", "4096", "4096", nullptr},
        {"speed", "2_5", "2_5", nullptr},
        {"speed", "16", "16", nullptr},
        {"speed", "3", nullptr, "Parameter 'speed' does not accept value '3'"},
        {"width", "32", "32", nullptr},
        {"width", "3", nullptr, "Parameter 'width' does not accept value '3'"},
        {"width", "12", "12", nullptr},
        {"uuid", "not-a-uuid", nullptr, "Property 't-sysprops.uuid' doesn't take value 'not-a-uuid'"},
        {"uuid", "6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e", "6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e", nullptr},
    };
    for (const Case &c : cases) {
        Error *err = NULL;
        bool ok = object_property_parse(o, c.prop, c.text, &err);
        if (c.message) {
            EXPECT_FALSE(ok) << c.prop << "=" << c.text;
            EXPECT_STREQ(err ? error_get_pretty(err) : "", c.message);
            error_free(err);
        } else {
            EXPECT_TRUE(ok) << c.prop << "=" << c.text << ": " << (err ? error_get_pretty(err) : "");
            error_free(err);
            char *s = object_property_print(o, c.prop, false, &error_abort);
            EXPECT_STREQ(s, c.printed) << c.prop;
            g_free(s);
        }
    }
    EXPECT_EQ(t->devfn, 6 << 3);
    EXPECT_EQ(t->speed, 4);
    EXPECT_EQ(t->width, 12);
    Error *err = NULL;
    EXPECT_FALSE(object_property_set_int(o, "addr", 256, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'addr' expects a value between -1 and 255");
    error_free(err);
    err = NULL;
    EXPECT_TRUE(object_property_set_int(o, "addr", -1, &error_abort));
    char *s = object_property_get_str(o, "addr", &error_abort);
    EXPECT_STREQ(s, "<unset>");
    g_free(s);
    // A list replaces the stored one only when it reads completely.
    YObject *good = yobject_from_json("[{'name': 'HDMI-1'}, {'name': 'DP-2'}]", &error_abort);
    EXPECT_TRUE(object_property_set_yobject(o, "outputs", good, &error_abort));
    ASSERT_NE(t->outputs, nullptr);
    EXPECT_STREQ(t->outputs->next->value->name, "DP-2");
    YObject *bad = yobject_from_json("[{'name': 'x'}, {'nome': 'y'}]", &error_abort);
    EXPECT_FALSE(object_property_set_yobject(o, "outputs", bad, &err));
    error_free(err);
    err = NULL;
    EXPECT_STREQ(t->outputs->value->name, "HDMI-1");
    yobject_unref(good);
    yobject_unref(bad);
    object_unref(o);

    // "auto" makes one random UUID that reads back the same twice.
    o = object_new(TYPE_T_SYSPROPS);
    char *u1 = object_property_get_str(o, "uuid", &error_abort);
    char *u2 = object_property_get_str(o, "uuid", &error_abort);
    EXPECT_STREQ(u1, u2);
    EXPECT_EQ(strlen(u1), 36u);
    g_free(u1);
    g_free(u2);
    uint8_t loadparm[8] = {};
    EXPECT_TRUE(ydev_prop_sanitize_s390x_loadparm(loadparm, "boot.1", &error_abort));
    EXPECT_EQ(loadparm[0], 'B');
    EXPECT_FALSE(ydev_prop_sanitize_s390x_loadparm(loadparm, "123456789", &err));
    EXPECT_STREQ(error_get_pretty(err), "'loadparm' can only contain up to 8 characters");
    error_free(err);
    object_unref(o);
}

}  // namespace

#include <fcntl.h>
#include <unistd.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/drive.h"
#include "chardev/char.h"
#include "util/loop_test_helpers.h"

namespace {

#define TYPE_T_BACKPROPS "t-backprops"

struct TBack {
    DeviceState parent_obj;
    CharFrontend chr;
    BlockBackend *drive;
    NICPeers peers;
    AudioBackend *audio;
};

const DeviceProperty back_props[] = {
    DEFINE_PROP_CHR("chardev", TBack, chr),
    DEFINE_PROP_DRIVE("drive", TBack, drive),
    DEFINE_PROP_NETDEV("netdev", TBack, peers),
    DEFINE_PROP_AUDIODEV("audiodev", TBack, audio),
};

void back_class_init(ObjectClass *oc, void *) { device_class_set_props(DEVICE_CLASS(oc), back_props); }

const TypeDescriptor back_info = {.name = TYPE_T_BACKPROPS,
                                  .parent = TYPE_DEVICE,
                                  .instance_size = sizeof(TBack),
                                  .class_init = back_class_init};
void register_back(void) { type_register_static(&back_info); }
type_init(register_back)

std::string parse_error(Object *o, const char *prop, const char *text)
{
    Error *err = nullptr;
    if (object_property_parse(o, prop, text, &err)) {
        return "(accepted)";
    }
    std::string s = error_get_pretty(err);
    error_free(err);
    return s;
}

std::string get_str(Object *o, const char *prop)
{
    g_autofree char *s = object_property_get_str(o, prop, &error_abort);
    return s;
}

TEST(SystemPropertyTest, CharacterDeviceByIdOnce)
{
    module_call_init(MODULE_INIT_YOM);
    Chardev *chr = yavo_chr_new("tp-chr", "null", nullptr);
    ASSERT_TRUE(chr);
    Object *a = object_new(TYPE_T_BACKPROPS);
    Object *b = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(get_str(a, "chardev"), "");
    EXPECT_EQ(parse_error(a, "chardev", "nope"), "Property 't-backprops.chardev' can't find value 'nope'");
    EXPECT_EQ(parse_error(a, "chardev", ""), "(accepted)");
    EXPECT_EQ(parse_error(a, "chardev", "tp-chr"), "(accepted)");
    EXPECT_EQ(((TBack *)a)->chr.chr, chr);
    EXPECT_EQ(get_str(a, "chardev"), "tp-chr");
    EXPECT_EQ(parse_error(a, "chardev", "tp-chr"), "chardev=tp-chr conflicts, and override is not implemented");
    EXPECT_EQ(parse_error(b, "chardev", "tp-chr"),
              "Property 't-backprops.chardev' can't take value 'tp-chr': chardev 'tp-chr' is already in use");
    // Releasing the device frees the character device for another user.
    object_unref(a);
    EXPECT_EQ(parse_error(b, "chardev", "tp-chr"), "(accepted)");
    object_unref(b);

    // A value first given by -global cannot be overridden.
    Chardev *chr2 = yavo_chr_new("tp-chr2", "null", nullptr);
    ASSERT_TRUE(chr2);
    static GlobalProperty g = {TYPE_T_BACKPROPS, "chardev", "tp-chr2"};
    ydev_prop_register_global(&g);
    Object *c = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(get_str(c, "chardev"), "tp-chr2");
    EXPECT_EQ(parse_error(c, "chardev", "tp-chr"), "-global t-backprops.chardev=... conflicts with chardev=tp-chr");
    object_unref(c);
    ydev_prop_reset_globals();
    object_unparent(OBJECT(chr));
    object_unparent(OBJECT(chr2));
}

TEST(SystemPropertyTest, DriveByBackendOrNode)
{
    module_call_init(MODULE_INIT_YOM);
    test_main_ctx();
    g_autofree char *dir = g_dir_make_tmp("orvik-driveprop-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/disk.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 16), 0);
    close(fd);
    DriveInfo *d0 = drive_new(("if=none,id=tp-d0,format=raw,node-name=tp-n0,file=" + raw).c_str(), &error_abort);
    DriveInfo *d1 = drive_new(("if=ide,id=tp-ide,format=raw,readonly=on,file=" + raw).c_str(), &error_abort);
    DriveInfo *d2 = drive_new(("if=none,id=tp-d2,format=raw,node-name=tp-n2,readonly=on,file=" + raw).c_str(),
                              &error_abort);
    ASSERT_TRUE(d0 && d1 && d2);

    Object *a = object_new(TYPE_T_BACKPROPS);
    Object *b = object_new(TYPE_T_BACKPROPS);
    Object *c = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(parse_error(a, "drive", "none-such"), "Property 't-backprops.drive' can't find value 'none-such'");
    EXPECT_EQ(parse_error(a, "drive", "tp-d0"), "(accepted)");
    EXPECT_EQ(((TBack *)a)->drive, d0->blk);
    EXPECT_EQ(get_str(a, "drive"), "tp-d0");
    EXPECT_EQ(parse_error(b, "drive", "tp-d0"), "Drive 'tp-d0' is already in use by another device");
    EXPECT_EQ(parse_error(b, "drive", "tp-ide"), "(accepted)");
    EXPECT_EQ(parse_error(c, "drive", "tp-ide"),
              "Drive 'tp-ide' is already in use because it has been automatically connected to another device "
              "(did you need 'if=none' in the drive options?)");
    // A node name gives the device a back end of its own, named by the node.
    EXPECT_EQ(parse_error(c, "drive", "tp-n2"), "(accepted)");
    ASSERT_NE(((TBack *)c)->drive, nullptr);
    EXPECT_NE(((TBack *)c)->drive, d2->blk);
    EXPECT_EQ(get_str(c, "drive"), "tp-n2");
    // A second value replaces the root node of the device's back end.
    EXPECT_EQ(parse_error(c, "drive", "missing-node"), "Cannot find device='missing-node' nor node-name='missing-node'");
    EXPECT_EQ(parse_error(c, "drive", "tp-n0"), "(accepted)");
    EXPECT_EQ(blk_bs(((TBack *)c)->drive), blk_bs(d0->blk));
    object_unref(a);
    object_unref(b);
    object_unref(c);
    // Released devices let go of the legacy drives.
    Object *e = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(parse_error(e, "drive", "tp-d0"), "(accepted)");
    object_unref(e);
    // One whose unplugged device marked it goes with the device.
    Object *f = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(parse_error(f, "drive", "tp-d0"), "(accepted)");
    blockdev_mark_auto_del(d0->blk);
    object_unref(f);
    EXPECT_EQ(blk_by_name("tp-d0"), nullptr);
    EXPECT_NE(blk_by_name("tp-ide"), nullptr);
    // Drives end (at exit) while a device still holds one: the device's
    // release later drops what is left, and only that.
    Object *g = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(parse_error(g, "drive", "tp-ide"), "(accepted)");
    BlockBackend *held = ((TBack *)g)->drive;
    blk_ref(held);
    drive_cleanup_all();
    EXPECT_EQ(blk_by_name("tp-ide"), nullptr);
    EXPECT_EQ(blk_get_refcnt(held), 3);  // the drive's, the device's, ours
    object_unref(g);
    EXPECT_EQ(blk_get_refcnt(held), 1);
    blk_unref(held);
    drive_cleanup_all();
    std::string rm = std::string("rm -rf ") + dir;
    (void)!system(rm.c_str());
}

TEST(SystemPropertyTest, NetworkAndAudioBackendsWithoutTheirSubsystems)
{
    module_call_init(MODULE_INIT_YOM);
    Object *a = object_new(TYPE_T_BACKPROPS);
    EXPECT_EQ(parse_error(a, "netdev", "net0"), "Property 't-backprops.netdev' can't find value 'net0'");
    EXPECT_EQ(get_str(a, "netdev"), "");
    EXPECT_EQ(parse_error(a, "audiodev", "snd0"), "audiodev 'snd0' not found");
    EXPECT_EQ(get_str(a, "audiodev"), "");
    object_unref(a);
}

}  // namespace
