// Layout checks of the user-defined-keyword language model sections. Every size and offset is
// computed in 64 bits and every read stays inside [p, end).
#pragma once

#include <cstring>

#include "kenvar/kenvar_types.h"

namespace udk {

// Feature dimension of both GMM sets.
constexpr i32 kFeatureDim = 39;

inline i32 readI32(const u8* p) {
  i32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bytes of the GMM set at p, or -1 when it does not fit before end or breaks a rule:
// S >= 0, G >= 0, D = 39, each state's range first >= 0, count >= 0, first + count <= G.
i64 gmmSetBytes(const u8* p, const u8* end);

// True when the FST section at p fits before end and keeps its invariants: N >= 1, the state
// blocks fill the table exactly, arc indices < A, finals and arc targets at block starts,
// non-zero input labels < set1States, non-zero output labels < M, < set1States and < 2^15,
// symbol offsets inside the name block with a NUL after them, no cycle of epsilon arcs through
// non-final states, and a bounded epsilon walk (at most 1024 nested epsilon arcs, at most
// 16 (A + 1) arcs visited from one state). A negative set1States skips the checks against set 1.
bool fstSectionValid(const u8* p, const u8* end, i64 set1States);

}  // namespace udk
