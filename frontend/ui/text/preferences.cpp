// The per-user interface preferences file and the process-wide record.
#include <mutex>
#include <string_view>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/ui/text/text.h"

namespace orvik::ui {
namespace {

bool supported_locale(const std::string& value) {
  if (value == "system") return true;
  for (const char* code : supported_locales) {
    if (value == code) return true;
  }
  return false;
}

bool supported_theme(const std::string& value) { return value == "system" || value == "light" || value == "dark"; }

// A member read as the file's readers read it: absent is "system", a number
// or truth value its text, null the empty text; an array or an object makes
// the whole document unusable.
std::string member_text(const Json::Value& document, const char* name) {
  if (!document.isMember(name)) return "system";
  const Json::Value& value = document[name];
  if (value.isArray() || value.isObject()) throw Error("INVALID_ARGUMENT", "Interface preference is not a text");
  if (value.isNull()) return "";
  return value.asString();
}

Preferences preferences_of(const Json::Value& document) {
  if (!document.isObject()) throw Error("INVALID_ARGUMENT", "Interface preferences must be a JSON object");
  Preferences out;
  const std::string locale = member_text(document, "locale");
  const std::string theme = member_text(document, "theme");
  if (supported_locale(locale)) out.locale = locale;
  if (supported_theme(theme)) out.theme = theme;
  return out;
}

// JSON text is UTF-8: a document whose names or texts are not would be
// written back with replacement characters, changing members the update
// must keep. Such a file counts as text that is not JSON.
bool utf8_throughout(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return value.getString(&begin, &end) && valid_utf8(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (!utf8_throughout(item)) return false;
    }
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!valid_utf8(it.name()) || !utf8_throughout(*it)) return false;
    }
  }
  return true;
}

// The document under `path`; false when there is none. Throws the reader's
// errors.
bool read_document(const std::filesystem::path& path, Json::Value& document) {
  FileStamp stamp;
  if (!read_json_if_present(path, document, stamp)) return false;
  if (!utf8_throughout(document)) throw Error("INVALID_ARGUMENT", "Invalid JSON: text is not valid UTF-8");
  return true;
}

Error unsupported() { return Error("INVALID_ARGUMENT", "Unsupported interface preference"); }

// The process-wide record and its lock. Readers take a copy under the lock,
// so an assignment on one thread never races a read on another.
struct Cache {
  std::mutex mutex;
  std::optional<Preferences> value;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::filesystem::path preferences_path() { return default_root().parent_path() / "ui-preferences.json"; }

Preferences load_preferences() {
  try {
    Json::Value document;
    if (!read_document(preferences_path(), document)) return {};
    return preferences_of(document);
  } catch (...) {
    return {};
  }
}

Preferences preferences() {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.mutex);
  if (!c.value) c.value = load_preferences();
  return *c.value;
}

void set_preferences(const Preferences& value) {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.mutex);
  c.value = value;
}

Preferences update_preferences(const std::optional<std::string>& locale, const std::optional<std::string>& theme) {
  if (!locale && !theme) throw unsupported();
  if (locale && !supported_locale(*locale)) throw unsupported();
  if (theme && !supported_theme(*theme)) throw unsupported();

  const std::filesystem::path path = preferences_path();
  FileLock lock(path.parent_path() / "ui-preferences.lock", /*wait=*/true);
  Json::Value document(Json::objectValue);
  read_document(path, document);
  if (!document.isObject()) throw Error("INVALID_ARGUMENT", "Interface preferences must be a JSON object");
  if (!document.isMember("schema_version")) document["schema_version"] = 1;
  if (locale) document["locale"] = *locale;
  if (theme) document["theme"] = *theme;
  save_json(path, document);
  return load_preferences();
}

Json::Value preference_status() {
  const std::filesystem::path path = preferences_path();
  const Preferences saved = load_preferences();
  std::string resolved;
  if (saved.locale == "system") {
    const std::optional<std::string> name = system_locale_name();
    resolved = resolve_locale(name ? *name : std::string("en"));
  } else {
    resolved = resolve_locale(saved.locale);
  }
  const bool system_theme = saved.theme == "system";
  return object({
      {"scope", "host-user"},
      {"path", utf8(path)},
      {"saved", object({{"locale", saved.locale}, {"theme", saved.theme}})},
      {"resolved", object({{"locale", resolved},
                           {"rtl", resolved == "ar"},
                           {"theme", system_theme ? Json::Value() : Json::Value(saved.theme)},
                           {"theme_source", system_theme ? "native-system" : "preference"}})},
  });
}

bool dark_requested(bool system_dark) {
  const std::string theme = preferences().theme;
  if (theme == "dark") return true;
  if (theme == "system") return system_dark;
  return false;
}

}  // namespace orvik::ui
