// Random bytes for the guest: the host's cryptographic source, or, with a
// seed given at start-up, a deterministic per-thread generator so that runs
// repeat exactly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

int yavo_guest_random_seed_main(const char *optarg, Error **errp);
uint64_t yavo_guest_random_seed_thread_part1(void);
void yavo_guest_random_seed_thread_part2(uint64_t seed);
int yavo_guest_getrandom(void *buf, size_t len, Error **errp);
void yavo_guest_getrandom_nofail(void *buf, size_t len);
