/*
 * Checks the layers that work on bit-packed tensors: quantising floats to 1 or 2 bits, inner
 * product, 2-D convolution and concatenation. Two-bit data is stored as two separate bit planes,
 * and a value's level is twice its high bit plus its low bit. Inputs are packed from plain integer
 * levels, run through a one-layer net, and compared with bytes worked out by hand or with slow
 * products of the dequantised values. The last test gathers shapes and settings that must be
 * refused at load or at init.
 */
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/binary_concat.h"
#include "nn/layers/binary_conv2d.h"
#include "nn/layers/binary_ip.h"
#include "nn/layers/binary_quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/bitplanes.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::LayerNet;
using kvtest::nn_binary_tensor;

// Gives access to the strides, thresholds, levels and scale of a binary tensor. The cast is
// unchecked, so use it just on tensors made as binary ones.
const BinaryTensor_V2P1* bin(Tensor_V2P1* t) { return reinterpret_cast<const BinaryTensor_V2P1*>(t); }

// The upper bound is inclusive: hi = 3 yields 2-bit levels and hi = 1 yields single weight bits.
std::vector<int> random_ints(size_t n, int hi, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(0, hi);
  std::vector<int> v(n);
  for (int& x : v) x = d(rng);
  return v;
}

TEST(BinaryHelpers, OutputSizeAndPacking) {
  EXPECT_EQ(binaryconv_output_size_v2p1(5, 3, 1, 0, 1), 3);
  // A stride of 2 gives (5 - 3) / 2 + 1 = 2, while a zero or negative stride gives 1 and never
  // reaches a division by zero.
  EXPECT_EQ(binaryconv_output_size_v2p1(5, 3, 2, 0, 1), 2);
  EXPECT_EQ(binaryconv_output_size_v2p1(5, 3, 0, 0, 1), 1);
  EXPECT_EQ(binaryconv_output_size_v2p1(5, 3, -2, 0, 1), 1);
  // Padding counts once, as a total over both sides: (7 + 2 - 2 * (3 - 1) - 1) / 1 + 1 = 5.
  EXPECT_EQ(binaryconv_output_size_v2p1(7, 3, 1, 2, 2), 5);
  // -0.0 with a zero threshold: 0 in a full group (sign bit), 1 in the final partial group.
  std::vector<float> x(9, 1.f);
  x[3] = -0.0f;
  x[8] = -0.0f;
  u8 out[2] = {0, 0};
  quantize_1bit(x.data(), 9, out, 0.f);
  // Element j lands in bit j, lowest bit first, so clearing element 3 turns 0xFF into 0xF7. The
  // ninth element starts the second byte, whose unused bits stay 0.
  EXPECT_EQ(out[0], 0xF7);
  EXPECT_EQ(out[1], 0x01);
  const float t[3] = {-0.5f, 0.f, 0.5f};
  const float v[4] = {0.6f, 0.2f, -0.2f, -0.6f};
  u8 hi = 0, lo = 0;
  // A level is the number of thresholds the value reaches. The first two values have the high bit
  // set, giving 0x3; the first and third have the low bit set, giving 0x5.
  quantize_2bit(v, nullptr, 4, t, &hi, &lo);
  EXPECT_EQ(hi, 0x3);  // levels 3, 2, 1, 0
  EXPECT_EQ(lo, 0x5);
}

