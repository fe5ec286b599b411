// write_markdown on a terminal: standard output is pointed at a pseudo
// terminal for the duration of each case.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "frontend/cli/help.h"
#include "frontend/platform/error.h"

namespace orvik {
namespace {

class TerminalOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::cout.flush();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    cfmakeraw(&raw);  // no line-feed translation: bytes arrive as written
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
    saved_stdout_ = dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout_, 0);
    ASSERT_EQ(dup2(slave_, STDOUT_FILENO), STDOUT_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;  // EIO once every slave descriptor is closed
        received_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Restores standard output and returns everything the terminal received.
  std::string finish() {
    if (saved_stdout_ >= 0) {
      dup2(saved_stdout_, STDOUT_FILENO);
      close(saved_stdout_);
      saved_stdout_ = -1;
      close(slave_);
      reader_.join();
      close(master_);
    }
    return received_;
  }
  void TearDown() override { finish(); }

  int master_ = -1, slave_ = -1, saved_stdout_ = -1;
  std::thread reader_;
  std::string received_;
};

std::string io_error(const std::string& text) {
  try {
    write_markdown(text);
    return "";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "IO_ERROR");
    return e.what();
  }
}

TEST_F(TerminalOutput, LongTextArrivesWholeAndInOrder) {
  std::string text = cli_help_manual();
  while (text.size() < 100000) text += cli_help_manual();
  EXPECT_EQ(io_error(text), "");
  EXPECT_EQ(finish(), text);
}

TEST_F(TerminalOutput, InvalidUtf8IsRefusedBeforeAnyOutput) {
  const char* const invalid[] = {"\xFF", "a\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x80", "\x80"};
  for (const char* text : invalid) {
    EXPECT_EQ(io_error(text), "Cannot decode Markdown help as UTF-8") << text;
  }
  EXPECT_EQ(io_error("\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"), "");
  EXPECT_EQ(finish(), "\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace orvik
