// FST image: loading with its checks, initialisation, reset, start and final states, and the
// dynamic slots that add words at run time.
#include "nn/decoders/fst.h"

#include <cstring>

#include "nn/engine/nn_log.h"

namespace {

// The header size is held as i64 so that the offset arithmetic and the comparisons below run in 64
// bits. The first array starts right after it.
constexpr i64 kHeader = FST_HEADER_SIZE_V2P1;

// Rounds a non-negative offset up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, and 16 stays 16.
inline i64 round8(i64 v) { return (v + 7) / 8 * 8; }

// Byte offsets of the arrays from the image start.
struct Layout {
  // Offsets rather than pointers, so that the whole image can be checked before the header's
  // pointer fields are written.
  i64 arcs, states, starts, finals, slots, paths, pool_a, pool_b, heads_a, heads_b;
  i64 result_labels, result_frames, result_buffer, input_symbols, output_symbols, ring, priors, extra, marks, end;
};

// Lays the arrays out after the header; false when a count is negative or an array passes `size`.
class Placer {
 public:
  // `base` is read by table() alone, since the symbol tables carry their own size; the other
  // arrays are placed from header counts.
  Placer(const u8* base, u64 size) : base_(base), size_(size) {}
  // Stores the current offset as the array's start, then moves past it. With a header of 416
  // bytes, 3 arcs of 20 bytes start at 416 and the states follow at 476. The counts come from i32
  // fields and the elements are small, so the i64 product cannot overflow. A failure sticks: ok_
  // stays false for all later calls.
  bool take(i64 count, i64 elem, i64* at) {
    if (!ok_ || count < 0) return ok_ = false;
    *at = at_;
    at_ += count * elem;
    return ok_ = static_cast<u64>(at_) <= size_;
  }
  // As take(), but pads the end to 8 bytes: 5 floats placed at 416 end at 436 and the next array
  // starts at 440. The bound is tested again because the padding itself can pass the size.
  bool take8(i64 count, i64 elem, i64* at) {
    if (!take(count, elem, at)) return false;
    at_ = round8(at_);
    return ok_ = static_cast<u64>(at_) <= size_;
  }
  // A position that should be 8-aligned and is not is logged; the layout goes on from there.
  bool aligned() {
    // The result of the note is not used, so a misaligned position does not reject the image.
    if (ok_) nn_note(at_ % 8 == 0, "IS_ALIGNED(buffer, 8)");
    return ok_;
  }
  bool table(i64* at) {
    if (!ok_) return false;
    *at = at_;
    // at_ is at most size_ while ok_ holds, so the subtraction does not wrap. The helper receives
    // the bytes left to bound the table by, and a negative answer rejects the image.
    const i64 n = symboltable_image_size(base_ + at_, size_ - static_cast<u64>(at_));
    if (n < 0) return ok_ = false;
    at_ += n;
    return true;
  }
  i64 at() const { return at_; }

