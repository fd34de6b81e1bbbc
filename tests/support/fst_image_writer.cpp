/*
 * Builds an FST image by appending each region to one byte vector and recording its offset.
 * FstImageWriter first collects arcs, finals, starts and slots; write() then works out counts and
 * capacities, lays out the regions in a fixed order, and fills in the header last, because the
 * padded buffer sizes are known only then. The region order and header fields must stay in step
 * with what fst_load_v2p1 reads.
 */
#include "support/fst_image_writer.h"

#include <algorithm>
#include <stdexcept>

namespace kvtest {

namespace {

// Copies with memcpy because the write position need not be aligned for T; values land in host
// byte order.
template <class T>
void append(std::vector<u8>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Rounds the size up with zeros: 13 becomes 16, and 16 stays.
void pad8(std::vector<u8>& out) { out.resize((out.size() + 7) / 8 * 8, 0); }

// Reserves `bytes` zero bytes; their offset.
size_t reserve(std::vector<u8>& out, size_t bytes) {
  const size_t at = out.size();
  out.resize(at + bytes, 0);
  return at;
}

}  // namespace

std::vector<u8> fst_symbol_table(const FstSymbols& symbols, bool scrambled, size_t at) {
  std::vector<u8> strings;
  std::vector<i32> offsets;
  for (const std::string& name : symbols.names) {
    // The key XORed with itself gives 0, which would read as the end of the string.
    if (scrambled && name.find(static_cast<char>(SYMBOLTABLE_SCRAMBLE_KEY_V2P1)) != std::string::npos)
      throw std::invalid_argument("a scrambled symbol may not hold the key byte");
    offsets.push_back(static_cast<i32>(strings.size()));
    strings.insert(strings.end(), name.begin(), name.end());
    strings.push_back(0);
  }
  // Terminators stay 0, so string ends can still be found in the scrambled bytes.
  if (scrambled)
    for (u8& b : strings)
      if (b != 0) b = static_cast<u8>(b ^ SYMBOLTABLE_SCRAMBLE_KEY_V2P1);
  std::vector<u8> out;
  const i32 count = static_cast<i32>(offsets.size());
  const i32 used = static_cast<i32>(strings.size());
  for (i32 v : {count, used, symbols.free_entries, symbols.free_bytes, symbols.free_entries, symbols.free_bytes})
    append<i32>(out, v);
  append<u64>(out, 0);
  append<u64>(out, 0);
  for (i32 o : offsets) append<i32>(out, o);
  reserve(out, 4 * static_cast<size_t>(symbols.free_entries));
  out.insert(out.end(), strings.begin(), strings.end());
  reserve(out, static_cast<size_t>(symbols.free_bytes));
  // The end is aligned within the image, not within the table: with at = 4 and 45 bytes here, the
  // size becomes 52, ending at 56.
  out.resize((at + out.size() + 7) / 8 * 8 - at, 0);
  return out;
}

FstImageWriter::FstImageWriter(i32 classes) : classes_(classes) {
  input_symbols_.names.push_back("<eps>");
  for (i32 c = 0; c < classes; ++c) input_symbols_.names.push_back("c" + std::to_string(c));
  output_symbols_.names.push_back("<eps>");
}

i32 FstImageWriter::addArc(i32 state, u32 input, u32 output, float weight, u32 next) {
  const i32 a = static_cast<i32>(arcs_.size());
  arcs_.push_back({input, output, weight, next, -1});
  // States may arrive in any order, and skipped ones get -1, meaning no arcs. The state must not
  // be negative.
  if (static_cast<size_t>(state) >= heads_.size()) {
    heads_.resize(static_cast<size_t>(state) + 1, -1);
    tails_.resize(static_cast<size_t>(state) + 1, -1);
  }
  // tails_ lets a new arc join the end of its chain without a walk: after arcs 0 and 2 on one
  // state, its head is 0, arc 0's next_arc is 2 and its tail is 2.
  if (tails_[state] < 0)
    heads_[state] = a;
  else
    arcs_[tails_[state]].next_arc = a;
  tails_[state] = a;
  return a;
}

FstImage FstImageWriter::write() const {
  const Settings& s = settings_;
  i32 states = state_count_;
  if (states < 0) {
    i64 top = std::max<i64>({s.start_state, s.root_state, static_cast<i64>(heads_.size()) - 1});
    for (const FstArc_V2P1& a : arcs_) top = std::max<i64>(top, a.next_state);
    for (i32 v : finals_) top = std::max<i64>(top, v);
    for (i32 v : starts_) top = std::max<i64>(top, v);
    for (const FstSlot_V2P1& sl : slots_) {
      // 0xFFFFFFFF marks an unset slot state; counted here, it would raise the top to 4294967295.
      if (sl.start_state != 0xFFFFFFFFu) top = std::max<i64>(top, sl.start_state);
      if (sl.end_state != 0xFFFFFFFFu) top = std::max<i64>(top, sl.end_state);
    }
    states = static_cast<i32>(top + 1);
  }
  const i32 narcs = static_cast<i32>(arcs_.size());
  // A capacity set by hand must not be below the number added: every arc is copied into a region
  // of this size.
  const i32 arc_cap = s.arc_capacity > 0 ? s.arc_capacity : narcs;
  const i32 state_cap = s.state_capacity > 0 ? s.state_capacity : states;
  const i32 final_cap = s.final_capacity > 0 ? s.final_capacity : static_cast<i32>(finals_.size());

  FstImage image;
  std::vector<u8>& out = image.bytes;
  FstImageLayout& lay = image.layout;
  out.resize(FST_HEADER_SIZE_V2P1, 0);

  lay.arcs = reserve(out, sizeof(FstArc_V2P1) * static_cast<size_t>(arc_cap));
  if (!arcs_.empty()) std::memcpy(out.data() + lay.arcs, arcs_.data(), sizeof(FstArc_V2P1) * arcs_.size());
  lay.states = out.size();
  for (i32 i = 0; i < state_cap; ++i) append<i32>(out, static_cast<size_t>(i) < heads_.size() ? heads_[i] : -1);
  lay.starts = out.size();
  for (i32 v : starts_) append<i32>(out, v);
  lay.finals = out.size();
  for (i32 v : finals_) append<i32>(out, v);
  reserve(out, 4 * static_cast<size_t>(final_cap - static_cast<i32>(finals_.size())));
  lay.slots = out.size();
  for (const FstSlot_V2P1& sl : slots_) {
    append<u32>(out, sl.id);
    append<u32>(out, sl.start_state);
    append<u32>(out, sl.end_state);
    append<u32>(out, 0);
  }
  lay.paths = reserve(out, sizeof(FstPath_V2P1) * static_cast<size_t>(s.path_capacity));
  lay.pool_a = reserve(out, sizeof(FstToken_V2P1) * static_cast<size_t>(s.token_capacity));
  lay.pool_b = reserve(out, sizeof(FstToken_V2P1) * static_cast<size_t>(s.token_capacity));
  // The mask is the head count minus one, so 63 gives 64 heads of 4 bytes, 256 bytes per array.
  const size_t heads = static_cast<size_t>(s.hash_mask) + 1;
  lay.heads_a = reserve(out, 4 * heads);
  lay.heads_b = reserve(out, 4 * heads);
  lay.result_labels = reserve(out, 4 * static_cast<size_t>(s.result_capacity));
  lay.result_frames = reserve(out, 4 * static_cast<size_t>(s.result_capacity));
  // The result buffer and the ring grow so that the next region starts on 8 bytes, unless the
  // sizes are kept as given.
  const i32 result_bytes =
      s.pad_regions ? s.result_buffer_size + static_cast<i32>((8 - (out.size() + s.result_buffer_size) % 8) % 8)
                    : s.result_buffer_size;
  // With 64 asked for at an offset 4 past a multiple of 8, 4 bytes are added and 68 reserved.
  lay.result_buffer = reserve(out, static_cast<size_t>(result_bytes));
  lay.input_symbols = out.size();
  // The table is told its image offset because, with pad_regions false, it may start off a
  // multiple of 8.
  const std::vector<u8> in = fst_symbol_table(input_symbols_, scrambled_, lay.input_symbols);
  out.insert(out.end(), in.begin(), in.end());
  lay.output_symbols = out.size();
  const std::vector<u8> outsyms = fst_symbol_table(output_symbols_, scrambled_, lay.output_symbols);
  out.insert(out.end(), outsyms.begin(), outsyms.end());
  const i32 ring_bytes = s.pad_regions ? (s.ring_capacity + 7) / 8 * 8 : s.ring_capacity;
  lay.ring = reserve(out, static_cast<size_t>(ring_bytes));
  lay.priors = out.size();
  // Classes without a prior get 0, and priors beyond classes_ are dropped.
  for (i32 c = 0; c < classes_; ++c) append<float>(out, static_cast<size_t>(c) < priors_.size() ? priors_[c] : 0.0f);
  pad8(out);
  lay.extra = reserve(out, 4 * static_cast<size_t>(s.extra_count));
  pad8(out);
  lay.frame_marks = out.size();
  for (i32 i = 0; i < s.frame_mark_capacity; ++i) append<i32>(out, -1);
  pad8(out);
  lay.end = out.size();

  Fst_V2P1 h{};
  h.arc_capacity = arc_cap;
  h.state_capacity = state_cap;
  h.num_finals = static_cast<i32>(finals_.size());
  h.final_capacity = final_cap;
  h.initial_states = states;
  h.initial_arcs = narcs;
  h.num_states = states;
  h.num_arcs = narcs;
  h.start_state = s.start_state;
  h.root_state = s.root_state;
  h.num_start_states = static_cast<i32>(starts_.size());
  h.path_capacity = s.path_capacity;
  h.token_capacity = s.token_capacity;
  h.hash_mask = s.hash_mask;
  h.beam = s.beam;
  h.initial_beam = s.beam;
  h.frame = s.frame;
  h.result_capacity = s.result_capacity;
  // The header takes the grown sizes, so they match the space reserved above.
  h.result_buffer_size = result_bytes;
  h.ring_capacity = ring_bytes;
  h.marker = scrambled_ ? FST_MARKER_SCRAMBLED_V2P1 : 0u;
  h.best_class = -1;
  h.end_time_limit = s.end_time_limit;
  h.detection_state = FST_STATE_SEARCHING;
  h.restart_token = s.restart_token;
  h.restart_factor = s.restart_factor;
  h.detected_path = -1;
  h.hold_frames = s.hold_frames;
  h.mode = s.mode;
  h.num_classes = classes_;
  h.num_slots = static_cast<i32>(slots_.size());
  h.extra_count = s.extra_count;
  h.frame_mark_capacity = s.frame_mark_capacity;
  h.detection_threshold = s.detection_threshold;
  // Stops before arcs: from that member on, the header keeps the zeros set by the first resize.
  std::memcpy(out.data(), &h, offsetof(Fst_V2P1, arcs));
  return image;
}

}  // namespace kvtest
