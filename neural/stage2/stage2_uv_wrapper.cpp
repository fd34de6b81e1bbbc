// The stage-2 wrapper: kind detection, memory needs, and set/get/process forwarded to the
// verifier of the instance's kind with its results translated.
#include "neural/stage2/stage2_uv_wrapper.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "neural/dnnuv/dnnuv.h"
#include "neural/vop2_api/zazaridiru2_api.h"

namespace {

// Puts two second-stage verifiers behind one set of calls. At init the kind is read from the
// model's first two words and stored, with a copy of the model record and the verifier's handle,
// in a 32-byte header at the start of the caller's memory; later calls switch on that kind. The
// exported functions check pointers, ids and record sizes first, so the helpers for each kind copy
// records without measuring them again. Verifier codes are mapped to the wrapper's own before they
// are returned. The order is get_req for the memory size, then init, and set, get or process after
// init has succeeded.
constexpr u32 kZazMagic = 0x54783601u;
constexpr u32 kZazMergedMagic = 0x05671093u;
constexpr u32 kZazMergedVersion = 0x03000000u;

// memcpy keeps the read valid for a model pointer of any alignment; the word is taken in the
// machine's own byte order.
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
  // The stored state lies inside the model at a fixed offset, so for a model below the minimum
  // size it is not touched: uv stays null and the cleanup after init is skipped.
  if (inst->model.size >= DNNUV_MIN_MODEL_SIZE) {
    uv = reinterpret_cast<Uv*>(inst->model.model + DNNUV_STATE_OFFSET);
    uv->handle = nullptr;
  }
  DnnuvModelRecord rec{inst->model.sample_rate, inst->model.size, inst->model.model};
  static_assert(sizeof rec == sizeof inst->model, "same record");
  const u32 r = dnnuv_v1_init(&inst->verifier, 1, &rec, memory + STAGE2_UV_HEADER_SIZE,
                              memory_size - STAGE2_UV_HEADER_SIZE);
  // The handle was cleared before the call, so a non-null one here was created by this init. It is
  // released through the state's own function table and cleared so that it cannot be released
  // twice.
  if (r != DNNUV_OK && uv && uv->handle) {
    uv->intf.nri_deinit(uv->handle);
    uv->handle = nullptr;
  }
  // Init needs the higher limit: code 5 stays 5 (bad model), where the default limit of 4 would
  // turn it into success.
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
      // The floats go one at a time and the first refusal ends the loop. If raw_offset is refused,
      // raw_scale has already been sent and margin never is.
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
      // Takes only the i32 at byte 8 of the 20-byte record; the spoof fields are not used for this
      // kind.
      std::memcpy(&level, static_cast<const u8*>(data) + offsetof(Stage2UvThreshold, threshold), 4);
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_LEVEL, &level, 4));
    }
    // The size table of stage2_uv_wrapper_set lets id 8 through with 4 bytes, so it has to be
    // refused here; zaz_set accepts the same id and ignores it.
    case 8:
      return STAGE2_UV_BAD_ARGUMENT;
    case STAGE2_UV_SET_TABLE:
      return dnn_result(dnnuv_v1_set(v, DNNUV_SET_TABLE, nullptr, 0));
    // The value is accepted and dropped, so a caller can send it whichever kind is loaded.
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
      // Read straight from the verifier's state, not through its get call. Only bytes 8 to 11 of
      // the record are written; the others are zero because stage2_uv_wrapper_get cleared it. The
      // count reported is the 4 bytes of this field, not the record's 20.
      const u32 level = static_cast<const Uv*>(v)->threshold_level;
      std::memcpy(out + offsetof(Stage2UvThreshold, threshold), &level, 4);
      put_written(4);
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_SCORE_MODE: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      // The sense is inverted: a raw_mode of 1 is reported as 0, anything else as 1.
      const u32 mode = static_cast<const Uv*>(v)->raw_mode == 1 ? 0u : 1u;
      std::memcpy(out, &mode, 4);
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_TABLE:
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      return dnn_result(dnnuv_v1_get(v, DNNUV_GET_TABLE, out, size, written));
    case STAGE2_UV_GET_RESULT: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      // The verifier fills its own record type, which is then spread over the caller's; on an
      // error the caller's record is left as it was.
      DnnuvResult r{};
      if (u32 e = dnn_result(dnnuv_v1_get(v, DNNUV_GET_RESULT, &r, sizeof r, written))) return e;
      Stage2UvResultType* res = reinterpret_cast<Stage2UvResultType*>(out);
      res->decision = r.decision;
      // Fields that take no value from this verifier must be zeroed here, since record 12 is not
      // among those cleared beforehand.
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

