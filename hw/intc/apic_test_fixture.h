// Test fixture for the emulated local APIC: vCPU objects (not running)
// that record the requests their APICs raise, APICs in the process-wide
// table, the first APIC's window mapped at 0xFEE00000 over the MSI catcher,
// and the calling thread standing in for every vCPU thread.
#pragma once

#include <string>
#include <vector>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/intc/apic.h"
#include "hw/intc/interrupt_test_fixture.h"
#include "system/cpus.h"
#include "target/i386/x86-cpu.h"
#include "util/thread.h"
#include "yom/object.h"

class ApicTest : public InterruptDeviceTest {
protected:
    static constexpr hwaddr kWindow = 0xFEE00000;

    void SetUp() override
    {
        // The vCPU type lives with the CPU model's realize: link it in.
        static void (*volatile keep_cpu_model)(DeviceState *, Error **) = x86_cpu_realizefn;
        (void)keep_cpu_model;
        InterruptDeviceTest::SetUp();
        static AcceleratorVcpuOps ops;
        ops = {};
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *cs, int mask) { cpu_set_interrupt(cs, mask); };
        cpus_register_accel(&ops);
        yavo_thread_get_self(&self_);
        apic_cpu_has_x2apic = [](X86Vcpu *) { return true; };
        apic_set_max_apic_id(64);
    }

    void TearDown() override
    {
        if (!apics_.empty()) memory_region_del_subregion(get_system_memory(), &apics_[0]->mmio);
        for (size_t i = 0; i < apics_.size(); i++) {
            ydev_unrealize(DEVICE(apics_[i]));
            object_unref(OBJECT(apics_[i]));
            CPU(cpus_[i])->vcpu_thread = nullptr;  // not the CPU's to free
            object_unref(OBJECT(cpus_[i]));
        }
        apics_.clear();
        cpus_.clear();
        current_cpu = nullptr;
        apic_cpu_has_x2apic = nullptr;
        InterruptDeviceTest::TearDown();
    }

    // N APICs with APIC IDs 0 to N-1, reset, software-enabled, all
    // requests cleared; the first is the BSP and the current vCPU.
    void make_apics(int n)
    {
        std::vector<uint32_t> ids;
        for (int i = 0; i < n; i++) ids.push_back((uint32_t)i);
        make_apics_at(ids);
    }

    // The same with the APIC IDs given (inside the table's size).
    void make_apics_at(const std::vector<uint32_t> &ids)
    {
        for (size_t k = 0; k < ids.size(); k++) {
            uint32_t i = ids[k];
            X86Vcpu *cpu = X86_CPU(object_new("base-x86_64-cpu"));
            CPU(cpu)->vcpu_thread = &self_;
            LocalApic *s = APIC_COMMON(object_new(TYPE_APIC));
            s->cpu = cpu;
            object_property_set_uint(OBJECT(s), "id", (uint64_t)i, &error_abort);
            ASSERT_TRUE(ydev_realize(DEVICE(s), nullptr, &error_abort));
            apic_designate_bsp(s, k == 0);
            device_cold_reset(DEVICE(s));
            cpu->apic_state = s;
            s->spurious_vec = 0x1FF;
            cpus_.push_back(cpu);
            apics_.push_back(s);
            CPU(cpu)->pending_interrupts = 0;
        }
        memory_region_add_subregion_overlap(get_system_memory(), kWindow, &apics_[0]->mmio, 4096);
        current_cpu = CPU(cpus_[0]);
    }

    uint32_t requests(int i) const { return CPU(cpus_[i])->pending_interrupts; }
    void clear_requests()
    {
        for (X86Vcpu *c : cpus_) CPU(c)->pending_interrupts = 0;
    }
    static bool has(const uint32_t *tab, int v) { return tab[v >> 5] & (1u << (v & 31)); }
    uint64_t reg(int i, int index)
    {
        uint64_t v = 0xDEAD;
        EXPECT_EQ(apic_register_read(apics_[i], index, &v), 0) << index;
        return v;
    }
    void set_reg(int i, int index, uint64_t v) { EXPECT_EQ(apic_register_write(apics_[i], index, v), 0) << index; }
    // The APICs whose IRR holds VECTOR, as a bit per table index.
    unsigned receivers(int vector)
    {
        unsigned out = 0;
        for (size_t i = 0; i < apics_.size(); i++) {
            if (has(apics_[i]->irr, vector)) out |= 1u << i;
        }
        return out;
    }
    void clear_irr()
    {
        for (LocalApic *s : apics_) memset(s->irr, 0, sizeof(s->irr));
    }

    YavoThread self_ = {};
    std::vector<X86Vcpu *> cpus_;
    std::vector<LocalApic *> apics_;
};
