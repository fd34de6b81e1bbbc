// Symbol tables: mapping with its consistency checks, lookups and run-time additions.
#include "nn/decoders/symbol_table.h"

#include <cstdint>
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"

namespace {

// Maps a table of numbered strings in place and lets strings be added at run time. The image holds
// a header, offset slots and a string area, the last two with free room at their ends.
// symboltable_image_size checks the layout before symboltable_new_v2p1 stores the two pointers
// that the other calls go through. An addition moves room from the free counters to the used ones
// and the reset moves it back, so ids of the original entries never change.
constexpr i64 kHeader = static_cast<i64>(sizeof(SymbolTable_V2P1));

// A table may sit at any address (an FST image places the input table right after its result
// buffer), so its words are read and written through byte copies.
template <class T>
inline T load_at(const void* table, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const u8*>(table) + offset, sizeof v);
  return v;
}
template <class T>
inline void store_at(void* table, size_t offset, T v) {
  std::memcpy(static_cast<u8*>(table) + offset, &v, sizeof v);
}

#define TABLE_FIELD(name) offsetof(SymbolTable_V2P1, name)

// The words of a mapped table.
struct View {
  i32 count, bytes_used, initial_free_entries, initial_free_bytes, free_entries, free_bytes;
  u8* offsets;
  char* strings;
  i32 offset(i32 id) const { return load_at<i32>(offsets, 4 * static_cast<size_t>(id)); }
};

View view_of(const SymbolTable_V2P1* t) {
  View v;
  v.count = load_at<i32>(t, TABLE_FIELD(count));
  v.bytes_used = load_at<i32>(t, TABLE_FIELD(bytes_used));
  v.initial_free_entries = load_at<i32>(t, TABLE_FIELD(initial_free_entries));
  v.initial_free_bytes = load_at<i32>(t, TABLE_FIELD(initial_free_bytes));
  v.free_entries = load_at<i32>(t, TABLE_FIELD(free_entries));
  v.free_bytes = load_at<i32>(t, TABLE_FIELD(free_bytes));
  v.offsets = load_at<u8*>(t, TABLE_FIELD(offsets));
  v.strings = load_at<char*>(t, TABLE_FIELD(strings));
  return v;
}

// Both totals survive additions, since what leaves the free counter joins the used one: 4 used + 2
// free becomes 5 + 1. That keeps the string area where it was mapped.
inline i64 slots_of(const View& t) { return i64{t.count} + t.free_entries; }
inline i64 area_of(const View& t) { return i64{t.bytes_used} + t.free_bytes; }

// The string of `id` when its offset lies inside the used bytes and it ends there; else null.
inline const char* symbol_at(const View& t, i32 id) {
  if (id < 0 || id >= t.count) return nullptr;
  const i32 off = t.offset(id);
  if (off < 0 || off >= t.bytes_used) return nullptr;
  const char* s = t.strings + off;
  return std::memchr(s, 0, static_cast<size_t>(t.bytes_used - off)) ? s : nullptr;
}

}  // namespace

i64 symboltable_image_size(const u8* p, u64 size) {
  if (!p || size < static_cast<u64>(kHeader)) return -1;
  View h{};
  h.count = load_at<i32>(p, TABLE_FIELD(count));
  h.bytes_used = load_at<i32>(p, TABLE_FIELD(bytes_used));
  h.initial_free_entries = load_at<i32>(p, TABLE_FIELD(initial_free_entries));
  h.initial_free_bytes = load_at<i32>(p, TABLE_FIELD(initial_free_bytes));
  h.free_entries = load_at<i32>(p, TABLE_FIELD(free_entries));
  h.free_bytes = load_at<i32>(p, TABLE_FIELD(free_bytes));
  // The gap between initial and current free room is what has been added, so it cannot exceed what
  // is in use: 10 free at first and 7 now means count is at least 3.
  if (h.count < 0 || h.bytes_used < 0 || h.free_entries < 0 || h.free_bytes < 0 ||
      h.free_entries > h.initial_free_entries || h.free_bytes > h.initial_free_bytes ||
      i64{h.initial_free_entries} - h.free_entries > h.count ||
      i64{h.initial_free_bytes} - h.free_bytes > h.bytes_used)
    return -1;
  const i64 strings = kHeader + 4 * slots_of(h);
  // The table ends on the next multiple of 8 in address.
  const i64 misalign = static_cast<i64>(reinterpret_cast<uintptr_t>(p) % 8);
  // For a table 4 bytes past a multiple of 8 with 101 bytes of content, (4 + 101 + 7) / 8 * 8 - 4
  // = 108, and 4 + 108 is a multiple of 8.
  const i64 total = (misalign + strings + area_of(h) + 7) / 8 * 8 - misalign;
  if (static_cast<u64>(total) > size) return -1;
  const u8* bytes = p + strings;
  // Works on scrambled tables too, as scrambling leaves zero bytes, and so the terminators, as
  // they are.
  for (i32 i = 0; i < h.count; ++i) {
    const i32 off = load_at<i32>(p + kHeader, 4 * static_cast<size_t>(i));
    if (off < 0 || off >= h.bytes_used || !std::memchr(bytes + off, 0, static_cast<size_t>(h.bytes_used - off)))
      return -1;
  }
  return total;
}

