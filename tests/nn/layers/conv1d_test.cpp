// Conv1d layer: the direct and the column paths against a plain 1-D convolution over a table of
// kernels, strides, dilations and pads, bit for bit equal to each other in every layout; the
// column builder for every input element size; path selection and refused shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "conv_fixture.h"
#include "nn/layers/conv1d.h"
#include "support/nn_log_capture.h"

namespace {

using convtest::expect_same_bits;
using convtest::random_values;
using convtest::Tensor;
using convtest::transposed;
using convtest::Wired;

struct Geometry {
  const char* name;
  i32 N, C, L, Co, K;
  u32 stride, dilation, pad_begin, pad_end;
};

i32 l_out(const Geometry& g) {
  return (g.L + static_cast<i32>(g.pad_begin + g.pad_end) - static_cast<i32>(g.dilation) * (g.K - 1) - 1) /
             static_cast<i32>(g.stride) +
         1;
}

std::vector<u8> conv1d_record(const Geometry& g, u32 flags, u32 col_ready = 0) {
  const u32 pads[2] = {g.pad_begin, g.pad_end};
  return convtest::record([&](void* b, u64* s) {
    return conv1d_new_v2p1(b, s, flags, static_cast<u32>(g.K), g.stride, g.dilation, pads, col_ready);
  });
}

// Plain 1-D convolution with zero padding: each output the sum over (c, t) of the taps inside
// the input, from 0.0 in that order, then its channel's bias.
std::vector<float> conv1d_reference(const Geometry& g, const std::vector<float>& x, const std::vector<float>& w,
                                    const std::vector<float>& b) {
  const i32 Lo = l_out(g);
  std::vector<float> y(static_cast<size_t>(g.N) * g.Co * Lo);
  for (i32 n = 0; n < g.N; ++n)
    for (i32 co = 0; co < g.Co; ++co)
      for (i32 o = 0; o < Lo; ++o) {
        float s = 0.0f;
        for (i32 c = 0; c < g.C; ++c)
          for (i32 t = 0; t < g.K; ++t) {
            const i64 q = i64{o} * g.stride - g.pad_begin + i64{t} * g.dilation;
            if (q >= 0 && q < g.L) s += x[(n * g.C + c) * g.L + q] * w[(co * g.C + c) * g.K + t];
          }
        y[(n * g.Co + co) * Lo + o] = b.empty() ? s : s + b[co];
      }
  return y;
}

const Geometry kCases[] = {
    // name, N C L, Co K, stride dilation pad_begin pad_end
    {"3 ones on 1..5", 1, 1, 5, 1, 3, 1, 1, 0, 0},
    {"padded by one", 1, 1, 5, 1, 3, 1, 1, 1, 1},
    {"dilation 2", 1, 1, 5, 1, 2, 1, 2, 0, 0},
    {"stride 2", 1, 1, 5, 1, 3, 2, 1, 0, 0},
    {"channels, uneven pads", 1, 3, 11, 4, 4, 1, 1, 3, 1},
    {"stride 3, dilation 2, padded", 1, 2, 17, 3, 3, 3, 2, 2, 4},
    {"kernel longer than the input", 1, 2, 3, 2, 5, 1, 1, 2, 2},
    {"1 tap", 1, 4, 6, 5, 1, 1, 1, 0, 0},
    {"padding wider than the kernel", 1, 2, 4, 2, 3, 1, 1, 6, 5},
};

TEST(Conv1dLayer, EdgeCasesOfOnesOnOneToFive) {
  const std::vector<float> x = {1, 2, 3, 4, 5}, ones = {1, 1, 1};
  for (bool padded : {false, true}) {
    const Geometry& g = kCases[padded ? 1 : 0];
    Tensor xt({1, 1, 5}, x), w({1, 1, 3}, ones), y({1, 1, l_out(g)});
    Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {xt.get(), w.get()}, {y.get()});
    ASSERT_EQ(conv.forward(), 0);
    expect_same_bits(y.values(), padded ? std::vector<float>{3, 6, 9, 12, 9} : std::vector<float>{6, 9, 12}, g.name);
  }
  EXPECT_EQ(l_out(kCases[2]), 3);
  EXPECT_EQ(l_out(kCases[3]), 2);
}

