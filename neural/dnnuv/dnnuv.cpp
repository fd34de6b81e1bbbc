// The DNN verifier: model checks and engine binding, windowing and normalisation of one
// utterance, enrollment into the user vector, the threshold table and the result.
#include "neural/dnnuv/dnnuv.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/base/kernel_path.h"
#include "neural/dnnuv/dnnuv_cohort.h"

namespace {

// Printed at the head of each log line, in front of the line number and the function name.
constexpr const char* kSource = "audio-systems/uv/DNNUV_Lib/src/dnnuv";
constexpr float kTopStep = 0.010000001f;

// The attribute has the compiler check each format string against its arguments. No newline is
// added here, so callers end their own messages.
__attribute__((format(printf, 3, 4))) void log_message(int line, const char* func, const char* format, ...) {
  std::printf("%s:%d %s ", kSource, line, func);
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

// A macro, so that __LINE__ and __func__ are those of the call site and not of log_message.
#define DNNUV_LOG(...) log_message(__LINE__, __func__, __VA_ARGS__)

// Copies the bytes, so p needs no alignment; the value is taken in host byte order.
u32 read_u32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// For each of count rows, dots receives the row's product with v and norms the row's sum of
// squares. KV_DISPATCH chooses between the AVX2 kernel and the plain one.
void row_sums(const float* rows, int count, const float* v, double* dots, double* norms) {
  KV_DISPATCH(dnnuv_k::avx2::row_sums(rows, count, v, dots, norms), dnnuv_k::row_sums(rows, count, v, dots, norms));
}

// Multiplies two rows, a and b, with the kBlock rows of one transposed block in a single pass;
// outa and outb each get one dot product per lane.
void pair_block(const double* a, const double* b, const double* block, double* outa, double* outb) {
  KV_DISPATCH(dnnuv_k::avx2::pair_block(a, b, block, outa, outb), dnnuv_k::pair_block(a, b, block, outa, outb));
}

// This is the squared length. The root is taken later, once, over the product of two such sums.
double norm_sum(const float* v) {
  double s = 0.0;
  for (int i = 0; i < DNNUV_DIM; ++i) s += static_cast<double>(v[i]) * v[i];
  return s;
}

// The cosine from its three double sums, each rounded to float; 0 when the norms' product is 0.
float cosine_from_floats(double dot, float na, float nb) {
  // Both factors are squared lengths, so one square root serves for both: dot 3 with sums 4 and 9
  // gives p = 36 and 3 / 6 = 0.5.
  const float p = na * nb;
  // Covers an all-zero vector, such as a user vector with nothing added to it, which would
  // otherwise divide by zero.
  if (p == 0.0f) return 0.0f;
  return static_cast<float>(dot) / std::sqrt(p);
}

float cosine_from(double dot, double na, double nb) {
  return cosine_from_floats(dot, static_cast<float>(na), static_cast<float>(nb));
}

// floor(v) as i32, saturated (NaN: 0).
i32 floor_i32(float v) {
  const double f = std::floor(static_cast<double>(v));
  // Only NaN differs from itself. The tests come before the cast because converting an
  // out-of-range double to i32 is undefined.
  if (!(f == f)) return 0;
  if (f <= -2147483648.0) return std::numeric_limits<i32>::min();
  if (f >= 2147483647.0) return std::numeric_limits<i32>::max();
  return static_cast<i32>(f);
}

typedef i16 S4 __attribute__((vector_size(8)));
typedef i32 I4 __attribute__((vector_size(16)));
typedef float F4 __attribute__((vector_size(16)));

// x[i] = s[i] as floats, four at a time.
void samples_to_floats(float* x, const i16* s, u32 n) {
  u32 i = 0;
  for (; i + 4 <= n; i += 4) {
    S4 v;
    // memcpy lets the samples and the floats sit at any alignment.
    std::memcpy(&v, s + i, sizeof v);
    const F4 f = __builtin_convertvector(v, F4);
    std::memcpy(x + i, &f, sizeof f);
  }
  for (; i < n; ++i) x[i] = s[i];
}

// The float sum of the samples in order (the window's zeros add nothing). While every partial
// sum stays within 2^24 each float step is exact, so the sum is the integer one; blocks of 64
// bound their partial sums by the sum so far plus the block's absolute values. Else the float
// steps are taken one by one.
float window_sum(const i16* s, u32 n) {
  // A float has a 24-bit significand, so every integer up to 2^24 in magnitude is held exactly.
  constexpr i32 kExact = 1 << 24;
  i32 acc = 0;
  u32 b = 0;
  for (; b + 64 <= n; b += 64) {
    I4 sum = {}, mag = {};
    for (u32 i = b; i < b + 64; i += 4) {
      S4 v;
      std::memcpy(&v, s + i, sizeof v);
      const I4 w = __builtin_convertvector(v, I4);
      // The shift gives -1 for a negative lane and 0 otherwise, so the next steps form the
      // absolute value: -5 ^ -1 is 4, and 4 - (-1) is 5.
      const I4 sign = w >> 31;
      sum += w;
      mag += (w ^ sign) - sign;
    }
    // At most 64 x 32768 = 2^21, so adding it to a sum bounded by 2^24 cannot overflow an i32.
    const i32 m = mag[0] + mag[1] + mag[2] + mag[3];
    // Leaving here keeps b + 64 <= n, which makes the tail test below fail and sends control to
    // the float loop.
    if ((acc < 0 ? -acc : acc) + m > kExact) break;
    acc += sum[0] + sum[1] + sum[2] + sum[3];
  }
  // True only when every whole block passed the bound; the 0 to 63 samples left over must pass the
  // same one.
  if (b + 64 > n) {
    i32 m = 0, t = 0;
    for (u32 i = b; i < n; ++i) {
      t += s[i];
      m += s[i] < 0 ? -s[i] : s[i];
    }
    if ((acc < 0 ? -acc : acc) + m <= kExact) return static_cast<float>(acc + t);
  }
  // Starts again from the first sample and drops acc, because rounding depends on the order of all
  // the steps.
  float f = 0.0f;
  for (u32 i = 0; i < n; ++i) f += static_cast<float>(s[i]);
  return f;
}

// Binds the installed scratch: nri_apply, then the input and output tensor information.
u32 apply(Uv* uv) {
  const u32 r = uv->intf.nri_apply(uv->handle);
  if (r != 0) {
    DNNUV_LOG("Failed nri_apply [type %d]\n", static_cast<int>(r));
    return DNNUV_ENGINE_FAILURE;
  }
  // Index and kind tell the engine which tensor is wanted, so they are set before the query fills
  // in the rest of the record.
  uv->input->index = 0;
  uv->input->kind = NRI_KIND_INPUT;
  if (uv->intf.nri_get_property(uv->handle, NRI_PROP_TENSOR_INFO, uv->input) != 0) {
    DNNUV_LOG("Unable to obtain tensor info : PCM\n");
    return DNNUV_ENGINE_FAILURE;
  }
  uv->output->index = 0;
  uv->output->kind = NRI_KIND_OUTPUT;
  if (uv->intf.nri_get_property(uv->handle, NRI_PROP_TENSOR_INFO, uv->output) != 0) {
    DNNUV_LOG("Unable to obtain tensor info : Output\n");
    return DNNUV_ENGINE_FAILURE;
  }
  return DNNUV_OK;
}

// Clears the utterance word and the engine's running state. The user vector, the table and the
// threshold level stay as they are.
u32 reset(Uv* uv) {
  uv->utterance_word = 0;
  u32 record[3] = {0, 1, 0};
  return uv->intf.nri_set_property(uv->handle, NRI_PROP_RESET, record) == 0 ? DNNUV_OK : DNNUV_ENGINE_FAILURE;
}

// d_k = cos(c_k, u) - max_{j != k} cos(c_k, c_j). Every pair is summed once (its cosine serves
// both rows, visited in increasing j for each row) on lanes over a transposed double copy.
u32 cohort_margins(const Uv* uv, float* d) {
  static_assert(DNNUV_COHORT % dnnuv_k::kBlock == 0, "whole blocks");
  constexpr int kBlocks = DNNUV_COHORT / dnnuv_k::kBlock;
  constexpr size_t kBlockValues = static_cast<size_t>(DNNUV_DIM) * dnnuv_k::kBlock;
  // A failed allocation comes back as null and is reported as an engine failure instead of
  // throwing.
  std::unique_ptr<double[]> t(new (std::nothrow) double[static_cast<size_t>(DNNUV_COHORT) * DNNUV_DIM]);
  if (!t) return DNNUV_ENGINE_FAILURE;
  // Component i of row b * kBlock + l goes to b * kBlockValues + i * kBlock + l, so the same
  // component of kBlock neighbouring rows lies side by side for pair_block.
  for (int b = 0; b < kBlocks; ++b)
    for (int l = 0; l < dnnuv_k::kBlock; ++l)
      for (int i = 0; i < DNNUV_DIM; ++i)
        t[b * kBlockValues + i * dnnuv_k::kBlock + l] = uv->cohort[b * dnnuv_k::kBlock + l][i];

  double dots[DNNUV_COHORT], norms[DNNUV_COHORT];
  row_sums(&uv->cohort[0][0], DNNUV_COHORT, uv->user, dots, norms);
  const double unorm = norm_sum(uv->user);
  float m[DNNUV_COHORT], fn[DNNUV_COHORT];
  // Minus infinity lets the first cosine win even when it is negative.
  for (float& v : m) v = -std::numeric_limits<float>::infinity();
  for (int k = 0; k < DNNUV_COHORT; ++k) fn[k] = static_cast<float>(norms[k]);
  // Rows k and k + 1 together; every m[j] still takes its cosines in increasing partner order.
  static_assert(DNNUV_COHORT % 2 == 0, "row pairs");
  double ra[DNNUV_DIM], rb[DNNUV_DIM], oa[dnnuv_k::kBlock], ob[dnnuv_k::kBlock];
  for (int k = 0; k < DNNUV_COHORT; k += 2) {
    for (int i = 0; i < DNNUV_DIM; ++i) {
      ra[i] = uv->cohort[k][i];
      rb[i] = uv->cohort[k + 1][i];
    }
    // Starts at the block holding row k + 1, since pairs with earlier rows were done at a smaller
    // k. With blocks of 4 and k = 6 that is block 1, rows 4 to 7, of which the tests below keep
    // only j = 7.
    for (int b = (k + 1) / dnnuv_k::kBlock; b < kBlocks; ++b) {
      pair_block(ra, rb, t.get() + b * kBlockValues, oa, ob);
      for (int l = 0; l < dnnuv_k::kBlock; ++l) {
        const int j = b * dnnuv_k::kBlock + l;
        // Skips row k itself and the pairs already counted. The pair (k, k + 1) is taken here, so
        // the second test starts one row later.
        if (j > k) {
          const float c = cosine_from_floats(oa[l], fn[k], fn[j]);
          if (c > m[k]) m[k] = c;
          if (c > m[j]) m[j] = c;
        }
        if (j > k + 1) {
          const float c = cosine_from_floats(ob[l], fn[k + 1], fn[j]);
          if (c > m[k + 1]) m[k + 1] = c;
          if (c > m[j]) m[j] = c;
        }
      }
    }
  }
  // The margin is how much closer row k is to the user than to its nearest other cohort row.
  for (int k = 0; k < DNNUV_COHORT; ++k) d[k] = cosine_from(dots[k], norms[k], unorm) - m[k];
  return DNNUV_OK;
}

// Turns the sorted margins into rising score thresholds: d[100] at entry 0, d[10] at 30, d[0] at
// 70, then fixed steps. With d[100] = -0.3, d[10] = 0 and d[0] = 0.2 the steps are 0.01 and 0.005,
// and entry 99 ends near 0.49. It reads the user vector, so enrollment has to come first, and
// later enrollment does not update the table.
u32 build_table(Uv* uv) {
  float d[DNNUV_COHORT];
  if (u32 r = cohort_margins(uv, d)) return r;
  // Sorts in descending order, so d[0] is the largest margin and both steps below come out
  // non-negative.
  dnnuv_v1_quick_sort(d, 0, DNNUV_COHORT - 1);
  float* t = uv->table;
  t[0] = d[100];
  const float low = (d[10] - d[100]) / 30.0f;
  for (int i = 1; i <= 30; ++i) t[i] = t[i - 1] + low;
  const float high = (d[0] - d[10]) / 40.0f;
  for (int i = 1; i <= 40; ++i) t[30 + i] = t[29 + i] + high;
  for (int i = 1; i <= 29; ++i) t[70 + i] = t[69 + i] + kTopStep;
  return DNNUV_OK;
}

// Accepts a tensor only if its record and data exist and it has room for count floats.
bool holds_floats(const NriTensorInfo* t, u32 count) { return t && t->data && t->byte_size >= count * sizeof(float); }

// Scores the embedding still lying in the output tensor, so it describes the latest successful
// process call, whichever mode that had.
u32 result(const Uv* uv, DnnuvResult* out) {
  if (!holds_floats(uv->output, DNNUV_DIM)) return DNNUV_BAD_ID;
  const float* e = static_cast<const float*>(uv->output->data);
  const float cu = dnnuv_v1_cosine_similarity(e, uv->user);
  float score;
  i32 level;
  if (uv->raw_mode) {
    // With the scale and offset set by init, a cosine of 0.5 scores 0.5 x 100 - 21 = 29.
    score = cu * uv->raw_scale + uv->raw_offset;
    // Adding a half before the floor rounds to the nearest integer: 29.4 gives 29 and 29.6 gives
    // 30.
    level = floor_i32(score + 0.5f);
  } else {
    double dots[DNNUV_COHORT], norms[DNNUV_COHORT];
    row_sums(&uv->cohort[0][0], DNNUV_COHORT, e, dots, norms);
    const double enorm = norm_sum(e);
    float mx = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < DNNUV_COHORT; ++k) {
      const float c = cosine_from(dots[k], norms[k], enorm);
      if (c > mx) mx = c;
    }
    // The same kind of margin as in the table: similarity to the user less the best similarity to
    // a cohort row.
    score = cu - mx;
    level = 0;
    // Searches downwards, so the highest threshold reached wins. Entry 0 is not tested; a score
    // below all the others gets level 0.
    for (int l = DNNUV_LEVELS - 1; l >= 1; --l) {
      if (score >= uv->table[l] + uv->margin) {
        level = l;
        break;
      }
    }
  }
  // Compared as signed, because raw mode stores the level unclamped and it may be negative.
  // Outside raw mode a threshold of 0 accepts every score.
  out->decision = level >= static_cast<i32>(uv->threshold_level) ? 1u : 0u;
  out->score = score;
  out->level = level;
  return DNNUV_OK;
}

}  // namespace

