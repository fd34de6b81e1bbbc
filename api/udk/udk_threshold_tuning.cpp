// Re-tuning the threshold table of a user-defined keyword from one more recording.

#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "UserDefinedKeywordCreator.h"
#include "api/reading/api_args.h"
#include "kenvarsoundmodel2vendor.h"

// Loads the caller's keyword model, adjusts its thresholds for the phrase from a single recording,
// and writes the result to the output buffer. The size is compared only after tuning, on the model
// as it will be written, and must precede writeTo, which is given no capacity. Any earlier failure
// leaves the output unwritten.
extern "C" u32 tuneUserDefinedKeywordModelThreshold(kenvar_model_type* model, char* keyword,
                                                    kenvar_user_recording* recording, kenvar_model_type* output) {
  if (!kvapi::model_ok(model) || keyword == nullptr || kvapi::check_recordings(&recording, 1) != KENVAR_SUCCESS ||
      !kvapi::model_ok(output)) {
    return KENVAR_BAD_ARGUMENT;
  }
  kvapi::CallerName phrase(keyword);
  KenvarSoundModel m;
  if (u32 rc = m.readFrom(model->data, model->size); rc != KENVAR_SUCCESS) return rc;
  UserDefinedKeywordCreator tuner;
  if (u32 rc = tuner.tuneThresholds(m, phrase.get(), KenvarUserRecording(recording)); rc != KENVAR_SUCCESS) return rc;
  if (output->size < m.getBinaryModelSize()) return KENVAR_OUTPUT_TOO_SMALL;
  return m.writeTo(output->data);
}