// Zazaridiru2 / Revavovevi3 results: 1 to `listed` through the table; with `decoder`, the user
// model decoder's codes 120-122 are a bad model and 6 or 0xFFFFFFFF a failure; others success.
u32 zaz_result(u32 r, u32 listed, bool decoder) {
  // Indexed by the verifier's code. Code 3 gives 2 for either limit in use, while code 7 gives 5
  // (bad model) when `listed` is 7 but success when it is 5.
  static const u32 kTable[8] = {0, 1, 1, 2, 1, 2, 2, 5};
  // Tested before the table, so that with the decoder code 6 is a failure (1) and not the table's
  // 2.
  if (decoder) {
    if (r >= 120 && r <= 122) return STAGE2_UV_BAD_MODEL;
    if (r == 6 || r == 0xFFFFFFFFu) return STAGE2_UV_FAILURE;
  }
  return r >= 1 && r <= listed ? kTable[r] : STAGE2_UV_OK;
}

// Shared by zaz_get_req and zaz_init, so the size told to the caller and the size demanded at init
// come from the same query.
u32 zaz_needs(const Stage2UvModel* model, Zazaridiru2ApiMemoryType* m) {
  Vop2ModelRecordType rec{model->sample_rate, model->size, model->model};
  if (u32 r = zaz_result(zazaridiru2_api_get_req(1, m, nullptr, 2, &rec), 7, true)) return r;
  // Keeps the sum in zaz_get_req within 32 bits. The largest total accepted is 0xFFFFFFDF, which
  // with the 32-byte header gives 0xFFFFFFFF.
  return m->total > 0xFFFFFFFFu - STAGE2_UV_HEADER_SIZE ? STAGE2_UV_BAD_MODEL : STAGE2_UV_OK;
}

// *out is written only on success. The header is added to the total alone; the state, workspace
// and scratch sizes are the verifier's own figures.
u32 zaz_get_req(const Stage2UvModel* model, Stage2UvMemory* out) {
  Zazaridiru2ApiMemoryType m{};
  if (u32 r = zaz_needs(model, &m)) return r;
  *out = Stage2UvMemory{0, m.total + STAGE2_UV_HEADER_SIZE, m.state_size, m.workspace_size, m.scratch_size};
  return STAGE2_UV_OK;
}

// The memory after the header must hold what the interface asks for.
u32 zaz_init(Stage2UvInstance* inst, u8* memory, u32 memory_size) {
  Zazaridiru2ApiMemoryType m{};
  if (u32 r = zaz_needs(&inst->model, &m)) return r;
  // The subtraction cannot wrap, because stage2_uv_wrapper_init has refused sizes below the
  // header. For a total of 1000 the caller needs 1032 bytes; 1031 would leave 999 and be refused.
  if (memory_size - STAGE2_UV_HEADER_SIZE < m.total) return STAGE2_UV_BAD_SIZE;
  static_assert(sizeof(Vop2ModelRecordType) == sizeof(Stage2UvModel) && offsetof(Vop2ModelRecordType, model) == 8,
                "same record");
  // Passes the header's copy of the model record, which lasts as long as the instance, not the
  // caller's record. The cast relies on the two layouts asserted above.
  const u32 r = zazaridiru2_api_init(&inst->verifier, 2, reinterpret_cast<Vop2ModelRecordType*>(&inst->model),
                                     memory + STAGE2_UV_HEADER_SIZE);
  const u32 t = zaz_result(r, 7, true);
  // Drops whatever a failed init left in the handle, so that a later request for the result meets
  // the null check in zaz_get.
  if (t != STAGE2_UV_OK) inst->verifier = nullptr;
  return t;
}

u32 zaz_set_float(void* v, u32 id, const u8* at) {
  float f;
  std::memcpy(&f, at, 4);
  return zaz_result(zazaridiru2_api_set(v, id, &f, 4), 5, false);
}

