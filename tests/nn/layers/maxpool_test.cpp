// MaxPool layer: both forwards against a plain pooling loop over one, two and three pooled axes
// with strides, dilations and the column ring; NaN and signed-zero order; streaming frame by
// frame equal to the whole window over more frames than the ring; refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "conv_fixture.h"
#include "nn/layers/max_pool.h"
#include "support/nn_log_capture.h"

namespace {

using convtest::expect_same_bits;
using convtest::random_values;
using convtest::Tensor;
using convtest::Wired;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Pool {
  i32 S;
  u32 k[3], s[3], d[3];  // d, h, w
};

std::vector<u8> pool_record(const Pool& p, u32 flags) {
  return convtest::record([&](void* b, u64* sz) { return maxpool_new_v2p1(b, sz, flags, p.S, p.k, p.s, p.d); });
}

i32 pooled(i32 in, u32 k, u32 s, u32 d) { return (in - static_cast<i32>(d * (k - 1)) - 1) / static_cast<i32>(s) + 1; }

// Plain pooling of B blocks of {D, H, W} into {B, Do, Ho, Wo}: the window's first element, then
// every tap in depth, row, column order replacing it when strictly greater; columns modulo W.
std::vector<float> pool_reference(const std::vector<float>& x, i32 B, i32 D, i32 H, i32 W, const Pool& p, i32 Do,
                                  i32 Ho, i32 Wo) {
  std::vector<float> y;
  for (i32 b = 0; b < B; ++b)
    for (i32 od = 0; od < Do; ++od)
      for (i32 oh = 0; oh < Ho; ++oh)
        for (i32 ow = 0; ow < Wo; ++ow) {
          auto at = [&](i64 d, i64 h, i64 w) { return x[((b * D + d) * H + h) * W + w % W]; };
          const i64 d0 = i64{od} * p.s[0], h0 = i64{oh} * p.s[1], w0 = i64{ow} * p.s[2];
          float m = at(d0, h0, w0);
          for (u32 kd = 0; kd < p.k[0]; ++kd)
            for (u32 kh = 0; kh < p.k[1]; ++kh)
              for (u32 kw = 0; kw < p.k[2]; ++kw) {
                const float v = at(d0 + kd * p.d[0], h0 + kh * p.d[1], w0 + kw * p.d[2]);
                if (v > m) m = v;
              }
          y.push_back(m);
        }
  return y;
}

struct Case {
  const char* name;
  std::vector<i32> x_dims;
  Pool pool;
};

// Blocks and pooled extents of a case: S = 3 pools the last three axes of each batch entry; S = 1
// and 2 pool planes of {H, W} (one depth).
struct Layout {
  i32 B, D, H, W, Do, Ho, Wo;
  std::vector<i32> y_dims;
};
Layout layout_of(const Case& c) {
  const std::vector<i32>& x = c.x_dims;
  const size_t n = x.size();
  const Pool& p = c.pool;
  Layout l{};
  l.W = x[n - 1];
  l.H = x[n - 2];
  l.Wo = pooled(l.W, p.k[2], p.s[2], p.d[2]);
  l.Ho = pooled(l.H, p.k[1], p.s[1], p.d[1]);
  if (p.S == 3) {
    l.D = x[n - 3];
    l.Do = pooled(l.D, p.k[0], p.s[0], p.d[0]);
    l.B = x[0] * x[1];
    l.y_dims = {x[0], x[1], l.Do, l.Ho, l.Wo};
  } else {
    l.D = l.Do = 1;
    l.B = x[n - 3];
    l.y_dims = p.S == 2 ? std::vector<i32>{x[0], x[1], l.Ho, l.Wo} : std::vector<i32>{x[0], x[1], l.Wo};
  }
  return l;
}

const Case kCases[] = {
    {"2x2 stride 2", {1, 1, 4, 4}, {2, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}}},
    {"dilation 2 on 5 columns", {1, 2, 3, 5}, {2, {1, 1, 2}, {1, 1, 1}, {1, 1, 2}}},
    {"3x2, strides 2 and 1, dilated rows", {1, 3, 9, 7}, {2, {1, 3, 2}, {1, 2, 1}, {1, 2, 1}}},
    {"last axis only", {4, 3, 10}, {1, {1, 1, 3}, {1, 1, 2}, {1, 1, 2}}},
    {"three axes", {2, 3, 5, 6, 7}, {3, {2, 2, 3}, {2, 1, 2}, {2, 2, 1}}},
    {"three axes, one batch entry", {1, 1, 4, 4, 9}, {3, {3, 1, 4}, {1, 1, 1}, {1, 1, 2}}},
};

