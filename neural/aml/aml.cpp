// AML command recogniser: container load, reset, per-buffer processing and the parameters.
#include "neural/aml/aml.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "nn/engine/nn_log.h"
#include "nn/table/layer_table.h"

namespace {

// Score given to the classes other than class 0 in a blanked history row, low enough that a path
// through them cannot compete with class 0, which gets 0.
constexpr float kBlank = -1e10f;
// Written over FST 1's detection score when a detection is taken back, either by the second pass
// or by a "Negative" result text.
constexpr float kWithdrawn = -1000.0f;
constexpr float kSecondPassBelow = -1.3f;

bool aligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7u) == 0; }

// Rounds up to the next multiple of 8 and leaves an aligned pointer as it is. A result equal to
// `end` is still accepted, so a caller must check the remaining bytes before reading.
u8* align8(u8* p, const u8* end) {
  const uintptr_t v = (reinterpret_cast<uintptr_t>(p) + 7u) & ~uintptr_t{7};
  return v <= reinterpret_cast<uintptr_t>(end) ? reinterpret_cast<u8*>(v) : nullptr;
}

// Maps an FST image that must end at or before `end`.
Fst_V2P1* load_fst(u8** cursor, const u8* end) {
  if (!*cursor || *cursor > end || !aligned8(*cursor)) return nullptr;
  // The loader advances a local copy, so the caller's cursor stays put on failure.
  u8* c = *cursor;
  Fst_V2P1* f = fst_load_v2p1(&c, static_cast<u64>(end - c));
  if (!f || c > end) return nullptr;
  *cursor = c;
  return f;
}

// Copies the two table entries chosen by the configuration into the grammars. load_tables has
// already checked both indices against table_size. A container without tables has no FST 1 and no
// table, and nothing happens.
void set_thresholds(Aml* a) {
  const AmlConfig& c = a->config;
  if (!a->fst1 || !a->table) return;
  const float detection = a->table[c.detection_index];
  const float level = a->table[c.level_index];
  a->fst1->detection_threshold = detection;
  a->fst1->confidence_threshold = level;
  if (c.grammar_mode == 3 && a->fst2 && a->fst3) {
    a->fst2->detection_threshold = detection;
    a->fst2->confidence_threshold = level;
    a->fst3->detection_threshold = detection;
    a->fst3->confidence_threshold = level;
  }
}

// Reads the configuration block, the table and the grammars from *cursor up to `end`; on
// success the instance fields are replaced and *cursor moves past them. `check_mode` compares FST
// 1's mode word with the expected one first.
u32 load_tables(Aml* a, u8* base, u8** cursor, const u8* end, bool check_mode) {
  // Parsing works on locals, and the instance fields are assigned together at the end, so a
  // rejected block leaves the instance's pointers and configuration as they were.
  u8* c = *cursor;
  if (!c || c < base || c > end || static_cast<size_t>(end - c) < sizeof(AmlConfig)) return AML_BAD_CONTAINER;
  AmlConfig cfg;
  std::memcpy(&cfg, c, sizeof cfg);
  const u32 config_offset = static_cast<u32>(c - base);
  c += sizeof cfg;
  // table_size is tested for at least 1 first, so the cast to u64 cannot turn a negative count
  // into a huge one, and the byte count is formed in 64 bits. Both indices must name an existing
  // entry because set_thresholds reads them unchecked.
  if (cfg.table_size < 1 || cfg.detection_index < 0 || cfg.detection_index >= cfg.table_size ||
      cfg.level_index < 0 || cfg.level_index >= cfg.table_size ||
      static_cast<u64>(cfg.table_size) * 4u > static_cast<u64>(end - c) || !IS_ALIGNED(c, 4))
    return AML_BAD_CONTAINER;
  float* table = reinterpret_cast<float*>(c);
  // load_fst refuses an unaligned image, so the padding after the table is skipped here. With c on
  // an 8-byte boundary, 5 floats take 20 bytes and the first FST starts at offset 24.
  c = align8(c + 4 * static_cast<size_t>(cfg.table_size), end);
  if (!c) return AML_BAD_CONTAINER;
  if (check_mode) {
    // The header must lie inside the range before its mode word is read, since load_fst has not
    // yet checked the image.
    if (static_cast<size_t>(end - c) < FST_HEADER_SIZE_V2P1) return AML_FAILED;
    u32 mode;
    std::memcpy(&mode, c + offsetof(Fst_V2P1, mode), 4);
    if (mode != a->expected_mode) return AML_FAILED;
  }
  Fst_V2P1* f1 = load_fst(&c, end);
  if (!f1) return AML_BAD_CONTAINER;
  Fst_V2P1 *f2 = nullptr, *f3 = nullptr;
  float* history = nullptr;
  i64 rows = 0;
  // Grammar mode 3 carries two more grammars for the second pass, followed by the history area
  // they decode from.
  if (cfg.grammar_mode == 3) {
    f2 = load_fst(&c, end);
    if (!f2) return AML_BAD_CONTAINER;
    f3 = load_fst(&c, end);
    if (!f3) return AML_BAD_CONTAINER;
    const i64 K = f1->num_classes;
    rows = aml_rules::history_rows(cfg.max_duration);
    // History rows are laid out with FST 1's class count as the stride. FST 2 and 3 read rows of
    // their own width, so a wider grammar would run into the next row.
    if (K < 1 || f2->num_classes > K || f3->num_classes > K || rows < 1) return AML_BAD_CONTAINER;
    const i64 bytes = 4 * K * rows;
    if (bytes > static_cast<i64>(end - c) || !IS_ALIGNED(c, 4)) return AML_BAD_CONTAINER;
    // The history lies inside the container itself; nothing is allocated, so the container must
    // live as long as the instance.
    history = reinterpret_cast<float*>(c);
    c += bytes;
  }
  a->config = cfg;
  a->config_offset = config_offset;
  a->table = table;
  a->fst1 = f1;
  a->fst2 = f2;
  a->fst3 = f3;
  a->history = history;
  // Zero without a history, which makes row_fits and set_blank treat the area as empty.
  a->history_floats = static_cast<i32>(history ? rows * f1->num_classes : 0);
  *cursor = c;
  return AML_OK;
}

