// Container models (the big sound model): one to five individual models, opaque byte strings,
// packed with one keyword spell and one user name.
//
// Serialized form (little-endian):
//   0    u32 magic 0x180CC8
//   4    u32 payload size = 412 + 16 x count + sum of the sizes (bytes after the global header)
//   8    u32 version 0x300, 0x400, 0x500 or 0x600
//   12   the 412-byte container header: u32 count (1..5), u32 spell length, u32 user name
//        length, char spell[200], char user name[200]
//   424  the directory: count entries of 16 bytes (layout below)
//   then the payload area: the individual models back to back in directory order
// Offsets of an entry count from the start of the payload area. Every reader and writer of the
// library uses the entry layout defined here.
//
// The codec decodes in place: the view points into the serialized bytes (which must outlive it)
// or, after an edit, into blocks on the model allocation list (tbx_memory.h) recorded under the
// view's address; `xmo_model_destroy` frees them.
//
// Untrusted input. The decoders are bounded by the bytes the caller has: the directory and every
// payload must lie inside them. The payloads must lie back to back in directory order (entry 0
// at offset 0, each next one where the previous one ends), which is the only layout the writer
// produces and the one the edits rely on; any other directory is refused. Stored string lengths
// are carried as they are and checked where they are used.
//
//   _XMO_ModelType* c = xmo_model_create(0x600);
//   xmo_model_merger(payload, size, c, 1);          // append a type-1 model
//   xmo_model_set_keyword_spell(c, "hey there");
//   std::vector<u8> out(xmo_model_get_size(c));
//   xmo_model_serializer(c, out.data());
//   xmo_model_destroy(c);
#pragma once

#include <cstddef>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "kenvar/unaligned.h"

inline constexpr u32 XMO_MAGIC = 0x180CC8u;
inline constexpr u32 XMO_MAX_PAYLOAD_BYTES = 100000000u;
inline constexpr u32 XMO_GLOBAL_HEADER_BYTES = 12u;
inline constexpr u32 XMO_HEADER_BYTES_V3 = 412u;  // container header, from serialized offset 12
inline constexpr u32 XMO_ENTRY_BYTES = 16u;
inline constexpr u32 XMO_MAX_MODELS = 5u;
inline constexpr u32 XMO_STRING_BYTES = 200u;  // spell and user name fields
inline constexpr u32 XMO_MAX_STRING_LENGTH = 199u;

// Offsets inside the container header (from its start, serialized offset 12).
inline constexpr u32 XMO_HEADER_COUNT_OFFSET = 0u;
inline constexpr u32 XMO_HEADER_SPELL_LENGTH_OFFSET = 4u;
inline constexpr u32 XMO_HEADER_NAME_LENGTH_OFFSET = 8u;
inline constexpr u32 XMO_HEADER_SPELL_OFFSET = 12u;
inline constexpr u32 XMO_HEADER_NAME_OFFSET = 212u;
inline constexpr u32 XMO_DIRECTORY_OFFSET = XMO_GLOBAL_HEADER_BYTES + XMO_HEADER_BYTES_V3;  // 424

// Individual-model kinds as the library's callers use them (the codec does not interpret them).
inline constexpr u16 XMO_KIND_GMM_KEYWORD_MODEL = 3u;
inline constexpr u16 XMO_KIND_NEURAL_KEYWORD_MODEL_5 = 5u;
inline constexpr u16 XMO_KIND_NEURAL_KEYWORD_MODEL_6 = 6u;

// Individual-model types: single indicator bits, one of the six the library's callers define
// (1 keyword model, 2 carried, 4 second-stage user model, 8 neural user model, 16 second-stage
// companion, 32 alternative keyword model). Entries of any other type are refused.
inline constexpr u32 XMO_DEFINED_TYPES = 0x3Fu;
inline constexpr bool xmo_is_defined_type(u32 type) {
  return type != 0 && (type & (type - 1)) == 0 && (type & ~XMO_DEFINED_TYPES) == 0;
}

