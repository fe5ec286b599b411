// How plugged DIMMs appear in the processors' address space: each one's
// backend is a plain RAM range of the flat view at the DIMM's address, as
// boot RAM is, never behind an I/O region, so that the translator's TLB
// maps it for direct loads and stores.
#include <stdio.h>

#include <filesystem>
#include <string>

#include "system/engine_test_util.h"

namespace {

// The flat view that serves the first processor's accesses, out of the
// text of "info mtree -f".
std::string cpu_flat_view(const std::string &text)
{
    size_t at = text.find("AS \\\"cpu-memory-0\\\"");
    if (at == std::string::npos) {
        return "";
    }
    size_t end = text.find("FlatView #", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(DimmMapping, PluggedDimmsArePlainRamInTheProcessorsView)
{
    EngineTestDir tmp("dimm-mapping");  // outlives the engine
    const std::string &dir = tmp.path;
    EngineProcess engine({"-machine", "q35", "-accel", "tcg", "-nodefaults", "-S", "-m", "512M,slots=4,maxmem=4G",
                          "-object", "memory-backend-file,id=f1,size=64M,mem-path=" + dir + "/f1",
                          "-device", "pc-dimm,id=d0,memdev=f1", "-ymp", "stdio"},
                         dir);
    engine.negotiate();
    // Hot-plugged: one on anonymous RAM, one on a shared file.
    for (const std::string &backend :
         {std::string(R"("yom-type": "memory-backend-ram", "id": "m1", "size": 134217728)"),
          R"("yom-type": "memory-backend-file", "id": "m2", "size": 67108864, "share": true, "mem-path": ")" + dir +
              "/m2\""}) {
        EXPECT_EQ(engine.request(R"({"execute": "object-add", "arguments": {)" + backend + "}}"),
                  R"({"return": {}})");
    }
    for (const char *plug : {R"("id": "d1", "memdev": "m1")", R"("id": "d2", "memdev": "m2")"}) {
        EXPECT_EQ(engine.request(std::string(R"({"execute": "device_add", "arguments": {"driver": "pc-dimm", )") +
                                 plug + "}}"),
                  R"({"return": {}})");
    }
    std::string view = cpu_flat_view(engine.hmp("info mtree -f"));
    ASSERT_FALSE(view.empty());
    struct Case {
        const char *range;  // the DIMM's addresses, from first-fit placement
        const char *backend;
    } cases[] = {
        {"0000000100000000-0000000103ffffff", "f1"},
        {"0000000104000000-000000010bffffff", "m1"},
        {"000000010c000000-000000010fffffff", "m2"},
    };
    for (const Case &c : cases) {
        // The whole DIMM is one range of its backend's own RAM: no alias
        // offset, no container or I/O region in front of it.
        std::string line = std::string("  ") + c.range + " (prio 0, ram): " + c.backend + "\\r\\n";
        EXPECT_NE(view.find(line), std::string::npos) << c.backend << " not mapped as RAM in:\n" << view;
    }
}

}  // namespace