TEST(BinaryQuantize, LevelBoundariesAndZeroedRowPadding) {
  const std::vector<float> x = {0.6f, 0.2f,  -0.2f, -0.6f, 0.5f, 0.0f, -0.5f, -0.50001f, 1.0f,  -1.0f,
                                0.5f, -0.0f, 0.49f, 3.0f,  0.f,  0.f,  0.f,   0.f,       -0.1f, 0.7f};
  // A value equal to a threshold belongs to the level above it: 0.5 is 3, 0.0 is 2 and -0.5 is 1,
  // while -0.50001 falls to 0.
  const int want[20] = {3, 2, 1, 0, 3, 2, 1, 0, 3, 0, 3, 2, 2, 3, 2, 2, 2, 2, 1, 3};
  for (i32 bitsize : {2, 1}) {
    LayerNet n;
    const i32 in = n.floats({2, 10}, x);
    // Starting from set bits shows that the layer clears the row padding itself. Eight bytes cover
    // the larger case: 2 planes of 2 rows of 2 bytes.
    const std::vector<u8> stale(8, 0xFF);
    const i32 out = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2 * bitsize, 10}, {8, 8},
                                              bitsize == 2 ? DATATYPE_2BIT : DATATYPE_1BIT, stale.data()));
    n.layer(LayerNet::record(binaryquantize_new, 0, bitsize), {in}, {out});
    ASSERT_TRUE(n.build());
    ASSERT_NE(n.forward(), nullptr);
    const BinaryTensor_V2P1* o = bin(n.at(out));
    const u8* bytes = static_cast<const u8*>(o->data);
    // Strides of binary tensors count bits: a row of 10 is padded to 16, which is why row r starts
    // at byte r * 2 below.
    ASSERT_EQ(o->strides[0], 16);
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < 16; ++j) {
        const int lo = (bytes[r * 2 + j / 8] >> (j % 8)) & 1;
        if (j >= 10) {
          EXPECT_EQ(lo, 0) << "padding bit " << j;
          if (bitsize == 2) {
            EXPECT_EQ((bytes[4 + r * 2 + j / 8] >> (j % 8)) & 1, 0);
          }
          continue;
        }
        const int level = want[r * 10 + j];
        if (bitsize == 2) {
          // The high plane follows the low one, and 2 rows of 2 bytes put its start at byte 4.
          const int hi = (bytes[4 + r * 2 + j / 8] >> (j % 8)) & 1;
          EXPECT_EQ(2 * hi + lo, level) << r << "," << j;
        } else {
          // A zero threshold tests the sign bit in full groups of 8.
          const float v = x[size_t(r * 10 + j)];
          const bool on = o->thresholds[0] == 0.f && j < 8 ? !std::signbit(v) : v >= o->thresholds[0];
          EXPECT_EQ(lo, on ? 1 : 0) << r << "," << j;
        }
      }
    EXPECT_EQ(n.layer()->calls, 1);
  }
}

// Activations {2, N, K} and weights {M, K} through BinaryIp against dequantised float products.
TEST(BinaryIp, MatchesDequantisedProduct) {
  // K is not a multiple of 64, so with rows aligned to 64 bits the second word of a row is only
  // partly used, and the padding must not add to the product.
  const int N = 3, K = 100, M = 5;
  std::mt19937 rng(3);
  const std::vector<int> lv = random_ints(size_t(N * K), 3, rng), wb = random_ints(size_t(M * K), 1, rng);
  const std::vector<float> bias = {0.5f, -1.f, 2.f, 0.f, 0.25f};
  for (bool with_bias : {false, true}) {
    LayerNet n;
    const i32 in = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, N, K}, {8, 8, 64}, DATATYPE_2BIT,
                                             kvtest::pack_levels(lv, N, K, kvtest::k64(K)).data()));
    const i32 w = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {M, K}, {8, 64}, DATATYPE_1BIT,
                                            kvtest::pack_weights(wb, M, K).data()));
    std::vector<i32> ins = {in, w};
    if (with_bias) ins.push_back(n.floats({M}, bias));
    // Declared with a placeholder shape; init has to size it from N and M, which the dims checks
    // after the pass confirm.
    const i32 out = n.scratch({1});
    n.layer(LayerNet::record(binaryip_new_v2p1, 0), ins, {out});
    ASSERT_TRUE(n.build());
    ASSERT_NE(n.forward(), nullptr);
    EXPECT_EQ(n.at(out)->dims[1], N);
    EXPECT_EQ(n.at(out)->dims[2], M);
    const BinaryTensor_V2P1* a = bin(n.at(in));
    const BinaryTensor_V2P1* b = bin(n.at(w));
    const std::vector<float> y = n.values(out);
    for (int i = 0; i < N; ++i)
      for (int m = 0; m < M; ++m) {
        // Both operands are looked up as level times scale and summed in double, which gives the
        // product without any bit tricks.
        double ref = with_bias ? bias[size_t(m)] : 0.0;
        for (int k = 0; k < K; ++k)
          ref += double(b->levels[wb[size_t(m * K + k)]] * b->scale) * double(a->levels[lv[size_t(i * K + k)]] * a->scale);
        // The tolerance grows with the result but does not shrink below 1e-4, so sums near zero
        // are not held to an impossible precision.
        EXPECT_NEAR(y[size_t(i * M + m)], ref, 1e-4 * std::max(1.0, std::fabs(ref))) << i << "," << m;
      }
  }
}

// One convolution: input channels and size, then kernel, stride and dilation as height and width
// pairs, and last the number of filters M. The test sets reach it as positional lists, so the
// field order matters.
struct ConvShape {
  int C, H, W, kh, kw, sh, sw, dh, dw, M;
};

