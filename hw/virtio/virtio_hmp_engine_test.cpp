// The "info virtio*" monitor commands through human-monitor-command on the
// machine protocol: each command's text (or only the error line) on a
// machine with a virtio-rng-pci, and the list on a machine without virtio
// devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"

namespace {

// Writes a complete machine-protocol session to the engine's input in one go, lets it end with
// quit, and then searches everything the engine printed. The fixture's run() builds that session
// from a list of monitor commands. The test sends all its commands in one session and checks the
// texts with a search position that never moves back, so the replies must come in command order. A
// second session, after restart(), covers the machine without devices.
const char kRng[] = "/machine/peripheral/r0/virtio-backend";

class VirtioHmpEngine : public VirtioEngineFixture {
protected:
    // Runs the monitor commands on a machine with DEVICES; returns what the
    // engine printed.
    std::string run(const std::vector<std::string> &devices, const std::vector<std::string> &commands)
    {
        std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
        for (const std::string &c : commands) {
            // The command goes into the JSON string unescaped, so it must hold no quotes or
            // backslashes.
            input += "{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"" + c + "\"}}\n";
        }
        input += "{\"execute\": \"quit\"}\n";
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1", "-accel", "ytest", "-vga", "none",
                                         "-nodefaults", "-ymp", "stdio"};
        args.insert(args.end(), devices.begin(), devices.end());
        EXPECT_TRUE(start(args, input)) << errors_;
        return wait_engine_exit();
    }
};

TEST_F(VirtioHmpEngine, InfoCommands)
{
    struct Case {
        std::string command;
        // The output is searched as raw JSON, where line ends stay escaped, so the texts hold a
        // backslash and a letter instead of control characters.
        std::vector<std::string> expected;  // in this order in the reply
    } cases[] = {
        {"info virtio", {std::string(kRng) + " [virtio-rng]\\r\\n"}},
        {std::string("info virtio-status ") + kRng,
         {std::string(kRng) + ":\\r\\n", "  device_name:             virtio-rng \\r\\n",
          "  device_id:               4\\r\\n", "  num_vqs:                 1\\r\\n", "  status:\\r\\n",
          "  Host features:\\r\\n\\tVIRTIO_RING_F_EVENT_IDX", "  Backend features:\\r\\n"}},
        {std::string("info virtio-queue-status ") + kRng + " 0",
         {"  device_name:          virtio-rng\\r\\n", "  queue_index:          0\\r\\n",
          "  last_avail_idx:       0\\r\\n", "    num:          8\\r\\n",
          "    used:         0x0000000000000000\\r\\n"}},
        {std::string("info virtio-vhost-queue-status ") + kRng + " 0",
         {"\"Error: Error: vhost device has not started yet\\r\\n\""}},
        {"info virtio-status /machine/peripheral",
         {"\"Error: Path /machine/peripheral is not a realized VirtIODevice\\r\\n\""}},
    };
    std::vector<std::string> commands;
    for (const Case &c : cases) commands.push_back(c.command);
    std::string out = run({"-device", "virtio-rng-pci,id=r0"}, commands);
    size_t at = 0;
    for (const Case &c : cases) {
        for (const std::string &e : c.expected) {
            size_t found = out.find(e, at);
            EXPECT_NE(found, std::string::npos) << c.command << ": " << e << "\n" << out;
            // A miss leaves the position at the last hit, so one missing text does not make the
            // later ones fail with it.
            if (found != std::string::npos) at = found;
        }
    }
    restart();
    out = run({}, {"info virtio"});
    EXPECT_NE(out.find("{\"return\": \"Error: No virtio devices found\\r\\n\"}"), std::string::npos) << out;
}

}  // namespace
