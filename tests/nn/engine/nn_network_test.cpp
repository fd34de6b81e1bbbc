// Network images with fake layers: loading in place, refusal of corrupt images, planning in both
// modes, and the executor's handling of layer results.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/conv.h"
#include "nn/layers/gemm.h"
#include "nn/layers/no_op.h"
#include "nn/table/layer_table.h"
#include "support/nn_fake_layer.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::FakeLayerRecord;
using kvtest::NnImage;
using kvtest::NnImageWriter;
using kvtest::NnLogCapture;
using kvtest::NnPlacedImage;

constexpr u32 kData = TENSOR_FLAG_HAS_DATA;
constexpr u32 kScratch = TENSOR_FLAG_SCRATCH;

struct Loaded {
  std::unique_ptr<NnPlacedImage> placed;
  Network_V2P1* net = nullptr;
  u8* cursor = nullptr;

  u8* at(size_t offset) { return placed->data() + offset; }
  Tensor_V2P1* tensor(int i) { return net->tensor_infos->entries[i].tensor; }
  Layer_V2P1* layer(int i) { return net->layers->entries[i].layer; }
  FakeLayerRecord* fake(int i) { return reinterpret_cast<FakeLayerRecord*>(layer(i)); }
};

Loaded load(const std::vector<u8>& bytes, size_t phase = 0, const LayerLoader_V2P1* table = kvtest::nn_fake_loaders(),
            i32 count = kvtest::kFakeLoaderCount) {
  Loaded l;
  l.placed = std::make_unique<NnPlacedImage>(bytes, phase);
  l.cursor = l.placed->data();
  l.net = network_load_by_loaders_v2p1(&l.cursor, l.placed->size(), table, count);
  return l;
}

// A phase that puts the image's scratch area on a 128-byte boundary.
size_t scratch_phase(const NnImage& image) { return (128 - image.layout.scratch % 128) % 128; }

std::vector<float> iota(int n, float from) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + static_cast<float>(i);
  return v;
}

// Layers 0..n-1 with the given scripts, each reading tensor i and writing tensor i + 1; every
// tensor holds 4 floats of image data.
NnImage chain(const std::vector<std::vector<i32>>& scripts, u32 options = 0) {
  NnImageWriter w;
  const std::vector<float> v = iota(4, 1);
  for (size_t i = 0; i <= scripts.size(); ++i)
    w.addTensor("t" + std::to_string(i), kvtest::nn_dense_tensor(kData, {4}, DATATYPE_FLOAT32, v.data()));
  for (size_t i = 0; i < scripts.size(); ++i)
    w.addLayer("l" + std::to_string(i), kvtest::nn_fake_layer(scripts[i], options),
               {static_cast<i32>(i)}, {static_cast<i32>(i + 1)});
  w.setInputs({0});
  w.setOutputs({static_cast<i32>(scripts.size())});
  return w.write();
}

