// Recipes for network images that chain real layers, for the whole-network tests and the engine
// benchmark: deterministic weights, and recurrent layers added to a LayerNet with their weights
// kept beside them for references.
#pragma once

#include <vector>

#include "kenvar/kenvar_types.h"
#include "support/layer_net_v2p1.h"

namespace kvtest {

// n floats in [-scale, scale) from a fixed generator seeded with `seed` (the same on every host).
std::vector<float> nn_random_floats(size_t n, u32 seed, float scale);

// GRU weights: gates 2H rows (reset, update) over [h, x], candidate H rows over [r * h, x].
struct NnGruWeights {
  i32 H = 0, I = 0;
  std::vector<float> gate_w, gate_b, cand_w, cand_b;
};
NnGruWeights nn_gru_weights(i32 H, i32 I, u32 seed);
// Adds the GRU reading tensor x (I floats) with its buffers as scratch; returns the output (h).
i32 nn_add_gru(LayerNet& n, i32 x, const NnGruWeights& w);

// LSTM weights of the vanilla layout: W (4H x I), R (4H x H), their biases; blocks i, o, f, g.
struct NnLstmWeights {
  i32 H = 0, I = 0;
  std::vector<float> W, R, bw, br;
};
NnLstmWeights nn_lstm_weights(i32 H, i32 I, u32 seed);
// Adds the LSTM reading tensor x; returns the output (h). The cell state is input 8 of the layer.
// With `transposed` the image stores W and R as I and H rows of 4H (header flag transa).
i32 nn_add_lstm(LayerNet& n, i32 x, const NnLstmWeights& w, bool transposed = false);

// RNN of the vanilla layout (W H x I, R H x H, two biases) and SVDRNN of rank S, random weights;
// both return the output (h).
i32 nn_add_rnn(LayerNet& n, i32 x, i32 H, i32 I, i32 activation, u32 seed);
i32 nn_add_svdrnn(LayerNet& n, i32 x, i32 H, i32 I, i32 S, i32 activation, u32 seed);

// The rows x cols row-major matrix m stored as cols rows of `rows`.
std::vector<float> nn_transposed(const std::vector<float>& m, i32 rows, i32 cols);

// A streaming keyword network, one 10 ms block of 16 kHz PCM per pass:
//   Feature (40 log mel bands) -> Framer (ring of `frames` columns)
//   -> Conv (c1 maps, 8 x 3 kernel, 4 bands apart, streaming) -> Relu
//   -> Conv (c2 maps, 3 x 3 kernel, over the whole ring of the first, streaming) -> Relu
//   -> Reshape to one step -> GRU or LSTM (H units over the c2 x 7 values) -> InnerProduct (D) -> Relu
//   -> InnerProduct (classes) -> Softmax -> Framer (ring of `smooth` posteriors) -> ReduceMean.
struct NnKeywordRecipe {
  i32 c1 = 32, c2 = 32, H = 128, D = 64, classes = 12, smooth = 4;
  bool lstm = false;        // the vanilla-layout LSTM in place of the GRU
  bool transposed = false;  // LSTM and dense weights stored transposed (header flag transa)
  bool features_in = false;  // the 40 band values as the input tensor in place of PCM and the Feature layer
  u32 seed = 1;
};

struct NnKeywordNet {
  static constexpr i32 kBands = 40, kFrames = 5, kK1h = 8, kK1w = 3, kS1 = 4, kK2 = 3;
  static constexpr i32 kH1 = (kBands - kK1h) / kS1 + 1;  // 9 rows after the first convolution
  static constexpr i32 kW1 = kFrames - kK1w + 1;         // 3 columns
  static constexpr i32 kH2 = kH1 - kK2 + 1;              // 7 rows after the second
  NnKeywordRecipe recipe;
  std::vector<float> conv1_w, conv1_b, conv2_w, conv2_b, d1_w, d1_b, d2_w, d2_b;  // dense: rows of K
  NnGruWeights gru;
  NnLstmWeights lstm;
  i32 pcm = -1, features = -1, conv_out = -1, recurrent_in = -1, recurrent_out = -1, hidden = -1, posteriors = -1,
      smoothed = -1;  // hidden: the D values after the first dense layer
  i64 weight_count() const;
};

// Adds the network to n and returns its description (weights and tensor indices).
NnKeywordNet nn_add_keyword_network(LayerNet& n, const NnKeywordRecipe& recipe);

}  // namespace kvtest
