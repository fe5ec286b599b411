// Interval tree on a red-black tree whose nodes carry the largest `last` of
// their subtree.
//
// Readers may walk the tree while one writer changes it: a node is fully
// set up before it is linked, the link is published after a full barrier,
// and every child and root pointer is written with one whole-word store.
#include "util/interval-tree.h"

#include <assert.h>
#include <stddef.h>

// Keeps intervals ordered by start in a balanced tree and finds those that overlap a query range.
// Insertion and removal first change the links and the subtree maxima, then recolour and rotate to
// restore balance; the rotations keep the maxima correct. Searches use the maxima to pass over
// subtrees that end before the query, and a first search followed by repeated next calls yields
// matches in order of start. The root also caches the leftmost node, which both insertion and
// removal have to maintain.
enum { RB_RED = 0, RB_BLACK = 1 };

static inline RBNode *rb_parent(const RBNode *n)
{
    // The parent pointer shares its word with the colour, so the two low bits are masked off;
    // nodes must therefore be aligned to at least 4 bytes.
    return (RBNode *)(n->rb_parent_color & ~(uintptr_t)3);
}

static inline int rb_color(const RBNode *n)
{
    return (int)(n->rb_parent_color & 1);
}

static inline bool rb_is_red(const RBNode *n)
{
    return n && rb_color(n) == RB_RED;
}

// A missing child counts as black, which lets the balancing code test children without a null
// check.
static inline bool rb_is_black(const RBNode *n)
{
    return !n || rb_color(n) == RB_BLACK;
}

static inline void rb_set_parent(RBNode *n, RBNode *p)
{
    n->rb_parent_color = (uintptr_t)p | (n->rb_parent_color & 1);
}

static inline void rb_set_color(RBNode *n, int color)
{
    n->rb_parent_color = (n->rb_parent_color & ~(uintptr_t)1) | (uintptr_t)color;
}

static inline void rb_set_parent_color(RBNode *n, RBNode *p, int color)
{
    n->rb_parent_color = (uintptr_t)p | (uintptr_t)color;
}