// Input x (data), scratch a, b, c and a second input w of layer 1:
//   l0: x -> a   l1: a, w -> b   l2: b -> c
NnImage small_net(i32 scratch, bool host = false, i32 plan_mode = 0) {
  NnImageWriter w;
  const std::vector<float> x = iota(3, 10);
  w.addTensor("x", kvtest::nn_dense_tensor(kData | TENSOR_FLAG_ALIGN_128, {3}, DATATYPE_FLOAT32, x.data()));
  w.addTensor("a", kvtest::nn_dense_tensor(kScratch, {3}, DATATYPE_FLOAT32));
  w.addTensor("b", kvtest::nn_dense_tensor(kScratch | TENSOR_FLAG_ALIGN_128, {4}, DATATYPE_FLOAT32));
  w.addTensor("c", kvtest::nn_dense_tensor(kScratch, {5}, DATATYPE_INT8));
  w.addTensor("w", kvtest::nn_dense_tensor(kScratch, {2}, DATATYPE_FLOAT32));
  w.setInputs({0});
  w.setOutputs({3});
  w.addLayer("l0", kvtest::nn_fake_layer({0}), {0}, {1});
  w.addLayer("l1", kvtest::nn_fake_layer({0}), {1, 4}, {2});
  w.addLayer("l2", kvtest::nn_fake_layer({0}), {2}, {3});
  w.setScratch(scratch, host);
  w.setPlanMode(plan_mode);
  w.setTrailing(16);
  return w.write();
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(NnNetworkLoad, PatchesEveryPointerInPlaceWhateverThePaddingHolds) {
  for (bool filled : {false, true}) {
    NnImage image = small_net(256);
    if (filled) image.fillPadding(0xA5);
    NnLogCapture log;
    Loaded l = load(image.bytes, 24);
    ASSERT_NE(l.net, nullptr) << filled;
    EXPECT_EQ(log.size(), 0u);
    Network_V2P1* net = l.net;
    const kvtest::NnImageLayout& lay = image.layout;
    EXPECT_EQ(reinterpret_cast<u8*>(net), l.at(0));
    EXPECT_EQ(l.cursor, l.at(lay.end));
    EXPECT_EQ(reinterpret_cast<u8*>(net->tensor_infos), l.at(lay.tensor_list));
    ASSERT_EQ(net->tensor_infos->count, 5);
    const char* names[5] = {"x", "a", "b", "c", "w"};
    for (int i = 0; i < 5; ++i) {
      EXPECT_STREQ(net->tensor_infos->entries[i].name, names[i]);
      EXPECT_EQ(net->tensor_infos->entries[i].name, reinterpret_cast<char*>(l.at(lay.tensor_names[i])));
      EXPECT_EQ(reinterpret_cast<u8*>(l.tensor(i)), l.at(lay.tensor_records[i]));
    }
    EXPECT_TRUE(IS_ALIGNED(l.tensor(0)->data, 128));
    EXPECT_EQ(l.tensor(1)->data, nullptr);
    EXPECT_EQ(reinterpret_cast<u8*>(net->input_indices), l.at(lay.inputs.indices));
    EXPECT_EQ(reinterpret_cast<u8*>(net->inputs), l.at(lay.inputs.list));
    EXPECT_EQ(net->inputs->plist[0], &net->tensor_infos->entries[0]);
    EXPECT_EQ(reinterpret_cast<u8*>(net->output_indices), l.at(lay.outputs.indices));
    EXPECT_EQ(net->outputs->plist[0], &net->tensor_infos->entries[3]);
    EXPECT_EQ(network_get_inputs_v2p1(net), net->inputs);
    EXPECT_EQ(network_get_outputs_v2p1(net), net->outputs);
    EXPECT_EQ(reinterpret_cast<u8*>(net->layers), l.at(lay.layer_table));
    ASSERT_EQ(net->layers->count, 3);
    for (int i = 0; i < 3; ++i) {
      const LayerInfo_V2P1& e = net->layers->entries[i];
      Layer_V2P1* layer = l.layer(i);
      EXPECT_EQ(reinterpret_cast<u8*>(layer), l.at(lay.layers[i].record));
      EXPECT_EQ(e.name, reinterpret_cast<char*>(l.at(lay.layers[i].name)));
      EXPECT_EQ(reinterpret_cast<u8*>(e.input_indices), l.at(lay.layers[i].inputs.indices));
      EXPECT_EQ(reinterpret_cast<u8*>(e.outputs), l.at(lay.layers[i].outputs.list));
      EXPECT_EQ(layer->inputs, e.inputs);
      EXPECT_EQ(layer->outputs, e.outputs);
      EXPECT_EQ(layer->index, i);
      EXPECT_EQ(layer->prev, i > 0 ? l.layer(i - 1) : nullptr);
      EXPECT_EQ(layer->next, i < 2 ? l.layer(i + 1) : nullptr);
      EXPECT_EQ(layer->extra, nullptr);
      EXPECT_NE(layer->forward, nullptr);
    }
    EXPECT_EQ(l.layer(1)->input, l.tensor(1));
    EXPECT_EQ(l.layer(1)->inputs->plist[1], &net->tensor_infos->entries[4]);
    EXPECT_EQ(l.layer(1)->output, l.tensor(2));
    EXPECT_EQ(net->scratch, l.at(lay.scratch));
    EXPECT_EQ(net->trailing, l.at(lay.trailing));
    EXPECT_EQ(net->planner, nullptr);
    EXPECT_EQ(network_get_tensor_info_v2p1(net, 4), &net->tensor_infos->entries[4]);
    EXPECT_EQ(network_get_tensor_info_v2p1(net, 5), nullptr);
    EXPECT_EQ(network_get_tensor_info_v2p1(net, -1), nullptr);
  }
}

TEST(NnNetworkLoad, WrongStartCodeOrVersionStillLoads) {
  NnImage image = small_net(64);
  image.setStartCode(0x12345678);
  image.setVersion(3);
  NnLogCapture log;
  Loaded l = load(image.bytes);
  EXPECT_NE(l.net, nullptr);
  EXPECT_TRUE(log.hasAssert("net->startcode == NETWORK_START_CODE"));
  EXPECT_TRUE(log.hasAssert("net->version == NETWORK_VERSION"));
  EXPECT_EQ(log.size(), 2u);
}

TEST(NnNetworkLoad, TotalSizeAgainstTheLength) {
  NnImage image = small_net(64);
  const i32 total = static_cast<i32>(image.bytes.size());
  NnPlacedImage placed(image.bytes, 0);
  u8* cursor = placed.data();
  EXPECT_EQ(network_load_by_loaders_v2p1(&cursor, total - 1, kvtest::nn_fake_loaders(), kvtest::kFakeLoaderCount),
            nullptr);
  EXPECT_EQ(cursor, placed.data());
  EXPECT_EQ(placed.bytes(), image.bytes);  // nothing written
  EXPECT_NE(network_load_by_loaders_v2p1(&cursor, total, kvtest::nn_fake_loaders(), kvtest::kFakeLoaderCount),
            nullptr);
  EXPECT_EQ(cursor, placed.data() + total);

  // A longer buffer: the image still ends at its own total size.
  std::vector<u8> longer = image.bytes;
  longer.resize(longer.size() + 40, 0xCC);
  NnPlacedImage more(longer, 0);
  cursor = more.data();
  EXPECT_NE(network_load_by_loaders_v2p1(&cursor, more.size(), kvtest::nn_fake_loaders(), kvtest::kFakeLoaderCount),
            nullptr);
  EXPECT_EQ(cursor, more.data() + total);
}

TEST(NnNetworkLoad, NegativeIndexGivesAnEmptySlot) {
  NnImage image = small_net(64);
  image.setIndex(0, false, 0, -1);
  image.setIndex(-1, true, 0, -1);
  Loaded l = load(image.bytes);
  ASSERT_NE(l.net, nullptr);
  EXPECT_EQ(l.layer(0)->inputs->plist[0], nullptr);
  EXPECT_EQ(l.layer(0)->input, nullptr);
  EXPECT_EQ(l.net->outputs->plist[0], nullptr);
  EXPECT_EQ(tensor_info_p_get_v2p1(l.net->outputs, 0), nullptr);
}

// Index and pointer lists of different counts: the mismatch is logged and the image loads with
// the slots both lists hold; a pointer slot past the indices stays null.
TEST(NnNetworkLoad, ListsOfDifferentCountsUseTheSmallerCount) {
  NnImage image = small_net(64);
  image.setPointerListCount(1, false, 3);
  NnLogCapture log;
  Loaded l = load(image.bytes);
  ASSERT_NE(l.net, nullptr);
  EXPECT_TRUE(log.hasAssert("p->count == indices->count"));
  // Layer 1 has two inputs: their slots are filled, the third pointer slot stays null.
  const TensorInfoP_V2P1* ins = l.layer(1)->inputs;
  ASSERT_EQ(ins->count, 3);
  EXPECT_NE(ins->plist[0], nullptr);
  EXPECT_NE(ins->plist[1], nullptr);
  EXPECT_EQ(ins->plist[2], nullptr);
}

TEST(NnNetworkLoad, UnknownTypeFailsWithItsLine) {
  for (u32 type : {99u, 156u, 0u}) {
    NnImage image = small_net(64);
    for (int i = 0; i < 3; ++i) image.setLayerType(i, type);
    for (bool builtin : {false, true}) {
      NnLogCapture log;
      Loaded l = builtin ? load(image.bytes, 0, layer_loaders_v2p1, LAYER_TYPE_COUNT_V2P1) : load(image.bytes);
      EXPECT_EQ(l.net, nullptr);
      EXPECT_EQ(l.cursor, l.at(0));
      EXPECT_TRUE(log.has("Failed to load layer type:" + std::to_string(type) + "(Unknown)\n")) << type;
    }
  }
}

TEST(NnNetworkLoad, LoaderTableCoversEveryTypeInOrder) {
  const LayerLoader_V2P1* table = nullptr;
  EXPECT_EQ(layer_get_all_loaders_v2p1(&table), 56);
  ASSERT_EQ(table, layer_loaders_v2p1);
  for (int i = 0; i < 56; ++i) {
    EXPECT_EQ(table[i].type, static_cast<u32>(100 + i));
    EXPECT_NE(table[i].load, nullptr);
  }
  EXPECT_EQ(table[19].load, table[20].load);  // Constant and NoOp share a loader
  EXPECT_EQ(table[19].load, &no_op_load_v2p1);
  EXPECT_EQ(table[0].load, &conv_load_v2p1);
  EXPECT_EQ(table[53].load, &gemm_load_v2p1);
  EXPECT_STREQ(layer_name(99), "Unknown");
  EXPECT_STREQ(layer_name(156), "Unknown");
  EXPECT_STREQ(layer_name(100), "Conv");
  EXPECT_STREQ(layer_name(119), "Constant");
  EXPECT_STREQ(layer_name(120), "NoOp");
  EXPECT_STREQ(layer_name(122), "Feature");
  EXPECT_STREQ(layer_name(146), "FstOP");
  EXPECT_STREQ(layer_name(155), "BinaryConcat");
  EXPECT_STREQ(layer_names_v2p1[9], "FeatureNorm");
}

// Every built-in loader, handed a bare layer header without tensors, either fails the load with
// the type's line or loads the record; it reads nothing outside the image.
TEST(NnNetworkLoad, EveryBuiltInLoaderHandlesABareRecord) {
  for (u32 type = 100; type <= 155; ++type) {
    NnImageWriter w;
    w.addLayer("bare", kvtest::nn_layer_record(type, 0), {}, {});
    NnLogCapture log;
    Loaded l = load(w.write().bytes, 0, layer_loaders_v2p1, LAYER_TYPE_COUNT_V2P1);
    if (l.net) {
      EXPECT_EQ(l.layer(0)->type, type);
    } else {
      EXPECT_TRUE(log.has("Failed to load layer type:" + std::to_string(type) + "(" + layer_name(static_cast<i32>(type)) +
                          ")\n"))
          << type;
    }
  }
}

TEST(NnNetworkLoad, LayerLoadReportsALoaderThatMovesTheCursorElsewhere) {
  std::vector<u8> record = kvtest::nn_layer_record(120, 0, 128);
  NnPlacedImage img(record, 0);
  u8* cursor = img.data();
  LayerInfo_V2P1 info{};
  NnLogCapture log;
  Layer_V2P1* layer = layer_load_v2p1(&cursor, &info, [](u8** c, LayerInfo_V2P1* i) {
    return layer_load_base_v2p1(c, nullptr, i, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(layer, reinterpret_cast<Layer_V2P1*>(img.data()));
  EXPECT_EQ(cursor, img.data() + 128);
  EXPECT_EQ(log.size(), 0u);

  cursor = img.data();
  layer = layer_load_v2p1(&cursor, &info, [](u8** c, LayerInfo_V2P1*) {
    *c += 64;
    return reinterpret_cast<Layer_V2P1*>(*c - 64);
  });
  EXPECT_NE(layer, nullptr);
  EXPECT_TRUE(log.hasAssert("buffer == buffer_end"));
  EXPECT_EQ(cursor, img.data() + 64);
}

// Each knob makes the loader refuse the image; under ASan the bytes around the image are
// poisoned, so the refusal must come without a read outside it.
TEST(NnNetworkLoad, CorruptionKnobsAreRefused) {
  const NnImage base = small_net(128);
  const i32 total = static_cast<i32>(base.bytes.size());
  struct Knob {
    const char* what;
    void (*apply)(NnImage&);
  };
  const Knob knobs[] = {
      {"total size below the header", [](NnImage& m) { m.setTotalSize(104); }},
      {"total size negative", [](NnImage& m) { m.setTotalSize(-8); }},
      {"tensor count huge", [](NnImage& m) { m.setTensorCount(1 << 28); }},
      {"tensor count negative", [](NnImage& m) { m.setTensorCount(-1); }},
      {"layer count huge", [](NnImage& m) { m.setLayerCount(100000); }},
      {"layer count negative", [](NnImage& m) { m.setLayerCount(-2); }},
      {"network index past the tensors", [](NnImage& m) { m.setIndex(-1, false, 0, 5); }},
      {"layer index past the tensors", [](NnImage& m) { m.setIndex(1, false, 1, 1 << 30); }},
      {"index count huge", [](NnImage& m) { m.setIndexCount(-1, true, 1 << 29); }},
      {"index count negative", [](NnImage& m) { m.setIndexCount(2, true, -1); }},
      {"layer type unknown", [](NnImage& m) { m.setLayerType(2, 157); }},
      {"layer size below its header", [](NnImage& m) { m.setLayerSize(0, 88); }},
      {"layer size not a multiple of 8", [](NnImage& m) { m.setLayerSize(0, 172); }},
      {"layer size past the image", [](NnImage& m) { m.setLayerSize(2, 1 << 20); }},
      {"layer size negative", [](NnImage& m) { m.setLayerSize(1, -168); }},
      {"tensor size past the image", [](NnImage& m) { m.setTensorField(4, 0, 1 << 24); }},
      {"tensor size zero", [](NnImage& m) { m.setTensorField(1, 0, 0); }},
      {"tensor dims past its data", [](NnImage& m) {
         m.setTensorField(0, 64, 1000);
         m.setTensorField(0, 16, 1000);
       }},
      {"tensor padding negative", [](NnImage& m) { m.setTensorField(0, 24, -16); }},
      {"tensor shift past its padding", [](NnImage& m) { m.setTensorField(0, 56, 200); }},
      {"tensor rank 6", [](NnImage& m) { m.setTensorField(2, 12, 6); }},
      {"scratch size past the image", [](NnImage& m) { m.setScratchSize(4096); }},
      {"scratch size negative", [](NnImage& m) { m.setScratchSize(-64); }},
      {"trailing size past the image", [](NnImage& m) { m.setTrailingSize(24); }},
      {"trailing size negative", [](NnImage& m) { m.setTrailingSize(-16); }},
  };
  for (const Knob& k : knobs) {
    NnImage image = base;
    k.apply(image);
    NnLogCapture log;
    Loaded l = load(image.bytes, 8);
    EXPECT_EQ(l.net, nullptr) << k.what;
    EXPECT_EQ(l.cursor, l.at(0)) << k.what;
  }
  // Every truncation of the image, with the total size saying so, is refused too.
  for (i32 n = 0; n < total; ++n) {
    NnImage image = base;
    if (n >= 8) image.setTotalSize(n);
    image.bytes.resize(static_cast<size_t>(n));
    NnLogCapture log;
    Loaded l = load(image.bytes, 40);
    EXPECT_EQ(l.net, nullptr) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Scratch memory and planning

TEST(NnNetworkPlan, HostScratchIsInstalledByTheCaller) {
  NnImage image = small_net(192, true);
  Loaded l = load(image.bytes);
  ASSERT_NE(l.net, nullptr);
  EXPECT_EQ(l.net->scratch, nullptr);
  EXPECT_EQ(l.cursor, l.at(image.layout.end));
  void* buffer = reinterpret_cast<void*>(1);
  i32 size = 0;
  EXPECT_EQ(network_get_scratch_buffer_v2p1(l.net, &buffer, &size), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 192);
  EXPECT_EQ(network_get_scratch_buffer_v2p1(l.net, nullptr, &size), 0);

  alignas(128) static u8 area[256 + 64];
  EXPECT_EQ(network_set_scratch_buffer_v2p1(l.net, area, 191), 1);
  EXPECT_EQ(network_set_scratch_buffer_v2p1(l.net, nullptr, 400), 1);
  EXPECT_EQ(l.net->scratch, nullptr);
  EXPECT_EQ(l.net->scratch_size, 192);
  EXPECT_EQ(network_set_scratch_buffer_v2p1(l.net, area, 256), 0);
  EXPECT_EQ(l.net->scratch, area);
  EXPECT_EQ(l.net->scratch_size, 256);
}

TEST(NnNetworkPlan, FirstInitArmsAndTheSecondPlacesInListOrder) {
  NnImage image = small_net(512);
  Loaded l = load(image.bytes, scratch_phase(image));
  ASSERT_NE(l.net, nullptr);
  u8* const s = l.net->scratch;
  ASSERT_TRUE(IS_ALIGNED(s, 128));

  NnLogCapture log;
  EXPECT_EQ(network_forward_v2p1(l.net), nullptr);  // no scratch memory yet
  EXPECT_EQ(l.net->status, 1);
  EXPECT_TRUE(log.has("error scratch tensor without memory, tensor:a\n"));
  EXPECT_EQ(l.fake(0)->forward_calls, 0);

  EXPECT_EQ(network_init_v2p1(l.net), 0);
  EXPECT_TRUE(l.net->flags & NETWORK_FLAG_PLAN_ARMED);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(l.tensor(i)->data, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.fake(i)->init_calls, 1);

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(network_init_v2p1(l.net), 0);
    EXPECT_EQ(l.net->status, 0);
    EXPECT_EQ(l.tensor(1)->data, s);        // a: 12 bytes
    EXPECT_EQ(l.tensor(2)->data, s + 128);  // b: 128-aligned, 16 bytes
    EXPECT_EQ(l.tensor(3)->data, s + 144);  // c: 5 bytes
    EXPECT_EQ(l.tensor(4)->data, s + 152);  // w: 8-aligned, 8 bytes
    EXPECT_EQ(l.net->scratch_used, 160);
  }
  EXPECT_NE(network_forward_v2p1(l.net), nullptr);
}

TEST(NnNetworkPlan, ExhaustedScratchInModeZeroFailsAndNoPassRuns) {
  NnImage image = small_net(150);
  Loaded l = load(image.bytes, scratch_phase(image));
  ASSERT_NE(l.net, nullptr);
  network_init_v2p1(l.net);
  NnLogCapture log;
  EXPECT_EQ(network_init_v2p1(l.net), 1);
  EXPECT_EQ(l.net->status, 1);
  EXPECT_TRUE(log.has("error tensor_set_buffer_v2p1, tensor:w\n"));
  EXPECT_NE(l.tensor(3)->data, nullptr);
  EXPECT_EQ(l.tensor(4)->data, nullptr);
  EXPECT_EQ(network_forward_v2p1(l.net), nullptr);
  EXPECT_EQ(l.net->status, 1);
  EXPECT_EQ(l.fake(0)->forward_calls, 0);
}

TEST(NnNetworkPlan, UnknownPlanModeAndFailingInitsAnswerOne) {
  {
    NnImage image = small_net(512, false, 2);
    Loaded l = load(image.bytes);
    NnLogCapture log;
    EXPECT_EQ(network_init_v2p1(l.net), 1);
    EXPECT_EQ(l.net->status, 1);
    EXPECT_TRUE(log.hasAssert("0"));
  }
  {
    NnImageWriter w;
    w.addTensor("x", kvtest::nn_dense_tensor(kData, {2}, DATATYPE_FLOAT32));
    w.addTensor("y", kvtest::nn_dense_tensor(kScratch, {2}, DATATYPE_FLOAT32));
    w.addLayer("good", kvtest::nn_fake_layer({0}), {0}, {1});
    w.addLayer("bad", kvtest::nn_fake_layer({0}, 0, 1), {1}, {0});
    w.setScratch(64);
    Loaded l = load(w.write().bytes);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(network_init_v2p1(l.net), 1);
      EXPECT_EQ(l.net->status, 1);
    }
    EXPECT_EQ(l.fake(0)->init_calls, 3);
    EXPECT_FALSE(l.net->flags & NETWORK_FLAG_PLAN_ARMED);
    EXPECT_EQ(l.tensor(1)->data, nullptr);
  }
}

TEST(NnNetworkPlan, PlannerCallbackReplacesPlanning) {
  NnImage image = small_net(512);
  Loaded l = load(image.bytes);
  EXPECT_EQ(network_set_scratch_buffer_init_v2p1(l.net, [](Network_V2P1* net) { return net->layers->count + 40; }), 0);
  l.net->status = 9;
  EXPECT_EQ(network_init_v2p1(l.net), 43);
  EXPECT_EQ(network_init_v2p1(l.net), 43);
  EXPECT_EQ(l.net->status, 9);
  EXPECT_EQ(l.fake(2)->init_calls, 2);
  EXPECT_EQ(l.tensor(1)->data, nullptr);
  // Loading again clears the callback.
  u8* cursor = l.at(0);
  ASSERT_EQ(network_load_by_loaders_v2p1(&cursor, l.placed->size(), kvtest::nn_fake_loaders(), kvtest::kFakeLoaderCount),
            l.net);
  EXPECT_EQ(l.net->planner, nullptr);
  EXPECT_EQ(network_reformat_tensors_v2p1(l.net), 0);
}

// Mode 1: l0 front, l1 back (with its second input), l2 in place on l1's output, l3 front again.
NnImage alternating_net(i32 scratch, bool host = false, i32 v_elems = 4) {
  NnImageWriter w;
  const std::vector<float> x = iota(4, 100);
  w.addTensor("x", kvtest::nn_dense_tensor(kData, {4}, DATATYPE_FLOAT32, x.data()));
  w.addTensor("a", kvtest::nn_dense_tensor(kScratch, {4}, DATATYPE_FLOAT32));
  w.addTensor("b", kvtest::nn_dense_tensor(kScratch, {4}, DATATYPE_FLOAT32));
  w.addTensor("w", kvtest::nn_dense_tensor(kScratch, {2}, DATATYPE_FLOAT32));
  w.addTensor("v", kvtest::nn_dense_tensor(kScratch | TENSOR_FLAG_IN_PLACE, {v_elems}, DATATYPE_FLOAT32));
  w.addTensor("c", kvtest::nn_dense_tensor(kScratch, {4}, DATATYPE_FLOAT32));
  w.setInputs({0});
  w.setOutputs({5});
  w.addLayer("l0", kvtest::nn_fake_layer({0}, kvtest::kFakeCopy), {0}, {1});
  w.addLayer("l1", kvtest::nn_fake_layer({0}, kvtest::kFakeCopy), {1, 3}, {2});
  w.addLayer("l2", kvtest::nn_fake_layer({0}, kvtest::kFakeCopy), {2}, {4});
  w.addLayer("l3", kvtest::nn_fake_layer({0}, kvtest::kFakeCopy), {4}, {5});
  w.setScratch(scratch, host);
  w.setPlanMode(1);
  return w.write();
}

TEST(NnNetworkPlan, ModeOneAlternatesEndsAndVisitsTheLastLayer) {
  NnImage image = alternating_net(128);
  Loaded l = load(image.bytes, scratch_phase(image));
  ASSERT_NE(l.net, nullptr);
  u8* const s = l.net->scratch;
  EXPECT_EQ(network_init_v2p1(l.net), 0);
  EXPECT_EQ(network_init_v2p1(l.net), 0);
  EXPECT_EQ(l.tensor(1)->data, s);                   // a: front
  EXPECT_EQ(l.tensor(2)->data, s + 112);             // b: back
  EXPECT_EQ(l.tensor(3)->data, s + 104);             // w: below b
  EXPECT_EQ(l.tensor(4)->data, l.tensor(2)->data);   // v: in place on b
  EXPECT_EQ(l.tensor(5)->data, s);                   // c: front again
  Tensor_V2P1* out = network_forward_v2p1(l.net);
  ASSERT_EQ(out, l.tensor(5));
  EXPECT_EQ(l.net->status, 0);
  const std::vector<float> x = iota(4, 100);
  EXPECT_EQ(std::memcmp(out->data, x.data(), 16), 0);
}

TEST(NnNetworkPlan, ModeOneReportsATensorThatDoesNotFit) {
  // w finds no room; v would share b's 16 bytes with 20 of its own.
  struct Case {
    i32 scratch, v_elems;
    const char* line;
  };
  const Case cases[] = {{16, 4, "error tensor_set_buffer_v2p1, tensor:w\n"},
                        {128, 5, "error tensor_set_buffer_v2p1, tensor:v\n"}};
  for (const Case& c : cases) {
    NnImage image = alternating_net(c.scratch, false, c.v_elems);
    Loaded l = load(image.bytes, scratch_phase(image));
    ASSERT_NE(l.net, nullptr);
    network_init_v2p1(l.net);
    NnLogCapture log;
    EXPECT_EQ(network_init_v2p1(l.net), 1);
    EXPECT_EQ(l.net->status, 1);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_EQ(l.tensor(1)->data, nullptr);
    EXPECT_EQ(network_forward_v2p1(l.net), nullptr);
    EXPECT_EQ(l.fake(0)->forward_calls, 0);
  }
}

TEST(NnNetworkPlan, ReplanningMovesScratchTensorsToTheNewArea) {
  for (i32 mode : {0, 1}) {
    NnImage image = alternating_net(128, true);
    image.put<i32>(offsetof(Network_V2P1, plan_mode), mode);
    Loaded l = load(image.bytes);
    ASSERT_NE(l.net, nullptr);
    alignas(128) static u8 first[128], second[128];
    network_init_v2p1(l.net);
    ASSERT_EQ(network_set_scratch_buffer_v2p1(l.net, first, 128), 0);
    ASSERT_EQ(network_init_v2p1(l.net), 0);
    EXPECT_EQ(l.tensor(1)->data, first);
    ASSERT_EQ(network_set_scratch_buffer_v2p1(l.net, second, 128), 0);
    ASSERT_EQ(network_init_v2p1(l.net), 0);
    for (int i : {1, 2, 3, 5}) {
      const u8* p = static_cast<const u8*>(l.tensor(i)->data);
      EXPECT_TRUE(p >= second && p < second + 128) << mode << " tensor " << i;
    }
  }
}

TEST(NnNetworkPlan, PlacementHelpersCountAlignmentAndStayInsideTheArea) {
  std::vector<u8> r = kvtest::nn_dense_tensor(kScratch | TENSOR_FLAG_ALIGN_128, {3}, DATATYPE_FLOAT32);
  Tensor_V2P1* t = reinterpret_cast<Tensor_V2P1*>(r.data());
  alignas(128) static u8 area[512];
  // From the back: 12 bytes below `used` from the end, the start aligned down to 128.
  u8* end = area + 384;
  EXPECT_EQ(network_assign_tensor_buffer_reverse_order_v2p1(t, &end, 8, 376), 128);
  EXPECT_EQ(t->data, area + 256);
  // Already placed: left alone.
  EXPECT_EQ(network_assign_tensor_buffer_reverse_order_v2p1(t, &end, 8, 376), 8);
  t->data = nullptr;
  // The aligned start would lie below the area.
  EXPECT_EQ(network_assign_tensor_buffer_reverse_order_v2p1(t, &end, 8, 100) > 8, true);
  EXPECT_EQ(t->data, nullptr);

  u8* cursor = area + 8;
  EXPECT_EQ(network_assign_tensor_buffer_in_order_v2p1(t, &cursor, 131), 12);
  EXPECT_EQ(t->data, nullptr);  // 120 bytes of rounding and 12 of data need 132
  EXPECT_EQ(network_assign_tensor_buffer_in_order_v2p1(t, &cursor, 132), 12);
  EXPECT_EQ(t->data, area + 128);
  EXPECT_EQ(cursor, area + 140);

  std::vector<u8> b = kvtest::nn_binary_tensor(kScratch, {2, 64}, {8, 64}, DATATYPE_2BIT);
  Tensor_V2P1* bt = reinterpret_cast<Tensor_V2P1*>(b.data());
  end = area + 500;
  EXPECT_EQ(network_assign_tensor_buffer_reverse_order_v2p1(bt, &end, 4, 400), 20);
  EXPECT_EQ(nn_tensor_data(bt), area + 480);
  EXPECT_EQ(reinterpret_cast<BinaryTensor_V2P1*>(b.data())->byte_size, 16);
}

// ---------------------------------------------------------------------------------------------
// Execution

struct PassCase {
  const char* what;
  std::vector<std::vector<i32>> scripts;
  bool output;                 // the pass returns the last layer's output
  i32 status;                  // status afterwards
  std::vector<i32> calls;      // forward calls per layer
  const char* logged;          // a line the pass logs, or null
};

TEST(NnNetworkForward, ResultsOfTheLayers) {
  const PassCase cases[] = {
      {"needs input", {{2}}, false, 2, {1}, nullptr},
      {"done", {{0}}, true, 0, {1}, nullptr},
      {"pending output twice", {{3, 3, 0}, {0}}, true, 0, {3, 3}, nullptr},
      {"resume then input runs out", {{3, 0}, {2}}, false, 2, {2, 2}, nullptr},
      {"resume then done", {{3, 0}, {2, 0}}, true, 0, {2, 2}, nullptr},
      {"pending in the middle", {{0}, {3, 0}, {0}}, true, 0, {1, 2, 2}, nullptr},
      {"error", {{0}, {1}, {0}}, false, 1, {1, 1, 0}, "Unexpected result:1 from layer[1]"},
      {"unknown result", {{7}, {0}}, false, 1, {1, 0}, "Unexpected result:7 from layer[0]"},
      {"nine pending levels", std::vector<std::vector<i32>>(9, {3, 0}), true, 0,
       std::vector<i32>{2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
      {"ten pending levels", std::vector<std::vector<i32>>(10, {3, 0}), false, 1,
       std::vector<i32>(10, 1), "Resume stack overflow at layer[9]\n"},
  };
  // Every pass sets the status, whatever an earlier planning or pass left there: 0 after a good
  // pass, or any other value. A failed pass (a refusal, an unknown result, a resume stack that
  // would overflow) leaves a non-zero status.
  for (const i32 before : {0, 77}) {
    for (const PassCase& c : cases) {
      NnImage image = chain(c.scripts);
      Loaded l = load(image.bytes);
      ASSERT_NE(l.net, nullptr) << c.what;
      network_init_v2p1(l.net);
      network_init_v2p1(l.net);
      l.net->status = before;
      NnLogCapture log;
      Tensor_V2P1* out = network_forward_v2p1(l.net);
      const int n = static_cast<int>(c.scripts.size());
      EXPECT_EQ(out, c.output ? l.tensor(n) : nullptr) << c.what;
      EXPECT_EQ(l.net->status, c.status) << c.what << " after status " << before;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(l.fake(i)->forward_calls, c.calls[static_cast<size_t>(i)]) << c.what << " layer " << i;
        EXPECT_EQ(l.layer(i)->calls, c.calls[static_cast<size_t>(i)]);
      }
      if (c.logged) {
        EXPECT_TRUE(log.has(c.logged)) << c.what;
      }
    }
  }
}

TEST(NnNetworkForward, StartingLayerIsOnlyCheckedAndAnEmptyTableFails) {
  NnImage image = chain({{0}, {0}, {0}});
  Loaded l = load(image.bytes);
  NnLogCapture log;
  EXPECT_EQ(network_forward_from_v2p1(l.net, 5), l.tensor(3));
  EXPECT_TRUE(log.hasAssert("from<net->layers->count"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.fake(i)->forward_calls, 1);
  log.clear();
  EXPECT_EQ(network_forward_from_v2p1(l.net, 2), l.tensor(3));
  EXPECT_EQ(log.size(), 0u);

  NnImageWriter w;
  w.addTensor("x", kvtest::nn_dense_tensor(kData, {2}, DATATYPE_FLOAT32));
  Loaded e = load(w.write().bytes);
  ASSERT_NE(e.net, nullptr);
  EXPECT_EQ(network_forward_v2p1(e.net), nullptr);
  EXPECT_EQ(e.net->status, 1);
}

// A good pass and then a failing one: the status follows each pass (it does not keep the 0).
TEST(NnNetworkForward, AFailedPassAfterAGoodOneSetsAFailureStatus) {
  struct Case {
    const char* what;
    std::vector<std::vector<i32>> scripts;  // the first pass answers 0 everywhere
    const char* logged;
  };
  const Case cases[] = {
      {"a layer refuses", {{0}, {0, 1}}, "Unexpected result:1 from layer[1]"},
      {"an unknown result", {{0, 7}}, "Unexpected result:7 from layer[0]"},
      {"one level more than the resume stack holds", std::vector<std::vector<i32>>(10, {0, 3, 0}),
       "Resume stack overflow at layer[9]\n"},
  };
  for (const Case& c : cases) {
    NnImage image = chain(c.scripts);
    Loaded l = load(image.bytes);
    ASSERT_NE(l.net, nullptr) << c.what;
    network_init_v2p1(l.net);
    network_init_v2p1(l.net);
    NnLogCapture log;
    EXPECT_EQ(network_forward_v2p1(l.net), l.tensor(static_cast<int>(c.scripts.size()))) << c.what;
    EXPECT_EQ(l.net->status, 0) << c.what;
    EXPECT_EQ(network_forward_v2p1(l.net), nullptr) << c.what;
    EXPECT_EQ(l.net->status, 1) << c.what;
    EXPECT_TRUE(log.has(c.logged)) << c.what;
    EXPECT_EQ(log.size(), 1u) << c.what;
  }
}

TEST(NnNetworkForward, CyclingLayerRunsItsDownstreamEveryTime) {
  NnImage image = chain({{3, 3, 0}, {0}}, kvtest::kFakeCycle);
  Loaded l = load(image.bytes);
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(network_forward_v2p1(l.net), l.tensor(2));
    EXPECT_EQ(l.fake(1)->forward_calls, 3 * pass);
  }
}

// ---------------------------------------------------------------------------------------------
// Layer record basics

TEST(NnLayerBase, HeaderBuilderChecksItsSize) {
  NnLogCapture log;
  alignas(8) u8 buf[96];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(layer_new_v2p1(buf, nullptr, 0, 120, 0), nullptr);
  EXPECT_TRUE(log.hasAssert("size"));
  u64 size = 96;
  EXPECT_EQ(layer_new_v2p1(buf, &size, 5, 133, 7), buf);
  EXPECT_EQ(log.count("assert(buffer && *size>=sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8)) FAILED\n"), 0);
  const Layer_V2P1* layer = reinterpret_cast<const Layer_V2P1*>(buf);
  EXPECT_EQ(layer->type, 133u);
  EXPECT_EQ(layer->size, 96);
  EXPECT_EQ(layer->reserved, 7u);
  EXPECT_EQ(layer->flags, 5u);
  EXPECT_EQ(buf[16], 0xEE);  // the rest is the builder's to zero
  size = 44;
  EXPECT_EQ(layer_new_v2p1(buf, &size, 0, 120, 0), buf);
  EXPECT_TRUE(log.hasAssert("buffer && *size>=sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8)"));
  EXPECT_EQ(layer->size, 44);
  EXPECT_EQ(layer_new_v2p1(nullptr, &size, 0, 120, 0), nullptr);
}

TEST(NnLayerBase, SameOutputTypeInitShapesOnlyScratchOutputs) {
  std::vector<u8> in = kvtest::nn_dense_tensor(kData, {2, 5}, DATATYPE_FLOAT32);
  reinterpret_cast<Tensor_V2P1*>(in.data())->strides[0] = 32;
  std::vector<u8> same = kvtest::nn_dense_tensor(kScratch, {1}, DATATYPE_INT32);
  std::vector<u8> narrow = kvtest::nn_dense_tensor(kScratch, {1}, DATATYPE_INT16);
  std::vector<u8> fixed = kvtest::nn_dense_tensor(kData, {7}, DATATYPE_FLOAT32);
  struct Case {
    std::vector<u8>* out;
    std::vector<i32> dims, strides;
  };
  const Case cases[] = {{&same, {2, 5}, {32, 4}}, {&narrow, {2, 5}, {10, 2}}, {&fixed, {7}, {4}}};
  for (const Case& c : cases) {
    Layer_V2P1 layer{};
    layer.input = reinterpret_cast<Tensor_V2P1*>(in.data());
    layer.output = reinterpret_cast<Tensor_V2P1*>(c.out->data());
    layer.output->new_rows = 3;
    layer.calls = 9;
    EXPECT_EQ(layer_init_with_same_output_type_v2p1(&layer), 0);
    ASSERT_EQ(layer.output->ndim, static_cast<i32>(c.dims.size()));
    for (size_t d = 0; d < c.dims.size(); ++d) {
      EXPECT_EQ(layer.output->dims[d], c.dims[d]);
      EXPECT_EQ(layer.output->strides[d], c.strides[d]);
    }
    EXPECT_EQ(layer.output->new_rows, 0);
    EXPECT_EQ(layer.calls, 0);
  }
  Layer_V2P1 bare{};
  bare.calls = 4;
  EXPECT_EQ(layer_init_with_same_output_type_v2p1(&bare), 0);
  EXPECT_EQ(bare.calls, 0);
}

TEST(NnLog, AssertionLinesUseTheEngineTagAtErrorPriority) {
  NnLogCapture log;
  EXPECT_TRUE(nn_check(true, "never logged"));
  EXPECT_FALSE(nn_check(false, "x->count >= 2"));
  nn_log("Unexpected result:%d from layer[%d]", 5, 2);
  const auto& e = platform_log::captured();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].tag, "Morvel");
  EXPECT_EQ(e[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(e[0].text, "assert(x->count >= 2) FAILED\n");
  EXPECT_EQ(e[1].text, "Unexpected result:5 from layer[2]");
}

}  // namespace
