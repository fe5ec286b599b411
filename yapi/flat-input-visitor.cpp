/*
 * Input visitor over a flat dictionary whose scalars may be typed values
 * or strings: typed scalars become their text and the dictionary is
 * crumpled into a tree read in keyval mode.
 */
#include <glib.h>

#include "yapi/yobject-input-visitor.h"
#include "yobject/block-ydict.h"

Visitor *yobject_input_visitor_new_flat_confused(YDict *ydict, Error **errp)
{
    YDict *work = nullptr;

    for (const YDictEntry *e = ydict_first(ydict); e; e = ydict_next(ydict, e)) {
        YType t = yobject_type(ydict_entry_value(e));
        if (t == YTYPE_YNUM || t == YTYPE_YBOOL) {
            work = ydict_clone_shallow(ydict);
            break;
        }
    }
    if (work) {
        const YDictEntry *e = ydict_first(work);
        while (e) {
            const YDictEntry *next = ydict_next(work, e);
            YObject *value = ydict_entry_value(e);
            if (YNum *num = yobject_to_ynum(value)) {
                char *text = ynum_to_string(num);
                ydict_put_str(work, ydict_entry_key(e), text);
                g_free(text);
            } else if (YBool *b = yobject_to_ybool(value)) {
                ydict_put_str(work, ydict_entry_key(e), ybool_get_bool(b) ? "on" : "off");
            }
            e = next;
        }
    }

    YObject *crumpled = ydict_crumple(work ? work : ydict, errp);
    ydict_unref(work);
    if (!crumpled) {
        return nullptr;
    }
    Visitor *v = yobject_input_visitor_new_keyval(crumpled);
    yobject_unref(crumpled);
    return v;
}
