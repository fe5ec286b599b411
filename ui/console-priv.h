// The console record, shared by the console core and the text consoles.
#pragma once

#include "ui/console.h"
#include "util/coroutine.h"
#include "yom/object.h"

struct YavoConsole {
    Object parent_obj;
    int index;
    DisplayState *ds;
    DisplaySurface *surface;
    bool graphic;
    const GraphicConsoleHwOps *hw_ops;
    void *hw;
    CoQueue dump_queue;
    YavoConsole *next;
    // Graphic consoles.
    Object *device;
    uint32_t head;
    DisplayCursor *cursor;
    int cursor_x, cursor_y;
    bool cursor_on;
};

typedef struct YavoConsoleClass {
    ObjectClass parent_class;
    // A new label owned by the caller; none falls back to "vc%d".
    char *(*get_label)(YavoConsole *con);
} YavoConsoleClass;

#define YAVO_CONSOLE(obj) OBJECT_CHECK(YavoConsole, (obj), TYPE_YAVO_CONSOLE)
#define YAVO_CONSOLE_GET_CLASS(obj) OBJECT_GET_CLASS(YavoConsoleClass, (obj), TYPE_YAVO_CONSOLE)
