// Interrupt lines.
#include "hw/core/irq.h"

#include <assert.h>
#include <glib.h>

#include "util/module.h"

void yavo_set_irq(yavo_irq irq, int level)
{
    if (!irq) {
        return;
    }
    irq->handler(irq->opaque, irq->n, level);
    if (irq->observer) {
        irq->observer(irq->opaque, irq->n, level);
    }
}

static void init_irq_fields(IrqLine *irq, yavo_irq_handler handler, void *opaque, int n)
{
    irq->handler = handler;
    irq->opaque = opaque;
    irq->n = n;
}

void yavo_init_irq(IrqLine *irq, yavo_irq_handler handler, void *opaque, int n)
{
    object_initialize(irq, sizeof(*irq), TYPE_IRQ);
    init_irq_fields(irq, handler, opaque, n);
}

void yavo_init_irqs(IrqLine irq[], size_t count, yavo_irq_handler handler, void *opaque)
{
    for (size_t i = 0; i < count; i++) {
        yavo_init_irq(&irq[i], handler, opaque, (int)i);
    }
}

void yavo_init_irq_child(Object *parent, const char *propname, IrqLine *irq,
                         yavo_irq_handler handler, void *opaque, int n)
{
    object_initialize_child_with_props(parent, propname, irq, sizeof(*irq), TYPE_IRQ,
                                       &error_abort, (const char *)NULL);
    init_irq_fields(irq, handler, opaque, n);
}

yavo_irq *yavo_extend_irqs(yavo_irq *old, int n_old, yavo_irq_handler handler, void *opaque,
                           int n)
{
    assert(n_old >= 0 && n >= 0);
    yavo_irq *s = old ? g_renew(yavo_irq, old, n + n_old) : g_new(yavo_irq, n);
    for (int i = n_old; i < n + n_old; i++) {
        s[i] = yavo_allocate_irq(handler, opaque, i);
    }
    return s;
}

yavo_irq *yavo_allocate_irqs(yavo_irq_handler handler, void *opaque, int n)
{
    return yavo_extend_irqs(NULL, 0, handler, opaque, n);
}

yavo_irq yavo_allocate_irq(yavo_irq_handler handler, void *opaque, int n)
{
    IrqLine *irq = (IrqLine *)object_new(TYPE_IRQ);
    init_irq_fields(irq, handler, opaque, n);
    return irq;
}

void yavo_free_irqs(yavo_irq *s, int n)
{
    for (int i = 0; i < n; i++) {
        yavo_free_irq(s[i]);
    }
    g_free(s);
}

void yavo_free_irq(yavo_irq irq)
{
    object_unref(irq);
}

static void yavo_notirq(void *opaque, int line, int level)
{
    yavo_irq irq = (yavo_irq)opaque;
    yavo_set_irq(irq, !level);
}

yavo_irq yavo_irq_invert(yavo_irq irq)
{
    // The inverted input starts low, so the output starts high.
    yavo_irq_raise(irq);
    return yavo_allocate_irq(yavo_notirq, irq, 0);
}

void yavo_irq_set_observer(yavo_irq *irqs, yavo_irq_handler observer, int n)
{
    for (int i = 0; i < n; i++) {
        irqs[i]->observer = observer;
    }
}

static const TypeDescriptor irq_type_info = {
    .name = TYPE_IRQ,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(IrqLine),
};

static void irq_register_types(void)
{
    type_register_static(&irq_type_info);
}

type_init(irq_register_types)
