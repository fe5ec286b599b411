// The named CPU model catalogue: entries, versions and aliases, version
// resolution and the values a vCPU takes from a model.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "target/i386/cpu-models.h"
#include "util/error.h"

namespace {

bool has_flag(const uint64_t *words, const char *name)
{
    int w;
    uint64_t mask;
    EXPECT_TRUE(x86_feature_lookup(name, &w, &mask)) << name;
    return (words[w] & mask) == mask;
}

struct VersionCase {
    const char *model;
    int latest;
    const char *aliases;  // "version:alias" pairs
};

const VersionCase version_cases[] = {
    {"yavo64", 1, ""},
    {"486", 1, ""},
    {"Nehalem", 2, "2:Nehalem-IBRS"},
    {"Haswell", 4, "2:Haswell-noTSX 3:Haswell-IBRS 4:Haswell-noTSX-IBRS"},
    {"Skylake-Client", 4, "2:Skylake-Client-IBRS 3:Skylake-Client-noTSX-IBRS"},
    {"Skylake-Server", 6, "2:Skylake-Server-IBRS 3:Skylake-Server-noTSX-IBRS"},
    {"Cascadelake-Server", 7, "3:Cascadelake-Server-noTSX"},
    {"Icelake-Server", 9, "2:Icelake-Server-noTSX"},
    {"SapphireRapids", 8, ""},
    {"GraniteRapids", 7, ""},
    {"DiamondRapids", 2, ""},
    {"SierraForest", 6, ""},
    {"ClearwaterForest", 4, ""},
    {"Denverton", 3, ""},
    {"Snowridge", 4, ""},
    {"EPYC", 5, "2:EPYC-IBPB"},
    {"Dhyana", 2, ""},
    {"EPYC-Rome", 5, ""},
    {"EPYC-Milan", 4, ""},
    {"EPYC-Genoa", 3, ""},
    {"YongFeng", 3, ""},
    {"EPYC-Turin", 2, ""},
    {"Opteron_G5", 1, ""},
};

TEST(CpuModelsTest, CatalogueOrderAndVersions)
{
    ASSERT_EQ(x86_model_count(), 46u);
    EXPECT_STREQ(x86_model_get(0)->name, "yavo64");
    EXPECT_STREQ(x86_model_get(45)->name, "EPYC-Turin");
    EXPECT_EQ(x86_model_get(46), nullptr);
    EXPECT_EQ(x86_model_find("nothing"), nullptr);
    for (const VersionCase &c : version_cases) {
        SCOPED_TRACE(c.model);
        const X86ModelDefinition *d = x86_model_find(c.model);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(x86_model_latest_version(d), c.latest);
        std::string aliases;
        for (const X86ModelVersion *v = d->versions; v && v->version; v++) {
            if (!v->alias) continue;
            if (!aliases.empty()) aliases += ' ';
            aliases += std::to_string(v->version) + ":" + v->alias;
        }
        EXPECT_EQ(aliases, c.aliases);
    }
}

TEST(CpuModelsTest, EveryVersionOfEveryModelResolves)
{
    for (size_t i = 0; i < x86_model_count(); i++) {
        const X86ModelDefinition *d = x86_model_get(i);
        for (int v = 1; v <= x86_model_latest_version(d); v++) {
            X86ModelValues vals;
            Error *err = NULL;
            EXPECT_TRUE(x86_model_values(d, v, &vals, &err))
                << d->name << "-v" << v << ": " << (err ? error_get_pretty(err) : "");
            if (err) error_free(err);
            EXPECT_TRUE(has_flag(vals.features, "hypervisor")) << d->name;
            EXPECT_EQ(vals.features[6] & 0x3ffull, 0u) << d->name;
        }
    }
}

TEST(CpuModelsTest, Yavo64Values)
{
    X86ModelValues v;
    ASSERT_TRUE(x86_model_values(x86_model_find("yavo64"), X86_CPU_VERSION_AUTO, &v, NULL));
    char vendor[13], model_id[49];
    x86_cpu_vendor_get(v.vendor, vendor);
    x86_cpu_model_id_get(v.model_id, model_id);
    EXPECT_STREQ(vendor, "AuthenticAMD");
    EXPECT_STREQ(model_id, "YAVO Virtual CPU version 2.5+");
    EXPECT_EQ(x86_cpu_version_get_family(v.version), 15u);
    EXPECT_EQ(x86_cpu_version_get_model(v.version), 107u);
    EXPECT_EQ(x86_cpu_version_get_stepping(v.version), 1u);
    EXPECT_EQ(v.min_level, 0xDu);
    EXPECT_EQ(v.min_xlevel, 0x8000000Au);
    EXPECT_TRUE(v.legacy_cache);
    for (const char *f : {"fpu", "sse2", "lm", "lahf-lm", "svm", "nx"}) EXPECT_TRUE(has_flag(v.features, f)) << f;
    for (const char *f : {"vme", "avx", "vmx"}) EXPECT_FALSE(has_flag(v.features, f)) << f;
}

TEST(CpuModelsTest, DerivedFlagsAndUnnamedBits)
{
    X86ModelValues v;
    ASSERT_TRUE(x86_model_values(x86_model_find("kvm64"), 1, &v, NULL));
    EXPECT_TRUE(has_flag(v.features, "vme"));
    EXPECT_FALSE(has_flag(v.features, "ssse3"));
    EXPECT_FALSE(has_flag(v.features, "svm"));
    EXPECT_FALSE(has_flag(v.features, "lahf-lm"));
    ASSERT_TRUE(x86_model_values(x86_model_find("Nehalem"), 1, &v, NULL));
    EXPECT_TRUE(v.features[32] & (1ull << 14));
    EXPECT_TRUE(has_flag(v.features, "vmx-invept-single-context"));
    ASSERT_TRUE(x86_model_values(x86_model_find("486"), 1, &v, NULL));
    EXPECT_FALSE(v.legacy_cache);
    EXPECT_EQ(v.min_xlevel, 0u);
    ASSERT_TRUE(x86_model_values(x86_model_find("DiamondRapids"), 1, &v, NULL));
    EXPECT_EQ(v.avx10_version, 2);
    EXPECT_TRUE(v.force_cpuid_0x1f);
}

TEST(CpuModelsTest, DefaultVersionResolution)
{
    const X86ModelDefinition *haswell = x86_model_find("Haswell");
    X86ModelValues v;
    x86_cpu_set_default_version(1);
    EXPECT_EQ(x86_model_resolve_version(haswell, X86_CPU_VERSION_AUTO), 1);
    ASSERT_TRUE(x86_model_values(haswell, X86_CPU_VERSION_AUTO, &v, NULL));
    EXPECT_TRUE(has_flag(v.features, "hle"));
    EXPECT_EQ(x86_cpu_version_get_stepping(v.version), 4u);

    x86_cpu_set_default_version(X86_CPU_VERSION_LATEST);
    EXPECT_EQ(x86_model_resolve_version(haswell, X86_CPU_VERSION_AUTO), 4);
    ASSERT_TRUE(x86_model_values(haswell, X86_CPU_VERSION_AUTO, &v, NULL));
    EXPECT_FALSE(has_flag(v.features, "hle"));
    EXPECT_FALSE(has_flag(v.features, "rtm"));
    EXPECT_TRUE(has_flag(v.features, "spec-ctrl"));
    EXPECT_EQ(x86_cpu_version_get_stepping(v.version), 1u);
    x86_cpu_set_default_version(1);

    Error *err = NULL;
    EXPECT_FALSE(x86_model_values(haswell, 5, &v, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "CPU model 'Haswell' has no version 5");
    error_free(err);

    char *name = x86_model_versioned_name(haswell, 3);
    EXPECT_STREQ(name, "Haswell-v3");
    g_free(name);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(x86_cpu_set_default_version(X86_CPU_VERSION_AUTO), "cannot be automatic");
}

TEST(CpuModelsTest, CacheTablesFollowVersions)
{
    const X86ModelDefinition *epyc = x86_model_find("EPYC");
    EXPECT_STREQ(x86_model_version_cache_info(epyc, 1), "epyc_cache_info");
    const X86ModelDefinition *spr = x86_model_find("SapphireRapids");
    EXPECT_EQ(x86_model_version_cache_info(spr, 1), nullptr);
    EXPECT_NE(x86_model_version_cache_info(spr, X86_CPU_VERSION_LATEST), nullptr);
}

}  // namespace
