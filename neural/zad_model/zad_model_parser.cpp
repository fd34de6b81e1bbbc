// The accessors of the four forms, their tables and the form of a model.
#include "neural/zad_model/zad_model_parser.h"

#include <cstring>

#include "neural/zad_model/zad_model_reader.h"

using zad_model::Field;
using zad_model::kUnbounded;
using zad_model::Span;

// Defines a pair of accessors for one number of a model: name(image) and name_sized(image, size).
// Both call read_value with the same layout and field, so they differ only in the limit they pass:
// the plain one gives kUnbounded, the sized one the caller's size. For example,
// ZAD_VALUE(zad5_pmodel_get_KPPS, ...) also defines zad5_pmodel_get_KPPS_sized. The table macro
// further down relies on this _sized suffix, so it must stay the same in all four accessor macros.
#define ZAD_VALUE(name, layout, field)                                                                     \
  u32 name(const void* image) { return zad_model::read_value(layout, field, image, kUnbounded); }         \
  u32 name##_sized(const void* image, u32 size) { return zad_model::read_value(layout, field, image, size); }
// The same pair for Field::bdim, which is fixed here and so is not a parameter. The result is
// narrowed to u16 and keeps only the low 16 bits: 65537 would come back as 1. The return type is
// part of the function pointer type, so it has to agree with the table slot.
#define ZAD_SHORT(name, layout)                                                                                  \
  u16 name(const void* image) {                                                                                 \
    return static_cast<u16>(zad_model::read_value(layout, Field::bdim, image, kUnbounded));                    \
  }                                                                                                             \
  u16 name##_sized(const void* image, u32 size) {                                                               \
    return static_cast<u16>(zad_model::read_value(layout, Field::bdim, image, size));                          \
  }
// The same pair for the offsets and sizes of the two networks. These go through read_span and take
// a Span selector instead of a Field.
#define ZAD_SPAN(name, layout, span)                                                                   \
  u32 name(const void* model) { return zad_model::read_span(layout, span, model, kUnbounded); }       \
  u32 name##_sized(const void* model, u32 size) { return zad_model::read_span(layout, span, model, size); }
// Defines both pointer accessors of a form, four functions in all. The sized control-point reader
// ignores its third argument; it is there so that both sized readers have the same signature. Only
// the inverse-scale reader passes words on, and its plain version passes 0 in that place.
#define ZAD_POINTERS(cp, inv, layout)                                                                         \
  const i32* cp(const void* image) { return zad_model::read_control_points(layout, image, kUnbounded); }     \
  const i32* cp##_sized(const void* image, u32 size, u32) {                                                  \
    return zad_model::read_control_points(layout, image, size);                                              \
  }                                                                                                          \
  const i32* inv(const void* image) { return zad_model::read_inv_scales(layout, image, kUnbounded, 0); }     \
  const i32* inv##_sized(const void* image, u32 size, u32 words) {                                           \
    return zad_model::read_inv_scales(layout, image, size, words);                                           \
  }

