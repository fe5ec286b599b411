// Each legacy preset boots the test CD as a user starts it: created, serial
// port on, the CD attached, started by the supervisor. Our multiboot kernel
// says its marker on the serial log and in the VGA text buffer; in the same
// boot the screen capture shows that text, keys typed with `orvik input`
// come back on the serial log, the CD is ejected and attached again (a
// missing file refused), `orvik reset` boots it again (on the Pentium-class
// presets memtest86+ from a second CD as well), poweroff
// stops the machine, a new start boots it again, and when its engine is
// killed the machine shows failed.
#include <signal.h>

#include "tests/e2e/preset_session.h"

namespace {

using orvik_e2e::Picture;
using orvik_e2e::read_text;

class PresetBoot : public orvik_e2e::PresetSession {
 protected:
  // What memtest86+ shows once it runs: its name in the title bar.
  static constexpr const char* kMemtestMarker = "Memtest86+";

  void drives_legacy(const std::string& preset, bool memtest) {
    std::string unavailable;
    const std::string cd = orvik_e2e::test_cd(&unavailable);
    if (cd.empty()) GTEST_SKIP() << unavailable;
    const Json::Value config = create_with_cd("vm1", preset, cd);
    std::string skip;
    start("vm1", config, preset, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(serial_marker(config, "ORVIK-MB-READY")) << serial(config);
    EXPECT_NE(serial(config).find("ORVIK-GRUB-READY"), std::string::npos) << serial(config);
    const Json::Value shown = data({"show", "vm1"});
    EXPECT_EQ(shown["runtime"]["state"].asString(), "running") << shown.toStyledString();
    EXPECT_TRUE(listed_running("vm1"));

    // The VGA text mode with the kernel's marker in its first row: light
    // grey glyphs in the first 16 rows, more of them than any cursor.
    const Json::Value info = data({"screen", "info", "vm1"});
    EXPECT_EQ(info["width"].asUInt(), 720u) << info.toStyledString();
    EXPECT_EQ(info["height"].asUInt(), 400u) << info.toStyledString();
    EXPECT_EQ(info["relative_input"].asBool(), true);
    // The kernel says its marker on the serial port before it draws it:
    // captures until the drawn marker is in the frame.
    Picture picture;
    for (auto limit = std::chrono::steady_clock::now() + kHung; std::chrono::steady_clock::now() < limit;) {
      picture = capture("vm1", "screen.png");
      ASSERT_EQ(picture.width, 720u);
      ASSERT_EQ(picture.height, 400u);
      if (picture.lit(0, 16) > 14u * 9u * 2u) break;
    }
    EXPECT_GT(picture.lit(0, 16), 14u * 9u * 2u) << "the marker's glyphs are not on the screen";

    // "a" through the keyboard controller: make and break codes of scan
    // code set 1 (the controller translates).
    const Json::Value typed = data({"input", "key", "vm1", "--key", "a"});
    EXPECT_TRUE(typed["submitted"].asBool()) << typed.toStyledString();
    EXPECT_TRUE(serial_marker(config, "ORVIK-MB-KEY 9e")) << serial(config);
    EXPECT_NE(serial(config).find("ORVIK-MB-KEY 1e"), std::string::npos) << serial(config);
    // A combination arrives in order: shift down, b, shift up.
    data({"input", "key", "vm1", "--key", "shift+b"});
    EXPECT_TRUE(serial_marker(config, "ORVIK-MB-KEY aa")) << serial(config);
    const std::string keys = serial(config);
    EXPECT_LT(keys.find("ORVIK-MB-KEY 2a"), keys.find("ORVIK-MB-KEY 30")) << keys;
    EXPECT_LT(keys.find("ORVIK-MB-KEY b0"), keys.find("ORVIK-MB-KEY aa")) << keys;

    // The PS/2 mouse acknowledged the kernel's enable; a move of (+10, -4)
    // comes as one packet (y grows upwards), a left click as two.
    EXPECT_TRUE(serial_marker(config, "ORVIK-MB-AUX fa")) << serial(config);
    data({"input", "move", "vm1", "--x", "10", "--y", "-4"});
    data({"input", "button", "vm1", "--button", "left"});
    EXPECT_TRUE(serial_marker(config, "ORVIK-MB-AUX", 10)) << serial(config);
    const std::string mouse = serial(config).substr(serial(config).find("ORVIK-MB-AUX fa"));
    EXPECT_NE(mouse.find("ORVIK-MB-AUX 08\r\nORVIK-MB-AUX 0a\r\nORVIK-MB-AUX 04\r\n"), std::string::npos) << mouse;
    EXPECT_NE(mouse.find("ORVIK-MB-AUX 09\r\nORVIK-MB-AUX 00\r\nORVIK-MB-AUX 00\r\n"), std::string::npos) << mouse;

    // While it runs: a missing file is refused and changes nothing; the
    // CD ejected and attached again is the one the reset boots from.
    const Json::Value missing = error({"media", "attach", "vm1", "--device", "cd0", "--path",
                                       (home_ / "missing.iso").string(), "--format", "raw", "--revision", revision("vm1")});
    EXPECT_EQ(missing["code"].asString(), "RESOURCE_MISSING") << missing.toStyledString();
    EXPECT_EQ(data({"show", "vm1"})["config"]["media"]["cd0"]["path"].asString(), cd);
    data({"media", "eject", "vm1", "--device", "cd0", "--revision", revision("vm1")});
    EXPECT_FALSE(data({"show", "vm1"})["config"]["media"].isMember("cd0"));
    data({"media", "attach", "vm1", "--device", "cd0", "--path", cd, "--format", "raw", "--revision", revision("vm1")});
    EXPECT_EQ(data({"show", "vm1"})["config"]["media"]["cd0"]["path"].asString(), cd);

    // A hard reset runs the firmware and grub again.
    data({"reset", "vm1"});
    EXPECT_TRUE(serial_marker(config, "ORVIK-MB-READY", 2)) << serial(config);
    EXPECT_EQ(data({"show", "vm1"})["runtime"]["state"].asString(), "running");

    // Pentium-class presets also run Debian's 32-bit memtest86+ from a
    // second CD put in while running; it draws its screen on COM1 too.
    if (memtest) {
      const std::string memtest_cd = orvik_e2e::test_cd(&unavailable, "memtest.iso");
      if (memtest_cd.empty()) {
        ADD_FAILURE() << unavailable;
      } else {
        data({"media", "eject", "vm1", "--device", "cd0", "--revision", revision("vm1")});
        data({"media", "attach", "vm1", "--device", "cd0", "--path", memtest_cd, "--format", "raw", "--revision",
              revision("vm1")});
        data({"reset", "vm1"});
        EXPECT_TRUE(serial_marker(config, kMemtestMarker)) << serial(config).substr(serial(config).size() - 2000);
        EXPECT_EQ(data({"screen", "info", "vm1"})["width"].asUInt(), 720u);
        EXPECT_GT(capture("vm1", "memtest.png").lit(0, 400), 1000u) << "memtest's screen is blank";
      }
    }

    data({"poweroff", "vm1"});
    EXPECT_EQ(wait_stopped("vm1"), "stopped");
    EXPECT_FALSE(listed_running("vm1"));
    if (memtest) {
      // Back to the test CD while stopped.
      data({"media", "eject", "vm1", "--device", "cd0", "--revision", revision("vm1")});
      data({"media", "attach", "vm1", "--device", "cd0", "--path", cd, "--format", "raw", "--revision",
            revision("vm1")});
    }

    // Started again after the poweroff, it boots again. Its engine killed,
    // the machine shows failed and the frame channel is gone.
    std::filesystem::remove(vm_dir(config) / "logs" / "serial.log");
    start("vm1", config, preset, &skip);
    ASSERT_TRUE(serial_marker(config, "ORVIK-MB-READY")) << serial(config);
    const Json::Value record = orvik_test::parse(read_text(vm_dir(config) / "runtime.json"));
    const std::string channel = record["frame_channel"].asString();
    ASSERT_EQ(channel.rfind("Local\\", 0), 0u) << channel;
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + channel.substr(6))) << channel;
    ASSERT_EQ(kill(pid_t(record["engine_pid"].asInt()), SIGKILL), 0);
    EXPECT_EQ(wait_stopped("vm1"), "failed");
    EXPECT_FALSE(listed_running("vm1"));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + channel.substr(6))) << channel;
    // Its screen is gone with it, and no picture is written.
    const Json::Value no_screen =
        error({"screen", "capture", "vm1", "--output", (home_ / "after.png").string(), "--timeout", "3000"});
    EXPECT_EQ(no_screen["code"].asString(), "STATE_UNKNOWN") << no_screen.toStyledString();
    EXPECT_EQ(no_screen["message"].asString(), "Runtime connection unavailable");
    EXPECT_FALSE(std::filesystem::exists(home_ / "after.png"));
  }
};

// The 486 cannot run memtest86+, which needs a Pentium-class processor.
TEST_F(PresetBoot, Dos) { drives_legacy("dos", false); }
TEST_F(PresetBoot, Win9x) { drives_legacy("win9x", true); }
TEST_F(PresetBoot, Traditional) { drives_legacy("traditional", true); }

}  // namespace
