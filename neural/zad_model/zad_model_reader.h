// The readers behind the accessors: section lookups of the sectioned forms, header fields of the
// fixed forms and the part walk, each with or without a byte limit.
#pragma once

#include "kenvar/kenvar_types.h"

namespace zad_model {

inline constexpr u64 kUnbounded = ~0ull;

// Where each value sits in one form.
struct Layout {
  bool sectioned;
  u32 header;  // fixed forms: header bytes
  // Fixed forms: header offsets; sectioned forms: offsets in the keyword section (kpps, nk, nmin,
  // npb, nch, zlen, cp) or the bounder section (blen, boff, binv). 0: no such value.
  u32 kpps, nk, nmin, npb, nch, zlen, cp, blen, boff, binv;
  u32 bdim;          // offset of the bounder input dimension
  u32 bdim_section;  // its section (sectioned forms)
  u32 bdim_width;    // 2 or 4 (fixed forms read a u32)
  u32 det_size, bnd_size;  // fixed forms: offsets of the stored sizes
  bool cp_after_keywords;  // sectioned: control points at cp + 24n
};

extern const Layout kZad5Pmodel, kZad6Pmodel, kZad6Legacy, kZad5Legacy;

enum class Field { kpps, nk, nmin, npb, nch, zlen, blen, boff, bdim };

u32 read_value(const Layout& l, Field f, const void* image, u64 size);
// Null unless `words` values fit (control points: 3n, `words` ignored).
const i32* read_control_points(const Layout& l, const void* image, u64 size);
const i32* read_inv_scales(const Layout& l, const void* image, u64 size, u64 words);

enum class Span { kw_offset, bnd_offset, kw_size, bnd_size };
u32 read_span(const Layout& l, Span s, const void* model, u64 size);

}  // namespace zad_model
