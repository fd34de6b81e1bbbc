#include "support/nn_network_builders.h"

#include "nn/recurrent_v2p1.h"

namespace kvtest {

std::vector<float> nn_random_floats(size_t n, u32 seed, float scale) {
  std::vector<float> v(n);
  u64 s = 0x9E3779B97F4A7C15ull * (static_cast<u64>(seed) + 1);
  for (float& x : v) {
    // 64-bit linear congruential step; the top 24 bits give a uniform value in [0, 1).
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const float u = static_cast<float>(s >> 40) * (1.0f / 16777216.0f);
    x = (2.0f * u - 1.0f) * scale;
  }
  return v;
}

namespace {

// Weights scaled by 1 / sqrt(fan-in) keep the activations away from saturation.
float fan_in_scale(i32 n) {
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
  std::vector<float> t(m.size());
  for (i32 r = 0; r < rows; ++r)
    for (i32 c = 0; c < cols; ++c) t[sz(c) * sz(rows) + sz(r)] = m[sz(r) * sz(cols) + sz(c)];
  return t;
}

i32 nn_add_lstm(LayerNet& n, i32 x, const NnLstmWeights& w, bool transposed) {
  const i32 H = w.H, I = w.I;
  const i32 out = n.scratch({1, 1, 1, H});
  const std::vector<float> W = transposed ? nn_transposed(w.W, 4 * H, I) : w.W;
  const std::vector<float> R = transposed ? nn_transposed(w.R, 4 * H, H) : w.R;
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

}  // namespace kvtest
