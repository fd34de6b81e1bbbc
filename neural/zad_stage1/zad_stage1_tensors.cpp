// Tensor batches: the engine's inputs and outputs of every detector and bounder instance, and
// the port sizes the frame path and the bounder rely on.
#include <cstring>

#include "neural/zad_stage1/zad_stage1_internal.h"

namespace zad_stage1 {
namespace {

// Asks the engine for the ports of each detector and bounder instance and keeps them in
// per-instance batches, with an execution record for each. rebuild_tensor_batches walks the
// initialised models, has read_ports fill one batch per channel for the detector and one per model
// for the bounder, then checks the port sizes through port_bytes. The execution records point into
// the batch arrays, so a batch has to stay in place as long as its record is used. The first
// failure ends the walk and leaves the batches before it filled.
u32 read_ports(const NriUtilityTable* nri, u32 id, ZadTensorBatch* b, NriExecRecord* rec) {
  NriUtility* u = nri->utility;
  u32 counts[2];
  for (u32 kind = 0; kind < 2; ++kind) {
    NriPortNum ports{kind, 0};
    if (nri->get_property(u, id, NRI_PROP_PORT_NUM, &ports) != 0) return kFail;
    if (ports.count > ZAD_STAGE1_MAX_PORTS) return kBad;
    counts[kind] = ports.count;
  }
  for (u32 kind = 0; kind < 2; ++kind) {
    u64* sizes = kind == 0 ? b->input_size : b->output_size;
    NriExecEntry* entries = kind == 0 ? b->inputs : b->outputs;
    for (u32 i = 0; i < counts[kind]; ++i) {
      NriTensorSize ts{i, kind, 0};
      if (nri->get_property(u, id, NRI_PROP_TENSOR_SIZE, &ts) != 0) return kFail;
      NriTensorInfo info{};
      info.index = i;
      info.kind = kind;
      if (nri->get_property(u, id, NRI_PROP_TENSOR_INFO, &info) != 0) return kFail;
      sizes[i] = ts.byte_size;
      entries[i] = NriExecEntry{i, kind, info.data, info.byte_size, info.descriptor};
    }
  }
  // Counts and record are set last, so a failed query leaves the earlier ones standing, though
  // entries may already be overwritten.
  b->input_count = counts[0];
  b->output_count = counts[1];
  *rec = NriExecRecord{b->inputs, b->input_count, 0, b->outputs, b->output_count, 0};
  return kOk;
}

// Bytes a port holds at least (0 when missing).
u64 port_bytes(const ZadTensorBatch& b, bool output, u32 i) {
  if (output) return i < b.output_count ? b.outputs[i].size : 0;
  return i < b.input_count ? b.inputs[i].size : 0;
}

}  // namespace

u32 rebuild_tensor_batches(ZadStage1Instance* s) {
  for (int slot = 0; slot < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++slot) {
    if (!initialised(s, slot)) continue;
    ZadStage1ModelSlot& m = s->slot[slot];
    const ZadXsModelParams* p = m.params;
    const u64 n = static_cast<u64>(p->num_keywords), D = static_cast<u64>(p->bnd_dim_input);
    const u64 Lp = static_cast<u64>(p->zad_len_framer);
    const bool g6 = generation6(s, slot);
    const u32 id = s->data[slot].init.model_id;
    for (u32 c = 0; c < s->num_channels; ++c) {
      ZadTensorBatch& b = *m.detector_batches[c];
      if (u32 r = read_ports(s->nri, ZAD_STAGE1_DETECTOR_INSTANCE(id, c), &b, m.exec[c])) return r;
      // In generation 5 the second detector input may take no more than one byte per keyword,
      // dimension and window frame.
      if (!g6 && b.input_count > 1 && b.input_size[1] > n * D * Lp) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "tensor size mismatch, update pModel header\n");
        return kFail;
      }
      // Generation 5 needs 2n - 1 words in the first output: 3 keywords take 20 bytes. The test
      // for n = 0 keeps the unsigned 2n - 1 from wrapping.
      const u64 out0 = g6 ? 4 * n : (n ? 4 * (2 * n - 1) : 0), out1 = g6 ? 4 * D : 4 * n * D;
      if (port_bytes(b, true, 0) < out0 || port_bytes(b, true, 1) < out1) return kFail;
    }
    ZadTensorBatch& b = *m.bounder_batch;
    if (u32 r = read_ports(s->nri, ZAD_STAGE1_BOUNDER_INSTANCE(id), &b, m.bounder_exec)) return r;
    // locate_start reads word k of the bounder's output without a check of its own and relies on
    // the 4 * n bytes required here.
    if (port_bytes(b, false, 0) < (g6 ? 4 * D : n * D) || port_bytes(b, true, 0) < 4 * n) return kFail;
  }
  return kOk;
}

}  // namespace zad_stage1
