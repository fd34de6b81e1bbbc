// Recipes for network images that chain real layers, for the whole-network tests and the engine
// benchmark: deterministic weights, and recurrent layers added to a LayerNet with their weights
// kept beside them for references.
#pragma once

#include <vector>

#include "kenvar_types.h"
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

}  // namespace kvtest
