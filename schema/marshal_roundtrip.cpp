#include <gtest/gtest.h>
TEST(SchemaMarshalRoundTrip, Placeholder) {}
