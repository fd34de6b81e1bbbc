// The stage-2 wrapper: kind detection, memory needs, and set/get/process forwarded to the
// verifier of the instance's kind with its results translated.
#include "neural/stage2/stage2_uv_wrapper.h"

#include <cstring>

#include "neural/dnnuv/dnnuv.h"

namespace {

constexpr u32 kZazMagic = 0x54783601u;
constexpr u32 kZazMergedMagic = 0x05671093u;
constexpr u32 kZazMergedVersion = 0x03000000u;

u32 read_u32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// DNN verifier results below `limit` pass through, others count as success.
u32 dnn_result(u32 r, u32 limit = 4) { return r >= 1 && r <= limit ? r : STAGE2_UV_OK; }

Stage2UvInstance* header(void* instance) { return static_cast<Stage2UvInstance*>(instance); }

// A stored model's engine handle means nothing: cleared before init, and an engine instance that
// a failed init leaves behind is released.
u32 dnn_init(Stage2UvInstance* inst, u8* memory, u32 memory_size) {
  Uv* uv = nullptr;
  if (inst->model.size >= DNNUV_MIN_MODEL_SIZE) {
    uv = reinterpret_cast<Uv*>(inst->model.model + DNNUV_STATE_OFFSET);
    uv->handle = nullptr;
  }
  DnnuvModelRecord rec{inst->model.sample_rate, inst->model.size, inst->model.model};
  static_assert(sizeof rec == sizeof inst->model, "same record");
  const u32 r = dnnuv_v1_init(&inst->verifier, 1, &rec, memory + STAGE2_UV_HEADER_SIZE,
                              memory_size - STAGE2_UV_HEADER_SIZE);
  if (r != DNNUV_OK && uv && uv->handle) {
    uv->intf.nri_deinit(uv->handle);
    uv->handle = nullptr;
  }
  return dnn_result(r, 5);
}

u32 dnn_set(Stage2UvInstance* inst, i32 id, void* data) {
  void* const v = inst->verifier;
  switch (id) {
    case STAGE2_UV_SET_SCRATCH:
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_SCRATCH, data, sizeof(DnnuvScratchRecord)));
    case STAGE2_UV_SET_SCORE_PARAMS: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      const u8* p = static_cast<const u8*>(data);
      const i32 ids[3] = {DNNUV_SET_RAW_SCALE, DNNUV_SET_RAW_OFFSET, DNNUV_SET_MARGIN};
      const size_t at[3] = {offsetof(Stage2UvScoreParams, raw_scale), offsetof(Stage2UvScoreParams, raw_offset),
                            offsetof(Stage2UvScoreParams, margin)};
      for (int i = 0; i < 3; ++i) {
        float f;
        std::memcpy(&f, p + at[i], 4);
        if (u32 r = dnn_result(dnnuv_v1_set(v, ids[i], &f, 4))) return r;
      }
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_SET_THRESHOLD: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      i32 level;
      std::memcpy(&level, static_cast<const u8*>(data) + offsetof(Stage2UvThreshold, threshold), 4);
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_LEVEL, &level, 4));
    }
    case 8:
      return STAGE2_UV_BAD_ARGUMENT;
    case STAGE2_UV_SET_TABLE:
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_TABLE, nullptr, 0));
    case STAGE2_UV_SET_FIRST_STAGE:
      return STAGE2_UV_OK;
    case STAGE2_UV_SET_RESET:
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_RESET, nullptr, 0));
    case STAGE2_UV_SET_RELEASE:
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_RELEASE, nullptr, 0));
    default:
      return STAGE2_UV_BAD_ARGUMENT;
  }
}

