// The admissibility rule of list pages.
#include "frontend/ui/forms/native_list.h"

#include <gtest/gtest.h>

#include "frontend/ui/forms/field.h"
#include "frontend/ui/forms/testing/test_support.h"

using namespace orvik::native_list;

namespace {

Action action(const std::string& id, bool enabled, bool needs_row,
              std::optional<std::vector<std::string>> row_keys = std::nullopt) {
  Action a;
  a.id = id;
  a.label = id;
  a.enabled = enabled;
  a.needs_row = needs_row;
  a.row_keys = std::move(row_keys);
  return a;
}

TEST(NativeList, Admissibility) {
  Page page;
  page.rows = {{"r1", {"one"}}, {"r2", {"two"}}};
  // Two actions share the id dup, the enabled one first; the expected true below comes from that
  // order.
  page.actions = {action("dup", true, false), action("dup", false, false), action("off", false, false),
                  action("row", true, true), action("none", true, false, std::vector<std::string>{}),
                  action("only1", true, false, std::vector<std::string>{"r1"}),
                  action("disabled-rows", false, true, std::vector<std::string>{"r1"})};
  struct Case {
    Choice choice;
    // An empty row stands for no selection here. ROW is refused because ids are compared exactly,
    // case included.
    bool expected;
  } cases[] = {
      {{"dup", ""}, true},          {{"off", "r1"}, false},   {{"row", "r1"}, true},
      {{"row", ""}, false},         {{"row", "r3"}, false},   {{"none", "r1"}, false},
      {{"only1", "r1"}, true},      {{"only1", "r2"}, false}, {{"only1", ""}, false},
      {{"disabled-rows", "r1"}, false}, {{"missing", "r1"}, false}, {{"ROW", "r1"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(page, c.choice), c.expected) << c.choice.action << "/" << c.choice.row;

  // With no rows the empty key matches nothing. Once a row with the key "" exists the same choice
  // passes: needs_row looks for an equal key and does not treat an empty one as special.
  Page empty;
  empty.actions = {action("row", true, true)};
  EXPECT_FALSE(allowed(empty, {"row", ""}));
  empty.rows = {{"", {"blank key"}}};
  EXPECT_TRUE(allowed(empty, {"row", ""}));
}

TEST(Fields, IntegerAndJsonText) {
  using orvik::network_ui::integer;
  EXPECT_EQ(integer("0"), 0u);
  EXPECT_EQ(integer("007"), 7u);
  // The largest unsigned 64-bit value is still accepted; one more, in the list further down, is
  // out of range.
  EXPECT_EQ(integer("18446744073709551615"), 18446744073709551615ull);
  // A sign is refused even where the value would be zero, and so is a digit outside ASCII, the
  // last entry.
  for (const char* bad : {"", "+2", " 1", "1.5", "-0", "1a", "١"}) {
    orvik::Error e = orvik_forms_test::error_of([&] { integer(bad); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << bad;
    EXPECT_STREQ(e.what(), "Expected a non-negative integer");
  }
  for (const char* big : {"18446744073709551616", "99999999999999999999"}) {
    EXPECT_STREQ(orvik_forms_test::error_of([&] { integer(big); }).what(), "Integer is out of range");
  }
  EXPECT_EQ(orvik::network_ui::json_text(orvik::object({{"a", "é"}})), "{\n  \"a\" : \"é\"\n}");
}

}  // namespace
