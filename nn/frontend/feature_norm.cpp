// FeatureNorm layer. The record's arrays follow its 264-byte header: the ring (N rows of dim
// floats), then dim-float arrays by kind. The arrays are always addressed from the record itself
// after its layout has been checked, so a record that was moved or whose slots were overwritten
// still stays inside its own bytes.
#include "nn/frontend/feature_norm.h"

#include <cmath>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/frontend/tensor_rows.h"
#include "nn/kernels/vector_ops.h"

namespace {

constexpr i64 kHeader = sizeof(FeatureNorm_V2P1);

struct Arrays {
  float *ring, *sum, *mean, *scale, *second, *minimum, *maximum, *max_tracker, *min_tracker, *acc, *work;
};

// Record bytes for a layout, -1 when the layout is refused.
i64 required_size(i32 kind, i32 dim, i32 N) {
  // Besides the ring, kind 0 needs nine dim-float arrays and kind 1 six, as many as arrays_of
  // hands out, so the two must change together. The total is rounded up to 8 bytes: kind 1 with
  // dim 1 and N 1 has 7 floats, 264 + 28 = 292, giving 296.
  if ((kind != FEATURE_NORM_RANGE && kind != FEATURE_NORM_VARIANCE) || dim < 0 || N < 1) return -1;
  const i64 floats = i64{dim} * (i64{N} + (kind == FEATURE_NORM_RANGE ? 9 : 6));
  // Bounding the float count first keeps the rounded byte size within i32.
  if (floats > (INT32_MAX - kHeader - 7) / 4) return -1;
  return (kHeader + 4 * floats + 7) & ~i64{7};
}

// The record's own fields describe arrays that fit in it, with M of at least 1.
bool layout_ok(const FeatureNorm_V2P1* f, bool log) {
  auto check = [log](bool ok, const char* text) { return log ? nn_check(ok, text) : ok; };
  if (!check(f->kind == FEATURE_NORM_RANGE || f->kind == FEATURE_NORM_VARIANCE, "0")) return false;
  if (!check(f->dim >= 0, "norm->dim >= 0") || !check(f->history > 0, "norm->history > 0")) return false;
  if (!check(f->moving_avg_size > 0, "norm->moving_avg_size > 0")) return false;
  const i64 need = required_size(f->kind, f->dim, f->history);
  return check(need > 0 && f->layer.size >= need, "layer->size >= sizeof(record)");
}

// The running state indexes the ring within its rows.
bool state_ok(const FeatureNorm_V2P1* f) {
  return f->read_row >= 0 && f->read_row < f->history && f->write_row >= 0 && f->write_row < f->history;
}

// The order of the next() calls is the record's layout. Kind 0 leaves second null; kind 1 leaves
// the minimum, maximum and tracker pointers null.
Arrays arrays_of(FeatureNorm_V2P1* f) {
  float* p = reinterpret_cast<float*>(reinterpret_cast<u8*>(f) + kHeader);
  const i64 d = f->dim;
  auto next = [&p, d]() {
    float* q = p;
    p += d;
    return q;
  };
  Arrays a{};
  a.ring = p;
  p += d * f->history;
  a.sum = next();
  a.mean = next();
  a.scale = next();
  if (f->kind == FEATURE_NORM_RANGE) {
    a.minimum = next();
    a.maximum = next();
    a.max_tracker = next();
    a.min_tracker = next();
  } else {
    a.second = next();
  }
  a.acc = next();
  a.work = next();
  return a;
}

void set_slots(FeatureNorm_V2P1* f, const Arrays& a) {
  f->ring = a.ring;
  f->sum = a.sum;
  f->mean = a.mean;
  f->scale = a.scale;
  f->second_moment = a.second;
  f->minimum = a.minimum;
  f->maximum = a.maximum;
  f->max_tracker = a.max_tracker;
  f->min_tracker = a.min_tracker;
  f->accumulator = a.acc;
  f->work = a.work;
}

inline i32 wrapping_inc(i32 v) { return static_cast<i32>(static_cast<u32>(v) + 1u); }

// Float rows of at least dim values: the input's rows, or the output's first row.
bool frame_rows(const Tensor_V2P1* t, i32 dim, bool running, nn_fe::Rows* v) {
  return t && nn_fe::rows_view(t, 4, running, v) && v->cols >= dim;
}

// scale = the floor unless the scale is greater (a NaN scale takes the floor too).
void floor_scale(float* scale, i64 d, float floor) {
  // A constant feature has scale 0; a positive floor keeps normalise from dividing by it.
  for (i64 i = 0; i < d; ++i) scale[i] = scale[i] > floor ? scale[i] : floor;
}

// scale = sqrt(second - mean^2).
void deviation(float* scale, const float* second, const float* mean, i64 d) {
  // Rounding can push the difference slightly below zero; the square root is then NaN, which
  // floor_scale replaces, so that must run next.
  for (i64 i = 0; i < d; ++i) scale[i] = std::sqrt(second[i] - mean[i] * mean[i]);
}

void normalise(float* out, const float* x, const float* mean, const float* scale, i64 d) {
  for (i64 i = 0; i < d; ++i) out[i] = (x[i] - mean[i]) / scale[i];
}

// The ring holds raw frames during the warm-up, as no mean or scale exists yet; seed normalises
// them in place later.
void warm_up(FeatureNorm_V2P1* f, const Arrays& a, const float* x) {
  const i64 d = f->dim;
  const i32 w = f->write_row;
  std::memcpy(a.ring + w * d, x, sizeof(float) * static_cast<size_t>(d));
  vector_add_vector_inplace_f_v2p1(a.sum, x, f->dim);
  if (f->kind == FEATURE_NORM_RANGE) {
    // The first frame sets both extremes, so init need not clear them.
    if (w == 0) {
      std::memcpy(a.minimum, x, sizeof(float) * static_cast<size_t>(d));
      std::memcpy(a.maximum, x, sizeof(float) * static_cast<size_t>(d));
    } else {
      for (i64 i = 0; i < d; ++i) {
        a.minimum[i] = x[i] < a.minimum[i] ? x[i] : a.minimum[i];
        a.maximum[i] = a.maximum[i] < x[i] ? x[i] : a.maximum[i];
      }
    }
  } else {
    for (i64 i = 0; i < d; ++i) a.second[i] += x[i] * x[i];
  }
  // Left at N after the last warm-up frame; forward takes that as the sign to seed, and wraps it
  // after the emit.
  f->write_row = w + 1;
}

// The warm-up block is complete: seed the statistics and normalise the ring.
void seed(FeatureNorm_V2P1* f, const Arrays& a) {
  // In kind 0 with N 2 and a floor below 4, warm-up values 2 and 6 give mean 4 and scale 4, so the
  // ring becomes -0.5 and 0.5.
  const i64 d = f->dim;
  const float n = static_cast<float>(f->history);
  for (i64 i = 0; i < d; ++i) a.mean[i] = a.sum[i] / n;
  if (f->kind == FEATURE_NORM_RANGE) {
    std::memcpy(a.min_tracker, a.minimum, sizeof(float) * static_cast<size_t>(d));
    std::memcpy(a.max_tracker, a.maximum, sizeof(float) * static_cast<size_t>(d));
    for (i64 i = 0; i < d; ++i) a.scale[i] = a.maximum[i] - a.minimum[i];
  } else {
    for (i64 i = 0; i < d; ++i) a.second[i] /= n;
    deviation(a.scale, a.second, a.mean, d);
  }
  floor_scale(a.scale, d, f->scale_floor);
  f->warm = 1;
  for (i64 r = 0; r < f->history; ++r) normalise(a.ring + r * d, a.ring + r * d, a.mean, a.scale, d);
}

void run(FeatureNorm_V2P1* f, const Arrays& a, const float* x) {
  const i64 d = f->dim;
  const float s = f->smoothing, keep = 1.0f - s, b = f->decay;
  // The smoothing field is the weight of the old value: 0.9 with mean 10 and x 20 gives 11. The
  // statistics take in the frame before it is normalised by them.
  for (i64 i = 0; i < d; ++i) a.mean[i] = s * a.mean[i] + keep * x[i];
  if (f->kind == FEATURE_NORM_RANGE) {
    for (i64 i = 0; i < d; ++i) {
      // Frames are compared with the decaying tracker, not the stored extreme, so the range can
      // shrink again. With decay 0.5 and both maximum and tracker at 8, a 3 halves the tracker to
      // 4 and keeps the maximum; a following 5 exceeds 4 and sets both to 5.
      if (x[i] < a.min_tracker[i]) {
        a.min_tracker[i] = x[i];
        a.minimum[i] = x[i];
      } else {
        a.min_tracker[i] = b * a.min_tracker[i];
      }
      if (x[i] > a.max_tracker[i]) {
        a.max_tracker[i] = x[i];
        a.maximum[i] = x[i];
      } else {
        a.max_tracker[i] = b * a.max_tracker[i];
      }
      a.scale[i] = a.maximum[i] - a.minimum[i];
    }
  } else {
    for (i64 i = 0; i < d; ++i) a.second[i] = s * a.second[i] + keep * (x[i] * x[i]);
    deviation(a.scale, a.second, a.mean, d);
  }
  floor_scale(a.scale, d, f->scale_floor);
  normalise(a.ring + f->write_row * d, x, a.mean, a.scale, d);
  f->write_row += 1;
}

// One frame out (moving average of the last M normalised frames) to out, col_step apart.
i32 emit(FeatureNorm_V2P1* f, const Arrays& a, float* out, i64 col_step) {
  const i64 d = f->dim, n = f->history, m = f->moving_avg_size;
  const i32 r = f->read_row;
  const float* row = a.ring + r * d;
  // The accumulator is a running sum, so a frame costs one addition and at most one subtraction
  // whatever M is.
  vector_add_vector_inplace_f_v2p1(a.acc, row, f->dim);
  if (f->frames_out >= m) {
    // The first remainder keeps the sign of r - m, so N is added before the second: N 5, M 3 and r
    // 1 give -2, then 3.
    const i64 old = ((r - m) % n + n) % n;
    vector_sub_vector_inplace_f_v2p1(a.acc, a.ring + old * d, f->dim);
  }
  const float fm = static_cast<float>(m);
  // frames_out still counts the earlier frames here. With M 3 the first two rows leave unaveraged,
  // the third is the first average and the fourth the first to subtract.
  if (f->frames_out >= m - 1) {
    for (i64 i = 0; i < d; ++i) out[i * col_step] = a.acc[i] / fm;
  } else {
    for (i64 i = 0; i < d; ++i) out[i * col_step] = row[i];
  }
  f->burst_count = wrapping_inc(f->burst_count);
  f->frames_out = wrapping_inc(f->frames_out);
  f->read_row = r + 1 == n ? 0 : r + 1;
  // A burst ends when the output has caught up with the input, at frame P, or after Q frames
  // beyond P. With N 10, P 4 and Q 3, the warm-up releases frames 1 to 4, then inputs 11, 12 and
  // 13 release three frames each, and the backlog is gone at 13. Q 0 does not match, as
  // burst_count is already at least 1.
  if (f->frames_out == f->frames_in || f->frames_out == f->first_burst ||
      (f->frames_out > f->first_burst && f->burst_count == f->burst_limit)) {
    f->pending = 0;
    f->burst_count = 0;
    return LAYER_DONE;
  }
  f->pending = 1;
  return LAYER_MORE_OUTPUT;
}

// The record and its output, ready for an emit.
FeatureNorm_V2P1* running_record(Layer_V2P1* layer, nn_fe::Rows* out) {
  if (!layer) return nullptr;
  auto* f = reinterpret_cast<FeatureNorm_V2P1*>(layer);
  // The input is left unchecked here, so a pending frame can leave without one.
  if (!layout_ok(f, false) || !state_ok(f) || !frame_rows(layer->output, f->dim, true, out)) return nullptr;
  return f;
}

}  // namespace

