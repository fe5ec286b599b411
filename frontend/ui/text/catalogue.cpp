// Text lookup, the locale rule and the option-value texts.
#include <algorithm>
#include <string>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "frontend/ui/text/catalogue_index.h"
#include "frontend/ui/text/catalogue_rows.h"
#include "frontend/ui/text/text.h"

namespace orvik::ui {
namespace detail {

// Turns a text key into the wording for the current locale. The index built here maps each key to
// its row in the constant table; catalogue() holds one copy and find() probes it. text() then
// picks the column through current_index(), which reads the preferences on each call and, for
// "system", the environment and resolve_locale(). option_text() sits on top and turns option
// values into one or two such texts. A key or value that is not found comes back unchanged.
CatalogueIndex build_catalogue_index() {
  CatalogueIndex index;
  // At least four slots per row, so a free slot always remains and ends the probing here and in
  // find(). With 462 rows the size doubles from 16 to 2048, the first power of two not below 1848.
  std::size_t size = 16;
  while (size < kCatalogueRowCount * 4) size *= 2;
  index.slots.assign(size, CatalogueIndex::kEmpty);
  index.lengths.resize(kCatalogueRowCount);
  const std::size_t mask = size - 1;
  for (std::size_t row = 0; row < kCatalogueRowCount; ++row) {
    const std::string_view key(kCatalogueRows[row].key);
    index.lengths[row] = static_cast<std::uint32_t>(key.size());
    for (std::size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t held = index.slots[slot];
      if (held == CatalogueIndex::kEmpty) {
        index.slots[slot] = static_cast<std::uint32_t>(row);
        break;
      }
      // A repeated key keeps its first row (the generator refuses repeats).
      if (key == kCatalogueRows[held].key) break;
    }
  }
  return index;
}

const CatalogueRow* CatalogueIndex::find(std::string_view key) const {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t row = slots[slot];
    if (row == kEmpty) return nullptr;
    // The length test comes first, so the compare never runs past a stored key, and `key` needs no
    // terminating null.
    if (lengths[row] == key.size() && std::char_traits<char>::compare(kCatalogueRows[row].key, key.data(), key.size()) == 0) {
      return &kCatalogueRows[row];
    }
  }
}

const CatalogueIndex& catalogue() {
  // Initialisation of a local static is thread-safe, so first lookups made at the same time still
  // build one index.
  static const CatalogueIndex index = build_catalogue_index();
  return index;
}

}  // namespace detail

