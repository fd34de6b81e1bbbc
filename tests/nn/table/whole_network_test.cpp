// Whole networks through network_load_v2p1, init and forward: a streaming keyword network fed
// one PCM block per pass against the same computation composed from plain references, and one
// image that uses every layer type, run pass after pass (under ASan in the sanitizer build,
// where the image's surroundings are poisoned).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <cmath>
#include <deque>

#include "nn/decoders/fst.h"
#include "nn/decoders/fst_op.h"
#include "nn/decoders/hmm_op.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/frontend/clp.h"
#include "nn/frontend/feature.h"
#include "nn/frontend/feature_norm.h"
#include "nn/frontend/mfcc.h"
#include "nn/frontend/pcen.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/accumulate.h"
#include "nn/layers/arithmetic.h"
#include "nn/layers/batch_normalization.h"
#include "nn/layers/binary_concat.h"
#include "nn/layers/binary_conv2d.h"
#include "nn/layers/binary_ip.h"
#include "nn/layers/binary_quantize.h"
#include "nn/layers/clamp.h"
#include "nn/layers/concat.h"
#include "nn/layers/constant_fill.h"
#include "nn/layers/conv.h"
#include "nn/layers/conv1d.h"
#include "nn/layers/framer.h"
#include "nn/layers/gather.h"
#include "nn/layers/gemm.h"
#include "nn/layers/inner_product.h"
#include "nn/layers/input_norm.h"
#include "nn/layers/matmul.h"
#include "nn/layers/max.h"
#include "nn/layers/max_out.h"
#include "nn/layers/max_pool.h"
#include "nn/layers/no_op.h"
#include "nn/layers/quantize.h"
#include "nn/layers/reduce.h"
#include "nn/layers/relu.h"
#include "nn/layers/reshape.h"
#include "nn/layers/shape.h"
#include "nn/layers/slice.h"
#include "nn/layers/softmax.h"
#include "nn/layers/squeeze.h"
#include "nn/layers/transpose.h"
#include "nn/layers/unary_math.h"
#include "nn/table/layer_table.h"
#include "support/bitplanes.h"
#include "support/fst_image_writer.h"
#include "support/hmm_image_writer.h"
#include "support/nn_log_capture.h"
#include "support/nn_network_builders.h"

namespace {

using kvtest::LayerNet;
using kvtest::nn_random_floats;
using Dims = std::vector<i32>;

// A list in the image's list format: {count, reserved, values...}.
std::vector<i32> list(std::vector<i32> values) {
  // The count takes the first slot and 0 the second, so list({1, 0}) is {2, 0, 1, 0} and an empty
  // list is {0, 0}, not an empty vector. Builders get only a data() pointer, which makes the
  // leading count their only way to know the length.
  std::vector<i32> l = {static_cast<i32>(values.size()), 0};
  l.insert(l.end(), values.begin(), values.end());
  return l;
}

i32 count(const Dims& d) {
  // Starting from 1 makes an empty shape count as one element, and a single zero dimension makes
  // the whole count 0.
  i32 n = 1;
  for (i32 v : d) n *= v;
  return n;
}

// Positive values in [0.5, 1.5) (valid for Log, Sqrt, Pow and Div).
i32 positive(LayerNet& n, const Dims& d, u32 seed) {
  // The generator gives values spread around zero with amplitude 0.5. Adding 1 lifts the whole
  // range above zero, so a logarithm, root or divisor built from them stays finite.
  std::vector<float> v = nn_random_floats(static_cast<size_t>(count(d)), seed, 0.5f);
  for (float& x : v) x += 1.0f;
  return n.floats(d, v);
}

i32 ints(LayerNet& n, const Dims& d, const std::vector<i32>& v) {
  // Only the pointer is handed over, so v must hold at least count(d) values. Reshape and Gather
  // take their shape and index inputs through here.
  return n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, d, DATATYPE_INT32, v.data()));
}

i32 bytes(LayerNet& n, const std::vector<u8>& image) {
  return n.tensor(
      kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {static_cast<i32>(image.size())}, DATATYPE_UINT8, image.data()));
}

// A 2-bit activation tensor {2, rows, k} and a 1-bit weight tensor {m, k} of fixed patterns.
i32 activations(LayerNet& n, i32 rows, i32 k) {
  std::vector<int> levels(static_cast<size_t>(rows * k));
  // Stepping by 7 modulo 4 gives 0, 3, 2, 1, 0, ..., so all four 2-bit levels occur and both bit
  // planes hold ones as well as zeros.
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<int>(i * 7 % 4);
  return n.tensor(kvtest::nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, rows, k}, {8, 8, 64}, DATATYPE_2BIT,
                                           kvtest::pack_levels(levels, rows, k, kvtest::k64(k)).data()));
}
i32 binary_weights(LayerNet& n, i32 m, i32 k) {
  std::vector<int> bits(static_cast<size_t>(m * k));
  // True for every third index (0, 3, 6, ...), because 5 and 3 share no factor. Rows whose length
  // is not a multiple of 3 therefore start at different points of the pattern.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<int>(i * 5 % 3 == 0);
  return n.tensor(kvtest::nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {m, k}, {8, 64}, DATATYPE_1BIT,
                                           kvtest::pack_weights(bits, m, k).data()));
}

// One entry state with a self-loop that also ends the keyword.
kvtest::DecoderRecipe one_state_keyword() {
  // Both the SMM and the HMM case of every_type build their image from this recipe, and both feed
  // it an input of shape {1, 2}.
  kvtest::DecoderRecipe recipe;
  recipe.history = 4;
  recipe.max_len = 5;
  recipe.states = {{1, 1, true, {0}, {0.f}}};
  recipe.ends = {0};
  return recipe;
}