// The stride is FST 1's class count whichever grammar reads the row. Callers check t first, with
// row_fits or by clipping.
float* history_row(Aml* a, i64 t) {
  return a->history + t * static_cast<i64>(a->fst1->num_classes);
}

// Row t of the active grammar's width, read or written `width` floats wide, lies in the area.
bool row_fits(const Aml* a, i64 t, i64 width) {
  // Takes the row's own width, not the full stride, so a short write into the last row can pass.
  // With K = 10 and 1000 floats, row 99 at width 10 ends at exactly 1000 and fits, while row 100
  // does not.
  const i64 K = a->fst1->num_classes;
  return a->history && t >= 0 && K >= 1 && width >= 0 && t * K + width <= static_cast<i64>(a->history_floats);
}

// Blanks rows `from` to `to`, both included, clipped to the history area. A range that is empty
// after clipping writes nothing. K is tested before it is used as a divisor.
void set_blank(Aml* a, i64 from, i64 to) {
  const i64 K = a->fst1->num_classes;
  if (from < 0) from = 0;
  if (K < 1) return;
  const i64 last = static_cast<i64>(a->history_floats) / K - 1;
  if (to > last) to = last;
  for (i64 t = from; t <= to; ++t) {
    float* row = history_row(a, t);
    row[0] = 0.0f;
    for (i64 k = 1; k < K; ++k) row[k] = kBlank;
  }
}

bool ends(const Fst_V2P1* f) {
  return f->detection_state == FST_STATE_ENDED || f->detection_state == FST_STATE_DETECTED;
}

// Feeds one stored row to a second-pass grammar, with the pause check before the forward step as
// in run_network. A row outside the area is skipped without an error.
void decode_history_row(Aml* a, Fst_V2P1* f, i64 t) {
  if (!row_fits(a, t, f->num_classes)) return;
  const float* row = history_row(a, t);
  fst_check_pause_v2p1(f, row, f->num_classes);
  fst_forward_once_v2p1(f, row, 1);
}

// Rechecks a first-pass result on the stored network output: FST 2 runs backward over the rows,
// then FST 3 runs forward from a point derived from FST 2's result. If the two peak scores
// disagree too much or are too poor, FST 1 goes back to searching and the status is cleared, so
// later buffers continue the utterance.
void second_pass(Aml* a) {
  Fst_V2P1* f1 = a->fst1;
  Fst_V2P1* f2 = a->fst2;
  Fst_V2P1* f3 = a->fst3;
  if (!f2 || !f3 || !a->history || a->history_floats < 1) return;
  const aml_rules::SecondPassRows r = aml_rules::second_pass_rows(
      f1->detection_start, f1->detection_duration, f1->frame, a->config.warm_up_blocks, a->config.max_duration);
  // Blanks what lies before and after the detected stretch, leaving rows a + 90 to e + 99 with
  // network output. For a = 50, e = 120 and limit = 600, rows 0 to 139 and 220 to 699 are blanked
  // and 140 to 219 survive.
  set_blank(a, 0, r.a + 89);
  set_blank(a, r.e + 100, r.limit + 99);
  f2->end_time_limit = static_cast<u32>(r.min_duration);
  f3->end_time_limit = static_cast<u32>(r.min_duration);
  const i64 last = static_cast<i64>(a->history_floats) / f1->num_classes - 1;
  const i64 from = r.backward < last ? r.backward : last;
  // Walks down from the start row, or from the last row of the area if that is lower, until FST 2
  // ends or backward_end has been decoded.
  for (i64 t = from; t >= r.backward_end && t >= 0 && !ends(f2); --t) decode_history_row(a, f2, t);
  // FST 2 counts frames from its own start at r.backward going down, so its detection start is
  // subtracted to get back to a history row, less 2 more rows. With backward = 187 and a start of
  // 30, FST 3 begins at row 155. This needs FST 2's pass to be finished.
  i64 t = r.backward - static_cast<i64>(f2->detection_start) - 2;
  if (t < 0) t = 0;
  const i64 to = r.e + 100 < last ? r.e + 100 : last;
  for (; t <= to && !ends(f3); ++t) decode_history_row(a, f3, t);
  if (aml_rules::withdraws(f2->peak_score, f3->peak_score)) {
    f1->detection_state = FST_STATE_SEARCHING;
    f1->detection_score = kWithdrawn;
    a->status = AML_OK;
  }
}