// The column path: three outputs, or one output with col and tmp as inputs 3 and 4.
struct ColumnLayer {
  Tensor x, w, b, y, col, tmp;
  std::unique_ptr<Wired> conv;
  ColumnLayer(const Geometry& g, u32 flags, const std::vector<float>& xv, const std::vector<float>& wv,
              const std::vector<float>& bv, bool as_inputs)
      : x({g.N, g.C, g.L}, xv),
        w({g.Co, g.C, g.K}, wv),
        b({g.Co}, bv),
        y({g.N, g.Co, l_out(g)}),
        col({g.C * g.K, g.N * l_out(g)}),
        tmp({g.Co, l_out(g), 1}) {
    for (Tensor* t : {&y, &col, &tmp}) t->scratch();
    if (as_inputs)
      conv = std::make_unique<Wired>(conv1d_record(g, flags), conv1d_load_v2p1,
                                     std::vector<Tensor_V2P1*>{x.get(), w.get(), b.get(), col.get(), tmp.get()},
                                     std::vector<Tensor_V2P1*>{y.get()});
    else
      conv = std::make_unique<Wired>(conv1d_record(g, flags), conv1d_load_v2p1,
                                     std::vector<Tensor_V2P1*>{x.get(), w.get(), b.get()},
                                     std::vector<Tensor_V2P1*>{y.get(), col.get(), tmp.get()});
  }
};

TEST(Conv1dLayer, DirectAndColumnPathsMatchThePlainLoopBitForBit) {
  for (const Geometry& g : kCases) {
    const auto xv = random_values(static_cast<size_t>(g.N) * g.C * g.L, 1);
    const auto wv = random_values(static_cast<size_t>(g.Co) * g.C * g.K, 2);
    const auto bv = random_values(g.Co, 3);
    const auto want = conv1d_reference(g, xv, wv, bv);
    {
      Tensor x({g.N, g.C, g.L}, xv), w({g.Co, g.C, g.K}, wv), b({g.Co}, bv), y({g.N, g.Co, l_out(g)});
      Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {x.get(), w.get(), b.get()}, {y.get()});
      EXPECT_EQ(conv->forward, conv1d_forward_v2p1);
      ASSERT_EQ(conv.forward(), 0) << g.name;
      EXPECT_EQ(conv->calls, 1);
      expect_same_bits(y.values(), want, g.name);
    }
    const size_t kc = static_cast<size_t>(g.C) * g.K, lo = l_out(g);
    for (u32 flags = 0; flags < 16; flags += 2) {
      const bool ta = flags & LAYER_FLAG_TRANSA, tc = flags & LAYER_FLAG_TRANSC;
      ColumnLayer l(g, flags, xv, ta ? transposed(wv, g.Co, kc) : wv, bv, flags == 4);
      EXPECT_EQ(l.conv->get()->forward, conv1d_with_im2col_forward_v2p1);
      ASSERT_EQ(l.conv->init(), 0);
      EXPECT_EQ(l.tmp->strides[0], static_cast<i32>(lo * 4));
      ASSERT_EQ(l.conv->forward(), 0) << g.name << " flags " << flags;
      // With transc Y holds {L_out, C_out}.
      expect_same_bits(l.y.values(), tc ? transposed(want, g.Co, lo) : want, g.name);
    }
  }
}

TEST(Conv1dLayer, InitShapesTheScratchTensors) {
  const Geometry g = kCases[5];
  ColumnLayer l(g, 0, random_values(34, 4), random_values(18, 5), random_values(3, 6), false);
  l.y->dims[2] = 1;  // init gives the shapes back
  ASSERT_EQ(l.conv->init(), 0);
  EXPECT_EQ(l.y->dims[2], l_out(g));
  EXPECT_EQ(l.col->dims[0], g.C * g.K);
  EXPECT_EQ(l.col->dims[1], l_out(g));
  EXPECT_EQ(l.tmp->ndim, 3);
  EXPECT_EQ(l.tmp->dims[1], l_out(g));
  EXPECT_EQ(l.tmp->strides[1], 4);
}