// Args is deduced by value: array arguments decay to pointers, and each literal keeps the type it
// is written with. That is why the callers spell out 0u or 1.0f where the builder's parameter has
// that type.
template <class Builder, class... Args>
std::vector<u8> rec(Builder b, u32 flags, Args... args) {
  return LayerNet::record(b, flags, args...);
}

// ---------------------------------------------------------------------------------------------
// Streaming keyword network

using Vec = std::vector<double>;

// For very negative x, exp(-x) overflows to infinity and the quotient becomes 0, so the gate
// saturates cleanly instead of turning into NaN.
double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// y = A v + b, A of M rows over K columns, row-major.
Vec dense(const std::vector<float>& A, const std::vector<float>& b, const Vec& v, size_t M) {
  // K comes from the vector, not from the matrix, so A must hold exactly M * K weights for the
  // rows to line up. With K = 3, row 1 column 2 is A[5]. Nothing here checks the sizes.
  const size_t K = v.size();
  Vec y(M);
  for (size_t i = 0; i < M; ++i) {
    // The sum runs in double although the weights are float, which keeps the reference's own
    // rounding far below the tolerances used in the comparisons.
    double s = b[i];
    for (size_t k = 0; k < K; ++k) s += static_cast<double>(A[i * K + k]) * v[k];
    y[i] = s;
  }
  return y;
}

Vec relu(Vec v) {
  for (double& x : v) x = x > 0 ? x : 0;
  return v;
}

// The network of nn_add_keyword_network, one frame at a time, in double precision; the front
// end is the engine's own (its layer is checked against a double-precision pipeline elsewhere).
class KeywordReference {
 public:
  // Only a reference to k is kept, so the network description must outlive this object. A new
  // object is also the only way back to the start state, since there is no reset method.
  explicit KeywordReference(const kvtest::NnKeywordNet& k) : k_(k) {
    u64 size = 0;
    // The first call, with no memory, only fills in size. The second call builds the front end in
    // the storage allocated between the two.
    mfcc_new_v2p1(nullptr, &size, 1, 0);
    // A vector of u64 gives 8-byte alignment. size / 8 + 1 always covers the byte count: 100 bytes
    // need 13 words (104 bytes), and 96 bytes also get 13, one word to spare.
    mfcc_store_.assign(static_cast<size_t>(size / 8 + 1), 0);
    mfcc_ = mfcc_new_v2p1(mfcc_store_.data(), &size, 1, 0);
    mfcc_init_v2p1(mfcc_);
    // The hidden and cell state start at zero, and they stay there until the first full window,
    // because step returns before the recurrent part until then.
    h_.assign(static_cast<size_t>(k.recipe.H), 0.0);
    c_.assign(static_cast<size_t>(k.recipe.H), 0.0);
  }

  // Posteriors of this block when the feature window is full; `smoothed` when enough are in.
  bool step(const i16* pcm, Vec* posteriors, Vec* smoothed) {
    using K = kvtest::NnKeywordNet;
    float f[K::kBands];
    // A non-zero answer means this block completed no frame. Returning here leaves both output
    // vectors as the caller passed them, so a caller that tests smoothed must pass it in empty.
    if (mfcc_process_v2p1(mfcc_, pcm, f) != 0) return false;
    frames_.push_back(std::vector<float>(f, f + K::kBands));
    // The oldest frame goes as soon as the window exceeds kFrames, so index 0 is the oldest frame
    // and the last index the newest. From then on, each new frame gives one more result.
    if (frames_.size() > K::kFrames) frames_.pop_front();
    if (frames_.size() < K::kFrames) return false;
    const kvtest::NnKeywordRecipe& s = k_.recipe;
    // Convolutions over (band, time), the window in time order.
    std::vector<Vec> r1(static_cast<size_t>(s.c1 * K::kH1), Vec(K::kW1));
    // Maps and bands share the first index of r1 (c * kH1 + oh), and time is the second. The
    // kernel moves by kS1 along the bands but by one frame along time, and there is no padding on
    // either axis.
    for (i32 c = 0; c < s.c1; ++c)
      for (i32 oh = 0; oh < K::kH1; ++oh)
        for (i32 ow = 0; ow < K::kW1; ++ow) {
          double v = k_.conv1_b[c];
          for (i32 kh = 0; kh < K::kK1h; ++kh)
            for (i32 kw = 0; kw < K::kK1w; ++kw)
              v += static_cast<double>(k_.conv1_w[(c * K::kK1h + kh) * K::kK1w + kw]) *
                   frames_[static_cast<size_t>(ow + kw)][static_cast<size_t>(oh * K::kS1 + kh)];
          // The ReLU is applied on storing, so the second convolution reads rectified values and
          // needs no separate pass.
          r1[static_cast<size_t>(c * K::kH1 + oh)][static_cast<size_t>(ow)] = v > 0 ? v : 0;
        }
    // The second kernel sits at a single time position (kw alone indexes time), so the time axis
    // disappears. What remains is a flat vector of c2 * kH2 values, all bands of map 0 first, in
    // the order the recurrent weights expect for their columns.
    Vec x(static_cast<size_t>(s.c2 * K::kH2));
    for (i32 c = 0; c < s.c2; ++c)
      for (i32 oh = 0; oh < K::kH2; ++oh) {
        double v = k_.conv2_b[c];
        for (i32 ci = 0; ci < s.c1; ++ci)
          for (i32 kh = 0; kh < K::kK2; ++kh)
            for (i32 kw = 0; kw < K::kK2; ++kw)
              v += static_cast<double>(k_.conv2_w[((c * s.c1 + ci) * K::kK2 + kh) * K::kK2 + kw]) *
                   r1[static_cast<size_t>(ci * K::kH1 + oh + kh)][static_cast<size_t>(kw)];
        x[static_cast<size_t>(c * K::kH2 + oh)] = v > 0 ? v : 0;
      }
    // Kept so that the test can compare the convolutions on their own. A mismatch then points at
    // the stage that caused it instead of showing up only in the posteriors.
    conv_out_ = x;
    // Must come before the dense layers: it updates h_ in place, and they read the new hidden
    // state of this frame. It also has to run exactly once per frame, or the state drifts from the
    // network's.
    recurrent(x);
    const Vec a1 = relu(dense(k_.d1_w, k_.d1_b, h_, static_cast<size_t>(s.D)));
    const Vec z = dense(k_.d2_w, k_.d2_b, a1, static_cast<size_t>(s.classes));
    // Subtracting the largest score makes every exponent at most 0, so exp cannot overflow and the
    // sum is at least 1. Scores {1000, 999} become exp(0) = 1 and exp(-1) = 0.368, giving 0.731
    // and 0.269.
    double m = z[0], sum = 0;
    for (double v : z) m = std::max(m, v);
    Vec p(z.size());
    for (size_t j = 0; j < z.size(); ++j) sum += p[j] = std::exp(z[j] - m);
    for (double& v : p) v /= sum;
    *posteriors = p;
    // Holds the last s.smooth posteriors. With s.smooth = 4, the first three full windows return
    // true with smoothed empty, and the fourth gives the first mean.
    recent_.push_back(p);
    if (recent_.size() > static_cast<size_t>(s.smooth)) recent_.pop_front();
    // Cleared first so that an empty vector reliably means "no smoothed output yet", which the
    // test compares with a null result from forward.
    smoothed->clear();
    if (recent_.size() == static_cast<size_t>(s.smooth)) {
      smoothed->assign(p.size(), 0.0);
      for (const Vec& r : recent_)
        for (size_t j = 0; j < p.size(); ++j) (*smoothed)[j] += r[j] / s.smooth;
    }
    return true;
  }
  // Both accessors return references to state that the next full-window step overwrites, so
  // compare or copy before stepping again.
  const Vec& conv_out() const { return conv_out_; }
  const Vec& hidden() const { return h_; }

