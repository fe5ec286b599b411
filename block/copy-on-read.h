// The "copy-on-read" filter: every read through it copies what it finds
// in the backing chain of its child into the child ("bottom": only what
// lies above that node). The stream job puts one above the image it
// fills and takes it out with bdrv_cor_filter_drop.
#pragma once

typedef struct BlockDriverState BlockDriverState;

void bdrv_cor_filter_drop(BlockDriverState *cor_filter_bs);
