// Arbitrary bytes as an FST image, placed 8-aligned (poisoned around under ASan): load it with
// its size, decode a few frames, read the results, add a dynamic word, reset and decode again.
// The same bytes also go into a network as the image of an FstOP layer, which decodes a block of
// rows through the executor.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nn/decoders/fst.h"
#include "nn/decoders/fst_op.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/table/layer_table.h"
#include "support/fst_image_writer.h"
#include "support/fuzz_seeds.h"
#include "support/nn_image_writer.h"

namespace {

// Bounds the work per run. LLVMFuzzerTestOneInput tests it first and drops longer inputs, so the
// same limit holds for what it passes on to run_network.
constexpr size_t kMaxInput = 64 * 1024;
// Caps the score row that decode allocates and the block of 3 rows in network_around, so the
// product there stays at or below 12288.
constexpr i32 kMaxClasses = 4096;

// Scores of one frame from a generator seeded by the input: mostly ordinary, now and then
// extreme values (NaN and infinities included).
void fill_scores(std::mt19937& rng, std::vector<float>& s) {
  std::uniform_real_distribution<float> v(-8.0f, 1.0f);
  for (float& x : s) {
    // About 61 values in 64 come from the ordinary range. Draws 0, 1 and 2 give NaN, minus
    // infinity and 1e30, so a wide row usually holds some extreme value while a narrow one often
    // has none.
    const u32 r = rng() % 64;
    x = r == 0 ? std::numeric_limits<float>::quiet_NaN() : r == 1 ? -std::numeric_limits<float>::infinity()
                                                       : r == 2   ? 1e30f
                                                                  : v(rng);
  }
}

// num_classes sizes the row through an unsigned cast, so it has to be non-negative here. The upper
// limit is tested by the caller before exercise is entered.
void decode(Fst_V2P1* f, std::mt19937& rng, int frames) {
  std::vector<float> s(static_cast<size_t>(f->num_classes));
  for (int t = 0; t < frames; ++t) {
    fill_scores(rng, s);
    // Only the second frame is changed in place by the priors, so one run scores both raw and
    // normalised rows.
    if (t == 1) normilze_by_priors_v2p1(f, s.data());
    // A non-zero result ends the run early, which makes frames an upper limit. The counters are
    // checked only after an accepted frame.
    if (fst_forward_score_v2p1(f, s.data()) != 0) break;
    // The token count must stay strictly below its capacity, while the path count may reach its
    // capacity but not drop below 1. With the keyword seed's 8 tokens and 16 paths, that allows 0
    // to 7 and 1 to 16.
    if (f->num_tokens < 0 || f->num_tokens >= f->token_capacity) std::abort();
    if (f->num_paths < 1 || f->num_paths > f->path_capacity) std::abort();
  }
}

// Takes one decoder through three rounds of init and decode. The edits between them are made on a
// decoder that has already run, so each later round starts from changed arcs, words or start
// state.
void exercise(Fst_V2P1* f, std::mt19937& rng) {
  fst_init_v2p1(f);
  decode(f, rng, 6);
  fst_build_result_in_json_v2p1(f);
  build_recognition_result_v2p1(f, f->detected_path);
  if (f->result_length < 0 || f->result_length > f->result_capacity) std::abort();
  // Builds a second result from the highest path index over the first one. decode checks that at
  // least one path exists after each accepted frame, which keeps the index from going negative.
  build_recognition_result_v2p1(f, f->num_paths - 1);
  fst_build_result_in_json_v2p1(f);
  // The array has one byte more than the length of 16 given to the call.
  char chars[17];
  fst_get_in_chars_v2p1(f, chars, 16);
  fst_get_pause_duration_v2p1(f);
  compute_result_v2p1(f);
  // slots[0] exists only when the image carries a slot. Both words go to that same slot id, and
  // "light" is a prefix of "lights", so the second addition shares its opening letters with the
  // first.
  if (f->num_slots > 0) {
    const i32 id = static_cast<i32>(f->slots[0].id);
    fst_add_dynamic_slot_v2p1(f, id, "lights", "lights on");
    fst_add_dynamic_slot_v2p1(f, id, "light", "lights off");
  }
  fst_add_dynamic_arc_v2p1(f, 0, f->root_state, f->start_state, "up", 0);
  // num_arcs is read after the additions above, so it takes in any arcs they appended.
  fst_set_arc_v2p1(f, f->num_arcs, 1, 0, 0);
  fst_set_starting_state_v2p1(f, f->root_state);
  fst_init_v2p1(f);
  decode(f, rng, 3);
  fst_reset_to_initial_v2p1(f);
  fst_set_starting_state_to_root_v2p1(f);
  fst_init_v2p1(f);
  decode(f, rng, 2);
}

// A network whose FstOP layer takes `fst` as its image and a block of score rows.
std::vector<u8> network_around(const u8* fst, size_t size, i32 classes, i32 text) {
  kvtest::NnImageWriter w;
  const i32 rows = 3;
  std::vector<float> scores(static_cast<size_t>(rows * classes), -1.0f);
  for (size_t i = 0; i < scores.size(); i += 3) scores[i] = 0.0f;
  w.addTensor("scores", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {rows, classes}, DATATYPE_FLOAT32, scores.data()));
  w.addTensor("fst", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {static_cast<i32>(size)}, DATATYPE_UINT8, fst));
  w.addTensor("best", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1}, DATATYPE_FLOAT32));
  // A zero or negative text size from the header still gives a tensor of one byte.
  w.addTensor("text", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {text > 0 ? text : 1}, DATATYPE_UINT8));
  u64 bytes = 0;
  // The first call has no record to fill and supplies the byte count. The second writes the record
  // into storage of that size.
  fst_op_new_v2p1(nullptr, &bytes, 0);
  std::vector<u8> record(bytes);
  fst_op_new_v2p1(record.data(), &bytes, 0);
  w.addLayer("decode", record, {0, 1}, {2, 3});
  w.setInputs({0});
  w.setOutputs({2});
  return w.write().bytes;
}

