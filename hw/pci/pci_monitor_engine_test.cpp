// The PCI monitor commands as a user drives them: query-pci and info pci on
// the i440FX board (host bridge and PIIX3 on bus 0), and the argument
// errors of pcie_aer_inject_error typed into the human monitor.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

// The replies below list every function on bus 0, so an option or default device that adds a PCI
// function would break the expected text. The exchanges themselves run over the stdio monitor.
const std::vector<std::string> kArgs = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                        "-vga", "none", "-nodefaults", "-accel", "ytest", "-ymp", "stdio"};

// Runs one engine through the exchanges in order: the capabilities handshake must come first and
// quit ends the run. The JSON reply carries IDs in decimal and the text in hexadecimal, so device
// 4663 and vendor 32902 are the 8086:1237 of "info pci".
TEST(PciMonitorEngineTest, I440fxBusZero)
{
    // Nothing has programmed the IDE controller's BAR 4, which shows as address -1 in JSON and as
    // "(not mapped)" in the text. Errors of human monitor commands come back inside a successful
    // "return" string, not as a JSON error. Both "nosuch" lines get past the argument parser and
    // fail at the device lookup, one with a symbolic status and one with flags and header words;
    // the line without arguments fails in the parser.
    engine_expect_exchanges(
        kArgs,
        {
            {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
            {R"({"execute": "query-pci"})",
             R"({"return": [{"bus": 0, "devices": [)"
             R"({"ydev_id": "", "irq_pin": 0, "bus": 0, "slot": 0, "class_info": {"class": 1536, "desc": "Host bridge"}, )"
             R"("id": {"device": 4663, "subsystem-vendor": 6900, "vendor": 32902, "subsystem": 4352}, "function": 0, "regions": []}, )"
             R"({"ydev_id": "", "irq_pin": 0, "bus": 0, "slot": 1, "class_info": {"class": 1537, "desc": "ISA bridge"}, )"
             R"("id": {"device": 28672, "subsystem-vendor": 6900, "vendor": 32902, "subsystem": 4352}, "function": 0, "regions": []}, )"
             R"({"ydev_id": "", "irq_pin": 0, "bus": 0, "slot": 1, "class_info": {"class": 257, "desc": "IDE controller"}, )"
             R"("id": {"device": 28688, "subsystem-vendor": 6900, "vendor": 32902, "subsystem": 4352}, "function": 1, )"
             R"("regions": [{"bar": 4, "size": 16, "address": -1, "type": "io"}]}]}]})"},
            {engine_hmp_request("info pci"),
             R"({"return": "  Bus  0, device   0, function 0:\r\n    Host bridge: PCI device 8086:1237\r\n)"
             R"(      PCI subsystem 1af4:1100\r\n      id \"\"\r\n)"
             R"(  Bus  0, device   1, function 0:\r\n    ISA bridge: PCI device 8086:7000\r\n)"
             R"(      PCI subsystem 1af4:1100\r\n      id \"\"\r\n)"
             R"(  Bus  0, device   1, function 1:\r\n    IDE controller: PCI device 8086:7010\r\n)"
             R"(      PCI subsystem 1af4:1100\r\n      BAR4: I/O (not mapped)\r\n      id \"\"\r\n"})"},
            {engine_hmp_request("pcie_aer_inject_error nosuch RCVR"),
             R"({"return": "Error: device 'nosuch' not found\r\n"})"},
            {engine_hmp_request("pcie_aer_inject_error -a -c nosuch 0x1 1 2 3 4 5"),
             R"({"return": "Error: device 'nosuch' not found\r\n"})"},
            {engine_hmp_request("pcie_aer_inject_error"),
             R"({"return": "pcie_aer_inject_error: string expected\r\nTry \"help pcie_aer_inject_error\" for more information\r\n"})"},
            {R"({"execute": "quit"})", R"({"return": {}})"},
        });
}

}  // namespace
