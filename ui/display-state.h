// What the engine start-up calls of the console core; free of pixman so
// that the start-up code does not need its headers.
#pragma once

typedef struct DisplayState DisplayState;

// Called once after the machine's devices exist: every console becomes a
// child of the "backend" container.
DisplayState *init_displaystate(void);

typedef struct DisplayOptions DisplayOptions;
typedef struct Error Error;

// Keeps a copy of the -display options for query-display-options.
void yavo_display_set_options(const DisplayOptions *opts);

// add_client with protocol "spice": no SPICE server is in use, so it fails.
bool ymp_add_client_spice(int fd, bool has_skipauth, bool skipauth, bool has_tls, bool tls, Error **errp);