extern "C" {

// Generation 5, sectioned.
ZAD_POINTERS(zad5_pmodel_get_threshold_control_point, zad5_pmodel_get_bounder_inv_scale, zad_model::kZad5Pmodel)
ZAD_VALUE(zad5_pmodel_get_num_keywords, zad_model::kZad5Pmodel, Field::nk)
ZAD_VALUE(zad5_pmodel_get_KPPS, zad_model::kZad5Pmodel, Field::kpps)
ZAD_VALUE(zad5_pmodel_get_n_min_detect_frame, zad_model::kZad5Pmodel, Field::nmin)
ZAD_VALUE(zad5_pmodel_get_bounder_len_framer, zad_model::kZad5Pmodel, Field::blen)
ZAD_VALUE(zad5_pmodel_get_zad_len_framer, zad_model::kZad5Pmodel, Field::zlen)
ZAD_VALUE(zad5_pmodel_get_bounder_offset, zad_model::kZad5Pmodel, Field::boff)
ZAD_SHORT(zad5_pmodel_get_bounder_dim_input, zad_model::kZad5Pmodel)
ZAD_SPAN(zad5_pmodel_get_keyword_model_offset, zad_model::kZad5Pmodel, Span::kw_offset)
ZAD_SPAN(zad5_pmodel_get_bounder_model_offset, zad_model::kZad5Pmodel, Span::bnd_offset)
ZAD_SPAN(zad5_pmodel_get_zad_network_size_with_header, zad_model::kZad5Pmodel, Span::kw_size)
ZAD_SPAN(zad5_pmodel_get_zad_bounder_size_with_header, zad_model::kZad5Pmodel, Span::bnd_size)

// Generation 6, sectioned.
ZAD_POINTERS(zad6_pmodel_get_threshold_control_point, zad6_pmodel_get_bnd_inv_scale, zad_model::kZad6Pmodel)
ZAD_VALUE(zad6_pmodel_get_num_keywords, zad_model::kZad6Pmodel, Field::nk)
ZAD_VALUE(zad6_pmodel_get_KPPS, zad_model::kZad6Pmodel, Field::kpps)
ZAD_VALUE(zad6_pmodel_get_n_process_block, zad_model::kZad6Pmodel, Field::npb)
ZAD_VALUE(zad6_pmodel_get_nchannel_model, zad_model::kZad6Pmodel, Field::nch)
ZAD_VALUE(zad6_pmodel_get_n_min_detect_frame, zad_model::kZad6Pmodel, Field::nmin)
ZAD_VALUE(zad6_pmodel_get_bnd_len_framer, zad_model::kZad6Pmodel, Field::blen)
ZAD_VALUE(zad6_pmodel_get_bnd_offset, zad_model::kZad6Pmodel, Field::boff)
ZAD_SHORT(zad6_pmodel_get_bnd_dim_input, zad_model::kZad6Pmodel)
ZAD_SPAN(zad6_pmodel_get_kw_model_offset, zad_model::kZad6Pmodel, Span::kw_offset)
ZAD_SPAN(zad6_pmodel_get_bnd_model_offset, zad_model::kZad6Pmodel, Span::bnd_offset)
ZAD_SPAN(zad6_pmodel_get_zad_kw_size_with_header, zad_model::kZad6Pmodel, Span::kw_size)
ZAD_SPAN(zad6_pmodel_get_zad_bnd_size_with_header, zad_model::kZad6Pmodel, Span::bnd_size)

// Generation 6, fixed header.
ZAD_POINTERS(zad6_legacy_get_threshold_control_point, zad6_legacy_get_bnd_inv_scale, zad_model::kZad6Legacy)
ZAD_VALUE(zad6_legacy_get_num_keywords, zad_model::kZad6Legacy, Field::nk)
ZAD_VALUE(zad6_legacy_get_KPPS, zad_model::kZad6Legacy, Field::kpps)
ZAD_VALUE(zad6_legacy_get_n_process_block, zad_model::kZad6Legacy, Field::npb)
ZAD_VALUE(zad6_legacy_get_nchannel_model, zad_model::kZad6Legacy, Field::nch)
ZAD_VALUE(zad6_legacy_get_n_min_detect_frame, zad_model::kZad6Legacy, Field::nmin)
ZAD_VALUE(zad6_legacy_get_bnd_len_framer, zad_model::kZad6Legacy, Field::blen)
ZAD_VALUE(zad6_legacy_get_bnd_offset, zad_model::kZad6Legacy, Field::boff)
ZAD_SHORT(zad6_legacy_get_bnd_dim_input, zad_model::kZad6Legacy)
ZAD_SPAN(zad6_legacy_get_kw_model_offset, zad_model::kZad6Legacy, Span::kw_offset)
ZAD_SPAN(zad6_legacy_get_bnd_model_offset, zad_model::kZad6Legacy, Span::bnd_offset)
ZAD_SPAN(zad6_legacy_get_zad_kw_size_with_header, zad_model::kZad6Legacy, Span::kw_size)
ZAD_SPAN(zad6_legacy_get_zad_bnd_size_with_header, zad_model::kZad6Legacy, Span::bnd_size)

// Generation 5, fixed header.
ZAD_POINTERS(zad5_legacy_get_threshold_control_point, zad5_legacy_get_bounder_inv_scale, zad_model::kZad5Legacy)
ZAD_VALUE(zad5_legacy_get_num_keywords, zad_model::kZad5Legacy, Field::nk)
ZAD_VALUE(zad5_legacy_get_KPPS, zad_model::kZad5Legacy, Field::kpps)
ZAD_VALUE(zad5_legacy_get_n_min_detect_frame, zad_model::kZad5Legacy, Field::nmin)
ZAD_VALUE(zad5_legacy_get_bounder_len_framer, zad_model::kZad5Legacy, Field::blen)
ZAD_VALUE(zad5_legacy_get_zad_len_framer, zad_model::kZad5Legacy, Field::zlen)
ZAD_VALUE(zad5_legacy_get_bounder_offset, zad_model::kZad5Legacy, Field::boff)
ZAD_SHORT(zad5_legacy_get_bounder_dim_input, zad_model::kZad5Legacy)
ZAD_SPAN(zad5_legacy_get_keyword_model_offset, zad_model::kZad5Legacy, Span::kw_offset)
ZAD_SPAN(zad5_legacy_get_bounder_model_offset, zad_model::kZad5Legacy, Span::bnd_offset)
ZAD_SPAN(zad5_legacy_get_zad_network_size_with_header, zad_model::kZad5Legacy, Span::kw_size)
ZAD_SPAN(zad5_legacy_get_zad_bounder_size_with_header, zad_model::kZad5Legacy, Span::bnd_size)

}  // extern "C"

