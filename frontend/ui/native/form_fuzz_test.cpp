// Random forms against the form's submit rules and random pages against the
// list action rule, each checked against the rules written out again here.
//
// The default run is a fixed number of seeded cases; longer runs:
// ORVIK_FORM_FUZZ_SECONDS=600 keeps drawing new seeds for that long,
// ORVIK_FORM_FUZZ_SEED=N replays one seed. A sanitizer build
// (-DORVIK_SANITIZE=address) builds this file alone as orvik_ui_native_fuzz.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/form_rules.h"

namespace orvik {
namespace {

using Random = std::mt19937_64;

// Two draws out of three pick a sample: blanks, signs, a number too long for 64 bits, bytes that
// are not ASCII. The rest are 0 to 11 characters, so an empty text can come from either way.
std::string random_text(Random& random) {
  static const char* const samples[] = {"", " ", "\t", "\n", "\v\f\r", "0", "007", "-3", "+1", "12a", "abc", "1 2",
                                        "1.5", "99999999999999999999999", "\xE5\x9B\xBD", "\xff\xfe", "--x", "٣"};
  if (random() % 3 != 0) return samples[random() % std::size(samples)];
  std::string text(random() % 12, '\0');
  // One character in four is an arbitrary byte, which may be zero. The others come from the twelve
  // characters of the literal; the index stops at 11 and so never reaches its terminator.
  for (char& c : text) c = static_cast<char>(random() % 4 == 0 ? random() % 256 : "0123456789 \t"[random() % 12]);
  return text;
}

// Runs `one` on seeds 1..N, or on new seeds for ORVIK_FORM_FUZZ_SECONDS, or
// on ORVIK_FORM_FUZZ_SEED alone.
void run_seeds(const std::function<void(std::uint64_t)>& one, std::uint64_t rounds) {
  // A given seed wins over the time limit: it runs once and the other variable is not read.
  if (const char* seed = std::getenv("ORVIK_FORM_FUZZ_SEED")) {
    one(std::strtoull(seed, nullptr, 10));
    return;
  }
  const char* seconds = std::getenv("ORVIK_FORM_FUZZ_SECONDS");
  if (seconds == nullptr) {
    // Only a fatal failure ends the fixed run, so EXPECT failures of several seeds are reported
    // together. The timed loop below stops at a failure of either kind.
    for (std::uint64_t s = 1; s <= rounds && !::testing::Test::HasFatalFailure(); ++s) one(s);
    return;
  }
  // A value that atoi reads as 0 puts the end at the present moment, and the loop finishes without
  // a case.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
  std::uint64_t s = std::random_device()();
  std::uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
    one(s++);
    ++n;
  }
  std::printf("%llu seeds\n", static_cast<unsigned long long>(n));
}

// An empty text is blank too, since there is no character to find.
bool blank(const std::string& v) { return v.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }
// True for an empty text, which lets an optional number stay empty without a test of its own.
bool digits(const std::string& v) { return v.find_first_not_of("0123456789") == std::string::npos; }

// Builds a form from the seed, submits it, then works out the expected outcome separately and
// compares the two. The form depends on the sequence of draws, so an added or moved draw changes
// what an old seed replays.
void one_form(std::uint64_t seed) {
  SCOPED_TRACE("ORVIK_FORM_FUZZ_SEED=" + std::to_string(seed));
  Random random(seed);
  const char* keys[] = {"name", "port", "cpus", "memory", "width", "disk", "slot", "path", "document", "x", ""};
  std::vector<Field> fields;
  std::vector<FormEntry> entries;
  const int n = static_cast<int>(random() % 8);
  for (int i = 0; i < n; ++i) {
    Field f;
    f.key = keys[random() % std::size(keys)];
    f.label = "Label " + std::to_string(i) + (random() % 3 == 0 ? "\nhint" : "");
    f.required = random() % 2 == 0;
    f.read_only = random() % 4 == 0;
    // The list may be resized to 0, which leaves a text field. Otherwise it holds one or two equal
    // texts, possibly blank, so a required list can be refused even with a valid selection.
    if (random() % 3 == 0) f.choices.resize(random() % 3, random_text(random));
    fields.push_back(f);
    // The index runs from -2 to 3 while a list has at most two choices, so both ends are
    // overstepped. Text is drawn for lists as well and must not affect their value.
    entries.push_back({static_cast<int>(random() % 6) - 2, random_text(random)});
  }
  // Fewer entries than fields: the missing ones are empty.
  if (random() % 10 == 0 && !entries.empty()) entries.pop_back();
  // A read-only form lifts the required rule but not the number rule, as the two conditions below
  // show.
  const bool read_only = random() % 8 == 0;
  const auto result = check_submission(fields, entries, read_only);

  // The rules in order; the first field that breaks one is refused.
  std::size_t refused = fields.size();
  std::string message;
  for (std::size_t i = 0; i < fields.size() && refused == fields.size(); ++i) {
    const Field& f = fields[i];
    const FormEntry e = i < entries.size() ? entries[i] : FormEntry{};
    std::string value = e.text;
    if (!f.choices.empty()) {
      if (e.choice < 0 || static_cast<std::size_t>(e.choice) >= f.choices.size()) {
        refused = i;
        message = "Choose a value for every field.";
        // Leaves before the required rule can run on the unset choice and replace the message.
        break;
      }
      value = f.choices[e.choice];
    }
    if (f.required && !(read_only || f.read_only) && blank(value)) {
      refused = i;
      message = f.label.substr(0, f.label.find('\n')) + ": Enter a value for this field.";
    } else if (!f.read_only && f.choices.empty() && network_ui::numeric_key(f.key) && !digits(value)) {
      refused = i;
      message = f.label + ": Enter a whole number.";
    }
  }
  if (refused < fields.size()) {
    const auto* refusal = std::get_if<FormRefusal>(&result);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->field, refused);
    EXPECT_EQ(refusal->message, message);
    // The labels here start with "Label", so a message starting with "Choose" can only be the
    // refusal of a list.
    EXPECT_EQ(refusal->focus, message.find("Choose") != 0);
    return;
  }
  const auto* values = std::get_if<FormValues>(&result);
  ASSERT_NE(values, nullptr);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A repeated key keeps the last field's value.
    if (std::count_if(fields.begin(), fields.end(), [&](const Field& g) { return g.key == fields[i].key; }) > 1) {
      continue;
    }
    const FormEntry e = i < entries.size() ? entries[i] : FormEntry{};
    // The index is in range here, because a list with a bad choice would have been refused above.
    EXPECT_EQ(values->at(fields[i].key), fields[i].choices.empty() ? e.text : fields[i].choices[e.choice]);
  }
}

