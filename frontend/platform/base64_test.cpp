// Chunk texts come from peers: only the one text the encoder writes for a
// length may decode.
#include "frontend/platform/base64.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Base64, EncodesTheStandardForms) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::base64_encode(c.bytes), c.text);
    const auto back = orvik::base64_decode_exact(c.text, c.bytes.size());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthAroundTheChunkSize) {
  for (std::size_t size : {1u, 2u, 3u, 262141u, 262142u, 262143u, 262144u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const std::string text = orvik::base64_encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((size + 2) / 3));
    const auto back = orvik::base64_decode_exact(text, size);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesEveryTextTheEncoderWouldNotWrite) {
  struct Case {
    const char* why;
    std::string text;
    std::size_t size;
  };
  const Case cases[] = {
      {"missing padding", "Zg", 1},
      {"padding where none belongs", "Zm9v====", 3},
      {"one pad too few", "Zg=A", 1},
      {"a pad inside", "Z=9v", 3},
      {"non-zero unused bits", "Zh==", 1},
      {"non-zero unused bits, two bytes", "Zm9=", 2},
      {"line break", "Zm9v\nZm9v", 6},
      {"line break at the end", "Zm9v\n", 3},
      {"url alphabet", "-_-_", 3},
      {"space", "Zm9 ", 3},
      {"longer than the size", "Zm9vYg==", 1},
      {"shorter than the size", "Zm9v", 4},
      {"right text, wrong size", "Zm9v", 2},
      {"a NUL byte", std::string("Zm9\0", 4), 3},
      {"high byte", std::string("Zm9\xc3", 4), 3},
  };
  for (const auto& c : cases) EXPECT_FALSE(orvik::base64_decode_exact(c.text, c.size)) << c.why;
}

// The last character before the padding, every one of the 64, against the
// texts the encoder writes for every final byte.
TEST(Base64, AcceptsTheLastCharacterOnlyAsTheEncoderWritesIt) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}}) {
    std::set<std::string> written;
    for (int last = 0; last < 256; ++last) {
      const std::string bytes = size == 1 ? std::string(1, char(last)) : std::string("f") + char(last);
      written.insert(orvik::base64_encode(bytes));
    }
    for (const char c : alphabet) {
      const std::string text = size == 1 ? std::string("Z") + c + "==" : std::string("Zm") + c + "=";
      const auto decoded = orvik::base64_decode_exact(text, size);
      EXPECT_EQ(decoded.has_value(), written.count(text) == 1) << text;
      if (decoded) EXPECT_EQ(orvik::base64_encode(*decoded), text);
    }
  }
}

}  // namespace
