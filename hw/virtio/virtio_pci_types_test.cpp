// The proxy type families of the virtio PCI transport: a family given
// without a base name gets one made from its generic name, which the type
// system copies. Built with the address sanitizer, the test process also
// fails when a made name is leaked at registration.
#include <gtest/gtest.h>

#include <string>

#include "hw/virtio/virtio-pci.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

TEST(VirtioPciTypes, FamiliesWithoutABaseNameGetAnAbstractBase)
{
    module_call_init(MODULE_INIT_YOM);
    for (const char *generic : {"virtio-keyboard-pci", "virtio-mouse-pci", "virtio-tablet-pci",
                                "virtio-multitouch-pci"}) {
        SCOPED_TRACE(generic);
        const std::string base_name = std::string(generic) + "-base-type";
        ObjectClass *base = object_class_by_name(base_name.c_str());
        ASSERT_NE(base, nullptr);
        EXPECT_TRUE(object_class_is_abstract(base));
        EXPECT_STREQ(object_class_get_name(base), base_name.c_str());
        ObjectClass *oc = object_class_by_name(generic);
        ASSERT_NE(oc, nullptr);
        EXPECT_FALSE(object_class_is_abstract(oc));
        EXPECT_EQ(object_class_get_parent(oc), base);
        EXPECT_NE(object_class_dynamic_cast(oc, TYPE_VIRTIO_PCI), nullptr);
    }
}

}  // namespace