// 2-bit input {2, C, H, W}, bits (p, c, h, w) at p * plane + c * H * W + h * W + w.
std::vector<u8> pack_image(const std::vector<int>& lv, const ConvShape& s, int plane_bits) {
  // Rows are packed back to back and may start in the middle of a byte; just the plane as a whole
  // is padded. plane_bits must be a multiple of 8 and at least C * H * W.
  std::vector<u8> out(size_t(2 * plane_bits / 8), 0);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < s.C * s.H * s.W; ++i)
      if ((lv[size_t(i)] >> p) & 1) {
        // With plane_bits = 128, a level of 2 at i = 5 sets nothing in plane 0 and bit 133
        // overall, which is bit 5 of byte 16.
        const int bit = p * plane_bits + i;
        out[size_t(bit / 8)] |= u8(1u << (bit % 8));
      }
  return out;
}

// Carries the shape parameter and has no set-up of its own, since each mode builds a fresh net.
class BinaryConv : public ::testing::TestWithParam<ConvShape> {};

TEST_P(BinaryConv, DirectAndIm2colAgreeAndMatchReference) {
  const ConvShape s = GetParam();
  const int K = s.C * s.kh * s.kw;
  // A dilated kernel covers d * (k - 1) + 1 positions. In the first shape the height gives (6 - 2
  // - 1) / 1 + 1 = 4 and the width gives (7 - 2 - 1) / 2 + 1 = 3.
  const int oh = (s.H - s.dh * (s.kh - 1) - 1) / s.sh + 1, ow = (s.W - s.dw * (s.kw - 1) - 1) / s.sw + 1;
  std::mt19937 rng(11);
  const std::vector<int> lv = random_ints(size_t(s.C * s.H * s.W), 3, rng), wb = random_ints(size_t(s.M * K), 1, rng);
  std::vector<float> bias(size_t(s.M));
  for (int m = 0; m < s.M; ++m) bias[size_t(m)] = 0.5f * float(m) - 1.f;
  // Rounds the plane up to whole bytes, as the outer alignment of 8 bits requires: 3 * 6 * 7 = 126
  // bits become 128.
  const int plane_bits = (s.C * s.H * s.W + 7) / 8 * 8;
  const i32 kernel[2] = {s.kh, s.kw}, strides[2] = {s.sh, s.sw}, dil[2] = {s.dh, s.dw}, pads[4] = {0, 0, 0, 0};
  std::vector<float> results[4];
  for (int mode = 0; mode < 4; ++mode) {  // bit 0: im2col; bit 1: output transposed
    LayerNet n;
    const i32 in = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, s.C, s.H, s.W}, {8, 8, 1, 1}, DATATYPE_2BIT,
                                             pack_image(lv, s, plane_bits).data()));
    const i32 w = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {s.M, K}, {8, 64}, DATATYPE_1BIT,
                                            kvtest::pack_weights(wb, s.M, K).data()));
    const i32 b = n.floats({s.M}, bias);
    const i32 out = n.scratch({1});
    std::vector<i32> ins = {in, w};
    // The fourth input, a scratch row of K bits, goes with the im2col path. Inputs are positional,
    // so the bias has to be pushed first to stay third.
    if (mode & 1) {
      ins.push_back(b);
      ins.push_back(n.tensor(nn_binary_tensor(TENSOR_FLAG_SCRATCH, {1, K}, {8, 64}, DATATYPE_1BIT)));
    }
    const u32 flags = (mode & 2) ? LAYER_FLAG_TRANSC : 0;
    n.layer(LayerNet::record(binaryconv2d_new_v2p1, flags, kernel, strides, dil, pads), ins, {out});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    ASSERT_NE(n.forward(), nullptr) << mode;
    // The dims are the same in both layouts; transposing changes only the order of the values in
    // memory, as the index below shows.
    ASSERT_EQ(n.at(out)->dims[2], oh);
    ASSERT_EQ(n.at(out)->dims[3], ow);
    results[mode] = n.values(out);
    if (!(mode & 1))  // the direct path has no bias here: add it as the im2col path does
      for (int m = 0; m < s.M; ++m)
        for (int p = 0; p < oh * ow; ++p) results[mode][size_t((mode & 2) ? p * s.M + m : m * oh * ow + p)] += bias[size_t(m)];
    // One mode against the reference is enough, because the comparisons after the loop tie the
    // other three to it.
    if (mode == 0) {
      const BinaryTensor_V2P1* a = bin(n.at(in));
      const BinaryTensor_V2P1* wt = bin(n.at(w));
      for (int m = 0; m < s.M; ++m)
        for (int y = 0; y < oh; ++y)
          for (int x = 0; x < ow; ++x) {
            double ref = bias[size_t(m)];
            for (int c = 0; c < s.C; ++c)
              for (int i = 0; i < s.kh; ++i)
                for (int j = 0; j < s.kw; ++j) {
                  // Output position (y, x) and kernel offset (i, j) select input row y * sh + i *
                  // dh and column x * sw + j * dw. The weight bits follow the patch order of
                  // channel, kernel row, kernel column.
                  const int level = lv[size_t((c * s.H + y * s.sh + i * s.dh) * s.W + x * s.sw + j * s.dw)];
                  const int bit = wb[size_t(m * K + (c * s.kh + i) * s.kw + j)];
                  ref += double(wt->levels[bit] * wt->scale) * double(a->levels[level] * a->scale);
                }
            EXPECT_NEAR(results[0][size_t((m * oh + y) * ow + x)], ref, 1e-4 * std::max(1.0, std::fabs(ref)));
          }
    }
  }
  // Exact equality is possible because the bias is added to the direct results as a separate last
  // float addition.
  EXPECT_EQ(results[0], results[1]);  // bit-exact
  EXPECT_EQ(results[2], results[3]);
  // The plain layout keeps a filter's whole map together, while the transposed one keeps the M
  // filter values of one position together.
  for (int m = 0; m < s.M; ++m)
    for (int p = 0; p < oh * ow; ++p) EXPECT_EQ(results[0][size_t(m * oh * ow + p)], results[2][size_t(p * s.M + m)]);
}

