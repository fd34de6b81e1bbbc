/*
 * Builds speaker-model images for tests, together with the networks, cohorts, signals and
 * reference results that go with them. The builder writes its settings and a network image into
 * one buffer. One network exposes chosen input samples, the other turns a window of audio into a
 * spectrum-like embedding, and the tone cohort uses the same column layout as that embedding. The
 * plain cosine and table functions compute scores with simple loops, so a test can compare them
 * with the library's results.
 */
#include "support/dnn_model_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "nn/layers/gather.h"
#include "nn/layers/gemm.h"
#include "nn/layers/reduce.h"
#include "nn/layers/relu.h"
#include "support/nn_image_writer.h"
#include "support/nn_network_builders.h"
#include "support/nri_image_writer.h"

namespace kvtest {

std::vector<u8> DnnModelBuilder::write() const {
  const u32 model_size = modelSize();
  // Appended bytes are zeros placed after the footer, and the stored size does not count them
  // unless size_delta_ is set to do so.
  std::vector<u8> b(model_size + appended_, 0);
  auto put = [&](size_t at, const void* p, size_t n) { std::memcpy(b.data() + at, p, n); };
  const u32 stored = static_cast<u32>(static_cast<i64>(model_size) + size_delta_);
  put(0, &start_code_, 4);
  put(8, &stored, 4);
  Uv* uv = reinterpret_cast<Uv*>(b.data() + DNNUV_STATE_OFFSET);
  uv->size = state_size_;
  uv->scratch_size = scratch_word_;
  uv->threshold_level = level_;
  // Longer input is cut to the field size, so it cannot run into the next field; shorter input
  // leaves the rest at zero.
  if (!user_.empty()) std::memcpy(uv->user, user_.data(), std::min(user_.size(), size_t{DNNUV_DIM}) * 4);
  if (!cohort_.empty())
    std::memcpy(uv->cohort, cohort_.data(), std::min(cohort_.size(), size_t{DNNUV_COHORT} * DNNUV_DIM) * 4);
  uv->raw_mode = raw_mode_;
  uv->margin = margin_;
  if (!network_.empty()) put(DNNUV_NETWORK_OFFSET, network_.data(), network_.size());
  // The footer is placed from the end of the model, not from the end of the buffer, so appended
  // bytes do not move it.
  put(model_size - DNNUV_FOOTER_SIZE, footer_.data(), std::min(footer_.size(), size_t{DNNUV_FOOTER_SIZE}));
  return b;
}

std::vector<u8> dnn_probe_network(const std::vector<i32>& positions) {
  auto n = std::make_unique<LayerNet>();
  const i32 x = n->floats({DNNUV_WINDOW}, std::vector<float>(DNNUV_WINDOW, 0.0f));
  const i32 idx = n->tensor(
      nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {static_cast<i32>(positions.size())}, DATATYPE_INT32, positions.data()));
  const i32 y = n->scratch({static_cast<i32>(positions.size())});
  // Output i is the input sample at positions[i], which lets a test see what the network was
  // really fed.
  n->layer(LayerNet::record(gather_new_v2p1, 0, 0), {x, idx}, {y});
  const NriTestNet t = nri_test_net(std::move(n), x, y);
  return nri_image(t, NriPort{}, NriPort{}).bytes;
}

