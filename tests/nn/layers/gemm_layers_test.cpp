// Gemm and InnerProduct layers: products against plain loops in every transpose combination,
// the added tensor and the bias, scratch shapes, every refused shape, and both layers through a
// network image and the built-in loader table.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "conv_fixture.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/gemm.h"
#include "nn/layers/inner_product.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using convtest::expect_same_bits;
using convtest::random_values;
using convtest::Tensor;
using convtest::Wired;

std::vector<u8> gemm_record(u32 flags, int transa, int transb, float alpha = 1.0f, float beta = 0.0f) {
  return convtest::record([=](void* b, u64* s) { return gemm_new_v2p1(b, s, flags, transa, transb, alpha, beta); });
}

std::vector<u8> ip_record(u32 flags) {
  return convtest::record([=](void* b, u64* s) { return ip_new_v2p1(b, s, flags); });
}

// Y(i, j) = sum over k of A(i, k) * B(k, j) from 0.0 in increasing k, then C[flat] + Y[flat];
// Y(i, j) stored at j * m + i when transposed.
std::vector<float> gemm_reference(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c,
                                  int m, int n, int k, bool ta, bool tb, bool tc) {
  std::vector<float> y(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float s = 0.0f;
      for (int q = 0; q < k; ++q) s += (ta ? a[q * m + i] : a[i * k + q]) * (tb ? b[j * k + q] : b[q * n + j]);
      y[tc ? j * m + i : i * n + j] = s;
    }
  for (size_t i = 0; i < c.size() && i < y.size(); ++i) y[i] = c[i] + y[i];
  return y;
}

TEST(GemmLayer, ProductsInEveryTransposeCombination) {
  const int m = 3, n = 5, k = 4;
  const auto av = random_values(m * k, 1), bv = random_values(k * n, 2), cv = random_values(m * n, 3);
  for (int ta = 0; ta < 2; ++ta)
    for (int tb = 0; tb < 2; ++tb)
      for (int tc = 0; tc < 2; ++tc) {
        Tensor a(ta ? std::vector<i32>{k, m} : std::vector<i32>{m, k}, av);
        Tensor b(tb ? std::vector<i32>{n, k} : std::vector<i32>{k, n}, bv);
        Tensor c({m, n}, cv);
        Tensor y({m, n});
        y.scratch();
        Wired g(gemm_record(tc ? LAYER_FLAG_TRANSC : 0u, ta, tb), gemm_load_v2p1, {a.get(), b.get(), c.get()},
                {y.get()});
        ASSERT_NE(g.get(), nullptr);
        ASSERT_EQ(g.init(), 0);
        EXPECT_EQ(y->ndim, 2);
        EXPECT_EQ(y->dims[0], m);
        EXPECT_EQ(y->dims[1], n);
        ASSERT_EQ(g.forward(), 0);
        EXPECT_EQ(g->calls, 1);
        expect_same_bits(y.values(), gemm_reference(av, bv, cv, m, n, k, ta, tb, tc), "gemm");
      }
}

// One-column and one-row products (and a few columns) at sizes that leave K off the vector
// width: the GEMM's bits in every transpose combination, with both operands rewritten between
// passes (either may be a network input) and read again.
TEST(GemmLayer, MatrixVectorShapesReadTheirOperandsAsTheyAreEachPass) {
  struct Case {
    int m, n, k;
  };
  const Case cases[] = {{1, 1, 1}, {13, 1, 29}, {37, 1, 9}, {70, 1, 3}, {1, 11, 17}, {1, 70, 3}, {9, 5, 31}};
  for (const Case& c : cases)
    for (int ta = 0; ta < 2; ++ta)
      for (int tb = 0; tb < 2; ++tb)
        for (int tc = 0; tc < 2; ++tc) {
          SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k << " ta " << ta << " tb " << tb
                                          << " tc " << tc);
          const int m = c.m, n = c.n, k = c.k;
          auto av = random_values(m * k, 4), bv = random_values(k * n, 5);
          const auto cv = random_values(m * n, 6);
          Tensor a(ta ? std::vector<i32>{k, m} : std::vector<i32>{m, k}, av);
          Tensor b(tb ? std::vector<i32>{n, k} : std::vector<i32>{k, n}, bv);
          Tensor cc({m, n}, cv);
          Tensor y({m, n});
          y.scratch();
          Wired g(gemm_record(tc ? LAYER_FLAG_TRANSC : 0u, ta, tb), gemm_load_v2p1, {a.get(), b.get(), cc.get()},
                  {y.get()});
          ASSERT_NE(g.get(), nullptr);
          ASSERT_EQ(g.init(), 0);
          for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
              av = random_values(m * k, 7), bv = random_values(k * n, 8);
              std::copy(av.begin(), av.end(), a.f());
              std::copy(bv.begin(), bv.end(), b.f());
            }
            ASSERT_EQ(g.forward(), 0);
            expect_same_bits(y.values(), gemm_reference(av, bv, cv, m, n, k, ta, tb, tc), "gemm");
          }
        }
}

