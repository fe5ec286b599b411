// Test helper: the "/machine" containers devices are attached to, created
// once per test program whatever test runs first.
#pragma once

#include "yom/object.h"

static inline Object *test_machine_tree(void)
{
    Object *root = object_get_root();
    Object *m = object_resolve_path_component(root, "machine");
    if (!m) {
        m = object_property_add_new_container(root, "machine");
    }
    const char *names[] = {"unattached", "peripheral", "peripheral-anon"};
    for (const char *name : names) {
        if (!object_resolve_path_component(m, name)) {
            object_property_add_new_container(m, name);
        }
    }
    return m;
}
