// Feature, CLP, PCEN and FeatureNorm layers through small network images: rows per call, results
// against double-precision references, the FeatureNorm ring and bursts over more frames than the
// ring holds, and each guard refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/frontend/clp.h"
#include "nn/frontend/feature.h"
#include "nn/frontend/feature_norm.h"
#include "nn/frontend/pcen.h"
#include "nn/table/layer_table.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::nn_dense_tensor;
using kvtest::NnImageWriter;

constexpr u32 kData = TENSOR_FLAG_HAS_DATA;
constexpr u32 kScratch = TENSOR_FLAG_SCRATCH;

template <class Build>
std::vector<u8> record(Build build) {
  u64 size = 0;
  EXPECT_EQ(build(nullptr, &size), nullptr);
  std::vector<u8> r(size);
  EXPECT_EQ(build(r.data(), &size), r.data());
  return r;
}

template <class T>
void put(std::vector<u8>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// One image, placed, loaded and planned (two inits).
struct Loaded {
  std::unique_ptr<kvtest::NnPlacedImage> placed;
  Network_V2P1* net = nullptr;

  explicit Loaded(const NnImageWriter& w) {
    const kvtest::NnImage image = w.write();
    placed = std::make_unique<kvtest::NnPlacedImage>(image.bytes, 0);
    u8* cursor = placed->data();
    net = network_load_v2p1(&cursor, placed->size());
    if (net) {
      network_init_v2p1(net);
      network_init_v2p1(net);
    }
  }
  Layer_V2P1* layer(i32 i = 0) const { return net->layers->entries[i].layer; }
  Tensor_V2P1* tensor(i32 i) const { return net->tensor_infos->entries[i].tensor; }
  float* floats(i32 i) const { return static_cast<float*>(tensor(i)->data); }
  i32 forward() const { return layer()->forward(layer()); }
  i32 init() const { return layer()->init(layer()); }
};

std::vector<float> random_floats(size_t n, float lo, float hi, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

std::vector<i16> tone_pcm(i32 blocks) {
  std::vector<i16> pcm(static_cast<size_t>(blocks) * FRAME_SHIFT);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<i16>(std::lround(2500.0 * std::sin(0.37 * i) + 800.0 * std::sin(1.91 * i) + (i * 7919 % 61) - 30));
  return pcm;
}

// ---------------------------------------------------------------------------------------------
// Feature

NnImageWriter feature_image(std::vector<u8> layer, i32 rows, std::vector<u8> output) {
  NnImageWriter w;
  const i32 in = w.addTensor("pcm", nn_dense_tensor(kData, {rows, FRAME_SHIFT}, DATATYPE_INT16));
  const i32 out = w.addTensor("feat", std::move(output));
  w.setInputs({in});
  w.setOutputs({out});
  w.addLayer("feature", std::move(layer), {in}, {out});
  w.setScratch(rows * 514 * 4 + 256);
  return w;
}

std::vector<u8> feature_record(i32 mode, u32 rows, i32 threshold = 100) {
  return record([&](void* b, u64* s) { return feature_new_v2p1(b, s, 0, mode, rows, threshold); });
}

TEST(NnFrontendLayers, FeatureDeliversTheFrontEndRowsWhateverTheRowsPerCall) {
  const i32 blocks = 14;
  const std::vector<i16> pcm = tone_pcm(blocks);
  for (i32 mode : {0, 1, 2, 4}) {
    // The front end alone, block by block.
    std::vector<u64> storage(sizeof(Mfcc_V2P1) / 8);
    u64 size = sizeof(Mfcc_V2P1);
    Mfcc_V2P1* m = mfcc_new_v2p1(storage.data(), &size, mode, 100);
    mfcc_init_v2p1(m);
    const i32 dim = mfcc_get_feature_dim_v2p1(m);
    std::vector<std::vector<float>> want;
    std::vector<float> row(dim);
    for (i32 k = 0; k < blocks; ++k)
      if (mfcc_process_v2p1(m, pcm.data() + k * FRAME_SHIFT, row.data()) == 0) want.push_back(row);

    for (i32 rows : {1, 7}) {
      Loaded l(feature_image(feature_record(mode, rows), rows, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
      ASSERT_NE(l.net, nullptr);
      const Tensor_V2P1* out = l.tensor(1);
      ASSERT_EQ(out->ndim, 2);
      EXPECT_EQ(out->dims[0], rows);
      EXPECT_EQ(out->dims[1], dim);
      std::vector<std::vector<float>> got;
      i32 answers_0 = 0;
      for (i32 k = 0; k < blocks; k += rows) {
        std::memcpy(l.tensor(0)->data, pcm.data() + k * FRAME_SHIFT, sizeof(i16) * rows * FRAME_SHIFT);
        const i32 answer = l.forward();
        const i32 produced = std::min<i32>(rows, std::max<i32>(0, k + rows - mfcc_get_initial_delay_v2p1(m)));
        EXPECT_EQ(answer, produced > 0 ? 0 : 2) << mode << " " << rows << " " << k;
        answers_0 += answer == 0;
        for (i32 o = 0; o < produced && answer == 0; ++o)
          got.emplace_back(l.floats(1) + o * dim, l.floats(1) + (o + 1) * dim);
      }
      EXPECT_EQ(got, want) << "mode " << mode << " rows " << rows;
      EXPECT_EQ(l.layer()->calls, answers_0);
    }
  }
}

TEST(NnFrontendLayers, FeatureThroughTheExecutorOneRowPerCall) {
  Loaded l(feature_image(feature_record(1, 1), 1, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
  ASSERT_NE(l.net, nullptr);
  const std::vector<i16> pcm = tone_pcm(5);
  for (i32 k = 0; k < 5; ++k) {
    std::memcpy(l.tensor(0)->data, pcm.data() + k * FRAME_SHIFT, sizeof(i16) * FRAME_SHIFT);
    Tensor_V2P1* out = network_forward_v2p1(l.net);
    EXPECT_EQ(out != nullptr, k >= 2) << k;
    EXPECT_EQ(l.net->status, k >= 2 ? 0 : 2) << k;
  }
}

TEST(NnFrontendLayers, FeatureRefusesMoreRowsThanTheOutputHolds) {
  kvtest::NnLogCapture log;
  // Three PCM rows per call into an output of one row (not scratch, so init keeps its shape).
  std::vector<float> guard(2 * 40, 9.0f);
  Loaded l(feature_image(feature_record(1, 3), 3, nn_dense_tensor(kData, {1, 40}, DATATYPE_FLOAT32, guard.data())));
  ASSERT_NE(l.net, nullptr);
  const std::vector<i16> pcm = tone_pcm(6);
  std::memcpy(l.tensor(0)->data, pcm.data(), sizeof(i16) * 3 * FRAME_SHIFT);
  EXPECT_EQ(l.forward(), 0);  // 2, 2, 0: one row
  std::memcpy(l.tensor(0)->data, pcm.data() + 3 * FRAME_SHIFT, sizeof(i16) * 3 * FRAME_SHIFT);
  EXPECT_EQ(l.forward(), 1);  // the second row has no room
  EXPECT_TRUE(log.hasAssert("outframe <= DIM_H(output)"));
}

TEST(NnFrontendLayers, FeatureLoaderAndInitGuards) {
  kvtest::NnLogCapture log;
  const auto out = [] { return nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32); };
  struct Case {
    const char* name;
    NnImageWriter w;
    const char* logged;
  };
  std::vector<u8> short_record = feature_record(1, 1);
  put<i32>(short_record, offsetof(Layer_V2P1, size), 10824);
  short_record.resize(10824);
  NnImageWriter float_input;
  {
    const i32 in = float_input.addTensor("pcm", nn_dense_tensor(kData, {1, FRAME_SHIFT}, DATATYPE_FLOAT32));
    const i32 o = float_input.addTensor("feat", out());
    float_input.addLayer("feature", feature_record(1, 1), {in}, {o});
    float_input.setScratch(1024);
  }
  NnImageWriter narrow_input;
  {
    const i32 in = narrow_input.addTensor("pcm", nn_dense_tensor(kData, {1, 159}, DATATYPE_INT16));
    const i32 o = narrow_input.addTensor("feat", out());
    narrow_input.addLayer("feature", feature_record(1, 1), {in}, {o});
    narrow_input.setScratch(1024);
  }
  Case cases[] = {
      {"float input", float_input, "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT"},
      {"159 samples", narrow_input, "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT"},
      {"mode 5", feature_image(feature_record(5, 1), 1, out()), "0"},
      {"mode -1", feature_image(feature_record(-1, 1), 1, out()), "0"},
      {"short record", feature_image(short_record, 1, out()), "layer->size >= sizeof(record)"},
  };
  for (Case& c : cases) {
    log.clear();
    Loaded l(c.w);
    EXPECT_EQ(l.net, nullptr) << c.name;
    EXPECT_TRUE(log.hasAssert(c.logged)) << c.name;
  }
  // An output of 2-byte elements is only logged at load; the forward refuses it.
  log.clear();
  Loaded l(feature_image(feature_record(1, 1), 1, nn_dense_tensor(kScratch, {1}, DATATYPE_INT16)));
  ASSERT_NE(l.net, nullptr);
  EXPECT_TRUE(log.hasAssert("output->elem_size == sizeof(feat_type_v2p1)"));
  EXPECT_EQ(l.forward(), 1);
  // A bad mode written after loading: init and forward refuse.
  Loaded ok(feature_image(feature_record(1, 1), 1, out()));
  ASSERT_NE(ok.net, nullptr);
  reinterpret_cast<Feature_V2P1*>(ok.layer())->mfcc.mode = 9;
  EXPECT_EQ(ok.init(), 1);
  EXPECT_EQ(ok.forward(), 1);
  // An input of rank 2 without rows.
  Loaded empty(feature_image(feature_record(1, 1), 1, out()));
  empty.tensor(0)->dims[0] = 0;
  EXPECT_EQ(empty.forward(), 1);
}

TEST(NnFrontendLayers, FeaturePcenBuilderTakesItsArraysFromA4By40Tensor) {
  kvtest::NnLogCapture log;
  std::vector<float> params(256);
  for (i32 i = 0; i < 256; ++i) params[i] = 0.25f * i;
  std::vector<u8> t = nn_dense_tensor(kData, {4, 40}, DATATYPE_FLOAT32, params.data());
  u8* cursor = t.data();
  const Tensor_V2P1* p = tensor_load_v2p1(&cursor);
  const std::vector<u8> r = record([&](void* b, u64* s) { return feature_pcen_new_v2p1(b, s, 3, p, 2, 50); });
  const Feature_V2P1* f = reinterpret_cast<const Feature_V2P1*>(r.data());
  EXPECT_EQ(f->layer.type, static_cast<u32>(LAYER_TYPE_FEATURE));
  EXPECT_EQ(f->layer.flags, 3u);
  EXPECT_EQ(f->mfcc.mode, 2);
  EXPECT_EQ(f->mfcc.energy_threshold, 50);
  EXPECT_EQ(f->frames_per_call, 2u);
  for (i32 b = 0; b < 40; ++b) {
    EXPECT_EQ(f->mfcc.pcen_alpha[b], params[b]);
    EXPECT_EQ(f->mfcc.pcen.delta[b], params[40 + b]);
    EXPECT_EQ(f->mfcc.pcen.r[b], params[80 + b]);
    EXPECT_EQ(f->mfcc.pcen.offset[b], params[120 + b]);
  }
  for (const std::vector<i32>& dims : std::vector<std::vector<i32>>{{4, 39}, {160}, {5, 40}, {1, 4, 40}}) {
    std::vector<u8> bad = nn_dense_tensor(kData, dims, DATATYPE_FLOAT32, params.data());
    cursor = bad.data();
    const Tensor_V2P1* q = tensor_load_v2p1(&cursor);
    std::vector<u8> buf(sizeof(Feature_V2P1));
    u64 size = buf.size();
    log.clear();
    EXPECT_EQ(feature_pcen_new_v2p1(buf.data(), &size, 0, q, 1, 0), nullptr);
    EXPECT_EQ(size, sizeof(Feature_V2P1));
    EXPECT_TRUE(log.hasAssert(
        "pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL"));
  }
}

// ---------------------------------------------------------------------------------------------
// CLP

struct ClpShape {
  i32 n = 514, w1_rows = 40, w1_cols = 257, w2_rows = 13, w2_cols = 40, buffer = CLP_BUFFER_FLOATS;
};

NnImageWriter clp_image(const ClpShape& s, const std::vector<float>& x, const std::vector<float>& w1,
                        const std::vector<float>& w2, float bias, bool all_inputs = true) {
  NnImageWriter w;
  const i32 tx = w.addTensor("x", nn_dense_tensor(kData, {s.n}, DATATYPE_FLOAT32, x.data()));
  const i32 t1 = w.addTensor("w1", nn_dense_tensor(kData, {s.w1_rows, s.w1_cols}, DATATYPE_FLOAT32, w1.data()));
  const i32 t2 = w.addTensor("w2", nn_dense_tensor(kData, {s.w2_rows, s.w2_cols}, DATATYPE_FLOAT32, w2.data()));
  const i32 tb = w.addTensor("bias", nn_dense_tensor(kData, {1}, DATATYPE_FLOAT32, &bias));
  const i32 tbuf = w.addTensor("buffer", nn_dense_tensor(kScratch, {s.buffer}, DATATYPE_FLOAT32));
  const i32 out = w.addTensor("out", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  w.setInputs({tx});
  w.setOutputs({out});
  std::vector<i32> inputs = {tx, t1, t2, tb, tbuf};
  if (!all_inputs) inputs.pop_back();
  w.addLayer("clp", record([](void* b, u64* sz) { return clp_new_v2p1(b, sz, 0); }), inputs, {out});
  w.setScratch(16384);
  return w;
}

TEST(NnFrontendLayers, ClpAgainstADoubleReference) {
  const ClpShape s;
  const std::vector<float> x = random_floats(s.n, -2.0f, 2.0f, 1);
  std::vector<float> w1 = random_floats(size_t(s.w1_rows) * s.w1_cols, 0.0f, 0.1f, 2);
  const std::vector<float> w2 = random_floats(size_t(s.w2_rows) * s.w2_cols, -1.0f, 1.0f, 3);
  std::fill(w1.begin(), w1.begin() + s.w1_cols, 0.0f);  // row 0: sum + bias = 0
  w1[s.w1_cols + 256] = 5.0f;                            // row 1 sees the last bin, x[256] and x[513]
  const float bias = 0.0f;
  Loaded l(clp_image(s, x, w1, w2, bias));
  ASSERT_NE(l.net, nullptr);
  const Tensor_V2P1* out = l.tensor(5);
  ASSERT_EQ(out->ndim, 3);
  EXPECT_EQ(out->dims[2], s.w2_rows);
  EXPECT_EQ(out->strides[0], 4 * s.w2_rows);
  EXPECT_EQ(l.forward(), 0);
  EXPECT_EQ(l.layer()->calls, 1);

  std::vector<double> p(257), g(s.w1_rows);
  for (i32 i = 0; i < 257; ++i) p[i] = double(x[i]) * x[i] + double(x[i + 257]) * x[i + 257];
  for (i32 r = 0; r < s.w1_rows; ++r) {
    double f = 0;
    for (i32 c = 0; c < s.w1_cols; ++c) f += p[c] * w1[size_t(r) * s.w1_cols + c];
    g[r] = std::log(f + bias);
  }
  EXPECT_TRUE(std::isinf(g[0]) && g[0] < 0);
  const float* y = l.floats(5);
  for (i32 r = 0; r < s.w2_rows; ++r) {  // column 0 carries -infinity into every row
    EXPECT_TRUE(std::isinf(y[r])) << r;
    EXPECT_EQ(y[r] < 0, w2[size_t(r) * s.w2_cols] > 0) << r;
  }
  // Without the -infinity column the rows follow the reference closely.
  std::vector<float> w2b = w2;
  for (i32 r = 0; r < s.w2_rows; ++r) w2b[size_t(r) * s.w2_cols] = 0.0f;
  std::fill(w1.begin(), w1.begin() + s.w1_cols, 0.01f);
  Loaded l2(clp_image(s, x, w1, w2b, 0.5f));
  ASSERT_NE(l2.net, nullptr);
  EXPECT_EQ(l2.forward(), 0);
  double f0 = 0.5;
  for (i32 c = 0; c < s.w1_cols; ++c) f0 += p[c] * 0.01f;
  g[0] = std::log(f0);
  for (i32 r = 1; r < s.w1_rows; ++r) g[r] = std::log(std::exp(g[r]) + 0.5);
  for (i32 r = 0; r < s.w2_rows; ++r) {
    double want = 0, mag = 0;
    for (i32 c = 0; c < s.w2_cols; ++c) {
      want += g[c] * w2b[size_t(r) * s.w2_cols + c];
      mag += std::fabs(g[c] * w2b[size_t(r) * s.w2_cols + c]);
    }
    EXPECT_NEAR(l2.floats(5)[r], want, 2e-6 * mag) << r;
  }
}

TEST(NnFrontendLayers, ClpRefusesShapesOutsideItsScratchLayout) {
  kvtest::NnLogCapture log;
  struct Case {
    const char* name;
    ClpShape s;
  };
  std::vector<Case> cases(6);
  cases[0] = {"x of 516", {}};
  cases[0].s.n = 516;
  cases[1] = {"W1 of 129 rows", {}};
  cases[1].s.w1_rows = 129;
  cases[2] = {"W1 of 258 columns", {}};
  cases[2].s.w1_cols = 258;
  cases[3] = {"W2 of 129 columns", {}};
  cases[3].s.w2_cols = 129;
  cases[3].s.w1_rows = 128;
  cases[4] = {"buffer of 1026", {}};
  cases[4].s.buffer = 1026;
  cases[5] = {"fits", {}};
  for (const Case& c : cases) {
    const std::vector<float> x = random_floats(c.s.n, 0.5f, 1.0f, 4);
    const std::vector<float> w1 = random_floats(size_t(c.s.w1_rows) * c.s.w1_cols, 0.1f, 1.0f, 5);
    const std::vector<float> w2 = random_floats(size_t(c.s.w2_rows) * c.s.w2_cols, 0.1f, 1.0f, 6);
    log.clear();
    Loaded l(clp_image(c.s, x, w1, w2, 0.0f));
    ASSERT_NE(l.net, nullptr) << c.name;
    const bool fits = std::string(c.name) == "fits";
    EXPECT_EQ(l.init(), fits ? 0 : 1) << c.name;
    EXPECT_EQ(l.forward(), fits ? 0 : 1) << c.name;
    if (c.s.buffer < CLP_BUFFER_FLOATS) {
      EXPECT_TRUE(log.hasAssert("buffer->elem_size*buffer->num_elems >= (sizeof(accu_type_v2p1)*(log1+128-p))"));
    }
  }
  // Four inputs: the forward answers 1, the scratch output's init too.
  const ClpShape s;
  Loaded l(clp_image(s, random_floats(s.n, 0, 1, 7), random_floats(40 * 257, 0, 1, 8), random_floats(13 * 40, 0, 1, 9),
                     0.0f, false));
  ASSERT_NE(l.net, nullptr);
  EXPECT_EQ(l.forward(), 1);
  EXPECT_EQ(l.init(), 1);
}

// ---------------------------------------------------------------------------------------------
// PCEN

NnImageWriter pcen_image(const std::vector<std::vector<float>>& params, i32 param_len = 40) {
  NnImageWriter w;
  const i32 e = w.addTensor("E", nn_dense_tensor(kData, {1, 40}, DATATYPE_FLOAT32));
  std::vector<i32> inputs = {e};
  const char* names[] = {"alpha", "delta", "r", "offset"};
  for (i32 i = 0; i < 4; ++i)
    inputs.push_back(w.addTensor(names[i], nn_dense_tensor(kData, {i == 2 ? param_len : 40}, DATATYPE_FLOAT32,
                                                           params[i].data())));
  inputs.push_back(w.addTensor("M", nn_dense_tensor(kScratch, {40}, DATATYPE_FLOAT32)));
  inputs.push_back(w.addTensor("T", nn_dense_tensor(kScratch, {40}, DATATYPE_FLOAT32)));
  const i32 out = w.addTensor("out", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  w.setInputs({e});
  w.setOutputs({out});
  w.addLayer("pcen", record([](void* b, u64* s) { return pcen_new_v2p1(b, s, 0); }), inputs, {out});
  w.setScratch(2048);
  return w;
}

TEST(NnFrontendLayers, PcenAgainstADoubleReferenceOverSeveralFrames) {
  const std::vector<std::vector<float>> params = {random_floats(40, 0.9f, 0.99f, 1), random_floats(40, 1.0f, 3.0f, 2),
                                                  random_floats(40, 0.3f, 0.6f, 3), random_floats(40, 0.5f, 2.0f, 4)};
  Loaded l(pcen_image(params));
  ASSERT_NE(l.net, nullptr);
  EXPECT_EQ(l.tensor(7)->ndim, 2);
  EXPECT_EQ(l.tensor(7)->dims[1], 40);
  std::vector<double> M(40);
  for (i32 frame = 0; frame < 6; ++frame) {
    if (frame == 4) {  // init restarts the smoother
      EXPECT_EQ(l.init(), 0);
      EXPECT_EQ(l.layer()->calls, 0);
    }
    const std::vector<float> E = random_floats(40, 0.001f, 50.0f, 10 + frame);
    std::memcpy(l.tensor(0)->data, E.data(), sizeof(float) * 40);
    EXPECT_EQ(l.forward(), 0);
    for (i32 b = 0; b < 40; ++b) {
      M[b] = frame == 0 || frame == 4 ? E[b] : 0.975 * M[b] + 0.025 * E[b];
      const double T = std::exp(params[0][b] * std::log(M[b] + 1e-6));
      const double want = std::exp(params[2][b] * std::log(E[b] / T + params[1][b])) - params[3][b];
      EXPECT_NEAR(l.floats(7)[b], want, 4e-6 * (std::fabs(want) + params[3][b])) << frame << " " << b;
    }
  }
}

TEST(NnFrontendLayers, PcenRefusesShortParametersAndMissingInputs) {
  const std::vector<std::vector<float>> params(4, std::vector<float>(40, 1.0f));
  Loaded l(pcen_image(params, 39));
  ASSERT_NE(l.net, nullptr);
  EXPECT_EQ(l.init(), 1);
  EXPECT_EQ(l.forward(), 1);
  Loaded ok(pcen_image(params));
  ASSERT_NE(ok.net, nullptr);
  EXPECT_EQ(ok.init(), 0);
  ok.layer()->inputs->count = 6;
  EXPECT_EQ(ok.forward(), 1);
  ok.layer()->inputs->count = 7;
  ok.layer()->inputs->plist[3] = nullptr;
  EXPECT_EQ(ok.forward(), 1);
}

// ---------------------------------------------------------------------------------------------
// FeatureNorm

struct NormParams {
  i32 kind = FEATURE_NORM_RANGE, dim = 3, N = 8, M = 2, P = 3, Q = 2;
  float floor = 0.05f, a = 0.9f, b = 0.98f;  // a smoothing, b tracker decay
};

std::vector<u8> norm_record(const NormParams& p) {
  // The builder stores its floats in record order: (floor, decay, smoothing).
  return record([&](void* buf, u64* s) {
    return normalizer_new_v2p1(buf, s, 0, p.kind, p.dim, p.N, p.M, p.P, p.Q, p.floor, p.b, p.a);
  });
}

NnImageWriter norm_image(std::vector<u8> layer, std::vector<i32> in_dims, std::vector<u8> out) {
  NnImageWriter w;
  const i32 in = w.addTensor("x", nn_dense_tensor(kData, in_dims, DATATYPE_FLOAT32));
  const i32 o = w.addTensor("y", std::move(out));
  w.setInputs({in});
  w.setOutputs({o});
  w.addLayer("norm", std::move(layer), {in}, {o});
  w.setScratch(1024);
  return w;
}

// Normalised frames from the definition (no ring): the warm-up block by its own statistics, every
// later frame by the statistics updated with it.
std::vector<std::vector<double>> normalised(const NormParams& p, const std::vector<std::vector<float>>& x) {
  const i32 d = p.dim;
  std::vector<double> mean(d, 0), lo(d), hi(d), second(d, 0), scale(d), lo_t(d), hi_t(d);
  auto floor_of = [&](double s) { return s > p.floor ? s : double(p.floor); };
  for (i32 i = 0; i < d; ++i) {
    lo[i] = hi[i] = x[0][i];
    for (i32 f = 0; f < p.N; ++f) {
      mean[i] += x[f][i];
      second[i] += double(x[f][i]) * x[f][i];
      lo[i] = std::min<double>(lo[i], x[f][i]);
      hi[i] = std::max<double>(hi[i], x[f][i]);
    }
    mean[i] /= p.N;
    second[i] /= p.N;
    scale[i] = floor_of(p.kind == FEATURE_NORM_RANGE ? hi[i] - lo[i] : std::sqrt(second[i] - mean[i] * mean[i]));
    lo_t[i] = lo[i];
    hi_t[i] = hi[i];
  }
  std::vector<std::vector<double>> z;
  for (size_t f = 0; f < x.size(); ++f) {
    std::vector<double> row(d);
    for (i32 i = 0; i < d; ++i) {
      const double v = x[f][i];
      if (f >= size_t(p.N)) {
        mean[i] = p.a * mean[i] + (1 - double(p.a)) * v;
        if (p.kind == FEATURE_NORM_RANGE) {
          if (v < lo_t[i]) lo_t[i] = lo[i] = v; else lo_t[i] *= p.b;
          if (v > hi_t[i]) hi_t[i] = hi[i] = v; else hi_t[i] *= p.b;
          scale[i] = floor_of(hi[i] - lo[i]);
        } else {
          second[i] = p.a * second[i] + (1 - double(p.a)) * v * v;
          scale[i] = floor_of(std::sqrt(second[i] - mean[i] * mean[i]));
        }
      }
      row[i] = (v - mean[i]) / scale[i];
    }
    z.push_back(row);
  }
  return z;
}

// Drives one row per call (repeating the call while it answers 3) and collects the answers and
// the emitted frames.
struct NormRun {
  std::vector<std::vector<i32>> answers;
  std::vector<std::vector<float>> frames;
};
NormRun run_norm(const Loaded& l, const std::vector<std::vector<float>>& x, i32 dim) {
  NormRun run;
  for (const std::vector<float>& row : x) {
    std::memcpy(l.tensor(0)->data, row.data(), sizeof(float) * row.size());
    std::vector<i32> answers;
    i32 a;
    do {
      a = l.forward();
      answers.push_back(a);
      if (a == 0 || a == 3) run.frames.emplace_back(l.floats(1), l.floats(1) + dim);
    } while (a == 3 && answers.size() < 100);
    run.answers.push_back(answers);
  }
  return run;
}

std::vector<std::vector<float>> random_frames(i32 count, i32 dim, u32 seed) {
  std::vector<std::vector<float>> x;
  for (i32 f = 0; f < count; ++f) x.push_back(random_floats(dim, -1.0f + 0.05f * f, 2.0f - 0.03f * f, seed + f));
  return x;
}

TEST(NnFrontendLayers, FeatureNormRingAndBurstsOverManyFrames) {
  for (i32 kind : {FEATURE_NORM_RANGE, FEATURE_NORM_VARIANCE}) {
    NormParams p;
    p.kind = kind;
    const std::vector<std::vector<float>> x = random_frames(40, p.dim, 100 + kind);
    Loaded l(norm_image(norm_record(p), {1, p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
    ASSERT_NE(l.net, nullptr);
    const NormRun run = run_norm(l, x, p.dim);
    // N = 8, P = 3, Q = 2: seven calls wait; the eighth emits frames 0..2; then two frames a call
    // until the backlog is gone, then one.
    const std::vector<std::vector<i32>> want_answers = {{2}, {2}, {2}, {2}, {2}, {2}, {2}, {3, 3, 0}, {3, 0},
                                                        {3, 0}, {3, 0}, {3, 0}, {3, 0}, {0}, {0}};
    for (size_t c = 0; c < want_answers.size(); ++c) EXPECT_EQ(run.answers[c], want_answers[c]) << kind << " " << c;
    for (size_t c = want_answers.size(); c < x.size(); ++c) EXPECT_EQ(run.answers[c], std::vector<i32>{0});
    ASSERT_EQ(run.frames.size(), x.size());
    const std::vector<std::vector<double>> z = normalised(p, x);
    for (size_t k = 0; k < run.frames.size(); ++k)
      for (i32 i = 0; i < p.dim; ++i) {
        const double want = k + 1 >= size_t(p.M) ? (z[k][i] + z[k - 1][i]) / 2 : z[k][i];
        EXPECT_NEAR(run.frames[k][i], want, 2e-5 * (1 + std::fabs(want))) << kind << " frame " << k << " " << i;
      }
  }
}

TEST(NnFrontendLayers, FeatureNormEdgeCases) {
  {  // N = 1 with constant input: the range is 0, the scale the floor.
    NormParams p;
    p.N = 1;
    p.M = 1;
    Loaded l(norm_image(norm_record(p), {p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
    ASSERT_NE(l.net, nullptr);
    const NormRun run = run_norm(l, std::vector<std::vector<float>>(3, std::vector<float>(p.dim, 0.7f)), p.dim);
    EXPECT_EQ(run.answers, (std::vector<std::vector<i32>>{{0}, {0}, {0}}));
    const FeatureNorm_V2P1* f = reinterpret_cast<const FeatureNorm_V2P1*>(l.layer());
    for (i32 i = 0; i < p.dim; ++i) EXPECT_EQ(f->scale[i], p.floor);
    for (const auto& frame : run.frames)
      for (float v : frame) EXPECT_EQ(v, 0.0f);
  }
  {  // Kind 0 after the warm-up: a value between the trackers keeps the extremes, trackers decay.
    NormParams p;
    p.N = 2;
    p.P = 100;
    Loaded l(norm_image(norm_record(p), {1, p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
    ASSERT_NE(l.net, nullptr);
    run_norm(l, {std::vector<float>(p.dim, -1.0f), std::vector<float>(p.dim, 3.0f)}, p.dim);
    const FeatureNorm_V2P1* f = reinterpret_cast<const FeatureNorm_V2P1*>(l.layer());
    run_norm(l, {std::vector<float>(p.dim, 0.5f), std::vector<float>(p.dim, 0.5f)}, p.dim);
    for (i32 i = 0; i < p.dim; ++i) {
      EXPECT_EQ(f->minimum[i], -1.0f);
      EXPECT_EQ(f->maximum[i], 3.0f);
      EXPECT_EQ(f->min_tracker[i], (-1.0f * p.b) * p.b);
      EXPECT_EQ(f->max_tracker[i], (3.0f * p.b) * p.b);
      EXPECT_EQ(f->scale[i], 4.0f);
    }
  }
  {  // P = 0, Q = 0: the whole backlog of N frames before the first 0; M = 1 emits each frame.
    NormParams p;
    p.N = 4;
    p.M = 1;
    p.P = 0;
    p.Q = 0;
    const std::vector<std::vector<float>> x = random_frames(6, p.dim, 7);
    Loaded l(norm_image(norm_record(p), {p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
    ASSERT_NE(l.net, nullptr);
    const NormRun run = run_norm(l, x, p.dim);
    EXPECT_EQ(run.answers, (std::vector<std::vector<i32>>{{2}, {2}, {2}, {3, 3, 3, 0}, {0}, {0}}));
    const std::vector<std::vector<double>> z = normalised(p, x);
    ASSERT_EQ(run.frames.size(), 6u);
    for (size_t k = 0; k < 6; ++k)
      for (i32 i = 0; i < p.dim; ++i) EXPECT_NEAR(run.frames[k][i], z[k][i], 1e-6) << k;
  }
  {  // Two rows where the first completes the warm-up: answer 3, the second row is not read.
    NormParams p;
    p.N = 3;
    p.P = 10;
    Loaded l(norm_image(norm_record(p), {2, p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
    ASSERT_NE(l.net, nullptr);
    const FeatureNorm_V2P1* f = reinterpret_cast<const FeatureNorm_V2P1*>(l.layer());
    std::vector<float> rows = random_floats(2 * p.dim, 0, 1, 3);
    std::memcpy(l.tensor(0)->data, rows.data(), sizeof(float) * rows.size());
    EXPECT_EQ(l.forward(), 2);
    EXPECT_EQ(l.forward(), 3);
    EXPECT_EQ(f->frames_in, 3);
    EXPECT_EQ(f->frames_out, 1);
    EXPECT_EQ(l.forward(), 3);  // pending: emits only
    EXPECT_EQ(f->frames_in, 3);
    EXPECT_EQ(l.forward(), 0);
    EXPECT_EQ(f->frames_out, 3);
    EXPECT_EQ(f->write_row, 0);
    EXPECT_EQ(l.init(), 0);  // init restarts the warm-up
    EXPECT_EQ(f->frames_in, 0);
    EXPECT_EQ(f->warm, 0);
    EXPECT_EQ(l.forward(), 2);
  }
}

TEST(NnFrontendLayers, FeatureNormBuilderAndGuards) {
  kvtest::NnLogCapture log;
  NormParams p;
  p.dim = 5;
  p.N = 4;
  std::vector<u8> r = norm_record(p);
  EXPECT_EQ(r.size(), (264u + 4 * 5 * (4 + 9) + 7) / 8 * 8);
  const FeatureNorm_V2P1* f = reinterpret_cast<const FeatureNorm_V2P1*>(r.data());
  EXPECT_EQ(f->scale_floor, p.floor);
  EXPECT_EQ(f->decay, p.b);
  EXPECT_EQ(f->smoothing, p.a);
  p.kind = FEATURE_NORM_VARIANCE;
  p.dim = 3;
  EXPECT_EQ(norm_record(p).size(), (264u + 4 * 3 * (4 + 6) + 7) / 8 * 8);

  struct Refused {
    const char* name;
    i32 kind, dim, N, M;
  };
  for (const Refused& c : {Refused{"kind 2", 2, 3, 4, 1}, Refused{"dim -1", 0, -1, 4, 1}, Refused{"N 0", 0, 3, 0, 1},
                           Refused{"M 0", 1, 3, 4, 0}, Refused{"huge", 0, 1 << 20, 1 << 20, 1}}) {
    u64 size = 0;
    EXPECT_EQ(normalizer_new_v2p1(nullptr, &size, 0, c.kind, c.dim, c.N, c.M, 0, 0, 0, 0, 0), nullptr) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
  }

  // Loads refused: fields patched into a well-formed record.
  struct Patch {
    const char* name;
    size_t offset;
    i32 value;
    const char* logged;
  };
  const Patch patches[] = {
      {"M 0", offsetof(FeatureNorm_V2P1, moving_avg_size), 0, "norm->moving_avg_size > 0"},
      {"kind 2", offsetof(FeatureNorm_V2P1, kind), 2, "0"},
      {"N 0", offsetof(FeatureNorm_V2P1, history), 0, "norm->history > 0"},
      {"dim past the record", offsetof(FeatureNorm_V2P1, dim), 6, "layer->size >= sizeof(record)"},
      {"N past the record", offsetof(FeatureNorm_V2P1, history), 9, "layer->size >= sizeof(record)"},
  };
  p = NormParams();
  for (const Patch& c : patches) {
    std::vector<u8> rec = norm_record(p);
    put<i32>(rec, c.offset, c.value);
    log.clear();
    Loaded l(norm_image(rec, {1, p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
    EXPECT_EQ(l.net, nullptr) << c.name;
    EXPECT_TRUE(log.hasAssert(c.logged)) << c.name;
  }

  // Tensors refused at init and forward: an input narrower than dim, an output smaller than dim.
  Loaded narrow(norm_image(norm_record(p), {1, p.dim - 1}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
  ASSERT_NE(narrow.net, nullptr);
  EXPECT_EQ(narrow.init(), 1);
  EXPECT_EQ(narrow.forward(), 1);
  Loaded small(norm_image(norm_record(p), {1, p.dim}, nn_dense_tensor(kData, {p.dim - 1}, DATATYPE_FLOAT32)));
  ASSERT_NE(small.net, nullptr);
  EXPECT_EQ(small.init(), 1);
  EXPECT_EQ(small.forward(), 1);
  EXPECT_EQ(normalizer_output_a_frame_v2p1(small.layer()), 1);
  // A ring row outside the ring.
  Loaded ok(norm_image(norm_record(p), {1, p.dim}, nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32)));
  ASSERT_NE(ok.net, nullptr);
  FeatureNorm_V2P1* g = reinterpret_cast<FeatureNorm_V2P1*>(ok.layer());
  g->read_row = -1;
  EXPECT_EQ(ok.forward(), 1);
  g->read_row = p.N;
  EXPECT_EQ(ok.forward(), 1);
  g->read_row = 0;
  g->write_row = p.N;
  EXPECT_EQ(ok.forward(), 1);
  // The slots point into the record; normalize_v2p1 uses the same statistics.
  EXPECT_EQ(ok.init(), 0);
  EXPECT_EQ(reinterpret_cast<u8*>(g->ring), reinterpret_cast<u8*>(g) + 264);
  EXPECT_EQ(g->sum, g->ring + p.dim * p.N);
  EXPECT_EQ(g->second_moment, nullptr);
  EXPECT_EQ(g->work, g->sum + 8 * p.dim);
  for (i32 i = 0; i < p.dim; ++i) {
    g->mean[i] = 1.0f + i;
    g->scale[i] = 2.0f;
  }
  const float in[3] = {3.0f, 3.0f, 3.0f};
  float out[3];
  EXPECT_EQ(normalize_v2p1(ok.layer(), out, in), out);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1.0f, 0.5f, 0.0f}));
}

}  // namespace
