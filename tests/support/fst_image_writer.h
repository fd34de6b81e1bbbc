// FST images for tests: a header with its capacities, arcs added as (state, in, out, weight,
// next) with the state heads and arc chains kept in insertion order, final and allowed start
// lists, dynamic slots, two symbol tables (optionally scrambled), class priors and the arrays the
// decoder works in, laid out as fst_load_v2p1 reads them. The layout gives every region's offset,
// so a test can break one field.
//
//   kvtest::FstImageWriter w(3);                       // three classes: labels 1..3
//   w.setOutputSymbols({{"<eps>", "go"}});
//   w.addArc(0, 2, 1, 0.0f, 1);                        // 0 -(class 1 : go)-> 1
//   w.addFinal(1);
//   kvtest::FstImage image = w.write();
//   kvtest::NnPlacedImage placed(image.bytes, 0);
//   u8* cursor = placed.data();
//   Fst_V2P1* fst = fst_load_v2p1(&cursor, placed.size());
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "nn/decoders/fst.h"
#include "support/nn_image_writer.h"

namespace kvtest {

// A symbol table: its strings and the room left for symbols added at run time.
struct FstSymbols {
  std::vector<std::string> names;
  i32 free_entries = 0;
  i32 free_bytes = 0;
};

// The bytes of a symbol table image (optionally scrambled with the library's key; a string that
// holds the key byte is refused with std::invalid_argument), padded to end on a multiple of 8 from
// the image start when the table sits at offset `at`.
std::vector<u8> fst_symbol_table(const FstSymbols& symbols, bool scrambled = false, size_t at = 0);

// Byte offsets of the regions of a written image, from its start.
struct FstImageLayout {
  size_t arcs = 0, states = 0, starts = 0, finals = 0, slots = 0, paths = 0, pool_a = 0, pool_b = 0;
  size_t heads_a = 0, heads_b = 0, result_labels = 0, result_frames = 0, result_buffer = 0;
  size_t input_symbols = 0, output_symbols = 0, ring = 0, priors = 0, extra = 0, frame_marks = 0, end = 0;
};

struct FstImage {
  std::vector<u8> bytes;
  FstImageLayout layout;

  template <class T>
  void put(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  template <class T>
  T get(size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  // A header field by its offset in Fst_V2P1.
  template <class T>
  void setHeader(size_t field, T value) {
    put<T>(field, value);
  }
  // A field of arc `arc` by its offset in FstArc_V2P1.
  template <class T>
  void setArc(i32 arc, size_t field, T value) {
    put<T>(layout.arcs + sizeof(FstArc_V2P1) * static_cast<size_t>(arc) + field, value);
  }
  void setStateHead(i32 state, i32 arc) { put<i32>(layout.states + 4 * static_cast<size_t>(state), arc); }
};

class FstImageWriter {
 public:
  // Header words as written; a capacity left at 0 becomes exactly what was added.
  struct Settings {
    i32 arc_capacity = 0;
    i32 state_capacity = 0;
    i32 final_capacity = 0;
    i32 path_capacity = 256;
    i32 token_capacity = 64;
    i32 hash_mask = 63;
    i32 result_capacity = 16;
    i32 result_buffer_size = 64;  // grown to end on 8 bytes
    i32 ring_capacity = 16;       // rounded up to 8
    // False: the result buffer and the ring keep the sizes above, so the regions after them may
    // start off a multiple of 8.
    bool pad_regions = true;
    i32 frame_mark_capacity = 256;
    i32 extra_count = 0;
    float beam = 1000.0f;  // initial beam
    float detection_threshold = 0.0f;
    u32 end_time_limit = 0;
    i32 hold_frames = 0;
    i32 mode = 0;
    i32 restart_token = 0;
    i32 restart_factor = 0;
    i32 start_state = 0;
    i32 root_state = 0;
    i32 frame = 0;
  };

  // `classes` scores per frame; input labels 0 .. classes.
  explicit FstImageWriter(i32 classes);

  Settings& settings() { return settings_; }
  // Appends an arc to the state's chain; its index.
  i32 addArc(i32 state, u32 input, u32 output, float weight, u32 next);
  void addFinal(i32 state) { finals_.push_back(state); }
  void addStartState(i32 state) { starts_.push_back(state); }
  void addSlot(u32 id, u32 start, u32 end) { slots_.push_back({id, start, end, 0}); }
  // States of the static part (default: one more than the largest state named anywhere).
  void setStateCount(i32 n) { state_count_ = n; }
  // Defaults: input "<eps>" then one symbol per class ("c0", "c1", ...); output "<eps>".
  void setInputSymbols(FstSymbols s) { input_symbols_ = std::move(s); }
  void setOutputSymbols(FstSymbols s) { output_symbols_ = std::move(s); }
  void setPriors(std::vector<float> p) { priors_ = std::move(p); }
  void setScrambled(bool on) { scrambled_ = on; }

  FstImage write() const;

 private:
  i32 classes_;
  Settings settings_;
  std::vector<FstArc_V2P1> arcs_;
  std::vector<i32> heads_, tails_;
  std::vector<i32> finals_, starts_;
  std::vector<FstSlot_V2P1> slots_;
  i32 state_count_ = -1;
  FstSymbols input_symbols_, output_symbols_;
  std::vector<float> priors_;
  bool scrambled_ = false;
};

// An image copied to an 8-aligned place (poisoned around under ASan) and loaded there; fst() is
// null when the load refused it.
class FstLoaded {
 public:
  explicit FstLoaded(const std::vector<u8>& bytes, size_t phase = 0) : placed_(bytes, phase) {
    u8* cursor = placed_.data();
    fst_ = fst_load_v2p1(&cursor, static_cast<u64>(placed_.size()));
    end_ = static_cast<size_t>(cursor - placed_.data());
  }
  explicit FstLoaded(const FstImage& image, size_t phase = 0) : FstLoaded(image.bytes, phase) {}
  Fst_V2P1* fst() const { return fst_; }
  Fst_V2P1* operator->() const { return fst_; }
  u8* data() { return placed_.data(); }
  std::vector<u8> bytes() const { return placed_.bytes(); }
  // Where the loader left the cursor, from the image start.
  size_t end() const { return end_; }

 private:
  NnPlacedImage placed_;
  Fst_V2P1* fst_ = nullptr;
  size_t end_ = 0;
};

}  // namespace kvtest
