// input-send-event naming a device: the console core tells the input layer
// which console a device drives, so a named adapter (and head) reaches the
// handlers and anything else is refused.
#include "system/engine_test_util.h"

namespace {

std::string send_key(const std::string &where)
{
    return R"({"execute": "input-send-event", "arguments": {)" + where +
           R"("events": [{"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
           R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})";
}

TEST(InputConsoleEngine, NamedDevicesFindTheirConsole)
{
    // The PS/2 keyboard takes the keys; "vga0" drives console 0 with one
    // head; "ser0" is a device with no console.
    const std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,vmport=off,smbus=off,acpi=off",
                                           "-nodefaults", "-vga", "none", "-device", "VGA,id=vga0",
                                           "-device", "isa-serial,id=ser0", "-accel", "ytest", "-ymp", "stdio"};
    const std::string ok = R"({"return": {}})";
    engine_expect_exchanges(args, {
        {R"({"execute": "ymp_capabilities"})", ok},
        {send_key(""), ok},
        {send_key(R"("device": "vga0", )"), ok},
        {send_key(R"("device": "vga0", "head": 0, )"), ok},
        {send_key(R"("device": "vga0", "head": 1, )"),
         R"({"error": {"class": "GenericError", "desc": "Device vga0 (head 1) is not bound to a YavoConsole"}})"},
        {send_key(R"("device": "ser0", )"),
         R"({"error": {"class": "GenericError", "desc": "Device ser0 (head 0) is not bound to a YavoConsole"}})"},
        {send_key(R"("device": "nope", )"),
         R"({"error": {"class": "DeviceNotFound", "desc": "Device 'nope' not found"}})"},
        {R"({"execute": "quit"})", ok},
    });
}

}  // namespace
