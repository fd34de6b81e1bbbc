// Stage2UVCore: the model copy, the wrapper's memory and the DNN verifier's engine scratch
// around the stage-2 wrapper, with results in the library's status numbering.
#include <cstdio>
#include <cstring>
#include <new>

#include "Stage2UVCore.h"
#include "kenvar/kenvar_status.h"
#include "neural/dnnuv/dnnuv.h"
#include "neural/stage2/stage2_uv_wrapper.h"

namespace {

// Owns the buffers behind one stage-2 wrapper instance and turns wrapper results into library
// status codes. Initialization copies the model, asks the wrapper how much memory it needs,
// creates the instance in that memory and, for the DNN kind, supplies engine scratch unless the
// instance already carries some. After that, samples go in through processBuffer and the score and
// decision come out through getResult. Most other calls first read the kind from the instance's
// leading Stage2UvInstance to decide whether the request applies. The buffers must outlive the
// instance, so cleanup releases the engine before freeing them.
Stage2UvInstance* header(void* instance) { return static_cast<Stage2UvInstance*>(instance); }

// Wrapper results of init, reset and the threshold table as status codes.
i32 status_of(u32 r) {
  switch (r) {
    case STAGE2_UV_OK:
      return KENVAR_SUCCESS;
    case STAGE2_UV_BAD_ARGUMENT:
      return KENVAR_BAD_ARGUMENT;
    case STAGE2_UV_BAD_MODEL:
      return KENVAR_CORRUPT_MODEL;
    default:
      return KENVAR_FAILURE;
  }
}

}  // namespace

// Starting with null pointers lets cleanup run on an object that was never initialized.
Stage2UVCore::Stage2UVCore() : instance_(nullptr), model_{0, 0, nullptr}, scratch_{0, 0, nullptr}, memory_(nullptr) {
  std::memset(&result_, 0, sizeof result_);
}

Stage2UVCore::~Stage2UVCore() { cleanup(); }

void Stage2UVCore::cleanup() {
  if (instance_) {
    Stage2UvInstance* const inst = header(instance_);
    // The release is sent only when the DNN verifier holds an engine handle. It must come before
    // the deletes below, while the instance and its scratch still exist.
    if (inst->kind == STAGE2_UV_KIND_DNN && inst->verifier && static_cast<Uv*>(inst->verifier)->handle)
      stage2_uv_wrapper_set(instance_, STAGE2_UV_SET_RELEASE, nullptr, 0);
  }
  delete[] scratch_.memory;
  delete[] memory_;
  delete[] model_.data;
  scratch_ = ScratchRecord{0, 0, nullptr};
  memory_ = nullptr;
  model_ = ModelRecord{0, 0, nullptr};
  // The instance is not freed on its own, because it was set up over memory_. With all pointers
  // null, the destructor can run cleanup again after a failed initialization.
  instance_ = nullptr;
}

i32 Stage2UVCore::initialize(u8* model, u32 size) {
  if (!model || size == 0) return KENVAR_BAD_ARGUMENT;
  // Arguments are checked before this, so a call with a null or empty model leaves the current
  // set-up in place.
  cleanup();
  // A failed initialization leaves nothing behind.
  const i32 r = setUp(model, size);
  if (r != KENVAR_SUCCESS) cleanup();
  return r;
}

