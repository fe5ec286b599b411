// Feature words: names, descriptions, dependencies, filtering, XSAVE sizes.
#include "target/i386/cpu-features.h"

#include <cpuid.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Looks up a feature name, returning its bit mask and storing its word index. An unknown name
// records a test failure and yields mask 0, but the test goes on. The mask may have more than one
// bit.
uint64_t bit_of(const char *name, int *word)
{
    uint64_t mask = 0;
    EXPECT_TRUE(x86_feature_lookup(name, word, &mask)) << name;
    return mask;
}

// Turns a feature on as if the user had named it: the bit goes into `explicit_features` as well as
// `features`. The dependency test relies on the difference, since only explicitly requested
// features are reported when they are cleared.
void request(X86FeatureState *s, const char *name)
{
    int w;
    uint64_t m = bit_of(name, &w);
    s->features[w] |= m;
    s->explicit_features[w] |= m;
}

// True only when every bit behind the name is set; "kvmclock", for example, needs both of its
// bits.
bool has(const X86FeatureState &s, const char *name)
{
    int w;
    uint64_t m = bit_of(name, &w);
    return (s.features[w] & m) == m;
}

// The same all-bits test, applied to the features that were removed or refused.
bool filtered(const X86FeatureState &s, const char *name)
{
    int w;
    uint64_t m = bit_of(name, &w);
    return (s.filtered_features[w] & m) == m;
}

TEST(FeatureWords, DescriptionsNameTheirSource)
{
    struct Case { int word; const char *text; };
    // Covers both kinds of source: CPUID words, which name the leaf, the sub-leaf where one
    // applies and the register, and MSR words, which name the MSR index.
    const Case cases[] = {
        {0, "CPUID[eax=01h].EDX"},          {1, "CPUID[eax=01h].ECX"},
        {2, "CPUID[eax=07h,ecx=00h].EBX"},  {5, "CPUID[eax=07h,ecx=01h].EAX"},
        {6, "CPUID[eax=80000001h].EDX"},    {15, "CPUID[eax=C0000001h].EDX"},
        {21, "CPUID[eax=0Dh,ecx=00h].EAX"}, {23, "MSR(10Ah)"},
        {24, "MSR(CFh)"},                   {47, "CPUID[eax=24h,ecx=01h].ECX"},
    };
    for (const Case &c : cases) {
        char *d = feature_word_description(feature_word_info(c.word));
        EXPECT_STREQ(d, c.text) << c.word;
        g_free(d);
    }
}

TEST(FeatureWords, NamesAreUniqueAcrossWordsAndWellFormed)
{
    struct Case { const char *name; int word; uint64_t mask; };
    // "kvmclock" and "vmx-invept-single-context" each cover two bits, so a lookup has to return
    // the combined mask and not just the first match.
    const Case cases[] = {
        {"fpu", 0, 1},
        {"sse4.2", 1, 1ull << 20},
        {"avx512f", 2, 1ull << 16},
        {"lm", 6, 1ull << 29},
        {"kvmclock", 16, (1ull << 0) | (1ull << 3)},
        {"vmx-invept-single-context", 32, (1ull << 25) | (1ull << 41)},
        {"vmx-nested-exception", 33, 1ull << 58},
        {"its-no", 23, 1ull << 62},
    };
    for (const Case &c : cases) {
        int w = -1;
        uint64_t m = 0;
        // Stops the test on an unknown name, because the word and mask would then mean nothing.
        ASSERT_TRUE(x86_feature_lookup(c.name, &w, &m)) << c.name;
        EXPECT_EQ(w, c.word) << c.name;
        EXPECT_EQ(m, c.mask) << c.name;
    }
    int w;
    uint64_t m;
    EXPECT_FALSE(x86_feature_lookup("no-such-feature", &w, &m));
    // Every name lives in exactly one word and has no "_" or "|".
    for (int i = 0; i < FEATURE_WORDS; i++) {
        // Looks every table name up again. A name repeated in another word would come back with
        // the wrong index for one of the two. The mask only has to contain bit `b`, since several
        // bits of a word may share a name.
        const FeatureWordInfo *f = feature_word_info(i);
        for (int b = 0; b < 64; b++) {
            const char *n = f->feat_names[b];
            if (!n) continue;
            EXPECT_EQ(strpbrk(n, "_|"), nullptr) << n;
            ASSERT_TRUE(x86_feature_lookup(n, &w, &m));
            EXPECT_EQ(w, i) << n;
            EXPECT_TRUE(m & (1ull << b)) << n;
        }
    }
    // These words carry no names at all, so code that walks the names, such as the model queries,
    // gets nothing from them.
    for (int i : {12, 21, 22, 39, 40}) {
        for (int b = 0; b < 64; b++) EXPECT_EQ(feature_word_info(i)->feat_names[b], nullptr);
    }
}

