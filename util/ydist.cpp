// Distributions and text histograms.
#include "util/ydist.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#define NGLYPHS 8

// Lowest to highest: U+2581 .. U+2588.
static const char *const glyphs[NGLYPHS] = {
    "\xe2\x96\x81", "\xe2\x96\x82", "\xe2\x96\x83", "\xe2\x96\x84",
    "\xe2\x96\x85", "\xe2\x96\x86", "\xe2\x96\x87", "\xe2\x96\x88",
};

void ydist_init(YDist *dist)
{
    dist->size = 1;
    dist->entries = g_new(YDistEntry, dist->size);
    dist->n = 0;
}

void ydist_destroy(YDist *dist)
{
    g_free(dist->entries);
}

static int ydist_cmp(const void *ap, const void *bp)
{
    const YDistEntry *a = (const YDistEntry *)ap;
    const YDistEntry *b = (const YDistEntry *)bp;

    if (a->x < b->x) {
        return -1;
    } else if (a->x > b->x) {
        return 1;
    }
    return 0;
}

void ydist_add(YDist *dist, double x, long count)
{
    YDistEntry *entry = NULL;

    if (dist->n) {
        YDistEntry e;
        e.x = x;
        entry = (YDistEntry *)bsearch(&e, dist->entries, dist->n, sizeof(e), ydist_cmp);
    }

    if (entry) {
        entry->count += (uint32_t)count;
        return;
    }

    if (dist->n == dist->size) {
        dist->size *= 2;
        dist->entries = g_renew(YDistEntry, dist->entries, dist->size);
    }
    dist->n++;
    entry = &dist->entries[dist->n - 1];
    entry->x = x;
    entry->count = (uint32_t)count;
    qsort(dist->entries, dist->n, sizeof(*entry), ydist_cmp);
}

void ydist_inc(YDist *dist, double x)
{
    ydist_add(dist, x, 1);
}

// Histogram of n bins of a distribution whose entries have their x
// evenly spaced (the bins).
static void ydist_pr_internal(GString *s, const YDist *dist, size_t n)
{
    uint32_t min, max;

    // If we only have one entry, its count is the max.
    if (n == 1) {
        YDistEntry *e = &dist->entries[0];
        g_string_append(s, e->count ? glyphs[NGLYPHS - 1] : " ");
        return;
    }

    // Get min and max counts.
    min = dist->entries[0].count;
    max = min;
    for (size_t i = 0; i < n; i++) {
        YDistEntry *e = &dist->entries[i];
        if (e->count < min) {
            min = e->count;
        }
        if (e->count > max) {
            max = e->count;
        }
    }

    for (size_t i = 0; i < n; i++) {
        YDistEntry *e = &dist->entries[i];
        if (e->count == 0) {
            g_string_append_c(s, ' ');
            continue;
        }
        // All bins with the same non-zero count: the scale is undefined,
        // draw them as full blocks.
        int index = max == min ? NGLYPHS - 1
                               : (int)((double)(e->count - min) / (double)(max - min) *
                                       (NGLYPHS - 1));
        g_string_append(s, glyphs[index]);
    }
}

void ydist_bin__internal(YDist *to, const YDist *from, size_t n)
{
    double xmin, xmax;
    double step;
    size_t i, j;

    ydist_init(to);

    if (from->n == 0) {
        return;
    }
    if (n == 0 || from->n == 1) {
        n = from->n;
    }

    // Set equally-sized bins between the min and max values.
    xmin = ydist_xmin(from);
    xmax = ydist_xmax(from);
    step = (xmax - xmin) / n;

    if (n == from->n) {
        // If the bins are already in place, just copy the distribution.
        for (i = 0; i < from->n; i++) {
            if (from->entries[i].x != xmin + i * step) {
                goto rebin;
            }
        }
        to->size = from->size;
        g_free(to->entries);
        to->entries = g_new(YDistEntry, to->size);
        memcpy(to->entries, from->entries, sizeof(*to->entries) * to->size);
        to->n = from->n;
        return;
    }

rebin:
    j = 0;
    for (i = 0; i < n; i++) {
        double x;
        double left, right;

        left = xmin + i * step;
        right = xmin + (i + 1) * step;

        // Add x, even if it might not get any counts later. This way the
        // bins are all present.
        x = left;
        ydist_add(to, x, 0);

        // To avoid double-counting, the last bin takes its right edge too;
        // the others are half-open [left, right).
        while (j < from->n && (from->entries[j].x < right || i == n - 1)) {
            YDistEntry *o = &from->entries[j];
            ydist_add(to, x, (long)o->count);
            j++;
        }
    }
}