// Columns of byte and short inputs keep the input's element width at the column's steps; zeros
// fill the padding. Other widths are logged and leave the columns unwritten.
TEST(Conv1dLayer, ColumnsOfNarrowInputsAndUnsupportedWidths) {
  const Geometry g = kCases[1];  // K 3 on L 5, padded by one: 5 positions
  for (i32 type : {DATATYPE_INT8, DATATYPE_INT16}) {
    const i32 e = type == DATATYPE_INT8 ? 1 : 2;
    std::vector<u8> xb(5 * e);
    for (size_t i = 0; i < xb.size(); ++i) xb[i] = static_cast<u8>(i + 1);
    Tensor x({1, 1, 5}, xb.data(), type), w({1, 1, 3}, random_values(3, 7)), y({1, 1, 5});
    Tensor col({3, 5}, nullptr, type), tmp({1, 5, 1});
    std::memset(col->data, 0x55, 15 * e);
    Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {x.get(), w.get()}, {y.get(), col.get(), tmp.get()});
    EXPECT_EQ(conv.forward(), 1);  // the product needs float columns
    for (i32 k = 0; k < 3; ++k)
      for (i32 o = 0; o < 5; ++o) {
        const i32 q = o - 1 + k;
        std::vector<u8> want(e, 0);
        if (q >= 0 && q < 5) std::memcpy(want.data(), &xb[q * e], e);
        EXPECT_EQ(std::memcmp(static_cast<u8*>(col->data) + (k * 5 + o) * e, want.data(), e), 0)
            << "type " << type << " value " << k << " position " << o;
      }
  }
  kvtest::NnLogCapture log;
  Tensor x({1, 1, 5}, nullptr, DATATYPE_DOUBLE), w({1, 1, 3}, random_values(3, 8)), y({1, 1, 5}), col({3, 5});
  Tensor tmp({1, 5, 1});
  col.fill(2.0f);
  Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {x.get(), w.get()}, {y.get(), col.get(), tmp.get()});
  EXPECT_EQ(conv.forward(), 0);
  EXPECT_TRUE(log.hasAssert("0"));
  EXPECT_EQ(col.values()[0], 2.0f);
}

// X and W with different channel counts on the direct path: the mismatch is logged and the sum
// runs over the channels both have (X's, as far as W has them), so the result is the convolution
// of the first channels of the wider one; nothing else is read.
TEST(Conv1dLayer, DirectPathWithDifferentChannelCountsSumsTheSharedChannels) {
  const Geometry g = kCases[4];  // C 3, L 11, Co 4, K 4, pads 3 and 1
  Geometry shared = g;
  shared.C = 2;
  // The first `keep` of every `of` blocks of `size` values.
  auto first = [](const std::vector<float>& v, size_t blocks, size_t of, size_t keep, size_t size) {
    std::vector<float> r;
    for (size_t b = 0; b < blocks; ++b)
      r.insert(r.end(), v.begin() + static_cast<long>(b * of * size),
               v.begin() + static_cast<long>((b * of + keep) * size));
    return r;
  };
  const auto bv = random_values(g.Co, 43);
  for (const bool wider_x : {true, false}) {
    SCOPED_TRACE(wider_x);
    const i32 cx = wider_x ? 3 : 2, cw = wider_x ? 2 : 3;
    const auto xv = random_values(static_cast<size_t>(g.N) * cx * g.L, 41);
    const auto wv = random_values(static_cast<size_t>(g.Co) * cw * g.K, 42);
    const auto xs = wider_x ? first(xv, g.N, 3, 2, g.L) : xv;
    const auto ws = wider_x ? wv : first(wv, g.Co, 3, 2, g.K);
    Tensor x({g.N, cx, g.L}, xv), w({g.Co, cw, g.K}, wv), b({g.Co}, bv), y({g.N, g.Co, l_out(g)});
    Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {x.get(), w.get(), b.get()}, {y.get()});
    kvtest::NnLogCapture log;
    ASSERT_EQ(conv.forward(), 0);
    EXPECT_TRUE(log.hasAssert("x->dims[1] == w->dims[1]"));
    expect_same_bits(y.values(), conv1d_reference(shared, xs, ws, bv), "shared channels");
  }
}

