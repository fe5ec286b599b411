// Stand-ins for types of layers that are not linked yet: the empty machine
// "none". The test accelerator "ytest" is registered from here too
// (system/ytest-accel.cpp), and accelerators are configured here. Each is registered at
// start-up only while no type of that name exists, and goes away when the
// layer that owns it is part of the engine.
#pragma once

#include <stdbool.h>

typedef struct Error Error;
typedef struct MachineState MachineState;
typedef struct YavoOpts YavoOpts;

void standins_register(void);
// Whether an accelerator of that name (without the suffix) exists.
bool accel_exists(const char *name);
// Creates the accelerator, sets the options other than "accel" as its
// properties and binds it to the machine; 0 or a negative errno.
int accel_configure(MachineState *ms, const char *name, YavoOpts *opts, Error **errp);