char *ydist_pr_plain(const YDist *dist, size_t n)
{
    YDist binned;

    if (dist->n == 0) {
        return g_strdup("(empty)");
    }
    ydist_bin__internal(&binned, dist, n);
    GString *s = g_string_new(NULL);
    ydist_pr_internal(s, &binned, binned.n);
    ydist_destroy(&binned);
    return g_string_free(s, FALSE);
}

static char *ydist_pr_label(const YDist *dist, size_t n_bins, uint32_t opt, bool is_left)
{
    const char *percent;
    const char *lparen;
    const char *rparen;
    GString *s;
    double x1, x2, step;
    double x;
    double n;
    int dec;

    s = g_string_new(NULL);
    if (!(opt & YDIST_PR_LABELS)) {
        return g_string_free(s, FALSE);
    }

    dec = opt & YDIST_PR_NODECIMAL ? 0 : 1;
    percent = opt & YDIST_PR_PERCENT ? "%" : "";

    n = n_bins ? (double)n_bins : (double)dist->n;
    x = is_left ? ydist_xmin(dist) : ydist_xmax(dist);
    step = (ydist_xmax(dist) - ydist_xmin(dist)) / n;

    if (opt & YDIST_PR_100X) {
        x *= 100.0;
        step *= 100.0;
    }
    if (opt & YDIST_PR_NOBINRANGE) {
        lparen = rparen = "";
        x1 = x;
        x2 = x;  // unused
    } else {
        lparen = "[";
        rparen = is_left ? ")" : "]";
        x1 = is_left ? x : x - step;
        x2 = is_left ? x + step : x;
    }
    g_string_append_printf(s, "%s%.*f", lparen, dec, x1);
    if (!(opt & YDIST_PR_NOBINRANGE)) {
        g_string_append_printf(s, ",%.*f%s", dec, x2, rparen);
    }
    g_string_append(s, percent);
    return g_string_free(s, FALSE);
}

char *ydist_pr(const YDist *dist, size_t n_bins, uint32_t opt)
{
    const char *border = opt & YDIST_PR_BORDER ? "|" : "";
    char *llabel, *rlabel;
    char *hgram;
    char *s;

    if (dist->n == 0) {
        return g_strdup("(empty)");
    }

    llabel = ydist_pr_label(dist, n_bins, opt, true);
    rlabel = ydist_pr_label(dist, n_bins, opt, false);
    hgram = ydist_pr_plain(dist, n_bins);
    s = g_strdup_printf("%s%s%s%s%s", llabel, border, hgram, border, rlabel);
    g_free(llabel);
    g_free(rlabel);
    g_free(hgram);
    return s;
}

double ydist_xmin(const YDist *dist)
{
    if (dist->n == 0) {
        return NAN;
    }
    return dist->entries[0].x;
}

double ydist_xmax(const YDist *dist)
{
    if (dist->n == 0) {
        return NAN;
    }
    return dist->entries[dist->n - 1].x;
}

size_t ydist_unique_entries(const YDist *dist)
{
    return dist->n;
}

uint32_t ydist_sample_count(const YDist *dist)
{
    uint32_t count = 0;
    for (size_t i = 0; i < dist->n; i++) {
        count += dist->entries[i].count;
    }
    return count;
}

static double ydist_pairwise_avg(const YDist *dist, size_t index, size_t n,
                                 uint32_t count)
{
    // Amortize the recursion by using a base case > 2.
    if (n <= 8) {
        double ret = 0;
        for (size_t i = 0; i < n; i++) {
            YDistEntry *e = &dist->entries[index + i];
            ret += e->x * e->count / count;
        }
        return ret;
    }
    size_t n2 = n / 2;
    return ydist_pairwise_avg(dist, index, n2, count) +
           ydist_pairwise_avg(dist, index + n2, n - n2, count);
}

double ydist_avg(const YDist *dist)
{
    uint32_t count = ydist_sample_count(dist);
    if (!count) {
        return NAN;
    }
    return ydist_pairwise_avg(dist, 0, dist->n, count);
}
