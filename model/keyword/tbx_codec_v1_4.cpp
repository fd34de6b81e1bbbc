// Decoder of keyword models of versions 1 to 4: locates the sections in place and checks the three
// magics. Nothing else is interpreted; a section reaching past the body is refused.
#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"

using namespace tbx_layout;

namespace {

// Drops const because the view's fields are writable pointers into the caller's buffer, so a write
// through the view changes that buffer. It checks nothing: callers compare the furthest offset
// with the readable size first.
u8* at(const u8* base, u64 offset) { return const_cast<u8*>(base) + offset; }

// Locates a mixture block at p (size readable bytes).
bool decode_mixture(const u8* p, u32 size, _TBX_MixtureTypeV4* m) {
  // The fixed part is 96 bytes: a 16-byte head, then the block at 16 that runs up to the first
  // vector. The scalars are stored before the later checks, so after a refusal they may be new
  // while the pointers still hold their earlier values.
  if (size < 96) return false;
  m->mixture_count_m0 = kv::load_u16(p + 0);
  m->mixture_count_m1 = kv::load_u16(p + 2);
  m->mixture_field_4 = kv::load_u16(p + 4);
  m->mixture_dimension = kv::load_i16(p + 6);
  m->mixture_field_8 = kv::load_u16(p + 8);
  m->mixture_field_10 = kv::load_u32(p + 10);
  m->mixture_field_14 = kv::load_u16(p + 14);
  if (m->mixture_dimension < 0) return false;  // would place the vectors before the block
  const u64 d = static_cast<u64>(m->mixture_dimension);
  // Both vectors take vec bytes each. With dimension 16, m0 = 2 and m1 = 3, vec is 32, data starts
  // at 96 + 64 = 160, and end is 160 + 3 * 24 + 2 * 8 = 248.
  const u64 vec = 2 * align4(d);
  const u64 data = 96 + 2 * vec;
  const u64 end = data + m->mixture_count_m1 * align8(d + 8) + 8 * u64{m->mixture_count_m0};
  if (end > size) return false;
  m->mixture_block = at(p, 16);
  m->mixture_vector0 = at(p, 96);
  m->mixture_vector1 = at(p, 96 + vec);
  m->mixture_data = at(p, data);
  m->mixture_end = at(p, end);
  return true;
}

// Shared by the user and impostor sections, which differ only in the magic they expect. The magic
// is stored before it is compared, so the view shows the value found even when the section is
// refused.
u32 decode_speaker_model(const u8* p, u32 size, u32 magic, _TBX_SpeakerModelTypeV4* m) {
  if (size < 16) return TBX_BAD_MODEL;
  m->magic = kv::load_u32(p + 0);
  if (m->magic != magic) return TBX_BAD_MODEL;
  m->count = kv::load_u32(p + 4);
  m->word_8 = kv::load_u32(p + 8);
  m->word_12 = kv::load_u32(p + 12);
  m->data = at(p, 16);
  return TBX_SUCCESS;
}

}  // namespace