TEST(MaxPoolLayer, BothForwardsMatchThePlainLoop) {
  for (const Case& c : kCases) {
    const Layout l = layout_of(c);
    size_t count = 1;
    for (i32 d : c.x_dims) count *= d;
    const auto xv = random_values(count, 1);
    Tensor x(c.x_dims, xv), y(l.y_dims);
    y.scratch();
    Wired mp(pool_record(c.pool, 0), maxpool_load_v2p1, {x.get()}, {y.get()});
    ASSERT_NE(mp.get(), nullptr) << c.name;
    EXPECT_EQ(mp->forward, c.pool.S == 3 ? maxpool_forward_v2p1 : maxpool_2d_forward_v2p1);
    for (i32 d = 0; d < y->ndim; ++d) y->dims[d] = 0;
    ASSERT_EQ(mp.init(), 0) << c.name;
    ASSERT_EQ(y->ndim, static_cast<i32>(l.y_dims.size())) << c.name;
    for (size_t d = 0; d < l.y_dims.size(); ++d) EXPECT_EQ(y->dims[d], l.y_dims[d]) << c.name << " dim " << d;
    ASSERT_EQ(mp.forward(), 0) << c.name;
    EXPECT_EQ(mp->calls, 1);
    expect_same_bits(y.values(), pool_reference(xv, l.B, l.D, l.H, l.W, c.pool, l.Do, l.Ho, l.Wo), c.name);
  }
}

TEST(MaxPoolLayer, EdgeCases) {
  std::vector<float> v(16);
  for (int i = 0; i < 16; ++i) v[i] = static_cast<float>(i);
  {
    Tensor x({1, 1, 4, 4}, v), y({1, 1, 2, 2});
    Wired mp(pool_record(kCases[0].pool, 0), maxpool_load_v2p1, {x.get()}, {y.get()});
    ASSERT_EQ(mp.forward(), 0);
    expect_same_bits(y.values(), {5, 7, 13, 15}, "0..15");
  }
  {  // four output columns over four input columns: the last window continues at column 0
    const Pool p = {2, {1, 1, 2}, {1, 1, 1}, {1, 1, 1}};
    const std::vector<float> row = {1, 0, 2, 0.5f};
    Tensor x({1, 1, 1, 4}, row), y({1, 1, 1, 4});
    Wired mp(pool_record(p, 0), maxpool_load_v2p1, {x.get()}, {y.get()});
    ASSERT_EQ(mp.forward(), 0);
    expect_same_bits(y.values(), {1, 2, 2, 1}, "ring");
  }
  {  // a window of 2^32 - 1 columns on a ring of 4 (and as many rows 0 apart) is the row's maximum,
     // computed from the distinct taps only
    const Pool p = {2, {1, 0xffffffffu, 0xffffffffu}, {1, 1, 1}, {1, 0, 3}};
    const std::vector<float> row = {1, 0, 7, 0.5f};
    Tensor x({1, 1, 1, 4}, row), y({1, 1, 1, 4});
    Wired mp(pool_record(p, 0), maxpool_load_v2p1, {x.get()}, {y.get()});
    ASSERT_EQ(mp.forward(), 0);
    expect_same_bits(y.values(), {7, 7, 7, 7}, "wide window");
  }
  {  // NaN taps never replace the maximum; a NaN first element stays
    const Pool p = {1, {1, 1, 3}, {1, 1, 3}, {1, 1, 1}};
    const std::vector<float> row = {1, kNaN, 3, kNaN, 2, 5, 0.0f, -0.0f, -1};
    Tensor x({1, 1, 9}, row), y({1, 1, 3});
    Wired mp(pool_record(p, 0), maxpool_load_v2p1, {x.get()}, {y.get()});
    ASSERT_EQ(mp.forward(), 0);
    expect_same_bits(y.values(), {3, kNaN, 0.0f}, "NaN");
    EXPECT_FALSE(std::signbit(y.values()[2]));  // +0 came first and -0 is not greater
  }
}