u32 dnn_get(Stage2UvInstance* inst, u32 id, u8* out, u32 size, u32* written) {
  void* const v = inst->verifier;
  auto put_written = [&](u32 n) {
    if (written) *written = n;
  };
  switch (id) {
    case STAGE2_UV_GET_ENGINE_SCRATCH:
      return dnn_result(dnnuv_v1_get(v, DNNUV_GET_ENGINE_SCRATCH, out, size, written));
    case STAGE2_UV_GET_CARRIED_SCRATCH:
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      return dnn_result(dnnuv_v1_get(v, DNNUV_GET_SCRATCH, out, size, written));
    case STAGE2_UV_GET_THRESHOLD: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      const u32 level = static_cast<const Uv*>(v)->threshold_level;
      std::memcpy(out + offsetof(Stage2UvThreshold, threshold), &level, 4);
      put_written(4);
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_SCORE_MODE: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      const u32 mode = static_cast<const Uv*>(v)->raw_mode == 1 ? 0u : 1u;
      std::memcpy(out, &mode, 4);
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_TABLE:
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      return dnn_result(dnnuv_v1_get(v, DNNUV_GET_TABLE, out, size, written));
    case STAGE2_UV_GET_RESULT: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      DnnuvResult r{};
      if (u32 e = dnn_result(dnnuv_v1_get(v, DNNUV_GET_RESULT, &r, sizeof r, written))) return e;
      Stage2UvResultType* res = reinterpret_cast<Stage2UvResultType*>(out);
      res->decision = r.decision;
      res->spoof_decision = 0;
      res->score = r.level;
      res->speaker_score = 0.0f;
      res->first_stage_score = 0.0f;
      res->spoof_score = 0.0f;
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_AUX_TENSOR:
      return dnn_result(dnnuv_v1_get(v, DNNUV_GET_AUX_TENSOR, out, size, written));
    default:
      return STAGE2_UV_BAD_ARGUMENT;
  }
}

// The Zazaridiru2 / Revavovevi3 interface is not linked in this build: its models are refused
// as unrecognised.
u32 zaz_get_req(const Stage2UvModel*, Stage2UvMemory*) { return STAGE2_UV_BAD_MODEL; }
u32 zaz_init(Stage2UvInstance*, u8*, u32) { return STAGE2_UV_BAD_MODEL; }
u32 zaz_set(Stage2UvInstance*, i32, void*) { return STAGE2_UV_BAD_MODEL; }
u32 zaz_get(Stage2UvInstance*, u32, u8*, u32, u32*) { return STAGE2_UV_BAD_MODEL; }
u32 zaz_process(Stage2UvInstance*, i16*, u32) { return STAGE2_UV_BAD_MODEL; }

}  // namespace