// The shapes range from a one-bit patch to patches of 72 and 448 bits, which need more than one
// 64-bit word. The last one also has input rows of 70 bits, longer than a word.
INSTANTIATE_TEST_SUITE_P(Shapes, BinaryConv,
                         ::testing::Values(ConvShape{3, 6, 7, 3, 2, 1, 2, 1, 2, 4}, ConvShape{1, 4, 4, 1, 1, 1, 1, 1, 1, 2},
                                           ConvShape{8, 5, 9, 3, 3, 2, 1, 2, 3, 3},
                                           ConvShape{7, 8, 70, 2, 32, 1, 1, 1, 1, 2}));

TEST(BinaryConcat, JoinsPlanesAlongAnAxis) {
  std::mt19937 rng(9);
  // Axis 1 of {2, 1, 16} and {2, 2, 16}: rows of 16 bits, 2-bit planes.
  const std::vector<int> la = random_ints(16, 3, rng), lb = random_ints(32, 3, rng);
  // On axis 0 the leading size counts planes times entries, so b is {4, 1, 16} there. The planes
  // still have to be joined one by one, which is why both axes expect the same 12 bytes.
  for (i32 axis : {0, 1}) {
    LayerNet n;
    const std::vector<i32> da = axis ? std::vector<i32>{2, 1, 16} : std::vector<i32>{2, 1, 16};
    const std::vector<i32> db = axis ? std::vector<i32>{2, 2, 16} : std::vector<i32>{4, 1, 16};
    const i32 a = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, da, {8, 8, 8}, DATATYPE_2BIT,
                                            kvtest::pack_levels(la, 1, 16, 16).data()));
    const i32 b = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, db, {8, 8, 8}, DATATYPE_2BIT,
                                            kvtest::pack_levels(lb, 2, 16, 16).data()));
    const i32 out = n.tensor(nn_binary_tensor(TENSOR_FLAG_SCRATCH, {2, 1, 1}, {8, 8, 8}, DATATYPE_2BIT));
    n.layer(LayerNet::record(binaryconcat_new_v2p1, 0, axis), {a, b}, {out});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    ASSERT_NE(n.forward(), nullptr);
    std::vector<int> all = la;
    all.insert(all.end(), lb.begin(), lb.end());
    // Three rows of 2 bytes in 2 planes make 12 bytes: a's row and then b's two rows, first for
    // one plane and then for the other.
    const std::vector<u8> want = kvtest::pack_levels(all, 3, 16, 16);
    const BinaryTensor_V2P1* o = bin(n.at(out));
    EXPECT_EQ(o->dims[axis], axis ? 3 : 6);
    EXPECT_EQ(std::vector<u8>(static_cast<const u8*>(o->data), static_cast<const u8*>(o->data) + 12), want) << axis;
  }
}

