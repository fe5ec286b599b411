// Helpers shared by the AML and table tests.
#pragma once

#include "hw/acpi/aml-build.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

typedef std::vector<uint8_t> Bytes;

inline Bytes bytes_of(GArray *a)
{
    return Bytes((uint8_t *)a->data, (uint8_t *)a->data + a->len);
}

// Opens an AML allocation scope for each test; root is its plain node.
class AmlFixture : public ::testing::Test {
protected:
    void SetUp() override { root = init_aml_allocator(); }
    void TearDown() override { free_aml_allocator(); }

    // The bytes a node contributes when appended to a parent.
    Bytes encode(AmlNode *node)
    {
        AmlNode *parent = aml_name("X");  // a fresh plain node...
        g_array_set_size(parent->buf, 0);      // ...emptied of its name
        aml_append(parent, node);
        return bytes_of(parent->buf);
    }

    AmlNode *root = nullptr;
};
