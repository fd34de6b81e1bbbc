// The neural detection core: stage-1 set-up from one model, frames, end tolerance, zero-frame
// padding, EER mode and the result.
#include "ZadXSCore.h"

#include <android/log.h>

#include <cstdlib>
#include <cstring>

#include "neural/zad_stage1/zad_stage1.h"
#include "neural/zad_stage1/zad_stage1_process.h"

namespace {

constexpr const char* kTag = "JNILOG";
constexpr u32 kSamplesPerFrame = 160;

#define CORE_ERROR(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)
#define CORE_NOTE(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)

// Taking the table by reference to 13 entries makes a table of another size fail to compile. Codes
// past its end count as the general error 1.
u32 table_status(const u32 (&table)[13], u32 code) { return code < 13 ? table[code] : 1; }

// Clears the caller's pointer as well, so releasing twice does nothing. This overload is for
// untyped memory, the template for typed pointers.
void release(void*& p) {
  std::free(p);
  p = nullptr;
}
template <class T>
void release(T*& p) {
  std::free(p);
  p = nullptr;
}

}  // namespace

namespace xmo {

// Codes 2 and 3 are not errors and become 0 like success; 4 becomes 2, 8 becomes 23 and the rest
// 1.
u32 convertZadXsErrorCode(u32 code) {
  static const u32 table[13] = {0, 1, 0, 0, 2, 1, 1, 1, 23, 1, 1, 1, 1};
  return table_status(table, code);
}

// A different numbering from the stage-1 codes: here 2 stays 2 and 5 becomes 23, so the two
// converters cannot be swapped.
u32 convertStage2UvWrapperErrorCode(u32 code) {
  static const u32 table[6] = {0, 1, 2, 1, 1, 23};
  return code < 6 ? table[code] : 1;
}

}  // namespace xmo

// Same mapping as convertZadXsErrorCode except for code 8, which gives 1 here instead of 23.
u32 ZadXSCore::coreStatus(u32 code) {
  static const u32 table[13] = {0, 1, 0, 0, 2, 1, 1, 1, 1, 1, 1, 1, 1};
  return table_status(table, code);
}

ZadXSCore::ZadXSCore()
    : modelId(0),
      state(kIdle),
      _zadXsWrapperInstance{},
      channelMemorySize(0),
      channelMemory(nullptr),
      initRecord{},
      scratch{},
      resultMemory(nullptr),
      endToleranceSize(0),
      endCount(0),
      channelCount(1),
      zeroPaddingEnabled(0),
      zeroFramesPending(0),
      zeroFrameCount(0),
      customThresholdIndex(0) {}

ZadXSCore::~ZadXSCore() { cleanup(); }

// Stage 1 is shut down first, while the buffers it was handed still exist; only then are they
// freed. The cleared library pointer makes reinitialize and setMinRequiredFrames refuse until the
// next initialize.
void ZadXSCore::cleanup() {
  zad_xs_stage1_wrapper_nri_deinit(&_zadXsWrapperInstance.nri);
  release(_zadXsWrapperInstance.static_memory);
  _zadXsWrapperInstance.zad_stage1_lib_ptr = nullptr;
  release(initRecord.detector_image);
  release(initRecord.bounder_image);
  release(initRecord.runtime);
  release(scratch.data);
  scratch.size = 0;
  release(channelMemory);
  channelMemorySize = 0;
  release(resultMemory);
  resultMemorySize = 0;
}

