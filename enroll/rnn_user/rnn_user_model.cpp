// Neural user model: padded recordings through keyword enrollment.
#include "enroll/rnn_user/rnn_user_model.h"

#include <cstring>
#include <new>

#include "neural/kwd_enroll/kwd_enroll.h"

namespace xmo {

// Enrolls a keyword from user recordings by placing each one in a zero-filled buffer and passing
// the buffers to kwd_enroll. createRnnUserModel checks its inputs before it allocates, and answers
// 2 for bad input and 1 when memory, padding or enrollment fails. The padded array owns the
// samples while the entries and the pointer list only refer to them, so all three must live until
// kwd_enroll returns.
bool padRnnRecording(const KenvarUserRecording& recording, unsigned isUserDefinedKeyword, RnnPadded* out) {
  const RnnPadding pad = rnnPadding(isUserDefinedKeyword);
  // Summed in 64 bits so that a very long recording cannot wrap before the 32-bit limit is tested
  // below.
  u64 total = static_cast<u64>(pad.before) + recording.numSamples + pad.after;
  // The recording stays at pad.before, so any extra length becomes zeros at the end.
  if (total < pad.minimum) total = pad.minimum;
  if (total > 0xFFFFFFFFull) return false;
  std::unique_ptr<i16[]> buffer(new (std::nothrow) i16[total]());
  if (!buffer) return false;
  if (recording.numSamples != 0 && recording.samples.get() != nullptr) {
    std::memcpy(buffer.get() + pad.before, recording.samples.get(), recording.numSamples * sizeof(i16));
  }
  out->samples = std::move(buffer);
  out->count = static_cast<u32>(total);
  return true;
}

u32 createRnnUserModel(kenvar_acoustic_model_type* acoustic, kenvar_threshold_model_type* threshold,
                       unsigned count, const zeb::vector<KenvarUserRecording>& recordings, char* keyword,
                       unsigned isUserDefinedKeyword) {
  if (acoustic == nullptr || recordings.size() != count || acoustic->data == nullptr || acoustic->size == 0) {
    return 2;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (recordings[i].numSamples == 0 || recordings[i].samples.get() == nullptr) return 2;
  }

  KwdEnrollRecord record{};
  record.acoustic = acoustic->data;
  record.acoustic_size = acoustic->size;
  // Thresholds are optional: without usable ones the record's fields stay zero from its
  // initialisation.
  if (threshold != nullptr && threshold->data != nullptr && threshold->size != 0) {
    record.thresholds = threshold->data;
    record.thresholds_size = threshold->size;
  }

  std::unique_ptr<RnnPadded[]> padded(new (std::nothrow) RnnPadded[count]);
  std::unique_ptr<KwdRecording[]> entries(new (std::nothrow) KwdRecording[count]());
  std::unique_ptr<KwdRecording*[]> list(new (std::nothrow) KwdRecording*[count]);
  if (count != 0 && (!padded || !entries || !list)) return 1;
  for (unsigned i = 0; i < count; ++i) {
    if (!padRnnRecording(recordings[i], isUserDefinedKeyword, &padded[i])) return 1;
    entries[i].samples = padded[i].samples.get();
    entries[i].count = padded[i].count;
    list[i] = &entries[i];
  }
  return kwd_enroll(&record, list.get(), static_cast<i32>(count), keyword) == 0 ? 0 : 1;
}

}  // namespace xmo
