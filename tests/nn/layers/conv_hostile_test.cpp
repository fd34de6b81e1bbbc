// Gemm, InnerProduct, Conv, Conv1d and MaxPool with random record fields, tensor shapes, element
// types and tensor lists (well-formed layers with one thing changed, and wholly random ones):
//   - as images from the built-in loader table, planned and run for several frames (under ASan
//     the bytes around the placed image are poisoned);
//   - as single layers whose every tensor has memory of its own exact size (under ASan a step past
//     any tensor is caught), the outputs shaped as the layer's init shapes them.
// Every step may refuse; none may touch memory outside its tensors.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/conv.h"
#include "nn/layers/conv1d.h"
#include "nn/layers/gemm.h"
#include "nn/layers/inner_product.h"
#include "nn/layers/max_pool.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

// Field order matters, since the generators fill it positionally as dims, type, scratch, present.
// An input with present false keeps its place in the list as an empty entry.
struct TensorDesc {
  std::vector<i32> dims;
  i32 type = DATATYPE_FLOAT32;
  bool scratch = false;
  bool present = true;
};

// One layer: its type, flags, record fields and tensor lists.
struct LayerDesc {
  u32 type = 0, flags = 0;
  // The meaning of each slot depends on the type, and well_formed() and record() must agree on it.
  // Conv1d, for one, keeps kernel, stride and dilation in 0 to 2 and its pads in 3 and 4, while
  // pooling keeps three strides in 3 to 5.
  u32 f[12] = {};
  i32 pool_ndim = 2;
  std::vector<TensorDesc> in, out;
};

