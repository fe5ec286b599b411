// Random preference files against the loader and the update: whatever the
// file holds, loading answers a supported record and never throws, and an
// update either rewrites a JSON object keeping every other member or fails
// with INVALID_ARGUMENT leaving the file's bytes as they were.
//
// The default run is a fixed number of seeded cases; longer runs:
// ORVIK_PREFERENCES_FUZZ_SECONDS=600 keeps drawing new seeds for that long,
// ORVIK_PREFERENCES_FUZZ_SEED=N replays one seed.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;

// Twelve locale codes and "system" are accepted; the rest are near misses, such as the wrong case
// in "FR", the underscore in "de_DE" and the stray space in " en". The list feeds both the files
// and the update's arguments.
const char* const kLocaleValues[] = {"system", "en", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru",  "ja", "ko",
                                     "ar",     "hi", "FR",    "zh-cn", "",   "de_DE", "xx", " en", "en\n", "sys"};
const char* const kThemeValues[] = {"system", "light", "dark", "auto", "Dark", "", "light ", "1"};

// Exact comparison, with no folding of case or trimming, so "zh-cn" is not "zh-CN". This is the
// test's own statement of the rule that loaded values are held to.
bool supported_locale(const std::string& v) {
  if (v == "system") return true;
  for (const char* code : orvik::ui::supported_locales) {
    if (v == code) return true;
  }
  return false;
}
bool supported_theme(const std::string& v) { return v == "system" || v == "light" || v == "dark"; }

