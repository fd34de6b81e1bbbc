// Second-stage user models: speaker-verifier enrollment, the merged model, enrollment and
// scoring through a stage-2 core.
#include "enroll/stage2_user/stage2_user_model.h"

#include <cstring>
#include <new>

#include "NoiseMixer.h"
#include "Stage2UVCore.h"
#include "neural/vop2_format/vop2_format.h"

namespace xmo {

namespace {

// The merged model's header, two entries and reserved bytes.
constexpr u64 kMergedOverhead = 96;

// A speaker-verifier enrollment state with its workspace, released with it.
struct SpeakerEnrollment {
  Vop2EnrollParamType param{};
  Vop2EnrollDataType state{};
  // The state is initialised on this memory, so it has to live as long as the state is used.
  std::unique_ptr<u8[]> workspace;

  // 0, or the failing status; `querying` tells whether the size query failed.
  u32 init(bool* querying) {
    *querying = true;
    Zazaridiru2_enroll_load_default_param(&param);
    i32 size = 0;
    // The first call, without a workspace, only asks for the size; the second one sets the state
    // up in the allocated memory. Both use the same parameters, so the defaults are loaded
    // beforehand.
    if (u32 r = Zazaridiru2_enroll_init(&state, &param, nullptr, &size)) return r;
    // An unusable size still counts as a failed query, which get2ndStageUserModelSize reports as
    // 2.
    if (size <= 0) return 2;
    *querying = false;
    workspace.reset(new (std::nothrow) u8[static_cast<size_t>(size)]);
    if (!workspace) return 1;
    return Zazaridiru2_enroll_init(&state, &param, workspace.get(), nullptr);
  }
  u32 modelSize() {
    u32 size = 0;
    // The status is dropped; a size left at 0 tells the callers that there is no model to
    // serialise.
    Zazaridiru2_model_serialize(&state, nullptr, &size);
    return size;
  }
};

bool recordingsUsable(unsigned count, const zeb::vector<KenvarUserRecording>& recordings) {
  // The callers loop up to count, so it must match the vector. Zero recordings with count 0 pass
  // here.
  if (recordings.size() != count) return false;
  for (unsigned i = 0; i < count; ++i) {
    if (recordings[i].numSamples == 0 || recordings[i].samples.get() == nullptr) return false;
  }
  return true;
}

// A copy of a recording's samples: the verifiers may normalise their input in place.
std::unique_ptr<i16[]> copyOf(const KenvarUserRecording& recording) {
  // A failed allocation gives a null pointer, which the callers turn into status 1.
  std::unique_ptr<i16[]> copy(new (std::nothrow) i16[recording.numSamples]);
  if (copy) std::memcpy(copy.get(), recording.samples.get(), recording.numSamples * sizeof(i16));
  return copy;
}

u32 createSpeakerModel(kenvar_model_type* stage2Model, unsigned count,
                       const zeb::vector<KenvarUserRecording>& recordings, unsigned normaliseRecordings,
                       unsigned augmentCount, ada_params* ada, kenvar_model_type* out) {
  // Declared outside the loop because the settings point into its noise copy, which every finalize
  // call needs.
  Stage2Augmentation augmentation;
  if (ada != nullptr) {
    if (u32 r = stage2Augmentation(*ada, augmentCount, &augmentation)) return r;
  }
  // Without a caller's record the verifier gets null settings, and augmentCount has no effect.
  _Vop2AdaParamType* const settings = ada != nullptr ? &augmentation.params : nullptr;

  SpeakerEnrollment enrollment;
  bool querying = false;
  if (u32 r = enrollment.init(&querying)) return r;
  for (unsigned i = 0; i < count; ++i) {
    const KenvarUserRecording& rec = recordings[i];
    std::unique_ptr<i16[]> samples = copyOf(rec);
    if (!samples) return 1;
    if (u32 r = Zazaridiru2_enroll_process(&enrollment.state, samples.get(), static_cast<i32>(rec.numSamples),
                                           static_cast<i32>(normaliseRecordings))) {
      return r;
    }
    // Closes the current recording before the next is processed; the augmentation settings are
    // applied at this step, not while samples are fed.
    if (u32 r = Zazaridiru2_enroll_finalize_one_recording(&enrollment.state, settings)) return r;
  }

  // Asked only once all recordings are enrolled, since the state now holds the finished model.
  const u32 size = enrollment.modelSize();
  if (size == 0) return 1;
  std::unique_ptr<u8[]> model(new (std::nothrow) u8[size]);
  if (!model) return 1;
  if (u32 r = Zazaridiru2_enroll_model_serialize(&enrollment.state, model.get())) return r;

  // A keyword model with bytes selects the merged output, keyword entry first; otherwise the user
  // model is written alone.
  if (stage2Model != nullptr && stage2Model->data != nullptr && stage2Model->size != 0) {
    Vop3ModelPartType keyword{stage2Model->data, stage2Model->size, kStage2MergedKeywordEntry};
    Vop3ModelPartType user{model.get(), size, kStage2MergedUserEntry};
    Vop3ModelPartType* parts[2] = {&keyword, &user};
    // A local record: the output size is passed as capacity, and the caller's own size field is
    // not updated.
    Vop3ModelRecordType merged{out->data, out->size};
    return revavovevi3_api_merged_binary_model_serialize(parts, 2, &merged) == 0 ? 0 : 2;
  }
  // The size must match exactly; a larger buffer is refused too. get2ndStageUserModelSize with
  // extra 0 gives the expected value.
  if (out->size != size) return 2;
  std::memcpy(out->data, model.get(), size);
  return 0;
}

u32 createCoreModel(kenvar_model_type* stage2Model, unsigned count,
                    const zeb::vector<KenvarUserRecording>& recordings, kenvar_model_type* out) {
  if (stage2Model == nullptr) return 2;
  std::unique_ptr<Stage2UVCore> core(new (std::nothrow) Stage2UVCore);
  if (!core) return 1;
  if (i32 r = core->initialize(stage2Model->data, stage2Model->size)) return static_cast<u32>(r);
  for (unsigned i = 0; i < count; ++i) {
    const KenvarUserRecording& rec = recordings[i];
    std::unique_ptr<i16[]> samples = copyOf(rec);
    if (!samples) return 1;
    // The whole recording as an utterance's last buffer: the DNN verifier enrols it.
    if (i32 r = core->processBuffer(samples.get(), rec.numSamples, 1)) return static_cast<u32>(r);
    // Resets the core between utterances, and also after the last one, before the threshold table
    // is set.
    if (i32 r = core->reinitialize()) return static_cast<u32>(r);
  }
  // Must follow the enrollment of all recordings and precede the read-out of the model.
  if (i32 r = core->setThresholdTable()) return static_cast<u32>(r);
  return core->getBinarizedModel(out->size, out->data) == 0 ? 0 : 2;
}

}  // namespace

u32 stage2Augmentation(const ada_params& ada, unsigned augmentCount, Stage2Augmentation* out) {
  const i32 index = ada.stage2NoiseIndex;
  // The index selects from two noise tables, so it is checked before either is read. Nothing is
  // written to the output until all checks and the allocation have passed.
  if (index < 0 || index > 3) return 2;
  const u32 samples = noise_size_zad_default[index];
  std::unique_ptr<i16[]> noise(new (std::nothrow) i16[samples]);
  if (!noise) return 1;
  std::memcpy(noise.get(), noise_zad_default[index], samples * sizeof(i16));
  out->params.last_noisy = augmentCount;
  out->params.snr = ada.stage2Snr;
  out->params.noise = noise.get();
  // The table counts samples while this field counts bytes: 16000 samples become 32000.
  out->params.noise_size = samples * static_cast<u32>(sizeof(i16));
  out->params.pitch = ada.pitchUp;
  out->params.tempo = ada.tempoChange;
  out->params.level = ada.levelShift;
  // Moving the owner keeps the buffer's address, so params.noise stays valid as long as this
  // struct lives.
  out->noise = std::move(noise);
  return 0;
}

u32 get2ndStageUserModelSize(unsigned type, unsigned extra, unsigned* size) {
  if (size == nullptr) return 2;
  if (type == kStage2CoreEnrollment) {
    *size = extra;
    return 0;
  }
  // An unknown type is not an error: it answers size 0, just as create2ndStageUserModel returns 0
  // without writing anything.
  if (type != kStage2SpeakerEnrollment) {
    *size = 0;
    return 0;
  }
  SpeakerEnrollment enrollment;
  bool querying = false;
  if (u32 r = enrollment.init(&querying)) return querying ? 2 : r;
  // Measured on a state without recordings; createSpeakerModel compares the output size with the
  // one after enrollment, so the two have to agree.
  const u64 model = enrollment.modelSize();
  if (extra == 0) {
    *size = static_cast<unsigned>(model);
    return 0;
  }
  // Added in 64 bits so that a total beyond 32 bits is noticed instead of wrapping. A 1000-byte
  // user model with a 5000-byte keyword model needs 6096 bytes.
  const u64 total = model + extra + kMergedOverhead;
  if (model == 0 || total > 0xFFFFFFFFull) return 2;
  *size = static_cast<unsigned>(total);
  return 0;
}

u32 create2ndStageUserModel(unsigned type, kenvar_model_type* stage2Model, unsigned count,
                            const zeb::vector<KenvarUserRecording>& recordings, unsigned normaliseRecordings,
                            unsigned augmentCount, ada_params* ada, kenvar_model_type* out) {
  if (out == nullptr || out->data == nullptr || out->size == 0 || !recordingsUsable(count, recordings)) return 2;
  if (type == kStage2SpeakerEnrollment) {
    return createSpeakerModel(stage2Model, count, recordings, normaliseRecordings, augmentCount, ada, out);
  }
  if (type == kStage2CoreEnrollment) return createCoreModel(stage2Model, count, recordings, out);
  return 0;
}

u32 getStage2UserMatchingScore(kenvar_model_type* stage2Model, unsigned count,
                               const zeb::vector<KenvarUserRecording>& recordings, short* score) {
  // A count of 0 is refused here because the mean divides by it.
  if (count == 0 || stage2Model == nullptr || score == nullptr || stage2Model->data == nullptr ||
      stage2Model->size == 0 || !recordingsUsable(count, recordings)) {
    return 2;
  }
  std::unique_ptr<Stage2UVCore> core(new (std::nothrow) Stage2UVCore);
  if (!core) return 1;
  // Unlike createCoreModel, which passes the core's status on, a failed initialisation is reported
  // as 1.
  if (core->initialize(stage2Model->data, stage2Model->size) != 0) return 1;
  // The caller's score is written only after every recording has been verified, so an early return
  // leaves it unchanged.
  Stage2ScoreSum sum;
  for (unsigned i = 0; i < count; ++i) {
    const KenvarUserRecording& rec = recordings[i];
    std::unique_ptr<i16[]> samples = copyOf(rec);
    if (!samples) return 1;
    // Not the last buffer: the DNN verifier verifies.
    if (i32 r = core->processBuffer(samples.get(), rec.numSamples, 0)) return static_cast<u32>(r);
    // The result is read before the reset, which clears the speaker verifier's result.
    i32 word = 0, decision = 0;
    if (i32 r = core->getResult(&word, &decision)) return static_cast<u32>(r);
    if (i32 r = core->reinitialize()) return static_cast<u32>(r);
    // Only the low 16 bits count, as a signed value: 0x10005 adds 5 and 0xFFFF adds -1.
    sum.add(word);
  }
  *score = sum.mean(count);
  return 0;
}

}  // namespace xmo