TEST(GemmLayer, AlphaAndBetaNeverReachTheProduct) {
  const auto av = random_values(6, 4), bv = random_values(12, 5);
  const std::vector<float> zeros(8, 0.0f);
  std::vector<float> results[2];
  const float ab[2][2] = {{1.0f, 0.0f}, {2.0f, 1.0f}};
  for (int r = 0; r < 2; ++r) {
    Tensor a({2, 3}, av), b({3, 4}, bv), c({2, 4}, zeros), y({2, 4});
    Wired g(gemm_record(0, 0, 0, ab[r][0], ab[r][1]), gemm_load_v2p1, {a.get(), b.get(), c.get()}, {y.get()});
    EXPECT_FLOAT_EQ(g.as<Gemm_V2P1>()->alpha, ab[r][0]);
    ASSERT_EQ(g.init(), 0);
    ASSERT_EQ(g.forward(), 0);
    results[r] = y.values();
  }
  expect_same_bits(results[1], results[0], "alpha 2, beta 1");
  expect_same_bits(results[0], gemm_reference(av, bv, {}, 2, 4, 3, false, false, false), "plain product");
}

TEST(GemmLayer, AddedTensorRunsOverItsElementsAsFarAsYHoldsThem) {
  const auto av = random_values(6, 6), bv = random_values(12, 7);
  kvtest::NnLogCapture log;
  {  // C shorter than Y: only its elements get an addition
    const std::vector<float> cv = {1, 2, 3};
    Tensor a({2, 3}, av), b({3, 4}, bv), c({3}, cv), y({2, 4});
    Wired g(gemm_record(0, 0, 0), gemm_load_v2p1, {a.get(), b.get(), c.get()}, {y.get()});
    ASSERT_EQ(g.forward(), 0);
    EXPECT_TRUE(log.hasAssert("c->num_elems == b->num_elems"));
    expect_same_bits(y.values(), gemm_reference(av, bv, cv, 2, 4, 3, false, false, false), "short C");
  }
  {  // C longer than Y: the addition stops at Y's end (a write past Y fails under ASan)
    const auto cv = random_values(20, 8);
    Tensor a({2, 3}, av), b({3, 4}, bv), c({20}, cv), y({2, 4});
    Wired g(gemm_record(0, 0, 0), gemm_load_v2p1, {a.get(), b.get(), c.get()}, {y.get()});
    ASSERT_EQ(g.forward(), 0);
    expect_same_bits(y.values(), gemm_reference(av, bv, cv, 2, 4, 3, false, false, false), "long C");
  }
}

// A K smaller than B's is logged and the product goes on with A's K, as the text's M, N, K give it:
// B is read as K rows of N (or N rows of K when transposed), which it holds.
TEST(GemmLayer, AKSmallerThanBsIsLoggedAndTheProductUsesAsK) {
  const int m = 2, n = 4, k = 3, kb = 5;
  const auto av = random_values(m * k, 21), bv = random_values(kb * n, 22), cv = random_values(m * n, 23);
  for (int tb = 0; tb < 2; ++tb) {
    Tensor a({m, k}, av), b(tb ? std::vector<i32>{n, kb} : std::vector<i32>{kb, n}, bv), c({m, n}, cv), y({m, n});
    Wired g(gemm_record(0, 0, tb), gemm_load_v2p1, {a.get(), b.get(), c.get()}, {y.get()});
    kvtest::NnLogCapture log;
    EXPECT_EQ(g.init(), 0) << tb;
    EXPECT_EQ(g.forward(), 0) << tb;
    EXPECT_EQ(g->calls, 1) << tb;
    EXPECT_TRUE(log.hasAssert("k==(gemm->transb ? b->dims[1] : b->dims[0])")) << tb;
    expect_same_bits(y.values(), gemm_reference(av, bv, cv, m, n, k, false, tb != 0, false), "smaller K");
  }
}