// Binary mode keeps each byte, which the unchanged-file check depends on. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every choice of a case comes from one generator, so with the same build a seed replays the same
// file and arguments. Adding, removing or reordering a draw changes what a known seed produces.
class Fuzz {
 public:
  explicit Fuzz(std::uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must not be 0, since n - 1 would wrap round to the largest size.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // Cases 6 and 7 are the containers and are drawn only up to depth 3, so the recursion ends:
  // starting from depth 0, at most four containers are nested.
  Json::Value random_value(int depth) {
    switch (below(depth > 3 ? 6 : 8)) {
      case 0: return Json::Value();
      case 1: return Json::Value(coin());
      // The shift varies the magnitude: by 0 the full 64 bits stay, by 59 only the range -16 to
      // 15. Negative numbers stay negative.
      case 2: return Json::Value(static_cast<Json::Int64>(rng_()) >> below(60));
      case 3: return Json::Value(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
      case 4: return Json::Value(kLocaleValues[below(std::size(kLocaleValues))]);
      case 5: return Json::Value(random_text(below(20)));
      case 6: {
        Json::Value a(Json::arrayValue);
        for (std::size_t i = below(4); i > 0; --i) a.append(random_value(depth + 1));
        return a;
      }
      default: {
        Json::Value o(Json::objectValue);
        // A name drawn twice overwrites the earlier member, so the object may end up with fewer
        // members than the loop has turns.
        for (std::size_t i = below(4); i > 0; --i) o[random_text(1 + below(6))] = random_value(depth + 1);
        return o;
      }
    }
  }

  std::string random_text(std::size_t n) {
    std::string s;
    // About half the characters are lower-case letters and half any byte from 1 to 255, which
    // brings in quotes, control characters and text that is not UTF-8. A zero byte is never drawn.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(coin() ? 'a' + below(26) : 1 + below(255));
    return s;
  }

  // A document of the kind a user or an older version would leave: an
  // object with some of the members, odd values, and extra members.
  Json::Value document() {
    // One document in eight is any value at all, so the root may be a scalar or an array, which an
    // update must refuse.
    if (below(8) == 0) return random_value(0);
    Json::Value doc(Json::objectValue);
    if (coin()) doc["schema_version"] = coin() ? Json::Value(1 + static_cast<int>(below(9))) : random_value(2);
    if (below(4) != 0) {
      // Three quarters of the documents get this member, and three quarters of those take a listed
      // string; the others take a value of any type.
      doc["locale"] = below(4) ? Json::Value(kLocaleValues[below(std::size(kLocaleValues))]) : random_value(1);
    }
    if (below(4) != 0) {
      doc["theme"] = below(4) ? Json::Value(kThemeValues[below(std::size(kThemeValues))]) : random_value(1);
    }
    for (std::size_t i = below(4); i > 0; --i) doc[random_text(1 + below(8))] = random_value(1);
    return doc;
  }

  // The file's bytes: the document written out, maybe damaged.
  std::string file_text(const Json::Value& doc) {
    std::string text = coin() ? orvik::encode(doc) + "\n" : Json::writeString(Json::StreamWriterBuilder(), doc);
    // Six texts in ten stay undamaged. Damage need not break the JSON: a cut may keep the whole
    // text, and a changed byte may fall inside a string. Drawing an index below the size is
    // possible because a written value has at least one character.
    switch (below(10)) {
      case 0: text = text.substr(0, below(text.size() + 1)); break;           // cut short
      case 1: text[below(text.size())] = static_cast<char>(below(256)); break;  // one byte changed
      case 2: text = random_text(below(64)); break;                            // no JSON at all
      case 3: text.insert(below(text.size() + 1), random_text(1 + below(4))); break;
      default: break;
    }
    return text;
  }

  // Absent one time in three. Both arguments are therefore absent in about one case in nine, which
  // the update must refuse.
  std::optional<std::string> argument(const char* const* values, std::size_t count) {
    if (below(3) == 0) return std::nullopt;
    return std::string(values[below(count)]);
  }

 private:
  std::mt19937_64 rng_;
};

class PreferencesFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-ui-fuzz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v;
    // Set before preferences_path() is called, since the path is derived from this variable;
    // otherwise the cases would overwrite the real user's file.
    setenv("LOCALAPPDATA", home_.c_str(), 1);
    file_ = orvik::ui::preferences_path();
    fs::create_directories(file_.parent_path());
  }
  void TearDown() override {
    if (saved_) {
      setenv("LOCALAPPDATA", saved_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
    fs::remove_all(home_);
  }

  // One case; returns false after reporting a failure.
  bool run_case(std::uint64_t seed) {
    // The same seed builds the file first and the arguments later. The update may then succeed or
    // throw, and each outcome has its own checks below.
    Fuzz fuzz(seed);
    const Json::Value doc = fuzz.document();
    const std::string before = fuzz.file_text(doc);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the loader opens it. Truncation removes what the previous case left.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << before;

    const orvik::ui::Preferences loaded = orvik::ui::load_preferences();
    if (!supported_locale(loaded.locale) || !supported_theme(loaded.theme)) {
      ADD_FAILURE() << "seed " << seed << ": loaded " << loaded.locale << "/" << loaded.theme;
      return false;
    }
    const auto locale = fuzz.argument(kLocaleValues, std::size(kLocaleValues));
    const auto theme = fuzz.argument(kThemeValues, std::size(kThemeValues));
    try {
      const orvik::ui::Preferences result = orvik::ui::update_preferences(locale, theme);
      const Json::Value after = orvik::decode(read_file(file_));
      Json::Value previous;  // assigned once, then only read
      try {
        // A successful update implies that the old bytes were readable JSON, so they are decoded
        // again here as the base of the comparison.
        previous = orvik::decode(before);
      } catch (const orvik::Error&) {
        ADD_FAILURE() << "seed " << seed << ": update accepted a file that is not JSON";
        return false;
      }
      bool ok = after.isObject() && previous.isObject() && result == orvik::ui::load_preferences();
      using orvik::member;
      ok = ok && (!locale || member(after, "locale") == Json::Value(*locale)) &&
           (!theme || member(after, "theme") == Json::Value(*theme));
      // An existing version is kept whatever its type or value; only a missing one is added, as 1.
      ok = ok && (previous.isMember("schema_version") ? member(after, "schema_version") == member(previous, "schema_version")
                                                        : member(after, "schema_version") == Json::Value(1));
      // Each bool adds 0 or 1. From {"theme":"dark"} and a given locale the count is 1 + 1 + 1 + 0
      // = 3: the old member, the version and the locale.
      ok = ok && after.size() == previous.size() + !previous.isMember("schema_version") +
                                     (locale && !previous.isMember("locale")) + (theme && !previous.isMember("theme"));
      // The count alone would miss a member whose value changed, so each one not replaced by an
      // argument is compared too.
      for (const auto& name : previous.getMemberNames()) {
        if (name == "locale" && locale) continue;
        if (name == "theme" && theme) continue;
        ok = ok && member(after, name) == member(previous, name);
      }
      if (!ok) {
        ADD_FAILURE() << "seed " << seed << ": before " << before << " after " << orvik::encode(after);
        return false;
      }
    } catch (const orvik::Error& e) {
      if (e.code != "INVALID_ARGUMENT" || read_file(file_) != before) {
        ADD_FAILURE() << "seed " << seed << ": " << e.code << " " << e.what() << ", file changed: "
                      << (read_file(file_) != before);
        return false;
      }
      // The two sides must agree: this message appears exactly when the arguments are bad. Bad
      // arguments must therefore be reported even if the file is broken as well, and a broken file
      // with good arguments needs another message.
      const bool bad_argument = (!locale && !theme) || (locale && !supported_locale(*locale)) ||
                                (theme && !supported_theme(*theme));
      if (bad_argument != (std::string(e.what()) == "Unsupported interface preference")) {
        ADD_FAILURE() << "seed " << seed << ": " << e.what();
        return false;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ": unexpected " << e.what();
      return false;
    }
    return true;
  }

  fs::path home_;
  fs::path file_;
  // Empty when the variable was not set before the test, so that TearDown removes it instead of
  // restoring a value.
  std::optional<std::string> saved_;
};

TEST_F(PreferencesFuzz, RandomFilesAndUpdates) {
  // A given seed takes precedence over a given duration and runs one case only.
  if (const char* seed = std::getenv("ORVIK_PREFERENCES_FUZZ_SEED")) {
    EXPECT_TRUE(run_case(std::strtoull(seed, nullptr, 10)));
    return;
  }
  const char* seconds = std::getenv("ORVIK_PREFERENCES_FUZZ_SECONDS");
  if (seconds == nullptr) {
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
      if (!run_case(seed)) return;
    }
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(seconds));
  std::random_device device;
  std::uint64_t cases = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Two draws of 32 bits fill the 64-bit seed. A failure message prints it, so the case can be
    // replayed alone.
    const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) | device();
    if (!run_case(seed)) return;
    ++cases;
  }
  // Reached only when the timed run ends without a failure.
  RecordProperty("cases", std::to_string(cases));
}

}  // namespace
