// Transactions.
#include "util/transactions.h"

#include <glib.h>

typedef struct TransactionAction {
    TransactionActionDrv *drv;
    void *opaque;
    struct TransactionAction *next;
} TransactionAction;

struct Transaction {
    TransactionAction *actions;  // newest first
};

Transaction *tran_new(void)
{
    return g_new0(Transaction, 1);
}

void tran_add(Transaction *tran, TransactionActionDrv *drv, void *opaque)
{
    TransactionAction *act = g_new(TransactionAction, 1);
    act->drv = drv;
    act->opaque = opaque;
    act->next = tran->actions;
    tran->actions = act;
}

static void tran_finish(Transaction *tran, bool commit)
{
    for (TransactionAction *act = tran->actions; act; act = act->next) {
        void (*fn)(void *) = commit ? act->drv->commit : act->drv->abort;
        if (fn) {
            fn(act->opaque);
        }
    }
    TransactionAction *act = tran->actions;
    while (act) {
        TransactionAction *next = act->next;
        if (act->drv->clean) {
            act->drv->clean(act->opaque);
        }
        g_free(act);
        act = next;
    }
    g_free(tran);
}

void tran_abort(Transaction *tran)
{
    tran_finish(tran, false);
}

void tran_commit(Transaction *tran)
{
    tran_finish(tran, true);
}
