// The floating-point status record and its mode and flag values: what a
// CPU state embeds without pulling in the operations.
#pragma once

#include <cstdint>

// Holds the settings that steer the floating-point operations and the flags they report back. The
// mode enumerations supply values for the narrow bit fields of FloatStatus, so a new value must
// still fit the width of its field. An owner fills in the record and passes it to each operation,
// which reads the modes and ORs exceptions into it. The class values and their masks describe
// unpacked numbers instead.
typedef uint8_t FloatRoundMode;
enum : uint8_t {
    float_rm_nearest_even = 0,
    float_rm_down = 1,
    float_rm_up = 2,
    float_rm_to_zero = 3,
    // roundAndPackFloatx80 accepts modes up to this value with a single comparison, so the modes
    // it cannot handle must stay numbered above it.
    float_rm_ties_away = 4,
    float_rm_to_odd = 5,
    float_rm_to_odd_inf = 6,
    float_rm_nearest_even_max = 7,
};

// The operations OR these bits in and leave earlier ones standing, so clearing them is up to the
// owner.
enum : uint16_t {
    float_exc_invalid = 0x0001,
    float_exc_divbyzero = 0x0002,
    float_exc_overflow = 0x0004,
    float_exc_underflow = 0x0008,
    float_exc_inexact = 0x0010,
    float_exc_input_flushed = 0x0020,
    float_exc_output_flushed = 0x0040,
    float_exc_invalid_isi = 0x0080,
    float_exc_invalid_imz = 0x0100,
    float_exc_invalid_idi = 0x0200,
    float_exc_invalid_zdz = 0x0400,
    float_exc_invalid_sqrt = 0x0800,
    float_exc_invalid_cvti = 0x1000,
    float_exc_invalid_snan = 0x2000,
    float_exc_input_denormal = 0x4000,
};

// The values index floatx80_params, and zero is full precision. The two-bit status field can also
// hold 3, which the 80-bit unpack and pack functions reject by assertion.
enum FloatX80RoundPrec : uint8_t {
    floatx80_prec_64 = 0,
    floatx80_prec_53 = 1,
    floatx80_prec_24 = 2,
};

enum : uint8_t {
    float_snan_bit_is_zero = 0,
    float_snan_bit_is_one = 1,
    float_snan_none = 2,
};

enum : uint8_t {
    float_2nan_prop_none = 0,
    float_2nan_prop_snan_ab = 1,
    float_2nan_prop_snan_ba = 2,
    float_2nan_prop_ab = 3,
    float_2nan_prop_ba = 4,
    float_2nan_prop_x87 = 5,
};

// Three-operand rule: bits 0-1, 2-3, 4-5 name operands (0 a, 1 b, 2 c) in
// order of preference; bit 6 gives signalling NaNs precedence.
#define FLOAT_3NAN_PROP(a, b, c, snan) ((a) | ((b) << 2) | ((c) << 4) | ((snan) ? 0x40 : 0))
enum : uint8_t {
    float_3nan_prop_none = 0,
    // 0 | 1 << 2 | 2 << 4 gives 0x24, and the signalling-first variant adds 0x40 for 0x64. No real
    // order encodes to zero, so float_3nan_prop_none stays distinct.
    float_3nan_prop_abc = FLOAT_3NAN_PROP(0, 1, 2, 0),
    float_3nan_prop_acb = FLOAT_3NAN_PROP(0, 2, 1, 0),
    float_3nan_prop_bac = FLOAT_3NAN_PROP(1, 0, 2, 0),
    float_3nan_prop_bca = FLOAT_3NAN_PROP(1, 2, 0, 0),
    float_3nan_prop_cab = FLOAT_3NAN_PROP(2, 0, 1, 0),
    float_3nan_prop_cba = FLOAT_3NAN_PROP(2, 1, 0, 0),
    float_3nan_prop_s_abc = FLOAT_3NAN_PROP(0, 1, 2, 1),
    float_3nan_prop_s_acb = FLOAT_3NAN_PROP(0, 2, 1, 1),
    float_3nan_prop_s_bac = FLOAT_3NAN_PROP(1, 0, 2, 1),
    float_3nan_prop_s_bca = FLOAT_3NAN_PROP(1, 2, 0, 1),
    float_3nan_prop_s_cab = FLOAT_3NAN_PROP(2, 0, 1, 1),
    float_3nan_prop_s_cba = FLOAT_3NAN_PROP(2, 1, 0, 1),
};

