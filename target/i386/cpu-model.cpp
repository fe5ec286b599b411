// x86 CPU model selection: the "-cpu" feature string and identity values.
#include "target/i386/cpu-model.h"

#include <glib.h>
#include <string.h>

#include <string>
#include <vector>

#include "hw/core/ydev-properties.h"
#include "util/cutils.h"
#include "util/error.h"
#include "yom/object.h"

namespace {

bool g_parsed;
std::vector<std::string> g_plus, g_minus;

bool in_list(const std::vector<std::string> &l, const std::string &s)
{
    for (const std::string &e : l) {
        if (e == s) return true;
    }
    return false;
}

}  // namespace

bool x86_cpu_parse_featurestr(const char *type_name, const char *features, Error **errp)
{
    if (g_parsed) return true;
    g_parsed = true;
    if (!features) return true;
    bool ambiguous = false;
    char **tokens = g_strsplit(features, ",", 0);
    bool ok = true;
    for (char **t = tokens; *t; t++) {
        const char *tok = *t;
        if (tok[0] == '+' || tok[0] == '-') {
            (tok[0] == '+' ? g_plus : g_minus).push_back(tok + 1);
            continue;
        }
        std::string key, val;
        const char *eq = strchr(tok, '=');
        if (eq) {
            key.assign(tok, eq - tok);
            val = eq + 1;
        } else {
            key = tok;
            val = "on";
        }
        for (char &c : key) {
            if (c == '_') c = '-';
        }
        if (in_list(g_plus, key)) {
            warn_report("Ambiguous CPU model string. Don't mix both \"+%s\" and \"%s=%s\"",
                        key.c_str(), key.c_str(), val.c_str());
            ambiguous = true;
        }
        if (in_list(g_minus, key)) {
            warn_report("Ambiguous CPU model string. Don't mix both \"-%s\" and \"%s=%s\"",
                        key.c_str(), key.c_str(), val.c_str());
            ambiguous = true;
        }
        if (key == "tsc-freq") {
            uint64_t hz;
            const char *end = nullptr;
            if (yavo_strtosz_metric(val.c_str(), &end, &hz) < 0 || *end || (int64_t)hz < 0) {
                error_setg(errp, "bad numerical value %s", val.c_str());
                ok = false;
                break;
            }
            key = "tsc-frequency";
            val = std::to_string(hz);
        }
        // Global properties live as long as the process.
        auto *prop = g_new0(GlobalProperty, 1);
        prop->driver = g_strdup(type_name);
        prop->property = g_strdup(key.c_str());
        prop->value = g_strdup(val.c_str());
        ydev_prop_register_global(prop);
    }
    g_strfreev(tokens);
    if (ok && ambiguous) {
        warn_report("Compatibility of ambiguous CPU model strings won't be kept on future YAVO "
                    "versions");
    }
    return ok;
}

size_t x86_cpu_feature_list_count(bool plus) { return (plus ? g_plus : g_minus).size(); }

const char *x86_cpu_feature_list_get(bool plus, size_t i)
{
    const std::vector<std::string> &l = plus ? g_plus : g_minus;
    return i < l.size() ? l[i].c_str() : nullptr;
}

void x86_cpu_featurestr_reset(void)
{
    g_parsed = false;
    g_plus.clear();
    g_minus.clear();
}

uint32_t x86_cpu_version_get_family(uint32_t v)
{
    uint32_t f = (v >> 8) & 0xf;
    if (f == 0xf) f += (v >> 20) & 0xff;
    return f;
}

uint32_t x86_cpu_version_get_model(uint32_t v)
{
    uint32_t m = (v >> 4) & 0xf;
    if (((v >> 8) & 0xf) >= 6) m |= ((v >> 16) & 0xf) << 4;
    return m;
}

uint32_t x86_cpu_version_get_stepping(uint32_t v) { return v & 0xf; }

static bool check_max(const char *name, uint64_t value, uint64_t max, Error **errp)
{
    if (value > max) {
        error_setg(errp, "parameter '%s' can be at most %llu", name, (unsigned long long)max);
        return false;
    }
    return true;
}

bool x86_cpu_version_set_family(uint32_t *v, uint64_t value, Error **errp)
{
    if (!check_max("family", value, 0xff + 0xf, errp)) return false;
    *v &= ~0x0ff00f00u;
    if (value > 0x0f) *v |= 0xf00 | (uint32_t)(value - 0x0f) << 20;
    else *v |= (uint32_t)value << 8;
    return true;
}

bool x86_cpu_version_set_model(uint32_t *v, uint64_t value, Error **errp)
{
    if (!check_max("model", value, 0xff, errp)) return false;
    *v &= ~0xf00f0u;
    *v |= ((uint32_t)value & 0xf) << 4 | ((uint32_t)value >> 4) << 16;
    return true;
}

bool x86_cpu_version_set_stepping(uint32_t *v, uint64_t value, Error **errp)
{
    if (!check_max("stepping", value, 0xf, errp)) return false;
    *v = (*v & ~0xfu) | (uint32_t)value;
    return true;
}

bool x86_cpu_vendor_set(uint32_t words[3], const char *vendor, Error **errp)
{
    if (!vendor || strlen(vendor) != 12) {
        error_setg(errp, "value of property 'vendor' must consist of exactly 12 characters");
        return false;
    }
    words[0] = words[1] = words[2] = 0;
    for (int i = 0; i < 12; i++) words[i / 4] |= (uint32_t)(uint8_t)vendor[i] << (8 * (i % 4));
    return true;
}

void x86_cpu_vendor_get(const uint32_t words[3], char out[13])
{
    for (int i = 0; i < 12; i++) out[i] = (char)(words[i / 4] >> (8 * (i % 4)));
    out[12] = 0;
}

void x86_cpu_model_id_set(uint32_t words[12], const char *model_id)
{
    memset(words, 0, 48);
    if (!model_id) return;
    size_t len = strnlen(model_id, 48);
    for (size_t i = 0; i < len; i++) words[i / 4] |= (uint32_t)(uint8_t)model_id[i] << (8 * (i % 4));
}

void x86_cpu_model_id_get(const uint32_t words[12], char out[49])
{
    for (int i = 0; i < 48; i++) out[i] = (char)(words[i / 4] >> (8 * (i % 4)));
    out[48] = 0;
}