TEST(GemmLayer, RefusesMissingOperandsAndShapesThatLeaveATensor) {
  const auto v = random_values(64, 9);
  Tensor a({2, 3}, v.data()), b({3, 4}, v.data()), c({2, 4}, v.data()), y({2, 4});
  Tensor b_short_k({2, 4}, v.data()), a_short({2}, v.data()), y_small({2, 3}), y_int({2, 4}, nullptr, DATATYPE_INT8);
  // An empty product leaves the addition to do: into a Y without memory it is refused.
  Tensor a_empty({0, 3}, v.data()), y_bare({2, 4});
  y_bare->data = nullptr;
  kvtest::NnLogCapture log;
  struct Case {
    const char* name;
    std::vector<Tensor_V2P1*> inputs;
    Tensor_V2P1* y;
    i32 init, forward;
    const char* logged;
  };
  const Case cases[] = {
      {"K of A larger than B's", {a.get(), b_short_k.get(), c.get()}, y.get(), 1, 1,
       "k==(gemm->transb ? b->dims[1] : b->dims[0])"},
      {"no B", {a.get(), nullptr, c.get()}, y.get(), 1, 1, nullptr},
      {"no C", {a.get(), b.get(), nullptr}, y.get(), 0, 1, nullptr},
      {"two inputs", {a.get(), b.get()}, y.get(), 0, 1, nullptr},
      {"Y too small", {a.get(), b.get(), c.get()}, y_small.get(), 0, 1, nullptr},
      {"Y of integers", {a.get(), b.get(), c.get()}, y_int.get(), 0, 1, "C->elem_size == 4"},
      {"empty product into a Y without memory", {a_empty.get(), b.get(), c.get()}, y_bare.get(), 0, 1, nullptr},
  };
  for (const Case& cs : cases) {
    log.clear();
    Wired g(gemm_record(0, 0, 0), gemm_load_v2p1, cs.inputs, {cs.y});
    ASSERT_NE(g.get(), nullptr) << cs.name;
    EXPECT_EQ(g.init(), cs.init) << cs.name;
    EXPECT_EQ(g.forward(), cs.forward) << cs.name;
    EXPECT_EQ(g->calls, 0) << cs.name;
    if (cs.logged) {
      EXPECT_TRUE(log.hasAssert(cs.logged)) << cs.name;
    }
  }
  // A 1-D A is logged; its missing second dim is refused (no K can be read from it).
  log.clear();
  Wired g(gemm_record(0, 0, 0), gemm_load_v2p1, {a_short.get(), b.get(), c.get()}, {y.get()});
  EXPECT_EQ(g.forward(), 1);
  EXPECT_TRUE(log.hasAssert("a->ndim==2 && b->ndim==2"));
}

// Y[m] = sum over k of W(m, k) * X[k] from 0.0, then bias[m] + Y[m].
std::vector<float> ip_reference(const std::vector<float>& w, const std::vector<float>& x, const std::vector<float>& b,
                                int m, int k, bool tw) {
  std::vector<float> y(m);
  for (int i = 0; i < m; ++i) {
    float s = 0.0f;
    for (int q = 0; q < k; ++q) s += (tw ? w[q * m + i] : w[i * k + q]) * x[q];
    y[i] = b.empty() ? s : b[i] + s;
  }
  return y;
}

// Sizes leave partial panels of eight rows and k off the vector width; plain weights go through
// their panel copy.
TEST(InnerProductLayer, WeightsPlainAndTransposedWithAndWithoutBias) {
  struct Size {
    int m, k;
  };
  for (const Size sz : {Size{4, 3}, Size{37, 29}, Size{64, 128}, Size{12, 64}}) {
    const int m = sz.m, k = sz.k;
    SCOPED_TRACE(testing::Message() << "m " << m << " k " << k);
    const auto wv = random_values(m * k, 10), xv = random_values(k, 11), bv = random_values(m, 12);
    for (u32 flags : {0u, LAYER_FLAG_TRANSA, LAYER_FLAG_TRANSC, LAYER_FLAG_TRANSA | LAYER_FLAG_TRANSC})
      for (bool with_bias : {false, true}) {
        Tensor x({1, k}, xv), w({m, k}, wv), y({1, m});
        Tensor b = with_bias ? Tensor({m}, bv) : Tensor({0});
        y.scratch();
        Wired ip(ip_record(flags), ip_load_v2p1, {x.get(), w.get(), b.get()}, {y.get()});
        ASSERT_NE(ip.get(), nullptr);
        EXPECT_EQ(ip.as<InnerProduct_V2P1>()->weight, w.get());
        EXPECT_EQ(ip.as<InnerProduct_V2P1>()->bias, b.get());
        ASSERT_EQ(ip.init(), 0);
        EXPECT_EQ(y->dims[0], 1);
        EXPECT_EQ(y->dims[1], m);
        ASSERT_EQ(ip.forward(), 0);
        EXPECT_EQ(ip->calls, 1);
        expect_same_bits(y.values(),
                         ip_reference(wv, xv, with_bias ? bv : std::vector<float>{}, m, k, flags & LAYER_FLAG_TRANSA),
                         "inner product");
        const bool copied =
            nn_rec::find_weight_panels(ip.get(), 0, static_cast<const float*>(w->data), m, k) != nullptr;
        EXPECT_EQ(copied, !(flags & LAYER_FLAG_TRANSA));
      }
  }
}