extern "C" {

void* normalizer_new_v2p1(void* buffer, u64* size, u32 flags, i32 kind, i32 dim, i32 N, i32 moving_avg_size, i32 P,
                          i32 Q, float floor, float a, float b) {
  if (!nn_check(size != nullptr, "size")) return nullptr;
  if (!nn_check(kind == FEATURE_NORM_RANGE || kind == FEATURE_NORM_VARIANCE, "0") || !nn_check(dim >= 0, "dim >= 0") ||
      !nn_check(N > 0, "norm->history > 0") || !nn_check(moving_avg_size > 0, "norm->moving_avg_size > 0"))
    return nullptr;
  const i64 need = required_size(kind, dim, N);
  if (!nn_check(need > 0, "size <= INT32_MAX")) return nullptr;
  auto* f = static_cast<FeatureNorm_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_FEATURE_NORM, 0, static_cast<u64>(need)));
  if (!f) return nullptr;
  // Only settings are written here; normalizer_init_v2p1 sets the counters, ring positions and
  // sums, and must run before the first forward.
  f->kind = kind;
  f->dim = dim;
  f->history = N;
  f->moving_avg_size = moving_avg_size;
  f->first_burst = P;
  f->burst_limit = Q;
  f->scale_floor = floor;
  f->decay = a;
  f->smoothing = b;
  return f;
}

