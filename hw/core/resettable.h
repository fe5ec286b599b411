// Three-phase reset over a tree of resettable objects: every object first
// enters reset, then holds it while the whole tree is in reset, then leaves
// it. Resets nest through a per-object count.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yom/object.h"

#define TYPE_RESETTABLE_INTERFACE "resettable"
#define TYPE_RESETTABLE_CONTAINER "resettable-container"

typedef enum ResetType {
    RESET_TYPE_COLD = 0,
} ResetType;

typedef struct ResetState {
    uint32_t count;
    bool hold_phase_pending;
    bool exit_phase_in_progress;
} ResetState;

typedef void ResettableEnterPhase(Object *obj, ResetType type);
typedef void ResettableHoldPhase(Object *obj, ResetType type);
typedef void ResettableExitPhase(Object *obj, ResetType type);
typedef ResetState *ResettableGetState(Object *obj);
typedef void ResettableChildCallback(Object *child, void *opaque, ResetType type);
typedef void ResettableChildForeach(Object *obj, ResettableChildCallback *cb, void *opaque,
                                    ResetType type);

typedef struct ResettablePhases {
    ResettableEnterPhase *enter;
    ResettableHoldPhase *hold;
    ResettableExitPhase *exit;
} ResettablePhases;

typedef struct ResettableClass {
    InterfaceClass parent_class;
    ResettablePhases phases;
    ResettableGetState *get_state;
    ResettableChildForeach *child_foreach;
} ResettableClass;

#define RESETTABLE_CLASS(klass) OBJECT_CLASS_CHECK(ResettableClass, (klass), TYPE_RESETTABLE_INTERFACE)
#define RESETTABLE_GET_CLASS(obj) OBJECT_GET_CLASS(ResettableClass, (obj), TYPE_RESETTABLE_INTERFACE)

void resettable_reset(Object *obj, ResetType type);
void resettable_assert_reset(Object *obj, ResetType type);
void resettable_release_reset(Object *obj, ResetType type);
bool resettable_is_in_reset(Object *obj);
void resettable_change_parent(Object *obj, Object *newp, Object *oldp);
void resettable_cold_reset_fn(void *opaque);
void resettable_class_set_parent_phases(ResettableClass *rc, ResettableEnterPhase *enter,
                                        ResettableHoldPhase *hold, ResettableExitPhase *exit,
                                        ResettablePhases *parent_phases);

// A container whose children for reset are the objects added to it, in
// the order of addition (no references held).
typedef struct ResettableContainer ResettableContainer;
void resettable_container_add(ResettableContainer *rc, Object *obj);
void resettable_container_remove(ResettableContainer *rc, Object *obj);
#define RESETTABLE_CONTAINER(obj) OBJECT_CHECK(ResettableContainer, (obj), TYPE_RESETTABLE_CONTAINER)