i32 Stage2UVCore::setUp(u8* model, u32 size) {
  // The wrapper is given this copy, so the caller may free its model once the call returns.
  model_.data = new (std::nothrow) u8[size];
  if (!model_.data) return KENVAR_FAILURE;
  std::memcpy(model_.data, model, size);
  model_.sampleRate = STAGE2_UV_RATE;
  model_.size = size;
  const Stage2UvModel rec{model_.sampleRate, model_.size, model_.data};

  Stage2UvMemory req{};
  if (stage2_uv_wrapper_get_req(2, &req, sizeof req, 1, &rec, sizeof rec) != STAGE2_UV_OK) return KENVAR_FAILURE;
  if (req.memory_size == 0) return KENVAR_FAILURE;
  memory_ = new (std::nothrow) u8[req.memory_size];
  if (!memory_) return KENVAR_FAILURE;
  if (u32 r = stage2_uv_wrapper_init(&instance_, 1, &rec, memory_, req.memory_size)) {
    // The detailed status is only printed; the caller gets KENVAR_FAILURE for each set-up failure.
    std::fprintf(stderr, "STAGE2_UV_WRAPPER initialization failure : [error_code] %d \n", status_of(r));
    return KENVAR_FAILURE;
  }
  const char* const kSizeFailure = "STAGE2_UV_WRAPPER get in model buffer size failure : [error_code] %d\n";
  if (!instance_) {
    std::fprintf(stderr, kSizeFailure, KENVAR_FAILURE);
    return KENVAR_FAILURE;
  }
  Stage2UvInstance* const inst = header(instance_);
  // This kind needs no engine scratch from here, so scratch_ stays empty.
  if (inst->kind == STAGE2_UV_KIND_ZAZARIDIRU2) return KENVAR_SUCCESS;
  if (inst->kind != STAGE2_UV_KIND_DNN) {
    std::fprintf(stderr, kSizeFailure, KENVAR_CORRUPT_MODEL);
    return KENVAR_FAILURE;
  }
  if (!inst->verifier) {
    std::fprintf(stderr, kSizeFailure, KENVAR_BAD_ARGUMENT);
    return KENVAR_FAILURE;
  }
  // A nonzero carried size means that the instance already has scratch, so none is allocated.
  DnnuvScratchRecord carried{};
  if (stage2_uv_wrapper_get(instance_, STAGE2_UV_GET_CARRIED_SCRATCH, &carried, sizeof carried, nullptr) ==
          STAGE2_UV_OK &&
      carried.size != 0)
    return KENVAR_SUCCESS;

  DnnuvScratchRecord need{};
  if (stage2_uv_wrapper_get(instance_, STAGE2_UV_GET_ENGINE_SCRATCH, &need, sizeof need, nullptr) != STAGE2_UV_OK) {
    std::fprintf(stderr, "STAGE2_UV_WRAPPER get scratch buffer size failure : [error_code] %d\n", KENVAR_FAILURE);
    return KENVAR_FAILURE;
  }
  // A size of 0 still allocates one byte, so that the wrapper gets a real address, while the
  // recorded size stays 0.
  scratch_.memory = new (std::nothrow) u8[need.size ? need.size : 1];
  if (!scratch_.memory) return KENVAR_FAILURE;
  scratch_.size = need.size;
  // The record carries the address as an integer. The memory remains owned by scratch_, and
  // cleanup frees it.
  DnnuvScratchRecord set{0, scratch_.size, reinterpret_cast<uintptr_t>(scratch_.memory)};
  const u32 r = stage2_uv_wrapper_set(instance_, STAGE2_UV_SET_SCRATCH, &set, sizeof set);
  if (r >= 1 && r <= 4) {
    std::fprintf(stderr, "STAGE2_UV_WRAPPER set scratch buffer failure : [error_code] %d\n",
                 r == STAGE2_UV_BAD_ARGUMENT ? KENVAR_BAD_ARGUMENT : KENVAR_FAILURE);
    return KENVAR_FAILURE;
  }
  return KENVAR_SUCCESS;
}

// Resets the instance in place: the model copy, memory and scratch are kept, so no new initialize
// is needed.
i32 Stage2UVCore::reinitialize() {
  if (!instance_) return KENVAR_FAILURE;
  const u32 kind = header(instance_)->kind;
  if (kind != STAGE2_UV_KIND_DNN && kind != STAGE2_UV_KIND_ZAZARIDIRU2) return KENVAR_CORRUPT_MODEL;
  const u32 r = stage2_uv_wrapper_set(instance_, STAGE2_UV_SET_RESET, nullptr, 0);
  return r == STAGE2_UV_BAD_ARGUMENT ? KENVAR_BAD_ARGUMENT : r ? KENVAR_FAILURE : KENVAR_SUCCESS;
}