Layer_V2P1* normalizer_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, kHeader)) return nullptr;
  if (!layout_ok(reinterpret_cast<const FeatureNorm_V2P1*>(*cursor), true)) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, normalizer_init_v2p1, normalizer_forward_v2p1,
                                           nullptr);
  // The answer is dropped, so a layer whose tensors do not fit yet still loads, with its slots and
  // state set.
  if (layer) normalizer_init_v2p1(layer);  // the tensors' shapes are checked again at every init and forward
  return layer;
}

i32 normalizer_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* f = reinterpret_cast<FeatureNorm_V2P1*>(layer);
  if (!layout_ok(f, false)) return LAYER_FAILED;
  const Arrays a = arrays_of(f);
  set_slots(f, a);
  if (layer->outputs)
    for (i32 i = 0; i < layer->outputs->count; ++i)
      if (Tensor_V2P1* t = tensor_info_p_get_v2p1(layer->outputs, i)) t->new_rows = 0;
  f->warm = 0;
  f->frames_in = 0;
  f->frames_out = 0;
  f->read_row = 0;
  f->pending = 0;
  f->burst_count = 0;
  f->write_row = 0;
  const size_t row = sizeof(float) * static_cast<size_t>(f->dim);
  // These arrays are only added to or subtracted from, so a restart must zero them; forward writes
  // the mean, scale and ring before reading them.
  std::memset(a.sum, 0, row);
  std::memset(a.acc, 0, row);
  if (a.second) std::memset(a.second, 0, row);
  layer_init_with_same_output_type_v2p1(layer);
  nn_fe::Rows in, out;
  return frame_rows(layer->input, f->dim, false, &in) && frame_rows(layer->output, f->dim, false, &out)
             ? LAYER_DONE
             : LAYER_FAILED;
}

