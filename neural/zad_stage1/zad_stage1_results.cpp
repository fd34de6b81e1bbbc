// Results of stage 1: the bounder runs, the keyword and channel choice, the start frames and
// the result memory.
#include <cstring>

#include "neural/zad_stage1/zad_stage1_internal.h"
#include "neural/zad_stage1/zad_stage1_process.h"
#include "neural/zad_stage1/zad_xs_module.h"

using namespace zad_stage1;

namespace {


// The first input of the bounder and the bytes it holds.
u8* bounder_input(const NriExecRecord* exec, u64* bytes) {
  if (!exec || exec->input_count == 0 || !exec->inputs[0].data) return nullptr;
  *bytes = exec->inputs[0].size;
  return static_cast<u8*>(exec->inputs[0].data);
}

// Generation 5: a bounder window longer than the detector window is cut to it.
u64 g5_bounder_frames(const ZadXsModelParams* p) {
  const u64 P = nonneg(p->zad_len_framer);
  const u64 B = p->bnd_len_framer < 1 ? P : static_cast<u64>(p->bnd_len_framer);
  return B > P ? P : B;
}

u32 model_result_step(ZadStage1Instance* s, int slot, u32 c) {
  ZadStage1ModelSlot& m = s->slot[slot];
  return generation6(s, slot) ? zad6xs_get(m.states[c], m.params, ZAD_XS_ID_RESULT, m.results[c], sizeof(ZadXsResultRecord), nullptr)
                              : zad5xs_get(m.states[c], m.params, ZAD_XS_ID_RESULT, m.results[c], sizeof(ZadXsResultRecord), nullptr);
}

// Start frame of keyword k found on channel c from the bounder's output.
u32 locate_start(ZadStage1Instance* s, int slot, u32 c, u32 k) {
  ZadStage1ModelSlot& m = s->slot[slot];
  const ZadXsModelParams* p = m.params;
  const u32 id = ZAD_STAGE1_BOUNDER_INSTANCE(s->data[slot].init.model_id);
  const bool g6 = generation6(s, slot);
  const u32 r = g6 ? zad6xs_bounder_process(s->nri, id, m.bounder_exec, m.params, m.states[c]->bounder_window)
                   : zad5xs_bounder_process(s->nri, id, m.bounder_exec, m.params, m.states[c]->bounder_window);
  if (r == kFail) return kFail;
  const NriExecRecord* exec = m.bounder_exec;
  // The bounder's output holds at least one word per keyword (checked with the tensor batches).
  if (exec->output_count == 0 || !exec->outputs[0].data) return kFail;
  const i32 b = static_cast<const i32*>(exec->outputs[0].data)[k];
  const i64 F = static_cast<u32>(m.states[c]->frame_counter);
  i64 start = F - b - p->bnd_offset;
  if (!g6) start += static_cast<i64>(nonneg(p->zad_len_framer)) - static_cast<i64>(g5_bounder_frames(p));
  m.results[c]->start_frame[k] = start < 0 ? 0u : static_cast<u32>(start);
  return kOk;
}

u32 report(ZadStage1Instance* s, ZadStage1ResultType* result, u32 capacity) {
  result->count = 0;
  for (int slot = 0; slot < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++slot) {
    if (!initialised(s, slot)) continue;
    const ZadStage1ModelSlot& m = s->slot[slot];
    i32 k = -1;
    const i32 c = zad_get_best_channel(m.results, m.params->num_keywords, s->num_channels, &k);
    if (c < 0 || result->count >= capacity) continue;
    const ZadXsResultRecord* r = m.results[c];
    result->entries[result->count++] =
        ZadStage1ResultEntry{s->data[slot].init.model_id, static_cast<u32>(k), static_cast<u32>(c), r->best_score[k],
                             static_cast<u32>(r->best_index[k]), r->start_frame[k], r->end_frame[k], 0};
  }
  return kOk;
}

}  // namespace