namespace {

std::string normalised(std::string_view name) {
  // Works on a copy and touches ASCII only, so "zh_TW" and "zh-TW" both become "zh-tw" whatever
  // the C locale is.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

// The result points into `name`, which must outlive it; without a hyphen it is the whole name.
std::string_view language_part(std::string_view name) { return name.substr(0, name.find('-')); }

std::size_t locale_index(std::string_view code) {
  for (std::size_t i = 0; i < supported_locales.size(); ++i) {
    if (code == supported_locales[i]) return i;
  }
  return 0;
}

// The column of the current locale. A saved code is used as it stands (it
// is always spelled as in supported_locales); "system" takes the user's
// locale through the rule.
std::size_t current_index() {
  const std::string saved = preferences().locale;
  if (saved != "system") {
    for (std::size_t i = 0; i < supported_locales.size(); ++i) {
      if (saved == supported_locales[i]) return i;
    }
    return locale_index(resolve_locale(saved));
  }
  std::optional<std::string> name = system_locale_name();
  return locale_index(resolve_locale(name ? *name : std::string("en")));
}

}  // namespace

std::string resolve_locale(std::string_view requested) {
  const std::string name = normalised(requested);
  for (const char* code : supported_locales) {
    if (name == normalised(code)) return code;
  }
  // Two columns share the language "zh", so the script or region decides before the general
  // language rule: "zh-hant-mo" gives zh-TW, "zh-mo" gives zh-CN.
  if (name.size() >= 2 && name.compare(0, 2, "zh") == 0) {
    const bool traditional = name.find("tw") != std::string::npos || name.find("hk") != std::string::npos ||
                             name.find("hant") != std::string::npos;
    return traditional ? "zh-TW" : "zh-CN";
  }
  // Only the language counts from here on, so "pt-pt" finds pt-BR.
  const std::string_view part = language_part(name);
  for (const char* code : supported_locales) {
    const std::string own = normalised(code);
    if (language_part(own) == part) return code;
  }
  return "en";
}

std::optional<std::string> system_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset and the next one is tried.
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    name = name.substr(0, name.find_first_of(".@"));
    // "C" and "POSIX" end the search instead of passing to the next variable: LC_ALL=C wins over
    // LANG=de_DE.
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::string locale() { return supported_locales[current_index()]; }

bool rtl() { return locale() == "ar"; }

std::string text(std::string_view key) {
  const detail::CatalogueRow* row = detail::catalogue().find(key);
  if (row == nullptr) return std::string(key);
  return row->texts[current_index()];
}

// Takes the column from the caller and ignores the preferences; the view points at constant data
// and stays valid.
std::optional<std::string_view> catalogue_text(std::string_view key, std::size_t index) {
  const detail::CatalogueRow* row = detail::catalogue().find(key);
  if (row == nullptr || index >= supported_locales.size()) return std::nullopt;
  return std::string_view(row->texts[index]);
}

std::size_t catalogue_size() { return detail::kCatalogueRowCount; }

std::string_view catalogue_key(std::size_t row) {
  return row < detail::kCatalogueRowCount ? std::string_view(detail::kCatalogueRows[row].key) : std::string_view();
}

std::string option_text(std::string_view value) {
  using Pair = std::pair<const char*, const char*>;
  // Catalogue keys for the action and its object; an empty second key means a text of one part.
  // The transparent comparison lets a string_view be looked up without building a string.
  static const std::map<std::string, Pair, std::less<>> network_actions = {
      {"network_details", {"details", "networks"}},
      {"network_registry", {"networks", ""}},
      {"network_inspect", {"details", "networks"}},
      {"network_create", {"create", "networks"}},
      {"network_update", {"modify_device", "networks"}},
      {"network_delete", {"delete", "networks"}},
      {"network_adapters", {"details", "network_host_adapter"}},
      {"network_reconcile", {"network_reconcile", ""}},
      {"network_prepare_host", {"network_prepare_host", ""}},
      {"network_remove_host", {"network_remove_host", ""}},
      {"network_connect", {"on", "network"}},
      {"network_disconnect", {"off", "network"}},
      {"network_nic_add", {"network_nic_add", ""}},
      {"network_nic_update", {"network_nic_update", ""}},
      {"network_nic_remove", {"network_nic_remove", ""}},
      {"network_forward_list", {"details", "network_forwards"}},
      {"network_forward_add", {"network_forward_add", ""}},
      {"network_forward_update", {"network_forward_update", ""}},
      {"network_forward_remove", {"network_forward_remove", ""}},
  };
  if (auto it = network_actions.find(value); it != network_actions.end()) {
    std::string out = text(it->second.first);
    if (*it->second.second != '\0') out += " · " + text(it->second.second);
    return out;
  }
  static const std::map<std::string, const char*, std::less<>> locale_names = {
      {"en", "English"},          {"zh-CN", "简体中文"}, {"zh-TW", "繁體中文"}, {"es", "Español"},
      {"fr", "Français"},         {"de", "Deutsch"},     {"pt-BR", "Português (Brasil)"},
      {"ru", "Русский"},          {"ja", "日本語"},      {"ko", "한국어"},     {"ar", "العربية"},
      {"hi", "हिन्दी"},
  };
  // Language names stand in their own language and do not follow the current locale.
  if (auto it = locale_names.find(value); it != locale_names.end()) return it->second;
  static const std::set<std::string, std::less<>> translated = {
      "software", "required", "on",    "off",  "nat",   "disconnected", "readonly", "writable",
      "system",   "light",    "dark",  "local", "lan",  "shared-nat",   "internal", "bridged"};
  // Just the listed values are translated; "details" has a catalogue row but is not listed, so it
  // is returned as it is.
  if (translated.count(value) != 0) return text(value);
  return std::string(value);
}

}  // namespace orvik::ui
