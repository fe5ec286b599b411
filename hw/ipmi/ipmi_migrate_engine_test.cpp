// Saved state of the IPMI interfaces: a PC board with every ISA and PCI
// form of the KCS and BT registers, each behind its own simulated BMC,
// saves to a file and a fresh engine loads it.
#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

TEST(IpmiMigrate, EveryInterfaceSavesAndLoads)
{
    const std::vector<std::string> board = {
        "-machine", "pc,vmport=off", "-vga", "none", "-nodefaults",
        "-device", "ipmi-bmc-sim,id=b0", "-device", "isa-ipmi-kcs,bmc=b0",
        "-device", "ipmi-bmc-sim,id=b1", "-device", "isa-ipmi-bt,bmc=b1",
        "-device", "ipmi-bmc-sim,id=b2", "-device", "pci-ipmi-kcs,bmc=b2",
        "-device", "ipmi-bmc-sim,id=b3", "-device", "pci-ipmi-bt,bmc=b3"};
    engine_pair_file_round_trip("ipmi-mig", board);
}

}  // namespace