// Builds a page of up to three rows and four actions, then puts eight choices to it. Ids and keys
// come from small sets, so repeats are common, and "open " and "VM-A" are near misses that an
// exact comparison must tell apart.
void one_page(std::uint64_t seed) {
  SCOPED_TRACE("ORVIK_FORM_FUZZ_SEED=" + std::to_string(seed));
  Random random(seed);
  const char* ids[] = {"open", "start", "stop", "", "open "};
  const char* keys[] = {"vm-a", "vm-b", "", "vm-c", "VM-A"};
  native_list::Page page;
  for (int i = static_cast<int>(random() % 4); i > 0; --i) page.rows.push_back({keys[random() % std::size(keys)], {}});
  for (int i = static_cast<int>(random() % 5); i > 0; --i) {
    native_list::Action a;
    a.id = ids[random() % std::size(ids)];
    a.enabled = random() % 4 != 0;
    a.needs_row = random() % 2 == 0;
    // Absent row keys admit any row; a present but empty list admits none. Both cases are drawn.
    if (random() % 2 == 0) {
      a.row_keys.emplace();
      for (int k = static_cast<int>(random() % 3); k > 0; --k) a.row_keys->push_back(keys[random() % std::size(keys)]);
    }
    page.actions.push_back(a);
  }
  for (int round = 0; round < 8; ++round) {
    const native_list::Choice choice{ids[random() % std::size(ids)], keys[random() % std::size(keys)]};
    bool expected = false;
    // The first action with the id decides alone: a disabled "open" ahead of an enabled "open"
    // means refusal.
    const auto first = std::find_if(page.actions.begin(), page.actions.end(),
                                    [&](const native_list::Action& a) { return a.id == choice.action; });
    if (first != page.actions.end()) {
      const bool row_shown = std::any_of(page.rows.begin(), page.rows.end(),
                                         [&](const native_list::Row& r) { return r.key == choice.row; });
      // The row list counts even when the action needs no row: with the list {"vm-a"}, a choice of
      // "vm-b" is refused.
      const bool row_listed =
          !first->row_keys ||
          std::find(first->row_keys->begin(), first->row_keys->end(), choice.row) != first->row_keys->end();
      expected = first->enabled && (!first->needs_row || row_shown) && row_listed;
    }
    EXPECT_EQ(native_list::allowed(page, choice), expected) << choice.action << "/" << choice.row;
  }
}

TEST(FormFuzz, SubmitRules) { run_seeds(one_form, 20000); }

TEST(FormFuzz, ListActionRule) { run_seeds(one_page, 20000); }

}  // namespace
}  // namespace orvik
