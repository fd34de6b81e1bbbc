// Neural user model of a keyword: the user's recordings, padded with silence, are enrolled as
// commands of the acoustic model's command grammar, in the caller's buffer.
//
//   kenvar_acoustic_model_type aml{container, size};
//   u32 rc = xmo::createRnnUserModel(&aml, nullptr, 3, recordings, keyword, 1);
//
// Statuses: 0 enrolled; 1 enrollment failed, or a padded copy could not be made; 2 no acoustic
// model, a count that is not the number of recordings, or a recording without samples.
#pragma once

#include <memory>

#include "KenvarUserRecording.h"
#include "kenvarsoundmodel2vendor.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace xmo {

// Silence around a recording: a user-defined keyword (flag 1) gets 4800 samples before and
// 11200 after, any other 6400 before; the result is at least 24000 samples long.
struct RnnPadding {
  u32 before;
  u32 after;
  u32 minimum;
};
constexpr RnnPadding rnnPadding(unsigned isUserDefinedKeyword) {
  return isUserDefinedKeyword == 1 ? RnnPadding{4800, 11200, 24000} : RnnPadding{6400, 0, 24000};
}

// A recording copied at the padding's leading offset into a zeroed buffer of the padded length.
struct RnnPadded {
  std::unique_ptr<i16[]> samples;
  u32 count = 0;
};
// False (and nothing allocated) when the padded length does not fit 32 bits or the buffer
// cannot be allocated.
bool padRnnRecording(const KenvarUserRecording& recording, unsigned isUserDefinedKeyword, RnnPadded* out);

KENVAR_EXPORT u32 createRnnUserModel(kenvar_acoustic_model_type* acoustic, kenvar_threshold_model_type* threshold,
                                     unsigned count, const zeb::vector<KenvarUserRecording>& recordings,
                                     char* keyword, unsigned isUserDefinedKeyword);

}  // namespace xmo