// The feature rows of input 0 can take `rows` vectors of the front end's dimension.
bool input_ready(const Aml* a) {
  const Tensor_V2P1* in = a->input0;
  if (!in || in->data_type != DATATYPE_FLOAT32 || in->ndim < 2 || in->ndim > MAX_NDIM || a->input_rows < 1) return false;
  const i64 dim = nn_fe::feature_dim(a->frontend->mode);
  const i64 stride = in->strides[in->ndim - 2];
  if (stride < dim * 4 || in->strides[in->ndim - 1] != 4) return false;
  // The last row needs just its dim floats, not a full stride. Ten rows with a 400-byte stride and
  // 80 floats need 9 * 400 + 320 = 3920 bytes.
  return nn_tensor_holds(in, (static_cast<i64>(a->input_rows) - 1) * stride + dim * 4);
}

// Saves the start of the network output as one history row. The row index comes from FST 1's frame
// counter as it stands after run_network's decode loop, so the call must stay behind that loop. A
// counter below 1 gives row -1 and nothing is stored.
void store_history(Aml* a, const Tensor_V2P1* out) {
  const i32 K = a->fst1->num_classes;
  const aml_rules::HistoryWrite w = aml_rules::first_pass_history(a->fst1->frame - 1, K, a->config.max_duration);
  if (w.row < 0 || !row_fits(a, w.row, w.floats) || out->ndim < 1 || out->dims[0] < 1) return;
  if (!nn_tensor_holds(out, w.floats * 4) || out->data_type != DATATYPE_FLOAT32) return;
  std::memcpy(history_row(a, w.row), out->data, static_cast<size_t>(w.floats) * 4);
}

// One forward pass over the frames written, and the decoding of the new rows.
void run_network(Aml* a) {
  Tensor_V2P1* in = a->input0;
  i32 dims[MAX_NDIM];
  std::memcpy(dims, in->dims, sizeof dims);
  // Tells the network how many feature rows are filled, keeping the strides. A buffer may end
  // before input_rows is reached, and the pass then runs on the shorter input.
  dims[in->ndim - 2] = a->frames_written;
  tensor_set_dimension_v2p1(in, in->ndim, dims, in->strides);
  Tensor_V2P1* out = network_forward_from_v2p1(a->net, 0);
  Fst_V2P1* f1 = a->fst1;
  if (out && !ends(f1)) {
    nn_note(out->ndim == 2, "input->ndim == 2");
    const i32 rows = out->new_rows;
    // Takes the count and clears it, so the same output rows are not decoded again after a later
    // pass.
    out->new_rows = 0;
    if (fst_rows_readable(f1, out, rows)) {
      const u8* base = static_cast<const u8*>(out->data);
      for (i32 r = 0; r < rows; ++r) {
        const float* row = reinterpret_cast<const float*>(base + static_cast<i64>(r) * out->strides[0]);
        // A negative frame counter skips that many output rows before decoding starts: at -3,
        // three rows are dropped and the fourth is decoded.
        if (f1->frame < 0) {
          f1->frame += 1;
          continue;
        }
        fst_check_pause_v2p1(f1, row, f1->num_classes);
        fst_forward_once_v2p1(f1, row, 1);
      }
    }
  }
  if (out && a->config.grammar_mode == 3 && a->history) store_history(a, out);
  // Cleared even when the network gave no output, so the next feature row goes to index 0.
  a->frames_written = 0;
}

// Elapsed time at 10 ms per front-end frame, with a fixed addition that depends on the mode. A
// counter of 99 with no discarded frames in mode 0 gives (99 + 1 + 6) * 10 = 1060. The sum is
// formed in 64 bits and saturates to the i32 range.
i32 utterance_ms(const Mfcc_V2P1* m) {
  const i64 d = static_cast<i64>(m->frame_counter) + 1 + m->discarded_frames + (m->mode == 0 ? 6 : 2);
  return static_cast<i32>(d * 10 > INT32_MAX ? INT32_MAX : (d * 10 < INT32_MIN ? INT32_MIN : d * 10));
}

