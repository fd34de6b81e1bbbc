/*
 * Generates repeatable pseudo-random weights and adds recurrent layers, or a whole streaming
 * keyword network, to a caller's LayerNet. GRU and LSTM weights are made apart from the layers
 * that store them, so a reference can be computed from the same arrays; the RNN and SVDRNN draw
 * theirs while being added. Control follows tensor indices: an add function takes its input's
 * index and returns its output's, which feeds the next layer.
 */
#include "support/nn_network_builders.h"

#include "nn/engine/nn_v2p1.h"
#include "nn/frontend/feature.h"
#include "nn/layers/conv.h"
#include "nn/layers/framer.h"
#include "nn/layers/gru.h"
#include "nn/layers/inner_product.h"
#include "nn/layers/lstm.h"
#include "nn/layers/reduce.h"
#include "nn/layers/relu.h"
#include "nn/layers/reshape.h"
#include "nn/layers/rnn.h"
#include "nn/layers/softmax.h"
#include "nn/layers/svd_rnn.h"

namespace kvtest {

std::vector<float> nn_random_floats(size_t n, u32 seed, float scale) {
  std::vector<float> v(n);
  // Adding 1 keeps seed 0 from starting at state 0, and the odd multiplier gives distinct seeds
  // distinct starting states.
  u64 s = 0x9E3779B97F4A7C15ull * (static_cast<u64>(seed) + 1);
  for (float& x : v) {
    // 64-bit linear congruential step; the top 24 bits give a uniform value in [0, 1).
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // 24 bits fit a float's significand, so this step is exact and u cannot round up to 1. A draw
    // of 8388608 gives u = 0.5 and x = 0; a draw of 0 gives x = -scale.
    const float u = static_cast<float>(s >> 40) * (1.0f / 16777216.0f);
    x = (2.0f * u - 1.0f) * scale;
  }
  return v;
}

namespace {

// Weights scaled by 1 / sqrt(fan-in) keep the activations away from saturation.
float fan_in_scale(i32 n) {
  // s ends as the largest power of two, at most 1, with s * s * n <= 1. For n = 128 it halves from
  // 1 to 0.0625 and the result is 0.09375, close to the exact 1 / sqrt(128) = 0.0884.
  float s = 1.0f;
  while (s * s * static_cast<float>(n) > 1.0f) s *= 0.5f;
  return s * 1.5f;
}

size_t sz(i64 n) { return static_cast<size_t>(n); }

}  // namespace

NnGruWeights nn_gru_weights(i32 H, i32 I, u32 seed) {
  NnGruWeights w;
  w.H = H;
  w.I = I;
  const float s = fan_in_scale(H + I);
  w.gate_w = nn_random_floats(sz(2 * H * (H + I)), seed, s);
  w.gate_b = nn_random_floats(sz(2 * H), seed + 1, 0.2f);
  w.cand_w = nn_random_floats(sz(H * (H + I)), seed + 2, s);
  w.cand_b = nn_random_floats(sz(H), seed + 3, 0.2f);
  return w;
}

i32 nn_add_gru(LayerNet& n, i32 x, const NnGruWeights& w) {
  const i32 H = w.H, I = w.I;
  const i32 out = n.scratch({1, 1, H});
  // Inputs are positional: x, the four weight arrays, then three work buffers. Reordering them
  // would hand the layer the wrong tensors.
  n.layer(LayerNet::record(gru_new_v2p1, 0, H, I),
          {x, n.floats({2 * H, H + I}, w.gate_w), n.floats({2 * H}, w.gate_b), n.floats({H, H + I}, w.cand_w),
           n.floats({H}, w.cand_b), n.scratch({H}), n.scratch({2 * H}), n.scratch({H + I})},
          {out});
  return out;
}

NnLstmWeights nn_lstm_weights(i32 H, i32 I, u32 seed) {
  NnLstmWeights w;
  w.H = H;
  w.I = I;
  w.W = nn_random_floats(sz(4 * H * I), seed, fan_in_scale(I));
  w.R = nn_random_floats(sz(4 * H * H), seed + 1, fan_in_scale(H));
  w.bw = nn_random_floats(sz(4 * H), seed + 2, 0.2f);
  w.br = nn_random_floats(sz(4 * H), seed + 3, 0.2f);
  return w;
}

std::vector<float> nn_transposed(const std::vector<float>& m, i32 rows, i32 cols) {
  // Element (r, c) moves from r * cols + c to c * rows + r: the 2 x 3 matrix {1, 2, 3, 4, 5, 6}
  // becomes {1, 4, 2, 5, 3, 6}.
  std::vector<float> t(m.size());
  for (i32 r = 0; r < rows; ++r)
    for (i32 c = 0; c < cols; ++c) t[sz(c) * sz(rows) + sz(r)] = m[sz(r) * sz(cols) + sz(c)];
  return t;
}

i32 nn_add_lstm(LayerNet& n, i32 x, const NnLstmWeights& w, bool transposed) {
  const i32 H = w.H, I = w.I;
  const i32 out = n.scratch({1, 1, 1, H});
  // Data order and header flag must switch together, or the layer would read scrambled weights.
  // The declared shapes below stay the same in both cases, and w keeps the row-major matrices for
  // references.
  const std::vector<float> W = transposed ? nn_transposed(w.W, 4 * H, I) : w.W;
  const std::vector<float> R = transposed ? nn_transposed(w.R, 4 * H, H) : w.R;
  // The -1 entries take up slots without a tensor, which puts the {1, 1, H} scratch at input 8,
  // the cell state.
  n.layer(LayerNet::record(lstm_new_v2p1, transposed ? LAYER_FLAG_TRANSA : 0u, H, I, LSTM_LAYOUT_VANILLA),
          {x, n.floats({1, 4 * H, I}, W), n.floats({1, 4 * H, H}, R), n.floats({4 * H}, w.bw),
           n.floats({4 * H}, w.br), -1, -1, -1, n.scratch({1, 1, H}), n.scratch({4 * H}), n.scratch({4 * H}),
           n.scratch({H}), -1},
          {out});
  return out;
}

i32 nn_add_rnn(LayerNet& n, i32 x, i32 H, i32 I, i32 activation, u32 seed) {
  const i32 out = n.scratch({1, 1, 1, H});
  n.layer(LayerNet::record(rnn_new_v2p1, 0, H, I, activation, RNN_LAYOUT_VANILLA),
          {x, n.floats({H, I}, nn_random_floats(sz(H * I), seed, fan_in_scale(I))),
           n.floats({H, H}, nn_random_floats(sz(H * H), seed + 1, fan_in_scale(H))),
           n.floats({H}, nn_random_floats(sz(H), seed + 2, 0.2f)), n.floats({H}, nn_random_floats(sz(H), seed + 3, 0.2f)),
           -1, n.scratch({H}), n.scratch({H}), n.scratch({H})},
          {out});
  return out;
}

i32 nn_add_svdrnn(LayerNet& n, i32 x, i32 H, i32 I, i32 S, i32 activation, u32 seed) {
  // k is the array's own seed offset, used once per call below, so no two arrays repeat a
  // sequence. The fan-in is cols.
  auto w = [&](i32 rows, i32 cols, u32 k) { return n.floats({rows, cols}, nn_random_floats(sz(rows * cols), seed + k, fan_in_scale(cols))); };
  auto b = [&](i32 len, u32 k) { return n.floats({len}, nn_random_floats(sz(len), seed + k, 0.2f)); };
  const i32 out = n.scratch({1, 1, H});
  n.layer(LayerNet::record(svdrnn_new_v2p1, 0, H, I, activation, S),
          {x, n.scratch({1, H}), n.floats({0}, {}), w(S, H, 1), n.floats({0}, {}), n.scratch({S}), b(S, 2), w(H, S, 3),
           n.scratch({H}), b(H, 4), w(S, I, 5), n.floats({0}, {}), n.scratch({S}), b(S, 6), w(H, S, 7), n.scratch({H}),
           b(H, 8)},
          {out});
  return out;
}

// Biases count too. The default recipe gives 10048 for the convolutions, 135552 for the GRU and
// 9036 for the dense layers, 154636 in total.
i64 NnKeywordNet::weight_count() const {
  const size_t r = recipe.lstm ? lstm.W.size() + lstm.R.size() + lstm.bw.size() + lstm.br.size()
                             : gru.gate_w.size() + gru.gate_b.size() + gru.cand_w.size() + gru.cand_b.size();
  return static_cast<i64>(conv1_w.size() + conv1_b.size() + conv2_w.size() + conv2_b.size() + r + d1_w.size() +
                          d1_b.size() + d2_w.size() + d2_b.size());
}

NnKeywordNet nn_add_keyword_network(LayerNet& n, const NnKeywordRecipe& recipe) {
  using K = NnKeywordNet;
  NnKeywordNet k;
  k.recipe = recipe;
  // The spacing of 100 leaves room for offsets 0 to 7 here and 10 to 13 in the recurrent layer, so
  // neighbouring recipe seeds share no array seed.
  const u32 seed = recipe.seed * 100;
  const i32 kc1 = K::kK1h * K::kK1w, kc2 = recipe.c1 * K::kK2 * K::kK2, I = recipe.c2 * K::kH2;
  k.conv1_w = nn_random_floats(sz(recipe.c1 * kc1), seed, fan_in_scale(kc1) * 0.05f);  // log mel values are large
  k.conv1_b = nn_random_floats(sz(recipe.c1), seed + 1, 0.2f);
  k.conv2_w = nn_random_floats(sz(recipe.c2 * kc2), seed + 2, fan_in_scale(kc2));
  k.conv2_b = nn_random_floats(sz(recipe.c2), seed + 3, 0.2f);
  k.d1_w = nn_random_floats(sz(recipe.D * recipe.H), seed + 4, fan_in_scale(recipe.H));
  k.d1_b = nn_random_floats(sz(recipe.D), seed + 5, 0.2f);
  k.d2_w = nn_random_floats(sz(recipe.classes * recipe.D), seed + 6, fan_in_scale(recipe.D) * 2.0f);
  k.d2_b = nn_random_floats(sz(recipe.classes), seed + 7, 0.2f);

  if (recipe.features_in) {
    k.features = n.floats({1, K::kBands}, std::vector<float>(K::kBands, 0.0f));
  } else {
    k.pcm = n.tensor(nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, FRAME_SHIFT}, DATATYPE_INT16));
    k.features = n.scratch({1, K::kBands});
    n.layer(LayerNet::record(feature_new_v2p1, 0, 1, 1u, 0), {k.pcm}, {k.features});
  }
  const i32 window = n.scratch({1, K::kBands, K::kFrames});
  n.layer(LayerNet::record(framer_new_v2p1, LAYER_FLAG_INCREMENTAL, static_cast<u32>(K::kFrames), 1u, 1u),
          {k.features}, {window});

  const u32 k1[2] = {K::kK1h, K::kK1w}, s1[2] = {K::kS1, 1}, d[2] = {1, 1}, pads[4] = {0, 0, 0, 0};
  const i32 y1 = n.scratch({1, recipe.c1, K::kH1, K::kW1});
  // The first work buffer is sized for a patch of 8 * 3 = 24 values at each of the 9 * 3 = 27
  // output positions.
  n.layer(LayerNet::record(conv_new_v2p1, LAYER_FLAG_INCREMENTAL, k1, s1, d, pads, 0u),
          {window, n.floats({recipe.c1, 1, K::kK1h, K::kK1w}, k.conv1_w), n.floats({recipe.c1}, k.conv1_b),
           n.scratch({kc1, K::kH1 * K::kW1}), n.scratch({recipe.c1, K::kH1, 1})},
          {y1});
  const i32 r1 = n.scratch({1, recipe.c1, K::kH1, K::kW1});
  n.layer(LayerNet::record(relu_new_v2p1, 0), {y1}, {r1});
  const u32 k2[2] = {K::kK2, K::kK2}, s2[2] = {1, 1};
  const i32 y2 = n.scratch({1, recipe.c2, K::kH2, 1});
  n.layer(LayerNet::record(conv_new_v2p1, LAYER_FLAG_INCREMENTAL, k2, s2, d, pads, 0u),
          {r1, n.floats({recipe.c2, recipe.c1, K::kK2, K::kK2}, k.conv2_w), n.floats({recipe.c2}, k.conv2_b),
           n.scratch({kc2, K::kH2}), n.scratch({recipe.c2, K::kH2, 1})},
          {y2});
  k.conv_out = n.scratch({1, recipe.c2, K::kH2, 1});
  n.layer(LayerNet::record(relu_new_v2p1, 0), {y2}, {k.conv_out});
  // One step of I values for the recurrent layer (its input's dims[1] is the batch).
  const i32 flat[3] = {1, 1, -1};
  k.recurrent_in = n.scratch({1, 1, I});
  n.layer(LayerNet::record(reshape_new_v2p1, 0),
          {k.conv_out, n.tensor(nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {3}, DATATYPE_INT32, flat))}, {k.recurrent_in});

  if (recipe.lstm) {
    k.lstm = nn_lstm_weights(recipe.H, I, seed + 10);
    k.recurrent_out = nn_add_lstm(n, k.recurrent_in, k.lstm, recipe.transposed);
  } else {
    // recipe.transposed has no effect on this branch: the GRU matrices are stored row-major either
    // way.
    k.gru = nn_gru_weights(recipe.H, I, seed + 10);
    k.recurrent_out = nn_add_gru(n, k.recurrent_in, k.gru);
  }

  const u32 ip_flags = recipe.transposed ? LAYER_FLAG_TRANSA : 0u;
  auto dense = [&](i32 x, i32 rows, i32 cols, const std::vector<float>& w, const std::vector<float>& b) {
    const i32 y = n.scratch({1, rows});
    n.layer(LayerNet::record(ip_new_v2p1, ip_flags),
            {x, n.floats({rows, cols}, recipe.transposed ? nn_transposed(w, rows, cols) : w), n.floats({rows}, b)}, {y});
    return y;
  };
  const i32 h1 = dense(k.recurrent_out, recipe.D, recipe.H, k.d1_w, k.d1_b);
  const i32 a1 = n.scratch({1, recipe.D});
  n.layer(LayerNet::record(relu_new_v2p1, 0), {h1}, {a1});
  k.hidden = a1;
  const i32 logits = dense(a1, recipe.classes, recipe.D, k.d2_w, k.d2_b);
  k.posteriors = n.scratch({1, recipe.classes});
  n.layer(LayerNet::record(softmax_new_v2p1, 0, 1, 1), {logits}, {k.posteriors});
  const i32 recent = n.scratch({1, recipe.smooth, recipe.classes});
  n.layer(LayerNet::record(framer_new_v2p1, LAYER_FLAG_INCREMENTAL, static_cast<u32>(recipe.smooth), 1u, 0u),
          {k.posteriors}, {recent});
  k.smoothed = n.scratch({1, recipe.classes});
  // The mean runs over the ring's smooth rows, taking {1, smooth, classes} to {1, classes}.
  n.layer(LayerNet::record(reducemean_new_v2p1, 0, 0, 2), {recent}, {k.smoothed});
  return k;
}

}  // namespace kvtest
