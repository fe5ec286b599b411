// DIMMs as the guest kernel sees them: a cold-plugged pc-dimm is online at
// boot, one added with object-add and device_add while the guest runs is
// found through the ACPI memory hot-plug block and onlined (MemTotal grows
// by its size), query-memory-devices lists both in address order, and
// device_del makes the guest offline and eject it (DEVICE_DELETED).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::vector<std::string> lines_with(const GuestFacts &f, const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    for (const std::string &l : f.engine_output) {
        bool all = true;
        for (const std::string &t : texts) {
            all = all && l.find(t) != std::string::npos;
        }
        if (all) {
            found.push_back(l);
        }
    }
    return found;
}

struct DimmBootCase {
    const char *family;
    const char *machine;
};

void dimm_hotplug(const DimmBootCase &c)
{
    if (guest_kit_engine_machine(c.family).empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = c.machine;
    // The cold DIMM (128 MiB, slot 2) lands at 4 GiB, the first block above
    // boot RAM; the hot one (256 MiB) right after it.
    boot.engine_args = {"-accel", "tcg", "-m", "512M,slots=4,maxmem=4G",
                        "-object", "memory-backend-ram,id=m1,size=128M",
                        "-device", "pc-dimm,id=d1,memdev=m1,slot=2"};
    boot.append = "orvik.check=memhotplug orvik.mem-cold=32 orvik.mem-add=2 memhp_default_state=online_movable";
    boot.marker = "";
    boot.requests_after = {
        {"ORVIK-MEM-PLUG-WAITING",
         R"({"execute": "object-add", "arguments": {"yom-type": "memory-backend-ram", "id": "m2", "size": 268435456}})"},
        {"ORVIK-MEM-PLUG-WAITING", R"({"execute": "device_add", "arguments": {"driver": "pc-dimm", "id": "d2", "memdev": "m2"}})"},
        {"ORVIK-MEM-UNPLUG-WAITING", R"({"execute": "query-memory-devices"})"},
        {"ORVIK-MEM-UNPLUG-WAITING", R"({"execute": "device_del", "arguments": {"id": "d2"}})"},
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("mem-block-bytes"), "134217728") << f.tail();
    EXPECT_EQ(f.fact("mem-block-32"), "online") << f.tail();
    const int blocks = atoi(f.fact("mem-blocks").c_str());
    EXPECT_EQ(atoi(f.fact("mem-blocks-plugged").c_str()), blocks + 2) << f.tail();
    EXPECT_EQ(atoll(f.fact("mem-total-plugged").c_str()) - atoll(f.fact("mem-total").c_str()), 262144)
        << f.tail();
    EXPECT_EQ(atoi(f.fact("mem-blocks-unplugged").c_str()), blocks) << f.tail();
    EXPECT_EQ(f.fact("mem-total-unplugged"), f.fact("mem-total")) << f.tail();

    // Both DIMMs in address order while plugged.
    std::vector<std::string> both = lines_with(f, {"\"return\": [", "\"id\": \"d1\"", "\"id\": \"d2\""});
    ASSERT_EQ(both.size(), 1u) << f.tail();
    EXPECT_LT(both[0].find("\"id\": \"d1\""), both[0].find("\"id\": \"d2\"")) << both[0];
    EXPECT_NE(both[0].find("\"addr\": 4294967296"), std::string::npos) << both[0];
    EXPECT_NE(both[0].find("\"addr\": 4429185024"), std::string::npos) << both[0];
    EXPECT_NE(both[0].find("\"hotplugged\": false"), std::string::npos) << both[0];
    EXPECT_NE(both[0].find("\"hotplugged\": true"), std::string::npos) << both[0];
    EXPECT_EQ(lines_with(f, {"\"event\": \"DEVICE_DELETED\"", "\"device\": \"d2\""}).size(), 1u) << f.tail();
    // The guest reported the insertion (device check 1, success 0) on slot 0.
    EXPECT_FALSE(lines_with(f, {"\"event\": \"ACPI_DEVICE_OST\"", "\"slot\": \"0\"", "\"slot-type\": \"DIMM\"",
                                "\"source\": 1,", "\"status\": 0"})
                     .empty())
        << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

TEST(MemoryGuest, DimmColdAndHotPlugOnQ35)
{
    dimm_hotplug({"pc-q35", "q35"});
}

TEST(MemoryGuest, DimmColdAndHotPlugOnI440fx)
{
    dimm_hotplug({"pc-i440fx", "pc"});
}

} // namespace
