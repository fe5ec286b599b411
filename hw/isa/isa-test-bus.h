// Test helper: the process's ISA bus over system memory and system I/O,
// created once (a second bus cannot exist) with its 16 interrupt inputs
// captured: test_isa_irq_level[n] is the last level set on ISA IRQ n and
// test_isa_irq_raises[n] counts its rising edges.
#pragma once

#include "hw/core/test-machine-tree.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"

inline int test_isa_irq_level[ISA_NUM_IRQS];
inline int test_isa_irq_raises[ISA_NUM_IRQS];
inline IsaBus *test_isa_bus_ptr;

inline void test_isa_irq_handler(void *opaque, int n, int level)
{
    if (level && !test_isa_irq_level[n]) {
        test_isa_irq_raises[n]++;
    }
    test_isa_irq_level[n] = level;
}

inline void test_isa_irqs_clear(void)
{
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        test_isa_irq_raises[i] = 0;
    }
}

// Call with the big lock held.
inline IsaBus *test_isa_bus(void)
{
    if (!test_isa_bus_ptr) {
        module_call_init(MODULE_INIT_YOM);
        if (!get_system_memory()) {
            machine_memory_init();
        }
        test_machine_tree();
        test_isa_bus_ptr = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        isa_bus_register_input_irqs(test_isa_bus_ptr,
                                    yavo_allocate_irqs(test_isa_irq_handler, nullptr, ISA_NUM_IRQS));
    }
    return test_isa_bus_ptr;
}