enum : uint8_t {
    float_infzeronan_none = 0,
    float_infzeronan_addend = 1,
    float_infzeronan_dnan = 2,
    float_infzeronan_dnan_if_qnan = 3,
};

// x80_behaviour flags.
enum : uint8_t {
    floatx80_inf_int_bit_clear = 1,
    floatx80_pseudo_inf_ok = 2,
    floatx80_pseudo_nan_ok = 4,
    floatx80_unnormal_ok = 8,
    floatx80_denormal_exp_minus_bias = 16,
};

// Fused multiply-add flags.
enum {
    float_fma_neg_addend = 1,
    float_fma_neg_product = 2,
    float_fma_neg_result = 4,
    float_fma_keep_addend = 8,
};

// Minimum/maximum flags.
enum {
    float_minmax_min = 1,
    float_minmax_number = 2,
    float_minmax_magnitude = 4,
    float_minmax_number_snan = 8,
};

// Unordered is positive, so a test such as greater than zero also accepts it; NaN operands need
// their own check.
typedef enum {
    float_relation_less = -1,
    float_relation_equal = 0,
    float_relation_greater = 1,
    float_relation_unordered = 2,
} FloatRelation;

// Unclassified is the state between splitting raw bits and canonicalization.
typedef enum : uint8_t {
    float_class_unclassified = 0,
    float_class_zero = 1,
    float_class_normal = 2,
    float_class_denormal = 3,
    float_class_inf = 4,
    float_class_qnan = 5,
    float_class_snan = 6,
} FloatClass;

// One bit for each class lets a single AND test several: anynorm is 4 | 8 = 12 and anynan is 32 |
// 64 = 96.
enum {
    float_cmask_zero = 1 << float_class_zero,
    float_cmask_normal = 1 << float_class_normal,
    float_cmask_denormal = 1 << float_class_denormal,
    float_cmask_inf = 1 << float_class_inf,
    float_cmask_qnan = 1 << float_class_qnan,
    float_cmask_snan = 1 << float_class_snan,
    float_cmask_anynorm = float_cmask_normal | float_cmask_denormal,
    float_cmask_anynan = float_cmask_qnan | float_cmask_snan,
};

// The floating-point environment of one guest unit. The owner writes the
// fields directly; a zero-initialised record is not usable until nan2_rule
// and dnan_pattern (and, for fused multiply-add, nan3_rule and
// infzeronan_rule) are set.
struct FloatStatus {
    uint16_t exception_flags;
    uint32_t rounding_mode : 3;
    uint32_t x80_precision : 2;
    uint32_t flush_outputs_to_zero : 1;
    uint32_t flush_inputs_to_zero : 1;
    uint32_t default_nan_mode : 1;
    uint32_t overflow_rebias : 1;
    uint32_t underflow_rebias : 1;
    uint32_t tiny_before_rounding : 1;
    uint32_t ftz_before_rounding : 1;
    uint32_t snan_rule : 2;
    uint32_t e4m3_nan_signals : 1;
    uint32_t nan2_rule : 3;
    uint32_t nan3_rule : 7;
    uint32_t infzeronan_rule : 2;
    uint32_t infzeronan_no_invalid : 1;
    // Five bits, one for each floatx80 flag above.
    uint32_t x80_behaviour : 5;
    // Bit 7 is the sign, bits 6 to 0 lead the fraction, and bit 0 repeats into the rest. 0xC0
    // yields float32 0xFFC00000.
    uint8_t dnan_pattern;
};