TEST(FeatureWords, FilteringRemovesAndReportsWhatIsNotSupported)
{
    X86FeatureState s{};
    request(&s, "sse2");
    request(&s, "avx512f");
    request(&s, "lm");
    uint64_t supported[FEATURE_WORDS] = {};
    int w;
    // One bit is allowed in word 0 and one in word 6. Word 2 stays zero, which makes "avx512f"
    // (word 2, bit 16) the only requested feature without support.
    supported[0] = bit_of("sse2", &w);
    supported[6] = bit_of("lm", &w);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(x86_cpu_filter_features_with(&s, supported, "host doesn't support requested feature"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: host doesn't support requested feature: "
                       "CPUID[eax=07h,ecx=00h].EBX.avx512f [bit 16]"),
              std::string::npos)
        << err;
    EXPECT_TRUE(has(s, "sse2"));
    EXPECT_TRUE(has(s, "lm"));
    EXPECT_FALSE(has(s, "avx512f"));
    EXPECT_TRUE(filtered(s, "avx512f"));
    EXPECT_FALSE(filtered(s, "sse2"));

    // Without a prefix nothing is printed; forced features stay on.
    X86FeatureState f{};
    // Forcing changes only the outcome for the feature itself: the call still returns true and the
    // bit is still recorded as filtered, but it stays in `features`.
    f.force_features = true;
    request(&f, "avx512f");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(x86_cpu_filter_features_with(&f, supported, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(has(f, "avx512f"));
    EXPECT_TRUE(filtered(f, "avx512f"));

    // All supported: nothing filtered.
    X86FeatureState ok{};
    request(&ok, "sse2");
    // False means that nothing had to be filtered.
    EXPECT_FALSE(x86_cpu_filter_features_with(&ok, supported, nullptr));
}

TEST(FeatureWords, DependenciesClearFeaturesWithoutTheirPrerequisites)
{
    X86FeatureState s{};
    // "vmx" is never set here, so the loss has to cascade: without it the secondary controls are
    // missing, so "vmx-ept" and "vmx-vpid" go, and without "vmx-vpid" "vmx-invvpid" goes too.
    request(&s, "vmx-ept");        // needs vmx-secondary-ctls, which needs vmx
    request(&s, "vmx-invvpid");    // needs vmx-vpid
    int w;
    // Set in `features` alone, so it counts as switched on by the model and not by the user.
    s.features[27] |= bit_of("vmx-vpid", &w);  // automatic, not requested
    testing::internal::CaptureStderr();
    x86_cpu_apply_feature_dependencies(&s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(s, "vmx-ept"));
    EXPECT_FALSE(has(s, "vmx-vpid"));
    EXPECT_TRUE(filtered(s, "vmx-ept"));
    EXPECT_FALSE(filtered(s, "vmx-vpid"));  // not requested: cleared quietly
    EXPECT_TRUE(filtered(s, "vmx-invvpid"));
    EXPECT_NE(err.find("This feature depends on other features that were not requested: "
                       "MSR(48Bh).vmx-ept [bit 1]"),
              std::string::npos)
        << err;

    // With the prerequisite chain present everything stays.
    X86FeatureState t{};
    request(&t, "vmx");
    request(&t, "vmx-secondary-ctls");
    request(&t, "vmx-ept");
    x86_cpu_apply_feature_dependencies(&t);
    EXPECT_TRUE(has(t, "vmx-ept"));
    // With the chain complete, no word may report anything as filtered.
    for (int i = 0; i < FEATURE_WORDS; i++) EXPECT_EQ(t.filtered_features[i], 0u) << i;
}

// The two features exclude each other and neither wins: both are cleared, both are reported as
// filtered, and each gets its own warning naming the other.
TEST(FeatureWords, MpxAndApxTogetherLeaveNeither)
{
    X86FeatureState s{};
    request(&s, "mpx");
    request(&s, "apxf");
    testing::internal::CaptureStderr();
    x86_cpu_apply_feature_dependencies(&s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(s, "mpx"));
    EXPECT_FALSE(has(s, "apxf"));
    EXPECT_TRUE(filtered(s, "mpx"));
    EXPECT_TRUE(filtered(s, "apxf"));
    EXPECT_NE(err.find("this feature conflicts with APX"), std::string::npos);
    EXPECT_NE(err.find("this feature conflicts with MPX"), std::string::npos);
}

TEST(FeatureWords, XsaveAreaSizesInBothLayouts)
{
    // Selects the fixed layout, so the expected sizes do not depend on the host running the test.
    x86_xsave_layout_standard();
    struct Case { uint64_t mask; bool compacted; uint32_t size; };
    // 576 is the 512-byte legacy area plus the 64-byte header, and AVX adds 256 to make 832. For
    // 0xe7 the compacted form packs the AVX-512 parts behind that, 832 + 64 + 512 + 1024 = 2432,
    // while the standard form keeps fixed offsets and ends at 1664 + 1024 = 2688. PKRU then adds 8
    // bytes, giving 2696.
    const Case cases[] = {
        {0x3, false, 576},  {0x7, false, 832},   {0xe7, false, 2688}, {0x2e7, false, 2696},
        {0x3, true, 576},   {0x7, true, 832},    {0xe7, true, 2432},  {0x60007, false, 11008},
        {0x100, false, 576},  // component 8 does not exist
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xsave_area_size(c.mask, c.compacted), c.size) << std::hex << c.mask;
    }
}

// CPUID callback that reads the real processor. The top bit of the leaf selects the basic or the
// extended range, and a leaf above that range's maximum gives zeros. Without the check, some
// processors answer an out-of-range leaf with data from another one.
void host_cpuid(void *, uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
    if (leaf <= __get_cpuid_max(leaf & 0x80000000u, nullptr)) {
        __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
    }
}

TEST(FeatureWords, HostCpuidFillsTheSupportedWordsRegisterByRegister)
{
    uint64_t sup[FEATURE_WORDS];
    x86_supported_words_from_cpuid(host_cpuid, nullptr, sup);
    uint32_t a, b, c, d;
    __cpuid(1, a, b, c, d);
    EXPECT_EQ(sup[0], d);
    EXPECT_EQ(sup[1], c);
    __cpuid(0x80000000, a, b, c, d);
    // The extended words are compared only where the host has this leaf; an older host skips the
    // check instead of failing.
    if (a >= 0x80000001) {
        __cpuid(0x80000001, a, b, c, d);
        EXPECT_EQ(sup[6], d);
        EXPECT_EQ(sup[7], c);
    }
    __cpuid(0, a, b, c, d);
    if (a >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        int w;
        // The SGX bits are expected to be missing from the supported words even where the host
        // reports them, so they are masked out of the raw register first.
        EXPECT_EQ(sup[2], b & ~bit_of("sgx", &w));
        EXPECT_EQ(sup[3], c & ~bit_of("sgxlc", &w));
        EXPECT_EQ(sup[4], d);
    }
    // CPUID output cannot supply the contents of MSRs, so these words must come back as zero and
    // not be left uninitialised; `sup` has no initial value here.
    for (int i = 23; i <= 34; i++) EXPECT_EQ(sup[i], 0u) << i;  // MSR words
}

}  // namespace