TEST(InnerProductLayer, NeedsItsThreeInputsAndABiasOfMFloats) {
  const auto v = random_values(64, 13);
  Tensor x({1, 3}, v.data()), w({4, 3}, v.data()), b({4}, v.data()), b_short({2}, v.data()), y({1, 4});
  kvtest::NnLogCapture log;
  {
    Wired ip(ip_record(0), ip_load_v2p1, {x.get(), w.get()}, {y.get()});
    EXPECT_EQ(ip.get(), nullptr);
    EXPECT_TRUE(log.hasAssert("info->inputs->count == 3"));
  }
  {
    Wired ip(ip_record(0), ip_load_v2p1, {x.get(), w.get(), nullptr}, {y.get()});
    EXPECT_EQ(ip.get(), nullptr);
  }
  {  // a fourth input is logged and not used
    log.clear();
    Wired ip(ip_record(0), ip_load_v2p1, {x.get(), w.get(), b.get(), b.get()}, {y.get()});
    ASSERT_NE(ip.get(), nullptr);
    EXPECT_TRUE(log.hasAssert("info->inputs->count == 3"));
    EXPECT_EQ(ip.forward(), 0);
  }
  {  // M = 4 values would be read from a bias of 2
    Wired ip(ip_record(0), ip_load_v2p1, {x.get(), w.get(), b_short.get()}, {y.get()});
    ASSERT_NE(ip.get(), nullptr);
    EXPECT_EQ(ip.init(), 1);
    EXPECT_EQ(ip.forward(), 1);
  }
  Tensor x_short({1, 2}, v.data()), y_small({1, 3}), y_int({1, 4}, nullptr, DATATYPE_INT8);
  for (auto [xi, yi] : {std::pair{x_short.get(), y.get()}, std::pair{x.get(), y_small.get()},
                        std::pair{x.get(), y_int.get()}}) {
    Wired ip(ip_record(0), ip_load_v2p1, {xi, w.get(), b.get()}, {yi});
    ASSERT_NE(ip.get(), nullptr);
    EXPECT_EQ(ip.forward(), 1);
    EXPECT_EQ(ip->calls, 0);
  }
}

// Both layers from the built-in loader table inside an image: InnerProduct then Gemm with B = the
// product (a 4 x 1 column) and C the image's constant.
TEST(GemmLayers, RunThroughANetworkImage) {
  const auto wv = random_values(12, 14), xv = random_values(3, 15), bv = random_values(4, 16);
  const auto av = random_values(8, 17), cv = random_values(2, 18);
  kvtest::NnImageWriter wr;
  const i32 x = wr.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, 3}, DATATYPE_FLOAT32, xv.data()));
  const i32 w = wr.addTensor("w", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {4, 3}, DATATYPE_FLOAT32, wv.data()));
  const i32 b = wr.addTensor("b", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {4}, DATATYPE_FLOAT32, bv.data()));
  const i32 h = wr.addTensor("h", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, 1}, DATATYPE_FLOAT32));
  const i32 a = wr.addTensor("a", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 4}, DATATYPE_FLOAT32, av.data()));
  const i32 c = wr.addTensor("c", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 1}, DATATYPE_FLOAT32, cv.data()));
  const i32 y = wr.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, 1}, DATATYPE_FLOAT32));
  wr.setInputs({x});
  wr.setOutputs({y});
  wr.addLayer("ip", ip_record(0), {x, w, b}, {h});
  wr.addLayer("gemm", gemm_record(0, 0, 1), {a, h, c}, {y});  // h {1, 4} read transposed: 4 x 1
  wr.setScratch(256);
  convtest::PlacedNet net(wr.write());
  ASSERT_TRUE(net.planned());
  Tensor_V2P1* out = net.pass();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->dims[0], 2);
  ASSERT_EQ(out->dims[1], 1);
  const auto hv = ip_reference(wv, xv, bv, 4, 3, false);
  const auto want = gemm_reference(av, hv, cv, 2, 1, 4, false, true, false);
  expect_same_bits(std::vector<float>(static_cast<float*>(out->data), static_cast<float*>(out->data) + 2), want,
                   "network");
}

}  // namespace
