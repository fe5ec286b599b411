// The human monitor with its line editor on a UNIX socket, as a user types
// into it: the banner and prompt, lines run as commands, and completion
// with TAB of command names and of arguments (object ids, device types,
// character devices, files, watchdog actions, help topics).
#include <fcntl.h>
#include <unistd.h>

#include "monitor/engine_socket_test_util.h"

namespace {

constexpr const char *kPrompt = "(yavo) ";

class EngineHumanMonitorSocket : public EngineMonitorSocket {
protected:
    void SetUp() override
    {
        EngineMonitorSocket::SetUp();
        mode_ = "readline";
    }

    // Types BYTES and returns what the monitor wrote back up to NEEDLE.
    std::string type(const std::string &bytes, const std::string &needle)
    {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        return read_until(needle);
    }
};

TEST_F(EngineHumanMonitorSocket, LinesRunAndTabCompletes)
{
    std::string files = dir_ + "/files";
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
    close(open((files + "/guest-core").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(mkdir((files + "/sub").c_str(), 0700), 0);
    std::string raw = dir_ + "/disk.raw";
    close(open(raw.c_str(), O_CREAT | O_WRONLY, 0600));
    start({"-drive", "if=none,id=disk0,format=raw,file=" + raw, "-object", "iothread,id=worker0", "-chardev", "ringbuf,id=ringA", "-chardev", "ringbuf,id=ringB",
           "-chardev", "null,id=nothing"});

    EXPECT_EQ(read_until(kPrompt), "YAVO 11.1.1 monitor - type 'help' for more information\r\n(yavo) ");

    // A command name completed, then the line runs.
    std::string out = type("info versi\t", "info version \x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    out = type("\r", kPrompt);
    EXPECT_NE(out.find("11.1.1\r\n"), std::string::npos) << out;

    // Several candidates: the list, and the common part inserted.
    out = type("chardev-\t", kPrompt);
    EXPECT_NE(out.find("chardev-add"), std::string::npos) << out;
    EXPECT_NE(out.find("chardev-change"), std::string::npos) << out;
    EXPECT_NE(out.find("chardev-remove"), std::string::npos) << out;
    EXPECT_NE(out.find("chardev-send-break"), std::string::npos) << out;
    // Ctrl-U empties the line before the next case.
    type("\x15\r", kPrompt);

    // Object ids: the user-created iothread, which the line then deletes.
    out = type("object_del wor\t", "object_del worker0 \x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    type("\r", kPrompt);
    out = type("info iothreads\r", kPrompt);
    EXPECT_EQ(out.find("worker0:"), std::string::npos) << out;

    // Character devices: all of them for chardev-remove, ring buffers only
    // for ringbuf_write.
    out = type("chardev-remove \t", kPrompt);
    EXPECT_NE(out.find("ringA"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing"), std::string::npos) << out;
    type("\x15\r", kPrompt);
    out = type("ringbuf_write \t", kPrompt);
    EXPECT_NE(out.find("ringA"), std::string::npos) << out;
    EXPECT_NE(out.find("ringB"), std::string::npos) << out;
    EXPECT_EQ(out.find("nothing"), std::string::npos) << out;
    type("\x15\r", kPrompt);

    // Device types and watchdog actions.
    out = type("device_add loa\t", "device_add loader \x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    type("\x15\r", kPrompt);
    out = type("watchdog_action po\t", "watchdog_action poweroff \x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    type("\x15\r", kPrompt);

    // Files, after the command's option flags; directories end in a slash.
    out = type("dump-guest-memory " + files + "/gu\t", files + "/guest-core \x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    type("\x15\r", kPrompt);
    out = type("dump-guest-memory " + files + "/s\t", files + "/sub/\x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    type("\x15\r", kPrompt);

    // Block backends for block device arguments, after option flags.
    out = type("info block -v di\t", "info block -v disk0 \x1b[K");
    EXPECT_EQ(out.find("<hang>"), std::string::npos) << out;
    type("\x15\r", kPrompt);

    // help completes command names.
    out = type("help object_\t", kPrompt);
    EXPECT_NE(out.find("object_add"), std::string::npos) << out;
    EXPECT_NE(out.find("object_del"), std::string::npos) << out;
    type("\x15\r", kPrompt);

    type("quit\r", "quit");
    EXPECT_EQ(wait_exit(), 0);
}

}  // namespace