extern "C" {

u32 stage2_uv_model_kind(const u8* model, u32 size) {
  if (!model || size < 8) return STAGE2_UV_KIND_UNKNOWN;
  const u32 first = read_u32(model), second = read_u32(model + 4);
  if (first == kZazMagic && second >= 200 && second <= 220) return STAGE2_UV_KIND_ZAZARIDIRU2;
  if (first == kZazMergedMagic && second == kZazMergedVersion) return STAGE2_UV_KIND_ZAZARIDIRU2;
  if (first == DNNUV_START_CODE) return STAGE2_UV_KIND_DNN;
  return STAGE2_UV_KIND_UNKNOWN;
}

u32 stage2_uv_wrapper_get_req(u8 id, Stage2UvMemory* out, u32 out_size, u32 version, const Stage2UvModel* model,
                              u32 model_size) {
  if (!out || !model) return STAGE2_UV_NULL;
  if (id != 2 || version != 1) return STAGE2_UV_BAD_ARGUMENT;
  if (out_size != sizeof(Stage2UvMemory) || model_size != sizeof(Stage2UvModel)) return STAGE2_UV_BAD_SIZE;
  if (model->sample_rate != STAGE2_UV_RATE || !model->model || model->size == 0) return STAGE2_UV_BAD_MODEL;
  switch (stage2_uv_model_kind(model->model, model->size)) {
    case STAGE2_UV_KIND_ZAZARIDIRU2:
      return zaz_get_req(model, out);
    case STAGE2_UV_KIND_DNN: {
      u32 req[4] = {};
      const DnnuvModelRecord rec{model->sample_rate, model->size, model->model};
      if (u32 r = dnn_result(dnnuv_v1_get_req(2, req, sizeof req, 1, &rec, sizeof rec), 5)) return r;
      *out = Stage2UvMemory{0, req[2] + STAGE2_UV_HEADER_SIZE, req[1], req[2], req[3]};
      return STAGE2_UV_OK;
    }
    default:
      return STAGE2_UV_BAD_MODEL;
  }
}

u32 stage2_uv_wrapper_init(void** instance, u32 id, const Stage2UvModel* model, void* memory, u32 memory_size) {
  if (!instance || !model || !memory) return STAGE2_UV_NULL;
  if (id != 1 || !model->model) return STAGE2_UV_BAD_ARGUMENT;
  if (memory_size < STAGE2_UV_HEADER_SIZE) return STAGE2_UV_BAD_SIZE;
  const u32 kind = stage2_uv_model_kind(model->model, model->size);
  if (kind == STAGE2_UV_KIND_UNKNOWN) return STAGE2_UV_BAD_MODEL;
  u8* const m = static_cast<u8*>(memory);
  Stage2UvInstance* const inst = header(memory);
  inst->kind = kind;
  inst->model = *model;
  inst->verifier = nullptr;
  *instance = memory;
  return kind == STAGE2_UV_KIND_DNN ? dnn_init(inst, m, memory_size) : zaz_init(inst, m, memory_size);
}

u32 stage2_uv_wrapper_set(void* instance, i32 id, void* data, u32 size) {
  if (!instance) return STAGE2_UV_NULL;
  if (id < 3 || id > 13) return STAGE2_UV_BAD_ARGUMENT;
  // Bytes of each id's data (0: none; -1: unsupported).
  static const i32 kSizes[14] = {-1, -1, -1, 16, -1, -1, 60, 20, 4, 0, 4, 0, -1, 0};
  const i32 need = kSizes[id];
  if (need < 0) return STAGE2_UV_BAD_ARGUMENT;
  if (need == 0) {
    if (data || size) return STAGE2_UV_BAD_ARGUMENT;
  } else {
    if (!data) return STAGE2_UV_NULL;
    if (size != static_cast<u32>(need)) return STAGE2_UV_BAD_SIZE;
  }
  Stage2UvInstance* const inst = header(instance);
  if (inst->kind == STAGE2_UV_KIND_DNN) return dnn_set(inst, id, data);
  if (inst->kind == STAGE2_UV_KIND_ZAZARIDIRU2) return zaz_set(inst, id, data);
  return STAGE2_UV_BAD_MODEL;
}

u32 stage2_uv_wrapper_get(void* instance, u32 id, void* out, u32 size, u32* written) {
  if (id > 16) return STAGE2_UV_BAD_ARGUMENT;
  static const u32 kSizes[17] = {8, 0, 0, 16, 16, 4, 0, 20, 4, 400, 0, 0, 56, 0, 0, 0, 24};
  u8* const o = static_cast<u8*>(out);
  if (id == STAGE2_UV_GET_VERSION) {
    if (!out) return STAGE2_UV_NULL;
    if (size != kSizes[id]) return STAGE2_UV_BAD_SIZE;
    static const u8 kVersion[8] = {0, 0, 0, 0, 0, 1, 0, 1};
    std::memcpy(o, kVersion, 8);
    if (written) *written = 8;
    return STAGE2_UV_OK;
  }
  if (!instance || !out) return STAGE2_UV_NULL;
  if (kSizes[id] == 0) return STAGE2_UV_BAD_ARGUMENT;
  if (size != kSizes[id]) return STAGE2_UV_BAD_SIZE;
  Stage2UvInstance* const inst = header(instance);
  if (id == STAGE2_UV_GET_KIND) {
    std::memcpy(o, &inst->kind, 4);
    if (written) *written = 4;
    return STAGE2_UV_OK;
  }
  if (inst->kind != STAGE2_UV_KIND_DNN && inst->kind != STAGE2_UV_KIND_ZAZARIDIRU2) return STAGE2_UV_BAD_MODEL;
  // Records that are cleared before the verifier fills them.
  if (id == 3 || id == 4 || id == 7 || id == 9) std::memset(o, 0, size);
  if (inst->kind == STAGE2_UV_KIND_DNN) return dnn_get(inst, id, o, size, written);
  return zaz_get(inst, id, o, size, written);
}

u32 stage2_uv_wrapper_process(void* instance, u32, i16* samples, u32, u32 byte_count, u32, u32 mode) {
  if (!instance || !samples) return STAGE2_UV_NULL;
  if (byte_count == 0) return STAGE2_UV_BAD_SIZE;
  if (mode != STAGE2_UV_LAST_BUFFER && mode != STAGE2_UV_MORE_BUFFERS) return STAGE2_UV_BAD_ARGUMENT;
  Stage2UvInstance* const inst = header(instance);
  switch (inst->kind) {
    case STAGE2_UV_KIND_ZAZARIDIRU2:
      return zaz_process(inst, samples, byte_count);
    case STAGE2_UV_KIND_DNN: {
      const u32 m = mode == STAGE2_UV_LAST_BUFFER ? DNNUV_MODE_ENROLL : DNNUV_MODE_VERIFY;
      return dnn_result(dnnuv_v1_process(inst->verifier, 0, samples, 0, byte_count, 0, m), 3);
    }
    default:
      return inst->kind <= 6 ? STAGE2_UV_BAD_MODEL : STAGE2_UV_BAD_ARGUMENT;
  }
}

}  // extern "C"
