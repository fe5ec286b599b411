// Distributions of (value, count) samples, rendered as one-line text
// histograms of Unicode block characters.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct YDistEntry {
    double x;
    uint32_t count;
} YDistEntry;

typedef struct YDist {
    YDistEntry *entries;
    size_t n;
    size_t size;
} YDist;

#define YDIST_PR_BORDER (1 << 0)
#define YDIST_PR_LABELS (1 << 1)
#define YDIST_PR_NODECIMAL (1 << 2)   // labels without decimals
#define YDIST_PR_PERCENT (1 << 3)     // "%" after each label
#define YDIST_PR_100X (1 << 4)        // label values times 100
#define YDIST_PR_NOBINRANGE (1 << 5)  // a label is one value, not a range

void ydist_init(YDist *dist);
void ydist_destroy(YDist *dist);
void ydist_add(YDist *dist, double x, long count);
void ydist_inc(YDist *dist, double x);
double ydist_xmin(const YDist *dist);
double ydist_xmax(const YDist *dist);
double ydist_avg(const YDist *dist);
uint32_t ydist_sample_count(const YDist *dist);
size_t ydist_unique_entries(const YDist *dist);
char *ydist_pr_plain(const YDist *dist, size_t n_groups);
char *ydist_pr(const YDist *dist, size_t n_groups, uint32_t opt);

// Exposed for tests.
void ydist_bin__internal(YDist *to, const YDist *from, size_t n);
