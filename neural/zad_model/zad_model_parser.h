// Neural keyword models: the four header forms (sectioned containers and fixed headers of both
// generations) and the accessor tables through which every header value is read.
//
// Every accessor has a sized twin (`..._sized`) taking the length of the bytes it reads: section
// steps and reads stay inside them, whatever the sizes and counts in the bytes say.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// First word of a model.
#define ZAD5_PMODEL_MAGIC 0x354B4450u  // bytes 50 44 4B 35: sectioned, generation 5
#define ZAD6_PMODEL_MAGIC 0x364B4450u  // bytes 50 44 4B 36: sectioned, generation 6
#define ZAD6_LEGACY_MAGIC 0x50444B36u  // bytes 36 4B 44 50: fixed 512-byte header, generation 6
// Anything else: fixed 384-byte header, generation 5.
#define ZAD5_LEGACY_HEADER_SIZE 384u
#define ZAD6_LEGACY_HEADER_SIZE 512u

// Sectioned containers.
#define ZAD_PMODEL_ALIGN_OFFSET 20u  // i16 part alignment
#define ZAD_PMODEL_COUNT_OFFSET 22u  // i16 part count
#define ZAD_PMODEL_SIZES_OFFSET 32u  // u32 part sizes
#define ZAD_PART_DETECTOR 1u
#define ZAD_PART_BOUNDER 2u
#define ZAD_PART_SECTIONS_OFFSET 8u
#define ZAD_SECTION_KEYWORD 0x10000u
#define ZAD_SECTION_BOUNDER 0x10001u

typedef enum ZadModelForm {
  ZAD_FORM_ZAD5_PMODEL = 0,
  ZAD_FORM_ZAD6_PMODEL = 1,
  ZAD_FORM_ZAD6_LEGACY = 2,
  ZAD_FORM_ZAD5_LEGACY = 3
} ZadModelForm;

typedef const i32* (*ZadPointerAccessor)(const void* image);
typedef u32 (*ZadValueAccessor)(const void* image);
typedef u16 (*ZadShortAccessor)(const void* image);

// Slots 1 to 11 read a network image (a fixed form's detector image starts with the header),
// slots 12 to 15 the whole model. Slot 0 is null; so are the slots a form has no accessor for.
typedef struct ZadModelParserTable {
  void* none;                                  // 0
  ZadPointerAccessor threshold_control_point;  // 1: 3 per keyword
  ZadValueAccessor num_keywords;               // 2
  ZadValueAccessor kpps;                       // 3
  ZadValueAccessor n_process_block;            // 4
  ZadValueAccessor nchannel_model;             // 5
  ZadValueAccessor n_min_detect_frame;         // 6
  ZadValueAccessor bnd_len_framer;             // 7
  ZadValueAccessor zad_len_framer;             // 8
  ZadValueAccessor bnd_offset;                 // 9
  ZadPointerAccessor bnd_inv_scale;            // 10
  ZadShortAccessor bnd_dim_input;              // 11
  ZadValueAccessor kw_model_offset;            // 12
  ZadValueAccessor bnd_model_offset;           // 13
  ZadValueAccessor kw_size_with_header;        // 14
  ZadValueAccessor bnd_size_with_header;       // 15
} ZadModelParserTable;

typedef const i32* (*ZadSizedPointerAccessor)(const void* image, u32 size, u32 words);
typedef u32 (*ZadSizedValueAccessor)(const void* image, u32 size);
typedef u16 (*ZadSizedShortAccessor)(const void* image, u32 size);

// The sized twins, slot by slot. A pointer slot gives null unless `words` 32-bit values fit from
// the pointer on (the control points: 3n with the image's own n, `words` unused). Model offsets
// and sizes that do not fit 32 bits read 0xFFFFFFFF.
typedef struct ZadModelSizedParserTable {
  void* none;
  ZadSizedPointerAccessor threshold_control_point;
  ZadSizedValueAccessor num_keywords;
  ZadSizedValueAccessor kpps;
  ZadSizedValueAccessor n_process_block;
  ZadSizedValueAccessor nchannel_model;
  ZadSizedValueAccessor n_min_detect_frame;
  ZadSizedValueAccessor bnd_len_framer;
  ZadSizedValueAccessor zad_len_framer;
  ZadSizedValueAccessor bnd_offset;
  ZadSizedPointerAccessor bnd_inv_scale;
  ZadSizedShortAccessor bnd_dim_input;
  ZadSizedValueAccessor kw_model_offset;
  ZadSizedValueAccessor bnd_model_offset;
  ZadSizedValueAccessor kw_size_with_header;
  ZadSizedValueAccessor bnd_size_with_header;
} ZadModelSizedParserTable;

// The table of the model's form (by its first word; a null model reads as generation 5 fixed).
KENVAR_EXPORT const ZadModelParserTable* get_zad_xs_model_parser(const void* model);
// 6 for the generation-6 magics, else 5.
KENVAR_EXPORT u32 get_model_version(const void* model);

// The form of the first word; the form of `size` bytes (fewer than 4 read as generation 5 fixed).
ZadModelForm zad_model_form(const void* model);
ZadModelForm zad_model_form_sized(const void* model, u32 size);
const ZadModelParserTable* zad_model_parser_of_form(ZadModelForm form);
const ZadModelSizedParserTable* zad_model_sized_parser_of_form(ZadModelForm form);
// The sized twins of a table returned by get_zad_xs_model_parser (null for any other table).
const ZadModelSizedParserTable* zad_model_sized_twin(const ZadModelParserTable* table);