static inline void rb_write(RBNode **slot, RBNode *value)
{
    // The release store pairs with the acquire load in rb_read: a reader that follows the pointer
    // also sees the fields written before it.
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

static inline RBNode *rb_read(RBNode *const *slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

static inline IntervalTreeNode *itn(RBNode *n)
{
    return (IntervalTreeNode *)((char *)n - offsetof(IntervalTreeNode, rb));
}

// Looks only at the node and its direct children, so the children's values must be correct first.
// Updates therefore go from the bottom up.
static uint64_t compute_subtree_last(RBNode *rb)
{
    IntervalTreeNode *node = itn(rb);
    uint64_t max = node->last;
    if (rb->rb_left && itn(rb->rb_left)->subtree_last > max) {
        max = itn(rb->rb_left)->subtree_last;
    }
    if (rb->rb_right && itn(rb->rb_right)->subtree_last > max) {
        max = itn(rb->rb_right)->subtree_last;
    }
    return max;
}

// A null parent means old was the root. The side is found by comparing with old, so the parent
// must still point to old when this is called.
static void change_child(RBNode *old, RBNode *neu, RBNode *parent, RBRoot *root)
{
    if (parent) {
        if (parent->rb_left == old) {
            rb_write(&parent->rb_left, neu);
        } else {
            rb_write(&parent->rb_right, neu);
        }
    } else {
        rb_write(&root->rb_node, neu);
    }
}

// The node that moves up takes over the subtree_last of the node it
// replaces; the node that moves down recomputes its own.
static void rotate_left(RBNode *x, RBRoot *root)
{
    RBNode *y = x->rb_right;
    RBNode *parent = rb_parent(x);

    rb_write(&x->rb_right, y->rb_left);
    if (y->rb_left) {
        rb_set_parent(y->rb_left, x);
    }
    rb_set_parent(y, parent);
    rb_write(&y->rb_left, x);
    rb_set_parent(x, y);
    change_child(x, y, parent, root);

    // The rotated subtree holds the same nodes as before, so y can take x's old maximum. This copy
    // must come before x is recomputed from its new, smaller set of children.
    itn(y)->subtree_last = itn(x)->subtree_last;
    itn(x)->subtree_last = compute_subtree_last(x);
}

static void rotate_right(RBNode *x, RBRoot *root)
{
    RBNode *y = x->rb_left;
    RBNode *parent = rb_parent(x);

    rb_write(&x->rb_left, y->rb_right);
    if (y->rb_right) {
        rb_set_parent(y->rb_right, x);
    }
    rb_set_parent(y, parent);
    rb_write(&y->rb_right, x);
    rb_set_parent(x, y);
    change_child(x, y, parent, root);

    itn(y)->subtree_last = itn(x)->subtree_last;
    itn(x)->subtree_last = compute_subtree_last(x);
}

// Repairs a red node under a red parent. A red uncle allows recolouring, which moves the conflict
// two levels up; a black uncle ends it with one or two rotations. The grandparent exists because a
// red parent cannot be the root.
static void insert_color(RBNode *node, RBRoot *root)
{
    RBNode *parent, *gparent;

    while ((parent = rb_parent(node)) && rb_is_red(parent)) {
        gparent = rb_parent(parent);
        if (parent == gparent->rb_left) {
            RBNode *uncle = gparent->rb_right;
            if (rb_is_red(uncle)) {
                rb_set_color(uncle, RB_BLACK);
                rb_set_color(parent, RB_BLACK);
                rb_set_color(gparent, RB_RED);
                node = gparent;
                continue;
            }
            // An inner child is first rotated to the outside. The two names are then swapped so
            // that the steps below see parent above node again.
            if (parent->rb_right == node) {
                rotate_left(parent, root);
                RBNode *tmp = parent;
                parent = node;
                node = tmp;
            }
            rb_set_color(parent, RB_BLACK);
            rb_set_color(gparent, RB_RED);
            rotate_right(gparent, root);
        } else {
            RBNode *uncle = gparent->rb_left;
            if (rb_is_red(uncle)) {
                rb_set_color(uncle, RB_BLACK);
                rb_set_color(parent, RB_BLACK);
                rb_set_color(gparent, RB_RED);
                node = gparent;
                continue;
            }
            if (parent->rb_left == node) {
                rotate_right(parent, root);
                RBNode *tmp = parent;
                parent = node;
                node = tmp;
            }
            rb_set_color(parent, RB_BLACK);
            rb_set_color(gparent, RB_RED);
            rotate_left(gparent, root);
        }
    }
    // Recolouring may have turned the root red, and a new node in an empty tree starts red.
    rb_set_color(root->rb_node, RB_BLACK);
}

// Restores equal black counts after a black node was taken out above x. Since x may be null, its
// parent is passed separately.
static void erase_color(RBNode *x, RBNode *parent, RBRoot *root)
{
    RBNode *w;

    while (x != root->rb_node && rb_is_black(x)) {
        if (parent->rb_left == x) {
            w = parent->rb_right;
            // A red sibling is rotated above the parent, which leaves x with a black sibling for
            // the cases below.
            if (rb_is_red(w)) {
                rb_set_color(w, RB_BLACK);
                rb_set_color(parent, RB_RED);
                rotate_left(parent, root);
                w = parent->rb_right;
            }
            // Painting the sibling red removes one black from its side as well, so the shortage
            // moves up to the parent. If that parent is red, the loop ends and it is painted
            // black.
            if (rb_is_black(w->rb_left) && rb_is_black(w->rb_right)) {
                rb_set_color(w, RB_RED);
                x = parent;
                parent = rb_parent(x);
            } else {
                // Here only the near child is red. Rotating the sibling turns that into a red far
                // child, as the final rotation needs.
                if (rb_is_black(w->rb_right)) {
                    rb_set_color(w->rb_left, RB_BLACK);
                    rb_set_color(w, RB_RED);
                    rotate_right(w, root);
                    w = parent->rb_right;
                }
                // The sibling takes the parent's place and colour, and the parent adds the missing
                // black on x's side. Setting x to the root ends the repair.
                rb_set_color(w, rb_color(parent));
                rb_set_color(parent, RB_BLACK);
                rb_set_color(w->rb_right, RB_BLACK);
                rotate_left(parent, root);
                x = root->rb_node;
                break;
            }
        } else {
            w = parent->rb_left;
            if (rb_is_red(w)) {
                rb_set_color(w, RB_BLACK);
                rb_set_color(parent, RB_RED);
                rotate_right(parent, root);
                w = parent->rb_left;
            }
            if (rb_is_black(w->rb_left) && rb_is_black(w->rb_right)) {
                rb_set_color(w, RB_RED);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (rb_is_black(w->rb_left)) {
                    rb_set_color(w->rb_right, RB_BLACK);
                    rb_set_color(w, RB_RED);
                    rotate_left(w, root);
                    w = parent->rb_left;
                }
                rb_set_color(w, rb_color(parent));
                rb_set_color(parent, RB_BLACK);
                rb_set_color(w->rb_left, RB_BLACK);
                rotate_right(parent, root);
                x = root->rb_node;
                break;
            }
        }
    }
    // x is null here only when the tree has become empty.
    if (x) {
        rb_set_color(x, RB_BLACK);
    }
}

// Without a right subtree, the successor is the first ancestor reached from a left child. The
// result is null for the last node.
static RBNode *rb_next(RBNode *node)
{
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left) {
            node = node->rb_left;
        }
        return node;
    }
    RBNode *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right) {
        node = parent;
    }
    return parent;
}

