// Saved state of "vmware-svga": a PC board with the adapter saves to a file
// and a fresh engine loads it (the adapter's own record and the VGA core's).
#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

TEST(VmwareSvgaMigrate, SavesAndLoads)
{
    const std::vector<std::string> board = {"-machine", "pc,vmport=off", "-vga", "none", "-device",
                                            "vmware-svga,vgamem_mb=4"};
    engine_pair_file_round_trip("vmsvga-mig", board);
}

}  // namespace