// Generates layer descriptions and turns them into records and tensors. All choices come from one
// seeded generator, so a failing iteration can be replayed, but adding, removing or reordering a
// draw changes every case after it.
class Hostile {
 public:
  explicit Hostile(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be positive, because the remainder by zero is undefined.
  i32 pick(i32 n) { return static_cast<i32>(rng_() % static_cast<u32>(n)); }
  // Both ends are included: between(-1, 1) is pick(3) - 1, so -1, 0 or 1.
  i32 between(i32 lo, i32 hi) { return lo + pick(hi - lo + 1); }
  bool coin() { return pick(2) == 1; }

  // Values at the edges of 32-bit arithmetic: read as signed, 0xffffffff is -1 and 0x80000000 the
  // lowest i32, and 0x10000 times itself wraps to 0 in 32 bits.
  u32 extreme() {
    static const u32 kValues[] = {0, 1, 2, 7, 0x7fffffffu, 0xffffffffu, 0x80000000u, 0x10000u};
    return kValues[pick(8)];
  }

  // Draws sizes first and derives the tensor shapes from them, so that kernel, channels and bias
  // agree. The flags are drawn freely from 0 to 15 and the shapes are not adapted to them, so a
  // layer from here may still be refused.
  LayerDesc well_formed(u32 type) {
    LayerDesc l;
    l.type = type;
    l.flags = static_cast<u32>(pick(16));
    auto data = [](std::vector<i32> d) { return TensorDesc{std::move(d)}; };
    auto scratch = [](std::vector<i32> d) { return TensorDesc{std::move(d), DATATYPE_FLOAT32, true}; };
    const i32 M = between(1, 5), N = between(1, 5), K = between(1, 5);
    switch (type) {
      case LAYER_TYPE_GEMM:
        // f[0] and f[1] swap the dims of the first and second input. With M 2, K 3, N 4 and only
        // f[1] set, the inputs are {2, 3}, {4, 3} and {2, 4}.
        l.f[0] = pick(2);
        l.f[1] = pick(2);
        l.in = {data(l.f[0] ? std::vector<i32>{K, M} : std::vector<i32>{M, K}),
                data(l.f[1] ? std::vector<i32>{N, K} : std::vector<i32>{K, N}), data({M, N})};
        l.out = {scratch({M, N})};
        break;
      case LAYER_TYPE_INNER_PRODUCT:
        // Half of the time the third input is present but has no elements, which is a different
        // case from a missing tensor.
        l.in = {data({1, K}), data({M, K}), data({coin() ? M : 0})};
        l.out = {scratch({1, M})};
        break;
      case LAYER_TYPE_CONV: {
        const i32 C = between(1, 3), H = between(1, 7), W = between(1, 9), Co = between(1, 4);
        for (int i = 0; i < 2; ++i) {
          l.f[i] = between(1, 3);      // kernel
          l.f[2 + i] = between(1, 2);  // stride
          l.f[4 + i] = between(1, 2);  // dilation
        }
        const bool im2col = coin();
        // Padding is drawn only for the form with one output; with the two extra outputs all four
        // pads stay 0.
        for (int i = 6; i < 10; ++i) l.f[i] = im2col ? 0 : pick(2);
        l.f[10] = pick(5) == 0;
        l.in = {data({1, C, H, W}), data({Co, C, static_cast<i32>(l.f[0]), static_cast<i32>(l.f[1])}), data({Co})};
        // The shape {1} is a placeholder, which the layer's init replaces because the tensor is
        // marked scratch.
        l.out = {scratch({1})};
        if (im2col) {
          l.out.push_back(scratch({1}));
          l.out.push_back(scratch({1}));
        }
        break;
      }
      case LAYER_TYPE_CONV1D: {
        const i32 C = between(1, 3), L = between(1, 9), Co = between(1, 4);
        // The kernel may reach past the padded input: 4 taps at dilation 2 span 7 positions, while
        // L 1 without pads offers 1. Such shapes are left in on purpose of coverage.
        l.f[0] = between(1, 4);
        l.f[1] = between(1, 3);
        l.f[2] = between(1, 2);
        l.f[3] = pick(3);
        l.f[4] = pick(3);
        l.in = {data({between(1, 2), C, L}), data({Co, C, static_cast<i32>(l.f[0])}), data({Co})};
        l.out = {scratch({1})};
        // Three outputs select the column path, one output the direct path.
        if (coin()) {
          l.out.push_back(scratch({1}));
          l.out.push_back(scratch({1}));
        }
        break;
      }
      default: {
        l.pool_ndim = between(1, 3);
        // A kernel of 2 at dilation 2 spans 3, the smallest spatial dim drawn below, so at least
        // one window fits on each axis.
        for (int i = 0; i < 3; ++i) {
          l.f[i] = between(1, 2);
          l.f[3 + i] = between(1, 2);
          l.f[6 + i] = between(1, 2);
        }
        if (l.pool_ndim == 1) l.f[1] = l.f[4] = l.f[7] = 1;
        std::vector<i32> x = l.pool_ndim == 3 ? std::vector<i32>{1, between(1, 2), between(3, 5), between(3, 5), between(3, 6)}
                             : l.pool_ndim == 2 ? std::vector<i32>{1, between(1, 3), between(3, 6), between(3, 6)}
                                                : std::vector<i32>{between(1, 3), between(1, 3), between(3, 6)};
        l.in = {data(x)};
        l.out = {scratch({1})};
      }
    }
    return l;
  }

  // Draws every field, shape and type independently, so nothing need match. Input 0 is kept
  // present because the image test names it as the network input, and inputs from 3 on may be
  // scratch, where Conv1d takes its column tensors in the form with five inputs.
  LayerDesc random(u32 type) {
    LayerDesc l;
    l.type = type;
    l.flags = static_cast<u32>(pick(16));
    for (u32& v : l.f) v = pick(3) == 0 ? extreme() : static_cast<u32>(pick(4));
    // Reaches past both ends of the 1 to 3 that well_formed() uses.
    l.pool_ndim = between(-1, 4);
    const i32 n_in = between(1, 5), n_out = between(1, 3);
    for (i32 i = 0; i < n_in; ++i) l.in.push_back(TensorDesc{random_dims(), element_type(), i >= 3 && coin(), i == 0 || pick(6) != 0});
    for (i32 i = 0; i < n_out; ++i) l.out.push_back(TensorDesc{random_dims(), element_type(), coin()});
    return l;
  }

  // One change: a dim, an element type, a record field, a dropped or added tensor.
  void perturb(LayerDesc& l) {
    // Needs at least one input, as pick() cannot draw from an empty list.
    std::vector<TensorDesc>& list = coin() && !l.out.empty() ? l.out : l.in;
    TensorDesc& t = list[pick(static_cast<i32>(list.size()))];
    switch (pick(6)) {
      case 0:
        if (!t.dims.empty()) {
          i32& d = t.dims[pick(static_cast<i32>(t.dims.size()))];
          // The step can be 0 and leave the dim as it was. Negative results are clamped, because
          // the tensor builders multiply the dims as size_t and a -1 would become a huge count.
          d = pick(3) == 0 ? 0 : d + between(-1, 1);
          if (d < 0) d = 0;
        }
        break;
      case 1: t.type = element_type(); break;
      case 2: l.f[pick(12)] = extreme(); break;
      case 3:
        // Compares addresses, so that the first input is never dropped: its index would be -1 in
        // the image's input list.
        if (&t != &l.in[0]) t.present = false;
        break;
      // The push may reallocate the list and leave t dangling, so t must not be used after it.
      case 4: list.push_back(TensorDesc{random_dims(), DATATYPE_FLOAT32, coin()}); break;
      default:
        // A leading 1 raises the rank but keeps the element count, up to rank 5.
        if (!t.dims.empty() && t.dims.size() < 5) t.dims.insert(t.dims.begin(), 1);
    }
  }

  // Lays the same fields out for each builder, so the arrays overlap: f[3] is a stride for Conv
  // and pooling but a pad for Conv1d. They must outlive the lambdas, which run twice, for the size
  // and then for the bytes.
  std::vector<u8> record(const LayerDesc& l) {
    const u32* f = l.f;
    const u32 kernel2[2] = {f[0], f[1]}, stride2[2] = {f[2], f[3]}, dilation2[2] = {f[4], f[5]};
    const u32 pads4[4] = {f[6], f[7], f[8], f[9]}, pads2[2] = {f[3], f[4]};
    const u32 kernel3[3] = {f[0], f[1], f[2]}, stride3[3] = {f[3], f[4], f[5]}, dilation3[3] = {f[6], f[7], f[8]};
    switch (l.type) {
      case LAYER_TYPE_GEMM:
        return convtest::record([&](void* p, u64* s) {
          return gemm_new_v2p1(p, s, l.flags, static_cast<int>(f[0]), static_cast<int>(f[1]), 1.0f, 0.0f);
        });
      case LAYER_TYPE_INNER_PRODUCT:
        return convtest::record([&](void* p, u64* s) { return ip_new_v2p1(p, s, l.flags); });
      case LAYER_TYPE_CONV:
        return convtest::record([&](void* p, u64* s) {
          return conv_new_v2p1(p, s, l.flags, kernel2, stride2, dilation2, pads4, f[10]);
        });
      case LAYER_TYPE_CONV1D:
        return convtest::record(
            [&](void* p, u64* s) { return conv1d_new_v2p1(p, s, l.flags, f[0], f[1], f[2], pads2, f[5]); });
      default:
        return convtest::record([&](void* p, u64* s) {
          return maxpool_new_v2p1(p, s, l.flags, l.pool_ndim, kernel3, stride3, dilation3);
        });
    }
  }

  std::unique_ptr<convtest::Tensor> own_tensor(const TensorDesc& t) {
    size_t count = 1;
    for (i32 v : t.dims) count *= static_cast<size_t>(v);
    // Two floats per element cover the widest type drawn, an 8-byte double, and the extra one
    // keeps the pointer non-null for empty tensors. Dims {2, 3} give 13 floats, 52 bytes, where
    // doubles need 48.
    const auto values = convtest::random_values(count * 2 + 1, static_cast<unsigned>(rng_()));
    return std::make_unique<convtest::Tensor>(t.dims, values.data(), t.type);
  }

  std::vector<u8> tensor(const TensorDesc& t) {
    size_t count = 1;
    for (i32 v : t.dims) count *= static_cast<size_t>(v);
    const auto values = convtest::random_values(count * 2 + 1, static_cast<unsigned>(rng_()));
    // A scratch tensor carries no data in the image, as planning places it; the values drawn for
    // it go unused.
    return kvtest::nn_dense_tensor(t.scratch ? TENSOR_FLAG_SCRATCH : TENSOR_FLAG_HAS_DATA, t.dims, t.type,
                                   t.scratch ? nullptr : values.data());
  }

 private:
  std::vector<i32> random_dims() {
    std::vector<i32> d(between(1, 5));
    for (i32& v : d) v = pick(8) == 0 ? 0 : between(1, 6);
    return d;
  }
  i32 element_type() {
    // Float is listed twice, so it comes up in two draws of five.
    static const i32 kTypes[] = {DATATYPE_FLOAT32, DATATYPE_FLOAT32, DATATYPE_INT8, DATATYPE_INT16, DATATYPE_DOUBLE};
    return kTypes[pick(5)];
  }

  std::mt19937 rng_;
};

TEST(ConvLayersUnderHostileImages, EveryStepStaysInsideTheImage) {
  const u32 types[] = {LAYER_TYPE_GEMM, LAYER_TYPE_INNER_PRODUCT, LAYER_TYPE_CONV, LAYER_TYPE_CONV1D,
                       LAYER_TYPE_MAX_POOL};
  Hostile h(20240521);
  kvtest::NnLogCapture quiet;  // the refusals log plenty
  int computed[5] = {}, refused[5] = {};
  for (int iter = 0; iter < 4000; ++iter) {
    const int kind = iter % 5;
    // Iterations cycle through well-formed, perturbed and random layers. As 3 and 5 share no
    // factor, each layer type meets all three kinds within 15 iterations.
    LayerDesc l = iter % 3 == 2 ? h.random(types[kind]) : h.well_formed(types[kind]);
    if (iter % 3 == 1) h.perturb(l);
    kvtest::NnImageWriter w;
    std::vector<i32> inputs, outputs;
    for (size_t i = 0; i < l.in.size(); ++i)
      inputs.push_back(l.in[i].present ? w.addTensor("in" + std::to_string(i), h.tensor(l.in[i])) : -1);
    for (size_t i = 0; i < l.out.size(); ++i) outputs.push_back(w.addTensor("out" + std::to_string(i), h.tensor(l.out[i])));
    w.setInputs({inputs[0]});
    w.setOutputs({outputs[0]});
    w.addLayer("layer", h.record(l), inputs, outputs);
    w.setScratch(1 << 14);
    // The phase runs from 0 to 120 in steps of 8, so the image stays 8-byte aligned but not always
    // more than that.
    convtest::PlacedNet net(w.write(), 8 * static_cast<size_t>(h.pick(16)));
    // A failed load, a failed plan and a failed frame all count as refused. Several frames are run
    // so that state kept from one pass is met by the next.
    bool all = net.planned();
    for (int frame = 0; all && frame < 4; ++frame) all = net.pass() != nullptr;
    (all ? computed : refused)[kind] += 1;
    quiet.clear();
  }
  // Every layer type both computes and refuses often enough to reach its checks.
  for (int t = 0; t < 5; ++t) {
    // Each type gets 800 iterations. The floors stop the test from passing when nearly everything
    // is refused, or nothing is.
    EXPECT_GT(computed[t], 150) << "layer type " << types[t];
    EXPECT_GT(refused[t], 150) << "layer type " << types[t];
  }
}

}  // namespace