// Sets stage 1 up in a fixed order: channel memory, model id, detector and bounder images,
// runtime, scratch, threshold, result memory. Each block is stored in a member as soon as it is
// allocated, so after an early return the next initialize or the destructor frees it. The caller's
// model bytes are copied and need not outlive the call.
u32 ZadXSCore::initialize(const u8* model, u32 size) {
  if (!model || size == 0) return 2;
  cleanup();
  u8* copy = static_cast<u8*>(std::malloc(size));
  if (!copy) return 1;
  std::memcpy(copy, model, size);
  // Refers to copy itself, so each early return frees it, and the explicit release further down
  // leaves nothing for the destructor to free.
  struct CopyGuard {
    u8*& p;
    ~CopyGuard() { release(p); }
  } guard{copy};
  ZadXsWrapperInstance& w = _zadXsWrapperInstance;
  u32 r = zad_xs_stage1_wrapper_init(&w);
  if (r != 0 && r != 2 && r != 3) {
    CORE_ERROR("zad_xs_stage1_wrapper_init - error_code %d\n", static_cast<int>(xmo::convertZadXsErrorCode(r)));
    return 1;
  }
  if (!w.zad_stage1_lib_ptr) {
    CORE_ERROR("failed  to memory allocation '_zadXsWrapperInstance.zad_stage1_lib_ptr' \n");
    return 1;
  }
  auto fail = [](const char* line, u32 result) {
    const u32 status = xmo::convertZadXsErrorCode(result);
    CORE_ERROR(line, static_cast<int>(status));
    return status;
  };

  if (channelCount == 0) {
    CORE_ERROR("zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_DATA_MEM)- error_code %d\n", 2);
    return 2;
  }
  ZadStage1DataMemQuery query{16000, 0, channelCount, 0};
  u32 written = 0;
  if ((r = zad_xs_stage1_wrapper_get(&w, PARAM_ID_ZAD_STAGE1_DATA_MEM, &query, sizeof query, &written)) != 0)
    return fail("zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_DATA_MEM)- error_code %d\n", r);
  channelMemorySize = ZAD_STAGE1_CHANNEL_BYTES * channelCount;
  // Stage 1 gets this zeroed block by pointer, so it has to live as long as the instance does.
  channelMemory = std::calloc(1, channelMemorySize);
  CORE_NOTE("zad static memory (channel dependent) = %ld \n", static_cast<long>(channelMemorySize));
  if (!channelMemory) {
    CORE_ERROR("zad_xs_stage1_wrapper_set (PARAM_ID_ZAD_STAGE1_DATA_MEM)- error_code %d\n", 2);
    return 2;
  }
  ZadStage1MemParam channel{channelMemorySize, 0, channelMemory};
  if ((r = zad_xs_stage1_wrapper_set(&w, PARAM_ID_ZAD_STAGE1_DATA_MEM, &channel, sizeof channel)) != 0)
    return fail("zad_xs_stage1_wrapper_set (PARAM_ID_ZAD_STAGE1_DATA_MEM)- error_code %d\n", r);

  u32 id = modelId;
  if ((r = zad_xs_stage1_wrapper_set(&w, PARAM_ID_ZAD_STAGE1_LOAD_MODEL, &id, 4)) != 0)
    return fail("zad_xs_stage1_wrapper_set (PARAM_ID_ZAD_STAGE1_LOAD_MODEL)- error_code %d\n", r);

  ZadStage1MemInfoModel info{};
  info.model_id = modelId;
  info.model_size = size;
  info.model = copy;
  if ((r = zad_xs_stage1_wrapper_get(&w, PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info, &written)) != 0)
    return fail("zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL)- error_code %d\n", r);
  CORE_NOTE("sound model id = %ld\n", static_cast<long>(modelId));
  CORE_NOTE("zad combined model memory = %ld \n", static_cast<long>(size));
  CORE_NOTE("zad detector model memory = %ld \n", static_cast<long>(info.detector_size));
  CORE_NOTE("zad bounder model memory = %ld \n", static_cast<long>(info.bounder_size));
  initRecord = ZadStage1InitModel{modelId, info.detector_size, info.bounder_size, 0, 1, 0, nullptr, nullptr, nullptr};
  // Stage 1 checked both images against the model size.
  initRecord.detector_image = static_cast<u8*>(std::calloc(1, info.detector_size ? info.detector_size : 1));
  // At least one byte is asked for, because calloc may return null for size 0 and that would be
  // taken for a failed allocation.
  initRecord.bounder_image = static_cast<u8*>(std::calloc(1, info.bounder_size ? info.bounder_size : 1));
  if (!initRecord.detector_image || !initRecord.bounder_image) return 1;
  // Both images are copied out because the combined copy is released right after, while the init
  // record goes on pointing at them.
  std::memcpy(initRecord.detector_image, copy + info.detector_offset, info.detector_size);
  std::memcpy(initRecord.bounder_image, copy + info.bounder_offset, info.bounder_size);
  release(guard.p);

  ZadStage1DataMemReqModel req{modelId, 0, info.detector_size, info.bounder_size, initRecord.detector_image,
                               initRecord.bounder_image};
  if ((r = zad_xs_stage1_wrapper_get(&w, PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL, &req, sizeof req, &written)) != 0)
    return fail("zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL)- error_code %d\n", r);
  initRecord.runtime_size = req.runtime_size;
  initRecord.runtime = static_cast<u8*>(std::calloc(1, req.runtime_size ? req.runtime_size : 1));
  if (!initRecord.runtime) return 1;
  CORE_NOTE("zad model runtime memory.static = %ld \n", static_cast<long>(req.runtime_size));

  if ((r = zad_xs_stage1_wrapper_set(&w, PARAM_ID_ZAD_STAGE1_INIT_MODEL, &initRecord, sizeof initRecord)) != 0)
    return fail("zad_xs_stage1_wrapper_set (PARAM_ID_ZAD_STAGE1_INIT_MODEL)- error_code %d\n", r);

  ZadStage1MemParam want{};
  if ((r = zad_xs_stage1_wrapper_get(&w, PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &want, sizeof want, &written)) != 0)
    return fail("zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM)- error_code %d\n", r);
  CORE_NOTE("zad model runtime memory. scratch = %ld \n", static_cast<long>(want.size));
  scratch.size = want.size;
  scratch.data = std::calloc(1, want.size);
  if (!scratch.data) return 1;
  if ((r = zad_xs_stage1_wrapper_set(&w, PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &scratch, sizeof scratch)) != 0)
    return fail("zad_xs_stage1_wrapper_set (PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM)- error_code %d\n", r);

  // Goes in with the model id in its first four bytes; the version word is read back from bytes 8
  // to 15.
  u8 version[16] = {};
  std::memcpy(version, &modelId, 4);
  if ((r = zad_xs_stage1_wrapper_get(&w, PARAM_ID_ZAD_STAGE1_VERSION, version, sizeof version, &written)) != 0)
    return fail("zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_VERSION)- error_code %d\n", r);
  unsigned long long word;
  std::memcpy(&word, version + 8, 8);
  CORE_NOTE("# Version ID is: 0x%llx \n", word);

  // Gives keyword 0 a starting threshold of 20; callers can replace it after initialize returns.
  if ((r = setCustomKeywordThreshold(0, 20)) != 0) {
    CORE_ERROR("setCustomKeywordThreshold - error_code %d\n", static_cast<int>(r));
    return r;
  }

  u32 result_size = 0;
  u32 query_record[3] = {};
  zad_xs_stage1_wrapper_get(&w, PARAM_ID_ZAD_STAGE1_RESULT_MEM, query_record, sizeof query_record, &written);
  // The first word of the answer is the size in bytes of the result block. The same block and size
  // are used again by getResult.
  result_size = query_record[0];
  resultMemory = std::calloc(1, result_size);
  if (!resultMemory) {
    CORE_ERROR("failed  to memory allocation 'result_memcfg.lib_static_mem_size' \n");
    return 1;
  }
  resultMemorySize = result_size;
  if ((r = zad_xs_stage1_wrapper_set(&w, PARAM_ID_ZAD_STAGE1_RESULT_MEM, resultMemory, result_size)) != 0)
    return fail("zad_xs_stage1_wrapper_set (PARAM_ID_ZAD_STAGE1_RESULT_MEM)- error_code %d\n", r);
  return 0;
}