// The caller sets start and last beforehand and keeps the node's memory while it is linked. Equal
// starts go to the right, so duplicates are allowed and stay in order of insertion.
void interval_tree_insert(IntervalTreeNode *node, IntervalTreeRoot *root)
{
    RBNode **link = &root->rb_root.rb_node, *rb_parent_node = NULL;
    uint64_t start = node->start, last = node->last;
    bool leftmost = true;

    while (*link) {
        rb_parent_node = *link;
        IntervalTreeNode *parent = itn(rb_parent_node);
        // Each node on the way down becomes an ancestor of the new one, so its maximum is raised
        // here and no second pass is needed.
        if (parent->subtree_last < last) {
            parent->subtree_last = last;
        }
        if (start < parent->start) {
            link = &parent->rb.rb_left;
        } else {
            link = &parent->rb.rb_right;
            // One step to the right means that some node has a start no larger than this one.
            leftmost = false;
        }
    }

    node->subtree_last = last;
    rb_set_parent_color(&node->rb, rb_parent_node, RB_RED);
    node->rb.rb_left = NULL;
    node->rb.rb_right = NULL;
    // Publish the fully initialised node.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    rb_write(link, &node->rb);

    if (leftmost) {
        root->rb_leftmost = &node->rb;
    }
    insert_color(&node->rb, &root->rb_root);
}

void interval_tree_remove(IntervalTreeNode *inode, IntervalTreeRoot *root)
{
    RBNode *node = &inode->rb;
    RBNode *child, *parent, *fix_from;
    int color;

    // Must come before any unlinking, because finding the successor follows the node's own links.
    // Removing the only node leaves null.
    if (root->rb_leftmost == node) {
        root->rb_leftmost = rb_next(node);
    }

    if (!node->rb_left || !node->rb_right) {
        child = node->rb_left ? node->rb_left : node->rb_right;
        parent = rb_parent(node);
        color = rb_color(node);
        if (child) {
            rb_set_parent(child, parent);
        }
        change_child(node, child, parent, &root->rb_root);
        fix_from = parent;
    } else {
        // Replace the node by its in-order successor.
        RBNode *succ = node->rb_right;
        while (succ->rb_left) {
            succ = succ->rb_left;
        }
        child = succ->rb_right;
        parent = rb_parent(succ);
        // The colour that matters is that of the position given up. The successor leaves its own
        // place and takes over the removed node's colour, so its old colour decides whether a
        // repair is needed.
        color = rb_color(succ);
        // When the successor is the direct right child, it keeps its right subtree and itself
        // becomes the parent of child.
        if (parent == node) {
            parent = succ;
        } else {
            if (child) {
                rb_set_parent(child, parent);
            }
            rb_write(&parent->rb_left, child);
            rb_write(&succ->rb_right, node->rb_right);
            rb_set_parent(node->rb_right, succ);
        }
        rb_write(&succ->rb_left, node->rb_left);
        rb_set_parent(node->rb_left, succ);
        succ->rb_parent_color = node->rb_parent_color;
        itn(succ)->subtree_last = inode->subtree_last;
        change_child(node, succ, rb_parent(node), &root->rb_root);
        fix_from = parent;
    }

    // Recompute the augmented values on the whole path to the root: the
    // successor took over a value that may have come from the removed node,
    // and a stale (too large) value would send searches into empty subtrees.
    for (RBNode *n = fix_from; n; n = rb_parent(n)) {
        itn(n)->subtree_last = compute_subtree_last(n);
    }

    // The maxima are already correct at this point, which the rotations rely on when they copy
    // them. Losing a red node changes no black count.
    if (color == RB_BLACK) {
        erase_color(child, parent, &root->rb_root);
    }
}