namespace {

// Builds the plain and the sized table of one form from a single argument list, so the two cannot
// get out of step. Initialization is by position, so the order here must follow the members of the
// two structs. Most arguments are suffixes pasted onto the prefix p. npb, nch and zlen are full
// names, because a form may lack them and pass nullptr, which cannot take a prefix. In the sized
// table these three get the ending _sized_or, so nullptr becomes the constant nullptr_sized_or.
#define ZAD_TABLES(p, cp, nk, kpps, npb, nch, nmin, blen, zlen, boff, binv, bdim, kwoff, bndoff, kwsize, bndsize)    \
  const ZadModelParserTable p##table = {nullptr, p##cp, p##nk, p##kpps, npb, nch, p##nmin, p##blen, zlen, p##boff, \
                                        p##binv, p##bdim, p##kwoff, p##bndoff, p##kwsize, p##bndsize};             \
  const ZadModelSizedParserTable p##sized_table = {nullptr,           p##cp##_sized,     p##nk##_sized,           \
                                                   p##kpps##_sized,   npb##_sized_or,    nch##_sized_or,          \
                                                   p##nmin##_sized,   p##blen##_sized,   zlen##_sized_or,         \
                                                   p##boff##_sized,   p##binv##_sized,   p##bdim##_sized,         \
                                                   p##kwoff##_sized,  p##bndoff##_sized, p##kwsize##_sized,       \
                                                   p##bndsize##_sized};

// Absent slots of the sized tables.
constexpr ZadSizedValueAccessor nullptr_sized_or = nullptr;
// Aliases for the optional slots: the table macro pastes _sized_or onto the full accessor name, so
// each optional accessor that exists needs a constant of that name bound to its _sized function.
// They must come before the tables that use them.
constexpr ZadSizedValueAccessor zad6_pmodel_get_n_process_block_sized_or = zad6_pmodel_get_n_process_block_sized;
constexpr ZadSizedValueAccessor zad6_pmodel_get_nchannel_model_sized_or = zad6_pmodel_get_nchannel_model_sized;
constexpr ZadSizedValueAccessor zad6_legacy_get_n_process_block_sized_or = zad6_legacy_get_n_process_block_sized;
constexpr ZadSizedValueAccessor zad6_legacy_get_nchannel_model_sized_or = zad6_legacy_get_nchannel_model_sized;
constexpr ZadSizedValueAccessor zad5_pmodel_get_zad_len_framer_sized_or = zad5_pmodel_get_zad_len_framer_sized;
constexpr ZadSizedValueAccessor zad5_legacy_get_zad_len_framer_sized_or = zad5_legacy_get_zad_len_framer_sized;

// The generation 5 tables leave the npb and nch slots null and fill zlen; the generation 6 tables
// do the reverse. Code that works with a table of unknown form must test these three slots before
// calling through them.
ZAD_TABLES(zad5_pmodel_, get_threshold_control_point, get_num_keywords, get_KPPS, nullptr, nullptr,
           get_n_min_detect_frame, get_bounder_len_framer, zad5_pmodel_get_zad_len_framer, get_bounder_offset,
           get_bounder_inv_scale, get_bounder_dim_input, get_keyword_model_offset, get_bounder_model_offset,
           get_zad_network_size_with_header, get_zad_bounder_size_with_header)
ZAD_TABLES(zad6_pmodel_, get_threshold_control_point, get_num_keywords, get_KPPS, zad6_pmodel_get_n_process_block,
           zad6_pmodel_get_nchannel_model, get_n_min_detect_frame, get_bnd_len_framer, nullptr, get_bnd_offset,
           get_bnd_inv_scale, get_bnd_dim_input, get_kw_model_offset, get_bnd_model_offset,
           get_zad_kw_size_with_header, get_zad_bnd_size_with_header)
ZAD_TABLES(zad6_legacy_, get_threshold_control_point, get_num_keywords, get_KPPS, zad6_legacy_get_n_process_block,
           zad6_legacy_get_nchannel_model, get_n_min_detect_frame, get_bnd_len_framer, nullptr, get_bnd_offset,
           get_bnd_inv_scale, get_bnd_dim_input, get_kw_model_offset, get_bnd_model_offset,
           get_zad_kw_size_with_header, get_zad_bnd_size_with_header)
ZAD_TABLES(zad5_legacy_, get_threshold_control_point, get_num_keywords, get_KPPS, nullptr, nullptr,
           get_n_min_detect_frame, get_bounder_len_framer, zad5_legacy_get_zad_len_framer, get_bounder_offset,
           get_bounder_inv_scale, get_bounder_dim_input, get_keyword_model_offset, get_bounder_model_offset,
           get_zad_network_size_with_header, get_zad_bounder_size_with_header)
#undef ZAD_TABLES

const ZadModelParserTable* const kTables[4] = {&zad5_pmodel_table, &zad6_pmodel_table, &zad6_legacy_table,
                                               &zad5_legacy_table};
// Must keep the order of kTables, because zad_model_sized_twin pairs the two arrays by index. Both
// are also indexed by ZadModelForm, so a new or moved form has to change here, in kTables and in
// the enum together.
const ZadModelSizedParserTable* const kSizedTables[4] = {&zad5_pmodel_sized_table, &zad6_pmodel_sized_table,
                                                         &zad6_legacy_sized_table, &zad5_legacy_sized_table};

ZadModelForm form_of_word(u32 word) {
  switch (word) {
    case ZAD5_PMODEL_MAGIC: return ZAD_FORM_ZAD5_PMODEL;
    case ZAD6_PMODEL_MAGIC: return ZAD_FORM_ZAD6_PMODEL;
    case ZAD6_LEGACY_MAGIC: return ZAD_FORM_ZAD6_LEGACY;
    // The fixed-header form of generation 5 is not recognised by a magic word; it is what remains
    // when the other three do not match. This result therefore does not show that the data is a
    // valid model.
    default: return ZAD_FORM_ZAD5_LEGACY;
  }
}

}  // namespace