extern "C" {

// Tells the caller how much memory init needs. The first four bytes of out are left untouched.
u32 dnnuv_v1_get_req(u8 id, void* out, i32 out_size, i32 version, const void* in, i32 in_size) {
  if (id != 2 || out_size != 16 || version != 1 || in_size != 16 || !out || !in) return DNNUV_BAD_ID;
  if (read_u32(static_cast<const u8*>(in)) != 16000) return DNNUV_BAD_ID;
  const u32 words[3] = {0, DNNUV_MEMORY_SIZE, 0};
  std::memcpy(static_cast<u8*>(out) + 4, words, sizeof words);
  return DNNUV_OK;
}

// Sets the verifier up inside the caller's model buffer. The state is used in place and the two
// tensor records live in memory, so both must stay alive and writable as long as the instance is
// used. The size checks come first because the later reads rely on them.
u32 dnnuv_v1_init(void** instance, i32 id, const DnnuvModelRecord* record, void* memory, u32 memory_size) {
  if (id != 1) return DNNUV_BAD_ID;
  if (!record || !memory || !record->buffer) return DNNUV_NULL_ARGUMENT;
  if (memory_size == 0 || record->buffer_size == 0) return DNNUV_BAD_SIZE;
  // Two tensor records go into the memory.
  if (memory_size < DNNUV_MEMORY_SIZE) return DNNUV_BAD_SIZE;
  u8* const model = record->buffer;
  const u32 buffer_size = record->buffer_size;
  // The state, the runtime slots and the footer must lie inside the buffer.
  if (buffer_size < DNNUV_MIN_MODEL_SIZE) {
    DNNUV_LOG("buffer size(%d) is too small\n", static_cast<int>(buffer_size));
    return DNNUV_BAD_SIZE;
  }
  const u32 model_size = read_u32(model + 8);
  if (model_size < DNNUV_MIN_MODEL_SIZE) {
    DNNUV_LOG("Unexpected footer size in model file\n");
    return DNNUV_BAD_SIZE;
  }
  const u32 start = read_u32(model);
  if (start != DNNUV_START_CODE) {
    DNNUV_LOG("mismatched start code 0x%x, but 0x%x expected\n", start, DNNUV_START_CODE);
    return DNNUV_BAD_MODEL;
  }
  Uv* const uv = reinterpret_cast<Uv*>(model + DNNUV_STATE_OFFSET);
  if (uv->size != DNNUV_STATE_SIZE) {
    DNNUV_LOG("Uv structure size mismatch, sizeof(Uv)=%d, but %d given\n", static_cast<int>(DNNUV_STATE_SIZE),
              static_cast<int>(uv->size));
    return DNNUV_BAD_SIZE;
  }
  // Added as 64 bits so that large sizes cannot wrap round to a match. Equality also proves that
  // the model and the scratch behind it both fit in the buffer.
  if (static_cast<u64>(model_size) + uv->scratch_size != buffer_size) {
    DNNUV_LOG("buffer size(%d) is mismatched to model size(%d)\n", static_cast<int>(buffer_size),
              static_cast<int>(model_size));
    return DNNUV_BAD_SIZE;
  }
  // The state arrives as bytes of the model, so its pointers mean nothing until they are set here.
  uv->aux = nullptr;
  if (get_nri_interfaces(&uv->intf, 1) != 0) {
    DNNUV_LOG("Unable to obtain nRI interfaces\n");
    return DNNUV_ENGINE_FAILURE;
  }
  uv->handle = nullptr;
  if (uv->intf.nri_init(&uv->handle, model + DNNUV_NETWORK_OFFSET, model_size - DNNUV_MIN_MODEL_SIZE, 0) != 0) {
    DNNUV_LOG("Error in nri_init_network\n");
    return DNNUV_BAD_MODEL;
  }
  NriTensorInfo* const infos = static_cast<NriTensorInfo*>(memory);
  // These first queries run before scratch is bound; apply repeats them with the proper kinds
  // afterwards.
  for (int i = 0; i < 2; ++i) {
    infos[i].index = 0;
    infos[i].kind = 0;
    if (uv->intf.nri_get_property(uv->handle, NRI_PROP_TENSOR_INFO, &infos[i]) != 0) {
      DNNUV_LOG("[ERROR] Failed to get Tensor info\n");
      return DNNUV_ENGINE_FAILURE;
    }
  }
  uv->input = &infos[0];
  uv->output = &infos[1];
  uv->utterance_word = 0;
  if (reset(uv) != DNNUV_OK) {
    DNNUV_LOG("dnnuv_v1_reinit error \n");
    return DNNUV_ENGINE_FAILURE;
  }
  // The footer ends the model, not the buffer, which may go on with scratch.
  const u8* footer = model + model_size - DNNUV_FOOTER_SIZE;
  if (std::memcmp(footer, DNNUV_FOOTER, DNNUV_FOOTER_SIZE) != 0) {
    // The footer bytes carry no terminator, so they are copied and closed before printing.
    char text[DNNUV_FOOTER_SIZE + 1];
    std::memcpy(text, footer, DNNUV_FOOTER_SIZE);
    text[DNNUV_FOOTER_SIZE] = '\0';
    DNNUV_LOG("Unexpected footer %s, '%s' expected\n", text, DNNUV_FOOTER);
    return DNNUV_BAD_MODEL;
  }
  if (uv->intf.nri_preapply(uv->handle) != 0) {
    DNNUV_LOG("nri pre-apply error \n");
    return DNNUV_ENGINE_FAILURE;
  }
  NriScratchMem need{};
  if (uv->intf.nri_get_property(uv->handle, NRI_PROP_SCRATCH_MEM, &need) != 0) return DNNUV_ENGINE_FAILURE;
  // Scratch supplied in the buffer is bound at once. With a size of 0 the caller installs its own
  // through DNNUV_SET_SCRATCH, which runs the same two steps.
  if (uv->scratch_size != 0) {
    NriScratchMem s{model + model_size, uv->scratch_size, 0};
    const u32 r = uv->intf.nri_set_property(uv->handle, NRI_PROP_SCRATCH_MEM, &s);
    if (r != 0) {
      DNNUV_LOG("nri_set_property NRI_PROP_SCRATCH_MEM error type %d \n", static_cast<int>(r));
      return DNNUV_ENGINE_FAILURE;
    }
    if (apply(uv) != DNNUV_OK) {
      DNNUV_LOG("[ERROR] Failed to apply \n");
      return DNNUV_ENGINE_FAILURE;
    }
  }
  // Overwrites whatever the model held in these fields, so a caller's own values must be set after
  // init.
  if (uv->raw_mode) {
    uv->raw_scale = 100.0f;
    uv->raw_offset = -21.0f;
  } else {
    uv->margin = 0.0f;
  }
  if (instance) *instance = uv;
  return DNNUV_OK;
}

u32 dnnuv_v1_set(void* instance, i32 id, void* data, u32 size) {
  if (!instance) return DNNUV_NULL_ARGUMENT;
  Uv* const uv = static_cast<Uv*>(instance);
  // For ids that take a record: a null pointer is reported before a wrong size.
  auto needs = [&](u32 bytes) -> u32 {
    if (!data) return DNNUV_NULL_ARGUMENT;
    return size == bytes ? DNNUV_OK : DNNUV_BAD_SIZE;
  };
  // For ids that take no record: passing either data or a size is an error.
  auto none = [&]() -> u32 { return data || size ? DNNUV_BAD_ID : DNNUV_OK; };
  // Indexed by id - DNNUV_SET_RAW_SCALE, so the order must match the ids for scale, offset and
  // margin, which must be consecutive.
  float* const floats[3] = {&uv->raw_scale, &uv->raw_offset, &uv->margin};
  switch (id) {
    case DNNUV_SET_SCRATCH: {
      if (u32 r = needs(sizeof(DnnuvScratchRecord))) return r;
      DnnuvScratchRecord rec;
      std::memcpy(&rec, data, sizeof rec);
      NriScratchMem s{reinterpret_cast<void*>(static_cast<uintptr_t>(rec.pointer)), rec.size, 0};
      if (uv->intf.nri_set_property(uv->handle, NRI_PROP_SCRATCH_MEM, &s) != 0) return DNNUV_ENGINE_FAILURE;
      if (apply(uv) != DNNUV_OK) {
        DNNUV_LOG("[ERROR] Failed to apply \n");
        return DNNUV_ENGINE_FAILURE;
      }
      return DNNUV_OK;
    }
    case DNNUV_SET_LEVEL: {
      if (u32 r = needs(4)) return r;
      i32 level;
      std::memcpy(&level, data, 4);
      if (!uv->raw_mode) {
        // Clamped to the table's range and written back, so the caller sees the level in force: -5
        // becomes 0. Raw scores are not tied to the table, so raw mode skips this.
        level = level < 0 ? 0 : level > DNNUV_LEVELS - 1 ? DNNUV_LEVELS - 1 : level;
        std::memcpy(data, &level, 4);
      }
      uv->threshold_level = static_cast<u32>(level);
      return DNNUV_OK;
    }
    case DNNUV_SET_TABLE:
      if (u32 r = none()) return r;
      return uv->raw_mode ? DNNUV_OK : build_table(uv);
    case DNNUV_SET_UNSUPPORTED:
      if (u32 r = needs(4)) return r;
      return DNNUV_BAD_ID;
    case DNNUV_SET_RESET:
      if (u32 r = none()) return r;
      return reset(uv);
    case DNNUV_SET_RELEASE:
      if (u32 r = none()) return r;
      if (uv->intf.nri_deinit(uv->handle) != 0) return DNNUV_ENGINE_FAILURE;
      // Cleared only after the engine has let go; on failure the handle is kept. The caller's
      // buffers are not freed.
      uv->handle = nullptr;
      return DNNUV_OK;
    case DNNUV_SET_RAW_SCALE:
    case DNNUV_SET_RAW_OFFSET:
    case DNNUV_SET_MARGIN:
      if (u32 r = needs(4)) return r;
      std::memcpy(floats[id - DNNUV_SET_RAW_SCALE], data, 4);
      return DNNUV_OK;
    default:
      return DNNUV_BAD_ID;
  }
}

u32 dnnuv_v1_get(void* instance, u32 id, void* out, u32 size, u32* written) {
  if (!out) return DNNUV_NULL_ARGUMENT;
  auto put_written = [&](u32 n) {
    if (written) *written = n;
  };
  // Exact record size for each id; 0 marks an id that cannot be read. The size is checked before
  // the instance, so the version can be asked for without one.
  static const u32 kSizes[17] = {8, 0, 0, 16, 16, 4, 400, 4, 0, 16, 0, 0, 0, 4, 4, 4, 24};
  if (id > 16 || kSizes[id] == 0) return DNNUV_BAD_ID;
  if (size != kSizes[id]) return DNNUV_BAD_SIZE;
  if (id == DNNUV_GET_VERSION) {
    static const u8 kVersion[8] = {0, 0, 0, 0, 0, 1, 1, 1};
    std::memcpy(out, kVersion, 8);
    put_written(8);
    return DNNUV_OK;
  }
  if (!instance) return DNNUV_NULL_ARGUMENT;
  const Uv* const uv = static_cast<const Uv*>(instance);
  u8* const o = static_cast<u8*>(out);
  switch (id) {
    case DNNUV_GET_ENGINE_SCRATCH: {
      NriScratchMem s{};
      if (uv->intf.nri_get_property(uv->handle, NRI_PROP_SCRATCH_MEM, &s) != 0) return DNNUV_ENGINE_FAILURE;
      std::memcpy(o + 4, &s.size, 4);
      // The pointer field is written only when there is scratch; otherwise the caller's bytes
      // there remain.
      if (s.size != 0) {
        const u64 p = static_cast<u64>(reinterpret_cast<uintptr_t>(s.data));
        std::memcpy(o + 8, &p, 8);
      }
      return DNNUV_OK;
    }
    case DNNUV_GET_SCRATCH:
      std::memcpy(o + 4, &uv->scratch_size, 4);
      return DNNUV_OK;
    case DNNUV_GET_LEVEL:
      std::memcpy(o, &uv->threshold_level, 4);
      put_written(4);
      return DNNUV_OK;
    case DNNUV_GET_TABLE:
      std::memcpy(o, uv->table, sizeof uv->table);
      put_written(sizeof uv->table);
      return DNNUV_OK;
    case DNNUV_GET_RAW_MODE: {
      const u32 v = uv->raw_mode;
      std::memcpy(o, &v, 4);
      return DNNUV_OK;
    }
    case DNNUV_GET_RESULT: {
      DnnuvResult r;
      // Loaded from the caller first, so that fields which result does not set go back unchanged.
      std::memcpy(&r, o, sizeof r);
      if (u32 e = result(uv, &r)) return e;
      std::memcpy(o, &r, sizeof r);
      put_written(4);
      return DNNUV_OK;
    }
    case DNNUV_GET_RAW_SCALE:
      std::memcpy(o, &uv->raw_scale, 4);
      return DNNUV_OK;
    case DNNUV_GET_RAW_OFFSET:
      std::memcpy(o, &uv->raw_offset, 4);
      return DNNUV_OK;
    case DNNUV_GET_MARGIN:
      std::memcpy(o, &uv->margin, 4);
      return DNNUV_OK;
    case DNNUV_GET_AUX_TENSOR: {
      DnnuvAuxRequest req;
      std::memcpy(&req, o, sizeof req);
      if (!req.destination) return DNNUV_BAD_ID;
      // Having no auxiliary tensor is not an error; the caller learns of it from a written count
      // of 0.
      if (!uv->aux) {
        put_written(0);
        return DNNUV_OK;
      }
      if (req.count < static_cast<i32>(sizeof(NriTensorInfo))) return DNNUV_BAD_ID;
      // Copies no more bytes than the caller's count or the tensor holds, whichever is less.
      const u32 n = static_cast<u32>(req.count) < uv->aux->byte_size ? static_cast<u32>(req.count) : uv->aux->byte_size;
      if (uv->aux->data && n) std::memcpy(req.destination, uv->aux->data, n);
      put_written(sizeof req);
      return DNNUV_OK;
    }
    default:
      return DNNUV_BAD_ID;
  }
}

// Fits one utterance into the fixed window, normalises it to zero mean and unit deviation and runs
// the network. Enrolling also adds the embedding to the user vector; verifying leaves it in the
// output tensor for DNNUV_GET_RESULT.
u32 dnnuv_v1_process(void* instance, u32, const i16* samples, u32, u32 byte_count, u32, u32 mode) {
  if (!instance) return DNNUV_NULL_ARGUMENT;
  Uv* const uv = static_cast<Uv*>(instance);
  if (!samples || byte_count == 0 || (mode != DNNUV_MODE_ENROLL && mode != DNNUV_MODE_VERIFY)) return DNNUV_BAD_ID;
  // The window fills the input; the embedding is read from the output.
  if (!holds_floats(uv->input, DNNUV_WINDOW) || !holds_floats(uv->output, DNNUV_DIM)) return DNNUV_BAD_ID;
  float* const x = static_cast<float*>(uv->input->data);

  // An odd trailing byte is dropped.
  u32 n = byte_count / 2;
  const i16* s = samples;
  // True when n exceeds DNNUV_MAX_SAMPLES; only the latest samples are kept, and the centre cut
  // below then works on those.
  if (byte_count >= 2 * DNNUV_MAX_SAMPLES + 2) {
    s += n - DNNUV_MAX_SAMPLES;
    n = DNNUV_MAX_SAMPLES;
  }
  u32 at = 0;
  if (n > DNNUV_WINDOW) {
    // Takes the middle of the audio: with 5 samples too many, 2 are skipped at the front and 3 at
    // the end.
    s += (n - DNNUV_WINDOW) / 2;
    n = DNNUV_WINDOW;
  } else {
    // Centres short audio between zeros: when 5 are missing, 2 go before it and 3 after.
    at = (DNNUV_WINDOW - n) / 2;
  }
  std::memset(x, 0, at * sizeof(float));
  samples_to_floats(x + at, s, n);
  std::memset(x + at + n, 0, (DNNUV_WINDOW - at - n) * sizeof(float));
  // Divides by the whole window, so the padding counts in the mean, as it does in the deviation
  // below.
  const float mean = window_sum(s, n) / static_cast<float>(DNNUV_WINDOW);
  double squares = 0.0;
  for (u32 i = 0; i < DNNUV_WINDOW; ++i) {
    const float d = x[i] - mean;
    squares += static_cast<double>(d) * d;
  }
  const float deviation = std::sqrt(static_cast<float>(squares / DNNUV_WINDOW));
  // A constant window, silence for example, has no deviation to divide by. Returning here means
  // the network does not run and nothing is enrolled.
  if (deviation == 0.0f) return DNNUV_ENGINE_FAILURE;
  const float r = 1.0f / deviation;
  // (x - mean) / deviation rewritten as b + r * x. The padding zeros are changed too and become b.
  const float b = -mean * r;
  for (u32 i = 0; i < DNNUV_WINDOW; ++i) x[i] = b + r * x[i];

  NriExecEntry in{0, 0, uv->input->data, uv->input->byte_size, uv->input->descriptor};
  NriExecEntry out{0, 0, uv->output->data, uv->output->byte_size, uv->output->descriptor};
  NriExecRecord rec{&in, 1, 0, &out, 1, 0};
  if (uv->intf.nri_execute(uv->handle, &rec, 1) != 0) {
    DNNUV_LOG("Failed while running forward pass\n");
    return DNNUV_ENGINE_FAILURE;
  }
  if (mode == DNNUV_MODE_ENROLL) {
    const float* e = static_cast<const float*>(uv->output->data);
    // A sum is enough, since the cosine ignores a vector's length. Neither init nor reset clears
    // it, so utterances add to whatever the state already holds.
    for (int i = 0; i < DNNUV_DIM; ++i) uv->user[i] += e[i];
  }
  return DNNUV_OK;
}

// The sums are kept in double and rounded to float only in cosine_from, as for the cohort rows, so
// both sides of a margin are computed alike.
float dnnuv_v1_cosine_similarity(const float* a, const float* b) {
  if (!a || !b) return 0.0f;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int i = 0; i < DNNUV_DIM; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return cosine_from(ab, aa, bb);
}

// Sorts values[first..last], both ends included, in place and in descending order. An empty or
// one-element range is left alone.
void dnnuv_v1_quick_sort(float* values, i32 first, i32 last) {
  if (!values) return;
  // First element as pivot; the smaller side recursed, the larger looped.
  while (first < last) {
    const float pivot = values[first];
    i32 store = first;
    // Keeps the values above the pivot in first + 1..store. For 3, 5, 1, 4 the scan leaves 3, 5,
    // 4, 1 with store at 2, and the final swap gives 4, 5, 3, 1.
    for (i32 i = first + 1; i <= last; ++i) {
      if (values[i] > pivot) {
        ++store;
        const float t = values[store];
        values[store] = values[i];
        values[i] = t;
      }
    }
    values[first] = values[store];
    values[store] = pivot;
    // Recursing only into the smaller side halves the range at least each time, so the stack depth
    // stays logarithmic even on sorted input.
    if (store - first < last - store) {
      dnnuv_v1_quick_sort(values, first, store - 1);
      first = store + 1;
    } else {
      dnnuv_v1_quick_sort(values, store + 1, last);
      last = store - 1;
    }
  }
}

}  // extern "C"