 private:
  // Advances h_ (and c_ for the LSTM) by one frame, using whichever of the two weight sets the
  // recipe selects.
  void recurrent(const Vec& x) {
    const size_t H = h_.size();
    if (k_.recipe.lstm) {
      const kvtest::NnLstmWeights& w = k_.lstm;
      // Both products are taken from the old h_ before any element is updated, which is what makes
      // the in-place update below correct.
      const Vec a = dense(w.W, w.bw, x, 4 * H), b = dense(w.R, w.br, h_, 4 * H);
      for (size_t j = 0; j < H; ++j) {
        // Each product holds four blocks of H rows in the order input gate, output gate, forget
        // gate, candidate. With H = 16, the forget gate of unit 3 is element 2 * 16 + 3 = 35.
        const double i = sig(a[j] + b[j]), o = sig(a[H + j] + b[H + j]), f = sig(a[2 * H + j] + b[2 * H + j]);
        const double g = std::tanh(a[3 * H + j] + b[3 * H + j]);
        // The cell is updated first because the hidden state is read from the new cell value, not
        // the old one.
        c_[j] = f * c_[j] + i * g;
        h_[j] = o * std::tanh(c_[j]);
      }
      return;
    }
    const kvtest::NnGruWeights& w = k_.gru;
    // The GRU weights take the old hidden state in the first H columns and the input after it.
    // Swapping the two would still fit the sizes but pair the weights with the wrong values.
    Vec z = h_;
    z.insert(z.end(), x.begin(), x.end());
    const Vec g = dense(w.gate_w, w.gate_b, z, 2 * H);
    // The first H gate rows are the reset gate. Only the state part of z is overwritten, the input
    // part stays for the candidate, and h_ itself is left alone because the final mix still needs
    // the old state.
    for (size_t j = 0; j < H; ++j) z[j] = sig(g[j]) * h_[j];
    const Vec cand = dense(w.cand_w, w.cand_b, z, H);
    for (size_t j = 0; j < H; ++j) {
      const double u = sig(g[H + j]);
      // The update gate weighs the old state, so u near 1 keeps h_ and u near 0 replaces it with
      // the candidate.
      h_[j] = u * h_[j] + (1 - u) * std::tanh(cand[j]);
    }
  }

  const kvtest::NnKeywordNet& k_;
  // Backs the object mfcc_ points into. It must not be resized once the constructor has run, or
  // that pointer would dangle.
  std::vector<u64> mfcc_store_;
  Mfcc_V2P1* mfcc_ = nullptr;
  std::deque<std::vector<float>> frames_;
  // At most s.smooth posteriors, oldest first.
  std::deque<Vec> recent_;
  Vec h_, c_, conv_out_;
};

std::vector<i16> speech_like(int blocks, u32 seed) {
  // A few tones with a slow envelope plus noise, so that the bands and the posteriors move.
  const std::vector<float> noise = nn_random_floats(static_cast<size_t>(blocks) * 160, seed, 300.0f);
  // 160 samples per block at 16000 Hz make each block 10 ms, so 40 blocks are 0.4 s and span a
  // little more than one period of the 3 Hz envelope.
  std::vector<i16> pcm(noise.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Time counts from the start of the whole signal, not of a block, so the tones run on without
    // jumps at block borders.
    const double t = static_cast<double>(i) / 16000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    const double v = env * (4000 * std::sin(2 * M_PI * 440 * t) + 2500 * std::sin(2 * M_PI * 1730 * t + 1.0)) +
                     noise[i];
    // The peak stays near 4000 + 2500 + 300 = 6800, well inside the 16-bit range, so the cast only
    // drops the fraction.
    pcm[i] = static_cast<i16>(v);
  }
  return pcm;
}