// Searches the subtree for the overlapping node with the smallest start.
// Loop invariant: start <= node->subtree_last.
static IntervalTreeNode *interval_tree_subtree_search(IntervalTreeNode *node, uint64_t start,
                                                      uint64_t last)
{
    // Going left is final: if a node there ends late enough but starts after last, each node to
    // its right starts no earlier, so nothing else can match either.
    for (;;) {
        RBNode *l = rb_read(&node->rb.rb_left);
        if (l) {
            IntervalTreeNode *left = itn(l);
            if (start <= left->subtree_last) {
                // Some nodes in the left subtree satisfy the lower bound;
                // the leftmost such node is the answer if it overlaps.
                node = left;
                continue;
            }
        }
        // If this node starts after last, so does its whole right subtree, and the search ends.
        if (node->start <= last) {  // cond1
            if (start <= node->last) {  // cond2
                return node;
            }
            RBNode *r = rb_read(&node->rb.rb_right);
            if (r) {
                node = itn(r);
                if (start <= node->subtree_last) {
                    continue;
                }
            }
        }
        return NULL;  // no match
    }
}

IntervalTreeNode *interval_tree_iter_first(IntervalTreeRoot *root, uint64_t start,
                                           uint64_t last)
{
    RBNode *rb = rb_read(&root->rb_root.rb_node);
    if (!rb) {
        return NULL;
    }
    IntervalTreeNode *node = itn(rb);
    if (node->subtree_last < start) {
        return NULL;
    }
    // The cached node has the smallest start, so a query that ends before it can be rejected
    // without a descent.
    IntervalTreeNode *leftmost = itn(root->rb_leftmost);
    if (leftmost->start > last) {
        return NULL;
    }
    return interval_tree_subtree_search(node, start, last);
}

// Pass the same range as in the earlier call. With a root [20,25], children [10,12] and [30,40]
// and the query [11,22], the first search gives [10,12]. This call climbs to [20,25], and the next
// one tries [30,40], which starts too late, and returns null.
IntervalTreeNode *interval_tree_iter_next(IntervalTreeNode *node, uint64_t start,
                                          uint64_t last)
{
    RBNode *rb = rb_read(&node->rb.rb_right), *prev;

    for (;;) {
        // Loop invariants: node is an earlier match or an ancestor of one.
        if (rb) {
            IntervalTreeNode *right = itn(rb);
            if (start <= right->subtree_last) {
                return interval_tree_subtree_search(right, start, last);
            }
        }

        // Move up the tree until we come from a node's left child.
        do {
            rb = rb_parent(&node->rb);
            if (!rb) {
                return NULL;
            }
            prev = &node->rb;
            node = itn(rb);
            // rb has two uses: it shows whether the climb came from the right child, and if this
            // node does not match, it is the subtree to try next.
            rb = rb_read(&node->rb.rb_right);
        } while (prev == rb);

        // Check whether the node intersects [start, last].
        if (last < node->start) {
            return NULL;
        } else if (start <= node->last) {
            return node;
        }
    }
}