// Each form the layers do not compute is refused at load (null) or init (1).
TEST(BinaryLayers, Refusals) {
  const i32 k3[2] = {3, 3}, k1[2] = {1, 1}, one[2] = {1, 1}, zero4[4] = {0, 0, 0, 0}, pad4[4] = {1, 0, 0, 0};
  const i32 wide[2] = {1, 2}, far[2] = {1, 60};
  struct Case {
    const char* what;
    std::vector<i32> in_dims;
    const i32* kernel;
    const i32* dil;
    const i32* pads;
    bool weight;
    bool load_fails;
  };
  // One setting is out of bounds per row. For example, 60 channels under a 3x3 kernel make a patch
  // of 540 bits, and a leading size of 4 means two entries in each of the two planes.
  const Case cases[] = {
      {"pads", {2, 1, 4, 4}, k3, one, pad4, true, true},
      {"missing weight", {2, 1, 4, 4}, k3, one, zero4, false, true},
      {"patch over MAX_COL_SIZE", {2, 60, 4, 4}, k3, one, zero4, true, false},
      {"kernel row past one word", {2, 1, 4, 64}, wide, far, zero4, true, false},
      {"two images per plane", {4, 1, 4, 4}, k1, one, zero4, true, false},
  };
  for (const Case& c : cases) {
    LayerNet n;
    const i32 in = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, c.in_dims, {8, 8, 1, 1}, DATATYPE_2BIT));
    // The weight width is derived from the same kernel, so it agrees with the input and cannot be
    // the cause of the refusal.
    const i32 K = c.in_dims[1] * c.kernel[0] * c.kernel[1];
    std::vector<i32> ins = {in};
    if (c.weight) ins.push_back(n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, K}, {8, 64}, DATATYPE_1BIT)));
    const i32 out = n.scratch({1});
    n.layer(LayerNet::record(binaryconv2d_new_v2p1, 0, c.kernel, one, c.dil, c.pads), ins, {out});
    if (c.load_fails) {
      EXPECT_FALSE(n.build()) << c.what;
      // A failed load leaves no layer to call, so the init and forward checks apply just to the
      // remaining cases.
      continue;
    }
    ASSERT_TRUE(n.build()) << c.what;
    Layer_V2P1* l = n.layer();
    EXPECT_EQ(l->init(l), 1) << c.what;
    EXPECT_EQ(l->forward(l), 1) << c.what;
  }
  {  // BinaryIp without weights
    LayerNet n;
    const i32 in = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, 1, 64}, {8, 8, 64}, DATATYPE_2BIT));
    n.layer(LayerNet::record(binaryip_new_v2p1, 0), {in}, {n.scratch({1})});
    kvtest::NnLogCapture log;
    EXPECT_FALSE(n.build());
    EXPECT_TRUE(log.hasAssert("info->inputs->count == 2 || info->inputs->count == 3"));
  }
  {  // BinaryQuantize with no byte-aligned leading dimension (L = 0)
    LayerNet n;
    const i32 in = n.floats({2, 10}, std::vector<float>(20, 0.f));
    // An alignment of 1 bit leaves rows of 10 bits unpadded, so the second row would begin in the
    // middle of a byte.
    const i32 out = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {4, 10}, {8, 1}, DATATYPE_2BIT));
    n.layer(LayerNet::record(binaryquantize_new, 0, 2), {in}, {out});
    ASSERT_TRUE(n.build());
    Layer_V2P1* l = n.layer();
    EXPECT_EQ(l->init(l), 1);
    EXPECT_EQ(l->forward(l), 1);
  }
  {  // BinaryConcat whose axis stride is not byte-aligned
    LayerNet n;
    // Rows of 3 bits without padding give three rows 9 bits, so b's part would have to start one
    // bit into a byte.
    const i32 a = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, 3, 3}, {8, 1, 1}, DATATYPE_2BIT));
    const i32 b = n.tensor(nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2, 3, 3}, {8, 1, 1}, DATATYPE_2BIT));
    n.layer(LayerNet::record(binaryconcat_new_v2p1, 0, 1), {a, b},
            {n.tensor(nn_binary_tensor(TENSOR_FLAG_SCRATCH, {2, 6, 3}, {8, 1, 1}, DATATYPE_2BIT))});
    ASSERT_TRUE(n.build());
    kvtest::NnLogCapture log;
    Layer_V2P1* l = n.layer();
    EXPECT_EQ(l->init(l), 1);
    EXPECT_TRUE(log.has("The axis to do concat should be byte-aligned!\n"));
  }
}

}  // namespace
