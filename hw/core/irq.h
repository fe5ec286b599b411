// Interrupt lines: small objects that call their owner's handler whenever
// a level is set on them. A null line ignores every level.
#pragma once

#include "yom/object.h"

#define TYPE_IRQ "irq"

typedef struct IrqLine IrqLine;
typedef IrqLine *yavo_irq;
typedef void (*yavo_irq_handler)(void *opaque, int n, int level);

struct IrqLine {
    Object parent_obj;
    yavo_irq_handler handler;
    void *opaque;
    int n;
    yavo_irq_handler observer;
};

void yavo_set_irq(yavo_irq irq, int level);
static inline void yavo_irq_raise(yavo_irq irq) { yavo_set_irq(irq, 1); }
static inline void yavo_irq_lower(yavo_irq irq) { yavo_set_irq(irq, 0); }
static inline void yavo_irq_pulse(yavo_irq irq)
{
    yavo_set_irq(irq, 1);
    yavo_set_irq(irq, 0);
}

yavo_irq yavo_allocate_irq(yavo_irq_handler handler, void *opaque, int n);
yavo_irq *yavo_allocate_irqs(yavo_irq_handler handler, void *opaque, int n);
yavo_irq *yavo_extend_irqs(yavo_irq *old, int n_old, yavo_irq_handler handler, void *opaque,
                           int n);
void yavo_init_irq(IrqLine *irq, yavo_irq_handler handler, void *opaque, int n);
void yavo_init_irqs(IrqLine irq[], size_t count, yavo_irq_handler handler, void *opaque);
void yavo_init_irq_child(Object *parent, const char *propname, IrqLine *irq,
                         yavo_irq_handler handler, void *opaque, int n);
void yavo_free_irq(yavo_irq irq);
void yavo_free_irqs(yavo_irq *s, int n);
yavo_irq yavo_irq_invert(yavo_irq irq);
void yavo_irq_set_observer(yavo_irq *irqs, yavo_irq_handler observer, int n);
