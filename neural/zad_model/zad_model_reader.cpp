// Section lookups, fixed header fields and the part walk.
#include "neural/zad_model/zad_model_reader.h"

#include <cstring>

#include "core/base/bytes.h"

#include "neural/zad_model/zad_model_parser.h"

namespace zad_model {

// Rows are positional, so adding a member to Layout shifts every value after it. This form keeps
// the bounder input dimension in the keyword section at 22, right after the 16-bit value at 20.
const Layout kZad5Pmodel = {true, 0, 12, 28, 16, 0, 0, 20, 52, 12, 16, 20, 22, ZAD_SECTION_KEYWORD, 2, 0, 0, true};
const Layout kZad6Pmodel = {true, 0, 12, 32, 24, 16, 20, 0, 56, 12, 16, 24, 20, ZAD_SECTION_BOUNDER, 2, 0, 0, true};
const Layout kZad6Legacy = {false, ZAD6_LEGACY_HEADER_SIZE, 0, 40, 96, 56, 36, 0, 100, 44, 52, 64, 48, 0, 4, 28, 32,
                            false};
const Layout kZad5Legacy = {false, ZAD5_LEGACY_HEADER_SIZE, 0, 28, 76, 0, 0, 0, 104, 36, 40, 44, 0, 0, 4, 20, 24,
                            false};

namespace {

// Same bits as kUnbounded, so a position must be compared with it before any fits() call, which
// accepts every offset when there is no limit.
constexpr u64 kNotFound = ~0ull;

u32 rd32(const u8* p) { return kv::load_le<u32>(p); }
u16 rd16(const u8* p) { return kv::load_le<u16>(p); }
// Subtracts instead of adding offset and width, so huge values cannot wrap. Offset 10, width 4,
// size 12 fails because only 2 bytes remain.
bool fits(u64 offset, u64 width, u64 size) { return size == kUnbounded || (offset <= size && width <= size - offset); }

// Offset of the section of this type: at most S steps from byte 8; a step below 8 bytes (any
// step below 1 without a limit) or past the limit ends the walk.
u64 find_section(const u8* img, u64 size, u32 type) {
  if (!fits(0, ZAD_PART_SECTIONS_OFFSET, size)) return kNotFound;
  // The count is signed: 0xFFFF becomes -1 and the loop does not run.
  const i32 count = static_cast<i16>(rd16(img + 2));
  const bool sized = size != kUnbounded;
  u64 pos = ZAD_PART_SECTIONS_OFFSET;
  for (i32 i = 0; i < count; ++i) {
    if (!fits(pos, 8, size)) return kNotFound;
    if (rd32(img + pos) == type) return pos;
    const i32 step = static_cast<i32>(rd32(img + pos + 4));
    // A step counts from the section's own start, so 24 at position 8 leads to 32. The minimum is
    // tested first, which keeps a negative step away from the unsigned cast.
    if (step < (sized ? 8 : 1) || !fits(pos, static_cast<u64>(step), size)) return kNotFound;
    pos += static_cast<u64>(step);
  }
  return kNotFound;
}

// Offset of a field: in its section for sectioned forms, in the header for fixed ones.
u64 locate(const Layout& l, u32 section, u64 offset, const u8* img, u64 size) {
  // A fixed offset comes back without looking at the size, and a found section vouches only for
  // its first 8 bytes, so callers still have to check their own field.
  if (!l.sectioned) return offset;
  const u64 s = find_section(img, size, section);
  return s == kNotFound ? kNotFound : s + offset;
}

u32 section_of(const Layout& l, Field f) {
  switch (f) {
    case Field::blen:
    case Field::boff: return ZAD_SECTION_BOUNDER;
    case Field::bdim: return l.bdim_section;
    default: return ZAD_SECTION_KEYWORD;
  }
}

}  // namespace

// Null images, absent values and fields outside the limit all read 0, which callers cannot tell
// from a stored 0.
u32 read_value(const Layout& l, Field f, const void* image, u64 size) {
  if (!image) return 0;
  u32 off = 0, width = 4;
  switch (f) {
    case Field::kpps: off = l.kpps; break;
    case Field::nk: off = l.nk; break;
    case Field::nmin: off = l.nmin; break;
    case Field::npb: off = l.npb; break;
    case Field::nch: off = l.nch; break;
    case Field::zlen: off = l.zlen, width = 2; break;
    case Field::blen: off = l.blen; break;
    case Field::boff: off = l.boff; break;
    case Field::bdim: off = l.bdim, width = l.bdim_width; break;
  }
  // This must come before the lookup: in a sectioned form offset 0 would read the section's type
  // word as the value.
  if (off == 0) return 0;
  const u8* img = static_cast<const u8*>(image);
  const u64 at = locate(l, section_of(l, f), off, img, size);
  if (at == kNotFound || !fits(at, width, size)) return 0;
  return width == 2 ? rd16(img + at) : rd32(img + at);
}

const i32* read_control_points(const Layout& l, const void* image, u64 size) {
  if (!image) return nullptr;
  const u8* img = static_cast<const u8*>(image);
  const u64 s = locate(l, ZAD_SECTION_KEYWORD, 0, img, size);
  if (s == kNotFound || !fits(s + l.nk, 4, size)) return nullptr;
  // Widened to 64 bits so that 24 * n and 12 * n cannot wrap for any stored count.
  const u64 n = rd32(img + s + l.nk);
  // With a generation-5 section at 8 and n = 2, the points start at 8 + 52 + 48 = 108 and take 24
  // bytes. The result points into the image and lives only as long as it does.
  const u64 at = s + l.cp + (l.cp_after_keywords ? 24 * n : 0);
  if (!fits(at, 12 * n, size)) return nullptr;
  return reinterpret_cast<const i32*>(img + at);
}

const i32* read_inv_scales(const Layout& l, const void* image, u64 size, u64 words) {
  if (!image) return nullptr;
  const u8* img = static_cast<const u8*>(image);
  const u64 at = locate(l, ZAD_SECTION_BOUNDER, l.binv, img, size);
  // Comparing words with size first keeps 4 * words from wrapping. Without a limit, words is not
  // looked at.
  if (at == kNotFound || (size != kUnbounded && (words > size || !fits(at, 4 * words, size)))) return nullptr;
  return reinterpret_cast<const i32*>(img + at);
}

u32 read_span(const Layout& l, Span s, const void* model, u64 size) {
  if (!model) return 0;
  const u8* m = static_cast<const u8*>(model);
  const bool sized = size != kUnbounded;
  u64 offset = 0, length = 0;
  if (!l.sectioned) {
    // Both stored sizes must be readable even when only one is wanted.
    if (!fits(l.det_size, 4, size) || !fits(l.bnd_size, 4, size)) return s == Span::kw_offset ? 0 : ~0u;
    // The detector size with its header is also where the bounder starts: 384 + 1000 gives 1384
    // for both spans. The sum is 64-bit so the sized path can notice an overflow, while the
    // unsized path truncates.
    const u64 det = static_cast<u64>(l.header) + rd32(m + l.det_size);
    switch (s) {
      case Span::kw_offset: return 0;
      case Span::kw_size:
      case Span::bnd_offset:
        if (!sized) return static_cast<u32>(det);
        return det > 0xFFFFFFFFull ? ~0u : static_cast<u32>(det);
      case Span::bnd_size: return rd32(m + l.bnd_size);
    }
    return 0;
  }
  if (!fits(0, ZAD_PMODEL_SIZES_OFFSET, size)) return 0;
  const i64 align = static_cast<i16>(rd16(m + ZAD_PMODEL_ALIGN_OFFSET));
  const i64 count = static_cast<i16>(rd16(m + ZAD_PMODEL_COUNT_OFFSET));
  const i64 n = count < 0 ? 0 : count;
  const i64 table = ZAD_PMODEL_SIZES_OFFSET + 4 * n;
  // Rounds the end of the size table up to the alignment: two parts and alignment 16 give 40, then
  // 48. An alignment of zero or less starts the walk at 0.
  const u64 head = align <= 0 ? 0 : static_cast<u64>((table + align - 1) / align * align);
  const u16 type = (s == Span::kw_offset || s == Span::kw_size) ? ZAD_PART_DETECTOR : ZAD_PART_BOUNDER;
  const bool want_offset = s == Span::kw_offset || s == Span::bnd_offset;
  u64 pos = head;
  bool found = false;
  for (i64 i = 0; i < n; ++i) {
    if (!fits(ZAD_PMODEL_SIZES_OFFSET + 4 * static_cast<u64>(i), 4, size) || !fits(pos, 2, size)) break;
    const u32 part = rd32(m + ZAD_PMODEL_SIZES_OFFSET + 4 * i);
    // When several parts match, the offset is that of the first and the length that of the last.
    if (rd16(m + pos) == type) {
      if (!found) offset = pos;
      found = true;
      length = part;
    }
    pos += part;
  }
  // A missing part is reported as length 0 at the position where the walk stopped.
  if (!found) offset = pos, length = 0;
  const u64 v = want_offset ? offset : length;
  if (sized && v > 0xFFFFFFFFull) return ~0u;
  return static_cast<u32>(v);
}

}  // namespace zad_model
