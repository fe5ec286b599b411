/*
 * Checks the parts of the native toolkit that need no window: text conversion, number parsing,
 * icon blending, icon lookup, list heights, address checks and font scaling. Most tests run a
 * table of inputs, with accepted and refused values on either side of a limit. The Metrics tests
 * change native_validation_text_percent, which the whole process shares, so they put it back to 0
 * before they end. None of the tests starts the toolkit, so sizes come out at 96 dpi.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "frontend/platform/error.h"
#include "frontend/ui/forms/web_icon.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/native.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/native/review.h"

namespace orvik {
namespace {

TEST(Utf16, ConvertsAndRefusesMalformedText) {
  EXPECT_EQ(w(""), u"");
  EXPECT_EQ(w("abc"), u"abc");
  EXPECT_EQ(w("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(w("\xE5\x9B\xBD"), u"\u56FD");
  EXPECT_EQ(w("\xF0\x9F\x98\x80"), u"\U0001F600");  // a surrogate pair
  EXPECT_EQ(w("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
  const char* bad[] = {
      "\x80",              // a lone continuation byte
      "\xC3",              // cut
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "ok\xE5\x9B",        // cut at the end
  };
  for (const char* text : bad) EXPECT_THROW(w(text), std::range_error) << text;
}

TEST(Number, AcceptsZeroToOneMebiOnly) {
  // 1048576 is 2^20 and the next integer is refused. A leading blank or plus sign passes, a
  // trailing blank does not, and the twenty-digit entry exceeds 64 bits, so it shows that overflow
  // is refused rather than wrapped into range.
  struct Case {
    const char* text;
    int value;  // -1: refused
  } cases[] = {{"0", 0},        {"1048576", 1048576}, {" 42", 42}, {"+7", 7},  {"1048577", -1},
               {"-1", -1},      {"12ab", -1},         {"", -1},    {"  ", -1}, {"99999999999999999999", -1},
               {"4 ", -1}};
  for (const auto& c : cases) {
    if (c.value >= 0) {
      EXPECT_EQ(number(c.text), c.value) << c.text;
    } else {
      // Caught by hand because the code and the message are both checked; reaching ADD_FAILURE
      // means nothing was thrown.
      try {
        number(c.text);
        ADD_FAILURE() << c.text;
      } catch (const Error& e) {
        EXPECT_EQ(e.code, "INVALID_ARGUMENT");
        EXPECT_EQ(std::string(e.what()), "Enter a valid non-negative integer.");
      }
    }
  }
}

TEST(Icons, BlendFollowsTheRoundedFormula) {
  std::uint32_t pixels[6400];
  ASSERT_TRUE(blend_icon(ui::Icon::check, rgb(0, 0, 0), rgb(255, 255, 255), pixels));
  const unsigned char* mask = ui::icon_mask(ui::Icon::check);
  bool seen[3] = {false, false, false};
  for (int i = 0; i < 6400; ++i) {
    unsigned c = mask[i];
    // The mask value weighs ink against background, and 127 makes the integer division round to
    // nearest. For c = 128: (0 + 255 * 127 + 127) / 255 = 32512 / 255, which gives 127.
    unsigned expect = (0 * c + 255 * (255 - c) + 127) / 255;
    ASSERT_EQ(pixels[i], 0xFF000000u | expect << 16 | expect << 8 | expect) << i;
    // Slot 0 is pure background, 1 full ink and 2 a partial edge; without all three the formula
    // would go untested at one of its ends or in between.
    seen[c == 0 ? 0 : c == 255 ? 1 : 2] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "background, ink and edges";
  // Coloured: each channel on its own.
  ASSERT_TRUE(blend_icon(ui::Icon::plus, rgb(0x17, 0x28, 0x3D), rgb(0x08, 0x6B, 0xCB), pixels));
  mask = ui::icon_mask(ui::Icon::plus);
  for (int i = 0; i < 6400; ++i) {
    unsigned c = mask[i];
    // Foreground and background differ in all three channels, so a swapped channel shows. Red at c
    // = 100: (23 * 100 + 8 * 155 + 127) / 255 = 3667 / 255, which gives 14.
    auto ch = [c](unsigned f, unsigned b) { return (f * c + b * (255 - c) + 127) / 255; };
    ASSERT_EQ(pixels[i], 0xFF000000u | ch(0x17, 0x08) << 16 | ch(0x28, 0x6B) << 8 | ch(0x3D, 0xCB));
  }
}

TEST(Icons, EveryIconHasAMaskAndOutOfRangeValuesNone) {
  EXPECT_EQ(ui::icon_mask(ui::Icon::none), nullptr);
  EXPECT_EQ(ui::icon_mask(static_cast<ui::Icon>(34)), nullptr);
  EXPECT_EQ(ui::icon_mask(static_cast<ui::Icon>(-1)), nullptr);
  std::uint32_t pixels[6400];
  // A marker that shows a refused icon leaves the buffer's first pixel unwritten.
  pixels[0] = 0x12345678;
  EXPECT_FALSE(blend_icon(static_cast<ui::Icon>(34), 0, 0, pixels));
  EXPECT_EQ(pixels[0], 0x12345678u);
  for (int i = 1; i <= 33; ++i) {
    const unsigned char* mask = ui::icon_mask(static_cast<ui::Icon>(i));
    ASSERT_NE(mask, nullptr) << i;
    int ink = 0, edge = 0;
    for (int p = 0; p < 6400; ++p) {
      ink += mask[p] == 255;
      edge += mask[p] > 0 && mask[p] < 255;
    }
    EXPECT_GT(ink, 100) << i;
    EXPECT_GT(edge, 20) << i;  // anti-aliased outlines
    EXPECT_EQ(mask[0], 0) << i;  // corners are background
  }
}

TEST(WebIcon, LooksUpExactNamesOnly) {
  const char* names[] = {"arrow", "cd", "check", "chevron", "close", "copy", "cpu", "disk", "eject",
                         "eye-off", "eye", "floppy", "folder", "globe", "info", "keyboard", "languages",
                         "memory", "monitor", "moon", "more", "mouse", "network", "play", "plus", "power",
                         "record", "refresh", "search", "settings", "stop", "sun", "warning"};
  ASSERT_EQ(std::size(names), 33u);
  const std::string head =
      "<svg width=\"20\" height=\"20\" viewBox=\"0 0 20 20\" fill=\"none\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  for (const char* name : names) {
    auto svg = web_icon(std::string(name) + ".svg");
    ASSERT_TRUE(svg) << name;
    EXPECT_EQ(svg->substr(0, head.size()), head) << name;
    EXPECT_TRUE(svg->ends_with("</svg>\n")) << name;
    EXPECT_NE(svg->find("stroke=\"#17283D\""), std::string_view::npos) << name;
  }
  EXPECT_NE(web_icon("cpu.svg")->find("clip-path="), std::string_view::npos);
  EXPECT_EQ(web_icon("floppy.svg")->find("stroke-linecap"), std::string_view::npos);
  for (const char* bad : {"arrow", "Arrow.svg", "arrow.svg ", " arrow.svg", "a/arrow.svg", "/icons/arrow.svg",
                          "", ".svg", "eye_off.svg", "arrow.SVG", "arrow.svg\n"}) {
    EXPECT_FALSE(web_icon(bad)) << bad;
  }
  // The explicit length of 10 takes the NUL after the nine characters into the name; a comparison
  // that stopped at the NUL would accept it.
  EXPECT_FALSE(web_icon(std::string_view("arrow.svg\0", 10)));
}

TEST(Review, ShortQuestionsAreByBytesAndLineFeeds) {
  EXPECT_TRUE(short_review(""));
  // Exactly on both limits: 633 + 7 = 640 bytes with 7 line feeds. One more byte fails, and so do
  // 8 line feeds in only 8 bytes.
  std::string seven = std::string(633, 'a') + std::string(7, '\n');
  ASSERT_EQ(seven.size(), 640u);
  EXPECT_TRUE(short_review(seven));
  EXPECT_FALSE(short_review(seven + "a"));
  EXPECT_FALSE(short_review(std::string(8, '\n')));
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";  // 400 characters, 800 bytes
  EXPECT_FALSE(short_review(wide));
}

TEST(ListDialog, CompactPagesFollowTheirContent) {
  struct Case {
    bool compact;
    std::size_t rows, actions;
    int height;
  } cases[] = {{true, 0, 3, 360},  {true, 0, 0, 360},  {true, 4, 3, 364},   {true, 100, 3, 620},
               {true, 0, 7, 388},  {true, 0, 9, 388}, {true, 10, 9, 608},  {false, 0, 3, 680},  {false, 50, 12, 680}};
  // In these cases compact heights stay between 360 and 620: 4 rows give 364, 100 rows reach 620.
  // Seven or nine actions raise an empty page to 388, and a page that is not compact stays at 680.
  for (const auto& c : cases) {
    EXPECT_EQ(list_dialog_height(c.compact, c.rows, c.actions), c.height) << c.rows << " " << c.actions;
  }
}

TEST(Opener, OnlyWebAddressesReachTheBrowser) {
  // Only refusals are listed, so no browser starts while they hold. The scheme must be lower case
  // and followed by a host, and a blank or line feed refuses the address.
  for (const char* bad : {"", "ftp://host/file", "file:///etc/passwd", "javascript:alert(1)", "http://",
                          "https://", "HTTP://host", "-a", "https://host/a b", "https://host/\n",
                          "mailto:someone@example.test"}) {
    try {
      open_web_address(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, "OPEN_FAILED") << bad;
    }
  }
}

TEST(Metrics, ValidationTextSizeReplacesTheUsers) {
  native_validation_text_percent = 150;
  // 14 * 150 / 100 = 21 at 96 dpi; the size 24 below gives 24 * 225 / 100 = 54.
  EXPECT_EQ(native_font(nullptr, 14, 600).pixel_height, 21);
  EXPECT_EQ(native_font(nullptr, 14, 600).weight, 600);
  native_validation_text_percent = 225;
  EXPECT_EQ(native_font(nullptr, 24, 700).pixel_height, 54);
  native_validation_text_percent = 0;
}

TEST(Metrics, ValidationTextScaleTakesOnlySizesInRange) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, 0}, {"", 0},      {"99", 0},     {"226", 0},    {"100", 100}, {"225", 225},  {"150", 150},
      {"abc", 0},   {"-150", 0},  {"150%", 150}, {" 150", 150}, {"+150", 150}, {"1e3", 0}};
  // atoi reads the leading digits and stops: 150% gives 150, while 1e3 gives 1, which is below 100
  // and so becomes 0.
  for (const auto& [value, percent] : cases) {
    EXPECT_EQ(validation_text_percent(value), percent) << (value ? value : "(unset)");
  }
  // A value out of range leaves the current size alone.
  native_validation_text_percent = 0;
  setenv("ORVIK_NATIVE_PRESENTATION_TEXT_SCALE", "226", 1);
  take_validation_text_scale();
  EXPECT_EQ(native_validation_text_percent, 0);
  setenv("ORVIK_NATIVE_PRESENTATION_TEXT_SCALE", "150", 1);
  take_validation_text_scale();
  EXPECT_EQ(native_validation_text_percent, 150);
  unsetenv("ORVIK_NATIVE_PRESENTATION_TEXT_SCALE");
  native_validation_text_percent = 0;
}

TEST(Metrics, ScaleWithoutADisplayIs96Dpi) {
  EXPECT_EQ(window_px(nullptr, 24), 24);
  EXPECT_EQ(colour_text(rgb(0x17, 0x22, 0x2E)), "#17222E");
  EXPECT_EQ(red(rgb(1, 2, 3)), 1u);
  // 1 | 2 << 8 | 3 << 16: red sits in the low byte, whereas colour_text above prints red first.
  EXPECT_EQ(rgb(1, 2, 3), 0x030201u);
}

}  // namespace
}  // namespace orvik
