// One-arena wrapper: a complete one-channel fixed engine laid out in a single caller block, for
// models of at most two keywords plus active pairs.
//
//   u32 sizes[7];
//   RudirEredazMultiKW_gmm_get_size_req_wrapper(model, size, sizes);  // sizes[6]: arena bytes
//   RudirEredazMultiKW_gmm_init(arena, model, size, &out);
//   RudirEredazMultiKW_process(&out.channel, &samples, 160, out.param);
//
// The arena needs no alignment: every part starts on an 8-byte boundary and sizes[6] counts
// the padding, including up to 7 bytes before the first part.
#pragma once

#include <cstddef>

#include "gmm/driver/engine_records.h"
#include "kenvar/kenvar_export.h"

namespace gmm::wrapper {
// Results of the wrapper: kRefused for a model the engine refuses or one of more than two
// keywords plus active pairs.
enum Result : u32 { kOk = 0, kRefused = 1 };
}  // namespace gmm::wrapper

extern "C" {

struct _RudirEredazMultiKWGmmOutputType {
  void* reserved;  // left alone
  _RudirEredazMultiKWDataType* channel;  // a one-element channel array
  _RudirEredazMultiKWParamType* param;
  u8* scratch;
};

KENVAR_EXPORT u32 RudirEredazMultiKW_gmm_get_size_req_wrapper(const u8* model, u32 size, u32* sizes);
KENVAR_EXPORT u32 createRudirEredazMultiKWParam2(const u8* model, u32 size, _RudirEredazMultiKWParamType* param,
                                                 u8* sensitivity, u8* enable);
KENVAR_EXPORT u32 RudirEredazMultiKW_gmm_init(u8* arena, const u8* model, u32 size,
                                              _RudirEredazMultiKWGmmOutputType* output);

}  // extern "C"

static_assert(sizeof(_RudirEredazMultiKWGmmOutputType) == 32);
static_assert(offsetof(_RudirEredazMultiKWGmmOutputType, channel) == 8);
static_assert(offsetof(_RudirEredazMultiKWGmmOutputType, param) == 16);
static_assert(offsetof(_RudirEredazMultiKWGmmOutputType, scratch) == 24);
