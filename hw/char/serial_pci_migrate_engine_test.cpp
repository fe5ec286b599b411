// Saved state of the PCI serial cards: a two-port card's stream carries
// four UART records, two of them for slots without a UART; a PC board with
// one card of each kind (and the PIIX4's SMBus host) saves to a file and a
// fresh engine loads it.
#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

TEST(PciSerialMigrate, CardsSaveAndLoadOnI440fx)
{
    const std::vector<std::string> board = {"-machine", "pc,vmport=off", "-vga", "none",
                                            "-device", "pci-serial", "-device", "pci-serial-2x",
                                            "-device", "pci-serial-4x"};
    engine_pair_file_round_trip("pciserial-mig", board);
}

}  // namespace