i32 normalizer_output_a_frame_v2p1(Layer_V2P1* layer) {
  nn_fe::Rows out;
  FeatureNorm_V2P1* f = running_record(layer, &out);
  if (!f) return LAYER_FAILED;
  // Emits without looking at pending, so it belongs after an answer of 3, while frames_out is
  // still behind frames_in.
  return emit(f, arrays_of(f), static_cast<float*>(layer->output->data), out.col_step);
}

i32 normalizer_forward_v2p1(Layer_V2P1* layer) {
  nn_fe::Rows out, in;
  FeatureNorm_V2P1* f = running_record(layer, &out);
  if (!f) return LAYER_FAILED;
  const Arrays a = arrays_of(f);
  float* dst = static_cast<float*>(layer->output->data);
  // While a burst lasts the input is not read, so the caller must hold its next frame back until
  // the burst has ended.
  if (f->pending) return emit(f, a, dst, out.col_step);
  if (!frame_rows(layer->input, f->dim, true, &in)) return LAYER_FAILED;
  const float* rows = static_cast<const float*>(layer->input->data);
  const i64 d = f->dim;
  i32 answer = LAYER_NEEDS_INPUT;
  for (i64 r = 0; r < in.rows; ++r) {
    const float* x = rows + r * in.row_step;
    if (in.col_step != 1) {
      // warm_up and run take contiguous frames, so spaced columns are gathered into the work array
      // first.
      for (i64 i = 0; i < d; ++i) a.work[i] = x[i * in.col_step];
      x = a.work;
    }
    // Warm-up frames count too, so frames_in minus frames_out is the backlog that emit works off.
    f->frames_in = wrapping_inc(f->frames_in);
    if (!f->warm) {
      warm_up(f, a, x);
      if (f->write_row < f->history) {
        answer = LAYER_NEEDS_INPUT;
        continue;
      }
      seed(f, a);
    } else {
      run(f, a, x);
    }
    // dst is the output's first row each time, so several finished frames in one call leave just
    // the last.
    answer = emit(f, a, dst, out.col_step);
    // Must come before the return below, since state_ok refuses a write_row of N at the next call.
    if (f->write_row >= f->history) f->write_row = 0;
    nn_layer::count_call(layer);
    if (answer == LAYER_MORE_OUTPUT) return LAYER_MORE_OUTPUT;
  }
  return answer;
}

float* normalize_v2p1(Layer_V2P1* layer, float* out, const float* in) {
  if (!layer || !out || !in) return out;
  auto* f = reinterpret_cast<FeatureNorm_V2P1*>(layer);
  if (!layout_ok(f, false)) return out;
  const Arrays a = arrays_of(f);
  // Uses the current statistics without changing them, so the result has meaning only after the
  // warm-up; out may be the same array as in.
  normalise(out, in, a.mean, a.scale, f->dim);
  return out;
}

}  // extern "C"