TEST(Conv1dLayer, PathSelectionAndRefusals) {
  const Geometry g = kCases[4];  // C 3, Co 4, K 4 on 11, pads 3 and 1: L_out 12
  const auto v = random_values(512, 9);
  Tensor x({1, 3, 11}, v.data()), w({4, 3, 4}, v.data()), b({4}, v.data()), y({1, 4, 12}), col({12, 12});
  Tensor w_short({4, 3, 3}, v.data()), y_short({1, 4, 11}), b_short({3}, v.data());
  Tensor y_bytes({1, 4, 12}, nullptr, DATATYPE_INT8), col_short({12, 11});
  kvtest::NnLogCapture log;
  {  // two outputs: the direct path
    Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {x.get(), w.get()}, {y.get(), col.get()});
    EXPECT_EQ(conv->forward, conv1d_forward_v2p1);
    EXPECT_EQ(conv.forward(), 0);
  }
  {  // one output and five inputs: the column path
    Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, {x.get(), w.get(), nullptr, col.get(), nullptr}, {y.get()});
    EXPECT_EQ(conv->forward, conv1d_with_im2col_forward_v2p1);
    EXPECT_EQ(conv.forward(), 0);
  }
  struct Case {
    const char* name;
    std::vector<Tensor_V2P1*> inputs;
    std::vector<Tensor_V2P1*> outputs;
    const char* logged;
  };
  const Case cases[] = {
      {"direct: W rows shorter than the kernel", {x.get(), w_short.get()}, {y.get()}, nullptr},
      {"direct: Y shorter than the positions", {x.get(), w.get()}, {y_short.get()}, nullptr},
      {"direct: bias short", {x.get(), w.get(), b_short.get()}, {y.get()}, "y->dims[1] == b->num_elems"},
      {"direct: Y of bytes", {x.get(), w.get()}, {y_bytes.get()}, nullptr},
      {"direct: no weights", {x.get()}, {y.get()}, nullptr},
      {"columns: column tensor short", {x.get(), w.get()}, {y.get(), col_short.get(), y.get()}, nullptr},
      {"columns: Y of bytes", {x.get(), w.get()}, {y_bytes.get(), col.get(), y.get()}, "C->elem_size == 4"},
      {"columns: no column tensor", {x.get(), w.get(), nullptr, nullptr, nullptr}, {y.get()}, nullptr},
      {"columns: bias short", {x.get(), w.get(), b_short.get()}, {y.get(), col.get(), y.get()}, nullptr},
  };
  for (const Case& c : cases) {
    log.clear();
    Wired conv(conv1d_record(g, 0), conv1d_load_v2p1, c.inputs, c.outputs);
    ASSERT_NE(conv.get(), nullptr) << c.name;
    EXPECT_EQ(conv.forward(), 1) << c.name;
    EXPECT_EQ(conv->calls, 0) << c.name;
    if (c.logged) {
      EXPECT_TRUE(log.hasAssert(c.logged)) << c.name;
    }
  }
  // A stride of 0 would walk positions forever.
  Geometry still = g;
  still.stride = 0;
  Wired direct(conv1d_record(still, 0), conv1d_load_v2p1, {x.get(), w.get()}, {y.get()});
  EXPECT_EQ(direct.forward(), 1);
  Wired columns(conv1d_record(still, 0), conv1d_load_v2p1, {x.get(), w.get()}, {y.get(), col.get(), y.get()});
  EXPECT_EQ(columns.forward(), 1);
  Wired no_w(conv1d_record(g, 0), conv1d_load_v2p1, {x.get()}, {y.get()});
  EXPECT_EQ(no_w.init(), 1);
}

}  // namespace
