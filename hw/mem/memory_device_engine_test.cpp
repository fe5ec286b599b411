// DIMMs, NVDIMMs and specific-purpose memory as users drive them over YMP:
// slot and address choice, the refusals of the memory-device window and of
// the devices, and query-memory-devices in address order.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

// The size is pasted in without quotes, so it must be a decimal byte count that stands as a JSON
// number.
std::string backend(const char *id, const char *size)
{
    return std::string(R"({"execute": "object-add", "arguments": {"yom-type": "memory-backend-ram", "id": ")") + id +
           R"(", "size": )" + size + "}}";
}

// The extra properties go right after the id's closing quote, so they must be empty or begin with
// a comma. The empty form gives the request without memdev.
std::string dimm(const char *driver, const char *id, const std::string &more)
{
    return std::string(R"({"execute": "device_add", "arguments": {"driver": ")") + driver + R"(", "id": ")" + id +
           "\"" + more + "}}";
}

// The description is inserted as it stands, so a text with quotes or backslashes would have to
// arrive already escaped for JSON.
std::string error(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + "\"}}";
}

// Reply to a command that succeeds without returning data.
const char *const kOk = R"({"return": {}})";

// 512 MiB of RAM, 3 slots, 1.5 GiB for memory devices from 4 GiB on.
TEST(MemoryDeviceEngine, DimmSlotsAddressesAndRefusals)
{
    // The exchanges share one engine, so their order matters. d1 fills 0x100000000 to 0x11fffffff;
    // 4563402752 is 0x110000000, inside it, and 4026531840 lies below the window. Refused attempts
    // leave the id d2 and backend m2 free for another try. Once d2 sits at 0x140000000, d3 takes
    // 0x120000000, right after d1. That fills all three slots, so d5 is refused although
    // 0x20000000 bytes of space remain. The final list follows addresses, hence slots 0, 2, 1.
    engine_expect_exchanges(
        {"-machine", "q35", "-accel", "tcg", "-nodefaults", "-S", "-m", "512M,slots=3,maxmem=2G", "-ymp", "stdio"},
        {
            {R"({"execute": "ymp_capabilities"})", kOk},
            {backend("m1", "536870912"), kOk},
            {dimm("pc-dimm", "d1", R"(, "memdev": "m1")"), kOk},
            {backend("m2", "268435456"), kOk},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "addr": 4563402752)"),
             error("address range conflicts with memory device id='d1'")},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "addr": 4026531840)"),
             error("can't add memory device [0xf0000000:0x10000000], usable range for memory devices "
                   "[0x100000000:0x120000000]")},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "slot": -2)"),
             error("invalid slot number -2, valid range is [0-2]")},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "slot": 3)"),
             error("invalid slot number 3, valid range is [0-2]")},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "slot": 0)"), error("slot 0 is busy")},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m1")"), error("can't use already busy memdev: m1")},
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "node": 1)"),
             error("'DIMM property node has value 1' which exceeds the number of numa nodes: 1")},
            {dimm("pc-dimm", "d2", ""), error("'memdev' property must be set")},
            // Placed high first: the next one without addr takes the gap below.
            {dimm("pc-dimm", "d2", R"(, "memdev": "m2", "addr": 5368709120)"), kOk},
            {backend("m4", "1073741824"), kOk},
            {dimm("pc-dimm", "d4", R"(, "memdev": "m4")"),
             error("not enough space, currently 0x30000000 in use of total space for memory devices 0x60000000")},
            {backend("m3", "268435456"), kOk},
            {dimm("pc-dimm", "d3", R"(, "memdev": "m3")"), kOk},
            {backend("m5", "134217728"), kOk},
            {dimm("pc-dimm", "d5", R"(, "memdev": "m5")"), error("no free slots available")},
            {dimm("nvdimm", "n1", R"(, "memdev": "m5")"), error("nvdimm is not enabled: missing 'nvdimm' in '-M'")},
            {dimm("sp-mem", "s1", R"(, "memdev": "m5")"), error("Device 'sp-mem' does not support hotplugging")},
            {R"({"execute": "query-memory-devices"})",
             R"({"return": [)"
             R"({"type": "dimm", "data": {"memdev": "/objects/m1", "hotplugged": true, "addr": 4294967296, "hotpluggable": true, "size": 536870912, "slot": 0, "node": 0, "id": "d1"}}, )"
             R"({"type": "dimm", "data": {"memdev": "/objects/m3", "hotplugged": true, "addr": 4831838208, "hotpluggable": true, "size": 268435456, "slot": 2, "node": 0, "id": "d3"}}, )"
             R"({"type": "dimm", "data": {"memdev": "/objects/m2", "hotplugged": true, "addr": 5368709120, "hotpluggable": true, "size": 268435456, "slot": 1, "node": 0, "id": "d2"}}]})"},
            {R"({"execute": "quit"})", kOk},
        });
}

// NVDIMMs (machine nvdimm=on) and cold-plugged specific-purpose memory.
TEST(MemoryDeviceEngine, NvdimmLabelsAndSpecificPurposeMemory)
{
    // The specific-purpose device is given on the command line because adding it later is refused.
    // Its 64 MiB start at 4 GiB, so n1 lands right behind at 4294967296 + 67108864 = 4362076160.
    // The refused labels probe both ends: 0x10000 is under the minimum of 0x20000, and 0x8000000
    // equals the whole backend and leaves nothing for the PMEM part. With the accepted 131072 byte
    // label the list still shows the backend's full 134217728 bytes. The sp-mem entry has no slot,
    // and n1 gets slot 0.
    engine_expect_exchanges(
        {"-machine", "q35,nvdimm=on", "-accel", "tcg", "-nodefaults", "-S", "-m", "512M,slots=2,maxmem=2G",
         "-object", "memory-backend-ram,id=s,size=64M", "-device", "sp-mem,id=sp,memdev=s", "-ymp", "stdio"},
        {
            {R"({"execute": "ymp_capabilities"})", kOk},
            {backend("m1", "134217728"), kOk},
            {dimm("nvdimm", "n1", R"(, "memdev": "m1", "label-size": 65536)"),
             error("Property 'nvdimm.label-size' (0x10000) is required at least 0x20000")},
            {dimm("nvdimm", "n1", R"(, "memdev": "m1", "uuid": "not-a-uuid")"),
             error("Property 'nvdimm.uuid' has invalid value")},
            {dimm("nvdimm", "n1", R"(, "memdev": "m1", "label-size": 134217728)"),
             error("the size of memdev m1 (0x8000000) is too small to contain nvdimm label (0x8000000) and "
                   "aligned PMEM (0x1000)")},
            {dimm("nvdimm", "n1", R"(, "memdev": "m1", "label-size": 131072)"), kOk},
            {dimm("sp-mem", "sp2", R"(, "memdev": "s")"), error("Device 'sp-mem' does not support hotplugging")},
            {R"({"execute": "query-memory-devices"})",
             R"({"return": [)"
             R"({"type": "sp-mem", "data": {"memdev": "/objects/s", "memaddr": 4294967296, "size": 67108864, "node": 0, "id": "sp"}}, )"
             R"({"type": "nvdimm", "data": {"memdev": "/objects/m1", "hotplugged": true, "addr": 4362076160, "hotpluggable": true, "size": 134217728, "slot": 0, "node": 0, "id": "n1"}}]})"},
            {R"({"execute": "device_del", "arguments": {"id": "n1"}})",
             error("nvdimm device hot unplug is not supported yet.")},
            {R"({"execute": "quit"})", kOk},
        });
}

} // namespace