// Streams columns one per frame through the ring (stride 1 in time): after every frame the
// output ring holds outputs n..n+Wo-1 of the whole stream, output o at column o mod Wo.
TEST(MaxPoolLayer, StreamingEqualsTheWholeWindowOverMoreFramesThanTheRing) {
  const Case cases[] = {
      {"2-D, dilated", {1, 2, 5, 6}, {2, {1, 2, 3}, {1, 2, 1}, {1, 1, 2}}},
      {"last axis", {3, 2, 5}, {1, {1, 1, 2}, {1, 1, 1}, {1, 1, 1}}},
      {"3-D", {1, 2, 4, 3, 5}, {3, {2, 2, 2}, {1, 1, 1}, {2, 1, 3}}},
  };
  for (const Case& c : cases) {
    const Layout l = layout_of(c);
    const i32 frames = 3 * l.W + 1, T = l.W + frames;
    Case whole = c;
    whole.x_dims.back() = T;
    const Layout lw = layout_of(whole);
    const i32 rows = l.B * l.D * l.H;
    const auto sv = random_values(static_cast<size_t>(rows) * T, 2);
    const auto want = pool_reference(sv, lw.B, lw.D, lw.H, lw.W, c.pool, lw.Do, lw.Ho, lw.Wo);
    Tensor x(c.x_dims, std::vector<float>(static_cast<size_t>(rows) * l.W)), y(l.y_dims);
    auto put_column = [&](i32 g) {
      for (i32 r = 0; r < rows; ++r) x.f()[r * l.W + g % l.W] = sv[r * T + g];
    };
    for (i32 g = 0; g < l.W; ++g) put_column(g);
    Wired mp(pool_record(c.pool, LAYER_FLAG_INCREMENTAL), maxpool_load_v2p1, {x.get()}, {y.get()});
    ASSERT_EQ(mp.init(), 0);
    const i32 out_rows = l.B * l.Do * l.Ho;
    for (i32 n = 0; n <= frames; ++n) {
      if (n > 0) put_column(l.W + n - 1);
      ASSERT_EQ(mp.forward(), 0);
      for (i32 o = n; o < n + l.Wo; ++o)
        for (i32 r = 0; r < out_rows; ++r) {
          const float got = y.f()[r * l.Wo + o % l.Wo], ref = want[static_cast<size_t>(r) * lw.Wo + o];
          ASSERT_EQ(std::memcmp(&got, &ref, 4), 0) << c.name << " frame " << n << " output " << o << " row " << r;
        }
    }
  }
}