// |got - want| within tol x max(1, |want|).
void expect_close(const Tensor_V2P1* t, const Vec& want, double tol, const std::string& what) {
  // A size mismatch leaves this helper before any element is read past the end. It does not leave
  // the calling test, which goes on with the failure recorded.
  ASSERT_EQ(t->num_elems, static_cast<i32>(want.size())) << what;
  const float* got = static_cast<const float*>(t->data);
  for (size_t j = 0; j < want.size(); ++j)
    EXPECT_NEAR(got[j], want[j], tol * std::max(1.0, std::fabs(want[j]))) << what << " element " << j;
}

TEST(NnWholeNetwork, StreamingKeywordNetworkMatchesItsLayersComposed) {
  struct Case {
    bool lstm, transposed;
  };
  // The GRU with transposed set is not in this list; the bit comparison in the next test covers
  // that combination.
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "lstm " << c.lstm << " transposed " << c.transposed);
    kvtest::NnKeywordRecipe recipe;
    recipe.c1 = 4, recipe.c2 = 6, recipe.H = 16, recipe.D = 8, recipe.classes = 5;
    recipe.lstm = c.lstm;
    recipe.transposed = c.transposed;
    LayerNet n;
    // Carries both the tensor indices used with n.at and the weights the reference reads, so the
    // two sides compute from the same numbers.
    const kvtest::NnKeywordNet k = kvtest::nn_add_keyword_network(n, recipe);
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    // The first smoothed output comes at block 2 + 4 + 3 = 9 (counted from 0), which leaves 31
    // outputs out of 40 blocks.
    constexpr int kBlocks = 40;
    const std::vector<i16> pcm = speech_like(kBlocks, 3);
    std::vector<std::vector<float>> first_run;
    for (int run = 0; run < 2; ++run) {
      // A fresh reference for each run matches the network, which starts the second run from the
      // reset at the end of the first.
      KeywordReference ref(k);
      int outputs = 0;
      for (int b = 0; b < kBlocks; ++b) {
        // The input tensor is filled in place and must hold the new block before forward runs. The
        // reference then gets the same 160 samples.
        std::memcpy(n.at(k.pcm)->data, pcm.data() + 160 * b, 160 * sizeof(i16));
        const Tensor_V2P1* out = n.forward();
        Vec p, smoothed;
        const bool any = ref.step(pcm.data() + 160 * b, &p, &smoothed);
        // The network must answer exactly when the reference has a smoothed result. An assertion
        // is used because later blocks would mean little once the two are out of step.
        ASSERT_EQ(out != nullptr, !smoothed.empty()) << "block " << b;
        // Checked as soon as the window is full, so blocks 6 to 8 already compare the inner stages
        // although no smoothed output exists yet.
        if (any) {
          const std::string at = " block " + std::to_string(b);
          expect_close(n.at(k.conv_out), ref.conv_out(), 1e-5, "convolutions" + at);
          expect_close(n.at(k.recurrent_out), ref.hidden(), 1e-5, "recurrent" + at);
          expect_close(n.at(k.posteriors), p, 1e-5, "posteriors" + at);
        }
        if (out) {
          // forward has to hand back the smoothed tensor itself, not another tensor with equal
          // contents.
          ASSERT_EQ(out, n.at(k.smoothed));
          expect_close(out, smoothed, 2e-5, "smoothed " + std::to_string(b));
          const float* v = static_cast<const float*>(out->data);
          // The first run records its outputs and the second is held to exact equality, without
          // tolerance: any state that survives the reset would show here even if it were tiny.
          if (run == 0) first_run.emplace_back(v, v + out->num_elems);
          else EXPECT_EQ(std::vector<float>(v, v + out->num_elems), first_run[static_cast<size_t>(outputs)]);
          ++outputs;
        }
      }
      // Front end 2 blocks, window 5 frames, smoothing 4 posteriors.
      EXPECT_EQ(outputs, kBlocks - 2 - (kvtest::NnKeywordNet::kFrames - 1) - (recipe.smooth - 1));
      // A second run after a reset gives the same outputs.
      ASSERT_EQ(n.init(), 0);
    }
    // Covers building, both runs and both resets: none of them may write a log line.
    EXPECT_EQ(log.size(), 0u);
  }
}

