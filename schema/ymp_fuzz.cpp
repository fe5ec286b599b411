/*
 * libFuzzer target for the generated marshallers and visitors: the first
 * byte picks a command (and a compatibility policy), the rest is JSON text
 * handed to the command's marshaller as its argument dictionary. The
 * handlers are the echo handlers, so the output visitor runs too. A second
 * pass reads the same value into a few large unions, writes it back and
 * frees it.
 */
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "schema/echo-handlers.h"
#include "schema/ymp-support.h"
#include "util/error.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/yapi-commands-char.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-commands-yom.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-net.h"
#include "yobject/yjson.h"

namespace {

YmpCommandFunc *const kCommands[] = {
    ymp_marshal_query_status,   ymp_marshal_set_action,        ymp_marshal_watchdog_set_action,
    ymp_marshal_chardev_add,    ymp_marshal_chardev_change,    ymp_marshal_ringbuf_write,
    ymp_marshal_ringbuf_read,   ymp_marshal_ymp_capabilities,  ymp_marshal_object_add,
    ymp_marshal_yom_set,        ymp_marshal_yom_list_get,      ymp_marshal_yom_list_types,
};
constexpr size_t kCount = sizeof(kCommands) / sizeof(kCommands[0]);

template <typename T>
void roundtrip(YObject *obj, bool (*visit)(Visitor *, const char *, T **, Error **))
{
    T *rec = nullptr;
    Error *err = nullptr;
    Visitor *v = yobject_input_visitor_new_ymp(obj);
    visit(v, nullptr, &rec, &err);
    visit_free(v);
    if (err) {
        error_free(err);
        return;
    }
    YObject *out = nullptr;
    v = yobject_output_visitor_new_ymp(&out);
    visit(v, nullptr, &rec, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    yobject_unref(out);
    v = yapi_dealloc_visitor_new();
    visit(v, nullptr, &rec, nullptr);
    visit_free(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t pick = data[0];
    std::string text((const char *)data + 1, size - 1);

    CompatPolicy saved = compat_policy;
    if (pick & 0x80) {
        compat_policy.has_deprecated_input = true;
        compat_policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
        compat_policy.has_unstable_input = true;
        compat_policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
        compat_policy.has_deprecated_output = true;
        compat_policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    }

    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    if (!obj) {
        error_free(err);
        compat_policy = saved;
        return 0;
    }
    if (YDict *args = yobject_to_ydict(obj)) {
        YObject *ret = nullptr;
        Error *cmd_err = nullptr;
        kCommands[(pick & 0x7f) % kCount](args, &ret, &cmd_err);
        error_free(cmd_err);
        yobject_unref(ret);
    }
    roundtrip(obj, visit_type_BlockdevOptions);
    roundtrip(obj, visit_type_Netdev);
    roundtrip(obj, visit_type_MigrationParameters);
    roundtrip(obj, visit_type_ObjectOptions);
    yobject_unref(obj);
    compat_policy = saved;
    return 0;
}
