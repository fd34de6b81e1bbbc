// Conv layer and im2col: the direct path against a plain convolution loop over a table of shapes,
// strides, dilations and pads; the im2col path bit for bit equal to the direct one in every
// layout; the streaming path frame by frame equal to the whole-window computation over more
// frames than the ring; the column builder against a plain gather for every element size; the
// path selection, its trap and every refused shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "conv_fixture.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/kernels/im2col.h"
#include "nn/layers/conv.h"
#include "nn/layers/conv1d.h"
#include "nn/layers/gemm.h"
#include "nn/layers/inner_product.h"
#include "nn/layers/max_pool.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using convtest::expect_same_bits;
using convtest::random_values;
using convtest::Tensor;
using convtest::transposed;
using convtest::Wired;

struct Geometry {
  const char* name;
  i32 N, C, H, W;
  i32 Co, KH, KW;
  u32 sh, sw, dh, dw;
  u32 top, left, bottom, right;
};

i32 out_len(i32 in, i32 k, u32 s, u32 pads, u32 d) {
  return (in + static_cast<i32>(pads) - static_cast<i32>(d) * (k - 1) - 1) / static_cast<i32>(s) + 1;
}
i32 h_out(const Geometry& g) { return out_len(g.H, g.KH, g.sh, g.top + g.bottom, g.dh); }
i32 w_out(const Geometry& g) { return out_len(g.W, g.KW, g.sw, g.left + g.right, g.dw); }

std::vector<u8> conv_record(const Geometry& g, u32 flags, u32 col_ready = 0) {
  const u32 kernel[2] = {static_cast<u32>(g.KH), static_cast<u32>(g.KW)};
  const u32 stride[2] = {g.sh, g.sw};
  const u32 dilation[2] = {g.dh, g.dw};
  const u32 pads[4] = {g.top, g.left, g.bottom, g.right};
  return convtest::record(
      [&](void* b, u64* s) { return conv_new_v2p1(b, s, flags, kernel, stride, dilation, pads, col_ready); });
}

// Plain 2-D convolution with zero padding: each output the sum over (ci, kh, kw) of the taps
// inside the input, from 0.0 in that order, then its channel's bias.
std::vector<float> conv_reference(const Geometry& g, const std::vector<float>& x, const std::vector<float>& w,
                                  const std::vector<float>& b) {
  const i32 Ho = h_out(g), Wo = w_out(g);
  std::vector<float> y(static_cast<size_t>(g.N) * g.Co * Ho * Wo);
  size_t o = 0;
  for (i32 n = 0; n < g.N; ++n)
    for (i32 co = 0; co < g.Co; ++co)
      for (i32 oh = 0; oh < Ho; ++oh)
        for (i32 ow = 0; ow < Wo; ++ow) {
          float s = 0.0f;
          for (i32 ci = 0; ci < g.C; ++ci)
            for (i32 kh = 0; kh < g.KH; ++kh)
              for (i32 kw = 0; kw < g.KW; ++kw) {
                const i64 ih = i64{oh} * g.sh - g.top + i64{kh} * g.dh;
                const i64 iw = i64{ow} * g.sw - g.left + i64{kw} * g.dw;
                if (ih < 0 || ih >= g.H || iw < 0 || iw >= g.W) continue;
                s += x[((n * g.C + ci) * g.H + ih) * g.W + iw] * w[((co * g.C + ci) * g.KH + kh) * g.KW + kw];
              }
          y[o++] = b.empty() ? s : s + b[co];
        }
  return y;
}