namespace {

// The default must stay the same type as in record(), or a record would go to another layer's
// loader.
LayerLoadFunc_V2P1 loader_of(u32 type) {
  switch (type) {
    case LAYER_TYPE_GEMM: return gemm_load_v2p1;
    case LAYER_TYPE_INNER_PRODUCT: return ip_load_v2p1;
    case LAYER_TYPE_CONV: return conv_load_v2p1;
    case LAYER_TYPE_CONV1D: return conv1d_load_v2p1;
    default: return maxpool_load_v2p1;
  }
}

using TensorList = std::vector<std::unique_ptr<convtest::Tensor>>;

// Missing tensors stay as null entries so that later ones keep their positions. The pointers are
// borrowed, so the list must outlive the layer using them.
std::vector<Tensor_V2P1*> pointers(const TensorList& list) {
  std::vector<Tensor_V2P1*> p;
  for (const auto& t : list) p.push_back(t ? t->get() : nullptr);
  return p;
}

TEST(ConvLayersUnderHostileImages, EveryStepStaysInsideTensorsOfTheirOwnSize) {
  const u32 types[] = {LAYER_TYPE_GEMM, LAYER_TYPE_INNER_PRODUCT, LAYER_TYPE_CONV, LAYER_TYPE_CONV1D,
                       LAYER_TYPE_MAX_POOL};
  Hostile h(77);
  kvtest::NnLogCapture quiet;
  int computed[5] = {};
  for (int iter = 0; iter < 4000; ++iter) {
    const int kind = iter % 5;
    LayerDesc l = iter % 3 == 2 ? h.random(types[kind]) : h.well_formed(types[kind]);
    if (iter % 3 == 1) h.perturb(l);
    TensorList in, out;
    for (const TensorDesc& t : l.in) in.push_back(t.present ? h.own_tensor(t) : nullptr);
    for (const TensorDesc& t : l.out) out.push_back(h.own_tensor(t));
    const std::vector<u8> rec = h.record(l);
    // The shapes the init gives scratch outputs, then outputs of exactly those shapes.
    for (size_t i = 0; i < out.size(); ++i)
      if (l.out[i].scratch) out[i]->scratch();
    {
      // The probe lives in its own scope because the outputs it points to are replaced below. It
      // works on a copy of rec, so the second layer starts from the same bytes.
      convtest::Wired probe(rec, loader_of(l.type), pointers(in), pointers(out));
      if (!probe.get() || probe.init() != 0) continue;
    }
    bool shapes_fit = true;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!l.out[i].scratch) continue;
      const Tensor_V2P1* t = out[i]->get();
      std::vector<i32> dims(t->dims, t->dims + t->ndim);
      i64 count = 1;
      for (i32 d : dims) count *= d;
      // Large shapes are skipped to bound memory. The replacement is float and not marked scratch,
      // whatever the description said, so its storage is exactly what the first init asked for.
      if (count > (1 << 16)) shapes_fit = false;
      else out[i] = std::make_unique<convtest::Tensor>(dims, nullptr, DATATYPE_FLOAT32);
    }
    if (!shapes_fit) continue;
    convtest::Wired run(rec, loader_of(l.type), pointers(in), pointers(out));
    ASSERT_NE(run.get(), nullptr);
    bool all = run.init() == 0;
    for (int frame = 0; all && frame < 4; ++frame) {
      const i32 r = run.forward();
      ASSERT_TRUE(r == 0 || r == 1) << "iteration " << iter;
      all = r == 0;
    }
    // Adds 1 only when init and all four frames succeeded; layers dropped by the probe are not
    // counted.
    computed[kind] += all;
    quiet.clear();
  }
  for (int t = 0; t < 5; ++t) EXPECT_GT(computed[t], 300) << "layer type " << types[t];
}

}  // namespace
