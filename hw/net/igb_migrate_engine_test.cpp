// Saved state of the igb: a Q35 board with the card and its eight VFs
// saves to a file and a fresh engine loads it.
#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

TEST(IgbMigrate, SavesAndLoadsOnQ35)
{
    const std::vector<std::string> board = {"-machine", "q35", "-vga", "none", "-nodefaults",
                                            "-netdev", "user,id=n0", "-device", "igb,netdev=n0,romfile="};
    engine_pair_file_round_trip("igb-mig", board);
}

}  // namespace