// Keyword 0's threshold becomes `threshold`; the others are read back unchanged.
u32 ZadXSCore::sendThreshold(i32 threshold) {
  ZadStage1ThresholdParamType t{};
  t.model_id = modelId;
  // The whole table is written back by the set call, so the indexes are filled in and the current
  // thresholds read before entry 0 is replaced.
  for (u32 k = 0; k < ZAD_XS_MAX_KEYWORDS; ++k) t.keyword_index[k] = k;
  u32 written = 0;
  u32 r = zad_xs_stage1_wrapper_get(&_zadXsWrapperInstance, PARAM_ID_ZAD_STAGE1_THRESHOLD, &t, sizeof t, &written);
  if (r != 0) return coreStatus(r);
  t.threshold_index[0] = static_cast<u32>(threshold);
  r = zad_xs_stage1_wrapper_set(&_zadXsWrapperInstance, PARAM_ID_ZAD_STAGE1_THRESHOLD, &t, sizeof t);
  return coreStatus(r);
}

// The keyword argument is ignored, as sendThreshold changes keyword 0 only. The value is
// remembered even when stage 1 rejects it.
u32 ZadXSCore::setCustomKeywordThreshold(u32, i32 threshold) {
  customThresholdIndex = threshold;
  return sendThreshold(threshold);
}

// In this state processOneFrame passes each frame to stage 1 without counting end frames, and
// getResult reads scores at once without waiting for the tolerance or setting detected.
u32 ZadXSCore::enableEerMode(u32) {
  state = kEer;
  customThresholdIndex = 0;
  return sendThreshold(0);
}

u32 ZadXSCore::disableEerMode(u32) {
  state = kIdle;
  return sendThreshold(customThresholdIndex);
}

// Prepares for the next utterance. It also leaves EER mode, and it arms the zero frames again only
// if padding was enabled.
u32 ZadXSCore::reinitialize() {
  if (!_zadXsWrapperInstance.zad_stage1_lib_ptr) return 1;
  state = kIdle;
  endCount = 0;
  zeroFramesPending = zeroPaddingEnabled;
  return coreStatus(zad_xs_stage1_wrapper_set(&_zadXsWrapperInstance, PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0));
}