// Final decision on a detection of FST 1. A result text containing "Negative" ends the utterance
// with the withdrawn score; a score at or below the confidence threshold ends it but keeps its
// score. A score strictly above the threshold leaves the state as detected.
u32 confirm(Aml* a) {
  Fst_V2P1* f1 = a->fst1;
  const char* text = fst_build_result_in_json_v2p1(f1);
  const i64 size = f1->result_buffer_size;
  // The search is bounded by the result buffer's size, so it does not depend on the text having a
  // NUL.
  const bool negative =
      text && size > 0 &&
      std::string_view(text, strnlen(text, static_cast<size_t>(size))).find("Negative") != std::string_view::npos;
  if (negative) {
    f1->detection_state = FST_STATE_ENDED;
    f1->detection_score = kWithdrawn;
  } else if (f1->detection_score > f1->confidence_threshold) {
    return AML_DETECTED;
  } else {
    f1->detection_state = FST_STATE_ENDED;
  }
  f1->ended = 0;
  return AML_ENDED;
}

}  // namespace

namespace aml_rules {

// D is the better of the two scores, or -1000 if either is positive, which by itself forces a
// withdrawal through D < -3. Otherwise the ratio of worse to better counts once the worse is below
// -2. Scores -1 and -2.5 give 2.5 and withdraw; -2 and -3 give 1.5 and stand; -1.5 and -1.9 skip
// the ratio and stand.
bool withdraws(float b, float f) {
  const float lo = b < f ? b : f;
  const float D = (b > 0.0f || f > 0.0f) ? -1000.0f : (b > f ? b : f);
  const float r = lo < -2.0f ? lo / D : 0.0f;
  return r > 2.0f || D < -3.0f;
}

// Turns FST 1's detection start s and length L into row positions for second_pass. For s = 50, L =
// 60, frame = 300, 10 warm-up blocks and 12000 ms: limit = 600, a = 50, e = 120, min_duration =
// 1620, backward = 187 and backward_end = 140.
SecondPassRows second_pass_rows(i32 s, i32 L, i32 frame, i32 warm_up_blocks, i32 max_duration) {
  SecondPassRows r{};
  // One row stands for 20 ms, so 12000 ms gives 600 rows, which is also the cap.
  const i64 limit_ms = static_cast<i64>(max_duration) * 50 / 1000;
  r.limit = limit_ms < 600 ? limit_ms : 600;
  const i64 w = static_cast<i64>(warm_up_blocks) + 16;
  // The start is held at or after the warm-up blocks plus 16 rows.
  r.a = s > w ? s : w;
  i64 e = static_cast<i64>(s) + L + 10;
  if (r.limit < e) e = r.limit;
  if (static_cast<i64>(frame) - 1 < e) e = static_cast<i64>(frame) - 1;
  // The floor of a - 10 keeps the span from going negative, so min_duration is at least 20.
  r.e = e > r.a - 10 ? e : r.a - 10;
  const i64 md = 20 * (r.e - (r.a - 10)) + 20;
  r.min_duration = static_cast<i32>(md > INT32_MAX ? INT32_MAX : md);
  r.backward = r.a + 100 + (static_cast<i64>(L) + 4) / 2 + 5;
  r.backward_end = r.a + 90;
  return r;
}

// Maps first-pass frame t to a history row and the number of floats to store there, or row -1 once
// the capacity C is used up. With K = 10 and 12000 ms, C is 6000, so frame 599 is the last one
// stored. With 1010 ms, C is 505, and frame 50 stores just 5 floats.
HistoryWrite first_pass_history(i32 t, i32 K, i32 max_duration) {
  const i64 D = max_duration < 12000 ? max_duration : 12000;
  const i64 C = static_cast<i64>(K) * D * 50 / 1000;
  const i64 at = static_cast<i64>(t) * K;
  if (t < 0 || K < 1 || at >= C) return {-1, 0};
  // The lead rows shift the frame so that rows exist before frame 0; history_rows reserves the
  // same number.
  return {static_cast<i64>(t) + AML_HISTORY_LEAD_ROWS, C - at < K ? C - at : K};
}

// Converts decoder rows to 10 ms frames, two per row, after taking out the warm-up and 16 more
// rows. For s = 60, L = 40 and 10 blocks, b is 34 and the span is 68 to 168. A start inside the
// warm-up is clamped to 0.
FrameSpan detection_frames(i32 s, i32 L, i32 warm_up_blocks) {
  i64 b = static_cast<i64>(s) - warm_up_blocks - 16;
  if (b < 0) b = 0;
  return {static_cast<u32>(2 * b), static_cast<u32>(2 * (b + L + 10))};
}

// Rows to reserve for a duration in milliseconds. Unlike the limits above it is not capped at 600
// rows.
i64 history_rows(i32 max_duration) { return static_cast<i64>(max_duration) * 50 / 1000 + AML_HISTORY_LEAD_ROWS; }

}  // namespace aml_rules

