// Sorted lists of inclusive ranges.
#include "util/range.h"

#include <glib.h>

int range_compare(Range *a, Range *b)
{
    assert(!range_is_empty(a) && !range_is_empty(b));

    // Careful, avoid wraparound
    if (b->lob && b->lob - 1 > a->upb) {
        return -1;
    }
    if (a->lob && a->lob - 1 > b->upb) {
        return 1;
    }
    return 0;
}

// Inserts [data] keeping the list sorted; touching or overlapping ranges are
// merged into one.
GList *range_list_insert(GList *list, Range *data)
{
    GList *l;

    assert(!range_is_empty(data));

    // Skip all list elements strictly less than data
    for (l = list; l && range_compare((Range *)l->data, data) < 0; l = l->next) {
    }

    if (!l || range_compare((Range *)l->data, data) > 0) {
        // Rest of the list (if any) is strictly greater than @data
        return g_list_insert_before(list, l, data);
    }

    // Current list element overlaps or touches @data, merge the two
    Range *cur = (Range *)l->data;
    range_set_bounds(cur, MIN(cur->lob, data->lob), MAX(cur->upb, data->upb));
    g_free(data);

    // Merge any subsequent list elements that now also overlap
    while (l->next && range_compare(cur, (Range *)l->next->data) == 0) {
        GList *old = l->next;
        Range *r = (Range *)old->data;
        range_set_bounds(cur, MIN(cur->lob, r->lob), MAX(cur->upb, r->upb));
        g_free(r);
        list = g_list_delete_link(list, old);
    }

    return list;
}

static inline GList *append_new_range(GList *list, uint64_t lob, uint64_t upb)
{
    Range *new_range = g_new0(Range, 1);
    new_range->lob = lob;
    new_range->upb = upb;
    return g_list_append(list, new_range);
}

void range_inverse_array(GList *in, GList **rev, uint64_t low, uint64_t high)
{
    Range *r, *rn;
    GList *l = in, *out = *rev;

    for (l = in; l && range_upb((Range *)l->data) < low; l = l->next) {
    }

    if (!l) {
        out = append_new_range(out, low, high);
        goto exit;
    }
    r = (Range *)l->data;

    // Beginning of the range
    if (range_lob(r) > low) {
        out = append_new_range(out, low, MIN(range_lob(r) - 1, high));
    }

    // Gaps between ranges
    for (; l->next; l = l->next) {
        r = (Range *)l->data;
        rn = (Range *)l->next->data;
        if (range_lob(r) >= high) {
            goto exit;
        }
        if (range_compare(r, rn)) {
            out = append_new_range(out, range_upb(r) + 1, MIN(range_lob(rn) - 1, high));
        }
    }

    // End of the range
    r = (Range *)l->data;
    if (range_upb(r) < high) {
        out = append_new_range(out, range_upb(r) + 1, high);
    }
exit:
    *rev = out;
}
