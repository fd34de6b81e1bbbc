// Symbol tables: mapping with its consistency checks, lookups and run-time additions.
#include "nn/decoders/symbol_table.h"

#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"

namespace {

constexpr i64 kHeader = static_cast<i64>(sizeof(SymbolTable_V2P1));

inline i64 slots_of(const SymbolTable_V2P1* t) { return i64{t->count} + t->free_entries; }
inline i64 area_of(const SymbolTable_V2P1* t) { return i64{t->bytes_used} + t->free_bytes; }

// The string of `id` when its offset lies inside the used bytes and it ends there; else null.
inline const char* symbol_at(const SymbolTable_V2P1* t, i32 id) {
  if (!t || id < 0 || id >= t->count) return nullptr;
  const i32 off = t->offsets[id];
  if (off < 0 || off >= t->bytes_used) return nullptr;
  const char* s = t->strings + off;
  return std::memchr(s, 0, static_cast<size_t>(t->bytes_used - off)) ? s : nullptr;
}

}  // namespace

i64 symboltable_image_size(const u8* p, u64 size) {
  if (!p || size < static_cast<u64>(kHeader)) return -1;
  SymbolTable_V2P1 h;
  std::memcpy(&h, p, sizeof h);
  if (h.count < 0 || h.bytes_used < 0 || h.free_entries < 0 || h.free_bytes < 0 ||
      h.free_entries > h.initial_free_entries || h.free_bytes > h.initial_free_bytes ||
      i64{h.initial_free_entries} - h.free_entries > h.count ||
      i64{h.initial_free_bytes} - h.free_bytes > h.bytes_used)
    return -1;
  const i64 strings = kHeader + 4 * slots_of(&h);
  const i64 total = (strings + area_of(&h) + 7) / 8 * 8;
  if (static_cast<u64>(total) > size) return -1;
  const i32* offsets = reinterpret_cast<const i32*>(p + kHeader);
  const u8* bytes = p + strings;
  for (i32 i = 0; i < h.count; ++i) {
    i32 off;
    std::memcpy(&off, offsets + i, sizeof off);
    if (off < 0 || off >= h.bytes_used || !std::memchr(bytes + off, 0, static_cast<size_t>(h.bytes_used - off)))
      return -1;
  }
  return total;
}

extern "C" {

SymbolTable_V2P1* symboltable_new_v2p1(u8** cursor, u8 scrambled, u64 size) {
  if (!cursor || !*cursor || !IS_ALIGNED(*cursor, 8)) return nullptr;
  const i64 total = symboltable_image_size(*cursor, size);
  if (total < 0) return nullptr;
  auto* t = reinterpret_cast<SymbolTable_V2P1*>(*cursor);
  t->offsets = reinterpret_cast<i32*>(*cursor + kHeader);
  t->strings = reinterpret_cast<char*>(t->offsets + slots_of(t));
  if (scrambled) {
    u8* s = reinterpret_cast<u8*>(t->strings);
    for (i32 i = 0; i < t->bytes_used; ++i)
      if (s[i] != 0) s[i] = static_cast<u8>(s[i] ^ SYMBOLTABLE_SCRAMBLE_KEY_V2P1);
  }
  *cursor += total;
  return t;
}

const char* symboltable_spell_v2p1(const SymbolTable_V2P1* table, i32 id) { return symbol_at(table, id); }

i32 symboltable_lookup_v2p1(const SymbolTable_V2P1* table, const char* s) {
  if (!table || !s) return -1;
  for (i32 i = 0; i < table->count; ++i) {
    const char* t = symbol_at(table, i);
    if (t && std::strcmp(t, s) == 0) return i;
  }
  return -1;
}

i32 symboltable_lookup_single_char_v2p1(const SymbolTable_V2P1* table, u8 c) {
  if (!table) return -1;
  const char lower = static_cast<char>(c);
  const char upper = static_cast<char>(c - 32);
  for (i32 i = 0; i < table->count; ++i) {
    const char* t = symbol_at(table, i);
    if (t && (t[0] == lower || (c >= 'a' && t[0] == upper))) return i;
  }
  return -1;
}

i32 symboltable_add_new_symbol_v2p1(SymbolTable_V2P1* table, const char* s) {
  if (!table || !s) return -1;
  const size_t need = std::strlen(s) + 1;
  if (table->free_entries < 1 || table->free_bytes < 0 || need > static_cast<size_t>(table->free_bytes)) {
    nn_log("ERROR: not enough space in symbol table for add_new_symbol\n");
    return -1;
  }
  const i32 id = table->count;
  table->offsets[id] = table->bytes_used;
  std::memcpy(table->strings + table->bytes_used, s, need);
  table->free_entries -= 1;
  table->count += 1;
  table->bytes_used += static_cast<i32>(need);
  table->free_bytes -= static_cast<i32>(need);
  return id;
}

void symboltable_reset_to_initial_v2p1(SymbolTable_V2P1* table) {
  if (!table) return;
  const i64 entries = i64{table->initial_free_entries} - table->free_entries;
  const i64 bytes = i64{table->initial_free_bytes} - table->free_bytes;
  if (entries < 0 || bytes < 0 || entries > table->count || bytes > table->bytes_used) return;
  table->count -= static_cast<i32>(entries);
  table->bytes_used -= static_cast<i32>(bytes);
  table->free_entries = table->initial_free_entries;
  table->free_bytes = table->initial_free_bytes;
}

}  // extern "C"