 private:
  const u8* base_;
  u64 size_;
  i64 at_ = kHeader;
  bool ok_ = true;
};

bool place(const Fst_V2P1* f, const u8* base, u64 size, Layout* l) {
  // The number of heads must be a power of two: mask 7 passes because 8 & 7 is 0, mask 5 fails
  // because 6 & 5 is 4. The upper bound is tested first so that mask + 1 cannot overflow.
  if (f->hash_mask < 0 || f->hash_mask >= (1 << 30) || ((f->hash_mask + 1) & f->hash_mask) != 0) return false;
  Placer p(base, size);
  const i64 heads = i64{f->hash_mask} + 1;
  // The order of this chain is the image format: moving one call shifts every offset after it. The
  // first failure ends the chain, and the last term stores the total size and yields true.
  return p.take(f->arc_capacity, sizeof(FstArc_V2P1), &l->arcs) && p.take(f->state_capacity, 4, &l->states) &&
         p.take(f->num_start_states, 4, &l->starts) && p.take(f->final_capacity, 4, &l->finals) &&
         p.take(f->num_slots, sizeof(FstSlot_V2P1), &l->slots) &&
         p.take(f->path_capacity, sizeof(FstPath_V2P1), &l->paths) &&
         p.take(f->token_capacity, sizeof(FstToken_V2P1), &l->pool_a) &&
         p.take(f->token_capacity, sizeof(FstToken_V2P1), &l->pool_b) && p.take(heads, 4, &l->heads_a) &&
         p.take(heads, 4, &l->heads_b) && p.take(f->result_capacity, 4, &l->result_labels) &&
         p.take(f->result_capacity, 4, &l->result_frames) && p.take(f->result_buffer_size, 1, &l->result_buffer) &&
         p.aligned() && p.table(&l->input_symbols) && p.table(&l->output_symbols) &&
         p.take(f->ring_capacity, 1, &l->ring) && p.aligned() && p.take8(f->num_classes, 4, &l->priors) &&
         p.take8(f->extra_count, 4, &l->extra) && p.take8(f->frame_mark_capacity, 4, &l->marks) &&
         (l->end = p.at(), true);
}

template <class T>
inline T read_at(const u8* base, i64 offset, i64 index) {
  // Copies the bytes instead of casting, so the read needs no alignment. The checks go through
  // offsets because the pointers in the header are not set yet.
  T v;
  std::memcpy(&v, base + offset + index * static_cast<i64>(sizeof(T)), sizeof v);
  return v;
}

// The range is half open. Callers checking a count pass capacity + 1, in i64, so that a full array
// is accepted and the largest i32 does not overflow.
inline bool in_range(i64 v, i64 n) { return v >= 0 && v < n; }

// What the decoder will index: counts within their arrays, the live arcs' labels, targets and
// links, acyclic arc chains from every live state, and the start and root states.
bool consistent(const Fst_V2P1* f, const u8* base, const Layout& l) {
  // fst_init_v2p1 writes path record 0 and token 0 without testing the capacities, so each array
  // needs at least one element.
  if (f->num_classes < 1 || f->token_capacity < 1 || f->path_capacity < 1) return false;
  if (!in_range(f->initial_states, i64{f->state_capacity} + 1) || !in_range(f->num_states, i64{f->state_capacity} + 1) ||
      !in_range(f->initial_arcs, i64{f->arc_capacity} + 1) || !in_range(f->num_arcs, i64{f->arc_capacity} + 1) ||
      !in_range(f->num_finals, i64{f->final_capacity} + 1))
    return false;
  // The counts in use that callers read arrays by.
  if (!in_range(f->result_length, i64{f->result_capacity} + 1) || !in_range(f->num_tokens, i64{f->token_capacity} + 1) ||
      !in_range(f->num_next_tokens, i64{f->token_capacity} + 1) || !in_range(f->num_paths, i64{f->path_capacity} + 1))
    return false;
  // An image may be saved with dynamic entries in use, and a reset goes back to the initial
  // counts. Checking up to the larger count covers both situations.
  const i64 states = f->num_states > f->initial_states ? f->num_states : f->initial_states;
  const i64 arcs = f->num_arcs > f->initial_arcs ? f->num_arcs : f->initial_arcs;
  if (!in_range(f->start_state, states) || !in_range(f->root_state, states)) return false;
  i32 out_count;
  // Copied as bytes because the table may sit off its natural alignment.
  std::memcpy(&out_count, base + l.output_symbols + offsetof(SymbolTable_V2P1, count), sizeof out_count);
  for (i64 a = 0; a < arcs; ++a) {
    const FstArc_V2P1 arc = read_at<FstArc_V2P1>(base, l.arcs, a);
    // Input labels are class + 1, so num_classes itself is valid: 40 classes allow inputs 0 to 40.
    // Output 0 emits nothing and therefore passes without a symbol behind it.
    if (arc.input > static_cast<u32>(f->num_classes) || (arc.output != 0 && arc.output >= static_cast<u32>(out_count)) ||
        arc.next_state >= static_cast<u64>(states) || (arc.next_arc != -1 && !in_range(arc.next_arc, arcs)))
      return false;
  }
  for (i64 s = 0; s < states; ++s) {
    i64 a = read_at<i32>(base, l.states, s);
    if (a != -1 && !in_range(a, arcs)) return false;
    // A chain longer than the arc count runs in a cycle.
    for (i64 steps = 0; a != -1; ++steps) {
      // With 3 arcs, a chain without repeats is followed at steps 0, 1 and 2; still having an arc
      // at step 3 means that one was visited twice.
      if (steps >= arcs) return false;
      a = read_at<FstArc_V2P1>(base, l.arcs, a).next_arc;
    }
  }
  return true;
}

template <class T>
inline T* at(u8* base, i64 offset) {
  return reinterpret_cast<T*>(base + offset);
}

// Tests against the capacity, not the number in use: it guards the array index and does not tell
// whether the state has been built.
inline bool live_state(const Fst_V2P1* f, i64 s) { return in_range(s, f->state_capacity); }

// Follows the state's arc list to its last arc (bounded by the arc count); -1 for an empty list.
i32 last_arc(const Fst_V2P1* f, i32 state) {
  // Links are checked against the capacity at every hop because callers may rewrite arcs and heads
  // after loading. A link out of range counts as the end of the list, and the step limit stops a
  // cycle.
  i32 a = f->states[state];
  if (!in_range(a, f->arc_capacity)) return -1;
  for (i32 steps = 0; steps < f->arc_capacity; ++steps) {
    const i32 next = f->arcs[a].next_arc;
    if (!in_range(next, f->arc_capacity)) break;
    a = next;
  }
  return a;
}

// The first arc of the state whose input is `input` (and, with `with_output`, whose output is not 0).
i32 find_arc(const Fst_V2P1* f, i32 state, u32 input, bool with_output) {
  // An out-of-range head or link ends the search with -1. When several arcs match, the earliest in
  // the list wins.
  i32 a = f->states[state];
  for (i32 steps = 0; in_range(a, f->arc_capacity) && steps < f->arc_capacity; ++steps) {
    const FstArc_V2P1& arc = f->arcs[a];
    if (arc.input == input && (!with_output || arc.output != 0)) return a;
    a = arc.next_arc;
  }
  return -1;
}

// Takes the next free arc {input, output, weight 0, next} and appends it to the state's list.
i32 new_arc(Fst_V2P1* f, i32 state, u32 input, u32 output, u32 next) {
  // The caller must have checked that an arc is free and that the state is live. Appending at the
  // tail leaves the existing arcs first in search order and lets a reset drop the added ones by
  // cutting a single link per list.
  const i32 a = f->num_arcs;
  f->arcs[a] = FstArc_V2P1{input, output, 0.0f, next, -1};
  const i32 last = last_arc(f, state);
  if (last < 0)
    f->states[state] = a;
  else
    f->arcs[last].next_arc = a;
  f->num_arcs = a + 1;
  return a;
}

const FstSlot_V2P1* find_slot(const Fst_V2P1* f, i32 id) {
  // If two slots share an id, the first is used. `f` must not be null here; the callers test it.
  for (i32 i = 0; i < f->num_slots; ++i)
    if (f->slots[i].id == static_cast<u32>(id)) return &f->slots[i];
  return nullptr;
}

}  // namespace