extern "C" {

// A directory entry as stored (16 bytes, any alignment).
struct _XMO_DirectoryEntryType {
  kv::le_u16 kind;    // model kind, e.g. 3 GMM keyword model, 5 or 6 neural keyword model
  kv::le_u16 second;  // second 16-bit field, carried; 0 in every container callers accept
  kv::le_u32 offset;  // from the start of the payload area
  kv::le_u32 size;    // bytes, not 0
  kv::le_u32 type;    // a single indicator bit, one of XMO_DEFINED_TYPES
};
static_assert(sizeof(_XMO_DirectoryEntryType) == XMO_ENTRY_BYTES && alignof(_XMO_DirectoryEntryType) == 1);
static_assert(offsetof(_XMO_DirectoryEntryType, kind) == 0);
static_assert(offsetof(_XMO_DirectoryEntryType, second) == 2);
static_assert(offsetof(_XMO_DirectoryEntryType, offset) == 4);
static_assert(offsetof(_XMO_DirectoryEntryType, size) == 8);
static_assert(offsetof(_XMO_DirectoryEntryType, type) == 12);

// The container view: what the _v3 functions take. All four versions share this layout.
struct _XMO_ModelTypeV3 {
  u32 number_models;
  u32 keyword_spell_length;  // 0: no spell
  u32 user_name_length;      // 0: no user name
  char keyword_spell[XMO_STRING_BYTES];
  char user_name[XMO_STRING_BYTES];
  _XMO_DirectoryEntryType* entries;  // number_models entries
  u8* payload;                       // sum of the entries' sizes
};

// The decoded container: the global header, then the view (the allocation list's owner key).
struct _XMO_ModelType {
  u32 global_header_magic_number;
  u32 global_header_payload_bytes;
  u32 global_header_model_version;
  _XMO_ModelTypeV3 v3;
};
static_assert(offsetof(_XMO_ModelType, global_header_model_version) == 8);
static_assert(offsetof(_XMO_ModelTypeV3, keyword_spell_length) == 4);
static_assert(offsetof(_XMO_ModelTypeV3, user_name_length) == 8);
static_assert(offsetof(_XMO_ModelTypeV3, keyword_spell) == 12);
static_assert(offsetof(_XMO_ModelTypeV3, user_name) == 212);

// One individual model as exchanged with callers.
struct _IndividualSoundModelInfo {
  u8* data;
  u32 size;
  u32 type;
  u16 kind;
  u16 second;
};
static_assert(offsetof(_IndividualSoundModelInfo, size) == sizeof(u8*));
static_assert(offsetof(_IndividualSoundModelInfo, type) == sizeof(u8*) + 4);
static_assert(offsetof(_IndividualSoundModelInfo, kind) == sizeof(u8*) + 8);
static_assert(offsetof(_IndividualSoundModelInfo, second) == sizeof(u8*) + 10);

// True for the four container versions 0x300, 0x400, 0x500 and 0x600.
bool xmo_model_is_valid_version(u32 version);

// A zeroed container with magic 0x180CC8 and the given version (not checked); null when out of
// memory.
KENVAR_EXPORT _XMO_ModelType* xmo_model_create(u32 version);
// Frees every block the edits recorded for the container, then the container. Null is ignored.
KENVAR_EXPORT void xmo_model_destroy(_XMO_ModelType* model);

// ---- Decoding (codec codes: 0 success, 1 version or body, 9 header) -----------------------

// Copies the 12-byte global header; 9 when size < 12, the magic is not 0x180CC8 or the payload
// size is above 100,000,000.
u32 xmo_model_global_header_decoder_sized(const u8* serialized, u32 size, _XMO_ModelType* out);
// The header checks above, 1 for an invalid version, 9 when 12 + payload > size; then the body
// (the payload bytes) through xmo_model_decoder_v3_sized. The header is copied into the model first.
u32 xmo_model_decoder_sized(const u8* serialized, u32 size, _XMO_ModelType* model);
// A body of `size` bytes (container header, directory, payload area). 1 when the header does not
// fit, the count is not 1..5, the directory does not fit, an entry has size 0 or a type that
// xmo_is_defined_type refuses, the payloads are not back to back or reach past the body.
u32 xmo_model_decoder_v3_sized(const u8* body, u32 size, _XMO_ModelTypeV3* view);

// The forms without a size trust the buffer to hold what the container announces: the global
// header's 12 bytes, then the 12 + payload bytes of its payload field (a body: at most the
// format's 100,000,000 bytes); within that everything is checked as above.
KENVAR_EXPORT u32 xmo_model_global_header_decoder(const u8* serialized, _XMO_ModelType* out);
KENVAR_EXPORT u32 xmo_model_decoder(const u8* serialized, _XMO_ModelType* model);
KENVAR_EXPORT u32 xmo_model_decoder_v3(const u8* body, _XMO_ModelTypeV3* view);

// ---- Sizes (bytes; saturating at 0xFFFFFFFF) ----------------------------------------------

KENVAR_EXPORT u32 xmo_model_get_size(const _XMO_ModelType* model);  // 12 + 412 + sum(16 + size); 12 if invalid
KENVAR_EXPORT u32 xmo_model_get_size_v3(const _XMO_ModelTypeV3* view);  // 412 + sum(16 + size)
KENVAR_EXPORT u32 xmo_model_header_get_size_v3(void);                    // 412
KENVAR_EXPORT u32 xmo_model_body_get_size_v3(const _XMO_ModelTypeV3* view);  // sum(16 + size)
KENVAR_EXPORT u32 xmo_model_global_header_get_size(void);                // 12

// ---- Writing (the output must hold the matching size function's bytes) --------------------

// 2 for an invalid version; else zeroes 12 + payload bytes of out, stores magic and the computed
// payload size in the model and writes the header and the body.
KENVAR_EXPORT u32 xmo_model_serializer(_XMO_ModelType* model, u8* out);
// Sets the model's magic to 0x180CC8 and writes the 12 header bytes as the model holds them.
KENVAR_EXPORT u32 xmo_model_global_header_serializer(_XMO_ModelType* model, u8* out);
KENVAR_EXPORT u32 xmo_model_serializer_v3(const _XMO_ModelTypeV3* view, u8* out);         // header, then body
KENVAR_EXPORT u32 xmo_model_header_serializer_v3(const _XMO_ModelTypeV3* view, u8* out);  // 412 bytes
KENVAR_EXPORT u32 xmo_model_body_serializer_v3(const _XMO_ModelTypeV3* view, u8* out);   // directory, payloads

// ---- Editing ------------------------------------------------------------------------------

// 1 for an invalid version; else xmo_model_merger_v3 with the type cut to 16 bits.
KENVAR_EXPORT u32 xmo_model_merger(const u8* payload, u32 size, _XMO_ModelType* model, u32 type);
// Appends an entry {kind 0, second 0, type} holding a copy of the payload after the last one.
// 1 (the container unchanged) when the container already holds 5 models, for a null payload,
// a size of 0 or a type outside the defined ones (no reader would accept the result), on offset
// overflow or allocation failure.
KENVAR_EXPORT u32 xmo_model_merger_v3(u32 type, const u8* payload, u32 size, _XMO_ModelTypeV3* view);
// 9 for a null model, 1 for an invalid version, else xmo_model_deleter_v3.
KENVAR_EXPORT u32 xmo_model_deleter(_XMO_ModelType* model, u32 type);
// Removes the last entry of that type and its payload; the later payloads move down. Clears
// the spell when no remaining type has bit 0 or 1, the user name when none has bit 0 or 2 (the
// sum of the remaining types, modulo 256, decides). 1 when no entry has that type or on
// allocation failure (the container is then unchanged).
KENVAR_EXPORT u32 xmo_model_deleter_v3(_XMO_ModelTypeV3* view, u32 type);

// 7 null model or spell, 2 invalid version, 9 when the container has no entry, else the v3 form.
KENVAR_EXPORT u32 xmo_model_set_keyword_spell(_XMO_ModelType* model, const char* spell);
// Stores the first min(strlen mod 65536, 199) characters and a NUL; the length field follows.
KENVAR_EXPORT u32 xmo_model_set_keyword_spell_v3(_XMO_ModelTypeV3* view, const char* spell);
KENVAR_EXPORT u32 xmo_model_register_user(_XMO_ModelType* model, const char* name);
KENVAR_EXPORT u32 xmo_model_register_user_v3(_XMO_ModelTypeV3* view, const char* name);

}  // extern "C"

namespace xmo_layout {

// Bytes of the payload area: the sum of the entries' sizes (they lie back to back).
inline u64 payload_bytes(const _XMO_ModelTypeV3* view) {
  u64 total = 0;
  for (u32 i = 0; i < view->number_models; ++i) total += view->entries[i].size;
  return total;
}

}  // namespace xmo_layout
