// The desktop's colour scheme, read through GSettings.
#include <gio/gio.h>

#include <cstring>

#include "frontend/ui/text/text.h"

namespace orvik::ui {

bool system_prefers_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  // Creating settings for a schema that is not installed aborts the
  // process, so look the schema and its key up first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return false;
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    dark = value != nullptr && std::strcmp(value, "prefer-dark") == 0;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return dark;
}

}  // namespace orvik::ui