namespace zad_stage1 {

u32 collect_results(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size < sizeof(ZadStage1ResultType) || !s->nri) return kBad;
  for (int slot = 0; slot < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++slot) {
    if (!initialised(s, slot) || s->slot[slot].params->suspended) continue;
    ZadStage1ModelSlot& m = s->slot[slot];
    for (u32 c = 0; c < s->num_channels; ++c)
      if (u32 r = model_result_step(s, slot, c)) return r;
    i32 k = -1;
    const i32 c = zad_get_best_channel(m.results, m.params->num_keywords, s->num_channels, &k);
    if (c < 0) continue;
    if (u32 r = locate_start(s, slot, static_cast<u32>(c), static_cast<u32>(k))) return r;
  }
  // Entries follow the header in the record given, as many as its size holds.
  auto* result = static_cast<ZadStage1ResultType*>(record);
  result->entries = reinterpret_cast<ZadStage1ResultEntry*>(static_cast<u8*>(record) + sizeof(ZadStage1ResultType));
  return report(s, result, (size - static_cast<u32>(sizeof(ZadStage1ResultType))) / sizeof(ZadStage1ResultEntry));
}

}  // namespace zad_stage1

extern "C" {

u32 zad6xs_bounder_process(NriUtilityTable* nri, u32 id, NriExecRecord* exec, ZadXsModelParams* p, void* window) {
  if (!nri || !p || !window) return kFail;
  u64 room = 0;
  u8* in = bounder_input(exec, &room);
  if (!in) return kFail;
  const u64 D = nonneg(p->bnd_dim_input), Lb = nonneg(p->bnd_len_framer);
  // A window of no values bounds nothing: its length alone (up to 2^31) would set the runs.
  if (D == 0 && Lb > 0) return kFail;
  const u64 bytes = 4 * D < room ? 4 * D : room;
  for (u64 t = Lb; t-- > 0;) {
    std::memcpy(in, static_cast<const i32*>(window) + t * D, bytes);
    if (nri->execute(nri->utility, id, exec, 1) == kFail) return kFail;
  }
  return kOk;
}

u32 zad5xs_bounder_process(NriUtilityTable* nri, u32 id, NriExecRecord* exec, ZadXsModelParams* p, void* window) {
  if (!nri || !p || !window) return kFail;
  u64 room = 0;
  u8* in = bounder_input(exec, &room);
  if (!in) return kFail;
  const u64 D = nonneg(p->bnd_dim_input), P = nonneg(p->zad_len_framer), B = g5_bounder_frames(p);
  const u32 n = zad_xs_keywords(p);
  if ((D == 0 || n == 0) && B > 0) return kFail;  // no window to feed, as above
  for (u64 t = P; t-- > P - B;) {
    for (u32 j = 0; j < n && (u64{j} + 1) * D <= room; ++j)
      std::memcpy(in + j * D, static_cast<const u8*>(window) + (j * P + t) * D, D);
    if (nri->execute(nri->utility, id, exec, 1) == kFail) return kFail;
  }
  return kOk;
}

i32 zad_get_best_channel(ZadXsResultRecord* const* results, i32 n, u32 channels, i32* keyword) {
  if (!results || channels == 0) return -1;
  i32 chosen = -1;
  for (i32 k = 0; k < n && k < ZAD_XS_MAX_KEYWORDS; ++k) {
    u32 best = 0;
    for (u32 c = 1; c < channels; ++c)
      if (results[c]->best_score[k] >= results[best]->best_score[k]) best = c;
    if (results[best]->detected[k] == 1) {
      chosen = static_cast<i32>(best);
      if (keyword) *keyword = k;
    }
  }
  return chosen;
}

u32 pdkxs_get_result_report(void* instance, ZadStage1ResultType* result) {
  if (!instance || !result || !result->entries) return kBad;
  auto* s = static_cast<ZadStage1Instance*>(instance);
  // The installed result memory knows its capacity; another one is taken to hold every model.
  return report(s, result, result == s->result_memory ? s->result_capacity : s->num_models);
}

}  // extern "C"