extern "C" {

// Builds the recogniser in place: the instance lives inside the container, followed by the
// network, FST 0, an optional block of tables and grammars, and an 8-byte footer. The cursor
// passes through these in that order, and each loader leaves it at the start of the next part.
u32 aml_init(void** handle, u64, u64, u64, u8* container, u32 size) {
  if (!container || size < 16) {
    nn_log("buffer size(%d) is too small\n", static_cast<i32>(size));
    return AML_BAD_CONTAINER;
  }
  u32 code;
  i32 stored;
  std::memcpy(&code, container, 4);
  std::memcpy(&stored, container + 8, 4);
  if (code != AML_START_CODE) {
    nn_log("mismatched start code 0x%x, but 0x%x expected\n", code, AML_START_CODE);
    return AML_BAD_IMAGE;
  }
  // The sign is tested first so that a negative stored size cannot match a large unsigned one.
  if (stored < 0 || static_cast<u32>(stored) != size) {
    nn_log("buffer size(%d) is mismatched to model size(%d)\n", static_cast<i32>(size), stored);
    return AML_BAD_CONTAINER;
  }
  i32 instance_size = 0;
  // A container too short to hold the instance size leaves it 0, and the check below then reports
  // the mismatch.
  if (size >= AML_INSTANCE_OFFSET + 4) std::memcpy(&instance_size, container + AML_INSTANCE_OFFSET, 4);
  if (size < AML_NETWORK_OFFSET + 8 || instance_size != AML_INSTANCE_SIZE) {
    nn_log("Aml size mismatch, real size=%d, but %d given\n", AML_INSTANCE_SIZE, instance_size);
    return AML_BAD_CONTAINER;
  }
  // The instance is used as a struct directly in the container, so the container must be 8-byte
  // aligned.
  if (!aligned8(container)) {
    nn_log("buffer size(%d) is too small\n", static_cast<i32>(size));
    return AML_BAD_CONTAINER;
  }
  Aml* a = reinterpret_cast<Aml*>(container + AML_INSTANCE_OFFSET);
  u8* const end = container + size;
  // Grammars and tables are bounded by this end so that they cannot reach into the footer.
  u8* const body_end = end - 8;
  u8* cursor = container + AML_NETWORK_OFFSET;
  Network_V2P1* net =
      network_load_by_loaders_v2p1(&cursor, static_cast<i32>(size - AML_NETWORK_OFFSET), layer_loaders_v2p1, 56);
  if (!net) {
    nn_log("Error in network_load_v2p1\n");
    return AML_BAD_IMAGE;
  }
  a->net = net;
  a->input0 = tensor_info_p_get_v2p1(net->inputs, 0);
  a->input1 = tensor_info_p_get_v2p1(net->inputs, 1);
  a->frontend = &a->frontend_state;
  // The instance's bytes come with the container, so the pointers are cleared before a later step
  // can fail or test them.
  a->fst0 = a->fst1 = a->fst2 = a->fst3 = nullptr;
  a->table = nullptr;
  a->history = nullptr;
  a->history_floats = 0;
  a->config_offset = 0;
  a->container_size = size;
  // Rows are written at index ndim - 2.
  if (!a->input0 || a->input0->ndim < 2 || a->input0->ndim > 6 || nn_is_binary(a->input0)) return AML_BAD_IMAGE;
  {
    const Tensor_V2P1* in = a->input0;
    const i32 rows = in->dims[in->ndim - 2];
    // The smaller of the first and the row dimension limits how many feature rows are collected
    // per pass. For a two-dimensional input both are the same.
    a->input_rows = in->dims[0] < rows ? in->dims[0] : rows;
  }
  a->fst0 = load_fst(&cursor, body_end);
  if (!a->fst0) return AML_BAD_CONTAINER;
  // Remembers where the tables may begin; a later table switch through aml_set may not point below
  // it.
  a->tables_offset = static_cast<u32>(cursor - container);
  // Anything beyond the footer must be a table block. Without one the configuration is zeroed and
  // FST 1 stays null, so aml_process answers AML_FAILED.
  if (end - cursor > 8) {
    const u32 r = load_tables(a, container, &cursor, body_end, false);
    if (r != AML_OK) return r;
    // The first grammar's mode becomes the one that later replacements must match.
    a->expected_mode = static_cast<u32>(a->fst1->mode);
  } else {
    std::memset(&a->config, 0, sizeof a->config);
  }
  if (end - cursor != 8) {
    nn_log("Unexpected footer size in model file. Expected %d, received %d\n", 8, static_cast<i32>(end - cursor));
    return AML_BAD_CONTAINER;
  }
  if (std::memcmp(cursor, AML_FOOTER, 8) != 0) {
    char found[9];
    std::memcpy(found, cursor, 8);
    found[8] = '\0';
    nn_log("Unexpected footer %s, '%s' expected\n", found, AML_FOOTER);
    return AML_BAD_CONTAINER;
  }
  set_thresholds(a);
  // The handle is given out before the reset, so the caller has it even if aml_init_internal
  // returns an error.
  if (handle) *handle = a;
  return aml_init_internal(a);
}

// Brings the instance back to the start of an utterance; used at load, on request and after a
// table switch. The loaded tables, level index and maximum duration are kept.
u32 aml_init_internal(void* handle) {
  if (!handle) return AML_FAILED;
  Aml* a = static_cast<Aml*>(handle);
  mfcc_init_v2p1(a->frontend);
  // Set after mfcc_init_v2p1, so this value holds whatever the init left there; the hold_frames
  // below follow the same order.
  a->frontend->gate_armed = 0;
  a->status = 0;
  a->samples_waiting = 0;
  a->frames_written = 0;
  const i32 r = network_init_v2p1(a->net);
  if (r != 0) return static_cast<u32>(r);
  if (a->fst1) fst_init_v2p1(a->fst1);
  if (a->config.grammar_mode == 3 && a->fst2 && a->fst3) {
    fst_init_v2p1(a->fst2);
    fst_init_v2p1(a->fst3);
    a->fst2->hold_frames = 0;
    a->fst3->hold_frames = 0;
  }
  u32 last = 0;
  // Runs blocks of 320 zero samples through the normal path, so 10 blocks feed 3200 samples. They
  // advance the decoder like real audio, which is why detection_frames subtracts them again.
  if (a->fst1 && a->config.warm_up_blocks >= 1) {
    static i16 zeros[320];
    // Once the status latches every further block answers it unchanged.
    for (i32 i = 0; i < a->config.warm_up_blocks; ++i) {
      last = aml_process(a, 0, zeros, 0, sizeof zeros);
      if (last != AML_OK && last != 2) break;
    }
  }
  return last;
}

// Consumes one buffer of samples: fills frames, turns them into feature rows, runs the network
// when the input is full or the samples run out, then judges the result. Samples that do not fill
// a frame wait in the instance for the next call.
u32 aml_process(void* handle, u64, i16* pcm, u64, u32 bytes) {
  if (!handle) return AML_FAILED;
  Aml* a = static_cast<Aml*>(handle);
  Fst_V2P1* f1 = a->fst1;
  if (!f1) return AML_FAILED;
  // A final status is latched and repeated without touching the audio until aml_init_internal
  // clears it.
  if (a->status != 0 && a->status != 2) return static_cast<u32>(a->status);
  // A null buffer counts as no samples, and an odd last byte is dropped: 641 bytes give 320
  // samples.
  const u32 n = pcm ? bytes / 2 : 0;
  a->status = 0;
  if (n >= 1) {
    if (!input_ready(a)) return AML_FAILED;
    Tensor_V2P1* in = a->input0;
    const i64 stride = in->strides[in->ndim - 2];
    u32 used = 0;
    for (;;) {
      while (a->frames_written < a->input_rows && used < n) {
        // A waiting count outside the frame restarts at 0, so the copy below cannot leave the
        // frame buffer.
        i32 w = a->samples_waiting < 0 || a->samples_waiting > AML_FRAME_SAMPLES ? 0 : a->samples_waiting;
        const u32 room = static_cast<u32>(AML_FRAME_SAMPLES - w);
        const u32 take = room < n - used ? room : n - used;
        std::memcpy(a->frame + w, pcm + used, take * 2);
        used += take;
        w += static_cast<i32>(take);
        a->samples_waiting = w;
        if (w < AML_FRAME_SAMPLES) break;
        a->samples_waiting = 0;
        float* row = reinterpret_cast<float*>(static_cast<u8*>(in->data) + a->frames_written * stride);
        // The row counts only if the front end returns 0; otherwise the next frame writes over the
        // same row.
        if (mfcc_process_v2p1(a->frontend, a->frame, row) == 0) a->frames_written += 1;
      }
      // Runs even on a partly filled input, so feature rows do not wait from one call to the next.
      if (a->frames_written >= 1) run_network(a);
      if (f1->detection_state == FST_STATE_ENDED) {
        a->status = AML_ENDED;
        break;
      }
      if (f1->detection_state == FST_STATE_DETECTED) {
        a->status = AML_DETECTED;
        break;
      }
      // Tested after the decoder's state, so a detection made in the same pass wins over the time
      // limit.
      if (a->config.max_duration <= utterance_ms(a->frontend)) {
        a->status = AML_ENDED;
        break;
      }
      if (used >= n) {
        a->status = AML_OK;
        break;
      }
    }
  }
  // Must come before confirm: a withdrawal sets FST 1 back to searching, and the detection is then
  // not confirmed.
  if (a->config.grammar_mode == 3 && a->status != 0 && static_cast<double>(f1->detection_score) < kSecondPassBelow)
    second_pass(a);
  if (f1->detection_state == FST_STATE_DETECTED) a->status = static_cast<i32>(confirm(a));
  return static_cast<u32>(a->status);
}

u32 aml_set(void* handle, i32 id, void* record, u32 size) {
  if (!handle) return AML_FAILED;
  Aml* a = static_cast<Aml*>(handle);
  Fst_V2P1* f1 = a->fst1;
  switch (id) {
    case 3: {
      if (size != sizeof(AmlScratchRecord) || !record) return AML_BAD_RECORD;
      AmlScratchRecord r;
      std::memcpy(&r, record, sizeof r);
      // The offered memory must be at least as large as the network's scratch_size, or the record
      // is refused before the network sees it.
      if (!r.memory || !a->net || r.size < a->net->scratch_size) return AML_BAD_RECORD;
      if (network_set_scratch_buffer_v2p1(a->net, r.memory, r.size) != 0) return AML_BAD_RECORD;
      return AML_OK;
    }
    case 4: {
      if (size != 8 || !record) return AML_BAD_RECORD;
      i32 level;
      // The level sits in the second four bytes of the record; the first four are ignored. It
      // selects the confidence threshold, while the detection threshold stays unchanged.
      std::memcpy(&level, static_cast<u8*>(record) + 4, 4);
      if (level < 0 || level >= a->config.table_size || !a->table) return AML_BAD_RECORD;
      a->config.level_index = level;
      const float v = a->table[level];
      if (f1) f1->confidence_threshold = v;
      if (a->config.grammar_mode == 3 && a->fst2 && a->fst3) {
        a->fst2->confidence_threshold = v;
        a->fst3->confidence_threshold = v;
      }
      return AML_OK;
    }
    case 5:
      return aml_init_internal(a);
    case 7:
      if (size != 4 || !record) return AML_BAD_RECORD;
      // Changes the time limit but not the history area, which keeps the size computed at load;
      // row_fits bounds later writes to it.
      std::memcpy(&a->config.max_duration, record, 4);
      return AML_OK;
    case 8:
      if (size != 4 || !record) return AML_BAD_RECORD;
      if (!f1) return AML_FAILED;
      std::memcpy(&f1->end_time_limit, record, 4);
      return AML_OK;
    case 10: {
      if (size != 4 || !record) return AML_BAD_RECORD;
      i32 state;
      std::memcpy(&state, record, 4);
      return f1 && fst_set_starting_state_v2p1(f1, state) == 1 ? AML_OK : AML_FAILED;
    }
    case 11:
      if (!f1) return AML_FAILED;
      fst_set_starting_state_to_root_v2p1(f1);
      return AML_OK;
    case 12: {
      if (size != sizeof(AmlSlotRecord) || !record) return AML_BAD_RECORD;
      AmlSlotRecord r;
      std::memcpy(&r, record, sizeof r);
      // The lengths exclude the NUL, and the byte at each length is read, so a string of length 3
      // needs four readable bytes.
      if (!r.characters || !r.word || r.characters_length < 0 || r.word_length < 0 ||
          r.characters[r.characters_length] != '\0' || r.word[r.word_length] != '\0')
        return AML_BAD_RECORD;
      return f1 && fst_add_dynamic_slot_v2p1(f1, r.slot, r.characters, r.word) == 1 ? AML_OK : AML_FAILED;
    }
    case 13:
      if (!f1) return AML_FAILED;
      fst_reset_to_initial_v2p1(f1);
      return AML_OK;
    case 14: {
      if (size != 8 || !record) return AML_BAD_RECORD;
      u8* cursor;
      std::memcpy(&cursor, record, sizeof cursor);
      // The container's start is recovered from the instance's fixed place inside it.
      u8* base = reinterpret_cast<u8*>(a) - AML_INSTANCE_OFFSET;
      const u8* end = base + a->container_size;
      // Compared as integers because the caller's pointer may lie outside the container, where
      // ordering pointers has no defined result.
      const uintptr_t c = reinterpret_cast<uintptr_t>(cursor);
      if (c < reinterpret_cast<uintptr_t>(base) + a->tables_offset || c >= reinterpret_cast<uintptr_t>(end))
        return AML_FAILED;
      if (load_tables(a, base, &cursor, end, true) != AML_OK) return AML_FAILED;
      // Hands back the position after the loaded block, before the reset, so the caller gets it
      // even if the reset reports an error.
      std::memcpy(record, &cursor, sizeof cursor);
      set_thresholds(a);
      return aml_init_internal(a);
    }
    default:
      return AML_FAILED;
  }
}

// Copies one setting or result into the caller's record. The size must match the id exactly, and
// `written` is set on success only.
u32 aml_get(void* handle, i32 id, void* record, i32 size, u32* written) {
  if (!handle || id < 2 || id > 9) return AML_FAILED;
  Aml* a = static_cast<Aml*>(handle);
  Fst_V2P1* f1 = a->fst1;
  u32 out = 0;
  u32 result = AML_OK;
  switch (id) {
    case 2: {
      if (size != 8 || !record) return AML_BAD_RECORD;
      const u8 version[8] = {0, 0, 0, 0, 0, 2, 0, 2};
      std::memcpy(record, version, 8);
      out = 8;
      break;
    }
    case 3: {
      if (size != 16 || !record) return AML_BAD_RECORD;
      if (!a->net || (!(a->net->flags & NETWORK_FLAG_HOST_SCRATCH) && !a->net->scratch)) return AML_FAILED;
      u8 r[16] = {};
      const u32 s = static_cast<u32>(a->net->scratch_size);
      std::memcpy(r, &s, 4);
      std::memcpy(r + 8, &a->net->scratch, 8);
      // Bytes 4 to 7 stay zero between the size and the pointer.
      std::memcpy(record, r, 16);
      out = 16;
      break;
    }
    case 4:
      if (size != 8 || !record) return AML_BAD_RECORD;
      // The first four bytes of the record are left as the caller had them.
      std::memcpy(static_cast<u8*>(record) + 4, &a->config.level_index, 4);
      out = 8;
      break;
    case 6: {
      if (size != static_cast<i32>(sizeof(AmlResult)) || !record) return AML_BAD_RECORD;
      if (!f1) return AML_FAILED;
      AmlResult r{};
      // Without a table T is 0 and both levels come out as 0.
      const i32 T = a->table ? a->config.table_size : 0;
      r.detected = f1->detection_state == FST_STATE_DETECTED;
      r.detection_level = static_cast<u32>(aml_map_score_to_index(a->table, T, f1->detection_score));
      r.current_level = static_cast<u32>(aml_map_score_to_index(a->table, T, f1->best_final_score));
      if (r.detected) {
        const aml_rules::FrameSpan span =
            aml_rules::detection_frames(f1->detection_start, f1->detection_duration, a->config.warm_up_blocks);
        r.start = span.start;
        r.end = span.end;
        const char* text = fst_build_result_in_json_v2p1(f1);
        const i64 cap = f1->result_buffer_size;
        if (text && cap > 0) {
          // The text is cut at 511 bytes or at the result buffer's size, whichever is smaller. The
          // record starts zeroed, so no NUL has to be copied.
          const size_t limit = cap < 511 ? static_cast<size_t>(cap) : 511;
          std::memcpy(r.text, text, strnlen(text, limit));
        }
      } else {
        std::memcpy(r.text, "NULL", 5);
      }
      std::memcpy(record, &r, sizeof r);
      out = sizeof r;
      break;
    }
    case 7:
      if (size != 4 || !record) return AML_BAD_RECORD;
      std::memcpy(record, &a->config.max_duration, 4);
      out = 4;
      break;
    case 8:
      if (size != 4 || !record) return AML_BAD_RECORD;
      if (!f1) return AML_FAILED;
      std::memcpy(record, &f1->end_time_limit, 4);
      out = 4;
      break;
    case 9: {
      if (size != 16 || !record) return AML_BAD_RECORD;
      AmlThresholdsRecord r;
      std::memcpy(&r, record, sizeof r);
      const i32 T = a->table ? a->config.table_size : 0;
      // The record goes both ways: the caller supplies a buffer and its capacity in floats, and
      // gets back the real table size as capacity. For a table of 10, a capacity of 8 is refused
      // and one of 20 comes back as 10.
      if (r.capacity < T || (T > 0 && !r.buffer)) return AML_BAD_RECORD;
      r.level_index = static_cast<u32>(a->config.level_index);
      r.capacity = T;
      if (T > 0) std::memcpy(r.buffer, a->table, 4 * static_cast<size_t>(T));
      std::memcpy(record, &r, sizeof r);
      out = 16;
      break;
    }
    default:
      result = AML_FAILED;
  }
  if (written && result == AML_OK) *written = out;
  return result;
}

// Accepts a single combination of arguments and writes zeros to bytes 4 to 11 of `out`; the
// remaining bytes are left alone.
u32 aml_get_req(i32 a, void* out, i32 out_size, i32 c, u32* in, i32 in_size) {
  if (a != 1 || !out || out_size != 16 || c != 0 || !in || in_size != 12 || in[1] != 16000 || in[2] != 160)
    return AML_BAD_RECORD;
  const u32 zero = 0;
  std::memcpy(static_cast<u8*>(out) + 4, &zero, 4);
  std::memcpy(static_cast<u8*>(out) + 8, &zero, 4);
  return AML_OK;
}

// Returns how many table entries are at or below the score, from 0 to n, by binary search; the
// table must be in ascending order. For {-3, -2, -1} and a score of -1.5 the search ends at lo = 1
// and returns 2.
i32 aml_map_score_to_index(const float* table, i32 n, float score) {
  if (!table || n < 1) return 0;
  if (table[0] > score) return 0;
  // Together with the test above this settles a one-entry table and establishes the bounds the
  // search relies on.
  if (table[n - 1] <= score) return n;
  i32 lo = 0, hi = n - 1;  // table[lo] <= score < table[hi]
  while (hi - lo > 1) {
    const i32 mid = lo + (hi - lo) / 2;
    if (table[mid] <= score)
      lo = mid;
    else
      hi = mid;
  }
  return lo + 1;
}

// The index must be from 0 to the table's length minus 1; it is not checked. A result of n from
// aml_map_score_to_index is a count and lies one past the last entry.
float aml_map_confidence_index_to_float(const float* table, i32 index) { return table[index]; }

}  // extern "C"
