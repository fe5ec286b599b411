// Stand-ins for types of layers that are not in the tree yet: the empty
// machine "none" of the machine layer and the accelerator base with the
// translator's class name. Each is registered at start-up only while no
// type of that name exists, and is to be removed when its layer lands.
#pragma once

#include <stdbool.h>

typedef struct Error Error;
typedef struct MachineState MachineState;
typedef struct YavoOpts YavoOpts;

#define TYPE_ACCEL "accel"
#define ACCEL_CLASS_SUFFIX "-" TYPE_ACCEL
#define ACCEL_CLASS_NAME(a) (a ACCEL_CLASS_SUFFIX)

void standins_register(void);
// Whether an accelerator of that name (without the suffix) exists.
bool accel_find(const char *name);
// Creates the accelerator, sets the options other than "accel" as its
// properties and binds it to the machine; 0 or a negative errno.
int accel_configure(MachineState *ms, const char *name, YavoOpts *opts, Error **errp);
