// Exported C entry points of the fixed-point primitives (same names, types and rules as
// the inline versions in core/fixed_basic.h, which the library itself calls).
//
// KENVAR_FIXED_BASIC_OPS(X) lists every primitive as X(result, name, (parameters), (arguments));
// the declarations below and the definitions in core/fixed_basic.cpp are expanded from it.
#pragma once

#include "core/fixed/overflow.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

// clang-format off
#define KENVAR_FIXED_BASIC_OPS(X) \
  X(i32, s32_complex_s16_s16, (i16 re, i16 im), (re, im)) \
  X(i64, s64_complex_s32_s32, (i32 re, i32 im), (re, im)) \
  X(i16, s16_real_s32, (i32 x), (x)) \
  X(i16, s16_extract_s32_l, (i32 x), (x)) \
  X(u16, u16_extract_s32_l, (i32 x), (x)) \
  X(i16, s16_imag_s32, (i32 x), (x)) \
  X(i16, s16_extract_s32_h, (i32 x), (x)) \
  X(i32, s32_real_s64, (i64 x), (x)) \
  X(i32, s32_extract_s64_l, (i64 x), (x)) \
  X(u32, u32_extract_s64_l, (i64 x), (x)) \
  X(i32, s32_imag_s64, (i64 x), (x)) \
  X(i16, s16_extract_s64_l, (i64 x), (x)) \
  X(i16, s16_extract_s64_h, (i64 x), (x)) \
  X(i16, s16_extract_s64_h_rnd, (i64 x), (x)) \
  X(i16, s16_extract_s64_h_sat, (i64 x), (x)) \
  X(i32, s32_deposit_s16_l, (i16 x), (x)) \
  X(i32, s32_deposit_s16_h, (i16 x), (x)) \
  X(i16, s16_add_s16_s16, (i16 a, i16 b), (a, b)) \
  X(i16, s16_sub_s16_s16, (i16 a, i16 b), (a, b)) \
  X(i16, s16_add_s16_s16_sat, (i16 a, i16 b), (a, b)) \
  X(i16, s16_sub_s16_s16_sat, (i16 a, i16 b), (a, b)) \
  X(i32, s32_add_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i32, s32_sub_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i32, s32_add_s32_s32_sat, (i32 a, i32 b), (a, b)) \
  X(i32, s32_sub_s32_s32_sat, (i32 a, i32 b), (a, b)) \
  X(i64, s64_add_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i64, s64_add_s32_u32, (i32 a, u32 b), (a, b)) \
  X(i64, s64_add_s64_s64, (i64 a, i64 b), (a, b)) \
  X(i64, s64_add_s64_s32, (i64 a, i32 b), (a, b)) \
  X(i64, s64_sub_s64_s64, (i64 a, i64 b), (a, b)) \
  X(i64, s64_complex_add_s64_s64, (i64 a, i64 b), (a, b)) \
  X(i64, s64_complex_sub_s64_s64, (i64 a, i64 b), (a, b)) \
  X(i16, s16_neg_s16_sat, (i16 x), (x)) \
  X(i32, s32_neg_s32_sat, (i32 x), (x)) \
  X(u16, u16_abs_s16_sat, (i16 x), (x)) \
  X(u32, u32_abs_s32_sat, (i32 x), (x)) \
  X(i32, s32_complex_conjugate_sat_s32, (i32 x), (x)) \
  X(i64, s64_complex_conjugate_sat_s64, (i64 x), (x)) \
  X(i64, s64_complex_average_s64_s64, (i64 a, i64 b), (a, b)) \
  X(i64, s64_complex_neg_average_s64_s64_sat, (i64 a, i64 b), (a, b)) \
  X(i16, s16_min_s16_s16, (i16 a, i16 b), (a, b)) \
  X(i16, s16_max_s16_s16, (i16 a, i16 b), (a, b)) \
  X(i32, s32_min_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i32, s32_max_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i16, s16_and_s16_s16, (i16 a, i16 b), (a, b)) \
  X(i32, s32_and_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i16, s16_complement_s16, (i16 x), (x)) \
  X(i32, changed, (i32 a, i32 b), (a, b)) \
  X(u32, change_if_valid, (u32 old_value, u32 new_value), (old_value, new_value)) \
  X(i32, s32_modwrap_s32_u32, (i32 x, u32 m), (x, m)) \
  X(i16, s16_saturate_s32, (i32 x), (x)) \
  X(i32, s32_saturate_s64, (i64 x), (x)) \
  X(i16, s16_round_s32_sat, (i32 x), (x)) \
  X(i32, s32_mult_s16_s16, (i16 a, i16 b), (a, b)) \
  X(i32, s32_mult_s16_u16, (i16 a, u16 b), (a, b)) \
  X(u32, u32_mult_u16_u16, (u16 a, u16 b), (a, b)) \
  X(i64, s64_mult_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i64, s64_mult_s32_u32, (i32 a, u32 b), (a, b)) \
  X(u64, u64_mult_u32_u32, (u32 a, u32 b), (a, b)) \
  X(i64, s64_mult_s32_s16, (i32 x, i16 y), (x, y)) \
  X(i64, s64_mult_u32_s16, (u32 x, i16 y), (x, y)) \
  X(i64, s64_mult_s32_u16, (i32 x, u16 y), (x, y)) \
  X(i32, s32_mult_s16_s16_shift_sat, (i16 a, i16 b), (a, b)) \
  X(i16, s16_mult_s16_s16_shift_sat, (i16 a, i16 b), (a, b)) \
  X(i32, s32_mult_s32_s16_rnd_sat, (i32 x, i16 y), (x, y)) \
  X(i32, s32_mult_s32_s32_rnd_sat, (i32 x, i32 y), (x, y)) \
  X(i32, s32_mls_s32_s16_sat, (i32 x, i16 y), (x, y)) \
  X(i64, s64_mult_s16_s16_shift, (i16 a, i16 b, i16 n), (a, b, n)) \
  X(i64, s64_mult_s16_u16_shift, (i16 a, u16 b, i16 n), (a, b, n)) \
  X(u64, s64_mult_u16_u16_shift, (u16 a, u16 b, i16 n), (a, b, n)) \
  X(i64, s64_mult_s32_s16_shift, (i32 x, i16 y, i16 n), (x, y, n)) \
  X(i64, s64_mult_s32_u16_shift, (i32 x, u16 y, i16 n), (x, y, n)) \
  X(i64, s64_mult_u32_s16_shift, (u32 x, i16 y, i16 n), (x, y, n)) \
  X(i64, s64_mult_s32_s32_shift, (i32 x, i32 y, i16 n), (x, y, n)) \
  X(i64, s64_mult_s32_u32_shift, (i32 x, u32 y, i16 n), (x, y, n)) \
  X(i64, s64_mult_lp_s32_s32_shift, (i32 x, i32 y, i16 n), (x, y, n)) \
  X(i64, s64_mult_lp_s32_u32_shift, (i32 x, u32 y, i16 n), (x, y, n)) \
  X(i64, v64_vmpyh_v32_v32_sat, (i32 a, i32 b), (a, b)) \
  X(i32, s32_mac_s32_s16_s16_sat, (i32 acc, i16 a, i16 b), (acc, a, b)) \
  X(i32, s32_msu_s32_s16_s16_sat, (i32 acc, i16 a, i16 b), (acc, a, b)) \
  X(i16, s16_mac_s32_s16_s16_sat_rnd, (i32 acc, i16 a, i16 b), (acc, a, b)) \
  X(i16, s16_msu_s32_s16_s16_sat_rnd, (i32 acc, i16 a, i16 b), (acc, a, b)) \
  X(i32, s32_mac_s32_s32_s1_sat, (i32 acc, i32 a, i32 b), (acc, a, b)) \
  X(i32, s32_mac_s32_s32_s1_rnd_sat, (i32 acc, i32 a, i32 b), (acc, a, b)) \
  X(i64, s64_mac_s32_s32, (i64 acc, i32 a, i32 b), (acc, a, b)) \
  X(i64, s64_mac_s64_s16_s16_s1, (i64 acc, i16 a, i16 b), (acc, a, b)) \
  X(i64, s64_mac_s64_s16_s16_shift, (i64 acc, i16 a, i16 b, i16 n), (acc, a, b, n)) \
  X(i64, s64_mac_s64_s16_s16_shift_sat, (i64 acc, i16 a, i16 b, i16 n), (acc, a, b, n)) \
  X(i32, s32_accu_asr_s32_imm5, (i32 acc, i32 x, u32 n), (acc, x, n)) \
  X(i32, s32_accu_asl_s32_imm5, (i32 acc, i32 x, u32 n), (acc, x, n)) \
  X(i64, s64_vrmpyhacc_v64_v64, (i64 acc, i64 a, i64 b), (acc, a, b)) \
  X(i64, s64_vrmpywehacc_v64_v64, (i64 acc, i64 a, i64 b), (acc, a, b)) \
  X(i64, s64_vrmpywohacc_v64_v64, (i64 acc, i64 a, i64 b), (acc, a, b)) \
  X(i32, s32_complex_mult_rnd_sat_s32_s32, (i32 a, i32 b), (a, b)) \
  X(i64, s64_complex_mult_rnd_sat_s64_s32, (i64 a, i32 b), (a, b)) \
  X(i16, s16_shl_s16, (i16 x, i16 n), (x, n)) \
  X(i16, s16_shr_s16, (i16 x, i16 n), (x, n)) \
  X(i16, s16_shl_s16_sat, (i16 x, i16 n), (x, n)) \
  X(i16, s16_shr_s16_sat, (i16 x, i16 n), (x, n)) \
  X(i16, s16_shl_s16_sat_rnd, (i16 x, i16 n), (x, n)) \
  X(i32, s32_shl_s32, (i32 x, i16 n), (x, n)) \
  X(i32, s32_shr_s32, (i32 x, i16 n), (x, n)) \
  X(i32, s32_shl_s32_sat, (i32 x, i16 n), (x, n)) \
  X(i32, s32_shr_s32_sat, (i32 x, i16 n), (x, n)) \
  X(i32, s32_shl_s32_rnd_sat, (i32 x, i16 n), (x, n)) \
  X(i32, L_shift_r, (i32 x, i16 n), (x, n)) \
  X(i64, s64_shl_s64, (i64 x, i16 n), (x, n)) \
  X(i64, v64_vasrh_v64, (i64 x, i16 n), (x, n)) \
  X(i32, s32_cl0_s32, (u32 x), (x)) \
  X(i32, s32_cl1_s32, (u32 x), (x)) \
  X(i32, s32_cl0_s64, (u64 x), (x)) \
  X(i32, s32_cl1_s64, (u64 x), (x)) \
  X(i16, s16_norm_s16, (i16 x), (x)) \
  X(i16, s16_norm_s32, (i32 x), (x)) \
  X(i16, s16_norm_s64, (i64 x), (x)) \
  X(u32, s32_bitrev_s32, (u32 x, i32 n), (x, n)) \
  X(i64, v64_vaddh_v64_v64_sat, (i64 a, i64 b), (a, b)) \
  X(i64, v64_vsubh_v64_v64_sat, (i64 a, i64 b), (a, b)) \
  X(i64, v64_vsplath_s32, (i32 x), (x))
// clang-format on

extern "C" {
// Each row of the list becomes one exported prototype: the row for s16_add_s16_s16 turns into
// KENVAR_EXPORT i16 s16_add_s16_s16(i16 a, i16 b); with the parentheses coming from the row
// itself. Those parentheses also hide the commas of the parameter list, so a primitive with four
// parameters still passes exactly four macro arguments. The args column is not used for a
// declaration, but the macro has to accept it because every row supplies it. The semicolon belongs
// here, as the rows have no separator between them.
#define KENVAR_DECLARE_FIXED_OP(ret, name, params, args) KENVAR_EXPORT ret name params;
// With C linkage a symbol carries no parameter types, so every name in the list must be unique and
// cannot be overloaded; changing a row's types keeps the symbol, and callers built against the old
// signature would still link. Take types from the row rather than the name prefix:
// s64_mult_u16_u16_shift returns u64 and s32_bitrev_s32 returns u32. A new row needs its trailing
// backslash unless it is the last, otherwise the list ends there.
KENVAR_FIXED_BASIC_OPS(KENVAR_DECLARE_FIXED_OP)
#undef KENVAR_DECLARE_FIXED_OP
}  // extern "C"