i32 Stage2UVCore::setThresholdTable() {
  if (!instance_) return KENVAR_FAILURE;
  const u32 kind = header(instance_)->kind;
  // Nothing is sent for this kind, and the call still reports success.
  if (kind == STAGE2_UV_KIND_ZAZARIDIRU2) return KENVAR_SUCCESS;
  if (kind != STAGE2_UV_KIND_DNN) return KENVAR_CORRUPT_MODEL;
  const u32 r = stage2_uv_wrapper_set(instance_, STAGE2_UV_SET_TABLE, nullptr, 0);
  return r == STAGE2_UV_BAD_ARGUMENT ? KENVAR_BAD_ARGUMENT : r ? KENVAR_FAILURE : KENVAR_SUCCESS;
}

// Unlike setThresholdTable, this forwards the request for both kinds.
i32 Stage2UVCore::setCustomKeywordThreshold(i32 value) {
  if (!instance_) return KENVAR_FAILURE;
  const u32 kind = header(instance_)->kind;
  if (kind != STAGE2_UV_KIND_DNN && kind != STAGE2_UV_KIND_ZAZARIDIRU2) return KENVAR_CORRUPT_MODEL;
  // Anti-spoofing disabled.
  Stage2UvThreshold t{0, 0, value, 0, 0.0f};
  const u32 r = stage2_uv_wrapper_set(instance_, STAGE2_UV_SET_THRESHOLD, &t, sizeof t);
  return r == STAGE2_UV_BAD_ARGUMENT ? KENVAR_BAD_ARGUMENT : r ? KENVAR_FAILURE : KENVAR_SUCCESS;
}

i32 Stage2UVCore::processBuffer(i16* samples, u32 count, u32 last) {
  if (!samples || count == 0) return KENVAR_BAD_ARGUMENT;
  // The wrapper takes a length in bytes, so 160 samples are passed as 320.
  const u32 r = stage2_uv_wrapper_process(instance_, 0, samples, 0, 2 * count, 0,
                                          last ? STAGE2_UV_LAST_BUFFER : STAGE2_UV_MORE_BUFFERS);
  // Indexed by the wrapper's result: 0 is success, 2 a bad argument and 5 a corrupt model. Results
  // above 5 become KENVAR_FAILURE.
  static const i32 kStatus[6] = {KENVAR_SUCCESS, KENVAR_FAILURE, KENVAR_BAD_ARGUMENT,
                                 KENVAR_FAILURE, KENVAR_FAILURE, KENVAR_CORRUPT_MODEL};
  return r < 6 ? kStatus[r] : KENVAR_FAILURE;
}

// Both outputs are written only on success and keep their old values otherwise.
i32 Stage2UVCore::getResult(i32* score, i32* decision) {
  if (!score || !decision) return KENVAR_BAD_ARGUMENT;
  u32 written = 0;
  const u32 r = stage2_uv_wrapper_get(instance_, STAGE2_UV_GET_RESULT, &result_, sizeof result_, &written);
  if (r == STAGE2_UV_OK) {
    *decision = static_cast<i32>(result_.decision);
    *score = result_.score;
    return KENVAR_SUCCESS;
  }
  return r == STAGE2_UV_BAD_ARGUMENT ? KENVAR_BAD_ARGUMENT
         : r == STAGE2_UV_BAD_MODEL  ? KENVAR_CORRUPT_MODEL
                                     : KENVAR_FAILURE;
}

i32 Stage2UVCore::getBinarizedModel(u32 size, u8* out) {
  // The size must match the stored model exactly. Before initialization that size is 0, so a
  // request for 0 bytes succeeds even with a null out, which is checked only afterwards.
  if (size != model_.size) return KENVAR_BAD_ARGUMENT;
  if (size == 0) return KENVAR_SUCCESS;
  if (!out) return KENVAR_BAD_ARGUMENT;
  std::memcpy(out, model_.data, size);
  return KENVAR_SUCCESS;
}