// The panel copies of the weights change no bit: the network built without them gives the same
// convolutions, recurrent state, posteriors and smoothed outputs frame by frame.
TEST(NnWholeNetwork, StreamingKeywordNetworkGivesTheSameBitsWithoutWeightPanels) {
  struct Case {
    bool lstm, transposed;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "lstm " << c.lstm << " transposed " << c.transposed);
    kvtest::NnKeywordRecipe recipe;
    // None of these sizes is a multiple of 4 or 8, so grouping rows by such a width leaves a
    // partial group at the end, and the comparison covers that remainder too.
    recipe.c1 = 5, recipe.c2 = 11, recipe.H = 19, recipe.D = 13, recipe.classes = 5;
    recipe.lstm = c.lstm;
    recipe.transposed = c.transposed;
    LayerNet with, without;
    const kvtest::NnKeywordNet k = kvtest::nn_add_keyword_network(with, recipe);
    kvtest::nn_add_keyword_network(without, recipe);
    ASSERT_TRUE(with.build());
    ASSERT_EQ(with.init_result(), 0);
    // The switch is global and has to be off only while this one network is built. The result goes
    // into a variable so that the switch is back on before an assertion can leave the test;
    // otherwise later tests would run without panels.
    nn_rec::set_weight_panels_enabled(false);
    const bool built = without.build();
    nn_rec::set_weight_panels_enabled(true);
    ASSERT_TRUE(built);
    ASSERT_EQ(without.init_result(), 0);
    constexpr int kBlocks = 30;
    const std::vector<i16> pcm = speech_like(kBlocks, 5);
    int outputs = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::memcpy(with.at(k.pcm)->data, pcm.data() + 160 * b, 160 * sizeof(i16));
      std::memcpy(without.at(k.pcm)->data, pcm.data() + 160 * b, 160 * sizeof(i16));
      const Tensor_V2P1* a = with.forward();
      const Tensor_V2P1* z = without.forward();
      ASSERT_EQ(a != nullptr, z != nullptr) << "block " << b;
      // The inner tensors are compared in every block, also before the first output, so a
      // difference is caught at the stage and block where it first appears.
      for (i32 t : {k.conv_out, k.recurrent_out, k.posteriors, k.smoothed}) {
        const std::vector<float> x = with.values(t), y = without.values(t);
        ASSERT_EQ(x.size(), y.size());
        // Comparing bytes is stricter than comparing values: +0 and -0 count as different, and
        // equal NaN patterns count as the same.
        ASSERT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << "block " << b << " tensor " << t;
      }
      outputs += a != nullptr;
    }
    // Guards against an empty success, since two networks that never answer would agree in every
    // block.
    EXPECT_GT(outputs, 0);
  }
}

// One layer of each type, each reading constants of its own and writing its own outputs.
struct TypeCase {
  // Must be the type of the one layer that add appends. The test matches the table entry by entry
  // against this list, so an add that appended two layers would shift everything after it.
  u32 type;
  std::function<void(LayerNet&)> add;
};

