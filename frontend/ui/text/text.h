// Interface texts of the native windows, in twelve locales, and the per-user
// interface preferences (language and theme).
//
// Every visible text of a native window is looked up here by key. The
// catalogue is constant data built into the executable; lookups need no lock
// and never fail: an unknown key reads as the key itself.
#pragma once

#include <json/value.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::ui {

// The interface locales in the catalogue's column order; index 0 ("en") is
// the fallback everywhere.
inline constexpr std::array<const char*, 12> supported_locales = {
    "en", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru", "ja", "ko", "ar", "hi"};

// The text of `key` in the current interface locale; a copy of the key when
// the catalogue has no such key.
std::string text(std::string_view key);

// The current interface locale, always one of supported_locales: the saved
// preference, or for "system" the user's locale (LC_ALL, LC_MESSAGES, LANG).
// Derived afresh on every call.
std::string locale();

// True when the current interface locale reads right to left ("ar").
bool rtl();

// The display text of an option value shown in a choice list: network
// actions, locale codes (their native names) and the translated option
// values; any other value unchanged.
std::string option_text(std::string_view value);

// The locale rule on a requested name ("de_AT", "zh-Hant-MO", "FR", ...):
// one of supported_locales, "en" when nothing matches.
std::string resolve_locale(std::string_view requested);

// The user's locale name from LC_ALL, LC_MESSAGES and LANG (the first
// non-empty), cut before "." and "@"; nothing for none, "C" or "POSIX".
std::optional<std::string> system_locale_name();

// The text of `key` in the locale at `locale_index` of supported_locales,
// whatever the current locale; nothing for an unknown key or index.
std::optional<std::string_view> catalogue_text(std::string_view key, std::size_t locale_index);

// The catalogue in its source order, for listings and checks.
std::size_t catalogue_size();
std::string_view catalogue_key(std::size_t row);

// The interface preferences of the host user.
struct Preferences {
  std::string locale = "system";  // "system" or one of supported_locales
  std::string theme = "system";   // "system", "light" or "dark"
  bool operator==(const Preferences&) const = default;
};

// ui-preferences.json beside the default data root's "data" directory.
// Throws the errors of the default root (IO_ERROR when no per-user folder).
std::filesystem::path preferences_path();

// The preferences as saved; every failure (no file, unreadable, not JSON,
// not an object, bad members) reads as the defaults.
Preferences load_preferences();

// The process-wide record: loaded from the file on first use, then kept.
// Returned as a copy taken under the record's lock, so any thread may read
// it while another assigns a new one.
Preferences preferences();

// Replaces the process-wide record (after an update in this process).
void set_preferences(const Preferences& value);

// Validates, then rewrites the file under ui-preferences.lock, keeping every
// other member; returns the preferences read back. Does not change the
// process-wide record. Throws INVALID_ARGUMENT "Unsupported interface
// preference" for neither value or an unsupported one, INVALID_ARGUMENT
// "Interface preferences must be a JSON object", the JSON reader's and the
// writer's errors, OPERATION_BUSY when the lock stays held.
Preferences update_preferences(const std::optional<std::string>& locale, const std::optional<std::string>& theme);

// {scope, path, saved {locale, theme}, resolved {locale, rtl, theme,
// theme_source}} from the file as saved now.
Json::Value preference_status();

// Whether windows use the dark theme: the saved theme, or `system_dark` when
// the theme is "system".
bool dark_requested(bool system_dark);

// The desktop's choice: GSettings org.gnome.desktop.interface color-scheme
// is "prefer-dark". False when the schema or the key is not installed.
bool system_prefers_dark();

}  // namespace orvik::ui
