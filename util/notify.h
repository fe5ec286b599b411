// Notifier lists: callbacks registered for an event and called when it
// happens. A notifier links itself with a back-pointer to the previous link
// slot, so it can be removed without knowing its list.
#pragma once

#include "util/error.h"

typedef struct Notifier Notifier;
struct Notifier {
    void (*notify)(Notifier *notifier, void *data);
    struct {
        Notifier *le_next;
        Notifier **le_prev;
    } node;
};

typedef struct NotifierList {
    Notifier *lh_first;
} NotifierList;

#define NOTIFIER_LIST_INITIALIZER(head) {NULL}

void notifier_list_init(NotifierList *list);
void notifier_list_add(NotifierList *list, Notifier *notifier);
void notifier_remove(Notifier *notifier);
void notifier_list_notify(NotifierList *list, void *data);
bool notifier_list_empty(NotifierList *list);

typedef struct NotifierWithReturn NotifierWithReturn;
struct NotifierWithReturn {
    int (*notify)(NotifierWithReturn *notifier, void *data, Error **errp);
    struct {
        NotifierWithReturn *le_next;
        NotifierWithReturn **le_prev;
    } node;
};

typedef struct NotifierWithReturnList {
    NotifierWithReturn *lh_first;
} NotifierWithReturnList;

#define NOTIFIER_WITH_RETURN_LIST_INITIALIZER(head) {NULL}

void notifier_with_return_list_init(NotifierWithReturnList *list);
void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier);
void notifier_with_return_remove(NotifierWithReturn *notifier);
int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data, Error **errp);
