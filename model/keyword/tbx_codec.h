// Keyword model codec: decoders, writers and sizes (version 5), and the decoder of versions 1 to 4.
//
// Every decoder is bounded: it is given the number of bytes it may read from its start address
// (`size`) and refuses with TBX_BAD_MODEL (9) a model whose header, offsets, arrays, spell walk
// or list entries would reach past them. Decoders allocate nothing and write only the view.
//
// Typical use on an owned copy of a caller's buffer:
//   _TBX_ModelType* m = tbx_model_create(5);
//   u32 rc = tbx_model_decoder(copy, copy_size, m);      // header checks, 12 + payload <= size
//   ... read or edit m->v5 ...
//   std::vector<u8> out(tbx_model_get_size(m));
//   tbx_model_serializer(m, out.data());
// Every whole-buffer decode goes through tbx_model_decode_buffer, which is told how many bytes
// the body has (tbx_body_rule); tbx_model_decoder is its `declared` form. A caller that has
// already checked the global header decodes the body directly with
// tbx_model_decoder_v5(copy + 12, payload_bytes, &m->v5).
//
// Writers are not told the capacity: the output must hold the matching size function's bytes
// (tbx_model_get_size for tbx_model_serializer, tbx_model_get_size_v5 for the body, the section
// size functions for the section writers). The writers write every padding byte as zero.
// Writing reads every array through the view for the length its counts give (the Gaussian-count
// arrays align8(4 N) bytes, the weights align16(4 Gu) bytes), so a view built by hand must point
// at arrays at least that long.
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// ---- Decoding ----------------------------------------------------------------------------

// Whole buffer by the payload it declares: tbx_model_decode_buffer with tbx_body_rule::declared.
KENVAR_EXPORT u32 tbx_model_decoder(const u8* buffer, u32 size, _TBX_ModelType* model);

// Copies the 12-byte global header and checks magic and payload size (9 on failure, also when
// size < 12). Does not compare the payload with size: FEx models count the header in it.
KENVAR_EXPORT u32 tbx_model_global_header_decoder(const u8* buffer, u32 size, _TBX_GlobalHeaderType* header);

// A version-5 body of `size` bytes (the payload).
KENVAR_EXPORT u32 tbx_model_decoder_v5(const u8* body, u32 size, _TBX_ModelTypeV5* view);

// Section decoders, each doing for its section what tbx_model_decoder_v5 does; `size` is the
// number of bytes readable from the section's start. The keyword-model and user-model decoders
// read K, U, Lk, Lu, A and Nk from the view: decode the configuration and the keyword physical
// states first.
KENVAR_EXPORT u32 tbx_model_header_decoder_v5(const u8* body, u32 size, _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_configuration_decoder_v5(const u8* configuration, u32 size, _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_keyword_physical_state_decoder_v5(const u8* section, u32 size, _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_user_physical_state_decoder_v5(const u8* section, u32 size, _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_keyword_model_decoder_v5(const u8* section, u32 size, _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_user_model_decoder_v5(const u8* section, u32 size, _TBX_ModelTypeV5* view);
// The ensemble spell rule (a step of tbx_model_decoder_v5, after the keyword model is decoded).
u32 tbx_model_ensemble_check_v5(const _TBX_ModelTypeV5* view);

// Versions 1 to 4: a body of `size` bytes. Only the three magics are format rules (9); a
// section reaching outside the body is refused with 9 as well.
KENVAR_EXPORT u32 tbx_model_decoder_v4(const u8* body, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_header_decoder_v4(const u8* body, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_keyword_configuration_decoder_v4(const u8* section, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_user_configuration_decoder_v4(const u8* section, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_keyword_model_decoder_v4(const u8* section, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_filler_model_decoder_v4(const u8* section, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_user_model_decoder_v4(const u8* section, u32 size, _TBX_ModelTypeV4* view);
KENVAR_EXPORT u32 tbx_model_impostor_model_decoder_v4(const u8* section, u32 size, _TBX_ModelTypeV4* view);

// ---- Writing -----------------------------------------------------------------------------

// Whole buffer of tbx_model_get_size(model) bytes; 2 when the model is not version 5. Sets the
// model's magic, payload bytes, section offsets and section magics to the written values.
KENVAR_EXPORT u32 tbx_model_serializer(_TBX_ModelType* model, u8* out);
// Sets the model's magic to 0x54783601 and writes the 12 header bytes as the model holds them.
KENVAR_EXPORT u32 tbx_model_global_header_serializer(_TBX_ModelType* model, u8* out);
// A version-5 body of tbx_model_get_size_v5(view) bytes in the writer's layout (header at 0,
// configuration at 28, keyword physical states at 68, the other sections back to back).
KENVAR_EXPORT u32 tbx_model_serializer_v5(_TBX_ModelTypeV5* view, u8* body);
KENVAR_EXPORT u32 tbx_model_header_serializer_v5(_TBX_ModelTypeV5* view, u8* out);
KENVAR_EXPORT u32 tbx_model_configuration_serializer_v5(_TBX_ModelTypeV5* view, u8* out);
KENVAR_EXPORT u32 tbx_model_keyword_physical_state_serializer_v5(_TBX_ModelTypeV5* view, u8* out);
KENVAR_EXPORT u32 tbx_model_user_physical_state_serializer_v5(_TBX_ModelTypeV5* view, u8* out);
KENVAR_EXPORT u32 tbx_model_keyword_model_serializer_v5(_TBX_ModelTypeV5* view, u8* out);
KENVAR_EXPORT u32 tbx_model_user_model_serializer_v5(_TBX_ModelTypeV5* view, u8* out);

// ---- Sizes (bytes; computed in 64 bits, saturating at 0xFFFFFFFF) ------------------------

KENVAR_EXPORT u32 tbx_model_get_size(const _TBX_ModelType* model);  // 12 + body for version 5, else 12
KENVAR_EXPORT u32 tbx_model_get_size_v5(const _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_header_get_size_v5(const _TBX_ModelTypeV5* view);         // 28
KENVAR_EXPORT u32 tbx_model_configuration_get_size_v5(const _TBX_ModelTypeV5* view);  // 40
KENVAR_EXPORT u32 tbx_model_keyword_physical_state_get_size_v5(const _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_user_physical_state_get_size_v5(const _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_keyword_model_get_size_v5(const _TBX_ModelTypeV5* view);
KENVAR_EXPORT u32 tbx_model_user_model_get_size_v5(const _TBX_ModelTypeV5* view);

}  // extern "C"

// The bytes a whole-buffer decode gives the body (present = size - 12).
enum class tbx_body_rule : u8 { declared, present, smaller };  // payload it declares / bytes present / the smaller

// Whole buffer: the global header (copied into the model whenever the buffer holds 12 bytes),
// then the body decoded in place through tbx_model_decoder_v4 (versions 1..4) or
// tbx_model_decoder_v5, bounded by the rule's bytes. 9 for a null buffer, size < 12, a bad magic
// or a payload above 1,000,000; then 1 for another version; with `declared`, 9 when
// 12 + payload > size; else the body decoder's code. The other rules never compare the payload
// field with the size.
u32 tbx_model_decode_buffer(const u8* buffer, u32 size, tbx_body_rule rule, _TBX_ModelType* model);
