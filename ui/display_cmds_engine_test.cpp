// The display, remote-display, pointer and keyboard commands over YMP and
// through the human monitor, against the engine: the exact answers of a
// q35 machine with a VGA adapter and a USB tablet, screen dumps that write
// the picture or nothing, and bad input that leaves the engine serving.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

const char kOk[] = R"({"return": {}})";
const char kQuit[] = R"({"execute": "quit"})";
// The error class differs from kNoVnc because the engine reports a missing SPICE server as
// DeviceNotActive and a missing VNC server as a plain error.
const char kNoSpice[] = R"({"error": {"class": "DeviceNotActive", "desc": "SPICE is not in use"}})";
const char kNoVnc[] = R"({"error": {"class": "GenericError", "desc": "There is no VNC server in this engine"}})";

// desc is pasted into the JSON as it stands, without escaping, so it must not contain a bare
// double quote or backslash.
std::string error(const std::string &desc) { return R"({"error": {"class": "GenericError", "desc": ")" + desc + "\"}}"; }

// Takes the text just as the monitor prints it, real newlines included. An empty string is the
// answer of a command that succeeds silently.
std::string printed(const std::string &text) { return engine_hmp_answer(text); }

std::vector<std::string> machine(const std::vector<std::string> &devices)
{
    // With -nodefaults and -vga none, the display and USB devices are just those the test names.
    // The PS/2 mouse is still there because i8042 is left on, which the mouse tests rely on.
    std::vector<std::string> args = {"-machine", "q35,vmport=off", "-nodefaults", "-vga", "none", "-accel", "ytest",
                                     "-ymp",     "stdio"};
    for (const std::string &d : devices) {
        // Each entry gets its own -device option, in the order given, so a controller must be
        // listed before the device that plugs into it.
        args.insert(args.end(), {"-device", d});
    }
    return args;
}

TEST(DisplayCommandsEngine, RemoteDisplayAndQueriesAnswerAsNoServerRunsHere)
{
    // Several rows pin the order of checks. "+" fails in the time parser before the protocol
    // matters, while "+60" passes it and then meets the SPICE refusal. client_migrate_info without
    // a port also answers that SPICE is not in use, because the port check comes later. The
    // query-status row near the end shows that the refusals left the engine running.
    engine_expect_exchanges(machine({"VGA,id=vga0"}), {
        {R"({"execute": "ymp_capabilities"})", kOk},
        {R"({"execute": "query-sgx"})", error("SGX support is not compiled in")},
        {R"({"execute": "query-sgx-capabilities"})", error("SGX support is not compiled in")},
        {R"({"execute": "query-pr-managers"})", R"({"return": []})"},
        {R"({"execute": "query-current-machine"})", R"({"return": {"wakeup-suspend-support": true}})"},
        {R"({"execute": "xen-set-global-dirty-log", "arguments": {"enable": true}})", kOk},
        {R"({"execute": "xen-set-global-dirty-log", "arguments": {"enable": 1}})",
         error("Invalid parameter type for 'enable', expected: boolean")},
        {R"({"execute": "query-display-options"})", R"({"return": {"type": "none"}})"},
        // set_password: SPICE is never in use; VNC checks "connected" first.
        {R"({"execute": "set_password", "arguments": {"protocol": "spice", "password": "x"}})", kNoSpice},
        {R"({"execute": "set_password", "arguments": {"protocol": "spice", "password": "x", "connected": "fail"}})",
         kNoSpice},
        {R"({"execute": "set_password", "arguments": {"protocol": "vnc", "password": "x", "connected": "fail"}})",
         error("parameter 'connected' must be 'keep' when 'protocol' is 'vnc'")},
        {R"({"execute": "set_password", "arguments": {"protocol": "vnc", "password": "x", "connected": "disconnect"}})",
         error("parameter 'connected' must be 'keep' when 'protocol' is 'vnc'")},
        {R"({"execute": "set_password", "arguments": {"protocol": "vnc", "password": "x", "connected": "keep"}})",
         kNoVnc},
        {R"({"execute": "set_password", "arguments": {"protocol": "vnc", "password": "x", "display": "d0"}})", kNoVnc},
        {R"({"execute": "set_password", "arguments": {"protocol": "spice", "password": "x", "display": "d0"}})",
         error("Parameter 'display' is unexpected")},
        {R"({"execute": "set_password", "arguments": {"protocol": "rdp", "password": "x"}})",
         error("Parameter 'protocol' does not accept value 'rdp'")},
        {R"({"execute": "set_password", "arguments": {"protocol": "vnc"}})", error("Parameter 'password' is missing")},
        // expire_password: the time is checked before the protocol.
        {R"({"execute": "expire_password", "arguments": {"protocol": "vnc", "time": "soon"}})",
         error("Parameter 'time' doesn't take value 'soon'")},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "+abc"}})",
         error("Parameter 'time' doesn't take value '+abc'")},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "-5"}})",
         error("Parameter 'time' doesn't take value '-5'")},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "12x"}})",
         error("Parameter 'time' doesn't take value '12x'")},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "+"}})",
         error("Parameter 'time' doesn't take value '+'")},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "+60"}})", kNoSpice},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "now"}})", kNoSpice},
        {R"({"execute": "expire_password", "arguments": {"protocol": "spice", "time": "1700000000"}})", kNoSpice},
        {R"({"execute": "expire_password", "arguments": {"protocol": "vnc", "time": "never"}})", kNoVnc},
        // client_migrate_info: only SPICE takes it.
        {R"({"execute": "client_migrate_info", "arguments": {"protocol": "vnc", "hostname": "h"}})",
         error("Parameter 'protocol' expects 'spice'")},
        {R"({"execute": "client_migrate_info", "arguments": {"protocol": "spice", "hostname": "h"}})", kNoSpice},
        {R"({"execute": "client_migrate_info", "arguments": {"protocol": "spice", "hostname": "h", "port": 1}})",
         kNoSpice},
        {R"({"execute": "display-reload", "arguments": {"type": "vnc"}})",
         error("vnc is invalid, missing 'CONFIG_VNC'")},
        {R"({"execute": "query-status"})", R"({"return": {"status": "running", "running": true}})"},
        {kQuit, kOk},
    });
}

