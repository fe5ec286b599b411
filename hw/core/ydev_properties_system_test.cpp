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