std::vector<u8> dnn_embedder_network() {
  constexpr i32 kFrame = 256, kFrames = DNNUV_WINDOW / kFrame, kBins = DNNUV_DIM / 2;
  std::vector<float> bank(static_cast<size_t>(kFrame) * DNNUV_DIM);
  for (i32 t = 0; t < kFrame; ++t)
    for (i32 f = 0; f < kBins; ++f) {
      // Bins start at 1, which leaves out the constant term. At 16 kHz a bin is 16000 / 256 = 62.5
      // Hz wide, so a 1000 Hz tone is bin 16 and lands in columns 15 (cosine) and kBins + 15
      // (sine).
      const double w = 2.0 * M_PI * (f + 1) * t / kFrame;
      bank[static_cast<size_t>(t) * DNNUV_DIM + f] = static_cast<float>(std::cos(w));
      bank[static_cast<size_t>(t) * DNNUV_DIM + kBins + f] = static_cast<float>(std::sin(w));
    }
  LayerNet n;
  const i32 x = n.floats({kFrames, kFrame}, std::vector<float>(DNNUV_WINDOW, 0.0f));
  const i32 w = n.floats({kFrame, DNNUV_DIM}, bank);
  const i32 c = n.floats({kFrames, DNNUV_DIM}, std::vector<float>(static_cast<size_t>(kFrames) * DNNUV_DIM, 0.0f));
  const i32 y = n.scratch({kFrames, DNNUV_DIM});
  n.layer(LayerNet::record(gemm_new_v2p1, 0, 0, 0, 1.0f, 0.0f), {x, w, c}, {y});
  const i32 z = n.scratch({kFrames, DNNUV_DIM});
  // Dropping negative projections before averaging keeps frames with opposite phase from
  // cancelling out, and makes the embedding non-negative.
  n.layer(LayerNet::record(relu_new_v2p1, 0), {y}, {z});
  const i32 m = n.scratch({DNNUV_DIM});
  n.layer(LayerNet::record(reducemean_new_v2p1, 0, 0, 1), {z}, {m});
  // A network that fails to build or initialize gives an empty vector, so callers can test for
  // that.
  if (!n.build(1 << 20) || n.init_result() != 0) return {};
  NriImageWriter writer;
  writer.setNetwork(n.image_bytes(), nri_tensor_ports(static_cast<size_t>(n.net()->inputs->count)),
                    nri_tensor_ports(static_cast<size_t>(n.net()->outputs->count)));
  return writer.write().bytes;
}

std::vector<float> dnn_cohort(u32 seed) {
  std::vector<float> c = nn_random_floats(static_cast<size_t>(DNNUV_COHORT) * DNNUV_DIM, seed, 1.0f);
  const std::vector<float> tilt = nn_random_floats(DNNUV_COHORT, seed + 1, 2.0f);
  for (int k = 0; k < DNNUV_COHORT; ++k)
    for (int i = 0; i < DNNUV_DIM; ++i) {
      float& v = c[static_cast<size_t>(k) * DNNUV_DIM + i];
      // The absolute value keeps entries non-negative, like the embedder's output. The tilt makes
      // a vector rise or fall along its length, which spreads the directions of the cohort.
      v = std::fabs(v) * std::exp(tilt[k] * static_cast<float>(i) / DNNUV_DIM);
    }
  return c;
}

std::vector<float> dnn_tone_cohort(u32 seed, i32 low_bin, i32 high_bin) {
  constexpr i32 kBins = DNNUV_DIM / 2;
  // Each cohort vector uses DNNUV_DIM + 4 random values: the first four choose its bins and
  // amplitudes, the others its low background.
  const std::vector<float> r = nn_random_floats(static_cast<size_t>(DNNUV_COHORT) * (DNNUV_DIM + 4), seed, 1.0f);
  std::vector<float> c(static_cast<size_t>(DNNUV_COHORT) * DNNUV_DIM);
  const i32 span = high_bin - low_bin + 1;
  for (int k = 0; k < DNNUV_COHORT; ++k) {
    const float* u = &r[static_cast<size_t>(k) * (DNNUV_DIM + 4)];
    float* e = &c[static_cast<size_t>(k) * DNNUV_DIM];
    for (int i = 0; i < DNNUV_DIM; ++i) e[i] = 0.05f * std::fabs(u[4 + i]);
    // Maps a value in -1..1 to a bin in low_bin..high_bin; the remainder folds the end point 1
    // back to low_bin.
    const i32 b1 = low_bin + static_cast<i32>((u[0] + 1.0f) * 0.5f * static_cast<float>(span)) % span;
    // Steps 1 to span - 1 places on from b1, wrapping within the range, so the two bins always
    // differ. With bins 5..14 and both random values 0, b1 is 10 and b2 is 5 + (5 + 1 + 4) % 10 =
    // 5. The range must hold at least two bins, or this divides by zero.
    const i32 b2 =
        low_bin +
        (b1 - low_bin + 1 + static_cast<i32>((u[1] + 1.0f) * 0.5f * static_cast<float>(span - 1)) % (span - 1)) % span;
    const float a1 = 0.75f + 0.25f * u[2], a2 = 0.55f + 0.25f * u[3];
    // Bins count from 1 and columns from 0, hence the - 1. Cosine and sine columns are raised
    // together.
    e[b1 - 1] += a1;
    e[kBins + b1 - 1] += a1;
    e[b2 - 1] += a2;
    e[kBins + b2 - 1] += a2;
  }
  return c;
}

