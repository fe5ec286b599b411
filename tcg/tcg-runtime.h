// Integer run-time helpers: the out-of-line forms of integer operations that
// the emitters call when the host has no op for them, with the descriptors
// through which generated code calls them.
#pragma once

#include <stdint.h>

struct TCGHelperDescriptor;

int32_t helper_div_i32(int32_t a, int32_t b);
int32_t helper_rem_i32(int32_t a, int32_t b);
uint32_t helper_divu_i32(uint32_t a, uint32_t b);
uint32_t helper_remu_i32(uint32_t a, uint32_t b);
int64_t helper_div_i64(int64_t a, int64_t b);
int64_t helper_rem_i64(int64_t a, int64_t b);
uint64_t helper_divu_i64(uint64_t a, uint64_t b);
uint64_t helper_remu_i64(uint64_t a, uint64_t b);
uint64_t helper_muluh_i64(uint64_t a, uint64_t b);
int64_t helper_mulsh_i64(int64_t a, int64_t b);
uint32_t helper_clz_i32(uint32_t a, uint32_t z);
uint32_t helper_ctz_i32(uint32_t a, uint32_t z);
uint64_t helper_clz_i64(uint64_t a, uint64_t z);
uint64_t helper_ctz_i64(uint64_t a, uint64_t z);
uint32_t helper_clrsb_i32(uint32_t a);
uint64_t helper_clrsb_i64(uint64_t a);
uint32_t helper_ctpop_i32(uint32_t a);
uint64_t helper_ctpop_i64(uint64_t a);

extern TCGHelperDescriptor helper_info_div_i32, helper_info_rem_i32, helper_info_divu_i32,
    helper_info_remu_i32, helper_info_div_i64, helper_info_rem_i64, helper_info_divu_i64,
    helper_info_remu_i64, helper_info_muluh_i64, helper_info_mulsh_i64, helper_info_clz_i32,
    helper_info_ctz_i32, helper_info_clz_i64, helper_info_ctz_i64, helper_info_clrsb_i32,
    helper_info_clrsb_i64, helper_info_ctpop_i32, helper_info_ctpop_i64;

// Leaves the translated code of a block running beside other vCPUs to run
// the current instruction again alone (the atomic emitters call it where an
// operation cannot be atomic); defined by the runtime that runs blocks.
[[noreturn]] void helper_exit_atomic(void *env);
extern TCGHelperDescriptor helper_info_exit_atomic;