extern "C" {

// Stores the offsets as read; tbx_model_decoder_v4 compares each with the body size just before
// using it.
u32 tbx_model_header_decoder_v4(const u8* body, u32 size, _TBX_ModelTypeV4* v) {
  if (size < 28) return TBX_BAD_MODEL;
  v->header_word0 = kv::load_u32(body + 0);
  v->header_keyword_configuration_offset = kv::load_u32(body + 4);
  v->header_user_configuration_offset = kv::load_u32(body + 8);
  v->header_keyword_model_offset = kv::load_u32(body + 12);
  v->header_filler_model_offset = kv::load_u32(body + 16);
  v->header_user_model_offset = kv::load_u32(body + 20);
  v->header_impostor_model_offset = kv::load_u32(body + 24);
  return TBX_SUCCESS;
}

// A 16-byte head, a count_a by count_b array of 16-bit values, then a 24-byte tail. Run this
// before the keyword model decoder, which sizes its first array from count_a.
u32 tbx_model_keyword_configuration_decoder_v4(const u8* p, u32 size, _TBX_ModelTypeV4* v) {
  if (size < 16) return TBX_BAD_MODEL;
  v->keyword_configuration_count_a = kv::load_u16(p + 0);
  v->keyword_configuration_field_2 = kv::load_u16(p + 2);
  v->keyword_configuration_field_4 = kv::load_u16(p + 4);
  v->keyword_configuration_count_b = kv::load_u16(p + 6);
  v->keyword_configuration_field_8 = kv::load_u16(p + 8);
  v->keyword_configuration_field_10 = kv::load_u16(p + 10);
  v->keyword_configuration_field_12 = kv::load_u32(p + 12);
  // Computed in 64 bits because two counts of 65535 give over 8 billion bytes, which would wrap in
  // 32. With counts 2 and 4 the array takes 16 bytes, the tail starts at 32 and the section needs
  // 56.
  const u64 tail = 16 + align8(2 * u64{v->keyword_configuration_count_a} * v->keyword_configuration_count_b);
  if (tail + 24 > size) return TBX_BAD_MODEL;
  v->keyword_configuration_array = reinterpret_cast<kv::le_u16*>(at(p, 16));
  v->keyword_configuration_tail_u16[0] = kv::load_u16(p + tail);
  v->keyword_configuration_tail_u16[1] = kv::load_u16(p + tail + 2);
  for (int i = 0; i < 5; ++i) v->keyword_configuration_tail_u32[i] = kv::load_u32(p + tail + 4 + 4 * i);
  v->keyword_configuration_end = at(p, tail + 24);
  return TBX_SUCCESS;
}

u32 tbx_model_user_configuration_decoder_v4(const u8* p, u32 size, _TBX_ModelTypeV4* v) {
  if (size < 8) return TBX_BAD_MODEL;
  v->user_configuration_count_c = kv::load_u16(p + 0);
  v->user_configuration_field_2 = kv::load_u16(p + 2);
  v->user_configuration_count_e = kv::load_u16(p + 4);
  v->user_configuration_field_6 = kv::load_u16(p + 6);
  // Same scheme with an 8-byte head and an 8-byte tail: counts 2 and 2 put the tail at 16 and need
  // 24 bytes.
  const u64 tail = 8 + align8(2 * u64{v->user_configuration_count_c} * v->user_configuration_count_e);
  if (tail + 8 > size) return TBX_BAD_MODEL;
  v->user_configuration_array = reinterpret_cast<kv::le_u16*>(at(p, 8));
  v->user_configuration_tail_u32[0] = kv::load_u32(p + tail);
  v->user_configuration_tail_u32[1] = kv::load_u32(p + tail + 4);
  return TBX_SUCCESS;
}

u32 tbx_model_keyword_model_decoder_v4(const u8* p, u32 size, _TBX_ModelTypeV4* v) {
  if (size < 32) return TBX_BAD_MODEL;
  v->keyword_model_magic_number = kv::load_u32(p + 0);
  if (v->keyword_model_magic_number != TBX_V4_KEYWORD_MODEL_MAGIC) return TBX_BAD_MODEL;
  v->keyword_model_field_4 = kv::load_u32(p + 4);
  v->keyword_model_count_c1 = kv::load_u16(p + 8);
  v->keyword_model_field_10 = kv::load_u16(p + 10);
  v->keyword_model_count_c2 = kv::load_u16(p + 12);
  v->keyword_model_count_c3 = kv::load_u16(p + 14);
  v->keyword_model_count_c4 = kv::load_u16(p + 16);
  v->keyword_model_field_18 = kv::load_u32(p + 18);
  v->keyword_model_field_22 = kv::load_u16(p + 22);
  v->keyword_model_count_c5 = kv::load_u16(p + 24);
  v->keyword_model_field_26 = kv::load_u32(p + 26);
  v->keyword_model_field_30 = kv::load_u16(p + 30);

  // This count comes from the keyword configuration section, not from this one; a stale value in
  // the view would shift every array below.
  const u64 a = v->keyword_configuration_count_a;
  const u64 c1 = v->keyword_model_count_c1, c2 = v->keyword_model_count_c2;
  const u64 c3 = v->keyword_model_count_c3, c4 = v->keyword_model_count_c4;
  const u64 c5 = v->keyword_model_count_c5;
  u64 pos = 32;
  // Returns the start of the next array and moves pos past it, so the order of the calls below is
  // the file layout and must not change. With a = 4, c5 = 8 and c1 = 2, the first four arrays
  // start at 32, 40, 48 and 64.
  auto take = [&pos](u64 bytes) {
    u64 o = pos;
    pos += bytes;
    return o;
  };
  const u64 o_a = take(2 * align4(a));
  const u64 o_c5 = take(align8(c5));
  const u64 o_r1 = take(8 * c1);
  const u64 o_c2 = take(align8(4 * c2));
  const u64 o_c3 = take(2 * align4(c3));
  const u64 o_r2 = take(8 * c1);
  const u64 o_c1 = take(2 * align4(c1));
  const u64 o_c4a = take(2 * align4(c4));
  const u64 o_c4b = take(2 * align4(c4));
  // One check of the final position covers all nine arrays, and it keeps size - pos from going
  // negative when the mixture block that follows them is decoded.
  if (pos > size) return TBX_BAD_MODEL;
  v->keyword_model_array_a = reinterpret_cast<kv::le_u16*>(at(p, o_a));
  v->keyword_model_bytes_c5 = at(p, o_c5);
  v->keyword_model_records_c1_first = at(p, o_r1);
  v->keyword_model_entries_c2 = at(p, o_c2);
  v->keyword_model_array_c3 = reinterpret_cast<kv::le_u16*>(at(p, o_c3));
  v->keyword_model_records_c1_second = at(p, o_r2);
  v->keyword_model_array_c1 = reinterpret_cast<kv::le_u16*>(at(p, o_c1));
  v->keyword_model_array_c4_first = reinterpret_cast<kv::le_u16*>(at(p, o_c4a));
  v->keyword_model_array_c4_second = reinterpret_cast<kv::le_u16*>(at(p, o_c4b));
  if (!decode_mixture(p + pos, size - static_cast<u32>(pos), &v->keyword_model_mixture)) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

// The section is a single mixture block with no magic of its own, so only the size and dimension
// checks can refuse it.
u32 tbx_model_filler_model_decoder_v4(const u8* p, u32 size, _TBX_ModelTypeV4* v) {
  return decode_mixture(p, size, &v->filler_model) ? TBX_SUCCESS : TBX_BAD_MODEL;
}

u32 tbx_model_user_model_decoder_v4(const u8* p, u32 size, _TBX_ModelTypeV4* v) {
  return decode_speaker_model(p, size, TBX_V4_USER_MODEL_MAGIC, &v->user_model);
}

u32 tbx_model_impostor_model_decoder_v4(const u8* p, u32 size, _TBX_ModelTypeV4* v) {
  return decode_speaker_model(p, size, TBX_V4_IMPOSTOR_MODEL_MAGIC, &v->impostor_model);
}

// Stops at the first section that fails, leaving the fields of the sections before it filled in.
// The keyword configuration has to precede the keyword model.
u32 tbx_model_decoder_v4(const u8* body, u32 size, _TBX_ModelTypeV4* v) {
  u32 rc = tbx_model_header_decoder_v4(body, size, v);
  if (rc != TBX_SUCCESS) return rc;
  // Section offsets count from the end of the 28-byte section header.
  auto section = [&](u32 offset, u32 (*decode)(const u8*, u32, _TBX_ModelTypeV4*)) -> u32 {
    // Widened so that an offset near 0xFFFFFFFF cannot wrap to a small start. In a 100-byte body,
    // offset 60 starts at 88 with 12 bytes readable, while offset 80 gives 108 and is refused. A
    // start equal to size leaves 0 bytes, which every section decoder refuses.
    const u64 start = 28 + u64{offset};
    if (start > size) return TBX_BAD_MODEL;
    // The limit is the end of the body, not the next section's start, so sections may come in any
    // order or overlap.
    return decode(body + start, static_cast<u32>(size - start), v);
  };
  if ((rc = section(v->header_keyword_configuration_offset, tbx_model_keyword_configuration_decoder_v4)) != 0) return rc;
  if ((rc = section(v->header_user_configuration_offset, tbx_model_user_configuration_decoder_v4)) != 0) return rc;
  if ((rc = section(v->header_keyword_model_offset, tbx_model_keyword_model_decoder_v4)) != 0) return rc;
  if ((rc = section(v->header_filler_model_offset, tbx_model_filler_model_decoder_v4)) != 0) return rc;
  if ((rc = section(v->header_user_model_offset, tbx_model_user_model_decoder_v4)) != 0) return rc;
  return section(v->header_impostor_model_offset, tbx_model_impostor_model_decoder_v4);
}

}  // extern "C"