#define ZAD_ACCESSORS(prefix, cp, nk, kpps, npb, nch, nmin, blen, zlen, boff, binv, bdim, kwoff, bndoff, kwsize, bndsize) \
  KENVAR_EXPORT const i32* prefix##cp(const void* image);                                                               \
  KENVAR_EXPORT u32 prefix##nk(const void* image);                                                                      \
  KENVAR_EXPORT u32 prefix##kpps(const void* image);                                                                    \
  KENVAR_EXPORT u32 prefix##nmin(const void* image);                                                                    \
  KENVAR_EXPORT u32 prefix##blen(const void* image);                                                                    \
  KENVAR_EXPORT u32 prefix##boff(const void* image);                                                                    \
  KENVAR_EXPORT const i32* prefix##binv(const void* image);                                                             \
  KENVAR_EXPORT u16 prefix##bdim(const void* image);                                                                    \
  KENVAR_EXPORT u32 prefix##kwoff(const void* model);                                                                   \
  KENVAR_EXPORT u32 prefix##bndoff(const void* model);                                                                  \
  KENVAR_EXPORT u32 prefix##kwsize(const void* model);                                                                  \
  KENVAR_EXPORT u32 prefix##bndsize(const void* model);                                                                 \
  const i32* prefix##cp##_sized(const void* image, u32 size, u32 words);                                                \
  u32 prefix##nk##_sized(const void* image, u32 size);                                                                  \
  u32 prefix##kpps##_sized(const void* image, u32 size);                                                                \
  u32 prefix##nmin##_sized(const void* image, u32 size);                                                                \
  u32 prefix##blen##_sized(const void* image, u32 size);                                                                \
  u32 prefix##boff##_sized(const void* image, u32 size);                                                                \
  const i32* prefix##binv##_sized(const void* image, u32 size, u32 words);                                              \
  u16 prefix##bdim##_sized(const void* image, u32 size);                                                                \
  u32 prefix##kwoff##_sized(const void* model, u32 size);                                                               \
  u32 prefix##bndoff##_sized(const void* model, u32 size);                                                              \
  u32 prefix##kwsize##_sized(const void* model, u32 size);                                                              \
  u32 prefix##bndsize##_sized(const void* model, u32 size);

ZAD_ACCESSORS(zad5_pmodel_, get_threshold_control_point, get_num_keywords, get_KPPS, npb, nch, get_n_min_detect_frame,
              get_bounder_len_framer, zlen, get_bounder_offset, get_bounder_inv_scale, get_bounder_dim_input,
              get_keyword_model_offset, get_bounder_model_offset, get_zad_network_size_with_header,
              get_zad_bounder_size_with_header)
ZAD_ACCESSORS(zad6_pmodel_, get_threshold_control_point, get_num_keywords, get_KPPS, npb, nch, get_n_min_detect_frame,
              get_bnd_len_framer, zlen, get_bnd_offset, get_bnd_inv_scale, get_bnd_dim_input, get_kw_model_offset,
              get_bnd_model_offset, get_zad_kw_size_with_header, get_zad_bnd_size_with_header)
ZAD_ACCESSORS(zad6_legacy_, get_threshold_control_point, get_num_keywords, get_KPPS, npb, nch, get_n_min_detect_frame,
              get_bnd_len_framer, zlen, get_bnd_offset, get_bnd_inv_scale, get_bnd_dim_input, get_kw_model_offset,
              get_bnd_model_offset, get_zad_kw_size_with_header, get_zad_bnd_size_with_header)
ZAD_ACCESSORS(zad5_legacy_, get_threshold_control_point, get_num_keywords, get_KPPS, npb, nch, get_n_min_detect_frame,
              get_bounder_len_framer, zlen, get_bounder_offset, get_bounder_inv_scale, get_bounder_dim_input,
              get_keyword_model_offset, get_bounder_model_offset, get_zad_network_size_with_header,
              get_zad_bounder_size_with_header)
#undef ZAD_ACCESSORS

// The slots only some forms have.
KENVAR_EXPORT u32 zad5_pmodel_get_zad_len_framer(const void* image);
KENVAR_EXPORT u32 zad5_legacy_get_zad_len_framer(const void* image);
KENVAR_EXPORT u32 zad6_pmodel_get_n_process_block(const void* image);
KENVAR_EXPORT u32 zad6_pmodel_get_nchannel_model(const void* image);
KENVAR_EXPORT u32 zad6_legacy_get_n_process_block(const void* image);
KENVAR_EXPORT u32 zad6_legacy_get_nchannel_model(const void* image);
u32 zad5_pmodel_get_zad_len_framer_sized(const void* image, u32 size);
u32 zad5_legacy_get_zad_len_framer_sized(const void* image, u32 size);
u32 zad6_pmodel_get_n_process_block_sized(const void* image, u32 size);
u32 zad6_pmodel_get_nchannel_model_sized(const void* image, u32 size);
u32 zad6_legacy_get_n_process_block_sized(const void* image, u32 size);
u32 zad6_legacy_get_nchannel_model_sized(const void* image, u32 size);

}  // extern "C"

static_assert(sizeof(ZadModelParserTable) == 128 && offsetof(ZadModelParserTable, bnd_size_with_header) == 120,
              "ZadModelParserTable layout");