std::vector<TypeCase> every_type() {
  // These helpers take a function that makes the record, not the record itself, so nothing is
  // built until the case is added to a network. The shape is fixed at {1, 2, 4}, which is why the
  // softmax cases can name axis 2.
  auto unary = [](auto build) {
    return [build](LayerNet& n) { n.layer(build(), {positive(n, {1, 2, 4}, 1)}, {n.scratch({1, 2, 4})}); };
  };
  auto binary = [](auto build) {
    return [build](LayerNet& n) {
      n.layer(build(), {positive(n, {2, 4}, 2), positive(n, {2, 4}, 3)}, {n.scratch({2, 4})});
    };
  };
  // The convolution case captures these arrays by copy. Its lambda is called after this function
  // has returned, so a capture by reference would dangle.
  const u32 one2[2] = {1, 1}, k3[2] = {3, 3}, no_pads[4] = {0, 0, 0, 0};
  return {
      {LAYER_TYPE_CONV,
       [=](LayerNet& n) {
         // Without padding and with stride 1, a 3 x 3 kernel on a 4 x 4 input gives 4 - 3 + 1 = 2
         // positions each way, hence the 2 x 2 output.
         n.layer(rec(conv_new_v2p1, 0, k3, one2, one2, no_pads, 0u),
                 {positive(n, {1, 1, 4, 4}, 40), positive(n, {1, 1, 3, 3}, 41), positive(n, {1}, 42)},
                 {n.scratch({1, 1, 2, 2})});
       }},
      {LAYER_TYPE_INNER_PRODUCT,
       [](LayerNet& n) {
         n.layer(rec(ip_new_v2p1, 0), {positive(n, {1, 4}, 43), positive(n, {3, 4}, 44), positive(n, {3}, 45)},
                 {n.scratch({1, 3})});
       }},
      {LAYER_TYPE_RELU, unary([] { return rec(relu_new_v2p1, 0); })},
      {LAYER_TYPE_LOG_SOFTMAX, unary([] { return rec(logsoftmax_new_v2p1, 0, 2, 1); })},
      {LAYER_TYPE_MAX_OUT,
       [](LayerNet& n) { n.layer(rec(maxout_new_v2p1, 0), {positive(n, {1, 4, 1, 2}, 4)}, {n.scratch({1, 2, 1, 2})}); }},
      {LAYER_TYPE_MAX_POOL,
       [](LayerNet& n) {
         // A window of 2 moved by 2 over 4 elements gives 2 positions on each of the last two
         // axes.
         const u32 k[3] = {1, 2, 2}, st[3] = {1, 2, 2}, d[3] = {1, 1, 1};
         n.layer(rec(maxpool_new_v2p1, 0, 2, k, st, d), {positive(n, {1, 1, 4, 4}, 46)}, {n.scratch({1, 1, 2, 2})});
       }},
      {LAYER_TYPE_INPUT_NORM,
       [](LayerNet& n) {
         n.layer(rec(inputnormalize_new_v2p1, 0), {positive(n, {2, 4}, 5), positive(n, {2}, 6)}, {n.scratch({2, 4})});
       }},
      {LAYER_TYPE_RESHAPE,
       [](LayerNet& n) {
         // The 12 elements under {3, -1} become 3 x 4. The output is declared {2, 6}, which holds
         // the same 12 elements.
         n.layer(rec(reshape_new_v2p1, 0), {positive(n, {2, 6}, 7), ints(n, {2}, {3, -1})}, {n.scratch({2, 6})});
       }},
      {LAYER_TYPE_LSTM,
       [](LayerNet& n) {
         // The weight set's input size, 6, has to equal the last dimension of x; the GRU, RNN and
         // SVD-RNN cases follow the same rule.
         const i32 x = positive(n, {1, 1, 6}, 8);
         kvtest::nn_add_lstm(n, x, kvtest::nn_lstm_weights(5, 6, 9));
       }},
      {LAYER_TYPE_GRU,
       [](LayerNet& n) {
         const i32 x = positive(n, {1, 1, 6}, 10);
         kvtest::nn_add_gru(n, x, kvtest::nn_gru_weights(5, 6, 11));
       }},
      {LAYER_TYPE_RNN, [](LayerNet& n) { kvtest::nn_add_rnn(n, positive(n, {1, 1, 6}, 12), 5, 6, 0, 13); }},
      {LAYER_TYPE_TRANSPOSE,
       [](LayerNet& n) {
         const std::vector<i32> p = list({1, 0});
         n.layer(rec(transpose_new_v2p1, 0, 0, p.data()), {positive(n, {2, 3}, 14)}, {n.scratch({3, 2})});
       }},
      {LAYER_TYPE_HARD_TANH, unary([] { return rec(hardtanh_new_v2p1, 0, -1, 1); })},
      {LAYER_TYPE_BATCH_NORMALIZATION,
       [](LayerNet& n) {
         n.layer(rec(batchnormalize_new_v2p1, 0), {positive(n, {1, 2, 2}, 15), positive(n, {2}, 16), positive(n, {2}, 17)},
                 {n.scratch({1, 2, 2})});
       }},
      {LAYER_TYPE_QUANTIZE,
       [](LayerNet& n) {
         // The result is INT8, so the output tensor is spelled out with its type, and the last two
         // arguments are the limits of that type.
         n.layer(rec(quantize_new_v2p1, 0, 0, 8, 0, 1, -128, 127), {positive(n, {2, 4}, 18)},
                 {n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {2, 4}, DATATYPE_INT8))});
       }},
      {LAYER_TYPE_ADD, binary([] { return rec(add_new_v2p1, 0); })},
      {LAYER_TYPE_MATMUL,
       [](LayerNet& n) {
         n.layer(rec(matmul_new_v2p1, 0), {positive(n, {2, 3}, 19), positive(n, {3, 4}, 20)}, {n.scratch({2, 4})});
       }},
      {LAYER_TYPE_DIV, binary([] { return rec(div_new_v2p1, 0); })},
      {LAYER_TYPE_CONSTANT,
       [](LayerNet& n) { n.layer(kvtest::nn_layer_record(LAYER_TYPE_CONSTANT, 0), {positive(n, {2}, 21)}, {}); }},
      {LAYER_TYPE_NO_OP, [](LayerNet& n) { n.layer(rec(no_op_new_v2p1, 0), {positive(n, {2}, 22)}, {}); }},
      {LAYER_TYPE_REDUCE_MEAN,
       [](LayerNet& n) { n.layer(rec(reducemean_new_v2p1, 0, 0, 2), {positive(n, {2, 3}, 23)}, {n.scratch({2})}); }},
      {LAYER_TYPE_FRAMER,
       [](LayerNet& n) { n.layer(rec(framer_new_v2p1, 0, 1, 1, 0), {positive(n, {1, 4}, 24)}, {n.scratch({1, 1, 4})}); }},
      {LAYER_TYPE_SLICE,
       [](LayerNet& n) {
         // With an empty axes list, starts and ends apply to the dimensions in order: rows 0 to 1
         // and columns 1 to 2, since ends are exclusive. That gives {2, 2}.
         const std::vector<i32> a = list({}), s = list({0, 1}), e = list({2, 3});
         n.layer(rec(slice_new_v2p1, 0, a.data(), s.data(), e.data()), {positive(n, {2, 3}, 25)}, {n.scratch({2, 2})});
       }},
      {LAYER_TYPE_SHAPE,
       [](LayerNet& n) {
         // One element per input dimension, so the output has 3 elements whatever the sizes 2, 5
         // and 7 are.
         n.layer(rec(shape_new_v2p1, 0), {positive(n, {2, 5, 7}, 26)},
                 {n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {3}, DATATYPE_INT64))});
       }},
      {LAYER_TYPE_SQUEEZE,
       [](LayerNet& n) { n.layer(rec(squeeze_new_v2p1, 0, 0), {positive(n, {1, 3, 1, 2}, 27)}, {n.scratch({3, 2})}); }},
      {LAYER_TYPE_UNSQUEEZE,
       [](LayerNet& n) { n.layer(rec(unsqueeze_new_v2p1, 0, 1), {positive(n, {3, 4}, 28)}, {n.scratch({1, 3, 4})}); }},
      {LAYER_TYPE_MUL, binary([] { return rec(mul_new_v2p1, 0); })},
      {LAYER_TYPE_MAX, binary([] { return rec(max_new_v2p1, 0, 2); })},
      {LAYER_TYPE_CONCAT,
       [](LayerNet& n) {
         n.layer(rec(concat_new_v2p1, 0, 1, 2), {positive(n, {2, 3}, 29), positive(n, {2, 2}, 30)}, {n.scratch({2, 5})});
       }},
      {LAYER_TYPE_ACCUMULATE,
       [](LayerNet& n) {
         n.layer(rec(accumulate_new_v2p1, 0), {positive(n, {2, 3}, 64)}, {n.scratch({2, 3}), n.scratch({2, 3})});
       }},
      {LAYER_TYPE_SOFTMAX, unary([] { return rec(softmax_new_v2p1, 0, 2, 1); })},
      {LAYER_TYPE_TANH, unary([] { return rec(tanh_new_v2p1, 0); })},
      {LAYER_TYPE_REDUCE,
       [](LayerNet& n) { n.layer(rec(reduce_new_v2p1, 0, 1, 0, 1), {positive(n, {2, 3}, 31)}, {n.scratch({3})}); }},
      {LAYER_TYPE_CONV1D,
       [](LayerNet& n) {
         const u32 pads[2] = {0, 0};
         n.layer(rec(conv1d_new_v2p1, 0, 3u, 1u, 1u, pads, 0u),
                 {positive(n, {1, 1, 5}, 47), positive(n, {1, 1, 3}, 48), positive(n, {1}, 49)}, {n.scratch({1, 1, 3})});
       }},
      {LAYER_TYPE_SUB, binary([] { return rec(sub_new_v2p1, 0); })},
      {LAYER_TYPE_POW, binary([] { return rec(pow_new_v2p1, 0); })},
      {LAYER_TYPE_CLIP, unary([] { return rec(clip_new_v2p1, 0, 0.7f, 1.2f); })},
      {LAYER_TYPE_SIGMOID, unary([] { return rec(sigmoid_new_v2p1, 0); })},
      {LAYER_TYPE_SVDRNN, [](LayerNet& n) { kvtest::nn_add_svdrnn(n, positive(n, {1, 1, 6}, 32), 5, 6, 2, 1, 33); }},
      {LAYER_TYPE_GATHER,
       [](LayerNet& n) {
         // Axis -1 is the last one, so the indices {2, 0} pick column 2 and then column 0 of each
         // row, and 2 x 3 becomes 2 x 2.
         n.layer(rec(gather_new_v2p1, 0, -1), {positive(n, {2, 3}, 34), ints(n, {2}, {2, 0})}, {n.scratch({2, 2})});
       }},
      {LAYER_TYPE_LOG, unary([] { return rec(log_new_v2p1, 0); })},
      {LAYER_TYPE_SQRT, unary([] { return rec(sqrt_new_v2p1, 0); })},
      {LAYER_TYPE_CONSTANT_FILL,
       [](LayerNet& n) {
         const std::vector<i32> shape = list({4});
         n.layer(rec(constantfill_new_v2p1, 0, DATATYPE_FLOAT32, 0u, shape.data(), 2.5f), {positive(n, {1}, 35)},
                 {n.scratch({4})});
       }},
      {LAYER_TYPE_SMM_OP,
       [](LayerNet& n) {
         n.layer(rec(smm_op_new_v2p1, 0), {positive(n, {1, 2}, 65), bytes(n, kvtest::smm_image(one_state_keyword()))},
                 {n.floats({2}, {0.f, 0.f})});
       }},
      {LAYER_TYPE_FST_OP,
       [](LayerNet& n) {
         // One state that loops on every class and is final; the output symbols hold one word.
         kvtest::FstImageWriter w(3);
         w.setOutputSymbols({{"<eps>", "wake up"}});
         // The class labels run from 1 to 3, one for each column of the {4, 3} score input. Only
         // class 3 outputs symbol 1, "wake up"; the others output symbol 0.
         for (u32 c = 1; c <= 3; ++c) w.addArc(0, c, c == 3 ? 1 : 0, -0.5f, 0);
         w.addFinal(0);
         w.settings().result_buffer_size = 24;
         const std::vector<u8> fst = w.write().bytes;
         const i32 image = n.tensor(
             kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {static_cast<i32>(fst.size())}, DATATYPE_UINT8, fst.data()));
         i32 text_bytes;  // the result buffer as the image has it
         // The text output is sized from the field in the finished image, not from the 24
         // requested above, so the two agree whatever the writer stores. memcpy is used because a
         // byte vector promises no alignment for the struct.
         std::memcpy(&text_bytes, fst.data() + offsetof(Fst_V2P1, result_buffer_size), sizeof text_bytes);
         const i32 text = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {text_bytes}, DATATYPE_UINT8));
         n.layer(rec(fst_op_new_v2p1, 0), {positive(n, {4, 3}, 50), image}, {n.scratch({1}), text});
       }},
      {LAYER_TYPE_BINARY_QUANTIZE,
       [](LayerNet& n) {
         n.layer(rec(binaryquantize_new, 0, 2), {positive(n, {2, 10}, 66)},
                 {n.tensor(kvtest::nn_binary_tensor(TENSOR_FLAG_SCRATCH, {4, 10}, {8, 8}, DATATYPE_2BIT))});
       }},
      {LAYER_TYPE_BINARY_CONV2D,
       [](LayerNet& n) {
         // {2, C 1, H 4, W 4} 2-bit planes, a 2 x 2 kernel of 1-bit weights for 3 maps.
         std::vector<int> levels(16);
         for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<int>(i % 4);
         const i32 x = n.tensor(kvtest::nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, 1, 4, 4}, {8, 8, 1, 1}, DATATYPE_2BIT,
                                                         kvtest::pack_levels(levels, 1, 16, 16).data()));
         // A 2 x 2 kernel over one channel needs 4 weights per map, which is why the weight tensor
         // below is 3 x 4.
         const i32 kernel[2] = {2, 2}, one[2] = {1, 1}, pads[4] = {0, 0, 0, 0};
         n.layer(rec(binaryconv2d_new_v2p1, 0, kernel, one, one, pads), {x, binary_weights(n, 3, 4)}, {n.scratch({1})});
       }},
      {LAYER_TYPE_BINARY_IP,
       [](LayerNet& n) {
         // 100 columns fill one 64-bit word and 36 bits of a second, so the layer has to deal with
         // a partly used last word.
         n.layer(rec(binaryip_new_v2p1, 0), {activations(n, 3, 100), binary_weights(n, 5, 100), positive(n, {5}, 67)},
                 {n.scratch({1})});
       }},
      {LAYER_TYPE_EXP, unary([] { return rec(exp_new_v2p1, 0); })},
      {LAYER_TYPE_HMM_OP,
       [](LayerNet& n) {
         n.layer(rec(hmm_op_new_v2p1, 0), {positive(n, {1, 2}, 68), bytes(n, kvtest::hmm_image(one_state_keyword()))},
                 {n.floats({2}, {0.f, 0.f})});
       }},
      {LAYER_TYPE_CLP,
       [](LayerNet& n) {
         n.layer(rec(clp_new_v2p1, 0),
                 {positive(n, {8}, 51), positive(n, {3, 4}, 52), positive(n, {2, 3}, 53), positive(n, {1}, 54),
                  n.scratch({CLP_BUFFER_FLOATS})},
                 {n.scratch({1, 1, 2})});
       }},
      {LAYER_TYPE_GEMM,
       [](LayerNet& n) {
         n.layer(rec(gemm_new_v2p1, 0, 0, 0, 1.0f, 0.0f),
                 {positive(n, {2, 3}, 55), positive(n, {3, 4}, 56), positive(n, {2, 4}, 57)}, {n.scratch({2, 4})});
       }},
      {LAYER_TYPE_PCEN,
       [](LayerNet& n) {
         std::vector<i32> in;
         // The order in this list is the order of the layer's inputs: five tensors of constants
         // first, then the two scratch tensors.
         for (u32 i = 0; i < 5; ++i) in.push_back(positive(n, {N_CHANS_MEL}, 58 + i));
         in.push_back(n.scratch({N_CHANS_MEL}));
         in.push_back(n.scratch({N_CHANS_MEL}));
         n.layer(rec(pcen_new_v2p1, 0), in, {n.scratch({N_CHANS_MEL})});
       }},
      {LAYER_TYPE_BINARY_CONCAT,
       [](LayerNet& n) {
         n.layer(rec(binaryconcat_new_v2p1, 0, 1), {activations(n, 1, 16), activations(n, 2, 16)},
                 {n.tensor(kvtest::nn_binary_tensor(TENSOR_FLAG_SCRATCH, {2, 1, 1}, {8, 8, 8}, DATATYPE_2BIT))});
       }},
      // The two that wait for input (answer 2 while they fill) come last.
      {LAYER_TYPE_FEATURE,
       [](LayerNet& n) {
         std::vector<i16> pcm(FRAME_SHIFT);
         // The subtraction is unsigned, so results below zero wrap around, and the cast to 16 bits
         // brings them back as negatives. For i = 0 that is -1000, and the samples stay within
         // -1000 to 999.
         for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<i16>((i * 37) % 2000 - 1000);
         const i32 x = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, FRAME_SHIFT}, DATATYPE_INT16, pcm.data()));
         n.layer(rec(feature_new_v2p1, 0, 1, 1u, 0), {x}, {n.scratch({1, 40})});
       }},
      {LAYER_TYPE_FEATURE_NORM,
       [](LayerNet& n) {
         n.layer(rec(normalizer_new_v2p1, 0, FEATURE_NORM_RANGE, 3, 8, 2, 3, 2, 0.05f, 0.98f, 0.9f),
                 {positive(n, {1, 3}, 63)}, {n.scratch({1, 3})});
       }},
  };
}

