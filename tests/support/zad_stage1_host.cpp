/*
 * Sets up a stage 1 wrapper by repeating one exchange: a get reports the size needed, the host
 * allocates it, and a set hands the buffer over. Construction does this for channel memory, add
 * for each model, and finish for scratch and result memory. The host owns the buffers whose
 * addresses it passes.
 */
#include "support/zad_stage1_host.h"

#include <cstdlib>

namespace kvtest {

ZadStage1Host::ZadStage1Host(u32 channels) {
  // A constructor has no status to return, so a failure here leaves channel_mem_ empty.
  if (zad_xs_stage1_wrapper_init(&w_) != 0) return;
  ZadStage1DataMemQuery q{16000, 0, channels, 0};
  if (get(PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q) != 0) return;
  channel_mem_.assign(q.size, 0);
  ZadStage1MemParam m{q.size, 0, channel_mem_.data()};
  set(PARAM_ID_ZAD_STAGE1_DATA_MEM, &m, sizeof m);
}

// The member vectors are released only after this body, so the buffers still exist while the
// wrapper deinitialises.
ZadStage1Host::~ZadStage1Host() {
  zad_xs_stage1_wrapper_nri_deinit(&w_.nri);
  std::free(w_.static_memory);
}

// slot() indexes with this result directly, so it needs an id that is loaded.
int ZadStage1Host::slot_of(u32 id) const {
  for (int i = 0; i < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++i)
    if (inst()->data[i].load.model_id == id) return i;
  return -1;
}

u32 ZadStage1Host::add(u32 id, const NeuralModelDesc& d) {
  auto l = std::make_unique<Model>();
  l->model = build_neural_model(d);
  if (u32 r = set(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, &id, 4)) return 100 + r;
  ZadStage1MemInfoModel info{};
  info.model_id = id;
  info.model_size = static_cast<u32>(l->model.bytes.size());
  info.model = l->model.bytes.data();
  if (u32 r = get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info)) return 200 + r;
  const auto& b = l->model.bytes;
  // Detector and bounder get their own writable copies, cut out at the offsets the wrapper has
  // just reported.
  l->det.assign(b.begin() + info.detector_offset, b.begin() + info.detector_offset + info.detector_size);
  l->bnd.assign(b.begin() + info.bounder_offset, b.begin() + info.bounder_offset + info.bounder_size);
  ZadStage1DataMemReqModel req{id, 0, info.detector_size, info.bounder_size, l->det.data(), l->bnd.data()};
  if (u32 r = get(PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL, &req, sizeof req)) return 300 + r;
  l->runtime.assign(req.runtime_size, 0);
  ZadStage1InitModel im{id, info.detector_size, info.bounder_size, req.runtime_size, 1, 0,
                        l->det.data(), l->bnd.data(), l->runtime.data()};
  if (u32 r = set(PARAM_ID_ZAD_STAGE1_INIT_MODEL, &im, sizeof im)) return 400 + r;
  // Reached only when each step succeeded; an early return frees this model's buffers.
  models_.push_back(std::move(l));
  return 0;
}

u32 ZadStage1Host::finish() {
  ZadStage1MemParam m{};
  if (u32 r = get(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m)) return r;
  scratch_.assign(m.size, 0);
  m.data = scratch_.data();
  if (u32 r = set(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m)) return r;
  u32 q[3] = {};
  if (u32 r = get(PARAM_ID_ZAD_STAGE1_RESULT_MEM, q, sizeof q)) return r;
  // Rounds bytes up to whole u64 words, which also aligns the records for results(): 20 bytes take
  // 3 words, while the set call still states 20.
  result_mem_.assign((q[0] + 7) / 8, 0);
  return set(PARAM_ID_ZAD_STAGE1_RESULT_MEM, result_mem_.data(), q[0]);
}

}  // namespace kvtest