// Needs at least four readable bytes unless model is null. The word is copied out with memcpy, so
// the image may have any alignment, and it is compared in the machine's own byte order.
ZadModelForm zad_model_form(const void* model) {
  if (!model) return ZAD_FORM_ZAD5_LEGACY;
  u32 word;
  std::memcpy(&word, model, 4);
  return form_of_word(word);
}

ZadModelForm zad_model_form_sized(const void* model, u32 size) {
  // The size is tested first so that a shorter buffer is never read; it gets the same fallback
  // form as a null pointer.
  return size < 4 ? ZAD_FORM_ZAD5_LEGACY : zad_model_form(model);
}

// The mask keeps the index within the four tables for any value passed in, so an out-of-range form
// wraps instead of failing: 5 selects entry 1, the sectioned generation 6 table.
const ZadModelParserTable* zad_model_parser_of_form(ZadModelForm form) { return kTables[form & 3]; }
const ZadModelSizedParserTable* zad_model_sized_parser_of_form(ZadModelForm form) { return kSizedTables[form & 3]; }

const ZadModelSizedParserTable* zad_model_sized_twin(const ZadModelParserTable* table) {
  // Tables are compared by content, not by address, so a caller's own copy of a built-in table
  // also finds its twin. The whole struct takes part, including the first slot, which is null in
  // the built-in tables: a copy with any slot changed matches none and gives null. The accessors
  // differ from form to form, so at most one table can match.
  for (int i = 0; i < 4; ++i)
    if (table && std::memcmp(table, kTables[i], sizeof *table) == 0) return kSizedTables[i];
  return nullptr;
}

// Never gives null: a null model or an unknown first word selects the zad5_legacy table. No mask
// is needed because zad_model_form returns only the four named forms.
const ZadModelParserTable* get_zad_xs_model_parser(const void* model) { return kTables[zad_model_form(model)]; }

u32 get_model_version(const void* model) {
  const ZadModelForm f = zad_model_form(model);
  // Both layouts of a generation share its number, so 5 is also the answer for a null or
  // unrecognised model.
  return (f == ZAD_FORM_ZAD6_PMODEL || f == ZAD_FORM_ZAD6_LEGACY) ? 6 : 5;
}