TEST(DisplayCommandsEngine, DisplayOptionsOfTheCommandLine)
{
    std::vector<std::string> args = machine({});
    // The display value must stay the last argument, because the second half of the test replaces
    // it through args.back().
    args.insert(args.end(), {"-display", "none,show-cursor=on,gl=off"});
    // The answer lists only the type and the options that were set, so show-cursor and gl appear
    // here, while the plain query in the test above returns the type alone.
    engine_expect_exchanges(args, {
        {R"({"execute": "ymp_capabilities"})", kOk},
        {R"({"execute": "query-display-options"})", R"({"return": {"gl": "off", "type": "none", "show-cursor": true}})"},
        {kQuit, kOk},
    });
    // Starts at -1 so that a run which never fills in the status cannot pass for an exit with 1.
    int status = -1;
    std::string err;
    // Overwrites the value that follows -display and leaves the rest of the command line alone.
    // Any failure then comes from the unknown option.
    args.back() = "none,colour=red";
    engine_run_batch(args, "", &status, &err);
    EXPECT_EQ(status, 1) << err;
    // Exit status 1 alone could have another cause, so the error text must also name the rejected
    // option.
    EXPECT_NE(err.find("colour"), std::string::npos) << err;
}

TEST(DisplayCommandsEngine, HumanMonitorCommandsAnswerAndBadInputIsRefused)
{
    auto hmp = engine_hmp_request;
    // The rows share one engine and depend on their order: mouse_set 3 makes the tablet current,
    // which swaps the lines of the second "info mice". mouse_button 5 presses left and middle, and
    // the 0 after it releases them. 0x100000000 is 2^32, one more than 32 bits hold, so the
    // monitor refuses it before the handler runs. In "mouse_move 0x10 -010 1" the deltas are 16,
    // -8 and one wheel step.
    engine_expect_exchanges(machine({"VGA,id=vga0", "yavo-xhci,id=usb", "usb-tablet,id=tab"}), {
        {R"({"execute": "ymp_capabilities"})", kOk},
        // One line a pointing device, the current one last: the PS/2 mouse
        // until mouse_set picks the tablet.
        {R"({"execute": "query-mice"})",
         R"({"return": [{"index": 3, "name": "YAVO HID Tablet", "current": false, "absolute": true}, )"
         R"({"index": 2, "name": "YAVO PS/2 Mouse", "current": true, "absolute": false}]})"},
        {hmp("info mice"), printed("  Mouse #3: YAVO HID Tablet (absolute)\n* Mouse #2: YAVO PS/2 Mouse\n")},
        {hmp("mouse_set 3"), printed("")},
        {hmp("info mice"), printed("  Mouse #2: YAVO PS/2 Mouse\n* Mouse #3: YAVO HID Tablet (absolute)\n")},
        {hmp("mouse_set 77"), printed("Error: Mouse at index '77' not found\n")},
        {hmp("info usb"), printed("  Device 0.0, Port 1, Speed 480 Mb/s, Product YAVO USB Tablet, ID: tab\n")},
        {hmp("info usbhost"), printed("Command \"info usbhost\" is not available.\n")},
        {hmp("xen-event-list"), printed("XEN emulation is not available in this YAVO\n")},
        {hmp("xen-event-inject 3"), printed("XEN emulation is not available in this YAVO\n")},
        {R"({"execute": "xen-event-list"})", error("Xen event channel emulation not enabled")},
        {hmp("set_password spice x"), printed("Error: SPICE is not in use\n")},
        {hmp("set_password vnc x -d 0 fail"),
         printed("Error: parameter 'connected' must be 'keep' when 'protocol' is 'vnc'\n")},
        {hmp("set_password vnc x -d"), printed("set_password: value expected for -d\n"
                                               "Try \"help set_password\" for more information\n")},
        {hmp("set_password vnc x bogus"), printed("Error: invalid parameter value: bogus\n")},
        {hmp("set_password rdp x"), printed("Error: invalid parameter value: rdp\n")},
        {hmp("set_password vnc x keep"), printed("Error: There is no VNC server in this engine\n")},
        {hmp("expire_password vnc soon"), printed("Error: Parameter 'time' doesn't take value 'soon'\n")},
        {hmp("expire_password spice +60"), printed("Error: SPICE is not in use\n")},
        {hmp("client_migrate_info vnc h"), printed("Error: Parameter 'protocol' expects 'spice'\n")},
        {hmp("client_migrate_info spice h 5900"), printed("Error: SPICE is not in use\n")},
        // Key names: unknown names, bad numbers and empty keys send nothing.
        {hmp("sendkey ctrl-alt-foo"), printed("invalid parameter: foo\n")},
        {hmp("sendkey 0x1d-0xzz"), printed("invalid parameter: 0xzz\n")},
        {hmp("sendkey ctrl--a"), printed("invalid parameter: \n")},
        {hmp("sendkey 0x1d-<"), printed("")},
        {hmp("sendkey ctrl-alt-f1 10"), printed("")},
        {hmp("mouse_move 1 zz"), printed("invalid parameter: zz\n")},
        {hmp("mouse_move 99999999999 1"), printed("invalid parameter: 99999999999\n")},
        {hmp("mouse_move 0x10 -010 1"), printed("")},
        {hmp("mouse_button 5"), printed("")},
        {hmp("mouse_button 0"), printed("")},
        {hmp("mouse_button 0x100000000"),
         printed("'mouse_button' has failed: integer is for 32-bit values\nTry \"help mouse_button\" for more information\n")},
        // No balloon device on this machine.
        {hmp("balloon 64"), printed("Error: No balloon device has been activated\n")},
        {hmp("balloon -1"), printed("enter a positive value\nTry \"help balloon\" for more information\n")},
        {hmp("balloon 0x10000000000000"), printed("enter a positive value\nTry \"help balloon\" for more information\n")},
        {hmp("screendump /nonexistent/dir/x.ppm"),
         printed("Error: Could not open '/nonexistent/dir/x.ppm': No such file or directory\n")},
        {hmp("screendump /dev/null/x.ppm"), printed("Error: Could not open '/dev/null/x.ppm': Not a directory\n")},
        {hmp("screendump /tmp/x.ppm -f gif"), printed("Error: invalid parameter value: gif\n")},
        {hmp("screendump /tmp/x.ppm nodev"), printed("Error: Device 'nodev' not found\n")},
        {hmp("help screendump"),
         printed("screendump filename [-f format] [device [head]] -- save screen from head 'head' of display device "
                 "'device' in specified format 'format' as image 'filename'. Currently only 'png' and 'ppm' formats "
                 "are supported.\n")},
        {hmp("help sendkey"), printed("sendkey keys [hold_ms] -- send keys to the VM (e.g. 'sendkey ctrl-alt-f1', "
                                      "default hold time=100 ms)\n")},
        {hmp("help balloon"), printed("balloon target -- request VM to change its memory allocation (in MB)\n")},
        {hmp("help info mice"), printed("info mice  -- show which guest mouse is receiving events\n")},
        {hmp("help info usb"), printed("info usb  -- show guest USB devices\n")},
        {R"({"execute": "query-status"})", R"({"return": {"status": "running", "running": true}})"},
        {kQuit, kOk},
    });
}

