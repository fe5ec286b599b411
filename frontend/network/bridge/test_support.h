// What the bridge library's tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/platform/error.h"

// Expects `statement` to throw orvik::Error with this code and message.
#define EXPECT_ERROR(statement, code_text, message_text)   \
  do {                                                     \
    try {                                                  \
      statement;                                           \
      ADD_FAILURE() << "no error";                         \
    } catch (const Error& error_) {                        \
      EXPECT_EQ(error_.code, code_text) << error_.what();  \
      EXPECT_EQ(std::string(error_.what()), message_text); \
    }                                                      \
  } while (0)