extern "C" {

SymbolTable_V2P1* symboltable_new_v2p1(u8** cursor, u8 scrambled, u64 size) {
  if (!cursor || !*cursor) return nullptr;
  u8* const p = *cursor;
  const i64 total = symboltable_image_size(p, size);
  if (total < 0) return nullptr;
  auto* t = reinterpret_cast<SymbolTable_V2P1*>(p);
  u8* offsets = p + kHeader;
  char* strings = reinterpret_cast<char*>(offsets + 4 * (i64{load_at<i32>(p, TABLE_FIELD(count))} +
                                                         load_at<i32>(p, TABLE_FIELD(free_entries))));
  // These are absolute addresses, so a mapped table must not be moved without mapping it again.
  store_at(p, TABLE_FIELD(offsets), offsets);
  store_at(p, TABLE_FIELD(strings), strings);
  if (scrambled) {
    u8* s = reinterpret_cast<u8*>(strings);
    const i32 used = load_at<i32>(p, TABLE_FIELD(bytes_used));
    // Decoded in place, so pass scrambled only once for the same bytes: a second XOR would
    // scramble them again.
    for (i32 i = 0; i < used; ++i)
      if (s[i] != 0) s[i] = static_cast<u8>(s[i] ^ SYMBOLTABLE_SCRAMBLE_KEY_V2P1);
  }
  *cursor += total;
  return t;
}

const char* symboltable_spell_v2p1(const SymbolTable_V2P1* table, i32 id) {
  return table ? symbol_at(view_of(table), id) : nullptr;
}

i32 symboltable_lookup_v2p1(const SymbolTable_V2P1* table, const char* s) {
  if (!table || !s) return -1;
  const View v = view_of(table);
  // A linear scan; among duplicates the lowest id wins.
  for (i32 i = 0; i < v.count; ++i) {
    const char* t = symbol_at(v, i);
    if (t && std::strcmp(t, s) == 0) return i;
  }
  return -1;
}

i32 symboltable_lookup_single_char_v2p1(const SymbolTable_V2P1* table, u8 c) {
  if (!table) return -1;
  const View v = view_of(table);
  const char lower = static_cast<char>(c);
  // Only the first byte of a symbol is compared, so 'b' (98) finds a symbol starting with b or B
  // (66), whichever has the lower id, while 'B' does not find b.
  const char upper = static_cast<char>(c - 32);
  for (i32 i = 0; i < v.count; ++i) {
    const char* t = symbol_at(v, i);
    if (t && (t[0] == lower || (c >= 'a' && t[0] == upper))) return i;
  }
  return -1;
}

i32 symboltable_add_new_symbol_v2p1(SymbolTable_V2P1* table, const char* s) {
  if (!table || !s) return -1;
  const View v = view_of(table);
  const size_t need = std::strlen(s) + 1;
  // need includes the terminator, and its bound by free_bytes keeps the i32 casts below exact.
  if (v.free_entries < 1 || v.free_bytes < 0 || need > static_cast<size_t>(v.free_bytes)) {
    nn_log("ERROR: not enough space in symbol table for add_new_symbol\n");
    return -1;
  }
  // The old count becomes the id and the old bytes_used the offset: adding "cat" at 20 used bytes
  // stores offset 20 and leaves 24 used. Duplicates are not looked for.
  const i32 id = v.count;
  store_at<i32>(v.offsets, 4 * static_cast<size_t>(id), v.bytes_used);
  std::memcpy(v.strings + v.bytes_used, s, need);
  store_at<i32>(table, TABLE_FIELD(free_entries), v.free_entries - 1);
  store_at<i32>(table, TABLE_FIELD(count), v.count + 1);
  store_at<i32>(table, TABLE_FIELD(bytes_used), v.bytes_used + static_cast<i32>(need));
  store_at<i32>(table, TABLE_FIELD(free_bytes), v.free_bytes - static_cast<i32>(need));
  return id;
}

void symboltable_reset_to_initial_v2p1(SymbolTable_V2P1* table) {
  if (!table) return;
  const View v = view_of(table);
  const i64 entries = i64{v.initial_free_entries} - v.free_entries;
  const i64 bytes = i64{v.initial_free_bytes} - v.free_bytes;
  // Counters that disagree leave the table as it is. Additions sit at the end, so lowering the
  // counters is enough to drop them; pointers to dropped strings then see whatever is added next.
  if (entries < 0 || bytes < 0 || entries > v.count || bytes > v.bytes_used) return;
  store_at<i32>(table, TABLE_FIELD(count), v.count - static_cast<i32>(entries));
  store_at<i32>(table, TABLE_FIELD(bytes_used), v.bytes_used - static_cast<i32>(bytes));
  store_at<i32>(table, TABLE_FIELD(free_entries), v.initial_free_entries);
  store_at<i32>(table, TABLE_FIELD(free_bytes), v.initial_free_bytes);
}

}  // extern "C"