TEST(DisplayCommandsEngine, InfoUsbWithoutUsbAndNoMice)
{
    auto hmp = engine_hmp_request;
    // Written out instead of calling machine(), which leaves the i8042 controller on. Turning it
    // off removes the PS/2 mouse, and with no tablet added the list of mice is empty.
    std::vector<std::string> args = {"-machine", "q35,vmport=off,i8042=off", "-nodefaults", "-vga", "none",
                                     "-accel",   "ytest",                     "-ymp",        "stdio"};
    // With no display adapter there is no console either, so screendump fails before it opens the
    // file. The empty mouse list is an empty array over YMP but a sentence in the human monitor.
    engine_expect_exchanges(args, {
        {R"({"execute": "ymp_capabilities"})", kOk},
        {hmp("info usb"), printed("Error: USB support not enabled\n")},
        {R"({"execute": "query-mice"})", R"({"return": []})"},
        {hmp("info mice"), printed("No mouse devices connected\n")},
        {hmp("screendump /tmp/never-written.ppm"), printed("Error: There is no console to take a screendump from\n")},
        {kQuit, kOk},
    });
}

std::string file_text(const std::string &path)
{
    // Binary mode keeps the picture bytes unchanged. A file that cannot be opened yields an empty
    // string and no error, so callers must check the contents.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    // Any failure of stat counts as absent, including a missing parent directory, so false does
    // not prove that only the last part of the path is missing.
    return stat(path.c_str(), &st) == 0;
}