void run_network(const uint8_t* data, size_t size) {
  // The size test comes before the header copy, since a shorter input has no complete header to
  // read.
  if (size < FST_HEADER_SIZE_V2P1 || size > (1u << 20)) return;
  Fst_V2P1 h;
  // The header is copied out because the input pointer carries no alignment promise. Its fields
  // are still raw input, so the next line limits them before they size any tensor.
  std::memcpy(&h, data, sizeof h);
  if (h.num_classes < 1 || h.num_classes > kMaxClasses || h.result_buffer_size > (1 << 16)) return;
  const std::vector<u8> image = network_around(data, size, h.num_classes, h.result_buffer_size);
  kvtest::NnPlacedImage placed(image, 0);
  u8* cursor = placed.data();
  Network_V2P1* net = network_load_v2p1(&cursor, placed.size());
  if (!net) return;
  network_init_v2p1(net);
  network_init_v2p1(net);
  for (int pass = 0; pass < 3; ++pass) network_forward_v2p1(net);
}

kvtest::FstImageWriter keyword_seed() {
  kvtest::FstImageWriter w(4);
  w.setInputSymbols({{"<eps>", "_", "l", "i", "g"}, 4, 16});
  w.setOutputSymbols({{"<eps>", "lights on", "wake up"}, 4, 48});
  // State 0 loops to itself on label 3 and branches on label 2 towards state 1 and label 4 towards
  // state 2. The branches emit outputs 1 and 2 ("lights on" and "wake up") and meet again in final
  // state 3.
  w.addArc(0, 3, 0, -0.1f, 0);
  w.addArc(0, 2, 1, -0.2f, 1);
  w.addArc(0, 4, 2, -0.3f, 2);
  w.addArc(1, 0, 0, 0.0f, 3);
  w.addArc(2, 0, 0, 0.0f, 3);
  w.addFinal(3);
  w.addStartState(0);
  w.addSlot(5, 0, 3);
  auto& s = w.settings();
  s.arc_capacity = 24;
  s.state_capacity = 16;
  s.token_capacity = 8;
  s.hash_mask = 7;
  s.path_capacity = 16;
  s.result_capacity = 4;
  s.result_buffer_size = 24;
  s.ring_capacity = 8;
  s.frame_mark_capacity = 8;
  s.detection_threshold = -2.0f;
  s.hold_frames = 1;
  s.end_time_limit = 40;
  s.restart_token = 1;
  s.restart_factor = 1;
  s.beam = 20.0f;
  return w;
}

void write_seeds(const char* dir) {
  kvtest::FstImageWriter plain = keyword_seed();
  kvtest::write_seed(dir, "keyword", plain.write().bytes);
  kvtest::FstImageWriter scrambled = keyword_seed();
  scrambled.setScrambled(true);
  scrambled.settings().mode = FST_MODE_TWO_CLASS_PAUSE_V2P1;
  scrambled.settings().hold_frames = 0;
  kvtest::write_seed(dir, "keyword_scrambled", scrambled.write().bytes);
  // A loop of epsilon arcs and a full pool.
  kvtest::FstImageWriter loops(3);
  loops.setOutputSymbols({{"<eps>", "go"}});
  // Each of the six states has an epsilon arc to the next state and a labelled arc two states on.
  // For k = 5 these lead to states 0 and 1, the second with label 3 and output 1, so the epsilon
  // arcs close into a ring.
  for (u32 k = 0; k < 6; ++k) {
    loops.addArc(static_cast<i32>(k), 0, 0, 0.0f, (k + 1) % 6);
    loops.addArc(static_cast<i32>(k), 2 + k % 2, k % 2, -0.5f, (k + 2) % 6);
  }
  loops.addFinal(4);
  // Three tokens are fewer than the six states of the ring, so following it can run into the
  // capacity.
  loops.settings().token_capacity = 3;
  loops.settings().hash_mask = 1;
  loops.settings().path_capacity = 4;
  kvtest::write_seed(dir, "loops", loops.write().bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // Seeding from the size keeps a replay of the same input identical. Inputs of equal length share
  // one score sequence.
  std::mt19937 rng(static_cast<u32>(size));
  {
    // The offset steps through multiples of 8 from 0 to 120. An input of 21 bytes gets (21 % 16) *
    // 8 = 40.
    kvtest::NnPlacedImage image(data, size, (size % 16) * 8);
    u8* cursor = image.data();
    Fst_V2P1* f = fst_load_v2p1(&cursor, static_cast<u64>(image.size()));
    if (f) {
      if (cursor < image.data() || cursor > image.data() + image.size()) std::abort();
      if (f->num_classes <= kMaxClasses) exercise(f, rng);
      // The decoded buffer loads again (or is refused, when an edit left a label without its symbol).
      cursor = image.data();
      if (fst_load_v2p1(&cursor, static_cast<u64>(image.size())) && cursor > image.data() + image.size()) std::abort();
    }
  }
  // Runs even when the direct load was refused, and starts from the original input bytes, not from
  // the image edited above.
  run_network(data, size);
  return 0;
}
