// The -incoming option at start-up: "defer", a migration URI for the main
// channel, or a channel description (JSON, or key=value text whose first
// word is the channel type). A later channel of a type replaces an earlier
// one; the cpr channel is read before the machine is created, the main
// channel is listened on once the machine is complete.
#include <glib.h>
#include <string.h>

#include "migration/incoming.h"
#include "migration/migration.h"
#include "util/error.h"
#include "util/option.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

static char *option_main_uri;       // the main channel as a URI, or "defer"
static char *option_main_text;      // the option text that gave it
static MigrationChannel *option_cpr;  // the cpr channel, or none

bool migrate_is_uri(const char *text)
{
    const char *p = text;
    while (g_ascii_isalpha(*p)) {
        p++;
    }
    return p > text && *p == ':';
}

static MigrationChannel *channel_from_text(const char *text, Error **errp)
{
    YObject *obj;
    Visitor *v;
    if (text[0] == '{') {
        obj = yobject_from_json(text, errp);
        if (!obj) {
            return NULL;
        }
        v = yobject_input_visitor_new(obj);
    } else {
        YDict *dict = keyval_parse(text, "channel-type", NULL, errp);
        if (!dict) {
            return NULL;
        }
        obj = YOBJECT(dict);
        v = yobject_input_visitor_new_keyval(obj);
    }
    MigrationChannel *channel = NULL;
    bool ok = visit_type_MigrationChannel(v, NULL, &channel, errp);
    visit_free(v);
    yobject_unref(obj);
    return ok ? channel : NULL;
}

bool migration_incoming_option(const char *text, Error **errp)
{
    if (!strcmp(text, "defer") || migrate_is_uri(text)) {
        g_free(option_main_uri);
        g_free(option_main_text);
        option_main_uri = g_strdup(text);
        option_main_text = g_strdup(text);
        return true;
    }
    MigrationChannel *channel = channel_from_text(text, errp);
    if (!channel) {
        return false;
    }
    if (channel->channel_type == MIGRATION_CHANNEL_TYPE_CPR) {
        yapi_free_MigrationChannel(option_cpr);
        option_cpr = channel;
        return true;
    }
    char *uri = migration_address_text(channel->addr, errp);
    yapi_free_MigrationChannel(channel);
    if (!uri) {
        return false;
    }
    g_free(option_main_uri);
    g_free(option_main_text);
    option_main_uri = uri;
    option_main_text = g_strdup(text);
    return true;
}

const char *migration_incoming_option_uri(void) { return option_main_uri; }

const char *migration_incoming_option_text(void) { return option_main_text; }

const MigrationChannel *migration_incoming_option_cpr(void) { return option_cpr; }