extern "C" {

i32 fst_struct_size_v2p1(void) { return FST_HEADER_SIZE_V2P1; }

Fst_V2P1* fst_load_v2p1(u8** cursor, u64 size) {
  // The size must cover the header before place() reads any count from it.
  if (!cursor || !*cursor || size < static_cast<u64>(kHeader)) return nullptr;
  u8* const base = *cursor;
  if (!nn_check(IS_ALIGNED(base, 8), "IS_ALIGNED(buffer, 8)")) return nullptr;
  auto* f = reinterpret_cast<Fst_V2P1*>(base);
  Layout l;
  // place() goes first because consistent() reads the arrays through its offsets. Nothing has been
  // written up to here, which keeps the buffer unchanged on failure.
  if (!place(f, base, size, &l) || !consistent(f, base, l)) return nullptr;

  // These are absolute addresses into the caller's buffer, so the FST stops being valid if the
  // buffer is moved or freed. Pointer values stored in the image are overwritten.
  f->arcs = at<FstArc_V2P1>(base, l.arcs);
  f->states = at<i32>(base, l.states);
  f->start_states = at<i32>(base, l.starts);
  f->finals = at<i32>(base, l.finals);
  f->slots = at<FstSlot_V2P1>(base, l.slots);
  f->paths = at<FstPath_V2P1>(base, l.paths);
  f->pool_a = at<FstToken_V2P1>(base, l.pool_a);
  f->pool_b = at<FstToken_V2P1>(base, l.pool_b);
  f->current_pool = f->pool_a;
  f->next_pool = f->pool_b;
  f->heads_a = at<i32>(base, l.heads_a);
  f->heads_b = at<i32>(base, l.heads_b);
  f->next_heads = f->heads_b;
  f->result_labels = at<i32>(base, l.result_labels);
  f->result_frames = at<i32>(base, l.result_frames);
  f->result_buffer = at<char>(base, l.result_buffer);
  f->ring = at<char>(base, l.ring);
  f->priors = at<float>(base, l.priors);
  f->extra = at<i32>(base, l.extra);
  f->frame_marks = at<i32>(base, l.marks);

  // The marker is remembered before it is changed. Switching it to plain keeps a second load of
  // the same buffer from unscrambling the symbols again.
  const bool scrambled = f->marker == FST_MARKER_SCRAMBLED_V2P1;
  if (scrambled) f->marker = FST_MARKER_PLAIN_V2P1;
  // Both calls share this cursor: the second relies on the first having moved it from the input
  // table to the output table, so their order matters.
  u8* tables = base + l.input_symbols;
  f->input_symbols = symboltable_new_v2p1(&tables, scrambled, size - static_cast<u64>(l.input_symbols));
  f->output_symbols = symboltable_new_v2p1(&tables, scrambled, size - static_cast<u64>(l.output_symbols));
  *cursor = base + l.end;
  return f;
}

void fst_init_v2p1(Fst_V2P1* f) {
  if (!f) return;
  // The root of the path tree: no parent, no output, no sibling and no child. The token seeded
  // below refers to it by index 0.
  f->paths[0] = FstPath_V2P1{-1, 0, -1, -1};
  f->num_paths = 1;
  f->frame = 0;
  f->beam = f->initial_beam;
  // The pruning limit lies one beam under the best score, which starts at 0: a beam of 12 gives
  // -12, and the seed token with score 0 stays above it.
  f->threshold = -f->beam;
  f->detected_path = -1;
  f->detection_frame = -1;
  f->detection_start = -1;
  f->detection_duration = -1;
  f->best_length = -1;
  f->best_final_score = FST_NO_SCORE_V2P1;
  f->detection_score = FST_NO_SCORE_V2P1;
  f->peak_score = FST_NO_SCORE_V2P1;
  f->unused_score = FST_NO_SCORE_V2P1;
  f->ended = 0;
  f->pause_count = 0;
  f->ring_read = 0;
  f->ring_write = 0;
  f->frame_score = 0.0f;
  f->best_score = 0.0f;
  f->detection_state = FST_STATE_SEARCHING;
  f->current_pool = f->pool_a;
  clear_hashes_v2p1(f, f->heads_a);
  // The single seed token starts in start_state with zero scores and the root path. The state is
  // copied here, so a start state chosen later has no effect until the next initialisation.
  f->pool_a[0] = FstToken_V2P1{f->start_state, 0.0f, 0.0f, 0, 0, 0, -1, 1};
  f->num_tokens = 1;
  // -1 marks a frame for which no path count has been recorded yet.
  for (i32 i = 0; i < f->frame_mark_capacity; ++i) f->frame_marks[i] = -1;
}

void fst_reset_to_initial_v2p1(Fst_V2P1* f) {
  if (!f) return;
  // Tokens and paths are not touched, so fst_init_v2p1 has to run before decoding goes on;
  // otherwise tokens may still name dropped states.
  symboltable_reset_to_initial_v2p1(f->output_symbols);
  f->num_states = f->initial_states;
  f->num_arcs = f->initial_arcs;
  // Cuts links from the static part into the dynamic part. With 10 initial arcs, a static arc
  // linked to arc 10 becomes the end of its list again. The loop below does the same for states
  // whose first arc was added at run time.
  for (i32 a = 0; a < f->initial_arcs; ++a)
    if (f->arcs[a].next_arc >= f->initial_arcs) f->arcs[a].next_arc = -1;
  for (i32 s = 0; s < f->initial_states; ++s)
    if (f->states[s] >= f->initial_arcs) f->states[s] = -1;
}

i32 fst_set_starting_state_v2p1(Fst_V2P1* f, i32 state) {
  if (!f || !live_state(f, state)) return 0;
  // A state is accepted when the image lists it as a start state; otherwise the current one is
  // kept.
  for (i32 i = 0; i < f->num_start_states; ++i)
    if (f->start_states[i] == state) {
      f->start_state = state;
      return 1;
    }
  return 0;
}

i32 fst_set_starting_state_to_root_v2p1(Fst_V2P1* f) {
  if (!f) return 0;
  // The root needs no entry in the list of start states; loading has checked that it is a valid
  // state.
  f->start_state = f->root_state;
  return 1;
}

i32 fst_is_final_state_v2p1(const Fst_V2P1* f, i32 state) {
  if (!f) return 0;
  // Callers can write num_finals after loading, so it is capped by the array's capacity. A
  // negative count simply finds nothing.
  const i32 n = f->num_finals < f->final_capacity ? f->num_finals : f->final_capacity;
  for (i32 i = 0; i < n; ++i)
    if (f->finals[i] == state) return 1;
  return 0;
}

i32 fst_set_arc_v2p1(Fst_V2P1* f, i32 arc, u32 input, u32 output, u32 next) {
  if (!f || !in_range(arc, f->arc_capacity)) return 0;
  // This neither links the arc into a state nor changes num_arcs. Because the link becomes -1,
  // arcs that followed this one are no longer reached through it.
  f->arcs[arc] = FstArc_V2P1{input, output, 0.0f, next, -1};
  return 1;
}

i32 fst_get_dynamic_start_state_v2p1(const Fst_V2P1* f, i32 slot_id) {
  // A null FST and an unknown id give the same answer, -1. The state is returned as the slot holds
  // it, without a range check.
  const FstSlot_V2P1* slot = f ? find_slot(f, slot_id) : nullptr;
  return slot ? static_cast<i32>(slot->start_state) : -1;
}

i32 fst_get_dynamic_end_state_v2p1(const Fst_V2P1* f, i32 slot_id) {
  const FstSlot_V2P1* slot = f ? find_slot(f, slot_id) : nullptr;
  return slot ? static_cast<i32>(slot->end_state) : -1;
}

i32 fst_add_dynamic_slot_v2p1(Fst_V2P1* f, i32 slot_id, const char* characters, const char* word) {
  if (!f || !characters || !word) return 0;
  const FstSlot_V2P1* slot = find_slot(f, slot_id);
  // Slot states are not checked at load time, so they are checked here before they index the state
  // array.
  if (!slot || !live_state(f, static_cast<i32>(slot->start_state)) || !live_state(f, static_cast<i32>(slot->end_state))) {
    nn_log("ERROR: Could not identify dynamic slot id %d\n", slot_id);
    return 0;
  }
  // A word already in the output table keeps its id, so adding it to a second slot takes no new
  // symbol.
  i32 id = symboltable_lookup_v2p1(f->output_symbols, word);
  if (id < 0) id = symboltable_add_new_symbol_v2p1(f->output_symbols, word);
  // A word that the output table cannot hold would leave an arc without a symbol.
  if (id < 0) return 0;
  return fst_add_dynamic_arc_v2p1(f, slot_id, static_cast<i32>(slot->start_state), static_cast<i32>(slot->end_state),
                                  characters, id);
}

i32 fst_add_dynamic_arc_v2p1(Fst_V2P1* f, i32, i32 start, i32 end, const char* characters, i32 word_id) {
  if (!f || !characters || word_id < 0 || !live_state(f, start) || !live_state(f, end)) return 0;
  // A count equal to its capacity is accepted, since a word whose path already exists may need no
  // new arc or state.
  if (!in_range(f->num_arcs, i64{f->arc_capacity} + 1) || !in_range(f->num_states, i64{f->state_capacity} + 1)) return 0;
  // Spelling works byte by byte, so a multi-byte character needs a symbol for each of its bytes.
  // The cast to u8 below keeps bytes from 0x80 up from turning negative.
  const size_t len = std::strlen(characters);
  // Every character needs an input symbol; nothing is built for a word that has none.
  for (size_t i = 0; i < len; ++i)
    if (symboltable_lookup_single_char_v2p1(f->input_symbols, static_cast<u8>(characters[i])) < 0) {
      nn_log("ERROR: Could not find matching symbol for %s", characters + i);
      return 0;
    }
  // The shared prefix.
  i32 state = start;
  // Follows existing arcs as far as the spelling agrees. With "cat" present, adding "car" reuses
  // the arcs for c and a, then needs one state and two arcs: one for r and one that emits the
  // word.
  size_t i = 0;
  for (; i < len; ++i) {
    const i32 sym = symboltable_lookup_single_char_v2p1(f->input_symbols, static_cast<u8>(characters[i]));
    const i32 a = find_arc(f, state, static_cast<u32>(sym), false);
    if (a < 0 || !live_state(f, static_cast<i32>(f->arcs[a].next_state))) break;
    state = static_cast<i32>(f->arcs[a].next_state);
  }
  if (i == len) {
    // The spelling already exists in full. If an epsilon arc here emits a word, its id is replaced
    // and nothing is allocated, so the latest word with this spelling wins. Without such an arc,
    // as when "car" is added after "cart", the loop below is skipped and the emitting arc is
    // appended.
    const i32 a = find_arc(f, state, 0, true);
    if (a >= 0) {
      f->arcs[a].output = static_cast<u32>(word_id);
      return 1;
    }
  }
  for (; i < len; ++i) {
    // Each remaining character takes one arc and one state, and both are checked before either is
    // taken.
    if (f->num_arcs >= f->arc_capacity) {
      nn_log("ERROR: Not enough empty arcs");
      return 0;
    }
    if (f->num_states >= f->state_capacity) {
      nn_log("ERROR: Not enough empty states");
      return 0;
    }
    const i32 sym = symboltable_lookup_single_char_v2p1(f->input_symbols, static_cast<u8>(characters[i]));
    const i32 next = f->num_states++;
    // The entry may hold an old arc index, for example after a reset, and must be emptied before
    // the next arc is appended to this state.
    f->states[next] = -1;
    new_arc(f, state, static_cast<u32>(sym), 0, static_cast<u32>(next));
    state = next;
  }
  // The closing arc needs room of its own but no state, because it leads to the existing `end`.
  if (f->num_arcs >= f->arc_capacity) {
    nn_log("ERROR: Not enough empty arcs");
    return 0;
  }
  // The word is emitted on this epsilon arc and not on a character arc, so words with a common
  // prefix can share the arcs before it. An empty spelling reduces to this one arc from `start` to
  // `end`.
  new_arc(f, state, 0, static_cast<u32>(word_id), static_cast<u32>(end));
  return 1;
}

void clear_hashes_v2p1(const Fst_V2P1* f, i32* heads) {
  if (!f || !heads || f->hash_mask < 0) return;
  // Four bytes of 0xFF read as -1, the empty-chain mark. `heads` must hold hash_mask + 1 entries:
  // mask 7 clears 8 heads, or 32 bytes.
  std::memset(heads, 0xFF, (static_cast<size_t>(f->hash_mask) + 1) * sizeof(i32));
}

}  // extern "C"
