// "-cpu" feature strings and the identity values of the version word.
#include "target/i386/cpu-model.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/core/ydev-properties.h"
#include "util/error.h"
#include "yom/object.h"

namespace {

class CpuFeatureString : public ::testing::Test {
protected:
    void SetUp() override
    {
        x86_cpu_featurestr_reset();
        ydev_prop_reset_globals();
    }
    void TearDown() override
    {
        x86_cpu_featurestr_reset();
        ydev_prop_reset_globals();
    }
};

TEST_F(CpuFeatureString, PlusMinusAndPairsAreSeparated)
{
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(x86_cpu_parse_featurestr("yavo64-x86_64-cpu",
                                         "+avx,-sse4.2,avx=off,pmu,level=13,tsc_freq=2.5G", &err));
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(x86_cpu_feature_list_count(true), 1u);
    EXPECT_STREQ(x86_cpu_feature_list_get(true, 0), "avx");
    ASSERT_EQ(x86_cpu_feature_list_count(false), 1u);
    EXPECT_STREQ(x86_cpu_feature_list_get(false, 0), "sse4.2");
    EXPECT_NE(out.find("Ambiguous CPU model string. Don't mix both \"+avx\" and \"avx=off\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Compatibility of ambiguous CPU model strings won't be kept on future "
                       "YAVO versions"),
              std::string::npos);
}

TEST_F(CpuFeatureString, ParsesOnlyOncePerProcess)
{
    ASSERT_TRUE(x86_cpu_parse_featurestr("yavo64-x86_64-cpu", "+avx", nullptr));
    ASSERT_TRUE(x86_cpu_parse_featurestr("yavo64-x86_64-cpu", "+sse4a,-lm", nullptr));
    EXPECT_EQ(x86_cpu_feature_list_count(true), 1u);
    EXPECT_EQ(x86_cpu_feature_list_count(false), 0u);
}

TEST_F(CpuFeatureString, BadTscFrequencyStopsParsing)
{
    for (const char *bad : {"tsc-freq=abc", "tsc_freq=1.5X", "tsc-freq="}) {
        x86_cpu_featurestr_reset();
        Error *err = nullptr;
        EXPECT_FALSE(x86_cpu_parse_featurestr("yavo64-x86_64-cpu", bad, &err)) << bad;
        ASSERT_NE(err, nullptr);
        std::string want = std::string("bad numerical value ") + (strchr(bad, '=') + 1);
        EXPECT_EQ(error_get_pretty(err), want);
        error_free(err);
    }
    x86_cpu_featurestr_reset();
    EXPECT_FALSE(x86_cpu_parse_featurestr("t", "tsc-freq=abc,+avx", nullptr));
    EXPECT_EQ(x86_cpu_feature_list_count(true), 0u);
}

TEST(CpuIdentity, FamilyModelSteppingEncodeAndDecode)
{
    uint32_t v = 0;
    ASSERT_TRUE(x86_cpu_version_set_family(&v, 16, nullptr));
    EXPECT_EQ((v >> 8) & 0xf, 0xfu);
    EXPECT_EQ((v >> 20) & 0xff, 1u);
    EXPECT_EQ(x86_cpu_version_get_family(v), 16u);
    ASSERT_TRUE(x86_cpu_version_set_family(&v, 270, nullptr));
    EXPECT_EQ(x86_cpu_version_get_family(v), 270u);
    Error *err = nullptr;
    EXPECT_FALSE(x86_cpu_version_set_family(&v, 271, &err));
    EXPECT_STREQ(error_get_pretty(err), "parameter 'family' can be at most 270");
    error_free(err);

    struct Case { uint32_t family, model, read_back; };
    const Case cases[] = {{6, 0x5b, 91}, {5, 0x5b, 0xb}, {15, 0x6b, 0x6b}, {23, 0x31, 0x31}};
    for (const Case &c : cases) {
        uint32_t w = 0;
        ASSERT_TRUE(x86_cpu_version_set_family(&w, c.family, nullptr));
        ASSERT_TRUE(x86_cpu_version_set_model(&w, c.model, nullptr));
        EXPECT_EQ(x86_cpu_version_get_model(w), c.read_back) << c.family;
        EXPECT_EQ(x86_cpu_version_get_family(w), c.family);
    }
    err = nullptr;
    EXPECT_FALSE(x86_cpu_version_set_model(&v, 256, &err));
    EXPECT_STREQ(error_get_pretty(err), "parameter 'model' can be at most 255");
    error_free(err);
    ASSERT_TRUE(x86_cpu_version_set_stepping(&v, 15, nullptr));
    EXPECT_EQ(x86_cpu_version_get_stepping(v), 15u);
    EXPECT_FALSE(x86_cpu_version_set_stepping(&v, 16, nullptr));
}

TEST(CpuIdentity, VendorNeedsExactlyTwelveCharacters)
{
    uint32_t w[3];
    ASSERT_TRUE(x86_cpu_vendor_set(w, "GenuineIntel", nullptr));
    // The words in the order CPUID leaf 0 returns them in EBX, EDX, ECX.
    EXPECT_EQ(w[0], 0x756e6547u);
    EXPECT_EQ(w[1], 0x49656e69u);
    EXPECT_EQ(w[2], 0x6c65746eu);
    char out[13];
    x86_cpu_vendor_get(w, out);
    EXPECT_STREQ(out, "GenuineIntel");
    for (const char *bad : {"GenuineInte", "GenuineIntelX", ""}) {
        Error *err = nullptr;
        EXPECT_FALSE(x86_cpu_vendor_set(w, bad, &err)) << bad;
        EXPECT_STREQ(error_get_pretty(err),
                     "value of property 'vendor' must consist of exactly 12 characters");
        error_free(err);
    }
}

TEST(CpuIdentity, ModelIdKeepsFortyEightCharacters)
{
    uint32_t w[12];
    char out[49];
    x86_cpu_model_id_set(w, "YAVO TCG CPU version 2.5+");
    x86_cpu_model_id_get(w, out);
    EXPECT_STREQ(out, "YAVO TCG CPU version 2.5+");
    EXPECT_EQ(w[0], 0x4f564159u);  // "YAVO" little-endian
    std::string longer(60, 'x');
    x86_cpu_model_id_set(w, longer.c_str());
    x86_cpu_model_id_get(w, out);
    EXPECT_EQ(std::string(out), std::string(48, 'x'));
    x86_cpu_model_id_set(w, nullptr);
    x86_cpu_model_id_get(w, out);
    EXPECT_STREQ(out, "");
}

}  // namespace