TEST(DisplayCommandsEngine, ScreendumpWritesThePictureOrNothing)
{
    EngineTestDir dir("screendump");
    // Declared after dir, so it is destroyed first: the engine object is gone before the directory
    // object is.
    EngineProcess e(machine({"VGA,id=vga0"}), dir.path);
    e.negotiate();
    // Each case has its own path, so a file left by one cannot satisfy or spoil the check of
    // another. Only head is used again, first for refusals and then for a dump that succeeds.
    const std::string ppm = dir.path + "/screen.ppm", png = dir.path + "/screen.png",
                      nodir = dir.path + "/missing/screen.ppm", head = dir.path + "/head.ppm";
    EXPECT_EQ(e.hmp("screendump " + ppm), printed(""));
    // 640x480 before the guest sets a mode: a P6 header and three bytes a pixel.
    std::string got = file_text(ppm);
    const std::string header = "P6\n640 480\n255\n";
    // An assertion that stops the test, since the size and the later comparison mean nothing
    // without a valid header. An empty file fails here too.
    ASSERT_EQ(got.compare(0, header.size(), header), 0) << got.substr(0, 20);
    // The header is 15 bytes and the pixels are 640 * 480 * 3 = 921600, so the file must be
    // exactly 921615 bytes, with no padding or trailer.
    EXPECT_EQ(got.size(), header.size() + 640u * 480u * 3u);

    // This expects an engine built without libpng. The refusal must leave no file behind, not even
    // an empty one.
    EXPECT_EQ(e.hmp("screendump " + png + " -f png"), printed("Error: Enable PNG support with libpng for screendump\n"));
    EXPECT_FALSE(exists(png));
    EXPECT_EQ(e.hmp("screendump " + nodir),
              printed("Error: Could not open '" + nodir + "': No such file or directory\n"));
    // The engine must not create the missing directory on its way to the error.
    EXPECT_FALSE(exists(dir.path + "/missing"));
    // A head without a device is refused before anything is made.
    EXPECT_EQ(e.request(R"({"execute": "screendump", "arguments": {"filename": ")" + head + R"(", "head": 0}})"),
              error("'head' must be specified together with 'device'"));
    EXPECT_FALSE(exists(head));
    // The adapter has a single head, number 0, so head 1 names no console. The device exists,
    // which makes this a different error from the unknown device tested over the monitor above.
    EXPECT_EQ(e.hmp("screendump " + head + " vga0 1"), printed("Error: Device vga0 (head 1) is not bound to a YavoConsole\n"));
    // This check and the earlier one on the same path work only while they come before the
    // successful dump below, which creates the file.
    EXPECT_FALSE(exists(head));
    EXPECT_EQ(e.hmp("screendump " + head + " vga0"), printed(""));
    // Naming the device without a head selects head 0, the console that the first dump took by
    // default. The guest has drawn nothing in between, so the two files must match byte for byte.
    EXPECT_EQ(file_text(head), got);

    // The RAM block table names the machine's RAM and the adapter's memory.
    std::string ram = e.request(R"({"execute": "x-query-ramblock"})");
    // rfind with position 0 can match only at the start, so this is a test for a prefix. It fixes
    // the opening of the table and leaves the sizes and the remaining rows free.
    EXPECT_EQ(ram.rfind(R"({"return": {"human-readable-text": "              Block Name    PSize )", 0), 0u) << ram;
    EXPECT_NE(ram.find("pc.ram"), std::string::npos) << ram;
    // The adapter's memory is listed under its object path, which contains the id given on the
    // command line. Renaming vga0 above would change this string as well.
    EXPECT_NE(ram.find("/machine/peripheral/vga0/vga.vram"), std::string::npos) << ram;
    // The human monitor returns the same table as a plain string, where YMP wraps it in an object
    // with human-readable-text.
    EXPECT_EQ(e.hmp("info ramblock").rfind(R"({"return": "              Block Name    PSize )", 0), 0u);
}

}  // namespace