const Geometry kDirect[] = {
    // name, N C H W, Co KH KW, sh sw dh dw, pads top left bottom right
    {"3x3 of a 4x4", 1, 1, 4, 4, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0},
    {"padded 3x3", 1, 1, 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"dilation 2", 1, 1, 5, 5, 1, 2, 2, 1, 1, 2, 2, 0, 0, 0, 0},
    {"two batches, channels, bias", 2, 3, 6, 7, 4, 3, 2, 1, 1, 1, 1, 0, 0, 0, 0},
    {"strides 2 and 3, uneven pads", 1, 2, 9, 11, 3, 3, 4, 2, 3, 1, 1, 2, 1, 0, 3},
    {"dilated and padded", 1, 2, 8, 9, 2, 3, 3, 1, 2, 2, 3, 2, 3, 1, 0},
    {"1x1", 1, 5, 3, 4, 6, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {"kernel wider than the padded input rows", 1, 1, 2, 6, 2, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0},
    {"time axis 10 wide, 10x4 kernel", 1, 1, 49, 10, 8, 10, 4, 2, 1, 1, 1, 4, 1, 5, 2},
    {"long rows, stride 2 in columns", 1, 2, 5, 40, 3, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1},
    {"long rows, dilated, padded", 1, 2, 4, 45, 2, 2, 3, 1, 1, 1, 2, 0, 2, 0, 1},
};

TEST(ConvLayer, DirectPathMatchesThePlainLoop) {
  for (const Geometry& g : kDirect) {
    const auto xv = random_values(static_cast<size_t>(g.N) * g.C * g.H * g.W, 1);
    const auto wv = random_values(static_cast<size_t>(g.Co) * g.C * g.KH * g.KW, 2);
    const auto bv = random_values(g.Co, 3);
    for (bool with_bias : {false, true}) {
      Tensor x({g.N, g.C, g.H, g.W}, xv), w({g.Co, g.C, g.KH, g.KW}, wv), b({g.Co}, bv);
      Tensor y({g.N, g.Co, h_out(g), w_out(g)});
      y.scratch();
      std::vector<Tensor_V2P1*> inputs = {x.get(), w.get()};
      if (with_bias) inputs.push_back(b.get());
      Wired conv(conv_record(g, 0), conv_load_v2p1, inputs, {y.get()});
      ASSERT_NE(conv.get(), nullptr) << g.name;
      EXPECT_EQ(conv->forward, conv_forward_V2p1) << g.name;
      ASSERT_EQ(conv.init(), 0) << g.name;
      ASSERT_EQ(y->dims[2], h_out(g)) << g.name;
      ASSERT_EQ(y->dims[3], w_out(g)) << g.name;
      ASSERT_EQ(conv.forward(), 0) << g.name;
      EXPECT_EQ(conv->calls, 1);
      expect_same_bits(y.values(), conv_reference(g, xv, wv, with_bias ? bv : std::vector<float>{}), g.name);
    }
  }
}

TEST(ConvLayer, DirectPathEdgeCases) {
  std::vector<float> x(16);
  for (int i = 0; i < 16; ++i) x[i] = static_cast<float>(i);
  const std::vector<float> ones(9, 1.0f);
  {  // 3x3 of ones on 0..15: each output the sum of its window
    Tensor xt({1, 1, 4, 4}, x), w({1, 1, 3, 3}, ones), y({1, 1, 2, 2});
    Wired conv(conv_record(kDirect[0], 0), conv_load_v2p1, {xt.get(), w.get()}, {y.get()});
    ASSERT_EQ(conv.forward(), 0);
    expect_same_bits(y.values(), {45, 54, 81, 90}, "3x3 sums");
  }
  {  // pad 1 on top and left only: the corner sums the four taps inside
    Geometry g = kDirect[0];
    g.top = g.left = 1;
    Tensor xt({1, 1, 4, 4}, x), w({1, 1, 3, 3}, ones), y({1, 1, 3, 3});
    y.scratch();
    Wired conv(conv_record(g, 0), conv_load_v2p1, {xt.get(), w.get()}, {y.get()});
    ASSERT_EQ(conv.init(), 0);
    EXPECT_EQ(y->dims[2], 3);
    ASSERT_EQ(conv.forward(), 0);
    EXPECT_EQ(y.values()[0], 0.0f + 1 + 4 + 5);
  }
}

// X with more channels than W: the mismatch is logged and the sum runs over W's channels, so the
// result is the convolution of X's first channels (the others are not read).
TEST(ConvLayer, DirectPathReadsOnlyTheChannelsOfTheWeights) {
  const Geometry g = kDirect[3];  // N 2, C 3, 6x7, Co 4, 3x2
  Geometry narrow = g;
  narrow.C = 2;
  const auto xv = random_values(static_cast<size_t>(g.N) * g.C * g.H * g.W, 31);
  const auto wv = random_values(static_cast<size_t>(g.Co) * narrow.C * g.KH * g.KW, 32);
  const auto bv = random_values(g.Co, 33);
  std::vector<float> first;  // X's first two channels of every batch entry
  const size_t plane = static_cast<size_t>(g.H) * g.W;
  for (i32 n = 0; n < g.N; ++n)
    first.insert(first.end(), xv.begin() + static_cast<long>(n * g.C * plane),
                 xv.begin() + static_cast<long>((n * g.C + narrow.C) * plane));
  Tensor x({g.N, g.C, g.H, g.W}, xv), w({g.Co, narrow.C, g.KH, g.KW}, wv), b({g.Co}, bv);
  Tensor y({g.N, g.Co, h_out(g), w_out(g)});
  Wired conv(conv_record(g, 0), conv_load_v2p1, {x.get(), w.get(), b.get()}, {y.get()});
  kvtest::NnLogCapture log;
  ASSERT_EQ(conv.forward(), 0);
  EXPECT_TRUE(log.hasAssert("DIM_C(x) == DIM_C(w)"));
  expect_same_bits(y.values(), conv_reference(narrow, first, wv, bv), "first channels");
}

// The im2col path: three outputs (Y, col, tmp), or one output with col and tmp as inputs 3 and 4.
struct Im2colLayer {
  Tensor x, w, b, y, col, tmp;
  std::unique_ptr<Wired> conv;
  Im2colLayer(const Geometry& g, u32 flags, const std::vector<float>& xv, const std::vector<float>& wv,
              const std::vector<float>& bv, bool as_inputs = false, std::vector<i32> x_dims = {})
      : x(x_dims.empty() ? std::vector<i32>{1, g.C, g.H, g.W} : x_dims, xv),
        w({g.Co, g.C, g.KH, g.KW}, wv),
        b({static_cast<i32>(bv.size())}, bv.data()),
        y({1, g.Co, h_out(g), w_out(g)}),
        col({g.C * g.KH * g.KW, h_out(g) * w_out(g)}),
        tmp({g.Co, h_out(g), 1}) {
    y.scratch();
    col.scratch();
    tmp.scratch();
    Tensor_V2P1* bias = bv.empty() ? nullptr : b.get();
    if (as_inputs)
      conv = std::make_unique<Wired>(conv_record(g, flags), conv_load_v2p1,
                                     std::vector<Tensor_V2P1*>{x.get(), w.get(), bias, col.get(), tmp.get()},
                                     std::vector<Tensor_V2P1*>{y.get()});
    else
      conv = std::make_unique<Wired>(conv_record(g, flags), conv_load_v2p1,
                                     std::vector<Tensor_V2P1*>{x.get(), w.get(), bias},
                                     std::vector<Tensor_V2P1*>{y.get(), col.get(), tmp.get()});
  }
};

const Geometry kUnpadded[] = {
    {"3x3", 1, 1, 4, 4, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0},
    {"channels 3 to 4, 3x2", 1, 3, 6, 7, 4, 3, 2, 1, 1, 1, 1, 0, 0, 0, 0},
    {"strides 2 and 3", 1, 2, 9, 11, 3, 3, 4, 2, 3, 1, 1, 0, 0, 0, 0},
    {"dilations 2 and 3", 1, 2, 8, 9, 2, 3, 3, 1, 2, 2, 3, 0, 0, 0, 0},
    {"1x1", 1, 5, 3, 4, 6, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {"10x4 on 49x10", 1, 1, 10, 49, 8, 4, 10, 1, 1, 1, 1, 0, 0, 0, 0},
};

TEST(ConvLayer, Im2colPathEqualsTheDirectPathInEveryLayout) {
  for (const Geometry& g : kUnpadded) {
    const auto xv = random_values(static_cast<size_t>(g.C) * g.H * g.W, 4);
    const auto wv = random_values(static_cast<size_t>(g.Co) * g.C * g.KH * g.KW, 5);
    const auto bv = random_values(g.Co, 6);
    const auto want = conv_reference(g, xv, wv, bv);
    const size_t kc = static_cast<size_t>(g.C) * g.KH * g.KW, ho = h_out(g), wo = w_out(g);
    for (u32 flags = 0; flags < 16; flags += 2) {  // transa, transb, transc
      const bool ta = flags & LAYER_FLAG_TRANSA, tc = flags & LAYER_FLAG_TRANSC;
      Im2colLayer l(g, flags, xv, ta ? transposed(wv, g.Co, kc) : wv, bv, flags == 6);
      ASSERT_NE(l.conv->get(), nullptr) << g.name;
      EXPECT_EQ(l.conv->get()->forward, conv_with_im2col_forward_v2p1) << g.name;
      ASSERT_EQ(l.conv->init(), 0) << g.name;
      EXPECT_EQ(l.col->dims[0], static_cast<i32>(kc));
      EXPECT_EQ(l.col->dims[1], static_cast<i32>(ho * wo));
      ASSERT_EQ(l.conv->forward(), 0) << g.name << " flags " << flags;
      // With transc Y holds {H_out, W_out, C_out} while its dims stay {1, C_out, H_out, W_out}.
      EXPECT_EQ(l.y->dims[1], g.Co);
      expect_same_bits(l.y.values(), tc ? transposed(want, g.Co, ho * wo) : want, g.name);
    }
  }
}

// Streams T input columns through the ring: frame 0 sees columns 0..W-1; each later frame the
// upstream writes stride_w new columns over the oldest. After every frame the output ring holds
// the outputs n..n+W_out-1 of the whole stream, output o at column o mod W_out. With col_inputs
// the column buffer is a scratch input only this layer uses: after the first frame the newest
// column is read from the ring in place and the buffer (poisoned) is left alone; as a declared
// output it is still written every frame.
void stream_conv(const Geometry& g, u32 flags, int frames, bool col_inputs) {
  const i32 T = g.W + static_cast<i32>(g.sw) * frames;
  Geometry whole = g;
  whole.W = T;
  const auto sv = random_values(static_cast<size_t>(g.C) * g.H * T, 7);
  const auto wv = random_values(static_cast<size_t>(g.Co) * g.C * g.KH * g.KW, 8);
  const auto bv = random_values(g.Co, 9);
  const auto want = conv_reference(whole, sv, wv, bv);  // {1, Co, Ho, T_out}
  const i32 Ho = h_out(g), Wo = w_out(g), To = w_out(whole);
  auto put_column = [&](Tensor& x, i32 global) {
    for (i32 c = 0; c < g.C; ++c)
      for (i32 h = 0; h < g.H; ++h) x.f()[(c * g.H + h) * g.W + global % g.W] = sv[(c * g.H + h) * T + global];
  };
  const bool tc = flags & LAYER_FLAG_TRANSC;
  Im2colLayer l(g, flags | LAYER_FLAG_INCREMENTAL, std::vector<float>(static_cast<size_t>(g.C) * g.H * g.W), wv, bv,
                col_inputs);
  for (i32 q = 0; q < g.W; ++q) put_column(l.x, q);
  ASSERT_EQ(l.conv->init(), 0);
  for (int n = 0; n <= frames; ++n) {
    if (n > 0)
      for (i32 q = 0; q < static_cast<i32>(g.sw); ++q) put_column(l.x, (n - 1) * g.sw + g.W + q);
    ASSERT_EQ(l.conv->forward(), 0) << g.name << " frame " << n;
    ASSERT_EQ(l.conv->get()->calls, n + 1);
    if (n > 0) {
      const std::vector<float> c = l.col.values();
      const size_t poisoned = static_cast<size_t>(std::count_if(c.begin(), c.end(), [](float v) { return std::isnan(v); }));
      if (col_inputs)
        ASSERT_EQ(poisoned, c.size()) << g.name << " frame " << n << ": the column buffer was written";
      else
        ASSERT_LT(poisoned, c.size()) << g.name << " frame " << n << ": the declared column output was not written";
    }
    l.col.fill(NAN);
    for (i32 o = n; o < n + Wo; ++o) {
      ASSERT_LT(o, To);
      const i32 j = o % Wo;
      for (i32 co = 0; co < g.Co; ++co)
        for (i32 oh = 0; oh < Ho; ++oh) {
          const float got = tc ? l.y.f()[(oh * Wo + j) * g.Co + co] : l.y.f()[(co * Ho + oh) * Wo + j];
          const float ref = want[(static_cast<size_t>(co) * Ho + oh) * To + o];
          ASSERT_EQ(std::memcmp(&got, &ref, 4), 0)
              << g.name << " flags " << flags << " frame " << n << " output " << o << " channel " << co;
        }
    }
  }
}

TEST(ConvLayer, StreamingEqualsTheWholeWindowOverMoreFramesThanTheRing) {
  const Geometry cases[] = {
      {"ring of 10, 3 wide", 1, 2, 3, 10, 3, 2, 3, 1, 1, 1, 1, 0, 0, 0, 0},
      {"dilated kernel crossing the ring end", 1, 2, 4, 7, 2, 2, 3, 1, 1, 1, 2, 0, 0, 0, 0},
      {"stride 2 in time", 1, 3, 5, 9, 4, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0},
      {"kernel as wide as the ring", 1, 1, 3, 5, 2, 1, 3, 1, 1, 1, 2, 0, 0, 0, 0},
      {"10x4 on 49x10", 1, 1, 10, 49, 8, 4, 10, 1, 1, 1, 1, 0, 0, 0, 0},
  };
  for (const Geometry& g : cases)
    for (u32 flags : {0u, LAYER_FLAG_TRANSB, LAYER_FLAG_TRANSC, LAYER_FLAG_TRANSB | LAYER_FLAG_TRANSC})
      for (const bool col_inputs : {false, true}) {
        SCOPED_TRACE(testing::Message() << g.name << (col_inputs ? ", column buffer as input" : ""));
        stream_conv(g, flags, 3 * g.W + 2, col_inputs);
      }
}

// Reference column gather: value (k, p) of position p = (oh, ow) is X[c][(oh*sh + kh*dh) mod H]
// [(ring + ow*sw + kw*dw) mod W], k = (c*KH + kh)*KW + kw; stored at (p*Kc + k) with trans, else
// (k*P + p), P the positions built.
std::vector<u8> gather_reference(const std::vector<u8>& x, i32 e, const Geometry& g, i64 ring, i32 rows, i32 ow0,
                                 i32 ow1, bool trans) {
  const i64 kc = i64{g.C} * g.KH * g.KW, positions = i64{rows} * (ow1 - ow0);
  std::vector<u8> col(static_cast<size_t>(kc * positions * e));
  i64 p = 0;
  for (i32 oh = 0; oh < rows; ++oh)
    for (i32 ow = ow0; ow < ow1; ++ow, ++p)
      for (i32 c = 0; c < g.C; ++c)
        for (i32 kh = 0; kh < g.KH; ++kh)
          for (i32 kw = 0; kw < g.KW; ++kw) {
            const i64 r = (i64{oh} * g.sh + i64{kh} * g.dh) % g.H;
            const i64 q = (ring + i64{ow} * g.sw + i64{kw} * g.dw) % g.W;
            const i64 k = (i64{c} * g.KH + kh) * g.KW + kw;
            const i64 at = trans ? p * kc + k : k * positions + p;
            std::memcpy(&col[at * e], &x[((c * g.H + r) * g.W + q) * e], e);
          }
  return col;
}

// A tensor of `count` elements of `e` bytes in the layout {C, H, W} (element size 3 by patching a
// byte tensor).
Tensor byte_tensor(std::vector<i32> dims, i32 e, const std::vector<u8>& bytes) {
  std::vector<i32> raw = dims;
  raw.back() *= e;
  Tensor t(raw, bytes.data(), DATATYPE_UINT8);
  t->elem_size = e;
  t->dims[t->ndim - 1] = dims.back();
  t->num_elems /= e;
  t->strides[t->ndim - 1] = e;
  return t;
}

TEST(Im2col, ColumnsMatchAPlainGatherForEveryElementSizeAndRingStart) {
  const Geometry cases[] = {
      {"3x3 dense", 1, 2, 5, 6, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0},
      {"dilation 2, 3 wide: the third tap wraps", 1, 1, 3, 8, 1, 2, 3, 1, 1, 1, 2, 0, 0, 0, 0},
      {"strided, dilated", 1, 3, 7, 9, 1, 2, 3, 2, 2, 2, 3, 0, 0, 0, 0},
      {"rows past the input wrap", 1, 2, 4, 5, 1, 3, 2, 2, 1, 1, 1, 0, 0, 0, 0},
      {"one tap wide", 1, 3, 5, 4, 1, 2, 1, 1, 1, 2, 1, 0, 0, 0, 0},
      {"four taps, dilated", 1, 2, 4, 11, 1, 2, 4, 1, 2, 1, 2, 0, 0, 0, 0},
      {"five taps", 1, 2, 3, 7, 1, 2, 5, 1, 1, 1, 1, 0, 0, 0, 0},
  };
  for (const Geometry& g : cases)
    for (i32 e : {1, 2, 3, 4})
      for (bool trans : {false, true})
        for (u32 calls : {0u, 1u, 2u, 5u, 9u}) {
          std::vector<u8> xb(static_cast<size_t>(g.C) * g.H * g.W * e);
          for (size_t i = 0; i < xb.size(); ++i) xb[i] = static_cast<u8>(i * 7 + 3);
          Tensor x = byte_tensor({g.C, g.H, g.W}, e, xb);
          // Rows reaching past H exercise the wrapping copier: one more row than fits.
          const i32 rows = std::string(g.name).find("rows past") == 0 ? h_out(g) + 1 : h_out(g);
          const i32 ow0 = calls ? w_out(g) - 1 : 0, ow1 = w_out(g);
          const i32 kc = g.C * g.KH * g.KW, positions = rows * (ow1 - ow0);
          Tensor col = byte_tensor({kc, positions}, e, std::vector<u8>(static_cast<size_t>(kc) * positions * e));
          Wired conv(conv_record(g, calls ? LAYER_FLAG_INCREMENTAL : 0u), conv_load_v2p1, {}, {});
          ASSERT_NE(conv.get(), nullptr);
          conv->calls = static_cast<i32>(calls);
          ASSERT_EQ(im2col_v2p1(x.get(), col.get(), conv.get(), trans, trans ? kc : positions, rows, ow0, ow1), 0);
          const i64 ring = calls * g.sw % g.W;
          const auto want = gather_reference(xb, e, g, ring, rows, ow0, ow1, trans);
          const u8* got = static_cast<const u8*>(col->data);
          ASSERT_EQ(std::vector<u8>(got, got + want.size()), want)
              << g.name << " e " << e << " trans " << trans << " calls " << calls;
        }
  EXPECT_EQ(im2col_v2p1(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0), 1);
}

TEST(Im2col, RefusesColumnsThatLeaveTheColumnTensor) {
  const Geometry g = kUnpadded[0];
  Tensor x({1, 1, 4, 4}, random_values(16, 1)), col({9, 3});  // 4 positions need 9 x 4
  Wired conv(conv_record(g, 0), conv_load_v2p1, {}, {});
  EXPECT_EQ(im2col_v2p1(x.get(), col.get(), conv.get(), 0, 3, 2, 0, 2), 1);
  EXPECT_EQ(im2col_v2p1(x.get(), col.get(), conv.get(), 1, 9, 2, 0, 2), 1);
  EXPECT_EQ(im2col_v2p1(x.get(), col.get(), conv.get(), 0, 3, 1, 0, 3), 0);  // 3 positions fit
  EXPECT_EQ(im2col_v2p1(x.get(), col.get(), conv.get(), 0, 3, 1, -1, 2), 1);
  Tensor x_row({1, 1, 4}, random_values(4, 2));  // one row: the kernel's three rows wrap onto it
  EXPECT_EQ(im2col_v2p1(x_row.get(), col.get(), conv.get(), 0, 3, 1, 0, 1), 0);
  Tensor x_bytes({1, 1, 4, 4}, nullptr, DATATYPE_INT8);  // byte values at the float tensor's steps
  EXPECT_EQ(im2col_v2p1(x_bytes.get(), col.get(), conv.get(), 0, 3, 1, 0, 3), 0);
}

TEST(ConvLayer, ColumnReadyMultipliesTheColumnTensorAsItIs) {
  const Geometry g = kUnpadded[0];  // Kc 9, 2 x 2 positions
  const auto colv = random_values(36, 10), wv = random_values(9, 11);
  Im2colLayer l(g, 0, std::vector<float>(16, 0.0f), wv, {});
  std::memcpy(l.col.f(), colv.data(), colv.size() * 4);
  Wired ready(conv_record(g, 0, 1), conv_load_v2p1, {nullptr, l.w.get()}, {l.y.get(), l.col.get(), l.tmp.get()});
  ASSERT_EQ(ready.forward(), 0);  // X is missing and not read
  std::vector<float> want(4);
  for (int p = 0; p < 4; ++p) {
    float s = 0.0f;
    for (int k = 0; k < 9; ++k) s += wv[k] * colv[k * 4 + p];
    want[p] = s;
  }
  expect_same_bits(l.y.values(), want, "column ready");
}

TEST(ConvLayer, PathSelectionAndItsTrap) {
  const Geometry g = kUnpadded[0];
  const auto xv = random_values(16, 12), wv = random_values(9, 13);
  Tensor x({1, 1, 4, 4}, xv), w({1, 1, 3, 3}, wv), y({1, 1, 2, 2}), col({9, 4}), tmp({1, 2, 1});
  kvtest::NnLogCapture log;
  {  // two outputs: im2col, but the newest-column buffer is missing
    Wired conv(conv_record(g, 0), conv_load_v2p1, {x.get(), w.get()}, {y.get(), col.get()});
    EXPECT_EQ(conv->forward, conv_with_im2col_forward_v2p1);
    EXPECT_EQ(conv.forward(), 1);
  }
  {  // one output and four inputs: im2col again, with tmp missing at input 4, every frame
    Wired conv(conv_record(g, LAYER_FLAG_INCREMENTAL), conv_load_v2p1, {x.get(), w.get(), nullptr, col.get()},
               {y.get()});
    EXPECT_EQ(conv->forward, conv_with_im2col_forward_v2p1);
    EXPECT_EQ(conv.init(), 0);
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(conv.forward(), 1);
    EXPECT_EQ(conv->calls, 0);
  }
  {  // one output and three inputs: direct
    Wired conv(conv_record(g, 0), conv_load_v2p1, {x.get(), w.get(), nullptr}, {y.get()});
    EXPECT_EQ(conv->forward, conv_forward_V2p1);
  }
  {  // the im2col path has no padding: logged at load
    Geometry padded = g;
    padded.left = 1;
    log.clear();
    Wired conv(conv_record(padded, 0), conv_load_v2p1, {x.get(), w.get()}, {y.get(), col.get(), tmp.get()});
    EXPECT_TRUE(log.hasAssert("!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top"));
  }
}

TEST(ConvLayer, IncrementalDirectPathComputesOnceThenOnlyCounts) {
  const Geometry g = kUnpadded[0];
  const auto xv = random_values(16, 14), wv = random_values(9, 15);
  Tensor x({1, 1, 4, 4}, xv), w({1, 1, 3, 3}, wv), y({1, 1, 2, 2});
  Wired conv(conv_record(g, LAYER_FLAG_INCREMENTAL), conv_load_v2p1, {x.get(), w.get()}, {y.get()});
  ASSERT_EQ(conv.forward(), 0);
  const auto first = y.values();
  x.fill(5.0f);
  kvtest::NnLogCapture log;
  EXPECT_EQ(conv.forward(), 0);
  EXPECT_TRUE(log.hasAssert("0 && \"Not implemented\""));
  EXPECT_EQ(conv->calls, 2);
  expect_same_bits(y.values(), first, "kept");
}

TEST(ConvLayer, RefusesShapesThatLeaveATensor) {
  const Geometry g = kUnpadded[1];  // C 3, Co 4, 3x2 on 6x7
  const auto v = random_values(1024, 16);
  Tensor x({1, 3, 6, 7}, v.data()), w({4, 3, 3, 2}, v.data()), b({4}, v.data()), y({1, 4, 4, 6});
  Tensor w_channels({4, 4, 3, 2}, v.data()), w_few({3, 3, 3, 2}, v.data()), b_short({3}, v.data());
  Tensor y_bytes({1, 4, 4, 6}, nullptr, DATATYPE_INT8), x_batch({2, 3, 6, 7}, v.data());
  kvtest::NnLogCapture log;
  struct Case {
    const char* name;
    std::vector<Tensor_V2P1*> inputs;
    Tensor_V2P1* y;
    const char* logged;
  };
  const Case cases[] = {
      {"W with more channels than X", {x.get(), w_channels.get()}, y.get(), "DIM_C(x) == DIM_C(w)"},
      {"fewer filters than Y's channels", {x.get(), w_few.get()}, y.get(), nullptr},
      {"a bias of fewer floats than channels", {x.get(), w.get(), b_short.get()}, y.get(), "y->dims[1] == b->num_elems"},
      {"Y of bytes", {x.get(), w.get()}, y_bytes.get(), nullptr},
      {"Y with more batch entries than X", {x.get(), w.get()}, nullptr, nullptr},
      {"no weights", {x.get()}, y.get(), nullptr},
  };
  Tensor y_batch({2, 4, 4, 6});
  for (const Case& c : cases) {
    log.clear();
    Wired conv(conv_record(g, 0), conv_load_v2p1, c.inputs, {c.y ? c.y : y_batch.get()});
    ASSERT_NE(conv.get(), nullptr) << c.name;
    EXPECT_EQ(conv.forward(), 1) << c.name;
    EXPECT_EQ(conv->calls, 0) << c.name;
    if (c.logged) {
      EXPECT_TRUE(log.hasAssert(c.logged)) << c.name;
    }
  }
  // A batch of two runs through the direct path.
  Wired two(conv_record(g, 0), conv_load_v2p1, {x_batch.get(), w.get(), b.get()}, {y_batch.get()});
  EXPECT_EQ(two.forward(), 0);
  // Init needs W and X, and an output size that exists.
  Wired no_w(conv_record(g, 0), conv_load_v2p1, {x.get()}, {y.get()});
  EXPECT_EQ(no_w.init(), 1);
  Geometry wide = g;
  wide.KW = 9;  // wider than the 7 input columns
  Wired too_wide(conv_record(wide, 0), conv_load_v2p1, {x.get(), w.get()}, {y.scratch().get()});
  EXPECT_EQ(too_wide.init(), 1);
}

TEST(ConvLayer, Im2colPathRefusals) {
  const Geometry g = kUnpadded[0];
  const auto xv = random_values(16, 17), wv = random_values(9, 18);
  kvtest::NnLogCapture log;
  {  // a column tensor too small for the positions
    Tensor x({1, 1, 4, 4}, xv), w({1, 1, 3, 3}, wv), y({1, 1, 2, 2}), col({9, 3}), tmp({1, 2, 1});
    Wired conv(conv_record(g, 0), conv_load_v2p1, {x.get(), w.get()}, {y.get(), col.get(), tmp.get()});
    EXPECT_EQ(conv.forward(), 1);
  }
  {  // an output of bytes, a newest-column buffer of bytes
    Tensor x({1, 1, 4, 4}, xv), w({1, 1, 3, 3}, wv), y({1, 1, 2, 2}, nullptr, DATATYPE_INT8), col({9, 4});
    Tensor tmp({1, 2, 1}, nullptr, DATATYPE_INT8), y_ok({1, 1, 2, 2});
    Wired conv(conv_record(g, 0), conv_load_v2p1, {x.get(), w.get()}, {y.get(), col.get(), tmp.get()});
    EXPECT_EQ(conv.forward(), 1);
    EXPECT_TRUE(log.hasAssert("C->elem_size == 4"));
    Wired inc(conv_record(g, LAYER_FLAG_INCREMENTAL), conv_load_v2p1, {x.get(), w.get()},
              {y_ok.get(), col.get(), tmp.get()});
    EXPECT_EQ(inc.forward(), 0);
    EXPECT_EQ(inc.forward(), 1);  // the newest column would go through tmp
  }
  {  // an output ring of width 0 is refused before any modulo
    Tensor x({1, 1, 4, 4}, xv), w({1, 1, 3, 3}, wv), y({1, 1, 2, 0}), col({9, 4}), tmp({1, 2, 1});
    Wired inc(conv_record(g, LAYER_FLAG_INCREMENTAL), conv_load_v2p1, {x.get(), w.get()},
              {y.get(), col.get(), tmp.get()});
    inc->calls = 1;
    EXPECT_EQ(inc.forward(), 1);
  }
}

TEST(ConvLayer, AddBiasPerChannelAndBounded) {
  Tensor y({2, 3, 2}), b({3}, std::vector<float>{1, 2, 3}), b_short({2}, std::vector<float>{1, 2});
  y.fill(0.5f);
  add_bias(y.get(), b.get());
  expect_same_bits(y.values(), {1.5, 1.5, 2.5, 2.5, 3.5, 3.5, 1.5, 1.5, 2.5, 2.5, 3.5, 3.5}, "bias");
  kvtest::NnLogCapture log;
  add_bias(y.get(), b_short.get());  // would read a third value: left unchanged
  EXPECT_TRUE(log.hasAssert("y->dims[1] == b->num_elems"));
  EXPECT_EQ(y.values()[0], 1.5f);
}

TEST(ConvOutputSize, FormulaTruncatesTowardZero) {
  struct Case {
    i32 in, kernel, stride, pad, dilation, want;
  };
  const Case cases[] = {
      {5, 3, 1, 0, 1, 3}, {5, 3, 2, 0, 1, 2},  {4, 3, 1, 2, 1, 4},  {5, 2, 1, 0, 2, 3},
      {2, 3, 2, 0, 1, 1}, {1, 3, 1, 0, 1, -1}, {7, 3, 0, 0, 1, 1}, {7, 3, -2, 0, 1, 1},
      {49, 10, 2, 9, 1, 25},
  };
  for (const Case& c : cases)
    EXPECT_EQ(conv_output_size_v2p1(c.in, c.kernel, c.stride, c.pad, c.dilation), c.want)
        << c.in << " " << c.kernel << " " << c.stride;
}

TEST(LayerRecords, BuildersAnswerSizeQueriesAndPlaceTheirFields) {
  struct Case {
    const char* name;
    u64 size;
    u32 type;
    void* (*build)(void*, u64*);
  };
  static const u32 k2[2] = {3, 4}, s2[2] = {5, 6}, d2[2] = {7, 8}, p4[4] = {9, 10, 11, 12}, p2[2] = {13, 14};
  static const u32 k3[3] = {1, 2, 3}, s3[3] = {4, 5, 6}, d3[3] = {7, 8, 9};
  const Case cases[] = {
      {"gemm", 112, 153, [](void* b, u64* s) { return gemm_new_v2p1(b, s, 8, 1, 0, 2.0f, 1.0f); }},
      {"ip", 112, 101, [](void* b, u64* s) { return ip_new_v2p1(b, s, 2); }},
      {"conv", 168, 100, [](void* b, u64* s) { return conv_new_v2p1(b, s, 1, k2, s2, d2, p4, 1); }},
      {"conv1d", 152, 135, [](void* b, u64* s) { return conv1d_new_v2p1(b, s, 4, 3, 2, 1, p2, 1); }},
      {"maxpool", 136, 105, [](void* b, u64* s) { return maxpool_new_v2p1(b, s, 1, 2, k3, s3, d3); }},
  };
  for (const Case& c : cases) {
    u64 size = 8;
    std::vector<u8> buf(256, 0xAB);
    EXPECT_EQ(c.build(buf.data(), &size), nullptr) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(c.build(buf.data(), &size), buf.data()) << c.name;
    const auto* l = reinterpret_cast<const Layer_V2P1*>(buf.data());
    EXPECT_EQ(l->type, c.type);
    EXPECT_EQ(l->size, static_cast<i32>(c.size));
    EXPECT_EQ(l->reserved, 0u);
    EXPECT_EQ(buf[c.size], 0xAB) << c.name;  // nothing past the record
    for (size_t i = 16; i < 96; ++i) EXPECT_EQ(buf[i], 0) << c.name << " header byte " << i;
  }
  std::vector<u8> buf(168);
  u64 size = buf.size();
  conv_new_v2p1(buf.data(), &size, 1, k2, s2, d2, p4, 1);
  u32 words[18];
  std::memcpy(words, buf.data() + 96, sizeof words);
  const u32 want[18] = {3, 4, 5, 6, 7, 8, 10, 9, 12, 11, 1, 0, 0, 0, 0, 0, 0, 0};  // pads at left, top, right, bottom
  for (int i = 0; i < 18; ++i) EXPECT_EQ(words[i], want[i]) << "conv word " << i;
  kvtest::NnLogCapture log;
  EXPECT_EQ(conv_new_v2p1(buf.data(), nullptr, 0, k2, s2, d2, p4, 0), nullptr);
  EXPECT_TRUE(log.hasAssert("size"));
}

// Conv (im2col, streaming) then MaxPool from the built-in loader table inside an image, frame
// by frame through the executor.
TEST(ConvLayer, RunsThroughANetworkImage) {
  const Geometry g = {"", 1, 1, 3, 6, 2, 2, 3, 1, 1, 1, 1, 0, 0, 0, 0};  // Y {1, 2, 2, 4}
  const auto xv = random_values(18, 19), wv = random_values(12, 20);
  kvtest::NnImageWriter wr;
  const i32 x = wr.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, 1, 3, 6}, DATATYPE_FLOAT32, xv.data()));
  const i32 w = wr.addTensor("w", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 1, 2, 3}, DATATYPE_FLOAT32, wv.data()));
  const i32 y = wr.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  const i32 col = wr.addTensor("col", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  const i32 tmp = wr.addTensor("tmp", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  const i32 z = wr.addTensor("z", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  wr.setInputs({x});
  wr.setOutputs({z});
  wr.addLayer("conv", conv_record(g, LAYER_FLAG_INCREMENTAL), {x, w, -1}, {y, col, tmp});
  const u32 k[3] = {1, 2, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1};
  wr.addLayer("pool", convtest::record([&](void* b, u64* sz) { return maxpool_new_v2p1(b, sz, 1, 2, k, s, d); }), {y},
              {z});
  wr.setScratch(1024);
  convtest::PlacedNet net(wr.write());
  ASSERT_TRUE(net.planned());
  Tensor_V2P1* out = net.pass();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->ndim, 4);
  EXPECT_EQ(out->dims[1], 2);
  EXPECT_EQ(out->dims[2], 1);
  EXPECT_EQ(out->dims[3], 4);
  const auto want = conv_reference(g, xv, wv, {});  // {2, 2, 4}
  for (int c = 0; c < 2; ++c)
    for (int q = 0; q < 4; ++q) {
      const float a = want[(c * 2 + 0) * 4 + q], b = want[(c * 2 + 1) * 4 + q];
      EXPECT_EQ(static_cast<float*>(out->data)[c * 4 + q], b > a ? b : a);
    }
  // A second frame: the streaming layers each compute their newest column.
  ASSERT_NE(net.pass(), nullptr);
  EXPECT_EQ(net.get()->layers->entries[0].layer->calls, 2);
  EXPECT_EQ(net.get()->layers->entries[1].layer->calls, 2);
}

}  // namespace
