// Arbitrary bytes as a neural keyword model: the accessor table of its form, every sized
// accessor over the model and its images, and stage 1 loading, describing, sizing and
// initialising it with its own images on the fixed engine. The target changes into the build
// directory first (where vendor/lib64/ holds the engines), since it is started elsewhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "neural/zad_model/zad_model_parser.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "support/fuzz_seeds.h"
#include "support/neural_model_builder.h"
#include "support/nri_image_writer.h"

namespace {

ZadXsWrapperInstance g_wrapper{};
bool g_ready = false;
constexpr u32 kModelId = 0x2A;

volatile u64 g_sink = 0;

void accessors(const ZadModelSizedParserTable* t, const u8* p, u32 size, u32 n) {
  u64 sink = 0;
  sink += reinterpret_cast<uintptr_t>(t->threshold_control_point(p, size, 0));
  sink += reinterpret_cast<uintptr_t>(t->bnd_inv_scale(p, size, n));
  for (ZadSizedValueAccessor f : {t->num_keywords, t->kpps, t->n_process_block, t->nchannel_model,
                                  t->n_min_detect_frame, t->bnd_len_framer, t->zad_len_framer, t->bnd_offset,
                                  t->kw_model_offset, t->bnd_model_offset, t->kw_size_with_header,
                                  t->bnd_size_with_header})
    if (f) sink += f(p, size);
  sink += t->bnd_dim_input(p, size);
  g_sink = sink;
}

std::vector<u8> part(const std::vector<u8>& m, u64 offset, u64 size) {
  if (offset > m.size() || size > m.size() - offset) return {};
  return std::vector<u8>(m.begin() + static_cast<std::ptrdiff_t>(offset),
                         m.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

void stage1(std::vector<u8>& model) {
  static std::vector<u8> memory(ZAD_STAGE1_INSTANCE_SIZE);
  void* inst = nullptr;
  if (zad_stage1_init(&inst, nullptr, nullptr, memory.data(), ZAD_STAGE1_INSTANCE_SIZE) != 0) return;
  zad_stage1_set(inst, PARAM_ID_ZAD_STAGE1_NRI_UTIL, g_wrapper.nri, sizeof(NriUtilityTable));
  ZadStage1DataMemQuery q{16000, 0, 2, 0};
  u32 w = 0;
  if (zad_stage1_get(inst, PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q, &w) != 0) return;
  std::vector<u8> channels(q.size);
  ZadStage1MemParam cm{q.size, 0, channels.data()};
  zad_stage1_set(inst, PARAM_ID_ZAD_STAGE1_DATA_MEM, &cm, sizeof cm);
  u32 id = kModelId;
  if (zad_stage1_set(inst, PARAM_ID_ZAD_STAGE1_LOAD_MODEL, &id, 4) != 0) return;
  ZadStage1MemInfoModel info{kModelId, 0, 0, 0, 0, 0, static_cast<u32>(model.size()), 0, model.data()};
  if (zad_stage1_get(inst, PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info, &w) != 0) return;
  std::vector<u8> det = part(model, info.detector_offset, info.detector_size);
  std::vector<u8> bnd = part(model, info.bounder_offset, info.bounder_size);
  det.push_back(0), bnd.push_back(0);  // never a null image
  ZadStage1DataMemReqModel req{kModelId, 0, info.detector_size, info.bounder_size, det.data(), bnd.data()};
  if (zad_stage1_get(inst, PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL, &req, sizeof req, &w) != 0) return;
  if (req.runtime_size > (1u << 22)) return;
  std::vector<u8> runtime(req.runtime_size);
  ZadStage1InitModel im{kModelId, info.detector_size, info.bounder_size, req.runtime_size, 0, 0,
                        det.data(), bnd.data(), runtime.data()};
  if (zad_stage1_set(inst, PARAM_ID_ZAD_STAGE1_INIT_MODEL, &im, sizeof im) == 0) {
    ZadStage1MemParam sm{};
    if (zad_stage1_get(inst, PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &sm, sizeof sm, &w) == 0 && sm.size <= (1u << 22)) {
      std::vector<u8> scratch(sm.size);
      sm.data = scratch.data();
      zad_stage1_set(inst, PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &sm, sizeof sm);
      zad_stage1_set(inst, PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0);
    }
  }
  NriUtility* u = g_wrapper.nri->utility;
  for (u32 c = 0; c < 2; ++c) g_wrapper.nri->deinit(u, ZAD_STAGE1_DETECTOR_INSTANCE(kModelId, c));
  g_wrapper.nri->deinit(u, ZAD_STAGE1_BOUNDER_INSTANCE(kModelId));
}

void write_seeds(const char* dir) {
  const ZadModelForm forms[] = {ZAD_FORM_ZAD5_PMODEL, ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD6_LEGACY,
                                ZAD_FORM_ZAD5_LEGACY};
  for (ZadModelForm f : forms) {
    kvtest::NeuralModelDesc d;
    d.form = f;
    kvtest::write_seed(dir, "model_" + std::to_string(f), kvtest::build_neural_model(d).bytes);
  }
  kvtest::NeuralModelDesc d;
  d.values_in_detector = false;
  d.values_in_bounder = true;
  d.part_types = {7, 2, 1};
  kvtest::write_seed(dir, "bounder_values", kvtest::build_neural_model(d).bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kvtest::nri_enter_build_dir()) {
    g_ready = zad_xs_stage1_wrapper_init(&g_wrapper) == 0;
  }
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<u8> model(data, data + size);
  const u32 z = static_cast<u32>(size);
  const ZadModelSizedParserTable* t =
      zad_model_sized_parser_of_form(zad_model_form_sized(model.data(), z));
  if (size >= 4 && zad_model_sized_twin(get_zad_xs_model_parser(model.data())) != t) __builtin_trap();
  accessors(t, model.data(), z, 8);
  const std::vector<u8> det = part(model, t->kw_model_offset(model.data(), z), t->kw_size_with_header(model.data(), z));
  const std::vector<u8> bnd =
      part(model, t->bnd_model_offset(model.data(), z), t->bnd_size_with_header(model.data(), z));
  accessors(t, det.data(), static_cast<u32>(det.size()), 8);
  accessors(t, bnd.data(), static_cast<u32>(bnd.size()), 8);
  if (g_ready && size >= 4) stage1(model);
  return 0;
}
