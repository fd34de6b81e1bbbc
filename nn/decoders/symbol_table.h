// Symbol tables of the FST decoder: NUL-terminated strings by id, used in place inside an FST
// image, with room reserved for symbols added at run time.
//
// Image: a 40-byte header, then (count + free entries) i32 offsets, then (bytes used + free
// bytes) string bytes, padded to a multiple of 8. Symbol id i is the string at strings +
// offsets[i]. Adding a symbol takes one free entry and strlen + 1 free bytes; the sums count +
// free entries and bytes used + free bytes never change after mapping.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// Scrambled images XOR every non-zero used string byte with this key. It is a byte that no UTF-8
// text contains, so no byte of such a string scrambles to a terminator. Images scrambled with
// another key load all the same, with garbled strings (the terminators are left as they are).
#define SYMBOLTABLE_SCRAMBLE_KEY_V2P1 0xFBu

typedef struct SymbolTable_V2P1 {
  i32 count;
  i32 bytes_used;
  i32 initial_free_entries;
  i32 initial_free_bytes;
  i32 free_entries;
  i32 free_bytes;
  i32* offsets;   // set when mapped
  char* strings;  // set when mapped
} SymbolTable_V2P1;

static_assert(sizeof(SymbolTable_V2P1) == 40, "SymbolTable_V2P1 size");
static_assert(offsetof(SymbolTable_V2P1, count) == 0, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, bytes_used) == 4, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, initial_free_entries) == 8, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, initial_free_bytes) == 12, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, free_entries) == 16, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, free_bytes) == 20, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, offsets) == 24, "SymbolTable_V2P1 layout");
static_assert(offsetof(SymbolTable_V2P1, strings) == 32, "SymbolTable_V2P1 layout");

// Maps the table at *cursor in place, unscrambling its strings when `scrambled` is set, and
// advances the cursor past it, to the next multiple of 8 in address. A table may sit at any
// address: its words are read and written through byte copies, never through the struct. Null (nothing changed) when the table does not fit in the
// `size` bytes from the cursor or is inconsistent: negative counts, more free room than it
// started with, an offset outside the used string bytes or a string without its terminator.
KENVAR_EXPORT SymbolTable_V2P1* symboltable_new_v2p1(u8** cursor, u8 scrambled, u64 size);
// The string of symbol `id`; null for an id outside the table.
KENVAR_EXPORT const char* symboltable_spell_v2p1(const SymbolTable_V2P1* table, i32 id);
// The first id whose string equals `s`; -1 when none.
KENVAR_EXPORT i32 symboltable_lookup_v2p1(const SymbolTable_V2P1* table, const char* s);
// The first id whose string starts with c, or with c - 32 for c from 'a' up; -1 when none.
KENVAR_EXPORT i32 symboltable_lookup_single_char_v2p1(const SymbolTable_V2P1* table, u8 c);
// Appends `s`; its new id, or -1 when the free entries or bytes do not suffice.
KENVAR_EXPORT i32 symboltable_add_new_symbol_v2p1(SymbolTable_V2P1* table, const char* s);
// Drops every symbol added since the table was written.
KENVAR_EXPORT void symboltable_reset_to_initial_v2p1(SymbolTable_V2P1* table);

}  // extern "C"

// Bytes of the table image at p (header, offsets and strings, up to the next multiple of 8 in
// address), or -1 when it does not fit in `size` bytes or is inconsistent (as
// symboltable_new_v2p1 refuses it).
i64 symboltable_image_size(const u8* p, u64 size);
