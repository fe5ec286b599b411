// Augmented red-black interval tree of inclusive [start, last] ranges, for
// overlap queries. One writer; readers may search concurrently under RCU.
#pragma once

#include <stdint.h>

typedef struct RBNode {
    uintptr_t rb_parent_color;  // parent pointer, colour in bit 0 (1 black)
    struct RBNode *rb_right;
    struct RBNode *rb_left;
} RBNode;

typedef struct RBRoot {
    RBNode *rb_node;
} RBRoot;

typedef struct RBRootLeftCached {
    RBRoot rb_root;
    RBNode *rb_leftmost;  // smallest start
} RBRootLeftCached;

typedef struct IntervalTreeNode {
    RBNode rb;
    uint64_t start;         // inclusive
    uint64_t last;          // inclusive
    uint64_t subtree_last;  // largest last in this subtree
} IntervalTreeNode;

typedef RBRootLeftCached IntervalTreeRoot;

void interval_tree_insert(IntervalTreeNode *node, IntervalTreeRoot *root);
void interval_tree_remove(IntervalTreeNode *node, IntervalTreeRoot *root);
IntervalTreeNode *interval_tree_iter_first(IntervalTreeRoot *root, uint64_t start,
                                           uint64_t last);
IntervalTreeNode *interval_tree_iter_next(IntervalTreeNode *node, uint64_t start,
                                          uint64_t last);