TEST(MaxPoolLayer, IncrementalColumnsFollowTheRingRule) {
  // W = Wo = 4, stride 1, kernel 1: after five calls the sixth reads column (5 mod 4) + 3 = 4 -> 0
  // and writes output column 4 mod 4 = 0.
  const Pool p = {2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  Tensor x({1, 1, 1, 4}, std::vector<float>{10, 11, 12, 13}), y({1, 1, 1, 4});
  Wired mp(pool_record(p, LAYER_FLAG_INCREMENTAL), maxpool_load_v2p1, {x.get()}, {y.get()});
  ASSERT_EQ(mp.forward(), 0);
  mp->calls = 5;
  y.fill(-1.0f);
  ASSERT_EQ(mp.forward(), 0);
  expect_same_bits(y.values(), {10, -1, -1, -1}, "column 0");
}

TEST(MaxPoolLayer, GetMaxFromCube) {
  const Case& c = kCases[4];  // {2, 3, 5, 6, 7}
  const auto xv = random_values(2 * 3 * 5 * 6 * 7, 3);
  Tensor x(c.x_dims, xv);
  Wired mp(pool_record(c.pool, 0), maxpool_load_v2p1, {x.get()}, {});
  // Batch entry 4 (n 1, c 1), window at depth 1, row 2, column 6: depths 1, 3, rows 2, 4 and
  // columns 6, 0, 1 (wrapping) of that {5, 6, 7} block.
  const std::vector<float> block(xv.begin() + 4 * 210, xv.begin() + 5 * 210);
  float want = block[(1 * 6 + 2) * 7 + 6];
  for (u32 kd = 0; kd < 2; ++kd)
    for (u32 kh = 0; kh < 2; ++kh)
      for (u32 kw = 0; kw < 3; ++kw) {
        const float v = block[((1 + kd * 2) * 6 + 2 + kh * 2) * 7 + (6 + kw) % 7];
        if (v > want) want = v;
      }
  EXPECT_EQ(get_max_from_cube(x.get(), 4, 1, 2, 6, mp.get()), want);
  EXPECT_TRUE(std::isnan(get_max_from_cube(x.get(), 6, 0, 0, 0, mp.get())));  // past the batch entries
  EXPECT_TRUE(std::isnan(get_max_from_cube(x.get(), 0, 3, 0, 0, mp.get())));  // depths past D
  EXPECT_TRUE(std::isnan(get_max_from_cube(x.get(), 0, 0, 5, 0, mp.get())));  // rows past H
  EXPECT_TRUE(std::isnan(get_max_from_cube(nullptr, 0, 0, 0, 0, mp.get())));
}

TEST(MaxPoolLayer, RefusesWalksThatLeaveATensor) {
  const Pool p2 = {2, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}};
  const auto v = random_values(256, 4);
  Tensor x({1, 2, 4, 4}, v.data()), y({1, 2, 2, 2});
  Tensor y_rows({1, 2, 3, 2}), y_small({1, 1, 2, 2}), y_bytes({1, 2, 2, 2}, nullptr, DATATYPE_INT8);
  Tensor x_bytes({1, 2, 4, 4}, nullptr, DATATYPE_INT8), x_2d({4, 4}, v.data()), y_s1({1, 2, 2});
  struct Refusal {
    const char* name;
    Pool pool;
    Tensor_V2P1* x;
    Tensor_V2P1* y;
  };
  const Refusal cases[] = {
      {"rows past the input", p2, x.get(), y_rows.get()},
      {"Y holding fewer planes than X", p2, x.get(), y_small.get()},
      {"Y of bytes", p2, x.get(), y_bytes.get()},
      {"X of bytes", p2, x_bytes.get(), y.get()},
      {"X of two axes", p2, x_2d.get(), y.get()},
      // init gives {1, 2, Wo}; the 2-D walk then reads its channel axis as rows
      {"one pooled axis of a 4-D X", {1, {1, 1, 2}, {1, 1, 2}, {1, 1, 1}}, x.get(), y_s1.get()},
      {"four pooled axes", {4, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, x.get(), y.get()},
      {"no pooled axis", {0, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, x.get(), y.get()},
      {"3-D: depths past the input", {3, {3, 1, 1}, {1, 1, 1}, {1, 1, 1}}, x.get(), y.get()},
  };
  kvtest::NnLogCapture log;
  for (const Refusal& c : cases) {
    Tensor y3({1, 1, 1, 2, 2});
    Tensor_V2P1* out = c.pool.S == 3 ? y3.get() : c.y;
    Wired mp(pool_record(c.pool, 0), maxpool_load_v2p1, {c.x}, {out});
    ASSERT_NE(mp.get(), nullptr) << c.name;
    EXPECT_EQ(mp.forward(), 1) << c.name;
    EXPECT_EQ(mp->calls, 0) << c.name;
  }
  Wired four(pool_record({4, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 0), maxpool_load_v2p1, {x.get()}, {y.scratch().get()});
  EXPECT_EQ(four.init(), 1);
  log.clear();
  Wired undilated(pool_record({2, {1, 2, 2}, {1, 2, 2}, {1, 0, 0}}, 0), maxpool_load_v2p1, {x.get()}, {y.get()});
  EXPECT_EQ(undilated.init(), 0);
  EXPECT_TRUE(log.hasAssert("maxpool->dilation_h > 0"));
  EXPECT_TRUE(log.hasAssert("maxpool->dilation_w > 0"));
  EXPECT_EQ(undilated.forward(), 0);  // every tap repeats the window's first element
}

}  // namespace
