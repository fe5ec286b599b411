/*
 * Visitors of the yank instance records that the yank registry still
 * defines itself (util/yank.h). To be replaced by the generated ones once
 * util/yank.h takes the generated records.
 */
#include <assert.h>
#include <stdlib.h>

#include "util/yank.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-yank.h"

// Visits the type first, then the one union member that the type selects, so the same code can
// read, write or free a record depending on the visitor. A migration instance carries no further
// member.
bool visit_type_YankInstance_members(Visitor *v, YankInstance *obj, Error **errp)
{
    // The visitor works on an int, so the enum goes through a local that is stored back before the
    // switch reads it.
    int type = obj->type;
    if (!visit_type_enum(v, "type", &type, &YankInstanceType_lookup, errp)) {
        return false;
    }
    obj->type = (YankInstanceType)type;
    switch (obj->type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        return visit_type_str(v, "node-name", &obj->u.block_node.node_name, errp);
    case YANK_INSTANCE_TYPE_CHARDEV:
        return visit_type_str(v, "id", &obj->u.chardev.id, errp);
    case YANK_INSTANCE_TYPE_MIGRATION:
        return true;
    default:
        abort();
    }
}

bool visit_type_YankInstance(Visitor *v, const char *name, YankInstance **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(YankInstance), errp)) {
        return false;
    }
    // A null record is tolerated only from a deallocating visitor, where there is nothing to
    // visit.
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    if (!visit_type_YankInstance_members(v, *obj, errp)) {
        goto out_obj;
    }
    ok = visit_check_struct(v, errp);
// Once the start call has succeeded, success and failure both pass through here, so the end call
// stays paired with it.
out_obj:
    visit_end_struct(v, (void **)obj);
    // A failed read may leave a half-filled record; it is freed and the pointer nulled so the
    // caller never receives it.
    if (!ok && visit_is_input(v)) {
        yapi_free_YankInstance(*obj);
        *obj = nullptr;
    }
    return ok;
}