u32 zaz_set(Stage2UvInstance* inst, i32 id, void* data) {
  void* const v = inst->verifier;
  const u8* const p = static_cast<const u8*>(data);
  switch (id) {
    case STAGE2_UV_SET_SCORE_PARAMS: {
      // The two arrays run in parallel, so their entries must be moved together. The raw_scale,
      // raw_offset and margin fields of the record are not read for this kind, and a refused float
      // stops those after it.
      const u32 ids[4] = {8, 11, 9, 10};
      const size_t at[4] = {offsetof(Stage2UvScoreParams, speaker_weight),
                            offsetof(Stage2UvScoreParams, first_stage_weight), offsetof(Stage2UvScoreParams, offset),
                            offsetof(Stage2UvScoreParams, scale)};
      for (int i = 0; i < 4; ++i)
        if (u32 r = zaz_set_float(v, ids[i], p + at[i])) return r;
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_SET_THRESHOLD: {
      Stage2UvThreshold t;
      std::memcpy(&t, p, sizeof t);
      // The integer threshold becomes the float speaker threshold; the spoof fields follow in the
      // order in which the config declares them.
      Vop2ThresholdConfigType c{static_cast<float>(t.threshold), t.spoof_enable, t.spoof_threshold};
      return zaz_result(zazaridiru2_api_set(v, 7, &c, sizeof c), 5, false);
    }
    case STAGE2_UV_SET_FIRST_STAGE: {
      i32 value;
      std::memcpy(&value, p, 4);
      // The caller's record holds an i32 but the interface takes a float, so 57 is sent as 57.0f.
      // The const_cast only suits the parameter type: the setter must not write through it.
      const float f = static_cast<float>(value);
      return zaz_result(zazaridiru2_api_set(v, 6, const_cast<float*>(&f), 4), 5, false);
    }
    case STAGE2_UV_SET_RESET:
      return zaz_result(zazaridiru2_api_set(v, 3, nullptr, 0), 5, false);
    // These ids are already refused by the size table in stage2_uv_wrapper_set.
    case 4:
    case 5:
    case 12:
      return STAGE2_UV_BAD_ARGUMENT;
    // Scratch, table and release requests succeed without any effect on this kind, as does id 8.
    default:  // 3, 8, 9, 13
      return STAGE2_UV_OK;
  }
}

// float -> i32 toward zero, saturated (NaN: 0).
i32 truncate_i32(double v) {
  // Casting a NaN or an out-of-range value to an integer is undefined in C++, so both are dealt
  // with before the cast. 2.9 gives 2, -2.9 gives -2 and 3e9 gives 2147483647.
  if (!(v == v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<i32>::min();
  if (v >= 2147483647.0) return std::numeric_limits<i32>::max();
  return static_cast<i32>(v);
}

u32 zaz_get(Stage2UvInstance* inst, u32 id, u8* out, u32 size, u32* written) {
  void* const v = inst->verifier;
  switch (id) {
    case STAGE2_UV_GET_THRESHOLD: {
      Vop2ThresholdConfigType c{};
      u32 n = 0;
      if (u32 r = zaz_result(zazaridiru2_api_get(v, 7, &c, sizeof c, &n), 5, false)) return r;
      // The threshold comes back as a whole number: a speaker threshold of 12.7 is reported as 12.
      const Stage2UvThreshold t{0, 0, truncate_i32(c.speaker_threshold), c.as_enable, c.as_threshold};
      std::memcpy(out, &t, sizeof t);
      if (written) *written = sizeof t;
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_SCORE_MODE:
      std::memset(out, 0, size);
      return STAGE2_UV_OK;
    case STAGE2_UV_GET_RESULT: {
      if (!v) return STAGE2_UV_BAD_ARGUMENT;
      // The first-stage score and the match result come from two separate queries. Both must
      // succeed before a field of the caller's record is written, so an error leaves it unchanged.
      float first = 0.0f;
      u32 n = 0;
      if (u32 r = zaz_result(zazaridiru2_api_get(v, 6, &first, 4, &n), 7, true)) return r;
      Vop2MatchResultType m{};
      n = 0;
      if (u32 r = zaz_result(zazaridiru2_api_get(v, 5, &m, sizeof m, &n), 7, true)) return r;
      Stage2UvResultType* res = reinterpret_cast<Stage2UvResultType*>(out);
      res->decision = m.decision;
      res->spoof_decision = m.as_decision;
      // Rounds halves upward: 41.5 gives 42 and -1.5 gives -1. The sum is made in double because
      // in float 0.49999997 + 0.5 would already round to 1.
      res->score = truncate_i32(std::floor(static_cast<double>(m.combined_score) + 0.5));
      res->speaker_score = m.speaker_score;
      res->first_stage_score = first;
      res->spoof_score = m.as_score;
      if (written) *written += n;
      return STAGE2_UV_OK;
    }
    case STAGE2_UV_GET_AUX_TENSOR:
      std::memset(out, 0, size);
      return STAGE2_UV_OK;
    default:  // 3, 4, 9: cleared
      return STAGE2_UV_OK;
  }
}

u32 zaz_process(Stage2UvInstance* inst, i16* samples, u32 byte_count) {
  // Bytes become 16-bit samples and an odd last byte is dropped: 641 bytes give 320 samples. The
  // wrapper's mode has no influence here, as the trailing arguments are fixed.
  Zazaridiru2ApiAudioType a{byte_count / 2, 0, samples};
  return zaz_result(zazaridiru2_api_process(inst->verifier, nullptr, &a, nullptr, sizeof a, 0, 4), 5, true);
}

}  // namespace

extern "C" {

u32 stage2_uv_model_kind(const u8* model, u32 size) {
  // Two words are read in any case, so even a DNN model, known by its first word alone, must have
  // 8 bytes.
  if (!model || size < 8) return STAGE2_UV_KIND_UNKNOWN;
  const u32 first = read_u32(model), second = read_u32(model + 4);
  // Both ends of the range count: with this first word, 200 and 220 are recognised and 221 is not.
  if (first == kZazMagic && second >= 200 && second <= 220) return STAGE2_UV_KIND_ZAZARIDIRU2;
  if (first == kZazMergedMagic && second == kZazMergedVersion) return STAGE2_UV_KIND_ZAZARIDIRU2;
  if (first == DNNUV_START_CODE) return STAGE2_UV_KIND_DNN;
  return STAGE2_UV_KIND_UNKNOWN;
}

u32 stage2_uv_wrapper_get_req(u8 id, Stage2UvMemory* out, u32 out_size, u32 version, const Stage2UvModel* model,
                              u32 model_size) {
  if (!out || !model) return STAGE2_UV_NULL;
  if (id != 2 || version != 1) return STAGE2_UV_BAD_ARGUMENT;
  // The sizes must match exactly, 20 bytes for the output and 16 for the model record, so a caller
  // with another layout is refused before anything is written.
  if (out_size != sizeof(Stage2UvMemory) || model_size != sizeof(Stage2UvModel)) return STAGE2_UV_BAD_SIZE;
  if (model->sample_rate != STAGE2_UV_RATE || !model->model || model->size == 0) return STAGE2_UV_BAD_MODEL;
  switch (stage2_uv_model_kind(model->model, model->size)) {
    case STAGE2_UV_KIND_ZAZARIDIRU2:
      return zaz_get_req(model, out);
    case STAGE2_UV_KIND_DNN: {
      // The header is added to req[2], so a figure of 1000 there asks the caller for 1032 bytes.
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
  // The helpers subtract the header size from memory_size without a test of their own and depend
  // on this one.
  if (memory_size < STAGE2_UV_HEADER_SIZE) return STAGE2_UV_BAD_SIZE;
  const u32 kind = stage2_uv_model_kind(model->model, model->size);
  if (kind == STAGE2_UV_KIND_UNKNOWN) return STAGE2_UV_BAD_MODEL;
  u8* const m = static_cast<u8*>(memory);
  Stage2UvInstance* const inst = header(memory);
  // The header is filled before the verifier starts, because both init helpers read the model from
  // it and have the handle stored in it.
  inst->kind = kind;
  inst->model = *model;
  inst->verifier = nullptr;
  *instance = memory;
  // *instance is already set here, so the return code, not the pointer, tells whether init
  // succeeded.
  return kind == STAGE2_UV_KIND_DNN ? dnn_init(inst, m, memory_size) : zaz_init(inst, m, memory_size);
}

u32 stage2_uv_wrapper_set(void* instance, i32 id, void* data, u32 size) {
  if (!instance) return STAGE2_UV_NULL;
  // The id is signed; this range test also keeps a negative one from indexing the table.
  if (id < 3 || id > 13) return STAGE2_UV_BAD_ARGUMENT;
  // Bytes of each id's data (0: none; -1: unsupported).
  static const i32 kSizes[14] = {-1, -1, -1, 16, -1, -1, 60, 20, 4, 0, 4, 0, -1, 0};
  // Id 7 must come with exactly 20 bytes, id 11 with a null pointer and size 0, and id 12 is
  // refused.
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
  // Here 0 marks an unsupported id, whereas in the set table it means an id without data.
  static const u32 kSizes[17] = {8, 0, 0, 16, 16, 4, 0, 20, 4, 400, 0, 0, 56, 0, 0, 0, 24};
  u8* const o = static_cast<u8*>(out);
  // Answered before the instance is looked at, so the version can be asked for without one.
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
  // Comes from the header alone, ahead of the kind check, and needs no verifier.
  if (id == STAGE2_UV_GET_KIND) {
    std::memcpy(o, &inst->kind, 4);
    if (written) *written = 4;
    return STAGE2_UV_OK;
  }
  // Past this test only two kinds remain, which lets the last line treat anything but DNN as
  // Zazaridiru2.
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
      // The limit is 3 here, so code 4 from processing counts as success, unlike in the other DNN
      // calls.
      return dnn_result(dnnuv_v1_process(inst->verifier, 0, samples, 0, byte_count, 0, m), 3);
    }
    default:
      // Init stores only kinds 1 and 2, so this is reached when the memory holds no valid header:
      // 0 and 3 to 6 give bad model, larger values bad argument.
      return inst->kind <= 6 ? STAGE2_UV_BAD_MODEL : STAGE2_UV_BAD_ARGUMENT;
  }
}

}  // extern "C"