float dnn_plain_cosine(const float* a, const float* b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int i = 0; i < DNNUV_DIM; ++i) {
    ab += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    aa += static_cast<double>(a[i]) * static_cast<double>(a[i]);
    bb += static_cast<double>(b[i]) * static_cast<double>(b[i]);
  }
  // The sums are kept in double but narrowed to float before the product. A product of 0, from a
  // zero vector or from underflow, gives a cosine of 0 instead of a division by zero.
  const float p = static_cast<float>(aa) * static_cast<float>(bb);
  return p == 0.0f ? 0.0f : static_cast<float>(ab) / std::sqrt(p);
}

std::vector<float> dnn_plain_table(const float* cohort, const float* user) {
  std::vector<float> d(DNNUV_COHORT);
  for (int k = 0; k < DNNUV_COHORT; ++k) {
    const float* ck = cohort + static_cast<size_t>(k) * DNNUV_DIM;
    float m = -std::numeric_limits<float>::infinity();
    for (int j = 0; j < DNNUV_COHORT; ++j) {
      // A vector's cosine with itself is about 1 and would hide its closest other neighbour.
      if (j == k) continue;
      m = std::max(m, dnn_plain_cosine(ck, cohort + static_cast<size_t>(j) * DNNUV_DIM));
    }
    d[k] = dnn_plain_cosine(ck, user) - m;
  }
  std::sort(d.begin(), d.end(), std::greater<float>());
  std::vector<float> t(DNNUV_LEVELS);
  // After the descending sort, level 0 is the 101st best score, level 30 reaches d[10] and level
  // 70 reaches d[0]; higher levels add about 0.01 each. With d[100] = -0.4, d[10] = -0.1 and d[0]
  // = 0.1 the steps are 0.01 and then 0.005. The cohort must have more than 100 vectors.
  t[0] = d[100];
  // Levels are built by repeated addition, so rounding accumulates; a closed formula could differ
  // in the last bits.
  for (int i = 1; i <= 30; ++i) t[i] = t[i - 1] + (d[10] - d[100]) / 30.0f;
  for (int i = 31; i <= 70; ++i) t[i] = t[i - 1] + (d[0] - d[10]) / 40.0f;
  for (int i = 71; i < DNNUV_LEVELS; ++i) t[i] = t[i - 1] + 0.010000001f;
  return t;
}

std::vector<i16> dnn_tones(double f1, double f2, u32 seed) {
  const std::vector<float> noise = nn_random_floats(DNNUV_WINDOW, seed, 600.0f);
  std::vector<i16> s(DNNUV_WINDOW);
  for (int i = 0; i < DNNUV_WINDOW; ++i)
    s[i] = static_cast<i16>(std::lround(4000.0 * std::sin(2 * M_PI * f1 * i / 16000.0 + seed) +
                                        2500.0 * std::sin(2 * M_PI * f2 * i / 16000.0 + 2.0 * seed) + noise[i]));
  return s;
}

}  // namespace kvtest
