// Notifier lists. Notifiers run newest first.
#include "util/notify.h"

// Links notifiers into intrusive doubly linked lists and walks the lists to deliver an event. Two
// templates do the linking for both the plain and the value-returning kind. The le_prev of a
// linked node points at the slot that points to the node, either the list head or the previous
// node's le_next, so neither insertion nor removal searches.
template <typename N, typename L>
static void list_insert_head(L *list, N *n)
{
    n->node.le_next = list->lh_first;
    if (n->node.le_next) {
        n->node.le_next->node.le_prev = &n->node.le_next;
    }
    list->lh_first = n;
    n->node.le_prev = &list->lh_first;
}

template <typename N>
static void list_remove(N *n)
{
    if (!n->node.le_prev) {
        return;  // not linked
    }
    if (n->node.le_next) {
        n->node.le_next->node.le_prev = n->node.le_prev;
    }
    *n->node.le_prev = n->node.le_next;
    // Clearing both links marks the notifier as unlinked, which turns a repeated removal into a
    // no-op.
    n->node.le_next = NULL;
    n->node.le_prev = NULL;
}

void notifier_list_init(NotifierList *list)
{
    list->lh_first = NULL;
}

void notifier_list_add(NotifierList *list, Notifier *notifier)
{
    list_insert_head(list, notifier);
}

void notifier_remove(Notifier *notifier)
{
    list_remove(notifier);
}

bool notifier_list_empty(NotifierList *list)
{
    return list->lh_first == NULL;
}

void notifier_list_notify(NotifierList *list, void *data)
{
    Notifier *n = list->lh_first;
    while (n) {
        Notifier *next = n->node.le_next;  // the callback may remove itself
        n->notify(n, data);
        n = next;
    }
}

void notifier_with_return_list_init(NotifierWithReturnList *list)
{
    list->lh_first = NULL;
}

void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier)
{
    list_insert_head(list, notifier);
}

void notifier_with_return_remove(NotifierWithReturn *notifier)
{
    list_remove(notifier);
}

int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data, Error **errp)
{
    NotifierWithReturn *n = list->lh_first;
    while (n) {
        NotifierWithReturn *next = n->node.le_next;
        int ret = n->notify(n, data, errp);
        // A nonzero result ends the walk, so notifiers added earlier are not called.
        if (ret != 0) {
            return ret;
        }
        n = next;
    }
    return 0;
}