u32 ZadXSCore::setMinRequiredFrames(u32 model_id, i32 frames) {
  if (frames < 0) return 2;
  auto* s = static_cast<ZadStage1Instance*>(_zadXsWrapperInstance.zad_stage1_lib_ptr);
  // The model id is checked against the loaded slots before the record is sent; an unknown id
  // gives 2, as does a negative frame count.
  if (!s || zad_model_id_validation(model_id, s->slots) == ZAD_STAGE1_FREE_ID) {
    __android_log_print(ANDROID_LOG_ERROR, "ZAD_XS", "invalid model id\n");
    return 2;
  }
  u32 record[2] = {model_id, static_cast<u32>(frames)};
  return zad_xs_stage1_wrapper_set(&_zadXsWrapperInstance, PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES, record, 8) == 0 ? 0 : 2;
}

// The padding length is also sent as the minimum number of frames for detection, and getResult
// later subtracts it from the frame numbers. For those to fit the real audio, processZeroFrames
// has to run before the first real frame.
u32 ZadXSCore::_enableRunZerosFrames(u32 model_id, u32 frames) {
  zeroFrameCount = frames;
  zeroPaddingEnabled = 1;
  zeroFramesPending = 1;
  return setMinRequiredFrames(model_id, static_cast<i32>(frames));
}

u32 ZadXSCore::processOneFrame(short** pcm, u32 samples) {
  if (!pcm || samples == 0) return 2;
  // After a detection, frames are only counted towards the end tolerance and no longer reach stage
  // 1.
  if (endCount != 0 && state != kEer) {
    ++endCount;
    return 0;
  }
  ZadStage1PcmBufferType block{};
  block.samples = samples;
  block.channel[0] = pcm[0];
  // The same block is input and output, so the caller's samples may be changed. Sizes are in
  // bytes, two per sample, and only channel 0 is used.
  const u32 r = zad_stage1_process(_zadXsWrapperInstance.zad_stage1_lib_ptr, &block, &block, 2 * samples, 2 * samples);
  if (r == 1) return 1;
  // Code 3 signals a detection. The detecting frame counts as the first end frame.
  if (r == 3 && state != kEer) {
    state = kDetected;
    endCount = 1;
  }
  return 0;
}

// Returns 0 without touching the outputs while idle or still waiting, so the caller must preset
// detected to false and test it, not the status.
u32 ZadXSCore::getResult(i32* start, i32* end, i32* score, i32* index, bool* detected) {
  if (state == kIdle) return 0;
  // With a tolerance of 10, the detecting frame and nine more must pass before the result is read.
  if (state != kEer && endCount < endToleranceSize) {
    state = kWaiting;
    return 0;
  }
  u32 written = 0;
  const u32 r =
      zad_xs_stage1_wrapper_get(&_zadXsWrapperInstance, PARAM_ID_ZAD_STAGE1_RESULT, resultMemory, resultMemorySize, &written);
  if (r == 4) return 2;
  if (r == 8) return 23;
  if (r != 0 && r != 2 && r != 3) return 1;
  const auto* result = static_cast<const ZadStage1ResultType*>(resultMemory);
  if (result->count <= modelId) return 0;
  const ZadStage1ResultEntry& e = result->entries[modelId];
  auto less_padding = [&](u32 frame) {
    // Computed in 64 bits and held at 0, so a frame inside the padding cannot go negative: with 50
    // zero frames, frame 130 becomes 80 and frame 30 becomes 0.
    const i64 v = i64{frame} - i64{zeroFrameCount};
    return static_cast<i32>(v < 0 ? 0 : v);
  };
  if (start) *start = less_padding(e.start_frame);
  if (end) *end = less_padding(e.end_frame);
  if (score) *score = e.best_score;
  if (index) *index = static_cast<i32>(e.best_index);
  if (state != kEer) {
    if (detected) *detected = true;
    state = kDetected;
  }
  return 0;
}

// Feeds the silent frames once per arming; later calls do nothing until reinitialize or
// _enableRunZerosFrames arms it again.
u32 ZadXSCore::processZeroFrames() {
  if (!zeroFramesPending) return 0;
  short zeros[kSamplesPerFrame] = {};
  for (u32 i = 0; i < zeroFrameCount; ++i) {
    ZadStage1PcmBufferType block{};
    block.samples = kSamplesPerFrame;
    block.channel[0] = zeros;
    const u32 r = zad_stage1_process(_zadXsWrapperInstance.zad_stage1_lib_ptr, &block, &block, 2 * kSamplesPerFrame,
                                     2 * kSamplesPerFrame);
    // These codes let the padding go on, including 3, which does not change the detection state
    // here. Another code ends the loop early, and the padding still counts as done.
    if (r != 0 && r != 2 && r != 3 && r != 4 && r != 8) break;
    std::memset(zeros, 0, sizeof zeros);  // a conditioned call may have written them
  }
  zeroFramesPending = 0;
  return 0;
}
