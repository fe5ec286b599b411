// What the engine start-up calls of the console core; free of pixman so
// that the start-up code does not need its headers.
#pragma once

typedef struct DisplayState DisplayState;

// Called once after the machine's devices exist: every console becomes a
// child of the "backend" container.
DisplayState *init_displaystate(void);