TEST(NnWholeNetwork, OneImageWithEveryLayerTypeRunsPassAfterPass) {
  const std::vector<TypeCase> cases = every_type();
  std::set<u32> types;
  LayerNet n;
  for (const TypeCase& c : cases) {
    // The set refuses a type it already holds. Together with the loop below, this pins the list to
    // exactly one case for each type in the table's range, so a newly added layer type fails here
    // until it gets a case.
    EXPECT_TRUE(types.insert(c.type).second) << "type " << c.type << " twice";
    // Cases are added in list order, and the checks on the table at the end rely on that order.
    c.add(n);
  }
  for (u32 t = LAYER_TYPE_FIRST_V2P1; t < LAYER_TYPE_FIRST_V2P1 + LAYER_TYPE_COUNT_V2P1; ++t)
    EXPECT_TRUE(types.count(t)) << "no layer of type " << t << " (" << layer_name(static_cast<i32>(t)) << ")";
  kvtest::NnLogCapture log;
  ASSERT_TRUE(n.build());
  ASSERT_EQ(n.init_result(), 0);
  constexpr int kPasses = 16;
  for (int pass = 0; pass < kPasses; ++pass) {
    // The returned tensor does not matter here. What counts is the status below and the call
    // counters after the loop.
    n.forward();
    // Only 1 is a failure. The status is not required to be 0, because the two layers at the end
    // may answer 2 while they wait for more input.
    EXPECT_NE(n.net()->status, 1) << pass;
  }
  EXPECT_EQ(log.size(), 0u);
  const LayerTable_V2P1* table = n.net()->layers;
  // An assertion, because the loop below uses the table index to look up cases.
  ASSERT_EQ(table->count, static_cast<i32>(cases.size()));
  for (i32 i = 0; i < table->count; ++i) {
    const Layer_V2P1* l = table->entries[i].layer;
    EXPECT_EQ(l->type, cases[static_cast<size_t>(i)].type);
    // Every layer before the two that wait ran in every pass (NoOp and Constant count too); those
    // two ran once their input had come.
    if (l->type == LAYER_TYPE_FEATURE || l->type == LAYER_TYPE_FEATURE_NORM)
      EXPECT_GT(l->calls, 0) << layer_name(static_cast<i32>(l->type));
    else
      EXPECT_EQ(l->calls, kPasses) << layer_name(static_cast<i32>(l->type));
  }
  // A reset and more passes.
  ASSERT_EQ(n.init(), 0);
  // One pass after the reset is enough to show that init leaves the network runnable after use.
  // The call counters are not checked again.
  n.forward();
  EXPECT_NE(n.net()->status, 1);
}

}  // namespace
